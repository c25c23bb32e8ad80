// The background-task engine: the transform structure every running task keeps, the task
// words it reads beside the ones of the device record, the transform and copy requests, the
// states of the task machine, and the entry points the engine, its region drivers, region
// stepping, the logs and the stop and restart paths call of one another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_device_id.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"
#include "kx_task_services.h"

struct KX_TASK_LOG;

// ---------------------------------------------------------------------------------------
// Task words

// Task control bits not named with the device record (kx_logical_device.h has the others).
constexpr uint32_t KX_TASK_CONTROL_TIMED_OUT = 0x8; // a drain waited past its limit
// The position has passed the last sector; then the only bit left. Routing reads the same bit
// as KX_TASK_CONTROL_ALL_TO_PARTNER.
constexpr uint32_t KX_TASK_CONTROL_AT_END = 0x80;
constexpr uint32_t KX_TASK_CONTROL_KEEP_LOG = 0x4000; // with SHUTDOWN: keep the task log

// TransformFlags bits as the engine reads them (FORWARD, BACKWARD and BY_ROWS are with the
// device record).
constexpr uint32_t KX_TRANSFORM_FIXED_REGION = 0x200;     // region size from ProtectSectorCount
constexpr uint32_t KX_TRANSFORM_FIXED_REGION_ALT = 0x400; // the same
constexpr uint32_t KX_TRANSFORM_FIXED_REGION_MASK = 0x600;
constexpr uint32_t KX_TRANSFORM_MULTI_PERIOD = 0x100000;     // with BY_ROWS
constexpr uint32_t KX_TRANSFORM_WRITE_ONCE = 0x200000;       // a region is written once and ends
constexpr uint32_t KX_TRANSFORM_COUNT_CHUNKS = 0x400000;     // chunks counted, region goes on
constexpr uint32_t KX_TRANSFORM_RESUME_PARTNER = 0x800000;   // resumed region reads the partner
constexpr uint32_t KX_TRANSFORM_KEEP_LAYOUT_ALL = 0x1000000; // partner keeps the layout
constexpr uint32_t KX_TRANSFORM_KEEP_LAYOUT_SOURCE = 0x2000000;
constexpr uint32_t KX_TRANSFORM_KEEP_LAYOUT_TARGET = 0x4000000;
constexpr uint32_t KX_TRANSFORM_KEEP_LAYOUT_MASK = 0x7000000;
constexpr uint32_t KX_TRANSFORM_NO_DATA_MOVE = 0x10000000; // nothing has to move at all

// Start reasons beside those of kx_task_services.h.
constexpr uint32_t KX_TASK_REASON_TRANSFORM = 259; // transform request (write command 8)
constexpr uint32_t KX_TASK_REASON_RESUME = 264;    // resume from a task log
constexpr uint32_t KX_TASK_REASON_KEEP_KIND = 266; // copy link (write command 35)

// Pacing states (PaceState).
constexpr uint32_t KX_PACE_NONE = 0;
constexpr uint32_t KX_PACE_WAITING = 1;
constexpr uint32_t KX_PACE_DELAYED = 2;
constexpr uint32_t KX_PACE_DRIVER = 3;

// CopyLinkFlags bit 0: the copy link goes when the Copy completes.
constexpr uint32_t KX_COPY_LINK_REMOVE = 0x1;

// Sub-I/O buffers a region driver's child can hold: the embedded chunk and the chain.
constexpr uint32_t KX_TRANSFORM_CHUNK_CHAIN = 8;
constexpr uint32_t KX_TRANSFORM_XOR_LISTS = 16;

// ---------------------------------------------------------------------------------------
// The transform structure: the working state of one running task (one per pair; a Copy's
// source and target share it). Core memory only; the task log carries what must survive.

struct KX_TRANSFORM_STRUCT {
    uint64_t Position;     // next sector a region driver works on
    uint32_t ChunkSectors; // one sub-I/O of a region
    uint32_t ReadSectors;  // current read step of the move-data driver; 0 nothing to read
    uint32_t WriteSectors; // current write step; I/O size of the create and check drivers
    uint64_t ProtectRegionStart;
    uint32_t ProtectRegionSectorCount; // 0xFFFFFFFF: the whole device
    uint64_t NextRegionStart;
    uint32_t NextRegionSectors;
    uint32_t RowRegionSectors;
    uint32_t ProtectRegionSectorCompleted;
    uint32_t RegionFlags;   // TransformFlags when the region was chosen
    uint32_t CurrentStripe; // chunk counter inside a region
    uint32_t StripePeriodA;
    uint32_t StripePeriodB;
    uint32_t TargetMembers;   // partner's members per span; children of create and check
    uint32_t TargetCopies;    // copies per row of the mirror drivers
    uint32_t ZeroChildren;    // members x spans (Zero)
    uint32_t RegionStartTick; // housekeeping seconds when pacing of the region began
    uint32_t RegionEndTick;   // and when its driver returned
    uint32_t IoStartTick;     // 100 ms tick of the current move-data I/O
    uint32_t IoMaxTicks;
    uint32_t SourceRowSectors;
    uint32_t TargetRowSectors;
    uint32_t TargetParityStripe; // data sectors of one parity stripe of the partner, or 0
    uint32_t RowAlignment;
    uint32_t RegionSize;   // from KX_TaskRegionSectors; 0xFFFFFFFF when no data moves
    uint32_t ActiveBuffer; // buffer (0 or 1) the mirror create driver reads
    uint64_t LastSourceRow;
    uint64_t LastTargetRow;
    uint64_t RowShift;
    uint64_t RowShiftSectors;
    uint64_t TotalSectors; // the partner's capacity
    uint64_t RegionCount;
    uint64_t ZeroedSectors;
    uint64_t ZeroLimit;
    uint64_t CopyRangeStart;
    uint64_t CopyRangeSectors;
    uint32_t CopySourceHandle;
    uint32_t CopyTargetHandle;
    uint32_t CopyLinkFlags; // KX_COPY_LINK_
    uint32_t ZeroUnit;
    uint32_t ZeroUnitIndex;
    uint32_t ZeroSegmentIndex;
    uint32_t ZeroDataMembers;
    uint32_t CopySignatureDone;
    uint32_t RedundantTarget;
    uint32_t NewRegion; // region stepping chose a new region: a regional drain is due
    uint32_t Resumed;   // reloaded from a task log
    uint32_t CopyTailShort;
    uint32_t CopyTailFill;
    uint32_t CopyTailZeroed;
    uint32_t PaceState; // KX_PACE_
    uint32_t Kind;      // task kind at creation
    KX_IOC** Children;
    KX_CORE_LOGICAL_DEVICE* Partner;
    KX_SG_CHUNK XorLists[KX_TRANSFORM_XOR_LISTS];
    KX_SG_CHUNK ChunkChain[KX_TRANSFORM_CHUNK_CHAIN];
    KX_SG_CHUNK** ChildLists;
    uint32_t DriverStatus; // status the last region driver returned with
};

// ---------------------------------------------------------------------------------------
// Requests

// A member entry of the transform request record (the packet carries the 16-byte
// KX_MGMT_DEVICE_ID form).
typedef KX_CORE_DEVICE_ID KX_TRANSFORM_MEMBER;

constexpr uint32_t KX_TRANSFORM_FIRST_LIST_ENTRIES = 8;
constexpr uint32_t KX_TRANSFORM_REQUEST_QUERY = 0x100000; // compute the largest size only
constexpr uint32_t KX_TRANSFORM_REQUEST_AUTO_PROTECT = 0x1;

// Transform request record of write command 8 (and the size query, read 0x100C), built by
// KX_CopyTransformRequest from the packet and read by KX_CreateTransformRaidArray and
// KX_CalculateTransformMaxSize. Allocated with KX_TransformRequestSize(MemberCount): the
// fixed part holds the first member entry, MemberCount entries follow from Members[0].
// Packet offsets count from the start of the command packet.
struct KX_TRANSFORM_REQUEST {
    uint32_t Level;            // +32 target level code
    uint64_t DeviceId;         // +36 id of the source
    KX_DEVICE_HANDLE Device;   // +44 source handle (Internal) and route
    uint32_t Reserved0;        // 0
    uint8_t Option0;           // +48
    uint8_t Option1;           // +49
    uint16_t OptionWord;       // +50
    uint32_t MemberCount;      // +52 entries of Members
    uint32_t FirstListCount;   // +56
    uint32_t RequestFlags;     // +60 KX_TRANSFORM_REQUEST_
    uint64_t SizeMiB;          // +64; the query writes its answer here
    uint32_t first_count;      // +72 spans
    uint32_t second_count;     // +76 members per span
    uint32_t ProtectLevel;     // +80
    uint32_t PreferredElement; // +84
    uint32_t Priority;         // +88
    KX_TRANSFORM_MEMBER FirstList[KX_TRANSFORM_FIRST_LIST_ENTRIES]; // 16-byte entries from +92
    KX_TRANSFORM_MEMBER Members[1]; // 16-byte entries from +156; member j of span i at
                                    // i x second_count + j
};

// Packet offsets of the transform and copy requests.
constexpr uint32_t KX_TRANSFORM_PACKET_REQUEST = 32; // the request follows the command header
constexpr uint32_t KX_TRANSFORM_PACKET_FIRST_LIST = 92;
constexpr uint32_t KX_TRANSFORM_PACKET_MEMBERS = 156;
constexpr uint32_t KX_COPY_PACKET_SIZE = 88;

// Bytes of a transform request record with memberCount member entries.
constexpr uint32_t KX_TransformRequestSize(uint32_t memberCount)
{
    return static_cast<uint32_t>(sizeof(KX_TRANSFORM_REQUEST)) +
           memberCount * static_cast<uint32_t>(sizeof(KX_TRANSFORM_MEMBER));
}

// Fills the record from the packet of packetBytes received bytes; false when the packet is
// shorter than its fixed part or than the member entries it announces, or when the count
// exceeds maxMembers (the entries the record was allocated for).
bool KX_CopyTransformRequest(KX_TRANSFORM_REQUEST* record, const uint8_t* packet,
                             uint32_t packetBytes, uint32_t maxMembers);

// ---------------------------------------------------------------------------------------
// Events of the task machine

struct KX_TASK_EVENTS {
    uint16_t Started;
    uint16_t Completed;
    uint16_t Failed;
    uint16_t Paused;
    uint16_t Shutdown;
    uint16_t Removed;
};

constexpr uint16_t KX_EVENT_TASK_FAILED_MEDIUM_TRANSFORM = 1153; // region ended with 37 or 80
constexpr uint16_t KX_EVENT_TASK_FAILED_MEDIUM_RESTORE = 1137;
constexpr uint16_t KX_EVENT_TASK_CHANGED = 1155;       // after completed (not Create), removed
constexpr uint16_t KX_EVENT_RESTORE_SPARE_GONE = 1152; // Restore removed with its spare
constexpr uint16_t KX_EVENT_SCAN_PAUSED = 1154;
constexpr uint16_t KX_EVENT_CHECK_STARTED_SETUP = 1141;
constexpr uint16_t KX_EVENT_RESTORE_SPARE_CHOSEN = 1139;

// Events of a kind; all zero for a kind that posts none (Flush Bitmap).
KX_TASK_EVENTS KX_TaskEvents(uint32_t kind);
// The text printed at start for a kind (" Transform \n", ...).
const char* KX_TaskKindText(uint32_t kind);

// ---------------------------------------------------------------------------------------
// Task machine (KX_TransformLogicalDevice)

constexpr uint32_t KX_TRANSFORM_STATE_GRANTED = 2;
constexpr uint32_t KX_TRANSFORM_STATE_SELECT = 3;
constexpr uint32_t KX_TRANSFORM_STATE_ALLOC_BUFFER_DONE = 4; // KX_CORE_STATE_ALLOC_BUFFER_DONE
constexpr uint32_t KX_TRANSFORM_STATE_DRAINED = 24;
constexpr uint32_t KX_TRANSFORM_STATE_PACE = 25;
constexpr uint32_t KX_TRANSFORM_STATE_DISK_LOG = 27;
constexpr uint32_t KX_TRANSFORM_STATE_DRAIN = 28;
constexpr uint32_t KX_TRANSFORM_STATE_DRIVER_DONE = 29; // region drivers come back here
constexpr uint32_t KX_TRANSFORM_STATE_MEMORY_LOG = 30;
constexpr uint32_t KX_TRANSFORM_STATE_BETWEEN = 31;
constexpr uint32_t KX_TRANSFORM_STATE_DRIVER = 90;
constexpr uint32_t KX_TRANSFORM_STATE_DONE = 220; // KX_TransformLogicalDevice_STATE_DONE
constexpr uint32_t KX_TRANSFORM_STATE_END_UPDATE = 215;
constexpr uint32_t KX_TRANSFORM_STATE_END_LOG = 293;
constexpr uint32_t KX_TRANSFORM_STATE_END_DRAIN = 216;
constexpr uint32_t KX_TRANSFORM_STATE_END_FLUSH = 258;
constexpr uint32_t KX_TRANSFORM_STATE_END_TOUCHED = 314;
constexpr uint32_t KX_TRANSFORM_STATE_END_PAIR = 217;
constexpr uint32_t KX_TRANSFORM_STATE_END_COPY = 287;
constexpr uint32_t KX_TRANSFORM_STATE_END_CONFIG = 219;
constexpr uint32_t KX_TRANSFORM_STATE_END = 218;

void KX_TransformLogicalDevice(KX_IOC* ioc);
// 1, 63 when the device or its partner is missing, 48 when no memory.
uint32_t KX_CreateTransformStruct(KX_CORE_LOGICAL_DEVICE* device);
bool KX_TransformAtEnd(KX_IOC* ioc);
// Pause between regions of a non-NVMe array, in ms.
uint32_t KX_PriorityDelay(uint32_t priority);
// Pause between regions of an NVMe array with runningTasks tasks running, in ms.
uint32_t KX_NvmeTaskDelay(uint32_t runningTasks);
// Writes the persistent task log of the task IOC's device; continues the IOC at once.
void KX_TransformMemoryLogNextRegion(KX_IOC* ioc);
// Writes the on-disk task-log sector (or zeroes it with KX_IOC_FLAG3_CLEAR_TASK_RECORD)
// through one child; the child's status becomes the IOC's, then the IOC's callback runs.
void KX_TransformDiskLogNextRegion(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Task start

// KX_TransformDevice, KX_SetupTransform and KX_StartTransform are declared with the task
// services.

// ---------------------------------------------------------------------------------------
// Geometry (the pure capacity rules are declared with the task services)

void KX_SetupTransformGeometry(KX_CORE_LOGICAL_DEVICE* device);
void KX_InitProtectRegion(KX_CORE_LOGICAL_DEVICE* device);
// The same with the partner given: the array scan sets itself up against itself without
// publishing a partner the NVMe fast path would read on other processors.
void KX_InitProtectRegionWith(KX_CORE_LOGICAL_DEVICE* device, KX_CORE_LOGICAL_DEVICE* partner);
void KX_SplitRegionIntoChunks(KX_TRANSFORM_STRUCT* transform, uint32_t targetLevel, uint32_t is4K);
// Resume: takes the task's saved position and region state from the device's persistent task
// log into its transform structure.
void KX_LoadTransformFromTaskLog(KX_CORE_LOGICAL_DEVICE* device);

// ---------------------------------------------------------------------------------------
// Task end and pair release

void KX_TransformUpdateDriver(uint32_t handle, uint32_t status);
void KX_RemoveTransformUpdateDriver(KX_IOC* ioc);
// Delayed form: restores the callback saved before the delay, then removes.
void KX_TransformRemoveCallback(KX_IOC* ioc);
// KX_FreeTransformPair (handle) for the IOC's device, then the IOC goes to the ready queue.
void KX_TransformFailCleanup(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Entry points of the other task parts the engine calls

// Region drivers: called with the task IOC in state KX_TRANSFORM_STATE_DRIVER_DONE; each
// saves that state and callback and returns through them with a status in the IOC.
void KX_Raid5NextRegion(KX_IOC* ioc);
void KX_CreateRaid10NextRegion(KX_IOC* ioc);
void KX_CheckNextRegion(KX_IOC* ioc);
void KX_ZeroNextRegion(KX_IOC* ioc);
void KX_MoveDataNextRegion(KX_IOC* ioc);
// False when no memory for the zero block could be had: the buffers are left as they were.
bool KX_ZeroFillIocBuffers(KX_IOC* ioc);

// Region stepping: sets NextRegionStart, NextRegionSectors, ProtectRegionStart, NewRegion
// and, at the end of the device, KX_TASK_CONTROL_AT_END. No result.
void KX_TransformNextRegion(KX_IOC* ioc);
// Restores the caller's stage a task machine saved at its entry and runs it through the
// ready queue.
void KX_ResumeTaskCaller(KX_IOC* ioc);
// Installs the regional routes and schedules the IOC (in the state its caller set) once no
// request in flight overlaps the region.
void KX_StartRegionDrain(KX_IOC* ioc);
// The common end of the regional drains, once routes, count and drain block are in place:
// counts the NVMe fast path's requests in flight, and schedules the IOC when nothing is.
void KX_FinishRegionDrainStart(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint32_t handle);
// Sends the requests held for the previous region again.
void KX_ResumeHeldRegionIo(KX_IOC* ioc);

// Regional drain exit routes (the start routes are declared with the task services).
void KX_DrainRegionExitDriver(KX_IOC* ioc);
void KX_DrainRegionExitDriverNVMe(KX_IOC* ioc);
// Points the handle's routes at the Region hold and drain-exit forms (and the NVMe slots
// too on an NVMe array).
void KX_RouteThroughRegionHold(uint32_t handle);

// Clears the touched maps of the IOC's device, its partner and its Copy link device, then
// schedules the IOC in the state its caller set.
void KX_ClearTouchedMapsOfTransform(KX_IOC* ioc);
// Ends the task of a device that has no running task IOC.
void KX_EndTask(KX_IOC* ioc);

// The task-log records and their stack (KX_GetTaskLog, KX_ValidateTaskLog, ...) are declared
// in kx_task_log.h.
