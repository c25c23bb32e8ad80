// Mirror create and check regions over two- and three-way mirrors and RAID10, checked against
// the member images: after a create every copy holds the first copy's data; a check finds a
// copy that disagrees or cannot be read and rewrites the row from a good copy.

#include <algorithm>
#include <cstring>
#include <string>

#include "kx_logical_device.h"
#include "kx_status.h"
#include "region_fixture.h"

namespace {

using iotest::HostRequest;
using regiontest::RegionTest;

struct MirrorCase {
    const char* name;
    uint32_t spans;
    uint32_t members;
    uint32_t sectorSize;
};

class MirrorRegionBase : public RegionTest {
  protected:
    // The task as its start leaves it for a mirror partner (rows of one unit on several spans;
    // on one span Q / members sectors, at most 128 KiB, whole units).
    void Prepare(uint32_t kind)
    {
        StartTask(kind);
        transform->TargetMembers = shape.members;
        transform->TargetCopies = shape.spans == 1 ? shape.members : 1;
        uint64_t chunk = unit;
        if (shape.spans == 1) {
            const uint64_t q = ss == 4096 ? 64 : 512;
            const uint64_t g = ss == 4096 ? 32 : 256;
            chunk = (q / shape.members + unit - 1) / unit * unit;
            chunk = chunk > g ? g : chunk;
        }
        transform->ChunkSectors = static_cast<uint32_t>(chunk);
        transform->WriteSectors = static_cast<uint32_t>(chunk);
    }

    uint64_t Bytes() const
    {
        return shape.elementSectors * ss;
    }

    void CopyFirstToAll()
    {
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint32_t column = 1; column < shape.members; ++column) {
                std::memcpy(MemberSector(span, column, 0), MemberSector(span, 0, 0), Bytes());
            }
        }
    }

    std::vector<uint8_t> FirstCopies()
    {
        std::vector<uint8_t> all;
        for (uint32_t span = 0; span < shape.spans; ++span) {
            const uint8_t* p = MemberSector(span, 0, 0);
            all.insert(all.end(), p, p + Bytes());
        }
        return all;
    }

    // Every copy of every span holds what the first copy held before.
    void ExpectAllCopies(const std::vector<uint8_t>& first)
    {
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint32_t column = 0; column < shape.members; ++column) {
                ASSERT_EQ(
                    std::memcmp(MemberSector(span, column, 0), &first[span * Bytes()], Bytes()), 0)
                    << "span " << span << " copy " << column;
            }
        }
    }

    void NextCase()
    {
        EndTask();
        NextArray();
        fx.events.clear();
    }
};

class MirrorRegion : public MirrorRegionBase {};

const MirrorCase kCases[] = {
    {"two-way, 512", 1, 2, 512},        {"three-way, 512", 1, 3, 512},
    {"two-way, 4096", 1, 2, 4096},      {"RAID10 2 x 2, 512", 2, 2, 512},
    {"RAID10 3 x 3, 4096", 3, 3, 4096},
};

TEST_F(MirrorRegion, CreateCopiesTheFirstCopyToEveryOther)
{
    for (const MirrorCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Build(KX_LEVEL_MIRROR, c.spans, c.members, c.sectorSize, c.sectorSize == 4096 ? 96 : 768);
        Prepare(KX_TASK_CREATE);
        const std::vector<uint8_t> first = FirstCopies();
        // On one span, regions of a row and a half: the last row of each is a short one. Rows
        // of several spans are units, and regions whole units.
        const uint32_t region = transform->ChunkSectors * (c.spans == 1 ? 3 : 6) / 2;
        ASSERT_EQ(RunAll(KX_CreateRaid10NextRegion, region), KX_STATUS_SUCCESS);
        ExpectAllCopies(first);
        NextCase();
    }
}

TEST_F(MirrorRegion, CreateOfATwoWayMirrorReadsOnceAndWritesOnceARow)
{
    Build(KX_LEVEL_MIRROR, 1, 2, 512, 1024);
    Prepare(KX_TASK_CREATE);
    fx.busIssues.clear();
    ASSERT_EQ(RunRegion(KX_CreateRaid10NextRegion, 0, 4 * transform->ChunkSectors),
              KX_STATUS_SUCCESS);
    uint32_t reads = 0;
    uint32_t writes = 0;
    for (const auto& issue : fx.busIssues) {
        if ((issue.flags & KX_IOC_FLAG_WRITE) != 0) {
            writes += 1;
            EXPECT_EQ(issue.device, Member(0, 1).device);
        } else {
            reads += 1;
            EXPECT_EQ(issue.device, Member(0, 0).device);
        }
    }
    EXPECT_EQ(reads, 4u);
    EXPECT_EQ(writes, 4u);
}

TEST_F(MirrorRegion, CreateRewritesAFirstCopyMediumErrorAndCopiesTheRow)
{
    Build(KX_LEVEL_MIRROR, 1, 3, 512, 768);
    Prepare(KX_TASK_CREATE);
    Member(0, 0).healOnWrite = true;
    Member(0, 0).InjectError(Element(0, 0)->DataStart + 300, 2, KX_STATUS_MEDIUM_ERROR);
    fx.busIssues.clear();
    ASSERT_EQ(RunAll(KX_CreateRaid10NextRegion, 2 * transform->ChunkSectors), KX_STATUS_SUCCESS);
    EXPECT_TRUE(Member(0, 0).errors.empty()) << "the range was rewritten";
    // The copies agree with the first copy as it is now.
    ExpectAllCopies(FirstCopies());
}

TEST_F(MirrorRegion, CheckRewritesARowWhoseCopyDiffersInItsFifthSector)
{
    Build(KX_LEVEL_MIRROR, 1, 3, 512, 768);
    CopyFirstToAll();
    const std::vector<uint8_t> first = FirstCopies();
    Prepare(KX_TASK_CHECK);
    const uint64_t row = transform->ChunkSectors;
    MemberSector(0, 1, row + 5)[100] ^= 0xFF;
    ASSERT_EQ(RunAll(KX_CheckNextRegion, 2 * transform->ChunkSectors), KX_STATUS_SUCCESS);
    ExpectAllCopies(first);
    EXPECT_EQ(device->TaskCounter, 1u);
    ASSERT_EQ(EventCodes(), (std::vector<uint16_t>{1134, 1052}));
    EXPECT_EQ(fx.events[1].arguments[0], row + 5);
}

TEST_F(MirrorRegion, CheckRewritesFromAGoodCopyWhenTheFirstCopyDiffers)
{
    Build(KX_LEVEL_MIRROR, 1, 3, 512, 768);
    CopyFirstToAll();
    const std::vector<uint8_t> first = FirstCopies();
    Prepare(KX_TASK_CHECK);
    MemberSector(0, 0, 7)[3] ^= 0x10;
    ASSERT_EQ(RunAll(KX_CheckNextRegion, 3 * transform->ChunkSectors), KX_STATUS_SUCCESS);
    ExpectAllCopies(first);
    EXPECT_EQ(device->TaskCounter, 1u);
}

TEST_F(MirrorRegion, CheckRewritesARowACopyCannotRead)
{
    Build(KX_LEVEL_MIRROR, 2, 2, 4096, 96);
    CopyFirstToAll();
    const std::vector<uint8_t> first = FirstCopies();
    Prepare(KX_TASK_CHECK);
    Member(1, 1).healOnWrite = true;
    Member(1, 1).InjectError(Element(1, 1)->DataStart + 20, 1, KX_STATUS_MEDIUM_ERROR);
    ASSERT_EQ(RunAll(KX_CheckNextRegion, 4 * transform->ChunkSectors), KX_STATUS_SUCCESS);
    ExpectAllCopies(first);
    EXPECT_TRUE(Member(1, 1).errors.empty());
    EXPECT_EQ(device->TaskCounter, 1u);
}

TEST_F(MirrorRegion, CheckOfAgreeingCopiesWritesNothing)
{
    Build(KX_LEVEL_MIRROR, 2, 3, 512, 512);
    CopyFirstToAll();
    Prepare(KX_TASK_CHECK);
    fx.busIssues.clear();
    ASSERT_EQ(RunAll(KX_CheckNextRegion, 3 * transform->ChunkSectors), KX_STATUS_SUCCESS);
    for (const auto& issue : fx.busIssues) {
        EXPECT_EQ(issue.flags & KX_IOC_FLAG_WRITE, 0u);
    }
    EXPECT_TRUE(fx.events.empty());
}

} // namespace

namespace {

// Rows that two copies cannot read, on three-way mirrors and RAID10 spans of three: while a
// usable copy still reads, the row is rewritten from it through the device (every copy written,
// the bad sectors reallocated by the drives) and then reads whole; the task compares and finds
// the copies equal, the scan only proves the row readable. Both in the task and in the scan.
struct TwoFailedCopiesCase {
    const char* name;
    uint32_t spans;
    uint32_t members;
    uint32_t span;      // the span whose copies fail
    uint32_t failed[2]; // its two copies that cannot read the sector
    bool scan;
};

class MirrorTwoFailedCopies : public MirrorRegionBase,
                              public ::testing::WithParamInterface<TwoFailedCopiesCase> {};

TEST_P(MirrorTwoFailedCopies, TheRowIsRewrittenFromTheCopyThatReads)
{
    const TwoFailedCopiesCase& c = GetParam();
    Build(KX_LEVEL_MIRROR, c.spans, c.members, 512, 768);
    CopyFirstToAll();
    const std::vector<uint8_t> first = FirstCopies();
    Prepare(KX_TASK_CHECK);
    if (c.scan) {
        device->Activity = KX_TASK_STATUS_SCANNING;
    }
    const uint64_t sector = transform->ChunkSectors + 9;
    for (uint32_t column : c.failed) {
        Member(c.span, column).healOnWrite = true;
        Member(c.span, column)
            .InjectError(Element(c.span, column)->DataStart + sector, 1, KX_STATUS_MEDIUM_ERROR);
    }
    if (c.scan) {
        // The scan checks one step a visit: the step that holds the sector. Rows of several
        // spans are units, one span's unit after the other's.
        const uint64_t step = c.spans == 1
                                  ? sector - sector % transform->ChunkSectors
                                  : sector / unit * c.spans * unit + uint64_t{c.span} * unit;
        transform->WriteSectors = transform->ChunkSectors;
        ASSERT_EQ(RunRegion(KX_CheckNextRegion, step, transform->ChunkSectors), KX_STATUS_SUCCESS);
    } else {
        ASSERT_EQ(RunAll(KX_CheckNextRegion, 3 * transform->ChunkSectors), KX_STATUS_SUCCESS);
    }
    ExpectAllCopies(first);
    for (uint32_t column : c.failed) {
        EXPECT_TRUE(Member(c.span, column).errors.empty()) << "copy " << column << " rewritten";
    }
    EXPECT_EQ(device->TaskCounter, 1u);
    const std::vector<uint16_t> events = EventCodes();
    EXPECT_EQ(std::count(events.begin(), events.end(), c.scan ? 1130 : 1134), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), 1056), 0) << "nothing was lost";
}

INSTANTIATE_TEST_SUITE_P(
    Copies, MirrorTwoFailedCopies,
    ::testing::Values(TwoFailedCopiesCase{"ThreeWayFirstTwo", 1, 3, 0, {0, 1}, false},
                      TwoFailedCopiesCase{"ThreeWayLastTwo", 1, 3, 0, {1, 2}, false},
                      TwoFailedCopiesCase{"ThreeWayOuterTwoScan", 1, 3, 0, {0, 2}, true},
                      TwoFailedCopiesCase{"Raid10SecondSpan", 2, 3, 1, {0, 2}, false},
                      TwoFailedCopiesCase{"Raid10SecondSpanScan", 2, 3, 1, {1, 2}, true}),
    [](const ::testing::TestParamInfo<TwoFailedCopiesCase>& info) { return info.param.name; });

// Every copy of a row fails, but each on a sector another copy reads: no copy serves the row
// whole, so it goes to bad-block remapping, which takes each sector from a copy that reads it
// and writes it over the copies that did not. The row then reads whole on every copy, and the
// check goes on; nothing is reported lost. On a two-way and a three-way mirror, task and scan.
TEST_F(MirrorRegion, ARowEveryCopyFailsOnADifferentSectorIsRemappedSectorBySector)
{
    for (const bool scan : {false, true}) {
        for (const uint32_t members : {2u, 3u}) {
            SCOPED_TRACE(std::string(scan ? "scan, " : "task, ") + std::to_string(members));
            Build(KX_LEVEL_MIRROR, 1, members, 512, 768);
            CopyFirstToAll();
            const std::vector<uint8_t> first = FirstCopies();
            Prepare(KX_TASK_CHECK);
            if (scan) {
                device->Activity = KX_TASK_STATUS_SCANNING;
            }
            const uint64_t row = transform->ChunkSectors;
            for (uint32_t column = 0; column < members; ++column) {
                Member(0, column).healOnWrite = true;
                Member(0, column).InjectError(Element(0, column)->DataStart + row + 3 + 4 * column,
                                              1, KX_STATUS_MEDIUM_ERROR);
            }
            if (scan) {
                transform->WriteSectors = transform->ChunkSectors;
                ASSERT_EQ(RunRegion(KX_CheckNextRegion, row, transform->ChunkSectors),
                          KX_STATUS_SUCCESS);
            } else {
                ASSERT_EQ(RunAll(KX_CheckNextRegion, 3 * transform->ChunkSectors),
                          KX_STATUS_SUCCESS);
            }
            ExpectAllCopies(first);
            for (uint32_t column = 0; column < members; ++column) {
                EXPECT_TRUE(Member(0, column).errors.empty()) << "copy " << column;
            }
            const std::vector<uint16_t> events = EventCodes();
            EXPECT_EQ(std::count(events.begin(), events.end(), 1056), 0) << "nothing was lost";
            NextCase();
        }
    }
}

// Every usable copy of a row fails the same sector: the reads go to bad-block remapping, and
// when the row still cannot be read from any copy it is reported as unrecoverable at its
// position and passed over; the check neither fails the task nor writes one copy's unread
// buffer over the others. The rest of the device is checked as before.
TEST_F(MirrorRegion, ARowThatNoCopyCanReadIsReportedAndPassedOver)
{
    for (const uint32_t members : {2u, 3u}) {
        SCOPED_TRACE(members);
        Build(KX_LEVEL_MIRROR, 1, members, 512, 768);
        CopyFirstToAll();
        Prepare(KX_TASK_CHECK);
        const uint64_t row = transform->ChunkSectors;
        for (uint32_t column = 0; column < members; ++column) {
            Member(0, column).healOnWrite = true;
            Member(0, column).InjectError(Element(0, column)->DataStart + row + 3, 1,
                                          KX_STATUS_MEDIUM_ERROR);
        }
        // A copy that differs in a later row is still repaired.
        MemberSector(0, members - 1, 2 * row + 1)[0] ^= 0x55;
        std::vector<std::vector<uint8_t>> before;
        for (uint32_t column = 0; column < members; ++column) {
            const uint8_t* data = MemberSector(0, column, row);
            before.emplace_back(data, data + row * ss);
        }
        ASSERT_EQ(RunAll(KX_CheckNextRegion, 3 * transform->ChunkSectors), KX_STATUS_SUCCESS);
        const std::vector<uint16_t> events = EventCodes();
        ASSERT_GE(std::count(events.begin(), events.end(), 1056), 1);
        const auto at = std::find(events.begin(), events.end(), 1056) - events.begin();
        ASSERT_LT(static_cast<size_t>(at + 1), fx.events.size());
        EXPECT_EQ(fx.events[at + 1].code, 1052);
        EXPECT_EQ(fx.events[at + 1].arguments[0], row) << "the row's position";
        for (uint32_t column = 0; column < members; ++column) {
            for (uint64_t s = 0; s < row; ++s) {
                if (s == 3) {
                    continue;
                }
                ASSERT_EQ(
                    std::memcmp(MemberSector(0, column, row + s), &before[column][s * ss], ss), 0)
                    << "copy " << column << " sector " << row + s << " overwritten";
            }
        }
        // The lost sector was written on no copy: a later read still fails instead of
        // returning what one buffer happened to hold.
        for (uint32_t column = 0; column < members; ++column) {
            EXPECT_FALSE(Member(0, column).errors.empty()) << "copy " << column;
        }
        EXPECT_EQ(std::memcmp(MemberSector(0, members - 1, 2 * row), MemberSector(0, 0, 2 * row),
                              row * ss),
                  0)
            << "the later row was repaired";
        NextCase();
    }
}

// A mirror's task writes a copy with what it read of another: a create copies the first copy
// to the others straight on the members, a check rewrites a row whose copies differ through
// the device's write path. An UNMAP over the row trims the copies one after another, so a row
// read before the first TRIM and written after the second would leave the old data on one copy
// only; the UNMAP waits for the region in progress. The check's rewrite meets the UNMAP's hold
// on its way: it must go on, or the UNMAP and the region would wait for each other. The UNMAP
// comes while the row is in flight (its reads sent); the issue the case slows, the create's
// write of copy 1 or the check's read of copy 1, ends only after copy 1's TRIM would have.
struct UnmapBesideRowCase {
    const char* name;
    uint32_t kind;
    bool slowWrite; // the row's write of copy 1 is slow, else its read of copy 1
};

void PrintTo(const UnmapBesideRowCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnmapBesideRow : public MirrorRegionBase,
                       public ::testing::WithParamInterface<UnmapBesideRowCase> {
  protected:
    // An UNMAP of [first, first + count) of device 3: a SCSI list of one descriptor.
    HostRequest* Unmap(uint64_t first, uint32_t count)
    {
        HostRequest* request = NewRequest(3, KX_IOC_FLAG_UNMAP, 0, 0, 512);
        list_.assign(24, 0);
        list_[1] = 22;
        list_[3] = 16;
        for (int i = 0; i < 8; ++i) {
            list_[8 + i] = static_cast<uint8_t>(first >> (56 - 8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            list_[16 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
        }
        std::memset(&request->ioc->Chunk, 0, sizeof(request->ioc->Chunk));
        request->ioc->Chunk.EntryCount = 1;
        request->ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(list_.data());
        request->ioc->Chunk.Entry[0].Length = static_cast<uint32_t>(list_.size());
        request->ioc->pCurrentChunk = &request->ioc->Chunk;
        return request;
    }
    static void Returned(KX_IOC*)
    {
        rowReturns += 1;
    }
    static inline uint32_t rowReturns = 0;

  private:
    std::vector<uint8_t> list_;
};

TEST_P(UnmapBesideRow, TheCopiesEndAlike)
{
    const UnmapBesideRowCase& c = GetParam();
    Build(KX_LEVEL_MIRROR, 1, 2, 512, 768);
    CopyFirstToAll();
    // The check finds copy 1 different in the row, and has a row to rewrite either way.
    MemberSector(0, 1, 5)[0] ^= 0xFF;
    Prepare(c.kind);
    const uint32_t row = transform->ChunkSectors;
    const std::vector<uint8_t> first = FirstCopies();
    // The region of one row, published as the task machine does before its driver runs.
    transform->ProtectRegionStart = 0;
    transform->ProtectRegionSectorCount = row;
    transform->Position = 0;
    device->ProtectFirstSector = 0;
    device->ProtectSectorCount = row;
    device->TaskControl |= KX_TASK_CONTROL_REGION_RUNNING;
    kxtest::FakeDisk& copy0 = Member(0, 0);
    kxtest::FakeDisk& copy1 = Member(0, 1);
    uint32_t trims = 0;
    fx.onIssue = [&](const kxtest::BusIssue& issue) {
        kxtest::FakeDisk& disk = issue.device == copy0.device ? copy0 : copy1;
        const bool trim = (issue.flags & KX_IOC_FLAG_UNMAP) != 0;
        const bool write = (issue.flags & KX_IOC_FLAG_WRITE) != 0;
        trims += trim ? 1 : 0;
        disk.delayMs = 1;
        if (trim && &disk == &copy0) {
            disk.delayMs = 2;
        } else if (!trim && &disk == &copy1 && write == c.slowWrite) {
            disk.delayMs = 6;
        }
    };
    rowReturns = 0;
    KX_IOC* task = fx.GetIoc();
    task->Device = 3;
    task->DeviceKey.Internal = 3;
    task->State = regiontest::kReturnState;
    task->Callback = Returned;
    if (c.kind == KX_TASK_CREATE) {
        KX_CreateRaid10NextRegion(task);
    } else {
        KX_CheckNextRegion(task);
    }
    fx.Drain();
    ASSERT_EQ(trims, 0u);
    HostRequest* unmap = Unmap(0, row);
    Issue(unmap);
    for (int ms = 0; ms < 100 && (unmap->completions == 0 || rowReturns == 0); ++ms) {
        fx.AdvanceMs(1);
        fx.Drain();
        if (rowReturns != 0) {
            // The task machine ends the region once its driver returns.
            device->TaskControl &= ~KX_TASK_CONTROL_REGION_RUNNING;
        }
    }
    fx.onIssue = nullptr;
    ASSERT_EQ(rowReturns, 1u) << "the driver returns once";
    ASSERT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(task->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(trims, 2u);
    device->TaskControl &= ~KX_TASK_CONTROL_REGION_RUNNING;
    KX_FreeIoc(task);
    RunUntilIdle();
    for (uint64_t s = 0; s < 768; ++s) {
        ASSERT_EQ(std::memcmp(MemberSector(0, 0, s), MemberSector(0, 1, s), ss), 0)
            << "sector " << s << ": the copies differ";
        if (s >= row) {
            ASSERT_EQ(std::memcmp(MemberSector(0, 0, s), &first[s * ss], ss), 0) << "sector " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mirror, UnmapBesideRow,
                         ::testing::Values(UnmapBesideRowCase{"Create", KX_TASK_CREATE, true},
                                           UnmapBesideRowCase{"Check", KX_TASK_CHECK, false}),
                         [](const ::testing::TestParamInfo<UnmapBesideRowCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
