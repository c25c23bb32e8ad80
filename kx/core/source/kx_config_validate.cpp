// Element and space validation: whether every member extent of a device read from a packet is
// laid out soundly on a disk that carries the configuration being read, without colliding
// with space other devices use, and the device state that follows from its elements.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_event_log.h"
#include "kx_geometry.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

// Next placeholder handle to hand out. KX_NextMissingHandle returns this value and then steps it
// down, so it holds the handle not yet given, not the last one given.
uint16_t KX_MissingHandleCounter = KX_MISSING_HANDLE_FIRST;

namespace {

// Sizes in the device's own sectors.
struct KX_SPACE_SIZES {
    uint64_t Reserve;   // R: 10 MiB the element keeps beyond its data
    uint64_t FirstData; // F: first sector arrays may use
    // Data sectors each member must hold, as capacity divided by the data members. It is 0 when
    // there are no data members, and the size test then passes for any length.
    uint64_t PerElement;
    uint64_t Head; // H(K), 0 when the layout kind is undecided
    // Set when PerElement is binding, so that an element with fewer data sectors is unsound and
    // repair may rewrite lengths from it.
    bool Sized;
    bool TrimAllowed; // not redundant, with distributed spares, and a known layout kind
    bool RepairAllowed;
};

KX_SPACE_SIZES KX_SpaceSizes(const KX_CORE_LOGICAL_DEVICE* device)
{
    const bool is4K = device->SectorIs4K != 0;
    KX_SPACE_SIZES s{};
    // 2560 sectors of 4096 bytes and 20480 sectors of 512 bytes both come to 10,485,760 bytes, so
    // the reserve is the same number of bytes on either sector size.
    s.Reserve = is4K ? 2560 : 20480;
    s.FirstData = is4K ? KX_RESERVED_SECTORS_4K : KX_RESERVED_SECTORS_512;
    const uint32_t dataMembers = KX_DataMembers(device);
    s.PerElement = dataMembers != 0 ? device->Capacity / dataMembers : 0;
    const uint32_t kind = KX_ElementLayoutKind(device);
    if (kind == KX_LAYOUT_HEAD_10MIB) {
        s.Head = s.Reserve;
    } else if (kind == KX_LAYOUT_HEAD_1MIB) {
        // 1 MiB in the device's own sectors: 256 × 4096 = 2048 × 512 = 1,048,576 bytes.
        s.Head = is4K ? 256 : 2048;
    }
    s.Sized = device->base_type == KX_LEVEL_PARITY ||
              (device->base_type == KX_LEVEL_MIRROR && device->second_count == 1) ||
              KX_IsRaid1(device);
    // Both permissions also need a known head, because trimming and repairing derive ExtentStart
    // from DataStart (or the reverse) by exactly Head sectors. With Head 0 the two starts would
    // coincide, which KX_ElementWordsSound rejects.
    const bool redundant = KX_IsRedundant(device);
    s.TrimAllowed = !redundant && device->DistributedSpares != 0 && s.Head != 0;
    s.RepairAllowed = (!redundant || device->DistributedSpares == 0) && s.Head != 0;
    return s;
}

bool KX_HasElements(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->first_count != 0 && device->second_count != 0 && device->SpanMembers != nullptr;
}

// Inclusive end. The count must not be zero: start 0 with 0 sectors would wrap to the largest
// 64-bit value, which is why KX_ExtentsOverlap returns before calling this for an empty extent.
uint64_t KX_LastSector(uint64_t start, uint64_t sectors)
{
    return start + sectors - 1;
}

// Compares inclusive ends. An extent at 100 with 50 sectors ends at 149, so one starting at 150
// merely touches it and is allowed, while one starting at 149 overlaps. An empty extent overlaps
// nothing, which lets emptied elements stay in the table without blocking space.
bool KX_ExtentsOverlap(uint64_t start, uint64_t sectors, uint64_t otherStart, uint64_t otherSectors)
{
    if (sectors == 0 || otherSectors == 0) {
        return false;
    }
    const uint64_t end = KX_LastSector(start, sectors);
    const uint64_t otherEnd = KX_LastSector(otherStart, otherSectors);
    return start <= otherEnd && otherStart <= end;
}

// E.4: the extent against every extent the devices of the table (and their partners) keep
// on the same disk. The device itself is not in the way of its own elements.
bool KX_OverlapsUsedSpace(const KX_CORE_LOGICAL_DEVICE* self, const KX_CORE_LOGICAL_ELEMENT* e)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        // The first pass looks at the device in the slot, the second at its partner. The partner
        // of the device being checked is still compared, since only the exact pointer passed as
        // self is skipped.
        for (uint32_t pass = 0; device != nullptr && pass < 2; ++pass) {
            if (device != self && KX_HasElements(device)) {
                for (uint32_t span = 0; span < device->first_count; ++span) {
                    for (uint32_t column = 0; column < device->second_count; ++column) {
                        const KX_CORE_LOGICAL_ELEMENT* other = KX_Element(device, span, column);
                        // Space is claimed only by elements with a handle below the placeholder
                        // range. A member that was given a missing handle no longer blocks its old
                        // extent, even though its DeviceID is still recorded.
                        if (other->Disk.DeviceID == e->Disk.DeviceID &&
                            other->Disk.DeviceHandle.Internal < KX_MISSING_HANDLE_MIN &&
                            KX_ExtentsOverlap(e->ExtentStart, e->ExtentSectors, other->ExtentStart,
                                              other->ExtentSectors)) {
                            return true;
                        }
                    }
                }
            }
            device = device->Partner;
        }
    }
    return false;
}

// E.1 to E.3: the element's own words.
bool KX_ElementWordsSound(const KX_SPACE_SIZES& s, const KX_CORE_LOGICAL_ELEMENT* e)
{
    // Both starts must lie at or past the first usable sector, and the extent must begin strictly
    // before the data so that some head space lies between them.
    if (e->ExtentStart < s.FirstData || e->DataStart < s.FirstData ||
        e->ExtentStart >= e->DataStart) {
        return false;
    }
    // The extent must hold the data plus the whole reserve. With 512-byte sectors, 1,000,000 data
    // sectors need an extent of at least 1,020,480.
    if (e->DataSectors >= e->ExtentSectors || e->DataSectors + s.Reserve > e->ExtentSectors) {
        return false;
    }
    return !s.Sized || e->DataSectors >= s.PerElement;
}

bool KX_ElementSound(const KX_CORE_LOGICAL_DEVICE* device, const KX_SPACE_SIZES& s,
                     const KX_CORE_LOGICAL_ELEMENT* e)
{
    // The tests run from cheap to costly: the overlap scan walks the whole device table and is
    // reached only when the element's own words are already sound.
    return e->Disk.DeviceID != 0 && KX_ElementWordsSound(s, e) && !KX_OverlapsUsedSpace(device, e);
}

// A member counts as present only when a disk of type KX_PD_TYPE_INITIALIZE carries its id. Id 0
// is refused up front because disks without metadata share it and would match wrongly. The walk is
// bounded by both the list end and the disk count.
bool KX_MemberDiskPresent(uint64_t deviceId)
{
    if (deviceId == 0) {
        return false;
    }
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount; ++n, disk = disk->Next) {
        if (disk->Type == KX_PD_TYPE_INITIALIZE && disk->Id.DeviceID == deviceId) {
            return true;
        }
    }
    return false;
}

// The distributed-spare trim of an element that passed; sets lacksRoom when the element
// leaves no room for distributed spare units.
void KX_TrimElement(const KX_CORE_LOGICAL_DEVICE* device, const KX_SPACE_SIZES& s,
                    KX_CORE_LOGICAL_ELEMENT* e, bool* lacksRoom)
{
    // Shrinks the extent to head, data and reserve bookkeeping around an unmoved DataStart. With
    // Head 2048, DataStart 100,000 and 1,000,000 data sectors, the extent becomes start 97,952 and
    // length 1,020,480. The comparison with Head keeps the unsigned subtraction from wrapping.
    if (s.TrimAllowed && e->DataStart >= s.Head) {
        e->ExtentSectors = e->DataSectors + s.Reserve;
        e->ExtentStart = e->DataStart - s.Head;
    }
    // Distributed spare units need sectors beyond data plus reserve, so an exact fit means there
    // are none. One such element is enough to set the flag for the whole device; it is never reset
    // here.
    if (device->DistributedSpares != 0 && e->ExtentSectors == e->DataSectors + s.Reserve) {
        *lacksRoom = true;
    }
}

// Runs once, after the walk over the elements, because KX_TrimElement still reads
// DistributedSpares for each of them. A device that is not redundant loses its spares and its
// bitmap; a redundant one keeps its bitmap and loses the spares only if some element had no room.
void KX_SpaceCommonEnd(KX_CORE_LOGICAL_DEVICE* device, bool lacksRoom)
{
    if (!KX_IsRedundant(device)) {
        device->DistributedSpares = 0;
        KX_FreeLogicalBitmap(device);
    } else if (device->DistributedSpares != 0 && lacksRoom) {
        device->DistributedSpares = 0;
    }
}

// Zero sectors make the element invisible to the overlap test, and DeviceID 0 makes later walks
// treat its disk as absent and skip it. Flags are left as they were.
void KX_EmptyElement(KX_CORE_LOGICAL_ELEMENT* e)
{
    e->ExtentStart = 0;
    e->ExtentSectors = 0;
    e->DataStart = 0;
    e->DataSectors = 0;
    e->Disk.DeviceHandle.Internal = 0;
    e->Disk.DeviceID = 0;
}

// The start-up change level is a record of the highest change seen; 5 means none.
uint32_t KX_ChangeRank(uint32_t level)
{
    // Levels 1 to 4 rank by their own value; 5 and anything else rank 0, so the "none" value can
    // be replaced by any real level although it is numerically the largest.
    return level >= 1 && level <= 4 ? level : 0;
}

bool KX_DiskCommittedReadConfig(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    // The configuration being read has one checksum per sector size, and the disk is compared with
    // the one for its own. Serial, generation and checksum must all match.
    const uint64_t checksum = disk->Is4K != 0 ? KX_ReadConfigChecksum4K : KX_ReadConfigChecksum512;
    return disk->CommitSerialNumber == KX_ReadConfigSerial &&
           disk->CommitGeneration == KX_ReadConfigGeneration &&
           disk->ReadCommittedChecksum == checksum;
}

KX_CORE_PHYSICAL_DEVICE* KX_FindElementDisk(const KX_CORE_LOGICAL_DEVICE* device,
                                            const KX_CORE_LOGICAL_ELEMENT* e, uint32_t b)
{
    // Pass-through devices follow looser rules below: they may match by handle when the id is 0,
    // and they accept disks of unknown or legacy type.
    const bool legacy = device->base_type == KX_LEVEL_LEGACY;
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount; ++n, disk = disk->Next) {
        if (disk->Id.DeviceID != e->Disk.DeviceID) {
            continue;
        }
        // Disks without metadata all have id 0: a pass-through device's disk is the one
        // under its handle, never merely the first disk without an id.
        if (e->Disk.DeviceID == 0 && !(legacy && KX_SameHandle(disk->Id, e->Disk))) {
            continue;
        }
        if (disk->Type == KX_PD_TYPE_INITIALIZE) {
            // With b equal to 1, a disk of the right id that did not commit this configuration is
            // passed over rather than ending the search, so a later disk in the list with the same
            // id can still be chosen.
            if (b == 1 && !KX_DiskCommittedReadConfig(disk)) {
                KX_Trace("KX_UpdateCorePhysicalDevice: p_core_phy_device->ReadCommittedChecksum "
                         "% I64 x CommittedChecksum = 0x% I64 x\n",
                         disk->ReadCommittedChecksum, KX_ReadConfigChecksum512);
                continue;
            }
            return disk;
        }
        // These disk types are returned without the commit check, even when b is 1.
        if (legacy && (disk->Type == KX_PD_TYPE_UNKNOWN || disk->Type == KX_PD_TYPE_LEGACY)) {
            return disk;
        }
    }
    return nullptr;
}

// Tells the caller whether any of the bits had been set, so the test has to come before the
// clearing.
bool KX_ClearBits(uint32_t* flags, uint32_t bits)
{
    const bool any = (*flags & bits) != 0;
    *flags &= ~bits;
    return any;
}

uint32_t KX_AlarmLevel()
{
    return KX_OsServices != nullptr ? KX_OsServices->AlarmState : 0;
}

void KX_PostStateEvent(KX_CORE_LOGICAL_DEVICE* device, uint16_t code)
{
    // Suppresses repeats of the same state. A change from critical to offline has a different code
    // and is still posted.
    if (device->LastStateEvent == code && device->LastStateEventTick != 0) {
        return;
    }
    device->LastStateEvent = code;
    // Tick 0 is reserved to mean that no event is outstanding, so an event at tick 0 is recorded
    // as 1. Otherwise the next call would post it again.
    device->LastStateEventTick = KX_Ticks != 0 ? KX_Ticks : 1;
    KX_PostEvent(KX_AlarmLevel(), code, device->Id.DeviceHandle.Internal & 0x7FFF, 0, 0, 0, 0, 0, 0,
                 0);
}

void KX_AnnounceMissingMembers(const KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            // To count as present a member needs a handle or route, an id, and none of the
            // unusable flags. A member with a placeholder handle can therefore pass the handle
            // part and is told apart by its flags.
            const bool present =
                (e->Disk.DeviceHandle.Internal != 0 || e->Disk.DeviceHandle.Route != 0) &&
                e->Disk.DeviceID != 0 && (e->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0;
            if (present || e->Disk.DeviceID == 0) {
                continue;
            }
            const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(e->Disk.DeviceID);
            // The event describes a physical disk, so a member whose id matches no known disk is
            // passed over without one.
            if (disk != nullptr) {
                KX_PostConfigDiskEvent(KX_EVENT_MEMBER_MISSING, disk);
            }
        }
    }
}

// Trims every element on a present disk and ends with the common spare check. An element
// that is not sound stops the walk at once (false, and the spare check is skipped), or, with
// `emptyUnsound`, is emptied and the walk goes on.
bool KX_TrimPresentElements(KX_CORE_LOGICAL_DEVICE* device, bool emptyUnsound)
{
    // Taken once before the walk, so every element is judged by the same sizes and permissions;
    // DistributedSpares is not changed until KX_SpaceCommonEnd.
    const KX_SPACE_SIZES s = KX_SpaceSizes(device);
    bool lacksRoom = false;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            // An element whose disk is absent is neither judged nor emptied; its recorded layout
            // stays as it was read.
            if (!KX_MemberDiskPresent(e->Disk.DeviceID)) {
                continue;
            }
            if (!KX_ElementSound(device, s, e)) {
                if (!emptyUnsound) {
                    // Elements trimmed earlier in the walk keep their new extents, so a false
                    // result does not mean the device is unchanged.
                    return false;
                }
                KX_EmptyElement(e);
                continue;
            }
            KX_TrimElement(device, s, e, &lacksRoom);
        }
    }
    KX_SpaceCommonEnd(device, lacksRoom);
    return true;
}

} // namespace

uint16_t KX_NextMissingHandle(void)
{
    // The value is handed out first and the counter moved afterwards. KX_MISSING_HANDLE_MIN itself
    // is still given out, and the call after it starts again from KX_MISSING_HANDLE_LAST.
    const uint16_t handle = KX_MissingHandleCounter;
    // Below 0x8000 lie real handles: the count wraps to the top of the placeholder range
    // (0xFFFF is the management handle and is never used).
    KX_MissingHandleCounter = handle <= KX_MISSING_HANDLE_MIN ? KX_MISSING_HANDLE_LAST
                                                              : static_cast<uint16_t>(handle - 1);
    return handle;
}

// Only ever raises the recorded level: with 3 recorded, 2 changes nothing, while with 5 recorded,
// 2 is stored. Passing 5 has no effect.
void KX_RaiseDeviceChangeLevel(uint32_t level)
{
    if (KX_ChangeRank(level) > KX_ChangeRank(KX_DeviceChangeLevel)) {
        KX_DeviceChangeLevel = level;
    }
}

// Returns 1 when every element on a present disk is sound, 0 when one is not or there are no
// elements. Pass-through devices are accepted without any layout test. Besides checking, it trims
// extents and may drop distributed spares.
uint32_t KX_ValidateLogicalElementSpace(KX_CORE_LOGICAL_DEVICE* device)
{
    if (!KX_HasElements(device)) {
        KX_Trace("KX_ValidateLogicalElementSpace: logical device has no elements, ID = % I64 x\n",
                 device->Id.DeviceID);
        return 0;
    }
    if (device->base_type == KX_LEVEL_LEGACY) {
        return 1;
    }
    if (!KX_TrimPresentElements(device, false)) {
        return 0;
    }
    // Reached only after the space was accepted. A completed task status survives; any other is
    // reset to 0.
    if (device->TaskStatus != KX_TASK_STATUS_COMPLETED) {
        device->TaskStatus = 0;
    }
    return 1;
}

// Uses the same walk as KX_ValidateLogicalElementSpace but empties each unsound element instead of
// refusing the device.
void KX_RemoveConflictSpaceElement(KX_CORE_LOGICAL_DEVICE* device)
{
    if (!KX_HasElements(device)) {
        KX_Trace("KX_RemoveConflictSpaceElement: logical device has no elements, ID = % I64 x\n",
                 device->Id.DeviceID);
        return;
    }
    if (device->base_type == KX_LEVEL_LEGACY) {
        return;
    }
    // The result can be ignored, since with emptyUnsound set the walk has no path that returns
    // false.
    KX_TrimPresentElements(device, true);
    if (device->TaskStatus != KX_TASK_STATUS_COMPLETED) {
        device->TaskStatus = 0;
        device->Activity = 0;
    }
}

// Rebuilds inconsistent extents and data areas from the capacity share and from each other, then
// trims. It returns 0 when the device has no elements or a repaired element collides with used
// space.
uint32_t KX_RepairLogicalElementSpace(KX_CORE_LOGICAL_DEVICE* device)
{
    if (!KX_HasElements(device)) {
        KX_Trace("KX_RepairLogicalElementSpace: logical device has no elements, ID = % I64 x\n",
                 device->Id.DeviceID);
        return 0;
    }
    const KX_SPACE_SIZES s = KX_SpaceSizes(device);
    bool lacksRoom = false;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            if (!KX_MemberDiskPresent(e->Disk.DeviceID)) {
                continue;
            }
            bool extentTooSmall = false;
            bool dataSizeWrong = false;
            // When the extent is too short for data plus reserve, the length that agrees with the
            // capacity share is believed and the other is blamed. With a share of 1,000,000 and a
            // reserve of 20,480, data 1,000,000 in an extent of 1,000,000 blames the extent; data
            // 1,005,000 in an extent of 1,020,480 blames the data. If neither agrees, neither is
            // flagged.
            if (e->ExtentSectors < e->DataSectors + s.Reserve) {
                if (e->DataSectors == s.PerElement) {
                    extentTooSmall = true;
                } else if (e->ExtentSectors == s.PerElement + s.Reserve) {
                    dataSizeWrong = true;
                }
            }
            if (s.Sized && dataSizeWrong) {
                e->DataSectors = s.PerElement;
                dataSizeWrong = false;
            }
            // A redundant device with distributed spares is left out because its extent has to be
            // larger than data plus reserve; the exact length set here would make KX_TrimElement
            // report no room and cost the device its spares.
            if (s.Sized && extentTooSmall && e->ExtentSectors != s.PerElement + s.Reserve &&
                (!KX_IsRedundant(device) || device->DistributedSpares == 0)) {
                e->ExtentSectors = s.PerElement + s.Reserve;
                extentTooSmall = false;
            }
            // Rebuilds one side from the other when exactly one is sound; if both or neither are,
            // nothing moves. With Head 2048, data at 100,000 gives an extent at 97,952, and the
            // reverse. The Head and Reserve comparisons keep the subtractions from wrapping. The
            // flags can still be set here for devices that are not Sized, since the steps above
            // skip them.
            if (s.RepairAllowed) {
                const bool dataSound = e->DataStart >= s.FirstData && !dataSizeWrong;
                const bool extentSound = e->ExtentStart >= s.FirstData && !extentTooSmall;
                if (!extentSound && dataSound && e->DataStart >= s.Head) {
                    e->ExtentStart = e->DataStart - s.Head;
                    e->ExtentSectors = e->DataSectors + s.Reserve;
                } else if (extentSound && !dataSound && e->ExtentSectors >= s.Reserve) {
                    e->DataStart = e->ExtentStart + s.Head;
                    e->DataSectors = e->ExtentSectors - s.Reserve;
                }
            }
            // Checked after the repair because the extent may have moved or grown into another
            // device's space. On failure, changes already made to this and earlier elements
            // remain.
            if (KX_OverlapsUsedSpace(device, e)) {
                return 0;
            }
            KX_TrimElement(device, s, e, &lacksRoom);
        }
    }
    KX_SpaceCommonEnd(device, lacksRoom);
    return 1;
}

// Ties each element to a physical disk again and refreshes its handle. The flags a and c choose
// which failure bits are cleared, and b limits the match to disks that committed the configuration
// being read. The result says only whether some bit was cleared; it is no verdict on the elements,
// and newly marking one offline does not make it true.
bool KX_ValidateLogicalElement(KX_CORE_LOGICAL_DEVICE* device, uint32_t a, uint32_t b, uint32_t c)
{
    bool cleared = false;
    if (!KX_HasElements(device)) {
        return false;
    }
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindElementDisk(device, e, b);
            if (disk == nullptr) {
                KX_Trace("%s: logical element offline, ID = % I64 x\n", "KX_ValidateLogicalElement",
                         e->Disk.DeviceID);
                e->Flags |= KX_ELEMENT_OFFLINE;
                // An element that already holds a placeholder keeps it, so repeated validation
                // does not use up a new handle each time.
                if (e->Disk.DeviceHandle.Internal < KX_MISSING_HANDLE_MIN) {
                    e->Disk.DeviceHandle.Internal = KX_NextMissingHandle();
                }
                continue;
            }
            // The disk is found by id, so it may now sit under another handle than the one stored,
            // or the element may still hold a placeholder from when it was missing. Before the
            // configuration is started, such a move is recorded as change level 2.
            if (!KX_SameHandle(e->Disk, disk->Id)) {
                e->Disk.DeviceHandle = disk->Id.DeviceHandle;
                e->Disk.Reserved = disk->Id.Reserved;
                if (KX_ConfigStarted == 0) {
                    KX_RaiseDeviceChangeLevel(2);
                }
            }
            // Finding the disk does not by itself bring the element back: KX_ELEMENT_OFFLINE stays
            // set unless a is 1.
            if (a == 1) {
                cleared |=
                    KX_ClearBits(&e->Flags, KX_ELEMENT_FAILED_TRANSIENT | KX_ELEMENT_OFFLINE);
            }
            if (c == 1) {
                cleared |= KX_ClearBits(&e->Flags, KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED);
            }
        }
    }
    return cleared;
}

bool KX_ValidateLogicalDevice(KX_CORE_LOGICAL_DEVICE* device, uint32_t a, uint32_t b, uint32_t c)
{
    // Kept for the comparison at the end, because State is overwritten with normal before it is
    // judged again.
    const uint32_t before = device->State;
    const bool cleared = KX_ValidateLogicalElement(device, a, b, c);
    // Bounded by both the count in use and the allocated capacity, so a count larger than the
    // array cannot run past it.
    for (uint32_t i = 0;
         device->Spares != nullptr && i < device->SpareCount && i < device->SpareCapacity; ++i) {
        KX_CORE_DEVICE_ID* spare = &device->Spares[i];
        const KX_CORE_PHYSICAL_DEVICE* disk =
            spare->DeviceID != 0 ? KX_FindPhysicalDeviceById(spare->DeviceID) : nullptr;
        if (disk != nullptr) {
            spare->DeviceHandle = disk->Id.DeviceHandle;
            spare->Reserved = disk->Id.Reserved;
        } else {
            // A spare whose disk is not found loses its handle but keeps its DeviceID, so a later
            // call can match it again. Unlike elements, spares get no placeholder handle.
            spare->DeviceHandle = KX_DEVICE_HANDLE{};
            spare->Reserved = 0;
        }
    }
    // Starts from normal and lowers it. Failure is tested before degradation, so a device that
    // meets both ends up offline rather than critical.
    device->State = KX_LD_STATE_NORMAL;
    if (KX_IsLogicalDeviceFailed(device)) {
        KX_Trace("%s: logical device offline, ID = % I64 x\n", "KX_ValidateLogicalDevice",
                 device->Id.DeviceID);
        device->State = KX_LD_STATE_OFFLINE;
    } else if (KX_IsLogicalDeviceDegraded(device)) {
        KX_Trace("%s: logical device critical, ID = % I64 x\n", "KX_ValidateLogicalDevice",
                 device->Id.DeviceID);
        device->State = KX_LD_STATE_CRITICAL;
    }
    KX_RefreshDedicatedSpares(device);
    // True when a failure bit was cleared or the final state differs from the one on entry.
    // Passing through normal on the way back to the same state does not count.
    return cleared || device->State != before;
}

// Posts one event per device for each spell of trouble, through KX_PostStateEvent. It visits the
// table slots only and does not follow Partner.
void KX_SendCriticalOfflineMessage(uint32_t announceMembers)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr) {
            continue;
        }
        const bool failed = KX_IsLogicalDeviceFailed(device);
        const bool degraded = !failed && KX_IsLogicalDeviceDegraded(device);
        if (failed) {
            KX_Trace("KX_SendCriticalOfflineMessage: logical device offline, ID = % I64 x\n",
                     device->Id.DeviceID);
            KX_PostStateEvent(device, KX_EVENT_DEVICE_OFFLINE);
        } else if (degraded) {
            KX_Trace("KX_SendCriticalOfflineMessage: logical device critical, ID = % I64 x\n",
                     device->Id.DeviceID);
            KX_PostStateEvent(device, KX_EVENT_DEVICE_CRITICAL);
        } else {
            // A healthy device has its tick reset, so the next time it becomes critical or offline
            // the event is posted again even if the code equals the last one.
            device->LastStateEventTick = 0;
        }
        // Member events have no repeat suppression of their own: each call with announceMembers
        // equal to 1 posts them again while the device stays failed or degraded.
        if (announceMembers == 1 && (failed || degraded)) {
            KX_AnnounceMissingMembers(device);
        }
    }
}
