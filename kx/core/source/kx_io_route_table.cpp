// The route table and the level routines of each logical device, and member error handling:
// the failing element is found and marked, the loss is judged per span, an event is posted,
// and the new member state is committed through one reserved block that serves a queue of
// pending devices one at a time.

#include "kx_config_services.h"
#include "kx_event_log.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

KX_ROUTE_ENTRY KX_RouteTable[KX_ROUTE_TABLE_ENTRIES];
uint16_t KX_ErrorCommitPending[KX_LOGICAL_DEVICE_SLOTS];
uint32_t KX_MemberFailurePosted;
uint32_t KX_MemberFailurePause;

namespace {

KX_IOC* KX_CommitWaitHead;
KX_IOC* KX_CommitWaitTail;

// States of the error commit (KX_CommitDriveError).
constexpr uint32_t KX_COMMIT_STATE_START = 1;
constexpr uint32_t KX_COMMIT_STATE_GOT_CHILD = 2;
constexpr uint32_t KX_COMMIT_STATE_LOCKED = 3;
constexpr uint32_t KX_COMMIT_STATE_UPDATED = 136;
constexpr uint32_t KX_COMMIT_STATE_REBUILD_CHECKED = 247;
constexpr uint32_t KX_COMMIT_LOCK_LINE = 8545;
constexpr uint32_t KX_COMMIT_RELEASE_LINE = 8588;

constexpr uint16_t KX_EVENT_MEMBER_FAILED = 1013;

bool KX_IsKnownRouteLevel(uint32_t level)
{
    return level == KX_LEVEL_PARITY || level == KX_LEVEL_MIRROR || level == KX_LEVEL_VOLUME ||
           level == KX_LEVEL_LEGACY;
}

bool KX_HasHandle(const KX_CORE_LOGICAL_ELEMENT* element)
{
    return element->Disk.DeviceHandle.Internal != 0 || element->Disk.DeviceHandle.Route != 0;
}

bool KX_SameElement(const KX_CORE_LOGICAL_ELEMENT* a, const KX_CORE_LOGICAL_ELEMENT* b)
{
    return a == b || (a->Disk.DeviceID == b->Disk.DeviceID && KX_SameHandle(a->Disk, b->Disk));
}

bool KX_HasUncommittedFailure(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device == nullptr) {
        return false;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            uint32_t flags = KX_Element(device, span, column)->Flags;
            if ((flags & KX_ELEMENT_FAILED) != 0 && (flags & KX_ELEMENT_UPDATED) == 0) {
                return true;
            }
        }
    }
    return false;
}

void KX_MarkCommitted(KX_CORE_LOGICAL_DEVICE* device)
{
    if (device == nullptr) {
        return;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            if ((element->Flags & KX_ELEMENT_FAILED) != 0 &&
                (element->Flags & KX_ELEMENT_UPDATED) == 0) {
                element->Flags |= KX_ELEMENT_UPDATED;
            }
        }
    }
}

// The device a member-error block names: the one it carries, else its transform target.
KX_CORE_LOGICAL_DEVICE* KX_MemberErrorDevice(KX_IOC* ioc)
{
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0 && ioc->pLogicalDevice != nullptr) {
        return ioc->pLogicalDevice;
    }
    return KX_GetTransformTarget(ioc, ioc->DeviceKey.Internal);
}

// The span of the element is lost with it: the element's own failure counted with those of the
// span's unusable members.
bool KX_SpanLost(const KX_CORE_LOGICAL_DEVICE* device, uint32_t span,
                 const KX_CORE_LOGICAL_ELEMENT* failing)
{
    uint32_t unusable = 0;
    for (uint32_t column = 0; column < device->second_count; ++column) {
        const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
        if ((element->Flags & KX_ELEMENT_UNUSABLE_HEALTH) != 0 ||
            KX_SameElement(element, failing)) {
            unusable += 1;
        }
    }
    if (unusable == 1 &&
        (device->RaidClass == KX_RAID_CLASS_NONE || device->base_type == KX_LEVEL_VOLUME)) {
        return true;
    }
    if (unusable >= 2 && device->base_type != KX_LEVEL_MIRROR) {
        return true;
    }
    return device->base_type == KX_LEVEL_MIRROR && unusable == device->second_count;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Route rows and device slots

void KX_RegisterLogicalDeviceRoutes(uint32_t handle)
{
    if (handle == 0 || handle >= KX_ROUTE_TABLE_ENTRIES) {
        return;
    }
    KX_ROUTE_ENTRY* row = &KX_RouteTable[handle];
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device == nullptr || device->State == KX_LD_STATE_OFFLINE) {
        row->StartIo = KX_RouteFail;
        row->ExitIo = KX_ExitDriver;
        KX_SetFastRoutes(row, KX_RouteFailNVMe, KX_ExitDriver);
        return;
    }
    if (KX_IsKnownRouteLevel(device->base_type)) {
        row->StartIo = KX_StartGenericIo;
        row->ExitIo = KX_ExitDriver;
        // A parity or mirror array goes on the fast path only with its stripe-lock table:
        // without one, overlapping writes of one stripe would not be kept apart, nor would the
        // copies of a mirror take overlapping writes in one order.
        const bool ordered =
            device->RaidClass == KX_RAID_CLASS_PARITY || device->RaidClass == KX_RAID_CLASS_MIRROR;
        const bool fast = KX_IsNvmeArray(handle) && KX_DumpMode == 0 &&
                          (!ordered || KX_NVMeAllocStripeLocks(device) != 0);
        if (fast) {
            KX_SetFastRoutes(row, KX_StartGenericIoNVMe, KX_ExitDriver);
        } else if (row->StartIoNVMe == KX_StartGenericIoNVMe ||
                   row->StartIoNVMe == KX_RouteHoldLocked ||
                   row->StartIoNVMe == KX_RouteHoldRegionLocked) {
            // A device that is no longer an NVMe array must not keep the fast path's route, nor
            // a hold route a drain left there: nothing would release what it held.
            KX_SetFastRoutes(row, KX_RouteFailNVMe, KX_ExitDriver);
        }
    } else {
        row->StartIo = KX_RouteFail;
        row->ExitIo = KX_ExitDriver;
        KX_SetFastRoutes(row, KX_RouteFailNVMe, KX_ExitDriver);
    }
    if (device->SourceId != 0 && device->TargetId != 0 &&
        KX_GetTransformSourceHandle(device) == handle &&
        KX_FindLogicalDeviceById(device->TargetId) != 0) {
        row->StartIo = KX_StartPhysicalPartnerIo;
        row->ExitIo = KX_ExitDriver;
    }
}

void KX_SetLogicalDeviceIoRoutines(KX_CORE_LOGICAL_DEVICE* device)
{
    device->MapIo = KX_LevelMapper(device->base_type);
    device->SelectGroup = KX_LevelSelector(device->base_type);
}

void KX_SetLogicalDeviceRoutes(KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t task = device->TaskKind;
    if (task == KX_TASK_COPY) {
        device->StartIo = KX_StartPhysicalPartnerIoSlot;
        device->PairedStartIo = KX_StartGenericIoSlot;
        uint32_t source = KX_FindLogicalDeviceById(device->SourceId);
        if (source != 0) {
            KX_RouteTable[source].StartIo = KX_StartPhysicalPartnerIo;
            KX_RouteTable[source].ExitIo = KX_ExitDriver;
        }
    } else {
        device->PairedStartIo = KX_RouteFailSlot;
        device->StartIo = KX_StartGenericIoSlot;
    }
    if (device->Partner != nullptr) {
        device->Partner->StartIo = KX_StartGenericIoSlot;
        device->Partner->PairedStartIo = KX_RouteFailSlot;
    }
    device->LevelMapIo = KX_LevelMapper(device->base_type);
    device->SelectGroup = KX_LevelSelector(device->base_type);
    const bool striped =
        device->base_type == KX_LEVEL_PARITY || device->base_type == KX_LEVEL_MIRROR;
    const bool singleCopyTask =
        striped && device->second_count == 1 && (task == KX_TASK_CREATE || task == KX_TASK_CHECK);
    if (striped) {
        device->MapIo = task != KX_TASK_NOT_ACTIVE && task != KX_TASK_COPY && !singleCopyTask
                            ? KX_ProtectZoneRouter
                            : device->LevelMapIo;
    } else {
        device->MapIo = task == KX_TASK_TRANSFORM ? KX_ProtectZoneRouter : device->LevelMapIo;
    }
    if (task == KX_TASK_NOT_ACTIVE || singleCopyTask) {
        device->TransformFlags = 0;
        device->ProtectSectorCount = 0;
        device->ProtectFirstSector = 0;
        device->StartIo = KX_RouteFailSlot;
        device->TaskKind = KX_TASK_NOT_ACTIVE;
        if (device->Partner != nullptr) {
            KX_FreeLogicalDevice(device->Partner);
            device->Partner = nullptr;
        }
        if (KX_IsLogicalDeviceFailed(device)) {
            device->State = KX_LD_STATE_OFFLINE;
        } else if (KX_IsLogicalDeviceDegraded(device)) {
            device->State = KX_LD_STATE_CRITICAL;
        } else {
            device->State = KX_LD_STATE_NORMAL;
        }
        return;
    }
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner != nullptr &&
        (partner->base_type == KX_LEVEL_PARITY || partner->base_type == KX_LEVEL_MIRROR ||
         partner->base_type == KX_LEVEL_VOLUME)) {
        partner->MapIo = KX_LevelMapper(partner->base_type);
        partner->LevelMapIo = partner->MapIo;
        partner->SelectGroup = KX_LevelSelector(partner->base_type);
    }
}

// The device's own start-route slot takes a request only; these adapt the route table's
// routines to it.
void KX_RouteFailSlot(KX_IOC* ioc)
{
    KX_RouteFail(ioc, nullptr, 0, 0);
}

void KX_StartGenericIoSlot(KX_IOC* ioc)
{
    KX_StartGenericIo(ioc, KX_LogicalDevices[ioc->Device & 0xFF], 0, ioc->Lba);
}

void KX_StartPhysicalPartnerIoSlot(KX_IOC* ioc)
{
    KX_StartPhysicalPartnerIo(ioc, KX_LogicalDevices[ioc->Device & 0xFF], 0, ioc->Lba);
}

// ---------------------------------------------------------------------------------------
// Member errors

KX_CORE_LOGICAL_ELEMENT* KX_FindFailedElement(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_MemberErrorDevice(ioc);
    if (device == nullptr || device->MapIo == nullptr) {
        return nullptr;
    }
    // The mapping names the member; the block keeps its own range. A buffered mirror piece
    // covers whole sub-blocks from its rounded-down member sector, which the mapping of its
    // working LBA would undo: its dirty overlay would then count a sub-block more than it has
    // buffers, and write into what its next chunk entry held from an earlier use.
    const uint32_t flags = ioc->Flags;
    const uint64_t lba = ioc->Lba;
    ioc->Flags = KX_IOC_FLAG_READ | (flags & KX_IOC_FLAG_4K);
    device->MapIo(ioc);
    ioc->Flags = flags;
    ioc->Lba = lba;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            if (element->Disk.DeviceHandle.Internal == ioc->Device &&
                element->Disk.DeviceHandle.Route == ioc->Route) {
                return element;
            }
        }
    }
    return nullptr;
}

void KX_MarkElementError(KX_IOC* ioc, KX_CORE_LOGICAL_ELEMENT* element)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_MemberErrorDevice(ioc);
    if (device == nullptr) {
        return;
    }
    if (ioc->Status == KX_STATUS_MEDIUM_ERROR) {
        device->Reserved5 = ioc->WorkLba;
        return;
    }
    const bool present = KX_HasHandle(element) && element->Disk.DeviceID != 0;
    if (present && (element->Flags &
                    (KX_ELEMENT_FAILED_TRANSIENT | KX_ELEMENT_OFFLINE | KX_ELEMENT_FAILED)) == 0) {
        KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(element->Disk.DeviceID);
        if (disk != nullptr) {
            // The location is kept as ASCII digits; events carry the numbers.
            const uint32_t controller = static_cast<uint8_t>(disk->ControllerDigit) - uint32_t{'0'};
            const uint32_t port = static_cast<uint8_t>(disk->PortDigit) - uint32_t{'0'};
            if (KX_OsServices != nullptr) {
                KX_PostEvent(KX_OsServices->AlarmState, KX_EVENT_MEMBER_FAILED, controller, port, 0,
                             0, 0, 0, 0, 0);
            } else {
                KX_LogEventToRing(KX_EVENT_MEMBER_FAILED, controller, port, 0);
            }
            KX_MemberFailurePosted = 1;
        }
    }
    bool lost = false;
    for (uint32_t span = 0; span < device->first_count && !lost; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            if (KX_Element(device, span, column) == element) {
                lost = KX_SpanLost(device, span, element);
                break;
            }
        }
    }
    if (lost) {
        if (present && (element->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0) {
            element->Flags |= KX_ELEMENT_FAILED_TRANSIENT;
        }
        KX_RevalidateLogicalDevice(ioc);
        return;
    }
    if (present) {
        element->Flags |= KX_ELEMENT_FAILED;
        KX_ErrorCommitStart(device->Id.DeviceHandle.Internal);
    }
}

void KX_HandleMemberError(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_ELEMENT* element = KX_FindFailedElement(ioc);
    if (element != nullptr) {
        KX_MarkElementError(ioc, element);
    }
}

void KX_ReportMemberError(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_ELEMENT* element = nullptr;
    if ((ioc->Flags2 & KX_IOC_FLAG2_MEMBER_ERROR) != 0 && ioc->pLogicalDevice != nullptr) {
        KX_CORE_LOGICAL_DEVICE* device = ioc->pLogicalDevice;
        for (uint32_t span = 0; span < device->first_count; ++span) {
            for (uint32_t column = 0; column < device->second_count; ++column) {
                KX_CORE_LOGICAL_ELEMENT* candidate = KX_Element(device, span, column);
                if (candidate->Disk.DeviceHandle.Internal == ioc->Device &&
                    candidate->Disk.DeviceHandle.Route == ioc->Route) {
                    element = candidate;
                }
            }
        }
    } else {
        element = KX_FindFailedElement(ioc);
    }
    if (element != nullptr) {
        KX_MarkElementError(ioc, element);
        // The pause is owed to this failure's event only: the flag is taken, so that a later
        // error of a member already marked does not pause the adapter again.
        // Host I/O holds while the failure is committed, and the commit's lock release ends
        // the pause. A failure that loses data commits nothing and has no release to wait
        // for, so it pauses nothing. The miniport retries a refused pause itself.
        if (KX_MemberFailurePosted != 0 && KX_GlobalDeviceExtension != nullptr) {
            KX_MemberFailurePosted = 0;
            if (KX_ErrorCommitIoc == nullptr && KX_MemberFailurePause == 0 &&
                KX_PauseGlobalAdapter(1) != 0) {
                KX_MemberFailurePause = 1;
            }
        }
        KX_RunCallbackQueue();
    }
    KX_FreeNVMeCoreIocAny(ioc);
}

// ---------------------------------------------------------------------------------------
// Error commit queue

namespace {

// A member that failed while running and is not yet recorded as failed. A member found
// missing is not one: the configuration already says it is gone.
bool KX_FreshFailure(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device == nullptr) {
        return false;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const uint32_t flags = KX_Element(device, span, column)->Flags;
            if ((flags & (KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED | KX_ELEMENT_OFFLINE)) ==
                KX_ELEMENT_FAILED) {
                return true;
            }
        }
    }
    return false;
}

bool KX_FailureUncommitted(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device != nullptr && (KX_FreshFailure(device) || KX_FreshFailure(device->Partner));
}

// After a commit: the waiters whose device has no failure left to commit go on; all of them
// when a commit could not be made, rather than wait for one that may never come.
void KX_ReleaseFailureCommitWaiters(bool all)
{
    KX_IOC* head = KX_CommitWaitHead;
    KX_IOC* tail = KX_CommitWaitTail;
    KX_CommitWaitHead = nullptr;
    KX_CommitWaitTail = nullptr;
    while (KX_IOC* ioc = KX_IocQueueTake(&head, &tail, &KX_IOC::pWaitNext)) {
        if (!all && KX_FailureUncommitted(ioc->pLogicalDevice)) {
            KX_IocQueueAppend(&KX_CommitWaitHead, &KX_CommitWaitTail, ioc, &KX_IOC::pWaitNext);
        } else {
            KX_ScheduleCallback(ioc);
        }
    }
}

} // namespace

bool KX_WaitForFailureCommit(KX_IOC* ioc)
{
    // NVMe arrays are left as they were: their member reports pause the adapter instead.
    if (KX_IsNvmeArray(ioc->DeviceKey.Internal) || !KX_FailureUncommitted(ioc->pLogicalDevice)) {
        return false;
    }
    KX_IocQueueAppend(&KX_CommitWaitHead, &KX_CommitWaitTail, ioc, &KX_IOC::pWaitNext);
    return true;
}

void KX_ResetFailureCommitWaiters(void)
{
    KX_CommitWaitHead = nullptr;
    KX_CommitWaitTail = nullptr;
}

void KX_ErrorCommitStart(uint32_t handle)
{
    handle &= 0xFF;
    KX_IOC* ioc = KX_ErrorCommitIoc;
    if (ioc == nullptr) {
        KX_ErrorCommitPending[handle] = 1;
        return;
    }
    KX_ErrorCommitIoc = nullptr;
    KX_ErrorCommitPending[handle] = 0;
    ioc->DeviceKey.Internal = static_cast<uint16_t>(handle & KX_DEVICE_KEY_HANDLE_MASK);
    ioc->DeviceKey.Route = 0;
    ioc->Device = static_cast<uint16_t>(handle);
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_COMMIT_STATE_START;
    ioc->Callback = KX_ErrorCommitNext;
    KX_CommitDriveError(ioc);
}

void KX_ErrorCommitNext(KX_IOC* ioc)
{
    KX_ErrorCommitIoc = ioc;
    for (uint32_t handle = 0; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_ErrorCommitPending[handle] == 0) {
            continue;
        }
        if (KX_LogicalDevices[handle] == nullptr) {
            KX_ErrorCommitPending[handle] = 0;
            continue;
        }
        KX_ErrorCommitStart(handle);
        return;
    }
    // A pause no commit released (the commit found nothing left to write) ends with the queue.
    if (KX_MemberFailurePause != 0) {
        KX_MemberFailurePause = 0;
        KX_ResumeGlobalAdapter(1);
    }
}

void KX_CommitDriveError(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_COMMIT_STATE_START: {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->DeviceKey.Internal & 0xFF];
        if (device == nullptr ||
            (!KX_HasUncommittedFailure(device) && !KX_HasUncommittedFailure(device->Partner))) {
            ioc->Callback(ioc);
            return;
        }
        ioc->ReturnState = ioc->State;
        ioc->pSavedCallback = ioc->Callback;
        ioc->State = KX_COMMIT_STATE_GOT_CHILD;
        ioc->Callback = KX_CommitDriveError;
        KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
        return;
    }
    case KX_COMMIT_STATE_GOT_CHILD: {
        KX_IOC* child = ioc->pChildSlot;
        if (child == nullptr || ioc->Status != KX_STATUS_SUCCESS) {
            KX_ReleaseFailureCommitWaiters(true);
            ioc->State = ioc->ReturnState;
            ioc->Callback = ioc->pSavedCallback;
            ioc->Callback(ioc);
            return;
        }
        child->DeviceKey = ioc->DeviceKey;
        child->Device = ioc->Device;
        child->Flags = ioc->Flags;
        child->pParent = ioc;
        child->LockLine = KX_COMMIT_LOCK_LINE;
        child->State = KX_COMMIT_STATE_LOCKED;
        child->Callback = KX_CommitDriveError;
        KX_GetConfigWriteLock(child, 0);
        return;
    }
    case KX_COMMIT_STATE_LOCKED:
        KX_RevalidateLogicalDevice(ioc);
        KX_Trace("KX_CommitDriveError: logical device %d KX_UpdateErrorState, pIoc = 0x%x\n",
                 ioc->DeviceKey.Internal, ioc);
        ioc->State = KX_COMMIT_STATE_UPDATED;
        KX_UpdateConfig(ioc);
        return;
    case KX_COMMIT_STATE_UPDATED:
        KX_MarkElementsOfDevice(ioc);
        KX_ReleaseFailureCommitWaiters(false);
        // The failure's adapter pause is this commit's to end: the release resumes it.
        if (KX_MemberFailurePause != 0) {
            KX_MemberFailurePause = 0;
            ioc->Flags2 |= KX_IOC_FLAG2_ADAPTER_PAUSED;
        }
        KX_ReleaseConfigWriteLock(ioc, KX_COMMIT_RELEASE_LINE);
        ioc->State = KX_COMMIT_STATE_REBUILD_CHECKED;
        KX_CheckRebuild(ioc);
        return;
    case KX_COMMIT_STATE_REBUILD_CHECKED: {
        KX_IOC* parent = ioc->pParent;
        parent->Status = ioc->Status;
        parent->State = parent->ReturnState;
        parent->Callback = parent->pSavedCallback;
        if ((ioc->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
            KX_FreeIocBuffers(ioc);
        }
        parent->pChildSlot = nullptr;
        KX_FreeIoc(ioc);
        parent->Callback(parent);
        return;
    }
    }
}

void KX_MarkElementsOfDevice(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->DeviceKey.Internal & 0xFF];
    if (device == nullptr) {
        return;
    }
    KX_MarkCommitted(device);
    KX_MarkCommitted(device->Partner);
}

void KX_RevalidateLogicalDevice(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_MemberErrorDevice(ioc);
    if (device == nullptr) {
        return;
    }
    KX_ValidateLogicalDevice(device, 0, 0, 0);
    if (device->Partner != nullptr) {
        KX_ValidateLogicalDevice(device->Partner, 0, 0, 0);
    }
    KX_SendCriticalOfflineMessage(0);
}

void KX_CheckAllElements(void)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* devices[2] = {KX_LogicalDevices[handle], nullptr};
        if (devices[0] != nullptr) {
            devices[1] = devices[0]->Partner;
        }
        for (KX_CORE_LOGICAL_DEVICE* device : devices) {
            if (device == nullptr) {
                continue;
            }
            for (uint32_t span = 0; span < device->first_count; ++span) {
                for (uint32_t column = 0; column < device->second_count; ++column) {
                    KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
                    if (element->Disk.DeviceHandle.Internal <= KX_MISSING_ELEMENT_HANDLE ||
                        element->Disk.DeviceID == 0) {
                        continue;
                    }
                    KX_CORE_PHYSICAL_DEVICE* disk =
                        KX_FindPhysicalDeviceById(element->Disk.DeviceID);
                    if (disk == nullptr || disk->Type != KX_PD_TYPE_INITIALIZE ||
                        (disk->State != KX_PD_STATE_ONLINE &&
                         disk->State != KX_PD_STATE_SMART_ERROR)) {
                        continue;
                    }
                    element->Disk = KX_NullDeviceRef;
                    element->ExtentStart = 0;
                    element->ExtentSectors = 0;
                    element->DataStart = 0;
                    element->DataSectors = 0;
                    element->Flags |= KX_ELEMENT_OFFLINE;
                }
            }
        }
    }
}
