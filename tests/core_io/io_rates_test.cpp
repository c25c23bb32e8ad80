// The housekeeping timer: its tick and once-a-second work, the cache bypass switches it reads
// from the last second's pattern, the work it starts (array scan, touched-map clearing), the
// battery poll, the reduced-memory event, and its end at a STOP and restart after a RESTART.

#include "io_fixture.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_inject.h"
#include "kx_io_neighbours.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_task_control.h"
#include "kx_task_services.h"
#include "kx_tunables.h"

namespace {

// What FakeLimits reports as the battery state. The tests treat it as a flag: an answer of 7 must
// end up as KX_BatteryIsOk equal to 1.
uint32_t batteryAnswer = 1;
// Counts the polls. It is a global that outlives a test, so SetUp zeroes it.
uint32_t limitCalls = 0;

// Stands in for the GetLimits service. The sixth output is unnamed and left unwritten.
void FakeLimits(uint32_t* battery, uint32_t* second, uint32_t* third, uint32_t* fourth,
                uint32_t* fifth, uint32_t*)
{
    limitCalls += 1;
    *battery = batteryAnswer;
    *second = *third = *fourth = *fifth = 0;
}

class Rates : public iotest::IoTest {
  protected:
    // A scan run with no device to visit ends at once, saying so.
    uint32_t ScanRuns() const
    {
        // The count covers the whole print log, so a test that wants a fresh count clears
        // fx.prints first.
        uint32_t n = 0;
        for (const std::string& p : fx.prints) {
            n += p.find("Exit, KX_CORE_STATE_START") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Each clearing of a touched map takes the configuration write lock first.
    uint32_t TouchedMapClears() const
    {
        uint32_t n = 0;
        for (const std::string& p : fx.prints) {
            // rfind with position 0 matches at the start of the text alone, so the phrase further
            // inside a line does not count.
            n += p.rfind("KX_GetConfigWriteLock: Queue empty", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    void SetUp() override
    {
        KX_InitDone = 1;
        KX_CoreRunning = 1;
        // A limit of 0 keeps the buffer check from holding the scan back; the scan test raises it
        // to make that check bite.
        KX_ActiveBuffersLimitLower = 0;
        fx.services.GetLimits = FakeLimits;
        limitCalls = 0;
        batteryAnswer = 1;
        timer = fx.GetIoc();
        // The restart test relies on this registration: it sets the throttle and touched-map
        // pointers itself, but not this one.
        KX_DataRatesIoc = timer;
        KX_Ticks = 0;
    }

    void TearDown() override
    {
        // The STOP ends the timer; its block goes back.
        KX_CoreStopping = 1;
        // The stop flag must be up first, since a running timer re-arms itself on every firing.
        // The block is freed after its last firing has drained.
        fx.RunAllTimers();
        fx.Drain();
        KX_CoreStopping = 0;
        KX_FreeIoc(timer);
        KX_DataRatesIoc = nullptr;
        Finish();
    }

    // Runs the timer for a number of its 100 ms periods, the work it starts included.
    void RunTicks(uint32_t ticks)
    {
        // The first call runs tick 1 by hand, which arms the timer, and the clock supplies the
        // rest: RunTicks(9) is one direct call plus 800 ms. That first call needs at least 1 tick,
        // because the count is unsigned and is reduced by one.
        if (!started) {
            started = true;
            KX_DoDataRates(timer);
            ticks -= 1;
        }
        fx.AdvanceMs(100ull * ticks);
        fx.Drain();
    }

    KX_IOC* timer = nullptr;
    // True once the timer has been started. Tests that call KX_DoDataRates directly and leave it
    // armed set this, so that RunTicks would not start it a second time.
    bool started = false;
};

TEST_F(Rates, TicksEvery100MsAndRollsTheSecondOnceASecond)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->RequestsThisSecond = 7;
    KX_ActiveIoCount = 50;
    // Nine ticks stop one short of the second, so the counters must still be untouched; the tenth
    // tick below rolls them.
    RunTicks(9);
    EXPECT_EQ(KX_Ticks, 9u);
    EXPECT_EQ(KX_ActiveIoCount, 50u) << "admission opens once a second, not every tick";
    EXPECT_EQ(device->RequestsThisSecond, 7u);
    RunTicks(1);
    EXPECT_EQ(KX_Ticks, 10u);
    EXPECT_EQ(KX_ActiveIoCount, 0u);
    EXPECT_EQ(device->RequestsLastSecond, 7u);
    EXPECT_EQ(device->RequestsThisSecond, 0u);
    EXPECT_EQ(KX_HousekeepingSeconds, 1u);
    // The timer re-arms itself for 100 ms each time.
    EXPECT_EQ(fx.PendingTimers(), 1u);
    EXPECT_EQ(fx.timerDelays.back(), 100u);
    EXPECT_EQ(limitCalls, 1u) << "the battery is polled in the first second and every 10th";
}

TEST_F(Rates, AStopEndsTheTimerAndTheRestartRunsItAgain)
{
    RunTicks(3);
    KX_CoreStopping = 1;
    // The firing sees the stop before it counts, which is why KX_Ticks stays at 3 below.
    fx.AdvanceMs(100);
    EXPECT_EQ(timer->Status, KX_STATUS_SHUTDOWN);
    EXPECT_EQ(fx.PendingTimers(), 0u) << "a stopped timer does not re-arm";
    EXPECT_EQ(KX_Ticks, 3u);
    KX_CoreStopping = 0;
    // The periodic blocks that ended with 60 start again; one that did not is left alone.
    KX_IOC* throttle = fx.GetIoc();
    // Set by hand to look like a block that a stop has ended, the state the restart looks for.
    throttle->Status = KX_STATUS_SHUTDOWN;
    KX_ThrottleIoc = throttle;
    KX_IOC* touched = fx.GetIoc();
    touched->Status = KX_STATUS_SHUTDOWN;
    KX_PeriodicTaskIoc = touched;
    KX_TouchedMapLoopCounter = 0;
    KX_RestartPeriodicBlocks();
    fx.Drain();
    // The clock has not moved since the restart, so the fourth tick comes from the restart itself
    // and not from a timer.
    EXPECT_EQ(KX_Ticks, 4u) << "the housekeeping timer ran again at once";
    EXPECT_EQ(timer->Status, KX_STATUS_SUCCESS);
    // The touched-map task restarted: it waits on the clock for its turn.
    EXPECT_EQ(touched->Callback, KX_BusIoDone);
    // The task's own continuation is parked while the block waits under the bus completion
    // callback.
    EXPECT_EQ(touched->pParkedCallback, KX_ClearTouchedMapsDone);
    EXPECT_EQ(touched->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(throttle->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(fx.PendingTimers(), 3u) << "housekeeping, throttle and touched-map timers armed";
    KX_CoreStopped = 1; // the touched-map task ends dormant at its next wait
    fx.AdvanceMs(KX_TouchedMapDelay);
    KX_CoreStopped = 0;
    // Housekeeping and throttle are still to be ended, so the stop flag goes up before the
    // remaining timers run. Both extra blocks are freed here because TearDown frees the
    // housekeeping block alone.
    KX_CoreStopping = 1;
    fx.RunAllTimers();
    KX_CoreStopping = 0;
    KX_FreeIoc(throttle);
    KX_FreeIoc(touched);
    KX_ThrottleIoc = nullptr;
    KX_PeriodicTaskIoc = nullptr;
}

TEST_F(Rates, TheArrayScanStartsOnlyWhenNothingHoldsItBack)
{
    struct Case {
        const char* what;
        uint32_t* mark;
        uint32_t value;
    };
    uint32_t dumpMode = KX_DumpMode;
    // One blocker is applied at a time and then put back, so a silent round belongs to the
    // condition named. Start-up blocks at 0, the others at a nonzero value.
    const Case blockers[] = {
        {"start-up not done", &KX_InitDone, 0},
        {"crash-dump instance", &KX_DumpMode, 1},
        {"a controller busy", &KX_HW_ControllerBusy, 1},
        {"a controller rescan", &KX_HW_RescanActive, 1},
        {"the core stopped", &KX_CoreStopped, 1},
        {"too few buffers", &KX_ActiveBuffersLimitLower, 1000},
    };
    for (const Case& c : blockers) {
        SCOPED_TRACE(c.what);
        fx.prints.clear();
        const uint32_t before = *c.mark;
        *c.mark = c.value;
        KX_DoDataRates(timer);
        EXPECT_TRUE(ScanRuns() == 0);
        *c.mark = before;
        // The direct call left the timer armed. Ending it here lets the next round call it
        // directly again without two firings in flight.
        KX_CoreStopping = 1;
        fx.RunAllTimers();
        KX_CoreStopping = 0;
    }
    KX_DumpMode = dumpMode;
    // NVMe recovery and a host shutdown hold it back as well.
    KX_NvmeRecoveryActive = 1;
    KX_DoDataRates(timer);
    EXPECT_TRUE(ScanRuns() == 0);
    KX_NvmeRecoveryActive = 0;
    KX_HostShutdownSeen = 1;
    // The timer is still armed from the direct call above, so the next tick comes from the clock.
    fx.AdvanceMs(100);
    EXPECT_TRUE(ScanRuns() == 0);
    KX_HostShutdownSeen = 0;
    // Clean lines count as buffers the scan may use.
    KX_ActiveBuffersLimitLower = KX_FreeBufferCount + 2;
    KX_IOC probe{};
    // The limit was set two above the free count, so free buffers alone fall short. This tag, with
    // bits in both valid masks and on the clean list, makes up the difference.
    KX_CACHE_TAG* clean = KX_GetFreeTag(&probe);
    clean->ValidMask[0] = 1;
    clean->ValidMask[1] = 1;
    KX_AddTagToCleanLru(clean);
    fx.AdvanceMs(100);
    fx.Drain();
    EXPECT_EQ(ScanRuns(), 1u) << "a run, which finds no device to scan";
    started = true;
}

// The bypass switches against the rules of the last second's pattern, worked by hand with the
// default thresholds (hits 96, read loads 128 and 256, write loads below, sequential 128).
TEST_F(Rates, TheBypassSwitchesFollowTheLastSecondsPattern)
{
    // The thresholds are globals, so they are saved here and restored at the end in the same
    // order.
    const uint32_t limits[] = {KX_WriteLoadLimit1, KX_WriteLoadLimit2, KX_WriteHitLowMark};
    KX_WriteLoadLimit1 = 64;
    KX_WriteLoadLimit2 = 256;
    KX_WriteHitLowMark = 12;
    struct ReadCase {
        const char* what;
        uint32_t inFlight, largest, hits, bypass;
    };
    // Load is the number in flight times the largest size: 4 x 32 = 128 still uses the cache, 8 x
    // 32 = 256 bypasses it. Hits must exceed 96, so exactly 96 bypasses even at a load of 8. A
    // second without reads bypasses whatever the hits.
    const ReadCase reads[] = {
        {"no reads", 0, 0, 127, 1},
        {"reads of no size", 4, 0, 127, 1},
        {"hits, small load", 2, 32, 100, 0},
        {"hits, load at the first limit, under the second", 4, 32, 100, 0},
        {"hits, load at the second limit", 8, 32, 100, 1},
        {"few hits", 1, 8, 96, 1},
    };
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.what);
        // Makes the next call the tenth tick, the one that does the once-a-second work.
        KX_Ticks = 9;
        KX_IoStats.MostReadsInFlight = c.inFlight;
        KX_IoStats.LargestRead = c.largest;
        KX_IoStats.MostWritesInFlight = 0;
        KX_IoStats.LargestWrite = 0;
        KX_ReadHitSampleRing.Sum = c.hits;
        // Starts the switch at the opposite of the expected value, so a pass proves that the timer
        // wrote it.
        KX_ReadBypass = 1 - c.bypass;
        KX_DoDataRates(timer);
        EXPECT_EQ(KX_ReadBypass, c.bypass);
        EXPECT_EQ(KX_IoStats.MostReadsInFlight, 0u);
        EXPECT_EQ(KX_IoStats.LargestRead, 0u);
        KX_CoreStopping = 1;
        fx.RunAllTimers();
        KX_CoreStopping = 0;
    }
    struct WriteCase {
        const char* what;
        uint32_t inFlight, largest, hits;
        bool sequential;
        uint32_t bypass;
    };
    // With 5 hits, under the mark of 12, random writes 8 deep stay cached, yet at 50 hits the same
    // writes bypass. A queue 64 deep bypasses even with few hits. For sequential writes the size
    // decides: 100 stays cached, 128 does not.
    const WriteCase writes[] = {
        {"no writes", 0, 0, 0, false, 0},
        {"hits, load under the first limit", 2, 16, 100, false, 0},
        {"hits, load under the second limit", 4, 64, 100, false, 0},
        {"few hits, shallow, random", 8, 128, 5, false, 0},
        {"few hits, shallow, sequential small", 2, 32, 5, true, 0},
        {"few hits, shallow, sequential large", 8, 128, 5, true, 1},
        {"some hits, random", 8, 128, 50, false, 1},
        {"some hits, sequential small", 1, 100, 50, true, 0},
        {"deep queue, few hits", 64, 8, 5, false, 1},
        {"one large write with nothing in flight", 0, 512, 50, false, 1},
    };
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(c.what);
        KX_Ticks = 9;
        KX_IoStats.MostReadsInFlight = 0;
        KX_IoStats.MostWritesInFlight = c.inFlight;
        KX_IoStats.LargestWrite = c.largest;
        KX_IoStats.SequentialWrite = c.sequential ? 1 : 0;
        KX_HitSampleRing.Sum = c.hits;
        KX_WriteBypass = 1 - c.bypass;
        KX_DoDataRates(timer);
        EXPECT_EQ(KX_WriteBypass, c.bypass);
        KX_CoreStopping = 1;
        fx.RunAllTimers();
        KX_CoreStopping = 0;
    }
    KX_WriteLoadLimit1 = limits[0];
    KX_WriteLoadLimit2 = limits[1];
    KX_WriteHitLowMark = limits[2];
}

TEST_F(Rates, AnIdleCoreClearsItsTouchedMapsEvery600Seconds)
{
    // A write in the last 600 s defers the clearing and starts the count afresh.
    KX_IoStats.WritesSinceScan = 3;
    // A multiple of 600 makes the check due in the second that the next call rolls.
    KX_HousekeepingSeconds = 600;
    KX_Ticks = 9;
    KX_DoDataRates(timer);
    fx.Drain();
    EXPECT_TRUE(TouchedMapClears() == 0);
    // The check consumes the write count, so the later checks are not deferred by these same
    // writes.
    EXPECT_EQ(KX_IoStats.WritesSinceScan, 0u);
    // Dirty data in the cache defers it as well.
    KX_IOC probe{};
    KX_CACHE_TAG* dirty = KX_GetFreeTag(&probe);
    dirty->Image.Handle = 1;
    dirty->Image.DirtyMask[0] = 1;
    dirty->ValidMask[0] = 1;
    KX_AddTagToDirtyLru(dirty);
    KX_HousekeepingSeconds = 1200;
    // Ten ticks, hence exactly one second roll, which meets the counter value just set.
    fx.AdvanceMs(1000);
    fx.Drain();
    EXPECT_TRUE(TouchedMapClears() == 0);
    // The tag leaves the list before its masks are cleared and it is freed, so the next check
    // finds no dirty data.
    KX_RemoveTagFromLru(dirty);
    dirty->Image.DirtyMask[0] = 0;
    dirty->ValidMask[0] = 0;
    KX_FreeTag(dirty);
    KX_HousekeepingSeconds = 1800;
    fx.AdvanceMs(1000);
    fx.Drain();
    ASSERT_EQ(TouchedMapClears(), 1u);
    // Not between the checks.
    fx.AdvanceMs(5000);
    fx.Drain();
    EXPECT_EQ(TouchedMapClears(), 1u);
    started = true;
}

TEST_F(Rates, TheBatteryIsPolledEvery10SecondsAndAReducedMemoryIsReportedSixTimes)
{
    batteryAnswer = 0;
    // Starts at the opposite of the answer, so the drop to 0 must come from the poll.
    KX_BatteryIsOk = 1;
    RunTicks(10);
    EXPECT_EQ(KX_BatteryIsOk, 0u);
    batteryAnswer = 7;
    // Ticks 11 to 100 roll seconds 2 to 10. The next poll falls in second 11, at tick 110.
    RunTicks(90);
    EXPECT_EQ(limitCalls, 1u) << "nothing between the 10-second polls";
    RunTicks(10);
    EXPECT_EQ(limitCalls, 2u);
    EXPECT_EQ(KX_BatteryIsOk, 1u);

    auto reported = [this] {
        uint32_t n = 0;
        for (const auto& e : fx.events) {
            n += e.code == 1171 ? 1 : 0;
        }
        return n;
    };
    // Eight rounds raise the flag at seconds 300, 600 and so on to 2400. The flag is dropped in
    // all eight, but the last two add no event, so the total stays at 6.
    for (uint32_t round = 0; round < 8; ++round) {
        KX_DataMemoryShrunk = 1;
        KX_HousekeepingSeconds = 300 * (round + 1);
        KX_Ticks = 9;
        fx.AdvanceMs(100);
        EXPECT_EQ(KX_DataMemoryShrunk, 0u) << "the report is dropped once seen";
    }
    EXPECT_EQ(reported(), 6u);
}

TEST_F(Rates, TheForcedExitPointFailsTheSecondsStatus)
{
    KX_InitErrorInjection();
    // Row 0 doubles as "not found", so the search starts at row 1.
    uint32_t row = 0;
    for (uint32_t i = 1; i < KX_InjectionPoints.Count; ++i) {
        if (std::string(KX_InjectionPoints.Row[i].Name) == "FORCE_CORE_EXIT") {
            row = i;
        }
    }
    ASSERT_NE(row, 0u);
    // Armed for a single hit, which the once-a-second work uses up: the count is back at 0 after
    // the call.
    KX_InjectionPoints.Row[row].ArmedCount = 1;
    KX_Ticks = 9;
    KX_DoDataRates(timer);
    EXPECT_EQ(timer->Status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(KX_InjectionPoints.Row[row].ArmedCount, 0u);
    started = true;
}

} // namespace
