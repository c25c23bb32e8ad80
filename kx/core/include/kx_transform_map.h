// The transform map of one disk shared by a transform's source layout A and destination
// layout B: where the same physical sectors lie in A's and in B's logical address spaces.
#pragma once

#include <cstdint>

#include "kx_address_route.h"
#include "kx_logical_device.h"

constexpr uint32_t KX_TRANSFORM_MAP_POINTS = 3; // first, middle and last data sector

struct KX_TRANSFORM_MAP {
    const KX_CORE_LOGICAL_DEVICE* Source;
    const KX_CORE_LOGICAL_DEVICE* Destination;
    KX_CORE_LOGICAL_ELEMENT SourceElement; // A's element on the disk (null when A has none)
    KX_CORE_LOGICAL_ELEMENT DestElement;   // B's element on the disk
    uint32_t SourceLevel;
    uint32_t DestLevel;
    uint32_t SourceSpan;
    uint32_t SourceColumn;
    uint32_t SourceSpans;
    uint32_t SourceMembers;
    uint32_t DestSpan;
    uint32_t DestColumn;
    uint32_t DestSpans;
    uint32_t DestMembers;
    KX_REVERSE_MAPPER SourceMapper;
    KX_REVERSE_MAPPER DestMapper;
    uint64_t SourcePoint[KX_TRANSFORM_MAP_POINTS];
    uint64_t DestPoint[KX_TRANSFORM_MAP_POINTS];
    bool SourceInDest[KX_TRANSFORM_MAP_POINTS];
    bool DestInSource[KX_TRANSFORM_MAP_POINTS];
    uint64_t SourcePointAsSource[KX_TRANSFORM_MAP_POINTS];
    uint64_t SourcePointAsDest[KX_TRANSFORM_MAP_POINTS];
    uint64_t DestPointAsSource[KX_TRANSFORM_MAP_POINTS];
    uint64_t DestPointAsDest[KX_TRANSFORM_MAP_POINTS];
};

KX_TRANSFORM_MAP* KX_InitTransformMap(KX_TRANSFORM_MAP* map,
                                      const KX_CORE_LOGICAL_ELEMENT* destElement,
                                      const KX_CORE_LOGICAL_DEVICE* source,
                                      const KX_CORE_LOGICAL_DEVICE* destination);
uint64_t KX_CallTransformMapper(const KX_TRANSFORM_MAP* map, uint64_t sector);
uint32_t KX_TransformMapAhead(const KX_TRANSFORM_MAP* map);
uint32_t KX_TransformMapBehind(const KX_TRANSFORM_MAP* map);
uint64_t KX_TransformMapMaxLead(const KX_TRANSFORM_MAP* map);
uint64_t KX_TransformMapMaxLag(const KX_TRANSFORM_MAP* map);
uint32_t KX_TransformMapAligned(const KX_TRANSFORM_MAP* map);
uint32_t KX_IsTransformTypeAllowed(const KX_TRANSFORM_MAP* map);
