#include "logger/logger.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/files.hpp"

namespace logger {
namespace {

int open_append(const std::string& path) {
#ifdef _WIN32
  return ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
}

int write_all(int fd, std::string_view data) {
#ifdef _WIN32
  return ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
#else
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
#endif
}

int close_fd(int fd) {
#ifdef _WIN32
  return ::_close(fd);
#else
  return ::close(fd);
#endif
}

std::mutex g_init_mu;
bool g_initialized = false;
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}] {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis, message);
}

core::Result<std::unique_ptr<Logger>> Logger::New(bool enabled, const std::string& dir) {
  if (!enabled) return std::unique_ptr<Logger>(new Logger(false, -1, ""));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail_wrap("failed to create log directory", platform::ErrorFrom(ec));
  std::string path = (std::filesystem::path(dir) / "launcher.log").string();
  const int fd = open_append(path);
  if (fd < 0) return core::fail_wrap("failed to open log file", platform::ErrnoError(errno));
  return std::unique_ptr<Logger>(new Logger(true, fd, std::move(path)));
}

Logger::~Logger() {
  if (fd_ >= 0) close_fd(fd_);
}

void Logger::log(std::string_view message) {
  std::shared_lock lock(mu_);
  if (!enabled_ || fd_ < 0) return;
  // One write per line; a failed write loses the line and nothing else.
  (void)write_all(fd_, FormatLine(std::chrono::system_clock::now(), message));
}

void Logger::SetEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
}

std::string Logger::GetLogFilePath() const {
  std::shared_lock lock(mu_);
  return filePath_;
}

core::Status Logger::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return {};
  // Forget the descriptor first: a later line must never reach whatever file reuses its number.
  const int fd = fd_;
  fd_ = -1;
  if (close_fd(fd) != 0) return core::fail(platform::ErrnoError(errno));
  return {};
}

core::Status Init(bool enabled, const std::string& dir) {
  std::lock_guard lock(g_init_mu);
  if (g_initialized) return {};
  g_initialized = true;
  ASSIGN_OR_RETURN(auto created, Logger::New(enabled, dir));
  // The process-wide logger lives until the process ends.
  g_logger.store(created.release(), std::memory_order_release);
  return {};
}

core::Status Close() {
  if (Logger* l = Get()) return l->Close();
  return {};
}

Logger* Get() {
  return g_logger.load(std::memory_order_acquire);
}

void Info(std::string_view message) {
  if (Logger* l = Get()) l->Info(message);
}
void Warn(std::string_view message) {
  if (Logger* l = Get()) l->Warn(message);
}
void Error(std::string_view message) {
  if (Logger* l = Get()) l->Error(message);
}

namespace testing {
void Reset() {
  std::lock_guard lock(g_init_mu);
  g_initialized = false;
  // Tests that reset the logger make sure no other thread still logs.
  delete g_logger.exchange(nullptr, std::memory_order_acq_rel);
}
}  // namespace testing

}  // namespace logger
