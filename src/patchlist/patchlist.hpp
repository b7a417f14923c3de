// The game's remote file lists: fetching the publisher's global patchlist and the server's private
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
#include "filelist/filelist.hpp"

namespace net {
class HttpClient;
}

namespace patchlist {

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
