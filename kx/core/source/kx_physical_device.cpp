// Physical device records: the lists, lookups, global-spare marks, request checks, the
// free-space measurement of one disk and the list of changed disks.

#include "kx_physical_device.h"

#include <cstring>

#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"

KX_CORE_PHYSICAL_DEVICE* KX_PhysicalDevices;
uint16_t KX_PhysicalDeviceCount;
KX_CORE_PHYSICAL_DEVICE* KX_RescanPhysicalDevices;
uint16_t KX_RescanPhysicalDeviceCount;
KX_CORE_PHYSICAL_DEVICE* KX_SavedDiskRecords;
uint16_t KX_GlobalSpareCount;
uint32_t KX_DeviceChangeLevel = KX_DEVICE_CHANGE_NONE;

namespace {

// Data may start no lower than 512 MiB into a disk; space is counted in whole MiB.
constexpr uint64_t KX_FIRST_DATA_SECTOR_512 = 0x100000;
constexpr uint64_t KX_FIRST_DATA_SECTOR_4K = 0x20000;
constexpr uint64_t KX_MIB_SECTORS_512 = 2048;
constexpr uint64_t KX_MIB_SECTORS_4K = 256;
// Element handles at or above this are not disks of this host.
constexpr uint16_t KX_FOREIGN_HANDLE = 0x8000;
// The saved list has no count of its own; no list of disks is longer than a u16 count.
constexpr uint32_t KX_MAX_LIST_WALK = 0xFFFF;

uint64_t KX_ExtentEnd(uint64_t start, uint64_t sectors)
{
    // Extents come from configuration records on disk; an end past 2^64 covers the rest.
    const uint64_t end = start + sectors;
    return end < start ? UINT64_MAX : end;
}

bool KX_ExtentsOverlap(uint64_t startA, uint64_t endA, uint64_t startB, uint64_t endB)
{
    return startA < endB && startB < endA;
}

// Makes room for one more extent; false when the array is full and cannot grow.
bool KX_GrowExtents(KX_EXTENT** extents, uint32_t* capacity, uint32_t count)
{
    if (count < *capacity) {
        return true;
    }
    const uint32_t grown = *capacity + KX_EXTENT_GROWTH;
    KX_EXTENT* bigger = static_cast<KX_EXTENT*>(KX_MALLOC(grown * sizeof(KX_EXTENT)));
    if (bigger == nullptr) {
        return false;
    }
    if (*extents != nullptr) {
        std::memcpy(bigger, *extents, count * sizeof(KX_EXTENT));
        KX_FREE(*extents);
    }
    *extents = bigger;
    *capacity = grown;
    return true;
}

void KX_SortExtents(KX_EXTENT* extents, uint32_t count)
{
    // Lists are short (a few extents per disk): an insertion sort is enough.
    for (uint32_t i = 1; i < count; ++i) {
        const KX_EXTENT moving = extents[i];
        uint32_t j = i;
        while (j > 0 && extents[j - 1].Start > moving.Start) {
            extents[j] = extents[j - 1];
            --j;
        }
        extents[j] = moving;
    }
}

uint16_t KX_ControllerNumber(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(disk->ControllerDigit) - '0');
}

uint16_t KX_PortNumber(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(disk->PortDigit) - '0');
}

void KX_PostDiskEvent(uint16_t code, const KX_CORE_PHYSICAL_DEVICE* disk)
{
    const uint32_t controller = KX_ControllerNumber(disk);
    const uint32_t port = KX_PortNumber(disk);
    if (KX_OsServices == nullptr) {
        KX_LogEventToRing(code, controller, port, 0);
        return;
    }
    KX_PostEvent(KX_OsServices->AlarmState, code, controller, port, 0, 0, 0, 0, 0, 0);
}

// The checks both spare operations make before touching a record; 0 when it may change.
uint32_t KX_SpareRefusal(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    if (disk->State == KX_PD_STATE_OFFLINE) {
        return KX_STATUS_DEVICE_OFFLINE;
    }
    if (disk->State == 0) {
        return KX_STATUS_STATE_UNKNOWN;
    }
    if (disk->Type != KX_PD_TYPE_INITIALIZE) {
        return KX_STATUS_NOT_INITIALIZED;
    }
    return 0;
}

bool KX_IsParticipant(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return disk->Type == KX_PD_TYPE_INITIALIZE;
}

// The first participating record of a list with that DeviceID.
const KX_CORE_PHYSICAL_DEVICE* KX_FindParticipant(const KX_CORE_PHYSICAL_DEVICE* list,
                                                  uint32_t limit, uint64_t deviceId)
{
    for (uint32_t i = 0; list != nullptr && i < limit; ++i, list = list->Next) {
        if (KX_IsParticipant(list) && list->Id.DeviceID == deviceId) {
            return list;
        }
    }
    return nullptr;
}

struct KX_CHANGE_COUNTS {
    uint32_t Missing;
    uint32_t New;
    uint32_t Moved;
};

void KX_FillChangeRecord(KX_CHANGE_LIST_RECORD* record, const KX_CORE_PHYSICAL_DEVICE* disk);

// Counts the changed disks; with a list, also writes their records in the order missing
// (from the saved records), new and moved (from the current records, moved ones as saved).
KX_CHANGE_COUNTS KX_WalkChanges(KX_CHANGE_LIST* list)
{
    KX_CHANGE_COUNTS counts = {0, 0, 0};
    uint32_t next = 0;
    const KX_CORE_PHYSICAL_DEVICE* saved = KX_SavedDiskRecords;
    for (uint32_t i = 0; saved != nullptr && i < KX_MAX_LIST_WALK; ++i, saved = saved->Next) {
        if (!KX_IsParticipant(saved) ||
            KX_FindParticipant(KX_PhysicalDevices, KX_PhysicalDeviceCount, saved->Id.DeviceID) !=
                nullptr) {
            continue;
        }
        ++counts.Missing;
        if (list != nullptr) {
            KX_Trace("KX_BuildChangePhysicalDeviceList: missing device: ID = % I64 x\n",
                     saved->Id.DeviceID);
            KX_FillChangeRecord(&list->Records[next++], saved);
        }
    }
    for (uint32_t pass = 0; pass < 2; ++pass) {
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
        for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount;
             ++i, disk = disk->Next) {
            if (!KX_IsParticipant(disk)) {
                continue;
            }
            const KX_CORE_PHYSICAL_DEVICE* before =
                KX_FindParticipant(KX_SavedDiskRecords, KX_MAX_LIST_WALK, disk->Id.DeviceID);
            const KX_CORE_PHYSICAL_DEVICE* record = nullptr;
            if (pass == 0 && before == nullptr) {
                ++counts.New;
                record = disk;
            } else if (pass == 1 && before != nullptr && !KX_SameHandle(before->Id, disk->Id)) {
                ++counts.Moved;
                record = before;
            }
            if (record != nullptr && list != nullptr) {
                KX_FillChangeRecord(&list->Records[next++], record);
            }
        }
    }
    return counts;
}

void KX_FillChangeRecord(KX_CHANGE_LIST_RECORD* record, const KX_CORE_PHYSICAL_DEVICE* disk)
{
    record->Kind = 9660;
    record->DeviceID = disk->Id.DeviceID;
    record->Internal = disk->Id.DeviceHandle.Internal;
    record->Route = disk->Id.DeviceHandle.Route;
    record->IdFlags = disk->Id.Flags & 1;
    record->IdSubFlags = disk->Id.SubFlags;
    record->FormerInternal = disk->FormerIdentity.DeviceHandle.Internal;
    record->FormerRoute = disk->FormerIdentity.DeviceHandle.Route;
    record->Capacity = disk->Capacity;
    record->Type = disk->Type;
    record->ReportState = disk->ReportState;
    record->SpareFlags = disk->SpareFlags;
}

} // namespace

bool KX_SameDeviceId(const KX_CORE_DEVICE_ID* a, const KX_CORE_DEVICE_ID* b)
{
    return a->DeviceID == b->DeviceID && KX_SameHandle(*a, *b);
}

KX_CORE_PHYSICAL_DEVICE* KX_FindPhysicalDeviceByHandle(uint16_t internal, uint16_t route)
{
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        if (disk->Id.DeviceHandle.Internal == internal && disk->Id.DeviceHandle.Route == route) {
            return disk;
        }
    }
    return nullptr;
}

KX_CORE_PHYSICAL_DEVICE* KX_FindPhysicalDeviceById(uint64_t deviceId)
{
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        if (disk->Id.DeviceID == deviceId) {
            return disk;
        }
    }
    return nullptr;
}

bool KX_DriveCachesWrites(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return (disk->DiskFlags & (KX_DISK_FLAG_WRITE_CACHE | KX_DISK_REPORTED_WRITE_CACHE)) != 0;
}

const KX_CORE_PHYSICAL_DEVICE* KX_NextMemberDriveToFlush(const KX_CORE_LOGICAL_DEVICE* device,
                                                         bool partner, uint32_t* next)
{
    const KX_CORE_LOGICAL_DEVICE* other = partner && device != nullptr ? device->Partner : nullptr;
    const auto elementsOf = [](const KX_CORE_LOGICAL_DEVICE* d) {
        return d != nullptr && d->SpanMembers != nullptr
                   ? static_cast<uint32_t>(d->first_count) * d->second_count
                   : 0u;
    };
    const uint32_t own = elementsOf(device);
    const uint32_t elements = own + elementsOf(other);
    while (*next < elements) {
        const uint32_t index = (*next)++;
        const KX_CORE_LOGICAL_DEVICE* owner = index < own ? device : other;
        const uint32_t at = index < own ? index : index - own;
        const KX_CORE_LOGICAL_ELEMENT* e =
            KX_Element(owner, at / owner->second_count, at % owner->second_count);
        if ((e->Flags & (KX_ELEMENT_UNUSABLE_MAP | KX_ELEMENT_OFFLINE)) != 0) {
            continue;
        }
        // By id: the drive's number may have changed since the element was written.
        const KX_CORE_PHYSICAL_DEVICE* disk =
            e->Disk.DeviceID != 0 ? KX_FindPhysicalDeviceById(e->Disk.DeviceID) : nullptr;
        if (disk == nullptr || disk->State != KX_PD_STATE_ONLINE) {
            continue;
        }
        // A SATA drive whose cache is off holds nothing to flush. An NVMe drive is not asked
        // about its cache: a Flush of a namespace without one simply succeeds.
        if (!KX_IsNvmeDrive(disk->Id.DeviceHandle.Internal) && !KX_DriveCachesWrites(disk)) {
            continue;
        }
        return disk;
    }
    return nullptr;
}

KX_DEVICE_HANDLE KX_PhysicalHandleById(uint64_t deviceId)
{
    KX_DEVICE_HANDLE handle = {0, 0};
    if (deviceId == 0) {
        return handle;
    }
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(deviceId);
    if (disk != nullptr) {
        handle = disk->Id.DeviceHandle;
    }
    return handle;
}

uint32_t KX_IsPhysicalDevice4K(const KX_CORE_DEVICE_ID* id)
{
    const KX_CORE_PHYSICAL_DEVICE* disk =
        id->DeviceID != 0 ? KX_FindPhysicalDeviceById(id->DeviceID) : nullptr;
    if (disk == nullptr) {
        KX_Trace("KX_IsPhysicalDevice4K: Device not found, Device ID mismatch %d\n", id->DeviceID);
        return 0;
    }
    if (disk->Is4K == 1) {
        KX_Trace("KX_IsPhysicalDevice4K: Returning 4K %d\n", disk->Id.DeviceHandle.Internal);
        return 1;
    }
    KX_Trace("KX_IsPhysicalDevice4K: Returning 512 %d\n", disk->Id.DeviceHandle.Internal);
    return 0;
}

uint32_t KX_CountPhysicalDevicesOfType(uint32_t type)
{
    uint32_t count = 0;
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_RescanPhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_RescanPhysicalDeviceCount;
         ++i, disk = disk->Next) {
        count += disk->Type == type;
    }
    return count;
}

uint32_t KX_FindLogicalDeviceById(uint64_t deviceId)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && device->Id.DeviceID == deviceId) {
            return handle;
        }
    }
    return 0;
}

void KX_CountFlaggedPhysicalDevices()
{
    uint16_t count = 0;
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        count += disk->Id.DeviceID != 0 && (disk->SpareFlags & KX_PD_SPARE_GLOBAL) != 0;
    }
    KX_GlobalSpareCount = count;
}

uint32_t KX_AssignGlobalSpare(uint64_t deviceId)
{
    bool alreadyMarked = false;
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        if (deviceId == 0 || disk->Id.DeviceID != deviceId) {
            continue;
        }
        const uint32_t refusal = KX_SpareRefusal(disk);
        if (refusal != 0) {
            return refusal;
        }
        if (disk->SpareFlags & KX_PD_SPARE_GLOBAL) {
            alreadyMarked = true;
            continue;
        }
        KX_PostDiskEvent(KX_EVENT_GLOBAL_SPARE_ASSIGNED, disk);
        disk->SpareFlags |= KX_PD_SPARE_GLOBAL;
        return KX_STATUS_SUCCESS;
    }
    return alreadyMarked ? KX_STATUS_SUCCESS : KX_STATUS_NO_DEVICE;
}

uint32_t KX_UnassignGlobalSpare(uint64_t deviceId)
{
    // A disk that is no spare is already in the state asked for: success, as assigning a
    // spare twice is, so a list of disks is not cut short by it.
    bool alreadyClear = false;
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        if (deviceId == 0 || disk->Id.DeviceID != deviceId) {
            continue;
        }
        const uint32_t refusal = KX_SpareRefusal(disk);
        if (refusal != 0) {
            return refusal;
        }
        if ((disk->SpareFlags & KX_PD_SPARE_GLOBAL) == 0) {
            alreadyClear = true;
            continue;
        }
        KX_PostDiskEvent(KX_EVENT_GLOBAL_SPARE_UNASSIGNED, disk);
        disk->SpareFlags &= ~KX_PD_SPARE_GLOBAL;
        return KX_STATUS_SUCCESS;
    }
    return alreadyClear ? KX_STATUS_SUCCESS : KX_STATUS_NO_DEVICE;
}

uint32_t KX_AnyDeviceSmartError(const KX_CORE_DEVICE_ID* ids, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(ids[i].DeviceID);
        if (disk != nullptr && disk->State == KX_PD_STATE_SMART_ERROR) {
            return 1;
        }
    }
    return 0;
}

uint32_t KX_RequestHasDuplicateMember(const KX_CORE_DEVICE_ID* members, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (members[i].DeviceID == 0) {
            continue;
        }
        for (uint32_t j = i + 1; j < count; ++j) {
            if (KX_SameDeviceId(&members[i], &members[j])) {
                return 1;
            }
        }
    }
    return 0;
}

uint32_t KX_CheckMirrorSplitRequest(const KX_CORE_DEVICE_ID* device, uint32_t diskCount,
                                    uint32_t spans, uint32_t membersPerSpan,
                                    const KX_CORE_DEVICE_ID* disks)
{
    const KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && mirror == nullptr; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* candidate = KX_LogicalDevices[handle];
        if (candidate != nullptr && KX_SameDeviceId(&candidate->Id, device)) {
            mirror = candidate;
        }
    }
    if (mirror == nullptr || mirror->base_type != KX_LEVEL_MIRROR ||
        mirror->TaskKind != KX_TASK_NOT_ACTIVE || KX_IsLogicalDeviceFailed(mirror) ||
        mirror->second_count <= 1) {
        return 0;
    }
    if (diskCount == 0 || spans == 0 || membersPerSpan == 0) {
        return 1;
    }
    for (uint32_t i = 0; i < diskCount; ++i) {
        // The list comes from a management packet: an id of 0 names no disk (it would match
        // an emptied slot), and a disk listed twice cannot be split off twice.
        if (disks[i].DeviceID == 0) {
            return 0;
        }
        for (uint32_t j = 0; j < i; ++j) {
            if (disks[j].DeviceID == disks[i].DeviceID) {
                return 0;
            }
        }
        bool found = false;
        for (uint32_t span = 0; span < mirror->first_count && !found; ++span) {
            for (uint32_t column = 0; column < mirror->second_count && !found; ++column) {
                found = KX_Element(mirror, span, column)->Disk.DeviceID == disks[i].DeviceID;
            }
        }
        if (!found) {
            return 0;
        }
    }
    return 1;
}

// Widens [*start, *end) over every stored extent it overlaps and removes those, not only
// the first: the union may bridge several of them.
static void KX_AbsorbOverlappingExtents(KX_EXTENT* extents, uint32_t* count, uint64_t* start,
                                        uint64_t* end)
{
    for (uint32_t i = 0; i < *count;) {
        KX_EXTENT* stored = &extents[i];
        const uint64_t storedEnd = KX_ExtentEnd(stored->Start, stored->Sectors);
        if (KX_ExtentsOverlap(*start, *end, stored->Start, storedEnd)) {
            *start = *start < stored->Start ? *start : stored->Start;
            *end = *end > storedEnd ? *end : storedEnd;
            *stored = extents[--*count];
            continue;
        }
        ++i;
    }
}

void KX_AddFreeExtent(KX_DISK_FREE_SPACE* space, uint64_t start, uint64_t sectors)
{
    if (sectors == 0) {
        return;
    }
    uint64_t end = KX_ExtentEnd(start, sectors);
    // Free gaps never overlap, but keep the array disjoint whatever the caller adds.
    KX_AbsorbOverlappingExtents(space->FreeExtents, &space->FreeCount, &start, &end);
    // Losing a free extent only under-reports free space.
    if (!KX_GrowExtents(&space->FreeExtents, &space->FreeCapacity, space->FreeCount)) {
        return;
    }
    space->FreeExtents[space->FreeCount++] = {start, end - start};
}

void KX_AddUsedExtent(KX_DISK_FREE_SPACE* space, uint64_t start, uint64_t sectors)
{
    if (sectors == 0) {
        return;
    }
    uint64_t end = KX_ExtentEnd(start, sectors);
    KX_AbsorbOverlappingExtents(space->UsedExtents, &space->UsedCount, &start, &end);
    if (!KX_GrowExtents(&space->UsedExtents, &space->UsedCapacity, space->UsedCount)) {
        // A used extent must never be dropped, or its sectors would be reported free: widen
        // the stored extent nearest to it over it instead (free space is only under-counted).
        if (space->UsedCount == 0) {
            space->UsedIncomplete = 1;
            return;
        }
        uint32_t nearest = 0;
        uint64_t nearestDistance = UINT64_MAX;
        for (uint32_t i = 0; i < space->UsedCount; ++i) {
            const KX_EXTENT* stored = &space->UsedExtents[i];
            const uint64_t distance =
                stored->Start > start ? stored->Start - start : start - stored->Start;
            if (distance < nearestDistance) {
                nearestDistance = distance;
                nearest = i;
            }
        }
        KX_EXTENT* widened = &space->UsedExtents[nearest];
        const uint64_t widenedEnd = KX_ExtentEnd(widened->Start, widened->Sectors);
        start = start < widened->Start ? start : widened->Start;
        end = end > widenedEnd ? end : widenedEnd;
        *widened = space->UsedExtents[--space->UsedCount];
        // The slot just freed takes the hull; it may now overlap others: merge again.
        KX_AddUsedExtent(space, start, end - start);
        return;
    }
    space->UsedExtents[space->UsedCount++] = {start, end - start};
}

void KX_CollectUsedSpace(KX_DISK_FREE_SPACE* space)
{
    if (space->Capacity == 0) {
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceByHandle(
            space->Disk.DeviceHandle.Internal, space->Disk.DeviceHandle.Route);
        space->Capacity = disk != nullptr ? disk->Capacity : 0;
    }
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        // A device and its transform partner may both hold extents on the disk.
        for (uint32_t pass = 0; device != nullptr && pass < 2; ++pass) {
            for (uint32_t span = 0; span < device->first_count; ++span) {
                for (uint32_t column = 0; column < device->second_count; ++column) {
                    const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
                    if (element->Disk.DeviceID == space->Disk.DeviceID &&
                        element->Disk.DeviceHandle.Internal < KX_FOREIGN_HANDLE) {
                        KX_AddUsedExtent(space, element->ExtentStart, element->ExtentSectors);
                    }
                }
            }
            device = device->Partner;
        }
    }
    KX_ComputeFreeExtents(space);
    space->Measured = 1;
}

void KX_ComputeFreeExtents(KX_DISK_FREE_SPACE* space)
{
    const bool is4K = KX_IsPhysicalDevice4K(&space->Disk) != 0;
    const uint64_t firstData = is4K ? KX_FIRST_DATA_SECTOR_4K : KX_FIRST_DATA_SECTOR_512;
    KX_SortExtents(space->UsedExtents, space->UsedCount);
    space->FreeCount = 0;
    if (!space->UsedIncomplete) {
        // A gap starts where everything before it has ended: at the largest end seen so far,
        // never at the previous extent's end, which an earlier longer extent may pass.
        uint64_t cursor = firstData;
        for (uint32_t i = 0; i < space->UsedCount && cursor < space->Capacity; ++i) {
            const KX_EXTENT* used = &space->UsedExtents[i];
            const uint64_t usedEnd = KX_ExtentEnd(used->Start, used->Sectors);
            if (used->Start > cursor) {
                const uint64_t gapEnd =
                    used->Start < space->Capacity ? used->Start : space->Capacity;
                KX_AddFreeExtent(space, cursor, gapEnd - cursor);
            }
            if (usedEnd > cursor) {
                cursor = usedEnd;
            }
        }
        if (cursor < space->Capacity) {
            KX_AddFreeExtent(space, cursor, space->Capacity - cursor);
        }
    }
    KX_SumFreeSpace(space);
}

void KX_SumFreeSpace(KX_DISK_FREE_SPACE* space)
{
    KX_SortExtents(space->FreeExtents, space->FreeCount);
    uint64_t total = 0;
    uint64_t largest = 0;
    for (uint32_t i = 0; i < space->FreeCount; ++i) {
        total += space->FreeExtents[i].Sectors;
        if (space->FreeExtents[i].Sectors > largest) {
            largest = space->FreeExtents[i].Sectors;
        }
    }
    const uint64_t mib =
        KX_IsPhysicalDevice4K(&space->Disk) ? KX_MIB_SECTORS_4K : KX_MIB_SECTORS_512;
    space->TotalFree = total / mib * mib;
    space->LargestFree = largest / mib * mib;
}

uint32_t KX_CountPhysicalDeviceChanges()
{
    const KX_CHANGE_COUNTS counts = KX_WalkChanges(nullptr);
    return counts.Missing + counts.New + counts.Moved;
}

uint32_t KX_BuildChangePhysicalDeviceList(KX_CHANGE_LIST* list, uint32_t bufferBytes)
{
    // The list goes to the management application: no byte of it may carry stale memory.
    std::memset(list, 0, bufferBytes);
    const uint32_t bytes = KX_ChangeListBytes(KX_CountPhysicalDeviceChanges());
    if (bytes > bufferBytes) {
        return 0;
    }
    const KX_CHANGE_COUNTS counts = KX_WalkChanges(list);
    list->TotalBytes = bytes;
    list->MissingCount = counts.Missing;
    list->NewCount = counts.New;
    list->MovedCount = counts.Moved;
    return bytes;
}

void KX_ReportPhysicalDeviceChanges()
{
    bool missingOrNew = false;
    bool moved = false;
    bool degraded = false;
    bool memberChanged = false;
    bool failed = false;

    const uint32_t changes = KX_CountPhysicalDeviceChanges();
    if (changes != 0) {
        const uint32_t bytes = (KX_ChangeListBytes(changes) + 511) / 512 * 512;
        KX_CHANGE_LIST* list = static_cast<KX_CHANGE_LIST*>(KX_MALLOC(bytes));
        if (list != nullptr) {
            if (KX_BuildChangePhysicalDeviceList(list, bytes) != 0) {
                missingOrNew = list->MissingCount != 0 || list->NewCount != 0;
                moved = list->MovedCount != 0;
            }
            KX_FREE(list);
        }
    }

    for (uint32_t slot = 1; slot < KX_LOGICAL_DEVICE_SLOTS; ++slot) {
        KX_CORE_LOGICAL_DEVICE* packetDevice = KX_PacketLogicalDevices[slot];
        if (packetDevice == nullptr) {
            continue;
        }
        bool seen = false;
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            KX_CORE_LOGICAL_DEVICE* running = KX_LogicalDevices[handle];
            if (running == nullptr || running->Id.DeviceID != packetDevice->Id.DeviceID) {
                continue;
            }
            seen = true;
            const uint32_t result = KX_CompareLogicalDevices(packetDevice, running);
            if (result == KX_LD_COMPARE_SAME) {
                break;
            }
            degraded |=
                !KX_IsLogicalDeviceDegraded(packetDevice) && KX_IsLogicalDeviceDegraded(running);
            memberChanged |= result == KX_LD_COMPARE_MEMBER_ID;
            failed |= !KX_IsLogicalDeviceFailed(packetDevice) && KX_IsLogicalDeviceFailed(running);
        }
        failed |= !seen;
    }

    // The level composes with what the element checks of the same read found (a member
    // found under another handle raises it to 2 before this runs): it only ever rises.
    if (missingOrNew) {
        KX_RaiseDeviceChangeLevel(1);
    }
    if (moved || memberChanged) {
        KX_RaiseDeviceChangeLevel(2);
    }
    if (degraded) {
        KX_RaiseDeviceChangeLevel(3);
    }
    if (failed) {
        KX_RaiseDeviceChangeLevel(4);
    }
    const uint32_t level = KX_DeviceChangeLevel;

    // The packet devices are one allocation, held by the first slot in use.
    for (uint32_t slot = 0; slot < KX_LOGICAL_DEVICE_SLOTS; ++slot) {
        if (KX_PacketLogicalDevices[slot] != nullptr) {
            KX_FREE(KX_PacketLogicalDevices[slot]);
            break;
        }
    }
    std::memset(KX_PacketLogicalDevices, 0, sizeof(KX_PacketLogicalDevices));

    if (KX_ConfigStarted == 0) {
        const uint32_t mode = KX_OsServices->DeviceChangeMode;
        if (mode != KX_DEVICE_CHANGE_NONE && level != KX_DEVICE_CHANGE_NONE && level >= mode) {
            KX_ConfigUpdatePending = 1;
        }
    }
}
