// Task logs, the write-hole (I/O) log and the restart of tasks at start-up and rescan.
//
// A running task keeps its progress twice: a KX_TASK_LOG in region B of the persistent log
// area, and a KX_PACKED_TASK_LOG in the first sector past the array's data. Both survive a
// crash; at the next start-up (and after every rescan) the restart chain compares them and
// resumes, finishes or gives up each task. Region A holds the write-hole log: one
// KX_IO_LOG_ENTRY (kx_task_services.h) per redundant write in flight, replayed after a crash.
//
// Everything here runs in the core's serialised context; the stacks have no lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_ioc.h"
#include "kx_task_services.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_LOG_REGION_DESCRIPTOR;

// ---------------------------------------------------------------------------------------
// Formats (persistent: offsets are binding)

#pragma pack(push, 1)

// Memory form, one entry of region B.
struct KX_TASK_LOG {
    uint64_t Checksum;      // KX_MetaChecksum of packed bytes 8..103
    uint64_t DeviceId;      // the device's Id.DeviceID
    uint16_t DeviceHandle;  // Id.DeviceHandle.Internal
    uint16_t DeviceRoute;   // Id.DeviceHandle.Route
    uint32_t DeviceKeyTail; // not kept on disk
    uint8_t IdentityBytes[2];
    uint8_t IdentityRest[2]; // not kept on disk
    uint32_t Kind;           // task kind; KX_TASK_LOG_KIND_TAKEN; 0 = free entry
    uint64_t NextRegionStart;
    uint64_t Position;
    uint32_t ChunkSectors;
    uint32_t TransformFlags;
    uint32_t NextRegionSectors;
    uint32_t CurrentStripe;
    uint32_t StripePeriodA;
    uint32_t StripePeriodB;
    uint32_t Marker; // KX_TASK_LOG_MARKER_
    uint64_t Reserved76;
    uint16_t Reserved84;
    uint16_t Reserved86;
    uint32_t Reserved88; // not kept on disk
    uint8_t Reserved92;
    uint8_t Reserved93;
    uint16_t Reserved94; // not kept on disk
    uint64_t CopyRangeStart;
    uint64_t CopyRangeSectors;
};

// Disk form, at byte 0 of the task-log sector; the rest of the sector is not part of it.
struct KX_PACKED_TASK_LOG {
    uint64_t Checksum;
    uint64_t DeviceId;
    uint16_t DeviceHandle;
    uint16_t DeviceRoute;
    uint8_t IdentityBytes[2];
    uint16_t Zero22;
    uint32_t Kind;
    uint64_t NextRegionStart;
    uint64_t Position;
    uint32_t ChunkSectors;
    uint32_t TransformFlags;
    uint32_t NextRegionSectors;
    uint32_t CurrentStripe;
    uint32_t StripePeriodA;
    uint32_t StripePeriodB;
    uint32_t Marker;
    uint64_t Reserved72;
    uint16_t Reserved80;
    uint16_t Reserved82;
    uint8_t Reserved84;
    uint8_t Reserved85;
    uint16_t Zero86;
    uint64_t CopyRangeStart;
    uint64_t CopyRangeSectors;
};

#pragma pack(pop)

static_assert(sizeof(KX_TASK_LOG) == 112);
static_assert(offsetof(KX_TASK_LOG, DeviceId) == 8);
static_assert(offsetof(KX_TASK_LOG, DeviceHandle) == 16);
static_assert(offsetof(KX_TASK_LOG, DeviceRoute) == 18);
static_assert(offsetof(KX_TASK_LOG, DeviceKeyTail) == 20);
static_assert(offsetof(KX_TASK_LOG, IdentityBytes) == 24);
static_assert(offsetof(KX_TASK_LOG, Kind) == 28);
static_assert(offsetof(KX_TASK_LOG, NextRegionStart) == 32);
static_assert(offsetof(KX_TASK_LOG, Position) == 40);
static_assert(offsetof(KX_TASK_LOG, ChunkSectors) == 48);
static_assert(offsetof(KX_TASK_LOG, TransformFlags) == 52);
static_assert(offsetof(KX_TASK_LOG, NextRegionSectors) == 56);
static_assert(offsetof(KX_TASK_LOG, CurrentStripe) == 60);
static_assert(offsetof(KX_TASK_LOG, StripePeriodA) == 64);
static_assert(offsetof(KX_TASK_LOG, StripePeriodB) == 68);
static_assert(offsetof(KX_TASK_LOG, Marker) == 72);
static_assert(offsetof(KX_TASK_LOG, Reserved76) == 76);
static_assert(offsetof(KX_TASK_LOG, Reserved84) == 84);
static_assert(offsetof(KX_TASK_LOG, Reserved88) == 88);
static_assert(offsetof(KX_TASK_LOG, Reserved92) == 92);
static_assert(offsetof(KX_TASK_LOG, Reserved94) == 94);
static_assert(offsetof(KX_TASK_LOG, CopyRangeStart) == 96);
static_assert(offsetof(KX_TASK_LOG, CopyRangeSectors) == 104);

static_assert(sizeof(KX_PACKED_TASK_LOG) == 104);
static_assert(offsetof(KX_PACKED_TASK_LOG, DeviceId) == 8);
static_assert(offsetof(KX_PACKED_TASK_LOG, DeviceHandle) == 16);
static_assert(offsetof(KX_PACKED_TASK_LOG, DeviceRoute) == 18);
static_assert(offsetof(KX_PACKED_TASK_LOG, IdentityBytes) == 20);
static_assert(offsetof(KX_PACKED_TASK_LOG, Zero22) == 22);
static_assert(offsetof(KX_PACKED_TASK_LOG, Kind) == 24);
static_assert(offsetof(KX_PACKED_TASK_LOG, NextRegionStart) == 28);
static_assert(offsetof(KX_PACKED_TASK_LOG, Position) == 36);
static_assert(offsetof(KX_PACKED_TASK_LOG, ChunkSectors) == 44);
static_assert(offsetof(KX_PACKED_TASK_LOG, Marker) == 68);
static_assert(offsetof(KX_PACKED_TASK_LOG, Reserved72) == 72);
static_assert(offsetof(KX_PACKED_TASK_LOG, Reserved80) == 80);
static_assert(offsetof(KX_PACKED_TASK_LOG, Reserved82) == 82);
static_assert(offsetof(KX_PACKED_TASK_LOG, Reserved84) == 84);
static_assert(offsetof(KX_PACKED_TASK_LOG, Reserved85) == 85);
static_assert(offsetof(KX_PACKED_TASK_LOG, Zero86) == 86);
static_assert(offsetof(KX_PACKED_TASK_LOG, CopyRangeStart) == 88);
static_assert(offsetof(KX_PACKED_TASK_LOG, CopyRangeSectors) == 96);

// Kind of an entry handed out but not written yet; it counts as in use after a reboot.
constexpr uint32_t KX_TASK_LOG_KIND_TAKEN = 1;
// Marker: what the record says of the task.
constexpr uint32_t KX_TASK_LOG_MARKER_NONE = 0;    // nothing recorded yet: the region starts afresh
constexpr uint32_t KX_TASK_LOG_MARKER_RUNNING = 1; // resume from the recorded position
constexpr uint32_t KX_TASK_LOG_MARKER_AT_END = 2;  // the task reached its end
// Bytes of the packed form the checksum covers (from offset 8).
constexpr uint32_t KX_TASK_LOG_CHECKSUM_BYTES = 96;

// Events of refused persistent records (first argument: the logical device).
constexpr uint16_t KX_EVENT_TASK_LOG_REFUSED = 1190; // a task log failed its checks
constexpr uint16_t KX_EVENT_IO_LOG_ENTRY_REFUSED =
    1191; // a write-hole entry lies outside its array

// ---------------------------------------------------------------------------------------
// Task-log stack over region B

// Entry pointers, one per entry of region B.
extern KX_TASK_LOG** KX_TaskLogStackPtr;
extern uint32_t KX_TaskLogMemoryMaxStackEntries;
// Entries at the bottom restored at start-up or rescan, waiting for the restart; never handed out.
extern uint32_t KX_TaskLogFreeBase;
// Index of the top free entry; the free part is KX_TaskLogFreeBase .. KX_TaskLogMemoryStackPtr.
// It is KX_TaskLogFreeBase - 1 (wrapping below 0) when the free part is empty.
extern uint32_t KX_TaskLogMemoryStackPtr;
extern uint32_t KX_TaskLogFreeCount;

// Moves the in-use entries of the snapshot (count entries) to the bottom of the stack, zeroes
// the rest and removes adjacent duplicates; returns the number in use.
uint32_t KX_PackTaskLogs(uint32_t count, const KX_TASK_LOG* snapshot);
// A zeroed entry with Kind 1, or null when the free part is empty.
KX_TASK_LOG* KX_GetTaskLog(void);
void KX_FreeTaskLog(KX_TASK_LOG* entry);
// from 0 means KX_TaskLogFreeBase, to 0 means top + 1 (exclusive).
bool KX_IsTaskLogOnFreeStack(const KX_TASK_LOG* entry, uint32_t from, uint32_t to);

// ---------------------------------------------------------------------------------------
// Records

bool KX_IsTaskLogEmpty(const KX_TASK_LOG* record);
bool KX_CompareTaskLog(const KX_TASK_LOG* a, const KX_TASK_LOG* b);
void KX_ConvertTaskLogToDisk(KX_PACKED_TASK_LOG* packed, const KX_TASK_LOG* record);
// Exact inverse; the fields the disk form lacks become zero.
void KX_ConvertTaskLogFromDisk(KX_TASK_LOG* record, const KX_PACKED_TASK_LOG* packed);
// KX_MetaChecksum over packed bytes 8..103 of the record.
uint64_t KX_TaskLogChecksum(const KX_TASK_LOG* record);
bool KX_ValidateTaskLog(const KX_TASK_LOG* record);
// Also accepts the checksum lengths of earlier layouts (96, 104, 68 or 64 bytes of the memory
// form from offset 8).
bool KX_CheckTaskLogChecksum(const KX_TASK_LOG* record);

// The device whose task-log sector holds the record of the device (itself for a Copy or a
// device without partner, else its partner); the sector lies at that device's Capacity.
KX_CORE_LOGICAL_DEVICE* KX_TaskLogSectorDevice(KX_CORE_LOGICAL_DEVICE* device);

// IOC machines on the IOC's device (DeviceKey): read the task-log sector into the first entry
// of the caller's chunk (112 bytes), or write it zeroed. The caller continues with the status.
void KX_ReadDiskTaskLog(KX_IOC* ioc);
// KX_ClearDiskTaskLog is declared with the services.

// The writers of both copies (KX_TransformMemoryLogNextRegion, KX_TransformDiskLogNextRegion)
// belong to the task machine (kx_task.h).

// ---------------------------------------------------------------------------------------
// I/O log over region A (entry format and KX_ClearIoLogEntry: kx_task_services.h)

// Entry pointers, one per entry of region A.
extern KX_IO_LOG_ENTRY** KX_IoLogStack;
extern uint32_t KX_IoLogEntryCount;
// Entries at the bottom that were in use at start-up: ranges to replay; not handed out.
extern uint32_t KX_IoLogRestoredCount;
// Where the replay stands: it runs once per load, so later runs of the chain find it done.
extern uint32_t KX_IoLogReplayCursor;

uint32_t KX_PackIoLog(uint32_t count, const KX_IO_LOG_ENTRY* snapshot);
// Restart step: reads and rewrites every restored range through the normal write path.
void KX_ReplayIoLog(KX_IOC* ioc);
// Reads the IOC's range (DeviceKey, Lba, SectorCount), widened to whole stripe rows, and
// writes it back; the IOC continues with the status of the last pass.
void KX_ResyncRegion(KX_IOC* ioc);

// Region C: 32-byte entries, in use when their first u32 is not 0; nothing writes them.
extern void** KX_RegionCStack;
extern uint32_t KX_RegionCEntryCount;
extern uint32_t KX_RegionCInUse;
uint32_t KX_PackRegionC(const void* snapshot);

// Zeroes every entry of the three stacks and gives every entry back (write command 18). The
// devices' task-log references are dropped, since their entries are free again.
void KX_ResetPersistentLogs(void);

// ---------------------------------------------------------------------------------------
// Restart at start-up and rescan

enum KX_RESTART_CHOICE : uint32_t {
    KX_RESTART_USE_MEMORY_LOG = 1,
    KX_RESTART_USE_DISK_LOG = 2,
    KX_RESTART_NO_LOG = 3,
    KX_RESTART_FINISHED = 4,
    KX_RESTART_NO_ID = 5,
};

// Set by a restart step that changed devices; the chain writes the configuration at its end.
extern uint32_t KX_ConfigWritePending;
// Next handle of the cache flush the chain runs once per load (0: not started).
extern uint32_t KX_RestartFlushCursor;

void KX_RestoreTaskLogs(KX_IOC* ioc);
void KX_RestartDiskTaskLogs(KX_IOC* ioc);
void KX_RestartFlushCaches(KX_IOC* ioc);
void KX_StartPendingBitmapChecks(KX_IOC* ioc);
// 1 the Restore can resume against its partner, 2 the device grew by one element, 0 neither.
uint32_t KX_ComparePartnerForRestore(uint32_t handle);
void KX_CompleteFinishedTransform(KX_IOC* ioc);
