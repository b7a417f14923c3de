// The real registry below HKEY_LOCAL_MACHINE. Paths name their view folder themselves
// (WOW6432Node), so no view flag is passed. A store given a root keeps its keys in a private
// stand-in below HKEY_CURRENT_USER instead, one per root, so that tests never touch the machine's
// keys nor each other's.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/registry_store.hpp"

namespace platform {
namespace {

core::Error RegistryError(LSTATUS status) {
  core::ErrorCode code = core::ErrorCode::kGeneric;
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    code = core::ErrorCode::kNotFound;
  } else if (status == ERROR_ACCESS_DENIED) {
    code = core::ErrorCode::kPermission;
  }
  // The two failures the launcher acts on keep the registry's English texts whatever the
  // system's language (and wine's own wording), as the logs and the POSIX stand-in have them.
  if (status == ERROR_FILE_NOT_FOUND) {
    return core::Error("The system cannot find the file specified.", code);
  }
  if (status == ERROR_ACCESS_DENIED) return core::Error("Access is denied.", code);
  std::string message = std::error_code(static_cast<int>(status), std::system_category()).message();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return core::Error(std::move(message), code);
}

core::Result<std::wstring> Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return core::Fail(RegistryError(static_cast<LSTATUS>(GetLastError())));
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

REGSAM SamFor(RegistryAccess access) {
  return access == RegistryAccess::kSetValue ? KEY_SET_VALUE : KEY_QUERY_VALUE;
}

HKEY AsKey(void* handle) {
  return static_cast<HKEY>(handle);
}

// Where a key path lives: the machine's keys, or the root's stand-in.
struct Place {
  HKEY hive;
  std::wstring path;
};

core::Result<Place> PlaceOf(const std::filesystem::path& root, std::string_view path) {
  ASSIGN_OR_RETURN(std::wstring wide_path, Wide(path));
  if (root.empty()) return Place{HKEY_LOCAL_MACHINE, std::move(wide_path)};
  // FNV-1a of the root's name: the same stand-in for the same root in every process.
  std::uint64_t hash = 14695981039346656037ull;
  for (const wchar_t c : root.lexically_normal().wstring()) {
    hash = (hash ^ static_cast<std::uint64_t>(c)) * 1099511628211ull;
  }
  wchar_t name[17];
  swprintf(name, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return Place{HKEY_CURRENT_USER, L"Software\\Kestrune-Launcher-Registry-Stand-in\\" +
                                      std::wstring(name) + L"\\" + wide_path};
}

}  // namespace

void RegistryKey::Close() {
  if (handle_ != nullptr) {
    RegCloseKey(AsKey(handle_));
    handle_ = nullptr;
  }
}

core::Result<std::string> RegistryKey::GetString(std::string_view name) const {
  ASSIGN_OR_RETURN(const std::wstring wide_name, Wide(name));
  // The value may change between asking its size and reading it: ask again when it grew.
  std::vector<wchar_t> buffer;
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status =
      RegQueryValueExW(AsKey(handle_), wide_name.c_str(), nullptr, &type, nullptr, &size);
  for (int attempt = 0; status == ERROR_SUCCESS && attempt < 8; ++attempt) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      const std::string_view shown = type == REG_BINARY     ? "REG_BINARY"
                                     : type == REG_DWORD    ? "REG_DWORD"
                                     : type == REG_MULTI_SZ ? "REG_MULTI_SZ"
                                     : type == REG_QWORD    ? "REG_QWORD"
                                                            : "REG_NONE";
      return core::Fail(core::Error(fmt::format("unexpected value type {}", shown),
                                    core::ErrorCode::kInvalidInput));
    }
    buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = RegQueryValueExW(AsKey(handle_), wide_name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(buffer.data()), &read);
    if (status == ERROR_MORE_DATA) {
      size = read;
      status = ERROR_SUCCESS;
      continue;
    }
    if (status != ERROR_SUCCESS) break;
    // The text ends at its first zero character (stored with or without one).
    const std::size_t chars = read / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < chars && buffer[length] != L'\0') ++length;
    return Narrow(buffer.data(), length);
  }
  return core::Fail(RegistryError(status == ERROR_SUCCESS ? ERROR_MORE_DATA : status));
}

core::Status RegistryKey::SetValue(std::string_view name, RegistryType type,
                                   std::string_view data) {
  ASSIGN_OR_RETURN(const std::wstring wide_name, Wide(name));
  LSTATUS status;
  if (type == RegistryType::kString || type == RegistryType::kExpandString ||
      type == RegistryType::kMultiString) {
    ASSIGN_OR_RETURN(std::wstring text, Wide(data));
    text.push_back(L'\0');  // the terminating zero is part of the value
    if (type == RegistryType::kMultiString) text.push_back(L'\0');
    status = RegSetValueExW(AsKey(handle_), wide_name.c_str(), 0, static_cast<DWORD>(type),
                            reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() * sizeof(wchar_t)));
  } else {
    status =
        RegSetValueExW(AsKey(handle_), wide_name.c_str(), 0, static_cast<DWORD>(type),
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  }
  if (status != ERROR_SUCCESS) return core::Fail(RegistryError(status));
  return core::Ok();
}

RegistryStore::RegistryStore(std::filesystem::path root) : root_(std::move(root)) {}

core::Result<RegistryKey> RegistryStore::OpenKey(std::string_view path,
                                                 RegistryAccess access) const {
  ASSIGN_OR_RETURN(const Place place, PlaceOf(root_, path));
  HKEY handle = nullptr;
  const LSTATUS status = RegOpenKeyExW(place.hive, place.path.c_str(), 0, SamFor(access), &handle);
  if (status != ERROR_SUCCESS) return core::Fail(RegistryError(status));
  RegistryKey key;
  key.access_ = access;
  key.handle_ = handle;
  return key;
}

core::Result<RegistryKey> RegistryStore::CreateKey(std::string_view path,
                                                   RegistryAccess access) const {
  ASSIGN_OR_RETURN(const Place place, PlaceOf(root_, path));
  HKEY handle = nullptr;
  const LSTATUS status =
      RegCreateKeyExW(place.hive, place.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      SamFor(access), nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return core::Fail(RegistryError(status));
  RegistryKey key;
  key.access_ = access;
  key.handle_ = handle;
  return key;
}

core::Status RegistryStore::DeleteKey(std::string_view path) const {
  ASSIGN_OR_RETURN(const Place place, PlaceOf(root_, path));
  // RegDeleteKeyW refuses a key that has subkeys (ERROR_ACCESS_DENIED).
  const LSTATUS status = RegDeleteKeyW(place.hive, place.path.c_str());
  if (status != ERROR_SUCCESS) return core::Fail(RegistryError(status));
  return core::Ok();
}

}  // namespace platform
