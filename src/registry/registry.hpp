// registry::Service: the launcher's entry in the system's list of installed programs, and in it
// the one value the launcher keeps, "InstallLocation" (the game folder). It reads, writes
// (creating the key when needed), deletes and probes that key, and logs what it does.
//
// Thread-safety: the service has no state of its own beyond its fixed key path; call it from any
// thread. Concurrent writes of the value leave one of them in place, whole.
#pragma once

#include <string>

#include "core/error.hpp"
#include "platform/registry_store.hpp"

namespace registry {

// The launcher's key below HKEY_LOCAL_MACHINE: the uninstall list of the 32-bit view, named
// explicitly, and the installer's entry in it.
inline constexpr const char* kUninstallKeyPath =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kLauncherKeyName = "{Kestrune}_is1";
inline constexpr const char* kInstallLocationValue = "InstallLocation";

// kUninstallKeyPath and kLauncherKeyName joined by one backslash.
std::string LauncherKeyPath();

class Service {
 public:
  Service(platform::RegistryStore store, std::string key_path);

  const std::string& KeyPath() const { return key_path_; }

  // The install location as stored, or "registry key not found: ..." / "install location not
  // found in registry: ...".
  [[nodiscard]] core::Result<std::string> GetInstallLocation() const;
  // Writes the install location as REG_SZ, creating the key when it is missing.
  [[nodiscard]] core::Status SetInstallLocation(const std::string& path) const;
  // Deletes the key (never one that has subkeys).
  [[nodiscard]] core::Status DeleteKey() const;
  // Whether the key can be opened for reading. Logs nothing.
  bool KeyExists() const;

 private:
  const platform::RegistryStore store_;
  const std::string key_path_;
};

}  // namespace registry
