#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/game_launch.hpp"
#include "core/digest.hpp"
#include "logger/logger.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process_list.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8_path.hpp"
#include "process/process.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/raw_pipe.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

// On Windows, httplib brings windows.h, whose CallNamedPipe macro would hide platform's.
#undef CallNamedPipe

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::WriteFile;

constexpr const char* kStandIn = KESTRUNE_STANDIN_CLIENT;
constexpr const char* kGameToken = "gt-5be0c2d9";

// The game server's API: refreshes (rotating the token unless told not to) and play tickets for
// the access tokens it handed out.
class FakeApi {
 public:
  FakeApi() {
    server_.raw().Post("/api/v1/auth/refresh", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
      const auto token = (*core::json::Parse(req.body))["refreshToken"].get<std::string>();
      std::lock_guard lock(mu_);
      if (refuse_refresh_) {
        res.status = 401;
        res.set_content(R"({"message":"invalid or expired refresh token"})", "application/json");
        return;
      }
      core::json::Value answer{{"accessToken", "access-" + token}};
      if (rotation_ == Rotation::kRotate) answer["refreshToken"] = token + "+";
      if (rotation_ == Rotation::kSame) answer["refreshToken"] = token;
      res.set_content(answer.dump(), "application/json");
    });
    server_.raw().Post("/api/v1/game/play", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++plays_;
      if (!req.get_header_value("Authorization").starts_with("Bearer access-") || refuse_play_) {
        res.status = 403;
        res.set_content(R"({"message":"account suspended"})", "application/json");
        return;
      }
      res.set_content(fmt::format(R"({{"gameToken":"{}"}})", kGameToken), "application/json");
    });
    server_.Start();
  }

  core::Settings settings() const {
    core::Settings s = core::Settings::Defaults();
    s.api_url = server_.url();
    s.ca_file = server_.ca().ca_file();
    return s;
  }
  enum class Rotation { kRotate, kSame, kOmit };
  void SetRotation(Rotation rotation) {
    std::lock_guard lock(mu_);
    rotation_ = rotation;
  }
  void Refuse(bool refresh, bool play) {
    std::lock_guard lock(mu_);
    refuse_refresh_ = refresh;
    refuse_play_ = play;
  }
  int plays() {
    std::lock_guard lock(mu_);
    return plays_;
  }

 private:
  testing_support::TestHttpsServer server_;
  std::mutex mu_;
  Rotation rotation_ = Rotation::kRotate;
  bool refuse_refresh_ = false;
  bool refuse_play_ = false;
  int plays_ = 0;
};

// Processes whose working directory is `dir` and that go by the client's name: the stand-ins a
// test started there. Windows shows no other process's folder: there every process of that name
// counts (the app tests run one at a time there).
std::vector<std::uint32_t> StandInsIn(const fs::path& dir) {
  std::vector<std::uint32_t> found;
  for (std::uint32_t pid :
       process::FindAllProcesses(app::kGameExecutable).value_or(std::vector<std::uint32_t>{})) {
    std::error_code ec;
    if (!testing_support::kPosixFileSystem ||
        fs::read_symlink(platform::PathFromUtf8(fmt::format("/proc/{}/cwd", pid)), ec) == dir) {
      found.push_back(pid);
    }
  }
  return found;
}

class GameLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::testing::Reset();
    fs::create_directories(game_);
  }
  void TearDown() override {
    for (std::uint32_t pid : StandInsIn(game_)) testing_support::KillProcess(pid);
    logger::testing::Reset();
  }

  // The launcher with this configuration, started up (which refreshes every account once).
  std::unique_ptr<app::App> Start(const core::json::Value& config, core::Settings settings) {
    WriteFile("config.json", core::json::WriteCompact(config));
    settings.registry_dir = (dir_ / "registry").string();  // never the machine's own
    auto app = std::make_unique<app::App>(std::move(settings));
    app->startup(&shell_);
    return app;
  }
  core::json::Value Config(const std::string& refresh = "t1") const {
    return {{"debug_enabled", true},
            {"game_folder", game_.string()},
            {"accounts", {{{"id", "id1"}, {"username", "one"}, {"refresh_token", refresh}}}},
            {"active_account_id", "id1"}};
  }
  void PlaceClient(fs::perms perms = fs::perms(0755)) {
    fs::copy_file(kStandIn, game_ / "NostaleClientX.exe", fs::copy_options::overwrite_existing);
    fs::permissions(game_ / "NostaleClientX.exe", perms);
  }
  std::string StoredToken() { return config::Load("config.json")->Accounts.at(0).RefreshToken; }
  // What the stand-in recorded, once it has.
  core::json::Value Record() {
    for (int i = 0; i < 1000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
    return core::json::Parse(ReadFile(record_)).value_or(core::json::Value());
  }
  std::string Log() { return ReadFile(dir_ / "logs" / "launcher.log"); }

  FakeApi api_;
  testing_support::TempDir dir_;
  const fs::path game_ = dir_ / "game folder";
  const fs::path record_ = dir_ / "record.json";
  ScopedEnv data_home_{testing_support::kDataHomeVariable, (dir_ / "data").string()};
  ScopedEnv runtime_{testing_support::kRuntimeDirVariable, dir_.path().string()};
  ScopedEnv record_env_{"KESTRUNE_STANDIN_RECORD", record_.string()};
  testing_support::ScopedWorkingDirectory cwd_{dir_.path()};
  testing_support::FakeHost shell_;
};

TEST_F(GameLaunchTest, StartGameHandsTheClientItsSessionAndGameToken) {
  // Inherited values of the two variables, one spelled in another case, must be replaced.
  ScopedEnv stale_session("_TNT_SESSION_ID", "stale-session");
  ScopedEnv stale_app("_tnt_client_application_id", "someone-else");
  PlaceClient();
  auto app = Start(Config(), api_.settings());
  const std::string before = StoredToken();  // rotated once by the start-up refresh

  ASSERT_EQ(app::Dispatch(*app, "StartGame", core::json::Value::array()).error, "");
  EXPECT_EQ(StoredToken(), before + "+");  // the game start's rotation is saved

  const core::json::Value record = Record();
  EXPECT_EQ(record["error"], "");
  EXPECT_EQ(record["arguments"], core::json::Value({"gf", "0"}));
  EXPECT_EQ(platform::PathFromUtf8(record["working_directory"].get<std::string>()), game_);
  EXPECT_EQ(record["application_id"], "Kestrune");
  const std::string session = record["session_id"].get<std::string>();
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(record["session_id_variables"], 1);
  EXPECT_EQ(record["init_session"], session);
  EXPECT_EQ(record["client_running"], true);
  EXPECT_EQ(record["authorization_code_sha256"], core::Sha256Hex(kGameToken));
  EXPECT_EQ(record["game_account_name"], "Kestrune");

  // The client stays, and the game-running check finds it by its name.
  const auto pid = record["pid"].get<std::uint32_t>();
  EXPECT_THAT(StandInsIn(game_), ElementsAre(pid));

  // The server ends after the account name; the log names the session but never a token.
  for (int i = 0; i < 500 && Log().find("] Named pipe server stopped\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string log = Log();
  const std::string exe = (game_ / "NostaleClientX.exe").string();
  for (const std::string& line : std::vector<std::string>{
           "Getting access token for account: one", "Requesting game token from server...",
           "Game token received", "Session ID: [redacted]", "Starting game: " + exe + " gf 0",
           "Game started successfully with Session ID: [redacted]",
           "Last message processed, exiting pipe server loop"}) {
    EXPECT_THAT(log, HasSubstr("] " + line + "\n"));
  }
  for (const std::string& secret :
       std::vector<std::string>{std::string(kGameToken), before, "access-"})
    EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(GameLaunchTest, AnUnchangedOrMissingRefreshTokenIsNotSaved) {
  PlaceClient();
  auto app = Start(Config(), api_.settings());
  const std::string file = ReadFile("config.json");
  for (auto rotation : {FakeApi::Rotation::kSame, FakeApi::Rotation::kOmit}) {
    api_.SetRotation(rotation);
    ASSERT_THAT(app->StartGame(), IsOk());
    EXPECT_EQ(ReadFile("config.json"), file);  // not even rewritten
    EXPECT_EQ(Record()["authorization_code_sha256"], core::Sha256Hex(kGameToken));
    for (std::uint32_t pid : StandInsIn(game_)) testing_support::KillProcess(pid);
    fs::remove(record_);
  }
  EXPECT_THAT(Log(), HasSubstr("] Refresh answer for account one carried no refresh token; "
                               "keeping the stored one\n"));
}

TEST_F(GameLaunchTest, AMissingClientFailsAfterThePlayTicketAndStartsNoPipeServer) {
  auto app = Start(Config(), api_.settings());
  const std::string before = StoredToken();
  EXPECT_THAT(app->StartGame(), IsErrorWithMessage("game executable not found: " +
                                                   (game_ / "NostaleClientX.exe").string()));
  EXPECT_EQ(api_.plays(), 1);
  EXPECT_EQ(StoredToken(), before + "+");
  EXPECT_THAT(Log(), Not(HasSubstr("Starting named pipe server")));
  EXPECT_FALSE(fs::exists(dir_ / "KestrunesClientJSONRPC"));
}

// While an earlier session's server holds the pipe, a new client would be answered by that server
// with the earlier game token (another account's, perhaps): no client is started then.
TEST_F(GameLaunchTest, APipeHeldByAnotherServerFailsTheStartAndStartsNoClient) {
  PlaceClient();
  auto app = Start(Config(), api_.settings());
  auto holder = pipes::Service::NewService();
  ASSERT_THAT(holder, IsOk());
  ASSERT_THAT((*holder)->Listen("earlier-token"), IsOk());

  EXPECT_THAT(app->StartGame(),
              IsErrorWithMessage("failed to open the game session pipe: failed to create named "
                                 "pipe: CreateNamedPipe failed: all pipe instances are busy"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_THAT(StandInsIn(game_), IsEmpty());
  EXPECT_THAT(Log(), Not(HasSubstr("] Starting game: ")));

  // Once the pipe is free, the next start hands the client its own token.
  holder->reset();
  ASSERT_THAT(app->StartGame(), IsOk());
  EXPECT_EQ(Record()["authorization_code_sha256"], core::Sha256Hex(kGameToken));
}

TEST_F(GameLaunchTest, AClientThatCannotBeStartedStopsItsPipeServer) {
  // A plain file, not a program.
  WriteFile(game_ / "NostaleClientX.exe", "not a program");
  fs::permissions(game_ / "NostaleClientX.exe", fs::perms(0644));
  auto app = Start(Config(), api_.settings());
  // The system's own words: "Permission denied" on POSIX systems, a bad format on Windows.
  const std::string why = testing_support::kPosixFileSystem ? "Permission denied" : "";
  EXPECT_THAT(app->StartGame(), IsErrorWithMessage(StartsWith("failed to start game: " + why)));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("] Failed to start game: " + why));
  EXPECT_THAT(log, HasSubstr("] Named pipe server stopped\n"));
  EXPECT_FALSE(fs::exists(dir_ / "KestrunesClientJSONRPC"));
}

// The folder reaches the client as the player named it: stored as UTF-8, it is turned into a path
// only by the platform's conversion (a plain std::string to path conversion reads the bytes in
// the system's code page on Windows).
TEST_F(GameLaunchTest, TheClientStartsInAGameFolderWithAnyName) {
  PlaceClient();
  auto app = Start(Config(), api_.settings());
  // The next start waits until this one's pipe server has let the pipe go.
  auto servers_stopped = [&] {
    const std::string log = Log();
    std::size_t count = 0;
    for (auto at = log.find("] Named pipe server stopped\n"); at != std::string::npos;
         at = log.find("] Named pipe server stopped\n", at + 1)) {
      ++count;
    }
    return count;
  };
  std::size_t started = 0;
  for (const char* name : {"Spiel ä", "Игра", "游戏 1", "O'Brien & Co"}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir_.path() / platform::PathFromUtf8(name);
    fs::create_directories(folder);
    fs::copy_file(game_ / "NostaleClientX.exe", folder / "NostaleClientX.exe",
                  fs::copy_options::overwrite_existing);
    ASSERT_THAT(app->UpdateGameFolderQuick(platform::Utf8FromPath(folder)), IsOk());

    ASSERT_THAT(app->StartGame(), IsOk());
    const core::json::Value record = Record();
    EXPECT_EQ(record["error"], "");
    EXPECT_EQ(platform::PathFromUtf8(record["working_directory"].get<std::string>()), folder);
    EXPECT_EQ(record["authorization_code_sha256"], core::Sha256Hex(kGameToken));
    for (std::uint32_t pid : StandInsIn(folder)) testing_support::KillProcess(pid);
    fs::remove(record_);
    ++started;
    for (int i = 0; i < 500 && servers_stopped() < started; ++i) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(GameLaunchTest, ARunnerStartsTheClientWhichStillGoesByItsName) {
  if (!testing_support::kPosixFileSystem) {
    GTEST_SKIP() << "the stand-in runs as a runner by replacing itself, which Windows cannot do";
  }
  PlaceClient(fs::perms(0644));  // the runner needs no program file
  core::Settings settings = api_.settings();
  settings.game_runner = kStandIn;  // the stand-in is its own runner, as in the demo
  auto app = Start(Config(), settings);
  ASSERT_THAT(app->StartGame(), IsOk());
  const core::json::Value record = Record();
  EXPECT_EQ(record["arguments"], core::json::Value({"gf", "0"}));
  EXPECT_EQ(record["authorization_code_sha256"], core::Sha256Hex(kGameToken));
  EXPECT_THAT(StandInsIn(game_), ElementsAre(record["pid"].get<std::uint32_t>()));
}

TEST_F(GameLaunchTest, StartGameChecksItsPreconditionsInOrder) {
  struct Case {
    std::string name;
    core::json::Value config;
    std::string error;
  };
  core::json::Value blank = Config();
  blank["game_folder"] = "";
  core::json::Value no_accounts = Config();
  no_accounts.erase("accounts");
  core::json::Value no_active = Config();
  no_active.erase("active_account_id");
  const std::vector<Case> cases = {
      {"no folder", blank, "game folder not configured"},
      {"no accounts", no_accounts, "no account logged in - please login first"},
      {"no active account", no_active, "no active account: no active account"},
  };
  for (const Case& c : cases) {
    auto app = Start(c.config, api_.settings());
    EXPECT_THAT(app->StartGame(), IsErrorWithMessage(c.error)) << c.name;
    app.reset();
    logger::testing::Reset();
  }
  EXPECT_EQ(api_.plays(), 0);
}

TEST_F(GameLaunchTest, ServerRefusalsAreWrappedAndLogged) {
  PlaceClient();
  auto app = Start(Config(), api_.settings());
  const std::string stored = StoredToken();
  api_.Refuse(/*refresh=*/true, /*play=*/false);
  EXPECT_THAT(app->StartGame(),
              IsErrorWithMessage("failed to authenticate: invalid or expired refresh token"));
  EXPECT_EQ(StoredToken(), stored);

  api_.Refuse(/*refresh=*/false, /*play=*/true);
  EXPECT_THAT(app->StartGame(),
              IsErrorWithMessage("failed to start game session: account suspended"));
  EXPECT_EQ(StoredToken(), stored + "+");  // saved before the ticket was refused
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("] Failed to get access token: invalid or expired refresh token\n"));
  EXPECT_THAT(log, HasSubstr("] Failed to get game token: account suspended\n"));
  EXPECT_FALSE(fs::exists(record_));
}

// The server retires the old refresh token as soon as it answers: a rotated token that cannot be
// saved still signs the account in for the rest of the run.
TEST_F(GameLaunchTest, ARotatedTokenThatCannotBeSavedStaysInUse) {
  auto app = Start(Config(), api_.settings());
  const std::string stored = StoredToken();
  fs::remove("config.json");
  fs::create_directory("config.json");  // cannot be replaced by a file
  api_.Refuse(/*refresh=*/false, /*play=*/true);
  EXPECT_THAT(app->StartGame(),
              IsErrorWithMessage("failed to start game session: account suspended"));
  EXPECT_EQ(app->GetAccounts().at(0).RefreshToken, stored + "+");
  EXPECT_THAT(Log(), HasSubstr("] Failed to save updated refresh token: "));
}

// A session's pipe does not outlive its client, nor its time: the code must not stay on offer to
// whatever process of the user connects later.
TEST(GameSessionsTest, ASessionEndsWhenItsClientEndsOrItsTimeIsUp) {
  testing_support::TempDir dir;
  ScopedEnv runtime(testing_support::kRuntimeDirVariable, dir.path().string());
  const fs::path socket = dir / "KestrunesClientJSONRPC";
  struct Case {
    std::string name;
    std::vector<std::string> client_arguments;  // of the tests' child program
    std::chrono::milliseconds limit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the client ends without asking", {"no-such-mode"}, 60s, "exited, closing its session pipe"},
      {"the client stays and never asks",
       {"sleep", "60"},
       300ms,
       "Game session timed out, closing its pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    auto made = pipes::Service::NewService();
    ASSERT_THAT(made, IsOk());
    std::shared_ptr<pipes::Service> service = std::move(*made);
    ASSERT_THAT(service->Listen(kGameToken), IsOk());
    app::GameSessions sessions;
    const auto before = std::chrono::steady_clock::now();
    sessions.Launch(service, c.limit);
    auto client = platform::SpawnWatched(
        {.program = testing_support::TestChildProgram(), .arguments = c.client_arguments});
    ASSERT_THAT(client, IsOk());
    const auto pid = static_cast<unsigned long>(client->pid());
    sessions.Watch(service.get(), std::move(*client));

    auto stopped = [&] {
      const std::vector<std::string> lines = log.Lines();
      return std::find(lines.begin(), lines.end(), "Named pipe server stopped") != lines.end();
    };
    for (int i = 0; i < 1000 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(testing_support::RawPipeExists(pipes::kPipeName, socket));
    EXPECT_THAT(
        platform::CallNamedPipe(pipes::kPipeName,
                                R"({"id":1,"method":"ClientLibrary.queryAuthorizationCode"})", 1s),
        IsErrorWithMessage("the pipe does not exist"));
    EXPECT_THAT(log.Lines(), Contains(HasSubstr(c.line)));
    testing_support::KillProcess(pid);
  }
}

// Process control as App applies it, on real children with a name of this test's own.
class RunningClientsTest : public ::testing::Test {
 protected:
  ~RunningClientsTest() override {
    for (std::int64_t pid : pids_) testing_support::KillProcess(static_cast<unsigned long>(pid));
  }
  std::uint32_t StartClient() {
    const fs::path program = dir_ / name_;
    // sleep(1), or the tests' own waiting child on Windows, under the client's name.
    const bool posix = testing_support::kPosixFileSystem;
    if (!fs::exists(program)) {
      fs::copy_file(posix ? fs::path("/bin/sleep") : testing_support::TestChildProgram(), program);
    }
    auto pid =
        platform::SpawnDetached({.program = program,
                                 .arguments = posix ? std::vector<std::string>{"60"}
                                                    : std::vector<std::string>{"sleep", "60"}});
    EXPECT_THAT(pid, IsOk());
    pids_.push_back(pid.value_or(0));
    return static_cast<std::uint32_t>(pids_.back());
  }
  std::vector<std::uint32_t> Running() {
    std::vector<std::uint32_t> found;
    for (int i = 0; i < 400; ++i) {
      found = process::FindAllProcesses(name_).value_or(std::vector<std::uint32_t>{});
      if (found.size() == pids_.size()) break;
      std::this_thread::sleep_for(10ms);
    }
    return found;
  }

  testing_support::TempDir dir_;
  const std::string name_ = fmt::format("KestruneClient-{}.exe", testing_support::ProcessId());
  std::vector<std::int64_t> pids_;
  testing_support::LogCapture log_;
};

TEST_F(RunningClientsTest, TwoClientsAreFoundAndEndedInOrder) {
  const std::vector<std::uint32_t> started = {StartClient(), StartClient()};
  // In the system's own order: ascending on Linux, the snapshot's order on Windows.
  const std::vector<std::uint32_t> pids = Running();
  ASSERT_THAT(pids, ::testing::UnorderedElementsAreArray(started));
  EXPECT_THAT(app::CheckGameRunning(name_), testing_support::IsOk());
  EXPECT_EQ(app::CheckGameRunning(name_).value_or(false), true);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_THAT(app::KillGameClients(name_, 200ms), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  pids_.clear();
  EXPECT_TRUE(Running().empty());
  EXPECT_THAT(log_.Lines(),
              ElementsAre(fmt::format("Game client is running (PID: {})", pids[0]),
                          fmt::format("Game client is running (PID: {})", pids[0]),
                          "Found 2 game client instance(s) running",
                          fmt::format("Terminating game client (PID: {})", pids[0]),
                          fmt::format("Game client (PID: {}) terminated successfully", pids[0]),
                          fmt::format("Terminating game client (PID: {})", pids[1]),
                          fmt::format("Game client (PID: {}) terminated successfully", pids[1]),
                          "All 2 game client instance(s) terminated successfully"));
}

// One client that cannot be ended (gone meanwhile, or not ours to end) does not keep the player's
// other clients running; the failure is still the answer.
TEST_F(RunningClientsTest, AClientThatCannotBeEndedDoesNotStopTheOthers) {
  const std::uint32_t own = StartClient();
  ASSERT_THAT(Running(), ElementsAre(own));
  const std::uint32_t gone = 2'000'000'000u;  // above any system's largest process id
  EXPECT_THAT(app::EndGameClients({gone, own}, name_, 0ms),
              IsErrorWithMessage(StartsWith(fmt::format(
                  "failed to close game client (PID: {}): failed to open process: ", gone))));
  pids_.clear();
  EXPECT_TRUE(Running().empty());
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_THAT(
      lines,
      Contains(StartsWith(fmt::format("Failed to terminate game process (PID: {}): ", gone))));
  EXPECT_THAT(lines, Contains(fmt::format("Game client (PID: {}) terminated successfully", own)));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("All 2 game client instance(s)"))));
}

// Another user's process under the client's name is none of the player's: the game does not count
// as running, and closing the player's clients neither fails on it nor ends it.
TEST_F(RunningClientsTest, AnotherUsersClientIsNeitherSeenNorEnded) {
  if (!testing_support::kPosixFileSystem || !testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "starting a process as another user takes root on a POSIX system";
  }
  // sleep(1) as the user nobody, showing the client's name.
  auto other =
      platform::SpawnDetached({.program = "/usr/bin/setpriv",
                               .arguments = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                             "/bin/bash", "-c", "exec -a \"$0\" sleep 60", name_}});
  ASSERT_THAT(other, IsOk());
  const auto other_pid = static_cast<std::uint32_t>(*other);
  struct Reaper {
    std::uint32_t pid;
    ~Reaper() { testing_support::KillProcess(pid); }
  } reaper{other_pid};
  auto listed = [&] {
    for (const auto& entry :
         platform::ListProcesses().value_or(std::vector<platform::ProcessEntry>{}))
      if (entry.pid == other_pid &&
          std::find(entry.names.begin(), entry.names.end(), name_) != entry.names.end())
        return true;
    return false;
  };
  for (int i = 0; i < 400 && !listed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listed());
  EXPECT_FALSE(platform::IsOwnProcess(other_pid));

  EXPECT_EQ(app::CheckGameRunning(name_).value_or(true), false);
  const std::uint32_t own = StartClient();
  EXPECT_TRUE(platform::IsOwnProcess(own));
  ASSERT_THAT(Running(), ElementsAre(own));
  EXPECT_EQ(app::CheckGameRunning(name_).value_or(false), true);
  ASSERT_THAT(app::KillGameClients(name_, 0ms), IsOk());
  pids_.clear();
  EXPECT_TRUE(Running().empty());
  EXPECT_TRUE(listed());  // the other user's process still runs
}

TEST_F(RunningClientsTest, WithoutClientsNothingIsLoggedOrAwaited) {
  EXPECT_EQ(app::CheckGameRunning(name_).value_or(true), false);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_THAT(app::KillGameClients(name_, 5s), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_THAT(log_.Lines(), ElementsAre("Game client is not running"));

  // The bridge answers a boolean (whatever else runs on this machine).
  EXPECT_TRUE(app::Dispatch(*std::make_unique<app::App>(), "CheckGameProcessRunning",
                            core::json::Value::array())
                  .result.is_boolean());
}

}  // namespace
