// Parity create and check regions over RAID5 and RAID50 arrays of 3 to 16 members, 512- and
// 4096-byte sectors, checked against the member images: every row's parity is recomputed as
// the XOR of its data, and the data itself must not move.

#include <cstring>
#include <string>

#include "kx_event_log.h"
#include "kx_logical_device.h"
#include "kx_status.h"
#include "region_fixture.h"

namespace {

using regiontest::RegionTest;

struct ParityCase {
    const char* name;
    uint32_t members;
    uint32_t spans;
    uint32_t sectorSize;
    uint32_t rowsPerRegion;
};

class ParityRegion : public RegionTest {
  protected:
    // Parity sits on column row mod m of every span (the routing rule of the level).
    uint32_t ParityColumn(uint64_t memberSector) const
    {
        return static_cast<uint32_t>((memberSector / unit) % shape.members);
    }

    uint64_t MemberRows() const
    {
        return shape.elementSectors / unit;
    }

    // The task as its start leaves it for a parity partner: one unit a step.
    void Prepare(uint32_t kind)
    {
        StartTask(kind);
        transform->TargetMembers = shape.members;
        transform->TargetCopies = shape.members;
        transform->ChunkSectors = static_cast<uint32_t>(unit);
        transform->WriteSectors = static_cast<uint32_t>(unit);
    }

    // Row sectors of the device: (m - 1) units.
    uint32_t RowSectors() const
    {
        return static_cast<uint32_t>((shape.members - 1) * unit);
    }

    std::vector<uint8_t> Snapshot()
    {
        std::vector<uint8_t> all;
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint32_t column = 0; column < shape.members; ++column) {
                const uint8_t* p = MemberSector(span, column, 0);
                all.insert(all.end(), p, p + shape.elementSectors * ss);
            }
        }
        return all;
    }

    const uint8_t* SnapshotSector(const std::vector<uint8_t>& all, uint32_t span, uint32_t column,
                                  uint64_t e) const
    {
        const uint64_t member = span * shape.members + column;
        return &all[(member * shape.elementSectors + e) * ss];
    }

    // 1 when every sector of the span's member row e XORs to zero across the columns.
    bool RowConsistent(uint32_t span, uint64_t row)
    {
        std::vector<uint8_t> x(ss);
        for (uint64_t e = row * unit; e < (row + 1) * unit; ++e) {
            std::fill(x.begin(), x.end(), 0);
            for (uint32_t column = 0; column < shape.members; ++column) {
                const uint8_t* s = MemberSector(span, column, e);
                for (uint32_t b = 0; b < ss; ++b) {
                    x[b] ^= s[b];
                }
            }
            for (uint32_t b = 0; b < ss; ++b) {
                if (x[b] != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // Data columns as they were before the task.
    void ExpectDataUnchanged(const std::vector<uint8_t>& before)
    {
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint32_t column = 0; column < shape.members; ++column) {
                for (uint64_t e = 0; e < MemberRows() * unit; ++e) {
                    if (ParityColumn(e) == column) {
                        continue;
                    }
                    ASSERT_EQ(std::memcmp(MemberSector(span, column, e),
                                          SnapshotSector(before, span, column, e), ss),
                              0)
                        << "data moved: span " << span << " column " << column << " sector " << e;
                }
            }
        }
    }

    // Writes every row's parity from its data, computed here from the member images.
    void MakeConsistent()
    {
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint64_t e = 0; e < MemberRows() * unit; ++e) {
                uint8_t* parity = MemberSector(span, ParityColumn(e), e);
                std::memset(parity, 0, ss);
                for (uint32_t column = 0; column < shape.members; ++column) {
                    if (column == ParityColumn(e)) {
                        continue;
                    }
                    const uint8_t* s = MemberSector(span, column, e);
                    for (uint32_t b = 0; b < ss; ++b) {
                        parity[b] ^= s[b];
                    }
                }
            }
        }
    }

    // Logical sector of the first data sector of member row `row` of a span.
    uint64_t RowLba(uint32_t span, uint64_t row) const
    {
        return (row * shape.spans + span) * (shape.members - 1) * unit;
    }
};

const ParityCase kCreateCases[] = {
    {"3 members, 512", 3, 1, 512, 1},
    {"4 members, 4096", 4, 1, 4096, 2},
    {"5 members, 512, regions of 3 rows", 5, 1, 512, 3},
    {"8 members, 4096", 8, 1, 4096, 1},
    {"16 members, 512", 16, 1, 512, 4},
    {"16 members, 4096", 16, 1, 4096, 2},
    {"RAID50 2 x 3, 512", 3, 2, 512, 2},
    {"RAID50 3 x 5, 4096", 5, 3, 4096, 3},
};

TEST_F(ParityRegion, CreateLeavesEveryRowParityTheXorOfItsData)
{
    for (const ParityCase& c : kCreateCases) {
        SCOPED_TRACE(c.name);
        Build(KX_LEVEL_PARITY, c.spans, c.members, c.sectorSize, c.sectorSize == 4096 ? 64 : 512);
        Prepare(KX_TASK_CREATE);
        const std::vector<uint8_t> before = Snapshot();
        ASSERT_EQ(RunAll(KX_Raid5NextRegion, c.rowsPerRegion * RowSectors()), KX_STATUS_SUCCESS);
        for (uint32_t span = 0; span < c.spans; ++span) {
            for (uint64_t row = 0; row < MemberRows(); ++row) {
                ASSERT_TRUE(RowConsistent(span, row)) << "span " << span << " row " << row;
            }
        }
        ExpectDataUnchanged(before);
        EndTask();
        NextArray();
        fx.events.clear();
    }
}

// Host writes between the regions of a Create, ahead of and behind the task: every one is
// acknowledged, reads back from the members where the layout puts it, and every row ends with
// parity that matches its data.
TEST_F(ParityRegion, HostWritesDuringACreateAllLandAndEveryRowEndsConsistent)
{
    Build(KX_LEVEL_PARITY, 2, 4, 512, 1024);
    // Array creation has writes of a Create reconstruct their rows' parity.
    device->Options |= KX_OPTION_RECONSTRUCT_WRITES;
    auto sectorOf = [&](uint64_t lba) {
        const iotest::ParityPlace p =
            iotest::ModelParityPlace({KX_LEVEL_PARITY, 2, 4, 512, {}, 1024}, lba);
        return MemberSector(p.span, p.column, p.memberSector);
    };
    std::vector<uint8_t> reference(device->Capacity * ss);
    for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
        std::memcpy(&reference[lba * ss], sectorOf(lba), ss);
    }
    Prepare(KX_TASK_CREATE);
    const uint32_t region = 2 * RowSectors();
    for (uint64_t start = 0; start < device->Capacity; start += region) {
        for (int i = 0; i < 3; ++i) {
            const uint32_t count = 1 + random() % 200;
            const uint64_t lba = random() % (device->Capacity - count);
            iotest::HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, lba, count, 4096);
            // Through a plain pointer: a debug build pays for every smart-pointer step.
            uint8_t* const bytes = write->data->data();
            for (uint32_t b = 0; b < count * ss; ++b) {
                bytes[b] = static_cast<uint8_t>(random());
            }
            std::memcpy(&reference[lba * ss], write->data->data(), uint64_t{count} * ss);
            Issue(write);
            RunUntilIdle();
            ASSERT_EQ(write->completions, 1u);
            ASSERT_EQ(write->status, KX_STATUS_SUCCESS) << "write at " << lba;
        }
        transform->WriteSectors = transform->ChunkSectors;
        ASSERT_EQ(RunRegion(KX_Raid5NextRegion, start, region), KX_STATUS_SUCCESS);
    }
    for (uint32_t span = 0; span < 2; ++span) {
        for (uint64_t row = 0; row < MemberRows(); ++row) {
            ASSERT_TRUE(RowConsistent(span, row)) << "span " << span << " row " << row;
        }
    }
    for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
        ASSERT_EQ(std::memcmp(sectorOf(lba), &reference[lba * ss], ss), 0) << "logical " << lba;
    }
}

TEST_F(ParityRegion, CreatePassesOverTheRowsOfASpanWithAFailedMember)
{
    Build(KX_LEVEL_PARITY, 2, 4, 512, 512);
    KX_Element(device, 1, 2)->Flags |= KX_ELEMENT_FAILED;
    device->State = KX_LD_STATE_CRITICAL;
    Prepare(KX_TASK_CREATE);
    const std::vector<uint8_t> before = Snapshot();
    fx.busIssues.clear();
    ASSERT_EQ(RunAll(KX_Raid5NextRegion, 2 * RowSectors()), KX_STATUS_SUCCESS);
    for (uint64_t row = 0; row < MemberRows(); ++row) {
        EXPECT_TRUE(RowConsistent(0, row)) << "row " << row;
    }
    // Passed over, not read: a parity made from a degraded read is the parity it read.
    for (const kxtest::BusIssue& issue : fx.busIssues) {
        for (uint32_t column = 0; column < 4; ++column) {
            EXPECT_NE(issue.device, Member(1, column).device) << "span 1, column " << column;
        }
    }
    for (uint32_t column = 0; column < 4; ++column) {
        EXPECT_EQ(std::memcmp(MemberSector(1, column, 0), SnapshotSector(before, 1, column, 0),
                              shape.elementSectors * ss),
                  0)
            << "span 1 is not touched, column " << column;
    }
    ExpectDataUnchanged(before);
}

TEST_F(ParityRegion, CheckRepairsACorruptedParityRowOnceAndReadsItAgain)
{
    for (uint32_t ssize : {512u, 4096u}) {
        SCOPED_TRACE(ssize);
        Build(KX_LEVEL_PARITY, 2, 5, ssize, ssize == 4096 ? 64 : 512);
        MakeConsistent();
        const uint64_t row = 2;
        const uint32_t span = 1;
        const uint64_t e = row * unit + 5;
        MemberSector(span, ParityColumn(e), e)[17] ^= 0x5A;
        Prepare(KX_TASK_CHECK);
        const std::vector<uint8_t> before = Snapshot();
        ASSERT_EQ(RunAll(KX_Raid5NextRegion, 2 * RowSectors()), KX_STATUS_SUCCESS);
        for (uint32_t s = 0; s < shape.spans; ++s) {
            for (uint64_t r = 0; r < MemberRows(); ++r) {
                ASSERT_TRUE(RowConsistent(s, r)) << "span " << s << " row " << r;
            }
        }
        ExpectDataUnchanged(before);
        EXPECT_EQ(device->TaskCounter, 1u);
        const std::vector<uint16_t> codes = EventCodes();
        ASSERT_EQ(codes.size(), 2u);
        EXPECT_EQ(codes[0], 1134);
        EXPECT_EQ(codes[1], 1052);
        EXPECT_EQ(fx.events[0].arguments[0], 3u);
        EXPECT_EQ(fx.events[1].arguments[0], RowLba(span, row));
        EndTask();
        NextArray();
        fx.events.clear();
    }
}

// An array whose capacity ends inside its last row (its size in MiB is not a multiple of the
// row): that row's first units hold host data, so a Create gives it parity and a Check mends it
// like any other row, in both sector sizes and with one or two units of the row in the array.
TEST_F(ParityRegion, TheShortLastRowOfAnArrayIsGivenParityAndChecked)
{
    struct Case {
        uint32_t ssize, members, tailUnits;
    } cases[] = {{512, 4, 1}, {4096, 4, 1}, {512, 6, 2}, {4096, 6, 3}};
    for (const Case& c : cases) {
        for (uint32_t kind : {KX_TASK_CREATE, KX_TASK_CHECK}) {
            SCOPED_TRACE(std::string(kind == KX_TASK_CREATE ? "Create, " : "Check, ") +
                         std::to_string(c.ssize) + " bytes, " + std::to_string(c.members) +
                         " members, " + std::to_string(c.tailUnits) + " units in the last row");
            Build(KX_LEVEL_PARITY, 1, c.members, c.ssize, c.ssize == 4096 ? 64 : 512);
            const uint64_t last = MemberRows() - 1;
            device->Capacity = last * RowSectors() + c.tailUnits * unit;
            // The last row starts with stale parity.
            MakeConsistent();
            MemberSector(0, ParityColumn(last * unit), last * unit + 2)[3] ^= 0x40;
            Prepare(kind);
            const std::vector<uint8_t> before = Snapshot();
            ASSERT_EQ(RunAll(KX_Raid5NextRegion, 2 * RowSectors()), KX_STATUS_SUCCESS);
            EXPECT_TRUE(RowConsistent(0, last)) << "the last row was passed over";
            ExpectDataUnchanged(before);
            if (kind == KX_TASK_CHECK) {
                EXPECT_EQ(device->TaskCounter, 1u);
            }
            EndTask();
            NextArray();
            fx.events.clear();
        }
    }
}

TEST_F(ParityRegion, CheckBitmapReadsOnlyTheRowsItsBitmapMarks)
{
    Build(KX_LEVEL_PARITY, 1, 4, 512, 1024);
    MakeConsistent();
    // Rows 1 and 5 have stale parity; only row 1 is marked written in the bitmap.
    for (uint64_t row : {1u, 5u}) {
        const uint64_t e = row * unit;
        MemberSector(0, ParityColumn(e), e)[9] ^= 0x33;
    }
    Prepare(KX_TASK_CHECK_BITMAP);
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    uint8_t* bitmap = static_cast<uint8_t*>(KX_MALLOC(64));
    std::memset(bitmap, 0, 64);
    bitmap[0] = 1u << 1;
    partner->Bitmap = bitmap;
    partner->BitmapBytes = 64;
    partner->BitmapRegionSectors = RowSectors();
    partner->Options |= KX_OPTION_BITMAP_VALID;
    fx.busIssues.clear();
    ASSERT_EQ(RunAll(KX_Raid5NextRegion, 4 * RowSectors()), KX_STATUS_SUCCESS);
    EXPECT_TRUE(RowConsistent(0, 1));
    EXPECT_FALSE(RowConsistent(0, 5)) << "a clean row is not checked";
    for (const auto& issue : fx.busIssues) {
        const uint64_t memberRow = (issue.lba - Element(0, 0)->DataStart) / unit;
        EXPECT_EQ(memberRow, 1u) << "I/O on a clean row";
    }
    EXPECT_EQ(device->TaskCounter, 1u);
    partner->Bitmap = nullptr;
    KX_FREE(bitmap);
}

TEST_F(ParityRegion, CheckOfAConsistentArrayWritesNothing)
{
    Build(KX_LEVEL_PARITY, 1, 6, 512, 512);
    MakeConsistent();
    Prepare(KX_TASK_CHECK);
    fx.busIssues.clear();
    ASSERT_EQ(RunAll(KX_Raid5NextRegion, 4 * RowSectors()), KX_STATUS_SUCCESS);
    for (const auto& issue : fx.busIssues) {
        EXPECT_EQ(issue.flags & KX_IOC_FLAG_WRITE, 0u) << "a write at " << issue.lba;
    }
    EXPECT_TRUE(fx.events.empty());
    EXPECT_EQ(device->TaskCounter, 0u);
}

TEST_F(ParityRegion, CheckMendsAParityUnitThatCannotBeRead)
{
    Build(KX_LEVEL_PARITY, 1, 4, 512, 512);
    MakeConsistent();
    // Row 1's parity lies on column 1: a medium error there, and stale parity behind it.
    const uint64_t e = 1 * unit + 3;
    ASSERT_EQ(ParityColumn(e), 1u);
    MemberSector(0, 1, e)[0] ^= 1;
    Member(0, 1).healOnWrite = true;
    Member(0, 1).InjectError(Element(0, 1)->DataStart + unit, unit, KX_STATUS_MEDIUM_ERROR);
    Prepare(KX_TASK_CHECK);
    const std::vector<uint8_t> before = Snapshot();
    ASSERT_EQ(RunAll(KX_Raid5NextRegion, 2 * RowSectors()), KX_STATUS_SUCCESS);
    for (uint64_t r = 0; r < MemberRows(); ++r) {
        EXPECT_TRUE(RowConsistent(0, r)) << "row " << r;
    }
    ExpectDataUnchanged(before);
    EXPECT_EQ(device->TaskCounter, 1u);
}

TEST_F(ParityRegion, CheckOfADegradedArrayEndsTheRegionWithStatus3)
{
    Build(KX_LEVEL_PARITY, 1, 4, 512, 512);
    MakeConsistent();
    KX_Element(device, 0, 3)->Flags |= KX_ELEMENT_FAILED;
    device->State = KX_LD_STATE_CRITICAL;
    Prepare(KX_TASK_CHECK);
    EXPECT_EQ(RunRegion(KX_Raid5NextRegion, 0, 2 * RowSectors()), KX_STATUS_ERROR);
    EXPECT_EQ(transform->Position, 0u);
}

// A Check proves parity only on a whole device and a whole partner: either one degraded (here
// by its state alone, its members all readable and its rows consistent) ends the region with
// status 3 before a row is passed.
TEST_F(ParityRegion, ACheckRefusesWhileTheDeviceOrItsPartnerIsDegraded)
{
    for (const bool partnerDegraded : {false, true}) {
        SCOPED_TRACE(partnerDegraded ? "the partner" : "the device");
        Build(KX_LEVEL_PARITY, 1, 4, 512, 512);
        MakeConsistent();
        Prepare(KX_TASK_CHECK);
        KX_CORE_LOGICAL_DEVICE* degraded = partnerDegraded ? device->Partner : device;
        ASSERT_NE(degraded, nullptr);
        const uint32_t state = degraded->State;
        degraded->State = KX_LD_STATE_CRITICAL;
        EXPECT_EQ(RunRegion(KX_Raid5NextRegion, 0, 2 * RowSectors()), KX_STATUS_ERROR);
        EXPECT_EQ(transform->Position, 0u);
        degraded->State = state;
        EndTask();
        NextArray();
    }
}

TEST_F(ParityRegion, ShutdownEndsTheRegionBeforeTheNextRow)
{
    Build(KX_LEVEL_PARITY, 1, 3, 512, 512);
    Prepare(KX_TASK_CREATE);
    device->TaskControl |= KX_TASK_CONTROL_SHUTDOWN;
    EXPECT_EQ(RunRegion(KX_Raid5NextRegion, 0, 2 * RowSectors()), KX_STATUS_SUCCESS);
    EXPECT_EQ(transform->Position, 0u);
    EXPECT_EQ(device->TaskStatus, KX_TASK_STATUS_SHUTDOWN);
}

} // namespace
