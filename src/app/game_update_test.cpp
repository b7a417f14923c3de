#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "core/digest.hpp"
#include "logger/logger.hpp"
#include "platform/utf8_path.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kOfficialList = "api/v1/patching/download/latest/nostale/default";

// A configuration file's text; paths are escaped as JSON needs (Windows paths hold backslashes).
std::string Config(const core::json::Value& config) {
  return config.dump();
}

// The launcher in a fresh working directory, with the publisher's patch service, its file host
// and the server's CDN all served by one real nginx.
class GameUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::testing::Reset(); }
  void TearDown() override {
    // The App goes first, so its destruction is over before the logger it uses is reset.
    app_.reset();
    logger::testing::Reset();
  }

  // The defaults with the three remote addresses turned to the local nginx, whose own certificate
  // authority is passed along. The paths /official and /cdn keep the two file sources apart on the
  // one server.
  core::Settings Settings() const {
    core::Settings s = core::Settings::Defaults();
    s.patch_api_url = nginx_.url();
    s.patch_files_url = nginx_.url() + "/official";
    s.cdn_url = nginx_.url() + "/cdn";
    s.ca_file = nginx_.ca().ca_file();
    s.registry_dir = (dir_ / "registry").string();  // never the machine's own
    return s;
  }

  // Writes the configuration before start-up reads it. Standard output is captured around
  // startup() alone, because failures to load the configuration or open the log are reported
  // there. Calling domReady() after startup() is the usual order; the last test reverses it.
  void Start(const std::string& config) {
    WriteFile(dir_ / "config.json", config);
    app_ = std::make_unique<app::App>(Settings());
    ::testing::internal::CaptureStdout();
    app_->startup(&shell_);
    startup_output_ = ::testing::internal::GetCapturedStdout();
    app_->domReady();
  }
  void StartWithGameFolder() {
    Start(Config({{"debug_enabled", true}, {"game_folder", game_.string()}}));
  }

  // The official list names `official` files (served under /official), the CDN's list `priv`
  // files (served under /cdn/files).
  void Publish(const std::vector<std::pair<std::string, std::string>>& official,
               const std::vector<std::pair<std::string, std::string>>& priv) {
    // The two lists differ in form: an official entry has a path with a leading slash and a
    // separate `file` with backslashes, a CDN entry just a plain relative path. For "data/a.NOS"
    // the official entry holds "/data/a.NOS" and "data\a.NOS", and the check must still match both
    // lists to one local file.
    core::json::Value global = {{"entries", core::json::Value::array()}, {"build", 1}};
    for (const auto& [path, content] : official) {
      WriteFile(nginx_.root() / "official" / platform::PathFromUtf8(path), content);
      std::string file = path;
      std::replace(file.begin(), file.end(), '/', '\\');
      global["entries"].push_back({{"path", "/" + path},
                                   {"sha1", core::Sha1Hex(content)},
                                   {"file", file},
                                   {"size", content.size()}});
    }
    core::json::Value cdn = {{"entries", core::json::Value::array()}, {"build", 2}};
    for (const auto& [path, content] : priv) {
      WriteFile(nginx_.root() / "cdn/files" / platform::PathFromUtf8(path), content);
      cdn["entries"].push_back(
          {{"path", path}, {"sha1", core::Sha1Hex(content)}, {"size", content.size()}});
    }
    // The lists are served from these fixed places, so a test may publish after the App has
    // started. Empty arguments still give two valid lists without entries, which is not the same
    // as publishing nothing.
    WriteFile(nginx_.root() / kOfficialList, global.dump());
    WriteFile(nginx_.root() / "cdn/patchlist.json", cdn.dump());
  }

  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events_named("update_status")) out.push_back(e.payload);
    return out;
  }
  // Polls because the download goes on after StartUpdate has returned. It searches all events
  // recorded so far, so a status that came and went between two polls still counts, and a second
  // wait for the same status would be met by the old event. Returns false after 20 seconds.
  bool WaitForStatus(const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& s : Statuses()) {
        if (s == status) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string Log() { return ReadFile(dir_ / "logs/launcher.log"); }
  // Goes through the bridge without arguments, so a test sees the reply kind, JSON result and
  // error text that the page would get.
  app::BridgeReply Call(std::string_view operation) {
    return app::Dispatch(*app_, operation, core::json::Value::array());
  }

  // Order matters here: the members below build their paths from dir_, so it must be constructed
  // first and, as members are destroyed in reverse, it is removed last, after the working
  // directory has been restored.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv data_home_{testing_support::kDataHomeVariable,
                                        (dir_ / "data").string()};
  testing_support::ScopedWorkingDirectory cwd_{dir_.path()};
  const fs::path game_ = dir_ / "game";
  testing_support::TestNginx nginx_;
  testing_support::FakeHost shell_;
  // Declared after the server and the shell, so the App never outlives what it talks to.
  std::unique_ptr<app::App> app_;
  std::string startup_output_;
};

// Follows one update from end to end. NSgtdData.NOS is in both lists with different content, so
// the CDN's version must win, and Keep.NOS is already right on disk, so it must not be listed.
TEST_F(GameUpdateTest, CheckDownloadAndCheckAgain) {
  Publish({{"data/NSgtdData.NOS", "official data"},
           {"NostaleClientX.exe", "client"},
           {"data/Keep.NOS", "same"}},
          {{"data/NSgtdData.NOS", "our data"}, {"data/extra.NOS", "extra"}});
  WriteFile(game_ / "data/Keep.NOS", "same");
  StartWithGameFolder();

  auto reply = Call("CheckForUpdates");
  ASSERT_EQ(reply.kind, app::BridgeReply::Kind::kResult) << reply.error;
  EXPECT_EQ(reply.result["has_updates"], true);
  EXPECT_EQ(reply.result["total_files"], 3);
  // The sizes of "our data", "client" and "extra", 19 in all. Taking the official NSgtdData.NOS
  // instead would give 13 + 6 + 5 = 24.
  EXPECT_EQ(reply.result["total_size"], 8 + 6 + 5);
  // The scan made the manifest before the comparison.
  EXPECT_TRUE(fs::exists(dir_ / "manifest.json"));
  EXPECT_THAT(Log(), HasSubstr("] Local manifest not found, scanning Game folder\n"));
  EXPECT_THAT(Log(), HasSubstr("] Local manifest created and saved\n"));
  EXPECT_THAT(Log(), HasSubstr("] Update check completed: 3 files need updating\n"));
  bool saw_private = false;
  for (const auto& e : reply.result["files_to_update"]) {
    if (e["local_path"] == "data/NSgtdData.NOS") {
      saw_private = true;
      EXPECT_EQ(e["is_private"], true);
      EXPECT_EQ(e["full_path"], nginx_.url() + "/cdn/files/data/NSgtdData.NOS");
    }
  }
  // Guards the loop above, whose expectations would pass unseen if no entry had that path.
  EXPECT_TRUE(saw_private);

  ASSERT_THAT(app_->StartUpdate(), IsOk());
  ASSERT_TRUE(WaitForStatus("completed"));
  // "completed" is seen as an event only; the state that can be asked for is back to idle by then.
  EXPECT_EQ(app_->GetUpdateStatus(), "idle");
  EXPECT_EQ(ReadFile(game_ / "data/NSgtdData.NOS"), "our data");
  EXPECT_EQ(ReadFile(game_ / "data/extra.NOS"), "extra");
  EXPECT_EQ(ReadFile(game_ / "NostaleClientX.exe"), "client");

  // Checks trust the manifest, so this passes only if the download has also brought the manifest
  // up to date.
  reply = Call("CheckForUpdates");
  ASSERT_EQ(reply.kind, app::BridgeReply::Kind::kResult) << reply.error;
  // Compares the whole text to pin down the key order and that an empty file list is written as
  // null, not as [].
  EXPECT_EQ(core::json::WriteCompact(reply.result),
            R"({"files_to_update":null,"total_size":0,"total_files":0,"has_updates":false})");
  EXPECT_THAT(Log(), HasSubstr("] Update check completed: Game is up to date\n"));
  EXPECT_THAT(app_->StartUpdate(), IsErrorWithMessage("no updates required"));
}

// A file deleted by hand or taken by an antivirus program is downloaded again at the next check,
// without a repair; a file that became a link is replaced by a file, its target left alone.
TEST_F(GameUpdateTest, AFileGoneFromDiskIsNoLongerUpToDate) {
  Publish({{"data/a.NOS", "official"}, {"data/b.NOS", "official"}}, {});
  WriteFile(game_ / "data/a.NOS", "official");
  WriteFile(game_ / "data/b.NOS", "official");
  StartWithGameFolder();
  ASSERT_FALSE(app_->CheckForUpdates()->HasUpdates);

  fs::remove(game_ / "data/a.NOS");
  const bool links = testing_support::kPosixFileSystem;
  if (links) {
    WriteFile(dir_ / "elsewhere", "theirs!!");
    fs::remove(game_ / "data/b.NOS");
    fs::create_symlink(dir_ / "elsewhere", game_ / "data/b.NOS");
  }
  auto info = app_->CheckForUpdates();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->TotalFiles, links ? 2 : 1);
  ASSERT_THAT(app_->StartUpdate(), IsOk());
  ASSERT_TRUE(WaitForStatus("completed"));
  EXPECT_EQ(ReadFile(game_ / "data/a.NOS"), "official");
  EXPECT_FALSE(fs::is_symlink(game_ / "data/b.NOS"));
  if (links) {
    EXPECT_EQ(ReadFile(dir_ / "elsewhere"), "theirs!!");
  }
  EXPECT_FALSE(app_->CheckForUpdates()->HasUpdates);
}

TEST_F(GameUpdateTest, TheFirstCheckScansEvenWhenTheListsCannotBeFetched) {
  StartWithGameFolder();  // nothing published: the official service answers 404
  const std::string url = nginx_.url() + "/" + kOfficialList;
  EXPECT_THAT(app_->CheckForUpdates(),
              IsErrorWithMessage("failed to fetch global patchlist: unexpected status code 404 "
                                 "from " +
                                 url + "?locale=en&architecture=x64&branchToken"));
  // The test never creates this folder, so the launcher must have made it. The manifest beside it
  // shows that the scan comes before the fetch and is kept when the fetch fails.
  EXPECT_TRUE(fs::is_directory(game_));
  EXPECT_TRUE(fs::exists(dir_ / "manifest.json"));
  EXPECT_THAT(Log(), HasSubstr("] Failed to fetch remote patchlist: failed to fetch global"));

  // The next check trusts the manifest and does not scan again.
  Publish({}, {});
  // Only text logged after this point is searched, since the first check's scan line is still in
  // the log.
  const auto before = Log().size();
  ASSERT_THAT(app_->CheckForUpdates(), IsOk());
  EXPECT_THAT(Log().substr(before), Not(HasSubstr("scanning Game folder")));
}

TEST_F(GameUpdateTest, RepairForgetsTheManifestAndRescans) {
  Publish({{"a.NOS", "good"}}, {});
  WriteFile(game_ / "a.NOS", "good");
  StartWithGameFolder();
  ASSERT_THAT(app_->CheckForUpdates(), IsOk());
  EXPECT_FALSE(app_->CheckForUpdates()->HasUpdates);

  // The file breaks behind the manifest's back at the same size: checks trust the manifest, a
  // repair does not.
  WriteFile(game_ / "a.NOS", "bad!");
  EXPECT_FALSE(app_->CheckForUpdates()->HasUpdates);
  auto repaired = app_->RepairGame();
  ASSERT_THAT(repaired, IsOk());
  EXPECT_EQ(repaired->TotalFiles, 1);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("] Starting game repair\n"));
  EXPECT_THAT(log, HasSubstr("] Removed local manifest\n"));
  EXPECT_THAT(log, HasSubstr("] Rescanning game folder for repair\n"));
  EXPECT_THAT(log, HasSubstr("] Repair found 1 files needing update\n"));

  // Without a manifest file the repair logs the removal all the same.
  fs::remove(dir_ / "manifest.json");
  ASSERT_THAT(app_->RepairGame(), IsOk());
}

TEST_F(GameUpdateTest, AnUnreadableManifestFailsEveryCheckUntilARepair) {
  Publish({{"a.NOS", "good"}}, {});
  StartWithGameFolder();
  // Written after start-up: the manifest is read by each check, so the damage shows at the next
  // one.
  WriteFile(dir_ / "manifest.json", "{broken");
  EXPECT_THAT(app_->CheckForUpdates(),
              IsErrorWithMessage(StartsWith("failed to unmarshal manifest: ")));
  EXPECT_THAT(app_->StartUpdate(),
              IsErrorWithMessage(StartsWith("failed to unmarshal manifest: ")));
  EXPECT_THAT(Log(), HasSubstr("] Failed to load local manifest: failed to unmarshal manifest: "));
  // The repair removes the file without having to parse it, so the following check can scan
  // afresh. a.NOS was never written to the game folder and is therefore reported.
  auto repaired = app_->RepairGame();
  ASSERT_THAT(repaired, IsOk());
  EXPECT_TRUE(repaired->HasUpdates);
}

TEST_F(GameUpdateTest, AnEmptyGameFolderIsNotConfigured) {
  // The configuration loads and the services exist here, so only operations that need the folder
  // fail. PauseUpdate needs none, reaches the updater and gets the updater's own error.
  Start(R"({"debug_enabled": true, "game_folder": ""})");
  EXPECT_THAT(app_->CheckForUpdates(), IsErrorWithMessage("game folder not configured"));
  EXPECT_THAT(app_->StartUpdate(), IsErrorWithMessage("game folder not configured"));
  EXPECT_THAT(app_->ResumeUpdate(), IsErrorWithMessage("game folder not configured"));
  EXPECT_THAT(app_->RepairGame(), IsErrorWithMessage("game folder not configured"));
  EXPECT_THAT(app_->PauseUpdate(), IsErrorWithMessage("no active download to pause"));
  EXPECT_EQ(app_->GetUpdateStatus(), "idle");
  EXPECT_THAT(Log(), HasSubstr("] Game folder not configured. Skipping update check.\n"));
  auto reply = Call("PauseUpdate");
  EXPECT_EQ(reply.kind, app::BridgeReply::Kind::kError);
  EXPECT_EQ(reply.error, "no active download to pause");
  reply = Call("GetUpdateStatus");
  EXPECT_EQ(reply.result, "idle");
}

TEST_F(GameUpdateTest, StartUpStoppedEarlyLeavesClearErrors) {
  // A log that cannot be opened stops start-up after the configuration: no services.
  WriteFile(dir_ / "logs", "");
  Start(Config({{"debug_enabled", true}, {"game_folder", game_.string()}}));
  ASSERT_THAT(startup_output_, StartsWith("Failed to initialize logger: "));
  EXPECT_THAT(app_->CheckForUpdates(), IsErrorWithMessage("services not initialised"));
  EXPECT_THAT(app_->StartUpdate(), IsErrorWithMessage("services not initialised"));
  // Without services the repair skips the manifest removal and fails in its check, which adds the
  // prefix.
  EXPECT_THAT(app_->RepairGame(),
              IsErrorWithMessage("repair check failed: services not initialised"));
  EXPECT_THAT(app_->PauseUpdate(), IsErrorWithMessage("services not initialised"));
  EXPECT_THAT(app_->ResumeUpdate(), IsErrorWithMessage("services not initialised"));
  // The status is a plain string with no room for an error, so missing services read as idle.
  EXPECT_EQ(app_->GetUpdateStatus(), "idle");
}

TEST_F(GameUpdateTest, NoConfigurationMeansNoGameFolder) {
  Start("{not json");
  ASSERT_THAT(startup_output_, StartsWith("Failed to load config: "));
  // Neither folder nor services exist here. A check looks at the folder first and reports that,
  // while PauseUpdate asks only for the services, so the two errors differ.
  EXPECT_THAT(app_->CheckForUpdates(), IsErrorWithMessage("game folder not configured"));
  EXPECT_THAT(app_->PauseUpdate(), IsErrorWithMessage("services not initialised"));
  EXPECT_EQ(app_->GetUpdateStatus(), "idle");
}

}  // namespace

namespace {

// The page can announce its document before start-up has made the services: they must still get
// the shell, or no progress would ever reach the page.
TEST_F(GameUpdateTest, DomReadyBeforeTheServicesExistStillDeliversEvents) {
  // Start() cannot be used here, as it calls startup() before domReady().
  Publish({{"data/a.NOS", "a"}}, {});
  WriteFile(dir_ / "config.json", Config({{"game_folder", game_.string()}}));
  app_ = std::make_unique<app::App>(Settings());
  app_->domReady();
  app_->startup(&shell_);
  ASSERT_EQ(Call("StartUpdate").kind, app::BridgeReply::Kind::kResult);
  // The event can arrive only if the services were given the shell although domReady() ran before
  // they existed.
  EXPECT_TRUE(WaitForStatus("completed"));
}

}  // namespace
