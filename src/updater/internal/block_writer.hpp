// Hashes and writes the blocks of a download on a thread of its own, so that the thread reading
// the connection (decrypting it) and the one hashing and writing work side by side. A bounded
// number of blocks is in flight: memory stays flat whatever the size of the file, and a slow disk
// slows the reader down instead of filling memory.
//
// Thread-safety: one BlockWriter belongs to one download worker, which alone calls its members.
// Between Begin and Drain the writer's thread owns the file and the digest it was given; the
// worker touches them again only after Drain has returned.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "platform/files.hpp"

namespace updater::internal {

class BlockWriter {
 public:
  // Blocks handed over but not yet written, at most. Enough (with 128 KiB blocks, 4 MiB) that
  // neither thread waits for the other's short stalls: with fewer, the server, the reader and the
  // writer took turns on two cores and a tenth of the time went idle.
  static constexpr std::size_t kMaxInFlight = 32;

  BlockWriter() = default;
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Blocks handed over from now on are hashed into `sha` and written to `file`.
  void Begin(platform::File& file, core::Digest& sha);
  // Hands `block` over and leaves an empty buffer of the same capacity in its place; waits while
  // kMaxInFlight blocks are in flight. The first write failure since Begin, if there was one
  // (nothing more is written after it).
  [[nodiscard]] core::Status Submit(std::string& block);
  // Waits until every block handed over is hashed and written; the first write failure.
  [[nodiscard]] core::Status Drain();

 private:
  void Run();

  core::Mutex mu_;
  core::CondVar cv_;
  platform::File* file_ GUARDED_BY(mu_) = nullptr;
  core::Digest* sha_ GUARDED_BY(mu_) = nullptr;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::vector<std::string> spare_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // the thread holds a block
  bool stop_ GUARDED_BY(mu_) = false;
  std::optional<core::Error> error_ GUARDED_BY(mu_);
  std::thread thread_;  // started with the first block
};

}  // namespace updater::internal
