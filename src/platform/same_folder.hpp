// Whether two folder texts name the same folder as written: both made absolute against the working
// directory and cleaned ("." and ".." parts, doubled and trailing separators), then compared,
// without regard to letter case on Windows, whose file systems ignore it. Links are not resolved: a
// folder and a link to it are two folders here, as they are two configurations.
//
// Thread-safety: pure functions (the working directory is read).
#pragma once

#include <filesystem>

namespace platform {

// `path` absolute (when the working directory can be read) and lexically clean, with no trailing
// separator except a root's own.
std::filesystem::path CleanAbsolute(const std::filesystem::path& path);

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform
