// The core's housekeeping timer: every 100 ms it advances the core's tick and offers the array
// scan a block; once a second it reopens admission, rolls the per-device request counts and
// reads the last second's read and write pattern to switch the cache's read and write bypass;
// every 10 s it polls the battery, every 600 s it clears the touched maps of an idle core.

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_init.h"
#include "kx_io_engine.h"
#include "kx_io_neighbours.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"
#include "kx_tunables.h"

KX_IOC* KX_DataRatesIoc;
uint32_t KX_ReadBypass;
uint32_t KX_WriteBypass;
uint32_t KX_ReadLoadProduct;
uint32_t KX_HousekeepingSeconds;
uint32_t KX_SecondsCount;
uint32_t KX_DataMemoryReducedEvents;

namespace {

constexpr uint32_t KX_RATES_PERIOD_MS = 100;
constexpr uint32_t KX_TICKS_PER_SECOND = 10;
constexpr uint32_t KX_REDUCED_MEMORY_PERIOD = 300;
constexpr uint32_t KX_REDUCED_MEMORY_EVENTS_MAX = 6;
constexpr uint32_t KX_TOUCHED_MAP_PERIOD = 600;
constexpr uint32_t KX_BATTERY_PERIOD = 10;
constexpr uint32_t KX_WRITE_BYPASS_DEPTH = 64;
constexpr uint16_t KX_EVENT_DATA_MEMORY_REDUCED = 1171;

uint32_t KX_ForceCoreExitRow;

// A block of the pool for work the timer starts; it comes back through KX_FlushAllBitmapsDone.
// A load may hold every block at the tick: there is then none to take.
KX_IOC* KX_TakeWorkBlock(void)
{
    if (KX_FreeIocStackSize == 0 || KX_FreeIocCount == 0) {
        return nullptr;
    }
    KX_IOC* work = KX_GetIoc(nullptr);
    work->Callback = KX_FlushAllBitmapsDone;
    work->State = 1;
    work->Status = KX_STATUS_SUCCESS;
    return work;
}

bool KX_ArrayScanAllowed(void)
{
    return KX_InitDone != 0 && KX_DumpMode == 0 && KX_HW_ControllerBusy == 0 &&
           KX_NvmeRecoveryActive == 0 && KX_HW_RescanActive == 0 && KX_CoreStopped == 0 &&
           KX_HostShutdownSeen == 0 && KX_FreeIocStackSize != 0 && KX_FreeIocCount != 0 &&
           KX_FreeBufferCount + KX_CacheCleanLineBuffers() >= KX_ActiveBuffersLimitLower;
}

uint32_t KX_Product(uint32_t a, uint32_t b)
{
    const uint64_t product = static_cast<uint64_t>(a) * b;
    return product > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(product);
}

// A second of reads decides whether the cache serves reads: only a load small enough for the
// hit rate it reached keeps the cache in the read path.
void KX_DecideReadBypass(void)
{
    const uint32_t reads = KX_IoStats.MostReadsInFlight;
    const uint32_t size = KX_IoStats.LargestRead;
    if (reads == 0) {
        KX_ReadBypass = 1;
    } else {
        const uint32_t product = KX_Product(reads, size);
        KX_ReadLoadProduct = product;
        const uint32_t hits = KX_CacheReadHitSamples();
        const bool cached = (hits > KX_ReadHitThreshold1 && product < KX_ReadLoadLimit1) ||
                            (hits > KX_ReadHitThreshold2 && product < KX_ReadLoadLimit2);
        KX_ReadBypass = product != 0 && cached ? 0 : 1;
    }
    KX_IoStats.MostReadsInFlight = 0;
    KX_IoStats.LargestRead = 0;
}

void KX_DecideWriteBypass(void)
{
    const uint32_t writes = KX_IoStats.MostWritesInFlight;
    const uint32_t size = KX_IoStats.LargestWrite;
    if (writes == 0 && size <= KX_WriteLoadLimit2) {
        KX_WriteBypass = 0;
        return;
    }
    uint32_t product = KX_Product(writes != 0 ? writes : 1, size);
    if (product == 0) {
        product = size;
    }
    const uint32_t hits = KX_CacheWriteHitSamples();
    const bool sequential = KX_IoStats.SequentialWrite != 0;
    if ((hits > KX_WriteHitThreshold1 && product <= KX_WriteLoadLimit1) ||
        (hits > KX_WriteHitThreshold2 && product <= KX_WriteLoadLimit2)) {
        KX_WriteBypass = 0;
    } else if (hits < KX_WriteHitLowMark && writes < KX_WRITE_BYPASS_DEPTH) {
        KX_WriteBypass = !sequential || product < KX_SequentialWriteLoadLimit ? 0 : 1;
    } else {
        KX_WriteBypass = sequential && product < KX_SequentialWriteLoadLimit ? 0 : 1;
    }
    KX_IoStats.MostWritesInFlight = 0;
    KX_IoStats.LargestWrite = 0;
}

void KX_OncePerSecond(KX_IOC* ioc)
{
    const uint32_t seconds = KX_HousekeepingSeconds;
    if (seconds % KX_REDUCED_MEMORY_PERIOD == 0 && KX_InitDone != 0 && KX_DumpMode == 0 &&
        KX_DataMemoryShrunk != 0) {
        if (KX_DataMemoryReducedEvents < KX_REDUCED_MEMORY_EVENTS_MAX) {
            KX_DataMemoryReducedEvents += 1;
            // Before the service record exists the event goes to the fallback ring.
            KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_DATA_MEMORY_REDUCED, 0, 0, 0, 0, 0, 0, 0,
                         0);
        }
        KX_DataMemoryShrunk = 0;
    }
    // Admission opens again for the new second.
    KX_ActiveIoCount = 0;
    KX_FreeIoc(nullptr);
    KX_WakeDataMemoryWaiters();
    ioc->Status = KX_STATUS_SUCCESS;
    KX_ErrorInjectionPoint(ioc, KX_DoDataRates, &KX_ForceCoreExitRow);
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr) {
            device->RequestsLastSecond = device->RequestsThisSecond;
            device->RequestsThisSecond = 0;
        }
    }
    if (seconds % KX_TOUCHED_MAP_PERIOD == 0 && seconds != 0) {
        KX_IOC* work = nullptr;
        if (KX_IoStats.WritesSinceScan == 0 && KX_CacheDirtyListEmpty() != 0) {
            work = KX_TakeWorkBlock();
        }
        if (work != nullptr) {
            KX_ClearTouchedMapOfDevice(work);
        } else {
            KX_IoStats.WritesSinceScan = 0;
        }
    }
    if (seconds % KX_BATTERY_PERIOD == 0 && KX_OsServices != nullptr &&
        KX_OsServices->GetLimits != nullptr) {
        uint32_t battery = 0, second = 0, third = 0, fourth = 0, fifth = 0;
        uint32_t table[KX_OS_LIMITS_TABLE_ENTRIES] = {};
        KX_OsServices->GetLimits(&battery, &second, &third, &fourth, &fifth, table);
        KX_BatteryIsOk = battery != 0 ? 1 : 0;
    }
    KX_DecideReadBypass();
    KX_DecideWriteBypass();
    KX_HousekeepingSeconds = seconds + 1;
    KX_SecondsCount += 1;
}

} // namespace

void KX_DoDataRates(KX_IOC* ioc)
{
    if (KX_CoreStopping != 0) {
        // A STOP or RESTART ends the timer; KX_RestartCompleted starts it again.
        ioc->Status = KX_STATUS_SHUTDOWN;
        return;
    }
    // The only writer; the NVMe paths read it on other processors (KX_TicksNow).
    __atomic_store_n(&KX_Ticks, KX_Ticks + 1, __ATOMIC_RELAXED);
    if (KX_ArrayScanAllowed()) {
        KX_ArrayScan(KX_TakeWorkBlock());
    }
    if (KX_Ticks % KX_TICKS_PER_SECOND == 0) {
        KX_OncePerSecond(ioc);
    }
    ioc->Callback = KX_DoDataRates;
    KX_DelayIoc(ioc, KX_RATES_PERIOD_MS);
}

void KX_FlushAllBitmapsDone(KX_IOC* ioc)
{
    KX_FreeIoc(ioc);
}
