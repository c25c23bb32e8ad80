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

KX_HW_LIST KX_DeferredIocs{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_DeviceCompletions{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_NvmeCompletions{nullptr, nullptr, 0, KX_HW_LINK_COMPLETION};
KX_HW_LIST KX_NvmeArrayCallbacks{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_NvmeBbrList{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
KX_HW_LIST KX_InternalCompletions{nullptr, nullptr, 0, KX_HW_LINK_QUEUE};
volatile uint32_t KX_NvmePoolWaitFlag;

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
                           &KX_NvmeArrayCallbacks, &KX_NvmeBbrList,       &KX_InternalCompletions};
    for (KX_HW_LIST* list : lists) {
        list->pHead = nullptr;
        list->pTail = nullptr;
        list->Flag = 0;
    }
    KX_NvmePoolWaitFlag = 0;
    KX_HW_CMN_ResetNvmeRetryLists();
}
