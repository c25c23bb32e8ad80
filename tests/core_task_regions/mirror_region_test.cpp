// Mirror create and check regions over two- and three-way mirrors and RAID10, checked against
// the member images: after a create every copy holds the first copy's data; a check finds a
// copy that disagrees or cannot be read and rewrites the row from a good copy.

#include <cstring>

#include "kx_logical_device.h"
#include "kx_status.h"
#include "region_fixture.h"

namespace {

using regiontest::RegionTest;

struct MirrorCase {
    const char* name;
    uint32_t spans;
    uint32_t members;
    uint32_t sectorSize;
};

class MirrorRegion : public RegionTest {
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
        finished = false;
        memberDisks.clear();
        shapes.clear();
        handles.clear();
        devices.clear();
        fx.events.clear();
    }
};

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
