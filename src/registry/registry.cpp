#include "registry/registry.hpp"

#include <fmt/format.h>

#include "logger/logger.hpp"

namespace registry {

std::string LauncherKeyPath() {
  return fmt::format("{}\\{}", kUninstallKeyPath, kLauncherKeyName);
}

Service::Service(platform::RegistryStore store, std::string keyPath)
    : store_(std::move(store)), keyPath_(std::move(keyPath)) {}

core::Result<std::string> Service::GetInstallLocation() const {
  auto key = store_.OpenKey(keyPath_, platform::RegistryAccess::kQueryValue);
  if (!key) {
    logger::Warnf("Failed to open registry key {}: {}", keyPath_, key.error());
    return core::fail_wrap("registry key not found", key.error());
  }
  auto value = key->GetString(kInstallLocationValue);
  if (!value) {
    logger::Warnf("Failed to read InstallLocation from registry: {}", value.error());
    return core::fail_wrap("install location not found in registry", value.error());
  }
  logger::Infof("Read InstallLocation from registry: {}", *value);
  return value;
}

core::Status Service::SetInstallLocation(const std::string& path) const {
  auto key = store_.OpenKey(keyPath_, platform::RegistryAccess::kSetValue);
  if (!key) {
    key = store_.CreateKey(keyPath_, platform::RegistryAccess::kSetValue);
    if (!key) {
      logger::Errorf("Failed to create registry key {}: {}", keyPath_, key.error());
      return core::fail_wrap("failed to create registry key", key.error());
    }
    logger::Infof("Created registry key: {}", keyPath_);
  }
  if (auto written = key->SetString(kInstallLocationValue, path); !written) {
    logger::Errorf("Failed to write InstallLocation to registry: {}", written.error());
    return core::fail_wrap("failed to write install location", written.error());
  }
  logger::Infof("Set InstallLocation in registry to: {}", path);
  return core::ok();
}

core::Status Service::DeleteKey() const {
  if (auto deleted = store_.DeleteKey(keyPath_); !deleted) {
    logger::Warnf("Failed to delete registry key {}: {}", keyPath_, deleted.error());
    return core::fail_wrap("failed to delete registry key", deleted.error());
  }
  logger::Infof("Deleted registry key: {}", keyPath_);
  return core::ok();
}

bool Service::KeyExists() const {
  return store_.OpenKey(keyPath_, platform::RegistryAccess::kQueryValue).has_value();
}

}  // namespace registry
