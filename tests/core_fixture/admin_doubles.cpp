// Doubles of the task-engine and cache services array management calls.

#include "admin_doubles.h"

#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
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

} // namespace kxtest
