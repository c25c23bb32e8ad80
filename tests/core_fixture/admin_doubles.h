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
};
extern AdminDoubles adminDoubles;
void ResetAdminDoubles();

class CoreFixture;

// A task that started, as its Started event tells: the device's handle and the task kind
// (KX_TASK_CREATE stands for a Create or Zero, which share their events).
struct TaskStart {
    uint32_t handle;
    uint32_t taskKind;
};
// The tasks started since the event at index `from`, in order.
std::vector<TaskStart> TaskStarts(const CoreFixture& fx, size_t from = 0);

} // namespace kxtest
