// Switches the process-wide launcher log on into a temporary folder for one test, and reads back
// the messages written so far (without their time stamps). The log is reset afterwards.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace testing_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every message logged since construction, in order, without "[time] " and the line break.
  std::vector<std::string> Lines() const;

 private:
  TempDir dir_;
};

}  // namespace testing_support
