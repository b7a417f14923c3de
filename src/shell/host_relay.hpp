// The host App is given: it passes each call on to the running shell and, once the shell has
// detached, answers in its place (events are dropped, dialogs fail, quit does nothing). App and its
// services keep the host's address for their whole life, longer than any shell lives, so they
// are handed this relay, which the process entry keeps until after App is gone; a call that comes
// late (a service thread still emitting while the launcher closes) then reaches the relay instead
// of a freed shell.
//
// Thread-safety: every operation may be called from any thread. Detach waits for the calls that
// are passing through.
#pragma once

#include <chrono>

#include "app/host.hpp"
#include "core/mutex.hpp"

namespace shell {

class HostRelay final : public app::Host {
 public:
  HostRelay() = default;
  HostRelay(const HostRelay&) = delete;
  HostRelay& operator=(const HostRelay&) = delete;

  // Calls pass on to `target` from now on.
  void Attach(app::Host* target);
  // No call reaches the target any more once this returns true: it waited (up to `wait`) for
  // those under way. False: some call was still under way at the end and may still use it.
  [[nodiscard]] bool Detach(std::chrono::milliseconds wait);

  void Emit(std::string_view name, const core::json::Value& payload) override;
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override;
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override;
  void Quit() override;

 private:
  // Runs `call` on the target while counting it as under way; `detached` when there is none.
  template <class Call, class Detached>
  auto Pass(Call call, Detached detached);

  core::Mutex mu_;
  core::CondVar cv_;
  app::Host* target_ GUARDED_BY(mu_) = nullptr;
  int in_flight_ GUARDED_BY(mu_) = 0;
};

}  // namespace shell
