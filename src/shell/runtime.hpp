// What the process entry hands a shell (window settings, the asset tree, the bound object, the
// four hooks and the host relay), and the life cycle both shells share: the loopback server that
// carries the page, the start-up hook on a thread of its own, DOM-ready when the page says so, and
// the orderly close (before-close, then the server stops, then shut-down) on the page's quit,
// Host::Quit, SIGINT or SIGTERM.
//
// A shell provides a UiHost (the parts only it can do: its window, its dialogs, its main loop) and
// drives a Runtime:
//
//   Runtime runtime(options, host);  // options.host: the relay App will keep
//   RETURN_IF_ERROR(runtime.Start());
//   ... run the main loop until host.Close() ends it (after runtime.BeforeClose() said yes) ...
//   return runtime.Finish();
//
// Thread-safety: Start and Finish are called by the shell's main thread; the Host operations may
// be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/host.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "platform/signal_watcher.hpp"
#include "shell/assets.hpp"
#include "shell/host_relay.hpp"
#include "shell/loopback_server.hpp"
#include "shell/page_dialogs.hpp"

namespace shell {

struct WindowSettings {
  std::string title;
  int width = 0;  // the window's one size: it cannot be resized
  int height = 0;
  bool frameless = true;
  bool start_hidden = false;
  bool always_on_top = false;
  struct Rgba {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
  } background;
  double zoom = 1.0;
  bool user_zoom = false;          // the user's zoom controls (keyboard, wheel)
  bool context_menu = false;       // the web view's built-in context menu
  bool debug_diagnostics = false;  // the shell's own diagnostics on standard error at debug level
};

struct Hooks {
  std::function<void(app::Host*)> startup;  // once, on a thread of its own
  std::function<void()> dom_ready;          // each time a page announces its document is ready
  std::function<bool()> before_close;       // true lets closing proceed
  std::function<void()> shutdown;           // once, when the application ends
};

struct RunOptions {
  WindowSettings window;
  AssetTree assets;
  BridgeFunction bridge;  // the bound object
  BridgeKnows bridge_knows;
  Hooks hooks;
  // What the start-up hook is given as the host. The caller keeps it for as long as anything may
  // use that host (the process entry: until App is gone); the runtime detaches from it on close.
  std::shared_ptr<HostRelay> host = std::make_shared<HostRelay>();
  int port = 0;              // of the loopback server; 0 picks a free one
  bool open_browser = true;  // browser mode: open the address in the default browser
  // Browser mode: called with the interface's address once it is served and printed.
  std::function<void(const std::string& url)> address_shown;
  // App-window mode: the browser program that shows the window; empty finds one.
  std::filesystem::path app_browser;
  bool test_routes = false;  // see ServerOptions::test_routes
  // How long a dialog drawn by the page waits for its answer.
  std::chrono::milliseconds page_dialog_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// How a run ended. kWorkStillRunning: a bridge call, the start-up hook or a call into the host was
// still busy after the grace period; it still uses the bound object (and perhaps the runtime), so
// the process must end without destroying either.
enum class Ending { kClean, kWorkStillRunning };

// The parts of a shell that differ between browser mode and the desktop window.
class UiHost {
 public:
  virtual ~UiHost() = default;
  virtual core::Status Minimise() = 0;
  // False in browser mode: the page is in a tab of the player's browser, not a window of ours.
  virtual bool InWindow() const { return true; }
  // Whether the shell reloaded the page itself (false: the page reloads itself).
  virtual core::Result<bool> Reload() = 0;
  virtual core::Status StartDrag() = 0;
  virtual core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                                  std::string_view message) = 0;
  virtual core::Result<std::string> DirectoryDialog(std::string_view start,
                                                    std::string_view title) = 0;
  // Asks the main loop to close: on its own thread it calls Runtime::BeforeClose() and, when that
  // allows it, ends the loop. Any thread; may be called more than once.
  virtual void Close() = 0;
};

class Runtime final : public app::Host {
 public:
  Runtime(RunOptions options, UiHost& host);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the server, the signal watcher and the start-up hook.
  [[nodiscard]] core::Status Start();
  const LoopbackServer& server() const { return *server_; }
  // Asks the page to draw a message dialog and waits for its answer (see PageDialogs), for a
  // shell without native dialogs.
  core::Result<std::string> AskPage(app::DialogKind kind, std::string_view title,
                                    std::string_view message);
  std::string url() const { return server_->url(); }
  // Whether a page holds its event stream open. The streams are pinged on each call, so a page
  // that went away stops counting within a call or two.
  bool PageConnected();
  // How many times a page has announced its document (loads and reloads) so far.
  std::uint64_t PageLoads() const { return page_loads_.load(std::memory_order_relaxed); }

  // app::Host, reached through the relay.
  void Emit(std::string_view name, const core::json::Value& payload) override;
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override;
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override;
  void Quit() override;

  // The before-close hook; the host calls it on its main thread.
  bool BeforeClose();
  // Closes in an order that leaves nothing able to reach a freed shell: dialogs drawn by the page
  // fail, the server stops (bridge calls get the grace period to end), the shut-down hook runs
  // (App stops its services and their emitters while the host still works), start-up gets the
  // grace period to end, and the host relay detaches from this runtime.
  Ending Finish();

  // Writes a diagnostic line to standard error when debug diagnostics are on.
  void Debug(std::string_view message) const;

 private:
  // Whether start-up ended (and its thread was joined) within the grace period; otherwise the
  // thread runs on, still owned by this runtime.
  bool WaitForStartup() EXCLUDES(startup_mu_);

  RunOptions options_;
  UiHost& host_;
  PageDialogs page_dialogs_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<platform::SignalWatcher> signals_;

  std::thread startup_thread_;
  core::Mutex startup_mu_;
  core::CondVar startup_cv_;
  bool startup_done_ GUARDED_BY(startup_mu_) = false;
  bool finished_ = false;
  std::atomic<std::uint64_t> page_loads_{0};
};

// The error a shell reports for a dialog it cannot show.
core::Error DialogUnavailable(std::string_view what);

}  // namespace shell
