#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "core/mutex.hpp"
#include "platform/files.hpp"
#include "platform/named_pipe.hpp"
#include "platform/user_dirs.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A program being started holds a copy of every descriptor until its exec, and a socket lives on
// while any copy does: shut down first, a listening socket takes no more connections (a client
// would wait in its queue and be reset) and a connected one ends for its client at once.
void ShutDownAndClose(int& fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  CloseFd(fd);
}

// The socket that stands for the pipe: its name after the last backslash, in the user's runtime
// folder.
core::Result<std::filesystem::path> SocketPath(std::string_view name) {
  const std::size_t slash = name.find_last_of('\\');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty() || base.find('/') != std::string_view::npos || base == "." || base == "..") {
    return core::Fail(
        core::Error(fmt::format("invalid pipe name: {}", name), core::ErrorCode::kInvalidInput));
  }
  ASSIGN_OR_RETURN(std::filesystem::path dir, UserRuntimeDir());
  std::filesystem::path path = dir / std::string(base);
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return core::Fail(core::Error(fmt::format("pipe path too long: {}", path.string()),
                                  core::ErrorCode::kInvalidInput));
  }
  return path;
}

sockaddr_un AddressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// The errno of a failed connect, as the Windows client would see it: the pipe does not exist, or
// it exists but takes no connection now (busy, or between two instances).
core::Error ConnectError(int error_number) {
  if (error_number == ENOENT) {
    return core::Error("the pipe does not exist", core::ErrorCode::kNotFound);
  }
  if (error_number == ECONNREFUSED || error_number == EAGAIN) {
    return core::Error("all pipe instances are busy", core::ErrorCode::kNetwork);
  }
  return ErrnoError(error_number);
}

// Waits until `fd` is readable or the wake descriptor fires; false on the latter. -1 waits for
// ever.
core::Result<bool> WaitReadable(int fd, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int count = wake_fd >= 0 ? 2 : 1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::Fail(ErrnoError(errno));
    if (count == 2 && fds[1].revents != 0) return false;
    if (ready == 0) return core::Fail(core::Error("timed out", core::ErrorCode::kTimeout));
    return true;
  }
}

core::Error Cancelled() {
  return core::Error("the pipe server was stopped", core::ErrorCode::kCancelled);
}

// The names this process's servers hold. Their lock files carry record locks (fcntl), which
// belong to the process: a program being started holds a copy of every descriptor until its exec,
// and a flock would go on with that copy, so that a server renewing its instance meanwhile found
// its own name busy. Record locks do not exclude each other within a process, and closing any
// descriptor of the file drops them: within the process this list excludes, and a lock file is
// opened only by the server that has claimed its path here.
class ClaimedNames {
 public:
  static ClaimedNames& Get() {
    static ClaimedNames names;
    return names;
  }
  bool Claim(const std::string& path) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return paths_.insert(path).second;
  }
  void Release(const std::string& path) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    paths_.erase(path);
  }

 private:
  core::Mutex mu_;
  std::set<std::string> paths_ GUARDED_BY(mu_);
};

core::Error Busy() {
  return core::Error("all pipe instances are busy");
}

}  // namespace

struct NamedPipeServer::State {
  std::string name;
  std::filesystem::path socket_path;
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<bool> stopped{false};
  int lock_fd = -1;       // held while an instance exists
  std::string lock_path;  // claimed in ClaimedNames while lock_fd is open
  int listen_fd = -1;     // until a client connects
  int client_fd = -1;
  std::int64_t client_pid = 0;  // of client_fd's peer

  ~State() {
    CloseFd(wake_read);
    CloseFd(wake_write);
  }

  core::Status TakeLock();
  core::Status Listen();
};

NamedPipeServer::NamedPipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

NamedPipeServer::~NamedPipeServer() {
  CloseInstance();
}

core::Result<std::unique_ptr<NamedPipeServer>> NamedPipeServer::New(std::string name) {
  auto state = std::make_unique<State>();
  state->name = std::move(name);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return core::Fail(ErrnoError(errno));
  state->wake_read = fds[0];
  state->wake_write = fds[1];
  return std::unique_ptr<NamedPipeServer>(new NamedPipeServer(std::move(state)));
}

// The lock beside the socket says who owns the name. A socket file left behind by a process that
// died is removed by the next owner; a live owner's is never touched.
core::Status NamedPipeServer::State::TakeLock() {
  const std::string path = socket_path.string() + ".lock";
  if (!ClaimedNames::Get().Claim(path)) return core::Fail(Busy());
  const auto fail = [&](core::Error error) {
    CloseFd(lock_fd);
    ClaimedNames::Get().Release(path);
    return core::Fail(std::move(error));
  };
  lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(ErrnoError(errno));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from the start, length 0: the whole file
  while (::fcntl(lock_fd, F_SETLK, &whole) != 0) {
    if (errno == EINTR) continue;
    if (errno == EACCES || errno == EAGAIN) return fail(Busy());
    return fail(ErrnoError(errno));
  }
  lock_path = path;
  return core::Ok();
}

core::Status NamedPipeServer::State::Listen() {
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return core::Fail(ErrnoError(errno));
  listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return core::Fail(ErrnoError(errno));
  const sockaddr_un address = AddressOf(socket_path);
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return core::Fail(ErrnoError(errno));
  }
  // Private before anyone can connect: nothing listens until listen().
  if (::chmod(socket_path.c_str(), 0600) != 0) return core::Fail(ErrnoError(errno));
  if (::listen(listen_fd, 1) != 0) return core::Fail(ErrnoError(errno));
  return core::Ok();
}

core::Status NamedPipeServer::CreateInstance() {
  State& s = *state_;
  if (s.stopped.load()) return core::Fail(Cancelled());
  CloseInstance();
  ASSIGN_OR_RETURN(s.socket_path, SocketPath(s.name));
  RETURN_IF_ERROR(s.TakeLock());
  if (auto listening = s.Listen(); !listening) {
    CloseInstance();
    return listening;
  }
  return core::Ok();
}

core::Status NamedPipeServer::WaitForClient() {
  State& s = *state_;
  if (s.listen_fd < 0) return core::Fail("no pipe instance");
  ASSIGN_OR_RETURN(bool readable, WaitReadable(s.listen_fd, s.wake_read, -1));
  if (!readable) return core::Fail(Cancelled());
  int fd = -1;
  do {
    fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(ErrnoError(errno));
  s.client_fd = fd;
  // One client per instance: from now on a connecting client is turned away, as a busy pipe
  // turns it away on Windows.
  ShutDownAndClose(s.listen_fd);

  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return core::Fail(ErrnoError(errno));
  }
  if (peer.uid != ::geteuid()) {
    return core::Fail(core::Error(fmt::format("client (uid {}) belongs to another user", peer.uid),
                                  core::ErrorCode::kPermission));
  }
  s.client_pid = peer.pid;
  return core::Ok();
}

core::Result<std::int64_t> NamedPipeServer::ClientProcessId() const {
  if (state_->client_fd < 0 || state_->client_pid <= 0) return core::Fail("no client connected");
  return state_->client_pid;
}

core::Result<std::string> NamedPipeServer::ReadOnce(std::size_t max_bytes,
                                                    std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.client_fd < 0) return core::Fail("no client connected");
  ASSIGN_OR_RETURN(bool readable,
                   WaitReadable(s.client_fd, s.wake_read, static_cast<int>(timeout.count())));
  if (!readable) return core::Fail(Cancelled());
  std::string buffer(max_bytes, '\0');
  ssize_t n = 0;
  do {
    n = ::read(s.client_fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::Fail(ErrnoError(errno));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

core::Status NamedPipeServer::WriteAll(std::string_view data) {
  State& s = *state_;
  if (s.client_fd < 0) return core::Fail("no client connected");
  while (!data.empty()) {
    const ssize_t n = ::send(s.client_fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(ErrnoError(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::Ok();
}

void NamedPipeServer::CloseInstance() {
  State& s = *state_;
  ShutDownAndClose(s.client_fd);
  s.client_pid = 0;
  ShutDownAndClose(s.listen_fd);
  if (s.lock_fd >= 0) {
    // Removed while the lock is still held, so it never removes another owner's socket.
    ::unlink(s.socket_path.c_str());
    CloseFd(s.lock_fd);
    ClaimedNames::Get().Release(s.lock_path);
    s.lock_path.clear();
  }
}

void NamedPipeServer::Stop() {
  state_->stopped.store(true);
  const char byte = 1;
  // A full wake pipe already wakes every wait.
  [[maybe_unused]] const ssize_t n = ::write(state_->wake_write, &byte, 1);
}

core::Result<std::string> CallNamedPipe(std::string_view name, std::string_view request,
                                        std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(std::filesystem::path path, SocketPath(name));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(ErrnoError(errno));
  struct Closer {
    int& fd;
    ~Closer() { CloseFd(fd); }
  } closer{fd};

  const sockaddr_un address = AddressOf(path);
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return core::Fail(ConnectError(errno));

  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error(std::strerror(errno), core::ErrorCode::kNetwork));
    request.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string answer;
  const Clock::time_point deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    RETURN_IF_ERROR(WaitReadable(fd, -1, left > 0 ? static_cast<int>(left) : 0));
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A server that closes with part of the request unread resets the connection: that is a
    // close without an answer, as a broken pipe is on Windows.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return answer;
    if (n < 0) return core::Fail(core::Error(std::strerror(errno), core::ErrorCode::kNetwork));
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace platform
