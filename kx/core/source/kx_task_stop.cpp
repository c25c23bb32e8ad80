// Stopping, pausing and ending tasks. A running task or scan step cannot be cut off in the
// middle of a region: whoever needs the device quiet sets a request flag and waits on the
// device's ShutdownIoc chain, which the task engine or the scan releases at its next safe
// point. A task that does not run is ended here directly, under the configuration write lock.

#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

// 1 once all tasks were shut down for a shutdown or rescan, until the restart chain.
uint32_t KX_AllTasksShutdown;

namespace {

// The same Flags3 bit asks a stop to wait until the task has gone.
constexpr uint32_t KX_IOC_FLAG3_WAIT_FOR_STOP = KX_IOC_FLAG3_UNDER_PARENT_LOCK;

constexpr uint32_t KX_END_TASK_STATE_GET_IOC = 1;
constexpr uint32_t KX_END_TASK_STATE_LOCKED = 2;
constexpr uint32_t KX_END_TASK_STATE_DRAINED = 3;
constexpr uint32_t KX_END_TASK_STATE_REMOVED = 4;

// Handle of the IOC's device key, without the parity-key bit.
uint32_t KX_StopHandle(const KX_IOC* ioc)
{
    const uint32_t key = ioc->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    return key != 0 ? key : ioc->Device & KX_DEVICE_KEY_HANDLE_MASK;
}

void KX_AppendShutdownWaiter(KX_CORE_LOGICAL_DEVICE* device, KX_IOC* ioc)
{
    ioc->pWaitNext = nullptr;
    ioc->StartTick = KX_Ticks;
    if (device->ShutdownIoc == nullptr) {
        device->ShutdownIoc = ioc;
        return;
    }
    KX_IOC* last = device->ShutdownIoc;
    while (last->pWaitNext != nullptr) {
        last = last->pWaitNext;
    }
    last->pWaitNext = ioc;
}

void KX_StopCallBack(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    KX_ScheduleCallback(ioc);
}

uint16_t KX_RemovedEventOf(uint32_t kind)
{
    switch (kind) {
    case KX_TASK_TRANSFORM:
        return KX_EVENT_TASK_REMOVED_TRANSFORM;
    case KX_TASK_CHECK:
    case KX_TASK_CHECK_BITMAP:
        return KX_EVENT_TASK_REMOVED_CHECK;
    case KX_TASK_RESTORE:
        return KX_EVENT_TASK_REMOVED_RESTORE;
    case KX_TASK_CREATE:
    case KX_TASK_ZERO:
        return KX_EVENT_TASK_REMOVED_CREATE;
    case KX_TASK_COPY:
        return KX_EVENT_TASK_REMOVED_COPY;
    default:
        return 0;
    }
}

// A Transform whose partner keeps the geometry ends; one that changes it only pauses.
bool KX_StopRemoves(const KX_CORE_LOGICAL_DEVICE* device)
{
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (device->TaskKind == KX_TASK_COPY) {
        return true;
    }
    if (device->TaskKind != KX_TASK_TRANSFORM && device->first_count * device->second_count ==
                                                     partner->first_count * partner->second_count) {
        return true;
    }
    const uint32_t compare = KX_CompareLogicalDevices(device, partner);
    return compare == KX_LD_COMPARE_SAME || compare == KX_LD_COMPARE_MEMBER_HANDLE;
}

void KX_EndTaskDoneGetIoc(KX_IOC* ioc);
void KX_EndTaskDoneLock(KX_IOC* child);
void KX_EndTaskDoneDrain(KX_IOC* child);
void KX_EndTaskDoneRemove(KX_IOC* child);

void KX_EndTaskDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    child->pParent = ioc;
    child->Device = ioc->Device;
    child->DeviceKey = ioc->DeviceKey;
    child->DeviceKey.Internal = static_cast<uint16_t>(KX_StopHandle(ioc));
    // A caller inside its own configuration change already holds the lock: the machine is
    // not made to wait for itself, and leaves the lock to its holder.
    child->RawOptionWord = KX_OwnsConfigWriteLock(ioc) ? 0 : 1;
    child->State = KX_END_TASK_STATE_LOCKED;
    child->Callback = KX_EndTaskDoneLock;
    if (child->RawOptionWord == 0) {
        KX_ScheduleCallback(child);
        return;
    }
    child->LockLine = __LINE__;
    KX_GetConfigWriteLock(child, 1);
}

void KX_EndTaskDoneLock(KX_IOC* child)
{
    KX_CORE_LOGICAL_DEVICE* owner = KX_GetTransformOwner(KX_StopHandle(child));
    if (owner != nullptr) {
        child->DeviceKey.Internal = owner->Id.DeviceHandle.Internal;
        child->Device = owner->Id.DeviceHandle.Internal;
    }
    child->State = KX_END_TASK_STATE_DRAINED;
    child->Callback = KX_EndTaskDoneDrain;
    KX_DrainLogicalDevice(child);
}

void KX_EndTaskDoneDrain(KX_IOC* child)
{
    const uint32_t handle = KX_StopHandle(child);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    child->State = KX_END_TASK_STATE_REMOVED;
    child->Callback = KX_EndTaskDoneRemove;
    if (device == nullptr) {
        KX_ScheduleCallback(child);
        return;
    }
    KX_ClearTaskLog(handle, 1);
    if (device->TaskKind == KX_TASK_COPY) {
        KX_TransformFailCleanup(child);
        return;
    }
    KX_RemoveTransformUpdateDriver(child);
}

void KX_EndTaskDoneRemove(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    const uint32_t handle = KX_StopHandle(child);
    if (KX_LogicalDevices[handle & 0xFF] != nullptr) {
        KX_RegisterLogicalDeviceRoutes(handle);
        KX_ReleaseHeldIo(handle);
    }
    if (child->RawOptionWord == 1) {
        KX_ReleaseConfigWriteLock(child, __LINE__);
    }
    KX_FreeIoc(child);
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_StopCallBack(ioc, KX_STATUS_SUCCESS);
}

} // namespace

void KX_ShutdownLogicalDeviceTask(KX_IOC* ioc, uint32_t keepTaskLog)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetTransformOwner(KX_StopHandle(ioc));
    if (device == nullptr) {
        KX_StopCallBack(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    device->TaskControl |= KX_TASK_CONTROL_SCAN_PAUSED;
    if (device->Activity == KX_TASK_STATUS_SCANNING) {
        // The scan step releases the chain when it ends.
        KX_AppendShutdownWaiter(device, ioc);
        return;
    }
    if (device->Partner == nullptr || device->TransformStruct == nullptr ||
        device->TaskStatus != KX_TASK_STATUS_RUNNING) {
        KX_StopCallBack(ioc, KX_STATUS_SUCCESS);
        return;
    }
    if (KX_CoreStopped != 0 && device->TransformStruct->PaceState == KX_PACE_DELAYED) {
        // The task sleeps in its pacing delay and waits for the core itself.
        device->TaskControl |= KX_TASK_CONTROL_IN_DELAY;
        KX_StopCallBack(ioc, KX_STATUS_SUCCESS);
        return;
    }
    if ((device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) == 0 || device->ShutdownIoc == nullptr) {
        device->TaskControl |=
            keepTaskLog == 1 ? KX_TASK_CONTROL_SHUTDOWN_KEEP_LOG : KX_TASK_CONTROL_SHUTDOWN;
    }
    KX_AppendShutdownWaiter(device, ioc);
}

void KX_StopTask(KX_IOC* ioc)
{
    const uint32_t handle = KX_StopHandle(ioc);
    KX_CORE_LOGICAL_DEVICE* device = KX_GetTransformOwner(handle);
    if (device == nullptr) {
        KX_StopCallBack(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    if (device->TaskKind == KX_TASK_NOT_ACTIVE && device->Partner == nullptr) {
        KX_StopCallBack(ioc, KX_STATUS_ERROR);
        return;
    }
    ioc->Status = KX_STATUS_SUCCESS;
    if (device->Partner != nullptr && device->Activity == KX_TASK_STATUS_RUNNING) {
        const bool remove = KX_StopRemoves(device);
        device->TaskControl |= remove ? KX_TASK_CONTROL_REMOVE : KX_TASK_CONTROL_PAUSE;
        if ((ioc->Flags3 & KX_IOC_FLAG3_WAIT_FOR_STOP) == 0) {
            KX_ScheduleCallback(ioc);
            return;
        }
        if (remove && device->SavedTaskKind == KX_TASK_RESTORE) {
            device->TaskControl |= KX_TASK_CONTROL_RESTORE_REMOVED;
        }
        KX_AppendShutdownWaiter(device, ioc);
        return;
    }
    if (device->Partner != nullptr && device->Activity == 0 &&
        device->TaskKind == KX_TASK_TRANSFORM) {
        // A Transform that does not run cannot be ended here: its data is half moved.
        KX_StopCallBack(ioc, KX_STATUS_ERROR);
        return;
    }
    const uint32_t kind = device->TaskKind;
    const uint32_t owner = device->Id.DeviceHandle.Internal;
    ioc->DeviceKey.Internal = static_cast<uint16_t>(owner);
    // The removal is reported at once; the end itself follows under the lock.
    const uint16_t event = KX_RemovedEventOf(kind);
    if (event != 0 && KX_OsServices != nullptr) {
        KX_PostEvent(KX_CurrentAlarmLevel(), event, owner, 0, 0, 0, 0, 0, 0, 0);
    } else if (event != 0) {
        KX_LogEventToRing(event, owner, 0, 0);
    }
    KX_EndTask(ioc);
}

void KX_EndTask(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_END_TASK_STATE_GET_IOC;
    ioc->Callback = KX_EndTaskDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

void KX_ResumeBas(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device =
        handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
    if (device != nullptr) {
        device->TaskControl &= ~KX_TASK_CONTROL_SCAN_PAUSED;
    }
}

void KX_ResumeBasAll(void)
{
    if (KX_AllTasksShutdown == 1) {
        return;
    }
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_ResumeBas(handle);
    }
}
