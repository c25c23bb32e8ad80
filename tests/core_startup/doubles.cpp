// Doubles for the components start-up calls that are not in the core yet.
#include "doubles.h"

#include <cstdlib>
#include <cstring>

#include "kx_init_services.h"
#include "kx_runtime_services.h"

// Stands in for runtime, configuration, cache, NVMe, log and adapter calls that start-up makes, so
// tests can drive start-up without those components. A stub either records its call in the shared
// TheDoubles, returns a status the test placed there beforehand, or does a small real job such as
// popping a block or checking a sector. The KX_ globals are plain storage that tests and core code
// share. ResetDoubles clears TheDoubles but leaves these globals as they are.
struct KX_MALLOC_POOL {
    uint8_t *pBase;
    uint64_t Size;
};
#include "kx_status.h"

namespace startup_test {
Doubles TheDoubles;
void ResetDoubles() {
    // Blocks still in the set were never passed to KX_FREE, which erases what it releases, so
    // nothing is freed twice here. This must run before the assignment below, which drops the set
    // and with it the last record of the pointers.
    for (void *p : TheDoubles.Allocations) {
        std::free(p);
    }
    TheDoubles = Doubles{};
}
} // namespace startup_test

using startup_test::TheDoubles;

// ---- Runtime (blocks, allocator, scheduler, random numbers) ----
KX_IOC **KX_FreeIocStack;
uint32_t KX_FreeIocCount;
uint32_t KX_IocPoolSize;
uint32_t KX_ConfigInitComplete;
KX_MALLOC_POOL KX_MallocPool;
KX_MALLOC_POOL KX_MallocPoolLocked;

// Pops the top of a stack whose count is the number of free blocks: with a count of 3 it takes
// entry 2 and leaves 2. The caller must have filled the stack first. Flags, status and current
// chunk are set again because a reused block still holds its old values.
KX_IOC *KX_GetIoc(KX_IOC *parent) {
    (void)parent;
    KX_IOC *ioc = KX_FreeIocStack[--KX_FreeIocCount];
    ioc->InUse = 1;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->pCurrentChunk = &ioc->Chunk;
    return ioc;
}
void KX_FreeIoc(KX_IOC *ioc) {
    if (ioc != nullptr) {
        ioc->InUse = 0;
        KX_FreeIocStack[KX_FreeIocCount++] = ioc;
    }
}
void KX_PoolInit(KX_MALLOC_POOL *pool, void *base, uint64_t size) {
    pool->pBase = static_cast<uint8_t *>(base);
    pool->Size = size;
    TheDoubles.PoolInits.emplace_back(base, size);
}
void *KX_MALLOC(uint32_t size) {
    // FailAllocations counts down, so setting it to 2 makes the next two calls return null and the
    // third succeed. Failed calls leave no entry in Allocations.
    if (TheDoubles.FailAllocations != 0) {
        TheDoubles.FailAllocations--;
        return nullptr;
    }
    // A request for zero bytes becomes one byte, because malloc(0) may return null and would then
    // look like a failed allocation.
    void *p = std::malloc(size == 0 ? 1 : size);
    TheDoubles.Allocations.insert(p);
    return p;
}
void KX_FREE(void *pointer) {
    TheDoubles.Allocations.erase(pointer);
    std::free(pointer);
}
void KX_ReportMemoryLeaks(void) { TheDoubles.LeakReports++; }
uint32_t KX_Random(void) {
    // The state lives in the function, not in TheDoubles, so the sequence runs on across
    // ResetDoubles. Shifts and xors of this kind never turn a nonzero state into zero.
    static uint32_t x = 0x2545F491;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x != 0 ? x : 1;
}
void KX_RunCallbackQueue(void) { TheDoubles.ReadyQueueRuns++; }
void KX_DelayIoc(KX_IOC *ioc, uint32_t milliseconds) { TheDoubles.Delays.emplace_back(ioc, milliseconds); }

// ---- Records kept by the core and the miniport ----
KX_OS_SERVICES *KX_OsServices;
uint32_t KX_DumpMode;
KX_CORE_LOGICAL_DEVICE *KX_LogicalDevices[256];

// ---- I/O entry ----
uint32_t KX_InitDone;
uint32_t KX_CoreRunning;
uint32_t KX_CoreStopping;
uint32_t KX_RestartPending;
void KX_PerformIo(KX_IOC *ioc) { (void)ioc; }

// ---- Routes and device teardown ----
KX_ROUTE_ENTRY KX_RouteTable[KX_ROUTE_TABLE_ENTRIES];
void KX_RouteFail(KX_IOC *ioc, KX_CORE_LOGICAL_DEVICE *device, uint64_t endLba, uint64_t startLba) {
    (void)device;
    (void)endLba;
    (void)startLba;
    ioc->Status = KX_STATUS_IO_ERROR;
}
void KX_ExitDriver(KX_IOC *ioc) { (void)ioc; }
void KX_FreeLogicalBitmap(KX_CORE_LOGICAL_DEVICE *device) {
    (void)device;
    TheDoubles.FreedBitmaps++;
}
void KX_FreeLogicalTransformStruct(KX_CORE_LOGICAL_DEVICE *device) {
    (void)device;
    TheDoubles.FreedTransforms++;
}
void KX_FreeLogicalDevice(KX_CORE_LOGICAL_DEVICE *device) { TheDoubles.FreedDevices.push_back(device); }

// ---- Configuration ----
KX_CONFIG_NV_REGION KX_ConfigNvRegion;
uint64_t KX_ConfigGeneration;
uint64_t KX_CommittedChecksum512;
uint32_t KX_NvPacketSize;
void KX_ConfigInit(KX_IOC *ioc) { TheDoubles.ConfigInitIoc = ioc; }

// The checksum and record checks, computed as the real ones compute them.
uint64_t KX_MetaChecksum(const void *buffer, uint32_t length) {
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    // Whole 8-byte words are summed and a tail shorter than 8 bytes is ignored; the 504 bytes of
    // the sector checks give 63 words.
    const uint32_t words = (length / 8) & 0xFFFF;
    uint64_t c = 0;
    for (uint32_t i = 0; i < words; i++) {
        uint64_t w;
        std::memcpy(&w, bytes + 8 * uint64_t(i), 8);
        // The low two bits of the word and of the running sum pick two 16-bit lanes to swap before
        // the xor, which makes the result depend on word order. For the first word w = 1 and c =
        // 0, lanes 1 and 0 swap, w becomes 0x10000 and so does c.
        uint32_t x = uint32_t(w & 3), y = uint32_t(c & 3);
        // Equal picks would swap a lane with itself, so the word index chooses two neighbouring
        // lanes instead; i = 3 gives lanes 3 and 0.
        if (x == y) {
            x = i % 4;
            y = (i + 1) % 4;
        }
        const uint64_t lx = (w >> (16 * x)) & 0xFFFF, ly = (w >> (16 * y)) & 0xFFFF;
        w &= ~((0xFFFFull << (16 * x)) | (0xFFFFull << (16 * y)));
        w |= (lx << (16 * y)) | (ly << (16 * x));
        c ^= w;
    }
    return c;
}
uint32_t KX_CheckMetaData(const void *sector) {
    const uint8_t *s = static_cast<const uint8_t *>(sector);
    uint64_t stored, signature;
    uint32_t version;
    std::memcpy(&stored, s, 8);
    std::memcpy(&signature, s + 8, 8);
    std::memcpy(&version, s + 44, 4);
    // The checksum in the first 8 bytes covers the other 504 of a 512-byte sector and cannot
    // include itself. The signature and version lie inside the covered range.
    return signature == KX_CONFIG_SIGNATURE && version == KX_CONFIG_VERSION && stored == KX_MetaChecksum(s + 8, 504);
}
uint32_t KX_CheckConfigCommit(const void *sector) {
    const uint8_t *s = static_cast<const uint8_t *>(sector);
    uint64_t stored;
    uint32_t size;
    std::memcpy(&stored, s, 8);
    std::memcpy(&size, s + 12, 4);
    // The subtraction is unsigned, so a size of 0 wraps to 0xFFFFFFFF and is refused; sizes 1 to
    // 0x100000 pass.
    return stored == KX_MetaChecksum(s + 8, 504) && size - 1 <= 0xFFFFF;
}

// ---- Cache ----
uint32_t KX_InitDataAndCacheMemory(KX_MEMORY_REGION *data, KX_MEMORY_REGION *cacheTags) {
    TheDoubles.CacheCalls++;
    // The regions are copied by value, so a test can still read them after the caller's own
    // structures are gone.
    TheDoubles.CacheData = *data;
    TheDoubles.CacheTags = *cacheTags;
    return TheDoubles.CacheStatus;
}

// ---- NVMe pools ----
uint32_t KX_NVMeCoreIocSlistInitialize(void) { return TheDoubles.IocSlistStatus; }
uint32_t KX_NVMeBufferSlistInitialize(void) { return TheDoubles.BufferSlistStatus; }
void KX_FreeNVMeCoreIocAny(KX_IOC *ioc) {
    if (ioc != nullptr) {
        ioc->InUse = 0;
        TheDoubles.NvmeIocs.push_back(ioc);
    }
}
// Takes all n blocks or none: with 2 in the list and n = 3 it returns 0 and leaves both the list
// and destination untouched. Blocks come off the back, so destination[0] is the one freed last.
uint32_t KX_InterlockedNVMeCoreIocPop(KX_IOC *requester, KX_IOC **destination, uint32_t n) {
    (void)requester;
    if (TheDoubles.NvmeIocs.size() < n) {
        return 0;
    }
    for (uint32_t i = 0; i < n; i++) {
        destination[i] = TheDoubles.NvmeIocs.back();
        TheDoubles.NvmeIocs.pop_back();
        destination[i]->InUse = 1;
    }
    return 1;
}
void KX_InterlockedNVMeBufferPush(uint64_t buffer) { TheDoubles.NvmeBuffers.push_back(buffer); }

// ---- Persistent log stacks ----
KX_IO_LOG_ENTRY **KX_IoLogStack;
KX_TASK_LOG **KX_TaskLogStackPtr;
void **KX_RegionCStack;
// The descriptor is stored by value, so later changes by the caller do not alter what was
// recorded.
void KX_InitIoLogStack(KX_LOG_REGION_DESCRIPTOR *d) { TheDoubles.IoLogInits.push_back(*d); }
void KX_InitTaskLogStack(KX_LOG_REGION_DESCRIPTOR *d) { TheDoubles.TaskLogInits.push_back(*d); }
void KX_InitRegionCStack(KX_LOG_REGION_DESCRIPTOR *d) { TheDoubles.RegionCInits.push_back(*d); }

// ---- Late adapters ----
uint32_t KX_LateAdapterCount;
KX_DEVICE_EXTENSION *KX_GlobalDeviceExtension;
uint32_t KX_AlarmNotifyEnabled;
uint32_t KX_StoppedForUpdate;
uint32_t KX_ResumePending;
uint32_t KX_PauseGlobalAdapter(uint32_t shared) {
    (void)shared;
    TheDoubles.Pauses++;
    return 1;
}
void KX_BackgroundTaskShutdown(uint32_t takeLock) {
    (void)takeLock;
    TheDoubles.BackgroundShutdowns++;
}
void KX_HW_CMN_FinalInitialization(void) { TheDoubles.FinalInits++; }
void KX_Rescan(void) { TheDoubles.Rescans++; }
