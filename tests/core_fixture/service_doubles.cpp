// Plain definitions of the services and globals of components not built yet, as the core
// runtime and start-up use them. Each is the smallest behaviour their tests need.
#include "service_doubles.h"

#include "hw_doubles.h"

#include "io_doubles.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"

#include "kx_hw_services.h"
#include "kx_init_services.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_task_services.h"

namespace kxtest {

ServiceDoubles doubles;

void ResetServiceDoubles()
{
    // The I/O path's doubles go back with these (and so link wherever these do).
    ResetIoDoubles();
    doubles = ServiceDoubles{};
    KX_OsServices = nullptr;
    KX_IosPerUnitLimit = 500000;
    KX_ReservedPathSectorLimit = 4096;
    KX_ActiveBuffersLimitUpper = 0xFFFFFFFF;
    KX_CoreStopping = 0;
    KX_SecondsCount = 0;
    KX_ActiveFlushCount = 0;
    KX_FlushWaiterCount = 0;
    KX_ReservedFlushFamilyBusy = 0;
    KX_CleanLru = KX_LRU_LIST{};
    KX_DirtyLru = KX_LRU_LIST{};
    KX_GhostLru = KX_LRU_LIST{};
    KX_CacheTagArray = nullptr;
    KX_CacheTagImages = nullptr;
    KX_DataMemoryId = 0;
    KX_GlobalDeviceExtension = nullptr;
    KX_StoppedForUpdate = 0;
    KX_TimerTicks = 0;
    ResetHwDoubles();
    KX_WriteHoleWindowCount = 0;
    KX_NvmeFreeBufferCount = 0;
    KX_NvmeFreeLargeR5Count = 0;
    KX_NvmeLargeR5PoolPresent = 0;
    pNVMeBufferWaitingQueueHead = nullptr;
    KX_NVMeBufferWaitFlag = 0;

    KX_CoreRunning = 0;
    KX_RestartPending = 0;
    KX_ConfigNvRegion = KX_CONFIG_NV_REGION{};
    KX_ConfigGeneration = 0;
    KX_CommittedChecksum512 = 0;
    KX_CommittedChecksum4K = 0;
    KX_ConfigPacketSize512 = 0;
    KX_ConfigPacketSize4K = 0;
    KX_ConfigReleaseMode = 0;
    KX_ConfigReleaseSerial = 0;
    KX_NvPacketSize = 0;
    KX_NvPacketPosition = 0;
    KX_UnitsChanged = 0;
    KX_IoLogStack = nullptr;
    KX_IoLogStackTop = 0;
    KX_IoLogFreeCount = 0;
    KX_TaskLogStackPtr = nullptr;
    KX_RegionCStack = nullptr;
    KX_DumpMode = 0;
    KX_AlarmNotifyEnabled = 0;
    KX_LateAdapterCount = 0;
    KX_ResumePending = 0;

    KX_CacheColdStart = 0;
    KX_IoLogColdStart = 0;
    KX_TaskShutdownActive = 0;
    KX_HotPlugArrivalPending = 0;
    KX_HW_PowerCycleMark = 0;
    KX_HW_RescanActive = 0;
    KX_NvmeRemovalPending = 0;
    KX_LocalPacketSeen = 0;
    KX_FirstConfigKind = 0;
    KX_ConflictsReinstated = 0;
    doubles.cacheMoves.clear();
    KX_ConfigStarted = 0;
    KX_RescanInProgress = 0;
    KX_ArraysImported = 0;
    KX_PeriodicTaskIoc = nullptr;
    KX_MissingHandleCounter = KX_MISSING_HANDLE_FIRST;
    KX_PhysicalDiskCount = 0;
    KX_PhysicalHostCount = 0;
    KX_PhysicalMetadataCount = 0;
    KX_RescanDiskCount = 0;
    KX_RescanHostCount = 0;
    KX_RescanMetadataCount = 0;
    KX_ReadConfigGeneration = 0;
    KX_ReadConfigSerial = 0;
    KX_ReadConfigChecksum512 = 0;
    KX_ReadConfigChecksum4K = 0;
    KX_CoreInitDone = 0;
    KX_PurgeLegacyOnce = 0;
}

void AddTagToCleanLruForTest(KX_CACHE_TAG* tag)
{
    tag->List = &KX_CleanLru;
    tag->LruPrev = nullptr;
    tag->LruNext = KX_CleanLru.Head;
    if (KX_CleanLru.Head != nullptr) {
        KX_CleanLru.Head->LruPrev = tag;
    } else {
        KX_CleanLru.Tail = tag;
    }
    KX_CleanLru.Head = tag;
    KX_CleanLru.Entries += 1;
    KX_CleanLru.Buffers += tag->BufferCount;
}

} // namespace kxtest

using kxtest::doubles;
using kxtest::ioDoubles;

// Housekeeping and the stage entries admission knows.
uint32_t KX_SecondsCount;

void KX_CacheFlushNextRegionStart(KX_IOC* ioc)
{
    doubles.cacheFlushRegionRuns.push_back(ioc);
    if (doubles.completeCacheFlushes) {
        doubles.calls.push_back("flush:" + std::to_string(ioc->Device));
        // As the range flush ends: the admission's count of buffers goes back before the child.
        KX_ActiveBuffers -= KX_IocBufferCount(ioc);
        KX_FreeIocRaw(ioc->pReservedIoc);
        ioc->pReservedIoc = nullptr;
        ioc->Callback = ioc->pSavedCallback;
        ioc->Callback(ioc);
    }
}

void KX_CacheDiscardNextTag(KX_IOC* ioc)
{
    doubles.cacheDiscardRuns.push_back(ioc);
}

// Cache lists and flushing.
KX_LRU_LIST KX_CleanLru;
KX_LRU_LIST KX_DirtyLru;
KX_LRU_LIST KX_GhostLru;
KX_CACHE_TAG* KX_CacheTagArray;
uint8_t* KX_CacheTagImages;
uint32_t KX_ActiveFlushCount;
uint32_t KX_FlushWaiterCount;
uint32_t KX_ReservedFlushFamilyBusy;

KX_CACHE_TAG* KX_TakeLruTail(KX_LRU_LIST* list)
{
    KX_CACHE_TAG* tag = list->Tail;
    list->Tail = tag->LruPrev;
    if (list->Tail != nullptr) {
        list->Tail->LruNext = nullptr;
    } else {
        list->Head = nullptr;
    }
    list->Entries -= 1;
    list->Buffers -= tag->BufferCount;
    tag->List = nullptr;
    tag->LruPrev = nullptr;
    tag->LruNext = nullptr;
    return tag;
}

void KX_MoveTagToGhostLru(KX_CACHE_TAG* tag)
{
    tag->List = &KX_GhostLru;
    tag->BufferCount = 0;
    tag->LruPrev = nullptr;
    tag->LruNext = KX_GhostLru.Head;
    if (KX_GhostLru.Head != nullptr) {
        KX_GhostLru.Head->LruPrev = tag;
    } else {
        KX_GhostLru.Tail = tag;
    }
    KX_GhostLru.Head = tag;
    KX_GhostLru.Entries += 1;
}

uint32_t KX_CacheFlushNeeded(void)
{
    return doubles.cacheFlushNeeded;
}

void KX_FlushDirtyTags(void)
{
    doubles.flushDirtyTagsCalls += 1;
}

void KX_FlushCacheTag(KX_IOC* request)
{
    doubles.flushCacheTagCalls.push_back(request);
}

// The RAID5 flush's write-hole window.
uint32_t KX_WriteHoleWindowCount;

// Miniport.
KX_DEVICE_EXTENSION* KX_GlobalDeviceExtension;
uint32_t KX_StoppedForUpdate;
uint32_t KX_TimerTicks;
uint32_t KX_DumpMode;
uint32_t KX_AlarmNotifyEnabled;
uint32_t KX_LateAdapterCount;
uint32_t KX_ResumePending;

void KX_Rescan(void)
{
    doubles.rescans += 1;
}

uint32_t KX_PauseGlobalAdapter(uint32_t shared)
{
    doubles.pauseCalls.push_back({kxtest::ServiceDoubles::PauseCall::PauseAdapter, shared});
    return 1;
}

uint32_t KX_ResumeGlobalAdapter(uint32_t shared)
{
    doubles.pauseCalls.push_back({kxtest::ServiceDoubles::PauseCall::ResumeAdapter, shared});
    return 1;
}

void KX_PauseUnitOfHandle(uint16_t coreHandle)
{
    doubles.pauseCalls.push_back({kxtest::ServiceDoubles::PauseCall::PauseUnit, coreHandle});
}

void KX_ResumeUnitOfHandle(uint16_t coreHandle)
{
    doubles.pauseCalls.push_back({kxtest::ServiceDoubles::PauseCall::ResumeUnit, coreHandle});
}

void KX_IssueBufferWaitDpc(void)
{
    doubles.issueBufferWaitDpcCalls += 1;
}

// NVMe pools.
uint16_t KX_DataMemoryId;
uint32_t KX_NvmeFreeBufferCount;
uint32_t KX_NvmeFreeLargeR5Count;
uint32_t KX_NvmeLargeR5PoolPresent;
KX_IOC* pNVMeBufferWaitingQueueHead;
uint32_t KX_NVMeBufferWaitFlag;

uint64_t KX_InterlockedNVMeBufferPop(uint64_t* address)
{
    *address = 0;
    if (doubles.nvmeBuffers.empty() || doubles.nvmeBufferPopFailAfter == 0) {
        return 0;
    }
    if (doubles.nvmeBufferPopFailAfter != UINT32_MAX) {
        doubles.nvmeBufferPopFailAfter -= 1;
    }
    *address = doubles.nvmeBuffers.back();
    doubles.nvmeBuffers.pop_back();
    KX_NvmeFreeBufferCount -= 1;
    return *address;
}

void KX_InterlockedNVMeBufferPush(uint64_t address)
{
    doubles.nvmeBuffers.push_back(address);
    KX_NvmeFreeBufferCount += 1;
}

void KX_FreeNVMeCoreIocAny(KX_IOC* ioc)
{
    doubles.freeNvmeCoreIocAnyCalls += 1;
    if (ioc != nullptr) {
        ioc->InUse = 0;
        doubles.nvmeCoreIocs.push_back(ioc);
    }
}

uint32_t KX_InterlockedNVMeCoreIocPop(KX_IOC*, KX_IOC** destination, uint32_t n)
{
    if (doubles.nvmeCoreIocs.size() < n) {
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        destination[i] = doubles.nvmeCoreIocs.back();
        doubles.nvmeCoreIocs.pop_back();
        destination[i]->InUse = 1;
    }
    return 1;
}

uint32_t KX_NVMeCoreIocSlistInitialize(void)
{
    return doubles.nvmeIocSlistStatus;
}

uint32_t KX_NVMeBufferSlistInitialize(void)
{
    return doubles.nvmeBufferSlistStatus;
}

KX_LARGE_SG_LIST* KX_NvmeLargeR5ListPop(uint32_t* error)
{
    *error = 0;
    if (doubles.nvmeLargeLists.empty()) {
        *error = doubles.nvmeLargeListError;
        return nullptr;
    }
    KX_LARGE_SG_LIST* list = doubles.nvmeLargeLists.back();
    doubles.nvmeLargeLists.pop_back();
    return list;
}

// Configuration: the start-up machine and the task shutdown.

// Miniport: the start-up flags the configuration update reads, and the unit refresh.
uint8_t KX_CoreInitDone;
uint8_t KX_PurgeLegacyOnce;

void KX_RefreshUnits(void)
{
    doubles.refreshUnitsCalls += 1;
}

// The hold and drain routes' plain forms: fail at once, and complete towards the caller.
void KX_RouteFail(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    ioc->Status = KX_STATUS_IO_ERROR;
    ioc->Callback(ioc);
}

void KX_ExitDriver(KX_IOC* ioc)
{
    ioc->Callback(ioc);
}

// Cache set-up.
uint32_t KX_InitDataAndCacheMemory(KX_MEMORY_REGION* data, KX_MEMORY_REGION* cacheTags)
{
    doubles.cacheCalls += 1;
    doubles.cacheData = *data;
    doubles.cacheTags = *cacheTags;
    return doubles.cacheStatus;
}

// Background tasks: the persistent log stacks, and a device's bitmap and transform structure.
KX_IO_LOG_ENTRY** KX_IoLogStack;
uint32_t KX_IoLogStackTop;
uint32_t KX_IoLogFreeCount;
KX_TASK_LOG** KX_TaskLogStackPtr;
void** KX_RegionCStack;

void KX_InitIoLogStack(KX_LOG_REGION_DESCRIPTOR* regionA)
{
    doubles.ioLogInits.push_back(*regionA);
}

void KX_InitTaskLogStack(KX_LOG_REGION_DESCRIPTOR* regionB)
{
    doubles.taskLogInits.push_back(*regionB);
}

void KX_InitRegionCStack(KX_LOG_REGION_DESCRIPTOR* regionC)
{
    doubles.regionCInits.push_back(*regionC);
}

void KX_FreeLogicalBitmap(KX_CORE_LOGICAL_DEVICE*)
{
    doubles.freedBitmaps += 1;
}

void KX_FreeLogicalTransformStruct(KX_CORE_LOGICAL_DEVICE*)
{
    doubles.freedTransforms += 1;
}

// What the configuration's start-up, rescan, shutdown and disk initialisation call of
// components not built yet: each records its call and ends the block (through the ready
// queue, as a machine that waited would).
namespace {

void Called(const std::string& name, KX_IOC* ioc)
{
    doubles.calls.push_back(name);
    KX_ScheduleCallback(ioc);
}

std::string WithHandle(const char* name, uint32_t handle)
{
    return std::string(name) + ":" + std::to_string(handle);
}

} // namespace

uint32_t KX_CacheColdStart;
uint32_t KX_IoLogColdStart;
uint32_t KX_TaskShutdownActive;
void KX_RekeyCacheTags(const uint16_t* moves)
{
    std::vector<uint16_t> map(moves, moves + KX_LOGICAL_DEVICE_SLOTS);
    doubles.cacheMoves.push_back(map);
    doubles.calls.push_back("RekeyCacheTags");
}

void KX_FlushLogs(KX_IOC* ioc)
{
    KX_TaskShutdownActive = 0;
    Called("FlushLogs", ioc);
}

void KX_CheckRebuildAll(KX_IOC* ioc)
{
    Called("CheckRebuildAll", ioc);
}

void KX_StartFlushData(void)
{
    doubles.calls.push_back("StartFlushData");
    ioDoubles.startFlushData += 1;
}

void KX_ConfigUpdateAllDriver(void)
{
    doubles.calls.push_back("ConfigUpdateAllDriver");
}

void KX_RelinkAllTransforms(void)
{
    doubles.calls.push_back("RelinkAllTransforms");
}

void KX_ResumeBasAll(void)
{
    doubles.calls.push_back("ResumeBasAll");
}

void KX_ReleaseAllDrainQueue(void)
{
    doubles.calls.push_back("ReleaseAllDrainQueue");
}

void KX_ReleaseHeldIo(uint32_t handle)
{
    doubles.calls.push_back(WithHandle("ReleaseHeldIo", handle));
}

void KX_ClearTouchedMapsStart(KX_IOC* ioc)
{
    doubles.calls.push_back("ClearTouchedMapsStart");
    doubles.periodicTaskIoc = ioc;
}

void KX_FastClearTouchedMaps(KX_IOC* ioc)
{
    Called("FastClearTouchedMaps", ioc);
}

bool KX_AnyTaskRunning(void)
{
    return doubles.anyTaskRunning;
}

void KX_ShutdownLogicalDeviceTask(KX_IOC* ioc, uint32_t)
{
    doubles.calls.push_back(WithHandle("StopTask", ioc->Device));
    if (doubles.holdTaskShutdowns) {
        doubles.heldTaskShutdowns.push_back(ioc);
        return;
    }
    KX_ScheduleCallback(ioc);
}

void KX_DrainLogicalDevice(KX_IOC* ioc)
{
    Called(WithHandle("Drain", ioc->Device), ioc);
}

void KX_DeleteLogicalDevice(uint32_t handle)
{
    doubles.calls.push_back(WithHandle("DeleteDevice", handle));
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    if (device != nullptr) {
        KX_FreeLogicalDevice(device);
        KX_LogicalDevices[handle & 0xFF] = nullptr;
    }
}

uint32_t KX_ReplaceElementWithNull(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk)
{
    uint32_t replaced = 0;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            if (e->Disk.DeviceID == disk->DeviceID) {
                e->Disk = KX_NullDeviceRef;
                e->Flags |= KX_ELEMENT_OFFLINE;
                replaced = 1;
            }
        }
    }
    return replaced;
}

void KX_AcquireGlobalInterruptLock(void)
{
    doubles.interruptLockDepth += 1;
    doubles.calls.push_back("InterruptLock");
}

void KX_ReleaseGlobalInterruptLock(void)
{
    doubles.interruptLockDepth -= 1;
    doubles.calls.push_back("InterruptUnlock");
}

// ---------------------------------------------------------------------------------------
// Array management and the management machines not built yet: each records its call and
// completes its IOC with doubles.machineStatus.

void KX_CreateDevice(KX_IOC* ioc)
{
    doubles.calls.push_back("CreateDevice");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_DeleteDevice(KX_IOC* ioc)
{
    doubles.calls.push_back("DeleteDevice");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_SplitDevice(KX_IOC* ioc)
{
    doubles.calls.push_back("SplitDevice");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_TransformDevice(KX_IOC* ioc)
{
    doubles.calls.push_back("TransformDevice");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_ManageDevice(KX_IOC* ioc)
{
    doubles.calls.push_back("ManageDevice");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_ReleaseLogicalDevices(KX_IOC* ioc)
{
    doubles.calls.push_back("ReleaseLogicalDevices");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_PauseResumeStopTasks(KX_IOC* ioc)
{
    doubles.calls.push_back("PauseResumeStopTasks");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_SwapLogicalDeviceNumbers(KX_IOC* ioc)
{
    doubles.calls.push_back("SwapLogicalDeviceNumbers");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}

void KX_CmdResetLogs(KX_IOC* ioc)
{
    doubles.calls.push_back("CmdResetLogs");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}
