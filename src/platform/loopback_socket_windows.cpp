/*
 * Runs loopback TCP on Winsock with non-blocking sockets: a transfer is tried at once and waits in
 * WSAPoll only after WSAEWOULDBLOCK. Listen starts Winsock before it creates its socket, and
 * Accept relies on that start. Failures come from WSAGetLastError, which has to be read before
 * another Winsock call can replace it. A Socket owns its handle and closes it when destroyed or
 * assigned over.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/loopback_socket.hpp"

namespace platform {
namespace {

// SOCKET is unsigned with its own invalid value, so the empty handle is mapped explicitly and not
// left to the cast.
SOCKET Handle(NativeSocket socket) {
  return socket == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

// The default argument is evaluated at each call, so SocketError() takes the calling thread's
// latest Winsock error.
core::Error SocketError(int error = WSAGetLastError()) {
  return core::Error(std::error_code(error, std::system_category()).message());
}

core::Error TimedOut(std::string_view what) {
  return core::Error(fmt::format("timed out waiting to {}", what), core::ErrorCode::kTimeout);
}

// Maps -1 to 0, leaves 250 as it is and caps huge values at 1 << 30; a negative value would make
// WSAPoll wait without limit.
INT PollMillis(std::chrono::milliseconds timeout) {
  return static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
}

// Winsock must be started once per process before the first socket call.
core::Status StartWinsock() {
  static std::once_flag once;
  // Keeps the outcome of the single start: if it failed, each later call returns the same error
  // without trying again.
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  // WSAStartup returns its error code directly, so the code is passed on and WSAGetLastError is
  // not asked.
  if (result != 0) return core::Fail(SocketError(result));
  return core::Ok();
}

bool WaitFor(NativeSocket socket, SHORT events, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{Handle(socket), events, 0};
  // A time-out (0) and a failed WSAPoll (SOCKET_ERROR) both give false, and Receive and Send
  // report either as a time-out.
  return WSAPoll(&entry, 1, PollMillis(timeout)) == 1;
}

core::Status MakeNonBlocking(SOCKET socket) {
  u_long yes = 1;
  if (ioctlsocket(socket, FIONBIO, &yes) != 0) return core::Fail(SocketError());
  return core::Ok();
}

}  // namespace

Socket::~Socket() {
  Close();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.release();
  }
  return *this;
}

void Socket::Close() {
  if (handle_ == kNoSocket) return;
  closesocket(Handle(handle_));
  // Makes a second Close, such as the destructor's, do nothing; Windows may already have given the
  // old handle value to something else.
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

core::Result<std::size_t> Socket::Receive(std::span<char> buffer,
                                          std::chrono::milliseconds timeout) {
  for (;;) {
    // recv takes an int length, so a 3 GiB buffer is offered as 1 GiB; the caller sees just a
    // shorter read.
    const int wanted = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    const int n = recv(Handle(handle_), buffer.data(), wanted, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return core::Fail(SocketError(error));
    if (!WaitReadable(timeout)) return core::Fail(TimedOut("read"));
    // The first wait has used the time-out. If recv would block once more, only an immediate check
    // follows, so a 500 ms call does not grow to 1000 ms.
    timeout = std::chrono::milliseconds(0);
  }
}

core::Result<std::size_t> Socket::Send(std::string_view data, std::chrono::milliseconds timeout) {
  for (;;) {
    // Capped to fit an int as well; the returned count tells the caller how much is left to send.
    const int wanted = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    const int n = send(Handle(handle_), data.data(), wanted, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return core::Fail(SocketError(error));
    if (!WaitWritable(timeout)) return core::Fail(TimedOut("write"));
    timeout = std::chrono::milliseconds(0);
  }
}

core::Result<LoopbackListener> LoopbackListener::Listen(int port, int backlog) {
  // Has to precede WSASocketW, which fails in a process where Winsock has not been started.
  RETURN_IF_ERROR(StartWinsock());
  Socket socket(static_cast<NativeSocket>(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!socket.valid()) return core::Fail(SocketError());
  // Exclusive use: no other program may bind the same port and take connections meant for us.
  BOOL yes = TRUE;
  // Set before bind, because the option governs how the port is claimed.
  setsockopt(Handle(socket.native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
  // This mode lets Accept return at once with an empty optional when no client is waiting.
  RETURN_IF_ERROR(MakeNonBlocking(Handle(socket.native())));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(Handle(socket.native()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(Handle(socket.native()), backlog) != 0) {
    return core::Fail(SocketError());
  }
  int length = sizeof address;
  // Reads back the bound port, which differs from the argument when port was 0.
  if (getsockname(Handle(socket.native()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return core::Fail(SocketError());
  }
  return LoopbackListener(std::move(socket), ntohs(address.sin_port));
}

core::Result<std::optional<Socket>> LoopbackListener::Accept() {
  const SOCKET accepted = accept(Handle(socket_.native()), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    // A client that reset its connection while queued is treated like an empty queue: no socket,
    // but no failure either.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return std::optional<Socket>();
    return core::Fail(SocketError(error));
  }
  // Owned before the next step, so an early return from MakeNonBlocking closes the accepted
  // handle.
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
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), PollMillis(timeout)) == SOCKET_ERROR) {
    return core::Fail(SocketError());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A closed or failed connection is marked readable too; otherwise WSAPoll would keep returning
    // at once for a socket nobody was told to read.
    entries[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  }
  return core::Ok();
}

}  // namespace platform
