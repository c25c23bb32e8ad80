// Plain definitions of the services and globals of components not built yet, as the core
// runtime and start-up use them. Each is the smallest behaviour their tests need.
#include "service_doubles.h"
#include <algorithm>
#include <cstring>
#include <mutex>

#include "hw_doubles.h"

#include "io_doubles.h"
#include "task_doubles.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_devmodel_neighbours.h"

#include "kx_hw_services.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_task_log.h"
#include "kx_task_services.h"

namespace kxtest {

ServiceDoubles doubles;

void ResetServiceDoubles()
{
    // The I/O path's and the task parts' doubles go back with these (and so link wherever
    // these do).
    ResetIoDoubles();
    ResetTaskDoubles();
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
    KX_CacheTagTotal = 0;
    KX_FreeTagStack = nullptr;
    KX_FreeCacheTagCount = 0;
    KX_pTagWaitingQueueHead = nullptr;
    KX_pTagWaitingQueueTail = nullptr;
    std::fill(std::begin(KX_CacheTagHash), std::end(KX_CacheTagHash), nullptr);
    KX_FlushDataGuard = 0;
    KX_Raid5FlushCount = 0;
    KX_FullStripeFlushTokens = 0;
    KX_DataMemoryId = 0;
    KX_GlobalDeviceExtension = nullptr;
    KX_StoppedForUpdate = 0;
    KX_TimerTicks = 0;
    ResetHwDoubles();
    KX_WriteHoleWindowCount = 0;
    KX_ResetNVMePools();
    KX_ResetNVMeFastPath();
    KX_NvmeLargeR5PoolPresent = 0;
    for (uint32_t list = 0; list < KX_NVME_LISTS; ++list) {
        KX_NvmeListInitialize(list);
    }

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
    KX_IoLogEntryCount = 0;
    KX_IoLogRestoredCount = 0;
    KX_IoLogReplayCursor = 0;
    KX_TaskLogMemoryMaxStackEntries = 0;
    KX_TaskLogFreeBase = 0;
    KX_TaskLogMemoryStackPtr = 0;
    KX_TaskLogFreeCount = 0;
    KX_RegionCEntryCount = 0;
    KX_RegionCInUse = 0;
    KX_ConfigWritePending = 0;
    KX_RestartFlushCursor = 0;
    KX_StartupRestartDone = 0;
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

} // namespace kxtest

using kxtest::doubles;
using kxtest::ioDoubles;

// Housekeeping and the stage entries admission knows.
uint32_t KX_SecondsCount;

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
uint32_t KX_NvmeLargeR5PoolPresent;

// The platform's lock-free lists under the NVMe pools, as a locked stack (the pools' own
// logic is what the tests look at).
namespace {
std::mutex nvmeListLock;
KX_NVME_LIST_ENTRY* nvmeListHeads[KX_NVME_LISTS];
} // namespace

uint32_t KX_NvmeListInitialize(uint32_t list)
{
    std::lock_guard<std::mutex> hold(nvmeListLock);
    nvmeListHeads[list] = nullptr;
    return list == KX_NVME_LIST_IOC ? doubles.nvmeIocSlistStatus : doubles.nvmeBufferSlistStatus;
}

uint32_t KX_NvmeListPush(uint32_t list, KX_NVME_LIST_ENTRY* entry)
{
    std::lock_guard<std::mutex> hold(nvmeListLock);
    entry->Next = nvmeListHeads[list];
    nvmeListHeads[list] = entry;
    return 0;
}

uint32_t KX_NvmeListPop(uint32_t list, KX_NVME_LIST_ENTRY** entry)
{
    std::unique_lock<std::mutex> hold(nvmeListLock);
    *entry = nullptr;
    if (doubles.nvmeListPopError != 0) {
        if (doubles.nvmeListPopsLeft == 0) {
            const uint32_t error = doubles.nvmeListPopError;
            std::function<void()> hook = std::move(doubles.nvmeListPopErrorHook);
            doubles.nvmeListPopErrorHook = nullptr;
            hold.unlock();
            if (hook) {
                hook();
            }
            return error;
        }
        if (doubles.nvmeListPopsLeft != UINT32_MAX) {
            doubles.nvmeListPopsLeft -= 1;
        }
    }
    *entry = nvmeListHeads[list];
    if (*entry != nullptr) {
        nvmeListHeads[list] = (*entry)->Next;
    }
    return 0;
}

void KX_IssueReadyQueueDpc(void)
{
    doubles.readyQueueDpcs += 1;
}

void KX_IssueFastCallbackDpc(void)
{
    doubles.fastCallbackDpcs += 1;
}

uint32_t KX_NvmeLargeR5ListPush(KX_LARGE_SG_LIST* list)
{
    doubles.nvmeLargeLists.push_back(list);
    return 0;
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

// Background tasks: a device's bitmap and transform structure.
void KX_FreeLogicalBitmap(KX_CORE_LOGICAL_DEVICE*)
{
    doubles.freedBitmaps += 1;
}

// The structure goes, and every device that holds it forgets it.
void KX_FreeLogicalTransformStruct(KX_CORE_LOGICAL_DEVICE* device)
{
    doubles.freedTransforms += 1;
    KX_TRANSFORM_STRUCT* transform = device != nullptr ? device->TransformStruct : nullptr;
    if (transform == nullptr) {
        return;
    }
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[handle];
        if (other != nullptr && other->TransformStruct == transform) {
            other->TransformStruct = nullptr;
        }
        if (other != nullptr && other->Partner != nullptr &&
            other->Partner->TransformStruct == transform) {
            other->Partner->TransformStruct = nullptr;
        }
    }
    if (device->Partner != nullptr && device->Partner->TransformStruct == transform) {
        device->Partner->TransformStruct = nullptr;
    }
    device->TransformStruct = nullptr;
    KX_FREE(transform);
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

uint32_t KX_IoLogColdStart;
uint32_t KX_TaskShutdownActive;

void KX_ConfigUpdateAllDriver(void)
{
    doubles.calls.push_back("ConfigUpdateAllDriver");
}

void KX_ResumeBasAll(void)
{
    doubles.calls.push_back("ResumeBasAll");
}

void KX_ResumeBas(uint32_t handle)
{
    doubles.calls.push_back(WithHandle("ResumeBas", handle));
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    if (device != nullptr) {
        device->TaskControl &= ~KX_TASK_CONTROL_SCAN_PAUSED;
    }
}

// Held requests go out again through the device's routes as they now are.
static void ReleaseHeld(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    if (device == nullptr) {
        return;
    }
    KX_IOC* ioc = device->HoldQueue.pHead;
    device->HoldQueue = {nullptr, nullptr};
    device->HoldCount = 0;
    while (ioc != nullptr) {
        KX_IOC* next = ioc->pNext;
        ioc->pNext = nullptr;
        KX_RouteTable[handle & 0xFF].StartIo(ioc, device, ioc->Lba + ioc->SectorCount - 1,
                                             ioc->Lba);
        ioc = next;
    }
}

// Every drained device gets its routes back and its held requests go out again.
void KX_ReleaseAllDrainQueue(void)
{
    doubles.calls.push_back("ReleaseAllDrainQueue");
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_LogicalDevices[handle] != nullptr && KX_RouteTable[handle].StartIo == KX_RouteHold) {
            KX_RegisterLogicalDeviceRoutes(handle);
            ReleaseHeld(handle);
        }
    }
}

void KX_ReleaseHeldIo(uint32_t handle)
{
    doubles.calls.push_back(WithHandle("ReleaseHeldIo", handle));
    ReleaseHeld(handle);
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

KX_CORE_LOGICAL_DEVICE* KX_GetTransformOwner(uint32_t handle)
{
    return KX_LogicalDevices[handle & 0xFF];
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

void KX_CmdResetLogs(KX_IOC* ioc)
{
    doubles.calls.push_back("CmdResetLogs");
    ioc->Status = doubles.machineStatus;
    KX_ScheduleCallback(ioc);
}
