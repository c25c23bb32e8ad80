// Move-data regions of a transform: the logical data read through the target's layout (a
// parity model written from the routing rules) must equal a flat copy of the source's logical
// data taken before the move, whatever the layouts; space the target has beyond the source
// reads as zeros.

#include <cstring>

#include "kx_logical_device.h"
#include "kx_status.h"
#include "region_fixture.h"

namespace {

using iotest::ArrayShape;
using regiontest::RegionTest;

struct Place {
    uint32_t span;
    uint32_t column;
    uint64_t memberSector;
};

// Striping (one member a span) and parity sets, from the routing formulas: units go round the
// spans; a parity row holds (m - 1) data units of a span, parity on column row mod m.
Place ModelPlace(const ArrayShape& shape, uint64_t lba)
{
    const uint64_t u = shape.sectorSize == 4096 ? 16 : 128;
    if (shape.members == 1) {
        const uint64_t row = lba / (u * shape.spans);
        const uint64_t inRow = lba % (u * shape.spans);
        return {static_cast<uint32_t>(inRow / u), 0, row * u + inRow % u};
    }
    const iotest::ParityPlace p = iotest::ModelParityPlace(shape, lba);
    return {p.span, p.column, p.memberSector};
}

struct MoveCase {
    const char* name;
    ArrayShape source;
    ArrayShape target;
    uint32_t chunkRows; // chunk in target rows
    uint32_t regionChunks;
};

class MoveRegion : public RegionTest {
  protected:
    uint8_t* SectorOf(uint16_t handle, const ArrayShape& s, uint64_t lba)
    {
        const Place p = ModelPlace(s, lba);
        const KX_CORE_LOGICAL_DEVICE* owner = handle == 3 ? device : target;
        return Member(p.span, p.column, handle)
            .Sector(KX_Element(owner, p.span, p.column)->DataStart + p.memberSector);
    }

    uint64_t CapacityOf(const ArrayShape& s) const
    {
        const uint64_t u = s.sectorSize == 4096 ? 16 : 128;
        const uint64_t data = s.members == 1 ? 1 : s.members - 1;
        return s.elementSectors / u * u * data * s.spans;
    }

    // The target at handle 4, out of the unit table, as the device's transform partner.
    KX_CORE_LOGICAL_DEVICE* MakePartner(const ArrayShape& s)
    {
        KX_CORE_LOGICAL_DEVICE* partner = MakeArray(s, 4, nextDisk);
        target = partner;
        nextDisk = static_cast<uint16_t>(nextDisk + s.spans * s.members);
        partner->Capacity = CapacityOf(s);
        KX_LogicalDevices[4] = nullptr;
        device->TaskKind = KX_TASK_TRANSFORM;
        partner->TaskKind = KX_TASK_TRANSFORM;
        device->TransformFlags = KX_TRANSFORM_FORWARD;
        device->Partner = partner;
        KX_SetLogicalDeviceRoutes(device);
        KX_RegisterLogicalDeviceRoutes(3);
        transform = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(sizeof(KX_TRANSFORM_STRUCT)));
        std::memset(transform, 0, sizeof(*transform));
        transform->Partner = partner;
        transform->Kind = KX_TASK_TRANSFORM;
        transform->TotalSectors = partner->Capacity;
        device->TransformStruct = transform;
        device->TaskStatus = KX_TASK_STATUS_RUNNING;
        device->Activity = KX_TASK_STATUS_RUNNING;
        return partner;
    }

    KX_CORE_LOGICAL_DEVICE* target = nullptr;

    void EndMove()
    {
        // The partner goes with the fixture's arrays.
        device->Partner = nullptr;
        EndTask();
        NextArray();
    }
};

const MoveCase kCases[] = {
    {"RAID0 of 2 to RAID5 of 3, grown",
     {KX_LEVEL_PARITY, 2, 1, 512, {}, 1024},
     {KX_LEVEL_PARITY, 1, 3, 512, {}, 1536},
     2,
     2},
    {"RAID5 of 3 to RAID5 of 5",
     {KX_LEVEL_PARITY, 1, 3, 512, {}, 2048},
     {KX_LEVEL_PARITY, 1, 5, 512, {}, 1024},
     1,
     3},
    {"RAID5 of 4 to RAID50 of 2 x 3, 4096",
     {KX_LEVEL_PARITY, 1, 4, 4096, {}, 128},
     {KX_LEVEL_PARITY, 2, 3, 4096, {}, 96},
     1,
     2},
};

TEST_F(MoveRegion, TransformKeepsTheLogicalDataOfTheSource)
{
    for (const MoveCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Build(c.source.level, c.source.spans, c.source.members, c.source.sectorSize,
              c.source.elementSectors);
        device->Capacity = CapacityOf(c.source);
        std::vector<uint8_t> reference(device->Capacity * ss);
        for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
            std::memcpy(&reference[lba * ss], SectorOf(3, c.source, lba), ss);
        }
        KX_CORE_LOGICAL_DEVICE* partner = MakePartner(c.target);
        const uint64_t targetRow =
            (c.target.members - 1) * c.target.spans * (ss == 4096 ? 16 : 128);
        transform->ChunkSectors = static_cast<uint32_t>(c.chunkRows * targetRow);
        ASSERT_EQ(RunAll(KX_MoveDataNextRegion, c.regionChunks * transform->ChunkSectors),
                  KX_STATUS_SUCCESS);
        for (uint64_t lba = 0; lba < partner->Capacity; ++lba) {
            const uint8_t* got = SectorOf(4, c.target, lba);
            if (lba < device->Capacity) {
                ASSERT_EQ(std::memcmp(got, &reference[lba * ss], ss), 0) << "logical " << lba;
            } else {
                for (uint32_t b = 0; b < ss; ++b) {
                    ASSERT_EQ(got[b], 0) << "grown sector " << lba;
                }
            }
        }
        EndMove();
    }
}

TEST_F(MoveRegion, AReadThatFailsWithAMediumErrorEndsTheRegion)
{
    const ArrayShape source{KX_LEVEL_PARITY, 2, 1, 512, {}, 1024};
    Build(source.level, source.spans, source.members, 512, 1024);
    device->Capacity = CapacityOf(source);
    MakePartner({KX_LEVEL_PARITY, 1, 3, 512, {}, 1024});
    transform->ChunkSectors = 256;
    Member(1, 0).InjectError(Element(1, 0)->DataStart + 130, 1, KX_STATUS_MEDIUM_ERROR);
    transform->WriteSectors = transform->ReadSectors = 256;
    EXPECT_EQ(RunRegion(KX_MoveDataNextRegion, 0, 1024), KX_STATUS_MEDIUM_ERROR);
    // Sector 130 of span 1's member is logical 256 + 128 + 2: the second chunk fails.
    EXPECT_EQ(transform->Position, 256u) << "the failing chunk is not passed over";
    EndMove();
}

// Space the target has beyond the source is written from zeroed buffers. When no memory for
// the zeros can be had, the buffers still hold the last chunk read: the region must end with
// an error, leaving the target's grown space as it was, not filled with that chunk.
TEST_F(MoveRegion, ZerosThatCannotBeMadeEndTheRegionUnwritten)
{
    const MoveCase& c = kCases[0];
    Build(c.source.level, c.source.spans, c.source.members, 512, c.source.elementSectors);
    device->Capacity = CapacityOf(c.source);
    for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
        std::memset(SectorOf(3, c.source, lba), 0xC3, ss);
    }
    KX_CORE_LOGICAL_DEVICE* partner = MakePartner(c.target);
    const uint64_t grownFrom = device->Capacity;
    for (uint64_t lba = grownFrom; lba < partner->Capacity; ++lba) {
        std::memset(SectorOf(4, c.target, lba), 0x5A, ss);
    }
    transform->ChunkSectors = 512;
    // Only blocks smaller than the zero block are left in the allocator.
    std::vector<void*> taken;
    for (void* p = KX_MALLOC(16384); p != nullptr; p = KX_MALLOC(16384)) {
        taken.push_back(p);
    }
    const uint32_t status = RunAll(KX_MoveDataNextRegion, 2048);
    for (void* p : taken) {
        KX_FREE(p);
    }
    EXPECT_EQ(status, KX_STATUS_NO_MEMORY);
    for (uint64_t lba = grownFrom; lba < partner->Capacity; ++lba) {
        const uint8_t* got = SectorOf(4, c.target, lba);
        for (uint32_t b = 0; b < ss; ++b) {
            ASSERT_EQ(got[b], 0x5A) << "grown sector " << lba;
        }
    }
    EndMove();
}

} // namespace
