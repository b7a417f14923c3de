#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "auth/auth.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using namespace std::chrono_literals;

// A whole-string match by the C++ library's regular expressions: googletest's own on Windows knows
// no "[...]", "+" after a class or "{n}".
MATCHER_P(FullyMatches, pattern, std::string("matches ") + pattern) {
  // regex_match has to cover the whole text, unlike regex_search, so stray characters before or
  // after the pattern fail the match.
  return std::regex_match(std::string(arg), std::regex(pattern));
}

TEST(HandleErrorResponseTest, MessageThenStatusThenShortBodyThenStatusCode) {
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  // 199 bytes is the longest body that gets quoted and 200 the shortest that does not, so these
  // two pin the limit.
  const std::string body199(199, 'x');
  const std::string body200(200, 'x');
  const Case cases[] = {
      // A non-empty "message" wins whatever the status.
      {400, R"({"message":"Benutzername fehlt"})", "Benutzername fehlt"},
      {401, R"({"message":"wrong password"})", "wrong password"},
      {403, R"({"message":"banned until tomorrow"})", "banned until tomorrow"},
      {429, R"({"message":"slow down"})", "slow down"},
      {500, R"({"message":"db down"})", "db down"},
      {404, R"({"message":"no such user","code":7})", "no such user"},
      // Otherwise the status decides.
      {400, "", "invalid request data"},
      {401, "", "authentication failed"},
      {403, R"({"message":""})", "access forbidden"},
      {429, "<html>busy</html>", "too many requests, please try again later"},
      {500, R"({"message":5})", "server error, please try again later"},
      // Otherwise a short body is quoted as it is, a long one is not.
      {404, "not found", "error (status 404): not found"},
      {404, body199, "error (status 404): " + body199},
      {404, body200, "unexpected error (status: 404)"},
      {502, "", "unexpected error (status: 502)"},
      {201, R"({"accessToken":"a"})", R"(error (status 201): {"accessToken":"a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 40)));
    const core::Error error = auth::HandleErrorResponse(c.status, c.body);
    EXPECT_EQ(error.message(), c.message);
    // Only a 401 says the credentials or the token are refused, with a message of its own or not.
    EXPECT_EQ(error.code(),
              c.status == 401 ? core::ErrorCode::kUnauthenticated : core::ErrorCode::kHttpStatus);
  }
}

TEST(DeviceIdentityTest, DeviceIdFallsBackAndHardwareIdIsStable) {
  {
    // An empty value counts as unset, so this clears both names whatever the machine running the
    // test has set. The later guards fill USER and then USERNAME, which wins while USER still says
    // "nos".
    testing_support::ScopedEnv username("USERNAME", "");
    testing_support::ScopedEnv user("USER", "");
    EXPECT_EQ(auth::GetDeviceId(), "unknown-device");
    testing_support::ScopedEnv user2("USER", "nos");
    EXPECT_EQ(auth::GetDeviceId(), "nos");
    testing_support::ScopedEnv username2("USERNAME", "Player");
    EXPECT_EQ(auth::GetDeviceId(), "Player");
  }
  const std::string hwid = auth::GenerateHwid("unknown-device", "KESTRUNE-LNCH-HWID");
  EXPECT_THAT(hwid, FullyMatches("[0-9a-f]{32}"));
  EXPECT_EQ(hwid, auth::GenerateHwid("unknown-device", "KESTRUNE-LNCH-HWID"));
  EXPECT_NE(hwid, auth::GenerateHwid("other-device", "KESTRUNE-LNCH-HWID"));

  // Two ids for one name, made back to back, must differ; the counter in the hashed text sees to
  // that even if the clock has not moved.
  const std::string id1 = auth::GenerateAccountId("alice");
  EXPECT_THAT(id1, FullyMatches("[0-9a-f]{32}"));
  EXPECT_NE(id1, auth::GenerateAccountId("alice"));
}

TEST(ParseRFC3339Test, AcceptsTheFormWithFractionsAndZonesOnly) {
  using namespace std::chrono;
  // Midnight UTC. The three texts below name this instant in different zones, apart from their
  // fractions: 01:30 at +01:30 is 00:00 UTC.
  const auto base = sys_days(2026y / 12 / 16) + 0h;
  EXPECT_EQ(*auth::ParseRFC3339("2026-12-16T00:00:00Z"), base);
  EXPECT_EQ(*auth::ParseRFC3339("2026-12-16T01:30:00.25+01:30"), base + 250ms);
  // 23:00 on the 15th, one hour behind UTC, is midnight on the 16th. Nine digits use the full
  // nanosecond precision.
  EXPECT_EQ(*auth::ParseRFC3339("2026-12-15T23:00:00.123456789-01:00"), base + 123456789ns);
  // The near misses each break a single rule: a space for the T, no zone, month 13, 30 February,
  // hour 24, a point without digits, an offset without its colon.
  for (const char* bad : {"", "2026-12-16", "2026-12-16 00:00:00Z", "2026-12-16T00:00:00",
                          "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-16T24:00:00Z",
                          "2026-12-16T00:00:00.Z", "2026-12-16T00:00:00+0100", "tomorrow",
                          // beyond what the clock holds (it would overflow)
                          "1014-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_THAT(auth::ParseRFC3339(bad), IsErrorWithMessage(HasSubstr("not an RFC 3339"))) << bad;
  }
}

// The game server's API on loopback over HTTPS, answering what each test sets.
class AuthServiceTest : public ::testing::Test {
 protected:
  // The handlers read the answer fields when a request arrives, so a test can assign new ones
  // between calls. They save the request before the answer goes out, so the saved text is there
  // once a successful client call returns.
  void SetUp() override {
    server_.raw().Post("/api/v1/auth/login",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         last_login_body_ = req.body;
                         res.status = login_status_;
                         res.set_content(login_body_, "application/json");
                       });
    server_.raw().Post("/api/v1/auth/refresh",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         last_refresh_body_ = req.body;
                         res.set_content(refresh_body_, "application/json");
                       });
    server_.raw().Post("/api/v1/game/play",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         last_authorization_ = req.get_header_value("Authorization");
                         last_play_body_ = req.body;
                         res.set_content(R"({"gameToken":"game-123"})", "application/json");
                       });
    server_.Start();
  }

  auth::Service NewService(std::chrono::milliseconds timeout = 5s) {
    return auth::Service({.base_url = server_.url(),
                          .ca_file = server_.ca().ca_file(),
                          .hwid_suffix = "KESTRUNE-LNCH-HWID",
                          .timeout = timeout});
  }

  testing_support::TestHttpsServer server_;
  int login_status_ = 200;
  std::string login_body_ =
      R"({"accessToken":"acc","refreshToken":"ref","expiresAt":"2026-12-16T00:00:00.5Z","extra":1})";
  std::string refresh_body_ = R"({"accessToken":"acc2","refreshToken":"ref2"})";
  std::string last_login_body_, last_refresh_body_, last_play_body_, last_authorization_;
};

TEST_F(AuthServiceTest, LoginSendsTheIdentityAndReturnsTheAccount) {
  testing_support::ScopedEnv username("USERNAME", "Player");
  auto svc = NewService();
  auto account = svc.Login("Alice", "pa\"ss");
  ASSERT_THAT(account, IsOk());
  EXPECT_EQ(last_login_body_,
            R"({"username":"Alice","password":"pa\"ss","deviceId":"Player","hwid":")" + svc.hwid() +
                R"("})");
  EXPECT_EQ(account->Username, "Alice");
  EXPECT_EQ(account->AccessToken, "acc");
  EXPECT_EQ(account->RefreshToken, "ref");
  EXPECT_EQ(account->DeviceID, "Player");
  EXPECT_THAT(account->ID, FullyMatches("[0-9a-f]{32}"));
  EXPECT_EQ(account->ExpiresAt, *auth::ParseRFC3339("2026-12-16T00:00:00.5Z"));
}

TEST_F(AuthServiceTest, LoginFailuresNameTheirStep) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {401, R"({"message":"wrong password"})", "wrong password"},
      {200, R"({"accessToken":"a","refreshToken":"r"})",
       "failed to parse expiry time: parsing time \"\": not an RFC 3339 date and time"},
      {200, R"({"accessToken":"a","refreshToken":"r","expiresAt":"soon"})",
       "failed to parse expiry time: parsing time \"soon\": not an RFC 3339 date and time"},
      {200, R"({"accessToken":7})",
       "failed to unmarshal login response: cannot read login response.accessToken: expected a "
       "string, found a number"},
      {200, "[]", "failed to unmarshal login response: expected a JSON object, found an array"},
      // null is an answer without fields: the tokens are empty and the expiry cannot be read.
      {200, "null",
       "failed to parse expiry time: parsing time \"\": not an RFC 3339 date and time"},
      {201, "created", "error (status 201): created"},
  };
  auto svc = NewService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    login_status_ = c.status;
    login_body_ = c.body;
    EXPECT_THAT(svc.Login("alice", "pw"), IsErrorWithMessage(c.message));
  }
}

TEST_F(AuthServiceTest, RefreshRotatesAndPlayGameSendsTheBearerToken) {
  auto svc = NewService();
  EXPECT_EQ(*svc.RefreshTokenOnly("old"), "ref2");
  EXPECT_EQ(last_refresh_body_, R"({"refreshToken":"old","deviceId":")" + svc.DeviceId() +
                                    R"(","hwid":")" + svc.hwid() + R"("})");
  auto tokens = svc.GetAccessToken("old");
  ASSERT_THAT(tokens, IsOk());
  EXPECT_EQ(tokens->AccessToken, "acc2");
  EXPECT_EQ(tokens->RefreshToken, "ref2");

  // The caller decides what an unrotated token means; a null answer is one without fields.
  for (const char* body : {R"({"accessToken":"acc3"})", "null"}) {
    refresh_body_ = body;
    auto rotated = svc.RefreshTokenOnly("old");
    ASSERT_THAT(rotated, IsOk()) << body;
    EXPECT_EQ(*rotated, "") << body;
  }

  EXPECT_EQ(*svc.PlayGame("acc2"), "game-123");
  EXPECT_EQ(last_authorization_, "Bearer acc2");
  EXPECT_EQ(last_play_body_, "");
}

TEST(AuthServiceTransportTest, SilentAndUntrustedServersFailWithTheSendError) {
  // A server that accepts the connection and never answers.
  httplib::Server silent;
  // Three times the client's 200 ms time-out, so the client gives up first, yet short enough for
  // the server to stop quickly.
  silent.Post(".*", [](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(600ms);
  });
  const int port = silent.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { silent.listen_after_bind(); });
  auth::Service svc({.base_url = fmt::format("http://127.0.0.1:{}", port),
                     .ca_file = testing_support::SharedTestCA().ca_file(),
                     .hwid_suffix = "KESTRUNE-LNCH-HWID",
                     .timeout = 200ms});
  const auto started = std::chrono::steady_clock::now();
  auto result = svc.Login("alice", "pw");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_THAT(result,
              IsErrorWithMessage(FullyMatches(
                  "failed to send login request: POST http://127.0.0.1:[0-9]+/api/v1/auth/login: "
                  "Operation timed out after [0-9]+ milliseconds with 0 bytes received")));
  // Wrapping adds the prefix but keeps the code, so callers can still tell a time-out from other
  // failures.
  EXPECT_TRUE(result.error().is(core::ErrorCode::kTimeout));
  EXPECT_THAT(svc.RefreshTokenOnly("t"),
              IsErrorWithMessage(StartsWith("failed to send refresh request: ")));
  EXPECT_THAT(svc.PlayGame("t"), IsErrorWithMessage(StartsWith("failed to send play request: ")));
  // The stop comes first because the thread runs until listening ends. The join is needed too:
  // destroying a thread that is still joinable terminates the program.
  silent.stop();
  thread.join();

  // An HTTPS server whose certificate the trusted CA did not sign.
  testing_support::TempDir dir;
  // This authority signs the server's certificate, while the service below is given the shared one
  // to trust.
  testing_support::TestCA other(dir.path(), "other");
  testing_support::TestHttpsServer stranger(other);
  stranger.Start();
  auth::Service wary({.base_url = stranger.url(),
                      .ca_file = testing_support::SharedTestCA().ca_file(),
                      .hwid_suffix = "KESTRUNE-LNCH-HWID"});
  // The handshake fails before any header arrives, so this is a send error and the server needs no
  // handler.
  EXPECT_THAT(wary.Login("alice", "pw"),
              IsErrorWithMessage(
                  AllOf(StartsWith("failed to send login request: "),
                        // OpenSSL's wording and Schannel's of a refused chain
                        ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("CERT_TRUST")))));
}

TEST(AuthServiceTransportTest, FailuresAfterTheHeadersAreReadFailures) {
  testing_support::TestHttpsServer server;
  // The headers arrive, then the connection closes before the promised body.
  server.raw().Post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    // Promises 100 bytes and gives up on the first call for them.
    res.set_content_provider(100, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  // More than any answer of the API may be.
  server.raw().Post("/api/v1/auth/refresh", [](const httplib::Request&, httplib::Response& res) {
    // The provider does not signal an end, so the body grows until the client stops it: 16 chunks
    // of 64 KiB make 1 MiB, and the next one passes the limit.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(64 << 10, ' ');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.Start();
  auth::Service svc({.base_url = server.url(),
                     .ca_file = server.ca().ca_file(),
                     .hwid_suffix = "KESTRUNE-LNCH-HWID",
                     .timeout = 5s});
  // The headers came through, so sink.started() is true in post and the prefix says read instead
  // of send.
  EXPECT_THAT(svc.Login("alice", "pw"),
              IsErrorWithMessage(StartsWith("failed to read login response: POST " + server.url() +
                                            "/api/v1/auth/login: ")));
  // The whole text is compared: for the size limit, unlike the cut-off body above, no method and
  // URL follow the prefix.
  EXPECT_THAT(svc.RefreshTokenOnly("t"),
              IsErrorWithMessage("failed to read refresh response: response body exceeds the "
                                 "limit of 1 MiB"));
}

}  // namespace
