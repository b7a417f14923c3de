/*
 * Finds the user's folders from environment variables that hold absolute paths, and makes private
 * folders where one is needed. The data and cache folders share one lookup, the XDG variable first
 * and HOME second, and are returned without being created. The runtime folder differs: without its
 * variable it is built under TempDir and must pass EnsurePrivateDirectory before it is returned.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/user_dirs.hpp"

namespace platform {
namespace {

// An environment variable that holds an absolute path, or "".
std::string AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // A relative value such as "data" counts as unset, since its meaning would change with the
  // working directory.
  if (value == nullptr || value[0] != '/') return "";
  return value;
}

core::Result<std::filesystem::path> UnderHome(const char* xdg_name, const char* fallback) {
  if (std::string xdg = AbsoluteFromEnvironment(xdg_name); !xdg.empty()) return xdg;
  if (std::string home = AbsoluteFromEnvironment("HOME"); !home.empty()) {
    // With HOME=/home/u and no usable XDG_DATA_HOME, the data folder becomes /home/u/.local/share.
    return std::filesystem::path(home) / fallback;
  }
  return core::Fail(core::Error(
      fmt::format("cannot find the user's folders: neither {} nor HOME is set", xdg_name),
      core::ErrorCode::kNotFound));
}

}  // namespace

core::Result<std::filesystem::path> UserDataDir() {
  return UnderHome("XDG_DATA_HOME", ".local/share");
}

core::Result<std::filesystem::path> UserCacheDir() {
  return UnderHome("XDG_CACHE_HOME", ".cache");
}

core::Result<std::filesystem::path> UserHomeDir() {
  if (std::string home = AbsoluteFromEnvironment("HOME"); !home.empty()) return home;
  return core::Fail(core::Error("cannot find the user's home folder: HOME is not set",
                                core::ErrorCode::kNotFound));
}

core::Result<std::filesystem::path> UserRuntimeDir() {
  if (std::string runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return runtime;
  }
  // The effective user id keeps users apart in a shared folder (1000 gives kestrune-1000) and is
  // the same id the ownership check below compares with.
  std::filesystem::path dir = TempDir() / fmt::format("kestrune-{}", ::geteuid());
  RETURN_IF_ERROR(EnsurePrivateDirectory(dir));
  return dir;
}

std::filesystem::path TempDir() {
  if (std::string tmp = AbsoluteFromEnvironment("TMPDIR"); !tmp.empty()) return tmp;
  return "/tmp";
}

core::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::FailWrap("cannot find the program's own file", ErrorFrom(ec));
  return path;
}

core::Status EnsurePrivateDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  // The error is not looked at here: if a parent is still missing, mkdir fails next and its errno
  // is reported.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The mode is given at creation, so the folder is never open to others, not even briefly. One
  // that already exists goes on to the checks.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::FailWrap(fmt::format("cannot create {}", path.string()), ErrnoError(errno));
  }
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link to a folder fails the S_ISDIR
  // test.
  if (::lstat(path.c_str(), &st) != 0) {
    return core::FailWrap(fmt::format("cannot inspect {}", path.string()), ErrnoError(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::Fail(core::Error(fmt::format("{} is not a folder", path.string()),
                                  core::ErrorCode::kPermission));
  }
  if (st.st_uid != ::geteuid()) {
    return core::Fail(core::Error(fmt::format("{} belongs to another user", path.string()),
                                  core::ErrorCode::kPermission));
  }
  // An existing folder with any group or other bit is tightened, not refused: 0755 & 077 is 055,
  // so chmod runs; 0700 & 077 is 0, so it is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return core::FailWrap(fmt::format("cannot make {} private", path.string()), ErrnoError(errno));
  }
  return core::Ok();
}

core::Status EnsureAdminOnlyDirectory(const std::filesystem::path& path) {
  return EnsurePrivateDirectory(path);
}

}  // namespace platform
