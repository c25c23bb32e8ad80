// Doubles of the task parts not built yet that the task engine calls: region stepping and the
// regional drain, the move-data driver, the regional hold routes, the touched-map clearing
// and the bitmap test. Each goes when its real definition
// lands (with its knob here).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kx_ioc.h"
#include "kx_task.h"
#include "kx_task_log.h"

namespace kxtest {

struct TaskDoubles {
    // KX_TransformNextRegion: a plain forward stepper (the next region starts at Position, is
    // regionSectors long and is cut at the partner's capacity; at the end only the at-end bit
    // is left). With regionSectors 0 the first step finds the task at its end. `nextRegion`
    // replaces it when set.
    uint32_t regionSectors = 0;
    std::function<void(KX_IOC*)> nextRegion;
    uint32_t nextRegionCalls = 0;

    // KX_MoveDataNextRegion: each call (handle, region start, sectors); it ends with the next
    // status of `moveStatuses` (1 when none is left) and, with 1, moves Position past the
    // region. With parkMoves the task block waits in `parkedMoves` instead.
    struct DriverCall {
        uint32_t handle;
        uint64_t start;
        uint32_t sectors;
    };
    std::vector<DriverCall> moveCalls;
    std::vector<uint32_t> moveStatuses;
    bool parkMoves = false;
    std::vector<KX_IOC*> parkedMoves;

    // KX_BitmapTestRange: whether (lba, sectors) of the IOC's cached device is dirty.
    std::function<bool(uint64_t, uint32_t)> bitmapDirty = [](uint64_t, uint32_t) { return true; };
    uint32_t bitmapTests = 0;

    uint32_t regionDrains = 0;     // KX_StartRegionDrain
    uint32_t resumeHeldCalls = 0;  // KX_ResumeHeldRegionIo
    uint32_t touchedMapClears = 0; // KX_ClearTouchedMapsOfTransform

    // KX_GetTaskLog hands these out in order (null when all are taken).
    std::array<KX_TASK_LOG, 8> logs{};
    uint32_t logsTaken = 0;
    // KX_CreateTransformRaidArray and KX_CalculateTransformMaxSize (array management): the
    // status they answer; `transformTarget` runs first when set (to build the partner).
    uint32_t transformStatus = 1;
    std::function<void(KX_TRANSFORM_REQUEST*)> transformTarget;
    std::vector<KX_TRANSFORM_REQUEST> transformRequests; // fixed part of each request seen
};

extern TaskDoubles taskDoubles;
void ResetTaskDoubles();

// Ends a parked move with status (Position moves past the region with 1).
void FinishParkedMove(uint32_t status);

} // namespace kxtest
