// The cache tag: one 64 KB line of a logical device in four 16 KB data buffers, and the lock the
// I/O machines take on that unit; with the LRU lists the tags wait on. The buffer pools take
// buffers back from clean lines and from lines that are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_io_services.h"
#include "kx_ioc.h"

constexpr uint32_t KX_TAG_SUB_BLOCKS = 4;

// KX_CACHE_TAG.Flags
constexpr uint16_t KX_TAG_READ_AHEAD = 0x1;
// A flush of the line failed on every copy; its dirty data stays and is retried.
constexpr uint16_t KX_TAG_FAILED = 0x2;
// Failed flushes of the line so far (bits 2-3); at KX_TAG_FLUSH_TRIES the data is given up.
constexpr uint16_t KX_TAG_FLUSH_FAILURES = 0xC;
constexpr uint16_t KX_TAG_FLUSH_FAILURE_ONE = 0x4;
constexpr uint16_t KX_TAG_FLUSH_TRIES = 3;

// The NV image of a tag, one per tag in the DATA region; stored format, little-endian.
#pragma pack(push, 1)
struct KX_CACHE_TAG_IMAGE {
    uint16_t Handle; // logical-device handle; bit 15 marks a parity-lock key
    uint16_t Route;  // route word of the key
    // CRC-32 of the key, the dirty masks and the dirty sub-blocks' buffers (by their offset
    // in the region) with the 64-bit id of the line's logical device before them: a damaged
    // image, or one whose handle another array took, fails it.
    uint32_t KeyCheck;
    uint64_t Lba;                          // line LBA
    uint32_t DirtyMask[KX_TAG_SUB_BLOCKS]; // one bit per dirty sector of each sub-block
    uint64_t Buffer[KX_TAG_SUB_BLOCKS];    // 16 KB buffer of each sub-block, 0 when none
};
#pragma pack(pop)
static_assert(sizeof(KX_CACHE_TAG_IMAGE) == 64);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, Route) == 2);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, KeyCheck) == 4);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, Lba) == 8);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, DirtyMask) == 16);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, Buffer) == 32);

struct KX_LRU_LIST;
struct KX_MEMORY_REGION;

// Header of the DATA region (offset 0); stored format, little-endian.
constexpr uint32_t KX_NV_CACHE_COOKIE = 0x09012000;
#pragma pack(push, 1)
struct KX_NV_CACHE_HEADER {
    uint32_t Cookie;
    uint8_t Reserved0[8];   // kept as read
    uint64_t RegionAddress; // address of the DATA region when the header was written
    uint32_t RegionSize;
    uint32_t Reserved1; // kept as read
};
#pragma pack(pop)
static_assert(sizeof(KX_NV_CACHE_HEADER) == 28);
static_assert(offsetof(KX_NV_CACHE_HEADER, Reserved0) == 4);
static_assert(offsetof(KX_NV_CACHE_HEADER, RegionAddress) == 12);
static_assert(offsetof(KX_NV_CACHE_HEADER, RegionSize) == 20);
static_assert(offsetof(KX_NV_CACHE_HEADER, Reserved1) == 24);

struct KX_CACHE_TAG {
    uint16_t Flags;        // KX_TAG_ bits
    uint16_t Orphaned;     // 1: the flusher found no logical device for the tag
    uint32_t BufferCount;  // sub-blocks with valid data, added to its list's Buffers
    KX_LRU_LIST* List;     // the list the tag is on, or null
    KX_CACHE_TAG* LruPrev; // towards the head
    KX_CACHE_TAG* LruNext; // towards the tail
    KX_CACHE_TAG* HashPrev;
    KX_CACHE_TAG* HashNext;
    KX_IOC* Owner;      // first holder of the lock, null when unlocked
    KX_IOC* LastHolder; // last holder of the holder chain
    KX_IOC* FirstWaiter;
    KX_IOC* LastWaiter;
    uint32_t ValidMask[KX_TAG_SUB_BLOCKS]; // one bit per valid sector of each sub-block
    KX_CACHE_TAG_IMAGE Image;
};
// The tag region gives each tag 176 bytes: a free-stack slot, a buffer-stack slot and the tag.
static_assert(sizeof(KX_CACHE_TAG) == 160);

struct KX_LRU_LIST {
    KX_CACHE_TAG* Head;   // newest
    KX_CACHE_TAG* Tail;   // oldest
    KX_CACHE_TAG* Hint;   // last tag inserted (sorted dirty list only)
    KX_CACHE_TAG* Cursor; // next tag to take (sorted dirty list only)
    uint32_t Entries;
    uint32_t Buffers; // sum of the tags' BufferCount
};

extern KX_LRU_LIST KX_CleanLru;
extern KX_LRU_LIST KX_DirtyLru;
extern KX_LRU_LIST KX_GhostLru;

// Sectors [lba, lba + count) lie in the tag's line, each valid in a buffer the tag holds.
// Inline: the test is on the path of every hit.
inline bool KX_TagHoldsRange(const KX_CACHE_TAG* tag, uint64_t lba, uint32_t count, uint32_t flags)
{
    // Shifts and masks, not the geometry's divisions: this test is on the path of every hit.
    const bool k4 = (flags & KX_IOC_FLAG_4K) != 0;
    const uint32_t lineSectors = k4 ? 16 : 128;
    const uint32_t subShift = k4 ? 2 : 5; // sectors of a sub-block
    const uint32_t bitShift = k4 ? 3 : 0; // mask bits of a sector
    const uint32_t first = static_cast<uint32_t>(lba) & (lineSectors - 1);
    if (count == 0 || count > lineSectors - first) {
        return false;
    }
    const uint32_t last = first + count - 1;
    const uint32_t within = (1u << subShift) - 1;
    const uint32_t firstSub = first >> subShift;
    const uint32_t lastSub = last >> subShift;
    // The first sub-block's mask from the first sector up, the last one's up to the last
    // sector; a range inside one sub-block (most hits) is both at once.
    const uint32_t low = 0xFFFFFFFFu << ((first & within) << bitShift);
    const uint32_t high = 0xFFFFFFFFu >> (31 - ((((last & within) + 1) << bitShift) - 1));
    if (firstSub == lastSub) {
        const uint32_t bits = low & high;
        return tag->Image.Buffer[firstSub] != 0 && (tag->ValidMask[firstSub] & bits) == bits;
    }
    for (uint32_t sub = firstSub; sub <= lastSub; ++sub) {
        const uint32_t bits = sub == firstSub ? low : (sub == lastSub ? high : 0xFFFFFFFFu);
        if (tag->Image.Buffer[sub] == 0 || (tag->ValidMask[sub] & bits) != bits) {
            return false;
        }
    }
    return true;
}

// The first sector of the line holding lba (4K flag in flags). A line is a power of two
// sectors: a mask, not a division, on the path of every lookup.
inline uint64_t KX_LineOf(uint64_t lba, uint32_t flags)
{
    const uint64_t unit = (flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    return lba & ~(unit - 1);
}

// The tag of the key's line holding the sector lba (4K flag in flags), or null: the lookup of
// KX_FindLineTag, inline for the path of every hit.
__attribute__((always_inline)) inline KX_CACHE_TAG* KX_LookUpLineTag(KX_DEVICE_HANDLE key,
                                                                     uint64_t lba, uint32_t flags)
{
    const uint64_t line = KX_LineOf(lba, flags);
    for (KX_CACHE_TAG* tag = KX_CacheTagHash[KX_CacheTagBucket(key.Internal, lba)]; tag != nullptr;
         tag = tag->HashNext) {
        if (tag->Image.Handle == key.Internal && tag->Image.Route == key.Route &&
            KX_LineOf(tag->Image.Lba, flags) == line) {
            return tag;
        }
    }
    return nullptr;
}

// The tags, and their NV images in the DATA region (image k belongs to tag k).
extern KX_CACHE_TAG* KX_CacheTagArray;
extern uint8_t* KX_CacheTagImages;

// Removes and returns the next tag to evict or flush; the caller checks Entries first.
KX_CACHE_TAG* KX_TakeLruTail(KX_LRU_LIST* list);

// ---------------------------------------------------------------------------------------
// Read-ahead streams

constexpr uint32_t KX_READ_STREAMS = 64;
constexpr uint32_t KX_READ_STREAM_HASH_BUCKETS = 256;

struct KX_READ_STREAM {
    KX_READ_STREAM* Newer; // towards the most recently used end
    KX_READ_STREAM* Older;
    KX_READ_STREAM* HashNext;
    KX_READ_STREAM* HashPrev;
    uint64_t NextLba; // where the stream's next read is expected
    uint32_t Hits;
    uint32_t ReadAheadActive;
    uint32_t Step; // line size in sectors
    uint64_t ReadAheadLba;
    uint64_t ReadAheadEnd;
    uint32_t MirrorMember;
    uint32_t Reserved;
};

extern KX_READ_STREAM KX_ReadStreams[KX_READ_STREAMS];
extern KX_READ_STREAM* KX_ReadStreamHash[KX_READ_STREAM_HASH_BUCKETS];
extern KX_READ_STREAM* KX_ReadStreamMru;
extern KX_READ_STREAM* KX_ReadStreamLruEnd;

void KX_InitReadStreams(void);
void KX_ReadStreamHashInsert(KX_READ_STREAM* stream);
void KX_ReadStreamHashRemove(KX_READ_STREAM* stream);
// The stream a host read continues (moved to the most recently used end), or the least
// recently used one taken over for it.
KX_READ_STREAM* KX_MatchReadStream(uint64_t lba, uint32_t count);
void KX_CacheReadAhead(KX_IOC* parent);
uint32_t KX_ReadAheadChild(KX_IOC* parent, KX_READ_STREAM* stream);

// ---------------------------------------------------------------------------------------
// Tags, lists and set-up

// Event codes of the cache.
constexpr uint16_t KX_EVENT_CACHE_DATA_LOST = 1048; // a line's dirty data could not be written
constexpr uint16_t KX_EVENT_CACHE_RESTORE_REFUSED = 1183; // an NV image was not trusted
constexpr uint16_t KX_EVENT_CACHE_LINE_FOREIGN = 1184;    // a restored line fits no array

extern KX_CACHE_TAG* KX_CacheTagArray;
extern uint32_t KX_CacheTagTotal;
// Address of the DATA region in this run.
extern uint64_t KX_CacheRegionBase;
extern uint32_t KX_CacheRestoredBuffers;
extern uint32_t KX_CacheRestoredTags;
extern uint32_t KX_CacheRestoreRefused;
// Blocks the cache set-up keeps for itself (flush family, throttle, restart).
extern uint32_t KX_CacheReservedIocs;
// Reads, write-lock requests and hits counted by the lock; two rings of the last 128 samples.
struct KX_HIT_SAMPLE_RING {
    uint32_t Sample[128];
    uint32_t Index;
    uint32_t Sum;
};
extern KX_HIT_SAMPLE_RING KX_HitSampleRing;
extern KX_HIT_SAMPLE_RING KX_ReadHitSampleRing;
struct KX_CACHE_STATISTICS {
    uint32_t WriteLocks;
    uint32_t ReadHits;
    uint32_t WriteHits;
    uint32_t BypassPolicies;
    uint32_t CachedPolicies;
    uint32_t WriteBackPolicies;
    uint32_t ReadCachePolicies;
    uint32_t TagFlushes;
    uint32_t FlushFailures;
    uint32_t MergesStarted;
    uint32_t MergesWaited;
    uint32_t ReadAheadLines;
    uint32_t StreamLookups;
    uint32_t StreamHits;
    uint32_t BufferedReadHits;
    uint32_t ReadAheadTagHits;
    uint32_t WriteBackHits;
};
extern KX_CACHE_STATISTICS KX_CacheStats;

// Puts the dirty list in the flusher's order now if sorted flushing wants one (before a walk
// that removes lines from it).
void KX_CacheOrderDirtyList(void);

// What the housekeeping timer reads: hits among the last 128 read and the last 128 write
// lookups, buffers held by clean lines (reclaimable), and 1 when no line holds dirty data.
uint32_t KX_CacheReadHitSamples(void);
uint32_t KX_CacheWriteHitSamples(void);
uint32_t KX_CacheCleanLineBuffers(void);
uint32_t KX_CacheDirtyListEmpty(void);

// The image of a tag in the DATA region (its check computed from the line's device).
void KX_WriteTagImage(KX_CACHE_TAG* tag);
// The image check a tag's image holds for the device with that unique id.
uint32_t KX_TagImageCheck(const KX_CACHE_TAG_IMAGE* image, uint64_t deviceId);
// The same for an image of the DATA region at `regionBase` (another instance's).
uint32_t KX_TagImageCheckInRegion(const KX_CACHE_TAG_IMAGE* image, uint64_t deviceId,
                                  uint64_t regionBase);
// Carves the tags, images and buffers and restores the dirty lines the DATA region holds;
// the rest of the cache set-up (reserved IOCs, the flush family) is KX_InitDataAndCacheMemory's.
void KX_InitCacheTags(KX_MEMORY_REGION* data, KX_MEMORY_REGION* cacheTags);

// Set-up pieces and the check of restored lines against the arrays (after the configuration
// is read, before any request reaches the cache).
void KX_MergeInit(void);
void KX_InitReservedFlushFamily(void);
// Takes the blocks of the housekeeping timer, the throttle and a RESTART request and starts
// the first two; they run until a STOP or RESTART ends them with 60.
void KX_StartPeriodicBlocks(void);
void KX_CacheCheckRestoredLines(void);
KX_CACHE_TAG* KX_GetFreeTag(KX_IOC* ioc);

// The write-hole log entry of a redundant write (the generic start's, in kx_io_generic.cpp):
// the block's LBA and count under its device's id, or none when the log is off or full.
void KX_LogRedundantWrite(KX_IOC* parent, const KX_CORE_LOGICAL_DEVICE* device);

// Flush stages.
extern uint32_t KX_FlushDataGuard;
void KX_DoFlushData(KX_IOC* ioc);
void KX_FlushTagWriteDone(KX_IOC* q);
uint32_t KX_FindDirtyRun(KX_IOC* q);
void KX_StartMergeRead(KX_IOC* head);
void KX_StartMerge(KX_IOC* reader);
void KX_FlushSectorRetryStart(KX_IOC* head);
void KX_FlushSectorRetryNext(KX_IOC* head);
void KX_FlushSectorRetryDone(KX_IOC* member);
void KX_StartFlushWrite(KX_IOC* head);
void KX_FinishFlushWrite(KX_IOC* member);
void KX_FlushFamilyEnd(KX_IOC* head);
void KX_FlushFamilyFinish(KX_IOC* head);
void KX_CacheFlushRegionCheckDirty(KX_IOC* k);
void KX_CacheDiscardTagDone(KX_IOC* k);
