// The core's I/O entry: every request comes through KX_PerformIo, which holds requests while
// the core starts or restarts, sends physical, control and management requests their ways,
// checks a logical request against its device, keeps the statistics, and splits it or hands
// it to its device's start route. Here too: the hold queue, STOP and SHUTDOWN under the core
// lock, and the end of a RESTART.

#include "kx_config_services.h"
#include "kx_dump_handover.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

uint32_t KX_CoreRunning;
uint32_t KX_CoreStopping;
uint32_t KX_RestartPending;
KX_IO_STATISTICS KX_IoStats;
KX_IOC* KX_HoldQueueHead;
KX_IOC* KX_HoldQueueTail;
KX_IOC* KX_RestartIoc;

namespace {

// The host requests in the core, counted per processor so that processors do not take one
// line from each other on every request: in and out on the slot of the processor the request
// entered on, wherever it ends. A slot is never below its requests in flight, so a sum that
// reads 0 saw no request that was in the core all the while it read.
struct alignas(64) KX_HOST_REQUEST_SLOT {
    uint32_t Count;
};
static_assert(sizeof(KX_HOST_REQUEST_SLOT) == 64);
KX_HOST_REQUEST_SLOT KX_HostRequestSlots[KX_PROCESSOR_SLOTS];

void KX_CountHostRequestOut(KX_IOC* ioc)
{
    KX_IOC_CALLBACK callback = ioc->pHostCallback;
    ioc->pHostCallback = nullptr;
    ioc->Callback = callback;
    __atomic_fetch_sub(&KX_HostRequestSlots[KX_ProcessorSlot(ioc->HomeProcessor)].Count, 1,
                       __ATOMIC_SEQ_CST);
    callback(ioc);
}

} // namespace

void KX_CountHostRequestIn(KX_IOC* ioc)
{
    if (ioc->pHostCallback != nullptr) {
        return;
    }
    ioc->HomeProcessor = KX_CurrentProcessorNumber();
    ioc->pHostCallback = ioc->Callback;
    ioc->Callback = KX_CountHostRequestOut;
    __atomic_fetch_add(&KX_HostRequestSlots[KX_ProcessorSlot(ioc->HomeProcessor)].Count, 1,
                       __ATOMIC_SEQ_CST);
}

uint32_t KX_HostRequestsInCore(void)
{
    uint32_t count = 0;
    for (const KX_HOST_REQUEST_SLOT& slot : KX_HostRequestSlots) {
        count += __atomic_load_n(&slot.Count, __ATOMIC_SEQ_CST);
    }
    return count;
}

namespace {

constexpr uint32_t KX_STOP_STATE = 1;
constexpr uint32_t KX_MANAGEMENT_STATE = 101;

void KX_CompleteAtOnce(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    ioc->Callback(ioc);
}

void KX_CompleteQueued(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    KX_ScheduleCallback(ioc);
}

void KX_RaiseMax(uint32_t* max, uint32_t value)
{
    if (value > *max) {
        *max = value;
    }
}

// A physical request keeps its caller's callback and flags, stands on the active list, and
// waits for admission with the stage that carries it on.
void KX_AdmitPhysical(KX_IOC* ioc, KX_IOC_CALLBACK stage)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->SavedFlags = ioc->Flags;
    KX_AddActiveIoc(ioc, KX_IOC_RELATION_EXTERNAL);
    ioc->Callback = stage;
    KX_GetIocReserved(ioc, &ioc->pReservedIoc);
}

void KX_PerformControlIo(KX_IOC* ioc)
{
    if ((ioc->Flags & KX_IOC_FLAG_STOP) != 0) {
        if (KX_CoreStopped != 0) {
            KX_Trace("KX_PerformIo: Core is already stopped, not doing STOP \n");
            KX_CompleteAtOnce(ioc, KX_STATUS_DEVICE_OFFLINE);
            return;
        }
        KX_CoreStopping = 1;
        KX_RestartPending = 1;
        KX_QueueStopRequest(ioc);
        KX_RunCallbackQueue();
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_SHUTDOWN) != 0) {
        if (KX_CoreStopped != 0) {
            KX_Trace("KX_PerformIo: Core is already stopped, not doing SHUTDOWN \n");
            KX_CompleteAtOnce(ioc, KX_STATUS_DEVICE_OFFLINE);
            return;
        }
        KX_QueueStopRequest(ioc);
        KX_RunCallbackQueue();
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_RESTART) != 0) {
        KX_IOC* restart = KX_RestartIoc;
        if (restart == nullptr) {
            // One restart block: a RESTART while another runs is refused rather than given the
            // block the running one still uses.
            KX_CompleteAtOnce(ioc, KX_STATUS_BUSY);
            return;
        }
        KX_RestartIoc = nullptr;
        ioc->Status = KX_STATUS_SUCCESS;
        KX_CoreStopping = 1;
        KX_RestartPending = 0;
        restart->Callback = KX_RestartCompleted;
        restart->pParent = ioc;
        restart->Flags = ioc->Flags;
        restart->State = KX_STOP_STATE;
        restart->Status = KX_STATUS_SUCCESS;
        KX_ConfigRescan(restart);
        KX_RunCallbackQueue();
        return;
    }
    ioc->State = KX_MANAGEMENT_STATE;
    KX_CoreConfigIo(ioc);
    KX_RunCallbackQueue();
}

void KX_CountRequest(KX_IOC* ioc)
{
    const bool read = (ioc->Flags & KX_IOC_FLAG_READ) != 0;
    KX_ActiveIoCount += 1;
    if (read) {
        KX_IoStats.Reads += 1;
        KX_IoStats.ReadSectors += ioc->SectorCount;
        KX_RaiseMax(&KX_IoStats.LargestRead, ioc->SectorCount);
        KX_RaiseMax(&KX_IoStats.MostReadsInFlight, KX_GenericStats.ReadsInFlight + 1);
        return;
    }
    KX_IoStats.Writes += 1;
    KX_IoStats.WriteSectors += ioc->SectorCount;
    KX_RaiseMax(&KX_IoStats.LargestWrite, ioc->SectorCount);
    KX_RaiseMax(&KX_IoStats.MostWritesInFlight, KX_GenericStats.WritesInFlight + 1);
    KX_IoStats.WritesSinceScan += 1;
    KX_IoStats.IdleCounter = 0;
}

void KX_PerformUnmapIo(KX_IOC* ioc)
{
    if (KX_RescanActive != 0) {
        KX_Trace("%s: unmap command during rescan, failing IOC\n", "KX_StartPassThroughUNMAPIo");
        // The request ends here: it is not carried on down the physical path as well.
        KX_CompleteAtOnce(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    if (ioc->Device > 0xFF || KX_LogicalDevices[ioc->Device] == nullptr) {
        KX_CompleteAtOnce(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    KX_IoStats.Unmaps += 1;
    KX_IoStats.UnmapsInFlight += 1;
    KX_RaiseMax(&KX_IoStats.MostUnmapsInFlight, KX_IoStats.UnmapsInFlight);
    if (ioc->StartTick == 0) {
        ioc->StartTick = KX_Ticks;
    }
    ioc->pSavedCallback = ioc->Callback;
    ioc->SavedFlags = ioc->Flags;
    ioc->Timeout = KX_IOC_UNMAP_TIMEOUT;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Route = 1;
    ioc->Callback = KX_PassThroughUNMAPIoInternalIOC;
    KX_GetIocReserved(ioc, &ioc->pReservedIoc);
}

void KX_PerformLogicalIo(KX_IOC* ioc)
{
    KX_IoStats.Requests += 1;
    KX_IoStats.Sectors += ioc->SectorCount;
    ioc->pTrackPrev = nullptr;
    ioc->pTrackNext = nullptr;
    // The device number is one handle of the table; any higher bit names no device, and the
    // same handle indexes both tables below.
    if (ioc->Device > 0xFF) {
        KX_CompleteQueued(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    const uint32_t handle = ioc->Device;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_CORE_LOGICAL_DEVICE* target = KX_GetIoTargetDevice(ioc);
    if ((ioc->Flags & KX_IOC_FLAG_RAW) != 0) {
        if (device == nullptr) {
            KX_CompleteQueued(ioc, KX_STATUS_NO_DEVICE);
            return;
        }
        ioc->pSavedCallback = ioc->Callback;
        ioc->SavedFlags = ioc->Flags;
        ioc->Callback = KX_RawIoGetIoc;
        KX_IOC_QUEUE* queue = &device->RawCommandQueue;
        const bool first = queue->pHead == nullptr;
        KX_IocQueueAppend(&queue->pHead, &queue->pTail, ioc, &KX_IOC::pFlushNext);
        if (first) {
            KX_ScheduleCallback(ioc);
        }
        return;
    }
    KX_CountRequest(ioc);
    if (ioc->SectorCount == 0) {
        KX_CompleteQueued(ioc, KX_STATUS_ZERO_LENGTH);
        return;
    }
    const uint64_t end = ioc->Lba + ioc->SectorCount;
    // The end may not wrap past 2^64 and so come out below the capacity.
    if (target == nullptr || device == nullptr || end < ioc->Lba || end > device->Capacity) {
        KX_CompleteQueued(ioc, KX_STATUS_OUT_OF_RANGE);
        return;
    }
    if (target->OneShotFailure != 0) {
        target->OneShotFailure = 0;
        KX_CompleteQueued(ioc, KX_STATUS_ONE_SHOT);
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_READ) == 0) {
        if (ioc->Lba == target->LastWriteEnd) {
            ioc->Flags |= KX_IOC_FLAG_SEQUENTIAL;
            KX_IoStats.SequentialWrite = 1;
        } else {
            KX_IoStats.SequentialWrite = 0;
        }
        target->LastWriteEnd = end;
    }
    if (KX_DumpMode != 0 && (ioc->Flags & KX_IOC_FLAG_READ) == 0) {
        KX_DumpWriteStarting(ioc, device);
    }
    if (KX_OsServices->IoPathMode != 0 &&
        (ioc->SectorCount > KX_SPLIT_MAX_SECTORS || end > ioc->BoundaryLba)) {
        ioc->pSplitChunk = ioc->pCurrentChunk;
        ioc->SplitIndex = ioc->ChunkIndex;
        ioc->SplitOffset = ioc->ChunkOffset;
        ioc->SplitNextLba = ioc->Lba;
        ioc->SplitRemaining = ioc->SectorCount;
        ioc->pSplitParent = ioc;
        ioc->SplitChildrenInFlight = 0;
        ioc->SplitStatus = KX_STATUS_SUCCESS;
        KX_SplitIo(ioc);
        return;
    }
    KX_InCallbackLoop += 1;
    ioc->StartTick = KX_Ticks;
    KX_RouteTable[handle].StartIo(ioc, target, end, ioc->Lba);
    KX_InCallbackLoop -= 1;
}

void KX_DrainReadyQueue(void)
{
    do {
        while (pCallbackReadyQueueHead != nullptr && KX_InCallbackLoop == 0) {
            KX_InCallbackLoop = 1;
            KX_BusRunsOpen = 1;
            KX_IOC* head = pCallbackReadyQueueHead;
            if (head->Callback == KX_RawIoGetIoc) {
                pCallbackReadyQueueHead = head->pNext;
                if (pCallbackReadyQueueHead == nullptr) {
                    pCallbackReadyQueueTail = nullptr;
                }
                head->pNext = nullptr;
                head->Callback = KX_RawIoDataDone;
                KX_GetIocReserved(head, &head->pReservedIoc);
            } else {
                KX_RunNextCallback();
            }
            KX_BusRunsOpen = 0;
            KX_InCallbackLoop -= 1;
        }
    } while (KX_SendBusRunsAtDrainEnd());
}

} // namespace

void KX_PerformIo(KX_IOC* ioc)
{
    ioc->pRequest = ioc;
    if (ioc->Device != KX_IOC_DEVICE_MANAGEMENT) {
        KX_CountHostRequestIn(ioc);
    }
    if (KX_InitDone == 0) {
        KX_Trace("KX_PerformIo: Init not done - queue IO 0x%x\n", ioc);
        KX_QueueRestartIo(ioc);
    } else if (KX_CoreRunning == 0 && ioc->Device != KX_IOC_DEVICE_MANAGEMENT) {
        KX_Trace("KX_PerformIo: Restart not done - queue IO 0x%x\n", ioc);
        KX_QueueRestartIo(ioc);
    } else if (ioc->Route != 0) {
        if ((ioc->Route & KX_ROUTE_KIND_MASK) == 0) {
            KX_CompleteAtOnce(ioc, KX_STATUS_BAD_ROUTE);
            return;
        }
        if (ioc->Device == KX_IOC_DEVICE_MANAGEMENT) {
            KX_AdmitPhysical(ioc, KX_StartDeviceCommandIo);
        } else if ((ioc->Flags & KX_IOC_FLAG_RAW_PATH) != 0) {
            KX_StartRawIo(ioc);
        } else {
            KX_AdmitPhysical(ioc, KX_StartPhysicalIo);
        }
    } else if (ioc->Device == KX_IOC_DEVICE_MANAGEMENT) {
        KX_PerformControlIo(ioc);
        return;
    } else if (ioc->Device == 0) {
        KX_CompleteQueued(ioc, KX_STATUS_NO_DEVICE);
    } else if ((ioc->Flags & KX_IOC_FLAG_UNMAP) != 0) {
        KX_PerformUnmapIo(ioc);
    } else {
        KX_PerformLogicalIo(ioc);
    }
    KX_DrainReadyQueue();
}

// ---------------------------------------------------------------------------------------
// Hold queue

void KX_QueueRestartIo(KX_IOC* ioc)
{
    ioc->pTrackNext = nullptr;
    if (KX_HoldQueueHead == nullptr) {
        KX_HoldQueueHead = ioc;
    } else {
        KX_HoldQueueTail->pTrackNext = ioc;
    }
    KX_HoldQueueTail = ioc;
}

void KX_FlushInitQueue(void)
{
    KX_IOC* ioc = KX_HoldQueueHead;
    KX_HoldQueueHead = nullptr;
    KX_HoldQueueTail = nullptr;
    while (ioc != nullptr) {
        KX_IOC* next = ioc->pTrackNext;
        ioc->pTrackNext = nullptr;
        KX_Trace("KX_FlushInitQueue: Flush IO 0x%x\n", ioc);
        KX_PerformIo(ioc);
        ioc = next;
    }
}

// ---------------------------------------------------------------------------------------
// STOP and SHUTDOWN

void KX_QueueStopRequest(KX_IOC* ioc)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->SavedFlags = ioc->Flags;
    ioc->Callback = KX_StopGetLock;
    ioc->pNext = nullptr;
    const bool wasEmpty = pCoreLockQueueHead == nullptr;
    if (wasEmpty) {
        pCoreLockQueueHead = ioc;
    } else {
        pCoreLockQueueTail->pNext = ioc;
    }
    pCoreLockQueueTail = ioc;
    if (wasEmpty && KX_CoreLockHeld == 0) {
        KX_ReleaseCoreLock();
    }
}

void KX_StopGetLock(KX_IOC* ioc)
{
    ioc->Callback = KX_StopRun;
    KX_GetIocReserved(ioc, &ioc->pReservedIoc);
}

void KX_StopRun(KX_IOC* ioc)
{
    KX_IOC* r = ioc->pReservedIoc;
    r->ChildrenExpectedIo = 1;
    r->ChildrenCompletedIo = 0;
    r->Status = KX_STATUS_SUCCESS;
    r->Device = ioc->Device;
    r->Route = ioc->Route;
    r->DeviceKey.Internal = ioc->Device;
    r->DeviceKey.Route = ioc->Route;
    r->Flags = ioc->Flags;
    r->Callback = KX_StopDone;
    r->pParent = ioc;
    r->State = KX_STOP_STATE;
    KX_ConfigShutdown(r);
}

void KX_StopDone(KX_IOC* r)
{
    KX_IOC* request = r->pParent;
    if (r->Status == KX_STATUS_SUCCESS) {
        KX_CoreStopped = 1;
        // Stopped, the NVMe pool is whole on its list: none of it stays in processors' caches.
        KX_FlushNVMeIocCaches();
    }
    KX_CoreLockHeld = 0;
    KX_ReleaseCoreLock();
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    request->Status = r->Status;
    request->pReservedIoc = nullptr;
    KX_FreeIocRaw(r);
    if (KX_CoreStopping == 1) {
        KX_CoreStopping = 0;
    }
    if (KX_RestartPending == 1) {
        KX_CoreRunning = 0;
    }
    request->Callback(request);
}

void KX_RestartCompleted(KX_IOC* restart)
{
    if (KX_CoreStopping == 1) {
        KX_CoreStopping = 0;
    }
    KX_Trace("KX_RestartCompleted - Enter\n");
    // The core runs again: the periodic machines, the task pacing and the next STOP see it.
    KX_CoreStopped = 0;
    KX_RestartPeriodicBlocks();
    KX_CoreRunning = 1;
    KX_IOC* request = restart->pParent;
    restart->pParent = nullptr;
    KX_RestartIoc = restart;
    KX_FlushInitQueue();
    KX_Trace("KX_RestartCompleted - Exit\n");
    request->Callback(request);
}
