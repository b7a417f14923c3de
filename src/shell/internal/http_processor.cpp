#include "shell/internal/http_processor.hpp"

#include <algorithm>
#include <cstring>

namespace shell::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Room beyond the body limit for the framing of a chunked body.
constexpr std::size_t kFramingSlack = 64 * 1024;

// One connection as httplib sees it: first the bytes the front already read, then the socket,
// with a cap on how much is read at all and a deadline for reading it.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(platform::Socket& socket, std::string head, const RequestLimits& limits)
      : socket_(socket),
        head_(std::move(head)),
        limits_(limits),
        read_cap_(limits.max_body_bytes + kFramingSlack),
        read_deadline_(Clock::now() + limits.read_timeout) {}

  bool is_readable() const override {
    return offset_ < head_.size() || socket_.WaitReadable(ReadTimeLeft());
  }
  bool is_writable() const override { return socket_.WaitWritable(limits_.write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - offset_);
      std::memcpy(ptr, head_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    // Past the limit the request is refused; nothing more of it is read.
    if (read_ >= read_cap_) return -1;
    const auto left = ReadTimeLeft();
    if (left <= std::chrono::milliseconds(0)) return -1;
    auto received = socket_.Receive({ptr, std::min(size, read_cap_ - read_)}, left);
    if (!received) return -1;
    read_ += *received;
    return static_cast<ssize_t>(*received);
  }

  ssize_t write(const char* ptr, size_t size) override {
    auto sent = socket_.Send({ptr, size}, limits_.write_timeout);
    return sent ? static_cast<ssize_t>(*sent) : -1;
  }

  // Only ever a loopback peer; httplib just copies these into request headers.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  // httplib asks for the socket only to refuse descriptors beyond select()'s FD_SETSIZE, which
  // it would wait on; it never waits on this one, so it gets none.
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::chrono::milliseconds ReadTimeLeft() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline_ - Clock::now());
  }

  platform::Socket& socket_;
  const std::string head_;
  std::size_t offset_ = 0;
  const RequestLimits& limits_;
  const std::size_t read_cap_;
  std::size_t read_ = 0;
  const Clock::time_point read_deadline_;
};

// Closes after the client had the chance to read the answer: closing with unread request bytes
// would reset the connection and could destroy the answer in flight (a refused oversized body).
void LingeringClose(platform::Socket& socket) {
  socket.ShutdownWrite();
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char buffer[16384];
  std::size_t drained = 0;
  while (drained < 256 * 1024 && Clock::now() < deadline) {
    auto received = socket.Receive(
        buffer, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!received || *received == 0) break;
    drained += *received;
  }
  socket.Close();
}

}  // namespace

HttpProcessor::HttpProcessor(RequestLimits limits) : limits_(limits) {
  set_payload_max_length(limits_.max_body_bytes);
  // httplib ends chunked answers once its listening socket is invalid. It never listens here, so
  // this value only says "running" until StopStreams.
  svr_sock_ = 0;
}

void HttpProcessor::StopStreams() {
  svr_sock_ = INVALID_SOCKET;
}

void HttpProcessor::Serve(Arrival arrival) {
  {
    SocketStream stream(arrival.socket, std::move(arrival.head), limits_);
    bool connection_closed = false;
    try {
      process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
    } catch (...) {
      // Out of memory, most likely; the connection just ends and the server goes on.
    }
  }
  LingeringClose(arrival.socket);
}

}  // namespace shell::internal
