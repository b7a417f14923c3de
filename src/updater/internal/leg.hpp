// The private records of the download engine shared by its source files: one leg of a run (its
// threads and what passes between them) and one step of the worker.
//
// Thread-safety: a Leg's `mu` guards `latest`, `stop` and `emitter_joined`; `real_folders`,
// `write_buffer`, `block_writer` and `kept_in_attempt` belong to the leg's worker alone; `done` is
// atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "updater/internal/block_writer.hpp"
#include "updater/updater.hpp"

namespace updater {

// One leg of a run: from a start or a resume to a pause, an error or the end.
struct Service::Leg {
  std::uint64_t session_id = 0;
  std::string game_folder;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<FileProgress> latest;  // the newest record; the emitter sends it at each tick
  bool stop = false;
  bool emitter_joined = false;
  // The worker's own: folders it has checked and made in this leg, and its write buffer.
  std::unordered_set<std::string> real_folders;
  std::string write_buffer;
  internal::BlockWriter block_writer;
  // Bytes of the file in progress that the current attempt found kept from an earlier one.
  std::int64_t kept_in_attempt = 0;
  std::thread worker;
  std::thread emitter;
  std::atomic<bool> done{false};  // the worker has nothing left to do but return
};

// What the worker does next, as read from the session.
struct Service::Step {
  enum class Kind {
    kStop,    // the leg ends here (paused, dropped, or shutting down)
    kFinish,  // every entry is handled: the final rescan
    kFolder,  // a folder entry, already counted as handled
    kFile,    // a file to download
  } kind = Kind::kStop;
  patchlist::Entry entry;
  int index = 0;
  int total = 0;
  std::int64_t downloaded_before = 0;
};

}  // namespace updater
