// Knobs of the engine tests' region control (see task_doubles.h).
#include "task_doubles.h"

#include <cstring>

#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task.h"

namespace kxtest {

// Holds the task engine's knobs and lets a test end parked moves, oldest first, with a status it
// chooses.
TaskDoubles taskDoubles;

void ResetTaskDoubles()
{
    taskDoubles = TaskDoubles{};
}

namespace {

// A child block is resolved through its parent's key. Only the low byte indexes the table: handle
// 0x0103 gives entry 3.
KX_CORE_LOGICAL_DEVICE* TaskDevice(KX_IOC* ioc)
{
    const uint32_t handle =
        ioc->pParent != nullptr ? ioc->pParent->DeviceKey.Internal : ioc->DeviceKey.Internal;
    return KX_LogicalDevices[handle & 0xFF];
}

void EndMove(KX_IOC* ioc, uint32_t status)
{
    KX_CORE_LOGICAL_DEVICE* device = TaskDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device != nullptr ? device->TransformStruct : nullptr;
    if (status == KX_STATUS_SUCCESS && transform != nullptr) {
        // Set before the callback is scheduled, so the continuation sees the new Position: start
        // 1000 with 128 sectors gives 1128. A failed move leaves it unchanged.
        transform->Position = transform->ProtectRegionStart + transform->ProtectRegionSectorCount;
    }
    ioc->Status = status;
    KX_ScheduleCallback(ioc);
}

} // namespace

void FinishParkedMove(uint32_t status)
{
    if (taskDoubles.parkedMoves.empty()) {
        return;
    }
    KX_IOC* ioc = taskDoubles.parkedMoves.front();
    taskDoubles.parkedMoves.erase(taskDoubles.parkedMoves.begin());
    EndMove(ioc, status);
}

} // namespace kxtest
