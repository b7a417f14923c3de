// The launcher's commands for a terminal, run as the built program against the demo backend: the
// check's statuses, an update's JSON records, a sign-in read from standard input, the accounts,
// the support report without the refresh token, Ctrl+C pausing an update that the next one
// finishes, and the refusal beside a running launcher.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "platform/instance_lock.hpp"
#include "tests/support/demo_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// The launcher's folder, its environment (the demo's addresses, its own data folders) and a way
// to run one command in it.
class CliTest : public ::testing::Test {
 protected:
  void StartBackend(const std::vector<std::string>& extra = {}) {
    backend_ = std::make_unique<testing_support::DemoBackend>(KESTRUNE_DEVSERVER_PROGRAM,
                                                              dir_ / "state", extra);
    fs::create_directories(work_);
    fs::create_directories(dir_ / "run");
    env_ = {"PATH=/usr/bin:/bin",
            "HOME=" + (dir_ / "home").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "KESTRUNE_REGISTRY_DIR=" + (dir_ / "registry").string()};
    for (const auto& [name, value] : backend_->vars()) {
      if (name != "KESTRUNE_REGISTRY_DIR") env_.push_back(name + "=" + value);
    }
  }

  // Starts `words` in the launcher's folder with `input` on standard input.
  pid_t Start(const std::vector<std::string>& words, const std::string& input = "") {
    std::ofstream(dir_ / "stdin", std::ios::binary) << input;
    std::vector<std::string> args = {KESTRUNE_LAUNCHER_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
  }

  Ran Wait(pid_t pid, std::chrono::seconds limit = 120s) {
    Ran ran;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the command did not end in time";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ReadAll(dir_ / "stdout");
    ran.err = ReadAll(dir_ / "stderr");
    return ran;
  }

  Ran Run(const std::vector<std::string>& words, const std::string& input = "") {
    return Wait(Start(words, input));
  }

  testing_support::TempDir dir_;
  const fs::path work_ = dir_ / "launcher";
  const fs::path game_ = dir_ / "game";
  std::unique_ptr<testing_support::DemoBackend> backend_;
  std::vector<std::string> env_;
};

std::vector<core::json::Value> JsonLines(const std::string& text) {
  std::vector<core::json::Value> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto record = core::json::Parse(line);
    EXPECT_TRUE(record.has_value()) << "not JSON: " << line;
    if (record) records.push_back(*record);
  }
  return records;
}

TEST_F(CliTest, CheckUpdateSignInAccountsAndTheReport) {
  StartBackend();
  fs::create_directories(game_);  // a check makes no folder
  Ran none = Run({"accounts"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No accounts are stored; sign in with: kestrune-launcher login NAME\n");
  // The settings taken from the environment are said where they matter, once, on standard error.
  EXPECT_THAT(none.err, Not(HasSubstr("from the environment")));
  Ran check = Run({"check", "--game-folder", game_.string()});
  EXPECT_EQ(check.status, 10) << check.err;
  EXPECT_THAT(check.out, HasSubstr("Updates needed: "));
  EXPECT_THAT(check.out, Not(HasSubstr("from the environment")));
  const std::string api = "Using KESTRUNE_API_URL=";
  const std::size_t said = check.err.find(api);
  EXPECT_NE(said, std::string::npos) << check.err;
  EXPECT_EQ(check.err.find(api, said + 1), std::string::npos) << check.err;

  Ran login = Run({"login", "demo"}, "wrong\n");
  EXPECT_EQ(login.status, 1);
  EXPECT_THAT(login.err, HasSubstr("kestrune-launcher: invalid username or password"));
  login = Run({"login", "demo"}, "demo\n");
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("Signed in as demo."));
  Ran accounts = Run({"accounts"});
  EXPECT_EQ(accounts.status, 0) << accounts.err;
  EXPECT_EQ(accounts.out, "demo (active)\n");

  // Limited, so that the run lasts long enough for progress records (at most two a second) on any
  // machine; the limit for this run is the terminal's own.
  Ran update = Run({"update", "--json", "--limit", "8M"});
  ASSERT_EQ(update.status, 0) << update.err;
  const std::vector<core::json::Value> records = JsonLines(update.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), (core::json::Value{{"event", "update_status"}, {"data", "completed"}}));
  int progress = 0;
  for (const auto& record : records) {
    if (record.value("event", "") == "download_progress") ++progress;
  }
  EXPECT_GT(progress, 0);

  check = Run({"check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("The game is up to date."));

  // A damaged file: the repair downloads it again, and the report tells of the check after that.
  fs::path damaged;
  for (const auto& entry : fs::recursive_directory_iterator(game_)) {
    if (entry.is_regular_file() && entry.path().filename() != "manifest.json") {
      damaged = entry.path();
      break;
    }
  }
  ASSERT_FALSE(damaged.empty());
  std::ofstream(damaged, std::ios::trunc) << "damaged";
  Ran repair = Run({"repair"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_THAT(repair.out, HasSubstr("1 file differs ("));

  Ran report = Run({"report"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_THAT(report.err, Not(HasSubstr("from the environment")));
  EXPECT_THAT(report.out, HasSubstr("Kestrune Launcher support report"));
  // The check was made by an earlier start; the report still has its result.
  EXPECT_THAT(report.out,
              ::testing::ContainsRegex("Last update check: up to date \\(at [0-9/]+ [0-9:]+\\), "
                                       "before this start"));
  EXPECT_THAT(report.out, HasSubstr("Running game clients: 0"));
  // The refresh token the sign-in stored (and its last rotation) appears in no form.
  testing_support::ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
  auto stored = config::Load((work_ / "config.json").string());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Accounts.size(), 1u);
  const std::string token = stored->Accounts[0].RefreshToken;
  ASSERT_GE(token.size(), 16u);
  EXPECT_THAT(report.out, Not(HasSubstr(token)));
  EXPECT_THAT(report.out, Not(HasSubstr(core::base64::Encode(token))));
  const std::string json = core::json::WriteCompact(core::json::Value(token));
  EXPECT_THAT(report.out, Not(HasSubstr(json.substr(1, json.size() - 2))));
  EXPECT_THAT(report.out, Not(HasSubstr((dir_ / "home").string())));

  // The game starts signed in as the account named, and the command stays until the client has
  // had its sign-in from it.
  Ran unknown = Run({"play", "--account", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no stored account named nobody"));
  Ran play = Run({"play", "--account", "demo"});
  EXPECT_EQ(play.status, 0) << play.err;
  // The client writes what it was handed once it has it all.
  const fs::path record = game_ / "standin-client.json";
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  const auto client = core::json::Parse(ReadAll(record));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->value("error", "?"), "");
  EXPECT_EQ(client->value("game_account_name", ""), "Kestrune");
  if (const unsigned pid = client->value("pid", 0u); pid != 0)
    kill(static_cast<pid_t>(pid), SIGKILL);
}

// Ctrl+C pauses the download and keeps what it has; the next update finishes the game.
TEST_F(CliTest, CtrlCPausesAndTheNextUpdateFinishes) {
  StartBackend({"--rate", "512K"});
  const pid_t pid = Start({"update", "--json", "--game-folder", game_.string()});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ReadAll(dir_ / "stdout").find("download_progress") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGINT);
  const Ran paused = Wait(pid);
  EXPECT_EQ(paused.status, 130) << paused.err;
  EXPECT_THAT(paused.out, HasSubstr(R"({"event":"update_status","data":"paused"})"));

  const Ran finished = Run({"update"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_THAT(finished.out, HasSubstr("The game is up to date."));
  EXPECT_EQ(Run({"check"}).status, 0);
}

// A launcher running on the same folder holds its lock: a command says so and touches nothing.
TEST_F(CliTest, ACommandBesideARunningLauncherRefusesAndTouchesNothing) {
  fs::create_directories(work_);
  auto lock = platform::InstanceLock::TryAcquire(work_ / "launcher.lock");
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  for (const char* command : {"check", "update", "accounts", "report"}) {
    const Ran ran = Run({command});
    EXPECT_EQ(ran.status, 3) << command;
    EXPECT_THAT(ran.err, HasSubstr("Kestrune Launcher is already running on the configuration in "
                                   "this folder"));
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(work_)) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(files, ::testing::ElementsAre("launcher.lock"));
}

// Standard output may be a script's JSON records: a configuration that cannot be read is said on
// standard error only, and the file is left as it was.
TEST_F(CliTest, ABrokenConfigurationIsReportedOnStandardErrorOnly) {
  fs::create_directories(work_);
  std::ofstream(work_ / "config.json") << "{ not json";
  const Ran ran = Run({"update", "--json"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("Failed to load config: "));
  // Standard output holds the one record that says so.
  const std::vector<core::json::Value> records = JsonLines(ran.out);
  ASSERT_EQ(records.size(), 1u) << ran.out;
  EXPECT_EQ(records[0].value("event", ""), "error");
  EXPECT_THAT(records[0].value("data", ""), HasSubstr("Failed to load config: "));
  EXPECT_EQ(ReadAll(work_ / "config.json"), "{ not json");
}

// Whatever fails, and however early, a script reading --json learns it from the stream's last
// record; and a check never makes the folder it is pointed at.
TEST_F(CliTest, EveryFailureEndsTheJsonStreamAndACheckMakesNoFolder) {
  StartBackend();
  backend_.reset();  // the server is down before anything is fetched
  const Ran update = Run({"update", "--json", "--game-folder", game_.string()});
  EXPECT_EQ(update.status, 1);
  const std::vector<core::json::Value> records = JsonLines(update.out);
  ASSERT_FALSE(records.empty()) << update.err;
  EXPECT_EQ(records.back().value("event", ""), "error");
  EXPECT_FALSE(records.back().value("data", "").empty());

  const fs::path missing = dir_ / "no/such/deep/path";
  const Ran check = Run({"check", "--game-folder", missing.string()});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.err, HasSubstr("the game folder " + missing.string() + " does not exist"));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  // The folder update made is kept; once it is gone a plain check says so too and makes nothing.
  fs::remove_all(game_);
  const Ran configured = Run({"check"});
  EXPECT_EQ(configured.status, 1);
  EXPECT_THAT(configured.err, HasSubstr("the game folder " + game_.string() + " does not exist"));
  EXPECT_FALSE(fs::exists(game_));
}

// A terminal has nobody to ask whether to install a launcher update: the commands say there is
// one and download nothing of it (the window's prompt fetches the installer first).
TEST_F(CliTest, ALauncherUpdateIsAnnouncedNeverDownloaded) {
  StartBackend({"--latest-version", "9.9.9", "--rate", "512K"});
  fs::create_directories(game_);
  const Ran update = Run({"update", "--game-folder", game_.string()});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_THAT(update.out, HasSubstr("A launcher update 9.9.9 is available (install it from the "
                                    "launcher's window)."));
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "run")) {
    EXPECT_NE(entry.path().extension(), ".exe") << entry.path();
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// Whether the process catches SIGINT yet (Linux: the caught-signals mask of /proc).
bool CatchesSigint(pid_t pid) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
    }
  }
  return false;
}

// A Ctrl+C in the first moments, while App is still starting, is not lost: the update stops
// before it downloads anything (or pauses at once), with the paused status.
TEST_F(CliTest, ACtrlCBeforeTheRunStartsStopsIt) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to see the handler in";
  StartBackend({"--rate", "512K"});
  const pid_t pid = Start({"update", "--game-folder", game_.string()});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!CatchesSigint(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  kill(pid, SIGINT);
  const Ran stopped = Wait(pid);
  EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  EXPECT_EQ(Run({"check"}).status, 10);
}

TEST_F(CliTest, MistakesEndWithStatusTwoAndHelpListsTheStatuses) {
  fs::create_directories(work_);
  Ran wrong = Run({"update", "--limit", "fast"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_THAT(wrong.err, HasSubstr("for example 500K or 2M"));
  EXPECT_EQ(Run({"update", "--limit", ""}).status, 2);
  Ran help = Run({"check", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("10   check: updates are needed"));
  Ran window_help = Run({"--help"});
  EXPECT_EQ(window_help.status, 0);
  EXPECT_THAT(window_help.out, HasSubstr("--browser"));
  EXPECT_THAT(window_help.out, HasSubstr("update    [--game-folder DIR] [--limit RATE] [--json]"));
}

}  // namespace
