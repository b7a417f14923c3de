// The worker of a leg: keeps a window of files in flight on one transfer group, settles each
// attempt as it ends (the file is done, retried after a pause, or ends the run), drops stalled
// transfers, waits for the speed limit between reads, and stops everything in flight for a pause,
// an error or a shut-down, keeping the partial files.
#include <algorithm>

#include "logger/logger.hpp"
#include "updater/internal/leg.hpp"
#include "updater/updater.hpp"

namespace updater {

using patchlist::Entry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxAttempts = 4;
// Files in flight at most: over HTTP/2 they are streams of one connection; over HTTP/1.1 each
// needs a connection of its own, and curl opens at most kConnectionsPerHost to a host.
constexpr std::size_t kMaxFlyingMultiplexed = kMaxFilesInFlight;
constexpr std::size_t kMaxFlyingPerConnection = 8;
// Bytes in flight at most, each file counting at most kFileWindowShare: a few large files share
// the window (and the connections) with many small ones.
constexpr std::int64_t kWindowBytes = std::int64_t{32} << 20;
constexpr std::int64_t kFileWindowShare = std::int64_t{4} << 20;
// How long one turn of the loop waits at most: a pause or a shut-down is seen within it.
constexpr auto kTurn = std::chrono::milliseconds(100);
// The largest piece curl hands over at once (a large file's receive buffer): under a limit the
// transfers go on once that much has been earned.
constexpr std::int64_t kLargestPiece = 128 * 1024;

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

std::int64_t WindowShare(const Entry& entry) {
  return std::clamp<std::int64_t>(entry.Size, 1, kFileWindowShare);
}

}  // namespace

void Service::DownloadWorker(std::shared_ptr<Leg> leg) {
  Flight flight(options_.client);
  // While the limit is owed, the transfers are held where they are.
  flight.group.SetHold([this](std::size_t piece) { return !limiter_.Has(piece); });
  std::vector<Entry> files;
  {
    core::ReaderLock lock(mu_);
    if (session_ && session_id_ == leg->session_id) files = session_->Files;
  }
  flight.listed = ListedNames(files);
  leg->last_arrival = Clock::now();
  RunLeg(*leg, flight);
  StopAll(flight);
  logger::Infof("Connections opened: {} ({})", flight.group.connections_opened(),
                leg->multiplexed ? "HTTP/2" : "HTTP/1.1");
  EndLeg(*leg);
}

void Service::RunLeg(Leg& leg, Flight& flight) {
  for (;;) {
    if (ShuttingDown()) return;
    bool pause_requested = false;
    {
      core::ReaderLock lock(mu_);
      if (!session_ || session_id_ != leg.session_id) return;
      pause_requested = session_->PauseRequested;
    }
    if (pause_requested) {
      StopAll(flight);
      PauseRun(leg);
      return;
    }
    if (StartTransfers(leg, flight)) return;
    if (flight.exhausted && flight.flying.empty() && flight.waiting.empty()) {
      FinishRun(leg);
      return;
    }
    // While the limit holds the run back nothing is read, and no transfer counts as stalled.
    if (!limiter_.WaitReady(kTurn, kLargestPiece)) {
      const auto now = Clock::now();
      for (auto& [id, t] : flight.flying) t->last_data = now;
      ReportProgress(leg, flight);
      continue;
    }
    std::vector<std::pair<std::unique_ptr<Transfer>, core::Result<long>>> ended;
    for (auto& done : flight.group.Run(kTurn)) {
      auto node = flight.flying.extract(done.id);
      if (node.empty()) continue;
      std::unique_ptr<Transfer> t = std::move(node.mapped());
      flight.window_bytes -= WindowShare(t->step.entry);
      if (flight.newest == t.get()) flight.newest = nullptr;
      if (done.version == net::HttpVersion::kHttp2) leg.multiplexed = true;
      ended.emplace_back(std::move(t), std::move(done.result));
    }
    // The next files' requests leave on the connections just freed before the ended files are
    // checked and moved into place: on a long round trip each connection would otherwise idle
    // for that work once per file.
    if (!ended.empty()) {
      if (StartTransfers(leg, flight)) return;
      flight.group.Send();
    }
    for (auto& [t, streamed] : ended) {
      core::Status result = EndAttempt(*t, streamed);
      if (Settle(leg, flight, std::move(t), std::move(result))) return;
    }
    if (DropStalled(leg, flight) || RelaunchDue(leg, flight)) return;
    ReportProgress(leg, flight);
  }
}

Service::Step Service::NextStep(Leg& leg, const std::unordered_set<std::string>& listed) {
  core::WriterLock lock(mu_);
  if (!session_ || session_id_ != leg.session_id) return {};
  UpdateSession& s = *session_;
  // Nothing new starts once a pause is asked for.
  if (s.PauseRequested) return {};
  const int total = static_cast<int>(s.Files.size());
  while (leg.next_index < total) {
    const int index = leg.next_index++;
    if (s.Handled[static_cast<std::size_t>(index)]) continue;
    const Entry& entry = s.Files[static_cast<std::size_t>(index)];
    if (entry.Folder) {
      // Nothing is downloaded, made or logged for a folder.
      s.Handled[static_cast<std::size_t>(index)] = true;
      continue;
    }
    return {.kind = Step::Kind::kFile,
            .entry = entry,
            .index = index,
            .total = total,
            .run_left = s.TotalBytes - s.DownloadedBytes,
            .temp_name = TempNameFor(entry.LocalPath, listed)};
  }
  return {.kind = Step::Kind::kNone};
}

bool Service::StartTransfers(Leg& leg, Flight& flight) {
  const std::size_t max_flying = leg.multiplexed ? kMaxFlyingMultiplexed : kMaxFlyingPerConnection;
  while (!flight.exhausted && flight.flying.size() < max_flying &&
         (flight.flying.empty() || flight.window_bytes < kWindowBytes)) {
    Step step = NextStep(leg, flight.listed);
    if (step.kind != Step::Kind::kFile) {
      flight.exhausted = step.kind == Step::Kind::kNone;
      return false;
    }
    logger::Infof("Downloading file {}/{}: {} from {}", step.index + 1, step.total,
                  step.entry.LocalPath, step.entry.FullPath);
    auto t = std::make_unique<Transfer>();
    t->step = std::move(step);
    t->id = ++flight.next_id;
    if (Launch(leg, flight, std::move(t))) return true;
    if (ShuttingDown()) return false;
  }
  return false;
}

bool Service::Launch(Leg& leg, Flight& flight, std::unique_ptr<Transfer> t) {
  core::Status started = StartAttempt(*t, leg);
  if (started && !t->on_disk) {
    started = flight.group.Add(t->id, AttemptRequest(*t), AttemptSink(*t));
    if (started) {
      flight.window_bytes += WindowShare(t->step.entry);
      flight.newest = t.get();
      flight.flying.emplace(t->id, std::move(t));
      return false;
    }
    AbandonAttempt(*t);
  } else if (started) {
    // The whole file was kept from before: only the check and the rename are left.
    started = EndAttempt(*t, 0L);
  }
  return Settle(leg, flight, std::move(t), std::move(started));
}

bool Service::Settle(Leg& leg, Flight& flight, std::unique_ptr<Transfer> t, core::Status result) {
  const Entry& entry = t->step.entry;
  if (result) {
    FinishFile(*t, leg);
    return false;
  }
  // A transfer cut short by the shut-down is no failure of the file.
  if (ShuttingDown()) return true;
  if (t->attempt >= kMaxAttempts) {
    // The others stop cleanly and keep their partial files for the next run.
    StopAll(flight);
    FailRun(t->step, result.error(), leg);
    return true;
  }
  const auto delay =
      RetryDelay(options_.retry_base_delay, t->attempt, DrawJitter(), t->retry_after);
  logger::Warnf("Download attempt {}/{} failed for {}: {}. Retrying in {}...", t->attempt,
                kMaxAttempts, DisplayName(entry), result.error(), FormatDelay(delay));
  // The files finished before this one reach the disk now, not after the retries.
  FlushManifest(/*only_if_due=*/false);
  if (options_.sleep) {
    options_.sleep(delay);  // a test's stand-in: the retry is due at once
    t->retry_at = Clock::now();
  } else {
    t->retry_at = Clock::now() + delay;
  }
  ++t->attempt;
  t->bytes = t->kept = 0;
  flight.waiting.push_back(std::move(t));
  {
    // The failed attempt's bytes no longer count: the speed history starts afresh so that the
    // speed never turns negative.
    core::WriterLock lock(mu_);
    if (session_ && session_id_ == leg.session_id) session_->SpeedSamples.clear();
  }
  return false;
}

bool Service::DropStalled(Leg& leg, Flight& flight) {
  const auto now = Clock::now();
  std::vector<std::uint64_t> stalled;
  for (const auto& [id, t] : flight.flying) {
    if (now - t->last_data >= options_.stall_timeout) stalled.push_back(id);
  }
  for (std::uint64_t id : stalled) {
    auto node = flight.flying.extract(id);
    std::unique_ptr<Transfer> t = std::move(node.mapped());
    flight.group.Remove(id);
    flight.window_bytes -= WindowShare(t->step.entry);
    if (flight.newest == t.get()) flight.newest = nullptr;
    AbandonAttempt(*t);
    auto error = core::Error(fmt::format("GET {}: nothing received for {}", t->step.entry.FullPath,
                                         FormatDelay(options_.stall_timeout)),
                             core::ErrorCode::kTimeout);
    if (Settle(leg, flight, std::move(t),
               core::FailWrap("failed to read response", std::move(error)))) {
      return true;
    }
  }
  return false;
}

bool Service::RelaunchDue(Leg& leg, Flight& flight) {
  const auto now = Clock::now();
  std::vector<std::unique_ptr<Transfer>> due;
  std::erase_if(flight.waiting, [&](std::unique_ptr<Transfer>& t) {
    if (t->retry_at > now) return false;
    due.push_back(std::move(t));
    return true;
  });
  for (auto& t : due) {
    if (ShuttingDown()) {
      flight.waiting.push_back(std::move(t));
      continue;
    }
    if (Launch(leg, flight, std::move(t))) return true;
  }
  return false;
}

void Service::StopAll(Flight& flight) {
  for (auto& [id, t] : flight.flying) {
    flight.group.Remove(id);
    AbandonAttempt(*t);
  }
  flight.flying.clear();
  flight.waiting.clear();
  flight.window_bytes = 0;
  flight.newest = nullptr;
}

void Service::FinishFile(const Transfer& t, Leg& leg) {
  {
    core::WriterLock lock(mu_);
    if (!session_ || session_id_ != leg.session_id) return;
    UpdateSession& s = *session_;
    s.Handled[static_cast<std::size_t>(t.step.index)] = true;
    while (s.CurrentIndex < static_cast<int>(s.Files.size()) &&
           s.Handled[static_cast<std::size_t>(s.CurrentIndex)]) {
      ++s.CurrentIndex;
    }
    // The listed size, whatever the progress had shown.
    s.DownloadedBytes += t.step.entry.Size;
    s.KeptBytes += t.kept;
  }
  logger::Infof("Successfully downloaded: {}", t.step.entry.LocalPath);
  UpdateManifestEntry(t.step.entry);
}

void Service::PauseRun(Leg& leg) {
  std::uint64_t turn = 0;
  {
    core::WriterLock lock(mu_);
    if (!session_ || session_id_ != leg.session_id) return;
    session_->Status = RunState::kPaused;
    session_->PauseRequested = false;
    CountReceived(leg, *session_);
    session_->PausedAt = Clock::now();
    turn = TakeTurnLocked();
  }
  logger::Info("Download paused");
  // The leg's progress ends before its last status event.
  StopEmitter(leg);
  EmitInTurn(turn, "paused");
}

void Service::FailRun(const Step& step, const core::Error& error, Leg& leg) {
  const Entry& entry = step.entry;
  logger::Errorf("Download failed for {} after {} attempts: {}", DisplayName(entry), kMaxAttempts,
                 error);
  FileProgress last;
  std::uint64_t turn = 0;
  {
    core::WriterLock lock(mu_);
    if (!session_ || session_id_ != leg.session_id) return;
    UpdateSession& s = *session_;
    s.Status = RunState::kError;
    s.ErrorMessage = error.message();
    s.ErrorFile = entry.LocalPath;
    // The page learns which file failed and why in a last record, before it hears that the run
    // ended.
    last.FileName = entry.LocalPath;
    last.FileIndex = step.index + 1;
    last.TotalFiles = step.total;
    last.TotalFileSize = entry.Size;
    last.DownloadedBytes = s.DownloadedBytes;
    last.TotalBytes = s.TotalBytes;
    last.Status = "error";
    last.Error = error.message();
    last.Attempt = kMaxAttempts;
    turn = TakeTurnLocked();
  }
  // The leg's own progress has stopped by then, so nothing follows the status event.
  StopEmitter(leg);
  EmitInTurn(turn, "error", &last);
}

void Service::FinishRun(Leg& leg) {
  logger::Info("All downloads completed, updating manifest");
  std::uint64_t turn = 0;
  {
    core::WriterLock lock(mu_);
    if (!session_ || session_id_ != leg.session_id) return;
    session_->Status = RunState::kCompleted;
    turn = TakeTurnLocked();
  }
  EmitInTurn(turn, "finalizing");
  UpdateManifest(leg.game_folder);
  StopEmitter(leg);
  if (ShuttingDown()) return;
  {
    core::WriterLock lock(mu_);
    turn = TakeTurnLocked();
    // Only this run's session is cleared; a newer one is never touched.
    if (session_ && session_id_ == leg.session_id) session_.reset();
  }
  EmitInTurn(turn, "completed");
}

void Service::EndLeg(Leg& leg) {
  // Records that still wait for their write are written when the leg ends.
  FlushManifest(/*only_if_due=*/false);
  StopEmitter(leg);
  leg.done.store(true, std::memory_order_release);
}

double Service::DrawJitter() {
  if (options_.retry_jitter <= 0) return 1.0;
  // A small xorshift: the retries only need to spread, not to be unpredictable.
  std::uint64_t x = jitter_state_.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  jitter_state_.store(x, std::memory_order_relaxed);
  const double unit = static_cast<double>(x >> 11) / static_cast<double>(std::uint64_t{1} << 53);
  return 1.0 - options_.retry_jitter + 2.0 * options_.retry_jitter * unit;
}

}  // namespace updater
