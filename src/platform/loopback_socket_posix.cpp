#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.hpp"
#include "platform/internal/socket_io.hpp"
#include "platform/loopback_socket.hpp"

namespace platform {
namespace {

int Fd(NativeSocket socket) {
  return static_cast<int>(socket);
}

// Waits for `events` on one socket; false on time-out. EINTR restarts the wait (the time-out
// restarts too, which only lengthens a wait that a signal interrupted).
bool WaitFor(NativeSocket socket, short events, std::chrono::milliseconds timeout) {
  pollfd entry{Fd(socket), events, 0};
  for (;;) {
    const int n = poll(&entry, 1, internal::PollMillis(timeout));
    if (n >= 0) return n == 1;
    if (errno != EINTR) return false;
  }
}

}  // namespace

namespace internal {

core::Result<std::optional<std::size_t>> ReceiveOnce(NativeSocket socket, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = recv(Fd(socket), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return core::Fail(ErrnoError(errno));
  }
}

core::Result<std::optional<std::size_t>> SendOnce(NativeSocket socket, std::string_view data) {
  for (;;) {
    const ssize_t n = send(Fd(socket), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return core::Fail(ErrnoError(errno));
  }
}

}  // namespace internal

void Socket::Close() {
  if (handle_ == kNoSocket) return;
  close(Fd(handle_));  // never retried: the descriptor is gone even when close reports EINTR
  handle_ = kNoSocket;
}

void Socket::ShutdownWrite() {
  // Ends only the sending half: the peer reads end of stream after the last data, and this side
  // can still receive.
  if (handle_ != kNoSocket) shutdown(Fd(handle_), SHUT_WR);
}

bool Socket::WaitReadable(std::chrono::milliseconds timeout) const {
  return WaitFor(handle_, POLLIN, timeout);
}

bool Socket::WaitWritable(std::chrono::milliseconds timeout) const {
  return WaitFor(handle_, POLLOUT, timeout);
}

core::Result<LoopbackListener> LoopbackListener::Listen(int port, int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return core::Fail(ErrnoError(errno));
  // SO_REUSEADDR only (a restart may bind while old connections linger in TIME_WAIT); never
  // SO_REUSEPORT, which would let a second program share the port and take half the connections.
  const int yes = 1;
  setsockopt(Fd(socket.native()), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(Fd(socket.native()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(Fd(socket.native()), backlog) != 0) {
    return core::Fail(ErrnoError(errno));
  }
  socklen_t length = sizeof address;
  // Port 0 asks the system for a free port, so the real number is read back after bind and kept in
  // the listener.
  if (getsockname(Fd(socket.native()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return core::Fail(ErrnoError(errno));
  }
  return LoopbackListener(std::move(socket), ntohs(address.sin_port));
}

core::Result<std::optional<Socket>> LoopbackListener::Accept() {
  for (;;) {
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so both flags
    // are given again.
    const int fd = accept4(Fd(socket_.native()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    if (errno == EINTR) continue;
    // A connection that was reset before it was accepted is simply gone.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
      return std::optional<Socket>();
    }
    return core::Fail(ErrnoError(errno));
  }
}

core::Status WaitReadable(std::span<PollEntry> entries, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) fds[i] = {Fd(entries[i].socket), POLLIN, 0};
  int n = 0;
  do {
    n = poll(fds.data(), fds.size(), internal::PollMillis(timeout));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::Fail(ErrnoError(errno));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return core::Ok();
}

}  // namespace platform
