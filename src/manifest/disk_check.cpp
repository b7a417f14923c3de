// The update check's look at the disk: the manifest is trusted only for files that still stand
// where it says, with the size it says. A file deleted by hand or taken by an antivirus program
// would otherwise stay "up to date" until the next repair.
#include <algorithm>

#include "logger/logger.hpp"
#include "manifest/manifest.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace manifest {
namespace {

bool StillOnDisk(const std::filesystem::path& folder, const patchlist::Entry& entry) {
  auto info = platform::Stat(folder / platform::PathFromUtf8(entry.LocalPath),
                             /*follow_links=*/false);
  return info && info->type == platform::FileType::kRegular && info->size == entry.Size;
}

void LogDropped(const std::vector<std::string>& dropped) {
  logger::Warnf(
      "{} game files are missing or changed on disk since the last scan; they will be "
      "downloaded again",
      dropped.size());
  constexpr std::size_t kListed = 10;
  for (std::size_t i = 0; i < std::min(dropped.size(), kListed); ++i) {
    logger::Infof("Changed on disk: {}", dropped[i]);
  }
}

}  // namespace

std::size_t DropEntriesChangedOnDisk(patchlist::Patchlist& list, const std::string& game_folder) {
  const std::filesystem::path folder = platform::PathFromUtf8(game_folder);
  std::vector<std::string> dropped;
  std::erase_if(list.Entries, [&](const patchlist::Entry& entry) {
    if (entry.Folder || StillOnDisk(folder, entry)) return false;
    dropped.push_back(entry.LocalPath);
    list.TotalSize -= entry.Size;
    return true;
  });
  if (!dropped.empty()) LogDropped(dropped);
  return dropped.size();
}

}  // namespace manifest
