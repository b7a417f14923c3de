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
  std::filesystem::path gameFolder;   // absolute
  std::filesystem::path registryDir;  // KESTRUNE_REGISTRY_DIR for the launcher
};

// Makes `gameFolder` (default: <stateDir>/NosTale), copies `configTool` into it as NtConfig.exe
// (skipped when the tool does not exist), and writes the folder into the registry entry under
// <stateDir>/registry unless the entry already names one.
[[nodiscard]] core::Result<DemoInstall> PrepareDemoInstall(const std::filesystem::path& stateDir,
                                                           std::filesystem::path gameFolder,
                                                           const std::filesystem::path& configTool);

}  // namespace devserver
