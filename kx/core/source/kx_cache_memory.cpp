// Cache set-up: the tags and their stacks in the CACHE_TAG region, the tag images and 16 KB
// data buffers in the non-volatile DATA region, the restore of the dirty lines a previous run
// left there, the cache limits, the reserved blocks of the flusher; and the cache policy every
// request and child is given.
//
// The DATA region is outside input: its images come from a previous run that may have been
// cut short, from another version, or from memory that was damaged. A line is restored only
// when its buffers lie inside this run's pool, each buffer belongs to one line only, its key
// names a possible array and its masks are consistent; the rest is refused with an event. Which
// array a line belongs to is checked once the arrays are known (KX_CacheCheckRestoredLines).
#include <cstring>

#include "kx_cache_policy.h"
#include "kx_cache_tag.h"
#include "kx_devmodel_neighbours.h"
#include "kx_event_log.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_tunables.h"

KX_CACHE_TAG* KX_CacheTagArray;
uint8_t* KX_CacheTagImages;
uint32_t KX_CacheTagTotal;
uint32_t KX_CacheColdStart = 1;
uint32_t KX_CacheRestoredBuffers;
uint32_t KX_CacheRestoredTags;
uint32_t KX_CacheRestoreRefused;
uint32_t KX_CacheReservedIocs;
uint16_t KX_DataMemoryId;

namespace {

KX_NV_CACHE_HEADER KX_NvHeader;
KX_MEMORY_REGION KX_DataRegion;

void KX_RefuseImage(uint32_t k, const char* why)
{
    KX_CACHE_TAG* tag = &KX_CacheTagArray[k];
    KX_Trace("INVALID TAG dev:0x%08x sector:0x%08x address:0x%08x valid:0x%04x dirty:0x%04x\n",
             tag->Image.Handle, static_cast<uint32_t>(tag->Image.Lba), 0, tag->ValidMask[0],
             tag->Image.DirtyMask[0]);
    KX_Trace("KX_InitDataAndCacheMemory: image %d refused: %s\n", k, why);
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_CACHE_RESTORE_REFUSED, k, tag->Image.Handle,
                 static_cast<uint32_t>(tag->Image.Lba), static_cast<uint32_t>(tag->Image.Lba >> 32),
                 0, 0, 0, 0);
    KX_CacheRestoreRefused += 1;
}

void KX_ZeroImage(uint32_t k)
{
    std::memset(KX_CacheTagImages + sizeof(KX_CACHE_TAG_IMAGE) * static_cast<uint64_t>(k), 0,
                sizeof(KX_CACHE_TAG_IMAGE));
    std::memset(&KX_CacheTagArray[k], 0, sizeof(KX_CACHE_TAG));
}

void KX_PushFree(KX_CACHE_TAG* tag)
{
    tag->Orphaned = 0;
    KX_FreeTagStack[KX_FreeCacheTagCount] = tag;
    KX_FreeCacheTagCount += 1;
}

bool KX_SameLine(const KX_CACHE_TAG* a, const KX_CACHE_TAG* b)
{
    return a->Image.Handle == b->Image.Handle && a->Image.Route == b->Image.Route &&
           a->Image.Lba == b->Image.Lba;
}

// The restore of image k; marks[j] is set for every buffer a restored line holds. True when
// the line stays.
bool KX_RestoreImage(uint32_t k, int64_t delta, uint8_t* marks)
{
    KX_CACHE_TAG* tag = &KX_CacheTagArray[k];
    std::memcpy(&tag->Image, KX_CacheTagImages + sizeof(KX_CACHE_TAG_IMAGE) * uint64_t(k),
                sizeof(KX_CACHE_TAG_IMAGE));
    bool anyDirty = false;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        tag->ValidMask[i] = tag->Image.DirtyMask[i];
        anyDirty = anyDirty || tag->Image.DirtyMask[i] != 0;
    }
    if (!anyDirty) {
        return false;
    }
    const uint32_t handle = tag->Image.Handle & 0x7FFF;
    // A line is 128 sectors or 16; its LBA is a multiple of 16 either way. Only logical
    // requests are cached, so a line's route word is 0: host reads would miss any other line,
    // which the flusher would still write over the array.
    if (handle == 0 || handle > 0xFF || tag->Image.Route != 0 || tag->Image.Lba % 16 != 0) {
        KX_RefuseImage(k, "key");
        return false;
    }
    uint64_t buffers[KX_TAG_SUB_BLOCKS] = {};
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.DirtyMask[i] == 0) {
            continue;
        }
        const uint64_t saved = tag->Image.Buffer[i];
        const uint64_t moved = saved + static_cast<uint64_t>(delta);
        const uint64_t first = KX_DataBufferFirst;
        const uint64_t end = first + uint64_t(KX_BufferPoolSize) * KX_DATA_BUFFER_SIZE;
        if (saved == 0 || moved < first || moved >= end ||
            (moved - first) % KX_DATA_BUFFER_SIZE != 0) {
            KX_RefuseImage(k, "buffer address");
            return false;
        }
        const uint64_t index = (moved - first) / KX_DATA_BUFFER_SIZE;
        for (uint32_t j = 0; j < i; ++j) {
            if (buffers[j] == moved) {
                KX_RefuseImage(k, "buffer used twice");
                return false;
            }
        }
        if (marks[index] != 0) {
            KX_RefuseImage(k, "buffer of another line");
            return false;
        }
        buffers[i] = moved;
    }
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        tag->Image.Buffer[i] = buffers[i];
        if (buffers[i] != 0) {
            marks[(buffers[i] - KX_DataBufferFirst) / KX_DATA_BUFFER_SIZE] = 1;
        }
    }
    return true;
}

void KX_InsertRestored(KX_CACHE_TAG* tag)
{
    KX_HashInsert(tag);
    // In restore order: the sorted mode puts the list in order when it first meets it.
    tag->LruPrev = nullptr;
    tag->LruNext = KX_DirtyLru.Head;
    if (KX_DirtyLru.Head != nullptr) {
        KX_DirtyLru.Head->LruPrev = tag;
    } else {
        KX_DirtyLru.Tail = tag;
    }
    KX_DirtyLru.Head = tag;
    uint32_t count = 0;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        count += tag->ValidMask[i] != 0 ? 1 : 0;
    }
    tag->BufferCount = count;
    tag->List = &KX_DirtyLru;
    KX_DirtyLru.Entries += 1;
    KX_DirtyLru.Buffers += count;
}

KX_CACHE_TAG* KX_FindRestored(const KX_CACHE_TAG* tag)
{
    const uint32_t bucket = KX_CacheTagBucket(tag->Image.Handle, tag->Image.Lba);
    for (KX_CACHE_TAG* other = KX_CacheTagHash[bucket]; other != nullptr; other = other->HashNext) {
        if (other != tag && KX_SameLine(other, tag)) {
            return other;
        }
    }
    return nullptr;
}

void KX_Restore(int64_t delta)
{
    uint32_t tags = KX_CacheTagTotal;
    // The buffer stack's array is free until the stack is filled: its top end holds the marks
    // of the buffers restored lines keep. The pool never outgrows the stack (one entry per
    // tag), so filling the stack from the bottom never reaches a mark not yet read.
    uint8_t* marks =
        reinterpret_cast<uint8_t*>(KX_FreeBufferStack) + 8ull * tags - KX_BufferPoolSize;
    std::memset(marks, 0, KX_BufferPoolSize);
    for (uint32_t k = 0; k < tags; ++k) {
        KX_CACHE_TAG* tag = &KX_CacheTagArray[k];
        if (!KX_RestoreImage(k, delta, marks)) {
            KX_ZeroImage(k);
            KX_PushFree(tag);
            continue;
        }
        if (KX_FindRestored(tag) != nullptr) {
            // Two images of one line: neither can be told the newer, so the later is refused
            // (its buffers return to the pool below).
            KX_RefuseImage(k, "line held twice");
            for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
                if (tag->Image.Buffer[i] != 0) {
                    marks[(tag->Image.Buffer[i] - KX_DataBufferFirst) / KX_DATA_BUFFER_SIZE] = 0;
                }
            }
            KX_ZeroImage(k);
            KX_PushFree(tag);
            continue;
        }
        KX_InsertRestored(tag);
        KX_CacheRestoredBuffers += tag->BufferCount;
        KX_CacheRestoredTags += 1;
    }
    // Entry n of the stack ends at byte 8n + 8, at most byte 8j + 8 while mark j is read; the
    // marks start 8 * tags - pool bytes up, so every mark is read before an entry covers it.
    uint32_t freeCount = 0;
    for (uint32_t j = 0; j < KX_BufferPoolSize; ++j) {
        if (marks[j] == 0) {
            KX_FreeBufferStack[freeCount] = KX_DataBufferFirst + uint64_t(j) * KX_DATA_BUFFER_SIZE;
            freeCount += 1;
        }
    }
    KX_FreeBufferCount = freeCount;
    if (KX_DataBufferOnStack != nullptr) {
        std::memset(KX_DataBufferOnStack, 0, KX_BufferPoolSize);
        for (uint32_t j = 0; j < freeCount; ++j) {
            KX_DataBufferOnStack[(KX_FreeBufferStack[j] - KX_DataBufferFirst) /
                                 KX_DATA_BUFFER_SIZE] = 1;
        }
    }
    // Every kept line is written again: its buffers may have moved, and its check is made
    // afresh once the arrays are known.
    for (KX_CACHE_TAG* tag = KX_DirtyLru.Head; tag != nullptr; tag = tag->LruNext) {
        std::memcpy(KX_CacheTagImages +
                        sizeof(KX_CACHE_TAG_IMAGE) * static_cast<uint64_t>(tag - KX_CacheTagArray),
                    &tag->Image, sizeof(KX_CACHE_TAG_IMAGE));
    }
}

void KX_FreshStart()
{
    std::memset(KX_CacheTagImages, 0, sizeof(KX_CACHE_TAG_IMAGE) * uint64_t(KX_CacheTagTotal));
    for (uint32_t k = 0; k < KX_CacheTagTotal; ++k) {
        KX_PushFree(&KX_CacheTagArray[k]);
    }
    KX_FreeBufferCount = 0;
    for (uint32_t j = 0; j < KX_BufferPoolSize; ++j) {
        KX_PushDataBuffer(KX_DataBufferFirst + uint64_t(j) * KX_DATA_BUFFER_SIZE);
    }
}

void KX_DropLine(KX_CACHE_TAG* tag, uint16_t code)
{
    KX_PostEvent(KX_CurrentAlarmLevel(), code, tag->Image.Handle & 0x7FFF,
                 static_cast<uint32_t>(tag->Image.Lba), static_cast<uint32_t>(tag->Image.Lba >> 32),
                 0, 0, 0, 0, 0);
    KX_RemoveTagFromLru(tag);
    KX_ReleaseTagBuffers(tag);
    KX_UnhashTag(tag);
    KX_WriteTagImage(tag);
    KX_FreeTag(tag);
}

} // namespace

void KX_InitCacheTags(KX_MEMORY_REGION* data, KX_MEMORY_REGION* cacheTags)
{
    KX_FreeCacheTagCount = 0;
    KX_FreeBufferCount = 0;
    KX_pTagWaitingQueueHead = nullptr;
    KX_pTagWaitingQueueTail = nullptr;
    KX_HitSampleRing = KX_HIT_SAMPLE_RING{};
    KX_ReadHitSampleRing = KX_HIT_SAMPLE_RING{};
    KX_CacheStats = KX_CACHE_STATISTICS{};
    KX_CleanLru = KX_LRU_LIST{};
    KX_DirtyLru = KX_LRU_LIST{};
    KX_GhostLru = KX_LRU_LIST{};
    std::memset(KX_CacheTagHash, 0, sizeof(KX_CacheTagHash));
    KX_CacheRestoredBuffers = 0;
    KX_CacheRestoredTags = 0;
    KX_CacheRestoreRefused = 0;
    // No reserved flush family until it is carved: a flush never waits for one.
    KX_ReservedFlushFamilyBusy = 1;
    KX_DataRegion = *data;
    KX_CacheRegionBase = data->Address;
    std::memcpy(&KX_NvHeader, reinterpret_cast<const void*>(data->Address), sizeof(KX_NvHeader));
    KX_SubBlockFullMask = 0xFFFFFFFF;
    KX_DataMemoryId = data->MemoryId;
    std::memset(reinterpret_cast<void*>(cacheTags->Address), 0, cacheTags->Size);
    const uint32_t tags = KX_CacheTagCount(cacheTags);
    KX_CacheTagTotal = tags;
    KX_SizeCacheTagHash(tags);
    KX_FreeTagStack = reinterpret_cast<KX_CACHE_TAG**>(cacheTags->Address);
    KX_FreeBufferStack = reinterpret_cast<uint64_t*>(cacheTags->Address + 8ull * tags);
    KX_CacheTagArray = reinterpret_cast<KX_CACHE_TAG*>(cacheTags->Address + 16ull * tags);
    KX_CacheTagImages = reinterpret_cast<uint8_t*>(data->Address + KX_DATA_REGION_IMAGES_OFFSET);
    const bool cookie = KX_NvHeader.Cookie == KX_NV_CACHE_COOKIE;
    const bool sized = KX_NvHeader.RegionSize == data->Size;
    if (cookie && !sized) {
        KX_Trace("NVRAM Valid Cookie but invalid size, CLEARING!!!\n");
    }
    if (cookie && sized) {
        KX_CacheColdStart = 0;
        const int64_t delta = static_cast<int64_t>(data->Address - KX_NvHeader.RegionAddress);
        KX_Restore(delta);
    } else {
        KX_Trace("KX_InitDataAndCacheMemory() NO VALID COOKIE\n");
        KX_FreshStart();
    }
    KX_Trace(">>>> NV Recovery Complete Restored %d dirty buffers from %d dirty tags <<<<\n",
             KX_CacheRestoredBuffers, KX_CacheRestoredTags);
    KX_NvHeader.Cookie = KX_NV_CACHE_COOKIE;
    KX_NvHeader.RegionAddress = data->Address;
    KX_NvHeader.RegionSize = data->Size;
    KX_LruEntriesLimit = tags / 4;
    KX_ActiveBuffersLimitUpper = (3 * tags) / 4;
    KX_BuffersInProgressLimit = (3 * tags) / 4;
    KX_ActiveBuffersLimitLower = (3 * tags) / 4 - tags / 8;
    KX_MergeInit();
    KX_InitReadStreams();
    // The header says the region holds this run's images only once they are in place.
    KX_OsServices->CopyMemory(reinterpret_cast<void*>(data->Address), &KX_NvHeader, data->MemoryId,
                              KX_OsServices->CpuMemory.MemoryId, sizeof(KX_NvHeader));
}

// The housekeeping timer (tick, admission, the cache's bypass switches, battery) and the
// throttle that reopens admission between its seconds, each on a block of its own for the
// core's whole life; and the block kept for a RESTART request.
void KX_StartPeriodicBlocks(void)
{
    KX_DataRatesIoc = KX_FreeIocCount != 0 ? KX_GetIoc(nullptr) : nullptr;
    KX_ThrottleIoc = KX_FreeIocCount != 0 ? KX_GetIoc(nullptr) : nullptr;
    KX_RestartIoc = KX_FreeIocCount != 0 ? KX_GetIoc(nullptr) : nullptr;
    if (KX_DataRatesIoc != nullptr) {
        KX_DataRatesIoc->Callback = KX_DoDataRates;
        KX_DoDataRates(KX_DataRatesIoc);
    }
    if (KX_ThrottleIoc != nullptr) {
        KX_ThrottleIoc->Callback = KX_DoThrottle;
        KX_DoThrottle(KX_ThrottleIoc);
    }
}

uint32_t KX_InitDataAndCacheMemory(KX_MEMORY_REGION* data, KX_MEMORY_REGION* cacheTags)
{
    KX_ActiveIocCount = 0;
    KX_InitCacheTags(data, cacheTags);
    const uint32_t freeBefore = KX_FreeIocCount;
    KX_InitReservedFlushFamily();
    KX_ReadBypass = 0;
    KX_WriteBypass = 0;
    KX_BufferAdmissionMark = KX_FreeBufferCount / 3;
    pNewFlushResourceQueueHead = nullptr;
    pNewFlushResourceQueueTail = nullptr;
    KX_InitErrorInjection();
    KX_StartPeriodicBlocks();
    KX_CacheReservedIocs = freeBefore - KX_FreeIocCount;
    return 0;
}

namespace {

// A sound check does not make a restored line's place sound: past the array's end its flush
// would land on whatever lies beyond the element, and off the array's line boundary (128
// sectors, or 16 of 4096 bytes; the restore could check only 16) no lookup finds it, so host
// reads would miss it while the flusher still wrote it.
bool KX_RestoredLineFits(const KX_CACHE_TAG* tag, const KX_CORE_LOGICAL_DEVICE* device)
{
    const uint64_t line = device->SectorIs4K != 0 ? 16 : 128;
    return tag->Image.Lba < device->Capacity && tag->Image.Lba % line == 0;
}

} // namespace

// Restored lines carry the check of the array they were written for. Each goes back to the
// array whose id fits it (its handle may have changed with the configuration); a line that
// fits none is dropped with an event and never written anywhere.
void KX_CacheCheckRestoredLines(void)
{
    KX_CACHE_TAG* tag = KX_DirtyLru.Head;
    while (tag != nullptr) {
        KX_CACHE_TAG* next = tag->LruNext;
        const uint32_t handle = tag->Image.Handle & 0xFF;
        const KX_CORE_LOGICAL_DEVICE* own = KX_LogicalDevices[handle];
        if (own != nullptr &&
            KX_TagImageCheck(&tag->Image, own->Id.DeviceID) == tag->Image.KeyCheck) {
            if (!KX_RestoredLineFits(tag, own)) {
                KX_Trace(
                    "KX_CacheCheckRestoredLines: line dev:%d blk:%d outside the array's lines\n",
                    handle, static_cast<uint32_t>(tag->Image.Lba));
                KX_DropLine(tag, KX_EVENT_CACHE_LINE_FOREIGN);
            }
            tag = next;
            continue;
        }
        uint32_t found = 0;
        for (uint32_t h = 1; h < KX_ROUTE_TABLE_ENTRIES && found == 0; ++h) {
            const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[h];
            if (device != nullptr && h != handle &&
                KX_TagImageCheck(&tag->Image, device->Id.DeviceID) == tag->Image.KeyCheck) {
                found = h;
            }
        }
        if (found != 0 && !KX_RestoredLineFits(tag, KX_LogicalDevices[found])) {
            found = 0;
        }
        if (found == 0) {
            KX_Trace("KX_CacheCheckRestoredLines: line dev:%d blk:%d fits no array\n", handle,
                     static_cast<uint32_t>(tag->Image.Lba));
            KX_DropLine(tag, KX_EVENT_CACHE_LINE_FOREIGN);
            tag = next;
            continue;
        }
        KX_UnhashTag(tag);
        const uint16_t parity = tag->Image.Handle & 0x8000;
        tag->Image.Handle = static_cast<uint16_t>(parity | found);
        if (KX_FindRestored(tag) != nullptr) {
            KX_Trace("KX_CacheCheckRestoredLines: line dev:%d blk:%d held twice\n", found,
                     static_cast<uint32_t>(tag->Image.Lba));
            KX_DropLine(tag, KX_EVENT_CACHE_LINE_FOREIGN);
            tag = next;
            continue;
        }
        KX_HashInsert(tag);
        KX_WriteTagImage(tag);
        tag = next;
    }
}

// ---------------------------------------------------------------------------------------
// Policy

// An NVMe array has no data cache: its fast path neither looks at lines nor keeps them, and
// runs again as soon as the serialised path holds none of the array's requests. A line kept
// past that (a dirty one, a read-ahead or a clean one) would be read or flushed in no order
// with the fast path's writes, so the serialised path keeps none either.
uint32_t KX_DeviceCachePolicy(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (KX_IsNvmeArray(device->Id.DeviceHandle.Internal)) {
        return 0;
    }
    return device->CachePolicy & KX_POLICY_DEVICE_BITS;
}

namespace {

uint32_t KX_PolicyWordOf(const KX_CORE_LOGICAL_DEVICE* device, uint32_t flags, uint32_t flags3,
                         uint64_t workLba)
{
    return KX_PolicyWordOfBits(device, KX_DeviceCachePolicy(device), flags, flags3, workLba);
}

} // namespace

uint32_t KX_SetIocCachePolicy(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = ioc->pLogicalDevice;
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) == 0 || device == nullptr) {
        device = KX_GetRoutedDevice(ioc);
        ioc->pLogicalDevice = device;
    }
    if (device == nullptr || device->State == KX_LD_STATE_OFFLINE) {
        return KX_LD_STATE_OFFLINE;
    }
    const bool rows =
        device->RaidClass == KX_RAID_CLASS_PARITY || device->RaidClass == KX_RAID_CLASS_MIRROR;
    ioc->RowMembers = static_cast<uint8_t>(rows ? device->second_count : 1);
    uint32_t policy = KX_PolicyWordOf(device, ioc->Flags, ioc->Flags3, ioc->WorkLba);
    const bool perCopy = (ioc->Flags & KX_IOC_FLAG_READ) == 0 &&
                         (policy & KX_CACHE_POLICY_WRITE_BACK) == 0 &&
                         device->RaidClass == KX_RAID_CLASS_MIRROR;
    ioc->PieceChildren = static_cast<uint8_t>(perCopy ? ioc->RowMembers : 1);
    // A request whose data does not start on 8 bytes alone is copied through the cache's
    // buffers; the I/O path mode of every other request stays as it is.
    policy = KX_GuardDataAlignment(ioc, policy);
    ioc->CachePolicy = policy;
    KX_CountPolicy(policy);
    return device->State;
}
