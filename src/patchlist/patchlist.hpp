// The game's remote file lists: fetching the publisher's global patchlist and the server's private
// one, checking their entries, and merging them into one target list keyed by each file's path in
// the game folder, where a private entry takes the place of a global one. A check needs both lists:
// without the server's own list the publisher's version of a file would overwrite the server's.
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
  int global_files = 0;
  std::vector<std::string> private_files;
  std::vector<std::string> skipped_files;
  int total_files = 0;
};

struct MergeResult {
  Patchlist list;
  MergeStats stats;
};

// True when the name's extension (after its last ".", within its last path element) is ".html" or
// ".gif" in any letter case: such entries are left out of the merge.
bool ShouldSkipFile(std::string_view name);

// The largest list accepted; the publisher's list is a few MiB.
inline constexpr std::int64_t kMaxPatchlistBytes = std::int64_t{64} << 20;

// Which list entries come from: the rules for their paths differ.
enum class ListKind { kGlobal, kPrivate };

// Refuses a list whose entries could never be brought in line with the game folder: a NUL byte in
// a name, a backslash in a private path (a second name for a file another entry names), a negative
// size or sizes that add up past what a 64-bit count can hold for two lists, a file's SHA-1 that is
// not 40 hexadecimal digits. Upper-case digits are made lower-case, as the manifest writes them.
// The error names the entry. Entries the merge leaves out (ShouldSkipFile) are not looked at: a
// fault in what is never downloaded refuses nothing.
[[nodiscard]] core::Status CheckEntries(Patchlist& list, ListKind kind);

// `path` with every byte but the unreserved ones (letters, digits, "-._~") and "/" written as %XX,
// so that the address it is appended to names exactly that file on that host.
std::string EncodePath(std::string_view path);

// The base URLs the lists and files are fetched from: scheme and host, no trailing slash.
struct Endpoints {
  std::string patch_api_url;    // the publisher's patch service
  std::string patch_files_url;  // the publisher's patch file host
  std::string cdn_url;          // the server's CDN
};

// The query of the official list, sent exactly as written ("branchToken" is a bare key).
inline constexpr std::string_view kGlobalListPath =
    "/api/v1/patching/download/latest/nostale/default?locale=en&architecture=x64&branchToken";

class Service {
 public:
  // `client` is shared so that a caller may use it elsewhere; the service only sends with it.
  Service(std::shared_ptr<net::HttpClient> client, Endpoints endpoints,
          std::int64_t max_list_bytes = kMaxPatchlistBytes);

  [[nodiscard]] core::Result<Patchlist> FetchGlobal() const;
  [[nodiscard]] core::Result<Patchlist> FetchPrivate() const;
  // Never fails; the merged entries are in no particular order. Download addresses are the base
  // URLs followed by the encoded paths. The lists are taken by value so that a caller done with
  // them can move them in.
  MergeResult MergePatchlists(Patchlist global, Patchlist priv) const;
  // Both lists fetched afresh, checked and merged; either failing fails the whole.
  [[nodiscard]] core::Result<MergeResult> FetchAndMerge() const;

 private:
  [[nodiscard]] core::Result<Patchlist> FetchPatchlist(const std::string& url, ListKind kind) const;

  std::shared_ptr<net::HttpClient> client_;
  Endpoints endpoints_;
  std::int64_t max_list_bytes_;
};

}  // namespace patchlist
