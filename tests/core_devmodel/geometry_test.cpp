// Geometry rules: columns, task regions, bitmaps, progress, layout kinds, comparisons,
// transform flags, the device pickers and the task verdicts.

#include "devmodel_fixture.h"
#include "hw_doubles.h"

namespace {

using devmodel::DeviceModelTest;
using devmodel::Install;
using devmodel::MakeDevice;

// Checks the rules that derive sizes, layout kinds, matches and verdicts from a device's level,
// grid of spans and members, and element flags. Most tests build devices with MakeDevice, change a
// few fields, call one core function and compare the answer with a table or a worked number.
// Devices are installed in the core's table where the function looks them up there, as the NVMe
// test, the two pickers and the release check do. Devices a test keeps out of the table it frees
// itself; installed ones are mostly left to the fixture. The pickers also keep cursors between
// calls, so the order of the checks in their tests matters.
class Geometry : public DeviceModelTest {};

TEST_F(Geometry, DataColumns)
{
    struct Case {
        uint32_t Level, Spans, Members, PerSpan, Total;
    };
    // Parity gives up one member per span (4 members, 3 columns) unless the span has a single
    // member; a mirror span counts as one column. The total multiplies by the spans, except for a
    // volume, where 5 spans still count as 1.
    const Case cases[] = {
        {KX_LEVEL_PARITY, 1, 4, 3, 3}, {KX_LEVEL_PARITY, 2, 4, 3, 6}, {KX_LEVEL_PARITY, 1, 2, 1, 1},
        {KX_LEVEL_PARITY, 4, 1, 1, 4}, // a stripe has data in every member
        {KX_LEVEL_MIRROR, 3, 2, 1, 3}, {KX_LEVEL_VOLUME, 5, 1, 1, 1}, {KX_LEVEL_LEGACY, 1, 1, 1, 1},
        {7160, 2, 5, 5, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KX_DataColumnsPerSpan(c.Level, c.Members), c.PerSpan)
            << c.Level << " " << c.Members;
        KX_CORE_LOGICAL_DEVICE* device = MakeDevice(c.Level, c.Spans, c.Members);
        EXPECT_EQ(KX_DataMembers(device), c.Total) << c.Level << " " << c.Spans << "x" << c.Members;
        KX_FreeLogicalDevice(device);
    }
}

TEST_F(Geometry, TaskRegions)
{
    struct Case {
        const char* Name;
        uint32_t LevelA, SpansA, MembersA, LevelB, SpansB, MembersB;
        bool Is4K, Nvme;
        uint64_t Region;
    };
    // Each data column brings 18432 sectors, which is 9 MiB: RAID5 of 4 gives 3 x 18432 = 55296.
    // Four mirror spans would give 73728 but are cut to 16 MiB, 32768, while the parity-family
    // stripe of 4 keeps its 73728. The 4K rows are the 512-byte results divided by 8, such as
    // 55296 / 8 = 6912.
    const Case cases[] = {
        {"RAID5 of 4 keeps its layout", KX_LEVEL_PARITY, 1, 4, KX_LEVEL_PARITY, 1, 4, false, false,
         55296},
        {"RAID1 of 2", KX_LEVEL_MIRROR, 1, 2, KX_LEVEL_MIRROR, 1, 2, false, false, 18432},
        {"striped mirror of 4 spans", KX_LEVEL_MIRROR, 4, 2, KX_LEVEL_MIRROR, 4, 2, false, false,
         32768},
        {"striped mirror on NVMe", KX_LEVEL_MIRROR, 4, 2, KX_LEVEL_MIRROR, 4, 2, false, true,
         65536},
        {"RAID5 of 4, 4K", KX_LEVEL_PARITY, 1, 4, KX_LEVEL_PARITY, 1, 4, true, false, 6912},
        {"RAID1, 4K", KX_LEVEL_MIRROR, 1, 2, KX_LEVEL_MIRROR, 1, 2, true, false, 2304},
        {"striped mirror, 4K NVMe", KX_LEVEL_MIRROR, 4, 2, KX_LEVEL_MIRROR, 4, 2, true, true, 8192},
        {"parity-family stripe of 1", KX_LEVEL_PARITY, 1, 1, KX_LEVEL_PARITY, 1, 1, false, false,
         18432},
        {"parity-family stripe of 4", KX_LEVEL_PARITY, 4, 1, KX_LEVEL_PARITY, 4, 1, false, false,
         73728},
        // 3 -> 4 columns: rows 384 and 512, L = 1536; 4 x 9 MiB is a multiple of it.
        {"RAID5 4 to 5 members", KX_LEVEL_PARITY, 1, 4, KX_LEVEL_PARITY, 1, 5, false, false, 73728},
        // 2 -> 3 columns: L = 768; 27 MiB is clamped to 16 MiB, then down to 42 x 768.
        {"RAID10 2 to 3 spans", KX_LEVEL_MIRROR, 2, 2, KX_LEVEL_MIRROR, 3, 2, false, false, 32256},
        {"volume keeps its layout", KX_LEVEL_VOLUME, 3, 1, KX_LEVEL_VOLUME, 3, 1, false, false,
         18432},
        // Only the target is of the parity family: 27 MiB stays unclamped (the clamp needs both
        // outside the family).
        {"LEGACY to RAID5 of 4", KX_LEVEL_LEGACY, 1, 1, KX_LEVEL_PARITY, 1, 4, false, false, 55296},
    };
    for (const Case& c : cases) {
        // Device A's disks start at 2 so that their numbers stay within the drive slots the NVMe
        // test reads; the largest grid here ends at disk 9.
        KX_CORE_LOGICAL_DEVICE* a =
            MakeDevice(c.LevelA, c.SpansA, c.MembersA, 2, 0x100000, 0x200000, c.Is4K);
        KX_CORE_LOGICAL_DEVICE* b =
            MakeDevice(c.LevelB, c.SpansB, c.MembersB, 100, 0x100000, 0x200000, c.Is4K);
        Install(a, 1);
        // NVMe marks are kept per handle and outlive a case, so the one for handle 1 is cleared
        // before it is set again.
        kxtest::ClearNvmeArrays();
        if (c.Nvme) {
            kxtest::MarkNvmeArray(1);
        }
        EXPECT_EQ(KX_TaskRegionSectors(a, b), c.Region) << c.Name;
        // The slot is emptied before the device is freed, so the table never holds a pointer to
        // released memory.
        KX_LogicalDevices[1] = nullptr;
        KX_FreeLogicalDevice(a);
        KX_FreeLogicalDevice(b);
    }
}

TEST_F(Geometry, ZeroTaskRegions)
{
    // Drive numbers up to 64 name drive slots, which the NVMe-array test reads.
    KX_CORE_LOGICAL_DEVICE* raid5 = MakeDevice(KX_LEVEL_PARITY, 1, 4, 2);
    raid5->TaskKind = KX_TASK_ZERO;
    Install(raid5, 1);
    // Zeroing uses longer runs: 204800 sectors (100 MiB) for each of the 3 data columns, 614400 in
    // all.
    EXPECT_EQ(KX_TaskRegionSectors(raid5, raid5), 3u * 204800);
    raid5->Capacity = 1000;
    // The region is cut to the device when the device is smaller. The capacity is then raised well
    // above 614400, so this limit plays no part in the NVMe check.
    EXPECT_EQ(KX_TaskRegionSectors(raid5, raid5), 1000u);
    raid5->Capacity = 10000000;
    kxtest::MarkNvmeArray(1);
    EXPECT_EQ(KX_TaskRegionSectors(raid5, raid5), 3u * 204800); // 32 MiB rounded up to the region

    KX_CORE_LOGICAL_DEVICE* volume = MakeDevice(KX_LEVEL_VOLUME, 3, 1, 10);
    volume->TaskKind = KX_TASK_ZERO;
    Install(volume, 2);
    // Every element holds more than the 10 MiB run: three runs make the region.
    EXPECT_EQ(KX_TaskRegionSectors(volume, volume), 61440u);
    // No element holds data: the region is empty, and the NVMe rounding never divides by it.
    for (uint32_t span = 0; span < 3; ++span) {
        KX_Element(volume, span, 0)->DataSectors = 0;
    }
    EXPECT_EQ(KX_TaskRegionSectors(volume, volume), 0u);
    kxtest::MarkNvmeArray(2);
    // With an empty region there is nothing to round to, so the plain 32 MiB, 65536 sectors, comes
    // back.
    EXPECT_EQ(KX_TaskRegionSectors(volume, volume), 65536u);
}

TEST_F(Geometry, BitmapSizes)
{
    struct Case {
        uint64_t Capacity;
        uint32_t Is4K, Bytes;
    };
    // The smallest map is one sector: 512 bytes hold 4096 bits, enough for 2^43 sectors at 2^31
    // sectors per bit. One sector more doubles the map to 1024 bytes, and 2^50 sectors need 2^19
    // bits, which is 65536 bytes. With 4K sectors the smallest map is 4096 bytes, and it doubles
    // after 2^43 as well.
    const Case cases[] = {
        {1, 0, 512},
        {1ULL << 30, 0, 512},
        {1ULL << 43, 0, 512},
        {(1ULL << 43) + 1, 0, 1024},
        {1ULL << 50, 0, 65536},
        {1ULL << 54, 0, 0x40000},
        {1ULL << 55, 0, 0x80000},
        {1ULL << 56, 0, 512}, // past 2^34 GiB the size stays a sector
        {1ULL << 43, 1, 4096},
        {1ULL << 44, 1, 8192},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KX_BitmapSize(c.Capacity, c.Is4K), c.Bytes)
            << c.Capacity << (c.Is4K ? " 4K" : "");
    }
}

TEST_F(Geometry, BitmapRegions)
{
    // 100 MiB RAID1: one bit never covers more than the device.
    KX_CORE_LOGICAL_DEVICE* small = MakeDevice(KX_LEVEL_MIRROR, 1, 2);
    small->Capacity = 204800;
    EXPECT_EQ(KX_BitmapRegionSectors(small), 204800u);
    // 2 TiB RAID5 of 4: 2^32 / 4096 bits per sector-sized map = 2^20, rounded up to a
    // multiple of the 55296-sector task region (19 regions), already whole 384-sector rows.
    KX_CORE_LOGICAL_DEVICE* large = MakeDevice(KX_LEVEL_PARITY, 1, 4);
    large->Capacity = 1ULL << 32;
    // 18 regions make 995328 sectors, short of 2^20 = 1048576, so it takes 19, or 1050624. That is
    // 2736 rows of 384, so rounding to rows adds nothing.
    EXPECT_EQ(KX_BitmapRegionSectors(large), 19u * 55296);
    KX_FreeLogicalDevice(small);
    KX_FreeLogicalDevice(large);
}

TEST_F(Geometry, Progress)
{
    struct Case {
        uint64_t Total, Start;
        uint32_t Forward, Value;
    };
    // 100000 stands for the whole: 50000 of 200000 gives 25000 forward and 75000 backward, where
    // the rest is counted. A start past the total is held at 100000 forward and 0 backward. The
    // tiny total of 50 reports 100000 in either direction.
    const Case cases[] = {
        {50, 10, 1, 100000},       {1000, 500, 0, 50000},       {1000, 500, 1, 50000},
        {1000, 2000, 1, 100000},   {1000, 2000, 0, 0},          {50, 10, 0, 100000},
        {200000, 50000, 1, 25000}, {200000, 300000, 1, 100000}, {200000, 50000, 0, 75000},
        {200000, 300000, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KX_ProgressFromSectors(c.Total, c.Start, c.Forward), c.Value)
            << c.Total << " " << c.Start << (c.Forward ? " forward" : " backward");
    }
}

TEST_F(Geometry, LayoutKinds)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_PARITY, 1, 3);
    EXPECT_EQ(KX_ElementLayoutKind(device), KX_LAYOUT_HEAD_10MIB);
    // The first usable element decides; an offline one is skipped.
    KX_Element(device, 0, 0)->Flags = KX_ELEMENT_OFFLINE;
    // A start of 0 would not give the expected head, so the check fails if the offline element is
    // read. Column 1 gets a head of 2048 sectors, 1 MiB, while column 2 keeps 10 MiB, which shows
    // that the search ends at the first usable element.
    KX_Element(device, 0, 0)->DataStart = 0;
    KX_Element(device, 0, 1)->DataStart = KX_Element(device, 0, 1)->ExtentStart + 2048;
    EXPECT_EQ(KX_ElementLayoutKind(device), KX_LAYOUT_HEAD_1MIB);
    for (uint32_t column = 0; column < 3; ++column) {
        // An element without data sectors is not usable either; when none is left the kind is 0.
        KX_Element(device, 0, column)->DataSectors = 0;
    }
    EXPECT_EQ(KX_ElementLayoutKind(device), 0u);
    KX_FreeLogicalDevice(device);
}

TEST_F(Geometry, SharedKindsAndTransformFlags)
{
    struct Case {
        std::vector<uint32_t> Marks;
        uint32_t Kind;
    };
    const uint32_t S = KX_ELEMENT_MARK_SHARED, H = KX_ELEMENT_MARK_EXTENT_HELD,
                   X = KX_ELEMENT_MARK_EXTENT_SHORT;
    // The held and short marks count only on an element that is also shared: in {S, 0, H} the H
    // sits on an unshared element, and the answer stays 4096. A shared element with neither mark
    // does not settle the kind, so {S, S | X, 0} still gives 0x4000.
    const Case cases[] = {
        {{0, 0, 0}, 4096},         {{S | H, S | H, 0}, 8192}, {{S | X, S | X, H}, 0x4000},
        {{S | H, S | X, 0}, 8192}, {{S, S | X, 0}, 0x4000},   {{S, 0, H}, 4096},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_PARITY, 1, 3);
        for (uint32_t column = 0; column < 3; ++column) {
            KX_Element(device, 0, column)->Flags = c.Marks[column];
        }
        EXPECT_EQ(KX_SharedElementKind(device), c.Kind);
        KX_FreeLogicalDevice(device);
    }

    KX_CORE_LOGICAL_DEVICE* four = MakeDevice(KX_LEVEL_PARITY, 1, 4);
    KX_CORE_LOGICAL_DEVICE* five = MakeDevice(KX_LEVEL_PARITY, 1, 5);
    EXPECT_EQ(KX_TransformCapabilities(four, five), 0x10211u | 4096);
    // The shared kind is part of this value too: 0x21241 is 0x20241 | 4096.
    EXPECT_EQ(KX_TransformCapabilities(five, four), 0x21241u);
    EXPECT_EQ(KX_TransformCapabilities(four, four), 0x10211u | 4096);
    for (uint32_t column = 0; column < 4; ++column) {
        KX_CORE_LOGICAL_ELEMENT* element = KX_Element(four, 0, column);
        // Moves the data of the four-member device to a 1 MiB head, while the five-member one
        // keeps 10 MiB. The capabilities depend on the heads as well as on the column counts, so
        // both results below differ from the ones above.
        element->DataStart = element->ExtentStart + 2048;
    }
    KX_Element(five, 0, 0)->Flags = S | H;
    // The 8192 comes from the marks on the second argument. Comparing the unmarked device with
    // itself afterwards gives 4096 again.
    EXPECT_EQ(KX_TransformCapabilities(four, five), 0x110141u | 8192);
    EXPECT_EQ(KX_TransformCapabilities(four, four), 0x20222u | 4096);
    KX_FreeLogicalDevice(four);
    KX_FreeLogicalDevice(five);
}

TEST_F(Geometry, SameLayoutComparesWholeGrids)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeDevice(KX_LEVEL_PARITY, 2, 3);
    KX_CORE_LOGICAL_DEVICE* b = MakeDevice(KX_LEVEL_PARITY, 2, 3);
    EXPECT_EQ(KX_SameLayout(a, b), 1u);
    // Only the route half of the handle changes; the disk id still agrees. That alone must break
    // the match.
    KX_Element(b, 1, 2)->Disk.DeviceHandle.Route = 9;
    EXPECT_EQ(KX_SameLayout(a, b), 0u);
    KX_CORE_LOGICAL_DEVICE* mirror = MakeDevice(KX_LEVEL_MIRROR, 2, 3);
    // Both devices hold the same disks in the same grid, so the level is what differs.
    EXPECT_EQ(KX_SameLayout(a, mirror), 0u);

    // Volumes with equal element counts but other grids: 1 x 4 against 4 x 1 holds the
    // same disks in another order of rows, and is not the same layout.
    KX_CORE_LOGICAL_DEVICE* wide = MakeDevice(KX_LEVEL_VOLUME, 1, 4);
    KX_CORE_LOGICAL_DEVICE* tall = MakeDevice(KX_LEVEL_VOLUME, 4, 1);
    EXPECT_EQ(KX_SameLayout(wide, tall), 0u);
    EXPECT_EQ(KX_SameLayout(tall, wide), 0u);
    // A volume that grew keeps the layout of the shorter one.
    KX_CORE_LOGICAL_DEVICE* longer = MakeDevice(KX_LEVEL_VOLUME, 6, 1);
    EXPECT_EQ(KX_SameLayout(tall, longer), 1u);
    // The test is one-sided: every element of the first device must be found in the second. The 4
    // spans of tall are the first 4 of longer, but the last 2 of longer have no counterpart.
    EXPECT_EQ(KX_SameLayout(longer, tall), 0u);
    // An empty element never matches.
    KX_Element(tall, 3, 0)->Disk = KX_CORE_DEVICE_ID{};
    KX_Element(longer, 3, 0)->Disk = KX_CORE_DEVICE_ID{};
    EXPECT_EQ(KX_SameLayout(tall, longer), 0u);
    for (KX_CORE_LOGICAL_DEVICE* d : {a, b, mirror, wide, tall, longer}) {
        KX_FreeLogicalDevice(d);
    }
}

TEST_F(Geometry, MembersContained)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeDevice(KX_LEVEL_PARITY, 3, 2);
    KX_CORE_LOGICAL_DEVICE* b = MakeDevice(KX_LEVEL_PARITY, 3, 2);
    // The answer counts spans from 1 and names the one holding the last match before the first
    // mismatch, so a full match of 3 spans gives 3. A mismatch at the very first element gives 0.
    EXPECT_EQ(KX_MembersContained(a, b), 3u);
    KX_Element(b, 1, 1)->Disk.DeviceID = 1;
    EXPECT_EQ(KX_MembersContained(a, b), 2u); // the last match before it is in span 2
    KX_Element(b, 0, 0)->Disk.DeviceID = 1;
    EXPECT_EQ(KX_MembersContained(a, b), 0u);

    // A 4 x 1 against a 1 x 4 of the same element count: rows B lacks are mismatches.
    KX_CORE_LOGICAL_DEVICE* tall = MakeDevice(KX_LEVEL_VOLUME, 4, 1);
    KX_CORE_LOGICAL_DEVICE* wide = MakeDevice(KX_LEVEL_VOLUME, 1, 4);
    // Both grids start with disk 100, which matches in span 1. The next element of either one lies
    // outside the other's grid, so the walk ends there with 1.
    EXPECT_EQ(KX_MembersContained(tall, wide), 1u);
    EXPECT_EQ(KX_MembersContained(wide, tall), 1u);
    KX_CORE_LOGICAL_DEVICE* few = MakeDevice(KX_LEVEL_PARITY, 1, 2);
    EXPECT_EQ(KX_MembersContained(a, few), 0u); // fewer elements in B
    for (KX_CORE_LOGICAL_DEVICE* d : {a, b, tall, wide, few}) {
        KX_FreeLogicalDevice(d);
    }
}

TEST_F(Geometry, MirrorMatchSharingAndFinding)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 100);
    KX_CORE_LOGICAL_DEVICE* other = MakeDevice(KX_LEVEL_PARITY, 1, 3, 101);
    KX_CORE_LOGICAL_DEVICE* apart = MakeDevice(KX_LEVEL_PARITY, 1, 3, 500);
    // The mirror holds disks 100 and 101 and the other device 101 to 103, so a single common disk
    // is enough here.
    EXPECT_EQ(KX_MirrorMembersMatch(mirror, other), 1u);
    EXPECT_EQ(KX_MirrorMembersMatch(mirror, apart), 0u);
    EXPECT_EQ(KX_MirrorMembersMatch(other, mirror), 0u); // not a mirror

    EXPECT_FALSE(KX_SharesMembers(mirror, apart));
    // This call also writes: it marks the common element on both sides. Disk 101 is column 1 of
    // the mirror and column 0 of the other device, so just those two flags may change.
    EXPECT_TRUE(KX_SharesMembers(mirror, other));
    EXPECT_EQ(KX_Element(mirror, 0, 1)->Flags, KX_ELEMENT_MARK_SHARED);
    EXPECT_EQ(KX_Element(other, 0, 0)->Flags, KX_ELEMENT_MARK_SHARED);
    EXPECT_EQ(KX_Element(mirror, 0, 0)->Flags, 0u);
    EXPECT_EQ(KX_Element(other, 0, 1)->Flags, 0u);
    KX_Element(apart, 0, 0)->Disk.DeviceID = 100; // same id, other handle: not the same disk
    EXPECT_FALSE(KX_SharesMembers(mirror, apart));

    const KX_CORE_DEVICE_ID wanted = KX_Element(other, 0, 2)->Disk;
    EXPECT_EQ(KX_FindElement(other, &wanted), KX_Element(other, 0, 2));
    // The wanted disk is 103, which the mirror does not have.
    EXPECT_EQ(KX_FindElement(mirror, &wanted), nullptr);
    for (KX_CORE_LOGICAL_DEVICE* d : {mirror, other, apart}) {
        KX_FreeLogicalDevice(d);
    }
}

TEST_F(Geometry, ScanPicker)
{
    EXPECT_EQ(KX_NextScanLogicalDevice(), 0u);
    Install(MakeDevice(KX_LEVEL_PARITY, 1, 3), 3);
    Install(MakeDevice(KX_LEVEL_MIRROR, 1, 2, 200), 200);
    KX_CORE_LOGICAL_DEVICE* hidden = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 300);
    hidden->Options = KX_OPTION_NO_SCAN;
    Install(hidden, 100);
    KX_CORE_LOGICAL_DEVICE* failed = MakeDevice(KX_LEVEL_PARITY, 2, 1, 400);
    // A stripe has no redundancy, so one offline member fails the whole device and the picker must
    // pass over it.
    KX_Element(failed, 1, 0)->Flags = KX_ELEMENT_OFFLINE;
    Install(failed, 150);

    // Each call goes on from the cursor and wraps round: 3, then 200, then 3 again. Slots 100 (no
    // scan) and 150 (failed) lie in between and are skipped.
    EXPECT_EQ(KX_NextScanLogicalDevice(), 3u);
    EXPECT_EQ(KX_NextScanLogicalDevice(), 200u);
    EXPECT_EQ(KX_NextScanLogicalDevice(), 3u);
    KX_ScanLogicalDeviceCursor = 255; // continues at 1
    EXPECT_EQ(KX_NextScanLogicalDevice(), 3u);
    KX_LogicalDevices[200]->Capacity = 0; // no longer valid
    // Slot 200 no longer counts, so the search runs full circle and finds 3 again on each call.
    EXPECT_EQ(KX_NextScanLogicalDevice(), 3u);
    EXPECT_EQ(KX_NextScanLogicalDevice(), 3u);
}

TEST_F(Geometry, RedundantPicker)
{
    // Mirror level alone is not enough: with one member per span there is no second copy.
    Install(MakeDevice(KX_LEVEL_MIRROR, 2, 1), 1); // a stripe
    Install(MakeDevice(KX_LEVEL_VOLUME, 2, 1, 150), 2);
    KX_CORE_LOGICAL_DEVICE* degraded = MakeDevice(KX_LEVEL_PARITY, 1, 3, 200);
    degraded->State = KX_LD_STATE_CRITICAL;
    Install(degraded, 3);
    Install(MakeDevice(KX_LEVEL_PARITY, 1, 3, 250), 9);
    EXPECT_EQ(KX_NextRedundantLogicalDevice(), KX_LogicalDevices[9]);
    // The only candidate is returned again, so the search includes the slot it started from.
    EXPECT_EQ(KX_NextRedundantLogicalDevice(), KX_LogicalDevices[9]);
    KX_LogicalDevices[9]->State = KX_LD_STATE_CRITICAL;
    EXPECT_EQ(KX_NextRedundantLogicalDevice(), nullptr);
    // A search that finds nothing also sets the cursor back to 0.
    EXPECT_EQ(KX_RedundantLogicalDeviceCursor, 0u);
}

TEST_F(Geometry, TaskVerdicts)
{
    enum Partner { NONE, HEALTHY, CRITICAL_STATE, FAILED };
    struct Case {
        const char* Name;
        uint32_t Task;
        Partner Link;
        bool DeviceBadElement, DeviceFailed;
        uint32_t Verdict;
    };
    // The same damage leads to different verdicts by task. A device with one lost member goes on
    // transforming, but its creation is removed and its check is stopped. A missing partner
    // removes these tasks, while a bitmap flush continues even on a failed device without one.
    const Case cases[] = {
        {"transform without partner", KX_TASK_TRANSFORM, NONE, false, false,
         KX_TASK_VERDICT_REMOVE},
        {"transform, partner failed", KX_TASK_TRANSFORM, FAILED, false, false,
         KX_TASK_VERDICT_STOP},
        {"transform", KX_TASK_TRANSFORM, HEALTHY, true, false, KX_TASK_VERDICT_CONTINUE},
        {"create without partner", KX_TASK_CREATE, NONE, false, false, KX_TASK_VERDICT_REMOVE},
        {"create, member lost", KX_TASK_CREATE, HEALTHY, true, false, KX_TASK_VERDICT_REMOVE},
        {"create", KX_TASK_CREATE, HEALTHY, false, false, KX_TASK_VERDICT_CONTINUE},
        {"zero, device failed", KX_TASK_ZERO, HEALTHY, false, true, KX_TASK_VERDICT_REMOVE},
        {"check, partner critical", KX_TASK_CHECK, CRITICAL_STATE, false, false,
         KX_TASK_VERDICT_REMOVE},
        {"check, device degraded", KX_TASK_CHECK_BITMAP, HEALTHY, true, false,
         KX_TASK_VERDICT_STOP},
        {"check without partner", KX_TASK_CHECK, NONE, false, false, KX_TASK_VERDICT_REMOVE},
        {"check", KX_TASK_CHECK, HEALTHY, false, false, KX_TASK_VERDICT_CONTINUE},
        {"restore without partner", KX_TASK_RESTORE, NONE, true, false, KX_TASK_VERDICT_REMOVE},
        {"restore, device failed", KX_TASK_RESTORE, HEALTHY, false, true, KX_TASK_VERDICT_STOP},
        {"restore, nothing to restore", KX_TASK_RESTORE, HEALTHY, false, false,
         KX_TASK_VERDICT_CONTINUE},
        {"flush bitmap", KX_TASK_FLUSH_BITMAP, NONE, false, true, KX_TASK_VERDICT_CONTINUE},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_PARITY, 1, 3);
        device->TaskKind = c.Task;
        if (c.DeviceBadElement) {
            KX_Element(device, 0, 1)->Flags = KX_ELEMENT_FAILED;
        }
        if (c.DeviceFailed) {
            // Two lost members of three are more than single parity covers, so the device is
            // failed; the single one above leaves it degraded.
            KX_Element(device, 0, 0)->Flags = KX_ELEMENT_FAILED;
            KX_Element(device, 0, 2)->Flags = KX_ELEMENT_FAILED;
        }
        KX_CORE_LOGICAL_DEVICE* partner = nullptr;
        if (c.Link != NONE) {
            partner = MakeDevice(KX_LEVEL_PARITY, 1, 3, 500);
            if (c.Link == CRITICAL_STATE) {
                // Here only the state is changed and the elements stay good. The failed partner
                // below is the reverse: its state stays NORMAL, and the verdict has to come from
                // its elements.
                partner->State = KX_LD_STATE_CRITICAL;
            } else if (c.Link == FAILED) {
                KX_Element(partner, 0, 0)->Flags = KX_ELEMENT_OFFLINE;
                KX_Element(partner, 0, 1)->Flags = KX_ELEMENT_OFFLINE;
            }
        }
        device->Partner = partner;
        EXPECT_EQ(KX_TransformStopCode(device), c.Verdict) << c.Name;
        // The partner is released by a call of its own, so freeing a device must leave the linked
        // one alone.
        KX_FreeLogicalDevice(device);
        if (partner != nullptr) {
            KX_FreeLogicalDevice(partner);
        }
    }
}

TEST_F(Geometry, CopyAndRestoreVerdicts)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_MIRROR, 1, 2);
    device->TaskKind = KX_TASK_COPY;
    // A copy task looks at CopyPartner, which is not set yet, so it is removed.
    EXPECT_EQ(KX_TransformStopCode(device), KX_TASK_VERDICT_REMOVE);
    KX_CORE_LOGICAL_DEVICE* copy = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 300);
    device->CopyPartner = copy;
    EXPECT_EQ(KX_TransformStopCode(device), KX_TASK_VERDICT_CONTINUE);
    // With both halves of the mirror lost, the target of the copy has failed.
    KX_Element(copy, 0, 0)->Flags = KX_ELEMENT_FAILED;
    KX_Element(copy, 0, 1)->Flags = KX_ELEMENT_FAILED;
    EXPECT_EQ(KX_TransformStopCode(device), KX_TASK_VERDICT_REMOVE);
    device->CopyPartner = nullptr;

    // Restore: removed once every lost element of the device is lost in the partner too.
    device->TaskKind = KX_TASK_RESTORE;
    device->SectorIs4K = 1;
    KX_CORE_LOGICAL_DEVICE* spare = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 400);
    device->Partner = spare;
    KX_Element(device, 0, 1)->Flags = KX_ELEMENT_FAILED;
    // The device has lost column 1, but the partner still has it, so there is something to
    // restore. The call also hands the device's 4K setting to the partner, as the next check
    // shows.
    EXPECT_EQ(KX_TransformStopCode(device), KX_TASK_VERDICT_CONTINUE);
    EXPECT_EQ(spare->SectorIs4K, 1u);
    spare->SectorIs4K = 1; // same layout kind on both sides
    KX_Element(spare, 0, 1)->Flags = KX_ELEMENT_OFFLINE;
    // Layout kinds are read with the 4K unit now: the 10 MiB head is 20480 512-byte sectors,
    // which is no 4K head; with no kind the verdict is CONTINUE.
    EXPECT_EQ(KX_TransformStopCode(device), KX_TASK_VERDICT_CONTINUE);
    // Both sides go back to 512-byte units, where 20480 sectors are a 10 MiB head again and the
    // two layout kinds agree. Column 1 is failed in the device and offline in the partner, and
    // both count as lost, so nothing remains to restore.
    device->SectorIs4K = 0;
    spare->SectorIs4K = 0;
    EXPECT_EQ(KX_TransformStopCode(device), KX_TASK_VERDICT_REMOVE);
    KX_FreeLogicalDevice(device);
    KX_FreeLogicalDevice(copy);
    KX_FreeLogicalDevice(spare);
}

TEST_F(Geometry, ReleaseCheck)
{
    KX_CORE_LOGICAL_DEVICE* one = MakeDevice(KX_LEVEL_PARITY, 1, 3, 100);
    KX_CORE_LOGICAL_DEVICE* two = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 102); // shares disk 102
    KX_CORE_LOGICAL_DEVICE* three = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 300);
    Install(one, 1);
    Install(two, 2);
    Install(three, 3);
    KX_CORE_DEVICE_ID list[2] = {one->Id, two->Id};
    // The request names just the first device, and the second, outside it, also uses disk 102.
    // Once both are in the list, no outside device holds any of their disks and the answer turns
    // to 0.
    EXPECT_EQ(KX_RequestSharesOutsideDisk(list, 1), 1u);
    EXPECT_EQ(KX_RequestSharesOutsideDisk(list, 2), 0u);
    KX_CORE_DEVICE_ID alone[1] = {three->Id};
    EXPECT_EQ(KX_RequestSharesOutsideDisk(alone, 1), 0u);
    KX_CORE_DEVICE_ID unknown[1] = {};
    // An id that belongs to no installed device has no disks to compare, so it reports no sharing.
    unknown[0].DeviceID = 0x5555;
    EXPECT_EQ(KX_RequestSharesOutsideDisk(unknown, 1), 0u);
}

} // namespace
