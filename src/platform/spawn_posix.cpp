/*
 * Starts programs through posix_spawn with null streams, a merged environment and default signal
 * handling. SpawnWatched does the work: it builds the argument and environment arrays, starts the
 * child, opens a process file descriptor for it and leaves the reaping to a detached thread.
 * SpawnDetached calls it and keeps only the id. ChildProcess owns the descriptor, polls it to
 * learn of the end, and closes it when destroyed or assigned over.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace platform {
namespace {

std::string VariableName(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

// The launcher's environment with the request's variables replacing inherited ones of the same
// name (compared without case).
std::vector<std::string> ChildEnvironment(const SpawnRequest& request) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string name = VariableName(*e);
    bool replaced = false;
    for (const auto& [key, value] : request.environment) {
      if (core::EqualFold(name, key)) replaced = true;
    }
    // A requested "Path" drops an inherited "PATH=/bin" here; the request's own entry is added
    // after the loop.
    if (!replaced) entries.emplace_back(*e);
  }
  for (const auto& [key, value] : request.environment) entries.push_back(key + "=" + value);
  return entries;
}

// Owns both spawn objects so that they are destroyed on every return from SpawnWatched. A copy
// would destroy them twice, hence none is allowed.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Null standard streams, the request's working directory, and default signal handling and mask in
// the child whatever this process set.
void Prepare(SpawnAttributes& spawn, const SpawnRequest& request) {
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!request.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions, request.working_directory.c_str());
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across an exec, so these are set back to their default
  // explicitly.
  for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  // The mask and the default set take effect only with their flags set.
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

core::Result<ChildProcess> SpawnWatched(const SpawnRequest& request) {
  SpawnAttributes spawn;
  Prepare(spawn, request);

  std::string program = request.program.string();
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  // argv and envp point into the strings of `arguments` and `environment`, so those vectors must
  // stay unchanged until the spawn call returns.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment(request);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = request.search_path ? posix_spawnp(&pid, program.c_str(), &spawn.actions,
                                                    &spawn.attributes, argv.data(), envp.data())
                                     : posix_spawn(&pid, program.c_str(), &spawn.actions,
                                                   &spawn.attributes, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return core::Fail(ErrnoError(rc));
  ChildProcess child;
  child.pid_ = pid;
  // Opened before the reaper can reap it: until then the id cannot name another process.
  child.handle_ = ::syscall(SYS_pidfd_open, pid, 0);
  // A failed open leaves -1: the program still runs, but WaitForExit reports that it cannot be
  // watched. The flag keeps programs started later from inheriting the descriptor.
  if (child.handle_ >= 0) ::fcntl(static_cast<int>(child.handle_), F_SETFD, FD_CLOEXEC);
  // Reaped in the background: the launcher never waits for what it starts.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return child;
}

core::Result<std::int64_t> SpawnDetached(const SpawnRequest& request) {
  // The child object closes its descriptor at the end of this function, which does not affect the
  // running program.
  ASSIGN_OR_RETURN(const ChildProcess child, SpawnWatched(request));
  return child.pid();
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

core::Result<bool> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (handle_ < 0) return core::Fail("the process cannot be watched");
  // A process file descriptor turns readable when its process ends.
  pollfd watched{static_cast<int>(handle_), POLLIN, 0};
  // Fixed once, so interruptions do not lengthen the wait: with 500 ms asked and a signal after
  // 200, the next poll gets about 300.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative value would make poll wait forever, so a passed deadline becomes 0, which still
    // checks the state once.
    const int ready = ::poll(&watched, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::Fail(ErrnoError(errno));
    // poll gives 0 when the time ran out, hence false.
    return ready > 0;
  }
}

}  // namespace platform
