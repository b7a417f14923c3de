#include "patchlist/patchlist.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.hpp"
#include "net/fetch.hpp"

namespace patchlist {

bool ShouldSkipFile(std::string_view name) {
  std::string ext;
  for (std::size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = name.substr(i);
      break;
    }
  }
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return ext == ".html" || ext == ".gif";
}

// ---- checking entries ------------------------------------------------------------------------

namespace {

// Two lists of at most this many bytes each add up without overflow.
constexpr std::int64_t kMaxListTotal = std::numeric_limits<std::int64_t>::max() / 2;

// A name as it can be shown: control bytes (a NUL above all) as \xNN.
std::string Printable(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Lower-cases a SHA-1 of 40 hexadecimal digits; false for anything else.
bool NormaliseSha1(std::string& sha1) {
  if (sha1.size() != 40) return false;
  for (char& c : sha1) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + ('a' - 'A'));
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What is wrong with one entry, or "" when nothing is.
std::string EntryFault(Entry& e, ListKind kind, std::int64_t& total) {
  if (e.Path.find('\0') != std::string::npos || e.File.find('\0') != std::string::npos) {
    return "the name contains a NUL byte";
  }
  if (kind == ListKind::kPrivate && e.Path.find('\\') != std::string::npos) {
    return "a private path may not contain a backslash";
  }
  if (e.Size < 0) return fmt::format("size {} is negative", e.Size);
  if (e.Size > kMaxListTotal - total) {
    return fmt::format("the sizes add up to more than {} bytes", kMaxListTotal);
  }
  total += e.Size;
  if (!e.Folder && !NormaliseSha1(e.SHA1)) {
    return fmt::format("malformed SHA-1 \"{}\"", Printable(e.SHA1));
  }
  return "";
}

// The last element of a path, after its last slash or backslash.
std::string LastElement(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name the merge judges an entry by: a global entry's local path, a private entry's last
// path element.
std::string SkipName(const Entry& e, ListKind kind) {
  return kind == ListKind::kGlobal ? e.File : LastElement(e.Path);
}

}  // namespace

core::Status CheckEntries(Patchlist& list, ListKind kind) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < list.Entries.size(); ++i) {
    Entry& e = list.Entries[i];
    // The merge leaves it out: nothing of it is ever downloaded or compared.
    if (ShouldSkipFile(SkipName(e, kind))) continue;
    if (std::string fault = EntryFault(e, kind, total); !fault.empty()) {
      const std::string& name = kind == ListKind::kGlobal && e.Path.empty() ? e.File : e.Path;
      return core::Fail(core::Error(fmt::format("entry {} \"{}\": {}", i, Printable(name), fault),
                                    core::ErrorCode::kInvalidInput));
    }
  }
  return {};
}

std::string EncodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// ---- fetching --------------------------------------------------------------------------------

Service::Service(std::shared_ptr<net::HttpClient> client, Endpoints endpoints,
                 std::int64_t max_list_bytes)
    : client_(std::move(client)),
      endpoints_(std::move(endpoints)),
      max_list_bytes_(max_list_bytes) {}

core::Result<Patchlist> Service::FetchPatchlist(const std::string& url, ListKind kind) const {
  if (!client_) return core::Fail("failed to fetch patchlist from {}: no HTTP client", url);
  // A large list arrives in pieces of about a MiB, which the reader parses where they lie.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const net::FetchWording wording{
      .send = fmt::format("failed to fetch patchlist from {}", url),
      .read = "failed to read response body",
      .status = [&url](long status) {
        return core::Error(fmt::format("unexpected status code {} from {}", status, url),
                           core::ErrorCode::kHttpStatus);
      }};
  ASSIGN_OR_RETURN(
      std::vector<std::string> pieces,
      net::FetchPieces(*client_, {.url = url, .max_body_bytes = max_list_bytes_}, wording, kPiece));
  ASSIGN_OR_RETURN(Patchlist list, Decode(std::move(pieces)), "failed to unmarshal patchlist");
  RETURN_IF_ERROR(CheckEntries(list, kind), "failed to unmarshal patchlist");
  return list;
}

core::Result<Patchlist> Service::FetchGlobal() const {
  logger::Info("Fetching global patchlist");
  return FetchPatchlist(endpoints_.patch_api_url + std::string(kGlobalListPath), ListKind::kGlobal);
}

core::Result<Patchlist> Service::FetchPrivate() const {
  const std::string url = endpoints_.cdn_url + "/patchlist.json";
  logger::Infof("Fetching private patchlist from: {}", url);
  return FetchPatchlist(url, ListKind::kPrivate);
}

// ---- merging ---------------------------------------------------------------------------------

namespace {

// The merged entries in the order each key first appeared, and an index of them by LocalPath that
// holds positions rather than copies of the keys. Keys compare byte for byte; a later entry with a
// key takes the earlier one's place. The first list is merged within its own vector (each entry is
// written at or before the place it was read from), so a long list is never held twice.
class MergedEntries {
 public:
  explicit MergedEntries(std::vector<Entry> first)
      : entries_(std::move(first)),
        inputs_(entries_.size()),
        index_(entries_.size(), KeyHash{&entries_}, KeyEqual{&entries_}) {}
  MergedEntries(const MergedEntries&) = delete;
  MergedEntries& operator=(const MergedEntries&) = delete;

  // The entries of the first list, to be stored in order with StoreInput (or left out).
  std::size_t inputs() const { return inputs_; }
  Entry& Input(std::size_t i) { return entries_[i]; }
  void StoreInput(std::size_t i) {
    Entry& entry = entries_[i];
    if (auto it = index_.find(std::string_view(entry.LocalPath)); it != index_.end()) {
      entries_[*it] = std::move(entry);
      return;
    }
    if (size_ != i) entries_[size_] = std::move(entry);
    index_.insert(size_++);
  }

  // Ends the first list, leaving room for `more` entries.
  void EndInputs(std::size_t more) {
    entries_.resize(size_);
    entries_.reserve(size_ + more);
  }

  // Any other entry, once the first list is done.
  bool Contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  void Store(Entry entry) {
    if (auto it = index_.find(std::string_view(entry.LocalPath)); it != index_.end()) {
      entries_[*it] = std::move(entry);
      return;
    }
    entries_.push_back(std::move(entry));
    index_.insert(size_++);
  }
  std::vector<Entry> Take() {
    index_.clear();
    entries_.resize(size_);
    return std::move(entries_);
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    const std::vector<Entry>* entries;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
    std::size_t operator()(std::size_t i) const { return (*this)((*entries)[i].LocalPath); }
  };
  struct KeyEqual {
    using is_transparent = void;
    const std::vector<Entry>* entries;
    std::string_view key(std::string_view k) const { return k; }
    std::string_view key(std::size_t i) const { return (*entries)[i].LocalPath; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };

  std::vector<Entry> entries_;
  std::size_t inputs_ = 0;
  std::size_t size_ = 0;  // merged entries, at the front of entries_
  std::unordered_set<std::size_t, KeyHash, KeyEqual> index_;
};

void LogMerge(const MergeStats& stats) {
  logger::Infof(
      "Patchlist merge completed: {} total files ({} from global, {} from private, {} skipped)",
      stats.total_files, stats.global_files, stats.private_files.size(),
      stats.skipped_files.size());
  if (!stats.private_files.empty()) {
    logger::Infof("Private files: {}", fmt::join(stats.private_files, ", "));
  }
  if (!stats.skipped_files.empty()) {
    logger::Infof("Skipped files: {}", fmt::join(stats.skipped_files, ", "));
  }
}

}  // namespace

MergeResult Service::MergePatchlists(Patchlist global, Patchlist priv) const {
  logger::Info("Starting patchlist merge");
  MergeResult out;
  MergeStats& stats = out.stats;
  MergedEntries merged(std::move(global.Entries));

  // The base URL always ends before a "/" of our own, so no path can change the host.
  const auto global_url = [&](const std::string& path) {
    return endpoints_.patch_files_url + (path.starts_with('/') ? "" : "/") + EncodePath(path);
  };
  for (std::size_t i = 0; i < merged.inputs(); ++i) {
    Entry& entry = merged.Input(i);
    if (ShouldSkipFile(SkipName(entry, ListKind::kGlobal))) {
      stats.skipped_files.push_back(std::move(entry.File));
      continue;
    }
    entry.FullPath = global_url(entry.Path);
    entry.LocalPath = entry.File;
    std::replace(entry.LocalPath.begin(), entry.LocalPath.end(), '\\', '/');
    entry.IsPrivate = false;
    merged.StoreInput(i);
    ++stats.global_files;
  }
  merged.EndInputs(priv.Entries.size());

  for (Entry& entry : priv.Entries) {
    if (std::string name = SkipName(entry, ListKind::kPrivate); ShouldSkipFile(name)) {
      stats.skipped_files.push_back(std::move(name));
      continue;
    }
    entry.FullPath = endpoints_.cdn_url + "/files/" + EncodePath(entry.Path);
    entry.LocalPath = entry.Path;
    entry.IsPrivate = true;
    if (merged.Contains(entry.LocalPath)) --stats.global_files;
    stats.private_files.push_back(entry.LocalPath);
    merged.Store(std::move(entry));
  }

  out.list.Entries = merged.Take();
  out.list.EntriesFilled = true;
  for (const Entry& e : out.list.Entries) out.list.TotalSize += e.Size;
  out.list.Build = priv.Build;
  stats.total_files = static_cast<int>(out.list.Entries.size());
  LogMerge(stats);
  return out;
}

core::Result<MergeResult> Service::FetchAndMerge() const {
  logger::Info("Starting patchlist fetch and merge process");
  ASSIGN_OR_RETURN(Patchlist global, FetchGlobal(), "failed to fetch global patchlist");
  logger::Infof("Fetched global patchlist with {} entries", global.Entries.size());
  // Without the server's own list its files would be taken for the publisher's: nothing is
  // offered until both lists can be had.
  ASSIGN_OR_RETURN(Patchlist priv, FetchPrivate(), "failed to fetch private patchlist");
  logger::Infof("Fetched private patchlist with {} entries", priv.Entries.size());

  MergeResult merged = MergePatchlists(std::move(global), std::move(priv));
  logger::Info("Patchlist fetch and merge completed successfully");
  return merged;
}

}  // namespace patchlist
