// Shared mechanics of the NVMe RAID5 stripe machines. They run on whichever processor completes
// a child, without the interrupt lock: each stage is entered by an interlocked count and only
// the completion that reaches the expected count runs its body. A body that issues children
// never reads the stripe after the last issue, since that child's completion may already be
// running the next stage on another processor.

#include <atomic>

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

std::atomic_ref<uint32_t> Atomic(uint32_t& word)
{
    return std::atomic_ref<uint32_t>(word);
}

} // namespace

bool KX_R5CountDoneNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    const uint32_t expected = Atomic(stripe->ChildrenExpectedIo).load(std::memory_order_acquire);
    const uint32_t done =
        Atomic(stripe->ChildrenCompletedIo).fetch_add(1, std::memory_order_acq_rel) + 1;
    return done == expected;
}

void KX_R5ExpectNVMe(KX_IOC* stripe, uint32_t expected)
{
    Atomic(stripe->ChildrenCompletedIo).store(0, std::memory_order_relaxed);
    Atomic(stripe->ChildrenExpectedIo).store(expected, std::memory_order_release);
}

bool KX_R5GetBuffersNVMe(KX_IOC* stripe, uint32_t n, KX_IOC_CALLBACK next)
{
    stripe->NvmeChunk.pNext = nullptr;
    if (n > KX_SG_CHUNK_ENTRIES) {
        KX_LARGE_SG_LIST* list = KX_InterlockedNVMeLargeR5BufferPop(stripe);
        if (list == nullptr) {
            return false;
        }
        stripe->pLargeList = list;
        stripe->Flags3 |= KX_IOC_FLAG3_LARGE_LIST;
        KX_InitLargeList2(stripe, list, n);
    }
    stripe->Callback = next;
    KX_GetNVMeBuffers(stripe, &stripe->NvmeChunk, n, 0, next);
    return true;
}

void KX_R5TakeBuffersNVMe(KX_IOC* stripe, KX_IOC* child, uint32_t pieces, KX_SG_CHUNK** listChunk,
                          uint32_t* listIndex)
{
    (void)stripe;
    if (pieces > KX_SG_CHUNK_ENTRIES) {
        pieces = KX_SG_CHUNK_ENTRIES;
    }
    for (uint32_t k = 0; k < pieces && *listChunk != nullptr; ++k) {
        KX_SG_ENTRY* entry = &(*listChunk)->Entry[*listIndex];
        child->Chunk.Entry[k] = *entry;
        entry->Address = 0;
        entry->Length = 0;
        KX_ChunkNextEntry(listChunk, listIndex);
    }
    child->Chunk.EntryCount = static_cast<uint8_t>(pieces);
    child->Chunk.pNext = nullptr;
    child->Chunk.Kind = KX_SG_KIND_POOL;
    child->Chunk.MemoryId = KX_DataMemoryId;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
}

void KX_R5IssueNVMe(KX_IOC** children, uint32_t count)
{
    for (uint32_t k = 0; k < count; ++k) {
        KX_IOC* child = children[k];
        if (!KX_R5Map(child)) {
            child->Callback(child);
            continue;
        }
        KX_DoBusIoNVMe(child);
    }
}

void KX_R5MemberFailureNVMe(KX_IOC* child, const char* stage)
{
    KX_Trace("FAIL at %s() dev:%d blk:%d size:%d\n", stage, child->Device,
             static_cast<uint32_t>(child->WorkLba), child->SectorCount);
    if (!KX_IsMedium(child->Status) && child->Status != KX_STATUS_ABORTED) {
        KX_ReportMemberErrorNVMe(child);
    }
}

void KX_R5CopyNVMe(KX_IOC* child, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                   KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                   uint32_t sectors, KX_IOC_CALLBACK next)
{
    child->Callback = next;
    KX_SetStripeSpan(child);
    KX_MemMoveListOrdered2(child, destination, index, offset, source, sourceIndex, sourceOffset,
                           sectors);
    // Still the trampoline: the ordered copy is held and its end resumes the stage.
    if (child->Callback != KX_BusIoDoneNVMe) {
        child->Callback(child);
    }
}

void KX_R5ReturnLargeListNVMe(KX_IOC* stripe)
{
    if ((stripe->Flags3 & KX_IOC_FLAG3_LARGE_LIST) == 0) {
        return;
    }
    stripe->NvmeChunk.pNext = nullptr;
    if ((stripe->Flags2 & KX_IOC_FLAG2_LARGE_LIST_POOL) != 0) {
        KX_PoolFreeLocked(stripe->pLargeList);
    } else {
        KX_InterlockedNVMeLargeR5BufferPush(stripe->pLargeList);
    }
    stripe->pLargeList = nullptr;
    stripe->Flags3 &= ~KX_IOC_FLAG3_LARGE_LIST;
    stripe->Flags2 &= ~KX_IOC_FLAG2_LARGE_LIST_POOL;
}

void KX_R5ReleaseStripeNVMe(KX_IOC* stripe, uint32_t status)
{
    KX_IOC* parent = stripe->pParent;
    if (status != KX_STATUS_SUCCESS) {
        Atomic(parent->Status).store(status);
    }
    const uint32_t members = stripe->ChildCount;
    for (uint32_t i = members; i-- > 0;) {
        KX_IOC* child = stripe->Children[i];
        if (child != nullptr && child != stripe && child->Chunk.EntryCount != 0) {
            KX_FreeBufferList(&child->Chunk, nullptr);
            child->Chunk.EntryCount = 0;
        }
    }
    for (uint32_t i = members; i-- > 0;) {
        KX_IOC* child = stripe->Children[i];
        stripe->Children[i] = nullptr;
        if (child != nullptr && child != stripe) {
            KX_FreeNVMeCoreIocAny(child);
        }
    }
    stripe->ChildCount = 0;
    if (stripe->NvmeChunk.EntryCount != 0) {
        KX_FreeBufferList(&stripe->NvmeChunk, nullptr);
        stripe->NvmeChunk.EntryCount = 0;
    }
    KX_R5ReturnLargeListNVMe(stripe);
    KX_IOC* waiter = KX_NVMeReleaseStripeLock(stripe);
    const uint32_t flags2 = stripe->Flags2;
    KX_FreeNVMeCoreIoc(stripe);
    // The PARENT's expected count is the pieces not yet ended: the one completion that takes it
    // to 0 ends the PARENT.
    if (Atomic(parent->ChildrenExpectedIo).fetch_sub(1) == 1) {
        parent->Callback(parent);
    }
    KX_NVMeRunStripeLockWaiter(waiter, flags2);
}

bool KX_R5CopyStageDoneNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if (child->Status != KX_STATUS_SUCCESS) {
        Atomic(stripe->CacheFlags).fetch_or(KX_R5_STRIPE_COPY_FAILED);
    }
    if (!KX_R5CountDoneNVMe(child)) {
        return false;
    }
    if ((Atomic(stripe->CacheFlags).load() & KX_R5_STRIPE_COPY_FAILED) != 0) {
        // A copy failed or was aborted before anything was written: the members still hold the
        // old data and its parity, which agree.
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_ABORTED);
        return false;
    }
    return true;
}

bool KX_R5GenerateParityNVMe(KX_IOC* stripe)
{
    const uint32_t members = stripe->ChildCount;
    KX_IOC* first = stripe->Children[0];
    for (uint32_t i = 0; i + 1 < members; ++i) {
        first->pSourceLists[i] = &stripe->Children[i]->Chunk;
    }
    KX_NVMeMove(stripe, &stripe->Children[members - 1]->Chunk, 0, first->pSourceLists, members - 1,
                first->SectorCount, KX_XOR_OP_GENERATE);
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_IO_ERROR);
        return false;
    }
    return true;
}
