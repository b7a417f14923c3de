
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "core/digest.hpp"
#include "logger/logger.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"
#include "registry/registry.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Relative on purpose: it is joined to the server's root with the path operator /, and a leading
// slash would replace the root instead of extending it.
constexpr const char* kOfficialList = "api/v1/patching/download/latest/nostale/default";
constexpr const char* kDenied = "Access is denied.";

// The launcher in a fresh working directory with its own registry stand-in, the patch service and
// the CDN served by a real nginx: one official file, "a.NOS".
class GameFolderTest : public ::testing::Test {
 protected:
  // The list has to describe the served file exactly: the hash is computed from the same string
  // that is written, and size 8 is the length of "official". The CDN list is empty, so one file in
  // all is expected in a new folder.
  void SetUp() override {
    logger::testing::Reset();
    const std::string content = "official";
    WriteFile(nginx_.root() / "official/a.NOS", content);
    const core::json::Value official = {
        {"entries",
         {{{"path", "/a.NOS"}, {"sha1", core::Sha1Hex(content)}, {"file", "a.NOS"}, {"size", 8}}}},
        {"build", 1}};
    WriteFile(nginx_.root() / kOfficialList, official.dump());
    WriteFile(nginx_.root() / "cdn/patchlist.json", R"({"entries": [], "build": 2})");
  }
  // App goes first, while the servers and the host it points to still exist. The registry folder
  // gets its write permission back because a test may have left it at 0555, and the temporary
  // directory could then not be emptied.
  void TearDown() override {
    app_.reset();
    testing_support::SetMode(registry_root_, 0755);
    logger::testing::Reset();
  }

  // Read afresh at each Start, so a test that changes files_url_ or registry_root_ must do so
  // before starting App; a later change does not reach an App already built.
  core::Settings Settings() const {
    core::Settings s = core::Settings::Defaults();
    s.patch_api_url = nginx_.url();
    s.patch_files_url = files_url_.empty() ? nginx_.url() + "/official" : files_url_;
    s.cdn_url = nginx_.url() + "/cdn";
    s.ca_file = nginx_.ca().ca_file();
    s.registry_dir = registry_root_.string();
    return s;
  }
  // The configuration is written before App is built because start-up reads it. The assignment
  // builds the new App before it destroys an old one, so a test that starts a second time resets
  // app_ itself first.
  void Start(const core::json::Value& config) {
    WriteFile(dir_ / "config.json", config.dump());
    app_ = std::make_unique<app::App>(Settings());
    ::testing::internal::CaptureStdout();
    app_->startup(&shell_);
    startup_output_ = ::testing::internal::GetCapturedStdout();
  }
  void StartWith(const std::string& game_folder) {
    Start({{"debug_enabled", true}, {"game_folder", game_folder}});
  }

  // Built anew on each call, so it follows registry_root_ when a test moves it, and it reads what
  // was really stored rather than anything App remembers.
  registry::Service Registry() const {
    return registry::Service(platform::RegistryStore(registry_root_), registry::LauncherKeyPath());
  }
  // Called before Start, it sets what start-up will find; called after, it plants a value that a
  // later folder change has to overwrite. A failed ASSERT here leaves only this helper, and the
  // calling test goes on.
  void SeedRegistry(const std::string& value) const {
    auto key = platform::RegistryStore(registry_root_)
                   .CreateKey(registry::LauncherKeyPath(), platform::RegistryAccess::kSetValue);
    ASSERT_THAT(key, IsOk());
    ASSERT_THAT(key->SetString(registry::kInstallLocationValue, value), IsOk());
  }
  // A failure comes back as its message in angle brackets, so a table can expect a path or an
  // error in the same string column: a missing key reads as "<registry key not found: ...>".
  std::string RegistryValue() const {
    auto value = Registry().GetInstallLocation();
    return value ? *value : "<" + value.error().message() + ">";
  }
  // Gives "" both when the folder is stored empty and when the entry is absent. The file must hold
  // valid JSON, since the parse result is used without a check.
  std::string SavedFolder() const {
    return core::json::Parse(ReadFile(dir_ / "config.json"))->value("game_folder", "");
  }
  std::string Log() const {
    return fs::exists(dir_ / "logs/launcher.log") ? ReadFile(dir_ / "logs/launcher.log") : "";
  }
  // Where the line begins in the log, or npos.
  std::size_t LogPosition(const std::string& line) const { return Log().find("] " + line + "\n"); }

  // Members are built in this order and destroyed in reverse. The directory comes first because
  // the environment, the working directory and the registry path are all made from it, and it is
  // removed only after the working directory has been restored.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv data_home_{testing_support::kDataHomeVariable,
                                        (dir_ / "data").string()};
  // The launcher's relative files, such as config.json, manifest.json and logs/launcher.log, land
  // in the temporary directory because of this, and a relative game folder resolves against it.
  testing_support::ScopedWorkingDirectory cwd_{dir_.path()};
  fs::path registry_root_ = dir_ / "registry";
  testing_support::TestNginx nginx_;
  std::string files_url_;  // the official file host, when not nginx
  // Declared before app_ because start-up hands App a plain pointer to it, so the host must
  // outlive App.
  testing_support::FakeHost shell_;
  std::unique_ptr<app::App> app_;
  std::string startup_output_;
};

TEST_F(GameFolderTest, AFolderIsStoredAbsoluteAndCleanMirroredAndChecked) {
  struct Case {
    std::string given;
    fs::path stored;
  };
  const std::vector<Case> cases = {
      {"  " + (dir_ / "My Games/NosTale").string() + "  ", dir_ / "My Games" / "NosTale"},
      {"relative/Spiel \xc3\xa4", dir_.path() / "relative" / fs::path(u8"Spiel \u00e4")},
      {(dir_ / "trailing").string() + "/", dir_ / "trailing"},
      {(dir_ / "a/../b/./c").string(), dir_ / "b" / "c"},
  };
  StartWith("");
  // One App takes all the cases in turn, so from the second on a folder is already configured and
  // a check has already run. Each new folder must still be found lacking its file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto info = app_->UpdateGameFolder(c.given);
    ASSERT_THAT(info, IsOk());
    // The folder has just been made and is empty, so the single official file, a.NOS, is missing
    // and counts as the one update.
    EXPECT_TRUE(info->HasUpdates);
    EXPECT_EQ(info->TotalFiles, 1);
    EXPECT_TRUE(fs::is_directory(c.stored));
    // The folder's name as UTF-8, whatever the system's code page.
    const std::u8string name = c.stored.u8string();
    // u8string gives char8_t characters, which do not compare with std::string; the bytes are
    // copied over unchanged.
    const std::string stored(name.begin(), name.end());
    EXPECT_EQ(SavedFolder(), stored);
    EXPECT_EQ(app_->GetGameFolderInfo().Current, stored);
    EXPECT_EQ(RegistryValue(), stored);
    EXPECT_NE(LogPosition("Game folder updated to: " + stored), std::string::npos);
  }
}

// Setting the folder that is already configured still saves, mirrors, forgets the manifest and
// checks again, in that order, so every file is compared afresh.
TEST_F(GameFolderTest, ReSettingTheSameFolderForgetsTheManifestAndChecksAgain) {
  const fs::path game = dir_ / "game";
  WriteFile(game / "a.NOS", "official");
  StartWith(game.string());
  ASSERT_FALSE(app_->CheckForUpdates()->HasUpdates);
  ASSERT_TRUE(fs::exists(dir_ / "manifest.json"));
  SeedRegistry("somewhere else");
  // Behind the manifest's back, at the same size: only a fresh scan notices.
  WriteFile(game / "a.NOS", "damaged!");
  ASSERT_FALSE(app_->CheckForUpdates()->HasUpdates);

  const auto checked_before = Log().size();
  auto info = app_->UpdateGameFolder(game.string());
  ASSERT_THAT(info, IsOk());
  EXPECT_TRUE(info->HasUpdates);
  EXPECT_EQ(RegistryValue(), game.string());
  const std::string log = Log().substr(checked_before);
  const auto registry = log.find("] Set InstallLocation in registry to: " + game.string());
  const auto updated = log.find("] Game folder updated to: " + game.string() + "\n");
  const auto scanned = log.find("] Local manifest not found, scanning Game folder");
  EXPECT_LT(registry, updated);
  EXPECT_LT(updated, scanned);
  EXPECT_NE(scanned, std::string::npos);

  // The quick form changes the same things and checks nothing.
  SeedRegistry("somewhere else");
  const auto quick_before = Log().size();
  ASSERT_THAT(app_->UpdateGameFolderQuick(game.string() + "/"), IsOk());
  EXPECT_FALSE(fs::exists(dir_ / "manifest.json"));
  EXPECT_EQ(RegistryValue(), game.string());
  EXPECT_THAT(Log().substr(quick_before),
              AllOf(HasSubstr("] Game folder updated to: " + game.string() +
                              " (quick mode, restart required)\n"),
                    Not(HasSubstr("Starting update check"))));
}

TEST_F(GameFolderTest, BadFoldersFailAndChangeNothing) {
  const fs::path game = dir_ / "game";
  WriteFile(dir_ / "file", "not a folder");
  StartWith(game.string());
  // The registry already agrees with the configuration, so any write made by a refused call would
  // show up as a different value.
  SeedRegistry(game.string());
  const std::string config_before = ReadFile(dir_ / "config.json");
  struct Case {
    std::string given;
    ::testing::Matcher<std::string> error;
  };
  std::vector<Case> cases = {
      {"", "game folder cannot be empty"},
      {" \t ", "game folder cannot be empty"},
      {(dir_ / "file").string(), StartsWith("failed to create game folder: ")},
      {(dir_ / "file/sub").string(), StartsWith("failed to create game folder: ")},
  };
  // A file system's root, however it is written, and a pseudo file system are never scanned.
  const std::string root = platform::Utf8FromPath(dir_.path().root_path());
  const std::string refused = "a system folder cannot be the game folder: ";
  cases.push_back({root, refused + root});
  // At the root ".." stays at the root, so a path with more of them than the temporary directory
  // has levels cleans down to the root. The refusal must therefore look at the cleaned path, not
  // at the text given.
  cases.push_back(
      {platform::Utf8FromPath(dir_ / "../../../../../../../../../../.."), refused + root});
  if (testing_support::kPosixFileSystem && fs::exists("/proc/self")) {
    // The trailing slash is gone from the expected message, and /proc/self, a symbolic link on
    // Linux, is named as given rather than by its target.
    cases.push_back({"/proc/self/", refused + "/proc/self"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_THAT(app_->UpdateGameFolder(c.given), IsErrorWithMessage(c.error));
    EXPECT_THAT(app_->UpdateGameFolderQuick(c.given), IsErrorWithMessage(c.error));
  }
  EXPECT_EQ(ReadFile(dir_ / "config.json"), config_before);
  EXPECT_EQ(RegistryValue(), game.string());

  // A configuration that cannot be saved: the call fails and the folder stays the old one.
  fs::remove(dir_ / "config.json");
  // A directory in the place of the file makes saving fail on every system, without relying on
  // file modes.
  fs::create_directory(dir_ / "config.json");
  EXPECT_THAT(app_->UpdateGameFolderQuick((dir_ / "new").string()),
              IsErrorWithMessage(StartsWith("failed to save configuration: ")));
  // App's folder in memory must not run ahead of the file: after a failed save it still answers
  // the old one, and the registry is not mirrored either.
  EXPECT_EQ(app_->GetGameFolderInfo().Current, game.string());
  EXPECT_EQ(RegistryValue(), game.string());
  EXPECT_THAT(Log(), HasSubstr("] Failed to save config: "));
}

// The update would fail at its first file: the folder is refused at once, by name, with what to
// do, and nothing is stored.
TEST_F(GameFolderTest, AFolderThatCannotBeWrittenIsRefused) {
  const fs::path game = dir_ / "game";
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  StartWith(game.string());
  // Writable again however the test ends, so that its temporary folder can be removed.
  struct Unlock {
    fs::path folder;
    ~Unlock() { testing_support::MakeFolderWritableAgain(folder); }
  } unlock{locked};
  if (!testing_support::MakeFolderUnwritable(locked))
    GTEST_SKIP() << "no way to make a folder unwritable here";
  const std::string config_before = ReadFile(dir_ / "config.json");
  const ::testing::Matcher<std::string> refused =
      AllOf(StartsWith("cannot write to the game folder " + locked.string() + " ("),
            HasSubstr("choose another folder"));
  EXPECT_THAT(app_->UpdateGameFolderQuick(locked.string()), IsErrorWithMessage(refused));
  EXPECT_THAT(app_->UpdateGameFolder(locked.string()), IsErrorWithMessage(refused));
  // A new folder inside it cannot even be made.
  EXPECT_THAT(app_->UpdateGameFolderQuick((locked / "sub").string()),
              IsErrorWithMessage(StartsWith("failed to create game folder: ")));
  EXPECT_EQ(ReadFile(dir_ / "config.json"), config_before);
  EXPECT_EQ(app_->GetGameFolderInfo().Current, game.string());

  // Once it can be written, it is taken, and the check leaves nothing behind in it.
  testing_support::MakeFolderWritableAgain(unlock.folder);
  ASSERT_THAT(app_->UpdateGameFolderQuick(locked.string()), IsOk());
  EXPECT_EQ(SavedFolder(), locked.string());
  EXPECT_TRUE(fs::is_empty(locked));
}

// A run paused between two files resumes into the configured folder: while it waits, the folder
// cannot be changed, or the rest of the old folder's files would land in the new one.
TEST_F(GameFolderTest, TheFolderCannotBeChangedWhileARunIsPaused) {
  using namespace std::chrono_literals;
  // The first file's answer waits until the test has asked for the pause.
  std::mutex mu;
  // Together with the two flags this forms a handshake: the server sets arrived when the first
  // download is in progress, and the test sets open to let it finish. Both flags are guarded by
  // mu, and both waits test their flag, so a notification sent early is not lost.
  std::condition_variable cv;
  bool arrived = false;
  bool open = false;
  testing_support::TestHttpsServer files;
  files.raw().Get("/first.NOS", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    res.set_content("first", "application/octet-stream");
  });
  files.raw().Get("/second.NOS", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("second", "application/octet-stream");
  });
  files.Start();
  // Must be set before StartWith, which copies it into App's settings.
  files_url_ = files.url();
  core::json::Value official = {{"entries", core::json::Value::array()}, {"build", 1}};
  for (const std::string name : {"first.NOS", "second.NOS"}) {
    // The part before the dot is the body the handlers send, so "first.NOS" has content "first"
    // and size 5, and its hash matches the download.
    const std::string content = name.substr(0, name.find('.'));
    official["entries"].push_back({{"path", "/" + name},
                                   {"sha1", core::Sha1Hex(content)},
                                   {"file", name},
                                   {"size", content.size()}});
  }
  WriteFile(nginx_.root() / kOfficialList, official.dump());

  const fs::path old_folder = dir_ / "old";
  const fs::path new_folder = dir_ / "new";
  StartWith(old_folder.string());
  app_->domReady();
  // Polls for at least ten seconds, 2000 rounds of 5 ms, over the whole event history. It tells
  // that a status was announced at some time, not that it still holds, hence the separate
  // GetUpdateStatus check after the pause.
  auto saw = [&](const std::string& status) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : shell_.events_named("update_status")) {
        if (e.payload == status) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_THAT(app_->StartUpdate(), IsOk());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
  }
  // Asked while the first answer is still held back, so the request is in place before that file
  // can finish and the run stops with the second one outstanding.
  ASSERT_THAT(app_->PauseUpdate(), IsOk());
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(saw("paused"));
  ASSERT_EQ(app_->GetUpdateStatus(), "paused");

  const std::string refused = "cannot change the game folder while an update is running";
  EXPECT_THAT(app_->UpdateGameFolder(new_folder.string()), IsErrorWithMessage(refused));
  EXPECT_THAT(app_->UpdateGameFolderQuick(new_folder.string()), IsErrorWithMessage(refused));
  EXPECT_EQ(SavedFolder(), old_folder.string());
  EXPECT_FALSE(fs::exists(new_folder));  // nothing made for a refused change

  // The run finishes where it began; the new folder never sees its tail.
  ASSERT_THAT(app_->ResumeUpdate(), IsOk());
  ASSERT_TRUE(saw("completed"));
  EXPECT_EQ(ReadFile(old_folder / "first.NOS"), "first");
  EXPECT_EQ(ReadFile(old_folder / "second.NOS"), "second");
  EXPECT_FALSE(fs::exists(new_folder));

  // Once the run is over, the folder can be changed again.
  for (int i = 0; i < 2000 && app_->GetUpdateStatus() != "idle"; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_THAT(app_->UpdateGameFolderQuick(new_folder.string()), IsOk());
  EXPECT_EQ(SavedFolder(), new_folder.string());
}

TEST_F(GameFolderTest, ARegistryThatCannotBeWrittenIsOnlyLogged) {
  if (!testing_support::kPosixFileSystem) {
    GTEST_SKIP() << "a key that cannot be written is made with the registry stand-in's file modes";
  }
  StartWith("");
  fs::create_directories(registry_root_);
  testing_support::SetMode(registry_root_, 0555);
  const fs::path game = dir_ / "game";
  ASSERT_THAT(app_->UpdateGameFolderQuick(game.string()), IsOk());
  EXPECT_EQ(SavedFolder(), game.string());
  EXPECT_THAT(Log(), HasSubstr(std::string("] Failed to update registry: failed to create "
                                           "registry key: ") +
                               kDenied + "\n"));
}

TEST_F(GameFolderTest, WithoutConfigurationOrServicesNothingIsStored) {
  Start("{broken");  // not JSON: start-up stops before the services
  EXPECT_THAT(app_->UpdateGameFolder((dir_ / "g1").string()),
              IsErrorWithMessage("configuration not initialised"));
  // The folder was made before the configuration was asked for, and stays.
  EXPECT_TRUE(fs::is_directory(dir_ / "g1"));
  // Without a configuration the info call does not fail; it answers with an empty folder.
  EXPECT_EQ(app_->GetGameFolderInfo().Current, "");
  EXPECT_FALSE(app_->GetGameFolderInfo().Configured);

  app_.reset();
  logger::testing::Reset();
  WriteFile(dir_ / "logs", "");  // the log cannot be opened: no services
  StartWith("");
  // This time the configuration loads, so the call gets past the earlier error and stops at the
  // next thing it needs, the manifest service.
  EXPECT_THAT(app_->UpdateGameFolderQuick((dir_ / "g2").string()),
              IsErrorWithMessage("manifest service not initialised"));
}

// Start-up reconciles the registry with the configuration; the configuration wins unless it has
// no folder.
TEST_F(GameFolderTest, StartupReconcilesTheRegistryWithTheConfiguration) {
  const std::string folder = (dir_ / "NosTale").string();
  struct Case {
    const char* name;
    std::string configured;
    std::optional<std::string> registry;  // nullopt: no key
    bool read_only = false;
    std::vector<std::string> log;
    std::string registry_after;
    std::string configured_after;
  };
  const std::string missing =
      "<registry key not found: The system cannot find the file "
      "specified.>";
  // The value "D:\Games\NosTale " keeps its trailing blank in both places: a folder taken from the
  // registry at start-up is not trimmed or cleaned, unlike one given to UpdateGameFolder.
  const std::vector<Case> cases = {
      {"only the configuration",
       folder,
       std::nullopt,
       false,
       {"Registry key not found, creating from config"},
       folder,
       folder},
      {"neither",
       "",
       std::nullopt,
       false,
       {"No game folder configured, registry will be set when user selects folder"},
       missing,
       ""},
      {"only the registry",
       "",
       "D:\\Games\\NosTale ",
       false,
       {"Config has no game folder, using registry value: D:\\Games\\NosTale "},
       "D:\\Games\\NosTale ",
       "D:\\Games\\NosTale "},
      {"in sync", folder, folder, false, {"Registry and config are in sync"}, folder, folder},
      {"different",
       folder,
       "D:\\Old",
       false,
       {"Registry path (D:\\Old) differs from config (" + folder +
        "), updating registry to match config"},
       folder,
       folder},
      {"no right to create the key",
       folder,
       std::nullopt,
       true,
       {"Registry key not found, creating from config",
        std::string("Failed to initialize registry on startup: failed to create registry key: ") +
            kDenied},
       missing,
       folder},
      {"no right to change the key",
       folder,
       "D:\\Old",
       true,
       {std::string("Failed to sync registry with config: failed to create registry key: ") +
        kDenied},
       "D:\\Old",
       folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key that cannot be written is made with the stand-in's file modes.
    if (c.read_only && !testing_support::kPosixFileSystem) continue;
    // The old App and its log are let go before the logs folder is deleted; a file still open
    // could not be removed on Windows. The fresh log then holds only lines of this case.
    app_.reset();
    logger::testing::Reset();
    // A registry of its own for each case (on Windows the stand-in is not a folder).
    registry_root_ = dir_ / (std::string("registry-") + c.name);
    fs::remove_all(dir_ / "logs");
    // Seeding comes before the modes are restricted, since it needs to write to the same place.
    if (c.registry) SeedRegistry(*c.registry);
    if (c.read_only) {
      fs::create_directories(registry_root_);
      // Which folder is locked decides the failure: for an existing key its own folder, so the
      // value can be read but not changed; without a key the root, so that none can be created.
      const fs::path key = c.registry ? registry_root_ /
                                            "SOFTWARE/WOW6432Node/Microsoft/Windows/"
                                            "CurrentVersion/Uninstall/{Kestrune}_is1"
                                      : registry_root_;
      testing_support::SetMode(key, 0555);
    }
    StartWith(c.configured);
    for (const std::string& line : c.log) EXPECT_THAT(Log(), HasSubstr("] " + line + "\n"));
    // Start-up goes on whatever the registry does.
    EXPECT_THAT(Log(), HasSubstr("] No accounts found - user will need to login\n"));
    EXPECT_EQ(SavedFolder(), c.configured_after);
    // Write permission is returned before the next case and the final cleanup. The iterator visits
    // only what lies below the root, so the root gets its mode separately afterwards.
    if (fs::exists(registry_root_)) {
      for (const auto& entry : fs::recursive_directory_iterator(registry_root_)) {
        testing_support::SetMode(entry.path(), 0755);
      }
    }
    testing_support::SetMode(registry_root_, 0755);
    EXPECT_EQ(RegistryValue(), c.registry_after);
  }
}

TEST_F(GameFolderTest, TheInfoShowsTheFolderAsStoredAndSuggestsGameBesideTheProgram) {
  // A registry value is taken over exactly as read, blanks and all.
  SeedRegistry("   ");
  StartWith("");
  // Goes through the bridge by method name, so the field names the page receives are tested as
  // well. A folder of blanks is reported as current, yet does not count as configured.
  auto reply = app::Dispatch(*app_, "GetGameFolderInfo", core::json::Value::array());
  ASSERT_EQ(reply.kind, app::BridgeReply::Kind::kResult);
  const std::string suggested = (platform::ExecutablePath()->parent_path() / "Game").string();
  EXPECT_EQ(core::json::WriteCompact(reply.result),
            core::json::WriteCompact(
                {{"current", "   "}, {"suggested", suggested}, {"configured", false}}));
}

TEST_F(GameFolderTest, ThePickerOpensOnTheNearestExistingFolder) {
  // Never started, so it has no host that could show a dialog.
  app::App early(Settings());
  EXPECT_THAT(early.OpenGameFolderDialog(""),
              IsErrorWithMessage("application context unavailable"));

  // Points the home folder into the temporary directory, which makes the picker's fallback
  // predictable whoever runs the test.
  testing_support::ScopedEnv home(testing_support::kHomeVariable, (dir_ / "home").string());
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "exists");
  StartWith("");
  const fs::path program_dir = platform::ExecutablePath()->parent_path();
  struct Case {
    std::string start;
    std::string shown;
  };
  // "exists/missing/deeper" climbs two levels to "exists". "no/such/folder" has no existing
  // ancestor of its own, so it falls back to home and not to the working directory. An empty start
  // takes the suggested folder and climbs to the program's directory.
  const std::vector<Case> cases = {
      {(dir_ / "exists").string(), (dir_ / "exists").string()},
      {"  " + (dir_ / "exists/missing/deeper").string() + " ", (dir_ / "exists").string()},
      {"no/such/folder", (dir_ / "home").string()},
      {"", program_dir.string()},  // the suggested folder, Game, does not exist yet
  };
  for (const Case& c : cases) {
    shell_.QueueDirectoryAnswer(std::string("/chosen folder"));
    EXPECT_EQ(*app_->OpenGameFolderDialog(c.start), "/chosen folder");
  }
  // Taken before the cancelled and failing calls below, so there is one request for each case, in
  // the same order.
  const auto requests = shell_.directory_requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].start, cases[i].shown) << cases[i].start;
    EXPECT_EQ(requests[i].title, "Select NosTale Game Folder");
  }

  // Cancelling is no error; a picker that cannot be shown is.
  EXPECT_EQ(*app_->OpenGameFolderDialog(""), "");
  shell_.QueueDirectoryAnswer(core::Fail("no display"));
  EXPECT_THAT(app_->OpenGameFolderDialog(""),
              IsErrorWithMessage("failed to open directory picker: no display"));
  EXPECT_THAT(Log(), HasSubstr("] Directory selection failed: no display\n"));
  // Nothing is stored by the picker.
  EXPECT_EQ(SavedFolder(), "");
}

}  // namespace
