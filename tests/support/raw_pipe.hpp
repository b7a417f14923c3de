// A raw client of a named pipe (Windows) or of the Unix socket that stands for it (POSIX), for
// what the launcher's own client never does: connect and stay silent, or look whether the pipe
// exists without taking its one instance.
//
// Thread-safety: a connection is used by one thread at a time; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace testing_support {

// Connects to `pipe_name` (for example `\\.\pipe\Name`) on Windows or to `socket_path` elsewhere,
// trying again for up to 5 s; -1 when that failed.
std::intptr_t ConnectRawPipe(std::string_view pipe_name, const std::filesystem::path& socket_path);
// One read: the bytes read, 0 when the server closed, -1 on an error.
long ReadRawPipe(std::intptr_t connection, char* buffer, std::size_t size);
void CloseRawPipe(std::intptr_t connection);

// Whether an instance of the pipe exists (busy or not), without connecting to it.
bool RawPipeExists(std::string_view pipe_name, const std::filesystem::path& socket_path);

}  // namespace testing_support
