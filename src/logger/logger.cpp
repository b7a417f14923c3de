#include "logger/logger.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/mutex.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace logger {
namespace {

core::Mutex g_init_mu;
bool g_initialized GUARDED_BY(g_init_mu) = false;
std::atomic<Logger*> g_logger{nullptr};

// The message with every control character written out, so that no value in it (a folder name, a
// server's error text) can end the line and start a forged one: a line break as the two characters
// \n, any other C0 control as \xNN.
std::string Escaped(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  const std::tm local = platform::LocalTime(t);
  return fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}] {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis, Escaped(message));
}

core::Result<std::unique_ptr<Logger>> Logger::New(bool enabled, const std::string& dir) {
  if (!enabled) return std::unique_ptr<Logger>(new Logger(false, platform::File(), ""));
  const std::filesystem::path folder = platform::PathFromUtf8(dir);
  RETURN_IF_ERROR(platform::CreateDirectories(folder), "failed to create log directory");
  const std::filesystem::path file_path = folder / "launcher.log";
  // The log holds session ids, paths and user names: for this user's eyes only.
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::OpenForAppend(file_path, platform::NewFileMode::kOwnerOnly),
                   "failed to open log file");
  return std::unique_ptr<Logger>(
      new Logger(true, std::move(file), platform::Utf8FromPath(file_path)));
}

Logger::~Logger() = default;

void Logger::Write(std::string_view message) {
  const std::string line = FormatLine(std::chrono::system_clock::now(), message);
  core::MutexLock lock(mu_);
  recent_.push_back(line);
  if (recent_.size() > kRecentLines) recent_.pop_front();
  if (!enabled_ || !file_.is_open()) return;
  // A failed write loses the line and nothing else.
  core::IgnoreError(file_.WriteAll(line));
}

void Logger::SetEnabled(bool enabled) {
  core::MutexLock lock(mu_);
  enabled_ = enabled;
}

std::vector<std::string> Logger::RecentLines() const {
  core::MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

std::string Logger::GetLogFilePath() const {
  core::MutexLock lock(mu_);
  return file_path_;
}

core::Status Logger::Close() {
  core::MutexLock lock(mu_);
  // Forget the file first: a later line must never reach whatever file reuses its descriptor.
  platform::File closing = std::move(file_);
  return closing.Close();
}

core::Status Init(bool enabled, const std::string& dir) {
  core::MutexLock lock(g_init_mu);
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

std::vector<std::string> RecentLines() {
  if (Logger* l = Get()) return l->RecentLines();
  return {};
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
  core::MutexLock lock(g_init_mu);
  g_initialized = false;
  // Tests that reset the logger make sure no other thread still logs.
  delete g_logger.exchange(nullptr, std::memory_order_acq_rel);
}
}  // namespace testing

}  // namespace logger
