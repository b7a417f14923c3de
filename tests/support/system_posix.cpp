#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/system.hpp"

namespace testing_support {

std::filesystem::path MakeUniqueDirectory(const std::filesystem::path& parent,
                                          const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
  unsetenv(name.c_str());
}

bool MakeFifo(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

int BindSocketFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  sockaddr_un address{};
  if (name.size() >= sizeof(address.sun_path)) return -1;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  address.sun_family = AF_UNIX;
  std::copy(name.begin(), name.end(), address.sun_path);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

void CloseSocketFile(int socket) {
  if (socket >= 0) ::close(socket);
}

void SetMode(const std::filesystem::path& path, unsigned mode) {
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void MakeReadOnly(const std::filesystem::path& path) {
  ::chmod(path.c_str(), 0555);
}

void MakeWritable(const std::filesystem::path& path) {
  ::chmod(path.c_str(), 0755);
}

std::filesystem::path TestChildProgram() {
  return KESTRUNE_TEST_CHILD;
}

void KillProcess(unsigned long pid) {
  if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool GiveToAnotherUser(const std::filesystem::path& path) {
  return ::chown(path.c_str(), 65534, 65534) == 0;
}

unsigned long ProcessId() {
  return static_cast<unsigned long>(::getpid());
}

bool RunningAsRoot() {
  return ::geteuid() == 0;
}

unsigned CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string LoopbackHost() {
  return "127.0.0.1";
}

std::filesystem::path NullDevice() {
  return "/dev/null";
}

}  // namespace testing_support
