// Plain definitions of the core and hardware-layer symbols the miniport uses.
#include "win_doubles.h"

#include <cstdlib>
#include <cstring>

#include "kx_hw_services.h"
#include "kx_init_services.h"
#include "kx_io_services.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_win.h"
#include "kx_win_hw.h"

namespace wintest {

Doubles doubles;

void ResetDoubles()
{
    for (void* p : doubles.allocations) {
        std::free(p);
    }
    doubles = Doubles{};
    for (auto& entry : KX_AllControllerInfo) {
        entry = nullptr;
    }
    KX_HW_PrimaryIndex = 0;
}

namespace {

void Transfer(KX_IOC* ioc)
{
    CoreRequest r{ioc->Device,
                  ioc->Flags,
                  ioc->Lba,
                  ioc->SectorCount,
                  ioc->Chunk.EntryCount,
                  ioc->Chunk.Entry[0].Address,
                  ioc->Chunk.Entry[0].Length};
    doubles.requests.push_back(r);
    if (doubles.status != 1 || ioc->Chunk.EntryCount == 0 ||
        (ioc->Flags & (KX_IOC_FLAG_READ | KX_IOC_FLAG_WRITE)) == 0 ||
        (ioc->Flags & (KX_IOC_FLAG_UNMAP | KX_IOC_FLAG_RAW_PATH)) != 0) {
        return;
    }
    uint32_t block = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    std::vector<uint8_t>& flat = doubles.data[ioc->Device];
    uint64_t end = (ioc->Lba + ioc->SectorCount) * block;
    if (flat.size() < end) {
        flat.resize(end);
    }
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ioc->Chunk.Entry[0].Address));
    uint32_t bytes = ioc->Chunk.Entry[0].Length;
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        std::memcpy(flat.data() + ioc->Lba * block, buffer, bytes);
    } else {
        std::memcpy(buffer, flat.data() + ioc->Lba * block, bytes);
    }
}

void PerformIo(KX_IOC* ioc)
{
    Transfer(ioc);
    if (doubles.inside) {
        doubles.inside(ioc);
    }
    if (doubles.hold) {
        doubles.held.push_back(ioc);
        return;
    }
    ioc->Status = doubles.status;
    ioc->Callback(ioc);
}

} // namespace

void CompleteHeld(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    bool taken = KX_AcquireInterruptLock();
    ioc->Callback(ioc);
    if (taken) {
        KX_ReleaseInterruptLock();
    }
}

} // namespace wintest

using wintest::doubles;

// ---- Core ----

void* KX_MALLOC(uint32_t size)
{
    if (doubles.mallocFailAfter == 0) {
        return nullptr;
    }
    if (doubles.mallocFailAfter != UINT32_MAX) {
        --doubles.mallocFailAfter;
    }
    void* p = std::malloc(size);
    doubles.allocations.insert(p);
    return p;
}

void KX_FREE(void* block)
{
    if (doubles.allocations.erase(block) == 0) {
        ++doubles.foreignFrees; // never freed: it is not ours
        return;
    }
    std::free(block);
}

void KX_Initialize(KX_OS_SERVICES* services, KX_INIT_DONE_ROUTINE)
{
    ++doubles.initializeCalls;
    services->PerformIo = wintest::PerformIo;
    if (doubles.onInitialize) {
        doubles.onInitialize();
    }
}

KX_IOC** KX_FreeIocStack;
uint32_t KX_FreeIocCount;
KX_IOC* pCallbackReadyQueueHead;
KX_IOC* pCallbackReadyQueueTail;
uint32_t KX_InCallbackLoop;
uint32_t KX_CoreIoCount;

// As the pool builds them: the platform area stays with the block.
void KX_InitIoc(KX_IOC* ioc)
{
    void* area = ioc->pExtension;
    std::memset(ioc, 0, sizeof(*ioc));
    ioc->pExtension = area;
}

void KX_FreeIoc(KX_IOC* ioc)
{
    KX_FreeIocStack[KX_FreeIocCount++] = ioc;
}

void KX_DelayIoc(KX_IOC* ioc, uint32_t milliseconds)
{
    KX_TimerInsert(ioc, milliseconds);
}

bool KX_RunNextCompletion(void)
{
    return false;
}

void KX_FreeNVMeCoreIocAny(KX_IOC*) {}
void KX_InterlockedNVMeLargeR5BufferPush(KX_LARGE_SG_LIST*) {}

uint32_t KX_ConfigRescan(KX_IOC* ioc)
{
    ++doubles.configRescans;
    doubles.rescanIoc = ioc;
    return 0;
}

void KX_OsXorList(KX_IOC*) {}
void KX_OsMemMoveList(KX_IOC*) {}
void KX_OsCompareList(KX_IOC*) {}

// ---- Hardware layer ----

KX_HW_CommonCtrlInfo* KX_AllControllerInfo[KX_HW_MAX_CONTROLLERS];
KX_HW_CONTROLLER_FAMILY KX_HW_FamilyTable[KX_HW_FAMILY_RECORDS];
uint32_t KX_HW_PrimaryIndex;
uint64_t KX_ControllerDmaBase;
uint64_t KX_ControllerDmaEnd;
uint32_t KX_SataVendorId;
uint32_t KX_NvmeRemovalPending;
uint32_t KX_ControllerRescanPending;
uint32_t KX_HW_InterruptPending;
uint32_t KX_HW_ICH6_SlotsPerPort;

void KX_HW_CMN_DeviceIO(KX_IOC*) {}

bool KX_HW_CMN_InterruptAll(KX_HW_CommonCtrlInfo*)
{
    ++doubles.interruptAllCalls;
    return false;
}

void KX_HW_CMN_FinalInitialization(void) {}

bool KX_IsNvmeArray(uint32_t handle)
{
    return doubles.nvmeArrays.count(handle) != 0;
}

uint32_t KX_ListOpticalDevices(KX_HW_OPTICAL_ENTRY* records, uint32_t room)
{
    uint32_t n = doubles.opticalCount < room ? doubles.opticalCount : room;
    for (uint32_t i = 0; i < n; ++i) {
        records[i].DeviceId = 0x5000 + i;
        records[i].DeviceNumber = static_cast<uint16_t>(0x10 + i);
        records[i].One = 1;
        records[i].Port = static_cast<uint16_t>(i);
        std::memcpy(records[i].Vendor, "OPTICAL ", 8);
        std::memcpy(records[i].Product, "DVD DRIVE       ", 16);
        std::memcpy(records[i].Revision, "1.00", 4);
    }
    return n;
}

void KX_HW_CMN_DeleteController(KX_HW_CommonCtrlInfo* controller)
{
    ++doubles.deletedControllers;
    // As the layer does: the primary stays in the table, stopped; any other leaves it.
    if (controller != nullptr && controller->Index == KX_HW_PrimaryIndex &&
        KX_AllControllerInfo[KX_HW_PrimaryIndex] == controller) {
        return;
    }
    for (auto& entry : KX_AllControllerInfo) {
        if (entry == controller) {
            entry = nullptr;
        }
    }
}

void KX_HW_CMN_MaskInterrupts(void) {}
void KX_HW_CMN_UnmaskInterrupts(uint32_t) {}
void KX_LogEvent1166(uint32_t) {}
void KX_DrainCompletionList(void) {}
void KX_RunNvmeSubmitList(void) {}
bool KX_RunNvmeCompletion(void)
{
    return false;
}
bool KX_RunNvmeArrayCallback(void)
{
    return false;
}
bool KX_RunNvmeBbr(void)
{
    return false;
}
void KX_RunInternalCompletions(void) {}
void KX_HW_CMN_RunDeviceTimers(uint32_t, uint32_t) {}
uint8_t KX_HW_InlineInterrupts;
void KX_HW_CMN_PowerCycleController(uint32_t)
{
    ++doubles.powerCycles;
}
void KX_HW_CMN_SetInterruptsAll(uint32_t, KX_HW_CommonCtrlInfo*) {}

// Enters the controller in the first free slot; the first one is the primary.
uint32_t KX_HW_CMN_DiscoverAdapter(KX_HW_ADAPTER_DESC* desc)
{
    ++doubles.discoveries;
    if (!doubles.discoverAccepts) {
        return 0;
    }
    uint32_t slot = 0;
    while (slot < KX_HW_MAX_CONTROLLERS && KX_AllControllerInfo[slot] != nullptr) {
        ++slot;
    }
    if (slot == 0) {
        desc->Flags |= KX_HW_ADAPTER_FLAG_PRIMARY;
        KX_HW_PrimaryIndex = 0;
    }
    desc->ControllerId = 0x0000C0FFEE000001ull + slot;
    desc->DmaSize = 0xD0000;
    desc->Common->Index = slot;
    desc->Common->Adapter = *desc;
    KX_AllControllerInfo[slot] = desc->Common;
    return desc->DmaSize;
}

void KX_HW_ICH6_Register(KX_HW_CONTROLLER_FAMILY* family)
{
    family->FamilyCodes[0] = 15;
    family->ControllerMemorySize = 0xD0000;
}
