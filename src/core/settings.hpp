// Settings fixed for a run: the build-time defaults, each overridable by the environment variable
// of the same name (for development, tests and the demo backend).
//
// Thread-safety: a plain value; read it from any thread.
#pragma once

#include <string>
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

  // "NAME=value" for each setting taken from the environment, so that the launcher can say so:
  // nobody may point a player's launcher elsewhere silently.
  std::vector<std::string> from_environment;

  // The build-time defaults.
  static Settings Defaults();
  // The defaults with every KESTRUNE_* variable that is set in the environment applied (none in a
  // build made with KESTRUNE_ALLOW_ENV_OVERRIDES=OFF).
  static Settings FromEnvironment();
};

}  // namespace core
