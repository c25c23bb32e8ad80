// Free space of one disk: used extents from every device and its partner, free gaps from
// the 512 MiB mark, whole MiB totals. No used sector may ever be reported free.

#include <cstdlib>
#include <random>
#include <vector>

#include "devmodel_fixture.h"

namespace {

using devmodel::AddDisk;
using devmodel::DeviceModelTest;
using devmodel::Install;
using devmodel::MakeDevice;

// Drives the free-space calculation for one disk, number 7, and compares its used and free extents
// with hand-worked or brute-force answers. Whole-path tests install devices in the core's table
// and call KX_CollectUsedSpace; narrower ones store extents themselves, through KX_AddUsedExtent
// or straight into the array, and then call KX_ComputeFreeExtents. Both paths work on the
// fixture's space_ record, whose two arrays start with 16 entries and can be replaced by larger
// ones during a test. Results are read back from that record once the calculation has run.
constexpr uint64_t F = 0x100000; // first data sector on 512-byte disks
// Counted in 512-byte sectors: 2^21 x 512 bytes = 2^30 bytes.
constexpr uint64_t GiB = 1ULL << 21;

class FreeSpace : public DeviceModelTest {
  protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        space_ = {};
        space_.Disk.DeviceID = 7;
        space_.Disk.DeviceHandle = {7, 1};
        space_.UsedCapacity = 16;
        space_.FreeCapacity = 16;
        // Both arrays come from the core's pool because the code under test may grow them and
        // TearDown returns them with KX_FREE.
        space_.UsedExtents = static_cast<KX_EXTENT*>(KX_MALLOC(16 * sizeof(KX_EXTENT)));
        space_.FreeExtents = static_cast<KX_EXTENT*>(KX_MALLOC(16 * sizeof(KX_EXTENT)));
    }
    void TearDown() override
    {
        // Frees whatever the record points to now, which after growth is no longer the array SetUp
        // allocated. The null check serves the test that runs without a used array.
        for (KX_EXTENT* extents : {space_.UsedExtents, space_.FreeExtents}) {
            if (extents != nullptr) {
                KX_FREE(extents);
            }
        }
        DeviceModelTest::TearDown();
    }

    // A one-element device on disk 7 with the given extent.
    KX_CORE_LOGICAL_DEVICE* DeviceOnDisk(uint64_t start, uint64_t sectors, uint16_t handle = 7)
    {
        KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_LEGACY, 1, 1, 7, start, sectors);
        // MakeDevice gives the element id 7 and handle 7, which matches space_.Disk. Another
        // handle keeps the id but makes it a different disk to the calculation.
        KX_Element(device, 0, 0)->Disk.DeviceHandle.Internal = handle;
        return device;
    }

    std::vector<KX_EXTENT> FreeList() const
    {
        return std::vector<KX_EXTENT>(space_.FreeExtents, space_.FreeExtents + space_.FreeCount);
    }

    KX_DISK_FREE_SPACE space_;
};

TEST_F(FreeSpace, EmptyDisk)
{
    space_.Capacity = 1000 * GiB;
    KX_CollectUsedSpace(&space_);
    EXPECT_EQ(space_.Measured, 1u);
    ASSERT_EQ(space_.FreeCount, 1u);
    EXPECT_EQ(space_.FreeExtents[0].Start, F);
    // With nothing used there is one gap up to the end of the disk. F is 512 whole MiB, so the
    // totals lose nothing to rounding here.
    EXPECT_EQ(space_.FreeExtents[0].Sectors, 1000 * GiB - F);
    EXPECT_EQ(space_.TotalFree, 1000 * GiB - F);
    EXPECT_EQ(space_.LargestFree, 1000 * GiB - F);
}

TEST_F(FreeSpace, CapacityComesFromTheDiskRecord)
{
    // SetUp left Capacity at 0, so the size is taken from this record. The 5000 odd sectors hold
    // two whole MiB (4096), and the remaining 904 drop out of TotalFree.
    AddDisk(7, 7, 1, 2 * GiB + 5000);
    KX_CollectUsedSpace(&space_);
    EXPECT_EQ(space_.Capacity, 2 * GiB + 5000);
    EXPECT_EQ(space_.TotalFree, (2 * GiB + 5000 - F) / 2048 * 2048);
}

TEST_F(FreeSpace, TouchingExtentsStaySeparateWithoutAGap)
{
    space_.Capacity = 4 * GiB;
    Install(DeviceOnDisk(F + 4096, 8192), 1);
    Install(DeviceOnDisk(F + 4096 + 8192, 8192), 2);
    KX_CollectUsedSpace(&space_);
    // The extents meet at F + 12288. They stay two entries, and no zero-length free extent may
    // appear between them.
    EXPECT_EQ(space_.UsedCount, 2u);
    const std::vector<KX_EXTENT> free = FreeList();
    ASSERT_EQ(free.size(), 2u);
    EXPECT_EQ(free[0].Start, F);
    EXPECT_EQ(free[0].Sectors, 4096u);
    EXPECT_EQ(free[1].Start, F + 4096 + 16384);
    // 4096 sectors is 2 MiB; the rest rounds down to whole MiB.
    EXPECT_EQ(space_.LargestFree, (4 * GiB - F - 4096 - 16384) / 2048 * 2048);
}

TEST_F(FreeSpace, NothingIsFreeBelowTheFirstDataSector)
{
    space_.Capacity = 4 * GiB;
    // The extent runs from F / 2 to F + F / 2, across the mark. The unused half below F must not
    // be listed, so the only gap starts at the extent's end.
    Install(DeviceOnDisk(F / 2, F), 1);
    KX_CollectUsedSpace(&space_);
    const std::vector<KX_EXTENT> free = FreeList();
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].Start, F + F / 2);

    // Restarts the fixture inside the test to get an empty device table and fresh arrays. The
    // calls must stay paired, since the framework runs TearDown once more at the end.
    TearDown();
    SetUp();
    space_.Capacity = F; // a disk of 512 MiB or less has no room
    KX_CollectUsedSpace(&space_);
    EXPECT_EQ(space_.FreeCount, 0u);
    EXPECT_EQ(space_.TotalFree, 0u);
}

TEST_F(FreeSpace, AnExtentCoveringSeveralIsMergedWithAllOfThem)
{
    // [10,20), [50,60), then [0,100): all one used extent; [60,100) must not be free.
    space_.Capacity = F + 10000;
    KX_AddUsedExtent(&space_, F + 10, 10);
    KX_AddUsedExtent(&space_, F + 50, 10);
    KX_AddUsedExtent(&space_, F, 100);
    ASSERT_EQ(space_.UsedCount, 1u);
    EXPECT_EQ(space_.UsedExtents[0].Start, F);
    EXPECT_EQ(space_.UsedExtents[0].Sectors, 100u);
    KX_ComputeFreeExtents(&space_);
    const std::vector<KX_EXTENT> free = FreeList();
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].Start, F + 100);
}

TEST_F(FreeSpace, GapsStartAtTheLargestEndSeenSoFar)
{
    // Overlapping, unsorted extents handed straight to the gap computation: a short extent
    // inside a long one must not open a gap at its own end.
    space_.Capacity = F + 10000;
    space_.UsedExtents[0] = {F + 300, 50};
    space_.UsedExtents[1] = {F, 1000};
    space_.UsedExtents[2] = {F + 100, 50};
    space_.UsedExtents[3] = {F + 2000, 100};
    space_.UsedCount = 4;
    // In order of start the ends are 1000, 150, 350 and 2100 past F. Keeping the largest end gives
    // the gaps [1000,2000) and [2100,10000).
    KX_ComputeFreeExtents(&space_);
    const std::vector<KX_EXTENT> free = FreeList();
    ASSERT_EQ(free.size(), 2u);
    EXPECT_EQ(free[0].Start, F + 1000);
    EXPECT_EQ(free[0].Sectors, 1000u);
    EXPECT_EQ(free[1].Start, F + 2100);
}

TEST_F(FreeSpace, ADeviceAndItsPartnerBothHoldSpace)
{
    space_.Capacity = 4 * GiB;
    KX_CORE_LOGICAL_DEVICE* device = DeviceOnDisk(F, 8192);
    // The partner gets no table slot of its own, so its extent can be found only through the
    // Partner link.
    device->Partner = DeviceOnDisk(F + 20480, 8192);
    Install(device, 1);
    Install(DeviceOnDisk(F + 40960, 2048, 0x8001), 2); // a foreign handle takes no space here
    KX_CollectUsedSpace(&space_);
    EXPECT_EQ(space_.UsedCount, 2u);
    const std::vector<KX_EXTENT> free = FreeList();
    ASSERT_EQ(free.size(), 2u);
    EXPECT_EQ(free[0].Start, F + 8192);
    // The gap lies between the device's end at F + 8192 and the partner's start at F + 20480:
    // 12288 sectors.
    EXPECT_EQ(free[0].Sectors, 20480u - 8192);
    EXPECT_EQ(free[1].Start, F + 20480 + 8192);
}

TEST_F(FreeSpace, TheSeventeenthExtentGrowsTheArray)
{
    space_.Capacity = 4 * GiB;
    // Extents of 2048 sectors every 4096 leave 16 gaps between them, and the tail of the disk
    // makes 17. Both arrays therefore outgrow 16 entries and double to 32.
    for (uint64_t i = 0; i < 17; ++i) {
        KX_AddUsedExtent(&space_, F + i * 4096, 2048);
    }
    EXPECT_EQ(space_.UsedCount, 17u);
    EXPECT_EQ(space_.UsedCapacity, 32u);
    KX_ComputeFreeExtents(&space_);
    EXPECT_EQ(space_.FreeCount, 17u);
    EXPECT_EQ(space_.FreeCapacity, 32u);
}

TEST_F(FreeSpace, AUsedExtentThatCannotBeStoredIsNeverReportedFree)
{
    space_.Capacity = F + 200000;
    for (uint64_t i = 0; i < 16; ++i) {
        KX_AddUsedExtent(&space_, F + i * 1000, 100);
    }
    // All 16 entries are taken, so the next extent needs a larger array that the pool cannot
    // supply. The pool is restored before the gaps are computed, so only the adding runs short of
    // memory.
    devmodel::ExhaustPoolExcept(0);
    KX_AddUsedExtent(&space_, F + 100000, 500);
    devmodel::LiftPoolExhaustion();
    KX_ComputeFreeExtents(&space_);
    for (const KX_EXTENT& free : FreeList()) {
        // Half-open overlap test against the lost extent [100000,100500). Free space may go
        // unreported here; what is forbidden is a free extent touching those sectors.
        EXPECT_FALSE(free.Start < F + 100500 && F + 100000 < free.Start + free.Sectors)
            << "free extent at " << free.Start - F;
    }
}

TEST_F(FreeSpace, NoArrayAtAllReportsNothingFree)
{
    // The used array is given back and the pool exhausted, so the extent has nowhere to go. An
    // empty used list must then not be taken for an empty disk.
    KX_FREE(space_.UsedExtents);
    space_.UsedExtents = nullptr;
    space_.UsedCapacity = 0;
    space_.Capacity = 4 * GiB;
    devmodel::ExhaustPoolExcept(0);
    KX_AddUsedExtent(&space_, F + 100, 100);
    devmodel::LiftPoolExhaustion();
    KX_ComputeFreeExtents(&space_);
    EXPECT_EQ(space_.FreeCount, 0u);
    EXPECT_EQ(space_.TotalFree, 0u);
}

TEST_F(FreeSpace, FourKDisksUseTheirOwnUnits)
{
    AddDisk(7, 7, 1, 0x100000, true);
    space_.Capacity = 0;
    KX_CollectUsedSpace(&space_);
    ASSERT_EQ(space_.FreeCount, 1u);
    // 0x20000 sectors of 4096 bytes are the same 512 MiB that 0x100000 sectors of 512 bytes make.
    EXPECT_EQ(space_.FreeExtents[0].Start, 0x20000u);
    EXPECT_EQ(space_.TotalFree, 0x100000u - 0x20000);
}

TEST_F(FreeSpace, RandomExtentsAgainstABitmap)
{
    // Devices (some with partners) over a small window above the 512 MiB mark; the free
    // extents must be exactly the sectors of the window that no device uses.
    constexpr uint64_t window = 6000;
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        TearDown();
        SetUp();
        space_.Capacity = F + window;
        std::vector<bool> used(window, false);
        const int devices = 1 + static_cast<int>(random() % 12);
        for (int d = 1; d <= devices; ++d) {
            auto extent = [&](KX_CORE_LOGICAL_DEVICE** out) {
                // Starts reach from 200 sectors below the mark to the last sector of the window,
                // with lengths of 1 to 900, so extents can cross either edge. Just the part inside
                // the window is entered in the bitmap.
                const uint64_t start = F - 200 + random() % (window + 200);
                const uint64_t sectors = 1 + random() % 900;
                *out = DeviceOnDisk(start, sectors);
                for (uint64_t s = start; s < start + sectors; ++s) {
                    if (s >= F && s < F + window) {
                        used[s - F] = true;
                    }
                }
            };
            KX_CORE_LOGICAL_DEVICE* device;
            extent(&device);
            if (random() % 3 == 0) {
                extent(&device->Partner);
            }
            Install(device, static_cast<uint32_t>(d));
        }
        KX_CollectUsedSpace(&space_);

        std::vector<bool> reported(window, false);
        for (const KX_EXTENT& free : FreeList()) {
            ASSERT_GE(free.Start, F);
            ASSERT_LE(free.Start + free.Sectors, F + window);
            for (uint64_t s = free.Start; s < free.Start + free.Sectors; ++s) {
                ASSERT_FALSE(used[s - F])
                    << "used sector " << s - F << " reported free, round " << round;
                reported[s - F] = true;
            }
        }
        uint64_t total = 0;
        uint64_t missed = 0;
        for (uint64_t s = 0; s < window; ++s) {
            // Used sectors reported as free have already ended the test above, so equal flags here
            // mean a free sector that was not reported.
            missed += reported[s] == used[s];
            total += !used[s];
        }
        EXPECT_EQ(missed, 0u) << "free sectors not reported, round " << round;
        // Rounding down to whole MiB can make the total smaller than the exact count but not
        // larger.
        EXPECT_LE(space_.TotalFree, total);
        EXPECT_EQ(space_.TotalFree % 2048, 0u);
    }
}

} // namespace
