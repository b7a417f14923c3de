// One launcher per configuration folder: an exclusive operating-system lock on a file beside the
// configuration. Two launchers on one folder would each rotate the accounts' refresh tokens and
// save their own stale copy, losing sign-ins; the second to start finds the lock held and leaves.
//
// The system releases the lock when its holder ends in any way (a crash or a kill included), so a
// dead launcher never keeps it. The lock is never handed to a child process (the game client, the
// installer), so a program the launcher started cannot hold it after the launcher is gone.
//
// Thread-safety: a move-only value; create and destroy it on one thread.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace platform {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock. The file stays: removing it could let a third process lock a new file of
  // the same name while a second still holds the old one.
  ~InstanceLock();

  // Takes the lock on `path` without waiting, creating the file when it is missing (owner-only on
  // POSIX, the folder's permissions on Windows; never through a symbolic link). std::nullopt when
  // another holder has it, in this process or another; an error when the file cannot be opened or
  // locked at all.
  [[nodiscard]] static core::Result<std::optional<InstanceLock>> TryAcquire(
      const std::filesystem::path& path);

 private:
  InstanceLock() = default;
  void Release();
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace platform
