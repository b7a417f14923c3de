#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.hpp"
#include "platform/instance_lock.hpp"

namespace platform {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  Release();
}

void InstanceLock::Release() {
  // Closing the last descriptor of the open file drops the flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(
    const std::filesystem::path& path) {
  InstanceLock lock;
  // O_CLOEXEC: a started program must not inherit the descriptor and with it the lock.
  // O_NONBLOCK: a FIFO planted under the name must not block the open.
  do {
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (lock.fd_ < 0 && errno == EINTR);
  if (lock.fd_ < 0) return core::Fail(ErrnoError(errno));
  struct stat info {};
  if (::fstat(lock.fd_, &info) != 0) return core::Fail(ErrnoError(errno));
  if (!S_ISREG(info.st_mode)) {
    return core::Fail(core::Error("not a regular file", core::ErrorCode::kInvalidInput));
  }
  int locked = 0;
  do {
    locked = ::flock(lock.fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) return std::optional<InstanceLock>();
  if (locked != 0) return core::Fail(ErrnoError(errno));
  return std::optional<InstanceLock>(std::move(lock));
}

}  // namespace platform
