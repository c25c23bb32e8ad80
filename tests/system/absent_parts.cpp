// What the system test's driver image takes from parts of the driver that are not built yet:
// the write-back cache, the RAID5 engines, the NVMe pools and fast path, the background tasks
// and their logs, management and raw I/O. Each stands for "that part is absent": no cache
// (every request bypasses it), no task ever running, no NVMe arrays, state machines that end
// at once. Nothing here is in the product image.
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
#include "kx_task_services.h"
#include "kx_transform_map.h"
#include "kx_tunables.h"

// Cache.
uint32_t KX_ActiveFlushCount;
uint32_t KX_CacheColdStart;
KX_CACHE_TAG* KX_CacheTagArray;
uint8_t* KX_CacheTagImages;
KX_LRU_LIST KX_CleanLru;
KX_LRU_LIST KX_DirtyLru;
KX_LRU_LIST KX_GhostLru;
uint32_t KX_FlushWaiterCount;
uint32_t KX_FreeCacheTagCount;
uint32_t KX_ReservedFlushFamilyBusy;
KX_IOC* KX_pTagWaitingQueueHead;
KX_IOC* KX_pTagWaitingQueueTail;
uint32_t KX_Raid5FlushCount;
uint32_t KX_WriteHoleWindowCount;
uint16_t KX_DataMemoryId;

// No tags: only the free data-buffer stack the cache lays out after the tag stack, every
// buffer on it in index order, and the cache's admission limits over the pool's N buffers
// (without them admission never lets a request in). 0: set up.
uint32_t KX_InitDataAndCacheMemory(KX_MEMORY_REGION*, KX_MEMORY_REGION* cacheTags) {
  const uint32_t tags = KX_CacheTagCount(cacheTags);
  const uint32_t n = KX_BufferPoolSize;
  KX_LruEntriesLimit = n / 4;
  KX_ActiveBuffersLimitUpper = 3 * n / 4;
  KX_BuffersInProgressLimit = 3 * n / 4;
  KX_ActiveBuffersLimitLower = 3 * n / 4 - n / 8;
  std::memset(reinterpret_cast<void*>(cacheTags->Address), 0, cacheTags->Size);
  KX_FreeBufferStack = reinterpret_cast<uint64_t*>(cacheTags->Address + 8ull * tags);
  KX_FreeBufferCount = 0;
  for (uint32_t i = 0; i < KX_BufferPoolSize; i++) {
    KX_PushDataBuffer(KX_DataBufferFirst + static_cast<uint64_t>(i) * KX_DATA_BUFFER_SIZE);
  }
  return 0;
}

uint32_t KX_SetIocCachePolicy(KX_IOC* ioc) {
  KX_CORE_LOGICAL_DEVICE* device = ioc->pLogicalDevice;
  if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) == 0 || device == nullptr) {
    device = KX_GetRoutedDevice(ioc);
    ioc->pLogicalDevice = device;
  }
  if (device == nullptr || device->State == KX_LD_STATE_OFFLINE) {
    return KX_LD_STATE_OFFLINE;
  }
  const bool rows =
      device->RaidClass == KX_RAID_CLASS_PARITY || device->RaidClass == KX_RAID_CLASS_MIRROR;
  ioc->RowMembers = static_cast<uint8_t>(rows ? device->second_count : 1);
  ioc->CachePolicy = KX_CACHE_POLICY_BYPASS;
  const bool write = (ioc->Flags & KX_IOC_FLAG_READ) == 0;
  ioc->PieceChildren = static_cast<uint8_t>(
      write && device->RaidClass == KX_RAID_CLASS_MIRROR ? ioc->RowMembers : 1);
  return device->State;
}

uint32_t KX_CacheFlushNeeded(void) { return 0; }

void KX_StartFlushData(void) {}
void KX_FlushDirtyTags(void) {}
void KX_FreeTag(KX_CACHE_TAG*) {}
void KX_UnhashTag(KX_CACHE_TAG*) {}
void KX_MoveTagToGhostLru(KX_CACHE_TAG*) {}

KX_CACHE_TAG* KX_TakeLruTail(KX_LRU_LIST*) { return nullptr; }

void KX_LockCacheTag(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }

void KX_UnlockCacheTag(KX_IOC* ioc) { ioc->pTag = nullptr; }

void KX_FlushCacheTag(KX_IOC* request) { KX_ScheduleCallback(request); }

void KX_CacheDiscardNextTag(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_RekeyCacheTags(const uint16_t*) {}

void KX_CacheFlushNextRegionStart(KX_IOC* ioc) {
  KX_FreeIocRaw(ioc->pReservedIoc);
  ioc->pReservedIoc = nullptr;
  ioc->Callback = ioc->pSavedCallback;
  ioc->Callback(ioc);
}

// RAID5 engines: no parity array gets this far without them.
namespace {

void FailPiece(KX_IOC* record) {
  record->Status = KX_STATUS_IO_ERROR;
  KX_ScheduleCallback(record);
}

}  // namespace

void KX_StartStripePreRead(KX_IOC* record) { FailPiece(record); }

// NVMe pools and fast path: the machine has no NVMe arrays.
void KX_InterlockedNVMeCoreIocPush(KX_IOC* ioc) { KX_FreeIoc(ioc); }
// The NVMe driver's state-machine timer (the miniport's, not built): no NVMe controller here.
struct NVME_DEVICE_EXTENSION;
void KX_NVMe_RequestMachineTimer(NVME_DEVICE_EXTENSION*, uint32_t) {}
uint32_t KX_CoreIoCount;
uint32_t KX_NVMeBufferWaitFlag;
uint32_t KX_NvmeFreeBufferCount;
uint32_t KX_NvmeFreeLargeR5Count;
uint32_t KX_NvmeLargeR5PoolPresent;
KX_IOC* pNVMeBufferWaitingQueueHead;

// 0: set up.
uint32_t KX_NVMeBufferSlistInitialize(void) { return 0; }
uint32_t KX_NVMeCoreIocSlistInitialize(void) { return 0; }
uint64_t KX_InterlockedNVMeBufferPop(uint64_t* address) {
  *address = 0;
  return 0;
}
void KX_InterlockedNVMeBufferPush(uint64_t) {}
uint32_t KX_InterlockedNVMeCoreIocPop(KX_IOC*, KX_IOC**, uint32_t) { return 0; }
void KX_FreeNVMeCoreIocAny(KX_IOC*) {}
KX_LARGE_SG_LIST* KX_NvmeLargeR5ListPop(uint32_t* error) {
  *error = 0;
  return nullptr;
}
void KX_InterlockedNVMeLargeR5BufferPush(KX_LARGE_SG_LIST*) {}
uint32_t KX_NVMeGetStripeLock(KX_IOC* record) {
  record->StripeGranted = 1;
  return 1;
}
KX_IOC* KX_NVMeReleaseStripeLock(KX_IOC*) { return nullptr; }
void KX_NVMeRunStripeLockWaiter(KX_IOC*, uint32_t) {}
void KX_StartGenericIoNVMe(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t) {
  ioc->Status = KX_STATUS_IO_ERROR;
  ioc->Callback(ioc);
}
void KX_GenericIoAttemptBBRNVMe(KX_IOC* child) {
  child->Status = KX_STATUS_IO_ERROR;
  KX_ScheduleCallback(child);
}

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

bool KX_AnyTaskRunning(void) { return false; }
void KX_StopTask(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_FlushLogs(KX_IOC* ioc) {
  KX_TaskShutdownActive = 0;
  KX_ScheduleCallback(ioc);
}
void KX_RouteFail(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t) {
  ioc->Status = KX_STATUS_IO_ERROR;
  ioc->Callback(ioc);
}
void KX_ExitDriver(KX_IOC* ioc) { ioc->Callback(ioc); }
void KX_ResumeBasAll(void) {}
void KX_ReleaseHeldIo(uint32_t) {}
void KX_ClearIoLogEntry(KX_IO_LOG_ENTRY*) {}
void KX_InitIoLogStack(KX_LOG_REGION_DESCRIPTOR*) {}
void KX_InitRegionCStack(KX_LOG_REGION_DESCRIPTOR*) {}
void KX_InitTaskLogStack(KX_LOG_REGION_DESCRIPTOR*) {}
void KX_SetLogicalBitmap(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_FreeLogicalBitmap(KX_CORE_LOGICAL_DEVICE*) {}
void KX_RelinkAllTransforms(void) {}
void KX_FastClearTouchedMaps(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_ClearTouchedMapsStart(KX_IOC*) {}
void KX_ClearTouchedMapOfDevice(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_ArrayScan(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }

// What the housekeeping timer reads of the cache, the controller layer and the miniport: no
// cache hits, no clean lines, nothing dirty; never busy, the data memory never reduced.
uint32_t KX_CacheReadHitSamples(void) { return 0; }
uint32_t KX_CacheWriteHitSamples(void) { return 0; }
uint32_t KX_CacheCleanLineBuffers(void) { return 0; }
uint32_t KX_CacheDirtyListEmpty(void) { return 1; }
uint32_t KX_HW_ControllerBusy;
uint32_t KX_DataMemoryReduced;
void KX_ReleaseAllDrainQueue(void) {}
void KX_ConfigUpdateAllDriver(void) {}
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
void KX_CheckRebuild(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_CheckRebuildAll(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }
void KX_DrainLogicalDevice(KX_IOC* ioc) { KX_ScheduleCallback(ioc); }

// Management, raw I/O, array deletion and spares.
void KX_RawIoGetIoc(KX_IOC* ioc) {
  ioc->Callback = KX_RawIoDataDone;
  KX_GetIocReserved(ioc, &ioc->pReservedIoc);
}
// The flush request of a device: with no cache in this image there is nothing of the device
// held back to write, so the flush is done.
void KX_RawIoDataDone(KX_IOC* ioc) {
  KX_FreeIocRaw(ioc->pReservedIoc);
  ioc->pReservedIoc = nullptr;
  // The next flush request of the device, if any, is served now.
  KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
  if (device != nullptr && device->RawCommandQueue.pHead == ioc) {
    KX_IOC_QUEUE* queue = &device->RawCommandQueue;
    queue->pHead = ioc == queue->pTail ? nullptr : ioc->pNext;
    if (queue->pHead == nullptr) queue->pTail = nullptr;
    ioc->pNext = nullptr;
    if (queue->pHead != nullptr) KX_ScheduleCallback(queue->pHead);
  }
  ioc->Status = KX_STATUS_SUCCESS;
  ioc->Callback = ioc->pSavedCallback;
  ioc->Flags = ioc->SavedFlags;
  ioc->Callback(ioc);
}
void KX_DeleteLogicalDevice(uint32_t handle) {
  KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
  if (device != nullptr) {
    KX_FreeLogicalDevice(device);
    KX_LogicalDevices[handle & 0xFF] = nullptr;
  }
}
uint32_t KX_ReplaceElementWithNull(KX_CORE_LOGICAL_DEVICE*, const KX_CORE_DEVICE_ID*) { return 0; }

// Array management and the management machines not built yet: they end at once.
namespace {
void NotBuilt(KX_IOC* ioc) {
  ioc->Status = KX_STATUS_UNSUPPORTED;
  KX_ScheduleCallback(ioc);
}
}  // namespace
void KX_CreateDevice(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_DeleteDevice(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_SplitDevice(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_TransformDevice(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_ManageDevice(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_ReleaseLogicalDevices(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_PauseResumeStopTasks(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_SwapLogicalDeviceNumbers(KX_IOC* ioc) { NotBuilt(ioc); }
void KX_CmdResetLogs(KX_IOC* ioc) { NotBuilt(ioc); }
