/*
 * Drives App through startup, bridge calls and shutdown, and judges it by the output streams, the
 * config file, the log and the replies. The fixture supplies a fresh working directory, so
 * relative names such as config.json resolve inside it. Startup goes configuration, logger,
 * services; the failing cases stop it at the first or second step to show what still answers. The
 * logger is shared by the whole process, so the fixture resets it around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "logger/logger.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The config file beside the program, in the system's own spelling of a relative path.
const std::string kConfigPath =
    testing_support::kPosixFileSystem ? "./config.json" : ".\\config.json";

// Runs App in a fresh working directory, as a player starting the launcher there would.
class AppTest : public ::testing::Test {
 protected:
  // Runs after the fixture's members are built, so app_ already exists here; TearDown runs before
  // they are destroyed, while the directory is still in place.
  void SetUp() override { logger::testing::Reset(); }
  void TearDown() override { logger::testing::Reset(); }

  // An empty return means that startup reported nothing; a step that fails prints a line beginning
  // "Failed to". The capture must be ended before another can begin, so the pair stays together
  // here.
  std::string StartupCapturingStdout() {
    ::testing::internal::CaptureStdout();
    app_.startup(&shell_);
    return ::testing::internal::GetCapturedStdout();
  }

  // The order of these members matters: the later ones take their paths from dir_, and destruction
  // runs in reverse, so app_ goes before shell_, which startup is given by pointer, and dir_ goes
  // last.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv data_home_{testing_support::kDataHomeVariable,
                                        (dir_ / "data").string()};
  testing_support::ScopedWorkingDirectory cwd_{dir_.path()};
  testing_support::FakeHost shell_;
  app::App app_{[this] {
    core::Settings s = core::Settings::Defaults();
    s.registry_dir = (dir_ / "registry").string();  // never the machine's own
    return s;
  }()};
};

// Without a config file, startup writes one with debug_enabled false. The logs directory is
// checked twice because shutdown must not create it either.
TEST_F(AppTest, FirstStartWritesTheDefaultsAndMakesNoLogDirectory) {
  EXPECT_EQ(StartupCapturingStdout(), "");
  EXPECT_THAT(ReadFile("config.json"), HasSubstr("\"debug_enabled\": false"));
  EXPECT_FALSE(std::filesystem::exists("logs"));
  EXPECT_EQ(app_.ConfigPath(), kConfigPath);
  app_.domReady();
  EXPECT_TRUE(app_.beforeClose());
  app_.shutdown();
  EXPECT_FALSE(std::filesystem::exists("logs"));
}

TEST_F(AppTest, BrokenConfigStopsStartupAndIsLeftUntouched) {
  // The text is cut off inside the literal, so it cannot parse.
  WriteFile("config.json", "{\"debug_enabled\": tru");
  EXPECT_THAT(StartupCapturingStdout(),
              StartsWith("Failed to load config: failed to parse config file: "));
  // Compared byte for byte: writing defaults over a damaged file would lose the accounts stored in
  // it.
  EXPECT_EQ(ReadFile("config.json"), "{\"debug_enabled\": tru");
  // The path is empty because loading failed; where only the logger step fails, it is already set.
  EXPECT_EQ(app_.ConfigPath(), "");
  EXPECT_EQ(logger::Get(), nullptr);
  // The page can show why, and the operations answer at once instead of waiting for start-up.
  EXPECT_THAT(app::Dispatch(app_, "GetStartupError", core::json::Value::array()).result,
              StartsWith("Failed to load config: failed to parse config file: "));
  EXPECT_FALSE(app_.HasAccounts());
  EXPECT_THAT(app_.CheckForUpdates(),
              testing_support::IsErrorWithMessage("game folder not configured"));
  app_.shutdown();  // shut-down still runs cleanly
}

TEST_F(AppTest, AFileNamedLogsStopsStartupAfterTheLoggerStep) {
  WriteFile("config.json", R"({"debug_enabled": true})");
  // An ordinary file holds the name, so the directory of that name cannot be made. With
  // debug_enabled false the logger would not need the directory and startup would not fail here.
  WriteFile("logs", "");
  EXPECT_THAT(StartupCapturingStdout(),
              StartsWith("Failed to initialize logger: failed to create log directory: "));
  EXPECT_EQ(app_.ConfigPath(), kConfigPath);
}

// A start-up that stopped after loading the configuration made no services: every operation that
// needs one answers its area's "not ready" text at once, and those that need only the
// configuration go on working.
TEST_F(AppTest, WithoutServicesEachOperationSaysSoAndTheConfigurationStillServes) {
  // The extra braces around the account make an array of one object; without them the value would
  // be the object itself.
  WriteFile("config.json",
            core::json::WriteCompact(core::json::Value{
                {"debug_enabled", true},
                {"game_folder", (dir_ / "game").string()},
                {"accounts", {{{"id", "id1"}, {"username", "one"}, {"refresh_token", "t1"}}}},
                {"active_account_id", "id1"}}));
  WriteFile("logs", "");  // the logger cannot start: start-up stops before the services
  EXPECT_THAT(StartupCapturingStdout(), StartsWith("Failed to initialize logger: "));

  using Kind = app::BridgeReply::Kind;
  // The answer is a JSON value so that one column can hold a string, a number, an object or null;
  // kind decides whether it is compared with the result or with the error.
  struct Case {
    const char* operation;
    std::string arguments;
    Kind kind;
    core::json::Value answer;  // the result, or the error text
  };
  // Written by the JSON writer because the backslashes of a Windows path need escaping.
  const std::string folder =
      core::json::WriteCompact(core::json::Value::array({(dir_ / "new").string()}));
  // The rows run in order against one App: the limit of 4096 is set before the row that reads it
  // back. Arguments have the right count and types, so each error comes from the operation and not
  // from the binding. The active account must equal id and username exactly, which also proves
  // that the refresh token t1 is left out.
  const Case cases[] = {
      {"StartGame", "[]", Kind::kError, "authentication service not initialized"},
      {"Login", R"(["two", "pw"])", Kind::kError, "authentication service not initialized"},
      {"CheckForUpdates", "[]", Kind::kError, "services not initialised"},
      {"StartUpdate", "[]", Kind::kError, "services not initialised"},
      {"PauseUpdate", "[]", Kind::kError, "services not initialised"},
      {"GetUpdateStatus", "[]", Kind::kResult, "idle"},
      {"UpdateGameFolderQuick", folder, Kind::kError, "manifest service not initialised"},
      {"CheckForLauncherUpdates", "[]", Kind::kError, "autoupdate service not initialized"},
      {"GetLauncherUpdateStatus", "[]", Kind::kResult, "unavailable"},
      {"GetActiveAccount", "[]", Kind::kResult, {{"id", "id1"}, {"username", "one"}}},
      {"SetDownloadSpeedLimit", "[4096]", Kind::kResult, nullptr},
      {"GetDownloadSpeedLimit", "[]", Kind::kResult, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // A new row needs valid JSON in its arguments, since the parsed value is dereferenced at once.
    const auto reply = app::Dispatch(app_, c.operation, *core::json::Parse(c.arguments));
    EXPECT_EQ(reply.kind, c.kind) << reply.error;
    if (c.kind == Kind::kResult) {
      EXPECT_EQ(reply.result, c.answer);
    } else {
      EXPECT_EQ(reply.error, c.answer.get<std::string>());
    }
  }
  // The game folder stayed as it was, and the limit was stored.
  const auto stored = core::json::Parse(ReadFile("config.json"));
  EXPECT_EQ((*stored)["game_folder"], (dir_ / "game").string());
  EXPECT_EQ((*stored)["download_speed_limit"], 4096);
  app_.shutdown();
}

TEST_F(AppTest, LogOnWritesStartAndShutdownLines) {
  WriteFile("config.json", R"({"debug_enabled": true})");
  EXPECT_EQ(StartupCapturingStdout(), "");
  app_.shutdown();
  const std::string log = ReadFile("logs/launcher.log");
  // Each text starts at the bracket that closes the line's prefix and ends at the newline, so the
  // whole message is matched and not just a part of it.
  for (const char* line : {"] Application started successfully\n", "] Application version: 1.1.0\n",
                           "] No accounts found - user will need to login\n",
                           "] Game folder not configured - awaiting user selection\n",
                           "] Application shutting down\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // A rule of 51 equals signs is the last thing shutdown writes.
  EXPECT_THAT(log, ::testing::EndsWith("] " + std::string(51, '=') + "\n"));
}

TEST_F(AppTest, AddressesTakenFromTheEnvironmentAreAnnouncedOnStderrAndInTheLog) {
  WriteFile("config.json", R"({"debug_enabled": true})");
  testing_support::ScopedEnv api("KESTRUNE_API_URL", "https://elsewhere.example/");
  // Built after the variable is set, because FromEnvironment reads it at this point; the fixture's
  // app_ was made earlier from the defaults. The variable ends in a slash, and the announced
  // address does not.
  app::App app(core::Settings::FromEnvironment());
  ::testing::internal::CaptureStderr();
  app.startup(&shell_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Using KESTRUNE_API_URL=https://elsewhere.example from the environment\n");
  app.shutdown();
  EXPECT_THAT(
      ReadFile("logs/launcher.log"),
      HasSubstr("] Using KESTRUNE_API_URL=https://elsewhere.example from the environment\n"));
}

// A release names the variables it ignored once, in the log, and says nothing on stderr.
TEST_F(AppTest, IgnoredVariablesAreNamedOnceInTheLog) {
  WriteFile("config.json", R"({"debug_enabled": true})");
  core::Settings settings = core::Settings::Defaults();
  // Filled in directly, so the test does not depend on which variables the build ignores.
  settings.ignored_environment = {"KESTRUNE_APP_BROWSER", "KESTRUNE_TEST_HOOKS"};
  app::App app(settings);
  ::testing::internal::CaptureStderr();
  app.startup(&shell_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  app.shutdown();
  const std::string log = ReadFile("logs/launcher.log");
  const std::string line =
      "] Ignoring KESTRUNE_APP_BROWSER, KESTRUNE_TEST_HOOKS from the environment: this build takes "
      "no settings from it\n";
  EXPECT_THAT(log, HasSubstr(line));
  // The first and last match coincide only if there is one. Both searches would also agree on a
  // missing line, which is why the check above is needed.
  EXPECT_EQ(log.find(line), log.rfind(line));
}

// Startup is not run, as none of these rows needs it. The binding checks the shape, then the
// count, then the types: [7] has the right count and fails on its type, and is reported as
// argument 1 because positions are counted from one.
TEST_F(AppTest, DispatcherAnswersResultsAndExactErrors) {
  using Kind = app::BridgeReply::Kind;
  struct Case {
    const char* operation;
    const char* arguments;
    Kind kind;
    const char* text;  // the result as JSON, or the error message
  };
  const Case cases[] = {
      {"Greet", R"(["Nos"])", Kind::kResult, R"("Hello Nos, It's show time!")"},
      {"Greet", R"([])", Kind::kBadArguments, "Greet takes 1 argument, got 0"},
      {"Greet", R"(["a", "b"])", Kind::kBadArguments, "Greet takes 1 argument, got 2"},
      {"Greet", R"([7])", Kind::kBadArguments, "Greet: argument 1 must be a string"},
      {"Greet", R"({"name": "x"})", Kind::kBadArguments, "Greet: arguments must be an array"},
      {"Nope", R"([])", Kind::kUnknownOperation, "unknown operation: Nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + c.arguments);
    auto reply = app::Dispatch(app_, c.operation, *core::json::Parse(c.arguments));
    EXPECT_EQ(reply.kind, c.kind);
    if (c.kind == Kind::kResult) {
      // The expected result is parsed first, so its inner quotes are JSON syntax, while error
      // texts are compared as they stand.
      EXPECT_EQ(reply.result, *core::json::Parse(c.text));
    } else {
      EXPECT_EQ(reply.error, c.text);
    }
  }
}

}  // namespace
