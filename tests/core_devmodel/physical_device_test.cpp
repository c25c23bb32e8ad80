// Physical device lookups, global spares, request checks, the change list and the change
// level.

#include <algorithm>
#include <cstring>
#include <vector>

#include "devmodel_fixture.h"
#include "hw_doubles.h"
#include "kx_event_log.h"
#include "kx_status.h"

namespace {

using devmodel::AddDisk;
using devmodel::DeviceModelTest;
using devmodel::Install;
using devmodel::MakeDevice;

// Drives the disk side of the device model through its global lists: finding records by handle or
// id, setting and clearing the global spare flag, vetting member lists and split requests,
// comparing saved disks with current ones, and choosing the drives a flush must reach. Tests build
// their state with AddDisk, SavedDisk, MakeDevice and Install, call the function, then check its
// result together with the flags, events or buffers it leaves. That state is global, so the
// table-driven report tests set the fixture up afresh inside their loops.
class PhysicalDevice : public DeviceModelTest {};

TEST_F(PhysicalDevice, Lookups)
{
    AddDisk(11, 1, 9);
    KX_CORE_PHYSICAL_DEVICE* second = AddDisk(22, 2, 17, 1000, true);
    KX_CORE_PHYSICAL_DEVICE* unread = AddDisk(0, 3, 25);
    KX_CORE_PHYSICAL_DEVICE* beyondCount = AddDisk(44, 4, 33);
    // The record stays linked but falls outside the count, so the lookup of id 44 below shows that
    // the walk is bounded by the count and not just by the links.
    --KX_PhysicalDeviceCount; // the last record is past the count

    EXPECT_EQ(KX_FindPhysicalDeviceByHandle(2, 17), second);
    EXPECT_EQ(KX_FindPhysicalDeviceByHandle(2, 9), nullptr);
    EXPECT_EQ(KX_FindPhysicalDeviceById(22), second);
    EXPECT_EQ(KX_FindPhysicalDeviceById(44), nullptr);
    // A lookup by id 0 does return the first record whose id is 0, whereas KX_PhysicalHandleById
    // treats 0 as no id and gives back an empty handle.
    EXPECT_EQ(KX_FindPhysicalDeviceById(0), unread);
    EXPECT_EQ(KX_PhysicalHandleById(22).Route, 17);
    EXPECT_EQ(KX_PhysicalHandleById(0).Internal, 0); // an unread disk has no id to find
    EXPECT_EQ(KX_PhysicalHandleById(99).Internal, 0);
    (void)beyondCount;

    KX_CORE_DEVICE_ID id = {};
    id.DeviceID = 22;
    EXPECT_EQ(KX_IsPhysicalDevice4K(&id), 1u);
    id.DeviceID = 11;
    EXPECT_EQ(KX_IsPhysicalDevice4K(&id), 0u);
    // An id on no list answers 0, the same as a disk without 4K sectors, so the printed message is
    // what tells the two apart.
    id.DeviceID = 404;
    EXPECT_EQ(KX_IsPhysicalDevice4K(&id), 0u);
    EXPECT_TRUE(devmodel::PrintedContaining("Device not found"));
}

TEST_F(PhysicalDevice, CountsAndLogicalLookup)
{
    KX_CORE_PHYSICAL_DEVICE rescan[3] = {};
    rescan[0].Type = KX_PD_TYPE_LEGACY;
    rescan[1].Type = KX_PD_TYPE_CORE;
    rescan[2].Type = KX_PD_TYPE_LEGACY;
    rescan[0].Next = &rescan[1];
    rescan[1].Next = &rescan[2];
    KX_RescanPhysicalDevices = rescan;
    // The count limits this walk too: with 3 the legacy records at positions 0 and 2 are found,
    // with 2 the walk ends before the last one and finds one.
    KX_RescanPhysicalDeviceCount = 3;
    EXPECT_EQ(KX_CountPhysicalDevicesOfType(KX_PD_TYPE_LEGACY), 2u);
    KX_RescanPhysicalDeviceCount = 2;
    EXPECT_EQ(KX_CountPhysicalDevicesOfType(KX_PD_TYPE_LEGACY), 1u);
    // The list lives on this test's stack, so the global pointer must not outlive it.
    KX_RescanPhysicalDevices = nullptr;

    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_MIRROR, 1, 2);
    device->Id.DeviceID = 0xBEEF;
    Install(device, 7);
    // The answer is the handle the device was installed under, with 0 meaning that no device has
    // the id.
    EXPECT_EQ(KX_FindLogicalDeviceById(0xBEEF), 7u);
    EXPECT_EQ(KX_FindLogicalDeviceById(0xBEEE), 0u);

    AddDisk(1, 1)->SpareFlags = KX_PD_SPARE_GLOBAL;
    AddDisk(0, 2)->SpareFlags = KX_PD_SPARE_GLOBAL; // not read yet: does not count
    AddDisk(3, 3);
    // Of the three disks one has the flag and an id, one has the flag but id 0, and one has no
    // flag, which leaves a count of 1.
    KX_CountFlaggedPhysicalDevices();
    EXPECT_EQ(KX_GlobalSpareCount, 1u);
}

TEST_F(PhysicalDevice, AssigningAGlobalSpare)
{
    EXPECT_EQ(KX_AssignGlobalSpare(5), KX_STATUS_NO_DEVICE); // empty list
    KX_CORE_PHYSICAL_DEVICE* disk = AddDisk(5, 3);
    // The digits are stored as characters, while the event carries their numeric values: '2' and
    // '4' arrive as arguments 2 and 4.
    disk->ControllerDigit = '2';
    disk->PortDigit = '4';
    EXPECT_EQ(KX_AssignGlobalSpare(5), KX_STATUS_SUCCESS);
    // Assigning a disk that is already a spare succeeds without a second event, which the event
    // count below depends on.
    EXPECT_EQ(KX_AssignGlobalSpare(5), KX_STATUS_SUCCESS);
    EXPECT_EQ(disk->SpareFlags, KX_PD_SPARE_GLOBAL);
    ASSERT_EQ(devmodel::Events.size(), 1u); // posted once
    EXPECT_EQ(devmodel::Events[0].Code, 1132);
    EXPECT_EQ(devmodel::Events[0].Args[0], 2u);
    EXPECT_EQ(devmodel::Events[0].Args[1], 4u);
    EXPECT_EQ(KX_AssignGlobalSpare(6), KX_STATUS_NO_DEVICE);

    // Unassigning: the spare once, then a disk that is no spare (already in the state
    // asked for: success without an event).
    EXPECT_EQ(KX_UnassignGlobalSpare(5), KX_STATUS_SUCCESS);
    EXPECT_EQ(disk->SpareFlags, 0u);
    EXPECT_EQ(KX_UnassignGlobalSpare(5), KX_STATUS_SUCCESS);
    ASSERT_EQ(devmodel::Events.size(), 2u);
    EXPECT_EQ(devmodel::Events[1].Code, 1133);
    EXPECT_EQ(KX_UnassignGlobalSpare(6), KX_STATUS_NO_DEVICE);
}

TEST_F(PhysicalDevice, GlobalSpareRefusalsChangeNothing)
{
    struct Case {
        uint32_t State, Type, Status;
    };
    // The first two rows have an acceptable type and fail on the state; the last two are online
    // and fail on the type. Each row therefore has one cause for its status.
    const Case cases[] = {
        {KX_PD_STATE_OFFLINE, KX_PD_TYPE_INITIALIZE, KX_STATUS_DEVICE_OFFLINE},
        {0, KX_PD_TYPE_INITIALIZE, KX_STATUS_STATE_UNKNOWN},
        {KX_PD_STATE_ONLINE, KX_PD_TYPE_UNKNOWN, KX_STATUS_NOT_INITIALIZED},
        {KX_PD_STATE_ONLINE, KX_PD_TYPE_LEGACY, KX_STATUS_NOT_INITIALIZED},
    };
    KX_CORE_PHYSICAL_DEVICE* disk = AddDisk(8, 1);
    for (const Case& c : cases) {
        disk->State = c.State;
        disk->Type = c.Type;
        // Each direction starts from the flag value that its success would change, so a refusal
        // that still wrote the flag would show up.
        disk->SpareFlags = 0;
        EXPECT_EQ(KX_AssignGlobalSpare(8), c.Status);
        EXPECT_EQ(disk->SpareFlags, 0u);
        disk->SpareFlags = KX_PD_SPARE_GLOBAL;
        EXPECT_EQ(KX_UnassignGlobalSpare(8), c.Status);
        EXPECT_EQ(disk->SpareFlags, KX_PD_SPARE_GLOBAL);
    }
    EXPECT_TRUE(devmodel::Events.empty());
}

TEST_F(PhysicalDevice, SpareEventsGoToTheRingBeforeThePlatformRecordExists)
{
    AddDisk(5, 3);
    // Without the services record the event cannot be posted through the platform, yet the
    // assignment still succeeds and the event waits in the ring.
    KX_OsServices = nullptr;
    EXPECT_EQ(KX_AssignGlobalSpare(5), KX_STATUS_SUCCESS);
    EXPECT_TRUE(devmodel::Events.empty());
    ASSERT_EQ(KX_EventRingCount, 1u);
    EXPECT_EQ(KX_EventRing[0].Code, 1132u);
}

TEST_F(PhysicalDevice, SmartErrorAndDuplicateMembers)
{
    AddDisk(1, 1);
    AddDisk(2, 2)->State = KX_PD_STATE_SMART_ERROR;
    KX_CORE_DEVICE_ID ids[3] = {};
    ids[0].DeviceID = 1;
    ids[1].DeviceID = 2;
    // With a count of 1 the walk must not reach disk 2, although its id is already in the array.
    EXPECT_EQ(KX_AnyDeviceSmartError(ids, 1), 0u);
    EXPECT_EQ(KX_AnyDeviceSmartError(ids, 2), 1u);
    EXPECT_EQ(KX_AnyDeviceSmartError(ids, 0), 0u);

    KX_CORE_DEVICE_ID members[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        members[i].DeviceID = 10 + i;
        // Handles start out as {1,1}, {2,1} and {3,1}, differing in the first part alone.
        members[i].DeviceHandle = {static_cast<uint16_t>(i + 1), 1};
    }
    EXPECT_EQ(KX_RequestHasDuplicateMember(members, 3), 0u);
    members[2].DeviceHandle.Route = 2;
    members[2].DeviceID = 10;
    EXPECT_EQ(KX_RequestHasDuplicateMember(members, 3), 0u); // same id, other handle
    // Entry 2 now repeats the handle of entry 0 as well as its id 10. The step before showed that
    // the repeated id is not enough.
    members[2].DeviceHandle = members[0].DeviceHandle;
    EXPECT_EQ(KX_RequestHasDuplicateMember(members, 3), 1u);
    // Both entries have the same all-zero handle, so a plain comparison of handles would call them
    // duplicates.
    KX_CORE_DEVICE_ID empty[2] = {};
    EXPECT_EQ(KX_RequestHasDuplicateMember(empty, 2), 0u); // null entries are no members
}

TEST_F(PhysicalDevice, MirrorSplitCheck)
{
    // Ids are dealt out span by span: 100 and 101 in span 0, 102 and 103 in span 1. The list 101,
    // 103 thus takes one disk from each span.
    KX_CORE_LOGICAL_DEVICE* mirror = MakeDevice(KX_LEVEL_MIRROR, 2, 2, 100);
    Install(mirror, 4);
    KX_CORE_DEVICE_ID disks[2] = {};
    disks[0].DeviceID = 101;
    disks[1].DeviceID = 103;
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&mirror->Id, 2, 2, 1, disks), 1u);
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&mirror->Id, 0, 2, 1, disks), 1u);
    disks[1].DeviceID = 999;
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&mirror->Id, 2, 2, 1, disks), 0u);
    // Disk 999 is still in the list, but a third argument of 0 means the list is not checked, so
    // the request passes.
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&mirror->Id, 2, 0, 1, disks), 1u); // no layout given

    // Lists that name no member: an id of 0 against an emptied slot, and a disk twice.
    KX_Element(mirror, 1, 1)->Disk = KX_CORE_DEVICE_ID{};
    struct ListCase {
        uint64_t First, Second;
        uint32_t Answer;
    };
    for (const ListCase& c : {ListCase{101, 102, 1}, ListCase{101, 0, 0}, ListCase{101, 101, 0}}) {
        disks[0].DeviceID = c.First;
        disks[1].DeviceID = c.Second;
        EXPECT_EQ(KX_CheckMirrorSplitRequest(&mirror->Id, 2, 2, 1, disks), c.Answer)
            << c.First << ", " << c.Second;
    }

    KX_CORE_DEVICE_ID other = mirror->Id;
    // The id still matches the mirror, but no device is installed under handle 5, so the request
    // is refused.
    other.DeviceHandle.Internal = 5;
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&other, 0, 0, 0, disks), 0u);
    // A running task blocks the split; the kind is cleared again afterwards so that the next
    // refusal has a different cause.
    mirror->TaskKind = KX_TASK_CHECK;
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&mirror->Id, 0, 0, 0, disks), 0u);
    mirror->TaskKind = 0;
    // Both members of span 0 fail, which leaves that span without a copy to split off.
    KX_Element(mirror, 0, 0)->Flags = KX_ELEMENT_FAILED;
    KX_Element(mirror, 0, 1)->Flags = KX_ELEMENT_FAILED;
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&mirror->Id, 0, 0, 0, disks), 0u);

    // Two spans with a single member each hold no second copy, so the mirror level by itself does
    // not make a device splittable.
    KX_CORE_LOGICAL_DEVICE* stripe = MakeDevice(KX_LEVEL_MIRROR, 2, 1, 200);
    Install(stripe, 6);
    EXPECT_EQ(KX_CheckMirrorSplitRequest(&stripe->Id, 0, 0, 0, disks), 0u);
}

class ChangeList : public DeviceModelTest {
  protected:
    // One disk missing, two new, and one that stayed where it was.
    void SetUpChanges()
    {
        // SavedDisk fills the remembered side and AddDisk the present one. Disk 1 is on the first
        // alone (missing), 3 and 4 on the second alone (new), and 2 is on both with the same
        // handle, so it is no change.
        SavedDisk(1, 1, 1);
        SavedDisk(2, 2, 1);
        AddDisk(2, 2, 1);
        AddDisk(3, 3, 1)->Capacity = 777;
        AddDisk(4, 4, 1);
        AddDisk(5, 5, 1)->Type = KX_PD_TYPE_UNKNOWN; // takes no part
    }
};

TEST_F(ChangeList, CountsAndLayout)
{
    SetUpChanges();
    EXPECT_EQ(KX_CountPhysicalDeviceChanges(), 3u);
    // The size is a 16-byte header plus 256 bytes for each record and for one more: 16 + 4 * 256 =
    // 1040.
    EXPECT_EQ(KX_ChangeListBytes(3), 1040u);

    // The buffer comes from the pool uncleared; nothing of it may reach the application.
    std::vector<uint8_t> buffer(1536, 0xEE);
    KX_CHANGE_LIST* list = reinterpret_cast<KX_CHANGE_LIST*>(buffer.data());
    EXPECT_EQ(KX_BuildChangePhysicalDeviceList(list, 1536), 1040u);
    // The unary plus yields a temporary value, so the macro binds its reference to that copy and
    // not to the field inside the raw buffer.
    EXPECT_EQ(+list->TotalBytes, 1040u);
    EXPECT_EQ(+list->MissingCount, 1u);
    EXPECT_EQ(+list->NewCount, 2u);
    EXPECT_EQ(+list->MovedCount, 0u);
    // Missing disks come before new ones, so record 0 is disk 1 and the new disks 3 and 4 follow
    // in list order.
    EXPECT_EQ(+list->Records[0].Kind, 9660u);
    EXPECT_EQ(+list->Records[0].DeviceID, 1u);
    EXPECT_EQ(+list->Records[1].DeviceID, 3u);
    EXPECT_EQ(+list->Records[1].Capacity, 777u);
    EXPECT_EQ(+list->Records[2].DeviceID, 4u);
    EXPECT_EQ(+list->Records[2].Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_TRUE(devmodel::PrintedContaining("missing device"));
    // Every byte the records do not name is 0, up to the end of the buffer.
    EXPECT_TRUE(
        std::all_of(buffer.begin() + 16 + 3 * 256, buffer.end(), [](uint8_t b) { return b == 0; }));
    // The first record fills at most its leading 52 bytes; the other 204 up to the next record
    // must be 0.
    EXPECT_TRUE(std::all_of(buffer.begin() + 16 + 52, buffer.begin() + 16 + 256,
                            [](uint8_t b) { return b == 0; }));
}

TEST_F(ChangeList, TooSmallABufferIsRefused)
{
    SetUpChanges();
    // One byte less than the 1040 needed. The refusal returns 0 and still clears the whole buffer,
    // so the old 0xEE pattern is gone.
    std::vector<uint8_t> buffer(1039, 0xEE);
    EXPECT_EQ(
        KX_BuildChangePhysicalDeviceList(reinterpret_cast<KX_CHANGE_LIST*>(buffer.data()), 1039),
        0u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ChangeList, MovedDiskAndItsRecord)
{
    KX_CORE_PHYSICAL_DEVICE* before = SavedDisk(9, 3, 1);
    before->FormerIdentity.DeviceHandle = {6, 7};
    before->Id.Flags = 0xFF;
    AddDisk(9, 4, 1);
    std::vector<uint8_t> buffer(1024, 0);
    KX_CHANGE_LIST* list = reinterpret_cast<KX_CHANGE_LIST*>(buffer.data());
    // A moved disk takes one record, not a missing one plus a new one: 16 + 2 * 256 = 528.
    ASSERT_EQ(KX_BuildChangePhysicalDeviceList(list, 1024), 272u + 256);
    EXPECT_EQ(+list->MovedCount, 1u);
    EXPECT_EQ(+list->Records[0].Internal, 3u); // the saved record
    EXPECT_EQ(+list->Records[0].FormerInternal, 6u);
    EXPECT_EQ(+list->Records[0].FormerRoute, 7u);
    EXPECT_EQ(+list->Records[0].IdFlags, 1u); // only bit 0
}

TEST_F(ChangeList, LevelsFromDisksAndDevices)
{
    struct Case {
        const char* Name;
        bool MissingDisk, MovedDisk, RunningDegraded, RunningFailed, NoRunning;
        uint32_t Compare, Level;
    };
    // Level 5 stands for no change. In the other rows the more serious finding wins: a missing
    // disk alone gives 1, but together with a degraded device the level is 3.
    const Case cases[] = {
        {"nothing changed", false, false, false, false, false, KX_LD_COMPARE_SAME, 5},
        {"missing disk", true, false, false, false, false, KX_LD_COMPARE_SAME, 1},
        {"moved disk", false, true, false, false, false, KX_LD_COMPARE_SAME, 2},
        {"member id differs", false, false, false, false, false, KX_LD_COMPARE_MEMBER_ID, 2},
        {"now degraded", true, false, true, false, false, KX_LD_COMPARE_MEMBER_ID, 3},
        {"now failed", false, true, true, true, false, 0x8807F4, 4},
        {"device gone", false, false, false, false, true, KX_LD_COMPARE_SAME, 4},
        {"same ends the search", false, false, true, true, false, KX_LD_COMPARE_SAME, 5},
    };
    for (const Case& c : cases) {
        // The report leaves its level, pending flag and lists in globals, so each case needs a
        // fresh fixture. The calls stay balanced because the framework has already run SetUp and
        // will run TearDown once more.
        TearDown();
        SetUp();
        if (c.MissingDisk) {
            SavedDisk(50, 50, 1);
        }
        if (c.MovedDisk) {
            SavedDisk(60, 60, 1);
            AddDisk(60, 61, 1);
        }
        KX_CORE_LOGICAL_DEVICE* packet = MakeDevice(KX_LEVEL_PARITY, 1, 3);
        packet->Id.DeviceID = 0x77;
        // The packet device is put straight into the table and not installed, since the report
        // takes it over and frees it.
        KX_PacketLogicalDevices[1] = packet;
        if (!c.NoRunning) {
            KX_CORE_LOGICAL_DEVICE* running = MakeDevice(KX_LEVEL_PARITY, 1, 3);
            // The shared id is what pairs the two devices, as the packet sits in slot 1 and the
            // running one under handle 3.
            running->Id.DeviceID = 0x77;
            if (c.RunningDegraded) {
                KX_Element(running, 0, 0)->Flags = KX_ELEMENT_FAILED;
            }
            // Parity over three members survives one loss, so one failed element means degraded
            // and two mean failed.
            if (c.RunningFailed) {
                KX_Element(running, 0, 1)->Flags = KX_ELEMENT_FAILED;
            }
            // The running version differs from the packet's as the case says.
            if (c.Compare == KX_LD_COMPARE_MEMBER_ID) {
                KX_Element(running, 0, 2)->Disk.DeviceID ^= 0x1000;
            } else if (c.Compare == KX_LD_COMPARE_MEMBER_EXTENT) {
                KX_Element(running, 0, 2)->DataSectors += 1;
            }
            // Confirms that the case really holds the difference it names. In the last row two
            // elements have failed and the comparison still says the same, so failure flags are no
            // difference, and the level stays 5.
            ASSERT_EQ(KX_CompareLogicalDevices(packet, running), c.Compare) << c.Name;
            Install(running, 3);
        }
        KX_ReportPhysicalDeviceChanges();
        EXPECT_EQ(KX_DeviceChangeLevel, c.Level) << c.Name;
        EXPECT_EQ(KX_ConfigUpdatePending, 0u) << c.Name; // change mode 5 holds nothing back
        // The packet devices are freed and the table emptied (the leak check sees it).
        EXPECT_TRUE(std::all_of(std::begin(KX_PacketLogicalDevices),
                                std::end(KX_PacketLogicalDevices),
                                [](KX_CORE_LOGICAL_DEVICE* d) { return d == nullptr; }))
            << c.Name;
    }
}

TEST_F(ChangeList, ChangeModeHoldsWritesBackOnlyDuringStartUp)
{
    struct Case {
        uint32_t Mode, Started, Pending;
    };
    for (const Case& c : {Case{1, 0, 1}, Case{2, 0, 0}, Case{1, 1, 0}, Case{5, 0, 0}}) {
        TearDown();
        SetUp();
        SavedDisk(50, 50, 1); // level 1
        // Both settings go in after the fixture is rebuilt and before the report reads them.
        KX_OsServices->DeviceChangeMode = c.Mode;
        KX_ConfigStarted = c.Started;
        KX_ReportPhysicalDeviceChanges();
        EXPECT_EQ(KX_DeviceChangeLevel, 1u);
        EXPECT_EQ(KX_ConfigUpdatePending, c.Pending)
            << "mode " << c.Mode << " started " << c.Started;
    }
}

TEST_F(ChangeList, AFailedListAllocationLeavesTheDiskLevelsUnset)
{
    SavedDisk(50, 50, 1);
    // The missing disk would give level 1, but with no pool left the change list cannot be built,
    // so the level remains at 5, as if nothing had changed.
    devmodel::ExhaustPoolExcept(0);
    KX_ReportPhysicalDeviceChanges();
    EXPECT_EQ(KX_DeviceChangeLevel, 5u);
}

// The member drives a flush must reach: present members only (no offline or unusable element,
// no drive that is not online), SATA drives only with their write cache on (as set or as
// reported), NVMe drives always; the transform partner's members only when asked for.
TEST_F(PhysicalDevice, TheMemberDrivesAFlushMustReach)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_MIRROR, 2, 2, 1);  // disks 1 to 4
    KX_CORE_LOGICAL_DEVICE* partner = MakeDevice(KX_LEVEL_PARITY, 1, 3, 5); // disks 5 to 7
    Install(device, 3);
    Install(partner, 4);
    // The array handle marks the partner's members as NVMe here; disks 5 to 7 carry no flag of
    // their own.
    kxtest::MarkNvmeArray(4);
    device->Partner = partner;
    AddDisk(1, 1)->DiskFlags = KX_DISK_FLAG_WRITE_CACHE;
    AddDisk(2, 2);                                           // cache off
    AddDisk(3, 3)->DiskFlags = KX_DISK_REPORTED_WRITE_CACHE; // its element is offline
    KX_Element(device, 1, 0)->Flags |= KX_ELEMENT_OFFLINE;
    KX_CORE_PHYSICAL_DEVICE* gone = AddDisk(4, 4);
    gone->DiskFlags = KX_DISK_FLAG_WRITE_CACHE;
    gone->State = KX_PD_STATE_OFFLINE;
    for (uint16_t nvme = 5; nvme <= 7; ++nvme) {
        AddDisk(nvme, nvme); // no cache flags: NVMe drives are not asked
    }
    KX_Element(partner, 0, 1)->Flags |= KX_ELEMENT_UNUSABLE_MAP;

    const auto walk = [](const KX_CORE_LOGICAL_DEVICE* d, bool withPartner) {
        std::vector<uint64_t> ids;
        uint32_t next = 0;
        while (const KX_CORE_PHYSICAL_DEVICE* disk =
                   KX_NextMemberDriveToFlush(d, withPartner, &next)) {
            ids.push_back(disk->Id.DeviceID);
            EXPECT_LE(ids.size(), 7u);
            // The two devices have 4 + 3 = 7 elements. EXPECT_LE does not stop the test, so the
            // break is what ends a walk that never returns null.
            if (ids.size() > 7) {
                break;
            }
        }
        return ids;
    };
    EXPECT_EQ(walk(device, false), (std::vector<uint64_t>{1}));
    // Disks 2, 3 and 4 drop out for cache, element and drive state in turn, and 6 for its unusable
    // element.
    EXPECT_EQ(walk(device, true), (std::vector<uint64_t>{1, 5, 7}));
    EXPECT_EQ(walk(partner, true), (std::vector<uint64_t>{5, 7})); // it has no partner itself
    EXPECT_TRUE(walk(nullptr, true).empty());

    // A walk stopped after a drive goes on from the element after it; the element counter is
    // what a caller steps back to send one drive's flush again.
    uint32_t next = 0;
    ASSERT_NE(KX_NextMemberDriveToFlush(device, true, &next), nullptr);
    EXPECT_EQ(next, 1u);
    next -= 1;
    EXPECT_EQ(KX_NextMemberDriveToFlush(device, true, &next)->Id.DeviceID, 1u);
    EXPECT_EQ(KX_NextMemberDriveToFlush(device, true, &next)->Id.DeviceID, 5u);
    // The counter runs on into the partner: elements 1 to 3 are skipped, the partner's first
    // element is number 4, and the counter then stands at 5.
    EXPECT_EQ(next, 5u);

    // By id: a drive whose number changed is still found.
    KX_FindPhysicalDeviceById(2)->DiskFlags = KX_DISK_FLAG_WRITE_CACHE;
    // The element still holds the old handle number 2, so a lookup by handle would miss the drive.
    KX_FindPhysicalDeviceById(2)->Id.DeviceHandle.Internal = 9;
    EXPECT_EQ(walk(device, false), (std::vector<uint64_t>{1, 2}));
    kxtest::ClearNvmeArrays();
}

} // namespace
