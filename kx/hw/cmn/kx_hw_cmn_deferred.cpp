// Deferred-work lists: IOCs whose next step must not run where they finished wait on one of
// these lists until a DPC of the global adapter, the completion pass or the housekeeping
// work drains it. Every list but the deferred-IOC list (used only under the interrupt lock)
// has a spin flag; a drain drops the flag before it calls out, so a routine may append to
// the list it came from.
#include "cmn/kx_hw_cmn_internal.h"
#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime_services.h"

void KX_LogIocEvent(uint16_t eventCode, KX_IOC* ioc);

namespace {

constexpr uint32_t kDeferredDrainLimit = 0x10000;

// Which link a list threads its IOCs through.
enum KX_HW_LINK_KIND : uint32_t {
    KX_HW_LINK_QUEUE = 0,      // KX_IOC.pNext
    KX_HW_LINK_COMPLETION = 1, // KX_IOC.pNvmeCompletionNext
};

struct KX_HW_LIST {
    KX_IOC* pHead;
    KX_IOC* pTail;
    volatile uint32_t Flag;
    KX_HW_LINK_KIND Link;
};

KX_HW_LIST KX_DeferredIocs{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_DeviceCompletions{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_NvmeCompletions{nullptr, nullptr, 0, KX_HW_LINK_COMPLETION};
KX_HW_LIST KX_NvmeArrayCallbacks{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_NvmeBbrList{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_InternalCompletions{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_NvmeRetry[3] = {{nullptr, nullptr, 0, KX_HW_LINK_QUEUE},
                              {nullptr, nullptr, 0, KX_HW_LINK_QUEUE},
                              {nullptr, nullptr, 0, KX_HW_LINK_QUEUE}};
volatile uint32_t KX_NvmePoolWaitFlag;

KX_IOC*& KX_HW_Link(const KX_HW_LIST* list, KX_IOC* ioc)
{
    switch (list->Link) {
    case KX_HW_LINK_QUEUE:
        return ioc->pNext;
    case KX_HW_LINK_COMPLETION:
        return ioc->pNvmeCompletionNext;
    }
    return ioc->pNext;
}

void KX_HW_Lock(KX_HW_LIST* list)
{
    while (__atomic_exchange_n(&list->Flag, 1u, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&list->Flag, __ATOMIC_RELAXED) != 0) {
        }
    }
}

void KX_HW_Unlock(KX_HW_LIST* list)
{
    __atomic_store_n(&list->Flag, 0u, __ATOMIC_RELEASE);
}

// Under the list's flag. The head is also read without it (KX_HW_Empty), so it is stored as
// an atomic word.
void KX_HW_SetHead(KX_HW_LIST* list, KX_IOC* ioc)
{
    __atomic_store_n(&list->pHead, ioc, __ATOMIC_RELEASE);
}

void KX_HW_Append(KX_HW_LIST* list, KX_IOC* ioc)
{
    KX_HW_Link(list, ioc) = nullptr;
    KX_HW_Lock(list);
    if (list->pTail != nullptr) {
        KX_HW_Link(list, list->pTail) = ioc;
    } else {
        KX_HW_SetHead(list, ioc);
    }
    list->pTail = ioc;
    KX_HW_Unlock(list);
}

KX_IOC* KX_HW_Take(KX_HW_LIST* list)
{
    KX_HW_Lock(list);
    KX_IOC* ioc = list->pHead;
    if (ioc != nullptr) {
        KX_HW_SetHead(list, KX_HW_Link(list, ioc));
        if (list->pHead == nullptr) {
            list->pTail = nullptr;
        }
        KX_HW_Link(list, ioc) = nullptr;
    }
    KX_HW_Unlock(list);
    return ioc;
}

bool KX_HW_Empty(KX_HW_LIST* list)
{
    return __atomic_load_n(&list->pHead, __ATOMIC_ACQUIRE) == nullptr;
}

void KX_HW_RunStored(KX_IOC* ioc)
{
    KX_HW_CMN_IocArea(ioc)->Routine(ioc);
}

} // namespace

void KX_DeferIoc(KX_IOC* ioc, KX_IOC_CALLBACK routine)
{
    KX_HW_IOC_AREA* area = KX_HW_CMN_IocArea(ioc);
    area->Routine = routine;
    // A restart through the dispatch entry re-checks that the drive is the one it was sent to.
    area->CheckDispatched = routine == KX_HW_CMN_DeviceIO && area->DispatchedId != 0 ? 1 : 0;
    KX_HW_Append(&KX_DeferredIocs, ioc);
}

void KX_RunDeferredIocs(void)
{
    // What a routine defers again runs in the same drain; nothing may wait for a pass that
    // might not come. The bound only stops a routine that defers itself for ever.
    for (uint32_t n = 0; n < kDeferredDrainLimit; ++n) {
        KX_IOC* ioc = KX_HW_Take(&KX_DeferredIocs);
        if (ioc == nullptr) {
            return;
        }
        KX_HW_RunStored(ioc);
    }
}

void KX_QueueDeviceCompletion(KX_IOC* ioc)
{
    KX_HW_Append(&KX_DeviceCompletions, ioc);
}

void KX_IssueDeviceCompletionDpc(void)
{
    if (KX_GlobalDeviceExtension != nullptr) {
        KX_IssueGlobalDpc(KX_HW_DPC_DEVICE_COMPLETION);
    }
}

void KX_DrainCompletionList(void)
{
    for (KX_IOC* ioc = KX_HW_Take(&KX_DeviceCompletions); ioc != nullptr;
         ioc = KX_HW_Take(&KX_DeviceCompletions)) {
        uint32_t handle = ioc->Device & 0xFF;
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        const KX_START_IO_ROUTE route = KX_FastStartRoute(&KX_RouteTable[handle]);
        if (device == nullptr || route == nullptr) {
            KX_HW_Complete(ioc, KX_STATUS_NO_DEVICE);
            continue;
        }
        bool held = (ioc->Flags2 & KX_IOC_FLAG2_RELEASED) != 0;
        route(ioc, device, ioc->Lba + ioc->SectorCount, ioc->Lba);
        if (held && device->HoldCount != 0) {
            device->HoldCount -= 1;
        }
    }
}

void KX_QueueCallback(KX_IOC* ioc, KX_IOC_CALLBACK routine)
{
    KX_HW_CMN_IocArea(ioc)->Routine = routine;
    KX_HW_Append(&KX_NvmeCompletions, ioc);
}

bool KX_RunNvmeCompletion(void)
{
    KX_IOC* ioc = KX_HW_Take(&KX_NvmeCompletions);
    if (ioc != nullptr) {
        KX_HW_RunStored(ioc);
    }
    return !KX_HW_Empty(&KX_NvmeCompletions);
}

void KX_QueueCallback2(KX_IOC* ioc, KX_IOC_CALLBACK routine)
{
    KX_HW_CMN_IocArea(ioc)->Routine = routine;
    KX_HW_Append(&KX_NvmeArrayCallbacks, ioc);
}

void KX_IssueDpc2(void)
{
    if (KX_GlobalDeviceExtension != nullptr) {
        KX_IssueGlobalDpc(KX_HW_DPC_NVME_ARRAY);
    }
}

bool KX_RunNvmeArrayCallback(void)
{
    KX_IOC* ioc = KX_HW_Take(&KX_NvmeArrayCallbacks);
    if (ioc != nullptr) {
        KX_HW_RunStored(ioc);
    }
    return !KX_HW_Empty(&KX_NvmeArrayCallbacks);
}

void KX_QueueCallback3(KX_IOC* ioc)
{
    KX_HW_Append(&KX_NvmeBbrList, ioc);
}

void KX_IssueDpc3(void)
{
    if (KX_GlobalDeviceExtension != nullptr) {
        KX_IssueGlobalDpc(KX_HW_DPC_NVME_BBR);
    }
}

bool KX_RunNvmeBbr(void)
{
    KX_IOC* ioc = KX_HW_Take(&KX_NvmeBbrList);
    if (ioc != nullptr) {
        KX_GenericIoAttemptBBRNVMe(ioc);
    }
    return !KX_HW_Empty(&KX_NvmeBbrList);
}

bool KX_NvmeBbrListEmpty(void)
{
    return KX_HW_Empty(&KX_NvmeBbrList);
}

void KX_QueueInternalCompletion(KX_IOC* ioc)
{
    KX_HW_Append(&KX_InternalCompletions, ioc);
}

bool KX_InternalCompletionsEmpty(void)
{
    return KX_HW_Empty(&KX_InternalCompletions);
}

void KX_RunInternalCompletions(void)
{
    // Only host requests and NVMe-pool IOCs come here; any other IOC (the dump-mode start
    // path) is completed the same way rather than left on the list for ever.
    for (KX_IOC* ioc = KX_HW_Take(&KX_InternalCompletions); ioc != nullptr;
         ioc = KX_HW_Take(&KX_InternalCompletions)) {
        ioc->Callback(ioc);
    }
}

namespace {

constexpr uint16_t KX_EVENT_NVME_RETRY_GIVEN_UP = 1167;
// Sends of an IOC whose first submission was refused. Lists A and B are bounded where the NVMe
// driver parks on them (its reset-resend and error-retry counts in NvmeRetry[1] and [0]), so
// the drain counts list C only, in the slot the driver leaves free.
constexpr uint32_t KX_NVME_REFUSED_LIMIT = 30;
constexpr uint32_t KX_NVME_REFUSED_COUNTER = 2;

// The drive of the IOC's device number is gone when its controller is, when the controller
// was removed or reads all ones, or when the drive is offline.
bool KX_NvmeRetryDriveGone(KX_IOC* ioc)
{
    const uint32_t slot = ioc->Device <= 1 ? 0 : ioc->Device - 1u;
    if (slot >= KX_HW_DeviceSlotCount) {
        return true;
    }
    const KX_HW_DEVICE_SLOT& row = KX_HW_DeviceSlotTable[slot];
    KX_HW_CommonCtrlInfo* controller =
        row.Controller < KX_HW_MAX_CONTROLLERS ? KX_AllControllerInfo[row.Controller] : nullptr;
    if (controller == nullptr || controller->Adapter.NvmeController == nullptr ||
        controller->NvmeRemoved != 0) {
        return true;
    }
    if (row.Drive != nullptr && row.Drive->DriveState == KX_HW_DRIVE_OFFLINE) {
        return true;
    }
    if (KX_HW_NvmeOps.ReadVersion != nullptr &&
        KX_HW_NvmeOps.ReadVersion(controller->Adapter.NvmeController) == 0xFFFFFFFFu) {
        controller->NvmeRemoved = 1;
        KX_NvmeRemovalPending = 1;
        return true;
    }
    return false;
}

void KX_NvmeRetryEnd(KX_IOC* ioc, uint32_t status)
{
    if (KX_HW_NvmeOps.FreeCopies != nullptr) {
        KX_HW_NvmeOps.FreeCopies(ioc);
    }
    ioc->Status = status;
    KX_HW_NvmeOps.Complete(ioc);
}

// One pass over what is on the list now; what the pass puts back waits for the next tick.
void KX_DrainNvmeRetry(uint32_t list)
{
    // Only the NVMe driver parks IOCs here, and it registers these routines first.
    if (KX_HW_NvmeOps.Resubmit == nullptr || KX_HW_NvmeOps.Complete == nullptr) {
        return;
    }
    KX_HW_Lock(&KX_NvmeRetry[list]);
    KX_IOC* head = KX_NvmeRetry[list].pHead;
    KX_HW_SetHead(&KX_NvmeRetry[list], nullptr);
    KX_NvmeRetry[list].pTail = nullptr;
    KX_HW_Unlock(&KX_NvmeRetry[list]);
    while (head != nullptr) {
        KX_IOC* ioc = head;
        head = ioc->pNext;
        ioc->pNext = nullptr;
        if (KX_NvmeRetryDriveGone(ioc)) {
            if (list == 0) {
                KX_HW_Print("%s:%d: KX_IsDeviceBeingRemoved\n", __FILE__, __LINE__);
            }
            KX_NvmeRetryEnd(ioc, KX_STATUS_DEVICE_OFFLINE);
            continue;
        }
        const bool recovering =
            KX_HW_NvmeOps.Recovering != nullptr && KX_HW_NvmeOps.Recovering(ioc) != 0;
        if (list == 2 && !recovering) {
            if (ioc->NvmeRetry[KX_NVME_REFUSED_COUNTER] >= KX_NVME_REFUSED_LIMIT) {
                KX_LogIocEvent(KX_EVENT_NVME_RETRY_GIVEN_UP, ioc);
                KX_NvmeRetryEnd(ioc, KX_STATUS_IO_ERROR);
                continue;
            }
            ioc->NvmeRetry[KX_NVME_REFUSED_COUNTER] += 1;
        }
        KX_HW_NvmeOps.Resubmit(ioc);
    }
}

} // namespace

void KX_TimedoutIoActivateCallback(void)
{
    KX_DrainNvmeRetry(0);
}

void KX_TimedoutIoActivateB(void)
{
    KX_DrainNvmeRetry(1);
}

void KX_TimedoutIoActivateC(void)
{
    KX_DrainNvmeRetry(2);
}

void KX_NvmeRetryPushA(KX_IOC* ioc)
{
    KX_HW_Append(&KX_NvmeRetry[0], ioc);
}

void KX_NvmeRetryPushB(KX_IOC* ioc)
{
    KX_HW_Append(&KX_NvmeRetry[1], ioc);
}

void KX_NvmeRetryPushC(KX_IOC* ioc)
{
    KX_HW_Append(&KX_NvmeRetry[2], ioc);
}

void KX_LockNvmePoolWaitQueue(void)
{
    while (__atomic_exchange_n(&KX_NvmePoolWaitFlag, 1u, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&KX_NvmePoolWaitFlag, __ATOMIC_RELAXED) != 0) {
        }
    }
}

void KX_UnlockNvmePoolWaitQueue(void)
{
    __atomic_store_n(&KX_NvmePoolWaitFlag, 0u, __ATOMIC_RELEASE);
}

void KX_HW_CMN_ResetDeferredState(void)
{
    KX_HW_LIST* lists[] = {&KX_DeferredIocs,       &KX_DeviceCompletions, &KX_NvmeCompletions,
                           &KX_NvmeArrayCallbacks, &KX_NvmeBbrList,       &KX_InternalCompletions,
                           &KX_NvmeRetry[0],       &KX_NvmeRetry[1],      &KX_NvmeRetry[2]};
    for (KX_HW_LIST* list : lists) {
        list->pHead = nullptr;
        list->pTail = nullptr;
        list->Flag = 0;
    }
    KX_NvmePoolWaitFlag = 0;
}
