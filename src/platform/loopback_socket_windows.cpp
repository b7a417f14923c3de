/*
 * Carries the loopback sockets over Winsock: the single tries and waits behind Receive and Send,
 * the listener, and the wait on many sockets. Listen starts Winsock and is the one way to get a
 * listener, so Accept relies on that having happened. A call that would block is no error here: it
 * comes back as an empty optional, and the caller decides whether to wait.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/internal/socket_io.hpp"
#include "platform/loopback_socket.hpp"

namespace platform {
namespace {

SOCKET Handle(NativeSocket socket) {
  return socket == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

// The default argument is evaluated at each call, so it picks up the error of the Winsock call
// just made; no other socket call may come between the two.
core::Error SocketError(int error = WSAGetLastError()) {
  return core::Error(std::error_code(error, std::system_category()).message());
}

// Winsock must be started once per process before the first socket call.
core::Status StartWinsock() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  // WSAStartup returns its error directly, not through WSAGetLastError. The result is kept, so
  // each later call reports the same failure.
  if (result != 0) return core::Fail(SocketError(result));
  return core::Ok();
}

bool WaitFor(NativeSocket socket, SHORT events, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{Handle(socket), events, 0};
  return WSAPoll(&entry, 1, internal::PollMillis(timeout)) == 1;
}

core::Status MakeNonBlocking(SOCKET socket) {
  u_long yes = 1;
  if (ioctlsocket(socket, FIONBIO, &yes) != 0) return core::Fail(SocketError());
  return core::Ok();
}

}  // namespace

namespace internal {

namespace {

// At most what one call of recv or send takes (an int).
int Wanted(std::size_t size) {
  // A size of 3 GiB does not fit an int, so it is cut to 1 GiB; the returned count tells the
  // caller how much was moved.
  return static_cast<int>(std::min<std::size_t>(size, 1 << 30));
}

// What one recv or send returned: the bytes moved, nothing yet (the socket would block), or the
// error.
core::Result<std::optional<std::size_t>> OnceResult(int n) {
  // 0 passes through as a count: from recv it means that the peer closed its side.
  if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return std::nullopt;
  return core::Fail(SocketError(error));
}

}  // namespace

core::Result<std::optional<std::size_t>> ReceiveOnce(NativeSocket socket, std::span<char> buffer) {
  return OnceResult(recv(Handle(socket), buffer.data(), Wanted(buffer.size()), 0));
}

core::Result<std::optional<std::size_t>> SendOnce(NativeSocket socket, std::string_view data) {
  return OnceResult(send(Handle(socket), data.data(), Wanted(data.size()), 0));
}

}  // namespace internal

void Socket::Close() {
  if (handle_ == kNoSocket) return;
  closesocket(Handle(handle_));
  // Cleared so that the destructor, or a second Close, does not close a handle number the system
  // may have given out again.
  handle_ = kNoSocket;
}

void Socket::ShutdownWrite() {
  if (handle_ != kNoSocket) shutdown(Handle(handle_), SD_SEND);
}

bool Socket::WaitReadable(std::chrono::milliseconds timeout) const {
  return WaitFor(handle_, POLLRDNORM, timeout);
}

bool Socket::WaitWritable(std::chrono::milliseconds timeout) const {
  return WaitFor(handle_, POLLWRNORM, timeout);
}

core::Result<LoopbackListener> LoopbackListener::Listen(int port, int backlog) {
  RETURN_IF_ERROR(StartWinsock());
  Socket socket(static_cast<NativeSocket>(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  // INVALID_SOCKET has all bits set, which as a NativeSocket is -1, so valid() catches a failed
  // creation.
  if (!socket.valid()) return core::Fail(SocketError());
  // Exclusive use: no other program may bind the same port and take connections meant for us.
  BOOL yes = TRUE;
  setsockopt(Handle(socket.native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
  // Set before listening, so that Accept on an empty queue returns at once.
  RETURN_IF_ERROR(MakeNonBlocking(Handle(socket.native())));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(Handle(socket.native()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(Handle(socket.native()), backlog) != 0) {
    return core::Fail(SocketError());
  }
  // With port 0 the system picks the port at bind, so the real one is read back from the socket.
  int length = sizeof address;
  if (getsockname(Handle(socket.native()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return core::Fail(SocketError());
  }
  return LoopbackListener(std::move(socket), ntohs(address.sin_port));
}

core::Result<std::optional<Socket>> LoopbackListener::Accept() {
  const SOCKET accepted = accept(Handle(socket_.native()), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    // A connection reset before it was accepted counts as none waiting, not as a failure of the
    // listener.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return std::optional<Socket>();
    return core::Fail(SocketError(error));
  }
  // Wrapped before the next step, so that a failure there closes the accepted handle.
  Socket socket(static_cast<NativeSocket>(accepted));
  // Accepted sockets inherit non-blocking mode on Windows as well; set it anyway, it is cheap.
  RETURN_IF_ERROR(MakeNonBlocking(accepted));
  return std::optional<Socket>(std::move(socket));
}

core::Status WaitReadable(std::span<PollEntry> entries, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fds[i] = {Handle(entries[i].socket), POLLRDNORM, 0};
  }
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), internal::PollMillis(timeout)) ==
      SOCKET_ERROR) {
    return core::Fail(SocketError());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Hang-up and error flags are reported without being asked for. After a time-out the flags are
    // 0, so a `readable` left true by an earlier round is cleared.
    entries[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  }
  return core::Ok();
}

}  // namespace platform
