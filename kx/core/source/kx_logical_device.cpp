// Logical device records: allocation and layout, freeing, level and health predicates,
// validity, packet sizes and the debug print.

#include "kx_logical_device.h"

#include <cstring>

#include "kx_config_format.h"
#include "kx_devmodel_neighbours.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

// Slots are walked from 1 in this code, so a record placed in slot 0 would be neither counted,
// cleared nor sized. A record can be reachable from several slots at once: directly, or through
// the Partner, CopyPartner or HeldDevice link of a record in another slot. That is why freeing one
// has to search the table and not just empty a slot.
KX_CORE_LOGICAL_DEVICE* KX_LogicalDevices[KX_LOGICAL_DEVICE_SLOTS];
KX_CORE_LOGICAL_DEVICE* KX_PacketLogicalDevices[KX_LOGICAL_DEVICE_SLOTS];
KX_CORE_DEVICE_ID KX_NullDeviceRef;

namespace {

// Adding 7 carries into the next multiple of 8 unless the value is already one, and the mask then
// drops the low three bits: 17 becomes 24, 24 stays 24.
uint64_t KX_AlignUp8(uint64_t value)
{
    return (value + 7) & ~static_cast<uint64_t>(7);
}

bool KX_IsKnownLevel(uint32_t level)
{
    return level == KX_LEVEL_PARITY || level == KX_LEVEL_MIRROR || level == KX_LEVEL_VOLUME ||
           level == KX_LEVEL_LEGACY;
}

// Spares alone may be zero; a device needs at least one span, member and parent. Sizing and both
// record checks go through this test, so a changed limit acts on allocation and on packets read
// from disk alike.
bool KX_CountsValid(uint32_t spans, uint32_t members, uint32_t parents, uint32_t spares)
{
    return spans >= 1 && spans <= KX_MAX_SPANS && members >= 1 && members <= KX_MAX_MEMBERS &&
           parents >= 1 && parents <= KX_MAX_PARENTS && spares <= KX_MAX_SPARES;
}

bool KX_ElementUnusableForHealth(const KX_CORE_LOGICAL_ELEMENT* element)
{
    return (element->Flags & KX_ELEMENT_UNUSABLE_HEALTH) != 0;
}

// A slot that holds the device itself counts once and its own links are not looked at; another
// slot can add up to three, one for each link. Links inside records that are not in the table are
// not seen, so 0 means only that no table entry leads to the device.
uint32_t KX_CountRefsTo(const KX_CORE_LOGICAL_DEVICE* device)
{
    uint32_t refs = 0;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[handle];
        if (other == nullptr) {
            continue;
        }
        if (other == device) {
            ++refs;
            continue;
        }
        refs += (other->Partner == device) + (other->CopyPartner == device) +
                (other->HeldDevice == device);
    }
    return refs;
}

// The bitmap and the stripe locks are reached through the record, so they go before it. Member
// rows, parents and spares need no free of their own: KX_AllocLogicalDevice puts them in the same
// block as the record.
void KX_ReleaseRecord(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_ReleaseLogicalBitmap(device);
    if (device->NvmeStripeLocks != nullptr) {
        KX_FREE(device->NvmeStripeLocks);
    }
    KX_FREE(device);
}

// The order of the tests decides the name. One member per span is RAID0 whichever of the two
// levels it carries, and a mirror of one span has to be caught before the switch, which would call
// it RAID10N. A mirror of 1 span by 2 members gives RAID1, 2 by 2 gives RAID10N; parity of 1 span
// by 4 gives RAID5, 2 by 4 gives RAID50.
const char* KX_LevelName(const KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t level = device->base_type;
    if ((level == KX_LEVEL_MIRROR || level == KX_LEVEL_PARITY) && device->second_count == 1) {
        return "RAID0";
    }
    if (KX_IsRaid1(device)) {
        return "RAID1";
    }
    switch (level) {
    case KX_LEVEL_PARITY:
        return device->first_count == 1 ? "RAID5" : "RAID50";
    case KX_LEVEL_MIRROR:
        return "RAID10N";
    case KX_LEVEL_VOLUME:
        return "Volume";
    case KX_LEVEL_LEGACY:
        return "Legacy";
    }
    return "Unknown";
}

const char* KX_StateName(uint32_t state)
{
    switch (state) {
    case KX_LD_STATE_NORMAL:
        return "NORMAL";
    case KX_LD_STATE_CRITICAL:
        return "CRITICAL";
    case KX_LD_STATE_OFFLINE:
        return "OFFLINE";
    }
    return "UNKNOWN";
}

// The whole struct is compared byte by byte, so an id with any one byte set counts as present.
bool KX_IsNullId(const KX_CORE_DEVICE_ID& id)
{
    return std::memcmp(&id, &KX_NullDeviceRef, sizeof(id)) == 0;
}

} // namespace

// Rounds up to a multiple of 4 and gives 4 at the least: 0, 1 and 4 parents give 4, 5 give 8.
uint32_t KX_ParentCapacityFor(uint32_t parents)
{
    const uint32_t capacity = (parents + 3) / 4 * 4;
    return capacity < 4 ? 4 : capacity;
}

// Gives the next multiple of 6 above the count, even when the count is itself a multiple, so at
// least one slot is left free: 0 and 5 spares give 6, 6 give 12.
uint32_t KX_SpareCapacityFor(uint32_t spares)
{
    return (spares + 6) / 6 * 6;
}

// Returns 0 for counts out of range, which callers take as a refusal. The sum has to cover
// everything KX_SetupElementArrays lays out behind the record, so the two must change together;
// ids are sized by capacity, not by count.
uint32_t KX_LogicalDeviceSize(uint32_t spans, uint32_t members, uint32_t parents, uint32_t spares)
{
    if (!KX_CountsValid(spans, members, parents, spares)) {
        return 0;
    }
    const uint64_t bytes =
        sizeof(KX_CORE_LOGICAL_DEVICE) + spans * sizeof(KX_CORE_LOGICAL_ELEMENT*) +
        static_cast<uint64_t>(spans) * members * sizeof(KX_CORE_LOGICAL_ELEMENT) +
        (KX_ParentCapacityFor(parents) + KX_SpareCapacityFor(spares)) * sizeof(KX_CORE_DEVICE_ID) +
        3 * 8; // alignment slack of the three arrays
    return static_cast<uint32_t>(bytes);
}

// Lays the arrays out one behind the other: a row pointer per span, the elements of all spans, the
// parents, then the spares. The caller must supply an area as large as KX_LogicalDeviceSize allows
// for with the same counts. Only the counts, capacities and pointers are written; elements and ids
// keep what the area held.
void KX_SetupElementArrays(KX_CORE_LOGICAL_DEVICE* device, void* variableArea, uint32_t spans,
                           uint32_t members, uint32_t parents, uint32_t spares)
{
    device->first_count = spans;
    device->second_count = members;
    device->ParentCount = parents;
    device->SpareCount = spares;
    device->ParentCapacity = KX_ParentCapacityFor(parents);
    device->SpareCapacity = KX_SpareCapacityFor(spares);

    uint64_t cursor = reinterpret_cast<uintptr_t>(variableArea);
    device->SpanMembers = reinterpret_cast<KX_CORE_LOGICAL_ELEMENT**>(cursor);
    cursor += spans * sizeof(KX_CORE_LOGICAL_ELEMENT*);
    // Each of the three alignments can skip up to 7 bytes, 21 in all, which the 24 bytes of slack
    // in the size cover.
    cursor = KX_AlignUp8(cursor);
    KX_CORE_LOGICAL_ELEMENT* rows = reinterpret_cast<KX_CORE_LOGICAL_ELEMENT*>(cursor);
    cursor += static_cast<uint64_t>(spans) * members * sizeof(KX_CORE_LOGICAL_ELEMENT);
    cursor = KX_AlignUp8(cursor);
    device->Parents = reinterpret_cast<KX_CORE_DEVICE_ID*>(cursor);
    // The cursor moves by the capacity, so parents can be added up to it without running into the
    // spares.
    cursor += device->ParentCapacity * sizeof(KX_CORE_DEVICE_ID);
    cursor = KX_AlignUp8(cursor);
    device->Spares = reinterpret_cast<KX_CORE_DEVICE_ID*>(cursor);
    // Rows lie end to end, so a span's row starts at span times members: with 4 members, span 2
    // starts at element 8.
    for (uint32_t span = 0; span < spans; ++span) {
        device->SpanMembers[span] = rows + static_cast<uint64_t>(span) * members;
    }
}

// Returns null both for counts out of range and when memory runs out. The new record is not
// entered in KX_LogicalDevices, and its level, capacity and ElementCount are still zero, so
// KX_IsGeometryValid refuses it until they are filled in.
KX_CORE_LOGICAL_DEVICE* KX_AllocLogicalDevice(uint32_t spans, uint32_t members, uint32_t parents,
                                              uint32_t spares)
{
    const uint32_t bytes = KX_LogicalDeviceSize(spans, members, parents, spares);
    if (bytes == 0) {
        return nullptr;
    }
    KX_CORE_LOGICAL_DEVICE* device = static_cast<KX_CORE_LOGICAL_DEVICE*>(KX_MALLOC(bytes));
    if (device == nullptr) {
        return nullptr;
    }
    // Clearing comes before the layout, since the reverse order would wipe the array pointers and
    // counts just set.
    KX_OsServices->ZeroMemory(device, KX_OsServices->GlobalMemoryId, bytes);
    // The variable area begins right behind the fixed record, at device + 1.
    KX_SetupElementArrays(device, device + 1, spans, members, parents, spares);
    KX_Trace("KX_AllocLogicalDevice: ALLOCATE Logical Device - 0x%x\n", device);
    return device;
}

// Null is accepted. The held device and its partner are freed first, then the record itself, by
// the plain path when no table entry leads to it and otherwise by the path that also clears those
// entries. The device's own Partner and CopyPartner are not freed with it.
void KX_FreeLogicalDevice(KX_CORE_LOGICAL_DEVICE* device)
{
    if (device == nullptr) {
        return;
    }
    // A conflicting version held beside the device lives only through that link: it goes
    // with the device.
    if (KX_CORE_LOGICAL_DEVICE* held = device->HeldDevice; held != nullptr) {
        // Cut before the recursive call: while the device is still in the table, this link would
        // count there as a reference to the held record. The held record's Partner link is cut
        // ahead of its free in the same way.
        device->HeldDevice = nullptr;
        if (held->Partner != nullptr) {
            KX_CORE_LOGICAL_DEVICE* partner = held->Partner;
            held->Partner = nullptr;
            KX_FreeLogicalDevice(partner);
        }
        KX_FreeLogicalDevice(held);
    }
    if (KX_CountRefsTo(device) != 0) {
        KX_FreeLogicalDeviceInstance(device);
        return;
    }
    KX_Trace("KX_FreeLogicalDevice: FREE Logical Device %d - 0x%x\n",
             device->Id.DeviceHandle.Internal, device);
    KX_ReleaseRecord(device);
}

// Walks the table once, clearing every slot and link that leads to the device. The first hit
// releases the record and later hits only clear pointers, so it is released once however many
// references there are. The device must not be null, as its handle is read before the walk, for
// traces that follow the release.
void KX_FreeLogicalDeviceInstance(KX_CORE_LOGICAL_DEVICE* device)
{
    // Only the pointer value is compared once the record is gone.
    const uint16_t handle = device->Id.DeviceHandle.Internal;
    bool freed = false;
    for (uint32_t slot = 1; slot < KX_LOGICAL_DEVICE_SLOTS; ++slot) {
        KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[slot];
        if (other == nullptr) {
            continue;
        }
        bool hit = false;
        // This test has to come before the link tests. An earlier slot may have released the
        // record through a link, and reading the links of a slot that still holds it would then
        // touch freed memory.
        if (other == device) {
            KX_LogicalDevices[slot] = nullptr;
            hit = true;
        } else {
            if (other->Partner == device) {
                other->Partner = nullptr;
                hit = true;
            }
            if (other->CopyPartner == device) {
                other->CopyPartner = nullptr;
                hit = true;
            }
            if (other->HeldDevice == device) {
                other->HeldDevice = nullptr;
                hit = true;
            }
        }
        if (!hit) {
            continue;
        }
        if (!freed) {
            KX_Trace("KX_FreeLogicalDeviceInstance: FREE Logical Device %d - 0x%x\n", handle,
                     device);
            KX_ReleaseRecord(device);
            freed = true;
        } else {
            KX_Trace("KX_FreeLogicalDeviceInstance: CLEAR Logical Device %d - 0x%x\n", handle,
                     device);
        }
    }
    // With no entry leading to the device, the loop released nothing, so the record goes here.
    if (!freed) {
        KX_ReleaseRecord(device);
    }
}

// Works from bare counts and returns 0 for an unknown level or for parity with fewer than 3
// members. KX_SetRaidClass differs for parity: there 2 members become the mirror class and 1
// member KX_RAID_CLASS_NONE.
uint32_t KX_GetRaidClass(uint32_t level, uint32_t membersPerSpan)
{
    switch (level) {
    case KX_LEVEL_PARITY:
        return membersPerSpan >= 3 ? KX_RAID_CLASS_PARITY : 0;
    case KX_LEVEL_MIRROR:
        return membersPerSpan >= 2 ? KX_RAID_CLASS_MIRROR : KX_RAID_CLASS_NONE;
    case KX_LEVEL_VOLUME:
    case KX_LEVEL_LEGACY:
        return KX_RAID_CLASS_NONE;
    }
    return 0;
}

// The class is stored, and KX_IsLogicalDeviceFailed and KX_IsRedundant read it from the record, so
// it must be set again after a change of level or member count.
void KX_SetRaidClass(KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t members = device->second_count;
    uint32_t raidClass = KX_RAID_CLASS_NONE;
    if (device->base_type == KX_LEVEL_PARITY) {
        // With two members, parity over a single data block equals that block, so such a span
        // behaves as a mirror.
        raidClass = members >= 3 ? KX_RAID_CLASS_PARITY
                                 : (members == 2 ? KX_RAID_CLASS_MIRROR : KX_RAID_CLASS_NONE);
    } else if (device->base_type == KX_LEVEL_MIRROR) {
        raidClass = members >= 2 ? KX_RAID_CLASS_MIRROR : KX_RAID_CLASS_NONE;
    }
    device->RaidClass = raidClass;
}

// One member per span leaves no room for parity or a copy, whatever the level says.
bool KX_IsRaid0(const KX_CORE_LOGICAL_DEVICE* device)
{
    return (device->base_type == KX_LEVEL_PARITY || device->base_type == KX_LEVEL_MIRROR) &&
           device->second_count == 1;
}

bool KX_IsRaid1(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->base_type == KX_LEVEL_MIRROR && device->first_count == 1 &&
           device->second_count > 1;
}

// Spans are judged one at a time, and one failed span fails the device. A single bad member is
// enough where there is no redundancy. Two bad members are enough except in a mirror, which fails
// only when the whole span is bad: with 4 members per span, 2 bad ones leave a mirror working but
// fail a parity device.
bool KX_IsLogicalDeviceFailed(const KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        uint32_t bad = 0;
        for (uint32_t column = 0; column < device->second_count; ++column) {
            bad += KX_ElementUnusableForHealth(KX_Element(device, span, column));
        }
        if (bad == 1 &&
            (device->RaidClass == KX_RAID_CLASS_NONE || device->base_type == KX_LEVEL_VOLUME)) {
            return true;
        }
        if (bad >= 2 && (device->base_type != KX_LEVEL_MIRROR || bad >= device->second_count)) {
            return true;
        }
    }
    return false;
}

bool KX_IsSpanDegraded(const KX_CORE_LOGICAL_DEVICE* device, uint32_t span)
{
    // A span past the end is reported as degraded, before KX_Element could be asked for a row that
    // does not exist.
    if (span >= device->first_count) {
        return true;
    }
    for (uint32_t column = 0; column < device->second_count; ++column) {
        if (KX_ElementUnusableForHealth(KX_Element(device, span, column))) {
            return true;
        }
    }
    return false;
}

bool KX_IsLogicalDeviceDegraded(const KX_CORE_LOGICAL_DEVICE* device)
{
    // A critical state settles the answer without a look at the elements, so a device can be
    // degraded while all its members are usable.
    if (device->State == KX_LD_STATE_CRITICAL) {
        return true;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        if (KX_IsSpanDegraded(device, span)) {
            return true;
        }
    }
    return false;
}

// The level test is a range and depends on the numeric order of the level constants: a level value
// added between volume and legacy would count as not redundant too.
bool KX_IsRedundant(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->base_type >= KX_LEVEL_VOLUME && device->base_type <= KX_LEVEL_LEGACY) {
        return false;
    }
    return device->RaidClass != KX_RAID_CLASS_NONE && !KX_IsRaid0(device);
}

// The counts are checked before their product is used as the limit for ElementCount. A device of 2
// spans by 4 members may have 1 to 8 elements, so fewer than the rows hold is accepted.
bool KX_IsGeometryValid(const KX_CORE_LOGICAL_DEVICE* device)
{
    // ElementCount bounds walks that trust it (the volume mapper), and records come from
    // disks: it must fit the rows.
    return KX_IsKnownLevel(device->base_type) &&
           KX_CountsValid(device->first_count, device->second_count, device->ParentCount,
                          device->SpareCount) &&
           device->ElementCount != 0 &&
           device->ElementCount <= device->first_count * device->second_count &&
           device->Capacity != 0;
}

// Only the mark bits are cleared; the other flags of each element are kept.
void KX_ClearElementMarks(KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_Element(device, span, column)->Flags &= ~KX_ELEMENT_MARK_MASK;
        }
    }
}

// Size of the device's record inside a packet, not in memory, so ids are taken by count and not by
// capacity. For 2 spans, 4 members, 1 parent and no spares it is 16 element units plus one id.
// KX_CalculateInMemoryConfigPacketSize steps through records with the same formula, and the two
// must agree or its walk would lose the next record.
uint32_t KX_LogicalDeviceConfigSize(const KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t spans = device->first_count & 0xFFFF;
    const uint32_t members = device->second_count & 0xFFFF;
    const uint32_t parents = device->ParentCount & 0xFFFF;
    const uint32_t spares = device->SpareCount & 0xFFFF;
    if (!KX_CountsValid(spans, members, parents, spares)) {
        return 0;
    }
    return (spans * members + 8) * KX_CONFIG_ELEMENT_BYTES +
           (parents + spares) * KX_CONFIG_ID_BYTES;
}

// Adds up what a packet for the present disks, devices and controller records takes, then rounds
// up to whole sectors: 5000 bytes become 5120 with 512-byte sectors and 8192 with 4K ones.
uint32_t KX_ConfigSize(uint32_t compact, uint32_t is4K)
{
    const uint32_t diskRecord =
        compact ? KX_CONFIG_DISK_RECORD_COMPACT_BYTES : KX_CONFIG_DISK_RECORD_FULL_BYTES;
    uint64_t bytes = KX_CONFIG_PACKET_HEADER_BYTES + diskRecord; // the host's own record
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    // The walk ends at the count or at the end of the list, whichever comes first.
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        bytes += diskRecord;
    }
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr || !KX_IsGeometryValid(device)) {
            continue;
        }
        // A device and its partner are counted together or not at all: an invalid partner leaves
        // out the valid device as well.
        if (device->Partner != nullptr && !KX_IsGeometryValid(device->Partner)) {
            continue;
        }
        bytes += KX_LogicalDeviceConfigSize(device);
        if (device->Partner != nullptr) {
            bytes += KX_LogicalDeviceConfigSize(device->Partner);
        }
    }
    bytes += static_cast<uint64_t>(KX_ControllerRecordCount) * KX_CONFIG_CONTROLLER_RECORD_BYTES;
    bytes += static_cast<uint64_t>(KX_AuxRecordCount) * KX_CONFIG_AUX_RECORD_BYTES;
    const uint64_t unit = is4K ? 4096 : 512;
    return static_cast<uint32_t>((bytes + unit - 1) / unit * unit);
}

// Tells how much memory the packet's records need once loaded, which differs from their size in
// the packet. Outputs are zeroed before the first check. A bad header leaves them all zero; a bad
// device record leaves the counts reached so far but both byte totals at zero. Only a return of 1
// makes the totals usable.
uint32_t KX_CalculateInMemoryConfigPacketSize(const void* packet, uint32_t bytesRead,
                                              uint32_t* physicalBytes, uint32_t* logicalBytes,
                                              uint32_t* physicalCount, uint32_t* logicalCount)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(packet);
    *physicalBytes = 0;
    *logicalBytes = 0;
    *physicalCount = 0;
    *logicalCount = 0;
    // The length is tested before the magic is read, since a shorter buffer may not hold the
    // header fields.
    if (bytesRead < KX_CONFIG_PACKET_HEADER_BYTES ||
        KX_LoadLe64(bytes + offsetof(KX_CONFIG_PACKET, Magic)) != KX_CONFIG_PACKET_MAGIC) {
        return 0;
    }
    const uint32_t diskOffset = KX_LoadLe32(bytes + offsetof(KX_CONFIG_PACKET, DiskRecordOffset));
    if (diskOffset > KX_CONFIG_PACKET_MAX_DISK_OFFSET) {
        return 0;
    }
    // The packet's own size field is outside input: a packet longer than what was read is
    // a short read, and a short read is damage, not a complete packet.
    const uint64_t end = KX_LoadLe32(bytes + offsetof(KX_CONFIG_PACKET, TotalSize));
    // From here on the packet's own end is the limit for both walks, so bytes read beyond it are
    // ignored.
    if (end > bytesRead || end < KX_CONFIG_PACKET_HEADER_BYTES) {
        return 0;
    }

    uint32_t disks = 0;
    // Disk records are found by their type word at steps of the compact size. Another type, or too
    // little room for a whole record, ends the run without an error.
    for (uint64_t offset = diskOffset;
         offset + KX_CONFIG_DISK_RECORD_COMPACT_BYTES <= end &&
         KX_LoadLe32(bytes + offset) == KX_CONFIG_RECORD_PHYSICAL_DEVICE;
         offset += KX_CONFIG_DISK_RECORD_COMPACT_BYTES) {
        ++disks;
    }

    uint32_t devices = 0;
    uint64_t deviceBytes = 0;
    // There is no step in the loop header because records differ in length; the body adds the
    // length once the record has passed its checks. Offsets are 64 bits wide, so adding a size to
    // one read from the packet cannot wrap past the limit.
    for (uint64_t offset = KX_LoadLe32(bytes + offsetof(KX_CONFIG_PACKET, LogicalRecordOffset));
         offset + sizeof(uint32_t) <= end &&
         KX_LoadLe32(bytes + offset) == KX_CONFIG_RECORD_LOGICAL_DEVICE;) {
        // A record cut off by the end of what was read is damage, not the end of the run.
        if (offset + KX_CONFIG_LD_HEADER_BYTES > end) {
            *physicalCount = disks;
            *logicalCount = devices;
            return 0;
        }
        const uint8_t* record = bytes + offset;
        const uint32_t level =
            KX_LoadLe32(record + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Level));
        const uint32_t spans =
            KX_LoadLe32(record + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Spans));
        const uint32_t members =
            KX_LoadLe32(record + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Members));
        const uint32_t parents =
            KX_LoadLe32(record + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ParentCount));
        const uint32_t spares =
            KX_LoadLe32(record + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, SpareCount));
        const uint32_t elements =
            KX_LoadLe32(record + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ElementCount));
        const uint64_t capacity =
            KX_LoadLe64(record + offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Capacity));
        // A size of 0 doubles as the range check of the four counts.
        const uint32_t size = KX_LogicalDeviceSize(spans, members, parents, spares);
        const uint64_t recordBytes =
            (static_cast<uint64_t>(spans) * members + 8) * KX_CONFIG_ELEMENT_BYTES +
            (static_cast<uint64_t>(parents) + spares) * KX_CONFIG_ID_BYTES;
        // The size test comes before the element test, so spans * members is formed in 32 bits
        // only from counts already known to be in range. recordBytes is computed earlier, from
        // unchecked counts, and is therefore widened first.
        if (!KX_IsKnownLevel(level) || size == 0 || elements == 0 || elements > spans * members ||
            capacity == 0 || offset + recordBytes > end) {
            *physicalCount = disks;
            *logicalCount = devices;
            return 0;
        }
        deviceBytes += size;
        ++devices;
        // An accepted record takes at least nine element units and one id, so the walk moves
        // forward each time and must end.
        offset += recordBytes;
    }

    *physicalBytes = disks * static_cast<uint32_t>(sizeof(KX_CORE_PHYSICAL_DEVICE));
    *logicalBytes = static_cast<uint32_t>(deviceBytes);
    *physicalCount = disks;
    *logicalCount = devices;
    return 1;
}

// Offsets and ring limits are in sectors, not bytes. The next packet goes right behind the
// previous one, or back to the ring's start when it would not fit whole, so a packet is not split
// across the end. With a previous offset of 100 and 2048 bytes in 512-byte sectors, the next
// offset is 104; a packet of 1000 bytes then takes 2 sectors and fits if the ring ends at 106 or
// later. The disk's fields are left for the caller to update.
uint32_t KX_NextConfigPacketOffset(const KX_CORE_PHYSICAL_DEVICE* disk, uint32_t packetBytes)
{
    const uint32_t sectorBytes = disk->Is4K ? 4096 : 512;
    const uint64_t ringStart = disk->Is4K ? KX_RING_START_4K : KX_RING_START_512;
    const uint64_t ringEnd = disk->Is4K ? KX_RING_END_4K : KX_RING_END_512;
    const uint64_t sectors = (static_cast<uint64_t>(packetBytes) + sectorBytes - 1) / sectorBytes;
    // The previous size is divided without rounding up, so it has to be a whole number of sectors,
    // as KX_ConfigSize yields for the disk's sector size.
    const uint64_t next = static_cast<uint64_t>(disk->PreviousConfigPacketOffset) +
                          disk->ConfigPacketSize / sectorBytes;
    // The second test catches a previous position that lies before the ring, such as zeroed fields
    // on a disk whose ring starts higher.
    if (next + sectors > ringEnd || next < ringStart) {
        return static_cast<uint32_t>(ringStart);
    }
    return static_cast<uint32_t>(next);
}

// The device's line is built from several traces and ended by the state, so a column added after
// the state would land on a line of its own.
void KX_PrintLogicalDevice(const KX_CORE_LOGICAL_DEVICE* device)
{
    KX_Trace("%-10d ", device->Id.DeviceHandle.Internal);
    KX_Trace("%-7s ", KX_LevelName(device));
    KX_Trace("0x%016 I64 x ", device->Id.DeviceID);
    KX_Trace("%-4d ", device->ElementCount);
    KX_Trace("0x%-16 I64 x ", device->Capacity);
    KX_Trace("%-3d ", device->first_count);
    KX_Trace("%-3d ", device->second_count);
    KX_Trace("%-3d ", device->ParentCount);
    KX_Trace("%-8s\n", KX_StateName(device->State));
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            KX_Trace("\t%-10d ", element->Disk.DeviceHandle.Internal);
            KX_Trace("\t0x%-8x  ", element->Disk.DeviceHandle.Route);
            KX_Trace("0x%-16 I64 x ", element->DataStart);
            KX_Trace("0x%-16 I64 x ", element->DataSectors);
            // The flags are tested one by one, so a member can show several of these words.
            if (element->Flags & KX_ELEMENT_FAILED) {
                KX_Trace(" Failed ");
            }
            if (element->Flags & KX_ELEMENT_UPDATED) {
                KX_Trace(" Updated ");
            }
            if (element->Flags & KX_ELEMENT_OFFLINE) {
                KX_Trace(" Offline ");
            }
            if (element->Flags & KX_ELEMENT_FAILED_TRANSIENT) {
                KX_Trace(" Failed - (not permanent) ");
            }
            KX_Trace("\n");
            KX_Trace("     Logical Element addr:   = 0x%x\n", element);
        }
    }
    // Bounded by the capacity as well as the count, so a count larger than the array does not lead
    // the print past it. Empty slots are skipped.
    for (uint32_t i = 0; i < device->ParentCount && i < device->ParentCapacity; ++i) {
        const KX_CORE_DEVICE_ID& parent = device->Parents[i];
        if (!KX_IsNullId(parent)) {
            KX_Trace("        Parent: handle: %-6d  id: % I64 x\n", parent.DeviceHandle.Internal,
                     parent.DeviceID);
        }
    }
    for (uint32_t i = 0; i < device->SpareCount && i < device->SpareCapacity; ++i) {
        const KX_CORE_DEVICE_ID& spare = device->Spares[i];
        if (!KX_IsNullId(spare)) {
            KX_Trace("        Spare:  handle: %-6d  id: % I64 x\n", spare.DeviceHandle.Internal,
                     spare.DeviceID);
        }
    }
}
