// Doubles of the background-task services that array management calls before their parts
// exist: each records what it was asked and continues the block at once (the drain routes
// model the hold queue and the in-flight count, so drains can be watched end).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kx_ioc.h"

struct KX_CORE_LOGICAL_DEVICE;

namespace kxtest {

struct AdminDoubles {
    // Every call, in order: "Name:handle".
    std::vector<std::string> calls;
    // Tasks that ran (recorded by the region-stepping double at a task's first step): the
    // device's handle, the task kind and the reason the task was started for.
    struct TaskStart {
        uint32_t handle;
        uint32_t taskKind;
        uint32_t reason;
    };
    std::vector<TaskStart> taskStarts;
    // KX_ZeroRegion: (handle, first sector, sectors).
    struct Region {
        uint32_t handle;
        uint64_t first;
        uint32_t sectors;
    };
    std::vector<Region> zeroRegions;
    std::vector<uint32_t> bitmapSetups; // handles (0 for a device not in the table)
    // KX_CreateTransformStruct's result and KX_TransformAtEnd's answer.
    uint32_t createTransformStructStatus = 1;
    bool transformAtEnd = false;
};
extern AdminDoubles adminDoubles;
void ResetAdminDoubles();

} // namespace kxtest
