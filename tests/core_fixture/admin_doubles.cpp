// Doubles of the task-engine and cache services array management calls.

#include "admin_doubles.h"

#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_services.h"
#include "service_doubles.h"

namespace kxtest {

AdminDoubles adminDoubles;

void ResetAdminDoubles()
{
    adminDoubles = AdminDoubles{};
}

namespace {

std::string Named(const char* name, uint32_t handle)
{
    return std::string(name) + ":" + std::to_string(handle);
}

uint32_t HandleOf(const KX_IOC* ioc)
{
    const uint32_t key = ioc->DeviceKey.Internal & 0x7FFF;
    return (key != 0 ? key : ioc->Device) & 0xFF;
}

} // namespace

} // namespace kxtest

using kxtest::adminDoubles;

void KX_SetupLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device, uint64_t)
{
    const uint32_t handle = KX_LogicalDevices[device->Id.DeviceHandle.Internal & 0xFF] == device
                                ? device->Id.DeviceHandle.Internal
                                : 0;
    adminDoubles.bitmapSetups.push_back(handle);
}

// The task engine's carry of a source's element extents into the target built from it: each
// target element on a disk the source has takes the source element's extent start, the
// lengths given and a held or short mark; with keepDataStart 1 its data start stays, else it
// moves to the other layout's lead. Volumes keep the whole extent of all but the last
// corresponding span.
void KX_CopyElementState(const KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                         uint64_t extentSectors, uint64_t dataSectors, uint32_t keepDataStart,
                         uint32_t correspondingSpans, uint32_t layoutMode)
{
    const bool volumes =
        source->base_type == KX_LEVEL_VOLUME && target->base_type == KX_LEVEL_VOLUME;
    const uint64_t mib = source->SectorIs4K != 0 ? 256 : 2048;
    const uint64_t head = layoutMode == KX_ELEMENT_MARK_EXTENT_HELD ? mib : 10 * mib;
    for (uint32_t s = 0; s < source->first_count; ++s) {
        for (uint32_t c = 0; c < source->second_count; ++c) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(source, s, c);
            if (e->Disk.DeviceID == 0) {
                continue;
            }
            for (uint32_t ts = 0; ts < target->first_count; ++ts) {
                for (uint32_t tc = 0; tc < target->second_count; ++tc) {
                    KX_CORE_LOGICAL_ELEMENT* f = KX_Element(target, ts, tc);
                    if (f->Disk.DeviceID != e->Disk.DeviceID || !KX_SameHandle(f->Disk, e->Disk)) {
                        continue;
                    }
                    if (volumes && correspondingSpans != 0 && ts + 1 < correspondingSpans) {
                        f->ExtentStart = e->ExtentStart;
                        f->ExtentSectors = e->ExtentSectors;
                        f->DataStart = e->DataStart;
                        f->DataSectors = e->DataSectors;
                        f->Flags |= KX_ELEMENT_MARK_EXTENT_HELD;
                        continue;
                    }
                    f->Flags |= e->ExtentSectors < extentSectors ? KX_ELEMENT_MARK_EXTENT_SHORT
                                                                 : KX_ELEMENT_MARK_EXTENT_HELD;
                    f->ExtentStart = e->ExtentStart;
                    f->ExtentSectors = extentSectors;
                    f->DataSectors = dataSectors;
                    f->DataStart = keepDataStart == 1 ? e->DataStart : e->ExtentStart + head;
                }
            }
        }
    }
}

// The task engine's update marks: a device (and its partner) with every disk behind one of
// its elements, or every device and disk.
namespace {
void KX_MarkDevice(KX_CORE_LOGICAL_DEVICE* device, bool mark)
{
    if (mark) {
        device->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    } else {
        device->UpdateMarks &= ~KX_UPDATE_MARK_SELECTED;
    }
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount; ++n, disk = disk->Next) {
        bool backs = false;
        for (uint32_t s = 0; s < device->first_count && !backs; ++s) {
            for (uint32_t c = 0; c < device->second_count && !backs; ++c) {
                const KX_CORE_DEVICE_ID* id = &KX_Element(device, s, c)->Disk;
                backs = id->DeviceID != 0 && KX_SameDeviceId(id, &disk->Id);
            }
        }
        if (backs) {
            disk->Flags =
                mark ? disk->Flags | KX_PD_FLAG_SELECTED : disk->Flags & ~KX_PD_FLAG_SELECTED;
        }
    }
}
void KX_ChangeMarks(uint32_t handle, uint32_t all, bool mark)
{
    if (all == 1) {
        for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
            KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[h];
            if (device != nullptr) {
                device->UpdateMarks = mark ? device->UpdateMarks | KX_UPDATE_MARK_SELECTED
                                           : device->UpdateMarks & ~KX_UPDATE_MARK_SELECTED;
            }
        }
        KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
        for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount;
             ++n, disk = disk->Next) {
            disk->Flags =
                mark ? disk->Flags | KX_PD_FLAG_SELECTED : disk->Flags & ~KX_PD_FLAG_SELECTED;
        }
        return;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    if (device == nullptr) {
        return;
    }
    KX_MarkDevice(device, mark);
    if (device->Partner != nullptr) {
        KX_MarkDevice(device->Partner, mark);
    }
}
} // namespace
void KX_MarkDevicesForUpdate(uint32_t handle, uint32_t all)
{
    KX_ChangeMarks(handle, all, true);
}
void KX_UnmarkDevicesForUpdate(uint32_t handle, uint32_t all)
{
    KX_ChangeMarks(handle, all, false);
}

void KX_ZeroRegion(KX_IOC* ioc)
{
    const uint32_t handle = kxtest::HandleOf(ioc);
    adminDoubles.calls.push_back(kxtest::Named("ZeroRegion", handle));
    adminDoubles.zeroRegions.push_back({handle, ioc->WorkLba, ioc->SectorCount});
    KX_ScheduleCallback(ioc);
}

void KX_UpdateBootSectorSignature(KX_IOC* ioc)
{
    adminDoubles.calls.push_back(kxtest::Named("BootSignature", kxtest::HandleOf(ioc)));
    KX_ScheduleCallback(ioc);
}

// While a device drains its new requests wait on its hold queue; the exit route counts the
// requests in flight down and calls the drain block at zero.
void KX_RouteHold(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t, uint64_t)
{
    ioc->pNext = nullptr;
    if (device->HoldQueue.pTail != nullptr) {
        device->HoldQueue.pTail->pNext = ioc;
    } else {
        device->HoldQueue.pHead = ioc;
    }
    device->HoldQueue.pTail = ioc;
    device->HoldCount += 1;
}

void KX_RouteHoldLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t end, uint64_t start)
{
    KX_RouteHold(ioc, device, end, start);
}

void KX_DrainExitDriver(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
    if (device != nullptr && device->StartedIo != 0 && --device->StartedIo == 0 &&
        device->drainIoc != nullptr) {
        KX_ScheduleCallback(device->drainIoc);
    }
    KX_ExitDriver(ioc);
}

void KX_DrainExitDriverNVMe(KX_IOC* ioc)
{
    KX_DrainExitDriver(ioc);
}
