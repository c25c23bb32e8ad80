// Restart of background work at the end of start-up and of every rescan: the task logs found
// in persistent memory go back to their devices and their tasks resume, pairs restart from
// their on-disk logs, the caches are flushed, the write-hole log is replayed and pending
// bitmap checks start; the configuration is written when a step changed it.
#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_services.h"
#include "kx_dump_handover.h"
#include "kx_event_log.h"
#include "kx_geometry.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"
#include "kx_task_services.h"

// Each step here follows one pattern: save the caller's callback and state, allocate a worker IOC,
// walk devices or records with a cursor, and hand each to asynchronous work whose callback
// advances the cursor and continues the walk. KX_FlushLogs chains the steps on one child.
// KX_RestartTask is the common core: it reads the disk log, weighs it against the memory log and
// resumes, restarts, completes or drops the task. Records in persistent memory go first, because
// the disk pass takes devices that hold no log yet. The steps share the task log stack, the device
// table and the globals below.
uint32_t KX_ConfigWritePending;
uint32_t KX_TaskShutdownActive;
// Kept outside the worker so that it outlives one run of the chain: 0 means not begun, and once it
// reaches KX_LOGICAL_DEVICE_SLOTS later runs skip the flush.
uint32_t KX_RestartFlushCursor;

// The rescan's own flag (set from its cache flush to its end).
extern uint32_t KX_RescanInProgress;

namespace {

// Stages of the chain, kept in its child.
constexpr uint32_t KX_FLUSH_LOGS_STATE_RESTORE = 1;
constexpr uint32_t KX_FLUSH_LOGS_STATE_DISK = 2;
constexpr uint32_t KX_FLUSH_LOGS_STATE_CACHES = 3;
constexpr uint32_t KX_FLUSH_LOGS_STATE_REPLAY = 4;
constexpr uint32_t KX_FLUSH_LOGS_STATE_DUMP_RANGES = 5;
constexpr uint32_t KX_FLUSH_LOGS_STATE_BITMAPS = 6;
constexpr uint32_t KX_FLUSH_LOGS_STATE_CONFIG = 7;
constexpr uint32_t KX_FLUSH_LOGS_STATE_END = 8;

// Task control flags of a resumed or restarted task.
constexpr uint32_t KX_TASK_FLAG_REGION_FRESH = KX_TASK_CONTROL_REGION_STATE_A;    // 0x10
constexpr uint32_t KX_TASK_FLAG_REGION_STARTED = KX_TASK_CONTROL_REGION_STATE_B;  // 0x20
// Shares its bit with the partner-linked flag, so clearing one clears the other.
constexpr uint32_t KX_TASK_FLAG_RESTART_PENDING = KX_TASK_CONTROL_PARTNER_LINKED; // 0x100
// Marks a device whose task has been restarted; the pass over the on-disk logs leaves such a
// device out.
constexpr uint32_t KX_TASK_FLAG_RESTARTED = 0x200;
// A resumed task carries on inside its region from the log, while a task started afresh gets 0x200
// | 0x10 = 0x210 and no resume bit.
constexpr uint32_t KX_TASK_FLAGS_RESUMED =
    KX_TASK_FLAG_RESTARTED | KX_TASK_CONTROL_RESUME_FROM_LOG | KX_TASK_FLAG_REGION_STARTED;
constexpr uint32_t KX_TASK_FLAGS_AFRESH = KX_TASK_FLAG_RESTARTED | KX_TASK_FLAG_REGION_FRESH;

// Manage sub-codes of the tasks a restart starts from scratch.
constexpr uint32_t KX_MANAGE_START_CHECK = 0x7CA0;
constexpr uint32_t KX_MANAGE_START_CREATE = 0x7CA1;
constexpr uint32_t KX_MANAGE_START_CHECK_BITMAP = 0x7CA7;

// Either flag is enough. Callers use this to tell a rescan from the restart after a boot, which
// decides whether logs are collected again, whether a pause is respected and where a Check Bitmap
// begins.
bool RescanUnderWay()
{
    return KX_RescanActive != 0 || KX_RescanInProgress != 0;
}

KX_CORE_LOGICAL_DEVICE* DeviceOfHandle(uint32_t handle)
{
    // Handle 0 means no device and an empty slot holds nullptr, so callers need the one null test
    // for zero, out of range and absent.
    return handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
}

KX_CORE_LOGICAL_DEVICE* DeviceOfIoc(const KX_IOC* ioc)
{
    // The key is preferred and its top bit is ignored: 0x8005 gives 5. A key of 0x8000 masks to 0
    // and falls back to the Device field. The low eight bits of the result are the slot.
    const uint32_t key = ioc->DeviceKey.Internal & 0x7FFF;
    return DeviceOfHandle((key != 0 ? key : ioc->Device) & 0xFF);
}

void KeyIocTo(KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device)
{
    // Device and DeviceKey are set together, because DeviceOfIoc prefers the key; a worker reused
    // for the next device with a stale key would act on the previous one.
    ioc->Device = device->Id.DeviceHandle.Internal;
    ioc->Route = 0;
    ioc->DeviceKey = device->Id.DeviceHandle;
}

void SaveCaller(KX_IOC* ioc)
{
    // Must run before Callback is replaced. An IOC has one place for a saved caller, so a step
    // that is itself waiting for a result issues the nested step on its worker, not on its own
    // IOC.
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
}

// The IOC the allocation gave, tied to its caller; nullptr (the caller resumed) when none.
KX_IOC* AdoptWorker(KX_IOC* ioc)
{
    KX_IOC* worker = ioc->pChildSlot;
    if (worker == nullptr) {
        KX_ResumeTaskCaller(ioc);
        return nullptr;
    }
    worker->pParent = ioc;
    return worker;
}

// Frees the worker and resumes the caller it was tied to.
void ReleaseWorker(KX_IOC* worker)
{
    // The parent is read first, as the worker's fields are not valid once it is freed.
    KX_IOC* ioc = worker->pParent;
    KX_FreeIoc(worker);
    KX_ResumeTaskCaller(ioc);
}

bool IsCopySource(const KX_CORE_LOGICAL_DEVICE* device)
{
    // Both sides of a Copy carry the task kind; the source is the one whose SourceId is its own
    // id.
    return device->TaskKind == KX_TASK_COPY && device->SourceId == device->Id.DeviceID;
}

// Links a Copy pair again from the ids the device or its log carries.
uint32_t LinkCopyPair(KX_CORE_LOGICAL_DEVICE* device, uint64_t sourceId, uint64_t targetId,
                      uint64_t start, uint64_t sectors, uint32_t transformFlags)
{
    KX_COPY_REQUEST request = {};
    request.SourceId = sourceId;
    request.TargetId = targetId;
    request.Start = start;
    request.Length = sectors;
    // The top bit of the transform flags is the request's flag: 0x80000001 >> 31 = 1. The same bit
    // decides below whether a legacy device gets the remove marking, and then only if the link
    // succeeded.
    request.Flag = transformFlags >> 31;
    request.Priority = device->Priority;
    const uint32_t result = KX_LinkTransformPair(&request);
    if (result == KX_STATUS_SUCCESS && device->base_type == KX_LEVEL_LEGACY &&
        (transformFlags >> 31) != 0) {
        device->CopyRequestFlags = KX_COPY_LINK_REMOVE;
    }
    return result;
}

// A record read from persistent memory or a disk is used only when what it positions lies
// inside the task's range: a resume from garbage would move data to the wrong place.
bool TaskLogFitsDevice(const KX_TASK_LOG& r, const KX_CORE_LOGICAL_DEVICE* device)
{
    // Positions are measured against the larger of the two capacities, because a task may run on
    // the bigger side of the pair.
    uint64_t total = device->Capacity;
    if (device->Partner != nullptr && device->Partner->Capacity > total) {
        total = device->Partner->Capacity;
    }
    const bool kind = r.Kind >= KX_TASK_TRANSFORM && r.Kind <= KX_TASK_ZERO;
    // Position may equal the total, which is a task at its end. The copy range is tested by
    // subtraction after its start is known to be in range, so a huge length cannot wrap: total
    // 1000, start 900 and length 200 is refused because 200 > 100.
    return kind && r.Marker <= KX_TASK_LOG_MARKER_AT_END && r.Position <= total &&
           r.NextRegionStart <= total && r.NextRegionSectors <= total &&
           r.CopyRangeStart <= total && r.CopyRangeSectors <= total - r.CopyRangeStart;
}

bool TaskLogUsable(const KX_TASK_LOG& r)
{
    // Passing either test is enough here. It says nothing about the positions, so callers combine
    // it with TaskLogFitsDevice.
    return KX_ValidateTaskLog(&r) || KX_CheckTaskLogChecksum(&r);
}

void RefuseTaskLog(const KX_CORE_LOGICAL_DEVICE* device, uint32_t fromDisk)
{
    // Reports the refusal and changes nothing; the caller has already decided what to use instead.
    // fromDisk tells the event which copy was bad.
    KX_Trace("KX_RestartTask: logical device %d - task log refused\n",
             device->Id.DeviceHandle.Internal);
    KX_PostEvent(KX_OsServices->AlarmState, KX_EVENT_TASK_LOG_REFUSED,
                 device->Id.DeviceHandle.Internal, fromDisk, 0, 0, 0, 0, 0, 0);
}

} // namespace

// ---------------------------------------------------------------------------------------
// The chain

void KX_FlushLogsNext(KX_IOC* child);

void KX_FlushLogsDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = AdoptWorker(ioc);
    if (child == nullptr) {
        return;
    }
    // Callback and state are set before the call because KX_RestoreTaskLogs saves them as the
    // place to come back to.
    child->Callback = KX_FlushLogsNext;
    child->State = KX_FLUSH_LOGS_STATE_RESTORE;
    KX_RestoreTaskLogs(child);
}

void KX_FlushLogsNext(KX_IOC* child)
{
    // The state names the step that has just finished, not the one to start. Each case stores the
    // following state before it calls out, since the called step saves it and returns here with
    // it. A step's status is not looked at, so one that fails does not hold up those behind it.
    switch (child->State) {
    case KX_FLUSH_LOGS_STATE_RESTORE:
        child->State = KX_FLUSH_LOGS_STATE_DISK;
        // In dump mode the on-disk logs are not used to restart anything, and the chain falls
        // straight through to the cache flush.
        if (KX_DumpMode == 0) {
            KX_RestartDiskTaskLogs(child);
            return;
        }
        [[fallthrough]];
    case KX_FLUSH_LOGS_STATE_DISK:
        child->State = KX_FLUSH_LOGS_STATE_CACHES;
        KX_RestartFlushCaches(child);
        return;
    case KX_FLUSH_LOGS_STATE_CACHES:
        child->State = KX_FLUSH_LOGS_STATE_REPLAY;
        // Before any range is read again: a copy a crash dump left behind is read elsewhere.
        KX_LoadDumpRanges();
        KX_ReplayIoLog(child);
        return;
    case KX_FLUSH_LOGS_STATE_REPLAY:
        child->State = KX_FLUSH_LOGS_STATE_DUMP_RANGES;
        KX_ReplayDumpRanges(child);
        return;
    case KX_FLUSH_LOGS_STATE_DUMP_RANGES:
        child->State = KX_FLUSH_LOGS_STATE_BITMAPS;
        KX_StartPendingBitmapChecks(child);
        return;
    case KX_FLUSH_LOGS_STATE_BITMAPS:
        child->State = KX_FLUSH_LOGS_STATE_CONFIG;
        if (KX_ConfigWritePending == 1) {
            // Cleared before the write, so a change reported while the write is running raises the
            // flag again and is not lost.
            KX_ConfigWritePending = 0;
            KX_UpdateConfig(child);
            return;
        }
        [[fallthrough]];
    case KX_FLUSH_LOGS_STATE_CONFIG:
    case KX_FLUSH_LOGS_STATE_END: {
        KX_IOC* ioc = child->pParent;
        KX_FreeIocBuffers(child);
        KX_FreeIoc(child);
        KX_ResumeTaskCaller(ioc);
        return;
    }
    }
}

void KX_FlushLogs(KX_IOC* ioc)
{
    // Cleared ahead of the chain because the chain itself starts tasks again.
    KX_TaskShutdownActive = 0;
    SaveCaller(ioc);
    ioc->Callback = KX_FlushLogsDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Restored task logs

namespace {

// Cursor over the restored entries, kept in the worker's per-use fields.
void KX_RestoreTaskLogsNext(KX_IOC* worker);

// Closes the restore pass. KX_TaskLogFreeBase counts the restored entries in front of the free
// ones; packing drops the released records and returns how many stay. With a top index of 9 and 2
// records kept, the free part is 9 + 1 - 2 = 8 entries. Without memory for the snapshot nothing is
// packed and the bounds stay as they were.
void KX_RestoreTaskLogsEnd(KX_IOC* worker)
{
    const uint32_t restored = KX_TaskLogFreeBase;
    if (restored != 0 && KX_TaskLogStackPtr != nullptr) {
        const uint32_t bytes = restored * uint32_t(sizeof(KX_TASK_LOG));
        KX_TASK_LOG* snapshot = static_cast<KX_TASK_LOG*>(KX_MALLOC(bytes));
        if (snapshot != nullptr) {
            for (uint32_t i = 0; i < restored; ++i) {
                // The records are copied out first because packing writes to the very entries they
                // are read from.
                std::memcpy(&snapshot[i], KX_TaskLogStackPtr[i], sizeof(KX_TASK_LOG));
            }
            const uint32_t kept = KX_PackTaskLogs(restored, snapshot);
            KX_FREE(snapshot);
            // The settled entries join the free part beside it; entries devices hold stay theirs.
            KX_TaskLogFreeBase = kept;
            KX_TaskLogFreeCount = KX_TaskLogMemoryStackPtr + 1 - kept;
        }
    }
    ReleaseWorker(worker);
}

void KX_ReleaseRestoredEntry(uint32_t index)
{
    KX_TASK_LOG* entry = KX_TaskLogStackPtr[index];
    const uint32_t zero = 0;
    // Zeroing Kind alone releases the record: the restore loop passes over Kind 0 whatever the
    // other fields hold.
    KX_OsServices->CopyMemory(&entry->Kind, &zero, KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId,
                              KX_OsServices->StackMemoryId, sizeof(zero));
}

void KX_RestoreTaskLogsDoneRestart(KX_IOC* worker)
{
    // The restored record is given up once the restart reports success, the device having its own
    // copy by then. After a failure it stays in persistent memory. The cursor moves on in both
    // cases, otherwise the same record would be tried forever.
    if (worker->Status == KX_STATUS_SUCCESS) {
        KX_ReleaseRestoredEntry(worker->PieceCount);
    }
    worker->PieceCount += 1;
    KX_RestoreTaskLogsNext(worker);
}

void KX_RestoreTaskLogsDoneStop(KX_IOC* worker)
{
    worker->PieceCount += 1;
    KX_RestoreTaskLogsNext(worker);
}

// Handles one restored record per pass. A record is released when it can no longer lead to a task:
// its device is gone or failed, or it has no partner and is not a Copy. It is kept when something
// is merely lacking now, such as a Copy's target or a free entry. Each path advances the cursor,
// either here or in the callback.
void KX_RestoreTaskLogsNext(KX_IOC* worker)
{
    while (KX_TaskLogStackPtr != nullptr && worker->PieceCount < KX_TaskLogFreeBase) {
        const uint32_t index = worker->PieceCount;
        KX_TASK_LOG record;
        std::memcpy(&record, KX_TaskLogStackPtr[index], sizeof(record));
        if (record.Kind == 0) {
            worker->PieceCount += 1;
            continue;
        }
        const uint32_t handle = KX_FindLogicalDeviceById(record.DeviceId);
        KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(handle);
        if (device == nullptr) {
            KX_ReleaseRestoredEntry(index);
            worker->PieceCount += 1;
            continue;
        }
        // The record and the device's reference go before the stop is issued, so its callback has
        // nothing left to do but advance.
        if (KX_IsLogicalDeviceFailed(device)) {
            KX_ReleaseRestoredEntry(index);
            device->TaskLog = nullptr;
            KeyIocTo(worker, device);
            worker->Status = KX_STATUS_SUCCESS;
            worker->Callback = KX_RestoreTaskLogsDoneStop;
            KX_StopTask(worker);
            return;
        }
        if (device->Partner == nullptr && record.Kind != KX_TASK_COPY) {
            KX_ReleaseRestoredEntry(index);
            device->TaskLog = nullptr;
            worker->PieceCount += 1;
            continue;
        }
        // A Copy may come up with its two sides not yet joined. An invalid-parameter answer means
        // the pair cannot be linked, so the record is dropped; after another failure the Partner
        // test below keeps it.
        if (device->Partner == nullptr && device->TargetId != 0 &&
            KX_FindLogicalDeviceById(device->TargetId) != 0) {
            if (LinkCopyPair(device, record.DeviceId, device->TargetId, 0, 0,
                             record.TransformFlags) == KX_STATUS_INVALID_PARAMETER) {
                KX_ReleaseRestoredEntry(index);
                device->TaskLog = nullptr;
                worker->PieceCount += 1;
                continue;
            }
        }
        if (device->Partner == nullptr) {
            worker->PieceCount += 1;
            continue;
        }
        // The device gets a separate entry and the restored one stays until the restart succeeds,
        // so for a while the record exists twice rather than not at all.
        KX_TASK_LOG* entry = KX_GetTaskLog();
        if (entry == nullptr) {
            worker->PieceCount += 1;
            continue;
        }
        device->TaskLog = entry;
        KX_OsServices->CopyMemory(entry, &record, KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId,
                                  KX_OsServices->StackMemoryId, sizeof(record));
        KeyIocTo(worker, device);
        worker->Status = KX_STATUS_SUCCESS;
        worker->Callback = KX_RestoreTaskLogsDoneRestart;
        KX_RestartTask(worker);
        return;
    }
    KX_RestoreTaskLogsEnd(worker);
}

void KX_RestoreTaskLogsDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* worker = AdoptWorker(ioc);
    if (worker == nullptr) {
        return;
    }
    worker->PieceCount = 0;
    KX_RestoreTaskLogsNext(worker);
}

} // namespace

void KX_RestoreTaskLogs(KX_IOC* ioc)
{
    SaveCaller(ioc);
    if (RescanUnderWay() && KX_TaskLogStackPtr != nullptr) {
        // The pack moves records between entries, so no reference a device held stays
        // good; the restored part hands every record in use back to its device.
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            if (KX_LogicalDevices[handle] != nullptr) {
                KX_LogicalDevices[handle]->TaskLog = nullptr;
            }
        }
        KX_InitTaskLogStack(&KX_LogAreaHeader.TaskLog);
    }
    ioc->Callback = KX_RestoreTaskLogsDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Pairs restarted from their on-disk logs

namespace {

void KX_RestartDiskTaskLogsNext(KX_IOC* worker);

void KX_RestartDiskTaskLogsDoneRestart(KX_IOC* worker)
{
    // The status is ignored on purpose of the walk: one pair that cannot restart must not keep the
    // later devices from their turn.
    worker->PieceCount += 1;
    KX_RestartDiskTaskLogsNext(worker);
}

bool QualifiesForDiskRestart(const KX_CORE_LOGICAL_DEVICE* device)
{
    // Leaves out devices the memory pass has served, which have a log or the restarted flag. The
    // target of a Copy is left out too, because its source restarts the pair.
    return (device->Partner != nullptr || device->TaskKind == KX_TASK_COPY) &&
           (device->TaskControl & KX_TASK_FLAG_RESTARTED) == 0 && device->TaskLog == nullptr &&
           !KX_IsLogicalDeviceFailed(device) &&
           !(device->TaskKind == KX_TASK_COPY && device->TargetId == device->Id.DeviceID);
}

void KX_RestartDiskTaskLogsNext(KX_IOC* worker)
{
    while (worker->PieceCount < KX_LOGICAL_DEVICE_SLOTS) {
        KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(worker->PieceCount);
        if (device == nullptr || !QualifiesForDiskRestart(device)) {
            worker->PieceCount += 1;
            continue;
        }
        KX_TASK_LOG* entry = KX_GetTaskLog();
        if (entry == nullptr) {
            worker->PieceCount += 1;
            continue;
        }
        // Kind 0 until the task writes it: the entry holds nothing yet.
        KX_OsServices->ZeroMemory(entry, KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId,
                                  sizeof(KX_TASK_LOG));
        device->TaskLog = entry;
        KeyIocTo(worker, device);
        worker->Status = KX_STATUS_SUCCESS;
        worker->Callback = KX_RestartDiskTaskLogsDoneRestart;
        KX_RestartTask(worker);
        return;
    }
    ReleaseWorker(worker);
}

void KX_RestartDiskTaskLogsDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* worker = AdoptWorker(ioc);
    if (worker == nullptr) {
        return;
    }
    // Device cursors begin at 1, since slot 0 is not a device; the cursor over log entries begins
    // at 0.
    worker->PieceCount = 1;
    KX_RestartDiskTaskLogsNext(worker);
}

} // namespace

void KX_RestartDiskTaskLogs(KX_IOC* ioc)
{
    SaveCaller(ioc);
    ioc->Callback = KX_RestartDiskTaskLogsDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Cache flush, once per load

namespace {

void KX_RestartFlushCachesNext(KX_IOC* worker);

void KX_RestartFlushCachesDoneFlush(KX_IOC* worker)
{
    // Advanced when the flush returns, not when it is issued, so the cursor names the device being
    // flushed.
    KX_RestartFlushCursor += 1;
    KX_RestartFlushCachesNext(worker);
}

void KX_RestartFlushCachesNext(KX_IOC* worker)
{
    while (KX_RestartFlushCursor < KX_LOGICAL_DEVICE_SLOTS) {
        KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(KX_RestartFlushCursor);
        if (device == nullptr || KX_IsLogicalDeviceFailed(device)) {
            KX_RestartFlushCursor += 1;
            continue;
        }
        KeyIocTo(worker, device);
        // A zero start with the whole-device count asks for the entire cache of the device. The
        // fields are set anew for each device because the previous flush used the same worker.
        worker->Lba = 0;
        worker->WorkLba = 0;
        worker->SectorCount = KX_IOC_WHOLE_DEVICE;
        worker->Status = KX_STATUS_SUCCESS;
        worker->Callback = KX_RestartFlushCachesDoneFlush;
        KX_CacheFlushLogicalDevice(worker);
        return;
    }
    ReleaseWorker(worker);
}

void KX_RestartFlushCachesDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* worker = AdoptWorker(ioc);
    if (worker == nullptr) {
        return;
    }
    KX_RestartFlushCachesNext(worker);
}

} // namespace

void KX_RestartFlushCaches(KX_IOC* ioc)
{
    SaveCaller(ioc);
    // If no worker can be had the cursor stays where it is, and the next run of the chain makes up
    // for the flush.
    if (KX_RestartFlushCursor == 0) {
        KX_RestartFlushCursor = 1;
    }
    if (KX_RestartFlushCursor >= KX_LOGICAL_DEVICE_SLOTS) {
        KX_ResumeTaskCaller(ioc);
        return;
    }
    ioc->Callback = KX_RestartFlushCachesDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Pending bitmap checks

namespace {

void KX_StartPendingBitmapChecksNext(KX_IOC* worker);

void KX_StartPendingBitmapChecksDoneSetup(KX_IOC* worker)
{
    worker->PieceCount += 1;
    KX_StartPendingBitmapChecksNext(worker);
}

void KX_StartPendingBitmapChecksNext(KX_IOC* worker)
{
    while (worker->PieceCount < KX_LOGICAL_DEVICE_SLOTS) {
        KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(worker->PieceCount);
        if (device == nullptr || (device->Options & KX_OPTION_BITMAP_DIRTY) == 0) {
            worker->PieceCount += 1;
            continue;
        }
        KeyIocTo(worker, device);
        // A device that is degraded or may not start a task is passed over with its dirty option
        // untouched, so a later run considers it again.
        if (KX_CanStartTask(worker) != KX_STATUS_SUCCESS || KX_IsLogicalDeviceDegraded(device)) {
            worker->PieceCount += 1;
            continue;
        }
        // One request serves all devices; its sub-code stays and the device id alone is replaced.
        // It therefore must not be freed before the walk ends.
        static_cast<KX_CORE_MANAGE_DEVICE*>(worker->pReadConfigStruct)->Device = device->Id;
        worker->StartReason = KX_TASK_REASON_MANAGE;
        worker->Status = KX_STATUS_SUCCESS;
        worker->Callback = KX_StartPendingBitmapChecksDoneSetup;
        KX_SetupTransform(worker);
        return;
    }
    KX_FREE(worker->pReadConfigStruct);
    worker->pReadConfigStruct = nullptr;
    ReleaseWorker(worker);
}

void KX_StartPendingBitmapChecksDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* worker = ioc->pChildSlot;
    if (worker == nullptr) {
        KX_ResumeTaskCaller(ioc);
        return;
    }
    KX_CORE_MANAGE_DEVICE* request =
        static_cast<KX_CORE_MANAGE_DEVICE*>(KX_MALLOC(sizeof(KX_CORE_MANAGE_DEVICE)));
    if (request == nullptr) {
        KX_FreeIoc(worker);
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ResumeTaskCaller(ioc);
        return;
    }
    std::memset(request, 0, sizeof(*request));
    request->SubCode = KX_MANAGE_START_CHECK_BITMAP;
    worker->pReadConfigStruct = request;
    worker->pParent = ioc;
    worker->PieceCount = 1;
    KX_StartPendingBitmapChecksNext(worker);
}

} // namespace

void KX_StartPendingBitmapChecks(KX_IOC* ioc)
{
    SaveCaller(ioc);
    // The caller is saved before this test because KX_ResumeTaskCaller needs the saved callback
    // even when nothing is started.
    if (KX_DumpMode != 0) {
        KX_ResumeTaskCaller(ioc);
        return;
    }
    ioc->Callback = KX_StartPendingBitmapChecksDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Restart of one task

namespace {

void KX_RestartTaskDoneGetIoc(KX_IOC* ioc);
void KX_RestartTaskDoneRead(KX_IOC* child);
void KX_RestartTaskDoneStep(KX_IOC* child);

// Ends the restart: the caller gets the child's status.
void KX_RestartTaskEnd(KX_IOC* child, uint32_t status)
{
    // The common exit of a restart that has its child. The status goes to the parent, where
    // KX_RestoreTaskLogsDoneRestart uses it to decide whether a restored record may go. The read
    // buffer and the manage request belong to the child and are freed before it.
    KX_IOC* ioc = child->pParent;
    ioc->Status = status;
    KX_FreeIocBuffers(child);
    if (child->pReadConfigStruct != nullptr) {
        KX_FREE(child->pReadConfigStruct);
        child->pReadConfigStruct = nullptr;
    }
    KX_FreeIoc(child);
    KX_ResumeTaskCaller(ioc);
}

void KX_RestartTaskDoneStep(KX_IOC* child)
{
    KX_RestartTaskEnd(child, child->Status);
}

// The next stage after a completion or clear of the task: the disk sector is erased and the
// configuration rewritten.
void KX_RestartTaskDoneComplete(KX_IOC* child)
{
    child->Callback = KX_RestartTaskDoneStep;
    // Only asks for the write. KX_FlushLogsNext performs it near the end of the chain, so several
    // finished tasks share one configuration write.
    KX_ConfigWritePending = 1;
    KX_ClearDiskTaskLog(child);
}

void KX_RestartTaskComplete(KX_IOC* child)
{
    child->Callback = KX_RestartTaskDoneComplete;
    KX_CompleteFinishedTransform(child);
}

// Gives a task up for good: the memory entry is freed, the control flags are cleared and the disk
// record is erased, so the next start finds neither copy.
void KX_RestartTaskDropClear(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device)
{
    KX_FreeTaskLog(device->TaskLog);
    device->TaskLog = nullptr;
    device->TaskControl = 0;
    child->Callback = KX_RestartTaskDoneStep;
    KX_ConfigWritePending = 1;
    KX_ClearDiskTaskLog(child);
}

void KX_RestartTaskDropNoId(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device)
{
    // Unlike the drop with clear, this leaves the disk record and the control flags alone and
    // reports an error.
    KX_FreeTaskLog(device->TaskLog);
    device->TaskLog = nullptr;
    KX_RestartTaskEnd(child, KX_STATUS_ERROR);
}

// Returns false after the child has been ended and freed, so the caller must return without
// touching it. On true the child owns the request and KX_RestartTaskEnd frees it.
bool StartManagedTask(KX_IOC* child, const KX_CORE_LOGICAL_DEVICE* device, uint32_t subCode)
{
    KX_CORE_MANAGE_DEVICE* request =
        static_cast<KX_CORE_MANAGE_DEVICE*>(KX_MALLOC(sizeof(KX_CORE_MANAGE_DEVICE)));
    if (request == nullptr) {
        KX_RestartTaskEnd(child, KX_STATUS_NO_MEMORY);
        return false;
    }
    std::memset(request, 0, sizeof(*request));
    request->SubCode = subCode;
    request->Device = device->Id;
    child->pReadConfigStruct = request;
    child->StartReason = KX_TASK_REASON_MANAGE;
    return true;
}

// A Check Bitmap starts again from the device's first region whatever its log records: its
// bits stay set until it ends, and a host write behind its position, made after it passed
// there, may have reached one copy (or one member of a parity row) alone when the power failed,
// in a drive's cache or between the member writes. Resumed from the log, the check would leave
// those regions apart and then call the whole bitmap clean. It checks only the set bits again.
void KX_CheckBitmapFromStart(KX_CORE_LOGICAL_DEVICE* device)
{
    device->ProtectFirstSector = 0;
    device->TaskPosition = 0;
    if (device->Partner != nullptr) {
        device->ProtectSectorCount = KX_TaskRegionSectors(device, device->Partner);
    }
}

void KX_RestartTaskSetup(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, uint32_t reason)
{
    // This assigns rather than adds, so a pause or shutdown flag from before does not survive a
    // fresh start.
    device->TaskControl = KX_TASK_FLAGS_AFRESH;
    // Reason 0 keeps the reason StartManagedTask has already put in the child.
    if (reason != 0) {
        child->StartReason = reason;
    }
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_RestartTaskDoneStep;
    KX_SetupTransform(child);
}

// No usable log (or a finished or completed task): what the task kind asks for.
void KX_RestartTaskByKind(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, uint32_t choice,
                          bool completed)
{
    // Three signs count as finished: the log's end marker, a completed status seen before it was
    // reset, and full progress, 100000. The test comes before the missing-id case, so a finished
    // task is completed even without an id.
    const bool finished = choice == KX_RESTART_FINISHED || completed || device->Progress == 100000;
    if (device->TaskKind == KX_TASK_COPY) {
        if (finished) {
            // A finished Copy is completed during start-up; afterwards its control flags are
            // cleared and nothing else is done.
            if (KX_StartupRestartDone == 0) {
                KX_RestartTaskComplete(child);
            } else {
                device->TaskControl = 0;
                KX_RestartTaskEnd(child, KX_STATUS_SUCCESS);
            }
            return;
        }
        if (choice == KX_RESTART_NO_ID) {
            KX_RestartTaskDropNoId(child, device);
        } else if (KX_StartupRestartDone == 0) {
            KX_RestartTaskComplete(child);
        } else {
            KX_RestartTaskDropClear(child, device);
        }
        return;
    }
    if (finished) {
        KX_RestartTaskComplete(child);
        return;
    }
    if (choice == KX_RESTART_NO_ID) {
        KX_RestartTaskDropNoId(child, device);
        return;
    }
    switch (device->TaskKind) {
    case KX_TASK_CHECK:
        if (StartManagedTask(child, device, KX_MANAGE_START_CHECK)) {
            KX_RestartTaskSetup(child, device, 0);
        }
        return;
    case KX_TASK_CREATE:
        if (StartManagedTask(child, device, KX_MANAGE_START_CREATE)) {
            KX_RestartTaskSetup(child, device, 0);
        }
        return;
    case KX_TASK_ZERO:
        KX_RestartTaskSetup(child, device, KX_TASK_REASON_INITIAL);
        return;
    case KX_TASK_CHECK_BITMAP:
        KX_CheckBitmapFromStart(device);
        KX_RestartTaskSetup(child, device, KX_TASK_REASON_RESUME);
        return;
    case KX_TASK_RESTORE: {
        const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
        // Result 1 runs the restore over the whole region from sector 0. Result 2 ends with an
        // error and leaves the task as it is, and 0 stops the task because the partner offers
        // nothing to restore from.
        const uint32_t compare = KX_ComparePartnerForRestore(handle);
        if (compare == 1) {
            device->ProtectSectorCount = KX_TaskRegionSectors(device, device->Partner);
            device->TaskKind = KX_TASK_RESTORE;
            device->SavedTaskKind = KX_TASK_RESTORE;
            device->ProtectFirstSector = 0;
            KX_RestartTaskSetup(child, device, KX_TASK_REASON_RESUME);
        } else if (compare == 2) {
            KX_RestartTaskEnd(child, KX_STATUS_ERROR);
        } else {
            child->Status = KX_STATUS_SUCCESS;
            child->Callback = KX_RestartTaskDoneStep;
            KX_StopTask(child);
        }
        return;
    }
    default:
        // A transform cannot start over without its log: it is given up.
        KX_RestartTaskDropClear(child, device);
        return;
    }
}

// Whether a restart takes a Check Bitmap back to its first region. A rescan's restart follows no
// power failure: its tasks were stopped with the I/O drained, and the check resumes from its
// log. Other tasks always resume from their logs; the bits the boot found stay for the Check
// Bitmap that follows them.
bool KX_ResumesFromStart(const KX_CORE_LOGICAL_DEVICE* device)
{
    return !RescanUnderWay() && device->TaskKind == KX_TASK_CHECK_BITMAP;
}

void KX_RestartTaskResume(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, const KX_TASK_LOG& r,
                          uint32_t choice, bool forced)
{
    // The record's positions go in first; a Check Bitmap that has to begin again then overwrites
    // them, so the two steps cannot change places.
    device->ProtectFirstSector = r.NextRegionStart;
    device->TaskPosition = r.Position;
    device->TransformFlags = r.TransformFlags;
    device->ProtectSectorCount = r.NextRegionSectors;
    const bool fromStart = KX_ResumesFromStart(device);
    if (fromStart) {
        KX_CheckBitmapFromStart(device);
    }
    // Here the logged copy range is passed on. The restore pass links with 0 and 0 instead, so a
    // pair still apart at this point gets the range its log holds.
    if (device->Partner == nullptr && r.Kind == KX_TASK_COPY && device->TargetId != 0 &&
        KX_FindLogicalDeviceById(device->TargetId) != 0) {
        LinkCopyPair(device, device->Id.DeviceID, device->TargetId, r.CopyRangeStart,
                     r.CopyRangeSectors, r.TransformFlags);
    }
    // A paused task stays paused across a boot or rescan: its status is shown on all linked
    // devices and no transform is set up. A forced restart goes past this and clears the pause
    // below.
    if (!forced && (device->TaskControl & KX_TASK_CONTROL_PAUSE) != 0) {
        KX_CORE_LOGICAL_DEVICE* linked[] = {device, device->Partner, device->CopyPartner};
        for (KX_CORE_LOGICAL_DEVICE* d : linked) {
            if (d != nullptr) {
                d->TaskStatus = KX_TASK_STATUS_PAUSED;
            }
        }
        KX_RestartTaskEnd(child, KX_STATUS_SUCCESS);
        return;
    }
    device->TaskControl &= ~(KX_TASK_FLAG_REGION_FRESH | KX_TASK_CONTROL_SHUTDOWN |
                             KX_TASK_CONTROL_RESUME_FROM_LOG | KX_TASK_CONTROL_REMOVE);
    if (forced) {
        device->TaskControl &= ~KX_TASK_CONTROL_PAUSE;
    }
    // The resume flags need both a marker in the record and a task that does not go back to its
    // start; in the other cases the afresh flags are added.
    device->TaskControl |= r.Marker != KX_TASK_LOG_MARKER_NONE && !fromStart ? KX_TASK_FLAGS_RESUMED
                                                                             : KX_TASK_FLAGS_AFRESH;
    child->StartReason = KX_TASK_REASON_RESUME;
    // The disk record becomes the memory log, so both are alike when the task goes on. If no entry
    // is free the restart continues without one.
    if (choice == KX_RESTART_USE_DISK_LOG) {
        if (device->TaskLog == nullptr) {
            device->TaskLog = KX_GetTaskLog();
        }
        if (device->TaskLog != nullptr) {
            KX_OsServices->CopyMemory(device->TaskLog, &r,
                                      KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId,
                                      KX_OsServices->StackMemoryId, sizeof(r));
        }
    }
    // Not being allowed to run now is reported as success, so the restore pass releases the old
    // record; the device still has its copy in TaskLog.
    if (KX_CanRestartTask(child) != KX_STATUS_SUCCESS) {
        device->TaskControl = 0;
        KX_RestartTaskEnd(child, KX_STATUS_SUCCESS);
        return;
    }
    device->TaskControl &= ~KX_TASK_FLAG_RESTART_PENDING;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_RestartTaskDoneStep;
    KX_SetupTransform(child);
}

void KX_RestartTaskDoneRead(KX_IOC* child)
{
    // The device is looked up again because it may have gone while the disk read was under way.
    KX_CORE_LOGICAL_DEVICE* device = DeviceOfIoc(child);
    if (device == nullptr) {
        KX_RestartTaskEnd(child, KX_STATUS_DEVICE_MISSING);
        return;
    }
    // True for a restart asked for after start-up and outside a rescan. It overrides a pause, and
    // a task already running is left alone before any log is examined.
    const bool forced = KX_StartupRestartDone == 1 && !RescanUnderWay();
    if (forced && device->Activity == KX_TASK_STATUS_RUNNING) {
        KX_RestartTaskEnd(child, KX_STATUS_SUCCESS);
        return;
    }
    // A failed read leaves the buffer zero: no disk log.
    KX_TASK_LOG d;
    KX_ConvertTaskLogFromDisk(&d, reinterpret_cast<const KX_PACKED_TASK_LOG*>(
                                      static_cast<uintptr_t>(child->Chunk.Entry[0].Address)));
    KX_TASK_LOG m = {};
    if (device->TaskLog != nullptr) {
        std::memcpy(&m, device->TaskLog, sizeof(m));
    }
    const uint64_t id = device->Id.DeviceID;
    uint32_t choice =
        device->TaskLog != nullptr ? KX_RESTART_USE_MEMORY_LOG : KX_RESTART_USE_DISK_LOG;
    const KX_TASK_LOG* chosen = &m;
    // Reached when the copies differ or the disk has none. Each record must name this device, pass
    // its own check and lie in range, and the memory log wins if both do.
    if (!KX_CompareTaskLog(&m, &d) || KX_IsTaskLogEmpty(&d)) {
        const bool mOk = m.DeviceId == id && TaskLogUsable(m) && TaskLogFitsDevice(m, device);
        const bool dOk = d.DeviceId == id && TaskLogUsable(d) && TaskLogFitsDevice(d, device);
        if (id == 0) {
            choice = KX_RESTART_NO_ID;
        } else if (mOk) {
            choice = KX_RESTART_USE_MEMORY_LOG;
        } else if (dOk) {
            choice = KX_RESTART_USE_DISK_LOG;
            chosen = &d;
        } else {
            choice = KX_RESTART_NO_LOG;
        }
        // An event is raised for a record that names this device yet fails the checks. An empty
        // record or one of another device is passed over silently.
        if (id != 0 && m.DeviceId == id && !mOk) {
            RefuseTaskLog(device, 0);
        }
        if (id != 0 && d.DeviceId == id && !dOk) {
            RefuseTaskLog(device, 1);
        }
        if ((choice == KX_RESTART_USE_MEMORY_LOG || choice == KX_RESTART_USE_DISK_LOG) &&
            chosen->Marker == KX_TASK_LOG_MARKER_AT_END) {
            choice = KX_RESTART_FINISHED;
        }
    } else {
        choice = KX_RESTART_USE_MEMORY_LOG;
        // Both copies agree; they still come from outside and are checked like any record.
        if (!(TaskLogUsable(m) && TaskLogFitsDevice(m, device))) {
            RefuseTaskLog(device, 0);
            choice = id == 0 ? KX_RESTART_NO_ID : KX_RESTART_NO_LOG;
        } else if (d.DeviceId == id && d.DeviceHandle == device->Id.DeviceHandle.Internal &&
                   d.DeviceRoute == device->Id.DeviceHandle.Route &&
                   d.Marker == KX_TASK_LOG_MARKER_RUNNING) {
            device->ProtectFirstSector = d.NextRegionStart;
            device->TransformFlags = d.TransformFlags;
            device->ProtectSectorCount = d.NextRegionSectors;
            if (forced || (device->TaskControl & KX_TASK_CONTROL_PAUSE) == 0) {
                device->TaskControl &= ~KX_TASK_FLAG_RESTART_PENDING;
                device->TaskControl |= KX_TASK_FLAG_RESTARTED;
            }
        }
    }
    if (device->Activity == KX_TASK_STATUS_RUNNING) {
        KX_RestartTaskEnd(child, KX_STATUS_SUCCESS);
        return;
    }
    // Remembered before the reset, since KX_RestartTaskByKind treats it as a sign of a finished
    // task.
    const bool completed = device->TaskStatus == KX_TASK_STATUS_COMPLETED;
    if (completed) {
        device->TaskStatus = 0;
        device->Activity = 0;
    }
    // The record is copied out before the buffer goes back with the child.
    const KX_TASK_LOG record = *chosen;
    KX_FreeIocBuffers(child);
    // The child goes on to set up the transform and KX_RestartTaskEnd frees its buffers again;
    // with no entries and no kind there is nothing to free twice.
    child->Chunk.EntryCount = 0;
    child->Chunk.Kind = 0;
    switch (choice) {
    case KX_RESTART_USE_MEMORY_LOG:
    case KX_RESTART_USE_DISK_LOG:
        KX_RestartTaskResume(child, device, record, choice, forced);
        return;
    case KX_RESTART_NO_LOG:
    case KX_RESTART_FINISHED:
    case KX_RESTART_NO_ID:
        KX_RestartTaskByKind(child, device, choice, completed);
        return;
    }
}

void KX_RestartTaskDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = AdoptWorker(ioc);
    if (child == nullptr) {
        return;
    }
    void* buffer = KX_MALLOC(sizeof(KX_TASK_LOG));
    if (buffer == nullptr) {
        KX_FreeIoc(child);
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ResumeTaskCaller(ioc);
        return;
    }
    std::memset(buffer, 0, sizeof(KX_TASK_LOG));
    child->Chunk.EntryCount = 1;
    // This kind tells KX_FreeIocBuffers how the buffer was obtained, so later steps need not free
    // it themselves.
    child->Chunk.Kind = KX_SG_KIND_MALLOC;
    child->Chunk.MemoryId = KX_OsServices->GlobalMemoryId;
    child->Chunk.pNext = nullptr;
    child->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer);
    child->Chunk.Entry[0].Length = sizeof(KX_TASK_LOG);
    child->Device = ioc->Device;
    child->Route = 0;
    child->DeviceKey = ioc->DeviceKey;
    child->Callback = KX_RestartTaskDoneRead;
    KX_ReadDiskTaskLog(child);
}

} // namespace

void KX_RestartTask(KX_IOC* ioc)
{
    SaveCaller(ioc);
    const KX_CORE_LOGICAL_DEVICE* device = DeviceOfIoc(ioc);
    // A device without a partner is accepted when it is the source of a Copy, because the resume
    // can link that pair again. Other unpaired devices have no task to restart.
    if (device == nullptr || (device->Partner == nullptr && !IsCopySource(device))) {
        ioc->Status = KX_STATUS_DEVICE_MISSING;
        KX_ResumeTaskCaller(ioc);
        return;
    }
    ioc->Callback = KX_RestartTaskDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Restore against its partner, and finishing a task that reached its end

namespace {

bool SlotUsable(const KX_CORE_LOGICAL_ELEMENT* e)
{
    return (e->Disk.DeviceHandle.Internal != 0 || e->Disk.DeviceHandle.Route != 0) &&
           e->Disk.DeviceID != 0 && (e->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0;
}

} // namespace

// Returns 1 when the layouts match and the partner has a usable disk in a slot where the device
// has none, 2 when the device is the partner grown by one member, and 0 when there is nothing to
// restore. Volumes, legacy devices, RAID 0 and devices without redundancy give 0.
uint32_t KX_ComparePartnerForRestore(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(handle);
    if (device == nullptr || device->TaskKind != KX_TASK_RESTORE ||
        device->base_type == KX_LEVEL_VOLUME || device->base_type == KX_LEVEL_LEGACY ||
        device->RaidClass == KX_RAID_CLASS_NONE || KX_IsRaid0(device)) {
        return 0;
    }
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner == nullptr) {
        return 0;
    }
    // The partner takes over the device's sector size even when a later test returns 0.
    partner->SectorIs4K = device->SectorIs4K;
    if (!KX_IsRedundant(partner) || partner->base_type != device->base_type) {
        return 0;
    }
    if (device->first_count == partner->first_count &&
        device->second_count == partner->second_count && device->Capacity == partner->Capacity) {
        uint32_t unusable = 0;
        uint32_t unusableInBoth = 0;
        for (uint32_t span = 0; span < device->first_count; ++span) {
            for (uint32_t column = 0; column < device->second_count; ++column) {
                const KX_CORE_LOGICAL_ELEMENT* mine = KX_Element(device, span, column);
                const KX_CORE_LOGICAL_ELEMENT* theirs = KX_Element(partner, span, column);
                if (SlotUsable(mine)) {
                    // Each disk the device still uses must sit in the same slot of the partner, by
                    // handle and by id. One mismatch means the two do not describe the same set.
                    if (!KX_SameHandle(mine->Disk, theirs->Disk) ||
                        mine->Disk.DeviceID != theirs->Disk.DeviceID) {
                        return 0;
                    }
                    continue;
                }
                unusable += 1;
                if (!SlotUsable(theirs)) {
                    unusableInBoth += 1;
                }
            }
        }
        // If one slot is unusable here and usable in the partner the counts are 1 and 0, and the
        // restore can proceed. If it is unusable in both they are 1 and 1, and nothing would be
        // gained.
        return unusable != unusableInBoth && !KX_IsLogicalDeviceFailed(partner) ? 1 : 0;
    }
    // Growth is exactly one member: a parity device of 5 columns against 4, or a mirror of 3 spans
    // against 2. The lower bounds on the partner rule out growth from a smaller set.
    const bool parityGrew =
        device->RaidClass == KX_RAID_CLASS_PARITY && device->first_count == partner->first_count &&
        device->second_count == partner->second_count + 1 && partner->second_count > 2;
    const bool mirrorGrew = device->RaidClass == KX_RAID_CLASS_MIRROR &&
                            device->first_count == partner->first_count + 1 &&
                            device->second_count == partner->second_count &&
                            partner->first_count > 1;
    return parityGrew || mirrorGrew ? 2 : 0;
}

void KX_CompleteFinishedTransform(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = DeviceOfIoc(ioc);
    if (device == nullptr) {
        ioc->Status = KX_STATUS_NO_DEVICE;
        // This function saves no caller, so the result goes back through the IOC's own callback,
        // also on the early failures.
        KX_ScheduleCallback(ioc);
        return;
    }
    if (device->Partner == nullptr) {
        ioc->Status = KX_STATUS_ERROR;
        KX_ScheduleCallback(ioc);
        return;
    }
    const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
    const uint32_t status = KX_CreateTransformStruct(device);
    ioc->Status = status;
    // The log is cleared once the transform struct exists; if that fails, the log remains. A Copy
    // then has its pair released, while other kinds have the driver's view of the device updated.
    if (status == KX_STATUS_SUCCESS) {
        KX_ClearTaskLog(handle, 1);
        if (device->TaskKind == KX_TASK_COPY) {
            KX_FreeTransformPair(handle);
        } else {
            KX_TransformUpdateDriver(handle, KX_STATUS_SUCCESS);
        }
    }
    KX_ScheduleCallback(ioc);
}

void KX_RelinkAllTransforms(void)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        // Picks sources that are not linked yet and whose target is present, so each pair is
        // linked from one side. The zero-id test matters because an unset SourceId would equal an
        // unset id.
        if (device == nullptr || device->SourceId != device->Id.DeviceID ||
            device->Id.DeviceID == 0 || device->Partner != nullptr || device->TargetId == 0 ||
            KX_FindLogicalDeviceById(device->TargetId) == 0) {
            continue;
        }
        // The result is not needed: a pair that could not be linked still has no Partner and
        // qualifies again on the next call.
        LinkCopyPair(device, device->Id.DeviceID, device->TargetId, device->CopyRange[0],
                     device->CopyRange[1], device->TransformFlags);
    }
}
