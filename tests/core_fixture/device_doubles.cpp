// Plain definitions of the device-side services of components not built yet.
#include "device_doubles.h"

#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_runtime.h"

namespace kxtest {

DeviceDoubles deviceDoubles;

void ResetDeviceDoubles()
{
    deviceDoubles = DeviceDoubles{};
}

} // namespace kxtest

using kxtest::deviceDoubles;

// Address routing: the device carried in the cache area, else the one of the handle.
KX_CORE_LOGICAL_DEVICE* KX_GetRoutedDevice(KX_IOC* ioc)
{
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0 && ioc->pLogicalDevice != nullptr) {
        return ioc->pLogicalDevice;
    }
    return KX_LogicalDevices[ioc->DeviceKey.Internal & 0xFF];
}

// Member errors: the element the block's mapping lands on, found as the member-error handling
// does (map for a read, then match handle and route).
KX_CORE_LOGICAL_ELEMENT* KX_FindFailedElement(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(ioc);
    if (device == nullptr || device->MapIo == nullptr) {
        return nullptr;
    }
    uint32_t flags = ioc->Flags;
    ioc->Flags = KX_IOC_FLAG_READ | (flags & KX_IOC_FLAG_4K);
    device->MapIo(ioc);
    ioc->Flags = flags;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t member = 0; member < device->second_count; ++member) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, member);
            if (element->Disk.DeviceHandle.Internal == ioc->Device &&
                element->Disk.DeviceHandle.Route == ioc->Route) {
                return element;
            }
        }
    }
    return nullptr;
}

void KX_HandleMemberError(KX_IOC* ioc)
{
    deviceDoubles.memberErrors.push_back(ioc);
}

void KX_MarkElementError(KX_IOC*, KX_CORE_LOGICAL_ELEMENT* element)
{
    deviceDoubles.markedElements.push_back(element);
}

bool KX_IsNvmeArray(uint32_t handle)
{
    return deviceDoubles.nvmeHandles.count(handle & 0xFF) != 0;
}

uint32_t KX_NVMeGetStripeLock(KX_IOC* record)
{
    deviceDoubles.stripeLocks.push_back(record);
    return deviceDoubles.stripeLockAnswer;
}

KX_IOC* KX_NVMeReleaseStripeLock(KX_IOC* record)
{
    deviceDoubles.stripeReleases.push_back(record);
    return deviceDoubles.stripeWaiter;
}

void KX_NVMeRunStripeLockWaiter(KX_IOC* waiter, uint32_t callerFlags2)
{
    deviceDoubles.stripeWaitersRun.emplace_back(waiter, callerFlags2);
}

// What the device model's records need of configuration management and the event log.
uint32_t KX_ConfigStarted;
uint32_t KX_ConfigUpdatePending;
uint32_t KX_ControllerRecordCount;
uint32_t KX_AuxRecordCount;

void KX_PostEvent(uint32_t, uint16_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t)
{
}

void KX_LogEventToRing(uint16_t, uint32_t, uint32_t, uint32_t) {}

uint32_t KX_CompareLogicalDevices(const KX_CORE_LOGICAL_DEVICE*, const KX_CORE_LOGICAL_DEVICE*)
{
    return KX_LD_COMPARE_SAME;
}
