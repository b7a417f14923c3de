// Starting other programs (the game client, its configuration tool, the launcher's installer, the
// system's opener) without waiting for them.
//
// Thread-safety: free functions; call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace platform {

struct SpawnRequest {
  // The executable. An absolute or relative path, or, with `search_path`, a bare name looked up in
  // PATH.
  std::filesystem::path program;
  // The arguments after the program's own name.
  std::vector<std::string> arguments;
  // The child's working directory; empty keeps the launcher's.
  std::filesystem::path working_directory;
  // Variables set on top of the launcher's environment. Names are compared without regard to
  // case, so an inherited variable spelled differently is replaced, never doubled.
  std::vector<std::pair<std::string, std::string>> environment;
  bool search_path = false;
};

// Starts the program with its standard streams on the null device and returns its process id. The
// launcher keeps no handle and never waits for it; on POSIX systems the child is reaped in the
// background so it never lingers as a zombie. Fails with the system's message (code kNotFound when
// the program does not exist).
[[nodiscard]] core::Result<std::int64_t> SpawnDetached(const SpawnRequest& request);

// A started program whose end can be waited for. It holds the process itself (a process file
// descriptor on POSIX, the process handle on Windows), so a process id reused after the program
// ended is never taken for it. Move-only; one thread at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::int64_t pid() const { return pid_; }
  // Waits up to `timeout` for the program to end: true once it has ended, false while it runs.
  [[nodiscard]] core::Result<bool> WaitForExit(std::chrono::milliseconds timeout);

 private:
  friend core::Result<ChildProcess> SpawnWatched(const SpawnRequest& request);
  std::int64_t pid_ = 0;
  std::intptr_t handle_ = -1;  // the process file descriptor or HANDLE; -1 when none
};

// Starts the program as SpawnDetached does, keeping hold of the process to learn when it ends.
[[nodiscard]] core::Result<ChildProcess> SpawnWatched(const SpawnRequest& request);

}  // namespace platform
