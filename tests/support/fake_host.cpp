/*
 * Answers dialogs at once from two first-in, first-out queues that a test fills beforehand, and
 * records each request for the test to read back. One mutex guards the queues, the records and the
 * quit count.
 */
#include "tests/support/fake_host.hpp"

namespace testing_support {

void FakeHost::Emit(std::string_view name, const core::json::Value& payload) {
  events_.Emit(name, payload);
}

core::Result<std::string> FakeHost::MessageDialog(app::DialogKind kind, std::string_view title,
                                                  std::string_view message) {
  std::lock_guard lock(mu_);
  dialogs_.push_back({kind, std::string(title), std::string(message)});
  // The request is already recorded when the queue proves empty. With a single "No" queued, the
  // first call returns "No" and the second "Yes".
  if (message_answers_.empty()) return std::string("Yes");
  auto answer = message_answers_.front();
  message_answers_.pop_front();
  return answer;
}

core::Result<std::string> FakeHost::DirectoryDialog(std::string_view start,
                                                    std::string_view title) {
  std::lock_guard lock(mu_);
  directory_requests_.push_back({std::string(start), std::string(title)});
  // With nothing queued this is a successful result holding an empty string, not an error.
  if (directory_answers_.empty()) return std::string();
  auto answer = directory_answers_.front();
  directory_answers_.pop_front();
  return answer;
}

void FakeHost::Quit() {
  std::lock_guard lock(mu_);
  // Nothing is stopped here, so repeated calls add up.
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

std::vector<FakeHost::DirectoryRequest> FakeHost::directory_requests() const {
  // The copy is made under the lock, so later dialogs do not alter what the caller holds.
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

}  // namespace testing_support
