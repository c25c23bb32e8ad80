// NVMe RAID5 medium-error repair of a stripe: when more than one unit of a stripe could not be
// read, no whole-unit XOR can rebuild it, so the stripe is walked sector by sector. Each sector
// is read from every member; a sector that failed on one member is rebuilt by XOR into that
// child's buffer and, after a medium error, written back so that the drive reassigns it; a
// sector that failed on two or more members is lost. It runs on the caller's stripe IOC and
// children, in the ranges and buffers of the caller's last reads, and returns to the stage the
// caller left in the stripe's Callback with every child's range as it was.
//
// The sector loop runs on whichever processor completes a sector. The issuer and the last
// completion of a sector meet in one interlocked word: when the sector ends before its issuer
// has returned, the issuer goes on with the next one, so that a run of sectors that complete
// inline (absent members) never deepens the stack.

#include <atomic>

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_StripeBBRReadSectorNVMe(KX_IOC* stripe);
void KX_StripeBBRDoneReadNVMe(KX_IOC* child);
void KX_StripeBBRWriteSectorNVMe(KX_IOC* stripe, KX_IOC* failed);
void KX_StripeBBRDoneWriteNVMe(KX_IOC* child);

namespace {

// Sector-loop hand-off, in child 0's save record.
constexpr uint32_t KX_BBR_LOOP_IDLE = 0;    // the issuer has returned: the completion goes on
constexpr uint32_t KX_BBR_LOOP_RUNNING = 1; // the issuer is still issuing the sector
constexpr uint32_t KX_BBR_LOOP_AGAIN = 2;   // the sector ended under its issuer

// The sector being repaired lives in child 0's record, so that every field of the caller's
// stripe IOC is as it left it when the repair returns.
uint32_t& KX_BBRSector(KX_IOC* stripe)
{
    return stripe->Children[0]->pBbrSave->Sector;
}

std::atomic_ref<uint32_t> Loop(KX_IOC* stripe)
{
    return std::atomic_ref<uint32_t>(stripe->Children[0]->pBbrSave->SectorLoop);
}

bool KX_BBRFailed(const KX_IOC* child)
{
    return (child->Flags & KX_IOC_FLAG_ABSENT) != 0 || child->Status != KX_STATUS_SUCCESS;
}

// Byte position of sector k in a child's buffers (all 16 KB entries).
uint32_t KX_BBROffset(const KX_IOC* child, uint32_t k, uint32_t sectorBytes)
{
    const KX_BBR_SAVE_RECORD* save = child->pBbrSave;
    return save->EntryIndex * KX_DATA_BUFFER_SIZE + save->ByteOffset + k * sectorBytes;
}

void KX_BBRSetSectorNVMe(KX_IOC* child, uint32_t k, uint32_t sectorBytes)
{
    const uint32_t at = KX_BBROffset(child, k, sectorBytes);
    child->WorkLba = child->pBbrSave->StartLba + k;
    child->SectorCount = 1;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = at / KX_DATA_BUFFER_SIZE;
    child->ChunkOffset = at % KX_DATA_BUFFER_SIZE;
    child->Flags = (child->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
}

// The failed child's current sector := the XOR of the same sector of the other children, at
// once on this processor. The position is the child's cursor, which every source shares.
uint32_t KX_BBRXorSectorNVMe(KX_IOC* failed, uint32_t sources)
{
    KX_XOR_REQUEST* args = &failed->ServiceArgs;
    args->pDestination = &failed->Chunk;
    args->Index = failed->ChunkIndex;
    args->Offset = failed->ChunkOffset;
    args->pSources = failed->pSourceLists;
    args->SourceIndex = 0;
    args->SourceOffset = 0;
    args->Count = sources;
    args->Sectors = 1;
    args->Operation = KX_XOR_OP_GENERATE;
    failed->pServiceArgs = args;
    failed->pParkedCallback = failed->Callback;
    failed->Callback = KX_BusIoDoneNVMe;
    KX_OsXorListNVMe(failed);
    return failed->Status;
}

// Back to the caller with the children's ranges, member addresses and cursors as they were.
// Children that answered a medium error end with 37 only when a sector was lost: otherwise
// their buffers now hold good data.
void KX_BBRFinishNVMe(KX_IOC* stripe)
{
    KX_IOC_CALLBACK back = stripe->Children[0]->pBbrSave != nullptr
                               ? stripe->Children[0]->pBbrSave->StripeReturnCallback
                               : stripe->Callback;
    const bool lost = (stripe->BbrState & KX_R5_BBR_SECTOR_LOST) != 0;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* child = stripe->Children[i];
        KX_BBR_SAVE_RECORD* save = child->pBbrSave;
        if (save == nullptr) {
            continue;
        }
        child->WorkLba = save->StartLba;
        child->SectorCount = save->SectorCount;
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = save->EntryIndex;
        child->ChunkOffset = save->ByteOffset;
        child->Flags =
            (child->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_READ;
        child->Status = lost ? KX_STATUS_MEDIUM_ERROR : KX_STATUS_SUCCESS;
        KX_R5Map(child);
        KX_PoolFreeLocked(save);
        child->pBbrSave = nullptr;
    }
    stripe->Callback = back;
    stripe->Callback(stripe);
}

// Owner of the loop: issues sector after sector until one is left in flight or all are done.
void KX_BBRRunNVMe(KX_IOC* stripe)
{
    for (;;) {
        if (KX_BBRSector(stripe) >= stripe->Children[0]->pBbrSave->SectorCount) {
            KX_BBRFinishNVMe(stripe);
            return;
        }
        Loop(stripe).store(KX_BBR_LOOP_RUNNING, std::memory_order_release);
        KX_StripeBBRReadSectorNVMe(stripe);
        uint32_t running = KX_BBR_LOOP_RUNNING;
        if (Loop(stripe).compare_exchange_strong(running, KX_BBR_LOOP_IDLE,
                                                 std::memory_order_acq_rel)) {
            return; // the sector's last completion goes on
        }
    }
}

// The current sector is done: the next one is issued by whoever owns the loop now.
void KX_BBRSectorEndNVMe(KX_IOC* stripe)
{
    KX_BBRSector(stripe) += 1;
    uint32_t running = KX_BBR_LOOP_RUNNING;
    if (Loop(stripe).compare_exchange_strong(running, KX_BBR_LOOP_AGAIN,
                                             std::memory_order_acq_rel)) {
        return; // the issuer has not returned yet and goes on itself
    }
    KX_BBRRunNVMe(stripe);
}

} // namespace

// The caller has set the stripe's Callback to its return stage; the children hold their ranges
// (all of one length, at one offset of their buffers) and their buffers.
void KX_StartStripeBBRNVMe(KX_IOC* stripe)
{
    stripe->BbrState &= static_cast<uint8_t>(~(KX_R5_BBR_SECTOR_LOST | KX_BBR_STATE_UNRECOVERABLE));
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        stripe->Children[i]->pBbrSave = nullptr;
    }
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* child = stripe->Children[i];
        auto* save =
            static_cast<KX_BBR_SAVE_RECORD*>(KX_PoolAllocLocked(sizeof(KX_BBR_SAVE_RECORD)));
        if (save == nullptr) {
            // Without its records the repair cannot step the children back: the stripe reports
            // its data lost rather than guessing.
            KX_Trace("KX_StartStripeBBRNVMe: no memory for the save records\n");
            stripe->BbrState |= KX_R5_BBR_SECTOR_LOST | KX_BBR_STATE_UNRECOVERABLE;
            KX_BBRFinishNVMe(stripe);
            return;
        }
        save->StartLba = child->WorkLba;
        save->SectorCount = child->SectorCount;
        save->EntryIndex = child->ChunkIndex;
        save->ByteOffset = child->ChunkOffset;
        save->StripeReturnCallback = stripe->Callback;
        save->Unrecoverable = 0;
        save->SectorLoop = KX_BBR_LOOP_IDLE;
        save->Sector = 0;
        child->pBbrSave = save;
        child->Flags3 &= ~KX_IOC_FLAG3_BBR_CLEARED;
    }
    KX_BBRRunNVMe(stripe);
}

void KX_StripeBBRReadSectorNVMe(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint32_t members = stripe->ChildCount;
    KX_IOC* all[KX_IOC_MAX_CHILDREN];
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* child = stripe->Children[i];
        all[i] = child;
        KX_BBRSetSectorNVMe(child, KX_BBRSector(stripe), g.SectorBytes);
        child->Status = KX_STATUS_SUCCESS;
        child->Callback = KX_StripeBBRDoneReadNVMe;
    }
    KX_R5ExpectNVMe(stripe, members);
    KX_R5IssueNVMe(all, members);
}

void KX_StripeBBRDoneReadNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    uint32_t failures = 0;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if (KX_BBRFailed(stripe->Children[i])) {
            failures += 1;
            failed = i;
        }
    }
    if (failures == 0) {
        KX_BBRSectorEndNVMe(stripe);
        return;
    }
    if (failures > 1) {
        // Lost on two members. The stripe's own range (what its request reads) is served only
        // when a lost data sector lies in it; any lost sector keeps a writer from computing
        // parity over it.
        stripe->BbrState |= KX_R5_BBR_SECTOR_LOST;
        for (uint32_t i = 0; i + 1 < members; ++i) {
            const KX_IOC* x = stripe->Children[i];
            if (KX_BBRFailed(x) && x->WorkLba >= stripe->WorkLba &&
                x->WorkLba < stripe->WorkLba + stripe->SectorCount) {
                stripe->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
            }
        }
        KX_BBRSectorEndNVMe(stripe);
        return;
    }
    KX_IOC* f = stripe->Children[failed];
    const uint32_t failedStatus = (f->Flags & KX_IOC_FLAG_ABSENT) != 0 ? 0 : f->Status;
    uint32_t n = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if (i != failed) {
            f->pSourceLists[n++] = &stripe->Children[i]->Chunk;
        }
    }
    if (KX_BBRXorSectorNVMe(f, n) != KX_STATUS_SUCCESS) {
        // Not rebuilt: the sector counts as lost.
        stripe->BbrState |= KX_R5_BBR_SECTOR_LOST | KX_BBR_STATE_UNRECOVERABLE;
        KX_BBRSectorEndNVMe(stripe);
        return;
    }
    f->Status = failedStatus;
    KX_StripeBBRWriteSectorNVMe(stripe, f);
}

// Only a medium error is rewritten (the drive reassigns the sector); a sector that failed for
// another reason, or on an absent member, is rebuilt in memory only.
void KX_StripeBBRWriteSectorNVMe(KX_IOC* stripe, KX_IOC* failed)
{
    if (!KX_IsMedium(failed->Status)) {
        failed->Status = KX_STATUS_SUCCESS;
        KX_BBRSectorEndNVMe(stripe);
        return;
    }
    failed->Status = KX_STATUS_SUCCESS;
    failed->Flags = (failed->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
    failed->Callback = KX_StripeBBRDoneWriteNVMe;
    KX_R5ExpectNVMe(stripe, 1);
    KX_IOC* list[1] = {failed};
    KX_R5IssueNVMe(list, 1);
}

void KX_StripeBBRDoneWriteNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    // No rewrite event: the event log belongs to the serialised path, and this runs beside it
    // on any processor. The data in the buffer is good either way; a rewrite that fails leaves
    // the sector bad on the drive, which a later read repairs again.
    child->Status = KX_STATUS_SUCCESS;
    child->Flags = (child->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
    KX_BBRSectorEndNVMe(stripe);
}
