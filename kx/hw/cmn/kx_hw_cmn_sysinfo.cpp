// System information report: the device report the core's bus scan reads, a configuration
// packet in full form with one record per drive, controller and other device.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_config_format.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"

// Indexed by drive table row, so entry r describes device number r + 1. Both tables are refreshed
// only while a full report is built, and so show the drives as of the last such report, not the
// last rescan.
KX_HW_DRIVE_SUMMARY KX_HW_DriveSummaryTable[KX_HW_MAX_DRIVE_SLOTS];
KX_HW_DRIVE_LOCATION KX_HW_DriveLocations[KX_HW_MAX_DRIVE_SLOTS];

namespace {

constexpr uint32_t kHeaderBytes = KX_CONFIG_PACKET_HEADER_BYTES;
constexpr uint32_t kDiskBytes = KX_CONFIG_DISK_RECORD_FULL_BYTES;
constexpr uint32_t kControllerBytes = KX_CONFIG_CONTROLLER_RECORD_BYTES;
constexpr uint32_t kAuxBytes = KX_CONFIG_AUX_RECORD_BYTES;

// Controller record fields behind the common part.
constexpr uint32_t kCtlNvmeFlag = 16;
constexpr uint32_t kCtlFlag4 = 54;
// The name has 32 bytes before the next field at 88. The copy takes the whole size of
// Adapter.Name, so a longer name array would run into that field.
constexpr uint32_t kCtlName = 56;
constexpr uint32_t kCtlMaxValue = 88;
constexpr uint32_t kCtlId2 = 96;
constexpr uint32_t kCtlPorts = 104;
constexpr uint32_t kCtlVendor = 108;
constexpr uint32_t kCtlDevice = 110;
constexpr uint32_t kCtlNumber = 112;
constexpr uint32_t kCtlSubVendor = 116;
constexpr uint32_t kCtlSubsystem = 118;
// These eight bytes end at 128, exactly the two 64-byte units that KX_HW_CMN_GetSystemInfo
// reserves for a controller. A field added behind them needs a larger reserve there.
constexpr uint32_t kCtlQuery = 120;

// Empty table places are left out, just as the report loop skips them, so the size computed from
// this count matches the records written.
uint32_t KX_HW_ControllerCountInReport(void)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        n += KX_AllControllerInfo[i] != nullptr ? 1 : 0;
    }
    return n;
}

// Used for both the drive records' controller digit and the controller record's number, so that
// the two agree.
uint32_t KX_HW_ControllerNumber(const KX_HW_CommonCtrlInfo* c)
{
    return (c->Adapter.Flags & KX_HW_ADAPTER_FLAG_NUMBERED) != 0 ? c->Adapter.ControllerNumber
                                                                 : c->Index;
}

// Text up to its first zero byte, blanks after it.
void KX_HW_BlankFill(char* to, const char* from, uint32_t length)
{
    // Bytes after the first zero are ignored even if they hold text: "AB", a zero and "CD" become
    // "AB" and three blanks. No terminator is written.
    bool ended = false;
    for (uint32_t i = 0; i < length; ++i) {
        ended = ended || from[i] == 0;
        to[i] = ended ? ' ' : from[i];
    }
}

// Writes the packet record and the row's entries in the two side tables together. The row must
// have a drive; the caller checks this.
void KX_HW_DriveRecord(uint8_t* at, uint32_t row)
{
    const KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
    const KX_HW_DRIVE_INFO* d = slot->Drive;
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot->Controller);
    KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL r{};
    r.Compact.Kind = KX_CONFIG_RECORD_PHYSICAL_DEVICE;
    r.Compact.DeviceID = d->DeviceId;
    r.Compact.HandleLow = static_cast<uint16_t>(row + 1);
    r.Compact.Capacity = d->DriveCapacity;
    r.Compact.PresenceCode = KX_CONFIG_PRESENCE_PRESENT;
    r.Compact.State = d->DriveState;
    const uint32_t* cap = KX_HW_PortWord(c, d->Port, KX_HW_PORT_WORD_CAPABILITY);
    // The low half of the capability word moves to the high half of the flags: 0x80000012 gives
    // 0x00120000. A missing word gives 0.
    r.Compact.DiskFlags = cap != nullptr ? (*cap & 0xFFFF) << 16 : 0;
    r.Compact.DriveFlags = d->DriveFlags;
    r.Compact.Attribute = d->RotationRate;
    r.Compact.AttributeByte = d->TrimFlags;
    r.Compact.Is4K = d->Is4K;
    r.Compact.DriveWord = d->NamespaceCount;
    std::memcpy(r.FirmwareRevision, d->Firmware, sizeof(r.FirmwareRevision));
    KX_HW_BlankFill(r.Model, d->Model, sizeof(r.Model));
    KX_HW_BlankFill(r.SerialNumber, d->Serial, sizeof(r.SerialNumber));
    r.ControllerDigit = static_cast<char>('0' + (c != nullptr ? KX_HW_ControllerNumber(c) : 0));
    r.PortDigit = static_cast<char>('0' + d->Port);
    r.PortRole = d->Valid != 0 ? 'M' : 'S';
    std::memcpy(r.DriveIdentity, d->Transport, sizeof(r.DriveIdentity));
    r.DriveByte = static_cast<uint8_t>(d->FormFactor);
    // The record is built in a local and copied as bytes, so its place in the report needs no
    // alignment.
    std::memcpy(at, &r, sizeof(r));

    KX_HW_DRIVE_SUMMARY* s = &KX_HW_DriveSummaryTable[row];
    std::memset(s, 0, sizeof(*s));
    s->DeviceId = d->DeviceId;
    s->DeviceNumber = static_cast<uint16_t>(row + 1);
    s->RotationRate = d->RotationRate;
    s->TrimFlags = d->TrimFlags;
    KX_HW_DRIVE_LOCATION* l = &KX_HW_DriveLocations[row];
    std::memset(l, 0, sizeof(*l));
    l->DeviceId = d->DeviceId;
    // The location fields carry the rotation rate and the trim flags, and KX_HW_DriveLocation
    // hands out these same values.
    l->LocationWord = d->RotationRate;
    l->LocationByte = d->TrimFlags;
}

void KX_HW_ControllerRecord(uint8_t* at, KX_HW_CommonCtrlInfo* c, uint16_t flag4)
{
    KX_CONFIG_CONTROLLER_RECORD r{};
    r.Kind = KX_CONFIG_RECORD_CONTROLLER;
    r.ControllerId = c->ControllerId;
    r.Index = static_cast<uint16_t>(c->Index);
    // The common part is copied first, so that it cannot overwrite the fields placed by offset
    // below.
    std::memcpy(at, &r, sizeof(r));
    at[kCtlNvmeFlag] = KX_HW_IsNvme(c) ? 1 : 0;
    KX_HW_Put16(at, kCtlFlag4, flag4);
    std::memcpy(at + kCtlName, c->Adapter.Name, sizeof(c->Adapter.Name));
    KX_HW_Put64(at, kCtlMaxValue, KX_ReportMaxValue);
    KX_HW_Put64(at, kCtlId2, c->ControllerId);
    const uint32_t* ports = KX_HW_PortWord(c, 0, KX_HW_PORT_WORD_PORT_COUNT);
    KX_HW_Put32(at, kCtlPorts, KX_HW_IsNvme(c) ? 1 : (ports != nullptr ? *ports : 0));
    KX_HW_Put16(at, kCtlVendor, c->Adapter.VendorId);
    KX_HW_Put16(at, kCtlDevice, c->Adapter.DeviceId);
    KX_HW_Put32(at, kCtlNumber, KX_HW_ControllerNumber(c));
    KX_HW_Put16(at, kCtlSubVendor, c->Adapter.SubsystemVendorId);
    KX_HW_Put16(at, kCtlSubsystem, c->Adapter.SubsystemId);
    uint64_t answer = 0;
    // A query result of 0 counts as no answer, and whatever it left in `answer` is dropped. The
    // query runs only with a private area to pass to it.
    if (c->Family.ControllerQuery != nullptr && c->PrivateArea != nullptr &&
        c->Family.ControllerQuery(c->PrivateArea, 0, &answer) == 0) {
        answer = 0;
    }
    KX_HW_Put64(at, kCtlQuery, answer);
}

void KX_HW_AuxRecord(uint8_t* at, uint32_t row)
{
    // The row points at the controller's own record, so the bytes are read as they are now. The
    // index is the row itself, without the + 1 that drive numbers have.
    const uint8_t* device = KX_HW_OtherDeviceTable[row].Record->Bytes;
    KX_CONFIG_AUX_RECORD r{};
    r.Kind = KX_CONFIG_RECORD_AUX;
    r.ItemId = KX_HW_Get64(device, 8);
    r.Index = static_cast<uint16_t>(row);
    r.Three = 3;
    std::memcpy(r.Data, device + 16, sizeof(r.Data));
    std::memcpy(at, &r, sizeof(r));
}

// The short answer: a header whose only field is the total size, as much as the buffer holds.
void KX_HW_SizeOnlyAnswer(KX_IOC* ioc, const KX_HW_REQUEST_BUFFER& b, uint32_t needed)
{
    if (b.Address == nullptr) {
        return;
    }
    // Everything except the size stays zero, the magic included, so this cannot pass for a full
    // packet. A buffer shorter than the header gets only its first bytes.
    uint8_t header[kHeaderBytes] = {};
    KX_HW_Put32(header, offsetof(KX_CONFIG_PACKET, TotalSize), needed);
    uint32_t n = b.Length < kHeaderBytes ? b.Length : kHeaderBytes;
    if (KX_OsServices != nullptr && KX_OsServices->CopyMemory != nullptr) {
        KX_OsServices->CopyMemory(b.Address, header, b.MemoryId, KX_MEMORY_ID_CPU, n);
    } else {
        std::memcpy(b.Address, header, n);
    }
    (void)ioc;
}

} // namespace

// Answers with the needed size if the buffer is too short or its shape is wrong. Otherwise it
// builds the packet in its own memory and copies it out in one step, in the order header, drives,
// controllers, other devices.
void KX_HW_CMN_GetSystemInfo(KX_IOC* ioc)
{
    ioc->Status = KX_STATUS_SUCCESS;
    KX_HW_REQUEST_BUFFER b = KX_HW_RequestBuffer(ioc);
    uint32_t controllers = KX_HW_ControllerCountInReport();
    uint32_t others = KX_HW_OtherDeviceCount;
    // Counted in 64-byte units: 3 rows, 2 controllers and 1 other device need 64 * (1 + 12 + 4 +
    // 8) = 1600 bytes. Empty and optical rows are counted too, so this is an upper bound and the
    // finished packet may be smaller.
    uint32_t needed = 64 * (others + 4 * KX_HW_DeviceSlotCount + 2 * controllers + 8);
    if (b.Length < needed) {
        KX_HW_SizeOnlyAnswer(ioc, b, needed);
        ioc->Status = KX_STATUS_BUFFER_TOO_SMALL;
        return;
    }
    uint32_t sectorSize = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    // The buffer must be one piece whose length equals the transfer: 4 sectors of 512 need exactly
    // 2048 bytes. The 64-bit product keeps a large sector count from wrapping round to a matching
    // length.
    if (b.EntryCount != 1 || b.Address == nullptr ||
        static_cast<uint64_t>(ioc->SectorCount) * sectorSize != b.Length) {
        KX_HW_SizeOnlyAnswer(ioc, b, needed);
        ioc->Status = KX_STATUS_ZERO_LENGTH;
        return;
    }
    // The whole buffer is cleared because the final copy covers only the packet, and the rest must
    // read as zero.
    if (KX_OsServices != nullptr && KX_OsServices->ZeroMemory != nullptr) {
        KX_OsServices->ZeroMemory(b.Address, b.MemoryId, b.Length);
    } else {
        std::memset(b.Address, 0, b.Length);
    }
    uint8_t* report = static_cast<uint8_t*>(KX_MALLOC(needed));
    if (report == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        return;
    }
    // Bytes that no record sets, such as gaps between controller fields, must also be zero.
    std::memset(report, 0, needed);

    uint32_t at = kHeaderBytes;
    uint32_t drives = 0;
    // Runs over the full table, not just the rows in use, so that side table entries beyond the
    // present count are cleared too. Records are packed: disks in rows 0 and 2 give two adjacent
    // records, numbered 1 and 3.
    for (uint32_t row = 0; row < KX_HW_MAX_DRIVE_SLOTS; ++row) {
        const KX_HW_DRIVE_INFO* d =
            row < KX_HW_DeviceSlotCount ? KX_HW_DeviceSlotTable[row].Drive : nullptr;
        if (d == nullptr || (d->DriveFlags & KX_HW_DRIVE_FLAG_OPTICAL) != 0) {
            // No disk has this number now: the core must not find a gone one's row.
            std::memset(&KX_HW_DriveSummaryTable[row], 0, sizeof(KX_HW_DriveSummaryTable[row]));
            std::memset(&KX_HW_DriveLocations[row], 0, sizeof(KX_HW_DriveLocations[row]));
            continue;
        }
        KX_HW_DriveRecord(report + at, row);
        at += kDiskBytes;
        drives += 1;
    }
    uint32_t controllerOffset = at;
    uint16_t flag4 = 0;
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c == nullptr) {
            continue;
        }
        // Once one controller has the flag, every later record carries it as well. With the flag
        // on the second of three, the records hold 0, 1, 1.
        flag4 = flag4 != 0 || (c->Adapter.Flags & KX_HW_ADAPTER_FLAG_4) != 0 ? 1 : 0;
        KX_HW_ControllerRecord(report + at, c, flag4);
        at += kControllerBytes;
    }
    uint32_t auxOffset = at;
    for (uint32_t row = 0; row < others; ++row) {
        KX_HW_AuxRecord(report + at, row);
        at += kAuxBytes;
    }

    // Filled in last, when the section offsets are known. The logical section shares the
    // controllers' offset because no logical records are written here.
    KX_CONFIG_PACKET header{};
    header.Magic = KX_CONFIG_PACKET_MAGIC;
    header.Format = KX_CONFIG_PACKET_FORMAT;
    header.TotalSize = at;
    header.DiskRecordOffset = kHeaderBytes;
    header.DiskRecordBytes = drives * kDiskBytes;
    header.LogicalRecordOffset = controllerOffset;
    header.ControllerRecordOffset = controllerOffset;
    header.ControllerRecordBytes = auxOffset - controllerOffset;
    header.AuxRecordOffset = auxOffset;
    header.AuxRecordBytes = at - auxOffset;
    std::memcpy(report, &header, sizeof(header));
    if (KX_OsServices != nullptr && KX_OsServices->CopyMemory != nullptr) {
        KX_OsServices->CopyMemory(b.Address, report, b.MemoryId, KX_MEMORY_ID_CPU, at);
    } else {
        std::memcpy(b.Address, report, at);
    }
    KX_FREE(report);
}

// The number is tried first because drives reporting one serial number share an id, and an id
// search finds only the first of them. If the row does not hold this id, the search by id decides.
bool KX_HW_DriveLocation(uint64_t deviceId, uint32_t driveNumber, uint16_t* word, uint8_t* byte)
{
    // Drive numbers 0 and 1 both name the first row.
    const uint32_t row = driveNumber == 0 ? 0 : driveNumber - 1;
    if (deviceId != 0 && row < KX_HW_MAX_DRIVE_SLOTS &&
        KX_HW_DriveLocations[row].DeviceId == deviceId) {
        *word = KX_HW_DriveLocations[row].LocationWord;
        *byte = KX_HW_DriveLocations[row].LocationByte;
        return true;
    }
    return KX_HW_DriveLocation(deviceId, word, byte);
}

bool KX_HW_DriveLocation(uint64_t deviceId, uint16_t* word, uint8_t* byte)
{
    *word = 0;
    *byte = 0;
    // Cleared rows have id 0, so searching for 0 would match an empty one. On failure both outputs
    // are left at 0.
    if (deviceId == 0) {
        return false;
    }
    for (const KX_HW_DRIVE_LOCATION& l : KX_HW_DriveLocations) {
        if (l.DeviceId == deviceId) {
            *word = l.LocationWord;
            *byte = l.LocationByte;
            return true;
        }
    }
    return false;
}
