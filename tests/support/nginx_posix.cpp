/*
 * Runs nginx as a direct child process on POSIX systems. start() picks a port, writes the
 * configuration, spawns nginx and polls the port until it accepts a connection. If nginx exits
 * early or takes too long, start() reaps it and throws, which lets the constructor try again on a
 * new port; the destructor handles only an nginx that came up.
 */
#include "tests/support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace testing_support {
namespace {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // closed before returning so that nginx can bind the port itself.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("nginx: no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool AcceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string FindNginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("nginx is not installed (scripts/setup.sh installs it)");
}

}  // namespace

void TestNginx::start() {
  port_ = FreePort();
  const auto& d = dir_.path();
  const std::string conf = NginxConfig({.dir = d.string(),
                                        .port = port_,
                                        .cert = ca_.cert_file(),
                                        .key = ca_.key_file(),
                                        .root = root().string(),
                                        .http2 = http2_});
  const auto conf_path = d / "nginx.conf";
  WriteFile(conf_path, conf);

  const std::string nginx = FindNginx();
  const std::string prefix = d.string() + "/";
  const std::string error_log = (d / "logs" / "startup.log").string();
  std::vector<std::string> args = {nginx, "-p", prefix, "-c", conf_path.string(), "-e", error_log};
  // These pointers refer into the strings of args, so args must stay unchanged until the spawn;
  // the list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Standard error goes to the same file as -e, so the exception below can quote it when nginx
  // exits early.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, nginx.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly instead of setting errno.
  if (rc != 0) throw std::runtime_error("nginx: cannot start");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AcceptsConnections(port_)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while nginx runs. Getting pid back means it has ended and is
    // already reaped, so there is nothing left to kill.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("nginx exited at start: " + ReadFile(error_log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error("nginx did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set only once nginx listens. After a failed start pid_ stays -1, as that child is already
  // gone.
  pid_ = pid;
}

// Waits for nginx to end before dir_ is destroyed, since members go after this body and nginx
// still uses the folder until then.
TestNginx::~TestNginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TestNginx::url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

}  // namespace testing_support
