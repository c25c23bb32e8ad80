// Dirty-data flushing: the flusher's passes over the dirty list, the flush of one locked tag to
// every copy of its array (straight from the tag's buffers, or after reading the gaps between
// its dirty sectors), the reserved family that lets a flush progress when the pools are empty,
// the delayed flush-data block, and the flush and discard of a whole device's lines.
//
// A line whose flush reached no copy keeps its dirty data and is tried again later; only when
// its array is gone, or after KX_TAG_FLUSH_TRIES failed flushes, is the data given up, and
// then always with event 1048.
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_event_log.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_task_services.h"
#include "kx_tunables.h"

uint32_t KX_ActiveFlushCount;
uint32_t KX_FlushWaiterCount;
uint32_t KX_ReservedFlushFamilyBusy;
uint32_t KX_Raid5FlushCount;
uint32_t KX_FullStripeFlushTokens;
uint32_t KX_WriteHoleWindowCount;
uint32_t KX_FlushDataGuard;
uint16_t KX_FlushContinueHandle;
uint64_t KX_FlushContinueLba;

namespace {

constexpr uint32_t KX_RESERVED_FAMILY_IOCS = 32;
constexpr uint32_t KX_HELD_BACK_BUFFERS = 4;

// Flush modes: bit 0x1 pool family, 0x2 reserved family, 0x4 direct write.
constexpr uint32_t KX_FLUSH_POOL = 0x1;
constexpr uint32_t KX_FLUSH_RESERVED = 0x2;
constexpr uint32_t KX_FLUSH_DIRECT = 0x4;
// The head's chunk holds pool buffers of the merge, to be given back at the end.
constexpr uint32_t KX_FLUSH_MERGED = 0x8;

KX_IOC* KX_ReservedFamily[KX_RESERVED_FAMILY_IOCS];
uint64_t KX_HeldBackBuffers[KX_HELD_BACK_BUFFERS];
uint32_t KX_ReservedFamilyReady;

struct KX_LINE_GEOMETRY {
    uint32_t line;
    uint32_t spb;
    uint32_t bitsPerSector;
    uint32_t sectorBytes;
};

KX_LINE_GEOMETRY KX_LineGeometry(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device != nullptr && device->SectorIs4K != 0) {
        return {16, 4, 8, 4096};
    }
    return {128, 32, 1, 512};
}

bool KX_SectorDirty(const KX_CACHE_TAG* tag, uint32_t sector, const KX_LINE_GEOMETRY& g)
{
    const uint32_t bit = (sector % g.spb) * g.bitsPerSector;
    return (tag->Image.DirtyMask[sector / g.spb] >> bit & 1) != 0;
}

bool KX_SectorValid(const KX_CACHE_TAG* tag, uint32_t sector, const KX_LINE_GEOMETRY& g)
{
    const uint32_t bit = (sector % g.spb) * g.bitsPerSector;
    return (tag->ValidMask[sector / g.spb] >> bit & 1) != 0;
}

bool KX_TagDirty(const KX_CACHE_TAG* tag)
{
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.DirtyMask[i] != 0) {
            return true;
        }
    }
    return false;
}

uint32_t KX_Copies(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->RaidClass == KX_RAID_CLASS_MIRROR && device->second_count != 0) {
        return device->second_count;
    }
    return 1;
}

uint32_t KX_ActiveFlushLimit()
{
    return KX_GenericStats.MostHostRequestsInFlight + KX_ActiveFlushesLimit;
}

// The line belongs to the array now at its handle: the image check made with that array's id
// holds. A line whose handle another array took, or whose image is damaged, is not written.
bool KX_LineBelongs(const KX_CACHE_TAG* tag, const KX_CORE_LOGICAL_DEVICE* device)
{
    return KX_TagImageCheck(&tag->Image, device->Id.DeviceID) == tag->Image.KeyCheck;
}

void KX_GiveUpLine(KX_CACHE_TAG* tag)
{
    KX_Trace("Freeing failed tag tag:0x%08x blk:0x%08x\n", tag,
             static_cast<uint32_t>(tag->Image.Lba));
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_CACHE_DATA_LOST, tag->Image.Handle & 0x7FFF,
                 static_cast<uint32_t>(tag->Image.Lba), static_cast<uint32_t>(tag->Image.Lba >> 32),
                 0, 0, 0, 0, 0);
    KX_ReleaseTagBuffers(tag);
    KX_WriteTagImage(tag);
}

// Points a member at the run within the family head's chunk.
void KX_AimAtRun(KX_IOC* member, KX_IOC* head, const KX_LINE_GEOMETRY& g)
{
    const uint32_t inLine = static_cast<uint32_t>(head->FlushRunLba % g.line);
    member->pCurrentChunk = &head->Chunk;
    member->ChunkIndex = inLine / g.spb;
    member->ChunkOffset = (inLine % g.spb) * g.sectorBytes;
    member->WorkLba = head->FlushRunLba;
    member->SectorCount = head->FlushRunCount;
    member->DeviceKey = head->DeviceKey;
    member->pLogicalDevice = head->pLogicalDevice;
    // Flags3 0x200000 also means the bitmap area to the mappers: the device is found by key.
    member->Flags3 = 0;
}

// Aims the head at the run on copy `copy`; true when that copy is present.
bool KX_AimMergeReader(KX_IOC* head, uint32_t copy, const KX_LINE_GEOMETRY& g)
{
    KX_AimAtRun(head, head, g);
    head->Flags3 |= copy;
    return head->pLogicalDevice->MapIo(head) == 0;
}

constexpr uint16_t KX_EVENT_MEDIUM_ERROR_DEVICE = 1056;
constexpr uint16_t KX_EVENT_MEDIUM_ERROR_LBA = 1052;

void KX_ServeFlushWaiters()
{
    while (pNewFlushResourceQueueHead != nullptr &&
           ((KX_ReservedFlushFamilyBusy == 0 && KX_ReservedFamilyReady != 0) ||
            (KX_FreeIocCount > 32 && KX_FreeBufferCount >= 4)) &&
           KX_ActiveFlushCount < KX_ActiveFlushLimit()) {
        KX_IOC* waiter = KX_IocQueueTake(&pNewFlushResourceQueueHead, &pNewFlushResourceQueueTail,
                                         &KX_IOC::pWaitNext);
        KX_FlushWaiterCount -= 1;
        KX_ActiveFlushCount -= 1;
        KX_FlushCacheTag(waiter);
    }
}

void KX_ReturnFamily(KX_IOC* head)
{
    const uint32_t mode = head->CacheFlags;
    if ((mode & KX_FLUSH_RESERVED) != 0) {
        KX_ReservedFlushFamilyBusy = 0;
        return;
    }
    for (uint32_t i = head->ChildCount; i-- > 1;) {
        KX_FreeIoc(head->Children[i]);
        head->Children[i] = nullptr;
    }
    KX_FreeIoc(head);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Set-up and the flush need

void KX_InitReservedFlushFamily(void)
{
    KX_ActiveFlushCount = 0;
    KX_FlushWaiterCount = 0;
    KX_Raid5FlushCount = 0;
    KX_FullStripeFlushTokens = 0;
    KX_FlushDataGuard = 0;
    KX_FlushContinueHandle = 0;
    KX_FlushContinueLba = 0;
    KX_ReservedFamilyReady = 0;
    // Without a whole family the reserved path stays closed (busy): flushes then wait for the
    // pools, never for a family that cannot be used.
    KX_ReservedFlushFamilyBusy = 1;
    if (KX_FreeIocCount < 2 * KX_RESERVED_FAMILY_IOCS ||
        KX_FreeBufferCount < 2 * KX_HELD_BACK_BUFFERS) {
        return;
    }
    for (uint32_t i = 0; i < KX_RESERVED_FAMILY_IOCS; ++i) {
        KX_IOC* ioc = KX_GetIoc(nullptr);
        ioc->InUse = 1;
        ioc->Status = KX_STATUS_SUCCESS;
        KX_ReservedFamily[i] = ioc;
    }
    for (uint32_t i = 0; i < KX_HELD_BACK_BUFFERS; ++i) {
        KX_FreeBufferCount -= 1;
        KX_HeldBackBuffers[i] = KX_FreeBufferStack[KX_FreeBufferCount];
        if (KX_DataBufferOnStack != nullptr && KX_DataBufferFirst != 0) {
            KX_DataBufferOnStack[(KX_HeldBackBuffers[i] - KX_DataBufferFirst) /
                                 KX_DATA_BUFFER_SIZE] = 0;
        }
    }
    KX_ReservedFamilyReady = 1;
    KX_ReservedFlushFamilyBusy = 0;
}

uint32_t KX_CacheFlushNeeded(void)
{
    if (KX_InitDone == 0) {
        return 0;
    }
    if (KX_GenericStats.NonReadsStarted == 0 && KX_GenericStats.RequestsInFlight == 0 &&
        KX_DirtyLru.Entries != 0) {
        return 1;
    }
    if (KX_ActiveBuffers + KX_DirtyLru.Buffers >= KX_ActiveBuffersLimitLower) {
        return 1;
    }
    if (KX_CleanLru.Buffers + KX_FreeBufferCount < 64) {
        return 1;
    }
    if (KX_DirtyLru.Buffers >= KX_ActiveBuffersLimitUpper) {
        return 1;
    }
    return KX_BatteryIsOk == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Flush-data block and the flusher

void KX_StartFlushData(void)
{
    if (KX_FlushDataGuard != 0) {
        return;
    }
    KX_FlushDataGuard = 1;
    if (KX_FreeIocCount == 0) {
        KX_FlushDataGuard = 0;
        return;
    }
    KX_IOC* ioc = KX_GetIoc(nullptr);
    ioc->InUse = 1;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Callback = KX_DoFlushData;
    KX_GenericStats.NonReadsStarted = 0;
    if (KX_CoreStopping != 0) {
        // A stopping core starts no delayed flush; the guard opens again so that the core,
        // once restarted, flushes in the background as before.
        KX_FreeIoc(ioc);
        KX_FlushDataGuard = 0;
        return;
    }
    if (KX_FlushDataDelay != 0) {
        KX_DelayIoc(ioc, KX_FlushDataDelay);
    } else {
        KX_ScheduleCallback(ioc);
    }
}

void KX_DoFlushData(KX_IOC* ioc)
{
    KX_FreeIoc(ioc);
    KX_FlushDataGuard = 0;
    KX_FlushDirtyTags();
}

namespace {

KX_CACHE_TAG* KX_PickDirtyTag()
{
    if (KX_SortedDirtyFlush != 0) {
        return KX_TakeLruTail(&KX_DirtyLru);
    }
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[KX_FlushContinueHandle & 0xFF];
    if (device != nullptr && KX_FlushContinueHandle != 0) {
        const uint64_t unit = device->SectorIs4K != 0 ? 16 : 128;
        const uint64_t line = KX_FlushContinueLba - KX_FlushContinueLba % unit;
        const uint32_t bucket =
            KX_CacheTagBucket(static_cast<uint16_t>(KX_FlushContinueHandle), line);
        for (KX_CACHE_TAG* tag = KX_CacheTagHash[bucket]; tag != nullptr; tag = tag->HashNext) {
            if (tag->Image.Handle == KX_FlushContinueHandle && tag->Image.Lba == line &&
                tag->List == &KX_DirtyLru) {
                KX_RemoveTagFromLru(tag);
                return tag;
            }
        }
    }
    return KX_TakeLruTail(&KX_DirtyLru);
}

void KX_FreeOrphan(KX_CACHE_TAG* tag)
{
    KX_GiveUpLine(tag);
    KX_UnhashTag(tag);
    KX_FreeTag(tag);
}

} // namespace

namespace {

// Lines an UNMAP holds that one pass of the flusher sets aside; a pass that meets more ends.
constexpr uint32_t KX_HELD_LINES_PER_PASS = 16;

void KX_FlushDirtyPass(KX_CACHE_TAG** held, uint32_t* heldCount)
{
    uint32_t started = 0;
    // Each orphan freed counts for the pass; a tag put back as orphan does not, so the loop is
    // bounded by the dirty list's length as well.
    uint32_t looks = KX_DirtyLru.Entries;
    while (started < KX_FlushTagsPerPass && looks-- != 0) {
        if (KX_ActiveFlushCount > KX_ActiveFlushLimit() || KX_DirtyLru.Entries == 0 ||
            KX_FreeIocCount == 0) {
            return;
        }
        KX_CACHE_TAG* tag = KX_PickDirtyTag();
        if (tag->Orphaned != 0) {
            KX_FreeOrphan(tag);
            started += 1;
            continue;
        }
        if (KX_UnmapTrimmingLine(tag)) {
            // Written now, the line would reach some of the mirror's copies before their TRIM
            // and the others after it.
            if (*heldCount == KX_HELD_LINES_PER_PASS) {
                KX_AddTagToDirtyLru(tag);
                return;
            }
            held[*heldCount] = tag;
            *heldCount += 1;
            continue;
        }
        KX_IOC* q = KX_GetIoc(nullptr);
        q->InUse = 1;
        q->Status = KX_STATUS_SUCCESS;
        tag->Owner = q;
        tag->LastHolder = q;
        tag->FirstWaiter = nullptr;
        tag->LastWaiter = nullptr;
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[tag->Image.Handle & 0xFF];
        const bool fourK = device != nullptr && device->SectorIs4K != 0;
        q->pTag = tag;
        q->pTagChainNext = nullptr;
        q->pTagChainPrev = nullptr;
        q->WorkLba = tag->Image.Lba;
        q->Lba = tag->Image.Lba;
        q->SectorCount = fourK ? 16 : 128;
        q->Flags = KX_IOC_FLAG_WRITE | (fourK ? KX_IOC_FLAG_4K : 0);
        q->DeviceKey.Internal = tag->Image.Handle;
        q->DeviceKey.Route = tag->Image.Route;
        q->Device = tag->Image.Handle;
        q->Route = tag->Image.Route;
        q->pRequest = nullptr;
        q->Callback = KX_FlushTagWriteDone;
        const bool known = KX_SetIocCachePolicy(q) != KX_LD_STATE_OFFLINE;
        if (!known || !KX_LineBelongs(tag, q->pLogicalDevice)) {
            KX_Trace("Dirty Buffers No Device dev:%d blk:%d \n", tag->Image.Handle,
                     static_cast<uint32_t>(tag->Image.Lba));
            tag->Orphaned = 1;
            tag->Owner = nullptr;
            tag->LastHolder = nullptr;
            q->pTag = nullptr;
            KX_AddTagToDirtyLru(tag);
            KX_FreeIoc(q);
            // The next pass gives the orphan up. Nothing else may start one (no flush is in
            // flight, and a write waiting for the buffers the line holds waits for it): the
            // delayed flush does.
            KX_StartFlushData();
            continue;
        }
        device = q->pLogicalDevice;
        const uint64_t u = fourK ? 16 : 128;
        KX_FlushContinueHandle = tag->Image.Handle;
        if (device->RaidClass == KX_RAID_CLASS_PARITY) {
            const uint64_t n = device->second_count;
            const uint64_t x = tag->Image.Lba + u * n;
            const uint64_t row = u * (n > 1 ? n - 1 : 1);
            KX_FlushContinueLba = x - static_cast<uint32_t>(x) % row;
        } else {
            KX_FlushContinueLba = tag->Image.Lba + u;
        }
        // The copies of a mirror line disagree until every write of its flush is done: a crash
        // in between must find the line named in the write-hole log.
        q->pIoLogEntry = nullptr;
        if (device->RaidClass == KX_RAID_CLASS_MIRROR) {
            KX_LogRedundantWrite(q, device);
        }
        started += 1;
        KX_FlushCacheTag(q);
        if (KX_FullStripeFlushTokens != 0) {
            KX_FullStripeFlushTokens -= 1;
            return;
        }
    }
}

} // namespace

void KX_FlushDirtyTags(void)
{
    // A flush parked for blocks and buffers is woken by buffer returns alone, which may come
    // before the blocks do and find too few: its line is off the dirty list, so the pass would
    // never pick it again. Each pass (the delayed one too) starts it once there are enough.
    KX_ServeFlushWaiters();
    if (KX_FlushWaiterCount > KX_FlushIocLimit || KX_ActiveFlushCount > KX_ActiveFlushLimit() ||
        KX_Raid5FlushCount > KX_Raid5FlushLimit || KX_ConfigStarted == 0) {
        return;
    }
    KX_CACHE_TAG* held[KX_HELD_LINES_PER_PASS];
    uint32_t heldCount = 0;
    KX_FlushDirtyPass(held, &heldCount);
    // The end of the hold starts the delayed flush, which comes back for them.
    for (uint32_t i = 0; i < heldCount; ++i) {
        KX_AddTagToDirtyLru(held[i]);
    }
}

void KX_FlushTagWriteDone(KX_IOC* q)
{
    KX_CACHE_TAG* tag = q->pTag;
    if (KX_DoLogIos != 0 && q->pIoLogEntry != nullptr) {
        KX_ClearIoLogEntry(q->pIoLogEntry);
    }
    q->pIoLogEntry = nullptr;
    if (tag->FirstWaiter != nullptr || tag->Owner != q || q->pTagChainNext != nullptr) {
        KX_UnlockCacheTag(q);
    } else {
        tag->Owner = nullptr;
        tag->LastHolder = nullptr;
        q->pTag = nullptr;
        if (KX_TagDirty(tag)) {
            // The flush reached no copy: the data stays for a later pass.
            KX_AddTagToDirtyLru(tag);
        } else if (KX_pTagWaitingQueueHead != nullptr) {
            KX_ReleaseTagBuffers(tag);
            KX_UnhashTag(tag);
            KX_FreeTag(tag);
        } else {
            KX_MoveTagToGhostLru(tag);
        }
    }
    const bool failed = q->Status != KX_STATUS_SUCCESS;
    KX_FreeIoc(q);
    // A line whose flush failed is tried again by the delayed flush, not by a pass started at
    // once: a drive that refused the write gets time to recover, and the line's few tries are
    // not all spent within one burst.
    if (!failed && KX_CacheFlushNeeded() != 0) {
        KX_FlushDirtyTags();
    } else {
        KX_StartFlushData();
    }
}

// ---------------------------------------------------------------------------------------
// Flush of one tag

uint32_t KX_FindDirtyRun(KX_IOC* q)
{
    KX_CACHE_TAG* tag = q->pTag;
    const KX_LINE_GEOMETRY g = KX_LineGeometry(q->pLogicalDevice);
    bool full = true;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        full = full && tag->ValidMask[i] == KX_SubBlockFullMask;
    }
    if (full) {
        q->FlushRunLba = tag->Image.Lba;
        q->FlushRunCount = g.line;
        return 0;
    }
    uint32_t first = g.line;
    uint32_t last = 0;
    for (uint32_t s = 0; s < g.line; ++s) {
        if (KX_SectorDirty(tag, s, g)) {
            first = first < s ? first : s;
            last = s;
        }
    }
    if (first == g.line) {
        first = 0;
        last = 0;
    }
    q->FlushRunLba = tag->Image.Lba + first;
    q->FlushRunCount = last + 1 - first;
    for (uint32_t s = first; s <= last; ++s) {
        if (!KX_SectorValid(tag, s, g)) {
            return 1;
        }
    }
    return 0;
}

void KX_FlushCacheTag(KX_IOC* q)
{
    KX_CORE_LOGICAL_DEVICE* device = q->pLogicalDevice;
    KX_CACHE_TAG* tag = q->pTag;
    const bool fourK = device->SectorIs4K != 0;
    q->Flags = fourK ? (q->Flags | KX_IOC_FLAG_4K) : (q->Flags & ~KX_IOC_FLAG_4K);
    KX_CacheStats.TagFlushes += 1;
    if (device->RaidClass == KX_RAID_CLASS_PARITY) {
        KX_FlushDirtyDataRAID5(q);
        return;
    }
    if (!KX_TagDirty(tag)) {
        KX_ScheduleCallback(q);
        return;
    }
    const uint32_t copies = KX_Copies(device);
    const uint32_t merge = KX_FindDirtyRun(q);
    KX_IOC* head = nullptr;
    KX_IOC* family[KX_IOC_MAX_CHILDREN] = {};
    uint32_t mode = 0;
    // A direct write needs no buffers; a merge needs four, and clean lines give theirs first.
    const uint32_t buffers = merge != 0 ? KX_HELD_BACK_BUFFERS : 0;
    while (KX_FreeBufferCount < buffers && KX_CleanLru.Entries != 0) {
        KX_ReclaimCleanTagBuffers();
    }
    if (KX_FreeIocCount > copies && KX_FreeBufferCount >= buffers &&
        copies <= KX_IOC_MAX_CHILDREN) {
        KX_ActiveFlushCount += 1;
        for (uint32_t i = 0; i < copies; ++i) {
            family[i] = KX_GetIoc(nullptr);
        }
        mode = KX_FLUSH_POOL;
    } else if (KX_ReservedFlushFamilyBusy != 0 || KX_ReservedFamilyReady == 0 ||
               copies > KX_RESERVED_FAMILY_IOCS) {
        KX_ActiveFlushCount += 1;
        KX_FlushWaiterCount += 1;
        KX_IocQueueAppend(&pNewFlushResourceQueueHead, &pNewFlushResourceQueueTail, q,
                          &KX_IOC::pWaitNext);
        return;
    } else {
        KX_ReservedFlushFamilyBusy = 1;
        KX_ActiveFlushCount += 1;
        for (uint32_t i = 0; i < copies; ++i) {
            family[i] = KX_ReservedFamily[i];
            KX_InitIoc(family[i]);
        }
        mode = KX_FLUSH_RESERVED;
    }
    head = family[0];
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* member = family[i];
        member->InUse = 1;
        KX_AimChildAt(member, q, q->DeviceKey, device);
        member->Device = q->Device;
        member->pTag = tag;
        member->pRequest = nullptr;
        member->WorkLba = tag->Image.Lba;
        member->FlushRunLba = q->FlushRunLba;
        member->FlushRunCount = q->FlushRunCount;
        member->Flags = KX_IOC_FLAG_WRITE | (fourK ? KX_IOC_FLAG_4K : 0);
        member->Children[0] = head;
        head->Children[i] = member;
    }
    head->ChildCount = copies;
    head->ChildrenExpectedIo = copies;
    head->ChildrenCompletedIo = 0;
    head->Chunk.MemoryId = KX_DataMemoryId;
    head->Chunk.EntryCount = KX_TAG_SUB_BLOCKS;
    head->Chunk.pNext = nullptr;
    if (merge != 0) {
        head->CacheFlags = mode;
        if (mode == KX_FLUSH_POOL) {
            head->CacheFlags |= KX_FLUSH_MERGED;
            head->Chunk.EntryCount = 0;
            KX_FillBufferList(&head->Chunk, KX_TAG_SUB_BLOCKS, 0);
        } else {
            for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
                head->Chunk.Entry[i].Address = KX_HeldBackBuffers[i];
                head->Chunk.Entry[i].Length = KX_DATA_BUFFER_SIZE;
            }
        }
        KX_StartMergeRead(head);
        return;
    }
    head->CacheFlags = mode | KX_FLUSH_DIRECT;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        head->Chunk.Entry[i].Address = tag->Image.Buffer[i];
        head->Chunk.Entry[i].Length = KX_DATA_BUFFER_SIZE;
    }
    KX_StartFlushWrite(head);
    KX_ServeFlushWaiters();
}

namespace {

// The remapping's sector loop takes a reader's child array for its companions, and the head's
// holds the family: while the gap is read the other members wait in the requester's array.
void KX_StashFamily(KX_IOC* head)
{
    KX_IOC* q = head->pParent;
    for (uint32_t i = 1; i < head->ChildCount; ++i) {
        q->Children[i] = head->Children[i];
        head->Children[i] = nullptr;
    }
    head->ChildCount = 1;
}

void KX_UnstashFamily(KX_IOC* head)
{
    KX_IOC* q = head->pParent;
    const uint32_t copies = KX_Copies(head->pLogicalDevice);
    if (head->ChildCount >= copies) {
        return;
    }
    for (uint32_t i = 1; i < copies; ++i) {
        head->Children[i] = q->Children[i];
        q->Children[i] = nullptr;
    }
    head->ChildCount = copies;
}

} // namespace

// The gap is read through the family head from the first copy present; the head's member
// index says which copy that is.
void KX_StartMergeRead(KX_IOC* head)
{
    const KX_LINE_GEOMETRY g = KX_LineGeometry(head->pLogicalDevice);
    head->RewriteUnit = 0; // copies re-read after a failure
    head->BbrState = 0;
    bool present = false;
    for (uint32_t i = 0; i < head->ChildCount && !present; ++i) {
        present = KX_AimMergeReader(head, i, g);
    }
    head->Flags = KX_IOC_FLAG_READ | (head->Flags & KX_IOC_FLAG_4K);
    head->Status = KX_STATUS_SUCCESS;
    head->Callback = KX_StartMerge;
    KX_StashFamily(head);
    if (!present) {
        KX_AimAtRun(head, head, g);
        head->Flags |= KX_IOC_FLAG_ABSENT;
        head->Status = KX_STATUS_IO_ERROR;
        KX_ScheduleCallback(head);
        return;
    }
    KX_DoBusIo(head);
}

namespace {

// After a failed gap read of a mirror, the next copy not tried yet reads the gap again. A
// medium error gets its sectors rewritten from the good copy on the way back. False when no
// copy is left.
bool KX_RereadMergeGap(KX_IOC* head, bool medium)
{
    const KX_LINE_GEOMETRY g = KX_LineGeometry(head->pLogicalDevice);
    const uint32_t copies = head->ChildCount;
    const uint32_t failed = head->Flags3 & KX_IOC_FLAG3_MEMBER_MASK;
    if (head->RewriteUnit == 0) {
        head->FailedUnit = static_cast<uint16_t>(failed);
    }
    while (head->RewriteUnit + 1u < copies) {
        head->RewriteUnit += 1;
        const uint32_t next = (head->FailedUnit + head->RewriteUnit) % copies;
        if (!KX_AimMergeReader(head, next, g)) {
            continue;
        }
        head->Flags = KX_IOC_FLAG_READ | (head->Flags & KX_IOC_FLAG_4K);
        head->Status = KX_STATUS_SUCCESS;
        head->Callback = KX_StartMerge;
        if (medium) {
            KX_Trace("KX_StartMerge(READ) REMAPPED media error dev:%d blk:%d size:%d\n",
                     head->Device, static_cast<uint32_t>(head->WorkLba), head->SectorCount);
            head->Flags |= KX_IOC_FLAG_REMAPPING;
            head->pRemapCallback = KX_StartMerge;
            head->Callback = KX_GenericIoAttemptBBRFinishRead;
        }
        KX_StashFamily(head);
        KX_DoBusIo(head);
        return true;
    }
    if (medium && KX_AimMergeReader(head, head->FailedUnit, g)) {
        // No other copy is left to read the whole gap: each of its sectors is read from every
        // copy, and a copy that failed one is given the good data.
        head->Flags = KX_IOC_FLAG_READ | (head->Flags & KX_IOC_FLAG_4K);
        head->Status = KX_STATUS_MEDIUM_ERROR;
        head->pRemapCallback = KX_StartMerge;
        head->Flags |= KX_IOC_FLAG_REMAPPING;
        KX_StashFamily(head);
        KX_GenericIoAttemptBBR(head);
        return true;
    }
    return false;
}

} // namespace

void KX_StartMerge(KX_IOC* reader)
{
    KX_IOC* head = reader->Children[0];
    KX_UnstashFamily(head);
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(reader, KX_StartMerge, &injectionRow);
    const uint32_t status = reader->Status;
    const bool medium = KX_IsMedium(status);
    const bool mirror = head->pLogicalDevice->RaidClass == KX_RAID_CLASS_MIRROR;
    if (status != KX_STATUS_SUCCESS && (reader->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        // The remapping's tried byte: every copy failed the gap already.
        if (reader->BbrState == 0) {
            KX_Trace("FAIL at KX_StartMerge() dev:%d blk:%d size:%d\n", reader->Device,
                     static_cast<uint32_t>(reader->WorkLba), reader->SectorCount);
            if (!medium || !mirror) {
                KX_HandleMemberError(reader);
            } else {
                KX_Trace("KX_StartMerge(READ) media error dev:%d blk:%d size:%d\n", reader->Device,
                         static_cast<uint32_t>(reader->WorkLba), reader->SectorCount);
            }
            if (mirror && KX_RereadMergeGap(head, medium)) {
                return;
            }
        }
        if (mirror && medium) {
            KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_MEDIUM_ERROR_DEVICE,
                         head->DeviceKey.Internal & 0x7FFF, 0, 0, 0, 0, 0, 0, 0);
            KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_MEDIUM_ERROR_LBA,
                         static_cast<uint32_t>(head->WorkLba),
                         static_cast<uint32_t>(head->WorkLba >> 32), 0, 0, 0, 0, 0, 0);
        }
    }
    reader->Flags = KX_IOC_FLAG_WRITE | (head->Flags & KX_IOC_FLAG_4K);
    reader->Flags3 &= ~KX_IOC_FLAG3_MEMBER_MASK;
    // The merge overlays the whole line's dirty sectors over what was read.
    head->Lba = head->pTag->Image.Lba;
    head->WorkLba = head->Lba;
    head->SectorCount = KX_LineGeometry(head->pLogicalDevice).line;
    head->pCurrentChunk = &head->Chunk;
    head->ChunkIndex = 0;
    head->ChunkOffset = 0;
    head->BbrState = 0;
    // The gaps could not be read: the dirty runs are written alone instead.
    head->Callback = status == KX_STATUS_SUCCESS ? KX_StartFlushWrite : KX_FlushSectorRetryStart;
    head->Status = KX_STATUS_SUCCESS;
    KX_MergeDirtyTag(head);
}

// After a failed gap read, each run of dirty sectors is written on its own from the merged
// buffers; the sectors between them are not written.
void KX_FlushSectorRetryStart(KX_IOC* head)
{
    head->SavedWorkLba = head->pTag->Image.Lba;
    head->SavedCount = 0; // next sector of the line to look at
    head->Status = KX_STATUS_SUCCESS;
    head->FailedUnit = 0;  // runs that reached a copy
    head->RewriteUnit = 0; // runs written
    KX_FlushSectorRetryNext(head);
}

void KX_FlushSectorRetryNext(KX_IOC* head)
{
    const KX_LINE_GEOMETRY g = KX_LineGeometry(head->pLogicalDevice);
    KX_CACHE_TAG* tag = head->pTag;
    uint32_t s = head->SavedCount;
    while (s < g.line && !KX_SectorDirty(tag, s, g)) {
        s += 1;
    }
    if (s == g.line) {
        // Every run done: the flush ends as one that reached a copy when each run did.
        head->FlushRunLba = head->SavedWorkLba;
        head->FlushRunCount = g.line;
        head->Status =
            head->FailedUnit == head->RewriteUnit ? KX_STATUS_SUCCESS : KX_STATUS_IO_ERROR;
        KX_FlushFamilyEnd(head);
        return;
    }
    uint32_t e = s;
    while (e < g.line && KX_SectorDirty(tag, e, g)) {
        e += 1;
    }
    head->SavedCount = e;
    head->FlushRunLba = head->SavedWorkLba + s;
    head->FlushRunCount = e - s;
    head->RewriteUnit += 1;
    for (uint32_t i = 0; i < head->ChildCount; ++i) {
        head->Children[i]->Callback = KX_FlushSectorRetryDone;
    }
    KX_StartFlushWrite(head);
}

void KX_FlushSectorRetryDone(KX_IOC* member)
{
    KX_IOC* head = member->Children[0];
    if (member->Status != KX_STATUS_SUCCESS && (member->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_Trace("FAIL at KX_FinishFlushWrite() dev:%d blk:%d size:%d\n", member->Device,
                 static_cast<uint32_t>(member->WorkLba), member->SectorCount);
        KX_HandleMemberError(member);
    }
    head->ChildrenCompletedIo += 1;
    if (member->Status == KX_STATUS_SUCCESS) {
        head->ChildrenExpectedIo |= 0x10000;
    }
    if ((head->ChildrenCompletedIo & 0xFFFF) < (head->ChildrenExpectedIo & 0xFFFF)) {
        return;
    }
    if (head->pLogicalDevice->RaidClass == KX_RAID_CLASS_MIRROR) {
        KX_FailCopiesThatMissedWrite(head->Children, head->ChildCount, false);
    }
    if ((head->ChildrenExpectedIo & 0x10000) != 0) {
        head->FailedUnit += 1;
    }
    head->ChildrenExpectedIo &= 0xFFFF;
    head->Callback = KX_FlushSectorRetryNext;
    KX_ScheduleCallback(head);
}

void KX_StartFlushWrite(KX_IOC* head)
{
    const KX_LINE_GEOMETRY g = KX_LineGeometry(head->pLogicalDevice);
    const uint32_t copies = head->ChildCount;
    head->ChildrenExpectedIo = copies;
    head->ChildrenCompletedIo = 0;
    const uint32_t inLine = static_cast<uint32_t>(head->FlushRunLba % g.line);
    const uint32_t lastEntry = (inLine + head->FlushRunCount - 1) / g.spb;
    head->Chunk.EntryCount = static_cast<uint8_t>(lastEntry + 1);
    // A run is written only inside the array: past its capacity lie other arrays' extents.
    const uint64_t capacity = head->pLogicalDevice->Capacity;
    const bool inside = head->FlushRunLba < capacity && head->FlushRunCount <= capacity &&
                        head->FlushRunLba + head->FlushRunCount <= capacity;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* member = head->Children[i];
        KX_AimAtRun(member, head, g);
        member->Flags3 |= i;
        member->Status = KX_STATUS_SUCCESS;
        member->Flags = KX_IOC_FLAG_WRITE | (head->Flags & KX_IOC_FLAG_4K);
        // With battery-backed memory the line is clean once the run is written, and nothing
        // else holds it: the run must be on the medium by then.
        if (KX_BatteryIsOk != 0) {
            member->Flags2 |= KX_IOC_FLAG2_FORCED_WRITE;
        }
        if (member->Callback != KX_FlushSectorRetryDone) {
            member->Callback = KX_FinishFlushWrite;
        }
        if (!inside || head->pLogicalDevice->MapIo(member) != 0) {
            member->Flags |= KX_IOC_FLAG_ABSENT;
            member->Status = KX_STATUS_IO_ERROR;
            KX_ScheduleCallback(member);
            continue;
        }
        KX_DoBusIo(member);
    }
}

void KX_FinishFlushWrite(KX_IOC* member)
{
    KX_IOC* head = member->Children[0];
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(member, KX_FinishFlushWrite, &injectionRow);
    if (member->Status != KX_STATUS_SUCCESS && (member->Flags & KX_IOC_FLAG_ABSENT) == 0) {
        KX_Trace("FAIL at KX_FinishFlushWrite() dev:%d blk:%d size:%d\n", member->Device,
                 static_cast<uint32_t>(member->WorkLba), member->SectorCount);
        KX_HandleMemberError(member);
    }
    head->ChildrenCompletedIo += 1;
    if (head->ChildrenCompletedIo < head->ChildrenExpectedIo) {
        return;
    }
    if (head->pLogicalDevice->RaidClass == KX_RAID_CLASS_MIRROR) {
        KX_FailCopiesThatMissedWrite(head->Children, head->ChildCount, false);
    }
    bool anyGood = false;
    for (uint32_t i = 0; i < head->ChildCount; ++i) {
        anyGood = anyGood || head->Children[i]->Status == KX_STATUS_SUCCESS;
    }
    head->Status = anyGood ? KX_STATUS_SUCCESS : KX_STATUS_IO_ERROR;
    KX_FlushFamilyEnd(head);
}

void KX_FlushFamilyEnd(KX_IOC* head)
{
    if (head->Status == KX_STATUS_SUCCESS) {
        // A copy may have missed the data: the line is clean only once a failure of its array
        // not yet recorded is on the disks, or a crash before would leave the data on copies
        // the next boot may not read. Whether this flush missed one cannot be told from the
        // statuses: the head is copy 0 as well, and its status is now the family's. Released,
        // it goes straight on: a commit that could not be made releases every waiter, and
        // waiting again would wait for a commit that may never come.
        head->Callback = KX_FlushFamilyFinish;
        if (KX_WaitForFailureCommit(head)) {
            return;
        }
    }
    KX_FlushFamilyFinish(head);
}

void KX_FlushFamilyFinish(KX_IOC* head)
{
    KX_ActiveFlushCount -= 1;
    KX_IOC* q = head->pParent;
    KX_CACHE_TAG* tag = head->pTag;
    const uint32_t mode = head->CacheFlags;
    if (head->Status == KX_STATUS_SUCCESS) {
        q->Status = KX_STATUS_SUCCESS;
        tag->Flags &= static_cast<uint16_t>(~(KX_TAG_FAILED | KX_TAG_FLUSH_FAILURES));
        KX_ReleaseTagBuffers(tag);
    } else {
        // No copy took the data. The line stays dirty and is tried again, unless it has failed
        // too often or its array can no longer take writes: then it is given up, with its event.
        KX_CacheStats.FlushFailures += 1;
        q->Status = KX_STATUS_IO_ERROR;
        const uint16_t failures = static_cast<uint16_t>(
            ((tag->Flags & KX_TAG_FLUSH_FAILURES) / KX_TAG_FLUSH_FAILURE_ONE) + 1);
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[tag->Image.Handle & 0xFF];
        if (failures >= KX_TAG_FLUSH_TRIES || device == nullptr ||
            device->State == KX_LD_STATE_OFFLINE) {
            KX_GiveUpLine(tag);
            tag->Flags &= static_cast<uint16_t>(~(KX_TAG_FAILED | KX_TAG_FLUSH_FAILURES));
        } else {
            tag->Flags = static_cast<uint16_t>((tag->Flags & ~KX_TAG_FLUSH_FAILURES) |
                                               KX_TAG_FAILED | failures * KX_TAG_FLUSH_FAILURE_ONE);
        }
    }
    if ((mode & KX_FLUSH_POOL) != 0 && (mode & KX_FLUSH_MERGED) != 0) {
        // The writes trimmed the entry count to the run; the merge took all four.
        head->Chunk.EntryCount = KX_TAG_SUB_BLOCKS;
        KX_ReturnBufferList(&head->Chunk);
    }
    for (uint32_t i = 0; i < KX_SG_CHUNK_ENTRIES; ++i) {
        head->Chunk.Entry[i].Address = 0;
        head->Chunk.Entry[i].Length = 0;
    }
    KX_ReturnFamily(head);
    KX_ScheduleCallback(q);
    if ((mode & KX_FLUSH_RESERVED) != 0 && pNewFlushResourceQueueHead != nullptr) {
        KX_IOC* waiter = KX_IocQueueTake(&pNewFlushResourceQueueHead, &pNewFlushResourceQueueTail,
                                         &KX_IOC::pWaitNext);
        KX_FlushWaiterCount -= 1;
        KX_ActiveFlushCount -= 1;
        KX_FlushCacheTag(waiter);
    }
}

void KX_FreeIocFamilyOfFlush(KX_IOC* head)
{
    KX_ReturnFamily(head);
}

// ---------------------------------------------------------------------------------------
// Flush and discard of a device's lines

namespace {

bool KX_TagInRange(const KX_CACHE_TAG* tag, const KX_IOC* r, bool anyLba)
{
    if ((tag->Image.Handle & 0x7FFF) != (r->DeviceKey.Internal & 0x7FFF) ||
        tag->Image.Route != r->DeviceKey.Route) {
        return false;
    }
    if (anyLba || r->SectorCount == KX_IOC_WHOLE_DEVICE) {
        return true;
    }
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[tag->Image.Handle & 0xFF];
    const uint64_t u = device != nullptr && device->SectorIs4K != 0 ? 16 : 128;
    const uint64_t s = r->Lba - r->Lba % u;
    const uint64_t e = s + r->SectorCount;
    const uint64_t start = tag->Image.Lba;
    const uint64_t end = start + u;
    return (start >= s && start < e) || (end > s && end <= e);
}

// A line whose flush failed is left to the background flusher's retries; the range flush
// then reports that not everything reached the disks.
KX_CACHE_TAG* KX_FindDeviceTag(KX_IOC* r, bool discard)
{
    for (uint32_t b = 0; b < KX_CacheTagHashBuckets; ++b) {
        for (KX_CACHE_TAG* tag = KX_CacheTagHash[b]; tag != nullptr; tag = tag->HashNext) {
            if (!discard && (tag->Orphaned != 0 || (tag->Flags & KX_TAG_FAILED) != 0)) {
                if (KX_TagInRange(tag, r, false) && KX_TagDirty(tag)) {
                    r->Status = KX_STATUS_IO_ERROR;
                }
                continue;
            }
            if (KX_TagInRange(tag, r, discard)) {
                return tag;
            }
        }
    }
    return nullptr;
}

void KX_EndDeviceScan(KX_IOC* r, KX_IOC* k)
{
    KX_ActiveBuffers -= KX_IocBufferCount(r);
    r->pReservedIoc = nullptr;
    KX_FreeIocRaw(k);
    r->Callback = r->pSavedCallback;
    KX_ScheduleCallback(r);
}

void KX_LockFoundTag(KX_IOC* r, KX_IOC* k, KX_CACHE_TAG* tag, KX_IOC_CALLBACK next)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[tag->Image.Handle & 0xFF];
    const bool fourK = device != nullptr && device->SectorIs4K != 0;
    k->pParent = r;
    k->pTag = nullptr;
    k->Callback = next;
    k->WorkLba = tag->Image.Lba;
    k->Lba = tag->Image.Lba;
    k->SectorCount = fourK ? 16 : 128;
    k->Flags = KX_IOC_FLAG_WRITE | (fourK ? KX_IOC_FLAG_4K : 0);
    k->DeviceKey.Internal = tag->Image.Handle;
    k->DeviceKey.Route = tag->Image.Route;
    k->Device = tag->Image.Handle;
    k->CachePolicy = 0;
    if ((k->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) == 0 || k->pLogicalDevice == nullptr) {
        k->pLogicalDevice = KX_GetTransformTarget(k, tag->Image.Handle & 0xFF);
    }
    KX_LockCacheTagPastUnmap(k);
}

bool KX_SoleHolder(const KX_CACHE_TAG* tag, const KX_IOC* k)
{
    return tag->FirstWaiter == nullptr && tag->Owner == k && k->pTagChainNext == nullptr;
}

} // namespace

void KX_CacheFlushLogicalDevice(KX_IOC* r)
{
    r->DeviceKey.Internal = r->Device;
    r->DeviceKey.Route = r->Route;
    r->pSavedCallback = r->Callback;
    r->SavedFlags = r->Flags;
    r->Callback = KX_CacheFlushNextRegionStart;
    r->Status = KX_STATUS_SUCCESS;
    KX_GetIocReserved(r, &r->pReservedIoc);
}

void KX_CacheFlushNextRegionStart(KX_IOC* r)
{
    KX_IOC* k = r->pReservedIoc;
    if (r->DeviceKey.Internal == 0) {
        r->DeviceKey.Internal = r->Device;
        r->DeviceKey.Route = r->Route;
    }
    KX_CACHE_TAG* tag = KX_FindDeviceTag(r, false);
    if (tag == nullptr) {
        KX_EndDeviceScan(r, k);
        return;
    }
    KX_LockFoundTag(r, k, tag, KX_CacheFlushRegionCheckDirty);
}

void KX_CacheFlushRegionCheckDirty(KX_IOC* k)
{
    KX_CACHE_TAG* tag = k->pTag;
    if (KX_TagDirty(tag) && k->pLogicalDevice != nullptr &&
        k->pLogicalDevice->State != KX_LD_STATE_OFFLINE) {
        k->Callback = KX_CacheFlushRegionDone;
        KX_FlushCacheTag(k);
        return;
    }
    if (KX_TagDirty(tag)) {
        // No array to write to: the data cannot be kept for one.
        KX_GiveUpLine(tag);
        k->Status = KX_STATUS_IO_ERROR;
    }
    KX_CacheFlushRegionDone(k);
}

void KX_CacheFlushRegionDone(KX_IOC* k)
{
    KX_IOC* r = k->pParent;
    KX_CACHE_TAG* tag = k->pTag;
    if (k->Status != KX_STATUS_SUCCESS) {
        r->Status = k->Status;
    }
    k->Status = KX_STATUS_SUCCESS;
    if (KX_SoleHolder(tag, k)) {
        tag->Owner = nullptr;
        tag->LastHolder = nullptr;
        k->pTag = nullptr;
        if (KX_TagDirty(tag)) {
            // A failed flush keeps the line for the background flusher's retries.
            KX_AddTagToDirtyLru(tag);
        } else {
            KX_ReleaseTagBuffers(tag);
            KX_UnhashTag(tag);
            KX_FreeTag(tag);
        }
    } else {
        KX_UnlockCacheTag(k);
    }
    r->Callback = KX_CacheFlushNextRegionStart;
    KX_ScheduleCallback(r);
}

void KX_CacheDiscardNextTag(KX_IOC* r)
{
    KX_IOC* k = r->pReservedIoc;
    if (r->DeviceKey.Internal == 0) {
        r->DeviceKey.Internal = r->Device;
        r->DeviceKey.Route = r->Route;
    }
    KX_CACHE_TAG* tag = KX_FindDeviceTag(r, true);
    if (tag == nullptr) {
        KX_EndDeviceScan(r, k);
        return;
    }
    KX_LockFoundTag(r, k, tag, KX_CacheDiscardTagDone);
}

void KX_CacheDiscardTagDone(KX_IOC* k)
{
    KX_IOC* r = k->pParent;
    KX_CACHE_TAG* tag = k->pTag;
    KX_ReleaseTagBuffers(tag);
    KX_WriteTagImage(tag);
    if (KX_SoleHolder(tag, k)) {
        tag->Owner = nullptr;
        tag->LastHolder = nullptr;
        k->pTag = nullptr;
        KX_UnhashTag(tag);
        KX_FreeTag(tag);
    } else {
        KX_UnlockCacheTag(k);
    }
    r->Callback = KX_CacheDiscardNextTag;
    KX_ScheduleCallback(r);
}
