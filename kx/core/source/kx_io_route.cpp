// Address routing per level: the mappers that put a child on its member (span, column and
// member sector), their group selectors, the target lookups that choose between a device and
// its transform partner, the protect-zone router of a moving transform, the reverse mappers
// of the transform map, and the range routines of the I/O-log replay.

#include "kx_io_route.h"
#include "kx_address_route.h"
#include "kx_dump_handover.h"
#include "kx_event_log.h"
#include "kx_geometry.h"
#include "kx_io_services.h"
#include "kx_runtime.h"

namespace {

// The staging area of a transform lies 960 KiB into the element's reserved head.
constexpr uint64_t KX_STAGING_OFFSET_512 = 1920;
constexpr uint64_t KX_STAGING_OFFSET_4K = 240;
// Checkpoint of the array scan: two sectors into the element's reserved head, apart from the
// bitmap one unit in.
constexpr uint64_t KX_SCAN_CHECKPOINT_OFFSET = 2;

// Only the cache's own bits of a device's policy word may reach a member I/O's flags: the
// others are request bits (the unreadable-sector injection among them).
constexpr uint32_t KX_POLICY_FLAG_BITS = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;

constexpr uint32_t KX_FLAG3_TO_PARTNER =
    KX_IOC_FLAG3_STAGING_AREA | KX_IOC_FLAG3_TASK_RECORD | KX_IOC_FLAG3_MOVE_DATA;
constexpr uint32_t KX_FLAG3_ZONE_EXEMPT = KX_IOC_FLAG3_TASK_INTERNAL | KX_IOC_FLAG3_CLEAR_BITMAP |
                                          KX_IOC_FLAG3_DIRECT_COPY | KX_IOC_FLAG3_CACHED_DEVICE |
                                          KX_IOC_FLAG3_BITMAP_AREA;
constexpr uint32_t KX_FLAG3_TARGET_SELF = 0x4000000 | KX_IOC_FLAG3_CACHED_DEVICE;

uint64_t KX_StagingOffset(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_STAGING_OFFSET_4K : KX_STAGING_OFFSET_512;
}

KX_CORE_LOGICAL_DEVICE* KX_CarriedDevice(const KX_IOC* ioc)
{
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0) {
        return ioc->pLogicalDevice;
    }
    return nullptr;
}

void KX_TakeElementHandle(KX_IOC* ioc, const KX_CORE_LOGICAL_ELEMENT* element)
{
    ioc->Device = element->Disk.DeviceHandle.Internal;
    ioc->Route = element->Disk.DeviceHandle.Route;
}

// A write to a member that is present but offline and not yet failed starts the member-error
// handling, so that the loss is judged and committed.
void KX_StartOfflineMemberError(KX_IOC* ioc, const KX_CORE_LOGICAL_ELEMENT* element)
{
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) == 0) {
        return;
    }
    bool hasHandle =
        element->Disk.DeviceHandle.Internal != 0 || element->Disk.DeviceHandle.Route != 0;
    if (!hasHandle || element->Disk.DeviceID == 0 || (element->Flags & KX_ELEMENT_OFFLINE) == 0 ||
        (element->Flags & (KX_ELEMENT_FAILED | KX_ELEMENT_FAILED_TRANSIENT)) != 0) {
        return;
    }
    // On the fast path this runs on any processor: the configuration is changed only from the
    // NVMe array DPC, which takes the interrupt lock.
    if ((ioc->Flags2 & KX_IOC_FLAG2_NVME_POOL) != 0) {
        KX_ReportMemberErrorNVMe(ioc);
        return;
    }
    KX_HandleMemberError(ioc);
}

// The member sector of the reserved-head requests, or of the data at element offset e.
uint64_t KX_MemberSector(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device,
                         const KX_CORE_LOGICAL_ELEMENT* element, uint64_t offset)
{
    if ((ioc->Flags3 & KX_IOC_FLAG3_TASK_RECORD) != 0) {
        return element->ExtentStart;
    }
    if ((ioc->Flags3 & KX_IOC_FLAG3_STAGING_AREA) != 0) {
        return element->ExtentStart + KX_StagingOffset(device);
    }
    return element->DataStart + offset;
}

// The reserved-head requests of the bitmap and the scan checkpoint: span 0, column 0.
bool KX_MapReservedHead(KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device, uint32_t* answer)
{
    const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, 0, 0);
    if ((ioc->Flags3 & KX_IOC_FLAG3_BITMAP_AREA) != 0) {
        ioc->Lba = element->ExtentStart + KX_UnitSectors(device);
    } else if ((ioc->Flags3 & KX_IOC_FLAG3_METADATA_AREA) != 0) {
        ioc->Lba = element->ExtentStart + KX_SCAN_CHECKPOINT_OFFSET;
    } else {
        return false;
    }
    KX_TakeElementHandle(ioc, element);
    *answer = KX_IsElementUsable(element) ? 0u : 1u;
    return true;
}

// The data units of one span's row: the data columns of a parity set, else one.
uint32_t KX_SpanColumns(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->base_type == KX_LEVEL_PARITY && device->second_count > 2) {
        return device->second_count - 1;
    }
    return 1;
}

// One span's data row in sectors.
uint64_t KX_SpanRow(const KX_CORE_LOGICAL_DEVICE* device)
{
    return KX_SpanColumns(device) * KX_UnitSectors(device);
}

} // namespace

bool KX_IsElementUsable(const KX_CORE_LOGICAL_ELEMENT* element)
{
    bool hasHandle =
        element->Disk.DeviceHandle.Internal != 0 || element->Disk.DeviceHandle.Route != 0;
    return hasHandle && element->Disk.DeviceID != 0 &&
           (element->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0;
}

// ---------------------------------------------------------------------------------------
// Target lookups

namespace {

// Which side of a device in transformation holds `lba`: the device or its partner, with the
// LBA where that side ends set as the boundary. Choosing the partner adds `partnerFlag` to the
// request's flags. Null when the device moves in neither direction.
KX_CORE_LOGICAL_DEVICE* KX_PickTransformSide(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device,
                                             KX_CORE_LOGICAL_DEVICE* partner, uint64_t lba,
                                             uint32_t partnerFlag)
{
    const uint64_t zone = device->ProtectFirstSector;
    const uint64_t zoneEnd = zone + device->ProtectSectorCount;
    if ((device->TransformFlags & KX_TRANSFORM_FORWARD) != 0) {
        if (lba < zone) {
            ioc->Flags |= partnerFlag;
            ioc->BoundaryLba = zone;
            return partner;
        }
        ioc->BoundaryLba = lba < zoneEnd ? zoneEnd : device->Capacity;
        return device;
    }
    if ((device->TransformFlags & KX_TRANSFORM_BACKWARD) != 0) {
        if (lba < zone) {
            ioc->BoundaryLba = zone;
            return device;
        }
        if (lba < zoneEnd) {
            ioc->BoundaryLba = zoneEnd;
            return device;
        }
        ioc->BoundaryLba = device->Capacity;
        ioc->Flags |= partnerFlag;
        return partner;
    }
    return nullptr;
}

} // namespace

KX_CORE_LOGICAL_DEVICE* KX_GetTransformTarget(KX_IOC* ioc, uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* carried = KX_CarriedDevice(ioc);
    if (carried != nullptr) {
        return carried;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    if (device == nullptr) {
        ioc->BoundaryLba = 0;
        return nullptr;
    }
    if (device->TaskKind == KX_TASK_COPY) {
        if ((ioc->Flags3 & KX_IOC_FLAG3_TASK_RECORD) != 0) {
            ioc->BoundaryLba = device->ProtectFirstSector;
            return KX_GetTransformVisibleDevice(handle & 0xFF);
        }
        return device;
    }
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner == nullptr) {
        ioc->BoundaryLba = device->Capacity;
        return device;
    }
    if ((ioc->Flags3 & KX_FLAG3_TO_PARTNER) != 0) {
        ioc->BoundaryLba = (device->TransformFlags & KX_TRANSFORM_FORWARD) != 0
                               ? device->ProtectFirstSector
                               : device->Capacity;
        ioc->Flags |= KX_IOC_FLAG_PARTNER;
        return partner;
    }
    if ((ioc->Flags3 & KX_FLAG3_TARGET_SELF) == KX_FLAG3_TARGET_SELF) {
        return device;
    }
    return KX_PickTransformSide(ioc, device, partner, ioc->WorkLba, KX_IOC_FLAG_PARTNER);
}

// The request entry's lookup: the request's own device number and LBA, without the carried
// device, the Copy rule and the internal request bits.
KX_CORE_LOGICAL_DEVICE* KX_GetIoTargetDevice(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
    if (device == nullptr) {
        ioc->BoundaryLba = 0;
        return nullptr;
    }
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner == nullptr) {
        ioc->BoundaryLba = device->Capacity;
        return device;
    }
    return KX_PickTransformSide(ioc, device, partner, ioc->Lba, 0);
}

KX_CORE_LOGICAL_DEVICE* KX_GetRoutedDevice(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* carried = KX_CarriedDevice(ioc);
    if (carried != nullptr) {
        return carried;
    }
    return KX_GetTransformTarget(ioc, ioc->DeviceKey.Internal);
}

// ---------------------------------------------------------------------------------------
// Level mappers and selectors

uint32_t KX_MapStripeParity(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr) {
        return 1;
    }
    ioc->Flags |= device->CachePolicy & KX_POLICY_FLAG_BITS;
    uint32_t answer = 1;
    if (KX_MapReservedHead(ioc, device, &answer)) {
        return answer;
    }
    // Counted in data units: a row holds spans x columns of them.
    const uint32_t shift = KX_UnitShift(device);
    const uint32_t members = device->second_count;
    const uint32_t columns = KX_SpanColumns(device);
    const uint64_t lba = ioc->WorkLba;
    uint32_t inRow = 0;
    const uint64_t row = KX_DivideByCount(lba >> shift, device->first_count * columns, &inRow);
    uint32_t dataColumn = 0;
    const uint32_t span = static_cast<uint32_t>(KX_DivideByCount(inRow, columns, &dataColumn));
    const uint64_t offset = (row << shift) + (lba & (KX_UnitSectors(device) - 1));
    uint32_t column = 0;
    if (members > 2) {
        const uint32_t parity = KX_RemainderByCount(row, members);
        if ((ioc->DeviceKey.Internal & KX_DEVICE_KEY_PARITY) != 0) {
            column = static_cast<uint32_t>(parity);
        } else {
            column = static_cast<uint32_t>(dataColumn < parity ? dataColumn : dataColumn + 1);
        }
    } else if (members == 2 && (ioc->Flags3 & KX_IOC_FLAG3_MEMBER_MASK) != 0) {
        column = 1;
    }
    const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
    ioc->Lba = KX_MemberSector(ioc, device, element, offset);
    KX_TakeElementHandle(ioc, element);
    if (KX_IsElementUsable(element)) {
        // A member a crash dump could not write is rebuilt from the others until the range is
        // resynced.
        if (KX_DumpStaleCount != 0 && (ioc->Flags & KX_IOC_FLAG_READ) != 0 &&
            KX_DumpStaleElement(device->Id.DeviceHandle.Internal & 0xFF,
                                span * device->second_count + column, lba, ioc->SectorCount)) {
            return 1;
        }
        return 0;
    }
    KX_StartOfflineMemberError(ioc, element);
    return 1;
}

uint32_t KX_SelectStripeParity(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr) {
        return 0;
    }
    const uint32_t columns = KX_SpanColumns(device);
    const uint32_t inRow =
        KX_RemainderByCount(ioc->WorkLba >> KX_UnitShift(device), device->first_count * columns);
    uint32_t dataColumn = 0;
    return static_cast<uint32_t>(KX_DivideByCount(inRow, columns, &dataColumn));
}

uint32_t KX_MapStripeMirror(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr) {
        return 1;
    }
    ioc->Flags |= device->CachePolicy & KX_POLICY_FLAG_BITS;
    uint32_t answer = 1;
    if (KX_MapReservedHead(ioc, device, &answer)) {
        return answer;
    }
    // Units go round the spans: unit n lies on span n mod s, in row n / s of every copy.
    const uint32_t shift = KX_UnitShift(device);
    const uint64_t lba = ioc->WorkLba;
    const uint64_t units = lba >> shift;
    const uint64_t row = KX_DivideByCount(units, device->first_count);
    const uint32_t span = static_cast<uint32_t>(units - row * device->first_count);
    const uint32_t copy = ioc->Flags3 & KX_IOC_FLAG3_MEMBER_MASK;
    const uint32_t column = device->second_count > 1 && copy < device->second_count ? copy : 0;
    const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
    const uint64_t inUnit = lba & (KX_UnitSectors(device) - 1);
    ioc->Lba = KX_MemberSector(ioc, device, element, (row << shift) + inUnit);
    KX_TakeElementHandle(ioc, element);
    if (KX_IsElementUsable(element)) {
        // A copy a crash dump could not write is read elsewhere until the range is resynced.
        if (KX_DumpStaleCount != 0 && (ioc->Flags & KX_IOC_FLAG_READ) != 0 &&
            KX_DumpStaleElement(device->Id.DeviceHandle.Internal & 0xFF,
                                span * device->second_count + column, lba, ioc->SectorCount)) {
            return 1;
        }
        return 0;
    }
    if (device->second_count > 1) {
        KX_StartOfflineMemberError(ioc, element);
    }
    return 1;
}

uint32_t KX_SelectStripeMirror(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr) {
        return 0;
    }
    ioc->Flags |= device->CachePolicy & KX_POLICY_FLAG_BITS;
    return KX_RemainderByCount(ioc->WorkLba >> KX_UnitShift(device), device->first_count);
}

uint32_t KX_MapSpan(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr || device->first_count == 0) {
        return 1;
    }
    uint32_t answer = 1;
    if (KX_MapReservedHead(ioc, device, &answer)) {
        return answer;
    }
    const KX_CORE_LOGICAL_ELEMENT* first = KX_Element(device, 0, 0);
    if ((ioc->Flags3 & (KX_IOC_FLAG3_TASK_RECORD | KX_IOC_FLAG3_STAGING_AREA)) != 0) {
        ioc->Lba = KX_MemberSector(ioc, device, first, 0);
        KX_TakeElementHandle(ioc, first);
        return KX_IsElementUsable(first) ? 0 : 1;
    }
    const uint64_t lba = ioc->WorkLba;
    // ElementCount comes from disks; the walk stays inside the rows the record has.
    const uint32_t spans =
        device->ElementCount < device->first_count ? device->ElementCount : device->first_count;
    if (spans == 0) {
        return 1;
    }
    if (spans == 1) {
        ioc->Lba = first->DataStart + lba;
        KX_TakeElementHandle(ioc, first);
        return KX_IsElementUsable(first) ? 0 : 1;
    }
    uint64_t before = 0;
    for (uint32_t span = 0; span < spans; ++span) {
        const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, 0);
        if (lba - before < element->DataSectors) {
            ioc->Lba = element->DataStart + (lba - before);
            KX_TakeElementHandle(ioc, element);
            return KX_IsElementUsable(element) ? 0 : 1;
        }
        before += element->DataSectors;
    }
    return 1;
}

uint32_t KX_SelectSpan(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr) {
        return 0;
    }
    const uint32_t spans =
        device->ElementCount < device->first_count ? device->ElementCount : device->first_count;
    if (spans <= 1) {
        return 1;
    }
    uint64_t before = 0;
    for (uint32_t span = 0; span < spans; ++span) {
        const uint64_t sectors = KX_Element(device, span, 0)->DataSectors;
        if (ioc->WorkLba - before < sectors) {
            return span;
        }
        before += sectors;
    }
    return 1;
}

uint32_t KX_MapSingle(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr || device->first_count == 0 || device->second_count == 0) {
        return 1;
    }
    const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, 0, 0);
    ioc->Lba = element->DataStart + ioc->WorkLba;
    KX_TakeElementHandle(ioc, element);
    return KX_IsElementUsable(element) ? 0 : 1;
}

uint32_t KX_SelectSingle(KX_IOC* ioc)
{
    return KX_GetRoutedDevice(ioc) != nullptr ? 1 : 0;
}

KX_LD_MAP_ROUTINE KX_LevelMapper(uint32_t level)
{
    switch (level) {
    case KX_LEVEL_PARITY:
        return KX_MapStripeParity;
    case KX_LEVEL_MIRROR:
        return KX_MapStripeMirror;
    case KX_LEVEL_LEGACY:
        return KX_MapSingle;
    }
    return KX_MapSpan;
}

KX_LD_MAP_ROUTINE KX_LevelSelector(uint32_t level)
{
    switch (level) {
    case KX_LEVEL_PARITY:
        return KX_SelectStripeParity;
    case KX_LEVEL_MIRROR:
        return KX_SelectStripeMirror;
    case KX_LEVEL_LEGACY:
        return KX_SelectSingle;
    }
    return KX_SelectSpan;
}

// ---------------------------------------------------------------------------------------
// Protect-zone router

uint32_t KX_ProtectZoneRouter(KX_IOC* ioc)
{
    ioc->Flags &= ~KX_IOC_FLAG_PARTNER;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->DeviceKey.Internal & 0xFF];
    if (device == nullptr) {
        return 1;
    }
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner == nullptr) {
        KX_Trace("Null TLD! Redirecting to the correct routine ...\n");
        return KX_LevelMapper(device->base_type)(ioc);
    }
    const uint64_t zone = device->ProtectFirstSector;
    const uint64_t zoneEnd = zone + device->ProtectSectorCount;
    const uint64_t first = ioc->WorkLba;
    const uint64_t end = first + ioc->SectorCount;
    if ((device->TaskControl & KX_TASK_CONTROL_REGION_RUNNING) != 0 &&
        (ioc->Flags3 & KX_FLAG3_ZONE_EXEMPT) == 0 && first < zoneEnd && zone < end) {
        KX_Trace("ALERT - io in protect zone: handle = %d, io_first_sector = 0x% I64 x, "
                 "io_last_sector = 0x% I64 x LogicalSector:0x% I64 x\n",
                 ioc->DeviceKey.Internal, first, end - 1, ioc->WorkLba);
        KX_Trace("        protect_first_sector = 0x% I64 x, protect_last_sector = 0x% I64 x\n",
                 zone, zoneEnd - 1);
        KX_SignalAlarm(3, 3);
    }
    KX_CORE_LOGICAL_DEVICE* chosen = device;
    if ((ioc->Flags3 & (KX_IOC_FLAG3_STAGING_AREA | KX_IOC_FLAG3_TASK_RECORD)) != 0) {
        chosen = partner;
    } else if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0 && ioc->pLogicalDevice != nullptr) {
        chosen = ioc->pLogicalDevice;
    } else {
        const bool allToPartner = (device->TaskControl & KX_TASK_CONTROL_ALL_TO_PARTNER) != 0 &&
                                  device->ProtectSectorCount == 0;
        const bool moveData = (ioc->Flags3 & KX_IOC_FLAG3_MOVE_DATA) != 0;
        if ((device->TransformFlags & KX_TRANSFORM_FORWARD) != 0) {
            if (allToPartner || end <= zone || (first < zoneEnd && moveData)) {
                chosen = partner;
            }
        } else if ((device->TransformFlags & KX_TRANSFORM_BACKWARD) != 0) {
            if (allToPartner || first >= zoneEnd || (end > zone && first < zoneEnd && moveData)) {
                chosen = partner;
            }
        } else {
            return 0;
        }
    }
    if (chosen == partner) {
        ioc->Flags |= KX_IOC_FLAG_PARTNER;
    }
    KX_LD_MAP_ROUTINE mapper =
        chosen->LevelMapIo != nullptr ? chosen->LevelMapIo : KX_LevelMapper(chosen->base_type);
    return mapper(ioc);
}

// ---------------------------------------------------------------------------------------
// Range routines of the I/O-log replay

void KX_AlignToStripe(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr) {
        ioc->Lba = 0;
        ioc->SectorCount = 0;
        return;
    }
    uint64_t step = 0;
    switch (device->base_type) {
    case KX_LEVEL_PARITY:
    case KX_LEVEL_MIRROR:
        step = device->first_count * KX_SpanRow(device);
        break;
    case KX_LEVEL_VOLUME:
    case KX_LEVEL_LEGACY:
        step = KX_UnitSectors(device);
        break;
    }
    if (step == 0 || ioc->SectorCount == 0) {
        ioc->Lba = 0;
        ioc->SectorCount = 0;
        return;
    }
    const uint64_t start = ioc->Lba - ioc->Lba % step;
    const uint64_t last = ioc->Lba + ioc->SectorCount - 1;
    const uint64_t end = last - last % step + step;
    ioc->Lba = start;
    ioc->SectorCount = static_cast<uint32_t>(end - start);
}

uint32_t KX_SpanRowDataSectors(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr) {
        return 0;
    }
    switch (device->base_type) {
    case KX_LEVEL_PARITY:
    case KX_LEVEL_MIRROR:
    case KX_LEVEL_VOLUME:
    case KX_LEVEL_LEGACY:
        return static_cast<uint32_t>(KX_SpanRow(device));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Reverse mappers

namespace {

// x = M - D, the element offset of the member sector; false when M lies below the data.
bool KX_ElementOffset(KX_REVERSE_MAP* map, uint64_t* offset)
{
    if (map->MemberSector < map->DataStart) {
        map->LogicalSector = 0;
        return false;
    }
    *offset = map->MemberSector - map->DataStart;
    return true;
}

} // namespace

uint32_t KX_UnmapStripeParity(KX_REVERSE_MAP* map)
{
    uint64_t x;
    if (!KX_ElementOffset(map, &x)) {
        return 0;
    }
    const uint64_t unit = KX_UnitSectors(map->Device);
    const uint64_t spans = map->Spans;
    const uint64_t members = map->Members;
    const uint64_t row = x / unit;
    if (members < 3) {
        // One data column per span: rows of s units, span a's unit at a x u.
        map->LogicalSector = x % unit + row * (spans * unit) + unit * map->Span;
        return 1;
    }
    // The parity column of row R is R mod m; data columns skip it. The parity position holds
    // no logical sector of its own: it answers apart, with the sector at the same offset in the
    // row's first data column, so that no caller takes it for that column's data.
    const uint64_t parity = row % members;
    uint64_t column = map->Column;
    const uint64_t rowStart =
        row * (spans * (members - 1) * unit) + (members - 1) * unit * map->Span;
    if (parity == column) {
        map->LogicalSector = x % unit + rowStart;
        return KX_REVERSE_MAP_PARITY;
    }
    if (parity < column) {
        column -= 1;
    }
    map->LogicalSector = x % unit + column * unit + rowStart;
    return 1;
}

uint32_t KX_UnmapStripeMirror(KX_REVERSE_MAP* map)
{
    uint64_t x;
    if (!KX_ElementOffset(map, &x)) {
        return 0;
    }
    const uint64_t unit = KX_UnitSectors(map->Device);
    map->LogicalSector = x % unit + unit * map->Span + (x / unit) * (unit * map->Spans);
    return 1;
}

uint32_t KX_UnmapSpan(KX_REVERSE_MAP* map)
{
    uint64_t x;
    if (!KX_ElementOffset(map, &x)) {
        return 0;
    }
    const KX_CORE_LOGICAL_DEVICE* device = map->Device;
    uint64_t before = 0;
    for (uint32_t span = 0; span < map->Span && span < device->first_count; ++span) {
        before += KX_Element(device, span, 0)->DataSectors;
    }
    map->LogicalSector = x + before;
    return 1;
}
