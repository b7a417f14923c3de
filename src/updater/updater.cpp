#include "updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#ifdef _WIN32
#include <cstdio>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/digest.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"

namespace updater {

namespace fs = std::filesystem;
using patchlist::Entry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxAttempts = 4;
constexpr std::size_t kMaxSpeedSamples = 50;
constexpr auto kSpeedWindow = std::chrono::seconds(5);
constexpr std::size_t kWriteBuffer = 256 * 1024;

// A delay as the log shows it: "1s", "2s", "1.5s", "250ms".
std::string formatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The ".tmp" file a download streams into.
class TempFile {
 public:
  ~TempFile() { Close(); }

  core::Status Open(const fs::path& path) {
#ifdef _WIN32
    file_ = _wfopen(path.c_str(), L"w+b");
    if (file_ == nullptr) return core::fail(platform::ErrnoError(errno));
#else
    // Never through a symbolic link someone left at the temporary name.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return core::fail(platform::ErrnoError(errno));
#endif
    return {};
  }

  core::Status Write(std::string_view data) {
#ifdef _WIN32
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
      return core::fail(platform::ErrnoError(errno));
    }
#else
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(platform::ErrnoError(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
#endif
    return {};
  }

  core::Status Close() {
#ifdef _WIN32
    if (file_ == nullptr) return {};
    const int rc = std::fclose(file_);
    file_ = nullptr;
#else
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
#endif
    if (rc != 0) return core::fail(platform::ErrnoError(errno));
    return {};
  }

 private:
#ifdef _WIN32
  std::FILE* file_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace

// One stretch of a run: its worker, its progress emitter and the two signals between them (the
// newest progress record, and the stop).
struct Service::Stretch {
  std::uint64_t sessionId = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<FileProgress> latest;  // the newest record; the emitter sends it at each tick
  bool stop = false;
  bool emitterJoined = false;
  // The worker's own: folders it has checked and made in this stretch, and its write buffer.
  std::unordered_set<std::string> realFolders;
  std::string writeBuffer;
  std::thread worker;
  std::thread emitter;
  std::atomic<bool> done{false};  // the worker has nothing left to do but return
};

std::string String(Status status) {
  switch (status) {
    case Status::kIdle:
      return "idle";
    case Status::kDownloading:
      return "downloading";
    case Status::kPaused:
      return "paused";
    case Status::kCompleted:
      return "completed";
    case Status::kError:
      return "error";
  }
  return "unknown";
}

core::json::Value ToJson(const FileProgress& p) {
  core::json::Value v = core::json::Value::object();
  v["file_name"] = p.FileName;
  v["file_index"] = p.FileIndex;
  v["total_files"] = p.TotalFiles;
  v["current_file_size"] = p.CurrentFileSize;
  v["total_file_size"] = p.TotalFileSize;
  v["downloaded_bytes"] = p.DownloadedBytes;
  v["total_bytes"] = p.TotalBytes;
  v["speed"] = p.Speed;
  v["eta"] = p.ETA;
  v["status"] = p.Status;
  if (!p.Error.empty()) v["error"] = p.Error;
  return v;
}

void AddSpeedSample(std::vector<SpeedSample>& samples, SpeedSample sample) {
  samples.push_back(sample);
  if (samples.size() > kMaxSpeedSamples) samples.erase(samples.begin());
}

std::int64_t AverageSpeed(const std::vector<SpeedSample>& samples, Clock::time_point now) {
  if (samples.size() < 2) return 0;
  const auto cutoff = now - kSpeedWindow;
  auto first = std::find_if(samples.begin(), samples.end(),
                            [&](const SpeedSample& s) { return s.Timestamp > cutoff; });
  if (std::distance(first, samples.end()) < 2) return 0;
  const SpeedSample& oldest = *first;
  const SpeedSample& newest = samples.back();
  const double elapsed = secondsBetween(oldest.Timestamp, newest.Timestamp);
  if (elapsed <= 0) return 0;
  const auto speed =
      static_cast<std::int64_t>(static_cast<double>(newest.Bytes - oldest.Bytes) / elapsed);
  return std::max<std::int64_t>(speed, 0);
}

std::int64_t EstimateSeconds(std::int64_t total, std::int64_t done, double elapsed) {
  if (done <= 0 || elapsed <= 0) return 0;
  const double rate = static_cast<double>(done) / elapsed;
  if (rate <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(total - done) / rate);
}

std::chrono::seconds Service::TimeoutFor(std::int64_t size) {
  return std::chrono::seconds(std::clamp<std::int64_t>(size / 102400, 30, 1800));
}

core::Result<fs::path> Service::ResolveLocalPath(
    const std::string& gameFolder, const std::string& localPath,
    const std::unordered_set<std::string>* realFolders) {
  auto refuse = [&](std::string_view why) {
    return core::fail(core::Error(
        fmt::format("refused to write \"{}\" outside the game folder: {}", localPath, why),
        core::ErrorCode::kInvalidInput));
  };
  if (localPath.empty()) return refuse("the path is empty");
  if (localPath.front() == '/' || localPath.front() == '\\') return refuse("the path is absolute");
  if (localPath.size() >= 2 && localPath[1] == ':' &&
      ((localPath[0] >= 'A' && localPath[0] <= 'Z') ||
       (localPath[0] >= 'a' && localPath[0] <= 'z'))) {
    return refuse("the path names a drive");
  }
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= localPath.size()) {
    const std::size_t end = localPath.find_first_of("/\\", start);
    std::string element =
        localPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (element == "..") return refuse("the path has a \"..\" element");
    if (!element.empty() && element != ".") elements.push_back(std::move(element));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (elements.empty()) return refuse("the path names no file");

  fs::path path = gameFolder;
  if (realFolders != nullptr) {
    fs::path target = path;
    for (const std::string& element : elements) target /= element;
    if (realFolders->contains(target.parent_path().string())) return target;
  }
  // Every folder between the game folder and the file must be a real folder: a symbolic link
  // there would carry the write elsewhere.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    path /= elements[i];
    if (i + 1 == elements.size()) break;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::symlink) {
      return refuse(fmt::format("\"{}\" is a symbolic link", path.string()));
    }
    if (status.type() == fs::file_type::not_found) {
      // Nothing further down exists yet; the download creates real folders.
      for (std::size_t j = i + 1; j < elements.size(); ++j) path /= elements[j];
      break;
    }
  }
  return path;
}

Service::Service(const manifest::Service& manifest, manifest::Store& store, Options options)
    : manifestSvc_(manifest),
      store_(store),
      options_(std::move(options)),
      client_(options_.client) {}

Service::~Service() {
  Shutdown();
}

void Service::Shutdown() {
  shuttingDown_.store(true, std::memory_order_release);
  cancel_.Cancel();
  { std::lock_guard lock(sleepMu_); }
  sleepCv_.notify_all();
  std::vector<std::shared_ptr<Stretch>> stretches;
  {
    std::unique_lock lock(mu_);
    stretches.swap(stretches_);
  }
  for (auto& stretch : stretches) {
    if (stretch->worker.joinable()) stretch->worker.join();
    stopEmitter(*stretch);
  }
  // Every thread that could emit has ended; nothing reaches the host after this.
  ctx_.store(nullptr, std::memory_order_release);
}

void Service::SetContext(core::Emitter* ctx) {
  ctx_.store(ctx, std::memory_order_release);
}

void Service::emitStatus(const char* status) {
  if (core::Emitter* emitter = ctx_.load(std::memory_order_acquire)) {
    emitter->Emit("update_status", core::json::Value(status));
  }
}

core::Status Service::StartUpdate(std::vector<Entry> entries, const std::string& gameFolder) {
  std::unique_lock lock(mu_);
  if (shuttingDown()) return core::fail("the launcher is shutting down");
  // A run in its final rescan (completed, worker still busy) still counts as in progress: a new
  // run must not write files while the folder is being hashed, nor be cleared by the old worker.
  if (session_ &&
      (session_->Status == Status::kDownloading || session_->Status == Status::kCompleted)) {
    return core::fail("update already in progress");
  }
  UpdateSession session;
  session.Files = std::move(entries);
  session.Status = Status::kDownloading;
  for (const Entry& e : session.Files) session.TotalBytes += e.Size;
  session.StartTime = Clock::now();
  session_ = std::move(session);
  ++sessionId_;
  logger::Infof("Starting update: {} files, {:.2f} MB total", session_->Files.size(),
                static_cast<double>(session_->TotalBytes) / 1024 / 1024);
  launchLocked(gameFolder);
  // Under the lock, so that it precedes every event of the new worker.
  emitStatus("downloading");
  return {};
}

core::Status Service::PauseUpdate() {
  std::unique_lock lock(mu_);
  if (session_ && session_->Status == Status::kDownloading) {
    session_->PauseRequested = true;
    logger::Info("Pause requested - will pause after current file");
    return {};
  }
  return core::fail("no active download to pause");
}

core::Status Service::ResumeUpdate(const std::string& gameFolder) {
  std::unique_lock lock(mu_);
  if (!session_ || session_->Status != Status::kPaused) {
    return core::fail("no paused download to resume");
  }
  session_->Status = Status::kDownloading;
  session_->PauseRequested = false;
  logger::Info("Resuming update");
  launchLocked(gameFolder);
  emitStatus("downloading");
  return {};
}

Status Service::GetStatus() const {
  std::shared_lock lock(mu_);
  return session_ ? session_->Status : Status::kIdle;
}

std::optional<UpdateSession> Service::SessionSnapshot() const {
  std::shared_lock lock(mu_);
  return session_;
}

void Service::launchLocked(const std::string& gameFolder) {
  // Stretches whose worker has finished are joined now (at once: they only have to return).
  std::erase_if(stretches_, [this](const std::shared_ptr<Stretch>& s) {
    if (!s->done.load(std::memory_order_acquire)) return false;
    s->worker.join();
    stopEmitter(*s);
    return true;
  });
  auto stretch = std::make_shared<Stretch>();
  stretch->sessionId = sessionId_;
  stretch->emitter = std::thread([this, s = stretch.get()] { progressEmitter(*s); });
  stretch->worker =
      std::thread([this, stretch, gameFolder] { downloadWorker(stretch, gameFolder); });
  stretches_.push_back(std::move(stretch));
}

void Service::stopEmitter(Stretch& stretch) {
  {
    std::lock_guard lock(stretch.mu);
    if (stretch.emitterJoined) return;
    stretch.stop = true;
    stretch.emitterJoined = true;
  }
  stretch.cv.notify_all();
  if (stretch.emitter.joinable()) stretch.emitter.join();
}

void Service::pause(std::chrono::milliseconds delay) {
  if (options_.sleep) {
    options_.sleep(delay);
    return;
  }
  std::unique_lock lock(sleepMu_);
  sleepCv_.wait_for(lock, delay, [this] { return shuttingDown(); });
}

void Service::downloadWorker(std::shared_ptr<Stretch> stretch, std::string gameFolder) {
  Stretch& st = *stretch;
  for (;;) {
    Entry entry;
    int index = 0;
    int total = 0;
    std::int64_t downloadedBefore = 0;
    bool finalize = false;
    {
      std::unique_lock lock(mu_);
      if (!session_ || sessionId_ != st.sessionId || shuttingDown()) break;
      UpdateSession& s = *session_;
      if (s.PauseRequested) {
        s.Status = Status::kPaused;
        s.PauseRequested = false;
        logger::Info("Download paused");
        // The stretch's progress ends before its last status event, and the event is sent
        // under the lock, so that a resume's "downloading" cannot overtake it.
        stopEmitter(st);
        emitStatus("paused");
        break;
      }
      if (s.CurrentIndex >= static_cast<int>(s.Files.size())) {
        s.Status = Status::kCompleted;
        finalize = true;
      } else {
        entry = s.Files[static_cast<std::size_t>(s.CurrentIndex)];
        index = s.CurrentIndex;
        total = static_cast<int>(s.Files.size());
        downloadedBefore = s.DownloadedBytes;
      }
    }

    if (finalize) {
      logger::Info("All downloads completed, updating manifest");
      emitStatus("finalizing");
      updateManifest(gameFolder);
      stopEmitter(st);
      if (shuttingDown()) break;
      std::unique_lock lock(mu_);
      emitStatus("completed");
      // Only this run's session is cleared; a newer one is never touched.
      if (session_ && sessionId_ == st.sessionId) session_.reset();
      break;
    }

    if (entry.Folder) {
      std::unique_lock lock(mu_);
      if (session_ && sessionId_ == st.sessionId) ++session_->CurrentIndex;
      continue;
    }

    logger::Infof("Downloading file {}/{}: {} from {}", index + 1, total, entry.LocalPath,
                  entry.FullPath);
    bool succeeded = false;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      auto result = downloadFile(gameFolder, entry, st);
      if (result) {
        succeeded = true;
        break;
      }
      if (shuttingDown()) break;
      if (attempt < kMaxAttempts) {
        const auto delay = options_.retryBaseDelay * (1 << (attempt - 1));
        logger::Warnf("Download attempt {}/{} failed for {}: {}. Retrying in {}...", attempt,
                      kMaxAttempts, entry.File, result.error(), formatDelay(delay));
        pause(delay);
        if (shuttingDown()) break;
        // The failed attempt's bytes no longer count: start the speed history afresh so that
        // the speed never turns negative.
        std::unique_lock lock(mu_);
        if (session_ && sessionId_ == st.sessionId) session_->SpeedSamples.clear();
        continue;
      }
      std::unique_lock lock(mu_);
      if (session_ && sessionId_ == st.sessionId) {
        session_->Status = Status::kError;
        session_->ErrorMessage = result.error().message();
      }
      logger::Errorf("Download failed for {} after {} attempts: {}", entry.File, kMaxAttempts,
                     result.error());
      stopEmitter(st);
      emitStatus("error");
    }
    if (!succeeded) break;

    {
      std::unique_lock lock(mu_);
      if (!session_ || sessionId_ != st.sessionId) break;
      ++session_->CurrentIndex;
      session_->DownloadedBytes = downloadedBefore + entry.Size;
    }
    logger::Infof("Successfully downloaded: {}", entry.LocalPath);
    updateManifestEntry(entry);
  }

  // Records that still wait for their write are written when the stretch ends.
  if (auto status = store_.Flush(); !status) {
    logger::Warnf("Failed to save manifest after file download: {}", status.error());
  }
  stopEmitter(st);
  st.done.store(true, std::memory_order_release);
}

// Streams the answer into the temporary file and the digest at once, and reports progress.
class DownloadSink : public net::ResponseSink {
 public:
  // `buffer` is the worker's, reused from file to file.
  DownloadSink(std::function<void(std::int64_t)> progress, fs::path temp, std::string& buffer)
      : progress_(std::move(progress)), temp_(std::move(temp)), buffer_(buffer) {
    buffer_.clear();
    buffer_.reserve(kWriteBuffer);
  }

  core::Status OnStart(long status, const net::Headers&, std::int64_t) override {
    if (status != 200) {
      return fail(core::Error(fmt::format("unexpected status code: {}", status),
                              core::ErrorCode::kHttpStatus));
    }
    if (auto opened = file_.Open(temp_); !opened) {
      return fail(core::Error::wrap("failed to create temp file", opened.error()));
    }
    opened_ = true;
    return {};
  }

  core::Status OnData(std::string_view chunk) override {
    sha_.Update(chunk);
    buffer_.append(chunk);
    if (buffer_.size() >= kWriteBuffer) RETURN_IF_ERROR(flush());
    bytes_ += static_cast<std::int64_t>(chunk.size());
    progress_(bytes_);
    return {};
  }

  // Writes what is buffered and closes the file.
  core::Status Finish() {
    RETURN_IF_ERROR(flush());
    if (auto closed = file_.Close(); !closed) {
      return core::fail(core::Error::wrap("failed to write to file", closed.error()));
    }
    return {};
  }

  void Abandon() { core::ignore_error(file_.Close()); }
  // Whether the temporary file was made (it may be closed again since).
  bool fileOpened() const { return opened_; }
  // The sink's own failure, if the exchange was stopped by it.
  const std::optional<core::Error>& error() const { return error_; }
  std::string Digest() { return sha_.HexDigest(); }

 private:
  core::Status fail(core::Error error) {
    error_ = error;
    return core::fail(std::move(error));
  }
  core::Status flush() {
    if (buffer_.empty()) return {};
    if (auto written = file_.Write(buffer_); !written) {
      return fail(core::Error::wrap("failed to write to file", written.error()));
    }
    buffer_.clear();
    return {};
  }

  std::function<void(std::int64_t)> progress_;
  fs::path temp_;
  TempFile file_;
  bool opened_ = false;
  core::Digest sha_{core::Digest::kSha1};
  std::string& buffer_;
  std::int64_t bytes_ = 0;
  std::optional<core::Error> error_;
};

core::Status Service::downloadFile(const std::string& gameFolder, const Entry& entry,
                                   Stretch& stretch) {
  ASSIGN_OR_RETURN(const fs::path finalPath,
                   ResolveLocalPath(gameFolder, entry.LocalPath, &stretch.realFolders));
  if (std::string folder = finalPath.parent_path().string();
      !stretch.realFolders.contains(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return core::fail_wrap("failed to create directory", platform::ErrorFrom(ec));
    stretch.realFolders.insert(std::move(folder));
  }
  fs::path temp = finalPath;
  temp += ".tmp";
  auto removeTemp = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };

  net::Request request;
  request.url = entry.FullPath;
  request.timeout =
      options_.timeoutFor
          ? options_.timeoutFor(entry.Size)
          : std::chrono::duration_cast<std::chrono::milliseconds>(TimeoutFor(entry.Size));
  request.cancel = &cancel_;
  DownloadSink sink([&](std::int64_t bytes) { reportProgress(bytes, entry, stretch); }, temp,
                    stretch.writeBuffer);
  auto streamed = client_.Stream(request, sink);
  if (!streamed) {
    sink.Abandon();
    // A partial temporary file is of no use to anyone: the next attempt starts from byte 0.
    if (sink.fileOpened() || sink.error()) removeTemp();
    if (sink.error()) return core::fail(*sink.error());
    if (sink.fileOpened()) return core::fail_wrap("failed to read response", streamed.error());
    return core::fail_wrap("failed to download file", streamed.error());
  }
  if (!sink.fileOpened()) {
    // The answer ended without a body being started: only a non-200 status can do that, and the
    // sink has refused it already; anything else is an empty file.
    if (auto opened = sink.OnStart(*streamed, {}, 0); !opened) return core::fail(opened.error());
  }
  if (auto finished = sink.Finish(); !finished) {
    removeTemp();
    return core::fail(finished.error());
  }
  // The digest was taken as the bytes were written; it is checked before the rename.
  if (const std::string got = sink.Digest(); got != entry.SHA1) {
    removeTemp();
    return core::fail_wrap(
        "hash validation failed",
        core::Error(fmt::format("hash mismatch: expected {}, got {}", entry.SHA1, got)));
  }
  std::error_code ec;
  fs::rename(temp, finalPath, ec);
  if (ec) {
    removeTemp();
    return core::fail_wrap("failed to move file to final location", platform::ErrorFrom(ec));
  }
  return {};
}

void Service::reportProgress(std::int64_t attemptBytes, const Entry& entry, Stretch& stretch) {
  FileProgress progress;
  {
    std::unique_lock lock(mu_);
    if (!session_ || sessionId_ != stretch.sessionId) return;
    UpdateSession& s = *session_;
    const std::int64_t running = s.DownloadedBytes + attemptBytes;
    const auto now = Clock::now();
    AddSpeedSample(s.SpeedSamples, {now, running});
    progress.Speed = AverageSpeed(s.SpeedSamples, now);
    progress.ETA = EstimateSeconds(s.TotalBytes, running, secondsBetween(s.StartTime, now));
    progress.FileName = entry.LocalPath;
    progress.FileIndex = s.CurrentIndex + 1;
    progress.TotalFiles = static_cast<int>(s.Files.size());
    progress.CurrentFileSize = attemptBytes;
    progress.TotalFileSize = entry.Size;
    progress.DownloadedBytes = running;
    progress.TotalBytes = s.TotalBytes;
  }
  {
    // The emitter sends the newest record at its next tick; the worker never waits for it.
    std::lock_guard lock(stretch.mu);
    stretch.latest = std::move(progress);
  }
  // Records of a run of small files are written while a long file downloads, not after it.
  if (auto flushed = store_.FlushIfDue(); !flushed) {
    logger::Warnf("Failed to save manifest after file download: {}", flushed.error());
  }
}

void Service::progressEmitter(Stretch& stretch) {
  const auto period = options_.progressPeriod;
  auto next = Clock::now() + period;
  std::unique_lock lock(stretch.mu);
  for (;;) {
    if (stretch.cv.wait_until(lock, next, [&] { return stretch.stop; })) return;
    if (stretch.latest) {
      const FileProgress record = *stretch.latest;
      lock.unlock();
      if (core::Emitter* emitter = ctx_.load(std::memory_order_acquire)) {
        emitter->Emit("download_progress", ToJson(record));
      }
      lock.lock();
    }
    next = std::max(next + period, Clock::now());
  }
}

void Service::updateManifestEntry(const Entry& entry) {
  auto failure = store_.RecordFile(entry);
  if (!failure) return;
  if (failure->stage == manifest::Store::RecordFailure::Stage::kLoad) {
    logger::Warnf("Failed to load manifest for update: {}", failure->error);
  } else {
    logger::Warnf("Failed to save manifest after file download: {}", failure->error);
  }
}

void Service::updateManifest(const std::string& gameFolder) {
  logger::Info("Updating local manifest after successful downloads");
  // Ended early when the engine shuts down: hashing a large folder must not hold up the exit.
  auto scanned = manifestSvc_.ScanAndCreateManifest(gameFolder, &shuttingDown_);
  if (!scanned) {
    logger::Errorf("Failed to scan Game folder for manifest update: {}", scanned.error());
    return;
  }
  if (auto saved = store_.Save(*scanned); !saved) {
    logger::Errorf("Failed to save updated manifest: {}", saved.error());
    return;
  }
  logger::Info("Local manifest updated successfully");
}

}  // namespace updater
