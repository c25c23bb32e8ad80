// RAID5 uncached partial-stripe write: a write inside one unit reads its old data and the old
// parity of the same sectors, and writes new parity = old parity ^ old data ^ new data with the
// new data. When one of the two old reads fails, the data rebuild reconstructs it from the
// same sectors of the stripe's other data units first. A stripe that cannot be rebuilt is never
// written: the write fails and the members keep what they held.

#include <initializer_list>

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_parity.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_UncachedNonStripeWriteDoneParityLock(KX_IOC* child);
void KX_UncachedNonStripeWriteDoneDataLock(KX_IOC* child);
void KX_UncachedNonStripeWriteDoneGetMemory(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDoneOldDataReads(KX_IOC* child);
void KX_UncachedNonStripeWriteDoneOldDataXor(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDoneNewDataTransfer(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDoneGenXorData(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDoneWrites(KX_IOC* child);
void KX_UncachedNonStripeWriteStartDataRebuild(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDataRebuildDoneGetIocs(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDataRebuildDoneGetLock(KX_IOC* child);
void KX_UncachedNonStripeWriteDataRebuildDoneReserveMemory(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDataRebuildDoneReadData(KX_IOC* child);
void KX_UncachedNonStripeWriteDataRebuildDoneParityMove(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDataRebuildDoneXors(KX_IOC* stripe);
void KX_UncachedNonStripeWriteDataRebuildBBRDone(KX_IOC* stripe);

namespace {

constexpr uint32_t KX_PARTIAL_DATA = 0;
constexpr uint32_t KX_PARTIAL_PARITY = 1;

bool KX_Absent(const KX_IOC* child)
{
    return (child->Flags & KX_IOC_FLAG_ABSENT) != 0;
}

bool KX_Unrecoverable(const KX_IOC* stripe)
{
    return (stripe->BbrState & KX_BBR_STATE_UNRECOVERABLE) != 0;
}

// Nothing more is computed or written for the stripe; the write ends with 25 (58 when aborted).
void KX_GiveUp(KX_IOC* stripe)
{
    stripe->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
    if (stripe->Status != KX_STATUS_ABORTED && stripe->Status != KX_STATUS_NO_MEMORY) {
        stripe->Status = KX_STATUS_IO_ERROR;
    }
}

// Counts an engine operation (copy or XOR) into its in-flight figure and its high mark.
void KX_PartialEngineStart(uint32_t* inFlight, uint32_t* max)
{
    *inFlight += 1;
    KX_R5RaiseMax(max, *inFlight);
}

// An engine operation of the stripe ended (none was started once the stripe gave up).
void KX_PartialEngineDone(KX_IOC* stripe, uint32_t* inFlight)
{
    if (!KX_Unrecoverable(stripe)) {
        *inFlight -= 1;
    }
    if (stripe->Status != KX_STATUS_SUCCESS) {
        // Aborted, or the engine refused the lists: nothing more is written.
        KX_GiveUp(stripe);
    }
}

// The stripe goes on at `next`; once it gave up, at once and with nothing computed (false).
bool KX_PartialNextStage(KX_IOC* stripe, KX_IOC_CALLBACK next)
{
    stripe->Callback = next;
    if (KX_Unrecoverable(stripe)) {
        KX_ScheduleCallback(stripe);
        return false;
    }
    return true;
}

// Byte offset of the write inside the first piece of every child.
uint32_t KX_InPiece(const KX_IOC* stripe, const KX_R5_GEOMETRY& g)
{
    return static_cast<uint32_t>(stripe->WorkLba % g.PerPiece) * g.SectorBytes;
}

// Logs and reports a failed member transfer; a medium error is repaired by the rebuild or the
// write itself and is never held against the member (that would mark a second member of a
// degraded span).
void KX_PartialFailure(KX_IOC* child, const char* text)
{
    KX_Trace(text, child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
    if (child->Status != KX_STATUS_MEDIUM_ERROR && child->Status != KX_STATUS_ABORTED) {
        KX_HandleMemberError(child);
    }
}

// Both children take the write's range: the data child on its unit, the parity child on the
// same sectors of the parity unit; both buffers start at the piece of WorkLba.
void KX_PartialRange(KX_IOC* stripe, const KX_R5_GEOMETRY& g)
{
    KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
    KX_IOC* parity = stripe->Children[KX_PARTIAL_PARITY];
    data->WorkLba = stripe->WorkLba;
    parity->WorkLba = g.StripeStart + stripe->WorkLba % g.Unit;
    const uint32_t offset = KX_InPiece(stripe, g);
    for (KX_IOC* x : {data, parity}) {
        x->SectorCount = stripe->SectorCount;
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = offset;
    }
}

void KX_PartialIssue(KX_IOC* child, bool skip)
{
    if (!KX_R5Map(child) || skip) {
        KX_ScheduleCallback(child);
        return;
    }
    KX_DoBusIo(child);
}

// Old data and old parity are both in hand (read or rebuilt): take the old data out of the
// parity. With the parity member absent nothing is kept in step with the data, which is written
// alone.
void KX_PartialNormalPath(KX_IOC* stripe)
{
    if (!KX_PartialNextStage(stripe, KX_UncachedNonStripeWriteDoneOldDataXor)) {
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
    KX_IOC* parity = stripe->Children[KX_PARTIAL_PARITY];
    parity->pSourceLists[0] = &data->Chunk;
    KX_PartialEngineStart(&KX_R5XorsInFlight, &KX_R5XorsInFlightMax);
    KX_XorList(stripe, &parity->Chunk, 0, KX_InPiece(stripe, g), parity->pSourceLists, 1,
               stripe->SectorCount, KX_XOR_OP_ACCUMULATE);
}

// Pieces of the write's unit the stripe covers (PieceCount), from its range: the sector
// repair keeps its sector cursor in that field.
uint32_t KX_PartialPieces(const KX_IOC* stripe, const KX_R5_GEOMETRY& g)
{
    const uint64_t in = stripe->WorkLba % g.Unit;
    const uint64_t first = in / g.PerPiece;
    const uint64_t last = (in + stripe->SectorCount + g.PerPiece - 1) / g.PerPiece;
    return static_cast<uint32_t>(last - first);
}

// A medium error under the rebuild as well as under the old data (or parity): whole pieces
// cannot be rebuilt, single sectors may. Every child is put on the write's sectors (the rebuild
// children read from their piece start) and the parity child goes last, where the repair
// expects it.
void KX_PartialStartRepair(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
    const uint64_t into = stripe->WorkLba % g.PerPiece;
    for (uint32_t i = 2; i < stripe->ChildCount; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->SavedWorkLba = x->WorkLba;
        x->WorkLba += into;
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = data->ChunkIndex;
        x->ChunkOffset = data->ChunkOffset;
    }
    KX_IOC* last = stripe->Children[stripe->ChildCount - 1];
    stripe->Children[stripe->ChildCount - 1] = stripe->Children[KX_PARTIAL_PARITY];
    stripe->Children[KX_PARTIAL_PARITY] = last;
    stripe->Callback = KX_UncachedNonStripeWriteDataRebuildBBRDone;
    KX_StartStripeBBR(stripe);
}

} // namespace

void KX_StartUncachedNonStripeWrite(KX_IOC* stripe)
{
    stripe->Callback = KX_UncachedNonStripeWriteDoneGetIocs;
    KX_AllocIocs(stripe, stripe->Children, 2);
}

void KX_UncachedNonStripeWriteDoneGetIocs(KX_IOC* stripe)
{
    KX_IOC* parent = stripe->pParent;
    if (stripe->Children[0] == nullptr || stripe->Children[1] == nullptr) {
        // The pool refused the children: nothing was touched.
        for (uint32_t i = 0; i < 2; ++i) {
            if (stripe->Children[i] != nullptr) {
                KX_FreeIoc(stripe->Children[i]);
                stripe->Children[i] = nullptr;
            }
        }
        stripe->ChildCount = 0;
        parent->Status = KX_STATUS_NO_MEMORY;
        KX_RemoveActiveIoc(stripe);
        KX_FreeIoc(stripe);
        parent->ChildrenCompletedIo += 1;
        if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
            KX_ScheduleCallback(parent);
        }
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    stripe->Status = KX_STATUS_SUCCESS;
    stripe->BbrState = 0;
    stripe->FailedUnit = 0;
    stripe->CachedRangeMask = 0;
    stripe->ChildCount = 2;
    for (uint32_t i = 0; i < 2; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->pLogicalDevice = stripe->pLogicalDevice;
        x->pRequest = stripe->pRequest;
        x->pParent = stripe;
        x->Flags = stripe->Flags & ~(KX_IOC_FLAG_ABSENT | KX_IOC_FLAG_LAST_UNIT);
        x->Flags3 = stripe->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK;
        x->Flags2 |= stripe->Flags2 & KX_IOC_FLAG2_FORCED_WRITE;
        x->CachePolicy = stripe->CachePolicy;
        x->DeviceKey = stripe->DeviceKey;
        x->Device = stripe->Device;
        x->Status = KX_STATUS_SUCCESS;
        x->CacheFlags = 0;
        x->FromTag = 0;
        x->pTag = nullptr;
        x->Chunk.EntryCount = 0;
        x->Chunk.pNext = nullptr;
        x->Chunk.Kind = KX_SG_KIND_POOL;
        x->Chunk.MemoryId = KX_DataMemoryId;
    }
    KX_IOC* parity = stripe->Children[KX_PARTIAL_PARITY];
    parity->DeviceKey.Internal |= KX_DEVICE_KEY_PARITY;
    // Lock keys: the parity line of the stripe, then the write's own data line.
    KX_PartialRange(stripe, g);
    parity->Callback = KX_UncachedNonStripeWriteDoneParityLock;
    KX_LockCacheTag(parity);
}

void KX_UncachedNonStripeWriteDoneParityLock(KX_IOC* child)
{
    if (KX_R5HoldForWriteHole(child, KX_UncachedNonStripeWriteDoneGetIocs)) {
        return;
    }
    KX_IOC* data = child->pParent->Children[KX_PARTIAL_DATA];
    data->Callback = KX_UncachedNonStripeWriteDoneDataLock;
    KX_LockCacheTag(data);
}

void KX_UncachedNonStripeWriteDoneDataLock(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    const KX_CACHE_TAG* tag = child->pTag;
    bool dirty = false;
    for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
        dirty = dirty || tag->Image.DirtyMask[i] != 0;
    }
    if (dirty) {
        // The unit holds newer data in the cache than on its member: the write joins it there.
        // The stripe IOC queues for the line behind the data child, which hands it over.
        KX_IOC* parity = stripe->Children[KX_PARTIAL_PARITY];
        stripe->Children[KX_PARTIAL_DATA] = stripe;
        stripe->Children[KX_PARTIAL_PARITY] = nullptr;
        stripe->ChildCount = 1;
        stripe->ChildrenExpectedIo = 1;
        stripe->ChildrenCompletedIo = 0;
        stripe->Callback = KX_GenericIoGetLockDoneWrite;
        KX_LockCacheTag(stripe);
        KX_UnlockCacheTag(parity);
        KX_UnlockCacheTag(child);
        KX_FreeIoc(parity);
        KX_FreeIoc(child);
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint64_t in = stripe->WorkLba % g.Unit;
    const uint64_t first = in / g.PerPiece;
    const uint64_t last = (in + stripe->SectorCount + g.PerPiece - 1) / g.PerPiece;
    stripe->PieceCount = static_cast<uint32_t>(last - first);
    stripe->Callback = KX_UncachedNonStripeWriteDoneGetMemory;
    KX_GetDataMemoryBlocking(stripe, &stripe->Children[KX_PARTIAL_PARITY]->Chunk,
                             2 * stripe->PieceCount, 0, KX_UncachedNonStripeWriteDoneGetMemory);
}

void KX_UncachedNonStripeWriteDoneGetMemory(KX_IOC* stripe)
{
    const bool granted = stripe->Status == KX_STATUS_SUCCESS;
    stripe->ChildrenExpectedIo = 2;
    stripe->ChildrenCompletedIo = 0;
    if (!granted) {
        KX_GiveUp(stripe);
        stripe->Status = KX_STATUS_NO_MEMORY;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    for (uint32_t i : {KX_PARTIAL_PARITY, KX_PARTIAL_DATA}) {
        KX_IOC* x = stripe->Children[i];
        if (granted) {
            KX_R5TakeBuffers(x, stripe->PieceCount);
        }
        x->Status = KX_STATUS_SUCCESS;
        x->Flags = (x->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_READ;
        x->Callback = KX_UncachedNonStripeWriteDoneOldDataReads;
    }
    KX_PartialRange(stripe, g);
    for (uint32_t i : {KX_PARTIAL_PARITY, KX_PARTIAL_DATA}) {
        KX_PartialIssue(stripe->Children[i], !granted);
    }
}

void KX_UncachedNonStripeWriteDoneOldDataReads(KX_IOC* child)
{
    static uint32_t injectionRow;
    if (!KX_Absent(child)) {
        KX_ErrorInjectionPoint(child, KX_UncachedNonStripeWriteDoneOldDataReads, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
    KX_IOC* parity = stripe->Children[KX_PARTIAL_PARITY];
    if (data->Status == KX_STATUS_ABORTED || parity->Status == KX_STATUS_ABORTED) {
        stripe->Status = KX_STATUS_ABORTED;
    }
    if (stripe->Status != KX_STATUS_ABORTED && !KX_Unrecoverable(stripe)) {
        stripe->Status = KX_STATUS_SUCCESS;
    }
    const bool parityFailed = KX_Absent(parity) || parity->Status != KX_STATUS_SUCCESS;
    const bool dataFailed = KX_Absent(data) || data->Status != KX_STATUS_SUCCESS;
    if (!KX_Absent(parity) && parity->Status != KX_STATUS_SUCCESS) {
        KX_PartialFailure(
            parity,
            "FAIL at KX_UncachedNonStripeWriteDoneOldDataReads(PARITY) dev:%d blk:%d size:%d\n");
    }
    if (!KX_Absent(data) && data->Status != KX_STATUS_SUCCESS) {
        KX_PartialFailure(
            data,
            "FAIL at KX_UncachedNonStripeWriteDoneOldDataReads(DATA) dev:%d blk:%d size:%d\n");
    }
    if ((dataFailed && parityFailed && !KX_Absent(parity)) || stripe->Status == KX_STATUS_ABORTED) {
        // Neither old data nor old parity can be had: nothing is written.
        KX_GiveUp(stripe);
    }
    if (KX_Unrecoverable(stripe) || !(dataFailed || parityFailed) || KX_Absent(parity)) {
        KX_PartialNormalPath(stripe);
        return;
    }
    stripe->FailedUnit = static_cast<uint16_t>(dataFailed ? KX_PARTIAL_DATA : KX_PARTIAL_PARITY);
    stripe->Callback = KX_UncachedNonStripeWriteStartDataRebuild;
    KX_ScheduleCallback(stripe);
}

void KX_UncachedNonStripeWriteDoneOldDataXor(KX_IOC* stripe)
{
    KX_PartialEngineDone(stripe, &KX_R5XorsInFlight);
    if (!KX_PartialNextStage(stripe, KX_UncachedNonStripeWriteDoneNewDataTransfer)) {
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
    KX_PartialEngineStart(&KX_R5CopiesInFlight, &KX_R5CopiesInFlightMax);
    KX_SetStripeSpan(stripe);
    KX_MemMoveListOrdered(stripe, &data->Chunk, 0, KX_InPiece(stripe, g), stripe->pCurrentChunk,
                          stripe->ChunkIndex, stripe->ChunkOffset, stripe->SectorCount);
}

void KX_UncachedNonStripeWriteDoneNewDataTransfer(KX_IOC* stripe)
{
    KX_PartialEngineDone(stripe, &KX_R5CopiesInFlight);
    if (!KX_PartialNextStage(stripe, KX_UncachedNonStripeWriteDoneGenXorData)) {
        return;
    }
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
    KX_IOC* parity = stripe->Children[KX_PARTIAL_PARITY];
    parity->pSourceLists[0] = &data->Chunk;
    KX_PartialEngineStart(&KX_R5XorsInFlight, &KX_R5XorsInFlightMax);
    KX_XorList(stripe, &parity->Chunk, 0, KX_InPiece(stripe, g), parity->pSourceLists, 1,
               stripe->SectorCount, KX_XOR_OP_ACCUMULATE);
}

void KX_UncachedNonStripeWriteDoneGenXorData(KX_IOC* stripe)
{
    KX_PartialEngineDone(stripe, &KX_R5XorsInFlight);
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const bool skip = KX_Unrecoverable(stripe);
    stripe->ChildrenExpectedIo = 2;
    stripe->ChildrenCompletedIo = 0;
    for (uint32_t i : {KX_PARTIAL_PARITY, KX_PARTIAL_DATA}) {
        KX_IOC* x = stripe->Children[i];
        x->Status = KX_STATUS_SUCCESS;
        x->Flags = (x->Flags & ~(KX_IOC_FLAG_READ | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_WRITE;
        x->Callback = KX_UncachedNonStripeWriteDoneWrites;
    }
    KX_PartialRange(stripe, g);
    for (uint32_t i : {KX_PARTIAL_PARITY, KX_PARTIAL_DATA}) {
        KX_PartialIssue(stripe->Children[i], skip);
    }
}

void KX_UncachedNonStripeWriteDoneWrites(KX_IOC* child)
{
    static uint32_t injectionRow;
    KX_IOC* stripe = child->pParent;
    if (!KX_Absent(child) && !KX_Unrecoverable(stripe)) {
        KX_ErrorInjectionPoint(child, KX_UncachedNonStripeWriteDoneWrites, &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* parent = stripe->pParent;
    if (!KX_Unrecoverable(stripe)) {
        // One missing or failed member is carried by the other; two lose the write.
        uint32_t failures = 0;
        for (uint32_t i : {KX_PARTIAL_PARITY, KX_PARTIAL_DATA}) {
            KX_IOC* x = stripe->Children[i];
            if (KX_Absent(x)) {
                failures += 1;
            } else if (x->Status == KX_STATUS_ABORTED) {
                stripe->Status = KX_STATUS_ABORTED;
                failures += 1;
            } else if (x->Status != KX_STATUS_SUCCESS) {
                KX_Trace("FAIL at KX_UncachedNonStripeWriteDoneWrites() dev:%d blk:%d size:%d\n",
                         x->Device, static_cast<uint32_t>(x->WorkLba), x->SectorCount);
                KX_HandleMemberError(x);
                failures += 1;
            }
        }
        if (failures > 1) {
            KX_GiveUp(stripe);
        }
    }
    if (stripe->Status == KX_STATUS_ABORTED) {
        parent->Status = KX_STATUS_ABORTED;
    } else if (KX_Unrecoverable(stripe) && parent->Status != KX_STATUS_ABORTED) {
        parent->Status =
            stripe->Status == KX_STATUS_ABORTED || stripe->Status == KX_STATUS_NO_MEMORY
                ? stripe->Status
                : KX_STATUS_IO_ERROR;
    }
    KX_R5ReleaseStripe(stripe);
}

// ---------------------------------------------------------------------------------------
// Data rebuild: the missing old data (or old parity) of the write's sectors is the XOR of the
// surviving one and the same sectors of the stripe's other data units.

void KX_UncachedNonStripeWriteStartDataRebuild(KX_IOC* stripe)
{
    const uint32_t members = stripe->pLogicalDevice->second_count;
    stripe->Callback = KX_UncachedNonStripeWriteDataRebuildDoneGetIocs;
    KX_AllocIocs(stripe, &stripe->Children[2], members - 2);
}

void KX_UncachedNonStripeWriteDataRebuildDoneGetIocs(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    if (stripe->Children[2] == nullptr) {
        for (uint32_t i = 2; i < g.Members; ++i) {
            if (stripe->Children[i] != nullptr) {
                KX_FreeIoc(stripe->Children[i]);
                stripe->Children[i] = nullptr;
            }
        }
        KX_GiveUp(stripe);
        KX_PartialNormalPath(stripe);
        return;
    }
    const uint32_t own = static_cast<uint32_t>((stripe->WorkLba / g.Unit) % (g.Members - 1));
    const uint64_t piece = (stripe->WorkLba % g.Unit) / g.PerPiece * g.PerPiece;
    stripe->ChildCount = g.Members;
    stripe->ChildrenExpectedIo = g.Members - 2;
    stripe->ChildrenCompletedIo = 0;
    uint32_t slot = 2;
    for (uint32_t unit = 0; unit + 1 < g.Members; ++unit) {
        if (unit == own) {
            continue;
        }
        KX_IOC* x = stripe->Children[slot++];
        const KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
        x->pLogicalDevice = stripe->pLogicalDevice;
        x->pRequest = stripe->pRequest;
        x->pParent = stripe;
        x->Flags = (data->Flags & ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_ABSENT)) | KX_IOC_FLAG_READ;
        x->Flags3 = data->Flags3;
        x->CachePolicy = stripe->CachePolicy;
        x->DeviceKey = stripe->DeviceKey;
        x->Device = stripe->Device;
        x->WorkLba = g.StripeStart + unit * g.Unit + piece;
        x->SectorCount = stripe->PieceCount * g.PerPiece;
        x->Status = KX_STATUS_SUCCESS;
        x->CacheFlags = 0;
        x->FromTag = 0;
        x->pTag = nullptr;
        x->Chunk.EntryCount = 0;
        x->Chunk.pNext = nullptr;
        x->Callback = KX_UncachedNonStripeWriteDataRebuildDoneGetLock;
    }
    // Lock order: parity, the write's own unit (both held), then the others in member order.
    for (uint32_t i = 2; i < g.Members; ++i) {
        KX_LockCacheTag(stripe->Children[i]);
    }
}

void KX_UncachedNonStripeWriteDataRebuildDoneGetLock(KX_IOC* child)
{
    if (!KX_R5CountDone(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t n = (stripe->ChildCount - 2) * stripe->PieceCount;
    stripe->Callback = KX_UncachedNonStripeWriteDataRebuildDoneReserveMemory;
    KX_GetDataMemoryBlocking(stripe, &stripe->Children[2]->Chunk, n, 0,
                             KX_UncachedNonStripeWriteDataRebuildDoneReserveMemory);
}

void KX_UncachedNonStripeWriteDataRebuildDoneReserveMemory(KX_IOC* stripe)
{
    const bool granted = stripe->Status == KX_STATUS_SUCCESS;
    if (!granted) {
        KX_GiveUp(stripe);
        stripe->Status = KX_STATUS_NO_MEMORY;
    }
    const uint32_t members = stripe->ChildCount;
    stripe->ChildrenExpectedIo = members - 2;
    stripe->ChildrenCompletedIo = 0;
    bool anyAbsent = false;
    for (uint32_t i = 2; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (granted) {
            KX_R5TakeBuffers(x, stripe->PieceCount);
        }
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_UncachedNonStripeWriteDataRebuildDoneReadData;
        anyAbsent = !KX_R5Map(x) || anyAbsent;
    }
    // With another unit missing the rebuild has nothing to stand on: nobody reads.
    for (uint32_t i = 2; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (!granted || anyAbsent || KX_Absent(x)) {
            KX_ScheduleCallback(x);
        } else {
            KX_DoBusIo(x);
        }
    }
}

void KX_UncachedNonStripeWriteDataRebuildDoneReadData(KX_IOC* child)
{
    static uint32_t injectionRow;
    KX_IOC* stripe = child->pParent;
    if (!KX_Absent(child) && !KX_Unrecoverable(stripe)) {
        KX_ErrorInjectionPoint(child, KX_UncachedNonStripeWriteDataRebuildDoneReadData,
                               &injectionRow);
    }
    if (!KX_R5CountDone(child)) {
        return;
    }
    const uint32_t members = stripe->ChildCount;
    uint32_t medium = 0;
    for (uint32_t i = 2; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (KX_Absent(x)) {
            // A second unit of the stripe is missing: the old data cannot be rebuilt, and an
            // unread buffer must never be XORed into what is written.
            KX_GiveUp(stripe);
        } else if (x->Status != KX_STATUS_SUCCESS) {
            if (x->Status == KX_STATUS_ABORTED) {
                stripe->Status = KX_STATUS_ABORTED;
            }
            KX_PartialFailure(
                x, "FAIL at KX_UncachedNonStripeWriteDataRebuildDoneReadData() dev:%d blk:%d "
                   "size:%d\n");
            if (x->Status == KX_STATUS_MEDIUM_ERROR) {
                medium += 1;
            } else {
                KX_GiveUp(stripe);
            }
        }
    }
    KX_IOC* lost = stripe->Children[stripe->FailedUnit];
    if (medium != 0 && !KX_Unrecoverable(stripe) && !KX_Absent(lost)) {
        KX_PartialStartRepair(stripe);
        return;
    }
    if (medium != 0) {
        KX_GiveUp(stripe);
    }
    if (!KX_PartialNextStage(stripe, KX_UncachedNonStripeWriteDataRebuildDoneParityMove)) {
        return;
    }
    // The surviving one of old data and old parity goes into the missing one's buffers; the
    // other units are XORed in next.
    KX_IOC* data = stripe->Children[KX_PARTIAL_DATA];
    KX_IOC* parity = stripe->Children[KX_PARTIAL_PARITY];
    KX_IOC* missing = stripe->FailedUnit == KX_PARTIAL_DATA ? data : parity;
    KX_IOC* survivor = missing == data ? parity : data;
    KX_PartialEngineStart(&KX_R5CopiesInFlight, &KX_R5CopiesInFlightMax);
    KX_MemMoveList(stripe, &missing->Chunk, 0, 0, &survivor->Chunk, 0, 0,
                   stripe->PieceCount * KX_R5Geometry(stripe).PerPiece);
}

void KX_UncachedNonStripeWriteDataRebuildDoneParityMove(KX_IOC* stripe)
{
    KX_PartialEngineDone(stripe, &KX_R5CopiesInFlight);
    if (!KX_PartialNextStage(stripe, KX_UncachedNonStripeWriteDataRebuildDoneXors)) {
        return;
    }
    const uint32_t members = stripe->ChildCount;
    KX_IOC* missing = stripe->Children[stripe->FailedUnit];
    uint32_t n = 0;
    for (uint32_t i = 2; i < members; ++i) {
        missing->pSourceLists[n++] = &stripe->Children[i]->Chunk;
    }
    KX_PartialEngineStart(&KX_R5XorsInFlight, &KX_R5XorsInFlightMax);
    KX_XorList(stripe, &missing->Chunk, 0, 0, missing->pSourceLists, n,
               stripe->PieceCount * KX_R5Geometry(stripe).PerPiece, KX_XOR_OP_ACCUMULATE);
}

// The missing one is rebuilt (a medium error under it is healed by the write of the same
// sectors that follows). The rebuild children go, and the write goes on with both in hand.
void KX_UncachedNonStripeWriteDataRebuildDoneXors(KX_IOC* stripe)
{
    KX_PartialEngineDone(stripe, &KX_R5XorsInFlight);
    const uint32_t members = stripe->ChildCount;
    for (uint32_t i = 2; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        KX_R5ReturnBuffers(x);
        KX_R5ReleaseChildTag(x);
    }
    for (uint32_t i = members; i-- > 2;) {
        KX_FreeIoc(stripe->Children[i]);
        stripe->Children[i] = nullptr;
    }
    stripe->ChildCount = 2;
    for (uint32_t i : {KX_PARTIAL_PARITY, KX_PARTIAL_DATA}) {
        KX_IOC* x = stripe->Children[i];
        x->Flags &= ~KX_IOC_FLAG_ABSENT;
        x->Status = KX_STATUS_SUCCESS;
    }
    if (!KX_Unrecoverable(stripe)) {
        stripe->Status = KX_STATUS_SUCCESS;
    }
    KX_PartialNormalPath(stripe);
}

// Back from the sector repair: the lost one of old data and old parity is rebuilt in its
// buffers (and the medium errors rewritten), unless a sector was bad on two members.
void KX_UncachedNonStripeWriteDataRebuildBBRDone(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const uint32_t members = stripe->ChildCount;
    KX_IOC* last = stripe->Children[members - 1];
    stripe->Children[members - 1] = stripe->Children[KX_PARTIAL_PARITY];
    stripe->Children[KX_PARTIAL_PARITY] = last;
    stripe->PieceCount = KX_PartialPieces(stripe, g);
    for (uint32_t i = 2; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->WorkLba = x->SavedWorkLba;
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = 0;
        x->Status = KX_STATUS_MEDIUM_ERROR;
    }
    // The repair marks a sector lost on two members unrecoverable only where the stripe serves
    // it (a read's rule); the lost one here is rebuilt from all the others, so any sector lost
    // in the window leaves it unknown.
    if (stripe->Status != KX_STATUS_SUCCESS ||
        (stripe->BbrState & KX_BBR_STATE_UNRECOVERABLE) != 0 ||
        (stripe->CacheFlags & KX_R5_STRIPE_SECTOR_LOST) != 0) {
        // Neither the old data nor its parity could be had for some sector: nothing is written.
        stripe->Status = KX_STATUS_SUCCESS;
        KX_GiveUp(stripe);
    } else {
        // The rebuild's XOR stage counts the engine operation it ends.
        KX_R5XorsInFlight += 1;
    }
    KX_UncachedNonStripeWriteDataRebuildDoneXors(stripe);
}
