/*
 * Keeps emitted events in one list under a mutex, so services may emit from their own threads
 * while a test reads or waits. Readers get copies, which later events do not change.
 */
#include "tests/support/recording_emitter.hpp"

#include <algorithm>

namespace testing_support {

void RecordingEmitter::Emit(std::string_view name, const core::json::Value& payload) {
  core::MutexLock lock(mu_);
  events_.push_back({std::string(name), payload, std::chrono::steady_clock::now()});
  arrived_.NotifyAll();
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() const {
  core::MutexLock lock(mu_);
  return events_;
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events_named(std::string_view name) const {
  core::MutexLock lock(mu_);
  std::vector<Event> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [&](const Event& e) { return e.name == name; });
  return out;
}

bool RecordingEmitter::WaitForEvent(std::string_view name, std::chrono::milliseconds timeout) {
  core::MutexLock lock(mu_);
  // The whole list is searched, so an event recorded before this call counts too.
  return arrived_.WaitFor(mu_, timeout, [&] {
    // Tells the thread-safety analysis, which checks the lambda separately, that the lock is held
    // here.
    mu_.AssertHeld();
    return std::any_of(events_.begin(), events_.end(),
                       [&](const Event& e) { return e.name == name; });
  });
}

}  // namespace testing_support
