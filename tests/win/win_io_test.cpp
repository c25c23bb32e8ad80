// Requests that go into the core: reads and writes against a flat copy of each unit, flushes
// and forced unit access, UNMAP of arrays and of LEGACY disks, error statuses, the top IOC
// pool running out, the request held before the core is ready, and the interrupt lock.
#include <numeric>

#include "kx_status.h"
#include "win_fixture.h"

namespace wintest {
namespace {

const std::vector<Unit> kUnits = {
    {1, 0x1111222233334444ull, 0x200000},
    {2, 0x5555666677778888ull, 0x100000, 7158, 0x200, 1},
    {3, 0x9999AAAABBBBCCCCull, 0x100000, 7161, 0x200, 0, 0, 0, "ACME FASTDISK", "S1", "F1"},
};

class IoTest : public WinTest {
  protected:
    void SetUp() override
    {
        WinTest::SetUp();
        StartCore(kUnits);
    }

    host::ScsiResult Write(host::Address a, uint8_t op, uint64_t lba, uint32_t blocks,
                           uint8_t* data, uint32_t bytes, uint32_t flags = SRB_FLAGS_DATA_OUT,
                           uint8_t byte1 = 0)
    {
        auto cdb = op == 0x8A || op == 0x88 ? Cdb16(op, lba, blocks, byte1)
                                            : Cdb10(op, uint32_t(lba), uint16_t(blocks), byte1);
        return Scsi(a, cdb, data, bytes, flags);
    }

    std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i] = uint8_t(i * 7 + seed);
        }
        return v;
    }

    // A one-block FUA WRITE(10) of `data` to LBA 9 of the first array, sent and left to run.
    void SubmitFuaWrite(std::vector<uint8_t>& data,
                        std::function<void(const host::ScsiResult&)> done)
    {
        host::Request w;
        w.address = kArray1;
        w.cdb = Cdb10(0x2A, 9, 1, 0x08);
        w.flags = SRB_FLAGS_DATA_OUT;
        w.data = data.data();
        w.length = 512;
        w.done = std::move(done);
        port_->Submit(adapter_, w);
    }
};

TEST_F(IoTest, ReadsAndWritesLandWhereTheCdbSays)
{
    // The unit at target 2 is core handle 1.
    auto data = Pattern(8 * 512, 3);
    ASSERT_TRUE(Write(kArray1, 0x2A, 100, 8, data.data(), 8 * 512).ok());
    ASSERT_EQ(doubles.requests.size(), 1u);
    EXPECT_EQ(doubles.requests[0].device, 1);
    EXPECT_EQ(doubles.requests[0].lba, 100u);
    EXPECT_EQ(doubles.requests[0].sectors, 8u);
    EXPECT_EQ(doubles.requests[0].flags & 3, KX_IOC_FLAG_WRITE);
    const auto& flat = doubles.data[1];
    ASSERT_GE(flat.size(), 108u * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flat.begin() + 100 * 512));

    std::vector<uint8_t> back(8 * 512, 0);
    ASSERT_TRUE(Write(kArray1, 0x88, 100, 8, back.data(), 8 * 512, SRB_FLAGS_DATA_IN).ok());
    EXPECT_EQ(back, data);

    // 4096-byte units carry the flag and count in their own blocks.
    auto big = Pattern(2 * 4096, 9);
    ASSERT_TRUE(Write(kArray2, 0x8A, 7, 2, big.data(), 2 * 4096).ok());
    EXPECT_EQ(doubles.requests.back().sectors, 2u);
    EXPECT_NE(doubles.requests.back().flags & KX_IOC_FLAG_4K, 0u);

    // A write that says both directions is still a write: the op code decides.
    auto both = Pattern(512, 77);
    ASSERT_TRUE(
        Write(kArray1, 0x2A, 5, 1, both.data(), 512, SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT).ok());
    EXPECT_EQ(doubles.requests.back().flags & 3, KX_IOC_FLAG_WRITE);
    EXPECT_TRUE(std::equal(both.begin(), both.end(), doubles.data[1].begin() + 5 * 512));
    ExpectQuiet();
}

TEST_F(IoTest, FlushesAndForcedUnitAccessReachTheCore)
{
    ASSERT_TRUE(Scsi(kArray1, Cdb10(0x35, 0, 0), nullptr, 0).ok());
    ASSERT_EQ(doubles.requests.size(), 1u);
    EXPECT_EQ(doubles.requests[0].flags & KX_IOC_FLAG_RAW, KX_IOC_FLAG_RAW);
    EXPECT_EQ(doubles.requests[0].device, 1);

    host::Request flush;
    flush.function = SRB_FUNCTION_FLUSH;
    flush.address = kArray1;
    ASSERT_TRUE(Run(flush).ok());
    EXPECT_EQ(doubles.requests.size(), 2u);
    EXPECT_EQ(doubles.requests[1].flags & KX_IOC_FLAG_RAW, KX_IOC_FLAG_RAW);

    // FUA: the write, then a flush of the unit, then the completion.
    doubles.requests.clear();
    doubles.hold = true;
    auto data = Pattern(512, 1);
    bool done = false;
    SubmitFuaWrite(data, [&](const host::ScsiResult& r) {
        EXPECT_TRUE(r.ok());
        done = true;
    });
    platform_->RunFor(1'000'000);
    ASSERT_EQ(doubles.held.size(), 1u);
    CompleteHeld(doubles.held[0], KX_STATUS_SUCCESS);
    platform_->RunFor(1'000'000);
    EXPECT_FALSE(done) << "acknowledged before the cache was flushed";
    ASSERT_EQ(doubles.held.size(), 2u);
    EXPECT_EQ(doubles.requests[1].flags & KX_IOC_FLAG_RAW, KX_IOC_FLAG_RAW);
    CompleteHeld(doubles.held[1], KX_STATUS_SUCCESS);
    platform_->RunFor(1'000'000);
    EXPECT_TRUE(done);
    ExpectQuiet();
}

// A FUA write the core took before its start failed: once the core is gone the flush that would
// make the write durable cannot be sent, so the write ends with an error, not as done.
TEST_F(IoTest, AFuaWriteTheCoreHeldOverAFailedStartEndsWithAnError)
{
    doubles.hold = true;
    auto data = Pattern(512, 1);
    int completions = 0;
    host::ScsiResult result;
    SubmitFuaWrite(data, [&](const host::ScsiResult& r) {
        result = r;
        ++completions;
    });
    platform_->RunFor(1'000'000);
    ASSERT_EQ(doubles.held.size(), 1u);
    KX_MiniportInitDone(3);
    CompleteHeld(doubles.held[0], KX_STATUS_SUCCESS);
    platform_->RunFor(1'000'000);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(SRB_STATUS(result.srb_status), SRB_STATUS_ERROR);
    EXPECT_EQ(doubles.held.size(), 1u) << "a flush was sent to a core that is gone";
    ExpectQuiet();
}

TEST_F(IoTest, CoreStatusesBecomeSrbStatusesWithSense)
{
    struct Case {
        uint32_t core;
        uint8_t srb;
        int key;
    } cases[] = {
        {KX_STATUS_MEDIUM_ERROR, SRB_STATUS_ERROR, 3},
        {KX_STATUS_UNRECOVERABLE, SRB_STATUS_ERROR, 3},
        {KX_STATUS_TIMEOUT, SRB_STATUS_ERROR, -1},
        {2, SRB_STATUS_ERROR, -1},
    };
    std::vector<uint8_t> b(512);
    for (const Case& c : cases) {
        doubles.status = c.core;
        host::ScsiResult r = Write(kArray1, 0x28, 0, 1, b.data(), 512, SRB_FLAGS_DATA_IN);
        EXPECT_EQ(SRB_STATUS(r.srb_status), c.srb) << c.core;
        EXPECT_EQ(SenseOf(r).first, c.key) << c.core;
    }
    ExpectQuiet();
}

TEST_F(IoTest, UnmapOfAnArrayPassesTheListAndFreesNothingOfTheHosts)
{
    std::vector<uint8_t> list(24, 0);
    list[1] = 22;
    list[3] = 16;
    list[8 + 7] = 64;  // LBA 64
    list[8 + 11] = 32; // 32 blocks
    host::ScsiResult r =
        Scsi(kArray1, {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, list.data(), 24, SRB_FLAGS_DATA_OUT);
    ASSERT_TRUE(r.ok()) << int(r.srb_status);
    ASSERT_EQ(doubles.requests.size(), 1u);
    EXPECT_NE(doubles.requests[0].flags & KX_IOC_FLAG_UNMAP, 0u);
    EXPECT_EQ(doubles.requests[0].length, 24u);
    EXPECT_EQ(doubles.requests[0].entries, 1u);
    EXPECT_EQ(doubles.foreignFrees, 0u) << "the host's parameter list went into the core heap";
    ExpectQuiet();
}

std::vector<uint8_t> UnmapList(const std::vector<std::pair<uint64_t, uint32_t>>& ranges)
{
    std::vector<uint8_t> list(8 + 16 * ranges.size(), 0);
    uint32_t bytes = uint32_t(16 * ranges.size());
    list[0] = uint8_t((bytes + 6) >> 8);
    list[1] = uint8_t(bytes + 6);
    list[2] = uint8_t(bytes >> 8);
    list[3] = uint8_t(bytes);
    for (size_t i = 0; i < ranges.size(); ++i) {
        uint8_t* d = &list[8 + 16 * i];
        for (int k = 0; k < 8; ++k) {
            d[k] = uint8_t(ranges[i].first >> (56 - 8 * k));
        }
        for (int k = 0; k < 4; ++k) {
            d[8 + k] = uint8_t(ranges[i].second >> (24 - 8 * k));
        }
    }
    return list;
}

// What the core is handed as the trim list of an UNMAP request, kept in `seen`.
std::function<void(KX_IOC*)> KeepTrimList(std::vector<uint64_t>* seen)
{
    return [seen](KX_IOC* ioc) {
        if ((ioc->Flags & KX_IOC_FLAG_UNMAP) == 0) {
            return;
        }
        auto* trim =
            reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(ioc->Chunk.Entry[0].Address));
        seen->assign(trim, trim + ioc->Chunk.Entry[0].Length / 8);
    };
}

TEST_F(IoTest, UnmapOfALegacyDiskBecomesTrimRanges)
{
    // One descriptor of 200,000 blocks: 65535 x 3 and 3395, in one 512-byte buffer.
    std::vector<uint64_t> seen;
    doubles.inside = KeepTrimList(&seen);
    auto list = UnmapList({{1000, 200000}});
    uint8_t n = uint8_t(list.size());
    ASSERT_TRUE(
        Scsi(kLegacy, {0x42, 0, 0, 0, 0, 0, 0, 0, n, 0}, list.data(), n, SRB_FLAGS_DATA_OUT).ok());
    ASSERT_EQ(doubles.requests.size(), 1u);
    EXPECT_EQ(doubles.requests[0].sectors, 1u);
    ASSERT_EQ(seen.size(), 64u);
    uint64_t expect_lba = 1000;
    const uint32_t counts[] = {65535, 65535, 65535, 3395};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i] & ((1ull << 48) - 1), expect_lba);
        EXPECT_EQ(seen[i] >> 48, counts[i]);
        expect_lba += counts[i];
    }
    EXPECT_EQ(seen[4], 0u);
    EXPECT_TRUE(doubles.allocations.empty()) << "the TRIM buffer went back";

    // Refusals: nothing reaches the core and nothing stays allocated.
    doubles.requests.clear();
    std::vector<std::pair<uint64_t, uint32_t>> many(64, {10, 1});
    struct Case {
        const char* what;
        std::vector<uint8_t> list;
        int asc;
    } cases[] = {
        {"64 ranges", UnmapList(many), 0x26},
        {"past the end of the disk", UnmapList({{0x100000 - 4, 8}}), 0x21},
        {"LBA beyond 48 bits", UnmapList({{1ull << 50, 1}}), 0x21},
        {"descriptor length beyond the list",
         [] {
             auto l = UnmapList({{0, 1}});
             l[3] = 64;
             return l;
         }(),
         0x26},
        {"descriptor length not whole",
         [] {
             auto l = UnmapList({{0, 1}});
             l[3] = 10;
             return l;
         }(),
         0x26},
        {"a second descriptor cut off by the list length",
         [] {
             auto l = UnmapList({{0, 1}, {8, 1}});
             l.resize(32);
             return l;
         }(),
         0x26},
    };
    for (const Case& c : cases) {
        uint8_t length = uint8_t(c.list.size());
        std::vector<uint8_t> copy = c.list;
        host::ScsiResult r = Scsi(kLegacy, {0x42, 0, 0, 0, 0, 0, 0, 0, length, 0}, copy.data(),
                                  length, SRB_FLAGS_DATA_OUT);
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(SenseOf(r), std::make_pair(5, c.asc)) << c.what;
    }
    EXPECT_TRUE(doubles.requests.empty());
    // A range that ends on the disk's last block is taken.
    auto last = UnmapList({{0x100000 - 8, 8}});
    EXPECT_TRUE(Scsi(kLegacy, {0x42, 0, 0, 0, 0, 0, 0, 0, uint8_t(last.size()), 0}, last.data(),
                     uint32_t(last.size()), SRB_FLAGS_DATA_OUT)
                    .ok());
    EXPECT_EQ(doubles.requests.size(), 1u);
    doubles.requests.clear();
    // A parameter list longer than the data the request carries.
    auto l = UnmapList({{0, 1}});
    host::ScsiResult r = Scsi(kArray1, {0x42, 0, 0, 0, 0, 0, 0, 0, 200, 0}, l.data(),
                              uint32_t(l.size()), SRB_FLAGS_DATA_OUT);
    EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x26));
    // A list shorter than its own header, on an array, whose list goes to the core as it came.
    auto cut = UnmapList({{0, 1}});
    cut.resize(4);
    r = Scsi(kArray1, {0x42, 0, 0, 0, 0, 0, 0, 0, 4, 0}, cut.data(), 4, SRB_FLAGS_DATA_OUT);
    EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x26));
    EXPECT_TRUE(doubles.requests.empty());
    ExpectQuiet();
}

// The block limits page promises a count of UNMAP descriptors: a list of that many is taken,
// one more is refused, and nothing within the promise is.
TEST_F(IoTest, TheAdvertisedUnmapDescriptorCountIsTaken)
{
    std::vector<uint8_t> page(64, 0);
    ASSERT_TRUE(Scsi(kLegacy, {0x12, 1, 0xB0, 0, 64, 0}, page.data(), 64).ok());
    const uint32_t most = uint32_t(page[24]) << 24 | page[25] << 16 | page[26] << 8 | page[27];
    ASSERT_GT(most, 1u);
    std::vector<uint64_t> seen;
    doubles.inside = KeepTrimList(&seen);
    for (uint32_t count : {most - 1, most, most + 1}) {
        SCOPED_TRACE(count);
        doubles.requests.clear();
        seen.clear();
        // Disjoint one-block ranges, every other block.
        std::vector<std::pair<uint64_t, uint32_t>> ranges;
        for (uint32_t i = 0; i < count; ++i) {
            ranges.push_back({100 + 2 * i, 1});
        }
        auto list = UnmapList(ranges);
        const uint32_t n = uint32_t(list.size());
        host::ScsiResult r = Scsi(kLegacy, {0x42, 0, 0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0},
                                  list.data(), n, SRB_FLAGS_DATA_OUT);
        if (count > most) {
            EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x26));
            EXPECT_TRUE(doubles.requests.empty());
            continue;
        }
        ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
        ASSERT_EQ(doubles.requests.size(), 1u);
        ASSERT_GE(seen.size(), count);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(seen[i] & ((1ull << 48) - 1), 100 + 2 * i);
            EXPECT_EQ(seen[i] >> 48, 1u);
        }
    }
    ExpectQuiet();
}

// The unit table is rebuilt when an array changes, whatever the core holds: the requests in the
// core give their counts back when they end, and the units take UNMAP again after them.
TEST_F(IoTest, ARebuildOfTheUnitsWithRequestsInTheCoreKeepsTheirCounts)
{
    doubles.hold = true;
    auto list = UnmapList({{0, 8}});
    std::vector<uint8_t> b(512);
    int done = 0;
    auto send = [&](host::Address a, std::vector<uint8_t> cdb, uint8_t* data, uint32_t length,
                    uint32_t flags) {
        host::Request r;
        r.address = a;
        r.cdb = std::move(cdb);
        r.flags = flags;
        r.data = data;
        r.length = length;
        r.done = [&](const host::ScsiResult& result) {
            EXPECT_TRUE(result.ok()) << int(result.srb_status);
            ++done;
        };
        port_->Submit(adapter_, r);
        platform_->RunFor(1'000'000);
    };
    const std::vector<uint8_t> unmap = {0x42, 0, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0};
    send(kLegacy, unmap, list.data(), uint32_t(list.size()), SRB_FLAGS_DATA_OUT);
    send(kArray1, unmap, list.data(), uint32_t(list.size()), SRB_FLAGS_DATA_OUT);
    send(kArray1, Cdb10(0x28, 0, 1), b.data(), 512, SRB_FLAGS_DATA_IN);
    ASSERT_EQ(doubles.held.size(), 3u);
    const bool taken = KX_AcquireInterruptLock();
    KX_RefreshUnits();
    if (taken) {
        KX_ReleaseInterruptLock();
    }
    for (KX_IOC* ioc : std::vector<KX_IOC*>(doubles.held)) {
        CompleteHeld(ioc, KX_STATUS_SUCCESS);
    }
    doubles.hold = false;
    ASSERT_TRUE(platform_->RunUntil([&] { return done == 3; }, 100'000'000));
    for (host::Address a : {kLegacy, kArray1}) {
        doubles.requests.clear();
        host::ScsiResult r = Scsi(a, unmap, list.data(), uint32_t(list.size()), SRB_FLAGS_DATA_OUT);
        EXPECT_TRUE(r.ok()) << "target " << int(a.target) << ": " << int(r.srb_status);
        ASSERT_EQ(doubles.requests.size(), 1u) << "target " << int(a.target);
        EXPECT_NE(doubles.requests[0].flags & KX_IOC_FLAG_UNMAP, 0u);
    }
    ExpectQuiet();
}

TEST_F(IoTest, AnEmptyTopIocPoolAnswersBusyAndLosesNothing)
{
    doubles.hold = true;
    std::vector<uint8_t> b(512);
    int done = 0;
    for (uint32_t i = 0; i < KX_TOP_IOC_STACK_SIZE; ++i) {
        host::Request r;
        r.address = kArray1;
        r.cdb = Cdb10(0x28, i, 1);
        r.flags = SRB_FLAGS_DATA_IN;
        r.data = b.data();
        r.length = 512;
        r.done = [&](const host::ScsiResult& result) {
            EXPECT_TRUE(result.ok());
            ++done;
        };
        port_->Submit(adapter_, r);
        platform_->RunFor(100'000);
    }
    ASSERT_EQ(doubles.held.size(), KX_TOP_IOC_STACK_SIZE);
    EXPECT_EQ(KX_TopIocStackTop, KX_TOP_IOC_STACK_SIZE);
    // The next one cannot get a top IOC: BUSY, and the host sends it again later.
    host::ScsiResult last;
    bool lastDone = false;
    host::Request r;
    r.address = kArray1;
    r.cdb = Cdb10(0x28, 999, 1);
    r.flags = SRB_FLAGS_DATA_IN;
    r.data = b.data();
    r.length = 512;
    r.done = [&](const host::ScsiResult& result) {
        last = result;
        lastDone = true;
    };
    port_->Submit(adapter_, r);
    platform_->RunFor(100'000);
    EXPECT_EQ(doubles.held.size(), KX_TOP_IOC_STACK_SIZE);
    for (KX_IOC* ioc : std::vector<KX_IOC*>(doubles.held)) {
        CompleteHeld(ioc, KX_STATUS_SUCCESS);
    }
    doubles.hold = false;
    ASSERT_TRUE(platform_->RunUntil([&] { return lastDone; }, 100'000'000));
    EXPECT_EQ(done, int(KX_TOP_IOC_STACK_SIZE));
    EXPECT_TRUE(last.ok());
    EXPECT_GE(last.busy_retries, 1u);
    ExpectQuiet();
}

// Storport holds the interrupt lock around HwInterrupt and HwInitialize. Code that runs there
// and hands work to the core must not take it again: the platform aborts on a recursive
// acquire, so reaching the end of this test is the check.
TEST_F(IoTest, TheInterruptLockIsTakenOncePerContext)
{
    EXPECT_FALSE(KX_InterruptLockHeldHere());
    // Inside the core (entered from HwStartIo with the lock taken) the lock is known as held.
    bool heldInside = false, secondAcquire = true;
    doubles.inside = [&](KX_IOC*) {
        heldInside = KX_InterruptLockHeldHere();
        secondAcquire = KX_AcquireInterruptLock();
    };
    std::vector<uint8_t> b(512);
    ASSERT_TRUE(Scsi(kArray1, Cdb10(0x28, 0, 1), b.data(), 512).ok());
    EXPECT_TRUE(heldInside);
    EXPECT_FALSE(secondAcquire);
    EXPECT_FALSE(KX_InterruptLockHeldHere()) << "released when HwStartIo returned";

    // A context in which Storport holds the lock for us: nothing is acquired.
    KX_EnterStorportInterruptLock();
    EXPECT_TRUE(KX_InterruptLockHeldHere());
    EXPECT_FALSE(KX_AcquireInterruptLock());
    KX_LeaveStorportInterruptLock();
    EXPECT_FALSE(KX_InterruptLockHeldHere());
    ExpectQuiet();
}

// On a machine of several processors the core may complete a request on another processor
// the moment HwStartIo lets go of the core's lock, before HwStartIo has returned. The request
// is then Storport's again: HwStartIo must neither write its status nor complete it a second
// time. Here the interrupt that arrives as the lock is released completes it, which is the
// same interleaving on one processor, every time.
TEST_F(IoTest, ARequestTheCoreCompletesAsSoonAsItsLockIsFreeIsLeftAlone)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t length;
        uint32_t flags;
    };
    std::vector<uint8_t> list(24, 0);
    list[1] = 22;
    list[3] = 16;
    list[8 + 7] = 64;
    list[8 + 11] = 32;
    const Case cases[] = {
        {"READ(10)", Cdb10(0x28, 40, 2), 1024, SRB_FLAGS_DATA_IN},
        {"WRITE(16)", Cdb16(0x8A, 80, 1), 512, SRB_FLAGS_DATA_OUT},
        {"SYNCHRONIZE CACHE", Cdb10(0x35, 0, 0), 0, SRB_FLAGS_NO_DATA_TRANSFER},
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24, SRB_FLAGS_DATA_OUT},
    };
    // The fixture starts the core without the find-adapter routine: interrupts are delivered.
    adapter_->connected = true;
    doubles.hold = true;
    // Raised while the core holds the request under its lock; delivered once the lock is free.
    doubles.inside = [&](KX_IOC*) { machine_->SetLevel(disk_.get(), true); };
    uint32_t completedInInterrupt = 0;
    doubles.onInterrupt = [&] {
        machine_->SetLevel(disk_.get(), false);
        if (doubles.held.empty()) {
            return false;
        }
        KX_IOC* ioc = doubles.held.back();
        doubles.held.pop_back();
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Callback(ioc);
        ++completedInInterrupt;
        return true;
    };
    std::vector<uint8_t> buffer(1024, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = completedInInterrupt;
        uint8_t* data = c.length == 0 ? nullptr : c.cdb[0] == 0x42 ? list.data() : buffer.data();
        host::ScsiResult r = Scsi(kArray1, c.cdb, data, c.length, c.flags);
        EXPECT_EQ(completedInInterrupt, before + 1) << "the core did not complete it";
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    }
    EXPECT_TRUE(doubles.held.empty());
    ExpectQuiet();
}

// A controller's interrupt claimed while its DPC is still queued (a pass that unmasked in
// between, or controllers sharing the last DPC object) masks the interrupts again: unmasked,
// a level interrupt the DPC has not yet served fires again at once, with no DPC able to run.
// The one queued DPC unmasks when it runs.
TEST_F(IoTest, AnInterruptClaimedWhileTheControllerDpcIsQueuedMasksAgain)
{
    bool taken = KX_AcquireInterruptLock();
    ASSERT_TRUE(taken);
    doubles.interruptMasks = 0;
    doubles.interruptUnmasks = 0;
    EXPECT_TRUE(KX_IssueControllerDpc(0));
    EXPECT_EQ(doubles.interruptMasks, 1u);
    EXPECT_TRUE(KX_IssueControllerDpc(0)) << "the DPC that will serve the claim is queued";
    EXPECT_EQ(doubles.interruptMasks, 2u);
    EXPECT_EQ(doubles.interruptUnmasks, 0u);
    KX_ReleaseInterruptLock();
    platform_->RunFor(10'000'000);
    EXPECT_EQ(doubles.interruptUnmasks, 1u);
    ExpectQuiet();
}

// The request held back until init-done goes back to Storport as BUSY from the core's
// context (under the interrupt lock), and runs again through HwStartIo.
TEST_F(IoTest, TheParkedRequestRunsAfterInitDoneWithoutReenteringTheLock)
{
    ext_->InitDone = 0;
    std::vector<uint8_t> b(512, 0);
    doubles.data[1].assign(512 * 4, 0x5A);
    host::ScsiResult first, second;
    bool firstDone = false, secondDone = false;
    auto read = [&](host::ScsiResult* out, bool* done) {
        host::Request r;
        r.address = kArray1;
        r.cdb = Cdb10(0x28, 1, 1);
        r.flags = SRB_FLAGS_DATA_IN;
        r.data = b.data();
        r.length = 512;
        r.done = [out, done](const host::ScsiResult& result) {
            *out = result;
            *done = true;
        };
        port_->Submit(adapter_, r);
    };
    read(&first, &firstDone);
    platform_->RunFor(50'000);
    EXPECT_EQ(ext_->ParkedSrb != nullptr, true);
    read(&second, &secondDone);
    platform_->RunFor(50'000);
    EXPECT_TRUE(doubles.requests.empty());
    // Init-done from the core's context, which holds the interrupt lock.
    ASSERT_TRUE(KX_AcquireInterruptLock());
    KX_MiniportInitDone(0);
    KX_ReleaseInterruptLock();
    ASSERT_TRUE(platform_->RunUntil([&] { return firstDone && secondDone; }, 100'000'000));
    EXPECT_TRUE(first.ok());
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(b[0], 0x5A);
    EXPECT_EQ(ext_->ParkedSrb, nullptr);
    ExpectQuiet();
}

// A READ(10) of one block of the first array at `lba` into `b`; each completion is kept in
// `result` and counted in `ends`.
host::Request ReadOneBlock(uint32_t lba, std::vector<uint8_t>* b, host::ScsiResult* result,
                           int* ends)
{
    host::Request r;
    r.address = kArray1;
    r.cdb = Cdb10(0x28, lba, 1);
    r.flags = SRB_FLAGS_DATA_IN;
    r.data = b->data();
    r.length = 512;
    r.done = [result, ends](const host::ScsiResult& got) {
        *result = got;
        ++*ends;
    };
    return r;
}

// A request held back for the core's start is let go when the adapter stops: by a power
// stop that Storport follows with a restart, or by the port giving up on a request that
// outlived its time-out (it stops the adapter and ends what it held). The port may reuse the
// block once the request has ended, so the start's end must find nothing still held.
TEST_F(IoTest, AStopHandsTheParkedRequestBack)
{
    struct Case {
        const char* name;
        bool timedOut; // else a stop and a restart
        uint8_t status;
    };
    for (const Case& c : {Case{"stop and restart", false, SRB_STATUS_SUCCESS},
                          Case{"time-out fails the adapter", true, SRB_STATUS_NO_HBA}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The controller as discovery enters it, which the restart finds the global adapter by.
        ext_->ControllerContext.Index = 0;
        ext_->ControllerContext.Adapter.Flags |= KX_HW_ADAPTER_FLAG_PRIMARY;
        ext_->ControllerContext.Adapter.DeviceExtension = ext_;
        KX_AllControllerInfo[0] = &ext_->ControllerContext;
        ext_->InitDone = 0;
        std::vector<uint8_t> b(512, 0);
        doubles.data[1].assign(512 * 4, 0x5A);
        int completions = 0;
        host::ScsiResult result;
        host::Request r = ReadOneBlock(1, &b, &result, &completions);
        r.timeout_s = c.timedOut ? 1 : 30;
        port_->Submit(adapter_, r);
        platform_->RunFor(50'000);
        ASSERT_NE(ext_->ParkedSrb, nullptr);
        if (c.timedOut) {
            // Time-out, abort, unit reset, bus reset and its hold: about 15 s.
            ASSERT_TRUE(platform_->RunUntil([&] { return completions != 0; }, 30'000'000'000));
            EXPECT_TRUE(port_->Failed(adapter_));
            EXPECT_EQ(ext_->ParkedSrb, nullptr);
        } else {
            platform_->AdapterControl(adapter_, ScsiStopAdapter, nullptr);
            EXPECT_EQ(ext_->ParkedSrb, nullptr);
            platform_->AdapterControl(adapter_, ScsiRestartAdapter, nullptr);
            // Sent again after the restart, it waits for the start's end once more.
            platform_->RunFor(1'000'000);
        }
        if (KX_GlobalDeviceExtension != nullptr) {
            ASSERT_TRUE(KX_AcquireInterruptLock());
            KX_MiniportInitDone(0);
            KX_ReleaseInterruptLock();
        }
        ASSERT_TRUE(platform_->RunUntil([&] { return completions != 0; }, 100'000'000));
        platform_->RunFor(10'000'000);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(SRB_STATUS(result.srb_status), c.status);
        if (!c.timedOut) {
            EXPECT_EQ(b[0], 0x5A);
        }
        EXPECT_TRUE(platform_->Faults().empty());
    }
}

// A core that failed to start is not presented as ready: requests that need it fail.
TEST_F(IoTest, AFailedCoreStartFailsRequestsInsteadOfRunningThem)
{
    KX_MiniportInitDone(3);
    EXPECT_TRUE(KX_CoreStartFailed);
    std::vector<uint8_t> b(512);
    host::ScsiResult r = Scsi(kConfig, Cdb10(0x28, 0, 1), b.data(), 512);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
    EXPECT_TRUE(doubles.requests.empty());
    ExpectQuiet();
}

// HwBuildIo sends a read of an NVMe array back BUSY, before it reaches the core, while the NVMe
// pools are short of what it may need: 600 free blocks for every array, and for a parity array
// 500 free data buffers and, once the miniport's pool exists, 100 large RAID5 lists. The host's
// retry then goes through once the pools have refilled.
TEST_F(IoTest, TheNvmeFastPathAnswersBusyWhileItsPoolsAreShort)
{
    struct Case {
        const char* name;
        bool parity;
        uint32_t iocs, buffers, large, poolReady;
        bool busy;
    } cases[] = {
        {"blocks short", false, 599, 1000, 1000, 1, true},
        {"parity, data buffers short", true, 1000, 499, 1000, 1, true},
        {"parity, large lists short", true, 1000, 1000, 99, 1, true},
        {"parity, no pool of large lists", true, 1000, 1000, 0, 0, false},
        {"parity, just enough", true, 600, 500, 100, 1, false},
        {"mirror, data buffers short", false, 600, 0, 0, 1, false},
    };
    KX_CORE_LOGICAL_DEVICE device;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&device, 0, sizeof(device));
        device.RaidClass = c.parity ? KX_RAID_CLASS_PARITY : KX_RAID_CLASS_MIRROR;
        device.State = KX_LD_STATE_NORMAL;
        KX_LogicalDevices[1] = &device;
        doubles.nvmeArrays = {1};
        KX_NvmeFreeIocCount = c.iocs;
        KX_NvmeFreeBufferCount = c.buffers;
        KX_NvmeFreeLargeR5Count = c.large;
        KX_NvmePoolReady = c.poolReady;
        const uint32_t before = doubles.nvmeIos;
        std::vector<uint8_t> b(512);
        int done = 0;
        host::ScsiResult result;
        host::Request r = ReadOneBlock(7, &b, &result, &done);
        port_->Submit(adapter_, r);
        platform_->RunFor(100'000);
        if (c.busy) {
            EXPECT_EQ(doubles.nvmeIos, before) << "a request reached the core";
            EXPECT_EQ(done, 0);
            KX_NvmeFreeIocCount = 1000;
            KX_NvmeFreeBufferCount = 1000;
            KX_NvmeFreeLargeR5Count = 1000;
        }
        ASSERT_TRUE(platform_->RunUntil([&] { return done != 0; }, 100'000'000));
        EXPECT_EQ(doubles.nvmeIos, before + 1);
        EXPECT_EQ(result.busy_retries != 0, c.busy);
    }
    KX_LogicalDevices[1] = nullptr;
    doubles.nvmeArrays.clear();
    KX_NvmeFreeIocCount = 0;
    KX_NvmeFreeBufferCount = 0;
    KX_NvmeFreeLargeR5Count = 0;
    KX_NvmePoolReady = 0;
    ExpectQuiet();
}

} // namespace
} // namespace wintest

namespace wintest {
namespace {

// Reads and writes at every edge of a unit's capacity and of the CDB's fields: a range that
// ends exactly at the last block goes to the core as asked; one block past it, a range whose
// end wraps the LBA space, or a 10-byte CDB whose LBA is past the end is refused with
// ILLEGAL REQUEST / LBA OUT OF RANGE and reaches nothing.
TEST_F(IoTest, RangesAtTheCapacityEdgeGoThroughAndOnePastAreRefused)
{
    const uint64_t c = kUnits[0].capacity; // kArray1, 512-byte blocks
    const struct Case {
        const char* name;
        uint8_t op;
        uint64_t lba;
        uint32_t blocks;
        bool passes;
    } cases[] = {
        {"read10 ending at the last block", 0x28, c - 8, 8, true},
        {"read10 one block past", 0x28, c - 7, 8, false},
        {"write10 of the last block", 0x2A, c - 1, 1, true},
        {"write10 starting at the capacity", 0x2A, c, 1, false},
        {"read16 ending at the last block", 0x88, c - 16, 16, true},
        {"read16 one block past", 0x88, c - 15, 16, false},
        {"write16 far past", 0x8A, c + 1000, 1, false},
        {"read16 whose end wraps", 0x88, ~uint64_t{0} - 3, 8, false},
        {"write16 at the largest LBA", 0x8A, ~uint64_t{0}, 1, false},
        {"read10 at block 0", 0x28, 0, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t before = doubles.requests.size();
        std::vector<uint8_t> data(size_t(k.blocks) * 512, 0x5A);
        const bool write = k.op == 0x2A || k.op == 0x8A;
        host::ScsiResult r =
            Write(kArray1, k.op, k.lba, k.blocks, data.data(), uint32_t(data.size()),
                  write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
        if (k.passes) {
            ASSERT_TRUE(r.ok()) << int(r.srb_status);
            ASSERT_EQ(doubles.requests.size(), before + 1);
            EXPECT_EQ(doubles.requests.back().lba, k.lba);
            EXPECT_EQ(doubles.requests.back().sectors, k.blocks);
        } else {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(doubles.requests.size(), before) << "a range past the end reached the core";
            ASSERT_GE(r.sense.size(), 14u);
            EXPECT_EQ(r.sense[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
            EXPECT_EQ(r.sense[12], 0x21) << "LBA OUT OF RANGE";
        }
    }
    ExpectQuiet();
}

} // namespace
} // namespace wintest
