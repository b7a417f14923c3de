// The download engine: brings the game folder up to date with the entries of an update check. One
// run downloads the files one after another on a worker thread, streams each into a ".tmp" file
// beside its place while hashing it (cut off as soon as it passes the entry's listed size), checks
// its SHA-1, renames it into place and records it in the manifest; at the end it rescans the folder
// into a fresh manifest, reading only the files that changed since the run wrote them or the check
// hashed them. A file cut short (a broken connection, a stall, a shut-down or a killed launcher)
// keeps what arrived in its ".tmp" file, and the next attempt asks the server for the rest only;
// the digest still covers the whole file. A run that would not fit on the disk does not start. A
// failed file is retried up to three more times with growing pauses; a run can be paused between
// two files and resumed later. The engine reports its state with "update_status" events and its
// progress, at most twice a second, with "download_progress" events, once the page has handed it an
// emitter. A run that fails tells the page which file failed and why in one last progress record
// (status "error"). A speed limit, when set, paces the reads of the whole run (see RateLimiter).
//
// Thread-safety: every public operation may be called from any thread. One reader-writer lock
// guards the session; no network or file work is done while it is held. Each leg of a run (from a
// start or a resume to a pause, an error or the end) has its own worker and progress emitter
// thread; Shutdown (and the destructor) stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/emitter.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "filelist/filelist.hpp"
#include "manifest/manifest.hpp"
#include "net/http_client.hpp"
#include "updater/rate_limiter.hpp"

namespace updater {

enum class RunState : int {
  kIdle = 0,         // no run (also before the first and after a completed one)
  kDownloading = 1,  // a worker is running or about to
  kPaused = 2,       // stopped between two files on request; can be resumed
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
  int CurrentIndex = 0;  // the next entry to handle
  RunState Status = RunState::kIdle;
  std::int64_t TotalBytes = 0;       // listed sizes of all Files
  std::int64_t DownloadedBytes = 0;  // listed sizes of the files finished in this run
  bool PauseRequested = false;
  std::string ErrorMessage;
  std::string ErrorFile;  // LocalPath of the file that ended the run in error
  std::chrono::steady_clock::time_point StartTime;  // not reset by a resume
  std::vector<SpeedSample> SpeedSamples;            // oldest first, at most 50
  // Bytes counted as done without being transferred in this run: partial data kept from an
  // interrupted attempt. The time left and the speed leave them out of the rate.
  std::int64_t KeptBytes = 0;
};

// One progress record: the payload of "download_progress".
struct FileProgress {
  std::string FileName;  // LocalPath of the file in progress
  int FileIndex = 0;     // 1-based position in the run's list
  int TotalFiles = 0;
  std::int64_t CurrentFileSize = 0;  // bytes of this file in the current attempt
  std::int64_t TotalFileSize = 0;    // the file's listed size
  std::int64_t DownloadedBytes = 0;  // finished files' listed sizes + CurrentFileSize
  std::int64_t TotalBytes = 0;
  std::int64_t Speed = 0;              // bytes per second over the last 5 seconds
  std::int64_t ETA = 0;                // seconds left at the run's average rate since its start
  std::string Status = "downloading";  // "error" in the record that ends a failed run
  std::string Error;                   // why the run failed; left out of the JSON when empty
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
// The same when `kept` of the `done` bytes were on disk already: the rate counts only the bytes
// that took time.
std::int64_t EstimateSeconds(std::int64_t total, std::int64_t done, std::int64_t kept,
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
  // Asks the worker to stop after the file in progress.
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

  // Why a start or a resume is refused now, if it is (mu_ held, either side).
  [[nodiscard]] core::Status RefuseStartLocked() const;
  [[nodiscard]] core::Status RefuseResumeLocked() const;
  [[nodiscard]] core::Status LaunchLocked(const std::string& game_folder);
  // Fails with "not enough disk space: ..." when `files` do not fit into the game folder's file
  // system. Reads the disk only; call it without holding mu_.
  [[nodiscard]] core::Status CheckDiskSpace(const std::vector<patchlist::Entry>& files,
                                            const std::string& game_folder) const;
  void JoinFinishedLegsLocked();
  // The worker: one leg of a run, in named steps.
  void DownloadWorker(std::shared_ptr<Leg> leg);
  Step NextStep(Leg& leg);
  [[nodiscard]] core::Status DownloadWithRetries(const Step& step, Leg& leg);
  [[nodiscard]] core::Status DownloadFile(const patchlist::Entry& entry, Leg& leg);
  void FinishFile(const Step& step, Leg& leg);
  void FailRun(const Step& step, const core::Error& error, Leg& leg);
  void FinishRun(Leg& leg);
  void EndLeg(Leg& leg);
  void RememberDigest(const std::filesystem::path& final_path, const std::string& sha1);
  void UpdateManifestEntry(const patchlist::Entry& entry);
  void UpdateManifest(const std::string& game_folder);
  void FlushManifest(bool only_if_due);
  // The progress emitter of a leg, and what feeds it.
  void ProgressEmitter(Leg& leg);
  void ReportProgress(std::int64_t attempt_bytes, const patchlist::Entry& entry, Leg& leg);
  void StopEmitter(Leg& leg);
  void EmitStatus(const char* status);
  void EmitProgress(const FileProgress& progress);
  void Pause(std::chrono::milliseconds delay);
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  const manifest::Service& manifest_svc_;
  manifest::Store& store_;
  const Options options_;
  // One client for every run: connections are reused from file to file on the same host.
  net::HttpClient client_;
  std::atomic<core::Emitter*> emitter_{nullptr};
  // Shared by every run: the limit holds across files and legs.
  RateLimiter limiter_;

  mutable std::shared_mutex mu_;
  std::optional<UpdateSession> session_;
  std::uint64_t session_id_ = 0;  // which run session_ is; a finishing worker checks it
  std::vector<std::shared_ptr<Leg>> legs_;

  // Shutting down: the running exchange is cancelled and pauses between attempts end at once.
  std::mutex shutdown_mu_;  // one Shutdown at a time; SetContext never races its end
  std::atomic<bool> shutting_down_{false};
  net::CancelFlag cancel_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
};

}  // namespace updater
