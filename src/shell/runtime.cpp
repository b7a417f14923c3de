#include "shell/runtime.hpp"

#include <cstdio>

#include "platform/open_path.hpp"

namespace shell {
namespace {

// How long Finish waits for the start-up hook and for bridge calls that are still running.
constexpr std::chrono::milliseconds kGrace{2000};

}  // namespace

core::Error DialogUnavailable(std::string_view what) {
  return core::errorf(
      "{} cannot be shown: the interface runs in a web browser, not in the "
      "launcher's window",
      what);
}

Runtime::Runtime(RunOptions options, UiHost& host) : options_(std::move(options)), host_(host) {}

Runtime::~Runtime() {
  signals_.reset();
  if (startup_thread_.joinable()) startup_thread_.join();
}

core::Status Runtime::Start() {
  ServerOptions server_options;
  server_options.assets = options_.assets;
  server_options.bridge = options_.bridge;
  server_options.port = options_.port;
  server_options.test_routes = options_.test_routes;
  server_options.stop_grace = kGrace;
  server_options.shell.quit = [this] { Quit(); };
  server_options.shell.minimise = [this] { return host_.Minimise(); };
  server_options.shell.reload = [this] { return host_.Reload(); };
  server_options.shell.drag = [this] { return host_.StartDrag(); };
  server_options.shell.open_url = [](std::string_view url) { return platform::OpenUrl(url); };
  server_options.shell.dom_ready = [this] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - options_.started);
    Debug(fmt::format("DOM ready after {} ms", elapsed.count()));
    if (options_.hooks.dom_ready) options_.hooks.dom_ready();
  };
  server_options.shell.dialog_for_tests = [this](std::string_view kind, std::string_view title,
                                                 std::string_view text) {
    if (kind == "folder") return DirectoryDialog(text, title);
    return MessageDialog(kind == "question" ? app::DialogKind::kQuestion : app::DialogKind::kError,
                         title, text);
  };
  ASSIGN_OR_RETURN(server_, BrowserServer::Start(std::move(server_options)),
                   "failed to start the interface server");
  Debug(fmt::format("serving the interface on 127.0.0.1:{}", server_->port()));

  ASSIGN_OR_RETURN(signals_, platform::SignalWatcher::Start([this] {
                     Debug("signal received, closing");
                     Quit();
                   }));

  startup_thread_ = std::thread([this] {
    if (options_.hooks.startup) options_.hooks.startup(this);
    std::lock_guard lock(startup_mu_);
    startup_done_ = true;
    startup_cv_.notify_all();
  });
  return core::ok();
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

Ending Runtime::Finish() {
  if (finished_) return Ending::kClean;
  finished_ = true;
  signals_.reset();
  bool clean = server_ ? server_->Stop() : true;
  if (options_.hooks.shutdown) options_.hooks.shutdown();

  std::unique_lock lock(startup_mu_);
  if (startup_cv_.wait_for(lock, kGrace, [&] { return startup_done_; })) {
    lock.unlock();
    if (startup_thread_.joinable()) startup_thread_.join();
  } else {
    // Start-up is still waiting on the network; it ends with the process.
    lock.unlock();
    startup_thread_.detach();
    clean = false;
  }
  if (!clean) Debug("work still running at exit; it ends with the process");
  return clean ? Ending::kClean : Ending::kWorkStillRunning;
}

void Runtime::Debug(std::string_view message) const {
  if (!options_.window.debug_diagnostics) return;
  std::fputs(fmt::format("shell: {}\n", message).c_str(), stderr);
}

}  // namespace shell
