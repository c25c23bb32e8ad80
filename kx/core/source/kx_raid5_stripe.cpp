// RAID5 stripe requests: the mechanics every stripe machine shares. A stripe IOC owns one child
// per member of its span; the parity lock is always taken first and the data locks in member
// order, so two stripe requests on one stripe never hold each other's locks.

#include "kx_raid5_stripe.h"

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_geometry.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

uint32_t KX_R5CopiesInFlight;
uint32_t KX_R5CopiesInFlightMax;
uint32_t KX_R5XorsInFlight;
uint32_t KX_R5XorsInFlightMax;

void KX_R5ArmChild(KX_IOC* child, bool parity, KX_IOC_CALLBACK parityStage,
                   KX_IOC_CALLBACK dataStage)
{
    child->Chunk.EntryCount = 0;
    child->Chunk.pNext = nullptr;
    child->Chunk.Kind = KX_SG_KIND_POOL;
    child->Chunk.MemoryId = KX_DataMemoryId;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    if (parity) {
        child->DeviceKey.Internal |= KX_DEVICE_KEY_PARITY;
        child->Callback = parityStage;
    } else {
        child->Callback = dataStage;
    }
}

uint64_t KX_R5NarrowToWindow(KX_IOC* stripe, const KX_R5_GEOMETRY& g)
{
    const uint64_t l = stripe->WorkLba;
    const uint64_t m = stripe->SectorCount;
    uint64_t o = 0;
    uint64_t c = g.Unit;
    if (l / g.Unit == (l + m - 1) / g.Unit) {
        const uint64_t in = l % g.Unit;
        o = in - in % g.PerPiece;
        const uint64_t end = in + m;
        c = (end + g.PerPiece - 1) / g.PerPiece * g.PerPiece - o;
    }
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
        x->WorkLba += o;
        x->SectorCount = static_cast<uint32_t>(c);
    }
    return c;
}

void KX_R5SetupChildren(KX_IOC* stripe, KX_IOC_CALLBACK parityStage, KX_IOC_CALLBACK dataStage)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* child = stripe->Children[i];
        const bool parity = i == g.Members - 1;
        child->pLogicalDevice = stripe->pLogicalDevice;
        child->pRequest = stripe->pRequest;
        child->pParent = stripe;
        child->Flags = stripe->Flags & ~(KX_IOC_FLAG_ABSENT | KX_IOC_FLAG_LAST_UNIT);
        child->Flags3 = stripe->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK;
        child->Flags2 |= stripe->Flags2 & KX_IOC_FLAG2_FORCED_WRITE;
        child->CachePolicy = stripe->CachePolicy;
        child->DeviceKey = stripe->DeviceKey;
        child->Device = stripe->Device;
        child->SectorCount = static_cast<uint32_t>(g.Unit);
        child->WorkLba = parity ? g.StripeStart : g.StripeStart + i * g.Unit;
        child->Status = KX_STATUS_SUCCESS;
        child->CacheFlags = 0;
        child->FromTag = 0;
        child->pTag = nullptr;
        KX_R5ArmChild(child, parity, parityStage, dataStage);
    }
    stripe->ChildCount = g.Members;
    stripe->ChildrenExpectedIo = g.Members - 1;
    stripe->ChildrenCompletedIo = 0;
    stripe->FailedUnit = 0;
    stripe->RewriteUnit = 0;
    stripe->CachedRangeMask = 0;
    stripe->CacheFlags = 0;
}

// The parity lock is held: the data locks follow in member order. One body serves the stripe
// read, the full-stripe write and the read-modify-write.
void KX_StripeReadDoneGetParityLock(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if (KX_R5HoldForWriteHole(child, stripe->Callback)) {
        return;
    }
    const uint32_t members = stripe->pLogicalDevice->second_count;
    for (uint32_t i = 0; i + 1 < members; ++i) {
        KX_LockCacheTag(stripe->Children[i]);
    }
}

namespace {

// A recovery flush that could not end the trace (the line failed and waits for the flusher's
// own retries) is tried again after this long, never at once.
constexpr uint32_t KX_R5_HOLE_RETRY_MS = 100;
// A stripe that let go of its locks for want of buffers tries again after this long.
constexpr uint32_t KX_R5_BUFFER_RETRY_MS = 10;

void KX_R5WriteHoleFlushed(KX_IOC* parityChild)
{
    KX_IOC* stripe = parityChild->pParent;
    if (parityChild->Status != KX_STATUS_SUCCESS) {
        parityChild->Status = KX_STATUS_SUCCESS;
        KX_DelayIoc(stripe, KX_R5_HOLE_RETRY_MS);
        return;
    }
    KX_ScheduleCallback(stripe);
}

} // namespace

bool KX_R5HoldForWriteHole(KX_IOC* parityChild, KX_IOC_CALLBACK restart)
{
    KX_CACHE_TAG* tag = parityChild->pTag;
    if (!KX_R5TagDirty(tag)) {
        return false;
    }
    KX_IOC* stripe = parityChild->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    KX_Trace("KX_R5HoldForWriteHole: stripe blk:%d waits for its write-hole repair\n",
             static_cast<uint32_t>(g.StripeStart));
    KX_R5ReleaseChildTag(parityChild);
    // The parity child carries the flush of the stripe's lines; the range covers the parity
    // line (keyed at the stripe start) and every data line.
    parityChild->Device = parityChild->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    parityChild->Route = parityChild->DeviceKey.Route;
    parityChild->Lba = g.StripeStart;
    parityChild->SectorCount = static_cast<uint32_t>(g.StripeLength);
    parityChild->Chunk.EntryCount = 0;
    parityChild->Callback = KX_R5WriteHoleFlushed;
    stripe->Callback = restart;
    KX_CacheFlushLogicalDevice(parityChild);
    return true;
}

namespace {

// The parity line of the stripe holding the record's first sector, when the cache has one.
KX_CACHE_TAG* KX_R5FindParityLine(const KX_IOC* record)
{
    const KX_CORE_LOGICAL_DEVICE* device = record->pLogicalDevice;
    const uint64_t unit = (record->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    const uint64_t length = (device->second_count > 1 ? device->second_count - 1 : 1) * unit;
    const uint64_t start = record->WorkLba - record->WorkLba % length;
    const uint16_t key = static_cast<uint16_t>(
        (record->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK) | KX_DEVICE_KEY_PARITY);
    const uint32_t bucket = KX_CacheTagBucket(key, start);
    for (KX_CACHE_TAG* tag = KX_CacheTagHash[bucket]; tag != nullptr; tag = tag->HashNext) {
        if (tag->Image.Handle == key && tag->Image.Route == record->DeviceKey.Route &&
            tag->Image.Lba == start) {
            return tag;
        }
    }
    return nullptr;
}

// The write's own block is its only member block, so the flush of its stripe gets one of
// its own, kept in the record's spare child slot while it runs.
constexpr uint32_t KX_R5_WRITE_CARRIER = 1;

void KX_R5WriteBackRelock(KX_IOC* record)
{
    record->Status = KX_STATUS_SUCCESS;
    record->Callback = KX_GenericIoGetLockDoneWrite;
    KX_LockCacheTag(record);
}

void KX_R5WriteBackHoleFlushed(KX_IOC* carrier)
{
    KX_IOC* record = carrier->pParent;
    const bool failed = carrier->Status != KX_STATUS_SUCCESS;
    record->Children[KX_R5_WRITE_CARRIER] = nullptr;
    KX_FreeIoc(carrier);
    record->Callback = KX_R5WriteBackRelock;
    if (failed) {
        KX_DelayIoc(record, KX_R5_HOLE_RETRY_MS);
        return;
    }
    KX_ScheduleCallback(record);
}

void KX_R5WriteBackFlushStripe(KX_IOC* record)
{
    KX_IOC* carrier = record->Children[KX_R5_WRITE_CARRIER];
    if (carrier == nullptr) {
        // The pool refused: the write asks again later, holding nothing.
        record->Callback = KX_R5WriteBackRelock;
        KX_DelayIoc(record, KX_R5_HOLE_RETRY_MS);
        return;
    }
    const KX_CORE_LOGICAL_DEVICE* device = record->pLogicalDevice;
    const uint64_t unit = (record->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    const uint64_t length = (device->second_count > 1 ? device->second_count - 1 : 1) * unit;
    // The range covers the parity line (keyed at the stripe start) and every data line.
    carrier->InUse = 1;
    carrier->Status = KX_STATUS_SUCCESS;
    carrier->pParent = record;
    carrier->pRequest = nullptr;
    carrier->pLogicalDevice = record->pLogicalDevice;
    carrier->Device = record->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    carrier->Route = record->DeviceKey.Route;
    carrier->Flags = KX_IOC_FLAG_WRITE | (record->Flags & KX_IOC_FLAG_4K);
    carrier->Flags3 = 0;
    carrier->Lba = record->WorkLba - record->WorkLba % length;
    carrier->WorkLba = carrier->Lba;
    carrier->SectorCount = static_cast<uint32_t>(length);
    carrier->Chunk.EntryCount = 0;
    carrier->Callback = KX_R5WriteBackHoleFlushed;
    KX_CacheFlushLogicalDevice(carrier);
}

} // namespace

bool KX_R5WriteBackHoldForWriteHole(KX_IOC* record)
{
    if (!KX_R5TagDirty(KX_R5FindParityLine(record))) {
        return false;
    }
    KX_Trace("KX_R5WriteBackHoldForWriteHole: write blk:%d waits for its stripe's repair\n",
             static_cast<uint32_t>(record->WorkLba));
    // Nothing was copied into the line yet: it goes back as it was, for the repair to take.
    KX_R5ReleaseChildTag(record);
    record->pTag = nullptr;
    record->Children[KX_R5_WRITE_CARRIER] = nullptr;
    record->Status = KX_STATUS_SUCCESS;
    record->Callback = KX_R5WriteBackFlushStripe;
    KX_AllocIocs(record, &record->Children[KX_R5_WRITE_CARRIER], 1);
    return true;
}

bool KX_R5WriteBackWaitForBuffers(KX_IOC* record, uint32_t first, uint32_t count)
{
    // The sub-blocks of parity arrays that hold dirty data must leave the pool room for a
    // stripe flush, which takes fresh buffers: otherwise every flush waits for buffers only
    // flushes could free. What this write makes dirty counts: buffers it takes, and in a
    // line with dirty data already the sub-blocks it holds clean (a waiting flush can give
    // those back; dirty ones it cannot). A clean line, locked here and so off the clean list,
    // is out of the room already.
    const KX_CACHE_TAG* tag = record->pTag;
    const bool dirty = KX_R5TagDirty(tag);
    uint32_t taken = 0;
    for (uint32_t j = 0; j < count && j < KX_SG_CHUNK_ENTRIES; ++j) {
        const uint32_t sub = first + j;
        const bool clean = sub < KX_TAG_SUB_BLOCKS && tag->Image.DirtyMask[sub] == 0;
        taken += record->Chunk.Entry[j].Address == 0 || (dirty && clean) ? 1 : 0;
    }
    if (dirty && taken == 0) {
        return false;
    }
    if (pDataMemoryWaitingQueueHead == nullptr &&
        KX_FreeBufferCount + KX_CleanLru.Buffers >= taken + KX_FlushBufferReserve()) {
        return false;
    }
    // A clean line let go of gives its buffers back to the pool: coming back, the write needs
    // one for each of its pieces.
    const uint32_t wanted = dirty ? taken : count;
    for (uint32_t j = 0; j < KX_SG_CHUNK_ENTRIES; ++j) {
        record->Chunk.Entry[j].Address = 0;
        record->Chunk.Entry[j].Length = 0;
    }
    KX_R5ReleaseChildTag(record);
    record->pTag = nullptr;
    // Not in the buffer queue, where it would stand before readers that may hold lines the
    // flushes freeing the buffers need.
    record->Status = KX_STATUS_SUCCESS;
    KX_WaitForDataMemoryAboveReserve(record, wanted, KX_R5WriteBackRelock);
    KX_FlushDirtyTags();
    return true;
}

namespace {

bool KX_R5TagHoldsBuffers(const KX_CACHE_TAG* tag)
{
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.Buffer[i] != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

bool KX_R5WaitForBuffersUnlocked(KX_IOC* stripe, uint32_t n, KX_IOC_CALLBACK restart)
{
    bool dirty = false;
    bool held = false;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        const KX_CACHE_TAG* tag = stripe->Children[i]->pTag;
        dirty = dirty || KX_R5TagDirty(tag);
        held = held || (tag != nullptr && KX_R5TagHoldsBuffers(tag));
    }
    // Clean lines on the list give their buffers back on demand; those this stripe holds
    // locked do not, and may be all that a waiting stripe flush lacks, while the buffers this
    // stripe waits for come back only through that flush: it waits without them too.
    const bool now =
        KX_FreeBufferCount + KX_CleanLru.Buffers >= n && pDataMemoryWaitingQueueHead == nullptr;
    if (!(dirty || held) || now || (KX_BufferPoolSize != 0 && n > KX_BufferPoolSize)) {
        return false;
    }
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_R5ReleaseChildTag(stripe->Children[i]);
        stripe->Children[i]->pTag = nullptr;
    }
    // Not in the buffer queue: the flushes that free the buffers would queue behind it.
    stripe->Callback = restart;
    KX_FlushDirtyTags();
    KX_DelayIoc(stripe, KX_R5_BUFFER_RETRY_MS);
    return true;
}

bool KX_R5CountDone(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    stripe->ChildrenCompletedIo += 1;
    return stripe->ChildrenCompletedIo >= stripe->ChildrenExpectedIo;
}

void KX_R5TakeBuffers(KX_IOC* child, uint32_t pieces)
{
    child->Chunk.pNext = nullptr;
    child->Chunk.Kind = KX_SG_KIND_POOL;
    if (pieces > KX_SG_CHUNK_ENTRIES) {
        pieces = KX_SG_CHUNK_ENTRIES;
    }
    KX_FillBufferList(&child->Chunk, pieces, 0);
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
}

void KX_R5ReturnBuffers(KX_IOC* child)
{
    if (child->Chunk.EntryCount != 0) {
        KX_ReturnBufferList(&child->Chunk);
    }
    child->Chunk.EntryCount = 0;
}

bool KX_R5Map(KX_IOC* child)
{
    if (child->pLogicalDevice->MapIo(child) != 0) {
        child->Flags |= KX_IOC_FLAG_ABSENT;
        return false;
    }
    child->Flags &= ~KX_IOC_FLAG_ABSENT;
    return true;
}

bool KX_R5Issue(KX_IOC* child)
{
    if (!KX_R5Map(child)) {
        KX_ScheduleCallback(child);
        return false;
    }
    KX_DoBusIo(child);
    return true;
}

void KX_R5XorFailedUnit(KX_IOC* stripe, KX_IOC_CALLBACK done)
{
    KX_IOC* failed = stripe->Children[stripe->FailedUnit];
    uint32_t n = 0;
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        if (i != stripe->FailedUnit) {
            failed->pSourceLists[n++] = &stripe->Children[i]->Chunk;
        }
    }
    KX_R5XorsInFlight += 1;
    KX_R5RaiseMax(&KX_R5XorsInFlightMax, KX_R5XorsInFlight);
    stripe->Callback = done;
    KX_XorList(stripe, &failed->Chunk, 0, 0, failed->pSourceLists, n, failed->SectorCount,
               KX_XOR_OP_GENERATE);
}

bool KX_R5TagDirty(const KX_CACHE_TAG* tag)
{
    for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.DirtyMask[i] != 0) {
            return true;
        }
    }
    return false;
}

void KX_R5MemberFailure(KX_IOC* child, const char* stage)
{
    KX_Trace("FAIL at %s() dev:%d blk:%d size:%d\n", stage, child->Device,
             static_cast<uint32_t>(child->WorkLba), child->SectorCount);
    if (child->Status != KX_STATUS_MEDIUM_ERROR && child->Status != KX_STATUS_ABORTED) {
        KX_HandleMemberError(child);
    }
}

void KX_R5HostCursor(const KX_IOC* stripe, uint64_t bytes, KX_SG_CHUNK** chunk, uint32_t* index,
                     uint32_t* offset)
{
    *chunk = stripe->pCurrentChunk;
    *index = stripe->ChunkIndex;
    *offset = stripe->ChunkOffset;
    KX_AdvanceCursor(chunk, index, offset, bytes);
}

// No wrong data stays cached: the stripe machines write members under the tags they hold, so
// a clean line gives up its buffers; a dirty line keeps them and waits for the flusher. The
// lock goes to the next holder, or the line is placed.
void KX_R5ReleaseChildTag(KX_IOC* child)
{
    KX_CACHE_TAG* tag = child->pTag;
    if (tag == nullptr) {
        return;
    }
    bool dirty = false;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        dirty = dirty || tag->Image.DirtyMask[i] != 0;
    }
    if (!dirty) {
        KX_ReleaseTagBuffers(tag);
    }
    if (tag->FirstWaiter != nullptr || tag->Owner != child || child->pTagChainNext != nullptr ||
        child->pTagChainPrev != nullptr) {
        KX_UnlockCacheTag(child);
        return;
    }
    tag->Owner = nullptr;
    tag->LastHolder = nullptr;
    child->pTag = nullptr;
    const bool nvme = KX_IsNvmeArray(child->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK);
    if (dirty) {
        KX_AddTagToDirtyLru(tag);
    } else if (nvme || KX_pTagWaitingQueueHead != nullptr) {
        KX_UnhashTag(tag);
        KX_FreeTag(tag);
    } else {
        KX_MoveTagToGhostLru(tag);
    }
}

bool KX_R5ChildMissed(const KX_IOC* stripe)
{
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        const KX_IOC* child = stripe->Children[i];
        if ((child->Flags & KX_IOC_FLAG_ABSENT) != 0 || child->Status != KX_STATUS_SUCCESS) {
            return true;
        }
    }
    return false;
}

bool KX_R5WaitForMissedMember(KX_IOC* stripe, KX_IOC_CALLBACK resume)
{
    if (!KX_R5ChildMissed(stripe)) {
        return false;
    }
    stripe->Callback = resume;
    return KX_WaitForFailureCommit(stripe);
}

namespace {

void KX_R5StripeEnd(KX_IOC* stripe)
{
    KX_RemoveActiveIoc(stripe);
    KX_IOC* parent = stripe->pParent;
    KX_FreeIoc(stripe);
    parent->ChildrenCompletedIo += 1;
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        KX_ScheduleCallback(parent);
    }
}

} // namespace

// The buffers of every child go back before the buffer waiters are woken, and the blocks
// before the block waiters are served: each wake once for the stripe. A write that missed a
// member ends once that member's failure is committed; it waits with its locks, buffers and
// children given back, so that nothing the commit or other requests need is held.
void KX_R5ReleaseStripe(KX_IOC* stripe)
{
    const uint32_t members = stripe->ChildCount;
    const bool waits = (stripe->Flags & KX_IOC_FLAG_WRITE) != 0 &&
                       KX_R5WaitForMissedMember(stripe, KX_R5StripeEnd);
    bool returned = false;
    for (uint32_t i = 0; i < members; ++i) {
        KX_SG_CHUNK* chunk = &stripe->Children[i]->Chunk;
        if (chunk->EntryCount != 0) {
            KX_PutBackBufferList(chunk);
            returned = true;
        }
        chunk->EntryCount = 0;
    }
    if (returned) {
        KX_WakeDataMemoryWaiters();
    }
    for (uint32_t i = 0; i < members; ++i) {
        KX_R5ReleaseChildTag(stripe->Children[i]);
    }
    KX_IOC* blocks[KX_IOC_MAX_CHILDREN + 1];
    for (uint32_t i = 0; i < members; ++i) {
        blocks[i] = stripe->Children[members - 1 - i];
        stripe->Children[members - 1 - i] = nullptr;
    }
    stripe->ChildCount = 0;
    if (waits) {
        KX_FreeIocs(blocks, members);
        return;
    }
    KX_RemoveActiveIoc(stripe);
    KX_IOC* parent = stripe->pParent;
    blocks[members] = stripe;
    KX_FreeIocs(blocks, members + 1);
    parent->ChildrenCompletedIo += 1;
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        KX_ScheduleCallback(parent);
    }
}
