// The disk-space check before a run writes its first byte.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "updater/internal/leg.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace fs = std::filesystem;
using patchlist::Entry;

namespace {

// The size of a regular file at `path` that has no other name (links are not followed), or 0: a
// kept part with other names starts over, and replacing such a file frees nothing.
std::int64_t RegularFileSize(const fs::path& path) {
  auto info = platform::Stat(path, /*follow_links=*/false);
  return info && info->type == platform::FileType::kRegular && info->links == 1 ? info->size : 0;
}

// The most the run adds to the disk at any moment. Each new file's ".tmp" grows to its full size
// (less what an interrupted attempt kept) while the old file still exists, and the rename then
// frees the old one; since up to kMaxFilesInFlight files are in flight at once, an old file is
// counted as freed only once that many later files have started. Each folder is looked at once: a
// game has thousands of files in a few hundred folders, and nothing exists yet in a folder that is
// missing.
std::int64_t PeakNeed(const std::vector<Entry>& files, const std::string& game_folder,
                      const std::unordered_set<std::string>& listed) {
  std::unordered_set<std::string> real_folders;
  std::unordered_set<std::string> missing_folders;
  auto is_real_folder = [&](const fs::path& folder) {
    std::string key = platform::Utf8FromPath(folder);
    if (real_folders.contains(key)) return true;
    if (missing_folders.contains(key)) return false;
    // The folders below the game folder were checked for links already; the game folder itself may
    // be one.
    auto info = platform::Stat(folder);
    const bool real = info && info->type == platform::FileType::kDirectory;
    (real ? real_folders : missing_folders).insert(std::move(key));
    return real;
  };
  std::int64_t running = 0;
  std::int64_t peak = 0;
  std::deque<std::int64_t> not_freed;  // the old sizes of the files that may still be in flight
  for (const Entry& entry : files) {
    if (entry.Folder) continue;
    std::int64_t kept = 0;
    std::int64_t old = 0;
    auto target = Service::ResolveLocalPath(game_folder, entry.LocalPath, &real_folders);
    if (target && is_real_folder(target->parent_path())) {
      const fs::path temp = target->parent_path() /
                            platform::PathFromUtf8(Service::TempNameFor(entry.LocalPath, listed));
      kept = RegularFileSize(temp);
      if (kept > entry.Size) kept = 0;  // not resumable: the file starts over
      old = RegularFileSize(*target);
    }
    running += entry.Size - kept;
    peak = std::max(peak, running);
    not_freed.push_back(old);
    if (not_freed.size() > kMaxFilesInFlight) {
      running -= not_freed.front();
      not_freed.pop_front();
    }
  }
  return peak;
}

// The folder itself, or the nearest folder above it that exists (a new game folder is made by the
// run).
fs::path ExistingFolder(const std::string& game_folder) {
  fs::path path = platform::PathFromUtf8(game_folder);
  if (auto absolute = platform::AbsolutePath(path)) path = std::move(*absolute);
  for (;;) {
    auto info = platform::Stat(path);
    if ((info && info->type != platform::FileType::kMissing) || !path.has_relative_path()) {
      return path;
    }
    path = path.parent_path();
  }
}

}  // namespace

std::string FormatSize(std::int64_t bytes) {
  constexpr double kKb = 1024.0, kMb = kKb * 1024, kGb = kMb * 1024;
  const auto b = static_cast<double>(bytes);
  if (b >= kGb) return fmt::format("{:.2f} GB", b / kGb);
  if (b >= kMb) return fmt::format("{:.2f} MB", b / kMb);
  if (b >= kKb) return fmt::format("{:.1f} KB", b / kKb);
  return fmt::format("{} B", bytes);
}

core::Status Service::CheckDiskSpace(const std::vector<Entry>& files,
                                     const std::string& game_folder) const {
  const std::int64_t need = PeakNeed(files, game_folder, ListedNames(files));
  if (need <= 0) return {};
  const fs::path folder = ExistingFolder(game_folder);
  auto free = options_.free_space ? options_.free_space(folder) : platform::FreeSpace(folder);
  if (!free) {
    // Not knowing is no reason to refuse the update; a full disk still fails the file that hits it.
    logger::Warnf("Could not determine the free disk space on {}: {}", game_folder, free.error());
    return {};
  }
  if (need <= *free) return {};
  return core::Fail(core::Error(fmt::format("not enough disk space: {} needed, {} free on {}",
                                            FormatSize(need), FormatSize(*free), game_folder)));
}

}  // namespace updater
