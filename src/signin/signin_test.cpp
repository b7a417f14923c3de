#include "signin/signin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/settings.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/matchers.hpp"

namespace {

using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

// The game server's two sign-in exchanges: a refresh that rotates the token it is given (or is
// refused), and a play ticket for the access token it handed out (or refused).
class FakeApi {
 public:
  FakeApi() {
    server_.raw().Post("/api/v1/auth/refresh", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
      const auto token = (*core::json::Parse(req.body))["refreshToken"].get<std::string>();
      std::lock_guard lock(mu_);
      log_.push_back("refresh " + token);
      if (refuse_refresh_) {
        res.status = 401;
        res.set_content(R"({"message":"invalid or expired refresh token"})", "application/json");
        return;
      }
      res.set_content(
          core::json::Value{{"accessToken", "access-" + token}, {"refreshToken", token + "+"}}
              .dump(),
          "application/json");
    });
    server_.raw().Post(
        "/api/v1/game/play", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          log_.push_back("play " + req.get_header_value("Authorization"));
          if (refuse_play_) {
            res.status = 403;
            res.set_content(R"({"message":"account suspended"})", "application/json");
            return;
          }
          res.set_content(R"({"gameToken":"gt-1"})", "application/json");
        });
    server_.Start();
  }

  std::unique_ptr<auth::Service> Client() const {
    core::Settings settings = core::Settings::Defaults();
    settings.api_url = server_.url();
    settings.ca_file = server_.ca().ca_file();
    return auth::Service::NewService(settings);
  }
  void Refuse(bool refresh, bool play) {
    std::lock_guard lock(mu_);
    refuse_refresh_ = refresh;
    refuse_play_ = play;
  }
  // Adds what the caller saw to the server's log, in the order it happened.
  void Note(std::string event) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(event));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  testing_support::TestHttpsServer server_;
  std::mutex mu_;
  std::vector<std::string> log_;
  bool refuse_refresh_ = false;
  bool refuse_play_ = false;
};

// The rotated refresh token reaches the store before the game token is asked for, so a refused
// play ticket never costs the account its sign-in; a refused refresh stores nothing and asks no
// further.
TEST(GameTokenTest, StoresTheRotatedTokenBeforeAskingForTheGameToken) {
  struct Case {
    const char* name;
    bool refuse_refresh, refuse_play;
    std::string result;  // the game token, or the error
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"both answered",
       false,
       false,
       "gt-1",
       {"refresh r1", "stored r1+", "play Bearer access-r1"}},
      {"play refused",
       false,
       true,
       "failed to start game session: account suspended",
       {"refresh r1", "stored r1+", "play Bearer access-r1"}},
      {"refresh refused",
       true,
       false,
       "failed to authenticate: invalid or expired refresh token",
       {"refresh r1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    api.Refuse(c.refuse_refresh, c.refuse_play);
    auto client = api.Client();
    auto token = signin::GameToken(
        *client, config::Account{"id1", "Ann", "r1"},
        [&](const std::string& refresh_token) { api.Note("stored " + refresh_token); });
    if (c.refuse_refresh || c.refuse_play) {
      EXPECT_THAT(token, IsErrorWithMessage(c.result));
    } else {
      ASSERT_THAT(token, IsOk());
      EXPECT_EQ(*token, c.result);
    }
    EXPECT_EQ(api.Log(), c.events);
  }
}

}  // namespace
