// Cached RAID5 flush: the write-back cache hands one dirty line of a parity array here, and the
// flush turns it into a whole-stripe operation. One child per member holds its member's tag as
// a lock (parity lock first, then the data locks in member order, as every stripe machine
// does); once all are held the dispatcher looks at what the cache holds of the stripe and
// picks the machine: write-hole recovery, full-stripe write, reconstruct write or individual
// write. Every machine ends in KX_R5FlushEnd.

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_event_log.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_os_services.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"

KX_FLUSH_RANGE KX_FlushRanges[KX_IOC_MAX_CHILDREN];

namespace {

bool KX_TagAnyDirty(const KX_CACHE_TAG* tag)
{
    for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.DirtyMask[i] != 0) {
            return true;
        }
    }
    return false;
}

uint64_t KX_StripeStart(const KX_IOC* request, const KX_R5F_GEOMETRY& g)
{
    const uint64_t length = uint64_t{g.Members - 1} * g.Unit;
    return request->Lba - request->Lba % length;
}

// The lines of a stripe whose flush could not start go back to the lists they were taken off.
void KX_RelistStripe(KX_IOC* request, const KX_R5F_GEOMETRY& g)
{
    const uint64_t start = KX_StripeStart(request, g);
    const uint64_t line = request->WorkLba;
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        request->WorkLba = start + uint64_t{i} * g.Unit;
        KX_CACHE_TAG* tag = KX_FindTag(request);
        if (tag == nullptr || tag->List != nullptr || tag->Owner != nullptr) {
            continue;
        }
        if (KX_TagAnyDirty(tag)) {
            KX_AddTagToDirtyLru(tag);
        } else {
            KX_MoveTagToGhostLru(tag);
        }
    }
    request->WorkLba = line;
}

// Off the lists: the flusher must not pick a line of this stripe while it is flushed.
void KX_TakeStripeOffLists(KX_IOC* request, const KX_R5F_GEOMETRY& g)
{
    const uint64_t start = KX_StripeStart(request, g);
    const uint64_t line = request->WorkLba;
    for (uint32_t i = 0; i + 1 < g.Members; ++i) {
        request->WorkLba = start + uint64_t{i} * g.Unit;
        KX_CACHE_TAG* tag = KX_FindTag(request);
        if (tag != nullptr && tag->List != nullptr) {
            KX_RemoveTagFromLru(tag);
        }
    }
    request->WorkLba = line;
}

void KX_SetupFlushChild(KX_IOC* request, KX_IOC* child, uint32_t i, const KX_R5F_GEOMETRY& g)
{
    const uint64_t start = KX_StripeStart(request, g);
    const bool parity = i + 1 == g.Members;
    child->InUse = 1;
    child->pLogicalDevice = request->pLogicalDevice;
    child->DeviceKey = request->DeviceKey;
    child->Device = request->DeviceKey.Internal;
    child->Flags3 = request->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK;
    child->Flags = request->Flags & (KX_IOC_FLAG_WRITE | KX_IOC_FLAG_4K);
    child->SectorCount = g.Unit;
    child->WorkLba = parity ? start : start + uint64_t{i} * g.Unit;
    child->Lba = child->WorkLba;
    child->CacheFlags = 0;
    // The cached policy: a flush child shares its lock with nobody.
    child->CachePolicy = KX_CACHE_POLICY_CACHED;
    child->FromTag = 0;
    child->pParent = request;
    child->pRequest = nullptr;
    child->Status = KX_STATUS_SUCCESS;
    child->BbrState = 0;
    child->pTag = nullptr;
    child->pTagChainNext = nullptr;
    child->pTagChainPrev = nullptr;
    KX_R5ArmChild(child, parity, KX_FlushDirtyDataRAID5DoneGetParityLock,
                  KX_FlushDirtyDataRAID5DoneGetDataLocks);
}

// The flush cannot get its blocks: the stripe's lines stay as they are for a later pass.
void KX_AbandonFlush(KX_IOC* request)
{
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    KX_RelistStripe(request, g);
    request->ChildCount = 0;
    request->Status = KX_STATUS_NO_MEMORY;
    KX_R5FlushEnd(request);
}

// The children take their places again and the stripe's locks are asked for, parity first.
void KX_LockStripe(KX_IOC* request, const KX_R5F_GEOMETRY& g)
{
    request->ChildCount = g.Members;
    request->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_SetupFlushChild(request, request->Children[i], i, g);
        // With battery-backed memory the stripe's lines are cleaned and its write-hole trace
        // dropped once its writes end: by then they must be on the members' media.
        if (KX_BatteryIsOk != 0) {
            request->Children[i]->Flags2 |= KX_IOC_FLAG2_FORCED_WRITE;
        }
    }
    KX_LockCacheTag(request->Children[g.Members - 1]);
}

void KX_ReleaseStripeUnflushed(KX_IOC* request)
{
    // Every line keeps its data (dirty lines go back to the dirty list), nothing was written.
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_R5FlushGiveUpTag(request->Children[i], KX_R5F_PLACE_CLEAN);
    }
    KX_R5FlushEnd(request);
}

} // namespace

// A 4096-byte sector owns 8 mask bits; any of them marks it.
bool KX_R5FlushSectorDirty(const KX_CACHE_TAG* tag, uint32_t sector, const KX_R5F_GEOMETRY& g)
{
    const uint32_t bitsPerSector = g.SectorBytes / 512;
    const uint32_t sectorMask = bitsPerSector >= 32 ? 0xFFFFFFFF : (1u << bitsPerSector) - 1;
    const uint32_t shift = (sector % g.PerPiece) * bitsPerSector;
    return (tag->Image.DirtyMask[sector / g.PerPiece] >> shift & sectorMask) != 0;
}

KX_R5F_GEOMETRY KX_R5FlushGeometry(const KX_IOC* request)
{
    const bool k4 = (request->Flags & KX_IOC_FLAG_4K) != 0;
    return {request->pLogicalDevice->second_count, k4 ? 16u : 128u, k4 ? 4u : 32u,
            k4 ? 4096u : 512u};
}

// ---------------------------------------------------------------------------------------
// Entry and locking

void KX_FlushDirtyDataRAID5(KX_IOC* request)
{
    KX_Raid5FlushCount += 1;
    KX_UnlockCacheTag(request);
    request->DeviceKey.Internal &= KX_DEVICE_KEY_HANDLE_MASK;
    request->Status = KX_STATUS_SUCCESS;
    request->ChildCount = 0;
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    KX_TakeStripeOffLists(request, g);
    KX_AddActiveIoc(request, KX_IOC_RELATION_CHILD);
    request->pSavedCallback = request->Callback;
    request->Callback = KX_FlushDirtyDataRAID5DoneGetIocs;
    request->pIoLogEntry = nullptr;
    const KX_CORE_LOGICAL_DEVICE* device = request->pLogicalDevice;
    if (KX_DoLogIos != 0 && KX_IoLogStack != nullptr && KX_IoLogFreeCount != 0 &&
        (request->Flags & KX_IOC_FLAG_WRITE) != 0 && device->RaidClass == KX_RAID_CLASS_PARITY) {
        KX_IO_LOG_ENTRY* slot = KX_IoLogStack[KX_IoLogStackTop];
        KX_IoLogStackTop -= 1;
        KX_IoLogFreeCount -= 1;
        KX_IO_LOG_ENTRY entry = {device->Id.DeviceID, request->Lba, request->SectorCount};
        KX_OsServices->CopyMemory(slot, &entry, KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId,
                                  KX_OsServices->StackMemoryId, sizeof(entry));
        request->pIoLogEntry = slot;
    }
    KX_AllocIocs(request, request->Children, g.Members);
}

void KX_FlushDirtyDataRAID5DoneGetIocs(KX_IOC* request)
{
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    if (request->Status == KX_STATUS_NO_MEMORY || request->Children[0] == nullptr) {
        KX_AbandonFlush(request);
        return;
    }
    request->FailedUnit = 0;
    request->RewriteUnit = 0;
    request->CacheFlags = 0;
    request->BbrState = 0;
    KX_LockStripe(request, g);
}

namespace {

constexpr uint32_t KX_R5F_BUFFER_RETRY_MS = 10;

void KX_FlushDirtyDataRAID5Relock(KX_IOC* request)
{
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    request->Status = KX_STATUS_SUCCESS;
    KX_TakeStripeOffLists(request, g);
    // What an earlier round learnt (a unit to rebuild, a repair tried) holds for this one.
    KX_LockStripe(request, g);
}

// Buffers are taken with every line of the stripe locked. Waiting for them so can wait for
// ever: they may sit in the locked lines themselves, or in those of a flush queued behind
// this one that needs fewer. A flush that cannot have them at once lets go of its locks,
// gives back to the pool the buffers of its clean lines and those of the clean sub-blocks of
// its dirty lines (which a read may have added), and tries again a little later; its dirty
// lines stay off the lists, so no second flush of the stripe starts meanwhile. What it waits
// for may sit in other stripes' dirty lines (clean sub-blocks a read brought in beside dirty
// data), which only their flushes give back, and no flush may be under way whose end would
// start the next pass: it starts one itself. Writes leave the pool's reserve beside the dirty
// sub-blocks; those buffers, put back on the clean list instead, would be off it again
// whenever the flush counts what it can have.
bool KX_R5FlushWaitForBuffersUnlocked(KX_IOC* request, uint32_t n)
{
    const bool now =
        pDataMemoryFirstWaitersTail == nullptr && KX_FreeBufferCount + KX_CleanLru.Buffers >= n;
    if (now || (KX_BufferPoolSize != 0 && n > KX_BufferPoolSize)) {
        return false;
    }
    KX_Trace("KX_FlushDirtyDataRAID5: stripe blk:%d waits unlocked for %d buffers\n",
             static_cast<uint32_t>(request->Lba), n);
    bool returned = false;
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        KX_CACHE_TAG* tag = child->pTag;
        KX_UnlockCacheTag(child);
        child->pTagChainNext = nullptr;
        child->pTagChainPrev = nullptr;
        if (tag == nullptr || tag->Owner != nullptr || tag->List != nullptr) {
            continue;
        }
        if (!KX_TagAnyDirty(tag)) {
            KX_MoveTagToGhostLru(tag);
            continue;
        }
        // A dirty parity line is a write-hole trace: it is kept whole.
        if (i + 1 == request->ChildCount) {
            continue;
        }
        bool trimmed = false;
        for (uint32_t j = 0; j < KX_TAG_SUB_BLOCKS; ++j) {
            if (tag->Image.Buffer[j] != 0 && tag->Image.DirtyMask[j] == 0) {
                KX_PushDataBuffer(tag->Image.Buffer[j]);
                tag->Image.Buffer[j] = 0;
                tag->ValidMask[j] = 0;
                trimmed = true;
            }
        }
        // The NV image must not name a buffer the line gave back.
        if (trimmed) {
            KX_WriteTagImage(tag);
            returned = true;
        }
    }
    request->Callback = KX_FlushDirtyDataRAID5Relock;
    // What the lines gave back may be all a queued request waits for (a degraded read's
    // rebuild wants fewer than a stripe flush): it is woken now, or by nothing, since every
    // later round finds the lines trimmed already.
    if (returned) {
        KX_WakeDataMemoryWaiters();
    }
    KX_FlushDirtyTags();
    KX_DelayIoc(request, KX_R5F_BUFFER_RETRY_MS);
    return true;
}

} // namespace

void KX_FlushDirtyDataRAID5DoneGetParityLock(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    const uint32_t members = request->ChildCount;
    request->ChildrenCompletedIo = 0;
    request->ChildrenExpectedIo = members - 1;
    for (uint32_t i = 0; i + 1 < members; ++i) {
        KX_LockCacheTag(request->Children[i]);
    }
}

bool KX_R5FlushCountDone(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    request->ChildrenCompletedIo += 1;
    return request->ChildrenCompletedIo >= request->ChildrenExpectedIo;
}

void KX_GetTagDirtyRange(KX_IOC* child, KX_FLUSH_RANGE* range)
{
    KX_CACHE_TAG* tag = KX_FindTag(child);
    if (tag == nullptr) {
        range->Reserved = 0;
        range->AllDirty = 0;
        range->AllValid = 0;
        range->AnyDirty = 0;
        range->FirstDirty = 0;
        range->LastDirty = 0;
        return;
    }
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(child);
    bool allDirty = true;
    bool allValid = true;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        allDirty = allDirty && tag->Image.DirtyMask[i] == KX_SubBlockFullMask;
        allValid = allValid && tag->ValidMask[i] == KX_SubBlockFullMask;
    }
    range->AllValid = allValid || allDirty ? 1 : 0;
    range->AllDirty = allDirty ? 1 : 0;
    range->AnyDirty = 0;
    range->FirstDirty = 0;
    range->LastDirty = 0;
    if (allDirty) {
        range->AnyDirty = 1;
        range->LastDirty = g.Unit - 1;
        return;
    }
    for (uint32_t s = 0; s < g.Unit; ++s) {
        if (!KX_R5FlushSectorDirty(tag, s, g)) {
            continue;
        }
        if (range->AnyDirty == 0) {
            range->FirstDirty = s;
        }
        range->AnyDirty = 1;
        range->LastDirty = s;
    }
}

// ---------------------------------------------------------------------------------------
// Dispatch

namespace {

struct KX_STRIPE_CENSUS {
    uint32_t U; // data units wholly dirty
    uint32_t V; // data units wholly valid
    uint32_t E; // data units with dirty sectors
    uint32_t P; // the parity unit wholly valid
    uint32_t F; // members missing or failed that the flush must work around
    uint32_t H; // union of the dirty ranges, first and last sector
    uint32_t I;
};

KX_STRIPE_CENSUS KX_TakeCensus(KX_IOC* request, const KX_R5F_GEOMETRY& g)
{
    KX_STRIPE_CENSUS c{0, 0, 0, 0, 0, g.Unit, 0};
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* child = request->Children[i];
        KX_FLUSH_RANGE* range = &KX_FlushRanges[i];
        KX_GetTagDirtyRange(child, range);
        if (i + 1 == g.Members) {
            c.P = range->AllValid;
            continue;
        }
        c.U += range->AllDirty;
        c.V += range->AllValid;
        c.E += range->AnyDirty;
        if (range->AnyDirty != 0) {
            c.H = range->FirstDirty < c.H ? range->FirstDirty : c.H;
            c.I = range->LastDirty > c.I ? range->LastDirty : c.I;
        }
    }
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* child = request->Children[i];
        const bool parity = i + 1 == g.Members;
        child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
        if (child->pLogicalDevice->MapIo(child) != 0) {
            child->Flags |= KX_IOC_FLAG_ABSENT;
            if (parity || KX_FlushRanges[i].AnyDirty != 0) {
                c.F += 1;
            } else {
                child->Flags &= ~KX_IOC_FLAG_ABSENT;
            }
            continue;
        }
        child->Flags &= ~KX_IOC_FLAG_ABSENT;
        if (child->Status == KX_STATUS_MEDIUM_ERROR) {
            // The member itself, parity included, is the one the reconstruct write rebuilds.
            request->FailedUnit = static_cast<uint16_t>(i);
            c.F += 1;
        }
    }
    return c;
}

bool KX_AnyMemberAbsent(KX_IOC* request)
{
    bool absent = false;
    for (uint32_t i = 0; i < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        child->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
        absent = absent || child->pLogicalDevice->MapIo(child) != 0;
    }
    return absent;
}

} // namespace

void KX_FlushDirtyDataRAID5DoneGetDataLocks(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    if (!KX_R5FlushCountDone(child)) {
        return;
    }
    const KX_R5F_GEOMETRY g = KX_R5FlushGeometry(request);
    KX_IOC* parity = request->Children[g.Members - 1];
    // A dirty parity line is what a flush cut off after its parity commit left behind. With
    // every member present the parity is simply computed again from the stripe (a reconstruct
    // or full-stripe write), which stays right even when the data lines were written again
    // after the restart; the cached parity is needed, as it is, only to stand in for a
    // missing member.
    const bool holeTrace = KX_TagAnyDirty(parity->pTag);
    if (holeTrace && KX_AnyMemberAbsent(request)) {
        KX_WriteHoleFlush(request);
        return;
    }
    const KX_STRIPE_CENSUS c = KX_TakeCensus(request, g);
    if (c.U == g.Members - 1 && c.V == g.Members - 1) {
        if (KX_R5FlushWaitForBuffersUnlocked(request, KX_TAG_SUB_BLOCKS)) {
            return;
        }
        KX_FullStripeFlushTokens += 1;
        parity->Callback = KX_FlushDirtyDataRAID5DoneGetParityMemory;
        KX_GetDataMemoryFirst(parity, &parity->Chunk, KX_TAG_SUB_BLOCKS, 0, nullptr);
        return;
    }
    if (c.E == 0) {
        // Nothing to write. A parity trace with no dirty data beside it belongs to a stripe
        // written whole since; it is dropped with the rest.
        for (uint32_t i = 0; i < g.Members; ++i) {
            if (request->Children[i]->pTag != nullptr) {
                KX_ReleaseTagBuffers(request->Children[i]->pTag);
            }
            KX_R5FlushGiveUpTag(request->Children[i], KX_R5F_PLACE_FREE);
        }
        KX_R5FlushEnd(request);
        return;
    }
    const uint32_t s = g.PerPiece;
    const uint32_t roundedStart = c.H - c.H % s;
    const uint32_t roundedLength = c.I - c.I % s + s - roundedStart;
    const uint32_t pieces = c.I / s - c.H / s + 1;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* child = request->Children[i];
        const KX_FLUSH_RANGE& range = KX_FlushRanges[i];
        const bool isParity = i + 1 == g.Members;
        child->CacheFlags &= ~KX_FLUSH_PLAN_MASK;
        const bool valid =
            range.AllValid != 0 ||
            (child->pTag != nullptr &&
             KX_TagSectorsValid(child->pTag, child->WorkLba + roundedStart, roundedLength) != 0);
        // A dirty parity line's buffers stay untouched until the new parity replaces them.
        if (valid && !(isParity && holeTrace)) {
            child->CacheFlags |= KX_FLUSH_PLAN_CACHED;
        } else {
            child->CacheFlags |=
                range.AnyDirty != 0 ? KX_FLUSH_PLAN_READ_MERGE : KX_FLUSH_PLAN_READ;
        }
        if (range.AnyDirty != 0 && !isParity) {
            child->CacheFlags |= KX_FLUSH_PLAN_DIRTY;
        }
    }
    const uint32_t n = g.Members;
    const bool reconstruct = (n + c.E - c.V) < (c.P + 2 * c.E + 1) || c.F != 0 || holeTrace ||
                             request->RewriteUnit != 0 ||
                             (request->pLogicalDevice->Options & KX_OPTION_RECONSTRUCT_WRITES) != 0;
    uint32_t m = 0;
    KX_IOC_CALLBACK next = nullptr;
    if (reconstruct) {
        for (uint32_t i = 0; i < g.Members; ++i) {
            KX_IOC* child = request->Children[i];
            child->WorkLba += roundedStart;
            child->SectorCount = roundedLength;
        }
        m = g.Members;
        next = KX_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory;
    } else {
        for (uint32_t i = 0; i < g.Members; ++i) {
            KX_IOC* child = request->Children[i];
            const KX_FLUSH_RANGE& range = KX_FlushRanges[i];
            child->SavedWorkLba = child->WorkLba;
            child->SavedCount = child->SectorCount;
            if (i + 1 == g.Members) {
                child->WorkLba += c.H;
                child->SectorCount = c.I - c.H + 1;
            } else {
                child->WorkLba += range.FirstDirty;
                child->SectorCount =
                    range.AnyDirty != 0 ? range.LastDirty - range.FirstDirty + 1 : 1;
            }
        }
        m = c.E + ((parity->CacheFlags & KX_FLUSH_PLAN_CACHED) == 0 ? 1 : 0);
        next = KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory;
    }
    if (KX_R5FlushWaitForBuffersUnlocked(request, pieces * m)) {
        return;
    }
    request->PieceCount = pieces;
    // The continuation pops its buffers; when the pool can never hold them the block's own
    // callback runs instead, with 48, and the stripe stays dirty. The flush holds the stripe's
    // dirty lines while it waits, so it goes before every other waiter: the write-back data of
    // parity arrays leaves the pool's reserve for it.
    request->Callback = next;
    request->Status = KX_STATUS_SUCCESS;
    KX_GetDataMemoryFirst(request, &request->Chunk, pieces * m, 0, next);
}

// A machine's continuation called with 48 by the buffer pool: nothing was read or written.
bool KX_R5FlushRefusedMemory(KX_IOC* request)
{
    if (request->Status != KX_STATUS_NO_MEMORY) {
        return false;
    }
    KX_Trace("KX_FlushDirtyDataRAID5: stripe needs more buffers than the pool holds\n");
    // Counted as a failed flush of each dirty line, as the cache counts them: the data is
    // given up, with its event, only after the last try.
    for (uint32_t i = 0; i + 1 < request->ChildCount; ++i) {
        KX_IOC* child = request->Children[i];
        KX_CACHE_TAG* tag = child->pTag;
        if (tag == nullptr || !KX_TagAnyDirty(tag)) {
            continue;
        }
        const uint16_t failures = static_cast<uint16_t>(
            ((tag->Flags & KX_TAG_FLUSH_FAILURES) / KX_TAG_FLUSH_FAILURE_ONE) + 1);
        if (failures >= KX_TAG_FLUSH_TRIES) {
            KX_R5FlushPostDataLost(child);
            KX_ReleaseTagBuffers(tag);
            tag->Flags &= static_cast<uint16_t>(~(KX_TAG_FAILED | KX_TAG_FLUSH_FAILURES));
        } else {
            tag->Flags = static_cast<uint16_t>((tag->Flags & ~KX_TAG_FLUSH_FAILURES) |
                                               KX_TAG_FAILED | failures * KX_TAG_FLUSH_FAILURE_ONE);
        }
    }
    request->Status = KX_STATUS_IO_ERROR;
    KX_ReleaseStripeUnflushed(request);
    return true;
}

// ---------------------------------------------------------------------------------------
// Shared pieces of the machines

void KX_R5FlushChunkFromTag(KX_IOC* child, uint32_t first, uint32_t count)
{
    const KX_CACHE_TAG* tag = child->pTag;
    for (uint32_t j = 0; j < count && j < KX_SG_CHUNK_ENTRIES; ++j) {
        const uint32_t sub = first + j;
        child->Chunk.Entry[j].Address =
            tag != nullptr && sub < KX_TAG_SUB_BLOCKS ? tag->Image.Buffer[sub] : 0;
        child->Chunk.Entry[j].Length = KX_DATA_BUFFER_SIZE;
    }
    child->Chunk.EntryCount = static_cast<uint8_t>(count);
    child->Chunk.pNext = nullptr;
    child->Chunk.MemoryId = KX_DataMemoryId;
    child->Chunk.Kind = KX_SG_KIND_POOL;
    child->CacheFlags &= ~KX_FLUSH_CHILD_POOL_BUFFERS;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
}

void KX_R5FlushTakeBuffers(KX_IOC* child, uint32_t n)
{
    child->Chunk.EntryCount = 0;
    child->Chunk.pNext = nullptr;
    child->Chunk.Kind = KX_SG_KIND_POOL;
    KX_FillBufferList(&child->Chunk, n, 0);
    child->Chunk.MemoryId = KX_DataMemoryId;
    child->CacheFlags |= KX_FLUSH_CHILD_POOL_BUFFERS;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
}

void KX_R5FlushReturnBuffers(KX_IOC* child)
{
    if ((child->CacheFlags & KX_FLUSH_CHILD_POOL_BUFFERS) != 0 && child->Chunk.EntryCount != 0) {
        KX_ReturnBufferList(&child->Chunk);
    }
    child->CacheFlags &= ~KX_FLUSH_CHILD_POOL_BUFFERS;
    child->Chunk.EntryCount = 0;
}

void KX_R5FlushHandBuffersToTag(KX_IOC* child)
{
    if (child->Chunk.EntryCount != 0) {
        KX_TagSetBuffersValid2(child);
    }
    child->CacheFlags &= ~KX_FLUSH_CHILD_POOL_BUFFERS;
    child->Chunk.EntryCount = 0;
}

void KX_R5FlushGiveUpTag(KX_IOC* child, KX_R5F_PLACE place)
{
    KX_CACHE_TAG* tag = child->pTag;
    if (tag == nullptr) {
        return;
    }
    if (tag->FirstWaiter != nullptr || tag->Owner != child || child->pTagChainNext != nullptr) {
        KX_UnlockCacheTag(child);
        return;
    }
    tag->Owner = nullptr;
    tag->LastHolder = nullptr;
    child->pTag = nullptr;
    child->pTagChainNext = nullptr;
    child->pTagChainPrev = nullptr;
    if (KX_TagAnyDirty(tag)) {
        KX_AddTagToDirtyLru(tag);
        return;
    }
    bool buffers = false;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        buffers = buffers || (tag->Image.Buffer[i] != 0 && tag->ValidMask[i] != 0);
    }
    switch (place) {
    case KX_R5F_PLACE_FREE:
        KX_ReleaseTagBuffers(tag);
        KX_UnhashTag(tag);
        KX_FreeTag(tag);
        return;
    case KX_R5F_PLACE_CLEAN:
        if (buffers) {
            KX_AddTagToCleanLru(tag);
            return;
        }
        KX_MoveTagToGhostLru(tag);
        return;
    case KX_R5F_PLACE_GHOST:
        KX_MoveTagToGhostLru(tag);
        return;
    }
}

void KX_R5FlushMemberFailure(KX_IOC* child, const char* stage)
{
    KX_Trace("FAIL at %s(ERROR) dev:%d blk:%d size:%d\n", stage, child->Device,
             static_cast<uint32_t>(child->WorkLba), child->SectorCount);
    if (child->Status != KX_STATUS_MEDIUM_ERROR) {
        KX_HandleMemberError(child);
    }
}

void KX_R5FlushPostDataLost(KX_IOC* child)
{
    if (KX_TagAnyDirty(child->pTag)) {
        KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_CACHE_DATA_LOST,
                     child->pLogicalDevice->Id.DeviceHandle.Internal & KX_DEVICE_KEY_HANDLE_MASK,
                     static_cast<uint32_t>(child->pTag->Image.Lba),
                     static_cast<uint32_t>(child->pTag->Image.Lba >> 32), 0, 0, 0, 0, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Flush end

void KX_R5FlushEnd(KX_IOC* request)
{
    for (uint32_t i = request->ChildCount; i-- > 0;) {
        KX_IOC* child = request->Children[i];
        request->Children[i] = nullptr;
        KX_R5FlushReturnBuffers(child);
        KX_FreeIoc(child);
    }
    request->ChildCount = 0;
    if (KX_Raid5FlushCount > 0) {
        KX_Raid5FlushCount -= 1;
    }
    if (request->pIoLogEntry != nullptr) {
        KX_ClearIoLogEntry(request->pIoLogEntry);
        request->pIoLogEntry = nullptr;
    }
    KX_RemoveActiveIoc(request);
    if (request->pSavedCallback == KX_CacheFlushRegionDone) {
        // The range flush goes on with its next line; it must learn that this one failed.
        KX_IOC* owner = request->pParent;
        if (request->Status != KX_STATUS_SUCCESS) {
            owner->Status = KX_STATUS_IO_ERROR;
        }
        request->Status = KX_STATUS_SUCCESS;
        request->Callback = request->pSavedCallback;
        KX_ScheduleCallback(owner);
        return;
    }
    const bool failed = request->Status != KX_STATUS_SUCCESS;
    KX_FreeIoc(request);
    // As after any failed line flush, the retry waits for the delayed flush.
    if (!failed && KX_CacheFlushNeeded() != 0) {
        KX_FlushDirtyTags();
    } else {
        KX_StartFlushData();
    }
}
