// The transform map: where the sectors of one shared disk lie in a transform's source and
// destination layouts, and the comparisons that choose the direction of the move.

#include "kx_transform_map.h"

#include <cstring>

namespace {

// Compares where one shared disk's sectors fall in a transform's source and destination layouts.
// KX_InitTransformMap must run first: it finds the disk in both devices, takes the first, middle
// and last sector of each data range, and turns them into logical sectors through both levels'
// reverse mappers. The query functions after it only read the filled map. The ahead, behind, lead
// and lag queries work on pairs of logical sectors for points inside both data ranges, while the
// aligned and allowed queries look at disk positions, levels and shapes.
KX_REVERSE_MAPPER KX_ReverseMapperFor(uint32_t level)
{
    switch (level) {
    case KX_LEVEL_PARITY:
        return KX_UnmapStripeParity;
    case KX_LEVEL_MIRROR:
        return KX_UnmapStripeMirror;
    case KX_LEVEL_VOLUME:
        return KX_UnmapSpan;
    }
    return nullptr; // legacy has no reverse mapper
}

// The element of device on the same disk as element (handle halves and id), row by row.
bool KX_LocateElement(const KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_LOGICAL_ELEMENT* element,
                      uint32_t* span, uint32_t* column)
{
    // The first match in row order wins, and both the handle and the DeviceID must agree. Without
    // a match the outputs stay untouched, so callers preset them to 0.
    for (uint32_t row = 0; row < device->first_count; ++row) {
        for (uint32_t col = 0; col < device->second_count; ++col) {
            const KX_CORE_LOGICAL_ELEMENT* candidate = KX_Element(device, row, col);
            if (KX_SameHandle(candidate->Disk, element->Disk) &&
                candidate->Disk.DeviceID == element->Disk.DeviceID) {
                *span = row;
                *column = col;
                return true;
            }
        }
    }
    return false;
}

// Writes three entries, so the array must hold at least that many. A start of 100 with 50 sectors
// gives 100, 124 and 149.
void KX_ElementPoints(const KX_CORE_LOGICAL_ELEMENT* element, uint64_t points[])
{
    const uint64_t first = element->DataStart;
    // An element without data has no last sector; its points all sit at its start.
    const uint64_t last = element->DataSectors != 0 ? first + element->DataSectors - 1 : first;
    points[0] = first;
    // Halving the distance rather than the sum keeps the middle from overflowing at high sectors.
    points[1] = first + (last - first) / 2;
    points[2] = last;
}

// The end is exclusive: with start 100 and 50 sectors, 149 is inside and 150 is not. The start is
// compared before the subtraction, which would otherwise wrap for lower sectors.
bool KX_InsideData(const KX_CORE_LOGICAL_ELEMENT* element, uint64_t sector)
{
    return element->DataSectors != 0 && sector >= element->DataStart &&
           sector - element->DataStart < element->DataSectors;
}

// Turns a sector on the disk into a logical sector of the device. A level without a mapper and a
// mapper that reports failure both give 0.
uint64_t KX_MapWith(KX_REVERSE_MAPPER mapper, const KX_CORE_LOGICAL_DEVICE* device,
                    const KX_CORE_LOGICAL_ELEMENT* element, uint32_t span, uint32_t column,
                    uint64_t sector)
{
    if (mapper == nullptr) {
        return 0;
    }
    KX_REVERSE_MAP reverse = {};
    reverse.Device = device;
    reverse.MemberSector = sector;
    reverse.DataStart = element->DataStart;
    reverse.Span = span;
    reverse.Column = column;
    reverse.Spans = device->first_count;
    reverse.Members = device->second_count;
    return mapper(&reverse) ? reverse.LogicalSector : 0;
}

// Reads the source mapper, element and position from the map, so these must be set before the
// first call.
uint64_t KX_MapIntoSource(const KX_TRANSFORM_MAP* map, uint64_t sector)
{
    return KX_MapWith(map->SourceMapper, map->Source, &map->SourceElement, map->SourceSpan,
                      map->SourceColumn, sector);
}

// Visits the active pairs: position a in A's space, b in B's space of one shared point.
struct KX_MAP_PAIRS {
    // One index can add a source point and a destination point, hence arrays of twice the point
    // count.
    uint32_t Count;
    uint64_t A[2 * KX_TRANSFORM_MAP_POINTS];
    uint64_t B[2 * KX_TRANSFORM_MAP_POINTS];
};

// A point counts only if it lies in the other layout's data too. With source data at 100 to 149
// and destination data at 120 to 169, source points 124 and 149 and destination points 120 and 144
// give four pairs. Ranges that don't overlap give none, and the four comparisons then return 0.
KX_MAP_PAIRS KX_ActivePairs(const KX_TRANSFORM_MAP* map)
{
    KX_MAP_PAIRS pairs = {};
    for (uint32_t i = 0; i < KX_TRANSFORM_MAP_POINTS; ++i) {
        if (map->SourceInDest[i]) {
            pairs.A[pairs.Count] = map->SourcePointAsSource[i];
            // Count moves on only with this second store, so both halves of a pair share an index.
            pairs.B[pairs.Count++] = map->SourcePointAsDest[i];
        }
        if (map->DestInSource[i]) {
            pairs.A[pairs.Count] = map->DestPointAsSource[i];
            pairs.B[pairs.Count++] = map->DestPointAsDest[i];
        }
    }
    return pairs;
}

} // namespace

// Returns the caller's map. The elements are copied, but the devices are kept as pointers and must
// outlive any later mapping through the map.
KX_TRANSFORM_MAP* KX_InitTransformMap(KX_TRANSFORM_MAP* map,
                                      const KX_CORE_LOGICAL_ELEMENT* destElement,
                                      const KX_CORE_LOGICAL_DEVICE* source,
                                      const KX_CORE_LOGICAL_DEVICE* destination)
{
    // If the disk is not in the source, the source element stays zeroed; its zero DataSectors then
    // keeps every point out of the pairs.
    std::memset(map, 0, sizeof(*map));
    map->Source = source;
    map->Destination = destination;
    uint32_t span = 0;
    uint32_t column = 0;
    if (KX_LocateElement(source, destElement, &span, &column)) {
        map->SourceElement = *KX_Element(source, span, column);
        map->SourceSpan = span;
        map->SourceColumn = column;
    }
    map->DestElement = *destElement;
    // Cleared again so that a failed search leaves 0 here, not the disk's source position.
    span = 0;
    column = 0;
    KX_LocateElement(destination, destElement, &span, &column);
    map->DestSpan = span;
    map->DestColumn = column;
    map->SourceLevel = source->base_type;
    map->DestLevel = destination->base_type;
    map->SourceSpans = source->first_count;
    map->SourceMembers = source->second_count;
    map->DestSpans = destination->first_count;
    map->DestMembers = destination->second_count;

    KX_ElementPoints(&map->SourceElement, map->SourcePoint);
    KX_ElementPoints(&map->DestElement, map->DestPoint);
    for (uint32_t i = 0; i < KX_TRANSFORM_MAP_POINTS; ++i) {
        // An empty element's points all sit at its start, which could still fall inside the other
        // range, so emptiness is tested separately.
        map->SourceInDest[i] = map->SourceElement.DataSectors != 0 &&
                               KX_InsideData(&map->DestElement, map->SourcePoint[i]);
        map->DestInSource[i] = map->DestElement.DataSectors != 0 &&
                               KX_InsideData(&map->SourceElement, map->DestPoint[i]);
    }

    // The mappers must be in place before the loop below, which maps through them.
    map->SourceMapper = KX_ReverseMapperFor(map->SourceLevel);
    map->DestMapper = KX_ReverseMapperFor(map->DestLevel);
    for (uint32_t i = 0; i < KX_TRANSFORM_MAP_POINTS; ++i) {
        map->SourcePointAsSource[i] = KX_MapIntoSource(map, map->SourcePoint[i]);
        map->DestPointAsSource[i] = KX_MapIntoSource(map, map->DestPoint[i]);
        map->DestPointAsDest[i] = KX_CallTransformMapper(map, map->DestPoint[i]);
        map->SourcePointAsDest[i] = KX_CallTransformMapper(map, map->SourcePoint[i]);
    }
    return map;
}

uint64_t KX_CallTransformMapper(const KX_TRANSFORM_MAP* map, uint64_t sector)
{
    return KX_MapWith(map->DestMapper, map->Destination, &map->DestElement, map->DestSpan,
                      map->DestColumn, sector);
}

// Returns 1 if any pair has a lower logical sector in the destination than in the source, such as
// 800 against 1000. One map can be both ahead and behind, at different points.
uint32_t KX_TransformMapAhead(const KX_TRANSFORM_MAP* map)
{
    const KX_MAP_PAIRS pairs = KX_ActivePairs(map);
    for (uint32_t i = 0; i < pairs.Count; ++i) {
        if (pairs.B[i] < pairs.A[i]) {
            return 1;
        }
    }
    return 0;
}

uint32_t KX_TransformMapBehind(const KX_TRANSFORM_MAP* map)
{
    const KX_MAP_PAIRS pairs = KX_ActivePairs(map);
    for (uint32_t i = 0; i < pairs.Count; ++i) {
        if (pairs.A[i] < pairs.B[i]) {
            return 1;
        }
    }
    return 0;
}

uint64_t KX_TransformMapMaxLead(const KX_TRANSFORM_MAP* map)
{
    const KX_MAP_PAIRS pairs = KX_ActivePairs(map);
    uint64_t lead = 0;
    for (uint32_t i = 0; i < pairs.Count; ++i) {
        // The order is tested before subtracting because the sectors are unsigned. Pairs 1000 to
        // 800 and 500 to 450 give a lead of 200.
        if (pairs.A[i] > pairs.B[i] && pairs.A[i] - pairs.B[i] > lead) {
            lead = pairs.A[i] - pairs.B[i];
        }
    }
    return lead;
}

// The mirror of the lead: 300 in the source and 420 in the destination is a lag of 120.
uint64_t KX_TransformMapMaxLag(const KX_TRANSFORM_MAP* map)
{
    const KX_MAP_PAIRS pairs = KX_ActivePairs(map);
    uint64_t lag = 0;
    for (uint32_t i = 0; i < pairs.Count; ++i) {
        if (pairs.B[i] > pairs.A[i] && pairs.B[i] - pairs.A[i] > lag) {
            lag = pairs.B[i] - pairs.A[i];
        }
    }
    return lag;
}

// Equal first and last points with data on both sides mean the same start and length on the disk;
// logical sectors are not compared.
uint32_t KX_TransformMapAligned(const KX_TRANSFORM_MAP* map)
{
    if (!KX_IsTransformTypeAllowed(map)) {
        return 0;
    }
    for (uint32_t i = 0; i < KX_TRANSFORM_MAP_POINTS; ++i) {
        if (!map->SourceInDest[i] || map->SourcePoint[i] != map->DestPoint[i]) {
            return 0;
        }
    }
    return 1;
}

// Parity to parity needs equal spans and members, but mirror to mirror only equal spans. Mirror
// and volume convert into each other only when the mirror side has one span.
uint32_t KX_IsTransformTypeAllowed(const KX_TRANSFORM_MAP* map)
{
    const uint32_t to = map->DestLevel;
    switch (map->SourceLevel) {
    case KX_LEVEL_PARITY:
        if (to == KX_LEVEL_PARITY) {
            return map->SourceSpans == map->DestSpans && map->SourceMembers == map->DestMembers;
        }
        return to == KX_LEVEL_LEGACY;
    case KX_LEVEL_MIRROR:
        if (to == KX_LEVEL_MIRROR) {
            return map->SourceSpans == map->DestSpans;
        }
        if (to == KX_LEVEL_VOLUME) {
            return map->SourceSpans == 1;
        }
        return to == KX_LEVEL_LEGACY;
    case KX_LEVEL_VOLUME:
        if (to == KX_LEVEL_MIRROR) {
            return map->DestSpans == 1;
        }
        return to == KX_LEVEL_VOLUME || to == KX_LEVEL_LEGACY;
    case KX_LEVEL_LEGACY:
        return to == KX_LEVEL_PARITY || to == KX_LEVEL_MIRROR || to == KX_LEVEL_VOLUME ||
               to == KX_LEVEL_LEGACY;
    }
    return 0;
}
