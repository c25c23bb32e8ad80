// Bus I/O issue and completion: one completion per block, the statuses it brings, the bus
// statistics and latencies, the route check and the write-hole injection point.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core_fixture.h"
#include "kx_io_inject.h"
#include "kx_io_services.h"

namespace {

// Sends blocks through KX_DoBusIo to a fake disk and compares the callbacks, statuses and bus
// counters they leave behind. Request prepares a block whose callback, Record, appends the block
// and its status to two parallel lists, so position in the lists is the order of completion. With
// no delay the disk completes inside the KX_DoBusIo call; with delayMs set, the callback runs only
// when a test advances the clock. Tests give their blocks back with FreeTaken before they call
// ExpectQuiet.
std::vector<KX_IOC*> runs;
std::vector<uint32_t> statuses;

// The status is copied at completion time, so the list keeps what the callback saw whatever
// happens to the block afterwards.
void Record(KX_IOC* ioc)
{
    runs.push_back(ioc);
    statuses.push_back(ioc->Status);
}

class BusIo : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The lists are globals because the callback is a plain function, so they outlive a
        // fixture and would carry entries into the next test.
        runs.clear();
        statuses.clear();
    }

    KX_IOC* Request(uint16_t device, uint64_t lba, uint32_t sectors, uint32_t flags)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = device;
        ioc->Route = 1; // bus kind 0, path 0
        ioc->Lba = lba;
        ioc->SectorCount = sectors;
        ioc->Flags = flags;
        ioc->Callback = Record;
        // A nonzero start value, so that a test can see KX_DoBusIo set the retry count back to 0.
        ioc->BusRetry = 7;
        // The buffer must live until the block completes; holding it by pointer keeps it in place
        // when the vector grows.
        data.emplace_back(std::make_unique<kxtest::HostData>(sectors * 512, 4096));
        data.back()->AttachTo(ioc);
        taken.push_back(ioc);
        return ioc;
    }

    void FreeTaken()
    {
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        // Forgetting the blocks keeps a second call from freeing them twice.
        taken.clear();
    }

    // Members are built in this order: disk is made from fx, and data and taken are destroyed
    // before it.
    kxtest::CoreFixture fx{{.iocs = 8, .buffers = 4}};
    kxtest::FakeDisk& disk = fx.AddDisk(3, 512, 1024);
    std::vector<std::unique_ptr<kxtest::HostData>> data;
    std::vector<KX_IOC*> taken;
};

TEST_F(BusIo, AnInlineCompletionRunsTheCallbackOnceAndCountsTheIo)
{
    KX_Ticks = 41;
    KX_IOC* ioc = Request(3, 16, 8, KX_IOC_FLAG_READ);
    KX_DoBusIo(ioc);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc})) << "the completion drains the ready queue";
    // The completion must leave the caller's own callback in the block.
    EXPECT_EQ(ioc->Callback, Record);
    ASSERT_EQ(fx.busIssues.size(), 1u);
    EXPECT_EQ(fx.busIssues[0].path, 0u) << "the start routine sees the path only";
    EXPECT_EQ(ioc->BusRetry, 0u);
    EXPECT_EQ(ioc->StartTick, 41u);
    EXPECT_EQ(KX_BusIoCount, 1u);
    EXPECT_EQ(KX_BusIoOutstanding, 0u);
    // The maximum is a high-water mark and stays at 1 after the outstanding count has fallen back
    // to 0.
    EXPECT_EQ(KX_BusIoOutstandingMax, 1u);
    EXPECT_EQ(KX_BusSectors, 8u);
    EXPECT_EQ(KX_BusReadSectors, 8u);
    EXPECT_EQ(KX_BusWriteSectors, 0u);

    KX_IOC* write = Request(3, 16, 4, KX_IOC_FLAG_WRITE);
    KX_DoBusIo(write);
    EXPECT_EQ(KX_BusWriteSectors, 4u);
    EXPECT_EQ(KX_BusSectors, 12u);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(BusIo, EachBlockGetsTheStatusOfItsRangeExactlyOnce)
{
    disk.InjectError(100, 1, KX_STATUS_MEDIUM_ERROR);
    disk.InjectError(200, 10, KX_STATUS_IO_ERROR);
    disk.InjectError(300, 10, KX_STATUS_DEVICE_OFFLINE);
    // 96 to 103 covers the bad sector 100, 205 lies in 200 to 209, and 290 to 309 overlaps 300 to
    // 309 only in its second half; 400 meets no error range, and device 9 has no disk.
    std::vector<KX_IOC*> iocs = {
        Request(3, 96, 8, KX_IOC_FLAG_READ), Request(3, 205, 1, KX_IOC_FLAG_WRITE),
        Request(3, 290, 20, KX_IOC_FLAG_READ), Request(3, 400, 8, KX_IOC_FLAG_READ),
        Request(9, 0, 1, KX_IOC_FLAG_READ)};
    for (KX_IOC* ioc : iocs) {
        KX_DoBusIo(ioc);
    }
    // Comparing the whole list catches a missing, repeated or reordered callback.
    EXPECT_EQ(runs, iocs);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{KX_STATUS_MEDIUM_ERROR, KX_STATUS_IO_ERROR,
                                               KX_STATUS_DEVICE_OFFLINE, KX_STATUS_SUCCESS,
                                               KX_STATUS_DEVICE_OFFLINE}));
    EXPECT_EQ(KX_BusIoOutstanding, 0u);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(BusIo, DelayedCompletionsEachLowerTheOutstandingCountAndClearTheBurstHold)
{
    disk.delayMs = 5;
    KX_IOC* a = Request(3, 0, 1, KX_IOC_FLAG_READ);
    KX_IOC* b = Request(3, 1, 1, KX_IOC_FLAG_READ);
    // a is due at 5 ms and b, issued 1 ms later, at 6 ms, so the steps of 4 and 1 below finish one
    // block each.
    KX_DoBusIo(a);
    fx.AdvanceMs(1);
    KX_DoBusIo(b);
    EXPECT_EQ(KX_BusIoOutstanding, 2u);
    EXPECT_EQ(KX_BusIoOutstandingMax, 2u);
    EXPECT_TRUE(runs.empty());
    KX_SequentialBurstHold = 1;
    fx.AdvanceMs(4);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a}));
    EXPECT_EQ(KX_BusIoOutstanding, 1u);
    EXPECT_EQ(KX_SequentialBurstHold, 0u);
    // Set again to show that the second completion clears the hold too, not just the first.
    KX_SequentialBurstHold = 1;
    fx.AdvanceMs(1);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b}));
    EXPECT_EQ(KX_BusIoOutstanding, 0u);
    EXPECT_EQ(KX_SequentialBurstHold, 0u);
    FreeTaken();
    fx.ExpectQuiet();
}

struct LatencyCase {
    uint16_t device;
    uint32_t issueTick;
    uint32_t doneTick;
    uint32_t expected; // in KX_DeviceLatencyMax[device], 0 when no entry is kept
};

void PrintTo(const LatencyCase& c, std::ostream* os)
{
    *os << "device " << c.device << ", ticks " << c.issueTick << " to " << c.doneTick;
}

class Latency : public BusIo, public ::testing::WithParamInterface<LatencyCase> {};

// The distance survives a tick wrap, 0xFFFFFFFE to 3 being 5, and a tick that runs backwards, 20
// to 12 being 8. Devices 0, 33 and 0xFFFF must leave the table untouched.
TEST_P(Latency, IsTheAbsoluteTickDistanceForDevicesOneToThirtyTwo)
{
    const LatencyCase& c = GetParam();
    kxtest::FakeDisk& target = c.device == 3 ? disk : fx.AddDisk(c.device, 512, 64);
    target.delayMs = 1;
    KX_Ticks = c.issueTick;
    KX_IOC* ioc = Request(c.device, 0, 1, KX_IOC_FLAG_READ);
    KX_DoBusIo(ioc);
    // The end tick must be in place before the clock moves, because the completion runs inside
    // AdvanceMs.
    KX_Ticks = c.doneTick;
    fx.AdvanceMs(1);
    ASSERT_EQ(runs.size(), 1u);
    // Scanning the full table also catches a latency booked under another device's index.
    for (uint32_t d = 0; d < KX_DEVICE_LATENCY_ENTRIES; ++d) {
        EXPECT_EQ(KX_DeviceLatencyMax[d], d == c.device ? c.expected : 0u) << d;
    }
    FreeTaken();
    fx.ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(BusIo, Latency,
                         ::testing::Values(LatencyCase{3, 10, 15, 5},
                                           LatencyCase{3, 0xFFFFFFFE, 3, 5},
                                           LatencyCase{3, 20, 12, 8}, LatencyCase{32, 0, 9, 9},
                                           LatencyCase{1, 0, 2, 2}, LatencyCase{33, 0, 9, 0},
                                           LatencyCase{0xFFFF, 0, 9, 0}, LatencyCase{0, 0, 9, 0}));

TEST_F(BusIo, ARouteWithoutABusCompletesWith36AndNeverReachesABus)
{
    fx.services.BusCount = 7; // slots 2 to 7 exist but hold no routine
    // Route 0 selects no bus, while 2 with path bits above it and 7 select slots that are empty.
    for (uint16_t route : {uint16_t(0), uint16_t(2 | (5 << 3)), uint16_t(7)}) {
        KX_IOC* ioc = Request(3, 0, 1, KX_IOC_FLAG_READ);
        ioc->Route = route;
        KX_DoBusIo(ioc);
    }
    fx.services.BusCount = 1;
    KX_IOC* beyondCount = Request(3, 0, 1, KX_IOC_FLAG_READ);
    beyondCount->Route = 2;
    KX_DoBusIo(beyondCount);
    EXPECT_TRUE(fx.busIssues.empty());
    EXPECT_EQ(statuses, std::vector<uint32_t>(4, KX_STATUS_BAD_ROUTE));
    EXPECT_EQ(runs.size(), 4u);
    EXPECT_EQ(KX_BusIoOutstanding, 0u);
    // Refused requests still count as issued, and they leave nothing outstanding.
    EXPECT_EQ(KX_BusIoCount, 4u);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(BusIo, TheWriteHoleExitFailsOnlyGoodWritesInsideTheWindow)
{
    disk.InjectError(500, 1, KX_STATUS_MEDIUM_ERROR);
    KX_InitErrorInjection();
    // The rows must be set up by KX_InitErrorInjection before one can be looked up by name.
    KX_ERROR_INJECTION_POINT& point =
        KX_InjectionPoints.Row[KX_FindInjectionRow("FORCE_WRITE_HOLE_EXIT")];
    point.ArmedCount = 1;
    // The disk has no delay here, so the last recorded status belongs to the block just issued.
    auto issue = [&](uint32_t flags, uint64_t lba) {
        KX_IOC* ioc = Request(3, lba, 1, flags);
        KX_DoBusIo(ioc);
        return statuses.back();
    };
    KX_WriteHoleWindowCount = 0;
    EXPECT_EQ(issue(KX_IOC_FLAG_WRITE, 0), KX_STATUS_SUCCESS);
    // From here the window is open, so only the kind of request and its own result decide whether
    // the armed count is spent.
    KX_WriteHoleWindowCount = 1;
    EXPECT_EQ(issue(KX_IOC_FLAG_READ, 0), KX_STATUS_SUCCESS);
    EXPECT_EQ(issue(KX_IOC_FLAG_WRITE, 500), KX_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(point.ArmedCount, 1u) << "outside the window, reads and failed writes do not count";
    EXPECT_EQ(issue(KX_IOC_FLAG_WRITE, 0), KX_STATUS_IO_ERROR);
    EXPECT_EQ(issue(KX_IOC_FLAG_WRITE, 0), KX_STATUS_SUCCESS) << "armed for one completion";
    EXPECT_EQ(point.ArmedCount, 0u);
    KX_WriteHoleWindowCount = 0;
    FreeTaken();
    fx.ExpectQuiet();
}

} // namespace
