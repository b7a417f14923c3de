// The loopback server under hostile load: a flood of slow clients, many parallel calls, bodies
// over the limit in every framing, and more event streams than it keeps room for. Everything
// talks to 127.0.0.1 over plain sockets, and every loop is bounded in count and time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
#include "tests/support/raw_http.hpp"

namespace shell {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testing_support::IsOk;
using testing_support::RawAnswer;
using testing_support::RawCall;
using testing_support::RawClock;
using testing_support::RawConnect;
using testing_support::RawPost;
using testing_support::RawReadAnswer;
using testing_support::RawSendAll;

// A figure from /proc/self/status ("Threads", "VmRSS" in kB).
long ProcessStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon has to follow the key directly, so a key that merely begins a longer name finds
    // nothing: "Vm" does not match "VmRSS:".
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      // std::stol skips the blanks after the colon and stops at the first character that is not a
      // digit, so a line such as "VmRSS:   5120 kB" gives 5120.
      return std::stol(line.substr(key.size() + 1));
    }
  }
  // No real figure is negative, so -1 marks a file or key that was not found.
  return -1;
}

long long Millis(RawClock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// Holds one server per test and the helpers that call it. The server runs inside the test process,
// so the thread and memory figures of ProcessStatus cover the server and its clients together.
class LoopbackLoadTest : public ::testing::Test {
 protected:
  // Replaces whatever bridge the options carry with one that knows a single operation, Greet. Port
  // and token keep the caller's values; the defaults give a free port and a new random token,
  // which the helpers read back from server_.
  void StartServer(ServerOptions options = {}) {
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

  // Only builds the text of the request; RawCall is what connects and sends it.
  std::string Greet(std::string_view body) {
    return RawPost(server_->port(), "/bridge/Greet", server_->token(), body);
  }

  // `count` calls at once, each on a connection of its own.
  std::vector<RawAnswer> ParallelCalls(int count) {
    std::vector<std::future<RawAnswer>> calls;
    for (int i = 0; i < count; ++i) {
      // std::launch::async gives each call a thread of its own; the default policy could defer
      // them and run them one after another in get().
      calls.push_back(std::async(std::launch::async, [this, i] {
        return RawCall(server_->port(), Greet(fmt::format("[\"{}\"]", i)),
                       std::chrono::seconds(20));
      }));
    }
    std::vector<RawAnswer> answers;
    // Collected in launch order, whatever order the calls finish in, so answers[i] belongs to call
    // i.
    for (auto& call : calls) answers.push_back(call.get());
    return answers;
  }

  // Relies on the index being the argument that was sent: call 7 posts ["7"] and must get
  // {"result":"Hello 7"}. An answer delivered to the wrong connection therefore fails, even with
  // status 200.
  static void ExpectAllAnswered(const std::vector<RawAnswer>& answers, milliseconds within) {
    milliseconds slowest{0};
    int failed = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const RawAnswer& a = answers[i];
      slowest = std::max(slowest, a.elapsed);
      if (a.status != 200 || a.body() != fmt::format(R"({{"result":"Hello {}"}})", i)) {
        ++failed;
        // ADD_FAILURE does not leave the loop, so one run reports all failed calls and still
        // prints the summary.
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
  StartServer();
  // Three rounds against the same server make 186 calls; a worker or connection slot not given
  // back in one round would show in the next.
  for (int round = 0; round < 3; ++round) ExpectAllAnswered(ParallelCalls(62), milliseconds(3000));
}

TEST_F(LoopbackLoadTest, FloodOfSlowClientsLeavesThePageAnswered) {
  StartServer();
  constexpr int kSlowClients = 2000;
  // Taken once the server is up, so threads it has started by then do not count as growth.
  const long threads_before = ProcessStatus("Threads");
  // Each slow client sends the start of a request and then nothing more.
  const std::string partial =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", server_->port());
  // These sockets stay open until the end of the test; closing them earlier would end the load
  // that the calls are measured under.
  std::vector<int> slow;
  int refused = 0;
  const auto flood_start = RawClock::now();
  for (int i = 0; i < kSlowClients && RawClock::now() - flood_start < std::chrono::seconds(30);
       ++i) {
    const int fd = RawConnect(server_->port(), milliseconds(2000));
    // MSG_NOSIGNAL turns a send to a connection the server has closed into an error return;
    // otherwise SIGPIPE would end the whole test process.
    if (fd < 0 || send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) < 0) {
      ++refused;
      if (fd >= 0) close(fd);
      continue;
    }
    slow.push_back(fd);
  }
  const auto flood_time = RawClock::now() - flood_start;
  // Gives the server time to take up the last connections before its threads are counted. The
  // count also has to precede ParallelCalls, which starts threads of its own.
  std::this_thread::sleep_for(milliseconds(300));
  const long threads_flooded = ProcessStatus("Threads");
  std::printf("  %zu slow clients connected (%d refused) in %lld ms; threads %ld -> %ld\n",
              slow.size(), refused, Millis(flood_time), threads_before, threads_flooded);

  ExpectAllAnswered(ParallelCalls(62), milliseconds(3000));
  EXPECT_EQ(slow.size(), static_cast<std::size_t>(kSlowClients));
  // One thread per client would add about 2000, so a bound of 100 tells the two designs apart with
  // room for unrelated threads.
  EXPECT_LT(threads_flooded - threads_before, 100) << "a thread per slow client";
  for (int fd : slow) close(fd);
}

TEST_F(LoopbackLoadTest, EndlessChunkedBodyIsRefusedWithoutBeingKept) {
  StartServer();
  constexpr std::size_t kHuge = std::size_t{1} << 30;  // 1 GiB, if the server took it all
  const long rss_before = ProcessStatus("VmRSS");
  const int fd = RawConnect(server_->port(), milliseconds(2000));
  ASSERT_GE(fd, 0);
  const auto deadline = RawClock::now() + std::chrono::seconds(60);
  const std::string head = fmt::format(
      "POST /bridge/Greet HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Bridge-Token: {}\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      server_->port(), server_->token());
  ASSERT_TRUE(RawSendAll(fd, head, deadline));
  // 1 << 16 is 65536, written as hexadecimal 10000, so each chunk is "10000", a line break, 65536
  // brackets and a line break. The closing chunk of size 0 is never sent, which leaves the body
  // without an end.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 16, std::string(1 << 16, '['));
  std::size_t sent = 0;
  while (sent < kHuge && RawClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A time-out of 0 makes poll return at once, and it consumes nothing, so the answer is still
    // there for RawReadAnswer.
    if (poll(&p, 1, 0) == 1) break;  // the server answered (or closed) early
    // When the server stops reading, the socket buffers fill and the send stalls; its own deadline
    // of two seconds ends the loop then.
    if (!RawSendAll(fd, chunk, RawClock::now() + milliseconds(2000))) break;
    sent += 1 << 16;
  }
  RawAnswer answer;
  RawReadAnswer(fd, answer, RawClock::now() + std::chrono::seconds(10));
  close(fd);
  const long rss_after = ProcessStatus("VmRSS");
  std::printf("  sent %zu MiB before the server stopped reading; status %d; RSS %ld -> %ld MiB\n",
              sent >> 20, answer.status, rss_before >> 10, rss_after >> 10);
  // Well above the 1 MiB limit because bytes resting in socket buffers count as sent, though the
  // server never read them.
  EXPECT_LT(sent, std::size_t{64} << 20);
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << "kB kept";
  EXPECT_EQ(answer.status, 413) << answer.error;
  EXPECT_THAT(answer.body(), HasSubstr("request body too large: the limit is 1048576 bytes"));
}

TEST_F(LoopbackLoadTest, BodyLimitHoldsForEveryFraming) {
  StartServer();
  const std::string head =
      fmt::format("POST /bridge/Greet HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Bridge-Token: {}\r\n",
                  server_->port(), server_->token());
  // JSON allows white space after the value, so this padding makes a body of half the limit that
  // still parses.
  const std::string within(512 * 1024, ' ');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // a prefix of the answer's body
  };
  // The 6 added to the size is the length of ["Al"] or ["Bo"]: 524288 + 6 = 524294, which is 80006
  // as a hexadecimal chunk size.
  const std::vector<Case> cases = {
      // Refused from the header alone: the 2 MiB never have to arrive.
      {"length over the limit", head + "Content-Length: 2097152\r\n\r\n[", 413,
       R"({"error":"request body too large)"},
      {"chunked within the limit",
       head + fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n[\"Al\"]{}\r\n0\r\n\r\n",
                          within.size() + 6, within),
       200, R"({"result":"Hello Al"})"},
      {"length within the limit",
       head + fmt::format("Content-Length: {}\r\n\r\n[\"Bo\"]{}", within.size() + 6, within), 200,
       R"({"result":"Hello Bo"})"},
      // Without a length or chunks the body would run to the end of the connection: none is read.
      {"no length", head + "\r\n[\"Cy\"]", 400, R"({"error":"Greet: arguments are not valid JSON)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer answer = RawCall(server_->port(), c.request, milliseconds(5000));
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_THAT(answer.body(), ::testing::StartsWith(c.body));
    // Shorter than the five seconds RawCall may wait, so a server that waits for the missing bytes
    // of the first case fails here.
    EXPECT_LT(answer.elapsed, milliseconds(3000));
  }
}

TEST_F(LoopbackLoadTest, HeadThatDawdlesIsDroppedAfterItsTimeOut) {
  ServerOptions options;
  options.connections.head_timeout = milliseconds(300);
  StartServer(std::move(options));
  const std::string partial =
      fmt::format("POST /bridge/Greet HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", server_->port());
  RawAnswer dawdler = RawCall(server_->port(), partial, milliseconds(5000));
  EXPECT_EQ(dawdler.status, 408) << dawdler.error;
  // Far above the 300 ms time-out to allow for a busy machine, yet below the five seconds the
  // client would wait.
  EXPECT_LT(dawdler.elapsed, milliseconds(2000));
  // A whole request right after is served as usual.
  EXPECT_EQ(RawCall(server_->port(), Greet(R"(["Di"])"), milliseconds(5000)).status, 200);
}

TEST_F(LoopbackLoadTest, EventStreamsLeaveRoomForCalls) {
  ServerOptions options;
  options.connections.workers = 4;
  options.connections.event_streams = 2;
  StartServer(std::move(options));
  testing_support::EventStreamReader first(server_->port(), server_->token());
  testing_support::EventStreamReader second(server_->port(), server_->token());
  // Both streams must have begun before the third asks; otherwise the third could take one of the
  // two places and the 503 would not come.
  ASSERT_TRUE(first.WaitFor(": connected"));
  ASSERT_TRUE(second.WaitFor(": connected"));

  const std::string third =
      fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_->token(),
                  server_->port());
  RawAnswer refused = RawCall(server_->port(), third, milliseconds(5000));
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_EQ(refused.body(), R"({"error":"too many event streams are open"})");
  // The two readers are still in scope and hold their streams, so the eight calls have to share
  // the workers that remain.
  ExpectAllAnswered(ParallelCalls(8), milliseconds(3000));
}

}  // namespace
}  // namespace shell
