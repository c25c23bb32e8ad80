// Processors that take turns: several simulated processors, one running at a time in a
// schedule drawn from a seed. A race between processors shows under some seeds, and the seed
// that showed it shows it again; every processor runs its own work as itself.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/machine_glue.h"

namespace {

constexpr platform::Nanoseconds kSecond = 1'000'000'000ull;

platform::Options Turns(uint64_t seed) {
  platform::Options options;
  options.multiprocessor = true;
  options.take_turns = true;
  options.turn_seed = seed;
  return options;
}

ULONG ProcessorNumber() {
  PROCESSOR_NUMBER number = {};
  EXPECT_EQ(StorPortGetCurrentProcessorNumber(nullptr, &number), STOR_STATUS_SUCCESS);
  return number.Number;
}

// Two processors each add to one counter by a read, a short stall and a write: a lost update
// when the other processor's turn falls between the read and the write.
struct Race {
  LONG counter = 0;
  std::vector<int> order;  // which processor wrote, write by write
  uint64_t switches = 0;
};

constexpr int kAdds = 20;

Race RunRace(uint64_t seed) {
  sim::Machine machine(2, 1);
  platform::Platform platform(machine, Turns(seed));
  platform.StartProcessors();
  Race race;
  int finished = 0;
  for (int cpu = 0; cpu < 2; ++cpu) {
    platform.Post(
        [&race, &finished] {
          int me = static_cast<int>(ProcessorNumber());
          for (int i = 0; i < kAdds; ++i) {
            LONG seen = race.counter;
            StorPortStallExecution(1);
            race.counter = seen + 1;
            race.order.push_back(me);
          }
          ++finished;
        },
        cpu);
  }
  EXPECT_TRUE(platform.RunUntil([&] { return finished == 2; }, kSecond));
  race.switches = platform.TurnSwitches();
  platform.StopProcessors();
  EXPECT_TRUE(platform.Faults().empty());
  return race;
}

TEST(Turns, TheSameSeedReplaysTheSameInterleavingAndOthersDiffer) {
  std::set<std::vector<int>> orders;
  uint64_t racy_seed = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    Race first = RunRace(seed);
    Race again = RunRace(seed);
    EXPECT_EQ(first.order, again.order) << "seed " << seed;
    EXPECT_EQ(first.counter, again.counter) << "seed " << seed;
    EXPECT_EQ(first.switches, again.switches) << "seed " << seed;
    ASSERT_EQ(first.order.size(), 2u * kAdds);
    orders.insert(first.order);
    if (first.counter < 2 * kAdds && racy_seed == 0) racy_seed = seed;
  }
  EXPECT_GT(orders.size(), 4u) << "seeds choose the interleaving";
  // The lost update is a fault of the code under test; a seed shows it, every time.
  ASSERT_NE(racy_seed, 0u) << "no seed interleaved the two processors inside an update";
  for (int run = 0; run < 3; ++run) EXPECT_LT(RunRace(racy_seed).counter, 2 * kAdds);
}

TEST(Turns, EachProcessorRunsItsOwnWorkAsItself) {
  sim::Machine machine(4, 1);
  platform::Platform platform(machine, Turns(3));
  platform.StartProcessors();
  std::vector<int> seen(4, -1);
  for (int cpu = 0; cpu < 4; ++cpu) {
    platform.Post([&seen, cpu] { seen[cpu] = static_cast<int>(ProcessorNumber()); }, cpu);
  }
  EXPECT_TRUE(platform.RunUntil(
      [&] { return seen[0] >= 0 && seen[1] >= 0 && seen[2] >= 0 && seen[3] >= 0; }, kSecond));
  for (int cpu = 0; cpu < 4; ++cpu) EXPECT_EQ(seen[cpu], cpu);
  platform.StopProcessors();
}

// Two processors taking turns under `seed` each take one exclusive spin lock `times` times and
// run `inside` while they hold it; both must finish, never inside the lock together.
template <typename Inside>
void TwoProcessorsShareALock(uint64_t seed, int times, Inside inside) {
  sim::Machine machine(2, 1);
  platform::Platform platform(machine, Turns(seed));
  platform.StartProcessors();
  EX_SPIN_LOCK lock = 0;
  int holders = 0, overlaps = 0, done = 0;
  for (int cpu = 0; cpu < 2; ++cpu) {
    platform.Post(
        [&] {
          for (int i = 0; i < times; ++i) {
            ExAcquireSpinLockExclusiveAtDpcLevel(&lock);
            if (holders++ != 0) ++overlaps;
            inside(platform);
            --holders;
            ExReleaseSpinLockExclusiveFromDpcLevel(&lock);
          }
          ++done;
        },
        cpu);
  }
  EXPECT_TRUE(platform.RunUntil([&] { return done == 2; }, kSecond)) << "seed " << seed;
  EXPECT_EQ(overlaps, 0) << "seed " << seed;
  platform.StopProcessors();
  EXPECT_TRUE(platform.Faults().empty());
}

// A lock held across a meeting point: the processor that wants it hands its turn on until the
// holder has let go, and neither runs inside the lock beside the other.
TEST(Turns, AHeldLockHandsTheTurnToItsHolder) {
  for (uint64_t seed = 1; seed <= 6; ++seed)
    TwoProcessorsShareALock(seed, 5, [](platform::Platform&) { StorPortStallExecution(1); });
}

// A processor that waits for a lock gets no turn while its holder keeps it: the holder's
// turns, when they end inside the lock, go back to the holder, and the waiter tries once to
// find it held and once more when it is free. Seen in the turn switches around each meeting
// point inside the lock: one for the holder's own turn end, and more only while the waiter
// comes to its first try (its own meeting point before it, then the try).
TEST(Turns, AWaiterGetsNoTurnWhileTheLockStaysHeld) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    int spins_seen = 0;
    TwoProcessorsShareALock(seed, 1, [&](platform::Platform& platform) {
      for (int i = 0; i < 100; ++i) {
        uint64_t before = platform.TurnSwitches();
        StorPortStallExecution(1);
        if (platform.TurnSwitches() - before > 1) ++spins_seen;
      }
    });
    EXPECT_LE(spins_seen, 2) << "seed " << seed;
  }
}

// Without the multi-processor switch, a machine of several processors is still deterministic:
// its processors take turns in the schedule of the machine's seed, and each runs as itself.
std::vector<int> DeterministicOrder(uint64_t machine_seed) {
  sim::Machine machine(3, machine_seed);
  platform::Platform platform(machine, platform::Options{});
  EXPECT_TRUE(platform.multiprocessor());
  std::vector<int> order;
  int finished = 0;
  for (int cpu = 0; cpu < 3; ++cpu) {
    platform.Post(
        [&, cpu] {
          for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<int>(ProcessorNumber()), cpu);
            order.push_back(cpu);
            StorPortStallExecution(1);
          }
          ++finished;
        },
        cpu);
  }
  EXPECT_TRUE(platform.RunUntil([&] { return finished == 3; }, kSecond));
  return order;
}

TEST(Turns, SeveralProcessorsInDeterministicModeTakeTurns) {
  std::set<std::vector<int>> orders;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::vector<int> order = DeterministicOrder(seed);
    EXPECT_EQ(order, DeterministicOrder(seed)) << "seed " << seed;
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST(Turns, TimersFireAndTheClockMovesWhileEveryProcessorIsIdle) {
  sim::Machine machine(2, 1);
  platform::Platform platform(machine, Turns(5));
  platform.StartProcessors();
  int fired = -1;
  platform.ScheduleAfter(3 * kSecond, [&] { fired = static_cast<int>(ProcessorNumber()); });
  EXPECT_TRUE(platform.RunUntil([&] { return fired >= 0; }, 10 * kSecond));
  EXPECT_GE(platform.Now(), 3 * kSecond);
  EXPECT_LT(platform.Now(), 4 * kSecond);
  platform::Nanoseconds before = platform.Now();
  platform.RunFor(kSecond);
  EXPECT_EQ(platform.Now(), before + kSecond);
  EXPECT_FALSE(platform.RunUntil([] { return false; }, kSecond)) << "idle: nothing to wait for";
  platform.StopProcessors();
}

// A flag that is no platform lock, held across a meeting point: a processor that waits for it
// with YieldProcessor hands its turn to the holder; one that spins without it would keep the
// turn for ever, and the run ends with a diagnostic instead of hanging.
void FlagRun(bool yield) {
  sim::Machine machine(2, 1);
  platform::Options options = Turns(7);
  options.turn_real_time_limit_s = 1;
  platform::Platform platform(machine, options);
  platform.StartProcessors();
  uint32_t flag = 0;
  int done = 0;
  platform.Post(
      [&] {
        __atomic_store_n(&flag, 1u, __ATOMIC_SEQ_CST);
        for (int i = 0; i < 200; ++i) StorPortStallExecution(1);  // meeting points
        __atomic_store_n(&flag, 0u, __ATOMIC_SEQ_CST);
        ++done;
      },
      0);
  platform.Post(
      [&] {
        while (__atomic_load_n(&flag, __ATOMIC_SEQ_CST) == 0) StorPortStallExecution(1);
        while (__atomic_load_n(&flag, __ATOMIC_SEQ_CST) != 0) {
          if (yield) YieldProcessor();
        }
        ++done;
      },
      1);
  EXPECT_TRUE(platform.RunUntil([&] { return done == 2; }, kSecond));
  platform.StopProcessors();
}

TEST(Turns, ASpinOnAFlagHandsTheTurnToItsHolderOnlyWithTheSpinWaitHint) {
  FlagRun(true);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(FlagRun(false), "kept its turn for 1 s of real time without a meeting point");
}

}  // namespace
