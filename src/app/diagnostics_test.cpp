
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "logger/logger.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Waits until another process has written a whole line to the file.
bool WaitForFile(const fs::path& path) {
  // Gives up after ten seconds. The steady clock keeps the limit right if the system time changes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The final newline marks the record as complete; the file may exist earlier, empty or half
    // written.
    if (fs::exists(path) && ReadFile(path).ends_with('\n')) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::testing::Reset();
    // A stand-in for xdg-open that records the argument it was given.
    WriteFile(bin_ / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir_ / "opened.txt").string() + "\"\n");
    // Without the execute bit the script could not be started as a program.
    testing_support::SetMode(bin_ / "xdg-open", 0755);
  }
  void TearDown() override {
    // The App goes first, while the logger it may still write to exists.
    app_.reset();
    logger::testing::Reset();
  }

  // The file has to be written before startup reads it. Output on stdout is captured and dropped,
  // so a start-up failure shows only in the checks that follow.
  void Start(const core::json::Value& config) {
    WriteFile(dir_ / "config.json", config.dump());
    core::Settings settings = core::Settings::Defaults();
    settings.registry_dir = (dir_ / "registry").string();
    app_ = std::make_unique<app::App>(settings);
    ::testing::internal::CaptureStdout();
    app_->startup(&shell_);
    ::testing::internal::GetCapturedStdout();
  }
  // Reads the file and not the App, to prove that the setting was stored. A missing key counts as
  // false.
  bool SavedDebug() const {
    return core::json::Parse(ReadFile(dir_ / "config.json"))->value("debug_enabled", false);
  }

  testing_support::TempDir dir_;
  const fs::path bin_ = dir_ / "bin";
  testing_support::ScopedEnv data_home_{testing_support::kDataHomeVariable,
                                        (dir_ / "data").string()};
  // Only the recording opener is found: the system's own must never run in a test. Windows opens
  // files through its shell, not a program on the path, and its programs find their DLLs there.
  testing_support::ScopedEnv path_{
      "PATH", testing_support::kPosixFileSystem ? bin_.string() : std::string(std::getenv("PATH"))};
  testing_support::ScopedWorkingDirectory cwd_{dir_.path()};
  testing_support::FakeHost shell_;
  // Held by pointer so that one test can destroy the App and build another, as a new launch would.
  std::unique_ptr<app::App> app_;
};

// Switching the log on when it started off is stored, opens nothing now, and logs from the next
// launch on.
TEST_F(DiagnosticsTest, SwitchingTheLogOnTakesEffectAtTheNextLaunch) {
  Start({{"debug_enabled", false}});
  EXPECT_FALSE(app_->GetDebugEnabled());
  EXPECT_FALSE(app_->IsLogFileActive());
  ASSERT_THAT(app_->SetDebugEnabled(true), IsOk());
  EXPECT_TRUE(app_->GetDebugEnabled());
  EXPECT_TRUE(SavedDebug());
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  // The page tells the player that nothing is written before the next launch.
  EXPECT_FALSE(app_->IsLogFileActive());

  app_.reset();
  logger::testing::Reset();
  Start(*core::json::Parse(ReadFile(dir_ / "config.json")));
  EXPECT_THAT(ReadFile(dir_ / "logs/launcher.log"),
              HasSubstr("] Application started successfully\n"));
  EXPECT_TRUE(app_->IsLogFileActive());

  // Off while writing: later lines are dropped at once, the file stays.
  ASSERT_THAT(app_->SetDebugEnabled(false), IsOk());
  const std::string before = ReadFile(dir_ / "logs/launcher.log");
  ASSERT_THAT(app_->SetDebugEnabled(false), IsOk());
  EXPECT_EQ(ReadFile(dir_ / "logs/launcher.log"), before);
  EXPECT_FALSE(SavedDebug());
  EXPECT_FALSE(app_->IsLogFileActive());
  ASSERT_THAT(app_->SetDebugEnabled(true), IsOk());
  EXPECT_TRUE(app_->IsLogFileActive());
  EXPECT_THAT(ReadFile(dir_ / "logs/launcher.log"), HasSubstr("] Debug logging enabled\n"));
}

TEST_F(DiagnosticsTest, TheDebugSwitchFailsClearly) {
  Start({{"debug_enabled", true}});
  // Done after start-up has read the file, so only the later save fails.
  fs::remove(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json");  // cannot be replaced by a file
  EXPECT_THAT(app_->SetDebugEnabled(false),
              IsErrorWithMessage(StartsWith("failed to save configuration: ")));
  // The choice stays in effect for this run.
  EXPECT_FALSE(app_->GetDebugEnabled());

  app_.reset();
  logger::testing::Reset();
  // The directory put in the way has to go before a file can take its name.
  fs::remove(dir_ / "config.json");
  WriteFile(dir_ / "config.json", "{broken");
  // Built by hand because Start can only write valid JSON. With no configuration loaded, reading
  // the switch gives false and setting it is an error.
  app_ = std::make_unique<app::App>(core::Settings::Defaults());
  ::testing::internal::CaptureStdout();
  app_->startup(&shell_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(app_->GetDebugEnabled());
  EXPECT_THAT(app_->SetDebugEnabled(true), IsErrorWithMessage("configuration not initialised"));
}

// The stored limit reaches the engine at start-up; a change through the bridge is stored and
// reaches it at once; a failed save changes nothing.
TEST_F(DiagnosticsTest, TheDownloadSpeedLimitIsStoredAndHandedToTheEngine) {
  // Reads the stored value from disk; a missing key reads as 0.
  auto saved_limit = [&]() -> std::int64_t {
    return core::json::Parse(ReadFile(dir_ / "config.json"))->value("download_speed_limit", 0);
  };
  // 2 << 20 is 2097152, and divided by 1048576 that gives the 2.00 MB/s in the log. In the same
  // way 524288 gives 0.50.
  Start({{"debug_enabled", true}, {"download_speed_limit", 2 << 20}});
  EXPECT_EQ(app_->GetDownloadSpeedLimit(), 2 << 20);
  EXPECT_THAT(ReadFile(dir_ / "logs/launcher.log"),
              HasSubstr("] Download speed limit set to 2.00 MB/s\n"));

  // Goes through the dispatcher with JSON text, so the argument checks of the bridge are tested
  // too.
  auto call = [&](const char* op, const char* args) {
    return app::Dispatch(*app_, op, *core::json::Parse(args));
  };
  EXPECT_EQ(call("SetDownloadSpeedLimit", "[524288]").kind, app::BridgeReply::Kind::kResult);
  EXPECT_EQ(call("GetDownloadSpeedLimit", "[]").result, 524288);
  EXPECT_EQ(saved_limit(), 524288);
  EXPECT_THAT(ReadFile(dir_ / "logs/launcher.log"),
              HasSubstr("] Download speed limit set to 0.50 MB/s\n"));
  // The two refusals come from different places: 1.5 is not an integer and stops in the bridge,
  // while -1 converts and is refused by App itself.
  EXPECT_EQ(call("SetDownloadSpeedLimit", "[1.5]").error,
            "SetDownloadSpeedLimit: argument 1 must be an integer");
  EXPECT_EQ(call("SetDownloadSpeedLimit", "[-1]").error, "download speed limit cannot be negative");

  // Zero means no limit, and the key is then left out of the file instead of being stored as 0.
  ASSERT_THAT(app_->SetDownloadSpeedLimit(0), IsOk());
  EXPECT_THAT(ReadFile(dir_ / "config.json"), Not(HasSubstr("download_speed_limit")));
  EXPECT_THAT(ReadFile(dir_ / "logs/launcher.log"), HasSubstr("] Download speed limit off\n"));

  fs::remove(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json");  // cannot be replaced by a file
  EXPECT_THAT(app_->SetDownloadSpeedLimit(1 << 20),
              IsErrorWithMessage(StartsWith("failed to save configuration: ")));
  // The limit is still the 0 set before, not 1 << 20. The debug switch differs: it keeps the new
  // choice when the save fails.
  EXPECT_EQ(app_->GetDownloadSpeedLimit(), 0);
}

TEST_F(DiagnosticsTest, TheLogFileIsMadeWhenMissingNeverEmptiedAndOpened) {
  if (!testing_support::kPosixFileSystem) {
    GTEST_SKIP()
        << "the opener here is a stand-in xdg-open script; Windows opens through the shell";
  }
  Start({{"debug_enabled", false}});
  const fs::path log = dir_ / "logs/launcher.log";
  ASSERT_THAT(app_->OpenLogFile(), IsOk());
  EXPECT_TRUE(fs::exists(log));
  // The new file stays empty because logging is off, so even the line about creating it is
  // dropped.
  EXPECT_EQ(fs::file_size(log), 0u);
  ASSERT_TRUE(WaitForFile(dir_ / "opened.txt"));
  // The script prints one line per argument, so a single line proves that the path arrived whole
  // and alone.
  EXPECT_EQ(ReadFile(dir_ / "opened.txt"), fs::canonical(log).string() + "\n");

  // An existing log must keep its bytes when it is opened again.
  WriteFile(log, "[2025-01-01 00:00:00.000] earlier run\n");
  ASSERT_THAT(app_->OpenLogFile(), IsOk());
  EXPECT_EQ(ReadFile(log), "[2025-01-01 00:00:00.000] earlier run\n");
}

TEST_F(DiagnosticsTest, TheLogFileOpensThroughTheOpenerOrFailsClearly) {
  if (!testing_support::kPosixFileSystem) {
    GTEST_SKIP()
        << "the opener here is a stand-in xdg-open script; Windows opens through the shell";
  }
  Start({{"debug_enabled", true}});
  // A log that was on from the start is the logger's own file.
  fs::remove(bin_ / "xdg-open");
  // PATH holds nothing but the test's own folder, so with the script removed there is no opener to
  // find.
  EXPECT_THAT(app_->OpenLogFile(), IsErrorWithMessage(StartsWith("failed to open log file: ")));
  EXPECT_THAT(ReadFile(dir_ / "logs/launcher.log"), HasSubstr("] Failed to open log file: "));
  // The logger had already made the file, so EnsureLogFile returned before its creation step.
  EXPECT_THAT(ReadFile(dir_ / "logs/launcher.log"), Not(HasSubstr("] Log file created")));

  app_.reset();
  logger::testing::Reset();
  // A file now blocks the log directory. Debug is off in the next start, so start-up does not fail
  // on it and the error comes from OpenLogFile.
  fs::remove_all(dir_ / "logs");
  WriteFile(dir_ / "logs", "a file where the folder belongs");
  Start({{"debug_enabled", false}});
  EXPECT_THAT(app_->OpenLogFile(),
              IsErrorWithMessage(StartsWith("failed to create log directory: ")));
}

// The game's configuration tool: started from the game folder with no arguments and the
// launcher's environment, not waited for.
TEST_F(DiagnosticsTest, TheConfigurationToolStartsInTheGameFolder) {
  // The space in the name shows that the path is not split on its way to the tool.
  const fs::path game = dir_ / "My Game";
  fs::create_directories(game);
  Start({{"game_folder", game.string()}});
  EXPECT_THAT(app_->OpenNostaleConfig(),
              IsErrorWithMessage("NtConfig.exe not found in the selected game folder"));

  fs::copy_file(KESTRUNE_NTCONFIG_STANDIN, game / "NtConfig.exe");
  if (testing_support::kPosixFileSystem) {  // Windows files have no execute bit
    // The file exists but cannot be executed, which separates a failed launch from a missing tool.
    testing_support::SetMode(game / "NtConfig.exe", 0644);
    EXPECT_THAT(app_->OpenNostaleConfig(),
                IsErrorWithMessage(StartsWith("failed to launch NtConfig.exe: ")));
  }

  testing_support::SetMode(game / "NtConfig.exe", 0755);
  // Set in this process just before the launch, so the tool can see it only by inheriting the
  // launcher's environment.
  testing_support::ScopedEnv marker("KESTRUNE_TEST_MARKER", "from the launcher");
  auto reply = app::Dispatch(*app_, "OpenNostaleConfig", core::json::Value::array());
  ASSERT_EQ(reply.kind, app::BridgeReply::Kind::kResult) << reply.error;
  // The tool is started detached, so the reply can arrive before its record is written.
  ASSERT_TRUE(WaitForFile(game / "ntconfig-stand-in.log"));
  auto record = core::json::Parse(ReadFile(game / "ntconfig-stand-in.log"));
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ((*record)["working_directory"], game.string());
  EXPECT_EQ((*record)["arguments"], core::json::Value::array());
  EXPECT_EQ((*record)["environment"]["KESTRUNE_TEST_MARKER"], "from the launcher");
}

TEST_F(DiagnosticsTest, TheConfigurationToolNeedsAGameFolder) {
  Start({{"game_folder", ""}});
  // RequireGameFolder answers first, before a path is built or a tool is looked for.
  EXPECT_THAT(app_->OpenNostaleConfig(), IsErrorWithMessage("game folder not configured"));
}

}  // namespace
