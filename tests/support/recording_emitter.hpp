// An emitter that records every event with the moment it arrived, for the tests of the services
// that emit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/emitter.hpp"
#include "core/mutex.hpp"

namespace testing_support {

class RecordingEmitter : public core::Emitter {
 public:
  struct Event {
    std::string name;
    core::json::Value payload;
    std::chrono::steady_clock::time_point at;
  };

  void Emit(std::string_view name, const core::json::Value& payload) override EXCLUDES(mu_);

  std::vector<Event> events() const EXCLUDES(mu_);
  std::vector<Event> events_named(std::string_view name) const EXCLUDES(mu_);
  // Waits until an event with that name has arrived, at most `timeout`.
  bool WaitForEvent(std::string_view name, std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  core::CondVar arrived_;
  std::vector<Event> events_ GUARDED_BY(mu_);
};

}  // namespace testing_support
