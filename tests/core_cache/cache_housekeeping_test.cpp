// The periodic blocks the cache set-up starts run on the platform clock alone: the housekeeping
// tick advances, the cache's read bypass follows the pattern of the last second (and requests
// feel it), the throttle reopens admission between the housekeeping's seconds, and a STOP ends
// both blocks until the RESTART starts them again.

#include "cache_fixture.h"
#include "kx_io_engine.h"
#include "kx_runtime_neighbours.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;
using iotest::HostRequest;

class Housekeeping : public CacheTest {
  protected:
    Housekeeping()
    {
        KX_Ticks = 0;
        KX_StartPeriodicBlocks();
    }
    ~Housekeeping() override
    {
        KX_IosPerUnitLimit = 500000;
    }

    // A STOP ends both blocks at their next run; then they go back to the pool with the
    // RESTART block, and the test's own leak check follows.
    void End()
    {
        Stop();
        for (KX_IOC* block : {KX_DataRatesIoc, KX_ThrottleIoc, KX_RestartIoc}) {
            KX_FreeIoc(block);
        }
        KX_DataRatesIoc = nullptr;
        KX_ThrottleIoc = nullptr;
        KX_RestartIoc = nullptr;
        Finish();
    }
    void Stop()
    {
        KX_CoreStopping = 1;
        fx.AdvanceMs(500);
        fx.Drain();
        KX_CoreStopping = 0;
        EXPECT_EQ(KX_DataRatesIoc->Status, KX_STATUS_SHUTDOWN);
        EXPECT_EQ(KX_ThrottleIoc->Status, KX_STATUS_SHUTDOWN);
        EXPECT_EQ(fx.PendingTimers(), 0u) << "a stopped block armed its timer again";
    }
    // The read returned what the first copy holds at its logical sectors.
    bool Holds(HostRequest* read, uint64_t lba)
    {
        return std::memcmp(read->data->data(), Member(0, 0).Sector(256 + lba),
                           read->data->size()) == 0;
    }
    // A request run to its end without waiting on the clock (the blocks' timers never end).
    uint32_t RunNow(HostRequest* request)
    {
        Issue(request);
        fx.Drain();
        EXPECT_EQ(request->completions, 1u);
        return request->status;
    }
};

TEST_F(Housekeeping, TheTickAdvancesOnTheClockAloneAndAStopEndsIt)
{
    EXPECT_EQ(KX_Ticks, 1u) << "the housekeeping runs once at set-up";
    EXPECT_EQ(KX_ReadBypass, 0u);
    fx.AdvanceMs(1000);
    EXPECT_EQ(KX_Ticks, 11u);
    EXPECT_EQ(KX_HousekeepingSeconds, 1u);
    EXPECT_EQ(KX_ReadBypass, 1u) << "a second without reads bypasses the cache for reads";
    fx.AdvanceMs(2000);
    EXPECT_EQ(KX_Ticks, 31u);
    EXPECT_EQ(KX_HousekeepingSeconds, 3u);

    Stop();
    const uint32_t stopped = KX_Ticks;
    fx.AdvanceMs(1000);
    EXPECT_EQ(KX_Ticks, stopped);
    KX_RestartPeriodicBlocks();
    EXPECT_EQ(KX_Ticks, stopped + 1) << "the RESTART starts the housekeeping again";
    fx.AdvanceMs(1000);
    EXPECT_EQ(KX_Ticks, stopped + 11);
    End();
}

// Reads are cached at first; a second with a single cold read turns the read bypass on, so the
// next cold read leaves no line behind; a second of hits on a cached line turns it off again.
TEST_F(Housekeeping, TheReadBypassFollowsTheLastSecondAndRequestsFeelIt)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    // Read-ahead lines are sampled apart; here only plain hits count.
    KX_ReadAheadEnabled = 0;
    Member(0, 0).FillPattern(256, 4096, 7);
    Member(0, 1).FillPattern(256, 4096, 7);
    ASSERT_EQ(RunNow(Read(0, 128, 512)), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_CleanLru.Entries, 1u) << "the read was cached";

    fx.AdvanceMs(1000);
    ASSERT_EQ(KX_ReadBypass, 1u);
    const uint32_t bypassed = KX_CacheStats.BypassPolicies;
    HostRequest* cold = Read(256, 128, 512);
    ASSERT_EQ(RunNow(cold), KX_STATUS_SUCCESS);
    EXPECT_TRUE(Holds(cold, 256));
    EXPECT_EQ(KX_CacheStats.BypassPolicies, bypassed + 1);
    EXPECT_EQ(KX_CleanLru.Entries, 1u) << "a bypassed read keeps no data";

    // Small reads, one at a time, all hitting line 0: a load the cache serves well.
    for (int i = 0; i < 110; ++i) {
        HostRequest* hit = Read(8 * (i % 16), 8, 512);
        ASSERT_EQ(RunNow(hit), KX_STATUS_SUCCESS);
        EXPECT_TRUE(Holds(hit, 8 * (i % 16)));
    }
    fx.AdvanceMs(1000);
    EXPECT_EQ(KX_ReadBypass, 0u) << "the hits of the last second bring the cache back";
    const uint32_t clean = KX_CleanLru.Entries;
    const uint32_t bypassedBefore = KX_CacheStats.BypassPolicies;
    ASSERT_EQ(RunNow(Read(512, 128, 512)), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_CacheStats.BypassPolicies, bypassedBefore);
    EXPECT_EQ(KX_CleanLru.Entries, clean + 1) << "reads are cached again";
    End();
}

// With the admission limit reached, requests wait; the throttle reopens admission within its
// 100 ms, long before the housekeeping's next second.
TEST_F(Housekeeping, TheThrottleReopensAdmission)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    fx.AdvanceMs(10);
    KX_IosPerUnitLimit = 3;
    std::vector<HostRequest*> reads;
    for (uint32_t i = 0; i < 6; ++i) {
        reads.push_back(Read(128 * i, 16, 512));
        Issue(reads.back());
    }
    fx.Drain();
    uint32_t done = 0;
    for (HostRequest* r : reads) {
        done += r->completions;
    }
    EXPECT_EQ(done, 2u) << "the third request reached the limit";
    fx.AdvanceMs(90);
    fx.Drain();
    for (HostRequest* r : reads) {
        EXPECT_EQ(r->completions, 1u);
        EXPECT_EQ(r->status, KX_STATUS_SUCCESS);
    }
    EXPECT_EQ(KX_HousekeepingSeconds, 0u) << "the throttle did it, not the once-a-second run";
    End();
}

} // namespace
