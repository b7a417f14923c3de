/*
 * Starts the browser with CreateProcessW and follows it by two signs: its process handle and its
 * visible top-level windows. WaitFor polls both, since a browser may outlive its last window; Wait
 * repeats WaitFor until it reports an end. Minimise and End find the windows by the same
 * enumeration, afresh on each call. The process id used for that stays valid because Native keeps
 * the handle open.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/app_browser.hpp"
#include "platform/internal/windows_text.hpp"

namespace platform {

struct AppBrowserProcess::Native {
  // Owned here and closed by the destructor. While it is open Windows does not give the process id
  // to another process, so a search by `pid` cannot find a stranger's windows.
  HANDLE process = nullptr;
  DWORD pid = 0;
  // Whether a window of it has been seen: a browser may stay in the background once its last
  // window closed, so "had windows, has none" counts as its end.
  std::atomic<bool> saw_window{false};

  ~Native() {
    if (process != nullptr) CloseHandle(process);
  }
};

namespace {

constexpr wchar_t kAppPathsKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr wchar_t kEdgeBelowProgramFiles[] = L"Microsoft\\Edge\\Application\\msedge.exe";
// How often a waiter looks at the process's windows, and how many looks in a row must find none.
constexpr DWORD kWindowPollMs = 500;
// Several looks, so that a short gap between one window closing and the next opening is not taken
// for the end.
constexpr int kClosedAfterPolls = 3;

core::Error LastError(std::string_view what) {
  const DWORD error = GetLastError();
  std::error_code ec(static_cast<int>(error), std::system_category());
  const core::ErrorCode code = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                                   ? core::ErrorCode::kNotFound
                                   : core::ErrorCode::kGeneric;
  return core::Error(fmt::format("{}: {}", what, ec.message()), code);
}

// The default value of the App Paths entry in one hive and view, quotes removed.
std::optional<std::filesystem::path> AppPathsEntry(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kAppPathsKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD size = 0;
  std::wstring value;
  // The first call only asks for the size, in bytes and with the terminator. For C:\e.exe that is
  // 18 bytes, so 9 characters, which wcsnlen cuts to 8 after the second call.
  LSTATUS status = RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (status == ERROR_SUCCESS && size > 0) {
    value.resize(size / sizeof(wchar_t));
    status = RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size);
    value.resize(status == ERROR_SUCCESS ? wcsnlen(value.c_str(), value.size()) : 0);
  }
  RegCloseKey(key);
  // The length check keeps a lone quote from counting as both ends, where size() - 2 would wrap
  // around.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> BelowFolderOf(const wchar_t* variable) {
  // With no buffer the call returns the length including the terminator, the second call the
  // length without it: 17, then 16 for "C:\Program Files". The resize thus drops the terminator.
  const DWORD size = GetEnvironmentVariableW(variable, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring folder(size, L'\0');
  folder.resize(GetEnvironmentVariableW(variable, folder.data(), size));
  if (folder.empty()) return std::nullopt;
  return std::filesystem::path(folder) / kEdgeBelowProgramFiles;
}

// Carries the id in and the windows out through the LPARAM of EnumWindows, whose callback cannot
// capture anything.
struct WindowSearch {
  DWORD pid;
  std::vector<HWND> windows;
};

// The process's visible top-level windows that no other window owns.
std::vector<HWND> TopLevelWindows(DWORD pid) {
  WindowSearch search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<WindowSearch*>(context);
        DWORD owner_pid = 0;
        GetWindowThreadProcessId(window, &owner_pid);
        // A minimised window still counts as visible here, so minimising the browser does not look
        // like closing it.
        if (owner_pid == s->pid && IsWindowVisible(window) &&
            GetWindow(window, GW_OWNER) == nullptr) {
          s->windows.push_back(window);
        }
        // TRUE goes on to the next window; FALSE would stop the enumeration.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.windows;
}

}  // namespace

core::Result<std::filesystem::path> FindAppBrowser(const std::filesystem::path& named) {
  if (!named.empty()) {
    RETURN_IF_ERROR(CheckAppBrowser(named), "KESTRUNE_APP_BROWSER");
    return named;
  }
  // Both registry views of the machine's hive are read, whether the launcher itself is a 32-bit or
  // a 64-bit program.
  std::vector<std::optional<std::filesystem::path>> candidates{
      AppPathsEntry(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY),
      AppPathsEntry(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY),
      AppPathsEntry(HKEY_CURRENT_USER, 0),
      BelowFolderOf(L"ProgramFiles(x86)"),
      BelowFolderOf(L"ProgramFiles"),
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // An entry left behind by a removed browser fails this test, and the search goes on with the
    // next place.
    if (candidate && candidate->is_absolute() && std::filesystem::is_regular_file(*candidate, ec)) {
      return *candidate;
    }
  }
  return core::Fail(
      core::Error("Microsoft Edge was not found (App Paths entry of msedge.exe in HKLM and HKCU, "
                  "%ProgramFiles(x86)% and %ProgramFiles%\\Microsoft\\Edge\\Application)",
                  core::ErrorCode::kNotFound));
}

core::Result<std::unique_ptr<AppBrowserProcess>> AppBrowserProcess::Start(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // Windows takes the arguments as one string, so each is quoted to come out whole on the other
  // side. CreateProcessW may write into this buffer, which therefore cannot be a constant.
  std::wstring command_line;
  internal::AppendQuoted(command_line, program.wstring());
  for (const std::string& argument : arguments) {
    ASSIGN_OR_RETURN(std::wstring wide, internal::Widen(argument));
    command_line += L' ';
    internal::AppendQuoted(command_line, wide);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // No handle of the launcher's is inherited.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &created)) {
    return core::Fail(LastError(fmt::format("failed to start {}", program.string())));
  }
  // Closing the thread's handle does not touch the thread. The process handle passes to Native.
  CloseHandle(created.hThread);
  auto native = std::make_unique<Native>();
  native->process = created.hProcess;
  native->pid = created.dwProcessId;
  return std::unique_ptr<AppBrowserProcess>(
      new AppBrowserProcess(static_cast<std::int64_t>(created.dwProcessId), std::move(native)));
}

AppBrowserProcess::AppBrowserProcess(std::int64_t pid, std::unique_ptr<Native> native)
    : pid_(pid), native_(std::move(native)) {}

AppBrowserProcess::~AppBrowserProcess() {
  // A zero wait only tests whether the process still runs. That can be so even after Wait has
  // returned, when just the windows had closed.
  if (WaitForSingleObject(native_->process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(native_->process, 1);
  }
}

void AppBrowserProcess::Wait() {
  // One hour is merely a round of the loop; the largest duration would overflow when added to the
  // current time in WaitFor.
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

bool AppBrowserProcess::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int empty_polls = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A limit of 1200 ms is waited in slices of about 500, 500 and 200 ms. A limit of 0, or one
    // already passed, gives a slice of 0: one look at the process and its windows, then the
    // answer.
    const DWORD slice = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, kWindowPollMs));
    if (WaitForSingleObject(native_->process, slice) != WAIT_TIMEOUT) return true;
    if (!TopLevelWindows(native_->pid).empty()) {
      // Kept in Native so that it outlasts this call and is shared by all waiters. Until it is
      // set, having no window means the browser is still starting, and empty looks are not
      // counted.
      native_->saw_window = true;
      empty_polls = 0;
    } else if (native_->saw_window && ++empty_polls >= kClosedAfterPolls) {
      return true;
    }
    if (slice == 0 || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

core::Status AppBrowserProcess::Minimise() {
  const std::vector<HWND> windows = TopLevelWindows(native_->pid);
  if (windows.empty()) return core::Fail("the launcher's window is not open");
  // The asynchronous call does not wait for the browser's own thread, so a browser that hangs
  // cannot hold up the launcher.
  for (HWND window : windows) ShowWindowAsync(window, SW_MINIMIZE);
  return core::Ok();
}

void AppBrowserProcess::End(std::chrono::milliseconds grace) {
  const std::vector<HWND> windows = TopLevelWindows(native_->pid);
  for (HWND window : windows) PostMessageW(window, WM_CLOSE, 0, 0);
  // Without a window (still starting, or staying on in the background) nothing can ask it.
  const DWORD wait = windows.empty() ? 0 : static_cast<DWORD>(grace.count());
  // Waits on the handle and not through WaitFor, which would already be content with closed
  // windows while the process stays on.
  if (WaitForSingleObject(native_->process, wait) == WAIT_TIMEOUT) {
    TerminateProcess(native_->process, 1);
    // TerminateProcess only starts the ending, so give it up to five seconds to complete.
    WaitForSingleObject(native_->process, 5000);
  }
}

}  // namespace platform
