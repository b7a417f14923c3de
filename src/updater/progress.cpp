// Progress of a run: the per-chunk record, the emitter thread of each leg that sends the newest
// record at a fixed rate (and writes the manifest records that have waited long enough), and the
// events.
#include "logger/logger.hpp"
#include "updater/internal/leg.hpp"
#include "updater/updater.hpp"

namespace updater {

using patchlist::Entry;
using Clock = std::chrono::steady_clock;

void Service::ReportProgress(std::int64_t attempt_bytes, const Entry& entry, Leg& leg) {
  FileProgress progress;
  {
    std::unique_lock lock(mu_);
    if (!session_ || session_id_ != leg.session_id) return;
    UpdateSession& s = *session_;
    const std::int64_t running = s.DownloadedBytes + attempt_bytes;
    // Bytes kept from interrupted attempts count as done, but took no time in this run: the speed
    // and the rate behind the time left count only what was transferred.
    const std::int64_t kept = s.KeptBytes + leg.kept_in_attempt;
    const auto now = Clock::now();
    AddSpeedSample(s.SpeedSamples, {now, running - kept});
    progress.Speed = AverageSpeed(s.SpeedSamples, now);
    progress.ETA = EstimateSeconds(s.TotalBytes, running, kept,
                                   std::chrono::duration<double>(now - s.StartTime).count());
    progress.FileName = entry.LocalPath;
    progress.FileIndex = s.CurrentIndex + 1;
    progress.TotalFiles = static_cast<int>(s.Files.size());
    progress.CurrentFileSize = attempt_bytes;
    progress.TotalFileSize = entry.Size;
    progress.DownloadedBytes = running;
    progress.TotalBytes = s.TotalBytes;
  }
  // The emitter sends the newest record at its next tick; the worker never waits for it.
  std::lock_guard lock(leg.mu);
  leg.latest = std::move(progress);
}

void Service::ProgressEmitter(Leg& leg) {
  const auto period = options_.progress_period;
  auto next = Clock::now() + period;
  std::unique_lock lock(leg.mu);
  for (;;) {
    if (leg.cv.wait_until(lock, next, [&] { return leg.stop; })) return;
    std::optional<FileProgress> record = leg.latest;
    lock.unlock();
    if (record) EmitProgress(*record);
    // Records of finished files reach the disk on this tick at the latest, even while the next
    // file waits for a slow server or a retry.
    FlushManifest(/*only_if_due=*/true);
    lock.lock();
    next = std::max(next + period, Clock::now());
  }
}

void Service::StopEmitter(Leg& leg) {
  {
    std::lock_guard lock(leg.mu);
    if (leg.emitter_joined) return;
    leg.stop = true;
    leg.emitter_joined = true;
  }
  leg.cv.notify_all();
  if (leg.emitter.joinable()) leg.emitter.join();
}

void Service::EmitStatus(const char* status) {
  if (core::Emitter* emitter = emitter_.load(std::memory_order_acquire)) {
    emitter->Emit("update_status", core::json::Value(status));
  }
}

void Service::EmitProgress(const FileProgress& progress) {
  if (core::Emitter* emitter = emitter_.load(std::memory_order_acquire)) {
    emitter->Emit("download_progress", ToJson(progress));
  }
}

}  // namespace updater
