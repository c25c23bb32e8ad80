// The NVMe-array test and physical addresses of I/O buffers.
#include "cmn/kx_hw_cmn_internal.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "ntkernel.h"
#include "storport.h"

namespace {

// The drive in the slot the number names is an NVMe drive; false for a number past the slots.
bool KX_HW_DriveNumberIsNvme(uint32_t number)
{
    if (number > KX_HW_MAX_DRIVE_SLOTS) {
        return false;
    }
    const uint32_t row = KX_HW_SlotOfDriveNumber(number);
    const KX_HW_DRIVE_INFO* d =
        row < KX_HW_DeviceSlotCount ? KX_HW_DeviceSlotTable[row].Drive : nullptr;
    return d != nullptr && (d->DriveFlags & KX_HW_DRIVE_FLAG_NVME) != 0;
}

} // namespace

// The first element that names a drive slot decides. That is element (0, 0) of nearly every
// array, taken first without the walk: the read hit asks this of every request.
bool KX_IsNvmeArray(uint32_t handle)
{
    const KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[handle & 0xFF];
    if (ld == nullptr || ld->SpanMembers == nullptr || ld->first_count == 0) {
        return false;
    }
    if (ld->second_count != 0) {
        const uint32_t first = KX_Element(ld, 0, 0)->Disk.DeviceHandle.Internal;
        if (first <= KX_HW_MAX_DRIVE_SLOTS) {
            return KX_HW_DriveNumberIsNvme(first);
        }
    }
    for (uint32_t s = 0; s < ld->first_count; ++s) {
        for (uint32_t m = 0; m < ld->second_count; ++m) {
            const uint32_t number = KX_Element(ld, s, m)->Disk.DeviceHandle.Internal;
            if (number <= KX_HW_MAX_DRIVE_SLOTS) {
                return KX_HW_DriveNumberIsNvme(number);
            }
        }
    }
    return false;
}

bool KX_IsNvmeDrive(uint32_t driveNumber)
{
    return KX_HW_DriveNumberIsNvme(driveNumber);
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
