// SHA-1 of whole files, and a small pool that hashes files on a few threads while its caller keeps
// finding more (the scan walks the folder and hashes at once). Results are kept by the index the
// caller gave, so the caller can put them back in its own order.
//
// Thread-safety: HashFile may be called from any thread. One ParallelHasher is fed and finished by
// one thread; its own threads never outlive it: the destructor closes the queue and joins them on
// every path, an exception in the caller included.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/mutex.hpp"

namespace manifest::internal {

// The buffer a hashing thread reads through; one per thread, reused from file to file. Small enough
// that what a read brings in is still in the core's cache when it is hashed.
constexpr std::size_t kHashBuffer = 128 << 10;

// The 40 lower-case hex digits of the file's SHA-1, read through `buffer`. Only a regular file (or
// a link to one) is read; a FIFO, socket or device is refused without blocking. Open and read
// failures are returned unchanged. `stop`, when set, ends the read with "scan stopped".
[[nodiscard]] core::Result<std::string> HashFile(const std::filesystem::path& path,
                                                 std::vector<char>& buffer,
                                                 const std::atomic<bool>* stop = nullptr);

core::Error StoppedError();

class ParallelHasher {
 public:
  // Starts up to `threads` threads (at least one is asked for). A thread that cannot be started is
  // logged and done without; with none at all, Add hashes on the calling thread.
  ParallelHasher(unsigned threads, const std::atomic<bool>* stop);
  ~ParallelHasher();
  ParallelHasher(const ParallelHasher&) = delete;
  ParallelHasher& operator=(const ParallelHasher&) = delete;

  // Queues one file; its digest is kept under `index`.
  void Add(std::size_t index, std::filesystem::path path);
  // Waits for every queued file. The result has `count` slots; a slot no file was added for holds
  // an empty digest.
  std::vector<core::Result<std::string>> Finish(std::size_t count);

  std::size_t threads() const { return threads_.size(); }

 private:
  struct Job {
    std::size_t index;
    std::filesystem::path path;
  };
  void Run() EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

  const std::atomic<bool>* stop_;
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<std::size_t, core::Result<std::string>>> results_ GUARDED_BY(mu_);
  std::vector<char> inline_buffer_;  // for Add without threads
  std::vector<std::thread> threads_;
};

}  // namespace manifest::internal
