// The running processes of the system, and ending one of them.
//
// Windows: a Toolhelp snapshot (its functions taken from kernel32.dll by name on first use),
// OpenProcess with the terminate right and TerminateProcess; a process's owner from its token
// and session. POSIX: /proc, and a process file
// descriptor (pidfd) that names the process itself, so a process id reused meanwhile is never hit;
// ending is SIGKILL.
//
// Thread-safety: free functions keep no state; call from any thread. One ProcessHandle is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  // The file names (without folders) the process goes by: on Windows the snapshot's executable
  // name; on POSIX the file name of /proc/<pid>/exe and of the first element of its command line
  // (what a program run through a runner such as wine shows), where they can be read.
  std::vector<std::string> names;
};

// A snapshot of the running processes, in the system's order. Fails with "failed to create
// process snapshot: <reason>" or "failed to get first process".
[[nodiscard]] core::Result<std::vector<ProcessEntry>> ListProcesses();

// Whether the process belongs to the player running this launcher: on POSIX its real user is
// this process's real user; on Windows its token's user is this process's user and it runs in
// this process's session (another signed-in session of the same account is someone else's
// desktop). False when that cannot be told, or the process is gone.
[[nodiscard]] bool IsOwnProcess(std::uint32_t pid);

// An opened process, closed when destroyed.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // Opens the process for ending it and for asking who it is. Fails with the system's message
  // when it does not exist or this user may not end it.
  [[nodiscard]] static core::Result<ProcessHandle> OpenToTerminate(std::uint32_t pid);
  // Whether the opened process is still the player's own (as IsOwnProcess) and goes by `name`
  // (as ProcessEntry::names, compared without regard to case). The list a process id came from
  // is old by now and the id may name another program: Windows asks the handle for its image
  // and token; POSIX reads /proc while the pidfd holds the process, and without pidfd compares
  // the process's start time with the one read at the open.
  [[nodiscard]] bool IsOwnAndNamed(std::string_view name) const;
  // Ends the process at once (exit code 0 on Windows, SIGKILL on POSIX) without waiting for it.
  [[nodiscard]] core::Status Terminate();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
  std::uint32_t pid_ = 0;
  std::string start_time_;  // without pidfd: the process's start time when it was opened
#endif
};

}  // namespace platform
