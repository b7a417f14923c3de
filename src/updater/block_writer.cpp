// The download's hashing and writing thread.
#include "updater/internal/block_writer.hpp"

#include <system_error>

namespace updater::internal {

BlockWriter::~BlockWriter() {
  {
    core::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void BlockWriter::Begin(platform::File& file, core::Digest& sha) {
  core::MutexLock lock(mu_);
  file_ = &file;
  sha_ = &sha;
  error_.reset();
}

core::Status BlockWriter::Submit(std::string& block) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to hand it to: the block is hashed and written here.
      core::Digest* sha = nullptr;
      platform::File* file = nullptr;
      {
        core::MutexLock lock(mu_);
        sha = sha_;
        file = file_;
      }
      sha->Update(block);
      auto written = file->WriteAll(block);
      block.clear();
      return written;
    }
  }
  core::MutexLock lock(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return queue_.size() + (busy_ ? 1 : 0) < kMaxInFlight || error_;
  });
  if (error_) return core::Fail(*error_);
  std::string empty;
  if (!spare_.empty()) {
    empty = std::move(spare_.back());
    spare_.pop_back();
  } else {
    empty.reserve(block.capacity());
  }
  queue_.push_back(std::move(block));
  block = std::move(empty);
  block.clear();
  cv_.NotifyAll();
  return {};
}

core::Status BlockWriter::Drain() {
  core::MutexLock lock(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return queue_.empty() && !busy_;
  });
  if (error_) return core::Fail(*error_);
  return {};
}

void BlockWriter::Run() {
  core::MutexLock lock(mu_);
  for (;;) {
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return stop_ || !queue_.empty();
    });
    if (queue_.empty()) return;  // stopping, with nothing left to write
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    const bool failed = error_.has_value();
    core::Digest* sha = sha_;
    platform::File* file = file_;
    mu_.Unlock();
    core::Status written;
    if (!failed) {
      sha->Update(block);
      written = file->WriteAll(block);
    }
    mu_.Lock();
    if (!written && !error_) error_ = written.error();
    block.clear();
    spare_.push_back(std::move(block));
    busy_ = false;
    cv_.NotifyAll();
  }
}

}  // namespace updater::internal
