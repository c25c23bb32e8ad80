// Simple and multiple internal I/O: the 256/257-sector boundary, the bounce through pool
// buffers, errors on one child, memory shortage, and everything given back on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"

namespace {

std::vector<KX_IOC*> runs;

void Record(KX_IOC* ioc)
{
    runs.push_back(ioc);
}

// The state that Caller puts into its blocks. The machines use State for their own steps, so
// finding this value again shows that they restored it.
constexpr uint32_t kCallerState = 77;

class SimpleIo : public ::testing::Test {
  protected:
    void SetUp() override
    {
        runs.clear();
    }

    // Builds a request without data; the test attaches a chain or fills in pool buffers before the
    // start. The block is remembered in taken, so the test must not free it itself but call
    // FreeTaken.
    KX_IOC* Caller(uint16_t device, uint64_t lba, uint32_t sectors, uint32_t flags)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = device;
        ioc->Route = 1;
        ioc->Lba = lba;
        ioc->SectorCount = sectors;
        ioc->Flags = flags;
        ioc->State = kCallerState;
        ioc->Callback = Record;
        taken.push_back(ioc);
        return ioc;
    }

    // Runs the machine to its end; the caller's callback must have run exactly once, in the
    // caller's state.
    void Run(KX_IOC* ioc, void (*entry)(KX_IOC*) = KX_StartSimpleIo)
    {
        // Compared as a difference because some tests run several callers and runs keeps growing.
        size_t before = runs.size();
        if (entry != KX_StartSimpleIo) {
            // KX_StartSimpleIo gets the block as the caller left it. An entry called directly
            // expects its first state in State and the caller's state already saved in
            // ReturnState.
            ioc->ReturnState = ioc->State;
            ioc->State = 1;
        }
        entry(ioc);
        fx.Drain();
        // Disks with a delay finish their children from timers, so the drain alone would leave
        // such a request unfinished.
        fx.RunAllTimers();
        // Also keeps runs.back() below from reading an empty vector. The assertion leaves only
        // this helper; the calling test goes on.
        ASSERT_EQ(runs.size(), before + 1) << "the caller must resume exactly once";
        EXPECT_EQ(runs.back(), ioc);
        EXPECT_EQ(ioc->State, kCallerState);
        EXPECT_EQ(ioc->Callback, Record);
    }

    // Sector counts in the order in which the children were issued, so a comparison checks the
    // split and its order together.
    std::vector<uint32_t> IssuedCounts() const
    {
        std::vector<uint32_t> counts;
        for (const kxtest::BusIssue& issue : fx.busIssues) {
            counts.push_back(issue.sectors);
        }
        return counts;
    }

    void FreeTaken()
    {
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        // Emptied so that a second call cannot free the same blocks again.
        taken.clear();
    }

    // Members are initialised in the order of declaration, so the fixture has to stand before the
    // two disks that AddDisk creates in it.
    kxtest::CoreFixture fx{{.iocs = 8, .buffers = 40}};
    kxtest::FakeDisk& disk = fx.AddDisk(3, 512, 8192);
    kxtest::FakeDisk& disk4k = fx.AddDisk(4, 4096, 1024);
    std::vector<KX_IOC*> taken;
};

// One transfer and the split it must produce. A full child is 256 sectors of 512 bytes or 32
// sectors of 4096 bytes, 128 KiB in both cases.
struct BoundaryCase {
    uint16_t device;
    uint32_t sectors;
    std::vector<uint32_t> children;
    uint32_t delayMs;
};

void PrintTo(const BoundaryCase& c, std::ostream* os)
{
    *os << "device " << c.device << ", " << c.sectors << " sectors, delay " << c.delayMs;
}

class Boundary : public SimpleIo, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(Boundary, WritesAndReadsBackThroughOneOrSeveralChildren)
{
    const BoundaryCase& c = GetParam();
    kxtest::FakeDisk& target = c.device == 3 ? disk : disk4k;
    target.delayMs = c.delayMs;
    uint32_t flag4k = c.device == 4 ? KX_IOC_FLAG_4K : 0;
    uint32_t bytes = c.sectors * target.sectorSize;
    const uint64_t lba = 40;
    fx.services.MemMoveList = KX_OsMemMoveList; // the product's copy engine

    kxtest::HostData out(bytes, 3000); // entries that do not line up with sectors or buffers
    out.FillPattern(0x31);
    KX_IOC* writer = Caller(c.device, lba, c.sectors, KX_IOC_FLAG_WRITE | flag4k);
    out.AttachTo(writer);
    Run(writer);
    EXPECT_EQ(writer->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(IssuedCounts(), c.children);
    for (size_t i = 0; i < fx.busIssues.size(); ++i) {
        // Each child starts one full child length after the one before: 600 sectors from LBA 40
        // are issued at 40, 296 and 552, the last with 88 sectors.
        EXPECT_EQ(fx.busIssues[i].lba, lba + (c.device == 4 ? 32 : 256) * i);
        EXPECT_EQ(fx.busIssues[i].flags & KX_IOC_FLAG_WRITE, KX_IOC_FLAG_WRITE);
    }
    EXPECT_EQ(std::memcmp(target.Sector(lba), out.data(), bytes), 0);

    // Emptied so that the counts and addresses checked next come from the read alone.
    fx.busIssues.clear();
    // The read chain is cut at 5000 bytes and the write chain at 3000, so the data crosses entry
    // borders at different places on the way out and back.
    kxtest::HostData in(bytes, 5000);
    KX_IOC* reader = Caller(c.device, lba, c.sectors, KX_IOC_FLAG_READ | flag4k);
    in.AttachTo(reader);
    Run(reader);
    EXPECT_EQ(reader->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(IssuedCounts(), c.children);
    EXPECT_TRUE(in.HasPattern(0x31));
    FreeTaken();
    fx.ExpectQuiet();
}

// 256 and 257 sectors, and 32 and 33 for the 4096-byte disk, stand on both sides of the split. 257
// runs with and without a disk delay, so the children also finish from timers.
INSTANTIATE_TEST_SUITE_P(
    SimpleIo, Boundary,
    ::testing::Values(BoundaryCase{3, 256, {256}, 0}, BoundaryCase{3, 257, {256, 1}, 0},
                      BoundaryCase{3, 257, {256, 1}, 2}, BoundaryCase{3, 1, {1}, 0},
                      BoundaryCase{3, 600, {256, 256, 88}, 3}, BoundaryCase{4, 32, {32}, 0},
                      BoundaryCase{4, 33, {32, 1}, 1}));

struct ErrorCase {
    uint32_t sectors;
    uint64_t badLba; // relative to the caller's LBA
    uint32_t injected;
    uint32_t flags;
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.sectors << " sectors, status " << c.injected << " at +" << c.badLba;
}

class ChildErrors : public SimpleIo, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ChildErrors, AnyFailingChildMakesTheCallerFailWith25AndGivesEverythingBack)
{
    const ErrorCase& c = GetParam();
    const uint64_t lba = 1000;
    // Exactly one sector is bad, so only one child can hit it. With 600 sectors and badLba 300 it
    // is LBA 1300, inside the second child, which covers offsets 256 to 511.
    disk.InjectError(lba + c.badLba, 1, c.injected);
    disk.delayMs = 1;
    kxtest::HostData data(c.sectors * 512, 4096);
    data.FillPattern(0x44);
    KX_IOC* ioc = Caller(3, lba, c.sectors, c.flags);
    data.AttachTo(ioc);
    Run(ioc);
    // The caller gets this one status whatever was injected; a medium error or an offline device
    // is not passed through.
    EXPECT_EQ(ioc->Status, KX_STATUS_IO_ERROR);
    uint32_t failed = 0;
    for (const kxtest::BusIssue& issue : fx.busIssues) {
        failed += issue.status != KX_STATUS_SUCCESS;
    }
    EXPECT_EQ(failed, 1u) << "only the one child fails; the others ran";
    FreeTaken();
    fx.ExpectQuiet();
}

// The offsets place the fault in chosen children: 10 in the first of three, 300 in the second, 599
// on the very last sector, and 256 in the one-sector child of a 257-sector transfer.
INSTANTIATE_TEST_SUITE_P(
    SimpleIo, ChildErrors,
    ::testing::Values(ErrorCase{256, 100, KX_STATUS_MEDIUM_ERROR, KX_IOC_FLAG_READ},
                      ErrorCase{256, 0, KX_STATUS_DEVICE_OFFLINE, KX_IOC_FLAG_WRITE},
                      // One child fails, a later one succeeds.
                      ErrorCase{600, 10, KX_STATUS_MEDIUM_ERROR, KX_IOC_FLAG_READ},
                      ErrorCase{600, 300, KX_STATUS_IO_ERROR, KX_IOC_FLAG_READ},
                      ErrorCase{600, 599, KX_STATUS_DEVICE_OFFLINE, KX_IOC_FLAG_WRITE},
                      ErrorCase{257, 256, KX_STATUS_IO_ERROR, KX_IOC_FLAG_WRITE}));

TEST_F(SimpleIo, TheManagementDevicePassesTheChildsOwnStatus)
{
    kxtest::FakeDisk& channel = fx.AddDisk(KX_IOC_DEVICE_MANAGEMENT, 512, 64);
    // The error covers all 64 sectors of this disk, so the request must fail.
    channel.InjectError(0, 64, KX_STATUS_NOT_FOUND);
    kxtest::HostData data(512, 512);
    KX_IOC* ioc = Caller(KX_IOC_DEVICE_MANAGEMENT, 0, 1, KX_IOC_FLAG_READ);
    data.AttachTo(ioc);
    Run(ioc);
    // Unlike in ChildErrors, the injected status reaches the caller unchanged instead of becoming
    // KX_STATUS_IO_ERROR.
    EXPECT_EQ(ioc->Status, KX_STATUS_NOT_FOUND);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(SimpleIo, CallerBuffersInDataMemoryGoToTheBusWithoutACopy)
{
    disk.FillPattern(64, 64, 0x12);
    KX_IOC* ioc = Caller(3, 64, 64, KX_IOC_FLAG_READ);
    // A pool buffer holds 32 sectors of 512 bytes, so two buffers carry the 64 sectors.
    KX_FillBufferList(&ioc->Chunk, 2, 0); // the caller's own pool buffers
    uint64_t first = ioc->Chunk.Entry[0].Address;
    Run(ioc);
    EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(fx.memMoveCalls, 0u);
    ASSERT_EQ(fx.busIssues.size(), 1u);
    EXPECT_EQ(kxtest::EntryAddress(fx.busIssues[0].ioc->Chunk.Entry[0]), 0u)
        << "the child let the entry go";
    // Compares the first buffer only, which is 32 of the 64 sectors; the second is a separate
    // entry and need not follow it in memory.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(first), disk.Sector(64), 32 * 512), 0);
    EXPECT_EQ(kxtest::EntryAddress(ioc->Chunk.Entry[0]), first) << "the caller keeps its buffers";
    // The buffers still belong to the caller after the transfer, so the test has to return them;
    // the machine must not have done so.
    KX_ReturnBufferList(&ioc->Chunk);

    // Core memory named by Flags3 counts the same.
    kxtest::HostData core(512, 512);
    KX_IOC* other = Caller(3, 64, 1, KX_IOC_FLAG_READ);
    core.AttachTo(other);
    other->Flags3 = KX_IOC_FLAG3_CORE_MEMORY;
    Run(other);
    // The counter runs on from the first transfer, so zero here covers both of them.
    EXPECT_EQ(fx.memMoveCalls, 0u);
    EXPECT_EQ(std::memcmp(core.data(), disk.Sector(64), 512), 0);
    FreeTaken();
    fx.ExpectQuiet();
}

// Exactly one child's worth goes to the one-child machine: with data-memory buffers the bus
// works on them and nothing is copied (the several-children machine would bounce).
TEST_F(SimpleIo, ExactlyOneChildsWorthOfDataMemoryGoesToTheBusWithoutACopy)
{
    for (uint16_t device : {uint16_t(3), uint16_t(4)}) {
        fx.busIssues.clear();
        // Both sizes make 128 KiB, which the eight pool buffers taken below hold exactly.
        const uint32_t sectors = device == 3 ? 256 : 32;
        KX_IOC* ioc =
            Caller(device, 8, sectors, KX_IOC_FLAG_READ | (device == 4 ? KX_IOC_FLAG_4K : 0));
        KX_FillBufferList(&ioc->Chunk, 8, 0);
        const uint64_t first = ioc->Chunk.Entry[0].Address;
        fx.busIssues.clear();
        Run(ioc);
        EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
        EXPECT_EQ(fx.memMoveCalls, 0u) << "device " << device;
        ASSERT_EQ(IssuedCounts(), std::vector<uint32_t>{sectors});
        EXPECT_EQ(kxtest::EntryAddress(ioc->Chunk.Entry[0]), first);
        KX_ReturnBufferList(&ioc->Chunk);
    }
    FreeTaken();
    fx.ExpectQuiet();
}

struct ShortCase {
    uint32_t sectors;     // what the caller asks for
    uint32_t dataSectors; // what its chain holds
    uint32_t flags;
    size_t busIssues; // children that reach the bus
};

void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << c.sectors << " sectors over a chain of " << c.dataSectors
        << ((c.flags & KX_IOC_FLAG_WRITE) != 0 ? ", write" : ", read");
}

class ShortChain : public SimpleIo, public ::testing::WithParamInterface<ShortCase> {};

// A bounce copy that fails, with the product's copy engine, over a caller chain shorter than
// the transfer: a write reaches no disk, a read does not report data it never delivered, and
// both machines end with 26 and give everything back.
TEST_P(ShortChain, AFailedBounceCopyIsRefusedWithTwentySix)
{
    const ShortCase& c = GetParam();
    fx.services.MemMoveList = KX_OsMemMoveList;
    // The disk and the caller's data get different patterns, so any sector written by mistake
    // shows. The 1024 sectors cover the whole range of each case.
    disk.FillPattern(0, 1024, 0x5A);
    kxtest::HostData data(c.dataSectors * 512, 4096);
    data.FillPattern(0x77);
    KX_IOC* ioc = Caller(3, 0, c.sectors, c.flags);
    data.AttachTo(ioc);
    Run(ioc);
    EXPECT_EQ(ioc->Status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(fx.busIssues.size(), c.busIssues);
    EXPECT_TRUE(disk.HasPattern(0, 1024, 0x5A)) << "the disk was written";
    FreeTaken();
    fx.ExpectQuiet();
}

// A write copies before it goes to the bus, so its failure leaves 0 issues. A read goes to the bus
// first and fails on the copy back: 100 sectors make one child, and 300 make two, of 256 and 44.
INSTANTIATE_TEST_SUITE_P(SimpleIo, ShortChain,
                         ::testing::Values(ShortCase{100, 60, KX_IOC_FLAG_WRITE, 0},
                                           ShortCase{100, 60, KX_IOC_FLAG_READ, 1},
                                           ShortCase{300, 200, KX_IOC_FLAG_WRITE, 0},
                                           ShortCase{300, 200, KX_IOC_FLAG_READ, 2}));

TEST_F(SimpleIo, TheCallersCursorIsHonouredWithAndWithoutBounce)
{
    // The first pass bounces host memory through pool buffers; the second marks the same kind of
    // chain as data memory, which needs no bounce.
    for (int dataMemory = 0; dataMemory < 2; ++dataMemory) {
        SCOPED_TRACE(dataMemory);
        kxtest::HostData data(4096, 1024);
        data.FillPattern(0x5A);
        KX_IOC* ioc = Caller(3, 8, 2, KX_IOC_FLAG_WRITE);
        data.AttachTo(ioc, dataMemory != 0 ? kxtest::kDataMemoryId : kxtest::kHostMemoryId);
        // Entries are 1024 bytes long, so index 1 with offset 512 is byte 1536 of the data. The
        // 1024 bytes wanted then come half from entry 1 and half from entry 2.
        ioc->ChunkIndex = 1;
        ioc->ChunkOffset = 512;
        Run(ioc);
        EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(disk.Sector(8), data.data() + 1536, 1024), 0)
            << "the data must come from the cursor, not the chain's start";

        kxtest::HostData in(4096, 1024);
        KX_IOC* reader = Caller(3, 8, 2, KX_IOC_FLAG_READ);
        in.AttachTo(reader, dataMemory != 0 ? kxtest::kDataMemoryId : kxtest::kHostMemoryId);
        // Index 2 with offset 1000 is byte 3048. Only 24 bytes are left in that entry, so the
        // other 1000 go to entry 3 and the transfer ends at byte 4072.
        reader->ChunkIndex = 2;
        reader->ChunkOffset = 1000;
        Run(reader);
        EXPECT_EQ(reader->Status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(in.data() + 3048, disk.Sector(8), 1024), 0)
            << "the data must land at the cursor";
        // Relies on the host data starting out as zeros, since no pattern was filled in here.
        EXPECT_TRUE(std::all_of(in.data(), in.data() + 3048, [](uint8_t b) { return b == 0; }))
            << "nothing before the cursor is touched";
    }
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(SimpleIo, ALargeBounceTakesALargeListAndGivesItBack)
{
    kxtest::HostData data(1000 * 512, 16384);
    data.FillPattern(0x21);
    KX_IOC* ioc = Caller(3, 0, 1000, KX_IOC_FLAG_WRITE);
    data.AttachTo(ioc);
    // KX_StartSimpleIo would split 1000 sectors into several children. Entered directly, the
    // machine uses one child, whose bounce needs 32 buffers of 32 sectors.
    Run(ioc, KX_SimpleIO);
    EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(IssuedCounts(), (std::vector<uint32_t>{1000}));
    EXPECT_EQ(std::memcmp(disk.Sector(0), data.data(), 1000 * 512), 0);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(SimpleIo, ABounceBeyondWhatOneBlockCarriesIsRefusedBeforeAnythingIsTaken)
{
    // One sector of data is enough, because the request must be refused by its size before the
    // chain matters.
    kxtest::HostData data(512, 512);
    KX_IOC* ioc = Caller(3, 0, 153 * 32 + 1, KX_IOC_FLAG_READ);
    data.AttachTo(ioc);
    // Taken after Caller has its block, so the comparison below counts only blocks that the
    // machine itself took.
    uint32_t freeBefore = KX_FreeIocCount;
    Run(ioc, KX_SimpleIO);
    EXPECT_EQ(ioc->Status, KX_STATUS_TRANSFER_TOO_LARGE);
    EXPECT_EQ(KX_FreeIocCount, freeBefore);
    EXPECT_TRUE(fx.busIssues.empty());
    EXPECT_EQ(fx.prints.back(), "KX_SimpleIO: IoSize too large, not supported yet!\n");
    FreeTaken();
    fx.ExpectQuiet();
}

// 153 buffers are the most one child's chain carries: the largest bounce that fits runs, one
// sector more is refused with 72.
TEST(SimpleIoLimit, TheLargestBounceRunsAndOneSectorMoreIsRefused)
{
    struct Case {
        uint32_t sectorSize;
        uint32_t sectors;
        uint32_t status;
    };
    // A buffer holds 32 sectors of 512 bytes or 4 of 4096, so 153 buffers carry 4896 or 612
    // sectors. Each limit is tried at its exact value and one above.
    for (Case c : {Case{512, 153 * 32, KX_STATUS_SUCCESS},
                   Case{512, 153 * 32 + 1, KX_STATUS_TRANSFER_TOO_LARGE},
                   Case{4096, 153 * 4, KX_STATUS_SUCCESS},
                   Case{4096, 153 * 4 + 1, KX_STATUS_TRANSFER_TOO_LARGE}}) {
        SCOPED_TRACE(testing::Message() << c.sectors << " sectors of " << c.sectorSize);
        runs.clear();
        // Each case gets a fresh fixture with exactly 153 buffers, so the largest accepted
        // transfer uses the whole pool.
        kxtest::CoreFixture fx({.iocs = 4, .buffers = 153});
        fx.AddDisk(3, c.sectorSize, 8192);
        kxtest::HostData data(c.sectors * c.sectorSize, 4096);
        data.FillPattern(0x6B);
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = 3;
        ioc->Route = 1;
        ioc->SectorCount = c.sectors;
        ioc->Flags = KX_IOC_FLAG_WRITE | (c.sectorSize == 4096 ? KX_IOC_FLAG_4K : 0);
        ioc->Callback = Record;
        // KX_SimpleIO is entered directly, so the state to return to and the first state are set
        // by hand; 9 must be back in State at the end.
        ioc->ReturnState = 9;
        ioc->State = 1;
        data.AttachTo(ioc);
        KX_SimpleIO(ioc);
        fx.Drain();
        EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
        EXPECT_EQ(ioc->Status, c.status);
        EXPECT_EQ(ioc->State, 9u);
        EXPECT_EQ(fx.busIssues.size(), c.status == KX_STATUS_SUCCESS ? 1u : 0u);
        KX_FreeIoc(ioc);
        fx.ExpectQuiet();
    }
}

// Takes every byte of the allocation pool.
std::vector<void*> ExhaustMalloc()
{
    std::vector<void*> all;
    // Takes blocks of one size until none is left, then halves the size, from 1 MiB down to 64
    // bytes. What remains cannot serve even a 64-byte request. The caller has to free every
    // pointer returned.
    for (uint32_t size = 1 << 20; size >= 64; size /= 2) {
        while (void* p = KX_MALLOC(size)) {
            all.push_back(p);
        }
    }
    return all;
}

TEST_F(SimpleIo, WithoutMemoryForTheChildArrayOrLargeListTheCallerGets48)
{
    std::vector<void*> all = ExhaustMalloc();
    kxtest::HostData data(600 * 512, 4096);
    KX_IOC* multiple = Caller(3, 0, 600, KX_IOC_FLAG_READ);
    data.AttachTo(multiple);
    uint32_t freeBefore = KX_FreeIocCount;
    // Started the normal way, 600 sectors need three children and so an array for them, which
    // cannot be allocated.
    Run(multiple);
    EXPECT_EQ(multiple->Status, KX_STATUS_NO_MEMORY);
    EXPECT_EQ(KX_FreeIocCount, freeBefore) << "no child was taken";

    KX_IOC* large = Caller(3, 0, 600, KX_IOC_FLAG_READ);
    data.AttachTo(large);
    // Entered directly, the same 600 sectors go to one child, which needs 19 buffers and so a
    // large list; this fails at a different allocation.
    Run(large, KX_SimpleIO);
    EXPECT_EQ(large->Status, KX_STATUS_NO_MEMORY);
    EXPECT_TRUE(fx.busIssues.empty());
    for (void* p : all) {
        KX_FREE(p);
    }
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(SimpleIo, TheChildLatencyAndTheWholeLatencyAreKept)
{
    disk.delayMs = 2;
    kxtest::HostData data(512, 512);
    KX_IOC* ioc = Caller(3, 0, 1, KX_IOC_FLAG_READ);
    data.AttachTo(ioc);
    // Ticks are set by hand: the request starts at 100 and ends at 103, so both maxima must be 3.
    // The disk's delay of 2 ms only decides when the completion runs.
    KX_Ticks = 100;
    KX_StartSimpleIo(ioc);
    fx.Drain();
    // Must be set before the time advances, because the completion that reads the ticks runs
    // inside AdvanceMs.
    KX_Ticks = 103;
    fx.AdvanceMs(2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(KX_SimpleIoChildLatencyMax, 3u);
    EXPECT_EQ(KX_SimpleIoLatencyMax, 3u);
    FreeTaken();
    fx.ExpectQuiet();
}

// Uses a pool of only 16 buffers, which two full children of 8 buffers each use up, so that one
// block holding buffers forces a multiple I/O to wait. These tests free their blocks themselves,
// as there is no list like taken in SimpleIo.
class SmallPool : public ::testing::Test {
  protected:
    void SetUp() override
    {
        runs.clear();
    }
    // A request of `sectors` to the disk over the host data.
    KX_IOC* DiskRequest(kxtest::HostData& data, uint32_t sectors, uint32_t flags,
                        KX_IOC_CALLBACK callback)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = 3;
        ioc->Route = 1;
        ioc->SectorCount = sectors;
        ioc->Flags = flags;
        ioc->Callback = callback;
        data.AttachTo(ioc);
        return ioc;
    }

    kxtest::CoreFixture fx{{.iocs = 8, .buffers = 16}};
    kxtest::FakeDisk& disk = fx.AddDisk(3, 512, 4096);
};

TEST_F(SmallPool, AMultipleIoTakesAllItsBuffersAtOnceOrWaitsHoldingNone)
{
    KX_IOC* holder = fx.GetIoc();
    // Leaves 8 of the 16 buffers free: enough for one child but not for both, so a machine that
    // took buffers child by child would be caught holding some.
    KX_FillBufferList(&holder->Chunk, 8, 0);
    kxtest::HostData data(512 * 512, 4096);
    // two children, 16 buffers
    KX_IOC* ioc = DiskRequest(data, 512, KX_IOC_FLAG_READ, Record);
    KX_StartSimpleIo(ioc);
    fx.Drain();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(KX_FreeBufferCount, 8u) << "a waiting multiple I/O holds no buffers";
    ASSERT_NE(pDataMemoryWaitingQueueHead, nullptr);
    EXPECT_EQ(pDataMemoryWaitingQueueHead->pParent, ioc) << "a child waits, not the caller";
    // The wait asks for the buffers of both children in one request, 2 times 8.
    EXPECT_EQ(pDataMemoryWaitingQueueHead->DataWait.Count, 16u);

    // Gives back the missing 8 buffers, after which the drain can serve the waiter and finish the
    // transfer.
    KX_ReturnBufferList(&holder->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    KX_FreeIoc(holder);
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

// Runs when the read has ended; this makes the second entry of the same block in runs.
void ReleaseLock(KX_IOC* ioc)
{
    runs.push_back(ioc);
    KX_ReleaseConfigWriteLock(ioc, __LINE__);
}

void StartLargeReadUnderLock(KX_IOC* ioc)
{
    runs.push_back(ioc);
    // Replaced before the start, because the finished read resumes the block through Callback.
    // Left alone, it would run this function again and start another read under the lock.
    ioc->Callback = ReleaseLock;
    KX_StartSimpleIo(ioc);
}

// The holder of the configuration write lock stays chained to the lock's waiters while it waits
// for buffers; that wait must leave the lock's chain alone.
TEST_F(SmallPool, TheLockHoldersMultipleIoWaitsForBuffersWithoutBreakingTheLockQueue)
{
    KX_IOC* holder = fx.GetIoc();
    KX_FillBufferList(&holder->Chunk, 8, 0);
    kxtest::HostData data(512 * 512, 4096);
    // two children, 16 buffers: it has to wait
    KX_IOC* ioc = DiskRequest(data, 512, KX_IOC_FLAG_READ, StartLargeReadUnderLock);
    KX_IOC* waiter = fx.GetIoc();
    waiter->Callback = Record;
    // The order of the two calls matters: ioc gets the lock and starts its read from the callback,
    // while waiter is chained behind it.
    KX_GetConfigWriteLock(ioc, 0);
    KX_GetConfigWriteLock(waiter, 0);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    // Checked while ioc waits for buffers: a buffer wait that reused this link would cut waiter
    // off from the lock.
    EXPECT_EQ(ioc->pLockNext, waiter);

    KX_ReturnBufferList(&holder->Chunk);
    fx.Drain();
    // ioc appears once for getting the lock and once for releasing it after the read; only then
    // may waiter run.
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc, ioc, waiter}))
        << "the lock passes to the waiter when the holder lets it go";
    EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    // The lock passed to waiter, whose callback only records, so the test has to release it before
    // the blocks are freed.
    KX_ReleaseConfigWriteLock(waiter, __LINE__);
    for (KX_IOC* block : {holder, ioc, waiter}) {
        KX_FreeIoc(block);
    }
    fx.ExpectQuiet();
}

TEST_F(SmallPool, AMultipleIoLargerThanThePoolFailsInsteadOfWaitingForEver)
{
    kxtest::HostData data(768 * 512, 4096);
    // three children, 24 buffers of a pool of 16
    KX_IOC* ioc = DiskRequest(data, 768, KX_IOC_FLAG_WRITE, Record);
    KX_StartSimpleIo(ioc);
    // The drain must finish the request. Even with every buffer returned, the pool could never
    // supply 24, so a queued wait would have no end.
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    EXPECT_EQ(ioc->Status, KX_STATUS_NO_MEMORY);
    EXPECT_TRUE(fx.busIssues.empty());
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

TEST_F(SmallPool, AWriteWhoseDataChainIsShortWritesNothing)
{
    fx.services.MemMoveList = KX_OsMemMoveList;
    // 300 sectors cover the first child's 256 but only 44 of the second's. Still not even the
    // first child may be issued, so all copies have to succeed before any write starts.
    kxtest::HostData data(300 * 512, 4096); // the caller says 512 sectors
    KX_IOC* ioc = DiskRequest(data, 512, KX_IOC_FLAG_WRITE, Record);
    KX_StartSimpleIo(ioc);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    EXPECT_EQ(ioc->Status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(fx.busIssues.empty()) << "no child may write data the caller never gave";
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

} // namespace
