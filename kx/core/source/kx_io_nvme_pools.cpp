// The NVMe pools: the fast path's IOCs and 16 KB buffers come from lock-free lists of the
// platform, so that every processor can take and give back without the interrupt lock. The
// counts are interlocked and reserve an entry before it is popped; requesters that find a
// list too short wait on FIFO queues under spin flags and are served by the frees.
//
// Lost wake-ups: a requester queues itself after its pop failed, and a free that ran between
// the pop and the queueing saw no waiter. Every queueing is therefore followed by one serving
// pass of its own, so that a waiter is never left behind entries that are already back.
//
// Per-processor caches of free IOCs stand in front of the IOC list, as lookaside lists do: a
// request whose IOCs are taken and given back on one processor touches no line that another
// processor writes. A request's IOCs go by the processor it entered on (HomeProcessor, asked
// once), and return to that processor's cache wherever they are freed. The list and its count
// stay the pool's store and its rules hold over the free IOCs wherever they are:
// - a first IOC comes from a cache only while the list's count and that cache's entries are
//   more than the reserve together, so the cache never gives what the list would refuse;
// - every refusal pulls the caches back onto the list and asks the list again, so nothing is
//   refused because free IOCs sit in other processors' caches;
// - a free caches its IOC only while nobody waits, and looks at the waiter counts while it
//   holds the cache: a requester that queued itself before is seen, and one that queues itself
//   after finds the IOC when its serving pass pulls the caches back.
// A cache is guarded by a flag taken by exchange. A pop or free that finds it taken (another
// processor freeing into it, another context with the same number, one it interrupted) goes
// to the list instead of waiting; only the pull-back waits for it, boundedly.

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
// 1 + the highest processor index that has cached an IOC: how far a pull-back looks. Written
// once per processor.
KX_NVME_POOL_LINE KX_NvmeIocCacheSpanLine;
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

constexpr uint32_t KX_NVME_IOC_CACHE_DEPTH = 15;
// Spins of a pull-back on a cache whose processor is inside it: a few instructions, unless
// that processor was interrupted or preempted there, and then the next free pulls again.
constexpr uint32_t KX_NVME_CACHE_PULL_SPINS = 4096;

struct alignas(KX_NVME_CACHE_LINE) KX_NVME_IOC_CACHE {
    uint32_t Busy;
    uint32_t Count; // changed under Busy; read without it only as a hint
    KX_IOC* Entry[KX_NVME_IOC_CACHE_DEPTH];
};
static_assert(sizeof(KX_NVME_IOC_CACHE) == 2 * KX_NVME_CACHE_LINE);

KX_NVME_IOC_CACHE KX_NvmeIocCaches[KX_PROCESSOR_SLOTS];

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

void KX_SetUpPoppedIoc(KX_IOC* ioc, const KX_IOC* requester, uint32_t processor)
{
    KX_InitIoc(ioc);
    ioc->Flags2 = KX_IOC_FLAG2_NVME_POOL;
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->InUse = 1;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->HomeProcessor = processor;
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
    KX_SendPendingMemberReports();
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

// ---------------------------------------------------------------------------------------
// Per-processor caches

KX_NVME_IOC_CACHE* KX_IocCacheOf(uint32_t processor)
{
    return &KX_NvmeIocCaches[KX_ProcessorSlot(processor)];
}

bool KX_TakeIocCache(KX_NVME_IOC_CACHE* cache)
{
    // Sequentially consistent: the free's read of the waiter counts that follows is ordered
    // after it, against a requester that raised a count and then takes the cache to pull it.
    return Count(cache->Busy).exchange(1) == 0;
}

void KX_LeaveIocCache(KX_NVME_IOC_CACHE* cache)
{
    Count(cache->Busy).store(0, std::memory_order_release);
}

bool KX_AnyIocWaiter(void)
{
    return Count(KX_NvmeIocSetWaiterCount).load() != 0 || Count(KX_NvmePoolWaiterCount).load() != 0;
}

// Up to n IOCs of this processor's cache into taken[]; the first only while the list and the
// cache hold more than `floor` together.
uint32_t KX_TakeFromIocCache(KX_IOC** taken, uint32_t n, uint32_t floor, uint32_t processor)
{
    KX_NVME_IOC_CACHE* cache = KX_IocCacheOf(processor);
    if (!KX_TakeIocCache(cache)) {
        return 0;
    }
    uint32_t have = 0;
    uint32_t count = cache->Count;
    if (count != 0 &&
        (floor == 0 ||
         uint64_t(Count(KX_NvmeFreeIocCount).load(std::memory_order_relaxed)) + count > floor)) {
        while (have < n && count != 0) {
            count -= 1;
            taken[have] = cache->Entry[count];
            have += 1;
        }
        Count(cache->Count).store(count, std::memory_order_relaxed);
    }
    KX_LeaveIocCache(cache);
    return have;
}

// The free's fast way: into this processor's cache while nobody waits. The waiter counts are
// read with the cache held (its exchange orders the read after it), so that a requester that
// queued itself before the read is seen, and one that queues itself after it finds the IOC
// in the cache when its serving pass pulls the caches back.
bool KX_CacheFreeIoc(KX_IOC* ioc)
{
    const uint32_t slot = KX_ProcessorSlot(ioc->HomeProcessor);
    KX_NVME_IOC_CACHE* cache = &KX_NvmeIocCaches[slot];
    if (!KX_TakeIocCache(cache)) {
        return false;
    }
    const uint32_t count = cache->Count;
    if (count == KX_NVME_IOC_CACHE_DEPTH || KX_AnyIocWaiter()) {
        KX_LeaveIocCache(cache);
        return false;
    }
    cache->Entry[count] = ioc;
    Count(cache->Count).store(count + 1, std::memory_order_relaxed);
    KX_LeaveIocCache(cache);
    if (Count(KX_NvmeIocCacheSpanLine.Word).load(std::memory_order_relaxed) <= slot) {
        uint32_t span = Count(KX_NvmeIocCacheSpanLine.Word).load();
        while (span <= slot &&
               !Count(KX_NvmeIocCacheSpanLine.Word).compare_exchange_weak(span, slot + 1)) {
        }
    }
    return true;
}

// Every cache's IOCs back onto the list; the number moved. A cache held by its processor is
// waited for a little, then left: whatever that processor does next with it is seen by the
// waiters (see the free) or takes its IOCs itself.
uint32_t KX_PullBackIocCaches(void)
{
    const uint32_t span = Count(KX_NvmeIocCacheSpanLine.Word).load();
    uint32_t moved = 0;
    for (uint32_t p = 0; p < span && p < KX_PROCESSOR_SLOTS; ++p) {
        KX_NVME_IOC_CACHE* cache = &KX_NvmeIocCaches[p];
        if (Count(cache->Count).load(std::memory_order_relaxed) == 0) {
            continue;
        }
        bool held = false;
        for (uint32_t spin = 0; spin < KX_NVME_CACHE_PULL_SPINS && !held; ++spin) {
            held =
                Count(cache->Busy).load(std::memory_order_relaxed) == 0 && KX_TakeIocCache(cache);
        }
        if (!held) {
            continue;
        }
        KX_IOC* out[KX_NVME_IOC_CACHE_DEPTH];
        const uint32_t count = cache->Count;
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = cache->Entry[i];
        }
        Count(cache->Count).store(0, std::memory_order_relaxed);
        KX_LeaveIocCache(cache);
        for (uint32_t i = 0; i < count; ++i) {
            KX_InterlockedNVMeCoreIocPush(out[i]);
        }
        moved += count;
    }
    return moved;
}

// The free of one IOC: cached, or onto the list and the waiters served.
void KX_GiveBackIoc(KX_IOC* ioc)
{
    ioc->InUse = 0;
    if (KX_CacheFreeIoc(ioc)) {
        KX_SendPendingMemberReports();
        return;
    }
    KX_InterlockedNVMeCoreIocPush(ioc);
    KX_ServeIocWaiters();
}

} // namespace

uint32_t KX_FlushNVMeIocCaches(void)
{
    const uint32_t moved = KX_PullBackIocCaches();
    KX_ServeIocWaiters();
    return moved;
}

uint32_t KX_NVMeFreeIocs(void)
{
    uint64_t free = Count(KX_NvmeFreeIocCount).load(std::memory_order_relaxed);
    const uint32_t span = Count(KX_NvmeIocCacheSpanLine.Word).load(std::memory_order_relaxed);
    for (uint32_t p = 0; p < span && p < KX_PROCESSOR_SLOTS; ++p) {
        free += Count(KX_NvmeIocCaches[p].Count).load(std::memory_order_relaxed);
    }
    return free > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(free);
}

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

// taken[from .. n - 1] from the list by the Part's rule: the first IOC of the set only above
// `floor`. On a failure everything in taken[0 .. n - 1] is back on the list.
bool KX_PopFromList(KX_IOC** taken, uint32_t from, uint32_t n, uint32_t floor)
{
    for (uint32_t i = from; i < n; ++i) {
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
            return false;
        }
        taken[i] = ioc;
    }
    return true;
}

uint32_t KX_PopIocSet(KX_IOC* requester, KX_IOC** destination, uint32_t n, bool fromReserve)
{
    if (n == 0 || n > KX_NVME_SET_MAX || destination == nullptr) {
        return 0;
    }
    const uint32_t floor = fromReserve ? 0 : KX_NVME_IOC_RESERVE;
    // A request's blocks go by the processor it entered on; only a pop for nobody asks.
    const uint32_t processor =
        requester != nullptr ? requester->HomeProcessor : KX_CurrentProcessorNumber();
    KX_IOC* taken[KX_NVME_SET_MAX];
    const uint32_t cached = KX_TakeFromIocCache(taken, n, floor, processor);
    if (!KX_PopFromList(taken, cached, n, floor)) {
        // Free IOCs in the caches count as on the list: the list is asked again with them.
        if (KX_PullBackIocCaches() == 0 || !KX_PopFromList(taken, 0, n, floor)) {
            return 0;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        KX_SetUpPoppedIoc(taken[i], requester, processor);
        destination[i] = taken[i];
    }
    return 1;
}

} // namespace

KX_IOC* KX_PopNVMeCarrierIoc(void)
{
    KX_IOC* ioc = nullptr;
    return KX_PopIocSet(nullptr, &ioc, 1, true) != 0 ? ioc : nullptr;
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
    KX_GiveBackIoc(ioc);
}

void KX_FreeNVMeCoreIocAny(KX_IOC* ioc)
{
    if (ioc != nullptr) {
        KX_GiveBackIoc(ioc);
        return;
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
            KX_GiveBackIoc(child);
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
    // The large RAID5 lists are the miniport's, pushed when it found its first adapter, before
    // the core starts: their count follows the list, which the core does not empty.
    if (KX_NvmeLargeR5PoolPresent == 0) {
        KX_NvmeFreeLargeR5Count = 0;
    }
    for (KX_NVME_IOC_CACHE& cache : KX_NvmeIocCaches) {
        cache.Busy = 0;
        cache.Count = 0;
    }
    KX_NvmeIocCacheSpanLine.Word = 0;
    KX_NvmeBufferLinks = nullptr;
    KX_NvmeBufferBase = 0;
    KX_NvmeBufferLinkCount = 0;
}
