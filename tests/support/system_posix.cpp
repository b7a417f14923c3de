/*
 * Gives tests one set of operating system helpers, built here on POSIX calls: unique folders,
 * environment variables, permissions, socket files, child processes and threads with a small
 * stack. The helpers stand alone and report failure through a bool, a negative descriptor or an
 * exception. Locking and unlocking a folder belong together, because a folder locked as root
 * refuses changes until its flag is cleared. RunToEnd sends a child's output to files in a capture
 * folder and reads them back once the child has ended.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/support/system.hpp"

extern char** environ;

namespace testing_support {
namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

std::filesystem::path MakeUniqueDirectory(const std::filesystem::path& parent,
                                          const std::string& prefix) {
  // mkdtemp replaces the six X characters in place and creates the folder, so this string itself
  // becomes the path that is returned.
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
  // The name must leave room for a terminating zero, which the zeroed address supplies. On Linux
  // sun_path has 108 bytes, so a name of 107 bytes fits and one of 108 is refused.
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

bool MakeFolderUnwritable(const std::filesystem::path& folder) {
  // Mode bits do not hold root back, so root needs the immutable flag instead. Not every file
  // system supports it, and a failing command is reported as false.
  if (::geteuid() == 0) {
    const std::string command = "chattr +i '" + folder.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
  } else {
    MakeReadOnly(folder);
  }
  // Creating a real file proves whether the lock works. If the probe opens, the folder still
  // accepts files, so the probe is removed and the caller learns that the lock had no effect.
  if (std::ofstream(folder / "probe")) {
    std::filesystem::remove(folder / "probe");
    return false;
  }
  return true;
}

void MakeFolderWritableAgain(const std::filesystem::path& folder) {
  if (::geteuid() == 0) {
    const std::string command = "chattr -i '" + folder.string() + "' 2>/dev/null";
    // A folder without the flag (already unlocked) stays as it is.
    [[maybe_unused]] const int status = std::system(command.c_str());
  }
  // This comes after the flag is cleared, because chmod fails on an immutable folder.
  MakeWritable(folder);
}

std::filesystem::path TestChildProgram() {
  return KESTRUNE_TEST_CHILD;
}

void KillProcess(unsigned long pid) {
  // Signalling pid 0 would reach the caller's whole process group, so 0 is skipped.
  if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

Finished RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& working_directory,
                  const std::filesystem::path& capture_dir, std::chrono::seconds timeout) {
  const auto out = capture_dir / "stdout.txt";
  const auto err = capture_dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added. The folder change comes
  // first, so relative paths in the later opens would start from working_directory; capture_dir
  // should be absolute.
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // argv points into the strings of words, so words must be complete before this and stay
  // unchanged until the child is started.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Finished finished;
  if (started != 0) return finished;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so this polls every 20 ms. After the
  // deadline the child is killed and reaped, and -1 marks the timeout so that exit_code keeps its
  // default. A child ended by a signal leaves it at the default too.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (status != -1 && WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  finished.output = Slurp(out);
  finished.error = Slurp(err);
  return finished;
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

std::string AccessListOf(const std::filesystem::path&) {
  return "";
}

unsigned CurrentUmask() {
  // The mask can only be read by setting it, so the old value is put back at once.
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

void RunOnSmallStack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets work by
  // address. The join below keeps that address valid until the thread ends. An exception leaving
  // work would end the program.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  if (pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)) != 0) {
    throw std::runtime_error("cannot start a thread with a small stack");
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace testing_support
