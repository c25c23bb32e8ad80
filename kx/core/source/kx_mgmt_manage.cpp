// Write command 7: one change to one logical device (a task started or stopped, spares added,
// removed or made global, an offline array brought back, its cache policy, preferred copy,
// priority, options or label set). The work runs on a worker block under the configuration
// write lock, with the device's background scan paused where the change needs the array to
// itself; the operation is the array-management component's, and the new configuration is
// committed behind it. Every path ends in the finish, which gives back the lock, the scan pause,
// the worker and the request.
#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_services.h"
#include "kx_logical_device.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_summary.h"
#include "kx_task_services.h"

namespace {

// States of the worker.
constexpr uint32_t KX_MANAGE_STATE_LOCKED = 3;
constexpr uint32_t KX_MANAGE_STATE_DISPATCH = 68;
constexpr uint32_t KX_MANAGE_STATE_STOP_CHILD = 69;
constexpr uint32_t KX_MANAGE_STATE_CACHE_POLICY_SET = 70;
constexpr uint32_t KX_MANAGE_STATE_COMMIT = 73;
constexpr uint32_t KX_MANAGE_STATE_LOCK_AGAIN = 132;
constexpr uint32_t KX_MANAGE_STATE_SPARES_ADDED = 134;
constexpr uint32_t KX_MANAGE_STATE_GLOBAL_ASSIGNED = 135;
constexpr uint32_t KX_MANAGE_STATE_FINISH = 227;

// Value word of a Check start: stop the device's task instead.
constexpr uint32_t KX_MANAGE_VALUE_STOP_TASK = 0x10000000;
constexpr uint32_t KX_MANAGE_SCAN_WAIT_MS = 250;
constexpr uint32_t KX_MANAGE_PRIORITY_MIN = 1;
constexpr uint32_t KX_MANAGE_PRIORITY_MAX = 99;

constexpr uint16_t KX_EVENT_PRIORITY_CHANGED = 1030;
constexpr uint16_t KX_EVENT_CACHE_WRITE_BACK = 1034;
constexpr uint16_t KX_EVENT_CACHE_WRITE_THROUGH = 1035;
constexpr uint16_t KX_EVENT_CACHE_OFF = 1036;
constexpr uint16_t KX_EVENT_CACHE_BOTH = 1067;

// The command's record while its worker runs.
struct KX_MANAGE_WORK {
    void* PreviousRecord;
    KX_CORE_MANAGE_DEVICE* Request;
    KX_IOC* Worker;
    KX_IOC* StopChild;
    uint32_t Handle;
    bool ScanPaused; // this command set the device's scan pause
};

KX_MANAGE_WORK* KX_ManageWork(KX_IOC* command)
{
    return static_cast<KX_MANAGE_WORK*>(command->pOperationRecord);
}

KX_CORE_MANAGE_DEVICE* KX_ManageRequestOf(KX_IOC* worker)
{
    return static_cast<KX_CORE_MANAGE_DEVICE*>(worker->pReadConfigStruct);
}

bool KX_IsGlobalSpareCode(uint32_t subCode)
{
    return subCode == KX_MANAGE_ASSIGN_GLOBAL_SPARE || subCode == KX_MANAGE_UNASSIGN_GLOBAL_SPARE;
}

bool KX_PausesScan(uint32_t subCode)
{
    return subCode == KX_MANAGE_START_CHECK || subCode == KX_MANAGE_START_CREATE ||
           subCode == KX_MANAGE_ADD_SPARES || subCode == KX_MANAGE_START_CHECK_BITMAP;
}

bool KX_StartsTask(uint32_t subCode)
{
    return subCode == KX_MANAGE_START_CHECK || subCode == KX_MANAGE_START_CREATE ||
           subCode == KX_MANAGE_START_CHECK_BITMAP;
}

// The device the request names: its handle, and its 64-bit id must agree.
KX_CORE_LOGICAL_DEVICE* KX_ManagedDevice(KX_IOC* worker)
{
    return KX_FindManagedDevice(&KX_ManageRequestOf(worker)->Device);
}

void KX_ManageDeviceStage(KX_IOC* worker);

void KX_ManageDeviceNext(KX_IOC* worker, uint32_t state)
{
    worker->State = state;
    worker->Callback = KX_ManageDeviceStage;
}

void KX_ManageDeviceFinish(KX_IOC* worker, uint32_t status)
{
    worker->Status = status;
    KX_ManageDeviceNext(worker, KX_MANAGE_STATE_FINISH);
    KX_ScheduleCallback(worker);
}

void KX_ManageDeviceCommit(KX_IOC* worker)
{
    KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
    KX_ScheduleCallback(worker);
}

// ---------------------------------------------------------------------------------------
// The changes made in place

uint16_t KX_CachePolicyEvent(uint32_t value)
{
    if ((value & 0xC0000000) == 0xC0000000) {
        return KX_EVENT_CACHE_BOTH;
    }
    if ((value & 0x40000000) != 0) {
        return KX_EVENT_CACHE_WRITE_THROUGH;
    }
    if ((value & 0x80000000) != 0) {
        return KX_EVENT_CACHE_WRITE_BACK;
    }
    return KX_EVENT_CACHE_OFF;
}

void KX_SetCopyPartnerPriority(const KX_CORE_LOGICAL_DEVICE* device, uint64_t id, uint32_t value)
{
    if (id == 0) {
        return;
    }
    const uint32_t handle = KX_FindLogicalDeviceById(id);
    KX_CORE_LOGICAL_DEVICE* other = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    if (other != nullptr && other != device) {
        other->Priority = value;
    }
}

uint32_t KX_ManageSetPriority(KX_CORE_LOGICAL_DEVICE* device, uint32_t value)
{
    if (value < KX_MANAGE_PRIORITY_MIN || value > KX_MANAGE_PRIORITY_MAX) {
        KX_Trace("KX_ManageDevice: invalid priority %d\n", value);
        return KX_STATUS_INVALID_PARAMETER;
    }
    device->Priority = value;
    if (device->Partner != nullptr) {
        device->Partner->Priority = value;
        KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_PRIORITY_CHANGED,
                     device->Id.DeviceHandle.Internal, 0, 0, 0, 0, 0, 0, 0);
    }
    KX_SetCopyPartnerPriority(device, device->SourceId, value);
    KX_SetCopyPartnerPriority(device, device->TargetId, value);
    return KX_STATUS_SUCCESS;
}

void KX_ManageSetLabel(KX_CORE_LOGICAL_DEVICE* device, const char* label)
{
    std::memcpy(device->Label, label, sizeof(device->Label));
    if (device->Partner != nullptr) {
        std::memcpy(device->Partner->Label, label, sizeof(device->Partner->Label));
    }
    KX_BuildLogicalDeviceSummary();
}

// ---------------------------------------------------------------------------------------
// Stopping the device's task: a child of the worker runs the stop without the lock, so that
// the task can take it for its own last steps.

void KX_ManageDeviceStopDone(KX_IOC* child)
{
    KX_IOC* worker = child->pParent;
    KX_MANAGE_WORK* work = KX_ManageWork(worker->pParent);
    worker->Status = child->Status;
    child->pParent = nullptr;
    KX_FreeIoc(child);
    work->StopChild = nullptr;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Handle];
    if (device != nullptr) {
        device->ShutdownIoc = nullptr;
        device->TaskControl &= ~KX_TASK_CONTROL_REMOVE;
    }
    KX_ManageDeviceFinish(worker, worker->Status);
}

void KX_ManageDeviceStopChild(KX_IOC* worker)
{
    KX_MANAGE_WORK* work = KX_ManageWork(worker->pParent);
    KX_IOC* child = worker->pChildSlot;
    worker->pChildSlot = nullptr;
    if (child == nullptr) {
        KX_ManageDeviceFinish(worker, KX_STATUS_NO_MEMORY);
        return;
    }
    work->StopChild = child;
    KX_AimChildAt(child, worker, {static_cast<uint16_t>(work->Handle), 0}, nullptr);
    child->Flags = 0;
    child->Flags3 = KX_IOC_FLAG3_UNDER_PARENT_LOCK;
    child->State = 0;
    child->Callback = KX_ManageDeviceStopDone;
    KX_ReleaseConfigWriteLock(worker, __LINE__);
    KX_StopTask(child);
}

// ---------------------------------------------------------------------------------------
// The sub-codes

void KX_ManageDeviceStartTask(KX_IOC* worker)
{
    const uint32_t status = KX_CanStartManagedTask(worker);
    if (status != KX_STATUS_SUCCESS) {
        KX_ManageDeviceFinish(worker, status);
        return;
    }
    // The worker holds the lock itself, so the task start passes it as the worker's own; the
    // sender's HostFlags never hands the worker another block's lock handle, which would leave
    // the lock held by nobody who can release it.
    worker->StartReason = KX_TASK_REASON_MANAGE;
    worker->Status = KX_STATUS_SUCCESS;
    KX_ManageDeviceNext(worker, KX_MANAGE_STATE_FINISH);
    KX_SetupTransform(worker);
}

void KX_ManageDeviceDispatch(KX_IOC* worker)
{
    KX_CORE_MANAGE_DEVICE* request = KX_ManageRequestOf(worker);
    KX_CORE_LOGICAL_DEVICE* device = KX_ManagedDevice(worker);
    worker->Status = KX_STATUS_SUCCESS;
    switch (request->SubCode) {
    case KX_MANAGE_START_CHECK:
    case KX_MANAGE_START_CHECK_BITMAP:
        if ((request->Value & KX_MANAGE_VALUE_STOP_TASK) != 0) {
            KX_ManageDeviceNext(worker, KX_MANAGE_STATE_STOP_CHILD);
            worker->Callback = KX_ManageDeviceStopChild;
            worker->pChildSlot = nullptr;
            KX_AllocIocs(worker, &worker->pChildSlot, 1);
            return;
        }
        KX_ManageDeviceStartTask(worker);
        return;
    case KX_MANAGE_START_CREATE:
        KX_ManageDeviceStartTask(worker);
        return;
    case KX_MANAGE_ADD_SPARES:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_SPARES_ADDED);
        KX_AddSpare(worker);
        return;
    case KX_MANAGE_REMOVE_SPARES:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
        KX_RemoveSpares(worker);
        return;
    case KX_MANAGE_ASSIGN_GLOBAL_SPARE:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_GLOBAL_ASSIGNED);
        KX_ManageGlobalSpare(worker);
        return;
    case KX_MANAGE_UNASSIGN_GLOBAL_SPARE:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
        KX_ManageGlobalSpare(worker);
        return;
    case KX_MANAGE_REVALIDATE:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
        KX_RevalidateOfflineDevice(worker);
        return;
    case KX_MANAGE_SET_CACHE_POLICY:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_CACHE_POLICY_SET);
        KX_SetCachePolicy(worker);
        return;
    case KX_MANAGE_SET_PREFERRED_ELEMENT:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
        KX_SetPreferElement(worker);
        return;
    case KX_MANAGE_SET_PRIORITY: {
        const uint32_t status = KX_ManageSetPriority(device, request->Value);
        if (status != KX_STATUS_SUCCESS) {
            KX_ManageDeviceFinish(worker, status);
            return;
        }
        KX_ManageDeviceCommit(worker);
        return;
    }
    case KX_MANAGE_SET_OPTIONS:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
        KX_SetLogicalDeviceOptions(worker);
        return;
    case KX_MANAGE_SET_LABEL:
        KX_ManageSetLabel(device, request->Label);
        KX_ManageDeviceCommit(worker);
        return;
    case KX_MANAGE_REMOVE_ALL_SPARES:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
        KX_RemoveAllDedicatedSpares(worker);
        return;
    default:
        // A sub-code the driver does not know changes nothing, and says so.
        KX_ManageDeviceFinish(worker, KX_STATUS_INVALID_SUBCODE);
        return;
    }
}

// The array scan honours the pause flag; while it is still inside a pass, poll until it leaves.
void KX_ManageDevicePauseScan(KX_IOC* worker)
{
    KX_MANAGE_WORK* work = KX_ManageWork(worker->pParent);
    KX_CORE_MANAGE_DEVICE* request = KX_ManageRequestOf(worker);
    if (KX_PausesScan(request->SubCode)) {
        KX_CORE_LOGICAL_DEVICE* device = KX_ManagedDevice(worker);
        if (device == nullptr) {
            KX_Trace("%s: WARNING: no logical device to pause BAS withcommand %u\n",
                     "KX_ManageDevice", request->SubCode);
        } else if ((device->Options & KX_OPTION_NO_SCAN) == 0) {
            if ((device->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED) == 0) {
                device->TaskControl |= KX_TASK_CONTROL_SCAN_PAUSED;
                work->ScanPaused = true;
                KX_Trace("%s: Pausing BAS on Logical Device %p:%d -- 0x% I64 x\n",
                         "KX_ManageDevice", device, work->Handle, device->ArrayScanStart);
            }
            if (device->Activity == KX_TASK_STATUS_SCANNING) {
                KX_Trace("%s: Logical Device %d - waiting for BAS to finish\n", "KX_ManageDevice",
                         work->Handle);
                KX_ManageDeviceNext(worker, KX_MANAGE_STATE_DISPATCH);
                KX_DelayIoc(worker, KX_MANAGE_SCAN_WAIT_MS);
                return;
            }
        }
    }
    if (KX_StartsTask(request->SubCode)) {
        worker->Flags3 = worker->pParent->Flags3;
    }
    KX_ManageDeviceDispatch(worker);
}

void KX_ManageDeviceLocked(KX_IOC* worker)
{
    KX_CORE_MANAGE_DEVICE* request = KX_ManageRequestOf(worker);
    const uint32_t subCode = request->SubCode;
    if (!KX_IsGlobalSpareCode(subCode)) {
        KX_CORE_LOGICAL_DEVICE* device = KX_ManagedDevice(worker);
        if (device == nullptr) {
            KX_ManageDeviceFinish(worker, KX_STATUS_NO_DEVICE);
            return;
        }
        if (subCode != KX_MANAGE_REVALIDATE && KX_IsLogicalDeviceFailed(device)) {
            KX_ManageDeviceFinish(worker, KX_STATUS_DEVICE_OFFLINE);
            return;
        }
    }
    KX_ManageDeviceNext(worker, KX_MANAGE_STATE_DISPATCH);
    if (subCode == KX_MANAGE_ADD_SPARES || subCode == KX_MANAGE_ASSIGN_GLOBAL_SPARE) {
        // A disk plugged in since the last scan can be named.
        KX_ScanDisk(worker);
        return;
    }
    KX_ManageDevicePauseScan(worker);
}

// A Restore onto the new spare when the array has lost a member and runs no task.
void KX_ManageDeviceSparesAdded(KX_IOC* worker)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_ManagedDevice(worker);
    if (worker->Status == KX_STATUS_SUCCESS && device != nullptr &&
        KX_IsLogicalDeviceDegraded(device) && KX_CanStartTask(worker) == KX_STATUS_SUCCESS) {
        worker->StartReason = KX_TASK_REASON_MANAGE;
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_FINISH);
        KX_SetupTransform(worker);
        return;
    }
    KX_ManageDeviceCommit(worker);
}

// The rebuild check starts rebuilds onto the new global spare; it takes the lock per device, so
// the worker gives it up first.
void KX_ManageDeviceGlobalAssigned(KX_IOC* worker)
{
    if (KX_OwnsConfigWriteLock(worker)) {
        KX_ReleaseConfigWriteLock(worker, __LINE__);
    }
    if (worker->Status == KX_STATUS_SUCCESS && KX_TaskShutdownActive == 0) {
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCK_AGAIN);
        KX_CheckRebuildAll(worker);
        return;
    }
    KX_ManageDeviceCommit(worker);
}

void KX_ManageDeviceCachePolicySet(KX_IOC* worker)
{
    // The event tells of a change made; a refused one posts none.
    if (worker->Status == KX_STATUS_SUCCESS) {
        KX_MANAGE_WORK* work = KX_ManageWork(worker->pParent);
        KX_PostEvent(KX_CurrentAlarmLevel(), KX_CachePolicyEvent(KX_ManageRequestOf(worker)->Value),
                     work->Handle, 0, 0, 0, 0, 0, 0, 0);
    }
    KX_ManageDeviceCommit(worker);
}

void KX_ManageDeviceLockAgain(KX_IOC* worker)
{
    KX_ManageDeviceNext(worker, KX_MANAGE_STATE_COMMIT);
    if (KX_OwnsConfigWriteLock(worker)) {
        KX_ScheduleCallback(worker);
        return;
    }
    KX_GetConfigWriteLock(worker, 1);
}

void KX_ManageDeviceEnd(KX_IOC* worker)
{
    KX_IOC* command = worker->pParent;
    KX_MANAGE_WORK* work = KX_ManageWork(command);
    const uint32_t status = worker->Status;
    if ((worker->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(worker);
    }
    if (KX_OwnsConfigWriteLock(worker)) {
        KX_ReleaseConfigWriteLock(worker, __LINE__);
    }
    if (work->ScanPaused) {
        KX_ResumeBas(work->Handle);
    }
    worker->pParent = nullptr;
    worker->pReadConfigStruct = nullptr;
    worker->Flags3 = 0;
    KX_FreeIoc(worker);
    KX_FREE(work->Request);
    KX_PopOperationRecord(command, work, status);
}

void KX_ManageDeviceStage(KX_IOC* worker)
{
    // The disk scan keeps its own record in the worker while it runs: the request comes back.
    worker->pReadConfigStruct = KX_ManageWork(worker->pParent)->Request;
    switch (worker->State) {
    case KX_MANAGE_STATE_LOCKED:
        KX_ManageDeviceLocked(worker);
        return;
    case KX_MANAGE_STATE_DISPATCH:
        worker->Status = KX_STATUS_SUCCESS;
        KX_ManageDevicePauseScan(worker);
        return;
    case KX_MANAGE_STATE_SPARES_ADDED:
        KX_ManageDeviceSparesAdded(worker);
        return;
    case KX_MANAGE_STATE_GLOBAL_ASSIGNED:
        KX_ManageDeviceGlobalAssigned(worker);
        return;
    case KX_MANAGE_STATE_CACHE_POLICY_SET:
        KX_ManageDeviceCachePolicySet(worker);
        return;
    case KX_MANAGE_STATE_LOCK_AGAIN:
        KX_ManageDeviceLockAgain(worker);
        return;
    case KX_MANAGE_STATE_COMMIT:
        KX_ManageDeviceNext(worker, KX_MANAGE_STATE_FINISH);
        KX_UpdateConfig(worker);
        return;
    case KX_MANAGE_STATE_FINISH:
        KX_ManageDeviceEnd(worker);
        return;
    default:
        return;
    }
}

void KX_ManageDeviceGotWorker(KX_IOC* command)
{
    KX_MANAGE_WORK* work = KX_ManageWork(command);
    KX_IOC* worker = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (worker == nullptr) {
        KX_FREE(work->Request);
        KX_PopOperationRecord(command, work, KX_STATUS_NO_MEMORY);
        return;
    }
    work->Worker = worker;
    KX_AimChildAt(worker, command, {static_cast<uint16_t>(work->Handle), 0}, nullptr);
    worker->pReadConfigStruct = work->Request;
    worker->Flags = command->Flags & KX_IOC_FLAG_4K;
    worker->Flags3 = 0;
    KX_ManageDeviceNext(worker, KX_MANAGE_STATE_LOCKED);
    KX_GetConfigWriteLock(worker, 1);
}

} // namespace

// The packet's parameters become the core request, bounded by what was received: a count that
// names more ids than arrived is refused before anything is looked up.
void KX_ManageDevice(KX_IOC* command)
{
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    const KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    const uint32_t header = KX_WRITE_COMMAND_PARAMETERS;
    const uint8_t* parameters = packet.Length > header ? packet.pBytes + header : nullptr;
    const uint32_t length = packet.Length > header ? packet.Length - header : 0;
    uint32_t count = 0;
    if (length >= sizeof(KX_MANAGE_DEVICE_PACKET)) {
        std::memcpy(&count, parameters + offsetof(KX_MANAGE_DEVICE_PACKET, Count), sizeof(count));
    }
    const uint32_t bytes =
        length >= sizeof(KX_MANAGE_DEVICE_PACKET) && count <= KX_ADMIN_MAX_LISTED_IDS
            ? KX_ManageRequestBytes(count)
            : 0;
    if (bytes == 0) {
        command->Status = KX_STATUS_INVALID_PARAMETER;
        command->Callback(command);
        return;
    }
    KX_CORE_MANAGE_DEVICE* request = static_cast<KX_CORE_MANAGE_DEVICE*>(KX_MALLOC(bytes));
    if (request == nullptr) {
        command->Status = KX_STATUS_NO_MEMORY;
        command->Callback(command);
        return;
    }
    const uint32_t converted = KX_ConvertManagePacket(request, parameters, length);
    if (converted != KX_STATUS_SUCCESS) {
        KX_FREE(request);
        command->Status = converted;
        command->Callback(command);
        return;
    }
    KX_MANAGE_WORK* work = KX_PushOperationRecord<KX_MANAGE_WORK>(command);
    if (work == nullptr) {
        KX_FREE(request);
        return;
    }
    work->Request = request;
    work->Handle = request->Device.DeviceHandle.Internal & 0xFF;
    command->Callback = KX_ManageDeviceGotWorker;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}
