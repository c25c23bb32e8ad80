// The task machine run through the task start, region by region, to each of its ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "admin_doubles.h"
#include "engine_fixture.h"
#include "kx_config_admin.h"
#include "kx_config_services.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task_log.h"

namespace enginetest {
namespace {

// A mirror task steps over regions of 18432 sectors (9 MiB a column): four of them.
constexpr uint32_t kRegion = 18432;
constexpr uint64_t kElement = 4 * kRegion;

class TaskMachine : public EngineTest {
  protected:
    void SetUp() override
    {
        Build(KX_LEVEL_MIRROR, 1, 2, kElement);
        // A consistent mirror: both copies hold the same random data.
        std::memcpy(Member(0, 1).Sector(Element(0, 1)->DataStart),
                    Member(0, 0).Sector(Element(0, 0)->DataStart), kElement * 512);
        for (uint32_t column = 0; column < 2; ++column) {
            const uint8_t* data = Member(0, column).Sector(Element(0, column)->DataStart);
            before.push_back(std::vector<uint8_t>(data, data + kElement * 512));
        }
    }

    // Data sectors of a copy written by the bus since `from`, each counted.
    std::vector<uint32_t> Writes(uint32_t column, size_t from = 0)
    {
        std::vector<uint32_t> n(kElement, 0);
        const uint64_t start = Element(0, column)->DataStart;
        for (size_t i = from; i < fx.busIssues.size(); ++i) {
            const kxtest::BusIssue& issue = fx.busIssues[i];
            if ((issue.flags & KX_IOC_FLAG_READ) != 0 || issue.device != Member(0, column).device ||
                issue.lba < start) {
                continue;
            }
            for (uint64_t s = issue.lba - start; s < issue.lba - start + issue.sectors; ++s) {
                if (s < kElement) {
                    n[s] += 1;
                }
            }
        }
        return n;
    }
    bool Unchanged(uint32_t column)
    {
        return std::memcmp(Member(0, column).Sector(Element(0, column)->DataStart),
                           before[column].data(), kElement * 512) == 0;
    }
    // Moves the clock on until the task's region driver is at work on its nth region.
    void RunToRegion(uint32_t n)
    {
        uint32_t seen = 0;
        bool running = false;
        for (uint32_t step = 0; step < 100000 && fx.PendingTimers() != 0; ++step) {
            const bool now = (device->TaskControl & KX_TASK_CONTROL_REGION_RUNNING) != 0;
            if (now && !running && ++seen == n) {
                return;
            }
            running = now;
            fx.AdvanceMs(1);
            fx.Drain();
        }
        ADD_FAILURE() << "the task never reached region " << n;
    }
    // Every member I/O takes a few milliseconds, so the machine can be caught inside a region.
    void SlowDisks()
    {
        for (uint32_t column = 0; column < 2; ++column) {
            Member(0, column).delayMs = 5;
        }
    }

    std::vector<std::vector<uint8_t>> before;
};

TEST_F(TaskMachine, ATransformMovesEveryRegionAndItsPartnerTakesTheHandle)
{
    KX_CORE_LOGICAL_DEVICE* partner =
        AddPartner(KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    Start(KX_TASK_REASON_INITIAL);

    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(starterState, kStarterState) << "the starter comes back in its own state";
    // The new layout is written whole, on both copies, and holds the device's data.
    for (uint32_t column = 0; column < 2; ++column) {
        const std::vector<uint32_t> writes = Writes(column);
        EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [](uint32_t n) { return n >= 1; }))
            << "copy " << column;
        EXPECT_TRUE(Unchanged(column)) << "copy " << column;
    }
    ASSERT_EQ(Current(), partner) << "the new layout carries the handle";
    EXPECT_EQ(Current()->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(Current()->TaskStatus, KX_TASK_STATUS_COMPLETED);
    EXPECT_EQ(Current()->Activity, 0u);
    EXPECT_EQ(Current()->Partner, nullptr);
    EXPECT_EQ(Current()->TransformStruct, nullptr);
    EXPECT_EQ(Current()->StartIo, KX_RouteFailSlot);
    EXPECT_EQ(KX_RouteTable[kHandle].StartIo, KX_StartGenericIo) << "routes registered again";
    EXPECT_EQ(EventCodes(), (std::vector<uint16_t>{1020, 1021, 1155}));
    EXPECT_EQ(TaskLogsInUse(), 0u) << "a finished task's log goes";
    EXPECT_EQ(KX_TaskLogFreeCount, kTaskLogs);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

// A fixed-region Transform whose region word is no multiple of the computed region (nor the
// computed region of it), forward and backward: every write of the new layout lies inside the
// region whose host I/O is held at that moment, the regions still cover the device, so every
// sector is written, and the data is the device's.
struct FixedRegionCase {
    const char* name;
    uint32_t direction;
    uint32_t regionWord;
};

class FixedRegionTransform : public TaskMachine,
                             public ::testing::WithParamInterface<FixedRegionCase> {};

TEST_P(FixedRegionTransform, MovesEverySector)
{
    const FixedRegionCase& c = GetParam();
    KX_CORE_LOGICAL_DEVICE* partner =
        AddPartner(KX_TASK_TRANSFORM, c.direction | KX_TRANSFORM_FIXED_REGION, 0, c.regionWord);
    uint32_t outside = 0;
    fx.onIssue = [&](const kxtest::BusIssue& issue) {
        const uint64_t start = Element(0, 0)->DataStart;
        if ((issue.flags & KX_IOC_FLAG_WRITE) == 0 || issue.lba < start ||
            issue.lba - start >= kElement || device->Partner == nullptr) {
            return;
        }
        const uint64_t first = issue.lba - start;
        const uint64_t regionStart = device->DrainRegionStart;
        const uint64_t regionEnd = regionStart + device->DrainRegionSectors;
        if (first < regionStart || first + issue.sectors > regionEnd) {
            outside += 1;
        }
    };
    Start(KX_TASK_REASON_INITIAL);
    fx.onIssue = nullptr;
    EXPECT_EQ(outside, 0u) << "writes outside the protected region";
    ASSERT_TRUE(StarterReturned());
    ASSERT_EQ(Current(), partner);
    EXPECT_EQ(Current()->TaskStatus, KX_TASK_STATUS_COMPLETED);
    for (uint32_t column = 0; column < 2; ++column) {
        const std::vector<uint32_t> writes = Writes(column);
        const auto missed = std::find(writes.begin(), writes.end(), 0u);
        EXPECT_EQ(missed, writes.end())
            << "copy " << column << " sector " << (missed - writes.begin()) << " not moved";
        EXPECT_TRUE(Unchanged(column)) << "copy " << column;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OddRegionWords, FixedRegionTransform,
    ::testing::Values(FixedRegionCase{"ForwardLonger", KX_TRANSFORM_FORWARD, kRegion + 640},
                      FixedRegionCase{"ForwardShorter", KX_TRANSFORM_FORWARD, kRegion - 1536},
                      FixedRegionCase{"BackwardLonger", KX_TRANSFORM_BACKWARD, kRegion + 640},
                      FixedRegionCase{"BackwardShorter", KX_TRANSFORM_BACKWARD, kRegion - 1536}),
    [](const ::testing::TestParamInfo<FixedRegionCase>& info) { return info.param.name; });

TEST_F(TaskMachine, ARegionThatFailsStopsTheTaskAndKeepsItsLog)
{
    AddPartner(KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    // The second region cannot be read from either copy.
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).InjectError(Element(0, column)->DataStart + kRegion + 10, 1,
                                      KX_STATUS_MEDIUM_ERROR);
    }
    Start(KX_TASK_REASON_INITIAL);

    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_SUCCESS) << "answered as soon as the task ran";
    for (uint32_t column = 0; column < 2; ++column) {
        const std::vector<uint32_t> writes = Writes(column);
        EXPECT_TRUE(std::all_of(writes.begin() + 2 * kRegion, writes.end(),
                                [](uint32_t n) { return n == 0; }))
            << "no region after the failed one, copy " << column;
    }
    ASSERT_EQ(Current(), device) << "the pair stays for a later resume";
    EXPECT_NE(device->Partner, nullptr);
    EXPECT_EQ(device->TaskStatus, KX_TASK_STATUS_FAILED);
    EXPECT_EQ(device->Activity, 0u);
    EXPECT_EQ(device->TransformStruct, nullptr);
    EXPECT_EQ(device->ProtectSectorCount, 0u) << "the unfinished region is given back";
    // A medium error names the region's failure; the end reports the task failed once more.
    EXPECT_EQ(EventCodes(), (std::vector<uint16_t>{1020, 1153, 1022}));
    EXPECT_EQ(TaskLogsInUse(), 1u) << "the stopped task keeps its log";
}

TEST_F(TaskMachine, ARestoreWhoseReadsFailIsStoppedWithTheMediumEvent)
{
    AddPartner(KX_TASK_RESTORE, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    device->SpareCount = 0;
    device->DistributedSpares = 1; // a spare source, so the setup goes on to the start
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).InjectError(Element(0, column)->DataStart + 10, 1,
                                      KX_STATUS_MEDIUM_ERROR);
    }
    Start(KX_TASK_REASON_INITIAL);

    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(Count(1137), 1u);
    EXPECT_EQ(Count(1019), 1u) << "the end's failed event";
    EXPECT_EQ(device->TaskStatus, KX_TASK_STATUS_FAILED);
}

TEST_F(TaskMachine, APauseBetweenRegionsKeepsTheLogAndGivesTheRegionBack)
{
    AddPartner(KX_TASK_TRANSFORM, KX_TRANSFORM_BACKWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    device->ProtectFirstSector = kElement - kRegion;
    SlowDisks();
    Start(KX_TASK_REASON_INITIAL, nullptr, false);
    RunToRegion(1);
    EXPECT_EQ(device->Activity, KX_TASK_STATUS_RUNNING);
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_REGION_RUNNING, 0u)
        << "the router watches the zone while a driver runs";
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << "no lock across a region driver";

    device->TaskControl |= KX_TASK_CONTROL_PAUSE;
    Run();

    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_SUCCESS);
    for (uint32_t column = 0; column < 2; ++column) {
        const std::vector<uint32_t> writes = Writes(column);
        EXPECT_TRUE(
            std::all_of(writes.begin(), writes.end() - kRegion, [](uint32_t n) { return n == 0; }))
            << "one region moved, the last (backward), copy " << column;
        EXPECT_TRUE(Unchanged(column));
    }
    EXPECT_EQ(device->TaskStatus, KX_TASK_STATUS_PAUSED);
    EXPECT_EQ(device->ProtectFirstSector, kElement) << "a backward task's zone moves past it";
    EXPECT_EQ(device->ProtectSectorCount, 0u);
    EXPECT_NE(device->Partner, nullptr);
    EXPECT_EQ(Count(1097), 1u);
    EXPECT_EQ(TaskLogsInUse(), 1u) << "the paused task keeps its log";
}

// A removed Transform can be undone only while the partner still describes the device.
TEST_F(TaskMachine, ARemoveEndsATransformOnlyWhileThePartnerIsTheSame)
{
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "same partner" : "other partner");
        if (!same) {
            End();
            kxtest::adminDoubles.calls.clear();
            finished = false;
            Build(KX_LEVEL_MIRROR, 1, 2, kElement);
            fx.events.clear();
            starterReturns = 0;
        }
        KX_CORE_LOGICAL_DEVICE* partner = AddPartner(
            KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
        if (!same) {
            partner->Capacity -= 128;
        }
        SlowDisks();
        Start(KX_TASK_REASON_INITIAL, nullptr, false);
        RunToRegion(1);
        device->TaskControl |= KX_TASK_CONTROL_REMOVE;
        Run();
        ASSERT_TRUE(StarterReturned());
        ASSERT_EQ(Current(), device);
        if (same) {
            EXPECT_EQ(device->TaskKind, KX_TASK_NOT_ACTIVE);
            EXPECT_EQ(device->Partner, nullptr) << "the partner is freed";
            EXPECT_EQ(device->TaskStatus, KX_TASK_STATUS_REMOVED);
            EXPECT_EQ(device->State, KX_LD_STATE_NORMAL);
            EXPECT_EQ(Count(1102), 1u);
            EXPECT_EQ(Count(1155), 1u);
            EXPECT_EQ(TaskLogsOf(kHandle), 0u) << "the removed task's logs are zeroed";
        } else {
            EXPECT_EQ(device->TaskStatus, KX_TASK_STATUS_PAUSED);
            EXPECT_NE(device->Partner, nullptr);
            EXPECT_EQ(Count(1097), 1u);
        }
    }
}

TEST_F(TaskMachine, APartnerThatKeepsTheLayoutCompletesWithoutMovingData)
{
    KX_CORE_LOGICAL_DEVICE* partner =
        AddPartner(KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION,
                   KX_TRANSFORM_KEEP_LAYOUT_ALL, kRegion);
    const size_t issuesBefore = fx.busIssues.size();
    Start(KX_TASK_REASON_INITIAL);
    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(Current(), partner);
    EXPECT_EQ(partner->TaskStatus, KX_TASK_STATUS_COMPLETED);
    for (size_t i = issuesBefore; i < fx.busIssues.size(); ++i) {
        EXPECT_EQ(fx.busIssues[i].flags & KX_IOC_FLAG_READ, 0u) << "no data is read";
    }
}

TEST_F(TaskMachine, ACheckBitmapOverACleanBitmapEndsWithoutData)
{
    static uint8_t bitmap[64];
    KX_CORE_LOGICAL_DEVICE* partner = AddPartner(
        KX_TASK_CHECK_BITMAP, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    // Every bit clear: no region holds data the copies may disagree on.
    partner->Bitmap = bitmap;
    partner->BitmapBytes = sizeof(bitmap);
    partner->BitmapRegionSectors = kElement / (8 * sizeof(bitmap));
    partner->Options |= KX_OPTION_BITMAP_DIRTY;
    const size_t issuesBefore = fx.busIssues.size();
    Start(KX_TASK_REASON_INITIAL);
    ASSERT_TRUE(StarterReturned());
    for (size_t i = issuesBefore; i < fx.busIssues.size(); ++i) {
        EXPECT_EQ(fx.busIssues[i].flags & KX_IOC_FLAG_READ, 0u) << "no region is read";
    }
    ASSERT_EQ(Current(), partner);
    EXPECT_EQ(partner->TaskStatus, KX_TASK_STATUS_COMPLETED)
        << "a clean check is a completed one, or it would be started again";
    EXPECT_EQ(partner->Options & KX_OPTION_BITMAP_DIRTY, 0u);
    EXPECT_EQ(Count(1024), 1u);
    partner->Bitmap = nullptr;
}

// A bitmap a crash left dirty is checked at start-up only on an array whose copies can all be
// read: a degraded mirror starts no check, reads nothing, and keeps its bitmap dirty.
TEST_F(TaskMachine, APendingBitmapCheckStartsOnlyOnAWholeArray)
{
    static uint8_t bitmap[64]; // every region clean: a check that runs ends at once
    for (const bool degraded : {false, true}) {
        SCOPED_TRACE(degraded ? "degraded" : "whole");
        KX_CORE_LOGICAL_DEVICE* mirror = Current();
        mirror->Bitmap = bitmap;
        mirror->BitmapBytes = sizeof(bitmap);
        mirror->BitmapRegionSectors = kElement / (8 * sizeof(bitmap));
        mirror->Options |= KX_OPTION_BITMAP_DIRTY;
        if (degraded) {
            KX_Element(mirror, 0, 1)->Flags |= KX_ELEMENT_FAILED;
        }
        const size_t eventsBefore = Count(1024);
        static bool resumed;
        resumed = false;
        KX_IOC* ioc = fx.GetIoc();
        ioc->Callback = [](KX_IOC* done) {
            resumed = true;
            KX_FreeIoc(done);
        };
        KX_StartPendingBitmapChecks(ioc);
        Run();
        EXPECT_TRUE(resumed);
        mirror = Current();
        EXPECT_EQ((mirror->Options & KX_OPTION_BITMAP_DIRTY) != 0, degraded);
        EXPECT_EQ(Count(1024) - eventsBefore, degraded ? 0u : 1u) << "a check that ran";
        EXPECT_EQ(mirror->Partner, nullptr);
        mirror->Bitmap = nullptr;
    }
}

// Both copies of the task log name the device, the kind and where the task stands; the end
// of the task erases the disk copy.
TEST_F(TaskMachine, TheTaskLogsFollowTheRegions)
{
    AddPartner(KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    SlowDisks();
    Start(KX_TASK_REASON_INITIAL, nullptr, false);
    RunToRegion(2);

    ASSERT_EQ(KX_TaskLogFreeCount, kTaskLogs - 1) << "one entry taken";
    ASSERT_NE(device->TaskLog, nullptr);
    const KX_TASK_LOG memory = *device->TaskLog;
    EXPECT_EQ(uint64_t{memory.DeviceId}, uint64_t{device->Id.DeviceID});
    EXPECT_EQ(uint32_t{memory.DeviceHandle}, kHandle);
    EXPECT_EQ(uint32_t{memory.Kind}, KX_TASK_TRANSFORM);
    EXPECT_EQ(uint32_t{memory.TransformFlags}, device->TransformFlags);
    EXPECT_EQ(uint64_t{memory.NextRegionStart}, kRegion);
    EXPECT_EQ(uint32_t{memory.NextRegionSectors}, kRegion);
    EXPECT_EQ(uint64_t{memory.Position}, kRegion);
    EXPECT_EQ(uint32_t{memory.Marker}, KX_TASK_LOG_MARKER_RUNNING);
    EXPECT_TRUE(KX_ValidateTaskLog(&memory));

    // The disk copy is the record sector every element keeps at the start of its extent, on
    // both copies.
    for (uint32_t column = 0; column < 2; ++column) {
        KX_PACKED_TASK_LOG disk;
        std::memcpy(&disk, Member(0, column).Sector(Element(0, column)->ExtentStart), sizeof(disk));
        EXPECT_EQ(uint64_t{disk.DeviceId}, uint64_t{device->Id.DeviceID});
        EXPECT_EQ(uint32_t{disk.Kind}, KX_TASK_TRANSFORM);
        EXPECT_EQ(uint64_t{disk.NextRegionStart}, kRegion);
        EXPECT_EQ(uint32_t{disk.Marker}, KX_TASK_LOG_MARKER_RUNNING);
        EXPECT_EQ(uint64_t{disk.Checksum}, uint64_t{memory.Checksum});
    }

    Run();
    ASSERT_TRUE(StarterReturned());
    for (uint32_t column = 0; column < 2; ++column) {
        const uint8_t* sector = Member(0, column).Sector(Element(0, column)->ExtentStart);
        EXPECT_TRUE(std::all_of(sector, sector + 512, [](uint8_t b) { return b == 0; }))
            << "the finished task's sector is erased";
    }
}

TEST_F(TaskMachine, AStartNeedsAKindAndADeviceThatIsNotOffline)
{
    // No kind: the setup has nothing to start and says so with 1; the start itself refuses.
    Start(KX_TASK_REASON_INITIAL);
    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(device->Activity, 0u);

    AddPartner(KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    device->State = KX_LD_STATE_OFFLINE;
    KX_FreeIoc(starter);
    starterReturns = 0;
    Start(KX_TASK_REASON_INITIAL);
    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_NOT_ALLOWED);
    const std::vector<uint32_t> writes = Writes(0);
    EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [](uint32_t n) { return n == 0; }));
    device->State = KX_LD_STATE_NORMAL;
}

// With every task-log entry in use the task could not keep its progress across a restart:
// the start fails with NO_MEMORY, and nothing is written or run.
TEST_F(TaskMachine, AStartWithNoFreeTaskLogFails)
{
    AddPartner(KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_FIXED_REGION, 0, kRegion);
    std::vector<KX_TASK_LOG*> taken;
    for (KX_TASK_LOG* entry = KX_GetTaskLog(); entry != nullptr; entry = KX_GetTaskLog()) {
        taken.push_back(entry);
    }
    ASSERT_EQ(taken.size(), kTaskLogs);
    const size_t issuesBefore = fx.busIssues.size();
    Start(KX_TASK_REASON_INITIAL);
    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_NO_MEMORY);
    EXPECT_EQ(device->TaskLog, nullptr);
    EXPECT_NE(device->TaskStatus, KX_TASK_STATUS_RUNNING);
    for (size_t i = issuesBefore; i < fx.busIssues.size(); ++i) {
        EXPECT_EQ(fx.busIssues[i].flags & KX_IOC_FLAG_WRITE, 0u) << "nothing is written";
    }
    for (KX_TASK_LOG* entry : taken) {
        KX_FreeTaskLog(entry);
    }
}

TEST_F(TaskMachine, ARestoreWithNoSpareAnywhereForgetsTheTask)
{
    device->TaskKind = KX_TASK_RESTORE;
    device->TransformFlags = KX_TRANSFORM_FORWARD;
    device->ProtectSectorCount = kRegion;
    device->SpareCount = 0;
    device->DistributedSpares = 0;
    KX_GlobalSpareCount = 0;
    Start(KX_TASK_REASON_INITIAL);
    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_NO_SPARE);
    EXPECT_EQ(device->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(device->TransformFlags, 0u);
    EXPECT_EQ(device->ProtectSectorCount, 0u);
    EXPECT_EQ(device->StartIo, KX_RouteFailSlot);
}

// The real check driver over a mirror: every sector of both copies is read once.
TEST_F(TaskMachine, ACheckStartedByTheManageRequestReadsBothCopiesWhole)
{
    // Copies that agree: nothing to repair, so each sector is read exactly once.
    std::memcpy(Member(0, 1).Sector(Element(0, 1)->DataStart),
                Member(0, 0).Sector(Element(0, 0)->DataStart), kElement * 512);
    KX_CORE_MANAGE_DEVICE request{};
    request.SubCode = KX_MANAGE_START_CHECK;
    Start(KX_TASK_REASON_MANAGE, &request);
    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> read(2, std::vector<uint8_t>(kElement, 0));
    for (const kxtest::BusIssue& issue : fx.busIssues) {
        if ((issue.flags & KX_IOC_FLAG_READ) == 0) {
            continue;
        }
        for (uint32_t column = 0; column < 2; ++column) {
            if (issue.device != Member(0, column).device) {
                continue;
            }
            const uint64_t first = issue.lba - Element(0, column)->DataStart;
            for (uint64_t s = first; s < first + issue.sectors && s < kElement; ++s) {
                read[column][s] += 1;
            }
        }
    }
    for (uint32_t column = 0; column < 2; ++column) {
        EXPECT_TRUE(
            std::all_of(read[column].begin(), read[column].end(), [](uint8_t n) { return n == 1; }))
            << "copy " << column;
    }
    EXPECT_EQ(Current()->TaskStatus, KX_TASK_STATUS_COMPLETED);
    EXPECT_EQ(Current()->State, KX_LD_STATE_NORMAL);
    EXPECT_EQ(Current()->Capacity, kElement);
    EXPECT_EQ(Current()->Id.DeviceHandle.Internal, kHandle);
    EXPECT_EQ(KX_RouteTable[kHandle].StartIo, KX_StartGenericIo);
    EXPECT_EQ(EventCodes(), (std::vector<uint16_t>{1154, 1141, 1023, 1024, 1155}));
}

// A create copies the first copy's rows to the other straight on the members. An UNMAP that
// trims the copies one after another holds its range: a row read from copy 0 before its TRIM
// and written to copy 1 after copy 1's would leave copy 1 with the old data. The UNMAP of the
// first 1000 sectors comes first and its copy 0 TRIM takes 2 s, long enough for the create
// started beside it to reach its first region; the create's writes over the range take longer
// than both TRIMs. The region waits for the hold to end.
TEST_F(TaskMachine, ACreateBesideAnUnmapLeavesTheCopiesAlike)
{
    std::vector<uint8_t> list(24, 0);
    list[1] = 22;
    list[3] = 16;
    list[18] = 1000 >> 8;
    list[19] = 1000 & 0xFF;
    auto* unmap = NewRequest(kHandle, KX_IOC_FLAG_UNMAP, 0, 0, 512);
    std::memset(&unmap->ioc->Chunk, 0, sizeof(unmap->ioc->Chunk));
    unmap->ioc->Chunk.EntryCount = 1;
    unmap->ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(list.data());
    unmap->ioc->Chunk.Entry[0].Length = static_cast<uint32_t>(list.size());
    unmap->ioc->pCurrentChunk = &unmap->ioc->Chunk;
    const uint64_t start = Element(0, 1)->DataStart;
    fx.onIssue = [&](const kxtest::BusIssue& issue) {
        kxtest::FakeDisk& disk = issue.device == Member(0, 0).device ? Member(0, 0) : Member(0, 1);
        const bool trim = (issue.flags & KX_IOC_FLAG_UNMAP) != 0;
        const bool write = (issue.flags & KX_IOC_FLAG_WRITE) != 0;
        disk.delayMs = 0;
        if (trim) {
            disk.delayMs = &disk == &Member(0, 0) ? 2000 : 1;
        } else if (write && &disk == &Member(0, 1) && issue.lba < start + 1000 &&
                   issue.lba + issue.sectors > start) {
            disk.delayMs = 3000;
        }
    };
    Issue(unmap);
    fx.Drain();
    KX_CORE_MANAGE_DEVICE request{};
    request.SubCode = KX_MANAGE_START_CREATE;
    Start(KX_TASK_REASON_MANAGE, &request);
    fx.onIssue = nullptr;
    ASSERT_TRUE(StarterReturned());
    EXPECT_EQ(starterStatus, KX_STATUS_SUCCESS);
    ASSERT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(Current()->TaskStatus, KX_TASK_STATUS_COMPLETED);
    const std::vector<uint8_t> zeros(512, 0);
    for (uint64_t s = 0; s < kElement; ++s) {
        const uint8_t* first = Member(0, 0).Sector(Element(0, 0)->DataStart + s);
        ASSERT_EQ(std::memcmp(first, Member(0, 1).Sector(start + s), 512), 0)
            << "sector " << s << ": the copies differ";
        ASSERT_EQ(std::memcmp(first, s < 1000 ? zeros.data() : &before[0][s * 512], 512), 0)
            << "sector " << s;
    }
}

TEST(TaskPacing, TheDelayBetweenRegionsFollowsThePriority)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 10},   {10, 10},  {11, 20},  {20, 20},   {21, 45},  {30, 45},
        {31, 90},  {41, 135}, {51, 180}, {61, 240},  {71, 300}, {80, 300},
        {81, 420}, {90, 420}, {91, 540}, {100, 540}, {101, 10}, {0xFFFFFFFF, 10},
    };
    for (const auto& [priority, ms] : cases) {
        EXPECT_EQ(KX_PriorityDelay(priority), ms) << "priority " << priority;
    }
    // NVMe arrays: the running tasks times a factor by their number.
    const std::pair<uint32_t, uint32_t> nvme[] = {
        {1, 20}, {5, 100}, {6, 240}, {10, 400}, {11, 660}, {20, 2000}, {21, 2730}, {31, 6200},
    };
    for (const auto& [tasks, ms] : nvme) {
        EXPECT_EQ(KX_NvmeTaskDelay(tasks), ms) << tasks << " tasks";
    }
}

} // namespace
} // namespace enginetest
