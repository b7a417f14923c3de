#include "updater/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using updater::RateLimiter;
using Clock = RateLimiter::Clock;

// A clock that moves only when the limiter waits (to the deadline it asks for) or the test says.
class FakeTimer : public RateLimiter::Timer {
 public:
  Clock::time_point Now() override { return now_; }
  void WaitUntil(core::Mutex&, core::CondVar&, Clock::time_point deadline,
                 const std::function<bool()>&) override {
    if (deadline > now_) now_ = deadline;
  }
  void Advance(Clock::duration d) { now_ += d; }
  std::chrono::duration<double> Since(Clock::time_point start) const { return now_ - start; }

 private:
  Clock::time_point now_{std::chrono::hours(1)};
};

constexpr std::int64_t kMiB = 1 << 20;

TEST(RateLimiterTest, TheTimeTakenFollowsTheRate) {
  struct Case {
    const char* name;
    std::int64_t rate;
    std::int64_t chunk;
    std::int64_t total;
    double seconds;  // the bucket starts full: total minus 100 ms of the rate, at the rate
  };
  const Case cases[] = {
      {"1 MiB/s in 16 KiB pieces", kMiB, 16 << 10, 8 * kMiB, 7.9},
      {"4 MiB/s in 128 KiB pieces (larger than the bucket)", 4 * kMiB, 128 << 10, 64 * kMiB, 15.9},
      {"16 MiB/s in 128 KiB pieces", 16 * kMiB, 128 << 10, 64 * kMiB, 3.9},
      {"100 KB/s in one piece of a second's worth", 100'000, 100'000, 100'000, 0.9},
      {"within the bucket: no wait", kMiB, 1024, 100 << 10, 0.0},
  };
  for (const Case& c : cases) {
    FakeTimer timer;
    RateLimiter limiter(&timer);
    limiter.SetRate(c.rate);
    const auto start = timer.Now();
    for (std::int64_t done = 0; done < c.total; done += c.chunk) limiter.Take(c.chunk);
    EXPECT_NEAR(timer.Since(start).count(), c.seconds, 0.001) << c.name;
  }
}

TEST(RateLimiterTest, IdleTimeBanksNoMoreThanTheBucket) {
  FakeTimer timer;
  RateLimiter limiter(&timer);
  limiter.SetRate(kMiB);
  limiter.Take(kMiB / 10);  // the bucket is empty now
  timer.Advance(10s);       // a long check between two files
  const auto start = timer.Now();
  limiter.Take(kMiB);
  EXPECT_NEAR(timer.Since(start).count(), 0.9, 0.001);
}

TEST(RateLimiterTest, OffAndChangedRates) {
  FakeTimer timer;
  RateLimiter limiter(&timer);
  EXPECT_EQ(limiter.rate(), 0);
  limiter.Take(1LL << 40);  // off by default: no wait
  EXPECT_EQ(limiter.TimeFor(kMiB), 0ms);

  limiter.SetRate(2 * kMiB);
  EXPECT_EQ(limiter.TimeFor(kMiB), 500ms);
  limiter.Take(2 * kMiB / 10);  // the full bucket
  auto start = timer.Now();
  limiter.Take(kMiB);
  EXPECT_NEAR(timer.Since(start).count(), 0.5, 0.001);

  // A debt made at one rate is paid at the next one.
  limiter.SetRate(kMiB);
  start = timer.Now();
  limiter.Take(kMiB);
  EXPECT_NEAR(timer.Since(start).count(), 1.0, 0.001);

  limiter.SetRate(-5);  // off
  EXPECT_EQ(limiter.rate(), 0);
  start = timer.Now();
  limiter.Take(100 * kMiB);
  EXPECT_EQ(timer.Since(start).count(), 0.0);
}

// The real clock: a Take waiting for many seconds gives way at once to each of these.
TEST(RateLimiterTest, AWaitingTakeWakesAtOnce) {
  struct Case {
    const char* name;
    void (*act)(RateLimiter&);
  };
  const Case cases[] = {
      {"limit switched off", [](RateLimiter& l) { l.SetRate(0); }},
      {"limit raised", [](RateLimiter& l) { l.SetRate(1LL << 40); }},
      {"stopped (shut-down)", [](RateLimiter& l) { l.Stop(); }},
  };
  for (const Case& c : cases) {
    RateLimiter limiter;
    limiter.SetRate(1000);
    limiter.Take(100);  // the bucket is empty
    std::atomic<bool> done{false};
    std::thread taker([&] {
      limiter.Take(60'000);  // a minute at this rate
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done) << c.name;
    const auto before = Clock::now();
    c.act(limiter);
    taker.join();
    EXPECT_LT(Clock::now() - before, 500ms) << c.name;
  }
  RateLimiter stopped;
  stopped.SetRate(1);
  stopped.Stop();
  const auto before = Clock::now();
  stopped.Take(1'000'000);  // after a stop every Take passes
  EXPECT_LT(Clock::now() - before, 100ms);
}

}  // namespace
