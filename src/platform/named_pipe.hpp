// Named pipes: the local channel on which a started game client asks the launcher for its
// session. Each connection carries one request and one answer, and only one instance of a name
// exists at a time.
//
// Windows: a real named pipe (`\\.\pipe\<name>`), byte mode, one instance, 512-byte buffers,
// local clients only. POSIX: a Unix domain socket named after the pipe (the part after the last
// backslash) in the user's private runtime folder, mode 0600, held by a lock so that a second
// server cannot create it while an instance lives; the socket file is removed when the instance
// closes, so between two instances the pipe does not exist, as on Windows. While a connection is
// being served the socket no longer accepts, so another client is turned away ("busy") and must
// try again.
//
// Thread-safety: one NamedPipeServer is driven by one thread; Stop may be called from any other
// thread at any time. CallNamedPipe may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

class NamedPipeServer {
 public:
  // A server for the pipe `name` (for example `\\.\pipe\Example`). Creates no instance yet.
  [[nodiscard]] static core::Result<std::unique_ptr<NamedPipeServer>> New(std::string name);
  ~NamedPipeServer();
  NamedPipeServer(const NamedPipeServer&) = delete;
  NamedPipeServer& operator=(const NamedPipeServer&) = delete;

  // Creates the one instance of the pipe. Fails while another instance of the name exists, in
  // this process or another.
  [[nodiscard]] core::Status CreateInstance();
  // Blocks until a client has connected to the instance; kCancelled after Stop. On POSIX a client
  // of another user is refused (kPermission) and the instance must be closed.
  [[nodiscard]] core::Status WaitForClient();
  // One read of at most `max_bytes` from the connected client ("" when it closed without
  // sending). kTimeout when nothing arrives within `timeout`; kCancelled after Stop.
  [[nodiscard]] core::Result<std::string> ReadOnce(std::size_t max_bytes,
                                                   std::chrono::milliseconds timeout);
  // The process id of the connected client, as the system tells it (not as the client says).
  [[nodiscard]] core::Result<std::int64_t> ClientProcessId() const;
  // Writes every byte to the connected client.
  [[nodiscard]] core::Status WriteAll(std::string_view data);
  // Closes the connection and the instance; the pipe no longer exists until the next
  // CreateInstance. Safe to call when nothing is open.
  void CloseInstance();
  // Makes a blocked or later WaitForClient or ReadOnce fail with kCancelled, and a later
  // CreateInstance too. Any thread.
  void Stop();

  struct State;

 private:
  explicit NamedPipeServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The client side of one exchange: opens the pipe, writes `request` in one write and reads the
// answer until the server closes its end. Fails with kNotFound when the pipe does not exist,
// kNetwork when it is busy or the connection breaks, kTimeout when no answer comes within
// `timeout`. An answer of "" means the server closed without answering (also when it closed
// with part of the request unread).
[[nodiscard]] core::Result<std::string> CallNamedPipe(std::string_view name,
                                                      std::string_view request,
                                                      std::chrono::milliseconds timeout);

}  // namespace platform
