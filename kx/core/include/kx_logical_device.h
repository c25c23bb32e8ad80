// The core's record of one array: level, state, geometry, identity, task state, route
// slots and queues, with its member elements, parents and spares in the same allocation.
// Records live in KX_LogicalDevices, indexed by handle (1..255).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_device_id.h"
#include "kx_runtime_services.h"

struct KX_IOC;
struct KX_TASK_LOG;
struct KX_TRANSFORM_STRUCT;
struct KX_NVME_STRIPE_BUCKET;

// Level codes (base_type). 7160 is not a level.
constexpr uint32_t KX_LEVEL_PARITY = 7157; // 1 member per span: striping; 3+: RAID5 / RAID50
constexpr uint32_t KX_LEVEL_MIRROR = 7158; // 1 member per span: striping; 2+: RAID1 / RAID10
constexpr uint32_t KX_LEVEL_VOLUME = 7159; // elements joined end to end
constexpr uint32_t KX_LEVEL_LEGACY = 7161; // one disk passed through

constexpr uint32_t KX_RAID_CLASS_PARITY = 11248;
constexpr uint32_t KX_RAID_CLASS_MIRROR = 11249;
constexpr uint32_t KX_RAID_CLASS_NONE = 11250;

constexpr uint32_t KX_LD_STATE_NORMAL = 0x200;
constexpr uint32_t KX_LD_STATE_CRITICAL = 0x201; // degraded, data still complete
constexpr uint32_t KX_LD_STATE_OFFLINE = 0x202;  // data lost or members missing

// Task kinds (TaskKind, SavedTaskKind).
constexpr uint32_t KX_TASK_NOT_ACTIVE = 0;
constexpr uint32_t KX_TASK_TRANSFORM = 0x5354;
constexpr uint32_t KX_TASK_CREATE = 0x5355;
constexpr uint32_t KX_TASK_CHECK = 0x5356;
constexpr uint32_t KX_TASK_COPY = 0x5357;
constexpr uint32_t KX_TASK_RESTORE = 0x5358;
constexpr uint32_t KX_TASK_CHECK_BITMAP = 0x5359;
constexpr uint32_t KX_TASK_FLUSH_BITMAP = 0x535A;
constexpr uint32_t KX_TASK_ZERO = 0x535B;

// Task statuses (TaskStatus) and the activity word (Activity).
constexpr uint32_t KX_TASK_STATUS_RUNNING = 0xA1A1;
constexpr uint32_t KX_TASK_STATUS_PAUSED = 0xA1A2;
constexpr uint32_t KX_TASK_STATUS_SHUTDOWN = 0xA1A3;
constexpr uint32_t KX_TASK_STATUS_FAILED = 0xA1A4;
constexpr uint32_t KX_TASK_STATUS_STOPPED = 0xA1A5;
constexpr uint32_t KX_TASK_STATUS_COMPLETED = 0xA1A6;
constexpr uint32_t KX_TASK_STATUS_NOT_COMPLETED = 0xA1A7;
constexpr uint32_t KX_TASK_STATUS_REMOVED = 0xA1A8;
constexpr uint32_t KX_TASK_STATUS_SCANNING = 0xA1A9;

// Element Flags: state bits in the low half, marks in the high half.
constexpr uint32_t KX_ELEMENT_FAILED = 0x10;
constexpr uint32_t KX_ELEMENT_OFFLINE = 0x20;
constexpr uint32_t KX_ELEMENT_FAILED_TRANSIENT = 0x4000; // failed, not permanent
constexpr uint32_t KX_ELEMENT_UPDATED = 0x8000;
constexpr uint32_t KX_ELEMENT_UNUSABLE_HEALTH = 0xC030;
constexpr uint32_t KX_ELEMENT_UNUSABLE_MAP = 0x4030;
constexpr uint32_t KX_ELEMENT_UNWRITABLE_MIRROR = 0x4010;
constexpr uint32_t KX_ELEMENT_MARK_SHARED = 0x10000;      // disk shared with another device
constexpr uint32_t KX_ELEMENT_MARK_EXTENT_HELD = 0x20000; // set by transform creation
constexpr uint32_t KX_ELEMENT_MARK_EXTENT_SHORT = 0x80000;
constexpr uint32_t KX_ELEMENT_MARK_MASK = 0xFFFF0000;

// TaskControl bits.
constexpr uint32_t KX_TASK_CONTROL_DRAINING = 0x1;
constexpr uint32_t KX_TASK_CONTROL_DRAINED = 0x2;
constexpr uint32_t KX_TASK_CONTROL_REGION_DRAINED = 0x4;
constexpr uint32_t KX_TASK_CONTROL_REGION_STATE_A = 0x10;
constexpr uint32_t KX_TASK_CONTROL_REGION_STATE_B = 0x20;
constexpr uint32_t KX_TASK_CONTROL_PAUSE = 0x40;
constexpr uint32_t KX_TASK_CONTROL_ALL_TO_PARTNER = 0x80;
constexpr uint32_t KX_TASK_CONTROL_PARTNER_LINKED = 0x100;
constexpr uint32_t KX_TASK_CONTROL_SHUTDOWN = 0x400;
constexpr uint32_t KX_TASK_CONTROL_SHUTDOWN_KEEP_LOG = 0x4400;
constexpr uint32_t KX_TASK_CONTROL_RESUME_FROM_LOG = 0x800;
constexpr uint32_t KX_TASK_CONTROL_REMOVE = 0x1000;
constexpr uint32_t KX_TASK_CONTROL_REGION_RUNNING = 0x2000;
constexpr uint32_t KX_TASK_CONTROL_IN_DELAY = 0x8000;
constexpr uint32_t KX_TASK_CONTROL_RESTORE_REMOVED = 0x10000;
constexpr uint32_t KX_TASK_CONTROL_SCAN_PAUSED = 0x20000;
constexpr uint32_t KX_TASK_CONTROL_FULL_ELEMENT_FLAGS = 0x10000000;

// UpdateMarks bits.
constexpr uint32_t KX_UPDATE_MARK_SELECTED = 0x8000;
constexpr uint32_t KX_UPDATE_MARK_HELD_VERSION = 0x4000;

// Options bits.
constexpr uint32_t KX_OPTION_BITMAP_VALID = 0x1;
constexpr uint32_t KX_OPTION_BITMAP_DIRTY = 0x4;
constexpr uint32_t KX_OPTION_NOT_INITIALISED = 0x10;
constexpr uint32_t KX_OPTION_RECONSTRUCT_WRITES = 0x100;
constexpr uint32_t KX_OPTION_HIDDEN = 0x200;
constexpr uint32_t KX_OPTION_NO_SCAN = 0x400;

// TransformFlags bits read by routing and the task engine.
constexpr uint32_t KX_TRANSFORM_FORWARD = 0x1;
constexpr uint32_t KX_TRANSFORM_BACKWARD = 0x2;
constexpr uint32_t KX_TRANSFORM_BY_ROWS = 0x100;

// Limits of the variable arrays.
constexpr uint32_t KX_MAX_SPANS = 256;
constexpr uint32_t KX_MAX_MEMBERS = 64;
constexpr uint32_t KX_MAX_PARENTS = 16;
constexpr uint32_t KX_MAX_SPARES = 256;
constexpr uint32_t KX_LOGICAL_DEVICE_SLOTS = 256; // handles 1..255; slot 0 is never used

// Last state event posted for a device.
constexpr uint32_t KX_EVENT_DEVICE_CRITICAL = 1015;
constexpr uint32_t KX_EVENT_DEVICE_OFFLINE = 1016;

// One member extent of a logical device.
struct KX_CORE_LOGICAL_ELEMENT {
    KX_CORE_DEVICE_ID Disk; // the null id when the slot is empty
    uint64_t ExtentStart;
    uint64_t ExtentSectors;
    uint64_t DataStart; // ExtentStart plus the reserved head (10 MiB, or 1 MiB)
    uint64_t DataSectors;
    uint32_t Flags;       // KX_ELEMENT_ state bits and marks
    uint32_t Reserved[3]; // read from the configuration record, written back as 0
};

// Route slots (installed per level by the route table): the start routines take a
// request; the mappers and selectors answer for one child.
typedef void (*KX_LD_START_ROUTINE)(KX_IOC* ioc);
typedef uint32_t (*KX_LD_MAP_ROUTINE)(KX_IOC* ioc);

struct KX_IOC_QUEUE {
    KX_IOC* pHead;
    KX_IOC* pTail;
};

struct KX_CORE_LOGICAL_DEVICE {
    uint32_t State;
    uint32_t base_type; // level code
    uint32_t TaskKind;
    uint32_t SavedTaskKind;
    uint32_t TaskStatus;
    uint32_t Activity; // running or scanning marker; never stored
    KX_CORE_DEVICE_ID ReservedId1;
    KX_CORE_DEVICE_ID Id; // DeviceHandle.Internal is the handle
    KX_CORE_DEVICE_ID ReservedId2;
    KX_CORE_DEVICE_ID PacketSourceId; // reader that built the device from a packet
    KX_DEVICE_HANDLE ReservedHandle;
    uint32_t Reserved0;
    uint64_t Capacity; // usable sectors
    uint64_t ProtectFirstSector;
    uint64_t TaskPosition;
    uint64_t CreationGeneration;
    uint64_t CopyRange[2]; // first sector and length of a Copy task's range
    uint64_t SourceId;     // DeviceID of the source of a transform or copy pair
    uint64_t TargetId;     // DeviceID of the destination of the pair
    uint32_t ElementCount;
    uint32_t first_count;  // spans (rows)
    uint32_t second_count; // members per span (columns)
    uint32_t ParentCount;
    uint32_t TransformFlags;
    uint32_t ProtectSectorCount;
    uint32_t CachePolicy; // flag bits the mappers OR into every member I/O
    uint32_t TaskControl; // KX_TASK_CONTROL_
    uint32_t UpdateMarks; // KX_UPDATE_MARK_
    uint32_t StartedIo;
    uint32_t RegionStartedIo;
    uint32_t HoldCount;
    uint32_t Reserved1[2];
    uint32_t SpareCount;
    uint32_t ParentCapacity;
    uint32_t SpareCapacity;
    uint32_t Progress; // 1/100000
    uint64_t BitmapRegionSectors;
    uint32_t Options; // KX_OPTION_
    uint32_t BitmapBytes;
    uint32_t TaskCounter;
    uint32_t DistributedSpares;
    uint32_t PreferredElement; // 0 none, k: column k - 1
    uint32_t Priority;         // 0..100
    uint32_t Reserved2;        // carried to and from the configuration record
    uint32_t RequestsThisSecond;
    uint32_t RequestsLastSecond;
    uint32_t CopyTargetHandle; // copy parameters of a linked copy pair
    uint32_t CopyRequestFlags;
    uint32_t FlushTick;
    uint32_t LastStateEvent; // KX_EVENT_DEVICE_CRITICAL, KX_EVENT_DEVICE_OFFLINE or 0
    uint32_t LastStateEventTick;
    uint32_t RaidClass;
    uint8_t LegacyAddress[3];
    uint8_t SectorIs4K; // a 64 KiB unit is 16 sectors when set, else 128
    uint8_t* Bitmap;
    // Numbers of the bitmap images copied out for writing: the latest copied, the latest that
    // reached the disk and the latest whose write failed (0: none). The disk lags behind memory
    // while a failed image is newer than every written one.
    uint32_t BitmapImagesCopied;
    uint32_t BitmapImageWritten;
    uint32_t BitmapImageFailed;
    KX_LD_START_ROUTINE PairedStartIo;
    KX_LD_START_ROUTINE StartIo;
    KX_LD_MAP_ROUTINE MapIo;
    KX_LD_MAP_ROUTINE LevelMapIo;
    KX_LD_MAP_ROUTINE SelectGroup;
    KX_IOC_QUEUE HoldQueue;
    void* Reserved3;
    KX_IOC_QUEUE RawCommandQueue; // flush requests; the head is being served
    uint64_t DrainRegionStart;
    uint32_t DrainRegionSectors;
    KX_TRANSFORM_STRUCT* TransformStruct;
    KX_IOC* drainIoc;
    KX_IOC* ShutdownIoc;
    void* Reserved4;
    KX_TASK_LOG* TaskLog;
    KX_CORE_LOGICAL_DEVICE* Partner;       // other device of a transform pair
    KX_CORE_LOGICAL_DEVICE* CopyPartner;   // other device of a Copy pair
    KX_CORE_LOGICAL_DEVICE* HeldDevice;    // conflicting version held beside it
    KX_CORE_LOGICAL_ELEMENT** SpanMembers; // first_count row pointers
    KX_CORE_DEVICE_ID* Parents;            // ParentCapacity entries
    KX_CORE_DEVICE_ID* Spares;             // SpareCapacity entries
    char Label[32];
    uint64_t LastWriteEnd;
    uint64_t Reserved5; // used by the task engine
    uint32_t ScanProgress;
    uint64_t ArrayScanStart;
    uint32_t Reserved6;
    uint32_t OneShotFailure; // 1: the next request fails once with KX_STATUS_ONE_SHOT
    uint32_t ScanPasses;
    KX_NVME_STRIPE_BUCKET* NvmeStripeLocks;
};

extern KX_CORE_LOGICAL_DEVICE* KX_LogicalDevices[KX_LOGICAL_DEVICE_SLOTS];
// Devices the packet parser builds in its partner pass, all in one allocation.
extern KX_CORE_LOGICAL_DEVICE* KX_PacketLogicalDevices[KX_LOGICAL_DEVICE_SLOTS];

// Activity as the array scan sets it and the NVMe fast path reads it, on other processors
// and outside any lock the scan takes.
inline uint32_t KX_LoadActivity(const KX_CORE_LOGICAL_DEVICE* device)
{
    return __atomic_load_n(&device->Activity, __ATOMIC_ACQUIRE);
}

inline void KX_StoreActivity(KX_CORE_LOGICAL_DEVICE* device, uint32_t activity)
{
    __atomic_store_n(&device->Activity, activity, __ATOMIC_RELEASE);
}

// Element at (span, column); both must be inside the device's geometry.
inline KX_CORE_LOGICAL_ELEMENT* KX_Element(const KX_CORE_LOGICAL_DEVICE* device, uint32_t span,
                                           uint32_t column)
{
    return &device->SpanMembers[span][column];
}

// Parity and mirror devices can rebuild what one member loses.
inline bool KX_IsRedundantClass(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->RaidClass == KX_RAID_CLASS_PARITY || device->RaidClass == KX_RAID_CLASS_MIRROR;
}

inline bool KX_SameHandle(const KX_CORE_DEVICE_ID& a, const KX_CORE_DEVICE_ID& b)
{
    return a.DeviceHandle.Internal == b.DeviceHandle.Internal &&
           a.DeviceHandle.Route == b.DeviceHandle.Route;
}

// Allocation and layout.
KX_CORE_LOGICAL_DEVICE* KX_AllocLogicalDevice(uint32_t spans, uint32_t members, uint32_t parents,
                                              uint32_t spares);
uint32_t KX_LogicalDeviceSize(uint32_t spans, uint32_t members, uint32_t parents, uint32_t spares);
void KX_SetupElementArrays(KX_CORE_LOGICAL_DEVICE* device, void* variableArea, uint32_t spans,
                           uint32_t members, uint32_t parents, uint32_t spares);
void KX_FreeLogicalDeviceInstance(KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_ParentCapacityFor(uint32_t parents);
uint32_t KX_SpareCapacityFor(uint32_t spares);

// Level classes (the level and health predicates are declared with the services).
void KX_SetRaidClass(KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_GetRaidClass(uint32_t level, uint32_t membersPerSpan);

// Sizes of a device's image in a configuration packet.
uint32_t KX_LogicalDeviceConfigSize(const KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_ConfigSize(uint32_t compact, uint32_t is4K);

// Memory the records of a packet read from a ring or NV copy need. bytesRead bounds every
// walk: a damaged header never leads a read past what was read.
uint32_t KX_CalculateInMemoryConfigPacketSize(const void* packet, uint32_t bytesRead,
                                              uint32_t* physicalBytes, uint32_t* logicalBytes,
                                              uint32_t* physicalCount, uint32_t* logicalCount);

struct KX_CORE_PHYSICAL_DEVICE;
// Ring sector where the disk's next configuration packet of packetBytes goes.
uint32_t KX_NextConfigPacketOffset(const KX_CORE_PHYSICAL_DEVICE* disk, uint32_t packetBytes);

void KX_PrintLogicalDevice(const KX_CORE_LOGICAL_DEVICE* device);
