// The settings reader of a release build: it runs elevated, so no variable of the environment may
// change what it does; each one that is set is only named, for the launcher to say it ignored it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::ElementsAreArray;

TEST(ReleaseSettingsTest, EveryVariableIsIgnoredAndNamed) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"KESTRUNE_API_URL", "https://attacker.example"},
      {"KESTRUNE_CDN_URL", "https://attacker.example"},
      {"KESTRUNE_PATCH_API_URL", "https://attacker.example"},
      {"KESTRUNE_PATCH_FILES_URL", "https://attacker.example"},
      {"KESTRUNE_IMAGE_HOST", "attacker.example"},
      {"KESTRUNE_CA_FILE", "/tmp/attacker-ca.pem"},
      {"KESTRUNE_REGISTRY_DIR", "/tmp/attacker-registry"},
      {"KESTRUNE_GAME_RUNNER", "/tmp/attacker-runner"},
      {"KESTRUNE_APP_BROWSER", "/tmp/attacker-browser"},
      {"KESTRUNE_TEST_HOOKS", "1"},
      {"KESTRUNE_SHELL_DEBUG", "1"},
      {"KESTRUNE_WINDOW", "app"},
  };
  const core::Settings defaults = core::Settings::Defaults();
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedEnv set(c.name, std::string(c.value));
    const core::Settings read = core::Settings::FromEnvironment();
    EXPECT_EQ(read.api_url, defaults.api_url);
    EXPECT_EQ(read.cdn_url, defaults.cdn_url);
    EXPECT_EQ(read.patch_api_url, defaults.patch_api_url);
    EXPECT_EQ(read.patch_files_url, defaults.patch_files_url);
    EXPECT_EQ(read.image_host, defaults.image_host);
    EXPECT_EQ(read.ca_file, "");
    EXPECT_EQ(read.registry_dir, "");
    EXPECT_EQ(read.game_runner, "");
    EXPECT_EQ(read.app_browser, "");
    EXPECT_FALSE(read.test_hooks);
    EXPECT_EQ(read.shell_debug, std::nullopt);
    EXPECT_EQ(read.window, "");
    EXPECT_TRUE(read.from_environment.empty());
    EXPECT_EQ(read.ignored_environment, std::vector<std::string>{c.name});
    names.emplace_back(c.name);
  }
  // The table covers every variable the reader knows.
  EXPECT_THAT(core::Settings::VariableNames(), ElementsAreArray(names));
}

}  // namespace
