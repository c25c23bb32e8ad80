// Logical-device summaries for the miniport, and the core's debug dumps.

#include "kx_summary.h"

#include <cstring>

#include "kx_cache_tag.h"
#include "kx_devmodel_neighbours.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"

KX_TRACE_STATE KX_TraceState;

const KX_CALLBACK_NAME KX_CallbackNames[] = {
    {KX_BusIoDone, "KX_BusIoDone"},
    {KX_ChildDone, "KX_ChildDone"},
    {KX_DoBusIoDoCallback, "KX_DoBusIoDoCallback"},
    {nullptr, "unknown"},
};

namespace {

// The reply of a trace record carries at most this much of its text.
constexpr uint32_t KX_TRACE_TEXT_BYTES = 223;

// A dump walk follows links that running code may have left stale or looped; it never takes
// more steps than this, whatever the queue looks like.
constexpr uint32_t KX_DUMP_WALK_LIMIT = 0x10000;

const char* const KX_RelationNames[] = {"UNKNOWN", "EXTERNAL", "PARENT", "CHILD", "NOT VALID"};
constexpr uint32_t KX_RELATION_NOT_VALID = 4;

// One walk of a queue: it ends at a null link, after the queue's tail, when the links come
// back to the head, or at the step limit.
struct KX_DUMP_WALK {
    KX_IOC* Head;
    KX_IOC* Tail; // null for a list without a tail
    uint32_t Steps;
};

KX_IOC* KX_DumpStep(KX_DUMP_WALK* walk, KX_IOC* current, KX_IOC* next)
{
    if (current == walk->Tail || next == walk->Head || ++walk->Steps >= KX_DUMP_WALK_LIMIT) {
        return nullptr;
    }
    return next;
}

const char* KX_ClampedRelationName(KX_IOC* ioc)
{
    if (ioc->Relation > KX_RELATION_NOT_VALID) {
        ioc->Relation = KX_RELATION_NOT_VALID;
    }
    return KX_RelationNames[ioc->Relation];
}

KX_LOGICAL_DEVICE_SUMMARY* KX_NextSummary(const KX_LOGICAL_DEVICE_SUMMARY* summary)
{
    return reinterpret_cast<KX_LOGICAL_DEVICE_SUMMARY*>(static_cast<uintptr_t>(summary->Next));
}

const KX_CORE_PHYSICAL_DEVICE* KX_DiskOf(const KX_CORE_DEVICE_ID& wanted)
{
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        // Disks without metadata (foreign partition tables) all have id 0: only the handle
        // tells them apart, or every such unit would show the first one's model and serial.
        if (disk->Id.DeviceID == wanted.DeviceID &&
            (wanted.DeviceID != 0 || KX_SameHandle(disk->Id, wanted))) {
            return disk;
        }
    }
    return nullptr;
}

const KX_CORE_PHYSICAL_DEVICE* KX_LegacyDisk(const KX_CORE_LOGICAL_DEVICE* device)
{
    return KX_DiskOf(KX_Element(device, 0, 0)->Disk);
}

// What the members' reports say of the medium. UNMAP is offered when every member present can
// TRIM (an NVMe drive is sent no deallocation, and reports none) and the level keeps no parity
// over the members' data; zeroes after it are not promised, as the cache may still hold the
// blocks. The rotation rate is the members' common one (NVMe drives do not rotate).
void KX_FillMedium(KX_LOGICAL_DEVICE_SUMMARY* summary, const KX_CORE_LOGICAL_DEVICE* device)
{
    uint32_t found = 0;
    bool trim = true;
    uint16_t rotation = 0;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_PHYSICAL_DEVICE* disk = KX_DiskOf(KX_Element(device, span, column)->Disk);
            if (disk == nullptr) {
                continue;
            }
            const bool nvme = (disk->Features & KX_PD_FEATURE_NVME) != 0;
            const uint16_t rate = nvme ? KX_PD_ROTATION_NONE : disk->ReportAttribute;
            trim = trim && !nvme && (disk->ReportAttributeByte & KX_PD_TRIM_SUPPORTED) != 0;
            rotation = found == 0 || rotation == rate ? rate : 0;
            found += 1;
        }
    }
    summary->RotationRate = rotation;
    if (found != 0 && trim && device->RaidClass != KX_RAID_CLASS_PARITY) {
        summary->ProvisioningFlags = KX_SUMMARY_PROVISIONING_UNMAP;
    }
}

void KX_FillSummary(KX_LOGICAL_DEVICE_SUMMARY* summary, const KX_CORE_LOGICAL_DEVICE* device)
{
    std::memset(summary, 0, sizeof(*summary));
    summary->State = device->State;
    summary->DeviceID = device->Id.DeviceID;
    summary->Internal = device->Id.DeviceHandle.Internal;
    summary->Route = device->Id.DeviceHandle.Route;
    summary->IdReserved = device->Id.Reserved;
    summary->IdFlags = device->Id.Flags;
    summary->IdSubFlags = device->Id.SubFlags;
    summary->IdCarried = device->Id.Carried;
    summary->Capacity = device->Capacity;
    summary->Options = device->Options;
    summary->CachePolicy = device->CachePolicy;
    summary->Level = device->base_type;
    summary->Spans = static_cast<uint16_t>(device->first_count);
    summary->MembersPerSpan = static_cast<uint16_t>(device->second_count);
    std::memcpy(summary->LegacyAddress, device->LegacyAddress, sizeof(summary->LegacyAddress));
    summary->SectorIs4K = device->SectorIs4K;
    KX_FillMedium(summary, device);
    if (device->base_type != KX_LEVEL_LEGACY || device->first_count == 0 ||
        device->second_count == 0) {
        return;
    }
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_LegacyDisk(device);
    if (disk == nullptr) {
        return;
    }
    std::memcpy(summary->Model, disk->Model, sizeof(summary->Model));
    std::memcpy(summary->SerialNumber, disk->SerialNumber, sizeof(summary->SerialNumber));
    summary->ControllerDigit = disk->ControllerDigit;
    summary->PortDigit = disk->PortDigit;
    summary->PortRole = disk->PortRole;
    summary->PortByte = disk->PortByte;
    std::memcpy(summary->DriveIdentity, disk->DriveIdentity, sizeof(summary->DriveIdentity));
    std::memcpy(summary->FirmwareRevision, disk->FirmwareRevision,
                sizeof(summary->FirmwareRevision));
}

} // namespace

const char* KX_CallbackName(KX_IOC_CALLBACK routine)
{
    const KX_CALLBACK_NAME* entry = KX_CallbackNames;
    while (entry->Routine != nullptr && entry->Routine != routine) {
        ++entry;
    }
    return entry->Name;
}

void KX_DumpTrackQueue()
{
    KX_Trace("Dump of Tracked IOC's\n");
    KX_DUMP_WALK walk = {KX_ActiveIocHead, nullptr, 0};
    KX_IOC* last = nullptr;
    uint32_t index = 0;
    for (KX_IOC* ioc = walk.Head; ioc != nullptr; ioc = KX_DumpStep(&walk, ioc, ioc->pTrackNext)) {
        const char* relation = KX_ClampedRelationName(ioc);
        if (ioc->Signature == KX_IOC_SIGNATURE) {
            KX_Trace("[%03d] pCIoc:0x%08X %-15s blk:0x%08X size:%d child:0x%08X %s\n", index, ioc,
                     relation, ioc->WorkLba, ioc->SectorCount, ioc->pChildSlot,
                     KX_CallbackName(ioc->Callback));
        } else {
            KX_Trace("[%03d]  pIoc:0x%08X %-15s blk:0x%08X size:%d child:0x%08X %s\n", index, ioc,
                     relation, ioc->Lba, ioc->SectorCount, ioc->pChildSlot,
                     KX_CallbackName(ioc->Callback));
        }
        last = ioc;
        ++index;
    }
    KX_Trace("KX_DumpTrackQueue: last Ioc 0x%08x\n", last);

    KX_Trace("Dumping pDataMemoryWaitingQueueHead\n");
    walk = {pDataMemoryWaitingQueueHead, pDataMemoryWaitingQueueTail, 0};
    index = 0;
    for (KX_IOC* ioc = walk.Head; ioc != nullptr;
         ioc = KX_DumpStep(&walk, ioc, ioc->pDataWaitNext)) {
        KX_Trace("[%02d] pCIoc:0x%08X %-15s Callback: %s\n", index++, ioc,
                 KX_ClampedRelationName(ioc), KX_CallbackName(ioc->Callback));
    }

    KX_Trace("Dumping pNewFlushResourceQueueHead\n");
    walk = {pNewFlushResourceQueueHead, pNewFlushResourceQueueTail, 0};
    index = 0;
    for (KX_IOC* ioc = walk.Head; ioc != nullptr; ioc = KX_DumpStep(&walk, ioc, ioc->pWaitNext)) {
        KX_Trace("[%02d] pIoc:0x%08X %-15s Callback: %s\n", index++, ioc,
                 KX_ClampedRelationName(ioc), KX_CallbackName(ioc->Callback));
    }

    KX_Trace("Dumping pIocWaitingQueueHeadReserved\n");
    walk = {pIocWaitingQueueHeadReserved, pIocWaitingQueueTailReserved, 0};
    index = 0;
    for (KX_IOC* ioc = walk.Head; ioc != nullptr; ioc = KX_DumpStep(&walk, ioc, ioc->pNext)) {
        KX_Trace("[%2d] pIoc:0x%08X state: 0x%08X Callback: %s\n", index++, ioc, ioc->State,
                 KX_CallbackName(ioc->Callback));
    }

    KX_Trace("Dumping pCallbackReadyQueueHead\n");
    walk = {pCallbackReadyQueueHead, pCallbackReadyQueueTail, 0};
    index = 0;
    for (KX_IOC* ioc = walk.Head; ioc != nullptr; ioc = KX_DumpStep(&walk, ioc, ioc->pNext)) {
        KX_Trace("[%2d] pIoc:0x%08X Callback: %s\n", index++, ioc, KX_CallbackName(ioc->Callback));
    }

    KX_Trace("Dumping KX_pTagWaitingQueueHead\n");
    walk = {KX_pTagWaitingQueueHead, KX_pTagWaitingQueueTail, 0};
    index = 0;
    for (KX_IOC* ioc = walk.Head; ioc != nullptr;
         ioc = KX_DumpStep(&walk, ioc, ioc->pTagWaitNext)) {
        KX_Trace("[%02d] pIoc:0x%08X Callback %s\n", index++, ioc, KX_CallbackName(ioc->Callback));
    }

    KX_Trace("KX_FreeCacheTagCount = %d\n", KX_FreeCacheTagCount);
    KX_Trace("KX_DirtyLru:0x%08X Entries: %d\n", KX_DirtyLru.Head, KX_DirtyLru.Entries);
    KX_Trace("KX_CleanLru:0x%08X Entries: %d\n", KX_CleanLru.Head, KX_CleanLru.Entries);
    KX_Trace("KX_GhostLru:0x%08X Entries: %d\n", KX_GhostLru.Head, KX_GhostLru.Entries);
    KX_Trace("Active Raid5 Flushes = %d\n", KX_Raid5FlushCount);
    KX_Trace("Done!\n");
}

void KX_FreeLogicalDeviceSummaries()
{
    KX_LOGICAL_DEVICE_SUMMARY* summary = KX_OsServices->LogicalDeviceSummaryList;
    KX_OsServices->LogicalDeviceSummaryList = nullptr;
    while (summary != nullptr) {
        KX_LOGICAL_DEVICE_SUMMARY* next = KX_NextSummary(summary);
        KX_FREE(summary);
        summary = next;
    }
}

void KX_BuildLogicalDeviceSummary()
{
    KX_FreeLogicalDeviceSummaries();
    KX_LOGICAL_DEVICE_SUMMARY* last = nullptr;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr) {
            continue;
        }
        KX_LOGICAL_DEVICE_SUMMARY* summary =
            static_cast<KX_LOGICAL_DEVICE_SUMMARY*>(KX_MALLOC(sizeof(KX_LOGICAL_DEVICE_SUMMARY)));
        if (summary == nullptr) {
            // The list stays in handle order with the devices summarised so far.
            return;
        }
        KX_FillSummary(summary, device);
        if (last == nullptr) {
            KX_OsServices->LogicalDeviceSummaryList = summary;
        } else {
            last->Next = reinterpret_cast<uintptr_t>(summary);
        }
        last = summary;
    }
}

void KX_DumpTraceRecords()
{
    // The count grows with every call but never past the records the table holds, and a
    // stored text is printed as data: it is no format, and its '%' must not read arguments.
    KX_TRACE_STATE* state = &KX_TraceState;
    if (state->RecordCount < KX_TRACE_RECORDS) {
        ++state->RecordCount;
    }
    const uint32_t count =
        state->RecordCount < KX_TRACE_RECORDS ? state->RecordCount : KX_TRACE_RECORDS;
    for (uint32_t i = 0; i < count; ++i) {
        const KX_TRACE_RECORD* record = &state->Records[i];
        if (record->Format == 0) {
            continue;
        }
        const uint32_t* a = record->Arguments;
        KX_LogFormat("%.*s", static_cast<int>(KX_TRACE_TEXT_BYTES),
                     reinterpret_cast<const char*>(static_cast<uintptr_t>(record->Format)));
        KX_LogFormat(" %08x %08x %08x %08x %08x %08x %08x %08x\n", a[0], a[1], a[2], a[3], a[4],
                     a[5], a[6], a[7]);
    }
}
