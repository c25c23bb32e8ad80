// The configuration packet: its builder, the conversions between the stored records and the
// core's disk and array records, the parser of a packet read back from a ring or the NV
// region, and the copy of one logical device into another.

#include <cstring>

#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"

namespace {

// Serializes the core's disks, logical devices and two copied record tables into one flat packet,
// and turns such a packet back into core structures. Building runs through one cursor that hands
// out space in file order, so section offsets are simply the cursor's position between sections;
// the header is filled in last. Reading checks the header first, then walks the disk records and
// the logical records, rebuilding devices inside an area the caller supplies. Both directions
// share the record converters, so a field added to one converter needs its counterpart in the
// other. The build uses shared core state (the disk list, device table and selection flags) and
// changes each written device's element-flag form.
constexpr uint32_t KX_EXTENT_LIST_BYTES = 256;
// Capacity counted in entries, not bytes, because the free-space collector is told how many
// extents fit in each list.
constexpr uint32_t KX_EXTENT_LIST_ENTRIES = KX_EXTENT_LIST_BYTES / sizeof(KX_EXTENT);
// The carried bit of a stored element state: a failed element read back is marked updated.
constexpr uint32_t KX_ELEMENT_STORED_FAILED = KX_ELEMENT_FAILED;
// Copy parameters of a device whose transform flags carry this bit.
constexpr uint32_t KX_TRANSFORM_COPY_PARAMETERS = 0x80000000;

// Copies field by field instead of by memory block, so the stored layout and the core layout may
// differ. The carried word is written as zero whatever the core id holds.
KX_MGMT_DEVICE_ID KX_ToStoredId(const KX_CORE_DEVICE_ID& id)
{
    KX_MGMT_DEVICE_ID stored{};
    stored.DeviceID = id.DeviceID;
    stored.DeviceHandle = id.DeviceHandle;
    stored.Flags = id.Flags;
    stored.SubFlags = id.SubFlags;
    stored.Carried = 0;
    return stored;
}

// Counterpart of KX_ToStoredId. Here the carried word is taken from the record, while the reserved
// field, which has no stored form, becomes zero.
KX_CORE_DEVICE_ID KX_FromStoredId(const KX_MGMT_DEVICE_ID& stored)
{
    KX_CORE_DEVICE_ID id{};
    id.DeviceID = stored.DeviceID;
    id.DeviceHandle = stored.DeviceHandle;
    id.Reserved = 0;
    id.Flags = stored.Flags;
    id.SubFlags = stored.SubFlags;
    id.Carried = stored.Carried;
    return id;
}

// Whitelist of the levels a record may have; KX_LogicalRecordAcceptable rejects a record with any
// other value before its level reaches a device.
bool KX_IsStoredLevel(uint32_t level)
{
    return level == KX_LEVEL_PARITY || level == KX_LEVEL_MIRROR || level == KX_LEVEL_VOLUME ||
           level == KX_LEVEL_LEGACY;
}

// The state word an element is stored with: whole in the full form; in the compact form
// the state bits only, except a plain stripe and a volume, which keep everything but the
// failed bit (they cannot fail one member and live).
uint32_t KX_StoredElementFlags(const KX_CORE_LOGICAL_DEVICE* device, uint32_t flags)
{
    // This bit is set or cleared by KX_WriteLogicalRecord just before the record is made, so it
    // follows the form of the packet being built. Calling the converter directly uses whatever
    // form the device was last left in.
    if ((device->TaskControl & KX_TASK_CONTROL_FULL_ELEMENT_FLAGS) != 0) {
        return flags;
    }
    if (KX_IsRaid0(device) || device->base_type == KX_LEVEL_VOLUME) {
        // Only the failed bit is dropped here. With flags holding the failed bit and one other
        // bit, the other bit is stored even if it lies outside the compact mask.
        return flags & ~KX_ELEMENT_STORED_FAILED;
    }
    return flags & KX_CONFIG_COMPACT_ELEMENT_FLAGS;
}

// Bounded writer over the packet buffer: a record that does not fit is refused, never cut.
struct KX_PACKET_CURSOR {
    uint8_t* Base;
    uint32_t Size;
    // Bytes handed out so far, counted from Base. It stays at or below Size, which is what keeps
    // the subtraction in KX_Reserve from wrapping.
    uint32_t At;
    // Set by the first refusal and not cleared by KX_Reserve, so one failed record ends the whole
    // build.
    bool Overflow;
};

// Hands out the next run of bytes and moves the cursor past it, or returns null. The caller fills
// the space, which is not cleared here.
uint8_t* KX_Reserve(KX_PACKET_CURSOR* cursor, uint32_t bytes)
{
    // Comparing with the space left avoids adding two large numbers that could wrap. With Size
    // 1000 and At 900, a request for 100 bytes fits exactly and one for 101 is refused. Testing
    // Overflow first stops a smaller later record from slipping in after a refused one and leaving
    // a gap in the sequence.
    if (cursor->Overflow || bytes > cursor->Size - cursor->At) {
        cursor->Overflow = true;
        return nullptr;
    }
    uint8_t* at = cursor->Base + cursor->At;
    cursor->At += bytes;
    return at;
}

// Fills the two free-space totals of a full disk record by collecting the disk's extents into
// temporary lists. The result is optional: when either list cannot be allocated, the totals keep
// the zeros the caller's record started with and the build goes on.
void KX_FillFreeSpace(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL* record,
                      const KX_CORE_PHYSICAL_DEVICE* disk)
{
    KX_DISK_FREE_SPACE space{};
    space.Disk = disk->Id;
    space.UsedExtents = static_cast<KX_EXTENT*>(KX_MALLOC(KX_EXTENT_LIST_BYTES));
    space.FreeExtents = static_cast<KX_EXTENT*>(KX_MALLOC(KX_EXTENT_LIST_BYTES));
    // Both lists are needed for the collection, but each is released on its own below, so one
    // successful allocation out of two does not leak.
    if (space.UsedExtents != nullptr && space.FreeExtents != nullptr) {
        space.UsedCapacity = KX_EXTENT_LIST_ENTRIES;
        space.FreeCapacity = KX_EXTENT_LIST_ENTRIES;
        KX_CollectUsedSpace(&space);
        record->LargestFreeSectors = space.LargestFree;
        record->TotalFreeSectors = space.TotalFree;
    }
    // The lists may have grown: free what is there now.
    if (space.UsedExtents != nullptr) {
        KX_FREE(space.UsedExtents);
    }
    if (space.FreeExtents != nullptr) {
        KX_FREE(space.FreeExtents);
    }
}

// Writes a record for the core itself first, then one for each selected disk. The host record is
// written even when no disk is selected, so the disk section is not empty after success. All
// records in one packet have the same size, chosen by the compact flag.
bool KX_WriteDiskRecords(KX_PACKET_CURSOR* cursor, bool compact)
{
    const uint32_t recordBytes =
        compact ? KX_CONFIG_DISK_RECORD_COMPACT_BYTES : KX_CONFIG_DISK_RECORD_FULL_BYTES;
    uint8_t* host = KX_Reserve(cursor, recordBytes);
    if (host == nullptr) {
        return false;
    }
    KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL hostRecord{};
    hostRecord.Compact.Kind = KX_CONFIG_RECORD_PHYSICAL_DEVICE;
    hostRecord.Compact.Type = KX_PD_TYPE_CORE;
    hostRecord.Compact.State = KX_PD_STATE_ONLINE;
    if (!compact) {
        std::memcpy(hostRecord.Model, KX_CONFIG_DRIVER_VERSION_TEXT,
                    sizeof(KX_CONFIG_DRIVER_VERSION_TEXT));
    }
    // The compact form is the leading part of the full record, so the same local record serves
    // both sizes and only the byte count changes.
    std::memcpy(host, &hostRecord, recordBytes);

    const KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    // Two limits hold the walk: the end of the linked list and the disk count. Whichever comes
    // first stops it.
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        if ((disk->Flags & KX_PD_FLAG_SELECTED) == 0) {
            continue;
        }
        uint8_t* at = KX_Reserve(cursor, recordBytes);
        if (at == nullptr) {
            return false;
        }
        // The flag is inverted on purpose: the cursor counts in terms of compact, the converter
        // asks for full. The two must agree, because the converter writes a whole record of its
        // form into the space reserved above.
        KX_PhysicalDeviceToConfigRecord(at, disk, compact ? 0 : 1);
    }
    return true;
}

// Writes one logical device and then sets the two fields that depend on its place in the packet.
// The converter alone cannot know whether a partner comes next, so that is passed in.
bool KX_WriteLogicalRecord(KX_PACKET_CURSOR* cursor, KX_CORE_LOGICAL_DEVICE* device, bool compact,
                           uint32_t partnerFollows, uint32_t sectorIs4K)
{
    // The choice is made on the live device and remains there after the build. It has to come
    // before the conversion, since KX_StoredElementFlags reads this bit for each element and the
    // record stores the task control word with it.
    if (compact) {
        device->TaskControl &= ~KX_TASK_CONTROL_FULL_ELEMENT_FLAGS;
    } else {
        device->TaskControl |= KX_TASK_CONTROL_FULL_ELEMENT_FLAGS;
    }
    uint8_t* at = KX_Reserve(cursor, KX_LogicalDeviceConfigSize(device));
    if (at == nullptr) {
        return false;
    }
    KX_LogicalDeviceToConfigRecord(at, device);
    // Overwrites the value the converter left, so this must come after it. A main record with a
    // partner gets 1, a partner's own record gets 0.
    KX_StoreLe32(at + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, PartnerFollows), partnerFollows);
    // Replaces the sector size the converter took from the device itself. For a partner, the
    // caller passes the main device's setting, so both halves of a pair are stored with the same
    // sector size.
    KX_StoreLe32(at + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, SectorSize),
                 sectorIs4K ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512);
    return true;
}

// Walks the device table in handle order and writes the selected devices, each followed at once by
// its partner when it has one. The parser links a pair only by this adjacency, so nothing may be
// written between the two records.
bool KX_WriteLogicalRecords(KX_PACKET_CURSOR* cursor, bool compact)
{
    // Slot 0 is left out; the parser numbers its devices from 1 in the same way.
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr || (device->UpdateMarks & KX_UPDATE_MARK_SELECTED) == 0 ||
            !KX_IsGeometryValid(device)) {
            continue;
        }
        KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
        // A pair is written whole or not at all: a partner with invalid geometry also keeps the
        // main device out of the packet. The partner's own selection mark is not consulted.
        if (partner != nullptr && !KX_IsGeometryValid(partner)) {
            continue;
        }
        // A Copy pair is rebuilt from its task record, not from the packet.
        const bool withPartner = partner != nullptr && device->TaskKind != KX_TASK_COPY;
        if (!KX_WriteLogicalRecord(cursor, device, compact, withPartner ? 1 : 0,
                                   device->SectorIs4K)) {
            return false;
        }
        if (withPartner &&
            !KX_WriteLogicalRecord(cursor, partner, compact, 0, device->SectorIs4K)) {
            return false;
        }
    }
    return true;
}

// Copies up to `max` of the first `count` records, `bytes` each, into the packet, each one
// stamped with its record type.
bool KX_WriteCopiedRecords(KX_PACKET_CURSOR* cursor, const uint8_t* records, uint32_t stride,
                           uint32_t count, uint32_t max, uint32_t bytes, uint32_t type)
{
    // Surplus entries are left out without an error. With 5 records and a maximum of 3, the first
    // 3 are written and the function still succeeds.
    const uint32_t items = count < max ? count : max;
    for (uint32_t i = 0; i < items; ++i) {
        uint8_t* at = KX_Reserve(cursor, bytes);
        if (at == nullptr) {
            return false;
        }
        // Source and packet advance by different amounts: the source by its array stride, the
        // packet by the stored record size.
        std::memcpy(at, records + i * stride, bytes);
        // Must follow the copy, because it replaces the first four bytes of the record just
        // copied.
        KX_StoreLe32(at, type);
    }
    return true;
}

bool KX_WriteTableRecords(KX_PACKET_CURSOR* cursor)
{
    return KX_WriteCopiedRecords(cursor, reinterpret_cast<const uint8_t*>(KX_ControllerRecords),
                                 sizeof(KX_ControllerRecords[0]), KX_ControllerRecordCount,
                                 KX_CONFIG_MAX_CONTROLLER_RECORDS,
                                 KX_CONFIG_CONTROLLER_RECORD_BYTES, KX_CONFIG_RECORD_CONTROLLER);
}

bool KX_WriteAuxRecords(KX_PACKET_CURSOR* cursor)
{
    return KX_WriteCopiedRecords(cursor, reinterpret_cast<const uint8_t*>(KX_AuxRecords),
                                 sizeof(KX_AuxRecords[0]), KX_AuxRecordCount,
                                 KX_CONFIG_MAX_AUX_RECORDS, KX_CONFIG_AUX_RECORD_BYTES,
                                 KX_CONFIG_RECORD_AUX);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Disk records

void KX_PhysicalDeviceToConfigRecord(void* record, const KX_CORE_PHYSICAL_DEVICE* disk,
                                     uint32_t full)
{
    // Starting from zero matters beyond tidiness: fields that are not set, such as the free-space
    // totals of most disk types, reach the packet as zero and not as stack contents that would
    // also enter the checksum.
    KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL r{};
    KX_CONFIG_PHYSICAL_DEVICE_RECORD& c = r.Compact;
    c.Kind = KX_CONFIG_RECORD_PHYSICAL_DEVICE;
    c.DeviceID = disk->Id.DeviceID;
    c.HandleLow = disk->Id.DeviceHandle.Internal;
    c.HandleHigh = disk->Id.DeviceHandle.Route;
    c.IdFlags = disk->Id.Flags;
    c.IdSubFlags = disk->Id.SubFlags;
    c.IdWord0 = disk->FormerIdentity.DeviceHandle.Internal;
    c.IdWord1 = disk->FormerIdentity.DeviceHandle.Route;
    c.Capacity = disk->Capacity;
    c.Type = disk->Type;
    c.State = disk->State;
    c.SpareFlags = disk->SpareFlags;
    std::memcpy(c.ReportWords, disk->ReportWords, sizeof(c.ReportWords));
    c.DiskFlags = disk->DiskFlags;
    c.Is4K = disk->Is4K;
    // Keeps the low three bits, as the reverse conversion does: 0x0D is stored as 0x05.
    c.WriteCacheFlags = disk->DiskWriteCacheFlag & 0x7u;
    // The attribute and drive-flag fields lie in the compact part of the record but are filled
    // only in the full form; a compact record carries zeros there.
    if (full) {
        c.DriveFlags = disk->Features;
        c.Attribute = disk->ReportAttribute;
        c.AttributeByte = disk->ReportAttributeByte;
        std::memcpy(r.FirmwareRevision, disk->FirmwareRevision, sizeof(r.FirmwareRevision));
        std::memcpy(r.Model, disk->Model, sizeof(r.Model));
        std::memcpy(r.SerialNumber, disk->SerialNumber, sizeof(r.SerialNumber));
        r.ControllerDigit = disk->ControllerDigit;
        r.PortDigit = disk->PortDigit;
        r.PortRole = disk->PortRole;
        r.PortByte = disk->PortByte;
        std::memcpy(r.DriveIdentity, disk->DriveIdentity, sizeof(r.DriveIdentity));
        r.DriveByte = disk->DriveByte;
        // Collecting the extents costs two allocations and a scan, so it is done only for this
        // disk type and only in the full form.
        if (disk->Type == KX_PD_TYPE_INITIALIZE) {
            KX_FillFreeSpace(&r, disk);
        }
        std::memcpy(record, &r, KX_CONFIG_DISK_RECORD_FULL_BYTES);
        return;
    }
    std::memcpy(record, &r, KX_CONFIG_DISK_RECORD_COMPACT_BYTES);
}

// Rebuilds a disk from the compact part of a record. The whole disk structure is cleared first,
// including its list link, so the caller must link the disk after this call, not before.
void KX_ConfigRecordToPhysicalDevice(KX_CORE_PHYSICAL_DEVICE* disk, const void* record)
{
    const KX_CONFIG_PHYSICAL_DEVICE_RECORD c =
        KX_ReadRecord<KX_CONFIG_PHYSICAL_DEVICE_RECORD>(record);
    std::memset(disk, 0, sizeof(*disk));
    disk->Id.DeviceID = c.DeviceID;
    disk->Id.DeviceHandle.Internal = c.HandleLow;
    disk->Id.DeviceHandle.Route = c.HandleHigh;
    disk->Id.Flags = c.IdFlags;
    disk->Id.SubFlags = c.IdSubFlags;
    disk->FormerIdentity.DeviceHandle.Internal = c.IdWord0;
    disk->FormerIdentity.DeviceHandle.Route = c.IdWord1;
    disk->Capacity = c.Capacity;
    disk->Type = c.Type;
    disk->ReportState = c.PresenceCode;
    disk->SpareFlags = c.SpareFlags;
    disk->DiskFlags = c.DiskFlags;
    disk->Features = c.DriveFlags;
    // The attribute word and byte describe the drive, not the configuration: a drive that is
    // present gives them from the hardware layer's table (the entry of the record's drive
    // number where another drive shares the id), else the record's stand.
    uint16_t word = 0;
    uint8_t byte = 0;
    // The lookup needs both the id and the low handle word, since the id alone may match more than
    // one drive.
    if (KX_HW_DriveLocation(c.DeviceID, c.HandleLow, &word, &byte)) {
        disk->ReportAttribute = word;
        disk->ReportAttributeByte = byte;
    } else {
        disk->ReportAttribute = c.Attribute;
        disk->ReportAttributeByte = c.AttributeByte;
    }
    disk->Is4K = c.Is4K != 0 ? 1 : 0;
    disk->DiskWriteCacheFlag = static_cast<uint8_t>(c.WriteCacheFlags & 0x7u);
    std::memcpy(disk->ReportWords, c.ReportWords, sizeof(disk->ReportWords));
}

// ---------------------------------------------------------------------------------------
// Logical-device records

uint32_t KX_LogicalDeviceToConfigRecord(void* record, const KX_CORE_LOGICAL_DEVICE* device)
{
    // The same size function gave KX_WriteLogicalRecord its reservation, so the bytes written
    // below must add up to it: header, elements, parent ids, spare ids. The value is stored as the
    // record size and the parser steps by it.
    const uint32_t bytes = KX_LogicalDeviceConfigSize(device);
    KX_CONFIG_LOGICAL_DEVICE_RECORD h{};
    h.Kind = KX_CONFIG_RECORD_LOGICAL_DEVICE;
    h.HeaderSize = KX_CONFIG_LD_HEADER_BYTES;
    h.State = device->State;
    h.Level = device->base_type;
    h.TaskKind = device->TaskKind;
    h.SavedTaskKind = device->SavedTaskKind;
    h.TaskStatus = device->TaskStatus;
    h.ReservedId1 = KX_ToStoredId(device->ReservedId1);
    h.Id = KX_ToStoredId(device->Id);
    h.ReservedId2 = KX_ToStoredId(device->ReservedId2);
    h.ReservedHandle = device->ReservedHandle;
    h.Capacity = device->Capacity;
    h.ProtectFirstSector = device->ProtectFirstSector;
    h.CreationGeneration = device->CreationGeneration;
    h.ElementCount = device->ElementCount;
    h.Spans = device->first_count;
    h.Members = device->second_count;
    h.ParentCount = device->ParentCount;
    h.TransformFlags = device->TransformFlags;
    h.ProtectSectorCount = device->ProtectSectorCount;
    h.CachePolicy = device->CachePolicy;
    // Includes the full-flags bit, so the stored word also tells which form the element flags
    // below were written in.
    h.TaskControl = device->TaskControl;
    h.SpareCount = device->SpareCount;
    h.RecordSize = bytes;
    h.Progress = device->Progress;
    h.Options = device->Options;
    h.TaskCounter = device->TaskCounter;
    h.DistributedSpares = device->DistributedSpares;
    h.PreferredElement = device->PreferredElement;
    h.Priority = device->Priority;
    h.CarriedWord = device->Reserved2;
    std::memcpy(h.Label, device->Label, sizeof(h.Label));
    h.SourceId = device->SourceId;
    h.TargetId = device->TargetId;
    h.SectorSize = device->SectorIs4K ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
    uint8_t* at = static_cast<uint8_t*>(record);
    std::memcpy(at, &h, sizeof(h));
    at += sizeof(h);

    // Elements go out span by span. A device of 2 spans with 3 members gives the order 0/0, 0/1,
    // 0/2, 1/0, 1/1, 1/2, and the reader relies on the same nesting.
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            KX_CONFIG_ELEMENT_RECORD e{};
            e.Disk = KX_ToStoredId(element->Disk);
            e.ExtentStart = element->ExtentStart;
            e.ExtentSectors = element->ExtentSectors;
            e.DataStart = element->DataStart;
            e.DataSectors = element->DataSectors;
            e.Flags = KX_StoredElementFlags(device, element->Flags);
            std::memcpy(at, &e, sizeof(e));
            at += sizeof(e);
        }
    }
    for (uint32_t i = 0; i < device->ParentCount; ++i) {
        // The count decides how many ids are written, the capacity how many exist in memory. With
        // a count of 3 and a capacity of 2, the third id is written as zeros, which keeps the
        // record at its computed size without reading past the array.
        const KX_MGMT_DEVICE_ID id =
            i < device->ParentCapacity ? KX_ToStoredId(device->Parents[i]) : KX_MGMT_DEVICE_ID{};
        std::memcpy(at, &id, sizeof(id));
        at += sizeof(id);
    }
    for (uint32_t i = 0; i < device->SpareCount; ++i) {
        const KX_MGMT_DEVICE_ID id =
            i < device->SpareCapacity ? KX_ToStoredId(device->Spares[i]) : KX_MGMT_DEVICE_ID{};
        std::memcpy(at, &id, sizeof(id));
        at += sizeof(id);
    }
    return bytes;
}

// Loads a record into a device whose element, parent and spare arrays are already set up. The
// loops below run on the device's own geometry, not the record's, so the two must match or the
// read position drifts; the parser ensures this by passing the record's counts to
// KX_SetupElementArrays first. Sector size is not set here and is left to the caller.
void KX_ConfigRecordToLogicalDevice(KX_CORE_LOGICAL_DEVICE* device, const void* record)
{
    const uint8_t* at = static_cast<const uint8_t*>(record);
    const KX_CONFIG_LOGICAL_DEVICE_RECORD h = KX_ReadRecord<KX_CONFIG_LOGICAL_DEVICE_RECORD>(at);
    device->State = h.State;
    device->base_type = h.Level;
    device->TaskKind = h.TaskKind;
    device->SavedTaskKind = h.SavedTaskKind;
    device->TaskStatus = h.TaskStatus;
    // Activity, positions, counters and ticks describe running work, which a packet does not
    // carry, so they restart at zero.
    device->Activity = 0;
    device->ReservedId1 = KX_FromStoredId(h.ReservedId1);
    device->Id = KX_FromStoredId(h.Id);
    device->ReservedId2 = KX_FromStoredId(h.ReservedId2);
    device->ReservedHandle = h.ReservedHandle;
    device->Capacity = h.Capacity;
    device->ProtectFirstSector = h.ProtectFirstSector;
    device->TaskPosition = 0;
    device->CreationGeneration = h.CreationGeneration;
    device->CopyRange[0] = 0;
    device->CopyRange[1] = 0;
    device->SourceId = h.SourceId;
    device->TargetId = h.TargetId;
    device->ElementCount = h.ElementCount;
    device->TransformFlags = h.TransformFlags;
    device->ProtectSectorCount = h.ProtectSectorCount;
    device->CachePolicy = h.CachePolicy;
    // A scan pause read back at start-up is cleared when the tasks restart (KX_ResumeBasAll);
    // a version read at a rescan keeps the pause of the command that holds it.
    device->TaskControl = h.TaskControl;
    // Also drops the selection mark, so a freshly read device is not written by the builder until
    // something marks it again.
    device->UpdateMarks = 0;
    device->StartedIo = 0;
    device->RegionStartedIo = 0;
    device->HoldCount = 0;
    device->Progress = h.Progress;
    device->BitmapRegionSectors = 0;
    device->Options = h.Options;
    device->BitmapBytes = 0;
    device->TaskCounter = h.TaskCounter;
    device->DistributedSpares = h.DistributedSpares;
    device->PreferredElement = h.PreferredElement;
    device->Priority = h.Priority;
    device->Reserved2 = h.CarriedWord;
    device->CopyTargetHandle = 0;
    // Not stored as a field of its own but derived from the top transform bit: flags of 0x80000001
    // give 1, flags of 0x00000001 give 0.
    device->CopyRequestFlags = (h.TransformFlags & KX_TRANSFORM_COPY_PARAMETERS) != 0 ? 1 : 0;
    device->FlushTick = 0;
    device->LastStateEvent = 0;
    device->LastStateEventTick = 0;
    // These pointers are dropped, not freed. The device must therefore be a fresh one or have
    // given up what it owned before this call. The parser installs the I/O routines again right
    // after it.
    device->Bitmap = nullptr;
    device->PairedStartIo = nullptr;
    device->StartIo = nullptr;
    device->MapIo = nullptr;
    device->LevelMapIo = nullptr;
    device->SelectGroup = nullptr;
    device->HoldQueue = KX_IOC_QUEUE{};
    device->RawCommandQueue = KX_IOC_QUEUE{};
    device->DrainRegionStart = 0;
    device->DrainRegionSectors = 0;
    device->TransformStruct = nullptr;
    device->drainIoc = nullptr;
    device->ShutdownIoc = nullptr;
    device->TaskLog = nullptr;
    device->Partner = nullptr;
    device->CopyPartner = nullptr;
    device->HeldDevice = nullptr;
    device->ScanPasses = 0;
    // Capacities are not part of the record; they are worked out again from the counts the arrays
    // were set up with.
    device->ParentCapacity = KX_ParentCapacityFor(device->ParentCount);
    device->SpareCapacity = KX_SpareCapacityFor(device->SpareCount);
    std::memcpy(device->Label, h.Label, sizeof(device->Label));
    KX_SetRaidClass(device);
    at += sizeof(h);

    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CONFIG_ELEMENT_RECORD e = KX_ReadRecord<KX_CONFIG_ELEMENT_RECORD>(at);
            at += sizeof(e);
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            element->Disk = KX_FromStoredId(e.Disk);
            element->ExtentStart = e.ExtentStart;
            element->ExtentSectors = e.ExtentSectors;
            element->DataStart = e.DataStart;
            element->DataSectors = e.DataSectors;
            element->Flags = e.Flags;
            // The original flags, including the failed bit, are kept; the updated bit is added to
            // them.
            if ((e.Flags & KX_ELEMENT_STORED_FAILED) != 0) {
                element->Flags |= KX_ELEMENT_UPDATED;
            }
            std::memcpy(element->Reserved, e.Carried, sizeof(element->Reserved));
        }
    }
    for (uint32_t i = 0; i < device->ParentCount; ++i) {
        device->Parents[i] = KX_FromStoredId(KX_ReadRecord<KX_MGMT_DEVICE_ID>(at));
        at += KX_CONFIG_ID_BYTES;
    }
    for (uint32_t i = 0; i < device->SpareCount; ++i) {
        device->Spares[i] = KX_FromStoredId(KX_ReadRecord<KX_MGMT_DEVICE_ID>(at));
        at += KX_CONFIG_ID_BYTES;
    }
}

// ---------------------------------------------------------------------------------------
// Builder

uint64_t KX_BuildConfigPacket(void* buffer, uint32_t totalSize, uint32_t, uint32_t flags)
{
    const bool header = (flags & KX_BUILD_PACKET_HEADER) != 0;
    const bool compact = (flags & KX_BUILD_PACKET_COMPACT) != 0;
    KX_PACKET_CURSOR cursor{static_cast<uint8_t*>(buffer), totalSize, 0, false};
    // The header's space is taken first so the records land behind it, but its contents wait until
    // the section offsets are known. Without the header flag the records start at offset 0.
    if (header && KX_Reserve(&cursor, KX_CONFIG_PACKET_HEADER_BYTES) == nullptr) {
        return 0;
    }
    // Each start is the cursor position before its section, so a section's length is the next
    // start minus its own. If disks start at 512 and logical records at 2048, the disk section is
    // 1536 bytes long; an empty section has length 0.
    const uint32_t diskStart = cursor.At;
    if (!KX_WriteDiskRecords(&cursor, compact)) {
        return 0;
    }
    const uint32_t logicalStart = cursor.At;
    if (!KX_WriteLogicalRecords(&cursor, compact)) {
        return 0;
    }
    const uint32_t controllerStart = cursor.At;
    if (!KX_WriteTableRecords(&cursor)) {
        return 0;
    }
    const uint32_t auxStart = cursor.At;
    if (!KX_WriteAuxRecords(&cursor)) {
        return 0;
    }
    const uint32_t end = cursor.At;
    // Without a header the return value is the number of bytes used, not a checksum. Callers have
    // to read the result according to the flag they passed; a record that does not fit gives 0 in
    // both cases.
    if (!header) {
        return end;
    }

    KX_CONFIG_PACKET h{};
    h.PreviousConfigPacketOffset = 0;
    h.Magic = KX_CONFIG_PACKET_MAGIC;
    h.Format = KX_CONFIG_PACKET_FORMAT;
    // The full buffer size, not the end of the last record. The reader uses it as the limit of its
    // walks and of the checksum.
    h.TotalSize = totalSize;
    h.HostSerialNumber = KX_OsServices->HostSerialNumber;
    h.DiskRecordOffset = diskStart;
    h.DiskRecordBytes = logicalStart - diskStart;
    h.LogicalRecordOffset = logicalStart;
    h.LogicalRecordBytes = controllerStart - logicalStart;
    h.GenerationNumber = KX_ConfigGeneration;
    h.UpdatePending = KX_ConfigUpdatePending == 1 ? 1 : 0;
    h.ControllerRecordOffset = controllerStart;
    h.ControllerRecordBytes = auxStart - controllerStart;
    h.AuxRecordOffset = auxStart;
    h.AuxRecordBytes = end - auxStart;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    std::memcpy(bytes, &h, sizeof(h));
    // Runs after the header is in place, since header fields beyond the checksum start are covered
    // too. It also covers the tail behind the last record: with records ending at 5000 in a buffer
    // of 8192, bytes 5000 to 8191 count although nothing is written there. The caller must settle
    // the tail before the build and store the whole buffer unchanged.
    const uint64_t checksum = KX_MetaChecksum(bytes + KX_CONFIG_PACKET_CHECKSUM_START,
                                              totalSize - KX_CONFIG_PACKET_CHECKSUM_START);
    // Goes into the first eight bytes, where KX_VerifyConfigPacket looks for it.
    KX_StoreLe64(bytes, checksum);
    return checksum;
}

// ---------------------------------------------------------------------------------------
// Parser

uint32_t KX_CheckConfigPacketHeader(const void* packet, uint32_t bytesRead)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(packet);
    // Has to come first: the header is read as a whole, and a shorter buffer would be read past
    // its end.
    if (bytesRead < KX_CONFIG_PACKET_HEADER_BYTES) {
        return KX_STATUS_OUT_OF_RANGE;
    }
    const KX_CONFIG_PACKET h = KX_ReadRecord<KX_CONFIG_PACKET>(bytes);
    if (h.Magic != KX_CONFIG_PACKET_MAGIC) {
        return KX_STATUS_BAD_OFFSET;
    }
    // A packet longer than what was read is a short read: damage, not a complete packet.
    if (h.TotalSize < KX_CONFIG_PACKET_HEADER_BYTES || h.TotalSize > bytesRead) {
        return KX_STATUS_OUT_OF_RANGE;
    }
    // The disk section must start directly behind the header, which lets KX_ParseDiskRecords begin
    // at that constant without using the stored offset.
    if (h.DiskRecordOffset != KX_CONFIG_PACKET_HEADER_BYTES) {
        return KX_STATUS_BAD_OFFSET;
    }
    return KX_STATUS_SUCCESS;
}

// Header check plus a recomputed checksum. The order matters: the total size sets how many bytes
// are summed, so it must first be known to lie between the header size and the bytes read.
// Otherwise the subtraction below could wrap or the sum run past the buffer.
uint32_t KX_VerifyConfigPacket(const void* packet, uint32_t bytesRead)
{
    const uint32_t status = KX_CheckConfigPacketHeader(packet, bytesRead);
    if (status != KX_STATUS_SUCCESS) {
        return status;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(packet);
    const uint32_t total = KX_LoadLe32(bytes + offsetof(KX_CONFIG_PACKET, TotalSize));
    const uint64_t computed = KX_MetaChecksum(bytes + KX_CONFIG_PACKET_CHECKSUM_START,
                                              total - KX_CONFIG_PACKET_CHECKSUM_START);
    return computed == KX_LoadLe64(bytes) ? KX_STATUS_SUCCESS : KX_STATUS_COMPARE_MISMATCH;
}

namespace {

// Fills the caller's disk array from index 0 and links the entries in packet order. It steps by
// the compact record size and stops quietly at the first record of another kind, at the packet's
// end or when the slots run out. A null array means the caller wants no disks.
void KX_ParseDiskRecords(const uint8_t* bytes, uint32_t end, KX_CONFIG_PACKET_TABLES* tables)
{
    tables->DiskCount = 0;
    if (tables->Disks == nullptr) {
        return;
    }
    KX_CORE_PHYSICAL_DEVICE* previous = nullptr;
    // The offset is 64 bits wide so that adding a record size near the top of the 32-bit range
    // cannot wrap and pass the limit test.
    for (uint64_t offset = KX_CONFIG_PACKET_HEADER_BYTES;
         offset + KX_CONFIG_DISK_RECORD_COMPACT_BYTES <= end &&
         tables->DiskCount < tables->DiskSlots &&
         KX_LoadLe32(bytes + offset) == KX_CONFIG_RECORD_PHYSICAL_DEVICE;
         offset += KX_CONFIG_DISK_RECORD_COMPACT_BYTES) {
        KX_CORE_PHYSICAL_DEVICE* disk = &tables->Disks[tables->DiskCount++];
        KX_ConfigRecordToPhysicalDevice(disk, bytes + offset);
        // Linking happens once the next disk is converted, because the conversion clears the disk
        // it fills. The last disk keeps the null link from that clearing.
        if (previous != nullptr) {
            previous->Next = disk;
        }
        previous = disk;
    }
}

// The record's geometry and size as the builder writes them; everything is outside input.
bool KX_LogicalRecordAcceptable(const KX_CONFIG_LOGICAL_DEVICE_RECORD& h, uint64_t offset,
                                uint32_t end)
{
    // The count limits come before the size calculation, which therefore works only on small
    // numbers. At least one parent is required, while zero spares are allowed.
    if (h.Kind != KX_CONFIG_RECORD_LOGICAL_DEVICE || !KX_IsStoredLevel(h.Level) || h.Spans < 1 ||
        h.Spans > KX_MAX_SPANS || h.Members < 1 || h.Members > KX_MAX_MEMBERS ||
        h.ParentCount < 1 || h.ParentCount > KX_MAX_PARENTS || h.SpareCount > KX_MAX_SPARES ||
        h.ElementCount == 0 || h.Capacity == 0) {
        return false;
    }
    const uint64_t size =
        KX_ConfigLogicalRecordBytes(h.Spans, h.Members, h.ParentCount, h.SpareCount);
    // The stored size must equal the size its counts imply, not merely be large enough, so a
    // record whose counts and length disagree is refused.
    return h.RecordSize == size && offset + size <= end;
}

// Builds the devices one after another in the caller's area. The first record that is not
// acceptable, or that finds no slot or space, ends the walk, and the devices built so far stay
// valid. The device count is the only sign of how far it got.
void KX_ParseLogicalRecords(const uint8_t* bytes, uint32_t end, KX_CONFIG_PACKET_TABLES* tables,
                            const KX_CORE_DEVICE_ID* readerId, bool foreign)
{
    tables->DeviceCount = 0;
    tables->DeviceAreaUsed = 0;
    uint64_t offset = KX_LoadLe32(bytes + offsetof(KX_CONFIG_PACKET, LogicalRecordOffset));
    KX_CORE_LOGICAL_DEVICE* previous = nullptr;
    bool partnerFollows = false;
    while (offset + KX_CONFIG_LD_HEADER_BYTES <= end) {
        const KX_CONFIG_LOGICAL_DEVICE_RECORD h =
            KX_ReadRecord<KX_CONFIG_LOGICAL_DEVICE_RECORD>(bytes + offset);
        if (!KX_LogicalRecordAcceptable(h, offset, end)) {
            return;
        }
        const bool isPartner = partnerFollows && previous != nullptr;
        // Devices are stored from index 1, so one slot goes unused: with 4 slots, indexes 1 to 3
        // are filled and a fourth device ends the walk. A partner is reached through its main
        // device and needs no slot, only area space.
        if (!isPartner && tables->DeviceCount + 1 >= tables->DeviceSlots) {
            return;
        }
        const uint32_t need = KX_LogicalDeviceSize(h.Spans, h.Members, h.ParentCount, h.SpareCount);
        // Rounds up to the next multiple of 8 so each device starts aligned within the area: 100
        // becomes 104, and 104 stays 104.
        const uint32_t at = (tables->DeviceAreaUsed + 7u) & ~7u;
        // The start is tested before the subtraction, since rounding up may have moved it past the
        // end of the area.
        if (need == 0 || at > tables->DeviceAreaBytes || need > tables->DeviceAreaBytes - at) {
            return;
        }
        KX_CORE_LOGICAL_DEVICE* device =
            reinterpret_cast<KX_CORE_LOGICAL_DEVICE*>(tables->DeviceArea + at);
        tables->DeviceAreaUsed = at + need;
        std::memset(static_cast<void*>(device), 0, need);
        // The arrays lie directly behind the device in the same block, within the size computed
        // above. They must exist before the conversion, which writes elements and ids through
        // them.
        KX_SetupElementArrays(device, device + 1, h.Spans, h.Members, h.ParentCount, h.SpareCount);
        KX_ConfigRecordToLogicalDevice(device, bytes + offset);
        device->SectorIs4K = h.SectorSize == KX_SECTOR_BYTES_4K ? 1 : 0;
        if (readerId != nullptr) {
            device->PacketSourceId = *readerId;
        }
        KX_SetLogicalDeviceIoRoutines(device);
        // Another host may have written while this one was away: its bitmap must be read.
        if (foreign && KX_IsRedundant(device)) {
            // Set after the conversion, which would overwrite the options with the stored ones.
            device->Options |= KX_OPTION_BITMAP_DIRTY;
        }
        if (isPartner) {
            previous->Partner = device;
            partnerFollows = false; // a partner never takes a partner of its own
        } else {
            // The increment comes first, so the count is also the index of the last device stored.
            tables->Devices[++tables->DeviceCount] = device;
            previous = device;
            partnerFollows = h.PartnerFollows == 1;
        }
        // The size was matched against the record's counts above, so this lands exactly behind its
        // last spare id.
        offset += h.RecordSize;
    }
}

} // namespace

// Parses a packet into one or two sets of tables. Only the header is checked here; comparing the
// checksum is the work of KX_VerifyConfigPacket. Success means the header was accepted, not that
// each record was taken, so the counts in the tables tell what was read.
uint32_t KX_BuildConfigMetadataFromRing(const void* packet, uint32_t bytesRead,
                                        KX_CONFIG_PACKET_TABLES* main,
                                        KX_CONFIG_PACKET_TABLES* partner,
                                        const KX_CORE_DEVICE_ID* readerId)
{
    const uint32_t status = KX_CheckConfigPacketHeader(packet, bytesRead);
    if (status != KX_STATUS_SUCCESS) {
        return status;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(packet);
    const KX_CONFIG_PACKET h = KX_ReadRecord<KX_CONFIG_PACKET>(bytes);
    const bool foreign = h.HostSerialNumber != KX_OsServices->HostSerialNumber;
    KX_ParseDiskRecords(bytes, h.TotalSize, main);
    KX_ParseLogicalRecords(bytes, h.TotalSize, main, readerId, foreign);
    // The second set is parsed from the same bytes into its own area, which gives separate device
    // objects that can be changed without touching the first set. It gets no disks.
    if (partner != nullptr) {
        partner->Disks = nullptr;
        partner->DiskCount = 0;
        KX_ParseLogicalRecords(bytes, h.TotalSize, partner, readerId, foreign);
    }
    return KX_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Copy of one device into another

void KX_CopyLogicalDevice(KX_CORE_LOGICAL_DEVICE* destination, const KX_CORE_LOGICAL_DEVICE* source)
{
    // The destination keeps its own geometry and arrays: only what both can hold is copied.
    const uint32_t spans = destination->first_count;
    const uint32_t members = destination->second_count;
    const uint32_t parents = destination->ParentCount;
    const uint32_t spares = destination->SpareCount;
    const uint32_t parentCapacity = destination->ParentCapacity;
    const uint32_t spareCapacity = destination->SpareCapacity;
    KX_CORE_LOGICAL_ELEMENT** rows = destination->SpanMembers;
    KX_CORE_DEVICE_ID* parentArray = destination->Parents;
    KX_CORE_DEVICE_ID* spareArray = destination->Spares;
    const uint8_t sectorIs4K = destination->SectorIs4K;
    const uint32_t oneShot = destination->OneShotFailure;
    // Copies the whole structure, so each field not restored below takes the source's value,
    // including pointers such as the bitmap and the partner. The arrays' pointers were saved above
    // because otherwise the destination would share the source's arrays and lose its own.
    std::memcpy(static_cast<void*>(destination), source, sizeof(*destination));
    destination->first_count = spans;
    destination->second_count = members;
    destination->ParentCount = parents;
    destination->SpareCount = spares;
    destination->ParentCapacity = parentCapacity;
    destination->SpareCapacity = spareCapacity;
    destination->SpanMembers = rows;
    destination->Parents = parentArray;
    destination->Spares = spareArray;
    destination->SectorIs4K = sectorIs4K;
    destination->OneShotFailure = oneShot;

    // The overlap of both geometries is copied: a destination of 2 spans by 4 members and a source
    // of 1 by 6 exchange 1 span of 4 elements. Destination elements outside the overlap keep their
    // contents.
    const uint32_t commonSpans = spans < source->first_count ? spans : source->first_count;
    const uint32_t commonMembers = members < source->second_count ? members : source->second_count;
    for (uint32_t span = 0; span < commonSpans; ++span) {
        for (uint32_t column = 0; column < commonMembers; ++column) {
            *KX_Element(destination, span, column) = *KX_Element(source, span, column);
        }
    }
    // The number of ids is the smallest of both counts and both capacities. With counts 3 and 4
    // and capacities 2 and 4, two ids are copied; the destination's count stays 3.
    uint32_t n = parents < source->ParentCount ? parents : source->ParentCount;
    n = n < parentCapacity ? n : parentCapacity;
    n = n < source->ParentCapacity ? n : source->ParentCapacity;
    for (uint32_t i = 0; i < n; ++i) {
        parentArray[i] = source->Parents[i];
    }
    n = spares < source->SpareCount ? spares : source->SpareCount;
    n = n < spareCapacity ? n : spareCapacity;
    n = n < source->SpareCapacity ? n : source->SpareCapacity;
    for (uint32_t i = 0; i < n; ++i) {
        spareArray[i] = source->Spares[i];
    }
}
