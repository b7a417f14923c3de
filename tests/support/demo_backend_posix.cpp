/*
 * Starts the demo backend as a child process on POSIX, waits for its env file and serves that
 * file's variables from memory. The constructor spawns the program and polls until the env file
 * appears, then hands the text to ParseEnvFile. Stop and WaitForExit share pid_, which is positive
 * only while there is a child still to be reaped. Every path that reaps the child sets pid_ back
 * to -1, so later calls return at once and never signal a number the system may have reused.
 */
#include "tests/support/demo_backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

// Lines without the "export " prefix or without "=" are skipped, and a name that occurs twice
// keeps its last value.
std::map<std::string, std::string> ParseEnvFile(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // For a last line without a line break this gives size + 1, which still ends the loop.
    start = end + 1;
    constexpr std::string_view kExport = "export ";
    const auto eq = line.find('=');
    if (!line.starts_with(kExport) || eq == std::string::npos) continue;
    // The prefix holds no "=", so eq is at least 7 and the subtraction cannot wrap.
    const std::string name = line.substr(kExport.size(), eq - kExport.size());
    // Quoted parts follow one another; '\'' is an escaped quote between two of them.
    std::string value;
    // For 'it'\''s' the quotes switch off after "it", the backslash adds a literal quote, and the
    // quotes switch on again for "s", giving it's.
    bool quoted = false;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\'') {
        quoted = !quoted;
      } else if (!quoted && c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else {
        value += c;
      }
    }
    vars[name] = value;
  }
  return vars;
}

DemoBackend::DemoBackend(const std::string& program, const fs::path& state_dir,
                         const std::vector<std::string>& extra_args) {
  fs::create_directories(state_dir);
  env_file_ = state_dir / "env";
  // The log lies beside the state folder: /t/state gives /t/state-devserver.log.
  log_file_ = state_dir.parent_path() / (state_dir.filename().string() + "-devserver.log");

  std::vector<std::string> args = {program,
                                   "--state-dir",
                                   state_dir.string(),
                                   "--env-file",
                                   env_file_.string(),
                                   "--api-port",
                                   "0",
                                   "--cdn-port",
                                   "0",
                                   "--patch-api-port",
                                   "0",
                                   "--patch-files-port",
                                   "0",
                                   "--images-port",
                                   "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The pointers refer into the strings of args, so args must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Must follow the opening of descriptor 1, or stderr would go to the test's own stdout instead
  // of the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("demo backend: cannot start " + program);
  }

  // Sanitizer builds make the first start (certificates, game tree) slower.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(env_file_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("demo backend exited before it was ready:\n" + output());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      Stop();
      throw std::runtime_error("demo backend not ready within 60 s:\n" + output());
    }
    std::this_thread::sleep_for(10ms);
  }
  vars_ = ParseEnvFile(ReadFile(env_file_));
}

DemoBackend::~DemoBackend() {
  Stop();
}

std::string DemoBackend::var(const std::string& name) const {
  const auto it = vars_.find(name);
  return it == vars_.end() ? "" : it->second;
}

std::string DemoBackend::output() const {
  return fs::exists(log_file_) ? ReadFile(log_file_) : "";
}

// Polls every 10 ms without blocking. On a timeout pid_ stays set, which tells Stop that the child
// is still there, whereas a child ended by a signal also gives -1 but clears pid_.
int DemoBackend::WaitForExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

int DemoBackend::Stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int status = WaitForExit(timeout_ms);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return status;
}

}  // namespace testing_support
