// The game folder as the page sees it, and the path rules of its operations: the suggested
// folder, the nearest existing folder for the picker, and the absolute, cleaned form in which a
// chosen folder is stored. Paths cross this boundary as UTF-8 text on every system.
//
// Thread-safety: plain values and free functions; call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace app {

// The answer of GetGameFolderInfo.
struct GameFolderInfo {
  std::string Current;    // the configured folder exactly as stored ("" when none)
  std::string Suggested;  // DefaultGameFolderPath()
  bool Configured = false;
};
core::json::Value ToJson(const GameFolderInfo& info);

// "Game" beside the program's file, else in the working directory, else "Game".
std::string DefaultGameFolderPath();

// The folder the picker opens on: `path` itself or its nearest existing ancestor, else the
// user's home folder, else ".".
std::string EnsureExistingDirectory(std::string_view path);

// The folder trimmed, made absolute against the working directory and cleaned (no "." or ".."
// parts, no trailing separator): "game folder cannot be empty" or "failed to resolve game folder
// path: ...". A file system's root or a folder on a pseudo file system (proc, sysfs) is refused:
// "a system folder cannot be the game folder: ...".
[[nodiscard]] core::Result<std::string> AbsoluteGameFolder(std::string_view folder);

// Makes the folder and its missing ancestors; an existing folder is fine, anything else in its
// place fails ("failed to create game folder: ...").
[[nodiscard]] core::Status CreateGameFolder(const std::string& folder);

}  // namespace app
