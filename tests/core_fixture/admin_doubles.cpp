// Doubles of the task-engine and cache services array management calls.

#include "admin_doubles.h"

#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_services.h"
#include "service_doubles.h"

namespace kxtest {

AdminDoubles adminDoubles;

void ResetAdminDoubles()
{
    adminDoubles = AdminDoubles{};
}

namespace {

std::string Named(const char* name, uint32_t handle)
{
    return std::string(name) + ":" + std::to_string(handle);
}

uint32_t HandleOf(const KX_IOC* ioc)
{
    const uint32_t key = ioc->DeviceKey.Internal & 0x7FFF;
    return (key != 0 ? key : ioc->Device) & 0xFF;
}

} // namespace

} // namespace kxtest

using kxtest::adminDoubles;

void KX_SetupLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device, uint64_t)
{
    const uint32_t handle = KX_LogicalDevices[device->Id.DeviceHandle.Internal & 0xFF] == device
                                ? device->Id.DeviceHandle.Internal
                                : 0;
    adminDoubles.bitmapSetups.push_back(handle);
}

void KX_ZeroRegion(KX_IOC* ioc)
{
    const uint32_t handle = kxtest::HandleOf(ioc);
    adminDoubles.calls.push_back(kxtest::Named("ZeroRegion", handle));
    adminDoubles.zeroRegions.push_back({handle, ioc->WorkLba, ioc->SectorCount});
    KX_ScheduleCallback(ioc);
}

void KX_UpdateBootSectorSignature(KX_IOC* ioc)
{
    adminDoubles.calls.push_back(kxtest::Named("BootSignature", kxtest::HandleOf(ioc)));
    KX_ScheduleCallback(ioc);
}

// While a device drains its new requests wait on its hold queue; the exit route counts the
// requests in flight down and calls the drain block at zero.
void KX_RouteHold(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t, uint64_t)
{
    ioc->pNext = nullptr;
    if (device->HoldQueue.pTail != nullptr) {
        device->HoldQueue.pTail->pNext = ioc;
    } else {
        device->HoldQueue.pHead = ioc;
    }
    device->HoldQueue.pTail = ioc;
    device->HoldCount += 1;
}

void KX_RouteHoldLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t end, uint64_t start)
{
    KX_RouteHold(ioc, device, end, start);
}

void KX_DrainExitDriver(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
    if (device != nullptr && device->StartedIo != 0 && --device->StartedIo == 0 &&
        device->drainIoc != nullptr) {
        KX_ScheduleCallback(device->drainIoc);
    }
    KX_ExitDriver(ioc);
}

void KX_DrainExitDriverNVMe(KX_IOC* ioc)
{
    KX_DrainExitDriver(ioc);
}
