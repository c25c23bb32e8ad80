// Region stepping (forward, backward, by rows, resumed, Copy) and the regional drain: the
// regions chosen and the progress published are checked against the stepping rules worked out
// by hand; the drain holds only host I/O that overlaps the region, lets the rest through, and
// sends what it held again when the region moves, losing nothing.

#include <cstring>

#include "kx_config_services.h"
#include "kx_logical_device.h"
#include "kx_status.h"
#include "region_fixture.h"

namespace {

using regiontest::RegionTest;

class StepRegion : public RegionTest {
  protected:
    // A Transform over a two-way mirror (the partner a copy of it) with the geometry given.
    void Prepare(uint32_t flags, uint64_t total, uint32_t regionSize, uint32_t targetRow)
    {
        Build(KX_LEVEL_MIRROR, 1, 2, 512, 4096);
        StartTask(KX_TASK_TRANSFORM);
        device->TransformFlags = flags;
        transform->TotalSectors = total;
        transform->RegionSize = regionSize;
        transform->RegionCount = (total + regionSize - 1) / regionSize;
        transform->TargetRowSectors = targetRow;
        transform->SourceRowSectors = targetRow;
        transform->ChunkSectors = targetRow;
        device->TaskControl = KX_TASK_CONTROL_REGION_STATE_A;
    }

    KX_IOC* TaskIoc()
    {
        if (task == nullptr) {
            task = fx.GetIoc();
            task->Device = 3;
        }
        return task;
    }

    void Step()
    {
        KX_TransformNextRegion(TaskIoc());
    }

    // What the task machine does with a chosen region: it becomes the current one.
    void TakeRegion()
    {
        transform->ProtectRegionStart = transform->NextRegionStart;
        transform->ProtectRegionSectorCount = transform->NextRegionSectors;
        transform->NewRegion = 0;
    }

    void TearDown() override
    {
        if (task != nullptr) {
            KX_FreeIoc(task);
            task = nullptr;
        }
    }

    KX_IOC* task = nullptr;
};

TEST_F(StepRegion, ForwardRegionsUpToTheEndThenOnlyTheEndMark)
{
    Prepare(KX_TRANSFORM_FORWARD, 2500, 1000, 100);
    struct Expect {
        uint64_t start;
        uint32_t sectors;
        uint32_t progress;
    };
    // Below 100000 sectors progress moves in whole percent: start / (2500 / 100) x 1000.
    const Expect steps[] = {{0, 1000, 0}, {1000, 1000, 40000}, {2000, 500, 80000}};
    for (const Expect& e : steps) {
        Step();
        EXPECT_EQ(transform->NextRegionStart, e.start);
        EXPECT_EQ(transform->NextRegionSectors, e.sectors);
        EXPECT_EQ(transform->NewRegion, 1u);
        EXPECT_EQ(device->Progress, e.progress);
        EXPECT_EQ(device->Partner->Progress, e.progress);
        EXPECT_EQ(device->ProtectFirstSector, e.start) << "the zone below is done";
        EXPECT_EQ(device->TaskControl & KX_TASK_CONTROL_AT_END, 0u);
        TakeRegion();
        transform->Position = e.start + e.sectors;
    }
    Step();
    EXPECT_EQ(device->TaskControl, KX_TASK_CONTROL_AT_END);
    EXPECT_EQ(device->Progress, 100000u);
    EXPECT_EQ(device->ProtectFirstSector, 2500u);
    EXPECT_EQ(device->ProtectSectorCount, 0u);
    EXPECT_EQ(device->DrainRegionStart, 2500u);
    EXPECT_EQ(device->DrainRegionSectors, 0u);
}

TEST_F(StepRegion, AForwardTaskOneSectorBeforeTheEndGetsAOneSectorRegion)
{
    Prepare(KX_TRANSFORM_FORWARD, 200000, 1000, 100);
    Step();
    TakeRegion();
    transform->Position = 199999;
    Step();
    EXPECT_EQ(transform->NextRegionStart, 199999u);
    EXPECT_EQ(transform->NextRegionSectors, 1u);
    EXPECT_EQ(device->Progress, 199999u / 2);
    TakeRegion();
    transform->Position = 200000;
    Step();
    EXPECT_EQ(device->TaskControl, KX_TASK_CONTROL_AT_END);
    EXPECT_EQ(device->Progress, 100000u);
}

TEST_F(StepRegion, BackwardRegionsEndWithTheRestFromSectorZero)
{
    Prepare(KX_TRANSFORM_BACKWARD, 2500, 1000, 100);
    // The fresh start is the end of the third region, 3000, past the total of 2500: the top
    // region is the 500 sectors below the total, then whole regions down to 0.
    const uint64_t starts[] = {2000, 1000, 0};
    const uint32_t sectors[] = {500, 1000, 1000};
    for (int i = 0; i < 3; ++i) {
        Step();
        EXPECT_EQ(transform->NextRegionStart, starts[i]);
        EXPECT_EQ(transform->NextRegionSectors, sectors[i]);
        EXPECT_EQ(transform->Position, starts[i]);
        TakeRegion();
    }
    Step();
    EXPECT_EQ(device->TaskControl, KX_TASK_CONTROL_AT_END);
    EXPECT_EQ(device->Progress, 100000u);

    // A previous region that began below the region size leaves exactly that many sectors.
    device->TaskControl = 0;
    transform->ProtectRegionStart = 300;
    Step();
    EXPECT_EQ(transform->NextRegionStart, 0u);
    EXPECT_EQ(transform->NextRegionSectors, 300u);
}

TEST_F(StepRegion, ByRowsWithASmallLeadTakesOneChunkPerTargetRow)
{
    Prepare(KX_TRANSFORM_FORWARD | KX_TRANSFORM_BY_ROWS, 100000, 8192, 512);
    transform->SourceRowSectors = 384; // the source's rows are smaller: the target lags
    transform->RowRegionSectors = 1536;
    // Stepping is under way and the last region's chunks are all done.
    device->TaskControl = KX_TASK_CONTROL_REGION_STATE_B;
    transform->StripePeriodA = 1;
    transform->CurrentStripe = 1;
    transform->Position = 3072; // 8 source rows, 6 target rows: a lead of 2 rows, 1024 sectors
    Step();
    EXPECT_EQ(transform->NextRegionStart, 3072u);
    EXPECT_EQ(transform->NextRegionSectors, 1536u);
    EXPECT_EQ(transform->ChunkSectors, 512u);
    EXPECT_EQ(transform->StripePeriodA, 3u);
    EXPECT_EQ(transform->StripePeriodB, 1u);
    EXPECT_EQ(transform->CurrentStripe, 0u);

    // Inside the region (its chunk count not reached) no new region is chosen.
    TakeRegion();
    transform->CurrentStripe = 1;
    Step();
    EXPECT_EQ(transform->NewRegion, 0u);
    EXPECT_EQ(transform->NextRegionStart, 3072u);
}

TEST_F(StepRegion, AResumedRegionContinuesUnlessItsLogStoppedOnAPeriodBoundary)
{
    Prepare(KX_TRANSFORM_FORWARD, 100000, 1000, 100);
    // The log stopped inside a region: it continues, nothing new is chosen.
    device->TaskControl = KX_TASK_CONTROL_RESUME_FROM_LOG | KX_TASK_CONTROL_REGION_STATE_A;
    transform->NextRegionStart = 5000;
    transform->NextRegionSectors = 1000;
    transform->Position = 5300;
    Step();
    EXPECT_EQ(device->TaskControl, KX_TASK_CONTROL_REGION_STATE_B);
    EXPECT_EQ(transform->Position, 5000u) << "the region is redone from its start";
    EXPECT_EQ(transform->NextRegionStart, 5000u);
    EXPECT_EQ(transform->NewRegion, 0u);

    // With chunk periods the log stopped on a boundary: stepping goes on past the region.
    device->TransformFlags =
        KX_TRANSFORM_FORWARD | KX_TRANSFORM_BY_ROWS | KX_TRANSFORM_MULTI_PERIOD;
    device->TaskControl = KX_TASK_CONTROL_RESUME_FROM_LOG;
    transform->RowRegionSectors = 100;
    transform->StripePeriodA = 4;
    transform->StripePeriodB = 4;
    transform->CurrentStripe = 4;
    transform->Position = 6000;
    Step();
    EXPECT_EQ(transform->NewRegion, 1u);
    EXPECT_EQ(transform->NextRegionStart, 6000u);
}

TEST_F(StepRegion, ACopyWithARedundantTargetRunsToTheTotalNotTheRangeEnd)
{
    Prepare(KX_TRANSFORM_FORWARD, 4000, 1000, 100);
    device->TaskKind = KX_TASK_COPY;
    transform->CopyRangeStart = 1000;
    transform->CopyRangeSectors = 1500;
    transform->RedundantTarget = 1;
    Step();
    EXPECT_EQ(transform->NextRegionStart, 1000u) << "a Copy starts at its range";
    transform->Position = 3000;
    Step();
    EXPECT_EQ(device->TaskControl & KX_TASK_CONTROL_AT_END, 0u);
    EXPECT_EQ(transform->NextRegionStart, 3000u);
    transform->RedundantTarget = 0;
    Step();
    EXPECT_EQ(device->TaskControl, KX_TASK_CONTROL_AT_END);
}

// ---------------------------------------------------------------------------------------
// The regional drain

class RegionDrain : public StepRegion {
  protected:
    static void Drained(KX_IOC* ioc)
    {
        drainedCalls += 1;
        (void)ioc;
    }

    void StartDrain(uint64_t start, uint32_t sectors)
    {
        transform->ProtectRegionStart = start;
        transform->ProtectRegionSectorCount = sectors;
        device->DrainRegionStart = start;
        device->DrainRegionSectors = sectors;
        KX_IOC* ioc = TaskIoc();
        ioc->Callback = Drained;
        KX_StartRegionDrain(ioc);
    }

    static uint32_t drainedCalls;
};

uint32_t RegionDrain::drainedCalls;

TEST_F(RegionDrain, NothingInFlightSchedulesTheTaskAtOnceAndKeepsTheRoutes)
{
    drainedCalls = 0;
    Prepare(KX_TRANSFORM_FORWARD, 4096, 1024, 128);
    StartDrain(1024, 1024);
    fx.Drain();
    EXPECT_EQ(drainedCalls, 1u);
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_REGION_DRAINED, 0u);
    EXPECT_EQ(device->drainIoc, nullptr);
    EXPECT_EQ(KX_RouteTable[3].StartIo, &KX_RouteHoldRegion);
    EXPECT_EQ(KX_RouteTable[3].ExitIo, &KX_DrainRegionExitDriver);
    KX_RegisterLogicalDeviceRoutes(3);
}

TEST_F(RegionDrain, HoldsOnlyOverlappingIoAndLosesNothingWhenTheRegionMoves)
{
    drainedCalls = 0;
    Prepare(KX_TRANSFORM_FORWARD, 4096, 1024, 128);
    // The task's zone lies ahead; what lies below it is the partner's (the same layout here).
    device->ProtectFirstSector = 0;
    device->ProtectSectorCount = 4096;
    // A write in flight inside the region when the drain starts.
    Member(0, 0).delayMs = 5;
    Member(0, 1).delayMs = 5;
    iotest::HostRequest* inFlight = NewRequest(3, KX_IOC_FLAG_WRITE, 1100, 8, 4096);
    inFlight->data->FillPattern(1);
    Issue(inFlight);
    fx.Drain();
    StartDrain(1024, 1024);
    fx.Drain();
    EXPECT_EQ(device->RegionStartedIo, 1u);
    EXPECT_EQ(drainedCalls, 0u) << "the drain waits for the write inside the region";

    // New requests: one ends a sector before the region, one starts on its last sector.
    iotest::HostRequest* before = NewRequest(3, KX_IOC_FLAG_WRITE, 1016, 8, 4096);
    before->data->FillPattern(2);
    iotest::HostRequest* inside = NewRequest(3, KX_IOC_FLAG_WRITE, 2047, 8, 4096);
    inside->data->FillPattern(3);
    Issue(before);
    Issue(inside);
    RunUntilIdle();
    EXPECT_EQ(inFlight->completions, 1u);
    EXPECT_EQ(drainedCalls, 1u) << "the last overlapping completion calls the task back";
    EXPECT_EQ(before->completions, 1u) << "I/O outside the region flows";
    EXPECT_EQ(inside->completions, 0u) << "I/O overlapping the region is held";
    EXPECT_EQ(device->HoldCount, 1u);

    // The region moves on: the held write goes out, and lands.
    device->DrainRegionStart = 3072;
    device->DrainRegionSectors = 1024;
    transform->ProtectRegionStart = 3072;
    KX_ResumeHeldRegionIo(TaskIoc());
    RunUntilIdle();
    EXPECT_EQ(inside->completions, 1u);
    EXPECT_EQ(inside->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(device->HoldCount, 0u);
    for (uint32_t copy = 0; copy < 2; ++copy) {
        kxtest::FakeDisk& disk = Member(0, copy);
        const uint64_t base = Element(0, copy)->DataStart;
        for (auto [request, seed] : {std::pair{inFlight, 1}, {before, 2}, {inside, 3}}) {
            kxtest::HostData expected(8 * 512, 4096);
            expected.FillPattern(static_cast<uint8_t>(seed));
            EXPECT_EQ(std::memcmp(disk.Sector(base + request->ioc->Lba), expected.data(), 8 * 512),
                      0)
                << "copy " << copy << " write at " << request->ioc->Lba;
        }
    }
    KX_RegisterLogicalDeviceRoutes(3);
}

} // namespace
