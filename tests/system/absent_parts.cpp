// What the system test's driver image takes from parts of the driver that are not built yet:
// the cached RAID5 flush, the RAID5 engines, the NVMe pools and fast path, the log-reset
// command, management and raw I/O. Each stands for "that part is absent": no NVMe arrays,
// state machines that end at once. Nothing here is in the product image.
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

// Start-up and shutdown state of the parts not built here.
uint32_t KX_IoLogColdStart;
uint32_t KX_TaskShutdownActive;
uint32_t KX_SecondsCount;
uint32_t KX_RescanActive;
