#include "shell/app_window_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "platform/process_list.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

const unsigned char kIndex[] = "<!doctype html><title>Launcher</title><p>hello</p>";
const Asset kAssets[] = {{"/index.html", "text/html; charset=utf-8", kIndex, sizeof kIndex - 1}};

// A first start of a program under wine takes seconds.
constexpr auto kPatience = 60s;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool WaitForFile(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Absolute in the system's own spelling (the build gives the cross build's host path).
fs::path StandIn() {
  return fs::absolute(KESTRUNE_TEST_APP_BROWSER);
}

bool ProcessExists(std::uint32_t pid) {
  auto processes = platform::ListProcesses();
  if (!processes) return true;
  for (const auto& process : *processes) {
    if (process.pid == pid) return true;
  }
  return false;
}

// RunAppWindow with the stand-in browser (tests/support/app_browser), its profile under this
// test's own cache folder, and hooks that record what ran.
class AppWindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(standin_);
    for (const char* name : {"XDG_CACHE_HOME", "LOCALAPPDATA"}) {
      testing_support::SetEnv(name, (dir_ / "cache").string());
    }
    testing_support::SetEnv("KESTRUNE_STANDIN_DIR", standin_.string());
  }
  void TearDown() override {
    // Whatever a failed test left: the shell still runs until the stand-in is told to go.
    if (run_.valid()) {
      if (app::Host* host = host_.load()) host->Quit();
      TellStandinToExit();
      run_.wait();
    }
    for (const char* name :
         {"XDG_CACHE_HOME", "LOCALAPPDATA", "KESTRUNE_STANDIN_DIR", "KESTRUNE_STANDIN_HANDOVER"}) {
      testing_support::UnsetEnv(name);
    }
  }

  void Start(fs::path program = StandIn()) {
    RunOptions options;
    options.app_browser = std::move(program);
    options.assets = kAssets;
    options.window.width = 1060;
    options.window.height = 650;
    options.hooks.startup = [this](app::Host* host) {
      Record("startup");
      host_ = host;
    };
    options.hooks.dom_ready = [this] { Record("dom_ready"); };
    options.hooks.before_close = [this] {
      Record("before_close");
      return refusals_.fetch_sub(1) <= 0;
    };
    options.hooks.shutdown = [this] { Record("shutdown"); };
    run_ = std::async(std::launch::async, [options = std::move(options)]() mutable {
      return RunAppWindow(std::move(options));
    });
  }
  core::Result<Ending> Ended() {
    EXPECT_EQ(run_.wait_for(kPatience), std::future_status::ready);
    return run_.get();
  }
  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits for the stand-in to have loaded the page and returns what it got.
  std::string Fetched() {
    if (!WaitForFile(standin_ / "fetched.txt")) return "nothing fetched";
    return ReadAll(standin_ / "fetched.txt");
  }
  void TellStandinToExit() { std::ofstream(standin_ / "exit").put('\n'); }

  testing_support::TempDir dir_;
  fs::path standin_ = dir_ / "standin";
  std::atomic<int> refusals_{0};
  std::atomic<app::Host*> host_{nullptr};
  std::future<core::Result<Ending>> run_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(AppWindowShellTest, TheBrowserShowsThePageAndClosingItEndsTheApplication) {
  Start();
  EXPECT_EQ(Fetched(), "200 200\n");  // the page, then the token accepted
  const std::string args = ReadAll(standin_ / "args.txt");
  EXPECT_TRUE(std::regex_search(
      args, std::regex(R"(^\[--app=http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64}\]$)",
                       std::regex::multiline)))
      << args;
  const fs::path profile = dir_ / "cache" / "kestrune" / "app-window";
  EXPECT_TRUE(fs::is_directory(profile));
  const std::vector<std::string> expected_arguments = {
      "[--window-size=1060,650]", "[--user-data-dir=" + profile.string() + "]", "[--no-first-run]",
      "[--no-default-browser-check]", "[--disable-pinch]"};
  for (const std::string& expected : expected_arguments) {
    EXPECT_THAT(args, HasSubstr(expected + "\n"));
  }

  TellStandinToExit();
  auto ended = Ended();
  ASSERT_THAT(ended, IsOk());
  EXPECT_EQ(*ended, Ending::kClean);
  EXPECT_THAT(events(), ElementsAre("startup", "dom_ready", "before_close", "shutdown"));
}

TEST_F(AppWindowShellTest, QuitEndsTheBrowser) {
  Start();
  ASSERT_EQ(Fetched(), "200 200\n");
  const auto pid = static_cast<std::uint32_t>(std::stoul(ReadAll(standin_ / "pid.txt")));
  ASSERT_TRUE(ProcessExists(pid));
  while (host_.load() == nullptr) std::this_thread::sleep_for(10ms);

  host_.load()->Quit();
  ASSERT_THAT(Ended(), IsOk());
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_THAT(events(), ElementsAre("startup", "dom_ready", "before_close", "shutdown"));
}

TEST_F(AppWindowShellTest, ClosingRefusedOpensTheWindowAgain) {
  refusals_ = 1;
  Start();
  ASSERT_EQ(Fetched(), "200 200\n");
  fs::remove(standin_ / "fetched.txt");
  TellStandinToExit();
  // The player closed the window while the application may not end: a new window shows the page.
  EXPECT_EQ(Fetched(), "200 200\n");
  EXPECT_EQ(ReadAll(standin_ / "starts.txt"), "start\nstart\n");

  TellStandinToExit();
  ASSERT_THAT(Ended(), IsOk());
  EXPECT_THAT(events(), ElementsAre("startup", "dom_ready", "before_close", "dom_ready",
                                    "before_close", "shutdown"));
}

// A browser that passes its window to another process of its own (one already running, or an
// unelevated one) ends the process the launcher started at once: the launcher follows the page,
// and ends when the page goes.
TEST_F(AppWindowShellTest, AWindowHandedToAnotherProcessLivesAsLongAsItsPage) {
  testing_support::SetEnv("KESTRUNE_STANDIN_HANDOVER", StandIn().string());
  Start();
  ASSERT_EQ(Fetched(), "200 200\n");  // loaded by the second process
  EXPECT_EQ(ReadAll(standin_ / "starts.txt"), "start\nstart\n");
  EXPECT_EQ(run_.wait_for(2s), std::future_status::timeout) << "ended with the first process";

  TellStandinToExit();
  ASSERT_THAT(Ended(), IsOk());
  EXPECT_THAT(events(), ElementsAre("startup", "dom_ready", "before_close", "shutdown"));
}

// The launcher cannot end a process it did not start: on quit the page closes its window itself.
TEST_F(AppWindowShellTest, QuitClosesAWindowHandedToAnotherProcessThroughItsPage) {
  testing_support::SetEnv("KESTRUNE_STANDIN_HANDOVER", StandIn().string());
  Start();
  ASSERT_EQ(Fetched(), "200 200\n");
  while (host_.load() == nullptr) std::this_thread::sleep_for(10ms);

  host_.load()->Quit();
  ASSERT_THAT(Ended(), IsOk());
  EXPECT_TRUE(fs::exists(standin_ / "closed-by-page"));
  EXPECT_THAT(events(), ElementsAre("startup", "dom_ready", "before_close", "shutdown"));
}

TEST_F(AppWindowShellTest, ABrowserThatCannotStartEndsTheRunInOrder) {
  Start(dir_ / "no-such-browser.exe");
  EXPECT_THAT(Ended(), IsErrorWithMessage(HasSubstr("cannot open the launcher's window")));
  const std::vector<std::string> seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "shutdown");
}

}  // namespace
}  // namespace shell
