#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/files.hpp"
#include "platform/signal_watcher.hpp"

namespace platform {
namespace {

// The handler may only write to a pipe; the watcher's thread does the rest. Written once per
// watcher, read by the handler.
std::atomic<int> g_write_fd{-1};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  const char byte = 's';
  if (fd >= 0 && write(fd, &byte, 1) < 0) {
    // Nothing can be done about it inside a signal handler.
  }
  errno = saved;
}

void SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

struct SignalWatcher::State {
  int read_fd = -1;
  int write_fd = -1;
  std::thread thread;
};

SignalWatcher::SignalWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void()> callback) {
  auto state = std::make_unique<State>();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return core::FailWrap("failed to watch for signals", platform::ErrnoError(errno));
  }
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  g_write_fd.store(fds[1]);
  state->thread = std::thread([fd = fds[0], callback = std::move(callback)] {
    char byte = 0;
    for (;;) {
      const ssize_t n = read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;  // 'q': the watcher is going away
      // From now on a second Ctrl+C ends the process at once.
      SetHandler(SIG_DFL);
      callback();
      return;
    }
  });
  SetHandler(OnSignal);
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(state)));
}

SignalWatcher::~SignalWatcher() {
  SetHandler(SIG_DFL);
  g_write_fd.store(-1);
  const char byte = 'q';
  while (write(state_->write_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (state_->thread.joinable()) state_->thread.join();
  close(state_->read_fd);
  close(state_->write_fd);
}

}  // namespace platform
