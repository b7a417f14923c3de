#include "manifest/manifest.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#ifdef _WIN32
#include <cstdio>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/digest.hpp"
#include "core/json.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"

namespace manifest {

namespace fs = std::filesystem;
using patchlist::Entry;
using patchlist::Patchlist;

// ---- SHA-1 -------------------------------------------------------------------------------------

namespace {

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

core::Error stopped_error() {
  return core::Error("scan stopped", core::ErrorCode::kCancelled);
}

// Hashes one file with the caller's buffer, so that a scan thread reuses it.
core::Result<std::string> hash_file(const std::string& path, std::vector<char>& buffer,
                                    const std::atomic<bool>* stop = nullptr) {
  core::Digest sha(core::Digest::kSha1);
#ifdef _WIN32
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return core::fail(platform::ErrnoError(errno));
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0 && !stopped(stop)) {
    sha.Update(std::string_view(buffer.data(), n));
  }
  const bool failed = std::ferror(file) != 0;
  const int saved = errno;
  std::fclose(file);
  if (failed) return core::fail(platform::ErrnoError(saved != 0 ? saved : EIO));
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(platform::ErrnoError(errno));
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  for (;;) {
    if (stopped(stop)) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return core::fail(platform::ErrnoError(saved));
    }
    sha.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
#endif
  if (stopped(stop)) return core::fail(stopped_error());
  return sha.HexDigest();
}

constexpr std::size_t kHashBuffer = 1 << 20;

}  // namespace

core::Result<std::string> Service::calculateSHA1(const std::string& path) {
  std::vector<char> buffer(kHashBuffer);
  return hash_file(path, buffer);
}

// ---- paths and files
// -----------------------------------------------------------------------------

std::string Service::GetManifestPath() const {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return "manifest.json";
  return (cwd / "manifest.json").string();
}

std::string Encode(const Patchlist& list) {
  return core::json::write_indented(ToJson(list));
}

core::Result<std::optional<Patchlist>> Service::LoadManifest(const std::string& path) const {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<Patchlist>();
  ASSIGN_OR_RETURN(std::string text, platform::ReadFile(path), "failed to read manifest file");
  ASSIGN_OR_RETURN(Patchlist list, patchlist::Decode(text), "failed to unmarshal manifest");
  return std::optional<Patchlist>(std::move(list));
}

core::Status Service::SaveManifest(const Patchlist& list, const std::string& path) const {
  const std::string text = Encode(list);
  RETURN_IF_ERROR(platform::WriteFileAtomic(path, text), "failed to write manifest file");
  return {};
}

// ---- scan ------------------------------------------------------------------------------------

namespace {

std::string path_error(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return fmt::format("{} {}: {}", op, path.string(), platform::ErrorFrom(ec).message());
}

// One item of the walk, in walk order.
struct WalkItem {
  enum class Kind { kFolder, kFile, kError } kind;
  fs::path full;
  std::string relative;  // "/" between elements
  std::int64_t size = 0;
  std::string error;  // kError: the walk's message
};

class Walker {
 public:
  // `onFile` is called with each file's walk index and path as soon as the walk finds it.
  Walker(fs::path root, const std::atomic<bool>* stop,
         std::function<void(std::size_t, const fs::path&)> onFile)
      : root_(std::move(root)), stop_(stop), onFile_(std::move(onFile)) {}

  std::vector<WalkItem> Walk() {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root_, ec);
    if (ec) {
      items_.push_back({WalkItem::Kind::kError, root_, "", 0, path_error("lstat", root_, ec)});
      return std::move(items_);
    }
    if (status.type() == fs::file_type::directory) {
      std::vector<std::string> names;
      if (auto listed = list(root_, names); !listed.empty()) {
        items_.push_back({WalkItem::Kind::kError, root_, "", 0, std::move(listed)});
        return std::move(items_);
      }
      visitChildren(root_, "", names);
    }
    // The folder itself is never an entry; a plain file given as the folder adds nothing.
    return std::move(items_);
  }

 private:
  // The names in a folder in ascending byte order; a message when it cannot be listed.
  std::string list(const fs::path& dir, std::vector<std::string>& names) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return path_error("open", dir, ec);
    std::sort(names.begin(), names.end());
    return {};
  }

  void visitChildren(const fs::path& dir, const std::string& relative,
                     const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (stopped(stop_)) return;
      const fs::path full = dir / name;
      std::string rel = relative.empty() ? name : relative + "/" + name;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(full, ec);
      if (ec) {
        items_.push_back({WalkItem::Kind::kError, full, "", 0, path_error("lstat", full, ec)});
        continue;
      }
      if (status.type() == fs::file_type::directory) {
        std::vector<std::string> children;
        if (auto listed = list(full, children); !listed.empty()) {
          items_.push_back({WalkItem::Kind::kError, full, "", 0, std::move(listed)});
          continue;
        }
        items_.push_back({WalkItem::Kind::kFolder, full, rel, 0, {}});
        visitChildren(full, rel, children);
        continue;
      }
      // Anything else is hashed; a symbolic link is not followed by the walk, but opening it for
      // hashing reads what it points to, and its size is the link's own.
      std::int64_t size = 0;
#ifdef _WIN32
      if (status.type() == fs::file_type::regular) {
        size = static_cast<std::int64_t>(fs::file_size(full, ec));
      }
#else
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0) size = st.st_size;
#endif
      items_.push_back({WalkItem::Kind::kFile, full, std::move(rel), size, {}});
      onFile_(items_.size() - 1, full);
    }
  }

  fs::path root_;
  const std::atomic<bool>* stop_;
  std::function<void(std::size_t, const fs::path&)> onFile_;
  std::vector<WalkItem> items_;
};

}  // namespace

core::Result<Patchlist> Service::ScanAndCreateManifest(const std::string& gameFolder,
                                                       const std::atomic<bool>* stop) const {
  logger::Infof("Scanning Game folder: {}", gameFolder);
  {
    std::error_code ec;
    const fs::file_status status = fs::status(gameFolder, ec);
    if (status.type() == fs::file_type::not_found) {
      fs::create_directories(gameFolder, ec);
      if (ec) {
        return core::fail_wrap("failed to create Game folder", platform::ErrorFrom(ec));
      }
      logger::Infof("Created Game folder: {}", gameFolder);
    }
  }

  // Files are hashed on every core while the walk goes on; results are kept by walk index, so
  // entries and log lines come out in walk order all the same.
  using Digest = std::variant<std::string, core::Error>;
  struct Job {
    std::size_t index;
    std::string path;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool walkDone = false;
  std::vector<std::pair<std::size_t, Digest>> results;
  auto hashJobs = [&] {
    std::vector<char> buffer(kHashBuffer);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty() || walkDone; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (stopped(stop)) continue;
      auto digest = hash_file(job.path, buffer, stop);
      std::lock_guard lock(mu);
      results.emplace_back(job.index, digest ? Digest(std::move(*digest)) : Digest(digest.error()));
    }
  };
  const unsigned threads = options_.scanThreads != 0
                               ? options_.scanThreads
                               : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(hashJobs);
  std::vector<WalkItem> items =
      Walker(gameFolder, stop, [&](std::size_t index, const fs::path& path) {
        {
          std::lock_guard lock(mu);
          jobs.push_back({index, path.string()});
        }
        cv.notify_one();
      }).Walk();
  {
    std::lock_guard lock(mu);
    walkDone = true;
  }
  cv.notify_all();
  pool.clear();  // joins
  std::vector<Digest> digests(items.size(), std::string());
  for (auto& [index, digest] : results) digests[index] = std::move(digest);
  if (stopped(stop)) return core::fail(stopped_error());

  Patchlist result;
  result.Build = 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    WalkItem& item = items[i];
    switch (item.kind) {
      case WalkItem::Kind::kError:
        logger::Warnf("Error accessing path {}: {}", item.full.string(), item.error);
        break;
      case WalkItem::Kind::kFolder: {
        Entry e;
        e.Path = item.relative;
        e.File = item.full.filename().string();
        e.Flags = 2;
        e.Folder = true;
        e.LocalPath = item.relative;
        result.Entries.push_back(std::move(e));
        break;
      }
      case WalkItem::Kind::kFile: {
        if (auto* error = std::get_if<core::Error>(&digests[i])) {
          logger::Warnf("Failed to calculate SHA1 for {}: {}", item.full.string(), *error);
          break;
        }
        Entry e;
        e.Path = item.relative;
        e.SHA1 = std::move(std::get<std::string>(digests[i]));
        e.File = item.full.filename().string();
        e.Flags = 1;
        e.Size = item.size;
        e.LocalPath = item.relative;
        result.TotalSize += item.size;
        result.Entries.push_back(std::move(e));
        break;
      }
    }
  }
  logger::Infof("Scanned {} files in Game folder ({} MB)", result.Entries.size(),
                result.TotalSize / 1048576);
  return result;
}

// ---- comparison --------------------------------------------------------------------------------

std::vector<Entry> Service::CompareWithPatchlist(const std::optional<Patchlist>& local,
                                                 const Patchlist& remote) const {
  // Remote file entries by LocalPath; a later entry takes an earlier one's place (and position).
  std::vector<const Entry*> wanted;
  std::unordered_map<std::string_view, std::size_t> wantedIndex;
  for (const Entry& e : remote.Entries) {
    if (e.Folder) continue;
    auto [it, inserted] = wantedIndex.try_emplace(e.LocalPath, wanted.size());
    if (inserted) {
      wanted.push_back(&e);
    } else {
      wanted[it->second] = &e;
    }
  }
  std::unordered_map<std::string_view, const Entry*> have;
  if (local) {
    for (const Entry& e : local->Entries) {
      if (!e.Folder) have[e.LocalPath] = &e;
    }
  }

  std::vector<Entry> result;
  std::int64_t total = 0;
  for (const Entry* r : wanted) {
    auto it = have.find(r->LocalPath);
    if (it == have.end() || it->second->SHA1 != r->SHA1 || it->second->Size != r->Size) {
      result.push_back(*r);
      total += r->Size;
    }
  }

  logger::Infof("Update analysis: {} files need updating ({:.2f} MB total)", result.size(),
                static_cast<double>(total) / 1024 / 1024);
  if (result.size() > 10) {
    logger::Infof("Too many files to list individually ({} files)", result.size());
  } else if (!result.empty()) {
    std::vector<std::string_view> names;
    for (const Entry& e : result) names.push_back(e.LocalPath);
    logger::Infof("Files to update: {}", fmt::join(names, ", "));
  }
  return result;
}

// ---- store -------------------------------------------------------------------------------------

Store::Store(const Service& service, std::string path, std::chrono::milliseconds flushInterval)
    : service_(service), path_(std::move(path)), flushInterval_(flushInterval) {}

Store::Stamp Store::stampOf(const std::string& path) {
  Stamp stamp;
#ifdef _WIN32
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return stamp;
  stamp.exists = true;
  stamp.size = static_cast<std::int64_t>(size);
  stamp.mtimeNs = fs::last_write_time(path, ec).time_since_epoch().count();
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
  return stamp;
}

core::Status Store::refreshLocked() {
  const Stamp now = stampOf(path_);
  if (cacheValid_ && now == stamp_) return {};
  // The file changed behind our back (or was never read): records not yet written belonged to
  // the old file and go with it, as they would have had they been written at once.
  cacheValid_ = false;
  dirty_ = false;
  indexed_ = false;
  ASSIGN_OR_RETURN(cache_, service_.LoadManifest(path_));
  stamp_ = now;
  cacheValid_ = true;
  return {};
}

core::Status Store::writeLocked() {
  if (!cache_) return {};
  RETURN_IF_ERROR(service_.SaveManifest(*cache_, path_));
  stamp_ = stampOf(path_);
  dirty_ = false;
  lastWrite_ = std::chrono::steady_clock::now();
  return {};
}

core::Result<std::optional<Patchlist>> Store::Load() {
  std::lock_guard lock(mu_);
  if (auto status = refreshLocked(); !status) {
    cacheValid_ = false;
    return core::fail(status.error());
  }
  return cache_;
}

core::Status Store::Save(const Patchlist& list) {
  std::lock_guard lock(mu_);
  cacheValid_ = false;
  dirty_ = false;
  indexed_ = false;
  RETURN_IF_ERROR(service_.SaveManifest(list, path_));
  cache_ = list;
  stamp_ = stampOf(path_);
  cacheValid_ = true;
  lastWrite_ = std::chrono::steady_clock::now();
  return {};
}

core::Result<bool> Store::Remove() {
  std::lock_guard lock(mu_);
  cacheValid_ = false;
  dirty_ = false;
  indexed_ = false;
  std::error_code ec;
  const bool removed = fs::remove(path_, ec);
  if (ec) return core::fail(platform::ErrorFrom(ec));
  cache_.reset();
  stamp_ = stampOf(path_);
  cacheValid_ = true;
  return removed;
}

std::optional<Store::RecordFailure> Store::RecordFile(const Entry& entry) {
  std::lock_guard lock(mu_);
  if (auto status = refreshLocked(); !status) {
    cacheValid_ = false;
    return RecordFailure{RecordFailure::Stage::kLoad, status.error()};
  }
  if (!cache_) {
    cache_ = Patchlist{};
    cache_->Build = 1;
  }
  std::vector<Entry>& entries = cache_->Entries;
  if (!indexed_) {
    firstIndex_.clear();
    cache_->TotalSize = 0;
    for (std::size_t i = entries.size(); i-- > 0;) {
      firstIndex_[entries[i].LocalPath] = i;
      cache_->TotalSize += entries[i].Size;
    }
    indexed_ = true;
  }
  if (auto it = firstIndex_.find(entry.LocalPath); it != firstIndex_.end()) {
    cache_->TotalSize += entry.Size - entries[it->second].Size;
    entries[it->second] = entry;
  } else {
    firstIndex_.emplace(entry.LocalPath, entries.size());
    entries.push_back(entry);
    cache_->TotalSize += entry.Size;
  }
  dirty_ = true;
  if (due()) {
    if (auto status = writeLocked(); !status) {
      return RecordFailure{RecordFailure::Stage::kSave, status.error()};
    }
  }
  return std::nullopt;
}

bool Store::due() const {
  return !lastWrite_ || std::chrono::steady_clock::now() - *lastWrite_ >= flushInterval_;
}

core::Status Store::Flush() {
  std::lock_guard lock(mu_);
  return flushLocked();
}

core::Status Store::FlushIfDue() {
  std::lock_guard lock(mu_);
  if (!dirty_ || !due()) return {};
  return flushLocked();
}

core::Status Store::flushLocked() {
  if (!dirty_ || !cacheValid_) return {};
  // Records made on a file that has since changed behind our back are dropped, not written over
  // the newer file.
  if (stampOf(path_) != stamp_) {
    cacheValid_ = false;
    dirty_ = false;
    return {};
  }
  return writeLocked();
}

}  // namespace manifest
