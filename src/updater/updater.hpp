// The download engine: brings the game folder up to date with the entries of an update check. One
// run downloads many files at once from one worker thread (HTTP/2 streams on one connection where
// the server offers it, otherwise up to 8 connections per host), streams each into a ".tmp" file
// beside its place while hashing it (cut off as soon as it passes the entry's listed size), checks
// its SHA-1, renames it into place and records it in the manifest; at the end it rescans the folder
// into a fresh manifest, reading only the files that changed since the run wrote them or the check
// hashed them. A file cut short (a broken connection, a stall, a shut-down or a killed launcher)
// keeps what arrived in its ".tmp" file, and the next attempt asks the server for the rest only;
// the digest still covers the whole file. A run that would not fit on the disk does not start. A
// failed file is retried up to three more times with growing, jittered pauses (longer when the
// server asks for it with Retry-After) while the others go on; a transfer that receives nothing
// for a while is dropped and retried. A pause stops the transfers in flight within about a second,
// keeping their partial files, and a resume continues inside them. The engine reports its state
// with "update_status" events and its progress, at most twice a second, with "download_progress"
// events, once the page has handed it an emitter. A run that fails tells the page which file failed
// and why in one last progress record (status "error"). A speed limit, when set, paces the reads of
// the whole run (see RateLimiter).
//
// Thread-safety: every public operation may be called from any thread. One reader-writer lock
// guards the session; no network or file work is done and no event is sent while it is held. Each
// leg of a run (from a start or a resume to a pause, an error or the end) has its own worker and
// progress emitter thread; Shutdown (and the destructor) stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/emitter.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "filelist/filelist.hpp"
#include "manifest/manifest.hpp"
#include "net/http_client.hpp"
#include "updater/rate_limiter.hpp"

namespace updater {

enum class RunState : int {
  kIdle = 0,         // no run (also before the first and after a completed one)
  kDownloading = 1,  // a worker is running or about to
  kPaused = 2,       // stopped on request, partial files kept; can be resumed
  kCompleted = 3,    // every entry handled; the final rescan is running
  kError = 4,        // a file failed four times; the run ended
};
// "idle", "downloading", "paused", "completed", "error", or "unknown".
std::string String(RunState state);

// One point of the speed history: the run's running byte total at a moment.
struct SpeedSample {
  std::chrono::steady_clock::time_point Timestamp;
  std::int64_t Bytes = 0;
};

// The state of one run.
struct UpdateSession {
  std::vector<patchlist::Entry> Files;
  int CurrentIndex = 0;       // the first entry not handled yet (every one before it is)
  std::vector<bool> Handled;  // per entry of Files: downloaded, or a folder
  RunState Status = RunState::kIdle;
  std::int64_t TotalBytes = 0;       // listed sizes of all Files
  std::int64_t DownloadedBytes = 0;  // listed sizes of the files finished in this run
  bool PauseRequested = false;
  std::string ErrorMessage;
  std::string ErrorFile;  // LocalPath of the file that ended the run in error
  std::chrono::steady_clock::time_point StartTime;  // not reset by a resume
  // Time spent paused, which the time left leaves out of the rate, and when the last pause began.
  std::chrono::steady_clock::duration PausedFor{};
  std::chrono::steady_clock::time_point PausedAt;
  std::vector<SpeedSample> SpeedSamples;  // oldest first, at most 50
  // Bytes counted as done without being transferred by this attempt: partial data kept from an
  // interrupted one. The speed leaves them out.
  std::int64_t KeptBytes = 0;
  // Bytes that arrived over the network in this run, in every attempt of every leg: the rate
  // behind the time left. Partial data this run received before a pause or a retry counts here
  // (it took the run's time), data kept from an earlier run does not.
  std::int64_t ReceivedBytes = 0;
};

// One progress record: the payload of "download_progress".
struct FileProgress {
  std::string FileName;  // LocalPath of the file started most recently
  int FileIndex = 0;     // its 1-based position in the run's list
  int TotalFiles = 0;
  std::int64_t CurrentFileSize = 0;  // bytes of this file in the current attempt
  std::int64_t TotalFileSize = 0;    // the file's listed size
  std::int64_t DownloadedBytes = 0;  // finished files' listed sizes + the bytes of those in flight
  std::int64_t TotalBytes = 0;
  std::int64_t Speed = 0;              // bytes per second over the last 5 seconds; 0 while stalled
  std::int64_t ETA = 0;                // seconds left at the run's average rate since its start
  std::string Status = "downloading";  // "error" in the record that ends a failed run
  std::string Error;                   // why the run failed; left out of the JSON when empty
  bool Stalled = false;                // nothing has arrived for 2 seconds or more
  int Attempt = 1;  // the highest attempt number among the files in flight (1 to 4)
};
core::json::Value ToJson(const FileProgress& progress);

// Appends a sample, keeping the newest 50.
void AddSpeedSample(std::vector<SpeedSample>& samples, SpeedSample sample);
// Bytes per second between the oldest and the newest sample taken in the 5 seconds before `now`;
// 0 with fewer than two such samples. Never negative.
std::int64_t AverageSpeed(const std::vector<SpeedSample>& samples,
                          std::chrono::steady_clock::time_point now);
// Whole seconds left for `total` bytes when `done` took `elapsed` seconds; 0 when nothing is done.
std::int64_t EstimateSeconds(std::int64_t total, std::int64_t done, double elapsed);
// The same when only `transferred` bytes (of `done` or more) arrived in `elapsed`: the rest were on
// disk already and took no time.
std::int64_t EstimateSeconds(std::int64_t total, std::int64_t done, std::int64_t transferred,
                             double elapsed);
// A byte count as the status bar writes it: "512 B", "1.5 KB", "3.25 MB", "1.10 GB".
std::string FormatSize(std::int64_t bytes);

struct Options {
  // Client settings (certificates) for the downloads; the time-out is set per file.
  net::ClientOptions client;
  // The pause after failed attempt k (1 to 3) is retry_base_delay * 2^(k-1).
  std::chrono::milliseconds retry_base_delay{1000};
  // Sleeps between attempts; by default a wait that Shutdown cuts short. Tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The limit of one file's exchange; by default TimeoutFor.
  std::function<std::chrono::milliseconds(std::int64_t size)> timeout_for;
  std::chrono::milliseconds progress_period{500};
  // A transfer that receives nothing for this long, while the speed limit is not what holds it
  // back, is dropped and retried from what it kept.
  std::chrono::milliseconds stall_timeout{15'000};
  // Each retry pause is drawn from [1 - jitter, 1 + jitter] times its nominal length, so that the
  // retries of many launchers spread out; 0 keeps the nominal lengths.
  double retry_jitter = 0.25;
  // Free space for this user on the file system holding a folder; by default platform::FreeSpace.
  std::function<core::Result<std::int64_t>(const std::filesystem::path&)> free_space;
};

class Service {
 public:
  // `manifest` and `store` must outlive the service.
  Service(const manifest::Service& manifest, manifest::Store& store, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Events are emitted only once this is set (at DOM-ready); nullptr switches them off. Ignored
  // once Shutdown has begun.
  void SetContext(core::Emitter* emitter);

  // Stops for good: cancels the transfer, the retry pause and the final rescan, joins every worker
  // and progress emitter, writes the manifest records still waiting, and forgets the emitter. Once
  // it returns no event is emitted; later runs are refused. Idempotent, and safe to call from
  // several threads; the destructor calls it.
  void Shutdown();

  // Starts a run over `entries` into `game_folder`. Refused while a run is downloading or still
  // in its final rescan; a paused or failed run is dropped. Refused as well, with nothing written,
  // when the game folder's file system has less free space than the run needs at its peak
  // ("not enough disk space: ..."). When the run's threads cannot be started, the run ends in
  // error at once.
  [[nodiscard]] core::Status StartUpdate(std::vector<patchlist::Entry> entries,
                                         const std::string& game_folder);
  // Asks the worker to stop the transfers in flight (their partial files are kept); "paused" is
  // sent once they have stopped.
  [[nodiscard]] core::Status PauseUpdate();
  // Continues a paused run, writing the remaining files into `game_folder`. The free space is
  // checked again for the files left. When the threads cannot be started, the run stays paused.
  [[nodiscard]] core::Status ResumeUpdate(const std::string& game_folder);
  RunState GetStatus() const;

  // The download speed limit in bytes per second, 0 for none (the default). One limit paces every
  // byte of a run, whichever file it belongs to; a change applies at once, also to the file in
  // progress. A negative value switches the limit off.
  void SetSpeedLimit(std::int64_t bytes_per_second);
  std::int64_t SpeedLimit() const;

  // A copy of the current session, for tests and diagnostics.
  std::optional<UpdateSession> SessionSnapshot() const;

  // One second per 100 KiB of the file, at least 30 seconds and at most 30 minutes.
  static std::chrono::seconds TimeoutFor(std::int64_t size);
  // The limit of one file's exchange: `base` plus the time a limit of `rate` bytes per second
  // takes for the `run_left` bytes all files in flight share, saturating instead of wrapping.
  static std::chrono::milliseconds TransferTimeout(std::chrono::milliseconds base,
                                                   std::int64_t run_left, std::int64_t rate);
  // The pause after failed attempt `attempt` (1 to 3): base * 2^(attempt-1), scaled by `draw`
  // (from 1 - jitter to 1 + jitter), and at least what the server asked for.
  static std::chrono::milliseconds RetryDelay(std::chrono::milliseconds base, int attempt,
                                              double draw, std::chrono::milliseconds asked);
  // The temporary file name of `local_path` (its last element plus ".tmp"), unless `listed`
  // (LocalPaths, "/"-separated, folded to lower case) holds that name as a file of its own: then
  // "<name>.1.tmp", "<name>.2.tmp", ... whichever the list does not hold.
  static std::string TempNameFor(const std::string& local_path,
                                 const std::unordered_set<std::string>& listed);
  // How TempNameFor's `listed` spells a LocalPath.
  static std::string ListedKey(std::string_view local_path);
  // TempNameFor's `listed` for a run over `files`: their LocalPaths and those of the files the
  // manifest holds (listed and up to date, so not in the run, yet never to be taken for a
  // temporary file).
  std::unordered_set<std::string> ListedNames(const std::vector<patchlist::Entry>& files) const;
  // Where an entry's file goes: the game folder joined with its LocalPath ("/" and "\" both
  // separate elements). Refused, with an error naming the path, when the path is empty, absolute,
  // names a drive, has a ".." element, or passes through a symbolic link inside the folder.
  // `real_folders`, when given, holds folders already known to be real folders inside the game
  // folder (made or checked a moment ago): a file in one of them needs no further look.
  [[nodiscard]] static core::Result<std::filesystem::path> ResolveLocalPath(
      const std::string& game_folder, const std::string& local_path,
      const std::unordered_set<std::string>* real_folders = nullptr);

 private:
  struct Leg;
  struct Step;
  struct Transfer;
  struct Flight;

  // Why a start or a resume is refused now, if it is (mu_ held, either side).
  [[nodiscard]] core::Status RefuseStartLocked() const REQUIRES_SHARED(mu_);
  [[nodiscard]] core::Status RefuseResumeLocked() const REQUIRES_SHARED(mu_);
  [[nodiscard]] core::Result<std::shared_ptr<Leg>> LaunchLocked(const std::string& game_folder)
      REQUIRES(mu_);
  // Sends a leg's "downloading" in its turn and lets its threads speak.
  void Announce(Leg& leg, std::uint64_t turn) EXCLUDES(mu_);
  // Fails with "not enough disk space: ..." when `files` do not fit into the game folder's file
  // system. Reads the disk only; call it without holding mu_.
  [[nodiscard]] core::Status CheckDiskSpace(const std::vector<patchlist::Entry>& files,
                                            const std::string& game_folder) const;
  void JoinFinishedLegsLocked() REQUIRES(mu_);
  // The worker: one leg of a run, many files in flight.
  void DownloadWorker(std::shared_ptr<Leg> leg);
  void RunLeg(Leg& leg, Flight& flight);
  Step NextStep(Leg& leg, const std::unordered_set<std::string>& listed) EXCLUDES(mu_);
  // These four and Settle return true when the run has ended (a file used its last attempt): the
  // worker then stops at once, never going on to finish the run.
  bool StartTransfers(Leg& leg, Flight& flight);
  bool Launch(Leg& leg, Flight& flight, std::unique_ptr<Transfer> t);
  // After an attempt ended with `result`: the file is done, retried later, or ends the run (true).
  bool Settle(Leg& leg, Flight& flight, std::unique_ptr<Transfer> t, core::Status result);
  bool DropStalled(Leg& leg, Flight& flight);
  bool RelaunchDue(Leg& leg, Flight& flight);
  void StopAll(Flight& flight);
  // One attempt at one file (download.cpp).
  [[nodiscard]] core::Status StartAttempt(Transfer& t, Leg& leg);
  static const net::Request& AttemptRequest(Transfer& t);
  static net::ResponseSink& AttemptSink(Transfer& t);
  [[nodiscard]] core::Status EndAttempt(Transfer& t, const core::Result<long>& streamed);
  static void AbandonAttempt(Transfer& t);
  void FinishFile(const Transfer& t, Leg& leg) EXCLUDES(mu_);
  void FailRun(const Step& step, const core::Error& error, Leg& leg) EXCLUDES(mu_);
  void PauseRun(Leg& leg) EXCLUDES(mu_);
  void FinishRun(Leg& leg) EXCLUDES(mu_);
  void EndLeg(Leg& leg);
  void RememberDigest(const std::filesystem::path& final_path, const std::string& sha1);
  void UpdateManifestEntry(const patchlist::Entry& entry);
  void UpdateManifest(const std::string& game_folder);
  void FlushManifest(bool only_if_due);
  // The progress emitter of a leg, and what feeds it.
  void ProgressEmitter(Leg& leg);
  void ReportProgress(Leg& leg, const Flight& flight) EXCLUDES(mu_);
  // Adds what the leg received since it last counted to the session's count (under mu_).
  static void CountReceived(Leg& leg, UpdateSession& s);
  void StopEmitter(Leg& leg);
  // Status events go out in the order their turns were taken (under mu_, with the state change
  // they tell of) but are sent with no lock held.
  std::uint64_t TakeTurnLocked() REQUIRES(mu_) { return ++status_turns_; }
  void EmitInTurn(std::uint64_t turn, const char* status, const FileProgress* last = nullptr)
      EXCLUDES(mu_);
  void EmitStatus(const char* status);
  void EmitProgress(const FileProgress& progress);
  double DrawJitter();
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  const manifest::Service& manifest_svc_;
  manifest::Store& store_;
  const Options options_;
  // One client for every run: connections are reused from file to file on the same host.
  net::HttpClient client_;
  std::atomic<core::Emitter*> emitter_{nullptr};
  // Shared by every run: the limit holds across files and legs.
  RateLimiter limiter_;

  mutable core::SharedMutex mu_;
  std::optional<UpdateSession> session_ GUARDED_BY(mu_);
  // Which run session_ is; a finishing worker checks it.
  std::uint64_t session_id_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Leg>> legs_ GUARDED_BY(mu_);
  std::uint64_t status_turns_ GUARDED_BY(mu_) = 0;

  core::Mutex turn_mu_;
  core::CondVar turn_cv_;
  std::uint64_t turns_sent_ GUARDED_BY(turn_mu_) = 0;

  // Shutting down: the exchanges in flight are cancelled; the worker sees it within a turn.
  core::Mutex shutdown_mu_;  // one Shutdown at a time; SetContext never races its end
  std::atomic<bool> shutting_down_{false};
  net::CancelFlag cancel_;
  std::atomic<std::uint64_t> jitter_state_{0x9e3779b97f4a7c15ULL};
};

}  // namespace updater
