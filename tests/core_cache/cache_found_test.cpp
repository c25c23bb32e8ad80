// Cases the fuzz targets found in traffic through the write-back cache, each at the level where
// it shows.
#include <algorithm>

#include "cache_fixture.h"
#include "kx_init.h"
#include "kx_physical_device.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;

class CacheFound : public CacheTest {
  protected:
    CacheFound() : CacheTest({.iocs = 300, .buffers = 24})
    {
        fx.services.ConfigWritesEnabled = 0;
    }
    ~CacheFound() override
    {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
};

// A mirror copy that is gone when a read first meets it: the read is served by the other copy,
// and the writes after it must be taken by that copy too. Found by the RAID traffic fuzz target
// (write-back RAID1 or RAID10, column 0 offline, a read of 201 sectors at 0, then a one-sector
// write at 0): the write-back line's one child was mapped to copy 0 only, so every write ended
// with an I/O error once copy 0 was failed. After the flush the copy in service holds every
// write where the layout model puts it.
TEST_F(CacheFound, AWriteAfterAReadMetAFailedCopySucceeds)
{
    struct Case {
        ArrayShape shape;
        uint32_t gone;      // the column that goes offline
        uint16_t firstDisk; // disks of one id are shared by arrays: each case has its own
    };
    const Case cases[] = {
        {{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}, 0, 10},
        {{KX_LEVEL_MIRROR, 2, 2, 512, {}, 512}, 0, 20},
        {{KX_LEVEL_MIRROR, 2, 2, 512, {}, 512}, 1, 30},
        {{KX_LEVEL_MIRROR, 1, 2, 4096, {}, 256}, 0, 40},
    };
    for (const Case& c : cases) {
        const ArrayShape& shape = c.shape;
        const uint32_t size = shape.sectorSize;
        SCOPED_TRACE(::testing::Message() << shape.spans << " spans, " << size << "-byte sectors, "
                                          << "column " << c.gone << " gone");
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, 3, c.firstDisk);
        EnableCache(device);
        AddMemberRecords();
        ReserveCommitBlock();
        ReserveSplitChildren(100);
        Flushing(true);
        std::mt19937 random(1);
        std::vector<uint8_t> reference(device->Capacity * size, 0);
        for (uint32_t span = 0; span < shape.spans; ++span) {
            Member(span, c.gone).SetOffline();
        }
        // The read starts on the gone copy (as if management preferred it) and meets it on
        // every span.
        device->PreferredElement = c.gone + 1;
        EXPECT_EQ(RunOne(Read(0, 201, size)), KX_STATUS_SUCCESS);
        device->PreferredElement = 0;
        for (uint32_t span = 0; span < shape.spans; ++span) {
            ASSERT_NE(Element(span, c.gone)->Flags & KX_ELEMENT_FAILED, 0u);
        }
        // Writes inside the line the read left, across lines, and at the array's end.
        const std::pair<uint64_t, uint32_t> writes[] = {
            {0, 1}, {5, 200}, {device->Capacity - 9, 9}};
        for (const auto& [lba, count] : writes) {
            EXPECT_EQ(RunOne(Write(lba, count, size, random, &reference)), KX_STATUS_SUCCESS)
                << "write at " << lba;
        }
        for (const auto& [lba, count] : writes) {
            iotest::HostRequest* back = Read(lba, count, size);
            EXPECT_EQ(RunOne(back), KX_STATUS_SUCCESS);
            EXPECT_EQ(
                std::memcmp(back->data->data(), &reference[lba * size], uint64_t(count) * size), 0)
                << "read at " << lba;
        }
        FlushAll();
        for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
            for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
                if (place.column == c.gone) {
                    continue;
                }
                const uint64_t at =
                    Element(place.span, place.column)->DataStart + place.memberSector;
                ASSERT_EQ(std::memcmp(Member(place.span, place.column).Sector(at),
                                      &reference[lba * size], size),
                          0)
                    << "logical " << lba << " on span " << place.span;
            }
        }
        ASSERT_NO_FATAL_FAILURE(FinishCaseWithCommitBlock());
    }
}

// The flush of a write-back mirror line that one copy refuses with a medium error (unreadable
// sectors the write covers only in part): that copy holds the older data and leaves service;
// the other holds the line, and reads return it.
TEST_F(CacheFound, AFlushACopyRefusesWithAMediumErrorFailsThatCopy)
{
    struct Case {
        ArrayShape shape;
        uint16_t firstDisk; // disks of one id are shared by arrays: each case has its own
    };
    const Case cases[] = {{{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}, 10},
                          {{KX_LEVEL_MIRROR, 2, 2, 4096, {}, 256}, 20}};
    for (const Case& c : cases) {
        const ArrayShape& shape = c.shape;
        const uint32_t size = shape.sectorSize;
        SCOPED_TRACE(::testing::Message() << shape.spans << " spans, " << size << "-byte sectors");
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, 3, c.firstDisk);
        EnableCache(device);
        AddMemberRecords();
        ReserveCommitBlock();
        std::mt19937 random(3);
        std::vector<uint8_t> reference(device->Capacity * size, 0);
        Flushing(false);
        // A run on every span: the first unit and the last sector.
        EXPECT_EQ(RunOne(Write(3, 40, size, random, &reference)), KX_STATUS_SUCCESS);
        EXPECT_EQ(RunOne(Write(device->Capacity - 1, 1, size, random, &reference)),
                  KX_STATUS_SUCCESS);
        for (uint32_t span = 0; span < shape.spans; ++span) {
            kxtest::FakeDisk& disk = Member(span, 1);
            disk.healOnWrite = true;
            disk.InjectError(Element(span, 1)->DataStart, shape.elementSectors,
                             KX_STATUS_MEDIUM_ERROR);
        }
        FlushAll();
        for (uint32_t span = 0; span < shape.spans; ++span) {
            EXPECT_NE(Element(span, 1)->Flags & KX_ELEMENT_FAILED, 0u) << "span " << span;
            EXPECT_EQ(Element(span, 0)->Flags & KX_ELEMENT_FAILED, 0u) << "span " << span;
        }
        EXPECT_FALSE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
        for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
            for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
                if (place.column != 0) {
                    continue;
                }
                const uint64_t at = Element(place.span, 0)->DataStart + place.memberSector;
                ASSERT_EQ(
                    std::memcmp(Member(place.span, 0).Sector(at), &reference[lba * size], size), 0)
                    << "logical " << lba;
            }
        }
        iotest::HostRequest* back = Read(0, 64, size);
        EXPECT_EQ(RunOne(back), KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(back->data->data(), reference.data(), 64 * size), 0);
        ASSERT_NO_FATAL_FAILURE(FinishCaseWithCommitBlock());
    }
}

// A read of a write-back mirror line with dirty sectors that every copy refuses. The read
// works on whole sub-blocks from its member LBA rounded down, and the dirty sectors are laid
// over its fresh buffers afterwards, sub-block by sub-block from that LBA. The member error of
// each failed copy mapped the piece again to find its element, which left it at the unrounded
// sector: the overlay then counted one sub-block more than the piece has buffers and copied
// 16 KB of the line into whatever address the block's next chunk entry held from an earlier
// use. Found by the RAID traffic fuzz target (a write-back RAID10, one copy failed, the other
// refusing, a 9-sector read at logical 1 beside dirty sectors 0 and 15-127): the copy landed
// past a host buffer of an earlier write. Here the pool's blocks carry a canary in their
// entries, as stale addresses from earlier uses: nothing may be written there.
TEST_F(CacheFound, AReadEveryCopyRefusesWritesOnlyIntoItsOwnBuffers)
{
    struct Case {
        ArrayShape shape;
        uint16_t firstDisk; // disks of one id are shared by arrays: each case has its own
    };
    const Case cases[] = {{{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}, 10},
                          {{KX_LEVEL_MIRROR, 2, 2, 512, {}, 512}, 20},
                          {{KX_LEVEL_MIRROR, 1, 2, 4096, {}, 256}, 30}};
    for (const Case& c : cases) {
        const ArrayShape& shape = c.shape;
        const uint32_t size = shape.sectorSize;
        const uint32_t subBlock = size == 4096 ? 4 : 32;
        SCOPED_TRACE(::testing::Message() << shape.spans << " spans, " << size << "-byte sectors");
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, 3, c.firstDisk);
        EnableCache(device);
        AddMemberRecords();
        ReserveCommitBlock();
        Flushing(false);
        std::mt19937 random(5);
        // The line's first sector and its whole second sub-block are dirty; the rest of the
        // first sub-block is not in the cache.
        EXPECT_EQ(RunOne(Write(0, 1, size, random, nullptr)), KX_STATUS_SUCCESS);
        EXPECT_EQ(RunOne(Write(subBlock, subBlock, size, random, nullptr)), KX_STATUS_SUCCESS);
        for (const iotest::Place& place : iotest::ModelPlaces(shape, 0)) {
            Member(place.span, place.column).SetOffline();
        }
        std::vector<uint8_t> canary(KX_DATA_BUFFER_SIZE, 0xA5);
        for (uint32_t i = 0; i < KX_FreeIocCount; ++i) {
            KX_SG_CHUNK& chunk = KX_FreeIocStack[i]->Chunk;
            for (uint32_t j = 1; j < KX_SG_CHUNK_ENTRIES; ++j) {
                chunk.Entry[j].Address = reinterpret_cast<uintptr_t>(canary.data());
                chunk.Entry[j].Length = KX_DATA_BUFFER_SIZE;
            }
        }
        EXPECT_NE(RunOne(Read(1, 2, size)), KX_STATUS_SUCCESS) << "no copy holds the sectors";
        EXPECT_EQ(std::count(canary.begin(), canary.end(), 0xA5), ptrdiff_t(canary.size()))
            << "the failed read wrote past its own buffers";
        FlushAll();
        ASSERT_NO_FATAL_FAILURE(FinishCaseWithCommitBlock());
    }
}

// Through the write-back cache of a RAID5 of three members: a write of sectors 0 to 100, a read
// of 0 to 200, a flush of every line, a write of 255 to 455 and another flush; every sector then
// holds on its member what was last written there. Found by the RAID traffic fuzz target.
// With 24 buffers the second flush finds the pool short: the flush of row 1 needs 12 and 9
// are free, the rest sit in lines, among them the clean line 0 that the flush of row 0 holds
// locked behind it. Both flushes waited for ever with their lines locked, sector 255 never
// reached its member and the read of it waited for its line.
TEST_F(CacheFound, AFlushedRaid5LineHoldsTheNewestWrite)
{
    const ArrayShape shape{KX_LEVEL_PARITY, 1, 3, 512, {}, 512};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    AddMemberRecords();
    ReserveCommitBlock();
    ReserveSplitChildren(100);
    Flushing(true);
    std::mt19937 random(1);
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    ASSERT_EQ(device->Capacity, 512u);
    EXPECT_EQ(RunOne(Write(0, 101, 512, random, &reference)), KX_STATUS_SUCCESS);
    EXPECT_EQ(RunOne(Read(0, 201, 512)), KX_STATUS_SUCCESS);
    FlushAll();
    EXPECT_EQ(RunOne(Write(255, 201, 512, random, &reference)), KX_STATUS_SUCCESS);
    FlushAll();
    CheckParityMembers(shape, 3, device->Capacity, reference);
    iotest::HostRequest* read = Read(255, 1, 512);
    EXPECT_EQ(RunOne(read), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), &reference[255 * 512], 512), 0);
    ASSERT_EQ(KX_ErrorCommitIoc, commitBlock);
    KX_FreeIoc(commitBlock);
    KX_ErrorCommitIoc = nullptr;
    Finish();
}

} // namespace
