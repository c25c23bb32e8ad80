// The core's memory layout: every region sized, given a kind and placed, out of the areas
// the platform handed over.
#include <cstdint>

#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_os_services.h"

KX_MEMORY_REGION KX_MemoryRegion[KX_MEMCID_COUNT];

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;

// One 16 KB buffer costs its data, its 64-byte NV tag image; the DATA region also holds
// a header and a tag table of fixed size.
constexpr uint32_t kBufferBytes = 16448;
constexpr uint32_t kDataFixedBytes = 16412;
constexpr uint32_t kCacheTagBytes = 176;
constexpr uint32_t kIocCoreBytes = 1708;
constexpr uint32_t kMaxIocs = 3000;
constexpr uint32_t kBuffersAtMaxIocs = kMaxIocs / 2;

uint16_t KindMemoryId(const KX_OS_SERVICES* services, uint32_t kind)
{
    switch (kind) {
    case KX_MEMORY_KIND_CPU:
        return services->CpuMemory.MemoryId;
    case KX_MEMORY_KIND_DATA:
        return services->DataMemory.MemoryId;
    case KX_MEMORY_KIND_FLASH:
        return services->FlashMemory.MemoryId;
    case KX_MEMORY_KIND_STATIC:
        return services->StaticMemory.MemoryId;
    }
    return 0;
}

// A region that takes what is left of an area, up to a cap, takes whole 8-byte units of it:
// rounding an odd remainder up would make the region larger than the area.
uint32_t UpTo(uint32_t left, uint32_t cap)
{
    const uint32_t whole = left & ~7u;
    return whole < cap ? whole : cap;
}

uint32_t Take(uint32_t record, uint32_t kind, uint32_t size, KX_MEMORY_REGION* regions,
              uint32_t* remaining)
{
    return KX_InitSelectMemory(kind, size, &regions[record], remaining, KX_OsServices);
}

// Data buffers that fit, with two blocks per buffer up to the block cap.
uint32_t DataBufferCount(uint32_t cpu, uint32_t data, uint64_t b)
{
    const uint64_t r = cpu;
    uint64_t p = r / (2 * b + kCacheTagBytes);
    if (p > kBuffersAtMaxIocs) {
        p = (r - kMaxIocs * b) / kCacheTagBytes;
    }
    uint64_t l;
    if (data != 0) {
        // A Data area too small for the fixed part holds no buffer at all.
        const uint64_t fromData =
            data > kDataFixedBytes ? (data - kDataFixedBytes) / kBufferBytes : 0;
        l = p < fromData ? p : fromData;
    } else {
        if (r <= kDataFixedBytes) {
            return 0;
        }
        l = (r - kDataFixedBytes) / (2 * b + kBufferBytes + kCacheTagBytes);
        if (l > kBuffersAtMaxIocs) {
            const uint64_t fixed = kMaxIocs * b + kDataFixedBytes;
            l = r > fixed ? (r - fixed) / (kBufferBytes + kCacheTagBytes) : 0;
        }
    }
    // Bounded by the area it is carved from, so the DATA size below cannot overflow.
    return uint32_t(l);
}

} // namespace

uint32_t KX_InitSelectMemory(uint32_t kind, uint32_t size, KX_MEMORY_REGION* region,
                             uint32_t* remaining, const KX_OS_SERVICES* services)
{
    if (kind >= KX_MEMORY_KINDS) {
        KX_SignalAlarm(KX_ALARM_KIND_ALERT, 0);
        return KX_INIT_ERROR_UNKNOWN_KIND;
    }
    const uint64_t rounded = (uint64_t(size) + 7) & ~uint64_t(7);
    // Every region must fit in what its kind has left; the sizing rules alone do not
    // guarantee it (the NVMe regions are not part of the buffer count).
    if (rounded > remaining[kind]) {
        return KX_INIT_ERROR_NO_ROOM;
    }
    region->Kind = kind;
    region->Size = uint32_t(rounded);
    region->MemoryId = KindMemoryId(services, kind);
    remaining[kind] -= uint32_t(rounded);
    return 0;
}

uint32_t KX_InitUpdateAddress(KX_MEMORY_REGION* region, uint64_t* bases)
{
    if (region->Kind >= KX_MEMORY_KINDS) {
        KX_SignalAlarm(KX_ALARM_KIND_ALERT, 0);
        return KX_INIT_ERROR_UNKNOWN_KIND;
    }
    region->Address = bases[region->Kind];
    bases[region->Kind] += region->Size;
    if ((region->Address & 7) != 0) {
        return KX_INIT_ERROR_UNALIGNED;
    }
    return 0;
}

uint32_t KX_ComputeMemoryLayout(KX_MEMORY_REGION* regions, uint32_t* remaining)
{
    uint32_t* const rem = remaining;
    uint32_t& c = rem[KX_MEMORY_KIND_CPU];
    uint32_t& d = rem[KX_MEMORY_KIND_DATA];
    uint32_t& s = rem[KX_MEMORY_KIND_STATIC];
    uint32_t& f = rem[KX_MEMORY_KIND_FLASH];
    const uint64_t total = uint64_t(c) + d;
    uint32_t status;

    // LOGGING.
    uint32_t loggingKind;
    if (s >= 64 * KiB) {
        loggingKind = KX_MEMORY_KIND_STATIC;
        status = Take(KX_MEMCID_LOGGING, loggingKind, UpTo(s, 256 * KiB), regions, rem);
    } else if (d >= MiB) {
        loggingKind = KX_MEMORY_KIND_DATA;
        status = Take(KX_MEMCID_LOGGING, loggingKind, MiB, regions, rem);
    } else if (c >= MiB) {
        loggingKind = KX_MEMORY_KIND_CPU;
        status = Take(KX_MEMCID_LOGGING, loggingKind, MiB, regions, rem);
    } else {
        return KX_INIT_ERROR_LOGGING;
    }
    if (status != 0) {
        return status;
    }

    // USER_MESSAGE: the kind LOGGING came from, then the kinds after it.
    if (loggingKind == KX_MEMORY_KIND_STATIC && s >= 2 * MiB) {
        status = Take(KX_MEMCID_USER_MESSAGE, KX_MEMORY_KIND_STATIC, 2 * MiB, regions, rem);
    } else if (loggingKind != KX_MEMORY_KIND_CPU && d >= 2 * MiB) {
        status = Take(KX_MEMCID_USER_MESSAGE, KX_MEMORY_KIND_DATA, 2 * MiB, regions, rem);
    } else if (c >= 2 * MiB) {
        status = Take(KX_MEMCID_USER_MESSAGE, KX_MEMORY_KIND_CPU, 2 * MiB, regions, rem);
    } else {
        return KX_INIT_ERROR_USER_MESSAGE;
    }
    if (status != 0) {
        return status;
    }

    // CONFIGURATION.
    if (f >= 128 * KiB) {
        status = Take(KX_MEMCID_CONFIGURATION, KX_MEMORY_KIND_FLASH, UpTo(f, MiB), regions, rem);
    } else if (s >= 128 * KiB) {
        status = Take(KX_MEMCID_CONFIGURATION, KX_MEMORY_KIND_STATIC, UpTo(s, MiB), regions, rem);
    } else if (d >= MiB) {
        status = Take(KX_MEMCID_CONFIGURATION, KX_MEMORY_KIND_DATA, MiB, regions, rem);
    } else if (c >= MiB) {
        status = Take(KX_MEMCID_CONFIGURATION, KX_MEMORY_KIND_CPU, MiB, regions, rem);
    } else {
        return KX_INIT_ERROR_CONFIGURATION;
    }
    if (status != 0) {
        return status;
    }

    // The two allocation pools.
    const uint32_t mallocSize = total >= 90ull * MiB ? 40 * MiB : 5 * MiB;
    if (c < mallocSize) {
        return KX_INIT_ERROR_MALLOC_POOL;
    }
    if ((status = Take(KX_MEMCID_MALLOC_POOL, KX_MEMORY_KIND_CPU, mallocSize, regions, rem)) != 0) {
        return status;
    }
    if (c < 6 * MiB) {
        return KX_INIT_ERROR_MALLOC_POOL;
    }
    if ((status = Take(KX_MEMCID_MALLOC_POOL_NVMe, KX_MEMORY_KIND_CPU, 6 * MiB, regions, rem)) !=
        0) {
        return status;
    }

    // Buffers, tags and blocks.
    const uint64_t b = uint64_t(KX_OsServices->IocExtensionSize) + kIocCoreBytes;
    const uint32_t l = DataBufferCount(c, d, b);
    const uint32_t iocs = 2 * uint64_t(l) < kMaxIocs ? 2 * l : kMaxIocs;
    const uint32_t bufferKind = d != 0 ? KX_MEMORY_KIND_DATA : KX_MEMORY_KIND_CPU;
    const uint32_t minimum = KX_DumpMode ? KX_MIN_DATA_BUFFERS_DUMP : KX_MIN_DATA_BUFFERS;
    if (l < minimum) {
        KX_Trace("Cache Memory needs at least %d buffers, only %d available\n", minimum, l);
        return KX_INIT_ERROR_DATA_BUFFERS;
    }
    const uint32_t bytes = kBufferBytes * l + kDataFixedBytes;
    const uint32_t cachedBuffers = l / 4 + l % 4;
    if ((status = Take(KX_MEMCID_DATA, bufferKind, bytes / 4, regions, rem)) != 0 ||
        (status = Take(KX_MEMCID_CACHE_TAG, KX_MEMORY_KIND_CPU, cachedBuffers * kCacheTagBytes,
                       regions, rem)) != 0 ||
        (status = Take(KX_MEMCID_DATA_NVME, bufferKind, bytes - bytes / 4, regions, rem)) != 0 ||
        (status = Take(KX_MEMCID_DATA_PTR_NVMe, KX_MEMORY_KIND_CPU, (l - cachedBuffers) * 8,
                       regions, rem)) != 0) {
        return status;
    }
    const uint64_t iocPool = b * iocs;
    if (iocPool * 5 > 0xFFFFFFFFull) {
        return KX_INIT_ERROR_NO_ROOM;
    }
    if ((status = Take(KX_MEMCID_IOC_POOL, KX_MEMORY_KIND_CPU, uint32_t(iocPool), regions, rem)) !=
            0 ||
        (status = Take(KX_MEMCID_IOC_POOL_NVMe, KX_MEMORY_KIND_CPU, uint32_t(iocPool * 5), regions,
                       rem)) != 0) {
        return status;
    }
    return 0;
}

uint32_t KX_CacheTagCount(const KX_MEMORY_REGION* cacheTags)
{
    const uint32_t slots = cacheTags->Size / KX_CACHE_TAG_REGION_BYTES_PER_TAG;
    return slots > KX_CACHE_TAG_SPARE ? slots - KX_CACHE_TAG_SPARE : 0;
}

// The buffers start 16 KB multiples past the page the region starts in, the first such place
// after the images: page-aligned for DMA, and in the same place relative to the region
// wherever it comes back. A restart moves the saved buffer addresses by as much as the region
// moved, and the region may come back at any page: on absolute 16 KB boundaries a move by
// other than a multiple of 16 KB left every saved buffer off the new grid, and the restore
// refused every dirty line, losing acknowledged writes. A region on a 16 KB boundary has the
// same layout either way.
uint64_t KX_DataBufferBase(const KX_MEMORY_REGION* data, uint32_t tags)
{
    constexpr uint64_t page = 4096;
    const uint64_t pageStart = data->Address & ~(page - 1);
    const uint64_t imagesEnd = (data->Address - pageStart) + KX_DATA_REGION_IMAGES_OFFSET +
                               uint64_t(tags) * KX_DATA_REGION_IMAGE_BYTES;
    return pageStart + ((imagesEnd + KX_DATA_BUFFER_SIZE - 1) & ~uint64_t(KX_DATA_BUFFER_SIZE - 1));
}

uint32_t KX_DataBufferCapacity(const KX_MEMORY_REGION* data, const KX_MEMORY_REGION* cacheTags)
{
    const uint32_t tags = KX_CacheTagCount(cacheTags);
    const uint64_t first = KX_DataBufferBase(data, tags);
    const uint64_t end = data->Address + data->Size;
    const uint64_t fit = end > first ? (end - first) / KX_DATA_BUFFER_SIZE : 0;
    return fit < tags ? uint32_t(fit) : tags;
}
