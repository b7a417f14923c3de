// This process as a program sees itself: its id, the names in its environment, and starting its
// own program again in its place. Used by helper programs that report how they were started.
//
// Thread-safety: free functions; call from any thread, though EnvironmentNames must not race a
// thread that changes the environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

// The user's name as the environment gives it (USERNAME, else USER; the bytes as they stand), or
// "" when neither is set.
[[nodiscard]] std::string UserNameFromEnvironment();

// The X display the environment names (DISPLAY), or "".
[[nodiscard]] std::string DisplayFromEnvironment();

// The system's id of this process.
[[nodiscard]] std::int64_t CurrentProcessId();

// The names of this process's environment variables in the system's order, one per entry, so a
// name that appears twice is listed twice. On Windows the hidden per-drive entries ("=C:") are
// left out.
[[nodiscard]] std::vector<std::string> EnvironmentNames();

// Runs this process's own program again in its place with `arguments` as its whole argument
// vector (the first is the name it goes by), keeping the process id, environment and open
// streams. Returns only on failure. POSIX only: Windows cannot replace a running program, and
// fails with kInvalidInput.
[[nodiscard]] core::Status ExecSelf(const std::vector<std::string>& arguments);

}  // namespace platform
