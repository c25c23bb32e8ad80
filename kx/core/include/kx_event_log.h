// The event log: numbered 40-byte records in a ring kept in the USER_MESSAGE region, the
// fallback ring used before the platform record exists, the alarms raised with events,
// and the header of the persistent log area (LOGGING region).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_runtime_services.h"

// ---- Event log area (stored format, little-endian) ----

constexpr uint64_t KX_EVENT_LOG_HEADER = 0x0519640910AB9934ull; // magic
constexpr uint32_t KX_EVENT_LOG_VERSION = 0x02001290;
// Bytes of the region that hold no slot: the 512 left out of the data size and the
// 4752 reserved behind the slot area.
constexpr uint32_t KX_EVENT_LOG_RESERVED_BYTES = 512 + 4752;
constexpr uint32_t KX_EVENT_FIRST_SEQUENCE = 3; // 0, 1 and 2 are reader commands

#pragma pack(push, 1)

struct KX_EVENT_RECORD {
    uint16_t Code;
    uint8_t Reserved; // never written by the core
    uint8_t Zero;
    uint32_t Sequence;
    uint32_t Argument[8];
};
static_assert(sizeof(KX_EVENT_RECORD) == 40);
static_assert(offsetof(KX_EVENT_RECORD, Zero) == 3);
static_assert(offsetof(KX_EVENT_RECORD, Sequence) == 4);
static_assert(offsetof(KX_EVENT_RECORD, Argument) == 8);

struct KX_EVENT_LOG_AREA_HEADER {
    uint64_t Magic;
    uint64_t LogId;
    uint32_t Version;
    uint32_t DataSize;  // region size - 512
    uint32_t SlotCount; // N
    // The four control words, written back together at every commit.
    uint32_t WrapCount;
    uint32_t BaseSlot; // slot of sequence 3
    uint32_t NextSequence;
    uint32_t ReadPosition; // highest sequence handed to a reader, plus one
};
static_assert(sizeof(KX_EVENT_LOG_AREA_HEADER) == 44);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, LogId) == 8);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, Version) == 16);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, DataSize) == 20);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, SlotCount) == 24);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, WrapCount) == 28);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, BaseSlot) == 32);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, NextSequence) == 36);
static_assert(offsetof(KX_EVENT_LOG_AREA_HEADER, ReadPosition) == 40);

constexpr uint32_t KX_EVENT_LOG_RECORDS_OFFSET = sizeof(KX_EVENT_LOG_AREA_HEADER);
constexpr uint32_t KX_EVENT_LOG_CONTROL_OFFSET = offsetof(KX_EVENT_LOG_AREA_HEADER, WrapCount);
constexpr uint32_t KX_EVENT_LOG_CONTROL_BYTES = 16;

// Fallback ring entry: code and eight arguments, of which only the first three are used.
struct KX_EVENT_RING_ENTRY {
    uint32_t Code;
    uint32_t Argument[8];
};
static_assert(sizeof(KX_EVENT_RING_ENTRY) == 36);

#pragma pack(pop)

constexpr uint32_t KX_EVENT_RING_ENTRIES = 128;

// ---- Event codes of the log itself ----
constexpr uint16_t KX_EVENT_LOG_CREATED = 1001;
constexpr uint16_t KX_EVENT_LOG_OPENED = 1002;
constexpr uint16_t KX_EVENT_LOG_BAD_VERSION = 1003;
constexpr uint16_t KX_EVENT_LOG_BAD_DATA_SIZE = 1004;
constexpr uint16_t KX_EVENT_LOG_BAD_SLOT_COUNT = 1005;
constexpr uint16_t KX_EVENT_LOG_BAD_BASE_SLOT = 1006;
constexpr uint16_t KX_EVENT_LOG_EVENTS_LOST = 1008;

// ---- Alarm kinds and levels of KX_SignalAlarm ----
constexpr uint32_t KX_ALARM_KIND_LEVEL = 1;       // set the alarm level
constexpr uint32_t KX_ALARM_KIND_EVENT = 2;       // an event at the current level
constexpr uint32_t KX_ALARM_KIND_ALERT = 3;       // protect zone, unknown memory kind
constexpr uint32_t KX_ALARM_KIND_CHANGE = 4;      // configuration change
constexpr uint32_t KX_ALARM_KIND_LEVEL_UNITS = 5; // set the level and refresh the units

constexpr uint32_t KX_ALARM_LEVEL_NONE = 0;
constexpr uint32_t KX_ALARM_LEVEL_STARTING = 1;
constexpr uint32_t KX_ALARM_LEVEL_RUNNING = 2;
constexpr uint32_t KX_ALARM_LEVEL_FAILED = 4;

constexpr uint32_t KX_ALARM_BIT_LEVEL3 = 0x1;
constexpr uint32_t KX_ALARM_BIT_LEVEL2 = 0x2;
constexpr uint32_t KX_ALARM_BIT_EVENT = 0x4;
constexpr uint32_t KX_ALARM_BIT_ALERT = 0x8;
constexpr uint32_t KX_ALARM_BIT_UNITS = 0x10;

// ---- Event log state ----

// How the log is reached. In direct mode the records and control words are written in
// place; otherwise a shadow of the control words and of the current record lives in
// core memory and each commit copies them out through the platform copy service.
struct KX_EVENT_LOG {
    uint8_t* pRegion; // 0 until KX_InitEventLog ran
    uint32_t RegionSize;
    uint16_t RegionMemoryId;
    uint16_t ShadowMemoryId;
    uint32_t Direct;
    uint32_t SlotCount; // 0: no log (the region cannot hold one record)
    uint64_t LogId;
    // Direct mode: points into the region header. Otherwise: points at Shadow.
    KX_EVENT_LOG_AREA_HEADER* pControl;
    KX_EVENT_LOG_AREA_HEADER Shadow;
    // The record the next commit fills: a slot of the region, or ShadowRecord.
    KX_EVENT_RECORD* pCurrent;
    KX_EVENT_RECORD ShadowRecord;
};

extern KX_EVENT_LOG KX_EventLog;
extern KX_EVENT_RECORD KX_EventsLostRecord;
extern KX_EVENT_RING_ENTRY KX_EventRing[KX_EVENT_RING_ENTRIES];
extern uint32_t KX_EventRingCount; // entries ever written

// Slots a region of the given size holds: (size - 512 - 4752) / 40, 0 when it holds none.
uint32_t KX_EventLogSlotCount(uint32_t regionSize);

// Opens the log kept in the region, or rebuilds its header. Posts 1001 or 1002 and the
// reason of a rebuild (1003 to 1006).
void KX_InitEventLog(uint16_t shadowMemoryId, uint64_t regionAddress, uint16_t regionMemoryId,
                     uint32_t direct, uint32_t regionSize);

// KX_PostEvent (the one way to record an event: into the log, to the platform's event hook,
// and as an alarm at the given level; callers pass KX_OS_SERVICES.AlarmState), the fallback
// ring's KX_LogEventToRing and KX_SignalAlarm are declared with the runtime's services.
void KX_FillEvent(uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                  uint32_t a6, uint32_t a7, uint32_t a8);
void KX_CommitEvent(uint16_t code);

// Posts what the fallback ring kept (the last 128 at most, oldest first) and empties it.
void KX_PostFallbackEvents(void);

// Reads records from sequence `start` on (0 nothing, 1 the oldest, 2 the read position).
// The records are answered in place: address, byte count and memory id. Returns 1.
uint32_t KX_ReadEvents(uint32_t start, uint32_t bufferBytes, uint32_t single, uint64_t* pAddress,
                       uint32_t* pBytes, uint16_t* pMemoryId, uint32_t* pNextSequence,
                       uint64_t* pLogId);

// ---- Persistent log area header (offset 0 of the LOGGING region, stored format) ----

constexpr uint32_t KX_LOG_AREA_MAGIC = 0x17325A96;
constexpr uint32_t KX_LOG_AREA_VERSION = 3;
constexpr uint32_t KX_LOG_REGION_DESCRIPTOR_VERSION = 0x10001;
constexpr uint32_t KX_LOG_AREA_PAGE = 4096;

constexpr uint32_t KX_IO_LOG_ENTRY_SIZE = 20;
constexpr uint32_t KX_TASK_LOG_ENTRY_SIZE = 112;
constexpr uint32_t KX_REGION_C_ENTRY_SIZE = 32;
constexpr uint32_t KX_IO_LOG_MAGIC = 0x2773E694;
constexpr uint32_t KX_TASK_LOG_MAGIC = 0xDFAB5DE7;
constexpr uint32_t KX_REGION_C_MAGIC = 0x5ED5040E;

#pragma pack(push, 1)

struct KX_LOG_REGION_DESCRIPTOR {
    uint32_t Offset;  // from the start of the area
    uint64_t Address; // rewritten at every start-up
    uint32_t Bytes;
    uint32_t Count;
    uint32_t EntrySize;
    uint32_t Magic;
    uint32_t Version; // 0x10001
};
static_assert(sizeof(KX_LOG_REGION_DESCRIPTOR) == 32);
static_assert(offsetof(KX_LOG_REGION_DESCRIPTOR, Address) == 4);
static_assert(offsetof(KX_LOG_REGION_DESCRIPTOR, Bytes) == 12);
static_assert(offsetof(KX_LOG_REGION_DESCRIPTOR, Count) == 16);
static_assert(offsetof(KX_LOG_REGION_DESCRIPTOR, EntrySize) == 20);
static_assert(offsetof(KX_LOG_REGION_DESCRIPTOR, Magic) == 24);
static_assert(offsetof(KX_LOG_REGION_DESCRIPTOR, Version) == 28);

struct KX_LOG_AREA_HEADER {
    uint32_t Magic;
    uint32_t Version;
    KX_LOG_REGION_DESCRIPTOR IoLog;   // A
    KX_LOG_REGION_DESCRIPTOR TaskLog; // B
    KX_LOG_REGION_DESCRIPTOR RegionC; // C
};
static_assert(sizeof(KX_LOG_AREA_HEADER) == 104);
static_assert(offsetof(KX_LOG_AREA_HEADER, Version) == 4);
static_assert(offsetof(KX_LOG_AREA_HEADER, IoLog) == 8);
static_assert(offsetof(KX_LOG_AREA_HEADER, TaskLog) == 40);
static_assert(offsetof(KX_LOG_AREA_HEADER, RegionC) == 72);

#pragma pack(pop)

// The header as the last KX_InitIoLogArea left it. KX_InitIoLogArea opens the persistent log
// area kept in the LOGGING region, or lays it out afresh, and hands its regions to their
// owners; it answers 0, or KX_INIT_ERROR_LOG_AREA when the region cannot hold the smallest
// layout.
extern KX_LOG_AREA_HEADER KX_LogAreaHeader;
