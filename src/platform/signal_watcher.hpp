// Turns SIGINT and SIGTERM (Ctrl+C and a console close on Windows) into a call of one function on
// a thread of its own, so that the launcher shuts down in order instead of dying mid-write. A
// second signal while the first is being handled ends the process the usual way.
//
// Only one watcher may exist at a time. Thread-safety: create and destroy it on one thread; the
// callback runs on the watcher's thread.
#pragma once

#include <functional>
#include <memory>

#include "core/error.hpp"

namespace platform {

class SignalWatcher {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<SignalWatcher>> Start(
      std::function<void()> on_signal);
  // Restores the default handling and joins the watcher's thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  struct State;

 private:
  explicit SignalWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
