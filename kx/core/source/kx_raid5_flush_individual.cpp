// Flush: individual write (read-modify-write of each dirty member). The old content of every
// dirty range and the old parity of their union are read, the old data is taken out of the
// parity one member at a time, the dirty sectors are merged in, the new data is put into the
// parity, and the parity is committed before the dirty members and the parity are written.
// A failed read hands the stripe back to the dispatcher, which then rebuilds through the
// reconstruct write; nothing has been changed by then.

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

namespace {

uint32_t KX_ChildPieces(const KX_IOC* child, const KX_R5F_GEOMETRY& g)
{
    return static_cast<uint32_t>(
        ((child->WorkLba % g.PerPiece) + child->SectorCount + g.PerPiece - 1) / g.PerPiece);
}

bool KX_Dirty(const KX_IOC* child)
{
    return (child->CacheFlags & KX_FLUSH_PLAN_DIRTY) != 0;
}

bool KX_ParityCached(const KX_IOC* parity)
{
    return (parity->CacheFlags & KX_FLUSH_PLAN_CACHED) != 0;
}

void KX_Aim(KX_IOC* child, uint32_t flags, const KX_R5F_GEOMETRY& g)
{
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = static_cast<uint32_t>(child->WorkLba % g.PerPiece) * g.SectorBytes;
    child->Flags = flags | (child->Flags & KX_IOC_FLAG_4K);
    child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
}

// One step of an XOR loop: the next dirty member's buffers go in or out of the parity through
// a window of the flush request's own chunk; false when no member is left.
bool KX_XorNextMember(KX_IOC* request, KX_IOC_CALLBACK stage)
{
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    const uint32_t members = request->ChildCount;
    KX_IOC* parity = request->Children[members - 1];
    uint32_t i = request->ChildrenCompletedIo;
    while (i + 1 < members && !KX_Dirty(request->Children[i])) {
        i += 1;
    }
    if (i + 1 >= members) {
        return false;
    }
    KX_IOC* child = request->Children[i];
    const uint32_t n = KX_ChildPieces(child, g);
    const uint32_t e = static_cast<uint32_t>((child->WorkLba / g.PerPiece) % KX_TAG_SUB_BLOCKS -
                                             (parity->WorkLba / g.PerPiece) % KX_TAG_SUB_BLOCKS);
    for (uint32_t k = 0; k < n; ++k) {
        request->Chunk.Entry[k].Address = parity->Chunk.Entry[e + k].Address;
        request->Chunk.Entry[k].Length = KX_DATA_BUFFER_SIZE;
    }
    request->Chunk.EntryCount = static_cast<uint8_t>(n);
    request->Chunk.MemoryId = KX_DataMemoryId;
    request->Chunk.pNext = nullptr;
    request->Chunk.Kind = 0;
    request->ChildrenCompletedIo = i + 1;
    request->Callback = stage;
    if ((parity->Flags & KX_IOC_FLAG_ABSENT) != 0) {
        KX_ScheduleCallback(request);
        return true;
    }
    KX_SG_CHUNK* source = &child->Chunk;
    request->pSourceLists[0] = source;
    KX_XorList(request, &request->Chunk, 0, child->ChunkOffset, request->pSourceLists, 1,
               child->SectorCount, 0);
    return true;
}

} // namespace

void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory(KX_IOC* request)
{
    if (KX_R5FlushRefusedMemory(request)) {
        return;
    }
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    const uint32_t members = request->ChildCount;
    request->ChildrenCompletedIo = 0;
    uint32_t expected = 0;
    for (uint32_t i = 0; i < members; ++i) {
        expected += KX_Dirty(request->Children[i]) || i + 1 == members ? 1 : 0;
    }
    request->ChildrenExpectedIo = expected;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* child = request->Children[i];
        const bool parity = i + 1 == members;
        if (!parity && !KX_Dirty(child)) {
            continue;
        }
        child->Callback = KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads;
        const uint32_t n = KX_ChildPieces(child, g);
        if (parity && KX_ParityCached(child)) {
            KX_R5FlushChunkFromTag(child, (child->WorkLba / g.PerPiece) % KX_TAG_SUB_BLOCKS, n);
        } else {
            KX_R5FlushTakeBuffers(child, n);
        }
        KX_Aim(child, KX_IOC_FLAG_READ, g);
        child->Status = KX_STATUS_SUCCESS;
        const bool present = KX_R5Map(child);
        if (present && !(parity && KX_ParityCached(child))) {
            KX_DoBusIo(child);
        } else {
            KX_ScheduleCallback(child);
        }
    }
}

void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads,
                               &injectionRow);
    }
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    const uint32_t members = request->ChildCount;
    uint32_t counted = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        const bool parity = i + 1 == members;
        const bool read = parity ? !KX_ParityCached(c) : KX_Dirty(c);
        if (!read) {
            continue;
        }
        if ((c->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            counted += 1;
        } else if (c->Status != KX_STATUS_SUCCESS) {
            KX_R5FlushMemberFailure(c, "KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads");
            counted += 1;
        }
    }
    if (counted != 0) {
        // Nothing was changed: the stripe goes back to the dispatcher, which now sees the
        // missing member or the one left with a medium error.
        for (uint32_t i = 0; i < members; ++i) {
            KX_IOC* c = request->Children[i];
            KX_R5FlushReturnBuffers(c);
            c->WorkLba = c->SavedWorkLba;
            c->SectorCount = c->SavedCount;
            c->Flags = (c->Flags & KX_IOC_FLAG_4K) | KX_IOC_FLAG_WRITE;
        }
        KX_IOC* parity = request->Children[members - 1];
        parity->Callback = KX_FlushDirtyDataRAID5DoneGetDataLocks;
        // A member that failed without being marked would send the stripe here again and
        // again: the dispatcher now rebuilds through the reconstruct write.
        request->RewriteUnit = 1;
        request->ChildrenCompletedIo = 0;
        request->ChildrenExpectedIo = 1;
        KX_ScheduleCallback(parity);
        return;
    }
    request->ChildrenCompletedIo = 0;
    KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(request);
}

void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(KX_IOC* request)
{
    if (KX_XorNextMember(request, KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors)) {
        return;
    }
    // The old data of every dirty member has left the parity: merge in the new.
    const uint32_t members = request->ChildCount;
    uint32_t merges = 0;
    for (uint32_t i = 0; i + 1 < members; ++i) {
        merges += KX_Dirty(request->Children[i]) ? 1 : 0;
    }
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = merges;
    for (uint32_t i = 0; i + 1 < members; ++i) {
        KX_IOC* child = request->Children[i];
        if (!KX_Dirty(child)) {
            continue;
        }
        child->Callback = KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge;
        child->Lba = child->WorkLba;
        child->BbrState = 0;
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = 0;
        KX_MergeDirtyTag(child);
    }
}

void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    request->ChildrenCompletedIo = 0;
    KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(request);
}

void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(KX_IOC* request)
{
    if (KX_XorNextMember(request, KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors)) {
        return;
    }
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    const uint32_t members = request->ChildCount;
    uint32_t writes = 0;
    for (uint32_t i = 0; i < members; ++i) {
        writes += KX_Dirty(request->Children[i]) || i + 1 == members ? 1 : 0;
    }
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = writes;
    request->Chunk.EntryCount = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* child = request->Children[i];
        const bool parity = i + 1 == members;
        if (!parity && !KX_Dirty(child)) {
            continue;
        }
        if (parity) {
            // The commit: from here to the end a crash leaves the parity line dirty.
            KX_TagSetBuffersDirty(child);
            child->CacheFlags &= ~KX_FLUSH_CHILD_POOL_BUFFERS;
            KX_WriteHoleWindowCount += 1;
        }
        KX_Aim(child, KX_IOC_FLAG_WRITE, g);
        child->Status = KX_STATUS_SUCCESS;
        child->Callback = KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite;
        KX_R5Issue(child);
    }
}

void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite,
                               &injectionRow);
    }
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    KX_WriteHoleWindowCount -= 1;
    const uint32_t members = request->ChildCount;
    uint32_t failures = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        if (!KX_Dirty(c) && i + 1 != members) {
            continue;
        }
        if ((c->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            failures += 1;
        } else if (c->Status != KX_STATUS_SUCCESS) {
            KX_R5FlushMemberFailure(c, "KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite");
            failures += 1;
        }
    }
    const bool failed = failures > 1;
    if (failed) {
        request->Status = KX_STATUS_IO_ERROR;
    } else if (KX_R5WaitForMissedMember(request,
                                        KX_FlushDirtyDataRAID5NonStripeWriteIndividualEnd)) {
        // The lines stay dirty until the member the data missed is recorded as failed.
        return;
    }
    KX_FlushDirtyDataRAID5NonStripeWriteIndividualEnd(request);
}

void KX_FlushDirtyDataRAID5NonStripeWriteIndividualEnd(KX_IOC* request)
{
    const uint32_t members = request->ChildCount;
    const bool failed = request->Status == KX_STATUS_IO_ERROR;
    const bool nvme = KX_IsNvmeArray(request->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK);
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* c = request->Children[i];
        KX_CACHE_TAG* tag = c->pTag;
        const bool written = KX_Dirty(c) || i + 1 == members;
        const bool absent = (c->Flags & KX_IOC_FLAG_ABSENT) != 0;
        if (tag != nullptr && written) {
            if (failed && i + 1 != members) {
                // The same trace the other machines leave for dirty data they drop.
                KX_R5FlushPostDataLost(c);
            }
            KX_R5FlushHandBuffersToTag(c);
            KX_ReleaseTagBuffers(tag);
        } else if (tag != nullptr && absent) {
            KX_ReleaseTagBuffers(tag);
        }
        KX_R5FlushReturnBuffers(c);
        KX_R5F_PLACE place = KX_R5F_PLACE_CLEAN;
        if (nvme || KX_pTagWaitingQueueHead != nullptr || absent) {
            place = KX_R5F_PLACE_FREE;
        } else if (pDataMemoryWaitingQueueHead != nullptr) {
            if (tag != nullptr) {
                KX_ReleaseTagBuffers(tag);
            }
            place = KX_R5F_PLACE_GHOST;
        }
        KX_R5FlushGiveUpTag(c, place);
    }
    KX_R5FlushEnd(request);
}
