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
