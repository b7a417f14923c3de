// The file-list records the whole update subsystem shares: one file or folder (Entry), a list of
// them (Patchlist: both remote patchlists and the layout of manifest.json), the answer of an update
// check (UpdateInfo), and their JSON forms. They keep the namespace `patchlist`, the name every
// caller knows them by; this module holds only the records, so that readers of the local manifest
// need nothing of the network.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace patchlist {

// One file or folder of a list.
struct Entry {
  std::string Path;        // global: path on the patch file host; private and manifest: local path
  std::string SHA1;        // 40 lower-case hex digits; empty for folders
  std::string File;        // global: local path with backslashes; manifest: the bare name
  std::int64_t Flags = 0;  // carried unchanged; a scan writes 1 for files, 2 for folders
  std::int64_t Size = 0;   // bytes; 0 for folders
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
  std::int64_t Build = 0;
  // How an empty Entries is written: false for a list that was never filled ("entries": null),
  // true for one read from an empty array ("entries": []). Ignored when Entries holds anything.
  bool EntriesFilled = false;

  // The same content (EntriesFilled aside).
  bool operator==(const Patchlist& o) const {
    return Entries == o.Entries && TotalSize == o.TotalSize && Build == o.Build;
  }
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
// (an exact match preferred), unknown keys are ignored, missing or null ones leave the field empty,
// and "entries" may be null or missing. A member of the wrong type is an error.
//
// Decode reads the text as it parses it, without building a document first, so a list costs
// little more than its records: a large list's peak memory stays within a few times its size.
[[nodiscard]] core::Result<Patchlist> Decode(std::string_view text);
// The same for a text that arrived in pieces (an answer's body), read where it lies; each piece is
// released as soon as it has been read.
[[nodiscard]] core::Result<Patchlist> Decode(std::vector<std::string>&& pieces);

}  // namespace patchlist
