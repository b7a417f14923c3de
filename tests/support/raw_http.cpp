/*
 * Speaks HTTP over plain loopback sockets, with poll before each blocking step so that a silent
 * server cannot hang a test. RawCall chains connect, send and read under one deadline and reports
 * failures in the answer instead of throwing. EventStreamReader instead keeps its connection open
 * and gathers text on its own thread; mu_ guards the text and the leave flag, and cv_ wakes a
 * waiting test when more arrives.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace testing_support {
namespace {

using std::chrono::milliseconds;

// Never negative, because poll takes a negative time as "wait forever". Less than a millisecond
// left rounds down to 0, which callers treat as expired.
int MillisLeft(RawClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - RawClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

int RawConnect(int port, milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // EINPROGRESS is the normal result for a non-blocking connect. A writable socket only says
    // that the attempt has ended; SO_ERROR says whether it succeeded. errno is tested first,
    // before another call can change it.
    if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool RawSendAll(int fd, std::string_view data, RawClock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int left = MillisLeft(deadline);
    if (left == 0 || poll(&p, 1, left) != 1) return false;
    // MSG_NOSIGNAL turns a connection closed by the server into an error result instead of a
    // SIGPIPE that would end the test program. send may take only part of the data; the loop goes
    // on with the rest.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawAnswer::body() const {
  // In "HTTP/1.1 200 OK\r\n\r\nhi" the blank line is found at 15, so the body starts at 19.
  // Chunked framing, if there is any, stays in the result.
  const std::size_t end = text.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : text.substr(end + 4);
}

void RawReadAnswer(int fd, RawAnswer& answer, RawClock::time_point deadline) {
  char buffer[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int left = MillisLeft(deadline);
    if (left == 0 || poll(&p, 1, left) != 1) {
      // What arrived before the time-out is kept, and the status is still parsed from it below.
      answer.error = "timed out";
      break;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      answer.error = errno == ECONNRESET ? "reset" : std::strerror(errno);
      break;
    }
    if (n == 0) break;
    answer.text.append(buffer, static_cast<std::size_t>(n));
  }
  // The prefix fills positions 0 to 8 and the status code 9 to 11, hence the minimum of 12
  // characters.
  if (answer.text.starts_with("HTTP/1.1 ") && answer.text.size() >= 12) {
    answer.status = std::stoi(answer.text.substr(9, 3));
  }
}

RawAnswer RawCall(int port, std::string_view request, milliseconds timeout) {
  const auto start = RawClock::now();
  const auto deadline = start + timeout;
  RawAnswer answer;
  const int fd = RawConnect(port, timeout);
  if (fd < 0) {
    answer.error = "cannot connect";
  } else if (!RawSendAll(fd, request, deadline)) {
    answer.error = "cannot send";
  } else {
    RawReadAnswer(fd, answer, deadline);
  }
  if (fd >= 0) close(fd);
  answer.elapsed = std::chrono::duration_cast<milliseconds>(RawClock::now() - start);
  return answer;
}

std::string RawPost(int port, std::string_view path, std::string_view token,
                    std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Bridge-Token: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      path, port, token, body.size(), body);
}

EventStreamReader::EventStreamReader(int port, const std::string& token) {
  fd_ = RawConnect(port, milliseconds(5000));
  if (fd_ < 0) {
    // No thread is started on this path, so the destructor has nothing to join and text() stays
    // empty.
    ADD_FAILURE() << "cannot connect";
    return;
  }
  const std::string request = fmt::format(
      "GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n\r\n",
      token, port);
  if (!RawSendAll(fd_, request, RawClock::now() + milliseconds(5000))) ADD_FAILURE() << "send";
  thread_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (leave_) break;
      }
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop see leave_ within about 20 ms, even on a stream that sends
      // nothing.
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(buffer, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    // Only the reading thread closes the descriptor, so it cannot be closed while poll or recv is
    // using it.
    close(fd_);
  });
}

EventStreamReader::~EventStreamReader() {
  Leave();
  if (thread_.joinable()) thread_.join();
}

bool EventStreamReader::WaitFor(std::string_view needle) {
  std::unique_lock lock(mu_);
  // The whole text so far is searched, so a needle that came before the call, or was split over
  // two reads, is found too.
  return cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return text_.find(needle) != std::string::npos; });
}

void EventStreamReader::Leave() {
  std::lock_guard lock(mu_);
  leave_ = true;
}

std::string EventStreamReader::text() {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace testing_support
