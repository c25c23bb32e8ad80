// The NVMe pools: the fast path's IOCs and 16 KB buffers come from lock-free lists of the
// platform, so that every processor can take and give back without the interrupt lock. The
// counts are interlocked and reserve an entry before it is popped; requesters that find a
// list too short wait on FIFO queues under spin flags and are served by the frees.
//
// Lost wake-ups: a requester queues itself after its pop failed, and a free that ran between
// the pop and the queueing saw no waiter. Every queueing is therefore followed by one serving
// pass of its own, so that a waiter is never left behind entries that are already back.

#include <atomic>

#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"

// Every pop and free of every processor changes a free count, and every free reads the waiter
// counts: each count has a cache line of its own, so that a free does not miss on a line that
// another processor's pop of another pool has just written. A line is filled, not only begun:
// an aligned word alone leaves the rest of its line to whatever the linker puts next, such as
// the serialised path's IOC tracking.
namespace {

constexpr uint32_t KX_NVME_CACHE_LINE = 64;

struct alignas(KX_NVME_CACHE_LINE) KX_NVME_POOL_LINE {
    uint32_t Word;
};
static_assert(sizeof(KX_NVME_POOL_LINE) == KX_NVME_CACHE_LINE);

// Read on every free, written only when a requester waits: one line for both.
struct alignas(KX_NVME_CACHE_LINE) KX_NVME_WAITER_LINE {
    uint32_t IocSetWaiters;
    uint32_t PoolWaiters;
};
static_assert(sizeof(KX_NVME_WAITER_LINE) == KX_NVME_CACHE_LINE);

KX_NVME_POOL_LINE KX_NvmeFreeIocLine;
KX_NVME_POOL_LINE KX_NvmeFreeBufferLine;
KX_NVME_POOL_LINE KX_NvmeFreeLargeR5Line;
KX_NVME_WAITER_LINE KX_NvmeWaiterLine;

} // namespace

uint32_t& KX_NvmeFreeIocCount = KX_NvmeFreeIocLine.Word;
uint32_t& KX_NvmeFreeBufferCount = KX_NvmeFreeBufferLine.Word;
uint32_t& KX_NvmeFreeLargeR5Count = KX_NvmeFreeLargeR5Line.Word;
uint32_t& KX_NvmeIocSetWaiterCount = KX_NvmeWaiterLine.IocSetWaiters;
uint32_t& KX_NvmePoolWaiterCount = KX_NvmeWaiterLine.PoolWaiters;
alignas(KX_NVME_CACHE_LINE) KX_IOC* pNVMeBufferWaitingQueueHead;
uint32_t KX_NVMeBufferWaitFlag;
KX_NVME_LIST_ENTRY* KX_NvmeBufferLinks;
uint64_t KX_NvmeBufferBase;
uint32_t KX_NvmeBufferLinkCount;

namespace {

constexpr uint32_t KX_NVME_IOC_RESERVE = 500;
constexpr uint32_t KX_NVME_SET_MAX = 16;
constexpr uint32_t KX_PLATFORM_INVALID_PARAMETER = 0xC1000006;
constexpr uint32_t KX_NVME_BUFFER_SHIFT = 14;

uint32_t KX_PopIocSet(KX_IOC* requester, KX_IOC** destination, uint32_t n, bool fromReserve);

KX_IOC* KX_IocSetWaitHead;
KX_IOC* KX_IocSetWaitTail;
uint32_t KX_IocSetWaitFlag;
KX_IOC* KX_BufferWaitTail;

std::atomic_ref<uint32_t> Count(uint32_t& word)
{
    return std::atomic_ref<uint32_t>(word);
}

// The link of a free IOC lives in its parity scratch area, which only a running NVMe RAID5
// stage uses: 16 bytes on a 16-byte boundary inside the 64.
KX_NVME_LIST_ENTRY* KX_IocLink(KX_IOC* ioc)
{
    const uintptr_t at = (reinterpret_cast<uintptr_t>(ioc->XorScratch) + 15) & ~uintptr_t(15);
    return reinterpret_cast<KX_NVME_LIST_ENTRY*>(at);
}

void KX_SetUpPoppedIoc(KX_IOC* ioc, const KX_IOC* requester)
{
    KX_InitIoc(ioc);
    ioc->Flags2 = KX_IOC_FLAG2_NVME_POOL;
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->InUse = 1;
    ioc->Status = KX_STATUS_SUCCESS;
    if (requester == nullptr) {
        return;
    }
    ioc->pRequest = requester->pRequest;
    if (requester->Timeout != 0) {
        ioc->Timeout = requester->Timeout;
    }
    ioc->Flags2 = requester->Flags2 | KX_IOC_FLAG2_NVME_POOL;
    ioc->Flags |= requester->Flags & KX_IOC_FLAG_4K;
}

KX_IOC* KX_PopOneIoc(void)
{
    KX_NVME_LIST_ENTRY* entry = nullptr;
    const uint32_t error = KX_NvmeListPop(KX_NVME_LIST_IOC, &entry);
    if (error != 0) {
        KX_Trace("void KX_InterlockedNVMeCoreIocPop(): error returned by storPort Pop, error code: "
                 "%d\n",
                 error);
        return nullptr;
    }
    return entry != nullptr ? static_cast<KX_IOC*>(entry->Owner) : nullptr;
}

// One pass over the set waiters, then (only when none was waiting) the pool waiters. Each
// waiter's callback runs after its flag has been released.
void KX_ServeIocWaiters(void)
{
    if (Count(KX_NvmeIocSetWaiterCount).load() != 0) {
        for (;;) {
            KX_SpinFlagAcquire(&KX_IocSetWaitFlag);
            KX_IOC* head = KX_IocSetWaitHead;
            if (head == nullptr ||
                KX_InterlockedNVMeCoreIocPop(head, head->pIocDest, head->IocsWanted) == 0) {
                KX_SpinFlagRelease(&KX_IocSetWaitFlag);
                return;
            }
            KX_IocQueueTake(&KX_IocSetWaitHead, &KX_IocSetWaitTail, &KX_IOC::pNext);
            Count(KX_NvmeIocSetWaiterCount).fetch_sub(1);
            KX_SpinFlagRelease(&KX_IocSetWaitFlag);
            head->Callback(head);
        }
    }
    if (Count(KX_NvmePoolWaiterCount).load() == 0) {
        return;
    }
    for (;;) {
        KX_LockNvmePoolWaitQueue();
        KX_IOC* head = pNVMePoolWaitingQueueHead;
        if (head == nullptr || KX_PopIocSet(head, head->pIocDest, 1, false) == 0) {
            KX_UnlockNvmePoolWaitQueue();
            return;
        }
        KX_IocQueueTake(&pNVMePoolWaitingQueueHead, &pNVMePoolWaitingQueueTail, &KX_IOC::pNext);
        Count(KX_NvmePoolWaiterCount).fetch_sub(1);
        KX_UnlockNvmePoolWaitQueue();
        head->Callback(head);
    }
}

void KX_PushIocRaw(KX_IOC* ioc)
{
    ioc->InUse = 0;
    KX_InterlockedNVMeCoreIocPush(ioc);
}

} // namespace

// ---------------------------------------------------------------------------------------
// IOCs

uint32_t KX_NVMeCoreIocSlistInitialize(void)
{
    Count(KX_NvmeFreeIocCount).store(0);
    return KX_NvmeListInitialize(KX_NVME_LIST_IOC);
}

void KX_InterlockedNVMeCoreIocPush(KX_IOC* ioc)
{
    if (ioc == nullptr) {
        KX_Trace("void KX_InterlockedNVMeCoreIocPush(): error returned by storPort Push, error "
                 "code: %d\n",
                 KX_PLATFORM_INVALID_PARAMETER);
        return;
    }
    KX_NVME_LIST_ENTRY* link = KX_IocLink(ioc);
    link->Owner = ioc;
    const uint32_t error = KX_NvmeListPush(KX_NVME_LIST_IOC, link);
    if (error != 0) {
        KX_Trace("void KX_InterlockedNVMeCoreIocPush(): error returned by storPort Push, error "
                 "code: %d\n",
                 error);
        return;
    }
    Count(KX_NvmeFreeIocCount).fetch_add(1);
}

namespace {

// The reserve keeps new requests out, not the requests already admitted: a set asked for by a
// block of the NVMe pool (a PARENT for its pieces, a stripe for its members, a remap family for
// its companions) belongs to a request that holds IOCs, and may come from the reserve from its
// first IOC. Were it refused at the mark, requests in flight that each hold a PARENT and wait
// for their pieces could hold the list at the mark, and none would ever go on.
bool KX_IsAdmitted(const KX_IOC* requester)
{
    return requester != nullptr && (requester->Flags2 & KX_IOC_FLAG2_NVME_POOL) != 0;
}

} // namespace

uint32_t KX_InterlockedNVMeCoreIocPop(KX_IOC* requester, KX_IOC** destination, uint32_t n)
{
    return KX_PopIocSet(requester, destination, n, KX_IsAdmitted(requester));
}

namespace {

uint32_t KX_PopIocSet(KX_IOC* requester, KX_IOC** destination, uint32_t n, bool fromReserve)
{
    if (n == 0 || n > KX_NVME_SET_MAX || destination == nullptr) {
        return 0;
    }
    const uint32_t floor = fromReserve ? 0 : KX_NVME_IOC_RESERVE;
    KX_IOC* taken[KX_NVME_SET_MAX];
    for (uint32_t i = 0; i < n; ++i) {
        // The reserve check and the reservation are one step: a plain load followed by a
        // decrement would let two processors both pass the mark with one IOC above it.
        uint32_t count = Count(KX_NvmeFreeIocCount).load();
        for (;;) {
            if (count == 0 || (i == 0 && count <= floor)) {
                break;
            }
            if (Count(KX_NvmeFreeIocCount).compare_exchange_weak(count, count - 1)) {
                break;
            }
        }
        KX_IOC* ioc = nullptr;
        if (count != 0 && (i != 0 || count > floor)) {
            ioc = KX_PopOneIoc();
            if (ioc == nullptr) {
                Count(KX_NvmeFreeIocCount).fetch_add(1);
            }
        }
        if (ioc == nullptr) {
            while (i != 0) {
                i -= 1;
                KX_InterlockedNVMeCoreIocPush(taken[i]);
            }
            return 0;
        }
        taken[i] = ioc;
    }
    for (uint32_t i = 0; i < n; ++i) {
        KX_SetUpPoppedIoc(taken[i], requester);
        destination[i] = taken[i];
    }
    return 1;
}

} // namespace

KX_IOC* KX_PopNVMeCarrierIoc(void)
{
    uint32_t count = Count(KX_NvmeFreeIocCount).load();
    while (count != 0 && !Count(KX_NvmeFreeIocCount).compare_exchange_weak(count, count - 1)) {
    }
    if (count == 0) {
        return nullptr;
    }
    KX_IOC* ioc = KX_PopOneIoc();
    if (ioc == nullptr) {
        Count(KX_NvmeFreeIocCount).fetch_add(1);
        return nullptr;
    }
    KX_SetUpPoppedIoc(ioc, nullptr);
    return ioc;
}

void KX_GetNVMeCoreIocs(KX_IOC* requester, KX_IOC** destination, uint32_t n)
{
    if (KX_InterlockedNVMeCoreIocPop(requester, destination, n) != 0) {
        requester->Callback(requester);
        return;
    }
    requester->pIocDest = destination;
    requester->IocsWanted = static_cast<uint16_t>(n);
    KX_SpinFlagAcquire(&KX_IocSetWaitFlag);
    KX_IocQueueAppend(&KX_IocSetWaitHead, &KX_IocSetWaitTail, requester, &KX_IOC::pNext);
    Count(KX_NvmeIocSetWaiterCount).fetch_add(1);
    KX_SpinFlagRelease(&KX_IocSetWaitFlag);
    KX_ServeIocWaiters();
}

// One IOC into the requester's slot, or a wait on the pool waiters (KX_QueueNVMePoolWaiter).
// The admission of a request: its first IOC, never from the reserve.
void KX_GetNVMeCoreIoc(KX_IOC* requester, KX_IOC** slot)
{
    if (KX_PopIocSet(requester, slot, 1, false) != 0) {
        requester->Callback(requester);
        return;
    }
    requester->pIocDest = slot;
    KX_LockNvmePoolWaitQueue();
    KX_QueueNVMePoolWaiter(requester);
    Count(KX_NvmePoolWaiterCount).fetch_add(1);
    KX_UnlockNvmePoolWaitQueue();
    KX_ServeIocWaiters();
}

void KX_FreeNVMeCoreIoc(KX_IOC* ioc)
{
    KX_PushIocRaw(ioc);
    KX_ServeIocWaiters();
}

void KX_FreeNVMeCoreIocAny(KX_IOC* ioc)
{
    if (ioc != nullptr) {
        KX_PushIocRaw(ioc);
    }
    KX_ServeIocWaiters();
}

void KX_FreeNVMeIocFamily(KX_IOC* record)
{
    const uint32_t count = record->ChildCount != 0 ? record->ChildCount : 1;
    bool ownSlot = false;
    for (uint32_t j = count; j-- > 0;) {
        KX_IOC* child = record->Children[j];
        record->Children[j] = nullptr;
        if (child == record) {
            ownSlot = true;
        } else if (child != nullptr) {
            KX_PushIocRaw(child);
            KX_ServeIocWaiters();
        }
    }
    KX_FreeNVMeCoreIocAny(ownSlot ? record : nullptr);
}

// ---------------------------------------------------------------------------------------
// Buffers

uint32_t KX_NVMeBufferSlistInitialize(void)
{
    Count(KX_NvmeFreeBufferCount).store(0);
    return KX_NvmeListInitialize(KX_NVME_LIST_BUFFER);
}

void KX_NVMeSetBufferRegion(uint64_t base, KX_NVME_LIST_ENTRY* links, uint32_t count)
{
    KX_NvmeBufferBase = base;
    KX_NvmeBufferLinks = links;
    KX_NvmeBufferLinkCount = count;
}

void KX_InterlockedNVMeBufferPush(uint64_t address)
{
    const uint64_t index = (address - KX_NvmeBufferBase) >> KX_NVME_BUFFER_SHIFT;
    // A buffer that is not one of the region's is refused: its side-table entry would be
    // another buffer's, and that buffer would then be on the list twice.
    if (address < KX_NvmeBufferBase || index >= KX_NvmeBufferLinkCount ||
        ((address - KX_NvmeBufferBase) & ((1u << KX_NVME_BUFFER_SHIFT) - 1)) != 0) {
        KX_StrayReturns += 1;
        KX_Trace("void KX_InterlockedNVMeBufferPush(): error returned by storPort Push, error "
                 "code: %d\n",
                 KX_PLATFORM_INVALID_PARAMETER);
        return;
    }
    KX_NVME_LIST_ENTRY* link = &KX_NvmeBufferLinks[index];
    link->Owner = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    const uint32_t error = KX_NvmeListPush(KX_NVME_LIST_BUFFER, link);
    if (error != 0) {
        KX_Trace("void KX_InterlockedNVMeBufferPush(): error returned by storPort Push, error "
                 "code: %d\n",
                 error);
        return;
    }
    Count(KX_NvmeFreeBufferCount).fetch_add(1);
}

uint64_t KX_InterlockedNVMeBufferPop(uint64_t* address)
{
    *address = 0;
    Count(KX_NvmeFreeBufferCount).fetch_sub(1);
    KX_NVME_LIST_ENTRY* entry = nullptr;
    const uint32_t error = KX_NvmeListPop(KX_NVME_LIST_BUFFER, &entry);
    if (error != 0 || entry == nullptr) {
        if (error != 0) {
            KX_Trace("void KX_InterlockedNVMeBufferPop(): error returned by storPort Pop, error "
                     "code: %d\n",
                     error);
        }
        Count(KX_NvmeFreeBufferCount).fetch_add(1);
        return 0;
    }
    const uint64_t index = static_cast<uint64_t>(entry - KX_NvmeBufferLinks);
    *address = KX_NvmeBufferBase + (index << KX_NVME_BUFFER_SHIFT);
    return *address;
}

void KX_InterlockedNVMeLargeR5BufferPush(KX_LARGE_SG_LIST* list)
{
    if (list == nullptr) {
        return;
    }
    const uint32_t error = KX_NvmeLargeR5ListPush(list);
    if (error != 0) {
        KX_Trace("void KX_InterlockedNVMeLargeR5BufferPush(): error returned by storPort Push, "
                 "error code: %d\n",
                 error);
        return;
    }
    Count(KX_NvmeFreeLargeR5Count).fetch_add(1);
}

void KX_GetNVMeBuffers(KX_IOC* requester, KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep,
                       KX_IOC_CALLBACK continuation)
{
    chunk->Kind = KX_SG_KIND_POOL;
    chunk->MemoryId = 0;
    if (KX_AllocBufferList(chunk, n, keep) != 0) {
        requester->Callback = continuation;
        continuation(requester);
        return;
    }
    requester->DataWait.pChunk = chunk;
    requester->DataWait.Count = n;
    requester->DataWait.Keep = keep;
    requester->DataWait.pNextStage = continuation;
    requester->pDataWaitNext = nullptr;
    KX_SpinFlagAcquire(&KX_NVMeBufferWaitFlag);
    if (pNVMeBufferWaitingQueueHead == nullptr) {
        pNVMeBufferWaitingQueueHead = requester;
    } else {
        KX_BufferWaitTail->pDataWaitNext = requester;
    }
    KX_BufferWaitTail = requester;
    KX_SpinFlagRelease(&KX_NVMeBufferWaitFlag);
    // Buffers freed between the failed allocation and the queueing woke nobody.
    KX_IssueBufferWaitDpc();
}

// The buffer-wait DPC: waiters are served in arrival order while their buffers can be given.
void KX_ServeNVMeBufferWaiters(void)
{
    for (;;) {
        KX_SpinFlagAcquire(&KX_NVMeBufferWaitFlag);
        KX_IOC* head = pNVMeBufferWaitingQueueHead;
        if (head == nullptr || KX_AllocBufferList(head->DataWait.pChunk, head->DataWait.Count,
                                                  head->DataWait.Keep) == 0) {
            KX_SpinFlagRelease(&KX_NVMeBufferWaitFlag);
            return;
        }
        pNVMeBufferWaitingQueueHead = head->pDataWaitNext;
        if (pNVMeBufferWaitingQueueHead == nullptr) {
            KX_BufferWaitTail = nullptr;
        }
        head->pDataWaitNext = nullptr;
        KX_SpinFlagRelease(&KX_NVMeBufferWaitFlag);
        head->Callback = head->DataWait.pNextStage;
        head->Callback(head);
    }
}

// For the start-up and the tests: every waiter queue is empty and every count zero.
void KX_ResetNVMePools(void)
{
    KX_IocSetWaitHead = nullptr;
    KX_IocSetWaitTail = nullptr;
    KX_IocSetWaitFlag = 0;
    KX_BufferWaitTail = nullptr;
    pNVMeBufferWaitingQueueHead = nullptr;
    KX_NVMeBufferWaitFlag = 0;
    KX_NvmeIocSetWaiterCount = 0;
    KX_NvmePoolWaiterCount = 0;
    KX_NvmeFreeIocCount = 0;
    KX_NvmeFreeBufferCount = 0;
    KX_NvmeFreeLargeR5Count = 0;
    KX_NvmeBufferLinks = nullptr;
    KX_NvmeBufferBase = 0;
    KX_NvmeBufferLinkCount = 0;
}
