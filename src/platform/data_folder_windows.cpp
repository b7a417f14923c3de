#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "platform/files.hpp"
#include "platform/internal/per_user_folder.hpp"

namespace platform::internal {
namespace {

constexpr wchar_t kFolderName[] = L"Kestrune Launcher";

// The user's local application data folder from the shell, never from %LOCALAPPDATA%, which any
// program that starts the launcher can set.
core::Result<std::filesystem::path> LocalAppData() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
  if (FAILED(hr)) {
    CoTaskMemFree(raw);
    return core::FailWrap(
        "cannot find the user's local application data folder",
        ErrorFrom(std::error_code(static_cast<int>(HRESULT_CODE(hr)), std::system_category())));
  }
  std::filesystem::path folder(raw);
  CoTaskMemFree(raw);
  return folder;
}

}  // namespace

std::optional<core::Result<std::filesystem::path>> PerUserFolder() {
  auto local = LocalAppData();
  if (!local) return core::Result<std::filesystem::path>(core::Fail(local.error()));
  return core::Result<std::filesystem::path>(*local / kFolderName);
}

}  // namespace platform::internal
