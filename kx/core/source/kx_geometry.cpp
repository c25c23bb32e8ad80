// Geometry rules over logical devices: columns, task regions, bitmaps, progress, layout
// comparisons, transform flags, the device pickers and the task verdicts.

#include "kx_geometry.h"

#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"

// Derives sizes, progress values and task decisions from a logical device's grid of elements,
// first_count spans by second_count columns. KX_TaskRegionSectors sizes the steps of a task and
// also feeds KX_BitmapRegionSectors, which fits bitmap bits to whole steps. KX_SharesMembers
// leaves marks in the element flags, and KX_SharedElementKind and KX_TransformCapabilities read
// them, so it has to run first. KX_TransformStopCode turns device and partner health into a
// verdict by task kind. The two pickers walk KX_LogicalDevices round robin, each with its own
// cursor kept between calls.
uint32_t KX_ScanLogicalDeviceCursor;
uint32_t KX_RedundantLogicalDeviceCursor;

namespace {

// Sizes in sectors: 512-byte value, then 4096-byte value.
constexpr uint64_t KX_REGION_BASE_512 = 18432; // 9 MiB: the 10 MiB head less 1 MiB
constexpr uint64_t KX_REGION_BASE_4K = 2304;
constexpr uint64_t KX_REGION_CLAMP_512 = 32768; // 16 MiB
constexpr uint64_t KX_REGION_CLAMP_4K = 4096;
constexpr uint64_t KX_ZERO_REGION_512 = 204800; // 100 MiB per data column
constexpr uint64_t KX_ZERO_REGION_4K = 25600;
constexpr uint64_t KX_NVME_REGION_512 = 65536; // 32 MiB
constexpr uint64_t KX_NVME_REGION_4K = 8192;
constexpr uint64_t KX_HEAD_10MIB_512 = 20480;
constexpr uint64_t KX_HEAD_10MIB_4K = 2560;
constexpr uint64_t KX_HEAD_1MIB_512 = 2048;
constexpr uint64_t KX_HEAD_1MIB_4K = 256;
constexpr uint64_t KX_BITMAP_FLOOR_512 = 204800; // one bit covers at least 100 MiB
constexpr uint64_t KX_BITMAP_FLOOR_4K = 25600;
constexpr uint32_t KX_BITMAP_MAX_BYTES = 0x100000;
constexpr uint32_t KX_BITMAP_LAST_CANDIDATE = 0x80000;
// 1 GiB doubled 34 times is 2^64 bytes; counted in sectors it still fits in 64 bits.
constexpr uint32_t KX_MAX_DOUBLINGS = 34;

constexpr uint32_t KX_CAPS_GROW_HELD = 0x10211;
constexpr uint32_t KX_CAPS_GROW = 0x110141;
constexpr uint32_t KX_CAPS_SHRINK = 0x21241;
constexpr uint32_t KX_CAPS_SAME = 0x20222;

// Rounding to a multiple of 0 leaves the value as it is, so a degenerate geometry can
// never divide by zero.
uint64_t KX_RoundDown(uint64_t value, uint64_t multiple)
{
    return multiple != 0 ? value / multiple * multiple : value;
}

uint64_t KX_RoundUp(uint64_t value, uint64_t multiple)
{
    return multiple != 0 ? (value + multiple - 1) / multiple * multiple : value;
}

uint64_t KX_Pick(bool is4K, uint64_t sectors512, uint64_t sectors4K)
{
    return is4K ? sectors4K : sectors512;
}

bool KX_IsParityFamily(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->base_type == KX_LEVEL_PARITY;
}

bool KX_UnusableForHealth(const KX_CORE_LOGICAL_ELEMENT* element)
{
    return (element->Flags & KX_ELEMENT_UNUSABLE_HEALTH) != 0;
}

bool KX_SameDisk(const KX_CORE_LOGICAL_ELEMENT* a, const KX_CORE_LOGICAL_ELEMENT* b)
{
    // Does not test for empty elements itself. The callers rule out a DeviceID of 0 first, so that
    // two vacant positions are not taken for a shared disk.
    return KX_SameHandle(a->Disk, b->Disk) && a->Disk.DeviceID == b->Disk.DeviceID;
}

// Data columns over all spans of a device as the task region counts them.
uint64_t KX_RegionColumns(const KX_CORE_LOGICAL_DEVICE* device)
{
    // A volume counts as one column however many spans it has; a mirror counts one for each span.
    const uint64_t spans = device->base_type == KX_LEVEL_VOLUME ? 1 : device->first_count;
    return spans * KX_DataColumnsPerSpan(device->base_type, device->second_count);
}

bool KX_HasUnusableElement(const KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            if (KX_UnusableForHealth(KX_Element(device, span, column))) {
                return true;
            }
        }
    }
    return false;
}

// A picker's walk: up to 256 positions after the cursor, wrapping from 255 to 1.
KX_CORE_LOGICAL_DEVICE* KX_PickNext(uint32_t* cursor,
                                    bool (*qualifies)(const KX_CORE_LOGICAL_DEVICE*))
{
    uint32_t handle = *cursor;
    for (uint32_t step = 0; step < KX_LOGICAL_DEVICE_SLOTS; ++step) {
        // Slot 0 is never visited, which leaves 0 free to mean "none". The walk comes round to the
        // cursor's own slot after the others, so a lone qualifying device is picked again on every
        // call.
        handle = handle >= KX_LOGICAL_DEVICE_SLOTS - 1 ? 1 : handle + 1;
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && qualifies(device)) {
            *cursor = handle;
            return device;
        }
    }
    *cursor = 0;
    return nullptr;
}

bool KX_QualifiesForScan(const KX_CORE_LOGICAL_DEVICE* device)
{
    return (device->Options & KX_OPTION_NO_SCAN) == 0 && KX_IsGeometryValid(device) &&
           !KX_IsLogicalDeviceFailed(device);
}

bool KX_QualifiesAsRedundant(const KX_CORE_LOGICAL_DEVICE* device)
{
    return KX_IsGeometryValid(device) && !KX_IsLogicalDeviceFailed(device) &&
           !KX_IsLogicalDeviceDegraded(device) && device->base_type != KX_LEVEL_VOLUME &&
           device->base_type != KX_LEVEL_LEGACY && device->RaidClass != KX_RAID_CLASS_NONE &&
           !KX_IsRaid0(device);
}

bool KX_IsListed(const KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* devices,
                 uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (KX_SameDeviceId(&device->Id, &devices[i])) {
            return true;
        }
    }
    return false;
}

bool KX_HoldsDisk(const KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_LOGICAL_ELEMENT* element)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            if (KX_SameDisk(KX_Element(device, span, column), element)) {
                return true;
            }
        }
    }
    return false;
}

uint32_t KX_RestoreVerdict(const KX_CORE_LOGICAL_DEVICE* device)
{
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    // A Restore always runs onto its partner; without one there is nothing to restore to.
    if (partner == nullptr) {
        return KX_TASK_VERDICT_REMOVE;
    }
    // Must come before the layout comparison: KX_ElementLayoutKind measures the partner's heads in
    // the sector size set here.
    partner->SectorIs4K = device->SectorIs4K;
    if (KX_IsLogicalDeviceFailed(device) || KX_IsLogicalDeviceFailed(partner)) {
        return KX_TASK_VERDICT_STOP;
    }
    const uint32_t kind = KX_ElementLayoutKind(device);
    // Equal grids are also what makes it valid to read the partner at the device's positions in
    // the loop below.
    if (device->first_count != partner->first_count ||
        device->second_count != partner->second_count || kind == 0 ||
        kind != KX_ElementLayoutKind(partner)) {
        return KX_TASK_VERDICT_CONTINUE;
    }
    bool anyUnusable = false;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            if (!KX_UnusableForHealth(KX_Element(device, span, column))) {
                continue;
            }
            anyUnusable = true;
            // One position that is unusable here but usable on the partner is enough to go on. The
            // verdict is REMOVE only if there are unusable positions and the partner is unusable
            // at each of them.
            if (!KX_UnusableForHealth(KX_Element(partner, span, column))) {
                return KX_TASK_VERDICT_CONTINUE;
            }
        }
    }
    return anyUnusable ? KX_TASK_VERDICT_REMOVE : KX_TASK_VERDICT_CONTINUE;
}

} // namespace

uint32_t KX_DataColumnsPerSpan(uint32_t level, uint32_t membersPerSpan)
{
    switch (level) {
    case KX_LEVEL_PARITY:
        // Only a parity set (3 or more members) gives a column to parity; a stripe of one
        // member per span still holds one column of data.
        return membersPerSpan >= 3 ? membersPerSpan - 1 : 1;
    case KX_LEVEL_MIRROR:
    case KX_LEVEL_VOLUME:
    case KX_LEVEL_LEGACY:
        return 1;
    }
    return membersPerSpan;
}

// Counts members' worth of distinct data: parity with 2 spans of 4 gives 2 * 3 = 6, a mirror with
// 2 spans of 2 gives 2, and a level not listed here gives spans times columns.
uint32_t KX_DataMembers(const KX_CORE_LOGICAL_DEVICE* device)
{
    switch (device->base_type) {
    case KX_LEVEL_PARITY:
        return KX_DataColumnsPerSpan(device->base_type, device->second_count) * device->first_count;
    case KX_LEVEL_MIRROR:
        return device->first_count;
    case KX_LEVEL_VOLUME:
    case KX_LEVEL_LEGACY:
        return 1;
    }
    return device->second_count * device->first_count;
}

uint32_t KX_TaskRegionSectors(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
{
    const bool is4K = a->SectorIs4K != 0;
    // The unit of a is used for both rows, so b's own unit has no effect on the result.
    const uint64_t unit = KX_UnitSectors(a);
    const uint64_t columnsA = KX_RegionColumns(a);
    const uint64_t columnsB = KX_RegionColumns(b);

    // L: a common multiple of both rows (exact for rows that differ by powers of two).
    const uint64_t rowA = columnsA * unit;
    const uint64_t rowB = columnsB * unit;
    uint64_t common = rowA;
    if (rowA != rowB) {
        uint64_t x = rowA;
        uint64_t y = rowB;
        // Strips shared factors of two until one side is odd; what is left of x then scales rowB.
        // With a unit of 128 and 3 against 4 columns, rows 384 and 512 shrink to 3 and 4, and the
        // common multiple is 512 * 3 = 1536.
        while (y % 2 == 0 && x > 1 && y > 1) {
            x /= 2;
            y /= 2;
            if (x % 2 != 0) {
                break;
            }
        }
        common = rowB * x;
    }

    const uint64_t base = KX_Pick(is4K, KX_REGION_BASE_512, KX_REGION_BASE_4K);
    const uint64_t regionA = columnsA * base;
    const uint64_t regionB = columnsB * base;
    uint64_t region = regionA;
    if (regionA != regionB) {
        // A region never drops below one common multiple, so a step ends on a row boundary of both
        // layouts. For 3 against 4 columns at 512 bytes, regionB is 73728, already 48 times 1536.
        region = regionB < common ? common : KX_RoundDown(regionB, common);
    }

    const uint64_t clamp = KX_Pick(is4K, KX_REGION_CLAMP_512, KX_REGION_CLAMP_4K);
    if (region > clamp) {
        // The clamp applies only if neither side is parity; a parity pair keeps its larger region.
        // For 3 against 4 columns with a common multiple of 1536, a pair without parity goes from
        // 73728 to 32768 and is then rounded down to 32256.
        if (!KX_IsParityFamily(a) && !KX_IsParityFamily(b)) {
            region = clamp;
        }
        region = region > common ? KX_RoundDown(region, common) : common;
    }

    // Zeroing replaces the region worked out above, since it has its own step size: for 3 data
    // members at 512 bytes, 3 * 204800 = 614400 sectors, cut to the capacity if that is smaller.
    if (a->TaskKind == KX_TASK_ZERO) {
        if (a->base_type == KX_LEVEL_VOLUME) {
            uint32_t holding = 0;
            // For a volume the step is the smallest remaining extent times the count the call
            // reports.
            const uint64_t smallest = KX_MinRemainingInElements(a, 0, &holding);
            region = smallest * holding;
        } else {
            region = KX_Pick(is4K, KX_ZERO_REGION_512, KX_ZERO_REGION_4K) * KX_DataMembers(a);
        }
        if (region > a->Capacity) {
            region = a->Capacity;
        }
    }

    // Here 32 MiB is rounded up to a multiple of the region, not the other way round: 65536 with a
    // region of 18432 gives 73728. A region already above 32 MiB comes out unchanged.
    if (KX_IsNvmeArray(a->Id.DeviceHandle.Internal)) {
        return static_cast<uint32_t>(
            KX_RoundUp(KX_Pick(is4K, KX_NVME_REGION_512, KX_NVME_REGION_4K), region));
    }
    return static_cast<uint32_t>(region);
}

uint32_t KX_BitmapSize(uint64_t capacity, uint32_t is4K)
{
    const uint64_t sectorBytes = is4K ? 4096 : 512;
    const uint64_t gib = (1ULL << 30) / sectorBytes;
    const uint64_t tib = (1ULL << 40) / sectorBytes;
    const uint64_t floor = (1ULL << 27) / sectorBytes; // 128 MiB

    uint64_t span = gib;
    while (span < capacity) {
        span <<= 1;
        // Ends the doubling for capacities beyond the limit. Without it, span could be shifted out
        // to 0 for a huge capacity and the loop would never finish.
        if (span > (gib << KX_MAX_DOUBLINGS)) {
            return static_cast<uint32_t>(sectorBytes);
        }
    }
    const uint64_t perSectorBit = span / (8 * sectorBytes);
    // One sector of bitmap is enough while each bit covers at most 1 TiB. At 512 bytes that is
    // 4096 bits, so 10 TiB, doubled up to a span of 16 TiB, needs 4 GiB per bit and stays at one
    // sector.
    if ((perSectorBit > floor ? perSectorBit : floor) <= tib) {
        return static_cast<uint32_t>(sectorBytes);
    }
    // Takes the smallest power-of-two size that keeps a bit within 1 TiB. For 8 PiB at 512 bytes,
    // the first candidate gives 2 TiB per bit and the next gives 1 TiB, so the result is 1024.
    for (uint64_t candidate = sectorBytes; candidate <= KX_BITMAP_LAST_CANDIDATE; candidate <<= 1) {
        if (span / (8 * candidate) <= tib) {
            return static_cast<uint32_t>(candidate);
        }
    }
    if (perSectorBit < floor) {
        return KX_BITMAP_MAX_BYTES;
    }
    // The second pass allows 4 TiB per bit, for spans that the largest candidate could not cover
    // at 1 TiB. A span of 8 EiB then takes 256 KiB.
    for (uint64_t candidate = sectorBytes; candidate <= KX_BITMAP_LAST_CANDIDATE; candidate <<= 1) {
        if (span / (8 * candidate) <= 4 * tib) {
            return static_cast<uint32_t>(candidate);
        }
    }
    return KX_BITMAP_MAX_BYTES;
}

uint64_t KX_BitmapRegionSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    const bool is4K = device->SectorIs4K != 0;
    const uint64_t bytes = KX_BitmapSize(device->Capacity, device->SectorIs4K);
    const uint64_t task = KX_TaskRegionSectors(device, device);
    const uint64_t row = static_cast<uint64_t>(device->first_count) *
                         KX_DataColumnsPerSpan(device->base_type, device->second_count) *
                         KX_UnitSectors(device);
    const uint64_t minimum = KX_Pick(is4K, KX_BITMAP_FLOOR_512, KX_BITMAP_FLOOR_4K);
    const uint64_t floor = task > minimum ? task : minimum;

    uint64_t span = (1ULL << 30) / (is4K ? 4096 : 512);
    for (uint32_t i = 0; i < KX_MAX_DOUBLINGS && span < device->Capacity; ++i) {
        span <<= 1;
    }
    // Sectors per bit if the whole span is spread over the bitmap. For 10 TiB at 512 bytes, span
    // is 2^35 sectors and the bitmap 512 bytes, so a bit covers 2^35 / 4096 = 8388608 sectors
    // before rounding.
    uint64_t region = span / (8 * bytes);
    if (region < floor) {
        region = floor;
    }
    // Rounding goes up because a larger region needs fewer bits, while rounding down could need
    // more than the bitmap holds. With a task region of 55296, 8388608 becomes 152 * 55296 =
    // 8404992, which is already a multiple of a 384-sector row.
    region = region <= task ? task : KX_RoundUp(region, task);
    region = KX_RoundUp(region, row);
    return region < device->Capacity ? region : device->Capacity;
}

uint32_t KX_ProgressFromSectors(uint64_t totalSectors, uint64_t regionStart, uint32_t forward)
{
    // Sectors per progress step. It is 0 when the total has fewer sectors than there are steps,
    // and the coarser percent path below takes over.
    const uint64_t q = totalSectors / KX_PROGRESS_FULL;
    if (q != 0) {
        const uint32_t done = static_cast<uint32_t>(regionStart / q);
        if (forward) {
            return done < KX_PROGRESS_FULL ? done : KX_PROGRESS_FULL;
        }
        return done > KX_PROGRESS_FULL ? 0 : KX_PROGRESS_FULL - done;
    }
    // Also keeps the next division from dividing by zero, as totalSectors / 100 would be 0.
    if (totalSectors < 100) {
        return KX_PROGRESS_FULL;
    }
    const uint32_t percent = static_cast<uint32_t>(regionStart / (totalSectors / 100));
    // With a total of 5000 and a start of 1250, percent is 1250 / 50 = 25, so a forward task
    // reports 25000. A backward task starts at the end, so its value is what remains from the full
    // mark.
    if (forward) {
        return (percent < 100 ? percent : 100) * 1000;
    }
    return percent > 100 ? 0 : KX_PROGRESS_FULL - 1000 * percent;
}

uint32_t KX_ElementLayoutKind(const KX_CORE_LOGICAL_DEVICE* device)
{
    const bool is4K = device->SectorIs4K != 0;
    const uint64_t head10 = KX_Pick(is4K, KX_HEAD_10MIB_512, KX_HEAD_10MIB_4K);
    const uint64_t head1 = KX_Pick(is4K, KX_HEAD_1MIB_512, KX_HEAD_1MIB_4K);
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            // Positions without a usable disk or extent say nothing about the layout and are
            // passed over.
            if ((element->Disk.DeviceHandle.Internal == 0 &&
                 element->Disk.DeviceHandle.Route == 0) ||
                element->Disk.DeviceID == 0 || (element->Flags & KX_ELEMENT_OFFLINE) != 0 ||
                element->ExtentSectors == 0 || element->DataSectors == 0) {
                continue;
            }
            // The first element with an exact match decides for the whole device; one that matches
            // neither head does not end the search. At 512 bytes, an extent at 2048 with data at
            // 22528 is the 10 MiB kind, and with data at 4096 the 1 MiB kind.
            if (element->DataStart == element->ExtentStart + head10) {
                return KX_LAYOUT_HEAD_10MIB;
            }
            if (element->DataStart == element->ExtentStart + head1) {
                return KX_LAYOUT_HEAD_1MIB;
            }
        }
    }
    return 0;
}

uint32_t KX_SharedElementKind(const KX_CORE_LOGICAL_DEVICE* device)
{
    uint32_t marked = 0;
    uint32_t held = 0;
    uint32_t shortOnly = 0;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const uint32_t flags = KX_Element(device, span, column)->Flags;
            if ((flags & KX_ELEMENT_MARK_SHARED) == 0) {
                continue;
            }
            ++marked;
            // An element carrying both marks counts as held only.
            if (flags & KX_ELEMENT_MARK_EXTENT_HELD) {
                ++held;
            } else if (flags & KX_ELEMENT_MARK_EXTENT_SHORT) {
                ++shortOnly;
            }
        }
    }
    if (marked == 0) {
        return KX_SHARED_NONE;
    }
    if (held == marked) {
        return KX_SHARED_HELD;
    }
    if (shortOnly == marked) {
        return KX_SHARED_SHORT;
    }
    // Among mixed marks, held wins over short: three shared elements, one held and two short, give
    // KX_SHARED_HELD.
    if (held != 0) {
        return KX_SHARED_HELD;
    }
    return shortOnly != 0 ? KX_SHARED_SHORT : KX_SHARED_NONE;
}

uint32_t KX_TransformCapabilities(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
{
    const uint32_t dataA = KX_DataMembers(a);
    const uint32_t dataB = KX_DataMembers(b);
    const uint32_t kind = KX_ElementLayoutKind(a);
    // The shared kind is read from b's element flags, so KX_SharesMembers must already have marked
    // the pair; with no marks it adds KX_SHARED_NONE.
    if (dataB > dataA) {
        return ((kind & KX_LAYOUT_HEAD_10MIB) ? KX_CAPS_GROW_HELD : KX_CAPS_GROW) |
               KX_SharedElementKind(b);
    }
    // A shrink takes neither the head layout nor the shared elements into account.
    if (dataB < dataA) {
        return KX_CAPS_SHRINK;
    }
    // With equal data counts, a 10 MiB head still gives the same base flags as growing does.
    return (kind == KX_LAYOUT_HEAD_10MIB ? KX_CAPS_GROW_HELD : KX_CAPS_SAME) |
           KX_SharedElementKind(b);
}

uint32_t KX_SameLayout(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
{
    if (a->base_type != b->base_type) {
        return 0;
    }
    // For volumes b may have more elements than a, so a volume that was extended still matches its
    // shorter form. Other levels need equal counts.
    if (a->base_type == KX_LEVEL_VOLUME) {
        if (b->ElementCount < a->ElementCount) {
            return 0;
        }
    } else if (a->first_count != b->first_count || a->second_count != b->second_count ||
               a->ElementCount != b->ElementCount) {
        return 0;
    }
    // Equal element counts do not make equal grids (1 x 4 against 4 x 1): every position of
    // A must exist in B before B is read there.
    if (b->first_count < a->first_count || b->second_count < a->second_count) {
        return 0;
    }
    for (uint32_t span = 0; span < a->first_count; ++span) {
        for (uint32_t column = 0; column < a->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* elementA = KX_Element(a, span, column);
            // An empty position in a is a mismatch even if b is empty there too.
            if (elementA->Disk.DeviceID == 0 ||
                !KX_SameDisk(elementA, KX_Element(b, span, column))) {
                return 0;
            }
        }
    }
    return 1;
}

uint32_t KX_MembersContained(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
{
    // Compares by DeviceID alone, without the handle, and position by position. A mismatch at the
    // very first position gives 0.
    if (b->ElementCount < a->ElementCount) {
        return 0;
    }
    uint32_t spans = 0;
    for (uint32_t span = 0; span < a->first_count; ++span) {
        for (uint32_t column = 0; column < a->second_count; ++column) {
            // A position B does not have is a mismatch, never a read outside B.
            if (span >= b->first_count || column >= b->second_count ||
                KX_Element(a, span, column)->Disk.DeviceID !=
                    KX_Element(b, span, column)->Disk.DeviceID) {
                return spans;
            }
            spans = span + 1;
        }
    }
    return spans;
}

uint32_t KX_MirrorMembersMatch(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
{
    // Only a single-span mirror can match; the tests on b make sure its element (0, 0) exists
    // before it is read.
    if (a->base_type != KX_LEVEL_MIRROR || a->first_count != 1 || b->first_count == 0 ||
        b->second_count == 0) {
        return 0;
    }
    const uint64_t first = KX_Element(b, 0, 0)->Disk.DeviceID;
    for (uint32_t column = 0; column < a->second_count; ++column) {
        if (KX_Element(a, 0, column)->Disk.DeviceID == first) {
            return 1;
        }
    }
    return 0;
}

bool KX_SharesMembers(KX_CORE_LOGICAL_DEVICE* a, KX_CORE_LOGICAL_DEVICE* b)
{
    // The walk goes on after the first match because each shared element on both sides needs its
    // mark. Marks are only added here, so those set by an earlier call stay in the flags.
    bool shared = false;
    for (uint32_t spanA = 0; spanA < a->first_count; ++spanA) {
        for (uint32_t columnA = 0; columnA < a->second_count; ++columnA) {
            KX_CORE_LOGICAL_ELEMENT* elementA = KX_Element(a, spanA, columnA);
            if (elementA->Disk.DeviceID == 0) {
                continue;
            }
            for (uint32_t spanB = 0; spanB < b->first_count; ++spanB) {
                for (uint32_t columnB = 0; columnB < b->second_count; ++columnB) {
                    KX_CORE_LOGICAL_ELEMENT* elementB = KX_Element(b, spanB, columnB);
                    if (KX_SameDisk(elementA, elementB)) {
                        elementA->Flags |= KX_ELEMENT_MARK_SHARED;
                        elementB->Flags |= KX_ELEMENT_MARK_SHARED;
                        shared = true;
                    }
                }
            }
        }
    }
    return shared;
}

KX_CORE_LOGICAL_ELEMENT* KX_FindElement(const KX_CORE_LOGICAL_DEVICE* device,
                                        const KX_CORE_DEVICE_ID* disk)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            if (KX_SameDeviceId(&element->Disk, disk)) {
                return element;
            }
        }
    }
    return nullptr;
}

uint32_t KX_NextScanLogicalDevice()
{
    // The cursor equals the picked handle on success, and 0 is never a picked handle.
    return KX_PickNext(&KX_ScanLogicalDeviceCursor, KX_QualifiesForScan) != nullptr
               ? KX_ScanLogicalDeviceCursor
               : 0;
}

KX_CORE_LOGICAL_DEVICE* KX_NextRedundantLogicalDevice()
{
    return KX_PickNext(&KX_RedundantLogicalDeviceCursor, KX_QualifiesAsRedundant);
}

uint32_t KX_CheckTransformCompatible(const KX_CORE_LOGICAL_DEVICE* device)
{
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    // A failed side means REMOVE here, whereas KX_TransformStopCode answers STOP for it when the
    // task is a transform.
    if (partner == nullptr || KX_IsLogicalDeviceFailed(device) ||
        KX_IsLogicalDeviceFailed(partner)) {
        return KX_TASK_VERDICT_REMOVE;
    }
    const uint32_t kind = KX_ElementLayoutKind(device);
    // Unknown or different layouts continue without a look at element health.
    if (kind == 0 || kind != KX_ElementLayoutKind(partner)) {
        return KX_TASK_VERDICT_CONTINUE;
    }
    // Only the device's own elements are examined; the partner's do not affect this verdict.
    return KX_HasUnusableElement(device) ? KX_TASK_VERDICT_REMOVE : KX_TASK_VERDICT_CONTINUE;
}

uint32_t KX_TransformStopCode(const KX_CORE_LOGICAL_DEVICE* device)
{
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    switch (device->TaskKind) {
    case KX_TASK_TRANSFORM:
        if (partner == nullptr) {
            return KX_TASK_VERDICT_REMOVE;
        }
        return KX_IsLogicalDeviceFailed(device) || KX_IsLogicalDeviceFailed(partner)
                   ? KX_TASK_VERDICT_STOP
                   : KX_TASK_VERDICT_CONTINUE;
    case KX_TASK_CREATE:
    case KX_TASK_ZERO:
        return KX_CheckTransformCompatible(device);
    case KX_TASK_CHECK:
    case KX_TASK_CHECK_BITMAP:
        // The critical state is tested before the degraded and failed ones, so a device that is
        // both critical and degraded gives REMOVE, not STOP.
        if (partner == nullptr || device->State == KX_LD_STATE_CRITICAL ||
            partner->State == KX_LD_STATE_CRITICAL) {
            return KX_TASK_VERDICT_REMOVE;
        }
        if (KX_IsLogicalDeviceDegraded(device) || KX_IsLogicalDeviceDegraded(partner) ||
            KX_IsLogicalDeviceFailed(device) || KX_IsLogicalDeviceFailed(partner)) {
            return KX_TASK_VERDICT_STOP;
        }
        return KX_TASK_VERDICT_CONTINUE;
    case KX_TASK_COPY:
        // A copy is judged against CopyPartner, so a missing Partner does not matter here.
        if (device->CopyPartner == nullptr || KX_IsLogicalDeviceFailed(device) ||
            KX_IsLogicalDeviceFailed(device->CopyPartner)) {
            return KX_TASK_VERDICT_REMOVE;
        }
        return KX_TASK_VERDICT_CONTINUE;
    case KX_TASK_RESTORE:
        return KX_RestoreVerdict(device);
    }
    return KX_TASK_VERDICT_CONTINUE;
}

uint32_t KX_RequestSharesOutsideDisk(const KX_CORE_DEVICE_ID* devices, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const KX_CORE_LOGICAL_DEVICE* listed = nullptr;
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && listed == nullptr; ++handle) {
            const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
            if (device != nullptr && KX_SameDeviceId(&device->Id, &devices[i])) {
                listed = device;
            }
        }
        // An identity that matches no current logical device is skipped; it does not make the
        // request fail.
        if (listed == nullptr) {
            continue;
        }
        for (uint32_t span = 0; span < listed->first_count; ++span) {
            for (uint32_t column = 0; column < listed->second_count; ++column) {
                const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(listed, span, column);
                // Vacant positions are passed over, since they could otherwise match vacant
                // positions of unrelated devices.
                if ((element->Disk.DeviceHandle.Internal == 0 &&
                     element->Disk.DeviceHandle.Route == 0) ||
                    element->Disk.DeviceID == 0) {
                    continue;
                }
                for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
                    const KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[handle];
                    // Sharing among the listed devices is allowed. If 1 and 2 are listed and both
                    // use a disk, the result is still 0; if unlisted device 3 also holds that
                    // disk, it is 1.
                    if (other != nullptr && other != listed && KX_HoldsDisk(other, element) &&
                        !KX_IsListed(other, devices, count)) {
                        return 1;
                    }
                }
            }
        }
    }
    return 0;
}
