// The demo backend (tools/devserver) run as a real process for end-to-end tests: started on free
// ports with its state in a directory of the test's, ready once it has written its env file, and
// stopped with SIGTERM when the fixture ends.
//
//   DemoBackend backend(KESTRUNE_DEVSERVER_PROGRAM, dir / "state");
//   ScopedEnv api("KESTRUNE_API_URL", backend.var("KESTRUNE_API_URL"));
//
// Thread-safety: use one instance from one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class DemoBackend {
 public:
  // Starts the program and waits until it is ready; throws when it does not get there.
  DemoBackend(const std::string& program, const std::filesystem::path& state_dir,
              const std::vector<std::string>& extra_args = {});
  ~DemoBackend();
  DemoBackend(const DemoBackend&) = delete;
  DemoBackend& operator=(const DemoBackend&) = delete;

  // A variable of the env file ("" when it has none).
  std::string var(const std::string& name) const;
  const std::map<std::string, std::string>& vars() const { return vars_; }
  const std::filesystem::path& EnvFile() const { return env_file_; }
  pid_t pid() const { return pid_; }
  // Everything the program printed so far.
  std::string output() const;

  // Sends SIGTERM and waits (at most `timeout_ms`); the exit status, or -1 when it did not exit
  // normally in time (it is killed then).
  int Stop(int timeout_ms = 10'000);
  // Waits for the process to end by itself; the exit status, or -1 after `timeout_ms`.
  int WaitForExit(int timeout_ms);

 private:
  std::filesystem::path env_file_;
  std::filesystem::path log_file_;
  std::map<std::string, std::string> vars_;
  pid_t pid_ = -1;
};

// Reads "export NAME='value'" lines as the demo backend writes them.
std::map<std::string, std::string> ParseEnvFile(const std::string& text);

}  // namespace testing_support
