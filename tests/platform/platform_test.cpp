// The platform's services as the miniport sees them, on one fake disk adapter.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake/fake_disk.h"
#include "fake/test_miniport.h"
#include "hal.h"
#include "platform/machine_glue.h"

namespace {

// Takes what the port would hear from the platform: completed requests are kept in order,
// queue-state changes are counted, bus changes and resets are dropped. Start() hands the same
// object to the next platform without clearing it, so what it holds adds up over the restarts of a
// test.
struct Hooks : platform::PortHooks {
  std::vector<SCSI_REQUEST_BLOCK*> completed;
  int queue_changes = 0;
  void RequestCompleted(platform::Adapter&, SCSI_REQUEST_BLOCK* srb) override {
    completed.push_back(srb);
  }
  void BusChanged(platform::Adapter&, uint8_t) override {}
  void ResetDetected(platform::Adapter&) override {}
  void QueueStateChanged(platform::Adapter&) override { ++queue_changes; }
};

// Fixture that owns one simulated machine, one fake disk and one platform with the test miniport
// brought up on it. SetUp starts it without message interrupts and with default options. A test
// that needs something else calls Start() again, which replaces the machine, disk, platform and
// adapter. Pointers taken before that call, such as blocks, lists or registers, are stale
// afterwards.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(false, platform::Options{}); }

  // Brings the miniport up in the order it depends on: DriverEntry registers its routines,
  // AddAdapter makes the adapter, then FindAdapter and Initialize run. The old platform is
  // destroyed first because it was built on a reference to the old machine. The ASSERTs return
  // from this function alone, so when a test body calls Start() and one fails, the body goes on
  // with a half-started fixture.
  void Start(bool msix, platform::Options options) {
    platform_.reset();
    machine_ = std::make_unique<sim::Machine>(1, 7);
    store_ = std::make_shared<sim::MemoryStore>(1 << 20);
    disk_ = std::make_shared<fake::FakeDisk>("disk0", store_, msix);
    machine_->Plug(disk_);
    platform_ = std::make_unique<platform::Platform>(*machine_, options);
    platform_->SetPortHooks(&hooks_);
    // The miniport's knobs and counters are globals and outlive a platform. A test that sets a
    // knob has to do so after this call, as the dump instance test does.
    TmReset();
    ASSERT_EQ(platform_->CallDriverEntry(TmDriverEntry, false), 0u);
    adapter_ = platform_->AddAdapter(disk_, 0);
    ASSERT_EQ(platform_->FindAdapter(adapter_), SP_RETURN_FOUND);
    ASSERT_TRUE(platform_->Initialize(adapter_));
    // The extension belongs to the adapter just made, so the typed pointer is taken afresh at
    // every start.
    ext_ = static_cast<TM_EXTENSION*>(adapter_->extension);
  }

  // The platform goes before the machine it refers to. Its destruction is also where a fault
  // nobody looked at fails the test, so a test that expects a fault must read the faults before it
  // ends.
  void TearDown() override {
    platform_.reset();
    machine_.reset();
  }

  // Starts a command of the fake disk directly through the registers.
  void Doorbell(uint64_t list_physical, uint32_t count, uint32_t blocks, uint32_t operation) {
    // The register constants are byte offsets while the mapping is indexed in ULONGs, hence the
    // division by 4 on each line.
    volatile ULONG* r = ext_->registers;
    // The 64-bit list address goes out as two halves, low then high. These eight writes are
    // counted elsewhere: the test that gives the register range back expects one fault for each,
    // so a write added here changes its number.
    WRITE_REGISTER_ULONG(&r[fake::reg::kListLow / 4], static_cast<ULONG>(list_physical));
    WRITE_REGISTER_ULONG(&r[fake::reg::kListHigh / 4], static_cast<ULONG>(list_physical >> 32));
    WRITE_REGISTER_ULONG(&r[fake::reg::kCount / 4], count);
    WRITE_REGISTER_ULONG(&r[fake::reg::kLbaLow / 4], 0);
    WRITE_REGISTER_ULONG(&r[fake::reg::kLbaHigh / 4], 0);
    WRITE_REGISTER_ULONG(&r[fake::reg::kBlocks / 4], blocks);
    WRITE_REGISTER_ULONG(&r[fake::reg::kOperation / 4], operation);
    // Written last, since this write starts the command with whatever the other registers hold at
    // that moment.
    WRITE_REGISTER_ULONG(&r[fake::reg::kDoorbell / 4], 1);
  }

  // Declared ahead of the platform so that it is destroyed after it: the platform keeps a pointer
  // to it.
  Hooks hooks_;
  std::unique_ptr<sim::Machine> machine_;
  std::shared_ptr<sim::MemoryStore> store_;
  std::shared_ptr<fake::FakeDisk> disk_;
  std::unique_ptr<platform::Platform> platform_;
  platform::Adapter* adapter_ = nullptr;
  TM_EXTENSION* ext_ = nullptr;
};

// The timer routines are plain functions that capture nothing, so they report through this global:
// which routine ran (1 for TimerA, 2 for TimerB) and the simulated time in nanoseconds. It carries
// over from test to test, so a test clears it before arming.
std::vector<std::pair<int, uint64_t>> g_fired;
VOID NTAPI TimerA(PVOID) { g_fired.push_back({1, platform::Platform::Current()->Now()}); }
VOID NTAPI TimerB(PVOID) { g_fired.push_back({2, platform::Platform::Current()->Now()}); }

// An adapter has one timer, whatever routine is named. Arming TimerB for 300 us replaces TimerA's
// 100 us, so one entry appears, at t0 + 300,000 ns. Timer delays are in microseconds, while the
// clock and RunFor count nanoseconds; the run of 1,000,000 ns is long enough for both delays.
TEST_F(PlatformTest, TimerIsReplacedByArmingAgainAndCancelledByZero) {
  g_fired.clear();
  uint64_t t0 = platform_->Now();
  StorPortNotification(RequestTimerCall, ext_, TimerA, 100u);
  StorPortNotification(RequestTimerCall, ext_, TimerB, 300u);
  platform_->RunFor(1'000'000);
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(g_fired[0].first, 2);
  EXPECT_EQ(g_fired[0].second, t0 + 300'000);

  g_fired.clear();
  // Arming and then passing zero leaves nothing pending, so a full millisecond passes without a
  // call.
  StorPortNotification(RequestTimerCall, ext_, TimerA, 100u);
  StorPortNotification(RequestTimerCall, ext_, TimerA, 0u);
  platform_->RunFor(1'000'000);
  EXPECT_TRUE(g_fired.empty());
}

// Globals for the same reason as g_fired; CountingDpc adds to the count and never resets it, so a
// test that checks it sets it to zero first.
int g_dpc_runs;
PVOID g_dpc_arg;
VOID NTAPI CountingDpc(PSTOR_DPC, PVOID, PVOID arg1, PVOID) {
  ++g_dpc_runs;
  g_dpc_arg = arg1;
}

// A DPC object sits in the queue at most once. The second issue returns FALSE and its argument is
// dropped, which is why the run sees &first.
TEST_F(PlatformTest, DpcIssuedTwiceWhileQueuedRunsOnceWithTheFirstArguments) {
  g_dpc_runs = 0;
  STOR_DPC dpc;
  StorPortInitializeDpc(ext_, &dpc, CountingDpc);
  int first = 1, second = 2;
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(ext_, StartIoLock, nullptr, &lock);  // DISPATCH_LEVEL: the DPC waits
  EXPECT_TRUE(StorPortIssueDpc(ext_, &dpc, &first, nullptr));
  EXPECT_FALSE(StorPortIssueDpc(ext_, &dpc, &second, nullptr));
  EXPECT_EQ(g_dpc_runs, 0);
  // The release lowers the IRQL and runs the waiting DPC before it returns; no RunFor is needed
  // between this line and the check.
  StorPortReleaseSpinLock(ext_, &lock);
  EXPECT_EQ(g_dpc_runs, 1);
  EXPECT_EQ(g_dpc_arg, &first);
  // Once it has run it can be issued again.
  EXPECT_TRUE(StorPortIssueDpc(ext_, &dpc, &second, nullptr));
  // No lock is held now, so the issue itself ran the DPC before returning.
  EXPECT_EQ(g_dpc_runs, 2);
}

TEST_F(PlatformTest, TheTraceOfADpcInPoolDoesNotDependOnWhereThePoolIs) {
  // The same run twice, the second with its DPC object at another address.
  auto run = [this](size_t offset) {
    // A fresh platform for each run gives both traces the same start, so that they can be compared
    // whole, bring-up lines included.
    Start(false, platform::Options{});
    PVOID block = nullptr;
    EXPECT_EQ(StorPortAllocatePool(ext_, 256, 0, &block), STOR_STATUS_SUCCESS);
    // With offsets 0 and 128 in a 256-byte block, the object lies at two different distances from
    // the start of the block and has at least 128 bytes of room either way.
    auto* dpc = reinterpret_cast<PSTOR_DPC>(static_cast<UCHAR*>(block) + offset);
    StorPortInitializeDpc(ext_, dpc, CountingDpc);
    StorPortIssueDpc(ext_, dpc, nullptr, nullptr);
    // Freeing here is allowed because the DPC has already run: it was issued with no lock held.
    // Under a lock it would still be queued inside the freed block.
    StorPortFreePool(ext_, block);
    return platform_->Trace();
  };
  // A line that printed the object's address would make the two traces differ. DPCs are named by a
  // number instead.
  EXPECT_EQ(run(0), run(128));
}

// The lines after `mark`, without their time stamps.
std::vector<std::string> TraceSince(const std::vector<std::string>& trace, size_t mark) {
  std::vector<std::string> whats;
  // A time stamp is printed as "%12llu ", twelve digits and a space, so the text begins at
  // character 13. This holds while the clock stays below 10^12 ns, or 1000 simulated seconds; a
  // longer stamp would leave digits in front of the text.
  for (size_t i = mark; i < trace.size(); ++i) whats.push_back(trace[i].substr(13));
  return whats;
}

TEST_F(PlatformTest, TheTraceReadsAsTheEventsHappenedAndKeepsItsNewestLines) {
  // Bring-up has already written lines of its own, so the comparison starts from here.
  size_t mark = platform_->Trace().size();
  STOR_DPC dpc;
  StorPortInitializeDpc(ext_, &dpc, CountingDpc);
  StorPortIssueDpc(ext_, &dpc, nullptr, nullptr);
  StorPortNotification(RequestTimerCall, ext_, TimerA, 20u);
  StorPortNotification(RequestTimerCall, ext_, TimerA, 0u);
  StorPortNotification(RequestTimerCall, ext_, TimerA, 10u);
  // Enough for the last arming of 10 us. The arming of 20 us was cancelled before it, so the trace
  // has a single "timer fire" line.
  platform_->RunFor(20'000);
  Doorbell(0, 0, 0, 1);  // an empty command: the miniport's DPC, then an interrupt
  platform_->RunFor(100'000);
  platform_->TraceEvent("a line of the port's");
  std::vector<std::string> trace = platform_->Trace();
  // The DPC on this stack is named by the number in its Reserved field; #1 is the one the miniport
  // issues on completion. Its issue comes before the "interrupt" line because the miniport issues
  // it inside its interrupt routine, and the line that says "claimed" needs that routine's answer.
  EXPECT_EQ(TraceSince(trace, mark),
            (std::vector<std::string>{
                "dpc issue adapter 0 #" + std::to_string(dpc.Reserved), "timer adapter 0 arm 20 us",
                "timer adapter 0 cancel", "timer adapter 0 arm 10 us", "timer fire adapter 0",
                "dpc issue adapter 0 #1", "interrupt adapter 0 claimed", "a line of the port's"}));
  // The expected stamp is built from the current time, which works because nothing since
  // TraceEvent has moved the clock.
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%12llu ", static_cast<unsigned long long>(platform_->Now()));
  EXPECT_EQ(trace.back(), std::string(stamp) + "a line of the port's");

  Start(true, platform::Options{});
  // The new platform has a new trace, so the earlier mark means nothing in it.
  mark = platform_->Trace().size();
  Doorbell(0, 0, 0, 1);
  platform_->RunFor(100'000);
  EXPECT_EQ(
      TraceSince(platform_->Trace(), mark),
      (std::vector<std::string>{"dpc issue adapter 0 #1", "msi adapter 0 message 0 claimed"}));

  // Past its bound the trace drops its oldest lines; every line kept reads as it did, the
  // port's own lines among the platform's.
  constexpr uint32_t kPairs = 110'000;
  // Each round adds two lines, 220,000 in all, which is more than the 200,000 the trace may keep.
  // The delay is i + 1 because a delay of 0 would be traced as a cancel.
  for (uint32_t i = 0; i < kPairs; ++i) {
    platform_->TraceEvent("mark " + std::to_string(i));
    StorPortNotification(RequestTimerCall, ext_, TimerA, static_cast<ULONG>(i + 1));
  }
  trace = platform_->Trace();
  ASSERT_LE(trace.size(), 200'000u);
  // The loop below reads 90,000 pairs backwards from the end, exactly 180,000 lines. This lower
  // bound is what keeps its indexes from running below zero.
  ASSERT_GE(trace.size(), 180'000u);
  for (uint32_t k = 0; k < 90'000; ++k) {
    // Walks from the newest pair to older ones. For k = 0, i is 109,999 and the last two lines are
    // "mark 109999" and "timer adapter 0 arm 110000 us".
    const uint32_t i = kPairs - 1 - k;
    ASSERT_EQ(trace[trace.size() - 2 - 2 * k].substr(13), "mark " + std::to_string(i));
    ASSERT_EQ(trace[trace.size() - 1 - 2 * k].substr(13),
              "timer adapter 0 arm " + std::to_string(i + 1) + " us");
  }
}

// A stall is busy waiting on the processor: time passes and the hardware works, but the driver's
// own deferred routines can't get in. Here the 100 us stall goes well past the 10 us timer and the
// device event, and of these the device event alone happens.
TEST_F(PlatformTest, StallAdvancesTheClockAndDevicesButRunsNoDpcOrTimer) {
  g_dpc_runs = 0;
  g_fired.clear();
  STOR_DPC dpc;
  StorPortInitializeDpc(ext_, &dpc, CountingDpc);
  bool device_event = false;
  machine_->events().Schedule(50'000, [&] { device_event = true; });
  STOR_LOCK_HANDLE lock;
  // The lock keeps the DPC queued. Without it, the issue below would run the DPC at once and the
  // check after the stall would prove nothing.
  StorPortAcquireSpinLock(ext_, StartIoLock, nullptr, &lock);
  uint64_t t0 = platform_->Now();
  StorPortNotification(RequestTimerCall, ext_, TimerA, 10u);
  StorPortIssueDpc(ext_, &dpc, nullptr, nullptr);
  StorPortStallExecution(100);
  EXPECT_EQ(platform_->Now(), t0 + 100'000);
  EXPECT_TRUE(device_event);
  EXPECT_EQ(g_dpc_runs, 0);
  EXPECT_TRUE(g_fired.empty());
  // The kernel's stall moves the same clock as Storport's: 100 us and 5 us make t0 + 105,000 ns.
  KeStallExecutionProcessor(5);
  EXPECT_EQ(platform_->Now(), t0 + 105'000);
  // Releasing the lock runs the DPC, but the overdue timer waits for the platform to run. The
  // short RunFor that follows is enough, as the timer fell due about 95 us earlier.
  StorPortReleaseSpinLock(ext_, &lock);
  EXPECT_EQ(g_dpc_runs, 1);
  platform_->RunFor(1000);
  EXPECT_EQ(g_fired.size(), 1u);
}

// Holding the interrupt lock masks the adapter's interrupt without losing it. The device keeps its
// line asserted during the stall while the miniport's count stays at 0. The release then calls the
// interrupt routine before it returns.
TEST_F(PlatformTest, InterruptRaisedUnderTheInterruptLockIsDeliveredAtRelease) {
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(ext_, InterruptLock, nullptr, &lock);
  Doorbell(0, 0, 0, 1);  // an empty command completes after the latency and interrupts
  StorPortStallExecution(100);
  EXPECT_TRUE(machine_->LevelAsserted(disk_.get()));
  EXPECT_EQ(ext_->interrupts, 0u);
  StorPortReleaseSpinLock(ext_, &lock);
  EXPECT_EQ(ext_->interrupts, 1u);
  // The miniport's routine has made the device drop its line. With a level interrupt, a line left
  // asserted would bring the interrupt again.
  EXPECT_FALSE(machine_->LevelAsserted(disk_.get()));
  EXPECT_TRUE(platform_->Faults().empty());
}

// The same empty command as with a line interrupt, on a disk that offers messages. Two messages
// are granted, so ids 0 and 1 are valid and 2 is the first that is refused.
TEST_F(PlatformTest, MessageInterruptsGoThroughTheMessageRoutine) {
  Start(true, platform::Options{});
  EXPECT_EQ(adapter_->messages_granted, 2u);
  MESSAGE_INTERRUPT_INFORMATION info;
  EXPECT_EQ(StorPortGetMSIInfo(ext_, 1, &info), STOR_STATUS_SUCCESS);
  EXPECT_EQ(info.MessageId, 1u);
  EXPECT_EQ(StorPortGetMSIInfo(ext_, 2, &info), STOR_STATUS_INVALID_PARAMETER);
  Doorbell(0, 0, 0, 1);
  platform_->RunFor(100'000);
  EXPECT_EQ(ext_->interrupts, 1u);
  // In this mode the device signals by message, so its line is never left asserted.
  EXPECT_FALSE(machine_->LevelAsserted(disk_.get()));
}

TEST_F(PlatformTest, RegistersAreReachedOnlyThroughTheAccessors) {
  EXPECT_EQ(READ_REGISTER_ULONG(&ext_->registers[0]), fake::kIdValue);
  // The load is made straight from the mapping, in the child process that the death test forks, so
  // this platform stays usable. The pointer is volatile so that the compiler can't drop a read
  // whose value goes unused.
  volatile ULONG* registers = ext_->registers;
  EXPECT_DEATH({ [[maybe_unused]] ULONG v = registers[0]; }, "");
}

// A refused read answers all ones and a refused write is dropped, both with one fault that gives
// width, direction, adapter, BAR and offset. The test needs the exact offset, since that is what
// leads a maintainer to the register.
TEST_F(PlatformTest, AnUnalignedOrOutOfRangeRegisterAccessIsAFaultThatNamesTheRegister) {
  auto* bytes = reinterpret_cast<volatile UCHAR*>(ext_->registers);
  struct Case {
    std::function<void()> access;
    const char* fault;
  };
  // The last case is both at once: 0xFFC is no multiple of 8, and eight bytes from there reach
  // 0x1003, past the end. One fault is expected and it says "out-of-range", so the range has to be
  // judged before the alignment.
  const Case cases[] = {
      {[&] { EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bytes + 2)), ~0u); },
       "unaligned 4-byte register read on adapter 0, BAR 0, offset 0x2"},
      {[&] { WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(bytes + 0x35), 1); },
       "unaligned 2-byte register write on adapter 0, BAR 0, offset 0x35"},
      {[&] { EXPECT_EQ(READ_REGISTER_ULONG(&ext_->registers[0x1000 / 4]), ~0u); },
       "out-of-range 4-byte register read on adapter 0, BAR 0, offset 0x1000"},
      {[&] { WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(bytes + 0xFFC), 0); },
       "out-of-range 8-byte register write on adapter 0, BAR 0, offset 0xffc"},
  };
  for (const Case& k : cases) {
    k.access();
    // The faults are copied and cleared before the ASSERT, which may leave the function, and so
    // that the next case counts from zero. The comparison with position 0 is a prefix test; the
    // message may say more after it.
    auto faults = platform_->Faults();
    platform_->ClearFaults();
    ASSERT_EQ(faults.size(), 1u) << k.fault;
    EXPECT_EQ(faults[0].what.find(k.fault), 0u) << faults[0].what;
  }
  EXPECT_EQ(disk_->commands(), 0u);  // the shifted doorbell write never reached the device
}

TEST_F(PlatformTest, ARangeGivenBackTakesNoMoreRegisterAccesses) {
  // The accesses before find the range (and keep it at hand); those after must not reach it.
  volatile ULONG* r = ext_->registers;
  EXPECT_EQ(READ_REGISTER_ULONG(&r[0]), fake::kIdValue);
  WRITE_REGISTER_ULONG(&r[fake::reg::kCount / 4], 0);
  // The miniport's extension isn't told: its registers pointer still holds the old address.
  // Doorbell() below therefore goes through a range that is no longer mapped.
  StorPortFreeDeviceBase(ext_, const_cast<ULONG*>(r));
  EXPECT_EQ(READ_REGISTER_ULONG(&r[0]), ~0u);
  Doorbell(0, 0, 0, 1);
  auto faults = platform_->Faults();
  platform_->ClearFaults();
  EXPECT_EQ(faults.size(), 9u);  // the read and the doorbell's eight writes
  EXPECT_EQ(disk_->commands(), 0u);
}

TEST_F(PlatformTest, APollLoopWithoutAStallSeesTheDeviceFinish) {
  // With the interrupt lock held nothing but the register reads moves the clock.
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(ext_, InterruptLock, nullptr, &lock);
  uint64_t t0 = platform_->Now();
  Doorbell(0, 0, 0, 1);  // an empty command: done after the disk's 20 us
  uint32_t polls = 0;
  // Bit 0 of the status is set when the command is done. The limit on polls is there for the case
  // where reads don't move the clock: the loop then ends and the upper bound below fails, where
  // the test would otherwise hang.
  while ((READ_REGISTER_ULONG(&ext_->registers[fake::reg::kStatus / 4]) & 1) == 0 &&
         polls < 1'000'000)
    ++polls;
  StorPortReleaseSpinLock(ext_, &lock);
  // Each read costs half a microsecond: about forty of them span the command.
  EXPECT_GE(polls, 30u);
  EXPECT_LE(polls, 41u);
  // Counted from before the doorbell, so the loop can't have ended before the disk's latency had
  // passed.
  EXPECT_GE(platform_->Now() - t0, 20'000u);
}

// The platform is local to the checked statement, so its destructor runs inside it and the failure
// is caught there. Reporting a fault doesn't fail a test at once, and reading Faults() is enough
// to count as having examined it; this is what lets other tests provoke faults on purpose.
TEST(PlatformChecks, AnUnexaminedPlatformFaultFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        sim::Machine machine;
        platform::Platform platform(machine, platform::Options{});
        platform.ReportFault("a request completed twice");
      },
      "platform fault: a request completed twice");
}

TEST_F(PlatformTest, DmaOutsideTheMapIsReportedAndFailsTheCommand) {
  // A descriptor list in mapped memory pointing at a physical page nobody mapped.
  auto* list = reinterpret_cast<fake::Descriptor*>(ext_->list);
  // One descriptor: 512 bytes at physical address 0x1000. The list that holds it is properly
  // mapped, so the device can fetch the descriptor and fails on the data.
  list[0] = fake::Descriptor{0x1000, 512, 0};
  // Starts the count from zero, so that the single fault expected below belongs to this command.
  machine_->memory().ClearFaults();
  Doorbell(ext_->list_physical, 1, 1, 1);
  platform_->RunFor(100'000);
  EXPECT_EQ(ext_->result, 1u);
  auto faults = machine_->memory().Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].physical, 0x1000u);
  // The direction is the device's: it was storing disk data into memory when it met the unmapped
  // page.
  EXPECT_TRUE(faults[0].write);
  EXPECT_EQ(faults[0].device, "disk0");
}

// Runs one script against two targets, the adapter and a single unit, through small functions that
// hide which Storport calls are used. Pauses are given in seconds, simulated time in nanoseconds.
TEST_F(PlatformTest, PauseEndsWhenItsTimeRunsOutOrOnResume) {
  // The adapter and one unit pause alike. A pause is a state: pausing again keeps the later
  // deadline and one resume ends it, however often the driver paused.
  struct Target {
    const char* name;
    std::function<BOOLEAN(ULONG)> pause;
    std::function<BOOLEAN()> resume;
    std::function<bool()> paused;
  } targets[] = {
      {"adapter", [this](ULONG s) { return StorPortPause(ext_, s); },
       [this] { return StorPortResume(ext_); }, [this] { return adapter_->Paused(); }},
      {"unit", [this](ULONG s) { return StorPortPauseDevice(ext_, 0, 0, 0, s); },
       [this] { return StorPortResumeDevice(ext_, 0, 0, 0); },
       [this] { return adapter_->DevicePaused(0, 0, 0); }},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    // The deadline stays at 2 s after the second call asks for 1 s. At 1.9 s the target is still
    // paused; 0.2 s later, at 2.1 s, it has resumed by itself.
    EXPECT_TRUE(t.pause(2));
    EXPECT_TRUE(t.pause(1));  // shortens nothing
    EXPECT_TRUE(t.paused());
    platform_->RunFor(1'900'000'000);
    EXPECT_TRUE(t.paused());
    platform_->RunFor(200'000'000);
    EXPECT_FALSE(t.paused());

    // Two pauses and one resume: a counter of pauses would still be at one here and leave the
    // target paused.
    EXPECT_TRUE(t.pause(30));
    EXPECT_TRUE(t.pause(30));
    EXPECT_TRUE(t.resume());
    EXPECT_FALSE(t.paused());
    EXPECT_TRUE(t.resume());  // nothing to end

    // An expiry that fell due before a resume and a new pause does not end the new pause.
    EXPECT_TRUE(t.pause(1));
    // Runs the machine's events directly, not the platform, to stop at a moment RunFor would pass
    // over: the 1 s deadline is behind, but the platform hasn't yet acted on it.
    machine_->events().RunUntil(platform_->Now() + 1'000'000'001);
    EXPECT_TRUE(platform_->RunOne());  // the expiry is due: queued, not yet run
    EXPECT_TRUE(t.resume());
    EXPECT_TRUE(t.pause(30));
    // Gives the stale expiry a millisecond to run. It must find that the pause it belonged to is
    // gone and leave the new one alone, which then ends on its own 30 s deadline.
    platform_->RunFor(1'000'000);
    EXPECT_TRUE(t.paused());
    platform_->RunFor(30'000'000'000);
    EXPECT_FALSE(t.paused());
  }
  // Makes the next pause call fail. The call returns FALSE and leaves the adapter running, so a
  // miniport can be tested for not relying on a pause it didn't get.
  platform_->FailPauses(1);
  EXPECT_FALSE(StorPortPause(ext_, 30));
  EXPECT_FALSE(adapter_->Paused());
  EXPECT_GT(hooks_.queue_changes, 0);
}

// Exercises the list both through the extended function codes and through the named wrappers, so
// the two routes must agree. Header and entries need 16-byte alignment.
TEST_F(PlatformTest, LockFreeListPushPopFlushAndBadParameters) {
  alignas(16) SLIST_HEADER head;
  alignas(16) SLIST_ENTRY entries[3];
  ASSERT_EQ(StorPortExtendedFunction(ExtFunctionInitializeSListHead, ext_, &head), 0u);  // code 35
  PSLIST_ENTRY previous = nullptr;
  // Each push returns the entry that was first before it. After entries 0, 1 and 2 the list reads
  // 2, 1, 0, and the last push has returned entry 1.
  for (auto& e : entries)
    EXPECT_EQ(StorPortInterlockedPushEntrySList(ext_, &head, &e, &previous), 0u);
  EXPECT_EQ(previous, &entries[1]);
  USHORT depth = 0;
  StorPortQueryDepthSList(ext_, &head, &depth);
  EXPECT_EQ(depth, 3);
  PSLIST_ENTRY popped = nullptr;
  EXPECT_EQ(StorPortExtendedFunction(ExtFunctionInterlockedPopEntrySList, ext_, &head, &popped),
            0u);  // code 37
  EXPECT_EQ(popped, &entries[2]);
  // A flush takes the whole remaining chain in one step and returns its first entry, here 1
  // followed by 0. The list is then empty, and a pop from it succeeds with a null entry.
  EXPECT_EQ(StorPortInterlockedFlushSList(ext_, &head, &popped), 0u);
  EXPECT_EQ(popped, &entries[1]);
  EXPECT_EQ(popped->Next, &entries[0]);
  EXPECT_EQ(StorPortInterlockedPopEntrySList(ext_, &head, &popped), 0u);
  EXPECT_EQ(popped, nullptr);
  // A null or misaligned entry is an invalid parameter (code 38 is the push).
  EXPECT_EQ(StorPortExtendedFunction(ExtFunctionInterlockedPushEntrySList, ext_, &head, nullptr,
                                     &previous),
            0xC1000006u);
  // The array is aligned to 16 bytes, so 8 bytes into it is certain to be misaligned.
  auto* crooked = reinterpret_cast<PSLIST_ENTRY>(reinterpret_cast<uint8_t*>(&entries[0]) + 8);
  EXPECT_EQ(StorPortInterlockedPushEntrySList(ext_, &head, crooked, &previous),
            STOR_STATUS_INVALID_PARAMETER);
}

// The kernel's format letters differ from the host C library's: I64 marks a 64-bit integer, ws a
// string of 16-bit characters and wZ a UNICODE_STRING given by pointer.
TEST_F(PlatformTest, KernelFormatsAreTranslated) {
  char text[128];
  ULONG64 big = 0x1234567890ABull;
  ULONG small = 7;
  const char16_t* wide = u"wide";
  // "%-6I64x" pads 0xab on the right to six characters. "%0I64X" has a zero flag but no width, so
  // it pads nothing and gives "CD".
  int n = _snprintf(text, sizeof(text), "%I64x|%lu|%ws|%-6I64x|%0I64X|%I64d", big, small, wide,
                    ULONG64(0xab), ULONG64(0xcd), LONG64(-5));
  EXPECT_STREQ(text, "1234567890ab|7|wide|ab    |CD|-5");
  EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
  // No terminator when the text fills the buffer, -1 when it does not fit.
  char four[5] = "xxxx";
  EXPECT_EQ(_snprintf(four, 4, "%s", "abcd"), 4);
  EXPECT_EQ(std::memcmp(four, "abcd", 5), 0);  // the fifth byte is the old terminator
  EXPECT_EQ(_snprintf(four, 4, "%s", "abcde"), -1);
  sprintf(text, "%0I64x", ULONG64(0x12345678));
  EXPECT_STREQ(text, "12345678");
  // A conversion longer than any fixed scratch space comes out whole.
  std::string long_text(3000, 'k');
  std::vector<char> long_buffer(8000);
  // The length is 1 for "<", 3000 for the text, 1 for "|", 3100 for the padded number and 1 for
  // ">", 6103 together. The number itself is one digit followed by 3099 spaces.
  EXPECT_EQ(sprintf(long_buffer.data(), "<%s|%-3100I64x>", long_text.c_str(), ULONG64(1)), 6103);
  EXPECT_EQ(std::string(long_buffer.data()), "<" + long_text + "|1" + std::string(3099, ' ') + ">");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"NVMEModeRT");
  // Length counts bytes, not characters: ten 16-bit characters make 20.
  EXPECT_EQ(name.Length, 20);
  DbgPrintEx(90, 0, "%s:%d: %wZ\n", "f", 3, &name);
  StorPortDebugPrint(2, "level %d\n", 2);
  auto log = platform_->Log();
  // The log is read from its end, because earlier lines may come from bringing the miniport up.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].text, "f:3: NVMEModeRT\n");
  EXPECT_EQ(log.back().text, "level 2\n");
}

// A save area with static lifetime. One case below leaves its save without a restore, and a
// platform that still remembers that save must not be left with the address of a dead stack frame.
// It also lets the lambda without captures name one.
XSTATE_SAVE& outer_save() {
  static XSTATE_SAVE save;
  return save;
}

TEST_F(PlatformTest, ExtendedStateSavesPairWithRestoresAtTheirIrql) {
  // At DISPATCH_LEVEL (under the StartIo lock) and nested: no fault, two pairs.
  STOR_LOCK_HANDLE lock;
  XSTATE_SAVE outer, inner;
  // A baseline, as the miniport may have saved state before. The nested pair below must add
  // exactly two.
  uint64_t pairs = platform_->ExtendedStatePairs();
  StorPortAcquireSpinLock(ext_, StartIoLock, nullptr, &lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
  KeRestoreExtendedProcessorState(&inner);
  KeRestoreExtendedProcessorState(&outer);
  StorPortReleaseSpinLock(ext_, &lock);
  EXPECT_EQ(platform_->ExtendedStatePairs(), pairs + 2);
  EXPECT_TRUE(platform_->Faults().empty());

  struct Case {
    const char* what;
    std::function<void()> run;
    const char* fault;
  } cases[] = {
      {"a restore without a save", [] { KeRestoreExtendedProcessorState(&outer_save()); },
       "KeRestoreExtendedProcessorState without a save"},
      {"a save above DISPATCH_LEVEL",
       [this] {
         STOR_LOCK_HANDLE interrupt;
         StorPortAcquireSpinLock(ext_, InterruptLock, nullptr, &interrupt);
         // The interrupt lock raises the IRQL to 12. The refused save stores nothing, so there is
         // nothing to restore before the release.
         EXPECT_NE(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer_save()), STATUS_SUCCESS);
         StorPortReleaseSpinLock(ext_, &interrupt);
       },
       "KeSaveExtendedProcessorState at IRQL 12, above DISPATCH_LEVEL"},
      {"a save never restored",
       [this] {
         STOR_LOCK_HANDLE held;
         StorPortAcquireSpinLock(ext_, StartIoLock, nullptr, &held);
         EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer_save()), STATUS_SUCCESS);
         // This release is where the fault comes from: the IRQL falls from 2 to 0 while the save
         // is still open.
         StorPortReleaseSpinLock(ext_, &held);
       },
       "extended processor state saved at IRQL 2 not restored before the IRQL fell to 0"},
      {"restores out of order",
       [this] {
         STOR_LOCK_HANDLE held;
         XSTATE_SAVE first, second;
         StorPortAcquireSpinLock(ext_, StartIoLock, nullptr, &held);
         KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &first);
         KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &second);
         // Out of order, since second was saved after first. The restore is refused and both saves
         // stay open, so the next two lines, innermost first, succeed and close them. Had the
         // refused call removed a save, more than one fault would follow.
         KeRestoreExtendedProcessorState(&first);
         KeRestoreExtendedProcessorState(&second);
         KeRestoreExtendedProcessorState(&first);
         StorPortReleaseSpinLock(ext_, &held);
       },
       "KeRestoreExtendedProcessorState of a save that is not the innermost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    auto faults = platform_->Faults();
    platform_->ClearFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].what.find(c.fault), 0u) << faults[0].what;
  }
}

TEST_F(PlatformTest, SpinLocksAreNotRecursive) {
  // A second acquire by the holder is reported; its handle holds nothing, so that releasing
  // both handles releases the lock once.
  auto twice = [this] {
    STOR_LOCK_HANDLE a, b;
    StorPortAcquireSpinLock(ext_, InterruptLock, nullptr, &a);
    StorPortAcquireSpinLock(ext_, InterruptLock, nullptr, &b);
    StorPortReleaseSpinLock(ext_, &b);
    StorPortReleaseSpinLock(ext_, &a);
  };
  // Clears the faults it reads, so one call judges everything since the last one. It asks for
  // exactly one fault, not merely for one that matches.
  auto recursive = [this](const std::string& lock) {
    auto faults = platform_->Faults();
    platform_->ClearFaults();
    return faults.size() == 1 && faults[0].what.find("recursive acquire of " + lock) == 0;
  };
  twice();
  EXPECT_TRUE(recursive("interrupt lock"));
  // An owner of -1 means the lock is free. It shows that the two releases ended the one real hold.
  EXPECT_EQ(adapter_->interrupt_lock.owner.load(), -1);
  // In half duplex the interrupt lock is what serialises HwStartIo, so it is also the StartIo
  // lock; in full duplex they are two locks.
  auto both = [this] {
    STOR_LOCK_HANDLE a, b;
    StorPortAcquireSpinLock(ext_, StartIoLock, nullptr, &a);
    StorPortAcquireSpinLock(ext_, InterruptLock, nullptr, &b);
    StorPortReleaseSpinLock(ext_, &b);
    StorPortReleaseSpinLock(ext_, &a);
  };
  // Full duplex: two separate locks, so no fault. The check after the half-duplex call covers this
  // one too, as it accepts a single fault from both.
  both();
  // Changed on the live adapter, which works because the model is looked up when a lock is taken.
  // A request for the StartIo lock now takes the interrupt lock, and the second acquire is
  // recursive.
  adapter_->config.SynchronizationModel = StorSynchronizeHalfDuplex;
  both();
  EXPECT_TRUE(recursive("interrupt lock"));
  EXPECT_EQ(adapter_->interrupt_lock.owner.load(), -1);
  adapter_->config.SynchronizationModel = StorSynchronizeFullDuplex;
  // The AtDpcLevel routine doesn't raise the IRQL itself; its caller must already be at
  // DISPATCH_LEVEL. Holding the StartIo lock provides that.
  EX_SPIN_LOCK hold = 0;
  STOR_LOCK_HANDLE dpc_level;
  StorPortAcquireSpinLock(ext_, StartIoLock, nullptr, &dpc_level);
  ExAcquireSpinLockExclusiveAtDpcLevel(&hold);
  EXPECT_NE(hold, 0);
  ExReleaseSpinLockExclusiveFromDpcLevel(&hold);
  EXPECT_EQ(hold, 0);
  StorPortReleaseSpinLock(ext_, &dpc_level);
  EXPECT_TRUE(platform_->Faults().empty());
}

TEST_F(PlatformTest, FirmwareVariablesPersistAcrossPlatforms) {
  // A writable array, since mkdtemp replaces the X's in place. The directory stands for the
  // firmware's memory, and each Start() with these options is another boot on it.
  char dir[] = "/tmp/kx_fw_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  platform::Options options;
  options.nv_dir = dir;
  Start(false, options);
  GUID guid = {0xA44DA20B, 0xADD4, 0x4DDF, {0xBD, 0x44, 0x20, 0x84, 0xA2, 0x25, 0xE1, 0x20}};
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"NVMEModeRT");
  UCHAR value = 0;
  ULONG length = 1, attributes = 0;
  EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&name, &guid, &value, &length, &attributes),
            STATUS_VARIABLE_NOT_FOUND);
  value = 0x0A;
  EXPECT_EQ(ExSetFirmwareEnvironmentVariable(&name, &guid, &value, 1, 5), STATUS_SUCCESS);
  Start(false, options);
  // A length of 0 asks for the size. The call fails but sets length to 1, which the next call can
  // then pass as it is.
  length = 0;
  EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&name, &guid, &value, &length, &attributes),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 1u);
  // Cleared so that the value checked below can have come from the stored variable alone.
  value = 0;
  EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&name, &guid, &value, &length, &attributes),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 0x0A);
  EXPECT_EQ(attributes, 5u);
  // A variable without the non-volatile attribute is gone at the next boot.
  UCHAR other = 1;
  UNICODE_STRING volatile_name;
  RtlInitUnicodeString(&volatile_name, u"Scratch");
  ExSetFirmwareEnvironmentVariable(&volatile_name, &guid, &other, 1,
                                   VARIABLE_ATTRIBUTE_RUNTIME_ACCESS);
  // The value was in the same directory's platform a moment ago, so only the boot separates
  // storing it from losing it. The query passes no place for the attributes, which is allowed.
  Start(false, options);
  length = 1;
  EXPECT_EQ(ExGetFirmwareEnvironmentVariable(&volatile_name, &guid, &other, &length, nullptr),
            STATUS_VARIABLE_NOT_FOUND);
  std::string cleanup = std::string("rm -rf ") + dir;
  ASSERT_EQ(std::system(cleanup.c_str()), 0);
}

TEST_F(PlatformTest, RegistryValuesAnswerFromTheSettings) {
  ULONG value = 0x1234;
  platform::RegistryValue v;
  v.data.assign(reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
  // Adapter number -1 sets a value for the global settings. A read with the global flag TRUE finds
  // it, and one with FALSE, for this adapter, doesn't.
  platform_->SetRegistryValue(-1, "MaxTXSize", v);
  ULONG length = 4;
  PUCHAR buffer = StorPortAllocateRegistryBuffer(ext_, &length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(StorPortRegistryRead(ext_, (PUCHAR) "MaxTXSize", TRUE, REG_DWORD, buffer, &length));
  EXPECT_EQ(*reinterpret_cast<ULONG*>(buffer), 0x1234u);
  // The read writes its result into length, so it has to be set again before every call. For a
  // value that doesn't exist it comes back as 0.
  length = 4;
  EXPECT_FALSE(StorPortRegistryRead(ext_, (PUCHAR) "MaxTXSize", FALSE, REG_DWORD, buffer, &length));
  length = 4;
  EXPECT_FALSE(StorPortRegistryRead(ext_, (PUCHAR) "Namespaces", TRUE, REG_DWORD, buffer, &length));
  EXPECT_EQ(length, 0u);
  StorPortFreeRegistryBuffer(ext_, buffer);
  EXPECT_TRUE(platform_->Faults().empty());
}

// As Storport does, the platform translates a request's data buffer only with its request:
// asked without it, it answers none and records the fault, so that a miniport that translates
// host buffers without their request fails its tests. With the request, outside the buffer, or
// once the port has taken the buffer back, the address translates.
TEST_F(PlatformTest, ARequestsDataBufferIsTranslatedOnlyWithItsRequest) {
  platform_->ClearFaults();
  PVOID memory = nullptr;
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  // All bits set: no upper limit on where the memory may lie.
  high.QuadPart = -1;
  ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext_, 3 * 4096, low, high, boundary,
                                                             MmCached, 0, &memory),
            STOR_STATUS_SUCCESS);
  auto* bytes = static_cast<UCHAR*>(memory);
  const int64_t physical = MmGetPhysicalAddress(memory).QuadPart;
  SCSI_REQUEST_BLOCK srb{};
  // Two of the three pages become the request's buffer. The third stays outside, so the same block
  // also shows what happens just past the end.
  platform_->NoteRequestBuffer(&srb, bytes, 2 * 4096);
  // Set to something other than 0, so that the 0 checked below must have been written by the call.
  ULONG length = 1;
  EXPECT_EQ(StorPortGetPhysicalAddress(ext_, nullptr, bytes + 100, &length).QuadPart, 0);
  EXPECT_EQ(length, 0u);
  std::vector<platform::Fault> faults = platform_->Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].what.find("data buffer without its request"), std::string::npos);
  platform_->ClearFaults();
  EXPECT_EQ(StorPortGetPhysicalAddress(ext_, &srb, bytes + 100, &length).QuadPart, physical + 100);
  // The first byte after the buffer, which belongs to no request and translates without one.
  EXPECT_EQ(StorPortGetPhysicalAddress(ext_, nullptr, bytes + 2 * 4096, &length).QuadPart,
            physical + 2 * 4096);
  // From here the same address that was refused above translates without a request.
  platform_->ForgetRequestBuffer(&srb);
  EXPECT_EQ(StorPortGetPhysicalAddress(ext_, nullptr, bytes + 100, &length).QuadPart,
            physical + 100);
  EXPECT_TRUE(platform_->Faults().empty());
  EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(ext_, memory, 3 * 4096, MmCached),
            STOR_STATUS_SUCCESS);
}

TEST_F(PlatformTest, MemoryServices) {
  // The uncached extension may fail so that the caller retries smaller; one per adapter.
  platform::Options options;
  options.uncached_limit = 1 << 20;
  Start(false, options);  // the miniport took 4 KiB
  platform_->ClearFaults();
  PVOID pool = nullptr;
  EXPECT_EQ(StorPortAllocatePool(ext_, 100, 0x74736574, &pool), STOR_STATUS_SUCCESS);
  EXPECT_EQ(StorPortFreePool(ext_, pool), STOR_STATUS_SUCCESS);
  PVOID contiguous = nullptr;
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = -1;
  EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext_, 3 * 4096, low, high, boundary,
                                                             MmCached, 0, &contiguous),
            STOR_STATUS_SUCCESS);
  ULONG length = 0;
  STOR_PHYSICAL_ADDRESS pa =
      StorPortGetPhysicalAddress(ext_, nullptr, static_cast<UCHAR*>(contiguous) + 100, &length);
  EXPECT_NE(pa.QuadPart, 0);
  // Physical and virtual addresses differ on purpose, so a miniport that hands the device a
  // virtual address doesn't work by accident.
  EXPECT_NE(static_cast<uint64_t>(pa.QuadPart), reinterpret_cast<uintptr_t>(contiguous) + 100);
  // The length is what remains contiguous from the address asked about: 12,288 - 100 = 12,188
  // bytes.
  EXPECT_EQ(length, 3 * 4096u - 100);
  EXPECT_EQ(MmGetPhysicalAddress(contiguous).QuadPart + 100, pa.QuadPart);
  EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(ext_, contiguous, 3 * 4096, MmCached),
            STOR_STATUS_SUCCESS);
  // A freed block no longer translates. The answer is 0 without a fault, as the empty fault list
  // further down confirms.
  EXPECT_EQ(StorPortGetPhysicalAddress(ext_, nullptr, contiguous, &length).QuadPart, 0);

  // Started again (after a stop), the adapter keeps its uncached extension when it is large
  // enough; within one start a second call gets the same extension, and one larger than it
  // gets none.
  void* list = ext_->list;
  adapter_->config.NumberOfAccessRanges = 0;  // each start gets the port's configuration afresh
  ASSERT_EQ(platform_->FindAdapter(adapter_), SP_RETURN_FOUND);
  EXPECT_EQ(ext_->list, list);
  EXPECT_TRUE(platform_->Faults().empty());
  EXPECT_EQ(StorPortGetUncachedExtension(ext_, &adapter_->config, 4096), list);
  EXPECT_EQ(StorPortGetUncachedExtension(ext_, &adapter_->config, 1024), list);
  EXPECT_TRUE(platform_->Faults().empty());
  // The existing extension is 4 KiB, so 8 KiB can't be met from it. The null result comes with a
  // fault, unlike a pool that has run out below, which a miniport is expected to cope with.
  EXPECT_EQ(StorPortGetUncachedExtension(ext_, &adapter_->config, 8192), nullptr);
  EXPECT_EQ(platform_->Faults().size(), 1u);
  platform_->ClearFaults();

  platform::Options limited;
  limited.pool_limit = 1000;
  Start(false, limited);
  EXPECT_EQ(StorPortAllocatePool(ext_, 2000, 0x74736574, &pool),
            STOR_STATUS_INSUFFICIENT_RESOURCES);
  // The variable still held the address of the block freed above, so null here means the failed
  // call cleared it.
  EXPECT_EQ(pool, nullptr);
  EXPECT_TRUE(platform_->Faults().empty());
}

TEST_F(PlatformTest, TheDumpInstanceFindsWhatTheNormalInstanceHandedOver) {
  // The normal instance asks for a dump buffer: the port sets DMA memory aside for it.
  platform_.reset();
  // Built by hand because the knob must be set before FindAdapter runs. The fixture's adapter_ and
  // ext_ belong to the destroyed platform from here on; the test uses its own pointers.
  platform_ = std::make_unique<platform::Platform>(*machine_, platform::Options{});
  TmReset();
  g_tm.dump_buffer_request = 0x26E8800;
  ASSERT_EQ(platform_->CallDriverEntry(TmDriverEntry, false), 0u);
  platform::Adapter* normal = platform_->AddAdapter(disk_, 0);
  ASSERT_EQ(platform_->FindAdapter(normal), SP_RETURN_FOUND);
  EXPECT_EQ(g_tm.dump_data_seen, nullptr);
  // A copy, since the adapter it comes from is removed before the values are compared again.
  MEMORY_REGION region = normal->dump_buffer;
  ASSERT_NE(region.VirtualBase, nullptr);
  EXPECT_EQ(region.Length, 0x26E8800u);
  ULONG contiguous = 0;
  EXPECT_EQ(StorPortGetPhysicalAddress(normal->extension, nullptr, region.VirtualBase, &contiguous)
                .QuadPart,
            region.PhysicalBase.QuadPart);
  // One translation covers the whole region, so it is a single physical run.
  EXPECT_EQ(contiguous, region.Length);

  // The dump instance (DriverEntry with two null arguments) finds the handover in its
  // port configuration.
  int dump_data = 0;
  platform_->RemoveAdapter(normal);
  // The handover is set before AddAdapter, which is when the dump adapter gets its configuration.
  // The int serves as an address to recognise; its content isn't read here.
  platform_->SetDumpHandover(&dump_data, region);
  ASSERT_EQ(platform_->CallDriverEntry(TmDriverEntry, true), 0u);
  platform::Adapter* dump = platform_->AddAdapter(disk_, 0);
  EXPECT_TRUE(dump->config.DumpMode);
  ASSERT_EQ(platform_->FindAdapter(dump), SP_RETURN_FOUND);
  EXPECT_EQ(g_tm.dump_data_seen, &dump_data);
  EXPECT_EQ(g_tm.dump_region_seen.VirtualBase, region.VirtualBase);
  EXPECT_EQ(g_tm.dump_region_seen.PhysicalBase.QuadPart, region.PhysicalBase.QuadPart);
  EXPECT_EQ(g_tm.dump_region_seen.Length, region.Length);
  EXPECT_TRUE(platform_->Faults().empty());
}

TEST_F(PlatformTest, MemoryIsGivenBackOnlyByTheServiceThatGaveIt) {
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = -1;
  auto pool = [this] {
    PVOID block = nullptr;
    EXPECT_EQ(StorPortAllocatePool(ext_, 64, 0, &block), STOR_STATUS_SUCCESS);
    return block;
  };
  auto contiguous = [&] {
    PVOID block = nullptr;
    EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext_, 8192, low, high, boundary,
                                                               MmCached, 0, &block),
              STOR_STATUS_SUCCESS);
    return block;
  };
  // Two bytes on purpose: the registry part below needs a buffer that is too small for a 4-byte
  // value.
  auto registry = [this] {
    ULONG length = 2;
    return static_cast<PVOID>(StorPortAllocateRegistryBuffer(ext_, &length));
  };
  auto free_pool = [this](PVOID b) { StorPortFreePool(ext_, b); };
  auto free_contiguous = [this](PVOID b) {
    StorPortFreeContiguousMemorySpecifyCache(ext_, b, 8192, MmCached);
  };
  auto free_registry = [this](PVOID b) {
    StorPortFreeRegistryBuffer(ext_, static_cast<PUCHAR>(b));
  };
  // Each case takes a block, gives it back through one service and, if that was the wrong one,
  // through the right one. A null give_right means that no second step follows. The uncached
  // extension has an empty one, because it stays with the adapter.
  struct Case {
    const char* name;
    std::function<PVOID()> take;
    std::function<void(PVOID)> give, give_right;
    bool fault;
  } cases[] = {
      {"pool", pool, free_pool, nullptr, false},
      {"contiguous", contiguous, free_contiguous, nullptr, false},
      {"registry buffer", registry, free_registry, nullptr, false},
      {"contiguous as pool", contiguous, free_pool, free_contiguous, true},
      {"pool as contiguous", pool, free_contiguous, free_pool, true},
      {"uncached extension as contiguous", [this] { return static_cast<PVOID>(ext_->list); },
       free_contiguous, [](PVOID) {}, true},
      {"pool as registry buffer", pool, free_registry, free_pool, true},
      {"contiguous of another size", contiguous,
       [this](PVOID b) { StorPortFreeContiguousMemorySpecifyCache(ext_, b, 4096, MmCached); },
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearFaults();
    PVOID block = c.take();
    c.give(block);
    EXPECT_EQ(platform_->Faults().size(), c.fault ? 1u : 0u);
    if (c.give_right) c.give_right(block);  // what was refused is still there to give back
    // The count is the same as before: the right service accepted the block, so the refused call
    // had left it intact.
    EXPECT_EQ(platform_->Faults().size(), c.fault ? 1u : 0u);
  }

  // The registry is read only into a registry buffer, and no further than its end.
  ULONG value = 0x12345678;
  platform::RegistryValue v;
  v.data.assign(reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
  platform_->SetRegistryValue(-1, "Namespaces", v);
  platform_->ClearFaults();
  auto* two = static_cast<PUCHAR>(registry());
  // The caller claims more room than the buffer has. The platform goes by the size it allocated,
  // so the read fails without writing past the two bytes.
  ULONG claimed = 4;
  EXPECT_FALSE(StorPortRegistryRead(ext_, (PUCHAR) "Namespaces", TRUE, REG_DWORD, two, &claimed));
  EXPECT_EQ(claimed, 4u);  // the room it needs
  EXPECT_TRUE(platform_->Faults().empty());
  UCHAR stack[4];
  claimed = 4;
  // A stack address didn't come from the registry buffer service. The claimed room would be
  // enough, but the read is refused and this time recorded as a fault.
  EXPECT_FALSE(StorPortRegistryRead(ext_, (PUCHAR) "Namespaces", TRUE, REG_DWORD, stack, &claimed));
  EXPECT_EQ(platform_->Faults().size(), 1u);
  StorPortFreeRegistryBuffer(ext_, two);
}

TEST_F(PlatformTest, ProcessorAndNodeQueries) {
  platform_.reset();
  // The queries need more than the fixture's one processor, so the test builds a machine with four
  // and divides them between two nodes. The miniport isn't initialized; FindAdapter is enough for
  // an extension to ask with.
  machine_ = std::make_unique<sim::Machine>(4, 1);
  store_ = std::make_shared<sim::MemoryStore>(1 << 20);
  disk_ = std::make_shared<fake::FakeDisk>("disk0", store_, false);
  machine_->Plug(disk_);
  platform::Options options;
  options.numa_nodes = 2;
  platform_ = std::make_unique<platform::Platform>(*machine_, options);
  TmReset();
  platform_->CallDriverEntry(TmDriverEntry, false);
  adapter_ = platform_->AddAdapter(disk_, 0);
  ASSERT_EQ(platform_->FindAdapter(adapter_), SP_RETURN_FOUND);
  // Taken from the new adapter, since ext_ still points into the old platform.
  PVOID ext = adapter_->extension;
  USHORT groups = 0;
  EXPECT_EQ(StorPortGetActiveGroupCount(ext, &groups), STOR_STATUS_SUCCESS);
  EXPECT_EQ(groups, 1);
  KAFFINITY mask = 0;
  EXPECT_EQ(StorPortGetGroupAffinity(ext, 0, &mask), STOR_STATUS_SUCCESS);
  EXPECT_EQ(mask, 0xFu);
  ULONG nodes = 0, highest = 0;
  StorPortGetActiveNodeCount(ext, &nodes);
  StorPortGetHighestNodeNumber(ext, &highest);
  EXPECT_EQ(nodes, 2u);
  EXPECT_EQ(highest, 1u);
  ULONG length = 0;
  // The usual two calls: the first, without a buffer, fails and sets the size; the second fills a
  // buffer of that size.
  EXPECT_EQ(
      StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationNumaNodeEx, nullptr, &length),
      STOR_STATUS_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(length);
  auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data());
  ASSERT_EQ(
      StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationNumaNodeEx, info, &length),
      STOR_STATUS_SUCCESS);
  ASSERT_EQ(length / info->Size, 2u);
  // Records follow one another and are found by the Size in each, not by the size of the
  // structure.
  auto* second =
      reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data() + info->Size);
  // Processors go to nodes in order: 0 and 1 to node 0, mask 0x3, and 2 and 3 to node 1, mask 0xC.
  EXPECT_EQ(info->NumaNode.GroupMask.Mask, 0x3u);
  EXPECT_EQ(second->NumaNode.NodeNumber, 1u);
  EXPECT_EQ(second->NumaNode.GroupMask.Mask, 0xCu);
  EXPECT_EQ(second->NumaNode.GroupCount, 1);
  PROCESSOR_NUMBER number;
  EXPECT_EQ(StorPortGetCurrentProcessorNumber(ext, &number), STOR_STATUS_SUCCESS);
  EXPECT_EQ(number.Number, 0);
  // An empty slot reads as no device.
  UCHAR config[64];
  EXPECT_EQ(StorPortGetBusData(ext, PCIConfiguration, 0, 5, config, sizeof(config)), 2u);
  EXPECT_EQ(StorPortGetBusData(ext, PCIConfiguration, 0, 0, config, sizeof(config)), 64u);
  // Configuration space is little-endian and starts with the vendor id, so the first byte is its
  // low half.
  EXPECT_EQ(config[0] | config[1] << 8, fake::kVendor);
}

}  // namespace
