// At configuration load every redundant device gets its dirty-region bitmap back from its
// first member, so that regions written before a restart are checked and later writes are
// tracked again; and every device's array-scan checkpoint is read back, so that the scan goes
// on across a restart from where it last wrote its position.

#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

constexpr uint32_t KX_CONFIG_BITMAP_STATE_READ = 2;
constexpr uint32_t KX_CONFIG_BITMAP_STATE_READ_DONE = 3;
constexpr uint32_t KX_CONFIG_BITMAP_STATE_ALL_READ = 226;
constexpr uint32_t KX_BITMAP_IO_STATE_GET_BUFFER = 2;
constexpr uint32_t KX_BITMAP_IO_STATE_NEXT_DEVICE = 4;
constexpr uint32_t KX_BITMAP_IO_STATE_CHECKPOINT_READ = 312;
constexpr uint32_t KX_BITMAP_IO_STATE_END = 313;
constexpr uint32_t KX_LOGICAL_HANDLES = 256;

// Handle of the device being read; the machine runs once at a time, inside the read.
uint32_t KX_ConfigBitmapIoCursor;

bool KX_TakesCheckpoint(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device != nullptr && (device->Options & KX_OPTION_NO_SCAN) == 0 &&
           device->State != KX_LD_STATE_OFFLINE;
}

// The device whose bitmap KX_ConfigBitmap reads next, and whether its partner comes first;
// the machine runs once at a time, inside the read.
uint32_t KX_ConfigBitmapCursor;
bool KX_ConfigBitmapPartnerNext;

constexpr uint32_t KX_PAIR_NO_BITMAP = 0;
constexpr uint32_t KX_PAIR_OWN_BITMAP = 1;
constexpr uint32_t KX_PAIR_SHARED_BITMAP = 2;

void KX_MarkBitmapKept(KX_CORE_LOGICAL_DEVICE* device)
{
    if (KX_IsRedundant(device)) {
        device->Options |= KX_OPTION_BITMAP_VALID;
    } else {
        device->Options &= ~KX_OPTION_BITMAP_VALID;
    }
}

// A Copy keeps its partner apart: the partner is the copy's target, not a transform.
KX_CORE_LOGICAL_DEVICE* KX_TransformPartner(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->Partner != nullptr && device->TaskKind != KX_TASK_COPY ? device->Partner
                                                                          : nullptr;
}

void KX_ConfigBitmapRun(KX_IOC* ioc);

void KX_ConfigBitmapChildDone(KX_IOC* child)
{
    KX_ConfigBitmapRun(child->pParent);
}

// Sizes the device's bitmap and reads it from its first member on the child.
void KX_ConfigBitmapRead(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device)
{
    KX_SetupLogicalBitmap(device, device->Capacity);
    KX_IOC* child = ioc->pChildSlot;
    KX_AimChildAt(child, ioc, device->Id.DeviceHandle, device);
    child->Flags = 0;
    child->Flags3 = 0;
    child->WorkLba = 0;
    child->SectorCount = 0;
    child->State = KX_CONFIG_BITMAP_STATE_READ_DONE;
    child->Callback = KX_ConfigBitmapChildDone;
    ioc->State = KX_CONFIG_BITMAP_STATE_READ_DONE;
    KX_ReadLogicalBitmap(child);
}

// State 2: the next bitmap to read, one at a time on the one child; a partner that shares
// its device's bitmap takes it without a read.
void KX_ConfigBitmapNext(KX_IOC* ioc)
{
    while (KX_ConfigBitmapCursor < KX_LOGICAL_HANDLES) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[KX_ConfigBitmapCursor];
        if (device == nullptr) {
            KX_ConfigBitmapCursor += 1;
            continue;
        }
        if (!KX_ConfigBitmapPartnerNext) {
            KX_ConfigBitmapPartnerNext = true;
            if ((device->Options & KX_OPTION_BITMAP_VALID) != 0) {
                KX_ConfigBitmapRead(ioc, device);
                return;
            }
            continue;
        }
        KX_ConfigBitmapPartnerNext = false;
        KX_ConfigBitmapCursor += 1;
        KX_CORE_LOGICAL_DEVICE* partner = KX_TransformPartner(device);
        if (partner == nullptr) {
            continue;
        }
        const uint32_t pair = KX_CheckTransformPair(device);
        if (pair == KX_PAIR_SHARED_BITMAP) {
            if (partner->Bitmap != nullptr && partner->Bitmap != device->Bitmap) {
                KX_FreeLogicalBitmap(partner);
            }
            partner->Bitmap = device->Bitmap;
            partner->BitmapRegionSectors = device->BitmapRegionSectors;
            partner->BitmapBytes = device->BitmapBytes;
            KX_Trace("KX_ConfigBitmap: Transform Logical Device %d use src bitmap 0x%x\n",
                     partner->Id.DeviceHandle.Internal, device->Bitmap);
        } else if (pair == KX_PAIR_OWN_BITMAP) {
            KX_ConfigBitmapRead(ioc, partner);
            return;
        }
    }
    ioc->State = KX_CONFIG_BITMAP_STATE_ALL_READ;
    KX_ConfigBitmapRun(ioc);
}

// The read machine has taken every region as dirty where the image could not be read or
// does not fit the device.
void KX_ConfigBitmapReadDone(KX_IOC* ioc)
{
    ioc->State = KX_CONFIG_BITMAP_STATE_READ;
    KX_ConfigBitmapNext(ioc);
}

// Bit 2 says whether the bitmap records a dirty region; a parity device with one also sends
// its writes down the reconstruct path until the regions are checked.
void KX_MarkDirtyRegions(KX_CORE_LOGICAL_DEVICE* device, KX_IOC* probe)
{
    if ((device->Options & KX_OPTION_BITMAP_VALID) == 0 || probe == nullptr) {
        device->Options &= ~KX_OPTION_BITMAP_DIRTY;
        return;
    }
    probe->pLogicalDevice = device;
    probe->WorkLba = 0;
    probe->SectorCount = KX_IOC_WHOLE_DEVICE;
    if (KX_BitmapTestRange(probe) != 0) {
        device->Options |= KX_OPTION_BITMAP_DIRTY;
        if (device->base_type == KX_LEVEL_PARITY) {
            device->Options |= KX_OPTION_RECONSTRUCT_WRITES;
        }
    } else {
        device->Options &= ~KX_OPTION_BITMAP_DIRTY;
    }
}

void KX_DropPartnerBitmap(KX_CORE_LOGICAL_DEVICE* device, KX_CORE_LOGICAL_DEVICE* partner)
{
    if (partner->Bitmap != nullptr && partner->Bitmap != device->Bitmap) {
        KX_FreeLogicalBitmap(partner);
    }
    partner->Bitmap = nullptr;
    partner->BitmapRegionSectors = 0;
    partner->BitmapBytes = 0;
    partner->Options &= ~KX_OPTION_BITMAP_VALID;
}

// A member drive with its write cache on may have lost, at the power failure, writes that had
// ended and given back their I/O-log entries: the log no longer names every range the crash
// may have left with copies or parity apart. The setting kept with the configuration counts,
// as well as what the drive reports.
bool KX_MembersMayHoldWrites(const KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t elements = static_cast<uint32_t>(device->first_count) * device->second_count;
    for (uint32_t i = 0; i < elements && device->SpanMembers != nullptr; ++i) {
        const KX_CORE_LOGICAL_ELEMENT* e =
            KX_Element(device, i / device->second_count, i % device->second_count);
        const KX_CORE_PHYSICAL_DEVICE* disk =
            e->Disk.DeviceID != 0 ? KX_FindPhysicalDeviceById(e->Disk.DeviceID) : nullptr;
        if (disk != nullptr &&
            ((disk->DiskWriteCacheFlag & KX_WCF_ON) != 0 || KX_DriveCachesWrites(disk))) {
            return true;
        }
    }
    return false;
}

// State 226: every bitmap is in; the devices learn whether theirs records dirty regions.
// Without a valid NV cache or I/O log nothing else tells which writes were in flight, so
// every bitmap is tested; otherwise only where the configuration already said dirty, on
// NVMe arrays, whose fast-path writes to an intact array leave marks in the bitmap and no log
// entry, and on arrays whose member drives cache writes. The probe is null only when no
// device keeps a bitmap: then nothing is tested.
void KX_MarkDevices(KX_IOC* probe)
{
    const bool coldStart = KX_CacheColdStart == 1 && KX_IoLogColdStart == 1;
    for (uint32_t handle = 1; handle < KX_LOGICAL_HANDLES; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr) {
            continue;
        }
        KX_CORE_LOGICAL_DEVICE* partner = KX_TransformPartner(device);
        const uint32_t pair = partner != nullptr ? KX_CheckTransformPair(device) : 0;
        if (coldStart || (device->Options & KX_OPTION_BITMAP_DIRTY) != 0 ||
            KX_IsNvmeArray(handle) || KX_MembersMayHoldWrites(device)) {
            KX_MarkDirtyRegions(device, probe);
            if (pair == KX_PAIR_OWN_BITMAP) {
                KX_MarkDirtyRegions(partner, probe);
            } else if (pair == KX_PAIR_SHARED_BITMAP) {
                partner->Options = device->Options;
            }
        }
        if (partner != nullptr && pair == KX_PAIR_NO_BITMAP) {
            KX_DropPartnerBitmap(device, partner);
        }
    }
}

void KX_ConfigBitmapAllRead(KX_IOC* ioc)
{
    KX_IOC* probe = ioc->pChildSlot;
    KX_MarkDevices(probe);
    ioc->pChildSlot = nullptr;
    KX_FreeIoc(probe);
    KX_ResumeTaskCaller(ioc);
}

void KX_ConfigBitmapRun(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_CONFIG_BITMAP_STATE_READ:
        if (ioc->pChildSlot == nullptr) {
            // No child to read with: the devices keep no bitmap rather than an empty one
            // that would call every region clean.
            for (uint32_t handle = 1; handle < KX_LOGICAL_HANDLES; ++handle) {
                KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
                if (device != nullptr) {
                    device->Options &= ~KX_OPTION_BITMAP_VALID;
                    KX_CORE_LOGICAL_DEVICE* partner = KX_TransformPartner(device);
                    if (partner != nullptr) {
                        partner->Options &= ~KX_OPTION_BITMAP_VALID;
                    }
                }
            }
            ioc->Status = KX_STATUS_NO_MEMORY;
            KX_ResumeTaskCaller(ioc);
            return;
        }
        KX_ConfigBitmapNext(ioc);
        return;
    case KX_CONFIG_BITMAP_STATE_READ_DONE:
        KX_ConfigBitmapReadDone(ioc);
        return;
    case KX_CONFIG_BITMAP_STATE_ALL_READ:
        KX_ConfigBitmapAllRead(ioc);
        return;
    }
    KX_Trace("KX_ConfigBitmap: unknown state %d\n", ioc->State);
}

void KX_ConfigBitmapIoRun(KX_IOC* ioc);

void KX_ConfigBitmapIoEnd(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    if (child != nullptr) {
        ioc->Status = child->Status;
        if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
            KX_FreeIocBuffers(child);
        }
        KX_FreeIoc(child);
    } else {
        ioc->Status = KX_STATUS_NO_MEMORY;
    }
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->pSavedCallback = nullptr;
    ioc->Callback(ioc);
}

void KX_ConfigBitmapIoChildDone(KX_IOC* child)
{
    KX_ConfigBitmapIoRun(child->pParent);
}

// State 4: the checkpoint sector of the next device lands in the child's buffer.
void KX_ConfigBitmapIoNextDevice(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    while (++KX_ConfigBitmapIoCursor < KX_LOGICAL_HANDLES) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[KX_ConfigBitmapIoCursor];
        if (!KX_TakesCheckpoint(device)) {
            continue;
        }
        KX_AimChildAt(child, ioc, device->Id.DeviceHandle, device);
        child->Flags = KX_IOC_FLAG_READ | KX_IOC_FLAG_SCAN_CHECKPOINT |
                       (device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0);
        child->SectorCount = 1;
        child->pCurrentChunk = &child->Chunk;
        child->ChunkIndex = 0;
        child->ChunkOffset = 0;
        // The read's own status is not passed on: a read that fails leaves zeros, which no
        // checkpoint matches, rather than the previous device's sector.
        KX_OsServices->ZeroMemory(reinterpret_cast<void*>(child->Chunk.Entry[0].Address),
                                  child->Chunk.MemoryId, sizeof(KX_SCAN_CHECKPOINT));
        child->State = KX_BITMAP_IO_STATE_CHECKPOINT_READ;
        child->Callback = KX_ConfigBitmapIoChildDone;
        ioc->State = KX_BITMAP_IO_STATE_CHECKPOINT_READ;
        KX_ArrayScanCheckpointIo(child);
        return;
    }
    ioc->State = KX_BITMAP_IO_STATE_END;
    KX_ConfigBitmapIoEnd(ioc);
}

// State 312: the checkpoint is taken when it is whole and names the device. A device whose
// scan is already further on keeps its position: a rescan reads a checkpoint that the scan
// may have passed since, and the scan never goes back.
void KX_ConfigBitmapIoCheckpointRead(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    KX_CORE_LOGICAL_DEVICE* device = KX_ConfigBitmapIoCursor < KX_LOGICAL_HANDLES
                                         ? KX_LogicalDevices[KX_ConfigBitmapIoCursor]
                                         : nullptr;
    if (child->Status == KX_STATUS_SUCCESS && KX_TakesCheckpoint(device) &&
        child->Chunk.EntryCount != 0 &&
        child->Chunk.Entry[0].Length >= sizeof(KX_SCAN_CHECKPOINT)) {
        KX_SCAN_CHECKPOINT sector;
        KX_OsServices->CopyMemory(
            &sector, reinterpret_cast<const void*>(child->Chunk.Entry[0].Address),
            KX_OsServices->GlobalMemoryId, child->Chunk.MemoryId, sizeof(sector));
        const uint64_t start = device->ArrayScanStart;
        const uint32_t passes = device->ScanPasses;
        if (KX_AcceptScanCheckpoint(device, &sector, sizeof(sector)) &&
            (device->ScanPasses < passes ||
             (device->ScanPasses == passes && device->ArrayScanStart < start))) {
            device->ArrayScanStart = start;
            device->ScanPasses = passes;
        }
    }
    ioc->State = KX_BITMAP_IO_STATE_NEXT_DEVICE;
    KX_ConfigBitmapIoNextDevice(ioc);
}

void KX_ConfigBitmapIoRun(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_BITMAP_IO_STATE_GET_BUFFER: {
        KX_IOC* child = ioc->pChildSlot;
        if (child == nullptr) {
            KX_ConfigBitmapIoEnd(ioc);
            return;
        }
        child->pParent = ioc;
        child->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
        child->Chunk.EntryCount = 1;
        child->Chunk.pNext = nullptr;
        child->pCurrentChunk = &child->Chunk;
        child->Callback = KX_ConfigBitmapIoChildDone;
        ioc->State = KX_BITMAP_IO_STATE_NEXT_DEVICE;
        KX_GetDataMemoryBlocking(child, &child->Chunk, 1, 0, nullptr);
        return;
    }
    case KX_BITMAP_IO_STATE_NEXT_DEVICE:
        if (ioc->pChildSlot->Status != KX_STATUS_SUCCESS) {
            KX_ConfigBitmapIoEnd(ioc);
            return;
        }
        KX_ConfigBitmapIoNextDevice(ioc);
        return;
    case KX_BITMAP_IO_STATE_CHECKPOINT_READ:
        KX_ConfigBitmapIoCheckpointRead(ioc);
        return;
    case KX_BITMAP_IO_STATE_END:
        KX_ConfigBitmapIoEnd(ioc);
        return;
    }
    KX_Trace("KX_ConfigBitmapIo: unknown state %d\n", ioc->State);
}

} // namespace

void KX_ConfigBitmapIo(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->pChildSlot = nullptr;
    KX_ConfigBitmapIoCursor = 0;
    ioc->State = KX_BITMAP_IO_STATE_GET_BUFFER;
    ioc->Callback = KX_ConfigBitmapIoRun;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

uint32_t KX_CheckTransformPair(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner == nullptr) {
        return KX_PAIR_NO_BITMAP;
    }
    partner->SectorIs4K = device->SectorIs4K;
    KX_MarkBitmapKept(device);
    KX_MarkBitmapKept(partner);
    const bool partnerRedundant = KX_IsRedundant(partner);
    if (device->Bitmap == nullptr) {
        return partnerRedundant ? KX_PAIR_OWN_BITMAP : KX_PAIR_NO_BITMAP;
    }
    if (!partnerRedundant) {
        return KX_PAIR_NO_BITMAP;
    }
    switch (device->TaskKind) {
    case KX_TASK_CREATE:
    case KX_TASK_CHECK:
    case KX_TASK_CHECK_BITMAP:
        return KX_PAIR_SHARED_BITMAP;
    case KX_TASK_RESTORE:
        // A restore keeps the geometry: the regions of both halves are the same.
        return partner->first_count == device->first_count &&
                       partner->second_count == device->second_count
                   ? KX_PAIR_SHARED_BITMAP
                   : KX_PAIR_OWN_BITMAP;
    default:
        return KX_PAIR_OWN_BITMAP;
    }
}

void KX_ConfigBitmap(KX_IOC* ioc)
{
    uint32_t reads = 0;
    for (uint32_t handle = 1; handle < KX_LOGICAL_HANDLES; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr) {
            continue;
        }
        KX_MarkBitmapKept(device);
        reads += (device->Options & KX_OPTION_BITMAP_VALID) != 0 ? 1 : 0;
        if (KX_TransformPartner(device) != nullptr) {
            reads += KX_CheckTransformPair(device) == KX_PAIR_OWN_BITMAP ? 1 : 0;
        }
    }
    if (reads == 0) {
        // Nothing to read; a device the configuration called dirty learns it is not.
        KX_MarkDevices(nullptr);
        KX_ScheduleCallback(ioc);
        return;
    }
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->pChildSlot = nullptr;
    KX_ConfigBitmapCursor = 1;
    KX_ConfigBitmapPartnerNext = false;
    ioc->State = KX_CONFIG_BITMAP_STATE_READ;
    ioc->Callback = KX_ConfigBitmapRun;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
