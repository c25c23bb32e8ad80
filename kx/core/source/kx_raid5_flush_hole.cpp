// Flush: write-hole recovery. A dirty parity line is the trace of a flush cut off between its
// parity commit and its end. When a member of the stripe is missing, the parity the cache holds
// is the only record of that member's new content, so the stripe is repaired by writing what
// the cache holds, parity included, without computing anything. Only dirty sectors are
// written: after a restart a line's buffers hold nothing but its dirty data, and the sectors
// between them are right on the disks already.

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
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

// Issues the child's next run of dirty sectors from its line cursor (SavedCount); false when
// none is left.
bool KX_WriteHoleNextRun(KX_IOC* child)
{
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(child);
    const KX_CACHE_TAG* tag = child->pTag;
    uint32_t first = child->SavedCount;
    while (first < g.Unit && !KX_R5FlushSectorDirty(tag, first, g)) {
        first += 1;
    }
    if (first >= g.Unit) {
        return false;
    }
    uint32_t end = first;
    while (end < g.Unit && KX_R5FlushSectorDirty(tag, end, g)) {
        end += 1;
    }
    child->SavedCount = end;
    child->WorkLba = child->SavedWorkLba + first;
    child->SectorCount = end - first;
    KX_R5FlushChunkFromTag(child, first / g.PerPiece,
                           (end - 1) / g.PerPiece - first / g.PerPiece + 1);
    child->ChunkOffset = (first % g.PerPiece) * g.SectorBytes;
    child->Flags = KX_IOC_FLAG_WRITE | (child->Flags & KX_IOC_FLAG_4K);
    child->Status = KX_STATUS_SUCCESS;
    child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
    KX_R5Issue(child);
    return true;
}

} // namespace

void KX_WriteHoleFlush(KX_IOC* request)
{
    uint32_t w = 0;
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        KX_GetTagDirtyRange(child, &KX_FlushRanges[i]);
        child->SavedWorkLba = child->WorkLba;
        child->SavedCount = 0;
        child->Callback = KX_WriteHoleFinishWrite;
        child->CacheFlags &= ~(KX_FLUSH_CHILD_HOLE_FAILED | KX_FLUSH_CHILD_HOLE_DIRTY);
        if (KX_FlushRanges[i].AnyDirty != 0) {
            child->CacheFlags |= KX_FLUSH_CHILD_HOLE_DIRTY;
            w += 1;
        }
    }
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = w;
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        if ((child->CacheFlags & KX_FLUSH_CHILD_HOLE_DIRTY) != 0) {
            KX_WriteHoleNextRun(child);
        }
    }
}

void KX_WriteHoleFinishWrite(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    const bool absent = (child->Flags & KX_IOC_FLAG_ABSENT) != 0;
    if (!absent && child->Status != KX_STATUS_SUCCESS) {
        KX_R5FlushMemberFailure(child, "KX_WriteHoleFinishWrite");
        child->CacheFlags |= KX_FLUSH_CHILD_HOLE_FAILED;
    } else if (!absent && KX_WriteHoleNextRun(child)) {
        return;
    }
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    // One member missing or failing leaves the stripe whole through the others; more cannot.
    uint32_t failures = 0;
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        const KX_IOC* c = request->Children[i];
        if ((c->CacheFlags & KX_FLUSH_CHILD_HOLE_DIRTY) != 0 &&
            ((c->Flags & KX_IOC_FLAG_ABSENT) != 0 ||
             (c->CacheFlags & KX_FLUSH_CHILD_HOLE_FAILED) != 0)) {
            failures += 1;
        }
    }
    request->Status = failures > 1 ? KX_STATUS_IO_ERROR : KX_STATUS_SUCCESS;
    if (failures == 1 && KX_R5WaitForMissedMember(request, KX_WriteHoleEnd)) {
        // The lines stay dirty until the member the data missed is recorded as failed.
        return;
    }
    KX_WriteHoleEnd(request);
}

void KX_WriteHoleEnd(KX_IOC* request)
{
    const uint32_t failures = request->Status == KX_STATUS_IO_ERROR ? 2 : 0;
    const bool nvme = KX_IsNvmeArray(request->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK);
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* c = request->Children[i];
        if (failures > 1 && i + 1 < request->ChildCount) {
            KX_R5FlushPostDataLost(c);
        }
        if (c->pTag != nullptr) {
            KX_ReleaseTagBuffers(c->pTag);
        }
        c->Chunk.EntryCount = 0;
        const bool free = nvme || KX_pTagWaitingQueueHead != nullptr;
        KX_R5FlushGiveUpTag(c, free ? KX_R5F_PLACE_FREE : KX_R5F_PLACE_GHOST);
    }
    KX_R5FlushEnd(request);
}
