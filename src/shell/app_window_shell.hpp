// App-window mode: the launcher's window is a browser of the Chromium family started in
// application mode (on Windows Microsoft Edge, which every supported Windows has): one window of
// the configured size showing the interface, with no tabs or address bar. It runs the same App,
// hooks, loopback server and runtime as browser mode; the browser runs with a profile of its own
// under the launcher's cache folder, so it is a process of its own that the launcher waits for and
// the player's own browser profile is never touched.
//
// The launcher follows the window by its page's event stream, not by the browser's process, which
// may end at once while the window stays. When the window has gone (the player closed it) the
// launcher closes in order; should the before-close hook refuse, the window is opened again.
// Host::Quit and the page's quit ask the page to close its window ("shell:close"), wait a moment
// for it to go, then close the browser (politely first). Minimise minimises its window; it has a
// title bar of its own, so dragging does nothing, and the page reloads itself. Where the system has
// its own message box and folder picker (Windows) they are shown; elsewhere the page draws message
// dialogs and there is no folder picker, as in browser mode.
//
// Thread-safety: RunAppWindow blocks the calling thread until the application ends; AppWindowHost's
// operations may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/mutex.hpp"
#include "platform/app_browser.hpp"
#include "shell/runtime.hpp"

namespace shell {

// The browser's arguments for the interface at `url` in a window as `window` describes, with its
// profile in `profile`.
std::vector<std::string> AppBrowserArguments(std::string_view url, const WindowSettings& window,
                                             const std::filesystem::path& profile);

// Runs the application in the browser options.app_browser names (empty: the one
// platform::FindAppBrowser finds).
[[nodiscard]] core::Result<Ending> RunAppWindow(RunOptions options);

// App-window mode's part of a Runtime. Attach the runtime before it starts.
class AppWindowHost final : public UiHost {
 public:
  ~AppWindowHost() override;

  void Attach(Runtime* runtime) { runtime_ = runtime; }

  core::Status Minimise() override;
  core::Result<bool> Reload() override { return false; }
  core::Status StartDrag() override { return core::Ok(); }  // the window has its own title bar
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override;
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override;
  void Close() override;

  // Starts `program` with `arguments` and blocks until the application may end: the browser ended
  // or a close was asked for, and the before-close hook allowed it. The browser has ended when it
  // returns. Fails when the browser cannot be started.
  [[nodiscard]] core::Status Run(const std::filesystem::path& program,
                                 std::vector<std::string> arguments);

 private:
  core::Status StartBrowser() EXCLUDES(mu_);
  void StopBrowser() EXCLUDES(mu_);
  void ClosePage() EXCLUDES(mu_);
  // Lets go of mu_ while it asks the runtime; returns once the page has gone, or a close was asked
  // for.
  void WaitWhilePageConnected() REQUIRES(mu_);

  Runtime* runtime_ = nullptr;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
  core::Mutex mu_;
  core::CondVar cv_;
  bool close_requested_ GUARDED_BY(mu_) = false;
  bool browser_ended_ GUARDED_BY(mu_) = false;
  std::uint64_t loads_at_start_ GUARDED_BY(mu_) =
      0;  // the runtime's page loads when the browser started
  std::shared_ptr<platform::AppBrowserProcess> browser_ GUARDED_BY(mu_);
  std::thread waiter_;  // waits for browser_ to end; started and joined on Run's thread
};

}  // namespace shell
