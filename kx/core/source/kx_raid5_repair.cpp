// RAID5 medium-error repair of a stripe: when more than one unit of a stripe failed, the stripe
// is rebuilt sector by sector. Each sector is read from every member; one failed sector is
// rebuilt by XOR and written back over a medium error; a sector bad on two or more members is
// lost, and the stripe ends with 80 when a lost sector lies in the range it serves.

#include "kx_event_log.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_StripeBBRReadSector(KX_IOC* stripe);
void KX_StripeBBRDoneRead(KX_IOC* child);
void KX_StripeBBRWriteSector(KX_IOC* stripe);
void KX_StripeBBRDoneWrite(KX_IOC* child);

namespace {

constexpr uint16_t KX_EVENT_SECTOR_REWRITTEN = 1130;
constexpr uint16_t KX_EVENT_SECTOR_LBA = 1052;

void KX_BBRSetSector(KX_IOC* child, uint32_t k, uint32_t sectorBytes)
{
    const KX_BBR_SAVE_RECORD* save = child->pBbrSave;
    child->WorkLba = save->StartLba + k;
    child->SectorCount = 1;
    const uint64_t at = uint64_t{save->EntryIndex} * KX_DATA_BUFFER_SIZE + save->ByteOffset +
                        uint64_t{k} * sectorBytes;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = static_cast<uint32_t>(at / KX_DATA_BUFFER_SIZE);
    child->ChunkOffset = static_cast<uint32_t>(at % KX_DATA_BUFFER_SIZE);
}

// Back to the caller with the children's ranges as they were.
void KX_BBRFinish(KX_IOC* stripe)
{
    const KX_BBR_SAVE_RECORD* first = stripe->Children[0]->pBbrSave;
    if (first != nullptr && first->Unrecoverable != 0) {
        stripe->Status = KX_STATUS_UNRECOVERABLE;
    }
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
        child->Status =
            stripe->Status == KX_STATUS_SUCCESS ? KX_STATUS_SUCCESS : KX_STATUS_MEDIUM_ERROR;
        KX_R5Map(child);
        KX_FREE(save);
        child->pBbrSave = nullptr;
    }
    KX_ScheduleCallback(stripe);
}

} // namespace

// The caller has set the stripe's callback to its return stage; the children hold their ranges
// (all of one length) and buffers.
void KX_StartStripeBBR(KX_IOC* stripe)
{
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* child = stripe->Children[i];
        KX_BBR_SAVE_RECORD* save =
            static_cast<KX_BBR_SAVE_RECORD*>(KX_MALLOC(sizeof(KX_BBR_SAVE_RECORD)));
        if (save == nullptr) {
            // Without its records the repair cannot step the children back: it is refused and
            // the stripe reports its data lost rather than guessing.
            KX_Trace("KX_StartStripeBBR: no memory for the save records\n");
            stripe->Status = KX_STATUS_UNRECOVERABLE;
            KX_BBRFinish(stripe);
            return;
        }
        save->StartLba = child->WorkLba;
        save->SectorCount = child->SectorCount;
        save->EntryIndex = child->ChunkIndex;
        save->ByteOffset = child->ChunkOffset;
        save->StripeReturnCallback = stripe->Callback;
        save->Unrecoverable = 0;
        child->pBbrSave = save;
        child->Flags3 &= ~KX_IOC_FLAG3_BBR_CLEARED;
    }
    stripe->PieceCount = 0; // the sector being repaired
    stripe->Callback = KX_StripeBBRReadSector;
    KX_ScheduleCallback(stripe);
}

void KX_StripeBBRReadSector(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    stripe->ChildrenExpectedIo = stripe->ChildCount;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* child = stripe->Children[i];
        KX_BBRSetSector(child, stripe->PieceCount, g.SectorBytes);
        child->Status = KX_STATUS_SUCCESS;
        child->Flags = (child->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
        child->Callback = KX_StripeBBRDoneRead;
    }
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_R5Issue(stripe->Children[i]);
    }
}

void KX_StripeBBRDoneRead(KX_IOC* child)
{
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    uint32_t failures = 0;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0 || x->Status != KX_STATUS_SUCCESS) {
            failures += 1;
            failed = i;
        }
    }
    if (failures == 0) {
        KX_StripeBBRDoneWrite(stripe->Children[0]);
        return;
    }
    if (failures > 1) {
        // Lost on two members. It matters only when the stripe serves it: a data sector inside
        // the stripe's own range.
        for (uint32_t i = 0; i + 1 < stripe->ChildCount; ++i) {
            KX_IOC* x = stripe->Children[i];
            const bool bad = (x->Flags & KX_IOC_FLAG_ABSENT) != 0 || x->Status != KX_STATUS_SUCCESS;
            if (bad && x->WorkLba >= stripe->WorkLba &&
                x->WorkLba < stripe->WorkLba + stripe->SectorCount) {
                // The XOR of a later sector sets the stripe's status: the loss is kept apart.
                stripe->Children[0]->pBbrSave->Unrecoverable = 1;
                stripe->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
                stripe->pParent->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
            }
            x->Status = KX_STATUS_SUCCESS;
        }
        stripe->ChildrenExpectedIo = 1;
        stripe->ChildrenCompletedIo = 0;
        KX_StripeBBRDoneWrite(stripe->Children[0]);
        return;
    }
    KX_IOC* f = stripe->Children[failed];
    uint32_t n = 0;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        if (i != failed) {
            f->pSourceLists[n++] = &stripe->Children[i]->Chunk;
        }
    }
    stripe->FailedUnit = static_cast<uint16_t>(failed);
    stripe->Callback = KX_StripeBBRWriteSector;
    KX_XorList(stripe, &f->Chunk, f->ChunkIndex, f->ChunkOffset, f->pSourceLists, n, 1,
               KX_XOR_OP_GENERATE);
}

void KX_StripeBBRWriteSector(KX_IOC* stripe)
{
    KX_IOC* f = stripe->Children[stripe->FailedUnit];
    stripe->ChildrenExpectedIo = 1;
    stripe->ChildrenCompletedIo = 0;
    // Only a medium error is rewritten: the drive reallocates the sector. Another failure is
    // rebuilt in memory only.
    if ((f->Flags & KX_IOC_FLAG_ABSENT) == 0 && f->Status == KX_STATUS_MEDIUM_ERROR) {
        f->Status = KX_STATUS_SUCCESS;
        f->Flags = (f->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
        f->Callback = KX_StripeBBRDoneWrite;
        f->CacheFlags |= KX_R5_CHILD_REWRITE;
        KX_R5Issue(f);
        return;
    }
    f->Status = KX_STATUS_SUCCESS;
    KX_StripeBBRDoneWrite(f);
}

void KX_StripeBBRDoneWrite(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if ((child->CacheFlags & KX_R5_CHILD_REWRITE) != 0 && (child->Flags & KX_IOC_FLAG_WRITE) != 0) {
        child->CacheFlags &= ~KX_R5_CHILD_REWRITE;
        if (child->Status == KX_STATUS_SUCCESS) {
            KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_SECTOR_REWRITTEN,
                         child->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK, 0, 0, 0, 0, 0, 0,
                         0);
            KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_SECTOR_LBA,
                         static_cast<uint32_t>(child->WorkLba),
                         static_cast<uint32_t>(child->WorkLba >> 32), 0, 0, 0, 0, 0, 0);
        }
        child->Status = KX_STATUS_SUCCESS;
    }
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->Flags = (x->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
    }
    const KX_BBR_SAVE_RECORD* save = stripe->Children[0]->pBbrSave;
    stripe->PieceCount += 1;
    if (stripe->PieceCount < save->SectorCount) {
        stripe->Callback = KX_StripeBBRReadSector;
        KX_ScheduleCallback(stripe);
        return;
    }
    stripe->Callback = save->StripeReturnCallback;
    KX_BBRFinish(stripe);
}
