/*
 * Tests the loopback server through real connections, and also the token functions and the
 * platform code that opens addresses. The fixture starts a server on a free port with a fake
 * bridge, two small assets and counting handlers; the tests then talk to it with httplib clients
 * or with a stream reader. Server threads and test threads share the fixture's state, so its
 * counters are atomic. Where a result comes from another thread or process, the tests wait for a
 * signal or poll instead of relying on timing.
 */
#include "shell/loopback_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "platform/open_path.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

const unsigned char kIndex[] = "<!doctype html><p>hello</p>";
const unsigned char kScript[] = "console.log(1)";
// The sizes leave out the zero that ends each string literal, which would otherwise be served as
// content: kScript occupies 15 bytes and 14 are sent.
const Asset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", kIndex, sizeof kIndex - 1},
    {"/assets/app.js", "text/javascript; charset=utf-8", kScript, sizeof kScript - 1},
};

// A bridge with a few operations: Greet answers, Fail fails, Slow waits until released.
struct FakeBridge {
  // The promise is destroyed at once, which makes the future ready with a broken-promise error;
  // wait() does not throw it, so Slow returns immediately unless a test puts in a future of its
  // own.
  std::shared_future<void> release_slow = std::promise<void>().get_future().share();
  // Lets a test wait until a Slow call is really inside the bridge.
  std::atomic<int> slow_started{0};
  std::atomic<int> calls{0};

  // Called on the server's request threads, several at a time, so it touches only atomics and the
  // shared future.
  app::BridgeReply operator()(std::string_view op, const core::json::Value& args) {
    using Kind = app::BridgeReply::Kind;
    // Counted before any check, so unknown operations and bad arguments count too; a call missing
    // from the total never reached the bridge.
    ++calls;
    if (op != "Greet" && op != "Fail" && op != "Slow") {
      return {Kind::kUnknownOperation, nullptr, fmt::format("unknown operation: {}", op)};
    }
    if (!args.is_array()) return {Kind::kBadArguments, nullptr, "arguments must be an array"};
    if (op == "Fail") return {Kind::kError, nullptr, "account not found"};
    if (op == "Slow") {
      ++slow_started;
      release_slow.wait();
      return {Kind::kResult, "slow done", ""};
    }
    if (args.size() != 1 || !args[0].is_string()) {
      return {Kind::kBadArguments, nullptr, "Greet takes 1 argument"};
    }
    return {Kind::kResult, "Hello " + args[0].get<std::string>(), ""};
  }
};

class LoopbackServerTest : public ::testing::Test {
 protected:
  // Sets the assets and the bridge whatever the caller passed, but fills quit and dom_ready only
  // when they are unset, so a test can supply its own handlers.
  void StartServer(ServerOptions options = {}) {
    options.assets = kAssets;
    // FakeBridge cannot be copied because of its atomics, and std::function needs a copyable
    // target; the lambda calls the fixture's object, so the counters stay readable here.
    options.bridge = [this](std::string_view op, const core::json::Value& args) {
      return bridge_(op, args);
    };
    // Must name the same operations as FakeBridge, since the server asks this instead of the
    // bridge when a body is not an array.
    options.bridge_knows = [](std::string_view op) {
      return op == "Greet" || op == "Fail" || op == "Slow";
    };
    if (!options.shell.quit) options.shell.quit = [this] { ++quits_; };
    if (!options.shell.dom_ready) options.shell.dom_ready = [this] { ++dom_ready_; };
    auto started = LoopbackServer::Start(std::move(options));
    ASSERT_THAT(started, IsOk());
    server_ = std::move(*started);
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_->port());
    // An answer that never comes fails the test after ten seconds instead of hanging it.
    client.set_read_timeout(10, 0);
    return client;
  }
  httplib::Headers TokenHeader() { return {{"X-Bridge-Token", server_->token()}}; }
  std::string Host() { return fmt::format("127.0.0.1:{}", server_->port()); }

  FakeBridge bridge_;
  std::atomic<int> quits_{0};
  std::atomic<int> dom_ready_{0};
  // Declared last and so destroyed first: its threads finish while the bridge and the counters
  // they use still exist.
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(LoopbackServerTest, RoutesAnswerWithStatusAndBody) {
  StartServer();
  const std::string good = server_->token();
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    // An empty token sends no token header, and an empty host leaves the client's own Host header
    // in place.
    std::string method, path, token, host, body;
    int status;
    std::string response;  // the exact body, or a prefix ending in "*"
  };
  // The cases also pin down which check wins. The right token does not help with a foreign host,
  // an unknown operation beats an unreadable body, and PUT is refused although its token is right.
  // Errors from an operation or a shell handler have status 200, except for dialog-answer, which
  // uses 400.
  const std::vector<Case> cases = {
      {"call", "POST", "/bridge/Greet", good, "", R"(["Ann"])", 200, R"({"result":"Hello Ann"})"},
      {"failing call", "POST", "/bridge/Fail", good, "", "[]", 200,
       R"({"error":"account not found"})"},
      {"bad arguments", "POST", "/bridge/Greet", good, "", "[1]", 400,
       R"({"error":"Greet takes 1 argument"})"},
      {"body not JSON", "POST", "/bridge/Greet", good, "", "[", 400,
       R"({"error":"Greet: arguments are not valid JSON: *)"},
      {"body not an array", "POST", "/bridge/Greet", good, "", R"({"a":1})", 400,
       R"({"error":"Greet: arguments must be a JSON array"})"},
      {"unknown operation", "POST", "/bridge/Nope", good, "", "[]", 404,
       R"({"error":"unknown operation: Nope"})"},
      {"unknown operation, bad body", "POST", "/bridge/Nope", good, "", "x", 404,
       R"({"error":"unknown operation: Nope"})"},
      {"no token", "POST", "/bridge/Greet", "", "", R"(["Ann"])", 403,
       R"({"error":"forbidden: missing or wrong token"})"},
      {"wrong token", "POST", "/bridge/Greet", std::string(64, 'a'), "", R"(["Ann"])", 403,
       R"({"error":"forbidden: missing or wrong token"})"},
      {"token prefix", "POST", "/bridge/Greet", good.substr(0, 63), "", R"(["Ann"])", 403,
       R"({"error":"forbidden: missing or wrong token"})"},
      {"foreign host", "POST", "/bridge/Greet", good, "evil.example:" + port, R"(["Ann"])", 403,
       R"({"error":"forbidden: unexpected Host header"})"},
      {"host without port", "POST", "/bridge/Greet", good, "127.0.0.1", R"(["Ann"])", 403,
       R"({"error":"forbidden: unexpected Host header"})"},
      {"localhost", "POST", "/bridge/Greet", good, "localhost:" + port, R"(["Bo"])", 200,
       R"({"result":"Hello Bo"})"},
      {"shell route without token", "POST", "/shell/quit", "", "", "[]", 403,
       R"({"error":"forbidden: missing or wrong token"})"},
      {"index", "GET", "/", "", "", "", 200, "<!doctype html><p>hello</p>"},
      {"asset", "GET", "/assets/app.js", "", "", "", 200, "console.log(1)"},
      {"missing asset", "GET", "/assets/none.js", "", "", "", 404, "not found"},
      {"asset, foreign host", "GET", "/", "", "evil.example:" + port, "", 403,
       R"({"error":"forbidden: unexpected Host header"})"},
      {"test route off", "POST", "/test/emit", good, "", R"({"name":"x"})", 404,
       R"({"error":"no such route: /test/emit"})"},
      {"unknown POST route", "POST", "/upload", "", "", "x", 404,
       R"({"error":"no such route: /upload"})"},
      {"other method", "PUT", "/bridge/Greet", good, "", R"(["Ann"])", 405,
       R"({"error":"method PUT is not allowed"})"},
      {"dialog answer, not an object", "POST", "/shell/dialog-answer", good, "", "[1]", 400,
       R"({"error":"dialog-answer takes {\"id\": \u003cinteger\u003e, *)"},
      {"dialog answer, no dialogs", "POST", "/shell/dialog-answer", good, "",
       R"({"id":1,"button":"Yes"})", 400, R"({"error":"no dialog is waiting"})"},
      {"open-url without address", "POST", "/shell/open-url", good, "", "[]", 400,
       R"({"error":"open-url takes one argument, the address"})"},
      {"open-url, not http", "POST", "/shell/open-url", good, "", R"(["file:///etc/passwd"])", 200,
       R"({"error":"cannot open \"file:///etc/passwd\": only http and https *)"},
      // The shell's routes decode their bodies as strictly as the bridge: a wrong type or a
      // missing field never reaches the handler.
      {"open-url, not a string", "POST", "/shell/open-url", good, "", "[7]", 400,
       R"({"error":"open-url takes one argument, the address"})"},
      {"open-url, body not JSON", "POST", "/shell/open-url", good, "", "[", 400,
       R"({"error":"open-url takes one argument, the address"})"},
      {"dialog answer, id not an integer", "POST", "/shell/dialog-answer", good, "",
       R"({"id":"1","button":"Yes"})", 400, R"({"error":"dialog-answer takes *)"},
      {"dialog answer, no button", "POST", "/shell/dialog-answer", good, "", R"({"id":1})", 400,
       R"({"error":"dialog-answer takes *)"},
      {"argument-less route ignores its body", "POST", "/shell/window", good, "", "not json", 200,
       R"({"result":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client = Client();
    httplib::Headers headers;
    if (!c.token.empty()) headers.emplace("X-Bridge-Token", c.token);
    // httplib adds its own Host only when none is given, so this value is what the server sees.
    if (!c.host.empty()) headers.emplace("Host", c.host);
    auto res = c.method == "GET"   ? client.Get(c.path, headers)
               : c.method == "PUT" ? client.Put(c.path, headers, c.body, "application/json")
                                   : client.Post(c.path, headers, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // The star itself is cut off before comparing; it marks messages whose end comes from other
    // code or is too long to repeat.
    if (c.response.ends_with('*')) {
      EXPECT_THAT(res->body, StartsWith(c.response.substr(0, c.response.size() - 1)));
    } else if (!c.response.empty()) {
      EXPECT_EQ(res->body, c.response);
    }
  }
  // The table's /shell/quit request has no token, so the guard must have stopped it before the
  // handler.
  EXPECT_EQ(quits_.load(), 0);
  // The bridge ran only for the token-bearing calls whose body is an array: "call", "failing
  // call", "bad arguments", "unknown operation" and "localhost".
  EXPECT_EQ(bridge_.calls.load(), 5);
}

TEST_F(LoopbackServerTest, ServesAssetsWithTheirTypeAndRanges) {
  StartServer();
  httplib::Client client = Client();
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");

  // Both ends of a byte range are included, so 8-11 asks for four bytes: in "console.log(1)",
  // index 8 is the "l" of "log(".
  auto part = client.Get("/assets/app.js", {{"Range", "bytes=8-11"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "log(");
}

TEST_F(LoopbackServerTest, ShellRoutesReachTheHandlers) {
  std::atomic<int> drags{0};
  ServerOptions options;
  options.shell.drag = [&] {
    ++drags;
    return core::Ok();
  };
  // Covers a handler that fails: its message goes out under the error key, still with status 200.
  options.shell.minimise = [] { return core::Status(core::Fail("no window to minimise")); };
  options.shell.reload = [] { return core::Result<bool>(true); };
  // Differs from the default of true that is used when no handler is set, so the answer shows that
  // this one ran.
  options.shell.in_window = [] { return false; };
  StartServer(std::move(options));
  // One client makes all the calls although the server closes the connection after each answer;
  // httplib connects again when needed.
  httplib::Client client = Client();

  struct Case {
    const char* path;
    std::string body;
  };
  // Functions that return nothing, or a plain success, answer with a null result.
  const std::vector<Case> cases = {
      {"/shell/dom-ready", R"({"result":null})"},
      {"/shell/drag", R"({"result":null})"},
      {"/shell/minimise", R"({"error":"no window to minimise"})"},
      {"/shell/reload", R"({"result":true})"},
      {"/shell/window", R"({"result":false})"},
      {"/shell/quit", R"({"result":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Post(c.path, TokenHeader(), "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
  }
  // Exactly one call each: a request must not run its handler twice. The quit and dom-ready
  // counters come from the handlers StartServer filled in.
  EXPECT_EQ(dom_ready_.load(), 1);
  EXPECT_EQ(drags.load(), 1);
  EXPECT_EQ(quits_.load(), 1);
}

using StreamReader = testing_support::EventStreamReader;

TEST_F(LoopbackServerTest, EventsReachEveryListenerInStreamFormat) {
  StartServer();
  StreamReader first(server_->port(), server_->token());
  StreamReader second(server_->port(), server_->token());
  // The server registers a listener before it writes this first line, so once both have it, the
  // count is 2 and no event emitted below can be missed.
  ASSERT_TRUE(first.WaitFor(": connected"));
  ASSERT_TRUE(second.WaitFor(": connected"));
  ASSERT_EQ(server_->listener_count(), 2u);

  server_->Emit("download_progress", core::json::Value{{"file", "<a&b>"}, {"bytes", 12}});
  const std::string expected =
      "event: download_progress\ndata: {\"file\":\"\\u003ca\\u0026b\\u003e\",\"bytes\":12}\n\n";
  EXPECT_TRUE(first.WaitFor(expected)) << first.text();
  EXPECT_TRUE(second.WaitFor(expected)) << second.text();

  // A name cannot break the stream's framing.
  server_->Emit("bad\nname", nullptr);
  EXPECT_TRUE(first.WaitFor("event: badname\ndata: null\n\n")) << first.text();
}

TEST_F(LoopbackServerTest, EventStreamNeedsTheToken) {
  StartServer();
  httplib::Client client = Client();
  // As long as a real token, so the comparison of the contents has to refuse it, not the length
  // check.
  auto res = client.Get("/events?token=" + std::string(64, '0'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The guard answers before the event route runs, so no listener may have been added.
  EXPECT_EQ(server_->listener_count(), 0u);
}

TEST_F(LoopbackServerTest, ListenerThatLeavesIsDroppedAndNeverBlocksEmit) {
  StartServer();
  {
    // Lives only in this block: its destructor closes the connection while the server still counts
    // the stream.
    StreamReader leaving(server_->port(), server_->token());
    ASSERT_TRUE(leaving.WaitFor(": connected"));
  }  // the reader closes its connection
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server notices a closed peer only when a write fails, and the first write after the close
  // can still succeed, so events are sent repeatedly until the listener is gone.
  while (server_->listener_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    server_->Emit("tick", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->listener_count(), 0u);

  // A listener that stops reading: the connection's buffers fill up, Emit must still return at
  // once, and the listener is dropped once too many events wait for it.
  httplib::Client stuck = Client();
  // Set by the first data that arrives, so the flood below starts only when the stream is open and
  // its reader is blocked.
  std::atomic<bool> stuck_connected{false};
  std::promise<void> unblock;
  auto unblocked = unblock.get_future().share();
  std::thread stuck_thread([&] {
    // httplib calls this on the reading thread; while it is blocked, nothing more is taken from
    // the socket.
    stuck.Get("/events?token=" + server_->token(), [&](const char*, std::size_t) {
      stuck_connected = true;
      unblocked.wait();  // stops reading
      return false;
    });
  });
  while (!stuck_connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 1500 events of 16 KiB are about 24 MB, meant to exceed what the connection buffers, and the
  // count is well above the 1024 that may wait in a queue.
  const std::string big(16 * 1024, 'x');
  // Emit's own cost is serialising the payload (slow in unoptimised builds); what must never add
  // to it is waiting for the reader.
  auto start = std::chrono::steady_clock::now();
  // Times 150 serialisations and multiplies by 10 to estimate the cost of the 1500 below on this
  // machine and build.
  for (int i = 0; i < 150; ++i) static_cast<void>(core::json::WriteCompact(core::json::Value(big)));
  const auto serialising = (std::chrono::steady_clock::now() - start) * 10;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1500; ++i) server_->Emit("big", big);
  // Twice the estimate plus two seconds leaves room for noise: if 150 take 100 ms, the estimate is
  // 1 s and the limit 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, serialising * 2 + std::chrono::seconds(2));
  // The callback then returns false, which cancels the request. Without this the join below would
  // never return.
  unblock.set_value();
  stuck_thread.join();
}

TEST_F(LoopbackServerTest, LongCallDoesNotHoldUpOthersAndStopReportsIt) {
  std::promise<void> release;
  // Replaced before the server starts, so no request thread can be reading the future at the same
  // time.
  bridge_.release_slow = release.get_future().share();
  ServerOptions options;
  // Short, so that Stop gives up while the slow call is still blocked and the test does not sit
  // through the default two seconds.
  options.stop_grace = std::chrono::milliseconds(100);
  StartServer(std::move(options));

  std::thread slow([&] {
    httplib::Client client = Client();
    auto res = client.Post("/bridge/Slow", TokenHeader(), "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"result":"slow done"})");
  });
  while (bridge_.slow_started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Eight more calls at once while the slow one runs.
  std::vector<std::future<std::string>> calls;
  // Each call has its own thread and client, so all eight can be in flight together. The index is
  // captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      httplib::Client client = Client();
      auto res = client.Post("/bridge/Greet", TokenHeader(), fmt::format("[\"{}\"]", i),
                             "application/json");
      return res ? res->body : std::string("no answer");
    }));
  }
  for (int i = 0; i < 8; ++i) {
    // Doubled braces stand for single ones in a fmt string, so i = 3 expects {"result":"Hello 3"};
    // every answer must belong to its own request.
    EXPECT_EQ(calls[i].get(), fmt::format(R"({{"result":"Hello {}"}})", i));
  }

  // Must come before the release, or there would be nothing busy to report. The slow thread still
  // expects its full answer afterwards: Stop gives up waiting but does not cut off a call that is
  // running.
  EXPECT_FALSE(server_->Stop()) << "the slow call was still running";
  release.set_value();
  slow.join();
  server_.reset();  // waits for the slow call's connection to end
}

TEST_F(LoopbackServerTest, TestRouteEmitsWhenEnabled) {
  ServerOptions options;
  options.test_routes = true;
  StartServer(std::move(options));
  // Connected before the first emit, because events are not kept for pages that come later.
  StreamReader reader(server_->port(), server_->token());
  ASSERT_TRUE(reader.WaitFor(": connected"));
  httplib::Client client = Client();
  auto res = client.Post("/test/emit", TokenHeader(),
                         R"({"name":"update_status","payload":"paused"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(reader.WaitFor("event: update_status\ndata: \"paused\"\n\n")) << reader.text();

  // Without a payload the event carries null; without a name nothing is emitted.
  res = client.Post("/test/emit", TokenHeader(), R"({"name":"ping"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(reader.WaitFor("event: ping\ndata: null\n\n")) << reader.text();
  // Each body fails in another way: the name is missing, the name is not a string, the body is not
  // an object. All get the usage text, which replaces the binding's own message.
  for (const char* body : {R"({"payload":1})", R"({"name":3})", "[]"}) {
    SCOPED_TRACE(body);
    res = client.Post("/test/emit", TokenHeader(), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"emit takes {\"name\": ..., \"payload\": ...}"})");
  }
}

TEST_F(LoopbackServerTest, PortInUseIsAClearError) {
  StartServer();
  ServerOptions options;
  // The first server is still running and holds this port, so binding it again has to fail.
  options.port = server_->port();
  options.assets = kAssets;
  EXPECT_THAT(
      LoopbackServer::Start(std::move(options)),
      IsErrorWithMessage(fmt::format(
          "cannot listen on 127.0.0.1:{}: the port is in use or not permitted", server_->port())));
  ServerOptions bad;
  // Refused by the range check before anything is built, so the other options can stay unset.
  bad.port = 70000;
  EXPECT_THAT(LoopbackServer::Start(std::move(bad)),
              IsErrorWithMessage("invalid port 70000: it must be between 0 and 65535"));
}

TEST(TokenTest, NewTokensAreLongRandomAndCompareExactly) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), 64u);
  // Only lower-case digits are made, and the comparison is exact, so a token in upper case would
  // not match.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);

  EXPECT_TRUE(TokenMatches(*a, *a));
  // The refused cases are, in order: same length but other content, one character short, one
  // character long, and two empty strings, which are equal but still do not count as a match.
  EXPECT_FALSE(TokenMatches(*b, *a));
  EXPECT_FALSE(TokenMatches(a->substr(0, 63), *a));
  EXPECT_FALSE(TokenMatches(*a + "0", *a));
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST(OpenUrlTest, OnlyHttpAddressesPass) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The scheme may be in upper case, but a host must follow it and no space or line break may
  // occur. "--help" stands for text that a command-line opener would take as an option.
  const std::vector<Case> cases = {
      {"https://kestrune.example/news/4", true},
      {"HTTP://kestrune.example", true},
      {"http://127.0.0.1:8080/x?y=1#z", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///path", false},
      {"--help", false},
      {"https://a.example/ b", false},
      {"https://a.example/\nb", false},
      {"ftp://a.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Only the check is called, so no browser opens while the tests run.
    EXPECT_EQ(platform::CheckBrowserUrl(c.url).has_value(), c.ok);
  }
}

TEST(OpenUrlTest, OpenerGetsTheAddressAsOneArgumentWithoutAShell) {
  testing_support::TempDir dir;
  const auto record = dir / "argv.txt";
  // Has the name of the usual Linux opener, so a lookup through the PATH set below finds this
  // script first.
  const auto opener = dir / "xdg-open";
  // The script writes each argument followed by a bar, so the number of bars shows how many it
  // got. It writes to a temporary name and then renames, so the polling loop never sees a
  // half-written record.
  testing_support::WriteFile(opener,
                             fmt::format("#!/bin/sh\nprintf '%s|' \"$@\" > '{}.tmp'\n"
                                         "mv '{}.tmp' '{}'\n",
                                         record.string(), record.string(), record.string()));
  ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
  // The system directories stay in the path because the script itself needs mv.
  testing_support::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  // If a shell did run the command inside the address, its file would land in this directory,
  // where the check below looks for it.
  testing_support::ScopedWorkingDirectory cwd(dir.path());

  // Holds a command substitution, a semicolon and backticks but no space, which the address check
  // would refuse; ${IFS} would expand to a separator only in a shell.
  const std::string url = "https://kestrune.example/?q=$(touch${IFS}pwned);echo`id`";
  ASSERT_THAT(platform::OpenUrl(url), IsOk());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The record is written by another process, so its appearance is polled for, with a limit of ten
  // seconds.
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One bar at the very end proves a single argument, unchanged to the last character.
  EXPECT_EQ(testing_support::ReadFile(record), url + "|");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // OpenUrl makes the check itself, so a caller that skipped CheckBrowserUrl is refused as well.
  EXPECT_THAT(platform::OpenUrl("file:///etc/passwd"),
              IsErrorWithMessage(HasSubstr("only http and https")));
}

}  // namespace
}  // namespace shell
