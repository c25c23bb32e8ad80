// Doubles of the task-engine and cache services array management calls.

#include "admin_doubles.h"

#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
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

void KX_ClearTaskLog(uint32_t handle, uint32_t)
{
    adminDoubles.calls.push_back(kxtest::Named("ClearTaskLog", handle));
}

void KX_ZeroTaskLogsOfDevice(uint32_t handle)
{
    adminDoubles.calls.push_back(kxtest::Named("ZeroTaskLogs", handle));
}

void KX_ClearDiskTaskLog(KX_IOC* ioc)
{
    adminDoubles.calls.push_back(kxtest::Named("ClearDiskTaskLog", kxtest::HandleOf(ioc)));
    KX_ScheduleCallback(ioc);
}
