// The core's first-fit allocators: KX_MALLOC and KX_FREE on the serialised core context, and
// the locked pool of the NVMe paths, which run on any processor without the core lock.
#include <cstddef>
#include <cstdint>

#include "kx_runtime.h"

KX_MALLOC_POOL KX_MallocPool;
KX_MALLOC_POOL KX_MallocPoolLocked;

static const uint64_t KX_POOL_GRANULE = 64;
static const uint64_t KX_POOL_HEADER = sizeof(KX_POOL_BLOCK_HEADER);

void KX_PoolInit(KX_MALLOC_POOL* pool, void* base, uint64_t size)
{
    pool->pBase = nullptr;
    pool->Size = 0;
    pool->pFirstFree = nullptr;
    pool->SpinFlag = 0;
    if (base == nullptr || size <= KX_POOL_HEADER) {
        return;
    }
    // Sizes are 32-bit in the header; a larger region is used only as far as they reach.
    if (size - KX_POOL_HEADER > UINT32_MAX) {
        size = static_cast<uint64_t>(UINT32_MAX) + KX_POOL_HEADER;
    }
    pool->pBase = static_cast<uint8_t*>(base);
    pool->Size = size;
    KX_POOL_BLOCK_HEADER* h = static_cast<KX_POOL_BLOCK_HEADER*>(base);
    h->Free = 1;
    h->pNext = nullptr;
    h->pPrev = nullptr;
    h->Size = static_cast<uint32_t>(size - KX_POOL_HEADER);
    pool->pFirstFree = h;
}

static uint8_t* KX_PoolBlockEnd(KX_POOL_BLOCK_HEADER* h)
{
    return reinterpret_cast<uint8_t*>(h) + KX_POOL_HEADER + h->Size;
}

// First fit from the first-free block. A block serves only when it is strictly larger than the
// request plus a header, so the rest always holds a header and at least one byte.
void* KX_PoolAlloc(KX_MALLOC_POOL* pool, uint64_t size)
{
    // A request of 0 still takes one granule: a data part of 0 bytes would hand the caller the
    // address of the next block's header.
    uint64_t r = (size + KX_POOL_GRANULE - 1) & ~(KX_POOL_GRANULE - 1);
    if (r == 0) {
        r = KX_POOL_GRANULE;
    }
    if (r > UINT32_MAX - 2 * KX_POOL_HEADER) {
        return nullptr;
    }
    KX_POOL_BLOCK_HEADER* h = pool->pFirstFree;
    while (h != nullptr && !(h->Free == 1 && h->Size > r + KX_POOL_HEADER)) {
        h = h->pNext;
    }
    if (h == nullptr) {
        return nullptr;
    }
    uint8_t* data = reinterpret_cast<uint8_t*>(h) + KX_POOL_HEADER;
    KX_POOL_BLOCK_HEADER* rest = reinterpret_cast<KX_POOL_BLOCK_HEADER*>(data + r);
    rest->Free = 1;
    rest->Size = static_cast<uint32_t>(h->Size - r - KX_POOL_HEADER);
    rest->pNext = h->pNext;
    rest->pPrev = h;
    if (h->pNext != nullptr) {
        h->pNext->pPrev = rest;
    }
    h->pNext = rest;
    h->Size = static_cast<uint32_t>(r);
    h->Free = 0;
    if (h == pool->pFirstFree) {
        pool->pFirstFree = rest;
    }
    return data;
}

// A link read from a header that may not be one is followed only when it points into the
// region.
static bool KX_PoolHolds(KX_MALLOC_POOL* pool, KX_POOL_BLOCK_HEADER* link)
{
    uint8_t* at = reinterpret_cast<uint8_t*>(link);
    return link == nullptr ||
           (at >= pool->pBase && at + KX_POOL_HEADER <= pool->pBase + pool->Size &&
            (at - pool->pBase) % 8 == 0);
}

// A block handed back must be one the pool lent out and has not had back: inside the region,
// in use, and linked with the neighbours it touches. Anything else (a second free, a stray
// pointer) is refused, since merging it would corrupt the list.
static KX_POOL_BLOCK_HEADER* KX_PoolCheckBlock(KX_MALLOC_POOL* pool, void* pointer)
{
    uint8_t* p = static_cast<uint8_t*>(pointer);
    uint8_t* end = pool->pBase + pool->Size;
    if (pool->pBase == nullptr || p < pool->pBase + KX_POOL_HEADER || p >= end) {
        return nullptr;
    }
    if ((p - pool->pBase) % 8 != 0) {
        return nullptr;
    }
    KX_POOL_BLOCK_HEADER* h = reinterpret_cast<KX_POOL_BLOCK_HEADER*>(p - KX_POOL_HEADER);
    if (h->Free != 0 || KX_PoolBlockEnd(h) > end || !KX_PoolHolds(pool, h->pPrev) ||
        !KX_PoolHolds(pool, h->pNext)) {
        return nullptr;
    }
    if (h->pPrev == nullptr) {
        if (reinterpret_cast<uint8_t*>(h) != pool->pBase) {
            return nullptr;
        }
    } else if (h->pPrev->pNext != h || KX_PoolBlockEnd(h->pPrev) != reinterpret_cast<uint8_t*>(h)) {
        return nullptr;
    }
    if (h->pNext == nullptr) {
        if (KX_PoolBlockEnd(h) != end) {
            return nullptr;
        }
    } else if (h->pNext->pPrev != h || reinterpret_cast<uint8_t*>(h->pNext) != KX_PoolBlockEnd(h)) {
        return nullptr;
    }
    return h;
}

static void KX_PoolMerge(KX_POOL_BLOCK_HEADER* into, KX_POOL_BLOCK_HEADER* gone)
{
    into->pNext = gone->pNext;
    if (gone->pNext != nullptr) {
        gone->pNext->pPrev = into;
    }
    into->Size += gone->Size + static_cast<uint32_t>(KX_POOL_HEADER);
}

uint32_t KX_PoolFree(KX_MALLOC_POOL* pool, void* pointer)
{
    if (pointer == nullptr) {
        return 1;
    }
    KX_POOL_BLOCK_HEADER* h = KX_PoolCheckBlock(pool, pointer);
    if (h == nullptr) {
        return 0;
    }
    h->Free = 1;
    KX_POOL_BLOCK_HEADER* prev = h->pPrev;
    if (prev != nullptr && prev->Free == 1 &&
        KX_PoolBlockEnd(prev) == reinterpret_cast<uint8_t*>(h)) {
        KX_PoolMerge(prev, h);
        h = prev;
    }
    KX_POOL_BLOCK_HEADER* next = h->pNext;
    if (next != nullptr && next->Free == 1 &&
        KX_PoolBlockEnd(h) == reinterpret_cast<uint8_t*>(next)) {
        KX_PoolMerge(h, next);
    }
    if (pool->pFirstFree == nullptr || h < pool->pFirstFree) {
        pool->pFirstFree = h;
    }
    return 1;
}

void* KX_MALLOC(uint32_t size)
{
    return KX_PoolAlloc(&KX_MallocPool, size);
}

void KX_FREE(void* block)
{
    if (KX_PoolFree(&KX_MallocPool, block) == 0) {
        KX_Trace("KX_FREE: 0x%x is no block in use, not freed\n", block);
    }
}

static void KX_LockPool(KX_MALLOC_POOL* pool)
{
    KX_SpinFlagAcquire(&pool->SpinFlag);
}

static void KX_UnlockPool(KX_MALLOC_POOL* pool)
{
    KX_SpinFlagRelease(&pool->SpinFlag);
}

void* KX_PoolAllocLocked(uint32_t size)
{
    KX_LockPool(&KX_MallocPoolLocked);
    void* block = KX_PoolAlloc(&KX_MallocPoolLocked, size);
    KX_UnlockPool(&KX_MallocPoolLocked);
    return block;
}

void KX_PoolFreeLocked(void* block)
{
    KX_LockPool(&KX_MallocPoolLocked);
    uint32_t freed = KX_PoolFree(&KX_MallocPoolLocked, block);
    KX_UnlockPool(&KX_MallocPoolLocked);
    if (freed == 0) {
        KX_Trace("KX_PoolFreeLocked: 0x%x is no block in use, not freed\n", block);
    }
}

// The allocators keep no allocation-tracking table, so there is nothing to list.
void KX_ReportMemoryLeaks(void) {}
