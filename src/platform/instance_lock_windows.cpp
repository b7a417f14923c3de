#include <windows.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/instance_lock.hpp"
#include "platform/internal/file_security.hpp"

namespace platform {
namespace {

core::Error WindowsError(DWORD error) {
  std::string message = std::error_code(static_cast<int>(error), std::system_category()).message();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  const core::ErrorCode code =
      error == ERROR_ACCESS_DENIED ? core::ErrorCode::kPermission : core::ErrorCode::kGeneric;
  return core::Error(std::move(message), code);
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  Release();
}

void InstanceLock::Release() {
  if (handle_ == nullptr) return;
  // Unlocked before the close: the system frees a lock left at close only when it gets to it.
  OVERLAPPED whole{};
  UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &whole);
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

core::Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(
    const std::filesystem::path& path) {
  // A new lock file is owner-only; its handle is not inheritable, so a started program never holds
  // the lock. Others may open the file (a virus scanner, a backup); only the byte lock counts.
  ASSIGN_OR_RETURN(void* security, internal::NewFileSecurity(NewFileMode::kOwnerOnly));
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              static_cast<SECURITY_ATTRIBUTES*>(security), OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A holder that opened the file without sharing.
    if (error == ERROR_SHARING_VIOLATION) return std::optional<InstanceLock>();
    return core::Fail(WindowsError(error));
  }
  InstanceLock lock;
  lock.handle_ = handle;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return core::Fail(core::Error("not a regular file", core::ErrorCode::kInvalidInput));
  }
  OVERLAPPED first_byte{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &first_byte)) {
    const DWORD error = GetLastError();
    // Release must not unlock a lock this handle never had.
    CloseHandle(handle);
    lock.handle_ = nullptr;
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return std::optional<InstanceLock>();
    }
    return core::Fail(WindowsError(error));
  }
  return std::optional<InstanceLock>(std::move(lock));
}

}  // namespace platform
