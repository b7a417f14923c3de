// App's game update operations: check the game folder against the merged patchlists, start,
// pause and resume the download, report the engine's state, and repair the installation.
#include "app/app.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"

namespace app {

std::string App::ConfiguredGameFolder() {
  auto config = RequireConfig(not_ready::kSettingsConfig);
  if (!config || core::TrimSpace(config->GameFolder).empty()) return "";
  return config->GameFolder;
}

core::Result<patchlist::UpdateInfo> App::CheckForUpdates() {
  return CheckForUpdatesIn(ConfiguredGameFolder());
}

core::Result<patchlist::UpdateInfo> App::CheckForUpdatesIn(const std::string& game_folder) {
  logger::Info("Starting update check");
  if (game_folder.empty()) {
    logger::Warn("Game folder not configured. Skipping update check.");
    return core::Fail("game folder not configured");
  }
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kGameUpdate));
  auto result = updater::CheckGameFiles(ready->check(), game_folder);
  RememberCheck(result);
  return result;
}

core::Status App::StartUpdate() {
  // Always the list of a fresh check, never one the page received earlier.
  const std::string game_folder = ConfiguredGameFolder();
  ASSIGN_OR_RETURN(patchlist::UpdateInfo info, CheckForUpdatesIn(game_folder));
  if (!info.HasUpdates) return core::Fail("no updates required");
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kGameUpdate));
  return ready->updater->StartUpdate(std::move(info.FilesToUpdate), game_folder);
}

core::Status App::PauseUpdate() {
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kGameUpdate));
  return ready->updater->PauseUpdate();
}

core::Status App::ResumeUpdate() {
  ASSIGN_OR_RETURN(const std::string game_folder, RequireGameFolder());
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kGameUpdate));
  return ready->updater->ResumeUpdate(game_folder);
}

std::string App::GetUpdateStatus() {
  auto ready = RequireServices(not_ready::kGameUpdate);
  if (!ready) return updater::String(updater::RunState::kIdle);
  return updater::String((*ready)->updater->GetStatus());
}

core::Result<patchlist::UpdateInfo> App::RepairGame() {
  RETURN_IF_ERROR(RequireGameFolder());
  logger::Info("Starting game repair");
  if (auto ready = RequireServices(not_ready::kGameUpdate)) {
    if (auto removed = (*ready)->manifest_store->Remove(); !removed) {
      logger::Warnf("Failed to remove manifest file: {}", removed.error());
    } else {
      logger::Info("Removed local manifest");
    }
  }
  logger::Info("Rescanning game folder for repair");
  // Repair downloads nothing itself: the page offers the update, which checks again.
  ASSIGN_OR_RETURN(patchlist::UpdateInfo info, CheckForUpdates(), "repair check failed");
  if (info.HasUpdates) {
    logger::Infof("Repair found {} files needing update", info.TotalFiles);
  } else {
    logger::Info("Repair completed - all files are correct");
  }
  return info;
}

}  // namespace app
