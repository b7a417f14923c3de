/*
 * Opens a named pipe as a plain synchronous file; the socket path is ignored. The connection value
 * is the HANDLE cast to an integer, and INVALID_HANDLE_VALUE becomes the -1 that means failure.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "tests/support/raw_pipe.hpp"

namespace testing_support {

std::intptr_t ConnectRawPipe(std::string_view pipe_name, const std::filesystem::path&) {
  const std::wstring name = std::filesystem::path(pipe_name).wstring();
  // A missing pipe and a busy one both fail at once, so both are tried again, 500 times 10 ms
  // apart.
  for (int i = 0; i < 500; ++i) {
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return reinterpret_cast<std::intptr_t>(pipe);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

long ReadRawPipe(std::intptr_t connection, char* buffer, std::size_t size) {
  DWORD read = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(connection), buffer, static_cast<DWORD>(size), &read,
                nullptr)) {
    const DWORD error = GetLastError();
    // A pipe closed at the other end is an error to ReadFile; it becomes 0 here, to match end of
    // file on a socket.
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
  }
  return static_cast<long>(read);
}

void CloseRawPipe(std::intptr_t connection) {
  if (connection != -1) CloseHandle(reinterpret_cast<HANDLE>(connection));
}

bool RawPipeExists(std::string_view pipe_name, const std::filesystem::path&) {
  // Waiting a moment for a free instance tells a missing pipe from a busy one, and connects to
  // neither.
  const std::wstring name = std::filesystem::path(pipe_name).wstring();
  if (WaitNamedPipeW(name.c_str(), 1)) return true;
  // A busy pipe fails with a time-out error instead, so it counts as existing.
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace testing_support
