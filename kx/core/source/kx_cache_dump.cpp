// The cache at a crash dump. The running instance describes its regions for the dump-data
// block; the dump instance, which writes through and never holds write-back data of its own,
// keeps the crashed system's battery-backed cache true to what the dump writes.
//
// The next boot restores every dirty line of the crashed system and flushes it; a dump written
// over such sectors would be overwritten by the older data. So a dump write also goes into the
// buffers of the dirty sectors it covers. Nothing else of an image changes (masks, buffer
// addresses and the check stay as the running instance wrote them): a crash at any point leaves
// every image as trustworthy as it was, the dirty sectors the dump does not cover untouched,
// and at worst the sectors of the one write not yet acknowledged part old, part new.
//
// The images and the region header lie in memory the crashed system owned: they are checked
// as the restore checks them, and a line that does not check out is left alone.
#include <cstring>

#include "kx_cache_tag.h"
#include "kx_dump_handover.h"
#include "kx_init.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"

namespace {

struct KX_CRASHED_CACHE {
    uint64_t Region;
    uint32_t RegionSize;
    uint32_t Tags;
    uint64_t Buffers;
    uint32_t BufferCount;
    uint32_t Valid;
};

KX_CRASHED_CACHE KX_CrashedCache;

uint32_t KX_HandoverCheck(const KX_CORE_DUMP_HANDOVER* record)
{
    return KX_Crc32(record, offsetof(KX_CORE_DUMP_HANDOVER, Check));
}

// The region's header must describe the region handed over, and images and buffers must lie
// inside it, one after the other.
bool KX_CrashedCacheSound(const KX_CORE_DUMP_HANDOVER& in)
{
    if (in.CacheRegion == 0 || in.CacheTags == 0 || in.CacheBufferCount == 0 ||
        in.CacheRegionSize < sizeof(KX_NV_CACHE_HEADER)) {
        return false;
    }
    KX_NV_CACHE_HEADER header;
    std::memcpy(&header, reinterpret_cast<const void*>(in.CacheRegion), sizeof(header));
    if (header.Cookie != KX_NV_CACHE_COOKIE || header.RegionAddress != in.CacheRegion ||
        header.RegionSize != in.CacheRegionSize) {
        return false;
    }
    const uint64_t end = in.CacheRegion + in.CacheRegionSize;
    const uint64_t imagesEnd = in.CacheRegion + KX_DATA_REGION_IMAGES_OFFSET +
                               uint64_t(in.CacheTags) * sizeof(KX_CACHE_TAG_IMAGE);
    const uint64_t buffersEnd =
        in.CacheBuffers + uint64_t(in.CacheBufferCount) * KX_DATA_BUFFER_SIZE;
    return imagesEnd <= end && in.CacheBuffers >= imagesEnd && buffersEnd <= end &&
           buffersEnd > in.CacheBuffers;
}

// Copies `bytes` of the request's data from byte `offset` on; false when its list is shorter.
bool KX_CopyRequestData(const KX_IOC* ioc, uint64_t offset, void* to, uint32_t bytes)
{
    const KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    uint32_t index = ioc->pCurrentChunk != nullptr ? ioc->ChunkIndex : 0;
    offset += ioc->pCurrentChunk != nullptr ? ioc->ChunkOffset : 0;
    auto* out = static_cast<uint8_t*>(to);
    // A chain is bounded by what the port gave: a request carries a handful of entries.
    for (uint32_t steps = 0; chunk != nullptr && bytes != 0 && steps < 4096; ++steps) {
        if (index >= KX_ChunkEntries(chunk)) {
            chunk = chunk->pNext;
            index = 0;
            continue;
        }
        const KX_SG_ENTRY& entry = chunk->Entry[index];
        if (offset >= entry.Length) {
            offset -= entry.Length;
            index += 1;
            continue;
        }
        const uint64_t left = entry.Length - offset;
        const uint32_t piece = left < bytes ? static_cast<uint32_t>(left) : bytes;
        KX_OsServices->CopyMemory(out, reinterpret_cast<const void*>(entry.Address + offset),
                                  KX_OsServices->StackMemoryId, chunk->MemoryId, piece);
        out += piece;
        bytes -= piece;
        offset = 0;
        index += 1;
    }
    return bytes == 0;
}

bool KX_CrashedBufferSound(uint64_t buffer)
{
    const KX_CRASHED_CACHE& c = KX_CrashedCache;
    return buffer >= c.Buffers && (buffer - c.Buffers) % KX_DATA_BUFFER_SIZE == 0 &&
           (buffer - c.Buffers) / KX_DATA_BUFFER_SIZE < c.BufferCount;
}

// Sector `within` of a sub-block is dirty when any of its mask bits is (a 4096-byte sector owns
// eight of them).
bool KX_SectorDirty(uint32_t mask, uint32_t within, uint32_t bitsPerSector)
{
    const uint32_t bits = bitsPerSector >= 32 ? 0xFFFFFFFF : (1u << bitsPerSector) - 1;
    return ((mask >> (within * bitsPerSector)) & bits) != 0;
}

void KX_DumpOverLine(const KX_IOC* ioc, const KX_CACHE_TAG_IMAGE& image, uint64_t line,
                     uint32_t lineSectors, uint32_t sectorBytes)
{
    const uint32_t subSectors = lineSectors / KX_TAG_SUB_BLOCKS;
    const uint32_t bitsPerSector = 32 / subSectors;
    const uint64_t end = ioc->Lba + ioc->SectorCount;
    const uint64_t from = line > ioc->Lba ? line : ioc->Lba;
    const uint64_t to = line + lineSectors < end ? line + lineSectors : end;
    for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
        if (image.DirtyMask[i] != 0 && !KX_CrashedBufferSound(image.Buffer[i])) {
            KX_Trace("KX_DumpWriteOverCrashedCache: line dev:%d blk:%d has a bad buffer\n",
                     image.Handle, static_cast<uint32_t>(image.Lba));
            return;
        }
    }
    for (uint64_t s = from; s < to; ++s) {
        const uint32_t index = static_cast<uint32_t>(s - line);
        const uint32_t sub = index / subSectors;
        const uint32_t within = index % subSectors;
        if (!KX_SectorDirty(image.DirtyMask[sub], within, bitsPerSector)) {
            continue;
        }
        // Whole sectors only: a request whose list ends early leaves the line as it was.
        uint8_t sector[4096];
        if (!KX_CopyRequestData(ioc, (s - ioc->Lba) * sectorBytes, sector, sectorBytes)) {
            return;
        }
        auto* at = reinterpret_cast<void*>(image.Buffer[sub] + uint64_t(within) * sectorBytes);
        KX_OsServices->CopyMemory(at, sector, KX_MEMORY_ID_DATA, KX_OsServices->StackMemoryId,
                                  sectorBytes);
    }
}

} // namespace

void KX_DumpWriteOverCrashedCache(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device)
{
    const KX_CRASHED_CACHE& c = KX_CrashedCache;
    if (c.Valid == 0 || device == nullptr || ioc->SectorCount == 0) {
        return;
    }
    const bool k4 = device->SectorIs4K != 0;
    const uint32_t lineSectors = k4 ? 16 : 128;
    const uint32_t sectorBytes = k4 ? 4096 : 512;
    const uint64_t end = ioc->Lba + ioc->SectorCount;
    const auto* images = reinterpret_cast<const uint8_t*>(c.Region + KX_DATA_REGION_IMAGES_OFFSET);
    for (uint32_t k = 0; k < c.Tags; ++k) {
        KX_CACHE_TAG_IMAGE image;
        std::memcpy(&image, images + uint64_t(k) * sizeof(image), sizeof(image));
        // Parity-lock keys hold no data of the array's sectors.
        if ((image.Handle & 0x8000) != 0 || (image.DirtyMask[0] | image.DirtyMask[1] |
                                             image.DirtyMask[2] | image.DirtyMask[3]) == 0) {
            continue;
        }
        const uint64_t line = image.Lba - image.Lba % lineSectors;
        if (line >= end || line + lineSectors <= ioc->Lba) {
            continue;
        }
        // The check names the array by its id, whatever handle the crashed system gave it.
        if (KX_TagImageCheckInRegion(&image, device->Id.DeviceID, c.Region) != image.KeyCheck) {
            continue;
        }
        KX_DumpOverLine(ioc, image, line, lineSectors, sectorBytes);
    }
}

void KX_DescribeCoreForDump(KX_CORE_DUMP_HANDOVER* out)
{
    std::memset(out, 0, sizeof(*out));
    out->Magic = KX_CORE_DUMP_HANDOVER_MAGIC;
    out->Size = sizeof(*out);
    if (KX_CacheTagImages != nullptr && KX_CacheTagTotal != 0) {
        out->CacheRegion = KX_MemoryRegion[KX_MEMCID_DATA].Address;
        out->CacheRegionSize = KX_MemoryRegion[KX_MEMCID_DATA].Size;
        out->CacheTags = KX_CacheTagTotal;
        out->CacheBuffers = KX_DataBufferFirst;
        out->CacheBufferCount = KX_BufferPoolSize;
    }
    const KX_MEMORY_REGION& logging = KX_MemoryRegion[KX_MEMCID_LOGGING];
    out->LogArea = logging.Address;
    out->LogAreaSize = logging.Size;
    out->Check = KX_HandoverCheck(out);
}

uint32_t KX_AdoptCrashedCore(const KX_CORE_DUMP_HANDOVER* in)
{
    KX_DumpForgetCrashedCore();
    if (in == nullptr) {
        return 0;
    }
    KX_CORE_DUMP_HANDOVER record;
    std::memcpy(&record, in, sizeof(record));
    if (record.Magic != KX_CORE_DUMP_HANDOVER_MAGIC || record.Size != sizeof(record) ||
        record.Check != KX_HandoverCheck(&record)) {
        return 0;
    }
    uint32_t adopted = 0;
    if (KX_CrashedCacheSound(record)) {
        KX_CrashedCache = {record.CacheRegion,  record.CacheRegionSize,  record.CacheTags,
                           record.CacheBuffers, record.CacheBufferCount, 1};
        adopted |= 1;
    }
    if (KX_AdoptCrashedLogArea(record.LogArea, record.LogAreaSize)) {
        adopted |= 2;
    }
    return adopted;
}

void KX_DumpForgetCrashedCore(void)
{
    KX_CrashedCache = KX_CRASHED_CACHE{};
    KX_AdoptCrashedLogArea(0, 0);
}

void KX_DumpWriteStarting(KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device)
{
    // The record comes first: should the power go while the members are written, the next
    // boot already knows which copies may lack the write.
    KX_DumpRecordStaleRange(ioc, device);
    KX_DumpWriteOverCrashedCache(ioc, device);
}
