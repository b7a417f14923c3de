// The download speed limit: stored in the configuration and handed to the download engine, which
// applies it at once, also to a download in progress.
#include "app/app.hpp"
#include "logger/logger.hpp"

namespace app {

std::int64_t App::GetDownloadSpeedLimit() {
  auto config = RequireConfig(not_ready::kSettingsConfig);
  return config ? config->DownloadSpeedLimit : 0;
}

core::Status App::SetDownloadSpeedLimit(std::int64_t bytes_per_second) {
  if (bytes_per_second < 0) {
    return core::Fail(
        core::Error("download speed limit cannot be negative", core::ErrorCode::kInvalidInput));
  }
  // Start-up hands the engine the stored limit before it publishes the services; waiting for
  // them first keeps a change made meanwhile from being overwritten by the stored one.
  auto ready = RequireServices(not_ready::kGameUpdate);
  // Nothing changes when the save fails: the page keeps showing the limit that is in effect.
  return UpdateConfig({
      .not_ready = not_ready::kSettingsConfig,
      .save_failure = "failed to save configuration",
      .save_failure_log = "Failed to save config after speed limit change",
      .apply = [&](config::Config& config) -> core::Status {
        config.DownloadSpeedLimit = bytes_per_second;
        return core::Ok();
      },
      // Under the configuration's lock, so that two changes reach the engine in the order stored.
      .then =
          [&](const config::Config&) {
            if (ready) (*ready)->updater->SetSpeedLimit(bytes_per_second);
          },
  });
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
