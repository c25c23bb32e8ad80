// Wire records of the management protocol spoken through the configuration unit: the
// 32-byte command header, the parameter layouts the core reads, and the replies it builds.
// One definition, shared by the core and the management client. Little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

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

#pragma pack(pop)

// Write commands.
constexpr int32_t KX_CMD_WRITE_PART_OF_READ = 1;
constexpr int32_t KX_CMD_NOP_5 = 5;
constexpr int32_t KX_CMD_NOP_6 = 6;
constexpr int32_t KX_CMD_DRIVE_LETTER = 10;
constexpr int32_t KX_CMD_UPDATE_CONFIG = 15;
constexpr int32_t KX_CMD_RESCAN = 16;
constexpr int32_t KX_CMD_CLEAR_TRACE_FLAG = 19;
constexpr int32_t KX_CMD_SET_TRACE_FLAG = 20;
constexpr int32_t KX_CMD_SNAPSHOT_TRACE = 21;
constexpr int32_t KX_CMD_RESET_TRACE = 22;
constexpr int32_t KX_CMD_REPORT_MEMORY_LEAKS = 23;
constexpr int32_t KX_CMD_SIGNAL_ALARM = 28;
constexpr int32_t KX_CMD_POST_EVENT = 39;
constexpr int32_t KX_CMD_STORE_HOST_DATA = 43;
constexpr int32_t KX_CMD_NOT_ALLOWED_45 = 45;
constexpr int32_t KX_CMD_NOP_46 = 46;
constexpr int32_t KX_CMD_BUZZ_ON = 47;
constexpr int32_t KX_CMD_BUZZ_OFF = 48;
constexpr int32_t KX_CMD_LAST = 50;

// Read codes.
constexpr uint32_t KX_CMD_GET_CONFIG_INFO = 0x1000;
constexpr uint32_t KX_CMD_GET_LIMITS = 0x1001;
constexpr uint32_t KX_CMD_SIGNAL_AND_GET_LIMITS = 0x1003;
constexpr uint32_t KX_CMD_RESERVED_READ = 0x1004;
constexpr uint32_t KX_CMD_QUERY_TRANSFORM_SIZE = 0x100C;
constexpr uint32_t KX_CMD_QUERY_CREATE_SIZE = 0x100D;
constexpr uint32_t KX_CMD_GET_TRACE_STATUS = 0x100E;
constexpr uint32_t KX_CMD_GET_TRACE_RECORD = 0x100F;
constexpr uint32_t KX_CMD_GET_SMARTLOG_DATA = 0x1014;
constexpr uint32_t KX_CMD_GET_COMMAND_STATUS = 0x1016;
constexpr uint32_t KX_CMD_FETCH_HOST_DATA = 0x1018;
constexpr uint32_t KX_CMD_NOT_ALLOWED_101A = 0x101A;
