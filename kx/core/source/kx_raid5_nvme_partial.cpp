// NVMe RAID5 partial-stripe write: a write inside one data unit reads the old data and the old
// parity of its 16 KB pieces, takes the old data out of the parity and puts the new data in,
// and writes the new data and the new parity of the written sectors. Two members are touched
// however wide the array. When the old data or the old parity cannot be read, or either member
// is absent, nothing has been written yet and the stripe lock is still held: the piece goes to
// the read-modify-write, which rebuilds what is missing and repairs medium errors.

#include <initializer_list>

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_parity.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_UncachedNonStripeWriteDoneGetIocsNVMe(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDoneGetMemoryNVMe(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDoneOldDataReadsNVMe(KX_IOC* child);
void KX_UncachedNonStripeWriteDoneNewDataTransferNVMe(KX_IOC* child);
void KX_UncachedNonStripeWriteDoneWritesNVMe(KX_IOC* child);

namespace {

constexpr uint32_t KX_NSW_DATA = 0;
constexpr uint32_t KX_NSW_PARITY = 1;

void KX_NonStripeArmNVMe(KX_IOC* stripe, KX_IOC* child, bool parity, uint64_t lba, uint32_t count)
{
    child->pLogicalDevice = stripe->pLogicalDevice;
    child->pRequest = stripe->pRequest;
    child->pParent = stripe;
    child->Flags =
        (stripe->Flags & ~(KX_IOC_FLAG_ABSENT | KX_IOC_FLAG_LAST_UNIT)) | KX_IOC_FLAG_READ;
    child->Flags &= ~KX_IOC_FLAG_WRITE;
    child->Flags3 = stripe->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK;
    child->CachePolicy = stripe->CachePolicy;
    child->DeviceKey = stripe->DeviceKey;
    child->Device = stripe->Device;
    child->SectorCount = count;
    child->WorkLba = lba;
    child->Status = KX_STATUS_SUCCESS;
    child->CacheFlags = 0;
    child->FromTag = 0;
    child->pTag = nullptr;
    KX_R5ArmChild(child, parity, nullptr, nullptr);
}

// Where the written sectors start in both children's buffers.
uint64_t KX_NonStripeIntoNVMe(const KX_IOC* stripe)
{
    const KX_IOC* data = stripe->Children[KX_NSW_DATA];
    return (stripe->WorkLba - data->WorkLba) * KX_R5Geometry(stripe).SectorBytes;
}

// Nothing was written: the two children go back and the read-modify-write takes the piece.
void KX_NonStripeToRMWNVMe(KX_IOC* stripe)
{
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* child = stripe->Children[i];
        stripe->Children[i] = nullptr;
        if (child->Chunk.EntryCount != 0) {
            KX_FreeBufferList(&child->Chunk, nullptr);
            child->Chunk.EntryCount = 0;
        }
        KX_FreeNVMeCoreIocAny(child);
    }
    stripe->ChildCount = 0;
    stripe->Status = KX_STATUS_SUCCESS;
    stripe->CacheFlags = 0;
    KX_StartUncachedRMWStripeNVMe(stripe);
}

} // namespace

void KX_StartUncachedNonStripeWriteNVMe(KX_IOC* stripe)
{
    stripe->Callback = KX_UncachedNonStripeWriteDoneGetIocsNVMe;
    KX_GetNVMeCoreIocs(stripe, stripe->Children, 2);
}

void KX_UncachedNonStripeWriteDoneGetIocsNVMe(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    // The write's own 16 KB pieces of its unit, at the same place in the parity unit.
    const uint64_t in = stripe->WorkLba % g.Unit;
    const uint64_t o = in - in % g.PerPiece;
    const uint64_t c = (in + stripe->SectorCount + g.PerPiece - 1) / g.PerPiece * g.PerPiece - o;
    KX_NonStripeArmNVMe(stripe, stripe->Children[KX_NSW_DATA], false, stripe->WorkLba - in + o,
                        static_cast<uint32_t>(c));
    KX_NonStripeArmNVMe(stripe, stripe->Children[KX_NSW_PARITY], true, g.StripeStart + o,
                        static_cast<uint32_t>(c));
    stripe->ChildCount = 2;
    stripe->FailedUnit = 0;
    stripe->CachedRangeMask = 0;
    stripe->CacheFlags = 0;
    stripe->Status = KX_STATUS_SUCCESS;
    stripe->PieceCount = static_cast<uint32_t>(c / g.PerPiece);
    if (!KX_R5GetBuffersNVMe(stripe, 2 * stripe->PieceCount,
                             KX_UncachedNonStripeWriteDoneGetMemoryNVMe)) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_NO_MEMORY);
    }
}

void KX_UncachedNonStripeWriteDoneGetMemoryNVMe(KX_IOC* stripe)
{
    KX_SG_CHUNK* list = &stripe->NvmeChunk;
    uint32_t listIndex = 0;
    KX_IOC* reads[2] = {stripe->Children[KX_NSW_DATA], stripe->Children[KX_NSW_PARITY]};
    for (KX_IOC* x : reads) {
        KX_R5TakeBuffersNVMe(stripe, x, stripe->PieceCount, &list, &listIndex);
        x->Callback = KX_UncachedNonStripeWriteDoneOldDataReadsNVMe;
    }
    stripe->NvmeChunk.EntryCount = 0;
    KX_R5ExpectNVMe(stripe, 2);
    KX_R5IssueNVMe(reads, 2);
}

void KX_UncachedNonStripeWriteDoneOldDataReadsNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    KX_IOC* data = stripe->Children[KX_NSW_DATA];
    KX_IOC* parity = stripe->Children[KX_NSW_PARITY];
    bool whole = true;
    for (KX_IOC* x : {data, parity}) {
        if ((x->Flags & KX_IOC_FLAG_ABSENT) == 0 && x->Status == KX_STATUS_ABORTED) {
            KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_ABORTED);
            return;
        }
        whole = whole && (x->Flags & KX_IOC_FLAG_ABSENT) == 0 && x->Status == KX_STATUS_SUCCESS;
    }
    if (!whole) {
        // The read-modify-write reads the piece again and reports what fails for good.
        KX_NonStripeToRMWNVMe(stripe);
        return;
    }
    // Old data out of the parity.
    parity->pSourceLists[0] = &data->Chunk;
    KX_NVMeMove(stripe, &parity->Chunk, 0, parity->pSourceLists, 1, data->SectorCount,
                KX_XOR_OP_ACCUMULATE);
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_IO_ERROR);
        return;
    }
    const uint64_t into = KX_NonStripeIntoNVMe(stripe);
    KX_SG_CHUNK* chunk = nullptr;
    uint32_t index = 0;
    uint32_t offset = 0;
    KX_R5HostCursor(stripe, 0, &chunk, &index, &offset);
    KX_R5ExpectNVMe(stripe, 1);
    KX_R5CopyNVMe(data, &data->Chunk, static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE),
                  static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE), chunk, index, offset,
                  stripe->SectorCount, KX_UncachedNonStripeWriteDoneNewDataTransferNVMe);
}

void KX_UncachedNonStripeWriteDoneNewDataTransferNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if (!KX_R5CopyStageDoneNVMe(child)) {
        return;
    }
    KX_IOC* data = stripe->Children[KX_NSW_DATA];
    KX_IOC* parity = stripe->Children[KX_NSW_PARITY];
    // New data into the parity; outside the written sectors the data buffer still holds the
    // old data, which cancels.
    parity->pSourceLists[0] = &data->Chunk;
    KX_NVMeMove(stripe, &parity->Chunk, 0, parity->pSourceLists, 1, data->SectorCount,
                KX_XOR_OP_ACCUMULATE);
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_R5ReleaseStripeNVMe(stripe, KX_STATUS_IO_ERROR);
        return;
    }
    // Only the written sectors go out, on both members.
    const uint64_t into = KX_NonStripeIntoNVMe(stripe);
    const uint64_t shift = stripe->WorkLba - data->WorkLba;
    KX_IOC* writes[2] = {data, parity};
    for (KX_IOC* x : writes) {
        x->WorkLba += shift;
        x->SectorCount = stripe->SectorCount;
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE);
        x->ChunkOffset = static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE);
        x->Status = KX_STATUS_SUCCESS;
        x->Flags = (x->Flags & ~(KX_IOC_FLAG_READ | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_WRITE;
        x->Callback = KX_UncachedNonStripeWriteDoneWritesNVMe;
    }
    KX_R5ExpectNVMe(stripe, 2);
    KX_R5IssueNVMe(writes, 2);
}

void KX_UncachedNonStripeWriteDoneWritesNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    uint32_t failures = 0;
    bool aborted = false;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* x = stripe->Children[i];
        if ((x->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            failures += 1;
        } else if (x->Status == KX_STATUS_ABORTED) {
            aborted = true;
        } else if (x->Status != KX_STATUS_SUCCESS) {
            KX_Trace("FAIL at KX_UncachedNonStripeWriteDoneWritesNVMe() dev:%d blk:%d size:%d\n",
                     x->Device, static_cast<uint32_t>(x->WorkLba), x->SectorCount);
            KX_ReportMemberErrorNVMe(x);
            failures += 1;
        }
    }
    // One member lost is carried by the other: new data with its old parity gone, or new
    // parity that rebuilds the new data.
    uint32_t status = KX_STATUS_SUCCESS;
    if (aborted) {
        status = KX_STATUS_ABORTED;
    } else if (failures > 1) {
        status = KX_STATUS_IO_ERROR;
    }
    KX_R5ReleaseStripeNVMe(stripe, status);
}
