// The built program itself: started in browser mode as a player starts it (on Windows through
// CreateProcessW, under wine in the Windows build), it serves the interface on the loopback port
// it was given.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/spawn.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::IsOk;

// A port free a moment ago: the listener that found it is closed before the launcher binds it.
int FreePort() {
  auto listener = platform::LoopbackListener::Listen(0, 1);
  return listener ? listener->port() : 0;
}

TEST(BrowserModeTest, TheProgramStartsAndServesThePage) {
  testing_support::TempDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // Its configuration, logs and data in this test's folder, and no address of a real service.
  platform::SpawnRequest request{
      .program = KESTRUNE_LAUNCHER_PROGRAM,
      .arguments = {"--browser", "--no-open", "--port", std::to_string(port)},
      .working_directory = dir.path(),
      .environment = {{"APPDATA", (dir / "roaming").string()},
                      {"LOCALAPPDATA", (dir / "local").string()},
                      {"XDG_DATA_HOME", (dir / "data").string()},
                      {"XDG_CACHE_HOME", (dir / "cache").string()},
                      {"XDG_CONFIG_HOME", (dir / "config").string()},
                      {"KESTRUNE_API_URL", "http://127.0.0.1:9"},
                      {"KESTRUNE_CDN_URL", "http://127.0.0.1:9"},
                      {"KESTRUNE_PATCH_API_URL", "http://127.0.0.1:9"},
                      {"KESTRUNE_PATCH_FILES_URL", "http://127.0.0.1:9"},
                      {"KESTRUNE_REGISTRY_DIR", (dir / "registry").string()}}};
  auto pid = platform::SpawnDetached(request);
  ASSERT_THAT(pid, IsOk());
  struct Ender {
    unsigned long pid;
    ~Ender() { testing_support::KillProcess(pid); }
  } ender{static_cast<unsigned long>(*pid)};

  net::HttpClient http({.timeout = 5s});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  core::Result<net::Response> page = core::fail("not asked yet");
  // A first start under wine takes a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    page = http.Send({.url = url});
    if (page) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("<title>Kestrune Launcher</title>"));
}

}  // namespace
