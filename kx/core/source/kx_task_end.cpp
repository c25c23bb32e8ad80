// The end of a task's pair: the partner of a finished task takes the device's place, a removed
// task leaves the device as it was, and a Copy pair comes apart. Each registers the routes of
// the handles again before the I/O held meanwhile goes out through them.
//
// All of it runs under the configuration write lock of the task's end, after the whole device
// has been drained.
#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task.h"

namespace {

// A masked key of 0 falls back to the plain Device number, so blocks addressed either way reach
// the same slot. The last mask keeps the result between 0 and 255.
uint32_t KX_HandleOfIoc(const KX_IOC* ioc)
{
    const uint32_t key = ioc->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    return (key != 0 ? key : ioc->Device) & 0xFF;
}

// One bad element is enough. A device with no spans or no columns has nothing to test and counts
// as healthy.
bool KX_AnyElementUnhealthy(const KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            if ((KX_Element(device, span, column)->Flags & KX_ELEMENT_UNUSABLE_HEALTH) != 0) {
                return true;
            }
        }
    }
    return false;
}

// A device with no task: what its elements say of its state.
void KX_SetStateFromElements(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_ClearElementMarks(device);
    device->State = KX_LD_STATE_NORMAL;
    if (KX_IsLogicalDeviceDegraded(device)) {
        device->State = KX_LD_STATE_CRITICAL;
    }
    // The failed test comes last so that OFFLINE replaces CRITICAL when both tests hold.
    if (KX_IsLogicalDeviceFailed(device)) {
        device->State = KX_LD_STATE_OFFLINE;
    }
}

// The task fields every plain device has cleared.
void KX_ResetTaskFields(KX_CORE_LOGICAL_DEVICE* device)
{
    // The pointers are dropped here, not freed: a caller must have released or handed over the
    // transform structure and the partner first. State becomes NORMAL and StartIo a failing route,
    // so the caller has to work out the real state and register the routes afterwards. TaskControl
    // is wiped too, and a bit that must survive has to be set again after this call.
    device->TransformFlags = 0;
    device->ProtectSectorCount = 0;
    device->StartIo = KX_RouteFailSlot;
    device->Partner = nullptr;
    device->ProtectFirstSector = 0;
    device->TaskKind = KX_TASK_NOT_ACTIVE;
    device->LevelMapIo = nullptr;
    device->TransformStruct = nullptr;
    device->TaskControl = 0;
    device->State = KX_LD_STATE_NORMAL;
    device->Progress = 0;
}

// Dedicated spares of the old device that can still serve the new one.
void KX_CarrySpares(KX_CORE_LOGICAL_DEVICE* to, const KX_CORE_LOGICAL_DEVICE* from)
{
    to->SpareCount = 0;
    // Volumes and RAID 0 take no spares, and a device without a spare array has nowhere to put
    // them. The count is already 0 by then.
    if (to->base_type == KX_LEVEL_VOLUME || KX_IsRaid0(to) || to->Spares == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < from->SpareCount && i < from->SpareCapacity; ++i) {
        if (to->SpareCount >= to->SpareCapacity) {
            return;
        }
        const KX_CORE_DEVICE_ID* spare = &from->Spares[i];
        // A spare that the task has built into the new layout is now a member, and listing it as a
        // spare as well would offer the same disk twice.
        if (KX_IsMemberOfLogicalDevice(to, spare)) {
            continue;
        }
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(spare->DeviceID);
        if (disk == nullptr ||
            (disk->State != KX_PD_STATE_ONLINE && disk->State != KX_PD_STATE_SMART_ERROR)) {
            continue;
        }
        to->Spares[to->SpareCount] = *spare;
        to->SpareCount += 1;
    }
}

// Does not free the transform structure: the source and the target of a Copy point at the same
// one, so KX_FreeTransformPair settles that before it calls here for each side. The state is
// worked out after KX_ResetTaskFields, which would otherwise overwrite it with NORMAL.
void KX_ReleaseCopyDevice(KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
    KX_ClearTaskLog(handle, 1);
    KX_ZeroTaskLogsOfDevice(handle);
    device->TaskStatus = KX_TASK_STATUS_COMPLETED;
    KX_ResetTaskFields(device);
    device->PairedStartIo = KX_RouteFailSlot;
    device->CopyPartner = nullptr;
    device->CopyTargetHandle = 0;
    device->CopyRequestFlags = 0;
    device->CopyRange[0] = 0;
    device->CopyRange[1] = 0;
    device->SourceId = 0;
    device->TargetId = 0;
    KX_SetStateFromElements(device);
    KX_SetLogicalDeviceIoRoutines(device);
}

} // namespace

void KX_TransformUpdateDriver(uint32_t handle, uint32_t status)
{
    handle &= 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_CORE_LOGICAL_DEVICE* partner = device != nullptr ? device->Partner : nullptr;
    if (partner == nullptr) {
        return;
    }
    // TaskKind may already have been cleared, in which case the saved kind still tells which rules
    // apply below.
    const uint32_t kind =
        device->TaskKind != KX_TASK_NOT_ACTIVE ? device->TaskKind : device->SavedTaskKind;
    KX_ClearTaskLog(handle, 1);
    // Both values are taken before the definition is copied and the task fields are reset, since
    // either step can replace them. The map routine is put back later, and an earlier CRITICAL
    // state is carried over.
    const KX_LD_MAP_ROUTINE partnerMap = partner->MapIo;
    const uint32_t partnerState = partner->State;

    if (kind == KX_TASK_CREATE || kind == KX_TASK_ZERO) {
        // The partner takes the device's definition; a bitmap of its own would be lost in it.
        if (partner->Bitmap != nullptr && partner->Bitmap != device->Bitmap) {
            KX_FreeLogicalBitmap(partner);
        }
        // The copy would leave both devices pointing at the same stripe locks, so the partner's
        // own pointer is kept across it. For a parity device the locks are then moved over and the
        // old pointer is cleared, which leaves them one owner.
        KX_NVME_STRIPE_BUCKET* ownLocks = partner->NvmeStripeLocks;
        KX_CopyLogicalDevice(partner, device);
        partner->NvmeStripeLocks = ownLocks;
    }
    if (device->RaidClass == KX_RAID_CLASS_PARITY && device->NvmeStripeLocks != nullptr) {
        partner->NvmeStripeLocks = device->NvmeStripeLocks;
        device->NvmeStripeLocks = nullptr;
    }
    if (status == KX_STATUS_SUCCESS) {
        // A status of REMOVED is the outcome of a request and must not be turned into COMPLETED.
        if (partner->TaskStatus != KX_TASK_STATUS_REMOVED) {
            partner->TaskStatus = KX_TASK_STATUS_COMPLETED;
        }
        if (kind == KX_TASK_ZERO) {
            partner->Options &= ~KX_OPTION_HIDDEN;
        }
    }
    // Reconstruct writes stay on while the bitmap is still dirty. A Check Bitmap settles that, so
    // it clears this option and the dirty mark; any other kind clears the option when the mark is
    // not set.
    if (kind == KX_TASK_CHECK_BITMAP || (partner->Options & KX_OPTION_BITMAP_DIRTY) == 0) {
        partner->Options &= ~KX_OPTION_RECONSTRUCT_WRITES;
    }
    if (kind == KX_TASK_CHECK_BITMAP) {
        partner->Options &= ~KX_OPTION_BITMAP_DIRTY;
    }
    if (status == KX_STATUS_SUCCESS && (kind == KX_TASK_TRANSFORM || kind == KX_TASK_CREATE ||
                                        kind == KX_TASK_CHECK || kind == KX_TASK_RESTORE)) {
        partner->Options &= ~KX_OPTION_NOT_INITIALISED;
    }

    KX_ResetTaskFields(partner);
    partner->MapIo = partnerMap;
    partner->HoldQueue = {nullptr, nullptr};
    partner->HoldCount = 0;
    partner->TaskCounter = device->TaskCounter;
    if (kind == KX_TASK_RESTORE && partner->base_type == KX_LEVEL_MIRROR) {
        partner->PreferredElement = device->PreferredElement;
    }
    // A block waiting for the shutdown moves to the device that survives. The remove bit is set
    // after KX_ResetTaskFields, which would have wiped it, and it is carried when there is such a
    // block.
    if (device->ShutdownIoc != nullptr) {
        if ((device->TaskControl & KX_TASK_CONTROL_REMOVE) != 0) {
            partner->TaskControl = KX_TASK_CONTROL_REMOVE;
        }
        partner->ShutdownIoc = device->ShutdownIoc;
        device->ShutdownIoc = nullptr;
    }
    KX_CarrySpares(partner, device);
    KX_ClearElementMarks(partner);
    // The reset left NORMAL, so an earlier CRITICAL state or an unusable element raises it again.
    // OFFLINE is tested last and wins.
    if (partnerState == KX_LD_STATE_CRITICAL || KX_AnyElementUnhealthy(partner)) {
        partner->State = KX_LD_STATE_CRITICAL;
    }
    if (KX_IsLogicalDeviceFailed(partner)) {
        partner->State = KX_LD_STATE_OFFLINE;
    }

    // The pair is unlinked before the old device is torn down, so nothing reached through the old
    // device leads to the partner that lives on.
    device->Partner = nullptr;
    KX_FreeLogicalTransformStruct(device);
    // A bitmap both devices share now belongs to the partner. Just a separate one is freed, and
    // the pointer is cleared before the old device itself is freed.
    if (device->Bitmap != nullptr && device->Bitmap != partner->Bitmap) {
        KX_FreeLogicalBitmap(device);
    }
    // The I/O held during the last drain goes to the new device.
    partner->HoldQueue = device->HoldQueue;
    partner->HoldCount = device->HoldCount;
    device->HoldQueue = {nullptr, nullptr};
    device->HoldCount = 0;

    KX_Trace("KX_TransformUpdateDriver: Free p_src_core_logical_device %x\n", device);
    // The slot must hold the partner before the routes are registered, because the registration
    // goes by handle.
    KX_LogicalDevices[handle] = partner;
    device->Bitmap = nullptr;
    KX_FreeLogicalDevice(device);
    KX_RegisterLogicalDeviceRoutes(handle);
    KX_ReleaseHeldIo(handle);
}

// Undoes the pair in favour of the old device: the partner is discarded and the device becomes a
// plain one with its state read from its elements. The block's callback is scheduled even when the
// slot is empty, so the task's end can go on.
void KX_RemoveTransformUpdateDriver(KX_IOC* ioc)
{
    const uint32_t handle = KX_HandleOfIoc(ioc);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device != nullptr) {
        KX_Trace("KX_RemoveTransformUpdateDriver: Logical device %d Free TaskLog %x\n", handle,
                 device->TaskLog);
        KX_FreeLogicalTransformStruct(device);
        KX_ClearTaskLog(handle, 1);
        KX_ZeroTaskLogsOfDevice(handle);
        KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
        device->Partner = nullptr;
        if (partner != nullptr) {
            // The partner may share the device's bitmap. A separate one is freed, and the pointer
            // is cleared so that freeing the partner cannot take the device's bitmap with it.
            if (partner->Bitmap != nullptr && partner->Bitmap != device->Bitmap) {
                KX_FreeLogicalBitmap(partner);
            }
            partner->Bitmap = nullptr;
            KX_FreeLogicalDevice(partner);
        }
        if (device->TaskStatus != KX_TASK_STATUS_REMOVED) {
            device->TaskStatus = KX_TASK_STATUS_COMPLETED;
        }
        KX_ResetTaskFields(device);
        KX_SetStateFromElements(device);
        KX_RegisterLogicalDeviceRoutes(handle);
        KX_SetLogicalDeviceIoRoutines(device);
        KX_ReleaseHeldIo(handle);
    }
    KX_ScheduleCallback(ioc);
}

// Runs after the settle delay that KX_TransformEndPair puts before a removal. The callback parked
// there has to be restored first, or the removal would schedule this function again.
void KX_TransformRemoveCallback(KX_IOC* ioc)
{
    ioc->Callback = ioc->pSavedCallback;
    KX_RemoveTransformUpdateDriver(ioc);
}

void KX_FreeTransformPair(uint32_t handle)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    if (device == nullptr) {
        return;
    }
    // Both handles are looked up before anything is released, since KX_ReleaseCopyDevice clears
    // the two ids. A handle of 0 stands for no device.
    const uint32_t sourceHandle =
        device->SourceId != 0 ? KX_FindLogicalDeviceById(device->SourceId) : 0;
    const uint32_t targetHandle =
        device->TargetId != 0 ? KX_FindLogicalDeviceById(device->TargetId) : 0;
    KX_CORE_LOGICAL_DEVICE* source = sourceHandle != 0 ? KX_LogicalDevices[sourceHandle] : nullptr;
    KX_CORE_LOGICAL_DEVICE* target = targetHandle != 0 ? KX_LogicalDevices[targetHandle] : nullptr;
    if (target == source) {
        target = nullptr;
    }
    if (source != nullptr) {
        KX_FreeLogicalTransformStruct(source);
        KX_CORE_LOGICAL_DEVICE* partner = source->Partner;
        source->Partner = nullptr;
        if (partner != nullptr) {
            // The structure was shared and has just been freed through the source, so the partner
            // and the target merely drop their pointers to it.
            partner->TransformStruct = nullptr;
            KX_FreeLogicalDevice(partner);
        }
        KX_ReleaseCopyDevice(source);
    }
    if (target != nullptr) {
        target->TransformStruct = nullptr;
        // The link between the two sides is cut here, so the task's last KX_SetActivity can no
        // longer reach the target through the source. Without this the target would go on counting
        // as running.
        target->Activity = 0;
        KX_ReleaseCopyDevice(target);
        target->Options &= ~KX_OPTION_NOT_INITIALISED;
    }
    if (sourceHandle != 0) {
        KX_RegisterLogicalDeviceRoutes(sourceHandle);
    }
    if (targetHandle != 0 && targetHandle != sourceHandle) {
        KX_RegisterLogicalDeviceRoutes(targetHandle);
    }
    if (sourceHandle != 0) {
        KX_ReleaseHeldIo(sourceHandle);
    }
    if (targetHandle != 0 && targetHandle != sourceHandle) {
        KX_ReleaseHeldIo(targetHandle);
    }
}

// Takes the Copy pair apart for KX_TransformEndCopy and then resumes the block, whose state and
// callback must be set beforehand.
void KX_TransformFailCleanup(KX_IOC* ioc)
{
    KX_FreeTransformPair(KX_HandleOfIoc(ioc));
    KX_ScheduleCallback(ioc);
}
