// Settings fixed for a run: the build-time defaults, each overridable by the environment variable
// of the same name (for development, tests and the demo backend). This is the one reader of
// KESTRUNE_* variables: a release build (KESTRUNE_ALLOW_ENV_OVERRIDES=OFF) runs elevated, so it
// takes none of them, and no other code reads the environment for a setting.
//
// Thread-safety: a plain value; read it from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.hpp"

namespace core {

struct Settings {
  std::string api_url;          // KESTRUNE_API_URL: the server's API, no trailing slash
  std::string cdn_url;          // KESTRUNE_CDN_URL: the server's CDN
  std::string patch_api_url;    // KESTRUNE_PATCH_API_URL: the official patch service
  std::string patch_files_url;  // KESTRUNE_PATCH_FILES_URL: the official patch file host
  std::string image_host;       // KESTRUNE_IMAGE_HOST: the preferred news image host
  std::string ca_file;          // KESTRUNE_CA_FILE: PEM bundle trusted instead of the system's
  std::string registry_dir;     // KESTRUNE_REGISTRY_DIR: root of the POSIX registry store
  std::string hwid_suffix;      // build time only: identity suffix of the hardware id
  // KESTRUNE_GAME_RUNNER: a program the game client is started through on POSIX systems (such as
  // wine), or "" to start it directly. One program name or path, never split into words.
  std::string game_runner;
  // KESTRUNE_WINDOW: the shell when the command line names none ("webview", "app" or "browser"),
  // for tests that cannot answer the system's questions; "" chooses as for a player.
  std::string window;
  // Build time only: Base64 Ed25519 public key that signs launcher installers ("" for none).
  std::string update_public_key;
  // KESTRUNE_APP_BROWSER: the program shown as the window in application mode ("": the installed
  // browser).
  std::string app_browser;
  // KESTRUNE_TEST_HOOKS=1: the end-to-end tests' routes of the interface server.
  bool test_hooks = false;
  // KESTRUNE_SHELL_DEBUG: the web view's developer tools on ("0": off); nullopt: the build's own.
  std::optional<bool> shell_debug;

  // "NAME=value" for each setting taken from the environment, so that the launcher can say so:
  // nobody may point a player's launcher elsewhere silently.
  std::vector<std::string> from_environment;
  // The names of the KESTRUNE_* variables that are set but were not read, because this build takes
  // no settings from the environment, so that the launcher can say so.
  std::vector<std::string> ignored_environment;

  // Every variable the reader knows.
  static const std::vector<std::string_view>& VariableNames();

  // The build-time defaults.
  static Settings Defaults();
  // The defaults with every KESTRUNE_* variable that is set in the environment applied (none in a
  // build made with KESTRUNE_ALLOW_ENV_OVERRIDES=OFF).
  static Settings FromEnvironment();
};

}  // namespace core
