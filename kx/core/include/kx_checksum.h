// The core's own 64-bit checksum of every stored configuration format, and the checks of
// the metadata and commit sectors built on it.
#pragma once

#include <cstdint>

// Covers (length / 8) mod 65536 little-endian words: trailing bytes are ignored and the
// stored formats depend on the 16-bit word counter, so it must not be widened.
uint64_t KX_MetaChecksum(const void* buffer, uint32_t length);

// Both read the first 512 bytes of the sector: 1 valid, 0 not.
uint32_t KX_CheckMetaData(const void* sector);
uint32_t KX_CheckConfigCommit(const void* sector);

// "Kestrane" read as a little-endian 64-bit value, at offset 8 of the metadata sector.
constexpr uint64_t KX_METADATA_SIGNATURE = 0x656E61727473654BULL;
constexpr uint32_t KX_METADATA_VERSION = 0x30000;
constexpr uint32_t KX_METADATA_SIGNATURE_OFFSET = 8;
constexpr uint32_t KX_METADATA_VERSION_OFFSET = 44;
// Metadata and commit sectors: the checksum at 0 covers 504 bytes from offset 8.
constexpr uint32_t KX_SECTOR_CHECKSUM_OFFSET = 8;
constexpr uint32_t KX_SECTOR_CHECKSUM_BYTES = 504;
constexpr uint32_t KX_COMMIT_PACKET_SIZE_OFFSET = 12;
constexpr uint32_t KX_COMMIT_MAX_PACKET_SIZE = 0x100000;
