/*
 * Paces callers by keeping a balance of bytes: Take subtracts its bytes first, then sleeps until
 * elapsed time has earned the balance back to zero. SetRate and Take both run RefillLocked before
 * they change the balance, so time already passed is credited at the rate that applied to it. One
 * mutex guards the shared state, and the methods ending in Locked expect it to be held. SetRate
 * and Stop notify, so that a sleeping Take looks again.
 */
#include "updater/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace updater {

namespace {

class SteadyTimer : public RateLimiter::Timer {
 public:
  RateLimiter::Clock::time_point Now() override { return RateLimiter::Clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 RateLimiter::Clock::time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

RateLimiter::Timer& DefaultTimer() {
  static SteadyTimer timer;
  return timer;
}

}  // namespace

RateLimiter::RateLimiter(Timer* timer) : timer_(timer != nullptr ? timer : &DefaultTimer()) {}

double RateLimiter::BurstLocked() const {
  // Never below one byte: a rate of 5 bytes a second would otherwise give a bucket of 0.5.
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
    std::lock_guard lock(mu_);
    const Clock::time_point now = timer_->Now();
    // What was earned so far counts at the old rate.
    RefillLocked(now);
    const bool was_off = rate_ == 0;
    rate_ = rate;
    last_ = now;
    if (rate_ == 0) {
      tokens_ = 0;
    } else if (was_off) {
      tokens_ = BurstLocked();  // a fresh limit starts with a full bucket
    } else {
      tokens_ = std::min(tokens_, BurstLocked());  // a debt is kept, paid at the new rate
    }
  }
  cv_.notify_all();
}

std::int64_t RateLimiter::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

void RateLimiter::Take(std::int64_t bytes) {
  std::unique_lock lock(mu_);
  if (stopped_ || rate_ == 0 || bytes <= 0) return;
  RefillLocked(timer_->Now());
  tokens_ -= static_cast<double>(bytes);
  while (tokens_ < 0 && rate_ > 0 && !stopped_) {
    // At 1000 bytes a second a debt of 60,000 means a wait of 60 s. Rounding up keeps the wake-up
    // from falling just short of the end of the debt; after an early wake or a new rate the loop
    // works the wait out again.
    const auto wait = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_));
    const auto deadline = timer_->Now() + std::chrono::ceil<std::chrono::nanoseconds>(wait);
    timer_->WaitUntil(lock, cv_, deadline);
    RefillLocked(timer_->Now());
  }
}

std::chrono::milliseconds RateLimiter::TimeFor(std::int64_t bytes) const {
  std::lock_guard lock(mu_);
  if (rate_ == 0 || bytes <= 0) return std::chrono::milliseconds(0);
  // Rounded up, so that a small read does not come out as zero: 1 byte at 1 MiB/s gives 1 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
}

void RateLimiter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace updater
