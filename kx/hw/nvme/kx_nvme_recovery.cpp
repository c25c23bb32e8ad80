// NVMe time-outs, controller reset and recovery: the command-age rule, the reset request,
// the recovery DPC that collects the commands in flight and restarts the controller, the
// delayed re-issue of the collected IOCs, the completion of all pending commands, and the
// controller's device timer.
//
// A reset request is made from the age rule and the completion walk with queue flags held:
// it marks the controller, pauses its adapter and issues the recovery DPC, and nothing more.
// The DPC, holding no lock, first quiets the machine as the reset needs it (the global adapter
// paused, so that no new request arrives to wait for the controller; the background tasks
// stopped and the core's ready queue run empty; 2.5 s for completions in flight to land), and
// only then takes the NVMe adapter's StartIo lock to disable and restart the controller.
#include <cstring>

#include "cmn/kx_hw_cmn.h"
#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "nvme/kx_nvme.h"

namespace {

constexpr uint32_t kRecoverySettleUs = 2500000; // lets completions in flight land
constexpr uint32_t kDisabledSettleUs = 100000;
constexpr uint32_t kRetrySeconds = 11;
constexpr uint32_t kTimerCallsPerSecond = 10;
constexpr uint32_t kAttentionRepeatSeconds = 82944;

bool AgeRuleActive(const NVME_DEVICE_EXTENSION* nvme)
{
    return NVMeLoadFlag(&KX_NvmeRecoveryActive) == 0 && KX_NvmeLegacyInterrupts == 0 &&
           NVMeLoadFlag(&nvme->ShutdownSet) == 0;
}

// The miniport's timer advances the count on another processor.
uint32_t Now()
{
    return __atomic_load_n(&KX_TimerTicks, __ATOMIC_RELAXED);
}

bool HeadTooOld(const SUB_QUEUE_INFO* sq)
{
    return sq->pAgeHead != nullptr &&
           NVMeCommandAge(sq->pAgeHead->NvmeStartTick, Now()) > NVME_AGE_LIMIT_MS;
}

void ResumeAfterRecovery(void*)
{
    KX_StartRescanResume();
}

} // namespace

void NVMeEndRecovery(NVME_DEVICE_EXTENSION* nvme)
{
    NVMeStoreFlag(&nvme->EndRecoveryWhenRunning, 0);
    NVMeStoreFlag(&nvme->RecoveryInProgress, 0);
    NVMeStoreFlag(&KX_NvmeRecoveryActive, 0);
    KX_RunUnderInterruptLock(ResumeAfterRecovery, nullptr);
}

namespace {

// Retires every pending command entry of every queue. IOC owners are chained through
// pNvmeChainNext (in queue order); context owners with a request get `srbStatus`.
// Returns whether a context command other than an event request was pending.
bool CollectPending(NVME_DEVICE_EXTENSION* nvme, KX_IOC** chain, uint32_t srbStatus)
{
    bool found = false;
    KX_IOC* tail = nullptr;
    *chain = nullptr;
    for (uint32_t q = 0; q <= nvme->SubQueuesCreated; ++q) {
        SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[q];
        if (sq->pCmdEntry == nullptr) {
            continue;
        }
        // Completion flag, then submission flag: the walk's order.
        NVMeLock(&nvme->CplLocks[q % NVME_SPIN_FLAGS]);
        NVMeLock(&nvme->SubLocks[q % NVME_SPIN_FLAGS]);
        for (uint32_t i = 0; i < sq->Entries; ++i) {
            NVME_CMD_ENTRY* e = &sq->pCmdEntry[i];
            if (e->Pending == 0) {
                continue;
            }
            const bool isIoc = e->IsIoc != 0;
            void* owner = nullptr;
            if (!NVMeCompleteCmd(nvme, q, 0xFFFF, e->CmdId, &owner)) {
                continue;
            }
            if (isIoc) {
                auto* ioc = static_cast<KX_IOC*>(owner);
                ioc->pNvmeChainNext = nullptr;
                if (tail != nullptr) {
                    tail->pNvmeChainNext = ioc;
                } else {
                    *chain = ioc;
                }
                tail = ioc;
                continue;
            }
            auto* ctx = static_cast<NVME_SRB_EXTENSION*>(owner);
            if (ctx->pSrb != nullptr) {
                if (ctx->Command.OPC != NVME_ADMIN_ASYNC_EVENT) {
                    found = true;
                }
                ctx->pSrb->SrbStatus = static_cast<UCHAR>(srbStatus);
                StorPortNotification(RequestComplete, nvme->HwDeviceExtension, ctx->pSrb);
            }
        }
        sq->pAgeHead = nullptr;
        sq->pAgeTail = nullptr;
        NVMeUnlock(&nvme->SubLocks[q % NVME_SPIN_FLAGS]);
        NVMeUnlock(&nvme->CplLocks[q % NVME_SPIN_FLAGS]);
    }
    return found;
}

void FailChain(KX_IOC* chain, uint32_t status)
{
    while (chain != nullptr) {
        KX_IOC* next = chain->pNvmeChainNext;
        chain->pNvmeChainNext = nullptr;
        if (chain->Callback != nullptr) {
            if (status == 0) {
                KX_HW_CMN_NVMe_Set_Data_Error(chain);
            } else {
                chain->Status = status;
            }
            KX_NVMe_CompleteIoc(chain);
        }
        chain = next;
    }
}

// The retry of a reset the controller could not be disabled for, under the global adapter's
// interrupt lock. A retry that fails again keeps both adapters paused for the next one.
void RetryReset(void* context)
{
    auto* nvme = static_cast<NVME_DEVICE_EXTENSION*>(context);
    if (!NVMeResetAdapter(nvme)) {
        StorPortPause(nvme->HwDeviceExtension, 0xFFFFFFFF);
        KX_PauseGlobalAdapter(0);
        return;
    }
    NVMeDelay(nvme, kDisabledSettleUs);
    nvme->ResetRetryPending = 0;
    NVMeResubmitPendingCmds(nvme, nullptr);
}

void DelayRecoveryCarrier(void* carrier)
{
    KX_DelayIoc(static_cast<KX_IOC*>(carrier), NVME_RESET_SETTLE_MS);
}

KX_HW_DRIVE_INFO* DriveOfController(void* priv)
{
    const uint32_t index = KX_HW_CMN_FindControllerIndex(priv);
    if (index >= KX_HW_MAX_CONTROLLERS || KX_AllControllerInfo[index] == nullptr) {
        return nullptr;
    }
    return &KX_AllControllerInfo[index]->Drives[0];
}

void ReportAttentionAgain(void* priv)
{
    const uint32_t index = KX_HW_CMN_FindControllerIndex(priv);
    auto* area = static_cast<KX_HW_NVME_PRIVATE*>(priv);
    for (uint32_t p = 0; p < area->PortCount && p < sizeof(area->Port) / sizeof(area->Port[0]);
         ++p) {
        if ((area->Port[p].Capability2 & KX_HW_CAP2_ATTENTION) != 0) {
            KX_ReportDriveAttention(&area->Port[p].Capability2, index, p);
        }
    }
}

NVME_DEVICE_EXTENSION* ControllerOfPrivate(void* priv)
{
    const uint32_t index = KX_HW_CMN_FindControllerIndex(priv);
    if (index >= KX_HW_MAX_CONTROLLERS || KX_AllControllerInfo[index] == nullptr) {
        return nullptr;
    }
    return static_cast<NVME_DEVICE_EXTENSION*>(KX_AllControllerInfo[index]->Adapter.NvmeController);
}

} // namespace

void NVMeEndRecoveryOnceRunning(NVME_DEVICE_EXTENSION* nvme)
{
    // Parked IOCs must not reach queues that the restart is still rebuilding: the recovery
    // ends in the running step when the machine has not got there yet.
    if (NVMeLoadFlag(&nvme->DriverState) == NVME_STATE_START_COMPLETE &&
        NVMeLoadFlag(&nvme->ResetIdle) == 1) {
        NVMeEndRecovery(nvme);
        return;
    }
    NVMeStoreFlag(&nvme->EndRecoveryWhenRunning, 1);
}

void NVMeFinishRecovery(NVME_DEVICE_EXTENSION* nvme)
{
    if (NVMeLoadFlag(&nvme->EndRecoveryWhenRunning) != 0) {
        NVMeEndRecovery(nvme);
    }
}

uint32_t NVMeCommandAge(uint32_t start, uint32_t now)
{
    return start <= now ? now - start : now - start - 4096u;
}

void NVMeAgeAppend(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq, KX_IOC* ioc)
{
    const bool old = AgeRuleActive(nvme) && HeadTooOld(sq);
    ioc->NvmeStartTick = Now();
    ioc->pNvmeAgeNext = nullptr;
    if (sq->pAgeTail != nullptr) {
        sq->pAgeTail->pNvmeAgeNext = ioc;
    } else {
        sq->pAgeHead = ioc;
    }
    sq->pAgeTail = ioc;
    if (old) {
        NVMeResetController(nvme, 3);
    }
}

void NVMeAgeRemove(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq, KX_IOC* ioc)
{
    KX_IOC* previous = nullptr;
    KX_IOC* at = sq->pAgeHead;
    while (at != nullptr && at != ioc) {
        previous = at;
        at = at->pNvmeAgeNext;
    }
    if (at == nullptr) {
        if (nvme->ShutdownSet == 0) {
            NVMeResetController(nvme, 4);
        }
        return;
    }
    if (previous != nullptr) {
        previous->pNvmeAgeNext = ioc->pNvmeAgeNext;
    } else {
        sq->pAgeHead = ioc->pNvmeAgeNext;
    }
    if (sq->pAgeTail == ioc) {
        sq->pAgeTail = previous;
    }
    ioc->pNvmeAgeNext = nullptr;
    if (AgeRuleActive(nvme) && HeadTooOld(sq)) {
        NVMeResetController(nvme, 5);
    }
}

void NVMeCheckCommandAges(NVME_DEVICE_EXTENSION* nvme)
{
    if (!AgeRuleActive(nvme) || nvme->pSubQueueInfo == nullptr) {
        return;
    }
    for (uint32_t q = 1; q <= nvme->SubQueuesCreated; ++q) {
        volatile uint32_t* flag = KX_LockQueueSlot(nvme, q);
        const bool old = HeadTooOld(&nvme->pSubQueueInfo[q]);
        NVMeUnlock(flag);
        if (old) {
            NVMeResetController(nvme, 6);
            return;
        }
    }
}

BOOLEAN NVMeResetController(NVME_DEVICE_EXTENSION* nvme, uint32_t trace)
{
    if (nvme->DumpMode != 0) {
        return TRUE;
    }
    // One request wins; the others see the reset pending.
    if (__atomic_exchange_n(&nvme->ResetIdle, static_cast<uint8_t>(0), __ATOMIC_ACQ_REL) != 1) {
        StorPortDebugPrint(2, "NVMeResetController: reset called but already pending\n");
        return TRUE;
    }
    StorPortDebugPrint(2, "NVMeResetController: trace %d\n", trace);
    StorPortPause(nvme->HwDeviceExtension, 0xFFFFFFFF);
    NVMeStoreFlag(&nvme->RecoveryInProgress, 1);
    NVMeStoreFlag(&KX_NvmeRecoveryActive, 1);
    __atomic_add_fetch(&nvme->Resets, 1u, __ATOMIC_RELAXED);
    StorPortDebugPrint(2, "NVMeResetController: Issue DPC.\n");
    if (!StorPortIssueDpc(nvme->HwDeviceExtension, &nvme->RecoveryDpc, nullptr, nullptr)) {
        nvme->ResetIdle = 1;
        return FALSE;
    }
    StorPortDebugPrint(2, "NVMeResetController: Issue DPC succeeds.\n");
    return TRUE;
}

void NTAPI NVMeRecoveryDpc(PSTOR_DPC, PVOID adapter, PVOID, PVOID)
{
    NVME_DEVICE_EXTENSION* nvme = nullptr;
    for (const auto* info : KX_AllControllerInfo) {
        if (info != nullptr && info->Adapter.NvmeController != nullptr &&
            static_cast<NVME_DEVICE_EXTENSION*>(info->Adapter.NvmeController)->HwDeviceExtension ==
                adapter) {
            nvme = static_cast<NVME_DEVICE_EXTENSION*>(info->Adapter.NvmeController);
        }
    }
    if (nvme == nullptr) {
        return;
    }
    // The same marks as the miniport's own pause: the rescan that ends the recovery resumes it.
    KX_PauseGlobalAdapter(0);
    KX_BackgroundTaskShutdown(1);
    NVMeDelay(nvme, kRecoverySettleUs);
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(adapter, StartIoLock, nullptr, &lock);
    if (NVMeResetAdapter(nvme)) {
        NVMeDelay(nvme, kDisabledSettleUs);
        NVMeResubmitPendingCmds(nvme, nullptr);
    } else {
        nvme->ResetRetryPending = 1;
    }
    StorPortReleaseSpinLock(adapter, &lock);
}

BOOLEAN NVMeResubmitPendingCmds(NVME_DEVICE_EXTENSION* nvme, PSCSI_REQUEST_BLOCK srb)
{
    if (nvme->pSubQueueInfo == nullptr) {
        StorPortDebugPrint(2, "%s:%d: Exit, error - NULL pSubQueueInfo \n",
                           "NVMeResubmitPendingCmds", __LINE__);
        NVMeEndRecovery(nvme);
        return FALSE;
    }
    KX_IOC* chain = nullptr;
    const bool found = CollectPending(nvme, &chain, SRB_STATUS_BUS_RESET);
    if (NVMeInitAdminQueues(nvme) != STOR_STATUS_SUCCESS) {
        NVMeEndRecovery(nvme);
        FailChain(chain, 0);
        return found;
    }
    NVMeRunningStartAttempt(nvme, 1, srb);
    KX_IOC* carrier = nullptr;
    if (KX_InterlockedNVMeCoreIocPop(nullptr, &carrier, 1) == 1 && carrier != nullptr) {
        carrier->pNvmeController = nvme;
        carrier->Callback = KX_NVMe_ResetRecoveryDone;
        carrier->pNvmeChainNext = chain;
        // The core's timer list is the global adapter's, guarded by its interrupt lock: the
        // recovery DPC runs beside the core's own users of it on other processors.
        KX_RunUnderInterruptLock(DelayRecoveryCarrier, carrier);
    } else {
        while (chain != nullptr) {
            KX_IOC* next = chain->pNvmeChainNext;
            chain->pNvmeChainNext = nullptr;
            KX_NVMe_RequeueResetIoc(nvme, chain);
            chain = next;
        }
        NVMeEndRecoveryOnceRunning(nvme);
    }
    return found;
}

void KX_NVMe_ResetRecoveryDone(KX_IOC* carrier)
{
    auto* nvme = static_cast<NVME_DEVICE_EXTENSION*>(carrier->pNvmeController);
    KX_IOC* chain = carrier->pNvmeChainNext;
    carrier->pNvmeChainNext = nullptr;
    // Re-sending only appends to retry list A, so nothing here needs the interrupt lock
    // dropped.
    while (chain != nullptr) {
        KX_IOC* next = chain->pNvmeChainNext;
        chain->pNvmeChainNext = nullptr;
        KX_NVMe_RequeueResetIoc(nvme, chain);
        chain = next;
    }
    carrier->InUse = 0;
    KX_InterlockedNVMeCoreIocPush(carrier);
    NVMeEndRecoveryOnceRunning(nvme);
}

void KX_NVMe_RequeueResetIoc(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc)
{
    // A pass-through that does not carry its command (the health-log read) cannot be rebuilt
    // from its fields, which would make a Flush of it: it ends as failed, and its owner asks
    // again later.
    if ((ioc->Flags & KX_IOC_FLAG_PASS_THROUGH) != 0 && !KX_HW_CMN_CarriesOwnCommand(ioc)) {
        ioc->Status = KX_STATUS_IO_ERROR;
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    KX_HW_CMN_NVMe_Set_Data_Error(ioc);
    KX_LogIocEvent(1170, ioc);
    // An IOC that lived through several resets is not sent into another one.
    if (++ioc->NvmeRetry[NVME_RETRY_COUNTER_RESET] > NVME_RESET_RESEND_LIMIT) {
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    if (!KX_NVMe_AllocIocCopies(nvme, ioc)) {
        KX_LogIocEvent(1169, ioc);
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    KX_NVMe_SetNamespace(nvme, ioc, static_cast<NVME_COMMAND*>(ioc->pNvmeCommand));
    if (KX_NVMe_BuildPrpList(ioc, static_cast<uint64_t*>(ioc->pNvmePrpList),
                             static_cast<NVME_COMMAND*>(ioc->pNvmeCommand),
                             &ioc->NvmePrpCount) == 0) {
        KX_NVMe_FreeIocCopies(nvme, ioc);
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    KX_NvmeRetryPushA(ioc);
}

BOOLEAN NVMeDetectPendingCmds(NVME_DEVICE_EXTENSION* nvme, uint32_t complete, uint32_t srbStatus)
{
    StorPortDebugPrint(2, "%s:%d: Enter, HwDevExt:0x%X, completeCmd:0x%X, SrbStatus:0x%X \n",
                       "NVMeDetectPendingCmds", __LINE__, 0, complete, srbStatus);
    if (nvme->pSubQueueInfo == nullptr) {
        return FALSE;
    }
    if (complete == 0) {
        // The stop path: the core was drained first, so an IOC here is one the core has
        // forgotten; it is completed like the others rather than left pending.
        complete = 1;
    }
    KX_IOC* chain = nullptr;
    const bool found = CollectPending(nvme, &chain, srbStatus);
    FailChain(chain, srbStatus == SRB_STATUS_NO_DEVICE ? KX_STATUS_DEVICE_OFFLINE : srbStatus);
    return found;
}

void KX_HW_CheckNVMeControllerReady(void* priv)
{
    NVME_DEVICE_EXTENSION* nvme = ControllerOfPrivate(priv);
    if (nvme == nullptr) {
        return;
    }
    if (++nvme->TimerCalls % kTimerCallsPerSecond != 0) {
        return;
    }
    const uint32_t seconds = ++nvme->TimerSeconds;
    // A drive that needed attention is reported again once a day or so.
    if (seconds % kAttentionRepeatSeconds == 0) {
        ReportAttentionAgain(priv);
    }
    // A controller whose registers read all ones is gone: its commands will never complete.
    if (nvme->DriverState != NVME_STATE_FAILED && nvme->pRegisters != nullptr &&
        NVMeReadReg32(nvme, NVME_REG_VS) == NVME_REG_GONE) {
        nvme->ShutdownSet = 1;
        nvme->DeviceRemoved = 1;
        NVMeDetectPendingCmds(nvme, 1, SRB_STATUS_NO_DEVICE);
        nvme->ResetRetryPending = 0;
        nvme->DriverState = NVME_STATE_FAILED;
        NVMeEndRecovery(nvme);
        return;
    }
    if (KX_DoSmart != 0 && KX_SmartPollInterval != 0 && KX_DumpMode == 0 &&
        NVMeLoadFlag(&KX_NvmeRecoveryActive) == 0 && seconds % KX_SmartPollInterval == 0) {
        KX_NVMe_PollHealthLog(nvme, priv);
    }
    KX_HW_CMN_CheckTimeouts(priv);
    if (NVMeLoadFlag(&KX_NvmeRecoveryActive) == 0 || seconds % kRetrySeconds != 0 ||
        nvme->ResetRetryPending == 0) {
        return;
    }
    if (nvme->ReadyWaitSeconds < nvme->ReadyTimeoutSeconds) {
        KX_RunUnderInterruptLock(RetryReset, nvme);
        return;
    }
    // The failed readiness waits used up the controller's time-out: its drive goes offline and
    // the controller fails, its commands ended and its queues given back.
    KX_HW_DRIVE_INFO* drive = DriveOfController(priv);
    if (drive != nullptr) {
        drive->DriveState = KX_HW_DRIVE_OFFLINE;
    }
    nvme->ShutdownSet = 1;
    NVMeDetectPendingCmds(nvme, 1, SRB_STATUS_NO_DEVICE);
    nvme->ReadyWaitSeconds = 0;
    nvme->DriverState = NVME_STATE_FAILED;
    NVMeDriverFatalError(nvme, NVME_FATAL_NOT_READY);
    NVMeFreeBuffers(nvme);
    nvme->ResetRetryPending = 0;
    NVMeEndRecovery(nvme);
}
