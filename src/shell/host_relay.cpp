#include "shell/host_relay.hpp"

namespace shell {

template <class Call, class Detached>
auto HostRelay::Pass(Call call, Detached detached) {
  app::Host* target = nullptr;
  {
    core::MutexLock lock(mu_);
    if (target_ == nullptr) return detached();
    target = target_;
    ++in_flight_;
  }
  struct Done {
    HostRelay* relay;
    ~Done() {
      core::MutexLock lock(relay->mu_);
      if (--relay->in_flight_ == 0) relay->cv_.NotifyAll();
    }
  } done{this};
  return call(*target);
}

void HostRelay::Attach(app::Host* target) {
  core::MutexLock lock(mu_);
  target_ = target;
}

bool HostRelay::Detach(std::chrono::milliseconds wait) {
  core::MutexLock lock(mu_);
  target_ = nullptr;
  return cv_.WaitFor(mu_, wait, [&] {
    mu_.AssertHeld();
    return in_flight_ == 0;
  });
}

void HostRelay::Emit(std::string_view name, const core::json::Value& payload) {
  Pass([&](app::Host& host) { host.Emit(name, payload); }, [] {});
}

core::Result<std::string> HostRelay::MessageDialog(app::DialogKind kind, std::string_view title,
                                                   std::string_view message) {
  return Pass([&](app::Host& host) { return host.MessageDialog(kind, title, message); },
              []() -> core::Result<std::string> {
                return core::Fail("the message box cannot be shown: the launcher is closing");
              });
}

core::Result<std::string> HostRelay::DirectoryDialog(std::string_view start,
                                                     std::string_view title) {
  return Pass([&](app::Host& host) { return host.DirectoryDialog(start, title); },
              []() -> core::Result<std::string> {
                return core::Fail("the folder picker cannot be shown: the launcher is closing");
              });
}

void HostRelay::Quit() {
  Pass([](app::Host& host) { host.Quit(); }, [] {});
}

}  // namespace shell
