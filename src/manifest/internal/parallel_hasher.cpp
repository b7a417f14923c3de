/*
 * Hashes files on a pool of threads fed from one queue. Add queues a path under an index, Run
 * takes jobs in order and stores each digest or error with its index, and Finish closes the queue,
 * joins the threads and sorts the results into slots. One mutex guards queue, closed flag and
 * results; the hashing itself runs outside it. Finish comes last: a job added after it would find
 * no running thread.
 */
#include "manifest/internal/parallel_hasher.hpp"

#include <span>
#include <system_error>

#include "core/digest.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"

namespace manifest::internal {

namespace {

bool Stopped(const std::atomic<bool>* stop) {
  // Relaxed is enough: the flag guards no other data.
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

}  // namespace

core::Error StoppedError() {
  return core::Error("scan stopped", core::ErrorCode::kCancelled);
}

core::Result<std::string> HashFile(const std::filesystem::path& path, std::vector<char>& buffer,
                                   const std::atomic<bool>* stop) {
  if (buffer.empty()) buffer.resize(kHashBuffer);
  ASSIGN_OR_RETURN(platform::File file, platform::File::OpenForReading(path));
  core::Digest sha(core::Digest::kSha1);
  for (;;) {
    // Checked before each read, so a stop waits for at most one buffer (128 KiB) to be read and
    // hashed.
    if (Stopped(stop)) return core::Fail(StoppedError());
    ASSIGN_OR_RETURN(const std::size_t n, file.Read(std::span<char>(buffer)));
    if (n == 0) break;
    // Only the first n bytes are fresh; a short read leaves older bytes behind them.
    sha.Update(std::string_view(buffer.data(), n));
  }
  return sha.HexDigest();
}

ParallelHasher::ParallelHasher(unsigned threads, const std::atomic<bool>* stop) : stop_(stop) {
  threads_.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error& e) {
      // Fewer threads only make the scan slower; none at all hash on the caller's thread.
      logger::Warnf("Failed to start hashing thread: {}", e.what());
      break;
    }
  }
}

ParallelHasher::~ParallelHasher() {
  // Left early (an exception in the caller): what is still queued is not worth reading.
  {
    core::MutexLock lock(mu_);
    jobs_.clear();
  }
  Close();
}

void ParallelHasher::Close() {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
  for (std::thread& thread : threads_) {
    // Close runs again in the destructor after Finish, when the threads are already joined.
    if (thread.joinable()) thread.join();
  }
}

void ParallelHasher::Add(std::size_t index, std::filesystem::path path) {
  if (threads_.empty()) {
    auto digest = Stopped(stop_) ? core::Result<std::string>(core::Fail(StoppedError()))
                                 : HashFile(path, inline_buffer_, stop_);
    core::MutexLock lock(mu_);
    results_.emplace_back(index, std::move(digest));
    return;
  }
  {
    core::MutexLock lock(mu_);
    jobs_.push_back({index, std::move(path)});
  }
  cv_.NotifyOne();
}

std::vector<core::Result<std::string>> ParallelHasher::Finish(std::size_t count) {
  Close();
  core::MutexLock lock(mu_);
  std::vector<core::Result<std::string>> digests(count);
  for (auto& [index, digest] : results_) {
    // Results arrive in completion order; if an index was added twice, the one stored last wins.
    if (index < count) digests[index] = std::move(digest);
  }
  results_.clear();
  return digests;
}

void ParallelHasher::Run() {
  std::vector<char> buffer(kHashBuffer);
  for (;;) {
    Job job;
    {
      core::MutexLock lock(mu_);
      cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return !jobs_.empty() || closed_;
      });
      // Empty here means closed as well, so jobs queued before Close are still taken first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Once stopped, the queue is drained without reading anything.
    auto digest = Stopped(stop_) ? core::Result<std::string>(core::Fail(StoppedError()))
                                 : HashFile(job.path, buffer, stop_);
    core::MutexLock lock(mu_);
    results_.emplace_back(job.index, std::move(digest));
  }
}

}  // namespace manifest::internal
