// The launcher log: one plain text file, logs/launcher.log, one line per event:
// "[2026-12-15 04:22:02.123] message\n" with the local time (milliseconds truncated).
//
// There is one process-wide logger, created once by Init. Every logging call does nothing while
// it does not exist or is switched off.
//
// Thread-safety: any thread may log. Lines are formatted outside the lock and written whole under
// it: appends from several threads are not atomic on every system (a short write continued, or a
// file system that emulates appending), so the lock is what keeps lines from mixing.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/mutex.hpp"
#include "platform/files.hpp"

namespace logger {

// How many lines the logger keeps in memory.
inline constexpr std::size_t kRecentLines = 300;

class Logger {
 public:
  // Switched off: no directory or file is made and nothing is ever written. Switched on: makes
  // the directory, opens <dir>/launcher.log for appending.
  [[nodiscard]] static core::Result<std::unique_ptr<Logger>> New(bool enabled,
                                                                 const std::string& dir);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view message) { Write(message); }
  void Warn(std::string_view message) { Write(message); }
  void Error(std::string_view message) { Write(message); }

  void SetEnabled(bool enabled);
  std::string GetLogFilePath() const;
  // The last kRecentLines lines, oldest first, each with its line break; kept whether the log is
  // switched on or not, so that a support report has them either way.
  std::vector<std::string> RecentLines() const;
  core::Status Close();

 private:
  Logger(bool enabled, platform::File file, std::string path)
      : enabled_(enabled), file_(std::move(file)), file_path_(std::move(path)) {}
  void Write(std::string_view message) EXCLUDES(mu_);

  mutable core::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_);
  // The open log file; not open when switched off at creation, or closed.
  platform::File file_ GUARDED_BY(mu_);
  std::string file_path_ GUARDED_BY(mu_);
  std::deque<std::string> recent_ GUARDED_BY(mu_);
};

// The line for `message` at `when`, in local time: "[YYYY-MM-DD hh:mm:ss.mmm] message\n". Control
// characters in the message are written out (\n, \x1b as text): one event is always one line.
std::string FormatLine(std::chrono::system_clock::time_point when, std::string_view message);

// Creates the process-wide logger the first time; later calls do nothing and succeed.
[[nodiscard]] core::Status Init(bool enabled, const std::string& dir);
// Closes the process-wide logger's file, if any. Lines logged afterwards are dropped.
core::Status Close();
// The process-wide logger, or nullptr before Init (or when Init failed).
Logger* Get();
// The process-wide logger's RecentLines, or none before Init.
std::vector<std::string> RecentLines();

void Info(std::string_view message);
void Warn(std::string_view message);
void Error(std::string_view message);

template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (Get() != nullptr) Info(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (Get() != nullptr) Warn(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (Get() != nullptr) Error(fmt::format(format, std::forward<Args>(args)...));
}

namespace testing {
// Forgets the process-wide logger so a test can call Init again. Not for production code.
void Reset();
}  // namespace testing

}  // namespace logger
