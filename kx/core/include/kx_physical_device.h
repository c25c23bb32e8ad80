// The core's record of one disk, the lists that hold the records, the free-space work
// record of one disk and the change list handed to the management application.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_config_services.h"
#include "kx_device_id.h"
#include "kx_runtime_services.h"

struct KX_CORE_LOGICAL_DEVICE;

// Type: what the disk readers found on the disk.
constexpr uint32_t KX_PD_TYPE_INITIALIZE = 4608; // member disk with valid metadata
constexpr uint32_t KX_PD_TYPE_CORE = 4609;       // the host's own record in a packet
constexpr uint32_t KX_PD_TYPE_UNKNOWN = 4610;    // no valid metadata
constexpr uint32_t KX_PD_TYPE_LEGACY = 4611;     // foreign partition table

constexpr uint32_t KX_PD_STATE_ONLINE = 0x3000;
constexpr uint32_t KX_PD_STATE_OFFLINE = 0x3001;
constexpr uint32_t KX_PD_STATE_SMART_ERROR = 0x3002;
constexpr uint32_t KX_PD_STATE_REPORTED = 0x3004; // as the controller's report gives it

constexpr uint32_t KX_PD_REPORT_PRESENT = 8192;
constexpr uint32_t KX_PD_SPARE_GLOBAL = 0x100;

// ConfigFlags: marks of the configuration reader.
constexpr uint32_t KX_PD_CONFIG_BAD_COMMIT = 0x1;
constexpr uint32_t KX_PD_CONFIG_GOOD_COMMIT = 0x2;
constexpr uint32_t KX_PD_CONFIG_OLDER_GENERATION = 0x4;
constexpr uint32_t KX_PD_CONFIG_CURRENT = 0x8;
constexpr uint32_t KX_PD_CONFIG_CHECKSUM_DIFFERS = 0x10;
constexpr uint32_t KX_PD_CONFIG_CHECKSUM_SAME = 0x20;
constexpr uint32_t KX_PD_CONFIG_DUPLICATE_ID = 0x80;

// Flags.
constexpr uint32_t KX_PD_FLAG_SELECTED = 0x8000; // present in the last bus scan
constexpr uint32_t KX_PD_FLAG_FOREIGN_COMMIT = 0x1002;

// Features: the drive flags of the controller's report.
constexpr uint32_t KX_PD_FEATURE_KEEP_WRITE_CACHE = 0x4000000;
constexpr uint32_t KX_PD_FEATURE_NVME = 0x200000; // an NVMe drive

// The report's attribute word is the drive's rotation rate (1: not rotating) and its attribute
// byte the drive's TRIM support: bit 0 TRIM, bit 1 deterministic reads after it, bit 2 zeroes.
constexpr uint16_t KX_PD_ROTATION_NONE = 1;
constexpr uint8_t KX_PD_TRIM_SUPPORTED = 0x1;

// Events about global spares: controller number, port number.
constexpr uint16_t KX_EVENT_GLOBAL_SPARE_ASSIGNED = 1132;
constexpr uint16_t KX_EVENT_GLOBAL_SPARE_UNASSIGNED = 1133;

struct KX_CORE_PHYSICAL_DEVICE {
    KX_CORE_PHYSICAL_DEVICE* Next;
    KX_CORE_DEVICE_ID Id;             // DeviceID from the metadata sector; handle and route
    KX_CORE_DEVICE_ID FormerIdentity; // identity before a lost duplicate-id contest
    uint32_t Type;                    // KX_PD_TYPE_, 0 before the disk is read
    uint32_t ReportState;             // presence word of the controller's report
    uint32_t State;                   // KX_PD_STATE_, or 0x3004 as reported; 0 before it is read
    uint16_t ReportAttribute;
    uint8_t ReportAttributeByte;
    uint8_t Is4K;
    uint32_t SpareFlags;                 // KX_PD_SPARE_GLOBAL; kept in the metadata sector
    uint32_t PreviousConfigPacketOffset; // ring sector of the disk's latest packet
    uint32_t ConfigPacketSize;           // bytes of that packet
    uint32_t Reserved;
    uint32_t ConfigFlags; // KX_PD_CONFIG_
    uint32_t Flags;       // KX_PD_FLAG_
    uint64_t Capacity;    // usable sectors
    uint64_t CommitCount;
    uint64_t CommitGeneration;
    uint64_t CommitSerialNumber;
    uint64_t ReadCommittedChecksum;
    uint64_t BootRecordChecksum;
    uint8_t ReportWords[32];
    uint32_t DiskFlags;
    uint32_t Features;
    uint8_t DiskWriteCacheFlag; // write-cache setting in the low 3 bits
    // Text block from the report.
    char Model[40];
    char SerialNumber[20];
    char ControllerDigit;
    char PortDigit;
    char PortRole; // 'M' or 'S'
    uint8_t PortByte;
    char FirmwareRevision[8];
    // Carried after the text block.
    uint8_t DriveIdentity[8];
    uint8_t DriveByte;
};

// Current list, and the list a rescan builds beside it; lookups walk at most the count.
extern KX_CORE_PHYSICAL_DEVICE* KX_PhysicalDevices;
extern uint16_t KX_PhysicalDeviceCount;
extern KX_CORE_PHYSICAL_DEVICE* KX_RescanPhysicalDevices;
extern uint16_t KX_RescanPhysicalDeviceCount;
// Records saved from the first configuration read; the change functions compare with it.
extern KX_CORE_PHYSICAL_DEVICE* KX_SavedDiskRecords;
// Disk change level of the last configuration read: 1 to 4, 5 when nothing changed.
extern uint32_t KX_DeviceChangeLevel;
constexpr uint32_t KX_DEVICE_CHANGE_NONE = 5;

struct KX_EXTENT {
    uint64_t Start;
    uint64_t Sectors;
};

// Work record of one free-space measurement, owned by the caller.
struct KX_DISK_FREE_SPACE {
    uint64_t Capacity;    // 0: take it from the disk's record
    uint64_t TotalFree;   // rounded down to 1 MiB
    uint64_t LargestFree; // rounded down to 1 MiB
    uint32_t UsedCapacity;
    uint32_t FreeCapacity;
    uint32_t UsedCount;
    uint32_t FreeCount;
    uint32_t Measured;
    KX_CORE_DEVICE_ID Disk;
    KX_EXTENT* UsedExtents; // grown from KX_MALLOC; the caller frees what is there at the end
    KX_EXTENT* FreeExtents;
    // Set when a used extent could not be recorded at all: nothing is then reported free.
    uint32_t UsedIncomplete;
};

// Slots an extent array grows by when it is full.
constexpr uint32_t KX_EXTENT_GROWTH = 16;

// The change list crosses the management boundary: byte-exact, little-endian.
#pragma pack(push, 1)
// One changed disk, in the layout of a packet's disk record; unnamed bytes are 0.
struct KX_CHANGE_LIST_RECORD {
    uint32_t Kind; // 9660
    uint64_t DeviceID;
    uint16_t Internal;
    uint16_t Route;
    uint8_t IdFlags; // bit 0 only
    uint8_t IdSubFlags;
    uint16_t Zero0;
    uint16_t FormerInternal;
    uint16_t FormerRoute;
    uint32_t Zero1;
    uint64_t Capacity;
    uint32_t Type;
    uint32_t ReportState;
    uint32_t Zero2;
    uint32_t SpareFlags;
    uint8_t Zero3[204];
};

struct KX_CHANGE_LIST {
    uint32_t TotalBytes; // sizeof(KX_CHANGE_LIST) + 256 x (missing + new + moved)
    uint32_t MissingCount;
    uint32_t NewCount;
    uint32_t MovedCount;
    KX_CHANGE_LIST_RECORD Records[1]; // missing, then new, then moved
};
#pragma pack(pop)

static_assert(sizeof(KX_CHANGE_LIST_RECORD) == 256);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, DeviceID) == 4);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, Internal) == 12);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, Route) == 14);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, IdFlags) == 16);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, IdSubFlags) == 17);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, Zero0) == 18);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, FormerInternal) == 20);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, FormerRoute) == 22);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, Zero1) == 24);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, Capacity) == 28);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, Type) == 36);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, ReportState) == 40);
static_assert(offsetof(KX_CHANGE_LIST_RECORD, SpareFlags) == 48);
static_assert(offsetof(KX_CHANGE_LIST, MissingCount) == 4);
static_assert(offsetof(KX_CHANGE_LIST, NewCount) == 8);
static_assert(offsetof(KX_CHANGE_LIST, MovedCount) == 12);
static_assert(offsetof(KX_CHANGE_LIST, Records) == 16);
static_assert(sizeof(KX_CHANGE_LIST) == 272);

inline uint32_t KX_ChangeListBytes(uint32_t changes)
{
    return static_cast<uint32_t>(sizeof(KX_CHANGE_LIST)) +
           changes * static_cast<uint32_t>(sizeof(KX_CHANGE_LIST_RECORD));
}

// Lookups.
KX_CORE_PHYSICAL_DEVICE* KX_FindPhysicalDeviceById(uint64_t deviceId);
KX_DEVICE_HANDLE KX_PhysicalHandleById(uint64_t deviceId); // both halves 0 when none
// Whether the drive's volatile write cache is on, as set or as the drive reports it: what it
// has written may still be in that cache.
bool KX_DriveCachesWrites(const KX_CORE_PHYSICAL_DEVICE* disk);
// The member drives a flush of `device`'s data to the media must reach, one a call: the next
// present drive, from element `*next` on (which the call moves past it), that may hold writes
// in a volatile cache: a SATA drive with its cache on, any NVMe drive. With `partner`, the
// elements of the device's transform partner follow its own. Null once none is left.
const KX_CORE_PHYSICAL_DEVICE* KX_NextMemberDriveToFlush(const KX_CORE_LOGICAL_DEVICE* device,
                                                         bool partner, uint32_t* next);
uint32_t KX_IsPhysicalDevice4K(const KX_CORE_DEVICE_ID* id);
uint32_t KX_CountPhysicalDevicesOfType(uint32_t type);
bool KX_SameDeviceId(const KX_CORE_DEVICE_ID* a, const KX_CORE_DEVICE_ID* b);

// Global spares.
void KX_CountFlaggedPhysicalDevices();
uint32_t KX_AssignGlobalSpare(uint64_t deviceId);
uint32_t KX_UnassignGlobalSpare(uint64_t deviceId);
uint32_t KX_AnyDeviceSmartError(const KX_CORE_DEVICE_ID* ids, uint32_t count);

// Request checks.
uint32_t KX_RequestHasDuplicateMember(const KX_CORE_DEVICE_ID* members, uint32_t count);
// A split of members off the mirror named by device: the split-off array's spans and
// members per span, and the disks to split off.
uint32_t KX_CheckMirrorSplitRequest(const KX_CORE_DEVICE_ID* device, uint32_t diskCount,
                                    uint32_t spans, uint32_t membersPerSpan,
                                    const KX_CORE_DEVICE_ID* disks);

// Free space of one disk (the used extents: KX_CollectUsedSpace).
void KX_ComputeFreeExtents(KX_DISK_FREE_SPACE* space);
void KX_SumFreeSpace(KX_DISK_FREE_SPACE* space);
void KX_AddUsedExtent(KX_DISK_FREE_SPACE* space, uint64_t start, uint64_t sectors);
void KX_AddFreeExtent(KX_DISK_FREE_SPACE* space, uint64_t start, uint64_t sectors);

// Disks that vanished, appeared or moved since the configuration was first read.
uint32_t KX_CountPhysicalDeviceChanges();
// Fills a buffer of bufferBytes (zeroing all of it first); answers the bytes of the list,
// 0 when the buffer is too small for it.
uint32_t KX_BuildChangePhysicalDeviceList(KX_CHANGE_LIST* list, uint32_t bufferBytes);
void KX_ReportPhysicalDeviceChanges();
