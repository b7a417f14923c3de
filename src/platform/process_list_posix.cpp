#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/process_list.hpp"

namespace platform {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The file name after the last '/' or '\' (a program run through wine shows a Windows path).
std::string BaseName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::vector<std::string> NamesOf(const std::string& proc_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(proc_dir + "/exe", ec).string();
  if (!ec) {
    // A program whose file was replaced while it runs still goes by its name.
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    names.push_back(BaseName(exe));
  }
  // The command line is NUL-separated; its first element is the program as started. One read of
  // its beginning is enough.
  auto cmdline = File::OpenForReading(proc_dir + "/cmdline");
  if (!cmdline) return names;
  char buffer[4096];
  auto n = cmdline->Read(buffer);
  if (!n || *n == 0) return names;
  const std::string_view text(buffer, *n);
  std::string first = BaseName(text.substr(0, text.find('\0')));
  if (!first.empty() && std::find(names.begin(), names.end(), first) == names.end()) {
    names.push_back(std::move(first));
  }
  return names;
}

std::optional<std::uint32_t> PidOf(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat), or "" when
// it cannot be read: with the id, it names one process.
std::string StartTimeOf(std::uint32_t pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return "";
  // The command name in parentheses may hold spaces and parentheses: count after the last ')'.
  std::size_t at = stat->rfind(')');
  if (at == std::string::npos) return "";
  for (int field = 2; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return "";
  }
  const std::size_t end = stat->find(' ', at + 1);
  return stat->substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

}  // namespace

core::Result<std::vector<ProcessEntry>> ListProcesses() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return core::FailWrap("failed to create process snapshot", ErrnoError(errno));
  std::vector<ProcessEntry> entries;
  errno = 0;
  while (const dirent* item = ::readdir(proc)) {
    const auto pid = PidOf(item->d_name);
    if (!pid) continue;
    // A process that ends meanwhile has no names left and is skipped.
    std::vector<std::string> names = NamesOf(std::string("/proc/") + item->d_name);
    if (!names.empty()) entries.push_back({*pid, std::move(names)});
  }
  ::closedir(proc);
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return entries;
}

bool IsOwnProcess(std::uint32_t pid) {
  auto status = ReadFile(fmt::format("/proc/{}/status", pid), 64 * 1024);
  if (!status) return false;
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
  const std::size_t line = status->find("\nUid:");
  if (line == std::string::npos) return false;
  std::size_t at = line + 5;
  while (at < status->size() && ((*status)[at] == '\t' || (*status)[at] == ' ')) ++at;
  uid_t real = 0;
  const char* begin = status->data() + at;
  const char* end = status->data() + status->size();
  const auto [next, ec] = std::from_chars(begin, end, real);
  return ec == std::errc() && next != begin && real == ::getuid();
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pid_(std::exchange(other.pid_, 0)),
      start_time_(std::exchange(other.start_time_, "")) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    start_time_ = std::exchange(other.start_time_, "");
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<ProcessHandle> ProcessHandle::OpenToTerminate(std::uint32_t pid) {
  ProcessHandle handle;
  handle.pid_ = pid;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0 && errno == ENOSYS) {
    // A kernel without pidfd: the start time tells the process from a later one with its id.
    handle.start_time_ = StartTimeOf(pid);
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return core::Fail(ErrnoError(errno));
    if (handle.start_time_.empty()) return core::Fail(ErrnoError(ESRCH));
    return handle;
  }
  if (fd < 0) return core::Fail(ErrnoError(errno));
  handle.fd_ = static_cast<int>(fd);
  // Signal 0 asks only whether this user may signal it, as OpenProcess checks the right to end.
  if (::syscall(SYS_pidfd_send_signal, handle.fd_, 0, nullptr, 0) != 0) {
    return core::Fail(ErrnoError(errno));
  }
  return handle;
}

bool ProcessHandle::IsOwnAndNamed(std::string_view name) const {
  if (fd_ < 0 && start_time_.empty()) return false;
  // With a pidfd the process cannot be replaced under its id while it lives; without, a second
  // read of its start time tells it from a later one.
  if (fd_ < 0 && StartTimeOf(pid_) != start_time_) return false;
  const std::vector<std::string> names = NamesOf(fmt::format("/proc/{}", pid_));
  const bool named = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return core::EqualFold(n, name); });
  if (!named || !IsOwnProcess(pid_)) return false;
  // Still alive after the reads: they described this process, not a successor.
  if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0;
  return StartTimeOf(pid_) == start_time_;
}

core::Status ProcessHandle::Terminate() {
  if (fd_ < 0 && start_time_.empty()) return core::Fail("process not open");
  if (fd_ < 0) {
    if (StartTimeOf(pid_) != start_time_) return core::Fail(ErrnoError(ESRCH));
    if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return core::Fail(ErrnoError(errno));
    return core::Ok();
  }
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) {
    return core::Fail(ErrnoError(errno));
  }
  return core::Ok();
}

}  // namespace platform
