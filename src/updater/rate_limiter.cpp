/*
 * Keeps a balance of bytes that grows with elapsed time and falls with each read, under one mutex.
 * Operations that use the balance refill it first, so that the time since the last look is
 * credited once, at the rate then in force. Take and WaitReady sleep in WaitForLocked, while
 * SetRate and Stop count a change and notify, which makes a sleeper look at the new state.
 */
#include "updater/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace updater {

namespace {

class SteadyTimer : public RateLimiter::Timer {
 public:
  RateLimiter::Clock::time_point Now() override { return RateLimiter::Clock::now(); }
  void WaitUntil(core::Mutex& mu, core::CondVar& cv, RateLimiter::Clock::time_point deadline,
                 const std::function<bool()>& woken) REQUIRES(mu) override {
    cv.WaitUntil(mu, deadline, woken);
  }
};

RateLimiter::Timer& DefaultTimer() {
  static SteadyTimer timer;
  return timer;
}

}  // namespace

RateLimiter::RateLimiter(Timer* timer) : timer_(timer != nullptr ? timer : &DefaultTimer()) {}

// At least one byte: at 5 bytes a second 100 ms are worth half a byte, and a bucket that small
// would never hold a whole one.
double RateLimiter::BurstLocked() const {
  return std::max(1.0, static_cast<double>(rate_) * std::chrono::duration<double>(kBurst).count());
}

void RateLimiter::RefillLocked(Clock::time_point now) {
  if (now <= last_) return;
  const double earned =
      static_cast<double>(rate_) * std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(BurstLocked(), tokens_ + earned);
  last_ = now;
}

void RateLimiter::SetRate(std::int64_t bytes_per_second) {
  const std::int64_t rate = std::max<std::int64_t>(bytes_per_second, 0);
  {
    core::MutexLock lock(mu_);
    const Clock::time_point now = timer_->Now();
    // What was earned so far counts at the old rate.
    RefillLocked(now);
    const bool was_off = rate_ == 0;
    rate_ = rate;
    ++changes_;
    last_ = now;
    if (rate_ == 0) {
      tokens_ = 0;
    } else if (was_off) {
      tokens_ = BurstLocked();  // a fresh limit starts with a full bucket
    } else {
      tokens_ = std::min(tokens_, BurstLocked());  // a debt is kept, paid at the new rate
    }
  }
  cv_.NotifyAll();
}

std::int64_t RateLimiter::rate() const {
  core::MutexLock lock(mu_);
  return rate_;
}

bool RateLimiter::HasLocked(std::int64_t bytes) const {
  if (stopped_ || rate_ == 0) return true;
  // The request is cut to the bucket's size, since the balance never grows past it and a larger
  // one could not be met. With 0 bytes it passes once the debt is paid.
  return tokens_ >= std::min(static_cast<double>(std::max<std::int64_t>(bytes, 0)), BurstLocked());
}

void RateLimiter::WaitForLocked(std::int64_t bytes, Clock::time_point until) {
  RefillLocked(timer_->Now());
  while (!HasLocked(bytes) && timer_->Now() < until) {
    const double need =
        std::min(static_cast<double>(std::max<std::int64_t>(bytes, 0)), BurstLocked()) - tokens_;
    const auto wait = std::chrono::duration<double>(need / static_cast<double>(rate_));
    const auto deadline =
        std::min(until, timer_->Now() + std::chrono::ceil<std::chrono::nanoseconds>(wait));
    // Read under the lock that SetRate and Stop also hold, so a change made before the sleep
    // begins is still noticed.
    const std::uint64_t seen = changes_;
    timer_->WaitUntil(mu_, cv_, deadline, [&] {
      mu_.AssertHeld();
      return changes_ != seen;
    });
    RefillLocked(timer_->Now());
  }
}

// Books the bytes first, then waits for the balance to climb back to zero. At 100,000 bytes a
// second a full bucket holds 10,000: taking 100,000 leaves -90,000 and a wait of 0.9 s.
void RateLimiter::Take(std::int64_t bytes) {
  core::MutexLock lock(mu_);
  if (stopped_ || rate_ == 0 || bytes <= 0) return;
  RefillLocked(timer_->Now());
  tokens_ -= static_cast<double>(bytes);
  WaitForLocked(0, Clock::time_point::max());
}

void RateLimiter::Charge(std::int64_t bytes) {
  core::MutexLock lock(mu_);
  if (stopped_ || rate_ == 0 || bytes <= 0) return;
  RefillLocked(timer_->Now());
  tokens_ -= static_cast<double>(bytes);
}

bool RateLimiter::Has(std::int64_t bytes) {
  core::MutexLock lock(mu_);
  RefillLocked(timer_->Now());
  return HasLocked(bytes);
}

bool RateLimiter::WaitReady(std::chrono::milliseconds max, std::int64_t bytes) {
  core::MutexLock lock(mu_);
  WaitForLocked(bytes, timer_->Now() + max);
  return HasLocked(bytes);
}

// Leaves the balance out of account and rounds up: one byte at 1 MiB/s gives 1 ms.
std::chrono::milliseconds RateLimiter::TimeFor(std::int64_t bytes) const {
  core::MutexLock lock(mu_);
  if (rate_ == 0 || bytes <= 0) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
}

void RateLimiter::Stop() {
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    ++changes_;
  }
  cv_.NotifyAll();
}

}  // namespace updater
