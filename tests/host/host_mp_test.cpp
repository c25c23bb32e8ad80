// Multi-processor mode: one thread per simulated processor, real spin locks, DPCs on the
// processor that issued them; several issuers at once.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "hal.h"
#include "host_support.h"
#include "mp_machine_rig.h"

namespace {

using hosttest::ScratchDir;
using hosttest::Settings;
using hosttest::TestDriver;

TEST(MultiProcessor, ConcurrentIssuersGetTheirOwnData) {
  hosttest::RegisterFakeDisk();
  ScratchDir dir;
  host::Computer pc(
      Settings("processors 4\nmultiprocessor on\ncontroller d0 fakedisk msix=on\ndrive d0 size=4M\n"
               "option busy_retry_us 5\noption busy_retry_limit 100000\n",
               dir.path()),
      TestDriver());
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  auto unit = pc.Units().at(0);
  std::vector<std::thread> issuers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    issuers.emplace_back([&, t] {
      std::vector<uint8_t> out(8 * 512), in(8 * 512);
      for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(t * 50 + round + i);
        uint64_t lba = 64 * t + 8 * (round % 4);
        host::ScsiResult w = unit->Write(lba, 8, out.data());
        host::ScsiResult r = unit->Read(lba, 8, in.data());
        if (w.ok() && r.ok() && in == out) {
          ++good;
        } else {
          ADD_FAILURE() << "issuer " << t << " round " << round << ": write " << int(w.srb_status)
                        << " read " << int(r.srb_status) << (in == out ? "" : " data differ");
        }
      }
    });
  }
  for (auto& t : issuers) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_TRUE(pc.platform().Faults().empty());
  EXPECT_TRUE(pc.Shutdown());
}

TEST(MultiProcessor, AnIdleMachineLeapsToTheDeadlineAtOnce) {
  sim::Machine machine(2, 1);
  platform::Options options;
  options.multiprocessor = true;
  platform::Platform platform(machine, options);
  auto started = std::chrono::steady_clock::now();
  // Before the processors start, a stall at PASSIVE_LEVEL on a host thread still ends, even
  // with a timer due that only a processor would fire.
  platform.ScheduleAfter(10, [] {});
  KeStallExecutionProcessor(1000);
  EXPECT_EQ(platform.Now(), 1'000'000u);
  platform.RunFor(29'000'000'000);
  EXPECT_EQ(platform.Now(), 29'001'000'000u);
  platform.StartProcessors();
  platform.RunFor(30'000'000'000);
  EXPECT_EQ(platform.Now(), 59'001'000'000u);
  EXPECT_FALSE(platform.RunUntil([] { return false; }, 5'000'000'000));
  EXPECT_EQ(platform.Now(), 64'001'000'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  platform.StopProcessors();
}

// A miniport whose HwInitialize takes real time: the clock must not move under it.
std::atomic<uint64_t> g_init_before{0}, g_init_after{1};
ULONG NTAPI HoldFindAdapter(PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
  return SP_RETURN_FOUND;
}
BOOLEAN NTAPI HoldInitialize(PVOID) {
  g_init_before = platform::Platform::Current()->Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  g_init_after = platform::Platform::Current()->Now();
  return TRUE;
}
BOOLEAN NTAPI HoldStartIo(PVOID, PSCSI_REQUEST_BLOCK) { return TRUE; }
ULONG NTAPI HoldDriverEntry(PVOID a, PVOID b) {
  return mp_rig::RegisterBareMiniport(a, b, HoldFindAdapter, HoldInitialize, HoldStartIo);
}

TEST(MultiProcessor, TheClockHoldsStillWhileAHostThreadRunsTheMiniport) {
  mp_rig::MpMachine m;
  platform::Platform& platform = m.platform;
  ASSERT_EQ(platform.CallDriverEntry(HoldDriverEntry, false), 0u);
  platform.StartProcessors();
  // Something to leap to every millisecond, and a host thread that waits for time to pass.
  std::atomic<bool> stop{false};
  std::function<void()> tick = [&] {
    if (!stop) platform.ScheduleAfter(1'000'000, tick);
  };
  platform.ScheduleAfter(1'000'000, tick);
  std::thread waiter([&] { platform.RunUntil([&] { return stop.load(); }, 1'000'000'000'000); });
  while (platform.Now() < 5'000'000) std::this_thread::yield();
  platform::Adapter* adapter = platform.AddAdapter(m.disk, 0);
  ASSERT_EQ(platform.FindAdapter(adapter), SP_RETURN_FOUND);
  EXPECT_TRUE(platform.Initialize(adapter));
  EXPECT_EQ(g_init_before.load(), g_init_after.load());
  stop = true;
  waiter.join();
  platform.StopProcessors();
}

std::vector<uintptr_t> g_dpc_arguments;
VOID NTAPI RecordingDpc(PSTOR_DPC, PVOID, PVOID argument, PVOID) {
  g_dpc_arguments.push_back(reinterpret_cast<uintptr_t>(argument));
}

TEST(MultiProcessor, ADpcIssuedAgainWhileItRunsKeepsBothArguments) {
  sim::Machine machine(2, 1);
  platform::Options options;
  options.multiprocessor = true;
  platform::Platform platform(machine, options);
  platform.StartProcessors();
  static uint8_t extension[64];
  alignas(16) static STOR_DPC dpc;
  g_dpc_arguments.clear();
  StorPortInitializeDpc(extension, &dpc, RecordingDpc);
  // Each issue that is taken runs once, with its own argument, also when it comes just as the
  // previous run begins.
  constexpr uintptr_t kIssues = 2000;
  for (uintptr_t i = 1; i <= kIssues; ++i) {
    while (!StorPortIssueDpc(extension, &dpc, reinterpret_cast<PVOID>(i), nullptr))
      std::this_thread::yield();
  }
  ASSERT_TRUE(platform.RunUntil([&] { return __atomic_load_n(&dpc.Queued, __ATOMIC_SEQ_CST) == 0; },
                                1'000'000'000));
  platform.StopProcessors();
  ASSERT_EQ(g_dpc_arguments.size(), kIssues);
  for (uintptr_t i = 0; i < kIssues; ++i) ASSERT_EQ(g_dpc_arguments[i], i + 1);
}

TEST(MultiProcessor, LockFreeListsHoldUnderContention) {
  sim::Machine machine(4, 1);
  platform::Options options;
  options.multiprocessor = true;
  platform::Platform platform(machine, options);
  alignas(16) static SLIST_HEADER head;
  alignas(16) static SLIST_ENTRY entries[4][256];
  ASSERT_EQ(StorPortInitializeSListHead(nullptr, &head), STOR_STATUS_SUCCESS);
  std::vector<std::thread> threads;
  std::atomic<int> popped{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread pushes back what it popped: an entry is on the list at most once.
      std::vector<PSLIST_ENTRY> mine;
      for (auto& e : entries[t]) mine.push_back(&e);
      for (int round = 0; round < 50; ++round) {
        for (PSLIST_ENTRY e : mine) StorPortInterlockedPushEntrySList(nullptr, &head, e, nullptr);
        mine.clear();
        for (int i = 0; i < 256; ++i) {
          PSLIST_ENTRY e = nullptr;
          while (StorPortInterlockedPopEntrySList(nullptr, &head, &e) == STOR_STATUS_SUCCESS &&
                 e == nullptr) {
          }
          mine.push_back(e);
          ++popped;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(popped.load(), 4 * 50 * 256);
  PSLIST_ENTRY e = &entries[0][0];
  StorPortInterlockedPopEntrySList(nullptr, &head, &e);
  EXPECT_EQ(e, nullptr);
}

// The whole stack on four processors that take turns: requests sent from every processor at
// once, completions by MSI-X on the processors the machine routes them to. A seed replays its
// run exactly (the trace of timers, DPCs, interrupts and requests is the same), another seed
// interleaves differently, and the data is right in every run.
std::vector<std::string> TurnsRun(uint64_t seed, const std::string& dir) {
  hosttest::RegisterFakeDisk();
  host::Computer pc(Settings("processors 4\nturns " + std::to_string(seed) +
                                 "\ncontroller d0 fakedisk msix=on\ndrive d0 size=4M\n",
                             dir),
                    TestDriver());
  std::string error;
  EXPECT_TRUE(pc.Boot(&error)) << error;
  if (pc.Units().empty()) return {};
  auto unit = pc.Units().at(0);
  constexpr int kRequests = 24;
  std::vector<std::vector<uint8_t>> out(kRequests, std::vector<uint8_t>(4096));
  std::vector<std::vector<uint8_t>> in(kRequests, std::vector<uint8_t>(4096));
  int done = 0, failed = 0;
  auto issue = [&](bool write) {
    for (int i = 0; i < kRequests; ++i) {
      if (write) {
        for (size_t b = 0; b < out[i].size(); ++b) out[i][b] = static_cast<uint8_t>(i * 13 + b);
      }
      host::Request r;
      r.cdb.assign(10, 0);
      r.cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
      r.cdb[5] = static_cast<uint8_t>(8 * i);
      r.cdb[8] = 8;
      r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
      r.data = write ? out[i].data() : in[i].data();
      r.length = 4096;
      r.processor = i % 4;
      r.done = [&](const host::ScsiResult& result) {
        ++done;
        if (!result.ok()) ++failed;
      };
      unit->Submit(std::move(r));
    }
  };
  issue(true);
  EXPECT_TRUE(pc.RunUntil([&] { return done == kRequests; }, 10'000'000'000ull));
  issue(false);
  EXPECT_TRUE(pc.RunUntil([&] { return done == 2 * kRequests; }, 10'000'000'000ull));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(in, out);
  EXPECT_GT(pc.platform().TurnSwitches(), 0u);
  EXPECT_TRUE(pc.platform().Faults().empty());
  std::vector<std::string> trace = pc.platform().Trace();
  EXPECT_TRUE(pc.Shutdown());
  return trace;
}

TEST(MultiProcessor, ProcessorsThatTakeTurnsReplayTheirRun) {
  ScratchDir a, b, c;
  std::vector<std::string> first = TurnsRun(11, a.path());
  std::vector<std::string> again = TurnsRun(11, b.path());
  std::vector<std::string> other = TurnsRun(12, c.path());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

}  // namespace
