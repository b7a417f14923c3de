// End-to-end: the real demo backend program, and the launcher's real core against it over HTTPS
// checked with the backend's own CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "autoupdate/signature.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"
#include "net/http_client.hpp"
#include "patchlist/patchlist.hpp"
#include "process/process.hpp"
#include "tests/support/demo_backend.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::DemoBackend;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::WriteFile;

constexpr const char* kProgram = KESTRUNE_DEVSERVER_PROGRAM;

// Every file under `root`, by its path relative to it with "/" between elements.
std::map<std::string, fs::path> FilesUnder(const fs::path& root) {
  std::map<std::string, fs::path> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).generic_string()] = entry.path();
    }
  }
  return files;
}

// What the game folder must hold after an update from `state`: the publisher's files with the
// server's own in their place where both have one, without the pictures and pages the launcher
// leaves out. Path -> SHA-1.
std::map<std::string, std::string> ExpectedGame(const fs::path& state) {
  std::map<std::string, std::string> expected;
  for (const char* side : {"official", "private"}) {
    for (const auto& [path, file] : FilesUnder(state / "game" / side)) {
      if (patchlist::ShouldSkipFile(path)) continue;
      expected[path] = core::Sha1Hex(ReadFile(file));
    }
  }
  return expected;
}

net::ClientOptions Trusting(const DemoBackend& backend) {
  net::ClientOptions options;
  options.timeout = 10s;
  options.ca_file = backend.var("KESTRUNE_CA_FILE");
  return options;
}

auth::ServiceOptions AuthFor(const DemoBackend& backend) {
  return auth::ServiceOptions{.base_url = backend.var("KESTRUNE_API_URL"),
                              .ca_file = backend.var("KESTRUNE_CA_FILE"),
                              .hwid_suffix = "KESTRUNE-TEST-HWID"};
}

// The demo installer key's public half, as a demo build takes it.
std::string DemoUpdateKey() {
  return std::string(core::TrimSpace(ReadFile(KESTRUNE_DEMO_UPDATE_KEY_FILE)));
}

class DemoBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::testing::Reset(); }
  void TearDown() override { logger::testing::Reset(); }

  testing_support::TempDir dir_;
  const fs::path state_ = dir_ / "state";
};

// The launcher's main job against the demo: sign in, find the game files missing, download them
// all, and find nothing left to do.
TEST_F(DemoBackendTest, TheLauncherSignsInAndInstallsTheGame) {
  DemoBackend backend(kProgram, state_);
  // The launcher reads exactly the variables the env file sets.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : backend.vars()) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  EXPECT_EQ(backend.vars().size(), 9u);
  const fs::path launcher_dir = dir_ / "launcher";
  const fs::path game = dir_ / "game";
  fs::create_directories(launcher_dir);
  ScopedEnv data_home("XDG_DATA_HOME", (dir_ / "data").string());
  fs::create_directories(dir_ / "run");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_ / "run").string());  // the game's session pipe
  testing_support::ScopedWorkingDirectory cwd(launcher_dir);
  WriteFile(launcher_dir / "config.json",
            core::json::WriteCompact({{"debug_enabled", true}, {"game_folder", game.string()}}));

  testing_support::FakeHost shell;
  auto app = std::make_unique<app::App>();
  app->startup(&shell);
  app->domReady();

  EXPECT_THAT(app->Login("demo2", "wrong"), IsErrorWithMessage("invalid username or password"));
  ASSERT_THAT(app->Login("demo", "demo"), IsOk());
  ASSERT_THAT(app->Login("demo3", "demo"), IsOk());
  EXPECT_EQ(app->GetAccounts().size(), 2u);

  const std::map<std::string, std::string> expected = ExpectedGame(state_);
  ASSERT_GE(expected.size(), 24u);
  auto check = app->CheckForUpdates();
  ASSERT_THAT(check, IsOk());
  EXPECT_TRUE(check->HasUpdates);
  EXPECT_EQ(check->TotalFiles, static_cast<int>(expected.size()));
  int from_cdn = 0;
  for (const patchlist::Entry& e : check->FilesToUpdate) {
    SCOPED_TRACE(e.LocalPath);
    EXPECT_EQ(e.SHA1, expected.at(e.LocalPath));
    const std::string base = e.IsPrivate ? backend.var("KESTRUNE_CDN_URL") + "/files/"
                                         : backend.var("KESTRUNE_PATCH_FILES_URL") + "/";
    EXPECT_TRUE(e.FullPath.starts_with(base)) << e.FullPath;
    if (e.IsPrivate) ++from_cdn;
  }
  // The server's own files, three of which take the place of the publisher's.
  EXPECT_EQ(from_cdn, 5);

  ASSERT_THAT(app->StartUpdate(), IsOk());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named("update_status")) out.push_back(e.payload);
    return out;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    const auto seen = statuses();
    if (std::find(seen.begin(), seen.end(), "completed") != seen.end()) break;
    if (std::find(seen.begin(), seen.end(), "error") != seen.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_THAT(statuses(), ::testing::Contains("completed"))
      << ReadFile(launcher_dir / "logs/launcher.log");

  // Exactly the expected files, each with the content the backend listed.
  std::map<std::string, std::string> installed;
  for (const auto& [path, file] : FilesUnder(game)) installed[path] = core::Sha1Hex(ReadFile(file));
  EXPECT_EQ(installed, expected);

  auto again = app->CheckForUpdates();
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(again->HasUpdates);
  EXPECT_EQ(again->TotalFiles, 0);

  // The game starts: the stand-in client in the game's place, through the backend's runner, is
  // handed the game token the API issued, and the game-running check finds it.
  ASSERT_THAT(app->StartGame(), IsOk());
  const fs::path record = game / "standin-client.json";
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  const auto got = core::json::Parse(ReadFile(record)).value_or(core::json::Value::object());
  EXPECT_EQ(got.value("error", "?"), "");
  EXPECT_EQ(got.value("game_account_name", ""), "Kestrune");
  EXPECT_THAT(backend.output(), HasSubstr("api game token for \"demo\" (sha256 " +
                                          got.value("authorization_code_sha256", "?") + ")"));
  EXPECT_EQ(app->CheckGameProcessRunning().value_or(false), true);
  EXPECT_THAT(process::KillProcess(got.value("pid", 0u), "NostaleClientX.exe"), IsOk());
  app->shutdown();
  app.reset();
  EXPECT_THAT(backend.output(), HasSubstr("api signed in \"demo\""));
}

// Sign-ins outlive a restart of the backend, and every refresh replaces the refresh token.
TEST_F(DemoBackendTest, RefreshTokensRotateAndSurviveARestart) {
  std::string refresh;
  std::string ca_before, list_before;
  {
    DemoBackend backend(kProgram, state_);
    auth::Service auth(AuthFor(backend));
    auto account = auth.Login("demo", "demo");
    ASSERT_THAT(account, IsOk());
    const auto now = std::chrono::system_clock::now();
    EXPECT_GT(account->ExpiresAt, now);
    EXPECT_LT(account->ExpiresAt, now + 1h);
    EXPECT_NE(account->AccessToken, account->RefreshToken);

    auto rotated = auth.RefreshTokenOnly(account->RefreshToken);
    ASSERT_THAT(rotated, IsOk());
    EXPECT_NE(*rotated, account->RefreshToken);
    EXPECT_THAT(auth.RefreshTokenOnly(account->RefreshToken),
                IsErrorWithMessage("invalid or expired refresh token"));
    refresh = *rotated;
    // The state file holds digests, never a usable token.
    EXPECT_THAT(ReadFile(state_ / "tokens.json"), Not(HasSubstr(refresh)));

    ca_before = ReadFile(backend.var("KESTRUNE_CA_FILE"));
    net::HttpClient http(Trusting(backend));
    list_before = http.Send({.url = backend.var("KESTRUNE_CDN_URL") + "/patchlist.json"})->body;
    EXPECT_EQ(backend.Stop(), 0);
    EXPECT_FALSE(fs::exists(backend.EnvFile()));
  }

  DemoBackend backend(kProgram, state_);
  // The same CA and game tree as before the restart.
  EXPECT_EQ(ReadFile(backend.var("KESTRUNE_CA_FILE")), ca_before);
  net::HttpClient http(Trusting(backend));
  EXPECT_EQ(http.Send({.url = backend.var("KESTRUNE_CDN_URL") + "/patchlist.json"})->body,
            list_before);

  auth::Service auth(AuthFor(backend));
  auto tokens = auth.GetAccessToken(refresh);
  ASSERT_THAT(tokens, IsOk());
  auto game_token = auth.PlayGame(tokens->AccessToken);
  ASSERT_THAT(game_token, IsOk());
  EXPECT_EQ(game_token->size(), 64u);
  EXPECT_THAT(auth.PlayGame(tokens->RefreshToken),
              IsErrorWithMessage("invalid or expired access token"));
  EXPECT_THAT(auth.RefreshTokenOnly("unknown"),
              IsErrorWithMessage("invalid or expired refresh token"));
  // A refresh token cannot be used to play, nor an access token to refresh.
  EXPECT_THAT(auth.RefreshTokenOnly(tokens->AccessToken),
              IsErrorWithMessage("invalid or expired refresh token"));
  EXPECT_THAT(backend.output(), Not(HasSubstr(tokens->AccessToken)));
  EXPECT_THAT(backend.output(), Not(HasSubstr(*game_token)));
}

// The documents that later parts of the launcher read: the update manifest with its installer,
// and the news with pictures that a browser can load.
TEST_F(DemoBackendTest, ServesTheUpdateManifestAndTheNews) {
  DemoBackend backend(kProgram, state_);
  net::HttpClient http(Trusting(backend));
  const std::string cdn = backend.var("KESTRUNE_CDN_URL");

  auto update = http.Send({.url = cdn + "/update.json"});
  ASSERT_THAT(update, IsOk());
  ASSERT_EQ(update->status, 200);
  auto manifest = core::json::Parse(update->body);
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ((*manifest)["version"], "1.1.0");
  auto installer = http.Send({.url = (*manifest)["download_url"].get<std::string>()});
  ASSERT_THAT(installer, IsOk());
  ASSERT_EQ(installer->status, 200);
  EXPECT_EQ((*manifest)["checksum"], "sha256:" + core::Sha256Hex(installer->body));
  EXPECT_EQ((*manifest)["size"], installer->body.size());
  // Signed with the demo key that a demo build trusts, as this version of this installer.
  const autoupdate::SignatureCheck demo_key(DemoUpdateKey());
  auto statement = autoupdate::ReleaseStatement("1.1.0", core::Sha256Hex(installer->body),
                                                static_cast<std::int64_t>(installer->body.size()));
  ASSERT_THAT(statement, IsOk());
  EXPECT_THAT(demo_key.Verify((*manifest)["signature"].get<std::string>(), *statement), IsOk());

  auto news = http.Send({.url = cdn + "/news.json"});
  ASSERT_THAT(news, IsOk());
  auto items = core::json::Parse(news->body);
  ASSERT_THAT(items, IsOk());
  ASSERT_TRUE(items->is_array());
  ASSERT_GE(items->size(), 3u);
  int preferred = 0;
  for (const auto& item : *items) {
    EXPECT_TRUE(item["id"].is_number_integer());
    EXPECT_TRUE(item["title"].is_string());
    EXPECT_TRUE(item["created_at"].is_string());
    re2::StringPiece content(item["content"].get_ref<const std::string&>());
    std::string src;
    while (RE2::FindAndConsume(&content, R"re(src="([^"]+)")re", &src)) {
      SCOPED_TRACE(src);
      if (src.find(backend.var("KESTRUNE_IMAGE_HOST")) != std::string::npos) {
        ++preferred;
        EXPECT_TRUE(src.starts_with("http://127.0.0.1:"));  // no certificate for a browser
      }
      auto image = http.Send({.url = src});
      ASSERT_THAT(image, IsOk());
      EXPECT_EQ(image->status, 200);
      EXPECT_EQ(image->header("Content-Type"), "image/svg+xml");
    }
  }
  EXPECT_GE(preferred, 3);
}

// The demo of the launcher's self-update: a newer launcher announced, the prompt at start-up
// downloads and checks the signed stand-in installer, the player says Yes, the installer runs and
// records it, and the launcher quits.
TEST_F(DemoBackendTest, AnAnnouncedLauncherUpdateIsInstalledThroughThePrompt) {
  DemoBackend backend(kProgram, state_, {"--latest-version", "1.2.0"});
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : backend.vars()) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  const fs::path launcher_dir = dir_ / "launcher";
  fs::create_directories(launcher_dir);
  ScopedEnv data_home("XDG_DATA_HOME", (dir_ / "data").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
  testing_support::ScopedWorkingDirectory cwd(launcher_dir);
  WriteFile(launcher_dir / "config.json", R"({"debug_enabled": true})");

  core::Settings settings = core::Settings::FromEnvironment();
  settings.update_public_key = DemoUpdateKey();
  testing_support::FakeHost shell;  // answers Yes
  auto app = std::make_unique<app::App>(settings);
  app->startup(&shell);
  for (int i = 0; i < 1500 && shell.quit_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shell.quit_count(), 1) << ReadFile(launcher_dir / "logs" / "launcher.log");
  app->shutdown();
  app.reset();

  const fs::path ran = state_ / "installer-ran.log";
  for (int i = 0; i < 500 && !fs::exists(ran); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ran));
  EXPECT_THAT(ReadFile(ran), HasSubstr("demo installer of Kestrune Launcher 1.2.0 ran in " +
                                       (dir_ / "runtime" / "Kestrune-Launcher-Update").string()));
  const std::string log = ReadFile(launcher_dir / "logs" / "launcher.log");
  EXPECT_THAT(log, HasSubstr("] Update downloaded and verified: "));
  EXPECT_THAT(log, Not(HasSubstr("checked by checksum only")));
}

// A real release in place of the stand-in: announced as it was released (its signature as the
// release's key made it), its installer fetched from this CDN; an installer that is not the one
// its update.json describes is refused at start.
TEST_F(DemoBackendTest, ServesAReleaseAsItWasSigned) {
  const fs::path dist = dir_ / "dist";
  fs::create_directories(dist);
  const std::string name = "Kestrune-Launcher-1.2.0-installer.exe";
  const std::string bytes = "MZ the installer of 1.2.0";
  WriteFile(dist / name, bytes);
  const core::json::Value released = {
      {"version", "1.2.0"},
      {"download_url", "https://downloads.example/launcher/" + name},
      {"checksum", "sha256:" + core::Sha256Hex(bytes)},
      {"size", bytes.size()},
      {"signature", "c2lnbmVkIGJ5IHRoZSByZWxlYXNlIGtleQ=="},
  };
  WriteFile(dist / "update.json", core::json::WriteCompact(released));
  {
    DemoBackend backend(kProgram, state_, {"--release", (dist / "update.json").string()});
    net::HttpClient http(Trusting(backend));
    const std::string cdn = backend.var("KESTRUNE_CDN_URL");
    auto update = http.Send({.url = cdn + "/update.json"});
    ASSERT_THAT(update, IsOk());
    auto manifest = core::json::Parse(update->body);
    ASSERT_THAT(manifest, IsOk());
    core::json::Value expected = released;
    expected["download_url"] = cdn + "/downloads/" + name;
    EXPECT_EQ(*manifest, expected);
    auto installer = http.Send({.url = cdn + "/downloads/" + name});
    ASSERT_THAT(installer, IsOk());
    EXPECT_EQ(installer->status, 200);
    EXPECT_EQ(installer->body, bytes);
  }
  WriteFile(dist / name, bytes + " and more");
  try {
    DemoBackend backend(kProgram, dir_ / "second", {"--release", (dist / "update.json").string()});
    ADD_FAILURE() << "a backend started with an installer that is not the release's";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("is not the installer " + (dist / "update.json").string() +
                                    " announces"));
  }
}

// A port given on the command line that another server holds is an error, not a shared port.
TEST_F(DemoBackendTest, AGivenPortThatIsTakenIsRefused) {
  DemoBackend first(kProgram, state_);
  const std::string api = first.var("KESTRUNE_API_URL");
  const std::string port = api.substr(api.rfind(':') + 1);
  try {
    DemoBackend second(kProgram, dir_ / "second", {"--api-port", port});
    ADD_FAILURE() << "a second backend started on the taken port " << port;
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("api: cannot bind 127.0.0.1:" + port + " (is it taken?)"));
  }
}

// --rate paces the game files of both hosts, so that a download can be watched and paused, and
// a paced file arrives whole.
TEST_F(DemoBackendTest, GameFilesArePacedAtTheGivenRate) {
  DemoBackend backend(kProgram, state_, {"--rate", "512K"});
  net::HttpClient http(Trusting(backend));
  struct Case {
    std::string url;
    fs::path file;
  };
  const Case cases[] = {
      {backend.var("KESTRUNE_PATCH_FILES_URL") + "/patches/NostaleData/NStcData.NOS",
       state_ / "game" / "official" / "NostaleData" / "NStcData.NOS"},
      {backend.var("KESTRUNE_CDN_URL") + "/files/NostaleData/NScliData_en.NOS",
       state_ / "game" / "private" / "NostaleData" / "NScliData_en.NOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string expected = ReadFile(c.file);
    ASSERT_GT(expected.size(), 400'000u);
    const auto started = std::chrono::steady_clock::now();
    auto got = http.Send({.url = c.url});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == expected) << got->body.size() << " bytes of " << expected.size();
    // 512 KiB/s: at least 0.75 s for 400 KB, whatever the machine's speed.
    EXPECT_GE(took, 750ms);
  }
  // Downloads at once share the rate: both files together take as long as both one after another.
  {
    std::size_t bytes = 0;
    for (const Case& c : cases) bytes += ReadFile(c.file).size();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> downloads;
    for (const Case& c : cases) {
      downloads.emplace_back([&backend, url = c.url] {
        net::HttpClient own(Trusting(backend));
        EXPECT_THAT(own.Send({.url = url}), IsOk());
      });
    }
    for (std::thread& download : downloads) download.join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(bytes * 1000 / (512 * 1024) * 3 / 4));
  }
  // Everything else stays quick.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_THAT(http.Send({.url = backend.var("KESTRUNE_CDN_URL") + "/patchlist.json"}), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

// --stall-after: the game files stop coming once, in the middle of a file, for --stall-for
// seconds, and then arrive whole; the next file comes at once.
TEST_F(DemoBackendTest, GameFilesStallOnceWhenAsked) {
  DemoBackend backend(kProgram, state_, {"--stall-after", "100K", "--stall-for", "2"});
  net::HttpClient http(Trusting(backend));
  const std::string url = backend.var("KESTRUNE_CDN_URL") + "/files/NostaleData/NScliData_en.NOS";
  const std::string expected =
      ReadFile(state_ / "game" / "private" / "NostaleData" / "NScliData_en.NOS");
  ASSERT_GT(expected.size(), 200'000u);
  for (const auto& [round, at_least, at_most] :
       {std::tuple{"stalled", 1900ms, 10000ms}, std::tuple{"after the stall", 0ms, 1500ms}}) {
    SCOPED_TRACE(round);
    const auto started = std::chrono::steady_clock::now();
    auto got = http.Send({.url = url});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->body == expected) << got->body.size() << " bytes of " << expected.size();
    EXPECT_GE(took, at_least);
    EXPECT_LT(took, at_most);
  }
}

TEST_F(DemoBackendTest, AnUnreadableRateIsRefused) {
  for (const char* bad : {"fast", "-1", "2G", "", "1.5M", "2048M"}) {
    SCOPED_TRACE(bad);
    try {
      DemoBackend backend(kProgram, state_, {"--rate", bad});
      ADD_FAILURE() << "started with --rate \"" << bad << "\"";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("--rate needs bytes per second such as 2M"));
    }
  }
}

// The backend ends by itself when the process it watches (the launcher in the demo) has ended.
TEST_F(DemoBackendTest, EndsWithTheWatchedProcess) {
  pid_t sleeper = -1;
  char sleep[] = "sleep";
  char sixty[] = "60";
  char* argv[] = {sleep, sixty, nullptr};
  ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  DemoBackend backend(kProgram, state_, {"--watch-pid", std::to_string(sleeper)});
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(backend.WaitForExit(5000), 0) << backend.output();
  EXPECT_FALSE(fs::exists(backend.EnvFile()));
}

}  // namespace

namespace {

// The demo installs like an installer would: a game folder with the configuration tool, named by
// the launcher's registry entry. A launcher starting without a folder takes it over from there,
// and its settings button starts the tool in it, also after the game has been installed there.
TEST_F(DemoBackendTest, TheLauncherFindsTheDemoGameFolderThroughTheRegistry) {
  DemoBackend backend(kProgram, state_);
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : backend.vars()) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  const fs::path game = fs::absolute(state_ / "NosTale");
  ASSERT_TRUE(fs::exists(game / "NtConfig.exe"));
  EXPECT_EQ(backend.var("KESTRUNE_REGISTRY_DIR"), fs::absolute(state_ / "registry").string());

  const fs::path launcher_dir = dir_ / "launcher";
  fs::create_directories(launcher_dir);
  ScopedEnv data_home("XDG_DATA_HOME", (dir_ / "data").string());
  testing_support::ScopedWorkingDirectory cwd(launcher_dir);
  testing_support::FakeHost shell;
  auto app = std::make_unique<app::App>();
  app->startup(&shell);
  EXPECT_EQ(app->GetGameFolderInfo().Current, game.string());

  app->domReady();
  ASSERT_THAT(app->StartUpdate(), IsOk());
  const auto installed = std::chrono::steady_clock::now() + 60s;
  auto ended = [&] {
    for (const auto& e : shell.events_named("update_status")) {
      if (e.payload == "completed" || e.payload == "error") return e.payload.get<std::string>();
    }
    return std::string();
  };
  while (ended().empty() && std::chrono::steady_clock::now() < installed) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ended(), "completed");

  ASSERT_THAT(app->OpenNostaleConfig(), IsOk());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const fs::path record = game / "ntconfig-stand-in.log";
  while ((!fs::exists(record) || ReadFile(record).find('\n') == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(ReadFile(game / "ntconfig-stand-in.log"),
              HasSubstr("\"working_directory\":\"" + game.string() + "\""));
}

}  // namespace
