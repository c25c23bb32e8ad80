// The lock rules where they matter most: on several processors at once. HwTimer never runs
// beside HwStartIo, and two runs of one DPC object do run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "fake/test_miniport.h"
#include "mp_machine_rig.h"

namespace {

struct NoHooks : platform::PortHooks {
  void RequestCompleted(platform::Adapter&, SCSI_REQUEST_BLOCK*) override {}
  void BusChanged(platform::Adapter&, uint8_t) override {}
  void ResetDetected(platform::Adapter&) override {}
  void QueueStateChanged(platform::Adapter&) override {}
};

TEST(LockRulesMp, HwTimerWaitsForHwStartIoOnAnotherProcessor) {
  mp_rig::MpMachine m;
  platform::Platform& platform = m.platform;
  NoHooks hooks;
  platform.SetPortHooks(&hooks);
  TmReset();
  platform::Adapter* adapter = m.BringUp(TmDriverEntry);
  ASSERT_NE(adapter, nullptr);
  platform.StartProcessors();
  // HwStartIo on processor 1 spins in real time while the timer falls due for processor 0.
  g_tm.startio_spin_ms = 100;
  alignas(16) uint8_t storage[sizeof(SCSI_REQUEST_BLOCK)] = {};
  auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(storage);
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb->CdbLength = 6;
  srb->Cdb[0] = SCSIOP_TEST_UNIT_READY;
  std::atomic<bool> started{false}, done{false};
  platform.Post(
      [&] {
        started = true;
        platform.StartIo(adapter, srb);
        done = true;
      },
      1);
  while (!started) std::this_thread::yield();
  platform.Post([&] { StorPortNotification(RequestTimerCall, adapter->extension, TmTimer, 1u); },
                0);
  EXPECT_TRUE(platform.RunUntil(
      [&] { return done.load() && __atomic_load_n(&g_tm.timer_calls, __ATOMIC_SEQ_CST) == 1; },
      1'000'000'000'000));
  platform.StopProcessors();
  EXPECT_EQ(g_tm.timer_calls, 1);
  EXPECT_EQ(g_tm.timer_beside_startio, 0);
  EXPECT_TRUE(platform.Faults().empty());
}

// A DPC whose first run waits (in real time) for a second run of the same object, issued
// from the other processor while the first still runs.
struct Overlap {
  std::atomic<int> runs{0};
  std::atomic<bool> overlapped{false};
  STOR_DPC dpc;
  platform::Platform* platform = nullptr;
  void* extension = nullptr;
} g_overlap;

VOID NTAPI OverlappingDpc(PSTOR_DPC dpc, PVOID extension, PVOID, PVOID) {
  if (g_overlap.runs.fetch_add(1) != 0) return;  // the second run just counts
  g_overlap.platform->Post([dpc, extension] { StorPortIssueDpc(extension, dpc, nullptr, nullptr); },
                           1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_overlap.runs.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  g_overlap.overlapped = g_overlap.runs.load() >= 2;
}

ULONG NTAPI OverlapFindAdapter(PVOID extension, PVOID, PVOID, PCHAR,
                               PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
  StorPortInitializeDpc(extension, &g_overlap.dpc, OverlappingDpc);
  g_overlap.extension = extension;
  return SP_RETURN_FOUND;
}
BOOLEAN NTAPI OverlapInitialize(PVOID) { return TRUE; }
BOOLEAN NTAPI OverlapStartIo(PVOID, PSCSI_REQUEST_BLOCK) { return TRUE; }
ULONG NTAPI OverlapDriverEntry(PVOID a, PVOID b) {
  return mp_rig::RegisterBareMiniport(a, b, OverlapFindAdapter, OverlapInitialize, OverlapStartIo);
}

TEST(LockRulesMp, TwoRunsOfOneDpcRunSideBySide) {
  mp_rig::MpMachine m;
  platform::Platform& platform = m.platform;
  g_overlap.platform = &platform;
  ASSERT_NE(m.BringUp(OverlapDriverEntry), nullptr);
  platform.StartProcessors();
  platform.Post([] { StorPortIssueDpc(g_overlap.extension, &g_overlap.dpc, nullptr, nullptr); }, 0);
  EXPECT_TRUE(platform.RunUntil([] { return g_overlap.runs.load() == 2; }, 1'000'000'000));
  platform.StopProcessors();
  EXPECT_TRUE(g_overlap.overlapped.load());
  EXPECT_TRUE(platform.Faults().empty());
}

}  // namespace

namespace {

// A host thread inside an entry point runs as processor 0 (it is told it is processor 0, and
// its DPCs go there): processor 0 runs nothing else meanwhile, as no processor runs two
// contexts at once. A driver that finds a lock's owner by the processor number relies on it.
struct Borrowed {
  std::atomic<bool> inside{false};
  std::atomic<int> dpc_runs{0};
  std::atomic<int> dpc_beside_entry{0};
  std::atomic<int> processor_of_entry{-1};
  STOR_DPC dpc;
  void* extension = nullptr;
} g_borrowed;

VOID NTAPI BorrowedDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  if (g_borrowed.inside.load()) g_borrowed.dpc_beside_entry += 1;
  g_borrowed.dpc_runs += 1;
}

ULONG NTAPI BorrowedFindAdapter(PVOID extension, PVOID, PVOID, PCHAR,
                                PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
  StorPortInitializeDpc(extension, &g_borrowed.dpc, BorrowedDpc);
  g_borrowed.extension = extension;
  return SP_RETURN_FOUND;
}
BOOLEAN NTAPI BorrowedInitialize(PVOID) { return TRUE; }
BOOLEAN NTAPI BorrowedStartIo(PVOID, PSCSI_REQUEST_BLOCK) { return TRUE; }
// The entry point issues a DPC, which goes to its processor, and spins in real time: it would
// see the DPC run if processor 0 ran beside it.
BOOLEAN NTAPI BorrowedBuildIo(PVOID extension, PSCSI_REQUEST_BLOCK) {
  PROCESSOR_NUMBER number = {};
  StorPortGetCurrentProcessorNumber(extension, &number);
  g_borrowed.processor_of_entry = number.Number;
  g_borrowed.inside = true;
  StorPortIssueDpc(extension, &g_borrowed.dpc, nullptr, nullptr);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
  g_borrowed.inside = false;
  return FALSE;
}
ULONG NTAPI BorrowedDriverEntry(PVOID a, PVOID b) {
  return mp_rig::RegisterBareMiniport(a, b, BorrowedFindAdapter, BorrowedInitialize,
                                      BorrowedStartIo, BorrowedBuildIo);
}

TEST(LockRulesMp, AHostThreadInsideAnEntryPointHasProcessorZeroToItself) {
  mp_rig::MpMachine m;
  platform::Platform& platform = m.platform;
  platform::Adapter* adapter = m.BringUp(BorrowedDriverEntry);
  ASSERT_NE(adapter, nullptr);
  platform.StartProcessors();
  alignas(16) uint8_t storage[sizeof(SCSI_REQUEST_BLOCK)] = {};
  auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(storage);
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  for (int round = 0; round < 4; ++round) {
    const int before = g_borrowed.dpc_runs.load();
    platform.BuildIo(adapter, srb);
    EXPECT_TRUE(
        platform.RunUntil([&] { return g_borrowed.dpc_runs.load() > before; }, 1'000'000'000));
  }
  platform.StopProcessors();
  EXPECT_EQ(g_borrowed.processor_of_entry.load(), 0);
  EXPECT_EQ(g_borrowed.dpc_beside_entry.load(), 0);
  EXPECT_TRUE(platform.Faults().empty());
}

}  // namespace
