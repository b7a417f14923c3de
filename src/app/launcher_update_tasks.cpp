/*
 * Runs the self-update work on threads of its own: a prompt that checks, downloads, asks and
 * installs, and a delayed quit. Both starters set a once-only flag and add their thread under one
 * mutex, and each delay is a wait on a condition variable that a stop can end early. Stop sets the
 * shared stop flag, shuts the service down, wakes the waits and joins the threads. The prompt
 * reads that flag again after its long steps, so a launcher that is closing neither asks nor
 * installs.
 */
#include "app/launcher_update_tasks.hpp"

#include "logger/logger.hpp"

namespace app {

std::string LauncherUpdateQuestion(std::string_view current, std::string_view latest) {
  return fmt::format(
      "A new version of Kestrune Launcher is ready to install.\n\nCurrent: {}\nNew: {}\n\nThe "
      "application will close and the installer will start.\n\nInstall now?",
      current, latest);
}

LauncherUpdateTasks::LauncherUpdateTasks() : LauncherUpdateTasks(Timing{}) {}

LauncherUpdateTasks::~LauncherUpdateTasks() {
  Stop();
}

template <class F>
void LauncherUpdateTasks::LaunchLocked(F task) {
  // Tested under the same lock that Stop takes to set the flag and empty the list, so no thread
  // can be added behind its back and miss being joined.
  if (stopped_) return;
  threads_.emplace_back(std::move(task));
}

void LauncherUpdateTasks::StartPrompt(autoupdate::Service& service, Host* host) {
  core::MutexLock lock(mu_);
  if (prompt_started_ || stopped_) return;
  prompt_started_ = true;
  service_ = &service;
  LaunchLocked([this, &service, host] { RunPrompt(service, host); });
}

void LauncherUpdateTasks::ScheduleQuit(Host* host) {
  if (host == nullptr) return;
  core::MutexLock lock(mu_);
  if (quit_scheduled_ || stopped_) return;
  quit_scheduled_ = true;
  LaunchLocked([this, host] {
    // Quit is called without mu_ held, because a host may call Stop from inside it and Stop takes
    // that mutex.
    if (WaitUnlessStopped(timing_.quit_delay)) host->Quit();
  });
}

void LauncherUpdateTasks::Stop() {
  std::vector<std::thread> threads;
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    // The threads are moved out so that the joins below run without mu_. A task needs that mutex
    // to read the stop flag, so joining under it would deadlock.
    threads.swap(threads_);
    // A check or download in flight ends now instead of after its time-out.
    if (service_ != nullptr) service_->Shutdown();
  }
  cv_.NotifyAll();
  for (std::thread& thread : threads) {
    if (thread.get_id() != std::this_thread::get_id()) {
      thread.join();
      continue;
    }
    // A host that ran the shut-down on a task's own thread (inside Quit) cannot join that thread;
    // it ends right after, touching nothing, and the next Stop (the destructor's) joins it.
    core::MutexLock lock(mu_);
    threads_.push_back(std::move(thread));
  }
}

bool LauncherUpdateTasks::WaitUnlessStopped(std::chrono::milliseconds delay) {
  core::MutexLock lock(mu_);
  // The predicate decides the result, so a wake-up without a stop does not cut the delay short.
  return !cv_.WaitFor(mu_, delay, [this] {
    mu_.AssertHeld();
    return stopped_;
  });
}

bool LauncherUpdateTasks::stopped() {
  core::MutexLock lock(mu_);
  return stopped_;
}

void LauncherUpdateTasks::RunPrompt(autoupdate::Service& service, Host* host) {
  if (!WaitUnlessStopped(timing_.prompt_delay)) return;
  logger::Info("Checking for launcher updates...");
  auto info = service.CheckForUpdates();
  if (!info) {
    logger::Errorf("Failed to check for launcher updates: {}", info.error());
    return;
  }
  if (!info->Available) {
    logger::Info("Launcher is up to date");
    return;
  }
  logger::Infof("Launcher update available: {} -> {}", info->CurrentVersion, info->LatestVersion);
  // 1048576 bytes count as one MB: a size of 1572864 is logged as 1.50 MB.
  logger::Infof("Update size: {:.2f} MB", static_cast<double>(info->Size) / 1048576.0);
  logger::Info("Downloading launcher update...");
  if (auto downloaded = service.DownloadUpdate(); !downloaded) {
    logger::Errorf("Failed to download update: {}", downloaded.error());
    return;
  }
  logger::Info("Update downloaded successfully");
  if (stopped()) return;  // the launcher is closing: nobody is left to answer

  // A null host becomes an error, so it ends the prompt through the same branch as a dialog that
  // failed. A "Yes" therefore implies a host, which is why InstallAndQuit uses the pointer without
  // a test.
  auto answer =
      host != nullptr
          ? host->MessageDialog(DialogKind::kQuestion, "Update Available",
                                LauncherUpdateQuestion(info->CurrentVersion, info->LatestVersion))
          : core::Result<std::string>(core::Fail(core::Error("no shell")));
  if (!answer) {
    logger::Errorf("Failed to show update dialog: {}", answer.error());
    return;
  }
  logger::Infof("User dialog response: '{}'", *answer);
  if (*answer != "Yes") {
    logger::Info("User postponed update installation");
    return;
  }
  logger::Info("User accepted update installation");
  InstallAndQuit(service, host);
}

void LauncherUpdateTasks::InstallAndQuit(autoupdate::Service& service, Host* host) {
  // A window closed while the question was open answers for a launcher that is going away.
  if (stopped()) return;
  if (auto installed = service.InstallUpdate(); !installed) {
    logger::Errorf("Failed to install update: {}", installed.error());
    // The result is ignored because the failure is already in the log and the prompt ends here
    // either way.
    core::IgnoreError(
        host->MessageDialog(DialogKind::kError, "Update Failed",
                            fmt::format("Failed to install update: {}", installed.error())));
    return;
  }
  logger::Info("Exiting application for update installation...");
  if (WaitUnlessStopped(timing_.quit_delay)) host->Quit();
}

}  // namespace app
