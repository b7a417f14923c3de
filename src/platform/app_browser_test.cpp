/*
 * Checks the browser lookup and the process class against a small helper program instead of a real
 * browser. The helper's sleep command stands for a process that ends by itself or has to be ended.
 * No case opens a window, so what is covered is the end of the process, not the closing of
 * windows.
 */
#include "platform/app_browser.hpp"
#include "platform/utf8_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

// Absolute in the system's own spelling (the build gives the cross build's host path).
fs::path Child() {
  return fs::absolute(testing_support::TestChildProgram());
}

TEST(AppBrowserTest, TheNamedBrowserMustBeAnAbsoluteProgramFile) {
  testing_support::TempDir dir;
  struct Case {
    std::string named;
    std::string error;  // empty: accepted
  };
  // The folder case is absolute and exists, but is not a regular file, so it gets the same error
  // as a missing one.
  const std::vector<Case> cases = {
      {Child().string(), ""},
      {"msedge.exe", "is not an absolute path"},
      {dir.path().string(), "is not an existing file"},
      {(dir / "missing.exe").string(), "is not an existing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    auto found = platform::FindAppBrowser(platform::PathFromUtf8(c.named));
    if (c.error.empty()) {
      EXPECT_THAT(found, ::testing::Optional(fs::path(c.named)));
    } else {
      EXPECT_THAT(found, IsErrorWithMessage(
                             AllOf(HasSubstr("KESTRUNE_APP_BROWSER: "), HasSubstr(c.error))));
    }
  }
}

TEST(AppBrowserTest, TheProcessIsWaitedForAndEndedWhenAsked) {
  auto quick = platform::AppBrowserProcess::Start(Child(), {"sleep", "0"});
  ASSERT_THAT(quick, IsOk());
  EXPECT_TRUE((*quick)->WaitFor(60s));  // it ended on its own

  auto lasting = platform::AppBrowserProcess::Start(Child(), {"sleep", "60"});
  ASSERT_THAT(lasting, IsOk());
  // Proves that the process is still running, so that the end seen below is the work of End.
  EXPECT_FALSE((*lasting)->WaitFor(200ms));
  const auto asked = std::chrono::steady_clock::now();
  (*lasting)->End(2s);
  // A zero limit only asks for the present state: End must not return before the process is gone.
  EXPECT_TRUE((*lasting)->WaitFor(0ms));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
}

TEST(AppBrowserTest, AMissingProgramFailsToStart) {
  testing_support::TempDir dir;
  EXPECT_THAT(platform::AppBrowserProcess::Start(dir / "missing.exe", {}),
              IsErrorWithMessage(HasSubstr("failed to start")));
}

}  // namespace
