// Address routing per level. The reverse mappers take a member sector of one element back
// to the logical sector of its device (used by the transform map).
#pragma once

#include <cstdint>

#include "kx_logical_device.h"

struct KX_REVERSE_MAP {
    const KX_CORE_LOGICAL_DEVICE* Device;
    uint64_t MemberSector;  // M: a physical sector of the element's disk
    uint64_t DataStart;     // D: the element's DataStart
    uint32_t Span;          // a
    uint32_t Column;        // b
    uint32_t Spans;         // s
    uint32_t Members;       // m
    uint64_t LogicalSector; // out: the logical sector, 0 when M is below D
};

// 1 mapped, 0 when the sector lies below the element's data, KX_REVERSE_MAP_PARITY when it is
// a parity position (LogicalSector then names the sector at the same offset in the row's first
// data column of that span; it is not that sector's place).
constexpr uint32_t KX_REVERSE_MAP_PARITY = 2;
typedef uint32_t (*KX_REVERSE_MAPPER)(KX_REVERSE_MAP* map);

uint32_t KX_UnmapStripeParity(KX_REVERSE_MAP* map);
uint32_t KX_UnmapStripeMirror(KX_REVERSE_MAP* map);
uint32_t KX_UnmapSpan(KX_REVERSE_MAP* map);
