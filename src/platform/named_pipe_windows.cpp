#include <windows.h>
// windows.h names its own CallNamedPipe (a macro for CallNamedPipeA/W); this file defines ours.
#undef CallNamedPipe

#include <atomic>
#include <string>
#include <system_error>

#include "platform/named_pipe.hpp"

namespace platform {
namespace {

constexpr DWORD kBufferSize = 512;

core::Error WindowsError(DWORD error) {
  std::error_code ec(static_cast<int>(error), std::system_category());
  core::ErrorCode code = core::ErrorCode::kGeneric;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    code = core::ErrorCode::kNotFound;
  } else if (error == ERROR_PIPE_BUSY || error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
             error == ERROR_PIPE_NOT_CONNECTED) {
    code = core::ErrorCode::kNetwork;
  } else if (error == ERROR_ACCESS_DENIED) {
    code = core::ErrorCode::kPermission;
  }
  // The missing and the busy pipe keep one wording on every system: callers and logs compare it.
  if (error == ERROR_FILE_NOT_FOUND) return core::Error("the pipe does not exist", code);
  if (error == ERROR_PIPE_BUSY) return core::Error("all pipe instances are busy", code);
  std::string message = ec.message();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return core::Error(std::move(message), code);
}

core::Error LastError() {
  return WindowsError(GetLastError());
}

core::Result<std::wstring> Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return core::FailWrap("failed to convert pipe path", LastError());
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

core::Error Cancelled() {
  return core::Error("the pipe server was stopped", core::ErrorCode::kCancelled);
}

void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

}  // namespace

struct NamedPipeServer::State {
  std::wstring name;
  HANDLE stop_event = nullptr;  // manual reset: once set, every later wait sees it
  HANDLE io_event = nullptr;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::atomic<bool> stopped{false};
  DWORD last_error = 0;  // of the last overlapped operation that failed

  ~State() {
    CloseIfOpen(pipe);
    if (io_event != nullptr) CloseHandle(io_event);
    if (stop_event != nullptr) CloseHandle(stop_event);
  }

  // Waits for an overlapped operation on the pipe: its result, kCancelled after Stop, kTimeout
  // after `timeout_ms` (INFINITE waits for ever). A cancelled operation is waited for before
  // returning, so the OVERLAPPED record outlives it.
  core::Result<DWORD> Complete(OVERLAPPED& overlapped, DWORD timeout_ms) {
    HANDLE handles[2] = {io_event, stop_event};
    const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
    DWORD transferred = 0;
    if (waited != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
      if (waited == WAIT_OBJECT_0 + 1) return core::Fail(Cancelled());
      if (waited == WAIT_TIMEOUT) {
        return core::Fail(core::Error("timed out", core::ErrorCode::kTimeout));
      }
      return core::Fail(LastError());
    }
    if (!GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
      last_error = GetLastError();
      return core::Fail(WindowsError(last_error));
    }
    return transferred;
  }
};

NamedPipeServer::NamedPipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

NamedPipeServer::~NamedPipeServer() {
  CloseInstance();
}

core::Result<std::unique_ptr<NamedPipeServer>> NamedPipeServer::New(std::string name) {
  auto state = std::make_unique<State>();
  ASSIGN_OR_RETURN(state->name, Widen(name));
  state->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->io_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->stop_event == nullptr || state->io_event == nullptr) return core::Fail(LastError());
  return std::unique_ptr<NamedPipeServer>(new NamedPipeServer(std::move(state)));
}

core::Status NamedPipeServer::CreateInstance() {
  State& s = *state_;
  if (s.stopped.load()) return core::Fail(Cancelled());
  CloseInstance();
  // Duplex byte pipe, one instance, 512-byte buffers, default time-out and security. Overlapped
  // so that a wait can be stopped and a silent client's read bounded; remote clients refused,
  // since the pipe hands out a sign-in token.
  s.pipe = CreateNamedPipeW(
      s.name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize,
      kBufferSize, 0, nullptr);
  if (s.pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // FILE_FLAG_FIRST_PIPE_INSTANCE refuses with ERROR_ACCESS_DENIED while another instance of
    // the name lives, in this process or another: the pipe is taken.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      return core::Fail(core::Error("all pipe instances are busy", core::ErrorCode::kNetwork));
    }
    return core::Fail(WindowsError(error));
  }
  return core::Ok();
}

core::Status NamedPipeServer::WaitForClient() {
  State& s = *state_;
  if (s.pipe == INVALID_HANDLE_VALUE) return core::Fail("no pipe instance");
  OVERLAPPED overlapped{};
  overlapped.hEvent = s.io_event;
  ResetEvent(s.io_event);
  if (ConnectNamedPipe(s.pipe, &overlapped)) return core::Ok();
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return core::Ok();
  if (error != ERROR_IO_PENDING) return core::Fail(WindowsError(error));
  RETURN_IF_ERROR(s.Complete(overlapped, INFINITE));
  return core::Ok();
}

core::Result<std::int64_t> NamedPipeServer::ClientProcessId() const {
  ULONG pid = 0;
  if (state_->pipe == INVALID_HANDLE_VALUE || !GetNamedPipeClientProcessId(state_->pipe, &pid) ||
      pid == 0) {
    return core::Fail("no client connected");
  }
  return static_cast<std::int64_t>(pid);
}

core::Result<std::string> NamedPipeServer::ReadOnce(std::size_t max_bytes,
                                                    std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.pipe == INVALID_HANDLE_VALUE) return core::Fail("no client connected");
  std::string buffer(max_bytes, '\0');
  OVERLAPPED overlapped{};
  overlapped.hEvent = s.io_event;
  ResetEvent(s.io_event);
  DWORD read = 0;
  if (!ReadFile(s.pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &overlapped)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return std::string();  // closed without sending
    if (error != ERROR_IO_PENDING) return core::Fail(WindowsError(error));
    s.last_error = 0;
    auto done = s.Complete(overlapped, static_cast<DWORD>(timeout.count()));
    if (!done && s.last_error == ERROR_BROKEN_PIPE) return std::string();
    if (!done) return core::Fail(done.error());
    read = *done;
  } else {
    // Completed at once; the count is in the OVERLAPPED record too.
    GetOverlappedResult(s.pipe, &overlapped, &read, FALSE);
  }
  buffer.resize(read);
  return buffer;
}

core::Status NamedPipeServer::WriteAll(std::string_view data) {
  State& s = *state_;
  if (s.pipe == INVALID_HANDLE_VALUE) return core::Fail("no client connected");
  while (!data.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = s.io_event;
    ResetEvent(s.io_event);
    DWORD written = 0;
    if (!WriteFile(s.pipe, data.data(), static_cast<DWORD>(data.size()), &written, &overlapped)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return core::Fail(WindowsError(error));
    }
    ASSIGN_OR_RETURN(written, s.Complete(overlapped, INFINITE));
    data.remove_prefix(written);
  }
  return core::Ok();
}

void NamedPipeServer::CloseInstance() {
  // A plain close: the client reads the answer from the pipe's buffer.
  CloseIfOpen(state_->pipe);
}

void NamedPipeServer::Stop() {
  state_->stopped.store(true);
  SetEvent(state_->stop_event);
}

namespace {

// One overlapped read or write on the client's handle, waited for until `deadline`; the bytes
// moved, kTimeout when the deadline passes first (the operation is then cancelled and waited
// for, so the OVERLAPPED record outlives it).
core::Result<DWORD> ClientIo(HANDLE pipe, HANDLE event, bool write, void* data, DWORD size,
                             std::chrono::steady_clock::time_point deadline) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ResetEvent(event);
  DWORD moved = 0;
  const BOOL done = write ? WriteFile(pipe, data, size, &moved, &overlapped)
                          : ReadFile(pipe, data, size, &moved, &overlapped);
  if (!done && GetLastError() != ERROR_IO_PENDING) return core::Fail(LastError());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const DWORD wait_ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
  if (WaitForSingleObject(event, wait_ms) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    return core::Fail(core::Error("no answer in time", core::ErrorCode::kTimeout));
  }
  if (!GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return core::Fail(LastError());
  return moved;
}

}  // namespace

core::Result<std::string> CallNamedPipe(std::string_view name, std::string_view request,
                                        std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(std::wstring wide, Widen(name));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Identification only: a server that took the name cannot act as this user.
  HANDLE pipe =
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return core::Fail(LastError());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Closer {
    HANDLE& pipe;
    HANDLE& event;
    ~Closer() {
      CloseIfOpen(pipe);
      if (event != nullptr) CloseHandle(event);
    }
  } closer{pipe, event};
  if (event == nullptr) return core::Fail(LastError());

  std::string buffered(request);
  std::size_t sent = 0;
  while (sent < buffered.size()) {
    ASSIGN_OR_RETURN(const DWORD written,
                     ClientIo(pipe, event, true, buffered.data() + sent,
                              static_cast<DWORD>(buffered.size() - sent), deadline));
    sent += written;
  }
  std::string answer;
  char chunk[kBufferSize];
  for (;;) {
    auto read = ClientIo(pipe, event, false, chunk, sizeof chunk, deadline);
    if (!read) {
      // The server closing its end after the answer ends the exchange.
      if (read.error().is(core::ErrorCode::kNetwork)) return answer;
      return core::Fail(read.error());
    }
    if (*read == 0) return answer;
    answer.append(chunk, *read);
  }
}

}  // namespace platform
