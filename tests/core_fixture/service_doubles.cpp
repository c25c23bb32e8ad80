// Plain definitions of the services and globals of components not built yet, as the core
// runtime and start-up use them. Each is the smallest behaviour their tests need.
#include "service_doubles.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "hw_doubles.h"

#include "io_doubles.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_devmodel_neighbours.h"

#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_log.h"
#include "kx_task_services.h"

namespace kxtest {

// Stands in for miniport services by recording each call in one shared object and answering from
// knobs in it, without doing the real work. Tests set the knobs after ResetServiceDoubles, run
// core code, then read the counters and call lists. The same reset also clears the core's globals,
// the NVMe pools and the hardware and I/O doubles, so that no test inherits another's state.
ServiceDoubles doubles;

void ResetServiceDoubles()
{
    // The I/O path's and the task parts' doubles go back with these (and so link wherever
    // these do).
    ResetIoDoubles();
    // Assigning a fresh object brings back the member initialisers, not just zeros:
    // processorIndexCount returns to 2 and nvmeListPopsLeft to UINT32_MAX. It comes before the
    // list initialisation below, which takes its answers from this object.
    doubles = ServiceDoubles{};
    KX_OsServices = nullptr;
    // These three limits have non-zero start values, so a test that lowers one gets the full limit
    // back here.
    KX_IosPerUnitLimit = 500000;
    KX_ReservedPathSectorLimit = 4096;
    KX_ActiveBuffersLimitUpper = 0xFFFFFFFF;
    KX_CoreStopping = 0;
    KX_SecondsCount = 0;
    KX_ActiveFlushCount = 0;
    KX_FlushWaiterCount = 0;
    KX_ReservedFlushFamilyBusy = 0;
    KX_FlushContinueHandle = 0;
    KX_FlushContinueLba = 0;
    KX_CleanLru = KX_LRU_LIST{};
    KX_DirtyLru = KX_LRU_LIST{};
    KX_GhostLru = KX_LRU_LIST{};
    // The pointers are dropped without freeing what they point to; the memory stays with whoever
    // provided it. The null array and zero total also make HeldTags answer 0.
    KX_CacheTagArray = nullptr;
    KX_CacheTagImages = nullptr;
    KX_CacheTagTotal = 0;
    KX_FreeTagStack = nullptr;
    KX_FreeCacheTagCount = 0;
    KX_pTagWaitingQueueHead = nullptr;
    KX_pTagWaitingQueueTail = nullptr;
    // The buckets are emptied together with the tag array, since one left set would still lead to
    // a tag of the previous test.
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
    // Storing an empty head also restarts the list's update sequence, so no thread may be pushing
    // or popping during a reset. The returned codes are ignored.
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
    // Counts from its own first value rather than from zero.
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
    KX_TouchedMapLoopCounter = 0;
    KX_AllTasksShutdown = 0;
    KX_ScansOutstanding = 0;
    KX_ScanCurrentDevice = 0;
    KX_LastDataCheckDevice = 0;
    KX_ScanStepCount = 0;
    KX_HoldQueueLock = 0;
}

} // namespace kxtest

using kxtest::doubles;
using kxtest::ioDoubles;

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

// No Storport request stands behind the fixture's host requests.
void* KX_HostRequestSrb(const KX_IOC*)
{
    return nullptr;
}

// Adapter and unit pauses and resumes share one list, so a test can check their order and pairing
// across both kinds. The adapter calls always answer 1.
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

// Only counts the request. No waiter is run from here, so a test has to do the DPC's work itself.
void KX_IssueBufferWaitDpc(void)
{
    doubles.issueBufferWaitDpcCalls += 1;
}

// NVMe pools.
uint32_t KX_NvmeLargeR5PoolPresent;

void KX_IssueReadyQueueDpc(void)
{
    doubles.readyQueueDpcs += 1;
}

void KX_IssueFastCallbackDpc(void)
{
    doubles.fastCallbackDpcs += 1;
}

// Read from the shared knob, not from the thread-local currentProcessor that
// KX_CurrentProcessorNumber answers with, so setting one does not move the other.
uint32_t KX_CurrentProcessorIndex(void)
{
    return doubles.processorIndex;
}

// Keep this above processorIndex: a test that sets the index to 2 needs a count of at least 3,
// while the default is 2.
uint32_t KX_ProcessorIndexCount(void)
{
    return doubles.processorIndexCount;
}

uint32_t KX_NvmeLargeR5ListPush(KX_LARGE_SG_LIST* list)
{
    doubles.nvmeLargeLists.push_back(list);
    return 0;
}

// Last in, first out: after pushing A then B, the pops give B, then A. An empty pool gives null
// with nvmeLargeListError, which is 0 by default, so null with error 0 means merely empty.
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

// Miniport: the start-up flags the configuration update reads, and the unit refresh.
uint8_t KX_CoreInitDone;
uint8_t KX_PurgeLegacyOnce;

void KX_RefreshUnits(void)
{
    doubles.refreshUnitsCalls += 1;
}

// Excludes nobody; it only tracks depth. Its name goes into the same list as the neighbours'
// calls, which shows what ran between lock and unlock.
void KX_AcquireGlobalInterruptLock(void)
{
    doubles.interruptLockDepth += 1;
    doubles.calls.push_back("InterruptLock");
}

// The depth is unsigned, so a release without an acquire wraps 0 to 0xFFFFFFFF and an unbalanced
// pair shows up as a non-zero depth.
void KX_ReleaseGlobalInterruptLock(void)
{
    doubles.interruptLockDepth -= 1;
    doubles.calls.push_back("InterruptUnlock");
}
