// App's game update operations: check the game folder against the merged patchlists, start,
// pause and resume the download, report the engine's state, and repair the installation.
#include <chrono>

#include "app/app.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"
#include "net/http_client.hpp"

namespace app {

namespace {
// What the update operations answer when start-up stopped before it made the download engine.
constexpr const char* kNoEngine = "download engine not initialised";
}  // namespace

void App::createUpdateServices() {
  net::ClientOptions patchlistClient;
  patchlistClient.timeout = std::chrono::seconds(30);
  patchlistClient.ca_file = settings_.ca_file;
  patchlistService_ = std::make_unique<patchlist::Service>(
      std::make_shared<net::HttpClient>(patchlistClient),
      patchlist::Endpoints{settings_.patch_api_url, settings_.patch_files_url, settings_.cdn_url});
  manifestService_ = std::make_unique<manifest::Service>();
  manifestStore_ =
      std::make_unique<manifest::Store>(*manifestService_, manifestService_->GetManifestPath());
  updater::Options engine;
  engine.client.ca_file = settings_.ca_file;
  updaterService_ = std::make_unique<updater::Service>(*manifestService_, *manifestStore_, engine);
}

std::string App::configuredGameFolder() {
  auto locked = lockConfig();
  if (locked.config == nullptr || core::TrimSpace(locked.config->GameFolder).empty()) return "";
  return locked.config->GameFolder;
}

core::Result<patchlist::UpdateInfo> App::CheckForUpdates() {
  std::string gameFolder;
  return checkForUpdates(gameFolder);
}

core::Result<patchlist::UpdateInfo> App::checkForUpdates(std::string& gameFolder) {
  logger::Info("Starting update check");
  gameFolder = configuredGameFolder();
  if (gameFolder.empty()) {
    logger::Warn("Game folder not configured. Skipping update check.");
    return core::fail("game folder not configured");
  }
  if (!servicesReady_.load(std::memory_order_acquire)) {
    return core::fail("services not initialised");
  }

  // The local side first: a missing manifest is made by a scan even when the remote lists
  // cannot be fetched afterwards.
  auto loaded = manifestStore_->Load();
  if (!loaded) {
    logger::Errorf("Failed to load local manifest: {}", loaded.error());
    return core::fail(loaded.error());
  }
  std::optional<patchlist::Patchlist> local = std::move(*loaded);
  if (!local) {
    logger::Info("Local manifest not found, scanning Game folder");
    auto scanned = manifestService_->ScanAndCreateManifest(gameFolder);
    if (!scanned) {
      logger::Errorf("Failed to scan Game folder: {}", scanned.error());
      return core::fail(scanned.error());
    }
    if (auto saved = manifestStore_->Save(*scanned); !saved) {
      logger::Warnf("Failed to save manifest: {}", saved.error());
    } else {
      logger::Info("Local manifest created and saved");
    }
    local = std::move(*scanned);
  }

  auto merged = patchlistService_->FetchAndMerge();
  if (!merged) {
    logger::Errorf("Failed to fetch remote patchlist: {}", merged.error());
    return core::fail(merged.error());
  }

  patchlist::UpdateInfo info;
  info.FilesToUpdate = manifestService_->CompareWithPatchlist(local, merged->List);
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

core::Status App::StartUpdate() {
  // Always the list of a fresh check, never one the page received earlier.
  std::string gameFolder;
  ASSIGN_OR_RETURN(patchlist::UpdateInfo info, checkForUpdates(gameFolder));
  if (!info.HasUpdates) return core::fail("no updates required");
  return updaterService_->StartUpdate(std::move(info.FilesToUpdate), gameFolder);
}

core::Status App::PauseUpdate() {
  if (!servicesReady_.load(std::memory_order_acquire)) return core::fail(kNoEngine);
  return updaterService_->PauseUpdate();
}

core::Status App::ResumeUpdate() {
  const std::string gameFolder = configuredGameFolder();
  if (gameFolder.empty()) return core::fail("game folder not configured");
  if (!servicesReady_.load(std::memory_order_acquire)) return core::fail(kNoEngine);
  return updaterService_->ResumeUpdate(gameFolder);
}

std::string App::GetUpdateStatus() {
  if (!servicesReady_.load(std::memory_order_acquire))
    return updater::String(updater::Status::kIdle);
  return updater::String(updaterService_->GetStatus());
}

core::Result<patchlist::UpdateInfo> App::RepairGame() {
  if (configuredGameFolder().empty()) return core::fail("game folder not configured");
  logger::Info("Starting game repair");
  if (servicesReady_.load(std::memory_order_acquire)) {
    if (auto removed = manifestStore_->Remove(); !removed) {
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
