// Plain definitions of the core and hardware-layer symbols the miniport uses.
#include "win_doubles.h"

#include <cstdlib>
#include <cstring>

#include "kx_hw_services.h"
#include "kx_init_services.h"
#include "kx_io_services.h"
#include "kx_parity.h"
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
    if (end > doubles.flatLimit) {
        return;
    }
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
uint32_t KX_BusRunsOpen;
// The miniport's drains end with the core's held member commands; the doubles hold none.
bool KX_SendBusRunsAtDrainEnd(void)
{
    return false;
}
uint32_t KX_HostRequestsInCore(void)
{
    return wintest::doubles.hostRequestsInCore;
}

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

// The crash-dump handover of the core's NV regions: nothing to hand over without a core.
void KX_DescribeCoreForDump(KX_CORE_DUMP_HANDOVER* out)
{
    std::memset(out, 0, sizeof(*out));
}
uint32_t KX_AdoptCrashedCore(const KX_CORE_DUMP_HANDOVER*)
{
    return 0;
}

void KX_FreeNVMeCoreIocAny(KX_IOC*) {}
void KX_InterlockedNVMeLargeR5BufferPush(KX_LARGE_SG_LIST*) {}
uint32_t KX_NvmeFreeIocWord;
uint32_t& KX_NvmeFreeIocCount = KX_NvmeFreeIocWord;
uint32_t KX_NVMeFreeIocs(void)
{
    return KX_NvmeFreeIocWord;
}
uint32_t KX_NvmeFreeBufferWord;
uint32_t& KX_NvmeFreeBufferCount = KX_NvmeFreeBufferWord;
uint32_t KX_NvmeFreeLargeR5Word;
uint32_t& KX_NvmeFreeLargeR5Count = KX_NvmeFreeLargeR5Word;
KX_CORE_LOGICAL_DEVICE* KX_LogicalDevices[KX_LOGICAL_DEVICE_SLOTS];
// The core's answer for a device whose members the tests do not model: its state says it.
bool KX_IsLogicalDeviceDegraded(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->State == KX_LD_STATE_CRITICAL;
}
// No NVMe array is presented here: the fast path is never entered.
void KX_PerformIoNVMe(KX_IOC* ioc)
{
    ++doubles.nvmeIos;
    ioc->Status = KX_STATUS_NO_DEVICE;
    ioc->Callback(ioc);
}
void KX_ServeNVMeBufferWaiters(void) {}
// The core's fast path hands nothing over here.
KX_IOC* KX_TakeReadyHandOver(void)
{
    return nullptr;
}
KX_IOC* KX_TakeFastHandOver(void)
{
    return nullptr;
}

// As the core's: the held pause ends and the block goes back.
void KX_ResumeAdapterAfterCommand(KX_IOC* ioc)
{
    KX_ResumeGlobalAdapter(0);
    KX_FreeIoc(ioc);
}

// The late-adapter chain is the core's: the block is kept for the test.
void KX_DelayedStartCountdown(KX_IOC* ioc)
{
    ++doubles.lateAdapterChains;
    doubles.lateAdapterIoc = ioc;
}

uint32_t KX_ConfigRescan(KX_IOC* ioc)
{
    ++doubles.configRescans;
    doubles.rescanIoc = ioc;
    return 0;
}

void KX_OsXorList(KX_IOC*) {}
void KX_OsMemMoveList(KX_IOC*) {}
void KX_OsCompareList(KX_IOC*) {}
void KX_XorSetStateServices(KX_XOR_SAVE_STATE, KX_XOR_RESTORE_STATE) {}
