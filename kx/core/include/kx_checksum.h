// The core's own 64-bit checksum of every stored configuration format, and the checks of
// the metadata and commit sectors built on it.
#pragma once

#include <cstdint>

#include "kx_config_format.h"

// Covers (length / 8) mod 65536 little-endian words: trailing bytes are ignored and the
// stored formats depend on the 16-bit word counter, so it must not be widened.
uint64_t KX_MetaChecksum(const void* buffer, uint32_t length);

// Both read the first 512 bytes of the sector: 1 valid, 0 not.
uint32_t KX_CheckMetaData(const void* sector);
uint32_t KX_CheckConfigCommit(const void* sector);
