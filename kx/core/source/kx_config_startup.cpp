// Start-up, rescan and shutdown of the configuration: the three long machines that take the
// configuration write lock and run the readers, writers and task controls in a fixed order,
// the all-devices operations they use, the comparison of the disk lists after a rescan, and
// the synchronous task shutdown.
#include <cstring>

#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

// Set by start-up once the configuration has been read, updated and its logs dealt with, just
// before the lock is let go and the tasks are resumed.
uint32_t KX_ConfigStarted;
// Narrower than KX_RescanActive: it goes up just before the bus scan, after the arrays were
// drained and flushed, so an abandoned rescan never sets it. Both flags are cleared when a full
// rescan ends.
uint32_t KX_RescanInProgress;
// Covers the whole rescan, from the moment its child block exists, through the wait for the lock
// and the task shutdown, to the end or the abandon stage.
uint32_t KX_RescanActive;
uint32_t KX_IoLogColdStart = 1; // until start-up has found (or written) the I/O log
uint32_t KX_StartupRestartDone;
uint32_t KX_ArraysImported;
// Block that carries the periodic clearing of touched maps. The end of start-up assigns it; when
// that step is skipped or no block is free, the pointer is left as it was.
KX_IOC* KX_PeriodicTaskIoc;

namespace {

// Stage numbers of the three machines (shared where they name the same step).
constexpr uint32_t KX_CORE_STATE_GET_IOC_DONE = 2;
// A machine stores a stage in State before it makes the call the stage is named after. The call
// may complete at once and re-enter the machine, so setting the stage afterwards would run the
// wrong case or overwrite a later stage.
constexpr uint32_t KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE = 3;
constexpr uint32_t KX_CORE_STATE_SCAN_BUS_DONE = 11;
constexpr uint32_t KX_CORE_STATE_READ_METADATA_DONE = 12;
constexpr uint32_t KX_CORE_STATE_READ_CONFIG_DONE = 15;
constexpr uint32_t KX_CORE_STATE_CONFIG_CHECK_UPDATE_DONE = 16;
constexpr uint32_t KX_CORE_STATE_DRAIN_DONE = 70;
constexpr uint32_t KX_CORE_STATE_FLUSH_CACHE_DONE = 71;
constexpr uint32_t KX_CORE_STATE_SHUTDOWN_TASK_DONE = 72;
constexpr uint32_t KX_CORE_STATE_CONFIG_WRITE_RELOCK_DONE = 73;
constexpr uint32_t KX_CORE_STATE_CONFIG_FLUSH_LOG_DONE = 76;
constexpr uint32_t KX_CORE_STATE_UPDATE_FEATURES_STATE_DONE = 85;
constexpr uint32_t KX_CORE_STATE_READ_MBR_DONE = 87;
constexpr uint32_t KX_CORE_STATE_CLEAR_TOUCHED_MAPS_DONE = 229;
constexpr uint32_t KX_CORE_STATE_CONFIG_SEQUENCE_DONE = 243;
// A rescan that gave up restarts the tasks it stopped before it ends.
constexpr uint32_t KX_CORE_STATE_RESCAN_ABANDON_DONE = 244;
// The all-devices operations wait in these.
constexpr uint32_t KX_CORE_STATE_ALL_DEVICES_DRAIN = 7;
constexpr uint32_t KX_CORE_STATE_ALL_DEVICES_TASKS = 8;
constexpr uint32_t KX_CORE_STATE_ALL_DEVICES_FLUSH = 58;

// Exactly 1 means on; another nonzero value counts as off.
bool KX_WritesEnabled()
{
    return KX_OsServices->ConfigWritesEnabled == 1;
}

// Saves the requester's callback and state and asks for the one child the machine runs on.
void KX_StartOnChild(KX_IOC* ioc, KX_IOC_CALLBACK next)
{
    // Callback and State are about to be overwritten, so they are parked in the block itself.
    // There is one such pair per block, and KX_AllDevicesStart uses the same pair: the machines
    // run on a child so that its saves land in the child's block and leave the requester's alone.
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->State = KX_CORE_STATE_GET_IOC_DONE;
    // Cleared before the allocation because KX_TakeChild reads a null slot as a failed allocation.
    ioc->pChildSlot = nullptr;
    ioc->Callback = next;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// State goes back before the callback runs, since the requester may itself be a machine that
// switches on it. The callback may free the block, as KX_BackgroundTaskShutdownEnd does, so ioc
// must not be touched after this returns.
void KX_ResumeRequester(KX_IOC* ioc)
{
    ioc->Callback = ioc->pSavedCallback;
    ioc->State = ioc->ReturnState;
    ioc->Callback(ioc);
}

// The child of a machine takes the lock; without a child the requester resumes with 48.
bool KX_TakeChild(KX_IOC* ioc, KX_IOC_CALLBACK next, KX_IOC** out)
{
    // The child moves out of the slot and from here belongs to the machine, which frees it at its
    // end. On false the requester has already been resumed, so the caller has to return without
    // using ioc again.
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    if (child == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ResumeRequester(ioc);
        return false;
    }
    child->pParent = ioc;
    child->Callback = next;
    *out = child;
    return true;
}

// Common end of rescan, shutdown and background task shutdown. The parent is read before the child
// is freed, and the lock goes first because ownership is tested through the child. Some paths have
// already released it, hence the test. The requester's Status is left as it stands, so a machine
// with something to report writes it through pParent beforehand.
void KX_EndOnChild(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if (KX_OwnsConfigWriteLock(child)) {
        KX_ReleaseConfigWriteLock(child, __LINE__);
    }
    KX_FreeIoc(child);
    KX_ResumeRequester(ioc);
}

// Stops at the count or at a null link, whichever comes first, so a count larger than the list
// does no harm. Next is read before the record that holds it is freed.
void KX_FreeRecordList(KX_CORE_PHYSICAL_DEVICE* list, uint32_t count)
{
    for (uint32_t n = 0; list != nullptr && n < count; ++n) {
        KX_CORE_PHYSICAL_DEVICE* next = list->Next;
        KX_FREE(list);
        list = next;
    }
}

// The reads that follow the bus scan, the same in start-up and rescan. Returns false for a
// stage it does not run, which the calling machine then handles itself.
bool KX_ConfigReadStage(KX_IOC* child)
{
    // Runs 11 to 12 to 87, hands back to the calling machine, then runs 15 to 85. Stage 87 is left
    // out because the callers differ there: start-up reads the configuration straight away, while
    // the rescan first compares the disk lists and may skip that read.
    switch (child->State) {
    case KX_CORE_STATE_SCAN_BUS_DONE:
        child->State = KX_CORE_STATE_READ_METADATA_DONE;
        KX_ReadMetaData(child);
        return true;
    case KX_CORE_STATE_READ_METADATA_DONE:
        child->State = KX_CORE_STATE_READ_MBR_DONE;
        KX_ReadMBR(child);
        return true;
    case KX_CORE_STATE_READ_CONFIG_DONE:
        child->State = KX_CORE_STATE_UPDATE_FEATURES_STATE_DONE;
        KX_CountFlaggedPhysicalDevices();
        KX_UpdateAllPhysicalDeviceFeatures(child);
        return true;
    }
    return false;
}

// Writes the logs when writes are on; otherwise the machine goes straight on to its next stage.
void KX_FlushLogsOrSkip(KX_IOC* child, KX_IOC_CALLBACK next)
{
    // The stage is set before the branch so that both ways arrive at the same case, by completion
    // of the flush or by the direct call.
    child->State = KX_CORE_STATE_CONFIG_FLUSH_LOG_DONE;
    if (KX_WritesEnabled()) {
        KX_FlushLogs(child);
    } else {
        next(child);
    }
}

// ---------------------------------------------------------------------------------------
// Start-up

void KX_ConfigInitNext(KX_IOC* child);

// Last step of start-up. The global flags are set before the requester is resumed, so its callback
// already sees a finished configuration; the flush of data, the queued start-up requests and the
// periodic task come after it.
void KX_ConfigInitEnd(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_ConfigInitComplete = 1;
    KX_CacheColdStart = 0;
    KX_IoLogColdStart = 0;
    // Allocated once and kept if already there. The extra record means that with no disks at all
    // one record is still allocated; with 8 disks there are 9. If memory is short the pointer
    // stays null and start-up carries on.
    if (KX_SavedDiskRecords == nullptr) {
        const uint32_t bytes = (KX_PhysicalDeviceCount + 1u) * sizeof(KX_CORE_PHYSICAL_DEVICE);
        KX_SavedDiskRecords = static_cast<KX_CORE_PHYSICAL_DEVICE*>(KX_MALLOC(bytes));
        if (KX_SavedDiskRecords != nullptr) {
            std::memset(KX_SavedDiskRecords, 0, bytes);
        }
    }
    KX_ArraysImported = 1;
    if (KX_OwnsConfigWriteLock(child)) {
        KX_ReleaseConfigWriteLock(child, __LINE__);
    }
    // A step that ran short of memory left part of the configuration unread: start-up says so.
    if (child->Status == KX_STATUS_NO_MEMORY) {
        ioc->Status = KX_STATUS_NO_MEMORY;
    }
    KX_FreeIoc(child);
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);

    // Both blocks are out of this function's hands by now: the child is freed and the requester
    // has been called back. What follows works on globals alone.
    KX_StartFlushData();
    KX_SendCriticalOfflineMessage(1);
    KX_InitDone = 1;
    KX_FlushInitQueue();
    if (KX_DumpMode == 1 || KX_HotPlugArrivalPending != 0) {
        KX_Trace("KX_ConfigInit skip the periodic task KX_ClearTouchedMapsStart\n");
        return;
    }
    // Checked first so that KX_GetIoc is not asked for a block when none is free. Start-up has
    // already been reported as complete, so this costs the periodic task and nothing else.
    if (KX_FreeIocCount == 0) {
        KX_Trace("KX_ConfigInit: no block for the periodic task\n");
        return;
    }
    KX_PeriodicTaskIoc = KX_GetIoc(nullptr);
    KX_InitIoc(KX_PeriodicTaskIoc);
    KX_PeriodicTaskIoc->InUse = 1;
    KX_PeriodicTaskIoc->Status = KX_STATUS_SUCCESS;
    KX_ClearTouchedMapsStart(KX_PeriodicTaskIoc);
}

// Runs when the allocation asked for by KX_StartOnChild has ended, with or without a child.
void KX_ConfigInitGetIocDone(KX_IOC* ioc)
{
    KX_IOC* child;
    if (!KX_TakeChild(ioc, KX_ConfigInitNext, &child)) {
        return;
    }
    child->State = KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE;
    KX_GetConfigWriteLock(child, 1);
}

// Stages in order: 3, 11, 12, 87, 15, 85, 16, 76, 243. Where writes are off, a stage calls this
// function directly with State already advanced, in place of waiting for a completion.
void KX_ConfigInitNext(KX_IOC* child)
{
    switch (child->State) {
    case KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE:
        // Each bus slot is zeroed before the scan, so no value from earlier is left standing when
        // the scan begins.
        for (uint32_t bus = 0; bus < KX_OS_BUS_SLOTS; ++bus) {
            KX_OsServices->BusValue[bus] = 0;
        }
        child->State = KX_CORE_STATE_SCAN_BUS_DONE;
        KX_ScanBus(child);
        return;
    case KX_CORE_STATE_READ_MBR_DONE:
        child->State = KX_CORE_STATE_READ_CONFIG_DONE;
        KX_ReadConfig(child);
        return;
    case KX_CORE_STATE_UPDATE_FEATURES_STATE_DONE:
        child->State = KX_CORE_STATE_CONFIG_CHECK_UPDATE_DONE;
        // The driver's view and the transform links are rebuilt from the configuration just read,
        // before KX_UpdateConfig runs on it.
        KX_ConfigUpdateAllDriver();
        KX_RelinkAllTransforms();
        if (KX_WritesEnabled()) {
            KX_UpdateConfig(child);
        } else {
            KX_ConfigInitNext(child);
        }
        return;
    case KX_CORE_STATE_CONFIG_CHECK_UPDATE_DONE:
        // The arrays are known: restored cache lines go back to the arrays they belong to
        // before anything can reach them, the restart's own flush and the I/O-log replay
        // included (a line flushed under its old handle would land on whichever array has
        // that handle now).
        KX_CacheCheckRestoredLines();
        KX_FlushLogsOrSkip(child, KX_ConfigInitNext);
        return;
    case KX_CORE_STATE_CONFIG_FLUSH_LOG_DONE:
        // From here on a task resume is a management resume, which overrides a pause.
        KX_StartupRestartDone = 1;
        KX_ConfigStarted = 1;
        child->State = KX_CORE_STATE_CONFIG_SEQUENCE_DONE;
        // With writes on, the lock is released before tasks are resumed and rebuilds checked, so
        // these do not run under it. With writes off it stays held until KX_ConfigInitEnd, which
        // is why that function tests for ownership.
        if (KX_WritesEnabled()) {
            KX_ReleaseConfigWriteLock(child, __LINE__);
            KX_ResumeBasAll();
            KX_CheckRebuildAll(child);
        } else {
            KX_ConfigInitNext(child);
        }
        return;
    case KX_CORE_STATE_CONFIG_SEQUENCE_DONE:
        KX_ConfigInitEnd(child);
        return;
    }
    // A stage the switch does not know falls through to the shared reads; a number unknown to both
    // is traced.
    if (KX_ConfigReadStage(child)) {
        return;
    }
    KX_Trace("KX_ConfigInit: unknown state %d\n", child->State);
}

// ---------------------------------------------------------------------------------------
// Rescan

void KX_ConfigRescanNext(KX_IOC* child);

// The line number is passed in because __LINE__ used here would name this helper and not the stage
// that calls it.
void KX_RescanTrace(const KX_IOC* child, const char* what, uint32_t line)
{
    KX_Trace("%s:%d: Entry, pIoc:0x%X, pIoc->State:0x%X \n", "KX_ConfigRescan", line, child,
             child->State);
    KX_Trace("%s:%d: Call %s\n", "KX_ConfigRescan", line, what);
}

// Exchanges the list heads together with all four counts. They have to move together, because
// searching and freeing are bounded by the count: with 8 old disks and 9 found, the live count
// becomes 9 and the rescan count 8, and KX_RescanEnd then frees the 8 old records.
void KX_SwapRescanList()
{
    KX_CORE_PHYSICAL_DEVICE* list = KX_PhysicalDevices;
    const uint16_t count = KX_PhysicalDeviceCount;
    const uint16_t disks = KX_PhysicalDiskCount;
    const uint16_t hosts = KX_PhysicalHostCount;
    const uint16_t metadata = KX_PhysicalMetadataCount;
    KX_PhysicalDevices = KX_RescanPhysicalDevices;
    KX_PhysicalDeviceCount = KX_RescanPhysicalDeviceCount;
    KX_PhysicalDiskCount = KX_RescanDiskCount;
    KX_PhysicalHostCount = KX_RescanHostCount;
    KX_PhysicalMetadataCount = KX_RescanMetadataCount;
    KX_RescanPhysicalDevices = list;
    KX_RescanPhysicalDeviceCount = count;
    KX_RescanDiskCount = disks;
    KX_RescanHostCount = hosts;
    KX_RescanMetadataCount = metadata;
}

// Handles start at 1 here and in the other walks over the table; slot 0 is not looked at.
bool KX_AnyOfflineLogicalDevice()
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_LogicalDevices[handle] != nullptr &&
            KX_LogicalDevices[handle]->State == KX_LD_STATE_OFFLINE) {
            return true;
        }
    }
    return false;
}

void KX_RescanCheckLists(KX_IOC* child)
{
    // Decides whether the configuration must be read again. READ_CONFIG_DONE is set for both
    // outcomes, so skipping the read joins the same path as finishing it and the features are
    // still updated.
    const uint32_t result = KX_CheckRescanPhysicalDevice();
    child->State = KX_CORE_STATE_READ_CONFIG_DONE;
    if (result == KX_RESCAN_NO_CHANGE) {
        // Unchanged disks are not enough to skip the read. An offline array, or a disk whose type
        // is NONE, UNKNOWN or LEGACY, still forces it. In that case the lists are not swapped and
        // the fresh one is thrown away at the end.
        const bool anyNonMember = KX_CountPhysicalDevicesOfType(KX_PD_TYPE_NONE) != 0 ||
                                  KX_CountPhysicalDevicesOfType(KX_PD_TYPE_UNKNOWN) != 0 ||
                                  KX_CountPhysicalDevicesOfType(KX_PD_TYPE_LEGACY) != 0;
        if (!KX_AnyOfflineLogicalDevice() && !anyNonMember) {
            KX_ConfigRescanNext(child);
            return;
        }
    } else {
        // Has to come before the swap: it looks up each disk of the live list in the rescan list
        // to learn its new handle. After the swap the two roles would be reversed and the array
        // elements would no longer match.
        KX_ConfigUpdatePhysicalDeviceChange();
        KX_SwapRescanList();
    }
    KX_RescanTrace(child, "KX_ReadConfig", __LINE__);
    KX_ReadConfig(child);
}

// The rescan list holds either the old records, after a swap, or the fresh ones that turned out
// not to be needed. Both are freed here, and pointer and counts are reset so that the next rescan
// starts from an empty list.
void KX_RescanEnd(KX_IOC* child)
{
    KX_RescanInProgress = 0;
    KX_RescanActive = 0;
    KX_FreeRecordList(KX_RescanPhysicalDevices, KX_RescanPhysicalDeviceCount);
    KX_RescanPhysicalDevices = nullptr;
    KX_RescanPhysicalDeviceCount = 0;
    KX_RescanDiskCount = 0;
    KX_RescanHostCount = 0;
    KX_RescanMetadataCount = 0;
    // The mark is handed on first and cleared afterwards; the other way round the message would be
    // sent with 0.
    KX_SendCriticalOfflineMessage(KX_HW_PowerCycleMark);
    KX_HW_PowerCycleMark = 0;
    KX_EndOnChild(child);
}

// A task would not stop: nothing is scanned. The tasks that did stop and the array scans are
// started again (as the end of a rescan does), and the requester learns that the rescan did
// not happen.
void KX_RescanAbandon(KX_IOC* child)
{
    KX_Trace("%s:%d: task still running, rescan abandoned\n", "KX_ConfigRescan", __LINE__);
    // Written to the requester now, because KX_EndOnChild does not set a status. The stage that
    // follows does the restarting.
    child->pParent->Status = KX_STATUS_BUSY;
    child->State = KX_CORE_STATE_RESCAN_ABANDON_DONE;
    if (KX_WritesEnabled()) {
        KX_FlushLogs(child);
    } else {
        KX_ConfigRescanNext(child);
    }
}

void KX_ConfigRescanGetIocDone(KX_IOC* ioc)
{
    KX_IOC* child;
    if (!KX_TakeChild(ioc, KX_ConfigRescanNext, &child)) {
        return;
    }
    // Set only once a child exists: without one the machine never runs, and no stage would come to
    // clear the flag.
    KX_RescanActive = 1;
    child->State = KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE;
    KX_GetConfigWriteLock(child, 1);
}

// Full path: 3, 72, 73, 70, 71, 11, 12, 87, 15, 85, 16, 76, 243. If the core is not running the
// machine jumps from 3 to 71, leaving out task shutdown, drain and flush and keeping the lock it
// already has. A task still running at 73 leads to 244.
void KX_ConfigRescanNext(KX_IOC* child)
{
    switch (child->State) {
    case KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE:
        if (KX_CoreRunning == 1) {
            child->State = KX_CORE_STATE_SHUTDOWN_TASK_DONE;
            KX_RescanTrace(child, "KX_ShutdownTaskAllLogicalDevice", __LINE__);
            // The tasks stop in the background and may need the lock. It is let go first:
            // with no task to stop the shutdown ends at once and asks for the lock again.
            KX_ReleaseConfigWriteLock(child, __LINE__);
            KX_ShutdownTaskAllLogicalDevice(child);
        } else {
            child->State = KX_CORE_STATE_FLUSH_CACHE_DONE;
            KX_ConfigRescanNext(child);
        }
        return;
    case KX_CORE_STATE_SHUTDOWN_TASK_DONE:
        child->State = KX_CORE_STATE_CONFIG_WRITE_RELOCK_DONE;
        KX_GetConfigWriteLock(child, 1);
        return;
    case KX_CORE_STATE_CONFIG_WRITE_RELOCK_DONE:
        // Asked again under the lock, because the lock was free while the tasks were stopping and
        // the completed shutdown does not by itself prove that they all ended.
        if (KX_AnyTaskRunning()) {
            KX_RescanAbandon(child);
            return;
        }
        child->State = KX_CORE_STATE_DRAIN_DONE;
        KX_RescanTrace(child, "KX_DrainAllLogicalDevice", __LINE__);
        KX_DrainAllLogicalDevice(child);
        return;
    case KX_CORE_STATE_DRAIN_DONE:
        child->State = KX_CORE_STATE_FLUSH_CACHE_DONE;
        KX_RescanTrace(child, "KX_FlushCacheAllLogicalDevice", __LINE__);
        KX_FlushCacheAllLogicalDevice(child);
        return;
    case KX_CORE_STATE_FLUSH_CACHE_DONE:
        // The arrays are quiet by now, unless the core was not running. The rescan counts start
        // from zero so that the scan does not add to figures left from before.
        KX_RescanInProgress = 1;
        KX_RescanPhysicalDeviceCount = 0;
        KX_RescanDiskCount = 0;
        KX_RescanHostCount = 0;
        KX_RescanMetadataCount = 0;
        child->State = KX_CORE_STATE_SCAN_BUS_DONE;
        KX_RescanTrace(child, "KX_ScanBus", __LINE__);
        KX_ScanBus(child);
        return;
    case KX_CORE_STATE_READ_MBR_DONE:
        KX_RescanCheckLists(child);
        return;
    case KX_CORE_STATE_UPDATE_FEATURES_STATE_DONE:
        child->State = KX_CORE_STATE_CONFIG_CHECK_UPDATE_DONE;
        KX_ConfigUpdateAllDriver();
        KX_RelinkAllTransforms();
        if (KX_WritesEnabled()) {
            // The flag is raised before KX_UpdateConfig is called with this block; start-up makes
            // the same call without raising it.
            child->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
            KX_UpdateConfig(child);
        } else {
            KX_ConfigRescanNext(child);
        }
        return;
    case KX_CORE_STATE_CONFIG_CHECK_UPDATE_DONE:
        KX_Trace("%s:%d: KX_CORE_STATE_CONFIG_CHECK_UPDATE_DONE \n", "KX_ConfigRescan", __LINE__);
        KX_FlushLogsOrSkip(child, KX_ConfigRescanNext);
        return;
    case KX_CORE_STATE_CONFIG_FLUSH_LOG_DONE:
        // Undoes the earlier drain before tasks are resumed. It also runs when the drain was left
        // out because the core was not running.
        KX_ReleaseAllDrainQueue();
        if (KX_OwnsConfigWriteLock(child)) {
            KX_ReleaseConfigWriteLock(child, __LINE__);
        }
        child->State = KX_CORE_STATE_CONFIG_SEQUENCE_DONE;
        if (KX_WritesEnabled()) {
            KX_ResumeBasAll();
            KX_CheckRebuildAll(child);
        } else {
            KX_ConfigRescanNext(child);
        }
        return;
    case KX_CORE_STATE_CONFIG_SEQUENCE_DONE:
        KX_RescanEnd(child);
        return;
    case KX_CORE_STATE_RESCAN_ABANDON_DONE:
        // KX_ShutdownTaskAllLogicalDevice raised this flag, so it is lowered before the tasks are
        // resumed. KX_RescanInProgress needs no reset, as this path leaves the machine before the
        // bus scan.
        KX_TaskShutdownActive = 0;
        KX_RescanActive = 0;
        KX_ReleaseAllDrainQueue();
        if (KX_OwnsConfigWriteLock(child)) {
            KX_ReleaseConfigWriteLock(child, __LINE__);
        }
        KX_ResumeBasAll();
        KX_EndOnChild(child);
        return;
    }
    if (KX_ConfigReadStage(child)) {
        return;
    }
    KX_Trace("KX_ConfigRescan: unknown state %d\n", child->State);
}

// ---------------------------------------------------------------------------------------
// Shutdown

// Redundant devices whose touched maps the shutdown still clears. The configuration write
// lock, held from the drain to the end, serialises shutdowns, and nothing else touches it
// (the block's child counters are reset by the flush it runs in between).
uint32_t KX_ShutdownTouchedMapsLeft;

void KX_ConfigShutdownNext(KX_IOC* child);

// Leaves out empty slots, devices with invalid geometry, failed ones, volumes and legacy devices,
// those without a RAID class, and RAID 0. The result is the number of times the shutdown calls
// KX_FastClearTouchedMaps.
uint32_t KX_CountRedundantDevices()
{
    uint32_t count = 0;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* d = KX_LogicalDevices[handle];
        if (d != nullptr && KX_IsGeometryValid(d) && !KX_IsLogicalDeviceFailed(d) &&
            d->base_type != KX_LEVEL_VOLUME && d->base_type != KX_LEVEL_LEGACY &&
            d->RaidClass != KX_RAID_CLASS_NONE && !KX_IsRaid0(d)) {
            count += 1;
        }
    }
    return count;
}

void KX_ConfigShutdownGetIocDone(KX_IOC* ioc)
{
    KX_IOC* child;
    if (!KX_TakeChild(ioc, KX_ConfigShutdownNext, &child)) {
        return;
    }
    // The first stage looks for KX_IOC_FLAG_RAW on the child, so the requester's flags have to be
    // copied before the machine starts.
    child->Flags = ioc->Flags;
    child->State = KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE;
    KX_GetConfigWriteLock(child, 1);
}

void KX_ConfigShutdownNext(KX_IOC* child)
{
    switch (child->State) {
    case KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE:
        // A raw request leaves the tasks alone. It goes straight to the stage after the second
        // lock, still holding the first one, so the drain runs under the lock on both paths.
        if ((child->Flags & KX_IOC_FLAG_RAW) != 0) {
            child->State = KX_CORE_STATE_CONFIG_WRITE_RELOCK_DONE;
            KX_ConfigShutdownNext(child);
            return;
        }
        child->State = KX_CORE_STATE_SHUTDOWN_TASK_DONE;
        // Let go for the same reason as in the rescan: stopping tasks may need it. The next stage
        // takes it again.
        KX_ReleaseConfigWriteLock(child, __LINE__);
        KX_ShutdownTaskAllLogicalDevice(child);
        return;
    case KX_CORE_STATE_SHUTDOWN_TASK_DONE:
        child->State = KX_CORE_STATE_CONFIG_WRITE_RELOCK_DONE;
        KX_GetConfigWriteLock(child, 1);
        return;
    case KX_CORE_STATE_CONFIG_WRITE_RELOCK_DONE:
        child->State = KX_CORE_STATE_DRAIN_DONE;
        KX_DrainAllLogicalDevice(child);
        return;
    case KX_CORE_STATE_DRAIN_DONE:
        child->State = KX_CORE_STATE_FLUSH_CACHE_DONE;
        KX_ShutdownTouchedMapsLeft = KX_CountRedundantDevices();
        KX_FlushCacheAllLogicalDevice(child);
        return;
    case KX_CORE_STATE_FLUSH_CACHE_DONE:
        // State stays at FLUSH_CACHE_DONE during this loop, so each completed clear comes back to
        // this case. With 3 redundant devices the case is entered four times: three clears,
        // leaving 2, 1 and 0, and then the step onward.
        if (KX_ShutdownTouchedMapsLeft != 0) {
            KX_Trace("KX_ConfigShutdown: Call  KX_FastClearTouchedMaps - pIoc = %x, "
                     "pIoc->ChildrenCompletedIo = %d\n",
                     child, KX_ShutdownTouchedMapsLeft);
            // Lowered before the call, which may complete at once and enter this case again;
            // lowering it later would start one clear too many.
            KX_ShutdownTouchedMapsLeft -= 1;
            KX_FastClearTouchedMaps(child);
            return;
        }
        child->State = KX_CORE_STATE_CLEAR_TOUCHED_MAPS_DONE;
        KX_ConfigShutdownNext(child);
        return;
    case KX_CORE_STATE_CLEAR_TOUCHED_MAPS_DONE:
        child->State = KX_CORE_STATE_CONFIG_SEQUENCE_DONE;
        // The physical disks come last: a flush made earlier would not cover what the array flush
        // and the map clears write.
        KX_FlushCacheAllPhysicalDevice(child);
        return;
    case KX_CORE_STATE_CONFIG_SEQUENCE_DONE:
        KX_ConfigUpdateAllDriver();
        KX_ReleaseAllDrainQueue();
        KX_EndOnChild(child);
        return;
    }
    KX_Trace("KX_ConfigShutdown: unknown state %d\n", child->State);
}

// ---------------------------------------------------------------------------------------
// All-devices operations

struct KX_ALL_DEVICES_RECORD {
    // Number of children asked for, fixed when the operation starts. Fewer may be put to work if
    // arrays fail before the blocks arrive.
    uint32_t Count;
    // Tells which of the three operations this is, and also serves as the State of the parent and
    // its children while they wait.
    uint32_t WaitState;
    void* PreviousRecord; // the block's operation record before this one
    // Filled from index 0 without gaps, not indexed by handle. Since slot 0 is never used, the
    // count is at most one less than the size.
    KX_IOC* Children[KX_LOGICAL_DEVICE_SLOTS];
};

bool KX_Qualifies(uint32_t handle)
{
    const KX_CORE_LOGICAL_DEVICE* d = KX_LogicalDevices[handle];
    return d != nullptr && !KX_IsLogicalDeviceFailed(d);
}

uint32_t KX_CountQualifying()
{
    uint32_t count = 0;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        count += KX_Qualifies(handle) ? 1 : 0;
    }
    return count;
}

// Ends the operation when the last child is in. Every child is freed, including one that was
// allocated and never started. Status becomes success whatever the children reported, and the
// requester resumes through KX_ScheduleCallback, unlike the early exits, which call it directly.
void KX_AllDevicesDone(KX_IOC* ioc)
{
    KX_ALL_DEVICES_RECORD* record = static_cast<KX_ALL_DEVICES_RECORD*>(ioc->pOperationRecord);
    if (record->WaitState == KX_CORE_STATE_ALL_DEVICES_DRAIN) {
        // Done for each existing array, also one that failed meanwhile and no longer qualifies,
        // and before the children are freed, so that no drainIoc is left pointing at a freed
        // block.
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            if (KX_LogicalDevices[handle] != nullptr) {
                KX_LogicalDevices[handle]->drainIoc = nullptr;
            }
        }
    }
    for (uint32_t i = 0; i < record->Count; ++i) {
        if (record->Children[i] != nullptr) {
            KX_FreeIoc(record->Children[i]);
        }
    }
    // Puts back the record the block had before, so an operation can run on a block that already
    // carries one.
    ioc->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    ioc->Callback = ioc->pSavedCallback;
    ioc->State = ioc->ReturnState;
    ioc->Status = KX_STATUS_SUCCESS;
    KX_ScheduleCallback(ioc);
}

// Drain and task shutdown use the KX_ChildDone callback set by the caller. The flush needs a
// reserved block first, so KX_ChildDone moves to pSavedCallback and Callback is set to begin
// flushing, from sector 0 over the whole device.
void KX_AllDevicesStartOne(KX_IOC* child, uint32_t waitState)
{
    switch (waitState) {
    case KX_CORE_STATE_ALL_DEVICES_DRAIN:
        KX_DrainLogicalDevice(child);
        return;
    case KX_CORE_STATE_ALL_DEVICES_TASKS:
        KX_ShutdownLogicalDeviceTask(child, 0);
        return;
    case KX_CORE_STATE_ALL_DEVICES_FLUSH:
        child->Lba = 0;
        child->SectorCount = KX_IOC_WHOLE_DEVICE;
        child->pSavedCallback = KX_ChildDone;
        child->Callback = KX_CacheFlushNextRegionStart;
        KX_GetIocReserved(child, &child->pReservedIoc);
        return;
    }
}

void KX_AllDevicesGetIocDone(KX_IOC* ioc)
{
    KX_ALL_DEVICES_RECORD* record = static_cast<KX_ALL_DEVICES_RECORD*>(ioc->pOperationRecord);
    // The record was zeroed, so a null first child shows that the blocks were not granted. Record,
    // callback and state are put back as they were before the requester hears of it.
    if (record->Count != 0 && record->Children[0] == nullptr) {
        ioc->pOperationRecord = record->PreviousRecord;
        KX_FREE(record);
        ioc->Callback = ioc->pSavedCallback;
        ioc->State = ioc->ReturnState;
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->Callback(ioc);
        return;
    }
    ioc->State = record->WaitState;
    ioc->Callback = KX_AllDevicesDone;
    ioc->ChildrenCompletedIo = 0;
    // Every child is counted before the first starts: one may complete at once.
    uint32_t started = 0;
    // Arrays are counted again, as their state may have changed while the blocks were awaited.
    // With 5 children and 4 arrays left, 4 are started; with 6 arrays the walk stops at 5, so
    // Children is never read past what was allocated.
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && started < record->Count;
         ++handle) {
        started += KX_Qualifies(handle) ? 1 : 0;
    }
    // With 3 arrays this is 4. Even if all three children complete during the loop the count
    // reaches 3, and the parent cannot finish before the loop has ended.
    ioc->ChildrenExpectedIo = started + 1;
    uint32_t index = 0;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && index < started; ++handle) {
        if (!KX_Qualifies(handle)) {
            continue;
        }
        KX_IOC* child = record->Children[index++];
        child->pParent = ioc;
        child->Device = static_cast<uint16_t>(handle);
        child->DeviceKey.Internal = static_cast<uint16_t>(handle);
        child->DeviceKey.Route = 0;
        child->Callback = KX_ChildDone;
        child->State = record->WaitState;
        KX_AllDevicesStartOne(child, record->WaitState);
    }
    // The extra count held the parent back while children were started.
    ioc->ChildrenCompletedIo += 1;
    // True when every child completed during the loop, or when none was started (1 of 1). The
    // record is freed by this call and must not be used after it.
    if (ioc->ChildrenCompletedIo == ioc->ChildrenExpectedIo) {
        KX_AllDevicesDone(ioc);
    }
}

// Gives one child block to each array that is present and not failed. The caller must have set its
// next stage already: with no arrays, or no memory for the record, the callback runs before this
// returns, with State untouched. The name is used for traces alone.
void KX_AllDevicesStart(KX_IOC* ioc, uint32_t waitState, const char* name)
{
    const uint32_t count = KX_CountQualifying();
    if (count == 0) {
        if (waitState == KX_CORE_STATE_ALL_DEVICES_TASKS) {
            KX_Trace("%s:%d: Exit, No logical devices \n", name, __LINE__);
        }
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Callback(ioc);
        return;
    }
    KX_ALL_DEVICES_RECORD* record =
        static_cast<KX_ALL_DEVICES_RECORD*>(KX_MALLOC(sizeof(KX_ALL_DEVICES_RECORD)));
    if (record == nullptr) {
        if (waitState == KX_CORE_STATE_ALL_DEVICES_TASKS) {
            KX_Trace("%s:%d: Exit, error - KX_MALLOC failed \n", name, __LINE__);
        }
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->Callback(ioc);
        return;
    }
    std::memset(record, 0, sizeof(*record));
    record->Count = count;
    record->WaitState = waitState;
    record->PreviousRecord = ioc->pOperationRecord;
    ioc->pOperationRecord = record;
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->State = KX_CORE_STATE_GET_IOC_DONE;
    ioc->Callback = KX_AllDevicesGetIocDone;
    KX_AllocIocs(ioc, record->Children, count);
}

// ---------------------------------------------------------------------------------------
// Synchronous task shutdown

constexpr uint32_t KX_BACKGROUND_SHUTDOWN_DONE = 72;

// Taking the lock makes the shutdown wait for whoever holds it, and it is released again at once
// so that the stopping tasks can have it. It is not taken a second time, so KX_EndOnChild normally
// finds no lock to release.
void KX_ProcessBackgroundTaskShutdownNext(KX_IOC* child)
{
    switch (child->State) {
    case KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE:
        child->State = KX_BACKGROUND_SHUTDOWN_DONE;
        KX_ReleaseConfigWriteLock(child, __LINE__);
        KX_ShutdownTaskAllLogicalDevice(child);
        return;
    case KX_BACKGROUND_SHUTDOWN_DONE:
        KX_EndOnChild(child);
        return;
    }
}

void KX_ProcessBackgroundTaskShutdownGetIocDone(KX_IOC* ioc)
{
    KX_IOC* child;
    if (!KX_TakeChild(ioc, KX_ProcessBackgroundTaskShutdownNext, &child)) {
        return;
    }
    child->State = KX_CORE_STATE_CONFIG_WRITE_LOCK_DONE;
    KX_GetConfigWriteLock(child, 1);
}

// The block of KX_BackgroundTaskShutdown goes back only when its child has ended: the child
// may still wait for the configuration write lock when the ready queue has drained.
void KX_BackgroundTaskShutdownEnd(KX_IOC* ioc)
{
    KX_FreeIoc(ioc);
}

} // namespace

void KX_ConfigInit(KX_IOC* ioc)
{
    KX_StartOnChild(ioc, KX_ConfigInitGetIocDone);
}

// The outcome comes through the requester's callback: Status is KX_STATUS_BUSY if a task would not
// stop and KX_STATUS_NO_MEMORY if there was no child block. The return value is a stage number,
// not a status.
uint32_t KX_ConfigRescan(KX_IOC* ioc)
{
    KX_Trace("%s:%d: Entry, pIoc:0x%X, pIoc->State:0x%X \n", "KX_ConfigRescan", __LINE__, ioc,
             ioc->State);
    KX_StartOnChild(ioc, KX_ConfigRescanGetIocDone);
    return ioc->State;
}

void KX_ConfigShutdown(KX_IOC* ioc)
{
    KX_StartOnChild(ioc, KX_ConfigShutdownGetIocDone);
}

void KX_DrainAllLogicalDevice(KX_IOC* ioc)
{
    KX_AllDevicesStart(ioc, KX_CORE_STATE_ALL_DEVICES_DRAIN, "KX_DrainAllLogicalDevice");
}

void KX_FlushCacheAllLogicalDevice(KX_IOC* ioc)
{
    KX_AllDevicesStart(ioc, KX_CORE_STATE_ALL_DEVICES_FLUSH, "KX_FlushCacheAllLogicalDevice");
}

void KX_ShutdownTaskAllLogicalDevice(KX_IOC* ioc)
{
    // Raised before the arrays are counted, so it is set even when there is no array to stop. It
    // is not lowered here; the abandon stage of the rescan does so on its path.
    KX_TaskShutdownActive = 1;
    KX_Trace("%s:%d: total_ioc:0x%X \n", "KX_ShutdownTaskAllLogicalDevice", __LINE__,
             KX_CountQualifying());
    KX_AllDevicesStart(ioc, KX_CORE_STATE_ALL_DEVICES_TASKS, "KX_ShutdownTaskAllLogicalDevice");
}

void KX_ProcessBackgroundTaskShutdown(KX_IOC* ioc)
{
    KX_StartOnChild(ioc, KX_ProcessBackgroundTaskShutdownGetIocDone);
}

void KX_BackgroundTaskShutdown(uint32_t takeLock)
{
    // Remembered in a local so that the release matches the acquire. Without a global device
    // extension the lock is not taken, even when asked for.
    const bool locked = takeLock != 0 && KX_GlobalDeviceExtension != nullptr;
    if (locked) {
        KX_AcquireGlobalInterruptLock();
    }
    // With no free block the shutdown is not started, and the caller gets no sign of it.
    if (KX_FreeIocCount != 0) {
        KX_IOC* ioc = KX_GetIoc(nullptr);
        ioc->Status = KX_STATUS_SUCCESS;
        // Has to be set before the next call, which saves it as the callback to return to.
        ioc->Callback = KX_BackgroundTaskShutdownEnd;
        KX_ProcessBackgroundTaskShutdown(ioc);
        // Runs the queued callbacks here, so that the shutdown gets as far as it can before this
        // function returns.
        KX_RunCallbackQueue();
    }
    if (locked) {
        KX_ReleaseGlobalInterruptLock();
    }
}

// ---------------------------------------------------------------------------------------
// Disk lists after a rescan

namespace {

// Matches on DeviceID alone, so a disk that came back under another handle is still found. If an
// ID occurs twice the first record wins.
KX_CORE_PHYSICAL_DEVICE* KX_FindInList(KX_CORE_PHYSICAL_DEVICE* list, uint32_t count,
                                       uint64_t deviceId)
{
    for (uint32_t n = 0; list != nullptr && n < count; ++n, list = list->Next) {
        if (list->Id.DeviceID == deviceId) {
            return list;
        }
    }
    return nullptr;
}

// Compares what can change while a disk stays in place. Handle, controller and port are left to
// the caller.
bool KX_DisksDiffer(const KX_CORE_PHYSICAL_DEVICE* a, const KX_CORE_PHYSICAL_DEVICE* b)
{
    return a->Type != b->Type || a->Features != b->Features || a->State != b->State ||
           std::memcmp(a->FirmwareRevision, b->FirmwareRevision, sizeof(a->FirmwareRevision)) != 0;
}

// Both ID and handle must match the old record. If disks A and B trade handles 3 and 4, A's
// element becomes 4 in A's turn; in B's turn it has B's old handle but not B's ID, so it is left
// alone.
void KX_RenameElements(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_PHYSICAL_DEVICE* old,
                       const KX_CORE_PHYSICAL_DEVICE* moved)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            if (e->Disk.DeviceID == old->Id.DeviceID && KX_SameHandle(e->Disk, old->Id)) {
                e->Disk.DeviceID = moved->Id.DeviceID;
                e->Disk.DeviceHandle = moved->Id.DeviceHandle;
                e->Disk.Flags = moved->Id.Flags;
            }
        }
    }
}

} // namespace

// Compares the live list with the fresh one in both directions: the first pass finds disks that
// vanished, moved or differ, the second finds new ones. Neither list is altered.
// KX_RescanCheckLists needs to know only whether the answer is KX_RESCAN_NO_CHANGE.
uint32_t KX_CheckRescanPhysicalDevice(void)
{
    bool disappeared = false;
    bool moved = false;
    bool added = false;
    bool differs = false;
    uint32_t matches = 0;
    uint32_t reverseMatches = 0;
    KX_CORE_PHYSICAL_DEVICE* old = KX_PhysicalDevices;
    for (uint32_t n = 0; old != nullptr && n < KX_PhysicalDeviceCount; ++n, old = old->Next) {
        const KX_CORE_PHYSICAL_DEVICE* found =
            KX_FindInList(KX_RescanPhysicalDevices, KX_RescanPhysicalDeviceCount, old->Id.DeviceID);
        if (found == nullptr) {
            disappeared = true;
        } else if (KX_SameHandle(found->Id, old->Id) &&
                   found->ControllerDigit == old->ControllerDigit &&
                   found->PortDigit == old->PortDigit) {
            matches += 1;
            differs |= KX_DisksDiffer(old, found);
        } else {
            // Same ID but another handle, controller or port. The pass below compares handles
            // alone, since a change of port has been caught here.
            moved = true;
        }
    }
    KX_CORE_PHYSICAL_DEVICE* fresh = KX_RescanPhysicalDevices;
    for (uint32_t n = 0; fresh != nullptr && n < KX_RescanPhysicalDeviceCount;
         ++n, fresh = fresh->Next) {
        const KX_CORE_PHYSICAL_DEVICE* found =
            KX_FindInList(KX_PhysicalDevices, KX_PhysicalDeviceCount, fresh->Id.DeviceID);
        if (found == nullptr) {
            added = true;
        } else if (KX_SameHandle(found->Id, fresh->Id)) {
            reverseMatches += 1;
        } else {
            moved = true;
        }
    }
    // A lost or moved disk outweighs everything else. Otherwise, 3 known disks plus 1 new one give
    // 3 matches both ways and the result ADDED, even if a known disk also differs. The same 3 with
    // one differing give CHANGED.
    if (disappeared || moved) {
        return KX_RESCAN_CHANGED;
    }
    if (added || differs) {
        return added && matches == reverseMatches ? KX_RESCAN_ADDED : KX_RESCAN_CHANGED;
    }
    // The two counts can part when an ID is listed twice. One old record against two fresh ones
    // with the same ID and handle gives 1 and 2, hence CHANGED. Two empty lists give 0 and 0, no
    // change.
    return matches == reverseMatches ? KX_RESCAN_NO_CHANGE : KX_RESCAN_CHANGED;
}

// Carries new disk handles into the elements of every array, so that the arrays still point at
// their disks after the lists are swapped.
void KX_ConfigUpdatePhysicalDeviceChange(void)
{
    KX_CORE_PHYSICAL_DEVICE* old = KX_PhysicalDevices;
    for (uint32_t n = 0; old != nullptr && n < KX_PhysicalDeviceCount; ++n, old = old->Next) {
        const KX_CORE_PHYSICAL_DEVICE* moved =
            KX_FindInList(KX_RescanPhysicalDevices, KX_RescanPhysicalDeviceCount, old->Id.DeviceID);
        // A vanished disk has no new handle to write, and its elements keep the old one. A disk
        // that only changed its port keeps its handle and needs no rename.
        if (moved == nullptr || KX_SameHandle(moved->Id, old->Id)) {
            continue;
        }
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
            if (device == nullptr) {
                continue;
            }
            KX_RenameElements(device, old, moved);
            // The partner's elements name the same disks and need the same change. If the partner
            // also has a slot of its own, the second visit finds the new handle, which no longer
            // matches the old record, and changes nothing.
            if (device->Partner != nullptr) {
                KX_RenameElements(device->Partner, old, moved);
            }
        }
    }
}
