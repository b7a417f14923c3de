#include "updater/check.hpp"

#include <optional>

#include "logger/logger.hpp"
#include "manifest/manifest.hpp"
#include "patchlist/patchlist.hpp"

namespace updater {
namespace {

// The local side first: a missing manifest is made by a scan even when the remote lists cannot be
// fetched afterwards.
core::Result<patchlist::Patchlist> LoadOrScan(const CheckServices& services,
                                              const std::string& game_folder) {
  auto loaded = services.store.Load();
  if (!loaded) {
    logger::Errorf("Failed to load local manifest: {}", loaded.error());
    return core::Fail(loaded.error());
  }
  if (*loaded) return std::move(**loaded);

  logger::Info("Local manifest not found, scanning Game folder");
  // Every file is read here (a repair comes this way too); the digests are kept so that the final
  // rescan of a run need not read again what the run leaves alone.
  auto scanned = services.manifest.ScanAndCreateManifest(
      game_folder, manifest::ScanOptions{.digests = &services.store.digests()});
  if (!scanned) {
    logger::Errorf("Failed to scan Game folder: {}", scanned.error());
    return core::Fail(scanned.error());
  }
  if (auto saved = services.store.Save(*scanned); !saved) {
    logger::Warnf("Failed to save manifest: {}", saved.error());
  } else {
    logger::Info("Local manifest created and saved");
  }
  return std::move(*scanned);
}

}  // namespace

core::Result<patchlist::UpdateInfo> CheckGameFiles(const CheckServices& services,
                                                   const std::string& game_folder) {
  ASSIGN_OR_RETURN(std::optional<patchlist::Patchlist> local, LoadOrScan(services, game_folder));
  auto merged = services.patchlist.FetchAndMerge();
  if (!merged) {
    logger::Errorf("Failed to fetch remote patchlist: {}", merged.error());
    return core::Fail(merged.error());
  }

  patchlist::UpdateInfo info;
  info.FilesToUpdate = services.manifest.CompareWithPatchlist(local, merged->list);
  for (const patchlist::Entry& e : info.FilesToUpdate) info.TotalSize += e.Size;
  info.TotalFiles = static_cast<int>(info.FilesToUpdate.size());
  info.HasUpdates = info.TotalFiles > 0;
  if (info.HasUpdates) {
    logger::Infof("Update check completed: {} files need updating", info.TotalFiles);
  } else {
    logger::Info("Update check completed: Game is up to date");
  }
  return info;
}

}  // namespace updater
