// The lock-free lists on several processors at once: pushes and pops race on one head, and at
// the end every entry is on the list exactly once and the depth counts them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "platform/machine_glue.h"

namespace {

constexpr platform::Nanoseconds kMinute = 60'000'000'000ull;

struct ChurnResult {
  std::set<PSLIST_ENTRY> seen;
  size_t listed = 0;  // entries taken off the list at the end, duplicates included
  USHORT depth = 0;
  uint32_t bad_calls = 0;
  uint64_t switches = 0;
};

// Each processor pushes its own entries, then takes a few off and puts them back, round after
// round, so that every pop races with other processors' pops and pushes of the same entries.
ChurnResult Churn(const platform::Options& options, int processors, int per_processor, int rounds) {
  sim::Machine machine(processors, 1);
  platform::Platform platform(machine, options);
  alignas(16) SLIST_HEADER head;
  EXPECT_EQ(StorPortInitializeSListHead(nullptr, &head), 0u);
  auto entries = std::make_unique<SLIST_ENTRY[]>(static_cast<size_t>(processors * per_processor));
  std::atomic<uint32_t> bad{0};
  std::atomic<int> finished{0};
  platform.StartProcessors();
  for (int cpu = 0; cpu < processors; ++cpu) {
    platform.Post(
        [&, cpu] {
          PSLIST_ENTRY previous = nullptr;
          for (int i = 0; i < per_processor; ++i) {
            if (StorPortInterlockedPushEntrySList(nullptr, &head, &entries[cpu * per_processor + i],
                                                  &previous) != 0)
              bad.fetch_add(1);
          }
          PSLIST_ENTRY held[4];
          for (int r = 0; r < rounds; ++r) {
            int n = 0;
            for (; n < 4; ++n) {
              if (StorPortInterlockedPopEntrySList(nullptr, &head, &held[n]) != 0) bad.fetch_add(1);
              if (held[n] == nullptr) break;
            }
            while (n > 0) {
              if (StorPortInterlockedPushEntrySList(nullptr, &head, held[--n], &previous) != 0)
                bad.fetch_add(1);
            }
          }
          finished.fetch_add(1);
        },
        cpu);
  }
  EXPECT_TRUE(platform.RunUntil([&] { return finished.load() == processors; }, kMinute));
  ChurnResult run;
  run.switches = platform.TurnSwitches();
  platform.StopProcessors();
  EXPECT_TRUE(platform.Faults().empty());
  EXPECT_EQ(StorPortQueryDepthSList(nullptr, &head, &run.depth), 0u);
  PSLIST_ENTRY first = nullptr;
  EXPECT_EQ(StorPortInterlockedFlushSList(nullptr, &head, &first), 0u);
  for (PSLIST_ENTRY e = first; e != nullptr && run.listed <= run.seen.size(); e = e->Next) {
    run.seen.insert(e);
    run.listed += 1;
  }
  USHORT after = 1;
  EXPECT_EQ(StorPortQueryDepthSList(nullptr, &head, &after), 0u);
  EXPECT_EQ(after, 0);
  run.bad_calls = bad.load();
  return run;
}

void ExpectAllBack(const ChurnResult& run, int total) {
  EXPECT_EQ(run.bad_calls, 0u);
  EXPECT_EQ(run.listed, static_cast<size_t>(total)) << "an entry lost or listed twice";
  EXPECT_EQ(run.seen.size(), static_cast<size_t>(total));
  EXPECT_EQ(run.depth, total) << "the depth disagrees with the entries";
}

TEST(SListMp, PushesAndPopsOnFourProcessorsLoseNoEntryAndKeepTheDepth) {
  platform::Options options;
  options.multiprocessor = true;
  ExpectAllBack(Churn(options, 4, 64, 20000), 4 * 64);
}

// Few entries, so that most pops race for the last ones and some find the list empty.
TEST(SListMp, ProcessorsFightingOverTheLastEntriesLoseNone) {
  platform::Options options;
  options.multiprocessor = true;
  ExpectAllBack(Churn(options, 4, 1, 20000), 4);
}

// With processors taking turns the list operations are still meeting points.
TEST(SListMp, TheListOperationsEndTurns) {
  platform::Options options;
  options.multiprocessor = true;
  options.take_turns = true;
  options.turn_seed = 7;
  ChurnResult run = Churn(options, 2, 8, 200);
  ExpectAllBack(run, 2 * 8);
  EXPECT_GT(run.switches, 0u);
}

}  // namespace
