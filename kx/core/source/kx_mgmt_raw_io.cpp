// The raw command path: one command, exactly as the caller built it (an ATA register FIS, an
// NVMe submission entry or a CDB), sent to one physical device through the bus start routine
// of its route, with no mapping, no cache and no locks. It serves the management pass-through
// read codes and the miniport's pass-through requests. Beside it, the miniport's flush
// requests, served one at a time per logical device.
#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_mgmt_machines.h"
#include "kx_os_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

KX_RAW_IO_STATISTICS KX_RawIoStats;

namespace {

constexpr uint32_t KX_RAW_DEFAULT_TIMEOUT = 120;

void KX_RaisePeak(uint32_t* peak, uint32_t value)
{
    if (value > *peak) {
        *peak = value;
    }
}

} // namespace

void KX_RawIoChildDone(KX_IOC* worker);

void KX_StartRawIo(KX_IOC* ioc)
{
    if (KX_RescanActive != 0 || KX_RescanInProgress != 0) {
        KX_Trace("%s: raw command during rescan, failing IOC\n", "KX_StartRawIo");
        ioc->Status = KX_STATUS_NO_DEVICE;
        ioc->Callback(ioc);
        return;
    }
    // The route names a bus start routine; one that names none is refused here, before
    // anything is counted, rather than indexing past the routine table.
    const uint32_t kind = ioc->Route & KX_ROUTE_KIND_MASK;
    if (kind == 0 || kind > KX_OsServices->BusCount || kind > KX_OS_BUS_SLOTS ||
        KX_OsServices->BusStartIo[kind - 1] == nullptr) {
        ioc->Status = KX_STATUS_BAD_ROUTE;
        ioc->Callback(ioc);
        return;
    }
    KX_RawIoStats.RequestsInFlight += 1;
    KX_RaisePeak(&KX_RawIoStats.RequestsPeak, KX_RawIoStats.RequestsInFlight);
    KX_RawIoStats.Outstanding += 1;
    if (ioc->StartTick == 0) {
        ioc->StartTick = KX_Ticks;
    }
    if (ioc->Timeout == 0) {
        ioc->Timeout = KX_RAW_DEFAULT_TIMEOUT;
    }
    ioc->pSavedCallback = ioc->Callback;
    ioc->SavedFlags = ioc->Flags;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Callback = KX_RawIoStartChild;
    KX_GetIocReserved(ioc, &ioc->pReservedIoc);
}

void KX_RawIoStartChild(KX_IOC* ioc)
{
    KX_IOC* worker = ioc->pReservedIoc;
    ioc->pReservedIoc = nullptr;
    KX_RawIoStats.ChildrenInFlight += 1;
    KX_RaisePeak(&KX_RawIoStats.ChildrenPeak, KX_RawIoStats.ChildrenInFlight);
    worker->Status = KX_STATUS_SUCCESS;
    worker->Flags3 = 0;
    worker->pParent = ioc;
    worker->pRequest = ioc;
    worker->Device = ioc->Device;
    worker->Route = ioc->Route;
    worker->DeviceKey.Internal = ioc->Device;
    worker->DeviceKey.Route = ioc->Route;
    worker->Flags = ioc->SavedFlags | KX_IOC_FLAG_PASS_THROUGH;
    worker->Lba = ioc->Lba;
    worker->SectorCount = ioc->SectorCount;
    // The worker uses the caller's list where its cursor stands.
    worker->pCurrentChunk = ioc->pCurrentChunk;
    worker->ChunkIndex = ioc->ChunkIndex;
    worker->ChunkOffset = ioc->ChunkOffset;
    worker->Chunk.EntryCount = 0;
    worker->Chunk.pNext = nullptr;
    worker->Timeout = ioc->Timeout;
    worker->StartTick = ioc->StartTick;
    worker->pRawCommand = ioc->pRawCommand;
    worker->RawCommandWord = ioc->RawCommandWord;
    worker->RawOptionWord = ioc->RawOptionWord;
    worker->pRawResult = ioc->pRawResult;
    worker->RawResultLength = ioc->RawResultLength;
    worker->RawResultWord = ioc->RawResultWord;
    worker->HwCommandKind = 0;
    if ((ioc->SavedFlags & KX_IOC_FLAG_RAW_PATH) != 0) {
        worker->pLogicalDevice = KX_GetIoTargetDevice(ioc);
    }
    KX_RawIoStats.BusInFlight += 1;
    KX_RaisePeak(&KX_RawIoStats.BusPeak, KX_RawIoStats.BusInFlight);
    KX_RawIoStats.BusTotal += 1;
    worker->pParkedCallback = KX_RawIoChildDone;
    worker->Callback = KX_BusIoDone;
    KX_CallBusStartIo(worker);
}

void KX_RawIoChildDone(KX_IOC* worker)
{
    KX_IOC* ioc = worker->pParent;
    KX_RawIoStats.BusInFlight -= 1;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Flags = ioc->SavedFlags;
    ioc->Status = worker->Status;
    ioc->SectorCount = worker->SectorCount;
    ioc->RawResultWord = worker->RawResultWord;
    ioc->RawResultLength = worker->RawResultLength;
    if ((worker->Flags & KX_IOC_FLAG_SENSE_VALID) != 0) {
        ioc->Flags |= KX_IOC_FLAG_SENSE_VALID;
    }
    worker->pParent = nullptr;
    worker->pRequest = nullptr;
    worker->pCurrentChunk = nullptr;
    KX_FreeIocRaw(worker);
    KX_RawIoStats.ChildrenInFlight -= 1;
    KX_RawIoStats.RequestsInFlight -= 1;
    KX_RawIoStats.Outstanding -= 1;
    ioc->Callback(ioc);
}

// ---------------------------------------------------------------------------------------
// Flush requests of the miniport: queued per logical device by the I/O entry, served one at a
// time, each draining and flushing its device on a reserved worker.

void KX_RawIoDone(KX_IOC* worker);

void KX_RawIoGetIoc(KX_IOC* request)
{
    request->Callback = KX_RawIoDataDone;
    KX_GetIocReserved(request, &request->pReservedIoc);
}

void KX_RawIoDataDone(KX_IOC* request)
{
    KX_IOC* worker = request->pReservedIoc;
    request->pReservedIoc = nullptr;
    worker->ChildrenExpectedIo = 1;
    worker->ChildrenCompletedIo = 0;
    worker->Status = KX_STATUS_SUCCESS;
    worker->Device = request->Device;
    worker->Route = request->Route;
    worker->DeviceKey.Internal = request->Device;
    worker->DeviceKey.Route = request->Route;
    worker->Flags = request->SavedFlags;
    worker->Flags3 = 0;
    worker->pParent = request;
    worker->Callback = KX_RawIoDone;
    worker->State = 1;
    KX_FlushLogicalDevice(worker);
}

// The next queued request of the device becomes head and runs. Only the head moves the queue:
// a request whose device is gone, or whose queue another device now holds, leaves it alone.
void KX_RawIoNext(KX_IOC* request)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[request->Device & 0xFF];
    if (device == nullptr || device->RawCommandQueue.pHead != request) {
        return;
    }
    KX_IOC_QUEUE* queue = &device->RawCommandQueue;
    KX_IocQueueTake(&queue->pHead, &queue->pTail, &KX_IOC::pFlushNext);
    request->pFlushNext = nullptr;
    if (queue->pHead == nullptr) {
        queue->pTail = nullptr;
        return;
    }
    KX_ScheduleCallback(queue->pHead);
}

void KX_RawIoDone(KX_IOC* worker)
{
    KX_IOC* request = worker->pParent;
    KX_RawIoNext(request);
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    request->Status = worker->Status;
    worker->pParent = nullptr;
    KX_FreeIocRaw(worker);
    request->Callback(request);
}
