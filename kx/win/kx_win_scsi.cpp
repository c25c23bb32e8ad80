// HwStartIo: the SCSI commands of the units answered here (INQUIRY and its VPD pages, MODE
// SENSE, READ CAPACITY, REPORT LUNS, REQUEST SENSE, VERIFY), the hand-over of reads, writes,
// UNMAP, flushes and optical-drive commands to the core, and the non-SCSI request functions.
// Every answer is built whole in a local buffer and then copied no further than the host's
// buffer reaches.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kx_runtime_services.h"
#include "kx_win.h"
#include "kx_win_hw.h"

// A request is decoded into a KX_SRB_VIEW, its status is preset to success, and KX_MiniportStartIo
// then refuses it, holds it, answers it from KX_LunTable or submits it to the core. The command
// handlers report through the SRB status and the view and do not complete the request; the
// dispatcher does that once, unless KX_SubmitLocked marked the view HandedOn. Requests for other
// adapters go through KXMiniportNonGlobalDeviceStartIo, which has its own completions. The flags
// below carry state between commands: until KX_CoreInitDone the answers are placeholders, and
// outside dump mode reads and writes wait until a REPORT LUNS was answered from the table.
uint8_t KX_ReportLunsSeen;
uint8_t KX_InquirySeen;
uint8_t KX_ReadCapacitySeen;
uint32_t KX_PowerAction;
uint32_t KX_UnmapAllowMask;
uint8_t KX_UnmapAdmitted;
uint8_t KX_SecondaryProbed;
uint8_t KX_SecondaryBusChangeReported;
uint8_t KX_HostShutdownSeen;
uint8_t KX_CoreShutDown;

namespace {

constexpr uint8_t KX_NO_OPCODE = 0xFF;
// Capacity below which a unit is not presented: the metadata area of its members.
constexpr uint64_t KX_MIN_UNIT_BLOCKS_512 = 20480;
// The same floor as the 512-byte one in bytes: 20480 * 512 and 2560 * 4096 are both 10485760, or
// 10 MiB. Change the two together.
constexpr uint64_t KX_MIN_UNIT_BLOCKS_4K = 2560;
// Below 0xFFFFFFFF on purpose of the format: in READ CAPACITY(10) that value would send the host
// on to the 16-byte command.
constexpr uint32_t KX_PLACEHOLDER_LAST_LBA = 0xFFFFD8EF;
constexpr uint64_t KX_PLACEHOLDER_ID = 0x12345678;
constexpr uint32_t KX_DEFAULT_QUEUE_DEPTH = 20;
constexpr uint32_t KX_INQUIRY_LENGTH = 36;
// Room for the longest page built here, the 4-byte header plus 0x3C bytes. A longer page needs a
// larger value, because the builders write by fixed offsets without checking.
constexpr uint32_t KX_VPD_MAX = 64;
// Header, block descriptor, caching page and fault-reporting page. No single answer holds all
// four: the longest is the all-pages one, 4 + 20 + 12 = 36 bytes.
constexpr uint32_t KX_MODE_SENSE_MAX = 4 + 8 + 20 + 12;

// SCSI fields are big-endian, whatever the processor's order. Only the low 16 bits of v are
// stored.
void KX_PutBe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void KX_PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void KX_PutBe64(uint8_t* p, uint64_t v)
{
    KX_PutBe32(p, static_cast<uint32_t>(v >> 32));
    KX_PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Little-endian, unlike the other writers: it serves the ids inside the page 0x83 designator,
// which are opaque bytes to the host. Changing the order would change the identity of every unit.
void KX_PutLe64(uint8_t* p, uint64_t v)
{
    for (uint32_t i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t KX_GetBe16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

uint32_t KX_GetBe32(const uint8_t* p)
{
    // Each byte is widened to unsigned before the shift; a plain uint8_t would promote to int, and
    // a first byte of 0x80 or more would then shift into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t KX_GetBe64(const uint8_t* p)
{
    return static_cast<uint64_t>(KX_GetBe32(p)) << 32 | KX_GetBe32(p + 4);
}

// The CDB byte at `at`, 0 when the CDB is shorter.
uint8_t KX_CdbByte(const KX_SRB_VIEW* view, uint32_t at)
{
    return view->Cdb != nullptr && at < view->CdbLength ? view->Cdb[at] : 0;
}

// The CDB holds at least `length` bytes; the commands read their fields only after this.
bool KX_CdbHolds(const KX_SRB_VIEW* view, uint32_t length)
{
    return view->Cdb != nullptr && view->CdbLength >= length;
}

// Ends a request with sense data and no data moved. The length is cleared in the SRB and in the
// view, so that the two agree for code that runs later. The caller must return straight
// afterwards, since KX_SrbReturnData would fill in an answer again.
void KX_Refuse(KX_SRB_VIEW* view, uint8_t status, uint8_t key, uint8_t asc)
{
    KX_SrbSetStatus(view->Srb, status);
    KX_SrbSetDataTransferLength(view->Srb, 0);
    view->DataTransferLength = 0;
    NVMeSetSenseData(view->Srb, SCSISTAT_CHECK_CONDITION, key, asc, 0);
}

void KX_InvalidField(KX_SRB_VIEW* view)
{
    KX_Refuse(view, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST,
              SCSI_ADSENSE_INVALID_CDB);
}

void KX_InvalidOpcode(KX_SRB_VIEW* view)
{
    KX_Refuse(view, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST,
              SCSI_ADSENSE_ILLEGAL_COMMAND);
}

// SRB_STATUS_ERROR rather than INVALID_REQUEST: the command is well formed, but its range does not
// lie inside the unit.
void KX_OutOfRange(KX_SRB_VIEW* view)
{
    KX_Refuse(view, SRB_STATUS_ERROR, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK);
}

// The operation code fixes which way the data goes. Direction bits that name only the other
// way would have the answer land in the caller's source buffer, or a write taken from a
// buffer meant to be filled: such a request is refused before anything moves.
bool KX_DirectionContradicts(const KX_SRB_VIEW* view, uint8_t opcode)
{
    // Without data there is nothing to send the wrong way, so the flags do not matter.
    if (view->DataTransferLength == 0) {
        return false;
    }
    // Only a lone opposite bit counts as a contradiction. With both bits or neither set, direction
    // equals neither constant and the request passes; KX_Unmap therefore tests for
    // SRB_FLAGS_DATA_OUT itself.
    const uint32_t direction = view->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
    switch (opcode) {
    case SCSIOP_INQUIRY:
    case SCSIOP_REQUEST_SENSE:
    case SCSIOP_REPORT_LUNS:
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_SERVICE_ACTION_IN16:
    case SCSIOP_MODE_SENSE:
    case SCSIOP_READ:
    case SCSIOP_READ16:
        return direction == SRB_FLAGS_DATA_OUT;
    case SCSIOP_WRITE:
    case SCSIOP_WRITE16:
    case SCSIOP_UNMAP:
        return direction == SRB_FLAGS_DATA_IN;
    default:
        return false;
    }
}

// Unlike KX_Refuse this leaves no sense data: the fault is in the request block's flags, not in
// the CDB.
void KX_RefuseDirection(KX_SRB_VIEW* view)
{
    KX_SrbSetStatus(view->Srb, SRB_STATUS_INVALID_REQUEST);
    KX_SrbSetDataTransferLength(view->Srb, 0);
    view->DataTransferLength = 0;
}

bool KX_IsGlobal(const KX_DEVICE_EXTENSION* extension)
{
    return extension == KX_GlobalDeviceExtension;
}

bool KX_IsConfigAddress(const KX_SRB_VIEW* view)
{
    return view->PathId == KX_PATH_CONFIG && view->TargetId == 0 && view->Lun == 0;
}

// The unit's serial: arrays are told apart by their logical device id, which the metadata
// keeps across reboots.
void KX_UnitSerial(const KX_LUN_ENTRY* entry, char* text)
{
    // 16 hex digits and the terminator, so text needs at least 17 bytes. An Id of 0x1A2B becomes
    // "0000000000001A2B"; the leading zeroes keep the length fixed for page 0x80.
    std::snprintf(text, 17, "%016" PRIx64, entry->Id);
}

uint64_t KX_MinimumBlocks(const KX_LUN_ENTRY* entry)
{
    return entry->Uses4K ? KX_MIN_UNIT_BLOCKS_4K : KX_MIN_UNIT_BLOCKS_512;
}

// ---- INQUIRY ----

void KX_InquiryIdentity(uint8_t* answer, const char* vendor, const char* product,
                        const char* revision)
{
    // Vendor, product and revision are fixed fields of 8, 16 and 4 bytes, padded with spaces and
    // not terminated. The sources must be at least that long, as the copies do not stop at a NUL.
    std::memcpy(answer + 8, vendor, 8);
    std::memcpy(answer + 16, product, 16);
    std::memcpy(answer + 32, revision, 4);
}

// Four bytes without a terminator, to be copied by length only and never handled as a C string.
const char KX_ArrayRevision[4] = {0x35, 0x2E, 0x3B, 0x20};

// Builds the 36-byte standard answer for three cases: the placeholder disk before the core is up,
// a unit in the table, and an address without a unit. The device type is read from entry before
// index is looked at, so entry must point to a readable slot even for KX_LUN_NONE.
void KX_InquiryStandard(KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry, uint32_t index,
                        bool placeholder)
{
    uint8_t answer[KX_INQUIRY_LENGTH] = {};
    answer[0] = placeholder ? KX_DEVICE_TYPE_DISK : entry->DeviceType;
    // Once set, this stops KX_MiniportStartIo from calling KX_SecondaryProbeBusChange. The
    // processor-type unit does not count, nor does an address without a unit.
    if (index != KX_LUN_NONE && answer[0] != KX_DEVICE_TYPE_PROCESSOR) {
        KX_InquirySeen = 1;
    }
    if (index == KX_LUN_NONE && !placeholder) {
        // No unit at this address: peripheral qualifier 3, nothing can be attached here.
        answer[0] = DEVICE_QUALIFIER_NOT_SUPPORTED << 5 | 0x1F;
    }
    // Version 5 is SPC-3. The next byte combines hierarchical LUN support (0x10) with response
    // data format 2, and the additional length counts what follows byte 4: 36 - 5 = 31.
    answer[2] = 5;
    answer[3] = 0x12;
    answer[4] = KX_INQUIRY_LENGTH - 5;
    answer[7] = 0x02; // CmdQue
    // The order decides: the configuration unit first, then units that carry their own identity
    // strings. What remains, including the placeholder and an address without a unit, gets the
    // array identity.
    if (!placeholder && index == KX_LUN_CONFIG) {
        KX_InquiryIdentity(answer, "KESTRANE", "Configuration   ", "V1.1");
    } else if (!placeholder && KX_LunIsLegacy(entry)) {
        KX_InquiryIdentity(answer, entry->Vendor, entry->Product, entry->Revision);
    } else if (!placeholder && entry->DeviceType == KX_DEVICE_TYPE_CDROM) {
        KX_InquiryIdentity(answer, entry->Vendor, entry->Product, entry->Revision);
    } else {
        KX_InquiryIdentity(answer, "ORVA    ", "VELM T260       ", KX_ArrayRevision);
    }
    KX_SrbReturnData(view, answer, sizeof(answer));
}

// The designator of page 0x83 and its placeholder: NAA from the controller's id, then the
// unit's id.
void KX_VpdDesignator(uint8_t* answer, uint64_t controllerId, uint64_t unitId)
{
    // Page length 20 is the 4-byte designator header plus a 16-byte NAA id; code set 1 is binary
    // and type 3 is NAA. Byte 8 is then overwritten so that its high nibble is 6, the NAA format
    // of 16 bytes. With controller id 0x12345678 the bytes start 78 56 34 12, and the first
    // becomes 0x68: the low nibble survives, bits 4 to 7 of the id do not.
    answer[3] = 20;
    answer[4] = 0x01;
    answer[5] = 0x03;
    answer[7] = 16;
    KX_PutLe64(answer + 8, controllerId);
    answer[8] = static_cast<uint8_t>(0x60 | (controllerId & 0xF));
    KX_PutLe64(answer + 16, unitId);
}

// Returns the number of bytes copied, without a terminator, for the caller to use as the page
// length. Text beyond limit is cut off.
uint32_t KX_VpdText(uint8_t* answer, const char* text, uint32_t limit)
{
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    if (n > limit) {
        n = limit;
    }
    std::memcpy(answer, text, n);
    return n;
}

// Each case fills answer, which starts zeroed, and sets length to the full size including the
// 4-byte header; KX_SrbReturnData sends it after the switch. An unknown page returns early
// instead, so that the refusal is not overwritten by an answer.
void KX_InquiryVpd(KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry, bool placeholder)
{
    uint8_t answer[KX_VPD_MAX] = {};
    uint32_t length = 0;
    uint8_t page = KX_CdbByte(view, 2);
    answer[0] = placeholder ? 0 : entry->DeviceType;
    answer[1] = page;
    char text[48];
    switch (page) {
    case VPD_SUPPORTED_PAGES: {
        // Pages are listed in ascending order, as the standard asks. A new standard page needs an
        // entry here as well as a case, or a host that goes by this list will not ask for it. 0xD7
        // and 0xD8 are answered without being listed.
        static const uint8_t pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
        answer[3] = sizeof(pages);
        std::memcpy(answer + 4, pages, sizeof(pages));
        length = 4 + sizeof(pages);
        break;
    }
    case VPD_SERIAL_NUMBER:
        // A legacy unit reports its own stored serial in full field length; an array has none and
        // gets its 16-digit id instead. The length below follows answer[3], so both forms share
        // it.
        if (!placeholder && KX_LunIsLegacy(entry)) {
            std::memcpy(answer + 4, entry->Serial, sizeof(entry->Serial));
            answer[3] = sizeof(entry->Serial);
        } else if (placeholder) {
            std::snprintf(text, 17, "%016" PRIx64, KX_PLACEHOLDER_ID);
            std::memcpy(answer + 4, text, 16);
            answer[3] = 16;
        } else {
            KX_UnitSerial(entry, text);
            std::memcpy(answer + 4, text, 16);
            answer[3] = 16;
        }
        length = answer[3] + 4u;
        break;
    case VPD_DEVICE_IDENTIFIERS:
        if (placeholder) {
            KX_VpdDesignator(answer, KX_PLACEHOLDER_ID, KX_PLACEHOLDER_ID);
            answer[8] = 0x68;
        } else {
            KX_VpdDesignator(answer, KX_OsServicesRecord.HostSerialNumber, entry->Id);
        }
        length = 24;
        break;
    case VPD_BLOCK_LIMITS:
        // The long form of the page, 4 + 0x3C = 64 bytes, is needed to reach the UNMAP limits at
        // offsets 20 and 24. Without UNMAP the short form of 4 + 0x10 = 20 bytes ends before them,
        // so the host sees no UNMAP limit at all.
        if (!placeholder && (entry->ProvisioningFlags & KX_PROVISIONING_UNMAP) != 0) {
            answer[3] = 0x3C;
            KX_PutBe32(answer + 20, KX_TRIM_RANGE_BLOCKS);
            // The trim list holds fewer than KX_TRIM_MAX_RANGES ranges, and within the LBA
            // count above each descriptor is one range at most.
            KX_PutBe32(answer + 24, KX_TRIM_MAX_RANGES - 1);
            length = 64;
        } else {
            answer[3] = 0x10;
            length = 20;
        }
        break;
    case VPD_BLOCK_DEVICE_CHARACTERISTICS:
        answer[3] = 0x3C;
        KX_PutBe16(answer + 4, entry->RotationRate);
        length = 64;
        break;
    case VPD_LOGICAL_BLOCK_PROVISIONING:
        answer[3] = 4;
        if (!placeholder) {
            // Compared with the whole mask, so every bit of KX_PROVISIONING_ZEROES must be set
            // before the unit promises zeroes after an unmap; for UNMAP one bit of its mask is
            // enough. KX_ReadCapacity16 makes the same two tests, and the two answers must agree.
            if ((entry->ProvisioningFlags & KX_PROVISIONING_ZEROES) == KX_PROVISIONING_ZEROES) {
                answer[5] |= 0x04;
            }
            if ((entry->ProvisioningFlags & KX_PROVISIONING_UNMAP) != 0) {
                answer[5] |= 0x80;
            }
        }
        length = 8;
        break;
    case 0xD7:
        if (!placeholder && entry->DeviceType == KX_DEVICE_TYPE_PROCESSOR) {
            std::snprintf(text, sizeof(text), "KESTRANE Controller");
        } else {
            std::snprintf(text, sizeof(text), "KESTRANE Array %-2d",
                          placeholder ? 1 : static_cast<int>(entry->Index));
        }
        // These vendor pages are bare text from byte 0: the type and page code written above the
        // switch are wiped, and there is no length field.
        std::memset(answer, 0, sizeof(answer));
        length = KX_VpdText(answer, text, 30);
        break;
    case 0xD8:
        std::snprintf(text, sizeof(text), "KESTRANE Array Device ID %-16" PRIx64,
                      placeholder ? uint64_t(0) : entry->Id);
        std::memset(answer, 0, sizeof(answer));
        length = KX_VpdText(answer, text, 45);
        break;
    default:
        // An unknown page: the host asked for something this unit does not have.
        KX_InvalidField(view);
        return;
    }
    KX_SrbReturnData(view, answer, length);
}

namespace {

// What the depth rule counts a unit's array as: a task running comes first.
enum class KX_DEPTH_KIND { Plain, Task, DegradedParity };

// A running task hides degradation here, so a degraded parity array under rebuild counts as Task
// and gets no depth hint. KX_NvmeQueueDepth reverses this order for the unit it is asked about.
KX_DEPTH_KIND KX_DepthKind(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device == nullptr) {
        return KX_DEPTH_KIND::Plain;
    }
    if (device->TaskKind != KX_TASK_NOT_ACTIVE) {
        return KX_DEPTH_KIND::Task;
    }
    if (device->RaidClass == KX_RAID_CLASS_PARITY && KX_IsLogicalDeviceDegraded(device)) {
        return KX_DEPTH_KIND::DegradedParity;
    }
    return KX_DEPTH_KIND::Plain;
}

// Handle 0 and handles past the table give nullptr, and so does an empty slot. Callers must expect
// that; KX_DepthKind takes it as a plain array.
const KX_CORE_LOGICAL_DEVICE* KX_UnitDevice(const KX_LUN_ENTRY* entry)
{
    return entry->Handle != 0 && entry->Handle < KX_LOGICAL_DEVICE_SLOTS
               ? KX_LogicalDevices[entry->Handle]
               : nullptr;
}

} // namespace

// Queue depth of an NVMe array unit: what is left of the NVMe pool after the other units,
// shared among the plain NVMe arrays. A degraded parity array rebuilds every read of a lost
// member from the whole row, so it gets a depth by its width (its hint); an array running a
// background task gets 20. Never 0: a unit of depth 0 would never get a request.
uint32_t KX_NvmeQueueDepth(uint32_t index)
{
    // Units are sorted into m (not NVMe arrays), n (NVMe with a task), o (plain NVMe) and p
    // (degraded NVMe parity). Only the o group shares what is left over; the others are charged a
    // fixed amount or their hint.
    uint32_t m = 0, n = 0, o = 0, p = 0;
    uint32_t hint254 = 0, hint128 = 0, hint8Narrow = 0, hint8Wide = 0;
    for (uint32_t i = 0; i < KX_LUN_TABLE_ENTRIES; ++i) {
        KX_LUN_ENTRY* entry = &KX_LunTable[i];
        // The configuration unit, empty entries and offline units take no part of the pool.
        if (entry->Handle == KX_CONFIG_UNIT_HANDLE || entry->State == 0 ||
            entry->State == KX_LD_STATE_OFFLINE) {
            continue;
        }
        if (!KX_IsNvmeArray(entry->Handle)) {
            ++m;
            continue;
        }
        const KX_CORE_LOGICAL_DEVICE* device = KX_UnitDevice(entry);
        switch (KX_DepthKind(device)) {
        case KX_DEPTH_KIND::Task:
            ++n;
            break;
        case KX_DEPTH_KIND::DegradedParity: {
            ++p;
            // Wider arrays read more members for each lost block and so get fewer requests at a
            // time. The hint is stored in the table entry and is not cleared here; an array of
            // more than 16 members gets no new hint and is not counted in the hint totals.
            const uint32_t members = device->second_count;
            if (members <= 4) {
                entry->DepthHint = 254;
                ++hint254;
            } else if (members <= 8) {
                entry->DepthHint = 128;
                ++hint128;
            } else if (members <= 12) {
                entry->DepthHint = 8;
                ++hint8Narrow;
            } else if (members <= 16) {
                entry->DepthHint = 8;
                ++hint8Wide;
            }
            break;
        }
        case KX_DEPTH_KIND::Plain:
            ++o;
            break;
        }
    }
    const KX_LUN_ENTRY* unit = &KX_LunTable[index];
    // The depth of a degraded parity array when the hints are not used, that is with more than
    // four units or more than three such arrays.
    uint32_t r = 8;
    // Signed, because the charges can exceed the pool. For example, with m = 2, n = 1, p = 0 and o
    // = 5, left is 980 - 60 = 920 and each plain array gets 920 / 5 = 184.
    int64_t left = 980 - 20 * int64_t{m + n + p};
    const bool hinted = hint254 + hint128 + hint8Narrow + hint8Wide != 0;
    // With few units the hints are affordable, and each degraded array is charged its own hint
    // instead of 20. One unit outside NVMe, one plain array and one degraded array of four members
    // leave 980 - 20 - 254 = 706; the degraded array gets 254, and the plain one is capped at 254
    // further down.
    if (m + n + o + p <= 4 && p <= 3 && hinted) {
        r = unit->DepthHint != 0 ? unit->DepthHint : 8;
        left = 980 - 20 * int64_t{m + n} - 128 * int64_t{hint128} -
               8 * int64_t{hint8Narrow + hint8Wide} - 254 * int64_t{hint254};
    }
    // Both tests matter: o is the divisor, and a negative left would turn into a huge unsigned
    // depth.
    const uint32_t q = o == 0 || left <= 0 ? 0 : static_cast<uint32_t>(left / o);
    uint32_t depth;
    // The unit's own depth looks at a degraded parity array before a task: a rebuild of one
    // still serves every read of its lost member from the whole row.
    const KX_CORE_LOGICAL_DEVICE* own = KX_UnitDevice(unit);
    const bool degradedParity =
        own != nullptr && own->RaidClass == KX_RAID_CLASS_PARITY && KX_IsLogicalDeviceDegraded(own);
    const bool task = own != nullptr && own->TaskKind != KX_TASK_NOT_ACTIVE;
    // With legacy interrupts the pool arithmetic is ignored and the depths are fixed.
    if (KX_NvmeLegacyInterrupts) {
        depth = degradedParity ? 8 : task ? 1 : 32;
    } else if (degradedParity) {
        depth = r;
    } else if (task) {
        depth = 20;
    } else {
        depth = q >= 254 ? 254 : q;
    }
    return depth == 0 ? 1 : depth;
}

// Answers both forms of INQUIRY and, after a standard one for a real unit, sets the unit's queue
// depth in Storport. The shares are worked out from the table as it stands now, so a unit's depth
// follows later changes to other arrays only when it is inquired again.
void KX_Inquiry(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index)
{
    const KX_LUN_ENTRY* entry = &KX_LunTable[index];
    bool placeholder = KX_IsGlobal(extension) && !KX_CoreInitDone;
    if (!KX_CdbHolds(view, 6)) {
        KX_InvalidField(view);
        return;
    }
    // The configuration unit is exempt and is answered whatever its State says.
    if (!placeholder && index != KX_LUN_NONE && entry->Handle != KX_CONFIG_UNIT_HANDLE &&
        entry->State == KX_LD_STATE_OFFLINE) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    if ((KX_CdbByte(view, 1) & 0x01) != 0) {
        KX_InquiryVpd(view, entry, placeholder);
        return;
    }
    // A page code without the EVPD bit is an invalid combination and must be refused, not answered
    // with the standard data.
    if (KX_CdbByte(view, 2) != 0) {
        KX_InvalidField(view);
        return;
    }
    KX_InquiryStandard(view, entry, index, placeholder);
    if (!placeholder && index != KX_LUN_NONE && KX_GlobalDeviceExtension != nullptr) {
        uint32_t depth = KX_DEFAULT_QUEUE_DEPTH;
        if (entry->DeviceType == KX_DEVICE_TYPE_DISK && KX_IsNvmeArray(entry->Handle)) {
            depth = KX_NvmeQueueDepth(index);
        }
        StorPortSetDeviceQueueDepth(KX_GlobalDeviceExtension, view->PathId, view->TargetId,
                                    view->Lun, depth);
    }
}

// ---- MODE SENSE(6) ----

uint32_t KX_ModeSenseCaching(uint8_t* page, const KX_LUN_ENTRY* entry, bool changeable)
{
    // Returns the page's full size, the 2-byte header plus 0x12. The bits are set with OR, so page
    // must be zero on entry.
    page[0] = MODE_PAGE_CACHING;
    page[1] = 0x12;
    // The changeable form is a mask of what the host may alter. Leaving it all zero says that
    // neither cache setting can be changed through MODE SELECT.
    if (!changeable) {
        // The two bits have opposite senses: 0x04 enables the write cache, while 0x01 disables the
        // read cache and is therefore set when read-ahead is off.
        if ((entry->CacheFlags & KX_CACHE_POLICY_WRITE_BACK) != 0) {
            page[2] |= 0x04;
        }
        if ((entry->CacheFlags & KX_CACHE_POLICY_READ_AHEAD) == 0) {
            page[2] |= 0x01;
        }
    }
    return 20;
}

uint32_t KX_ModeSenseIec(uint8_t* page)
{
    page[0] = MODE_PAGE_FAULT_REPORTING;
    page[1] = 10;
    return 12;
}

void KX_ModeSense(KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry)
{
    if (!KX_CdbHolds(view, 6)) {
        KX_InvalidField(view);
        return;
    }
    // The 4-byte header is the least useful answer, so a smaller buffer is an error rather than a
    // cut-off reply.
    if (view->DataTransferLength < 4) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_ERROR);
        return;
    }
    uint8_t answer[KX_MODE_SENSE_MAX] = {};
    uint32_t length = 4;
    uint8_t pageCode = KX_CdbByte(view, 2) & 0x3F;
    bool changeable = (KX_CdbByte(view, 2) & MODE_SENSE_CHANGEABLE_VALUES) != 0;
    // The DBD bit: the host wants no block descriptor. Only page code 0 returns one here, so the
    // bit has no effect on the other pages.
    bool noDescriptor = (KX_CdbByte(view, 1) & 0x08) != 0;
    answer[2] = MODE_DSP_FUA_SUPPORTED;
    switch (pageCode) {
    case 0x00:
        if (!noDescriptor) {
            // Short block descriptor: blocks (0xFFFFFF when more) and the block length.
            answer[3] = 8;
            uint64_t blocks = entry->Capacity > 0xFFFFFF ? 0xFFFFFF : entry->Capacity;
            // The cap at 0xFFFFFF keeps the top byte zero. That byte is the density code, not part
            // of the 24-bit block count.
            KX_PutBe32(answer + 4, static_cast<uint32_t>(blocks));
            KX_PutBe32(answer + 8, KX_LunBlockSize(entry));
            length += 8;
        }
        break;
    case MODE_PAGE_CACHING:
        length += KX_ModeSenseCaching(answer + length, entry, changeable);
        break;
    case MODE_PAGE_FAULT_REPORTING:
        length += KX_ModeSenseIec(answer + length);
        break;
    case MODE_SENSE_RETURN_ALL:
        // Each builder returns its size, so the next page starts right after the last: caching at
        // 4, fault reporting at 24, 36 bytes in all. The length byte then reads 35, as it does not
        // count itself.
        length += KX_ModeSenseCaching(answer + length, entry, changeable);
        length += KX_ModeSenseIec(answer + length);
        break;
    default:
        KX_InvalidOpcode(view);
        return;
    }
    // The mode data length counts the whole answer, whatever part of it the host takes.
    answer[0] = static_cast<uint8_t>(length - 1);
    KX_SrbReturnData(view, answer, length);
}

// ---- READ CAPACITY ----

void KX_ReadCapacity10(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry)
{
    // Without the partial-medium option the address field has to be zero.
    if (!KX_CdbHolds(view, 10) || KX_GetBe32(view->Cdb + 2) != 0) {
        KX_InvalidField(view);
        return;
    }
    uint8_t answer[8] = {};
    if (KX_IsGlobal(extension) && !KX_CoreInitDone) {
        KX_PutBe32(answer, KX_PLACEHOLDER_LAST_LBA);
        KX_PutBe32(answer + 4, 512);
        KX_SrbReturnData(view, answer, sizeof(answer));
        return;
    }
    KX_ReadCapacitySeen = 1;
    // A disk smaller than the metadata floor is hidden. The test must stay ahead of the
    // subtraction below, as it also stops a disk of capacity 0 from wrapping round to the highest
    // address.
    if (entry->Capacity < KX_MinimumBlocks(entry) && entry->DeviceType == KX_DEVICE_TYPE_DISK) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    uint64_t last = entry->Capacity - 1;
    // The field holds the last block, not the count. A unit of 5000000000 blocks ends at
    // 4999999999, which does not fit, so 0xFFFFFFFF is returned and the host turns to READ
    // CAPACITY(16).
    KX_PutBe32(answer, last > 0xFFFFFFFEull ? 0xFFFFFFFF : static_cast<uint32_t>(last));
    KX_PutBe32(answer + 4, KX_LunBlockSize(entry));
    KX_SrbReturnData(view, answer, sizeof(answer));
}

void KX_ReadCapacity16(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry)
{
    // The operation code is shared by several commands; the low five bits of byte 1 choose among
    // them, and this is the only one answered.
    if (!KX_CdbHolds(view, 16) || (view->Cdb[1] & 0x1F) != SERVICE_ACTION_READ_CAPACITY16) {
        KX_InvalidField(view);
        return;
    }
    // An address is allowed only together with the PMI bit in byte 14. With PMI set it is
    // accepted, and the answer is still the end of the whole unit.
    if (KX_GetBe64(view->Cdb + 2) != 0 && (view->Cdb[14] & 0x01) == 0) {
        KX_InvalidField(view);
        return;
    }
    uint8_t answer[32] = {};
    if (KX_IsGlobal(extension) && !KX_CoreInitDone) {
        // The address field is 8 bytes wide here: the placeholder goes into its low half and the
        // upper half stays zero.
        KX_PutBe32(answer + 4, KX_PLACEHOLDER_LAST_LBA);
        KX_PutBe32(answer + 8, 512);
        KX_SrbReturnData(view, answer, sizeof(answer));
        return;
    }
    KX_ReadCapacitySeen = 1;
    if (entry->Capacity < KX_MinimumBlocks(entry) && entry->DeviceType == KX_DEVICE_TYPE_DISK) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    KX_PutBe64(answer, entry->Capacity - 1);
    KX_PutBe32(answer + 8, KX_LunBlockSize(entry));
    // LBPME with the UNMAP support that VPD B0 and B2 report, LBPRZ with their zeroes.
    if ((entry->ProvisioningFlags & KX_PROVISIONING_UNMAP) != 0) {
        answer[14] |= 0x80;
    }
    if ((entry->ProvisioningFlags & KX_PROVISIONING_ZEROES) == KX_PROVISIONING_ZEROES) {
        answer[14] |= 0x40;
    }
    KX_SrbReturnData(view, answer, sizeof(answer));
}

// ---- REPORT LUNS ----

void KX_ReportLuns(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index,
                   uint32_t sameTarget)
{
    // Sized for one 8-byte entry per table slot after the 8-byte header, so the loop needs no
    // bound check of its own.
    uint8_t answer[8 + 8 * KX_LUN_TABLE_ENTRIES] = {};
    // Before the core is up the list is empty: eight zero bytes. This returns ahead of the
    // KX_ReportLunsSeen store, so such an answer does not open the unit to reads and writes.
    if (KX_IsGlobal(extension) && !KX_CoreInitDone) {
        KX_SrbReturnData(view, answer, 8);
        return;
    }
    if (!extension->InitDone && !KX_IsConfigAddress(view)) {
        // Units are being rebuilt: the host asks again later.
        KX_SrbSetDataTransferLength(view->Srb, 0);
        KX_SrbSetStatus(view->Srb, SRB_STATUS_ERROR);
        NVMeSetSenseData(view->Srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_NOT_READY,
                         SCSI_ADSENSE_LUN_NOT_READY, 0);
        return;
    }
    // An absent unit alone is not enough to refuse: the list describes the target, so it is still
    // built when the lookup left sameTarget nonzero.
    if (index == KX_LUN_NONE && sameTarget == 0) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    // The NVMe fast path reads it on other processors (KX_BuildIoNvme).
    __atomic_store_n(&KX_ReportLunsSeen, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    uint32_t count = 0;
    for (uint32_t i = 0; i < KX_LUN_NONE; ++i) {
        // Key packs the address: target in bits 0 to 6, path in bits 8 to 15, LUN in bits 16 to
        // 23. Key 0x00020103 is path 1, target 3, LUN 2, and puts 2 into byte 1 of its list entry.
        const KX_LUN_ENTRY* entry = &KX_LunTable[i];
        if (entry->Id == 0 || entry->Key == KX_LUN_FREE_KEY ||
            (entry->Key & 0x7F) != view->TargetId || ((entry->Key >> 8) & 0xFF) != view->PathId) {
            continue;
        }
        answer[8 + 8 * count + 1] = static_cast<uint8_t>(entry->Key >> 16);
        ++count;
    }
    // The list length leaves out the header: two units give 16 here and 24 bytes returned.
    KX_PutBe32(answer, 8 * count);
    KX_SrbReturnData(view, answer, 8 + 8 * count);
}

void KX_RequestSense(KX_SRB_VIEW* view)
{
    // Sense is returned with every CHECK CONDITION (autosense): nothing is pending here.
    uint8_t answer[18] = {};
    // Fixed format with a zero sense key, meaning no sense. The additional length of 10 counts the
    // bytes after byte 7: 8 + 10 = 18.
    answer[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    answer[7] = 10;
    KX_SrbReturnData(view, answer, sizeof(answer));
}

// Checks only that the range lies inside the unit. Nothing is submitted to the core, so success
// says nothing about the state of the medium.
void KX_Verify(KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry, bool sixteen)
{
    if (!KX_CdbHolds(view, sixteen ? 16 : 10)) {
        KX_InvalidField(view);
        return;
    }
    uint64_t lba = sixteen ? KX_GetBe64(view->Cdb + 2) : KX_GetBe32(view->Cdb + 2);
    uint64_t blocks = sixteen ? KX_GetBe32(view->Cdb + 10) : KX_GetBe16(view->Cdb + 7);
    if (lba > entry->Capacity || blocks > entry->Capacity - lba) {
        KX_OutOfRange(view);
        return;
    }
    KX_SrbSetDataTransferLength(view->Srb, 0);
}

// ---- Hand-overs to the core ----

void KX_SubmitLocked(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index,
                     uint32_t kind)
{
    // taken stays false in dump mode and when this processor already holds the lock. Only the
    // level that took the lock may release it, or an outer holder would lose it early.
    bool taken = !KX_DumpMode && KX_AcquireInterruptLock();
    // When the submission is pending the core owns the SRB and completes it. HandedOn tells
    // KX_MiniportStartIo to keep its hands off; with any other result the request is completed
    // there with the status it has by then.
    view->HandedOn = KX_SubmitSrbIo(extension, view->Srb, index, kind) == KX_SUBMIT_PENDING;
    if (taken) {
        KX_ReleaseInterruptLock();
    }
}

} // namespace

// READ and WRITE (10/16): the CDB's range must lie inside the unit and agree with the bytes
// the request carries, or nothing moves.
bool KX_CheckReadWrite(KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry, uint8_t opcode)
{
    // Tested here too, because this function is visible outside the file and cannot count on the
    // dispatcher's own test.
    if (KX_DirectionContradicts(view, opcode)) {
        KX_RefuseDirection(view);
        return false;
    }
    bool sixteen = opcode == SCSIOP_READ16 || opcode == SCSIOP_WRITE16;
    if (!KX_CdbHolds(view, sixteen ? 16 : 10)) {
        KX_InvalidField(view);
        return false;
    }
    uint64_t lba = sixteen ? KX_GetBe64(view->Cdb + 2) : KX_GetBe32(view->Cdb + 2);
    uint64_t blocks = sixteen ? KX_GetBe32(view->Cdb + 10) : KX_GetBe16(view->Cdb + 7);
    // Written as a subtraction so that it cannot overflow: an address of 0xFFFFFFFFFFFFFFFF plus 2
    // blocks would wrap to 1 and look valid. The first test keeps Capacity - lba from going below
    // zero. Zero blocks exactly at the end of the unit pass.
    if (lba > entry->Capacity || blocks > entry->Capacity - lba) {
        KX_OutOfRange(view);
        return false;
    }
    // blocks is 64 bits wide on purpose: 0x800000 blocks of 512 bytes are 0x100000000 bytes, which
    // in 32 bits would wrap to 0 and match an empty request. In the normal case 8 blocks of 512
    // must come with exactly 4096 bytes.
    if (blocks * KX_LunBlockSize(entry) != view->DataTransferLength) {
        KX_InvalidField(view);
        return false;
    }
    if (blocks != 0 && view->DataBuffer == nullptr) {
        KX_InvalidField(view);
        return false;
    }
    return true;
}

namespace {

void KX_ReadWrite(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index, uint8_t opcode)
{
    const KX_LUN_ENTRY* entry = &KX_LunTable[index];
    // BUSY makes the host try again later, once KX_ReportLuns has listed the units. Dump mode does
    // not wait for a listing. The acquire load pairs with the release store made there.
    if (!KX_DumpMode && __atomic_load_n(&KX_ReportLunsSeen, __ATOMIC_ACQUIRE) == 0) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_BUSY);
        return;
    }
    if (!KX_CheckReadWrite(view, entry, opcode)) {
        return;
    }
    if (view->DataTransferLength == 0) {
        return; // no blocks: nothing to do
    }
    KX_SubmitLocked(extension, view, index, KX_SUBMIT_KIND_IO);
}

// Decides whether an UNMAP may start now. On an idle unit it may if no other UNMAP is in flight;
// beside running I/O it also needs the unit's bit in KX_UnmapAllowMask, which is used up by the
// admission. The bit is index modulo 32, so unit 35 uses bit 3.
bool KX_UnmapAdmit(uint32_t index)
{
    KX_LUN_ENTRY* entry = &KX_LunTable[index];
    uint32_t inFlight = __atomic_load_n(&entry->IoInFlight, __ATOMIC_SEQ_CST);
    uint32_t unmaps = entry->UnmapsInFlight;
    if (inFlight > 0) {
        uint32_t bit = 1u << (index % 32);
        if (unmaps == 0 && (KX_UnmapAllowMask & bit) != 0) {
            KX_UnmapAllowMask &= ~bit;
            KX_UnmapAdmitted = 1;
        } else {
            KX_UnmapAdmitted = 0;
        }
    } else if (unmaps == 0 && __atomic_load_n(&entry->IoInFlight, __ATOMIC_SEQ_CST) == 0) {
        KX_UnmapAdmitted = 1;
    }
    if (!KX_UnmapAdmitted) {
        return false;
    }
    // An admission is good for one request, so the flag is taken back as soon as it is used.
    KX_UnmapAdmitted = 0;
    return true;
}

// The UNMAP parameter list, whatever the unit: its descriptors whole and inside the list the
// CDB names, every range inside the unit. Refused with the sense that names the fault.
bool KX_UnmapListFits(KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry, uint32_t listLength)
{
    // The caller must have checked that the buffer exists and that listLength is at least 8;
    // otherwise listLength - 8 below would wrap and let any length through.
    const uint8_t* list = static_cast<const uint8_t*>(view->DataBuffer);
    const uint32_t descriptorBytes = KX_GetBe16(list + 2);
    // A list has an 8-byte header and 16 bytes per descriptor. With listLength 40 the header may
    // announce up to 32 bytes, two descriptors; 48 would read past the list, and 24 would leave
    // half a descriptor.
    if (descriptorBytes % 16 != 0 || descriptorBytes > listLength - 8) {
        KX_Refuse(view, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST,
                  SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
        return false;
    }
    // All ranges are checked before any is submitted, so a bad last descriptor cannot leave the
    // earlier ones already unmapped. An empty descriptor list passes.
    for (uint32_t d = 0; d < descriptorBytes / 16; ++d) {
        const uint8_t* descriptor = list + 8 + 16 * d;
        const uint64_t lba = KX_GetBe64(descriptor);
        const uint32_t blocks = KX_GetBe32(descriptor + 8);
        if (lba > entry->Capacity || blocks > entry->Capacity - lba) {
            KX_OutOfRange(view);
            return false;
        }
    }
    return true;
}

void KX_Unmap(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index)
{
    if (!KX_CdbHolds(view, 10)) {
        KX_InvalidField(view);
        return;
    }
    // The same flag drives pages 0xB0 and 0xB2 and READ CAPACITY(16), so a unit refuses the
    // command exactly when it did not announce it.
    if ((KX_LunTable[index].ProvisioningFlags & KX_PROVISIONING_UNMAP) == 0) {
        KX_InvalidOpcode(view);
        return;
    }
    // The parameter list length of the CDB must fit what the request carries.
    uint32_t listLength = KX_GetBe16(view->Cdb + 7);
    if (listLength == 0) {
        return; // nothing to unmap
    }
    if (listLength > view->DataTransferLength || view->DataBuffer == nullptr || listLength < 8 ||
        (view->SrbFlags & SRB_FLAGS_DATA_OUT) == 0) {
        KX_Refuse(view, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST,
                  SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
        return;
    }
    if (!KX_UnmapListFits(view, &KX_LunTable[index], listLength)) {
        return;
    }
    // Comes last because it can spend the unit's allow bit; a list refused after this point would
    // have wasted it. BUSY has the host send the request again.
    if (!KX_UnmapAdmit(index)) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_BUSY);
        return;
    }
    KX_SubmitLocked(extension, view, index, KX_SUBMIT_KIND_IO);
}

// SYNCHRONIZE CACHE and SRB_FUNCTION_FLUSH: the core writes the unit's cached data to the
// members before the request completes.
void KX_Flush(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index)
{
    const KX_LUN_ENTRY* entry = &KX_LunTable[index];
    // Returning leaves the preset success in place: there is no array cache behind these units to
    // write out.
    if (entry->DeviceType != KX_DEVICE_TYPE_DISK || index == KX_LUN_CONFIG) {
        return;
    }
    KX_SubmitLocked(extension, view, index, KX_SUBMIT_KIND_FLUSH);
}

void KX_ExecuteScsi(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index,
                    uint8_t opcode)
{
    KX_LUN_ENTRY* entry = &KX_LunTable[index];
    // Marks the request being worked on; the ABORT COMMAND branch of KX_RequestFunction looks at
    // it. KX_MiniportStartIo clears it on both ways out.
    extension->CurrentSrb = view->Srb;
    switch (opcode) {
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_MODE_SELECT:
    case SCSIOP_START_STOP_UNIT:
        // These succeed without doing anything. The length is set to 0 so that the host does not
        // think data was moved; MODE SELECT parameters are not applied.
        KX_SrbSetDataTransferLength(view->Srb, 0);
        break;
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
        KX_Flush(extension, view, index);
        break;
    case SCSIOP_REQUEST_SENSE:
        KX_RequestSense(view);
        break;
    case SCSIOP_MODE_SENSE:
        KX_ModeSense(view, entry);
        break;
    case SCSIOP_READ_CAPACITY:
        KX_ReadCapacity10(extension, view, entry);
        break;
    case SCSIOP_SERVICE_ACTION_IN16:
        KX_ReadCapacity16(extension, view, entry);
        break;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        KX_ReadWrite(extension, view, index, opcode);
        break;
    case SCSIOP_VERIFY:
        KX_Verify(view, entry, false);
        break;
    case SCSIOP_VERIFY16:
        KX_Verify(view, entry, true);
        break;
    case SCSIOP_UNMAP:
        KX_Unmap(extension, view, index);
        break;
    default:
        KX_InvalidOpcode(view);
        break;
    }
}

void KX_RequestFunction(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint32_t index)
{
    bool found = index != KX_LUN_NONE;
    // Two switches on the same field: these functions concern the adapter and are handled even
    // when the address has no unit, those after the found test need one.
    switch (view->Function) {
    case SRB_FUNCTION_IO_CONTROL:
        KX_SrbSetStatus(view->Srb, SRB_STATUS_INVALID_REQUEST);
        return;
    case SRB_FUNCTION_PNP:
        KX_SrbSetStatus(view->Srb, static_cast<uint8_t>(KX_SrbPnp(extension, view->Srb)));
        return;
    case SRB_FUNCTION_DUMP_POINTERS:
        return;
    default:
        break;
    }
    if (!found) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    switch (view->Function) {
    case SRB_FUNCTION_SHUTDOWN:
        KX_HostShutdownSeen = 1;
        // The core shuts down once for every unit: the host sends the request to each unit,
        // and those after the first find the core already stopped, which is what they ask.
        if (KX_CoreShutDown) {
            return;
        }
        KX_SubmitLocked(extension, view, index, KX_SUBMIT_KIND_SHUTDOWN);
        return;
    case SRB_FUNCTION_FLUSH:
        KX_Flush(extension, view, index);
        return;
    case SRB_FUNCTION_ABORT_COMMAND:
        KX_SrbSetStatus(view->Srb, extension->CurrentSrb == nullptr ? SRB_STATUS_ABORT_FAILED
                                                                    : SRB_STATUS_SUCCESS);
        return;
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        KX_LogEvent1166(KX_LunTable[index].Key);
        return;
    case SRB_FUNCTION_POWER: {
        auto* power = static_cast<SRBEX_DATA_POWER*>(
            KX_SrbFindExData(view->Srb, SrbExDataTypePower, sizeof(SRBEX_DATA_POWER)));
        if (power == nullptr) {
            // No power block: nothing says which transition this is.
            KX_SrbSetStatus(view->Srb, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        // Only recorded here; the request itself starts no transition.
        KX_PowerAction = power->PowerAction;
        return;
    }
    default:
        KX_SrbSetStatus(view->Srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
}

// Asks Storport to enumerate again after another adapter has been probed. It takes two steps: a
// request on a non-global adapter sets KX_SecondaryProbed, and a later one on the global adapter
// sends the notification. The reported flag keeps it from being sent with every request that
// follows.
void KX_SecondaryProbeBusChange(KX_DEVICE_EXTENSION* extension, const KX_SRB_VIEW* view)
{
    if (!KX_IsGlobal(extension)) {
        KX_SecondaryProbed = 1;
        return;
    }
    if (!KX_SecondaryProbed || KX_SecondaryBusChangeReported) {
        return;
    }
    // With valid units the global adapter must have finished its start-up; without them, one
    // particular optical address serves as the trigger while start-up is still running.
    if (KX_UnitsValid
            ? extension->InitDone != 0
            : (view->PathId == KX_PATH_OPTICAL && view->TargetId == 120 && !extension->InitDone)) {
        KX_SecondaryBusChangeReported = 1;
        StorPortNotification(BusChangeDetected, KX_GlobalDeviceExtension, 0);
    }
}

} // namespace

BOOLEAN NTAPI KX_MiniportStartIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    uint8_t opcode = KX_NO_OPCODE;
    if (view.Function == SRB_FUNCTION_EXECUTE_SCSI && view.Cdb != nullptr) {
        opcode = view.Cdb[0];
    }
    // Success is the default, so a handler that simply returns has succeeded, and each failure has
    // to set its own status.
    KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);

    if (KX_GlobalDeviceExtension != nullptr) {
        if (!KX_InquirySeen && KX_SataAdaptersReady > 1) {
            KX_SecondaryProbeBusChange(extension, &view);
        }
        // Power and PnP requests must get through while the adapter is not ready; everything else
        // is told to come back.
        if (!KX_GlobalDeviceExtension->Ready && view.Function != SRB_FUNCTION_POWER &&
            view.Function != SRB_FUNCTION_PNP) {
            KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
            KX_CompleteSrb(extension, srb);
            return TRUE;
        }
        if (KX_LateAdapterPending && KX_IsConfigAddress(&view)) {
            KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
            KX_CompleteSrb(extension, srb);
            return TRUE;
        }
    }
    if (((KX_CoreInitDone && KX_SataAdaptersReady == 1) || KX_DumpMode) && !extension->InitDone) {
        if (!KX_IsGlobal(extension)) {
            return KXMiniportNonGlobalDeviceStartIo(extension, srb);
        }
        // There is one parking place per adapter. A second request gets BUSY, since overwriting
        // ParkedSrb would lose the first without a completion.
        if (extension->ParkedSrb != nullptr) {
            KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
            KX_CompleteSrb(extension, srb);
            return TRUE;
        }
        // Returning TRUE without completing leaves the request with the adapter: whoever takes it
        // out of ParkedSrb must complete it.
        KX_SrbSetStatus(srb, SRB_STATUS_PENDING);
        extension->ParkedSrb = srb;
        return TRUE;
    }
    if (!KX_IsGlobal(extension)) {
        return KXMiniportNonGlobalDeviceStartIo(extension, srb);
    }

    uint32_t sameTarget = 0;
    uint32_t index = KX_LunLookup(view.PathId, view.TargetId, view.Lun, &sameTarget);
    if (index == KX_LUN_NONE) {
        // Set in advance for the branches that need a unit. REPORT LUNS and INQUIRY also answer
        // for an empty address, so they put success back before they start.
        KX_SrbSetStatus(srb, SRB_STATUS_NO_DEVICE);
    }
    if (view.Function != SRB_FUNCTION_EXECUTE_SCSI) {
        KX_RequestFunction(extension, &view, index);
    } else if (view.Cdb == nullptr) {
        // No CDB at all; a CDB whose operation code is 0xFF is an unknown operation below.
        KX_SrbSetStatus(srb, SRB_STATUS_INVALID_REQUEST);
    } else if (KX_DirectionContradicts(&view, opcode)) {
        KX_RefuseDirection(&view);
    } else if (opcode == SCSIOP_REPORT_LUNS) {
        KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);
        KX_ReportLuns(extension, &view, index, sameTarget);
    } else if (view.PathId == KX_PATH_OPTICAL && index != KX_LUN_NONE) {
        // The drive answers for itself, INQUIRY too: its own data and removable-medium bit.
        KX_SubmitLocked(extension, &view, index, KX_SUBMIT_KIND_IO);
    } else if (opcode == SCSIOP_INQUIRY) {
        KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);
        KX_Inquiry(extension, &view, index);
    } else if (index == KX_LUN_NONE) {
        // NO_DEVICE already set.
    } else if (opcode == SCSIOP_READ6 || opcode == SCSIOP_WRITE6) {
        // The 6-byte forms are refused as unknown; hosts are expected to use the 10- or 16-byte
        // commands that KX_CheckReadWrite understands.
        KX_InvalidOpcode(&view);
    } else {
        KX_ExecuteScsi(extension, &view, index, opcode);
    }
    if (view.HandedOn) {
        // From here the SRB belongs to the core and may already be finished, so only the extension
        // is touched.
        KX_CountSubmitted(extension);
        extension->CurrentSrb = nullptr;
        return TRUE;
    }
    // Cleared before the completion, because the SRB goes back to Storport there and CurrentSrb
    // must not go on pointing to it.
    extension->CurrentSrb = nullptr;
    KX_CompleteSrb(extension, srb);
    return TRUE;
}

// Handles requests for adapters other than the global one, which present no units of their own:
// their members appear through the global adapter. Each path must complete srb, park it, or have
// passed it on, and exactly once.
BOOLEAN KXMiniportNonGlobalDeviceStartIo(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb)
{
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);
    const bool nvme = extension->AdapterKind == KX_ADAPTER_KIND_NVME;
    if (nvme && NVMeLoadFlag(&KX_NvmeOf(extension)->DeviceRemoved) != 0) {
        // A removed controller takes only its removal.
        auto* pnp = view.Function == SRB_FUNCTION_PNP
                        ? static_cast<SRBEX_DATA_PNP*>(
                              KX_SrbFindExData(srb, SrbExDataTypePnP, sizeof(SRBEX_DATA_PNP)))
                        : nullptr;
        // The request must be addressed to the adapter itself; removal of a single unit does not
        // count. A removal is completed with the preset success, without going through
        // KXHandleNVMePnP.
        const bool removal =
            pnp != nullptr && (pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0 &&
            (pnp->PnPAction == StorRemoveDevice || pnp->PnPAction == StorSurpriseRemoval);
        if (!removal) {
            StorPortDebugPrint(2, "%s:%d: devExt:0x%x, Error NO DEVICE\n",
                               "KXMiniportNonGlobalDeviceStartIo", __LINE__, extension);
            KX_SrbSetStatus(srb, SRB_STATUS_ERROR);
        }
        KX_CompleteSrb(extension, srb);
        return TRUE;
    }
    // On a false result srb is not completed here, so the check must have dealt with it; a
    // completion at this point would be a second one.
    if (nvme && !NVMeExtensionStatusCheck(KX_NvmeOf(extension), view.PathId, view.TargetId,
                                          view.Lun, srb)) {
        return TRUE;
    }
    // Only path 0, target 0, LUN 0 exists on these adapters. A wrong LUN gets its own status, so
    // that the host can tell it from a missing target.
    if (view.PathId != 0 || view.TargetId != 0 || view.Lun != 0) {
        KX_SrbSetStatus(srb, view.Lun != 0 ? SRB_STATUS_INVALID_LUN : SRB_STATUS_NO_DEVICE);
        KX_CompleteSrb(extension, srb);
        return TRUE;
    }
    switch (view.Function) {
    case SRB_FUNCTION_EXECUTE_SCSI: {
        uint8_t opcode = view.Cdb != nullptr ? view.Cdb[0] : KX_NO_OPCODE;
        if (opcode == SCSIOP_TEST_UNIT_READY) {
            KX_SrbSetDataTransferLength(srb, 0);
            // One request can be held at a time; with ParkedSrb occupied or an interrupt pending,
            // TEST UNIT READY is answered at once.
            if (extension->AdapterKind == KX_ADAPTER_KIND_SATA && KX_HW_InterruptPending == 0 &&
                extension->ParkedSrb == nullptr) {
                // Held until the adapter's timer or the shared interrupt, which this adapter
                // takes for the primary one, releases it.
                KX_SrbSetStatus(srb, SRB_STATUS_PENDING);
                extension->ParkedSrb = srb;
                return TRUE;
            }
            if (extension->AdapterKind == KX_ADAPTER_KIND_SATA && KX_RemovalSignalled != 0 &&
                KX_GlobalDeviceExtension != nullptr) {
                // A removal was signalled: the global adapter's housekeeping runs first, so
                // that the removal is seen before this adapter answers ready.
                KX_MiniportTimer(KX_GlobalDeviceExtension);
            }
        } else if (opcode == SCSIOP_REPORT_LUNS) {
            uint8_t answer[16] = {};
            // One zero entry: the list names LUN 0 alone, and the INQUIRY that follows it is then
            // answered with no device.
            answer[3] = 8;
            KX_SrbReturnData(&view, answer, sizeof(answer));
        } else if (opcode == SCSIOP_INQUIRY) {
            KX_SrbSetDataTransferLength(srb, 0);
            KX_SrbSetStatus(srb, SRB_STATUS_NO_DEVICE);
        } else {
            // This adapter presents no unit: no command can succeed here.
            KX_InvalidOpcode(&view);
        }
        break;
    }
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_RESET_BUS:
        if (extension->ParkedSrb != nullptr) {
            // The held request ends here, aborted; it is not left without a completion.
            PSCSI_REQUEST_BLOCK parked = extension->ParkedSrb;
            // Emptied before the completion, so that the timer or interrupt path cannot find the
            // request and complete it a second time.
            extension->ParkedSrb = nullptr;
            KX_SrbSetStatus(parked, SRB_STATUS_ABORTED);
            KX_CompleteSrb(extension, parked);
        }
        break;
    case SRB_FUNCTION_POWER: {
        auto* power = static_cast<SRBEX_DATA_POWER*>(
            KX_SrbFindExData(srb, SrbExDataTypePower, sizeof(SRBEX_DATA_POWER)));
        if (power == nullptr) {
            KX_SrbSetStatus(srb, SRB_STATUS_INVALID_REQUEST);
        } else {
            KX_PowerAction = power->PowerAction;
        }
        break;
    }
    case SRB_FUNCTION_PNP:
        // NVMe adapters have a PnP handler of their own; its result, like that of KX_SrbPnp, is
        // narrowed to the 8-bit SRB status.
        KX_SrbSetStatus(srb, static_cast<uint8_t>(nvme ? KXHandleNVMePnP(extension, srb)
                                                       : KX_SrbPnp(extension, srb)));
        break;
    default:
        KX_SrbSetStatus(srb, SRB_STATUS_INVALID_REQUEST);
        break;
    }
    KX_CompleteSrb(extension, srb);
    return TRUE;
}
