// Migration and expansion targets: the array a level migration or an expansion turns its source
// into (write command 8), and the largest size such a target could have (read 0x100C). Members
// the source and target share keep their data where the new layout allows; the others get new
// extents from free space. Both run under the configuration write lock the transform start
// holds, and a refusal leaves the source as it was.
#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_services.h"
#include "kx_geometry.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_services.h"
#include "kx_transform_map.h"

namespace {

// Sectors per MiB for 512-byte sectors: 2048 x 512 bytes is 1 MiB. With 4K sectors the figure is
// 256, so a size in sectors means nothing until it is known which disk type it was counted for.
constexpr uint64_t KX_MIB_512 = 2048;
constexpr uint64_t KX_MIB_4K = 256;
// MiB of every extent that do not count as data. With 512-byte sectors this is 10 x 2048 = 20480
// sectors, with 4K sectors 2560.
constexpr uint64_t KX_RESERVE_MIB = 10;
constexpr uint16_t KX_EVENT_TRANSFORM_TARGET = 1140;

// Element marks of a migration target, read by the transform engine.
constexpr uint32_t KX_MARK_ALIGNED = 0x100000;
constexpr uint32_t KX_MARK_SAME_PLACEMENT = 0x200000;
constexpr uint32_t KX_MARK_SAME_EXTENT = 0x400000;
constexpr uint32_t KX_MARK_SAME_START = 0x800000;
// Everything KX_PlaceTarget takes off an element that has to move to new space.
// KX_ELEMENT_MARK_SHARED is not in the set: the disk is still one the source uses, even when the
// extent on it is new.
constexpr uint32_t KX_MIGRATE_MARKS = KX_ELEMENT_MARK_EXTENT_HELD | KX_ELEMENT_MARK_EXTENT_SHORT |
                                      KX_MARK_ALIGNED | KX_MARK_SAME_PLACEMENT |
                                      KX_MARK_SAME_EXTENT | KX_MARK_SAME_START;
// A source element in one of these states cannot keep the data where it is.
constexpr uint32_t KX_ELEMENT_STATES_NOT_ALIGNED = 0x4030;

// Kinds of a migration and the nibble fields of its transform word.
constexpr uint32_t KX_KIND_IN_PLACE = 0x1000000;
// The kinds are single bits above the six nibbles, so they can be combined and cleared without
// touching a field. They speak of elements, not of capacity: a target smaller than its source in
// sectors is refused before any kind is chosen.
constexpr uint32_t KX_KIND_GROWS = 0x2000000;
constexpr uint32_t KX_KIND_SHRINKS = 0x4000000;
// Values of the fourth nibble (C[3]). KX_SHARING_NONE means that no element keeps its data in
// place, and it sends the build down the path where every extent is new.
constexpr uint32_t KX_SHARING_NONE = 0x1000;
constexpr uint32_t KX_SHARING_STATE = 0x2000;
constexpr uint32_t KX_SHARING_LAYOUT = 0x4000;

// The transform word taken apart. C[i] is nibble i left at its own bit position, so a word of
// 0x12241 gives C[0] = 1, C[1] = 0x40, C[2] = 0x200, C[3] = 0x2000, C[4] = 0x10000 and C[5] = 0,
// and a plain OR puts it together again.
struct KX_MIGRATE_FIELDS {
    uint32_t Kind;
    uint32_t C[6]; // c0 .. c5, each already in its nibble
};

// Sets all six nibbles and leaves Kind alone, so a caller may set the kind before or after.
// Zeroing C[5] matters to KX_PlaceTarget: with it at 0, a retained element whose data would shift
// by any distance is moved to new space.
void KX_SetFields(KX_MIGRATE_FIELDS* f, uint32_t c2, uint32_t c3, uint32_t c4)
{
    f->C[0] = 1;
    f->C[1] = 0x40;
    f->C[2] = c2;
    f->C[3] = c3;
    f->C[4] = c4;
    f->C[5] = 0;
}

// C[4] is left out on purpose and the caller's layout takes its place. Source and target words are
// built from the same fields and differ in this nibble alone, as each side describes its own
// layout.
uint32_t KX_Word(const KX_MIGRATE_FIELDS& f, uint32_t layout)
{
    return f.Kind | f.C[0] | f.C[1] | f.C[2] | f.C[3] | layout | f.C[5];
}

// The shape the rules give a request: sizes in the source's sectors.
struct KX_MIGRATE_SHAPE {
    uint64_t Mib;
    uint64_t Reserve;    // R
    uint64_t Segment;    // M
    uint64_t Allocation; // A
    uint64_t Capacity;
    // At most KX_MAX_PROTECT_LEVEL, even where the allocation was grown for a larger count.
    uint32_t Protect;
    uint32_t RaidClass;
};

// The creation rules over a transform request (texts under the caller's name); 1 or 7.
uint32_t KX_MigrateRules(const char* name, const KX_TRANSFORM_REQUEST* request,
                         const KX_CORE_LOGICAL_DEVICE* source, bool sizing, KX_MIGRATE_SHAPE* shape)
{
    const uint32_t spans = request->first_count;
    const uint32_t members = request->second_count;
    const uint32_t automatic = request->RequestFlags & KX_TRANSFORM_REQUEST_AUTO_PROTECT;
    const uint32_t level = request->Level;
    // The requested level is tested only when the choice is not automatic; with the automatic flag
    // set, an out-of-range value in the request does not refuse it.
    if (request->ProtectLevel > KX_MAX_PROTECT_LEVEL && automatic == 0) {
        KX_Trace("%s: Error, invalid protect level %d\n", name, KX_MAX_PROTECT_LEVEL);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // Both counts are divisors or factors below, so zero has to be refused before any segment is
    // worked out.
    if (spans == 0 || members == 0) {
        KX_Trace("%s: Error, first_count = %d, second_count = %d\n", name, spans, members);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // Member (i, j) is entry i x second_count + j: the request must hold every one of them,
    // and the geometry must be one a device can have before anything is allocated for it.
    if (spans > KX_MAX_SPANS || members > KX_MAX_MEMBERS ||
        static_cast<uint64_t>(spans) * members > request->MemberCount) {
        KX_Trace("%s: Error, %d members for %d x %d\n", name, request->MemberCount, spans, members);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // A volume strings its members one after another, so it is described as many spans of one
    // member each.
    if ((level == KX_LEVEL_VOLUME && members != 1) || level == KX_LEVEL_LEGACY) {
        KX_Trace("%s: unknown base_type\n", name);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // The source decides the sector size for every figure in the shape, and the target later takes
    // over the same SectorIs4K.
    shape->Mib = source->SectorIs4K != 0 ? KX_MIB_4K : KX_MIB_512;
    shape->Reserve = KX_RESERVE_MIB * shape->Mib;
    const uint64_t size = request->SizeMiB;
    uint64_t segment = 0;
    switch (level) {
    case KX_LEVEL_VOLUME:
        break;
    case KX_LEVEL_PARITY:
        if (members > KX_MAX_SET_MEMBERS) {
            KX_Trace("%s: Error, raid5 set greater than %d elements\n", name, KX_MAX_SET_MEMBERS);
            return KX_STATUS_INVALID_PARAMETER;
        }
        if (members < KX_MIN_PARITY_MEMBERS) {
            KX_Trace("%s: Error, second_count = %d, less than raid5 minimum element %d\n", name,
                     members, KX_MIN_PARITY_MEMBERS);
            return KX_STATUS_INVALID_PARAMETER;
        }
        // Rounded up, so that the data members together hold at least what was asked. For 1000 MiB
        // on one span of four members: (1000 + 3 - 1) / 3 = 334 MiB each, 1002 MiB in all. The
        // member minimum is tested first because members - 1 is a divisor.
        segment = (size + static_cast<uint64_t>(spans) * (members - 1) - 1) /
                  (static_cast<uint64_t>(spans) * (members - 1));
        break;
    case KX_LEVEL_MIRROR:
        // The mirror level with one member per span is a stripe, and a stripe needs at least two
        // spans.
        if (spans == 1 && members == 1) {
            KX_Trace("%s: Error, raid0 set with only 1 element\n", name);
            return KX_STATUS_INVALID_PARAMETER;
        }
        if (members > KX_MAX_SET_MEMBERS) {
            KX_Trace("%s: Error, raid1 set greater than %d elements\n", name, KX_MAX_SET_MEMBERS);
            return KX_STATUS_INVALID_PARAMETER;
        }
        // Each span carries one share of the data however many copies it keeps, so only the spans
        // divide the size: 1000 MiB over three spans gives (1000 + 2) / 3 = 334.
        segment = (size + spans - 1) / spans;
        break;
    default:
        KX_Trace("%s: unknown base_type\n", name);
        return KX_STATUS_INVALID_PARAMETER;
    }
    shape->RaidClass = KX_GetRaidClass(level, members);
    if (shape->RaidClass == 0) {
        KX_Trace("%s: unknown base_type\n", name);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // A size question stops here, since its size is what is being looked for. Only Mib, Reserve
    // and RaidClass are filled in by now; the caller must not read the other fields as results.
    if (sizing) {
        return KX_STATUS_SUCCESS;
    }
    // Zero stands for "no protect level", and the allocation then falls back to the plain segment.
    uint64_t grown = 0;
    shape->Protect = 0;
    // These limits have to match those in KX_ComputeSegmentLimit. If they drift apart, the size
    // query offers a capacity that the build then cannot fit, or leaves space unused.
    const bool parityProtect = level == KX_LEVEL_PARITY && members >= 4;
    const bool mirrorProtect = level == KX_LEVEL_MIRROR && spans >= 3;
    if ((parityProtect || mirrorProtect) && segment != 0) {
        const uint32_t units = KX_MinMembers(level, spans, members);
        const uint32_t q =
            KX_MaxMembers(level, automatic, spans, members, units, request->ProtectLevel);
        if (units != 0 && q != 0) {
            // The segment stays what the user's data needs, while the grown figure adds the room
            // for the protect level. KX_ComputeSegmentLimit goes the opposite way with
            // KX_ShrinkCapacity, using the same q and units.
            grown = KX_GrowCapacity(q, units, segment);
            shape->Protect = q > KX_MAX_PROTECT_LEVEL ? KX_MAX_PROTECT_LEVEL : q;
        }
    }
    const bool setLevel = level == KX_LEVEL_PARITY || level == KX_LEVEL_MIRROR;
    // A zero size shows up as a zero segment, as (0 + 3 - 1) / 3 is 0. The size is bounded as well
    // as the segment because many data members can bring the segment of a huge size under the
    // limit.
    if ((setLevel && segment == 0) || (!setLevel && size == 0) || segment > KX_MAX_SEGMENT_MIB ||
        size > KX_MAX_SEGMENT_MIB || grown > KX_MAX_SEGMENT_MIB) {
        KX_Trace("%s: Error - segment size less than 1 M\n", name);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // From here on the figures are sectors. A 334 MiB segment on 512-byte sectors is 334 x 2048 =
    // 684032, and without a protect level the allocation is 684032 + 20480 = 704512.
    shape->Segment = segment * shape->Mib;
    shape->Allocation = (grown != 0 ? grown * shape->Mib : shape->Segment) + shape->Reserve;
    // A volume's size is MiB like every other: its capacity is that many MiB of sectors.
    if (level == KX_LEVEL_VOLUME) {
        // For a volume this is the need of the whole array plus one reserve, not the need of each
        // member. KX_PlaceTarget works it off span by span.
        shape->Allocation = size * shape->Mib + shape->Reserve;
        shape->Capacity = size * shape->Mib;
    } else {
        // Worked out from the rounded segment, so it can be somewhat larger than the size in the
        // request.
        shape->Capacity =
            static_cast<uint64_t>(KX_DataColumnsPerSpan(level, members)) * shape->Segment * spans;
    }
    return KX_STATUS_SUCCESS;
}

// Duplicates (44) and new members in the SMART-error state (76).
uint32_t KX_MigrateMemberRules(const char* name, const KX_TRANSFORM_REQUEST* request,
                               const KX_CORE_LOGICAL_DEVICE* source)
{
    // The product is within the member list only because KX_MigrateRules has compared it with
    // MemberCount; both callers run those rules first.
    const uint32_t count = request->first_count * request->second_count;
    // Finding space reserves nothing, so two elements on one disk would be handed the same extent.
    // Refusing duplicates here is what keeps that from happening.
    if (KX_RequestHasDuplicateMember(request->Members, count)) {
        KX_Trace("%s: Error - Duplicate devices\n", name);
        return KX_STATUS_DUPLICATE_DEVICE;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const KX_CORE_PHYSICAL_DEVICE* disk =
            KX_FindPhysicalDeviceById(request->Members[i].DeviceID);
        // A failing disk that already belongs to the source may stay, but none may be brought in.
        // An id that finds no disk passes this loop and is refused when the target's elements are
        // filled.
        if (disk != nullptr && disk->State == KX_PD_STATE_SMART_ERROR &&
            !KX_IsMemberOfLogicalDevice(source, &request->Members[i])) {
            KX_Trace("%s: Error - devices have smart error\n", name);
            return KX_STATUS_SMART_ERROR;
        }
    }
    return KX_STATUS_SUCCESS;
}

// The target (or sizing record) with the requested geometry and its members entered; each
// member must be an online or SMART-error disk of this system's (42, 55). Null with the status.
KX_CORE_LOGICAL_DEVICE* KX_AllocMigrateTarget(const char* initText,
                                              const KX_TRANSFORM_REQUEST* request,
                                              const KX_CORE_LOGICAL_DEVICE* source,
                                              uint32_t raidClass, uint32_t* status)
{
    // The caller owns the record from here and must free it or link it to the source. Room for at
    // least one parent is requested even if the source has none, and the spare list gets as many
    // places as the source has spares.
    KX_CORE_LOGICAL_DEVICE* target = KX_AllocLogicalDevice(
        request->first_count, request->second_count,
        source->ParentCount != 0 ? source->ParentCount : 1, source->SpareCount);
    if (target == nullptr) {
        *status = KX_STATUS_NO_MEMORY;
        return nullptr;
    }
    for (uint32_t span = 0; span < request->first_count; ++span) {
        for (uint32_t column = 0; column < request->second_count; ++column) {
            // Members are listed span by span: with four members per span, span 1 column 2 is
            // entry 6.
            const KX_CORE_DEVICE_ID* member =
                &request->Members[span * request->second_count + column];
            const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(member->DeviceID);
            // The handle words must name the same disk as the id, or extents measured on one
            // disk would be used on another.
            if (member->DeviceID == 0 || disk == nullptr || !KX_SameHandle(disk->Id, *member) ||
                (disk->State != KX_PD_STATE_ONLINE && disk->State != KX_PD_STATE_SMART_ERROR)) {
                KX_Trace("KX_CreateTransformRaidArray: Error - Invalid or missing device: Handle "
                         "%d, Device ID = % I64 x\n",
                         member->DeviceHandle.Internal, member->DeviceID);
                KX_FreeLogicalDevice(target);
                *status = KX_STATUS_DEVICE_OFFLINE;
                return nullptr;
            }
            if (disk->Type != KX_PD_TYPE_INITIALIZE) {
                // The text is the caller's format string and must take the handle and then the
                // 64-bit id.
                KX_Trace(initText, member->DeviceHandle.Internal, member->DeviceID);
                KX_FreeLogicalDevice(target);
                *status = KX_STATUS_NOT_INITIALIZED;
                return nullptr;
            }
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(target, span, column);
            // The whole id is taken from the request, then its Reserved word is cleared so that
            // whatever the requester left there does not enter the configuration.
            element->Disk = *member;
            element->Disk.Reserved = 0;
        }
    }
    target->base_type = request->Level;
    target->first_count = request->first_count;
    target->second_count = request->second_count;
    target->RaidClass = raidClass;
    target->ElementCount = request->first_count * request->second_count;
    target->SectorIs4K = source->SectorIs4K;
    target->State = KX_LD_STATE_NORMAL;
    *status = KX_STATUS_SUCCESS;
    return target;
}

// A refused build or a size question leaves no sharing mark on the source: the transform
// engine would read a stale one as a disk the next task shares.
void KX_ClearSourceMarks(KX_CORE_LOGICAL_DEVICE* source)
{
    for (uint32_t span = 0; span < source->first_count; ++span) {
        for (uint32_t column = 0; column < source->second_count; ++column) {
            KX_Element(source, span, column)->Flags &= ~KX_ELEMENT_MARK_SHARED;
        }
    }
}

// The way out for every failure after the target exists: it frees the target, clears the source's
// marks and hands the status back for the caller to return. It may be used only while the target
// is not yet the source's Partner, or the source would be left pointing at freed memory.
uint32_t KX_RefuseTarget(KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                         uint32_t status)
{
    if (target != nullptr) {
        KX_FreeLogicalDevice(target);
    }
    KX_ClearSourceMarks(source);
    return status;
}

KX_CORE_LOGICAL_DEVICE* KX_MigrateSource(const KX_TRANSFORM_REQUEST* request)
{
    KX_CORE_LOGICAL_DEVICE* source = KX_LogicalDevices[request->Device.Internal & 0xFF];
    // The 64-bit id must match as well as the slot, so a request prepared for an array that has
    // since been replaced in the same slot finds nothing.
    if (request->Device.Internal == 0 || request->Device.Internal >= KX_LOGICAL_DEVICE_SLOTS ||
        source == nullptr || source->Id.DeviceID != request->DeviceId) {
        return nullptr;
    }
    return source;
}

// Tells KX_CopyElementState whether source members can be matched to the members of a volume. Only
// a volume target gets a non-zero answer, and only from a volume whose members it contains or from
// a mirror whose members match.
uint32_t KX_Correspondence(const KX_CORE_LOGICAL_DEVICE* source,
                           const KX_CORE_LOGICAL_DEVICE* target)
{
    if (target->base_type != KX_LEVEL_VOLUME) {
        return 0;
    }
    if (source->base_type == KX_LEVEL_VOLUME) {
        return KX_MembersContained(source, target);
    }
    return source->base_type == KX_LEVEL_MIRROR ? KX_MirrorMembersMatch(source, target) : 0;
}

// With a single span every member holds a full copy of the array, so one member alone can become
// the start of a volume.
bool KX_IsOneSpanMirror(const KX_CORE_LOGICAL_DEVICE* device)
{
    return KX_IsRaid1(device) && device->first_count == 1 && device->second_count > 1;
}

// Step 7 of the build: the map marks of the retained elements and their counts.
struct KX_MAP_COUNTS {
    uint32_t X; // aligned
    uint32_t K; // same start with a like mapping
    uint32_t V; // volume target: retained data starts below the new capacity
};

// Compares old and new placement of each retained element at the sample points of a transform map,
// sets marks on the element and counts them. It needs the element state from KX_CopyElementState,
// and its counts choose the kind of migration before KX_PlaceTarget runs, which wipes the marks
// again from elements that must move.
KX_MAP_COUNTS KX_MarkRetained(const KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                              uint64_t capacity)
{
    KX_MAP_COUNTS counts = {0, 0, 0};
    const bool volumeTarget = target->base_type == KX_LEVEL_VOLUME;
    bool mirrorAny = false;
    for (uint32_t span = 0; span < target->first_count; ++span) {
        for (uint32_t column = 0; column < target->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(target, span, column);
            // An element on a disk new to the array, or one without an extent taken over from the
            // source, has no old placement to compare.
            if ((e->Flags & KX_ELEMENT_MARK_SHARED) == 0 ||
                (e->Flags & (KX_ELEMENT_MARK_EXTENT_HELD | KX_ELEMENT_MARK_EXTENT_SHORT)) == 0) {
                continue;
            }
            KX_TRANSFORM_MAP map;
            KX_InitTransformMap(&map, e, source, target);
            const bool allowed = KX_IsTransformTypeAllowed(&map) != 0;
            // Each flag starts true and is cleared by the first sample point that fails it, so a
            // flag still set after the loop held at every point.
            bool inside = true, selfPoints = true, destIsSource = true, sameExtent = true;
            bool mapped = true;
            for (uint32_t i = 0; i < KX_TRANSFORM_MAP_POINTS; ++i) {
                inside = inside && map.SourceInDest[i] && map.DestInSource[i];
                selfPoints = selfPoints && map.SourcePointAsSource[i] == map.SourcePointAsDest[i] &&
                             map.DestPointAsDest[i] == map.DestPointAsSource[i];
                destIsSource = destIsSource && map.DestPointAsDest[i] == map.SourcePointAsSource[i];
                sameExtent =
                    sameExtent && map.SourceInDest[i] && map.SourcePoint[i] == map.DestPoint[i];
                // The order of the tests counts: the mapper is asked only about points known to
                // lie inside the destination.
                mapped =
                    mapped && map.SourceInDest[i] &&
                    KX_CallTransformMapper(&map, map.SourcePoint[i]) == map.SourcePointAsSource[i];
            }
            const KX_CORE_LOGICAL_ELEMENT& s = map.SourceElement;
            const bool usable = s.Disk.DeviceHandle.Internal != 0 && s.Disk.DeviceID != 0 &&
                                (s.Flags & KX_ELEMENT_STATES_NOT_ALIGNED) == 0;
            // The strictest result: all points lie in both extents, both mappings agree on them,
            // and the source element is present and in none of the excluded states. An element
            // that passes needs no data moved.
            if (inside && selfPoints && allowed && destIsSource &&
                KX_TransformMapAligned(&map) != 0 && usable) {
                e->Flags |= KX_MARK_ALIGNED;
                counts.X += 1;
            }
            if (allowed && destIsSource) {
                e->Flags |= KX_MARK_SAME_PLACEMENT;
            }
            if (allowed && sameExtent) {
                e->Flags |= KX_MARK_SAME_EXTENT;
            }
            // Weaker than aligned. Only the first point must fall on the same place on the disk
            // and in the array, while the mapping of source points has to hold for all of them.
            // This fits an element whose beginning stays and whose end changes.
            if (mapped && map.DestInSource[0] &&
                map.SourcePointAsSource[0] == map.DestPointAsSource[0] &&
                map.SourcePointAsSource[0] == map.DestPointAsDest[0] &&
                map.DestPoint[0] == map.SourcePoint[0] && allowed) {
                e->Flags |= KX_MARK_SAME_START;
                counts.K += 1;
            }
            // Asks where in the new volume this element's data begins. An element that begins at
            // or past the new capacity holds nothing the volume needs and is not counted.
            if (volumeTarget && KX_CallTransformMapper(&map, e->DataStart) < capacity) {
                if (source->base_type == KX_LEVEL_VOLUME) {
                    counts.V += 1;
                } else if (KX_IsOneSpanMirror(source)) {
                    mirrorAny = true;
                }
            }
        }
    }
    // The members of a mirror are copies of the same data, so however many qualify they stand for
    // one volume element.
    if (mirrorAny) {
        counts.V = 1;
    }
    return counts;
}

// Step 9: every element placed, span by span. C counts retained extents kept, G grown in place.
struct KX_PLACEMENT {
    // Used, Total and FirstUsedRetained are filled for volumes only. Total is the sum of data
    // sectors, which the caller compares with the capacity.
    uint32_t Status;
    uint32_t C;
    uint32_t G;
    uint32_t Used;
    uint64_t Total;
    bool FirstUsedRetained;
};

// Decides for each element whether its extent is kept, grown at its end, or replaced by a new one.
// Without mapCase every element is replaced. The free list is rebuilt from the configured arrays
// on each request, and the target is not yet among them, so a second pass over the same target
// finds the same space as the first.
KX_PLACEMENT KX_PlaceTarget(const KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                            const KX_MIGRATE_SHAPE& shape, const KX_MIGRATE_FIELDS& f, bool mapCase,
                            uint32_t startMode)
{
    KX_PLACEMENT p = {KX_STATUS_SUCCESS, 0, 0, 0, 0, false};
    const bool volume = target->base_type == KX_LEVEL_VOLUME;
    // For a set level this stays constant, as every member needs the same extent. For a volume it
    // is what remains to be placed, including one reserve.
    uint64_t allocation = shape.Allocation;
    const uint64_t limit = (source->SectorIs4K != 0 ? KX_UNIT_SECTORS_4K : KX_UNIT_SECTORS_512) *
                           KX_DataMembers(target);
    // The status is tested here too because the break further down leaves only the column loop.
    for (uint32_t span = 0; span < target->first_count && p.Status == KX_STATUS_SUCCESS; ++span) {
        for (uint32_t column = 0; column < target->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(target, span, column);
            if (allocation == 0) {
                continue; // a volume already complete
            }
            const bool retained =
                mapCase && (e->Flags & KX_ELEMENT_MARK_SHARED) != 0 &&
                (e->Flags & (KX_ELEMENT_MARK_EXTENT_HELD | KX_ELEMENT_MARK_EXTENT_SHORT)) != 0;
            bool fresh = !retained;
            if (retained) {
                KX_TRANSFORM_MAP map;
                KX_InitTransformMap(&map, e, source, target);
                uint64_t d = 0;
                // C[0] selects which shift matters: how far the map runs ahead when it is 1, how
                // far it lags otherwise.
                if (f.C[0] == 1 && KX_TransformMapAhead(&map) != 0) {
                    d = KX_TransformMapMaxLead(&map);
                } else if (f.C[0] != 1 && KX_TransformMapBehind(&map) != 0) {
                    d = KX_TransformMapMaxLag(&map);
                }
                // The old extent is given up when the shift exceeds one unit per data member, or
                // when there is a shift at all and C[5] is 0.
                if (d > limit || (d != 0 && f.C[5] == 0)) {
                    fresh = true;
                } else if ((e->Flags & KX_ELEMENT_MARK_EXTENT_HELD) != 0) {
                    p.C += 1;
                } else {
                    // The old extent is too short, so it can stay only if it can be extended where
                    // it lies.
                    const KX_CORE_LOGICAL_ELEMENT* s = KX_FindElement(source, &e->Disk);
                    KX_EXTENT growth = {0, 0};
                    if (s != nullptr && allocation > s->ExtentSectors) {
                        const uint64_t end = s->ExtentStart + s->ExtentSectors;
                        // The free space must begin exactly where the old extent ends and cover
                        // the whole shortfall. If 704512 sectors are needed and the old extent has
                        // 500000, the next 204512 must be free.
                        growth =
                            KX_AllocExtentAtSized(&e->Disk, end, allocation - s->ExtentSectors);
                        // A volume made from another level can also take a smaller piece, as the
                        // rest can go to later members. KX_AllocExtentAt then gives all that is
                        // free behind the extent, cut to whole MiB.
                        if (growth.Sectors == 0 && volume && source->base_type != KX_LEVEL_VOLUME) {
                            growth = KX_AllocExtentAt(&e->Disk, end);
                        }
                    }
                    if (s != nullptr && growth.Sectors != 0) {
                        p.G += 1;
                        e->ExtentStart = s->ExtentStart;
                        e->ExtentSectors = s->ExtentSectors + growth.Sectors;
                        e->DataStart =
                            e->ExtentStart +
                            (f.C[4] == KX_START_MODE_SHORT_HEAD ? shape.Mib : shape.Reserve);
                        // A volume's data is the extent less the full reserve, even where the
                        // short head puts the data start at 1 MiB; KX_AllocElementExtent uses the
                        // same rule for new extents.
                        e->DataSectors = volume ? e->ExtentSectors - shape.Reserve : shape.Segment;
                    } else if (volume && source->base_type != KX_LEVEL_VOLUME && s != nullptr) {
                        // Nothing is free behind the extent, but a volume can use it at its old
                        // size and continue on the next member, so it counts as kept.
                        e->ExtentStart = s->ExtentStart;
                        e->ExtentSectors = s->ExtentSectors;
                        e->DataStart = s->DataStart;
                        e->DataSectors = s->DataSectors;
                        p.C += 1;
                    } else {
                        fresh = true;
                    }
                }
            }
            if (fresh) {
                // Cleared before the search, so that a volume member without space is left with a
                // zero extent; KX_CompactTarget recognises unused members by that.
                e->Flags &= ~KX_MIGRATE_MARKS;
                e->ExtentStart = e->ExtentSectors = e->DataStart = e->DataSectors = 0;
                KX_EXTENT extent;
                // A copy, because KX_AllocElementExtent writes the element, its Disk included,
                // while it reads the id.
                const KX_CORE_DEVICE_ID disk = e->Disk;
                KX_AllocElementExtent(&extent, &disk, e, allocation, shape.Segment, startMode,
                                      target->base_type);
                // A volume can skip a full disk and try the next one. A set cannot do without one
                // of its members, so there the whole placement fails.
                if (extent.Sectors == 0) {
                    if (volume) {
                        continue;
                    }
                    p.Status = KX_STATUS_NO_SPACE;
                    break;
                }
            }
            if (volume && e->ExtentSectors != 0) {
                if (p.Used == 0) {
                    p.FirstUsedRetained = !fresh;
                }
                p.Used += 1;
                p.Total += e->DataSectors;
                // Each further extent costs a reserve of its own, so one is added back. To place
                // 1000 MiB the need starts at 1010; a 400 MiB extent holds 390, leaving 1010 + 10
                // - 400 = 620, which is the missing 610 plus a reserve. An extent that covers the
                // need ends the search with 0.
                allocation = e->ExtentSectors < allocation
                                 ? allocation + shape.Reserve - e->ExtentSectors
                                 : 0;
            }
        }
    }
    return p;
}

// A volume that used fewer members than it has spans becomes one span per used member.
KX_CORE_LOGICAL_DEVICE* KX_CompactTarget(KX_CORE_LOGICAL_DEVICE* target, uint32_t used)
{
    // If this fails the old target is untouched and still the caller's to free; on success the old
    // one is gone and only the returned record may be used.
    KX_CORE_LOGICAL_DEVICE* compact =
        KX_AllocLogicalDevice(used, 1, target->ParentCapacity, target->SpareCapacity);
    if (compact == nullptr) {
        return nullptr;
    }
    KX_CopyLogicalDevice(compact, target);
    compact->SectorIs4K = target->SectorIs4K;
    uint32_t next = 0;
    // Used members keep their order, since the order of the spans is the order of the volume's
    // data.
    for (uint32_t span = 0; span < target->first_count && next < used; ++span) {
        const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(target, span, 0);
        if (element->ExtentSectors != 0) {
            *KX_Element(compact, next++, 0) = *element;
        }
    }
    // Set after the copy, so that the record describes the spans it really has, whatever counts
    // the copy brought along.
    compact->first_count = used;
    compact->ElementCount = used;
    KX_FreeLogicalDevice(target);
    return compact;
}

// Step 13: the target takes everything it is as the source's next shape.
void KX_FillTarget(KX_CORE_LOGICAL_DEVICE* target, const KX_CORE_LOGICAL_DEVICE* source,
                   const KX_TRANSFORM_REQUEST* request, const KX_MIGRATE_SHAPE& shape,
                   uint32_t priority, uint32_t preferred)
{
    target->Capacity = shape.Capacity;
    target->ElementCount = target->first_count * target->second_count;
    target->base_type = request->Level;
    target->CreationGeneration = KX_ConfigGeneration;
    target->Id = source->Id;
    target->RaidClass = shape.RaidClass;
    target->PreferredElement = preferred;
    target->State = KX_LD_STATE_NORMAL;
    target->Priority = priority;
    target->UpdateMarks = KX_UPDATE_MARK_SELECTED;
    target->SectorIs4K = source->SectorIs4K;
    std::memcpy(target->Label, source->Label, sizeof(target->Label));
    // Parents beyond the room the target was allocated with are dropped rather than written past
    // its list.
    target->ParentCount =
        source->ParentCount < target->ParentCapacity ? source->ParentCount : target->ParentCapacity;
    for (uint32_t i = 0; i < target->ParentCount; ++i) {
        target->Parents[i] = source->Parents[i];
    }
    target->CachePolicy = source->CachePolicy;
    // The source's bitmap describes the old layout. The target starts with none, its valid option
    // off, and gets one sized for its own capacity below if its class is redundant.
    target->Options = source->Options & ~KX_OPTION_BITMAP_VALID;
    target->Bitmap = nullptr;
    target->BitmapBytes = 0;
    target->BitmapRegionSectors = 0;
    target->DistributedSpares = shape.Protect;
    if (KX_IsRedundantClass(target) && target->RaidClass != KX_RAID_CLASS_NONE &&
        !KX_IsRaid0(target)) {
        KX_SetupLogicalBitmap(target, target->Capacity);
    }
    target->SpareCount = 0;
    // A spare that the migration has turned into a member must not stay on the spare list, or it
    // could be used a second time. Empty entries are left out as well.
    for (uint32_t i = 0; i < source->SpareCount && target->SpareCount < target->SpareCapacity;
         ++i) {
        if (source->Spares[i].DeviceID != 0 &&
            !KX_IsMemberOfLogicalDevice(target, &source->Spares[i])) {
            target->Spares[target->SpareCount++] = source->Spares[i];
        }
    }
}

} // namespace

// Finds the largest size by building a throwaway target and measuring the space of its members. It
// tests the same rules as the build, so a geometry or member refused there for those reasons is
// refused here with the same status. Nothing of the trial stays on the source.
uint32_t KX_CalculateTransformMaxSize(void* requestRecord, void* reply)
{
    const char* name = "KX_CalculateTransformMaxSize";
    KX_TRANSFORM_REQUEST* request = static_cast<KX_TRANSFORM_REQUEST*>(requestRecord);
    KX_TRANSFORM_QUERY_ANSWER* answer = static_cast<KX_TRANSFORM_QUERY_ANSWER*>(reply);
    // Set first, so that every refusal below answers with a size of 0.
    answer->SizeMiB = 0;
    KX_CORE_LOGICAL_DEVICE* source = KX_MigrateSource(request);
    if (source == nullptr) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    const uint64_t mib = source->SectorIs4K != 0 ? KX_MIB_4K : KX_MIB_512;
    const uint64_t reserve = KX_RESERVE_MIB * mib;
    // The source's present size is the starting answer. It survives only for a volume that can
    // keep its members but has too little free space to gain anything.
    uint64_t size = source->Capacity / mib;
    KX_MIGRATE_SHAPE shape{};
    uint32_t status = KX_MigrateRules(name, request, source, true, &shape);
    if (status == KX_STATUS_SUCCESS) {
        status = KX_MigrateMemberRules(name, request, source);
    }
    if (status != KX_STATUS_SUCCESS) {
        return status;
    }
    KX_CORE_LOGICAL_DEVICE* sizing = KX_AllocMigrateTarget(
        "KX_CreateTransformRaidArray: Error - Device not initialized: Handle %d, Device ID = % "
        "I64 x\n",
        request, source, shape.RaidClass, &status);
    if (sizing == nullptr) {
        return status;
    }
    const uint32_t level = request->Level;
    const uint32_t spans = request->first_count;
    const uint32_t members = request->second_count;
    // How many segments of data the array holds: two spans of four parity members give (4 - 1) x 2
    // = 6, a mirror one per span. A volume is sized by its free space as a whole.
    const uint32_t u = level == KX_LEVEL_PARITY   ? (members - 1) * spans
                       : level == KX_LEVEL_MIRROR ? spans
                       : level == KX_LEVEL_VOLUME ? 1
                                                  : members * spans;
    // The comparison of members has to precede the measurement, which looks at the shared marks of
    // the trial record's elements.
    const bool shared = KX_SharesMembers(source, sizing);
    KX_ELEMENT_SPACE space;
    KX_MeasureElementSpace(source, sizing, request->Members, request->MemberCount, &space, spans,
                           members, level);
    bool fresh = !shared;
    // A trial layout with the smallest extent a member could have. If the map of one shared
    // element then runs too far ahead, as it would in KX_PlaceTarget, the old extents cannot be
    // counted on and the size is taken from new space alone.
    if (shared && space.ChosenMin > reserve) {
        KX_CopyElementState(source, sizing, space.ChosenMin, space.ChosenMin - reserve, 1,
                            KX_Correspondence(source, sizing), KX_ElementLayoutKind(source));
        sizing->Capacity = (space.ChosenMin - reserve) * u;
        const uint64_t limit =
            (source->SectorIs4K != 0 ? KX_UNIT_SECTORS_4K : KX_UNIT_SECTORS_512) *
            KX_DataMembers(sizing);
        for (uint32_t span = 0; span < spans; ++span) {
            for (uint32_t column = 0; column < members; ++column) {
                KX_CORE_LOGICAL_ELEMENT* e = KX_Element(sizing, span, column);
                if ((e->Flags & KX_ELEMENT_MARK_SHARED) == 0) {
                    continue;
                }
                KX_TRANSFORM_MAP map;
                KX_InitTransformMap(&map, e, source, sizing);
                if (KX_TransformMapAhead(&map) != 0 && KX_TransformMapMaxLead(&map) > limit) {
                    fresh = true;
                }
            }
        }
    }
    if ((KX_TransformCapabilities(source, sizing) & 0xF000) == KX_SHARING_NONE) {
        fresh = true;
    }
    uint64_t g = 0;
    // Picks the larger of the two minimums, or the one for new extents if nothing can be kept. The
    // smallest member sets the size for all of them.
    const uint64_t base =
        fresh || space.GrowMin < space.LargestMin ? space.LargestMin : space.GrowMin;
    // The reserve comes off before rounding down to MiB: a base of 2068480 sectors of 512 bytes
    // gives (2068480 - 20480) / 2048 = 1000.
    g = base > reserve ? (base - reserve) / mib : 0;
    if (level == KX_LEVEL_VOLUME) {
        uint64_t free = space.VolumeFree;
        if (!fresh && space.VolumeFreeRetained > free) {
            free = space.VolumeFreeRetained;
        }
        if (free > reserve) {
            // The reserve of each member was already taken off while summing, so it is not
            // subtracted again here.
            size = free / mib;
        } else if (fresh) {
            size = 0;
        }
    } else {
        // The protect level takes its share from each member's space before the data segments are
        // added up. Three parity members have none: 1000 MiB of space each gives 2 x 1000 = 2000.
        size = g != 0 ? u * KX_ComputeSegmentLimit(level, spans, members,
                                                   request->RequestFlags &
                                                       KX_TRANSFORM_REQUEST_AUTO_PROTECT,
                                                   request->ProtectLevel, g)
                      : 0;
    }
    // The request record is changed too, not just the answer, so a caller that reuses it carries
    // this size on.
    request->SizeMiB = size;
    answer->Level = level;
    answer->SizeMiB = size;
    answer->Spans = spans;
    answer->MembersPerSpan = members;
    // Used here to clean up after success: the trial record is freed and the source's marks are
    // cleared.
    KX_RefuseTarget(source, sizing, KX_STATUS_SUCCESS);
    return KX_STATUS_SUCCESS;
}

// Builds the target in stages: check the request, enter the members, choose the transform fields
// from what source and target share, place the extents, then fill in the rest. Only after the last
// possible refusal is the target linked to the source and the transform task set up, so each
// earlier stage can still back out through KX_RefuseTarget.
uint32_t KX_CreateTransformRaidArray(void* requestRecord)
{
    const char* name = "KX_CreateTransformRaidArray";
    KX_TRANSFORM_REQUEST* request = static_cast<KX_TRANSFORM_REQUEST*>(requestRecord);
    KX_CORE_LOGICAL_DEVICE* source = KX_MigrateSource(request);
    if (source == nullptr) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    // A priority outside 1 to 99 is replaced by 1 rather than refused.
    const uint32_t priority =
        request->Priority >= 1 && request->Priority <= 99 ? request->Priority : 1;
    const uint32_t preferred = request->Level == KX_LEVEL_MIRROR && request->second_count > 1 &&
                                       request->PreferredElement <= request->second_count
                                   ? request->PreferredElement
                                   : 0;
    KX_MIGRATE_SHAPE shape{};
    uint32_t status = KX_MigrateRules(name, request, source, false, &shape);
    if (status != KX_STATUS_SUCCESS) {
        return status;
    }
    // Both are in sectors of the source's size. The check also ensures that the target's capacity
    // is not below the source's when the protected region is placed at the end further down.
    if (shape.Capacity < source->Capacity) {
        KX_Trace("KX_CreateTransformRaidArray: Error - Array size too small: % I64 x, old size % "
                 "I64 x\n",
                 shape.Capacity, source->Capacity);
        return KX_STATUS_INVALID_PARAMETER;
    }
    status = KX_MigrateMemberRules(name, request, source);
    if (status != KX_STATUS_SUCCESS) {
        return status;
    }
    KX_CORE_LOGICAL_DEVICE* target = KX_AllocMigrateTarget(
        "KX_CreateTransformRaidArray: Error - Device not initialize: Handle %d, Device ID = % "
        "I64 x\n",
        request, source, shape.RaidClass, &status);
    if (target == nullptr) {
        return status;
    }
    const bool volume = request->Level == KX_LEVEL_VOLUME;
    const uint32_t layout = KX_ElementLayoutKind(source);
    KX_MIGRATE_FIELDS f = {0, {0, 0, 0, 0, 0, 0}};
    bool mapCase = false;
    const bool shared = KX_SharesMembers(source, target);
    bool same = false;
    if (!shared) {
        KX_SetFields(&f, 0x200, KX_SHARING_NONE, KX_LAYOUT_HEAD_10MIB);
    } else if (source->base_type == KX_LEVEL_LEGACY) {
        return KX_RefuseTarget(source, target, KX_STATUS_INVALID_PARAMETER);
    } else {
        // Taken before KX_CopyElementState fills in the target's elements, so it judges the layout
        // as requested.
        same = KX_SameLayout(source, target) != 0;
        const uint32_t corresponding = KX_Correspondence(source, target);
        KX_CopyElementState(source, target, shape.Allocation, shape.Segment, 1, corresponding,
                            layout);
        if (same) {
            // Id and capacity are entered before the comparison, so that a field not yet filled
            // cannot pass for a real difference.
            target->Id.DeviceID = source->Id.DeviceID;
            target->Capacity = shape.Capacity;
            KX_SetFields(&f, 0x200, KX_SHARING_LAYOUT, layout);
            if (KX_CompareLogicalDevices(source, target) == KX_LD_COMPARE_SAME) {
                // The target was created in the normal state. A source also in that state has
                // nothing to gain from the task; one in another state goes on, with C[3] saying
                // that only the state differs.
                if (source->State == target->State) {
                    return KX_RefuseTarget(source, target, KX_STATUS_NO_CHANGE);
                }
                f.C[3] = KX_SHARING_STATE;
            }
        } else {
            const uint32_t caps = KX_TransformCapabilities(source, target);
            for (uint32_t i = 0; i < 6; ++i) {
                f.C[i] = caps & (0xFu << (4 * i));
            }
        }
        mapCase = f.C[3] != KX_SHARING_NONE;
    }
    if (mapCase) {
        const KX_MAP_COUNTS counts = KX_MarkRetained(source, target, shape.Capacity);
        const uint32_t es = source->ElementCount;
        const uint32_t et = target->ElementCount;
        // X equal to both element counts means every element of both arrays is aligned, so no data
        // moves. If X equals only the source's count, the target has further members; if only the
        // target's, the source has members the target does without.
        if (counts.X == es && counts.X == et) {
            target->Id.DeviceID = source->Id.DeviceID;
            target->Capacity = shape.Capacity;
            f.Kind = KX_KIND_IN_PLACE;
            if (KX_CompareLogicalDevices(source, target) == KX_LD_COMPARE_SAME &&
                source->State == target->State) {
                return KX_RefuseTarget(source, target, KX_STATUS_NO_CHANGE);
            }
            KX_SetFields(&f, 0x400, KX_SHARING_STATE, layout);
        } else if (counts.X == es) {
            f.Kind = KX_KIND_GROWS;
            KX_SetFields(&f, 0x200, KX_SHARING_STATE, layout);
        } else if (counts.X == et) {
            f.Kind = KX_KIND_SHRINKS;
            KX_SetFields(&f, 0x400, KX_SHARING_STATE, layout);
        }
        if (volume && (source->base_type == KX_LEVEL_VOLUME || KX_IsOneSpanMirror(source))) {
            if (counts.X == counts.V && counts.X != es && target->Capacity == source->Capacity) {
                f.Kind |= KX_KIND_SHRINKS;
                KX_SetFields(&f, 0x400, KX_SHARING_STATE, layout);
            } else if (counts.K == counts.V) {
                KX_SetFields(&f, 0x200, KX_SHARING_LAYOUT, layout);
                if (shape.Capacity > source->Capacity) {
                    f.Kind |= KX_KIND_GROWS;
                }
            }
        }
        // All source elements keep their start although no stricter case applied, so the array is
        // treated as growing.
        if (counts.K == es && f.Kind == 0) {
            f.Kind = KX_KIND_GROWS;
            if (!same) {
                KX_SetFields(&f, 0x200, KX_SHARING_LAYOUT, layout);
            }
        }
        // KX_SetFields writes 0x40 here, so another value can only come straight from
        // KX_TransformCapabilities. The element state is then copied again in the other mode
        // before placing.
        if (f.C[1] != 0x40) {
            KX_CopyElementState(source, target, shape.Allocation, shape.Segment, 0,
                                KX_Correspondence(source, target), layout);
        }
        KX_PLACEMENT p = KX_PlaceTarget(source, target, shape, f, true, f.C[4]);
        // If the first part of the volume had to move, the array no longer continues from its old
        // beginning.
        if (p.Status == KX_STATUS_SUCCESS && volume && p.Used != 0 && !p.FirstUsedRetained) {
            f.Kind &= ~KX_KIND_GROWS;
        }
        // A volume may mix kept and grown members as long as together they account for all with
        // the same start and the total is exactly the capacity.
        const bool volumeComplete = volume && p.C + p.G >= counts.K && p.Total == shape.Capacity;
        // With a shared layout, the members must be either all kept or all grown. With K = 4, four
        // kept pass; three kept and one grown match neither count, so the placement is done over.
        if (p.Status == KX_STATUS_SUCCESS && (f.Kind & (KX_KIND_IN_PLACE | KX_KIND_SHRINKS)) == 0 &&
            counts.K != 0 && counts.K != p.G && counts.K != p.C && f.C[3] == KX_SHARING_LAYOUT &&
            !volumeComplete) {
            // Nothing can stay where it is after all: every element moves to new space.
            f.Kind = 0;
            f.C[0] = 1;
            f.C[2] = 0x200;
            f.C[3] = KX_SHARING_NONE;
            f.C[4] = KX_LAYOUT_HEAD_10MIB;
            // With mapCase false each element is placed anew. The first pass reserved nothing, so
            // there is nothing to give back, and its status and counts are replaced as a whole.
            p = KX_PlaceTarget(source, target, shape, f, false, KX_LAYOUT_HEAD_10MIB);
        }
        status = p.Status;
        if (status == KX_STATUS_SUCCESS && shared && p.C == 0 && p.G == 0 &&
            (f.C[2] & 0x100) != 0) {
            f.C[2] = 0x200;
            f.C[5] = 0;
        }
        // KX_PlaceTarget skips volume members without space and still reports success, so a
        // shortfall shows only in the total.
        if (status == KX_STATUS_SUCCESS && volume && p.Total < shape.Capacity) {
            status = KX_STATUS_NO_SPACE;
        }
        if (status == KX_STATUS_SUCCESS && volume && p.Used < target->first_count) {
            KX_CORE_LOGICAL_DEVICE* compact = KX_CompactTarget(target, p.Used);
            if (compact == nullptr) {
                status = KX_STATUS_NO_MEMORY;
            } else {
                target = compact;
                // Brought in line with the compacted target, as unused members are no longer part
                // of it.
                request->MemberCount = p.Used;
            }
        }
    } else {
        // No data stays in place, so there is no map to consult and every member gets a new
        // extent.
        const KX_PLACEMENT p = KX_PlaceTarget(source, target, shape, f, false, f.C[4]);
        status = p.Status;
        if (status == KX_STATUS_SUCCESS && volume && p.Total < shape.Capacity) {
            status = KX_STATUS_NO_SPACE;
        }
        if (status == KX_STATUS_SUCCESS && volume && p.Used < target->first_count) {
            KX_CORE_LOGICAL_DEVICE* compact = KX_CompactTarget(target, p.Used);
            if (compact == nullptr) {
                status = KX_STATUS_NO_MEMORY;
            } else {
                target = compact;
                request->MemberCount = p.Used;
            }
        }
    }
    if (status != KX_STATUS_SUCCESS) {
        return KX_RefuseTarget(source, target, status);
    }
    KX_FillTarget(target, source, request, shape, priority, preferred);
    // The last test that can refuse. The statements after it change the source and have no way
    // back.
    if (!KX_IsGeometryValid(source) || !KX_IsGeometryValid(target)) {
        return KX_RefuseTarget(source, target, KX_STATUS_INVALID_PARAMETER);
    }
    source->Priority = priority;
    // Same kind and fields in both words, but the target's carries the new start layout and the
    // source's the old one.
    target->TransformFlags = KX_Word(f, f.C[4]);
    source->TransformFlags = KX_Word(f, layout);
    source->TaskKind = KX_TASK_TRANSFORM;
    const uint32_t w = KX_TaskRegionSectors(source, target);
    source->ProtectSectorCount = w;
    source->ProtectFirstSector = 0;
    // A task that runs backward begins at the end of the array, so its protected region lies there
    // too. With a capacity of 1000000 sectors and a region of 2048 it starts at 997952. The size
    // test keeps the subtraction from going below zero; a region as large as the array starts at
    // 0.
    if ((source->TransformFlags & KX_TRANSFORM_BACKWARD) != 0 && w < source->Capacity) {
        const bool oneMemberSets =
            (target->base_type == KX_LEVEL_PARITY || target->base_type == KX_LEVEL_MIRROR) &&
            target->second_count == 1;
        source->ProtectFirstSector =
            volume || oneMemberSets ? source->Capacity - w : target->Capacity - w;
    }
    source->TaskStatus = 0;
    // From here the target belongs to the source. Its extents now count as used when free space is
    // searched, since the partners of configured arrays are included.
    source->Partner = target;
    const uint32_t handle = source->Id.DeviceHandle.Internal;
    KX_SetLogicalDeviceRoutes(source);
    KX_RegisterLogicalDeviceRoutes(handle);
    source->SavedTaskKind = KX_TASK_TRANSFORM;
    target->SavedTaskKind = KX_TASK_TRANSFORM;
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_TRANSFORM_TARGET, handle, 0, 0, 0, 0, 0, 0, 0);
    return KX_STATUS_SUCCESS;
}
