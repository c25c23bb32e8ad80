// The buffered routes of the generic machines: a piece's data moves between the caller's
// buffers and the 16 KB buffers of its cache tag. Reads are served from the tag when it holds
// the sectors, otherwise read from the member into the tag's buffers (and overlaid with the
// line's dirty sectors) before the copy to the caller. Writes are copied into the tag's
// buffers and either acknowledged from there (write-back: the tag's NV image is the commit
// point) or written to every copy first (write-through).
#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_task_services.h"
#include "kx_tunables.h"

namespace {

uint32_t KX_Spb(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4 : 32;
}

// The four masks ORed without a branch each: these run on every line a request releases.
bool KX_AnyDirty(const KX_CACHE_TAG* tag)
{
    uint32_t any = 0;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        any |= tag->Image.DirtyMask[i];
    }
    return any != 0;
}

bool KX_AnyValid(const KX_CACHE_TAG* tag)
{
    uint32_t any = 0;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        any |= tag->ValidMask[i];
    }
    return any != 0;
}

// A medium error on a device with redundancy is repaired, not held against the member.
bool KX_Redundant(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->RaidClass == KX_RAID_CLASS_MIRROR || device->RaidClass == KX_RAID_CLASS_PARITY;
}

// A parity piece whose member read failed is rebuilt from its span; one that failed for want
// of buffers, or was aborted, is not.
bool KX_RebuildsFromParity(const KX_IOC* record)
{
    const uint32_t status = record->Status;
    return record->pLogicalDevice->RaidClass == KX_RAID_CLASS_PARITY &&
           status != KX_STATUS_ABORTED && status != KX_STATUS_NO_MEMORY &&
           status != KX_STATUS_BUFFER_TOO_SMALL;
}

void KX_RaiseCopies()
{
    KX_GenericStats.BufferedCopies += 1;
    if (KX_GenericStats.BufferedCopies > KX_GenericStats.MostBufferedCopies) {
        KX_GenericStats.MostBufferedCopies = KX_GenericStats.BufferedCopies;
    }
}

// Buffers in the piece's chunk that the tag does not hold go back to the pool.
void KX_ReturnForeignBuffers(KX_IOC* record)
{
    const KX_CACHE_TAG* tag = record->pTag;
    bool returned = false;
    for (uint32_t j = 0; j < KX_SG_CHUNK_ENTRIES && j < record->Chunk.EntryCount; ++j) {
        const uint64_t address = record->Chunk.Entry[j].Address;
        bool held = false;
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS && tag != nullptr; ++i) {
            held = held || tag->Image.Buffer[i] == address;
        }
        if (address != 0 && !held) {
            KX_PushDataBuffer(address);
            returned = true;
        }
        record->Chunk.Entry[j].Address = 0;
        record->Chunk.Entry[j].Length = 0;
    }
    if (returned) {
        KX_WakeDataMemoryWaiters();
    }
}

// The piece's data, from its cursor on, lies in whole 16 KB buffers, one per sub-block it
// covers: the dirty overlay addresses them by sub-block.
bool KX_WholeBuffersFrom(const KX_IOC* record)
{
    const uint32_t spb = KX_Spb(record);
    const uint64_t span = (record->SectorCount - 1 + record->WorkLba % spb + spb) / spb;
    const KX_SG_CHUNK* chunk = record->pCurrentChunk;
    uint32_t j = record->ChunkIndex;
    for (uint64_t n = 0; n < span; ++n) {
        if (chunk == nullptr || j >= chunk->EntryCount ||
            chunk->Entry[j].Length < KX_DATA_BUFFER_SIZE) {
            return false;
        }
        j += 1;
        if (j >= KX_SG_CHUNK_ENTRIES) {
            j = 0;
            chunk = chunk->pNext;
        }
    }
    return true;
}

} // namespace

void KX_PlaceLine(KX_IOC* record, bool dropAlways)
{
    KX_CACHE_TAG* tag = record->pTag;
    if (tag == nullptr) {
        return;
    }
    if (tag->FirstWaiter != nullptr || tag->Owner != record || record->pTagChainNext != nullptr) {
        KX_UnlockCacheTag(record);
        return;
    }
    tag->Owner = nullptr;
    tag->LastHolder = nullptr;
    record->pTag = nullptr;
    if (KX_AnyDirty(tag)) {
        KX_AddTagToDirtyLru(tag);
    } else if (dropAlways || KX_pTagWaitingQueueHead != nullptr) {
        KX_ReleaseTagBuffers(tag);
        KX_UnhashTag(tag);
        KX_FreeTag(tag);
    } else if (pDataMemoryWaitingQueueHead != nullptr || !KX_AnyValid(tag)) {
        KX_ReleaseTagBuffers(tag);
        KX_MoveTagToGhostLru(tag);
    } else {
        KX_AddTagToCleanLru(tag);
    }
}

namespace {

void KX_PieceDone(KX_IOC* record)
{
    KX_IOC* parent = record->pParent;
    KX_RemoveActiveIoc(record);
    for (uint32_t j = 0; j < KX_SG_CHUNK_ENTRIES; ++j) {
        record->Chunk.Entry[j].Address = 0;
    }
    KX_FreeIocFamily(record);
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        KX_ScheduleCallback(parent);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Reads

void KX_GenericIoBufferedReadGetBuffersDone(KX_IOC* record)
{
    record->Callback = (record->CachePolicy & KX_CACHE_POLICY_MERGE_DIRTY) != 0
                           ? KX_GenericIoMergeDirtyData
                           : KX_GenericIoTransferBufferedReadData;
    record->pCurrentChunk = &record->Chunk;
    record->ChunkIndex = 0;
    record->ChunkOffset = 0;
    if (record->Status != KX_STATUS_SUCCESS) {
        // The buffers were refused: nothing can be read.
        KX_ScheduleCallback(record);
        return;
    }
    const bool absent = (record->Flags & KX_IOC_FLAG_ABSENT) != 0;
    if (!absent && record->Status != KX_STATUS_MEDIUM_ERROR) {
        KX_DoBusIo(record);
        return;
    }
    if (record->pLogicalDevice->RaidClass == KX_RAID_CLASS_PARITY) {
        KX_StartReadRebuild(record);
        return;
    }
    if (absent) {
        record->Status = KX_STATUS_IO_ERROR;
    }
    KX_ScheduleCallback(record);
}

void KX_GenericIoMergeDirtyData(KX_IOC* record)
{
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(record, KX_GenericIoMergeDirtyData, &injectionRow);
    if (record->Status != KX_STATUS_SUCCESS && record->BbrState == 0 &&
        (record->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_Trace("FAIL at KX_GenericIoMergeDirtyData(ioc:0x%08x) dev:%d blk:%d size:%d\n", record,
                 record->Device, static_cast<uint32_t>(record->WorkLba), record->SectorCount);
        const KX_CORE_LOGICAL_DEVICE* device = record->pLogicalDevice;
        const bool medium = record->Status == KX_STATUS_MEDIUM_ERROR ||
                            record->Status == KX_STATUS_MEDIUM_ERROR_BBR;
        if (!medium || !KX_Redundant(device)) {
            KX_HandleMemberError(record);
        }
        if (device->RaidClass == KX_RAID_CLASS_MIRROR &&
            KX_MirrorRetryRead(record, KX_GenericIoMergeDirtyData)) {
            return;
        }
        if (KX_RebuildsFromParity(record)) {
            KX_Trace(
                "KX_GenericIoMergeDirtyData(READ) REMAPPED media error dev:%d blk:%d size:%d\n",
                record->Device, static_cast<uint32_t>(record->Lba), record->SectorCount);
            KX_StartReadRebuild(record);
            return;
        }
    }
    // The merge keeps the status; the transfer meets the failure.
    record->Callback = KX_GenericIoTransferBufferedReadData;
    KX_MergeDirtyTag(record);
}

void KX_GenericIoTransferBufferedReadData(KX_IOC* record)
{
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(record, KX_GenericIoTransferBufferedReadData, &injectionRow);
    KX_CORE_LOGICAL_DEVICE* device = record->pLogicalDevice;
    if (record->Status != KX_STATUS_SUCCESS && record->BbrState == 0 &&
        (record->Flags & KX_IOC_FLAG_ABSENT) == 0 &&
        (record->CachePolicy & KX_CACHE_POLICY_MERGE_DIRTY) == 0) {
        KX_Trace("FAIL at KX_GenericIoTransferBufferedReadData() dev:%d blk:%d size:%d\n",
                 record->Device, static_cast<uint32_t>(record->WorkLba), record->SectorCount);
        const bool medium = record->Status == KX_STATUS_MEDIUM_ERROR ||
                            record->Status == KX_STATUS_MEDIUM_ERROR_BBR;
        if (!medium || !KX_Redundant(device)) {
            KX_HandleMemberError(record);
        }
        if (device->RaidClass == KX_RAID_CLASS_MIRROR &&
            KX_MirrorRetryRead(record, KX_GenericIoTransferBufferedReadData)) {
            return;
        }
        if (KX_RebuildsFromParity(record)) {
            KX_StartReadRebuild(record);
            return;
        }
    }
    if (record->BbrState != 0 && record->Status == KX_STATUS_MEDIUM_ERROR_BBR) {
        record->Status = KX_STATUS_MEDIUM_ERROR;
    }
    record->Callback = KX_GenericIoFinishIoBufferedRead;
    record->SectorCount = record->SavedCount;
    record->pCurrentChunk = record->pSavedChunk;
    record->ChunkIndex = record->SavedIndex;
    record->ChunkOffset = record->SavedOffset;
    KX_RaiseCopies();
    if (record->Status != KX_STATUS_SUCCESS || (record->Flags & KX_IOC_FLAG_READ_AHEAD) != 0) {
        KX_GenericIoFinishIoBufferedRead(record);
        return;
    }
    const uint32_t spb = KX_Spb(record);
    KX_SetStripeSpan(record);
    KX_MemMoveListOrdered(
        record, record->pCurrentChunk, record->ChunkIndex, record->ChunkOffset, &record->Chunk, 0,
        (static_cast<uint32_t>(record->WorkLba) & (spb - 1)) * KX_SectorBytes(record->Flags),
        record->SectorCount);
}

void KX_GenericIoFinishIoBufferedRead(KX_IOC* record)
{
    KX_GenericStats.BufferedCopies -= 1;
    KX_IOC* parent = record->pParent;
    KX_CACHE_TAG* tag = record->pTag;
    parent->ChildrenCompletedIo += 1;
    if (record->Status != KX_STATUS_SUCCESS) {
        parent->Status = record->Status;
        // Nothing read is kept; the line keeps only its dirty sectors.
        KX_ReturnForeignBuffers(record);
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
            tag->ValidMask[i] = tag->Image.DirtyMask[i];
        }
    } else if ((record->CachePolicy & KX_CACHE_POLICY_HIT) != 0) {
        // Usually the line's own buffers, so nothing changes; a degraded RAID5 read hands its
        // rebuilt buffers over here, after the dirty merge, vouching only for the asked sectors.
        KX_TagSetBuffersValid(record);
    } else {
        KX_TagSetBuffers(record);
    }
    // An NVMe array keeps no line past its piece (KX_DeviceCachePolicy).
    KX_PlaceLine(record, KX_IsNvmeArray(record->DeviceKey.Internal));
    KX_PieceDone(record);
}

// ---------------------------------------------------------------------------------------
// Writes

void KX_GenericIoStartBufferedWrite(KX_IOC* record)
{
    if (record->Status != KX_STATUS_SUCCESS) {
        // No buffers for the piece: it fails without touching the line.
        KX_IOC* parent = record->pParent;
        parent->Status = record->Status;
        parent->ChildrenCompletedIo += 1;
        KX_ReturnForeignBuffers(record);
        KX_PlaceLine(record, false);
        KX_PieceDone(record);
        return;
    }
    if ((record->Flags3 & KX_IOC_FLAG3_TASK_INTERNAL) != 0 && record->pTag != nullptr &&
        KX_AnyDirty(record->pTag)) {
        // A task's write carries what it read from the members, and the line's dirty sectors
        // are newer than that: they are laid over the task's data first, so that the copy into
        // the line keeps them. The overlay goes by whole buffers, so the task's data must start
        // where the line's buffer does; a write that does not is refused untouched.
        const uint64_t line = uint64_t{KX_Spb(record)} * KX_TAG_SUB_BLOCKS;
        const uint32_t at = (static_cast<uint32_t>(record->WorkLba) & (KX_Spb(record) - 1)) *
                            KX_SectorBytes(record->Flags);
        if (record->ChunkOffset != at || record->Lba % line != record->WorkLba % line ||
            !KX_WholeBuffersFrom(record)) {
            KX_IOC* parent = record->pParent;
            parent->Status = KX_STATUS_IO_ERROR;
            parent->ChildrenCompletedIo += 1;
            KX_ReturnForeignBuffers(record);
            // The line keeps only its dirty sectors: buffers given it for the piece hold nothing.
            for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
                record->pTag->ValidMask[i] = record->pTag->Image.DirtyMask[i];
            }
            KX_PlaceLine(record, false);
            KX_PieceDone(record);
            return;
        }
        record->BbrState = 0;
        record->Callback = KX_GenericIoTaskWriteMerged;
        KX_MergeDirtyTag(record);
        return;
    }
    KX_GenericIoCopyBufferedWrite(record);
}

void KX_GenericIoTaskWriteMerged(KX_IOC* record)
{
    // The merge marks a piece it found nothing to overlay in; the write's stages start clear.
    record->BbrState = 0;
    KX_GenericIoCopyBufferedWrite(record);
}

void KX_GenericIoCopyBufferedWrite(KX_IOC* record)
{
    record->Callback = (record->CachePolicy & KX_CACHE_POLICY_WRITE_BACK) != 0
                           ? KX_GenericIoFinishIoCachedWrite
                           : KX_GenericIoWriteDataBuffered;
    KX_RaiseCopies();
    KX_SetStripeSpan(record);
    const uint32_t spb = KX_Spb(record);
    KX_MemMoveListOrdered(
        record, &record->Chunk, 0,
        (static_cast<uint32_t>(record->WorkLba) & (spb - 1)) * KX_SectorBytes(record->Flags),
        record->pCurrentChunk, record->ChunkIndex, record->ChunkOffset, record->SectorCount);
}

void KX_GenericIoWriteDataBuffered(KX_IOC* record)
{
    KX_GenericStats.BufferedCopies -= 1;
    const uint32_t spb = KX_Spb(record);
    const uint32_t offset =
        (static_cast<uint32_t>(record->WorkLba) & (spb - 1)) * KX_SectorBytes(record->Flags);
    const uint32_t children = record->ChildrenExpectedIo;
    for (uint32_t j = 0; j < children; ++j) {
        KX_IOC* child = record->Children[j];
        child->Callback = KX_GenericIoFinishIoBufferedWrite;
        child->pCurrentChunk = &record->Chunk;
        child->ChunkIndex = 0;
        child->ChunkOffset = offset;
    }
    for (uint32_t j = 0; j < children; ++j) {
        KX_IOC* child = record->Children[j];
        if ((child->Flags & KX_IOC_FLAG_ABSENT) != 0 || child->Status == KX_STATUS_ABORTED) {
            KX_ScheduleCallback(child);
        } else {
            KX_DoBusIo(child);
        }
    }
}

void KX_GenericIoFinishIoBufferedWrite(KX_IOC* child)
{
    KX_IOC* record = child->Children[0] != nullptr ? child->Children[0] : child;
    KX_IOC* parent = record->pParent;
    record->ChildrenCompletedIo += 1;
    const bool absent = (child->Flags & KX_IOC_FLAG_ABSENT) != 0;
    if (absent) {
        child->Status = KX_STATUS_IO_ERROR;
    }
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(child, KX_GenericIoFinishIoBufferedWrite, &injectionRow);
    if (child->Status == KX_STATUS_ABORTED) {
        parent->Status = KX_STATUS_ABORTED;
    } else if (child->Status != KX_STATUS_SUCCESS && !absent) {
        KX_Trace("FAIL at KX_GenericIoFinishIoBufferedWrite() dev:%d blk:%d size:%d\n",
                 child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
        KX_HandleMemberError(child);
    }
    if (record->ChildrenCompletedIo < record->ChildrenExpectedIo) {
        return;
    }
    if (record->pLogicalDevice != nullptr &&
        record->pLogicalDevice->RaidClass == KX_RAID_CLASS_MIRROR) {
        KX_FailCopiesThatMissedWrite(record->Children, record->ChildrenExpectedIo, false);
    }
    uint32_t failure = KX_STATUS_SUCCESS;
    if (KX_PieceChildrenOutcome(record, &failure) && failure != KX_STATUS_SUCCESS) {
        // A copy missed the write: it ends once that copy's failure is on the disks.
        record->Callback = KX_GenericIoBufferedWriteDone;
        if (KX_WaitForFailureCommit(record)) {
            return;
        }
    }
    KX_GenericIoBufferedWriteDone(record);
}

void KX_GenericIoBufferedWriteDone(KX_IOC* record)
{
    KX_IOC* parent = record->pParent;
    bool anyGood = false;
    for (uint32_t j = 0; j < record->ChildrenExpectedIo; ++j) {
        anyGood = anyGood || record->Children[j]->Status == KX_STATUS_SUCCESS;
    }
    if (anyGood) {
        KX_TagSetBuffersValid(record);
    } else {
        // The line's copy is not what the members hold: it is not kept.
        KX_ReturnForeignBuffers(record);
        KX_ReleaseTagBuffers(record->pTag);
    }
    KX_PlaceLine(record, KX_IsNvmeArray(record->DeviceKey.Internal));
    parent->ChildrenCompletedIo += 1;
    if (!anyGood && parent->Status != KX_STATUS_ABORTED) {
        parent->Status = KX_STATUS_IO_ERROR;
    }
    KX_PieceDone(record);
}

void KX_GenericIoFinishIoCachedWrite(KX_IOC* record)
{
    KX_GenericStats.BufferedCopies -= 1;
    KX_IOC* parent = record->pParent;
    if (record->Status != KX_STATUS_SUCCESS) {
        parent->Status = record->Status;
        KX_ReturnForeignBuffers(record);
    } else {
        KX_TagSetBuffersDirty(record);
    }
    KX_PlaceLine(record, false);
    parent->ChildrenCompletedIo += 1;
    const bool complete = parent->ChildrenCompletedIo == parent->ChildrenExpectedIo;
    KX_PieceDone(record);
    // A write waiting above the reserve waits for buffers only flushes give back, and the pass
    // it started may have come before this piece made its line dirty.
    if ((complete && KX_CacheFlushNeeded() != 0) || pDataMemoryAboveReserveHead != nullptr) {
        KX_FlushDirtyTags();
    }
}
