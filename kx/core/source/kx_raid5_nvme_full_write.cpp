// NVMe RAID5 full-stripe write: the host data of a whole data stripe is copied into fresh
// buffers, one unit per data child, the parity is computed from them and all members are
// written. Nothing is read. A copy that fails or is aborted ends the stripe before any member
// is written: data written under parity that was never computed would leave the stripe
// inconsistent on the members.

#include <atomic>

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

// Runs the stripe as a chain of callbacks: child requests, locks, buffers, host copies, parity,
// member writes, release. The stripe request carries the shared state, and the lock, copy and
// write completions meet at counted barriers that let the chain go on when the last one arrives.
// The expected count must be set before the work it counts is started. It is one per data child
// for the locks and copies, and includes the parity child for the writes.
void KX_StripeReadDoneGetParityLockNVMe(KX_IOC* child);
void KX_UncachedStripeWriteDoneGetIocsNVMe(KX_IOC* stripe);
void KX_UncachedStripeWriteDoneGetLocksNVMe(KX_IOC* child);
void KX_UncachedStripeWriteDoneGetBuffersNVMe(KX_IOC* stripe);
void KX_UncachedStripeWriteDoneMemoryTransferNVMe(KX_IOC* child);
void KX_UncachedStripeWriteDoneXorNVMe(KX_IOC* stripe);
void KX_UncachedStripeWriteWritesDoneNVMe(KX_IOC* child);

void KX_StartUncachedStripeWriteNVMe(KX_IOC* stripe)
{
    stripe->Callback = KX_UncachedStripeWriteDoneGetIocsNVMe;
    // The callback is stored first because this call is given no continuation of its own.
    KX_GetNVMeCoreIocs(stripe, stripe->Children, stripe->pLogicalDevice->second_count);
}

void KX_UncachedStripeWriteDoneGetIocsNVMe(KX_IOC* stripe)
{
    KX_R5SetupChildren(stripe, KX_StripeReadDoneGetParityLockNVMe,
                       KX_UncachedStripeWriteDoneGetLocksNVMe);
    KX_R5ExpectNVMe(stripe, stripe->ChildCount - 1);
    KX_StripeReadDoneGetParityLockNVMe(stripe->Children[stripe->ChildCount - 1]);
}

void KX_UncachedStripeWriteDoneGetLocksNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    // Buffers needed per member, both sizes being in sectors; the division drops a remainder, so a
    // unit must be a whole number of pieces. With a unit of 128 and pieces of 32, four members
    // need 4 * 4 = 16 buffers.
    const uint32_t pieces = static_cast<uint32_t>(g.Unit / g.PerPiece);
    if (!KX_R5GetBuffersNVMe(stripe, g.Members * pieces,
                             KX_UncachedStripeWriteDoneGetBuffersNVMe)) {
        // A refused grant ends the stripe here, before any host data is copied or any member
        // written.
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_NO_MEMORY);
    }
}

void KX_UncachedStripeWriteDoneGetBuffersNVMe(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint32_t pieces = static_cast<uint32_t>(g.Unit / g.PerPiece);
    KX_SG_CHUNK* list = &stripe->NvmeChunk;
    uint32_t listIndex = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        // The list position is passed by address and carried across the loop, so each child,
        // parity included, continues where the one before stopped.
        KX_R5TakeBuffersNVMe(stripe, stripe->Children[i], pieces, &list, &listIndex);
    }
    // The children hold these buffers now, so the stripe must stop listing them.
    stripe->NvmeChunk.EntryCount = 0;
    KX_IOC* data[KX_IOC_MAX_CHILDREN];
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        data[i] = stripe->Children[i];
    }
    // A copy may finish while the loop is still starting others; with the full count set, the
    // stage cannot end before the last copy is issued.
    KX_R5ExpectNVMe(stripe, g.Members - 1);
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        KX_IOC* x = data[i];
        KX_SG_CHUNK* chunk = nullptr;
        uint32_t index = 0;
        uint32_t offset = 0;
        // Data child i starts i units into the host data: with 128 sectors of 512 bytes, child 2
        // starts at byte 131072. The product is widened to 64 bits first.
        KX_R5HostCursor(stripe, uint64_t{i} * g.Unit * g.SectorBytes, &chunk, &index, &offset);
        KX_R5CopyNVMe(x, &x->Chunk, 0, 0, chunk, index, offset, static_cast<uint32_t>(g.Unit),
                      KX_UncachedStripeWriteDoneMemoryTransferNVMe);
    }
}

void KX_UncachedStripeWriteDoneMemoryTransferNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if (!KX_R5CopyStageDoneNVMe(child)) {
        return;
    }
    if (!KX_R5GenerateParityNVMe(stripe)) {
        return;
    }
    KX_UncachedStripeWriteDoneXorNVMe(stripe);
}

void KX_UncachedStripeWriteDoneXorNVMe(KX_IOC* stripe)
{
    const uint32_t members = stripe->ChildCount;
    KX_IOC* all[KX_IOC_MAX_CHILDREN];
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        all[i] = x;
        // Cleared so that the completion stage judges the write alone, not an earlier step.
        x->Status = KX_STATUS_SUCCESS;
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = 0;
        x->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
        // A stale absent flag would be counted as a failed member once the writes complete.
        x->Flags = (x->Flags & ~(KX_IOC_FLAG_READ | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_WRITE;
        x->Callback = KX_UncachedStripeWriteWritesDoneNVMe;
    }
    KX_R5ExpectNVMe(stripe, members);
    KX_R5IssueNVMe(all, members);
}

void KX_UncachedStripeWriteWritesDoneNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    uint32_t failures = 0;
    bool aborted = false;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        // An absent member uses up the one loss that parity can cover, but has no error to report.
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            failures += 1;
            continue;
        }
        if (x->Status == KX_STATUS_SUCCESS) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            aborted = true;
        } else {
            KX_Trace("FAIL at KX_UncachedStripeWriteWritesDone() dev:%d blk:%d size:%d\n",
                     x->Device, static_cast<uint32_t>(x->WorkLba), x->SectorCount);
            KX_ReportMemberErrorNVMe(x);
        }
        failures += 1;
    }
    uint32_t status = KX_STATUS_SUCCESS;
    // An abort outranks the failure count. Otherwise one absent member alone still gives success,
    // while one absent and one failed make 2 and give an I/O error.
    if (aborted) {
        status = KX_STATUS_ABORTED;
    } else if (failures > 1) {
        status = KX_STATUS_IO_ERROR;
    }
    KX_R5ReleaseStripeNVMe(stripe, status);
}
