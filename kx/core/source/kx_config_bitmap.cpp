// At configuration load every device's array-scan checkpoint is read back from its first
// member, so that the scan goes on across a restart from where it last wrote its position.

#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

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
        child->pParent = ioc;
        child->DeviceKey = device->Id.DeviceHandle;
        child->Device = device->Id.DeviceHandle.Internal;
        child->Route = 0;
        child->pLogicalDevice = device;
        child->Flags = KX_IOC_FLAG_READ | KX_IOC_FLAG_SCAN_CHECKPOINT |
                       (device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0);
        child->SectorCount = 1;
        child->Status = KX_STATUS_SUCCESS;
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
