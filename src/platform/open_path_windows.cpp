/*
 * Hands addresses and files to the shell's "open" verb as wide strings; an address must first pass
 * CheckBrowserUrl, while a path is only made absolute.
 */
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>

#include "platform/open_path.hpp"

namespace platform {
namespace {

core::Status ShellOpen(const std::wstring& target, std::string_view what) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32, so 32 itself is still a failure.
  if (result <= 32) return core::Fail("failed to open the {}: error {}", what, result);
  return core::Ok();
}

}  // namespace

core::Status OpenUrl(std::string_view url) {
  RETURN_IF_ERROR(CheckBrowserUrl(url));
  // This call only measures: with an explicit length no terminator is counted, so n is the exact
  // string size.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), n);
  return ShellOpen(wide, "address");
}

core::Status OpenPath(const std::filesystem::path& path) {
  return ShellOpen(std::filesystem::absolute(path).wstring(), "file");
}

}  // namespace platform
