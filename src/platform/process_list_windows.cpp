#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/internal/windows_text.hpp"
#include "platform/process_list.hpp"
#include "platform/utf8_path.hpp"

namespace platform {
namespace {

core::Error LastError() {
  // Read before anything else, since building the message may itself change the thread's error
  // code.
  const DWORD error = GetLastError();
  std::error_code ec(static_cast<int>(error), std::system_category());
  core::ErrorCode code = core::ErrorCode::kGeneric;
  if (error == ERROR_ACCESS_DENIED) code = core::ErrorCode::kPermission;
  if (error == ERROR_INVALID_PARAMETER) code = core::ErrorCode::kNotFound;  // no such process
  return core::Error(ec.message(), code);
}

using CreateSnapshotFn = HANDLE(WINAPI*)(DWORD, DWORD);
using ProcessWalkFn = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32W);

// The three pointers are usable only together; ListProcesses refuses to start while one of them is
// null.
struct Toolhelp {
  CreateSnapshotFn create_snapshot = nullptr;
  ProcessWalkFn first = nullptr;
  ProcessWalkFn next = nullptr;
};

// The snapshot functions, taken from kernel32.dll by name the first time they are needed.
const Toolhelp& LoadToolhelp() {
  // Filled once for the whole process; call_once makes other threads wait until the pointers are
  // set. A function that is not found stays null and is not looked up again.
  static Toolhelp toolhelp;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return;
    toolhelp.create_snapshot = reinterpret_cast<CreateSnapshotFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "CreateToolhelp32Snapshot")));
    toolhelp.first = reinterpret_cast<ProcessWalkFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "Process32FirstW")));
    toolhelp.next = reinterpret_cast<ProcessWalkFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "Process32NextW")));
  });
  return toolhelp;
}

}  // namespace

core::Result<std::vector<ProcessEntry>> ListProcesses() {
  const Toolhelp& toolhelp = LoadToolhelp();
  if (toolhelp.create_snapshot == nullptr || toolhelp.first == nullptr ||
      toolhelp.next == nullptr) {
    return core::Fail("failed to create process snapshot: the process snapshot is not available");
  }
  HANDLE snapshot = toolhelp.create_snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return core::FailWrap("failed to create process snapshot", LastError());
  }
  // Declared after the check for INVALID_HANDLE_VALUE, so it owns only a real snapshot. It closes
  // that snapshot on the early return below as well as after the walk.
  struct Closer {
    HANDLE handle;
    ~Closer() { CloseHandle(handle); }
  } closer{snapshot};

  PROCESSENTRY32W entry{};
  // The walk functions check this size to learn which layout the caller uses, and fail when it is
  // not set.
  entry.dwSize = sizeof entry;
  if (!toolhelp.first(snapshot, &entry)) return core::Fail("failed to get first process");
  std::vector<ProcessEntry> entries;
  // The first call has already filled the entry, so it is stored before the next one is asked for.
  do {
    // szExeFile is ended by a zero unit within its 260 units.
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    entries.push_back(
        {static_cast<std::uint32_t>(entry.th32ProcessID), {internal::Narrow(entry.szExeFile)}});
    entry.dwSize = sizeof entry;
  } while (toolhelp.next(snapshot, &entry));
  return entries;
}

namespace {

// The user of a token, copied out of it; empty when it cannot be read.
std::vector<unsigned char> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  // Called without a buffer to learn the size. This call is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER; another error means the token cannot be read.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  // The pointer leads into the buffer, so the bytes are copied out before the buffer is destroyed.
  // The length depends on the user: 8 bytes plus 4 for each sub-authority, so one with five takes
  // 28.
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const DWORD length = GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// The user of a process's token; empty when the process or its token cannot be opened.
std::vector<unsigned char> ProcessUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<unsigned char> sid = TokenUserSid(token);
  CloseHandle(token);
  return sid;
}

}  // namespace

bool IsOwnProcess(std::uint32_t pid) {
  DWORD own_session = 0;
  DWORD session = 0;
  // The session is compared first because it needs no handle; a process that is already gone fails
  // here too.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session) ||
      !ProcessIdToSessionId(static_cast<DWORD>(pid), &session) || session != own_session) {
    return false;
  }
  // The least right that lets a token be opened; granted for processes of other users too, so the
  // comparison below, not a refusal, is what tells them apart.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const std::vector<unsigned char> theirs = ProcessUserSid(process);
  CloseHandle(process);
  if (theirs.empty()) return false;
  // GetCurrentProcess returns a pseudo handle, which needs no closing. An empty result on either
  // side counts as not own and never reaches EqualSid.
  const std::vector<unsigned char> mine = ProcessUserSid(GetCurrentProcess());
  return !mine.empty() && EqualSid(const_cast<unsigned char*>(theirs.data()),
                                   const_cast<unsigned char*>(mine.data()));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // Without this check, moving a handle onto itself would close it and then keep the closed value,
  // to be closed again by the destructor.
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

core::Result<ProcessHandle> ProcessHandle::OpenToTerminate(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid));
  if (process == nullptr) return core::Fail(LastError());
  ProcessHandle handle;
  handle.handle_ = process;
  return handle;
}

bool ProcessHandle::IsOwnAndNamed(std::string_view name) const {
  if (handle_ == nullptr) return false;
  const auto process = static_cast<HANDLE>(handle_);
  // The handle holds the process, so its id names no other while it is open.
  DWORD own_session = 0;
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session) ||
      !ProcessIdToSessionId(GetProcessId(process), &session) || session != own_session) {
    return false;
  }
  const std::vector<unsigned char> theirs = ProcessUserSid(process);
  const std::vector<unsigned char> mine = ProcessUserSid(GetCurrentProcess());
  if (theirs.empty() || mine.empty() ||
      !EqualSid(const_cast<unsigned char*>(theirs.data()),
                const_cast<unsigned char*>(mine.data()))) {
    return false;
  }
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return false;
  image.resize(size);
  return core::EqualFold(Utf8FromPath(std::filesystem::path(image).filename()), name);
}

core::Status ProcessHandle::Terminate() {
  if (handle_ == nullptr) return core::Fail("process not open");
  // Success means that the end has begun, not that the process is gone. For a process that has
  // already exited the call fails with access denied, which LastError turns into kPermission.
  if (!::TerminateProcess(static_cast<HANDLE>(handle_), 0)) return core::Fail(LastError());
  return core::Ok();
}

}  // namespace platform
