/*
 * Asks Windows for the process id and for a copy of the environment block, from which it cuts the
 * names. Restarting in place is answered with a fixed error.
 */
#include <windows.h>

#include <cwchar>

#include "platform/internal/windows_text.hpp"
#include "platform/self_process.hpp"

namespace platform {

std::int64_t CurrentProcessId() {
  return static_cast<std::int64_t>(GetCurrentProcessId());
}

std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> names;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return names;
  // The block is a run of zero-ended strings closed by an empty one, so each step skips a string
  // and its zero.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive folders, not variables.
    if (*entry == L'=') continue;
    const wchar_t* equals = std::wcschr(entry, L'=');
    const std::size_t size = equals == nullptr ? std::wcslen(entry) : equals - entry;
    names.push_back(internal::Narrow(std::wstring_view(entry, size)));
  }
  // The names already hold their own text, so the block can go.
  FreeEnvironmentStringsW(block);
  return names;
}

core::Status ExecSelf(const std::vector<std::string>&) {
  return core::Fail(core::Error("a running program cannot be replaced on Windows",
                                core::ErrorCode::kInvalidInput));
}

}  // namespace platform
