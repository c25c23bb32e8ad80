// Flush: cached full-stripe write. Every data unit of the stripe is wholly dirty, so nothing is
// read: the parity is computed straight from the data lines' buffers into four fresh buffers,
// committed into the parity line as dirty data (the write-hole trace), and all N members are
// written from the cache. The last stage is also the end of the reconstruct write.

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_FlushDirtyDataRAID5DoneGetParityMemory(KX_IOC* parity)
{
    KX_IOC* request = parity->pParent;
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    if (parity->Status != KX_STATUS_SUCCESS) {
        // The pool refused the four buffers: nothing is written and every line stays dirty.
        parity->Status = KX_STATUS_SUCCESS;
        for (uint32_t i = 0; i < request->ChildCount; ++i) {
            KX_R5FlushGiveUpTag(request->Children[i], KX_R5F_PLACE_CLEAN);
        }
        KX_R5FlushEnd(request);
        return;
    }
    parity->CacheFlags |= KX_FLUSH_CHILD_POOL_BUFFERS;
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        KX_IOC* child = request->Children[i];
        parity->pSourceLists[i] = &child->Chunk;
        KX_R5FlushChunkFromTag(child, 0, KX_TAG_SUB_BLOCKS);
    }
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* child = request->Children[i];
        child->Chunk.EntryCount = KX_TAG_SUB_BLOCKS;
        child->Chunk.MemoryId = KX_DataMemoryId;
        child->Chunk.pNext = nullptr;
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = 0;
        child->ChunkOffset = 0;
    }
    KX_R5XorsInFlight += 1;
    KX_R5RaiseMax(&KX_R5XorsInFlightMax, KX_R5XorsInFlight);
    request->Callback = KX_CachedStripeWriteDoneXor;
    KX_XorList(request, &parity->Chunk, 0, 0, parity->pSourceLists, g.Members - 1, g.Unit,
               KX_XOR_OP_GENERATE);
}

void KX_CachedStripeWriteDoneXor(KX_IOC* request)
{
    KX_R5XorsInFlight -= 1;
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = g.Members;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* child = request->Children[i];
        if (i + 1 == g.Members) {
            // From here to the end a crash leaves the parity line dirty: the next flush of the
            // stripe repairs it.
            KX_TagSetBuffersDirty(child);
            child->CacheFlags &= ~KX_FLUSH_CHILD_POOL_BUFFERS;
            KX_WriteHoleWindowCount += 1;
        }
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = 0;
        child->ChunkOffset = 0;
        child->Flags = KX_IOC_FLAG_WRITE | (request->Flags & KX_IOC_FLAG_4K);
        child->Callback = KX_CachedStripeWriteWritesDone;
        child->Status = KX_STATUS_SUCCESS;
        child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
        KX_R5Issue(child);
    }
}

void KX_CachedStripeWriteWritesDone(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_CachedStripeWriteWritesDone, &injectionRow);
    }
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    KX_WriteHoleWindowCount -= 1;
    const uint32_t members = request->ChildCount;
    uint32_t failures = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        if ((c->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            failures += 1;
        } else if (c->Status != KX_STATUS_SUCCESS) {
            failures += 1;
            KX_R5FlushMemberFailure(c, "KX_CachedStripeWriteWritesDone");
        }
    }
    const bool failed = failures > 1 || request->BbrState != 0;
    if (failed) {
        request->Status = KX_STATUS_IO_ERROR;
    } else if (KX_R5WaitForMissedMember(request, KX_CachedStripeWriteEnd)) {
        // The lines stay dirty until the member the data missed is recorded as failed.
        return;
    }
    KX_CachedStripeWriteEnd(request);
}

void KX_CachedStripeWriteEnd(KX_IOC* request)
{
    const uint32_t members = request->ChildCount;
    const bool failed = request->Status == KX_STATUS_IO_ERROR;
    const bool nvme = KX_IsNvmeArray(request->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK);
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        KX_CACHE_TAG* tag = c->pTag;
        if (tag == nullptr) {
            KX_R5FlushReturnBuffers(c);
            continue;
        }
        if (failed && i + 1 < members) {
            KX_R5FlushPostDataLost(c);
        }
        // The written data leaves the cache; after a failure the dirty data is dropped with
        // its event.
        KX_R5FlushHandBuffersToTag(c);
        KX_TagClearDirty(tag);
        KX_ReleaseTagBuffers(tag);
        const bool free = nvme || KX_pTagWaitingQueueHead != nullptr;
        KX_R5FlushGiveUpTag(c, free ? KX_R5F_PLACE_FREE : KX_R5F_PLACE_GHOST);
    }
    KX_R5FlushEnd(request);
}
