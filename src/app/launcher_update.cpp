// App's launcher self-update operations, and the start and stop of its background tasks.
#include "app/app.hpp"
#include "app/launcher_update_tasks.hpp"
#include "logger/logger.hpp"

namespace app {

// Before the services exist, RequireServices fails and that error goes back to the caller; the
// download, install and cancel calls below follow the same pattern.
core::Result<autoupdate::UpdateInfo> App::CheckForLauncherUpdates() {
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kLauncherUpdate));
  return ready->autoupdate->CheckForUpdates();
}

core::Status App::DownloadLauncherUpdate() {
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kLauncherUpdate));
  return ready->autoupdate->DownloadUpdate();
}

core::Status App::InstallLauncherUpdate() {
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kLauncherUpdate));
  RETURN_IF_ERROR(ready->autoupdate->InstallUpdate());
  // Reached only after the installer has started, so a failed install leaves the launcher running.
  // The quit waits on a task thread, which lets this call return its result first; with a null
  // host nothing is scheduled.
  launcher_update_tasks_.ScheduleQuit(host_.load());
  return core::Ok();
}

core::Status App::CancelLauncherUpdate() {
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kLauncherUpdate));
  return ready->autoupdate->CancelDownload();
}

std::optional<autoupdate::UpdateInfo> App::GetLauncherUpdateInfo() {
  auto ready = RequireServices(not_ready::kLauncherUpdate);
  // The error is dropped here, so a caller sees the same empty value as when no check has found
  // anything yet.
  if (!ready) return std::nullopt;
  return (*ready)->autoupdate->GetUpdateInfo();
}

std::string App::GetLauncherUpdateStatus() {
  auto ready = RequireServices(not_ready::kLauncherUpdate);
  if (!ready) return "unavailable";
  return autoupdate::String((*ready)->autoupdate->GetStatus());
}

std::string App::GetLauncherVersion() {
  return core::kLauncherVersion;
}

void App::StartLauncherUpdatePrompt() {
  if (auto ready = RequireServices(not_ready::kLauncherUpdate)) {
    launcher_update_tasks_.StartPrompt(*(*ready)->autoupdate, host_.load());
  }
}

void App::ShutdownLauncherUpdate(const Services* ready) {
  // No check, download, question or quit outlives this: the shell goes after the hook.
  if (ready != nullptr) ready->autoupdate->Shutdown();
  // Joins the tasks, and must come before the status is read below: until then the prompt could
  // still start an installer, and the clean-up would then remove its folder. It also runs without
  // services, so that later starts are refused.
  launcher_update_tasks_.Stop();
  if (ready == nullptr) return;
  // An installer that has just been started stays where it is.
  if (ready->autoupdate->GetStatus() == autoupdate::Status::kInstalling) return;
  if (auto cleaned = ready->autoupdate->CleanupOldUpdates(); !cleaned) {
    logger::Errorf("Failed to cleanup old updates: {}", cleaned.error());
  }
}

}  // namespace app
