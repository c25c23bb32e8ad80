// The cached RAID5 flush: dirty lines of parity arrays (3, 4 and 8 members, both sector sizes,
// RAID50) flushed by each route, with members absent or failing, against a flat reference and
// parity recomputed from the member images.

#include <utility>

#include "flush_fixture.h"

namespace {

using flushtest::FlushTest;
using iotest::HostRequest;

struct Shape {
    const char* name;
    uint32_t members;
    uint32_t spans;
    uint32_t sectorSize;
};

void PrintTo(const Shape& s, std::ostream* os)
{
    *os << s.name;
}

class FlushShapes : public ::testing::TestWithParam<Shape> {};

// Which lines a case dirties; each leads the dispatcher to one route.
enum class Pattern { WholeStripes, SmallRanges, Mixed, MixedReconstruct };

void Dirty(FlushTest& t, Pattern pattern)
{
    const uint64_t stripe = uint64_t{t.shape.members - 1} * t.unit;
    const uint64_t stripes = t.device->Capacity / stripe;
    for (uint64_t k = 0; k < stripes; ++k) {
        const uint64_t start = k * stripe;
        switch (pattern) {
        case Pattern::WholeStripes:
            for (uint32_t i = 0; i + 1 < t.shape.members; ++i) {
                t.DirtyWrite(start + uint64_t{i} * t.unit, t.unit);
            }
            break;
        case Pattern::SmallRanges: {
            const uint32_t i = static_cast<uint32_t>(t.random() % (t.shape.members - 1));
            const uint32_t first = static_cast<uint32_t>(t.random() % t.unit);
            const uint32_t count = 1 + static_cast<uint32_t>(t.random() % (t.unit - first));
            t.DirtyWrite(start + uint64_t{i} * t.unit + first, std::min<uint32_t>(count, 9));
            break;
        }
        case Pattern::Mixed:
        case Pattern::MixedReconstruct:
            for (uint32_t i = 0; i + 1 < t.shape.members; ++i) {
                const uint64_t line = start + uint64_t{i} * t.unit;
                switch (t.random() % 4) {
                case 0:
                    break;
                case 1:
                    t.CleanCache(line, t.unit);
                    break;
                case 2: {
                    const uint32_t first = static_cast<uint32_t>(t.random() % t.unit);
                    const uint32_t count = 1 + static_cast<uint32_t>(t.random() % (t.unit - first));
                    t.DirtyWrite(line + first, count);
                    break;
                }
                default: {
                    // Two dirty runs with a gap that is not cached.
                    const uint32_t a = static_cast<uint32_t>(t.random() % (t.unit / 2));
                    t.DirtyWrite(line + a, 1 + static_cast<uint32_t>(t.random() % 4));
                    t.DirtyWrite(line + t.unit - 2, 2);
                    break;
                }
                }
            }
            break;
        }
    }
}

// Every route on every shape: the members hold the reference and every row's parity, and the
// routes do the I/O they are for (no read for whole stripes).
TEST_P(FlushShapes, EachRouteLeavesDataAndParityRight)
{
    const Shape& s = GetParam();
    for (Pattern pattern :
         {Pattern::WholeStripes, Pattern::SmallRanges, Pattern::Mixed, Pattern::MixedReconstruct}) {
        SCOPED_TRACE(static_cast<int>(pattern));
        FlushTest t;
        t.Build(s.members, s.spans, s.sectorSize);
        t.random.seed(s.members * 31 + s.spans + static_cast<uint32_t>(pattern));
        t.FillReference();
        t.LayDown();
        if (pattern == Pattern::MixedReconstruct) {
            t.device->Options |= KX_OPTION_RECONSTRUCT_WRITES;
        }
        Dirty(t, pattern);
        ASSERT_GT(KX_DirtyLru.Entries, 0u);
        t.fx.busIssues.clear();
        t.FlushAll();
        if (pattern == Pattern::WholeStripes) {
            EXPECT_EQ(t.Reads(), 0u);
        } else {
            EXPECT_GT(t.Reads(), 0u);
        }
        EXPECT_FALSE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
        EXPECT_EQ(KX_Raid5FlushCount, 0u);
        EXPECT_EQ(KX_WriteHoleWindowCount, 0u);
        t.CheckMembers();
        if (HasFatalFailure()) {
            return;
        }
        t.Finish();
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlushShapes,
                         ::testing::Values(Shape{"N3", 3, 1, 512}, Shape{"N4", 4, 1, 512},
                                           Shape{"N8", 8, 1, 512}, Shape{"N3_4K", 3, 1, 4096},
                                           Shape{"N4_4K", 4, 1, 4096}, Shape{"N8_4K", 8, 1, 4096},
                                           Shape{"Raid50_2x4", 4, 2, 512},
                                           Shape{"Raid50_3x3_4K", 3, 3, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// One dirty unit, sectors 40 to 47, nothing else cached on four members: the individual write
// reads 8 sectors of the member and 8 of the parity and writes the same two ranges.
TEST(FlushRoutes, TheIndividualWriteTouchesOnlyTheDirtyRange)
{
    FlushTest t;
    t.Build(4, 1, 512);
    t.FillReference();
    t.LayDown();
    t.DirtyWrite(40, 8);
    t.fx.busIssues.clear();
    t.FlushAll();
    ASSERT_EQ(t.fx.busIssues.size(), 4u);
    for (const auto& issue : t.fx.busIssues) {
        EXPECT_EQ(issue.sectors, 8u);
        EXPECT_EQ(issue.lba % 128, 40u);
    }
    EXPECT_EQ(t.Reads(), 2u);
    t.CheckMembers();
    t.Finish();
}

// Every data unit wholly dirty: no read, N writes of a whole unit and one token for the flusher.
TEST(FlushRoutes, AWhollyDirtyStripeIsWrittenWithoutReads)
{
    FlushTest t;
    t.Build(3, 1, 512);
    t.FillReference();
    t.LayDown();
    t.DirtyWrite(0, 128);
    t.DirtyWrite(128, 128);
    t.fx.busIssues.clear();
    t.FlushAll();
    ASSERT_EQ(t.fx.busIssues.size(), 3u);
    for (const auto& issue : t.fx.busIssues) {
        EXPECT_EQ(issue.sectors, 128u);
        EXPECT_NE(issue.flags & KX_IOC_FLAG_WRITE, 0u);
    }
    t.CheckMembers();
    // The stripe's lines end without data: nothing stale can be served from them.
    for (uint64_t line : {0u, 128u}) {
        const KX_CACHE_TAG* tag = t.FindLine(line);
        if (tag != nullptr) {
            EXPECT_EQ(tag->Image.Buffer[0], 0u);
            EXPECT_FALSE(FlushTest::Dirty(tag));
        }
    }
    t.Finish();
}

// A stripe whose data is all valid in the cache, two units dirty: reconstruct write, no read.
TEST(FlushRoutes, AStripeValidInTheCacheIsReconstructedWithoutReads)
{
    FlushTest t;
    t.Build(4, 1, 512);
    t.FillReference();
    t.LayDown();
    t.CleanCache(0, 128);
    t.CleanCache(128, 128);
    t.CleanCache(256, 128);
    t.DirtyWrite(10, 20);
    t.DirtyWrite(300, 5);
    t.fx.busIssues.clear();
    t.FlushAll();
    EXPECT_EQ(t.Reads(), 0u);
    EXPECT_EQ(t.Writes(), 3u);
    t.CheckMembers();
    t.Finish();
}

// Each member in turn absent from the start: every kind of dirty stripe is flushed so that the
// missing member's data, rebuilt from the survivors, is the reference.
TEST(FlushDegraded, EachMemberAbsent)
{
    for (const Shape& s :
         {Shape{"N3", 3, 1, 512}, Shape{"N4_4K", 4, 1, 4096}, Shape{"Raid50_2x4", 4, 2, 512}}) {
        for (uint32_t missing = 0; missing < s.members; ++missing) {
            for (Pattern pattern : {Pattern::WholeStripes, Pattern::SmallRanges, Pattern::Mixed}) {
                SCOPED_TRACE(std::string(s.name) + " missing " + std::to_string(missing) +
                             " pattern " + std::to_string(static_cast<int>(pattern)));
                FlushTest t;
                t.Build(s.members, s.spans, s.sectorSize);
                t.random.seed(missing * 13 + s.members);
                t.FillReference();
                t.LayDown();
                const uint32_t span = s.spans - 1;
                t.Element(span, missing)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
                t.device->State = KX_LD_STATE_CRITICAL;
                Dirty(t, pattern);
                t.FlushAll();
                EXPECT_FALSE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
                t.CheckMembers(static_cast<int>(missing), span);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                t.Finish();
            }
        }
    }
}

// A member that fails the flush's I/O: it is marked, the flush succeeds through the others,
// and the survivors with their parity hold the reference.
TEST(FlushFailures, AMemberFailingMidFlushLosesNothing)
{
    for (Pattern pattern : {Pattern::WholeStripes, Pattern::SmallRanges, Pattern::Mixed}) {
        for (uint32_t failing = 0; failing < 4; ++failing) {
            SCOPED_TRACE(std::to_string(static_cast<int>(pattern)) + " failing " +
                         std::to_string(failing));
            FlushTest t;
            t.Build(4, 1, 512);
            t.PrepareMemberErrors();
            t.random.seed(failing + 100);
            t.FillReference();
            t.LayDown();
            Dirty(t, pattern);
            kxtest::FakeDisk& disk = t.Member(0, failing);
            disk.InjectError(0, disk.sectors, KX_STATUS_IO_ERROR);
            t.FlushAll();
            EXPECT_NE(t.Element(0, failing)->Flags & KX_ELEMENT_FAILED, 0u);
            EXPECT_FALSE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
            t.CheckMembers(static_cast<int>(failing), 0);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            t.ReturnCommitBlock();
            t.Finish();
        }
    }
}

// A flush that wrote a stripe without a failed member leaves its lines dirty until that failure
// is committed: a crash before would bring the member back as current, with what it held
// before the flush, while the lines were already clean. Every route, each member in turn.
TEST(FlushFailures, LinesAMemberMissedStayDirtyUntilItsFailureIsCommitted)
{
    for (Pattern pattern : {Pattern::WholeStripes, Pattern::SmallRanges, Pattern::Mixed}) {
        for (uint32_t failing = 0; failing < 4; ++failing) {
            SCOPED_TRACE(std::to_string(static_cast<int>(pattern)) + " failing " +
                         std::to_string(failing));
            FlushTest t;
            t.Build(4, 1, 512);
            t.PrepareUncommittedFailures();
            t.random.seed(failing + 100);
            t.FillReference();
            t.LayDown();
            Dirty(t, pattern);
            kxtest::FakeDisk& disk = t.Member(0, failing);
            disk.InjectError(0, disk.sectors, KX_STATUS_IO_ERROR);
            t.FlushAll();
            EXPECT_EQ(t.Element(0, failing)->Flags, KX_ELEMENT_FAILED) << "not yet committed";
            EXPECT_NE(KX_Raid5FlushCount, 0u) << "the flushes hold their lines";
            t.CommitNow();
            EXPECT_EQ(t.Element(0, failing)->Flags, KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED);
            EXPECT_EQ(KX_Raid5FlushCount, 0u);
            t.FlushAll();
            EXPECT_FALSE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
            t.CheckMembers(static_cast<int>(failing), 0);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            disk.errors.clear();
            KX_ErrorCommitPending[3] = 0;
            t.ReturnCommitBlock();
            t.Finish();
        }
    }
}

// A medium error on the read of a dirty member: the member is not marked and the stripe is
// flushed by rebuilding that member's old content instead.
TEST(FlushFailures, AMediumErrorOnAReadIsRebuiltAround)
{
    FlushTest t;
    t.Build(4, 1, 512);
    t.PrepareMemberErrors();
    t.FillReference();
    t.LayDown();
    // Logical 40..47: row 0, data column 1 (parity on column 0).
    t.DirtyWrite(40, 8);
    kxtest::FakeDisk& disk = t.Member(0, 1);
    disk.InjectError(t.Element(0, 1)->DataStart + 40, 8, KX_STATUS_MEDIUM_ERROR);
    disk.healOnWrite = true;
    t.FlushAll();
    EXPECT_EQ(t.Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u);
    t.CheckMembers();
    t.ReturnCommitBlock();
    t.Finish();
}

// A partly dirty line flushed by the reconstruct write while the reads of two members meet
// medium errors: the stripe is repaired sector by sector and written. Sectors bad on one member
// each (two units, or one unit and then the old parity under its rebuild) are rebuilt and
// rewritten (event 1130 each) and the line reaches the members; a sector bad on two members
// loses the stripe for the flush, with event 1048 for the line given up and nothing written.
// Row 0: parity on column 0, units 0, 1, 2 on columns 1, 2, 3; the dirty sectors 40..47 make
// the flush read sub-block 32..63 of each unit.
TEST(FlushFailures, MediumErrorsOnTwoMembersAreRepairedSectorBySector)
{
    struct Bad {
        uint32_t column;
        uint32_t sector; // member sector from the element's data start
    };
    struct Case {
        const char* name;
        Bad first;
        Bad second;
        bool lost;
    };
    const Case cases[] = {
        {"two clean units", {2, 50}, {3, 35}, false},
        {"the dirty unit and a clean one", {1, 60}, {2, 33}, false},
        {"a clean unit and the old parity under its rebuild", {2, 50}, {0, 41}, false},
        {"one sector on two units", {2, 50}, {3, 50}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlushTest t;
        t.Build(4, 1, 512);
        t.PrepareMemberErrors();
        t.device->Options |= KX_OPTION_RECONSTRUCT_WRITES;
        t.FillReference();
        t.LayDown();
        const std::vector<uint8_t> before = t.reference;
        t.DirtyWrite(40, 8);
        for (const Bad& b : {c.first, c.second}) {
            kxtest::FakeDisk& disk = t.Member(0, b.column);
            disk.healOnWrite = true;
            disk.InjectError(t.Element(0, b.column)->DataStart + b.sector, 1,
                             KX_STATUS_MEDIUM_ERROR);
        }
        t.FlushAll();
        uint32_t rewrites = 0;
        for (const auto& event : t.fx.events) {
            rewrites += event.code == 1130 ? 1 : 0;
        }
        for (const Bad& b : {c.first, c.second}) {
            EXPECT_EQ(t.Element(0, b.column)->Flags & KX_ELEMENT_FAILED, 0u)
                << "a medium error is no member failure";
        }
        if (c.lost) {
            EXPECT_TRUE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST)) << "the dropped line is told";
            EXPECT_EQ(rewrites, 0u);
            // Nothing was written: the members hold the stripe as it was.
            t.reference = before;
            t.CheckMembers();
        } else {
            EXPECT_FALSE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
            EXPECT_EQ(rewrites, 2u) << "each bad sector rewritten once";
            for (const Bad& b : {c.first, c.second}) {
                EXPECT_TRUE(t.Member(0, b.column).errors.empty()) << "column " << b.column;
            }
            t.CheckMembers();
            HostRequest* read = t.Read(0, 384, 512);
            ASSERT_EQ(t.RunOne(read), KX_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(read->data->data(), t.reference.data(), 384 * 512), 0);
        }
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        for (const Bad& b : {c.first, c.second}) {
            t.Member(0, b.column).errors.clear();
        }
        t.ReturnCommitBlock();
        t.Finish();
    }
}

// Two members failing: the stripe cannot be written; the dirty data is given up with event
// 1048 and no line is left dirty or locked.
TEST(FlushFailures, TwoFailingMembersDropTheDataWithItsEvent)
{
    FlushTest t;
    t.Build(4, 1, 512);
    t.PrepareMemberErrors();
    t.FillReference();
    t.LayDown();
    t.DirtyWrite(0, 128);
    t.DirtyWrite(128, 128);
    t.DirtyWrite(256, 128);
    for (uint32_t c : {1u, 2u}) {
        kxtest::FakeDisk& disk = t.Member(0, c);
        disk.InjectError(0, disk.sectors, KX_STATUS_IO_ERROR);
    }
    t.FlushAll();
    EXPECT_TRUE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
    t.ReturnCommitBlock();
    t.Finish();
}

// A line that needs more buffers than the pool will ever hold: each try counts as a failed
// flush, and after the last the data is given up with its event (no endless retry, no crash).
TEST(FlushFailures, AStripeTheBufferPoolCannotHoldIsGivenUpAfterItsTries)
{
    FlushTest t(nullptr, 24);
    t.Build(8, 1, 512);
    t.FillReference();
    t.LayDown();
    t.device->Options |= KX_OPTION_RECONSTRUCT_WRITES;
    t.DirtyWrite(0, 128); // four pieces x 8 members: 32 buffers
    t.FlushAll();
    EXPECT_TRUE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
    EXPECT_EQ(KX_Raid5FlushCount, 0u);
    t.Finish();
}

} // namespace

namespace {

// What a crash leaves: the DATA region and the disks, and what the host was told is written.
struct Crash {
    std::vector<uint8_t> nv;
    std::vector<std::vector<uint8_t>> disks;
    std::vector<uint8_t> reference;
    uint32_t parityTraces = 0; // parity lines dirty at the crash
};

// Dirty lines, then a flush stopped once parity commits are open and only some member writes
// have landed (the members answer after different delays).
Crash CrashMidFlush(const Shape& s, Pattern pattern, uint32_t seed)
{
    FlushTest before;
    before.Build(s.members, s.spans, s.sectorSize);
    before.random.seed(seed);
    before.FillReference();
    before.LayDown();
    Dirty(before, pattern);
    for (size_t i = 0; i < before.memberDisks[0].size(); ++i) {
        before.memberDisks[0][i]->delayMs = 1 + 3 * static_cast<uint32_t>(i);
    }
    before.Flushing(true);
    KX_FlushDirtyTags();
    before.fx.Drain();
    for (int ms = 0; ms < 1000 && KX_WriteHoleWindowCount == 0; ++ms) {
        before.fx.AdvanceMs(1);
    }
    EXPECT_NE(KX_WriteHoleWindowCount, 0u) << "no flush reached its parity commit";
    before.fx.AdvanceMs(2);
    Crash crash{before.fx.NvImage(), {}, before.reference, 0};
    for (kxtest::FakeDisk* disk : before.memberDisks[0]) {
        crash.disks.push_back(disk->bytes);
    }
    for (uint32_t b = 0; b < KX_CACHE_TAG_HASH_BUCKETS; ++b) {
        for (KX_CACHE_TAG* tag = KX_CacheTagHash[b]; tag != nullptr; tag = tag->HashNext) {
            if ((tag->Image.Handle & 0x8000) != 0 && FlushTest::Dirty(tag)) {
                crash.parityTraces += 1;
            }
        }
    }
    // The machine stops at once: nothing more is written, nothing handed back.
    before.finished = true;
    KX_LogicalDevices[3] = nullptr;
    before.devices.clear();
    return crash;
}

// The core that starts over the crash's NV memory and disks.
void Restart(FlushTest& after, const Shape& s, const Crash& crash)
{
    after.Build(s.members, s.spans, s.sectorSize);
    after.reference = crash.reference;
    for (size_t i = 0; i < after.memberDisks[0].size(); ++i) {
        after.memberDisks[0][i]->bytes = crash.disks[i];
    }
    KX_CacheCheckRestoredLines();
}

uint32_t DirtyParityLines()
{
    uint32_t n = 0;
    for (uint32_t b = 0; b < KX_CACHE_TAG_HASH_BUCKETS; ++b) {
        for (KX_CACHE_TAG* tag = KX_CacheTagHash[b]; tag != nullptr; tag = tag->HashNext) {
            n += (tag->Image.Handle & 0x8000) != 0 && FlushTest::Dirty(tag) ? 1 : 0;
        }
    }
    return n;
}

const Shape kCrashShapes[] = {{"N4", 4, 1, 512}, {"N3_4K", 3, 1, 4096}, {"Raid50_2x4", 4, 2, 512}};

// A crash between parity commits and the end of their flushes, a restart over the same NV
// memory and disks: the parity traces come back, the next flushes repair the stripes, and
// every acknowledged write is where the model puts it with every row's parity right.
TEST(FlushCrash, ACrashMidFlushIsRepairedAfterTheRestart)
{
    for (const Shape& s : kCrashShapes) {
        for (Pattern pattern : {Pattern::WholeStripes, Pattern::SmallRanges, Pattern::Mixed}) {
            SCOPED_TRACE(std::string(s.name) + " pattern " +
                         std::to_string(static_cast<int>(pattern)));
            const Crash crash = CrashMidFlush(s, pattern, 40 + static_cast<uint32_t>(pattern));
            ASSERT_GT(crash.parityTraces, 0u);
            FlushTest after(&crash.nv);
            Restart(after, s, crash);
            EXPECT_EQ(DirtyParityLines(), crash.parityTraces);
            after.FlushAll();
            EXPECT_EQ(DirtyParityLines(), 0u);
            EXPECT_FALSE(after.EventPosted(KX_EVENT_CACHE_DATA_LOST));
            after.CheckMembers();
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            after.Finish();
        }
    }
}

// After the restart the host writes again into lines of a stripe whose flush was cut off,
// before that stripe is flushed: the cached parity no longer matches the cached data, and the
// repair must not write it as it is.
TEST(FlushCrash, LinesWrittenAgainAfterTheRestartStillGetTheirParity)
{
    const Shape s{"N4", 4, 1, 512};
    const Crash crash = CrashMidFlush(s, Pattern::Mixed, 77);
    ASSERT_GT(crash.parityTraces, 0u);
    FlushTest after(&crash.nv);
    Restart(after, s, crash);
    const uint64_t stripe = 3 * after.unit;
    uint32_t rewritten = 0;
    for (uint64_t start = 0; start < after.device->Capacity; start += stripe) {
        if (FlushTest::Dirty(after.FindLine(start, 0x8003))) {
            const uint64_t line = start + after.random() % 3 * after.unit;
            const uint32_t first = static_cast<uint32_t>(after.random() % after.unit);
            after.DirtyWrite(line + first, std::min<uint32_t>(20, after.unit - first));
            rewritten += 1;
        }
    }
    ASSERT_GT(rewritten, 0u);
    after.FlushAll();
    after.CheckMembers();
    after.Finish();
}

// A member lost in the crash: the parity the cache kept stands in for it, and what it held is
// rebuilt from the survivors as the host wrote it.
TEST(FlushCrash, AMemberLostInTheCrashIsRecoveredFromTheCachedParity)
{
    for (const Shape& s : kCrashShapes) {
        for (uint32_t missing = 0; missing < s.members; ++missing) {
            SCOPED_TRACE(std::string(s.name) + " missing " + std::to_string(missing));
            const Crash crash = CrashMidFlush(s, Pattern::Mixed, 90 + missing);
            ASSERT_GT(crash.parityTraces, 0u);
            FlushTest after(&crash.nv);
            Restart(after, s, crash);
            const uint32_t span = s.spans - 1;
            after.Element(span, missing)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
            after.device->State = KX_LD_STATE_CRITICAL;
            after.FlushAll();
            EXPECT_EQ(DirtyParityLines(), 0u);
            after.CheckMembers(static_cast<int>(missing), span);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            after.Finish();
        }
    }
}

// A full-stripe write that is not held as write-back data, over lines whose dirty data holds
// most of a small cache: the buffers it needs come back only when those lines are flushed,
// which its own locks would forbid. It lets go of them while it waits, the flusher writes the
// lines, and the write goes on; the members end up with the newer data.
TEST(FlushWaits, AStripeWriteNeverWaitsForBuffersWhileHoldingDirtyLines)
{
    FlushTest t(nullptr, 24);
    t.Build(4, 1, 512);
    t.ReserveSplitChildren(10);
    t.FillReference();
    t.LayDown();
    for (uint32_t i = 0; i < 3; ++i) {
        t.DirtyWrite(uint64_t{i} * t.unit, t.unit);
    }
    t.device->CachePolicy &= ~KX_CACHE_POLICY_WRITE_BACK;
    t.Flushing(true);
    HostRequest* w = t.Write(0, 3 * t.unit, t.ss, t.random, &t.reference);
    EXPECT_EQ(t.RunOne(w), KX_STATUS_SUCCESS);
    t.FlushAll();
    t.CheckMembers();
    t.Finish();
}

// Dirty lines of parity arrays holding most of a small pool: each stripe flush wants 12 of
// its 24 buffers (three members, four pieces) and, short of them, lets go of its locks and
// tries again every 10 ms. Two ways got there without a check: write-back hits on clean lines
// the host had read (they take no new buffer, but put the line's out of reach until a
// flush), and host reads of dirty lines, which bring in the lines' other sub-blocks. Left
// alone, dirty lines held 16 buffers and the flushes waited for ever. Writes must leave the
// flushes their reserve, and a waiting flush must give back what its lines hold clean.
TEST(FlushWaits, DirtyLinesNeverHoldTheBuffersTheirStripeFlushesNeed)
{
    struct Case {
        const char* name;
        uint32_t spans;
        uint32_t sectorSize;
        bool readFirst; // the host reads the lines before it writes them, or after
    };
    for (const Case& c : {Case{"RAID5, hits on read lines", 1, 512, true},
                          Case{"RAID5 4K, hits on read lines", 1, 4096, true},
                          Case{"RAID50, hits on read lines", 2, 512, true},
                          Case{"RAID5, dirty lines read", 1, 512, false},
                          Case{"RAID5 4K, dirty lines read", 1, 4096, false},
                          Case{"RAID50, dirty lines read", 2, 512, false}}) {
        SCOPED_TRACE(c.name);
        FlushTest t(nullptr, 24);
        KX_ReadAheadEnabled = 0;
        t.Build(3, c.spans, c.sectorSize);
        t.ReserveSplitChildren(10);
        t.FillReference();
        t.LayDown();
        const uint32_t lines = 4;
        std::vector<HostRequest*> requests;
        auto read = [&] {
            for (uint32_t i = 0; i < lines; ++i) {
                requests.push_back(t.Read(uint64_t{i} * t.unit, t.unit, t.ss));
                t.Issue(requests.back());
                t.RunUntilIdle();
            }
        };
        if (c.readFirst) {
            read();
            ASSERT_EQ(KX_CleanLru.Buffers, 4 * lines);
        }
        auto write = [&](uint64_t lba, uint32_t count) {
            requests.push_back(t.Write(lba, count, t.ss, t.random, &t.reference));
            t.Issue(requests.back());
            t.RunUntilIdle();
        };
        // Either way the stripe's flush spans the line's four pieces, and no stripe is dirty
        // whole (which would take a full-stripe write and four buffers). Over read lines, all
        // but the last sector: no sub-block is left clean for a waiting flush to give back.
        for (uint32_t i = 0; i < lines; ++i) {
            const uint64_t line = uint64_t{i} * t.unit;
            if (c.readFirst) {
                write(line, t.unit - 1);
            } else {
                write(line, 1);
                write(line + t.unit - 1, 1);
            }
        }
        if (!c.readFirst) {
            read();
        }
        t.Flushing(true);
        KX_FlushDirtyTags();
        const bool idle = t.RunToRest();
        ASSERT_TRUE(idle) << "a stripe flush waits for buffers for ever";
        for (const HostRequest* r : requests) {
            EXPECT_EQ(r->completions, 1u);
            EXPECT_EQ(r->status, KX_STATUS_SUCCESS);
        }
        // What the reads after the writes returned: the newest data.
        for (const HostRequest* r : requests) {
            if (!c.readFirst && (r->ioc->Flags & KX_IOC_FLAG_READ) != 0) {
                EXPECT_EQ(std::memcmp(r->data->data(), &t.reference[r->ioc->Lba * t.ss],
                                      uint64_t{r->ioc->SectorCount} * t.ss),
                          0);
            }
        }
        t.FlushAll();
        t.CheckMembers();
        t.Finish();
    }
}

// A stripe flush short of buffers waits for ones that sit in the dirty lines of other stripes,
// clean sub-blocks a host read brought in beside their dirty data: only the flushes of those
// stripes give them back. When the pass that started the waiting flush started no other (one
// line a pass, or a pass cut short after a full-stripe write), no flush ended to start the
// next pass, and the waiting flush retried every 10 ms for ever. A waiting flush asks the
// flusher to go on with the other lines.
TEST(FlushWaits, AWaitingStripeFlushLetsTheOtherStripesFlush)
{
    struct Case {
        const char* name;
        uint32_t sectorSize;
        uint32_t sorted;
    };
    for (const Case& c : {Case{"in LBA order", 4096, 1}, Case{"oldest first", 4096, 0},
                          Case{"in LBA order, 512-byte sectors", 512, 1}}) {
        SCOPED_TRACE(c.name);
        const uint32_t savedSorted = KX_SortedDirtyFlush;
        const uint32_t savedPerPass = KX_FlushTagsPerPass;
        KX_SortedDirtyFlush = c.sorted;
        FlushTest t(nullptr, 24);
        KX_ReadAheadEnabled = 0;
        t.Build(3, 1, c.sectorSize);
        t.ReserveSplitChildren(10);
        t.FillReference();
        t.LayDown();
        std::vector<HostRequest*> requests;
        auto run = [&](HostRequest* r) {
            requests.push_back(r);
            t.Issue(r);
            t.RunUntilIdle();
        };
        // Stripes of two lines. The first and last sector of lines 0 to 3 (four dirty
        // sub-blocks a stripe, no stripe dirty whole: its flush wants 12 buffers), the first
        // of line 4; then lines 2 to 4 are read, which puts seven clean sub-blocks beside the
        // dirty ones. 24 - 9 dirty - 7 leaves 8 free: the first stripe's flush must wait.
        for (uint32_t i = 0; i < 4; ++i) {
            const uint64_t line = uint64_t{i} * t.unit;
            run(t.Write(line, 1, t.ss, t.random, &t.reference));
            run(t.Write(line + t.unit - 1, 1, t.ss, t.random, &t.reference));
        }
        run(t.Write(4 * uint64_t{t.unit}, 1, t.ss, t.random, &t.reference));
        for (uint32_t i = 2; i < 5; ++i) {
            run(t.Read(uint64_t{i} * t.unit, t.unit, t.ss));
        }
        ASSERT_EQ(KX_FreeBufferCount + KX_CleanLru.Buffers, 8u);
        KX_FlushTagsPerPass = 1;
        t.Flushing(true);
        KX_FlushDirtyTags();
        const bool idle = t.RunToRest();
        KX_FlushTagsPerPass = savedPerPass;
        EXPECT_TRUE(idle) << "a stripe flush waits for buffers for ever";
        EXPECT_EQ(KX_DirtyLru.Entries, 0u);
        for (const HostRequest* r : requests) {
            EXPECT_EQ(r->completions, 1u);
            EXPECT_EQ(r->status, KX_STATUS_SUCCESS);
            // The reads of dirty lines returned the newest data.
            if ((r->ioc->Flags & KX_IOC_FLAG_READ) != 0) {
                EXPECT_EQ(std::memcmp(r->data->data(), &t.reference[r->ioc->Lba * t.ss],
                                      uint64_t{r->ioc->SectorCount} * t.ss),
                          0);
            }
        }
        KX_SortedDirtyFlush = savedSorted;
        if (!idle) {
            // The waiting flush would keep the fixture from ever coming to rest.
            t.finished = true;
            continue;
        }
        t.FlushAll();
        t.CheckMembers();
        t.Finish();
    }
}

// A write-back write over more lines than the pool leaves above its reserve, with ten of the 24
// buffers dirty already: its last pieces wait for buffers, and the flush pass they start comes
// while its first pieces still hold their lines. Those pieces then make the lines dirty; a pass
// must follow, or the write waits for ever with nothing under way.
TEST(FlushWaits, AWriteWaitingAboveTheReserveHasItsOwnFirstPiecesFlushed)
{
    for (const uint32_t sectorSize : {4096u, 512u}) {
        SCOPED_TRACE(sectorSize);
        FlushTest t(nullptr, 24);
        KX_ReadAheadEnabled = 0;
        t.Build(3, 1, sectorSize);
        t.ReserveSplitChildren(10);
        t.FillReference();
        t.LayDown();
        // Lines 0 and 1 whole and the second half of line 2, with the flusher held.
        for (const auto& [lba, count] :
             {std::pair{0u, 2 * t.unit}, std::pair{2 * t.unit + t.unit / 2, t.unit / 2}}) {
            EXPECT_EQ(t.RunOne(t.Write(lba, count, t.ss, t.random, &t.reference)),
                      KX_STATUS_SUCCESS);
        }
        t.Flushing(true);
        HostRequest* w = t.Write(3 * t.unit + t.unit / 4, 4 * t.unit, t.ss, t.random, &t.reference);
        t.Issue(w);
        t.RunToRest();
        ASSERT_EQ(w->completions, 1u) << "the write waits for ever";
        EXPECT_EQ(w->status, KX_STATUS_SUCCESS);
        t.FlushAll();
        t.CheckMembers();
        t.Finish();
    }
}

// A stripe flush short of buffers gives its lines' clean sub-blocks back to the pool and tries
// again every 10 ms. A degraded read of another stripe, queued for fewer buffers than the
// flush wants, can run on what came back; it must be woken then, since each later round of
// the flush finds nothing more to give back and wakes nobody. Here the read wants 6 (three
// members, two pieces), the flush 12, and the rest of the pool is held elsewhere until the
// read has ended.
TEST(FlushWaits, ADegradedReadRunsOnTheBuffersAWaitingStripeFlushGivesBack)
{
    FlushTest t(nullptr, 24);
    KX_ReadAheadEnabled = 0;
    t.Build(3, 1, 4096);
    t.ReserveSplitChildren(10);
    t.FillReference();
    t.LayDown();
    // Stripe 0: a dirty piece at the end of line 0 and at the start of line 1, the other six
    // pieces clean. Its flush spans all four pieces.
    t.CleanCache(0, 12);
    t.DirtyWrite(12, 4);
    t.CleanCache(20, 12);
    t.DirtyWrite(16, 4);
    ASSERT_EQ(KX_FreeBufferCount, 16u);
    // The member of stripe 1's first unit fails: the read below rebuilds, and the stripe 0
    // flush is a reconstruct write of every member.
    const uint32_t missing = iotest::ModelParityPlace(t.shape, 2 * uint64_t{t.unit}).column;
    t.Element(0, missing)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    t.device->State = KX_LD_STATE_CRITICAL;
    KX_SG_CHUNK held{};
    held.MemoryId = KX_DataMemoryId;
    held.Kind = KX_SG_KIND_POOL;
    ASSERT_EQ(KX_FillBufferList(&held, 14, 0), 1u);
    ASSERT_EQ(KX_FreeBufferCount, 2u);
    HostRequest* read = t.Read(2 * uint64_t{t.unit}, 8, t.ss);
    t.Issue(read);
    t.RunUntilIdle();
    ASSERT_EQ(read->completions, 0u) << "the read was not short of buffers";
    t.Flushing(true);
    KX_FlushDirtyTags();
    t.RunToRest();
    EXPECT_EQ(read->completions, 1u) << "the read waits beside free buffers";
    KX_ReturnBufferList(&held);
    ASSERT_TRUE(t.RunToRest()) << "a stripe flush waits for buffers for ever";
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), &t.reference[2 * uint64_t{t.unit} * t.ss], 8 * t.ss),
              0);
    t.FlushAll();
    t.CheckMembers(static_cast<int>(missing));
    t.Finish();
}

// The same wait, with nothing for the flush to give back: its lines hold dirty sub-blocks only.
// A degraded read of another stripe holds that stripe's locks, among them a clean line with
// four buffers, while it is short of its own twelve. Held locked, those four come back to no
// one; with them the read itself could run, or the flush (twelve too), which frees its own.
// The read must let go of its lines while it waits, or neither ever moves.
TEST(FlushWaits, ADegradedReadShortOfBuffersLetsGoOfTheCleanLinesAStripeFlushNeeds)
{
    FlushTest t(nullptr, 24);
    KX_ReadAheadEnabled = 0;
    t.Build(3, 1, 4096);
    t.ReserveSplitChildren(10);
    t.FillReference();
    t.LayDown();
    // Stripe 0: the last piece of line 0 and the first of line 1 dirty, nothing else cached;
    // its flush spans all four pieces.
    t.DirtyWrite(12, 4);
    t.DirtyWrite(16, 4);
    // Stripe 1: its second unit clean in the cache, the member of its first unit failed.
    t.CleanCache(3 * uint64_t{t.unit}, t.unit);
    ASSERT_EQ(KX_FreeBufferCount, 18u);
    const uint32_t missing = iotest::ModelParityPlace(t.shape, 2 * uint64_t{t.unit}).column;
    t.Element(0, missing)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    t.device->State = KX_LD_STATE_CRITICAL;
    KX_SG_CHUNK held{};
    held.MemoryId = KX_DataMemoryId;
    held.Kind = KX_SG_KIND_POOL;
    ASSERT_EQ(KX_FillBufferList(&held, 8, 0), 1u);
    ASSERT_EQ(KX_FreeBufferCount, 10u);
    // A whole unit of the failed member: the rebuild wants three members x four pieces.
    HostRequest* read = t.Read(2 * uint64_t{t.unit}, t.unit, t.ss);
    t.Issue(read);
    t.fx.Drain();
    ASSERT_EQ(read->completions, 0u) << "the read was not short of buffers";
    t.Flushing(true);
    KX_FlushDirtyTags();
    t.RunToRest();
    EXPECT_EQ(read->completions, 1u) << "the read and the stripe flush wait for each other";
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), &t.reference[2 * uint64_t{t.unit} * t.ss],
                          uint64_t{t.unit} * t.ss),
              0);
    KX_ReturnBufferList(&held);
    ASSERT_TRUE(t.RunToRest()) << "a stripe flush waits for buffers for ever";
    t.FlushAll();
    t.CheckMembers(static_cast<int>(missing));
    t.Finish();
}

// Where LayDownWriteHoleTrace put the dirty data run.
struct WriteHoleTrace {
    uint32_t first;
    uint32_t count;
    uint64_t lba;
};

// Builds the shape and lays down the state a crash leaves inside a flush's write-hole window:
// a data line of unit 1 dirty in the cache with its new sectors not yet on its member, and the
// stripe's parity line dirty with the new parity, which did reach the parity member.
static WriteHoleTrace LayDownWriteHoleTrace(FlushTest& t, const Shape& s, uint32_t seed)
{
    t.Build(s.members, s.spans, s.sectorSize);
    t.ReserveSplitChildren(100);
    t.random.seed(seed);
    t.FillReference();
    t.LayDown();
    // Row 0: parity on column 0, unit 0 on column 1, unit 1 on column 2.
    const uint32_t first = t.unit / 8;
    const uint32_t count = t.unit / 8;
    const uint64_t lba = t.unit + first;
    std::vector<uint8_t> parity(uint64_t{count} * t.ss);
    std::memcpy(parity.data(), t.MemberSector(0, 0, first), parity.size());
    for (size_t b = 0; b < parity.size(); ++b) {
        parity[b] ^= t.reference[lba * t.ss + b];
    }
    t.DirtyWrite(lba, count);
    for (size_t b = 0; b < parity.size(); ++b) {
        parity[b] ^= t.reference[lba * t.ss + b];
    }
    t.Cache(first, count, parity.data(), true, 0x8003);
    std::memcpy(t.MemberSector(0, 0, first), parity.data(), parity.size());
    return WriteHoleTrace{first, count, lba};
}

// The state a crash leaves inside a flush's write-hole window, laid down by hand: a data line
// dirty in the cache with its new sectors not yet on its member, the stripe's parity line dirty
// with the new parity, which did reach the parity member. A member of another unit is lost.
// Until the stripe is repaired its parity on the members is newer than its data, so a
// degraded read or a stripe write that used it would rebuild garbage: each waits for the
// repair, and every read returns what the host wrote.
TEST(FlushCrash, RequestsBeforeTheRepairWaitForIt)
{
    for (const Shape& s : {Shape{"N4", 4, 1, 512}, Shape{"N3_4K", 3, 1, 4096}}) {
        for (const bool write : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (write ? " write" : " read"));
            FlushTest t;
            const WriteHoleTrace trace =
                LayDownWriteHoleTrace(t, s, s.members * 3 + (write ? 1 : 0));
            const uint32_t first = trace.first;
            const uint32_t count = trace.count;
            const uint64_t lba = trace.lba;
            t.Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
            t.device->State = KX_LD_STATE_CRITICAL;
            // The flusher stays off: only the requests can bring the repair about.
            t.Flushing(false);
            if (write) {
                // Without write-back a write into unit 1 takes a stripe machine.
                t.device->CachePolicy &= ~KX_CACHE_POLICY_WRITE_BACK;
                HostRequest* w = t.Write(lba + count, count, t.ss, t.random, &t.reference);
                ASSERT_EQ(t.RunOne(w), KX_STATUS_SUCCESS);
            }
            for (const auto& [at, n] :
                 {std::pair<uint64_t, uint32_t>{0, t.unit}, {first, count}, {t.unit - 2, 4}}) {
                HostRequest* read = t.Read(at, n, t.ss);
                ASSERT_EQ(t.RunOne(read), KX_STATUS_SUCCESS) << at;
                EXPECT_EQ(
                    std::memcmp(read->data->data(), &t.reference[at * t.ss], uint64_t{n} * t.ss), 0)
                    << "read at " << at;
            }
            t.FlushAll();
            EXPECT_EQ(DirtyParityLines(), 0u);
            t.CheckMembers(1, 0);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            t.Finish();
        }
    }
}

// The same trace, and host writes acknowledged from the cache before the stripe is repaired:
// into the dirty range the trace covers, beside it, and into the unit of the member that is
// (or will be) lost. Such a write takes no parity lock, so unless it waits for the repair the
// cached parity, which knows nothing of it, is what the repair writes, and the lost member's
// data rebuilt from the others is wrong. Also with the member lost only after the writes.
TEST(FlushCrash, WriteBackWritesBeforeTheRepairWaitForIt)
{
    for (const Shape& s : {Shape{"N4", 4, 1, 512}, Shape{"N3_4K", 3, 1, 4096}}) {
        for (const bool lostFirst : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (lostFirst ? " lost first" : " lost after"));
            FlushTest t;
            const WriteHoleTrace trace =
                LayDownWriteHoleTrace(t, s, s.members * 5 + (lostFirst ? 1 : 0));
            const uint32_t first = trace.first;
            const uint32_t count = trace.count;
            const uint64_t lba = trace.lba;
            auto lose = [&] {
                t.Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
                t.device->State = KX_LD_STATE_CRITICAL;
            };
            if (lostFirst) {
                lose();
            }
            t.Flushing(false);
            const std::pair<uint64_t, uint32_t> writes[] = {
                {lba + count / 2, count},    // over the trace's dirty range and past it
                {t.unit + t.unit - 2, 2},    // elsewhere in the trace's line
                {first + 1, count},          // the lost member's unit
                {2 * t.unit - 1, t.unit / 2} // across units 1 and 2 (row 1 with 3 members)
            };
            for (const auto& [at, n] : writes) {
                HostRequest* w = t.Write(at, n, t.ss, t.random, &t.reference);
                ASSERT_EQ(t.RunOne(w), KX_STATUS_SUCCESS) << at;
            }
            if (!lostFirst) {
                lose();
            }
            for (const auto& [at, n] : writes) {
                HostRequest* read = t.Read(at, n, t.ss);
                ASSERT_EQ(t.RunOne(read), KX_STATUS_SUCCESS) << at;
                EXPECT_EQ(
                    std::memcmp(read->data->data(), &t.reference[at * t.ss], uint64_t{n} * t.ss), 0)
                    << "read before the flush at " << at;
            }
            t.FlushAll();
            EXPECT_EQ(DirtyParityLines(), 0u);
            EXPECT_FALSE(t.EventPosted(KX_EVENT_CACHE_DATA_LOST));
            t.CheckMembers(1, 0);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            const uint32_t all = 2 * t.unit * (s.members - 1);
            HostRequest* read = t.Read(0, all, t.ss);
            ASSERT_EQ(t.RunOne(read), KX_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(read->data->data(), &t.reference[0], uint64_t{all} * t.ss), 0);
            t.Finish();
        }
    }
}

} // namespace

namespace {

uint32_t g_rangeFlushes;
void CountRangeFlush(KX_IOC*)
{
    g_rangeFlushes += 1;
}

// The flush of a device's range (drain, deletion, management) runs parity lines through the
// same machines; it ends once, with every line written, and learns of a line it could not
// write.
TEST(FlushRange, AParityArrayRangeFlushReportsWhatItCouldNotWrite)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        FlushTest t;
        t.Build(4, 1, 512);
        t.PrepareMemberErrors();
        t.FillReference();
        t.LayDown();
        if (fail) {
            // One stripe, so that its flush alone can report the failure.
            t.DirtyWrite(0, 128);
            t.DirtyWrite(130, 20);
        } else {
            Dirty(t, Pattern::Mixed);
        }
        if (fail) {
            for (uint32_t c : {1u, 2u}) {
                kxtest::FakeDisk& disk = t.Member(0, c);
                disk.InjectError(0, disk.sectors, KX_STATUS_IO_ERROR);
            }
        }
        g_rangeFlushes = 0;
        KX_IOC* r = KX_GetIoc(nullptr);
        r->InUse = 1;
        r->Device = 3;
        r->Route = 0;
        r->Lba = 0;
        r->SectorCount = KX_IOC_WHOLE_DEVICE;
        r->Flags = KX_IOC_FLAG_WRITE;
        r->Callback = CountRangeFlush;
        KX_CacheFlushLogicalDevice(r);
        t.RunUntilIdle();
        EXPECT_EQ(g_rangeFlushes, 1u);
        EXPECT_EQ(KX_DirtyLru.Entries, 0u);
        if (fail) {
            EXPECT_EQ(r->Status, KX_STATUS_IO_ERROR);
        } else {
            EXPECT_EQ(r->Status, KX_STATUS_SUCCESS);
            t.CheckMembers();
        }
        KX_FreeIoc(r);
        t.ReturnCommitBlock();
        t.Finish();
    }
}

// The stripe pre-read: one unit of the parity member beside a read of a stripe's first unit,
// its block and buffers back when it ends; nothing when it cannot be had at once.
TEST(StripePreRead, ReadsTheParityUnitOfAStripeStartOnly)
{
    FlushTest t;
    t.Build(4, 1, 512);
    KX_IOC* record = KX_GetIoc(nullptr);
    record->InUse = 1;
    record->pLogicalDevice = t.device;
    record->DeviceKey = {3, 0};
    record->Device = 3;
    record->Flags = KX_IOC_FLAG_READ;
    const uint32_t iocs = KX_FreeIocCount;
    const uint32_t buffers = KX_FreeBufferCount;
    struct Case {
        uint64_t lba;
        uint32_t reads;
    };
    // Stripe 1 starts at 384 (row 1: parity on column 1).
    for (const Case& c : {Case{384, 1}, Case{0, 1}, Case{128, 0}, Case{390, 0}}) {
        SCOPED_TRACE(c.lba);
        t.fx.busIssues.clear();
        record->WorkLba = c.lba;
        KX_StartStripePreRead(record);
        t.RunUntilIdle();
        ASSERT_EQ(t.fx.busIssues.size(), c.reads);
        if (c.reads != 0) {
            const auto& issue = t.fx.busIssues[0];
            EXPECT_EQ(issue.sectors, 128u);
            EXPECT_NE(issue.flags & KX_IOC_FLAG_READ, 0u);
            const uint32_t parityColumn = static_cast<uint32_t>((c.lba / 384) % 4);
            EXPECT_EQ(issue.device, t.Member(0, parityColumn).device);
            EXPECT_EQ(issue.lba, t.Element(0, parityColumn)->DataStart + c.lba / 384 * 128);
        }
        EXPECT_EQ(KX_FreeIocCount, iocs);
        EXPECT_EQ(KX_FreeBufferCount, buffers);
    }
    // The parity member absent: no I/O, everything back at once.
    t.Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    t.fx.busIssues.clear();
    record->WorkLba = 384;
    KX_StartStripePreRead(record);
    EXPECT_TRUE(t.fx.busIssues.empty());
    EXPECT_EQ(KX_FreeIocCount, iocs);
    EXPECT_EQ(KX_FreeBufferCount, buffers);
    t.Element(0, 1)->Flags &= ~(KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED);
    // Three free buffers and no clean line to take them from: no pre-read.
    std::vector<KX_SG_CHUNK> chunks((KX_FreeBufferCount - 3) / KX_SG_CHUNK_ENTRIES + 1);
    uint32_t left = KX_FreeBufferCount - 3;
    for (KX_SG_CHUNK& chunk : chunks) {
        const uint32_t n = std::min(left, KX_SG_CHUNK_ENTRIES);
        if (n != 0) {
            ASSERT_EQ(KX_FillBufferList(&chunk, n, 0), 1u);
        }
        left -= n;
    }
    ASSERT_EQ(KX_FreeBufferCount, 3u);
    record->WorkLba = 384;
    KX_StartStripePreRead(record);
    EXPECT_TRUE(t.fx.busIssues.empty());
    EXPECT_EQ(KX_FreeBufferCount, 3u);
    for (KX_SG_CHUNK& chunk : chunks) {
        if (chunk.EntryCount != 0) {
            KX_ReturnBufferList(&chunk);
        }
    }
    KX_FreeIoc(record);
    t.Finish();
}

uint32_t g_bufferWaiterRuns;

// A request waiting for data buffers goes on as soon as a pre-read gives its buffers back,
// without waiting for the throttle's periodic wake.
TEST(StripePreRead, ItsEndWakesTheBufferWaiters)
{
    FlushTest t;
    t.Build(4, 1, 512);
    t.Member(0, 1).delayMs = 2; // stripe 1's parity member
    KX_IOC* record = KX_GetIoc(nullptr);
    record->InUse = 1;
    record->pLogicalDevice = t.device;
    record->DeviceKey = {3, 0};
    record->Device = 3;
    record->Flags = KX_IOC_FLAG_READ;
    record->WorkLba = 384;
    KX_StartStripePreRead(record);
    ASSERT_EQ(t.fx.busIssues.size(), 1u) << "the pre-read is out";
    std::vector<KX_SG_CHUNK> chunks(KX_FreeBufferCount / KX_SG_CHUNK_ENTRIES + 1);
    for (KX_SG_CHUNK& chunk : chunks) {
        const uint32_t n = std::min(KX_FreeBufferCount, KX_SG_CHUNK_ENTRIES);
        if (n != 0) {
            ASSERT_EQ(KX_FillBufferList(&chunk, n, 0), 1u);
        }
    }
    ASSERT_EQ(KX_FreeBufferCount, 0u);
    g_bufferWaiterRuns = 0;
    KX_IOC* waiter = KX_GetIoc(nullptr);
    waiter->InUse = 1;
    waiter->Callback = [](KX_IOC*) { g_bufferWaiterRuns += 1; };
    KX_SG_CHUNK wanted{};
    KX_GetDataMemoryBlocking(waiter, &wanted, 1, 0, nullptr);
    t.fx.Drain();
    ASSERT_EQ(g_bufferWaiterRuns, 0u) << "no buffer is free yet";
    t.fx.AdvanceMs(3); // the pre-read ends; the throttle's wake is far off
    t.fx.Drain();
    EXPECT_EQ(g_bufferWaiterRuns, 1u) << "woken by the pre-read's end";
    t.RunUntilIdle();
    if (wanted.EntryCount != 0) {
        KX_ReturnBufferList(&wanted);
    }
    for (KX_SG_CHUNK& chunk : chunks) {
        if (chunk.EntryCount != 0) {
            KX_ReturnBufferList(&chunk);
        }
    }
    KX_FreeIoc(waiter);
    KX_FreeIoc(record);
    t.Finish();
}

} // namespace
