/*
 * Drives net::HttpClient against an HTTPS server that the fixture starts for each test, with one
 * path for each behaviour needed: redirects, delays, endless, compressed or broken bodies. The
 * tests build their own clients, since time-outs, the trusted CA and body limits are client
 * options. Results are checked through Send where the whole answer matters and through Stream
 * where it matters when the sink is called. Several checks rest on timing, so the handlers' delays
 * and the clients' time-outs must be changed together.
 */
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
    // Ends the body with the Accept-Encoding it received, so a test can read from the answer what
    // the client offered.
    s.Get("/text", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(5000, 'a') + req.get_header_value("Accept-Encoding"),
                      "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
      res.set_content(req.body, "application/octet-stream");
    });
    // /hop/n takes exactly n redirects to arrive: /hop/3 goes to 2, 1 and 0, and only /hop/0
    // answers 200.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the 200 ms time-outs used below and well within those of 5 s, so the same path
      // serves both outcomes. The sleep comes before any header is sent.
      std::this_thread::sleep_for(800ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The client's port identifies its connection: two answers with the same port came over the
      // same one.
      res.set_content(std::to_string(req.remote_port), "application/octet-stream");
    });
    // Announces two MiB.
    s.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
      // The binary type keeps the server from compressing the body, so its Content-Length reaches
      // the client. For a compressed body the client reports the length as -1 and the early
      // refusal could not be tested.
      res.set_content(std::string(2 << 20, 'x'), "application/octet-stream");
    });
    // Never ends, and says nothing of its length.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         const std::string chunk(64 << 10, 'e');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    // Four MiB of zeros that travel as a few KiB of gzip.
    s.Get("/zeros", [](const httplib::Request&, httplib::Response& res) {
      // A text type, which the server compresses when gzip is offered.
      res.set_content(std::string(4 << 20, '0'), "text/plain");
    });
    // The headers arrive, then the connection closes before the first byte of the body.
    s.Get("/broken-body", [](const httplib::Request&, httplib::Response& res) {
      // Promises 1000 bytes, and the provider gives up on its first call.
      res.set_content_provider(1000, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    // Comes last, so that no request can arrive before its handler is registered.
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
  // The server set this as X-Seen-Type; the lower-case lookup shows that header() ignores case,
  // and the value that the request's own header was sent.
  EXPECT_EQ(posted->header("x-seen-type"), "application/json");
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  net::HttpClient http({.timeout = 5s, .ca_file = server_.ca().ca_file()});
  // Exactly at the default max_redirects of 10; /hop/11 below needs one more and fails.
  auto ten = http.Send({.url = server_.url() + "/hop/10"});
  ASSERT_THAT(ten, IsOk());
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = http.Send({.url = server_.url() + "/hop/11"});
  EXPECT_THAT(eleven, IsErrorWithMessage(HasSubstr("Maximum (10) redirects followed")));
}

TEST_F(HttpClientTest, RefusesAServerTheTrustedCADidNotSign) {
  testing_support::TempDir dir;
  testing_support::TestCA other(dir.path(), "other");
  // Trusts only the other CA, so the TLS handshake fails before any request is sent. CodeFor has
  // no case of its own for that and gives kNetwork.
  net::HttpClient http({.timeout = 5s, .ca_file = other.ca_file()});
  auto got = http.Send({.url = server_.url() + "/text"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(core::ErrorCode::kNetwork));
  EXPECT_THAT(got.error().message(), StartsWith("GET " + server_.url() + "/text: "));
  // curl's OpenSSL words it "certificate"; with Schannel checking against the CA file it names
  // the chain's trust error.
  EXPECT_THAT(got.error().message(),
              ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("CERT_TRUST")));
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
    // Raises the flag while the server still sleeps, so the exchange is under way when curl's
    // progress callback finds it set. Stream's check before the perform is not what ends it.
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  net::HttpClient slow_client({.timeout = 10s, .ca_file = server_.ca().ca_file()});
  auto cancelled = slow_client.Send({.url = server_.url() + "/slow", .cancel = &cancel});
  // Must come before the ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(core::ErrorCode::kCancelled));
  EXPECT_THAT(cancelled.error().message(), HasSubstr("request cancelled"));
}

TEST_F(HttpClientTest, StreamsIntoASinkThatMayStopTheExchange) {
  // Accepts the start and refuses the first piece of body, so that both calls are seen and the
  // error comes from OnData.
  struct StopAfterStart : net::ResponseSink {
    long status = 0;
    std::int64_t length = 0;
    core::Status OnStart(long s, const net::Headers&, std::int64_t l) override {
      status = s;
      length = l;
      return {};
    }
    core::Status OnData(std::string_view) override { return core::Fail("disk full"); }
  } sink;
  net::HttpClient http({.timeout = 5s, .ca_file = server_.ca().ca_file()});
  auto streamed = http.Stream({.url = server_.url() + "/port"}, sink);
  // A refused piece also makes curl report a write error of its own. Stream returns the sink's
  // error first, without the method and URL put before curl's messages.
  EXPECT_THAT(streamed, IsErrorWithMessage("disk full"));
  EXPECT_EQ(sink.status, 200);
  EXPECT_GT(sink.length, 0);
}

TEST_F(HttpClientTest, BodiesPastTheLimitStopTheExchangeWithAnErrorNamingIt) {
  struct Case {
    const char* path;
    // Zero in either limit means that level sets none; a request's non-zero limit wins over the
    // client's.
    std::int64_t client_limit;
    std::int64_t request_limit;
    bool buffered;  // through Send, else streamed into a sink that keeps nothing
    // Null when the exchange is to succeed.
    const char* message;
  };
  // The limits act in three places. Exchange::Start refuses an announced 2 MiB against 1 MiB;
  // Exchange::Deliver counts bodies without a usable length, so 512 KiB is passed only after eight
  // full 64 KiB chunks; and with no limit set, Send's BufferSink applies its default of 1 MiB. The
  // message names the largest unit that divides the limit evenly, so 1000 stays in bytes.
  const Case cases[] = {
      // A client limit, refused from the announced length before the body is read.
      {"/announced", 1 << 20, 0, true, "response body exceeds the limit of 1 MiB"},
      // A request's limit replaces the client's, whichever is larger.
      {"/announced", 1 << 20, 3 << 20, true, nullptr},
      {"/announced", 0, 1000, false, "response body exceeds the limit of 1000 bytes"},
      // No length: counted as it arrives; an endless body ends quickly.
      {"/endless", 0, 512 << 10, false, "response body exceeds the limit of 512 KiB"},
      // Counted after decompression.
      {"/zeros", 1 << 20, 0, false, "response body exceeds the limit of 1 MiB"},
      // A buffered answer is bounded even when neither sets a limit.
      {"/endless", 0, 0, true, "response body exceeds the limit of 1 MiB"},
      {"/zeros", 0, 0, true, "response body exceeds the limit of 1 MiB"},
  };
  // Accepts everything, so only the client's own limit can stop the exchange.
  struct Discard : net::ResponseSink {
    bool started = false;
    core::Status OnStart(long, const net::Headers&, std::int64_t) override {
      started = true;
      return {};
    }
    core::Status OnData(std::string_view) override { return {}; }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} client {} request {}", c.path, c.client_limit, c.request_limit));
    net::HttpClient http(
        {.timeout = 10s, .ca_file = server_.ca().ca_file(), .max_body_bytes = c.client_limit});
    const net::Request request{.url = server_.url() + c.path, .max_body_bytes = c.request_limit};
    const auto started = std::chrono::steady_clock::now();
    core::Result<long> result;
    if (c.buffered) {
      auto got = http.Send(request);
      // Brings Send's outcome into Stream's form, so both kinds of case share the checks below.
      result = got ? core::Result<long>(got->status) : core::Fail(got.error());
    } else {
      Discard sink;
      result = http.Stream(request, sink);
      // Holds for an announced length over the limit too, because Start calls OnStart before it
      // compares the length.
      EXPECT_TRUE(sink.started) << "the answer had begun";
    }
    if (c.message == nullptr) {
      EXPECT_THAT(result, IsOk());
    } else {
      EXPECT_THAT(result, IsErrorWithMessage(c.message));
      EXPECT_TRUE(result.error().is(core::ErrorCode::kInvalidInput));
    }
    // Half the client's time-out, so an endless body must have been ended by the limit and not by
    // the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(HttpClientTest, TheSinkStartsWithTheFinalHeadersSoAFailureAfterThemIsAReadFailure) {
  net::HttpClient http({.timeout = 2s, .ca_file = server_.ca().ca_file()});
  // The body breaks off after the headers: read failure.
  net::BufferSink broken;
  EXPECT_THAT(http.Stream({.url = server_.url() + "/broken-body"}, broken),
              IsErrorWithMessage(HasSubstr("/broken-body: ")));
  // The blank line after the headers starts the sink, without waiting for a first byte of body.
  // This is what lets FetchPieces choose between its `read` and `send` wordings.
  EXPECT_TRUE(broken.started());
  EXPECT_EQ(broken.response().status, 200);

  // The server answers nothing within the time-out: send failure.
  net::BufferSink late;
  EXPECT_THAT(http.Stream({.url = server_.url() + "/slow", .timeout = 200ms}, late),
              IsErrorWithMessage(HasSubstr("timed out")));
  EXPECT_FALSE(late.started());

  // Redirects are followed before the sink hears of the answer, and an empty body still starts it.
  net::BufferSink redirected;
  ASSERT_THAT(http.Stream({.url = server_.url() + "/hop/3"}, redirected), IsOk());
  // Not the 302 of a hop: a 3xx answer with a Location header is not taken as final.
  EXPECT_EQ(redirected.response().status, 200);
  EXPECT_EQ(redirected.response().body, "arrived");
  net::BufferSink head;
  // The announced 2 MiB is over this sink's default 1 MiB limit, yet the exchange succeeds:
  // BufferSink only caps its reservation by the length and counts the bytes that arrive, here
  // none.
  ASSERT_THAT(http.Stream({.method = "HEAD", .url = server_.url() + "/announced"}, head), IsOk());
  EXPECT_TRUE(head.started());
  EXPECT_EQ(head.response().header("content-length"), std::to_string(2 << 20));
}

TEST_F(HttpClientTest, ReusesTheConnectionAndServesManyThreads) {
  net::HttpClient http({.timeout = 5s, .ca_file = server_.ca().ca_file()});
  std::set<std::string> ports;
  // Each request returns its handle before the next one borrows, and the pool hands out the last
  // one returned, connection included. The set therefore keeps a single port.
  for (int i = 0; i < 5; ++i) ports.insert(http.Send({.url = server_.url() + "/port"})->body);
  EXPECT_EQ(ports.size(), 1u) << "each sequential request opened a new connection";

  // Atomic because all the threads add to it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The threads share one client, so exchanges that overlap must each borrow a handle of their
    // own while sharing DNS answers and TLS sessions.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto got = http.Send({.url = server_.url() + "/text"});
        if (got && got->status == 200) ++good;
        if (!got) ADD_FAILURE() << got.error().message();  // says why, e.g. a time-out
      }
    });
  }
  // Every thread uses `http` and `good` by reference, so all must end before the count is read and
  // the locals go away. 6 threads of 5 requests make the 30.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

}  // namespace
