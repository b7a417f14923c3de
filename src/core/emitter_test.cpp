#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/emitter.hpp"
#include "core/mutex.hpp"
#include "tests/support/recording_emitter.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::RecordingEmitter;

// Holds its one Emit until it is let go, and tells when it has begun.
class HeldEmitter : public core::Emitter {
 public:
  void Emit(std::string_view, const core::json::Value&) override {
    begun_.set_value();
    release_.get_future().wait();
  }
  void WaitBegun() { begun_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> begun_;
  std::promise<void> release_;
};

TEST(EmitterSlotTest, SetAndCloseWaitForTheEmitInFlightAndTheOldEmitterIsNeverCalledAgain) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Set(nullptr)");
    core::EmitterSlot slot;
    HeldEmitter held;
    slot.Set(&held);
    auto emitting = std::async(std::launch::async, [&] { slot.Emit("a", 1); });
    held.WaitBegun();
    auto cleared = std::async(std::launch::async, [&] {
      if (close) {
        slot.Close();
      } else {
        slot.Set(nullptr);
      }
    });
    EXPECT_EQ(cleared.wait_for(100ms), std::future_status::timeout);
    held.Release();
    cleared.get();
    emitting.get();

    RecordingEmitter later;
    slot.Set(&later);
    slot.Emit("b", 2);
    // Once closed the slot stays empty; a Set after Set(nullptr) takes effect.
    EXPECT_EQ(later.events().size(), close ? 0u : 1u);
  }
}

// The emitter is called with the slot's lock let go: a second event gets through while the first
// is still being delivered.
TEST(EmitterSlotTest, EmitHoldsNoLockWhileTheEmitterRuns) {
  class FirstHeld : public core::Emitter {
   public:
    void Emit(std::string_view name, const core::json::Value&) override {
      if (name == "first") {
        begun.set_value();
        release.get_future().wait();
      }
    }
    std::promise<void> begun, release;
  } emitter;
  core::EmitterSlot slot;
  slot.Set(&emitter);
  auto first = std::async(std::launch::async, [&] { slot.Emit("first", 1); });
  emitter.begun.get_future().wait();
  auto second = std::async(std::launch::async, [&] { slot.Emit("second", 2); });
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  emitter.release.set_value();
  first.get();
}

TEST(CondVarTest, WaitForReturnsWhenThePredicateHoldsOrFalseWhenTheTimeRunsOut) {
  core::Mutex mu;
  core::CondVar cv;
  bool ready = false;
  {
    core::MutexLock lock(mu);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv.WaitFor(mu, 30ms, [&] { return ready; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  }
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    core::MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    core::MutexLock lock(mu);
    EXPECT_TRUE(cv.WaitFor(mu, 10s, [&] { return ready; }));
  }
  setter.join();
}

}  // namespace
