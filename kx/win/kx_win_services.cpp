// The platform-service record the core reaches the outside through, the services behind
// its slots, and the timer list of the core's delayed blocks.
#include <cstring>

#include "hal.h"
#include "kx_io_services.h"
#include "kx_parity.h"
#include "kx_runtime_services.h"
#include "kx_win.h"
#include "kx_win_hw.h"

KX_OS_SERVICES KX_OsServicesRecord;
uint8_t KX_OsServicesBuilt;
uint32_t KX_AlarmNotifyEnabled;
uint32_t KX_TimerTicks;

namespace {

// A waiting block's node lives in its platform area: one timer per block at a time.
struct KX_TIMER_NODE {
    KX_IOC* Ioc;
    KX_TIMER_NODE* Next;
    uint32_t Expiry;
};
static_assert(sizeof(KX_TIMER_NODE) <= KX_IOC_MIN_EXTENSION_SIZE);

KX_TIMER_NODE* KX_TimerList;
constexpr uint32_t KX_TIMER_REBASE_AT = 0xFFFFF000;

void KX_OsLimits(uint32_t* a, uint32_t* b, uint32_t* third, uint32_t* c, uint32_t* d,
                 uint32_t table[KX_OS_LIMITS_TABLE_ENTRIES])
{
    (void)third; // reported as a boolean by the management read; left as the caller set it
    // The battery state: the core holds write-back data only in memory that outlives a power
    // failure, else it would acknowledge writes it could lose.
    *a = KX_DataMemoryNonVolatile != 0 ? 1 : 0;
    *b = 0;
    *c = 4320;
    *d = 1440;
    for (uint32_t i = 0; i < KX_OS_LIMITS_TABLE_ENTRIES; ++i) {
        table[i] = 80 - 2 * i;
    }
}

void KX_OsCopy(void* destination, const void* source, uint16_t, uint16_t, uint32_t length)
{
    std::memmove(destination, source, length);
}

void KX_OsZero(void* address, uint16_t, uint32_t length)
{
    KX_ZeroMemory(address, length);
}

void KX_OsBusChange(uint32_t alarmBits, uint32_t, uint32_t)
{
    if ((alarmBits & 0x10) != 0 && KX_GlobalDeviceExtension != nullptr) {
        KX_RefreshUnits();
    }
}

// The core's event hook: an event the LED table lists becomes an LED command, queued for the
// AHCI timer, which sends it. A command that cannot be queued is ended at once with its events.
void KX_OsEventToLed(uint16_t eventCode, uint32_t* arguments)
{
    KX_LED_REQUEST request;
    if (!AENToCfgWrite(eventCode, arguments[0], arguments[1], &request)) {
        return;
    }
    if (request.pCommand == nullptr || !KX_LedCommandQueue(&request, false)) {
        KX_LedCommandDone(&request);
    }
}

uint32_t KX_OsPrintStub(const char*, ...)
{
    return 1;
}

// The list is the global adapter's, guarded by its interrupt lock: the housekeeping tick
// expires it on one processor while a controller's recovery or a completion adds to it on
// another. A crash dump runs on one processor without it. Checked builds stop at a caller
// that does not hold the lock, which no sanitizer sees reliably: the accesses are far apart.
void KX_TimerListCheckLock(void)
{
#if defined(KX_LOCK_CHECKS)
    if (KX_GlobalDeviceExtension != nullptr && !KX_DumpMode && !KX_InterruptLockHeldHere()) {
        DbgBreakPoint();
    }
#endif
}

} // namespace

void KX_TimerListReset(void)
{
    KX_TimerList = nullptr;
}

void KX_TimerInsert(KX_IOC* ioc, uint32_t milliseconds)
{
    KX_TimerListCheckLock();
    auto* node = static_cast<KX_TIMER_NODE*>(ioc->pExtension);
    node->Ioc = ioc;
    node->Expiry = KX_TimerTicks + milliseconds;
    if (KX_TimerList == nullptr || KX_TimerList->Expiry >= node->Expiry) {
        node->Next = KX_TimerList;
        KX_TimerList = node;
        return;
    }
    KX_TIMER_NODE* previous = KX_TimerList;
    while (previous->Next != nullptr && previous->Next->Expiry < node->Expiry) {
        previous = previous->Next;
    }
    node->Next = previous->Next;
    previous->Next = node;
}

void KX_TimerExpire(void)
{
    KX_TimerListCheckLock();
    while (KX_TimerList != nullptr && KX_TimerList->Expiry < KX_TimerTicks) {
        KX_TIMER_NODE* node = KX_TimerList;
        KX_TimerList = node->Next;
        node->Ioc->Status = 1;
        node->Ioc->Callback(node->Ioc);
    }
    if (KX_TimerList != nullptr && KX_TimerTicks >= KX_TIMER_REBASE_AT) {
        for (KX_TIMER_NODE* node = KX_TimerList; node != nullptr; node = node->Next) {
            node->Expiry -= KX_TimerTicks;
        }
        __atomic_store_n(&KX_TimerTicks, 0, __ATOMIC_RELAXED);
    }
}

// The parity engines' hold on the vector registers beyond SSE2: saved only at DISPATCH_LEVEL
// or below, as the kernel allows; above it the engines run on SSE2 instead.
static_assert(sizeof(XSTATE_SAVE) <= KX_XOR_STATE_AREA_BYTES, "the engines' save area holds it");

uint32_t KX_SaveVectorState(uint64_t mask, void* area)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        return 0;
    }
    return NT_SUCCESS(KeSaveExtendedProcessorState(mask, static_cast<PXSTATE_SAVE>(area))) ? 1 : 0;
}

void KX_RestoreVectorState(void* area)
{
    KeRestoreExtendedProcessorState(static_cast<PXSTATE_SAVE>(area));
}

uint32_t KX_BuildOsServices(uint32_t iocExtensionSize, const char* controllerName)
{
    // The NVMe layer's completions write their sense data through the miniport's writer.
    NVMeSenseWriter = NVMeSetSenseData;
    KX_OS_SERVICES* s = &KX_OsServicesRecord;
    uint64_t hostSerial = s->HostSerialNumber;
    KX_MEMORY_DESCRIPTOR cpu = s->CpuMemory;
    KX_MEMORY_DESCRIPTOR data = s->DataMemory;
    std::memset(s, 0, sizeof(*s));
    s->CpuMemory = cpu;
    s->CpuMemory.MemoryId = KX_MEMORY_ID_CPU;
    s->DataMemory = data;
    s->DataMemory.MemoryId = KX_MEMORY_ID_DATA;
    s->HostSerialNumber = hostSerial;
    s->IocExtensionSize =
        iocExtensionSize < KX_IOC_MIN_EXTENSION_SIZE ? KX_IOC_MIN_EXTENSION_SIZE : iocExtensionSize;
    // The largest value the controller records of the system information report carry.
    KX_ReportMaxValue = KX_REPORT_MAX_VALUE;
    KX_TimerListReset();
    s->StackMemoryId = KX_MEMORY_ID_STACK;
    s->GlobalMemoryId = KX_MEMORY_ID_GLOBAL;
    s->OtherMemoryId = KX_MEMORY_ID_OTHER;
    s->GetLimits = KX_OsLimits;
    s->MemMoveList = KX_OsMemMoveList;
    s->CompareList = KX_OsCompareList;
    s->XorList = KX_OsXorList;
    KX_XorSetStateServices(KX_SaveVectorState, KX_RestoreVectorState);
    s->CopyMemory = KX_OsCopy;
    s->ZeroMemory = KX_OsZero;
    s->StartTimer = KX_TimerInsert;
    s->Notify = KX_OsBusChange;
    s->PostEvent = KX_OsEventToLed;
    s->DebugPrint = KX_OsPrintStub;
    s->BusCount = 1;
    s->BusStartIo[0] = KX_HW_CMN_DeviceIO;
    if (controllerName != nullptr) {
        std::strncpy(s->ControllerName, controllerName, KX_OS_CONTROLLER_NAME_SIZE - 1);
        if (s->ControllerName[6] == '_') {
            s->ControllerName[6] = 0;
        }
    }
    LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
    s->RandomSeed = static_cast<uint32_t>(counter.QuadPart);
    s->ConfigWritesEnabled = 1;
    s->DeviceChangeMode = 5;
    s->IoPathMode = 1;
    KX_OsServicesBuilt = 1;
    KX_Initialize(s, KX_MiniportInitDone);
    KX_AlarmNotifyEnabled = 1;
    return 1;
}
