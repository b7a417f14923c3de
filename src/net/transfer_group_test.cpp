/*
 * Drives TransferGroup against a TestNginx server, and checks the time-out conversion on its own.
 * The group tests follow one pattern: write files under the server's root, Add requests whose
 * Request and sink outlive the exchange, then call Run until it reports them. Loops that wait for
 * completion have a deadline, so a stuck exchange fails an expectation instead of hanging the run.
 */
#include "net/transfer_group.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <memory>

#include "net/internal/exchange.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TestNginx;

// The group keeps the addresses of both objects. Holding them by pointer keeps those addresses
// fixed when a Collected is moved into the map.
struct Collected {
  std::unique_ptr<net::Request> request;
  std::unique_ptr<net::BufferSink> sink;
};

// Runs `urls` through one group until every exchange has ended; the bodies by URL.
std::map<std::string, std::string> FetchAll(net::TransferGroup& group,
                                            const std::vector<std::string>& urls,
                                            std::vector<net::HttpVersion>& versions) {
  std::map<std::uint64_t, Collected> flying;
  for (std::uint64_t id = 0; id < urls.size(); ++id) {
    Collected c{std::make_unique<net::Request>(), std::make_unique<net::BufferSink>()};
    c.request->url = urls[id];
    EXPECT_TRUE(group.Add(id, *c.request, *c.sink));
    flying.emplace(id, std::move(c));
  }
  std::map<std::string, std::string> bodies;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!flying.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& done : group.Run(100ms)) {
      // The message is evaluated only when the expectation fails, so error() is not asked of a
      // good result.
      EXPECT_TRUE(done.result) << done.result.error().message();
      auto& c = flying.at(done.id);
      // The body is copied out before the erase below destroys its sink. Bodies are keyed by URL,
      // so a URL listed twice would leave one entry.
      bodies[c.request->url] = c.sink->response().body;
      versions.push_back(done.version);
      flying.erase(done.id);
    }
  }
  EXPECT_TRUE(flying.empty());
  return bodies;
}

TEST(TransferGroupTest, ManyExchangesShareAtMostEightConnectionsOverEitherVersion) {
  struct Case {
    TestNginx::Protocol protocol;
    net::HttpVersion version;
    long max_connections;
  };
  // The group is built with default GroupOptions, so 8 is the bound for both protocols, and 40
  // exchanges are enough to press against it.
  const Case cases[] = {
      {TestNginx::Protocol::kHttp2, net::HttpVersion::kHttp2, 8},
      {TestNginx::Protocol::kHttp1, net::HttpVersion::kHttp1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_connections);
    TestNginx nginx(testing_support::SharedTestCA(), c.protocol);
    std::vector<std::string> urls;
    for (int i = 0; i < 40; ++i) {
      const std::string name = "f" + std::to_string(i);
      // Each file has its own length, so a body delivered to the wrong sink shows up even where
      // the letters repeat: f1 is 1001 times 'b' and f27 is 1027 times 'b'.
      testing_support::WriteFile(nginx.root() / name, std::string(1000 + i, 'a' + i % 26));
      urls.push_back(nginx.url() + "/" + name);
    }
    net::TransferGroup group({.ca_file = testing_support::SharedTestCA().ca_file()});
    std::vector<net::HttpVersion> versions;
    const auto bodies = FetchAll(group, urls, versions);
    // Stops here if a body is missing, because at() below would throw.
    ASSERT_EQ(bodies.size(), urls.size());
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(bodies.at(urls[i]), std::string(1000 + i, 'a' + i % 26));
    }
    // wine's TLS layer negotiates no protocol (ALPN), so its exchanges stay on HTTP/1.1; the
    // build still carries HTTP/2, and a real Windows offers it.
    if (!testing_support::kPosixFileSystem && c.version == net::HttpVersion::kHttp2 &&
        !versions.empty() && versions.front() == net::HttpVersion::kHttp1) {
      EXPECT_TRUE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2);
      EXPECT_LE(group.connections_opened(), 8);
      continue;
    }
    EXPECT_THAT(versions, ::testing::Each(c.version));
    // The count is complete by now, since it grows as exchanges end and all 40 have ended. The
    // lower bound shows that connections are counted at all.
    EXPECT_GE(group.connections_opened(), 1);
    EXPECT_LE(group.connections_opened(), c.max_connections);
  }
}

TEST(TransferGroupTest, AHeldExchangeReadsNothingUntilTheHoldEnds) {
  TestNginx nginx;
  testing_support::WriteFile(nginx.root() / "big", std::string(4 << 20, 'b'));
  net::TransferGroup group({.ca_file = testing_support::SharedTestCA().ca_file()});
  std::atomic<bool> holding{true};
  // Asked both for each piece and, with size 0, by each Run, so changing the flag is enough to end
  // the hold.
  group.SetHold([&](std::size_t) { return holding.load(); });
  net::Request request{.url = nginx.url() + "/big"};
  // The 4 MiB body would pass BufferSink's default limit of 1 MiB, so this one allows 8 MiB.
  net::BufferSink sink(8 << 20);
  ASSERT_TRUE(group.Add(1, request, sink));
  // Ten turns of up to 50 ms give the headers and the first piece time to arrive. The exchange has
  // to stay in flight, neither finished nor failed.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(group.Run(50ms).empty());
  EXPECT_TRUE(sink.response().body.empty());
  // Nothing wakes the group here: the next Run asks the hold again, gets false and resumes the
  // transfer.
  holding = false;
  std::vector<net::TransferGroup::Finished> done;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done.empty() && std::chrono::steady_clock::now() < deadline) done = group.Run(100ms);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].result);
  // The full size shows that the piece curl kept during the pause was neither lost nor delivered
  // twice.
  EXPECT_EQ(sink.response().body.size(), std::size_t{4} << 20);
}

TEST(TransferGroupTest, ARemovedExchangeReportsNothing) {
  TestNginx nginx;
  testing_support::WriteFile(nginx.root() / "a", "a");
  net::TransferGroup group({.ca_file = testing_support::SharedTestCA().ca_file()});
  net::Request request{.url = nginx.url() + "/a"};
  net::BufferSink sink;
  ASSERT_TRUE(group.Add(7, request, sink));
  // Removed before any Run or Send, so the exchange is dropped without having been moved on.
  group.Remove(7);
  group.Remove(8);  // unknown: ignored
  EXPECT_EQ(group.size(), 0u);
  // With nothing in flight, Run returns after its first pass and does not wait the 50 ms.
  EXPECT_TRUE(group.Run(50ms).empty());
}

// curl takes its time-outs as a `long`, which holds 32 bits on Windows: a long limit must stay
// long there instead of wrapping.
TEST(CurlTimeoutTest, ClampedToWhatALongHolds) {
  // Passed in as the limit, so the 32-bit case is also tested where a long has 64 bits.
  constexpr std::int64_t kInt32Max = INT32_MAX;
  // A 200 MB file at 100 B/s, with the half-hour cap beside it, and a run three times that size.
  const std::int64_t file_ms = (200LL << 20) / 100 * 1000 + 30 * 60 * 1000;
  struct Case {
    std::chrono::milliseconds timeout;
    std::int64_t long_max;
    long expected;
  };
  // file_ms is 2,097,152,000 + 1,800,000 = 2,098,952,000, just under the 32-bit maximum of
  // 2,147,483,647, so it passes unchanged. Three times that is 6,296,856,000 and is clamped; cut
  // to 32 bits it would become 2,001,888,704, a plausible but shorter time-out that only the exact
  // comparison catches. The negative case has to give 0.
  const Case cases[] = {
      {std::chrono::milliseconds(file_ms), kInt32Max, static_cast<long>(file_ms)},
      {std::chrono::milliseconds(3 * file_ms), kInt32Max, static_cast<long>(kInt32Max)},
      {std::chrono::milliseconds(INT64_MAX), kInt32Max, static_cast<long>(kInt32Max)},
      {std::chrono::milliseconds(0), kInt32Max, 0},
      {std::chrono::milliseconds(-5), kInt32Max, 0},
      {30s, LONG_MAX, 30'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    const long got = net::internal::CurlMilliseconds(c.timeout, c.long_max);
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(got, 0);
  }
}

}  // namespace
