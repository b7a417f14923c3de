// Finding the player's own running processes by the file name of their executable, and ending one
// by its id. The
// name is compared whole and without regard to case: "nostaleclientx.exe" finds
// "NostaleClientX.exe", while "NostaleClientX.exe.bak" or "NostaleClientX" do not.
//
// Thread-safety: free functions without state; each call takes its own snapshot. Call from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace process {

// The ids of the current user's processes going by that name (on Windows, in this session), in
// snapshot order; an empty list is no error. Other users' processes are left out.
[[nodiscard]] core::Result<std::vector<std::uint32_t>> FindAllProcesses(std::string_view name);

struct Running {
  bool running = false;
  std::uint32_t pid = 0;  // the first match, 0 when none
};
// Whether a process of that name runs, and the first one's id.
[[nodiscard]] core::Result<Running> IsProcessRunning(std::string_view name);

// Ends the process without waiting for it to be gone, once its opened handle shows that it is
// still the player's own process going by `name` (the id came from an earlier list and may have
// been reused). Fails with "failed to open process: ..." when it does not exist or may not be
// ended by this user, "failed to terminate process: ..." when it is no longer that process or
// ending it fails.
[[nodiscard]] core::Status KillProcess(std::uint32_t pid, std::string_view name);

}  // namespace process
