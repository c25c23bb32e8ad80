// The block and data-buffer pools: two array stacks carved at start-up, the first-in first-out
// queues of requesters waiting for blocks, buffers or admission, and the admission rule that
// keeps the cache and the requests in flight within their limits.
#include "kx_cache_tag.h"
#include "kx_io_services.h"
#include "kx_runtime.h"

KX_IOC** KX_FreeIocStack;
uint32_t KX_FreeIocCount;
uint32_t KX_IocPoolSize;
uint32_t KX_FreeIocStackSize;
uint32_t KX_StrayReturns;
KX_IOC* pIocWaitingQueueHead;
KX_IOC* pIocWaitingQueueTail;
KX_IOC* pIocWaitingQueueHeadReserved;
KX_IOC* pIocWaitingQueueTailReserved;
uint32_t KX_ReservedIocsInUse;
uint32_t KX_ActiveIoCount;
uint32_t KX_ActiveBuffers;
uint32_t KX_SectorsInFlight;
uint32_t KX_SequentialBurstHold;
uint32_t KX_ReadAheadHold;
uint32_t KX_ConfigInitComplete;
uint32_t KX_BufferAdmissionMark;
uint64_t* KX_FreeBufferStack;
uint32_t KX_FreeBufferCount;
uint32_t KX_BufferPoolSize;
uint64_t KX_DataBufferFirst;
uint8_t* KX_DataBufferOnStack;
KX_IOC* pDataMemoryWaitingQueueHead;
KX_IOC* pDataMemoryWaitingQueueTail;
KX_IOC* pDataMemoryFirstWaitersTail;
KX_IOC* pDataMemoryAboveReserveHead;
KX_IOC* pDataMemoryAboveReserveTail;
uint32_t KX_DataMemoryReadWaits;
uint32_t KX_DataMemoryOtherWaits;
KX_IOC* pNewFlushResourceQueueHead;
KX_IOC* pNewFlushResourceQueueTail;
KX_IOC* pNVMePoolWaitingQueueHead;
KX_IOC* pNVMePoolWaitingQueueTail;

// Flush resources: a flush waiter is served while the reserved family is free, or while the
// pools can give a family and its merge buffers.
static const uint32_t KX_FLUSH_WAKE_MIN_IOCS = 32;
static const uint32_t KX_FLUSH_WAKE_MIN_BUFFERS = 4;

// ---------------------------------------------------------------------------------------
// Blocks

static KX_IOC* KX_PopIoc(KX_IOC* parent)
{
    KX_FreeIocCount -= 1;
    KX_IOC* ioc = KX_FreeIocStack[KX_FreeIocCount];
    KX_InitIoc(ioc);
    ioc->InUse = 1;
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->Status = KX_STATUS_SUCCESS;
    if (parent != nullptr) {
        ioc->pRequest = parent->pRequest;
        if (parent->Timeout != 0) {
            ioc->Timeout = parent->Timeout;
        }
        ioc->Flags |= parent->Flags & KX_IOC_FLAG_4K;
    }
    return ioc;
}

// A block that is not out (returned twice, or no block of the pool at all) would sit on the
// stack twice and be handed to two owners; a push past the array would overrun it. Both are
// refused, and counted.
static bool KX_PushIoc(KX_IOC* ioc)
{
    if (ioc->GuardHead != KX_IOC_GUARD_HEAD || ioc->Signature != KX_IOC_SIGNATURE ||
        ioc->InUse != 1 || (KX_FreeIocStackSize != 0 && KX_FreeIocCount >= KX_FreeIocStackSize)) {
        KX_StrayReturns += 1;
        KX_Trace("KX_FreeIoc: 0x%x is no block in use, not returned (in use %d, free %d)\n", ioc,
                 ioc->InUse, KX_FreeIocCount);
        return false;
    }
    ioc->InUse = 0;
    KX_FreeIocStack[KX_FreeIocCount] = ioc;
    KX_FreeIocCount += 1;
    return true;
}

KX_IOC* KX_GetIoc(KX_IOC* parent)
{
    return KX_PopIoc(parent);
}

static void KX_PopIocsInto(KX_IOC* requester, KX_IOC** destination, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        destination[i] = KX_PopIoc(requester);
    }
}

// A request for more blocks than the pool can ever hold would block the head of the waiting
// queue, and every later requester with it, for good: it fails at once instead (so does one
// beyond what IocsWanted can record).
void KX_AllocIocs(KX_IOC* requester, KX_IOC** destination, uint32_t n)
{
    if (n > UINT16_MAX || (KX_IocPoolSize != 0 && n > KX_IocPoolSize)) {
        for (uint32_t i = 0; i < n; ++i) {
            destination[i] = nullptr;
        }
        requester->Status = KX_STATUS_NO_MEMORY;
        KX_ScheduleCallback(requester);
        return;
    }
    if (KX_FreeIocCount >= n && pIocWaitingQueueHead == nullptr) {
        KX_PopIocsInto(requester, destination, n);
        KX_ScheduleCallback(requester);
        return;
    }
    requester->pIocDest = destination;
    requester->IocsWanted = static_cast<uint16_t>(n);
    KX_IocQueueAppend(&pIocWaitingQueueHead, &pIocWaitingQueueTail, requester, &KX_IOC::pNext);
}

// Requests that may need data buffers count them at admission, so that admission can keep the
// cache within its limits.
static void KX_AccountAdmission(KX_IOC* request)
{
    KX_IOC_CALLBACK callback = request->Callback;
    if (callback == KX_GenericIoSplit || callback == KX_StartPhysicalIo) {
        KX_ActiveBuffers += KX_IocBufferCount(request);
        KX_SectorsInFlight += request->SectorCount;
    } else if (callback == KX_CacheFlushNextRegionStart || callback == KX_CacheDiscardNextTag) {
        KX_ActiveBuffers += KX_IocBufferCount(request);
    }
}

static void KX_Admit(KX_IOC* request, KX_IOC** slot)
{
    *slot = KX_PopIoc(request);
    KX_ReservedIocsInUse += 1;
    KX_AccountAdmission(request);
    KX_ScheduleCallback(request);
}

// Both admission paths test this; as a local function the block's own path keeps it inline.
static bool KX_AdmissionLimitsOpen(void)
{
    return KX_SequentialBurstHold == 0 && pDataMemoryWaitingQueueHead == nullptr &&
           pIocWaitingQueueHeadReserved == nullptr && KX_ActiveIoCount < KX_IosPerUnitLimit &&
           (KX_DirtyLru.Buffers + KX_ActiveBuffers < KX_ActiveBuffersLimitUpper ||
            KX_ConfigInitComplete == 0) &&
           KX_ReadAheadHold == 0;
}

bool KX_AdmissionOpen(void)
{
    return KX_AdmissionLimitsOpen();
}

void KX_GetIocReserved(KX_IOC* request, KX_IOC** slot)
{
    if (KX_FreeIocCount >= 1 && KX_AdmissionLimitsOpen()) {
        KX_Admit(request, slot);
        return;
    }
    request->pIocDest = slot;
    request->IocsWanted = 1;
    KX_IocQueueAppend(&pIocWaitingQueueHeadReserved, &pIocWaitingQueueTailReserved, request,
                      &KX_IOC::pNext);
}

// Internal requesters go first; an internal waiter that cannot be served stops the serving,
// so a large request is never overtaken on its queue.
static void KX_ServeIocWaiters(bool reservedReturn)
{
    uint32_t freeAndClean = KX_FreeBufferCount + KX_CleanLru.Buffers;
    for (;;) {
        if (pIocWaitingQueueHead != nullptr) {
            KX_IOC* waiter = pIocWaitingQueueHead;
            if (KX_FreeIocCount < waiter->IocsWanted) {
                return;
            }
            KX_IocQueueTake(&pIocWaitingQueueHead, &pIocWaitingQueueTail, &KX_IOC::pNext);
            KX_PopIocsInto(waiter, waiter->pIocDest, waiter->IocsWanted);
            KX_ScheduleCallback(waiter);
            continue;
        }
        KX_IOC* request = pIocWaitingQueueHeadReserved;
        if (request == nullptr) {
            return;
        }
        if (reservedReturn && KX_SectorsInFlight >= KX_ReservedPathSectorLimit) {
            return;
        }
        if (KX_SequentialBurstHold != 0 || pDataMemoryWaitingQueueHead != nullptr ||
            freeAndClean <= KX_BufferAdmissionMark ||
            KX_DirtyLru.Buffers + KX_ActiveBuffers >= KX_ActiveBuffersLimitUpper ||
            KX_ActiveIoCount >= KX_IosPerUnitLimit || KX_ReadAheadHold != 0 ||
            KX_FreeIocCount < request->IocsWanted) {
            return;
        }
        KX_IocQueueTake(&pIocWaitingQueueHeadReserved, &pIocWaitingQueueTailReserved,
                        &KX_IOC::pNext);
        KX_Admit(request, request->pIocDest);
    }
}

void KX_FreeIoc(KX_IOC* ioc)
{
    if (ioc != nullptr) {
        KX_PushIoc(ioc);
    }
    KX_ServeIocWaiters(false);
}

void KX_FreeIocs(KX_IOC* const* iocs, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (iocs[i] != nullptr) {
            KX_PushIoc(iocs[i]);
        }
    }
    KX_ServeIocWaiters(false);
}

void KX_FreeIocRaw(KX_IOC* ioc)
{
    if (KX_PushIoc(ioc)) {
        KX_ReservedIocsInUse -= 1;
    }
    KX_ServeIocWaiters(true);
}

// ---------------------------------------------------------------------------------------
// Data buffers

// A buffer returned twice would later go to two owners at once, a stray address would be handed
// out as a buffer, and a push past the pool's size would overrun the stack's array: each is
// refused. A buffer the map does not know as on the stack is taken back, so that a buffer
// that left the stack before the map was kept is never lost.
namespace {

// The free stack's state, read once for a run of pushes and written back after it: the
// stores of a push could otherwise alias it and have it read again for every buffer.
struct KX_BUFFER_STACK_VIEW {
    uint64_t* Stack;
    uint8_t* OnStack;
    uint64_t First;
    uint32_t PoolSize;
    uint32_t Count;
};

KX_BUFFER_STACK_VIEW KX_ViewBufferStack()
{
    return {KX_FreeBufferStack, KX_DataBufferOnStack, KX_DataBufferFirst, KX_BufferPoolSize,
            KX_FreeBufferCount};
}

uint32_t KX_PushDataBufferTo(KX_BUFFER_STACK_VIEW* view, uint64_t address)
{
    bool refused = address == 0 || (view->PoolSize != 0 && view->Count >= view->PoolSize);
    uint64_t index = 0;
    if (!refused && view->First != 0) {
        index = (address - view->First) / KX_DATA_BUFFER_SIZE;
        refused = address < view->First || (address - view->First) % KX_DATA_BUFFER_SIZE != 0 ||
                  index >= view->PoolSize ||
                  (view->OnStack != nullptr && view->OnStack[index] != 0);
    }
    if (refused) {
        KX_StrayReturns += 1;
        KX_Trace("KX_PushDataBuffer: buffer 0x%x not returned (%d free)\n", address, view->Count);
        return 0;
    }
    if (view->First != 0 && view->OnStack != nullptr) {
        view->OnStack[index] = 1;
    }
    view->Stack[view->Count] = address;
    view->Count += 1;
    return 1;
}

} // namespace

uint32_t KX_PushDataBuffer(uint64_t address)
{
    KX_BUFFER_STACK_VIEW view = KX_ViewBufferStack();
    const uint32_t pushed = KX_PushDataBufferTo(&view, address);
    KX_FreeBufferCount = view.Count;
    return pushed;
}

void KX_PutBackBufferList(KX_SG_CHUNK* chunk)
{
    KX_BUFFER_STACK_VIEW view = KX_ViewBufferStack();
    for (KX_SG_CHUNK* c = chunk; c != nullptr; c = c->pNext) {
        const uint32_t count = KX_ChunkEntries(c);
        for (uint32_t i = 0; i < count; ++i) {
            if (c->Entry[i].Address == 0) {
                continue;
            }
            KX_PushDataBufferTo(&view, c->Entry[i].Address);
            c->Entry[i].Address = 0;
            c->Entry[i].Length = 0;
        }
    }
    KX_FreeBufferCount = view.Count;
    chunk->MemoryId = 0;
}

static void KX_ReclaimWhileShort(uint32_t n)
{
    while (KX_FreeBufferCount < n && KX_CleanLru.Entries != 0) {
        KX_ReclaimCleanTagBuffers();
    }
}

// A completion takes the buffers itself; without one the pool fills the chain. A chain too
// short for the count takes no buffer and the block's callback runs with 26.
static void KX_GrantDataMemory(KX_IOC* ioc, KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep,
                               KX_IOC_CALLBACK completion)
{
    if (completion != nullptr) {
        completion(ioc);
        return;
    }
    if (KX_FillBufferList(chunk, n, keep) == 0) {
        ioc->Status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_ScheduleCallback(ioc);
}

// Reclaims clean lines while short, then grants the buffers when enough are free and nothing
// in `ahead` waits first.
static bool KX_GrantDataMemoryIfFree(KX_IOC* ioc, KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep,
                                     KX_IOC_CALLBACK completion, KX_IOC* const* ahead)
{
    KX_ReclaimWhileShort(n);
    if (KX_FreeBufferCount >= n && *ahead == nullptr) {
        KX_GrantDataMemory(ioc, chunk, n, keep, completion);
        return true;
    }
    return false;
}

// A request for more buffers than the pool can ever hold fails at once with 48 (its callback
// runs; a completion is not called, since it would take buffers that are not there). Buffers
// are granted now when enough are free and nothing in `ahead` waits first. Returns true when
// the request was settled here; otherwise its wait is filled in and the caller queues it.
static bool KX_SettleOrPrepareDataWait(KX_IOC* ioc, KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep,
                                       KX_IOC_CALLBACK completion, KX_IOC* const* ahead)
{
    if (KX_BufferPoolSize != 0 && n > KX_BufferPoolSize) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ScheduleCallback(ioc);
        return true;
    }
    chunk->Kind = KX_SG_KIND_POOL;
    chunk->MemoryId = 0;
    if (KX_GrantDataMemoryIfFree(ioc, chunk, n, keep, completion, ahead)) {
        return true;
    }
    if (KX_CacheFlushNeeded() != 0) {
        KX_FlushDirtyTags();
        // The pass may return buffers before it ends (a line of an offline array is given up
        // at once), and their wake-up finds this request not queued yet: it looks again.
        if (KX_GrantDataMemoryIfFree(ioc, chunk, n, keep, completion, ahead)) {
            return true;
        }
    }
    ioc->DataWait.pChunk = chunk;
    ioc->DataWait.Count = n;
    ioc->DataWait.Keep = keep;
    ioc->DataWait.pNextStage = completion;
    return false;
}

void KX_GetDataMemoryBlocking(KX_IOC* ioc, KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep,
                              KX_IOC_CALLBACK completion)
{
    if (KX_SettleOrPrepareDataWait(ioc, chunk, n, keep, completion, &pDataMemoryWaitingQueueHead)) {
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        KX_DataMemoryReadWaits += 1;
    } else {
        KX_DataMemoryOtherWaits += 1;
    }
    KX_IocQueueAppend(&pDataMemoryWaitingQueueHead, &pDataMemoryWaitingQueueTail, ioc,
                      &KX_IOC::pDataWaitNext);
}

uint32_t KX_FlushBufferReserve(void)
{
    const uint32_t half = KX_BufferPoolSize / 2;
    return half < KX_FLUSH_BUFFER_RESERVE ? half : KX_FLUSH_BUFFER_RESERVE;
}

void KX_GetDataMemoryFirst(KX_IOC* ioc, KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep,
                           KX_IOC_CALLBACK completion)
{
    if (KX_SettleOrPrepareDataWait(ioc, chunk, n, keep, completion, &pDataMemoryFirstWaitersTail)) {
        return;
    }
    KX_DataMemoryOtherWaits += 1;
    KX_IocQueueInsertAfter(&pDataMemoryWaitingQueueHead, &pDataMemoryWaitingQueueTail,
                           pDataMemoryFirstWaitersTail, ioc, &KX_IOC::pDataWaitNext);
    pDataMemoryFirstWaitersTail = ioc;
}

void KX_WaitForDataMemoryAboveReserve(KX_IOC* ioc, uint32_t n, KX_IOC_CALLBACK next)
{
    ioc->DataWait.pChunk = nullptr;
    ioc->DataWait.Count = n;
    ioc->DataWait.Keep = 0;
    ioc->DataWait.pNextStage = next;
    KX_IocQueueAppend(&pDataMemoryAboveReserveHead, &pDataMemoryAboveReserveTail, ioc,
                      &KX_IOC::pDataWaitNext);
}

// Each waiter woken counts against what is free, so that one return of buffers does not wake
// more than it can serve; a woken waiter that finds too little when it runs waits again.
void KX_WakeAboveReserveWaiters(void)
{
    if (pDataMemoryAboveReserveHead == nullptr || pDataMemoryWaitingQueueHead != nullptr) {
        return;
    }
    const uint32_t reserve = KX_FlushBufferReserve();
    uint32_t room = KX_FreeBufferCount + KX_CleanLru.Buffers;
    room = room > reserve ? room - reserve : 0;
    while (pDataMemoryAboveReserveHead != nullptr &&
           pDataMemoryAboveReserveHead->DataWait.Count <= room) {
        KX_IOC* waiter = KX_IocQueueTake(&pDataMemoryAboveReserveHead, &pDataMemoryAboveReserveTail,
                                         &KX_IOC::pDataWaitNext);
        room -= waiter->DataWait.Count;
        waiter->Callback = waiter->DataWait.pNextStage;
        KX_ScheduleCallback(waiter);
    }
}

void KX_WakeDataMemoryWaiters()
{
    for (;;) {
        while (pNewFlushResourceQueueHead != nullptr &&
               (KX_ReservedFlushFamilyBusy == 0 ||
                (KX_FreeIocCount > KX_FLUSH_WAKE_MIN_IOCS &&
                 KX_FreeBufferCount >= KX_FLUSH_WAKE_MIN_BUFFERS))) {
            KX_IOC* flush = KX_IocQueueTake(&pNewFlushResourceQueueHead,
                                            &pNewFlushResourceQueueTail, &KX_IOC::pWaitNext);
            KX_FlushWaiterCount -= 1;
            KX_ActiveFlushCount -= 1;
            KX_FlushCacheTag(flush);
        }
        KX_IOC* waiter = pDataMemoryWaitingQueueHead;
        if (waiter == nullptr) {
            KX_WakeAboveReserveWaiters();
            break;
        }
        uint32_t n = waiter->DataWait.Count;
        KX_ReclaimWhileShort(n);
        if (KX_FreeBufferCount < n) {
            return;
        }
        KX_IocQueueTake(&pDataMemoryWaitingQueueHead, &pDataMemoryWaitingQueueTail,
                        &KX_IOC::pDataWaitNext);
        if (waiter == pDataMemoryFirstWaitersTail) {
            pDataMemoryFirstWaitersTail = nullptr;
        }
        KX_GrantDataMemory(waiter, waiter->DataWait.pChunk, n, waiter->DataWait.Keep,
                           waiter->DataWait.pNextStage);
    }
    if (pNewFlushResourceQueueHead != nullptr) {
        return;
    }
    if (KX_DirtyLru.Buffers + KX_ActiveBuffers >= KX_ActiveBuffersLimitUpper) {
        KX_FlushDirtyTags();
    } else {
        KX_FreeIoc(nullptr);
    }
}

void KX_ReclaimCleanTagBuffers()
{
    KX_CACHE_TAG* tag = KX_TakeLruTail(&KX_CleanLru);
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.Buffer[i] != 0) {
            KX_PushDataBuffer(tag->Image.Buffer[i]);
            tag->Image.Buffer[i] = 0;
            tag->ValidMask[i] = 0;
        }
    }
    KX_MoveTagToGhostLru(tag);
}

void KX_ReleaseTagBuffers(KX_CACHE_TAG* tag)
{
    bool released = false;
    bool hadDirty = false;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        hadDirty = hadDirty || tag->Image.DirtyMask[i] != 0;
        tag->Image.DirtyMask[i] = 0;
        tag->ValidMask[i] = 0;
        if (tag->Image.Buffer[i] == 0) {
            continue;
        }
        KX_PushDataBuffer(tag->Image.Buffer[i]);
        released = true;
        tag->Image.Buffer[i] = 0;
    }
    tag->BufferCount = 0;
    // Only dirty data is in the NV image's care: its slot says the line holds none now.
    if (hadDirty) {
        KX_WriteTagImage(tag);
    }
    if (released) {
        KX_WakeDataMemoryWaiters();
    }
}

// ---------------------------------------------------------------------------------------
// NVMe paths

// The caller holds the NVMe pool waiting queue's spin flag.
void KX_QueueNVMePoolWaiter(KX_IOC* ioc)
{
    KX_IocQueueAppend(&pNVMePoolWaitingQueueHead, &pNVMePoolWaitingQueueTail, ioc, &KX_IOC::pNext);
}

// From the miniport's large-list pool when it has one; otherwise, or when it is empty, from
// the locked pool, marked so that the list goes back there.
KX_LARGE_SG_LIST* KX_InterlockedNVMeLargeR5BufferPop(KX_IOC* ioc)
{
    KX_LARGE_SG_LIST* list = nullptr;
    if (KX_NvmeLargeR5PoolPresent != 0) {
        std::atomic_ref<uint32_t> count(KX_NvmeFreeLargeR5Count);
        count.fetch_sub(1);
        uint32_t error = 0;
        list = KX_NvmeLargeR5ListPop(&error);
        if (list != nullptr) {
            return list;
        }
        if (error != 0) {
            KX_Trace("void KX_InterlockedNVMeLargeR5BufferPop(): error returned by storPort Pop, "
                     "error code: %d\n",
                     error);
        }
        count.fetch_add(1);
    }
    list = static_cast<KX_LARGE_SG_LIST*>(KX_PoolAllocLocked(KX_LARGE_SG_LIST_SIZE));
    if (list != nullptr) {
        ioc->Flags2 |= KX_IOC_FLAG2_LARGE_LIST_POOL;
    }
    return list;
}
