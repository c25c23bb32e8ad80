// Wire records of the management protocol spoken through the configuration unit: the
// 32-byte command header, the parameter layouts the core reads, and the replies it builds.
// One definition, shared by the core and the management client. Little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_device_id.h"

// Handle of the configuration unit in the core's request stream.
constexpr uint16_t KX_CONFIG_UNIT_HANDLE = 0xFFFF;

constexpr uint32_t KX_CONFIG_API_MAJOR = 2;
constexpr uint32_t KX_CONFIG_API_MINOR = 1;
// A command carrying this generation skips the generation test.
constexpr uint64_t KX_CONFIG_ANY_GENERATION = 0xFFFFFFFF;

// A command packet never exceeds 64 KiB; the host's write of one is at most 128 sectors of
// 512 bytes.
constexpr uint32_t KX_CONFIG_PACKET_SIZE = 65536;
constexpr uint32_t KX_CONFIG_MAX_REQUEST_SECTORS = 128;
constexpr uint32_t KX_CONFIG_REPLY_UNIT = 512;
// Read codes that move data refuse a host transfer above 128 KiB.
constexpr uint32_t KX_MGMT_DATA_TRANSFER_LIMIT = 131072;
// Replies assembled in data buffers: at most 153 buffers of 16 KiB.
constexpr uint32_t KX_CONFIG_REPLY_MAX_BUFFERS = 153;

constexpr uint32_t KX_CONFIG_CHANNEL_CAPACITY = 20;
constexpr uint32_t KX_CONFIG_CHANNEL_STEP = 16;
constexpr uint32_t KX_CONFIG_CHANNEL_LIMIT = 0x800000;
constexpr uint32_t KX_CONFIG_STATUS_RING_ENTRIES = 32;

// Stored read commands: 172 bytes, more for the two size queries (16 bytes per member).
constexpr uint32_t KX_READ_COMMAND_SIZE = 172;
constexpr uint32_t KX_READ_COMMAND_MEMBER_SIZE = 16;
constexpr uint32_t KX_READ_COMMAND_SMARTLOG_SIZE = 16556;

#pragma pack(push, 1)

struct KX_CONFIG_WRITE_COMMAND {
    int32_t Command;
    uint32_t ChannelId;
    uint64_t GenerationNumber;
    uint32_t HostFlags;
    uint32_t Reserved;
    uint32_t ApiMajorVersion;
    uint32_t ApiMinorVersion;
};
static_assert(sizeof(KX_CONFIG_WRITE_COMMAND) == 32);
static_assert(offsetof(KX_CONFIG_WRITE_COMMAND, ChannelId) == 4);
static_assert(offsetof(KX_CONFIG_WRITE_COMMAND, GenerationNumber) == 8);
static_assert(offsetof(KX_CONFIG_WRITE_COMMAND, HostFlags) == 16);
static_assert(offsetof(KX_CONFIG_WRITE_COMMAND, ApiMajorVersion) == 24);
static_assert(offsetof(KX_CONFIG_WRITE_COMMAND, ApiMinorVersion) == 28);

// Write command 39: an event and its eight arguments.
struct KX_MGMT_POST_EVENT {
    KX_CONFIG_WRITE_COMMAND Header;
    uint16_t EventCode;
    uint16_t Reserved;
    uint32_t Arguments[8];
};
static_assert(sizeof(KX_MGMT_POST_EVENT) == 68);
static_assert(offsetof(KX_MGMT_POST_EVENT, Arguments) == 36);

// Read code 0x1016: the status ring entry of a generation.
struct KX_MGMT_GET_COMMAND_STATUS {
    uint32_t ReadCode;
    uint64_t Generation;
};
static_assert(sizeof(KX_MGMT_GET_COMMAND_STATUS) == 12);
static_assert(offsetof(KX_MGMT_GET_COMMAND_STATUS, Generation) == 4);

// Read codes 0x100C and 0x100D: where the member count sits in the stored command.
constexpr uint32_t KX_QUERY_TRANSFORM_COUNT_OFFSET = 24;
constexpr uint32_t KX_QUERY_CREATE_COUNT_OFFSET = 8;

// Reply of read code 0x100E.
struct KX_MGMT_TRACE_STATUS_REPLY {
    uint32_t RecordCount;
    uint32_t TraceCursor;
    uint32_t TraceFlag;
    uint32_t SecondCounter;
    uint32_t One;
};
static_assert(sizeof(KX_MGMT_TRACE_STATUS_REPLY) == 20);

// Reply of read code 0x100F.
struct KX_MGMT_TRACE_RECORD_REPLY {
    char Format[224];
    uint8_t Values[32];
};
static_assert(sizeof(KX_MGMT_TRACE_RECORD_REPLY) == 256);

// Reply of read codes 0x1001 and 0x1003.
struct KX_MGMT_LIMITS_REPLY {
    uint32_t Flags[3];
    uint32_t Fourth;
    uint32_t Fifth;
    uint32_t Table[20];
};
static_assert(sizeof(KX_MGMT_LIMITS_REPLY) == 100);
static_assert(offsetof(KX_MGMT_LIMITS_REPLY, Table) == 20);

// Write commands 12, 13 and 32: arm a row of an injection table.
struct KX_MGMT_ARM_INJECTION {
    KX_CONFIG_WRITE_COMMAND Header;
    uint32_t Row;
    uint32_t ArmedCount;
    uint8_t Reserved[12];
    uint16_t DeviceHandle; // 0: every device
};
static_assert(sizeof(KX_MGMT_ARM_INJECTION) == 54);
static_assert(offsetof(KX_MGMT_ARM_INJECTION, ArmedCount) == 36);
static_assert(offsetof(KX_MGMT_ARM_INJECTION, DeviceHandle) == 52);

// Write command 9: a controller's error injection, sent to the bus of the route word.
struct KX_MGMT_INJECT_ERROR {
    KX_CONFIG_WRITE_COMMAND Header;
    uint16_t Device;
    uint16_t Route;
};
static_assert(sizeof(KX_MGMT_INJECT_ERROR) == 36);
static_assert(offsetof(KX_MGMT_INJECT_ERROR, Route) == 34);

// Write commands 37, 41 and 49: a controller by its 64-bit id.
struct KX_MGMT_CONTROLLER_COMMAND {
    KX_CONFIG_WRITE_COMMAND Header;
    uint64_t ControllerId;
};
static_assert(sizeof(KX_MGMT_CONTROLLER_COMMAND) == 40);

// Write command 50: a drive firmware frame for one drive.
struct KX_MGMT_DRIVE_FIRMWARE {
    KX_CONFIG_WRITE_COMMAND Header;
    uint64_t FramePosition;
    uint16_t DeviceHandle;
    uint16_t Route;
};
static_assert(sizeof(KX_MGMT_DRIVE_FIRMWARE) == 44);
static_assert(offsetof(KX_MGMT_DRIVE_FIRMWARE, DeviceHandle) == 40);
static_assert(offsetof(KX_MGMT_DRIVE_FIRMWARE, Route) == 42);

// Write command 29: a physical-device sub-code for the listed drives (the first names the
// controller the packet goes to).
struct KX_MGMT_PD_COMMAND {
    KX_CONFIG_WRITE_COMMAND Header;
    uint32_t SubCode;
    uint32_t Count;
    KX_MGMT_DEVICE_ID Device; // the first of Count
};
static_assert(sizeof(KX_MGMT_PD_COMMAND) == 56);
static_assert(offsetof(KX_MGMT_PD_COMMAND, Count) == 36);
static_assert(offsetof(KX_MGMT_PD_COMMAND, Device) == 40);

// Write command 29 with the LED sub-code: the LED fields, then the drives from 56.
struct KX_MGMT_LED_COMMAND {
    KX_CONFIG_WRITE_COMMAND Header;
    uint32_t SubCode;
    uint32_t Count;
    uint32_t SetFields;
    uint32_t ClearFields;
    uint32_t Control;
    uint32_t EventCode;
    KX_MGMT_DEVICE_ID Device; // the first of Count
};
static_assert(sizeof(KX_MGMT_LED_COMMAND) == 72);
static_assert(offsetof(KX_MGMT_LED_COMMAND, Device) == 56);

// Write command 34: a task-control sub-code for the listed logical devices; Count ids follow.
struct KX_MGMT_CONTROL_TASKS {
    KX_CONFIG_WRITE_COMMAND Header;
    uint32_t SubCode; // KX_TASKS_
    uint32_t Reserved;
    uint32_t Count;
};
static_assert(sizeof(KX_MGMT_CONTROL_TASKS) == 44);
static_assert(offsetof(KX_MGMT_CONTROL_TASKS, SubCode) == 32);
static_assert(offsetof(KX_MGMT_CONTROL_TASKS, Count) == 40);
constexpr uint32_t KX_TASKS_PAUSE = 0x6000;
constexpr uint32_t KX_TASKS_RESUME = 0x6001;
constexpr uint32_t KX_TASKS_STOP = 0x6002;

// Reply of read code 0x1002: this header, then the event records from byte 512.
struct KX_MGMT_EVENTS_REPLY {
    uint64_t LogId;
    uint32_t RecordCount;
    uint32_t NextSequence;
    uint64_t Zero0;
    uint64_t Zero1;
    uint64_t RecordBytes;
    uint64_t MemoryId;
    uint64_t Zero2;
    uint8_t Zero3[456];
};
static_assert(sizeof(KX_MGMT_EVENTS_REPLY) == 512);
static_assert(offsetof(KX_MGMT_EVENTS_REPLY, RecordCount) == 8);
static_assert(offsetof(KX_MGMT_EVENTS_REPLY, NextSequence) == 12);
static_assert(offsetof(KX_MGMT_EVENTS_REPLY, RecordBytes) == 32);
static_assert(offsetof(KX_MGMT_EVENTS_REPLY, MemoryId) == 40);

// Reply of read codes 0x1007 and 0x1008. A row of three words is: now running, the highest
// seen, and the number started.
struct KX_MGMT_STATISTICS_REPLY {
    char Version[32];
    char ControllerName[32];
    uint64_t Generation;
    uint64_t Zero0[4];
    uint64_t HostSectors;
    uint64_t BusSectors;
    uint32_t DoSmart;
    uint32_t SmartPollInterval;
    uint32_t BusIosInFlight;
    uint32_t BusIosPeak;
    uint32_t BusIosTotal;
    uint32_t BusCounters[2];
    uint32_t HostRequestsInFlight;
    uint32_t HostRequestsPeak;
    uint32_t HostRequestsTotal;
    uint32_t EntryCounters[2];
    uint32_t ChildrenInFlight;
    uint32_t ChildrenPeak;
    uint32_t GenericReads;
    uint32_t TagLockCounters[3];
    uint32_t GenericReadsMissed;
    uint32_t GenericCounter;
    uint32_t BufferPoolCounters[2];
    uint32_t BufferedInFlight;
    uint32_t BufferedPeak;
    uint32_t StripesInFlight;
    uint32_t StripesPeak;
    uint32_t Flushes;
    uint32_t FlushesInFlight;
    uint32_t GenericCounters2[2];
    uint32_t ReadAheadCounter;
    uint32_t FreeIocs;
    uint32_t Raid5WriteCounters[4];
    uint32_t GenericCounters3[3];
    uint32_t CleanLruBuffers;
    uint32_t DirtyLruBuffers;
    uint32_t FreeDataBuffers;
    uint32_t TagFlushCounters[2];
    uint32_t CacheCounter;
    uint32_t RmwCounters[2];
    uint32_t GenericReadsRetried;
    uint32_t ParentCompletions[3];
    uint32_t Counters[32];
    uint32_t LongestInternal;
    uint32_t LongestDirect;
    uint32_t LongestChildren;
    uint32_t CacheSetupCounters[4];
    uint32_t CacheSetupWord;
    uint32_t LogAreaWord;
    uint32_t Zero1[2];
    uint32_t PathModeZero;
    uint32_t DirectInFlight;
    uint32_t InternalInFlight;
    uint32_t LockHolderLine;
    uint32_t ReservedIocs;
    uint32_t ActiveCacheBuffers;
    uint32_t BuffersInProgressLimit;
    uint32_t ActiveBuffersLimitUpper;
    uint32_t ReservedAdmission;
    uint32_t RescanActive;
    uint32_t Zero2[2];
    uint32_t PoolFreeBytes;
    uint32_t DirtyLruSorted;
    uint32_t Limits[24];
    uint32_t CacheSizing[2];
    uint32_t DataRateLimit;
};
static_assert(sizeof(KX_MGMT_STATISTICS_REPLY) == 660);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, Generation) == 64);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, HostSectors) == 104);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, DoSmart) == 120);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, BusIosInFlight) == 128);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, HostRequestsInFlight) == 148);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, ChildrenInFlight) == 168);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, GenericReads) == 176);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, GenericReadsMissed) == 192);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, FreeIocs) == 244);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, CleanLruBuffers) == 276);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, FreeDataBuffers) == 284);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, GenericReadsRetried) == 308);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, Counters) == 324);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, LongestInternal) == 452);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, CacheSetupWord) == 480);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, PathModeZero) == 496);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, LockHolderLine) == 508);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, RescanActive) == 532);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, PoolFreeBytes) == 544);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, Limits) == 552);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, CacheSizing) == 648);
static_assert(offsetof(KX_MGMT_STATISTICS_REPLY, DataRateLimit) == 656);
constexpr uint32_t KX_MGMT_STATISTICS_BYTES = sizeof(KX_MGMT_STATISTICS_REPLY);

// Read code 0x1019: sectors of a disk's reserved area (offsets in the stored read command).
struct KX_MGMT_READ_RESERVED_AREA {
    uint32_t ReadCode;
    uint64_t DeviceId;
    uint64_t Carried;
    uint64_t StartSector;
    uint32_t SectorCount;
};
static_assert(sizeof(KX_MGMT_READ_RESERVED_AREA) == 32);
static_assert(offsetof(KX_MGMT_READ_RESERVED_AREA, StartSector) == 20);
static_assert(offsetof(KX_MGMT_READ_RESERVED_AREA, SectorCount) == 28);

// Write command 44: sectors for a disk's reserved area; the data lies in the same packet.
struct KX_MGMT_WRITE_RESERVED_AREA {
    KX_CONFIG_WRITE_COMMAND Header;
    uint64_t DeviceId;
    uint64_t Carried;
    uint64_t StartSector;
    uint32_t SectorCount;
    uint32_t DataOffset; // packet offset of the sector data
};
static_assert(sizeof(KX_MGMT_WRITE_RESERVED_AREA) == 64);
static_assert(offsetof(KX_MGMT_WRITE_RESERVED_AREA, StartSector) == 48);
static_assert(offsetof(KX_MGMT_WRITE_RESERVED_AREA, SectorCount) == 56);
static_assert(offsetof(KX_MGMT_WRITE_RESERVED_AREA, DataOffset) == 60);

// Read codes 0x101C and 0x101D: one raw command for one disk (offsets in the stored command).
struct KX_MGMT_PASS_THROUGH {
    uint32_t ReadCode;
    uint64_t DeviceId;
    uint64_t Carried0;
    uint8_t AtaCommand[20]; // host-to-device register FIS, for SATA disks
    uint32_t CommandWord;
    uint32_t DataLength; // bytes
    uint32_t Timeout;    // seconds; 0: the default
    uint32_t HostOffset; // of the data in the host buffer
    uint8_t NvmeCommand[64];
    uint8_t Carried1;
    uint8_t Option;
};
static_assert(sizeof(KX_MGMT_PASS_THROUGH) == 122);
static_assert(offsetof(KX_MGMT_PASS_THROUGH, AtaCommand) == 20);
static_assert(offsetof(KX_MGMT_PASS_THROUGH, CommandWord) == 40);
static_assert(offsetof(KX_MGMT_PASS_THROUGH, HostOffset) == 52);
static_assert(offsetof(KX_MGMT_PASS_THROUGH, NvmeCommand) == 56);
static_assert(offsetof(KX_MGMT_PASS_THROUGH, Option) == 121);

// Reply at byte 0 of the host buffer of 0x101C and 0x101D.
struct KX_MGMT_PASS_THROUGH_REPLY {
    int32_t Status; // of the raw command
    uint32_t ResultWord;
};
static_assert(sizeof(KX_MGMT_PASS_THROUGH_REPLY) == 8);
constexpr uint32_t KX_MGMT_RESULT_BYTES = 18;

// One entry of the tunables reply of read code 0x1010.
struct KX_MGMT_TUNABLE_ENTRY {
    char Name[32];
    uint64_t Variable; // sent as zero
    uint32_t Value;
};
static_assert(sizeof(KX_MGMT_TUNABLE_ENTRY) == 44);
constexpr uint32_t KX_MGMT_TUNABLES_BYTES = 100 * sizeof(KX_MGMT_TUNABLE_ENTRY);
// The controller dump of read code 0x101B is at most this long.
constexpr uint32_t KX_MGMT_DUMP_BYTES = 65536;

#pragma pack(pop)

// Write commands (the header's Command field). 33 and 38 are the controller layer's own
// commands; the core answers them as unknown.
constexpr uint32_t KX_CMD_WRITE_PART_OF_READ = 1;
constexpr uint32_t KX_CMD_CREATE_DEVICE = 2;
constexpr uint32_t KX_CMD_DELETE_DEVICE = 3;
constexpr uint32_t KX_CMD_INITIALIZE_DEVICE = 4;
constexpr uint32_t KX_CMD_NOP_5 = 5;
constexpr uint32_t KX_CMD_NOP_6 = 6;
constexpr uint32_t KX_CMD_MANAGE_DEVICE = 7;
constexpr uint32_t KX_CMD_TRANSFORM_DEVICE = 8;
constexpr uint32_t KX_CMD_INJECT_ERROR = 9;
constexpr uint32_t KX_CMD_DRIVE_LETTER = 10;
constexpr uint32_t KX_CMD_ARM_INJECTION_POINT = 12;
constexpr uint32_t KX_CMD_ARM_BBR_INJECTION_POINT = 13;
constexpr uint32_t KX_CMD_SPLIT_MIRROR = 14;
constexpr uint32_t KX_CMD_UPDATE_CONFIG = 15;
constexpr uint32_t KX_CMD_RESCAN = 16;
constexpr uint32_t KX_CMD_RELEASE_DEVICES = 17;
constexpr uint32_t KX_CMD_RESET_LOGS = 18;
constexpr uint32_t KX_CMD_CLEAR_TRACE_FLAG = 19;
constexpr uint32_t KX_CMD_SET_TRACE_FLAG = 20;
constexpr uint32_t KX_CMD_SNAPSHOT_TRACE = 21;
constexpr uint32_t KX_CMD_RESET_TRACE = 22;
constexpr uint32_t KX_CMD_REPORT_MEMORY_LEAKS = 23;
constexpr uint32_t KX_CMD_SIGNAL_ALARM = 28;
constexpr uint32_t KX_CMD_MANAGE_PHYSICAL_DEVICE = 29;
constexpr uint32_t KX_CMD_SHUTDOWN = 30;
constexpr uint32_t KX_CMD_ARM_MEM_INJECTION_POINT = 32;
constexpr uint32_t KX_CMD_POWER_CYCLE = 33;
constexpr uint32_t KX_CMD_CONTROL_TASKS = 34;
constexpr uint32_t KX_CMD_START_COPY = 35;
constexpr uint32_t KX_CMD_UPDATE_PREVIOUS_CONFIG = 36;
constexpr uint32_t KX_CMD_UPDATE_CONTROLLER_FIRMWARE = 37;
constexpr uint32_t KX_CMD_READ_DRIVE_DATA = 38;
constexpr uint32_t KX_CMD_POST_EVENT = 39;
constexpr uint32_t KX_CMD_SWAP_DEVICE_NUMBERS = 40;
constexpr uint32_t KX_CMD_FIND_CONTROLLER = 41;
constexpr uint32_t KX_CMD_STORE_HOST_DATA = 43;
constexpr uint32_t KX_CMD_WRITE_RESERVED_AREA = 44;
constexpr uint32_t KX_CMD_NOT_ALLOWED_45 = 45;
constexpr uint32_t KX_CMD_NOP_46 = 46;
constexpr uint32_t KX_CMD_BUZZ_ON = 47;
constexpr uint32_t KX_CMD_BUZZ_OFF = 48;
constexpr uint32_t KX_CMD_CONTROLLER_QUERY = 49;
constexpr uint32_t KX_CMD_DOWNLOAD_DRIVE_FIRMWARE = 50;
constexpr uint32_t KX_CMD_LAST = 50;

// Read codes (the first word of a stored read command).
constexpr uint32_t KX_CMD_GET_CONFIG_INFO = 0x1000;
constexpr uint32_t KX_CMD_GET_LIMITS = 0x1001;
constexpr uint32_t KX_CMD_GET_EVENTS = 0x1002;
constexpr uint32_t KX_CMD_SIGNAL_AND_GET_LIMITS = 0x1003;
constexpr uint32_t KX_CMD_RESERVED_READ = 0x1004;
constexpr uint32_t KX_CMD_GET_STATISTICS = 0x1007;
constexpr uint32_t KX_CMD_GET_AND_RESET_STATISTICS = 0x1008;
constexpr uint32_t KX_CMD_GET_INJECTION_POINTS = 0x1009;
constexpr uint32_t KX_CMD_GET_BBR_INJECTION_POINTS = 0x100A;
constexpr uint32_t KX_CMD_GET_CONFIG_CHANGE = 0x100B;
constexpr uint32_t KX_CMD_QUERY_TRANSFORM_SIZE = 0x100C;
constexpr uint32_t KX_CMD_QUERY_CREATE_SIZE = 0x100D;
constexpr uint32_t KX_CMD_GET_TRACE_STATUS = 0x100E;
constexpr uint32_t KX_CMD_GET_TRACE_RECORD = 0x100F;
constexpr uint32_t KX_CMD_GET_TUNABLES = 0x1010;
constexpr uint32_t KX_CMD_GET_MEM_INJECTION_POINTS = 0x1012;
constexpr uint32_t KX_CMD_GET_SMARTLOG_DATA = 0x1014;
constexpr uint32_t KX_CMD_READ_CONTROLLER_FIRMWARE = 0x1015;
constexpr uint32_t KX_CMD_GET_COMMAND_STATUS = 0x1016;
constexpr uint32_t KX_CMD_FETCH_HOST_DATA = 0x1018;
constexpr uint32_t KX_CMD_READ_RESERVED_AREA = 0x1019;
constexpr uint32_t KX_CMD_NOT_ALLOWED_101A = 0x101A;
constexpr uint32_t KX_CMD_GET_CONTROLLER_DUMP = 0x101B;
constexpr uint32_t KX_CMD_PASS_THROUGH_IN = 0x101C;
constexpr uint32_t KX_CMD_PASS_THROUGH_OUT = 0x101D;
constexpr uint32_t KX_CMD_FIRST_READ_CODE = 0x1000;
constexpr uint32_t KX_CMD_LAST_READ_CODE = 0x101D;

// Physical-device sub-codes of write command 29 the core sends itself.
constexpr uint32_t KX_PD_CMD_WRITE_CACHE_ON = 0x4000;
constexpr uint32_t KX_PD_CMD_WRITE_CACHE_OFF = 0x4001;
constexpr uint32_t KX_PD_CMD_LOOK_AHEAD_ON = 0x4002;
constexpr uint32_t KX_PD_CMD_LOOK_AHEAD_OFF = 0x4003;
constexpr uint32_t KX_PD_CMD_FLUSH_CACHE = 0x4004;
constexpr uint32_t KX_PD_CMD_PORT_OPTION_ON = 0x401B;
constexpr uint32_t KX_PD_CMD_PORT_OPTION_OFF = 0x401C;
constexpr uint32_t KX_PD_CMD_LED = 0x4021;
