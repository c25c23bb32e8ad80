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
uint32_t KX_TaskShutdownActive;
uint32_t KX_SecondsCount;
uint32_t KX_RescanActive;

// Fast-path requests held while their device drains, apart from the serialised ones: they go
// on through the fast route when released.
namespace {
std::mutex KX_HeldNvmeLock;
KX_IOC_QUEUE KX_HeldNvme[KX_LOGICAL_DEVICE_SLOTS];
}  // namespace

// The task engine's update marks: a device (and its partner) with every disk behind one of
// its elements, or every device and disk.
namespace {
void KX_MarkDevice(KX_CORE_LOGICAL_DEVICE* device, bool mark) {
  if (mark) {
    device->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
  } else {
    device->UpdateMarks &= ~KX_UPDATE_MARK_SELECTED;
  }
  KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
  for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount; ++n, disk = disk->Next) {
    bool backs = false;
    for (uint32_t s = 0; s < device->first_count && !backs; ++s) {
      for (uint32_t c = 0; c < device->second_count && !backs; ++c) {
        const KX_CORE_DEVICE_ID* id = &KX_Element(device, s, c)->Disk;
        backs = id->DeviceID != 0 && KX_SameDeviceId(id, &disk->Id);
      }
    }
    if (backs) {
      disk->Flags = mark ? disk->Flags | KX_PD_FLAG_SELECTED : disk->Flags & ~KX_PD_FLAG_SELECTED;
    }
  }
}
void KX_ChangeMarks(uint32_t handle, uint32_t all, bool mark) {
  if (all == 1) {
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
      KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[h];
      if (device != nullptr) {
        device->UpdateMarks = mark ? device->UpdateMarks | KX_UPDATE_MARK_SELECTED
                                   : device->UpdateMarks & ~KX_UPDATE_MARK_SELECTED;
      }
    }
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount; ++n, disk = disk->Next) {
      disk->Flags = mark ? disk->Flags | KX_PD_FLAG_SELECTED : disk->Flags & ~KX_PD_FLAG_SELECTED;
    }
    return;
  }
  KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
  if (device == nullptr) {
    return;
  }
  KX_MarkDevice(device, mark);
  if (device->Partner != nullptr) {
    KX_MarkDevice(device->Partner, mark);
  }
}
}  // namespace

// The management machines not built yet: they end at once.
namespace {
void NotBuilt(KX_IOC* ioc) {
  ioc->Status = KX_STATUS_UNSUPPORTED;
  KX_ScheduleCallback(ioc);
}
}  // namespace
void KX_CmdResetLogs(KX_IOC* ioc) { NotBuilt(ioc); }

// Array management's transform targets: not built.
uint32_t KX_CreateTransformRaidArray(void*) { return KX_STATUS_UNSUPPORTED; }
uint32_t KX_CalculateTransformMaxSize(void*, void*) { return KX_STATUS_UNSUPPORTED; }
