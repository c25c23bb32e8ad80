// The core's checksum and the metadata and commit sector checks.

#include "kx_checksum.h"

#include <cstring>

#include "kx_devmodel_neighbours.h"
#include "kx_os_services.h"
#include "kx_runtime.h"

namespace {

uint64_t KX_SwapLanes(uint64_t word, uint32_t a, uint32_t b)
{
    const uint64_t laneA = (word >> (16 * a)) & 0xFFFF;
    const uint64_t laneB = (word >> (16 * b)) & 0xFFFF;
    word &= ~((0xFFFFULL << (16 * a)) | (0xFFFFULL << (16 * b)));
    return word | laneA << (16 * b) | laneB << (16 * a);
}

} // namespace

uint64_t KX_MetaChecksum(const void* buffer, uint32_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    // The word counter is 16 bits wide on disk: a buffer of 65536 words or more is covered
    // only for its count modulo 65536. Every stored checksum was computed this way.
    const uint16_t words = static_cast<uint16_t>(length / 8);
    uint64_t checksum = 0;
    for (uint32_t i = 0; i < words; ++i) {
        const uint64_t word = KX_LoadLe64(bytes + 8 * i);
        const uint32_t x = static_cast<uint32_t>(word & 3);
        const uint32_t y = static_cast<uint32_t>(checksum & 3);
        if (x != y) {
            checksum ^= KX_SwapLanes(word, x, y);
        } else {
            checksum ^= KX_SwapLanes(word, i % 4, (i + 1) % 4);
        }
    }
    return checksum;
}

uint32_t KX_CheckMetaData(const void* sector)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(sector);
    const uint64_t ident = KX_LoadLe64(bytes + KX_METADATA_SIGNATURE_OFFSET);
    const uint32_t version = KX_LoadLe32(bytes + KX_METADATA_VERSION_OFFSET);
    if (ident != KX_METADATA_SIGNATURE || version != KX_METADATA_VERSION) {
        KX_Trace("KX_CheckMetaData: not valid metatata KXIdent = 0x% I64 x, Version = 0x%x\n",
                 ident, version);
        return 0;
    }
    const uint64_t stored = KX_LoadLe64(bytes);
    const uint64_t computed =
        KX_MetaChecksum(bytes + KX_SECTOR_CHECKSUM_OFFSET, KX_SECTOR_CHECKSUM_BYTES);
    if (stored != computed) {
        KX_Trace("KX_CheckMetaData: Checksum not match! read 0x% I64 x, calculate 0x% I64 x\n",
                 stored, computed);
        return 0;
    }
    return 1;
}

uint32_t KX_CheckConfigCommit(const void* sector)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(sector);
    const uint64_t stored = KX_LoadLe64(bytes);
    const uint64_t computed =
        KX_MetaChecksum(bytes + KX_SECTOR_CHECKSUM_OFFSET, KX_SECTOR_CHECKSUM_BYTES);
    const uint32_t packetSize = KX_LoadLe32(bytes + KX_COMMIT_PACKET_SIZE_OFFSET);
    // size - 1 wraps for 0, so one comparison refuses both ends.
    if (stored == computed && packetSize - 1 <= KX_COMMIT_MAX_PACKET_SIZE - 1) {
        return 1;
    }
    // During start-up every disk is probed, so a bad commit is not worth a line there.
    if (KX_InitDone) {
        KX_Trace("KX_CheckConfigCommit: Invalid checksum or packetsize! read 0x% I64 x, "
                 "calculate 0x% I64 x, PacketSize %d\n",
                 stored, computed, packetSize);
    }
    return 0;
}
