/*
 * Points the process-wide log at a temporary folder and reads its messages back from the file.
 */
#include "tests/support/log_capture.hpp"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "logger/logger.hpp"

namespace testing_support {

LogCapture::LogCapture() {
  logger::testing::Reset();
  if (!logger::Init(true, (dir_.path() / "logs").string())) {
    throw std::runtime_error("cannot start the test log");
  }
}

LogCapture::~LogCapture() {
  // Closes the log while dir_ still exists, since members are destroyed after this body.
  core::IgnoreError(logger::Close());
  logger::testing::Reset();
}

std::vector<std::string> LogCapture::Lines() const {
  const auto path = dir_.path() / "logs" / "launcher.log";
  std::vector<std::string> lines;
  // No log file yet means no messages, not an error.
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    // "[YYYY-MM-DD hh:mm:ss.mmm] " is 26 characters.
    lines.push_back(line.size() >= 26 ? line.substr(26) : line);
  }
  return lines;
}

}  // namespace testing_support
