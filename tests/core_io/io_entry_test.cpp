// The I/O entry: range and device checks, the hold queue, STOP, SHUTDOWN and RESTART, the
// split of long requests with its reserve of children, the throttle, and the pass-through of
// physical requests.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "hw_doubles.h"
#include "io_fixture.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_inject.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_summary.h"
#include "kx_tunables.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

const ArrayShape kStripe4 = {KX_LEVEL_MIRROR, 4, 1, 512, {}, 4096}; // 16384 sectors
const ArrayShape kStripe3 = {KX_LEVEL_MIRROR, 3, 1, 512, {}, 4096}; // rows of 384

class Entry : public iotest::IoTest {
  protected:
    Entry() : IoTest({.iocs = 160, .buffers = 16, .nvmeIocs = 520}) {}
};

struct RangeCase {
    const char* what;
    uint16_t device;
    uint64_t lba;
    uint32_t sectors;
    uint32_t status;
};

TEST_F(Entry, RefusesWhatNoDeviceHoldsAndServesWhatItDoes)
{
    MakeArray(kStripe4);
    ReserveSplitChildren(100);
    const uint64_t capacity = 16384;
    const RangeCase cases[] = {
        {"exactly to the end", 3, capacity - 8, 8, KX_STATUS_SUCCESS},
        {"one sector past the end", 3, capacity - 8, 9, KX_STATUS_OUT_OF_RANGE},
        {"an end that wraps past 2^64", 3, UINT64_MAX - 3, 8, KX_STATUS_OUT_OF_RANGE},
        {"no sectors", 3, 0, 0, KX_STATUS_ZERO_LENGTH},
        {"device 0", 0, 0, 8, KX_STATUS_NO_DEVICE},
        {"a device number whose low byte names the array", 0x103, 0, 8, KX_STATUS_NO_DEVICE},
        {"a handle without a device", 9, 0, 8, KX_STATUS_OUT_OF_RANGE},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t issued = fx.busIssues.size();
        HostRequest* request = NewRequest(c.device, KX_IOC_FLAG_READ, c.lba, c.sectors, 4096);
        Issue(request);
        RunUntilIdle();
        EXPECT_EQ(request->completions, 1u);
        EXPECT_EQ(request->status, c.status);
        if (c.status != KX_STATUS_SUCCESS) {
            EXPECT_EQ(fx.busIssues.size(), issued) << "nothing reaches a member";
        }
    }
    Finish();
}

TEST_F(Entry, ARequestBeforeStartUpIsHeldAndThenRunsTheWholeEntry)
{
    MakeArray(kStripe4);
    KX_InitDone = 0;
    HostRequest* good = NewRequest(3, KX_IOC_FLAG_WRITE, 0, 16, 4096);
    HostRequest* bad = NewRequest(3, KX_IOC_FLAG_WRITE, 16384, 16, 4096);
    Issue(good);
    Issue(bad);
    RunUntilIdle();
    EXPECT_EQ(good->completions + bad->completions, 0u);
    EXPECT_TRUE(fx.busIssues.empty());
    KX_InitDone = 1;
    KX_FlushInitQueue();
    RunUntilIdle();
    EXPECT_EQ(good->completions, 1u);
    EXPECT_EQ(good->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(bad->completions, 1u);
    EXPECT_EQ(bad->status, KX_STATUS_OUT_OF_RANGE) << "the range check runs after the hold";
    Finish();
}

TEST_F(Entry, StopHoldsHostIoButNotManagementAndRestartReleasesIt)
{
    MakeArray(kStripe4);
    KX_IOC restartBlock{};
    KX_RestartIoc = &restartBlock;
    // An NVMe IOC free in a processor's cache.
    kxtest::currentProcessor = 5;
    KX_FreeNVMeCoreIoc(KX_PopNVMeCarrierIoc());
    kxtest::currentProcessor = 0;
    ASSERT_EQ(KX_NvmeFreeIocCount, 519u);

    HostRequest* stop =
        NewRequest(KX_IOC_DEVICE_MANAGEMENT, KX_IOC_FLAG_STOP | KX_IOC_FLAG_WRITE, 0, 0, 512);
    Issue(stop);
    RunUntilIdle();
    ASSERT_EQ(stop->completions, 1u);
    EXPECT_EQ(stop->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_NvmeFreeIocCount, 520u) << "the stop leaves nothing in the caches";
    EXPECT_EQ(KX_CoreStopped, 1u);
    EXPECT_EQ(KX_CoreRunning, 0u);
    EXPECT_EQ(KX_CoreLockHeld, 0u);
    EXPECT_EQ(KX_ActiveBuffers, 0u) << "the shutdown's flush gives its admission back";

    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 4096);
    Issue(read);
    HostRequest* management = NewRequest(KX_IOC_DEVICE_MANAGEMENT, KX_IOC_FLAG_READ, 0, 1, 512);
    Issue(management);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 0u) << "held while stopped";
    // Management still passes: the read of LBA 0 is answered with a channel id.
    EXPECT_EQ(management->completions, 1u);
    EXPECT_EQ(management->status, KX_STATUS_SUCCESS);

    HostRequest* again =
        NewRequest(KX_IOC_DEVICE_MANAGEMENT, KX_IOC_FLAG_STOP | KX_IOC_FLAG_WRITE, 0, 0, 512);
    Issue(again);
    EXPECT_EQ(again->completions, 1u);
    EXPECT_EQ(again->status, KX_STATUS_DEVICE_OFFLINE);

    // A second RESTART while the first one's rescan runs is refused: the one restart block
    // stays with the first. A holder of the configuration write lock keeps the first rescan
    // waiting.
    KX_IOC* holder = fx.GetIoc();
    holder->Callback = [](KX_IOC*) {};
    KX_GetConfigWriteLock(holder, 0);
    RunUntilIdle();
    HostRequest* restart =
        NewRequest(KX_IOC_DEVICE_MANAGEMENT, KX_IOC_FLAG_RESTART | KX_IOC_FLAG_WRITE, 0, 0, 512);
    Issue(restart);
    HostRequest* second =
        NewRequest(KX_IOC_DEVICE_MANAGEMENT, KX_IOC_FLAG_RESTART | KX_IOC_FLAG_WRITE, 0, 0, 512);
    Issue(second);
    EXPECT_EQ(second->completions, 1u);
    EXPECT_EQ(second->status, KX_STATUS_BUSY);
    EXPECT_EQ(restart->completions, 0u) << "its rescan is still running";
    EXPECT_EQ(restartBlock.pParent, restart->ioc);
    KX_ReleaseConfigWriteLock(holder, __LINE__);
    RunUntilIdle();
    KX_FreeIoc(holder);
    EXPECT_EQ(restart->completions, 1u);
    EXPECT_EQ(restart->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_CoreRunning, 1u);
    EXPECT_EQ(read->completions, 1u) << "the restart flushes the held read";
    // This fixture's bus answers no scan: the restart's rescan finds no disk, the array has
    // lost every member, and the released read fails as such.
    EXPECT_EQ(devices[0]->State, KX_LD_STATE_OFFLINE);
    EXPECT_EQ(read->status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(KX_RestartIoc, &restartBlock) << "the block is kept for the next restart";
    KX_RestartIoc = nullptr;
    // The rescan's own findings (a one-disk device for a disk outside the array) are not the
    // test's to keep.
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        KX_CORE_LOGICAL_DEVICE* found = KX_LogicalDevices[h];
        if (found != nullptr && std::find(handles.begin(), handles.end(), h) == handles.end()) {
            KX_LogicalDevices[h] = nullptr;
            KX_FREE(found);
        }
    }
    if (KX_SavedDiskRecords != nullptr) {
        KX_FREE(KX_SavedDiskRecords);
        KX_SavedDiskRecords = nullptr;
    }
    // The rescan's commit publishes a fresh device summary; the core keeps it until its own
    // teardown, which this test does not run.
    KX_FreeLogicalDeviceSummaries();
    Finish();
}

TEST_F(Entry, LongRequestsAreCutOnFullRowsAndShortOnesAreNot)
{
    MakeArray(kStripe3);
    ReserveSplitChildren(100);
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 1;
    }
    struct SplitCase {
        uint64_t lba;
        uint32_t sectors;
        uint32_t pathMode;
        std::vector<uint32_t> children; // sizes of the split children, in order
    };
    // Rows of 384 sectors: children end on a row, at most 8064 sectors (21 rows).
    const SplitCase cases[] = {
        {0, 8192, 1, {}},
        {100, 9000, 1, {7964, 1036}},
        {0, 8193, 1, {8064, 129}},
        {0, 9000, 0, {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.sectors);
        fx.services.IoPathMode = c.pathMode;
        HostRequest* request = NewRequest(3, KX_IOC_FLAG_WRITE, c.lba, c.sectors, 65536);
        Issue(request);
        std::vector<uint32_t> sizes;
        for (uint32_t i = 100; i-- > KX_SplitChildCount;) {
            sizes.push_back(KX_SplitChildStack[i]->SectorCount);
        }
        EXPECT_EQ(sizes, c.children);
        RunUntilIdle();
        EXPECT_EQ(request->completions, 1u);
        EXPECT_EQ(request->status, KX_STATUS_SUCCESS);
    }
    fx.services.IoPathMode = 1;
    Finish();
}

// A data row longer than the largest child (65 spans of one unit: 8320 sectors): each child
// is one row, the first one cut where the row ends.
TEST_F(Entry, ARowLongerThanTheLargestChildIsOneChild)
{
    MakeArray({KX_LEVEL_MIRROR, 65, 1, 512, {}, 256});
    ReserveSplitChildren(100);
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 1;
    }
    HostRequest* request = NewRequest(3, KX_IOC_FLAG_READ, 100, 9000, 65536);
    Issue(request);
    std::vector<uint32_t> sizes;
    for (uint32_t i = 100; i-- > KX_SplitChildCount;) {
        sizes.push_back(KX_SplitChildStack[i]->SectorCount);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{8220, 780}));
    RunUntilIdle();
    EXPECT_EQ(request->completions, 1u);
    EXPECT_EQ(request->status, KX_STATUS_SUCCESS);
    Finish();
}

// Parents wait for children first in, first out, and every one completes once, whether the
// members complete inside the call or later, with blocks and children both scarce.
TEST_F(Entry, SplitParentsWaitForChildrenAndEveryRequestEndsOnce)
{
    MakeArray({KX_LEVEL_MIRROR, 2, 2, 512, {}, 20000});
    ReserveSplitChildren(2);
    for (int deferred = 0; deferred < 2; ++deferred) {
        SCOPED_TRACE(deferred);
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->delayMs = deferred != 0 ? 2 : 0;
        }
        std::vector<HostRequest*> batch;
        for (uint32_t i = 0; i < 4; ++i) {
            batch.push_back(NewRequest(3, i % 2 == 0 ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ,
                                       i * 9000, 8500, 16384));
        }
        for (HostRequest* request : batch) {
            Issue(request);
        }
        RunUntilIdle();
        for (HostRequest* request : batch) {
            EXPECT_EQ(request->completions, 1u);
            EXPECT_EQ(request->status, KX_STATUS_SUCCESS);
        }
    }
    Finish();
}

// A child that finds no device ends the split; it counts in flight like any other, so the
// parent still completes exactly once.
TEST_F(Entry, AChildWithoutATargetEndsTheSplitAndTheParentCompletesOnce)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(kStripe4);
    ReserveSplitChildren(1);
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 1;
    }
    HostRequest* request = NewRequest(3, KX_IOC_FLAG_READ, 0, 12000, 65536);
    Issue(request);
    fx.Drain();
    KX_LogicalDevices[3] = nullptr; // the device goes while the first child runs
    RunUntilIdle();
    KX_LogicalDevices[3] = device;
    EXPECT_EQ(request->completions, 1u);
    EXPECT_EQ(request->status, KX_STATUS_ERROR);
    Finish();
}

// A row whose start route fails while its device is there (a level without routines, or a
// row a deletion or a number swap has just emptied). The split goes on cutting after each
// child it issued; a failure that ended the parent inside that cut would leave the cut
// working on a block its caller already took back. Here the caller takes the block's memory
// away the moment it completes: the request still ends once, with 25, and nothing touches
// the block afterwards.
struct ReleasedBlock {
    uint8_t* memory = nullptr;
    size_t bytes = 0;
    uint32_t completions = 0;
    uint32_t status = 0;
} released;

void CompleteAndRelease(KX_IOC* ioc)
{
    released.completions += 1;
    released.status = ioc->Status;
    ASSERT_EQ(mprotect(released.memory, released.bytes, PROT_NONE), 0);
}

TEST_F(Entry, AFailedRouteNeverEndsASplitParentInsideItsCut)
{
    MakeArray({KX_LEVEL_MIRROR, 4, 1, 512, {}, 8192}); // rows of 512, children of 8192 at most
    ReserveSplitChildren(100);
    const KX_ROUTE_ENTRY healthy = KX_RouteTable[3];
    KX_RouteTable[3].StartIo = KX_RouteFail;
    for (uint32_t children : {2u, 3u}) {
        SCOPED_TRACE(children);
        const uint32_t blockSize = KX_IocBlockSize(fx.services.IocExtensionSize);
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        released = ReleasedBlock{};
        released.bytes = (blockSize + page - 1) / page * page;
        void* memory = mmap(nullptr, released.bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        released.memory = static_cast<uint8_t*>(memory);
        const uint32_t sectors = 8192 * (children - 1) + 100;
        kxtest::HostData data(sectors * 512, 65536);
        KX_IOC* ioc = reinterpret_cast<KX_IOC*>(released.memory);
        ioc->pExtension = KX_IocPlatformArea(ioc);
        ioc->Device = 3;
        ioc->Flags = KX_IOC_FLAG_READ;
        ioc->Lba = 0;
        ioc->SectorCount = sectors;
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Timeout = KX_IOC_DEFAULT_TIMEOUT;
        ioc->Callback = CompleteAndRelease;
        data.AttachTo(ioc, kxtest::kHostMemoryId);
        const size_t issued = fx.busIssues.size();
        KX_PerformIo(ioc);
        RunUntilIdle();
        EXPECT_EQ(released.completions, 1u);
        EXPECT_EQ(released.status, KX_STATUS_IO_ERROR);
        EXPECT_EQ(fx.busIssues.size(), issued) << "nothing reaches a member";
        EXPECT_EQ(KX_SplitChildCount, 100u) << "every child came back";
        EXPECT_EQ(KX_SplitWaitHead, nullptr);
        munmap(released.memory, released.bytes);
    }
    KX_RouteTable[3] = healthy;
    Finish();
}

TEST_F(Entry, ThrottleSequentialMarkAndOneShotFailure)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(kStripe4);
    HostRequest* throttled = NewRequest(3, KX_IOC_FLAG_WRITE | KX_IOC_FLAG_THROTTLE, 0, 8, 4096);
    Issue(throttled);
    fx.Drain();
    EXPECT_EQ(throttled->completions, 0u);
    EXPECT_EQ(fx.timerDelays, (std::vector<uint32_t>{400})) << "a write waits 400 ms";
    RunUntilIdle();
    EXPECT_EQ(throttled->completions, 1u);

    HostRequest* next = NewRequest(3, KX_IOC_FLAG_WRITE, 8, 8, 4096);
    Issue(next);
    RunUntilIdle();
    EXPECT_NE(next->ioc->Flags & KX_IOC_FLAG_SEQUENTIAL, 0u);
    EXPECT_EQ(KX_IoStats.SequentialWrite, 1u);
    HostRequest* apart = NewRequest(3, KX_IOC_FLAG_WRITE, 100, 8, 4096);
    Issue(apart);
    RunUntilIdle();
    EXPECT_EQ(apart->ioc->Flags & KX_IOC_FLAG_SEQUENTIAL, 0u);
    EXPECT_EQ(KX_IoStats.SequentialWrite, 0u);

    device->OneShotFailure = 1;
    HostRequest* once = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 4096);
    HostRequest* after = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 4096);
    Issue(once);
    Issue(after);
    RunUntilIdle();
    EXPECT_EQ(once->status, KX_STATUS_ONE_SHOT);
    EXPECT_EQ(after->status, KX_STATUS_SUCCESS);
    Finish();
}

TEST_F(Entry, AFlushOfAMissingDeviceAndAnUnmapDuringARescanEndAtOnce)
{
    MakeArray(kStripe4);
    HostRequest* flush = NewRequest(9, KX_IOC_FLAG_RAW, 0, KX_IOC_WHOLE_DEVICE, 512);
    Issue(flush);
    RunUntilIdle();
    EXPECT_EQ(flush->completions, 1u);
    EXPECT_EQ(flush->status, KX_STATUS_NO_DEVICE);

    KX_RescanActive = 1;
    HostRequest* unmap = NewRequest(3, KX_IOC_FLAG_UNMAP, 0, 8, 512);
    Issue(unmap);
    RunUntilIdle();
    KX_RescanActive = 0;
    EXPECT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->status, KX_STATUS_NO_DEVICE);
    EXPECT_TRUE(fx.busIssues.empty()) << "nothing goes on down a physical path";
    Finish();
}

TEST_F(Entry, APhysicalRequestIsCutAtUnitsAndBouncedThroughBuffers)
{
    kxtest::FakeDisk& disk = fx.AddDisk(20, 512, 4096);
    disk.FillPattern(0, 4096, 0x21);
    HostRequest* read = NewRequest(20, KX_IOC_FLAG_READ, 100, 300, 4096);
    read->ioc->Route = 1;
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    std::vector<uint32_t> sizes;
    for (const kxtest::BusIssue& issue : fx.busIssues) {
        sizes.push_back(issue.sectors);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{28, 128, 128, 16}));
    EXPECT_EQ(std::memcmp(read->data->data(), disk.Sector(100), 300 * 512), 0);

    HostRequest* write = NewRequest(20, KX_IOC_FLAG_WRITE, 1000, 130, 512);
    write->data->FillPattern(0x5A);
    write->ioc->Route = 1;
    Issue(write);
    RunUntilIdle();
    EXPECT_EQ(write->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(write->data->data(), disk.Sector(1000), 130 * 512), 0);

    HostRequest* badRoute = NewRequest(20, KX_IOC_FLAG_READ, 0, 8, 4096);
    badRoute->ioc->Route = 0x8; // a path without a bus kind
    Issue(badRoute);
    EXPECT_EQ(badRoute->status, KX_STATUS_BAD_ROUTE);
    Finish();
}

} // namespace

namespace {

class TinyPools : public iotest::IoTest {
  protected:
    TinyPools() : IoTest({.iocs = 14, .buffers = 4}) {}
};

// More requests than blocks, in both completion modes: admission, piece blocks and split
// children all run short, and still every request ends once and everything comes back.
TEST_F(TinyPools, MoreRequestsThanBlocksAllEndOnce)
{
    MakeArray({KX_LEVEL_MIRROR, 2, 3, 512, {}, 20000});
    ReserveSplitChildren(3);
    std::mt19937 random(5);
    for (int deferred = 0; deferred < 2; ++deferred) {
        SCOPED_TRACE(deferred);
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->delayMs = deferred != 0 ? 1 + random() % 3 : 0;
        }
        std::vector<HostRequest*> batch;
        for (uint32_t i = 0; i < 24; ++i) {
            const uint32_t sectors = i % 5 == 0 ? 9000 : 1 + random() % 700;
            batch.push_back(NewRequest(3, i % 2 == 0 ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ,
                                       (i * 1523) % 30000, sectors, 4096));
        }
        for (HostRequest* request : batch) {
            Issue(request);
        }
        RunUntilIdle();
        for (HostRequest* request : batch) {
            EXPECT_EQ(request->completions, 1u);
            EXPECT_EQ(request->status, KX_STATUS_SUCCESS);
        }
    }
    Finish();
}

} // namespace

namespace {

// The points table as the management lists it, and a point armed for one member: it fails
// that member's completions the number of times it was armed, and no other device's.
TEST_F(Entry, AnArmedPointFailsItsStageForItsDeviceOnlyAndCountsDown)
{
    KX_InitErrorInjection();
    EXPECT_EQ(KX_InjectionPoints.Count, 26u);
    EXPECT_EQ(KX_InjectionBbr.Count, 12u);
    EXPECT_EQ(KX_InjectionMem.Count, 22u);
    EXPECT_STREQ(KX_InjectionPoints.Row[4].Name, "KX_GenericIoFinishIoUnbuffered");
    EXPECT_EQ(KX_InjectionPoints.Row[25].RowId, 25u);
    EXPECT_STREQ(KX_InjectionMem.Row[21].Name, "MEM_KX_CachedStripeWriteDoneXor");

    // The check itself: the device filter and the count.
    KX_ERROR_INJECTION_POINT& point = KX_InjectionPoints.Row[4];
    point.ArmedCount = 2;
    point.DeviceFilter = 11;
    KX_IOC* block = fx.GetIoc();
    uint32_t row = 0;
    std::vector<uint32_t> statuses;
    for (uint16_t device : {11, 12, 11, 11}) {
        block->Device = device;
        block->Status = KX_STATUS_SUCCESS;
        KX_ErrorInjectionPoint(block, KX_GenericIoFinishIoUnbuffered, &row);
        statuses.push_back(block->Status);
    }
    EXPECT_EQ(row, 4u);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{KX_STATUS_IO_ERROR, KX_STATUS_SUCCESS,
                                               KX_STATUS_IO_ERROR, KX_STATUS_SUCCESS}));
    EXPECT_EQ(point.ArmedCount, 0u);
    // Armed for any device: the next two completions fail, whoever's, then none.
    point.ArmedCount = 2;
    point.DeviceFilter = 0xFFFF;
    statuses.clear();
    for (uint16_t device : {12, 13, 14}) {
        block->Device = device;
        block->Status = KX_STATUS_SUCCESS;
        KX_ErrorInjectionPoint(block, KX_GenericIoFinishIoUnbuffered, &row);
        statuses.push_back(block->Status);
    }
    EXPECT_EQ(statuses,
              (std::vector<uint32_t>{KX_STATUS_IO_ERROR, KX_STATUS_IO_ERROR, KX_STATUS_SUCCESS}));
    // A stage that owns no row never fails and finds none.
    row = 0;
    block->Device = 11;
    point.ArmedCount = 1;
    KX_ErrorInjectionPoint(block, KX_GenericIoParentDone, &row);
    EXPECT_EQ(block->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(row, 0u);
    KX_FreeIoc(block);

    // The direct completion consults its point: an armed read of a member fails.
    MakeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096});
    point.ArmedCount = 1;
    point.DeviceFilter = Member(1, 0).device;
    HostRequest* spared = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 4096);
    HostRequest* failed = NewRequest(3, KX_IOC_FLAG_READ, 128, 8, 4096);
    Issue(spared);
    Issue(failed);
    RunUntilIdle();
    EXPECT_EQ(spared->status, KX_STATUS_SUCCESS) << "another device's completion";
    EXPECT_EQ(failed->status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(point.ArmedCount, 0u);
    KX_ErrorCommitPending[3] = 0;
    Finish();
}

} // namespace

namespace {

// The write-intent bitmap is marked for every region a redundant write touches, the next one
// included when the write crosses into it. (The members are too small for those sectors: the
// write itself fails there, after the marking that is under test.)
TEST_F(Entry, AWriteCrossingABitmapRegionMarksBothRegions)
{
    fx.services.ConfigWritesEnabled = 0;
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    mirror->Capacity = 0x300000;
    for (uint32_t column = 0; column < 2; ++column) {
        Element(0, column)->DataSectors = 0x300000;
    }
    // A bitmap of one byte: bit i covers [i x 0x200000, (i + 1) x 0x200000). Too small for a
    // sector, it is kept in memory only.
    uint8_t bits[1] = {};
    mirror->Bitmap = bits;
    mirror->BitmapBytes = 1;
    mirror->BitmapRegionSectors = 0x200000;
    mirror->Options |= KX_OPTION_BITMAP_VALID;
    HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, 0x1FFFF0, 32, 4096);
    Issue(write);
    RunUntilIdle();
    EXPECT_EQ(write->completions, 1u);
    EXPECT_EQ(bits[0], 0x3) << "both regions the write touches";
    // The failed members make the mirror degraded, which marks nothing: make it whole again.
    for (uint32_t column = 0; column < 2; ++column) {
        Element(0, column)->Flags = 0;
    }
    mirror->State = KX_LD_STATE_NORMAL;
    KX_ErrorCommitPending[3] = 0;
    HostRequest* inside = NewRequest(3, KX_IOC_FLAG_WRITE, 0x200010, 32, 4096);
    bits[0] = 0;
    Issue(inside);
    RunUntilIdle();
    EXPECT_EQ(bits[0], 0x2) << "the second region only";
    KX_ErrorCommitPending[3] = 0;
    mirror->Bitmap = nullptr;
    mirror->Options &= ~KX_OPTION_BITMAP_VALID;
    Finish();
}

} // namespace

namespace {

// A write-back write is acknowledged from the cache, reads back from it before any member
// holds it, and reaches every copy when the flusher runs.
TEST_F(Entry, WriteBackIsAcknowledgedFromTheCacheAndFlushedToEveryCopy)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
    KX_BatteryIsOk = 1;
    HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, 100, 20, 4096);
    write->data->FillPattern(0x6C);
    Issue(write);
    RunUntilIdle();
    EXPECT_EQ(write->status, KX_STATUS_SUCCESS);
    const std::vector<uint8_t> zero(20 * 512, 0);
    for (uint32_t column = 0; column < 2; ++column) {
        EXPECT_EQ(std::memcmp(Member(0, column).Sector(256 + 100), zero.data(), zero.size()), 0)
            << "a write-back write reached a member before the flush";
    }
    EXPECT_EQ(KX_DirtyLru.Entries, 1u);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 100, 20, 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_TRUE(read->data->HasPattern(0x6C));

    KX_ConfigStarted = 1;
    KX_FlushDirtyTags();
    RunUntilIdle();
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    for (uint32_t column = 0; column < 2; ++column) {
        EXPECT_EQ(std::memcmp(Member(0, column).Sector(256 + 100), write->data->data(), 20 * 512),
                  0);
    }
    KX_ConfigStarted = 0;
    KX_BatteryIsOk = 0;
    KX_ErrorCommitPending[3] = 0;
    Finish();
}

} // namespace
