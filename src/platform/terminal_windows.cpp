#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/internal/windows_text.hpp"
#include "platform/terminal.hpp"

namespace platform {
namespace {

HANDLE HandleOf(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case StandardStream::kOutput:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StandardStream::kError:
      return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void AttachToParentConsole() {
  // A handle that is a file or a pipe was redirected by whoever started the program: it stays.
  const auto unset = [](DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ||
           ::GetFileType(handle) == FILE_TYPE_UNKNOWN;
  };
  const bool in = unset(STD_INPUT_HANDLE);
  const bool out = unset(STD_OUTPUT_HANDLE);
  const bool err = unset(STD_ERROR_HANDLE);
  if (!(in || out || err) || !::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (in) std::freopen("CONIN$", "r", stdin);
  if (out) std::freopen("CONOUT$", "w", stdout);
  if (err) std::freopen("CONOUT$", "w", stderr);
  // Every text the launcher writes is UTF-8: the console shows it so while the command runs and
  // gets its own code page back at the end (it is the terminal's, shared with its shell).
  static const UINT previous = ::GetConsoleOutputCP();
  if (previous != 0 && previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { ::SetConsoleOutputCP(previous); });
  }
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Without the wide line, the code page's words are better than none.
    return argc < 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> words;
  // Starts at 1 to skip the program's name. The words are copied out here because the array and
  // its strings are one block, released by the single LocalFree below.
  for (int i = 1; i < count; ++i) words.push_back(internal::Narrow(wide[i]));
  ::LocalFree(wide);
  return words;
}

bool IsTerminal(StandardStream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(HandleOf(stream), &mode) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // Both edges are inclusive: Left 0 and Right 119 give 120 columns. The visible window is
  // measured, not the buffer, which can be wider.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

core::Result<std::string> ReadSecretLine() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = ::GetConsoleMode(input, &saved) != 0;
  std::string line;
  bool any = false;
  if (console) {
    // The console's own line editing, without echo; read as UTF-16 so that any name survives.
    ::SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::wstring wide;
    for (;;) {
      wchar_t c = 0;
      DWORD got = 0;
      // A character outside the basic plane arrives as two units in two reads; collecting them in
      // `wide` and converting once at the end keeps the pair together.
      if (!::ReadConsoleW(input, &c, 1, &got, nullptr) || got == 0) break;
      any = true;
      if (c == L'\n') break;
      if (c != L'\r') wide += c;
    }
    ::SetConsoleMode(input, saved);
    ::WriteConsoleW(::GetStdHandle(STD_ERROR_HANDLE), L"\r\n", 2, nullptr, nullptr);
    line = internal::Narrow(wide);
  } else {
    for (;;) {
      char c = 0;
      DWORD got = 0;
      if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0) break;
      any = true;
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  // `any` tells an empty line from no input: Enter alone succeeds with "", while an immediate end
  // of input fails.
  if (!any) return core::Fail("no input");
  return line;
}

std::string OperatingSystemDescription() {
  // GetVersionEx answers what the program's manifest claims; the kernel's own call does not.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  // The size must be filled in before the call, which uses it to tell which form of the structure
  // it was given.
  info.dwOSVersionInfoSize = sizeof info;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                         reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  if (get == nullptr || get(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber);
}

}  // namespace platform
