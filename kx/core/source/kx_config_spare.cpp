// Spares and the rebuild start: dedicated spares added to and removed from an array, global
// spares marked and persisted, the decision to start a Restore when a redundant array has lost
// a member, and the small element-table operations other components use on an array's
// elements and spares.

#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

constexpr uint16_t KX_EVENT_SPARE_ADDED = 1156;
constexpr uint16_t KX_EVENT_SPARE_REMOVED = 1157;
// Both constants put the data start at the same byte offset: 0x100000 sectors of 512 bytes and
// 0x20000 sectors of 4096 bytes are each 512 MiB.
constexpr uint64_t KX_FIRST_DATA_SECTOR_512 = 0x100000;
constexpr uint64_t KX_FIRST_DATA_SECTOR_4K = 0x20000;

// Rebuild check states (on its child).
constexpr uint32_t KX_REBUILD_STATE_LOCKED = 2;
constexpr uint32_t KX_REBUILD_STATE_STARTED = 3;
constexpr uint32_t KX_REBUILD_SCAN_WAIT_MS = 250;

// Global spare states.
constexpr uint32_t KX_GLOBAL_SPARE_STATE_GET_IOC = 1;
constexpr uint32_t KX_GLOBAL_SPARE_STATE_WRITTEN = 2;

// Compares the whole structure byte for byte, so an id with a zero DeviceID but any other
// differing byte does not count as null. That is why several callers test DeviceID for zero as
// well.
bool KX_IsNull(const KX_CORE_DEVICE_ID& id)
{
    return std::memcmp(&id, &KX_NullDeviceRef, sizeof(id)) == 0;
}

// A character outside '0' to '9' yields 0, so in an event it looks the same as a real digit 0.
uint16_t KX_Digit(char digit)
{
    return static_cast<uint16_t>(digit >= '0' && digit <= '9' ? digit - '0' : 0);
}

void KX_PostSpareEvent(uint16_t code, const KX_CORE_PHYSICAL_DEVICE* disk,
                       const KX_CORE_LOGICAL_DEVICE* device)
{
    KX_PostEvent(KX_CurrentAlarmLevel(), code, KX_Digit(disk->ControllerDigit),
                 KX_Digit(disk->PortDigit), device->Id.DeviceHandle.Internal, 0, 0, 0, 0, 0);
}

// Counterpart of the save in KX_ManageGlobalSpare. State and Callback go back before the block is
// scheduled, so the caller's own handler runs next, in the state it left.
void KX_ResumeSaved(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

// The result may be null, so each entry point tests it before reading the request.
KX_CORE_MANAGE_DEVICE* KX_ManageRequest(KX_IOC* ioc)
{
    return static_cast<KX_CORE_MANAGE_DEVICE*>(ioc->pReadConfigStruct);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Element tables

bool KX_IsMemberOfLogicalDevice(const KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk)
{
    if (disk->DeviceID == 0 || KX_IsNull(*disk)) {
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

uint32_t KX_IsElementIdPairMember(const KX_CORE_LOGICAL_DEVICE* device,
                                  const KX_CORE_DEVICE_ID* disk)
{
    if (KX_IsNull(*disk)) {
        return 0;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            // Emptied elements hold the null reference and are passed over before the handles are
            // compared.
            if (!KX_IsNull(element->Disk) && KX_SameHandle(element->Disk, *disk)) {
                return 1;
            }
        }
    }
    return 0;
}

// Empties the first element that holds the disk and returns 1, or returns 0 when none does. The
// zeroed sizes make KX_FirstExtentSectors and KX_FirstDataSectors skip the element afterwards.
uint32_t KX_ReplaceElementWithNull(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk)
{
    // A zero id would match any element whose DeviceID is zero and wrongly report a replacement.
    if (disk->DeviceID == 0) {
        return 0;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            if (element->Disk.DeviceID == disk->DeviceID) {
                element->Disk = KX_NullDeviceRef;
                element->ExtentStart = 0;
                element->ExtentSectors = 0;
                element->DataStart = 0;
                element->DataSectors = 0;
                // The flag is OR-ed in so that the element's other flags survive.
                element->Flags |= KX_ELEMENT_OFFLINE;
                return 1;
            }
        }
    }
    return 0;
}

// Returns the first nonzero size in span, then column order, because an emptied element carries 0.
// With sizes 0, 0x200000, 0x200000 the result is 0x200000. A result of 0 means no element has an
// extent.
uint64_t KX_FirstExtentSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const uint64_t sectors = KX_Element(device, span, column)->ExtentSectors;
            if (sectors != 0) {
                return sectors;
            }
        }
    }
    return 0;
}

uint64_t KX_FirstDataSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const uint64_t sectors = KX_Element(device, span, column)->DataSectors;
            if (sectors != 0) {
                return sectors;
            }
        }
    }
    return 0;
}

KX_CORE_LOGICAL_DEVICE* KX_FindManagedDevice(const KX_CORE_DEVICE_ID* id)
{
    const uint16_t handle = id->DeviceHandle.Internal;
    // The upper bound keeps the index inside KX_LogicalDevices, and handle 0 is refused as naming
    // no array.
    if (handle == 0 || handle >= KX_LOGICAL_DEVICE_SLOTS) {
        return nullptr;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // The number alone may name another array by now: the 64-bit id must agree.
    return device != nullptr && device->Id.DeviceID == id->DeviceID ? device : nullptr;
}

// ---------------------------------------------------------------------------------------
// Dedicated spares

uint32_t KX_SpareQualifies(const KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* spare)
{
    if (KX_IsNull(*spare) || spare->DeviceID == 0) {
        return KX_STATUS_ERROR;
    }
    // The record is found by its 64-bit id and its handle must then agree with the caller's, so a
    // reference with an outdated handle is refused.
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(spare->DeviceID);
    if (disk == nullptr || !KX_SameHandle(disk->Id, *spare) || disk->State != KX_PD_STATE_ONLINE ||
        disk->Type != KX_PD_TYPE_INITIALIZE || KX_IsMemberOfLogicalDevice(device, spare)) {
        return KX_STATUS_ERROR;
    }
    // A spare takes a member's place: it must speak the array's sector size and hold one of
    // its elements.
    if ((disk->Is4K == 1 ? 1u : 0u) != (device->SectorIs4K != 0 ? 1u : 0u)) {
        return KX_STATUS_ERROR;
    }
    const uint64_t firstData = disk->Is4K == 1 ? KX_FIRST_DATA_SECTOR_4K : KX_FIRST_DATA_SECTOR_512;
    const uint64_t element = KX_FirstExtentSectors(device);
    // Capacity is tested against firstData first because the unsigned subtraction would wrap on a
    // smaller disk. For example, a 512-byte disk of 0x300000 sectors leaves 0x200000 after the
    // data start: an element of 0x200000 fits, one of 0x200001 does not. The sector sizes already
    // match, so the units agree.
    if (disk->Capacity < firstData || disk->Capacity - firstData < element) {
        return KX_STATUS_ERROR;
    }
    return KX_STATUS_SUCCESS;
}

namespace {

// Handles each disk on its own: one that is refused is skipped and the rest are still tried. The
// request succeeds if at least one disk is accepted, so three disks with one already listed, one
// unfit and one added give accepted = 2 and success. A Count of 0 ends in KX_STATUS_ERROR.
uint32_t KX_AddSpares(KX_IOC* ioc)
{
    const KX_CORE_MANAGE_DEVICE* request = KX_ManageRequest(ioc);
    KX_CORE_LOGICAL_DEVICE* device =
        request != nullptr ? KX_FindManagedDevice(&request->Device) : nullptr;
    if (device == nullptr) {
        return KX_STATUS_NO_DEVICE;
    }
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < request->Count; ++i) {
        const KX_CORE_DEVICE_ID* spare = &request->Disks[i];
        bool listed = false;
        for (uint32_t j = 0; j < device->SpareCount && !listed; ++j) {
            listed = KX_SameDeviceId(&device->Spares[j], spare) && !KX_IsNull(*spare);
        }
        // A disk already in the list counts as accepted, which lets a repeated request succeed. It
        // also keeps a disk named twice in one request from taking two slots.
        if (listed) {
            accepted += 1;
            continue;
        }
        // A full list skips this disk but does not end the loop, since a later one may already be
        // listed and still count.
        if (device->SpareCount >= device->SpareCapacity ||
            KX_SpareQualifies(device, spare) != KX_STATUS_SUCCESS) {
            continue;
        }
        // No null test is needed: KX_SpareQualifies has just found a record for this same id.
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(spare->DeviceID);
        // The write cache is dealt with before the disk is listed, so a failure here leaves the
        // spare list unchanged.
        if ((disk->Features & KX_PD_FEATURE_KEEP_WRITE_CACHE) == 0 &&
            KX_FindAndUpdatePDWriteCacheForQRT(device, spare) != KX_STATUS_SUCCESS) {
            KX_Trace("%s: Set Physical Disk Write Cache Failed while assigning QRT to VD \n",
                     "KX_AddSpare");
            continue;
        }
        device->Spares[device->SpareCount++] = *spare;
        KX_PostSpareEvent(KX_EVENT_SPARE_ADDED, disk, device);
        accepted += 1;
    }
    return accepted != 0 ? KX_STATUS_SUCCESS : KX_STATUS_ERROR;
}

} // namespace

void KX_AddSpare(KX_IOC* ioc)
{
    ioc->Status = KX_AddSpares(ioc);
    KX_ScheduleCallback(ioc);
}

// Removes at most one entry, matched by DeviceID, and returns how many went. Packing overwrites
// slots, so a pointer into Spares names a different entry afterwards; callers that walk the list
// pass a copy.
uint32_t KX_RemoveDedicatedSpare(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk,
                                 uint32_t postEvent)
{
    for (uint32_t i = 0; i < device->SpareCount; ++i) {
        if (KX_IsNull(device->Spares[i]) || device->Spares[i].DeviceID != disk->DeviceID) {
            continue;
        }
        const KX_CORE_PHYSICAL_DEVICE* record = KX_FindPhysicalDeviceById(disk->DeviceID);
        // A disk without a record is still removed from the list; only the event is left out,
        // because it needs the record's digits.
        if (record != nullptr && postEvent != 0) {
            KX_PostSpareEvent(KX_EVENT_SPARE_REMOVED, record, device);
        }
        // Closes the gap and keeps the order. Removing A from A, B, C moves B and C down, then the
        // old last slot is nulled and SpareCount drops to 2.
        for (uint32_t j = i + 1; j < device->SpareCount; ++j) {
            device->Spares[j - 1] = device->Spares[j];
        }
        device->Spares[device->SpareCount - 1] = KX_NullDeviceRef;
        device->SpareCount -= 1;
        return 1;
    }
    return 0;
}

namespace {

const KX_CORE_PHYSICAL_DEVICE* KX_PresentDisk(uint64_t id)
{
    const KX_CORE_PHYSICAL_DEVICE* disk = id != 0 ? KX_FindPhysicalDeviceById(id) : nullptr;
    return disk != nullptr && disk->State != KX_PD_STATE_OFFLINE ? disk : nullptr;
}

// The disk's largest free extent, whole MiB; false when the extent lists could not be had.
bool KX_LargestFree(const KX_CORE_PHYSICAL_DEVICE* disk, uint64_t* sectors)
{
    constexpr uint32_t kEntries = 16;
    // Zero initialization matters: the cleanup below tests both list pointers, and either
    // allocation may fail.
    KX_DISK_FREE_SPACE space{};
    space.Disk = disk->Id;
    space.UsedExtents = static_cast<KX_EXTENT*>(KX_MALLOC(kEntries * sizeof(KX_EXTENT)));
    space.FreeExtents = static_cast<KX_EXTENT*>(KX_MALLOC(kEntries * sizeof(KX_EXTENT)));
    const bool listed = space.UsedExtents != nullptr && space.FreeExtents != nullptr;
    if (listed) {
        space.UsedCapacity = kEntries;
        space.FreeCapacity = kEntries;
        KX_CollectUsedSpace(&space);
        *sectors = space.LargestFree;
    }
    // The lists may have grown: free what is there now.
    if (space.UsedExtents != nullptr) {
        KX_FREE(space.UsedExtents);
    }
    if (space.FreeExtents != nullptr) {
        KX_FREE(space.FreeExtents);
    }
    // *sectors may have been written even when this is false, so the caller must test the result
    // before using the size.
    return listed && space.UsedIncomplete == 0;
}

} // namespace

// Drops listed spares that are too small for the array as it stands now. A degraded array asks for
// a free extent as large as an element; a healthy one compares total capacity with its smallest
// present member. A failed array keeps its list untouched.
void KX_RefreshDedicatedSpares(KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->Spares == nullptr || device->SpareCount == 0 || KX_IsLogicalDeviceFailed(device)) {
        return;
    }
    const bool degraded = KX_IsLogicalDeviceDegraded(device);
    uint64_t needed = 0;
    uint64_t smallest = 0;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            // Keeps the first nonzero extent size, the same choice KX_FirstExtentSectors makes, so
            // an emptied element does not set the need to 0.
            if (needed == 0) {
                needed = e->ExtentSectors;
            }
            const KX_CORE_PHYSICAL_DEVICE* disk = KX_PresentDisk(e->Disk.DeviceID);
            // Zero stands for "no member seen yet", so the first present disk always sets the
            // minimum.
            if (disk != nullptr && (smallest == 0 || disk->Capacity < smallest)) {
                smallest = disk->Capacity;
            }
        }
    }
    for (uint32_t i = 0; i < device->SpareCount;) {
        // Taken by value because KX_RemoveDedicatedSpare overwrites this slot while packing the
        // list.
        const KX_CORE_DEVICE_ID spare = device->Spares[i];
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_PresentDisk(spare.DeviceID);
        bool unfit = false;
        uint64_t largest = 0;
        // An absent or offline disk is kept as a spare: its size is not judged while it is away.
        if (disk == nullptr || KX_IsNull(spare)) {
            unfit = false;
        } else if (degraded) {
            // If the free extents could not be listed completely, the && stops short and the spare
            // stays.
            unfit = KX_LargestFree(disk, &largest) && largest < needed;
        } else {
            // With members of 1000 and 900 sectors, a spare of 950 stays and one of 890 goes. When
            // no member is present, smallest is 0 and nothing is removed.
            unfit = smallest != 0 && disk->Capacity < smallest;
        }
        // A removal packs the list: the next spare moves into this slot.
        if (!unfit || KX_RemoveDedicatedSpare(device, &spare, 1) == 0) {
            ++i;
        }
    }
}

// Like adding, this succeeds if at least one listed disk was removed; disks that were not spares
// are passed over.
void KX_RemoveSpares(KX_IOC* ioc)
{
    const KX_CORE_MANAGE_DEVICE* request = KX_ManageRequest(ioc);
    KX_CORE_LOGICAL_DEVICE* device =
        request != nullptr ? KX_FindManagedDevice(&request->Device) : nullptr;
    uint32_t removed = 0;
    for (uint32_t i = 0; device != nullptr && i < request->Count; ++i) {
        if (request->Disks[i].DeviceID != 0) {
            removed += KX_RemoveDedicatedSpare(device, &request->Disks[i], 1);
        }
    }
    ioc->Status = device == nullptr ? KX_STATUS_NO_DEVICE
                  : removed != 0    ? KX_STATUS_SUCCESS
                                    : KX_STATUS_ERROR;
    KX_ScheduleCallback(ioc);
}

uint32_t KX_RemoveAllDedicatedSpares(KX_CORE_LOGICAL_DEVICE* device)
{
    // The count is taken once because each removal lowers SpareCount. Every pass restarts at the
    // front and removes the first non-null entry, so three spares take three passes.
    const uint32_t count = device->SpareCount;
    uint32_t removed = 0;
    for (uint32_t n = 0; n < count; ++n) {
        for (uint32_t i = 0; i < device->SpareCount; ++i) {
            if (!KX_IsNull(device->Spares[i])) {
                const KX_CORE_DEVICE_ID disk = device->Spares[i];
                removed += KX_RemoveDedicatedSpare(device, &disk, 1);
                break;
            }
        }
    }
    return removed;
}

void KX_RemoveAllDedicatedSpares(KX_IOC* ioc)
{
    const KX_CORE_MANAGE_DEVICE* request = KX_ManageRequest(ioc);
    KX_CORE_LOGICAL_DEVICE* device =
        request != nullptr ? KX_FindManagedDevice(&request->Device) : nullptr;
    if (device != nullptr) {
        KX_RemoveAllDedicatedSpares(device);
    }
    // Succeeds even when the array had no spares, unlike KX_RemoveSpares, which reports an error
    // if nothing was removed.
    ioc->Status = device != nullptr ? KX_STATUS_SUCCESS : KX_STATUS_NO_DEVICE;
    KX_ScheduleCallback(ioc);
}

// ---------------------------------------------------------------------------------------
// Global spares: mark each listed disk, write each changed disk's metadata sector in turn on
// one child block, recount.

namespace {

// Carries the progress of one command across the metadata writes. The child block holds it in
// pOperationRecord, and KX_ManageGlobalSpareNextWrite frees it after the last write.
struct KX_GLOBAL_SPARE_WORK {
    uint32_t Status;  // status of the marking
    uint32_t Changed; // disks marked or unmarked, in list order
    uint32_t NextWrite;
};

KX_GLOBAL_SPARE_WORK* KX_GlobalSpareWork(KX_IOC* child)
{
    return static_cast<KX_GLOBAL_SPARE_WORK*>(child->pOperationRecord);
}

// Starts at most one metadata write and returns; the child's callback brings control back here for
// the next. With Changed = 2 the first two calls write Disks[0] and Disks[1], and the third finds
// nothing left and finishes the command. The request's disk list must therefore stay valid until
// then.
void KX_ManageGlobalSpareNextWrite(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    const KX_CORE_MANAGE_DEVICE* request = KX_ManageRequest(ioc);
    KX_GLOBAL_SPARE_WORK* work = KX_GlobalSpareWork(child);
    while (work->NextWrite < work->Changed) {
        const KX_CORE_PHYSICAL_DEVICE* disk =
            KX_FindPhysicalDeviceById(request->Disks[work->NextWrite++].DeviceID);
        if (disk == nullptr) {
            continue;
        }
        child->Device = disk->Id.DeviceHandle.Internal;
        child->Route = disk->Id.DeviceHandle.Route;
        child->Status = KX_STATUS_SUCCESS;
        // Set before the write starts, so that the completion callback lands in the written state.
        child->State = KX_GLOBAL_SPARE_STATE_WRITTEN;
        KX_UpdateMetaData(child);
        return;
    }
    // Copied out because the work record is freed before the caller is resumed.
    const uint32_t status = work->Status;
    KX_FREE(work);
    child->pOperationRecord = nullptr;
    child->pParent = nullptr;
    KX_FreeIoc(child);
    KX_CountFlaggedPhysicalDevices();
    KX_ResumeSaved(ioc, status);
}

// Serves as callback for two different blocks: in the first state ioc is the caller's request
// block, in the second it is the child that carries the writes.
void KX_ManageGlobalSpareStage(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_GLOBAL_SPARE_STATE_GET_IOC: {
        KX_IOC* child = ioc->pChildSlot;
        ioc->pChildSlot = nullptr;
        KX_GLOBAL_SPARE_WORK* work =
            static_cast<KX_GLOBAL_SPARE_WORK*>(KX_MALLOC(sizeof(KX_GLOBAL_SPARE_WORK)));
        if (child == nullptr || work == nullptr) {
            // Nothing was marked yet: no record disagrees with its disk.
            if (child != nullptr) {
                KX_FreeIoc(child);
            }
            if (work != nullptr) {
                KX_FREE(work);
            }
            KX_ResumeSaved(ioc, KX_STATUS_NO_MEMORY);
            return;
        }
        const KX_CORE_MANAGE_DEVICE* request = KX_ManageRequest(ioc);
        // Any subcode other than assign is handled as unassign.
        const bool assign = request->SubCode == KX_MANAGE_ASSIGN_GLOBAL_SPARE;
        work->Status = KX_STATUS_SUCCESS;
        work->Changed = 0;
        work->NextWrite = 0;
        for (uint32_t i = 0; i < request->Count; ++i) {
            const uint64_t id = request->Disks[i].DeviceID;
            const uint32_t status = assign ? KX_AssignGlobalSpare(id) : KX_UnassignGlobalSpare(id);
            if (status != KX_STATUS_SUCCESS) {
                work->Status = status;
                break;
            }
            // Changed is the length of the successfully marked front part of the list. If the
            // third of four disks is refused, it stays at 2, the refusal's status is kept, and
            // just the first two disks are written.
            work->Changed = i + 1;
        }
        // The disks changed before a refusal stay changed, so their metadata is written and
        // the count follows them: memory and disks agree whatever the command's end.
        child->pParent = ioc;
        child->Callback = KX_ManageGlobalSpareStage;
        child->pOperationRecord = work;
        // Called even when nothing was changed; it then goes straight to the cleanup and resumes
        // the caller with the stored status.
        KX_ManageGlobalSpareNextWrite(child);
        return;
    }
    case KX_GLOBAL_SPARE_STATE_WRITTEN:
        KX_ManageGlobalSpareNextWrite(ioc);
        return;
    default:
        return;
    }
}

} // namespace

void KX_ManageGlobalSpare(KX_IOC* ioc)
{
    const KX_CORE_MANAGE_DEVICE* request = KX_ManageRequest(ioc);
    // Saved before any check, because the early exits also go through KX_ResumeSaved, which
    // restores both fields.
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    if (request == nullptr || request->Count == 0) {
        KX_ResumeSaved(ioc, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    // Tested for the whole list before any disk is marked, so one disk with a SMART error refuses
    // the entire assignment. Unassigning is not blocked by it.
    if (request->SubCode == KX_MANAGE_ASSIGN_GLOBAL_SPARE &&
        KX_AnyDeviceSmartError(request->Disks, request->Count)) {
        KX_Trace("KX_ManageGlobalSpare: Error - devices have smart error\n");
        KX_ResumeSaved(ioc, KX_STATUS_SMART_ERROR);
        return;
    }
    ioc->Callback = KX_ManageGlobalSpareStage;
    ioc->State = KX_GLOBAL_SPARE_STATE_GET_IOC;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Rebuild start

namespace {

// A quick test made before any block or lock is requested. The array must be degraded but
// redundant, have some kind of spare to use, and have no Partner yet. An array without dedicated
// spares still qualifies when KX_GlobalSpareCount is 1.
bool KX_RebuildWanted(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device != nullptr && KX_TaskShutdownActive != 1 && KX_IsLogicalDeviceDegraded(device) &&
           KX_IsRedundant(device) &&
           (device->SpareCount != 0 || KX_GlobalSpareCount != 0 ||
            device->DistributedSpares != 0) &&
           device->Partner == nullptr;
}

// The caller's block is left as it was: the member-error path that calls here keeps its own
// saved state in it. The work runs on a child; the caller is scheduled when it ends.
void KX_CheckRebuildEnd(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    // Looked up again by handle, since the array may have gone since the check began. If Partner
    // is set, the scan stays paused.
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[child->DeviceKey.Internal & 0xFF];
    // The scan was paused for a rebuild; when none started nobody else would resume it.
    if (device != nullptr && device->Partner == nullptr) {
        device->TaskControl &= ~KX_TASK_CONTROL_SCAN_PAUSED;
    }
    KX_ReleaseConfigWriteLock(child, __LINE__);
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    child->pParent = nullptr;
    KX_FreeIoc(child);
    KX_ScheduleCallback(ioc);
}

// Runs with the configuration write lock granted, and may run several times while a scan winds
// down. Setting the pause flag again on each pass changes nothing.
void KX_CheckRebuildLocked(KX_IOC* child)
{
    const uint32_t handle = child->DeviceKey.Internal & 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // An existing array with KX_OPTION_NO_SCAN also takes this branch: it has no scan to pause and
    // goes on to the start check below.
    if (device == nullptr || (device->Options & KX_OPTION_NO_SCAN) != 0) {
        KX_Trace("%s: WARNING: no logical device to pause BAS\n", "KX_CheckRebuild");
    } else {
        device->TaskControl |= KX_TASK_CONTROL_SCAN_PAUSED;
        KX_Trace("%s: Pausing BAS on Logical Device %p:%d -- 0x% I64 x\n", "KX_CheckRebuild",
                 device, handle, device->ArrayScanStart);
        if (device->Activity == KX_TASK_STATUS_SCANNING) {
            KX_Trace("%s: Logical Device %d - waiting for BAS to finish\n", "KX_CheckRebuild",
                     handle);
            // State is still KX_REBUILD_STATE_LOCKED, so after the delay the child comes back here
            // and looks at Activity again.
            KX_DelayIoc(child, KX_REBUILD_SCAN_WAIT_MS);
            return;
        }
    }
    // Shutdown may have begun, or the array disappeared, while the child waited for the lock or
    // the scan, so the earlier answer from KX_RebuildWanted is not enough.
    if (KX_TaskShutdownActive == 1 || device == nullptr ||
        KX_CanStartTask(child) != KX_STATUS_SUCCESS) {
        KX_CheckRebuildEnd(child);
        return;
    }
    child->StartReason = KX_TASK_REASON_REBUILD;
    // Set before KX_SetupTransform so that the child's next callback goes to KX_CheckRebuildEnd,
    // whatever status it brings.
    child->State = KX_REBUILD_STATE_STARTED;
    child->Status = KX_STATUS_SUCCESS;
    KX_SetupTransform(child);
}

void KX_CheckRebuildStage(KX_IOC* child)
{
    switch (child->State) {
    case KX_REBUILD_STATE_LOCKED:
        KX_CheckRebuildLocked(child);
        return;
    case KX_REBUILD_STATE_STARTED:
        KX_CheckRebuildEnd(child);
        return;
    default:
        return;
    }
}

void KX_CheckRebuildGotIoc(KX_IOC* ioc)
{
    // The caller's callback is put back first, so both ways out of here leave it in place. Without
    // a child the caller simply continues and no rebuild is tried.
    ioc->Callback = ioc->pParkedCallback;
    ioc->pParkedCallback = nullptr;
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    if (child == nullptr) {
        KX_ScheduleCallback(ioc);
        return;
    }
    child->pParent = ioc;
    child->Flags = 0;
    // Only the low eight bits select the array: a key of 0x0105 becomes 0x05, the same index
    // KX_CheckRebuild used.
    child->DeviceKey = {static_cast<uint16_t>(ioc->DeviceKey.Internal & 0xFF), 0};
    child->Device = child->DeviceKey.Internal;
    child->Route = 0;
    child->Callback = KX_CheckRebuildStage;
    child->State = KX_REBUILD_STATE_LOCKED;
    KX_GetConfigWriteLock(child, 1);
}

} // namespace

// The caller is scheduled again in every case and gets no result from here about whether a rebuild
// began. Its State, Status and pSavedCallback are not written; pParkedCallback and pChildSlot are
// used, so the caller must not keep anything of its own in them.
void KX_CheckRebuild(KX_IOC* ioc)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->DeviceKey.Internal & 0xFF];
    if (!KX_RebuildWanted(device)) {
        KX_ScheduleCallback(ioc);
        return;
    }
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = KX_CheckRebuildGotIoc;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
