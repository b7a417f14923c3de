/*
 * Stands in for the shell in tests: it records events, dialogs and quit requests, and answers
 * dialogs from queues the test fills beforehand. One mutex guards all of this, so the code under
 * test may call from other threads while the test reads. The getters return copies, which stay
 * valid while further calls arrive.
 */
#include "tests/support/fake_host.hpp"

namespace testing_support {

void FakeHost::Emit(std::string_view name, const core::json::Value& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
  }
  // Wakes all waiters, since each may wait for a different name; the lock is already released, so
  // they can take it at once.
  cv_.notify_all();
}

core::Result<std::string> FakeHost::MessageDialog(app::DialogKind kind, std::string_view title,
                                                  std::string_view message) {
  std::lock_guard lock(mu_);
  dialogs_.push_back({kind, std::string(title), std::string(message)});
  // An unprepared dialog counts as confirmed. Queued answers are used once each, and may be errors
  // as well as texts.
  if (message_answers_.empty()) return std::string("Yes");
  auto answer = message_answers_.front();
  message_answers_.pop_front();
  return answer;
}

core::Result<std::string> FakeHost::DirectoryDialog(std::string_view start,
                                                    std::string_view title) {
  std::lock_guard lock(mu_);
  directory_requests_.push_back({std::string(start), std::string(title)});
  // With no answer queued the result is a success holding an empty path, not an error.
  if (directory_answers_.empty()) return std::string();
  auto answer = directory_answers_.front();
  directory_answers_.pop_front();
  return answer;
}

void FakeHost::Quit() {
  std::lock_guard lock(mu_);
  ++quits_;
}

void FakeHost::QueueMessageAnswer(core::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  message_answers_.push_back(std::move(answer));
}

void FakeHost::QueueDirectoryAnswer(core::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  directory_answers_.push_back(std::move(answer));
}

std::vector<FakeHost::Event> FakeHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<FakeHost::Event> FakeHost::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<FakeHost::DirectoryRequest> FakeHost::directory_requests() const {
  std::lock_guard lock(mu_);
  return directory_requests_;
}

std::vector<FakeHost::Dialog> FakeHost::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

int FakeHost::quit_count() const {
  std::lock_guard lock(mu_);
  return quits_;
}

// Looks through the whole record first, so an event that arrived before the call returns true
// immediately.
bool FakeHost::WaitForEvent(std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const Event& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  });
}

}  // namespace testing_support
