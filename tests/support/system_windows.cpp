#include <windows.h>

#include <random>
#include <stdexcept>

#include "tests/support/system.hpp"

namespace testing_support {
namespace {

std::wstring Wide(const std::string& text) {
  return std::filesystem::path(text).wstring();
}

}  // namespace

std::filesystem::path MakeUniqueDirectory(const std::filesystem::path& parent,
                                          const std::string& prefix) {
  std::random_device random;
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

std::filesystem::path TestChildProgram() {
  return KESTRUNE_TEST_CHILD;
}

void KillProcess(unsigned long pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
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

std::string LoopbackHost() {
  return "localhost";
}

std::filesystem::path NullDevice() {
  return "NUL";
}

}  // namespace testing_support
