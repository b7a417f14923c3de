// The game update survives being killed. The real launcher, in browser mode, updates a game of a
// few thousand files from a real HTTPS file host (nginx) and is killed with SIGKILL at random
// moments: during start-up, the update check, the downloads or the final rescan. After every kill
// config.json and manifest.json still read, no game file has content other than its target's, and
// the manifest never vouches for a file that differs; in the end a restart completes the update
// with every file correct.
//
// The moments come from a seeded generator; the seed is printed, and KESTRUNE_FAULT_SEED=<n>
// replays a run's choices (the timing of the machine still varies).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "config/config.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "filelist/filelist.hpp"
#include "platform/files.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kOfficialFiles = 3000;
constexpr int kPrivateFiles = 200;  // every other one takes the place of an official file
constexpr int kKills = 10;
// How long the kills may take in all (a slow sanitizer build has fewer), and the restart.
constexpr auto kKillBudget = 80s;
constexpr auto kRestartBudget = 120s;
// Where the publisher's patch service has its list; the file host ignores the query.
constexpr const char* kOfficialListPath = "api/v1/patching/download/latest/nostale/default";

std::string Sha1Of(const fs::path& path) {
  auto content = platform::ReadFile(path);
  return content ? core::Sha1Hex(*content) : std::string();
}

// A game of small files in nested folders on both hosts, its two lists, and what every file of
// the game folder must hold once updated (SHA-1 by path).
class RemoteGame {
 public:
  RemoteGame(const fs::path& root, std::mt19937_64& random) {
    patchlist::Patchlist official;
    official.EntriesFilled = true;
    official.Build = 2417;
    std::map<std::string, bool> folders;
    std::vector<std::string> official_paths;
    for (int i = 0; i < kOfficialFiles; ++i) {
      const std::string folder = fmt::format("data/d{:02}/s{}", i % 37, i % 3);
      const std::string path = fmt::format("{}/f{:04}.NOS", folder, i);
      folders[folder] = true;
      official_paths.push_back(path);
      const std::string content = Content(random, path, "official");
      Write(root / "patches" / path, content);
      patchlist::Entry e{.Path = "/patches/" + path, .SHA1 = core::Sha1Hex(content)};
      e.File = Backslashed(path);
      e.Flags = 1;
      e.Size = static_cast<std::int64_t>(content.size());
      official.TotalSize += e.Size;
      official.Entries.push_back(e);
      target_[path] = e.SHA1;
    }
    for (const auto& [folder, unused] : folders) {
      official.Entries.push_back(
          {.File = Backslashed(folder), .Flags = 2, .Size = 0, .Folder = true});
    }

    patchlist::Patchlist priv;
    priv.EntriesFilled = true;
    priv.Build = 38;
    for (int i = 0; i < kPrivateFiles; ++i) {
      const std::string path = i % 2 == 0 ? official_paths[static_cast<std::size_t>(i * 7)]
                                          : fmt::format("Kestrune/p{:03}.dat", i);
      const std::string content = Content(random, path, "private");
      Write(root / "files" / path, content);
      patchlist::Entry e{.Path = path, .SHA1 = core::Sha1Hex(content), .Flags = 1};
      e.Size = static_cast<std::int64_t>(content.size());
      priv.TotalSize += e.Size;
      priv.Entries.push_back(e);
      target_[path] = e.SHA1;
    }
    Write(root / kOfficialListPath, core::json::WriteCompact(patchlist::ToJson(official)));
    Write(root / "patchlist.json", core::json::WriteCompact(patchlist::ToJson(priv)));
  }

  const std::map<std::string, std::string>& target() const { return target_; }

 private:
  static std::string Backslashed(std::string path) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  static std::string Content(std::mt19937_64& random, const std::string& path, const char* side) {
    std::string content = fmt::format("{} {}\n", side, path);
    const std::size_t size = 256 + random() % 6000;
    while (content.size() < size) content += fmt::format("{:016x}", random());
    content.resize(size);
    return content;
  }
  // The host's files need no flush to disk: nothing here outlives a crash.
  static void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
  }

  std::map<std::string, std::string> target_;
};

// The launcher program in browser mode, in its own working directory, its output in a file.
class Launcher {
 public:
  struct Answer {
    bool ok = false;
    core::json::Value result;
    std::string error;
  };

  Launcher(const fs::path& work, const std::vector<std::string>& env, int run) {
    output_ = work / fmt::format("launcher-{}.out", run);
    std::vector<std::string> args = {KESTRUNE_LAUNCHER_PROGRAM, "--browser", "--no-open", "--port",
                                     "0"};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) ADD_FAILURE() << "cannot start the launcher: " << std::strerror(rc);
    pid_ = rc == 0 ? pid : -1;
  }
  ~Launcher() { Kill(); }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Waits for the line that gives the interface's address and token.
  bool WaitUntilListening(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    constexpr std::string_view kPrefix = "Interface: http://127.0.0.1:";
    while (Clock::now() < deadline && pid_ > 0) {
      const std::string out = Output();
      const auto at = out.find(kPrefix);
      const auto end = at == std::string::npos ? at : out.find('\n', at);
      if (end != std::string::npos) {
        const std::string line = out.substr(at + kPrefix.size(), end - at - kPrefix.size());
        port_ = std::atoi(line.c_str());
        token_ = line.substr(line.find("#token=") + 7);
        return port_ > 0 && !token_.empty();
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // One bridge call, as the page makes it.
  Answer Call(const std::string& operation, std::chrono::seconds limit = 60s) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(limit);
    auto response = client.Post(("/bridge/" + operation).c_str(), {{"X-Bridge-Token", token_}},
                                "[]", "application/json");
    if (!response) return {.error = "no answer: " + httplib::to_string(response.error())};
    auto body = core::json::Parse(response->body);
    if (!body || !body->is_object()) return {.error = "unreadable answer: " + response->body};
    if (body->contains("error")) return {.error = (*body)["error"].get<std::string>()};
    return {.ok = true, .result = (*body)["result"]};
  }

  void Kill() {
    const pid_t pid = pid_.exchange(-1);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // SIGTERM, the launcher's normal shut-down; false when it did not end within the limit.
  bool Stop(std::chrono::milliseconds limit = 20s) {
    const pid_t pid = pid_;
    if (pid <= 0) return true;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    Kill();
    return false;
  }

  std::string Output() const { return platform::ReadFile(output_).value_or(""); }

 private:
  fs::path output_;
  std::atomic<pid_t> pid_ = -1;  // the caller thread watches it while the test kills
  int port_ = 0;
  std::string token_;
};

class UpdateKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* given = std::getenv("KESTRUNE_FAULT_SEED");
    seed_ = given != nullptr ? std::strtoull(given, nullptr, 10)
                             : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    std::printf("update kill test: seed %llu (KESTRUNE_FAULT_SEED=%llu replays it)\n",
                static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_));
    std::fflush(stdout);
    random_.seed(seed_);
    game_ = std::make_unique<RemoteGame>(nginx_.root(), random_);

    work_ = dir_.path() / "work";
    game_folder_ = dir_.path() / "game";
    fs::create_directories(work_);
    fs::create_directories(game_folder_);
    // The log on, so that a failure can show what the launcher did.
    config::Config config{.DebugEnabled = true, .GameFolder = game_folder_.string()};
    ASSERT_TRUE(config::Save(config, (work_ / "config.json").string()).has_value());

    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var = *e;
      if (!var.starts_with("KESTRUNE_") && !var.starts_with("XDG_") && !var.starts_with("HOME=")) {
        env_.emplace_back(var);
      }
    }
    const std::string url = nginx_.url();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"KESTRUNE_API_URL", "https://127.0.0.1:9"},
             {"KESTRUNE_CDN_URL", url},
             {"KESTRUNE_PATCH_API_URL", url},
             {"KESTRUNE_PATCH_FILES_URL", url},
             {"KESTRUNE_CA_FILE", nginx_.ca().ca_file()},
             {"HOME", (dir_.path() / "home").string()},
             {"XDG_DATA_HOME", (dir_.path() / "home/data").string()},
             {"XDG_CACHE_HOME", (dir_.path() / "home/cache").string()},
             {"XDG_RUNTIME_DIR", (dir_.path() / "home/run").string()}}) {
      env_.push_back(name + "=" + value);
    }
    fs::create_directories(dir_.path() / "home/run");
    fs::permissions(dir_.path() / "home/run", fs::perms::owner_all, fs::perm_options::replace);
  }

  struct Progress {
    int in_place = 0;  // game files with their target content
    int vouched = 0;   // of those, the ones manifest.json records (a check skips them)
  };
  // What a killed launcher must have left: readable files, no wrong game file.
  Progress CheckAfterKill(const std::string& when) {
    SCOPED_TRACE(when);
    auto config_text = platform::ReadFile(work_ / "config.json");
    EXPECT_TRUE(config_text.has_value()) << "config.json is gone";
    if (config_text) {
      auto config = config::Decode(*config_text);
      EXPECT_TRUE(config.has_value()) << "config.json does not read: " << config.error().message();
      if (config) {
        EXPECT_EQ(config->GameFolder, game_folder_.string());
      }
    }

    std::map<std::string, std::string> vouched;  // what manifest.json says is in place
    if (fs::exists(work_ / "manifest.json")) {
      auto text = platform::ReadFile(work_ / "manifest.json");
      auto manifest = text ? patchlist::Decode(*text) : core::Result<patchlist::Patchlist>();
      EXPECT_TRUE(text && manifest) << "manifest.json does not read";
      if (text && manifest) {
        for (const patchlist::Entry& e : manifest->Entries) {
          if (!e.Folder) vouched[e.LocalPath] = e.SHA1;
        }
      }
    }

    Progress progress;
    for (const auto& item : fs::recursive_directory_iterator(game_folder_)) {
      if (!item.is_regular_file()) continue;
      const std::string path = fs::relative(item.path(), game_folder_).generic_string();
      if (item.path().extension() == ".tmp") continue;  // a download that was cut short
      const auto target = game_->target().find(path);
      if (target == game_->target().end()) {
        ADD_FAILURE() << "a file that is no game file: " << path;
        continue;
      }
      const std::string sha1 = Sha1Of(item.path());
      EXPECT_EQ(sha1, target->second) << "wrong content: " << path;
      if (sha1 == target->second) ++progress.in_place;
    }
    // A manifest that vouches for the target's content of a file that does not hold it would make
    // every later check skip that file.
    for (const auto& [path, sha1] : vouched) {
      const auto target = game_->target().find(path);
      if (target == game_->target().end() || target->second != sha1) continue;
      EXPECT_EQ(Sha1Of(game_folder_ / path), sha1) << "manifest.json vouches for " << path;
      ++progress.vouched;
    }
    return progress;
  }

  struct Kill {
    std::string during;
    std::chrono::milliseconds after{0};
    std::string start_error;  // StartUpdate's error, when it answered with one
  };
  Kill RunAndKill(int number, int files_left);

  int Uniform(double upper_ms) {
    return std::uniform_int_distribution<int>(0, static_cast<int>(upper_ms))(random_);
  }

  int TempFiles() const {
    int count = 0;
    for (const auto& item : fs::recursive_directory_iterator(game_folder_)) {
      if (item.path().extension() == ".tmp") ++count;
    }
    return count;
  }

  std::string LogTail() const {
    const std::string log = platform::ReadFile(work_ / "logs" / "launcher.log").value_or("");
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  testing_support::TestNginx nginx_;
  testing_support::TempDir dir_;
  std::uint64_t seed_ = 0;
  // The moments are drawn from what the rest of the work should take, learnt as it goes.
  double check_ms_ = 1500;  // from the launcher's start to the answer of StartUpdate
  double ms_per_file_ = 3;
  double downloading_ms_ = 0;
  int downloaded_ = 0;
  std::mt19937_64 random_;
  std::unique_ptr<RemoteGame> game_;
  fs::path work_, game_folder_;
  std::vector<std::string> env_;
};

// One launcher run killed at a moment drawn by the fixture's generator: most during the downloads,
// spread so that the kills share the remaining work (the last one may land in the final rescan or
// after the end), the others during start-up or the update check.
UpdateKillTest::Kill UpdateKillTest::RunAndKill(int number, int files_left) {
  Launcher launcher(work_, env_, number);
  const auto spawned = Clock::now();
  std::promise<Launcher::Answer> started;
  std::thread caller([&] {
    if (!launcher.WaitUntilListening()) return started.set_value({.error = "not listening"});
    started.set_value(launcher.Call("StartUpdate"));
  });
  Kill kill;
  const bool early = std::bernoulli_distribution(0.2)(random_);
  if (early) {
    kill.during = "start-up or check";
    kill.after = std::chrono::milliseconds(Uniform(check_ms_));
    std::this_thread::sleep_until(spawned + kill.after);
  } else {
    auto answer = started.get_future();
    if (answer.wait_for(60s) == std::future_status::ready) {
      const Launcher::Answer start = answer.get();
      kill.start_error = start.error;
      check_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
    }
    kill.during = "downloads";
    const int kills_left = kKills - number + 1;
    kill.after = std::chrono::milliseconds(Uniform(2.0 * files_left * ms_per_file_ / kills_left));
    std::this_thread::sleep_for(kill.after);
  }
  launcher.Kill();
  caller.join();
  return kill;
}

TEST_F(UpdateKillTest, KilledUpdatesLeaveNoWrongFileAndARestartCompletes) {
  const auto started = Clock::now();
  const int files = static_cast<int>(game_->target().size());
  Progress progress;
  for (int number = 1; number <= kKills; ++number) {
    if (Clock::now() - started > kKillBudget) {
      std::printf("the kills took their time; the restart follows\n");
      break;
    }
    // What the manifest does not record is downloaded again.
    const Kill kill = RunAndKill(number, files - progress.vouched);
    if (kill.start_error == "no updates required") break;  // an earlier run finished
    ASSERT_EQ(kill.start_error, "") << LogTail();

    const Progress before = progress;
    progress = CheckAfterKill(fmt::format("kill {} at {} ms into the {} (seed {})", number,
                                          kill.after.count(), kill.during, seed_));
    std::printf(
        "kill %2d/%d %5lld ms into the %s: %d/%d files in place, %d recorded, %d cut "
        "short\n",
        number, kKills, static_cast<long long>(kill.after.count()), kill.during.c_str(),
        progress.in_place, files, progress.vouched, TempFiles());
    std::fflush(stdout);
    if (kill.during == "downloads") {
      downloading_ms_ += static_cast<double>(kill.after.count());
      downloaded_ += progress.in_place - before.vouched;
      if (downloaded_ >= 20) ms_per_file_ = downloading_ms_ / downloaded_;
    }
    if (HasFailure()) return;
  }

  // The restart: the update runs to its end.
  const auto restarted = Clock::now();
  Launcher launcher(work_, env_, kKills + 1);
  ASSERT_TRUE(launcher.WaitUntilListening()) << launcher.Output();
  const Launcher::Answer start = launcher.Call("StartUpdate");
  if (!start.ok) {
    ASSERT_EQ(start.error, "no updates required") << LogTail();
  }
  std::string status = "downloading";
  while (status != "idle" && status != "error" && Clock::now() - restarted < kRestartBudget) {
    std::this_thread::sleep_for(100ms);
    status = launcher.Call("GetUpdateStatus").result.get<std::string>();
  }
  ASSERT_EQ(status, "idle") << LogTail();
  const Launcher::Answer check = launcher.Call("CheckForUpdates");
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.result["has_updates"], false) << check.result.dump();
  EXPECT_TRUE(launcher.Stop()) << "the launcher did not shut down";

  EXPECT_EQ(CheckAfterKill("after the restart").in_place, files);
  EXPECT_EQ(TempFiles(), 0) << "downloads cut short were left behind";
  std::printf("restart completed: %d/%d files in place after %.1f s\n", files, files,
              std::chrono::duration<double>(Clock::now() - started).count());
}

}  // namespace
