#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/spawn.hpp"

namespace platform {
namespace {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// Quotes one argument so the child's CommandLineToArgvW (and the C runtime) split it back
// unchanged: backslashes count only before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring CommandLine(const SpawnRequest& request) {
  std::wstring line;
  AppendQuoted(line, request.program.wstring());
  for (const auto& argument : request.arguments) {
    line += L' ';
    AppendQuoted(line, Widen(argument));
  }
  return line;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The launcher's environment with the request's variables replacing inherited ones whatever their
// case, as the NUL-separated, doubly terminated block CreateProcessW takes.
std::wstring EnvironmentBlock(const SpawnRequest& request) {
  std::wstring block;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names may start with '=' (the per-drive folders); the separator is the next '='.
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      bool replaced = false;
      for (const auto& [key, value] : request.environment) replaced |= SameName(name, Widen(key));
      if (!replaced) block.append(text).push_back(L'\0');
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [key, value] : request.environment) {
    block.append(Widen(key)).append(L"=").append(Widen(value)).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

core::Result<std::int64_t> SpawnDetached(const SpawnRequest& request) {
  std::wstring command_line = CommandLine(request);
  std::wstring environment = EnvironmentBlock(request);
  const std::wstring program = request.program.wstring();
  const std::wstring folder = request.working_directory.wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // No handle is inherited: the child gets no standard streams of the launcher's. With
  // search_path the system looks the name up itself (application name left out).
  const BOOL ok = CreateProcessW(
      request.search_path ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(),
      folder.empty() ? nullptr : folder.c_str(), &startup, &process);
  if (!ok) {
    const std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    return core::fail_wrap("cannot start " + request.program.filename().string(), ErrorFrom(ec));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<std::int64_t>(process.dwProcessId);
}

}  // namespace platform
