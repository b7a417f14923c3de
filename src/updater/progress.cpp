// Progress of a run: the per-chunk record, the emitter thread of each leg that sends the newest
// record at a fixed rate (and writes the manifest records that have waited long enough), and the
// events.
#include <algorithm>

#include "logger/logger.hpp"
#include "updater/internal/leg.hpp"
#include "updater/updater.hpp"

namespace updater {

using patchlist::Entry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStalledAfter = std::chrono::seconds(2);
// Samples closer together than this add nothing: the history keeps about five seconds.
constexpr auto kSampleEvery = std::chrono::milliseconds(100);

}  // namespace

void Service::ReportProgress(Leg& leg, const Flight& flight) {
  const auto now = Clock::now();
  std::int64_t flying_bytes = 0;
  std::int64_t flying_kept = 0;
  int attempt = 1;
  for (const auto& [id, t] : flight.flying) {
    flying_bytes += t->bytes;
    flying_kept += t->kept;
    attempt = std::max(attempt, t->attempt);
  }
  for (const auto& t : flight.waiting) attempt = std::max(attempt, t->attempt);
  FileProgress progress;
  {
    core::WriterLock lock(mu_);
    if (!session_ || session_id_ != leg.session_id) return;
    UpdateSession& s = *session_;
    const std::int64_t running = s.DownloadedBytes + flying_bytes;
    if (leg.last_running < 0) {
      leg.last_running = running;  // where the leg begins: nothing has arrived yet
    } else if (running != leg.last_running) {
      leg.last_running = running;
      leg.last_arrival = now;
      leg.sampling = true;
    }
    progress.Stalled = now - leg.last_arrival >= kStalledAfter;
    // The first record tells of the first bytes, or of a server that sends none.
    if (!leg.sampling && !progress.Stalled) return;
    // Bytes kept from interrupted attempts count as done, but took no time in this run: the speed
    // and the rate behind the time left count only what was transferred.
    const std::int64_t kept = s.KeptBytes + flying_kept;
    // The history begins with the first bytes, not while the connections are made.
    if (leg.sampling && now - leg.last_sample >= kSampleEvery) {
      AddSpeedSample(s.SpeedSamples, {now, running - kept});
      leg.last_sample = now;
    }
    progress.Speed = progress.Stalled ? 0 : AverageSpeed(s.SpeedSamples, now);
    CountReceived(leg, s);
    progress.ETA =
        EstimateSeconds(s.TotalBytes, running, s.ReceivedBytes,
                        std::chrono::duration<double>(now - s.StartTime - s.PausedFor).count());
    progress.Attempt = attempt;
    progress.TotalFiles = static_cast<int>(s.Files.size());
    progress.DownloadedBytes = running;
    progress.TotalBytes = s.TotalBytes;
    if (const Transfer* t = flight.newest) {
      progress.FileName = t->step.entry.LocalPath;
      progress.FileIndex = t->step.index + 1;
      progress.CurrentFileSize = t->bytes;
      progress.TotalFileSize = t->step.entry.Size;
    } else {
      // Between two files: the one shown stays what it was.
      core::MutexLock shown(leg.mu);
      if (!leg.latest) return;
      progress.FileName = leg.latest->FileName;
      progress.FileIndex = leg.latest->FileIndex;
      progress.CurrentFileSize = leg.latest->TotalFileSize;
      progress.TotalFileSize = leg.latest->TotalFileSize;
    }
  }
  // The emitter sends the newest record at its next tick; the worker never waits for it.
  core::MutexLock lock(leg.mu);
  leg.latest = std::move(progress);
}

void Service::CountReceived(Leg& leg, UpdateSession& s) {
  s.ReceivedBytes += leg.received - leg.received_reported;
  leg.received_reported = leg.received;
}

void Service::ProgressEmitter(Leg& leg) {
  const auto period = options_.progress_period;
  auto next = Clock::now() + period;
  for (;;) {
    std::optional<FileProgress> record;
    {
      core::MutexLock lock(leg.mu);
      if (leg.cv.WaitUntil(leg.mu, next, [&] {
            leg.mu.AssertHeld();
            return leg.stop;
          })) {
        return;
      }
      // Nothing is sent before the leg's "downloading".
      if (leg.announced) record = leg.latest;
    }
    // The next record goes out a whole period after this one, however late this one was.
    if (record) {
      next = Clock::now() + period;
      EmitProgress(*record);
    } else {
      next = std::max(next + period, Clock::now());
    }
    // Records of finished files reach the disk on this tick at the latest, even while the next
    // file waits for a slow server or a retry.
    FlushManifest(/*only_if_due=*/true);
  }
}

void Service::StopEmitter(Leg& leg) {
  {
    core::MutexLock lock(leg.mu);
    if (leg.emitter_joined) return;
    leg.stop = true;
    leg.emitter_joined = true;
  }
  leg.cv.NotifyAll();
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
