// The machine-wide registry: keys below HKEY_LOCAL_MACHINE holding named, typed values.
//
// Windows uses the real registry (no view flag: a key path names its view folder itself). POSIX
// systems use a stand-in with the same rules and failures: each key is a folder under a root
// folder, its values sit in the key's "values.json" (replaced whole on every change), and writing
// needs the right to write the folders, as HKEY_LOCAL_MACHINE needs administrator rights. A key
// folder without any write permission bit is read-only for every user, root included, like a key
// whose security allows reading only.
//
// Failures carry the registry's own messages on both systems ("The system cannot find the file
// specified." with kNotFound for a missing key or value, "Access is denied." with kPermission).
//
// Thread-safety: a RegistryStore is an immutable value; use it from any thread. One RegistryKey
// is used by one thread at a time. Changes to one key's values are serialised between threads
// and processes (a lock on the key folder on POSIX systems; the registry itself on Windows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// The value types the launcher meets, with the registry's numbers.
enum class RegistryType : std::uint32_t {
  kString = 1,        // REG_SZ
  kExpandString = 2,  // REG_EXPAND_SZ: environment references, never expanded here
  kBinary = 3,        // REG_BINARY
  kDword = 4,         // REG_DWORD
  kMultiString = 7,   // REG_MULTI_SZ
  kQword = 11,        // REG_QWORD
};
// "REG_SZ", "REG_EXPAND_SZ", ...
std::string_view RegistryTypeName(RegistryType type);

// What a key is opened for (KEY_QUERY_VALUE or KEY_SET_VALUE).
enum class RegistryAccess { kQueryValue, kSetValue };

// An open key, closed when destroyed.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // A REG_SZ or REG_EXPAND_SZ value as stored (references unexpanded), as UTF-8 text ending at
  // its first zero character. Another type fails with kInvalidInput; a missing value with
  // kNotFound. Needs kQueryValue.
  [[nodiscard]] core::Result<std::string> GetString(std::string_view name) const;
  // Writes a REG_SZ value (UTF-16 with its terminating zero on Windows), replacing any earlier
  // value of that name. Needs kSetValue.
  [[nodiscard]] core::Status SetString(std::string_view name, std::string_view value);
  // Writes a value of any type: the UTF-8 text for the string types, the raw bytes otherwise
  // (little-endian for REG_DWORD and REG_QWORD).
  [[nodiscard]] core::Status SetValue(std::string_view name, RegistryType type,
                                      std::string_view data);

 private:
  friend class RegistryStore;
  void Close();

  RegistryAccess access_ = RegistryAccess::kQueryValue;
  std::filesystem::path folder_;  // POSIX: the key's folder
  void* handle_ = nullptr;        // Windows: the HKEY
};

class RegistryStore {
 public:
  // The stand-in's folder on POSIX systems when none is given: system-wide, writable only by the
  // administrator.
  static constexpr const char* kDefaultPosixRoot = "/var/lib/kestrune/registry";

  // `root`: the stand-in's folder on POSIX systems ("" for kDefaultPosixRoot). On Windows keys
  // live below HKEY_LOCAL_MACHINE, or, when a root is given, in a stand-in of that root's own below
  // HKEY_CURRENT_USER (what tests use: never the machine's keys, never another test's).
  explicit RegistryStore(std::filesystem::path root = {});

  // Opens an existing key; `path` is relative to the root, its parts separated by backslashes.
  [[nodiscard]] core::Result<RegistryKey> OpenKey(std::string_view path,
                                                  RegistryAccess access) const;
  // Opens the key, creating it and any missing keys above it (non-volatile, default security).
  [[nodiscard]] core::Result<RegistryKey> CreateKey(std::string_view path,
                                                    RegistryAccess access) const;
  // Deletes a key with its values. A key that has subkeys is not deleted ("Access is denied.").
  [[nodiscard]] core::Status DeleteKey(std::string_view path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace platform
