/*
 * Runs App's account operations against a local HTTPS server and checks three things together: the
 * answers, what config.json holds afterwards, and what the log says. The fixture gives each test a
 * temporary working directory, so the relative paths config.json and logs/launcher.log belong to
 * that test, and an App whose settings point at the fake server. A typical test writes a
 * configuration, runs start-up, calls App directly or through app::Dispatch, then reloads the file
 * to compare it with memory. Tests that depend on a moment within the token refresh install a
 * hook, which the server runs before it answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "core/base64.hpp"
#include "logger/logger.hpp"
#include "platform/data_protection.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The game server's API: passwords and refresh tokens it accepts, rotating each token it sees.
class FakeApi {
 public:
  // The handlers run on the server's own threads, beside the test's thread, so the counter and the
  // hook are touched only under mu_. Any user name is accepted as long as the password is "correct
  // horse".
  FakeApi() {
    server_.raw().Post("/api/v1/auth/login", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
      auto body = *core::json::Parse(req.body);
      std::lock_guard lock(mu_);
      // Counted before the password is judged, so a refused password counts as an exchange too.
      // Comparing the count then shows whether App refused a sign-in by itself or asked the
      // server.
      ++logins_;
      if (body["password"] != "correct horse") {
        res.status = 401;
        res.set_content(R"({"message":"invalid username or password"})", "application/json");
        return;
      }
      // The tokens are built from the user name exactly as it was sent: "Alice" gets
      // refresh-Alice-1, "two" gets refresh-two-1. The doubled braces are fmt's escape for literal
      // ones.
      res.set_content(fmt::format(R"({{"accessToken":"access-{0}","refreshToken":"refresh-{0}-1",)"
                                  R"("expiresAt":"2030-01-01T00:00:00Z"}})",
                                  body["username"].get<std::string>()),
                      "application/json");
    });
    server_.raw().Post(
        "/api/v1/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
          const auto token = (*core::json::Parse(req.body))["refreshToken"].get<std::string>();
          std::function<void()> hook;
          {
            std::lock_guard lock(mu_);
            // The hook is copied under the lock and called after it is released, because a hook
            // may block. One test holds the refresh until a sign-in completes, and the sign-in
            // handler needs mu_ as well; calling the hook under the lock would stall both.
            hook = on_refresh_;
          }
          if (hook) hook();
          // A token that begins with "revoked" gets a 401 with no body. Any other comes back with
          // a "+" added, so good1 becomes good1+ and the number of plus signs tells how often a
          // token was exchanged.
          if (token.starts_with("revoked")) {
            res.status = 401;
            return;
          }
          res.set_content(fmt::format(R"({{"accessToken":"a","refreshToken":"{}+"}})", token),
                          "application/json");
        });
    server_.Start();
  }

  core::Settings settings() const {
    core::Settings s = core::Settings::Defaults();
    s.registry_dir = registry.path().string();  // never the machine's own
    s.api_url = server_.url();
    s.ca_file = server_.ca().ca_file();
    return s;
  }
  testing_support::TempDir registry;
  int logins() {
    std::lock_guard lock(mu_);
    return logins_;
  }
  // The hook runs for every refresh request, before the token is judged, so a revoked token
  // triggers it too. It runs on a server thread: what it captures must outlive the exchange.
  void OnRefresh(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_refresh_ = std::move(hook);
  }

 private:
  testing_support::TestHttpsServer server_;
  std::mutex mu_;
  int logins_ = 0;
  std::function<void()> on_refresh_;
};

class AccountsTest : public ::testing::Test {
 protected:
  // The logger is shared by the whole process, so it is reset on both sides of a test; otherwise a
  // log opened in one test's directory would carry over into the next.
  void SetUp() override { logger::testing::Reset(); }
  void TearDown() override { logger::testing::Reset(); }

  // Runs start-up on the calling thread. It returns only after the token refresh has ended, so a
  // test can check rotated tokens right away. The captured output must be empty because a start-up
  // that stops early prints its reason there.
  void Start(const std::string& config) {
    WriteFile("config.json", config);
    ::testing::internal::CaptureStdout();
    app_.startup(&shell_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  // Reads the file back through config::Load, so the accounts carry usable tokens, while ReadFile
  // shows the raw text. A failed load is recorded as a test failure and yields an empty
  // configuration, which lets the caller go on without dereferencing an error.
  config::Config Saved() {
    auto loaded = config::Load("config.json");
    EXPECT_THAT(loaded, IsOk());
    return loaded.value_or(config::Config{});
  }

  // The order of these members matters. api_ comes first because app_ takes its settings from it,
  // and the directory exists before the environment variable and working directory that refer to
  // it. app_ is last, so it is destroyed first, while the server, the shell and the directory are
  // still there.
  FakeApi api_;
  testing_support::TempDir dir_;
  testing_support::ScopedEnv data_home_{testing_support::kDataHomeVariable,
                                        (dir_ / "data").string()};
  testing_support::ScopedWorkingDirectory cwd_{dir_.path()};
  testing_support::FakeHost shell_;
  app::App app_{api_.settings()};
};

TEST_F(AccountsTest, LoginStoresAccountsUnderTheRules) {
  Start(R"({"debug_enabled": true})");
  auto first = app_.Login("Alice", "correct horse");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Username, "Alice");
  EXPECT_EQ(first->RefreshToken, "refresh-Alice-1");
  ASSERT_THAT(app_.Login("Bob", "correct horse"), IsOk());

  config::Config saved = Saved();
  ASSERT_EQ(saved.Accounts.size(), 2u);
  EXPECT_EQ(saved.ActiveAccountID, first->ID);  // the first account stays active
  EXPECT_EQ(saved.Accounts[1].Username, "Bob");
  // Both tokens issued so far start with "refresh-", so finding no such text shows that they are
  // not stored in the clear. The JSON key refresh_token has an underscore and does not match.
  EXPECT_THAT(ReadFile("config.json"), Not(HasSubstr("refresh-")));

  // Same name in another case, and the limit: refused before any exchange.
  const int before = api_.logins();
  EXPECT_THAT(app_.Login("aLICE", "correct horse"),
              IsErrorWithMessage("account 'aLICE' is already logged in"));
  // A wrong password can only be judged by the server, so this attempt does reach it, and it must
  // add no account.
  EXPECT_THAT(app_.Login("Carol", "wrong"), IsErrorWithMessage("invalid username or password"));
  EXPECT_EQ(Saved().Accounts.size(), 2u);
  ASSERT_THAT(app_.Login("Carol", "correct horse"), IsOk());
  EXPECT_THAT(app_.Login("Dave", "correct horse"),
              IsErrorWithMessage("maximum number of accounts (3) reached"));
  // At the limit of three, a name already signed in still gets the duplicate message and not the
  // limit's, so the name is checked first.
  EXPECT_THAT(app_.Login("bob", "correct horse"),
              IsErrorWithMessage("account 'bob' is already logged in"));
  // Of the five attempts since `before`, two reached the server: Carol's wrong password and her
  // right one. aLICE, Dave and bob were refused without a request.
  EXPECT_EQ(api_.logins(), before + 2);
  EXPECT_FALSE(app_.CanAddAccount());

  // The page gets each account's id and user name, never its refresh token.
  for (const char* operation : {"GetAccounts", "GetActiveAccount"}) {
    auto reply = app::Dispatch(app_, operation, core::json::Value::array());
    // GetAccounts answers with an array and GetActiveAccount with a single object. Alice is both
    // first in the list and active, so one expected value serves for both, and the exact
    // comparison also fails on any extra field.
    const auto& first = reply.result.is_array() ? reply.result[0] : reply.result;
    EXPECT_EQ(first, (core::json::Value{{"id", app_.GetAccounts()[0].ID}, {"username", "Alice"}}))
        << operation;
    EXPECT_EQ(reply.result.dump().find("refresh"), std::string::npos) << operation;
  }
  EXPECT_EQ(app::Dispatch(app_, "Logout", *core::json::Parse(R"(["nope"])")).error,
            "account not found");
}

// An account whose stored token does not unseal here stays, is never refreshed with that text,
// shows as needing a new sign-in, and a sign-in under its name (even at the limit) renews it in
// place and makes it the active one.
TEST_F(AccountsTest, AnAccountWithAnUnreadableTokenWaitsForANewSignIn) {
  std::string damaged = *platform::Protect("lost-token");
  // XOR with a non-zero value is certain to change the byte, so the sealed data no longer matches
  // what was sealed. Encoding happens afterwards, so the text is still valid base64 and the
  // failure comes from unsealing, not from decoding.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);
  const std::string unreadable = core::base64::Encode(damaged);
  std::vector<std::string> refreshed;
  // Counts the refresh requests. The vector needs no lock: the accounts are refreshed one after
  // the other, and it is read only once Start has returned.
  api_.OnRefresh([&] { refreshed.push_back("refresh"); });
  // good1 and good3 stand in the file as plain text and are used as they are; only the token of
  // id2 is sealed data that cannot be opened.
  Start(fmt::format(R"({{"debug_enabled": true, "active_account_id": "id1", "accounts": [
      {{"id": "id1", "username": "one", "refresh_token": "good1"}},
      {{"id": "id2", "username": "Two", "refresh_token": "{}"}},
      {{"id": "id3", "username": "three", "refresh_token": "good3"}}]}})",
                    unreadable));
  EXPECT_EQ(refreshed.size(), 2u);  // one and three only
  const config::Config saved = Saved();
  ASSERT_EQ(saved.Accounts.size(), 3u);
  EXPECT_EQ(saved.Accounts[0].RefreshToken, "good1+");
  EXPECT_EQ(saved.Accounts[1].UnreadableToken, unreadable);
  // The raw file is checked as well: the saves made for the other two accounts must write the
  // unreadable text back unchanged, so that it is not lost or sealed a second time.
  EXPECT_EQ(core::json::Parse(ReadFile("config.json"))->at("accounts")[1]["refresh_token"],
            unreadable);
  EXPECT_THAT(ReadFile("logs/launcher.log"),
              HasSubstr("Account Two needs a new sign-in: its stored token cannot be read here"));

  auto listed = app::Dispatch(app_, "GetAccounts", core::json::Value::array()).result;
  EXPECT_EQ(listed[1],
            (core::json::Value{{"id", "id2"}, {"username", "Two"}, {"needs_sign_in", true}}));
  // The key is left out for an account with a usable token; it is not sent as false.
  EXPECT_FALSE(listed[0].contains("needs_sign_in"));

  // The refused attempt comes first, so the sign-in after it also shows that a wrong password
  // leaves the account there to be renewed.
  EXPECT_THAT(app_.Login("two", "wrong"), IsErrorWithMessage("invalid username or password"));
  auto renewed = app_.Login("two", "correct horse");
  ASSERT_THAT(renewed, IsOk());
  const config::Config after = Saved();
  ASSERT_EQ(after.Accounts.size(), 3u);
  // The renewed record keeps its place at index 1 and the count stays three, so nothing was
  // appended. Its token is refresh-two-1, from the name as typed in this sign-in, not from the
  // stored "Two".
  EXPECT_EQ(after.Accounts[1], *renewed);
  EXPECT_FALSE(after.Accounts[1].NeedsSignIn());
  EXPECT_EQ(after.Accounts[1].RefreshToken, "refresh-two-1");
  EXPECT_EQ(after.ActiveAccountID, renewed->ID);
  // With a usable token the account counts as signed in again, so the ordinary duplicate rule
  // applies, whatever the case of the name.
  EXPECT_THAT(app_.Login("TWO", "correct horse"),
              IsErrorWithMessage("account 'TWO' is already logged in"));
}

// A change whose save fails is not made: the accounts in memory stay those in the file, so a
// later save cannot bring back what the player saw fail. The failure is logged in its own words
// and once more, with the operation's name, where the bridge call is dispatched.
TEST_F(AccountsTest, AnAccountChangeThatCannotBeSavedIsNotMade) {
  Start(R"({"debug_enabled": true})");
  const auto a = *app_.Login("a", "correct horse");
  const auto b = *app_.Login("b", "correct horse");
  // Both sign-ins were saved while the path was still a file, so memory holds two good accounts
  // and only the saves that follow fail.
  std::filesystem::remove("config.json");
  std::filesystem::create_directory("config.json");  // cannot be replaced by a file

  struct Case {
    const char* operation;
    std::string arguments;
    const char* error;     // its start
    const char* own_line;  // the operation's own log line, its start
  };
  // Each case gets as far as the save: "c" would be the third account and so is within the limit,
  // a exists to be signed out, and b is not the active account, so switching to it is a real
  // change.
  const Case cases[] = {
      {"Login", R"(["c", "correct horse"])",
       "failed to save account: ", "] Failed to save config after login: "},
      {"Logout", fmt::format(R"(["{}"])", a.ID),
       "failed to save config: ", "] Failed to save config after logout: "},
      {"SwitchAccount", fmt::format(R"(["{}"])", b.ID),
       "failed to save config: ", "] Failed to save config after account switch: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const auto reply = app::Dispatch(app_, c.operation, *core::json::Parse(c.arguments));
    EXPECT_EQ(reply.kind, app::BridgeReply::Kind::kError);
    EXPECT_THAT(reply.error, ::testing::StartsWith(c.error));
    // These checks read the record in memory. The next case depends on them too, since it needs
    // both accounts present and a still active; hence the assertion that stops the test when the
    // count is off.
    ASSERT_EQ(app_.GetAccounts().size(), 2u);
    EXPECT_EQ(app_.GetActiveAccount()->ID, a.ID);

    // The log grows from case to case. The line searched for names the operation, so one case's
    // line is not taken for another's.
    const std::string log = ReadFile("logs/launcher.log");
    EXPECT_THAT(log, HasSubstr(c.own_line));
    const std::string dispatched =
        fmt::format("] Bridge call {} failed: {}\n", c.operation, reply.error);
    const std::size_t first = log.find(dispatched);
    EXPECT_NE(first, std::string::npos) << log;
    // The search starts one past the first hit, so a hit here means a second copy. If there was no
    // first hit, npos + 1 wraps to 0, the whole log is searched, and only the check above fails.
    EXPECT_EQ(log.find(dispatched, first + 1), std::string::npos) << "logged twice";
  }
}

TEST_F(AccountsTest, LogoutAndSwitchMoveTheActiveAccountAndSave) {
  Start("{}");
  const auto a = *app_.Login("a", "correct horse");
  const auto b = *app_.Login("b", "correct horse");
  const auto c = *app_.Login("c", "correct horse");
  // a signed in first and is active until this switch, so the saved ID shows a real move from a to
  // b.
  ASSERT_THAT(app_.SwitchAccount(b.ID), IsOk());
  EXPECT_EQ(Saved().ActiveAccountID, b.ID);
  EXPECT_THAT(app_.SwitchAccount("missing"), IsErrorWithMessage("account not found"));
  // The failed switch must leave the earlier choice in place rather than clear it.
  EXPECT_EQ(app_.GetActiveAccount()->ID, b.ID);

  ASSERT_THAT(app_.Logout(b.ID), IsOk());  // the active one: the first remaining takes over
  EXPECT_EQ(Saved().ActiveAccountID, a.ID);
  // a is active by now, so this moves the role on once more, to c; signing out c then leaves
  // nobody to take over.
  ASSERT_THAT(app_.Logout(a.ID), IsOk());
  ASSERT_THAT(app_.Logout(c.ID), IsOk());
  EXPECT_FALSE(app_.HasAccounts());
  EXPECT_THAT(app_.GetActiveAccount(), IsErrorWithMessage("no active account"));
  // The test began from an empty object, so after the last sign-out the file must equal a default
  // configuration, with no account and no active ID left behind.
  EXPECT_EQ(Saved(), config::Config{});
}

TEST_F(AccountsTest, StartupRefreshRotatesTokensAndSignsOutRefusedAccounts) {
  WriteFile("config.json", R"({"debug_enabled": true, "accounts": [
      {"id": "id1", "username": "one", "refresh_token": "good1"},
      {"id": "id2", "username": "two", "refresh_token": "revoked2"},
      {"id": "id3", "username": "three", "refresh_token": "good3"}],
      "active_account_id": "id2"})");
  Start(ReadFile("config.json"));
  config::Config saved = Saved();
  ASSERT_EQ(saved.Accounts.size(), 2u);
  // Account two is dropped and three moves up to index 1, so index 1 now holds good3+. two was the
  // active account, so the first one remaining, id1, takes over.
  EXPECT_EQ(saved.Accounts[0].RefreshToken, "good1+");
  EXPECT_EQ(saved.Accounts[1].RefreshToken, "good3+");
  EXPECT_EQ(saved.ActiveAccountID, "id1");
  // shutdown closes the logger as its last step, so the log is complete when it is read.
  app_.shutdown();

  const std::string log = ReadFile("logs/launcher.log");
  EXPECT_THAT(log, HasSubstr("] Refreshing authentication tokens for all accounts...\n"));
  EXPECT_THAT(log, HasSubstr("] Token refreshed successfully for account: one\n"));
  // The 401 came without a body, so the line carries the general "authentication failed". When the
  // server sends a message, that text stands here instead, as "token revoked" does in the next
  // test.
  EXPECT_THAT(log, HasSubstr("] Failed to refresh token for account two: authentication failed. "
                             "Account will be logged out.\n"));
  EXPECT_THAT(log, HasSubstr("] Removing account id2 due to refresh failure\n"));
  // The rotated tokens good1+ and good3+ contain the old ones, so these three searches cover the
  // new tokens as well.
  for (const char* secret : {"good1", "revoked2", "good3"})
    EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(AccountsTest, OnlyARefusedTokenSignsTheAccountOutAtStartup) {
  // A launcher started offline, or while the server is down, keeps every account and its token;
  // only the server's 401 for the token removes one.
  std::promise<void> release;
  // Declared before the server so that it outlives the handler that waits on it.
  const std::shared_future<void> released = release.get_future().share();
  testing_support::TestHttpsServer server;
  server.raw().Post(
      "/api/v1/auth/refresh", [&](const httplib::Request& req, httplib::Response& res) {
        const auto token = (*core::json::Parse(req.body))["refreshToken"].get<std::string>();
        if (token == "stall")
          released.wait_for(std::chrono::seconds(20));  // past the 10 s time-out
        // Only one token is refused with a 401. Everything else, including a stalled request once
        // it resumes, gets a 500, which says nothing about the token itself.
        res.status = token == "rt-revoked-1" ? 401 : 500;
        if (token == "rt-revoked-1")
          res.set_content(R"({"message":"token revoked"})", "application/json");
      });
  server.Start();
  // Starting and stopping a server yields a well-formed address on a port where nothing listens
  // any more, which gives the "connection refused" case.
  testing_support::TestHttpsServer stopped;
  stopped.Start();
  const std::string closed_port = stopped.url();
  stopped.Stop();

  struct Case {
    std::string name;
    std::string api_url;
    std::string token;
    std::string log_line;  // the line that says what became of the account
  };
  // The .invalid domain is reserved and never resolves, so the unknown host needs no network to
  // fail.
  const Case cases[] = {
      {"refused", server.url(), "rt-revoked-1",
       "Failed to refresh token for account one: token revoked. Account will be logged out."},
      {"connection refused", closed_port, "t1", "Keeping the account."},
      {"unknown host", "https://unknown-host.invalid", "t1", "Keeping the account."},
      {"time-out", server.url(), "stall", "Operation timed out"},
      {"server error", server.url(), "t1",
       "Could not refresh token for account one: server error, please try again later. Keeping "
       "the account."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = fmt::format(
        R"({{"debug_enabled": true, "active_account_id": "id1", "accounts": [
             {{"id": "id1", "username": "one", "refresh_token": "{}"}}]}})",
        c.token);
    WriteFile("config.json", stored);
    // Keeps the fixture's temporary registry folder and CA file; only the server's address differs
    // from case to case.
    core::Settings settings = api_.settings();
    settings.api_url = c.api_url;
    {
      // Every case needs a start-up of its own, so it makes its own App and leaves app_ unused.
      // The App is gone before the files are read.
      app::App app(settings);
      app.startup(&shell_);
      app.shutdown();
    }
    const config::Config saved = Saved();
    // The refused account was the only one, so its removal also empties the active ID. In the
    // other cases the account, its old token and its active role must all be unchanged.
    if (c.token == "rt-revoked-1") {
      EXPECT_TRUE(saved.Accounts.empty());
      EXPECT_EQ(saved.ActiveAccountID, "");
    } else {
      ASSERT_EQ(saved.Accounts.size(), 1u);
      EXPECT_EQ(saved.Accounts[0].RefreshToken, c.token);
      EXPECT_EQ(saved.ActiveAccountID, "id1");
    }
    const std::string log = ReadFile("logs/launcher.log");
    EXPECT_THAT(log, HasSubstr(c.log_line));
    // Compares two conditions, so it checks both ways: the removal line must appear for the
    // refused token and must be absent for the others.
    EXPECT_EQ(log.find("Removing account") != std::string::npos, c.token == "rt-revoked-1");
    // Without a fresh log, the "Removing account" line of the first case would still be found in
    // the later ones and fail them.
    std::filesystem::remove("logs/launcher.log");
    logger::testing::Reset();
  }
  // Wakes the stalled handler if it is still waiting, so the server can finish without sitting out
  // the rest of the 20 seconds.
  release.set_value();
}

TEST_F(AccountsTest, EachRotatedTokenIsOnDiskBeforeTheNextExchange) {
  // The server retires a token the moment it answers; a launcher killed during the next exchange
  // must already have saved the new one.
  WriteFile("config.json", R"({"accounts": [
      {"id": "id1", "username": "one", "refresh_token": "good1"},
      {"id": "id2", "username": "two", "refresh_token": "good2"}]})");
  std::vector<std::string> on_disk;
  // Reads the file in the middle of an exchange, as a launcher killed at that moment would leave
  // it. If the load fails, the error's text is recorded instead, so the comparison below shows the
  // cause.
  api_.OnRefresh([&] {
    auto loaded = config::Load("config.json");
    on_disk.push_back(loaded ? loaded->Accounts.at(0).RefreshToken : loaded.error().message());
  });
  Start(ReadFile("config.json"));
  // Both entries are the first account's token: good1 while its own exchange is running, and
  // good1+ by the time the second account's exchange begins.
  EXPECT_THAT(on_disk, ElementsAre("good1", "good1+"));
  // No exchange follows the last account's, so its token is checked in the file after start-up.
  EXPECT_EQ(Saved().Accounts.at(1).RefreshToken, "good2+");
}

TEST_F(AccountsTest, CallsThatArriveBeforeStartupHasReadTheConfigurationWaitForIt) {
  WriteFile("config.json",
            R"({"accounts": [{"id": "id1", "username": "one", "refresh_token": "t1"}]})");
  // The page asks before start-up has begun; it must not see an empty, signed-out launcher.
  auto has_accounts = std::async(std::launch::async, [&] { return app_.HasAccounts(); });
  auto accounts = std::async(std::launch::async, [&] { return app_.GetAccounts(); });
  // Gives both calls time to begin waiting. If one is late it still gets the right answer, so a
  // slow machine cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Start(ReadFile("config.json"));
  EXPECT_TRUE(has_accounts.get());
  EXPECT_EQ(accounts.get().size(), 1u);
  EXPECT_EQ(app_.GetStartupError(), "");
}

TEST_F(AccountsTest, RefreshAnswerWithoutTokenKeepsTheStoredOne) {
  // A server that answers 200 without rotating: the stored token must survive.
  testing_support::TestHttpsServer lazy;
  lazy.raw().Post("/api/v1/auth/refresh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accessToken":"a"})", "application/json");
  });
  lazy.Start();
  // These settings do not come from the fixture, so the registry folder is set here too, inside
  // the test's directory.
  core::Settings settings = core::Settings::Defaults();
  settings.registry_dir = (dir_ / "registry").string();
  settings.api_url = lazy.url();
  settings.ca_file = lazy.ca().ca_file();
  app::App app(settings);
  WriteFile("config.json",
            R"({"accounts": [{"id": "id1", "username": "one", "refresh_token": "keep-me"}]})");
  app.startup(&shell_);
  EXPECT_EQ(Saved().Accounts.at(0).RefreshToken, "keep-me");
}

TEST_F(AccountsTest, LoginDuringTheStartupRefreshLosesNeitherChange) {
  WriteFile("config.json",
            R"({"accounts": [{"id": "id1", "username": "one", "refresh_token": "t1"}],
                               "active_account_id": "id1"})");
  std::promise<void> login_done;
  std::shared_future<void> login_finished = login_done.get_future().share();
  std::promise<void> refresh_started;
  // The hook may run only once, because a second set_value throws. The file holds a single
  // account, so there is one refresh.
  api_.OnRefresh([&] {
    refresh_started.set_value();
    // The sign-in has to be able to save while this exchange is open. A refresh that held the
    // configuration lock while it waited for the server would block Login here.
    login_finished.wait();  // hold the refresh answer until the sign-in has been saved
  });
  std::thread startup([&] { app_.startup(&shell_); });
  refresh_started.get_future().wait();
  auto added = app_.Login("two", "correct horse");
  // The promise is kept and the thread joined before the result is asserted. An assertion that
  // returned earlier would destroy a thread still running, which ends the process.
  login_done.set_value();
  startup.join();
  ASSERT_THAT(added, IsOk());

  config::Config saved = Saved();
  ASSERT_EQ(saved.Accounts.size(), 2u);
  // The new token has to be applied to the record as it stands after the sign-in. Writing back the
  // copy read before the exchange would lose account two.
  EXPECT_EQ(saved.Accounts[0].RefreshToken, "t1+");
  EXPECT_EQ(saved.Accounts[1].Username, "two");
  EXPECT_EQ(saved.ActiveAccountID, "id1");
}

TEST_F(AccountsTest, WithoutConfigurationTheOperationsAnswerTheirDefaults) {
  WriteFile("config.json", "not json");
  ::testing::internal::CaptureStdout();
  // Called directly because Start expects an empty standard output, and this start-up prints why
  // it stopped. Stopping also releases waiting operations, so the calls below answer at once
  // instead of waiting out the start-up time.
  app_.startup(&shell_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(app_.GetAccounts().empty());
  EXPECT_FALSE(app_.HasAccounts());
  // No account is stored, yet the answer is false: without a configuration nothing could be added.
  EXPECT_FALSE(app_.CanAddAccount());
  EXPECT_THAT(app_.Login("a", "b"), IsErrorWithMessage("authentication service not initialized"));
  EXPECT_THAT(app_.Logout("a"), IsErrorWithMessage("configuration not initialized"));
  EXPECT_THAT(app_.SwitchAccount("a"), IsErrorWithMessage("configuration not initialized"));
  EXPECT_THAT(app_.GetActiveAccount(), IsErrorWithMessage("configuration not initialized"));
  // A file that cannot be read as a configuration is left as it is, not replaced by defaults.
  EXPECT_EQ(ReadFile("config.json"), "not json");
}

TEST_F(AccountsTest, SecretsNeverReachTheLog) {
  Start(R"({"debug_enabled": true})");
  ASSERT_THAT(app_.Login("alice", "correct horse"), IsOk());
  // The refused sign-in matters here as well: its password must stay out of the log, although the
  // failure itself is logged with the user name.
  EXPECT_THAT(app_.Login("bob", "wrong password!"),
              IsErrorWithMessage("invalid username or password"));
  app_.shutdown();
  const std::string log = ReadFile("logs/launcher.log");
  EXPECT_THAT(log, HasSubstr("] Attempting login for user: alice\n"));
  EXPECT_THAT(log, HasSubstr("] Login successful for user: alice\n"));
  EXPECT_THAT(log, HasSubstr("] Login failed for user bob: invalid username or password\n"));
  // The token entries are prefixes, so refresh-alice also finds the full refresh-alice-1.
  for (const char* secret : {"correct horse", "wrong password!", "refresh-alice", "access-alice"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace
