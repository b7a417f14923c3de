/*
 * Runs the update service end to end against a local HTTPS server that plays the CDN, with real
 * files, real programs and real signatures. A test publishes a manifest and installer, makes a
 * service, then checks, downloads and perhaps installs, and judges the outcome by status, error
 * text, events, log lines and what lies in the update folder. The server's handlers run on other
 * threads, so the manifest and download settings they share with the test are reached under the
 * fixture's mutex. Order matters: a download needs an earlier check that found a newer version,
 * and Publish overwrites the bytes given to an earlier SetDownload.
 */
#include "autoupdate/autoupdate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/digest.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_emitter.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/signing/release_signing.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::RecordingEmitter;
using Clock = std::chrono::steady_clock;

// How the test CDN answers for the installer.
struct Download {
  // Unused when `endless` is set or `status` is not 200.
  std::string bytes;
  // With a value other than 200 the answer is that status and a short text, whatever the other
  // fields say.
  int status = 200;
  bool chunked = false;  // no Content-Length
  // Takes precedence over `bytes` and is sent chunked even when `chunked` is false.
  bool endless = false;  // chunks without end
  // Together with chunk_delay this sets how long a download lasts: 200 KiB in pieces of 1024
  // bytes, 10 ms apart, is 200 pieces and so at least 2 s, enough to act while it runs.
  std::size_t chunk_size = 16 * 1024;
  std::chrono::milliseconds chunk_delay{0};
};

// The file's text once it has `count` lines (a started program writes it), or "" after 5 s.
std::string WaitForLines(const fs::path& path, int count) {
  // 500 rounds with a pause of 10 ms make the 5 s.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::string text = testing_support::ReadFile(path);
      // Counting line ends, not just looking for the file, keeps a half-written file from being
      // returned: the other process may have created it but not yet finished its lines.
      if (std::count(text.begin(), text.end(), '\n') >= count) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Makes a repeatable installer of `size` bytes: the letters 'a' to 'w' over and over, so byte 22
// is 'w' and byte 23 is 'a' again. Since 23 does not divide the chunk sizes, a lost, repeated or
// swapped chunk changes the content: the second 16 KiB chunk starts at 16384 % 23 = 8, with 'i'.
std::string Installer(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// The launcher's service against a local HTTPS CDN that serves "/update.json" and the installer
// under "/downloads/".
class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on a server thread, hence the lock; it reads the manifest afresh for each request, so a
    // test can change the answer between two checks of one service.
    server_.raw().Get("/update.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      manifest_headers_ = req.headers;
      ++manifest_requests_;
      res.status = manifest_status_;
      res.set_content(manifest_body_, "application/json");
    });
    // The pattern accepts whatever name a test publishes. The name matters only to the service,
    // which derives the local file name from it; the bytes come from download_ in any case.
    server_.raw().Get("/downloads/(.*)",
                      [this](const httplib::Request&, httplib::Response& res) { Serve(res); });
    server_.Start();
  }

  // Answers one installer request from a copy of the settings, so a slow transfer neither holds
  // mu_ while it sleeps nor changes midway when the test calls SetDownload for the next one.
  void Serve(httplib::Response& res) {
    Download d;
    {
      std::lock_guard lock(mu_);
      d = download_;
    }
    // Counted before the status is looked at, so requests answered with an error count too. It is
    // atomic because the lock has been released by now.
    ++downloads_;
    if (d.status != 200) {
      res.status = d.status;
      res.set_content("gone", "text/plain");
      return;
    }
    // Captures `d` by value because httplib calls the provider after Serve has returned, when the
    // local is gone. The result of sink.write is passed on, so a client that has hung up ends the
    // transfer, the endless one included.
    auto piece = [d](std::size_t offset, httplib::DataSink& sink) {
      std::this_thread::sleep_for(d.chunk_delay);
      if (d.endless) {
        const std::string chunk(d.chunk_size, 'x');
        return sink.write(chunk.data(), chunk.size());
      }
      // A chunked answer ends only when done() is called. With 50 KiB in 16 KiB chunks the offsets
      // are 0, 16384, 32768 and 49152, and the call at 51200 lands here.
      if (offset >= d.bytes.size()) {
        sink.done();
        return true;
      }
      // The minimum trims the last piece: at offset 49152 of 51200 bytes, 2048 are left.
      return sink.write(d.bytes.data() + offset, std::min(d.chunk_size, d.bytes.size() - offset));
    };
    if (d.chunked || d.endless) {
      res.set_chunked_content_provider("application/octet-stream", piece);
    } else {
      // This form announces the length in advance, so the client sees a Content-Length.
      res.set_content_provider(d.bytes.size(), "application/octet-stream",
                               [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The remaining length httplib passes is dropped, since `piece`
                                 // keeps within the bytes by itself.
                                 return piece(offset, sink);
                               });
    }
  }

  // A manifest for `version` whose installer is `bytes`, at /downloads/<name>.
  void Publish(const std::string& version, const std::string& bytes,
               const std::string& name = "Setup.exe", std::string checksum = "",
               std::int64_t size = -1, const std::string& signature = "") {
    // An empty checksum stands for the right one, so a test that passes its own can announce a
    // wrong digest or another format.
    if (checksum.empty()) checksum = "sha256:" + core::Sha256Hex(bytes);
    // A negative size stands for the true length of `bytes`; 0 is announced as 0.
    core::json::Value doc = {{"version", version},
                             {"download_url", server_.url() + "/downloads/" + name},
                             {"checksum", checksum},
                             {"size", size < 0 ? static_cast<std::int64_t>(bytes.size()) : size}};
    // Without a signature the member is left out altogether, not written as an empty string.
    if (!signature.empty()) doc["signature"] = signature;
    std::lock_guard lock(mu_);
    manifest_body_ = core::json::WriteCompact(doc);
    manifest_status_ = 200;
    // Only the bytes are replaced: status, chunking and pace from an earlier SetDownload stay in
    // force.
    download_.bytes = bytes;
  }
  // Replaces the whole answer, bytes included, so the caller has to give the bytes again when it
  // only wants another pace. Call it after Publish, which would otherwise put its own bytes back.
  void SetDownload(Download d) {
    std::lock_guard lock(mu_);
    download_ = std::move(d);
  }
  void SetManifest(int status, std::string body) {
    std::lock_guard lock(mu_);
    manifest_status_ = status;
    manifest_body_ = std::move(body);
  }

  autoupdate::Options MakeOptions(std::string public_key = "") {
    autoupdate::Options options;
    options.manifest_url = server_.url() + "/update.json";
    // The fixed point for the version comparisons: 1.2.0 is newer, 1.1.0 is the same and 1.0.0 is
    // older. progress_period keeps its default of 100 ms, which the progress test counts on.
    options.current_version = "1.1.0";
    // The server's certificate comes from the test's own authority, which the system's bundle does
    // not know.
    options.ca_file = server_.ca().ca_file();
    options.update_folder = folder_;
    options.public_key = std::move(public_key);
    return options;
  }
  std::unique_ptr<autoupdate::Service> MakeService(std::string public_key = "") {
    auto service = std::make_unique<autoupdate::Service>(MakeOptions(std::move(public_key)));
    // The service keeps this pointer to the fixture's recorder, so it has to be destroyed before
    // the fixture; the tests hold it in a local variable.
    service->SetContext(&events_);
    return service;
  }
  // Lists the names in the update folder. A folder that does not exist gives an empty list,
  // because the error_code overload yields the end iterator instead of throwing, so "empty" covers
  // both a removed and an emptied folder.
  std::vector<std::string> FilesInFolder() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing_support::LogCapture log_;
  testing_support::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const fs::path folder_ = dir_ / "runtime" / "Kestrune-Launcher-Update";
  RecordingEmitter events_;
  // Guards the manifest fields and download_ between the test and the server's threads; downloads_
  // is atomic instead.
  std::mutex mu_;
  // Until a test publishes something, the manifest is simply not found.
  int manifest_status_ = 404;
  std::string manifest_body_;
  int manifest_requests_ = 0;
  httplib::Headers manifest_headers_;
  Download download_;
  std::atomic<int> downloads_ = 0;           // installer requests
  testing_support::TestHttpsServer server_;  // last: stopped before what its handlers use
};

TEST_F(AutoUpdateTest, ANewerVersionIsOfferedAndReported) {
  Publish("1.2.0", Installer(100));
  auto service = MakeService();
  auto info = service->CheckForUpdates();
  ASSERT_THAT(info, IsOk());
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->LatestVersion, "1.2.0");
  EXPECT_EQ(info->DownloadURL, server_.url() + "/downloads/Setup.exe");
  EXPECT_EQ(info->Size, 100);
  EXPECT_EQ(service->GetStatus(), autoupdate::Status::kUpdateAvailable);
  ASSERT_TRUE(service->GetUpdateInfo().has_value());
  EXPECT_EQ(service->GetUpdateInfo()->Checksum, info->Checksum);

  const auto checks = events_.events_named("autoupdate:check");
  ASSERT_EQ(checks.size(), 1u);
  // The event carries the same result the caller got, in its JSON form.
  EXPECT_EQ(checks[0].payload, autoupdate::ToJson(*info));
  // The manifest is never answered from a cache.
  EXPECT_EQ(manifest_headers_.find("Cache-Control")->second, "no-cache, no-store, must-revalidate");
  EXPECT_EQ(manifest_headers_.find("Pragma")->second, "no-cache");
  EXPECT_EQ(manifest_headers_.find("Expires")->second, "0");
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, Contains("Checking for application updates..."));
  EXPECT_THAT(lines, Contains("AutoUpdate status changed to: checking"));
  EXPECT_THAT(lines, Contains("Update available: 1.1.0 -> 1.2.0"));
  EXPECT_THAT(lines, Contains("AutoUpdate status changed to: update_available"));
}

// An equal version is not newer. The result then leaves out the download address although the
// manifest has one, and a download is refused for want of an update.
TEST_F(AutoUpdateTest, NoNewerVersionIsIdleAndStillReported) {
  Publish("1.1.0", Installer(10));
  auto service = MakeService();
  auto info = service->CheckForUpdates();
  ASSERT_THAT(info, IsOk());
  EXPECT_FALSE(info->Available);
  EXPECT_EQ(info->DownloadURL, "");
  EXPECT_EQ(service->GetStatus(), autoupdate::Status::kIdle);
  EXPECT_EQ(events_.events_named("autoupdate:check").size(), 1u);
  EXPECT_THAT(log_.Lines(), Contains("Application is up to date"));
  EXPECT_THAT(service->DownloadUpdate(), IsErrorWithMessage("no update available"));
}

// The first check succeeds so that there is a result to keep; each failure after it must set the
// error status yet leave that result and the single event as they were.
TEST_F(AutoUpdateTest, AFailedCheckIsAnErrorWithoutEventAndKeepsTheLastResult) {
  Publish("1.2.0", Installer(10));
  auto service = MakeService();
  ASSERT_THAT(service->CheckForUpdates(), IsOk());
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // Each invalid manifest has one defect, which pins down which rule refuses it. The expected
  // texts are prefixes because what follows may be detail from the JSON parser. A size given as a
  // string already fails while decoding, before the missing version is noticed.
  const Case cases[] = {
      {404, "", "failed to fetch update manifest: unexpected status code: 404"},
      {200, "<html>", "failed to fetch update manifest: failed to decode manifest: "},
      {200, R"({"size":"10"})", "failed to fetch update manifest: failed to decode manifest: "},
      {200, R"({"download_url":"u","checksum":"c","size":1})",
       "failed to fetch update manifest: invalid manifest: manifest missing version"},
      {200, R"({"version":"2","checksum":"c","size":1})",
       "failed to fetch update manifest: invalid manifest: manifest missing download URL"},
      {200, R"({"version":"2","download_url":"u","size":1})",
       "failed to fetch update manifest: invalid manifest: manifest missing checksum"},
      {200, R"({"version":"2","download_url":"u","checksum":"c","size":0})",
       "failed to fetch update manifest: invalid manifest: invalid download size: 0"},
      // The version names the installer's file: it must not lead out of the update folder.
      {200, R"({"version":"9.9.9/../../../ESCAPED","download_url":"u","checksum":"c","size":1})",
       "failed to fetch update manifest: invalid manifest: invalid version: "},
  };
  for (const Case& c : cases) {
    SetManifest(c.status, c.body);
    EXPECT_THAT(service->CheckForUpdates(), IsErrorWithMessage(StartsWith(c.error))) << c.body;
    EXPECT_EQ(service->GetStatus(), autoupdate::Status::kError);
    // Still the one event from the successful check before the loop.
    EXPECT_EQ(events_.events_named("autoupdate:check").size(), 1u) << c.body;
    EXPECT_EQ(service->GetUpdateInfo()->LatestVersion, "1.2.0");
  }

  // A manifest address that is not HTTP(S) never becomes a request.
  auto options = MakeOptions();
  options.manifest_url = "file:///etc/passwd";
  autoupdate::Service local(options);
  EXPECT_THAT(local.CheckForUpdates(),
              IsErrorWithMessage(StartsWith(
                  "failed to fetch update manifest: failed to create request: unsupported")));
}

// The installer of 300 KiB goes out in 19 pieces of up to 16 KiB, so the file has to be put
// together from several writes before its digest can match.
TEST_F(AutoUpdateTest, DownloadStreamsVerifiesAndReportsProgress) {
  const std::string bytes = Installer(300 * 1024);
  Publish("1.2.0", bytes, "Kestrune-Setup-1.2.0.exe");
  auto service = MakeService();
  ASSERT_THAT(service->CheckForUpdates(), IsOk());
  ASSERT_THAT(service->DownloadUpdate(), IsOk());
  EXPECT_EQ(service->GetStatus(), autoupdate::Status::kReady);
  const fs::path installer = folder_ / "Kestrune-Setup-1.2.0.exe";
  EXPECT_EQ(testing_support::ReadFile(installer), bytes);
  // The exact list also shows that no partial or temporary file is left beside the installer.
  EXPECT_EQ(FilesInFolder(), std::vector<std::string>{"Kestrune-Setup-1.2.0.exe"});
  if (testing_support::kPosixFileSystem) {
    // The user's own program, startable.
    EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  const auto progress = events_.events_named("autoupdate:progress");
  ASSERT_GE(progress.size(), 2u);  // the first piece and the end
  EXPECT_EQ(progress.back().payload["bytes_downloaded"], bytes.size());
  EXPECT_EQ(progress.back().payload["total_bytes"], bytes.size());
  EXPECT_EQ(progress.back().payload["percentage"], 100.0);
  EXPECT_EQ(progress.back().payload["status"], "downloading");
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, Contains("Downloading update from: " + server_.url() +
                              "/downloads/Kestrune-Setup-1.2.0.exe"));
  EXPECT_THAT(lines, Contains("Verifying download integrity..."));
  EXPECT_THAT(lines, Contains("Update downloaded and verified: " + installer.string()));
  EXPECT_THAT(lines, Contains("Launcher installers are checked by checksum only: no update "
                              "signing key is set"));
}

// 40 pieces with 15 ms before each take at least 600 ms, several periods of 100 ms, so there must
// be reports between the first and the last.
TEST_F(AutoUpdateTest, ProgressComesAtMostEveryPeriodPlusTheLastOne) {
  const std::string bytes = Installer(40 * 1024);
  Publish("1.2.0", bytes);
  SetDownload({.bytes = bytes, .chunk_size = 1024, .chunk_delay = std::chrono::milliseconds(15)});
  auto service = MakeService();
  ASSERT_THAT(service->CheckForUpdates(), IsOk());
  const auto started = Clock::now();
  ASSERT_THAT(service->DownloadUpdate(), IsOk());
  const auto took = Clock::now() - started;

  const auto progress = events_.events_named("autoupdate:progress");
  ASSERT_GE(progress.size(), 3u);
  // Every report but the last comes at least a period after the one before.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    // The last report is exempt since it marks the end, whenever that comes.
    EXPECT_GE(progress[i].at - progress[i - 1].at, std::chrono::milliseconds(100)) << i;
  }
  // Dividing two durations gives whole periods: a download of 650 ms allows 6 + 2 = 8 reports, the
  // two extra being the first one and the final one.
  EXPECT_LE(progress.size(), took / std::chrono::milliseconds(100) + 2);
  EXPECT_EQ(progress.back().payload["bytes_downloaded"], bytes.size());
  // The first report must come at the start, within the first few pieces of 1024 bytes, and not
  // only after a full period.
  EXPECT_LT(progress.front().payload["bytes_downloaded"].get<std::int64_t>(), 4096);
}

// A name that is no plain file name (a stream, a drive) never becomes a path: the built name is
// used.
TEST_F(AutoUpdateTest, UnusualNamesGetTheBuiltName) {
  // The first two do not end in a lower-case ".exe"; the other two do, but name a stream and a
  // drive.
  for (const char* name : {"Setup.EXE", "setup.exe?token=abc", "setup.exe:stream.exe", "C:x.exe"}) {
    Publish("1.2.0", Installer(10), name);
    auto service = MakeService();
    ASSERT_THAT(service->CheckForUpdates(), IsOk());
    ASSERT_THAT(service->DownloadUpdate(), IsOk()) << name;
    EXPECT_EQ(FilesInFolder(), std::vector<std::string>{"Kestrune-Launcher-1.2.0-installer.exe"});
    // Empties the folder so that the next name's listing cannot be satisfied by this round's file.
    ASSERT_THAT(service->CleanupOldUpdates(), IsOk());
  }
}

// Whatever makes a download bad, the outcome must be the same: error status, no file left and
// nothing to install.
TEST_F(AutoUpdateTest, ABadDownloadIsRefusedAndDeleted) {
  const std::string bytes = Installer(50 * 1024);
  struct Case {
    const char* what;
    std::string checksum;
    std::int64_t size;
    Download download;
    std::string error;
  };
  // An empty checksum and a size of -1 mean the true values, so each case is wrong in one respect.
  // The chunked and endless answers carry no length, so only counting the received bytes can stop
  // them: with 102400 bytes announced, the seventh 16 KiB chunk brings the total to 114688 and
  // passes the limit.
  const Case cases[] = {
      {"not sha256",
       "md5:abc",
       -1,
       {.bytes = bytes},
       "checksum verification failed: invalid checksum format: md5:abc"},
      {"wrong digest",
       "sha256:" + core::Sha256Hex("other"),
       -1,
       {.bytes = bytes},
       "checksum verification failed: checksum mismatch: expected " + core::Sha256Hex("other")},
      {"longer than announced",
       "",
       1000,
       {.bytes = bytes},
       "download failed: the installer is larger than the 1000 bytes the manifest announced"},
      {"longer, without a length",
       "",
       1000,
       {.bytes = bytes, .chunked = true},
       "download failed: the installer is larger than the 1000 bytes the manifest announced"},
      {"endless",
       "",
       100 * 1024,
       {.endless = true},
       "download failed: the installer is larger than the 102400 bytes the manifest announced"},
      {"missing", "", -1, {.status = 404}, "download failed: unexpected status code: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Publish("1.2.0", bytes, "Setup.exe", c.checksum, c.size);
    // Has to follow Publish, which sets the bytes itself.
    SetDownload(c.download);
    // A new service for each case, so no status or verified installer carries over from the one
    // before.
    auto service = MakeService();
    ASSERT_THAT(service->CheckForUpdates(), IsOk());
    EXPECT_THAT(service->DownloadUpdate(), IsErrorWithMessage(StartsWith(c.error)));
    EXPECT_EQ(service->GetStatus(), autoupdate::Status::kError);
    EXPECT_THAT(FilesInFolder(), ::testing::IsEmpty());
    EXPECT_THAT(service->InstallUpdate(), IsErrorWithMessage("no update downloaded"));
  }
}

TEST_F(AutoUpdateTest, CancelEndsTheDownloadInErrorAndDeletesTheFile) {
  const std::string bytes = Installer(200 * 1024);
  Publish("1.2.0", bytes);
  SetDownload({.bytes = bytes, .chunk_size = 1024, .chunk_delay = std::chrono::milliseconds(10)});
  auto service = MakeService();
  EXPECT_THAT(service->CancelDownload(), IsErrorWithMessage("no download in progress"));
  ASSERT_THAT(service->CheckForUpdates(), IsOk());

  // DownloadUpdate returns only when it is done, so it runs on a second thread. The future is
  // declared after `service`: if an assertion leaves the test early, its destructor waits for that
  // thread before the service is destroyed.
  auto running = std::async(std::launch::async, [&] { return service->DownloadUpdate(); });
  // The first progress event proves that the transfer has begun; cancelling sooner could meet "no
  // download in progress".
  ASSERT_TRUE(events_.WaitForEvent("autoupdate:progress", std::chrono::seconds(10)));
  EXPECT_THAT(service->DownloadUpdate(), IsErrorWithMessage("download already in progress"));
  ASSERT_THAT(service->CancelDownload(), IsOk());
  const auto result = running.get();
  // Cancelling shows up as a failed write, because that is the step at which the transfer is
  // broken off.
  EXPECT_THAT(result, IsErrorWithMessage(StartsWith("download failed: failed to write file: ")));
  EXPECT_EQ(service->GetStatus(), autoupdate::Status::kError);
  EXPECT_THAT(FilesInFolder(), ::testing::IsEmpty());
  EXPECT_THAT(log_.Lines(), Contains("Download cancelled by user"));
  // The next download runs normally.
  SetDownload({.bytes = bytes});
  // No new check is needed: the result of the last one survives a cancelled download, and the
  // earlier cancellation must not affect this one.
  EXPECT_THAT(service->DownloadUpdate(), IsOk());
}

TEST_F(AutoUpdateTest, InstallStartsTheInstallerInItsFolderWithoutArguments) {
  // A real program: it writes its working folder and its argument count to started.txt.
  Publish("1.2.0", testing_support::ReadFile(testing_support::TestChildProgram()));
  auto service = MakeService();
  EXPECT_THAT(service->InstallUpdate(), IsErrorWithMessage("no update downloaded"));
  ASSERT_THAT(service->CheckForUpdates(), IsOk());
  ASSERT_THAT(service->DownloadUpdate(), IsOk());
  ASSERT_THAT(service->InstallUpdate(), IsOk());
  EXPECT_EQ(service->GetStatus(), autoupdate::Status::kInstalling);
  // The program reports its working folder with links resolved, so the expected path is made
  // canonical too. The "0" is its argument count.
  EXPECT_EQ(WaitForLines(folder_ / "started.txt", 2), fs::canonical(folder_).string() + "\n0\n");
  EXPECT_THAT(log_.Lines(), Contains("Launching installer: " + (folder_ / "Setup.exe").string()));
  EXPECT_THAT(log_.Lines(), Contains("Installer launched successfully. Application will exit."));

  // Gone before the start: the status stays; a file that cannot be started: "error".
  ASSERT_TRUE(fs::remove(folder_ / "Setup.exe"));
  EXPECT_THAT(service->InstallUpdate(),
              IsErrorWithMessage("installer not found: " + (folder_ / "Setup.exe").string()));
  EXPECT_EQ(service->GetStatus(), autoupdate::Status::kInstalling);
  // The manifest describes these bytes correctly, so they download and verify; the failure can
  // only come from starting them.
  Publish("1.3.0", "not a program");
  ASSERT_THAT(service->CheckForUpdates(), IsOk());
  ASSERT_THAT(service->DownloadUpdate(), IsOk());
  // Without an execute bit a POSIX system refuses to start the file. Its content is unchanged, so
  // it still passes the check made just before the start.
  fs::permissions(folder_ / "Setup.exe", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(service->InstallUpdate(),
              IsErrorWithMessage(StartsWith("failed to launch installer: ")));
  EXPECT_EQ(service->GetStatus(), autoupdate::Status::kError);
}

// The installer runs with the launcher's administrator rights, so what starts must be the file
// that was verified. Where the system can hold it (Windows) a swap fails and the verified file
// starts; elsewhere the start checks the file again, refuses, and nothing runs.
TEST_F(AutoUpdateTest, AnInstallerChangedAfterVerificationNeverRuns) {
  const std::string genuine = testing_support::ReadFile(testing_support::TestChildProgram());
  const fs::path installer = folder_ / "Setup.exe";
  const fs::path started = folder_ / "started.txt";
  // Each function tries to change the verified installer and returns whether it managed to, which
  // decides the behaviour expected below.
  const std::vector<std::pair<std::string, std::function<bool()>>> swaps = {
      {"overwritten in place",
       [&] {
         // Opening for both reading and writing does not truncate, so the file keeps its size and
         // only the digest can give the change away.
         std::fstream file(installer, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(genuine.size() / 2));
         file.write("swapped!", 8);
         // The write may still sit in the stream's buffer; without the flush, good() could report
         // success for a write the system then refuses.
         file.flush();
         return file.good();
       }},
      {"replaced by another file",
       [&] {
         // Written beside the installer and renamed over it, so the path then names a different
         // file, 7 bytes longer.
         testing_support::WriteFile(folder_ / "other.exe", genuine + "swapped");
         std::error_code ec;
         fs::rename(folder_ / "other.exe", installer, ec);
         return !ec;
       }},
  };
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    Publish("1.2.0", genuine);
    auto service = MakeService();
    ASSERT_THAT(service->CheckForUpdates(), IsOk());
    ASSERT_THAT(service->DownloadUpdate(), IsOk());
    std::error_code ec;
    // An earlier round may have run the program and left its file, which would look as if the
    // changed installer had run.
    fs::remove(started, ec);
    if (swap()) {
      // "mismatch" fits both the size and the checksum message, since the two swaps may be caught
      // by different checks.
      EXPECT_THAT(service->InstallUpdate(),
                  IsErrorWithMessage(AllOf(StartsWith("installer changed after verification: "),
                                           HasSubstr("mismatch"))));
      EXPECT_EQ(service->GetStatus(), autoupdate::Status::kError);
      // Gives a wrongly started program time to write its file; checking at once could miss it.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(fs::exists(started)) << "the changed installer ran";
    } else {
      // On POSIX nothing holds the file, so a swap that fails there means that the test itself
      // went wrong.
      EXPECT_FALSE(testing_support::kPosixFileSystem) << "the swap failed on a POSIX system";
      ASSERT_THAT(service->InstallUpdate(), IsOk());
      EXPECT_EQ(WaitForLines(started, 2), fs::canonical(folder_).string() + "\n0\n");
      EXPECT_EQ(testing_support::ReadFile(installer), genuine);
      // The next round downloads to the same path, and Windows does not let the file of a running
      // program be replaced.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the program ends
    }
  }
}

// The signature covers the version with the installer's digest and size: whoever controls
// update.json cannot offer an earlier signed release as a new version, relabel a release, or serve
// other bytes. Every refused installer is deleted, so nothing can be started.
TEST_F(AutoUpdateTest, WithAKeyOnlyTheReleaseSignedAsThisVersionIsAccepted) {
  // The launcher is given the public half of `release`; `other` is just as well formed but foreign
  // to it.
  auto release = signing::MakeKeyPair();
  auto other = signing::MakeKeyPair();
  ASSERT_THAT(release, IsOk());
  ASSERT_THAT(other, IsOk());
  const std::string installer = Installer(20 * 1024);
  const std::string old_installer = Installer(15 * 1024);
  // Signs a release the way the service expects it: version, digest and size together, not the
  // installer's bytes themselves.
  const auto signed_as = [](const signing::KeyPair& key, const std::string& version,
                            const std::string& bytes) {
    return *signing::SignRelease(key.private_key_pem, version, core::Sha256Hex(bytes),
                                 static_cast<std::int64_t>(bytes.size()));
  };
  const std::string good = signed_as(*release, "1.2.0", installer);
  const std::string key = release->public_key_base64;
  std::string altered = installer;
  // Flips one bit, turning the 'i' at position 100 into 'h'. The length stays the same, so the
  // size check cannot catch it.
  altered[100] ^= 1;
  struct Case {
    const char* what;
    std::string key;
    std::string version;          // the manifest's
    std::string served;           // the bytes at the download address
    std::string announced_bytes;  // whose checksum and size the manifest gives
    std::int64_t size;            // the manifest's size; -1: that of announced_bytes
    std::string signature;
    std::string error;  // "" when accepted
  };
  const std::string refused = "checksum verification failed: ";
  const std::string not_signed = refused + "installer signature invalid: the release key did not ";
  // The cases also fix the order of checks: when 20490 bytes are announced for 20480, the
  // signature does not fit either, yet the size is what gets reported. A missing signature or a
  // malformed key leads to refusal, not to a fall-back on the checksum alone.
  const Case cases[] = {
      {"signed as this version", key, "1.2.0", installer, installer, -1, good, ""},
      {"no key: checksum and size only", "", "1.2.0", installer, installer, -1, "", ""},
      {"an old release replayed as a new version", key, "9.9.9", old_installer, old_installer, -1,
       signed_as(*release, "1.0.0", old_installer), not_signed + "sign version 9.9.9"},
      {"a release relabelled", key, "1.2.0", installer, installer, -1,
       signed_as(*release, "1.3.0", installer), not_signed + "sign version 1.2.0"},
      {"an old release under its own version", key, "1.0.0", old_installer, old_installer, -1,
       signed_as(*release, "1.0.0", old_installer), "no update available"},
      {"shorter than announced", key, "1.2.0", installer, installer,
       static_cast<std::int64_t>(installer.size()) + 10, good,
       refused + "installer size mismatch: the manifest announced 20490 bytes, got 20480"},
      {"other bytes than announced", key, "1.2.0", altered, installer, -1, good,
       refused + "checksum mismatch: expected " + core::Sha256Hex(installer)},
      {"other bytes, announced and signed by another key", key, "1.2.0", altered, altered, -1,
       signed_as(*other, "1.2.0", altered), not_signed + "sign version 1.2.0"},
      {"the installer's bytes signed alone", key, "1.2.0", installer, installer, -1,
       *signing::Sign(release->private_key_pem, installer), not_signed + "sign version 1.2.0"},
      {"an announced size above 1 GiB", key, "1.2.0", installer, installer, (1LL << 30) + 1, good,
       "failed to fetch update manifest: invalid manifest: invalid download size: 1073741825 is "
       "above the limit of 1073741824 bytes"},
      {"missing", key, "1.2.0", installer, installer, -1, "",
       refused + "installer signature missing"},
      {"truncated", key, "1.2.0", installer, installer, -1, good.substr(0, 44),
       not_signed + "sign version 1.2.0"},
      {"not Base64", key, "1.2.0", installer, installer, -1, "!!",
       not_signed + "sign version 1.2.0"},
      {"malformed key", "c2hvcnQ=", "1.2.0", installer, installer, -1, good,
       refused + "the launcher's update public key is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Publish(c.version, c.announced_bytes, "Setup.exe", "", c.size, c.signature);
    // Replaces the bytes Publish has just set, which is how the served installer can differ from
    // the one whose digest and size are announced.
    SetDownload({.bytes = c.served});
    const int downloads_before = downloads_;
    auto service = MakeService(c.key);
    auto checked = service->CheckForUpdates();
    // A failed check supplies the result itself, so a case can expect its error from either step.
    core::Status result = checked ? service->DownloadUpdate() : core::Fail(checked.error());
    if (c.error.empty()) {
      EXPECT_THAT(result, IsOk());
      EXPECT_EQ(FilesInFolder(), std::vector<std::string>{"Setup.exe"});
    } else {
      EXPECT_THAT(result, IsErrorWithMessage(StartsWith(c.error)));
      EXPECT_THAT(FilesInFolder(), ::testing::IsEmpty());
      EXPECT_THAT(service->InstallUpdate(), IsErrorWithMessage("no update downloaded"));
    }
    if (!checked) {
      // A manifest that is refused must not cause a single request for the installer.
      EXPECT_EQ(downloads_, downloads_before) << "downloaded despite the manifest";
    }
    // Removes an accepted installer, so that the next case's listing starts from nothing.
    ASSERT_THAT(service->CleanupOldUpdates(), IsOk());
  }
}

// The update folder lives in the user's runtime folder, private to the user; one that is a link
// or another user's is refused, and clean-up removes the real folder only.
TEST_F(AutoUpdateTest, TheUpdateFolderIsTheUsersOwn) {
  if (!testing_support::kPosixFileSystem) {
    GTEST_SKIP() << "the runtime folder and its links and owners are POSIX ideas";
  }
  const fs::path runtime = dir_ / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  testing_support::ScopedEnv env(testing_support::kRuntimeDirVariable, runtime.string());
  auto folder = autoupdate::DefaultUpdateFolder();
  ASSERT_THAT(folder, IsOk());
  EXPECT_EQ(folder->parent_path(), runtime / "Kestrune-Launcher-Update");
  EXPECT_THAT(folder->filename().string(), ::testing::MatchesRegex("[0-9a-f]{16}"));

  Publish("1.2.0", Installer(10));
  auto options = MakeOptions();
  // An empty folder option makes the service work out DefaultUpdateFolder() itself, under the
  // runtime folder set above.
  options.update_folder.clear();
  autoupdate::Service service(options);
  ASSERT_THAT(service.CheckForUpdates(), IsOk());

  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Only the parent is created, which leaves the last element free to be planted as a link.
  fs::create_directories(folder->parent_path());
  fs::create_directory_symlink(elsewhere, *folder);
  EXPECT_THAT(service.DownloadUpdate(),
              IsErrorWithMessage(AllOf(StartsWith("failed to create temp directory: "),
                                       HasSubstr("is not a folder"))));
  EXPECT_EQ(service.GetStatus(), autoupdate::Status::kError);
  ASSERT_THAT(service.CleanupOldUpdates(), IsOk());
  EXPECT_TRUE(fs::exists(elsewhere));  // the link went, not what it named
  // symlink_status looks at the name itself, whereas a plain exists() would follow a link to its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*folder)));

  // Giving a folder to another user takes root's rights, so this part runs only then.
  if (testing_support::RunningAsRoot()) {
    fs::create_directory(*folder);
    ASSERT_TRUE(testing_support::GiveToAnotherUser(*folder));
    EXPECT_THAT(service.DownloadUpdate(),
                IsErrorWithMessage(AllOf(StartsWith("failed to create temp directory: "),
                                         HasSubstr("belongs to another user"))));
    ASSERT_THAT(service.CleanupOldUpdates(), IsOk());
  }
  EXPECT_THAT(service.CleanupOldUpdates(), IsOk());  // nothing there: fine
  // The result of the one check above still serves after the refused downloads.
  ASSERT_THAT(service.DownloadUpdate(), IsOk());
  EXPECT_TRUE(fs::exists(*folder / "Setup.exe"));
  ASSERT_THAT(service.CleanupOldUpdates(), IsOk());
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_THAT(log_.Lines(), Contains("Cleaning up old updates from: " + folder->string()));
}

// Two launchers of one user, on two configuration folders, share the runtime folder: one's
// clean-up at exit leaves the installer the other has downloaded and is about to start. The next
// launcher on the same folder finds the same update folder, and cleans up what the last one left.
TEST_F(AutoUpdateTest, EachConfigurationFolderHasAnUpdateFolderOfItsOwn) {
  const fs::path runtime = dir_ / "run";
  testing_support::ScopedEnv env(testing_support::kRuntimeDirVariable, runtime.string());
  Publish("1.2.0", Installer(10));
  auto options = MakeOptions();
  options.update_folder.clear();
  // Acts as one launcher run in `configuration`: checks, downloads and ends. The folder is worked
  // out while the working directory is still switched, because its name depends on it. The service
  // is destroyed on return, and the installer has to outlive it for the checks below.
  const auto download_in = [&](const fs::path& configuration) -> fs::path {
    fs::create_directories(configuration);
    testing_support::ScopedWorkingDirectory cwd(configuration);
    autoupdate::Service service(options);
    EXPECT_THAT(service.CheckForUpdates(), IsOk());
    EXPECT_THAT(service.DownloadUpdate(), IsOk());
    return autoupdate::DefaultUpdateFolder().value();
  };
  const fs::path first = download_in(dir_ / "first");
  const fs::path second = download_in(dir_ / "second");
  ASSERT_NE(first, second);
  ASSERT_TRUE(fs::exists(first / "Setup.exe"));
  ASSERT_TRUE(fs::exists(second / "Setup.exe"));

  {
    testing_support::ScopedWorkingDirectory cwd(dir_ / "second");
    // This service has made no check, so its clean-up must find the folder from the working
    // directory alone.
    autoupdate::Service next(options);
    EXPECT_EQ(autoupdate::DefaultUpdateFolder().value(), second);
    ASSERT_THAT(next.CleanupOldUpdates(), IsOk());
  }
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(first / "Setup.exe"));
}

// Shut-down cancels a download in flight and nothing is emitted afterwards.
TEST_F(AutoUpdateTest, ShutdownStopsTheDownloadAndTheEvents) {
  const std::string bytes = Installer(200 * 1024);
  Publish("1.2.0", bytes);
  SetDownload({.bytes = bytes, .chunk_size = 1024, .chunk_delay = std::chrono::milliseconds(10)});
  auto service = MakeService();
  ASSERT_THAT(service->CheckForUpdates(), IsOk());
  auto running = std::async(std::launch::async, [&] { return service->DownloadUpdate(); });
  ASSERT_TRUE(events_.WaitForEvent("autoupdate:progress", std::chrono::seconds(10)));
  const auto started = Clock::now();
  service->Shutdown();
  // Counted once Shutdown has returned, although the download thread may still be winding down;
  // from here on the number must not grow.
  const std::size_t seen = events_.events_named("autoupdate:progress").size();
  EXPECT_THAT(running.get(), IsErrorWithMessage(StartsWith("download failed: ")));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  // Compared only after the download thread has finished, so that a late event from it would be
  // counted.
  EXPECT_EQ(events_.events_named("autoupdate:progress").size(), seen);
  service->SetContext(&events_);  // a late DOM-ready changes nothing
  // The earlier check did find an update, so the refusal comes from the shut-down and not from a
  // missing result.
  EXPECT_THAT(service->DownloadUpdate(), IsErrorWithMessage("the launcher is shutting down"));
  EXPECT_EQ(events_.events_named("autoupdate:progress").size(), seen);
}

}  // namespace
