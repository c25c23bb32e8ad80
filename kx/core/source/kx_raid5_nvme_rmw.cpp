// NVMe RAID5 read-modify-write of one stripe: a write to part of a data stripe reads the data
// units it does not cover wholly, puts the host data into the units it touches and writes them
// with the parity recomputed from all data units. The old parity is read only to rebuild a unit
// that could not be read. Whatever fails before the writes (a second unreadable unit, a failed
// rebuild read, an aborted read or copy) ends the stripe with nothing written, so that its data
// and parity still agree with each other.

#include <atomic>

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_UncachedRMWStripeDoneGetIocsNVMe(KX_IOC* stripe);
void KX_StripeReadDoneGetParityLockNVMe(KX_IOC* child);
void KX_UncachedRMWStripeDoneGetLocksNVMe(KX_IOC* child);
void KX_UncachedRMWStripeDoneGetBuffersNVMe(KX_IOC* stripe);
void KX_UncachedRMWStripeDoneReadNVMe(KX_IOC* child);
void KX_UncachedRMWStripeDoneRebuildReadNVMe(KX_IOC* child);
void KX_UncachedRMWStripeBBRDoneNVMe(KX_IOC* stripe);
void KX_UncachedRMWStripeDoneMemoryMoveNVMe(KX_IOC* child);
void KX_UncachedRMWStripeDoneXorNVMe(KX_IOC* stripe);
void KX_UncachedRMWStripeDoneWritesNVMe(KX_IOC* child);

namespace {

void KX_RMWMergeNVMe(KX_IOC* stripe);

// BbrState mark of a stripe whose medium-error repair has run: it runs once.
constexpr uint8_t KX_R5_RMW_REPAIRED = 0x20;

// Two or more units could not be read whole: the stripe is repaired sector by sector.
void KX_RMWRepairNVMe(KX_IOC* stripe)
{
    if ((stripe->BbrState & KX_R5_RMW_REPAIRED) != 0) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_UNRECOVERABLE);
        return;
    }
    stripe->BbrState |= KX_R5_RMW_REPAIRED;
    stripe->Callback = KX_UncachedRMWStripeBBRDoneNVMe;
    KX_StartStripeBBRNVMe(stripe);
}

bool KX_IsAbsent(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_ABSENT) != 0;
}

void KX_NoteMissing(KX_IOC* stripe, uint32_t member)
{
    stripe->CachedRangeMask |= 1u << member;
}

// The host sectors [first, last) that fall into a data child's window.
bool KX_RMWOverlap(const KX_IOC* stripe, const KX_IOC* x, uint64_t* first, uint64_t* last)
{
    const uint64_t l = stripe->WorkLba;
    const uint64_t end = l + stripe->SectorCount;
    *first = x->WorkLba > l ? x->WorkLba : l;
    *last = x->WorkLba + x->SectorCount < end ? x->WorkLba + x->SectorCount : end;
    return *first < *last;
}

} // namespace

void KX_StartUncachedRMWStripeNVMe(KX_IOC* stripe)
{
    stripe->BbrState &= static_cast<uint8_t>(~KX_R5_RMW_REPAIRED);
    stripe->Callback = KX_UncachedRMWStripeDoneGetIocsNVMe;
    KX_GetNVMeCoreIocs(stripe, stripe->Children, stripe->pLogicalDevice->second_count);
}

void KX_UncachedRMWStripeDoneGetIocsNVMe(KX_IOC* stripe)
{
    KX_R5SetupChildren(stripe, KX_StripeReadDoneGetParityLockNVMe,
                       KX_UncachedRMWStripeDoneGetLocksNVMe);
    KX_R5ExpectNVMe(stripe, stripe->ChildCount - 1);
    KX_StripeReadDoneGetParityLockNVMe(stripe->Children[stripe->ChildCount - 1]);
}

// No tag lock is taken: the NVMe stripe lock keeps every other writer off the stripe.
void KX_StripeReadDoneGetParityLockNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    KX_IOC* data[KX_IOC_MAX_CHILDREN];
    for (uint32_t i = 0; i + 1 < members; ++i) {
        data[i] = stripe->Children[i];
    }
    for (uint32_t i = 0; i + 1 < members; ++i) {
        data[i]->Callback(data[i]);
    }
}

void KX_UncachedRMWStripeDoneGetLocksNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint64_t c = KX_R5NarrowToWindow(stripe, g);
    const uint32_t pieces = static_cast<uint32_t>(c / g.PerPiece);
    if (!KX_R5GetBuffersNVMe(stripe, g.Members * pieces, KX_UncachedRMWStripeDoneGetBuffersNVMe)) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_NO_MEMORY);
    }
}

void KX_UncachedRMWStripeDoneGetBuffersNVMe(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint64_t l = stripe->WorkLba;
    const uint64_t end = l + stripe->SectorCount;
    KX_SG_CHUNK* list = &stripe->NvmeChunk;
    uint32_t listIndex = 0;
    KX_IOC* reads[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        KX_R5TakeBuffersNVMe(stripe, x, x->SectorCount / g.PerPiece, &list, &listIndex);
        x->Status = KX_STATUS_SUCCESS;
        x->Flags = (x->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_READ;
        x->Callback = KX_UncachedRMWStripeDoneReadNVMe;
        x->CacheFlags &= ~KX_R5_CHILD_NOT_READ;
        const bool parity = i == g.Members - 1;
        const bool covered = !parity && x->WorkLba >= l && x->WorkLba + x->SectorCount <= end;
        if (parity || covered) {
            x->CacheFlags |= KX_R5_CHILD_NOT_READ;
            KX_R5Map(x);
            continue;
        }
        reads[count++] = x;
    }
    stripe->NvmeChunk.EntryCount = 0;
    if (KX_IsAbsent(stripe->Children[g.Members - 1])) {
        // No parity to keep: nothing needs reading, and the new data is written alone.
        stripe->CacheFlags |= KX_R5_STRIPE_NO_PARITY;
        KX_NoteMissing(stripe, g.Members - 1);
        KX_RMWMergeNVMe(stripe);
        return;
    }
    if (count == 0) {
        KX_RMWMergeNVMe(stripe);
        return;
    }
    KX_R5ExpectNVMe(stripe, count);
    KX_R5IssueNVMe(reads, count);
}

void KX_UncachedRMWStripeDoneReadNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    uint32_t failures = 0;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (KX_IsAbsent(x)) {
            // A member absent now stays missing for the write count as well.
            KX_NoteMissing(stripe, i);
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
            // Nothing is written: an aborted stripe is not a medium error to repair.
            KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_ABORTED);
            return;
        }
        KX_R5MemberFailureNVMe(x, "KX_UncachedRMWStripeDoneReadNVMe");
        if (KX_IsMedium(x->Status)) {
            x->CacheFlags |= KX_R5_CHILD_REWRITE;
        } else {
            KX_NoteMissing(stripe, i);
        }
        failures += 1;
        failed = i;
    }
    if (failures == 0) {
        KX_RMWMergeNVMe(stripe);
        return;
    }
    if (failures > 1) {
        KX_RMWRepairNVMe(stripe);
        return;
    }
    // One unit is missing: the rest of the stripe (the old parity and the units the write
    // covers) is read to rebuild it.
    stripe->FailedUnit = static_cast<uint16_t>(failed);
    KX_IOC* reads[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) == 0) {
            continue;
        }
        if (KX_IsAbsent(x)) {
            KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_UNRECOVERABLE);
            return;
        }
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_UncachedRMWStripeDoneRebuildReadNVMe;
        reads[count++] = x;
    }
    KX_R5ExpectNVMe(stripe, count);
    KX_R5IssueNVMe(reads, count);
}

void KX_UncachedRMWStripeDoneRebuildReadNVMe(KX_IOC* child)
{
    if (!KX_IsAbsent(child) && child->Status != KX_STATUS_SUCCESS) {
        KX_R5MemberFailureNVMe(child, "KX_UncachedRMWStripeDoneRebuildReadNVMe");
    }
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    // Every rebuild read counts: a failed or absent source would put garbage into the rebuilt
    // unit and from there into the parity.
    uint32_t status = KX_STATUS_SUCCESS;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->CacheFlags & KX_R5_CHILD_NOT_READ) == 0) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            status = KX_STATUS_ABORTED;
            break;
        }
        if (KX_IsAbsent(x) || x->Status != KX_STATUS_SUCCESS) {
            status = KX_STATUS_UNRECOVERABLE;
        }
    }
    if (status == KX_STATUS_UNRECOVERABLE) {
        // A second unit failed under the rebuild: what one XOR cannot rebuild, the sector walk
        // may.
        KX_RMWRepairNVMe(stripe);
        return;
    }
    if (status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(stripe, status);
        return;
    }
    KX_IOC* failed = stripe->Children[stripe->FailedUnit];
    uint32_t n = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if (i != stripe->FailedUnit) {
            failed->pSourceLists[n++] = &stripe->Children[i]->Chunk;
        }
    }
    KX_NVMeMove(stripe, &failed->Chunk, 0, failed->pSourceLists, n, failed->SectorCount,
                KX_XOR_OP_GENERATE);
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_IO_ERROR);
        return;
    }
    failed->Status = KX_STATUS_SUCCESS;
    failed->Flags &= ~KX_IOC_FLAG_ABSENT;
    KX_RMWMergeNVMe(stripe);
}

// Back from the sector walk. A sector lost on two members ends the stripe unwritten: parity
// computed over it would later rebuild whatever the buffer held as good data. Otherwise every
// child's buffers hold its unit's data and the parity of the stripe is computed afresh.
void KX_UncachedRMWStripeBBRDoneNVMe(KX_IOC* stripe)
{
    if ((stripe->BbrState & KX_R5_BBR_SECTOR_LOST) != 0) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_UNRECOVERABLE);
        return;
    }
    KX_RMWMergeNVMe(stripe);
}

namespace {

// Host copies into the data children the write touches.
void KX_RMWMergeNVMe(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint64_t l = stripe->WorkLba;
    KX_IOC* receivers[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        uint64_t first = 0;
        uint64_t last = 0;
        if (KX_RMWOverlap(stripe, x, &first, &last)) {
            x->CacheFlags &= ~KX_R5_CHILD_NO_NEW_DATA;
            receivers[count++] = x;
        } else {
            x->CacheFlags |= KX_R5_CHILD_NO_NEW_DATA;
        }
    }
    KX_R5ExpectNVMe(stripe, count);
    for (uint32_t k = 0; k < count; ++k) {
        KX_IOC* x = receivers[k];
        uint64_t first = 0;
        uint64_t last = 0;
        KX_RMWOverlap(stripe, x, &first, &last);
        const uint64_t into = (first - x->WorkLba) * g.SectorBytes;
        KX_SG_CHUNK* chunk = nullptr;
        uint32_t index = 0;
        uint32_t offset = 0;
        KX_R5HostCursor(stripe, (first - l) * g.SectorBytes, &chunk, &index, &offset);
        KX_R5CopyNVMe(x, &x->Chunk, static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE),
                      static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE), chunk, index, offset,
                      static_cast<uint32_t>(last - first), KX_UncachedRMWStripeDoneMemoryMoveNVMe);
    }
}

} // namespace

void KX_UncachedRMWStripeDoneMemoryMoveNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if (!KX_R5CopyStageDoneNVMe(child)) {
        return;
    }
    if ((stripe->CacheFlags & KX_R5_STRIPE_NO_PARITY) == 0 && !KX_R5GenerateParityNVMe(stripe)) {
        return;
    }
    KX_UncachedRMWStripeDoneXorNVMe(stripe);
}

void KX_UncachedRMWStripeDoneXorNVMe(KX_IOC* stripe)
{
    const uint32_t members = stripe->ChildCount;
    KX_IOC* all[KX_IOC_MAX_CHILDREN];
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        all[i] = x;
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_UncachedRMWStripeDoneWritesNVMe;
        x->Flags = (x->Flags & ~(KX_IOC_FLAG_READ | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_WRITE;
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = 0;
        // A unit without new data is written only to put its rebuilt sectors over a medium error.
        if ((x->CacheFlags & KX_R5_CHILD_NO_NEW_DATA) != 0 &&
            (x->CacheFlags & KX_R5_CHILD_REWRITE) == 0) {
            x->CacheFlags |= KX_R5_CHILD_NOT_READ;
            continue;
        }
        x->CacheFlags &= ~KX_R5_CHILD_NOT_READ;
        if ((stripe->CacheFlags & KX_R5_STRIPE_NO_PARITY) != 0 && i + 1 < members) {
            // Only the new data: the rest of the window was never read.
            uint64_t from = 0;
            uint64_t to = 0;
            KX_RMWOverlap(stripe, x, &from, &to);
            const uint64_t into = (from - x->WorkLba) * KX_SectorBytes(x->Flags);
            x->WorkLba = from;
            x->SectorCount = static_cast<uint32_t>(to - from);
            x->ChunkIndex = static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE);
            x->ChunkOffset = static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE);
        }
    }
    // The units not written complete first, without I/O; then the writes go out.
    KX_IOC* order[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if ((all[i]->CacheFlags & KX_R5_CHILD_NOT_READ) != 0) {
            order[count++] = all[i];
        }
    }
    const uint32_t skipped = count;
    for (uint32_t i = 0; i < members; ++i) {
        if ((all[i]->CacheFlags & KX_R5_CHILD_NOT_READ) == 0) {
            order[count++] = all[i];
        }
    }
    KX_R5ExpectNVMe(stripe, members);
    for (uint32_t k = 0; k < skipped; ++k) {
        order[k]->Callback(order[k]);
    }
    KX_R5IssueNVMe(&order[skipped], count - skipped);
}

void KX_UncachedRMWStripeDoneWritesNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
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
        if (KX_IsAbsent(x)) {
            KX_NoteMissing(stripe, i);
        } else if (x->Status == KX_STATUS_ABORTED) {
            aborted = true;
        } else if (x->Status != KX_STATUS_SUCCESS) {
            KX_Trace("FAIL at KX_UncachedRMWStripeDoneWritesNVMe() dev:%d blk:%d size:%d\n",
                     x->Device, static_cast<uint32_t>(x->WorkLba), x->SectorCount);
            KX_ReportMemberErrorNVMe(x);
            KX_NoteMissing(stripe, i);
        }
    }
    // Distinct members found missing or failing in any stage: one is carried by the parity,
    // two lose data.
    uint32_t missing = 0;
    for (uint32_t i = 0; i < members; ++i) {
        missing += (stripe->CachedRangeMask >> i) & 1u;
    }
    uint32_t status = KX_STATUS_SUCCESS;
    if (aborted) {
        status = KX_STATUS_ABORTED;
    } else if (missing > 1) {
        status = KX_STATUS_IO_ERROR;
    }
    KX_R5ReleaseStripeNVMe(stripe, status);
}
