// The built program itself: started in browser mode as a player starts it (on Windows through
// CreateProcessW, under wine in the Windows build), it serves the interface on the loopback port
// it was given; so does a Windows build that finds no browser to show its window in.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autoupdate/autoupdate.hpp"
#include "net/http_client.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/spawn.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <mutex>
#include <stop_token>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::IsOk;

// A port free a moment ago: the listener that found it is closed before the launcher binds it.
int FreePort() {
  auto listener = platform::LoopbackListener::Listen(0, 1);
  return listener ? listener->port() : 0;
}

// Ends the launcher when the test is over, however it went.
struct Ender {
  unsigned long pid = 0;
  ~Ender() {
    if (pid != 0) testing_support::KillProcess(pid);
  }
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The launcher's data in `dir` and no address of a real service.
Environment LauncherEnvironment(const testing_support::TempDir& dir) {
  return {{"APPDATA", (dir / "roaming").string()},
          {"LOCALAPPDATA", (dir / "local").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"KESTRUNE_API_URL", "http://127.0.0.1:9"},
          {"KESTRUNE_CDN_URL", "http://127.0.0.1:9"},
          {"KESTRUNE_PATCH_API_URL", "http://127.0.0.1:9"},
          {"KESTRUNE_PATCH_FILES_URL", "http://127.0.0.1:9"},
          {"KESTRUNE_REGISTRY_DIR", (dir / "registry").string()}};
}

// Starts the launcher with `arguments`, its configuration, logs and data in `dir`.
void StartLauncher(const testing_support::TempDir& dir, std::vector<std::string> arguments,
                   Environment environment, Ender& ender) {
  platform::SpawnRequest request{.program = KESTRUNE_LAUNCHER_PROGRAM,
                                 .arguments = std::move(arguments),
                                 .working_directory = dir.path(),
                                 .environment = LauncherEnvironment(dir)};
  request.environment.insert(request.environment.end(), environment.begin(), environment.end());
  auto pid = platform::SpawnDetached(request);
  ASSERT_THAT(pid, IsOk());
  ender.pid = static_cast<unsigned long>(*pid);
}

// The page the launcher serves on `port`, once it answers.
core::Result<net::Response> WaitForPage(int port) {
  net::HttpClient http({.timeout = 5s});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  core::Result<net::Response> page = core::Fail("not asked yet");
  // A first start under wine takes a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    page = http.Send({.url = url});
    if (page) break;
    std::this_thread::sleep_for(200ms);
  }
  return page;
}

// Every log file of the launcher in `dir`, one after the other.
std::string ReadLogs(const testing_support::TempDir& dir) {
  std::string log;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "logs", ec)) {
    std::ifstream file(entry.path(), std::ios::binary);
    log += std::string(std::istreambuf_iterator<char>(file), {});
  }
  return log;
}

TEST(BrowserModeTest, TheProgramStartsAndServesThePage) {
  testing_support::TempDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Ender ender;
  StartLauncher(dir, {"--browser", "--no-open", "--port", std::to_string(port)}, {}, ender);
  auto page = WaitForPage(port);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("<title>Kestrune Launcher</title>"));
}

// Where the window is a browser in application mode by default (Windows), a machine without that
// browser still gets the interface: in the default browser, the reason in the launcher's log.
#if defined(_WIN32)
std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(size > 1 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// Answers the launcher's message boxes as a player would (No to a question, OK to a notice) and
// keeps their texts, in the order they were shown.
class BoxAnswerer {
 public:
  BoxAnswerer() : thread_([this](std::stop_token stop) { Answer(stop); }) {}

  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  void Answer(std::stop_token stop) {
    while (!stop.stop_requested()) {
      HWND box = FindWindowW(L"#32770", L"Kestrune Launcher");
      if (box != nullptr && box != last_) {
        last_ = box;
        wchar_t text[1024] = {};
        GetDlgItemTextW(box, 0xFFFF, text, 1024);
        const bool question = GetDlgItem(box, IDNO) != nullptr;
        {
          std::lock_guard lock(mu_);
          texts_.push_back(Utf8(text));
        }
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(question ? IDNO : IDOK, BN_CLICKED), 0);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::mutex mu_;
  std::vector<std::string> texts_;
  HWND last_ = nullptr;
  std::jthread thread_;
};

// Without the web view's runtime (wine has none), when the player declines to install it, and
// without a browser for application mode, the interface still opens and the player is told where.
TEST(BrowserModeTest, WithoutAWindowThePlayerIsToldAndTheInterfaceIsServedAnyway) {
  testing_support::TempDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  std::ofstream(dir / "config.json") << R"({"debug_enabled": true})";  // the log on
  BoxAnswerer player;
  Ender ender;
  StartLauncher(dir, {"--no-open", "--port", std::to_string(port)},
                {{"KESTRUNE_APP_BROWSER", (dir / "no-such-browser.exe").string()}}, ender);
  auto page = WaitForPage(port);
  ASSERT_THAT(page, IsOk());
  EXPECT_THAT(page->body, HasSubstr("<title>Kestrune Launcher</title>"));
  EXPECT_THAT(player.texts(), ElementsAre(HasSubstr("needs the Microsoft Edge WebView2 Runtime"),
                                          HasSubstr("opens in your default web browser")));

  // Start-up writes the reason once the log is open.
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (log.find("No browser for the launcher's window") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    log = ReadLogs(dir);
  }
  EXPECT_THAT(log, HasSubstr("No browser for the launcher's window (KESTRUNE_APP_BROWSER: the "
                             "browser program"));
}
#if defined(KESTRUNE_TEST_WEBVIEW_STANDIN)
// The launcher as installed, with the stand-in web view runtime as its loader beside it.
fs::path InstallWithStandIn(const testing_support::TempDir& dir) {
  const fs::path folder = dir / "program";
  fs::create_directories(folder);
  fs::copy_file(KESTRUNE_LAUNCHER_PROGRAM, folder / "kestrune-launcher.exe");
  fs::copy_file(KESTRUNE_TEST_WEBVIEW_STANDIN, folder / "WebView2Loader.dll");
  // A copy for this test: its files stay in the test's folder, not in the wine user's.
  std::ofstream(folder / "portable.txt") << "";
  return folder / "kestrune-launcher.exe";
}

core::Result<platform::ChildProcess> StartInstalled(const testing_support::TempDir& dir,
                                                    const fs::path& program, int port,
                                                    Environment environment) {
  platform::SpawnRequest request{.program = program,
                                 .arguments = {"--no-open", "--port", std::to_string(port)},
                                 .working_directory = dir.path(),
                                 .environment = LauncherEnvironment(dir)};
  request.environment.insert(request.environment.end(), environment.begin(), environment.end());
  request.environment.emplace_back("KESTRUNE_WEBVIEW_STANDIN_LOG", (dir / "standin.log").string());
  return platform::SpawnWatched(request);
}

// The player's window by default: the page's address in the web view, its data beside the
// configuration, and closing the window ends the launcher in order.
TEST(WebViewLauncherTest, TheEmbeddedWindowIsTheDefaultAndClosingItEndsTheLauncher) {
  testing_support::TempDir dir;
  const int port = FreePort();
  std::ofstream(dir / "config.json") << R"({"debug_enabled": true})";
  auto launcher = StartInstalled(dir, InstallWithStandIn(dir), port, {});
  ASSERT_THAT(launcher, IsOk());
  ASSERT_THAT(WaitForPage(port), IsOk());
  HWND window = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((window = FindWindowW(L"KestruneLauncherWindow", L"Kestrune-Launcher")) == nullptr &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(window, nullptr);
  std::ifstream calls(dir / "standin.log");
  const std::string recorded(std::istreambuf_iterator<char>(calls), {});
  EXPECT_THAT(recorded,
              HasSubstr("navigate http://127.0.0.1:" + std::to_string(port) + "/#token="));
  EXPECT_THAT(recorded, HasSubstr("environment data=" + (dir / "webview").string()));

  PostMessageW(window, WM_CLOSE, 0, 0);
  auto ended = launcher->WaitForExit(60s);
  ASSERT_THAT(ended, IsOk());
  EXPECT_TRUE(*ended);
  EXPECT_THAT(ReadLogs(dir), HasSubstr("Application shutting down"));
}

// A runtime that is there but cannot make a web view: the next window takes over before anything
// of the application ran, down to the default browser, of which the player is told.
TEST(WebViewLauncherTest, AWebViewThatCannotBeMadeFallsBackInTurn) {
  testing_support::TempDir dir;
  const int port = FreePort();
  BoxAnswerer player;
  auto launcher =
      StartInstalled(dir, InstallWithStandIn(dir), port,
                     {{"KESTRUNE_WEBVIEW_STANDIN_RUNTIME", "broken"},
                      {"KESTRUNE_APP_BROWSER", (dir / "no-such-browser.exe").string()}});
  ASSERT_THAT(launcher, IsOk());
  Ender ender{static_cast<unsigned long>(launcher->pid())};
  ASSERT_THAT(WaitForPage(port), IsOk());
  EXPECT_THAT(player.texts(), ElementsAre(HasSubstr("opens in your default web browser")));
  EXPECT_EQ(FindWindowW(L"KestruneLauncherWindow", nullptr), nullptr);
}
#endif
#endif

// Every file under `dir` with its content and time of last change.
std::map<std::string, std::pair<std::string, fs::file_time_type>> Snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), dir).string()] = {
        std::string(std::istreambuf_iterator<char>(file), {}), entry.last_write_time()};
  }
  return files;
}

// Two launchers on one configuration would each rotate the accounts' tokens and save a stale
// copy. A second start beside a running one says so, hands over the first one's interface and
// leaves without touching a file: no configuration, no log, and the first one's launcher update
// download stays where it is.
TEST(BrowserModeTest, ASecondLauncherOnTheSameFolderHandsOverAndTouchesNothing) {
  testing_support::TempDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  std::ofstream(dir / "config.json") << R"({"debug_enabled": true})";  // the log on
  const fs::path runtime = dir / "runtime";
  const fs::path update_folder = autoupdate::UpdateFolderIn(runtime, dir.path());
  fs::create_directories(update_folder);
  testing_support::SetMode(runtime, 0700);
  std::ofstream(update_folder / "Kestrune-Launcher-1.2.0-installer.exe") << "verified installer";
  Environment environment = LauncherEnvironment(dir);
  environment.emplace_back(testing_support::kRuntimeDirVariable, runtime.string());
  Ender first;
  StartLauncher(dir, {"--browser", "--no-open", "--port", std::to_string(port)}, environment,
                first);
  ASSERT_THAT(WaitForPage(port), IsOk());
  const fs::path address_file = dir / "launcher-interface.url";
  for (int i = 0; i < 300 && !fs::exists(address_file); ++i) std::this_thread::sleep_for(100ms);
  std::string address;
  std::getline(std::ifstream(address_file), address);
  ASSERT_THAT(address,
              ::testing::StartsWith("http://127.0.0.1:" + std::to_string(port) + "/#token="));
  // The first one's last start-up step, the launcher update check (it fails: no server), is over.
  const auto settled = std::chrono::steady_clock::now() + 60s;
  while (ReadLogs(dir).find("Failed to check for launcher updates") == std::string::npos &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(200ms);
  }
  const auto before = Snapshot(dir.path());

  testing_support::TempDir capture;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> variables;
  for (const auto& [name, value] : environment) {
    variables.push_back(std::make_unique<testing_support::ScopedEnv>(name, value));
  }
  const testing_support::Finished second = testing_support::RunToEnd(
      KESTRUNE_LAUNCHER_PROGRAM, {"--browser", "--no-open", "--port", std::to_string(FreePort())},
      dir.path(), capture.path(), 60s);
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_THAT(second.error, HasSubstr("Kestrune Launcher is already running"));
  // The whole line, ended by the system's line break.
  EXPECT_THAT(second.output, ::testing::AnyOf(HasSubstr("Interface: " + address + "\n"),
                                              HasSubstr("Interface: " + address + "\r\n")));
  EXPECT_EQ(Snapshot(dir.path()), before);
  EXPECT_THAT(WaitForPage(port), IsOk());
}

}  // namespace
