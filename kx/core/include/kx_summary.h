// The list of logical-device summaries the miniport builds its units from, and the core's
// debug dumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_ioc.h"

// One summary per logical device, read by the miniport: byte-exact, little-endian, and the
// link at offset 4 is not aligned.
#pragma pack(push, 1)
struct KX_LOGICAL_DEVICE_SUMMARY {
    uint32_t State;
    uint64_t Next; // address of the next summary, 0 for the last
    uint64_t DeviceID;
    uint16_t Internal; // the handle 1..255
    uint16_t Route;
    uint32_t IdReserved;
    uint8_t IdFlags; // bit 0
    uint8_t IdSubFlags;
    uint16_t IdCarried;
    uint64_t Capacity;
    uint32_t Options;
    uint32_t CachePolicy;
    uint32_t Level;
    uint16_t Spans;          // low 16 bits of first_count
    uint16_t MembersPerSpan; // low 16 bits of second_count
    // Legacy devices only (0 otherwise): the disk's model, serial number, controller digit,
    // port digit, port role and the byte after it; the 8 report bytes that follow its
    // firmware revision; and the first 4 bytes of the firmware revision.
    char Model[40];
    char SerialNumber[20];
    char ControllerDigit;
    char PortDigit;
    char PortRole;
    uint8_t PortByte;
    uint8_t DriveIdentity[8];
    char FirmwareRevision[4];
    uint8_t LegacyAddress[3];
    uint8_t SectorIs4K;
    // What the unit reports of its medium: the members' rotation rate (1 non-rotating, 0 not
    // reported when they differ) and what it can deallocate (KX_SUMMARY_PROVISIONING_).
    uint16_t RotationRate;
    uint8_t ProvisioningFlags;
    uint8_t Reserved;
};
#pragma pack(pop)

// Provisioning: bit 0 UNMAP deallocates on every member; bits 1 and 2 together: unmapped
// blocks read as zero.
constexpr uint8_t KX_SUMMARY_PROVISIONING_UNMAP = 0x1;
constexpr uint8_t KX_SUMMARY_PROVISIONING_ZEROES = 0x6;

static_assert(sizeof(KX_LOGICAL_DEVICE_SUMMARY) == 140);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Next) == 4);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, DeviceID) == 12);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Internal) == 20);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Route) == 22);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, IdReserved) == 24);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, IdFlags) == 28);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, IdSubFlags) == 29);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, IdCarried) == 30);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Capacity) == 32);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Options) == 40);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, CachePolicy) == 44);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Level) == 48);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Spans) == 52);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, MembersPerSpan) == 54);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, Model) == 56);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, SerialNumber) == 96);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, ControllerDigit) == 116);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, PortByte) == 119);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, DriveIdentity) == 120);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, FirmwareRevision) == 128);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, LegacyAddress) == 132);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, SectorIs4K) == 135);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, RotationRate) == 136);
static_assert(offsetof(KX_LOGICAL_DEVICE_SUMMARY, ProvisioningFlags) == 138);

// One stored trace record: its format text and eight values. Only the trace commands of
// the management interface change the records and the count.
#pragma pack(push, 4)
struct KX_TRACE_RECORD {
    uint64_t Format; // address of the record's text, 0 when the record is empty
    uint32_t Arguments[8];
};
#pragma pack(pop)
static_assert(sizeof(KX_TRACE_RECORD) == 40);
static_assert(offsetof(KX_TRACE_RECORD, Arguments) == 8);

constexpr uint32_t KX_TRACE_RECORDS = 1;

struct KX_TRACE_STATE {
    uint32_t RecordCount;
    uint32_t SecondCounter;
    uint32_t TraceFlag;
    uint32_t TraceCursor;
    KX_TRACE_RECORD Records[KX_TRACE_RECORDS];
};
extern KX_TRACE_STATE KX_TraceState;

// Frees the list hung on the platform record and builds it afresh, in handle order.
void KX_BuildLogicalDeviceSummary();
// Frees every summary on the list and empties it (core teardown).
void KX_FreeLogicalDeviceSummaries();
// Formats the stored trace records through the platform's log-format routine.
void KX_DumpTraceRecords();
// Prints the tracked blocks, the core's wait queues and the cache lists.
void KX_DumpTrackQueue();

// Names the dumps give callbacks: routine and name, the last entry's routine null.
struct KX_CALLBACK_NAME {
    KX_IOC_CALLBACK Routine;
    const char* Name;
};
extern const KX_CALLBACK_NAME KX_CallbackNames[];
const char* KX_CallbackName(KX_IOC_CALLBACK routine);
