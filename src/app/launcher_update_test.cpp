/*
 * Tests the update prompt, the delayed quit and the App operations against a local HTTPS server
 * that publishes a manifest and an installer. One fixture drives the task object directly with
 * short delays, and the other starts a whole App in a temporary working folder and calls it
 * through the bridge. A fake host records dialogs, events and quits and supplies the queued
 * answers. As the work runs on other threads, the tests poll for a state or a log line, and often
 * stop the tasks before checking what must not have happened.
 */
#include "app/launcher_update_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "autoupdate/autoupdate.hpp"
#include "core/digest.hpp"
#include "logger/logger.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using Clock = std::chrono::steady_clock;

// A real program that records its working folder and argument count in "started.txt" there.
std::string Installer() {
  return testing_support::ReadFile(testing_support::TestChildProgram());
}

// Polls every 5 ms and tests the condition before the time limit, so a condition that already
// holds succeeds even with a limit of zero. False means the limit passed; some callers ignore it
// and let their later expectations report the failure.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A local CDN with "/update.json" and the installer it names.
class UpdateCdn {
 public:
  // Both handlers are registered before the server starts. They run on the server's threads while
  // a test changes the published data, so they share the fields below under mu_.
  UpdateCdn() {
    server_.raw().Get("/update.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++manifest_requests_;
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.raw().Get("/downloads/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      std::string bytes;
      std::chrono::milliseconds delay;
      {
        // The bytes and the delay are copied under the lock and then captured by value, since the
        // chunks are sent after this handler has returned. A later Publish does not change a
        // download that has begun.
        std::lock_guard lock(mu_);
        bytes = installer_;
        delay = chunk_delay_;
      }
      res.set_content_provider(
          bytes.size(), "application/octet-stream",
          [bytes, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The sleep comes before each chunk of at most 512 bytes, so the delay sets the length
            // of the download: 102400 bytes make 200 chunks, which at 20 ms each take about 4
            // seconds.
            std::this_thread::sleep_for(delay);
            return sink.write(bytes.data() + offset,
                              std::min<std::size_t>(512, bytes.size() - offset));
          });
    });
    server_.Start();
  }

  void Publish(const std::string& version, const std::string& bytes, std::string checksum = "") {
    // Left empty, the checksum is computed from the bytes and will match. A test passes its own to
    // make the verification fail.
    if (checksum.empty()) checksum = "sha256:" + core::Sha256Hex(bytes);
    std::lock_guard lock(mu_);
    manifest_status_ = 200;
    manifest_ = core::json::WriteCompact({{"version", version},
                                          {"download_url", server_.url() + "/downloads/Setup.exe"},
                                          {"checksum", checksum},
                                          {"size", bytes.size()}});
    installer_ = bytes;
  }
  void SetManifestStatus(int status) {
    std::lock_guard lock(mu_);
    manifest_status_ = status;
  }
  void SetChunkDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    chunk_delay_ = delay;
  }
  int manifest_requests() {
    std::lock_guard lock(mu_);
    return manifest_requests_;
  }
  std::string url() const { return server_.url(); }
  const std::string& ca_file() const { return server_.ca().ca_file(); }

 private:
  std::mutex mu_;
  // Until the first Publish the manifest request is answered with 404.
  int manifest_status_ = 404;
  std::string manifest_;
  std::string installer_;
  std::chrono::milliseconds chunk_delay_{0};
  int manifest_requests_ = 0;
  testing_support::TestHttpsServer server_;  // last: stopped before what its handlers use
};

// The start-up prompt with short delays, driven by a recording shell.
class UpdatePromptTest : public ::testing::Test {
 protected:
  UpdatePromptTest() {
    autoupdate::Options options;
    options.manifest_url = cdn_.url() + "/update.json";
    options.current_version = "1.1.0";
    options.ca_file = cdn_.ca_file();
    options.update_folder = folder_;
    service_ = std::make_unique<autoupdate::Service>(options);
  }

  // Runs the prompt until its last log line, then stops it.
  void RunPrompt() {
    // The result of the wait is not checked: if no final line appears in 10 seconds, the test's
    // own log expectations fail. Stop also joins the task, so a dialog shown just after the final
    // line has been recorded when this returns. It cuts the quit delay short too, so a test that
    // expects a quit must not use this helper.
    tasks_.StartPrompt(*service_, &shell_);
    WaitUntil([&] { return Ended(); }, std::chrono::seconds(10));
    tasks_.Stop();
  }
  bool Ended() {
    for (const std::string& line : log_.Lines()) {
      // Compared as prefixes, because several lines go on with details. "Failed to" covers the
      // check, download, dialog and install errors alike.
      for (const char* last :
           {"Failed to", "Launcher is up to date", "User postponed", "Exiting application"}) {
        if (line.starts_with(last)) return true;
      }
    }
    return false;
  }

  // The order of these members matters, since they are destroyed from last to first: the tasks are
  // joined while the service, the shell and the server they use still exist.
  testing_support::LogCapture log_;
  testing_support::TempDir dir_;
  const fs::path folder_ = dir_ / "Kestrune-Launcher-Update";
  UpdateCdn cdn_;
  testing_support::FakeHost shell_;
  std::unique_ptr<autoupdate::Service> service_;
  // The prompt begins after 10 ms, while the quit waits 400 ms, long enough for a test to see that
  // the installer has started and no quit has come yet.
  app::LauncherUpdateTasks tasks_{{std::chrono::milliseconds(10), std::chrono::milliseconds(400)}};
};

TEST_F(UpdatePromptTest, YesStartsTheInstallerAndQuitsAfterTheDelay) {
  const std::string installer = Installer();
  cdn_.Publish("1.2.0", installer);
  // No answer is queued, so this relies on the fake shell answering "Yes", as the log lines below
  // confirm.
  tasks_.StartPrompt(*service_, &shell_);
  ASSERT_TRUE(WaitUntil([&] { return service_->GetStatus() == autoupdate::Status::kInstalling; },
                        std::chrono::seconds(10)));
  // Taken when the poll notices the new status, a little after the installer started. The measured
  // wait can thus be shorter than 400 ms, and the check below accepts 350.
  const auto installing = Clock::now();
  EXPECT_EQ(shell_.quit_count(), 0);
  ASSERT_TRUE(WaitUntil([&] { return shell_.quit_count() == 1; }, std::chrono::seconds(5)));
  EXPECT_GE(Clock::now() - installing, std::chrono::milliseconds(350));
  tasks_.Stop();

  EXPECT_EQ(shell_.quit_count(), 1);
  // The installer is a separate process that may still be starting up, so its file is waited for
  // rather than expected at once.
  ASSERT_TRUE(
      WaitUntil([&] { return fs::exists(folder_ / "started.txt"); }, std::chrono::seconds(5)));
  const auto dialogs = shell_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, app::DialogKind::kQuestion);
  EXPECT_EQ(dialogs[0].title, "Update Available");
  EXPECT_EQ(dialogs[0].message,
            "A new version of Kestrune Launcher is ready to install.\n\nCurrent: 1.1.0\nNew: "
            "1.2.0\n\nThe application will close and the installer will start.\n\nInstall now?");
  const auto lines = log_.Lines();
  // Gives the index of the first equal line, or the number of lines when there is none. The loop
  // below therefore rejects a missing line before it compares positions.
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const std::vector<std::string> in_order = {
      "Checking for launcher updates...",
      "Launcher update available: 1.1.0 -> 1.2.0",
      fmt::format("Update size: {:.2f} MB", static_cast<double>(installer.size()) / 1048576),
      "Downloading launcher update...",
      "Update downloaded successfully",
      "User dialog response: 'Yes'",
      "User accepted update installation",
      "Exiting application for update installation...",
  };
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    ASSERT_LT(at(in_order[i]), static_cast<long>(lines.size())) << in_order[i];
    if (i > 0) {
      EXPECT_LT(at(in_order[i - 1]), at(in_order[i])) << in_order[i];
    }
  }
}

TEST_F(UpdatePromptTest, AnyOtherAnswerKeepsTheDownloadedInstaller) {
  // One and a half times 1048576 bytes, to show that the size is logged with two decimals. The
  // content need not be a program because the answer is "No".
  cdn_.Publish("1.2.0", std::string(3 * 1048576 / 2, 'x'));
  shell_.QueueMessageAnswer(std::string("No"));
  RunPrompt();
  EXPECT_THAT(log_.Lines(), Contains("Update size: 1.50 MB"));
  EXPECT_THAT(log_.Lines(), Contains("User dialog response: 'No'"));
  EXPECT_THAT(log_.Lines(), Contains("User postponed update installation"));
  EXPECT_EQ(service_->GetStatus(), autoupdate::Status::kReady);
  EXPECT_TRUE(fs::exists(folder_ / "Setup.exe"));
  EXPECT_EQ(shell_.quit_count(), 0);
}

TEST_F(UpdatePromptTest, AFailedStartShowsTheErrorDialogAndKeepsRunning) {
  // Publish computes a matching checksum for this text, so the download succeeds and the failure
  // comes only when the file is started.
  cdn_.Publish("1.2.0", "this is not a program\n");
  RunPrompt();
  const auto dialogs = shell_.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].kind, app::DialogKind::kError);
  EXPECT_EQ(dialogs[1].title, "Update Failed");
  EXPECT_THAT(dialogs[1].message,
              StartsWith("Failed to install update: failed to launch installer: "));
  // The log line and the dialog carry the same text, so the user and the log give the same reason.
  EXPECT_THAT(log_.Lines(), Contains(dialogs[1].message));
  EXPECT_EQ(service_->GetStatus(), autoupdate::Status::kError);
  EXPECT_EQ(shell_.quit_count(), 0);
}

// Failures before the question are logged only: the player sees nothing.
TEST_F(UpdatePromptTest, NothingIsAskedWhenThereIsNothingToInstall) {
  struct Case {
    const char* what;
    std::function<void(UpdateCdn&)> publish;
    const char* line;
  };
  // The three cases end the prompt at different steps: the manifest request, the version
  // comparison (1.1.0 is already current) and the checksum, whose prefix is not accepted.
  const Case cases[] = {
      {"no manifest", [](UpdateCdn& cdn) { cdn.SetManifestStatus(404); },
       "Failed to check for launcher updates: failed to fetch update manifest: unexpected status "
       "code: 404"},
      {"up to date", [](UpdateCdn& cdn) { cdn.Publish("1.1.0", "x"); }, "Launcher is up to date"},
      {"bad checksum", [](UpdateCdn& cdn) { cdn.Publish("1.2.0", "x", "sha1:00"); },
       "Failed to download update: checksum verification failed: invalid checksum format: "
       "sha1:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own server, service and tasks in place of the fixture's. The log is
    // shared, which works because the three expected lines differ and an earlier case cannot
    // satisfy a later one.
    UpdateCdn cdn;
    c.publish(cdn);
    autoupdate::Options options;
    options.manifest_url = cdn.url() + "/update.json";
    options.current_version = "1.1.0";
    options.ca_file = cdn.ca_file();
    options.update_folder = folder_;
    autoupdate::Service service(options);
    app::LauncherUpdateTasks tasks({std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    tasks.StartPrompt(service, &shell_);
    WaitUntil([&] { return ::testing::Value(log_.Lines(), Contains(c.line)); },
              std::chrono::seconds(10));
    // Joins the prompt, so the list of dialogs can no longer change when it is checked.
    tasks.Stop();
    EXPECT_THAT(log_.Lines(), Contains(c.line));
    EXPECT_THAT(shell_.dialogs(), IsEmpty());
  }
}

TEST_F(UpdatePromptTest, AQuestionThatCannotBeShownEndsThePrompt) {
  cdn_.Publish("1.2.0", Installer());
  // The queued error is returned by MessageDialog in place of a button label. The download has
  // already finished by then, so the installer stays ready but is not started.
  shell_.QueueMessageAnswer(std::unexpected(core::Error("no window")));
  RunPrompt();
  EXPECT_THAT(log_.Lines(), Contains("Failed to show update dialog: no window"));
  EXPECT_EQ(service_->GetStatus(), autoupdate::Status::kReady);
  EXPECT_FALSE(fs::exists(folder_ / "started.txt"));
}

// Stop ends every task at once, whatever it waits for, and nothing touches the shell afterwards.
TEST_F(UpdatePromptTest, StopEndsTheTasksPromptly) {
  {
    autoupdate::Service service({.manifest_url = cdn_.url() + "/update.json",
                                 .current_version = "1.1.0",
                                 .ca_file = cdn_.ca_file(),
                                 .update_folder = folder_});
    // Both delays are 30 seconds, so a Stop that returns within one second must have woken the two
    // waits instead of sitting them out.
    app::LauncherUpdateTasks waiting({std::chrono::seconds(30), std::chrono::seconds(30)});
    waiting.StartPrompt(service, &shell_);
    waiting.ScheduleQuit(&shell_);
    const auto started = Clock::now();
    waiting.Stop();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    waiting.StartPrompt(service, &shell_);  // too late: nothing starts
    waiting.ScheduleQuit(&shell_);
    // Stopping shut the service down too.
    EXPECT_THAT(service.CheckForUpdates(), IsErrorWithMessage(HasSubstr("cancelled")));
  }
  // Still zero: the prompt never got past its first delay, and the direct check after the stop was
  // refused before it reached the server.
  EXPECT_EQ(cdn_.manifest_requests(), 0);
  EXPECT_EQ(shell_.quit_count(), 0);

  // In the middle of a slow download.
  cdn_.Publish("1.2.0", std::string(100 * 1024, 'x'));
  // Without interruption the 200 chunks would take about 4 seconds, so the limit of 2 seconds
  // below shows that Stop breaks off the transfer.
  cdn_.SetChunkDelay(std::chrono::milliseconds(20));
  tasks_.StartPrompt(*service_, &shell_);
  ASSERT_TRUE(WaitUntil([&] { return service_->GetStatus() == autoupdate::Status::kDownloading; },
                        std::chrono::seconds(10)));
  const auto started = Clock::now();
  tasks_.Stop();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_THAT(shell_.dialogs(), IsEmpty());
  // The interrupted download is logged as an ordinary failure. Stop has joined the prompt by now,
  // so the line needs no waiting.
  EXPECT_THAT(log_.Lines(), Contains(StartsWith("Failed to download update: download failed: ")));
}

// A shell that runs the shut-down inside Quit stops the tasks on the quit task's own thread,
// which cannot join itself there: the tasks keep it, and the next Stop (the destructor's) joins it.
TEST(LauncherUpdateTasksTest, AStopInsideQuitLeavesItsThreadForTheNextStop) {
  // Declared before the tasks, this host outlives them, which matters because their thread is
  // still inside Quit when the promise is fulfilled.
  struct StopInQuit : testing_support::FakeHost {
    app::LauncherUpdateTasks* tasks = nullptr;
    std::promise<std::thread::id> stopped_on;
    void Quit() override {
      FakeHost::Quit();
      tasks->Stop();
      // Set only after Stop has returned, so the test's wait times out if a stop on the task's own
      // thread blocks. A promise takes one value, so a second Quit would throw here.
      stopped_on.set_value(std::this_thread::get_id());
    }
  } host;
  auto tasks = std::make_unique<app::LauncherUpdateTasks>(app::LauncherUpdateTasks::Timing{
      std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  // The pointer must be in place before ScheduleQuit, since Quit uses it from another thread.
  host.tasks = tasks.get();
  auto stopped = host.stopped_on.get_future();
  tasks->ScheduleQuit(&host);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Shows that the stop really ran on the task's thread; on the test's thread it would have been a
  // plain join.
  EXPECT_NE(stopped.get(), std::this_thread::get_id());
  tasks.reset();  // a thread it dropped unjoined would end the test program here
  EXPECT_EQ(host.quit_count(), 1);
}

// App with its real start-up, in a fresh working directory, against the local CDN.
class LauncherUpdateAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::testing::Reset();
    // Written before the App starts, as the start-up reads it from the working folder. A test can
    // still overwrite it before calling startup.
    testing_support::WriteFile(dir_ / "config.json", R"({"debug_enabled": true})");
    core::Settings settings = core::Settings::Defaults();
    settings.cdn_url = cdn_.url();
    settings.ca_file = cdn_.ca_file();
    settings.registry_dir = (dir_ / "registry").string();  // never the machine's own
    app_ = std::make_unique<app::App>(settings, std::chrono::seconds(5));
  }
  void TearDown() override {
    // The App goes first, while the server, the shell and the temporary working folder it uses are
    // still there; only then is the logger reset.
    app_.reset();
    logger::testing::Reset();
  }
  std::string Log() { return testing_support::ReadFile(dir_ / "logs" / "launcher.log"); }
  app::BridgeReply Call(std::string_view operation) {
    // Sends an empty argument list, which suits the update operations because none takes a
    // parameter.
    return app::Dispatch(*app_, operation, core::json::Value::array());
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv data_home_{testing_support::kDataHomeVariable,
                                        (dir_ / "data").string()};
  // The test's own folder, which exists: Windows takes it as its temporary folder.
  testing_support::ScopedEnv runtime_{testing_support::kRuntimeDirVariable, dir_.path().string()};
  // Must come before folder_, which is worked out from the current directory: in the other order
  // the tests would look in a folder the App does not use.
  testing_support::ScopedWorkingDirectory cwd_{dir_.path()};
  // The launcher's own update folder there, named after its configuration folder (this one).
  const fs::path folder_ = autoupdate::UpdateFolderIn(dir_.path(), fs::current_path());
  UpdateCdn cdn_;
  testing_support::FakeHost shell_;
  std::unique_ptr<app::App> app_;
};

TEST_F(LauncherUpdateAppTest, WithoutServicesTheOperationsSaySo) {
  // Replaces the valid configuration from SetUp with broken JSON, so the start-up leaves the App
  // without its services.
  testing_support::WriteFile(dir_ / "config.json", "{broken");
  ::testing::internal::CaptureStdout();
  app_->startup(&shell_);
  ::testing::internal::GetCapturedStdout();
  for (const char* operation : {"CheckForLauncherUpdates", "DownloadLauncherUpdate",
                                "InstallLauncherUpdate", "CancelLauncherUpdate"}) {
    const app::BridgeReply reply = Call(operation);
    EXPECT_EQ(reply.kind, app::BridgeReply::Kind::kError) << operation;
    EXPECT_EQ(reply.error, "autoupdate service not initialized") << operation;
  }
  // The two getters have no error to return, so they answer with null and "unavailable" instead.
  // The version is a constant and needs no service.
  EXPECT_EQ(Call("GetLauncherUpdateInfo").result, nullptr);
  EXPECT_EQ(Call("GetLauncherUpdateStatus").result, "unavailable");
  EXPECT_EQ(Call("GetLauncherVersion").result, "1.1.0");
  app_->shutdown();
}

// The prompt of a real start-up: the user says No, the installer waits on disk until shut-down.
TEST_F(LauncherUpdateAppTest, APostponedUpdateIsRemovedAtShutdown) {
  cdn_.Publish("1.2.0", Installer());
  shell_.QueueMessageAnswer(std::string("No"));
  app_->startup(&shell_);
  app_->domReady();
  ASSERT_TRUE(WaitUntil([&] { return !shell_.dialogs().empty(); }, std::chrono::seconds(15)));
  // The fake records the dialog before the prompt logs the answer, so the log line needs a wait of
  // its own. Once it is there the prompt is finished and the checks below see a settled state.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("User postponed") != std::string::npos; },
                        std::chrono::seconds(5)));
  EXPECT_TRUE(fs::exists(folder_ / "Setup.exe"));
  EXPECT_EQ(Call("GetLauncherUpdateStatus").result, "ready");
  EXPECT_EQ(Call("GetLauncherUpdateInfo").result["latest_version"], "1.2.0");
  EXPECT_THAT(shell_.events_named("autoupdate:check"), Not(IsEmpty()));
  EXPECT_THAT(shell_.events_named("autoupdate:progress"), Not(IsEmpty()));
  app_->shutdown();
  // The clean-up removes the whole folder, not just the installer in it.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_THAT(Log(), HasSubstr("] Cleaning up old updates from: " + folder_.string() + "\n"));
  EXPECT_EQ(shell_.quit_count(), 0);
}

// "Yes" at start-up: the installer starts, the launcher quits a second later, and shut-down
// leaves the started installer alone.
TEST_F(LauncherUpdateAppTest, AnAcceptedUpdateQuitsAndKeepsTheInstaller) {
  cdn_.Publish("1.2.0", Installer());
  app_->startup(&shell_);
  // The limit is generous because the real delays apply here, on top of the check and the
  // download.
  ASSERT_TRUE(WaitUntil([&] { return shell_.quit_count() == 1; }, std::chrono::seconds(15)));
  // This status is what makes the shut-down skip its clean-up, so the folder survives the call
  // below.
  EXPECT_EQ(Call("GetLauncherUpdateStatus").result, "installing");
  app_->shutdown();
  EXPECT_TRUE(fs::exists(folder_ / "Setup.exe"));
  EXPECT_TRUE(
      WaitUntil([&] { return fs::exists(folder_ / "started.txt"); }, std::chrono::seconds(5)));
  EXPECT_THAT(Log(), Not(HasSubstr("Cleaning up old updates")));
}

// A download the page asked for that fails says why in the log, not only that the status changed.
TEST_F(LauncherUpdateAppTest, AFailedDownloadFromThePageIsLoggedWithItsReason) {
  // This has the length of a SHA-256 digest in hex but does not match the installer, unlike the
  // earlier case where the prefix itself is refused.
  cdn_.Publish("1.2.0", Installer(), "sha256:" + std::string(64, '0'));
  app_->startup(&shell_);
  // The check comes first so that the service knows which installer to download.
  ASSERT_EQ(Call("CheckForLauncherUpdates").kind, app::BridgeReply::Kind::kResult);
  const app::BridgeReply download = Call("DownloadLauncherUpdate");
  ASSERT_EQ(download.kind, app::BridgeReply::Kind::kError);
  EXPECT_THAT(download.error, Not(IsEmpty()));
  EXPECT_THAT(Log(),
              HasSubstr("] Bridge call DownloadLauncherUpdate failed: " + download.error + "\n"));
  app_->shutdown();
}

// The bridge operations drive the same service; an install from the bridge quits after a second.
TEST_F(LauncherUpdateAppTest, TheBridgeOperationsDriveTheService) {
  cdn_.Publish("1.2.0", Installer());
  app_->startup(&shell_);
  // These three calls must come before the check: with no update known and no download made, the
  // info is null and the other two are refused with their own messages.
  EXPECT_EQ(Call("GetLauncherUpdateInfo").result, nullptr);
  EXPECT_EQ(Call("InstallLauncherUpdate").error, "no update downloaded");
  EXPECT_EQ(Call("CancelLauncherUpdate").error, "no download in progress");
  const app::BridgeReply check = Call("CheckForLauncherUpdates");
  ASSERT_EQ(check.kind, app::BridgeReply::Kind::kResult) << check.error;
  EXPECT_EQ(check.result["available"], true);
  EXPECT_EQ(check.result["download_url"], cdn_.url() + "/downloads/Setup.exe");
  // An operation that succeeds without a value gives a null result, so this expects success.
  EXPECT_EQ(Call("DownloadLauncherUpdate").result, nullptr);
  EXPECT_EQ(Call("GetLauncherUpdateStatus").result, "ready");
  // Taken before the call, so the measured time includes the install itself as well as the quit
  // delay; 900 ms leaves a margin below the full second.
  const auto installed = Clock::now();
  ASSERT_EQ(Call("InstallLauncherUpdate").kind, app::BridgeReply::Kind::kResult);
  EXPECT_EQ(shell_.quit_count(), 0);  // it returns at once
  ASSERT_TRUE(WaitUntil([&] { return shell_.quit_count() >= 1; }, std::chrono::seconds(5)));
  EXPECT_GE(Clock::now() - installed, std::chrono::milliseconds(900));
  app_->shutdown();
}

}  // namespace
