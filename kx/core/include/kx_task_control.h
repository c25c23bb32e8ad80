// Task control beyond the shared task services: the regional drain's exit routes and the
// hold queues' lock, ending a task that does not run, the dirty-region bitmap's range rules,
// the touched-map machine's stages and the array scan's globals and checkpoint record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_ioc.h"
#include "kx_task.h"
#include "kx_task_services.h"

struct KX_CORE_LOGICAL_DEVICE;

// ---------------------------------------------------------------------------------------
// Hold and drain routes

// Spin flag (KX_SpinFlagAcquire) over the hold queues of NVMe arrays, whose requests arrive
// on any processor without the interrupt lock.
extern uint32_t KX_HoldQueueLock;

// Sector count of a drain region that covers the whole device; 0 is no region.
constexpr uint32_t KX_REGION_WHOLE_DEVICE = 0xFFFFFFFF;

// True when [start, start + sectors) meets the region (regionSectors 0: nothing does).
bool KX_IoOverlapsRegion(uint64_t start, uint32_t sectors, uint64_t regionStart,
                         uint32_t regionSectors);

// Requests held on the NVMe start route (not counted by the drain that held them), per handle.
uint32_t KX_NvmeHeldCount(uint32_t handle);
// Sends the requests the NVMe start route held for the handle back to that route, through the
// device completion DPC; one that meets the current region is held again there.
void KX_ResendNvmeHeldIo(uint32_t handle);

// ---------------------------------------------------------------------------------------
// Stopping and ending tasks

// Events of a task removed without running.
constexpr uint16_t KX_EVENT_TASK_REMOVED_TRANSFORM = 1102;
constexpr uint16_t KX_EVENT_TASK_REMOVED_CHECK = 1103;
constexpr uint16_t KX_EVENT_TASK_REMOVED_RESTORE = 1104;
constexpr uint16_t KX_EVENT_TASK_REMOVED_CREATE = 1105;
constexpr uint16_t KX_EVENT_TASK_REMOVED_COPY = 1106;

// ---------------------------------------------------------------------------------------
// Dirty-region bitmap

void KX_BitmapSetRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors);
void KX_BitmapClearRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors);
// As the NVMe fast path tests and sets bits, on many processors at once (interlocked, the range
// cut at Capacity as above): true when every bit of the range is set, or there is no bitmap.
bool KX_BitmapRangeSet(const KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors);
void KX_BitmapMarkRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors);
// True while a Check Bitmap task has still to make the copies of the range agree (its bits are
// set and the device's task is that check): a mirror read of it then starts on the copy the
// check keeps, the last one, so that it reads the same before the check as after it.
bool KX_MirrorReadsCheckedCopy(const KX_CORE_LOGICAL_DEVICE* device, uint64_t lba,
                               uint64_t sectors);

// Sectors into the first element's extent where the bitmap lies.
constexpr uint32_t KX_BITMAP_AREA_OFFSET = 128;
constexpr uint32_t KX_BITMAP_AREA_OFFSET_4K = 16;

// ---------------------------------------------------------------------------------------
// Touched maps and task time-outs

extern uint32_t KX_TouchedMapLoopCounter;
// Waits of the delay loop between two bodies of the periodic machine.
constexpr uint32_t KX_TOUCHED_MAP_LOOPS = 1200;
// A wait has timed out past this many seconds.
constexpr uint32_t KX_TASK_WAIT_TIMEOUT = 60000;

void KX_ClearTouchedMapsDelayLoop(KX_IOC* ioc);
void KX_ClearTouchedMapsDone(KX_IOC* ioc);
// True when a wait that began at startTick has lasted too long.
bool KX_TaskWaitTimedOut(uint32_t startTick);

// ---------------------------------------------------------------------------------------
// Array scan

extern uint32_t KX_ScansOutstanding;
extern uint32_t KX_ScansMax; // a run is refused while more than this many are outstanding
extern uint32_t KX_LastDataCheckDevice;
extern uint32_t KX_ScanCurrentDevice;
extern uint32_t KX_ScanStepCount;

constexpr uint16_t KX_EVENT_SCAN_PASS_START = 1114;
constexpr uint16_t KX_EVENT_SCAN_PASS_DONE = 1115;
constexpr uint16_t KX_EVENT_SCAN_PROGRESS = 1160;

// The scan position of a device, at byte 0 of its checkpoint sector (the first member's
// reserved head); stored format, little-endian.
#pragma pack(push, 1)
struct KX_SCAN_CHECKPOINT {
    uint64_t Checksum; // KX_MetaChecksum of bytes 8..43
    uint64_t DeviceId;
    uint16_t DeviceHandle;
    uint16_t DeviceRoute;
    uint8_t IdentityBytes[2];
    uint16_t Zero0;
    uint64_t ScanPosition;
    uint32_t Zero1;
    uint32_t Passes;
    uint32_t One; // always 1
};
#pragma pack(pop)
static_assert(sizeof(KX_SCAN_CHECKPOINT) == 44);
static_assert(offsetof(KX_SCAN_CHECKPOINT, DeviceId) == 8);
static_assert(offsetof(KX_SCAN_CHECKPOINT, DeviceHandle) == 16);
static_assert(offsetof(KX_SCAN_CHECKPOINT, DeviceRoute) == 18);
static_assert(offsetof(KX_SCAN_CHECKPOINT, IdentityBytes) == 20);
static_assert(offsetof(KX_SCAN_CHECKPOINT, ScanPosition) == 24);
static_assert(offsetof(KX_SCAN_CHECKPOINT, Passes) == 36);
static_assert(offsetof(KX_SCAN_CHECKPOINT, One) == 40);

void KX_BuildScanCheckpoint(const KX_CORE_LOGICAL_DEVICE* device, KX_SCAN_CHECKPOINT* record);
// Takes the position from a checkpoint sector read at load (bytes received): true when its
// checksum holds and it names the device.
bool KX_AcceptScanCheckpoint(KX_CORE_LOGICAL_DEVICE* device, const void* sector, uint32_t bytes);
