#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/self_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::Contains;
using ::testing::Not;

// The stand-in game client counts its session variable by these names: a variable set here shows
// once under its own spelling, a removed one not at all, and no hidden entry shows as a blank name.
TEST(SelfProcessTest, EnvironmentNamesListEachVariableOnceWithoutValues) {
  testing_support::ScopedEnv set("KESTRUNE_SELF_PROCESS_Probe", std::string("a=b"));
  testing_support::ScopedEnv gone("KESTRUNE_SELF_PROCESS_GONE", std::nullopt);
  const std::vector<std::string> names = platform::EnvironmentNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "KESTRUNE_SELF_PROCESS_Probe"), 1);
  EXPECT_THAT(names, Not(Contains("KESTRUNE_SELF_PROCESS_GONE")));
  EXPECT_THAT(names, Not(Contains("")));
}

}  // namespace
