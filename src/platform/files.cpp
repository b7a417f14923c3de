/*
 * Holds the file helpers that need no system call of their own: they build on File, RemoveFile and
 * std::filesystem. The std::filesystem calls take an error_code instead of throwing, and ErrorFrom
 * turns it into the error returned. Reading and the write probe go through File, whose destructor
 * closes the handle on an early return.
 */
#include "platform/files.hpp"

#include <random>

#include <fmt/format.h>

namespace platform {

std::filesystem::path TempPathBeside(const std::filesystem::path& path) {
  // One generator per thread, so no lock is needed. A draw of 255 for "a.txt" gives
  // "a.txt.00000000000000ff.tmp".
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path temp = path;
  temp.replace_filename(fmt::format("{}.{:016x}.tmp", path.filename().string(), rng()));
  return temp;
}

core::Status CheckFolderWritable(const std::filesystem::path& folder) {
  const std::filesystem::path probe = TempPathBeside(folder / ".write-check");
  ASSIGN_OR_RETURN(File file,
                   File::Create(probe, File::Create::kExclusive, NewFileMode::kOwnerOnly));
  // The result is kept until the probe is removed, so a failed close leaves no file behind.
  const core::Status closed = file.Close();
  RETURN_IF_ERROR(RemoveFile(probe));
  return closed;
}

core::Result<std::string> ReadFile(const std::filesystem::path& path, std::int64_t max_size) {
  ASSIGN_OR_RETURN(File file, File::OpenForReading(path));
  std::string data;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, file.Read(buffer));
    if (n == 0) break;
    // Tested before the append, so `data` never outgrows the limit: with max_size 10, ten bytes
    // pass and an eleventh fails. A negative limit turns the test off.
    if (max_size >= 0 && static_cast<std::int64_t>(data.size() + n) > max_size) {
      return core::Fail(core::Error(fmt::format("file is larger than {} bytes", max_size),
                                    core::ErrorCode::kInvalidInput));
    }
    data.append(buffer.data(), n);
  }
  return data;
}

core::Status CreateDirectories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return core::Fail(ErrorFrom(ec));
  return core::Ok();
}

core::Status RemoveTree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Fail(ErrorFrom(ec));
  return core::Ok();
}

core::Result<std::vector<std::filesystem::path>> ListFolder(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  // A failed increment sets `ec` and ends the loop; the names gathered so far are then dropped for
  // the error.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return core::Fail(ErrorFrom(ec));
  return names;
}

core::Result<std::filesystem::path> AbsolutePath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return core::Fail(ErrorFrom(ec));
  return absolute;
}

core::Result<std::filesystem::path> WorkingDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return core::Fail(ErrorFrom(ec));
  return cwd;
}

}  // namespace platform
