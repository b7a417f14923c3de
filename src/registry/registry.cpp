/*
 * Keeps the install location as a string value under one registry key, whose path is fixed when
 * the Service is built. The methods hold no open key between calls: reading, writing and the
 * existence test each open it anew with just the access they need. Failures of reading, writing
 * and deleting are logged and then returned with a short context in front of the store's error.
 */
#include "registry/registry.hpp"

#include <fmt/format.h>

#include "logger/logger.hpp"

namespace registry {

std::string LauncherKeyPath() {
  return fmt::format("{}\\{}", kUninstallKeyPath, kLauncherKeyName);
}

Service::Service(platform::RegistryStore store, std::string key_path)
    : store_(std::move(store)), key_path_(std::move(key_path)) {}

core::Result<std::string> Service::GetInstallLocation() const {
  auto key = store_.OpenKey(key_path_, platform::RegistryAccess::kQueryValue);
  if (!key) {
    logger::Warnf("Failed to open registry key {}: {}", key_path_, key.error());
    return core::FailWrap("registry key not found", key.error());
  }
  auto value = key->GetString(kInstallLocationValue);
  if (!value) {
    logger::Warnf("Failed to read InstallLocation from registry: {}", value.error());
    return core::FailWrap("install location not found in registry", value.error());
  }
  logger::Infof("Read InstallLocation from registry: {}", *value);
  return value;
}

core::Status Service::SetInstallLocation(const std::string& path) const {
  auto key = store_.OpenKey(key_path_, platform::RegistryAccess::kSetValue);
  if (!key) {
    // Any failure to open leads here, not only a missing key. If creating fails too, that second
    // error is the one reported.
    key = store_.CreateKey(key_path_, platform::RegistryAccess::kSetValue);
    if (!key) {
      logger::Errorf("Failed to create registry key {}: {}", key_path_, key.error());
      return core::FailWrap("failed to create registry key", key.error());
    }
    logger::Infof("Created registry key: {}", key_path_);
  }
  // When this write fails, a key created just above stays behind: KeyExists can then be true while
  // GetInstallLocation fails.
  if (auto written = key->SetString(kInstallLocationValue, path); !written) {
    logger::Errorf("Failed to write InstallLocation to registry: {}", written.error());
    return core::FailWrap("failed to write install location", written.error());
  }
  logger::Infof("Set InstallLocation in registry to: {}", path);
  return core::Ok();
}

core::Status Service::DeleteKey() const {
  if (auto deleted = store_.DeleteKey(key_path_); !deleted) {
    logger::Warnf("Failed to delete registry key {}: {}", key_path_, deleted.error());
    return core::FailWrap("failed to delete registry key", deleted.error());
  }
  logger::Infof("Deleted registry key: {}", key_path_);
  return core::Ok();
}

bool Service::KeyExists() const {
  // A key that exists but may not be opened for reading also gives false, and nothing is logged.
  return store_.OpenKey(key_path_, platform::RegistryAccess::kQueryValue).has_value();
}

}  // namespace registry
