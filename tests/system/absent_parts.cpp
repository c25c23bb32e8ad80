// What the system test's driver image takes from parts of the driver that are not built yet:
// the cached RAID5 flush, the RAID5 engines, the NVMe pools and fast path, the background tasks
// and their logs, management and raw I/O. Each stands for "that part is absent": no task ever
// running, no NVMe arrays, state machines that end at once. Nothing here is in the product
// image.
#include <cstring>
#include <mutex>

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

bool KX_AnyTaskRunning(void) { return false; }
void KX_StopTask(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
KX_CORE_LOGICAL_DEVICE* KX_GetTransformOwner(uint32_t handle) {
  return KX_LogicalDevices[handle & 0xFF];
}
void KX_RouteFail(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t) {
  ioc->Status = KX_STATUS_IO_ERROR;
  ioc->Callback(ioc);
}
void KX_ExitDriver(KX_IOC* ioc) { ioc->Callback(ioc); }
void KX_ResumeBasAll(void) {}
// No scan runs: ending a pause is clearing its mark.
void KX_ResumeBas(uint32_t handle) {
  KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
  if (device != nullptr) {
    device->TaskControl &= ~KX_TASK_CONTROL_SCAN_PAUSED;
  }
}
// Fast-path requests held while their device drains, apart from the serialised ones: they go
// on through the fast route when released.
namespace {
std::mutex KX_HeldNvmeLock;
KX_IOC_QUEUE KX_HeldNvme[KX_LOGICAL_DEVICE_SLOTS];
}  // namespace

void KX_ReleaseHeldIo(uint32_t handle) {
  KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
  if (device == nullptr) {
    return;
  }
  KX_IOC* ioc = device->HoldQueue.pHead;
  device->HoldQueue = {nullptr, nullptr};
  while (ioc != nullptr) {
    KX_IOC* next = ioc->pNext;
    ioc->pNext = nullptr;
    KX_RouteTable[handle & 0xFF].StartIo(ioc, device, ioc->Lba + ioc->SectorCount - 1, ioc->Lba);
    ioc = next;
  }
  {
    std::lock_guard<std::mutex> guard(KX_HeldNvmeLock);
    ioc = KX_HeldNvme[handle & 0xFF].pHead;
    KX_HeldNvme[handle & 0xFF] = {nullptr, nullptr};
  }
  while (ioc != nullptr) {
    KX_IOC* next = ioc->pNext;
    ioc->pNext = nullptr;
    KX_RouteTable[handle & 0xFF].StartIoNVMe(ioc, device, ioc->Lba + ioc->SectorCount, ioc->Lba);
    ioc = next;
  }
}
void KX_SetLogicalBitmap(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_FreeLogicalBitmap(KX_CORE_LOGICAL_DEVICE*) {}
void KX_FastClearTouchedMaps(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_ClearTouchedMapsStart(KX_IOC*) {}
void KX_ClearTouchedMapOfDevice(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_ArrayScan(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }

void KX_ReleaseAllDrainQueue(void) {
  for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
    KX_ReleaseHeldIo(handle);
  }
}
void KX_ConfigUpdateAllDriver(void) {
  for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
    if (KX_LogicalDevices[handle] != nullptr) {
      KX_RegisterLogicalDeviceRoutes(handle);
    }
  }
}
uint64_t KX_MinRemainingInElements(const KX_CORE_LOGICAL_DEVICE*, uint64_t, uint32_t* count) {
  *count = 0;
  return 0;
}
uint32_t KX_GetTransformSourceHandle(const KX_CORE_LOGICAL_DEVICE*) { return 0; }
KX_CORE_LOGICAL_DEVICE* KX_GetTransformVisibleDevice(uint32_t handle) {
  return KX_LogicalDevices[handle & 0xFF];
}
void KX_ShutdownLogicalDeviceTask(KX_IOC* ioc, uint32_t) { KX_ScheduleCallback(ioc); }
void KX_FreeLogicalTransformStruct(KX_CORE_LOGICAL_DEVICE*) {}
// Task services array management calls: they end at once. A drain's hold route keeps the
// request on the device's hold queue until the held I/O is released.
void KX_SetupLogicalBitmap(KX_CORE_LOGICAL_DEVICE*, uint64_t) {}
void KX_ZeroRegion(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }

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
void KX_MarkDevicesForUpdate(uint32_t handle, uint32_t all) { KX_ChangeMarks(handle, all, true); }
void KX_UnmarkDevicesForUpdate(uint32_t handle, uint32_t all) {
  KX_ChangeMarks(handle, all, false);
}

// The task engine's carry of a source's element extents into the target built from it: each
// target element on a disk the source has takes the source element's extent start, the
// lengths given and a held or short mark; with keepDataStart 1 its data start stays, else it
// moves to the other layout's lead. Volumes keep the whole extent of all but the last
// corresponding span.
void KX_CopyElementState(const KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                         uint64_t extentSectors, uint64_t dataSectors, uint32_t keepDataStart,
                         uint32_t correspondingSpans, uint32_t layoutMode) {
  const bool volumes = source->base_type == KX_LEVEL_VOLUME && target->base_type == KX_LEVEL_VOLUME;
  const uint64_t mib = source->SectorIs4K != 0 ? 256 : 2048;
  const uint64_t head = layoutMode == KX_ELEMENT_MARK_EXTENT_HELD ? mib : 10 * mib;
  for (uint32_t s = 0; s < source->first_count; ++s) {
    for (uint32_t c = 0; c < source->second_count; ++c) {
      const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(source, s, c);
      if (e->Disk.DeviceID == 0) {
        continue;
      }
      for (uint32_t ts = 0; ts < target->first_count; ++ts) {
        for (uint32_t tc = 0; tc < target->second_count; ++tc) {
          KX_CORE_LOGICAL_ELEMENT* f = KX_Element(target, ts, tc);
          if (f->Disk.DeviceID != e->Disk.DeviceID || !KX_SameHandle(f->Disk, e->Disk)) {
            continue;
          }
          if (volumes && correspondingSpans != 0 && ts + 1 < correspondingSpans) {
            f->ExtentStart = e->ExtentStart;
            f->ExtentSectors = e->ExtentSectors;
            f->DataStart = e->DataStart;
            f->DataSectors = e->DataSectors;
            f->Flags |= KX_ELEMENT_MARK_EXTENT_HELD;
            continue;
          }
          f->Flags |= e->ExtentSectors < extentSectors ? KX_ELEMENT_MARK_EXTENT_SHORT
                                                       : KX_ELEMENT_MARK_EXTENT_HELD;
          f->ExtentStart = e->ExtentStart;
          f->ExtentSectors = extentSectors;
          f->DataSectors = dataSectors;
          f->DataStart = keepDataStart == 1 ? e->DataStart : e->ExtentStart + head;
        }
      }
    }
  }
}
void KX_UpdateBootSectorSignature(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_RouteHold(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t, uint64_t) {
  ioc->pNext = nullptr;
  if (device->HoldQueue.pTail != nullptr) {
    device->HoldQueue.pTail->pNext = ioc;
  } else {
    device->HoldQueue.pHead = ioc;
  }
  device->HoldQueue.pTail = ioc;
}
void KX_RouteHoldLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t, uint64_t) {
  std::lock_guard<std::mutex> guard(KX_HeldNvmeLock);
  KX_IOC_QUEUE* queue = &KX_HeldNvme[device->Id.DeviceHandle.Internal & 0xFF];
  ioc->pNext = nullptr;
  if (queue->pTail != nullptr) {
    queue->pTail->pNext = ioc;
  } else {
    queue->pHead = ioc;
  }
  queue->pTail = ioc;
}
void KX_DrainExitDriver(KX_IOC* ioc) {
  KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
  if (device != nullptr && device->StartedIo != 0 && --device->StartedIo == 0 &&
      device->drainIoc != nullptr) {
    KX_ScheduleCallback(device->drainIoc);
  }
  KX_ExitDriver(ioc);
}
void KX_DrainExitDriverNVMe(KX_IOC* ioc) { KX_DrainExitDriver(ioc); }

// The management machines not built yet: they end at once.
namespace {
void NotBuilt(KX_IOC* ioc) {
  ioc->Status = KX_STATUS_UNSUPPORTED;
  KX_ScheduleCallback(ioc);
}
}  // namespace
void KX_CmdResetLogs(KX_IOC* ioc) { NotBuilt(ioc); }

// Region stepping, the regional drain and the move-data driver: a task's first step finds it
// at its end, so a task completes without moving data (images start zeroed, so a new
// array's redundancy already agrees).
void KX_TransformNextRegion(KX_IOC* ioc) {
  KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->pParent->DeviceKey.Internal & 0xFF];
  KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
  device->TaskControl = KX_TASK_CONTROL_AT_END;
  transform->NextRegionStart = transform->TotalSectors;
  transform->NextRegionSectors = 0;
  transform->ProtectRegionStart = transform->TotalSectors;
  transform->NewRegion = 1;
}
void KX_StartRegionDrain(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_ResumeHeldRegionIo(KX_IOC*) {}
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
void KX_MoveDataNextRegion(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_ClearTouchedMapsOfTransform(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
uint32_t KX_BitmapTestRange(KX_IOC*) { return 0; }

// Array management's transform targets: not built.
uint32_t KX_CreateTransformRaidArray(void*) { return KX_STATUS_UNSUPPORTED; }
uint32_t KX_CalculateTransformMaxSize(void*, void*) { return KX_STATUS_UNSUPPORTED; }
