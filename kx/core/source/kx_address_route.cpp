// Address routing per level: the reverse mappers of the parity family, the mirror family
// and volumes.

#include "kx_address_route.h"

#include "kx_geometry.h"

namespace {

// x = M - D, the element offset of the member sector; false when M lies below the data.
bool KX_ElementOffset(KX_REVERSE_MAP* map, uint64_t* offset)
{
    if (map->MemberSector < map->DataStart) {
        map->LogicalSector = 0;
        return false;
    }
    *offset = map->MemberSector - map->DataStart;
    return true;
}

} // namespace

uint32_t KX_UnmapStripeParity(KX_REVERSE_MAP* map)
{
    uint64_t x;
    if (!KX_ElementOffset(map, &x)) {
        return 0;
    }
    const uint64_t unit = KX_UnitSectors(map->Device);
    const uint64_t spans = map->Spans;
    const uint64_t members = map->Members;
    const uint64_t row = x / unit;
    if (members < 3) {
        // One data column per span: rows of s units, span a's unit at a x u.
        map->LogicalSector = x % unit + row * (spans * unit) + unit * map->Span;
        return 1;
    }
    // The parity column of row R is R mod m; data columns skip it. The parity position
    // itself maps to the row's first data column.
    const uint64_t parity = row % members;
    uint64_t column = map->Column;
    if (parity < column) {
        column -= 1;
    } else if (parity == column) {
        column = 0;
    }
    map->LogicalSector = x % unit + column * unit + row * (spans * (members - 1) * unit) +
                         (members - 1) * unit * map->Span;
    return 1;
}

uint32_t KX_UnmapStripeMirror(KX_REVERSE_MAP* map)
{
    uint64_t x;
    if (!KX_ElementOffset(map, &x)) {
        return 0;
    }
    const uint64_t unit = KX_UnitSectors(map->Device);
    map->LogicalSector = x % unit + unit * map->Span + (x / unit) * (unit * map->Spans);
    return 1;
}

uint32_t KX_UnmapSpan(KX_REVERSE_MAP* map)
{
    uint64_t x;
    if (!KX_ElementOffset(map, &x)) {
        return 0;
    }
    const KX_CORE_LOGICAL_DEVICE* device = map->Device;
    uint64_t before = 0;
    for (uint32_t span = 0; span < map->Span && span < device->first_count; ++span) {
        before += KX_Element(device, span, 0)->DataSectors;
    }
    map->LogicalSector = x + before;
    return 1;
}
