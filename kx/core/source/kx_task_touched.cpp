// Touched-map clearing and task time-outs. A periodic machine on one IOC of its own wakes up
// about every ten minutes: it first ends one drain or shutdown wait that has lasted too long,
// and otherwise clears the touched map of one device under the configuration write lock
// (drained, its cache and its member drives' caches flushed first, so the data behind every
// bit is on every member's medium). Shutdown and the end of a transform clear maps without
// the drain, their callers having quiesced already.

#include <atomic>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_services.h"
#include "kx_tunables.h"

uint32_t KX_TouchedMapLoopCounter;

namespace {

constexpr uint32_t KX_TOUCHED_STATE_GET_IOC = 1;
constexpr uint32_t KX_TOUCHED_STATE_LOCKED = 2;
constexpr uint32_t KX_TOUCHED_STATE_DRAINED = 3;
constexpr uint32_t KX_TOUCHED_STATE_FLUSHED = 4;
constexpr uint32_t KX_TOUCHED_STATE_DRIVE_FLUSHED = 5;
constexpr uint32_t KX_TOUCHED_STATE_CLEARED = 6;

// A stopped core leaves the machine dormant until the RESTART starts it again.
bool KX_TouchedMapsDormant(KX_IOC* ioc)
{
    if (KX_CoreStopped == 1) {
        ioc->Status = KX_STATUS_SHUTDOWN;
        return true;
    }
    return false;
}

uint32_t KX_Elapsed(uint32_t startTick)
{
    return static_cast<uint32_t>(static_cast<int32_t>(KX_Ticks - startTick) / 10);
}

// Ends the first wait that has lasted too long; true when one was ended.
bool KX_CheckTaskTimeout(void)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        KX_IOC* drain = device != nullptr ? device->drainIoc : nullptr;
        if (drain != nullptr && KX_TaskWaitTimedOut(drain->StartTick)) {
            // The fast path's last end may take the block at the same moment: whoever takes
            // it calls it. Once the mark is forgotten, an end that took it counts nothing.
            KX_NVMeLockFastDrain(handle);
            KX_NVMeForgetFastPath(handle);
            drain = std::atomic_ref<KX_IOC*>(device->drainIoc).exchange(nullptr);
            KX_NVMeUnlockFastDrain(handle);
            if (drain == nullptr) {
                continue;
            }
            KX_Trace("KX_CheckTaskTimeout: Logical Device %d - DrainIO timeout - %d\n", handle,
                     KX_Elapsed(drain->StartTick));
            std::atomic_ref<uint32_t> control(device->TaskControl);
            control.fetch_and(~KX_TASK_CONTROL_DRAINING);
            control.fetch_or(KX_TASK_CONTROL_TIMED_OUT);
            drain->Callback(drain);
            return true;
        }
    }
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        KX_IOC* chain = device != nullptr ? device->ShutdownIoc : nullptr;
        if (chain != nullptr && KX_TaskWaitTimedOut(chain->StartTick)) {
            KX_Trace("KX_CheckTaskTimeout: Logical Device %d - shutdown timeout - %d\n", handle,
                     KX_Elapsed(chain->StartTick));
            device->TaskControl |= KX_TASK_CONTROL_TIMED_OUT;
            device->ShutdownIoc = nullptr;
            KX_ScheduleCallbackShutdownIoc(chain);
            return true;
        }
    }
    return false;
}

// Points a child at the whole of a device for a bitmap change.
void KX_AimAtDevice(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device)
{
    child->pLogicalDevice = device;
    child->Device = device->Id.DeviceHandle.Internal;
    child->Route = 0;
    child->DeviceKey = {device->Id.DeviceHandle.Internal, 0};
    child->Lba = 0;
    child->WorkLba = 0;
    child->SectorCount = KX_IOC_WHOLE_DEVICE;
    child->SavedWorkLba = 0;
    child->SavedCount = KX_IOC_WHOLE_DEVICE;
    child->Flags3 = KX_IOC_FLAG3_CACHED_DEVICE | KX_IOC_FLAG3_CLEAR_BITMAP;
}

void KX_EnterWithChild(KX_IOC* ioc, KX_IOC_CALLBACK granted)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_TOUCHED_STATE_GET_IOC;
    ioc->Callback = granted;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

KX_IOC* KX_TakeChild(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    child->pParent = ioc;
    child->Status = KX_STATUS_SUCCESS;
    return child;
}

void KX_EndChildAndResume(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_FreeIocBuffers(child);
    KX_FreeIoc(child);
    KX_ResumeTaskCaller(ioc);
}

// ---------------------------------------------------------------------------------------
// One device, under the lock

void KX_ClearTouchedMapDoneGetIoc(KX_IOC* ioc);
void KX_ClearTouchedMapDoneLock(KX_IOC* child);
void KX_ClearTouchedMapDoneDrain(KX_IOC* child);
void KX_ClearTouchedMapDoneFlush(KX_IOC* child);
void KX_ClearTouchedMapDoneDriveFlush(KX_IOC* child);
void KX_ClearTouchedMapDoneClear(KX_IOC* child);

void KX_ClearTouchedMapUnlock(KX_IOC* child)
{
    KX_ReleaseConfigWriteLock(child, __LINE__);
    KX_EndChildAndResume(child);
}

void KX_ClearTouchedMapDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = KX_TakeChild(ioc);
    child->State = KX_TOUCHED_STATE_LOCKED;
    child->Callback = KX_ClearTouchedMapDoneLock;
    child->LockLine = __LINE__;
    // Queued behind any holder, its own ancestors too: the clearing is never part of another
    // change.
    KX_GetConfigWriteLock(child, 1);
}

void KX_ClearTouchedMapDoneLock(KX_IOC* child)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_NextRedundantLogicalDevice();
    if (device == nullptr) {
        KX_ClearTouchedMapUnlock(child);
        return;
    }
    KX_AimAtDevice(child, device);
    if (device->Activity == KX_TASK_STATUS_RUNNING || device->TaskKind == KX_TASK_COPY ||
        KX_BitmapTestRange(child) == 0 || (device->Options & KX_OPTION_BITMAP_DIRTY) != 0) {
        KX_ClearTouchedMapUnlock(child);
        return;
    }
    child->State = KX_TOUCHED_STATE_DRAINED;
    child->Callback = KX_ClearTouchedMapDoneDrain;
    KX_DrainLogicalDevice(child);
}

void KX_ClearTouchedMapDoneDrain(KX_IOC* child)
{
    child->State = KX_TOUCHED_STATE_FLUSHED;
    child->Callback = KX_ClearTouchedMapDoneFlush;
    child->Lba = 0;
    child->WorkLba = 0;
    child->SectorCount = KX_IOC_WHOLE_DEVICE;
    KX_CacheFlushLogicalDevice(child);
}

void KX_ClearTouchedMapDoneFlush(KX_IOC* child)
{
    if (child->Status != KX_STATUS_SUCCESS) {
        // Dirty data that could not be written still differs on the members: its bits stay.
        child->State = KX_TOUCHED_STATE_CLEARED;
        child->Callback = KX_ClearTouchedMapDoneClear;
        KX_ScheduleCallback(child);
        return;
    }
    child->PieceCount = 0;
    child->SavedFlags = child->Flags;
    child->RawOptionWord = child->pLogicalDevice->Id.DeviceHandle.Internal;
    KX_ClearTouchedMapDoneDriveFlush(child);
}

// The member drives one after the other (PieceCount walks the elements, RawOptionWord keeps
// the device's handle), then the bits. What the device wrote since its bits were set may
// still sit in a drive's volatile cache, which a power failure empties, leaving the copies
// apart in a region the bitmap would call clean: a drive that fails its flush leaves the bits
// set, for the next round. The write lock held keeps the device in its slot meanwhile.
void KX_ClearTouchedMapDoneDriveFlush(KX_IOC* child)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[child->RawOptionWord];
    if (child->Status == KX_STATUS_SUCCESS) {
        const KX_CORE_PHYSICAL_DEVICE* disk =
            KX_NextMemberDriveToFlush(device, false, &child->PieceCount);
        if (disk != nullptr) {
            child->State = KX_TOUCHED_STATE_DRIVE_FLUSHED;
            child->Callback = KX_ClearTouchedMapDoneDriveFlush;
            KX_SendDriveFlush(child, disk);
            return;
        }
    }
    child->Flags = child->SavedFlags;
    KX_AimAtDevice(child, device);
    child->State = KX_TOUCHED_STATE_CLEARED;
    child->Callback = KX_ClearTouchedMapDoneClear;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_ScheduleCallback(child);
        return;
    }
    KX_SetLogicalBitmap(child);
}

void KX_ClearTouchedMapDoneClear(KX_IOC* child)
{
    const uint32_t handle = child->pLogicalDevice->Id.DeviceHandle.Internal;
    KX_RegisterLogicalDeviceRoutes(handle);
    KX_ReleaseHeldIo(handle);
    KX_ClearTouchedMapUnlock(child);
}

// ---------------------------------------------------------------------------------------
// Clearing without drain or flush

void KX_FastClearDoneGetIoc(KX_IOC* ioc);
void KX_FastClearDoneClear(KX_IOC* child);

void KX_FastClearDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = KX_TakeChild(ioc);
    KX_CORE_LOGICAL_DEVICE* device = KX_NextRedundantLogicalDevice();
    if (device == nullptr || device->Activity == KX_TASK_STATUS_RUNNING) {
        KX_EndChildAndResume(child);
        return;
    }
    KX_AimAtDevice(child, device);
    KX_Trace("KX_FastClearTouchedMaps: Call  KX_SetLogicalBitmap - pIoc = %x\n", child);
    child->Callback = KX_FastClearDoneClear;
    KX_SetLogicalBitmap(child);
}

void KX_FastClearDoneClear(KX_IOC* child)
{
    KX_EndChildAndResume(child);
}

void KX_TransformClearDoneGetIoc(KX_IOC* ioc);
void KX_TransformClearNext(KX_IOC* child);

// The IOC's device, its partner and its Copy link device, in turn.
KX_CORE_LOGICAL_DEVICE* KX_TransformClearDevice(KX_IOC* ioc, uint32_t step)
{
    const uint32_t handle = ioc->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    KX_CORE_LOGICAL_DEVICE* device =
        handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
    if (device == nullptr) {
        return nullptr;
    }
    switch (step) {
    case 0:
        return device;
    case 1:
        return device->Partner;
    case 2:
        return device->CopyPartner;
    default:
        return nullptr;
    }
}

// The boot found dirty regions in the bitmap (Options bit 0x4) and no Check Bitmap has checked
// them since: a task resumed after the power failure from its logged position never looked at
// the rows behind it, which writes before the failure may have left apart. Unless the task is
// that check, the bits stay for the Check Bitmap that follows it.
bool KX_BitsAwaitCheck(KX_IOC* ioc)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_TransformClearDevice(ioc, 0);
    if (device == nullptr || device->TaskKind == KX_TASK_CHECK_BITMAP) {
        return false;
    }
    for (uint32_t step = 0; step < 3; ++step) {
        const KX_CORE_LOGICAL_DEVICE* d = KX_TransformClearDevice(ioc, step);
        if (d != nullptr && (d->Options & KX_OPTION_BITMAP_DIRTY) != 0) {
            return true;
        }
    }
    return false;
}

void KX_TransformClearDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = KX_TakeChild(ioc);
    child->RawOptionWord = KX_BitsAwaitCheck(ioc) ? 3 : 0;
    KX_TransformClearNext(child);
}

// RawOptionWord: the device in turn (low byte), and whether its member drives are being
// flushed. A region is clean only once its data is on every member's medium: what the task
// wrote may still be in a drive's volatile cache, which a power failure empties, so the drives
// are flushed before the bits go. A drive that fails its flush leaves the device's bits set.
constexpr uint32_t KX_CLEAR_FLUSHING = 0x100;

void KX_TransformClearNext(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if ((child->RawOptionWord & KX_CLEAR_FLUSHING) != 0) {
        KX_CORE_LOGICAL_DEVICE* device =
            KX_TransformClearDevice(ioc, (child->RawOptionWord & 0xFF) - 1);
        const KX_CORE_PHYSICAL_DEVICE* disk =
            device != nullptr && child->Status == KX_STATUS_SUCCESS
                ? KX_NextMemberDriveToFlush(device, false, &child->PieceCount)
                : nullptr;
        if (disk != nullptr) {
            KX_SendDriveFlush(child, disk);
            return;
        }
        child->RawOptionWord &= ~KX_CLEAR_FLUSHING;
        child->Flags = child->SavedFlags;
        if (device != nullptr && child->Status == KX_STATUS_SUCCESS) {
            KX_AimAtDevice(child, device);
            child->Callback = KX_TransformClearNext;
            KX_SetLogicalBitmap(child);
            return;
        }
    }
    while ((child->RawOptionWord & 0xFF) < 3) {
        KX_CORE_LOGICAL_DEVICE* device = KX_TransformClearDevice(ioc, child->RawOptionWord & 0xFF);
        child->RawOptionWord += 1;
        if (device != nullptr && device->Bitmap != nullptr) {
            child->RawOptionWord |= KX_CLEAR_FLUSHING;
            child->PieceCount = 0;
            child->SavedFlags = child->Flags;
            child->Status = KX_STATUS_SUCCESS;
            child->Callback = KX_TransformClearNext;
            KX_ScheduleCallback(child);
            return;
        }
    }
    KX_EndChildAndResume(child);
}

} // namespace

bool KX_TaskWaitTimedOut(uint32_t startTick)
{
    return KX_Elapsed(startTick) > KX_TASK_WAIT_TIMEOUT;
}

void KX_ClearTouchedMapsStart(KX_IOC* ioc)
{
    if (KX_TouchedMapsDormant(ioc)) {
        return;
    }
    ioc->Callback = KX_ClearTouchedMapsDelayLoop;
    KX_ScheduleCallback(ioc);
}

void KX_ClearTouchedMapsDelayLoop(KX_IOC* ioc)
{
    if (KX_TouchedMapsDormant(ioc)) {
        return;
    }
    if (KX_TouchedMapLoopCounter != 0) {
        KX_TouchedMapLoopCounter -= 1;
        ioc->Callback = KX_ClearTouchedMapsDelayLoop;
    } else {
        KX_TouchedMapLoopCounter = KX_TOUCHED_MAP_LOOPS;
        ioc->Callback = KX_ClearTouchedMapsDone;
    }
    KX_DelayIoc(ioc, KX_TouchedMapDelay);
}

void KX_ClearTouchedMapsDone(KX_IOC* ioc)
{
    if (KX_TouchedMapsDormant(ioc)) {
        return;
    }
    ioc->Callback = KX_ClearTouchedMapsStart;
    if (KX_CheckTaskTimeout() || KX_RescanActive != 0) {
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_ClearTouchedMapOfDevice(ioc);
}

void KX_ClearTouchedMapOfDevice(KX_IOC* ioc)
{
    KX_EnterWithChild(ioc, KX_ClearTouchedMapDoneGetIoc);
}

void KX_FastClearTouchedMaps(KX_IOC* ioc)
{
    KX_EnterWithChild(ioc, KX_FastClearDoneGetIoc);
}

void KX_ClearTouchedMapsOfTransform(KX_IOC* ioc)
{
    KX_EnterWithChild(ioc, KX_TransformClearDoneGetIoc);
}
