// Moving the player's files out of the folder an older Windows install kept them in (the program
// folder, readable by every local user) into the launcher's per-user working folder, once.
//
// Thread-safety: call once, at start-up, before anything else uses either folder's files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace config {

// When `to` has no config.json and `from` (another folder) has one whose every token this user
// can read, moves config.json, manifest.json, last-check.txt and the files of logs/ from `from`
// into `to`: each is written whole (owner-only) before its original is removed, so a failure loses
// nothing and leaves the rest where it was; then the old launcher's lock and interface address
// files go. Returns the names moved (none when nothing was to move).
[[nodiscard]] core::Result<std::vector<std::string>> MoveOlderInstallFiles(
    const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace config
