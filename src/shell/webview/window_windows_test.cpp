// The window with the stand-in web view (tools/webview_standin, beside this program as the loader
// DLL): what the launcher asks of the runtime, and what it does with the window itself.
#include "shell/webview/window.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <httplib.h>

#include "net/http_client.hpp"
#include "shell/webview/runtime_install.hpp"
#include "shell/window_layout.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace shell::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;

const unsigned char kIndex[] = "<!doctype html><title>Launcher</title>";
const Asset kAssets[] = {{"/index.html", "text/html; charset=utf-8", kIndex, sizeof kIndex - 1}};

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

HWND FindLauncherWindow() {
  HWND window = FindWindowW(L"KestruneLauncherWindow", L"Kestrune-Launcher");
  return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

// The message box owned by `owner`, once it is shown.
HWND FindOwnedBox(HWND owner) {
  struct Search {
    HWND owner;
    HWND box = nullptr;
  } search{owner};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (std::wstring_view(name) == L"#32770" && GetWindow(window, GW_OWNER) == s->owner) {
          s->box = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.box;
}

// The drag messages the window's thread handles, seen as the system delivers them.
std::atomic<int> caption_presses{0};
LRESULT CALLBACK WatchDrag(int code, WPARAM wparam, LPARAM lparam) {
  const auto* message = reinterpret_cast<const CWPSTRUCT*>(lparam);
  if (code == HC_ACTION && message->message == WM_NCLBUTTONDOWN && message->wParam == HTCAPTION) {
    ++caption_presses;
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

class WebViewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _putenv_s("KESTRUNE_WEBVIEW_STANDIN_LOG", (dir_.path() / "standin.log").string().c_str());
    _putenv_s("KESTRUNE_WEBVIEW_STANDIN_RUNTIME", "");
  }
  void TearDown() override { _putenv_s("KESTRUNE_WEBVIEW_STANDIN_LOG", ""); }

  std::vector<std::string> Calls() const { return Lines(dir_.path() / "standin.log"); }
  fs::path DataFolder() const { return dir_.path() / "webview"; }

  // Runs the window on this thread (as the process entry does) and `drive` on the start-up hook's
  // thread once the window shows; `drive` ends the run.
  core::Result<Ending> RunDriven(const std::function<void(app::Host&, HWND)>& drive) {
    RunOptions options;
    options.window.title = "Kestrune-Launcher";
    options.window.width = 1060;
    options.window.height = 650;
    options.assets = AssetTree(kAssets);
    options.bridge = [](std::string_view, const core::json::Value&) { return app::BridgeReply{}; };
    options.hooks.startup = [&](app::Host* host) {
      HWND window = nullptr;
      if (!WaitUntil([&] { return (window = FindLauncherWindow()) != nullptr; })) {
        ADD_FAILURE() << "the window did not show";
        host->Quit();
        return;
      }
      drive(*host, window);
    };
    options.hooks.before_close = [&] { return allow_close_.load(); };
    options.hooks.shutdown = [&] { shut_down_ = true; };
    return RunWindow(std::move(options), DataFolder());
  }

  // The page's own call of a shell operation, with the token the window navigated to.
  long PageCalls(std::string_view operation) {
    std::string url;
    for (const std::string& line : Calls()) {
      if (line.starts_with("navigate ")) url = line.substr(9);
    }
    const std::size_t hash = url.find("#token=");
    if (hash == std::string::npos) return -1;
    net::HttpClient http;
    auto answer = http.Send({.method = "POST",
                             .url = url.substr(0, hash) + "shell/" + std::string(operation),
                             .headers = {{"X-Bridge-Token", url.substr(hash + 7)}},
                             .body = "[]"});
    return answer ? answer->status : -1;
  }

  testing_support::TempDir dir_;
  std::atomic<bool> allow_close_{true};
  std::atomic<bool> shut_down_{false};
};

TEST_F(WebViewWindowTest, IsAFixedFramelessWindowCentredAtTheMonitorsScaleShowingThePage) {
  DWORD style = 0;
  RECT placed{}, rescaled{};
  MONITORINFO monitor{.cbSize = sizeof(MONITORINFO)};
  unsigned dpi = 0;
  HWND shown = nullptr;
  const auto ended = RunDriven([&](app::Host& host, HWND window) {
    shown = window;
    style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    GetWindowRect(window, &placed);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    dpi = GetDpiForWindow(window);
    // Moved to a monitor at 150 %: the system suggests a place, the window keeps its one size.
    RECT suggested{100, 80, 100 + 1100, 80 + 700};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    GetWindowRect(window, &rescaled);
    host.Quit();
  });
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, Ending::kClean);
  EXPECT_TRUE(shut_down_);

  EXPECT_EQ(style & (WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX),
            DWORD{WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX});
  EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX), DWORD{0});
  const Size size = ScaledSize(1060, 650, dpi);
  EXPECT_EQ(placed.right - placed.left, size.width);
  EXPECT_EQ(placed.bottom - placed.top, size.height);
  // Centred, or where the work area is smaller than the window, at its top-left corner.
  const auto margin = [](LONG free) { return std::max(LONG{0}, free / 2); };
  EXPECT_EQ(placed.left - monitor.rcWork.left,
            margin(monitor.rcWork.right - monitor.rcWork.left - size.width));
  EXPECT_EQ(placed.top - monitor.rcWork.top,
            margin(monitor.rcWork.bottom - monitor.rcWork.top - size.height));
  EXPECT_EQ(rescaled.left, 100);
  EXPECT_EQ(rescaled.top, 80);
  EXPECT_EQ(rescaled.right - rescaled.left, 1590);
  EXPECT_EQ(rescaled.bottom - rescaled.top, 975);
  EXPECT_FALSE(IsWindow(shown));

  const std::vector<std::string> calls = Calls();
  char parent[64];
  std::snprintf(parent, sizeof parent, "controller parent %p", static_cast<void*>(shown));
  EXPECT_THAT(calls, Contains("environment data=" + DataFolder().string()));
  EXPECT_THAT(calls, Contains(std::string(parent)));
  const std::regex navigated(R"(navigate http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64})");
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [&](const std::string& line) { return std::regex_match(line, navigated); }),
      1);
  for (const char* setting :
       {"settings AreDefaultContextMenusEnabled=false", "settings IsStatusBarEnabled=false",
        "settings IsZoomControlEnabled=false", "zoom 1.000000", "background 255,255,255,255",
        "add NewWindowRequested", "add NavigationStarting", "add ProcessFailed", "bounds 1590x975",
        "close"}) {
    EXPECT_THAT(calls, Contains(std::string(setting)));
  }
#ifdef NDEBUG
  EXPECT_THAT(calls, Contains("settings AreDevToolsEnabled=false"));
  EXPECT_THAT(calls, Contains("settings AreBrowserAcceleratorKeysEnabled=false"));
#endif
  EXPECT_TRUE(fs::is_directory(DataFolder()));
}

TEST_F(WebViewWindowTest, ThePagesShellOperationsReachTheWindowAndDialogsAreModalToIt) {
  std::string answer;
  bool iconic = false;
  int presses = 0;
  long drag_status = 0;
  const auto ended = RunDriven([&](app::Host& host, HWND window) {
    HHOOK watch = SetWindowsHookExW(WH_CALLWNDPROC, WatchDrag, nullptr,
                                    GetWindowThreadProcessId(window, nullptr));
    drag_status = PageCalls("drag");
    WaitUntil([] { return caption_presses.load() > 0; });
    presses = caption_presses.load();
    UnhookWindowsHookEx(watch);
    // The player lets go: the system's move ends.
    PostMessageW(window, WM_LBUTTONUP, 0, 0);

    // The start-up update question, as App asks it: the box belongs to the window.
    auto asked = std::async(std::launch::async, [&] {
      return host.MessageDialog(app::DialogKind::kQuestion, "Update", "Install it now?");
    });
    HWND box = nullptr;
    WaitUntil([&] { return (box = FindOwnedBox(window)) != nullptr; });
    if (box != nullptr) PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    auto result = asked.get();
    answer = result ? *result : result.error().message();

    PageCalls("reload");
    PageCalls("minimise");
    WaitUntil([&] { return IsIconic(window) != FALSE; });
    iconic = IsIconic(window) != FALSE;
    host.Quit();
  });
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(drag_status, 200);
  EXPECT_GE(presses, 1);
  EXPECT_EQ(answer, "No");
  EXPECT_TRUE(iconic);
  EXPECT_THAT(Calls(), Contains("reload"));
}

TEST_F(WebViewWindowTest, ClosingAsksTheBeforeCloseHookAndEndsTheRunWhenTheWindowGoes) {
  allow_close_ = false;
  bool stayed = false;
  const auto ended = RunDriven([&](app::Host&, HWND window) {
    // The system's close (Alt+F4, the task bar) while closing is refused: the window stays.
    SendMessageW(window, WM_CLOSE, 0, 0);
    stayed = IsWindow(window) != FALSE;
    allow_close_ = true;
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(stayed);
  EXPECT_TRUE(shut_down_);
}

TEST_F(WebViewWindowTest, OutsideAddressesLeaveTheWindowAndACrashedPageReloadsOnce) {
  using Raise = HRESULT (*)(const char*, const wchar_t*);
  const auto ended = RunDriven([&](app::Host& host, HWND) {
    const auto raise = reinterpret_cast<Raise>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"WebView2Loader.dll"), "StandInRaise")));
    if (raise == nullptr) {
      ADD_FAILURE() << "the stand-in is not loaded";
      host.Quit();
      return;
    }
    raise("navigation", L"file:///C:/Windows/win.ini");
    raise("new-window", L"about:blank");
    raise("process-failed", nullptr);
    raise("process-failed", nullptr);
    host.Quit();
  });
  ASSERT_TRUE(ended) << ended.error().message();
  const std::vector<std::string> calls = Calls();
  EXPECT_THAT(calls, Contains("navigation cancel=true"));
  EXPECT_THAT(calls, Contains("new-window handled=true"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload"), 1);
}

TEST_F(WebViewWindowTest, WithoutAWorkingRuntimeNothingOfTheApplicationRuns) {
  _putenv_s("KESTRUNE_WEBVIEW_STANDIN_RUNTIME", "missing");
  EXPECT_FALSE(RuntimeInstalled());
  _putenv_s("KESTRUNE_WEBVIEW_STANDIN_RUNTIME", "broken");
  EXPECT_TRUE(RuntimeInstalled());
  bool started = false;
  RunOptions options;
  options.window.title = "Kestrune-Launcher";
  options.window.width = 1060;
  options.window.height = 650;
  options.assets = AssetTree(kAssets);
  options.hooks.startup = [&](app::Host*) { started = true; };
  EXPECT_THAT(RunWindow(std::move(options), DataFolder()),
              IsErrorWithMessage(HasSubstr("cannot make the web view")));
  EXPECT_FALSE(started);
  EXPECT_EQ(FindWindowW(L"KestruneLauncherWindow", nullptr), nullptr);
}

// The installer is run with the launcher's administrator rights: one without Microsoft's signature
// never runs, and nothing downloaded stays behind.
TEST(InstallRuntime, RunsNoInstallerWithoutMicrosoftsSignatureAndLeavesNothingBehind) {
  testing_support::TempDir dir;
  const fs::path marker = dir.path() / "ran";
  // A program that would leave a mark if it ran: a batch file is as good as any to the check.
  const std::string fake = "@echo off\r\necho ran > \"" + marker.string() + "\"\r\n";
  httplib::Server server;
  server.Get("/setup", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(fake, "application/octet-stream");
  });
  server.Get("/gone",
             [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const fs::path folder = dir.path() / "update";

  EXPECT_THAT(InstallRuntime(base + "/setup", folder),
              IsErrorWithMessage(
                  AllOf(HasSubstr("the runtime's installer was not run"), HasSubstr("signature"))));
  EXPECT_THAT(InstallRuntime(base + "/gone", folder), IsErrorWithMessage(HasSubstr("status 404")));
  server.stop();
  serving.join();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace shell::webview
