// Seeds of the start-up and configuration packet fuzz targets from the disks a test leaves:
// with KX_STARTUP_SEED_DIR set, the disks' boot, metadata and commit sectors and committed
// packet in the start-up target's record form (tests/fuzz/startup_fuzz.cpp); with
// KX_PACKET_SEED_DIR set, each distinct committed packet in the packet target's form
// (config_packet_fuzz.cpp). The fixtures of the discovery, management and configuration tests
// call it as a test ends, so that every shape those tests build (several arrays, degraded,
// rebuilding, transforms, foreign packets, conflicting disks) is a seed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kx_checksum.h"
#include "kx_config_format.h"

namespace kxfuzz {

// The start-up target's machine takes up to this many disks.
constexpr uint32_t kStartupDisks = 8;

inline void WriteSeedFile(const char* dir, const std::string& key, const std::vector<uint8_t>& b)
{
    const std::string path = std::string(dir) + "/" + std::to_string(std::hash<std::string>()(key));
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

// metadata: whether the disk's metadata sector is its own (the discovery fixtures write one);
// without it the seed leaves the target's own metadata in place.
inline void KeepDiskSeeds(const std::vector<kxtest::FakeDisk*>& all, bool metadata)
{
    const char* startupDir = std::getenv("KX_STARTUP_SEED_DIR");
    const char* packetDir = std::getenv("KX_PACKET_SEED_DIR");
    if (startupDir == nullptr && packetDir == nullptr) {
        return;
    }
    // Disks that hold the whole configuration ring (the others are no members).
    std::vector<kxtest::FakeDisk*> disks;
    for (kxtest::FakeDisk* disk : all) {
        if ((disk->sectorSize == 512 || disk->sectorSize == 4096) &&
            disk->sectors > KX_DiskLayout(disk->sectorSize == 4096).RingEnd) {
            disks.push_back(disk);
        }
    }
    if (disks.empty()) {
        return;
    }
    const uint32_t n = std::min<uint32_t>(uint32_t(disks.size()), kStartupDisks);
    std::vector<uint8_t> seed = {uint8_t((n - 1) << 2)};
    auto put = [&seed](const uint8_t* bytes, size_t size) {
        seed.push_back(uint8_t(size));
        seed.push_back(uint8_t(size >> 8));
        seed.insert(seed.end(), bytes, bytes + size);
    };
    for (uint32_t d = 0; d < n; ++d) {
        kxtest::FakeDisk& disk = *disks[d];
        const bool is4K = disk.sectorSize == 4096;
        const KX_DISK_LAYOUT& layout = KX_DiskLayout(is4K);
        seed.push_back(is4K ? 0x80 : 0);
        put(disk.Sector(0), metadata ? 512 : 0);
        put(disk.Sector(layout.MetadataLba), metadata ? 512 : 0);
        const uint8_t* commit = disk.Sector(layout.CommitLba);
        put(commit, 512);
        const uint32_t offset = KX_LoadLe32(commit + 8);
        const uint32_t size = std::min<uint32_t>(KX_LoadLe32(commit + 12), 16384);
        const bool inRing =
            offset >= layout.RingStart && uint64_t{offset} * layout.SectorBytes + size <=
                                              uint64_t{layout.RingEnd} * layout.SectorBytes;
        put(inRing ? disk.Sector(offset) : commit, inRing ? size : 0);
        if (packetDir != nullptr && inRing && size >= KX_CONFIG_PACKET_HEADER_BYTES) {
            std::vector<uint8_t> packet = {0};
            packet.insert(packet.end(), disk.Sector(offset), disk.Sector(offset) + size);
            WriteSeedFile(packetDir, std::string(packet.begin(), packet.end()), packet);
        }
    }
    if (startupDir != nullptr) {
        WriteSeedFile(startupDir, std::string(seed.begin(), seed.end()), seed);
    }
}

} // namespace kxfuzz
