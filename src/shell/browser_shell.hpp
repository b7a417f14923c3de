// Browser mode: the shell for development, automated tests and machines without a desktop. It
// runs the same App and hooks as the desktop window, but shows the interface in the user's default
// browser (or in none, with --no-open) at the address it prints:
//
//   Interface: http://127.0.0.1:<port>/#token=<token>
//
// A browser tab is no window: minimise is refused, dragging does nothing and the page reloads
// itself. Message dialogs are drawn by the page (the "shell:dialog" event, see PageDialogs); there
// is no folder picker, so the page's typed path is the way to choose a folder.
//
// Thread-safety: RunBrowser blocks the calling thread until the application ends; BrowserHost's
// operations may be called from any thread.
#pragma once

#include "core/error.hpp"
#include "core/mutex.hpp"
#include "shell/runtime.hpp"

namespace shell {

[[nodiscard]] core::Result<Ending> RunBrowser(RunOptions options);

// Browser mode's part of a Runtime. Attach the runtime before it starts.
class BrowserHost final : public UiHost {
 public:
  void Attach(Runtime* runtime) { runtime_ = runtime; }

  core::Status Minimise() override;
  bool InWindow() const override { return false; }
  core::Result<bool> Reload() override { return false; }
  core::Status StartDrag() override { return core::Ok(); }  // a tab does not move
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override;
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override;
  void Close() override;

  // Blocks until a close is asked for and the before-close hook allows it.
  void Run();

 private:
  Runtime* runtime_ = nullptr;
  core::Mutex mu_;
  core::CondVar cv_;
  bool close_requested_ GUARDED_BY(mu_) = false;
};

}  // namespace shell
