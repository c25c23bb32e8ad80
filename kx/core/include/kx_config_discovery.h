// Finding the arrays: the bus scan and its exchanges with the controller layers, the disk
// readers, reading the configuration and building arrays from its packets, configuration
// conflict resolution, element and space validation, disk initialisation and the
// write-cache policy, and the start-up, rescan and shutdown sequences with their
// all-devices operations.
#pragma once

#include <cstdint>
#include <cstring>

#include "kx_config_format.h"
#include "kx_config_services.h"
#include "kx_device_id.h"
#include "kx_ioc.h"
#include "kx_mgmt_format.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_CORE_PHYSICAL_DEVICE;

// A zeroed operation record of the caller's machine, stacked on the request's record. With
// no memory the request completes with 48 at once and the result is null.
template <typename RECORD>
inline RECORD* KX_PushOperationRecord(KX_IOC* ioc)
{
    RECORD* record = static_cast<RECORD*>(KX_MALLOC(sizeof(RECORD)));
    if (record == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->Callback(ioc);
        return nullptr;
    }
    std::memset(record, 0, sizeof(*record));
    record->PreviousRecord = ioc->pOperationRecord;
    ioc->pOperationRecord = record;
    return record;
}

// Takes the machine's record off the request and frees it; the request goes back to the
// caller's stage with `status`, scheduled.
template <typename RECORD>
inline void KX_PopOperationRecord(KX_IOC* ioc, RECORD* record, uint32_t status)
{
    ioc->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    ioc->Status = status;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

// ---------------------------------------------------------------------------------------
// Bus scan and controller-layer exchanges

// Management channel of a bus's controller layer: device 0xFFFF, route word = bus number.
// One command packet to a bus: 16 KiB.
constexpr uint32_t KX_BUS_PACKET_BYTES = 0x4000;
// The read command a caller hands to KX_ReadDeviceInfo.
constexpr uint32_t KX_BUS_READ_COMMAND_BYTES = 176;
// Reply buffer of the first exchange, and its first transfer.
constexpr uint32_t KX_BUS_REPLY_BYTES = 0xC000;
// A report never needs more than the packet size limit (plus one transfer of slack).
constexpr uint32_t KX_BUS_REPLY_MAX_BYTES = 0x100000 + KX_BUS_PACKET_BYTES;

// Controller records (at most 67) and auxiliary records (at most 12) kept from the last scan.
extern uint32_t KX_ControllerRecordCount;
extern uint32_t KX_AuxRecordCount;
// Controller and auxiliary records of the last scan, as the controller layers reported them.
extern KX_CONFIG_CONTROLLER_RECORD KX_ControllerRecords[KX_CONFIG_MAX_CONTROLLER_RECORDS];
extern KX_CONFIG_AUX_RECORD KX_AuxRecords[KX_CONFIG_MAX_AUX_RECORDS];
// Disk and host-record counts of the current and the rescan list.
extern uint16_t KX_PhysicalDiskCount;
extern uint16_t KX_PhysicalHostCount;
extern uint16_t KX_RescanDiskCount;
extern uint16_t KX_RescanHostCount;
// Disks with valid metadata in each list (kept by the disk readers).
extern uint16_t KX_PhysicalMetadataCount;
extern uint16_t KX_RescanMetadataCount;

void KX_ScanBus(KX_IOC* ioc);
void KX_UpdatePhysicalDeviceState(KX_IOC* ioc);
void KX_ReadDeviceInfo(KX_IOC* ioc);
void KX_DeviceInfoTask(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Start-up, rescan and shutdown

// 1 once KX_ConfigInit has read the configuration (the bus scan then knows its channel ids).
extern uint32_t KX_ConfigStarted;
extern uint32_t KX_RescanInProgress;
extern KX_IOC* KX_PeriodicTaskIoc;
// Set once the start-up configuration is imported; later packets merge.
extern uint32_t KX_ArraysImported;

constexpr uint32_t KX_RESCAN_NO_CHANGE = 16;
constexpr uint32_t KX_RESCAN_ADDED = 32;
constexpr uint32_t KX_RESCAN_CHANGED = 64;

void KX_DrainAllLogicalDevice(KX_IOC* ioc);
void KX_FlushCacheAllLogicalDevice(KX_IOC* ioc);
uint32_t KX_CheckRescanPhysicalDevice(void);
void KX_ConfigUpdatePhysicalDeviceChange(void);
void KX_ProcessBackgroundTaskShutdown(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Disk readers

constexpr uint64_t KX_SCAN_DISK_LBA_512 = 20608;
constexpr uint64_t KX_SCAN_DISK_LBA_4K = 2688;
constexpr uint32_t KX_PD_TYPE_NONE = 0;
constexpr uint32_t KX_PD_STATE_REPORTED_3004 = 0x3004;
constexpr uint32_t KX_DISK_FLAG_READ_BY_THIS_VERSION = 0x4;
// ConfigFlags: the disk carries this system's signature but its metadata or commit is damaged,
// or it is too small for array data; it is neither a member nor a pass-through disk.
constexpr uint32_t KX_PD_CONFIG_DAMAGED_MEMBER = 0x100;
// ConfigFlags: the disk lost a duplicate-id contest; it serves only its conflict group.
constexpr uint32_t KX_PD_CONFIG_CONFLICT_LOSER = 0x200;

// The scan record of the disk readers and of the configuration reader.
struct KX_READ_CONFIG_STRUCT {
    uint32_t DeviceCount;
    KX_IOC** pDeviceIocList;
    uint8_t* SectorBuffer;
    uint8_t* PacketBuffer;
    void* ForeignGroups;
    void* LocalConflictGroups;
    void* ForeignConflictGroups;
    void* CurrentConflictGroup;
    void* OutdateGroups;
    uint32_t ConfigKind;
    uint32_t GroupIndex;
    uint32_t OutdateCount, OutdateCursor;
    uint32_t ForeignCount, ForeignCursor;
    uint32_t LocalConflictCount, LocalConflictCursor;
    uint32_t ForeignConflictCount, ForeignConflictCursor;
    uint32_t NvTried;
    uint32_t LocalStarted;
    uint32_t ConfigChanged;
    uint32_t NextDisk; // readers that forward to the disks: list position of the next one
};

// One of the two physical-device lists with its counts.
struct KX_PD_LIST {
    KX_CORE_PHYSICAL_DEVICE** Head;
    uint16_t* Count;
    uint16_t* Disks;
    uint16_t* Hosts;
    uint16_t* Metadata;
};
// The list a scan works on: the rescan list while a rescan runs, else the current one.
KX_PD_LIST KX_ScanList(void);
KX_PD_LIST KX_CurrentList(void);

// Fan-out of children: Begin before the first child starts, End with the number started;
// the parent's callback runs once, when the last started child is in (at once from End when
// none was started or all are in already).
void KX_FanOutBegin(KX_IOC* parent);
void KX_FanOutEnd(KX_IOC* parent, uint32_t started);
// One transfer of the disk's own sectors between it and a core buffer, on the child; the
// child ends through KX_ChildDone in the parent's state.
void KX_StartDiskTransfer(KX_IOC* parent, KX_IOC* child, const KX_CORE_PHYSICAL_DEVICE* disk,
                          uint8_t* buffer, uint64_t lba, uint32_t sectors, uint32_t flags);

void KX_ReadMetaData(KX_IOC* ioc);
void KX_ReadMBR(KX_IOC* ioc);
void KX_FlushCacheAllPhysicalDevice(KX_IOC* ioc);
void KX_UpdateAllPhysicalDeviceFeatures(KX_IOC* ioc);
void KX_ReservedAreaIo(KX_IOC* ioc);
// True when the sector carries this system's metadata signature, valid or not.
bool KX_HasOwnSignature(const void* metadataSector);

// ---------------------------------------------------------------------------------------
// Configuration being read (set per group by the configuration reader)

// Kinds of configuration group, in the order they are read.
constexpr uint32_t KX_CONFIG_NV = 4951;
constexpr uint32_t KX_CONFIG_LOCAL = 4952;
constexpr uint32_t KX_CONFIG_FOREIGN = 4953;
constexpr uint32_t KX_CONFIG_LOCAL_CONFLICT = 4955;
constexpr uint32_t KX_CONFIG_FOREIGN_CONFLICT = 4956;
constexpr uint32_t KX_CONFIG_LOCAL_OUTDATE = 4958;
// Result of a merge refused because a member failure is recorded in either version.
constexpr uint32_t KX_LD_COMPARE_MEMBER_FAILED = 0x8807F6;

// The disks of one duplicate-id conflict group: they lost the contest for their id, share
// one commit (checksum, generation, host serial) and are read as one group.
struct KX_CONFLICT_GROUP {
    uint64_t CommittedChecksum;
    uint64_t Generation;
    uint64_t HostSerial;
    uint32_t DiskCount;
    KX_CORE_PHYSICAL_DEVICE** Disks;
    KX_CONFLICT_GROUP* Next;
};

// Builds the devices of one packet read for a group (bytesRead: what the commit says it
// holds) and merges them with those in memory; 1 when a device in memory changed and the
// configuration must be committed again. flag 1: the first configuration of this load (its
// disks are saved for the change report, its devices kept for this read's report). group:
// the conflict group the packet was read for, whose disks it names by their former ids.
uint32_t KX_BuildConfigArrays(const void* packet, uint32_t bytesRead, uint32_t kind,
                              const KX_CORE_DEVICE_ID* source, uint32_t flag,
                              const KX_CONFLICT_GROUP* group);
// Set once a first configuration was built in this load.
extern uint32_t KX_LocalPacketSeen;
// The comparison of two versions after merging the member state of the new one into the
// one in memory (missing members found again, member handles); SAME when merged.
uint32_t KX_CompareLogicalDeviceElements(KX_CORE_LOGICAL_DEVICE* inMemory,
                                         const KX_CORE_LOGICAL_DEVICE* fresh);
// 0 not imported, 1 imported, 2 imported with its transform partner.
uint32_t KX_ImportLogicalDevice(KX_CORE_LOGICAL_DEVICE* device, uint32_t kind);
// The one-disk pass-through device of a disk that is not a member.
void KX_AllocDeviceLogicalDevice(const KX_CORE_PHYSICAL_DEVICE* disk);

// Reads every member's commit and one packet per configuration group, and builds the
// arrays; resumes the IOC.
void KX_ReadConfig(KX_IOC* ioc);

extern uint64_t KX_ReadConfigGeneration;
extern uint64_t KX_ReadConfigSerial;
extern uint64_t KX_ReadConfigChecksum512;
extern uint64_t KX_ReadConfigChecksum4K;
// Kind and source disk of the first configuration taken since load.
extern uint32_t KX_FirstConfigKind;
extern KX_CORE_DEVICE_ID KX_FirstConfigSource;

// ---------------------------------------------------------------------------------------
// Configuration conflict resolution

// One packet found walking a disk's ring backwards (entry 0 the newest).
struct KX_CONFIG_HISTORY_ENTRY {
    uint32_t Sector; // ring-relative
    uint32_t Size;
    uint64_t Generation;
    uint64_t HostSerial;
    uint64_t Checksum;
};
static_assert(sizeof(KX_CONFIG_HISTORY_ENTRY) == 32);
constexpr uint32_t KX_CONFIG_HISTORY_MAX_512 = 1024;
constexpr uint32_t KX_CONFIG_HISTORY_MAX_4K = 128;

// A disk's whole packet ring, read into core memory.
struct KX_RING_IMAGE {
    const uint8_t* Bytes;
    uint32_t Is4K;
};

// Checks every device that holds a conflicting version; resumes the IOC (status 1, or 48
// when memory was short). Reinstated versions count in KX_ConflictsReinstated.
void KX_CheckAllConflicts(KX_IOC* ioc);
void KX_ResolveConfigConflict(const KX_RING_IMAGE* ring0, const KX_RING_IMAGE* ring1,
                              KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_ReadConfigHistory(const KX_RING_IMAGE* ring, uint32_t sector,
                              KX_CONFIG_HISTORY_ENTRY* entries, uint32_t maxEntries);
bool KX_CompareConfigHistory(const KX_CORE_LOGICAL_DEVICE* device, uint32_t k,
                             const KX_CONFIG_HISTORY_ENTRY* history, const KX_RING_IMAGE* ring);
// The device's version in a packet of bytes, or null; the caller frees it.
KX_CORE_LOGICAL_DEVICE* KX_FindConfigRecord(const void* packet, uint32_t bytes,
                                            const KX_CORE_LOGICAL_DEVICE* device);
// 1 when the held version became a device of its own.
uint32_t KX_ReinstateLogicalDevice(KX_CORE_LOGICAL_DEVICE* device);
extern uint32_t KX_ConflictsReinstated;
// A disk the device lists as missing but the other, now separate, device holds as a member
// went with that device (it carries its data): the device lets the slot go, or it would take
// the disk back once this host commits to it.
void KX_ReleaseMembersOf(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_LOGICAL_DEVICE* other);

// ---------------------------------------------------------------------------------------
// Element and space validation

// Placeholder handles of missing members count down from here; all stay at 0x8000 or above.
constexpr uint16_t KX_MISSING_HANDLE_FIRST = 0x9000;
constexpr uint16_t KX_MISSING_HANDLE_LAST = 0xFFFE;
constexpr uint16_t KX_MISSING_HANDLE_MIN = 0x8000;
extern uint16_t KX_MissingHandleCounter;

constexpr uint16_t KX_EVENT_MEMBER_MISSING = 1013;

uint32_t KX_ValidateLogicalElementSpace(KX_CORE_LOGICAL_DEVICE* device);
void KX_RemoveConflictSpaceElement(KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_RepairLogicalElementSpace(KX_CORE_LOGICAL_DEVICE* device);
bool KX_ValidateLogicalElement(KX_CORE_LOGICAL_DEVICE* device, uint32_t a, uint32_t b, uint32_t c);
void KX_SendCriticalOfflineMessage(uint32_t announceMembers);
// The next placeholder handle of a missing member.
uint16_t KX_NextMissingHandle(void);
// Raises the disk change level to at least the given one (1 lowest, 4 highest; 5 none).
void KX_RaiseDeviceChangeLevel(uint32_t level);

// ---------------------------------------------------------------------------------------
// Disk initialisation, features and the write-cache policy

// Drive flags of the hardware report.
constexpr uint32_t KX_DRIVE_FLAG_NO_CACHE_CONTROL = 0x4000000;
constexpr uint32_t KX_DRIVE_FLAG_CACHE_ON_A = 0x800;
constexpr uint32_t KX_DRIVE_FLAG_CACHE_ON_B = 0x2;
constexpr uint32_t KX_DRIVE_FLAG_CACHE_OFF = 0x4;

// DiskFlags bits.
constexpr uint32_t KX_DISK_FLAG_WRITE_CACHE = 0x1;
constexpr uint32_t KX_DISK_FLAG_LOOKAHEAD = 0x2;
constexpr uint32_t KX_DISK_FLAG_PORT_OPTION = 0x4;
constexpr uint32_t KX_DISK_FLAG_CACHE_DEFAULT = 0x8;
constexpr uint32_t KX_DISK_FLAG_LOOKAHEAD_DEFAULT = 0x10;
constexpr uint32_t KX_DISK_REPORTED_WRITE_CACHE = 0x40 << 16;
constexpr uint32_t KX_DISK_REPORTED_LOOKAHEAD = 0x100 << 16;

// DiskWriteCacheFlag bits.
constexpr uint8_t KX_WCF_APPLIED = 0x1;
constexpr uint8_t KX_WCF_ON = 0x2;
constexpr uint8_t KX_WCF_DEFAULT = 0x4;

// Sub-codes of write command 29.
constexpr uint32_t KX_FEATURE_WRITE_CACHE_ON = 0x4000;
constexpr uint32_t KX_FEATURE_WRITE_CACHE_OFF = 0x4001;
constexpr uint32_t KX_FEATURE_LOOKAHEAD_ON = 0x4002;
constexpr uint32_t KX_FEATURE_LOOKAHEAD_OFF = 0x4003;
constexpr uint32_t KX_FEATURE_FLUSH_CACHE = 0x4004;
constexpr uint32_t KX_FEATURE_PORT_OPTION_ON = 0x401B;
constexpr uint32_t KX_FEATURE_PORT_OPTION_OFF = 0x401C;
constexpr uint32_t KX_FEATURE_LIST_AT_56 = 0x4021;
constexpr uint32_t KX_FEATURE_DEFAULT_POLICY = 0x4022;

// Answers of KX_GetDiskWriteCacheDefault.
constexpr uint32_t KX_WRITE_CACHE_NO_PREFERENCE = 0;
constexpr uint32_t KX_WRITE_CACHE_DEFAULT_ON = 1;
constexpr uint32_t KX_WRITE_CACHE_DEFAULT_OFF = 2;
constexpr uint32_t KX_WRITE_CACHE_DO_NOT_CONTROL = 3;

constexpr uint16_t KX_EVENT_DISK_INITIALIZED = 1029;
constexpr uint16_t KX_EVENT_WRITE_CACHE_ENABLED = 1142;
constexpr uint16_t KX_EVENT_WRITE_CACHE_DISABLED = 1143;
constexpr uint16_t KX_EVENT_LOOKAHEAD_ENABLED = 1144;
constexpr uint16_t KX_EVENT_LOOKAHEAD_DISABLED = 1145;
// Events of this driver beyond the listed ones: a disk carrying this system's signature whose
// metadata or commit is damaged (it is kept away from the host: controller, port); a disk
// whose initialisation failed (controller, port); a bus whose device report was refused
// (bus number, reason).
constexpr uint16_t KX_EVENT_DISK_METADATA_DAMAGED = 1180;
constexpr uint16_t KX_EVENT_DISK_INITIALIZE_FAILED = 1181;
constexpr uint16_t KX_EVENT_BUS_REPORT_REFUSED = 1182;

// Most disks one write command 4 or 29 may list: what a 16 KiB packet holds.
constexpr uint32_t KX_MAX_COMMAND_DISKS = (KX_BUS_PACKET_BYTES - 56) / 16;

void KX_InitializeDevices(KX_IOC* ioc);
void KX_InitializeDevice(KX_IOC* ioc);
void KX_UpdateDeviceFeature(KX_IOC* ioc);
uint32_t KX_GetDiskWriteCacheDefault(uint16_t internal, uint16_t route);
uint32_t KX_UpdateDiskWriteCachePolicy(uint16_t internal, uint16_t route, uint32_t subCode,
                                       uint32_t fromDefault);
uint32_t KX_FindAndUpdatePDWriteCacheForQRT(KX_CORE_LOGICAL_DEVICE* device,
                                            const KX_CORE_DEVICE_ID* spare);
// The disk's drive flags as the hardware layer reported them.
uint32_t KX_DriveFlags(const KX_CORE_PHYSICAL_DEVICE* disk);
// Posts a disk event with its controller and port numbers.
void KX_PostConfigDiskEvent(uint16_t code, const KX_CORE_PHYSICAL_DEVICE* disk);
