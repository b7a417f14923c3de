#include "shell/browser_shell.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/open_path.hpp"

namespace shell {
namespace {

class BrowserHost final : public UiHost {
 public:
  core::Status Minimise() override {
    return core::fail("the window cannot be minimised: the interface runs in a web browser");
  }
  core::Result<bool> Reload() override { return false; }
  core::Status StartDrag() override { return core::ok(); }  // a tab does not move
  core::Result<std::string> MessageDialog(app::DialogKind, std::string_view,
                                          std::string_view) override {
    return std::unexpected(DialogUnavailable("the message box"));
  }
  core::Result<std::string> DirectoryDialog(std::string_view, std::string_view) override {
    return std::unexpected(DialogUnavailable("the folder picker"));
  }
  void Close() override {
    std::lock_guard lock(mu_);
    close_requested_ = true;
    cv_.notify_all();
  }

  // Blocks until a close is asked for and the before-close hook allows it.
  void Run(Runtime& runtime) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return close_requested_; });
        close_requested_ = false;
      }
      if (runtime.BeforeClose()) return;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool close_requested_ = false;
};

}  // namespace

core::Result<Ending> RunBrowser(RunOptions options) {
  const bool open_browser = options.open_browser;
  auto host = std::make_unique<BrowserHost>();
  auto runtime = std::make_unique<Runtime>(std::move(options), *host);
  RETURN_IF_ERROR(runtime->Start());

  const std::string url = runtime->url();
  std::fputs(fmt::format("Interface: {}\n", url).c_str(), stdout);
  std::fflush(stdout);
  if (open_browser) {
    if (auto opened = platform::OpenUrl(url); !opened) {
      std::fputs(fmt::format("Could not open a web browser ({}); open the address above in "
                             "one.\n",
                             opened.error())
                     .c_str(),
                 stderr);
    }
  }

  host->Run(*runtime);
  const Ending ending = runtime->Finish();
  if (ending == Ending::kWorkStillRunning) {
    // Threads still use both; they end with the process, which the caller ends at once.
    static_cast<void>(runtime.release());
    static_cast<void>(host.release());
  }
  return ending;
}

}  // namespace shell
