// The download speed limit: stored in the configuration and handed to the download engine, which
// applies it at once, also to a download in progress.
#include "app/app.hpp"
#include "logger/logger.hpp"

namespace app {

std::int64_t App::GetDownloadSpeedLimit() {
  auto locked = LockConfig();
  return locked.config != nullptr ? locked.config->DownloadSpeedLimit : 0;
}

core::Status App::SetDownloadSpeedLimit(std::int64_t bytes_per_second) {
  if (bytes_per_second < 0) {
    return core::Fail(
        core::Error("download speed limit cannot be negative", core::ErrorCode::kInvalidInput));
  }
  // Start-up hands the engine the stored limit before it publishes the services; waiting for
  // them first keeps a change made meanwhile from being overwritten by the stored one.
  const Services* ready = services();
  ASSIGN_OR_RETURN(auto locked, RequireConfig(not_ready::kSettingsConfig));
  const std::int64_t before = locked.config->DownloadSpeedLimit;
  locked.config->DownloadSpeedLimit = bytes_per_second;
  if (auto saved = SaveConfigLocked(*locked.config); !saved) {
    // Nothing changes: the page keeps showing the limit that is in effect.
    locked.config->DownloadSpeedLimit = before;
    logger::Errorf("Failed to save config after speed limit change: {}", saved.error());
    return core::FailWrap("failed to save configuration", saved.error());
  }
  // Under the configuration's lock, so that two changes reach the engine in the order stored.
  if (ready != nullptr) ready->updater->SetSpeedLimit(bytes_per_second);
  return core::Ok();
}

core::Status App::LimitDownloadSpeedForThisRun(std::int64_t bytes_per_second) {
  if (bytes_per_second < 0) {
    return core::Fail(
        core::Error("download speed limit cannot be negative", core::ErrorCode::kInvalidInput));
  }
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kGameUpdate));
  ready->updater->SetSpeedLimit(bytes_per_second);
  return core::Ok();
}

}  // namespace app
