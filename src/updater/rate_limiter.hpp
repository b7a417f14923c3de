// The download speed limit: a token bucket that paces a byte stream to a rate. The bucket holds at
// most 100 ms worth of bytes, so a pause between files (a check, a rename, a new connection) does
// not turn into a burst afterwards and the achieved rate stays smooth. A read larger than the
// bucket is let through and paid for by waiting until the bucket has refilled; over a run the
// bytes taken never run ahead of the rate by more than the bucket.
//
// Thread-safety: every operation may be called from any thread. A Take that waits wakes at once
// when the rate changes (and goes on at the new rate, or at once when the limit is switched off)
// and when the limiter is stopped for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/mutex.hpp"

namespace updater {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // What the limiter reads the time with and waits with; tests replace it with a fake clock.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual Clock::time_point Now() = 0;
    // Waits on `cv`, with `lock` held, until `deadline` or a notification; may wake early.
    // `woken` tells a notification that counts (a change of rate, a stop) from a spurious one.
    virtual void WaitUntil(core::Mutex& mu, core::CondVar& cv, Clock::time_point deadline,
                           const std::function<bool()>& woken) REQUIRES(mu) = 0;
  };

  // The bucket's size, in time at the current rate.
  static constexpr std::chrono::milliseconds kBurst{100};

  // With no timer the steady clock and real waits are used. `timer` must outlive the limiter.
  explicit RateLimiter(Timer* timer = nullptr);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Bytes per second; 0 (or less) switches the limit off. Takes effect at once, also for a Take
  // that is waiting.
  void SetRate(std::int64_t bytes_per_second);
  std::int64_t rate() const;

  // Returns once `bytes` may pass: at once while the limit is off or the limiter is stopped.
  void Take(std::int64_t bytes);

  // Takes `bytes` without waiting: a debt is paid by the next WaitReady.
  void Charge(std::int64_t bytes);
  // Waits, for at most `max`, until `bytes` (at most the bucket's size) have been earned; whether
  // they have (always true while the limit is off or the limiter is stopped).
  bool WaitReady(std::chrono::milliseconds max, std::int64_t bytes = 0);
  // Whether `bytes` (at most the bucket's size) have been earned now; does not wait.
  bool Has(std::int64_t bytes);

  // How long `bytes` take at the current rate alone (zero while the limit is off).
  std::chrono::milliseconds TimeFor(std::int64_t bytes) const;

  // For good: every waiting and later Take returns at once.
  void Stop();

 private:
  double BurstLocked() const REQUIRES(mu_);
  // Adds what the rate has earned since the last look, up to the bucket's size.
  void RefillLocked(Clock::time_point now) REQUIRES(mu_);
  // Whether `bytes` (at most the bucket's size) may pass: always without a limit or once stopped.
  bool HasLocked(std::int64_t bytes) const REQUIRES(mu_);
  // Waits until HasLocked(bytes) or `until`, whichever is first.
  void WaitForLocked(std::int64_t bytes, Clock::time_point until) REQUIRES(mu_);

  Timer* timer_;
  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::int64_t rate_ GUARDED_BY(mu_) = 0;  // bytes per second, 0 = off
  // Bytes that may pass now; negative while a large read is paid for.
  double tokens_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_ GUARDED_BY(mu_){};
  bool stopped_ GUARDED_BY(mu_) = false;
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;  // rate changes and stops, for waits to notice
};

}  // namespace updater
