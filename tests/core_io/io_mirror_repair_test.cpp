// Medium-error repair of reads on write-back mirrors: a read served from a line works on whole
// sub-blocks, so the retry on the other copy, the rewrite of the bad copy and the sector loop
// must all cover the sub-blocks, not the request's own first sector. What the host reads, what
// the line keeps and what the members hold after the flush are checked against a flat copy of
// the logical data and the layout model.

#include <cstring>

#include "io_fixture.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_event_log.h"
#include "kx_io_services.h"
#include "kx_physical_device.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

constexpr uint16_t kEventRewritten = 1130;

class MirrorRepair : public iotest::IoTest {
  protected:
    MirrorRepair() : IoTest({.iocs = 120, .buffers = 16})
    {
        fx.services.ConfigWritesEnabled = 0;
    }

    ~MirrorRepair() override
    {
        KX_BatteryIsOk = 0;
        KX_ConfigStarted = 0;
    }

    // A write-back array whose copies hold the same known data over its first `sectors`,
    // copied into the flat reference; reads start on copy 0.
    KX_CORE_LOGICAL_DEVICE* MakeWriteBackArray(const ArrayShape& shape, uint64_t sectors)
    {
        shape_ = shape;
        flag4k_ = shape.sectorSize == 4096 ? KX_IOC_FLAG_4K : 0;
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
        device->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
        device->PreferredElement = 1;
        KX_BatteryIsOk = 1;
        const uint32_t size = shape.sectorSize;
        reference_.assign(device->Capacity * size, 0);
        for (uint64_t lba = 0; lba < sectors; ++lba) {
            for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
                uint8_t* sector = MemberSector(place.span, place.column, place.memberSector);
                for (uint32_t b = 0; b < size; ++b) {
                    sector[b] = static_cast<uint8_t>(lba * 13 + b * 7 + 1);
                }
                std::memcpy(&reference_[lba * size], sector, size);
            }
        }
        return device;
    }

    HostRequest* Write(uint64_t lba, uint32_t count)
    {
        HostRequest* request = NewRequest(3, KX_IOC_FLAG_WRITE | flag4k_, lba, count, 4096);
        uint8_t* const bytes = request->data->data();
        for (uint32_t b = 0; b < request->data->size(); ++b) {
            bytes[b] = static_cast<uint8_t>(random_());
        }
        std::memcpy(&reference_[lba * shape_.sectorSize], bytes, count * shape_.sectorSize);
        Issue(request);
        RunUntilIdle();
        return request;
    }

    // The first logical sector of [lba, lba + count) whose data differs from the reference,
    // or -1.
    int64_t FirstWrongSector(const HostRequest* read, uint64_t lba, uint32_t count) const
    {
        const uint32_t size = shape_.sectorSize;
        for (uint32_t i = 0; i < count; ++i) {
            if (std::memcmp(read->data->data() + i * size, &reference_[(lba + i) * size], size) !=
                0) {
                return static_cast<int64_t>(lba + i);
            }
        }
        return -1;
    }

    void ExpectRead(uint64_t lba, uint32_t count)
    {
        HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ | flag4k_, lba, count, 4096);
        Issue(read);
        RunUntilIdle();
        EXPECT_EQ(read->completions, 1u);
        EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(FirstWrongSector(read, lba, count), -1) << "read of " << count << " at " << lba;
    }

    // Every copy of every logical sector in [first, first + count) holds the reference (but
    // the copies in column `skip`).
    void ExpectMembers(uint64_t first, uint64_t count, int skip = -1)
    {
        const uint32_t size = shape_.sectorSize;
        for (uint64_t lba = first; lba < first + count; ++lba) {
            for (const iotest::Place& place : iotest::ModelPlaces(shape_, lba)) {
                if (static_cast<int>(place.column) == skip) {
                    continue;
                }
                ASSERT_EQ(std::memcmp(MemberSector(place.span, place.column, place.memberSector),
                                      &reference_[lba * size], size),
                          0)
                    << "logical sector " << lba << " on span " << place.span << " copy "
                    << place.column;
            }
        }
    }

    void Flush()
    {
        KX_ConfigStarted = 1;
        KX_FlushDirtyTags();
        RunUntilIdle();
        KX_ConfigStarted = 0;
        EXPECT_EQ(KX_DirtyLru.Entries, 0u) << "every line flushed";
    }

    size_t EventCount(uint16_t code) const
    {
        size_t n = 0;
        for (const auto& event : fx.events) {
            n += event.code == code ? 1 : 0;
        }
        return n;
    }

    ArrayShape shape_{};
    uint32_t flag4k_ = 0;
    std::vector<uint8_t> reference_;
    std::mt19937 random_{38};
};

struct ShiftCase {
    const char* name;
    ArrayShape shape;
    uint64_t writeLba; // a write-back write into the same line, beyond the read
    uint32_t writeCount;
    uint64_t readLba; // a read that starts inside a sub-block
    uint32_t readCount;
    uint64_t badSector; // member sector of copy 0 (past its data start) that is unreadable
};

void PrintTo(const ShiftCase& c, std::ostream* os)
{
    *os << c.name;
}

class MirrorRepairShift : public MirrorRepair, public ::testing::WithParamInterface<ShiftCase> {};

// Write into a line, then read from the start of that line at an offset inside a sub-block
// with copy 0 unreadable in the sub-blocks the read covers: the read, a second read and the
// flush each see the data where it belongs, and the bad copy is rewritten with its own
// sectors.
TEST_P(MirrorRepairShift, ARepairedReadInsideASubBlockReturnsItsOwnSectors)
{
    const ShiftCase& c = GetParam();
    const uint64_t line = c.shape.sectorSize == 4096 ? 16 : 128;
    MakeWriteBackArray(c.shape, 2 * line * c.shape.spans);
    HostRequest* write = Write(c.writeLba, c.writeCount);
    ASSERT_EQ(write->status, KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_DirtyLru.Entries, 1u) << "acknowledged from the line";

    kxtest::FakeDisk& bad = Member(0, 0);
    bad.healOnWrite = true;
    bad.InjectError(256 + c.badSector, 1, KX_STATUS_MEDIUM_ERROR);
    std::memset(MemberSector(0, 0, c.badSector), 0xEE, c.shape.sectorSize);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ | flag4k_, c.readLba, c.readCount, 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(FirstWrongSector(read, c.readLba, c.readCount), -1);
    EXPECT_TRUE(bad.errors.empty()) << "the bad sector was written over";
    EXPECT_EQ(EventCount(kEventRewritten), 1u);

    ExpectRead(c.readLba, c.readCount); // from the line the repair filled
    ExpectRead(0, static_cast<uint32_t>(line));
    Flush();
    ExpectMembers(0, 2 * line * c.shape.spans);
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    WriteBack, MirrorRepairShift,
    ::testing::Values(
        ShiftCase{"RAID1_512", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 69, 20, 19, 34, 1},
        ShiftCase{"RAID10_512", {KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096}, 69, 20, 19, 34, 1},
        ShiftCase{"RAID1_4096", {KX_LEVEL_MIRROR, 1, 2, 4096, {}, 512}, 9, 3, 3, 4, 1},
        ShiftCase{"RAID10_4096", {KX_LEVEL_MIRROR, 2, 2, 4096, {}, 512}, 9, 3, 3, 4, 1}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

class MirrorRepairLoop : public MirrorRepair, public ::testing::WithParamInterface<uint32_t> {};

// No copy reads the sub-blocks whole (copy 1 is bad elsewhere in them): the sector loop walks
// the whole sub-blocks, so each sector reaches its own place in the line's buffers and both
// copies get their bad sector back.
TEST_P(MirrorRepairLoop, TheSectorLoopOfABufferedReadWalksItsSubBlocks)
{
    const uint32_t sectorSize = GetParam();
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, sectorSize, {}, 1024};
    const uint64_t line = sectorSize == 4096 ? 16 : 128;
    const uint64_t readLba = sectorSize == 4096 ? 2 : 19;
    const uint32_t readCount = sectorSize == 4096 ? 4 : 34;
    MakeWriteBackArray(shape, line);
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).healOnWrite = true;
    }
    const uint64_t bad0 = 1;
    const uint64_t bad1 = readLba + readCount; // past the request, inside its sub-blocks
    Member(0, 0).InjectError(256 + bad0, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 1).InjectError(256 + bad1, 1, KX_STATUS_MEDIUM_ERROR);
    std::memset(MemberSector(0, 0, bad0), 0xEE, sectorSize);
    std::memset(MemberSector(0, 1, bad1), 0xEE, sectorSize);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ | flag4k_, readLba, readCount, 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(FirstWrongSector(read, readLba, readCount), -1);
    EXPECT_TRUE(Member(0, 0).errors.empty());
    EXPECT_TRUE(Member(0, 1).errors.empty());
    ExpectMembers(0, line);
    ExpectRead(0, static_cast<uint32_t>(line));
    Finish();
}

INSTANTIATE_TEST_SUITE_P(WriteBack, MirrorRepairLoop, ::testing::Values(512u, 4096u));

struct DirtyCase {
    const char* name;
    uint32_t sectorSize;
    bool rewriteFails; // copy 0 refuses the rewrite too; else copy 1 is bad elsewhere
};

void PrintTo(const DirtyCase& c, std::ostream* os)
{
    *os << c.name;
}

class MirrorRepairDirty : public MirrorRepair, public ::testing::WithParamInterface<DirtyCase> {
  protected:
    ~MirrorRepairDirty() override
    {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
};

// A line holds acknowledged sectors in the middle of a sub-block, the rest of it only on the
// members; a read of the whole sub-block meets a medium error on copy 0 and the repair ends
// well for the read either way: the good copy's rewrite of copy 0 fails (copy 0 is
// left bad), or no copy reads the range whole and the sector loop mends it. The host reads the
// acknowledged sectors, the line keeps them dirty, and the flush puts them on the members.
TEST_P(MirrorRepairDirty, ARepairedReadOfAPartlyDirtyLineKeepsItsDirtySectors)
{
    const DirtyCase& c = GetParam();
    const bool big = c.sectorSize == 4096;
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, c.sectorSize, {}, big ? 512u : 4096u};
    const uint64_t line = big ? 16 : 128;
    MakeWriteBackArray(shape, line);
    AddMemberRecords();
    ReserveCommitBlock();
    const uint64_t sub = big ? 4 : 32; // the read covers sub-block 1 whole
    HostRequest* write = Write(sub + 1, big ? 1 : 8);
    ASSERT_EQ(write->status, KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_DirtyLru.Entries, 1u);

    const uint64_t bad0 = sub + (big ? 3 : 20);
    Member(0, 0).InjectError(256 + bad0, 1, KX_STATUS_MEDIUM_ERROR);
    std::memset(MemberSector(0, 0, bad0), 0xEE, c.sectorSize);
    if (!c.rewriteFails) {
        Member(0, 0).healOnWrite = true;
        Member(0, 1).healOnWrite = true;
        Member(0, 1).InjectError(256 + sub, 1, KX_STATUS_MEDIUM_ERROR);
        std::memset(MemberSector(0, 1, sub), 0xEE, c.sectorSize);
    }
    HostRequest* read =
        NewRequest(3, KX_IOC_FLAG_READ | flag4k_, sub, static_cast<uint32_t>(sub), 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(FirstWrongSector(read, sub, static_cast<uint32_t>(sub)), -1);
    EXPECT_EQ(KX_DirtyLru.Entries, 1u) << "the acknowledged sectors are still to be flushed";
    ExpectRead(0, static_cast<uint32_t>(line));
    EXPECT_EQ(Member(0, 0).errors.empty(), !c.rewriteFails) << "copy 0 mended unless it refused";
    Flush();
    ExpectMembers(0, line, c.rewriteFails ? 0 : -1);
    ASSERT_EQ(KX_ErrorCommitIoc, commitBlock);
    KX_FreeIoc(commitBlock);
    KX_ErrorCommitIoc = nullptr;
    Finish();
}

INSTANTIATE_TEST_SUITE_P(WriteBack, MirrorRepairDirty,
                         ::testing::Values(DirtyCase{"RewriteFails512", 512, true},
                                           DirtyCase{"RewriteFails4096", 4096, true},
                                           DirtyCase{"SectorLoop512", 512, false},
                                           DirtyCase{"SectorLoop4096", 4096, false}),
                         [](const ::testing::TestParamInfo<DirtyCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
