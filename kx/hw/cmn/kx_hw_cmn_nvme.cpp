// The NVMe-array test and physical addresses of I/O buffers.
#include "cmn/kx_hw_cmn_internal.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "ntkernel.h"
#include "storport.h"

bool KX_IsNvmeArray(uint32_t handle)
{
    const KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[handle & 0xFF];
    if (ld == nullptr || ld->SpanMembers == nullptr || ld->first_count == 0) {
        return false;
    }
    for (uint32_t s = 0; s < ld->first_count; ++s) {
        for (uint32_t m = 0; m < ld->second_count; ++m) {
            uint32_t number = KX_Element(ld, s, m)->Disk.DeviceHandle.Internal;
            if (number > KX_HW_MAX_DRIVE_SLOTS) {
                continue;
            }
            uint32_t row = KX_HW_SlotOfDriveNumber(number);
            const KX_HW_DRIVE_INFO* d =
                row < KX_HW_DeviceSlotCount ? KX_HW_DeviceSlotTable[row].Drive : nullptr;
            return d != nullptr && (d->DriveFlags & KX_HW_DRIVE_FLAG_NVME) != 0;
        }
    }
    return false;
}

bool KX_IsNvmeDrive(uint32_t driveNumber)
{
    if (driveNumber > KX_HW_MAX_DRIVE_SLOTS) {
        return false;
    }
    const uint32_t row = KX_HW_SlotOfDriveNumber(driveNumber);
    const KX_HW_DRIVE_INFO* d =
        row < KX_HW_DeviceSlotCount ? KX_HW_DeviceSlotTable[row].Drive : nullptr;
    return d != nullptr && (d->DriveFlags & KX_HW_DRIVE_FLAG_NVME) != 0;
}

namespace {
constexpr uint32_t kTranslationRetries = 1000;
} // namespace

uint64_t GetPhysAddr(KX_IOC* ioc, void* virtualAddress, uint32_t* outLength, uint32_t length)
{
    ULONG contiguous = length;
    uint64_t physical = 0;
    const KX_SG_CHUNK* chunk =
        ioc == nullptr ? nullptr
                       : (ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk);
    bool host = chunk != nullptr && chunk->MemoryId == KX_MEMORY_ID_REQUEST_BLOCK;
    if (KX_DumpMode != 0) {
        physical = static_cast<uint64_t>(MmGetPhysicalAddress(virtualAddress).QuadPart);
        if (physical == 0 && !host) {
            StorPortDebugPrint(2, "GetPhysAddr: <Error> Invalid phys addr.\n");
        }
        *outLength = length;
        return physical;
    }
    // Host buffers are mapped page by page for their request, and Storport translates them
    // only with it; the miniport's own memory, the core's buffers and an UNMAP's range list
    // are translated without one.
    auto* srb = host && (ioc->Flags & KX_IOC_FLAG_UNMAP) == 0
                    ? static_cast<PSCSI_REQUEST_BLOCK>(KX_HostRequestSrb(ioc))
                    : nullptr;
    physical = static_cast<uint64_t>(
        StorPortGetPhysicalAddress(KX_GlobalDeviceExtension, srb, virtualAddress, &contiguous)
            .QuadPart);
    for (uint32_t n = 0; physical == 0 && srb != nullptr && n < kTranslationRetries; ++n) {
        contiguous = length;
        physical = static_cast<uint64_t>(
            StorPortGetPhysicalAddress(KX_GlobalDeviceExtension, srb, virtualAddress, &contiguous)
                .QuadPart);
    }
    *outLength = physical != 0 && contiguous != 0 ? contiguous : length;
    return physical;
}
