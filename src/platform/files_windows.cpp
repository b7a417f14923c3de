/*
 * Carries out the launcher's file work through Win32 calls and turns their failures into core
 * errors. A failed call leaves its code in the thread's last-error value, which LastError or
 * OpenError reads and maps to a message and a core::ErrorCode, so nothing that could overwrite it
 * may run in between. The static openers wrap a raw handle in a File, which owns it until Close, a
 * move or the destructor. WriteFileAtomic ties the pieces together: create a temporary file,
 * write, flush, close, then rename it over the target.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/internal/file_security.hpp"

namespace platform {
namespace {

// Chosen separately from the text in MessageFor, so the two need not line up: a full disk gets the
// ENOSPC wording but stays kGeneric, while a write-protected disk is kPermission with the system's
// own wording.
core::ErrorCode CodeForWindows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return core::ErrorCode::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return core::ErrorCode::kPermission;
    default:
      return core::ErrorCode::kGeneric;
  }
}

// The C library's wording for the failures the launcher meets every day, so that a message reads
// the same on every system and in every display language; the system's own text otherwise.
std::string MessageFor(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::strerror(EACCES);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return std::strerror(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::strerror(ENOSPC);
    default:
      break;
  }
  // The system's text can end in a line break, which would split the message it is put into, so
  // trailing CR and LF characters are dropped.
  std::string message = std::error_code(static_cast<int>(error), std::system_category()).message();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

core::Error LastError() {
  const DWORD error = GetLastError();
  return core::Error(MessageFor(error), CodeForWindows(error));
}

// A failed open: Windows refuses to open a folder as a file with "access denied", where the
// launcher reports "Is a directory" as on other systems.
core::Error OpenError(const std::filesystem::path& path) {
  // Read before GetFileAttributesW, which can replace the thread's last error. If the attributes
  // cannot be read, or the path is no folder, the original access-denied error is reported.
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return core::Error(std::strerror(EISDIR), core::ErrorCode::kGeneric);
    }
  }
  return core::Error(MessageFor(error), CodeForWindows(error));
}

// The count is put together from its two 32-bit halves. Subtracting comes before multiplying
// because the raw count times 100 would not fit in 64 signed bits. For example, 116444736010000000
// ticks leave 10000000, which gives 1000000000 ns, one second; a time before the subtracted point
// comes out negative.
std::int64_t FileTimeToUnixNs(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  // 100 ns ticks since 1601-01-01.
  return (static_cast<std::int64_t>(value.QuadPart) - 116444736000000000LL) * 100;
}

// Only symbolic links and mount points (junctions) lead elsewhere. Other reparse points, such as
// a synced folder's cloud placeholders, are the files themselves.
bool IsLink(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // When the tag cannot be read the answer is "link", so Create and OpenForAppend refuse the file
  // rather than write to something unidentified.
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

}  // namespace

// ENOTDIR counts as not found: a path that runs through a plain file names nothing.
core::Error ErrnoError(int error_number) {
  core::ErrorCode code = core::ErrorCode::kGeneric;
  if (error_number == ENOENT || error_number == ENOTDIR) code = core::ErrorCode::kNotFound;
  if (error_number == EACCES || error_number == EPERM) code = core::ErrorCode::kPermission;
  return core::Error(std::strerror(error_number), code);
}

core::Error ErrorFrom(const std::error_code& ec) {
  // The same number means different things in different categories: system_category holds Win32
  // codes here, generic_category holds errno values. A code from another category keeps its
  // message but gets no specific ErrorCode.
  if (ec.category() == std::system_category()) {
    const auto error = static_cast<DWORD>(ec.value());
    return core::Error(MessageFor(error), CodeForWindows(error));
  }
  if (ec.category() == std::generic_category()) return ErrnoError(ec.value());
  return core::Error(ec.message());
}

// A missing path is a success that returns a default FileInfo, not an error; callers have to look
// at the result to tell the two apart.
core::Result<FileInfo> Stat(const std::filesystem::path& path, bool follow_links) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
  // makes the handle refer to a link itself instead of its target.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FileInfo{};
    // LastError reads the thread's value again, so the code taken above is put back first.
    SetLastError(error);
    return core::Fail(LastError());
  }
  BY_HANDLE_FILE_INFORMATION data{};
  const BOOL ok = GetFileInformationByHandle(handle, &data);
  // Has to be settled while the handle is open, because IsLink queries it for the reparse tag.
  const bool link = ok && !follow_links && IsLink(handle, data.dwFileAttributes);
  CloseHandle(handle);
  if (!ok) return core::Fail(LastError());
  FileInfo info;
  // Tested before the directory bit, since a junction or a symbolic link to a folder carries that
  // bit as well.
  if (link) {
    info.type = FileType::kSymlink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileType::kDirectory;
  } else {
    info.type = FileType::kRegular;
  }
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4294967296 + 5 = 4294967301 bytes.
  info.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.mtime_ns = FileTimeToUnixNs(data.ftLastWriteTime);
  info.device = data.dwVolumeSerialNumber;
  // The index identifies a file only within its volume, so compare it together with device. Hard
  // links to one file share both values.
  info.file_id = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.links = data.nNumberOfLinks;
  return info;
}

namespace {

// An existing file opened for reading with the given sharing; anything but a file on a disk (a
// pipe, a device) is refused and closed.
core::Result<HANDLE> OpenDiskFileForReading(const std::filesystem::path& path, DWORD share,
                                            DWORD flags) {
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return core::Fail(OpenError(path));
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return core::Fail(core::Error("not a regular file", core::ErrorCode::kInvalidInput));
  }
  return handle;
}

}  // namespace

// Only a failure to list the folder fails the call. A failed Stat is stored in its own entry, and
// a file that vanishes after the listing appears with a default FileInfo.
core::Result<std::vector<FolderEntry>> ListFolderWithInfo(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::vector<std::filesystem::path> names, ListFolder(path));
  std::vector<FolderEntry> entries;
  entries.reserve(names.size());
  for (std::filesystem::path& name : names) {
    auto info = Stat(path / name, /*follow_links=*/false);
    entries.push_back({std::move(name), std::move(info)});
  }
  return entries;
}

core::Result<bool> IsOnPseudoFileSystem(const std::filesystem::path&) {
  // Every file system Windows mounts holds real files.
  return false;
}

// The source is left with nullptr, so its destructor closes nothing and the handle keeps a single
// owner.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, or it would leak. An error from that close is lost,
    // as it is in the destructor; call Close directly where it matters.
    core::IgnoreError(Close());
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

File::~File() {
  core::IgnoreError(Close());
}

bool File::is_open() const {
  // nullptr is the only closed state: the openers return on INVALID_HANDLE_VALUE before storing a
  // handle.
  return handle_ != nullptr;
}

core::Result<File> File::OpenForReading(const std::filesystem::path& path, Links links) {
  const DWORD no_follow = links == Links::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  // Others may go on writing the file while it is read, but without FILE_SHARE_DELETE they cannot
  // rename or delete it until this handle closes.
  ASSIGN_OR_RETURN(HANDLE handle, OpenDiskFileForReading(path, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                         FILE_FLAG_SEQUENTIAL_SCAN | no_follow));
  // The File takes the handle at once, so the early returns below close it.
  File file;
  file.handle_ = handle;
  if (links == Links::kRefuse) {
    // The reparse point itself was opened, not what it leads to.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return core::Fail(LastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return core::Fail(core::Error("a link is not followed", core::ErrorCode::kInvalidInput));
    }
  }
  return file;
}

// The pin lasts as long as the File stays open. Sharing works both ways: the open itself fails if
// someone already has the file open for writing.
core::Result<File> File::OpenPinned(const std::filesystem::path& path) {
  // Others may read it (and the system may start it), never write, rename or delete it.
  ASSIGN_OR_RETURN(HANDLE handle,
                   OpenDiskFileForReading(path, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL));
  File file;
  file.handle_ = handle;
  return file;
}

core::Result<File> File::Create(const std::filesystem::path& path, enum Create how,
                                NewFileMode mode) {
  // kExclusive fails if the name exists, kKeep opens an existing file with its contents and fails
  // if there is none, and the remaining case creates the file or empties it.
  const DWORD disposition = how == Create::kExclusive ? CREATE_NEW
                            : how == Create::kKeep    ? OPEN_EXISTING
                                                      : CREATE_ALWAYS;
  // Given to a file this call creates; a truncated one keeps its own.
  ASSIGN_OR_RETURN(void* security, internal::NewFileSecurity(mode));
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              static_cast<SECURITY_ATTRIBUTES*>(security), disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return core::Fail(OpenError(path));
  File file;
  file.handle_ = handle;
  if (how == Create::kKeep) {
    // The link itself was opened, not its target: only a plain file is kept.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return core::Fail(LastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        IsLink(handle, info.dwFileAttributes) || GetFileType(handle) != FILE_TYPE_DISK) {
      return core::Fail(core::Error("not a regular file", core::ErrorCode::kInvalidInput));
    }
  }
  return file;
}

core::Result<File> File::OpenForAppend(const std::filesystem::path& path, NewFileMode mode) {
  // A reparse point is opened itself and refused: the log is never written through a link.
  ASSIGN_OR_RETURN(void* security, internal::NewFileSecurity(mode));
  // With FILE_APPEND_DATA but not FILE_WRITE_DATA, the system puts each write at the current end
  // of the file, so writers sharing it do not overwrite each other. FILE_READ_ATTRIBUTES is needed
  // for the information query below.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE,
                              static_cast<SECURITY_ATTRIBUTES*>(security), OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return core::Fail(OpenError(path));
  File file;
  file.handle_ = handle;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return core::Fail(LastError());
  if (IsLink(handle, info.dwFileAttributes)) {
    return core::Fail(core::Error("it is a link, and a link is never written through",
                                  core::ErrorCode::kInvalidInput));
  }
  return file;
}

core::Result<std::size_t> File::Read(std::span<char> buffer) {
  DWORD read = 0;
  // The count is a 32-bit DWORD; without the cap a 4 GiB buffer would be cut to 0 and look like
  // the end of the file. A read may return less than the buffer holds, and 0 for a non-empty
  // buffer means the end.
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(static_cast<HANDLE>(handle_), buffer.data(), wanted, &read, nullptr)) {
    return core::Fail(LastError());
  }
  return static_cast<std::size_t>(read);
}

core::Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    // Large data goes out in pieces of at most 1 GiB: 2.5 GiB takes writes of 1, 1 and 0.5 when
    // each is accepted whole. If a later piece fails, the earlier ones stay in the file.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(static_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr)) {
      return core::Fail(LastError());
    }
    data.remove_prefix(written);
  }
  return core::Ok();
}

core::Status File::Sync() {
  if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) return core::Fail(LastError());
  return core::Ok();
}

core::Status File::Close() {
  if (handle_ == nullptr) return core::Ok();
  // The member is cleared before the result is known, so a second Close, or the destructor after a
  // failed one, does not close the same handle value again.
  if (!CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)))) {
    return core::Fail(LastError());
  }
  return core::Ok();
}

core::Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
  // which could leave a half-written target. MOVEFILE_WRITE_THROUGH returns only once the move has
  // reached the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return core::Fail(LastError());
  }
  return core::Ok();
}

core::Status RemoveFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    // A file that is already gone counts as removed, so the call can be repeated.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return core::Ok();
    SetLastError(error);
    return core::Fail(LastError());
  }
  return core::Ok();
}

core::Result<std::int64_t> FreeSpace(const std::filesystem::path& path) {
  // The space available to the calling user, which a disk quota can make smaller than the volume's
  // free space.
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return core::Fail(LastError());
  }
  return static_cast<std::int64_t>(available.QuadPart);
}

// The rename keeps the new file's own access list (owner-only for kOwnerOnly), so a file the
// launcher writes for its player never takes the folder's rights.
core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             NewFileMode mode) {
  const std::filesystem::path temp = TempPathBeside(path);
  // kExclusive keeps an existing file of the temporary name from being overwritten. A failure here
  // returns before the cleanup below, so that file is not deleted either.
  ASSIGN_OR_RETURN(File file, File::Create(temp, File::Create::kExclusive, mode));
  // The order matters. Sync comes before the rename so that the final name does not point at data
  // still waiting in the cache. Close comes before it because Create does not share deletion, and
  // the open handle would block the rename. If a step before the rename fails, the old file at
  // path is untouched.
  auto write = [&]() -> core::Status {
    RETURN_IF_ERROR(file.WriteAll(data));
    RETURN_IF_ERROR(file.Sync());
    RETURN_IF_ERROR(file.Close());
    return RenameOver(temp, path);
  };
  if (auto status = write(); !status) {
    // Closed before the delete for the same sharing reason; after a successful Close this does
    // nothing. The status was saved earlier, so the caller gets the first failure and not one from
    // the cleanup.
    core::IgnoreError(file.Close());
    DeleteFileW(temp.c_str());
    return status;
  }
  return core::Ok();
}

}  // namespace platform
