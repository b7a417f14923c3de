/*
 * Runs the application with its interface in an ordinary web browser. RunBrowser starts the
 * runtime, prints its address and then blocks in BrowserHost::Run. Close only sets a flag and
 * wakes that loop, which puts the request to the before-close hook and waits again if it is
 * refused.
 */
#include "shell/browser_shell.hpp"

#include <cstdio>

#include "platform/open_path.hpp"

namespace shell {

core::Status BrowserHost::Minimise() {
  return core::Fail("the window cannot be minimised: the interface runs in a web browser");
}

core::Result<std::string> BrowserHost::MessageDialog(app::DialogKind kind, std::string_view title,
                                                     std::string_view message) {
  return runtime_->AskPage(kind, title, message);
}

core::Result<std::string> BrowserHost::DirectoryDialog(std::string_view, std::string_view) {
  return core::Fail(DialogUnavailable("the folder picker"));
}

void BrowserHost::Close() {
  core::MutexLock lock(mu_);
  close_requested_ = true;
  cv_.NotifyAll();
}

void BrowserHost::Run() {
  for (;;) {
    {
      core::MutexLock lock(mu_);
      cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return close_requested_;
      });
      // Cleared before the hook is asked, so a close requested while the hook runs is kept for the
      // next round, and a refused one is not retried by itself.
      close_requested_ = false;
    }
    // Called with mu_ released, so Close can take the lock meanwhile.
    if (runtime_->BeforeClose()) return;
  }
}

namespace {

void ShowAddress(const std::string& url, bool open_browser) {
  std::fputs(fmt::format("Interface: {}\n", url).c_str(), stdout);
  // Piped output is normally buffered in full; without the flush a reader could wait for the
  // address indefinitely.
  std::fflush(stdout);
  if (!open_browser) return;
  if (auto opened = platform::OpenUrl(url); !opened) {
    std::fputs(fmt::format("Could not open a web browser ({}); open the address above in one.\n",
                           opened.error())
                   .c_str(),
               stderr);
  }
}

}  // namespace

core::Result<Ending> RunBrowser(RunOptions options) {
  // Copied out first, because options is moved into the runtime below.
  const bool open_browser = options.open_browser;
  const auto address_shown = options.address_shown;
  auto host = std::make_unique<BrowserHost>();
  // Declared after host, so on an early return the runtime is destroyed before the host it refers
  // to.
  auto runtime = std::make_unique<Runtime>(std::move(options), *host);
  host->Attach(runtime.get());
  RETURN_IF_ERROR(runtime->Start());
  ShowAddress(runtime->url(), open_browser);
  if (address_shown) address_shown(runtime->url());

  host->Run();
  const Ending ending = runtime->Finish();
  if (ending == Ending::kWorkStillRunning) {
    // Threads still use both; they end with the process, which the caller ends at once.
    static_cast<void>(runtime.release());
    static_cast<void>(host.release());
  }
  return ending;
}

}  // namespace shell
