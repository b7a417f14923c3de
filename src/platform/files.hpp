// Files: the one place that opens, reads, writes, syncs, renames and inspects them. Every other
// module goes through here, so each system's calls (and POSIX's EINTR retry) are written once.
// Paths are std::filesystem::path, so Windows always gets wide-character calls.
//
// Thread-safety: free functions may be called from any thread; one File object is used by one
// thread at a time. Two writers of the same path must be serialised by the caller (each still
// leaves one complete file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace platform {

// The system's message for an errno value, as an Error with a matching code (kNotFound,
// kPermission, ...).
core::Error ErrnoError(int error_number);
core::Error ErrorFrom(const std::error_code& ec);

enum class FileType { kMissing, kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kMissing;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since the epoch
  std::uint64_t device = 0;   // with `file_id`, names the file while it exists (0 where unknown)
  std::uint64_t file_id = 0;  // inode number or NTFS file index
  std::uint64_t links = 0;    // names the file has (hard links); 0 for a missing path
};

// What a path is. A path that does not exist answers kMissing, not an error. `follow_links` false
// describes a symbolic link itself.
[[nodiscard]] core::Result<FileInfo> Stat(const std::filesystem::path& path,
                                          bool follow_links = true);

// Whether `path` (a folder or a file, links followed) lies on a file system whose entries the
// kernel makes up as they are read (proc, sysfs, devpts, debugfs and the like): such a "regular
// file" may never end and such a tree may never be walked to its end. Never true on Windows.
[[nodiscard]] core::Result<bool> IsOnPseudoFileSystem(const std::filesystem::path& path);

// Who may read a file that is created.
enum class NewFileMode {
  kShared,           // 0644 less the umask
  kOwnerOnly,        // 0600: keys, tokens, the configuration
  kOwnerExecutable,  // 0700: a downloaded program this user starts (the launcher's installer)
};

// An open file, closed when destroyed.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // An existing regular file (or, with kFollow, a link to one) for reading. Anything else (a FIFO,
  // a socket, a device, a folder; with kRefuse a link) is refused with kInvalidInput instead of
  // being opened, so a reader never blocks on a FIFO nor reads what a link points to.
  enum class Links { kFollow, kRefuse };
  [[nodiscard]] static core::Result<File> OpenForReading(const std::filesystem::path& path,
                                                         Links links = Links::kFollow);
  // As OpenForReading, and while it stays open nobody can change, replace, rename or delete the
  // file (Windows: no write or delete sharing; a program can still be started from it). POSIX has
  // no such hold: there it is a plain reading open, and a caller checks the content again.
  [[nodiscard]] static core::Result<File> OpenPinned(const std::filesystem::path& path);
  // A new file at exactly `path` for writing, never through a symbolic link; fails if the path
  // exists (kExclusive) or replaces a regular file's content (kTruncate). kKeep opens an existing
  // regular file for reading and writing with its content kept (kNotFound when there is none);
  // reading it to its end places the next write after the last byte.
  enum class Create { kExclusive, kTruncate, kKeep };
  [[nodiscard]] static core::Result<File> Create(const std::filesystem::path& path, Create how,
                                                 NewFileMode mode = NewFileMode::kShared);
  // A file opened for appending whole lines (created if missing with `mode`; never truncated),
  // never through a link: a link, a file with other names (hard links) or anything but a regular
  // file is refused with kInvalidInput. kOwnerOnly also takes the rights of others away from an
  // existing file of this user's.
  [[nodiscard]] static core::Result<File> OpenForAppend(const std::filesystem::path& path,
                                                        NewFileMode mode = NewFileMode::kShared);

  bool is_open() const;
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  [[nodiscard]] core::Result<std::size_t> Read(std::span<char> buffer);
  // Writes every byte (retrying short writes), or fails.
  [[nodiscard]] core::Status WriteAll(std::string_view data);
  // Flushes the file's data to the disk.
  [[nodiscard]] core::Status Sync();
  [[nodiscard]] core::Status Close();

 private:
  friend core::Status WriteFileAtomic(const std::filesystem::path&, std::string_view, NewFileMode);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The whole file (a regular file or a link to one). With `max_size` >= 0, a larger file fails with
// kInvalidInput before it is read.
[[nodiscard]] core::Result<std::string> ReadFile(const std::filesystem::path& path,
                                                 std::int64_t max_size = -1);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so readers see the old content or the new, never a part. The temporary file is removed when any
// step fails. The file written always gets `mode` (owner-only unless asked otherwise), whatever the
// replaced one had; a link at `path` is replaced by the file, never written through.
[[nodiscard]] core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                           NewFileMode mode = NewFileMode::kOwnerOnly);

// A fresh name for a temporary file beside `path` ("<name>.<random>.tmp").
std::filesystem::path TempPathBeside(const std::filesystem::path& path);

// Renames `from` over `to`, replacing it (atomic on one file system, written through on Windows).
[[nodiscard]] core::Status RenameOver(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

// Whether a new file can be made in `folder`: creates one under a fresh name and removes it. The
// error is the system's own (callers add their context).
[[nodiscard]] core::Status CheckFolderWritable(const std::filesystem::path& folder);

// Removes a file; a missing file is not an error.
[[nodiscard]] core::Status RemoveFile(const std::filesystem::path& path);

// Makes the folder and its missing ancestors; an existing folder is fine. The error is the
// system's own (callers add their context).
[[nodiscard]] core::Status CreateDirectories(const std::filesystem::path& path);

// Removes a folder and everything below it; a link is removed itself, never what it points to.
// A missing folder is not an error.
[[nodiscard]] core::Status RemoveTree(const std::filesystem::path& path);

// The names of a folder's entries (without "." and ".."), in the order the system lists them.
[[nodiscard]] core::Result<std::vector<std::filesystem::path>> ListFolder(
    const std::filesystem::path& path);

// One entry of a folder with what Stat(..., follow_links=false) says of it.
struct FolderEntry {
  std::filesystem::path name;
  core::Result<FileInfo> info;
};
// ListFolder with each entry described, in the order the system lists them. On POSIX systems each
// entry is looked up inside the open folder rather than by its whole path, which a walk of
// thousands of files deep in a tree notices.
[[nodiscard]] core::Result<std::vector<FolderEntry>> ListFolderWithInfo(
    const std::filesystem::path& path);

// `path` made absolute against the working directory (not resolved through links).
[[nodiscard]] core::Result<std::filesystem::path> AbsolutePath(const std::filesystem::path& path);

// The process's working directory.
[[nodiscard]] core::Result<std::filesystem::path> WorkingDirectory();

// Free space available to this user on the file system holding `path`.
[[nodiscard]] core::Result<std::int64_t> FreeSpace(const std::filesystem::path& path);

}  // namespace platform
