// Services of the background tasks: the routes that hold or drain a device's I/O, starting,
// stopping and restarting tasks, the persistent logs, the dirty-region bitmaps, the touched
// maps and the array scan, and the geometry rules of the transform engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_config_services.h"
#include "kx_ioc.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_TASK_LOG;
struct KX_TRANSFORM_STRUCT;
struct KX_SCAN_CHECKPOINT;
// One 32-byte region descriptor of the persistent log area header.
struct KX_LOG_REGION_DESCRIPTOR;

// Start reasons of KX_SetupTransform.
constexpr uint32_t KX_TASK_REASON_INITIAL = 256; // keep the task kind already set
constexpr uint32_t KX_TASK_REASON_MANAGE = 258;  // manage-device request
constexpr uint32_t KX_TASK_REASON_REBUILD = 265; // from the rebuild check

// Task verdicts of KX_TransformStopCode.
constexpr uint32_t KX_TASK_VERDICT_STOP = 9030;
constexpr uint32_t KX_TASK_VERDICT_REMOVE = 9031;

// ---------------------------------------------------------------------------------------
// Routes while a device is held or drained

// Start route of a handle with no usable device: the request ends with status 25. The locked
// path's form completes through the ready queue, since its caller may still be cutting the
// request the block is a piece of; the NVMe slot's form completes at once (the fast path's
// split holds a count of its own while it issues, and the ready queue belongs to the lock).
void KX_RouteFail(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba, uint64_t startLba);
void KX_RouteFailNVMe(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                      uint64_t startLba);
// The normal exit route.
void KX_ExitDriver(KX_IOC* ioc);
// Start routes while a device drains or is stopped (Locked: the NVMe slot, under the core
// spin lock); the Region forms hold only requests that overlap the drain region.
void KX_RouteHold(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba, uint64_t startLba);
void KX_RouteHoldLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                        uint64_t startLba);
void KX_RouteHoldRegion(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                        uint64_t startLba);
void KX_RouteHoldRegionLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                              uint64_t startLba);
// Exit routes while a device drains.
void KX_DrainExitDriver(KX_IOC* ioc);
void KX_DrainExitDriverNVMe(KX_IOC* ioc);
void KX_ReleaseHeldIo(uint32_t handle);
void KX_ReleaseAllDrainQueue(void);
void KX_ConfigUpdateAllDriver(void);

// ---------------------------------------------------------------------------------------
// Tasks

// Set when a finished task changed the set of units; consumed by KX_UpdateConfig.
extern uint32_t KX_UnitsChanged;
// Cleared when the task engine restarts tasks.
extern uint32_t KX_TaskShutdownActive;

// Management entry of a transform (write command 8) or a copy link (35).
void KX_TransformDevice(KX_IOC* ioc);
void KX_SetupTransform(KX_IOC* ioc);
// IOC machine: the IOC's status is 1 as soon as the task runs (or the task's status when the
// IOC holds the configuration write lock through its parent), 43 when the device has no kind
// or is OFFLINE.
void KX_StartTransform(KX_IOC* ioc);
void KX_StopTask(KX_IOC* ioc);
void KX_ShutdownLogicalDeviceTask(KX_IOC* ioc, uint32_t keepTaskLog);
void KX_RestartTask(KX_IOC* ioc);
void KX_FlushLogs(KX_IOC* ioc);
bool KX_AnyTaskRunning(void);
void KX_RelinkAllTransforms(void);
void KX_FreeTransformPair(uint32_t handle);
void KX_FreeLogicalTransformStruct(KX_CORE_LOGICAL_DEVICE* device);
KX_CORE_LOGICAL_DEVICE* KX_GetTransformOwner(uint32_t handle);
// Handle of the Copy source of the device, or 0.
uint32_t KX_GetTransformSourceHandle(const KX_CORE_LOGICAL_DEVICE* device);
// The device of a pair that carries the I/O, or null.
KX_CORE_LOGICAL_DEVICE* KX_GetTransformVisibleDevice(uint32_t handle);
// Carries element extents from the source to the target built from it.
void KX_CopyElementState(const KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                         uint64_t extentSectors, uint64_t dataSectors, uint32_t keepDataStart,
                         uint32_t correspondingSpans, uint32_t layoutMode);
void KX_ZeroRegion(KX_IOC* ioc);
void KX_UpdateBootSectorSignature(KX_IOC* ioc);
// Run length of a volume Zero task past the position, and the elements still beyond it.
uint64_t KX_MinRemainingInElements(const KX_CORE_LOGICAL_DEVICE* device, uint64_t position,
                                   uint32_t* elementCount);

// ---------------------------------------------------------------------------------------
// Task logs and the I/O log

extern KX_TASK_LOG** KX_TaskLogStackPtr;

#pragma pack(push, 1)
// One entry of the write-hole log (region A of the persistent log area): a redundant write in
// flight. After a crash the entries still in use name the rows whose copies or parity may
// disagree.
struct KX_IO_LOG_ENTRY {
    uint64_t DeviceId;    // the logical device's Id.DeviceID
    uint64_t Lba;         // first logical sector of the write
    uint32_t SectorCount; // 0: the entry is free
};
#pragma pack(pop)
static_assert(sizeof(KX_IO_LOG_ENTRY) == 20);
static_assert(offsetof(KX_IO_LOG_ENTRY, Lba) == 8);
static_assert(offsetof(KX_IO_LOG_ENTRY, SectorCount) == 16);

// The I/O-log pointer stack over region A: the top free entry's index, and how many entries
// above the restored ones are free to take. Writers take an entry inline (top down) and give
// it back with KX_ClearIoLogEntry.
extern uint32_t KX_IoLogStackTop;
extern uint32_t KX_IoLogFreeCount;

void KX_InitIoLogStack(KX_LOG_REGION_DESCRIPTOR* regionA);
void KX_InitTaskLogStack(KX_LOG_REGION_DESCRIPTOR* regionB);
void KX_InitRegionCStack(KX_LOG_REGION_DESCRIPTOR* regionC);
// Ends a logged write: the slot goes back to the I/O-log stack with its count zeroed.
void KX_ClearIoLogEntry(KX_IO_LOG_ENTRY* entry);
void KX_ClearTaskLog(uint32_t handle, uint32_t release);
void KX_ZeroTaskLogsOfDevice(uint32_t handle);
void KX_ClearDiskTaskLog(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Bitmaps, touched maps and the array scan

void KX_SetupLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device, uint64_t capacity);
void KX_FreeLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device);
// For a device record going away: its bitmap is freed unless another device shares it.
void KX_ReleaseLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device);
void KX_SetLogicalBitmap(KX_IOC* ioc);
// Writes the bitmap of the IOC's device as it stands in memory, whether or not a bit changed
// (the NVMe fast path set them), then resumes the IOC as KX_SetLogicalBitmap does.
void KX_WriteLogicalBitmap(KX_IOC* ioc);
// 1 when any bitmap bit of the IOC's range is set.
uint32_t KX_BitmapTestRange(KX_IOC* ioc);
// True while the image on the disk may lack bits that memory holds (its last write failed).
bool KX_BitmapImageBehind(const KX_CORE_LOGICAL_DEVICE* device);
void KX_ReadLogicalBitmap(KX_IOC* ioc);
void KX_ArrayScanCheckpointIo(KX_IOC* ioc);
void KX_ArrayScan(KX_IOC* ioc);
void KX_ResumeBas(uint32_t handle);
void KX_ResumeBasAll(void);
void KX_ClearTouchedMapsStart(KX_IOC* ioc);
void KX_ClearTouchedMapOfDevice(KX_IOC* ioc);
void KX_FastClearTouchedMaps(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Geometry rules (pure functions)

// Distributed spare units the geometry can hold.
uint32_t KX_MinMembers(uint32_t level, uint32_t spans, uint32_t membersPerSpan);
// Effective protect level.
uint32_t KX_MaxMembers(uint32_t level, uint32_t automatic, uint32_t spans, uint32_t membersPerSpan,
                       uint32_t unitLimit, uint32_t requested);
uint64_t KX_GrowCapacity(uint32_t protectLevel, uint32_t unitLimit, uint64_t size);
uint64_t KX_ShrinkCapacity(uint32_t protectLevel, uint32_t unitLimit, uint64_t size);

// ---------------------------------------------------------------------------------------
// Device marks

// Sets or clears the update mark of a logical device and its disks (handle 0: all).
void KX_MarkDevicesForUpdate(uint32_t handle, uint32_t all);
void KX_UnmarkDevicesForUpdate(uint32_t handle, uint32_t all);
