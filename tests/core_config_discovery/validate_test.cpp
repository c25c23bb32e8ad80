// Element and space validation: the soundness rules of an element's words, collisions with
// space other devices use, repair, the placeholder handles of missing members, the device
// state rule with its events, and the start-up change level.
#include <functional>

#include "discovery_fixture.h"
#include "kx_geometry.h"

namespace discovery {
namespace {

constexpr uint64_t F = 0x100000; // first data sector of a 512-byte disk
constexpr uint64_t R = 20480;    // element reserve
constexpr uint64_t D = 0x100000; // data sectors per element in these devices

struct Validate : DiscoveryTest {
    std::vector<KX_CORE_PHYSICAL_DEVICE*> disks;
    void SetUp() override
    {
        for (uint16_t i = 0; i < 4; ++i) {
            disks.push_back(AddRecord(0x100 + i, 10 + i, 1));
        }
    }
    void TearDown() override
    {
        ExpectClean();
    }
    // A RAID5 of the first three disks, not in the table.
    KX_CORE_LOGICAL_DEVICE* Raid5()
    {
        return AddDevice(0, KX_LEVEL_PARITY, 1, 3, {disks[0], disks[1], disks[2]});
    }
    void Free(KX_CORE_LOGICAL_DEVICE* device)
    {
        KX_FreeLogicalDevice(device);
    }
};

TEST_F(Validate, ElementWordsOutsideTheRulesAreRefusedAndRemoved)
{
    struct Case {
        const char* name;
        std::function<void(KX_CORE_LOGICAL_ELEMENT*)> change;
        uint32_t sound;
    };
    const std::vector<Case> cases = {
        {"as built", [](KX_CORE_LOGICAL_ELEMENT*) {}, 1},
        {"extent inside the reserved area",
         [](KX_CORE_LOGICAL_ELEMENT* e) { e->ExtentStart = F - 1; }, 0},
        {"data inside the reserved area",
         [](KX_CORE_LOGICAL_ELEMENT* e) {
             e->ExtentStart = F - 2 * R;
             e->DataStart = F - R;
         },
         0},
        {"data before the extent", [](KX_CORE_LOGICAL_ELEMENT* e) { e->DataStart = F; }, 0},
        {"data as long as the extent",
         [](KX_CORE_LOGICAL_ELEMENT* e) { e->ExtentSectors = e->DataSectors; }, 0},
        {"reserve missing",
         [](KX_CORE_LOGICAL_ELEMENT* e) { e->ExtentSectors = e->DataSectors + R - 1; }, 0},
        {"less data than a column needs",
         [](KX_CORE_LOGICAL_ELEMENT* e) { e->DataSectors = D - 1; }, 0},
        {"more extent than needed", [](KX_CORE_LOGICAL_ELEMENT* e) { e->ExtentSectors += 4096; },
         1},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device = Raid5();
        c.change(KX_Element(device, 0, 1));
        EXPECT_EQ(KX_ValidateLogicalElementSpace(device), c.sound) << c.name;
        KX_RemoveConflictSpaceElement(device);
        const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, 0, 1);
        EXPECT_EQ(e->Disk.DeviceID == 0, c.sound == 0) << c.name << ": removed";
        EXPECT_EQ(KX_Element(device, 0, 0)->Disk.DeviceID, 0x100u) << c.name;
        Free(device);
    }
}

TEST_F(Validate, AVolumeElementIsNotHeldToAColumnSize)
{
    KX_CORE_LOGICAL_DEVICE* volume = AddDevice(0, KX_LEVEL_VOLUME, 2, 1, {disks[0], disks[1]});
    KX_Element(volume, 1, 0)->DataSectors = D / 2;
    KX_Element(volume, 1, 0)->ExtentSectors = D / 2 + R;
    EXPECT_EQ(KX_ValidateLogicalElementSpace(volume), 1u);
    Free(volume);
}

TEST_F(Validate, ExtentsThatCollideWithAnotherDevicesSpaceAreRefused)
{
    // Device 1 holds [F, F + D + R) on disk 0.
    AddDevice(1, KX_LEVEL_MIRROR, 1, 2, {disks[0], disks[3]});
    struct Case {
        const char* name;
        uint64_t start;
        uint32_t sound;
    };
    for (const Case& c :
         {Case{"same start", F, 0}, Case{"tail overlaps", F + D, 0},
          Case{"head overlaps", F - 4096, 0}, Case{"last sector shared", F + D + R - 1, 0},
          Case{"adjacent", F + D + R, 1}}) {
        KX_CORE_LOGICAL_DEVICE* device = Raid5();
        KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, 0, 0);
        e->ExtentStart = c.start;
        e->DataStart = c.start + R;
        // Other elements far away on their own disks.
        EXPECT_EQ(KX_ValidateLogicalElementSpace(device), c.sound) << c.name;
        EXPECT_EQ(KX_RepairLogicalElementSpace(device), c.sound) << c.name;
        Free(device);
    }
    // An extent wholly containing the other device's.
    KX_CORE_LOGICAL_DEVICE* wide = Raid5();
    for (uint32_t column = 0; column < 3; ++column) {
        KX_CORE_LOGICAL_ELEMENT* e = KX_Element(wide, 0, column);
        e->ExtentStart = F - 0;
        e->ExtentSectors = 4 * D;
    }
    KX_Element(wide, 0, 0)->ExtentStart = F;
    EXPECT_EQ(KX_ValidateLogicalElementSpace(wide), 0u);
    KX_RemoveConflictSpaceElement(wide);
    EXPECT_EQ(KX_Element(wide, 0, 0)->Disk.DeviceID, 0u);
    EXPECT_EQ(KX_Element(wide, 0, 1)->Disk.DeviceID, 0x101u);
    Free(wide);
}

TEST_F(Validate, RepairRebuildsOneSideFromTheOther)
{
    KX_CORE_LOGICAL_DEVICE* device = Raid5();
    // Extent start lost, data intact: the extent is rebuilt from the data.
    KX_Element(device, 0, 0)->ExtentStart = 0;
    // Data start lost, extent intact: the data is rebuilt from the extent.
    KX_Element(device, 0, 2)->DataStart = 7;
    EXPECT_EQ(KX_RepairLogicalElementSpace(device), 1u);
    EXPECT_EQ(KX_Element(device, 0, 0)->ExtentStart, F);
    EXPECT_EQ(KX_Element(device, 0, 0)->ExtentSectors, D + R);
    EXPECT_EQ(KX_Element(device, 0, 2)->DataStart, F + R);
    EXPECT_EQ(KX_Element(device, 0, 2)->DataSectors, D);
    EXPECT_EQ(KX_ValidateLogicalElementSpace(device), 1u);
    Free(device);
}

TEST_F(Validate, MissingMembersGetPlaceholderHandlesThatNeverReachRealOnes)
{
    KX_CORE_LOGICAL_DEVICE* device = Raid5();
    KX_Element(device, 0, 1)->Disk.DeviceID = 0x999; // no such disk
    KX_Element(device, 0, 2)->Disk.DeviceID = 0x998;
    KX_ValidateLogicalDevice(device, 0, 0, 0);
    EXPECT_EQ(KX_Element(device, 0, 1)->Disk.DeviceHandle.Internal, 0x9000u);
    EXPECT_EQ(KX_Element(device, 0, 2)->Disk.DeviceHandle.Internal, 0x8FFFu);
    EXPECT_NE(KX_Element(device, 0, 1)->Flags & KX_ELEMENT_OFFLINE, 0u);
    EXPECT_EQ(device->State, KX_LD_STATE_OFFLINE);
    // A placeholder keeps its value on the next validation.
    KX_ValidateLogicalDevice(device, 0, 0, 0);
    EXPECT_EQ(KX_Element(device, 0, 1)->Disk.DeviceHandle.Internal, 0x9000u);
    Free(device);

    // Past 4096 placeholders the count stays in the placeholder range, and off 0xFFFF.
    std::vector<uint16_t> handles;
    for (uint32_t i = 0; i < 0x10000; ++i) {
        handles.push_back(KX_NextMissingHandle());
    }
    for (uint16_t h : handles) {
        ASSERT_GE(h, 0x8000u);
        ASSERT_NE(h, 0xFFFFu);
    }
}

TEST_F(Validate, AMemberThatCommittedAnotherConfigurationStaysOffline)
{
    for (KX_CORE_PHYSICAL_DEVICE* disk : disks) {
        disk->CommitSerialNumber = kHostSerial;
        disk->CommitGeneration = 9;
        disk->ReadCommittedChecksum = 0xAB;
    }
    disks[1]->CommitGeneration = 8;
    KX_ReadConfigSerial = kHostSerial;
    KX_ReadConfigGeneration = 9;
    KX_ReadConfigChecksum512 = 0xAB;
    KX_CORE_LOGICAL_DEVICE* device = Raid5();
    KX_ValidateLogicalDevice(device, 1, 1, 0);
    EXPECT_EQ(KX_Element(device, 0, 0)->Flags & KX_ELEMENT_OFFLINE, 0u);
    EXPECT_NE(KX_Element(device, 0, 1)->Flags & KX_ELEMENT_OFFLINE, 0u);
    EXPECT_EQ(KX_Element(device, 0, 1)->Disk.DeviceHandle.Internal, 0x9000u);
    EXPECT_EQ(device->State, KX_LD_STATE_CRITICAL);
    // Without the commit check the same disk counts.
    KX_Element(device, 0, 1)->Disk.DeviceHandle.Internal = 11;
    EXPECT_TRUE(KX_ValidateLogicalDevice(device, 1, 0, 0));
    EXPECT_EQ(KX_Element(device, 0, 1)->Flags & KX_ELEMENT_OFFLINE, 0u);
    EXPECT_EQ(device->State, KX_LD_STATE_NORMAL);
    Free(device);
}

TEST_F(Validate, StateFollowsTheElementsAndClearsAsAsked)
{
    KX_CORE_LOGICAL_DEVICE* mirror = AddDevice(2, KX_LEVEL_MIRROR, 1, 2, {disks[0], disks[1]});
    KX_Element(mirror, 0, 0)->Flags = KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    EXPECT_TRUE(KX_ValidateLogicalDevice(mirror, 0, 0, 0));
    EXPECT_EQ(mirror->State, KX_LD_STATE_CRITICAL);
    EXPECT_FALSE(KX_ValidateLogicalDevice(mirror, 1, 0, 0)) << "nothing cleared or changed";
    EXPECT_TRUE(KX_ValidateLogicalDevice(mirror, 0, 0, 1));
    EXPECT_EQ(KX_Element(mirror, 0, 0)->Flags, 0u);
    EXPECT_EQ(mirror->State, KX_LD_STATE_NORMAL);
    // A member under another handle takes the disk's.
    KX_Element(mirror, 0, 1)->Disk.DeviceHandle.Internal = 77;
    KX_ValidateLogicalDevice(mirror, 0, 0, 0);
    EXPECT_EQ(KX_Element(mirror, 0, 1)->Disk.DeviceHandle.Internal, 11u);
}

TEST_F(Validate, StateEventsArePostedOncePerStateEntry)
{
    KX_CORE_LOGICAL_DEVICE* mirror = AddDevice(2, KX_LEVEL_MIRROR, 1, 2, {disks[0], disks[1]});
    KX_Element(mirror, 0, 1)->Flags = KX_ELEMENT_OFFLINE;
    KX_Ticks = 40;
    KX_SendCriticalOfflineMessage(1);
    KX_SendCriticalOfflineMessage(1);
    EXPECT_EQ(EventCount(KX_EVENT_DEVICE_CRITICAL), 1u);
    // The missing member is announced each time (its disk is still listed).
    EXPECT_EQ(EventCount(KX_EVENT_MEMBER_MISSING), 2u);
    KX_Element(mirror, 0, 1)->Flags = 0;
    KX_SendCriticalOfflineMessage(0);
    EXPECT_EQ(mirror->LastStateEventTick, 0u);
    KX_Element(mirror, 0, 0)->Flags = KX_ELEMENT_FAILED;
    KX_Element(mirror, 0, 1)->Flags = KX_ELEMENT_FAILED;
    KX_SendCriticalOfflineMessage(0);
    EXPECT_EQ(EventCount(KX_EVENT_DEVICE_OFFLINE), 1u);
    KX_Ticks = 0;
}

// A member found under another handle while start-up reads the configuration raises the
// change level to 2; the change report of the same read keeps it, so writes are held back
// when the change mode asks for it.
TEST_F(Validate, TheStartUpChangeLevelComposesWithTheChangeReport)
{
    for (uint32_t mode : {1u, 2u, 3u}) {
        KX_DeviceChangeLevel = KX_DEVICE_CHANGE_NONE;
        KX_ConfigUpdatePending = 0;
        KX_ConfigStarted = 0;
        fx.services.DeviceChangeMode = mode;
        KX_CORE_LOGICAL_DEVICE* device = Raid5();
        KX_Element(device, 0, 0)->Disk.DeviceHandle.Internal = 99;
        KX_ValidateLogicalDevice(device, 0, 0, 0);
        EXPECT_EQ(KX_DeviceChangeLevel, 2u);
        KX_ReportPhysicalDeviceChanges();
        EXPECT_EQ(KX_DeviceChangeLevel, 2u) << "mode " << mode;
        EXPECT_EQ(KX_ConfigUpdatePending, mode <= 2 ? 1u : 0u) << "mode " << mode;
        Free(device);
    }
    // Once the configuration is up, a moved member changes nothing.
    KX_DeviceChangeLevel = KX_DEVICE_CHANGE_NONE;
    KX_ConfigStarted = 1;
    KX_CORE_LOGICAL_DEVICE* device = Raid5();
    KX_Element(device, 0, 0)->Disk.DeviceHandle.Internal = 99;
    KX_ValidateLogicalDevice(device, 0, 0, 0);
    EXPECT_EQ(KX_DeviceChangeLevel, KX_DEVICE_CHANGE_NONE);
    Free(device);
    KX_ConfigUpdatePending = 0;
}

} // namespace
} // namespace discovery
