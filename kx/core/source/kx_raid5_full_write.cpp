// RAID5 uncached full-stripe write: a write of one whole data stripe needs no read. The new
// parity is the XOR of the new data units; the N units are written together.

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_UncachedStripeWriteDoneParityLock(KX_IOC* child);
void KX_UncachedStripeWriteDoneGetLocks(KX_IOC* child);
void KX_UncachedStripeWriteDoneGetBuffers(KX_IOC* stripe);
void KX_UncachedStripeWriteDoneMemoryTransfer(KX_IOC* child);
void KX_UncachedStripeWriteDoneXor(KX_IOC* stripe);
void KX_UncachedStripeWriteWritesDone(KX_IOC* child);

void KX_StartUncachedStripeWrite(KX_IOC* stripe)
{
    stripe->Callback = KX_UncachedStripeWriteDoneGetIocs;
    KX_AllocIocs(stripe, stripe->Children, stripe->pLogicalDevice->second_count);
}

void KX_UncachedStripeWriteDoneGetIocs(KX_IOC* stripe)
{
    KX_R5SetupChildren(stripe, KX_UncachedStripeWriteDoneParityLock,
                       KX_UncachedStripeWriteDoneGetLocks);
    KX_LockCacheTag(stripe->Children[stripe->ChildCount - 1]);
}

void KX_UncachedStripeWriteDoneParityLock(KX_IOC* child)
{
    KX_StripeReadDoneGetParityLock(child);
}

void KX_UncachedStripeWriteDoneGetLocks(KX_IOC* child)
{
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    if (KX_R5WaitForBuffersUnlocked(stripe, members * 4, KX_UncachedStripeWriteDoneGetIocs)) {
        return;
    }
    // Clean lines give their buffers back now, for the grant below. Dirty data stays until the
    // new data is on the members: a stripe that ends before its writes must not lose it.
    for (uint32_t i = 0; i + 1 < members; ++i) {
        const KX_CACHE_TAG* tag = stripe->Children[i]->pTag;
        bool dirty = false;
        for (uint32_t k = 0; tag != nullptr && k < KX_TAG_SUB_BLOCKS; ++k) {
            dirty = dirty || tag->Image.DirtyMask[k] != 0;
        }
        if (tag != nullptr && !dirty) {
            KX_ReleaseTagBuffers(stripe->Children[i]->pTag);
        }
    }
    stripe->ChildrenExpectedIo = members - 1;
    stripe->ChildrenCompletedIo = 0;
    stripe->Callback = KX_UncachedStripeWriteDoneGetBuffers;
    KX_GetDataMemoryBlocking(stripe, &stripe->Children[members - 1]->Chunk, members * 4, 0,
                             KX_UncachedStripeWriteDoneGetBuffers);
}

namespace {

// The host copies and the parity fold into one pass over the host data when both services are
// the core's own processor engines and copies need no ordering: then only the time differs.
// A platform with engines of its own gets its copies and its XOR, one call each.
bool KX_UncachedStripeWriteFusesCopies()
{
    return KX_OsServices->OrderedMemMove == 0 && KX_OsServices->MemMoveList == KX_OsMemMoveList &&
           KX_OsServices->XorList == KX_OsXorList;
}

// Copies every data unit into its child's buffers and writes the parity child's in the same
// pass; each data child then ends its copy stage with the pass's status.
void KX_UncachedStripeWriteCopyAndXor(KX_IOC* stripe, const KX_R5_GEOMETRY& g)
{
    const uint32_t units = g.Members - 1;
    KX_COPY_XOR_JOB job;
    job.Parity = {&stripe->Children[units]->Chunk, 0, 0};
    job.Count = units;
    job.Bytes = g.Unit * g.SectorBytes;
    for (uint32_t i = 0; i < units; ++i) {
        KX_SG_POSITION* source = &job.Source[i];
        KX_R5HostCursor(stripe, i * job.Bytes, &source->pChunk, &source->Index, &source->Offset);
        job.Destination[i] = {&stripe->Children[i]->Chunk, 0, 0};
    }
    KX_R5CopiesInFlight += units;
    KX_R5RaiseMax(&KX_R5CopiesInFlightMax, KX_R5CopiesInFlight);
    const uint32_t status = KX_CopyXorLists(&job);
    if (status == KX_STATUS_SUCCESS) {
        stripe->CacheFlags |= KX_R5_STRIPE_PARITY_COPIED;
    }
    // The copies are done now, not later: each data child ends its copy stage at once, and
    // the last one goes on to the writes in the same turn. The stripe then holds its buffers
    // for the shortest time, so the next stripe takes the same, still cached, buffers back.
    for (uint32_t i = 0; i < units; ++i) {
        KX_IOC* child = stripe->Children[i];
        child->Status = status;
        child->Callback = KX_UncachedStripeWriteDoneMemoryTransfer;
        KX_UncachedStripeWriteDoneMemoryTransfer(child);
    }
}

} // namespace

void KX_UncachedStripeWriteDoneGetBuffers(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    if (stripe->Status == KX_STATUS_NO_MEMORY) {
        // The pool can never hold the stripe: nothing was written.
        stripe->pParent->Status = KX_STATUS_NO_MEMORY;
        KX_R5ReleaseStripe(stripe);
        return;
    }
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_R5TakeBuffers(stripe->Children[i], 4);
    }
    stripe->ChildrenExpectedIo = g.Members - 1;
    stripe->ChildrenCompletedIo = 0;
    if (KX_UncachedStripeWriteFusesCopies()) {
        KX_UncachedStripeWriteCopyAndXor(stripe, g);
        return;
    }
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        KX_IOC* child = stripe->Children[i];
        child->Callback = KX_UncachedStripeWriteDoneMemoryTransfer;
        KX_R5CopiesInFlight += 1;
        KX_R5RaiseMax(&KX_R5CopiesInFlightMax, KX_R5CopiesInFlight);
        KX_SG_CHUNK* chunk = nullptr;
        uint32_t index = 0;
        uint32_t offset = 0;
        KX_R5HostCursor(stripe, i * g.Unit * g.SectorBytes, &chunk, &index, &offset);
        KX_SetStripeSpan(child);
        KX_MemMoveListOrdered(child, &child->Chunk, 0, 0, chunk, index, offset,
                              static_cast<uint32_t>(g.Unit));
    }
}

void KX_UncachedStripeWriteDoneMemoryTransfer(KX_IOC* child)
{
    KX_R5CopiesInFlight -= 1;
    KX_IOC* stripe = child->pParent;
    if (child->Status == KX_STATUS_ABORTED ||
        (child->Status != KX_STATUS_SUCCESS && stripe->Status == KX_STATUS_SUCCESS)) {
        stripe->Status = child->Status;
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    const uint32_t members = stripe->ChildCount;
    if (stripe->Status != KX_STATUS_SUCCESS) {
        // Nothing is written: the parity buffer was never computed, and writing the data
        // units alone would leave the stripe's parity stale. A copy that failed left its
        // unit's buffers without the host data.
        stripe->pParent->Status = stripe->Status;
        KX_R5ReleaseStripe(stripe);
        return;
    }
    KX_IOC* first = stripe->Children[0];
    for (uint32_t i = 0; i + 1 < members; ++i) {
        first->pSourceLists[i] = &stripe->Children[i]->Chunk;
    }
    KX_R5XorsInFlight += 1;
    KX_R5RaiseMax(&KX_R5XorsInFlightMax, KX_R5XorsInFlight);
    stripe->Callback = KX_UncachedStripeWriteDoneXor;
    if ((stripe->CacheFlags & KX_R5_STRIPE_PARITY_COPIED) != 0) {
        // The copies wrote the parity as they went, in this turn.
        KX_UncachedStripeWriteDoneXor(stripe);
        return;
    }
    KX_XorList(stripe, &stripe->Children[members - 1]->Chunk, 0, 0, first->pSourceLists,
               members - 1, stripe->Children[0]->SectorCount, KX_XOR_OP_GENERATE);
}

void KX_UncachedStripeWriteDoneXor(KX_IOC* stripe)
{
    KX_R5XorsInFlight -= 1;
    const uint32_t members = stripe->ChildCount;
    if (stripe->Status != KX_STATUS_SUCCESS) {
        stripe->pParent->Status = stripe->Status;
        KX_R5ReleaseStripe(stripe);
        return;
    }
    stripe->ChildrenExpectedIo = members;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* child = stripe->Children[i];
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = 0;
        child->ChunkOffset = 0;
        child->Status = KX_STATUS_SUCCESS;
        child->Callback = KX_UncachedStripeWriteWritesDone;
        child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
        KX_R5Issue(child);
    }
}

void KX_UncachedStripeWriteWritesDone(KX_IOC* child)
{
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_UncachedStripeWriteWritesDone, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    uint32_t failures = 0;
    bool aborted = false;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* c = stripe->Children[i];
        if ((c->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            failures += 1;
        } else if (c->Status == KX_STATUS_ABORTED) {
            aborted = true;
            failures += 1;
        } else if (c->Status != KX_STATUS_SUCCESS) {
            failures += 1;
            KX_Trace("FAIL at KX_UncachedStripeWriteWritesDone() dev:%d blk:%d size:%d\n",
                     c->Device, static_cast<uint32_t>(c->WorkLba), c->SectorCount);
            KX_HandleMemberError(c);
        }
    }
    KX_IOC* parent = stripe->pParent;
    if (aborted) {
        parent->Status = KX_STATUS_ABORTED;
    } else if (failures > 1) {
        parent->Status = KX_STATUS_IO_ERROR;
    }
    // The members now hold the whole stripe: what its lines held, dirty or not, is older.
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        if (stripe->Children[i]->pTag != nullptr) {
            KX_ReleaseTagBuffers(stripe->Children[i]->pTag);
        }
    }
    KX_R5ReleaseStripe(stripe);
}
