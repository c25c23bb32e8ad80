// Spares, the rebuild start and the per-device operations: dedicated spares added and removed,
// global spares marked and written, what a rebuild start asks of the task engine, the drain and
// the changes made behind it, and the task admission checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "admin_fixture.h"
#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_task_services.h"
#include "service_doubles.h"

namespace admin {
namespace {

constexpr uint16_t kEventSpareAdded = 1156;
constexpr uint16_t kEventSpareRemoved = 1157;
constexpr uint16_t kEventScanDisabled = 1117;
constexpr uint16_t kEventScanEnabled = 1116;

class Spares : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        Members(12);
        Member(40, 0xE00, true);
        // A disk too small to hold an element of the arrays below.
        Member(41, 0xE01, false, kFirstData512 + 20 * MiB512);
        Boot();
        ASSERT_EQ(Create({KX_LEVEL_PARITY, 1, 3, 1000, Ids(0xD00, 3)}, &array), KX_STATUS_SUCCESS);
    }
    // The manage request of sub-code over the listed disks, on a worker block.
    uint32_t Manage(void (*operation)(KX_IOC*), uint32_t subCode,
                    const std::vector<uint64_t>& disks, uint32_t value = 0,
                    const KX_CORE_LOGICAL_DEVICE* device = nullptr)
    {
        if (device == nullptr) {
            device = array;
        }
        std::vector<uint8_t> bytes(KX_ManageRequestBytes(static_cast<uint32_t>(disks.size())));
        auto* request = reinterpret_cast<KX_CORE_MANAGE_DEVICE*>(bytes.data());
        request->SubCode = subCode;
        request->Device = device->Id;
        request->Count = static_cast<uint32_t>(disks.size());
        request->Value = value;
        for (size_t i = 0; i < disks.size(); ++i) {
            const KX_CORE_PHYSICAL_DEVICE* disk = ById(disks[i]);
            KX_CORE_DEVICE_ID unknown{};
            unknown.DeviceID = disks[i];
            request->Disks[i] = disk != nullptr ? disk->Id : unknown;
        }
        KX_IOC* worker = fx.GetIoc();
        worker->pReadConfigStruct = request;
        worker->DeviceKey = device->Id.DeviceHandle;
        return Run(operation, worker);
    }
    uint64_t SpareAt(uint32_t i) const
    {
        return array->Spares[i].DeviceID;
    }
    KX_CORE_LOGICAL_DEVICE* array = nullptr;
};

TEST_F(Spares, DedicatedSparesAreCheckedAddedOnceAndRemovedPacked)
{
    ById(0xD05)->State = KX_PD_STATE_SMART_ERROR;
    ById(0xD06)->Type = KX_PD_TYPE_UNKNOWN;
    // A member, a SMART-error disk, an uninitialised disk, a 4K disk, a too-small disk, a
    // disk that does not exist: none of them can stand in.
    EXPECT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD01, 0xD05, 0xD06, 0xE00, 0xE01, 0xBAD}),
              KX_STATUS_ERROR);
    EXPECT_EQ(array->SpareCount, 0u);
    EXPECT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD03, 0xD04, 0xD07}), KX_STATUS_SUCCESS);
    EXPECT_EQ(array->SpareCount, 3u);
    EXPECT_EQ(EventCount(kEventSpareAdded), 3u);
    EXPECT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD03}), KX_STATUS_SUCCESS)
        << "already a spare";
    EXPECT_EQ(array->SpareCount, 3u);
    EXPECT_EQ(EventCount(kEventSpareAdded), 3u);
    // Six slots: three more fit, the seventh does not.
    EXPECT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD08, 0xD09, 0xD0A, 0xD0B}),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(array->SpareCount, 6u);
    EXPECT_NE(SpareAt(5), 0xD0Bu);
    // The middle one goes: the rest stay packed, the freed slot is null.
    EXPECT_EQ(Manage(KX_RemoveSpares, KX_MANAGE_REMOVE_SPARES, {0xD04}), KX_STATUS_SUCCESS);
    EXPECT_EQ(array->SpareCount, 5u);
    EXPECT_EQ(SpareAt(0), 0xD03u);
    EXPECT_EQ(SpareAt(1), 0xD07u);
    EXPECT_EQ(std::memcmp(&array->Spares[5], &KX_NullDeviceRef, sizeof(KX_CORE_DEVICE_ID)), 0);
    EXPECT_EQ(EventCount(kEventSpareRemoved), 1u);
    EXPECT_EQ(Manage(KX_RemoveSpares, KX_MANAGE_REMOVE_SPARES, {0xD04}), KX_STATUS_ERROR);
    EXPECT_EQ(KX_RemoveAllDedicatedSpares(array), 5u);
    EXPECT_EQ(array->SpareCount, 0u);
}

// An ordinary event is posted at the alarm level in force: a spare added while a degraded array
// holds the level up does not bring it down.
TEST_F(Spares, ASpareEventLeavesTheAlarmLevelAsItIs)
{
    KX_OsServices->AlarmState = 2;
    EXPECT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD03}), KX_STATUS_SUCCESS);
    EXPECT_EQ(EventCount(kEventSpareAdded), 1u);
    EXPECT_EQ(KX_OsServices->AlarmState, 2u);
    EXPECT_EQ(Manage(KX_RemoveSpares, KX_MANAGE_REMOVE_SPARES, {0xD03}), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_OsServices->AlarmState, 2u);
    KX_OsServices->AlarmState = 0;
}

// Each validation drops the dedicated spares that could no longer stand in, with event 1157
// naming the disk and the array: on a healthy array a disk smaller than its smallest member, on
// a degraded one a disk whose largest free extent is below a member's extent. A spare whose disk
// is not there, and every spare of an array that lost its data, stay.
TEST_F(Spares, AValidationDropsTheSparesThatNoLongerFit)
{
    // Another array takes all but some 470 MiB of one disk, less than an extent here.
    const uint64_t member = ById(0xD00)->Capacity;
    KX_CORE_LOGICAL_DEVICE* other = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 3100, {0xD04, 0xD07}}, &other), KX_STATUS_SUCCESS);
    ASSERT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD03, 0xD04, 0xD05, 0xD06}),
              KX_STATUS_SUCCESS);
    ASSERT_EQ(array->SpareCount, 4u);
    ById(0xD03)->Capacity = member - 1; // smaller than every member
    ById(0xD06)->Capacity = member / 2;
    ById(0xD06)->State = KX_PD_STATE_OFFLINE; // not there: kept
    auto removed = [&] {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& e : fx.events) {
            if (e.code == kEventSpareRemoved) {
                out.push_back({e.arguments[1], e.arguments[2]});
            }
        }
        fx.events.clear();
        return out;
    };
    fx.events.clear();
    using Removed = std::vector<std::pair<uint32_t, uint32_t>>;
    const uint32_t handle = array->Id.DeviceHandle.Internal;
    const uint32_t port3 = static_cast<uint8_t>(ById(0xD03)->PortDigit) - uint32_t{'0'};
    const uint32_t port4 = static_cast<uint8_t>(ById(0xD04)->PortDigit) - uint32_t{'0'};

    KX_ValidateLogicalDevice(array, 0, 0, 0);
    EXPECT_EQ(removed(), (Removed{{port3, handle}}));
    EXPECT_EQ(array->SpareCount, 3u);
    KX_ValidateLogicalDevice(array, 0, 0, 0);
    EXPECT_TRUE(removed().empty()) << "what fits stays";

    KX_Element(array, 0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    KX_ValidateLogicalDevice(array, 0, 0, 0);
    ASSERT_EQ(array->State, KX_LD_STATE_CRITICAL);
    EXPECT_EQ(removed(), (Removed{{port4, handle}}));
    ASSERT_EQ(array->SpareCount, 2u);
    EXPECT_EQ(SpareAt(0), 0xD05u);
    EXPECT_EQ(SpareAt(1), 0xD06u);

    // Data lost: nothing is judged.
    ById(0xD05)->Capacity = member / 4;
    KX_Element(array, 0, 2)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    KX_ValidateLogicalDevice(array, 0, 0, 0);
    ASSERT_EQ(array->State, KX_LD_STATE_OFFLINE);
    EXPECT_TRUE(removed().empty());
    EXPECT_EQ(array->SpareCount, 2u);
}

TEST_F(Spares, AManageRequestMustNameTheArrayByNumberAndId)
{
    KX_CORE_LOGICAL_DEVICE stale = *array;
    stale.Id.DeviceID += 1;
    EXPECT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD03}, 0, &stale), KX_STATUS_NO_DEVICE);
    EXPECT_EQ(array->SpareCount, 0u);
}

TEST_F(Spares, GlobalSparesStayTheSameInMemoryAndOnDisk)
{
    EXPECT_EQ(Manage(KX_ManageGlobalSpare, KX_MANAGE_ASSIGN_GLOBAL_SPARE, {}),
              KX_STATUS_INVALID_PARAMETER);
    ById(0xD09)->State = KX_PD_STATE_SMART_ERROR;
    EXPECT_EQ(Manage(KX_ManageGlobalSpare, KX_MANAGE_ASSIGN_GLOBAL_SPARE, {0xD08, 0xD09}),
              KX_STATUS_SMART_ERROR);
    EXPECT_EQ(ById(0xD08)->SpareFlags & KX_PD_SPARE_GLOBAL, 0u) << "nothing marked first";
    ById(0xD09)->State = KX_PD_STATE_ONLINE;
    ById(0xD0A)->Type = KX_PD_TYPE_UNKNOWN;
    // The second disk is refused: the first stays marked, and its disk says so too.
    EXPECT_EQ(Manage(KX_ManageGlobalSpare, KX_MANAGE_ASSIGN_GLOBAL_SPARE, {0xD08, 0xD0A, 0xD09}),
              KX_STATUS_NOT_INITIALIZED);
    EXPECT_NE(ById(0xD08)->SpareFlags & KX_PD_SPARE_GLOBAL, 0u);
    EXPECT_EQ(ById(0xD09)->SpareFlags & KX_PD_SPARE_GLOBAL, 0u);
    EXPECT_EQ(KX_GlobalSpareCount, 1u) << "counted although the command failed";
    EXPECT_NE(discovery::ReadMetadata(Disk(18)).SpareFlags & KX_PD_SPARE_GLOBAL, 0u)
        << "written although the command failed";
    // A fresh start-up reads the mark back from the disk.
    PowerOff();
    Boot();
    EXPECT_NE(ById(0xD08)->SpareFlags & KX_PD_SPARE_GLOBAL, 0u);
    EXPECT_EQ(KX_GlobalSpareCount, 1u);
    array = KX_LogicalDevices[1];
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(Manage(KX_ManageGlobalSpare, KX_MANAGE_UNASSIGN_GLOBAL_SPARE, {0xD08}),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_GlobalSpareCount, 0u);
    EXPECT_EQ(discovery::ReadMetadata(Disk(18)).SpareFlags & KX_PD_SPARE_GLOBAL, 0u);
}

// A member fails: the rebuild check asks the task engine for a Restore when a spare exists,
// and leaves the array scan as it found it when none starts.
TEST_F(Spares, TheRebuildStartAndTheArrayScanPause)
{
    KX_Element(array, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(array, 0, 0, 0);
    ASSERT_EQ(array->State, KX_LD_STATE_CRITICAL);
    const uint32_t handle = array->Id.DeviceHandle.Internal;
    auto check = [&] {
        KX_IOC* ioc = fx.GetIoc();
        ioc->DeviceKey = {static_cast<uint16_t>(handle), 0};
        return Run(KX_CheckRebuild, ioc);
    };
    // No spare anywhere: nothing asked, nothing paused.
    check();
    EXPECT_TRUE(kxtest::TaskStarts(fx).empty());
    EXPECT_EQ(array->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u);
    // A spare, but the device is busy with a task: no start, and the scan is not left paused.
    ASSERT_EQ(Manage(KX_AddSpare, KX_MANAGE_ADD_SPARES, {0xD05}), KX_STATUS_SUCCESS);
    array->Activity = KX_TASK_STATUS_RUNNING;
    check();
    EXPECT_TRUE(kxtest::TaskStarts(fx).empty());
    EXPECT_EQ(array->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u) << "resumed";
    array->Activity = 0;
    // Free to start: a Restore is asked for with the rebuild reason, the scan paused for it.
    check();
    ASSERT_EQ(kxtest::TaskStarts(fx).size(), 1u);
    EXPECT_EQ(kxtest::TaskStarts(fx)[0].handle, handle);
    EXPECT_EQ(kxtest::TaskStarts(fx)[0].taskKind, KX_TASK_RESTORE);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    // The Restore runs its regions between timer turns, to its end: the rebuilt device has the
    // handle. It loses a member again.
    for (uint32_t round = 0; round < 1000 && fx.PendingTimers() != 0; ++round) {
        fx.AdvanceMs(1000);
        fx.Drain();
    }
    array = KX_LogicalDevices[handle];
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(array->Activity, 0u);
    EXPECT_EQ(array->State, KX_LD_STATE_NORMAL) << "rebuilt";
    EXPECT_EQ(array->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u) << "the scan goes on";
    KX_Element(array, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(array, 0, 0, 0);
    // Over every device: the same check, and a stripe never gets one.
    KX_CORE_LOGICAL_DEVICE* stripe = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 2, 1, 100, Ids(0xD06, 2)}, &stripe), KX_STATUS_SUCCESS);
    KX_Element(stripe, 0, 0)->Flags |= KX_ELEMENT_FAILED;
    KX_GlobalSpareCount = 1;
    // Its spare went into the first Restore: the rebuild is asked for and finds no disk.
    fx.prints.clear();
    EXPECT_EQ(Run(KX_CheckRebuildAll), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::count(fx.prints.begin(), fx.prints.end(),
                         "KX_SetupTransform: Checking for Dedicated Spare\n"),
              1);
    KX_TaskShutdownActive = 1;
    EXPECT_EQ(Run(KX_CheckRebuildAll), KX_STATUS_ERROR);
}

TEST_F(Spares, TheRestoreTargetTakesASpareThatFits)
{
    KX_Element(array, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(array, 0, 0, 0);
    // Only a too-small global spare: no target.
    ById(0xE01)->SpareFlags |= KX_PD_SPARE_GLOBAL;
    array->TaskKind = KX_TASK_RESTORE;
    EXPECT_EQ(KX_CreateTransformDevice(array, 1), 0u);
    EXPECT_EQ(array->Partner, nullptr);
    // A dedicated spare that fits replaces the failed member in the target and leaves the list.
    array->TaskKind = KX_TASK_RESTORE;
    array->Spares[0] = ById(0xD07)->Id;
    array->SpareCount = 1;
    ASSERT_EQ(KX_CreateTransformDevice(array, 0), 1u);
    ASSERT_NE(array->Partner, nullptr);
    const KX_CORE_LOGICAL_ELEMENT* replaced = KX_Element(array->Partner, 0, 1);
    EXPECT_EQ(uint64_t{replaced->Disk.DeviceID}, 0xD07u);
    EXPECT_EQ(replaced->ExtentSectors, KX_Element(array, 0, 0)->ExtentSectors);
    EXPECT_EQ(replaced->DataSectors, KX_Element(array, 0, 0)->DataSectors);
    EXPECT_EQ(replaced->DataStart, replaced->ExtentStart + kReserve512);
    EXPECT_EQ(array->SpareCount, 0u);
    EXPECT_EQ(uint64_t{KX_Element(array->Partner, 0, 0)->Disk.DeviceID}, 0xD00u)
        << "the others stay";
}

// ---------------------------------------------------------------------------------------
// Drains and the operations behind them

class Drains : public Spares {
  protected:
    // A host request in flight on the device, as the I/O entry tracks it.
    KX_IOC* InFlight(uint32_t handle)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = static_cast<uint16_t>(handle);
        ioc->Lba = 0;
        ioc->SectorCount = 8;
        ioc->Callback = +[](KX_IOC*) {};
        KX_AddActiveIoc(ioc, KX_IOC_RELATION_EXTERNAL);
        return ioc;
    }
    void Exit(KX_IOC* ioc)
    {
        KX_RemoveActiveIoc(ioc);
        KX_RouteTable[ioc->Device].ExitIo(ioc);
        fx.Drain();
        KX_FreeIoc(ioc);
    }
};

TEST_F(Drains, ASecondDrainerWaitsForTheSameRequests)
{
    const uint32_t handle = array->Id.DeviceHandle.Internal;
    KX_IOC* request = InFlight(handle);
    static uint32_t ended[2];
    ended[0] = ended[1] = 0;
    KX_IOC* first = fx.GetIoc();
    KX_IOC* second = fx.GetIoc();
    first->DeviceKey = second->DeviceKey = {static_cast<uint16_t>(handle), 0};
    first->Callback = +[](KX_IOC*) { ended[0] += 1; };
    second->Callback = +[](KX_IOC*) { ended[1] += 1; };
    KX_DrainLogicalDevice(first);
    KX_DrainLogicalDevice(second);
    fx.Drain();
    EXPECT_EQ(ended[0], 0u);
    EXPECT_EQ(ended[1], 0u) << "the device is not idle yet";
    EXPECT_EQ(KX_RouteTable[handle].StartIo, KX_RouteHold) << "new requests are held";
    Exit(request);
    EXPECT_EQ(ended[0], 1u);
    EXPECT_EQ(ended[1], 1u);
    EXPECT_NE(array->TaskControl & KX_TASK_CONTROL_DRAINED, 0u);
    EXPECT_EQ(array->drainIoc, nullptr);
    KX_FreeIoc(first);
    KX_FreeIoc(second);
}

TEST_F(Drains, ChangesBehindADrainAndTheirRefusals)
{
    const uint32_t handle = array->Id.DeviceHandle.Internal;
    KX_IOC* request = InFlight(handle);
    // The change waits for the request in flight, then flushes, applies and reinstalls.
    KX_IOC* worker = fx.GetIoc();
    std::vector<uint8_t> bytes(KX_ManageRequestBytes(0));
    auto* manage = reinterpret_cast<KX_CORE_MANAGE_DEVICE*>(bytes.data());
    manage->SubCode = KX_MANAGE_SET_CACHE_POLICY;
    manage->Device = array->Id;
    manage->Value = 0x1234;
    worker->pReadConfigStruct = manage;
    static uint32_t ended;
    ended = 0;
    worker->Callback = +[](KX_IOC*) { ended += 1; };
    KX_SetCachePolicy(worker);
    fx.Drain();
    EXPECT_EQ(ended, 0u) << "drains first";
    EXPECT_NE(array->CachePolicy, 0x1234u);
    Exit(request);
    EXPECT_EQ(ended, 1u);
    EXPECT_EQ(worker->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(array->CachePolicy, 0x1234u);
    EXPECT_NE(KX_RouteTable[handle].StartIo, KX_RouteHold) << "routes reinstalled";
    KX_FreeIoc(worker);

    // A task on the device: 40 and nothing drained.
    array->TaskKind = KX_TASK_CHECK;
    array->TaskControl = 0;
    EXPECT_EQ(Manage(KX_SetCachePolicy, KX_MANAGE_SET_CACHE_POLICY, {}, 7), KX_STATUS_BUSY);
    EXPECT_EQ(array->TaskControl & KX_TASK_CONTROL_DRAINED, 0u);
    array->TaskKind = 0;
    // The preferred copy: a parity array has one column per member.
    EXPECT_EQ(Manage(KX_SetPreferElement, KX_MANAGE_SET_PREFERRED_ELEMENT, {}, 3),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(Manage(KX_SetPreferElement, KX_MANAGE_SET_PREFERRED_ELEMENT, {}, 4),
              KX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(array->PreferredElement, 3u);
    // Options: only the scan and presentation bits move, with their events.
    const uint32_t before = array->Options;
    EXPECT_EQ(Manage(KX_SetLogicalDeviceOptions, KX_MANAGE_SET_OPTIONS, {}, 0x04000400),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(array->Options, before | KX_OPTION_NO_SCAN);
    EXPECT_EQ(EventCount(kEventScanDisabled), 1u);
    EXPECT_EQ(Manage(KX_SetLogicalDeviceOptions, KX_MANAGE_SET_OPTIONS, {}, 0x04000000),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(array->Options, before);
    EXPECT_EQ(EventCount(kEventScanEnabled), 1u);
    // Bits that are the core's own state stay as they are.
    EXPECT_EQ(Manage(KX_SetLogicalDeviceOptions, KX_MANAGE_SET_OPTIONS, {}, 0xFFFF0101),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(array->Options, before & ~(KX_OPTION_NO_SCAN | KX_OPTION_HIDDEN));
    // Revalidating a NORMAL device is done at once.
    EXPECT_EQ(Manage(KX_RevalidateOfflineDevice, KX_MANAGE_REVALIDATE, {}), KX_STATUS_SUCCESS);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

// The raw path's flush takes the configuration write lock: it never reinstalls routes under a
// management drain that holds it.
TEST_F(Drains, AFlushWaitsForTheLockOfAManagementDrain)
{
    const uint32_t handle = array->Id.DeviceHandle.Internal;
    KX_IOC* holder = fx.GetIoc();
    holder->Callback = +[](KX_IOC*) {};
    KX_GetConfigWriteLock(holder, 0);
    fx.Drain();
    KX_IOC* drain = fx.GetIoc();
    drain->DeviceKey = {static_cast<uint16_t>(handle), 0};
    drain->Callback = +[](KX_IOC*) {};
    KX_DrainLogicalDevice(drain);
    fx.Drain();
    ASSERT_EQ(KX_RouteTable[handle].StartIo, KX_RouteHold);
    static uint32_t flushed;
    flushed = 0;
    KX_IOC* flush = fx.GetIoc();
    flush->Device = static_cast<uint16_t>(handle);
    flush->Callback = +[](KX_IOC*) { flushed += 1; };
    KX_FlushLogicalDevice(flush);
    fx.Drain();
    EXPECT_EQ(flushed, 0u) << "waits for the lock";
    EXPECT_EQ(KX_RouteTable[handle].StartIo, KX_RouteHold) << "the management drain holds";
    KX_ReleaseConfigWriteLock(holder, __LINE__);
    fx.Drain();
    EXPECT_EQ(flushed, 1u);
    EXPECT_EQ(flush->Status, KX_STATUS_SUCCESS);
    EXPECT_NE(KX_RouteTable[handle].StartIo, KX_RouteHold);
    for (KX_IOC* ioc : {holder, drain, flush}) {
        KX_FreeIoc(ioc);
    }
}

TEST_F(Drains, TaskAdmission)
{
    auto worker = [&](uint32_t subCode, const KX_CORE_LOGICAL_DEVICE* device,
                      std::vector<uint8_t>& bytes) {
        bytes.assign(KX_ManageRequestBytes(0), 0);
        auto* manage = reinterpret_cast<KX_CORE_MANAGE_DEVICE*>(bytes.data());
        manage->SubCode = subCode;
        manage->Device = device->Id;
        KX_IOC* ioc = fx.GetIoc();
        ioc->pReadConfigStruct = manage;
        ioc->DeviceKey = device->Id.DeviceHandle;
        return ioc;
    };
    std::vector<uint8_t> bytes;
    KX_IOC* ioc = worker(KX_MANAGE_START_CHECK, array, bytes);
    EXPECT_EQ(KX_CanStartManagedTask(ioc), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_CanStartTask(ioc), KX_STATUS_SUCCESS);
    KX_Element(array, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(array, 0, 0, 0);
    EXPECT_EQ(KX_CanStartManagedTask(ioc), KX_STATUS_DEGRADED) << "a check of a degraded array";
    array->Activity = KX_TASK_STATUS_RUNNING;
    EXPECT_EQ(KX_CanRestartTask(ioc), KX_STATUS_BUSY);
    array->Activity = 0;
    array->TaskKind = KX_TASK_RESTORE;
    EXPECT_EQ(KX_CanStartTask(ioc), KX_STATUS_BUSY);
    EXPECT_EQ(KX_CanRestartTask(ioc), KX_STATUS_SUCCESS);
    array->TaskKind = 0;
    KX_FreeIoc(ioc);
    KX_CORE_LOGICAL_DEVICE* volume = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_VOLUME, 1, 1, 10, {0xD08}}, &volume), KX_STATUS_SUCCESS);
    ioc = worker(0x7CA1, volume, bytes);
    EXPECT_EQ(KX_CanStartManagedTask(ioc), KX_STATUS_NOT_ALLOWED);
    KX_FreeIoc(ioc);
}

} // namespace
} // namespace admin
