// A shell that records what the launcher asks of it, for App and service tests.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/host.hpp"
#include "tests/support/recording_emitter.hpp"

namespace testing_support {

class FakeHost : public app::Host {
 public:
  using Event = RecordingEmitter::Event;
  struct Dialog {
    app::DialogKind kind;
    std::string title;
    std::string message;
  };

  void Emit(std::string_view name, const core::json::Value& payload) override;
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override;
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override;
  void Quit() override;

  // What the next dialogs answer (in order; "Yes" / "" when none is queued).
  void QueueMessageAnswer(core::Result<std::string> answer);
  void QueueDirectoryAnswer(core::Result<std::string> answer);

  std::vector<Event> events() const { return events_.events(); }
  std::vector<Event> events_named(std::string_view name) const {
    return events_.events_named(name);
  }
  std::vector<Dialog> dialogs() const;
  // The folder pickers shown: their starting folder and title.
  struct DirectoryRequest {
    std::string start;
    std::string title;
  };
  std::vector<DirectoryRequest> directory_requests() const;
  int quit_count() const;
  // Waits until an event with that name has arrived, at most `timeout`.
  bool WaitForEvent(std::string_view name, std::chrono::milliseconds timeout) {
    return events_.WaitForEvent(name, timeout);
  }

 private:
  RecordingEmitter events_;
  mutable std::mutex mu_;
  std::vector<Dialog> dialogs_;
  std::vector<DirectoryRequest> directory_requests_;
  std::deque<core::Result<std::string>> message_answers_;
  std::deque<core::Result<std::string>> directory_answers_;
  int quits_ = 0;
};

}  // namespace testing_support
