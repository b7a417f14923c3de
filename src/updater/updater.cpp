#include "updater/updater.hpp"

#include <algorithm>
#include <system_error>

#include "logger/logger.hpp"
#include "updater/internal/leg.hpp"

namespace updater {

using patchlist::Entry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxAttempts = 4;

// A delay as the log shows it: "1s", "2s", "1.5s", "250ms".
std::string FormatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

// How log lines name an entry: a private entry's File is not read, so its LocalPath names it.
const std::string& DisplayName(const Entry& entry) {
  return entry.IsPrivate || entry.File.empty() ? entry.LocalPath : entry.File;
}

}  // namespace

Service::Service(const manifest::Service& manifest, manifest::Store& store, Options options)
    : manifest_svc_(manifest),
      store_(store),
      options_(std::move(options)),
      client_(options_.client) {}

Service::~Service() {
  Shutdown();
}

void Service::Shutdown() {
  std::lock_guard once(shutdown_mu_);
  shutting_down_.store(true, std::memory_order_release);
  cancel_.Cancel();
  limiter_.Stop();  // a paced read gives way at once
  { std::lock_guard lock(sleep_mu_); }
  sleep_cv_.notify_all();
  std::vector<std::shared_ptr<Leg>> legs;
  {
    // A start that got the lock first has pushed its leg by now; any later one is refused.
    std::unique_lock lock(mu_);
    legs.swap(legs_);
  }
  for (auto& leg : legs) {
    if (leg->worker.joinable()) leg->worker.join();
    StopEmitter(*leg);
  }
  // Each worker flushed as it ended; this catches a flush that failed then.
  FlushManifest(/*only_if_due=*/false);
  // Every thread that could emit has ended; nothing reaches the host after this.
  emitter_.store(nullptr, std::memory_order_release);
}

void Service::SetContext(core::Emitter* emitter) {
  std::lock_guard once(shutdown_mu_);
  if (ShuttingDown()) return;
  emitter_.store(emitter, std::memory_order_release);
}

core::Status Service::RefuseStartLocked() const {
  if (ShuttingDown()) return core::Fail("the launcher is shutting down");
  // A run in its final rescan (completed, worker still busy) still counts as in progress: a new
  // run must not write files while the folder is being hashed, nor be cleared by the old worker.
  if (session_ &&
      (session_->Status == RunState::kDownloading || session_->Status == RunState::kCompleted)) {
    return core::Fail("update already in progress");
  }
  return {};
}

core::Status Service::StartUpdate(std::vector<Entry> entries, const std::string& game_folder) {
  {
    std::shared_lock lock(mu_);
    RETURN_IF_ERROR(RefuseStartLocked());
  }
  // Looks at the disk, so not under the lock; the run's state is checked again below.
  if (auto space = CheckDiskSpace(entries, game_folder); !space) {
    logger::Errorf("Failed to start update: {}", space.error());
    return space;
  }
  std::unique_lock lock(mu_);
  RETURN_IF_ERROR(RefuseStartLocked());
  UpdateSession session;
  session.Files = std::move(entries);
  session.Status = RunState::kDownloading;
  for (const Entry& e : session.Files) session.TotalBytes += e.Size;
  session.StartTime = Clock::now();
  session_ = std::move(session);
  ++session_id_;
  logger::Infof("Starting update: {} files, {:.2f} MB total", session_->Files.size(),
                static_cast<double>(session_->TotalBytes) / 1024 / 1024);
  if (auto launched = LaunchLocked(game_folder); !launched) {
    // Never left "downloading" without a worker: that would refuse every later start.
    session_->Status = RunState::kError;
    session_->ErrorMessage = launched.error().message();
    logger::Errorf("Failed to start update: {}", launched.error());
    return launched;
  }
  // Under the lock, so that it precedes every event of the new worker.
  EmitStatus("downloading");
  return {};
}

core::Status Service::PauseUpdate() {
  std::unique_lock lock(mu_);
  if (session_ && session_->Status == RunState::kDownloading) {
    session_->PauseRequested = true;
    logger::Info("Pause requested - will pause after current file");
    return {};
  }
  return core::Fail("no active download to pause");
}

core::Status Service::ResumeUpdate(const std::string& game_folder) {
  std::vector<Entry> remaining;
  std::uint64_t paused_run = 0;
  {
    std::shared_lock lock(mu_);
    RETURN_IF_ERROR(RefuseResumeLocked());
    const auto& files = session_->Files;
    remaining.assign(
        files.begin() + std::min<std::ptrdiff_t>(session_->CurrentIndex, std::ssize(files)),
        files.end());
    paused_run = session_id_;
  }
  if (auto space = CheckDiskSpace(remaining, game_folder); !space) {
    logger::Errorf("Failed to resume update: {}", space.error());
    return space;  // still paused: the player can make room and resume
  }
  std::unique_lock lock(mu_);
  RETURN_IF_ERROR(RefuseResumeLocked());
  // Another start or resume got in while the disk was looked at.
  if (session_id_ != paused_run) return core::Fail("no paused download to resume");
  if (auto launched = LaunchLocked(game_folder); !launched) {
    logger::Errorf("Failed to resume update: {}", launched.error());
    return launched;  // still paused: a later resume may succeed
  }
  session_->Status = RunState::kDownloading;
  session_->PauseRequested = false;
  logger::Info("Resuming update");
  EmitStatus("downloading");
  return {};
}

core::Status Service::RefuseResumeLocked() const {
  if (ShuttingDown()) return core::Fail("the launcher is shutting down");
  if (!session_ || session_->Status != RunState::kPaused) {
    return core::Fail("no paused download to resume");
  }
  return {};
}

RunState Service::GetStatus() const {
  std::shared_lock lock(mu_);
  return session_ ? session_->Status : RunState::kIdle;
}

void Service::SetSpeedLimit(std::int64_t bytes_per_second) {
  const std::int64_t rate = std::max<std::int64_t>(bytes_per_second, 0);
  if (rate == limiter_.rate()) return;
  limiter_.SetRate(rate);
  if (rate == 0) {
    logger::Info("Download speed limit off");
  } else {
    logger::Infof("Download speed limit set to {:.2f} MB/s",
                  static_cast<double>(rate) / 1024 / 1024);
  }
}

std::int64_t Service::SpeedLimit() const {
  return limiter_.rate();
}

std::optional<UpdateSession> Service::SessionSnapshot() const {
  std::shared_lock lock(mu_);
  return session_;
}

void Service::JoinFinishedLegsLocked() {
  // Legs whose worker has finished are joined now (at once: they only have to return).
  std::erase_if(legs_, [this](const std::shared_ptr<Leg>& leg) {
    if (!leg->done.load(std::memory_order_acquire)) return false;
    leg->worker.join();
    StopEmitter(*leg);
    return true;
  });
}

core::Status Service::LaunchLocked(const std::string& game_folder) {
  JoinFinishedLegsLocked();
  auto leg = std::make_shared<Leg>();
  leg->session_id = session_id_;
  leg->game_folder = game_folder;
  try {
    leg->emitter = std::thread([this, l = leg.get()] { ProgressEmitter(*l); });
    leg->worker = std::thread([this, leg] { DownloadWorker(leg); });
  } catch (const std::system_error& e) {
    StopEmitter(*leg);  // joins the emitter if it did start
    return core::FailWrap("failed to start the download worker", core::Error(e.what()));
  }
  legs_.push_back(std::move(leg));
  return {};
}

void Service::Pause(std::chrono::milliseconds delay) {
  if (options_.sleep) {
    options_.sleep(delay);
    return;
  }
  std::unique_lock lock(sleep_mu_);
  sleep_cv_.wait_for(lock, delay, [this] { return ShuttingDown(); });
}

// ---- the worker --------------------------------------------------------------------------------

void Service::DownloadWorker(std::shared_ptr<Leg> leg) {
  for (;;) {
    const Step step = NextStep(*leg);
    if (step.kind == Step::Kind::kStop) break;
    if (step.kind == Step::Kind::kFinish) {
      FinishRun(*leg);
      break;
    }
    if (step.kind == Step::Kind::kFolder) continue;
    if (auto downloaded = DownloadWithRetries(step, *leg); !downloaded) {
      // A transfer cut short by the shut-down is no failure of the file.
      if (!ShuttingDown()) FailRun(step, downloaded.error(), *leg);
      break;
    }
    FinishFile(step, *leg);
  }
  EndLeg(*leg);
}

Service::Step Service::NextStep(Leg& leg) {
  std::unique_lock lock(mu_);
  if (!session_ || session_id_ != leg.session_id || ShuttingDown()) return {};
  UpdateSession& s = *session_;
  // Before the completion test: a pause requested during the last file ends in paused.
  if (s.PauseRequested) {
    s.Status = RunState::kPaused;
    s.PauseRequested = false;
    logger::Info("Download paused");
    // The leg's progress ends before its last status event, and the event is sent under the
    // lock, so that a resume's "downloading" cannot overtake it.
    StopEmitter(leg);
    EmitStatus("paused");
    return {};
  }
  if (s.CurrentIndex >= static_cast<int>(s.Files.size())) {
    s.Status = RunState::kCompleted;
    return {.kind = Step::Kind::kFinish};
  }
  Step step{.kind = Step::Kind::kFile,
            .entry = s.Files[static_cast<std::size_t>(s.CurrentIndex)],
            .index = s.CurrentIndex,
            .total = static_cast<int>(s.Files.size()),
            .downloaded_before = s.DownloadedBytes};
  if (step.entry.Folder) {
    // Nothing is downloaded, made or logged for a folder.
    ++s.CurrentIndex;
    step.kind = Step::Kind::kFolder;
  }
  return step;
}

core::Status Service::DownloadWithRetries(const Step& step, Leg& leg) {
  const Entry& entry = step.entry;
  logger::Infof("Downloading file {}/{}: {} from {}", step.index + 1, step.total, entry.LocalPath,
                entry.FullPath);
  for (int attempt = 1;; ++attempt) {
    auto result = DownloadFile(entry, leg);
    if (result || ShuttingDown() || attempt == kMaxAttempts) return result;
    const auto delay = options_.retry_base_delay * (1 << (attempt - 1));
    logger::Warnf("Download attempt {}/{} failed for {}: {}. Retrying in {}...", attempt,
                  kMaxAttempts, DisplayName(entry), result.error(), FormatDelay(delay));
    // The files finished before this one reach the disk now, not after the retries.
    FlushManifest(/*only_if_due=*/false);
    Pause(delay);
    if (ShuttingDown()) return result;
    // The failed attempt's bytes no longer count: start the speed history afresh so that the
    // speed never turns negative.
    std::unique_lock lock(mu_);
    if (session_ && session_id_ == leg.session_id) session_->SpeedSamples.clear();
  }
}

void Service::FinishFile(const Step& step, Leg& leg) {
  {
    std::unique_lock lock(mu_);
    if (!session_ || session_id_ != leg.session_id) return;
    ++session_->CurrentIndex;
    // The listed size, whatever the progress had shown.
    session_->DownloadedBytes = step.downloaded_before + step.entry.Size;
    session_->KeptBytes += leg.kept_in_attempt;
  }
  logger::Infof("Successfully downloaded: {}", step.entry.LocalPath);
  UpdateManifestEntry(step.entry);
}

void Service::FailRun(const Step& step, const core::Error& error, Leg& leg) {
  const Entry& entry = step.entry;
  logger::Errorf("Download failed for {} after {} attempts: {}", DisplayName(entry), kMaxAttempts,
                 error);
  std::unique_lock lock(mu_);
  if (!session_ || session_id_ != leg.session_id) return;
  UpdateSession& s = *session_;
  s.Status = RunState::kError;
  s.ErrorMessage = error.message();
  s.ErrorFile = entry.LocalPath;
  // The page learns which file failed and why in a last record, before it hears that the run
  // ended; the leg's own progress has stopped by then, so nothing follows the status event.
  FileProgress last;
  last.FileName = entry.LocalPath;
  last.FileIndex = step.index + 1;
  last.TotalFiles = step.total;
  last.TotalFileSize = entry.Size;
  last.DownloadedBytes = s.DownloadedBytes;
  last.TotalBytes = s.TotalBytes;
  last.Status = "error";
  last.Error = error.message();
  StopEmitter(leg);
  EmitProgress(last);
  EmitStatus("error");
}

void Service::FinishRun(Leg& leg) {
  logger::Info("All downloads completed, updating manifest");
  EmitStatus("finalizing");
  UpdateManifest(leg.game_folder);
  StopEmitter(leg);
  if (ShuttingDown()) return;
  std::unique_lock lock(mu_);
  EmitStatus("completed");
  // Only this run's session is cleared; a newer one is never touched.
  if (session_ && session_id_ == leg.session_id) session_.reset();
}

void Service::EndLeg(Leg& leg) {
  // Records that still wait for their write are written when the leg ends.
  FlushManifest(/*only_if_due=*/false);
  StopEmitter(leg);
  leg.done.store(true, std::memory_order_release);
}

// ---- the manifest ------------------------------------------------------------------------------

void Service::UpdateManifestEntry(const Entry& entry) {
  auto failure = store_.RecordFile(entry);
  if (!failure) return;
  if (failure->stage == manifest::Store::RecordFailure::Stage::kLoad) {
    logger::Warnf("Failed to load manifest for update: {}", failure->error);
  } else {
    logger::Warnf("Failed to save manifest after file download: {}", failure->error);
  }
}

void Service::FlushManifest(bool only_if_due) {
  auto flushed = only_if_due ? store_.FlushIfDue() : store_.Flush();
  if (!flushed) logger::Warnf("Failed to save manifest after file download: {}", flushed.error());
}

void Service::UpdateManifest(const std::string& game_folder) {
  logger::Info("Updating local manifest after successful downloads");
  // Ended early when the engine shuts down: hashing a large folder must not hold up the exit.
  // Files this run wrote, and files the check hashed, are not read again while they are unchanged.
  auto scanned = manifest_svc_.ScanAndCreateManifest(
      game_folder,
      manifest::ScanOptions{
          .stop = &shutting_down_, .digests = &store_.digests(), .reuse_digests = true});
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
