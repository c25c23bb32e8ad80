// Physical-device records built from, and refreshed by, the disk records of a bus report.

#include "kx_physical_device_fill.h"

#include <cstring>

namespace {

// Disk record (kind 9660, full form) offsets.
constexpr uint32_t KX_DR_DEVICE_ID = 4;
constexpr uint32_t KX_DR_INTERNAL = 12;
constexpr uint32_t KX_DR_ROUTE = 14;
constexpr uint32_t KX_DR_ID_FLAGS = 16;
constexpr uint32_t KX_DR_ID_SUBFLAGS = 17;
constexpr uint32_t KX_DR_ID_CARRIED = 18;
constexpr uint32_t KX_DR_FORMER_INTERNAL = 20;
constexpr uint32_t KX_DR_FORMER_ROUTE = 22;
// Eight bytes, 28 to 35, ending right where the type begins at 36; the start is no multiple of 8,
// so the value can't be read through a plain uint64_t pointer.
constexpr uint32_t KX_DR_CAPACITY = 28;
constexpr uint32_t KX_DR_TYPE = 36;
constexpr uint32_t KX_DR_REPORT_STATE = 40;
constexpr uint32_t KX_DR_SPARE_FLAGS = 48;
constexpr uint32_t KX_DR_REPORT_WORDS = 52;
constexpr uint32_t KX_DR_DISK_FLAGS = 84;
constexpr uint32_t KX_DR_FEATURES = 88;
constexpr uint32_t KX_DR_ATTRIBUTE = 92;
constexpr uint32_t KX_DR_ATTRIBUTE_BYTE = 94;
constexpr uint32_t KX_DR_IS_4K = 95;
constexpr uint32_t KX_DR_WRITE_CACHE = 96;
constexpr uint32_t KX_DR_FIRMWARE = 128;
constexpr uint32_t KX_DR_MODEL = 136;
constexpr uint32_t KX_DR_SERIAL = 176;
constexpr uint32_t KX_DR_CONTROLLER_DIGIT = 196;
constexpr uint32_t KX_DR_PORT_DIGIT = 197;
constexpr uint32_t KX_DR_PORT_ROLE = 198;
constexpr uint32_t KX_DR_PORT_BYTE = 199;
constexpr uint32_t KX_DR_DRIVE_IDENTITY = 216;
// The highest offset read here, so a disk record must have at least 229 readable bytes.
constexpr uint32_t KX_DR_DRIVE_BYTE = 228;

// The low three bits of the write-cache byte belong to the report. Both functions below split the
// byte with this mask, so a change here moves the boundary for the fill and the refresh alike.
constexpr uint8_t KX_WRITE_CACHE_BITS = 0x7;

// The readers copy bytes instead of casting the pointer, because a field may lie at an unaligned
// offset. The value is taken in the host's byte order, and no bounds are checked.
uint16_t KX_Read16(const uint8_t* record, uint32_t offset)
{
    uint16_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

uint32_t KX_Read32(const uint8_t* record, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

uint64_t KX_Read64(const uint8_t* record, uint32_t offset)
{
    uint64_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

} // namespace

// Takes every value from fixed offsets without checking the record's kind or length, so the caller
// must pass a full-form disk record.
void KX_FillPhysicalDeviceRecord(KX_CORE_PHYSICAL_DEVICE* record, const uint8_t* diskRecord)
{
    // The scan fills fresh pool memory, which is not cleared: whatever the report does not
    // carry (boot-record checksum, former id, commit history) starts at 0, not stale bytes.
    std::memset(record, 0, sizeof(*record));
    record->Id.DeviceID = KX_Read64(diskRecord, KX_DR_DEVICE_ID);
    record->Id.DeviceHandle.Internal = KX_Read16(diskRecord, KX_DR_INTERNAL);
    record->Id.DeviceHandle.Route = KX_Read16(diskRecord, KX_DR_ROUTE);
    record->Id.Flags = diskRecord[KX_DR_ID_FLAGS];
    record->Id.SubFlags = diskRecord[KX_DR_ID_SUBFLAGS];
    record->Id.Carried = KX_Read16(diskRecord, KX_DR_ID_CARRIED);
    record->FormerIdentity.DeviceHandle.Internal = KX_Read16(diskRecord, KX_DR_FORMER_INTERNAL);
    record->FormerIdentity.DeviceHandle.Route = KX_Read16(diskRecord, KX_DR_FORMER_ROUTE);
    record->Capacity = KX_Read64(diskRecord, KX_DR_CAPACITY);
    record->Type = KX_Read32(diskRecord, KX_DR_TYPE);
    record->ReportState = KX_Read32(diskRecord, KX_DR_REPORT_STATE);
    record->SpareFlags = KX_Read32(diskRecord, KX_DR_SPARE_FLAGS);
    record->ReportAttribute = KX_Read16(diskRecord, KX_DR_ATTRIBUTE);
    record->ReportAttributeByte = diskRecord[KX_DR_ATTRIBUTE_BYTE];
    record->Is4K = diskRecord[KX_DR_IS_4K];
    // The destination's size sets how many bytes are read, here and in the other array copies. The
    // report has 32 bytes between this offset and the disk flags at 84; a larger array would take
    // in the flags too.
    std::memcpy(record->ReportWords, diskRecord + KX_DR_REPORT_WORDS, sizeof(record->ReportWords));
    record->DiskFlags = KX_Read32(diskRecord, KX_DR_DISK_FLAGS);
    record->Features = KX_Read32(diskRecord, KX_DR_FEATURES);
    // The memset left this byte at 0, so only the report's low three bits can be set: 0xFD in the
    // report is stored as 0x05.
    record->DiskWriteCacheFlag =
        static_cast<uint8_t>((record->DiskWriteCacheFlag & ~KX_WRITE_CACHE_BITS) |
                             (diskRecord[KX_DR_WRITE_CACHE] & KX_WRITE_CACHE_BITS));
    // Raw bytes at full field width; no terminator is added, so readers must bound the text by the
    // array's size.
    std::memcpy(record->Model, diskRecord + KX_DR_MODEL, sizeof(record->Model));
    std::memcpy(record->SerialNumber, diskRecord + KX_DR_SERIAL, sizeof(record->SerialNumber));
    record->ControllerDigit = static_cast<char>(diskRecord[KX_DR_CONTROLLER_DIGIT]);
    record->PortDigit = static_cast<char>(diskRecord[KX_DR_PORT_DIGIT]);
    record->PortRole = static_cast<char>(diskRecord[KX_DR_PORT_ROLE]);
    record->PortByte = diskRecord[KX_DR_PORT_BYTE];
    std::memcpy(record->FirmwareRevision, diskRecord + KX_DR_FIRMWARE,
                sizeof(record->FirmwareRevision));
    std::memcpy(record->DriveIdentity, diskRecord + KX_DR_DRIVE_IDENTITY,
                sizeof(record->DriveIdentity));
    record->DriveByte = diskRecord[KX_DR_DRIVE_BYTE];
}

// Refreshes a held record by saving what must survive, overwriting the whole structure, then
// putting the saved values back. Any other field takes the fresh value, zeros included, so a new
// field that must outlive a refresh needs both a save and a restore. The two records must not
// overlap.
void KX_CopyPhysicalDeviceRecord(KX_CORE_PHYSICAL_DEVICE* held,
                                 const KX_CORE_PHYSICAL_DEVICE* fresh)
{
    const uint64_t bootRecordChecksum = held->BootRecordChecksum;
    const uint8_t keptCacheBits = held->DiskWriteCacheFlag & ~KX_WRITE_CACHE_BITS;
    uint8_t driveIdentity[sizeof(held->DriveIdentity)];
    std::memcpy(driveIdentity, held->DriveIdentity, sizeof(driveIdentity));
    const uint8_t driveByte = held->DriveByte;

    std::memcpy(held, fresh, sizeof(*held));

    held->BootRecordChecksum = bootRecordChecksum;
    // With 0xAA held and 0x05 fresh, 0xA8 is kept and the result is 0xAD; the fresh record's upper
    // five bits are dropped.
    held->DiskWriteCacheFlag =
        static_cast<uint8_t>(keptCacheBits | (fresh->DiskWriteCacheFlag & KX_WRITE_CACHE_BITS));
    // The fresh drive identity and drive byte are discarded, so a refresh never changes those
    // already held.
    std::memcpy(held->DriveIdentity, driveIdentity, sizeof(driveIdentity));
    held->DriveByte = driveByte;
}
