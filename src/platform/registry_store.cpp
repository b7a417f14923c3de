/*
 * Names the value types, moves and closes keys, and offers SetString as a short form of SetValue.
 * Moving carries both the folder and the handle, so the same code serves either platform.
 */
#include "platform/registry_store.hpp"

#include <utility>

namespace platform {

std::string_view RegistryTypeName(RegistryType type) {
  switch (type) {
    case RegistryType::kString:
      return "REG_SZ";
    case RegistryType::kExpandString:
      return "REG_EXPAND_SZ";
    case RegistryType::kBinary:
      return "REG_BINARY";
    case RegistryType::kDword:
      return "REG_DWORD";
    case RegistryType::kMultiString:
      return "REG_MULTI_SZ";
    case RegistryType::kQword:
      return "REG_QWORD";
  }
  // Reached only by a number outside the enum, such as one cast from stored data.
  return "REG_NONE";
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : access_(other.access_),
      folder_(std::move(other.folder_)),
      handle_(std::exchange(other.handle_, nullptr)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    // The key held so far is closed before its members are overwritten.
    Close();
    access_ = other.access_;
    folder_ = std::move(other.folder_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

RegistryKey::~RegistryKey() {
  Close();
}

core::Status RegistryKey::SetString(std::string_view name, std::string_view value) {
  return SetValue(name, RegistryType::kString, value);
}

}  // namespace platform
