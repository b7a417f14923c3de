#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/user_dirs.hpp"

namespace platform {
namespace {

core::Result<std::filesystem::path> FromEnvironment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') {
    return core::Fail(core::Error("cannot find the user's folders", core::ErrorCode::kNotFound));
  }
  return std::filesystem::path(value);
}

}  // namespace

core::Result<std::filesystem::path> UserDataDir() {
  return FromEnvironment(L"APPDATA");
}

core::Result<std::filesystem::path> UserCacheDir() {
  return FromEnvironment(L"LOCALAPPDATA");
}

core::Result<std::filesystem::path> UserHomeDir() {
  return FromEnvironment(L"USERPROFILE");
}

core::Result<std::filesystem::path> UserRuntimeDir() {
  return TempDir();
}

std::filesystem::path TempDir() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, n));
}

core::Result<std::filesystem::path> ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return core::FailWrap(
          "cannot find the program's own file",
          ErrorFrom(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    }
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

core::Status EnsurePrivateDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return core::FailWrap("cannot create " + path.string(), ErrorFrom(ec));
  return core::Ok();
}

}  // namespace platform
