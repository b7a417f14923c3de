/*
 * Stands in for a named pipe with a Unix stream socket; the pipe name is ignored and the socket
 * path is used. The connection value is the plain file descriptor, which the caller hands back to
 * CloseRawPipe.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/raw_pipe.hpp"

namespace testing_support {

std::intptr_t ConnectRawPipe(std::string_view, const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // 500 tries 10 ms apart give the server about 5 s to bind and listen.
  for (int i = 0; i < 500; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return -1;
}

long ReadRawPipe(std::intptr_t connection, char* buffer, std::size_t size) {
  return static_cast<long>(::read(static_cast<int>(connection), buffer, size));
}

void CloseRawPipe(std::intptr_t connection) {
  if (connection >= 0) ::close(static_cast<int>(connection));
}

bool RawPipeExists(std::string_view, const std::filesystem::path& socket_path) {
  // With an error code, a path that cannot be examined gives false instead of an exception.
  std::error_code ec;
  return std::filesystem::exists(socket_path, ec);
}

}  // namespace testing_support
