// RAID5 degraded read (read rebuild): a read piece of a parity array whose member is absent, or
// whose member read failed, is rebuilt from the same sectors of every other member of its span.
// The piece gives up its buffers and its lock, takes the stripe's locks in the usual order
// (parity first, then the data units), reads the survivors, XORs the lost pieces back and then
// continues in the generic read path as if its own read had succeeded, holding its lock again
// and the rebuilt data in its own chunk.

#include "kx_cache_tag.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_ReadRebuildDoneGetIocs(KX_IOC* record);
void KX_ReadRebuildDoneGetParityLock(KX_IOC* child);
void KX_ReadRebuildDoneGetDataLocks(KX_IOC* child);
void KX_ReadRebuildDoneReserveBufferSpace(KX_IOC* record);
void KX_ReadRebuildDoneRead(KX_IOC* child);
void KX_ReadRebuildDoneXor(KX_IOC* record);
void KX_ReadRebuildDoneRewrite(KX_IOC* record);
void KX_ReadRebuildDoneRelock(KX_IOC* record);

namespace {

bool KX_TagDirty(const KX_CACHE_TAG* tag)
{
    for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.DirtyMask[i] != 0) {
            return true;
        }
    }
    return false;
}

bool KX_TagHolds(const KX_CACHE_TAG* tag, uint64_t address)
{
    for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.Buffer[i] == address) {
            return true;
        }
    }
    return false;
}

// The pieces the rebuild serves: from the piece of WorkLba to the piece of the read's last
// sector, inside the read's unit. A read that does not start on a piece is widened to it.
struct KX_REBUILD_RANGE {
    uint64_t Offset; // sectors from the unit's start to the first piece
    uint32_t Pieces;
};

KX_REBUILD_RANGE KX_RebuildRange(const KX_IOC* record, const KX_R5_GEOMETRY& g)
{
    KX_REBUILD_RANGE r{};
    const uint64_t in = record->WorkLba % g.Unit;
    r.Offset = in - in % g.PerPiece;
    uint64_t end = in + (record->SavedCount != 0 ? record->SavedCount : 1);
    end = end < g.Unit ? end : g.Unit;
    r.Pieces = static_cast<uint32_t>((end - r.Offset + g.PerPiece - 1) / g.PerPiece);
    return r;
}

// The read's own buffers go back: those its tag holds stay there, the others return to the
// pool. A clean tag loses its buffers too, since the member copy under them is in doubt.
void KX_GiveUpReadBuffers(KX_IOC* record, bool ownBuffers)
{
    KX_CACHE_TAG* tag = record->pTag;
    bool returned = false;
    for (uint32_t j = 0; j < KX_SG_CHUNK_ENTRIES; ++j) {
        const uint64_t address = record->Chunk.Entry[j].Address;
        if (ownBuffers && j < record->Chunk.EntryCount && address != 0 &&
            !KX_TagHolds(tag, address)) {
            KX_PushDataBuffer(address);
            returned = true;
        }
        record->Chunk.Entry[j].Address = 0;
        record->Chunk.Entry[j].Length = 0;
    }
    record->Chunk.EntryCount = 0;
    record->Chunk.pNext = nullptr;
    if (tag != nullptr && !KX_TagDirty(tag)) {
        KX_ReleaseTagBuffers(tag);
    } else if (returned) {
        KX_WakeDataMemoryWaiters();
    }
}

// The read takes the failed child's place in its tag's lock: owner, sharer chain and last
// holder, so that the generic path releases the lock it finds.
void KX_TakeOverLock(KX_IOC* record, KX_IOC* child)
{
    KX_CACHE_TAG* tag = child->pTag;
    record->pTag = tag;
    record->pTagChainPrev = child->pTagChainPrev;
    record->pTagChainNext = child->pTagChainNext;
    if (record->pTagChainPrev != nullptr) {
        record->pTagChainPrev->pTagChainNext = record;
    }
    if (record->pTagChainNext != nullptr) {
        record->pTagChainNext->pTagChainPrev = record;
    }
    if (tag != nullptr && tag->Owner == child) {
        tag->Owner = record;
    }
    if (tag != nullptr && tag->LastHolder == child) {
        tag->LastHolder = record;
    }
    child->pTag = nullptr;
    child->pTagChainPrev = nullptr;
    child->pTagChainNext = nullptr;
}

// Buffers a child took from its tag belong to the tag; the others go back to the pool.
void KX_ReturnChildBuffers(KX_IOC* child)
{
    if (child->FromTag == 0) {
        KX_R5ReturnBuffers(child);
        return;
    }
    for (uint32_t j = 0; j < KX_SG_CHUNK_ENTRIES; ++j) {
        child->Chunk.Entry[j].Address = 0;
        child->Chunk.Entry[j].Length = 0;
    }
    child->Chunk.EntryCount = 0;
}

// Continues the generic read path with the stage it came from. A line that became dirty while
// its lock was given up has its newer sectors merged over the rebuilt data first.
void KX_ContinueRead(KX_IOC* record)
{
    record->Callback = record->pCallerCallback;
    record->ChildrenCompletedIo = 0;
    record->ChildrenExpectedIo = 1;
    const bool merge = record->Callback == KX_GenericIoMergeDirtyData;
    if (merge || KX_TagDirty(record->pTag)) {
        // The rebuild worked on the read's own sectors, while the piece's member address and
        // buffers start at its first sub-block: the merge must reach every sub-block the
        // buffers cover, or a dirty sector in the last one is replaced by the rebuilt data.
        const uint32_t spb = KX_R5Geometry(record).PerPiece;
        const uint32_t lead =
            record->Lba % spb == 0 ? static_cast<uint32_t>(record->WorkLba % spb) : 0;
        record->SectorCount = record->SavedCount + lead;
    }
    if (KX_TagDirty(record->pTag) && !merge) {
        record->CachePolicy |= KX_CACHE_POLICY_MERGE_DIRTY;
        KX_GenericIoMergeDirtyData(record);
        return;
    }
    KX_ScheduleCallback(record);
}

} // namespace

void KX_StartReadRebuild(KX_IOC* record)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    record->FailedUnit = static_cast<uint16_t>((record->WorkLba / g.Unit) % (g.Members - 1));
    // A direct read has no buffers of its own: the rebuilt data lands in the piece's chunk and
    // the buffered transfer copies it to the caller.
    const bool direct = record->Callback == KX_GenericIoFinishIoUnbuffered;
    record->pCallerCallback = direct ? KX_GenericIoTransferBufferedReadData : record->Callback;
    const bool absent = (record->Flags & KX_IOC_FLAG_ABSENT) != 0;
    if (!absent && (record->Status == KX_STATUS_MEDIUM_ERROR ||
                    record->Status == KX_STATUS_MEDIUM_ERROR_BBR)) {
        KX_Trace("KX_StartReadRebuild() media error dev:0x%x blk:0x%x size:0x%x\n", record->Device,
                 static_cast<uint32_t>(record->Lba), record->SectorCount);
        // The rebuilt data is written back over the bad sectors before the read goes on.
        record->Flags |= KX_IOC_FLAG_REMAPPING;
    }
    KX_GiveUpReadBuffers(record, !direct);
    record->Flags &= ~KX_IOC_FLAG_ABSENT;
    record->Status = KX_STATUS_SUCCESS;
    // The stripe takes the parity lock before any data lock, and the read's own line is among
    // the data locks: the read never waits for a lock while it holds one.
    KX_UnlockCacheTag(record);
    record->Callback = KX_ReadRebuildDoneGetIocs;
    KX_AllocIocs(record, record->Children, g.Members);
}

void KX_ReadRebuildDoneGetIocs(KX_IOC* record)
{
    if (record->Status != KX_STATUS_SUCCESS || record->Children[0] == nullptr) {
        // No children: the read takes its lock back and goes on with the failure.
        record->Children[0] = record;
        record->ChildCount = 1;
        record->Status = KX_STATUS_NO_MEMORY;
        record->Callback = KX_ReadRebuildDoneRelock;
        KX_LockCacheTag(record);
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    const KX_REBUILD_RANGE r = KX_RebuildRange(record, g);
    const uint16_t failedUnit = record->FailedUnit;
    KX_R5SetupChildren(record, KX_ReadRebuildDoneGetParityLock, KX_ReadRebuildDoneGetDataLocks);
    record->FailedUnit = failedUnit;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* child = record->Children[i];
        child->WorkLba += r.Offset;
        child->SectorCount = r.Pieces * g.PerPiece;
        child->Flags = (child->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAPPING |
                                         KX_IOC_FLAG_INJECT_UNREADABLE)) |
                       KX_IOC_FLAG_READ;
    }
    record->PieceCount = r.Pieces;
    KX_LockCacheTag(record->Children[g.Members - 1]);
}

void KX_ReadRebuildDoneGetParityLock(KX_IOC* child)
{
    KX_IOC* record = child->pParent;
    if (KX_R5HoldForWriteHole(child, KX_ReadRebuildDoneGetIocs)) {
        return;
    }
    record->ChildrenExpectedIo = record->ChildCount - 1;
    record->ChildrenCompletedIo = 0;
    KX_StripeReadDoneGetParityLock(child);
}

void KX_ReadRebuildDoneGetDataLocks(KX_IOC* child)
{
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* record = child->pParent;
    const uint32_t n = record->ChildCount * record->PieceCount;
    if (KX_R5WaitForBuffersUnlocked(record, n, KX_ReadRebuildDoneGetIocs)) {
        return;
    }
    record->Callback = KX_ReadRebuildDoneReserveBufferSpace;
    KX_GetDataMemoryBlocking(record, &record->Children[record->ChildCount - 1]->Chunk, n, 0,
                             KX_ReadRebuildDoneReserveBufferSpace);
}

void KX_ReadRebuildDoneReserveBufferSpace(KX_IOC* record)
{
    const uint32_t members = record->ChildCount;
    if (record->Status != KX_STATUS_SUCCESS) {
        // No buffers: nothing is read, and the read ends with the refusal.
        record->ChildrenExpectedIo = 1;
        record->ChildrenCompletedIo = 0;
        KX_R5XorsInFlight += 1; // the final stage counts the XOR it ends
        KX_ReadRebuildDoneXor(record);
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    const uint32_t pieces = record->PieceCount;
    record->ChildrenExpectedIo = members;
    record->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* child = record->Children[i];
        const KX_CACHE_TAG* tag = child->pTag;
        const uint32_t first = static_cast<uint32_t>((child->WorkLba % g.Unit) / g.PerPiece);
        // A clean line that holds every sector of the child's pieces serves them without a
        // read; its buffers stay the tag's. Every other child reads into buffers of its own.
        bool fromTag = tag != nullptr && !KX_TagDirty(tag) && KX_TagRangeValid(child) != 0;
        for (uint32_t k = 0; k < KX_SG_CHUNK_ENTRIES; ++k) {
            const uint64_t own = fromTag && k < pieces ? tag->Image.Buffer[first + k] : 0;
            fromTag = fromTag && (k >= pieces || own != 0);
            child->Chunk.Entry[k].Address = own;
            child->Chunk.Entry[k].Length = own != 0 ? KX_DATA_BUFFER_SIZE : 0;
        }
        child->FromTag = fromTag ? 1 : 0;
        if (!fromTag) {
            for (uint32_t k = 0; k < KX_SG_CHUNK_ENTRIES; ++k) {
                child->Chunk.Entry[k].Address = 0;
                child->Chunk.Entry[k].Length = 0;
            }
        }
        child->Chunk.EntryCount = static_cast<uint8_t>(pieces);
        child->Chunk.pNext = nullptr;
        child->Chunk.Kind = KX_SG_KIND_POOL;
        child->Chunk.MemoryId = KX_DataMemoryId;
        if (!fromTag) {
            KX_FillBufferList(&child->Chunk, pieces, 0);
        }
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = 0;
        child->ChunkOffset = 0;
        child->Status = KX_STATUS_SUCCESS;
        child->Callback = KX_ReadRebuildDoneRead;
        KX_R5Map(child);
        if (fromTag) {
            child->Flags &= ~KX_IOC_FLAG_ABSENT;
        } else if (i == record->FailedUnit) {
            child->Flags |= KX_IOC_FLAG_ABSENT;
        }
    }
    // The read's own range bounds what a sector repair may report as lost.
    record->SectorCount = record->SavedCount;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* child = record->Children[i];
        if (child->FromTag != 0 || (child->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            KX_ScheduleCallback(child);
        } else {
            KX_DoBusIo(child);
        }
    }
}

void KX_ReadRebuildDoneRead(KX_IOC* child)
{
    static uint32_t injectionRow;
    const bool present = (child->Flags & KX_IOC_FLAG_ABSENT) == 0;
    if (present && child->FromTag == 0) {
        KX_ErrorInjectionPoint(child, KX_ReadRebuildDoneRead, &injectionRow);
        if (child->Status != KX_STATUS_SUCCESS) {
            KX_Trace("FAIL but continue rebuild KX_ReadRebuildDoneRead() dev:%d blk:%d size:%d\n",
                     child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
        }
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* record = child->pParent;
    const uint32_t members = record->ChildCount;
    // A survivor that failed for any reason has no data in its buffers: it counts as a failed
    // unit as much as a medium error does, or its unread buffer would be XORed in as data.
    uint32_t failures = 0;
    uint32_t failed = record->FailedUnit;
    bool aborted = false;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = record->Children[i];
        if (x->Status == KX_STATUS_ABORTED) {
            aborted = true;
        }
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0 || x->Status != KX_STATUS_SUCCESS) {
            failures += 1;
            failed = i;
        }
    }
    KX_R5XorsInFlight += 1;
    KX_R5RaiseMax(&KX_R5XorsInFlightMax, KX_R5XorsInFlight);
    record->Callback = KX_ReadRebuildDoneXor;
    if (aborted) {
        record->Status = KX_STATUS_ABORTED;
        KX_ScheduleCallback(record);
        return;
    }
    if (failures > 1) {
        KX_StartStripeBBR(record);
        return;
    }
    if (failures == 0 || failed != record->FailedUnit ||
        (record->BbrState & KX_BBR_STATE_UNRECOVERABLE) != 0) {
        // Nothing of the read's own unit is missing (its pieces came from the cache), or the
        // request already lost data: no XOR.
        KX_ScheduleCallback(record);
        return;
    }
    KX_IOC* f = record->Children[failed];
    uint32_t n = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if (i != failed) {
            f->pSourceLists[n++] = &record->Children[i]->Chunk;
        }
    }
    KX_XorList(record, &f->Chunk, 0, 0, f->pSourceLists, n, f->SectorCount, KX_XOR_OP_GENERATE);
}

void KX_ReadRebuildDoneXor(KX_IOC* record)
{
    KX_R5XorsInFlight -= 1;
    const uint32_t members = record->ChildCount;
    // The sector repair moves FailedUnit as it goes: the read's own unit is its WorkLba's.
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    record->FailedUnit = static_cast<uint16_t>((record->WorkLba / g.Unit) % (g.Members - 1));
    KX_IOC* f = record->Children[record->FailedUnit];
    uint32_t status = record->Status;
    if (status == KX_STATUS_SUCCESS && (record->BbrState & KX_BBR_STATE_UNRECOVERABLE) != 0) {
        status = KX_STATUS_UNRECOVERABLE;
    }
    if (status == KX_STATUS_ABORTED) {
        record->pParent->Status = KX_STATUS_ABORTED;
    }
    // The rebuilt pieces become the read's own buffers.
    for (uint32_t j = 0; j < KX_SG_CHUNK_ENTRIES; ++j) {
        record->Chunk.Entry[j] = f->Chunk.Entry[j];
        f->Chunk.Entry[j].Address = 0;
        f->Chunk.Entry[j].Length = 0;
    }
    record->Chunk.EntryCount = f->Chunk.EntryCount;
    record->Chunk.pNext = nullptr;
    record->Chunk.Kind = KX_SG_KIND_POOL;
    record->Chunk.MemoryId = KX_DataMemoryId;
    f->Chunk.EntryCount = 0;
    KX_TakeOverLock(record, f);
    // Only the sectors the read asked for are vouched for in the line: a sector the repair
    // could not rebuild next to them must never become valid.
    record->CachePolicy |= KX_CACHE_POLICY_HIT;
    if (status != KX_STATUS_SUCCESS) {
        KX_CACHE_TAG* tag = record->pTag;
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS && tag != nullptr; ++i) {
            tag->ValidMask[i] = tag->Image.DirtyMask[i];
        }
        if (tag != nullptr) {
            tag->Flags &= static_cast<uint16_t>(~KX_TAG_FAILED);
        }
    }
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = record->Children[i];
        if (x == f) {
            continue;
        }
        KX_ReturnChildBuffers(x);
        if (x->Status != KX_STATUS_SUCCESS && x->pTag != nullptr) {
            KX_CACHE_TAG* tag = x->pTag;
            for (uint32_t k = 0; k < KX_TAG_SUB_BLOCKS; ++k) {
                tag->ValidMask[k] = tag->Image.DirtyMask[k];
            }
        }
        KX_R5ReleaseChildTag(x);
    }
    for (uint32_t i = members; i-- > 0;) {
        KX_IOC* x = record->Children[i];
        record->Children[i] = nullptr;
        KX_FreeIoc(x);
    }
    record->Children[0] = record;
    record->ChildCount = 1;
    record->pCurrentChunk = &record->Chunk;
    record->ChunkIndex = 0;
    record->ChunkOffset = 0;
    record->Flags = (record->Flags & ~(KX_IOC_FLAG_ABSENT | KX_IOC_FLAG_WRITE)) | KX_IOC_FLAG_READ;
    record->Status = status;
    if (status != KX_STATUS_SUCCESS) {
        // The failure stands: the generic path must not start another rebuild for it.
        record->BbrState |= KX_BBR_STATE_TRIED;
        record->Flags &= ~KX_IOC_FLAG_REMAPPING;
        if (status == KX_STATUS_UNRECOVERABLE) {
            record->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
        }
    }
    if ((record->Flags & KX_IOC_FLAG_REMAPPING) != 0) {
        // After a medium error the rebuilt pieces are written over the bad sectors (the drive
        // reallocates them); the read resumes afterwards.
        // The pieces come from the range again: a sector repair counts its sectors in
        // PieceCount.
        const KX_REBUILD_RANGE r = KX_RebuildRange(record, g);
        record->SavedWorkLba = record->WorkLba;
        record->WorkLba -= record->WorkLba % g.PerPiece;
        record->SectorCount = r.Pieces * g.PerPiece;
        record->pRemapCallback = KX_ReadRebuildDoneRewrite;
        record->Callback = KX_GenericIoAttemptBBRFinishRead;
        KX_ScheduleCallback(record);
        return;
    }
    KX_ContinueRead(record);
}

void KX_ReadRebuildDoneRewrite(KX_IOC* record)
{
    record->WorkLba = record->SavedWorkLba;
    record->SectorCount = record->SavedCount;
    record->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
    record->Flags = (record->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAP_WRITE |
                                       KX_IOC_FLAG_INJECT_UNREADABLE)) |
                    KX_IOC_FLAG_READ;
    record->pCurrentChunk = &record->Chunk;
    record->ChunkIndex = 0;
    record->ChunkOffset = 0;
    // The rewrite's outcome does not change the data read: it was rebuilt.
    if (record->Status != KX_STATUS_UNRECOVERABLE) {
        record->Status = KX_STATUS_SUCCESS;
    } else {
        record->BbrState |= KX_BBR_STATE_TRIED;
    }
    KX_ContinueRead(record);
}

void KX_ReadRebuildDoneRelock(KX_IOC* record)
{
    record->Status = KX_STATUS_NO_MEMORY;
    record->BbrState |= KX_BBR_STATE_TRIED;
    record->Flags &= ~KX_IOC_FLAG_REMAPPING;
    KX_ContinueRead(record);
}
