#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sim/machine.h"

namespace {

// A clock step that finds nothing due moves the clock without the queue's lock. An event that
// another thread schedules meanwhile must still run at its time: the step may not carry the
// clock past an event it did not see. One thread steps the clock a nanosecond at a time and so
// runs every event; this one schedules events due now or a nanosecond on, one at a time, and
// checks the time each ran at against the clock read around its scheduling. Nothing but the
// stepping thread moves the clock, so an event runs exactly at its time, which lies between
// the clock before its scheduling and the clock after it, plus its delay.
TEST(EventQueueConcurrent, AnEventScheduledBesideALockFreeClockStepRunsAtItsTime) {
  constexpr uint32_t kEvents = 50'000;
  constexpr uint64_t kNotRun = ~0ull;
  sim::EventQueue events;
  std::atomic<bool> stop{false};
  std::thread stepper([&] {
    while (!stop.load(std::memory_order_relaxed)) events.RunUntil(events.Now() + 1);
  });

  uint32_t early = 0;
  uint32_t late = 0;
  uint32_t lost = 0;
  std::atomic<uint64_t> ran_at{kNotRun};
  for (uint32_t i = 0; i < kEvents && lost == 0; ++i) {
    const uint64_t delay = i % 2;
    ran_at.store(kNotRun);
    const uint64_t before = events.Now();
    events.Schedule(delay, [&] { ran_at.store(events.Now()); });
    const uint64_t after = events.Now();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint64_t at;
    while ((at = ran_at.load()) == kNotRun) {
      if (std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::yield();
    }
    if (at == kNotRun) {
      ++lost;
    } else if (at < before + delay) {
      ++early;
    } else if (at > after + delay) {
      ++late;
    }
  }
  stop.store(true);
  stepper.join();
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(early, 0u);
  EXPECT_EQ(late, 0u);
  EXPECT_TRUE(events.Empty());
}

}  // namespace
