// The scan: a walk of the game folder in a fixed order, with the files hashed on several threads
// while the walk goes on.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "manifest/internal/parallel_hasher.hpp"
#include "manifest/manifest.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace manifest {

namespace fs = std::filesystem;
using patchlist::Entry;
using patchlist::Patchlist;

namespace {

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

std::string PathError(std::string_view op, const fs::path& path, const core::Error& error) {
  return fmt::format("{} {}: {}", op, platform::Utf8FromPath(path), error.message());
}

constexpr std::string_view kPseudo = "not scanned: a file system the kernel makes up as it is read";

// Whether the walk stays out of `path`: proc, sysfs and the like list "files" that never end. A
// path whose file system cannot be told is walked like any other.
bool OnPseudoFileSystem(const fs::path& path) {
  auto pseudo = platform::IsOnPseudoFileSystem(path);
  return pseudo && *pseudo;
}

// One item of the walk, in walk order.
struct WalkItem {
  enum class Kind {
    kFolder,
    kFile,        // hashed
    kUnhashable,  // a file that is not read: `error` says why
    kError,       // could not be inspected: `error` is the walk's message
  } kind;
  fs::path full;
  std::string relative;  // "/" between elements
  std::int64_t size = 0;
  std::string error;
  platform::FileInfo info;  // as the walk saw the item (links not followed)
};

// What the walk does with an item that is not a folder: only regular files are hashed. A link is
// never followed (it may lead out of the game folder, and its target's digest would land in
// manifest.json); a FIFO, socket or device is never opened (reading one could block the scan for
// good).
WalkItem::Kind KindOfNonFolder(platform::FileType type, std::string& why) {
  if (type == platform::FileType::kRegular) return WalkItem::Kind::kFile;
  why = type == platform::FileType::kSymlink ? "a link is not followed" : "not a regular file";
  return WalkItem::Kind::kUnhashable;
}

class Walker {
 public:
  // `on_file` is called with each file's walk index and item as soon as the walk finds it.
  Walker(fs::path root, const std::atomic<bool>* stop,
         std::function<void(std::size_t, const WalkItem&)> on_file)
      : root_(std::move(root)), stop_(stop), on_file_(std::move(on_file)) {}

  std::vector<WalkItem> Walk() {
    // The root is followed when it is a link: a game folder may well be one (moved to another
    // disk); inside it, links are taken as they are.
    auto root = platform::Stat(root_, /*follow_links=*/true);
    if (!root) {
      items_.push_back(
          {WalkItem::Kind::kError, root_, "", 0, PathError("stat", root_, root.error())});
      return std::move(items_);
    }
    if (root->type == platform::FileType::kDirectory && OnPseudoFileSystem(root_)) {
      items_.push_back({WalkItem::Kind::kError, root_, "", 0, std::string(kPseudo)});
      return std::move(items_);
    }
    if (root->type == platform::FileType::kDirectory) {
      std::vector<Child> children;
      if (auto listed = List(root_, children); !listed.empty()) {
        items_.push_back({WalkItem::Kind::kError, root_, "", 0, std::move(listed)});
        return std::move(items_);
      }
      VisitChildren(root_, "", root->device, children);
    }
    // The folder itself is never an entry; a plain file given as the folder adds nothing.
    return std::move(items_);
  }

 private:
  // One entry of a folder: its name (UTF-8) and what the listing found it to be (links not
  // followed).
  struct Child {
    std::string name;
    core::Result<platform::FileInfo> info;
  };

  // The entries of a folder in ascending byte order of their names; a message when it cannot be
  // listed.
  std::string List(const fs::path& dir, std::vector<Child>& children) {
    auto listed = platform::ListFolderWithInfo(dir);
    if (!listed) return PathError("open", dir, listed.error());
    for (platform::FolderEntry& entry : *listed) {
      children.push_back({platform::Utf8FromPath(entry.name), std::move(entry.info)});
    }
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    return {};
  }

  // `device`: the file system `dir` is on.
  void VisitChildren(const fs::path& dir, const std::string& relative, std::uint64_t device,
                     const std::vector<Child>& children) {
    for (const Child& child : children) {
      if (Stopped(stop_)) return;
      const fs::path full = dir / platform::PathFromUtf8(child.name);
      std::string rel = relative.empty() ? child.name : relative + "/" + child.name;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      Visit(full, std::move(rel), device, child.info);
    }
  }

  void Visit(const fs::path& full, std::string rel, std::uint64_t parent_device,
             const core::Result<platform::FileInfo>& info) {
    if (!info) {
      items_.push_back(
          {WalkItem::Kind::kError, full, "", 0, PathError("lstat", full, info.error())});
      return;
    }
    // Only a folder on another file system than its parent's (a mount point) can be a pseudo one.
    if (info->type == platform::FileType::kDirectory && info->device != parent_device &&
        OnPseudoFileSystem(full)) {
      items_.push_back({WalkItem::Kind::kError, full, "", 0, std::string(kPseudo)});
      return;
    }
    if (info->type == platform::FileType::kDirectory) {
      std::vector<Child> children;
      if (auto listed = List(full, children); !listed.empty()) {
        items_.push_back({WalkItem::Kind::kError, full, "", 0, std::move(listed)});
        return;
      }
      items_.push_back({WalkItem::Kind::kFolder, full, rel, 0, {}});
      VisitChildren(full, rel, info->device, children);
      return;
    }
    std::string why;
    const WalkItem::Kind kind = KindOfNonFolder(info->type, why);
    items_.push_back({kind, full, std::move(rel), info->size, std::move(why), *info});
    if (kind == WalkItem::Kind::kFile) on_file_(items_.size() - 1, items_.back());
  }

  fs::path root_;
  const std::atomic<bool>* stop_;
  std::function<void(std::size_t, const WalkItem&)> on_file_;
  std::vector<WalkItem> items_;
};

core::Status EnsureFolder(const std::string& game_folder) {
  const fs::path folder = platform::PathFromUtf8(game_folder);
  auto info = platform::Stat(folder, /*follow_links=*/true);
  // Any other failure to inspect the folder is the walk's to report.
  if (!info || info->type != platform::FileType::kMissing) return {};
  RETURN_IF_ERROR(platform::CreateDirectories(folder), "failed to create Game folder");
  logger::Infof("Created Game folder: {}", game_folder);
  return {};
}

Entry FolderEntry(const WalkItem& item) {
  Entry e;
  e.Path = item.relative;
  e.File = platform::Utf8FromPath(item.full.filename());
  e.Flags = 2;
  e.Folder = true;
  e.LocalPath = item.relative;
  return e;
}

Entry FileEntry(const WalkItem& item, std::string sha1) {
  Entry e;
  e.Path = item.relative;
  e.SHA1 = std::move(sha1);
  e.File = platform::Utf8FromPath(item.full.filename());
  e.Flags = 1;
  e.Size = item.size;
  e.LocalPath = item.relative;
  return e;
}

// The list in walk order, with the walk's and the hashing's failures logged in that order too.
Patchlist BuildList(const std::vector<WalkItem>& items,
                    std::vector<core::Result<std::string>>& digests) {
  Patchlist result;
  result.Build = 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WalkItem& item = items[i];
    switch (item.kind) {
      case WalkItem::Kind::kError:
        logger::Warnf("Error accessing path {}: {}", platform::Utf8FromPath(item.full), item.error);
        break;
      case WalkItem::Kind::kUnhashable:
        logger::Warnf("Failed to calculate SHA1 for {}: {}", platform::Utf8FromPath(item.full),
                      item.error);
        break;
      case WalkItem::Kind::kFolder:
        result.Entries.push_back(FolderEntry(item));
        break;
      case WalkItem::Kind::kFile:
        if (!digests[i]) {
          logger::Warnf("Failed to calculate SHA1 for {}: {}", platform::Utf8FromPath(item.full),
                        digests[i].error());
          break;
        }
        result.TotalSize += item.size;
        result.Entries.push_back(FileEntry(item, std::move(*digests[i])));
        break;
    }
  }
  return result;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Remembers the digests just taken of files that were settled before the scan began and are still
// the files the walk saw (a file rewritten while it was read is hashed again next time).
void RememberDigests(const std::vector<WalkItem>& items,
                     const std::vector<core::Result<std::string>>& digests,
                     const std::vector<bool>& hashed, std::int64_t scan_start_ns,
                     DigestCache& cache) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!hashed[i] || !digests[i]) continue;
    const auto stamp = DigestCache::StampOf(items[i].info);
    if (!stamp || !DigestCache::Settled(stamp->mtime_ns, scan_start_ns)) continue;
    auto now = platform::Stat(items[i].full, /*follow_links=*/false);
    if (!now || DigestCache::StampOf(*now) != stamp) continue;
    cache.Remember(items[i].full, *stamp, *digests[i]);
  }
}

}  // namespace

core::Result<Patchlist> Service::ScanAndCreateManifest(const std::string& game_folder,
                                                       const ScanOptions& scan) const {
  const std::atomic<bool>* stop = scan.stop;
  logger::Infof("Scanning Game folder: {}", game_folder);
  RETURN_IF_ERROR(EnsureFolder(game_folder));
  const unsigned threads = options_.scan_threads != 0
                               ? options_.scan_threads
                               : std::max(1u, std::thread::hardware_concurrency());
  const std::int64_t start_ns = NowNs();
  std::vector<WalkItem> items;
  std::vector<core::Result<std::string>> digests;
  std::vector<std::pair<std::size_t, std::string>> reused;
  std::vector<bool> hashed;
  try {
    internal::ParallelHasher hasher(threads, stop);
    items = Walker(platform::PathFromUtf8(game_folder), stop,
                   [&](std::size_t index, const WalkItem& item) {
                     if (scan.reuse_digests && scan.digests != nullptr) {
                       // Links are read every time: their own identity says nothing of the
                       // target's.
                       if (const auto stamp = DigestCache::StampOf(item.info)) {
                         if (auto known = scan.digests->Find(item.full, *stamp)) {
                           reused.emplace_back(index, std::move(*known));
                           return;
                         }
                       }
                     }
                     if (hashed.size() <= index) hashed.resize(index + 1);
                     hashed[index] = true;
                     hasher.Add(index, item.full);
                   })
                .Walk();
    digests = hasher.Finish(items.size());
  } catch (const std::exception& e) {
    // The hasher's threads are joined by now; the scan fails like any other.
    return core::FailWrap("failed to scan Game folder", core::Error(e.what()));
  }
  if (Stopped(stop)) return core::Fail(internal::StoppedError());
  hashed.resize(items.size());
  for (auto& [index, sha1] : reused) digests[index] = std::move(sha1);
  if (scan.digests != nullptr) RememberDigests(items, digests, hashed, start_ns, *scan.digests);
  if (scan.hashed_files != nullptr) {
    *scan.hashed_files = static_cast<std::size_t>(std::count(hashed.begin(), hashed.end(), true));
  }

  if (scan.reuse_digests) {
    logger::Infof("Hashed {} files, {} unchanged since they were last hashed or written",
                  std::count(hashed.begin(), hashed.end(), true), reused.size());
  }
  Patchlist result = BuildList(items, digests);
  logger::Infof("Scanned {} files in Game folder ({} MB)", result.Entries.size(),
                result.TotalSize / 1048576);
  return result;
}

}  // namespace manifest
