// Weak stand-ins for task services that other parts of the task engine define: a real
// definition, once linked, takes their place.
#include "kx_config_services.h"
#include "kx_logical_device.h"
#include "kx_runtime_services.h"
#include "kx_task.h"
#include "region_doubles.h"

namespace regiontest {
RegionDoubles regionDoubles;
}

// The bitmap of the carried device: one bit for every BitmapRegionSectors.
__attribute__((weak)) uint32_t KX_BitmapTestRange(KX_IOC* ioc)
{
    regiontest::regionDoubles.bitmapTests += 1;
    const KX_CORE_LOGICAL_DEVICE* device = ioc->pLogicalDevice;
    if (device == nullptr || device->Bitmap == nullptr || device->BitmapRegionSectors == 0 ||
        ioc->SectorCount == 0) {
        return 0;
    }
    const uint64_t d = device->BitmapRegionSectors;
    for (uint64_t bit = ioc->WorkLba / d; bit <= (ioc->WorkLba + ioc->SectorCount - 1) / d &&
                                          bit < uint64_t{device->BitmapBytes} * 8;
         ++bit) {
        if ((device->Bitmap[bit / 8] & (1u << (bit % 8))) != 0) {
            return 1;
        }
    }
    return 0;
}

__attribute__((weak)) void KX_LoadTransformFromTaskLog(KX_CORE_LOGICAL_DEVICE*) {}

__attribute__((weak)) uint32_t KX_PriorityDelay(uint32_t)
{
    return 10;
}

// The regional hold route and its exit: hold what overlaps the drain region, pass the rest to
// the device's own start slot; count the overlapping completions down.
namespace {
bool OverlapsDrainRegion(const KX_CORE_LOGICAL_DEVICE* device, const KX_IOC* ioc)
{
    const uint64_t start = device->DrainRegionStart;
    const uint32_t sectors = device->DrainRegionSectors;
    if (sectors == 0) {
        return false;
    }
    if (sectors == 0xFFFFFFFF) {
        return true;
    }
    const uint64_t last = ioc->Lba + (ioc->SectorCount != 0 ? ioc->SectorCount - 1 : 0);
    return ioc->Lba <= start + sectors - 1 && last >= start;
}
} // namespace

__attribute__((weak)) void KX_RouteHoldRegion(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t,
                                              uint64_t)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
    if (OverlapsDrainRegion(device, ioc)) {
        KX_IocQueueAppend(&device->HoldQueue.pHead, &device->HoldQueue.pTail, ioc, &KX_IOC::pNext);
        device->HoldCount += 1;
        return;
    }
    device->StartIo(ioc);
}

__attribute__((weak)) void KX_RouteHoldRegionLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device,
                                                    uint64_t end, uint64_t start)
{
    KX_RouteHoldRegion(ioc, device, end, start);
}

__attribute__((weak)) void KX_DrainRegionExitDriver(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
    if (device != nullptr && (ioc->Flags3 & KX_IOC_FLAG3_TASK_INTERNAL) == 0 &&
        OverlapsDrainRegion(device, ioc) && device->RegionStartedIo != 0 &&
        --device->RegionStartedIo == 0 && device->drainIoc != nullptr) {
        device->TaskControl |= KX_TASK_CONTROL_REGION_DRAINED;
        KX_IOC* drain = device->drainIoc;
        device->drainIoc = nullptr;
        KX_ScheduleCallback(drain);
    }
    ioc->Callback(ioc);
}

__attribute__((weak)) void KX_DrainRegionExitDriverNVMe(KX_IOC* ioc)
{
    KX_DrainRegionExitDriver(ioc);
}
