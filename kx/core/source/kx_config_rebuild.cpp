// Drains and the per-device management operations built on them (cache policy, options,
// preferred read copy, revalidation, the raw path's flush), the rebuild check over every
// device, and the admission checks of task starts.

#include <atomic>
#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_summary.h"
#include "kx_task_services.h"

namespace {

constexpr uint16_t KX_EVENT_SCAN_ENABLED = 1116;
constexpr uint16_t KX_EVENT_SCAN_DISABLED = 1117;
constexpr uint16_t KX_EVENT_DEVICE_HIDDEN = 1135;
constexpr uint16_t KX_EVENT_DEVICE_SHOWN = 1136;
constexpr uint32_t KX_OPTIONS_SCAN_EVENT = 0x4000000;
constexpr uint32_t KX_OPTIONS_HIDE_EVENT = 0x2000000;
// The Options bits a management command may change; the others are the core's own state.
constexpr uint32_t KX_OPTIONS_MANAGED = KX_OPTION_HIDDEN | KX_OPTION_NO_SCAN;

// Drain states (on the block being drained).
constexpr uint32_t KX_DRAIN_STATE_FIRST = 1;
constexpr uint32_t KX_DRAIN_STATE_SECOND = 2;
constexpr uint32_t KX_DRAIN_STATE_CHAINED_FIRST = 3;
constexpr uint32_t KX_DRAIN_STATE_CHAINED_SECOND = 4;

uint32_t KX_HandleOf(const KX_IOC* ioc)
{
    const uint32_t key = ioc->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    return (key != 0 ? key : ioc->Device) & 0xFF;
}

KX_CORE_LOGICAL_DEVICE* KX_DeviceOf(const KX_IOC* ioc)
{
    return KX_LogicalDevices[KX_HandleOf(ioc)];
}

// Host requests of the serialised path in flight on the device, wherever they lie in it. The
// NVMe fast path's are on no active list; the drain counts them apart (KX_NVMeCountFastPath).
uint32_t KX_CountDeviceIos(uint32_t handle)
{
    uint32_t count = 0;
    for (KX_IOC* ioc = KX_ActiveIocHead; ioc != nullptr; ioc = ioc->pTrackNext) {
        if (ioc->Relation == KX_IOC_RELATION_EXTERNAL && ioc->SectorCount != 0 &&
            (ioc->Device & KX_DEVICE_KEY_HANDLE_MASK) == handle) {
            count += 1;
        }
    }
    return count;
}

void KX_InstallDrainRoutes(uint32_t handle)
{
    KX_ROUTE_ENTRY* row = &KX_RouteTable[handle];
    row->StartIo = KX_RouteHold;
    row->ExitIo = KX_DrainExitDriver;
    if (KX_IsNvmeArray(handle)) {
        KX_SetFastRoutes(row, KX_RouteHoldLocked, KX_DrainExitDriverNVMe);
    }
}

void KX_DrainStage(KX_IOC* ioc);

// Starts the drain of one device on the block; true when the block must wait for it.
bool KX_DrainOne(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint32_t chainedState)
{
    const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
    if (device->drainIoc != nullptr) {
        // Another drain waits for the same requests: wait with it, behind it, rather than
        // take the device for idle while its I/O is still in flight.
        KX_IOC* last = device->drainIoc;
        while (last->pWaitNext != nullptr) {
            last = last->pWaitNext;
        }
        ioc->pWaitNext = nullptr;
        last->pWaitNext = ioc;
        ioc->State = chainedState;
        return true;
    }
    device->TaskControl |= KX_TASK_CONTROL_DRAINING;
    KX_InstallDrainRoutes(handle);
    const bool offline = device->State == KX_LD_STATE_OFFLINE;
    ioc->pWaitNext = nullptr;
    ioc->StartTick = KX_Ticks;
    device->StartedIo = offline ? 0 : KX_CountDeviceIos(handle);
    device->drainIoc = ioc;
    if (!offline && KX_IsNvmeArray(handle)) {
        KX_NVMeCountFastPath(handle, KX_NVME_DRAIN_DEVICE, &device->StartedIo);
    }
    // Nothing in flight: drained now, unless the fast path's last end has just taken the block
    // (it calls it back once this context lets go of the interrupt lock).
    if (std::atomic_ref<uint32_t>(device->StartedIo).load() != 0 ||
        std::atomic_ref<KX_IOC*>(device->drainIoc).exchange(nullptr) != ioc) {
        return true;
    }
    device->StartedIo = 0;
    device->TaskControl =
        (device->TaskControl & ~KX_TASK_CONTROL_DRAINING) | KX_TASK_CONTROL_DRAINED;
    return false;
}

// The drain block of a device was called: the device is idle. Every block chained behind it
// goes on too.
void KX_DrainEnded(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device)
{
    if (device != nullptr && device->drainIoc == ioc) {
        device->drainIoc = nullptr;
        device->StartedIo = 0;
        device->TaskControl =
            (device->TaskControl & ~KX_TASK_CONTROL_DRAINING) | KX_TASK_CONTROL_DRAINED;
    }
    KX_IOC* waiter = ioc->pWaitNext;
    ioc->pWaitNext = nullptr;
    while (waiter != nullptr) {
        KX_IOC* next = waiter->pWaitNext;
        waiter->pWaitNext = nullptr;
        KX_ScheduleCallback(waiter);
        waiter = next;
    }
}

KX_CORE_LOGICAL_DEVICE* KX_CopySide(const KX_CORE_LOGICAL_DEVICE* device, uint64_t id)
{
    const uint32_t handle = KX_FindLogicalDeviceById(id);
    (void)device;
    return handle != 0 ? KX_LogicalDevices[handle] : nullptr;
}

bool KX_IsCopyPair(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->TaskKind == KX_TASK_COPY && device->SourceId != 0 && device->TargetId != 0;
}

void KX_DrainFinish(KX_IOC* ioc)
{
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

void KX_DrainSecond(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOf(ioc);
    KX_CORE_LOGICAL_DEVICE* second = device != nullptr && KX_IsCopyPair(device)
                                         ? KX_CopySide(device, device->TargetId)
                                         : nullptr;
    ioc->State = KX_DRAIN_STATE_SECOND;
    if (second != nullptr && KX_DrainOne(ioc, second, KX_DRAIN_STATE_CHAINED_SECOND)) {
        return;
    }
    KX_DrainFinish(ioc);
}

void KX_DrainStage(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOf(ioc);
    switch (ioc->State) {
    case KX_DRAIN_STATE_FIRST: {
        KX_CORE_LOGICAL_DEVICE* first = device != nullptr && KX_IsCopyPair(device)
                                            ? KX_CopySide(device, device->SourceId)
                                            : device;
        KX_DrainEnded(ioc, first);
        KX_DrainSecond(ioc);
        return;
    }
    case KX_DRAIN_STATE_SECOND: {
        KX_CORE_LOGICAL_DEVICE* second =
            device != nullptr ? KX_CopySide(device, device->TargetId) : nullptr;
        KX_DrainEnded(ioc, second);
        KX_DrainFinish(ioc);
        return;
    }
    case KX_DRAIN_STATE_CHAINED_FIRST:
        KX_DrainSecond(ioc);
        return;
    case KX_DRAIN_STATE_CHAINED_SECOND:
        KX_DrainFinish(ioc);
        return;
    default:
        return;
    }
}

} // namespace

void KX_DrainLogicalDevice(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->Callback = KX_DrainStage;
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOf(ioc);
    if (device == nullptr) {
        KX_DrainFinish(ioc);
        return;
    }
    KX_CORE_LOGICAL_DEVICE* first =
        KX_IsCopyPair(device) ? KX_CopySide(device, device->SourceId) : device;
    ioc->State = KX_DRAIN_STATE_FIRST;
    if (first != nullptr && KX_DrainOne(ioc, first, KX_DRAIN_STATE_CHAINED_FIRST)) {
        return;
    }
    KX_DrainSecond(ioc);
}

// ---------------------------------------------------------------------------------------
// Admission checks

uint32_t KX_CanStartTask(KX_IOC* ioc)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOf(ioc);
    if (device == nullptr) {
        return KX_STATUS_NO_DEVICE;
    }
    if (KX_IsLogicalDeviceFailed(device)) {
        return KX_STATUS_DEVICE_OFFLINE;
    }
    if (device->Activity == KX_TASK_STATUS_RUNNING || device->TaskKind != KX_TASK_NOT_ACTIVE ||
        (device->TaskStatus == KX_TASK_STATUS_FAILED && device->Partner != nullptr)) {
        return KX_STATUS_BUSY;
    }
    return KX_STATUS_SUCCESS;
}

uint32_t KX_CanRestartTask(KX_IOC* ioc)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOf(ioc);
    if (device == nullptr) {
        return KX_STATUS_NO_DEVICE;
    }
    if (KX_IsLogicalDeviceFailed(device)) {
        return KX_STATUS_DEVICE_OFFLINE;
    }
    return device->Activity == KX_TASK_STATUS_RUNNING ? KX_STATUS_BUSY : KX_STATUS_SUCCESS;
}

uint32_t KX_CanStartManagedTask(KX_IOC* ioc)
{
    const KX_CORE_MANAGE_DEVICE* request =
        static_cast<const KX_CORE_MANAGE_DEVICE*>(ioc->pReadConfigStruct);
    const uint32_t subCode = request != nullptr ? request->SubCode : 0;
    const KX_CORE_LOGICAL_DEVICE* device =
        request != nullptr ? KX_FindManagedDevice(&request->Device) : KX_DeviceOf(ioc);
    if (device == nullptr) {
        return KX_STATUS_NO_DEVICE;
    }
    if (device->Partner != nullptr) {
        return KX_STATUS_BUSY;
    }
    const bool set = device->base_type == KX_LEVEL_PARITY || device->base_type == KX_LEVEL_MIRROR;
    if ((set && device->second_count == 1) || device->base_type == KX_LEVEL_VOLUME) {
        return KX_STATUS_NOT_ALLOWED;
    }
    if (KX_IsLogicalDeviceFailed(device)) {
        return KX_STATUS_DEVICE_OFFLINE;
    }
    if ((subCode == KX_MANAGE_START_CHECK || subCode == KX_MANAGE_START_CHECK_BITMAP) &&
        KX_IsLogicalDeviceDegraded(device)) {
        return KX_STATUS_DEGRADED;
    }
    if (device->Activity == KX_TASK_STATUS_RUNNING) {
        return KX_STATUS_BUSY;
    }
    return KX_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// The drain, flush, change, reinstall pattern

namespace {

enum KX_DEVICE_OP : uint32_t {
    KX_DEVICE_OP_CACHE_POLICY = 1,
    KX_DEVICE_OP_OPTIONS,
    KX_DEVICE_OP_PREFER_ELEMENT,
    KX_DEVICE_OP_REVALIDATE,
    KX_DEVICE_OP_FLUSH,
};

// Stages of the pattern, on the caller's block (parent) and its child.
constexpr uint32_t KX_OP_STATE_GET_IOC = 1;
constexpr uint32_t KX_OP_STATE_LOCKED = 2;
constexpr uint32_t KX_OP_STATE_DRAINED = 3;
constexpr uint32_t KX_OP_STATE_FLUSHED = 4;
constexpr uint32_t KX_OP_STATE_DRIVE_FLUSHED = 5;
constexpr uint32_t KX_OP_STATE_DRIVE_RETRY = 6;
// A drive flush that fails is sent again this many times, this far apart, before it fails the
// request.
constexpr uint32_t KX_DRIVE_FLUSH_RETRIES = 3;
constexpr uint32_t KX_DRIVE_FLUSH_RETRY_MS = 10;

struct KX_DEVICE_OP_WORK {
    uint32_t Op;
    uint32_t Handle;
    uint32_t Value;
    uint32_t Status;
    void* CallerRecord;
    // The raw path's flush: the next element whose drive gets its write cache flushed, and
    // how often the last one's flush was sent again.
    uint32_t NextElement;
    uint32_t DriveRetries;
};

KX_DEVICE_OP_WORK* KX_OpWork(KX_IOC* parent)
{
    return static_cast<KX_DEVICE_OP_WORK*>(parent->pOperationRecord);
}

void KX_OpResume(KX_IOC* parent, uint32_t status)
{
    KX_DEVICE_OP_WORK* work = KX_OpWork(parent);
    if (work != nullptr) {
        parent->pOperationRecord = work->CallerRecord;
        KX_FREE(work);
    }
    parent->Status = status;
    parent->State = parent->ReturnState;
    parent->Callback = parent->pSavedCallback;
    KX_ScheduleCallback(parent);
}

void KX_DeviceOpStage(KX_IOC* ioc);

void KX_ApplyOptions(KX_CORE_LOGICAL_DEVICE* device, uint32_t handle, uint32_t value)
{
    const uint32_t set = value & 0xFFFF & KX_OPTIONS_MANAGED;
    const uint32_t clear = (value >> 16) & KX_OPTIONS_MANAGED;
    device->Options = (device->Options & ~clear) | set;
    if ((value & KX_OPTIONS_SCAN_EVENT) != 0) {
        KX_PostEvent(KX_CurrentAlarmLevel(),
                     (device->Options & KX_OPTION_NO_SCAN) != 0 ? KX_EVENT_SCAN_DISABLED
                                                                : KX_EVENT_SCAN_ENABLED,
                     handle, 0, 0, 0, 0, 0, 0, 0);
    }
    if ((value & KX_OPTIONS_HIDE_EVENT) != 0) {
        KX_PostEvent(KX_CurrentAlarmLevel(),
                     (device->Options & KX_OPTION_HIDDEN) != 0 ? KX_EVENT_DEVICE_HIDDEN
                                                               : KX_EVENT_DEVICE_SHOWN,
                     handle, 0, 0, 0, 0, 0, 0, 0);
    }
    KX_BuildLogicalDeviceSummary();
    KX_SignalAlarm(5, 0);
}

bool KX_IsOffline(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device != nullptr && device->State == KX_LD_STATE_OFFLINE;
}

// The change itself, with the device drained and flushed; the status of the operation.
uint32_t KX_ApplyDeviceOp(KX_DEVICE_OP_WORK* work)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Handle];
    if (device == nullptr) {
        return KX_STATUS_NO_DEVICE;
    }
    switch (work->Op) {
    case KX_DEVICE_OP_CACHE_POLICY:
        device->CachePolicy = work->Value;
        return KX_STATUS_SUCCESS;
    case KX_DEVICE_OP_OPTIONS:
        KX_ApplyOptions(device, work->Handle, work->Value);
        return KX_STATUS_SUCCESS;
    case KX_DEVICE_OP_PREFER_ELEMENT:
        if (work->Value > device->second_count) {
            KX_Trace("KX_SetPreferElement: invalid element %d\n", work->Value);
            return KX_STATUS_INVALID_PARAMETER;
        }
        device->PreferredElement = work->Value;
        return KX_STATUS_SUCCESS;
    case KX_DEVICE_OP_REVALIDATE: {
        KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
        if (partner != nullptr) {
            if (KX_IsOffline(device)) {
                KX_ValidateLogicalDevice(device, 0, 0, 0);
            }
            if (KX_IsOffline(partner)) {
                KX_ValidateLogicalDevice(partner, 0, 0, 0);
            }
            return KX_IsOffline(device) || KX_IsOffline(partner) ? KX_STATUS_ERROR
                                                                 : KX_STATUS_SUCCESS;
        }
        KX_ValidateLogicalDevice(device, 0, 0, 0);
        return KX_IsOffline(device) ? KX_STATUS_ERROR : KX_STATUS_SUCCESS;
    }
    case KX_DEVICE_OP_FLUSH:
        return work->Status;
    default:
        return KX_STATUS_ERROR;
    }
}

void KX_DeviceOpEnd(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_DEVICE_OP_WORK* work = KX_OpWork(parent);
    const uint32_t status = KX_ApplyDeviceOp(work);
    const bool partnerRevalidate = work->Op == KX_DEVICE_OP_REVALIDATE &&
                                   KX_LogicalDevices[work->Handle] != nullptr &&
                                   KX_LogicalDevices[work->Handle]->Partner != nullptr;
    if (KX_LogicalDevices[work->Handle] != nullptr && !partnerRevalidate) {
        KX_RegisterLogicalDeviceRoutes(work->Handle);
        KX_ReleaseHeldIo(work->Handle);
    }
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    child->pParent = nullptr;
    KX_FreeIoc(child);
    // The raw path's flush takes the configuration write lock so that its reinstalled routes
    // and released I/O never undo a management drain (a delete or swap) that holds it.
    if (work->Op == KX_DEVICE_OP_FLUSH) {
        KX_ReleaseConfigWriteLock(parent, __LINE__);
    }
    KX_OpResume(parent, status);
}

bool KX_OpSkipsDrain(const KX_DEVICE_OP_WORK* work)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Handle];
    if (device == nullptr) {
        return true;
    }
    if (work->Op == KX_DEVICE_OP_FLUSH) {
        return device->TaskKind != KX_TASK_NOT_ACTIVE;
    }
    if (work->Op == KX_DEVICE_OP_REVALIDATE) {
        return KX_IsOffline(device) || KX_IsOffline(device->Partner);
    }
    return false;
}

void KX_DeviceOpFlush(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_DEVICE_OP_WORK* work = KX_OpWork(parent);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Handle];
    if (device != nullptr) {
        device->drainIoc = nullptr;
    }
    const bool flush = device != nullptr && work->Op != KX_DEVICE_OP_REVALIDATE &&
                       (work->Op != KX_DEVICE_OP_FLUSH || device->FlushTick == 0);
    if (!flush) {
        KX_DeviceOpEnd(child);
        return;
    }
    if (work->Op == KX_DEVICE_OP_FLUSH) {
        device->FlushTick = KX_Ticks != 0 ? KX_Ticks : 1;
    }
    child->State = KX_OP_STATE_FLUSHED;
    child->Device = static_cast<uint16_t>(work->Handle);
    child->DeviceKey = {static_cast<uint16_t>(work->Handle), 0};
    child->Lba = 0;
    child->WorkLba = 0;
    child->SectorCount = KX_IOC_WHOLE_DEVICE;
    KX_CacheFlushLogicalDevice(child);
}

// After the device's cache, the write caches of its member drives: a drive with its volatile
// cache on holds acknowledged writes that a power failure would lose, so the flush ends only
// when every present member has written its cache to the medium. Every element of every level
// counts (each copy of a mirror, each parity member), and while a transform runs, the
// partner's elements too, since the unit's writes land on both. One drive after the other on
// the child; a failed drive flush fails the request.
void KX_DeviceOpFlushDrives(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_DEVICE_OP_WORK* work = KX_OpWork(parent);
    if (child->State == KX_OP_STATE_DRIVE_FLUSHED && child->Status != KX_STATUS_SUCCESS) {
        // A port whose queued commands ended in an error (a medium error on a read) keeps
        // them until its error recovery has run, and that needs the interrupts a polled
        // command holds off: the flush cannot be sent meanwhile, though nothing is wrong with
        // the drive's cache. Give the recovery its time and send the flush again; a drive
        // that failed meanwhile is passed over as any failed member is. Only a flush that was
        // not sent (BUSY) goes again: one the drive failed may have lost data, which a second
        // one that succeeds would hide.
        if (child->Status == KX_STATUS_BUSY && work->DriveRetries < KX_DRIVE_FLUSH_RETRIES) {
            work->DriveRetries += 1;
            work->NextElement -= 1;
            child->State = KX_OP_STATE_DRIVE_RETRY;
            child->Callback = KX_DeviceOpStage;
            KX_DelayIoc(child, KX_DRIVE_FLUSH_RETRY_MS);
            return;
        }
        work->Status = child->Status == KX_STATUS_BUSY ? KX_STATUS_ERROR : child->Status;
    }
    if (child->State == KX_OP_STATE_DRIVE_FLUSHED) {
        work->DriveRetries = 0;
    }
    const KX_CORE_PHYSICAL_DEVICE* disk =
        KX_NextMemberDriveToFlush(KX_LogicalDevices[work->Handle], true, &work->NextElement);
    if (disk != nullptr) {
        child->State = KX_OP_STATE_DRIVE_FLUSHED;
        child->Callback = KX_DeviceOpStage;
        KX_SendDriveFlush(child, disk);
        return;
    }
    KX_DeviceOpEnd(child);
}

void KX_DeviceOpChild(KX_IOC* parent)
{
    KX_DEVICE_OP_WORK* work = KX_OpWork(parent);
    KX_IOC* child = parent->pChildSlot;
    parent->pChildSlot = nullptr;
    if (child == nullptr) {
        if (work->Op == KX_DEVICE_OP_FLUSH) {
            KX_ReleaseConfigWriteLock(parent, __LINE__);
        }
        KX_OpResume(parent, KX_STATUS_NO_MEMORY);
        return;
    }
    KX_AimChildAt(child, parent, {static_cast<uint16_t>(work->Handle), 0}, nullptr);
    child->Flags = 0;
    child->Callback = KX_DeviceOpStage;
    child->State = KX_OP_STATE_DRAINED;
    if (KX_OpSkipsDrain(work)) {
        KX_DeviceOpFlush(child);
        return;
    }
    KX_DrainLogicalDevice(child);
}

void KX_DeviceOpStage(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_OP_STATE_GET_IOC:
        KX_DeviceOpChild(ioc);
        return;
    case KX_OP_STATE_LOCKED:
        ioc->State = KX_OP_STATE_GET_IOC;
        ioc->pChildSlot = nullptr;
        KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
        return;
    case KX_OP_STATE_DRAINED:
        KX_DeviceOpFlush(ioc);
        return;
    case KX_OP_STATE_FLUSHED:
        if (KX_OpWork(ioc->pParent)->Op == KX_DEVICE_OP_FLUSH) {
            KX_OpWork(ioc->pParent)->NextElement = 0;
            KX_OpWork(ioc->pParent)->DriveRetries = 0;
            KX_DeviceOpFlushDrives(ioc);
            return;
        }
        KX_DeviceOpEnd(ioc);
        return;
    case KX_OP_STATE_DRIVE_FLUSHED:
    case KX_OP_STATE_DRIVE_RETRY:
        KX_DeviceOpFlushDrives(ioc);
        return;
    default:
        return;
    }
}

// Entry of the pattern: the device named by the manage request (or, for the raw path's flush,
// by the block's handle).
void KX_DeviceOpStart(KX_IOC* ioc, uint32_t op)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    uint32_t value = 0;
    if (op == KX_DEVICE_OP_FLUSH) {
        device = KX_DeviceOf(ioc);
    } else {
        const KX_CORE_MANAGE_DEVICE* request =
            static_cast<const KX_CORE_MANAGE_DEVICE*>(ioc->pReadConfigStruct);
        device = request != nullptr ? KX_FindManagedDevice(&request->Device) : nullptr;
        value = request != nullptr ? request->Value : 0;
    }
    ioc->pOperationRecord = ioc->pOperationRecord; // kept below in the work record
    if (device == nullptr) {
        ioc->Status = KX_STATUS_NO_DEVICE;
        ioc->State = ioc->ReturnState;
        ioc->Callback = ioc->pSavedCallback;
        KX_ScheduleCallback(ioc);
        return;
    }
    const bool patterned = op == KX_DEVICE_OP_CACHE_POLICY || op == KX_DEVICE_OP_OPTIONS ||
                           op == KX_DEVICE_OP_PREFER_ELEMENT;
    uint32_t early = 0;
    if (patterned && device->TaskKind != KX_TASK_NOT_ACTIVE) {
        early = KX_STATUS_BUSY;
    }
    if (op == KX_DEVICE_OP_REVALIDATE &&
        (device->Partner == nullptr ? device->State == KX_LD_STATE_NORMAL
                                    : !KX_IsOffline(device) && !KX_IsOffline(device->Partner))) {
        early = KX_STATUS_SUCCESS;
    }
    KX_DEVICE_OP_WORK* work =
        early == 0 ? static_cast<KX_DEVICE_OP_WORK*>(KX_MALLOC(sizeof(KX_DEVICE_OP_WORK)))
                   : nullptr;
    if (early == 0 && work == nullptr) {
        early = KX_STATUS_NO_MEMORY;
    }
    if (early != 0) {
        ioc->Status = early;
        ioc->State = ioc->ReturnState;
        ioc->Callback = ioc->pSavedCallback;
        KX_ScheduleCallback(ioc);
        return;
    }
    work->Op = op;
    work->Handle = device->Id.DeviceHandle.Internal & 0xFF;
    work->Value = value;
    work->Status = KX_STATUS_SUCCESS;
    work->CallerRecord = ioc->pOperationRecord;
    ioc->pOperationRecord = work;
    ioc->Callback = KX_DeviceOpStage;
    if (op == KX_DEVICE_OP_FLUSH) {
        device->FlushTick = 0;
        ioc->State = KX_OP_STATE_LOCKED;
        KX_GetConfigWriteLock(ioc, 0);
        return;
    }
    ioc->State = KX_OP_STATE_GET_IOC;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

} // namespace

void KX_SetCachePolicy(KX_IOC* ioc)
{
    KX_DeviceOpStart(ioc, KX_DEVICE_OP_CACHE_POLICY);
}

void KX_SetLogicalDeviceOptions(KX_IOC* ioc)
{
    KX_DeviceOpStart(ioc, KX_DEVICE_OP_OPTIONS);
}

void KX_SetPreferElement(KX_IOC* ioc)
{
    KX_DeviceOpStart(ioc, KX_DEVICE_OP_PREFER_ELEMENT);
}

void KX_RevalidateOfflineDevice(KX_IOC* ioc)
{
    KX_DeviceOpStart(ioc, KX_DEVICE_OP_REVALIDATE);
}

void KX_FlushLogicalDevice(KX_IOC* ioc)
{
    KX_DeviceOpStart(ioc, KX_DEVICE_OP_FLUSH);
}

// ---------------------------------------------------------------------------------------
// Rebuild check over all devices: one child runs the check of each qualifying device in
// handle order (a block per device could take the whole pool for 255 arrays).

namespace {

bool KX_QualifiesForRebuild(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device != nullptr && KX_IsLogicalDeviceDegraded(device) &&
           device->base_type != KX_LEVEL_VOLUME && device->base_type != KX_LEVEL_LEGACY &&
           device->RaidClass != KX_RAID_CLASS_NONE && !KX_IsRaid0(device);
}

void KX_CheckRebuildAllNext(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    uint32_t handle = child->ChildCount + 1;
    while (KX_TaskShutdownActive != 1 && handle < KX_LOGICAL_DEVICE_SLOTS &&
           !KX_QualifiesForRebuild(KX_LogicalDevices[handle])) {
        ++handle;
    }
    if (KX_TaskShutdownActive == 1 || handle >= KX_LOGICAL_DEVICE_SLOTS) {
        const uint32_t status = KX_TaskShutdownActive == 1 ? KX_STATUS_ERROR : KX_STATUS_SUCCESS;
        child->pParent = nullptr;
        KX_FreeIoc(child);
        ioc->Status = status;
        KX_ScheduleCallback(ioc);
        return;
    }
    child->ChildCount = handle;
    child->DeviceKey = {static_cast<uint16_t>(handle), 0};
    child->Device = static_cast<uint16_t>(handle);
    child->Callback = KX_CheckRebuildAllNext;
    KX_CheckRebuild(child);
}

void KX_CheckRebuildAllGotIoc(KX_IOC* ioc)
{
    ioc->Callback = ioc->pParkedCallback;
    ioc->pParkedCallback = nullptr;
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    if (child == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ScheduleCallback(ioc);
        return;
    }
    child->pParent = ioc;
    child->Flags = 0;
    child->ChildCount = 0;
    KX_CheckRebuildAllNext(child);
}

} // namespace

// The caller's block continues with its own callback and state when the checks end.
void KX_CheckRebuildAll(KX_IOC* ioc)
{
    if (KX_TaskShutdownActive == 1) {
        ioc->Status = KX_STATUS_ERROR;
        KX_ScheduleCallback(ioc);
        return;
    }
    bool any = false;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && !any; ++handle) {
        any = KX_QualifiesForRebuild(KX_LogicalDevices[handle]);
    }
    if (!any) {
        KX_ScheduleCallback(ioc);
        return;
    }
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = KX_CheckRebuildAllGotIoc;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
