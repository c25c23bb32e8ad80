// RAID5 uncached read-modify-write: a write to part of a data stripe reads the data units the
// write does not cover, overlays the new data and writes the parity as the XOR of all data
// units. One unreadable unit is rebuilt from the others and the old parity first; with more,
// the stripe is repaired sector by sector. A sector lost on two members fails the write with
// nothing written, so the stripe stays consistent with what it held.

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

void KX_UncachedRMWStripeDoneParityLock(KX_IOC* child);
void KX_UncachedRMWStripeDoneGetLocks(KX_IOC* child);
void KX_UncachedRMWStripeDoneGetBuffers(KX_IOC* stripe);
void KX_UncachedRMWStripeDoneRead(KX_IOC* child);
void KX_UncachedRMWStripeDoneRebuildRead(KX_IOC* child);
void KX_UncachedRMWStripeDoneRebuildXor(KX_IOC* stripe);
void KX_UncachedRMWStripeBBRDone(KX_IOC* stripe);
void KX_UncachedRMWStripeDoneMemoryMove(KX_IOC* child);
void KX_UncachedRMWStripeDoneXor(KX_IOC* stripe);
void KX_UncachedRMWStripeDoneWrites(KX_IOC* child);

namespace {

void KX_RMWMerge(KX_IOC* stripe);

// Ends the stripe with a failure and nothing written.
void KX_RMWFail(KX_IOC* stripe, uint32_t status)
{
    KX_IOC* parent = stripe->pParent;
    if (parent->Status == KX_STATUS_SUCCESS || status == KX_STATUS_ABORTED) {
        parent->Status = status;
    }
    if (status == KX_STATUS_UNRECOVERABLE) {
        stripe->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
        parent->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
    }
    KX_R5ReleaseStripe(stripe);
}

// More than one unit of the window cannot be read whole: the medium-error repair rebuilds it
// sector by sector over every child's window, once. Tried already, the write fails.
void KX_RMWRepairOrFail(KX_IOC* stripe)
{
    if ((stripe->CacheFlags & KX_R5_STRIPE_REPAIR_TRIED) != 0) {
        KX_RMWFail(stripe, KX_STATUS_UNRECOVERABLE);
        return;
    }
    stripe->CacheFlags |= KX_R5_STRIPE_REPAIR_TRIED;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = 0;
    }
    stripe->Callback = KX_UncachedRMWStripeBBRDone;
    KX_StartStripeBBR(stripe);
}

} // namespace

void KX_StartUncachedRMWStripe(KX_IOC* stripe)
{
    stripe->Callback = KX_UncachedRMWStripeDoneGetIocs;
    KX_AllocIocs(stripe, stripe->Children, stripe->pLogicalDevice->second_count);
}

void KX_UncachedRMWStripeDoneGetIocs(KX_IOC* stripe)
{
    KX_R5SetupChildren(stripe, KX_UncachedRMWStripeDoneParityLock,
                       KX_UncachedRMWStripeDoneGetLocks);
    KX_LockCacheTag(stripe->Children[stripe->ChildCount - 1]);
}

void KX_UncachedRMWStripeDoneParityLock(KX_IOC* child)
{
    KX_StripeReadDoneGetParityLock(child);
}

void KX_UncachedRMWStripeDoneGetLocks(KX_IOC* child)
{
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    if (KX_R5WaitForBuffersUnlocked(stripe, g.Members * 4, KX_UncachedRMWStripeDoneGetIocs)) {
        return;
    }
    KX_R5NarrowToWindow(stripe, g);
    stripe->Callback = KX_UncachedRMWStripeDoneGetBuffers;
    KX_GetDataMemoryBlocking(stripe, &stripe->Children[g.Members - 1]->Chunk, g.Members * 4, 0,
                             KX_UncachedRMWStripeDoneGetBuffers);
}

void KX_UncachedRMWStripeDoneGetBuffers(KX_IOC* stripe)
{
    if (stripe->Status == KX_STATUS_NO_MEMORY) {
        KX_RMWFail(stripe, KX_STATUS_NO_MEMORY);
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint64_t l = stripe->WorkLba;
    const uint64_t end = l + stripe->SectorCount;
    uint32_t reads = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        KX_R5TakeBuffers(x, x->SectorCount / g.PerPiece);
        x->Status = KX_STATUS_SUCCESS;
        x->Flags = (x->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_READ;
        x->Callback = KX_UncachedRMWStripeDoneRead;
        x->CacheFlags &= ~KX_R5_CHILD_NOT_READ;
        const bool parity = i == g.Members - 1;
        const bool covered = !parity && x->WorkLba >= l && x->WorkLba + x->SectorCount <= end;
        if (parity || covered) {
            x->CacheFlags |= KX_R5_CHILD_NOT_READ;
            KX_R5Map(x);
            continue;
        }
        reads += 1;
    }
    if ((stripe->Children[g.Members - 1]->Flags & KX_IOC_FLAG_ABSENT) != 0) {
        // No parity to keep: nothing needs reading, and the new data is written alone.
        stripe->CacheFlags |= KX_R5_STRIPE_NO_PARITY;
        stripe->CachedRangeMask |= 1u << (g.Members - 1);
        KX_RMWMerge(stripe);
        return;
    }
    stripe->ChildrenExpectedIo = reads;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) == 0) {
            KX_R5Issue(x);
        }
    }
}

void KX_UncachedRMWStripeDoneRead(KX_IOC* child)
{
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_UncachedRMWStripeDoneRead, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    uint32_t failures = 0;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            // A member absent now stays missing for the write count as well.
            stripe->CachedRangeMask |= 1u << i;
            if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) == 0) {
                failures += 1;
                failed = i;
            }
            continue;
        }
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) != 0 || x->Status == KX_STATUS_SUCCESS) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            KX_RMWFail(stripe, KX_STATUS_ABORTED);
            return;
        }
        KX_R5MemberFailure(x, "KX_UncachedRMWStripeDoneRead");
        if (x->Status == KX_STATUS_MEDIUM_ERROR) {
            x->CacheFlags |= KX_R5_CHILD_REWRITE;
        } else {
            stripe->CachedRangeMask |= 1u << i;
        }
        failures += 1;
        failed = i;
    }
    if (failures == 0) {
        KX_RMWMerge(stripe);
        return;
    }
    if (failures > 1) {
        KX_RMWRepairOrFail(stripe);
        return;
    }
    // One unit is missing: read the rest of the stripe (the old parity and the units the write
    // covers) to rebuild it.
    stripe->FailedUnit = static_cast<uint16_t>(failed);
    uint32_t issue = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) == 0) {
            continue;
        }
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            // A second unit missing: whole units cannot be rebuilt, single sectors may.
            KX_RMWRepairOrFail(stripe);
            return;
        }
        issue += 1;
    }
    stripe->ChildrenExpectedIo = issue;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) != 0) {
            x->Status = KX_STATUS_SUCCESS;
            x->Callback = KX_UncachedRMWStripeDoneRebuildRead;
            KX_R5Issue(x);
        }
    }
}

void KX_UncachedRMWStripeDoneRebuildRead(KX_IOC* child)
{
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_UncachedRMWStripeDoneRebuildRead, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    bool bad = false;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) == 0) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            KX_RMWFail(stripe, KX_STATUS_ABORTED);
            return;
        }
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0 || x->Status != KX_STATUS_SUCCESS) {
            if ((x->Flags & KX_IOC_FLAG_ABSENT) == 0) {
                KX_R5MemberFailure(x, "KX_UncachedRMWStripeDoneRebuildRead");
            }
            bad = true;
        }
    }
    if (bad) {
        KX_RMWRepairOrFail(stripe);
        return;
    }
    KX_R5XorFailedUnit(stripe, KX_UncachedRMWStripeDoneRebuildXor);
}

// Back from the sector repair. A sector lost on two members ends the stripe unwritten: parity
// computed over it would later rebuild whatever the buffer held as good data. Otherwise the
// failures are counted again over the repaired children.
void KX_UncachedRMWStripeBBRDone(KX_IOC* stripe)
{
    if ((stripe->CacheFlags & KX_R5_STRIPE_SECTOR_LOST) != 0 ||
        stripe->Status != KX_STATUS_SUCCESS) {
        KX_RMWFail(stripe, KX_STATUS_UNRECOVERABLE);
        return;
    }
    stripe->ChildrenExpectedIo = 1;
    stripe->ChildrenCompletedIo = 0;
    KX_IOC* first = stripe->Children[0];
    first->Callback = KX_UncachedRMWStripeDoneRead;
    KX_ScheduleCallback(first);
}

void KX_UncachedRMWStripeDoneRebuildXor(KX_IOC* stripe)
{
    KX_R5XorsInFlight -= 1;
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_RMWFail(stripe, stripe->Status);
        return;
    }
    KX_IOC* failed = stripe->Children[stripe->FailedUnit];
    failed->Status = KX_STATUS_SUCCESS;
    failed->Flags &= ~KX_IOC_FLAG_ABSENT;
    KX_RMWMerge(stripe);
}

namespace {

void KX_RMWMerge(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint64_t l = stripe->WorkLba;
    const uint64_t end = l + stripe->SectorCount;
    uint32_t receivers = 0;
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        const uint64_t first = x->WorkLba > l ? x->WorkLba : l;
        const uint64_t last = x->WorkLba + x->SectorCount < end ? x->WorkLba + x->SectorCount : end;
        if (first < last) {
            x->CacheFlags &= ~KX_R5_CHILD_NO_NEW_DATA;
            receivers += 1;
        } else {
            x->CacheFlags |= KX_R5_CHILD_NO_NEW_DATA;
        }
    }
    stripe->ChildrenExpectedIo = receivers;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NO_NEW_DATA) != 0) {
            continue;
        }
        const uint64_t first = x->WorkLba > l ? x->WorkLba : l;
        const uint64_t last = x->WorkLba + x->SectorCount < end ? x->WorkLba + x->SectorCount : end;
        const uint64_t into = (first - x->WorkLba) * g.SectorBytes;
        KX_SG_CHUNK* chunk = nullptr;
        uint32_t index = 0;
        uint32_t offset = 0;
        KX_R5HostCursor(stripe, (first - l) * g.SectorBytes, &chunk, &index, &offset);
        x->Callback = KX_UncachedRMWStripeDoneMemoryMove;
        KX_R5CopiesInFlight += 1;
        KX_R5RaiseMax(&KX_R5CopiesInFlightMax, KX_R5CopiesInFlight);
        KX_SetStripeSpan(x);
        KX_MemMoveListOrdered(x, &x->Chunk, static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE),
                              static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE), chunk, index,
                              offset, static_cast<uint32_t>(last - first));
    }
}

} // namespace

void KX_UncachedRMWStripeDoneMemoryMove(KX_IOC* child)
{
    KX_R5CopiesInFlight -= 1;
    KX_IOC* stripe = child->pParent;
    if (child->Status == KX_STATUS_ABORTED) {
        stripe->Status = KX_STATUS_ABORTED;
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    if (stripe->Status == KX_STATUS_ABORTED) {
        // Nothing is written yet: the old data and parity on the members still agree.
        KX_RMWFail(stripe, KX_STATUS_ABORTED);
        return;
    }
    const uint32_t members = stripe->ChildCount;
    KX_IOC* first = stripe->Children[0];
    for (uint32_t i = 0; i + 1 < members; ++i) {
        first->pSourceLists[i] = &stripe->Children[i]->Chunk;
    }
    KX_R5XorsInFlight += 1;
    KX_R5RaiseMax(&KX_R5XorsInFlightMax, KX_R5XorsInFlight);
    if ((stripe->CacheFlags & KX_R5_STRIPE_NO_PARITY) != 0) {
        KX_UncachedRMWStripeDoneXor(stripe);
        return;
    }
    stripe->Callback = KX_UncachedRMWStripeDoneXor;
    KX_XorList(stripe, &stripe->Children[members - 1]->Chunk, 0, 0, first->pSourceLists,
               members - 1, first->SectorCount, KX_XOR_OP_GENERATE);
}

void KX_UncachedRMWStripeDoneXor(KX_IOC* stripe)
{
    KX_R5XorsInFlight -= 1;
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_RMWFail(stripe, stripe->Status);
        return;
    }
    const uint32_t members = stripe->ChildCount;
    stripe->ChildrenExpectedIo = members;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_UncachedRMWStripeDoneWrites;
        x->Flags = (x->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = 0;
        // A unit without new data is written only to put its rebuilt sectors over a medium error.
        if ((x->CacheFlags & KX_R5_CHILD_NO_NEW_DATA) != 0 &&
            (x->CacheFlags & KX_R5_CHILD_REWRITE) == 0) {
            x->CacheFlags |= KX_R5_CHILD_NOT_READ;
            KX_ScheduleCallback(x);
            continue;
        }
        x->CacheFlags &= ~KX_R5_CHILD_NOT_READ;
        if ((stripe->CacheFlags & KX_R5_STRIPE_NO_PARITY) != 0 && i + 1 < members) {
            // Only the new data: the rest of the window was never read.
            const uint64_t l = stripe->WorkLba;
            const uint64_t end = l + stripe->SectorCount;
            const uint64_t from = x->WorkLba > l ? x->WorkLba : l;
            const uint64_t to =
                x->WorkLba + x->SectorCount < end ? x->WorkLba + x->SectorCount : end;
            const uint64_t into = (from - x->WorkLba) * KX_SectorBytes(x->Flags);
            x->WorkLba = from;
            x->SectorCount = static_cast<uint32_t>(to - from);
            x->ChunkIndex = static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE);
            x->ChunkOffset = static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE);
        }
        KX_R5Issue(x);
    }
}

void KX_UncachedRMWStripeDoneWrites(KX_IOC* child)
{
    static uint32_t injectionRow;
    const bool written = (child->CacheFlags & KX_R5_CHILD_NOT_READ) == 0;
    if (written && (child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_UncachedRMWStripeDoneWrites, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    bool aborted = false;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) != 0) {
            continue;
        }
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            stripe->CachedRangeMask |= 1u << i;
        } else if (x->Status == KX_STATUS_ABORTED) {
            aborted = true;
        } else if (x->Status != KX_STATUS_SUCCESS) {
            KX_Trace("FAIL at KX_UncachedRMWStripeDoneWrites() dev:%d blk:%d size:%d\n", x->Device,
                     static_cast<uint32_t>(x->WorkLba), x->SectorCount);
            KX_HandleMemberError(x);
            stripe->CachedRangeMask |= 1u << i;
        }
    }
    // Distinct members of the stripe found missing or failing, in any stage: one is carried by
    // the parity, two lose data.
    uint32_t missing = 0;
    for (uint32_t i = 0; i < members; ++i) {
        missing += (stripe->CachedRangeMask >> i) & 1u;
    }
    KX_IOC* parent = stripe->pParent;
    if (aborted) {
        parent->Status = KX_STATUS_ABORTED;
    } else if (missing > 1) {
        parent->Status = KX_STATUS_IO_ERROR;
    }
    // The new data went to the members past the cache: what the lines held of its sectors,
    // dirty or clean, is older and must be neither flushed over it nor read back.
    const uint64_t l = stripe->WorkLba;
    const uint64_t end = l + stripe->SectorCount;
    for (uint32_t i = 0; i + 1 < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NO_NEW_DATA) != 0 || x->pTag == nullptr) {
            continue;
        }
        const uint64_t from = x->WorkLba > l ? x->WorkLba : l;
        const uint64_t to = x->WorkLba + x->SectorCount < end ? x->WorkLba + x->SectorCount : end;
        if (from < to) {
            KX_TagClearRange(x->pTag, from, static_cast<uint32_t>(to - from));
        }
    }
    KX_R5ReleaseStripe(stripe);
}
