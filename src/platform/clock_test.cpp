#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(ClockTest, LocalTimeIsInTheUsersZoneWithItsOffsetAndName) {
  testing_support::ScopedEnv zone("TZ", "KST-09:30");
  tzset();
  const std::tm local = platform::LocalTime(0);  // 1970-01-01 00:00:00 UTC
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_STREQ(text, "1970-01-01 09:30:00");
  // The C runtime on Windows prints a zone name for %z; the offset and name are checked where the
  // system fills them in.
  if (!testing_support::kPosixFileSystem) return;
  std::strftime(text, sizeof text, "%z %Z", &local);
  EXPECT_STREQ(text, "+0930 KST");
}

}  // namespace
