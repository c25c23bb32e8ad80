// The transform map of one shared disk: points, inside flags, both address spaces and the
// comparisons, and the table of allowed in-place pairs.

#include "devmodel_fixture.h"
#include "kx_transform_map.h"

namespace {

using devmodel::DeviceModelTest;
using devmodel::MakeDevice;

class TransformMap : public DeviceModelTest {};

TEST_F(TransformMap, IdenticalLayoutsAreAligned)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeDevice(KX_LEVEL_PARITY, 1, 4);
    KX_CORE_LOGICAL_DEVICE* b = MakeDevice(KX_LEVEL_PARITY, 1, 4);
    KX_TRANSFORM_MAP map;
    KX_InitTransformMap(&map, KX_Element(b, 0, 2), a, b);
    EXPECT_EQ(map.SourceColumn, 2u);
    EXPECT_EQ(map.DestColumn, 2u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(map.SourceInDest[i]);
        EXPECT_TRUE(map.DestInSource[i]);
        EXPECT_EQ(map.SourcePointAsSource[i], map.SourcePointAsDest[i]);
        EXPECT_EQ(map.DestPointAsSource[i], map.DestPointAsDest[i]);
    }
    const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(a, 0, 2);
    EXPECT_EQ(map.SourcePoint[0], e->DataStart);
    EXPECT_EQ(map.SourcePoint[2], e->DataStart + e->DataSectors - 1);
    EXPECT_EQ(map.SourcePoint[1], e->DataStart + (e->DataSectors - 1) / 2);
    EXPECT_EQ(KX_TransformMapAhead(&map), 0u);
    EXPECT_EQ(KX_TransformMapBehind(&map), 0u);
    EXPECT_EQ(KX_TransformMapMaxLead(&map), 0u);
    EXPECT_EQ(KX_TransformMapMaxLag(&map), 0u);
    EXPECT_EQ(KX_TransformMapAligned(&map), 1u);
    KX_FreeLogicalDevice(a);
    KX_FreeLogicalDevice(b);
}

TEST_F(TransformMap, AVolumeOnItsSecondSpanLeadsByTheFirstSpan)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeDevice(KX_LEVEL_VOLUME, 2, 1, 100);
    KX_CORE_LOGICAL_DEVICE* b = MakeDevice(KX_LEVEL_VOLUME, 1, 1, 101); // the disk of A's span 1
    const uint64_t first = KX_Element(a, 0, 0)->DataSectors;
    KX_TRANSFORM_MAP map;
    KX_InitTransformMap(&map, KX_Element(b, 0, 0), a, b);
    EXPECT_EQ(map.SourceSpan, 1u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(map.SourcePointAsSource[i], map.SourcePointAsDest[i] + first);
    }
    EXPECT_EQ(map.SourcePointAsDest[0], 0u);
    EXPECT_EQ(KX_TransformMapAhead(&map), 1u);
    EXPECT_EQ(KX_TransformMapBehind(&map), 0u);
    EXPECT_EQ(KX_TransformMapMaxLead(&map), first);
    EXPECT_EQ(KX_TransformMapMaxLag(&map), 0u);
    EXPECT_EQ(KX_TransformMapAligned(&map), 1u);

    // The other way round B's positions lie further on.
    KX_TRANSFORM_MAP back;
    KX_InitTransformMap(&back, KX_Element(a, 1, 0), b, a);
    EXPECT_EQ(KX_TransformMapBehind(&back), 1u);
    EXPECT_EQ(KX_TransformMapAhead(&back), 0u);
    EXPECT_EQ(KX_TransformMapMaxLag(&back), first);
    KX_FreeLogicalDevice(a);
    KX_FreeLogicalDevice(b);
}

TEST_F(TransformMap, OnlyPointsInsideTheOtherElementCount)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeDevice(KX_LEVEL_PARITY, 1, 3);
    KX_CORE_LOGICAL_DEVICE* b = MakeDevice(KX_LEVEL_PARITY, 1, 3);
    KX_CORE_LOGICAL_ELEMENT* source = KX_Element(a, 0, 0);
    KX_CORE_LOGICAL_ELEMENT* dest = KX_Element(b, 0, 0);

    // Starting above the source's end: nothing is shared, nothing counts.
    dest->DataStart = source->DataStart + source->DataSectors + 100;
    KX_TRANSFORM_MAP map;
    KX_InitTransformMap(&map, dest, a, b);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(map.SourceInDest[i]);
        EXPECT_FALSE(map.DestInSource[i]);
    }
    EXPECT_EQ(KX_TransformMapAhead(&map) + KX_TransformMapBehind(&map), 0u);
    EXPECT_EQ(KX_TransformMapAligned(&map), 0u);

    // Exactly touching (the destination starts at the source's end): still nothing shared.
    // One sector earlier, the source's last point and the destination's first are shared.
    dest->DataStart = source->DataStart + source->DataSectors;
    KX_InitTransformMap(&map, dest, a, b);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(map.SourceInDest[i]) << "touching, point " << i;
        EXPECT_FALSE(map.DestInSource[i]) << "touching, point " << i;
    }
    dest->DataStart -= 1;
    KX_InitTransformMap(&map, dest, a, b);
    EXPECT_TRUE(map.SourceInDest[2]);
    EXPECT_TRUE(map.DestInSource[0]);
    EXPECT_FALSE(map.SourceInDest[1]);
    EXPECT_FALSE(map.DestInSource[1]);

    // One unit further on: only the destination's first point lies in the source's data.
    // In A it is member offset 128 (row 1, parity on column 1): logical 256; in B it is
    // offset 0 of row 0 whose parity is column 0: the first data column, logical 0.
    dest->DataStart = source->DataStart + 128;
    dest->DataSectors = source->DataSectors;
    KX_InitTransformMap(&map, dest, a, b);
    EXPECT_FALSE(map.SourceInDest[0]);
    EXPECT_TRUE(map.SourceInDest[2]);
    EXPECT_TRUE(map.DestInSource[0]);
    EXPECT_FALSE(map.DestInSource[2]);
    EXPECT_EQ(map.DestPointAsSource[0], 256u);
    EXPECT_EQ(map.DestPointAsDest[0], 0u);
    EXPECT_EQ(KX_TransformMapAhead(&map), 1u);
    EXPECT_EQ(KX_TransformMapAligned(&map), 0u);
    // Below the destination's data a sector has no place in B.
    EXPECT_EQ(KX_CallTransformMapper(&map, dest->DataStart - 1), 0u);
    KX_FreeLogicalDevice(a);
    KX_FreeLogicalDevice(b);
}

TEST_F(TransformMap, AllowedPairs)
{
    struct Case {
        uint32_t LevelA, SpansA, MembersA, LevelB, SpansB, MembersB, Allowed;
    };
    const uint32_t P = KX_LEVEL_PARITY, M = KX_LEVEL_MIRROR, V = KX_LEVEL_VOLUME,
                   L = KX_LEVEL_LEGACY;
    const Case cases[] = {
        {P, 1, 4, P, 1, 4, 1}, {P, 1, 4, P, 1, 5, 0},    {P, 1, 4, P, 2, 4, 0},
        {P, 1, 3, M, 1, 2, 0}, {P, 1, 3, V, 1, 1, 0},    {P, 1, 3, L, 1, 1, 1},
        {M, 2, 2, M, 2, 3, 1}, {M, 2, 2, M, 3, 2, 0},    {M, 1, 2, V, 2, 1, 1},
        {M, 2, 2, V, 2, 1, 0}, {M, 1, 2, P, 1, 3, 0},    {V, 2, 1, M, 1, 2, 1},
        {V, 2, 1, M, 2, 2, 0}, {V, 2, 1, V, 3, 1, 1},    {V, 2, 1, P, 1, 3, 0},
        {L, 1, 1, P, 1, 3, 1}, {L, 1, 1, M, 2, 2, 1},    {L, 1, 1, V, 1, 1, 1},
        {L, 1, 1, L, 1, 1, 1}, {7160, 1, 1, L, 1, 1, 0},
    };
    for (const Case& c : cases) {
        KX_TRANSFORM_MAP map = {};
        map.SourceLevel = c.LevelA;
        map.SourceSpans = c.SpansA;
        map.SourceMembers = c.MembersA;
        map.DestLevel = c.LevelB;
        map.DestSpans = c.SpansB;
        map.DestMembers = c.MembersB;
        EXPECT_EQ(KX_IsTransformTypeAllowed(&map), c.Allowed)
            << c.LevelA << " " << c.SpansA << "x" << c.MembersA << " -> " << c.LevelB << " "
            << c.SpansB << "x" << c.MembersB;
    }
}

TEST_F(TransformMap, ASourceWithoutTheDiskSharesNothing)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 100);
    KX_CORE_LOGICAL_DEVICE* b = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 500);
    KX_TRANSFORM_MAP map;
    KX_InitTransformMap(&map, KX_Element(b, 0, 1), a, b);
    EXPECT_EQ(map.SourceElement.Disk.DeviceID, 0u);
    EXPECT_EQ(KX_TransformMapAhead(&map) + KX_TransformMapBehind(&map), 0u);
    EXPECT_EQ(KX_TransformMapAligned(&map), 0u);
    KX_FreeLogicalDevice(a);
    KX_FreeLogicalDevice(b);
}

} // namespace
