// Cache tags: the hash of lines, the clean, dirty and ghost lists, the free-tag stack and its
// waiters, the tag lock every I/O machine takes on a 64 KB unit, the valid and dirty masks with
// the buffers behind them, and the hit-sample rings.
//
// Everything here runs in the core's serialised context.
#include "kx_cache_tag.h"
#include "kx_devmodel_neighbours.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_tunables.h"

KX_CACHE_TAG* KX_CacheTagHash[KX_CACHE_TAG_HASH_BUCKETS];
uint32_t KX_CacheTagHashBuckets = KX_CACHE_TAG_HASH_MIN_BUCKETS;
KX_CACHE_TAG** KX_FreeTagStack;
uint32_t KX_FreeCacheTagCount;
KX_IOC* KX_pTagWaitingQueueHead;
KX_IOC* KX_pTagWaitingQueueTail;
uint32_t KX_SubBlockFullMask = 0xFFFFFFFF;
KX_LRU_LIST KX_CleanLru;
KX_LRU_LIST KX_DirtyLru;
KX_LRU_LIST KX_GhostLru;
KX_HIT_SAMPLE_RING KX_HitSampleRing;
KX_HIT_SAMPLE_RING KX_ReadHitSampleRing;
KX_CACHE_STATISTICS KX_CacheStats;
uint64_t KX_CacheRegionBase;

namespace {

constexpr uint32_t KX_LOCK_SHARE_FLAGS =
    KX_IOC_FLAG_READ | KX_IOC_FLAG_WRITE | KX_IOC_FLAG_DROP_TAG_BUFFERS | KX_IOC_FLAG_4K;
constexpr uint32_t KX_LOCK_NO_SHARE_POLICY =
    KX_CACHE_POLICY_CACHED | KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
constexpr uint16_t KX_PARITY_KEY = 0x8000;

uint32_t KX_Bucket(uint16_t handle, uint64_t lba)
{
    return KX_CacheTagBucket(handle, lba);
}

// Geometry of a tag from its device: sectors per line and per sub-block, sector bits per
// sector (a 4096-byte sector owns eight mask bits, so that its sub-block's masks fill).
struct KX_TAG_GEOMETRY {
    uint32_t lineSectors;
    uint32_t subSectors;
    uint32_t bitsPerSector;
};

KX_TAG_GEOMETRY KX_GeometryOfFlags(uint32_t flags)
{
    if ((flags & KX_IOC_FLAG_4K) != 0) {
        return {16, 4, 8};
    }
    return {128, 32, 1};
}

bool KX_TagIs4K(const KX_CACHE_TAG* tag)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[tag->Image.Handle & 0xFF];
    return device != nullptr && device->SectorIs4K != 0;
}

// Mask bits of sectors [first, first + count) of one sub-block.
uint32_t KX_SectorBits(uint32_t first, uint32_t count, const KX_TAG_GEOMETRY& g)
{
    const uint32_t bits = count * g.bitsPerSector;
    const uint32_t shift = first * g.bitsPerSector;
    if (bits >= 32) {
        return 0xFFFFFFFF;
    }
    return ((1u << bits) - 1) << shift;
}

void KX_PutSample(KX_HIT_SAMPLE_RING* ring, uint32_t sample)
{
    uint32_t& slot = ring->Sample[ring->Index & 127];
    ring->Sum = ring->Sum + sample - slot;
    slot = sample;
    ring->Index += 1;
}

void KX_LinkHead(KX_LRU_LIST* list, KX_CACHE_TAG* tag)
{
    tag->LruPrev = nullptr;
    tag->LruNext = list->Head;
    if (list->Head != nullptr) {
        list->Head->LruPrev = tag;
    } else {
        list->Tail = tag;
    }
    list->Head = tag;
}

void KX_InsertBefore(KX_LRU_LIST* list, KX_CACHE_TAG* at, KX_CACHE_TAG* tag)
{
    tag->LruNext = at;
    tag->LruPrev = at->LruPrev;
    if (at->LruPrev != nullptr) {
        at->LruPrev->LruNext = tag;
    } else {
        list->Head = tag;
    }
    at->LruPrev = tag;
}

void KX_LinkTail(KX_LRU_LIST* list, KX_CACHE_TAG* tag)
{
    tag->LruNext = nullptr;
    tag->LruPrev = list->Tail;
    if (list->Tail != nullptr) {
        list->Tail->LruNext = tag;
    } else {
        list->Head = tag;
    }
    list->Tail = tag;
}

void KX_Unlink(KX_LRU_LIST* list, KX_CACHE_TAG* tag)
{
    if (tag->LruPrev != nullptr) {
        tag->LruPrev->LruNext = tag->LruNext;
    } else {
        list->Head = tag->LruNext;
    }
    if (tag->LruNext != nullptr) {
        tag->LruNext->LruPrev = tag->LruPrev;
    } else {
        list->Tail = tag->LruPrev;
    }
    list->Entries -= 1;
    list->Buffers -= tag->BufferCount;
    tag->List = nullptr;
    tag->LruPrev = nullptr;
    tag->LruNext = nullptr;
    if (list->Entries == 0) {
        *list = KX_LRU_LIST{};
    }
}

uint32_t KX_CountBuffers(const KX_CACHE_TAG* tag)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        count += tag->ValidMask[i] != 0 ? 1 : 0;
    }
    return count;
}

void KX_CountOn(KX_LRU_LIST* list, KX_CACHE_TAG* tag)
{
    tag->BufferCount = KX_CountBuffers(tag);
    list->Buffers += tag->BufferCount;
    list->Entries += 1;
    tag->List = list;
}

// Lines restored from NV memory stand on the dirty list in restore order, without a hint or a
// cursor; the elevator needs the list in descending LBA order with both set, so the list is
// put in order the first time the sorted mode meets it without them.
void KX_SortDirtyLru()
{
    KX_CACHE_TAG* tag = KX_DirtyLru.Head;
    KX_CACHE_TAG* sorted = nullptr; // descending, through LruNext
    while (tag != nullptr) {
        KX_CACHE_TAG* next = tag->LruNext;
        if (sorted == nullptr || sorted->Image.Lba <= tag->Image.Lba) {
            tag->LruNext = sorted;
            sorted = tag;
        } else {
            KX_CACHE_TAG* at = sorted;
            while (at->LruNext != nullptr && at->LruNext->Image.Lba > tag->Image.Lba) {
                at = at->LruNext;
            }
            tag->LruNext = at->LruNext;
            at->LruNext = tag;
        }
        tag = next;
    }
    KX_CACHE_TAG* previous = nullptr;
    for (tag = sorted; tag != nullptr; tag = tag->LruNext) {
        tag->LruPrev = previous;
        previous = tag;
    }
    KX_DirtyLru.Head = sorted;
    KX_DirtyLru.Tail = previous;
    KX_DirtyLru.Hint = sorted;
    KX_DirtyLru.Cursor = previous;
}

bool KX_SortedList(const KX_LRU_LIST* list)
{
    return list == &KX_DirtyLru && KX_SortedDirtyFlush != 0;
}

void KX_EnsureSorted()
{
    if (KX_DirtyLru.Entries != 0 &&
        (KX_DirtyLru.Hint == nullptr || KX_DirtyLru.Cursor == nullptr)) {
        KX_SortDirtyLru();
    }
}

void KX_InsertSorted(KX_CACHE_TAG* tag)
{
    KX_LRU_LIST* list = &KX_DirtyLru;
    if (list->Head == nullptr) {
        list->Head = tag;
        list->Tail = tag;
        list->Hint = tag;
        list->Cursor = tag;
        tag->LruPrev = nullptr;
        tag->LruNext = nullptr;
        return;
    }
    KX_EnsureSorted();
    const uint64_t step = KX_TagIs4K(tag) ? 16 : 128;
    if (tag->Image.Lba == list->Hint->Image.Lba + step) {
        KX_InsertBefore(list, list->Hint, tag);
    } else {
        KX_CACHE_TAG* at = list->Head;
        while (at != nullptr && at->Image.Lba > tag->Image.Lba) {
            at = at->LruNext;
        }
        if (at != nullptr) {
            KX_InsertBefore(list, at, tag);
        } else {
            KX_LinkTail(list, tag);
        }
    }
    list->Hint = tag;
}

void KX_AddToList(KX_LRU_LIST* list, KX_CACHE_TAG* tag)
{
    if (KX_SortedList(list)) {
        KX_InsertSorted(tag);
    } else {
        KX_LinkHead(list, tag);
    }
    KX_CountOn(list, tag);
}

void KX_PushFreeTag(KX_CACHE_TAG* tag)
{
    tag->List = nullptr;
    tag->Orphaned = 0;
    KX_FreeTagStack[KX_FreeCacheTagCount] = tag;
    KX_FreeCacheTagCount += 1;
}

// The copy of a read-ahead or bypass requester that the lock's grant decides.
void KX_MarkGrant(KX_CACHE_TAG* tag, KX_IOC* ioc)
{
    ioc->pTagChainNext = nullptr;
    ioc->pTagChainPrev = nullptr;
    ioc->pTag = tag;
    if ((ioc->CachePolicy & KX_CACHE_POLICY_BYPASS) != 0) {
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
            if (tag->ValidMask[i] != 0) {
                ioc->Flags |= KX_IOC_FLAG_DROP_TAG_BUFFERS;
                break;
            }
        }
    }
}

bool KX_Overlaps(const KX_IOC* a, const KX_IOC* b)
{
    return a->WorkLba < b->WorkLba + b->SectorCount && b->WorkLba < a->WorkLba + a->SectorCount;
}

bool KX_MayShare(const KX_CACHE_TAG* tag, const KX_IOC* ioc)
{
    const KX_IOC* owner = tag->Owner;
    if (((owner->Flags ^ ioc->Flags) & KX_LOCK_SHARE_FLAGS) != 0 ||
        owner->CachePolicy != ioc->CachePolicy || (tag->Flags & KX_TAG_READ_AHEAD) != 0 ||
        (ioc->CachePolicy & KX_LOCK_NO_SHARE_POLICY) != 0 ||
        (ioc->DeviceKey.Internal & KX_PARITY_KEY) != 0 ||
        (ioc->pLogicalDevice != nullptr && KX_IsLogicalDeviceDegraded(ioc->pLogicalDevice))) {
        return false;
    }
    for (const KX_IOC* holder = owner; holder != nullptr; holder = holder->pTagChainNext) {
        if (KX_Overlaps(holder, ioc)) {
            return false;
        }
    }
    return true;
}

// Sub-block range [first, end) of an IOC's sectors.
void KX_SubBlockRange(const KX_IOC* ioc, uint32_t* first, uint32_t* end)
{
    const KX_TAG_GEOMETRY g = KX_GeometryOfFlags(ioc->Flags);
    const uint64_t spb = g.subSectors;
    *first = static_cast<uint32_t>((ioc->WorkLba / spb) % KX_TAG_SUB_BLOCKS);
    uint32_t e = static_cast<uint32_t>(((ioc->WorkLba + ioc->SectorCount - 1 + spb) / spb) %
                                       KX_TAG_SUB_BLOCKS);
    if (e == 0 || e <= *first) {
        e = KX_TAG_SUB_BLOCKS;
    }
    *end = e;
}

// Sets the mask bits of the IOC's sectors in the masks given.
void KX_MarkSectors(const KX_IOC* ioc, uint32_t* valid, uint32_t* dirty)
{
    const KX_TAG_GEOMETRY g = KX_GeometryOfFlags(ioc->Flags);
    uint32_t sector = static_cast<uint32_t>(ioc->WorkLba % g.lineSectors);
    uint32_t left = ioc->SectorCount;
    while (left != 0 && sector < g.lineSectors) {
        const uint32_t sub = sector / g.subSectors;
        const uint32_t within = sector % g.subSectors;
        uint32_t n = g.subSectors - within;
        n = n < left ? n : left;
        const uint32_t bits = KX_SectorBits(within, n, g);
        valid[sub] |= bits;
        if (dirty != nullptr) {
            dirty[sub] |= bits;
        }
        sector += n;
        left -= n;
    }
}

// Installs the IOC's chunk entries as the buffers of its sub-blocks; true when a buffer that
// held dirty sectors was replaced (the image must then be rewritten).
bool KX_InstallBuffers(KX_IOC* ioc)
{
    KX_CACHE_TAG* tag = ioc->pTag;
    uint32_t first = 0;
    uint32_t end = 0;
    KX_SubBlockRange(ioc, &first, &end);
    bool rewrite = false;
    bool returned = false;
    for (uint32_t i = first, j = 0; i < end && j < KX_SG_CHUNK_ENTRIES; ++i, ++j) {
        const uint64_t address = ioc->Chunk.Entry[j].Address;
        const uint64_t old = tag->Image.Buffer[i];
        if (old != 0 && old != address) {
            KX_PushDataBuffer(old);
            returned = true;
            rewrite = rewrite || tag->Image.DirtyMask[i] != 0;
            if (address == 0) {
                tag->ValidMask[i] = 0;
                tag->Image.DirtyMask[i] = 0;
            }
        }
        tag->Image.Buffer[i] = address;
    }
    if (returned) {
        KX_WakeDataMemoryWaiters();
    }
    return rewrite;
}

} // namespace

// The restore's check walks the dirty list and drops lines from it. In sorted mode the first
// removal from a list the restore left unsorted would sort it under the walk, which would then
// go on from a line now elsewhere and pass over lines it never looked at: a line of an array
// that moved would keep the handle a newcomer now holds. The list is put in order first.
void KX_CacheOrderDirtyList(void)
{
    if (KX_SortedList(&KX_DirtyLru)) {
        KX_EnsureSorted();
    }
}

uint32_t KX_CacheReadHitSamples(void)
{
    return KX_ReadHitSampleRing.Sum;
}

uint32_t KX_CacheWriteHitSamples(void)
{
    return KX_HitSampleRing.Sum;
}

uint32_t KX_CacheCleanLineBuffers(void)
{
    return KX_CleanLru.Buffers;
}

uint32_t KX_CacheDirtyListEmpty(void)
{
    return KX_DirtyLru.Entries == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// NV images

uint32_t KX_TagImageCheck(const KX_CACHE_TAG_IMAGE* image, uint64_t deviceId)
{
    return KX_TagImageCheckInRegion(image, deviceId, KX_CacheRegionBase);
}

uint32_t KX_TagImageCheckInRegion(const KX_CACHE_TAG_IMAGE* image, uint64_t deviceId,
                                  uint64_t regionBase)
{
    // Only what a restart brings back counts: the key, the dirty masks and the buffers of
    // dirty sub-blocks, each by its place in the region (the region may move between runs).
    // Every change of those is written at once, so the check of a line in memory always holds.
    // The covered bytes are the device id and then the image with its check zeroed, laid out
    // here as the little-endian words they are stored as, so that no copy is made on the path
    // of every cached write.
    uint64_t words[9];
    static_assert(sizeof(words) == 8 + sizeof(KX_CACHE_TAG_IMAGE));
    words[0] = deviceId;
    words[1] = image->Handle | static_cast<uint64_t>(image->Route) << 16;
    words[2] = image->Lba;
    words[3] = image->DirtyMask[0] | static_cast<uint64_t>(image->DirtyMask[1]) << 32;
    words[4] = image->DirtyMask[2] | static_cast<uint64_t>(image->DirtyMask[3]) << 32;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        const uint64_t buffer = image->Buffer[i];
        words[5 + i] = image->DirtyMask[i] != 0 && buffer != 0 ? buffer - regionBase : 0;
    }
    return KX_Crc32(words, sizeof(words));
}

void KX_WriteTagImage(KX_CACHE_TAG* tag)
{
    if (KX_CacheTagImages == nullptr || KX_CacheTagArray == nullptr) {
        return;
    }
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[tag->Image.Handle & 0xFF];
    tag->Image.KeyCheck =
        KX_TagImageCheck(&tag->Image, device != nullptr ? device->Id.DeviceID : 0);
    uint8_t* slot = KX_CacheTagImages +
                    sizeof(KX_CACHE_TAG_IMAGE) * static_cast<uint64_t>(tag - KX_CacheTagArray);
    KX_OsServices->CopyMemory(slot, &tag->Image, KX_DataMemoryId, KX_OsServices->CpuMemory.MemoryId,
                              sizeof(KX_CACHE_TAG_IMAGE));
}

// ---------------------------------------------------------------------------------------
// Hash, free stack and lists

KX_CACHE_TAG* KX_FindLineTag(KX_DEVICE_HANDLE key, uint64_t lba, uint32_t flags)
{
    return KX_LookUpLineTag(key, lba, flags);
}

void KX_SizeCacheTagHash(uint32_t lines)
{
    uint32_t buckets = KX_CACHE_TAG_HASH_MIN_BUCKETS;
    while (buckets < lines && buckets < KX_CACHE_TAG_HASH_BUCKETS) {
        buckets *= 2;
    }
    KX_CacheTagHashBuckets = buckets;
}

KX_CACHE_TAG* KX_FindTag(KX_IOC* ioc)
{
    return KX_LookUpLineTag(ioc->DeviceKey, ioc->WorkLba, ioc->Flags);
}

void KX_HashInsert(KX_CACHE_TAG* tag)
{
    KX_CACHE_TAG** bucket = &KX_CacheTagHash[KX_Bucket(tag->Image.Handle, tag->Image.Lba)];
    tag->HashPrev = nullptr;
    tag->HashNext = *bucket;
    if (*bucket != nullptr) {
        (*bucket)->HashPrev = tag;
    }
    *bucket = tag;
}

void KX_UnhashTag(KX_CACHE_TAG* tag)
{
    if (tag->HashPrev != nullptr) {
        tag->HashPrev->HashNext = tag->HashNext;
    } else {
        KX_CACHE_TAG** bucket = &KX_CacheTagHash[KX_Bucket(tag->Image.Handle, tag->Image.Lba)];
        if (*bucket == tag) {
            *bucket = tag->HashNext;
        }
    }
    if (tag->HashNext != nullptr) {
        tag->HashNext->HashPrev = tag->HashPrev;
    }
    tag->HashPrev = nullptr;
    tag->HashNext = nullptr;
}

void KX_HashTag(KX_CACHE_TAG* tag)
{
    KX_HashInsert(tag);
}

KX_CACHE_TAG* KX_GetFreeTag(KX_IOC* ioc)
{
    KX_CACHE_TAG* tag = nullptr;
    if (KX_FreeCacheTagCount != 0) {
        KX_FreeCacheTagCount -= 1;
        tag = KX_FreeTagStack[KX_FreeCacheTagCount];
    } else if (KX_GhostLru.Entries != 0) {
        tag = KX_TakeLruTail(&KX_GhostLru);
        KX_UnhashTag(tag);
    } else if (KX_CleanLru.Entries != 0) {
        tag = KX_TakeLruTail(&KX_CleanLru);
        KX_UnhashTag(tag);
        KX_ReleaseTagBuffers(tag);
    } else {
        ioc->pTagWaitNext = nullptr;
        KX_IocQueueAppend(&KX_pTagWaitingQueueHead, &KX_pTagWaitingQueueTail, ioc,
                          &KX_IOC::pTagWaitNext);
        return nullptr;
    }
    tag->Flags = 0;
    return tag;
}

void KX_FreeTag(KX_CACHE_TAG* tag)
{
    KX_PushFreeTag(tag);
    if (KX_pTagWaitingQueueHead != nullptr) {
        KX_IOC* waiter = KX_IocQueueTake(&KX_pTagWaitingQueueHead, &KX_pTagWaitingQueueTail,
                                         &KX_IOC::pTagWaitNext);
        KX_LockCacheTag(waiter);
    }
}

void KX_AddTagToCleanLru(KX_CACHE_TAG* tag)
{
    KX_AddToList(&KX_CleanLru, tag);
    // Clean buffers can be reclaimed: they count as room for the writes waiting for it.
    if (pDataMemoryAboveReserveHead != nullptr) {
        KX_WakeAboveReserveWaiters();
    }
}

void KX_AddTagToDirtyLru(KX_CACHE_TAG* tag)
{
    KX_AddToList(&KX_DirtyLru, tag);
}

void KX_MoveTagToGhostLru(KX_CACHE_TAG* tag)
{
    // A ghost keeps its key only. Dirty data never goes this way: such a line waits for the
    // flusher instead.
    uint32_t dirty = 0;
    uint64_t buffers = 0;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        dirty |= tag->Image.DirtyMask[i];
        buffers |= tag->Image.Buffer[i];
    }
    if (dirty != 0) {
        KX_AddTagToDirtyLru(tag);
        return;
    }
    if (buffers != 0) {
        KX_ReleaseTagBuffers(tag);
    }
    // A tag parked as ghost, or pushed on the stack here, would restart nobody: while requests
    // wait for a tag it goes to the first of them instead.
    if (KX_pTagWaitingQueueHead != nullptr) {
        KX_UnhashTag(tag);
        KX_FreeTag(tag);
        return;
    }
    uint32_t listed = KX_DirtyLru.Entries + KX_GhostLru.Entries + KX_CleanLru.Entries;
    if (KX_GhostLru.Entries == 0 && listed >= KX_LruEntriesLimit) {
        KX_UnhashTag(tag);
        KX_PushFreeTag(tag);
        return;
    }
    KX_LinkHead(&KX_GhostLru, tag);
    KX_CountOn(&KX_GhostLru, tag);
    while (listed >= KX_LruEntriesLimit && KX_GhostLru.Entries != 0) {
        KX_CACHE_TAG* old = KX_TakeLruTail(&KX_GhostLru);
        KX_UnhashTag(old);
        KX_PushFreeTag(old);
        listed -= 1;
    }
}

KX_CACHE_TAG* KX_TakeLruTail(KX_LRU_LIST* list)
{
    if (!KX_SortedList(list)) {
        KX_CACHE_TAG* tag = list->Tail;
        KX_Unlink(list, tag);
        return tag;
    }
    KX_EnsureSorted();
    KX_CACHE_TAG* tag = list->Cursor;
    KX_CACHE_TAG* wasHead = list->Head;
    KX_CACHE_TAG* wasTail = list->Tail;
    KX_CACHE_TAG* cursor = tag == wasHead ? wasTail : tag->LruPrev;
    KX_CACHE_TAG* hint = list->Hint;
    if (hint == tag) {
        hint = tag == wasHead ? wasTail : (tag == wasTail ? tag->LruPrev : tag->LruNext);
    }
    KX_Unlink(list, tag);
    if (list->Entries != 0) {
        list->Cursor = cursor == tag ? list->Tail : cursor;
        list->Hint = hint == tag ? list->Tail : hint;
    }
    return tag;
}

void KX_RemoveTagFromLru(KX_CACHE_TAG* tag)
{
    KX_LRU_LIST* list = tag->List;
    if (list == nullptr) {
        return;
    }
    if (!KX_SortedList(list)) {
        KX_Unlink(list, tag);
        return;
    }
    KX_EnsureSorted();
    const bool head = tag == list->Head;
    const bool tail = tag == list->Tail;
    KX_CACHE_TAG* cursor = head ? list->Tail : tag->LruPrev;
    KX_CACHE_TAG* hint = list->Hint;
    if (hint == tag) {
        hint = head ? tag->LruNext : (tail ? tag->LruPrev : tag->LruPrev);
    }
    KX_Unlink(list, tag);
    if (list->Entries != 0) {
        list->Cursor = cursor == tag || cursor == nullptr ? list->Tail : cursor;
        list->Hint = hint == nullptr || hint == tag ? list->Head : hint;
    }
}

// ---------------------------------------------------------------------------------------
// Lock

void KX_LockCacheTag(KX_IOC* ioc)
{
    const bool read = (ioc->Flags & KX_IOC_FLAG_READ) != 0;
    const bool readAhead = (ioc->Flags & KX_IOC_FLAG_READ_AHEAD) != 0;
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        KX_CacheStats.WriteLocks += 1;
    }
    KX_CACHE_TAG* tag = KX_FindTag(ioc);
    if (tag == nullptr) {
        if (read && !readAhead) {
            KX_PutSample(&KX_ReadHitSampleRing, 0);
        } else if (!read) {
            const bool emptyBucket =
                KX_CacheTagHash[KX_Bucket(ioc->DeviceKey.Internal, ioc->WorkLba)] == nullptr;
            const bool sequential =
                ioc->pParent != nullptr && (ioc->pParent->Flags & KX_IOC_FLAG_SEQUENTIAL) != 0;
            KX_PutSample(&KX_HitSampleRing, emptyBucket && sequential ? 1 : 0);
        }
        tag = KX_GetFreeTag(ioc);
        if (tag == nullptr) {
            return;
        }
        tag->Flags = readAhead ? KX_TAG_READ_AHEAD : 0;
        tag->Image.Lba = KX_LineOf(ioc->WorkLba, ioc->Flags);
        tag->Image.Handle = ioc->DeviceKey.Internal;
        tag->Image.Route = ioc->DeviceKey.Route;
        tag->Owner = ioc;
        tag->LastHolder = ioc;
        tag->FirstWaiter = nullptr;
        tag->LastWaiter = nullptr;
        KX_HashInsert(tag);
        KX_MarkGrant(tag, ioc);
        KX_ScheduleCallback(ioc);
        return;
    }
    if (read && readAhead) {
        tag->Flags |= KX_TAG_READ_AHEAD;
    } else if (read && (tag->Flags & KX_TAG_READ_AHEAD) == 0) {
        KX_PutSample(&KX_ReadHitSampleRing, 1);
    } else if (!read) {
        KX_PutSample(&KX_HitSampleRing, 1);
    }
    if (read && !readAhead) {
        KX_CacheStats.ReadHits += 1;
    } else if (!read) {
        KX_CacheStats.WriteHits += 1;
    }
    KX_RemoveTagFromLru(tag);
    if (tag->Owner == nullptr) {
        tag->Owner = ioc;
        tag->LastHolder = ioc;
        KX_MarkGrant(tag, ioc);
        KX_ScheduleCallback(ioc);
        return;
    }
    if (KX_MayShare(tag, ioc)) {
        KX_IOC* last = tag->LastHolder;
        last->pTagChainNext = ioc;
        ioc->pTagChainPrev = last;
        ioc->pTagChainNext = nullptr;
        tag->LastHolder = ioc;
        ioc->pTag = tag;
        KX_ScheduleCallback(ioc);
        return;
    }
    ioc->pTagChainNext = nullptr;
    ioc->pTag = tag;
    if (tag->FirstWaiter == nullptr) {
        tag->FirstWaiter = ioc;
    } else {
        tag->LastWaiter->pTagChainNext = ioc;
    }
    tag->LastWaiter = ioc;
}

void KX_LockCacheTagForHit(KX_IOC* ioc, KX_CACHE_TAG* tag)
{
    if ((tag->Flags & KX_TAG_READ_AHEAD) == 0) {
        KX_PutSample(&KX_ReadHitSampleRing, 1);
    }
    KX_CacheStats.ReadHits += 1;
    // A valid unlocked line stands on the clean list, which is never kept sorted: the plain
    // unlink, without the sorted list's cursors.
    if (tag->List == &KX_CleanLru) {
        KX_Unlink(&KX_CleanLru, tag);
    } else {
        KX_RemoveTagFromLru(tag);
    }
    tag->Owner = ioc;
    tag->LastHolder = ioc;
    ioc->pTagChainNext = nullptr;
    ioc->pTagChainPrev = nullptr;
    ioc->pTag = tag;
}

bool KX_TouchCleanLineForHit(KX_CACHE_TAG* tag)
{
    // The locked path would unlink the line now and, once its copy ended, link it at the clean
    // list's head again with the same buffers (KX_PlaceLine): with nobody waiting for a tag,
    // for buffers or for room, that placement decides nothing and wakes nobody, so the line
    // goes there at once, its counts on the list unchanged.
    if (tag->List != &KX_CleanLru || KX_pTagWaitingQueueHead != nullptr ||
        pDataMemoryWaitingQueueHead != nullptr || pDataMemoryAboveReserveHead != nullptr ||
        (tag->Image.DirtyMask[0] | tag->Image.DirtyMask[1] | tag->Image.DirtyMask[2] |
         tag->Image.DirtyMask[3]) != 0) {
        return false;
    }
    if ((tag->Flags & KX_TAG_READ_AHEAD) == 0) {
        KX_PutSample(&KX_ReadHitSampleRing, 1);
    }
    KX_CacheStats.ReadHits += 1;
    KX_CACHE_TAG* previous = tag->LruPrev;
    if (previous == nullptr) {
        return true; // the head already
    }
    KX_CACHE_TAG* next = tag->LruNext;
    previous->LruNext = next;
    if (next != nullptr) {
        next->LruPrev = previous;
    } else {
        KX_CleanLru.Tail = previous;
    }
    KX_LinkHead(&KX_CleanLru, tag);
    return true;
}

void KX_UnlockCacheTag(KX_IOC* ioc)
{
    KX_CACHE_TAG* tag = ioc->pTag;
    if (tag == nullptr) {
        return;
    }
    ioc->pTag = nullptr;
    if (tag->Owner == ioc) {
        KX_IOC* next = ioc->pTagChainNext;
        ioc->pTagChainNext = nullptr;
        if (next != nullptr) {
            next->pTagChainPrev = nullptr;
            tag->Owner = next;
            return;
        }
        tag->Owner = nullptr;
        tag->LastHolder = nullptr;
        KX_IOC* waiter = tag->FirstWaiter;
        if (waiter == nullptr) {
            return;
        }
        tag->FirstWaiter = waiter->pTagChainNext;
        if (tag->FirstWaiter == nullptr) {
            tag->LastWaiter = nullptr;
        }
        tag->Owner = waiter;
        tag->LastHolder = waiter;
        KX_MarkGrant(tag, waiter);
        if ((waiter->Flags & KX_IOC_FLAG_READ_AHEAD) != 0) {
            tag->Flags = KX_TAG_READ_AHEAD;
        }
        KX_ScheduleCallback(waiter);
        return;
    }
    KX_IOC* previous = ioc->pTagChainPrev;
    KX_IOC* next = ioc->pTagChainNext;
    if (previous != nullptr) {
        previous->pTagChainNext = next;
    }
    if (next != nullptr) {
        next->pTagChainPrev = previous;
    }
    if (tag->LastHolder == ioc) {
        tag->LastHolder = previous;
    }
    ioc->pTagChainNext = nullptr;
    ioc->pTagChainPrev = nullptr;
}

// ---------------------------------------------------------------------------------------
// Buffers and masks

void KX_TagSetBuffers(KX_IOC* ioc)
{
    KX_CACHE_TAG* tag = ioc->pTag;
    const bool rewrite = KX_InstallBuffers(ioc);
    uint32_t first = 0;
    uint32_t end = 0;
    KX_SubBlockRange(ioc, &first, &end);
    for (uint32_t i = first; i < end; ++i) {
        if (tag->Image.Buffer[i] != 0) {
            tag->ValidMask[i] = KX_SubBlockFullMask;
        }
    }
    if (rewrite) {
        KX_WriteTagImage(tag);
    }
}

void KX_TagSetBuffersValid(KX_IOC* ioc)
{
    KX_CACHE_TAG* tag = ioc->pTag;
    const bool rewrite = KX_InstallBuffers(ioc);
    KX_MarkSectors(ioc, tag->ValidMask, nullptr);
    if (rewrite) {
        KX_WriteTagImage(tag);
    }
}

void KX_TagSetBuffersValid2(KX_IOC* ioc)
{
    KX_TagSetBuffersValid(ioc);
}

void KX_TagSetBuffersDirty(KX_IOC* ioc)
{
    KX_CACHE_TAG* tag = ioc->pTag;
    KX_InstallBuffers(ioc);
    KX_MarkSectors(ioc, tag->ValidMask, tag->Image.DirtyMask);
    tag->Flags &= static_cast<uint16_t>(~(KX_TAG_FAILED | KX_TAG_FLUSH_FAILURES));
    KX_WriteTagImage(tag);
}

void KX_TagClearDirty(KX_CACHE_TAG* tag)
{
    bool any = false;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        any = any || tag->Image.DirtyMask[i] != 0;
        tag->Image.DirtyMask[i] = 0;
    }
    if (any) {
        KX_WriteTagImage(tag);
    }
}

// A write that reached the members past the cache supersedes what the line held of its
// sectors: their dirty data must never be flushed over it later, nor their valid data read
// back. A sub-block left with no valid sector gives its buffer back.
void KX_TagClearRange(KX_CACHE_TAG* tag, uint64_t firstSector, uint32_t count)
{
    if (tag == nullptr) {
        return;
    }
    const KX_TAG_GEOMETRY g = KX_GeometryOfFlags(KX_TagIs4K(tag) ? KX_IOC_FLAG_4K : 0);
    uint32_t sector = static_cast<uint32_t>(firstSector % g.lineSectors);
    uint32_t left = count < g.lineSectors ? count : g.lineSectors;
    bool rewrite = false;
    bool released = false;
    while (left != 0 && sector < g.lineSectors) {
        const uint32_t sub = sector / g.subSectors;
        const uint32_t within = sector % g.subSectors;
        uint32_t n = g.subSectors - within;
        n = n < left ? n : left;
        const uint32_t bits = KX_SectorBits(within, n, g);
        rewrite = rewrite || (tag->Image.DirtyMask[sub] & bits) != 0;
        tag->Image.DirtyMask[sub] &= ~bits;
        tag->ValidMask[sub] &= ~bits;
        if (tag->ValidMask[sub] == 0 && tag->Image.Buffer[sub] != 0) {
            KX_PushDataBuffer(tag->Image.Buffer[sub]);
            tag->Image.Buffer[sub] = 0;
            released = true;
        }
        sector += n;
        left -= n;
    }
    if (rewrite) {
        KX_WriteTagImage(tag);
    }
    if (released) {
        KX_WakeDataMemoryWaiters();
    }
}

uint32_t KX_TagSectorsValid(KX_CACHE_TAG* tag, uint64_t firstSector, uint32_t count)
{
    const KX_TAG_GEOMETRY g = KX_GeometryOfFlags(KX_TagIs4K(tag) ? KX_IOC_FLAG_4K : 0);
    uint32_t sector = static_cast<uint32_t>(firstSector % g.lineSectors);
    uint32_t left = count;
    while (left != 0 && sector < g.lineSectors) {
        const uint32_t sub = sector / g.subSectors;
        const uint32_t within = sector % g.subSectors;
        uint32_t n = g.subSectors - within;
        n = n < left ? n : left;
        const uint32_t bits = KX_SectorBits(within, n, g);
        if ((tag->ValidMask[sub] & bits) != bits) {
            return 0;
        }
        sector += n;
        left -= n;
    }
    return 1;
}

uint32_t KX_TagRangeValid(KX_IOC* ioc)
{
    const KX_TAG_GEOMETRY g = KX_GeometryOfFlags(ioc->Flags);
    uint32_t valid[KX_TAG_SUB_BLOCKS] = {};
    KX_MarkSectors(ioc, valid, nullptr);
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        if ((ioc->pTag->ValidMask[i] & valid[i]) != valid[i]) {
            return 0;
        }
    }
    (void)g;
    return 1;
}
