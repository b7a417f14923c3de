#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/http_client.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.raw();
    s.Get("/text", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(5000, 'a') + req.get_header_value("Accept-Encoding"),
                      "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
      res.set_content(req.body, "application/octet-stream");
    });
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(800ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "application/octet-stream");
    });
    server_.Start();
  }

  testing_support::TestHttpsServer server_;
};

TEST_F(HttpClientTest, GetsPostsAndUndoesGzip) {
  net::HttpClient http({.timeout = 5s, .ca_file = server_.ca().ca_file()});
  auto got = http.Send({.url = server_.url() + "/text"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 200);
  // gzip was offered and the body arrives decoded.
  EXPECT_EQ(got->body, std::string(5000, 'a') + "gzip");

  auto posted = http.Send({.method = "POST",
                           .url = server_.url() + "/echo",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = R"({"a":1})"});
  ASSERT_THAT(posted, IsOk());
  EXPECT_EQ(posted->status, 201);  // any status is a result, not an error
  EXPECT_EQ(posted->body, R"({"a":1})");
  EXPECT_EQ(posted->header("x-seen-type"), "application/json");
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  net::HttpClient http({.timeout = 5s, .ca_file = server_.ca().ca_file()});
  auto ten = http.Send({.url = server_.url() + "/hop/10"});
  ASSERT_THAT(ten, IsOk());
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = http.Send({.url = server_.url() + "/hop/11"});
  EXPECT_THAT(eleven, IsErrorWithMessage(HasSubstr("Maximum (10) redirects followed")));
}

TEST_F(HttpClientTest, RefusesAServerTheTrustedCADidNotSign) {
  testing_support::TempDir dir;
  testing_support::TestCA other(dir.path(), "other");
  net::HttpClient http({.timeout = 5s, .ca_file = other.ca_file()});
  auto got = http.Send({.url = server_.url() + "/text"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(core::ErrorCode::kNetwork));
  EXPECT_THAT(got.error().message(), StartsWith("GET " + server_.url() + "/text: "));
  EXPECT_THAT(got.error().message(), HasSubstr("certificate"));
}

TEST_F(HttpClientTest, TimeOutsAndCancellationEndTheExchange) {
  net::HttpClient http({.timeout = 200ms, .ca_file = server_.ca().ca_file()});
  auto started = std::chrono::steady_clock::now();
  auto timed_out = http.Send({.url = server_.url() + "/slow"});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(core::ErrorCode::kTimeout));
  EXPECT_THAT(timed_out.error().message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A per-request time-out replaces the client's.
  auto patient = http.Send({.url = server_.url() + "/slow", .timeout = 5s});
  ASSERT_THAT(patient, IsOk());
  EXPECT_EQ(patient->body, "late");

  net::CancelFlag cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  net::HttpClient slow_client({.timeout = 10s, .ca_file = server_.ca().ca_file()});
  auto cancelled = slow_client.Send({.url = server_.url() + "/slow", .cancel = &cancel});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(core::ErrorCode::kCancelled));
  EXPECT_THAT(cancelled.error().message(), HasSubstr("request cancelled"));
}

TEST_F(HttpClientTest, StreamsIntoASinkThatMayStopTheExchange) {
  struct StopAfterStart : net::ResponseSink {
    long status = 0;
    std::int64_t length = 0;
    core::Status OnStart(long s, const net::Headers&, std::int64_t l) override {
      status = s;
      length = l;
      return {};
    }
    core::Status OnData(std::string_view) override { return core::fail("disk full"); }
  } sink;
  net::HttpClient http({.timeout = 5s, .ca_file = server_.ca().ca_file()});
  auto streamed = http.Stream({.url = server_.url() + "/port"}, sink);
  EXPECT_THAT(streamed, IsErrorWithMessage("disk full"));
  EXPECT_EQ(sink.status, 200);
  EXPECT_GT(sink.length, 0);
}

TEST_F(HttpClientTest, ReusesTheConnectionAndServesManyThreads) {
  net::HttpClient http({.timeout = 5s, .ca_file = server_.ca().ca_file()});
  std::set<std::string> ports;
  for (int i = 0; i < 5; ++i) ports.insert(http.Send({.url = server_.url() + "/port"})->body);
  EXPECT_EQ(ports.size(), 1u) << "each sequential request opened a new connection";

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto got = http.Send({.url = server_.url() + "/text"});
        if (got && got->status == 200) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

}  // namespace
