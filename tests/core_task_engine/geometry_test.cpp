// The geometry of a task and the capacity rules, against values worked out by hand from the
// formulas (the comments show the steps).
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "kx_logical_device.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"

namespace enginetest {
namespace {

// Runs the task arithmetic in two ways. The capacity, spare-unit and chunk rules are plain
// functions, so tables of rows feed them numbers and compare what comes back. The Geometry tests
// instead build a source and a target device with Make and pass them to Create, which computes the
// transform structure in one call; anything that call should take into account, such as a task
// log, has to be on the source device before it. The results are then read from the structure, and
// in some tests from the devices too.
TEST(CapacityRules, GrowAndShrinkByTheSpareShares)
{
    struct Case {
        uint32_t q, h;
        uint64_t size, grown, shrunk;
    };
    // Both result columns start from size; shrunk is not taken from grown. Each share is rounded
    // up, and the last shrink divisor is one above the first grow divisor, so shrinking by these
    // steps undoes a growth: in the second row 1667 - ceil(1667 / 4) = 1250, and 1250 - 1250 / 5 =
    // 1000.
    const Case cases[] = {
        {1, 4, 1000, 1250, 800},  // n = 4: +250; n = 5: -200
        {2, 4, 1000, 1667, 600},  // +250, +ceil(1250 / 3); n = 4, 5: -250, -150
        {3, 2, 1000, 3000, 333},  // two rounds only: +500, +1500; n = 2, 3: -500, -167
        {0, 4, 1000, 1000, 1000}, // no protect level
        {1, 0, 1000, 1000, 1000}, // no spare unit
        {1, 1, 7, 14, 3},         // +ceil(7 / 1); n = 2: -ceil(7 / 2)
        {1, 3, 7, 10, 5},         // +ceil(7 / 3); n = 4: -ceil(7 / 4)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KX_GrowCapacity(c.q, c.h, c.size), c.grown) << c.q << "/" << c.h;
        EXPECT_EQ(KX_ShrinkCapacity(c.q, c.h, c.size), c.shrunk) << c.q << "/" << c.h;
    }
}

TEST(CapacityRules, SpareUnitsAndTheEffectiveProtectLevel)
{
    struct Min {
        uint32_t level, spans, members, units;
    };
    // Where the result is not 0, a parity row gives members - 2 whatever its spans (16 members, 14
    // units) and a mirror row gives spans - 1 (9 spans, 8 units). Parity with 3 members, and a
    // mirror with 2 spans or a single member, give 0.
    const Min mins[] = {
        {KX_LEVEL_PARITY, 1, 3, 0}, {KX_LEVEL_PARITY, 1, 4, 2}, {KX_LEVEL_PARITY, 2, 16, 14},
        {KX_LEVEL_MIRROR, 3, 2, 2}, {KX_LEVEL_MIRROR, 2, 2, 0}, {KX_LEVEL_MIRROR, 3, 1, 0},
        {KX_LEVEL_MIRROR, 9, 3, 8}, {KX_LEVEL_VOLUME, 4, 1, 0}, {KX_LEVEL_LEGACY, 1, 1, 0},
    };
    for (const Min& m : mins) {
        EXPECT_EQ(KX_MinMembers(m.level, m.spans, m.members), m.units)
            << m.level << " " << m.spans << "x" << m.members;
    }
    struct Max {
        // level is the kind of array passed in, while level_ is the expected result. The automatic
        // rows leave requested at 0, so their result has to come from the member or span count.
        uint32_t level, automatic, spans, members, units, requested, level_;
    };
    const Max maxes[] = {
        {KX_LEVEL_PARITY, 1, 1, 16, 5, 0, 2},  // 16 / 8
        {KX_LEVEL_PARITY, 1, 1, 6, 5, 0, 1},   // fewer than 8 members
        {KX_LEVEL_PARITY, 0, 1, 16, 14, 3, 2}, // at most 2
        {KX_LEVEL_PARITY, 0, 1, 7, 5, 2, 1},   // at most 7 / 4
        {KX_LEVEL_PARITY, 0, 1, 16, 1, 2, 0},  // fewer than 2 units
        {KX_LEVEL_MIRROR, 1, 9, 2, 8, 0, 1},   // 9 / 8, at most 9 / 3
        {KX_LEVEL_MIRROR, 1, 16, 2, 15, 0, 2}, {KX_LEVEL_MIRROR, 0, 3, 2, 2, 5, 1}, // at most 3 / 3
        {KX_LEVEL_VOLUME, 0, 1, 1, 5, 3, 3}, // other levels: as requested
        {KX_LEVEL_VOLUME, 0, 1, 1, 2, 3, 2}, // but not beyond the units
    };
    for (const Max& m : maxes) {
        EXPECT_EQ(KX_MaxMembers(m.level, m.automatic, m.spans, m.members, m.units, m.requested),
                  m.level_)
            << m.level << " auto " << m.automatic << " " << m.spans << "x" << m.members;
    }
}

// Devices made by hand, with the transform structure the machine creates.
class Geometry : public ::testing::Test {
  protected:
    // Returns a raw pointer that the fixture keeps in made and frees, so a test must not free it.
    KX_CORE_LOGICAL_DEVICE* Make(uint32_t level, uint32_t spans, uint32_t members,
                                 uint64_t capacity)
    {
        KX_CORE_LOGICAL_DEVICE* d = KX_AllocLogicalDevice(spans, members, 1, 0);
        d->base_type = level;
        d->first_count = spans;
        d->second_count = members;
        d->Capacity = capacity;
        d->State = KX_LD_STATE_NORMAL;
        KX_SetRaidClass(d);
        made.push_back(d);
        return d;
    }
    // Only the first device gets the partner, kind, flags and region. A region of 0 leaves the
    // size to be computed, and the final size can be read back from ProtectSectorCount.
    KX_TRANSFORM_STRUCT* Create(KX_CORE_LOGICAL_DEVICE* device, KX_CORE_LOGICAL_DEVICE* partner,
                                uint32_t kind, uint32_t flags, uint32_t region)
    {
        device->Partner = partner;
        device->TaskKind = kind;
        device->TransformFlags = flags;
        device->ProtectSectorCount = region;
        EXPECT_EQ(KX_CreateTransformStruct(device), KX_STATUS_SUCCESS);
        return device->TransformStruct;
    }
    ~Geometry() override
    {
        // This body runs before the members are destroyed, so fx still exists during the frees.
        // Create sets Partner on the source alone, and the structure is freed through that device,
        // before the device itself.
        for (KX_CORE_LOGICAL_DEVICE* d : made) {
            if (d->TransformStruct != nullptr && d->Partner != nullptr) {
                KX_FREE(d->TransformStruct);
            }
            KX_FREE(d);
        }
    }
    kxtest::CoreFixture fx;
    std::vector<KX_CORE_LOGICAL_DEVICE*> made;
};

TEST_F(Geometry, AParityExpansionByRowsRunsInCommonRowMultiples)
{
    // 3 to 4 members, one span: a = 2 x 128, b = 3 x 128 halve together to 2 and 3.
    KX_CORE_LOGICAL_DEVICE* d = Make(KX_LEVEL_PARITY, 1, 3, 256 * 100);
    KX_CORE_LOGICAL_DEVICE* p = Make(KX_LEVEL_PARITY, 1, 4, 384 * 100);
    KX_TRANSFORM_STRUCT* t =
        Create(d, p, KX_TASK_TRANSFORM, KX_TRANSFORM_FORWARD | KX_TRANSFORM_BY_ROWS, 0);
    // 768 is the shortest length made of whole rows on both sides: 3 source rows of 256 or 2
    // target rows of 384. A region boundary therefore never splits a row of either layout.
    EXPECT_EQ(t->RowRegionSectors, 768u);
    EXPECT_EQ(t->ProtectRegionSectorCount, 768u);
    EXPECT_EQ(d->DrainRegionSectors, 768u);
    EXPECT_EQ(p->DrainRegionSectors, 768u);
    EXPECT_EQ(d->ProtectSectorCount, 768u);
    EXPECT_EQ(t->SourceRowSectors, 256u);
    EXPECT_EQ(t->TargetRowSectors, 384u);
    // Row numbers start at 0: 256 x 100 and 384 x 100 sectors are 100 rows each, so the last is
    // 99.
    EXPECT_EQ(t->LastSourceRow, 99u);
    EXPECT_EQ(t->LastTargetRow, 99u);
    EXPECT_EQ(t->TargetParityStripe, 384u);
    EXPECT_EQ(t->RowAlignment, 768u); // x = 256 x 1 x 2 = 512; 512 + 384 - 128
    EXPECT_EQ(t->ChunkSectors, 384u) << "one target row";
    EXPECT_EQ(t->StripePeriodA, 2u);
    EXPECT_EQ(t->StripePeriodB, 1u);
    EXPECT_EQ(t->TargetMembers, 4u);
    // The total follows the larger target, 38400 sectors, and not the source's 25600.
    EXPECT_EQ(t->TotalSectors, p->Capacity);
    EXPECT_EQ(t->RedundantTarget, 1u);
}

TEST_F(Geometry, ACheckOfATwoWayMirrorReadsHalfOfQuarterMibPerCopy)
{
    KX_CORE_LOGICAL_DEVICE* d = Make(KX_LEVEL_MIRROR, 1, 2, 8192);
    KX_CORE_LOGICAL_DEVICE* p = Make(KX_LEVEL_MIRROR, 1, 2, 8192);
    KX_TRANSFORM_STRUCT* t = Create(d, p, KX_TASK_CHECK, 0x41 | KX_TRANSFORM_FIXED_REGION, 2048);
    EXPECT_EQ(t->ChunkSectors, 256u); // 512 / 2, at most 256
    EXPECT_EQ(t->WriteSectors, 256u);
    EXPECT_EQ(t->TargetMembers, 2u);
    EXPECT_EQ(t->TargetCopies, 2u);
    EXPECT_EQ(t->ProtectRegionSectorCount, 2048u);
}

TEST_F(Geometry, ACreateOfRaid5RegionsAreWholeParityRows)
{
    // 5 members: rows of 4 x 128; a region of 3000 rounds down to 2560.
    KX_CORE_LOGICAL_DEVICE* d = Make(KX_LEVEL_PARITY, 1, 5, 512 * 64);
    KX_CORE_LOGICAL_DEVICE* p = Make(KX_LEVEL_PARITY, 1, 5, 512 * 64);
    KX_TRANSFORM_STRUCT* t = Create(d, p, KX_TASK_CREATE, 0x41 | KX_TRANSFORM_FIXED_REGION, 3000);
    EXPECT_EQ(t->ChunkSectors, 128u);
    EXPECT_EQ(t->WriteSectors, 128u);
    EXPECT_EQ(t->TargetMembers, 5u);
    // 3000 / 512 is 5 whole rows, and 5 x 512 = 2560.
    EXPECT_EQ(t->ProtectRegionSectorCount, 2560u);
    // A region below one row still covers one.
    KX_CORE_LOGICAL_DEVICE* d2 = Make(KX_LEVEL_PARITY, 1, 5, 512 * 64);
    KX_CORE_LOGICAL_DEVICE* p2 = Make(KX_LEVEL_PARITY, 1, 5, 512 * 64);
    t = Create(d2, p2, KX_TASK_CREATE, 0x41 | KX_TRANSFORM_FIXED_REGION, 100);
    EXPECT_EQ(t->ProtectRegionSectorCount, 512u);
}

TEST_F(Geometry, ARegionIsCutAtTheDevicesCapacity)
{
    KX_CORE_LOGICAL_DEVICE* d = Make(KX_LEVEL_MIRROR, 2, 2, 1000);
    KX_CORE_LOGICAL_DEVICE* p = Make(KX_LEVEL_MIRROR, 2, 2, 1000);
    KX_TRANSFORM_STRUCT* t = Create(d, p, KX_TASK_ZERO, 0x41 | KX_TRANSFORM_FIXED_REGION, 4096);
    EXPECT_EQ(t->ProtectRegionSectorCount, 1000u);
    EXPECT_EQ(t->ZeroChildren, 4u);
    // The unit stays at 2048 although the region was cut to 1000, so the capacity limits the
    // region and not the unit. The 4 children above are 2 spans x 2 members.
    EXPECT_EQ(t->ZeroUnit, 2048u);
}

TEST_F(Geometry, AResumedZeroStartsAtItsLoggedUnit)
{
    // 4 members, 3 data members: resumed at 3 units of 2048 x 3 sectors.
    KX_CORE_LOGICAL_DEVICE* d = Make(KX_LEVEL_PARITY, 1, 4, 3 * 2048 * 10);
    KX_CORE_LOGICAL_DEVICE* p = Make(KX_LEVEL_PARITY, 1, 4, 3 * 2048 * 10);
    KX_TASK_LOG log{};
    log.Kind = KX_TASK_ZERO;
    // 18432 sectors, or 3 units of 6144. Position lies 100 sectors further on, which lets the
    // checks tell the two apart: the zeroing counters go by the region start, while Position is
    // restored exactly.
    log.NextRegionStart = 3 * 2048 * 3;
    log.NextRegionSectors = 2048;
    log.Position = 3 * 2048 * 3 + 100;
    log.ChunkSectors = 512;
    log.TransformFlags = 0x241;
    log.CurrentStripe = 2;
    log.StripePeriodA = 4;
    log.StripePeriodB = 5;
    // The device holds a plain pointer to this local, so it is cleared at the end of the test,
    // before the log goes out of scope and the fixture tears down.
    d->TaskLog = &log;
    d->TaskControl = KX_TASK_CONTROL_RESUME_FROM_LOG;
    KX_TRANSFORM_STRUCT* t = Create(d, p, KX_TASK_ZERO, 0x241, 2048);
    EXPECT_EQ(t->ZeroUnitIndex, 3u);
    EXPECT_EQ(t->ZeroedSectors, 3u * 2048 * 3);
    EXPECT_EQ(t->Resumed, 1u);
    EXPECT_EQ(t->Position, log.Position);
    // The logged region comes back as the next one, not as the current one, so the current start
    // and the drain length are still 0 below.
    EXPECT_EQ(t->NextRegionStart, log.NextRegionStart);
    EXPECT_EQ(t->NextRegionSectors, 2048u);
    EXPECT_EQ(t->ChunkSectors, 512u);
    EXPECT_EQ(t->RegionFlags, 0x241u);
    EXPECT_EQ(t->CurrentStripe, 2u);
    EXPECT_EQ(t->StripePeriodA, 4u);
    EXPECT_EQ(t->StripePeriodB, 5u);
    EXPECT_EQ(t->ProtectRegionStart, 0u) << "the region is entered afresh";
    EXPECT_EQ(d->DrainRegionSectors, 0u);
    d->TaskLog = nullptr;
}

TEST(RegionChunks, TheChunkOfTheNextRegion)
{
    struct Case {
        const char* what;
        uint32_t region, targetRow, parityStripe, periodA, periodB, level, is4K;
        uint32_t chunk, outA, outB;
    };
    // 1 MiB is 2048 sectors of 512 bytes, or 256 of 4096, so the regions of 1024 and 200 stay one
    // chunk and both periods become 1. In the longer regions both periods become the number of
    // whole chunks, rounded down: 8192 / 1536 gives 5 and leaves 512 sectors over.
    const Case cases[] = {
        {"no region", 0, 384, 0, 3, 3, KX_LEVEL_PARITY, 0, 7, 3, 3},
        {"within 1 MiB", 1024, 384, 384, 2, 1, KX_LEVEL_PARITY, 0, 1024, 1, 1},
        // i = 4 divides period B and 4 x 384 < 2048: chunks of 1536, 8192 / 1536 of them.
        {"rows of a run", 8192, 384, 384, 1, 4, KX_LEVEL_PARITY, 0, 1536, 5, 5},
        {"wide parity rows", 8192, 4096, 1024, 1, 1, KX_LEVEL_PARITY, 0, 1024, 8, 8},
        {"wide mirror rows", 8192, 4096, 0, 1, 1, KX_LEVEL_MIRROR, 0, 2048, 4, 4},
        {"4K sectors", 200, 48, 48, 1, 1, KX_LEVEL_PARITY, 1, 200, 1, 1},
    };
    for (const Case& c : cases) {
        KX_TRANSFORM_STRUCT t{};
        t.NextRegionSectors = c.region;
        t.TargetRowSectors = c.targetRow;
        t.TargetParityStripe = c.parityStripe;
        t.StripePeriodA = c.periodA;
        t.StripePeriodB = c.periodB;
        // A marker no other row expects: with an empty region it must survive, as must both
        // periods of 3.
        t.ChunkSectors = 7;
        // Works in place: the periods are input to the choice of chunk and are then overwritten
        // with the chunk count.
        KX_SplitRegionIntoChunks(&t, c.level, c.is4K);
        EXPECT_EQ(t.ChunkSectors, c.chunk) << c.what;
        EXPECT_EQ(t.StripePeriodA, c.outA) << c.what;
        EXPECT_EQ(t.StripePeriodB, c.outB) << c.what;
        if (c.region != 0) {
            EXPECT_EQ(t.WriteSectors, c.chunk) << c.what;
            EXPECT_EQ(t.ReadSectors, c.chunk) << c.what;
        }
    }
}

} // namespace
} // namespace enginetest
