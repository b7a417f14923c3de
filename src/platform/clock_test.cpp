#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include "tests/support/temp_dir.hpp"

namespace {

TEST(ClockTest, LocalTimeIsInTheUsersZoneWithItsOffsetAndName) {
  testing_support::ScopedEnv zone("TZ", "KST-09:30");
  tzset();
  const std::tm local = platform::LocalTime(0);  // 1970-01-01 00:00:00 UTC
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  EXPECT_STREQ(text, "1970-01-01 09:30:00 +0930 KST");
}

}  // namespace
