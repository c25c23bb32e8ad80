// Adapter control (stop and restart around power transitions), HwResetBus, the PNP request
// function, pausing and resuming the global adapter, the unit refresh the core asks for and
// the rescan after a late adapter.
#include <cstring>

#include "kx_config_services.h"
#include "kx_init_services.h"
#include "kx_io_services.h"
#include "kx_runtime_services.h"
#include "kx_win.h"
#include "kx_win_hw.h"

uint32_t KX_AdapterPaused;
uint32_t KX_PauseHeld;
uint32_t KX_ResumeAfterRefresh;
uint32_t KX_StopCount;
uint32_t KX_CoreStopSent;
uint32_t KX_StopIssued;
uint32_t KX_CoreStopped;
uint32_t KX_RemovalSignalled;
uint32_t KX_StoppedForUpdate;
uint32_t KX_ResumePending;
// A rescan or refresh that found no free core IOC; the housekeeping tick tries it again.
uint32_t KX_RescanDeferred;

namespace {

constexpr uint32_t KX_PAUSE_SECONDS = 30;
constexpr uint32_t KX_NVME_REMOVAL_TIMER_US = 1000000;
constexpr uint32_t KX_PAUSE_RETRIES = 5;
constexpr uint32_t KX_PAUSE_RETRY_US = 500;
// A PnP stop of a further adapter waits 40 x 500 us; the wait for the core's STOP is in
// 100 us steps, for at most a second.
constexpr uint32_t KX_LATE_STOP_WAITS = 40;
constexpr uint32_t KX_LATE_STOP_WAIT_US = 500;
constexpr uint32_t KX_STOP_WAIT_STEP_US = 100;
constexpr uint32_t KX_STOP_WAIT_STEPS = 10000;
constexpr uint32_t KX_REFRESH_DELAY_MS = 100;
constexpr uint32_t KX_LATE_ADAPTER_START_DELAY_MS = 30000;
constexpr uint32_t KX_LATE_ADAPTER_RESUME_DELAY_MS = 3000;

uint32_t KX_PauseTries(void)
{
    BOOLEAN result = StorPortPause(KX_GlobalDeviceExtension, KX_PAUSE_SECONDS);
    for (uint32_t i = 0; !result && i < KX_PAUSE_RETRIES; ++i) {
        StorPortStallExecution(KX_PAUSE_RETRY_US);
        result = StorPortPause(KX_GlobalDeviceExtension, KX_PAUSE_SECONDS);
    }
    if (result) {
        KX_AdapterPaused = 1;
    }
    return result;
}

void KX_ResumeHeld(void)
{
    if (!KX_PauseHeld) {
        return;
    }
    KX_PauseHeld = 0;
    if (StorPortResume(KX_GlobalDeviceExtension)) {
        KX_AdapterPaused = 0;
        KX_ResumeRetry = 0;
    } else {
        KX_ResumeRetryFlag = 0;
        KX_ResumeRetry = 1;
    }
}

// A free core IOC for the miniport's own chains, cleared; null when the stack is empty.
KX_IOC* KX_TakeCoreIoc(void)
{
    if (KX_FreeIocStack == nullptr || KX_FreeIocCount == 0) {
        return nullptr;
    }
    KX_IOC* ioc = KX_FreeIocStack[--KX_FreeIocCount];
    KX_InitIoc(ioc);
    ioc->InUse = 1;
    ioc->Status = 1;
    ioc->pCurrentChunk = &ioc->Chunk;
    return ioc;
}

bool KX_HostRequestsInProgress(void*)
{
    return KX_HostRequestsInCore() != 0;
}

bool KX_NvmeCommandsInFlight(void* extension)
{
    return KX_NvmeQueuesBusy(static_cast<KX_DEVICE_EXTENSION*>(extension)) != FALSE;
}

bool KX_NvmeRemovalInProgress(void*)
{
    return __atomic_load_n(&KX_NvmeRemovalPending, __ATOMIC_ACQUIRE) != 0;
}

void KX_SendCoreStop(KX_DEVICE_EXTENSION* global)
{
    if (KX_StopIssued || KX_CoreStopSent || global == nullptr) {
        return;
    }
    KX_CoreStopSent = 1;
    if (KX_IssueCoreControl(global, KX_CORE_CONTROL_STOP) == 0) {
        KX_CoreStopSent = 0;
        return;
    }
    KX_StopIssued = 1;
}

// With several SATA-family controllers the adapters stop on their own paths: an adapter does
// not let its controller go before the core has its STOP. Another adapter may be sending it;
// when none is (no block was free for it), this one tries again. The wait is bounded: the
// adapter that would send it may be stopped after this one.
void KX_WaitForCoreStop(KX_DEVICE_EXTENSION* global)
{
    for (uint32_t i = 0; i < KX_STOP_WAIT_STEPS && KX_StopCount != 0 && !KX_StopIssued; ++i) {
        StorPortStallExecution(KX_STOP_WAIT_STEP_US);
        KX_SendCoreStop(global);
    }
}

// The power-down before the machine turns off: the controller is marked removed, its
// commands in flight are ended, it is reset (which stops it) and let go.
void KX_NvmeAdapterControlPowerDown(KX_DEVICE_EXTENSION* extension)
{
    NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(extension);
    if (NVMeLoadFlag(&nvme->DeviceRemoved) != 0) {
        // The removal's rescan goes on in DPCs and timers, which do not run while adapter
        // control does: the wait does their work itself, or it would only ever time out.
        KX_PollDeferredWorkWhile(KX_NvmeRemovalInProgress, nullptr, nullptr);
        StorPortDebugPrint(4, "NvmeAdapterControlPowerDown: returning %d\n", 1);
    } else {
        NVMeStoreFlag(&nvme->DeviceRemoved, static_cast<uint8_t>(1));
        if (NVMeDetectPendingCmds(nvme, 0, SRB_STATUS_BUS_RESET) != TRUE &&
            NVMeResetAdapter(nvme) == TRUE) {
            StorPortDebugPrint(4, "NvmeAdapterControlPowerDown: returning %d\n", 0);
        }
    }
    NVMeFreeBuffers(nvme);
    KX_HW_CMN_DeleteController(&extension->ControllerContext);
}

// After a PnP stop of the global adapter with several SATA-family controllers, Storport finds
// the adapters again: the discovery starts from nothing, as at load.
void KX_RestartDiscovery(void)
{
    KX_DataMemorySize = 0;
    KX_AdapterFound = 0;
    for (KX_HW_CommonCtrlInfo*& controller : KX_AllControllerInfo) {
        controller = nullptr;
    }
    KX_HW_ControllerCount = 0;
    KX_HW_PrimaryIndex = 0;
    KX_SecondaryProbed = 0;
    KX_SecondaryBusChangeReported = 0;
}

void KX_StopAdapter(KX_DEVICE_EXTENSION* extension)
{
    if (KX_PowerAction >= StorPowerActionShutdown && KX_PowerAction <= StorPowerActionShutdownOff) {
        // A shutdown's stop waits for the host requests in progress and then for the NVMe
        // controller's commands in flight. Adapter control runs where no DPC and no timer
        // does, so the wait does their work itself: without it nothing it waits for ends.
        KX_PollDeferredWorkWhile(KX_HostRequestsInProgress, nullptr, nullptr);
        if (extension->AdapterKind == KX_ADAPTER_KIND_NVME) {
            KX_PollDeferredWorkWhile(KX_NvmeCommandsInFlight, extension, nullptr);
        }
    }
    extension->Ready = 0;
    // A request held back for the core's start goes back to the port (BUSY) before the
    // adapter lets go: after the stop the port may end it and reuse its block, and the
    // start's end must not find it still here.
    KX_ReleaseParkedSrb(extension);
    KX_DEVICE_EXTENSION* global = KX_GlobalDeviceExtension;
    const bool powerStop =
        KX_PowerAction != StorPowerActionNone && KX_PowerAction != StorPowerActionWarmEject;
    if (extension != global) {
        if (KX_LateAdapterPending) {
            // A PnP stop: the adapters' discovery starts over; give the others' requests
            // time to settle first.
            for (uint32_t i = 0; i < KX_LATE_STOP_WAITS; ++i) {
                StorPortStallExecution(KX_LATE_STOP_WAIT_US);
            }
        } else if (powerStop) {
            // Every adapter a power stop takes counts, whichever goes first: the last one
            // restarted brings the controllers and the core back, once.
            KX_StopCount += 1;
            if (global != nullptr) {
                global->Ready = 0;
                KX_HousekeepingEnabled = 0;
                KX_SendCoreStop(global);
                if (KX_SataAdaptersReady > 1) {
                    KX_WaitForCoreStop(global);
                }
            }
        }
        if (extension->AdapterKind == KX_ADAPTER_KIND_NVME) {
            // A controller taken away (PnP removal) leaves the table: Storport frees the
            // extension that holds its record. Otherwise it stays: its drives are array
            // members, and the restart brings the same controller up again.
            if (NVMeLoadFlag(&KX_NvmeOf(extension)->DeviceRemoved) != 0 &&
                extension->ControllerContext.Index < KX_HW_MAX_CONTROLLERS &&
                KX_AllControllerInfo[extension->ControllerContext.Index] ==
                    &extension->ControllerContext) {
                KX_HW_CMN_DeleteController(&extension->ControllerContext);
                KX_AdapterFound -= KX_AdapterFound != 0 ? 1 : 0;
                KX_NVMeAdapterPresent -= KX_NVMeAdapterPresent != 0 ? 1 : 0;
                KX_NvmeAdapterCount -= KX_NvmeAdapterCount != 0 ? 1 : 0;
            }
            return;
        }
        if (KX_AdapterFound != 0) {
            KX_AdapterFound -= 1;
        }
        KX_HW_CMN_DeleteController(&extension->ControllerContext);
        return;
    }
    if (!KX_LateAdapterPending && powerStop) {
        KX_StopCount += 1;
    }
    KX_SendCoreStop(global);
    if (!KX_LateAdapterPending && KX_SataAdaptersReady > 1) {
        KX_WaitForCoreStop(global);
    }
    // The NVMe pool stays: its buffers are on the core's large-list pool, which keeps them
    // across the stop and the restart.
    if (KX_SataAdaptersReady == 1) {
        KX_DataMemorySize = 0;
    }
    KX_HousekeepingEnabled = 0;
    KX_HostShutdownSeen = 1;
    KX_HW_CMN_DeleteController(&extension->ControllerContext);
    KX_GlobalDeviceExtension = nullptr;
    KX_CoreStopSent = 0;
    if (KX_LateAdapterPending && KX_SataAdaptersReady > 1) {
        KX_RestartDiscovery();
    }
}

void KX_RestartAdapter(KX_DEVICE_EXTENSION* extension)
{
    const bool nvme = extension->AdapterKind == KX_ADAPTER_KIND_NVME;
    if (nvme && !KX_DumpMode) {
        StorPortNotification(RequestTimerCall, extension, KX_NvmeRemovalTimer,
                             KX_NVME_REMOVAL_TIMER_US);
    }
    // An NVMe adapter's stop counted too: the last adapter back, whichever kind, restarts
    // the controllers and the core, or the core would stay stopped for ever. That power cycle
    // brings this controller up as well.
    if (nvme && !(KX_StopCount <= 1 && !KX_HW_InlineInterrupts &&
                  KX_HW_CMN_GetGlobalDeviceExtension() != nullptr)) {
        NvmeAdapterControlPowerUp(KX_NvmeOf(extension));
    }
    if (KX_StopCount > 0) {
        KX_StopCount -= 1;
    }
    KX_GlobalDeviceExtension = KX_HW_CMN_GetGlobalDeviceExtension();
    KX_DEVICE_EXTENSION* global = KX_GlobalDeviceExtension;
    // The last adapter back brings the controllers up again and restarts the core, once.
    if (KX_StopCount == 0 && !KX_HW_InlineInterrupts && global != nullptr) {
        KX_HW_InlineInterrupts = 1;
        for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
            if (KX_AllControllerInfo[i] != nullptr) {
                KX_HW_CMN_PowerCycleController(i);
            }
        }
        global->Ready = 1;
        KX_HW_CMN_SetInterruptsAll(1, nullptr);
        if (KX_StopIssued && KX_IssueCoreControl(global, KX_CORE_CONTROL_RESTART) != 0) {
            KX_StopIssued = 0;
        }
        KX_HousekeepingEnabled = 1;
        KX_GlobalTimerWork(global);
        KX_HW_InlineInterrupts = 0;
    }
    if (extension == global) {
        return;
    }
    extension->Ready = 1;
    if (!nvme) {
        StorPortNotification(RequestTimerCall, extension, KX_MiniportTimer,
                             KX_CoreStarted ? 2000000u : 100000u);
    }
}

} // namespace

SCSI_ADAPTER_CONTROL_STATUS
NTAPI KX_MiniportAdapterControl(PVOID deviceExtension, SCSI_ADAPTER_CONTROL_TYPE type,
                                PVOID parameters)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    switch (type) {
    case ScsiQuerySupportedControlTypes: {
        auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
        uint32_t limit = static_cast<uint32_t>(ScsiAdapterControlMax);
        uint32_t n = list->MaxControlType < limit ? list->MaxControlType : limit;
        for (uint32_t i = 0; i < n; ++i) {
            list->SupportedTypeList[i] = i <= ScsiSetBootConfig ? TRUE : FALSE;
        }
        break;
    }
    case ScsiStopAdapter:
        KX_StopAdapter(extension);
        break;
    case ScsiRestartAdapter:
        KX_RestartAdapter(extension);
        break;
    case ScsiSetBootConfig:
        if (extension->AdapterKind == KX_ADAPTER_KIND_NVME) {
            KX_NvmeAdapterControlPowerDown(extension);
        }
        break;
    case ScsiSetRunningConfig:
    case ScsiAdapterControlMax:
        break;
    }
    return ScsiAdapterControlSuccess;
}

BOOLEAN NTAPI KX_MiniportResetBus(PVOID, ULONG)
{
    return TRUE;
}

BOOLEAN KX_NvmeQueuesBusy(KX_DEVICE_EXTENSION* extension)
{
    NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(extension);
    if (nvme->pSubQueueInfo == nullptr) {
        return FALSE;
    }
    const uint32_t queues = NVMeLoadFlag(&nvme->SubQueuesCreated);
    for (uint32_t qid = 0; qid <= queues && qid <= nvme->ActiveCores; ++qid) {
        SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
        if (sq->pCmdEntry == nullptr) {
            continue;
        }
        volatile uint32_t* flag = &nvme->SubLocks[qid % NVME_SPIN_FLAGS];
        NVMeLock(flag);
        bool pending = false;
        for (uint32_t i = 0; i < sq->Entries && !pending; ++i) {
            pending = sq->pCmdEntry[i].Pending != 0;
        }
        NVMeUnlock(flag);
        if (pending) {
            return TRUE;
        }
    }
    return FALSE;
}

uint32_t KXHandleNVMePnP(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb)
{
    auto* pnp = static_cast<SRBEX_DATA_PNP*>(
        KX_SrbFindExData(srb, SrbExDataTypePnP, sizeof(SRBEX_DATA_PNP)));
    if (pnp == nullptr) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    StorPortDebugPrint(4, "%s:%d: SrbPnPFlags:0x%X, PnPAction:0x%X \n", "KXHandleNVMePnP", __LINE__,
                       pnp->SrbPnPFlags, pnp->PnPAction);
    NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(extension);
    const bool adapter = (pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0;
    if (adapter && (pnp->PnPAction == StorRemoveDevice || pnp->PnPAction == StorSurpriseRemoval)) {
        StorPortDebugPrint(4, "%s:%d: StorRemoveDevice/StorSurpriseRemoval \n", "KXHandleNVMePnP",
                           __LINE__);
        if (!KX_DumpMode) {
            NVMeStoreFlag(&nvme->ShutdownSet, static_cast<uint8_t>(1));
            NVMeStoreFlag(&nvme->DeviceRemoved, static_cast<uint8_t>(1));
            KX_NvmeRemovalPending = 1;
            KX_PauseGlobalAdapter(0);
            StorPortNotification(RequestTimerCall, extension, KX_NvmeRemovalTimer, 0);
            if (extension->NvmeDrivesRetired == 0) {
                extension->NvmeDrivesRetired = 1;
                // The drives' arrays are the core's: their member errors are reported under
                // its lock.
                bool taken = KX_AcquireInterruptLock();
                KX_NVME_RemoveDrive(extension);
                if (taken) {
                    KX_ReleaseInterruptLock();
                }
            }
        }
        KX_MiniportTimer(extension);
        KX_RemovalSignalled += 1;
        return SRB_STATUS_SUCCESS;
    }
    if (pnp->PnPAction == StorQueryCapabilities) {
        KX_SRB_VIEW view;
        KX_SrbDecode(srb, &view);
        if (view.DataBuffer != nullptr &&
            view.DataTransferLength >= sizeof(STOR_DEVICE_CAPABILITIES)) {
            // The controller can go at any time: removable, the port's SurpriseRemovalOK kept,
            // none of the other capabilities.
            auto* caps = static_cast<STOR_DEVICE_CAPABILITIES*>(view.DataBuffer);
            caps->Version = 0;
            caps->Removable = 1;
            caps->DeviceD1 = 0;
            caps->DeviceD2 = 0;
            caps->LockSupported = 0;
            caps->EjectSupported = 0;
            caps->DockDevice = 0;
            caps->UniqueID = 0;
            caps->SilentInstall = 0;
            caps->NoDisplayInUI = 0;
        }
        return SRB_STATUS_SUCCESS;
    }
    StorPortDebugPrint(2, "%s:%d: Invalid SrbPnPFlags/PnPAction (0x%X/%X)\n", "KXHandleNVMePnP",
                       __LINE__, pnp->SrbPnPFlags, pnp->PnPAction);
    return SRB_STATUS_INVALID_REQUEST;
}

uint32_t KX_SrbPnp(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb)
{
    auto* pnp = static_cast<SRBEX_DATA_PNP*>(
        KX_SrbFindExData(srb, SrbExDataTypePnP, sizeof(SRBEX_DATA_PNP)));
    if (pnp == nullptr) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    switch (pnp->PnPAction) {
    case StorStartDevice:
    case StorFilterResourceRequirements:
        return SRB_STATUS_SUCCESS;
    case StorRemoveDevice:
        KX_MiniportTimer(extension);
        KX_LateAdapterPending = 1;
        KX_RemovalSignalled += 1;
        return SRB_STATUS_SUCCESS;
    case StorStopDevice:
        KX_LateAdapterPending = 1;
        extension->Ready = 0;
        if (extension != KX_GlobalDeviceExtension) {
            KX_HW_CMN_DeleteController(&extension->ControllerContext);
        }
        return SRB_STATUS_SUCCESS;
    case StorQueryCapabilities: {
        KX_SRB_VIEW view;
        KX_SrbDecode(srb, &view);
        if (view.DataBuffer != nullptr && view.DataTransferLength >= 8) {
            std::memset(view.DataBuffer, 0, 8);
            static_cast<uint16_t*>(view.DataBuffer)[0] = 1;
        }
        return SRB_STATUS_SUCCESS;
    }
    case StorQueryResourceRequirements:
    case StorSurpriseRemoval:
        return SRB_STATUS_INVALID_REQUEST;
    }
    return SRB_STATUS_INVALID_REQUEST;
}

uint32_t KX_PauseGlobalAdapter(uint32_t shared)
{
    if (KX_GlobalDeviceExtension == nullptr) {
        return 0;
    }
    KX_ResumeRetry = 0;
    if (!shared) {
        KX_PauseHeld = 1;
    }
    return KX_PauseTries();
}

uint32_t KX_ResumeGlobalAdapter(uint32_t shared)
{
    if (KX_GlobalDeviceExtension == nullptr) {
        return 0;
    }
    if (!shared) {
        if (!KX_PauseHeld) {
            return 0;
        }
        KX_PauseHeld = 0;
    } else if (KX_PauseHeld) {
        return 0;
    }
    BOOLEAN result = StorPortResume(KX_GlobalDeviceExtension);
    if (result) {
        KX_AdapterPaused = 0;
        KX_ResumeRetry = 0;
    } else {
        KX_ResumeRetryFlag = shared;
        KX_ResumeRetry = 1;
    }
    return result;
}

void KX_PauseUnitOfHandle(uint16_t coreHandle)
{
    if (KX_GlobalDeviceExtension == nullptr || coreHandle == 0 || coreHandle > KX_LUN_ARRAYS_LAST) {
        return;
    }
    const KX_LUN_ENTRY* entry = &KX_LunTable[coreHandle];
    if (entry->Key == KX_LUN_FREE_KEY) {
        return;
    }
    StorPortPauseDevice(KX_GlobalDeviceExtension, (entry->Key >> 8) & 0xFF, entry->Key & 0xFF,
                        (entry->Key >> 16) & 0xFF, KX_PAUSE_SECONDS);
}

void KX_ResumeUnitOfHandle(uint16_t coreHandle)
{
    if (KX_GlobalDeviceExtension == nullptr || coreHandle == 0 || coreHandle > KX_LUN_ARRAYS_LAST) {
        return;
    }
    const KX_LUN_ENTRY* entry = &KX_LunTable[coreHandle];
    if (entry->Key == KX_LUN_FREE_KEY) {
        return;
    }
    StorPortResumeDevice(KX_GlobalDeviceExtension, (entry->Key >> 8) & 0xFF, entry->Key & 0xFF,
                         (entry->Key >> 16) & 0xFF);
}

void KX_RefreshUnits(void)
{
    KX_IOC* ioc = KX_AdapterPaused ? nullptr : KX_TakeCoreIoc();
    if (ioc == nullptr) {
        // Paused already, or no block to wait with: the units change at once.
        KXInitLogicalArrays();
        if (KX_GlobalDeviceExtension != nullptr) {
            StorPortNotification(BusChangeDetected, KX_GlobalDeviceExtension, 0);
        }
        if (KX_ResumeAfterRefresh) {
            KX_ResumeHeld();
            KX_ResumeAfterRefresh = 0;
        }
        return;
    }
    KX_PauseGlobalAdapter(0);
    ioc->Callback = KX_RefreshUnitsDone;
    KX_DelayIoc(ioc, KX_REFRESH_DELAY_MS);
}

void KX_RefreshUnitsDone(KX_IOC* ioc)
{
    KXInitLogicalArrays();
    if (KX_GlobalDeviceExtension != nullptr) {
        StorPortNotification(BusChangeDetected, KX_GlobalDeviceExtension, 0);
        KX_ResumeHeld();
    }
    KX_FreeIoc(ioc);
}

void KX_Rescan(void)
{
    KX_IOC* ioc = KX_TakeCoreIoc();
    if (ioc == nullptr) {
        KX_RescanDeferred = 1;
        return;
    }
    KX_RescanDeferred = 0;
    if (KX_UnitsValid) {
        KX_UnitsValid = 0;
        if (KX_GlobalDeviceExtension != nullptr) {
            KX_GlobalDeviceExtension->InitDone = 0;
        }
        ioc->Flags |= KX_IOC_FLAG_RESCAN_UNITS;
    }
    ioc->Callback = KX_RescanComplete;
    KX_ConfigRescan(ioc);
}

void KX_RescanComplete(KX_IOC* ioc)
{
    KX_DEVICE_EXTENSION* global = KX_GlobalDeviceExtension;
    if ((ioc->Flags & KX_IOC_FLAG_RESCAN_UNITS) != 0) {
        KXInitLogicalArrays();
        KX_UnitsValid = 1;
        if (global != nullptr) {
            global->InitDone = 1;
            if (!KX_CoreInitDone) {
                KX_CoreInitDone = 1;
                StorPortNotification(BusChangeDetected, global, 0);
            }
            KX_ReleaseParkedSrb(global);
        }
    }
    if (!KX_ControllerRescanPending) {
        KX_FreeIoc(ioc);
        return;
    }
    if (KX_LateAdapterCount != 0) {
        KX_LateAdapterCount -= 1;
    }
    KX_UnitsValid = 1;
    KX_ControllerRescanPending = 0;
    if (global != nullptr) {
        global->InitDone = 1;
    }
    // The late adapter is in: the configuration lock may resume the adapter again, and the
    // held pause of the chain and of HwBuildIo ends once the new units have settled.
    KX_StoppedForUpdate = 0;
    ioc->Callback = KX_ResumeAdapterAfterCommand;
    KX_DelayIoc(ioc, KX_LATE_ADAPTER_RESUME_DELAY_MS);
}

bool KX_StartLateAdapterChain(void)
{
    KX_IOC* ioc = KX_TakeCoreIoc();
    if (ioc == nullptr) {
        return false;
    }
    ioc->Callback = KX_DelayedStartCountdown;
    KX_DelayIoc(ioc, KX_LATE_ADAPTER_START_DELAY_MS);
    return true;
}
