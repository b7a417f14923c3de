#include "core/settings.hpp"

#include <cstdlib>
#include <string_view>

namespace core {
namespace {

#ifndef KESTRUNE_ALLOW_ENV_OVERRIDES
#define KESTRUNE_ALLOW_ENV_OVERRIDES 1
#endif

// Takes a setting from the environment, and remembers that it did, so the launcher can say so.
void OverrideFrom(const char* name, std::string& value, std::vector<std::string>& taken) {
  if (!KESTRUNE_ALLOW_ENV_OVERRIDES) return;
  if (const char* env = std::getenv(name); env != nullptr && *env != '\0') {
    std::string_view text(env);
    // Base URLs are joined with paths that begin with '/'.
    while (text.size() > 1 && text.ends_with('/') && std::string_view(name).ends_with("_URL")) {
      text.remove_suffix(1);
    }
    value = text;
    taken.push_back(std::string(name) + "=" + value);
  }
}

}  // namespace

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
  return s;
}

}  // namespace core
