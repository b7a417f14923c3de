/*
 * Checks the address, converts it from UTF-8 to UTF-16 and passes it to the Windows shell's "open"
 * action.
 */
#include <shellapi.h>
#include <windows.h>

#include <string>

#include "shell/open_url.hpp"

namespace shell {

core::Status OpenUrl(std::string_view url) {
  RETURN_IF_ERROR(CheckBrowserUrl(url));
  // The first call only measures; the second fills the buffer.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), n);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success by a value above 32.
  if (result <= 32) return core::fail("failed to open the address: error {}", result);
  return core::ok();
}

}  // namespace shell
