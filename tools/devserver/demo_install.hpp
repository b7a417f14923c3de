// What an installer would leave on a player's machine, for the demo: a game folder holding the
// game's configuration tool (a stand-in that runs here, as NtConfig.exe) and the launcher's
// registry entry naming that folder, in a registry stand-in of the demo's own.
//
// Thread-safety: call once, before the launcher starts.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace devserver {

struct DemoInstall {
  std::filesystem::path game_folder;   // absolute
  std::filesystem::path registry_dir;  // KESTRUNE_REGISTRY_DIR for the launcher
};

// Makes `game_folder` (default: <state_dir>/NosTale), copies `config_tool` into it as NtConfig.exe
// (skipped when the tool does not exist), and writes the folder into the registry entry under
// <state_dir>/registry unless the entry already names one.
[[nodiscard]] core::Result<DemoInstall> PrepareDemoInstall(
    const std::filesystem::path& state_dir, std::filesystem::path game_folder,
    const std::filesystem::path& config_tool);

}  // namespace devserver
