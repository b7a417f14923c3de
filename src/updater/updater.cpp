#include "updater/updater.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "logger/logger.hpp"
#include "updater/internal/leg.hpp"

namespace updater {

using patchlist::Entry;
using Clock = std::chrono::steady_clock;

namespace {}  // namespace

Service::Service(const manifest::Service& manifest, manifest::Store& store, Options options)
    : manifest_svc_(manifest),
      store_(store),
      options_(std::move(options)),
      client_(options_.client) {}

Service::~Service() {
  Shutdown();
}

void Service::Shutdown() {
  core::MutexLock once(shutdown_mu_);
  shutting_down_.store(true, std::memory_order_release);
  cancel_.Cancel();
  limiter_.Stop();  // a paced read gives way at once
  std::vector<std::shared_ptr<Leg>> legs;
  {
    // A start that got the lock first has pushed its leg by now; any later one is refused.
    core::WriterLock lock(mu_);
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
  core::MutexLock once(shutdown_mu_);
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
    core::ReaderLock lock(mu_);
    RETURN_IF_ERROR(RefuseStartLocked());
  }
  // Looks at the disk, so not under the lock; the run's state is checked again below.
  if (auto space = CheckDiskSpace(entries, game_folder); !space) {
    logger::Errorf("Failed to start update: {}", space.error());
    return space;
  }
  std::shared_ptr<Leg> leg;
  std::uint64_t turn = 0;
  {
    core::WriterLock lock(mu_);
    RETURN_IF_ERROR(RefuseStartLocked());
    UpdateSession session;
    session.Files = std::move(entries);
    session.Handled.assign(session.Files.size(), false);
    session.Status = RunState::kDownloading;
    for (const Entry& e : session.Files) session.TotalBytes += e.Size;
    session.StartTime = Clock::now();
    session_ = std::move(session);
    ++session_id_;
    logger::Infof("Starting update: {} files, {:.2f} MB total", session_->Files.size(),
                  static_cast<double>(session_->TotalBytes) / 1024 / 1024);
    auto launched = LaunchLocked(game_folder);
    if (!launched) {
      // Never left "downloading" without a worker: that would refuse every later start.
      session_->Status = RunState::kError;
      session_->ErrorMessage = launched.error().message();
      logger::Errorf("Failed to start update: {}", launched.error());
      return core::Fail(launched.error());
    }
    leg = std::move(*launched);
    turn = TakeTurnLocked();
  }
  // The leg's threads wait for this, so that it precedes every event of the new run.
  Announce(*leg, turn);
  return {};
}

core::Status Service::PauseUpdate() {
  core::WriterLock lock(mu_);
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
    core::ReaderLock lock(mu_);
    RETURN_IF_ERROR(RefuseResumeLocked());
    for (std::size_t i = 0; i < session_->Files.size(); ++i) {
      if (!session_->Handled[i]) remaining.push_back(session_->Files[i]);
    }
    paused_run = session_id_;
  }
  if (auto space = CheckDiskSpace(remaining, game_folder); !space) {
    logger::Errorf("Failed to resume update: {}", space.error());
    return space;  // still paused: the player can make room and resume
  }
  std::shared_ptr<Leg> leg;
  std::uint64_t turn = 0;
  {
    core::WriterLock lock(mu_);
    RETURN_IF_ERROR(RefuseResumeLocked());
    // Another start or resume got in while the disk was looked at.
    if (session_id_ != paused_run) return core::Fail("no paused download to resume");
    auto launched = LaunchLocked(game_folder);
    if (!launched) {
      logger::Errorf("Failed to resume update: {}", launched.error());
      return core::Fail(launched.error());  // still paused: a later resume may succeed
    }
    leg = std::move(*launched);
    session_->Status = RunState::kDownloading;
    session_->PauseRequested = false;
    // The speed and the time left count only what this leg transfers: the paused time and the
    // samples from before it say nothing of the speed now.
    session_->SpeedSamples.clear();
    session_->PausedFor += Clock::now() - session_->PausedAt;
    logger::Info("Resuming update");
    turn = TakeTurnLocked();
  }
  Announce(*leg, turn);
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
  core::ReaderLock lock(mu_);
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
  core::ReaderLock lock(mu_);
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

core::Result<std::shared_ptr<Service::Leg>> Service::LaunchLocked(const std::string& game_folder) {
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
  legs_.push_back(leg);
  return leg;
}

void Service::Announce(Leg& leg, std::uint64_t turn) {
  EmitInTurn(turn, "downloading");
  {
    core::MutexLock lock(leg.mu);
    leg.announced = true;
  }
  leg.cv.NotifyAll();
}

void Service::EmitInTurn(std::uint64_t turn, const char* status, const FileProgress* last) {
  // A host that reacts to an event by starting a run takes the next turn while this thread is
  // still inside the earlier one's Emit: that turn is sent at once, or it would wait for itself.
  static thread_local int emitting = 0;
  if (emitting == 0) {
    core::MutexLock lock(turn_mu_);
    turn_cv_.Wait(turn_mu_, [&] {
      turn_mu_.AssertHeld();
      return turns_sent_ + 1 >= turn;
    });
  }
  ++emitting;
  if (last != nullptr) EmitProgress(*last);
  EmitStatus(status);
  --emitting;
  {
    core::MutexLock lock(turn_mu_);
    turns_sent_ = std::max(turns_sent_, turn);
  }
  turn_cv_.NotifyAll();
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
