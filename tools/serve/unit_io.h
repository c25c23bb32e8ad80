// The request path from a block client (an NBD export) to a unit of the driver: byte ranges
// become whole-block reads and writes, trims become UNMAP lists, flushes SYNCHRONIZE CACHE.
// Both the nbdkit plugin and `kx serve` go through here; every call runs on the thread that
// owns the machine.
#pragma once

#include <cstdint>
#include <string>

#include "host/computer.h"

namespace kxtool {

// Each returns 0, or an errno value with `*error` saying what failed where.
// Whole blocks go straight through; a partial block at either end is read, merged and written.
int UnitTransfer(host::Unit& unit, bool write, uint8_t* buffer, uint32_t count, uint64_t offset,
                 std::string* error);
// Only whole blocks are unmapped; the partial ends keep their data (a trim is advisory).
int UnitTrim(host::Unit& unit, uint32_t count, uint64_t offset, std::string* error);
int UnitFlush(host::Unit& unit, std::string* error);

// The array id of a disk unit, from the VPD page 83h designator the driver gives it (the unit
// id, little-endian, after the controller's); 0 when there is none. Addresses move when arrays
// are deleted and made; the id stays.
uint64_t UnitArrayId(const host::UnitInfo& info);

}  // namespace kxtool
