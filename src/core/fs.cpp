/*
 * Reads whole files and replaces files atomically, turning operating system failures into Error
 * values with a code callers can act on. A write goes to a temporary file beside the target, is
 * flushed to disk, and only then takes the target's name, so a reader finds either the old content
 * or the new. Failed writes try to remove the temporary file.
 */
#include "core/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace core::fs {
namespace {

ErrorCode code_for(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::kPermission;
    default:
      return ErrorCode::kGeneric;
  }
}

// Each thread has its own generator, so no lock is needed; the random part keeps concurrent
// writers of one path apart.
std::string temp_name_for(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}.{:016x}.tmp", path.filename().string(), rng());
}

}  // namespace

Error errno_error(int error_number) {
  return Error(std::strerror(error_number), code_for(error_number));
}

Error error_from(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    Error e = errno_error(ec.value());
    // Only the code comes from errno_error; the text stays the one ec supplies.
    return Error(ec.message(), e.code());
  }
  return Error(ec.message());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) return fail(errno_error(errno));
  std::string data;
  char buffer[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, n);
  // fread returns 0 both at the end and on an error, so ferror must decide. errno is saved next
  // because fclose may overwrite it.
  const bool failed = std::ferror(file) != 0;
  const int saved = errno;
  std::fclose(file);
  if (failed) return fail(errno_error(saved != 0 ? saved : EIO));
  return data;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         [[maybe_unused]] bool owner_only) {
  // Staying in the target's directory keeps the final rename within one file system.
  const std::filesystem::path temp = path.parent_path() / temp_name_for(path);
#ifdef _WIN32
  std::FILE* file = _wfopen(temp.c_str(), L"wb");
  if (file == nullptr) return fail(errno_error(errno));
  // fflush hands the C library's buffer to the system first; _commit can only push to disk what
  // has arrived there.
  const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size() &&
                       std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
  const int saved = errno;
  std::fclose(file);
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(errno_error(saved));
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(Error(ec.message()));
  }
  return {};
#else
  // O_EXCL refuses a name already in use, and giving the mode at creation means an owner-only file
  // is never briefly readable by others.
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) return fail(errno_error(errno));
  // The error number is passed by value, so close and unlink cannot change what is reported.
  auto abandon = [&](int error_number) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(errno_error(error_number));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    // write may accept fewer bytes than asked, so the loop resumes after those taken.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  // abandon is not used from here on, as it would close fd a second time.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return fail(errno_error(saved));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return fail(errno_error(saved));
  }
  return {};
#endif
}

}  // namespace core::fs
