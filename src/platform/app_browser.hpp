// A browser of the Chromium family started as the launcher's window: in application mode it shows
// one address in one window of its own, without tabs or address bar. The launcher finds the
// program, starts it, keeps its process, waits for its end and minimises or closes its windows.
//
// Thread-safety: FindAppBrowser may be called from any thread. One AppBrowserProcess may be used
// from several threads at once (Wait on one thread while another calls Minimise or End).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

// The browser program: `named` when given (the setting KESTRUNE_APP_BROWSER; it must be an
// absolute path to an existing file; errors start with the setting's name), else the installed
// one: on Windows Microsoft Edge (the "App Paths" registry entry of msedge.exe in the
// machine's then the user's hive, then its folder under Program Files); on POSIX systems chromium
// on PATH. Fails with code kNotFound and the places searched when there is none.
[[nodiscard]] core::Result<std::filesystem::path> FindAppBrowser(
    const std::filesystem::path& named = {});

// Whether `program` is an absolute path to an existing regular file.
[[nodiscard]] core::Status CheckAppBrowser(const std::filesystem::path& program);

// One started browser process. Destroying it ends the process if it still runs.
class AppBrowserProcess {
 public:
  // Starts `program` with `arguments` (after its own name), standard streams on the null device.
  [[nodiscard]] static core::Result<std::unique_ptr<AppBrowserProcess>> Start(
      const std::filesystem::path& program, const std::vector<std::string>& arguments);

  ~AppBrowserProcess();
  AppBrowserProcess(const AppBrowserProcess&) = delete;
  AppBrowserProcess& operator=(const AppBrowserProcess&) = delete;

  // Blocks until the process has ended, or (Windows) until every window it showed has closed
  // while the process itself stays on in the background, as a browser may.
  void Wait();
  // Wait with a limit; true when it ended (or its windows closed) in time.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Minimises its top-level windows. Fails where the launcher cannot reach them (POSIX).
  [[nodiscard]] core::Status Minimise();
  // Asks it to close (Windows: its top-level windows get WM_CLOSE; POSIX: SIGTERM), ends it
  // forcibly when it is still running after `grace`, and returns once it has ended.
  void End(std::chrono::milliseconds grace);

  std::int64_t pid() const { return pid_; }

 private:
  struct Native;
  AppBrowserProcess(std::int64_t pid, std::unique_ptr<Native> native);

  std::int64_t pid_;
  std::unique_ptr<Native> native_;
};

}  // namespace platform
