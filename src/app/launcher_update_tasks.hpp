// The background work of the launcher's self-update that App starts: the prompt at start-up (wait,
// check, download without asking, ask the user, start the installer and quit) and the delayed quit
// after an install asked for over the bridge.
//
// Thread-safety: every operation may be called from any thread. Each task runs on a thread of its
// own that this object owns. Stop() shuts the service's work in flight down, wakes every wait,
// joins every task and refuses later starts: once it returns, no task touches the host or the
// service again, so the shell may go. The destructor calls it, and joins the one task a Stop
// run on that task's own thread could not; it must not run on a task's thread itself.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/host.hpp"
#include "autoupdate/autoupdate.hpp"
#include "core/mutex.hpp"

namespace app {

// The question the prompt asks, filled with the current and the new version.
std::string LauncherUpdateQuestion(std::string_view current, std::string_view latest);

class LauncherUpdateTasks {
 public:
  struct Timing {
    std::chrono::milliseconds prompt_delay{3000};  // before the prompt checks
    std::chrono::milliseconds quit_delay{1000};    // from the installer's start to the quit
  };

  LauncherUpdateTasks();
  explicit LauncherUpdateTasks(Timing timing) : timing_(timing) {}
  ~LauncherUpdateTasks();
  LauncherUpdateTasks(const LauncherUpdateTasks&) = delete;
  LauncherUpdateTasks& operator=(const LauncherUpdateTasks&) = delete;

  // Starts the prompt once; later calls, and calls after Stop, do nothing. `service` and `host`
  // must stay until Stop returns; a null host means no question can be asked.
  void StartPrompt(autoupdate::Service& service, Host* host) EXCLUDES(mu_);
  // Quits through `host` after the quit delay unless stopped first; once per run.
  void ScheduleQuit(Host* host) EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

 private:
  void RunPrompt(autoupdate::Service& service, Host* host);
  // Starts the installer the user accepted, then quits after the delay.
  void InstallAndQuit(autoupdate::Service& service, Host* host);
  // Waits for `delay`; false when Stop came first.
  bool WaitUnlessStopped(std::chrono::milliseconds delay) EXCLUDES(mu_);
  bool stopped() EXCLUDES(mu_);
  // Runs `task` on a new thread unless stopped.
  template <class F>
  void LaunchLocked(F task) REQUIRES(mu_);

  const Timing timing_;
  core::Mutex mu_;
  core::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool prompt_started_ GUARDED_BY(mu_) = false;
  bool quit_scheduled_ GUARDED_BY(mu_) = false;
  autoupdate::Service* service_ GUARDED_BY(mu_) = nullptr;  // the prompt's, shut down by Stop
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace app
