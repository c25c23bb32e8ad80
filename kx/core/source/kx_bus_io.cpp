// Bus I/O: the one door through which the core's reads and writes leave for a member disk, and
// its statistics.
#include "kx_io_services.h"
#include "kx_runtime.h"

uint32_t KX_BusIoOutstanding;
uint32_t KX_BusIoOutstandingMax;
uint32_t KX_BusIoCount;
uint64_t KX_BusSectors;
uint32_t KX_BusReadSectors;
uint32_t KX_BusWriteSectors;
uint32_t KX_DeviceLatencyMax[KX_DEVICE_LATENCY_ENTRIES];
// Direct I/O keeps its own pair beside them.
uint32_t KX_DirectIoOutstanding;
uint32_t KX_DirectIoLatencyMax;
uint32_t KX_Ticks;

uint32_t KX_TickDistance(uint32_t from, uint32_t to)
{
    uint32_t d = to - from;
    return static_cast<int32_t>(d) < 0 ? 0u - d : d;
}

// Route words come partly from disks and management packets: a kind that names no bus start
// routine completes the block with KX_STATUS_BAD_ROUTE through the completion it already
// carries, so that the caller sees one completion either way.
void KX_CallBusStartIo(KX_IOC* ioc)
{
    uint32_t kind = ioc->Route & KX_ROUTE_KIND_MASK;
    ioc->Route = static_cast<uint16_t>(ioc->Route >> KX_ROUTE_PATH_SHIFT);
    ioc->BusRetry = 0;
    KX_OS_IOC_SERVICE routine = nullptr;
    if (kind != 0 && kind <= KX_OsServices->BusCount && kind <= KX_OS_BUS_SLOTS) {
        routine = KX_OsServices->BusStartIo[kind - 1];
    }
    if (routine == nullptr) {
        ioc->Status = KX_STATUS_BAD_ROUTE;
        ioc->Callback(ioc);
        return;
    }
    routine(ioc);
}

void KX_RaiseLatencyMax(uint32_t* maximum, uint32_t startTick)
{
    uint32_t latency = KX_TickDistance(startTick, KX_TicksNow());
    if (latency > *maximum) {
        *maximum = latency;
    }
}

void KX_CountBusSectors(KX_IOC* ioc)
{
    KX_BusSectors += ioc->SectorCount;
    if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        KX_BusReadSectors += ioc->SectorCount;
    } else {
        KX_BusWriteSectors += ioc->SectorCount;
    }
}

void KX_CountBusIoStart(KX_IOC* ioc)
{
    KX_VerboseTrace("    DMA:");
    KX_BusIoOutstanding += 1;
    if (KX_BusIoOutstanding > KX_BusIoOutstandingMax) {
        KX_BusIoOutstandingMax = KX_BusIoOutstanding;
    }
    KX_BusIoCount += 1;
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = KX_DoBusIoDoCallback;
    KX_CountBusSectors(ioc);
    ioc->StartTick = KX_Ticks;
}

void KX_DoBusIo(KX_IOC* ioc)
{
    KX_CountBusIoStart(ioc);
    KX_CallBusStartIo(ioc);
}

void KX_DoBusIoDoCallback(KX_IOC* ioc)
{
    KX_SequentialBurstHold = 0;
    ioc->Callback = ioc->pParkedCallback;
    KX_BusIoOutstanding -= 1;
    KX_ScheduleCallback(ioc);
    if (ioc->Device >= 1 && ioc->Device < KX_DEVICE_LATENCY_ENTRIES) {
        KX_RaiseLatencyMax(&KX_DeviceLatencyMax[ioc->Device], ioc->StartTick);
    }
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0 && KX_WriteHoleWindowCount != 0 &&
        ioc->Status == KX_STATUS_SUCCESS) {
        static uint32_t writeHoleExitRow;
        KX_ErrorInjectionPoint(ioc, KX_DoBusIoDoCallback, &writeHoleExitRow);
    }
    KX_RunCallbackQueue();
}
