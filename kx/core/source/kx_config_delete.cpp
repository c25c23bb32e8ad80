// Array deletion (write command 3) and mirror split (write command 14), and the table
// operations they rest on: deleting, removing (release to another host) and splitting a logical
// device, and the refresh of Copy partner slots after a number swap.

#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

constexpr uint16_t KX_EVENT_SPARE_REMOVED = 1157;
constexpr uint16_t KX_EVENT_DEVICE_DELETED = 1014;
constexpr uint16_t KX_EVENT_DEVICE_SPLIT = 1031;
constexpr uint16_t KX_EVENT_DEVICE_SPLIT_ALONE = 1112;
constexpr uint32_t KX_SPLIT_ALARM_LEVEL = 4;

// The first two tags go into LockLine before the configuration write lock is requested; the other
// three are passed when it is released. Each take or release in a deletion thus has its own tag.
constexpr uint32_t KX_DELETE_LOCK_LINE = 5094;
constexpr uint32_t KX_DELETE_RELOCK_LINE = 5182;
constexpr uint32_t KX_DELETE_UNLOCK_STOP_LINE = 5170;
constexpr uint32_t KX_DELETE_UNLOCK_LINE = 5611;
constexpr uint32_t KX_SPLIT_UNLOCK_LINE = 6064;

// The whole reference is compared byte by byte, so an id whose DeviceID matches but whose flags or
// handle words differ from the null reference does not count as null.
bool KX_IsNull(const KX_CORE_DEVICE_ID& id)
{
    return std::memcmp(&id, &KX_NullDeviceRef, sizeof(id)) == 0;
}

// A character outside '0' to '9' yields 0, so '7' gives 7 while a blank or a letter gives the same
// event value as '0'.
uint16_t KX_Digit(char digit)
{
    return static_cast<uint16_t>(digit >= '0' && digit <= '9' ? digit - '0' : 0);
}

// A bitmap is the partner's own only when no device in the table uses it: a Copy source's
// partner is a copy of the live target's record and shares the target's bitmap.
bool KX_BitmapInUse(const uint8_t* bitmap)
{
    // The walk starts at 1 because number 0 means "no logical device" in this code. The device
    // being dropped is still in its slot when this runs, so its own bitmap also counts as in use.
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && device->Bitmap == bitmap) {
            return true;
        }
    }
    return false;
}

// Everything a deletion and a removal share: task logs, the partner, the bitmap, the Copy pair,
// the record, and the routes, with every request held on the device completed.
void KX_DropLogicalDevice(uint32_t handle, KX_CORE_LOGICAL_DEVICE* device)
{
    KX_ClearTaskLog(handle, 1);
    KX_ZeroTaskLogsOfDevice(handle);
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner != nullptr) {
        // The partner's bitmap is freed only when neither this device nor a device in the table
        // uses it. A shared bitmap has to survive this step: for this device it is freed just
        // below, and a second free would hit the same memory; for a live Copy target it is still
        // needed.
        device->Partner = nullptr;
        if (partner->Bitmap != nullptr && partner->Bitmap != device->Bitmap &&
            !KX_BitmapInUse(partner->Bitmap)) {
            KX_FreeLogicalBitmap(partner);
        }
        KX_FreeLogicalDevice(partner);
    }
    KX_FreeLogicalBitmap(device);
    // A nonzero source or target id marks the device as one side of a Copy. The pair is released
    // by number, so this comes before the slot is emptied.
    if (device->SourceId != 0 || device->TargetId != 0) {
        KX_FreeTransformPair(handle);
    }
    // Both queue heads are copied out because the record that holds them is freed before their
    // requests are completed. Completion waits until the slot is empty and the routes fail, so a
    // request issued again from a completion meets the failing route and not the half-removed
    // device.
    KX_IOC_QUEUE held = device->HoldQueue;
    KX_IOC_QUEUE flushes = device->RawCommandQueue;
    device->HoldQueue = {nullptr, nullptr};
    device->RawCommandQueue = {nullptr, nullptr};
    KX_FreeLogicalDevice(device);
    KX_LogicalDevices[handle] = nullptr;
    KX_ROUTE_ENTRY* row = &KX_RouteTable[handle];
    row->StartIo = KX_RouteFail;
    row->ExitIo = KX_ExitDriver;
    KX_SetFastRoutes(row, KX_RouteFailNVMe, KX_ExitDriver);
    // Held requests and flush requests queued on the device end here with status 25: the
    // device they wait for is gone, and nobody else would ever complete them. The head of the
    // flush queue is being served: its own flush ends it (with 29, the device gone).
    KX_IOC* ioc = held.pHead;
    while (ioc != nullptr) {
        // The successor is read before the request is completed, since its block may be reused
        // from then on. The tail pointer ends the walk, so the tail's own link is not followed.
        KX_IOC* next = ioc == held.pTail ? nullptr : ioc->pNext;
        ioc->pNext = nullptr;
        KX_RouteFail(ioc, nullptr, 0, 0);
        ioc = next;
    }
    // Equal head and tail cover both an empty queue and one that holds only the flush being
    // served. With A, B and C queued, B and C are ended here and A is left to its own flush.
    ioc = flushes.pHead != flushes.pTail ? flushes.pHead->pFlushNext : nullptr;
    while (ioc != nullptr) {
        KX_IOC* next = ioc == flushes.pTail ? nullptr : ioc->pFlushNext;
        ioc->pFlushNext = nullptr;
        // A queued flush has its callback and flags parked in the saved fields. They are put back
        // first, so that the failure reaches the issuer and not the flush machinery.
        ioc->Callback = ioc->pSavedCallback;
        ioc->Flags = ioc->SavedFlags;
        KX_RouteFail(ioc, nullptr, 0, 0);
        ioc = next;
    }
}

} // namespace

// Returns 1 when a device was deleted and 0 for number 0 or an empty slot. Only the low eight bits
// count, so 257 addresses device 1 and 256 is refused as 0. The caller is expected to have stopped
// tasks and drained I/O, as the phases of KX_DeleteDevice do, because this function waits for
// nothing.
uint32_t KX_DeleteLogicalDevice(uint32_t handle)
{
    handle &= 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    if (device == nullptr) {
        return 0;
    }
    KX_Trace("KX_DeleteLogicalDevice: Logical device %d Free TaskLog %x\n", handle,
             device->TaskLog);
    // Spare events are posted before the record goes, because the spare list lives in it. Empty
    // spare places, and spares whose disk is not found, post nothing.
    for (uint32_t i = 0; i < device->SpareCount; ++i) {
        if (KX_IsNull(device->Spares[i])) {
            continue;
        }
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(device->Spares[i].DeviceID);
        if (disk != nullptr) {
            KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_SPARE_REMOVED,
                         KX_Digit(disk->ControllerDigit), KX_Digit(disk->PortDigit), handle, 0, 0,
                         0, 0, 0);
        }
    }
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_DEVICE_DELETED, handle, 0, 0, 0, 0, 0, 0, 0);
    KX_DropLogicalDevice(handle, device);
    return 1;
}

// Differs from deletion in that it also takes the member disks out of the physical device list and
// posts no events. Returns 0 for number 0 or an empty slot, and 1 once the array is gone.
uint32_t KX_RemoveLogicalDevice(uint32_t handle)
{
    handle &= 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    if (device == nullptr) {
        return 0;
    }
    // The member disks go with the array to the other host.
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_DEVICE_ID* disk = &KX_Element(device, span, column)->Disk;
            // The walk keeps the address of the link and not of the record, so unlinking the first
            // disk works like unlinking a later one. The count bounds the walk should the chain be
            // longer than it says. An element with DeviceID 0 matches nothing.
            KX_CORE_PHYSICAL_DEVICE** link = &KX_PhysicalDevices;
            for (uint32_t n = 0; *link != nullptr && n < KX_PhysicalDeviceCount; ++n) {
                KX_CORE_PHYSICAL_DEVICE* record = *link;
                if (disk->DeviceID != 0 && KX_SameDeviceId(&record->Id, disk)) {
                    *link = record->Next;
                    KX_PhysicalDeviceCount -= 1;
                    KX_FREE(record);
                    break;
                }
                link = &record->Next;
            }
        }
    }
    // This has to come after the disk loop, which reads the member ids out of the array record
    // that is freed here.
    KX_DropLogicalDevice(handle, device);
    return 1;
}

// Copy sources find their target by id, which stays the same when numbers are swapped; the cached
// number and pointer do not. If the device with id X now sits at number 5, a source whose TargetId
// is X gets CopyTargetHandle 5 and a pointer to that record.
void KX_UpdateTransformPartnerSlots(KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[handle];
        if (other == nullptr || other->TargetId != device->Id.DeviceID) {
            continue;
        }
        // A device that names itself as target gets no partner, so that following CopyPartner
        // cannot lead back to the same record.
        if (other == device) {
            other->CopyTargetHandle = 0;
            other->CopyPartner = nullptr;
        } else {
            other->CopyTargetHandle = device->Id.DeviceHandle.Internal;
            other->CopyPartner = device;
        }
    }
}

// ---------------------------------------------------------------------------------------
// KX_DeleteDevice: one child block walks the list phase by phase (a block per listed array
// could exhaust the pool while the adapter is paused).

namespace {

// The numbers give no order. The parent goes through GET_IOC, LOCKED and RELOCKED. The child goes
// through LOCKED, TASKS_STOPPED, TASK_LOGS, DRAINED, DISCARDED and DELETE, then alternates between
// LEGACY_WRITTEN and LEGACY_CLEARED for each legacy disk, and ends in COMMITTED. Each request
// keeps its own State, which is why both can use LOCKED.
enum KX_DELETE_PHASE : uint32_t {
    KX_DELETE_GET_IOC = 2,
    KX_DELETE_LOCKED = 3,
    KX_DELETE_TASKS_STOPPED = 8,
    KX_DELETE_RELOCKED = 9,
    KX_DELETE_TASK_LOGS = 69,
    KX_DELETE_DRAINED = 61,
    KX_DELETE_DISCARDED = 7,
    KX_DELETE_DELETE = 58,
    KX_DELETE_LEGACY_CLEARED = 307,
    KX_DELETE_LEGACY_WRITTEN = 308,
    KX_DELETE_COMMITTED = 214,
};

struct KX_DELETE_ENTRY {
    KX_CORE_DEVICE_ID Id;
    KX_CORE_DEVICE_ID LegacyDisk; // the disk of a deleted legacy array, else null
    uint32_t Handle;
};

// State shared by parent and child for one command. It hangs on the parent's pReadConfigStruct,
// whose earlier value waits in CallerRecord. Cursor is the next entry of the running phase and
// returns to 0 between phases. Deleted decides both whether the configuration is written and which
// status is reported. Entries extends past its declared size.
struct KX_DELETE_LIST {
    uint32_t Count;
    uint32_t Deleted;
    uint32_t Cursor;
    void* CallerRecord;
    KX_DELETE_ENTRY Entries[1];
};

// Takes the parent, not the child, and is valid only from the point where KX_DeleteDevice hangs
// the list on it until KX_DeleteFinish restores the caller's pointer.
KX_DELETE_LIST* KX_DeleteList(KX_IOC* ioc)
{
    return static_cast<KX_DELETE_LIST*>(ioc->pReadConfigStruct);
}

// The array an entry names: number, second handle word and id all equal.
KX_CORE_LOGICAL_DEVICE* KX_ListedDevice(const KX_DELETE_ENTRY* entry)
{
    // The number comes from the command, so its range is checked before it indexes the table. The
    // lookup is repeated in each phase because the lock is dropped while tasks stop: an array may
    // disappear or its number may pass to another array, and such an entry is then skipped.
    const uint32_t handle = entry->Id.DeviceHandle.Internal;
    if (handle == 0 || handle >= KX_LOGICAL_DEVICE_SLOTS) {
        return nullptr;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device == nullptr || device->Id.DeviceID != entry->Id.DeviceID ||
        device->Id.DeviceHandle.Route != entry->Id.DeviceHandle.Route) {
        return nullptr;
    }
    return device;
}

// Ends the command and frees the list, so nothing may use the list afterwards. A child also stands
// for a held lock: the only call without one comes from the failed block allocation, which happens
// before the lock is taken.
void KX_DeleteFinish(KX_IOC* parent, KX_IOC* child, uint32_t status)
{
    KX_DELETE_LIST* list = KX_DeleteList(parent);
    if (child != nullptr) {
        child->pParent = nullptr;
        child->pReadConfigStruct = nullptr;
        KX_FreeIoc(child);
        KX_ReleaseConfigWriteLock(parent, KX_DELETE_UNLOCK_LINE);
    }
    // The caller's pointer, state and callback return before the parent is scheduled, so that the
    // caller finds its request as it left it, apart from Status.
    parent->pReadConfigStruct = list->CallerRecord;
    KX_FREE(list);
    parent->Status = status;
    parent->State = parent->ReturnState;
    parent->Callback = parent->pSavedCallback;
    KX_ScheduleCallback(parent);
}

void KX_DeletePhase(KX_IOC* child);

// Runs the phase's step for the next listed array that still exists, or moves on to the next
// phase when none is left. Returns after handing the child to a step.
void KX_DeleteNextArray(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_DELETE_LIST* list = KX_DeleteList(parent);
    while (list->Cursor < list->Count) {
        // The cursor moves on before the step starts, so the step's callback continues with the
        // following entry. With two arrays, the first call handles entry 0, the callback handles
        // entry 1, and the next callback finds Cursor equal to Count and changes phase.
        KX_DELETE_ENTRY* entry = &list->Entries[list->Cursor++];
        KX_CORE_LOGICAL_DEVICE* device = KX_ListedDevice(entry);
        if (device == nullptr) {
            continue;
        }
        const uint32_t handle = entry->Handle;
        child->Device = static_cast<uint16_t>(handle);
        child->Route = 0;
        child->DeviceKey = {static_cast<uint16_t>(handle), 0};
        child->Status = KX_STATUS_SUCCESS;
        // Set again for each array because the discard step below puts another function here.
        child->Callback = KX_DeletePhase;
        switch (child->State) {
        case KX_DELETE_LOCKED:
            KX_ShutdownLogicalDeviceTask(child, 1);
            return;
        case KX_DELETE_TASK_LOGS:
            if (device->TaskLog != nullptr) {
                KX_Trace("KX_DeleteDevice: Logical device %d Free TaskLog %x\n", handle,
                         device->TaskLog);
                KX_ClearTaskLog(handle, 1);
            }
            // The on-disk log is cleared even when no log is held in memory, and this call also
            // supplies the callback that moves the phase along.
            KX_ClearDiskTaskLog(child);
            return;
        case KX_DELETE_DRAINED:
            device->ShutdownIoc = nullptr;
            KX_DrainLogicalDevice(child);
            return;
        case KX_DELETE_DISCARDED:
            // Start 0 with the whole-device count covers the full array. Cached data is discarded
            // and not written out, since the array is about to disappear.
            child->Lba = 0;
            child->WorkLba = 0;
            child->SectorCount = KX_IOC_WHOLE_DEVICE;
            // The discard runs on a reserved block and comes back to this phase when the
            // device has no tag left.
            child->pSavedCallback = KX_DeletePhase;
            child->Callback = KX_CacheDiscardNextTag;
            KX_GetIocReserved(child, &child->pReservedIoc);
            return;
        default:
            return;
        }
    }
    list->Cursor = 0;
    switch (child->State) {
    case KX_DELETE_LOCKED:
        // The child is parked here and not scheduled: TASKS_STOPPED has no step of its own. The
        // parent asks for the lock again, and its RELOCKED stage picks the child up and sets the
        // next phase.
        child->State = KX_DELETE_TASKS_STOPPED;
        parent->LockLine = KX_DELETE_RELOCK_LINE;
        parent->State = KX_DELETE_RELOCKED;
        KX_GetConfigWriteLock(parent, 1);
        return;
    case KX_DELETE_TASK_LOGS:
        child->State = KX_DELETE_DRAINED;
        break;
    case KX_DELETE_DRAINED:
        child->State = KX_DELETE_DISCARDED;
        break;
    case KX_DELETE_DISCARDED:
        child->State = KX_DELETE_DELETE;
        break;
    default:
        return;
    }
    // The next phase starts from a scheduled callback and not by a direct call, so the phases do
    // not nest on the stack.
    KX_ScheduleCallback(child);
}

// Does the table deletions in one pass with no wait between them, under the lock taken again after
// the tasks stopped.
void KX_DeleteArrays(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_DELETE_LIST* list = KX_DeleteList(parent);
    for (uint32_t i = 0; i < list->Count; ++i) {
        KX_DELETE_ENTRY* entry = &list->Entries[i];
        KX_CORE_LOGICAL_DEVICE* device = KX_ListedDevice(entry);
        if (device == nullptr) {
            continue;
        }
        // Only the disk of a legacy array this command deleted is made a member disk: any
        // other legacy disk keeps its partition table.
        if (device->base_type == KX_LEVEL_LEGACY) {
            entry->LegacyDisk = KX_Element(device, 0, 0)->Disk;
        }
        // The disk reference above is copied first because this call frees the record it is read
        // from.
        if (KX_DeleteLogicalDevice(entry->Handle) != 0) {
            list->Deleted += 1;
        }
        KX_RegisterLogicalDeviceRoutes(entry->Handle);
    }
    list->Cursor = 0;
    // Nothing has been written yet; this state is simply the one in which KX_DeleteNextLegacy
    // looks for the next legacy disk.
    child->State = KX_DELETE_LEGACY_WRITTEN;
    KX_ScheduleCallback(child);
}

// Handles one legacy disk per call: its metadata is cleared, then its boot record is written, and
// the callback returns here for the next. When no entry is left, it writes the configuration if an
// array was deleted.
void KX_DeleteNextLegacy(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_DELETE_LIST* list = KX_DeleteList(parent);
    while (list->Cursor < list->Count) {
        const KX_DELETE_ENTRY* entry = &list->Entries[list->Cursor++];
        if (KX_IsNull(entry->LegacyDisk)) {
            continue;
        }
        // The disk is looked up by handle and then checked by id, so a different disk that has
        // meanwhile taken the same handle is not overwritten.
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceByHandle(
            entry->LegacyDisk.DeviceHandle.Internal, entry->LegacyDisk.DeviceHandle.Route);
        // A blank disk is passed through as a legacy array too: deleting that array makes
        // either kind a member disk. A member disk is never written here.
        if (disk == nullptr || disk->Id.DeviceID != entry->LegacyDisk.DeviceID ||
            (disk->Type != KX_PD_TYPE_LEGACY && disk->Type != KX_PD_TYPE_UNKNOWN)) {
            continue;
        }
        // For entry 2 the cursor has already become 3 and is set back to 2. The LEGACY_CLEARED
        // phase raises it to 3 again when it starts the boot record, so the search afterwards
        // resumes at entry 3.
        list->Cursor -= 1; // the same entry's boot record follows the clear
        child->Device = disk->Id.DeviceHandle.Internal;
        child->Route = disk->Id.DeviceHandle.Route;
        child->DeviceKey = disk->Id.DeviceHandle;
        child->Flags = disk->Is4K == 1 ? KX_IOC_FLAG_4K : 0;
        child->State = KX_DELETE_LEGACY_CLEARED;
        child->Callback = KX_DeletePhase;
        KX_ClearMetaData(child);
        return;
    }
    child->State = KX_DELETE_COMMITTED;
    // The 4K flag of the last legacy disk must not carry over into the configuration update.
    // Without a deleted array there is nothing to save, and the child goes straight to COMMITTED.
    child->Flags = 0;
    if (list->Deleted != 0) {
        child->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
        KX_UpdateConfig(child);
        return;
    }
    KX_ScheduleCallback(child);
}

// The child's callback for the asynchronous steps. The state tells what to do next: the first four
// states return to the same phase for each array, until KX_DeleteNextArray runs out of entries and
// changes the state.
void KX_DeletePhase(KX_IOC* child)
{
    switch (child->State) {
    case KX_DELETE_LOCKED:
    case KX_DELETE_TASK_LOGS:
    case KX_DELETE_DRAINED:
    case KX_DELETE_DISCARDED:
        KX_DeleteNextArray(child);
        return;
    case KX_DELETE_DELETE:
        KX_DeleteArrays(child);
        return;
    case KX_DELETE_LEGACY_CLEARED: {
        KX_DELETE_LIST* list = KX_DeleteList(child->pParent);
        list->Cursor += 1;
        child->State = KX_DELETE_LEGACY_WRITTEN;
        KX_WriteKestraneBootRecord(child);
        return;
    }
    case KX_DELETE_LEGACY_WRITTEN:
        KX_DeleteNextLegacy(child);
        return;
    case KX_DELETE_COMMITTED: {
        KX_IOC* parent = child->pParent;
        const KX_DELETE_LIST* list = KX_DeleteList(parent);
        // A list that named no existing array deleted nothing: say so.
        KX_DeleteFinish(parent, child,
                        list->Deleted != 0 ? KX_STATUS_SUCCESS : KX_STATUS_NO_DEVICE);
        return;
    }
    default:
        return;
    }
}

// The parent's callback. It runs when the child block arrives and each time the lock is granted;
// between those points the child does the work.
void KX_DeleteDeviceStage(KX_IOC* parent)
{
    switch (parent->State) {
    case KX_DELETE_GET_IOC:
        // An empty slot means that no block could be had. The lock has not been requested yet, so
        // the command finishes without a child and without a release.
        if (parent->pChildSlot == nullptr) {
            KX_DeleteFinish(parent, nullptr, KX_STATUS_NO_MEMORY);
            return;
        }
        parent->State = KX_DELETE_LOCKED;
        KX_GetConfigWriteLock(parent, 1);
        return;
    case KX_DELETE_LOCKED: {
        KX_IOC* child = parent->pChildSlot;
        parent->pChildSlot = nullptr;
        child->pParent = parent;
        child->Flags = 0;
        child->State = KX_DELETE_LOCKED;
        child->Callback = KX_DeletePhase;
        // The field serves as a parking place for this one child, not as an array. RELOCKED casts
        // it back and empties it.
        parent->pChildArray = reinterpret_cast<KX_IOC**>(child);
        // A stopping task takes the lock itself to end: the tasks are stopped without it, and
        // the lock is taken again before anything of the arrays is changed.
        KX_ReleaseConfigWriteLock(parent, KX_DELETE_UNLOCK_STOP_LINE);
        KX_DeleteNextArray(child);
        return;
    }
    case KX_DELETE_RELOCKED: {
        KX_IOC* child = reinterpret_cast<KX_IOC*>(parent->pChildArray);
        parent->pChildArray = nullptr;
        child->State = KX_DELETE_TASK_LOGS;
        KX_DeleteNextArray(child);
        return;
    }
    default:
        return;
    }
}

} // namespace

// Checks the command, copies its ids into a list and starts the phases. Nothing of the arrays is
// touched here, so a refused command leaves the table as it was. The first chunk entry's address
// is read directly as a pointer.
void KX_DeleteDevice(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    const KX_SG_ENTRY& sg = ioc->Chunk.Entry[0];
    const uint8_t* command = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(sg.Address));
    const uint32_t received = ioc->Chunk.EntryCount != 0 ? sg.Length : 0;
    uint32_t status = KX_STATUS_SUCCESS;
    uint32_t count = 0;
    if (command == nullptr ||
        received < KX_WRITE_COMMAND_PARAMETERS + sizeof(KX_DELETE_DEVICE_PACKET)) {
        status = KX_STATUS_INVALID_PARAMETER;
    } else {
        KX_DELETE_DEVICE_PACKET fixed;
        std::memcpy(&fixed, command + KX_WRITE_COMMAND_PARAMETERS, sizeof(fixed));
        // Counts the ids that really fit behind the fixed part. The length test above keeps the
        // subtraction from wrapping. With room for 3 ids, a Count of 3 is accepted, while 0 and 4
        // are refused.
        const uint32_t room =
            (received - KX_WRITE_COMMAND_PARAMETERS - static_cast<uint32_t>(sizeof(fixed))) /
            static_cast<uint32_t>(sizeof(KX_MGMT_DEVICE_ID));
        count = fixed.Count;
        if (count == 0 || count > room) {
            status = KX_STATUS_INVALID_PARAMETER;
        }
    }
    // No list exists yet, so the request is completed by hand here; KX_DeleteFinish would read a
    // list that is not there.
    if (status != KX_STATUS_SUCCESS) {
        ioc->Status = status;
        ioc->State = ioc->ReturnState;
        ioc->Callback = ioc->pSavedCallback;
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_DELETE_LIST* list = static_cast<KX_DELETE_LIST*>(KX_MALLOC(static_cast<uint32_t>(
        offsetof(KX_DELETE_LIST, Entries) + (count + 1) * sizeof(KX_DELETE_ENTRY))));
    if (list == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = ioc->ReturnState;
        ioc->Callback = ioc->pSavedCallback;
        KX_ScheduleCallback(ioc);
        return;
    }
    // Only the header is cleared. An entry becomes readable when Count passes it, and by then it
    // has been filled in.
    std::memset(list, 0, offsetof(KX_DELETE_LIST, Entries));
    list->CallerRecord = ioc->pReadConfigStruct;
    const uint8_t* ids = command + KX_WRITE_COMMAND_PARAMETERS + sizeof(KX_DELETE_DEVICE_PACKET);
    for (uint32_t i = 0; i < count; ++i) {
        KX_MGMT_DEVICE_ID wire;
        // Copied out of the buffer because the ids follow packed data and need not be aligned for
        // direct access.
        std::memcpy(&wire, ids + i * sizeof(wire), sizeof(wire));
        KX_DELETE_ENTRY entry;
        std::memset(&entry, 0, sizeof(entry));
        entry.Id.DeviceID = wire.DeviceID;
        entry.Id.DeviceHandle = wire.DeviceHandle;
        entry.Id.Flags = wire.Flags;
        entry.Id.SubFlags = wire.SubFlags;
        entry.Handle = wire.DeviceHandle.Internal;
        bool repeated = false;
        // A repeated id is dropped, so each array gets its stop, drain and discard once. The ids
        // A, B, A give a Count of 2.
        for (uint32_t j = 0; j < list->Count && !repeated; ++j) {
            repeated = KX_SameDeviceId(&list->Entries[j].Id, &entry.Id);
        }
        if (!repeated) {
            list->Entries[list->Count++] = entry;
        }
    }
    ioc->pReadConfigStruct = list;
    ioc->Callback = KX_DeleteDeviceStage;
    ioc->State = KX_DELETE_GET_IOC;
    ioc->LockLine = KX_DELETE_LOCK_LINE;
    // Emptied first, so that the GET_IOC stage can tell a failed allocation from a delivered
    // block.
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// KX_SplitLogicalDevice

namespace {

// An element is usable for a split only if it has none of the unusable health flags and names a
// disk; an empty place can be free of flags and still hold no data.
bool KX_HealthyElement(const KX_CORE_LOGICAL_ELEMENT* element)
{
    return (element->Flags & KX_ELEMENT_UNUSABLE_HEALTH) == 0 && !KX_IsNull(element->Disk);
}

void KX_EmptyElement(KX_CORE_LOGICAL_ELEMENT* element)
{
    std::memset(element, 0, sizeof(*element));
    element->Disk = KX_NullDeviceRef;
}

// A record of the source's fields with the given geometry and none of its links.
KX_CORE_LOGICAL_DEVICE* KX_SplitRecord(const KX_CORE_LOGICAL_DEVICE* source, uint32_t spans,
                                       uint32_t members)
{
    // Returns null when memory runs out. The caller owns the record until KX_InstallSplitResult
    // puts it in the table, and must free it on any earlier exit.
    KX_CORE_LOGICAL_DEVICE* device =
        KX_AllocLogicalDevice(spans, members, source->ParentCount, source->SpareCount);
    if (device == nullptr) {
        return nullptr;
    }
    // The copy comes first and the clearing after it. Otherwise the new record could keep the
    // source's queues, logs, partner or bitmap, and two records would refer to things that one of
    // them frees.
    KX_CopyLogicalDevice(device, source);
    device->SectorIs4K = source->SectorIs4K;
    for (uint32_t span = 0; span < spans; ++span) {
        for (uint32_t column = 0; column < members; ++column) {
            KX_EmptyElement(KX_Element(device, span, column));
        }
    }
    // Computed from the new geometry, not taken from the source: a source of 2 spans with 3
    // members split down to one member per span has 2 elements here.
    device->ElementCount = spans * members;
    device->HoldQueue = {nullptr, nullptr};
    device->RawCommandQueue = {nullptr, nullptr};
    device->drainIoc = nullptr;
    device->ShutdownIoc = nullptr;
    device->TaskLog = nullptr;
    device->Partner = nullptr;
    device->CopyPartner = nullptr;
    device->HeldDevice = nullptr;
    device->TransformStruct = nullptr;
    device->NvmeStripeLocks = nullptr;
    device->Bitmap = nullptr;
    device->BitmapBytes = 0;
    device->BitmapRegionSectors = 0;
    device->Options &= ~KX_OPTION_BITMAP_VALID;
    return device;
}

void KX_SetSplitLevel(KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->second_count == 1) {
        device->base_type = device->first_count == 1 ? KX_LEVEL_VOLUME : KX_LEVEL_MIRROR;
    }
    // A single column has no second copy of the data, so the class is none however many spans
    // there are.
    device->RaidClass = device->second_count >= 2 ? KX_RAID_CLASS_MIRROR : KX_RAID_CLASS_NONE;
}

// Joins two random draws into one 64-bit id: low 0x11 and high 0x2 give 0x200000011. It draws
// again on 0, which stands for no device, and on an id already in the table, since arrays are
// looked up by id.
uint64_t KX_DrawSplitId()
{
    uint64_t id = 0;
    do {
        const uint64_t low = KX_Random();
        const uint64_t high = KX_Random();
        id = high << 32 | low;
    } while (id == 0 || KX_FindLogicalDeviceById(id) != 0);
    return id;
}

// The record is checked and given its routes before it enters the table, so a lookup does not meet
// an unfinished device. Id and options have to be final before this call. With one member per span
// there is nothing to rebuild from, so dedicated spares are released.
void KX_InstallSplitResult(KX_CORE_LOGICAL_DEVICE* device, uint32_t handle)
{
    KX_ValidateLogicalElementSpace(device);
    KX_ValidateLogicalDevice(device, 0, 0, 0);
    if (device->second_count == 1) {
        KX_RemoveAllDedicatedSpares(device);
    }
    KX_SetLogicalDeviceRoutes(device);
    KX_LogicalDevices[handle] = device;
    KX_RegisterLogicalDeviceRoutes(handle);
}

} // namespace

// Returns 1 after a split and 0 if it refuses. Both new records are built and checked before the
// source is altered, so a refusal leaves the table unchanged. The split-off array takes over the
// source's number, and the remainder, if there is one, moves to a free number with a new id.
uint32_t KX_SplitLogicalDevice(KX_CORE_SPLIT_REQUEST* request)
{
    const uint32_t number = request->Number & 0xFF;
    KX_CORE_LOGICAL_DEVICE* source = number != 0 ? KX_LogicalDevices[number] : nullptr;
    uint32_t freeNumber = 0;
    // Finds the lowest empty slot. One is required even if the split turns out to leave no
    // remainder, because that is not known yet.
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && freeNumber == 0; ++handle) {
        freeNumber = KX_LogicalDevices[handle] == nullptr ? handle : 0;
    }
    if (source == nullptr || source->base_type != KX_LEVEL_MIRROR || source->second_count <= 1 ||
        freeNumber == 0) {
        return 0;
    }
    const uint32_t spans = source->first_count;
    const uint32_t members = source->second_count;
    // If any of the three values is 0, the automatic form is used: one healthy member of each span
    // leaves the mirror.
    const bool listed =
        request->first_count != 0 && request->second_count != 0 && request->MemberCount != 0;
    KX_CORE_LOGICAL_DEVICE* split = nullptr;
    KX_CORE_LOGICAL_DEVICE* remainder = nullptr;
    if (!listed) {
        // The remainder is kept only if each span has two healthy members, one to leave and one to
        // stay. With 3 healthy members in one span and 1 in another, there is no remainder.
        bool keepRemainder = true;
        for (uint32_t span = 0; span < spans; ++span) {
            uint32_t healthy = 0;
            for (uint32_t column = 0; column < members; ++column) {
                healthy += KX_HealthyElement(KX_Element(source, span, column)) ? 1 : 0;
            }
            keepRemainder = keepRemainder && healthy >= 2;
        }
        split = KX_SplitRecord(source, spans, 1);
        remainder = keepRemainder ? KX_SplitRecord(source, spans, members - 1) : nullptr;
        if (split == nullptr || (keepRemainder && remainder == nullptr)) {
            KX_FreeLogicalDevice(split);
            KX_FreeLogicalDevice(remainder);
            return 0;
        }
        for (uint32_t span = 0; span < spans; ++span) {
            uint32_t taken = 0;
            for (uint32_t column = 0; column < members; ++column) {
                if (KX_HealthyElement(KX_Element(source, span, column))) {
                    taken = column;
                    break;
                }
            }
            *KX_Element(split, span, 0) = *KX_Element(source, span, taken);
            // The members that stay are packed without a gap. With 3 members and column 1 taken,
            // columns 0 and 2 become columns 0 and 1 of the remainder.
            uint32_t next = 0;
            for (uint32_t column = 0; remainder != nullptr && column < members; ++column) {
                if (column != taken) {
                    *KX_Element(remainder, span, next++) = *KX_Element(source, span, column);
                }
            }
        }
    } else {
        // Members leaving each span. It may equal the source's member count; then everything moves
        // and no remainder is built.
        const uint32_t b = request->second_count;
        // The list must describe exactly the split-off array, span by span, inside the
        // source's own geometry.
        if (request->first_count != spans || b > members ||
            request->MemberCount != static_cast<uint64_t>(spans) * b) {
            return 0;
        }
        split = KX_SplitRecord(source, spans, b);
        remainder = members > b ? KX_SplitRecord(source, spans, members - b) : nullptr;
        if (split == nullptr || (members > b && remainder == nullptr)) {
            KX_FreeLogicalDevice(split);
            KX_FreeLogicalDevice(remainder);
            return 0;
        }
        for (uint32_t k = 0; k < request->MemberCount; ++k) {
            // The list runs span by span. With b = 2, entries 0 and 1 belong to span 0 and entry 3
            // to span 1, column 1. A disk is looked for only in its own span, so one listed under
            // the wrong span makes the whole request fail.
            const uint32_t span = k / b;
            bool found = false;
            for (uint32_t column = 0; column < members && !found; ++column) {
                const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(source, span, column);
                if (element->Disk.DeviceID != 0 &&
                    element->Disk.DeviceID == request->Members[k].DeviceID) {
                    *KX_Element(split, span, k % b) = *element;
                    found = true;
                }
            }
            if (!found) {
                KX_FreeLogicalDevice(split);
                KX_FreeLogicalDevice(remainder);
                return 0;
            }
        }
        // The level is set before the failure test, so that the test sees the new geometry's level
        // and not the one copied from the source.
        KX_SetSplitLevel(split);
        if (KX_IsLogicalDeviceFailed(split)) {
            KX_FreeLogicalDevice(split);
            KX_FreeLogicalDevice(remainder);
            return 0;
        }
        for (uint32_t span = 0; remainder != nullptr && span < spans; ++span) {
            uint32_t next = 0;
            for (uint32_t column = 0; column < members; ++column) {
                const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(source, span, column);
                bool moved = false;
                for (uint32_t j = 0; j < b && !moved; ++j) {
                    moved = KX_Element(split, span, j)->Disk.DeviceID == element->Disk.DeviceID &&
                            element->Disk.DeviceID != 0;
                }
                // The bound keeps the writes within the remainder's members - b columns, whatever
                // number of elements the comparison leaves over.
                if (!moved && next < members - b) {
                    *KX_Element(remainder, span, next++) = *element;
                }
            }
        }
    }
    KX_SetSplitLevel(split);
    // The state copied from the source may reflect members that stayed behind, so the split-off
    // array starts as normal.
    split->State = KX_LD_STATE_NORMAL;
    if (remainder != nullptr) {
        KX_SetSplitLevel(remainder);
        // A remainder that could not run is given up, but the split still goes ahead and is
        // reported as a split without a second array.
        if (KX_IsLogicalDeviceFailed(remainder)) {
            KX_FreeLogicalDevice(remainder);
            remainder = nullptr;
        }
    }
    // The source's bitmap can go to one array only, and the remainder has the claim to it. A
    // split-off array that is still a mirror therefore gets a new one.
    if (split->second_count > 1) {
        KX_SetupLogicalBitmap(split, split->Capacity);
    }
    // The remainder keeps the source's bitmap while it stays redundant.
    uint8_t* sourceBitmap = source->Bitmap;
    if (remainder != nullptr && remainder->second_count > 1) {
        remainder->Bitmap = source->Bitmap;
        remainder->BitmapBytes = source->BitmapBytes;
        remainder->BitmapRegionSectors = source->BitmapRegionSectors;
        // Only the valid bit is taken from the source, because KX_SplitRecord cleared it together
        // with the bitmap pointer. The other options stay as copied.
        remainder->Options = (remainder->Options & ~KX_OPTION_BITMAP_VALID) |
                             (source->Options & KX_OPTION_BITMAP_VALID);
        sourceBitmap = nullptr;
    }
    // If the remainder took the bitmap, the source lets go of it here, so that freeing the
    // source's bitmap does not free the one now in use.
    source->Bitmap = sourceBitmap;
    KX_FreeLogicalBitmap(source);
    source->Bitmap = nullptr;
    // The slot is emptied before the record is freed, so the table does not point at freed memory;
    // the split-off array then moves into the same slot.
    KX_LogicalDevices[number] = nullptr;
    KX_FreeLogicalDevice(source);

    KX_InstallSplitResult(split, number);
    request->NewId = KX_NullDeviceRef;
    if (remainder != nullptr) {
        // The remainder still carries the source's id, which the split-off array keeps. Two arrays
        // with one id could not be told apart in a lookup, so a new id is drawn before it is
        // installed.
        remainder->Id.DeviceID = KX_DrawSplitId();
        remainder->Id.DeviceHandle.Internal = static_cast<uint16_t>(freeNumber);
        if (request->HideRemainder != 0) {
            remainder->Options |= KX_OPTION_HIDDEN;
        }
        KX_InstallSplitResult(remainder, freeNumber);
        // The caller learns from NewId where the remainder went; it stays the null reference when
        // there is none.
        request->NewId = remainder->Id;
        KX_PostEvent(KX_SPLIT_ALARM_LEVEL, KX_EVENT_DEVICE_SPLIT, number, freeNumber, 0, 0, 0, 0, 0,
                     0);
    } else {
        KX_PostEvent(KX_SPLIT_ALARM_LEVEL, KX_EVENT_DEVICE_SPLIT_ALONE, number, 0, 0, 0, 0, 0, 0,
                     0);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// KX_SplitDevice

namespace {

// The parent uses LOCKED and GOT_IOC. The child then runs from TASK_LOG through DRAINED, FLUSHED,
// SPLIT and SIGNED to COMMITTED. Unlike deletion, the lock is taken once and held until the end.
enum KX_SPLIT_STATE : uint32_t {
    KX_SPLIT_LOCKED = 3,
    KX_SPLIT_GOT_IOC = 4,
    KX_SPLIT_TASK_LOG = 2,
    KX_SPLIT_DRAINED = 63,
    KX_SPLIT_FLUSHED = 7,
    KX_SPLIT_SPLIT = 58,
    KX_SPLIT_SIGNED = 79,
    KX_SPLIT_COMMITTED = 251,
};

// State of one split command, hung on the parent's pReadConfigStruct while the caller's own
// pointer waits in CallerRecord. Request is null until the command has been read, and belongs to
// this record from then on.
struct KX_SPLIT_WORK {
    void* CallerRecord;
    uint32_t Status;
    KX_CORE_SPLIT_REQUEST* Request;
};

KX_SPLIT_WORK* KX_SplitWork(KX_IOC* ioc)
{
    return static_cast<KX_SPLIT_WORK*>(ioc->pReadConfigStruct);
}

// Common end for success and failure. The caller's pointer is taken back before the work record is
// freed, and the request goes with it if one was built. The child may be null when no block was
// obtained.
void KX_SplitFinish(KX_IOC* parent, KX_IOC* child, uint32_t status, bool locked)
{
    KX_SPLIT_WORK* work = KX_SplitWork(parent);
    if (child != nullptr) {
        child->pParent = nullptr;
        KX_FreeIoc(child);
    }
    if (locked) {
        KX_ReleaseConfigWriteLock(parent, KX_SPLIT_UNLOCK_LINE);
    }
    parent->pReadConfigStruct = work->CallerRecord;
    if (work->Request != nullptr) {
        KX_FREE(work->Request);
    }
    KX_FREE(work);
    parent->Status = status;
    parent->State = parent->ReturnState;
    parent->Callback = parent->pSavedCallback;
    KX_ScheduleCallback(parent);
}

// The mirror the request names, found by its id (its number may have changed meanwhile).
uint32_t KX_SplitSourceHandle(const KX_CORE_SPLIT_REQUEST* request)
{
    const uint32_t handle = KX_FindLogicalDeviceById(request->Device.DeviceID);
    return handle;
}

// Builds the split request from the received command; status 1, 7 or 48.
uint32_t KX_BuildSplitRequest(KX_IOC* parent, KX_CORE_SPLIT_REQUEST** out)
{
    // The output is written only on success, so a failure leaves the caller's null pointer in
    // place and there is nothing to free.
    const KX_SG_ENTRY& sg = parent->Chunk.Entry[0];
    const uint8_t* command = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(sg.Address));
    const uint32_t received = parent->Chunk.EntryCount != 0 ? sg.Length : 0;
    if (command == nullptr ||
        received < KX_WRITE_COMMAND_PARAMETERS + sizeof(KX_SPLIT_DEVICE_PACKET)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_SPLIT_DEVICE_PACKET fixed;
    std::memcpy(&fixed, command + KX_WRITE_COMMAND_PARAMETERS, sizeof(fixed));
    const uint32_t room =
        (received - KX_WRITE_COMMAND_PARAMETERS - static_cast<uint32_t>(sizeof(fixed))) /
        static_cast<uint32_t>(sizeof(KX_MGMT_DEVICE_ID));
    // A count of 0 passes, unlike in a deletion, because it selects the automatic split. The bound
    // also limits the size of the allocation below.
    if (fixed.MemberCount > room) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_CORE_SPLIT_REQUEST* request = static_cast<KX_CORE_SPLIT_REQUEST*>(
        KX_MALLOC(static_cast<uint32_t>(offsetof(KX_CORE_SPLIT_REQUEST, Members) +
                                        (fixed.MemberCount + 1) * sizeof(KX_CORE_DEVICE_ID))));
    if (request == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    std::memset(request, 0, offsetof(KX_CORE_SPLIT_REQUEST, Members));
    request->Device.DeviceID = fixed.Device.DeviceID;
    request->Device.DeviceHandle = fixed.Device.DeviceHandle;
    request->Device.Flags = fixed.Device.Flags;
    request->Device.SubFlags = fixed.Device.SubFlags;
    request->MemberCount = fixed.MemberCount;
    request->first_count = fixed.first_count;
    request->second_count = fixed.second_count;
    request->HideRemainder = fixed.HideRemainder;
    request->NewId = KX_NullDeviceRef;
    const uint8_t* ids = command + KX_WRITE_COMMAND_PARAMETERS + sizeof(fixed);
    for (uint32_t i = 0; i < fixed.MemberCount; ++i) {
        KX_MGMT_DEVICE_ID wire;
        std::memcpy(&wire, ids + i * sizeof(wire), sizeof(wire));
        KX_CORE_DEVICE_ID* id = &request->Members[i];
        std::memset(id, 0, sizeof(*id));
        id->DeviceID = wire.DeviceID;
        id->DeviceHandle = wire.DeviceHandle;
        id->Flags = wire.Flags;
        id->SubFlags = wire.SubFlags;
    }
    *out = request;
    return KX_STATUS_SUCCESS;
}

// The child's callback for the whole split. In each state it sets the next state first and then
// starts a step, so that a callback finds the right state however soon it comes. A case that
// returns waits for its step; one that breaks has nothing to wait for and is scheduled again at
// the end.
void KX_SplitChildStep(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_SPLIT_WORK* work = KX_SplitWork(parent);
    // Looked up anew at each step. If the mirror has vanished, the early steps are passed over,
    // the split records a result of 0 and the command ends as an invalid parameter.
    const uint32_t handle = KX_SplitSourceHandle(work->Request);
    KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    child->Device = static_cast<uint16_t>(handle);
    child->Route = 0;
    child->DeviceKey = {static_cast<uint16_t>(handle), 0};
    child->Callback = KX_SplitChildStep;
    child->Status = KX_STATUS_SUCCESS;
    switch (child->State) {
    case KX_SPLIT_TASK_LOG:
        child->State = KX_SPLIT_DRAINED;
        if (device == nullptr) {
            break;
        }
        if (device->TaskLog != nullptr) {
            KX_ClearTaskLog(handle, 1);
        }
        KX_ClearDiskTaskLog(child);
        return;
    case KX_SPLIT_DRAINED:
        child->State = KX_SPLIT_FLUSHED;
        if (device == nullptr) {
            break;
        }
        KX_DrainLogicalDevice(child);
        return;
    case KX_SPLIT_FLUSHED:
        child->State = KX_SPLIT_SPLIT;
        if (device == nullptr) {
            break;
        }
        device->drainIoc = nullptr;
        child->Lba = 0;
        child->WorkLba = 0;
        child->SectorCount = KX_IOC_WHOLE_DEVICE;
        // Cached writes are flushed here, where a deletion discards them, because both resulting
        // arrays go on using the data. It has to happen while the source still exists with its
        // full set of members.
        KX_CacheFlushLogicalDevice(child);
        return;
    case KX_SPLIT_SPLIT: {
        // The number in the request is replaced by the current one, and NewId is emptied so that a
        // refused split does not appear to have made a remainder.
        work->Request->Number = handle;
        work->Request->NewId = KX_NullDeviceRef;
        work->Request->Result = handle != 0 ? KX_SplitLogicalDevice(work->Request) : 0;
        child->State = KX_SPLIT_SIGNED;
        const uint32_t remainder = work->Request->NewId.DeviceHandle.Internal;
        // The members of a mirror hold the same boot sector, so after the split both arrays would
        // show the same disk signature. Only the remainder's is changed, and the child is pointed
        // at that array for the step.
        if (work->Request->Result != 0 && remainder != 0) {
            child->Device = static_cast<uint16_t>(remainder);
            child->DeviceKey = {static_cast<uint16_t>(remainder), 0};
            KX_UpdateBootSectorSignature(child);
            return;
        }
        break;
    }
    case KX_SPLIT_SIGNED:
        child->State = KX_SPLIT_COMMITTED;
        // Runs after a refused split too, because the drain has held back requests that must be
        // let go either way. The remainder's routes were registered when it was installed.
        if (work->Request->Number != 0) {
            KX_RegisterLogicalDeviceRoutes(work->Request->Number);
            KX_ReleaseHeldIo(work->Request->Number);
        }
        if (work->Request->Result != 0) {
            child->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
            KX_UpdateConfig(child);
            return;
        }
        break;
    case KX_SPLIT_COMMITTED:
        // A split refused by the table operation changed nothing: it is not a success.
        KX_SplitFinish(parent, child,
                       work->Request->Result != 0 ? KX_STATUS_SUCCESS : KX_STATUS_INVALID_PARAMETER,
                       true);
        return;
    default:
        return;
    }
    KX_ScheduleCallback(child);
}

// The parent's callback, first with the lock granted and then with the child block. Both stages
// hold the lock, so each failure exit releases it.
void KX_SplitStage(KX_IOC* ioc)
{
    KX_SPLIT_WORK* work = KX_SplitWork(ioc);
    switch (ioc->State) {
    case KX_SPLIT_LOCKED: {
        const uint32_t status = KX_BuildSplitRequest(ioc, &work->Request);
        if (status != KX_STATUS_SUCCESS) {
            KX_SplitFinish(ioc, nullptr, status, true);
            return;
        }
        const KX_CORE_SPLIT_REQUEST* request = work->Request;
        // The request is checked under the lock, so that the configuration it is compared with
        // cannot be changed by another holder of that lock before the split.
        if (!KX_CheckMirrorSplitRequest(&request->Device, request->MemberCount,
                                        request->first_count, request->second_count,
                                        request->Members)) {
            KX_SplitFinish(ioc, nullptr, KX_STATUS_INVALID_PARAMETER, true);
            return;
        }
        ioc->State = KX_SPLIT_GOT_IOC;
        ioc->pChildSlot = nullptr;
        KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
        return;
    }
    case KX_SPLIT_GOT_IOC: {
        KX_IOC* child = ioc->pChildSlot;
        ioc->pChildSlot = nullptr;
        if (child == nullptr) {
            KX_SplitFinish(ioc, nullptr, KX_STATUS_NO_MEMORY, true);
            return;
        }
        child->pParent = ioc;
        child->Flags = 0;
        child->State = KX_SPLIT_TASK_LOG;
        KX_SplitChildStep(child);
        return;
    }
    default:
        return;
    }
}

} // namespace

// Only sets up the work record and asks for the lock; the command itself is read once the lock is
// held. If memory runs out here, the request is completed directly, as there is neither a record
// to free nor a lock to release.
void KX_SplitDevice(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    KX_SPLIT_WORK* work = static_cast<KX_SPLIT_WORK*>(KX_MALLOC(sizeof(KX_SPLIT_WORK)));
    if (work == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = ioc->ReturnState;
        ioc->Callback = ioc->pSavedCallback;
        KX_ScheduleCallback(ioc);
        return;
    }
    // Clearing the record makes Request null, which KX_SplitFinish relies on when the command is
    // refused before a request is built.
    std::memset(work, 0, sizeof(*work));
    work->CallerRecord = ioc->pReadConfigStruct;
    ioc->pReadConfigStruct = work;
    ioc->Callback = KX_SplitStage;
    ioc->State = KX_SPLIT_LOCKED;
    KX_GetConfigWriteLock(ioc, 1);
}
