// NVMe RAID5 unit read: a read piece inside one data unit, holding the stripe lock shared, is
// read from its member straight into the host buffers. When the member is absent or the read
// fails, the piece's range is rebuilt from the same range of every other member of the stripe
// (data and parity) and copied to the host; after a medium error the rebuilt range is written
// back over the bad sectors.

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_GenericIoFinishIoParityReadNVMe(KX_IOC* record);
void KX_ReadRebuildDoneGetIocsNVMe(KX_IOC* record);
void KX_ReadRebuildDoneGetBuffersNVMe(KX_IOC* record);
void KX_ReadRebuildDoneReadNVMe(KX_IOC* child);
void KX_ReadRebuildDoneCopyNVMe(KX_IOC* child);
void KX_ReadRebuildBBRDoneNVMe(KX_IOC* record);
void KX_ReadRebuildDoneWriteBackNVMe(KX_IOC* child);

namespace {

// BbrState mark of a record whose own member answered with a medium error.
constexpr uint8_t KX_R5_READ_MEDIUM = 0x80;

void KX_ReadRebuildCopyOutNVMe(KX_IOC* record);

} // namespace

void KX_GenericIoStartReadChildNVMe(KX_IOC* record)
{
    // A read reaching the first data unit of a stripe reads the stripe's parity unit along
    // with it; nothing waits for that read.
    if (record->pParent != nullptr &&
        (record->pParent->CachePolicy & KX_CACHE_POLICY_BYPASS) != 0) {
        KX_StartStripePreReadNVMe(record);
    }
    // The record is its own only child until a rebuild gives it a stripe of children.
    record->Children[0] = nullptr;
    record->ChildCount = 0;
    record->BbrState = 0;
    record->pSavedChunk = record->pCurrentChunk;
    record->SavedIndex = record->ChunkIndex;
    record->SavedOffset = record->ChunkOffset;
    record->SavedCount = record->SectorCount;
    record->Callback = KX_GenericIoFinishIoParityReadNVMe;
    if (!KX_R5Map(record)) {
        KX_StartReadRebuildNVMe(record);
        return;
    }
    KX_DoBusIoNVMe(record);
}

void KX_GenericIoFinishIoParityReadNVMe(KX_IOC* record)
{
    const uint32_t status = record->Status;
    if (status == KX_STATUS_SUCCESS || status == KX_STATUS_ABORTED) {
        KX_R5ReleaseStripeNVMe(record, status);
        return;
    }
    KX_R5MemberFailureNVMe(record, "KX_GenericIoFinishIoParityReadNVMe");
    if (KX_IsMedium(status)) {
        record->BbrState |= KX_R5_READ_MEDIUM;
    }
    KX_StartReadRebuildNVMe(record);
}

void KX_StartReadRebuildNVMe(KX_IOC* record)
{
    record->Status = KX_STATUS_SUCCESS;
    record->Callback = KX_ReadRebuildDoneGetIocsNVMe;
    KX_GetNVMeCoreIocs(record, record->Children, record->pLogicalDevice->second_count);
}

void KX_ReadRebuildDoneGetIocsNVMe(KX_IOC* record)
{
    KX_R5SetupChildren(record, KX_ReadRebuildDoneReadNVMe, KX_ReadRebuildDoneReadNVMe);
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    // Every child covers the read's own 16 KB pieces of its unit.
    const uint64_t in = record->WorkLba % g.Unit;
    const uint64_t o = in - in % g.PerPiece;
    const uint64_t c = (in + record->SavedCount + g.PerPiece - 1) / g.PerPiece * g.PerPiece - o;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = record->Children[i];
        x->WorkLba += o;
        x->SectorCount = static_cast<uint32_t>(c);
        x->Flags = (x->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
    }
    record->FailedUnit = static_cast<uint16_t>((record->WorkLba - g.StripeStart) / g.Unit);
    const uint32_t pieces = static_cast<uint32_t>(c / g.PerPiece);
    if (!KX_R5GetBuffersNVMe(record, g.Members * pieces, KX_ReadRebuildDoneGetBuffersNVMe)) {
        KX_R5ReleaseStripeNVMe(record, KX_STATUS_NO_MEMORY);
    }
}

void KX_ReadRebuildDoneGetBuffersNVMe(KX_IOC* record)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    KX_SG_CHUNK* list = &record->NvmeChunk;
    uint32_t listIndex = 0;
    KX_IOC* reads[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = record->Children[i];
        KX_R5TakeBuffersNVMe(record, x, x->SectorCount / g.PerPiece, &list, &listIndex);
        if (i != record->FailedUnit) {
            reads[count++] = x;
        }
    }
    record->NvmeChunk.EntryCount = 0;
    KX_R5ExpectNVMe(record, count);
    KX_R5IssueNVMe(reads, count);
}

void KX_ReadRebuildDoneReadNVMe(KX_IOC* child)
{
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0 && child->Status != KX_STATUS_SUCCESS) {
        KX_R5MemberFailureNVMe(child, "KX_ReadRebuildDoneReadNVMe");
    }
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* record = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    // A source that is missing or unreadable leaves the range unrecoverable: nothing unread is
    // ever XORed into what the host gets.
    uint32_t status = KX_STATUS_SUCCESS;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = record->Children[i];
        if (i == record->FailedUnit) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            status = KX_STATUS_ABORTED;
            break;
        }
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            status = KX_STATUS_IO_ERROR;
        } else if (x->Status != KX_STATUS_SUCCESS && status == KX_STATUS_SUCCESS) {
            status = KX_IsMedium(x->Status) ? KX_STATUS_MEDIUM_ERROR : KX_STATUS_IO_ERROR;
        }
    }
    if (status == KX_STATUS_MEDIUM_ERROR) {
        // A source has bad sectors of its own: sector by sector, each position is bad on at
        // most one member unless its data is really lost.
        record->Callback = KX_ReadRebuildBBRDoneNVMe;
        KX_StartStripeBBRNVMe(record);
        return;
    }
    if (status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(record, status);
        return;
    }
    KX_IOC* failed = record->Children[record->FailedUnit];
    uint32_t n = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        if (i != record->FailedUnit) {
            failed->pSourceLists[n++] = &record->Children[i]->Chunk;
        }
    }
    KX_NVMeMove(record, &failed->Chunk, 0, failed->pSourceLists, n, failed->SectorCount,
                KX_XOR_OP_GENERATE);
    if (record->Status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(record, KX_STATUS_IO_ERROR);
        return;
    }
    KX_ReadRebuildCopyOutNVMe(record);
}

// Back from the sector walk, which also wrote the rebuilt sectors over every medium error.
void KX_ReadRebuildBBRDoneNVMe(KX_IOC* record)
{
    record->Status = KX_STATUS_SUCCESS;
    if ((record->BbrState & KX_BBR_STATE_UNRECOVERABLE) != 0) {
        KX_R5ReleaseStripeNVMe(record, KX_STATUS_UNRECOVERABLE);
        return;
    }
    record->BbrState &= static_cast<uint8_t>(~KX_R5_READ_MEDIUM);
    KX_ReadRebuildCopyOutNVMe(record);
}

namespace {

// The failed unit's rebuilt range goes to the host.
void KX_ReadRebuildCopyOutNVMe(KX_IOC* record)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(record);
    KX_IOC* failed = record->Children[record->FailedUnit];
    const uint64_t into = (record->WorkLba - failed->WorkLba) * g.SectorBytes;
    KX_R5ExpectNVMe(record, 1);
    KX_R5CopyNVMe(failed, record->pSavedChunk, record->SavedIndex, record->SavedOffset,
                  &failed->Chunk, static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE),
                  static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE), record->SavedCount,
                  KX_ReadRebuildDoneCopyNVMe);
}

} // namespace

void KX_ReadRebuildDoneCopyNVMe(KX_IOC* child)
{
    KX_IOC* record = child->pParent;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(record, KX_STATUS_ABORTED);
        return;
    }
    if ((record->BbrState & KX_R5_READ_MEDIUM) == 0) {
        KX_R5ReleaseStripeNVMe(record, KX_STATUS_SUCCESS);
        return;
    }
    // The host has its data; the rebuilt range goes back over the bad sectors so that the
    // drive can reassign them.
    child->Status = KX_STATUS_SUCCESS;
    child->Flags = (child->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->Callback = KX_ReadRebuildDoneWriteBackNVMe;
    KX_IOC* list[1] = {child};
    KX_R5IssueNVMe(list, 1);
}

void KX_ReadRebuildDoneWriteBackNVMe(KX_IOC* child)
{
    if ((child->Flags & KX_IOC_FLAG_ABSENT) == 0 && child->Status != KX_STATUS_SUCCESS) {
        // The data the request got was rebuilt good; the failing write is the member's matter.
        child->Status = KX_STATUS_IO_ERROR;
        KX_R5MemberFailureNVMe(child, "KX_ReadRebuildDoneWriteBackNVMe");
    }
    KX_R5ReleaseStripeNVMe(child->pParent, KX_STATUS_SUCCESS);
}
