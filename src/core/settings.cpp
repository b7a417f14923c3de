#include "core/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "core/redact.hpp"

namespace core {
namespace {

#ifndef KESTRUNE_ALLOW_ENV_OVERRIDES
#define KESTRUNE_ALLOW_ENV_OVERRIDES 1
#endif

// Takes a setting from the environment, and remembers that it did, so the launcher can say so.
// Returns whether it did.
bool OverrideFrom(const char* name, std::string& value, std::vector<std::string>& taken) {
  if (!KESTRUNE_ALLOW_ENV_OVERRIDES) return false;
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return false;
  std::string_view text(env);
  // Base URLs are joined with paths that begin with '/'.
  while (text.size() > 1 && text.ends_with('/') && std::string_view(name).ends_with("_URL")) {
    text.remove_suffix(1);
  }
  value = text;
  RememberCredentialsIn(value);
  taken.push_back(std::string(name) + "=" + value);
  return true;
}

// The variables that are set although this build reads none of them: only whether each is set is
// looked at, never its value.
std::vector<std::string> IgnoredVariables() {
  std::vector<std::string> ignored;
  if (KESTRUNE_ALLOW_ENV_OVERRIDES) return ignored;
  for (const std::string_view name : Settings::VariableNames()) {
    if (std::getenv(std::string(name).c_str()) != nullptr) ignored.emplace_back(name);
  }
  return ignored;
}

}  // namespace

const std::vector<std::string_view>& Settings::VariableNames() {
  static const std::vector<std::string_view> kNames = {
      "KESTRUNE_API_URL",         "KESTRUNE_CDN_URL",     "KESTRUNE_PATCH_API_URL",
      "KESTRUNE_PATCH_FILES_URL", "KESTRUNE_IMAGE_HOST",  "KESTRUNE_CA_FILE",
      "KESTRUNE_REGISTRY_DIR",    "KESTRUNE_GAME_RUNNER", "KESTRUNE_APP_BROWSER",
      "KESTRUNE_TEST_HOOKS",      "KESTRUNE_SHELL_DEBUG", "KESTRUNE_WINDOW"};
  return kNames;
}

Settings Settings::Defaults() {
  Settings s;
  s.api_url = KESTRUNE_DEFAULT_API_URL;
  s.cdn_url = KESTRUNE_DEFAULT_CDN_URL;
  s.patch_api_url = KESTRUNE_DEFAULT_PATCH_API_URL;
  s.patch_files_url = KESTRUNE_DEFAULT_PATCH_FILES_URL;
  s.image_host = KESTRUNE_DEFAULT_IMAGE_HOST;
  s.hwid_suffix = KESTRUNE_DEFAULT_HWID_SUFFIX;
  s.update_public_key = KESTRUNE_DEFAULT_UPDATE_PUBLIC_KEY;
  return s;
}

Settings Settings::FromEnvironment() {
  Settings s = Defaults();
  OverrideFrom("KESTRUNE_API_URL", s.api_url, s.from_environment);
  OverrideFrom("KESTRUNE_CDN_URL", s.cdn_url, s.from_environment);
  OverrideFrom("KESTRUNE_PATCH_API_URL", s.patch_api_url, s.from_environment);
  OverrideFrom("KESTRUNE_PATCH_FILES_URL", s.patch_files_url, s.from_environment);
  OverrideFrom("KESTRUNE_IMAGE_HOST", s.image_host, s.from_environment);
  OverrideFrom("KESTRUNE_CA_FILE", s.ca_file, s.from_environment);
  OverrideFrom("KESTRUNE_REGISTRY_DIR", s.registry_dir, s.from_environment);
  OverrideFrom("KESTRUNE_GAME_RUNNER", s.game_runner, s.from_environment);
  OverrideFrom("KESTRUNE_WINDOW", s.window, s.from_environment);
  OverrideFrom("KESTRUNE_APP_BROWSER", s.app_browser, s.from_environment);
  std::string flag;
  if (OverrideFrom("KESTRUNE_TEST_HOOKS", flag, s.from_environment)) s.test_hooks = flag == "1";
  if (OverrideFrom("KESTRUNE_SHELL_DEBUG", flag, s.from_environment)) s.shell_debug = flag != "0";
  s.ignored_environment = IgnoredVariables();
  return s;
}

}  // namespace core
