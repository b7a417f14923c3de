/*
 * Implements the test helpers with Win32 calls. Helpers for FIFOs, socket files, modes and
 * ownership do nothing here, or answer false or -1, so a test can tell that the feature is
 * unavailable. RunToEnd opens the child's three streams as inheritable handles, passes on exactly
 * those, waits with a limit and then reads the captured output back. AccessListOf turns a file's
 * access list into text that does not depend on which user runs the test.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cwchar>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/system.hpp"

namespace testing_support {
namespace {

std::wstring Wide(const std::string& text) {
  return std::filesystem::path(text).wstring();
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A file or device the child inherits as one of its standard streams.
HANDLE InheritableFile(const std::filesystem::path& path, bool write) {
  // The TRUE makes the handle inheritable. Both the standard stream fields and the handle list in
  // RunToEnd need that.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::filesystem::path MakeUniqueDirectory(const std::filesystem::path& parent,
                                          const std::string& prefix) {
  std::random_device random;
  // Only a name that is already taken is worth another try. Any other error, such as a missing
  // parent folder, would come back each time, so it ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = parent / (prefix + std::to_string(random()));
    // CreateDirectoryW fails when the name exists, so a folder is never shared by two tests.
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

void SetEnv(const std::string& name, const std::string& value) {
  // _wputenv_s updates both the C runtime's copy (getenv) and the process environment.
  _wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

void UnsetEnv(const std::string& name) {
  // _wputenv_s removes a variable when its value is empty. For the same reason, SetEnv with an
  // empty value removes the variable here instead of setting it to nothing.
  _wputenv_s(Wide(name).c_str(), L"");
}

bool MakeFifo(const std::filesystem::path&) {
  return false;
}

int BindSocketFile(const std::filesystem::path&) {
  return -1;
}

void CloseSocketFile(int) {}

void SetMode(const std::filesystem::path&, unsigned) {}

void MakeReadOnly(const std::filesystem::path&) {}

void MakeWritable(const std::filesystem::path&) {}

// No test makes a folder refuse its owner's files here yet.
bool MakeFolderUnwritable(const std::filesystem::path&) {
  return false;
}

void MakeFolderWritableAgain(const std::filesystem::path&) {}

std::filesystem::path TestChildProgram() {
  return KESTRUNE_TEST_CHILD;
}

void KillProcess(unsigned long pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  // A process that has already gone, or that may not be opened, gives null and needs no further
  // work.
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

Finished RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& working_directory,
                  const std::filesystem::path& capture_dir, std::chrono::seconds timeout) {
  const auto out = capture_dir / "stdout.txt";
  const auto err = capture_dir / "stderr.txt";
  Finished finished;
  HANDLE streams[3] = {InheritableFile("NUL", false), InheritableFile(out, true),
                       InheritableFile(err, true)};
  // Windows passes a single command line, so each word gets quotes to keep its spaces. For
  // example, the program C:\t\child.exe with the arguments "a b" and "c" becomes "C:\t\child.exe"
  // "a b" "c".
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  for (const std::string& argument : arguments) command_line += L" \"" + Wide(argument) + L"\"";
  // Only the three streams are inherited, whatever else the test has open.
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports how many bytes a list with one attribute
  // needs. The storage below must live until the list is deleted.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  STARTUPINFOEXW info{};
  // The size is that of the extended structure, so that CreateProcessW, told by
  // EXTENDED_STARTUPINFO_PRESENT, also reads the attribute list behind the ordinary fields.
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = streams[0];
  info.StartupInfo.hStdOutput = streams[1];
  info.StartupInfo.hStdError = streams[2];
  PROCESS_INFORMATION created{};
  // The chain stops at the first failure, so an invalid stream never gets as far as the list. The
  // list keeps a pointer to streams rather than a copy, so the array must outlive it.
  const bool ready = streams[0] != INVALID_HANDLE_VALUE && streams[1] != INVALID_HANDLE_VALUE &&
                     streams[2] != INVALID_HANDLE_VALUE &&
                     InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                     UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams,
                                               sizeof streams, nullptr, nullptr);
  if (ready) {
    info.lpAttributeList = list;
    const std::wstring folder = working_directory.wstring();
    // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance has to
    // be TRUE for the handle list to take effect.
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, folder.c_str(), &info.StartupInfo,
                       &created)) {
      CloseHandle(created.hThread);
      const auto wait = static_cast<DWORD>(timeout.count() * 1000);
      DWORD code = 0;
      // exit_code is set only when the child ends in time. Otherwise the child is terminated, and
      // the second wait is needed because termination is asynchronous and the child could still be
      // holding the capture files.
      if (WaitForSingleObject(created.hProcess, wait) == WAIT_OBJECT_0 &&
          GetExitCodeProcess(created.hProcess, &code)) {
        finished.exit_code = static_cast<int>(code);
      } else {
        TerminateProcess(created.hProcess, 1);
        WaitForSingleObject(created.hProcess, INFINITE);
      }
      CloseHandle(created.hProcess);
    }
    DeleteProcThreadAttributeList(list);
  }
  // This runs whether or not the child was started, so a stream that did open is closed even if
  // another one failed.
  for (HANDLE stream : streams) {
    if (stream != INVALID_HANDLE_VALUE) CloseHandle(stream);
  }
  finished.output = Slurp(out);
  finished.error = Slurp(err);
  return finished;
}

bool GiveToAnotherUser(const std::filesystem::path&) {
  return false;
}

unsigned long ProcessId() {
  return GetCurrentProcessId();
}

bool RunningAsRoot() {
  return false;
}

unsigned CurrentUmask() {
  return 0;
}

std::string AccessListOf(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  LPWSTR text = nullptr;
  std::wstring sddl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  // The system allocated the descriptor for this call, so it is freed here whether or not the
  // conversion to text worked.
  LocalFree(descriptor);
  // The user's SID, named so that a test can spell the list.
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // TOKEN_USER holds a pointer to a SID stored behind it in the same buffer, so the buffer needs
    // room for both and must live until the SID has been converted. A SID takes at most 68 bytes.
    unsigned char buffer[256];
    DWORD size = sizeof buffer;
    LPWSTR user = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user)) {
      // Each round searches from the start until no match is left. For the user
      // S-1-5-21-1-2-3-1001, D:(A;;FA;;;S-1-5-21-1-2-3-1001) becomes D:(A;;FA;;;OWNER-USER). The
      // loop ends because the replacement contains no SID.
      for (std::size_t at = sddl.find(user); at != std::wstring::npos; at = sddl.find(user)) {
        sddl.replace(at, std::wcslen(user), L"OWNER-USER");
      }
      LocalFree(user);
    }
    CloseHandle(token);
  }
  return std::filesystem::path(sddl).string();
}

std::string LoopbackHost() {
  return "localhost";
}

std::filesystem::path NullDevice() {
  return "NUL";
}

void RunOnSmallStack(std::size_t stack_bytes, const std::function<void()>& work) {
  auto run = [](void* arg) -> DWORD {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
  };
  // With this flag stack_bytes is the reserved size, and so the limit of the stack. Without it the
  // number would only be the part committed at the start, and the thread could grow to the
  // program's default.
  HANDLE thread = CreateThread(nullptr, stack_bytes, run, const_cast<std::function<void()>*>(&work),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) throw std::runtime_error("cannot start a thread with a small stack");
  // work was passed by address, so the caller has to stay here until the thread has finished with
  // it.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace testing_support
