/*
 * Owns the handle and runs the try-then-wait loops of Receive and Send, on top of ReceiveOnce,
 * SendOnce and the waits that each platform supplies.
 */
#include <algorithm>

#include "platform/internal/socket_io.hpp"
#include "platform/loopback_socket.hpp"

namespace platform {
namespace {

core::Error TimedOut(std::string_view what) {
  return core::Error(fmt::format("timed out waiting to {}", what), core::ErrorCode::kTimeout);
}

}  // namespace

namespace internal {

// Poll calls take an int and read a negative one as no limit, so -5 ms becomes 0; the top, 1 << 30
// ms, is about 12 days.
int PollMillis(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
}

}  // namespace internal

Socket::~Socket() {
  Close();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, self-assignment would close the handle it is about to keep.
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

core::Result<std::size_t> Socket::Receive(std::span<char> buffer,
                                          std::chrono::milliseconds timeout) {
  for (;;) {
    ASSIGN_OR_RETURN(const std::optional<std::size_t> received,
                     internal::ReceiveOnce(handle_, buffer));
    // A count of 0 is still a value, so a closed peer returns here instead of waiting.
    if (received) return *received;
    if (!WaitReadable(timeout)) return core::Fail(TimedOut("read"));
    timeout = std::chrono::milliseconds(0);  // readable now; a second wait would be spurious
  }
}

core::Result<std::size_t> Socket::Send(std::string_view data, std::chrono::milliseconds timeout) {
  for (;;) {
    ASSIGN_OR_RETURN(const std::optional<std::size_t> sent, internal::SendOnce(handle_, data));
    if (sent) return *sent;
    if (!WaitWritable(timeout)) return core::Fail(TimedOut("write"));
    timeout = std::chrono::milliseconds(0);
  }
}

}  // namespace platform
