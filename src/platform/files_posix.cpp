/*
 * Carries out the file operations with POSIX calls and turns errno into core errors. A File owns
 * one descriptor, with -1 for none; the opening functions put it into a File at once, so each
 * early return closes it. They judge the file by fstat on the open descriptor, not by its path, so
 * what was checked is what gets used. WriteFileAtomic combines these pieces: an exclusive
 * temporary file, write, sync, close, then rename.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/files.hpp"

namespace platform {
namespace {

core::ErrorCode CodeFor(int error_number) {
  switch (error_number) {
    case ENOENT:
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist at that path
    // either.
    case ENOTDIR:
      return core::ErrorCode::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return core::ErrorCode::kPermission;
    default:
      return core::ErrorCode::kGeneric;
  }
}

FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  // Reached only for data from lstat or fstatat without following; stat and fstat describe a
  // link's target.
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOf(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  // The cast comes before the multiplication so that the product is 64 bits wide even where time_t
  // is 32. 2 s and 5 ns give 2,000,000,005.
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.file_id = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

core::Status Fail(int error_number) {
  return core::Fail(ErrnoError(error_number));
}

}  // namespace

core::Error ErrnoError(int error_number) {
  return core::Error(std::strerror(error_number), CodeFor(error_number));
}

core::Error ErrorFrom(const std::error_code& ec) {
  // On POSIX both categories number their errors as errno does, so CodeFor can read the value. In
  // another category the same number may mean something else, so only the message is kept.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return core::Error(ec.message(), CodeFor(ec.value()));
  }
  return core::Error(ec.message());
}

core::Result<FileInfo> Stat(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    // The default FileInfo says kMissing with every number 0, which is how a missing path is told
    // from a failed lookup.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return core::Fail(ErrnoError(errno));
  }
  return InfoOf(st);
}

core::Result<std::vector<FolderEntry>> ListFolderWithInfo(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(ErrnoError(errno));
  // On success the stream owns `fd`, and closedir closes it; only the failure branch closes it by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return core::Fail(ErrnoError(error));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because a failed fstatat in the previous one leaves its own value
    // there.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) break;
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Stays kMissing if the entry is deleted between readdir and fstatat, so the name is still
    // listed.
    core::Result<FileInfo> info = FileInfo{};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      info = InfoOf(st);
    } else if (errno != ENOENT) {
      // One entry that cannot be described carries its own error and does not end the listing.
      info = core::Fail(ErrnoError(errno));
    }
    entries.push_back({std::filesystem::path(item->d_name), std::move(info)});
  }
  // Still readdir's errno, as nothing runs between the break and here; closedir could change it.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return core::Fail(ErrnoError(error));
  return entries;
}

core::Result<bool> IsOnPseudoFileSystem(const std::filesystem::path& path) {
#ifdef __linux__
  struct statfs fs {};
  // Unlike Stat, a missing path is an error here.
  if (::statfs(path.c_str(), &fs) != 0) return core::Fail(ErrnoError(errno));
  // f_type is signed on common systems; unsigned, a magic number with its top bit set still
  // matches where the field is 32 bits wide.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case 0x62656570UL:  // configfs
    case 0x65735543UL:  // fusectl
    case 0x19800202UL:  // mqueue
      return true;
    default:
      return false;
  }
#else
  (void)path;
  return false;
#endif
}

// The source is left with -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten unclosed. The self-move test
    // above keeps this from closing the very file being moved.
    core::IgnoreError(Close());
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  // A close error is lost here, so a writer that must know of it calls Close itself.
  core::IgnoreError(Close());
}

bool File::is_open() const {
  return fd_ >= 0;
}

core::Result<File> File::OpenForReading(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked right after.
  File file;
  const int no_follow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow);
  // ELOOP also comes from a cycle of links, so with kFollow it is reported as the system's own
  // error.
  if (file.fd_ < 0 && errno == ELOOP && links == Links::kRefuse) {
    return core::Fail(core::Error("a link is not followed", core::ErrorCode::kInvalidInput));
  }
  if (file.fd_ < 0) return core::Fail(ErrnoError(errno));
  struct stat st {};
  // The error is built from errno before `file` is destroyed, so closing the descriptor cannot
  // disturb it.
  if (::fstat(file.fd_, &st) != 0) return core::Fail(ErrnoError(errno));
  if (S_ISDIR(st.st_mode)) return core::Fail(ErrnoError(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::Error("not a regular file", core::ErrorCode::kInvalidInput));
  }
  // Non-blocking mode was wanted for the open alone; the other status flags are kept as they were.
  const int flags = ::fcntl(file.fd_, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd_, F_SETFL, flags & ~O_NONBLOCK);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(file.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return file;
}

core::Result<File> File::OpenPinned(const std::filesystem::path& path) {
  return OpenForReading(path);
}

// `enum Create` is spelled out because inside the class the function Create hides the enum of the
// same name.
core::Result<File> File::Create(const std::filesystem::path& path, enum Create how,
                                NewFileMode mode) {
  File file;
  if (how == Create::kKeep) {
    // Without O_CREAT a missing file gives ENOENT, hence kNotFound; `mode` plays no part on this
    // path.
    file.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file.fd_ < 0) return core::Fail(ErrnoError(errno));
    struct stat st {};
    if (::fstat(file.fd_, &st) != 0) return core::Fail(ErrnoError(errno));
    if (!S_ISREG(st.st_mode)) {
      return core::Fail(core::Error("not a regular file", core::ErrorCode::kInvalidInput));
    }
    const int flags = ::fcntl(file.fd_, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd_, F_SETFL, flags & ~O_NONBLOCK);
    return file;
  }
  const int exclusive = how == Create::kExclusive ? O_EXCL : O_TRUNC;
  const mode_t permissions = mode == NewFileMode::kOwnerOnly         ? 0600
                             : mode == NewFileMode::kOwnerExecutable ? 0700
                                                                     : 0644;
  // The umask still applies: 0644 under umask 027 makes a 0640 file. Permissions count only for a
  // file this call makes; one that kTruncate finds keeps its mode.
  file.fd_ =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | exclusive, permissions);
  if (file.fd_ < 0) return core::Fail(ErrnoError(errno));
  return file;
}

core::Result<File> File::OpenForAppend(const std::filesystem::path& path, NewFileMode mode) {
  // Never through a link: a launcher run by root would otherwise append to (and change the mode
  // of) whatever file a link in its folder names.
  File file;
  const mode_t permissions = mode == NewFileMode::kOwnerOnly ? 0600 : 0644;
  // O_APPEND sends each write to the current end of the file, even if another process has extended
  // it since. O_NONBLOCK makes opening a FIFO without a reader fail at once instead of waiting.
  file.fd_ =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
             permissions);
  if (file.fd_ < 0 && errno == ELOOP) {
    return core::Fail(core::Error("it is a link, and a link is never written through",
                                  core::ErrorCode::kInvalidInput));
  }
  if (file.fd_ < 0) return core::Fail(ErrnoError(errno));
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return core::Fail(ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::Error("not a regular file", core::ErrorCode::kInvalidInput));
  }
  // A second name (a hard link) may be anybody's file: it is neither written nor changed.
  if (st.st_nlink > 1) {
    return core::Fail(
        core::Error("the file has other names (hard links)", core::ErrorCode::kInvalidInput));
  }
  const int flags = ::fcntl(file.fd_, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd_, F_SETFL, flags & ~O_NONBLOCK);
  // A file of this user's with this one name that an earlier version made readable by everyone;
  // one of another user's keeps its mode.
  if (mode == NewFileMode::kOwnerOnly && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::fchmod(file.fd_, 0600);
  }
  return file;
}

core::Result<std::size_t> File::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that arrives before any byte was read is no failure, so the read is tried again.
    if (errno != EINTR) return core::Fail(ErrnoError(errno));
  }
}

core::Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    // A short write moves on by what was taken: if 4 of 10 bytes went out, the next round writes
    // the last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::Ok();
}

core::Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(errno);
  return core::Ok();
}

core::Status File::Close() {
  // Makes a second Close harmless, which the destructor and WriteFileAtomic's cleanup rely on.
  if (fd_ < 0) return core::Ok();
  // The field is cleared before the result is known, so a failed close is never repeated on a
  // number the system may have given to another file.
  const int rc = ::close(std::exchange(fd_, -1));
  // After close, EINTR still means the descriptor is gone; only a real failure is reported.
  if (rc != 0 && errno != EINTR) return Fail(errno);
  return core::Ok();
}

core::Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename does not cross file systems, so a temporary file has to lie on the same one as its
  // target.
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(errno);
  return core::Ok();
}

core::Status RemoveFile(const std::filesystem::path& path) {
  // unlink removes a link itself, not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errno);
  return core::Ok();
}

core::Result<std::int64_t> FreeSpace(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return core::Fail(ErrnoError(errno));
  // f_bavail leaves out blocks reserved for root, and f_frsize is the unit it counts in: 1000
  // blocks of 4096 bytes give 4,096,000.
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             NewFileMode mode) {
  // The new file gets `mode` whatever the one it replaces had: a 0644 file that held a secret (or
  // a link the player made) becomes a regular file of `mode`.
  const std::filesystem::path temp = TempPathBeside(path);
  // A failure here returns directly, as there is no temporary file to remove yet.
  ASSIGN_OR_RETURN(File file, File::Create(temp, File::Create::kExclusive, mode));
  // The order matters: the data is synced and closed before the rename, so an error in any of
  // these steps leaves the old file at `path` untouched.
  auto write = [&]() -> core::Status {
    RETURN_IF_ERROR(file.WriteAll(data));
    RETURN_IF_ERROR(file.Sync());
    RETURN_IF_ERROR(file.Close());
    return RenameOver(temp, path);
  };
  if (auto status = write(); !status) {
    // Does nothing if the rename was the step that failed, since the file is closed by then.
    core::IgnoreError(file.Close());
    ::unlink(temp.c_str());
    return status;
  }
  return core::Ok();
}

}  // namespace platform
