// Free extents of one disk and the space of a planned array, against extents the test lays
// out by hand; the protect-level rule on sizes.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_task_services.h"

namespace admin {
namespace {

constexpr uint64_t F = kFirstData512;
constexpr uint64_t M = MiB512;

class Extents : public AdminTest {
  protected:
    // A one-element device at handle holding exactly [start, start + sectors) of the disk.
    void Occupy(uint32_t handle, KX_CORE_PHYSICAL_DEVICE* disk, uint64_t start, uint64_t sectors)
    {
        KX_CORE_LOGICAL_DEVICE* device = AddDevice(handle, KX_LEVEL_LEGACY, 1, 1, {disk});
        KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, 0, 0);
        e->ExtentStart = start;
        e->ExtentSectors = sectors;
    }
};

TEST_F(Extents, TheAllocatorsOverOneDisk)
{
    // Free: [F, F + 4M), a 3.5 MiB gap at F + 6M, and [F + 20M, F + 24M): two largest of 4 MiB.
    KX_CORE_PHYSICAL_DEVICE* disk = AddRecord(0x77, 7, 1, F + 24 * M);
    Occupy(1, disk, F + 4 * M, 2 * M);
    Occupy(2, disk, F + 9 * M + M / 2, 10 * M + M / 2);
    const KX_CORE_DEVICE_ID id = disk->Id;

    KX_EXTENT largest = KX_AllocLargestExtent(&id);
    EXPECT_EQ(largest.Start, F) << "of two equally long, the lower";
    EXPECT_EQ(largest.Sectors, 4 * M);
    KX_EXTENT at = KX_AllocExtentAt(&id, F + 6 * M);
    EXPECT_EQ(at.Start, F + 6 * M);
    EXPECT_EQ(at.Sectors, 3 * M) << "3.5 MiB rounds down to whole MiB";
    EXPECT_EQ(KX_AllocExtentAt(&id, F + 7 * M).Sectors, 0u) << "no extent starts there";
    KX_EXTENT fit = KX_AllocExtentFirstFit(&id, 3 * M + M / 2);
    EXPECT_EQ(fit.Start, F) << "first in ascending order";
    EXPECT_EQ(fit.Sectors, 3 * M + M / 2) << "exactly what was asked";
    fit = KX_AllocExtentFirstFit(&id, 4 * M + 1);
    EXPECT_EQ(fit.Sectors, 0u);
    KX_EXTENT sized = KX_AllocExtentAtSized(&id, F + 6 * M, 3 * M + M / 2);
    EXPECT_EQ(sized.Sectors, 3 * M + M / 2);
    EXPECT_EQ(KX_AllocExtentAtSized(&id, F + 6 * M, 4 * M).Sectors, 0u);
    // Nothing is consumed until a device in the table holds it.
    EXPECT_EQ(KX_AllocLargestExtent(&id).Start, largest.Start);
}

TEST_F(Extents, AnIdAndAHandleThatNameTwoDisksGetNothing)
{
    KX_CORE_PHYSICAL_DEVICE* a = AddRecord(0x71, 7, 1, F + 100 * M);
    KX_CORE_PHYSICAL_DEVICE* b = AddRecord(0x72, 8, 1, F + 100 * M);
    Occupy(1, a, F, 90 * M);
    // a's id with b's handle words: b's free list would be measured for a's extents.
    KX_CORE_DEVICE_ID mixed = a->Id;
    mixed.DeviceHandle = b->Id.DeviceHandle;
    EXPECT_EQ(KX_AllocLargestExtent(&mixed).Sectors, 0u);
    EXPECT_EQ(KX_AllocExtentFirstFit(&mixed, M).Sectors, 0u);
    KX_CORE_DEVICE_ID unknown = a->Id;
    unknown.DeviceHandle.Internal = 99;
    EXPECT_EQ(KX_AllocExtentAt(&unknown, F + 90 * M).Sectors, 0u);
    EXPECT_EQ(KX_AllocLargestExtent(&a->Id).Sectors, 10 * M);
    EXPECT_EQ(KX_AllocLargestExtent(&b->Id).Sectors, 100 * M);
}

TEST_F(Extents, ElementPlacement)
{
    KX_CORE_PHYSICAL_DEVICE* tight = AddRecord(0x81, 8, 1, F + 10 * M);
    KX_CORE_PHYSICAL_DEVICE* disk = AddRecord(0x82, 9, 1, F + 60 * M);
    Occupy(1, disk, F + 30 * M, M); // free: 30 MiB, then 29 MiB
    KX_CORE_LOGICAL_ELEMENT element{};
    KX_EXTENT result;

    KX_AllocElementExtent(&result, &tight->Id, &element, 10 * M, 0, 0, KX_LEVEL_VOLUME);
    EXPECT_EQ(result.Sectors, 0u) << "an extent must be longer than the reserve";
    EXPECT_EQ(uint64_t{element.Disk.DeviceID}, 0u) << "untouched";

    // A volume member short of room takes the largest extent, less the reserve for data.
    KX_AllocElementExtent(&result, &disk->Id, &element, 40 * M, 0, 0, KX_LEVEL_VOLUME);
    EXPECT_EQ(result.Start, F);
    EXPECT_EQ(element.ExtentSectors, 30 * M);
    EXPECT_EQ(element.DataStart, F + kReserve512);
    EXPECT_EQ(element.DataSectors, 20 * M);
    EXPECT_NE(element.Flags & KX_ELEMENT_MARK_ALLOCATED, 0u);

    // Other levels take the first fit only, with the data length asked.
    element = {};
    KX_AllocElementExtent(&result, &disk->Id, &element, 29 * M, 19 * M, KX_START_MODE_SHORT_HEAD,
                          KX_LEVEL_MIRROR);
    EXPECT_EQ(result.Start, F);
    EXPECT_EQ(result.Sectors, 29 * M);
    EXPECT_EQ(element.DataStart, F + M) << "short head: data 1 MiB in";
    EXPECT_EQ(element.DataSectors, 19 * M);
    element = {};
    KX_AllocElementExtent(&result, &disk->Id, &element, 31 * M, 21 * M, 0, KX_LEVEL_MIRROR);
    EXPECT_EQ(result.Sectors, 0u);
    // A volume with the short head still subtracts the whole reserve.
    element = {};
    KX_AllocElementExtent(&result, &disk->Id, &element, 40 * M, 0, KX_START_MODE_SHORT_HEAD,
                          KX_LEVEL_VOLUME);
    EXPECT_EQ(element.DataStart, F + M);
    EXPECT_EQ(element.DataSectors, 20 * M);
}

TEST_F(Extents, FourKilobyteDisksCountInTheirOwnSectors)
{
    constexpr uint64_t F4 = 0x20000;
    KX_CORE_PHYSICAL_DEVICE* disk = AddRecord(0x91, 9, 1, F4 + 30 * kMiB4K + 100, true);
    KX_CORE_LOGICAL_ELEMENT element{};
    KX_EXTENT result;
    KX_AllocElementExtent(&result, &disk->Id, &element, 50 * kMiB4K, 0, 0, KX_LEVEL_VOLUME);
    EXPECT_EQ(result.Start, F4);
    EXPECT_EQ(result.Sectors, 30 * kMiB4K);
    EXPECT_EQ(element.DataStart, F4 + 10 * kMiB4K);
    EXPECT_EQ(element.DataSectors, 20 * kMiB4K);
}

TEST_F(Extents, TheSpaceOfAPlannedArray)
{
    KX_CORE_PHYSICAL_DEVICE* a = AddRecord(0xA1, 1, 1, F + 100 * M);
    KX_CORE_PHYSICAL_DEVICE* b = AddRecord(0xA2, 2, 1, F + 40 * M);
    KX_CORE_PHYSICAL_DEVICE* c = AddRecord(0xA3, 3, 1, F + 70 * M);
    const KX_CORE_DEVICE_ID ids[] = {a->Id, b->Id, c->Id};
    KX_ELEMENT_SPACE space;
    KX_MeasureElementSpace(nullptr, nullptr, ids, 3, &space, 1, 3, KX_LEVEL_PARITY);
    EXPECT_EQ(space.LargestMax, 100 * M);
    EXPECT_EQ(space.LargestMin, 40 * M);
    EXPECT_EQ(space.ChosenMin, 40 * M);
    EXPECT_EQ(space.VolumeFree, 0u) << "volumes only";
    KX_MeasureElementSpace(nullptr, nullptr, ids, 3, &space, 3, 1, KX_LEVEL_VOLUME);
    EXPECT_EQ(space.VolumeFree, (90 + 30 + 60) * M);
    // A geometry naming more members than the list holds reads nothing past it.
    KX_MeasureElementSpace(nullptr, nullptr, ids, 3, &space, 2, 2, KX_LEVEL_MIRROR);
    EXPECT_EQ(space.LargestMax, 0u);
    EXPECT_EQ(space.LargestMin, 0u);
}

TEST_F(Extents, TheProtectLevelRule)
{
    struct Case {
        uint32_t level, spans, members, automatic, protect;
        uint64_t space, expected;
    };
    const Case cases[] = {
        {KX_LEVEL_PARITY, 1, 6, 0, 1, 1000, 1000 - 200}, // one of five data shares
        {KX_LEVEL_PARITY, 1, 3, 0, 2, 1000, 1000},       // no room for spare units
        // 14 spare units, two rounds: 1500 - ceil(1500 / 14) = 1392, 1392 - ceil(1392 / 15).
        {KX_LEVEL_PARITY, 1, 16, 0, 2, 1500, 1299},
        {KX_LEVEL_PARITY, 1, 16, 1, 0, 1500, 1299}, // automatic: 16 / 8
        {KX_LEVEL_MIRROR, 3, 2, 0, 1, 999, 999 - 333},
        {KX_LEVEL_MIRROR, 2, 2, 0, 1, 999, 999},
        // A stripe holds no spare unit: the size creation would give, not 0.
        {KX_LEVEL_MIRROR, 3, 1, 0, 1, 999, 999},
        {KX_LEVEL_VOLUME, 3, 1, 0, 0, 999, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            KX_ComputeSegmentLimit(c.level, c.spans, c.members, c.automatic, c.protect, c.space),
            c.expected)
            << c.level << " " << c.spans << "x" << c.members << " p" << c.protect;
    }
    // Growing and shrinking are inverse: the grown segment shrinks back to what was asked.
    for (uint64_t s : {1ull, 7ull, 100ull, 1001ull}) {
        const uint32_t units = KX_MinMembers(KX_LEVEL_PARITY, 1, 8);
        for (uint32_t q = 1; q <= 2; ++q) {
            EXPECT_GE(KX_ShrinkCapacity(q, units, KX_GrowCapacity(q, units, s)), s);
        }
    }
}

} // namespace
} // namespace admin
