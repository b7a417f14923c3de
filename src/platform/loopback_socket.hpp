// TCP sockets on the loopback interface, for the launcher's own interface server: a listener bound
// to 127.0.0.1 that no other program can share, the connections it accepts, and a wait on many
// of them at once. Every socket is non-blocking; waits take an explicit time-out, so no call can
// hang on a peer that stops talking.
//
// Thread-safety: a Socket is used by one thread at a time; WaitReadable and the functions of
// different sockets may run on any threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// A socket handle of the system (a descriptor on POSIX, a SOCKET on Windows); -1 for none.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

// One open TCP socket. Closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ != kNoSocket; }
  NativeSocket native() const { return handle_; }

  // Reads what has arrived, waiting at most `timeout` for the first byte. 0 bytes: the peer
  // closed its side. A time-out is an error with code kTimeout.
  [[nodiscard]] core::Result<std::size_t> Receive(std::span<char> buffer,
                                                  std::chrono::milliseconds timeout);
  // Writes some of `data`, waiting at most `timeout` for room. Never raises SIGPIPE.
  [[nodiscard]] core::Result<std::size_t> Send(std::string_view data,
                                               std::chrono::milliseconds timeout);
  // Whether the socket can be read (or written) within `timeout`.
  bool WaitReadable(std::chrono::milliseconds timeout) const;
  bool WaitWritable(std::chrono::milliseconds timeout) const;
  // No more writes: the peer reads the end of the stream after what was sent.
  void ShutdownWrite();
  void Close();

 private:
  NativeSocket Release() {
    const NativeSocket handle = handle_;
    handle_ = kNoSocket;
    return handle;
  }
  NativeSocket handle_ = kNoSocket;
};

// A listening socket on 127.0.0.1.
class LoopbackListener {
 public:
  // Listens on 127.0.0.1:<port> (0: a free port) with room for `backlog` connections that are
  // not yet accepted. The port is this program's alone: no other socket may bind it as well.
  [[nodiscard]] static core::Result<LoopbackListener> Listen(int port, int backlog);

  int port() const { return port_; }
  NativeSocket native() const { return socket_.native(); }
  // The next waiting connection, or nothing when none is waiting (never blocks).
  [[nodiscard]] core::Result<std::optional<Socket>> Accept();

 private:
  LoopbackListener(Socket socket, int port) : socket_(std::move(socket)), port_(port) {}
  Socket socket_;
  int port_ = 0;
};

// One socket to wait on; `readable` is set by WaitReadable (also when the peer closed or failed,
// so that the next Receive tells which).
struct PollEntry {
  NativeSocket socket = kNoSocket;
  bool readable = false;
};

// Waits up to `timeout` until at least one socket can be read; marks those that can.
[[nodiscard]] core::Status WaitReadable(std::span<PollEntry> entries,
                                        std::chrono::milliseconds timeout);

}  // namespace platform
