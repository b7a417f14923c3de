// The system calls behind platform::Socket, one non-blocking attempt each, so that the waiting and
// retrying around them (loopback_socket.cpp) is written once for both systems.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "platform/loopback_socket.hpp"

namespace platform::internal {

// The bytes read (0: the peer closed its side), none when nothing has arrived yet, or the
// system's error.
[[nodiscard]] core::Result<std::optional<std::size_t>> ReceiveOnce(NativeSocket socket,
                                                                   std::span<char> buffer);
// The bytes written, none when there is no room yet, or the system's error. Never raises SIGPIPE.
[[nodiscard]] core::Result<std::optional<std::size_t>> SendOnce(NativeSocket socket,
                                                                std::string_view data);
// The time-out of one poll, clamped to what the system's poll takes.
int PollMillis(std::chrono::milliseconds timeout);

}  // namespace platform::internal
