// The Host of the command line: the events the page would get are shown on the terminal (a bar
// redrawn in place, plain lines, or one JSON record each), no dialog is ever shown (a question is
// answered No, an error box is printed), and the update's end is waited for.
//
// Thread-safety: Emit may be called from any thread; the output is written whole under a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/host.hpp"

namespace cli {

enum class OutputStyle { kBar, kLines, kJson };

class TerminalHost : public app::Host {
 public:
  TerminalHost(OutputStyle style, std::FILE* out, std::FILE* err);

  void Emit(std::string_view name, const core::json::Value& payload) override;
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override;
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override;
  void Quit() override {}

  // Writes one record of the command's own ({"event": name, "data": payload}) in JSON style.
  void Record(std::string_view name, const core::json::Value& payload);

  // Waits for the update to end: "completed", "error" or "paused".
  std::string WaitForUpdateEnd();
  // Why the last failed run failed ("" when none said).
  std::string LastError();
  // Ends the bar's line, when one is drawn.
  void EndLine();

 private:
  void ShowProgress(const core::json::Value& record);
  void ShowRunStage(const std::string& status);
  void DrawLocked(const core::json::Value& record);  // requires mu_

  const OutputStyle style_;
  std::FILE* const out_;
  std::FILE* const err_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::string status_;                                 // guarded by mu_: the last update_status
  std::string last_error_;                             // guarded by mu_
  bool bar_drawn_ = false;                             // guarded by mu_
  core::json::Value last_record_;                      // guarded by mu_: the run's last progress
  bool files_in_place_ = false;                        // guarded by mu_: from "finalizing" on
  std::chrono::steady_clock::time_point last_line_{};  // guarded by mu_: plain lines' pace
};

}  // namespace cli
