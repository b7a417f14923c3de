// The loopback server under hostile load: a flood of slow clients, many parallel calls, and a
// body without end. Everything talks to 127.0.0.1 over plain sockets, and every loop is bounded in
// count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "shell/loopback_server.hpp"
#include "tests/support/matchers.hpp"

namespace shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::IsOk;

// A figure from /proc/self/status ("Threads", "VmRSS" in kB).
long ProcessStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Connects to 127.0.0.1:port without waiting longer than `timeout`; -1 when it cannot.
int Connect(int port, milliseconds timeout) {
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
    if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Answer {
  int status = 0;     // 0: no status line arrived
  std::string error;  // what went wrong on the client's side, if anything
  std::string text;   // everything received
  milliseconds elapsed{0};
};

// Reads until the server closes the connection (each request is answered on a connection of its
// own) or the deadline passes.
void ReadAnswer(int fd, Answer& answer, Clock::time_point deadline) {
  char buffer[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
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
  if (answer.text.starts_with("HTTP/1.1 ") && answer.text.size() >= 12) {
    answer.status = std::stoi(answer.text.substr(9, 3));
  }
}

Answer Call(int port, std::string_view request, milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  Answer answer;
  const int fd = Connect(port, timeout);
  if (fd < 0) {
    answer.error = "cannot connect";
  } else if (!SendAll(fd, request, deadline)) {
    answer.error = "cannot send";
  } else {
    ReadAnswer(fd, answer, deadline);
  }
  if (fd >= 0) close(fd);
  answer.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return answer;
}

std::string BridgeRequest(const LoopbackServer& server, std::string_view body) {
  return fmt::format(
      "POST /bridge/Greet HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Bridge-Token: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      server.port(), server.token(), body.size(), body);
}

class LoopbackLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.bridge = [](std::string_view op, const core::json::Value& args) {
      if (op != "Greet") return app::BridgeReply{app::BridgeReply::Kind::kUnknownOperation};
      if (!args.is_array() || args.size() != 1 || !args[0].is_string()) {
        return app::BridgeReply{app::BridgeReply::Kind::kBadArguments, nullptr, "bad"};
      }
      return app::BridgeReply{app::BridgeReply::Kind::kResult,
                              "Hello " + args[0].get<std::string>(), ""};
    };
    auto started = LoopbackServer::Start(std::move(options));
    ASSERT_THAT(started, IsOk());
    server_ = std::move(*started);
  }

  // `count` calls at once, each on a connection of its own.
  std::vector<Answer> ParallelCalls(int count) {
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < count; ++i) {
      calls.push_back(std::async(std::launch::async, [this, i] {
        return Call(server_->port(), BridgeRequest(*server_, fmt::format("[\"{}\"]", i)),
                    std::chrono::seconds(20));
      }));
    }
    std::vector<Answer> answers;
    for (auto& call : calls) answers.push_back(call.get());
    return answers;
  }

  static void ExpectAllAnswered(const std::vector<Answer>& answers, milliseconds within) {
    milliseconds slowest{0};
    int failed = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const Answer& a = answers[i];
      slowest = std::max(slowest, a.elapsed);
      if (a.status != 200 || !a.text.ends_with(fmt::format(R"({{"result":"Hello {}"}})", i))) {
        ++failed;
        ADD_FAILURE() << "call " << i << ": status " << a.status << ", " << a.error;
      }
    }
    std::printf("  %zu calls: %d failed, slowest %lld ms\n", answers.size(), failed,
                static_cast<long long>(slowest.count()));
    EXPECT_LT(slowest, within);
  }

  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(LoopbackLoadTest, ParallelCallsAreAllAnswered) {
  for (int round = 0; round < 3; ++round) ExpectAllAnswered(ParallelCalls(62), milliseconds(3000));
}

TEST_F(LoopbackLoadTest, FloodOfSlowClientsLeavesThePageAnswered) {
  constexpr int kSlowClients = 2000;
  const long threads_before = ProcessStatus("Threads");
  // Each slow client sends the start of a request and then nothing more.
  const std::string partial =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", server_->port());
  std::vector<int> slow;
  int refused = 0;
  const auto flood_start = Clock::now();
  for (int i = 0; i < kSlowClients && Clock::now() - flood_start < std::chrono::seconds(30); ++i) {
    const int fd = Connect(server_->port(), milliseconds(2000));
    if (fd < 0 || send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) < 0) {
      ++refused;
      if (fd >= 0) close(fd);
      continue;
    }
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));
  const long threads_flooded = ProcessStatus("Threads");
  std::printf("  %zu slow clients connected (%d refused) in %lld ms; threads %ld -> %ld\n",
              slow.size(), refused,
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(Clock::now() - flood_start).count()),
              threads_before, threads_flooded);

  ExpectAllAnswered(ParallelCalls(62), milliseconds(3000));
  EXPECT_LT(threads_flooded - threads_before, 100) << "one thread per slow client";
  for (int fd : slow) close(fd);
}

TEST_F(LoopbackLoadTest, EndlessChunkedBodyIsRefusedWithoutBeingKept) {
  constexpr std::size_t kHuge = std::size_t{1} << 30;  // 1 GiB, if the server took it all
  const long rss_before = ProcessStatus("VmRSS");
  const int fd = Connect(server_->port(), milliseconds(2000));
  ASSERT_GE(fd, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const std::string head = fmt::format(
      "POST /bridge/Greet HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Bridge-Token: {}\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      server_->port(), server_->token());
  ASSERT_TRUE(SendAll(fd, head, deadline));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 16, std::string(1 << 16, '['));
  std::size_t sent = 0;
  while (sent < kHuge && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) break;  // the server answered (or closed) early
    if (!SendAll(fd, chunk, Clock::now() + milliseconds(2000))) break;
    sent += 1 << 16;
  }
  Answer answer;
  ReadAnswer(fd, answer, Clock::now() + std::chrono::seconds(10));
  close(fd);
  const long rss_after = ProcessStatus("VmRSS");
  std::printf("  sent %zu MiB before the server stopped reading; status %d; RSS %ld -> %ld MiB\n",
              sent >> 20, answer.status, rss_before >> 10, rss_after >> 10);
  EXPECT_LT(sent, std::size_t{64} << 20);
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << "kB kept";
  if (answer.status != 0) {
    EXPECT_EQ(answer.status, 413);
    EXPECT_THAT(answer.text, ::testing::HasSubstr("request body too large"));
  }
}

}  // namespace
}  // namespace shell
