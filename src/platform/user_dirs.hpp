// The folders that belong to the user and to the running program.
//
// Thread-safety: free functions; call from any thread. They read the environment, which the
// launcher never changes after start.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace platform {

// Where the user's own data lives: $XDG_DATA_HOME, else $HOME/.local/share (POSIX); %APPDATA%
// (Windows). Fails when none of them is set to an absolute path: the launcher never falls back to
// a folder other users can reach.
[[nodiscard]] core::Result<std::filesystem::path> UserDataDir();

// The user's cache: $XDG_CACHE_HOME, else $HOME/.cache (POSIX); %LOCALAPPDATA% (Windows).
[[nodiscard]] core::Result<std::filesystem::path> UserCacheDir();

// A private folder for short-lived files such as sockets: $XDG_RUNTIME_DIR, else
// /tmp/kestrune-<uid> made 0700 and refused if another user owns it (POSIX); %TEMP% (Windows).
[[nodiscard]] core::Result<std::filesystem::path> UserRuntimeDir();

// The user's home folder: $HOME (POSIX); %USERPROFILE% (Windows).
[[nodiscard]] core::Result<std::filesystem::path> UserHomeDir();

// The system's folder for temporary files: $TMPDIR or /tmp (POSIX); GetTempPathW (Windows).
std::filesystem::path TempDir();

// The running program's own file.
[[nodiscard]] core::Result<std::filesystem::path> ExecutablePath();

// Makes `path` (and its parents) if missing and checks that it is a real folder (not a link)
// owned by this user and closed to others (0700 on POSIX; made so when this call creates it).
// On Windows it only makes the folder.
[[nodiscard]] core::Status EnsurePrivateDirectory(const std::filesystem::path& path);

// A folder for programs that the launcher, running as administrator, starts: made if missing (and
// its parents), a real folder (not a link), owned by the Administrators group, writable by
// Administrators and SYSTEM only (others may read and run what is in it), with no rights taken
// over from its parent (Windows). An existing folder is given that owner and those rights. On
// POSIX, where the launcher runs as its user, it is EnsurePrivateDirectory.
[[nodiscard]] core::Status EnsureAdminOnlyDirectory(const std::filesystem::path& path);

}  // namespace platform
