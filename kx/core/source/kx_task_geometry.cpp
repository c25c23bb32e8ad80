// Geometry of a task: row sizes of the device and its partner, the region size and count,
// the first region and the chunk size of one sub-I/O; and the capacity rules of arrays with
// distributed spare space.
#include <cstring>

#include "kx_geometry.h"
#include "kx_runtime.h"
#include "kx_task.h"
#include "kx_task_log.h"

namespace {

// Stands for a region without bounds. A RegionSize of this value gives a RegionCount of 1, and a
// task flagged as moving no data gets it as its region size and protect count.
constexpr uint32_t KX_WHOLE = 0xFFFFFFFF;
// Runs of at least one sector each cover at most the volume's capacity; this bounds the walk
// over a damaged log's position all the same.
constexpr uint32_t KX_MAX_VOLUME_ZERO_STEPS = 1U << 24;

// 1 MiB, 256 KiB and 128 KiB in sectors.
uint32_t KX_MiB(uint32_t is4K)
{
    // 256 sectors of 4096 bytes and 2048 sectors of 512 bytes are both 1 MiB. The two helpers
    // below scale the same way, so limits stay equal in bytes whatever the sector size.
    return is4K != 0 ? 256 : 2048;
}

uint32_t KX_Q(uint32_t is4K)
{
    return is4K != 0 ? 64 : 512;
}

uint32_t KX_G(uint32_t is4K)
{
    return is4K != 0 ? 32 : 256;
}

uint32_t KX_Unit(const KX_CORE_LOGICAL_DEVICE* device)
{
    return static_cast<uint32_t>(KX_UnitSectors(device));
}

// Data members per span. A parity-family device of one member per span is plain striping: its
// one member holds data (members - 1 would make the row empty).
uint32_t KX_DataPerSpan(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->base_type == KX_LEVEL_PARITY && device->second_count > 1) {
        return device->second_count - 1;
    }
    // The further members of a mirror span hold copies, so they add no data to the row.
    return 1;
}

uint32_t KX_Spans(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->base_type == KX_LEVEL_VOLUME ? 1 : device->first_count;
}

// Data sectors of one row, with the row's own unit.
uint32_t KX_RowSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->base_type == KX_LEVEL_VOLUME) {
        return KX_Unit(device);
    }
    // Four parity members per span, two spans and a unit of 128 sectors give 3 * 2 * 128 = 768.
    // The result is used as a divisor, so the counts and the unit must not be zero.
    return KX_DataPerSpan(device) * device->first_count * KX_Unit(device);
}

// The smaller value is cut to 32 bits, so at least one of the two arguments has to fit in 32 bits
// for the result to be exact.
uint32_t KX_Min32(uint64_t a, uint64_t b)
{
    return static_cast<uint32_t>(a < b ? a : b);
}

bool KX_IsOneSpanMirror(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->base_type == KX_LEVEL_MIRROR && device->first_count == 1 &&
           device->second_count >= 2;
}

// The region length is held in the transform and in both devices. Changing it through this helper
// keeps the three copies equal; KX_SetRegionStart does the same for the start.
void KX_SetRegionSectors(KX_TRANSFORM_STRUCT* transform, KX_CORE_LOGICAL_DEVICE* device,
                         KX_CORE_LOGICAL_DEVICE* partner, uint32_t sectors)
{
    transform->ProtectRegionSectorCount = sectors;
    device->DrainRegionSectors = sectors;
    partner->DrainRegionSectors = sectors;
}

void KX_SetRegionStart(KX_TRANSFORM_STRUCT* transform, KX_CORE_LOGICAL_DEVICE* device,
                       KX_CORE_LOGICAL_DEVICE* partner, uint64_t start)
{
    transform->ProtectRegionStart = start;
    device->DrainRegionStart = start;
    partner->DrainRegionStart = start;
}

bool KX_IsCheckOrCreate(uint32_t kind)
{
    return kind == KX_TASK_CREATE || kind == KX_TASK_CHECK || kind == KX_TASK_CHECK_BITMAP;
}

// Chunk and region of the tasks that keep the layout (and of a parity Transform whose
// stripe is too wide for the chunk rules of its own).
void KX_InitRegionByKind(KX_TRANSFORM_STRUCT* transform, KX_CORE_LOGICAL_DEVICE* device,
                         KX_CORE_LOGICAL_DEVICE* partner, uint32_t regionSectors)
{
    const uint32_t is4K = device->SectorIs4K;
    const uint32_t kind = transform->Kind;
    const uint32_t unit = KX_Unit(partner);
    transform->ChunkSectors = KX_Q(is4K);
    // A region longer than the source is cut to its capacity first. The parity rounding below can
    // still raise it above that, which KX_InitProtectRegionWith corrects at its end.
    uint32_t region = KX_Min32(regionSectors, device->Capacity);
    if (KX_IsCheckOrCreate(kind)) {
        transform->WriteSectors = transform->ChunkSectors;
        const uint32_t members = partner->second_count;
        if (partner->RaidClass == KX_RAID_CLASS_PARITY) {
            transform->TargetMembers = members;
            transform->TargetCopies = members;
            transform->ChunkSectors = unit;
            transform->WriteSectors = unit;
            const uint32_t data = members > 2 ? members - 1 : 1;
            const uint32_t row = data * partner->first_count * unit;
            // Round down to whole parity rows, but keep at least one. With four members, one span
            // and unit 128 the row is 384 sectors, so a region of 2048 becomes 5 * 384 = 1920.
            region = region / row * row;
            if (region == 0) {
                region = row;
            }
        } else if (partner->RaidClass == KX_RAID_CLASS_MIRROR) {
            uint32_t k = 1;
            if (partner->first_count < 2) {
                const uint32_t perRow = members * unit;
                k = perRow != 0 ? KX_MiB(is4K) / perRow : 1;
                // With a single span, a chunk takes one or two units: two if both fit into 1 MiB
                // across all members, otherwise one. With several spans k stays 1.
                k = k < 1 ? 1 : (k > 2 ? 2 : k);
            }
            transform->TargetMembers = members;
            transform->TargetCopies = 1;
            transform->ChunkSectors = k * unit;
            transform->WriteSectors = k * unit;
        } else {
            transform->TargetMembers = members;
            transform->ChunkSectors = unit;
            transform->WriteSectors = unit;
        }
    }
    // This applies to every kind and comes last, so for a one-span mirror it replaces the chunk
    // and copy count chosen above.
    if (KX_IsOneSpanMirror(partner)) {
        const uint32_t members = partner->second_count;
        transform->TargetMembers = members;
        transform->TargetCopies = members;
        uint32_t chunk = KX_Q(is4K) / members;
        // The 256 KiB budget is shared among the members and rounded up to whole units. Three
        // members with unit 128 and 512-byte sectors give 512 / 3 = 170, which becomes 256.
        if (chunk % unit != 0) {
            chunk = (chunk / unit + 1) * unit;
        }
        // The 128 KiB cap follows the rounding, so for create and check tasks it wins over unit
        // alignment: a unit of 512 sectors still ends up with a chunk of 256.
        if (KX_IsCheckOrCreate(kind) && chunk > KX_G(is4K)) {
            chunk = KX_G(is4K);
        }
        transform->ChunkSectors = chunk;
        transform->WriteSectors = chunk;
    }
    KX_SetRegionSectors(transform, device, partner, region);
}

// A Transform or Restore onto a parity partner: chunks of whole parity rows.
void KX_InitParityTargetRegion(KX_TRANSFORM_STRUCT* transform, KX_CORE_LOGICAL_DEVICE* device,
                               KX_CORE_LOGICAL_DEVICE* partner, uint32_t regionSectors)
{
    const uint32_t mib = KX_MiB(device->SectorIs4K);
    const uint32_t unit = KX_Unit(partner);
    const uint32_t members = partner->second_count;
    // c is the data stripe of one span, or 0 with fewer than three members; w is the data row over
    // all spans. If w exceeds 1 MiB, the chunk falls back to one span's stripe, where that exists
    // and is below 1 MiB.
    const uint32_t c = members >= 3 ? (members - 1) * unit : 0;
    const uint32_t w = partner->first_count * (members > 1 ? members - 1 : 1) * unit;
    if (w > mib) {
        if (c == 0) {
            transform->ChunkSectors = mib;
            KX_SetRegionSectors(transform, device, partner, regionSectors);
        } else if (c >= mib) {
            KX_InitRegionByKind(transform, device, partner, regionSectors);
        } else {
            // With 512-byte sectors, five members, eight spans and unit 128, w is 4096 and c is
            // 512. The chunk becomes 512, and a region of 3000 sectors is cut to 5 * 512 = 2560.
            transform->ChunkSectors = c;
            KX_SetRegionSectors(transform, device, partner, regionSectors / c * c);
        }
        return;
    }
    // Take as many whole rows as fit into 1 MiB, so that parity can be computed from the chunk
    // alone. A row of 384 gives 5 * 384 = 1920 sectors.
    const uint32_t chunk = (mib / w > 1 ? mib / w : 1) * w;
    transform->ChunkSectors = chunk;
    if (regionSectors % chunk == 0) {
        KX_SetRegionSectors(transform, device, partner, regionSectors);
        return;
    }
    // Round down to whole chunks, with one chunk as the minimum: for a chunk of 1920, a region of
    // 6144 becomes 3 * 1920 = 5760.
    uint32_t region = (regionSectors / chunk > 1 ? regionSectors / chunk : 1) * chunk;
    region = KX_Min32(region, device->Capacity);
    KX_SetRegionSectors(transform, device, partner, region);
    // A backward task begins at the end of the target, so the resized region is moved to its last
    // sectors. The capacity test keeps the unsigned subtraction from wrapping. The device's own
    // protect fields are updated too, because they held the old start and length.
    if ((device->TransformFlags & KX_TRANSFORM_BACKWARD) != 0 && partner->Capacity >= region) {
        const uint64_t start = partner->Capacity - region;
        device->ProtectFirstSector = start;
        KX_SetRegionStart(transform, device, partner, start);
        device->ProtectSectorCount = region;
    }
}

} // namespace

// Fills the transform from the device and its partner, and changes nothing if either the transform
// or the partner is absent. The order matters: row sizes feed the alignment and shift,
// RedundantTarget decides which capacity RegionCount covers, and a saved log is applied last so
// that its values replace the computed ones.
void KX_SetupTransformGeometry(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (transform == nullptr || partner == nullptr) {
        return;
    }
    const uint32_t kind = transform->Kind;
    if (kind == KX_TASK_COPY) {
        transform->CopySourceHandle = device->Id.DeviceHandle.Internal & 0xFF;
        transform->CopyTargetHandle = device->CopyTargetHandle;
        transform->CopyRangeStart = device->CopyRange[0];
        transform->CopyRangeSectors = device->CopyRange[1];
        transform->CopyLinkFlags = device->CopyRequestFlags;
        transform->CopySignatureDone = 0;
    } else if (kind == KX_TASK_ZERO) {
        // ZeroDataMembers and ZeroUnit have to be set before the log is loaded, since the resume
        // code divides by them to find the unit index.
        transform->ZeroDataMembers = KX_DataMembers(device);
        transform->ZeroUnitIndex = 0;
        transform->ZeroSegmentIndex = 0;
        transform->ZeroChildren = device->first_count * device->second_count;
        transform->ZeroedSectors = 0;
        transform->ZeroUnit = device->SectorIs4K != 0 ? 256 : 2048;
    }

    const uint32_t sourceRow = KX_RowSectors(device);
    const uint32_t targetRow = KX_RowSectors(partner);
    transform->SourceRowSectors = sourceRow;
    transform->TargetRowSectors = targetRow;
    // Index of the last row, counted from 0: a capacity of 7680 with rows of 768 gives 7679 / 768
    // = 9. An empty device gets 0, as subtracting 1 from zero would wrap.
    transform->LastSourceRow = device->Capacity != 0 ? (device->Capacity - 1) / sourceRow : 0;
    transform->LastTargetRow = partner->Capacity != 0 ? (partner->Capacity - 1) / targetRow : 0;
    transform->RegionSize = KX_TaskRegionSectors(device, partner);
    transform->TargetMembers = partner->second_count;

    if ((device->TransformFlags & KX_TRANSFORM_BY_ROWS) != 0) {
        const uint32_t unit = KX_Unit(device);
        uint32_t a = KX_DataPerSpan(device) * KX_Spans(device) * unit;
        const uint32_t b = KX_DataPerSpan(partner) * KX_Spans(partner) * unit;
        uint32_t row = b;
        if (device->base_type == KX_LEVEL_PARITY && a != b) {
            // The smallest run of target rows that also ends on a source row, for rows that
            // differ by powers of two.
            uint32_t bCopy = b;
            // Halving both rows together removes the factors of two they share. For a = 384 and b
            // = 512, seven halvings leave 3 and 4, so the region is 512 * 3 = 1536 sectors: three
            // target rows and four source rows.
            while (bCopy % 2 == 0 && a >= 2 && bCopy >= 2) {
                a /= 2;
                bCopy /= 2;
                // Once a is odd, another halving would drop a remainder and the product would no
                // longer end on a source row.
                if (a % 2 != 0) {
                    break;
                }
            }
            row = b * a;
        }
        transform->RowRegionSectors = row;
        KX_SetRegionSectors(transform, device, partner, row);
    }

    // Data stripe of one target span. Zero means the target has no parity, and
    // KX_SplitRegionIntoChunks tests for that.
    transform->TargetParityStripe =
        partner->RaidClass == KX_RAID_CLASS_PARITY ? KX_DataPerSpan(partner) * KX_Unit(partner) : 0;

    // Scale the smaller row by its own data member count, then go to the next multiple of the
    // larger row. For rows of 384 (three data members, one span) and 512, x is 1152 and the result
    // 1536. An x that is already a multiple still moves up by one full row.
    if (sourceRow < targetRow) {
        const uint64_t x =
            static_cast<uint64_t>(sourceRow) * device->first_count * KX_DataPerSpan(device);
        transform->RowAlignment = static_cast<uint32_t>(x + targetRow - x % targetRow);
    } else {
        const uint64_t x =
            static_cast<uint64_t>(targetRow) * partner->first_count * KX_DataPerSpan(partner);
        transform->RowAlignment = static_cast<uint32_t>(x + sourceRow - x % sourceRow);
    }

    transform->RowShift = 0;
    if ((device->TransformFlags & (KX_TRANSFORM_BY_ROWS | KX_TRANSFORM_BACKWARD)) ==
            (KX_TRANSFORM_BY_ROWS | KX_TRANSFORM_BACKWARD) &&
        transform->LastTargetRow > transform->LastSourceRow) {
        // A backward task by rows starts at the last rows, so this is how far the target's last
        // row lies beyond the source's. Last rows 12 and 9 with target rows of 512 sectors give a
        // shift of 3 rows, or 1536 sectors.
        transform->RowShift = transform->LastTargetRow - transform->LastSourceRow;
    }
    transform->RowShiftSectors = static_cast<uint64_t>(targetRow) * transform->RowShift;

    const auto redundant = [](const KX_CORE_LOGICAL_DEVICE* target) {
        // The base type is not enough: a parity-family device with one member per span is plain
        // striping, as KX_DataPerSpan shows.
        return (target->base_type == KX_LEVEL_PARITY || target->base_type == KX_LEVEL_MIRROR) &&
               target->RaidClass != KX_RAID_CLASS_NONE && !KX_IsRaid0(target);
    };
    if (kind == KX_TASK_COPY) {
        // A copy writes to CopyPartner rather than Partner. That target counts as redundant only
        // while it is flagged as not initialised; without a CopyPartner the result is 0.
        const KX_CORE_LOGICAL_DEVICE* target = device->CopyPartner;
        transform->RedundantTarget = target != nullptr && redundant(target) &&
                                             (target->Options & KX_OPTION_NOT_INITIALISED) != 0
                                         ? 1
                                         : 0;
    } else {
        transform->RedundantTarget = redundant(partner) ? 1 : 0;
    }

    // A redundant target is covered over its whole capacity, beyond the source's data if it is
    // larger; otherwise the source's capacity is enough.
    const uint64_t covered = transform->RedundantTarget != 0 ? partner->Capacity : device->Capacity;
    const uint64_t regionSize = transform->RegionSize;
    // Rounded up so that a partial last region is counted: 10000 sectors in regions of 4096 make
    // 3. The test for zero also prevents a division by zero.
    transform->RegionCount =
        regionSize != 0 && regionSize != KX_WHOLE ? (covered + regionSize - 1) / regionSize : 1;
    transform->TotalSectors = partner->Capacity;

    if ((device->TransformFlags & KX_TRANSFORM_NO_DATA_MOVE) != 0) {
        device->ProtectSectorCount = KX_WHOLE;
        transform->RegionSize = KX_WHOLE;
        KX_SetRegionSectors(transform, device, partner, KX_WHOLE);
    }

    if ((device->TaskControl & KX_TASK_CONTROL_RESUME_FROM_LOG) != 0) {
        KX_LoadTransformFromTaskLog(device);
    }
}

// Restores a task from the log held in memory. Kind comes from the log, so the zeroing part below
// depends on the saved kind, not on the one set before the call. Without a transform, partner or
// log nothing changes.
void KX_LoadTransformFromTaskLog(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (transform == nullptr || partner == nullptr || device->TaskLog == nullptr) {
        return;
    }
    KX_TASK_LOG log;
    std::memcpy(&log, device->TaskLog, sizeof(log));
    transform->Kind = log.Kind;
    transform->Position = log.Position;
    transform->ChunkSectors = log.ChunkSectors;
    transform->RegionFlags = log.TransformFlags;
    transform->CurrentStripe = log.CurrentStripe;
    transform->StripePeriodA = log.StripePeriodA;
    transform->StripePeriodB = log.StripePeriodB;
    transform->NextRegionStart = log.NextRegionStart;
    transform->NextRegionSectors = log.NextRegionSectors;
    // The current region is cleared in all three places; the place to continue from is kept in
    // NextRegionStart and NextRegionSectors.
    transform->ProtectRegionStart = 0;
    transform->ProtectRegionSectorCount = 0;
    transform->Resumed = 1;
    device->DrainRegionStart = 0;
    device->DrainRegionSectors = 0;
    partner->DrainRegionStart = 0;
    partner->DrainRegionSectors = 0;
    if (transform->Kind != KX_TASK_ZERO) {
        return;
    }
    const uint64_t resumeAt = transform->NextRegionStart;
    if (transform->ZeroUnit != 0 && transform->ZeroDataMembers != 0) {
        // The resume point counts data sectors over all data members, hence the two divisions:
        // sector 61440 with a unit of 2048 and three members gives 61440 / 2048 / 3 = 10.
        transform->ZeroUnitIndex =
            static_cast<uint32_t>(resumeAt / transform->ZeroUnit / transform->ZeroDataMembers);
    }
    transform->ZeroedSectors = resumeAt;
    if (device->base_type != KX_LEVEL_VOLUME) {
        return;
    }
    // A volume is zeroed in runs across every element that still reaches past the run's start;
    // the runs before the resume point are replayed to find where the zeroing stood.
    uint64_t done = 0;
    transform->ZeroLimit = 0;
    for (uint32_t step = 0; step < KX_MAX_VOLUME_ZERO_STEPS; ++step) {
        uint32_t elements = 0;
        const uint64_t run = KX_MinRemainingInElements(device, transform->ZeroLimit, &elements);
        if (run == 0 || elements == 0) {
            break;
        }
        // ZeroLimit is the offset within the elements, while done counts sectors over all of them.
        // If the runs are 600 on two elements and then 400 on one, a resume point of 1300 passes
        // the first 1200, leaves ZeroLimit at 600 and sets RegionSize to 400. A point exactly on a
        // run's end stays in that run.
        if (done + run * elements >= resumeAt) {
            transform->RegionSize = static_cast<uint32_t>(run * elements);
            break;
        }
        done += run * elements;
        transform->ZeroLimit += run;
    }
}

void KX_InitProtectRegion(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_InitProtectRegionWith(device, device->Partner);
}

// Sets the start, position, chunk and length of the first region. KX_SetupTransformGeometry has to
// run first, because the path by rows reads RowRegionSectors and the region length it stored.
void KX_InitProtectRegionWith(KX_CORE_LOGICAL_DEVICE* device, KX_CORE_LOGICAL_DEVICE* partner)
{
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if (transform == nullptr || partner == nullptr) {
        return;
    }
    if (partner != device) {
        // Limits are taken from the device's sector size and units from the partner, so both must
        // count in the same sectors before the partner's unit is read.
        partner->SectorIs4K = device->SectorIs4K;
    }
    KX_SetRegionStart(transform, device, partner, device->ProtectFirstSector);
    transform->Position = device->ProtectFirstSector;
    transform->RegionFlags = device->TransformFlags;
    const uint32_t regionSectors = device->ProtectSectorCount;

    if ((device->TransformFlags & KX_TRANSFORM_BY_ROWS) != 0 &&
        (device->TransformFlags & KX_TRANSFORM_FIXED_REGION_MASK) == 0) {
        const uint32_t targetRow =
            KX_DataPerSpan(partner) * partner->first_count * KX_Unit(partner);
        transform->ChunkSectors = targetRow;
        transform->CurrentStripe = 0;
        transform->StripePeriodB = 1;
        // Number of row-sized chunks in one region: 1536 / 512 = 3. A region no longer than one
        // row has a single chunk.
        transform->StripePeriodA =
            targetRow < transform->RowRegionSectors ? transform->RowRegionSectors / targetRow : 1;
        if ((device->TaskControl & KX_TASK_CONTROL_RESUME_FROM_LOG) != 0) {
            transform->Position = device->TaskPosition;
            // The comparison keeps the subtraction from wrapping; a position at or before the
            // region start leaves the stripe at 0. Start 1536, position 2560 and rows of 512 give
            // stripe 2.
            if (transform->Position > transform->ProtectRegionStart) {
                transform->CurrentStripe = static_cast<uint32_t>(
                    (transform->Position - transform->ProtectRegionStart) / targetRow);
            }
        }
        // This path picks no length of its own; it hands the one already in the transform back to
        // the device.
        device->ProtectSectorCount = transform->ProtectRegionSectorCount;
        return;
    }

    if ((device->TransformFlags & KX_TRANSFORM_FIXED_REGION_MASK) != 0) {
        KX_SetRegionSectors(transform, device, partner, regionSectors);
    }

    const uint32_t kind = transform->Kind;
    // Tasks other than Transform and Restore keep the layout, so their chunks follow the kind. The
    // two that change it follow the target, which needs whole rows if it has parity.
    if (kind != KX_TASK_TRANSFORM && kind != KX_TASK_RESTORE) {
        KX_InitRegionByKind(transform, device, partner, regionSectors);
    } else if (partner->RaidClass == KX_RAID_CLASS_PARITY) {
        KX_InitParityTargetRegion(transform, device, partner, regionSectors);
    } else {
        transform->ChunkSectors = KX_Q(device->SectorIs4K);
        KX_SetRegionSectors(transform, device, partner, regionSectors);
    }

    // Rounding up to one full row can exceed a very small device: a row of 384 on 300 sectors is
    // cut back to 300.
    if (transform->ProtectRegionSectorCount > device->Capacity) {
        KX_SetRegionSectors(transform, device, partner,
                            KX_Min32(transform->ProtectRegionSectorCount, device->Capacity));
    }
}

// Chooses the chunk for the next region and the number of chunks in it. Later rules replace
// earlier ones: an even split by StripePeriodA, then a multiple of the target row, then the rules
// for small regions and for rows above 1 MiB. An empty region leaves the transform as it was.
void KX_SplitRegionIntoChunks(KX_TRANSFORM_STRUCT* transform, uint32_t targetLevel, uint32_t is4K)
{
    const uint32_t c = transform->NextRegionSectors;
    if (c == 0) {
        return;
    }
    if (transform->StripePeriodA == 0) {
        transform->StripePeriodA = 1;
    }
    uint32_t chunk = c / transform->StripePeriodA;
    const uint32_t limit = KX_MiB(is4K);
    const uint64_t row = transform->TargetRowSectors;

    if (row != 0 && transform->StripePeriodB != 0) {
        for (uint32_t i = 15; i >= 2; --i) {
            // The largest multiple from 15 down to 2 that divides StripePeriodB and stays below
            // both limits wins. With rows of 512, a period of 12, a region of 6144 and a limit of
            // 2048, 4 fails because 2048 is not below the limit; 3 gives chunks of 1536 and a
            // period of 4.
            if (transform->StripePeriodB % i == 0 && i * row < limit && i * row < c) {
                chunk = static_cast<uint32_t>(i * row);
                transform->StripePeriodA = c / chunk;
                transform->StripePeriodB = c / chunk;
                break;
            }
        }
    }

    // A region of at most 1 MiB goes in one piece, whatever the search above found.
    if (c <= limit) {
        chunk = c;
        transform->StripePeriodA = 1;
        transform->StripePeriodB = 1;
    } else if (row > limit) {
        if (targetLevel == KX_LEVEL_PARITY && transform->TargetParityStripe != 0) {
            chunk = transform->TargetParityStripe;
            transform->StripePeriodA = c / chunk;
            transform->StripePeriodB = c / chunk;
        } else {
            chunk = c;
            uint32_t periods = 1;
            // Without a parity stripe to respect, the region is halved until a piece fits: 6144
            // becomes 3072, then 1536, with 4 periods.
            while (chunk > limit) {
                chunk /= 2;
                periods *= 2;
            }
            transform->StripePeriodA = periods;
            transform->StripePeriodB = periods;
        }
    }
    // The even split gives 0 when StripePeriodA exceeds the region's sectors; the whole region is
    // then taken as one chunk.
    if (chunk == 0) {
        chunk = c;
    }
    transform->ChunkSectors = chunk;
    transform->WriteSectors = chunk;
    transform->ReadSectors = chunk;
}

// ---------------------------------------------------------------------------------------
// Capacity rules of distributed spare space

uint64_t KX_GrowCapacity(uint32_t protectLevel, uint32_t unitLimit, uint64_t size)
{
    const uint32_t rounds = protectLevel < unitLimit ? protectLevel : unitLimit;
    uint64_t n = unitLimit;
    for (uint32_t i = 0; i < rounds; ++i) {
        if (n != 0) {
            size += (size + n - 1) / n;
            n -= 1;
        }
    }
    return size;
}

uint64_t KX_ShrinkCapacity(uint32_t protectLevel, uint32_t unitLimit, uint64_t size)
{
    const uint32_t rounds = protectLevel < unitLimit ? protectLevel : unitLimit;
    uint64_t n = static_cast<uint64_t>(unitLimit) + 2 - rounds;
    for (uint32_t i = 0; i < rounds; ++i) {
        if (n != 0) {
            size -= (size + n - 1) / n;
            n += 1;
        }
    }
    return size;
}

uint32_t KX_MinMembers(uint32_t level, uint32_t spans, uint32_t membersPerSpan)
{
    uint32_t units = 0;
    if (level == KX_LEVEL_PARITY) {
        units = membersPerSpan < 4 ? 0 : membersPerSpan - 2;
    } else if (level == KX_LEVEL_MIRROR) {
        units = membersPerSpan < 2 || spans < 3 ? 0 : spans - 1;
    }
    return units < 2 ? 0 : units;
}

uint32_t KX_MaxMembers(uint32_t level, uint32_t automatic, uint32_t spans, uint32_t membersPerSpan,
                       uint32_t unitLimit, uint32_t requested)
{
    if (unitLimit < 2) {
        return 0;
    }
    uint32_t count = requested;
    if (level == KX_LEVEL_PARITY || level == KX_LEVEL_MIRROR) {
        const uint32_t basis = level == KX_LEVEL_PARITY ? membersPerSpan : spans;
        if (automatic == 1) {
            count = basis <= 1 ? 0 : (basis < 8 ? 1 : basis / 8);
        }
        const uint32_t ceiling = level == KX_LEVEL_PARITY ? basis / 4 : basis / 3;
        count = count < ceiling ? count : ceiling;
        count = count < 2 ? count : 2;
    }
    return count < unitLimit ? count : unitLimit;
}
