// Services of the core runtime and device model that the I/O engine's RAID5 machines, the
// background tasks, the hardware layer and the miniport call: blocks and scheduling,
// buffers and memory, list services, bus I/O, the configuration write lock, events and
// checksums, and the device-model queries.
#pragma once

#include <cstdint>

#include "kx_checksum.h"
#include "kx_ioc.h"
#include "kx_os_services.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_CORE_PHYSICAL_DEVICE;
struct KX_CACHE_TAG;
struct KX_TRANSFORM_STRUCT;
struct KX_DISK_FREE_SPACE;

// Called once when the core's start-up configuration work has ended; the argument is 0 on
// success or the failing step's code.
typedef void (*KX_INIT_DONE_ROUTINE)(uint64_t result);

// ---------------------------------------------------------------------------------------
// Start of the core

// Keeps the record for the core's life, carves the memory regions, builds the pools and
// starts the start-up configuration machine; returns before the configuration is read.
void KX_Initialize(KX_OS_SERVICES* services, KX_INIT_DONE_ROUTINE initDone);
// Opens the persistent log area, or lays it out afresh; 0 or a start-up error code.
uint32_t KX_InitIoLogArea(void);

// ---------------------------------------------------------------------------------------
// Blocks and scheduling

// Stack of free blocks; the top is entry KX_FreeIocCount - 1.
extern KX_IOC** KX_FreeIocStack;
extern uint32_t KX_FreeIocCount;
// Callback ready queue (linked through pNext; the tail is recognised by being the tail).
extern KX_IOC* pCallbackReadyQueueHead;
extern KX_IOC* pCallbackReadyQueueTail;
// Nesting counter of the drain loop: only the outermost drainer loops.
extern uint32_t KX_InCallbackLoop;

// Pops n blocks into destination (inheriting from the requester) and schedules the
// requester, or parks it first in, first out until n are free.
void KX_AllocIocs(KX_IOC* requester, KX_IOC** destination, uint32_t n);
// Pops and clears one block; the caller has made sure one is free. parent may be null.
KX_IOC* KX_GetIoc(KX_IOC* parent);
void KX_InitIoc(KX_IOC* ioc);
// Returns a block (null: only serve the waiters).
void KX_FreeIoc(KX_IOC* ioc);
// Returns n blocks (null entries skipped) and serves the waiters once, for all of them.
void KX_FreeIocs(KX_IOC* const* iocs, uint32_t n);
void KX_ScheduleCallback(KX_IOC* ioc);
// Moves a chain linked through pWaitNext onto the ready queue, in order.
void KX_ScheduleCallbackShutdownIoc(KX_IOC* first);
// Runs the block's callback after the delay, from the core's timer list.
void KX_DelayIoc(KX_IOC* ioc, uint32_t milliseconds);
// Stages of the start-up chain of an NVMe controller that arrives after init-done.
void KX_DelayedStartCountdown(KX_IOC* ioc);
void KX_DelayedBackgroundShutdown(KX_IOC* ioc);
void KX_DelayedFinalInitDone(KX_IOC* ioc);
// Counts the child into its parent and runs the parent when all expected children are in.
void KX_ChildDone(KX_IOC* child);
// Spin-flagged completion queue, drained in the core's context.
void KX_QueueCompletion(KX_IOC* ioc);
// Runs one queued completion; true when more remain.
bool KX_RunNextCompletion(void);

// Appends the block to the NVMe pool waiting queue; the caller holds its spin flag
// (KX_LockNvmePoolWaitQueue).
void KX_QueueNVMePoolWaiter(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Buffers and memory

// Gives the block count data buffers in the chain at chunk (or calls nextStage, which takes
// them itself), or parks it on the data-memory waiting queue (linked through pDataWaitNext). A
// count beyond what the pool can ever hold ends at once with 48, a chain too short for the
// count with 26; either way the block's callback runs and no buffer is taken.
void KX_GetDataMemoryBlocking(KX_IOC* ioc, KX_SG_CHUNK* chunk, uint32_t count, uint32_t keep,
                              KX_IOC_CALLBACK nextStage);
// The same for a flush that holds dirty lines: it waits ahead of every other kind of waiter
// (behind such flushes only), and is given its buffers at once whenever they are free.
void KX_GetDataMemoryFirst(KX_IOC* ioc, KX_SG_CHUNK* chunk, uint32_t count, uint32_t keep,
                           KX_IOC_CALLBACK nextStage);
// Buffers the write-back data of parity arrays may never take, so that a parity flush, which
// holds a stripe's dirty lines while it waits, can always be given what it needs: four per
// member of a 16-member stripe, at most half of the pool.
constexpr uint32_t KX_FLUSH_BUFFER_RESERVE = 4 * 16;
uint32_t KX_FlushBufferReserve(void);
// Parks the block until n buffers are free (or held by clean lines) beside the reserve, with
// the data-memory waiters all served; then `next` runs. Nothing is taken for it.
void KX_WaitForDataMemoryAboveReserve(KX_IOC* ioc, uint32_t n, KX_IOC_CALLBACK next);
// Runs those whose count is now there; called where buffers come back or become clean.
void KX_WakeAboveReserveWaiters(void);
void KX_ReclaimCleanTagBuffers(void);
void KX_ReleaseTagBuffers(KX_CACHE_TAG* tag);
void KX_FreeIocBuffers(KX_IOC* ioc);
// NVMe buffer pool: 1 when all n buffers were given, 0 when none were.
uint32_t KX_AllocBufferList(KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep);
// Returns a chain's NVMe buffers; byteCounter, when given, is lowered once per entry.
void KX_FreeBufferList(KX_SG_CHUNK* chunk, uint32_t* byteCounter);
KX_LARGE_SG_LIST* KX_InterlockedNVMeLargeR5BufferPop(KX_IOC* ioc);
// Zeroes a large list and chains it behind NvmeChunk for n entries.
void KX_InitLargeList2(KX_IOC* ioc, KX_LARGE_SG_LIST* list, uint32_t n);
// First-fit blocks of the core pool, rounded up to 64 bytes; null when none fits.
void* KX_MALLOC(uint32_t size);
void KX_FREE(void* block);
// The same on the spin-flagged pool of the NVMe paths.
void* KX_PoolAllocLocked(uint32_t size);
void KX_PoolFreeLocked(void* block);

// ---------------------------------------------------------------------------------------
// List services

// Completion a general-path caller installs before a bus I/O or list service: restores
// the parked callback and schedules the block (draining unless a drain runs).
void KX_BusIoDone(KX_IOC* ioc);
// NVMe-path twin: only restores the parked callback; the caller runs it.
void KX_BusIoDoneNVMe(KX_IOC* ioc);
void KX_XorList(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                KX_SG_CHUNK** sources, uint32_t sourceCount, uint32_t sectors, uint32_t operation);
// Synchronous NVMe parity request (entry index 0).
void KX_NVMeMove(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t offset, KX_SG_CHUNK** sources,
                 uint32_t sourceCount, uint32_t sectors, uint32_t operation);
void KX_MemMoveList(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                    KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                    uint32_t sectors);
// NVMe-path copy, both cursors at entry 0, offset 0.
void KX_MemMoveList2(KX_IOC* ioc, KX_SG_CHUNK* destination, KX_SG_CHUNK* source, uint32_t sectors);
// As above; with OrderedMemMove set, copies of one request run in UnitSequence order.
void KX_MemMoveListOrdered(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                           KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                           uint32_t sectors);
// NVMe-path twin. On return the copy is done when Callback is no longer KX_BusIoDoneNVMe (the
// caller then runs its stage); otherwise the copy waits for its turn and its end runs the
// block's parked stage, so the caller must leave the block alone.
void KX_MemMoveListOrdered2(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                            KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                            uint32_t sectors);

// ---------------------------------------------------------------------------------------
// Bus I/O

// Housekeeping tick, +1 on every 100 ms run of KX_DoDataRates (also called KX_CoreTick);
// stamps StartTick of every issued block.
extern uint32_t KX_Ticks;
// KX_Ticks as the NVMe paths read it: they run on every processor beside the housekeeping DPC
// that counts it, outside any lock the DPC takes.
inline uint32_t KX_TicksNow()
{
    return __atomic_load_n(&KX_Ticks, __ATOMIC_RELAXED);
}

void KX_DoBusIo(KX_IOC* ioc);
// The counting and parking half of KX_DoBusIo, without the start.
void KX_CountBusIoStart(KX_IOC* ioc);
// A unit of a generic piece going to its member: while the outermost drain of the ready queue
// runs, consecutive units of one request that continue each other on one member (the same
// drive, the next member sector, the next byte of the data) are held and leave as one member
// command when the drain ends, within what one command of the hardware layer may carry.
void KX_DoPieceBusIo(KX_IOC* ioc);
// Sends the held runs; true when there were any.
bool KX_IssueBusRuns(void);
// Every drain loop of the ready queue ends with this: the runs its callbacks held leave; true
// when there were any (their completions may have filled the queue again).
bool KX_SendBusRunsAtDrainEnd(void);
// 1 while the outermost drain of the ready queue runs a callback.
extern uint32_t KX_BusRunsOpen;
// Completion of KX_DoBusIo, called by the bus start routine with Status set.
void KX_DoBusIoDoCallback(KX_IOC* ioc);
// Direct I/O on one member of the logical device in DeviceKey (WorkLba, SectorCount).
void KX_StartDirectIo(KX_IOC* ioc);
// The same for a physical address already in the block (Device, Route, Lba).
void KX_StartDirectPhysicalIo(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Configuration write lock

// Runs the block's callback when it holds the lock; with queueAlways 0 it is granted at once
// when the block or an ancestor already holds it.
void KX_GetConfigWriteLock(KX_IOC* ioc, uint32_t queueAlways);
void KX_ReleaseConfigWriteLock(KX_IOC* ioc, uint32_t sourceLine);
bool KX_OwnsConfigWriteLock(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Events, alarms, checksums and random numbers

// KX_SignalAlarm notifies the platform only while KX_AlarmNotifyEnabled (kx_miniport_services.h)
// is set.
// Records an event, calls the platform's event hook and signals the alarm level.
void KX_PostEvent(uint32_t alarmLevel, uint16_t eventCode, uint32_t argument1, uint32_t argument2,
                  uint32_t argument3, uint32_t argument4, uint32_t argument5, uint32_t argument6,
                  uint32_t argument7, uint32_t argument8);
// The alarm level an ordinary event is posted at: the current one, which it leaves as it is.
uint32_t KX_CurrentAlarmLevel(void);
// Early-event ring, used while no platform record is registered.
void KX_LogEventToRing(uint16_t eventCode, uint32_t argument1, uint32_t argument2,
                       uint32_t argument3);
void KX_SignalAlarm(uint32_t kind, uint32_t level);
// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, all-ones start and final XOR).
uint32_t KX_Crc32(const void* data, uint32_t length);
// Next value of the core's generator; never 0.
uint32_t KX_Random(void);
void KX_VerboseTrace(const char* format, ...);

// ---------------------------------------------------------------------------------------
// Device model

// Handle (1..255) of the logical device with that unique id; 0 when none.
uint32_t KX_FindLogicalDeviceById(uint64_t id);
// The physical device whose handle halves both match, or null.
KX_CORE_PHYSICAL_DEVICE* KX_FindPhysicalDeviceByHandle(uint16_t internal, uint16_t route);
void KX_FreeLogicalDevice(KX_CORE_LOGICAL_DEVICE* device);
bool KX_IsRaid0(const KX_CORE_LOGICAL_DEVICE* device);
bool KX_IsRaid1(const KX_CORE_LOGICAL_DEVICE* device);
bool KX_IsLogicalDeviceFailed(const KX_CORE_LOGICAL_DEVICE* device);
bool KX_IsLogicalDeviceDegraded(const KX_CORE_LOGICAL_DEVICE* device);
// A span number at or past the last span counts as degraded.
bool KX_IsSpanDegraded(const KX_CORE_LOGICAL_DEVICE* device, uint32_t span);
bool KX_IsRedundant(const KX_CORE_LOGICAL_DEVICE* device);
void KX_ClearElementMarks(KX_CORE_LOGICAL_DEVICE* device);
bool KX_IsGeometryValid(const KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_DataMembers(const KX_CORE_LOGICAL_DEVICE* device);
// Sectors a task moves per region (the task and bitmap code call it KX_StripeGeometry);
// destination is the source itself for a task that keeps the layout.
uint32_t KX_TaskRegionSectors(const KX_CORE_LOGICAL_DEVICE* source,
                              const KX_CORE_LOGICAL_DEVICE* destination);
uint32_t KX_BitmapSize(uint64_t capacity, uint32_t is4K);
uint64_t KX_BitmapRegionSectors(const KX_CORE_LOGICAL_DEVICE* device);
// Progress 0..100000 of a running task.
uint32_t KX_ProgressValue(const KX_TRANSFORM_STRUCT* transform, uint32_t forward);
// Task verdict: 9031 remove the task, 9030 stop it, anything else go on.
uint32_t KX_TransformStopCode(const KX_CORE_LOGICAL_DEVICE* device);
// Next device for the array scan (also called KX_NextArrayScanDevice); 0 when none.
uint32_t KX_NextScanLogicalDevice(void);
// Next healthy redundant device for the touched-map task (also called
// KX_NextTouchedMapDevice); null when none.
KX_CORE_LOGICAL_DEVICE* KX_NextRedundantLogicalDevice(void);
// Fills the used and free extent lists of one physical device.
void KX_CollectUsedSpace(KX_DISK_FREE_SPACE* query);

// ---------------------------------------------------------------------------------------
// Tunables and counters read outside the runtime

extern uint32_t KX_DoSmart;           // health-log polling of drives on (1)
extern uint32_t KX_SmartPollInterval; // seconds between health-log reads; 0 switches them off
extern uint32_t KX_DoLogIos;          // the write-hole log is kept
