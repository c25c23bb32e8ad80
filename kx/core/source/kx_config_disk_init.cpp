// Disk initialisation (write command 4), disk features (write command 29) and the drive
// write-cache policy: a disk is taken out of the arrays that use it and wiped, and gets a
// fresh boot record and metadata sector; drive settings are recorded in the disk's flags and
// made durable in its metadata sector.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

namespace {

// The management command buffer every write command arrives in.
constexpr uint32_t KX_COMMAND_PACKET_BYTES = 0x10000;
// Byte offsets into the command packet. The id list follows the fixed fields, so the list offset
// also decides how many ids can fit, see KX_CommandListFits.
constexpr uint32_t KX_INIT_COUNT_OFFSET = 36;
constexpr uint32_t KX_INIT_CLEAR_ONLY_OFFSET = 40;
constexpr uint32_t KX_INIT_LIST_OFFSET = 44;
constexpr uint32_t KX_FEATURE_SUBCODE_OFFSET = 32;
constexpr uint32_t KX_FEATURE_COUNT_OFFSET = 36;
constexpr uint32_t KX_FEATURE_LIST_OFFSET = 40;
constexpr uint32_t KX_FEATURE_LIST_OFFSET_4021 = 56;

// States of the command's own IOC. The values are labels with no order to them; a state is named
// after the step that has just finished when the callback runs.
constexpr uint32_t KX_INIT_STATE_GET_IOC_DONE = 2;
constexpr uint32_t KX_INIT_STATE_ALL_DONE = 201;
constexpr uint32_t KX_FEATURE_STATE_DONE = 266;

// States of one disk's initialisation, in the order they are reached: 3, 4, 8, 69, 7, 58 on the
// disk's IOC, then 43, 44, 202 on its first child. A clear-only request leaves out 43. The numbers
// do not rise with progress, so they must not be compared with less-than or greater-than.
constexpr uint32_t KX_DISK_STATE_LOCK_DONE = 3;
constexpr uint32_t KX_DISK_STATE_GET_IOC_DONE = 4;
constexpr uint32_t KX_DISK_STATE_TASKS_STOPPED = 8;
constexpr uint32_t KX_DISK_STATE_RELOCK_DONE = 69;
constexpr uint32_t KX_DISK_STATE_DRAINED = 7;
constexpr uint32_t KX_DISK_STATE_FLUSHED = 58;
constexpr uint32_t KX_DISK_STATE_CLEARED = 43;
constexpr uint32_t KX_DISK_STATE_WRITTEN = 44;
constexpr uint32_t KX_DISK_STATE_COMMITTED = 202;

// Flags of a freshly initialised disk: cache and look-ahead follow their defaults, and no explicit
// on bit is set for either. A drive default found later, in state KX_DISK_STATE_WRITTEN, can still
// change the cache bits.
constexpr uint32_t KX_DISK_FLAGS_AFTER_INIT =
    KX_DISK_FLAG_PORT_OPTION | KX_DISK_FLAG_CACHE_DEFAULT | KX_DISK_FLAG_LOOKAHEAD_DEFAULT;

uint32_t KX_AlarmLevel()
{
    return KX_OsServices != nullptr ? KX_OsServices->AlarmState : 0;
}

KX_CORE_PHYSICAL_DEVICE* KX_FindDisk(uint16_t internal, uint16_t route)
{
    return KX_FindPhysicalDeviceByHandle(internal, route);
}

// Builds the core id field by field from the packed wire form; whatever the wire record does not
// carry stays zero.
KX_CORE_DEVICE_ID KX_IdFromWire(const uint8_t* bytes)
{
    const KX_MGMT_DEVICE_ID wire = KX_ReadRecord<KX_MGMT_DEVICE_ID>(bytes);
    KX_CORE_DEVICE_ID id{};
    id.DeviceID = wire.DeviceID;
    id.DeviceHandle = wire.DeviceHandle;
    id.Flags = wire.Flags;
    id.SubFlags = wire.SubFlags;
    return id;
}

// The list of disks a command names: count at countOffset, 16-byte ids from listOffset, all
// inside the command buffer.
bool KX_CommandListFits(uint32_t count, uint32_t listOffset)
{
    // Dividing the room left, instead of multiplying the count, keeps a huge count from
    // overflowing the check. With the list at 44, (65536 - 44) / 16 gives at most 4093 ids; at 56
    // it gives 4092. A count of zero is refused here, so a caller that accepts an empty list has
    // to test for it first.
    return count != 0 && count <= (KX_COMMAND_PACKET_BYTES - listOffset) / KX_CONFIG_ID_BYTES;
}

// ---------------------------------------------------------------------------------------
// Write command 4

struct KX_INIT_RECORD {
    uint32_t Count;
    uint32_t ClearOnly;
    uint32_t Status; // the first failing disk's status, else 1
    // Points into the command packet, not to a copy, so the packet must stay in place until the
    // last disk is finished.
    const uint8_t* List;
    KX_IOC* Children[KX_MAX_COMMAND_DISKS];
    // One small request per disk, kept in this record so that it outlives the loop that starts the
    // disks. KX_DiskInitWipe reads it much later through pReadConfigStruct.
    uint8_t Requests[KX_MAX_COMMAND_DISKS][36];
};

// One disk's work record.
struct KX_DISK_INIT_RECORD {
    KX_CORE_DEVICE_ID Disk;
    uint32_t Affected;
    uint32_t LastWriteStatus;
    // Handles and Devices are parallel: entry i holds a slot number and the device that was in
    // that slot when it was recorded. Comparing the two later shows whether the slot has been
    // emptied or given to another device.
    uint32_t Handles[KX_LOGICAL_DEVICE_SLOTS];
    KX_CORE_LOGICAL_DEVICE* Devices[KX_LOGICAL_DEVICE_SLOTS];
    // Number of entries allocated in Children. It stays as it was even when Affected shrinks, so
    // that the children no longer needed are freed too.
    uint32_t ChildCount;
    KX_IOC** Children;
    // The record the IOC carried before this one; KX_DiskInitEnd puts it back before freeing this
    // record.
    void* PreviousRecord;
};

// Tells whether an array contains the disk. Arrays are matched by DeviceID over every span and
// column, while a legacy device is matched by the handle of its first element alone.
bool KX_DeviceUsesDisk(const KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk)
{
    if (device->base_type == KX_LEVEL_LEGACY) {
        return device->first_count != 0 && device->second_count != 0 &&
               KX_SameHandle(KX_Element(device, 0, 0)->Disk, *disk);
    }
    // An id of zero identifies no disk. Without this test it would match any element whose own
    // DeviceID is zero, and the wrong array would be taken apart.
    if (disk->DeviceID == 0) {
        return false;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            if (KX_Element(device, span, column)->Disk.DeviceID == disk->DeviceID) {
                return true;
            }
        }
    }
    return false;
}

KX_DISK_INIT_RECORD* KX_DiskRecord(KX_IOC* ioc)
{
    return static_cast<KX_DISK_INIT_RECORD*>(ioc->pOperationRecord);
}

// Null when the disk's IOC has no parent. Otherwise the cast relies on the parent's record being a
// KX_INIT_RECORD, as KX_InitializeDevices sets it up.
const KX_INIT_RECORD* KX_CommandOf(KX_IOC* ioc)
{
    // The disk's IOC is a child of the command's IOC, whose record lists every disk.
    return ioc->pParent != nullptr
               ? static_cast<const KX_INIT_RECORD*>(ioc->pParent->pOperationRecord)
               : nullptr;
}

void KX_DiskInitNext(KX_IOC* ioc);
void KX_DiskInitChildNext(KX_IOC* child);

// Single exit of a disk's initialisation, for success and failure alike. On success it runs inside
// the callback of Children[0], which is freed here, so KX_DiskInitChildNext must not touch the
// child after calling it. State and callback go back to the values KX_InitializeDevice saved, and
// the callback is scheduled rather than called directly.
void KX_DiskInitEnd(KX_IOC* ioc, uint32_t status)
{
    KX_DISK_INIT_RECORD* record = KX_DiskRecord(ioc);
    if (record != nullptr) {
        if (record->Children != nullptr) {
            for (uint32_t i = 0; i < record->ChildCount; ++i) {
                // Entries are null when the IOCs were not granted; the array was zeroed for this
                // test.
                if (record->Children[i] != nullptr) {
                    KX_FreeIocBuffers(record->Children[i]);
                    KX_FreeIoc(record->Children[i]);
                }
            }
            KX_FREE(record->Children);
        }
        ioc->pOperationRecord = record->PreviousRecord;
        KX_FREE(record);
    }
    if (KX_OwnsConfigWriteLock(ioc)) {
        KX_ReleaseConfigWriteLock(ioc, __LINE__);
    }
    ioc->Status = status;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

// Affected devices are found under the configuration write lock, and found again after each
// time it was let go: another disk of the same command may have deleted one meanwhile.
void KX_CollectAffected(KX_DISK_INIT_RECORD* record)
{
    // Compacts both lists in place. Since kept never passes i, no entry is overwritten before it
    // is read. If handles 2, 5 and 9 were recorded and 5 has been deleted, the lists become 2, 9
    // and Affected drops from 3 to 2.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < record->Affected; ++i) {
        const uint32_t handle = record->Handles[i];
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && device == record->Devices[i] &&
            KX_DeviceUsesDisk(device, &record->Disk)) {
            record->Handles[kept] = handle;
            record->Devices[kept] = device;
            kept += 1;
        }
    }
    record->Affected = kept;
}

// First step under the configuration write lock: notes the disk's id, lists the arrays that use it
// and asks for one child IOC per array. Slot 0 is not scanned, here or in KX_DiskInitTakeOut.
void KX_DiskInitLocked(KX_IOC* ioc)
{
    KX_DISK_INIT_RECORD* record = KX_DiskRecord(ioc);
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindDisk(ioc->Device, ioc->Route);
    if (disk == nullptr) {
        KX_DiskInitEnd(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    // Copied because later steps look the disk up again by this handle instead of keeping a
    // pointer to it across waits.
    record->Disk = disk->Id;
    record->Affected = 0;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && KX_DeviceUsesDisk(device, &record->Disk)) {
            record->Handles[record->Affected] = handle;
            record->Devices[record->Affected] = device;
            record->Affected += 1;
        }
    }
    // One child at least: the first carries the disk writes.
    record->ChildCount = record->Affected != 0 ? record->Affected : 1;
    record->Children = static_cast<KX_IOC**>(KX_MALLOC(record->ChildCount * sizeof(KX_IOC*)));
    if (record->Children == nullptr) {
        KX_DiskInitEnd(ioc, KX_STATUS_NO_MEMORY);
        return;
    }
    // KX_DiskInitEnd frees the entries that are not null, and the next state takes a null first
    // entry to mean that the allocation failed, so the array must start out zeroed.
    std::memset(record->Children, 0, record->ChildCount * sizeof(KX_IOC*));
    ioc->State = KX_DISK_STATE_GET_IOC_DONE;
    KX_AllocIocs(ioc, record->Children, record->ChildCount);
}

// Runs one per-device operation on a child per affected device; the IOC goes on in `next`
// when all are done (at once when there is none).
void KX_DiskInitPerDevice(KX_IOC* ioc, uint32_t next)
{
    // The parameter `next` does two jobs: it is the state in which the disk's IOC resumes, and it
    // selects the operation to run, since a state is named after the work that leads to it.
    // Passing KX_DISK_STATE_DRAINED therefore starts the drain.
    KX_DISK_INIT_RECORD* record = KX_DiskRecord(ioc);
    // State and callback are set before the first child starts, so they are in place however early
    // the last child finishes.
    ioc->State = next;
    ioc->Callback = KX_DiskInitNext;
    KX_FanOutBegin(ioc);
    for (uint32_t i = 0; i < record->Affected; ++i) {
        KX_IOC* child = record->Children[i];
        child->pParent = ioc;
        // The child addresses the array, not the disk: the logical device handle goes in as the
        // internal handle, with route 0.
        child->Device = static_cast<uint16_t>(record->Handles[i]);
        child->DeviceKey.Internal = static_cast<uint16_t>(record->Handles[i]);
        child->DeviceKey.Route = 0;
        child->Callback = KX_ChildDone;
        child->Status = KX_STATUS_SUCCESS;
        child->State = next;
        switch (next) {
        case KX_DISK_STATE_TASKS_STOPPED:
            KX_ShutdownLogicalDeviceTask(child, 0);
            break;
        case KX_DISK_STATE_DRAINED:
            KX_DrainLogicalDevice(child);
            break;
        case KX_DISK_STATE_FLUSHED:
            // A flush of the whole device needs a reserved IOC first. The flush start is the
            // callback for that request, and KX_ChildDone is left in pSavedCallback as the place
            // to return to.
            child->Lba = 0;
            child->SectorCount = KX_IOC_WHOLE_DEVICE;
            child->pSavedCallback = KX_ChildDone;
            child->Callback = KX_CacheFlushNextRegionStart;
            KX_GetIocReserved(child, &child->pReservedIoc);
            break;
        }
    }
    // The count must equal the number of children started above, or the IOC would resume too early
    // or not at all.
    KX_FanOutEnd(ioc, record->Affected);
}

// Takes every disk named in the command out of the array, not just the one being handled, because
// all of them are going to be wiped. An array that survives the loss of one disk but not two is
// thereby judged on its final state at once, instead of being kept for the first disk and failing
// on the second.
void KX_NullOtherDisksOfCommand(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device)
{
    const KX_INIT_RECORD* command = KX_CommandOf(ioc);
    for (uint32_t i = 0; command != nullptr && i < command->Count; ++i) {
        const KX_CORE_DEVICE_ID other = KX_IdFromWire(command->List + i * KX_CONFIG_ID_BYTES);
        const KX_CORE_PHYSICAL_DEVICE* disk =
            KX_FindDisk(other.DeviceHandle.Internal, other.DeviceHandle.Route);
        // Disks without an id are passed over, as replacing by an id of zero would not single out
        // one element.
        if (disk != nullptr && disk->Id.DeviceID != 0) {
            KX_ReplaceElementWithNull(device, &disk->Id);
        }
    }
}

// Runs with the write lock held and scans the slots afresh instead of using the recorded handles.
// A legacy device is deleted outright. Another array has its element replaced by a null one and is
// then either deleted, if that makes it fail, or validated and put back to work.
void KX_DiskInitTakeOut(KX_IOC* ioc)
{
    KX_DISK_INIT_RECORD* record = KX_DiskRecord(ioc);
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr || !KX_DeviceUsesDisk(device, &record->Disk)) {
            continue;
        }
        if (device->base_type == KX_LEVEL_LEGACY) {
            KX_DeleteLogicalDevice(handle);
            KX_RegisterLogicalDeviceRoutes(handle);
            continue;
        }
        KX_ReplaceElementWithNull(device, &record->Disk);
        // Must come before the failure test below, which is to see the array without any of the
        // command's disks.
        KX_NullOtherDisksOfCommand(ioc, device);
        if (KX_IsLogicalDeviceFailed(device)) {
            KX_DeleteLogicalDevice(handle);
            KX_RegisterLogicalDeviceRoutes(handle);
        } else {
            KX_ValidateLogicalDevice(device, 0, 0, 0);
            // Routes are registered again after either outcome, but held I/O is released only for
            // an array that lives on, and only once its new layout has been validated and its
            // routes are in place.
            KX_RegisterLogicalDeviceRoutes(handle);
            KX_ReleaseHeldIo(handle);
        }
    }
}

// Turns the drive's write cache on where that is allowed, then starts clearing the metadata. From
// here on the work is driven by KX_DiskInitChildNext on the first child, until KX_DiskInitEnd
// resumes the disk's IOC.
void KX_DiskInitWipe(KX_IOC* ioc)
{
    KX_DISK_INIT_RECORD* record = KX_DiskRecord(ioc);
    KX_CORE_PHYSICAL_DEVICE* disk =
        KX_FindDisk(record->Disk.DeviceHandle.Internal, record->Disk.DeviceHandle.Route);
    if (disk == nullptr) {
        KX_DiskInitEnd(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    // A drive whose cache must not be controlled keeps its own setting.
    if ((KX_DriveFlags(disk) & KX_DRIVE_FLAG_NO_CACHE_CONTROL) == 0) {
        const uint32_t status =
            KX_HW_CMN_SetDriveWriteCache(disk->Id.DeviceHandle.Internal, KX_HW_WRITE_CACHE_ON);
        if (status == KX_STATUS_SUCCESS) {
            disk->DiskWriteCacheFlag |= KX_WCF_ON | KX_WCF_DEFAULT;
        } else {
            // A refused cache setting is traced and no more: the wipe goes ahead and the cache
            // flags stay as they were.
            KX_Trace("%s: SET FEATURES command to set Disk Write Cache Policy Failed. Failure "
                     "Code = %d\n",
                     "KX_InitializeDevice", status);
        }
    }
    // The first child may have served an array in the earlier steps, so it is pointed at the
    // physical disk again, flags and status included. The parent is set here as well because with
    // no affected array the child has not been used before.
    KX_IOC* child = record->Children[0];
    child->pParent = ioc;
    child->Device = disk->Id.DeviceHandle.Internal;
    child->Route = disk->Id.DeviceHandle.Route;
    child->DeviceKey = disk->Id.DeviceHandle;
    child->Flags = disk->Is4K != 0 ? KX_IOC_FLAG_4K : 0;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_DiskInitChildNext;
    const uint8_t* request = static_cast<const uint8_t*>(ioc->pReadConfigStruct);
    // Word 1 of the request is the clear-only field stored by KX_InitializeDevicesGetIocDone. The
    // value 1 alone selects it; a missing request or any other value means a full initialisation.
    const bool clearOnly = request != nullptr && KX_LoadLe32(request + 4) == 1;
    if (clearOnly) {
        disk->Type = KX_PD_TYPE_UNKNOWN;
        disk->SpareFlags = 0;
        // Starting in the later state skips the boot record: once the metadata is cleared, the
        // child goes straight on to the cache policy and the configuration update.
        child->State = KX_DISK_STATE_WRITTEN;
    } else {
        child->State = KX_DISK_STATE_CLEARED;
    }
    KX_ClearMetaData(child);
}

// Drives one disk up to the wipe. The write lock is held from the first state, let go while tasks
// are stopped, then taken again and kept until KX_DiskInitEnd. Each state starts asynchronous work
// and returns, so nothing may follow the call that starts it.
void KX_DiskInitNext(KX_IOC* ioc)
{
    KX_DISK_INIT_RECORD* record = KX_DiskRecord(ioc);
    switch (ioc->State) {
    case KX_DISK_STATE_LOCK_DONE:
        KX_DiskInitLocked(ioc);
        return;
    case KX_DISK_STATE_GET_IOC_DONE:
        if (record->Children[0] == nullptr) {
            KX_DiskInitEnd(ioc, KX_STATUS_NO_MEMORY);
            return;
        }
        // Stopping a task may need the lock: it runs with the lock let go.
        KX_ReleaseConfigWriteLock(ioc, __LINE__);
        KX_DiskInitPerDevice(ioc, KX_DISK_STATE_TASKS_STOPPED);
        return;
    case KX_DISK_STATE_TASKS_STOPPED:
        ioc->State = KX_DISK_STATE_RELOCK_DONE;
        KX_GetConfigWriteLock(ioc, 0);
        return;
    case KX_DISK_STATE_RELOCK_DONE:
        // The lock was free while tasks were stopping, so the recorded arrays are checked again
        // before any of them is drained.
        KX_CollectAffected(record);
        KX_DiskInitPerDevice(ioc, KX_DISK_STATE_DRAINED);
        return;
    case KX_DISK_STATE_DRAINED:
        // The flush follows the drain, so that data left in the cache by I/O that was still
        // running also gets written before the disk leaves the array.
        KX_DiskInitPerDevice(ioc, KX_DISK_STATE_FLUSHED);
        return;
    case KX_DISK_STATE_FLUSHED:
        // The arrays have to let go of the disk before its metadata is cleared; the other way
        // round they would still refer to a disk that is already wiped.
        KX_DiskInitTakeOut(ioc);
        KX_DiskInitWipe(ioc);
        return;
    }
    KX_Trace("KX_InitializeDevice: unknown state %d\n", ioc->State);
}

// Carries the wipe on through the first child: boot record, cache policy, configuration update,
// end. The disk is looked up on each entry and may be gone by then; the steps that use it allow
// for null.
void KX_DiskInitChildNext(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_DISK_INIT_RECORD* record = KX_DiskRecord(ioc);
    KX_CORE_PHYSICAL_DEVICE* disk =
        KX_FindDisk(record->Disk.DeviceHandle.Internal, record->Disk.DeviceHandle.Route);
    switch (child->State) {
    case KX_DISK_STATE_CLEARED:
        record->LastWriteStatus = child->Status;
        if (disk != nullptr) {
            // Set before the boot record is written and the configuration updated, and before the
            // cache policy step, which adjusts the cache bits on top of these defaults.
            disk->DiskFlags = KX_DISK_FLAGS_AFTER_INIT;
            disk->SpareFlags = 0;
        }
        child->State = KX_DISK_STATE_WRITTEN;
        child->Callback = KX_DiskInitChildNext;
        KX_WriteKestraneBootRecord(child);
        return;
    case KX_DISK_STATE_WRITTEN: {
        record->LastWriteStatus = child->Status;
        const uint32_t policy = disk != nullptr
                                    ? KX_GetDiskWriteCacheDefault(disk->Id.DeviceHandle.Internal,
                                                                  disk->Id.DeviceHandle.Route)
                                    : KX_WRITE_CACHE_NO_PREFERENCE;
        // With no disk the policy is KX_WRITE_CACHE_NO_PREFERENCE, so the pointer is not used
        // inside this branch. A drive with no preference, or one that must not be controlled, gets
        // no command here.
        if (policy == KX_WRITE_CACHE_DEFAULT_ON || policy == KX_WRITE_CACHE_DEFAULT_OFF) {
            const uint32_t status = KX_UpdateDiskWriteCachePolicy(
                disk->Id.DeviceHandle.Internal, disk->Id.DeviceHandle.Route,
                policy == KX_WRITE_CACHE_DEFAULT_ON ? KX_FEATURE_WRITE_CACHE_ON
                                                    : KX_FEATURE_WRITE_CACHE_OFF,
                1);
            // A failure here is traced but does not fail the initialisation.
            if (status != KX_STATUS_SUCCESS) {
                KX_Trace("%s: KX_UpdateDiskWriteCachePolicy method returned Failure. Failure "
                         "Code = %d\n",
                         "KX_InitializeDevice", status);
            }
        }
        child->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
        child->State = KX_DISK_STATE_COMMITTED;
        child->Callback = KX_DiskInitChildNext;
        // The result of the write has already been saved in LastWriteStatus, so the child can
        // start the configuration update with a fresh status.
        child->Status = KX_STATUS_SUCCESS;
        KX_UpdateConfig(child);
        return;
    }
    case KX_DISK_STATE_COMMITTED:
        KX_DiskInitEnd(ioc, record->LastWriteStatus);
        return;
    }
    KX_Trace("KX_InitializeDevice: unknown child state %d\n", child->State);
}

// Ends write command 4, both after the fan-out and when no IOCs could be had, which is why null
// children are expected. The adapter is resumed here just as on the early exits of
// KX_InitializeDevices, so each way out of the command does it.
void KX_InitializeDevicesDone(KX_IOC* ioc)
{
    KX_INIT_RECORD* record = static_cast<KX_INIT_RECORD*>(ioc->pOperationRecord);
    KX_ResumeGlobalAdapter(1);
    for (uint32_t i = 0; i < record->Count; ++i) {
        if (record->Children[i] != nullptr) {
            // The request lies inside the record freed below and does not belong to the child, so
            // the pointer is dropped before the IOC is given back.
            record->Children[i]->pReadConfigStruct = nullptr;
            KX_FreeIoc(record->Children[i]);
        }
    }
    // Read before the record is freed.
    const uint32_t status = record->Status;
    ioc->pOperationRecord = nullptr;
    KX_FREE(record);
    ioc->Status = status;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

// Each disk's event says what really happened to it.
void KX_InitializeDevicesChildDone(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_INIT_RECORD* record = static_cast<KX_INIT_RECORD*>(ioc->pOperationRecord);
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindDisk(child->Device, child->Route);
    if (child->Status == KX_STATUS_SUCCESS) {
        if (disk != nullptr) {
            KX_PostConfigDiskEvent(KX_EVENT_DISK_INITIALIZED, disk);
        }
    } else {
        if (disk != nullptr) {
            KX_PostConfigDiskEvent(KX_EVENT_DISK_INITIALIZE_FAILED, disk);
        }
        // A later failure does not replace an earlier one. If three disks end with success, error
        // A and error B in that order, the command reports A.
        if (record->Status == KX_STATUS_SUCCESS) {
            record->Status = child->Status;
        }
    }
    // Has to be the last step: the final child to report lets the command finish, and that frees
    // the record used above.
    KX_ChildDone(child);
}

// Starts KX_InitializeDevice for every listed disk without waiting for one to end before the next.
// They then take turns on the configuration write lock.
void KX_InitializeDevicesGetIocDone(KX_IOC* ioc)
{
    KX_INIT_RECORD* record = static_cast<KX_INIT_RECORD*>(ioc->pOperationRecord);
    if (record->Children[0] == nullptr) {
        record->Status = KX_STATUS_NO_MEMORY;
        KX_InitializeDevicesDone(ioc);
        return;
    }
    ioc->State = KX_INIT_STATE_ALL_DONE;
    ioc->Callback = KX_InitializeDevicesDone;
    KX_FanOutBegin(ioc);
    for (uint32_t i = 0; i < record->Count; ++i) {
        const KX_CORE_DEVICE_ID id = KX_IdFromWire(record->List + i * KX_CONFIG_ID_BYTES);
        uint8_t* request = record->Requests[i];
        std::memset(request, 0, 36);
        // Request layout: a count of 1 at byte 0, the clear-only field at byte 4 and the disk's id
        // from byte 16. The id must not grow beyond 20 bytes, or it would run past the 36 bytes of
        // the request.
        KX_StoreLe32(request + 0, 1);
        KX_StoreLe32(request + 4, record->ClearOnly);
        std::memcpy(request + 16, &id, sizeof(id));
        KX_IOC* child = record->Children[i];
        // Through this link KX_CommandOf finds the full list of disks when one of them is taken
        // out of an array.
        child->pParent = ioc;
        child->pReadConfigStruct = request;
        child->Device = id.DeviceHandle.Internal;
        child->Route = id.DeviceHandle.Route;
        child->Lba = 0;
        child->Flags = KX_IOC_FLAG_WRITE;
        child->Callback = KX_InitializeDevicesChildDone;
        child->State = KX_INIT_STATE_ALL_DONE;
        KX_InitializeDevice(child);
    }
    KX_FanOutEnd(ioc, record->Count);
}

// ---------------------------------------------------------------------------------------
// Write command 29

struct KX_FEATURE_RECORD {
    uint32_t Count;
    KX_IOC* Children[KX_MAX_COMMAND_DISKS];
};

// Records a setting in the disk's in-memory flags and posts an event; it sends nothing to the
// drive and writes nothing to disk, which is left to the caller. A sub-code not listed here
// changes nothing.
void KX_ApplyFeature(KX_CORE_PHYSICAL_DEVICE* disk, uint32_t subCode)
{
    // Taken before the change, so the events below compare the request with what was reported
    // until now. Turning the cache on for a disk already reported as on posts no event.
    const uint32_t flags = disk->DiskFlags;
    switch (subCode) {
    case KX_FEATURE_WRITE_CACHE_ON:
        disk->DiskFlags = (flags & ~KX_DISK_FLAG_CACHE_DEFAULT) | KX_DISK_FLAG_WRITE_CACHE;
        disk->DiskWriteCacheFlag = static_cast<uint8_t>(
            (disk->DiskWriteCacheFlag & ~KX_WCF_DEFAULT) | KX_WCF_APPLIED | KX_WCF_ON);
        if ((flags & KX_DISK_REPORTED_WRITE_CACHE) == 0) {
            KX_PostConfigDiskEvent(KX_EVENT_WRITE_CACHE_ENABLED, disk);
        }
        return;
    case KX_FEATURE_WRITE_CACHE_OFF:
        disk->DiskFlags = flags & ~(KX_DISK_FLAG_CACHE_DEFAULT | KX_DISK_FLAG_WRITE_CACHE);
        disk->DiskWriteCacheFlag = static_cast<uint8_t>(
            (disk->DiskWriteCacheFlag & ~(KX_WCF_DEFAULT | KX_WCF_ON)) | KX_WCF_APPLIED);
        if ((flags & KX_DISK_REPORTED_WRITE_CACHE) != 0) {
            KX_PostConfigDiskEvent(KX_EVENT_WRITE_CACHE_DISABLED, disk);
        }
        return;
    case KX_FEATURE_LOOKAHEAD_ON:
        disk->DiskFlags = (flags & ~KX_DISK_FLAG_LOOKAHEAD_DEFAULT) | KX_DISK_FLAG_LOOKAHEAD;
        if ((flags & KX_DISK_REPORTED_LOOKAHEAD) == 0) {
            KX_PostConfigDiskEvent(KX_EVENT_LOOKAHEAD_ENABLED, disk);
        }
        return;
    case KX_FEATURE_LOOKAHEAD_OFF:
        disk->DiskFlags = flags & ~(KX_DISK_FLAG_LOOKAHEAD_DEFAULT | KX_DISK_FLAG_LOOKAHEAD);
        if ((flags & KX_DISK_REPORTED_LOOKAHEAD) != 0) {
            KX_PostConfigDiskEvent(KX_EVENT_LOOKAHEAD_DISABLED, disk);
        }
        return;
    case KX_FEATURE_PORT_OPTION_ON:
        disk->DiskFlags = flags | KX_DISK_FLAG_PORT_OPTION;
        return;
    case KX_FEATURE_PORT_OPTION_OFF:
        disk->DiskFlags = flags & ~KX_DISK_FLAG_PORT_OPTION;
        return;
    case KX_FEATURE_DEFAULT_POLICY: {
        disk->DiskFlags = flags | KX_DISK_FLAG_CACHE_DEFAULT;
        disk->DiskWriteCacheFlag |= KX_WCF_APPLIED | KX_WCF_DEFAULT;
        // The drive's own flags decide what the default means. An on flag wins over the off flag,
        // and a drive with neither keeps the on or off setting it had.
        const uint32_t drive = KX_DriveFlags(disk);
        if ((drive & (KX_DRIVE_FLAG_CACHE_ON_A | KX_DRIVE_FLAG_CACHE_ON_B)) != 0) {
            disk->DiskFlags |= KX_DISK_FLAG_WRITE_CACHE;
            disk->DiskWriteCacheFlag |= KX_WCF_ON;
        } else if ((drive & KX_DRIVE_FLAG_CACHE_OFF) != 0) {
            disk->DiskFlags &= ~KX_DISK_FLAG_WRITE_CACHE;
            disk->DiskWriteCacheFlag = static_cast<uint8_t>(disk->DiskWriteCacheFlag & ~KX_WCF_ON);
        }
        return;
    }
    }
}

// Common end of write command 29, reached after the fan-out, after a failed allocation and
// directly for an empty list.
void KX_UpdateDeviceFeatureDone(KX_IOC* ioc)
{
    KX_FEATURE_RECORD* record = static_cast<KX_FEATURE_RECORD*>(ioc->pOperationRecord);
    for (uint32_t i = 0; i < record->Count; ++i) {
        if (record->Children[i] != nullptr) {
            KX_FreeIoc(record->Children[i]);
        }
    }
    // Worked out before the record is freed. An empty list asked for no IOCs, so its missing first
    // child is not an allocation failure.
    const bool granted = record->Count == 0 || record->Children[0] != nullptr;
    ioc->pOperationRecord = nullptr;
    KX_FREE(record);
    ioc->Status = granted ? KX_STATUS_SUCCESS : KX_STATUS_NO_MEMORY;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

void KX_UpdateDeviceFeatureGetIocDone(KX_IOC* ioc)
{
    KX_FEATURE_RECORD* record = static_cast<KX_FEATURE_RECORD*>(ioc->pOperationRecord);
    if (record->Children[0] == nullptr) {
        KX_UpdateDeviceFeatureDone(ioc);
        return;
    }
    const uint8_t* packet = static_cast<const uint8_t*>(ioc->pReadConfigStruct);
    const uint32_t subCode = KX_LoadLe32(packet + KX_FEATURE_SUBCODE_OFFSET);
    // Must choose the same offset as KX_UpdateDeviceFeature, whose bounds check covers the list
    // only at that place.
    const uint32_t listOffset =
        subCode == KX_FEATURE_LIST_AT_56 ? KX_FEATURE_LIST_OFFSET_4021 : KX_FEATURE_LIST_OFFSET;
    ioc->State = KX_FEATURE_STATE_DONE;
    ioc->Callback = KX_UpdateDeviceFeatureDone;
    KX_FanOutBegin(ioc);
    for (uint32_t i = 0; i < record->Count; ++i) {
        const KX_CORE_DEVICE_ID id = KX_IdFromWire(packet + listOffset + i * KX_CONFIG_ID_BYTES);
        KX_IOC* child = record->Children[i];
        child->pParent = ioc;
        child->Device = id.DeviceHandle.Internal;
        child->Route = id.DeviceHandle.Route;
        child->Lba = 0;
        child->Flags = KX_IOC_FLAG_WRITE;
        child->SectorCount = 0;
        child->Callback = KX_ChildDone;
        child->State = KX_FEATURE_STATE_DONE;
        KX_CORE_PHYSICAL_DEVICE* disk =
            KX_FindDisk(id.DeviceHandle.Internal, id.DeviceHandle.Route);
        if (disk == nullptr) {
            // A disk that is not found still has to report, because the fan-out below counts one
            // completion for each listed disk.
            KX_ChildDone(child);
            continue;
        }
        KX_ApplyFeature(disk, subCode);
        // Only a disk of this type has its metadata sector rewritten with the new flags. For the
        // others the change stays in memory and the child is done at once.
        if (disk->Type == KX_PD_TYPE_INITIALIZE) {
            if (disk->Is4K != 0) {
                child->Flags |= KX_IOC_FLAG_4K;
            }
            KX_UpdateMetaData(child);
        } else {
            KX_ChildDone(child);
        }
    }
    KX_FanOutEnd(ioc, record->Count);
}

} // namespace

uint32_t KX_DriveFlags(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return disk->Features;
}

void KX_PostConfigDiskEvent(uint16_t code, const KX_CORE_PHYSICAL_DEVICE* disk)
{
    // The digits are stored as characters, so '3' becomes 3.
    const uint32_t controller = static_cast<uint32_t>(static_cast<uint8_t>(disk->ControllerDigit) -
                                                      static_cast<uint8_t>('0'));
    const uint32_t port =
        static_cast<uint32_t>(static_cast<uint8_t>(disk->PortDigit) - static_cast<uint8_t>('0'));
    KX_PostEvent(KX_AlarmLevel(), code, controller, port, 0, 0, 0, 0, 0, 0);
}

// Turns the drive's flags into a cache policy, first match wins: not to be controlled, then on,
// then off. An unknown disk counts as having no preference, so callers need no separate test for
// it.
uint32_t KX_GetDiskWriteCacheDefault(uint16_t internal, uint16_t route)
{
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindDisk(internal, route);
    if (disk == nullptr) {
        return KX_WRITE_CACHE_NO_PREFERENCE;
    }
    const uint32_t drive = KX_DriveFlags(disk);
    if ((drive & KX_DRIVE_FLAG_NO_CACHE_CONTROL) != 0) {
        return KX_WRITE_CACHE_DO_NOT_CONTROL;
    }
    if ((drive & (KX_DRIVE_FLAG_CACHE_ON_A | KX_DRIVE_FLAG_CACHE_ON_B)) != 0) {
        return KX_WRITE_CACHE_DEFAULT_ON;
    }
    if ((drive & KX_DRIVE_FLAG_CACHE_OFF) != 0) {
        return KX_WRITE_CACHE_DEFAULT_OFF;
    }
    return KX_WRITE_CACHE_NO_PREFERENCE;
}

// Sets the drive's write cache and then records the result in both flag fields of the disk. The
// change is in memory only; making it durable is up to the caller, as KX_DiskInitChildNext does
// with the configuration update that follows. A nonzero fromDefault marks the setting as coming
// from the default policy rather than from an explicit choice.
uint32_t KX_UpdateDiskWriteCachePolicy(uint16_t internal, uint16_t route, uint32_t subCode,
                                       uint32_t fromDefault)
{
    KX_CORE_PHYSICAL_DEVICE* disk = KX_FindDisk(internal, route);
    if (disk == nullptr || (KX_DriveFlags(disk) & KX_DRIVE_FLAG_NO_CACHE_CONTROL) != 0 ||
        (subCode != KX_FEATURE_WRITE_CACHE_ON && subCode != KX_FEATURE_WRITE_CACHE_OFF)) {
        return KX_STATUS_ERROR;
    }
    // The drive is asked first and the flags change only if it accepts, so a refused setting is
    // not recorded.
    const uint32_t status = KX_HW_CMN_SetDriveWriteCache(internal, subCode);
    if (status != KX_STATUS_SUCCESS) {
        KX_Trace("%s: SET FEATURES command to set Disk Write Cache Policy Failed. Failure Code "
                 "= %d\n",
                 "KX_UpdateDiskWriteCachePolicy", status);
        return status;
    }
    uint8_t flag = disk->DiskWriteCacheFlag;
    // Example: with DEFAULT and ON set, an explicit request to turn the cache off clears DEFAULT,
    // then sets APPLIED and clears ON, leaving APPLIED of the three.
    flag = static_cast<uint8_t>(fromDefault != 0 ? flag | KX_WCF_DEFAULT : flag & ~KX_WCF_DEFAULT);
    flag = static_cast<uint8_t>(subCode == KX_FEATURE_WRITE_CACHE_ON
                                    ? flag | KX_WCF_APPLIED | KX_WCF_ON
                                    : (flag | KX_WCF_APPLIED) & ~KX_WCF_ON);
    disk->DiskWriteCacheFlag = flag;
    uint32_t flags = disk->DiskFlags;
    flags =
        fromDefault != 0 ? flags | KX_DISK_FLAG_CACHE_DEFAULT : flags & ~KX_DISK_FLAG_CACHE_DEFAULT;
    flags = subCode == KX_FEATURE_WRITE_CACHE_ON ? flags | KX_DISK_FLAG_WRITE_CACHE
                                                 : flags & ~KX_DISK_FLAG_WRITE_CACHE;
    disk->DiskFlags = flags;
    KX_Trace("%s: Cache Policy - p_core_physical_device->DiskWriteCacheFlag -- 0x%x, Features -- "
             "0x%x\n",
             "KX_UpdateDiskWriteCachePolicy", disk->DiskWriteCacheFlag, disk->DiskFlags);
    return KX_STATUS_SUCCESS;
}

// Gives a spare the write-cache setting of the array it joins, taking the first usable member as
// the model. Returns 1 if the spare was set, and 0 if there is no such member, no setting to apply
// or the update failed.
uint32_t KX_FindAndUpdatePDWriteCacheForQRT(KX_CORE_LOGICAL_DEVICE* device,
                                            const KX_CORE_DEVICE_ID* spare)
{
    const KX_CORE_PHYSICAL_DEVICE* member = nullptr;
    // Both loops also test member, so the search ends at the first match in span and column order.
    for (uint32_t span = 0; member == nullptr && span < device->first_count; ++span) {
        for (uint32_t column = 0; member == nullptr && column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            const KX_CORE_PHYSICAL_DEVICE* disk =
                KX_FindDisk(e->Disk.DeviceHandle.Internal, e->Disk.DeviceHandle.Route);
            if (disk != nullptr && disk->State == KX_PD_STATE_ONLINE && disk->Id.DeviceID != 0 &&
                disk->Id.DeviceHandle.Internal != 0 && (e->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0 &&
                (e->Flags & KX_ELEMENT_OFFLINE) == 0) {
                member = disk;
            }
        }
    }
    if (member == nullptr) {
        return 0;
    }
    uint32_t code = 0;
    uint32_t fromDefault = 0;
    // A member that follows the default passes on the policy, not its current setting: the spare
    // gets the default of its own drive, which may differ from the member's. An explicit setting
    // is copied as it is.
    if ((member->DiskWriteCacheFlag & KX_WCF_DEFAULT) != 0) {
        const uint32_t policy =
            KX_GetDiskWriteCacheDefault(spare->DeviceHandle.Internal, spare->DeviceHandle.Route);
        code = policy == KX_WRITE_CACHE_DEFAULT_ON    ? KX_FEATURE_WRITE_CACHE_ON
               : policy == KX_WRITE_CACHE_DEFAULT_OFF ? KX_FEATURE_WRITE_CACHE_OFF
                                                      : 0;
        fromDefault = 1;
    } else {
        code = (member->DiskWriteCacheFlag & KX_WCF_ON) != 0 ? KX_FEATURE_WRITE_CACHE_ON
                                                             : KX_FEATURE_WRITE_CACHE_OFF;
    }
    // Zero means the spare's drive states no default or must not be controlled, so it is left
    // alone.
    if (code == 0) {
        return 0;
    }
    const uint32_t status = KX_UpdateDiskWriteCachePolicy(
        spare->DeviceHandle.Internal, spare->DeviceHandle.Route, code, fromDefault);
    if (status != KX_STATUS_SUCCESS) {
        KX_Trace("%s: KX_UpdateDiskWriteCachePolicy method returned Failure. Failure Code = %d\n",
                 "KX_FindAndUpdatePDWriteCacheForQRT", status);
        return 0;
    }
    return 1;
}

// Starts one disk. The caller sets Device, Route, State and Callback beforehand; the last two are
// saved here and restored by KX_DiskInitEnd. The child request in pReadConfigStruct may be null,
// which means a full initialisation.
void KX_InitializeDevice(KX_IOC* ioc)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    KX_DISK_INIT_RECORD* record = KX_PushOperationRecord<KX_DISK_INIT_RECORD>(ioc);
    if (record == nullptr) {
        return;
    }
    record->LastWriteStatus = KX_STATUS_SUCCESS;
    ioc->Callback = KX_DiskInitNext;
    ioc->State = KX_DISK_STATE_LOCK_DONE;
    // The affected arrays are counted under the lock (disks of one command run at once).
    KX_GetConfigWriteLock(ioc, 1);
}

// Entry of write command 4. It checks the packet, sets up the record and asks for one IOC per
// disk; KX_InitializeDevicesGetIocDone goes on from there. A missing packet reads as a count of
// zero and is refused along with an empty list.
void KX_InitializeDevices(KX_IOC* ioc)
{
    const uint8_t* packet = static_cast<const uint8_t*>(ioc->pReadConfigStruct);
    const uint32_t count = packet != nullptr ? KX_LoadLe32(packet + KX_INIT_COUNT_OFFSET) : 0;
    // Two separate limits: the list must lie inside the packet, and the count must fit the fixed
    // arrays in KX_INIT_RECORD.
    if (!KX_CommandListFits(count, KX_INIT_LIST_OFFSET) || count > KX_MAX_COMMAND_DISKS) {
        KX_ResumeGlobalAdapter(1);
        ioc->Status = KX_STATUS_INVALID_PARAMETER;
        ioc->Callback(ioc);
        return;
    }
    KX_INIT_RECORD* record = static_cast<KX_INIT_RECORD*>(KX_MALLOC(sizeof(KX_INIT_RECORD)));
    if (record == nullptr) {
        KX_ResumeGlobalAdapter(1);
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->Callback(ioc);
        return;
    }
    // Clears the Children entries, which later steps test for null.
    std::memset(record, 0, sizeof(*record));
    record->Count = count;
    record->ClearOnly = KX_LoadLe32(packet + KX_INIT_CLEAR_ONLY_OFFSET);
    record->Status = KX_STATUS_SUCCESS;
    record->List = packet + KX_INIT_LIST_OFFSET;
    ioc->pOperationRecord = record;
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->State = KX_INIT_STATE_GET_IOC_DONE;
    ioc->Callback = KX_InitializeDevicesGetIocDone;
    KX_AllocIocs(ioc, record->Children, count);
}

// Entry of write command 29. Unlike write command 4 it accepts an empty list, which completes with
// success without asking for any IOC.
void KX_UpdateDeviceFeature(KX_IOC* ioc)
{
    const uint8_t* packet = static_cast<const uint8_t*>(ioc->pReadConfigStruct);
    const uint32_t subCode =
        packet != nullptr ? KX_LoadLe32(packet + KX_FEATURE_SUBCODE_OFFSET) : 0;
    const uint32_t count = packet != nullptr ? KX_LoadLe32(packet + KX_FEATURE_COUNT_OFFSET) : 0;
    const uint32_t listOffset =
        subCode == KX_FEATURE_LIST_AT_56 ? KX_FEATURE_LIST_OFFSET_4021 : KX_FEATURE_LIST_OFFSET;
    // The zero test comes before KX_CommandListFits because that function refuses an empty list.
    if (packet == nullptr || count > KX_MAX_COMMAND_DISKS ||
        (count != 0 && !KX_CommandListFits(count, listOffset))) {
        ioc->Status = KX_STATUS_INVALID_PARAMETER;
        ioc->Callback(ioc);
        return;
    }
    KX_FEATURE_RECORD* record =
        static_cast<KX_FEATURE_RECORD*>(KX_MALLOC(sizeof(KX_FEATURE_RECORD)));
    if (record == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->Callback(ioc);
        return;
    }
    std::memset(record, 0, sizeof(*record));
    record->Count = count;
    ioc->pOperationRecord = record;
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    if (count == 0) {
        KX_UpdateDeviceFeatureDone(ioc);
        return;
    }
    ioc->State = KX_INIT_STATE_GET_IOC_DONE;
    ioc->Callback = KX_UpdateDeviceFeatureGetIocDone;
    KX_AllocIocs(ioc, record->Children, count);
}
