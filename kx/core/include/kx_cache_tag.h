// The cache tag: one 64 KB line of a logical device in four 16 KB data buffers, and the lock the
// I/O machines take on that unit; with the LRU lists the tags wait on. The buffer pools take
// buffers back from clean lines and from lines that are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_ioc.h"

constexpr uint32_t KX_TAG_SUB_BLOCKS = 4;

// KX_CACHE_TAG.Flags
constexpr uint16_t KX_TAG_READ_AHEAD = 0x1;

// The NV image of a tag, one per tag in the DATA region; stored format, little-endian.
#pragma pack(push, 1)
struct KX_CACHE_TAG_IMAGE {
    uint16_t Handle;                       // logical-device handle; bit 15 marks a parity-lock key
    uint16_t Route;                        // route word of the key
    uint32_t KeyHigh;                      // copied with the key, not compared
    uint64_t Lba;                          // line LBA
    uint32_t DirtyMask[KX_TAG_SUB_BLOCKS]; // one bit per dirty sector of each sub-block
    uint64_t Buffer[KX_TAG_SUB_BLOCKS];    // 16 KB buffer of each sub-block, 0 when none
};
#pragma pack(pop)
static_assert(sizeof(KX_CACHE_TAG_IMAGE) == 64);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, Route) == 2);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, KeyHigh) == 4);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, Lba) == 8);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, DirtyMask) == 16);
static_assert(offsetof(KX_CACHE_TAG_IMAGE, Buffer) == 32);

struct KX_LRU_LIST;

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

// The tags, and their NV images in the DATA region (image k belongs to tag k).
extern KX_CACHE_TAG* KX_CacheTagArray;
extern uint8_t* KX_CacheTagImages;

// Removes and returns the next tag to evict or flush; the caller checks Entries first.
KX_CACHE_TAG* KX_TakeLruTail(KX_LRU_LIST* list);
