// The POSIX stand-in of the registry: one folder per key under the root, the key's values in its
// "values.json":
//
//   {"InstallLocation": {"type": "REG_SZ", "data": "/games/NosTale"}}
//
// String types keep their text in "data"; the other types keep their bytes as hexadecimal text.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/registry_store.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValuesFile = "values.json";
// The limit handed to ReadFile: 16 times 1,048,576, or 16,777,216 bytes.
constexpr std::int64_t kMaxValuesFileSize = 16 << 20;

core::Error NotFound() {
  return core::Error("The system cannot find the file specified.", core::ErrorCode::kNotFound);
}

core::Error AccessDenied() {
  return core::Error("Access is denied.", core::ErrorCode::kPermission);
}

// Maps system errors to the registry's messages. A read-only file system counts as denied, and a
// file standing where a parent folder should be counts as not found; other errors keep the
// system's own message.
core::Error FromErrno(int error_number) {
  if (error_number == EACCES || error_number == EPERM || error_number == EROFS) {
    return AccessDenied();
  }
  if (error_number == ENOENT || error_number == ENOTDIR) return NotFound();
  return ErrnoError(error_number);
}

fs::path RootOf(const fs::path& root) {
  return root.empty() ? fs::path(RegistryStore::kDefaultPosixRoot) : root;
}

// The key's folder. Parts that could leave the root or hide the values file are refused.
core::Result<fs::path> KeyFolder(const fs::path& root, std::string_view path) {
  fs::path folder = RootOf(root);
  // An empty path skips the loop and names the root key. With root /r, "A\B" gives part "A" with
  // end 1, then "B" from start 2, hence /r/A/B. A leading, doubled or trailing backslash yields an
  // empty part and is refused.
  std::size_t start = 0;
  while (!path.empty()) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part == kValuesFile ||
        part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
      return core::Fail(core::Error(fmt::format("invalid registry key path \"{}\"", path),
                                    core::ErrorCode::kInvalidInput));
    }
    folder /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return folder;
}

// Whether a key's folder exists (a file in its place is no key).
core::Result<bool> IsKey(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Only a missing path means "no key". Other errors are passed on, so a folder that may not be
    // looked into is not mistaken for an absent one.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return core::Fail(FromErrno(errno));
  }
  return S_ISDIR(st.st_mode);
}

core::Status CheckAccess(const fs::path& folder, RegistryAccess access) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return core::Fail(FromErrno(errno));
  if (access == RegistryAccess::kSetValue) {
    // No write bit at all: read-only even for the administrator.
    if ((st.st_mode & 0222) == 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
      return core::Fail(AccessDenied());
    }
  } else if (::access(folder.c_str(), R_OK | X_OK) != 0) {
    return core::Fail(AccessDenied());
  }
  return core::Ok();
}

core::Result<core::json::Value> ReadValues(const fs::path& folder) {
  const fs::path file = folder / kValuesFile;
  ASSIGN_OR_RETURN(const FileInfo info, Stat(file));
  // A key without a values file is a valid key that holds no values yet.
  if (info.type == FileType::kMissing) return core::json::Value::object();
  ASSIGN_OR_RETURN(const std::string text, ReadFile(file, kMaxValuesFileSize));
  auto values = core::json::Parse(text);
  if (values && !values->is_object()) values = core::Fail("expected an object");
  // Damage is an error rather than an empty key; otherwise the next SetValue would replace the
  // whole file with its single value.
  if (!values) {
    return core::FailWrap(fmt::format("the registry values in {} are damaged", file.string()),
                          values.error());
  }
  return *std::move(values);
}

// The entry of the value with that name (names match without regard to case), or end().
core::json::Value::iterator FindValue(core::json::Value& values, std::string_view name) {
  // The JSON object's own lookup compares names exactly, so the entries are scanned one by one and
  // the first match wins.
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (core::EqualFold(it.key(), name)) return it;
  }
  return values.end();
}

// Turns a stored type name back into its type by comparing against RegistryTypeName. A new type
// must be added to this list as well, or its stored values read as having no known type. An empty
// name matches nothing, which GetString relies on.
std::optional<RegistryType> TypeNamed(std::string_view name) {
  for (RegistryType type :
       {RegistryType::kString, RegistryType::kExpandString, RegistryType::kBinary,
        RegistryType::kDword, RegistryType::kMultiString, RegistryType::kQword}) {
    if (RegistryTypeName(type) == name) return type;
  }
  return std::nullopt;
}

bool IsStringType(RegistryType type) {
  return type == RegistryType::kString || type == RegistryType::kExpandString ||
         type == RegistryType::kMultiString;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // Going through unsigned char keeps bytes above 0x7f from turning negative. Each byte gives two
  // digits: 0x0a 0xff becomes "0aff", and a REG_DWORD of 1 becomes "01000000".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The key folder held open and locked against other writers for one read-change-write.
class KeyLock {
 public:
  static core::Result<KeyLock> Take(const fs::path& folder) {
    // Each call opens the folder anew, and flock locks belong to the opened file, so two threads
    // of one process exclude each other just as two processes do. O_CLOEXEC keeps a started
    // program from inheriting the descriptor and with it the lock.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return core::Fail(FromErrno(errno));
    // Owns the descriptor before the wait begins, so a failed flock still closes it.
    KeyLock lock(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      // A signal may interrupt the wait, which then simply starts again.
      if (errno != EINTR) return core::Fail(ErrnoError(errno));
    }
    return lock;
  }
  KeyLock(KeyLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  KeyLock& operator=(KeyLock&&) = delete;
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit KeyLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

void RegistryKey::Close() {
  // An empty folder is the mark of a closed key, which GetString and SetValue refuse. No
  // descriptor is kept between calls, so there is nothing else to release.
  folder_.clear();
}

core::Result<std::string> RegistryKey::GetString(std::string_view name) const {
  if (folder_.empty() || access_ != RegistryAccess::kQueryValue) return core::Fail(AccessDenied());
  // Read without a lock: the values file is replaced whole, so a reader gets either the earlier or
  // the later content.
  ASSIGN_OR_RETURN(core::json::Value values, ReadValues(folder_));
  const auto entry = FindValue(values, name);
  if (entry == values.end()) return core::Fail(NotFound());
  const core::json::Value& value = entry.value();
  std::string type_name;
  // An entry that is no object, or whose type is missing or not text, leaves the name empty and is
  // rejected below as REG_NONE. A known type that is not one of the two accepted is reported by
  // its own name.
  if (auto it = value.find("type"); value.is_object() && it != value.end() && it->is_string()) {
    type_name = it->get<std::string>();
  }
  const std::optional<RegistryType> type = TypeNamed(type_name);
  if (!type || (*type != RegistryType::kString && *type != RegistryType::kExpandString)) {
    return core::Fail(
        core::Error(fmt::format("unexpected value type {}", type ? type_name : "REG_NONE"),
                    core::ErrorCode::kInvalidInput));
  }
  const auto data = value.find("data");  // value is an object here
  // An entry of the right type but without text data reads as an empty string, not as a failure.
  if (data == value.end() || !data->is_string()) return std::string();
  const std::string& text = data->get_ref<const std::string&>();
  // The registry's text ends at its first zero character.
  return text.substr(0, text.find('\0'));
}

core::Status RegistryKey::SetValue(std::string_view name, RegistryType type,
                                   std::string_view data) {
  if (folder_.empty() || access_ != RegistryAccess::kSetValue) return core::Fail(AccessDenied());
  // Taken before reading and held until the function returns, after the write. If two writers read
  // the same values first, the later write would drop the earlier one's change.
  ASSIGN_OR_RETURN(KeyLock lock, KeyLock::Take(folder_));
  ASSIGN_OR_RETURN(core::json::Value values, ReadValues(folder_));
  // The old entry may be spelled differently: writing "path" over "Path" without erasing would
  // leave both, and FindValue would return whichever comes first. The new spelling replaces the
  // old.
  if (auto old = FindValue(values, name); old != values.end()) values.erase(old);
  values[std::string(name)] = {{"type", RegistryTypeName(type)},
                               {"data", IsStringType(type) ? std::string(data) : Hex(data)}};
  return WriteFileAtomic(folder_ / kValuesFile, core::json::WriteIndented(values));
}

RegistryStore::RegistryStore(std::filesystem::path root) : root_(std::move(root)) {}

core::Result<RegistryKey> RegistryStore::OpenKey(std::string_view path,
                                                 RegistryAccess access) const {
  ASSIGN_OR_RETURN(fs::path folder, KeyFolder(root_, path));
  ASSIGN_OR_RETURN(const bool exists, IsKey(folder));
  // Existence is checked before rights, so a missing key is reported as not found whatever access
  // was asked for.
  if (!exists) return core::Fail(NotFound());
  RETURN_IF_ERROR(CheckAccess(folder, access));
  RegistryKey key;
  // The key only remembers its folder and access; GetString and SetValue later compare that access
  // with what they need.
  key.access_ = access;
  key.folder_ = std::move(folder);
  return key;
}

core::Result<RegistryKey> RegistryStore::CreateKey(std::string_view path,
                                                   RegistryAccess access) const {
  ASSIGN_OR_RETURN(const fs::path folder, KeyFolder(root_, path));
  // The root stands for HKEY_LOCAL_MACHINE, which always exists; made here on first use.
  fs::path current = RootOf(root_);
  std::error_code ec;
  fs::create_directories(current, ec);
  if (ec) return core::Fail(FromErrno(ec.value()));
  // With root /r and path "A\B" the relative path is A/B, so /r/A is handled first and /r/A/B
  // second. Keys that exist are stepped over, so write access is needed only on the parent of a
  // missing one. A failure midway leaves the keys already made.
  for (const fs::path& part : folder.lexically_relative(current)) {
    if (part == ".") break;  // the root key itself
    const fs::path next = current / part;
    ASSIGN_OR_RETURN(const bool exists, IsKey(next));
    if (!exists) {
      RETURN_IF_ERROR(CheckAccess(current, RegistryAccess::kSetValue));
      // EEXIST means that someone else made the key after the check above, which serves just as
      // well.
      if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return core::Fail(FromErrno(errno));
    }
    current = next;
  }
  // Applies the rights check for the requested access to the final key, whether it was just made
  // or already there.
  return OpenKey(path, access);
}

core::Status RegistryStore::DeleteKey(std::string_view path) const {
  ASSIGN_OR_RETURN(const fs::path folder, KeyFolder(root_, path));
  ASSIGN_OR_RETURN(const bool exists, IsKey(folder));
  if (!exists) return core::Fail(NotFound());
  // The root key itself can never be deleted.
  if (path.empty()) return core::Fail(AccessDenied());
  // Removing a folder changes its parent, so the parent's write permission is what counts here.
  RETURN_IF_ERROR(CheckAccess(folder.parent_path(), RegistryAccess::kSetValue));
  // Nothing is removed unless the whole key can go: a key with subkeys stays as it is.
  std::error_code ec;
  // An error while listing ends the loop through ec and is reported after it, so a partly read
  // folder is not taken for an empty one.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kValuesFile) continue;
    if (it->is_directory()) return core::Fail(AccessDenied());
    // A stray file is neither the values file nor a subkey; the key is kept and the folder
    // reported as not empty.
    return core::Fail(ErrnoError(ENOTEMPTY));
  }
  if (ec) return core::Fail(FromErrno(ec.value()));
  // The values file goes first because rmdir removes only empty folders.
  RETURN_IF_ERROR(RemoveFile(folder / kValuesFile));
  if (::rmdir(folder.c_str()) != 0) return core::Fail(FromErrno(errno));
  return core::Ok();
}

}  // namespace platform
