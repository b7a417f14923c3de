// What the process entry hands a shell (window settings, the asset tree, the bound object and the
// four hooks), and the life cycle both shells share: the loopback server that carries the page,
// the start-up hook on a thread of its own, DOM-ready when the page says so, and the orderly
// close (before-close, then the server stops, then shut-down) on the page's quit, Shell::Quit,
// SIGINT or SIGTERM.
//
// A shell provides a UiHost (the parts only it can do: its window, its dialogs, its main loop) and
// drives a Runtime:
//
//   Runtime runtime(options, host);
//   RETURN_IF_ERROR(runtime.Start());
//   ... run the main loop until host.Close() ends it (after runtime.BeforeClose() said yes) ...
//   return runtime.Finish();
//
// Thread-safety: Start and Finish are called by the shell's main thread; the Shell operations may
// be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/host.hpp"
#include "core/error.hpp"
#include "platform/signal_watcher.hpp"
#include "shell/assets.hpp"
#include "shell/browser_server.hpp"

namespace shell {

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool resizable = false;
  bool frameless = true;
  bool fullscreen = false;
  bool start_hidden = false;
  bool always_on_top = false;
  struct Rgba {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
  } background;
  double zoom = 1.0;
  bool user_zoom = false;     // the user's zoom controls (keyboard, wheel)
  bool context_menu = false;  // the web view's built-in context menu
  bool single_instance = false;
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
  Hooks hooks;
  int port = 0;              // of the loopback server; 0 picks a free one
  bool open_browser = true;  // browser mode: open the address in the default browser
  bool test_routes = false;  // see ServerOptions::test_routes
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// How a run ended. kWorkStillRunning: a bridge call or the start-up hook was still busy after the
// grace period; it still uses the bound object, so the process must end without destroying it.
enum class Ending { kClean, kWorkStillRunning };

// The parts of a shell that differ between browser mode and the desktop window.
class UiHost {
 public:
  virtual ~UiHost() = default;
  virtual core::Status Minimise() = 0;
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
  const BrowserServer& server() const { return *server_; }
  std::string url() const { return server_->url(); }

  // Shell.
  void Emit(std::string_view name, const core::json::Value& payload) override;
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override;
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override;
  void Quit() override;

  // The before-close hook; the host calls it on its main thread.
  bool BeforeClose();
  // Stops the server, runs the shut-down hook, and waits (within the grace period) for the
  // start-up hook and bridge calls that are still running.
  Ending Finish();

  // Writes a diagnostic line to standard error when debug diagnostics are on.
  void Debug(std::string_view message) const;

 private:
  RunOptions options_;
  UiHost& host_;
  std::unique_ptr<BrowserServer> server_;
  std::unique_ptr<platform::SignalWatcher> signals_;

  std::thread startup_thread_;
  std::mutex startup_mu_;
  std::condition_variable startup_cv_;
  bool startup_done_ = false;
  bool finished_ = false;
};

// The error a shell reports for a dialog it cannot show.
core::Error DialogUnavailable(std::string_view what);

}  // namespace shell
