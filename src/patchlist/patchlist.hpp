// The game's file lists: the entry and list types the whole update subsystem shares (they are also
// the layout of manifest.json), fetching the publisher's global patchlist and the server's private
// one, and merging them into one target list keyed by each file's path in the game folder, where a
// private entry takes the place of a global one.
//
// Thread-safety: the records are plain values. Service is immutable after construction and may be
// used from many threads at once; each call works on its own lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace net {
class HttpClient;
}

namespace patchlist {

// One file or folder of a list.
struct Entry {
  std::string Path;       // global: path on the patch file host; private and manifest: local path
  std::string SHA1;       // 40 lower-case hex digits; empty for folders
  std::string File;       // global: local path with backslashes; manifest: the bare name
  int Flags = 0;          // carried unchanged; a scan writes 1 for files, 2 for folders
  std::int64_t Size = 0;  // bytes; 0 for folders
  bool Folder = false;
  std::string FullPath;   // the download address, set by the merge
  std::string LocalPath;  // path relative to the game folder, "/" between elements; the key
  bool IsPrivate = false;

  bool operator==(const Entry&) const = default;
};

// A list of entries: both remote patchlists and the local manifest.
struct Patchlist {
  std::vector<Entry> Entries;
  std::int64_t TotalSize = 0;
  int Build = 0;
  // How an empty Entries is written: false for a list that was never filled ("entries": null),
  // true for one read from an empty array ("entries": []). Ignored when Entries holds anything.
  bool EntriesFilled = false;

  // The same content (EntriesFilled aside).
  bool operator==(const Patchlist& o) const {
    return Entries == o.Entries && TotalSize == o.TotalSize && Build == o.Build;
  }
};

// Statistics of one merge (never serialised).
struct MergeStats {
  int GlobalFiles = 0;
  std::vector<std::string> PrivateFiles;
  std::vector<std::string> SkippedFiles;
  int TotalFiles = 0;
};

struct MergeResult {
  Patchlist List;
  MergeStats Stats;
};

// The answer of an update check, handed to the page.
struct UpdateInfo {
  std::vector<Entry> FilesToUpdate;
  std::int64_t TotalSize = 0;
  int TotalFiles = 0;
  bool HasUpdates = false;
};

// JSON forms. Entry keys in field order; "full_path" and "local_path" only when not empty,
// "is_private" only when true.
core::json::Value ToJson(const Entry& entry);
core::json::Value ToJson(const Patchlist& list);
// "files_to_update" is null when there are none.
core::json::Value ToJson(const UpdateInfo& info);

// Reading rules shared by every patchlist and manifest text: keys match without regard to case
// (an exact match preferred), unknown keys are ignored, missing ones leave the field empty, and
// "entries" may be null or missing. A member of the wrong type is an error.
[[nodiscard]] core::Status read_json(const core::json::Value& value, Entry& entry);
[[nodiscard]] core::Status read_json(const core::json::Value& value, Patchlist& list);
// Parses and reads one list.
[[nodiscard]] core::Result<Patchlist> Decode(std::string_view text);

// True when the name's extension (after its last ".", within its last path element) is ".html" or
// ".gif" in any letter case: such entries are left out of the merge.
bool shouldSkipFile(std::string_view name);

// The base URLs the lists and files are fetched from: scheme and host, no trailing slash.
struct Endpoints {
  std::string PatchApiUrl;    // the publisher's patch service
  std::string PatchFilesUrl;  // the publisher's patch file host
  std::string CdnUrl;         // the server's CDN
};

// The query of the official list, sent exactly as written ("branchToken" is a bare key).
inline constexpr std::string_view kGlobalListPath =
    "/api/v1/patching/download/latest/nostale/default?locale=en&architecture=x64&branchToken";

class Service {
 public:
  // `client` is shared so that a caller may use it elsewhere; the service only sends with it.
  Service(std::shared_ptr<net::HttpClient> client, Endpoints endpoints);

  [[nodiscard]] core::Result<Patchlist> FetchGlobal() const;
  [[nodiscard]] core::Result<Patchlist> FetchPrivate() const;
  // Never fails; the merged entries are in no particular order.
  MergeResult MergePatchlists(const Patchlist& global, const Patchlist& priv) const;
  // Both lists fetched afresh and merged; a missing private list is not an error.
  [[nodiscard]] core::Result<MergeResult> FetchAndMerge() const;

  const Endpoints& endpoints() const { return endpoints_; }

 private:
  [[nodiscard]] core::Result<Patchlist> fetchPatchlist(const std::string& url) const;

  std::shared_ptr<net::HttpClient> client_;
  Endpoints endpoints_;
};

}  // namespace patchlist
