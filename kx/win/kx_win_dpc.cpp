// The paths the core's work runs on: the interrupt routine, the DPC objects of the global
// adapter with the work they do, the 30 ms housekeeping tick with the core's timer list,
// and every other adapter's timer.
#include "kx_io_services.h"
#include "kx_runtime_services.h"
#include "kx_win.h"
#include "kx_win_hw.h"

uint32_t KX_ResumeRetry;
uint32_t KX_ResumeRetryFlag;

namespace {

constexpr uint32_t KX_TICK_US = 30000;
constexpr uint32_t KX_TICK_MS = 30;
constexpr uint32_t KX_ADAPTER_TICK_US = 100000;
constexpr uint32_t KX_ADAPTER_TICK_STARTED_US = 2000000;
constexpr uint32_t KX_POLLED_DRAIN_LIMIT = 1024;
// Bounded polled waits: 20 x 500 us per poll, 30 s in all; three polls make one 30 ms
// housekeeping tick.
constexpr uint32_t KX_POLLED_WAIT_STALLS = 20;
constexpr uint32_t KX_POLLED_WAIT_STALL_US = 500;
constexpr uint32_t KX_POLLED_WAIT_POLLS = 3000;
constexpr uint32_t KX_POLLS_PER_TICK = 3;

void KX_ArmTimer(KX_DEVICE_EXTENSION* extension, PHW_TIMER routine, uint32_t microseconds)
{
    StorPortNotification(RequestTimerCall, extension, routine, microseconds);
}

void KX_IssueDpcObject(uint32_t index, void* argument1, void* argument2)
{
    KX_DEVICE_EXTENSION* global = KX_GlobalDeviceExtension;
    if (global == nullptr) {
        return;
    }
    StorPortIssueDpc(global, &global->Dpc[index], argument1, argument2);
}

// The completion list takes the lock it needs itself.
void NTAPI KX_DeviceCompletionDpc(PSTOR_DPC, PVOID, PVOID, PVOID)
{
    KX_DrainCompletionList();
}

void NTAPI KX_NvmeSubmitDpc(PSTOR_DPC, PVOID, PVOID, PVOID)
{
    KX_RunNvmeSubmitList();
}

// One entry per run; the DPC is issued again while more remain.
void NTAPI KX_NvmeCompletionDpc(PSTOR_DPC, PVOID, PVOID, PVOID)
{
    bool taken = KX_AcquireInterruptLock();
    bool more = KX_RunNvmeCompletion();
    if (taken) {
        KX_ReleaseInterruptLock();
    }
    if (more) {
        KX_IssueGlobalDpc(KX_HW_DPC_NVME_COMPLETION);
    }
}

// Nothing issues it.
void NTAPI KX_IdleDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {}

void NTAPI KX_ControllerDpc(PSTOR_DPC, PVOID, PVOID argument1, PVOID)
{
    bool taken = KX_AcquireInterruptLock();
    KX_HW_CMN_UnmaskInterrupts(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument1)));
    if (taken) {
        KX_ReleaseInterruptLock();
    }
}

void KX_HousekeepingLists(void);

void NTAPI KX_HousekeepingDpc(PSTOR_DPC, PVOID, PVOID, PVOID)
{
    bool taken = KX_AcquireInterruptLock();
    if (KX_ResumeRetry) {
        KX_ResumeGlobalAdapter(KX_ResumeRetryFlag);
    }
    if (KX_RescanDeferred) {
        KX_Rescan();
    }
    KX_PeriodicControllerWork();
    if (taken) {
        KX_ReleaseInterruptLock();
    }
    KX_HousekeepingLists();
}

// The tick's work outside the interrupt lock.
void KX_HousekeepingLists(void)
{
    // These lists are spin-flagged; the completions take the lock they need.
    KX_DrainCompletionList();
    KX_RunInternalCompletions();
    KX_RunNextCompletion();
    if (!KX_DumpMode) {
        KX_HW_CMN_RunDeviceTimers(KX_TICK_US, 0);
    }
    // Parked NVMe commands go again (outside the interrupt lock: the NVMe queues take their
    // own flags).
    KX_TimedoutIoActivateCallback();
    KX_TimedoutIoActivateB();
    KX_TimedoutIoActivateC();
}

void NTAPI KX_BufferWaitDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID a1, PVOID a2)
{
    KX_BufferWaitDpc(dpc, extension, a1, a2);
}

void NTAPI KX_ReadyQueueDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID a1, PVOID a2)
{
    KX_ReadyQueueDpc(dpc, extension, a1, a2);
}

void NTAPI KX_FastCallbackDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID a1, PVOID a2)
{
    KX_FastCallbackDpc(dpc, extension, a1, a2);
}

void NTAPI KX_NvmeArrayCallbackDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID a1, PVOID a2)
{
    KX_NvmeArrayCallbackDpc(dpc, extension, a1, a2);
}

void NTAPI KX_NvmeBbrDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID a1, PVOID a2)
{
    KX_NvmeBbrDpc(dpc, extension, a1, a2);
}

} // namespace

void KX_WinDpcRoutines(PHW_DPC_ROUTINE* routines)
{
    routines[KX_DPC_DEVICE_COMPLETION] = KX_DeviceCompletionDpc;
    routines[KX_DPC_NVME_SUBMIT] = KX_NvmeSubmitDpc;
    routines[KX_DPC_NVME_COMPLETION] = KX_NvmeCompletionDpc;
    routines[KX_DPC_NVME_ARRAY_CALLBACK] = KX_NvmeArrayCallbackDpcRoutine;
    routines[KX_DPC_NVME_BBR] = KX_NvmeBbrDpcRoutine;
    for (uint32_t i = 0; i < KX_DPC_CONTROLLERS; ++i) {
        routines[KX_DPC_CONTROLLER_0 + i] = KX_ControllerDpc;
    }
    routines[KX_DPC_TOP_IOC_COMPLETION] = KX_IdleDpc;
    routines[KX_DPC_HOUSEKEEPING] = KX_HousekeepingDpc;
    routines[KX_DPC_BUFFER_WAIT] = KX_BufferWaitDpcRoutine;
    routines[KX_DPC_READY_QUEUE] = KX_ReadyQueueDpcRoutine;
    routines[KX_DPC_FAST_CALLBACK] = KX_FastCallbackDpcRoutine;
}

// Under the interrupt lock: the core's ready queue, drained by the outermost drainer only.
void KX_ReadyQueueDpc(void*, void*, void*, void*)
{
    bool taken = KX_AcquireInterruptLock();
    // Core IOCs the fast path released join the ready queue here, under the lock.
    for (KX_IOC* ioc = KX_TakeReadyHandOver(); ioc != nullptr; ioc = KX_TakeReadyHandOver()) {
        KX_IocQueueAppend(&pCallbackReadyQueueHead, &pCallbackReadyQueueTail, ioc, &KX_IOC::pNext);
    }
    do {
        while (KX_InCallbackLoop == 0 && pCallbackReadyQueueHead != nullptr) {
            KX_IOC* ioc = pCallbackReadyQueueHead;
            pCallbackReadyQueueHead = ioc->pNext;
            if (pCallbackReadyQueueHead == nullptr) {
                pCallbackReadyQueueTail = nullptr;
            }
            ioc->pNext = nullptr;
            KX_InCallbackLoop += 1;
            KX_BusRunsOpen = 1;
            ioc->Callback(ioc);
            KX_BusRunsOpen = 0;
            KX_InCallbackLoop -= 1;
        }
    } while (KX_SendBusRunsAtDrainEnd());
    if (taken) {
        KX_ReleaseInterruptLock();
    }
}

void KX_NvmeArrayCallbackDpc(void*, void*, void*, void*)
{
    if (KX_RunNvmeArrayCallback()) {
        KX_IssueGlobalDpc(KX_HW_DPC_NVME_ARRAY);
    }
}

void KX_NvmeBbrDpc(void*, void*, void*, void*)
{
    if (KX_RunNvmeBbr()) {
        KX_IssueGlobalDpc(KX_HW_DPC_NVME_BBR);
    }
}

void KX_BufferWaitDpc(void*, void*, void*, void*)
{
    KX_ServeNVMeBufferWaiters();
}

void KX_IssueReadyQueueDpc(void)
{
    KX_IssueDpcObject(KX_DPC_READY_QUEUE, nullptr, nullptr);
}

void KX_IssueFastCallbackDpc(void)
{
    KX_IssueDpcObject(KX_DPC_FAST_CALLBACK, nullptr, nullptr);
}

void KX_IssueBufferWaitDpc(void)
{
    KX_IssueDpcObject(KX_DPC_BUFFER_WAIT, nullptr, nullptr);
}

bool KX_IssueControllerDpc(uint32_t slot)
{
    KX_DEVICE_EXTENSION* global = KX_GlobalDeviceExtension;
    if (global == nullptr) {
        return false;
    }
    // Three controller DPC objects; further controllers share the last.
    uint32_t index = slot < KX_DPC_CONTROLLERS ? slot : KX_DPC_CONTROLLERS - 1;
    StorPortIssueDpc(global, &global->Dpc[KX_DPC_CONTROLLER_0 + index],
                     reinterpret_cast<void*>(static_cast<uintptr_t>(slot)), nullptr);
    // Masked whether the DPC was queued now or already was: the claimed interrupt is served
    // only when that DPC runs, and a level interrupt left unmasked until then fires again at
    // once, with no DPC able to run. The queued DPC unmasks.
    KX_HW_CMN_MaskInterrupts();
    return true;
}

bool KX_IssueGlobalDpc(uint32_t which)
{
    KX_DEVICE_EXTENSION* global = KX_GlobalDeviceExtension;
    if (global == nullptr) {
        return false;
    }
    uint32_t index = KX_DPC_COUNT;
    switch (which) {
    case KX_HW_DPC_NVME_SUBMIT:
        index = KX_DPC_NVME_SUBMIT;
        break;
    case KX_HW_DPC_NVME_COMPLETION:
        index = KX_DPC_NVME_COMPLETION;
        break;
    case KX_HW_DPC_NVME_ARRAY:
        index = KX_DPC_NVME_ARRAY_CALLBACK;
        break;
    case KX_HW_DPC_NVME_BBR:
        index = KX_DPC_NVME_BBR;
        break;
    case KX_HW_DPC_DEVICE_COMPLETION:
        index = KX_DPC_DEVICE_COMPLETION;
        break;
    }
    if (index == KX_DPC_COUNT) {
        return false;
    }
    return StorPortIssueDpc(global, &global->Dpc[index], nullptr, nullptr) != 0;
}

void KX_RunDeferredWorkPolled(bool tick)
{
    if (KX_DumpMode) {
        return;
    }
    if (tick) {
        // The housekeeping tick is stopped too: device timers, the core's delayed blocks and
        // parked NVMe commands move on with the time the poll really waited.
        // Read by the NVMe age rule on other processors.
        __atomic_store_n(&KX_TimerTicks, KX_TimerTicks + KX_TICK_MS, __ATOMIC_RELAXED);
        bool taken = KX_AcquireInterruptLock();
        KX_PeriodicControllerWork();
        if (taken) {
            KX_ReleaseInterruptLock();
        }
        KX_HousekeepingLists();
    }
    // What the NVMe vectors would have handed to their DPCs.
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c != nullptr && c->State == KX_CTRL_STARTED &&
            c->Adapter.AdapterKind == KX_HW_ADAPTER_NVME && c->Adapter.NvmeController != nullptr) {
            NVMePollCompletions(static_cast<NVME_DEVICE_EXTENSION*>(c->Adapter.NvmeController));
        }
    }
    KX_RunNvmeSubmitList();
    bool taken = KX_AcquireInterruptLock();
    // The controller DPC's pass over every SATA controller, which cannot run now. The masks
    // stay as they are: a DPC already queued unmasks when it runs, and one unmasked early
    // would find its next interrupt claimed with no DPC able to queue.
    KX_HW_CMN_RunCompletions(0xFFFF);
    // Each list is bounded per pass; the next pass of the caller's poll takes the rest.
    for (uint32_t n = 0; n < KX_POLLED_DRAIN_LIMIT && KX_RunNvmeCompletion(); ++n) {
    }
    if (taken) {
        KX_ReleaseInterruptLock();
    }
    KX_ReadyQueueDpc(nullptr, nullptr, nullptr, nullptr);
    for (uint32_t n = 0; n < KX_POLLED_DRAIN_LIMIT && KX_RunNvmeArrayCallback(); ++n) {
    }
    for (uint32_t n = 0; n < KX_POLLED_DRAIN_LIMIT && KX_RunNvmeBbr(); ++n) {
    }
    KX_DrainCompletionList();
    KX_RunInternalCompletions();
}

bool KX_PollDeferredWorkWhile(bool (*busy)(void* context), void* context,
                              KX_DEVICE_EXTENSION* extension)
{
    for (uint32_t poll = 0; poll < KX_POLLED_WAIT_POLLS; ++poll) {
        if (!busy(context)) {
            return true;
        }
        if (extension != nullptr) {
            // What the adapter's interrupt would do, under the lock Storport would hold for
            // it: the completions it runs are the core's.
            bool taken = KX_AcquireInterruptLock();
            KX_HW_CMN_InterruptAll(&extension->ControllerContext);
            if (taken) {
                KX_ReleaseInterruptLock();
            }
        }
        KX_RunDeferredWorkPolled(poll % KX_POLLS_PER_TICK == KX_POLLS_PER_TICK - 1);
        for (uint32_t s = 0; s < KX_POLLED_WAIT_STALLS; ++s) {
            StorPortStallExecution(KX_POLLED_WAIT_STALL_US);
        }
    }
    return !busy(context);
}

void KX_RunUnderInterruptLock(void (*routine)(void* context), void* context)
{
    bool taken = KX_AcquireInterruptLock();
    routine(context);
    if (taken) {
        KX_ReleaseInterruptLock();
    }
}

uint32_t KX_ClaimAllInterrupts;

namespace {

constexpr uint32_t KX_NVME_REMOVAL_TICK_US = 1000000;

// The line interrupt of an NVMe controller without messages: ours when a completion queue
// holds a new entry at its head (its phase tag differs from the stale entries').
BOOLEAN KX_NvmeLineInterrupt(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->pCplQueueInfo == nullptr || NVMeLoadFlag(&nvme->DeviceRemoved) != 0) {
        return FALSE;
    }
    uint32_t last =
        nvme->CplQueuesCreated < nvme->ActiveCores ? nvme->CplQueuesCreated : nvme->ActiveCores;
    for (uint32_t q = 0; q <= last; ++q) {
        const CPL_QUEUE_INFO* cq = &nvme->pCplQueueInfo[q];
        if (cq->pCplQStart == nullptr || cq->Entries == 0) {
            continue;
        }
        const volatile NVME_COMPLETION* entry = &cq->pCplQStart[cq->Head % cq->Entries];
        if ((entry->Status & 1) != (cq->Phase & 1)) {
            NVMeIssueCompletionDpc(nvme, 0);
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

BOOLEAN NTAPI KX_NvmeMsiInterrupt(PVOID deviceExtension, ULONG messageId)
{
    NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(static_cast<KX_DEVICE_EXTENSION*>(deviceExtension));
    // A controller that is gone has nothing to complete; its commands are failed by removal.
    if (NVMeLoadFlag(&nvme->DeviceRemoved) == 0) {
        NVMeIssueCompletionDpc(nvme, messageId);
    }
    return TRUE;
}

void KX_NVMe_RequestMachineTimer(NVME_DEVICE_EXTENSION* nvme, uint32_t microseconds)
{
    KX_ArmTimer(static_cast<KX_DEVICE_EXTENSION*>(nvme->HwDeviceExtension), KX_NvmeStateTimer,
                microseconds);
}

void NTAPI KX_NvmeStateTimer(PVOID deviceExtension)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(extension);
    bool running = nvme->DriverState == NVME_STATE_START_COMPLETE;
    NVMeRunning(nvme);
    // The running step does not re-arm the machine's timer: from here on the adapter's one
    // timer watches for the controller's removal.
    if (running && !KX_DumpMode && nvme->DumpMode == 0) {
        KX_ArmTimer(extension, KX_NvmeRemovalTimer, KX_NVME_REMOVAL_TICK_US);
    }
}

void NTAPI KX_NvmeRemovalTimer(PVOID deviceExtension)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(extension);
    if (NVMeLoadFlag(&nvme->DeviceRemoved) != 0) {
        // The controller's own timer may have seen it gone first: that marks it removed but
        // starts no removal. A controller that still answers was stopped, not pulled.
        if (!KX_NvmeRemovalPending) {
            if (extension->NvmeDrivesRetired != 0 || nvme->pRegisters == nullptr ||
                NVMeReadReg32(nvme, NVME_REG_CSTS) != NVME_REG_GONE) {
                return;
            }
            KX_NvmeRemovalPending = 1;
        }
    } else {
        if (NVMeReadReg32(nvme, NVME_REG_CSTS) != NVME_REG_GONE) {
            if (nvme->DriverState == NVME_STATE_START_COMPLETE) {
                KX_ArmTimer(extension, KX_NvmeRemovalTimer, KX_NVME_REMOVAL_TICK_US);
            }
            return;
        }
        NVMeStoreFlag(&nvme->DeviceRemoved, static_cast<uint8_t>(1));
        KX_NvmeRemovalPending = 1;
    }
    KX_PauseGlobalAdapter(0);
    if (extension->NvmeDrivesRetired == 0) {
        extension->NvmeDrivesRetired = 1;
        // The drives' arrays are the core's: their member errors are reported under its lock.
        bool taken = KX_AcquireInterruptLock();
        KX_NVME_RemoveDrive(extension);
        if (taken) {
            KX_ReleaseInterruptLock();
        }
    }
}

BOOLEAN NTAPI KX_MiniportInterrupt(PVOID deviceExtension)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    if (extension->AdapterKind == KX_ADAPTER_KIND_NVME) {
        return KX_NvmeLineInterrupt(KX_NvmeOf(extension));
    }
    if (extension->AdapterKind != KX_ADAPTER_KIND_SATA) {
        return FALSE;
    }
    // The AHCI family's fatal condition: every interrupt is ours until it clears the flag.
    if (KX_ClaimAllInterrupts) {
        return TRUE;
    }
    // Storport holds this adapter's interrupt lock here; for the global adapter that is the
    // core's lock, which the completions run under.
    bool global = extension == KX_GlobalDeviceExtension;
    if (global) {
        KX_EnterStorportInterruptLock();
    }
    bool claimed = KX_HW_CMN_InterruptAll(&extension->ControllerContext);
    if (global) {
        KX_LeaveStorportInterruptLock();
    }
    return claimed ? TRUE : FALSE;
}

void KX_PeriodicControllerWork(void)
{
    if (KX_HW_InterruptPending) {
        KX_HW_CMN_MaskInterrupts();
        KX_HW_CMN_UnmaskInterrupts(0xFFFF);
    }
    KX_HW_CMN_RunDeviceTimers(KX_TICK_US, 1);
    KX_TimerExpire();
}

void KX_GlobalTimerWork(KX_DEVICE_EXTENSION* extension)
{
    if (!KX_HousekeepingEnabled) {
        return;
    }
    if (KX_DumpMode) {
        KX_PeriodicControllerWork();
    } else {
        StorPortIssueDpc(extension, &extension->Dpc[KX_DPC_HOUSEKEEPING], nullptr, nullptr);
    }
    KX_ArmTimer(extension, KX_MiniportTimer, KX_TICK_US);
    // Read by the NVMe age rule on other processors.
    __atomic_store_n(&KX_TimerTicks, KX_TimerTicks + KX_TICK_MS, __ATOMIC_RELAXED);
}

void NTAPI KX_MiniportTimer(PVOID deviceExtension)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    if (extension == KX_GlobalDeviceExtension) {
        KX_GlobalTimerWork(extension);
        return;
    }
    if (extension->ParkedSrb != nullptr) {
        PSCSI_REQUEST_BLOCK srb = extension->ParkedSrb;
        extension->ParkedSrb = nullptr;
        KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);
        KX_CompleteSrb(extension, srb);
    }
    KX_ArmTimer(extension, KX_MiniportTimer,
                KX_CoreStarted ? KX_ADAPTER_TICK_STARTED_US : KX_ADAPTER_TICK_US);
}
