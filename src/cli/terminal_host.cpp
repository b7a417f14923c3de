/*
 * Shows the update's events on the terminal and lets the command wait for the end. Emit hands each
 * event to Record, which writes only in JSON style, then sends progress to ShowProgress and stores
 * a status for WaitForUpdateEnd. The lock mu_ guards that shared state and the output; Record,
 * ShowProgress and EndLine take it themselves, so they are called while it is free.
 */
#include "cli/terminal_host.hpp"

#include "cli/progress.hpp"
#include "platform/terminal.hpp"

namespace cli {
namespace {

// A pause counts as an end, so a waiting command returns then too.
bool IsEnd(const std::string& status) {
  return status == "completed" || status == "error" || status == "paused";
}

// Plain lines, for a log file or a pipe: one every few seconds is enough.
constexpr auto kLinePace = std::chrono::seconds(2);

}  // namespace

TerminalHost::TerminalHost(OutputStyle style, std::FILE* out, std::FILE* err)
    : style_(style), out_(out), err_(err) {}

void TerminalHost::Record(std::string_view name, const core::json::Value& payload) {
  if (style_ != OutputStyle::kJson) return;
  const core::json::Value record{{"event", std::string(name)}, {"data", payload}};
  core::MutexLock lock(mu_);
  // Flushed after each record, so a reader on a pipe gets it without delay.
  std::fputs((core::json::WriteCompact(record) + "\n").c_str(), out_);
  std::fflush(out_);
}

void TerminalHost::Emit(std::string_view name, const core::json::Value& payload) {
  Record(name, payload);
  if (name == "download_progress") {
    // Later records without an error leave last_error_ as it is; only a newer text replaces it.
    if (payload.is_object() && payload.contains("error") && payload["error"].is_string()) {
      core::MutexLock lock(mu_);
      last_error_ = payload["error"].get<std::string>();
    }
    if (style_ != OutputStyle::kJson) ShowProgress(payload);
    return;
  }
  if (name != "update_status" || !payload.is_string()) return;
  std::string status = payload.get<std::string>();
  if (style_ == OutputStyle::kLines) {
    core::MutexLock lock(mu_);
    std::fprintf(out_, "Update %s\n", status.c_str());
    std::fflush(out_);
  }
  {
    // The move comes after the print above, which still needs the text, and before the
    // notification, so a woken waiter sees the new status.
    core::MutexLock lock(mu_);
    status_ = std::move(status);
  }
  ended_cv_.NotifyAll();
}

void TerminalHost::ShowProgress(const core::json::Value& record) {
  core::MutexLock lock(mu_);
  if (style_ == OutputStyle::kBar) {
    // Back to the line's start, the line, and whatever the last one left beyond it cleared.
    const std::string line = ProgressLine(record, platform::TerminalColumns());
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    bar_drawn_ = true;
  } else {
    const auto now = std::chrono::steady_clock::now();
    // A record within two seconds of the last printed line is dropped, not queued.
    if (now - last_line_ < kLinePace) return;
    last_line_ = now;
    std::fprintf(out_, "%s\n", ProgressLine(record, 0).c_str());
  }
  std::fflush(out_);
}

void TerminalHost::EndLine() {
  core::MutexLock lock(mu_);
  if (!bar_drawn_) return;
  std::fputs("\n", out_);
  std::fflush(out_);
  // Reset so that a second call adds no empty line.
  bar_drawn_ = false;
}

std::string TerminalHost::WaitForUpdateEnd() {
  core::MutexLock lock(mu_);
  // The condition looks at the stored status, so an end that came before this call is not missed.
  ended_cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return IsEnd(status_);
  });
  return status_;
}

std::string TerminalHost::LastError() {
  core::MutexLock lock(mu_);
  return last_error_;
}

core::Result<std::string> TerminalHost::MessageDialog(app::DialogKind kind, std::string_view title,
                                                      std::string_view message) {
  // The command line never stops to ask: a question (a launcher update offered) is answered No.
  if (kind == app::DialogKind::kQuestion) return std::string("No");
  // Moves off a drawn bar so the message starts on its own line. EndLine locks mu_ itself and so
  // must run before the lock below.
  EndLine();
  core::MutexLock lock(mu_);
  // The views need not end in a null character, so their lengths are passed along.
  std::fprintf(err_, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(message.size()), message.data());
  return std::string("Ok");
}

core::Result<std::string> TerminalHost::DirectoryDialog(std::string_view, std::string_view) {
  return core::Fail("no folder picker on the command line: use --game-folder");
}

}  // namespace cli
