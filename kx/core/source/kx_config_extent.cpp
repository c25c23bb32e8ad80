// Free extents and capacity allocation: where a new element's extent lies on its disk, how much
// space every element of a planned array can have, and how much of it a protect level leaves
// for data. Nothing is reserved: every call rebuilds the disk's free list from the logical
// devices in the table (and their transform partners) and throws it away.

#include <cstring>

#include "kx_config_admin.h"
#include "kx_devmodel_neighbours.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

namespace {

constexpr uint64_t KX_MIB_512 = 2048;
constexpr uint64_t KX_MIB_4K = 256;
constexpr uint64_t KX_RESERVE_MIB = 10;

struct KX_FREE_LIST {
    KX_DISK_FREE_SPACE Space;
    uint64_t Mib; // sectors per MiB on this disk
};

// The disk named by the id: its handle words must find a record, and that record must carry the
// same 64-bit id. Free space is measured on the disk the handle finds while its used extents are
// matched by id, so an id and handle naming two disks would place an extent on one disk from the
// other's free list.
const KX_CORE_PHYSICAL_DEVICE* KX_NamedDisk(const KX_CORE_DEVICE_ID* id)
{
    if (id->DeviceID == 0) {
        return nullptr;
    }
    const KX_CORE_PHYSICAL_DEVICE* disk =
        KX_FindPhysicalDeviceByHandle(id->DeviceHandle.Internal, id->DeviceHandle.Route);
    return disk != nullptr && disk->Id.DeviceID == id->DeviceID ? disk : nullptr;
}

bool KX_BuildFreeList(const KX_CORE_DEVICE_ID* id, KX_FREE_LIST* list)
{
    std::memset(list, 0, sizeof(*list));
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_NamedDisk(id);
    if (disk == nullptr) {
        return false;
    }
    KX_DISK_FREE_SPACE* space = &list->Space;
    space->Capacity = disk->Capacity;
    space->Disk = disk->Id;
    space->UsedCapacity = KX_EXTENT_GROWTH;
    space->FreeCapacity = KX_EXTENT_GROWTH;
    space->UsedExtents = static_cast<KX_EXTENT*>(KX_MALLOC(KX_EXTENT_GROWTH * sizeof(KX_EXTENT)));
    space->FreeExtents = static_cast<KX_EXTENT*>(KX_MALLOC(KX_EXTENT_GROWTH * sizeof(KX_EXTENT)));
    if (space->UsedExtents == nullptr || space->FreeExtents == nullptr) {
        // Without room to record what is used, nothing may be reported free.
        space->UsedIncomplete = 1;
        space->UsedCapacity = space->UsedExtents != nullptr ? KX_EXTENT_GROWTH : 0;
        space->FreeCapacity = space->FreeExtents != nullptr ? KX_EXTENT_GROWTH : 0;
    }
    KX_CollectUsedSpace(space);
    list->Mib = KX_IsPhysicalDevice4K(&disk->Id) ? KX_MIB_4K : KX_MIB_512;
    return true;
}

void KX_FreeFreeList(KX_FREE_LIST* list)
{
    if (list->Space.UsedExtents != nullptr) {
        KX_FREE(list->Space.UsedExtents);
    }
    if (list->Space.FreeExtents != nullptr) {
        KX_FREE(list->Space.FreeExtents);
    }
    list->Space.UsedExtents = nullptr;
    list->Space.FreeExtents = nullptr;
}

uint64_t KX_MibOf(const KX_CORE_DEVICE_ID* id)
{
    return KX_IsPhysicalDevice4K(id) ? KX_MIB_4K : KX_MIB_512;
}

} // namespace

KX_EXTENT KX_AllocLargestExtent(const KX_CORE_DEVICE_ID* disk)
{
    KX_EXTENT result = {0, 0};
    KX_FREE_LIST list;
    if (!KX_BuildFreeList(disk, &list)) {
        return result;
    }
    const KX_EXTENT* best = nullptr;
    for (uint32_t i = 0; i < list.Space.FreeCount; ++i) {
        const KX_EXTENT* extent = &list.Space.FreeExtents[i];
        if (best == nullptr ? extent->Sectors != 0 : extent->Sectors > best->Sectors) {
            best = extent;
        }
    }
    if (best != nullptr) {
        result = {best->Start, best->Sectors / list.Mib * list.Mib};
    }
    KX_FreeFreeList(&list);
    return result;
}

KX_EXTENT KX_AllocExtentAt(const KX_CORE_DEVICE_ID* disk, uint64_t start)
{
    KX_EXTENT result = {0, 0};
    KX_FREE_LIST list;
    if (!KX_BuildFreeList(disk, &list)) {
        return result;
    }
    for (uint32_t i = 0; i < list.Space.FreeCount; ++i) {
        const KX_EXTENT* extent = &list.Space.FreeExtents[i];
        if (extent->Start == start) {
            result = {extent->Start, extent->Sectors / list.Mib * list.Mib};
            break;
        }
    }
    KX_FreeFreeList(&list);
    return result;
}

KX_EXTENT KX_AllocExtentAtSized(const KX_CORE_DEVICE_ID* disk, uint64_t start, uint64_t sectors)
{
    KX_EXTENT result = {0, 0};
    KX_FREE_LIST list;
    if (!KX_BuildFreeList(disk, &list)) {
        return result;
    }
    for (uint32_t i = 0; i < list.Space.FreeCount; ++i) {
        const KX_EXTENT* extent = &list.Space.FreeExtents[i];
        if (extent->Start == start && extent->Sectors >= sectors) {
            result = {start, sectors};
            break;
        }
    }
    KX_FreeFreeList(&list);
    return result;
}

KX_EXTENT KX_AllocExtentFirstFit(const KX_CORE_DEVICE_ID* disk, uint64_t sectors)
{
    KX_EXTENT result = {0, 0};
    KX_FREE_LIST list;
    if (!KX_BuildFreeList(disk, &list)) {
        return result;
    }
    // The free list is sorted by start.
    for (uint32_t i = 0; i < list.Space.FreeCount; ++i) {
        const KX_EXTENT* extent = &list.Space.FreeExtents[i];
        if (extent->Sectors >= sectors && sectors != 0) {
            result = {extent->Start, sectors};
            break;
        }
    }
    KX_FreeFreeList(&list);
    return result;
}

void KX_AllocElementExtent(KX_EXTENT* result, const KX_CORE_DEVICE_ID* disk,
                           KX_CORE_LOGICAL_ELEMENT* element, uint64_t requestedSectors,
                           uint64_t dataSectors, uint32_t startMode, uint32_t level)
{
    const uint64_t mib = KX_MibOf(disk);
    const uint64_t reserve = KX_RESERVE_MIB * mib;
    KX_EXTENT found = KX_AllocExtentFirstFit(disk, requestedSectors);
    if (level == KX_LEVEL_VOLUME && found.Sectors == 0) {
        found = KX_AllocLargestExtent(disk);
    }
    *result = {0, 0};
    if (found.Sectors <= reserve) {
        return;
    }
    element->Disk = *disk;
    element->Flags |= KX_ELEMENT_MARK_ALLOCATED;
    element->ExtentStart = found.Start;
    element->ExtentSectors = found.Sectors;
    element->DataStart = found.Start + (startMode == KX_START_MODE_SHORT_HEAD ? mib : reserve);
    element->DataSectors = level == KX_LEVEL_VOLUME ? found.Sectors - reserve : dataSectors;
    *result = found;
}

namespace {

// The retained element of the source that holds the same disk (id and handle words).
const KX_CORE_LOGICAL_ELEMENT* KX_SourceElementOf(const KX_CORE_LOGICAL_DEVICE* source,
                                                  const KX_CORE_DEVICE_ID* disk)
{
    for (uint32_t span = 0; span < source->first_count; ++span) {
        for (uint32_t column = 0; column < source->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(source, span, column);
            if (element->Disk.DeviceID == disk->DeviceID && KX_SameHandle(element->Disk, *disk)) {
                return element;
            }
        }
    }
    return nullptr;
}

uint64_t KX_Min(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

uint64_t KX_Max(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

} // namespace

void KX_MeasureElementSpace(const KX_CORE_LOGICAL_DEVICE* source,
                            const KX_CORE_LOGICAL_DEVICE* target, const KX_CORE_DEVICE_ID* ids,
                            uint32_t idCount, KX_ELEMENT_SPACE* space, uint32_t spans,
                            uint32_t membersPerSpan, uint32_t level)
{
    std::memset(space, 0, sizeof(*space));
    // The list comes from a management request: never index it past what it holds, and never
    // walk a target's elements past its own geometry.
    if (spans == 0 || membersPerSpan == 0 || spans > KX_MAX_SPANS ||
        membersPerSpan > KX_MAX_MEMBERS) {
        return;
    }
    if (target != nullptr) {
        if (spans > target->first_count || membersPerSpan > target->second_count) {
            return;
        }
    } else if (ids == nullptr || static_cast<uint64_t>(spans) * membersPerSpan > idCount) {
        return;
    }
    const KX_CORE_DEVICE_ID* first =
        ids != nullptr && idCount > 0 ? &ids[0] : &KX_Element(target, 0, 0)->Disk;
    const uint64_t mib = KX_MibOf(first);
    const uint64_t reserve = KX_RESERVE_MIB * mib;
    bool any = false;
    bool retainedSeen = false;
    for (uint32_t span = 0; span < spans; ++span) {
        for (uint32_t column = 0; column < membersPerSpan; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* targetElement =
                target != nullptr ? KX_Element(target, span, column) : nullptr;
            const KX_CORE_DEVICE_ID* disk = targetElement != nullptr
                                                ? &targetElement->Disk
                                                : &ids[span * membersPerSpan + column];
            const uint64_t w = KX_AllocLargestExtent(disk).Sectors;
            space->LargestMax = any ? KX_Max(space->LargestMax, w) : w;
            space->LargestMin = any ? KX_Min(space->LargestMin, w) : w;
            if (level == KX_LEVEL_VOLUME && w > reserve) {
                space->VolumeFree += w - reserve;
            }
            uint64_t chosen = w;
            if (source != nullptr && targetElement != nullptr &&
                (targetElement->Flags & KX_ELEMENT_MARK_SHARED) != 0) {
                const KX_CORE_LOGICAL_ELEMENT* present = KX_SourceElementOf(source, disk);
                uint64_t behind = 0;
                uint64_t d = 0;
                if (present != nullptr) {
                    behind = KX_AllocExtentAt(disk, present->ExtentStart + present->ExtentSectors)
                                 .Sectors;
                    d = present->ExtentSectors + behind;
                }
                space->GrowMax = KX_Max(space->GrowMax, d);
                space->GrowMin = retainedSeen ? KX_Min(space->GrowMin, d) : d;
                retainedSeen = true;
                if (level == KX_LEVEL_VOLUME && KX_Max(w, d) > reserve) {
                    space->VolumeFreeRetained += KX_Max(w, d) - reserve;
                }
                if (d > w) {
                    chosen = behind;
                    if (present != nullptr && present->ExtentSectors > chosen) {
                        chosen = present->ExtentSectors;
                    }
                }
            } else if (level == KX_LEVEL_VOLUME) {
                if (w > reserve) {
                    space->VolumeFreeRetained += w - reserve;
                }
            } else if (retainedSeen) {
                space->GrowMin = KX_Min(space->GrowMin, w);
            }
            space->ChosenMax = any ? KX_Max(space->ChosenMax, chosen) : chosen;
            space->ChosenMin = any ? KX_Min(space->ChosenMin, chosen) : chosen;
            any = true;
        }
    }
}

uint64_t KX_ComputeSegmentLimit(uint32_t level, uint32_t spans, uint32_t membersPerSpan,
                                uint32_t automatic, uint32_t protectLevel, uint64_t space)
{
    if (level == KX_LEVEL_PARITY && membersPerSpan >= 4) {
        const uint32_t units = membersPerSpan - 2;
        const uint32_t q =
            KX_MaxMembers(level, automatic, spans, membersPerSpan, units, protectLevel);
        return KX_ShrinkCapacity(q, units, space);
    }
    if (level == KX_LEVEL_MIRROR && spans >= 3) {
        const uint32_t units = KX_MinMembers(level, spans, membersPerSpan);
        const uint32_t q =
            KX_MaxMembers(level, automatic, spans, membersPerSpan, units, protectLevel);
        // A geometry that holds no spare unit (a stripe) gets no protect level, as creation
        // ignores it there, so the size asked about is the size creation gives.
        return KX_ShrinkCapacity(q, units, space);
    }
    if (level == KX_LEVEL_PARITY || level == KX_LEVEL_MIRROR) {
        return space;
    }
    return 0;
}
