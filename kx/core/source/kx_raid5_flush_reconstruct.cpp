// Flush: reconstruct write. The new parity is computed from the whole stripe over the union of
// the dirty ranges (whole 16 KB pieces): each data member's part comes from the cache where it
// is valid there and from the member otherwise, its dirty sectors merged over what was read.
// One member missing or unreadable is rebuilt first from the others and the old parity; reads
// failing on more than one member send the stripe to the medium-error repair once, which
// rebuilds each sector bad on one member only. The dirty members and the parity are then
// written and the flush ends as the full-stripe write.

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

uint32_t KX_ChildPieces(const KX_IOC* child, const KX_R5F_GEOMETRY& g)
{
    return static_cast<uint32_t>(
        ((child->WorkLba % g.PerPiece) + child->SectorCount + g.PerPiece - 1) / g.PerPiece);
}

bool KX_IsParityChild(const KX_IOC* request, uint32_t i)
{
    return i + 1 == request->ChildCount;
}

void KX_AimChild(KX_IOC* child, uint32_t flags, const KX_R5F_GEOMETRY& g)
{
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = static_cast<uint32_t>(child->WorkLba % g.PerPiece) * g.SectorBytes;
    child->Flags = flags | (child->Flags & (KX_IOC_FLAG_4K | KX_IOC_FLAG_ABSENT));
    child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
}

// The merges of the children read with dirty sectors of their own.
void KX_StartMerges(KX_IOC* request)
{
    request->ChildrenCompletedIo = 0;
    uint32_t merges = 0;
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        merges += (request->Children[i]->CacheFlags & KX_FLUSH_PLAN_READ_MERGE) != 0 ? 1 : 0;
    }
    request->ChildrenExpectedIo = merges != 0 ? merges : 1;
    if (merges == 0) {
        KX_IOC* parity = request->Children[request->ChildCount - 1];
        parity->Callback = KX_FlushDirtyDataRAID5NonStripeWriteDoneMerge;
        KX_ScheduleCallback(parity);
        return;
    }
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        if ((child->CacheFlags & KX_FLUSH_PLAN_READ_MERGE) == 0) {
            continue;
        }
        child->Callback = KX_FlushDirtyDataRAID5NonStripeWriteDoneMerge;
        child->Lba = child->WorkLba;
        child->BbrState = 0;
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = 0;
        KX_MergeDirtyTag(child);
    }
}

// Reads failed on more than one member: the stripe is repaired sector by sector over every
// child's range, once; true when the repair started.
bool KX_StartFlushRepair(KX_IOC* request)
{
    if ((request->CacheFlags & KX_R5_STRIPE_REPAIR_TRIED) != 0) {
        return false;
    }
    request->CacheFlags |= KX_R5_STRIPE_REPAIR_TRIED;
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        KX_AimChild(child, KX_IOC_FLAG_READ, g);
        child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
    }
    request->Callback = KX_FlushDirtyDataRAID5NonStripeWriteBBRDone;
    KX_StartStripeBBR(request);
    return true;
}

} // namespace

void KX_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory(KX_IOC* request)
{
    if (KX_R5FlushRefusedMemory(request)) {
        return;
    }
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    request->ChildrenExpectedIo = request->ChildCount;
    request->ChildrenCompletedIo = 0;
    request->Status = KX_STATUS_SUCCESS;
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        const uint32_t n = KX_ChildPieces(child, g);
        const uint32_t plan = child->CacheFlags;
        if ((plan & KX_FLUSH_PLAN_CACHED) != 0 && (plan & KX_FLUSH_PLAN_DIRTY) == 0) {
            KX_R5FlushChunkFromTag(child, (child->WorkLba / g.PerPiece) % KX_TAG_SUB_BLOCKS, n);
        } else {
            KX_R5FlushTakeBuffers(child, n);
        }
        if (child->Status != KX_STATUS_MEDIUM_ERROR) {
            child->Status = KX_STATUS_SUCCESS;
        }
        KX_AimChild(child, KX_IOC_FLAG_READ, g);
        child->Callback = KX_FlushDirtyDataRAID5NonStripeWriteDoneReads;
        const bool present = KX_R5Map(child);
        const bool wanted = (plan & (KX_FLUSH_PLAN_READ_MERGE | KX_FLUSH_PLAN_READ)) != 0;
        if (wanted && present && !KX_IsParityChild(request, i) &&
            child->Status != KX_STATUS_MEDIUM_ERROR) {
            KX_DoBusIo(child);
        } else {
            KX_ScheduleCallback(child);
        }
    }
}

void KX_FlushDirtyDataRAID5NonStripeWriteDoneReads(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_FlushDirtyDataRAID5NonStripeWriteDoneReads, &injectionRow);
    }
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    const uint32_t members = request->ChildCount;
    uint32_t failed = 0;
    uint32_t last = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if ((request->Children[i]->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            failed += 1;
            last = i;
        }
    }
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        if ((c->Flags & KX_IOC_FLAG_ABSENT) == 0 && c->Status != KX_STATUS_SUCCESS) {
            KX_R5FlushMemberFailure(c, "KX_FlushDirtyDataRAID5NonStripeWriteDoneReads");
            failed += 1;
            last = i;
        }
    }
    uint32_t absent = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        c->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
        absent += KX_R5Map(c) ? 0 : 1;
    }
    if (failed > 1 && absent <= 1 && request->BbrState == 0) {
        KX_Trace("KX_FlushDirtyDataRAID5NonStripeWriteDoneReads() DOUBLE FAILURE\n");
        if (KX_StartFlushRepair(request)) {
            return;
        }
    }
    if (absent > 1 || failed > 1) {
        // Two members missing, or the repair could not make the stripe whole: the stripe is
        // lost for this flush and nothing is written.
        request->Status = KX_STATUS_IO_ERROR;
        request->BbrState = 1;
    }
    if (failed == 0 || request->Status == KX_STATUS_IO_ERROR) {
        if (request->Status == KX_STATUS_IO_ERROR) {
            KX_FlushDirtyDataRAID5NonStripeWriteDoneXor(request);
            return;
        }
        KX_StartMerges(request);
        return;
    }
    // One member to rebuild: the others bring their old content and the old parity.
    request->FailedUnit = static_cast<uint16_t>(last);
    request->ChildrenCompletedIo = 0;
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    uint32_t reads = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        c->Callback = KX_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone;
        const bool wanted = (c->CacheFlags & KX_FLUSH_PLAN_DIRTY) != 0 || i + 1 == members;
        reads += i != last && wanted ? 1 : 0;
    }
    request->ChildrenExpectedIo = reads != 0 ? reads : 1;
    if (reads == 0) {
        KX_ScheduleCallback(request->Children[members - 1]);
        return;
    }
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        const bool wanted = (c->CacheFlags & KX_FLUSH_PLAN_DIRTY) != 0 || i + 1 == members;
        if (i == last || !wanted) {
            continue;
        }
        KX_AimChild(c, KX_IOC_FLAG_READ, g);
        if ((c->Flags & KX_IOC_FLAG_ABSENT) != 0 || c->Status == KX_STATUS_MEDIUM_ERROR) {
            KX_ScheduleCallback(c);
        } else {
            KX_DoBusIo(c);
        }
    }
}

void KX_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone,
                               &injectionRow);
    }
    if (child->Status != KX_STATUS_SUCCESS || request->BbrState != 0) {
        request->Status = KX_STATUS_IO_ERROR;
        request->BbrState = 1;
    }
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    if (request->BbrState != 0) {
        // A rebuild read failed as well: the sector repair may still make the stripe whole.
        request->Status = KX_STATUS_SUCCESS;
        request->BbrState = 0;
        if (KX_StartFlushRepair(request)) {
            return;
        }
        request->Status = KX_STATUS_IO_ERROR;
        request->BbrState = 1;
        KX_FlushDirtyDataRAID5NonStripeWriteDoneXor(request);
        return;
    }
    const uint32_t members = request->ChildCount;
    KX_IOC* failed = request->Children[request->FailedUnit];
    uint32_t n = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if (i != request->FailedUnit) {
            failed->pSourceLists[n++] = &request->Children[i]->Chunk;
        }
    }
    failed->Flags &= ~KX_IOC_FLAG_ABSENT;
    failed->Status = KX_STATUS_SUCCESS;
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = 1;
    failed->Callback = KX_FlushDirtyDataRAID5NonStripeWriteDoneReads;
    KX_XorList(failed, &failed->Chunk, 0, failed->ChunkOffset, failed->pSourceLists, n,
               failed->SectorCount, KX_XOR_OP_GENERATE);
}

// Back from the sector repair: the reads are counted again. A sector lost on two members, or a
// refused repair, leaves the stripe unrecoverable for this flush: nothing is written.
void KX_FlushDirtyDataRAID5NonStripeWriteBBRDone(KX_IOC* request)
{
    if (request->Status != KX_STATUS_SUCCESS ||
        (request->CacheFlags & KX_R5_STRIPE_SECTOR_LOST) != 0) {
        request->Status = KX_STATUS_IO_ERROR;
        request->BbrState = 1;
    }
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = 1;
    KX_IOC* first = request->Children[0];
    first->Callback = KX_FlushDirtyDataRAID5NonStripeWriteDoneReads;
    KX_ScheduleCallback(first);
}

void KX_FlushDirtyDataRAID5NonStripeWriteDoneMerge(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    const uint32_t members = request->ChildCount;
    for (uint32_t i = 0; i + 1 < members; ++i) {
        KX_IOC* c = request->Children[i];
        const uint32_t both = KX_FLUSH_PLAN_CACHED | KX_FLUSH_PLAN_DIRTY;
        if ((c->CacheFlags & both) != both) {
            continue;
        }
        // Cached and dirty: never read, its tag holds the whole range.
        const uint32_t first = static_cast<uint32_t>((c->WorkLba / g.PerPiece) % KX_TAG_SUB_BLOCKS);
        for (uint32_t j = 0; j < c->Chunk.EntryCount; ++j) {
            const uint64_t cached =
                first + j < KX_TAG_SUB_BLOCKS ? c->pTag->Image.Buffer[first + j] : 0;
            if (cached == 0) {
                KX_Trace("KX_FlushDirtyDataRAID5NonStripeWriteDoneMerge() NO DATA FOUND\n");
                continue;
            }
            KX_PushDataBuffer(c->Chunk.Entry[j].Address);
            c->Chunk.Entry[j].Address = cached;
            c->Chunk.Entry[j].Length = KX_DATA_BUFFER_SIZE;
        }
    }
    KX_IOC* parity = request->Children[members - 1];
    for (uint32_t i = 0; i + 1 < members; ++i) {
        parity->pSourceLists[i] = &request->Children[i]->Chunk;
    }
    request->Callback = KX_FlushDirtyDataRAID5NonStripeWriteDoneXor;
    KX_XorList(request, &parity->Chunk, 0, parity->ChunkOffset, parity->pSourceLists, members - 1,
               parity->SectorCount, KX_XOR_OP_GENERATE);
}

void KX_FlushDirtyDataRAID5NonStripeWriteDoneXor(KX_IOC* request)
{
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    const uint32_t members = request->ChildCount;
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = members;
    if (request->BbrState != 0) {
        request->Status = KX_STATUS_IO_ERROR;
    }
    const bool failed = request->Status != KX_STATUS_SUCCESS;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* child = request->Children[i];
        const bool parity = i + 1 == members;
        if (parity) {
            // The commit: a crash from here to the end leaves the parity line dirty. A failed
            // flush computed no parity worth keeping.
            if (!failed) {
                KX_TagSetBuffersDirty(child);
                child->CacheFlags &= ~KX_FLUSH_CHILD_POOL_BUFFERS;
            }
            KX_WriteHoleWindowCount += 1;
        }
        KX_AimChild(child, KX_IOC_FLAG_WRITE, g);
        child->Callback = KX_CachedStripeWriteWritesDone;
        const bool present = KX_R5Map(child);
        child->Status = KX_STATUS_SUCCESS;
        const bool dirty = (child->CacheFlags & KX_FLUSH_PLAN_DIRTY) != 0;
        if (failed || (!parity && !dirty) || (parity && !present)) {
            KX_CachedStripeWriteWritesDone(child);
        } else if (present) {
            KX_DoBusIo(child);
        } else {
            KX_ScheduleCallback(child);
        }
    }
}
