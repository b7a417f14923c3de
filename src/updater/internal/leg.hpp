// The private records of the download engine shared by its source files: one leg of a run (its
// threads and what passes between them), one step of the worker, and one file in flight.
//
// Thread-safety: a Leg's `mu` guards what passes to its progress emitter; everything else but
// `done` belongs to the leg's worker alone. A Transfer belongs to the worker alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/mutex.hpp"
#include "net/transfer_group.hpp"
#include "updater/updater.hpp"

namespace updater {

// The most files a leg has in flight at once (over HTTP/2; fewer over HTTP/1.1).
inline constexpr std::size_t kMaxFilesInFlight = 128;

// One leg of a run: from a start or a resume to a pause, an error or the end.
struct Service::Leg {
  std::uint64_t session_id = 0;
  std::string game_folder;
  core::Mutex mu;
  core::CondVar cv;
  std::optional<FileProgress> latest GUARDED_BY(mu);  // the newest record, sent at each tick
  bool stop GUARDED_BY(mu) = false;
  bool emitter_joined GUARDED_BY(mu) = false;
  // The leg's "downloading" has been sent: the worker and the emitter may speak from now on.
  bool announced GUARDED_BY(mu) = false;
  // The worker's own: folders it has checked and made in this leg, and where its list stands.
  std::unordered_set<std::string> real_folders;
  int next_index = 0;
  bool multiplexed = false;  // a server answered over HTTP/2: more files may be in flight
  std::chrono::steady_clock::time_point last_arrival;  // when the run's byte count last grew
  std::int64_t last_running = -1;
  bool sampling = false;               // bytes have arrived in this leg: the speed history runs
  std::int64_t received = 0;           // bytes that arrived over the network in this leg
  std::int64_t received_reported = 0;  // of those, added to the session's count
  std::chrono::steady_clock::time_point last_sample;
  std::thread worker;
  std::thread emitter;
  std::atomic<bool> done{false};  // the worker has nothing left to do but return
};

// What the worker does next, as read from the session.
struct Service::Step {
  enum class Kind {
    kStop,    // the leg ends here (paused, dropped, or shutting down)
    kFinish,  // every entry is handled: the final rescan
    kNone,    // nothing more to start now; files are still in flight
    kFile,    // a file to download
  } kind = Kind::kStop;
  patchlist::Entry entry;
  int index = 0;
  int total = 0;
  std::int64_t run_left = 0;  // listed bytes of the run not done yet when the file started
  std::string temp_name;      // the file's temporary name beside it ("<name>.tmp" unless listed)
};

// One file of a leg, from its first attempt to its end.
struct Service::Transfer {
  Transfer();
  ~Transfer();
  Step step;
  std::uint64_t id = 0;
  int attempt = 1;
  std::int64_t bytes = 0;  // of the file in this attempt, kept bytes included
  std::int64_t kept = 0;   // of those, found on disk from an earlier attempt
  std::chrono::steady_clock::time_point last_data;
  std::chrono::steady_clock::time_point retry_at;
  std::chrono::milliseconds retry_after{0};  // what the server asked for with its refusal
  bool on_disk = false;                      // the whole file was kept: nothing to fetch
  struct Attempt;                            // the attempt's files, request and sink
  std::unique_ptr<Attempt> current;
};

// The files of a leg in flight and waiting for their next attempt.
struct Service::Flight {
  explicit Flight(const net::ClientOptions& client) : group(client) {}
  net::TransferGroup group;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> flying;  // by id, in the group
  std::vector<std::unique_ptr<Transfer>> waiting;                       // for a retry
  std::unordered_set<std::string> listed;  // ListedKey of every entry of the run
  std::uint64_t next_id = 0;
  std::int64_t window_bytes = 0;     // what the files flying count towards the byte window
  const Transfer* newest = nullptr;  // the file started most recently, while it flies
  bool exhausted = false;            // the list has nothing more to start
};

}  // namespace updater
