// What an administrator does to arrays: free extents and capacity allocation, creation,
// transform and copy targets, deletion and split, spares, rebuild start, drains and the
// per-device management operations. The management command machines call these; the packets
// below are the parameter layouts of their commands, shared with the management client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_device_id.h"
#include "kx_ioc.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_CORE_LOGICAL_ELEMENT;

// Element mark: the extent was placed by the allocator.
constexpr uint32_t KX_ELEMENT_MARK_ALLOCATED = 0x40000;

// ---------------------------------------------------------------------------------------
// Command parameters on the wire (behind the 32-byte command header), little-endian, packed.

// Level codes of the create packet are the logical device's (KX_LEVEL_*).

// Create flags.
constexpr uint32_t KX_CREATE_FLAG_AUTO_PROTECT = 0x1;
constexpr uint32_t KX_CREATE_FLAG_NO_SCAN = 0x400;
constexpr uint32_t KX_CREATE_FLAG_NO_TASK = 0x1000;
constexpr uint32_t KX_CREATE_FLAG_QUERY = 0x2000;
constexpr uint32_t KX_CREATE_FLAG_NO_ZERO = 0x4000;
constexpr uint32_t KX_CREATE_FLAG_HIDDEN = 0x8000;
constexpr uint32_t KX_CREATE_FLAG_ZERO_TASK = 0x10000;

// Option word: the members' write cache.
constexpr uint32_t KX_CREATE_CACHE_ON = 0x1000000;
constexpr uint32_t KX_CREATE_CACHE_OFF = 0x2000000;
constexpr uint32_t KX_CREATE_CACHE_KEEP = 0x4000000;

// Limits of the creation rules, which migration targets follow too.
constexpr uint32_t KX_MAX_PROTECT_LEVEL = 8;
constexpr uint32_t KX_MAX_SET_MEMBERS = 16;
constexpr uint32_t KX_MIN_PARITY_MEMBERS = 3;
// Sizes are whole MiB; a segment of more sectors than this cannot fit on any disk, and keeping
// below it keeps every size product of a valid geometry inside 64 bits.
constexpr uint64_t KX_MAX_SEGMENT_MIB = 1ULL << 40;

// Spare slots of a create packet, and the spare entries the core request has room for.
constexpr uint32_t KX_CREATE_PACKET_SPARES = 4;
constexpr uint32_t KX_CREATE_REQUEST_SPARES = 8;
// Dedicated spare slots of a newly created array.
constexpr uint32_t KX_CREATE_SPARE_CAPACITY = 6;

#pragma pack(push, 1)

// Write command 2 and read 0x100D; the member ids follow (MemberCount of them, member j of
// span i at i x second_count + j).
struct KX_CREATE_DEVICE_PACKET {
    uint32_t base_type;
    uint32_t MemberCount;
    uint32_t SpareCount;
    uint32_t OptionWord;
    uint32_t CreateFlags;
    uint64_t SizeMiB;
    uint64_t RequestedId;  // 0: draw one
    uint32_t first_count;  // spans
    uint32_t second_count; // members per span
    uint32_t ProtectLevel;
    uint32_t PreferredElement;
    uint32_t Priority;
    char Label[32];
    KX_MGMT_DEVICE_ID Spares[KX_CREATE_PACKET_SPARES];
};
static_assert(sizeof(KX_CREATE_DEVICE_PACKET) == 152);
static_assert(offsetof(KX_CREATE_DEVICE_PACKET, SizeMiB) == 20);
static_assert(offsetof(KX_CREATE_DEVICE_PACKET, RequestedId) == 28);
static_assert(offsetof(KX_CREATE_DEVICE_PACKET, first_count) == 36);
static_assert(offsetof(KX_CREATE_DEVICE_PACKET, Label) == 56);
static_assert(offsetof(KX_CREATE_DEVICE_PACKET, Spares) == 88);

// Written over the start of a size query's reply; other bytes are left as they were.
struct KX_CREATE_QUERY_RESULT {
    uint32_t base_type;
    uint32_t MemberCount; // members used
    uint8_t Untouched0[12];
    uint64_t SizeMiB; // largest size
    uint8_t Untouched1[8];
    uint32_t first_count;
    uint32_t second_count;
};
static_assert(sizeof(KX_CREATE_QUERY_RESULT) == 44);
static_assert(offsetof(KX_CREATE_QUERY_RESULT, SizeMiB) == 20);
static_assert(offsetof(KX_CREATE_QUERY_RESULT, first_count) == 36);
static_assert(offsetof(KX_CREATE_QUERY_RESULT, second_count) == 40);

// The answer of a transform size query (read 0x100C), written over the start of its reply.
struct KX_TRANSFORM_QUERY_ANSWER {
    uint32_t Level;
    uint8_t Untouched0[28];
    uint64_t SizeMiB;
    uint32_t Spans;
    uint32_t MembersPerSpan;
};
static_assert(sizeof(KX_TRANSFORM_QUERY_ANSWER) == 48);
static_assert(offsetof(KX_TRANSFORM_QUERY_ANSWER, SizeMiB) == 32);
static_assert(offsetof(KX_TRANSFORM_QUERY_ANSWER, Spans) == 40);
static_assert(offsetof(KX_TRANSFORM_QUERY_ANSWER, MembersPerSpan) == 44);

// Write command 7; Count disk ids follow.
struct KX_MANAGE_DEVICE_PACKET {
    uint32_t SubCode;
    KX_MGMT_DEVICE_ID Device; // the array (or disk) the sub-code is about
    uint32_t Count;
    uint32_t Value;
    char Label[32];
};
static_assert(sizeof(KX_MANAGE_DEVICE_PACKET) == 60);
static_assert(offsetof(KX_MANAGE_DEVICE_PACKET, Device) == 4);
static_assert(offsetof(KX_MANAGE_DEVICE_PACKET, Count) == 20);
static_assert(offsetof(KX_MANAGE_DEVICE_PACKET, Value) == 24);
static_assert(offsetof(KX_MANAGE_DEVICE_PACKET, Label) == 28);

// Write command 3; Count array ids follow.
struct KX_DELETE_DEVICE_PACKET {
    uint32_t Reserved;
    uint32_t Count;
};
static_assert(sizeof(KX_DELETE_DEVICE_PACKET) == 8);

// Write command 14; MemberCount disk ids of the members to split off follow, span by span.
struct KX_SPLIT_DEVICE_PACKET {
    uint32_t Reserved;
    KX_MGMT_DEVICE_ID Device; // the mirror
    uint32_t MemberCount;
    uint32_t first_count;  // spans of the split-off array
    uint32_t second_count; // its members per span
    uint32_t HideRemainder;
};
static_assert(sizeof(KX_SPLIT_DEVICE_PACKET) == 36);
static_assert(offsetof(KX_SPLIT_DEVICE_PACKET, MemberCount) == 20);
static_assert(offsetof(KX_SPLIT_DEVICE_PACKET, HideRemainder) == 32);

#pragma pack(pop)

// Sub-codes of write command 7.
constexpr uint32_t KX_MANAGE_START_CHECK = 0x7CA0;
constexpr uint32_t KX_MANAGE_START_CREATE = 0x7CA1;
constexpr uint32_t KX_MANAGE_ADD_SPARES = 0x7CA2;
constexpr uint32_t KX_MANAGE_REMOVE_SPARES = 0x7CA3;
constexpr uint32_t KX_MANAGE_ASSIGN_GLOBAL_SPARE = 0x7CA4;
constexpr uint32_t KX_MANAGE_UNASSIGN_GLOBAL_SPARE = 0x7CA5;
constexpr uint32_t KX_MANAGE_REVALIDATE = 0x7CA6;
constexpr uint32_t KX_MANAGE_START_CHECK_BITMAP = 0x7CA7;
constexpr uint32_t KX_MANAGE_SET_CACHE_POLICY = 0x7CA8;
constexpr uint32_t KX_MANAGE_SET_PREFERRED_ELEMENT = 0x7CA9;
constexpr uint32_t KX_MANAGE_SET_PRIORITY = 0x7CAA;
constexpr uint32_t KX_MANAGE_SET_OPTIONS = 0x7CAB;
constexpr uint32_t KX_MANAGE_SET_LABEL = 0x7CAC;
constexpr uint32_t KX_MANAGE_REMOVE_ALL_SPARES = 0x7CAD;

// ---------------------------------------------------------------------------------------
// Core requests (in memory)

struct KX_CORE_CREATE_LOGICAL_DEVICE {
    uint32_t base_type;
    uint32_t MemberCount;
    uint32_t SpareCount; // entries of Spares in use, at most KX_CREATE_PACKET_SPARES
    uint32_t OptionWord;
    uint32_t CreateFlags;
    uint64_t SizeMiB;
    uint64_t RequestedId;
    uint32_t first_count;
    uint32_t second_count;
    uint32_t ProtectLevel;
    uint32_t PreferredElement;
    uint32_t Priority;
    char Label[32];
    KX_CORE_DEVICE_ID ResultId; // the new array's id as the logical device holds it
    uint32_t ResultWord;
    KX_CORE_DEVICE_ID Spares[KX_CREATE_REQUEST_SPARES];
    KX_CORE_DEVICE_ID Members[1]; // MemberCount entries (room for MemberCount + 1)
};

// Bytes of a create request for memberCount members; 0 when the count is beyond what a
// packet can carry.
uint32_t KX_CreateRequestBytes(uint32_t memberCount);

struct KX_CORE_MANAGE_DEVICE {
    uint32_t SubCode;
    KX_CORE_DEVICE_ID Device;
    uint32_t Count;
    uint32_t Value;
    char Label[32];
    KX_CORE_DEVICE_ID Disks[1]; // Count entries
};
uint32_t KX_ManageRequestBytes(uint32_t count);

// Most ids a 64 KiB command can carry behind its header and a packet's fixed part; every
// count from outside is bounded by what was received, which is never more.
constexpr uint32_t KX_ADMIN_MAX_LISTED_IDS = (65536 - 32) / sizeof(KX_MGMT_DEVICE_ID);

// ---------------------------------------------------------------------------------------
// Free extents and capacity allocation

struct KX_ELEMENT_SPACE {
    uint64_t LargestMax;
    uint64_t LargestMin;
    uint64_t VolumeFree;
    uint64_t VolumeFreeRetained;
    uint64_t GrowMax;
    uint64_t GrowMin;
    uint64_t ChosenMax;
    uint64_t ChosenMin;
};

struct KX_EXTENT;

// Each allocator rebuilds the disk's free list and answers (0, 0) when nothing fits, and when
// the handle words and the 64-bit id do not name one known disk.
KX_EXTENT KX_AllocLargestExtent(const KX_CORE_DEVICE_ID* disk);
KX_EXTENT KX_AllocExtentAt(const KX_CORE_DEVICE_ID* disk, uint64_t start);
KX_EXTENT KX_AllocExtentAtSized(const KX_CORE_DEVICE_ID* disk, uint64_t start, uint64_t sectors);
KX_EXTENT KX_AllocExtentFirstFit(const KX_CORE_DEVICE_ID* disk, uint64_t sectors);
// Start mode 0x10000: the data begins 1 MiB into the extent, else 10 MiB.
constexpr uint32_t KX_START_MODE_SHORT_HEAD = 0x10000;
void KX_AllocElementExtent(KX_EXTENT* result, const KX_CORE_DEVICE_ID* disk,
                           KX_CORE_LOGICAL_ELEMENT* element, uint64_t requestedSectors,
                           uint64_t dataSectors, uint32_t startMode, uint32_t level);
// ids has idCount entries; elements beyond them (or a geometry beyond the limits) leave the
// summary zeroed.
void KX_MeasureElementSpace(const KX_CORE_LOGICAL_DEVICE* source,
                            const KX_CORE_LOGICAL_DEVICE* target, const KX_CORE_DEVICE_ID* ids,
                            uint32_t idCount, KX_ELEMENT_SPACE* space, uint32_t spans,
                            uint32_t membersPerSpan, uint32_t level);
uint64_t KX_ComputeSegmentLimit(uint32_t level, uint32_t spans, uint32_t membersPerSpan,
                                uint32_t automatic, uint32_t protectLevel, uint64_t space);

// ---------------------------------------------------------------------------------------
// Creation

// packet: the create parameters (behind the command header) and the bytes of them received.
// Status 1, or 7 when the counts name more ids than were received.
uint32_t KX_ConvertCreatePacket(KX_CORE_CREATE_LOGICAL_DEVICE* request, const uint8_t* packet,
                                uint32_t length);
uint32_t KX_ConvertManagePacket(KX_CORE_MANAGE_DEVICE* request, const uint8_t* packet,
                                uint32_t length);
// Member count a create (or manage) packet of length bytes names, or 0 when it names more
// ids than the bytes hold.
uint32_t KX_CreatePacketMemberCount(const uint8_t* packet, uint32_t length);
uint32_t KX_ManagePacketDiskCount(const uint8_t* packet, uint32_t length);

uint32_t KX_CreateRaidArray(KX_CORE_CREATE_LOGICAL_DEVICE* request, uint16_t* number,
                            KX_CREATE_QUERY_RESULT* query);

// The command machines below (KX_CreateDevice, KX_DeleteDevice, KX_SplitDevice) are entered
// with the command IOC whose first scatter-gather entry addresses the received command and
// whose entry length is the number of bytes received. Write commands start with their
// 32-byte header and carry their parameters at byte 32; a size query (read 0x100D) starts
// with its u32 read code, carries the create parameters at byte 4, and gets its answer in
// pRawResult (RawResultLength bytes, at least a KX_CREATE_QUERY_RESULT). The caller resumes
// at the IOC's state with its callback, with the IOC's status.
constexpr uint32_t KX_WRITE_COMMAND_PARAMETERS = 32;
// The read code of the size query (KX_CMD_QUERY_CREATE_SIZE of the wire format).
constexpr uint32_t KX_CREATE_QUERY_READ_CODE = 0x100D;
constexpr uint32_t KX_READ_CODE_PARAMETERS = 4;
void KX_CreateDevice(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Copy pairs (write command 35 and a restarted Copy task)

struct KX_COPY_REQUEST {
    uint64_t SourceId;
    uint64_t TargetId;
    uint64_t Start;  // sectors
    uint64_t Length; // sectors; 0 with Start 0: the whole source
    uint32_t Flag;
    uint32_t Priority;
};

// ---------------------------------------------------------------------------------------
// Deletion and split

void KX_DeleteDevice(KX_IOC* ioc);
// KX_SplitDevice is declared with the configuration services.
uint32_t KX_DeleteLogicalDevice(uint32_t handle);
uint32_t KX_RemoveLogicalDevice(uint32_t handle);
void KX_UpdateTransformPartnerSlots(KX_CORE_LOGICAL_DEVICE* device);

struct KX_CORE_SPLIT_REQUEST {
    KX_CORE_DEVICE_ID Device; // the mirror
    uint32_t MemberCount;
    uint32_t first_count;
    uint32_t second_count;
    uint32_t HideRemainder;
    uint32_t Number; // the mirror's number
    uint32_t Result;
    KX_CORE_DEVICE_ID NewId; // the remainder's id, the null id when there is none
    KX_CORE_DEVICE_ID Members[1];
};
uint32_t KX_SplitLogicalDevice(KX_CORE_SPLIT_REQUEST* request);

// ---------------------------------------------------------------------------------------
// Spares, rebuild start and element tables
//
// The manage-device operations take the command IOC with the core manage request in
// pReadConfigStruct and the device in DeviceKey; they resume the caller at ReturnState with
// pSavedCallback.

// The array named by a manage request: its number, holding the request's 64-bit id; null when
// the number names no array or another one.
KX_CORE_LOGICAL_DEVICE* KX_FindManagedDevice(const KX_CORE_DEVICE_ID* id);
// The worker's status becomes 1 when a listed disk was added (or already a spare) / removed, 3
// when none, 29 when the array is not found; the worker's callback runs in its state. The
// caller commits the configuration.
void KX_AddSpare(KX_IOC* ioc);
void KX_RemoveSpares(KX_IOC* ioc);
// Manage sub-code 0x7CAD on the worker of its request.
void KX_RemoveAllDedicatedSpares(KX_IOC* ioc);
uint32_t KX_RemoveAllDedicatedSpares(KX_CORE_LOGICAL_DEVICE* device);
void KX_ManageGlobalSpare(KX_IOC* ioc);
// Status 1 when the disk can be a dedicated spare of the device: a non-null id whose handle
// words name the same disk, online, a member disk, not an element, of the device's sector
// size and with room for an element; else 3.
uint32_t KX_SpareQualifies(const KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk);
uint32_t KX_IsElementIdPairMember(const KX_CORE_LOGICAL_DEVICE* device,
                                  const KX_CORE_DEVICE_ID* disk);
uint64_t KX_FirstExtentSectors(const KX_CORE_LOGICAL_DEVICE* device);
uint64_t KX_FirstDataSectors(const KX_CORE_LOGICAL_DEVICE* device);

// ---------------------------------------------------------------------------------------
// Drains and per-device operations

void KX_FlushLogicalDevice(KX_IOC* ioc);
void KX_SetCachePolicy(KX_IOC* ioc);
void KX_SetLogicalDeviceOptions(KX_IOC* ioc);
void KX_SetPreferElement(KX_IOC* ioc);
void KX_RevalidateOfflineDevice(KX_IOC* ioc);
// The sub-code is the worker's manage request's; the device is named by it, or by DeviceKey.
uint32_t KX_CanStartManagedTask(KX_IOC* ioc);
