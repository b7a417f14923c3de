#include "shell/runtime.hpp"

#include <cstdio>

#include "platform/native_dialogs.hpp"
#include "platform/open_path.hpp"

namespace shell {
namespace {

// How long Finish waits for the start-up hook, for bridge calls and for calls into the host that
// are still running.
constexpr std::chrono::milliseconds kGrace{2000};

}  // namespace

core::Error DialogUnavailable(std::string_view what) {
  return core::Errorf(
      "{} cannot be shown: the interface runs in a web browser, not in the "
      "launcher's window",
      what);
}

Runtime::Runtime(RunOptions options, UiHost& host)
    : options_(std::move(options)), host_(host), page_dialogs_(options_.page_dialog_timeout) {}

Runtime::~Runtime() {
  signals_.reset();
  page_dialogs_.Close();
  // Only reached once nothing runs on in the background (Finish said so, or Start failed before
  // any of it began), so this wait is short.
  static_cast<void>(options_.host->Detach(std::chrono::hours(1)));
  if (startup_thread_.joinable()) startup_thread_.join();
}

core::Status Runtime::Start() {
  ServerOptions server_options;
  server_options.assets = options_.assets;
  server_options.bridge = options_.bridge;
  server_options.bridge_knows = options_.bridge_knows;
  server_options.port = options_.port;
  server_options.test_routes = options_.test_routes;
  server_options.stop_grace = kGrace;
  ShellHandlers& shell = server_options.shell;
  shell.quit = [this] { Quit(); };
  shell.minimise = [this] { return host_.Minimise(); };
  shell.in_window = [this] { return host_.InWindow(); };
  shell.reload = [this] { return host_.Reload(); };
  shell.drag = [this] { return host_.StartDrag(); };
  shell.open_url = [](std::string_view url) { return platform::OpenUrl(url); };
  shell.dom_ready = [this] {
    page_loads_.fetch_add(1, std::memory_order_relaxed);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - options_.started);
    Debug(fmt::format("DOM ready after {} ms", elapsed.count()));
    if (options_.hooks.dom_ready) options_.hooks.dom_ready();
  };
  shell.dialog_answer = [this](std::int64_t id, std::string_view button) {
    return page_dialogs_.Answer(id, button);
  };
  shell.page_connected = [this](core::Emitter& page) { page_dialogs_.PageConnected(page); };
  shell.dialog_for_tests = [this](std::string_view kind, std::string_view title,
                                  std::string_view text) {
    if (kind == "folder") return DirectoryDialog(text, title);
    return MessageDialog(kind == "question" ? app::DialogKind::kQuestion : app::DialogKind::kError,
                         title, text);
  };
  ASSIGN_OR_RETURN(server_, LoopbackServer::Start(std::move(server_options)),
                   "failed to start the interface server");
  Debug(fmt::format("serving the interface on 127.0.0.1:{}", server_->port()));

  ASSIGN_OR_RETURN(signals_, platform::SignalWatcher::Start([this] {
                     Debug("signal received, closing");
                     Quit();
                   }));

  options_.host->Attach(this);
  startup_thread_ = std::thread([this, host = options_.host.get()] {
    if (options_.hooks.startup) options_.hooks.startup(host);
    core::MutexLock lock(startup_mu_);
    startup_done_ = true;
    startup_cv_.NotifyAll();
  });
  return core::Ok();
}

core::Result<std::string> Runtime::AskPage(app::DialogKind kind, std::string_view title,
                                           std::string_view message) {
  return page_dialogs_.Ask(*server_, kind, title, message);
}

void Runtime::Emit(std::string_view name, const core::json::Value& payload) {
  if (server_) server_->Emit(name, payload);
}

core::Result<std::string> Runtime::MessageDialog(app::DialogKind kind, std::string_view title,
                                                 std::string_view message) {
  return host_.MessageDialog(kind, title, message);
}

core::Result<std::string> Runtime::DirectoryDialog(std::string_view start, std::string_view title) {
  return host_.DirectoryDialog(start, title);
}

void Runtime::Quit() {
  host_.Close();
}

bool Runtime::BeforeClose() {
  const bool allowed = options_.hooks.before_close ? options_.hooks.before_close() : true;
  if (!allowed) Debug("closing refused by the before-close hook");
  return allowed;
}

bool Runtime::WaitForStartup() {
  {
    core::MutexLock lock(startup_mu_);
    const bool done = startup_cv_.WaitFor(startup_mu_, kGrace, [&] {
      startup_mu_.AssertHeld();
      return startup_done_;
    });
    // Start-up is still waiting on the network: its thread stays this runtime's, which the
    // caller then keeps until the process ends.
    if (!done) return false;
  }
  if (startup_thread_.joinable()) startup_thread_.join();
  return true;
}

Ending Runtime::Finish() {
  if (finished_) return Ending::kClean;
  finished_ = true;
  signals_.reset();
  // A bridge call waiting for the page's answer gets its error now, so the server can stop; one
  // blocked in the system's message box too, so the shut-down does not wait for a player.
  page_dialogs_.Close();
  platform::CloseMessageBoxes();
  bool clean = server_ ? server_->Stop() : true;
  // The host still works here: App stops its services, emitters included, before it goes.
  if (options_.hooks.shutdown) options_.hooks.shutdown();
  clean = WaitForStartup() && clean;
  // From here on whatever still holds the host reaches the relay, never this runtime.
  clean = options_.host->Detach(kGrace) && clean;
  if (!clean) Debug("work still running at exit; it ends with the process");
  return clean ? Ending::kClean : Ending::kWorkStillRunning;
}

bool Runtime::PageConnected() {
  if (!server_) return false;
  server_->Ping();
  return server_->listener_count() > 0;
}

void Runtime::Debug(std::string_view message) const {
  if (!options_.window.debug_diagnostics) return;
  std::fputs(fmt::format("shell: {}\n", message).c_str(), stderr);
}

}  // namespace shell
