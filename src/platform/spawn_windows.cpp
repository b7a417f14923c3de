/*
 * Starts programs through CreateProcessW with null streams and a merged, sorted environment.
 * SpawnWatched resolves the program, builds the quoted command line and the environment block,
 * prepares the streams and then creates the process; a failure at any step returns before a
 * process exists. SpawnDetached calls it and keeps only the id. ChildProcess owns the process
 * handle, waits on it and closes it when destroyed or assigned over.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/internal/windows_text.hpp"
#include "platform/spawn.hpp"

namespace platform {
namespace {

using internal::AppendQuoted;
using internal::Widen;

// Call it directly after the failing call, since other system calls may overwrite the thread's
// last error. At the returns in this code the error is built before destructors close any handles.
core::Error LastError() {
  const DWORD error = GetLastError();
  std::error_code ec(static_cast<int>(error), std::system_category());
  core::ErrorCode code = core::ErrorCode::kGeneric;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    code = core::ErrorCode::kNotFound;
  } else if (error == ERROR_ACCESS_DENIED) {
    code = core::ErrorCode::kPermission;
  }
  return core::Error(ec.message(), code);
}

// TRUE asks for a comparison without case; being ordinal, it does not depend on the user's
// language.
bool SameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of "NAME=value"; entries such as "=C:=C:\dir" keep their leading '='.
std::wstring NameOf(const std::wstring& entry) {
  // Searching from index 1 skips a leading '=': "=C:=C:\dir" is cut at index 3 and gives "=C:",
  // while "PATH=x" gives "PATH".
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

// The launcher's environment with the request's variables replacing inherited ones of the same
// name (compared without case), sorted by name without case as CreateProcess expects, as one
// block of zero-ended strings ended by an empty one.
core::Result<std::wstring> EnvironmentBlock(const SpawnRequest& request) {
  // Widened before the inherited block is fetched, so an early return on a failed conversion
  // leaves no block to free.
  std::vector<std::pair<std::wstring, std::wstring>> overrides;
  for (const auto& [name, value] : request.environment) {
    ASSIGN_OR_RETURN(std::wstring wide_name, Widen(name));
    ASSIGN_OR_RETURN(std::wstring wide_value, Widen(value));
    overrides.emplace_back(std::move(wide_name), std::move(wide_value));
  }
  std::vector<std::wstring> entries;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* p = inherited; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      const std::wstring name = NameOf(entry);
      const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const auto& o) { return SameName(o.first, name); });
      if (!replaced) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + L"=" + value);
  // The request's variables were appended last, so the sort moves them in among the inherited
  // ones. Being stable, it keeps entries with equal names in their earlier order.
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring na = NameOf(a), nb = NameOf(b);
        return CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(),
                                    static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // The entries "A=1" and "B=2" end up as A=1, zero, B=2, zero, zero.
  block += L'\0';
  return block;
}

// A bare program name looked up in PATH (with ".exe" added when it has no extension); never in
// the current folder, which CreateProcess would search first.
core::Result<std::filesystem::path> Resolve(const SpawnRequest& request) {
  const std::filesystem::path& program = request.program;
  // A program given with a folder is used as it stands, even when a search was asked for.
  if (!request.search_path || program.has_parent_path()) return program;
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  // The first call counts the terminating zero and the second does not, so the resize drops it:
  // "C:\a" gives 5, then 4. Without a PATH the size is 0 and the search ends in kNotFound.
  if (size > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::vector<std::filesystem::path> candidates{program};
  if (!program.has_extension()) candidates.push_back(program.wstring() + L".exe");
  std::size_t start = 0;
  // The last part sets `end` to the size and so `start` to one past it, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    const std::filesystem::path dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry such as "." would depend on the current folder.
    if (dir.empty() || !dir.is_absolute()) continue;
    // Folder order comes first: "tool" is tried as "tool" and then "tool.exe" in one folder before
    // the next folder is looked at.
    for (const auto& name : candidates) {
      std::error_code ec;
      // With `ec` a folder that cannot be read counts as no match instead of throwing.
      if (std::filesystem::is_regular_file(dir / name, ec)) return dir / name;
    }
  }
  return core::Fail(core::Error(fmt::format("{}: program not found in PATH", program.string()),
                                core::ErrorCode::kNotFound));
}

// Standard streams on the null device: the only handles the child inherits.
struct NullStdio {
  HANDLE nul = INVALID_HANDLE_VALUE;
  std::vector<char> attribute_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;

  ~NullStdio() {
    // The list refers to `nul`, so it is deleted before the handle is closed.
    if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  }

  core::Status Prepare(STARTUPINFOEXW& info) {
    // TRUE makes the handle inheritable, which a handle in the inherit list must be.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inheritable, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return core::Fail(LastError());
    SIZE_T size = 0;
    // This call is expected to fail; it only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return core::Fail(LastError());
    // Set only once the list is initialised, so the destructor never deletes one that is not.
    attributes = list;
    // The list keeps the address of `nul`, not a copy, so this object must stay in place until the
    // process has been created.
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul,
                                   nullptr, nullptr)) {
      return core::Fail(LastError());
    }
    // The size of the extended structure, needed along with EXTENDED_STARTUPINFO_PRESENT for the
    // attribute list to be read.
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = nul;
    info.StartupInfo.hStdOutput = nul;
    info.StartupInfo.hStdError = nul;
    info.lpAttributeList = list;
    return core::Ok();
  }
};

}  // namespace

core::Result<ChildProcess> SpawnWatched(const SpawnRequest& request) {
  ASSIGN_OR_RETURN(const std::filesystem::path program, Resolve(request));
  std::wstring command_line;
  // The child takes its own name from the start of the command line; which file runs is decided by
  // the separate first parameter of CreateProcessW.
  AppendQuoted(command_line, program.wstring());
  for (const std::string& argument : request.arguments) {
    ASSIGN_OR_RETURN(std::wstring wide, Widen(argument));
    command_line += L' ';
    AppendQuoted(command_line, wide);
  }
  ASSIGN_OR_RETURN(std::wstring environment, EnvironmentBlock(request));

  STARTUPINFOEXW info{};
  NullStdio stdio;
  RETURN_IF_ERROR(stdio.Prepare(info));
  PROCESS_INFORMATION created{};
  const std::wstring working_directory = request.working_directory.wstring();
  // Inheritance must be TRUE for the handle list to work, and the list then narrows it to the null
  // device. The command line is passed as a writable buffer because CreateProcessW may change it.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, environment.data(),
                      working_directory.empty() ? nullptr : working_directory.c_str(),
                      &info.StartupInfo, &created)) {
    return core::Fail(LastError());
  }
  // Closing the thread handle does not stop the thread; nothing here needs it.
  CloseHandle(created.hThread);
  // The process handle stays open while the ChildProcess lives, and only to wait for the end.
  ChildProcess child;
  child.pid_ = static_cast<std::int64_t>(created.dwProcessId);
  child.handle_ = reinterpret_cast<std::intptr_t>(created.hProcess);
  return child;
}

core::Result<std::int64_t> SpawnDetached(const SpawnRequest& request) {
  // Nothing is kept: the launcher never waits for what it starts.
  ASSIGN_OR_RETURN(const ChildProcess child, SpawnWatched(request));
  // The handle is closed as `child` goes out of scope, and the program runs on.
  return child.pid();
}

namespace {

// Both -1, the empty state of a ChildProcess, and a null handle count as nothing to close.
void CloseProcessHandle(std::intptr_t handle) {
  if (handle != -1 && handle != 0) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace

// The source falls back to -1, so only the new object closes the handle.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // A self-assignment would otherwise close the handle it keeps.
  if (this != &other) {
    CloseProcessHandle(handle_);
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseProcessHandle(handle_);
}

core::Result<bool> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (handle_ == -1 || handle_ == 0) return core::Fail("the process cannot be watched");
  // A zero or negative timeout becomes 0, which asks for the state without waiting.
  const DWORD wait_ms = timeout.count() > 0 ? static_cast<DWORD>(timeout.count()) : 0;
  switch (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), wait_ms)) {
    // A process handle becomes signalled when its process ends, and stays so, so later calls
    // return true as well.
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return core::Fail(LastError());
  }
}

}  // namespace platform
