// What the system test's driver image takes from parts of the driver that are not built yet:
// the cached RAID5 flush, the RAID5 engines, the NVMe pools and fast path, the background tasks
// and their logs, management and raw I/O. Each stands for "that part is absent": no task ever
// running, no NVMe arrays, state machines that end at once. Nothing here is in the product
// image.
#include <cstring>

#include "kx_address_route.h"
#include "kx_cache_tag.h"
#include "kx_checksum.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_format.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_device_id.h"
#include "kx_devmodel_neighbours.h"
#include "kx_event_log.h"
#include "kx_geometry.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_io_neighbours.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"
#include "kx_mgmt_machines.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_parity.h"
#include "kx_physical_device.h"
#include "kx_physical_device_fill.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_summary.h"
#include "kx_task.h"
#include "kx_task_log.h"
#include "kx_task_services.h"
#include "kx_transform_map.h"
#include "kx_tunables.h"

uint32_t KX_CoreIoCount;

// Background tasks and their logs: none ever runs.
uint32_t KX_IoLogColdStart;
KX_IO_LOG_ENTRY** KX_IoLogStack;
uint32_t KX_IoLogStackTop;
uint32_t KX_IoLogFreeCount;
void** KX_RegionCStack;
KX_TASK_LOG** KX_TaskLogStackPtr;
uint32_t KX_TaskShutdownActive;
uint32_t KX_SecondsCount;
uint32_t KX_RescanActive;

void KX_RestartTask(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_FlushLogs(KX_IOC* ioc) {
  KX_TaskShutdownActive = 0;
  KX_ScheduleCallback(ioc);
}
void KX_ClearIoLogEntry(KX_IO_LOG_ENTRY*) {}
void KX_InitIoLogStack(KX_LOG_REGION_DESCRIPTOR*) {}
void KX_InitRegionCStack(KX_LOG_REGION_DESCRIPTOR*) {}
void KX_InitTaskLogStack(KX_LOG_REGION_DESCRIPTOR*) {}
void KX_RelinkAllTransforms(void) {}

// Task-log services array management calls: they end at once.
void KX_ClearTaskLog(uint32_t, uint32_t) {}
void KX_ZeroTaskLogsOfDevice(uint32_t) {}
void KX_ClearDiskTaskLog(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }

// The management machines not built yet: they end at once.
namespace {
void NotBuilt(KX_IOC* ioc) {
  ioc->Status = KX_STATUS_UNSUPPORTED;
  KX_ScheduleCallback(ioc);
}
}  // namespace
void KX_CmdResetLogs(KX_IOC* ioc) { NotBuilt(ioc); }

// What the region drivers and region stepping call of task parts not built yet.
void KX_RouteHoldRegion(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                        uint64_t startLba) {
  KX_StartGenericIo(ioc, device, endLba, startLba);
}
void KX_RouteHoldRegionLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                              uint64_t startLba) {
  KX_StartGenericIoNVMe(ioc, device, endLba, startLba);
}
void KX_DrainRegionExitDriver(KX_IOC* ioc) { KX_ExitDriver(ioc); }
void KX_DrainRegionExitDriverNVMe(KX_IOC* ioc) { KX_ExitDriver(ioc); }
void KX_ClearTouchedMapsOfTransform(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
uint32_t KX_BitmapTestRange(KX_IOC*) { return 0; }

// Task-log records: no entry is ever handed out.
KX_TASK_LOG* KX_GetTaskLog(void) { return nullptr; }
bool KX_IsTaskLogOnFreeStack(const KX_TASK_LOG*, uint32_t, uint32_t) { return false; }
bool KX_ValidateTaskLog(const KX_TASK_LOG*) { return false; }
uint64_t KX_TaskLogChecksum(const KX_TASK_LOG*) { return 0; }
void KX_ConvertTaskLogToDisk(KX_PACKED_TASK_LOG* packed, const KX_TASK_LOG*) {
  std::memset(packed, 0, sizeof(*packed));
}
