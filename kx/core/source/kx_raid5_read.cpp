// RAID5 stripe read: reads the units of a range inside one data stripe; a missing or failed unit
// is rebuilt from the other members (and rewritten on its member after a medium error) before
// the data goes to the host. A stripe that cannot be rebuilt ends the read with 80.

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

// Serves a read inside one data stripe as a chain of callbacks, in which a stage sets its
// successor before it starts I/O, a copy or an XOR. The stripe has one child per member, parity
// last; they are allocated, locked and given buffers, then read, overlaid with dirty cache sectors
// and copied to the host. A failed unit detours through a read of whole units and an XOR, a second
// failure through the sector repair, and both rejoin at the dirty overlay. Children running in
// parallel share the stripe's expected and completed counts, which must be set before the first
// child starts, because the last completion carries the stripe on.
void KX_StripeReadDoneGetDataLock(KX_IOC* child);
void KX_StripeReadDoneGetMemory(KX_IOC* stripe);
void KX_StripeReadDoneRead(KX_IOC* child);
void KX_StripeReadDoneMerge(KX_IOC* child);
void KX_StripeReadDoneMemoryMove(KX_IOC* child);
void KX_StripeReadRebuildDoneRead(KX_IOC* child);
void KX_StripeReadRebuildDoneXor(KX_IOC* stripe);
void KX_StripeReadRebuildMediumError(KX_IOC* child);
void KX_StripeReadRebuildBBRDone(KX_IOC* stripe);

namespace {

// Indexes the data children directly, so First + Units must not pass the parity child; that holds
// as long as the stripe's range stays inside one data stripe.
struct KX_READ_RANGE {
    uint32_t First; // unit index of WorkLba in the stripe
    uint32_t Units; // units the range touches
};

// Works from the stripe's own range, so stages get the same answer after the children's ranges
// have changed. With Unit 128 and Members 4, WorkLba 500 and SectorCount 100 give First = 3 % 3 =
// 0 and Units = (100 + 116 + 127) / 128 = 2.
KX_READ_RANGE KX_ReadRange(const KX_IOC* stripe, const KX_R5_GEOMETRY& g)
{
    KX_READ_RANGE r{};
    r.First = static_cast<uint32_t>((stripe->WorkLba / g.Unit) % (g.Members - 1));
    r.Units = static_cast<uint32_t>((stripe->SectorCount + stripe->WorkLba % g.Unit + g.Unit - 1) /
                                    g.Unit);
    return r;
}

// Ends the stripe: the outcome goes to the parent first, then the locks and buffers go with the
// stripe, which must not be touched afterwards.
void KX_ReadEnd(KX_IOC* stripe, uint32_t status)
{
    KX_IOC* parent = stripe->pParent;
    // The parent serves as the sum of its stripes, so the first error stays, with two exceptions:
    // a medium error gives way to any later failure, and an abort replaces whatever is there.
    // Success never overwrites an error.
    if (status != KX_STATUS_SUCCESS &&
        (parent->Status == KX_STATUS_SUCCESS || parent->Status == KX_STATUS_MEDIUM_ERROR ||
         status == KX_STATUS_ABORTED)) {
        parent->Status = status;
    }
    if (status == KX_STATUS_UNRECOVERABLE) {
        stripe->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
        parent->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
    }
    KX_R5ReleaseStripe(stripe);
}

// What the members gave (read, or rebuilt from them) is overlaid with the newer sectors the
// lines hold dirty before anything reaches the host. The rebuild is done by then: it needs the
// members' own data, which the parity on them matches.
void KX_StripeReadMergeDirty(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRange(stripe, g);
    // The dirty lines are counted in a pass of their own, because the expected count must be final
    // before the first merge can complete.
    uint32_t merges = 0;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        merges += KX_R5TagDirty(stripe->Children[i]->pTag) ? 1 : 0;
    }
    stripe->ChildrenCompletedIo = 0;
    if (merges == 0) {
        // With nothing to overlay, one child's callback is scheduled with an expected count of 1,
        // so the copy stage is entered the same way as after real merges.
        stripe->ChildrenExpectedIo = 1;
        stripe->Children[r.First]->Callback = KX_StripeReadDoneMerge;
        KX_ScheduleCallback(stripe->Children[r.First]);
        return;
    }
    stripe->ChildrenExpectedIo = merges;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (!KX_R5TagDirty(x->pTag)) {
            continue;
        }
        // The merge places the line's sectors by the child's own range and buffers.
        x->Lba = x->WorkLba;
        x->BbrState = 0;
        x->Status = KX_STATUS_SUCCESS;
        // Earlier I/O may have moved the cursor; it goes back to the start of the child's buffers,
        // which hold the sector at WorkLba.
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = 0;
        x->Callback = KX_StripeReadDoneMerge;
        KX_MergeDirtyTag(x);
    }
}

} // namespace

void KX_StartStripeRead(KX_IOC* stripe)
{
    stripe->Callback = KX_StripeReadDoneGetIocs;
    KX_AllocIocs(stripe, stripe->Children, stripe->pLogicalDevice->second_count);
}

// Also the restart point handed to the buffer wait in KX_StripeReadDoneGetDataLock, so it must
// stay fit to run more than once for the same stripe.
void KX_StripeReadDoneGetIocs(KX_IOC* stripe)
{
    KX_R5SetupChildren(stripe, KX_StripeReadDoneGetParityLock, KX_StripeReadDoneGetDataLock);
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        stripe->Children[i]->Flags =
            (stripe->Children[i]->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
    }
    // Locking starts with the parity child, as in the read-modify-write path. A different order in
    // one of them could leave two stripes each waiting for a lock the other holds.
    KX_LockCacheTag(stripe->Children[stripe->ChildCount - 1]);
}

void KX_StripeReadDoneGetDataLock(KX_IOC* child)
{
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRange(stripe, g);
    uint32_t absent = 0;
    // Only units inside the range are mapped here. A missing member outside it does no harm unless
    // a rebuild needs it, and the rebuild finds that out itself.
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        absent += KX_R5Map(stripe->Children[i]) ? 0 : 1;
    }
    // The XOR of the other members gives back one unit, not two, so the read ends before any
    // buffer is taken.
    if (absent > 1) {
        KX_Trace("KX_StripeReadDoneGetDataLock(DOUBLE ERROR)\n");
        KX_ReadEnd(stripe, KX_STATUS_UNRECOVERABLE);
        return;
    }
    // Four buffers a child cover the range and a rebuild of whole units alike.
    if (KX_R5WaitForBuffersUnlocked(stripe, g.Members * 4, KX_StripeReadDoneGetIocs)) {
        return;
    }
    stripe->Callback = KX_StripeReadDoneGetMemory;
    // The buffers for all members are requested at once, 16 for four members, and the next stage
    // hands out four to each child.
    KX_GetDataMemoryBlocking(stripe, &stripe->Children[g.Members - 1]->Chunk, g.Members * 4, 0,
                             KX_StripeReadDoneGetMemory);
}

void KX_StripeReadDoneGetMemory(KX_IOC* stripe)
{
    if (stripe->Status == KX_STATUS_NO_MEMORY) {
        KX_ReadEnd(stripe, KX_STATUS_NO_MEMORY);
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRange(stripe, g);
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_R5TakeBuffers(stripe->Children[i], 4);
    }
    // The range is widened to whole pieces at both ends. With PerPiece 32, WorkLba 100 and
    // SectorCount 50 give d = 96 and h = 54, rounded up to 64, so sectors 96 to 159 are read.
    uint64_t d = stripe->WorkLba - stripe->WorkLba % g.PerPiece;
    uint64_t h = stripe->SectorCount + (stripe->WorkLba - d);
    h = (h + g.PerPiece - 1) / g.PerPiece * g.PerPiece;
    bool anyAbsent = false;
    stripe->ChildrenExpectedIo = r.Units;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        // A child takes what is left, up to the end of its unit. Continuing with Unit 128, the
        // first child gets 32 sectors at 96 and the second the remaining 32 at 128.
        const uint64_t t = h < g.Unit - d % g.Unit ? h : g.Unit - d % g.Unit;
        x->WorkLba = d;
        x->SectorCount = static_cast<uint32_t>(t);
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_StripeReadDoneRead;
        h -= t;
        d += t;
        // KX_R5Map stands on the left of the || on purpose: swapped, the children after the first
        // absent one would not be mapped.
        anyAbsent = !KX_R5Map(x) || anyAbsent;
    }
    // A missing unit goes straight to the rebuild: nothing else is read first.
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (anyAbsent || (x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            // The callback runs without I/O so that the completed count still reaches r.Units and
            // the last child can start the rebuild.
            KX_ScheduleCallback(x);
        } else {
            KX_DoBusIo(x);
        }
    }
}

void KX_StripeReadDoneRead(KX_IOC* child)
{
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_StripeReadDoneRead, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRange(stripe, g);
    stripe->RewriteUnit = 0;
    uint32_t failures = 0;
    uint32_t failed = 0;
    bool anyAbsent = false;
    // This needs its own pass: a present unit that comes before the absent one was not read
    // either, and its success status says nothing about its buffers.
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        anyAbsent = anyAbsent || (stripe->Children[i]->Flags & KX_IOC_FLAG_ABSENT) != 0;
    }
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            failures += 1;
            failed = i;
            continue;
        }
        if (anyAbsent || x->Status == KX_STATUS_SUCCESS) {
            continue; // not read: the rebuild reads it
        }
        if (x->Status == KX_STATUS_ABORTED) {
            KX_ReadEnd(stripe, KX_STATUS_ABORTED);
            return;
        }
        if (x->Status == KX_STATUS_MEDIUM_ERROR) {
            KX_Trace("Medium Error at KX_StripeReadDoneRead() dev:%d blk:%d size:%d\n", x->Device,
                     static_cast<uint32_t>(x->WorkLba), x->SectorCount);
            // The mark outlives this stage: after the rebuild it decides whether the unit is
            // written back to its member.
            x->CacheFlags |= KX_R5_CHILD_REWRITE;
        } else {
            KX_R5MemberFailure(x, "KX_StripeReadDoneRead");
        }
        failures += 1;
        // With several failures the last one is kept. If units 0 and 2 fail, unit 2 is rebuilt and
        // unit 0 is read again with the rest; should it fail again, the sector repair takes over.
        failed = i;
    }
    if (failures == 0) {
        KX_StripeReadMergeDirty(stripe);
        return;
    }
    // Rebuild the failed unit whole from every other member (a second failure among them
    // hands the stripe to the sector-by-sector repair).
    stripe->FailedUnit = static_cast<uint16_t>(failed);
    stripe->RewriteUnit = (stripe->Children[failed]->CacheFlags & KX_R5_CHILD_REWRITE) != 0 ? 1 : 0;
    stripe->ChildrenExpectedIo = g.Members - 1;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        const bool parity = i == g.Members - 1;
        // Every child now covers a whole unit, so equal buffer offsets belong together in the XOR.
        // With StripeStart 384, Unit 128 and four members, the data children start at 384, 512 and
        // 640 and the parity child at 384.
        x->WorkLba = parity ? g.StripeStart : g.StripeStart + i * g.Unit;
        x->SectorCount = static_cast<uint32_t>(g.Unit);
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_StripeReadRebuildDoneRead;
        x->Flags = (x->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
    }
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (i == failed) {
            // Mapped for its new, wider range but not issued, which is why the expected count is
            // Members - 1.
            KX_R5Map(x);
            continue;
        }
        KX_R5Issue(x);
    }
}

void KX_StripeReadRebuildDoneRead(KX_IOC* child)
{
    static uint32_t injectionRow;
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_ErrorInjectionPoint(child, KX_StripeReadRebuildDoneRead, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    uint32_t failures = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (i == stripe->FailedUnit) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            KX_ReadEnd(stripe, KX_STATUS_ABORTED);
            return;
        }
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0 || x->Status != KX_STATUS_SUCCESS) {
            KX_Trace(
                "FAIL at KX_StripeReadRebuildDoneRead() dev:%d blk:%d size:%d, rt=%d, flg=%x\n",
                x->Device, static_cast<uint32_t>(x->WorkLba), x->SectorCount, x->Status, x->Flags);
            // A medium error is left out here because the sector repair deals with it; other
            // failures of a present member are reported as member errors.
            if ((x->Flags & KX_IOC_FLAG_ABSENT) == 0 && x->Status != KX_STATUS_MEDIUM_ERROR) {
                KX_HandleMemberError(x);
            }
            failures += 1;
        }
    }
    if (failures != 0) {
        // A second failure under this stripe: whole units cannot be rebuilt, single sectors may.
        stripe->Callback = KX_StripeReadRebuildBBRDone;
        // The callback has to be set before this call, because the repair saves it as the stage to
        // return to.
        KX_StartStripeBBR(stripe);
        return;
    }
    KX_R5XorFailedUnit(stripe, KX_StripeReadRebuildDoneXor);
}

void KX_StripeReadRebuildDoneXor(KX_IOC* stripe)
{
    // Lowered before the status is checked, so that a failed XOR leaves the in-flight count as
    // well.
    KX_R5XorsInFlight -= 1;
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_ReadEnd(stripe, stripe->Status);
        return;
    }
    KX_IOC* failed = stripe->Children[stripe->FailedUnit];
    if (stripe->RewriteUnit == 1) {
        // The drive reallocates the bad sectors when the rebuilt unit is written over them.
        failed->Flags = (failed->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
        failed->Status = KX_STATUS_SUCCESS;
        failed->Callback = KX_StripeReadRebuildMediumError;
        failed->pCurrentChunk = &failed->Chunk;
        failed->ChunkIndex = 0;
        failed->ChunkOffset = 0;
        KX_Trace("Write of failed %d, RebuildMedium ERR, ioc %x\n", stripe->FailedUnit, stripe);
        // The rewrite goes out before the dirty overlay. Overlaid first, the member would receive
        // newer sectors that the parity on disk does not match.
        KX_R5Issue(failed);
        return;
    }
    stripe->RewriteUnit = 0;
    KX_StripeReadMergeDirty(stripe);
}

void KX_StripeReadRebuildMediumError(KX_IOC* child)
{
    // A single write is outstanding here, so no completion is counted.
    KX_IOC* stripe = child->pParent;
    if (child->Status == KX_STATUS_SUCCESS) {
        KX_Trace("Write SUCCESS at KX_StripeReadRebuildMediumError() dev:%d blk:%d size:%d\n",
                 child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
    } else if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_R5MemberFailure(child, "KX_StripeReadRebuildMediumError");
    }
    // The rebuilt data is good whatever the rewrite did.
    child->Status = KX_STATUS_SUCCESS;
    // The child is turned back into a present, readable one, since its buffers now hold the unit
    // even if its member has dropped out.
    child->Flags = (child->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_READ;
    stripe->RewriteUnit = 0;
    KX_StripeReadMergeDirty(stripe);
}

// The repair rewrote what it rebuilt; a lost sector inside the range ends the read with 80.
void KX_StripeReadRebuildBBRDone(KX_IOC* stripe)
{
    stripe->RewriteUnit = 0;
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_ReadEnd(stripe, stripe->Status);
        return;
    }
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        stripe->Children[i]->Status = KX_STATUS_SUCCESS;
    }
    // The repair has put the whole-unit ranges back on the children, so the overlay and the copy
    // find the same layout as after an XOR rebuild.
    KX_StripeReadMergeDirty(stripe);
}

// Copies the requested sectors from the children to the host. The children may hold more than was
// asked for, either widened pieces or whole units, so the stripe's range decides what is copied.
void KX_StripeReadDoneMerge(KX_IOC* child)
{
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRange(stripe, g);
    uint64_t position = stripe->WorkLba;
    uint64_t remaining = stripe->SectorCount;
    stripe->ChildrenExpectedIo = r.Units;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        // For a read of 50 sectors at 100, a first child at 96 with 32 sectors gives k = 4 and n =
        // 28; the next, at 128, gives k = 0 and n = 22. After a rebuild the first child starts at
        // 0 with 128 sectors, so k = 100 and n is still 28.
        const uint64_t k = position - x->WorkLba;
        const uint64_t n = remaining < x->SectorCount - k ? remaining : x->SectorCount - k;
        const uint64_t into = k * g.SectorBytes;
        KX_SG_CHUNK* chunk = nullptr;
        uint32_t index = 0;
        uint32_t offset = 0;
        KX_R5HostCursor(stripe, (position - stripe->WorkLba) * g.SectorBytes, &chunk, &index,
                        &offset);
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_StripeReadDoneMemoryMove;
        KX_R5CopiesInFlight += 1;
        KX_R5RaiseMax(&KX_R5CopiesInFlightMax, KX_R5CopiesInFlight);
        const uint64_t saveLba = x->WorkLba;
        const uint32_t saveCount = x->SectorCount;
        // The child is narrowed to the copied sectors just for KX_SetStripeSpan and then gets its
        // range back, because its buffers are laid out from its own WorkLba.
        x->WorkLba = position;
        x->SectorCount = static_cast<uint32_t>(n);
        KX_SetStripeSpan(x);
        x->WorkLba = saveLba;
        x->SectorCount = saveCount;
        position += n;
        remaining -= n;
        // Started last in each turn, because the final completion releases the stripe; the loop
        // then goes on with local values only.
        KX_MemMoveListOrdered(
            x, chunk, index, offset, &x->Chunk, static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE),
            static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE), static_cast<uint32_t>(n));
    }
}

void KX_StripeReadDoneMemoryMove(KX_IOC* child)
{
    KX_R5CopiesInFlight -= 1;
    KX_IOC* stripe = child->pParent;
    // The first copy error is kept on the stripe, and before the count is checked, so the last
    // child to finish sees an error from any of them.
    if (child->Status != KX_STATUS_SUCCESS && stripe->Status == KX_STATUS_SUCCESS) {
        stripe->Status = child->Status;
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_ReadEnd(stripe, stripe->Status);
}
