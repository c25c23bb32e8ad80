// Hot-plug rescan sequencing: drive arrival, port or NVMe drive removal and drive attention
// all end with the global adapter paused, one configuration rescan sent through the core's
// management path, and the adapter resumed once the rescan (and, after the removal of a
// drive redundant arrays used, the start of their rebuild) is through.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_cache_tag.h"
#include "kx_init.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"

// Decides from a set of shared flags when a rescan may be sent, and clears them when it completes.
// KX_HotPlugQueueConfig is the single gate: it can be called at any stage and does nothing until
// the drain or delay is over and resources allow. A drive removal reaches it through
// KX_HotPlugWait, which polls until the completion lists are empty, and a delayed event through
// KX_HotPlugStep. KX_HotPlugConfigDone then ends the cycle, re-arming itself while arrays still
// wait for a rebuild.
uint32_t KX_HotPlugRescanWanted;
uint32_t KX_HotPlugRescanInFlight;
uint32_t KX_HotPlugRemovalPending;
uint32_t KX_HotPlugArrivalPending;
uint32_t KX_HotPlugDelayArmed;
uint32_t KX_HotPlugDelayElapsed;
uint32_t KX_NvmeRemovalDrained;
uint32_t KX_NvmeRemovalArraysHit;
uint32_t KX_HotPlugWaitCount;
// Holds the owed delay in milliseconds, not a flag; zero means that no wait is owed.
uint32_t KX_NvmeRemovalWaitOwed;

namespace {

constexpr uint32_t kRebuildWaits = 5;
constexpr uint32_t kRebuildWaitMs = 1000;
constexpr uint32_t kDrainWaitMs = 500;
// The removal's lists drain within a few passes; after 30 s the rescan goes ahead anyway.
constexpr uint32_t kDrainWaitsLimit = 60;

// Tells whether the adapter should stay paused for this array. With a spare it waits until a
// restore task has been set, and without one it waits while a task is running, except a mirror's
// restore. Null, healthy and failed arrays, and those without redundancy, are not waited for.
bool KX_HW_WaitingForRebuild(const KX_CORE_LOGICAL_DEVICE* ld, bool hasSpare)
{
    if (ld == nullptr || !KX_IsLogicalDeviceDegraded(ld) || KX_IsLogicalDeviceFailed(ld)) {
        return false;
    }
    if ((ld->base_type != KX_LEVEL_PARITY && ld->base_type != KX_LEVEL_MIRROR) ||
        ld->second_count <= 1 || ld->RaidClass == KX_RAID_CLASS_NONE) {
        return false;
    }
    if (hasSpare) {
        return ld->TaskKind != KX_TASK_RESTORE;
    }
    bool running = ld->TaskStatus == KX_TASK_STATUS_RUNNING;
    if (ld->RaidClass == KX_RAID_CLASS_MIRROR && ld->TaskKind == KX_TASK_RESTORE) {
        return false;
    }
    return running;
}

bool KX_HW_AnyWaitingForRebuild(void)
{
    // Slot 0 is skipped. Both tables are indexed by the same number, and null entries count as not
    // waiting.
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        if (KX_HW_WaitingForRebuild(KX_RemovalArraysNoSpare[h], false) ||
            KX_HW_WaitingForRebuild(KX_RemovalArraysSpare[h], true)) {
            return true;
        }
    }
    return false;
}

void KX_HW_FreeCommand(KX_IOC* ioc)
{
    // The buffer is given back once, however often this completion runs again after a wait.
    if (ioc->Chunk.EntryCount != 0 && ioc->Chunk.Entry[0].Address != 0) {
        KX_FREE(reinterpret_cast<void*>(static_cast<uintptr_t>(ioc->Chunk.Entry[0].Address)));
    }
    // With the entry count at zero, the next call skips the free.
    ioc->Chunk.Entry[0].Address = 0;
    ioc->Chunk.Entry[0].Length = 0;
    ioc->Chunk.EntryCount = 0;
}

} // namespace

bool KX_HW_CacheAllowsConfigWrite(void)
{
    // At least half of the pool must be free or clean. With 1000 buffers, 300 free and 200 clean
    // pass, while one fewer gives 998 against 1000 and fails. The 64-bit sum keeps the doubling
    // from overflowing.
    uint64_t usable = static_cast<uint64_t>(KX_FreeBufferCount) + KX_CleanLru.Buffers;
    return usable * 2 >= KX_BufferPoolSize;
}

// The IOC is used without a null check, so callers must first see that KX_FreeIocCount is not
// zero. The command buffer travels in the first chunk entry and must stay allocated until the
// completion callback releases it.
KX_IOC* KX_HW_ConfigWriteIoc(uint8_t* command, KX_IOC_CALLBACK done)
{
    KX_IOC* ioc = KX_GetIoc(nullptr);
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Device = KX_IOC_DEVICE_MANAGEMENT;
    ioc->Flags = KX_IOC_FLAG_HIGH_PRIORITY | KX_IOC_FLAG_WRITE;
    ioc->SectorCount = 1;
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.MemoryId = KX_MEMORY_ID_CPU;
    ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(command);
    ioc->Chunk.Entry[0].Length = KX_HW_MGMT_PACKET_SIZE;
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->ChunkIndex = 0;
    ioc->ChunkOffset = 0;
    ioc->Callback = done;
    return ioc;
}

void KX_HotPlugQueueConfig(void)
{
    // A drive removal holds back the rescan until KX_HotPlugWait has finished draining.
    if (KX_NvmeRemovalPending != 0 && KX_NvmeRemovalDrained == 0) {
        return;
    }
    if ((KX_HotPlugRemovalPending != 0 || KX_HotPlugArrivalPending != 0) &&
        KX_HotPlugDelayArmed != 0 && KX_HotPlugDelayElapsed == 0) {
        return;
    }
    // Returning here leaves KX_HotPlugRescanWanted set, so a request refused for lack of an IOC or
    // clean cache is kept for a later call. The in-flight test allows one rescan at a time.
    if (KX_HotPlugRescanInFlight != 0 || KX_HotPlugRescanWanted == 0 || KX_InitDone == 0 ||
        KX_DumpMode != 0 || KX_FreeIocCount == 0 || !KX_HW_CacheAllowsConfigWrite()) {
        return;
    }
    KX_HW_HoldPause();
    uint8_t* command = static_cast<uint8_t*>(KX_MALLOC(KX_HW_MGMT_PACKET_SIZE));
    if (command == nullptr) {
        return;
    }
    std::memset(command, 0, KX_HW_MGMT_PACKET_SIZE);
    KX_HW_Put32(command, 0, KX_CMD_RESCAN);
    KX_HW_Put32(command, 24, 2);
    KX_HW_Put32(command, 28, 1);
    KX_IOC* ioc = KX_HW_ConfigWriteIoc(command, KX_HotPlugConfigDone);
    KX_DeferIoc(ioc, KX_PerformIo);
    // The wish is cleared at sending, not at completion, so an event during the rescan can set it
    // again and KX_HotPlugConfigDone will notice.
    KX_HotPlugRescanInFlight = 1;
    KX_HotPlugRescanWanted = 0;
}

void KX_HotPlugStep(KX_IOC* ioc)
{
    // The IOC goes back first because KX_HotPlugQueueConfig gives up when no free one is left.
    KX_FreeIoc(ioc);
    KX_HotPlugDelayElapsed = 1;
    KX_HotPlugQueueConfig();
}

void KX_HotPlugWait(KX_IOC* ioc)
{
    KX_RunInternalCompletions();
    bool coreMore = KX_RunNextCompletion();
    bool busy = coreMore || !KX_NvmeBbrListEmpty() || !KX_InternalCompletionsEmpty();
    // State counts the passes made so far. After 60 waits of 500 ms the rescan is requested even
    // if the lists are still busy.
    if (busy && ioc->State < kDrainWaitsLimit) {
        ioc->State += 1;
        ioc->Callback = KX_HotPlugWait;
        KX_DelayIoc(ioc, kDrainWaitMs);
        return;
    }
    // Both flags must be set before the call below, which returns early without either of them.
    KX_HotPlugRescanWanted = 1;
    KX_NvmeRemovalDrained = 1;
    KX_FreeIoc(ioc);
    KX_HotPlugQueueConfig();
}

void KX_HotPlugArmRemovalWait(uint32_t milliseconds)
{
    // Without a free core IOC the wait is owed, and the device timers' tick arms it once one
    // is free: a removal left without its wait would never end.
    if (KX_FreeIocCount == 0) {
        KX_NvmeRemovalWaitOwed = milliseconds;
        return;
    }
    KX_NvmeRemovalWaitOwed = 0;
    KX_IOC* ioc = KX_GetIoc(nullptr);
    KX_InitIoc(ioc);
    ioc->InUse = 1;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Callback = KX_HotPlugWait;
    KX_DelayIoc(ioc, milliseconds);
}

void KX_HotPlugArmOwedWait(void)
{
    if (KX_NvmeRemovalWaitOwed != 0) {
        // If there is still no free IOC, the called function stores the same delay again and the
        // wait stays owed.
        KX_HotPlugArmRemovalWait(KX_NvmeRemovalWaitOwed);
    }
}

void KX_HotPlugConfigDone(KX_IOC* ioc)
{
    KX_HW_FreeCommand(ioc);
    if (KX_NvmeRemovalPending != 0 && KX_NvmeRemovalDrained != 0) {
        // At most five waits of 1000 ms are made, so an array whose rebuild does not start holds
        // the pause for about five seconds. The same IOC is reused for each wait and is freed only
        // after the last.
        if (KX_NvmeRemovalArraysHit != 0 && KX_HotPlugWaitCount < kRebuildWaits &&
            KX_HW_AnyWaitingForRebuild()) {
            KX_HotPlugWaitCount += 1;
            ioc->Callback = KX_HotPlugConfigDone;
            KX_DelayIoc(ioc, kRebuildWaitMs);
            return;
        }
        KX_FreeIoc(ioc);
        if (KX_NvmeRemovalArraysHit != 0) {
            // The tables are cleared so that the next removal does not wait for arrays recorded by
            // this one.
            std::memset(KX_RemovalArraysSpare, 0,
                        sizeof(KX_CORE_LOGICAL_DEVICE*) * KX_LOGICAL_DEVICE_SLOTS);
            std::memset(KX_RemovalArraysNoSpare, 0,
                        sizeof(KX_CORE_LOGICAL_DEVICE*) * KX_LOGICAL_DEVICE_SLOTS);
            KX_HotPlugWaitCount = 0;
            KX_NvmeRemovalArraysHit = 0;
        }
        KX_HotPlugRescanInFlight = 0;
        KX_NvmeRemovalDrained = 0;
        KX_NvmeRemovalPending = 0;
    } else {
        KX_FreeIoc(ioc);
        KX_HotPlugRescanInFlight = 0;
        KX_HotPlugRemovalPending = 0;
        KX_HotPlugArrivalPending = 0;
        KX_HotPlugDelayArmed = 0;
        KX_HotPlugDelayElapsed = 0;
    }
    // If another rescan was requested meanwhile, the pause stays held for it.
    if (KX_HotPlugRescanWanted == 0) {
        KX_HW_EndHeldPause();
    }
}

// Clears the sequencing flags and array tables only; KX_NvmeRemovalPending is not reset here, and
// IOCs already delayed or sent are not recalled.
void KX_HW_CMN_ResetHotPlugState(void)
{
    KX_HotPlugRescanWanted = 0;
    KX_HotPlugRescanInFlight = 0;
    KX_HotPlugRemovalPending = 0;
    KX_HotPlugArrivalPending = 0;
    KX_HotPlugDelayArmed = 0;
    KX_HotPlugDelayElapsed = 0;
    KX_NvmeRemovalDrained = 0;
    KX_NvmeRemovalArraysHit = 0;
    KX_HotPlugWaitCount = 0;
    KX_NvmeRemovalWaitOwed = 0;
    std::memset(KX_RemovalArraysSpare, 0,
                sizeof(KX_CORE_LOGICAL_DEVICE*) * KX_LOGICAL_DEVICE_SLOTS);
    std::memset(KX_RemovalArraysNoSpare, 0,
                sizeof(KX_CORE_LOGICAL_DEVICE*) * KX_LOGICAL_DEVICE_SLOTS);
}
