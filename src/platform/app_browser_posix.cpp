/*
 * Starts the browser with posix_spawn and gives it a thread that waits for its exit. That thread
 * publishes the end through `ended` and the condition variable, on which Wait and WaitFor sleep.
 * End and the destructor send their signals through Native::Signal, which reads the same flag
 * under the same mutex. The destructor joins the thread before Native is freed.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/mutex.hpp"
#include "platform/app_browser.hpp"
#include "platform/files.hpp"

extern char** environ;

namespace platform {

struct AppBrowserProcess::Native {
  pid_t pid = 0;
  core::Mutex mu;
  core::CondVar cv;
  // Set once the process has ended; it is reaped under `mu` at the same moment, so a signal sent
  // while holding `mu` and seeing false never reaches a reused process id.
  bool ended GUARDED_BY(mu) = false;
  std::thread reaper;

  // Waits in two steps. waitid with WNOWAIT sees the exit but leaves the child unreaped, so its
  // process id stays taken while `mu` is not held. Blocking in waitpid under `mu` instead would
  // keep Signal and the waiters out for the browser's whole life.
  void Reap() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    core::MutexLock lock(mu);
    int status = 0;
    // Returns without a long wait, since waitid has already seen the exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended = true;
    cv.NotifyAll();
  }

  void Signal(int signal) {
    core::MutexLock lock(mu);
    if (!ended) kill(pid, signal);
  }
};

namespace {

// The first of `names` found as an executable file in a folder of PATH.
core::Result<std::filesystem::path> SearchPath(std::initializer_list<std::string_view> names) {
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "";
  // The name counts before the folder: chromium in the last folder wins over chromium-browser in
  // the first.
  for (std::string_view name : names) {
    std::size_t start = 0;
    // With "/usr/bin:/bin" (13 characters) `end` is 8, then 13; `start` becomes 9, then 14, which
    // ends the loop. An unset PATH gives one empty entry, skipped below.
    while (start <= folders.size()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string_view::npos) end = folders.size();
      const std::filesystem::path dir(folders.substr(start, end - start));
      start = end + 1;
      // An empty entry means the current folder to a shell; it is skipped like relative ones, so
      // the result never depends on where the launcher was started.
      if (dir.empty() || !dir.is_absolute()) continue;
      const std::filesystem::path candidate = dir / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return core::Fail(core::Error("no chromium or chromium-browser program found in PATH",
                                core::ErrorCode::kNotFound));
}

}  // namespace

core::Result<std::filesystem::path> FindAppBrowser(const std::filesystem::path& named) {
  if (named.empty()) return SearchPath({"chromium", "chromium-browser"});
  RETURN_IF_ERROR(CheckAppBrowser(named), "KESTRUNE_APP_BROWSER");
  return named;
}

core::Result<std::unique_ptr<AppBrowserProcess>> AppBrowserProcess::Start(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // `argv` points into these strings, so `args` must not change once the pointers are taken.
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The launcher blocks the signals its watcher waits for; the browser gets the defaults.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, and the blocked mask is inherited too. Without both
  // resets the SIGTERM sent by End could have no effect.
  for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, hence `rc` and not errno below.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    return core::Fail(core::Error(
        fmt::format("failed to start {}: {}", program.string(), ErrnoError(rc).message()),
        rc == ENOENT ? core::ErrorCode::kNotFound : core::ErrorCode::kGeneric));
  }
  auto native = std::make_unique<Native>();
  // Set before the thread starts, because Reap reads it without the lock.
  native->pid = pid;
  native->reaper = std::thread([n = native.get()] { n->Reap(); });
  return std::unique_ptr<AppBrowserProcess>(new AppBrowserProcess(pid, std::move(native)));
}

AppBrowserProcess::AppBrowserProcess(std::int64_t pid, std::unique_ptr<Native> native)
    : pid_(pid), native_(std::move(native)) {}

AppBrowserProcess::~AppBrowserProcess() {
  // Does nothing if the process has already ended. Otherwise the kill lets Reap finish, so the
  // join cannot wait for a browser that keeps running.
  native_->Signal(SIGKILL);
  if (native_->reaper.joinable()) native_->reaper.join();
}

void AppBrowserProcess::Wait() {
  Native& native = *native_;
  core::MutexLock lock(native.mu);
  // The predicate also covers an end that came before this call, and spurious wakeups.
  native.cv.Wait(native.mu, [&] {
    native.mu.AssertHeld();
    return native.ended;
  });
}

bool AppBrowserProcess::WaitFor(std::chrono::milliseconds timeout) {
  Native& native = *native_;
  core::MutexLock lock(native.mu);
  return native.cv.WaitFor(native.mu, timeout, [&] {
    native.mu.AssertHeld();
    return native.ended;
  });
}

core::Status AppBrowserProcess::Minimise() {
  return core::Fail("the browser window cannot be minimised from here on this system");
}

void AppBrowserProcess::End(std::chrono::milliseconds grace) {
  native_->Signal(SIGTERM);
  if (WaitFor(grace)) return;
  // SIGKILL cannot be caught, so the unlimited Wait that follows lasts only until the reaper has
  // set `ended`.
  native_->Signal(SIGKILL);
  Wait();
}

}  // namespace platform
