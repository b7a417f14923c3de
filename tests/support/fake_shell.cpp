/*
 * A recording double for the shell interface with scripted dialog answers. Emit appends to the
 * event list and wakes WaitForEvent, while the dialog calls take their answers from two separate
 * queues in first-in, first-out order. A single mutex covers the records and the queues, and the
 * getters hand out copies made under it.
 */
#include "tests/support/fake_shell.hpp"

namespace testing_support {

void FakeShell::Emit(std::string_view name, const core::json::Value& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
  }
  cv_.notify_all();
}

core::Result<std::string> FakeShell::MessageDialog(shell::DialogKind kind, std::string_view title,
                                                   std::string_view message) {
  std::lock_guard lock(mu_);
  dialogs_.push_back({kind, std::string(title), std::string(message)});
  // The dialog is recorded above even when the default answer is used, so dialogs() shows it
  // either way.
  if (message_answers_.empty()) return std::string("Yes");
  auto answer = message_answers_.front();
  message_answers_.pop_front();
  return answer;
}

// The starting folder and title are not recorded; only the queued answer matters here.
core::Result<std::string> FakeShell::DirectoryDialog(std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  if (directory_answers_.empty()) return std::string();
  auto answer = directory_answers_.front();
  directory_answers_.pop_front();
  return answer;
}

void FakeShell::Quit() {
  std::lock_guard lock(mu_);
  ++quits_;
}

void FakeShell::QueueMessageAnswer(core::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  message_answers_.push_back(std::move(answer));
}

void FakeShell::QueueDirectoryAnswer(core::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  directory_answers_.push_back(std::move(answer));
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Keeps the matching events in the order they were emitted.
std::vector<FakeShell::Event> FakeShell::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<FakeShell::Dialog> FakeShell::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

int FakeShell::quit_count() const {
  std::lock_guard lock(mu_);
  return quits_;
}

bool FakeShell::WaitForEvent(std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait gives up the mutex while it sleeps, so Emit can add events; the list is searched
  // again after each wake-up and once more at the timeout.
  return cv_.wait_for(lock, timeout, [&] {
    for (const Event& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  });
}

}  // namespace testing_support
