// The Host of the command line: the events the page would get are shown on the terminal (a bar
// redrawn in place, plain lines, or one JSON record each), no dialog is ever shown (a question is
// answered No, an error box is printed), and the update's end is waited for.
//
// Thread-safety: Emit may be called from any thread; the output is written whole under a lock.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "app/host.hpp"
#include "core/mutex.hpp"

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
  void ShowProgress(const core::json::Value& record) EXCLUDES(mu_);

  const OutputStyle style_;
  std::FILE* const out_;
  std::FILE* const err_;
  // Also keeps the lines written to out_ and err_ whole.
  core::Mutex mu_;
  core::CondVar ended_cv_;
  std::string status_ GUARDED_BY(mu_);  // the last update_status
  std::string last_error_ GUARDED_BY(mu_);
  bool bar_drawn_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_line_ GUARDED_BY(mu_){};  // plain lines' pace
};

}  // namespace cli
