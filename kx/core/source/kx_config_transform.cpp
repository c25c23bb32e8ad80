// Targets of the background tasks that keep an array's layout (Create, Check, Restore, Check
// Bitmap, Zero), of a Restore into distributed spare room, and the link of two arrays as a Copy
// pair. The target is the source's transform partner: not in the table, but its elements count
// as used space.

#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_services.h"
#include "kx_geometry.h"
#include "kx_io_route.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

// Sectors in one MiB for each sector size: 2048 * 512 and 256 * 4096 both give 1048576 bytes.
// Offsets and lengths here are in the device's own sectors, so a MiB figure has to be scaled by
// the matching constant.
constexpr uint64_t KX_MIB_512 = 2048;
constexpr uint64_t KX_MIB_4K = 256;
constexpr uint64_t KX_RESERVE_MIB = 10;
// Values compared with the result of KX_ElementLayoutKind. In KX_ReplaceElement the long head puts
// 10 MiB before an element's data and any other kind puts 1 MiB there.
constexpr uint32_t KX_LAYOUT_LONG_HEAD = 0x20000;
constexpr uint32_t KX_LAYOUT_SHORT_HEAD = 0x10000;
// Features bits two disks must share to stand in for each other as global spares.
constexpr uint32_t KX_SPARE_FEATURE_MATCH = 0x1212900;

bool KX_IsNull(const KX_CORE_DEVICE_ID& id)
{
    return std::memcmp(&id, &KX_NullDeviceRef, sizeof(id)) == 0;
}

uint64_t KX_MibOfDevice(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K != 0 ? KX_MIB_4K : KX_MIB_512;
}

// Kinds for which KX_CreateTransformDevice starts the protected window at sector 0, whatever the
// element layout is.
bool KX_KeepsLayout(uint32_t kind)
{
    return kind == KX_TASK_CREATE || kind == KX_TASK_CHECK || kind == KX_TASK_RESTORE ||
           kind == KX_TASK_CHECK_BITMAP || kind == KX_TASK_ZERO;
}

bool KX_IsSetLevel(uint32_t level)
{
    return level == KX_LEVEL_PARITY || level == KX_LEVEL_MIRROR;
}

// A copy of the source's record with none of its links: the target of a task.
KX_CORE_LOGICAL_DEVICE* KX_CopyForTarget(const KX_CORE_LOGICAL_DEVICE* source, uint32_t spans,
                                         uint32_t members)
{
    // The target may have fewer spans or members than the source, but it gets room for all the
    // source's spares.
    KX_CORE_LOGICAL_DEVICE* target = KX_AllocLogicalDevice(spans, members, 1, source->SpareCount);
    if (target == nullptr) {
        return nullptr;
    }
    KX_CopyLogicalDevice(target, source);
    target->SectorIs4K = source->SectorIs4K;
    // The copied pointers and queue heads still refer to the source's partner, log, IOCs and
    // waiting requests. They are cleared so that work on the target, or freeing it, does not reach
    // what the source still uses.
    target->Partner = nullptr;
    target->CopyPartner = nullptr;
    target->HeldDevice = nullptr;
    target->TaskLog = nullptr;
    target->TransformStruct = nullptr;
    target->drainIoc = nullptr;
    target->ShutdownIoc = nullptr;
    target->HoldQueue = {nullptr, nullptr};
    target->RawCommandQueue = {nullptr, nullptr};
    // The stripe-lock table stays the source's alone: a shared pointer would be freed twice.
    target->NvmeStripeLocks = nullptr;
    return target;
}

// An element is unusable when it names no disk at all (internal handle, route and ID all zero) or
// when one of the two flags is set. One non-zero part of the identity is enough to count as naming
// a disk.
bool KX_ElementUnusable(const KX_CORE_LOGICAL_ELEMENT* element)
{
    return (element->Disk.DeviceHandle.Internal == 0 && element->Disk.DeviceHandle.Route == 0 &&
            element->Disk.DeviceID == 0) ||
           (element->Flags & (KX_ELEMENT_UNUSABLE_MAP | KX_ELEMENT_OFFLINE)) != 0;
}

// The disk of the first source element whose disk is known.
const KX_CORE_PHYSICAL_DEVICE* KX_FirstKnownMemberDisk(const KX_CORE_LOGICAL_DEVICE* source)
{
    for (uint32_t span = 0; span < source->first_count; ++span) {
        for (uint32_t column = 0; column < source->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(source, span, column);
            const KX_CORE_PHYSICAL_DEVICE* disk =
                element->Disk.DeviceID != 0 ? KX_FindPhysicalDeviceById(element->Disk.DeviceID)
                                            : nullptr;
            if (disk != nullptr) {
                return disk;
            }
        }
    }
    return nullptr;
}

// Decides whether a disk may take over an element. A disk with a SMART error is still accepted.
// Membership is tested against the target, not the source, because the target already names the
// disks placed for earlier elements of the same Restore.
bool KX_RestoreCandidate(const KX_CORE_LOGICAL_DEVICE* source, const KX_CORE_LOGICAL_DEVICE* target,
                         const KX_CORE_PHYSICAL_DEVICE* disk, bool global)
{
    if ((disk->State != KX_PD_STATE_ONLINE && disk->State != KX_PD_STATE_SMART_ERROR) ||
        disk->Type != KX_PD_TYPE_INITIALIZE ||
        (disk->Id.DeviceHandle.Internal == 0 && disk->Id.DeviceHandle.Route == 0) ||
        KX_IsMemberOfLogicalDevice(target, &disk->Id) ||
        KX_IsElementIdPairMember(target, &disk->Id) != 0) {
        return false;
    }
    // A spare of the other sector size cannot hold the array's data in its layout.
    if ((disk->Is4K == 1 ? 1u : 0u) != (source->SectorIs4K != 0 ? 1u : 0u)) {
        return false;
    }
    // Only global spares must match the array's disks in the masked feature bits; a dedicated
    // spare skips this test. If no member disk of the source can be found, there is nothing to
    // compare with and the global spare passes.
    if (global) {
        const KX_CORE_PHYSICAL_DEVICE* model = KX_FirstKnownMemberDisk(source);
        if (model != nullptr && (model->Features & KX_SPARE_FEATURE_MATCH) !=
                                    (disk->Features & KX_SPARE_FEATURE_MATCH)) {
            return false;
        }
    }
    return true;
}

// Places a replacement for one unusable element; true when one was found.
bool KX_ReplaceElement(KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                       KX_CORE_LOGICAL_ELEMENT* element, bool global)
{
    // Extent and data sizes come from the source's first values, so each replacement is as large
    // as the others. An extent size of zero makes the loop pass over every candidate, and the
    // result is false.
    const uint64_t extentSectors = KX_FirstExtentSectors(source);
    const uint64_t dataSectors = KX_FirstDataSectors(source);
    const uint64_t mib = KX_MibOfDevice(source);
    const uint64_t head =
        KX_ElementLayoutKind(source) == KX_LAYOUT_LONG_HEAD ? KX_RESERVE_MIB * mib : mib;
    // The bound counts list records for global spares and slots of the source's spare array for
    // dedicated ones.
    const uint32_t candidates = global ? KX_PhysicalDeviceCount : source->SpareCount;
    const KX_CORE_PHYSICAL_DEVICE* walk = KX_PhysicalDevices;
    for (uint32_t i = 0; i < candidates; ++i) {
        const KX_CORE_PHYSICAL_DEVICE* disk = nullptr;
        if (global) {
            disk = walk;
            // The walk moves on before any test can skip the disk; otherwise one rejected disk
            // would be looked at again until the count ran out.
            walk = walk != nullptr ? walk->Next : nullptr;
            if (disk == nullptr || (disk->SpareFlags & KX_PD_SPARE_GLOBAL) == 0) {
                continue;
            }
        } else {
            const KX_CORE_DEVICE_ID* spare = &source->Spares[i];
            // The lookup goes by device ID, and the handle must match as well, so a spare entry
            // whose ID now belongs to a disk with another handle is passed over.
            disk = KX_IsNull(*spare) ? nullptr : KX_FindPhysicalDeviceById(spare->DeviceID);
            if (disk == nullptr || !KX_SameHandle(disk->Id, *spare)) {
                continue;
            }
        }
        if (!KX_RestoreCandidate(source, target, disk, global) || extentSectors == 0) {
            continue;
        }
        // Zero sectors means this disk has no room for the extent, and the next candidate is
        // tried.
        const KX_EXTENT extent = KX_AllocExtentFirstFit(&disk->Id, extentSectors);
        if (extent.Sectors == 0) {
            continue;
        }
        element->Disk = disk->Id;
        element->ExtentStart = extent.Start;
        element->ExtentSectors = extent.Sectors;
        element->Flags = 0;
        // Data begins behind the head. With 512-byte sectors and the long head, an extent at 4096
        // has its data at 4096 + 20480 = 24576; with the short head it is at 4096 + 2048 = 6144.
        element->DataStart = extent.Start + head;
        element->DataSectors = dataSectors;
        if (!global) {
            const KX_CORE_DEVICE_ID used = disk->Id;
            // The used spare leaves both records: the source's list is the one searched for the
            // next element, and the target carries its own copy of it.
            KX_RemoveDedicatedSpare(source, &used, 0);
            KX_RemoveDedicatedSpare(target, &used, 0);
        }
        return true;
    }
    return false;
}

void KX_ClearTaskFields(KX_CORE_LOGICAL_DEVICE* device)
{
    device->TransformFlags = 0;
    device->ProtectSectorCount = 0;
    device->ProtectFirstSector = 0;
    device->TaskKind = KX_TASK_NOT_ACTIVE;
    device->TaskStatus = 0;
    device->Partner = nullptr;
}

} // namespace

// Expects source->TaskKind to be set by the caller. On success it returns 1 with the target linked
// as source->Partner; otherwise it returns 0 with Partner null.
uint32_t KX_CreateTransformDevice(KX_CORE_LOGICAL_DEVICE* source, uint32_t globalSpare)
{
    const uint32_t kind = source->TaskKind;
    source->ProtectSectorCount = KX_TaskRegionSectors(source, source);
    if (KX_KeepsLayout(kind)) {
        source->TransformFlags |= 0x41 | 0x200;
        source->ProtectFirstSector = 0;
    } else if (KX_ElementLayoutKind(source) == KX_LAYOUT_SHORT_HEAD) {
        source->TransformFlags |= 0x22 | 0x200;
        // The window covers the last region of the array: capacity 1000000 and region 2048 give
        // 997952. When the region is not smaller than the capacity it starts at 0, since the
        // unsigned subtraction would wrap.
        source->ProtectFirstSector = source->Capacity > source->ProtectSectorCount
                                         ? source->Capacity - source->ProtectSectorCount
                                         : 0;
    } else {
        source->TransformFlags |= 0x11 | 0x200;
        source->ProtectFirstSector = 0;
    }
    const uint32_t level = source->base_type;
    KX_CORE_LOGICAL_DEVICE* target = nullptr;
    // Parity and mirror arrays with more than one column get a target for any task. Zero also gets
    // one for a single column and for a volume.
    if ((KX_IsSetLevel(level) && source->second_count > 1) ||
        ((KX_IsSetLevel(level) || level == KX_LEVEL_VOLUME) && kind == KX_TASK_ZERO)) {
        target = KX_CopyForTarget(source, source->first_count, source->second_count);
    } else {
        // Without a target there is no task to run, so the fields set above are cleared again and
        // the array goes back to normal. Control then falls through to the failure return.
        KX_ClearTaskFields(source);
        source->State = KX_LD_STATE_NORMAL;
        if (!KX_IsSetLevel(level)) {
            source->MapIo = KX_MapSpan;
            source->SelectGroup = KX_SelectSpan;
        }
    }
    if (target != nullptr && kind == KX_TASK_RESTORE) {
        bool replaced = false;
        for (uint32_t span = 0; span < target->first_count; ++span) {
            for (uint32_t column = 0; column < target->second_count; ++column) {
                // Replacements are written into the target's elements only; the source keeps its
                // unusable ones. One replacement is enough to go on, even if other elements stay
                // unusable.
                KX_CORE_LOGICAL_ELEMENT* element = KX_Element(target, span, column);
                if (KX_ElementUnusable(element) &&
                    KX_ReplaceElement(source, target, element, globalSpare != 0)) {
                    replaced = true;
                }
            }
        }
        if (!replaced) {
            KX_FreeLogicalDevice(target);
            // Cleared after the free, so that the cleanup further down does not free the target a
            // second time.
            target = nullptr;
        }
    }
    // When the task fields were cleared above, this saves "not active"; the local kind still holds
    // the requested task.
    source->SavedTaskKind = source->TaskKind;
    if (target != nullptr && KX_IsGeometryValid(target)) {
        target->SavedTaskKind = kind;
        target->TaskKind = kind;
        // The link is made only once the geometry has passed, so Partner never points at a target
        // that is freed below.
        source->Partner = target;
        return 1;
    }
    if (target != nullptr) {
        KX_FreeLogicalDevice(target);
    }
    source->TransformFlags = 0;
    source->ProtectSectorCount = 0;
    source->Partner = nullptr;
    KX_Trace("KX_CreateTransformDevice: Failed to create transform device\n");
    return 0;
}

// Rebuilds the array with one column (parity) or one span (mirror) fewer on the elements that are
// still usable, at the cost of one distributed spare. Each failure returns before the source is
// changed.
uint32_t KX_CreateTransformProtectDevice(KX_CORE_LOGICAL_DEVICE* source)
{
    if (KX_IsLogicalDeviceFailed(source) || source->DistributedSpares == 0) {
        return 0;
    }
    const uint32_t level = source->base_type;
    const uint32_t spans = source->first_count;
    const uint32_t members = source->second_count;
    const uint64_t mib = KX_MibOfDevice(source);
    uint32_t usable = 0;
    const KX_CORE_LOGICAL_ELEMENT* last = nullptr;
    for (uint32_t span = 0; span < spans; ++span) {
        for (uint32_t column = 0; column < members; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(source, span, column);
            if (!KX_ElementUnusable(element)) {
                usable += 1;
                // The last usable element supplies the data size from which the target's element
                // size is worked out.
                last = element;
            }
        }
    }
    uint32_t targetSpans = spans;
    uint32_t targetMembers = members;
    // The count is taken over the whole array, not per span: 2 spans of 6 columns need 10 usable
    // elements of 12, and the target gets 5 columns per span.
    if (level == KX_LEVEL_PARITY && members >= 4 && usable >= spans * (members - 1)) {
        targetMembers = members - 1;
    } else if (level == KX_LEVEL_MIRROR && spans >= 3 && usable >= members * (spans - 1)) {
        // A mirror of 4 spans with 2 members needs 6 usable elements of 8 and becomes 3 spans.
        targetSpans = spans - 1;
    } else {
        return 0;
    }
    // The division drops a partial MiB, and the result is scaled back to sectors, so h is a whole
    // number of MiB.
    const uint64_t h =
        mib * KX_GrowCapacity(1, KX_MinMembers(level, spans, members), last->DataSectors / mib);
    KX_CORE_LOGICAL_DEVICE* target = KX_CopyForTarget(source, targetSpans, targetMembers);
    if (target == nullptr) {
        return 0;
    }
    // Usable elements are packed into the target in source order. Those with an extent shorter
    // than h are skipped, and so are any left over once the target is full.
    uint32_t placed = 0;
    for (uint32_t span = 0; span < spans; ++span) {
        for (uint32_t column = 0; column < members; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(source, span, column);
            if (KX_ElementUnusable(element) || element->ExtentSectors < h ||
                placed >= targetSpans * targetMembers) {
                continue;
            }
            const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(element->Disk.DeviceID);
            if (disk == nullptr ||
                (disk->State != KX_PD_STATE_ONLINE && disk->State != KX_PD_STATE_SMART_ERROR)) {
                KX_Trace("KX_CreateTransformProtectDevice: Error - Invalid or missing device: "
                         "Handle %d, Device ID = % I64 x\n",
                         element->Disk.DeviceHandle.Internal, element->Disk.DeviceID);
                KX_FreeLogicalDevice(target);
                return 0;
            }
            if (disk->Type != KX_PD_TYPE_INITIALIZE) {
                KX_Trace("KX_CreateTransformProtectDevice: Error - Device not initialized: "
                         "Handle %d, Device ID = % I64 x\n",
                         element->Disk.DeviceHandle.Internal, element->Disk.DeviceID);
                KX_FreeLogicalDevice(target);
                return 0;
            }
            // Slots fill span by span: with 5 target members, placed 7 is span 1, column 2. A gap
            // in the source therefore moves later elements forward, possibly into another span.
            KX_CORE_LOGICAL_ELEMENT* slot =
                KX_Element(target, placed / targetMembers, placed % targetMembers);
            *slot = *element;
            // The extent stays where it is, but the data always starts 10 MiB into it, even when
            // the source uses the short head.
            slot->DataStart = slot->ExtentStart + KX_RESERVE_MIB * mib;
            slot->DataSectors = h;
            placed += 1;
        }
    }
    // The earlier count ignored extent sizes, so elements that are too short can still leave the
    // target incomplete.
    if (placed < targetSpans * targetMembers) {
        KX_FreeLogicalDevice(target);
        return 0;
    }
    // Cannot wrap, because a source without distributed spares was refused at the start.
    target->DistributedSpares = source->DistributedSpares - 1;
    target->ElementCount = targetSpans * targetMembers;
    target->Capacity = h * KX_DataColumnsPerSpan(level, targetMembers) * targetSpans;
    // The copied bitmap fields describe the source's capacity. They are emptied here, and a bitmap
    // for the target's own capacity is set up below.
    target->Bitmap = nullptr;
    target->BitmapBytes = 0;
    target->BitmapRegionSectors = 0;
    target->Options &= ~KX_OPTION_BITMAP_VALID;
    source->TaskKind = KX_TASK_RESTORE;
    source->SavedTaskKind = KX_TASK_RESTORE;
    const uint32_t w = KX_TaskRegionSectors(source, target);
    source->ProtectSectorCount = w;
    const bool shortHead = KX_ElementLayoutKind(source) == KX_LAYOUT_SHORT_HEAD;
    const uint32_t t = shortHead ? 32 : 64;
    const uint32_t d = shortHead ? 512 : 256;
    const uint32_t o = shortHead ? 0 : 0x100000;
    const uint32_t e = shortHead ? 0x10000 : 0x20000;
    // Flags are assigned, not added, so earlier bits are dropped. The short head gives 0x14222 for
    // the source and 0x24222 for the target; the long head gives 0x124142 for both.
    source->TransformFlags = t | d | o | e | 0x4002;
    target->TransformFlags = t | d | o | 0x24002;
    const uint64_t capacity = target->Capacity;
    // The window is the last region of the target's capacity, not the source's: capacity 900000
    // and region 4096 give 895904. It falls back to 0 when the region does not fit below both
    // capacities.
    source->ProtectFirstSector = w < source->Capacity && capacity > w ? capacity - w : 0;
    source->TaskStatus = 0;
    KX_SetupLogicalBitmap(target, target->Capacity);
    target->SavedTaskKind = KX_TASK_RESTORE;
    target->TaskKind = KX_TASK_RESTORE;
    source->Partner = target;
    return 1;
}

// Validates the request completely and allocates the partner before it changes either array, so
// any error status leaves both as they were.
uint32_t KX_LinkTransformPair(void* request)
{
    KX_COPY_REQUEST copy;
    std::memcpy(&copy, request, sizeof(copy));
    const uint32_t sourceHandle = KX_FindLogicalDeviceById(copy.SourceId);
    const uint32_t targetHandle = KX_FindLogicalDeviceById(copy.TargetId);
    // Handle 0 means that no device has this ID.
    if (sourceHandle == 0 || targetHandle == 0) {
        return KX_STATUS_DEVICE_MISSING;
    }
    KX_CORE_LOGICAL_DEVICE* source = KX_LogicalDevices[sourceHandle];
    KX_CORE_LOGICAL_DEVICE* target = KX_LogicalDevices[targetHandle];
    // A device cannot be copied onto itself, and one with a partner is busy with a task.
    if (source == target || source->Partner != nullptr) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    uint64_t start = copy.Start;
    uint64_t length = copy.Length;
    // Start and length both zero ask for the whole source. A zero length with any other start is
    // refused.
    if (start == 0 && length == 0) {
        length = source->Capacity;
    } else if (length == 0) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    // Subtracting avoids the overflow that start + length could have. With target capacity 1000
    // and start 900, a length of 200 exceeds the remaining 100 and is refused.
    if (start > target->Capacity || length > target->Capacity - start) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    // The partner is a copy of the target's record, not the source's. Partner will point at this
    // copy, while CopyPartner names the target in the table.
    KX_CORE_LOGICAL_DEVICE* partner =
        KX_CopyForTarget(target, target->first_count, target->second_count);
    if (partner == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    source->Partner = partner;
    const uint32_t region = KX_TaskRegionSectors(source, target);
    source->ProtectSectorCount = region;
    source->TaskKind = KX_TASK_COPY;
    source->SavedTaskKind = KX_TASK_COPY;
    // Priorities outside 1 to 99 become 1, so both 0 and 100 end up as the lowest value.
    source->Priority = copy.Priority >= 1 && copy.Priority <= 99 ? copy.Priority : 1;
    // Rounded down to a region boundary: start 5000 with region 2048 gives 4096. A region of zero
    // keeps the start and avoids the division.
    source->ProtectFirstSector = region != 0 ? start / region * region : start;
    // Only the lowest bit of the request's flag survives the shift, giving 0x241 or 0x80000241.
    // The flag itself is kept in CopyRequestFlags.
    const uint32_t flags = (copy.Flag << 31) | 0x241;
    source->TransformFlags = flags;
    target->TransformFlags = flags;
    // Both records carry the same pair of IDs, so either side identifies source and target.
    source->SourceId = source->Id.DeviceID;
    source->TargetId = target->Id.DeviceID;
    target->SourceId = source->Id.DeviceID;
    target->TargetId = target->Id.DeviceID;
    // Runs after the partner and the task fields are in place and before the target takes over the
    // partner's I/O routines below.
    KX_SetLogicalDeviceRoutes(source);
    target->PairedStartIo = partner->PairedStartIo;
    target->StartIo = partner->StartIo;
    target->MapIo = partner->MapIo;
    target->LevelMapIo = partner->LevelMapIo;
    target->SelectGroup = partner->SelectGroup;
    source->CopyPartner = target;
    source->CopyTargetHandle = targetHandle;
    // Keeps the exact start asked for, unlike ProtectFirstSector, which may lie before it.
    source->CopyRange[0] = start;
    source->CopyRange[1] = length;
    source->CopyRequestFlags = copy.Flag;
    return KX_STATUS_SUCCESS;
}
