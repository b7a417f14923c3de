#include "shell/app_window_shell.hpp"

#include <cstdio>

#include "platform/native_dialogs.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"

namespace shell {
namespace {

// How long the browser gets to close its windows before it is ended.
constexpr std::chrono::milliseconds kBrowserGrace{3000};
// How often a page whose browser process ended is asked whether it is still there.
constexpr std::chrono::milliseconds kPagePoll{250};
// How long a window whose browser process ended before its page loaded gets for the page to come.
constexpr std::chrono::seconds kPageArrival{15};
// How long the page gets to close its window when asked to.
constexpr std::chrono::milliseconds kPageClose{3000};

// The browser's own profile: its settings, cache and session never mix with the player's.
core::Result<std::filesystem::path> ProfileDir() {
  ASSIGN_OR_RETURN(const std::filesystem::path cache, platform::UserCacheDir(),
                   "cannot find a place for the window's browser profile");
  const std::filesystem::path profile = cache / "kestrune" / "app-window";
  RETURN_IF_ERROR(platform::EnsurePrivateDirectory(profile),
                  "cannot make the window's browser profile folder");
  return profile;
}

}  // namespace

std::vector<std::string> AppBrowserArguments(std::string_view url, const WindowSettings& window,
                                             const std::filesystem::path& profile) {
  std::vector<std::string> arguments{
      fmt::format("--app={}", url),
      fmt::format("--window-size={},{}", window.width, window.height),
      "--user-data-dir=" + platform::Utf8FromPath(profile),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
  };
  if (!window.user_zoom) arguments.emplace_back("--disable-pinch");
  return arguments;
}

AppWindowHost::~AppWindowHost() {
  StopBrowser();
}

core::Status AppWindowHost::Minimise() {
  std::shared_ptr<platform::AppBrowserProcess> browser;
  {
    core::MutexLock lock(mu_);
    browser = browser_;
  }
  if (browser == nullptr) return core::Fail("the launcher's window is not open");
  return browser->Minimise();
}

core::Result<std::string> AppWindowHost::MessageDialog(app::DialogKind kind, std::string_view title,
                                                       std::string_view message) {
  if (!platform::HasNativeDialogs()) return runtime_->AskPage(kind, title, message);
  return platform::ShowMessageBox(kind == app::DialogKind::kQuestion
                                      ? platform::MessageBoxKind::kQuestion
                                      : platform::MessageBoxKind::kError,
                                  title, message);
}

core::Result<std::string> AppWindowHost::DirectoryDialog(std::string_view start,
                                                         std::string_view title) {
  if (!platform::HasNativeDialogs()) return core::Fail(DialogUnavailable("the folder picker"));
  return platform::ShowFolderPicker(start, title);
}

void AppWindowHost::Close() {
  core::MutexLock lock(mu_);
  close_requested_ = true;
  cv_.NotifyAll();
}

core::Status AppWindowHost::StartBrowser() {
  // The last one's windows are gone; should it stay on in the background, it ends now, or the new
  // one would hand its window over to it and leave at once.
  StopBrowser();
  ASSIGN_OR_RETURN(std::shared_ptr<platform::AppBrowserProcess> browser,
                   platform::AppBrowserProcess::Start(program_, arguments_),
                   "cannot open the launcher's window");
  runtime_->Debug(fmt::format("window browser started, process {}", browser->pid()));
  core::MutexLock lock(mu_);
  browser_ = browser;
  browser_ended_ = false;
  loads_at_start_ = runtime_->PageLoads();
  waiter_ = std::thread([this, browser] {
    browser->Wait();
    core::MutexLock lock(mu_);
    browser_ended_ = true;
    cv_.NotifyAll();
  });
  return core::Ok();
}

void AppWindowHost::StopBrowser() {
  std::shared_ptr<platform::AppBrowserProcess> browser;
  {
    core::MutexLock lock(mu_);
    browser = browser_;
  }
  if (browser != nullptr) browser->End(kBrowserGrace);
  if (waiter_.joinable()) waiter_.join();
}

// The browser's first process can end while its window stays: it handed the window to a browser of
// the same profile already running, or a start from an elevated process passed it on. The window
// is gone when its page is.
void AppWindowHost::WaitWhilePageConnected() {
  const auto arrival_deadline = std::chrono::steady_clock::now() + kPageArrival;
  // A page that loaded before the process ended was this window's; one that had not may still
  // come, in the window the process passed on.
  const bool loaded = runtime_->PageLoads() != loads_at_start_;
  bool seen = false;
  while (!close_requested_) {
    mu_.Unlock();
    const bool connected = runtime_->PageConnected();
    mu_.Lock();
    if (connected && !seen) runtime_->Debug("the window's browser process ended; its page is open");
    seen = seen || connected;
    if (!connected && (seen || loaded || std::chrono::steady_clock::now() >= arrival_deadline)) {
      return;
    }
    cv_.WaitFor(mu_, kPagePoll, [&] {
      mu_.AssertHeld();
      return close_requested_;
    });
  }
}

// The process that shows the window may not be the one started (it handed the window on, or it
// restarted itself without the launcher's rights), so ending it may leave the window on a dead
// page: the page is asked to close its window, and given a moment to go.
void AppWindowHost::ClosePage() {
  if (!runtime_->PageConnected()) return;
  runtime_->Emit("shell:close", core::json::Value::object());
  const auto deadline = std::chrono::steady_clock::now() + kPageClose;
  while (runtime_->PageConnected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPagePoll / 5);
  }
}

core::Status AppWindowHost::Run(const std::filesystem::path& program,
                                std::vector<std::string> arguments) {
  program_ = program;
  arguments_ = std::move(arguments);
  RETURN_IF_ERROR(StartBrowser());
  for (;;) {
    bool ended = false;
    {
      core::MutexLock lock(mu_);
      cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return close_requested_ || browser_ended_;
      });
      ended = browser_ended_;
      if (ended && !close_requested_) WaitWhilePageConnected();
      close_requested_ = false;
    }
    if (runtime_->BeforeClose()) break;
    // Kept open: while the window's page is still there, it stays the window.
    if (!ended || runtime_->PageConnected()) continue;
    // The player closed the window, but the application may not end now: it comes back.
    if (auto started = StartBrowser(); !started) {
      std::fputs(fmt::format("{}; closing\n", started.error()).c_str(), stderr);
      break;
    }
  }
  ClosePage();
  StopBrowser();
  return core::Ok();
}

core::Result<Ending> RunAppWindow(RunOptions options) {
  std::filesystem::path program = options.app_browser;
  if (program.empty()) {
    ASSIGN_OR_RETURN(program, platform::FindAppBrowser({}));
  }
  ASSIGN_OR_RETURN(const std::filesystem::path profile, ProfileDir());
  const WindowSettings window = options.window;
  auto host = std::make_unique<AppWindowHost>();
  auto runtime = std::make_unique<Runtime>(std::move(options), *host);
  host->Attach(runtime.get());
  RETURN_IF_ERROR(runtime->Start());

  const core::Status ran = host->Run(program, AppBrowserArguments(runtime->url(), window, profile));
  const Ending ending = runtime->Finish();
  if (ending == Ending::kWorkStillRunning) {
    // Threads still use both; they end with the process, which the caller ends at once.
    static_cast<void>(runtime.release());
    static_cast<void>(host.release());
    if (!ran) std::fputs(fmt::format("{}\n", ran.error()).c_str(), stderr);
    return ending;
  }
  RETURN_IF_ERROR(ran);
  return ending;
}

}  // namespace shell
