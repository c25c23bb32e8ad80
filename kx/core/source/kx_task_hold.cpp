// Hold and drain routes: the substitutes a device's route entry takes while it is stopped or
// quiesced (fail, hold, counting exits, and their regional forms), the release of what was
// held, and the lookups that resolve the devices of a transform or Copy pair.
//
// Host I/O of SATA arrays and every completion run under the interrupt lock, so the plain
// routes need no lock of their own. NVMe arrays take requests from HwBuildIo on any
// processor: their hold queue is under KX_HoldQueueLock, their exit counts are interlocked,
// and the drain block is called back under the interrupt lock.

#include <atomic>

#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

#include "kx_config_discovery_neighbours.h"

uint32_t KX_HoldQueueLock;

namespace {

// Requests the NVMe start route held, apart from the serialised ones: they were admitted to
// the fast path and go back to it when released. Under KX_HoldQueueLock.
KX_IOC_QUEUE KX_NvmeHeld[KX_LOGICAL_DEVICE_SLOTS];
uint32_t KX_NvmeHeldCounts[KX_LOGICAL_DEVICE_SLOTS];

std::atomic_ref<uint32_t> Atomic(uint32_t& word)
{
    return std::atomic_ref<uint32_t>(word);
}

std::atomic_ref<KX_IOC*> AtomicIoc(KX_IOC*& pointer)
{
    return std::atomic_ref<KX_IOC*>(pointer);
}

KX_CORE_LOGICAL_DEVICE* KX_DeviceOfHandle(uint32_t handle)
{
    return handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
}

bool KX_IsLegacy(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->base_type == KX_LEVEL_LEGACY;
}

bool KX_IsHoldRoute(KX_START_IO_ROUTE route)
{
    return route == KX_RouteHold || route == KX_RouteHoldLocked;
}

void KX_CompleteWith(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    ioc->Callback(ioc);
}

// The device a held route's request is for; nullptr (the request completed with an I/O error)
// when its handle has none.
KX_CORE_LOGICAL_DEVICE* KX_DeviceOrFailIo(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOfHandle(ioc->Device);
    if (device == nullptr) {
        KX_CompleteWith(ioc, KX_STATUS_IO_ERROR);
    }
    return device;
}

// Counts one completion down; true for the one that reached 0. The count and its test are one
// interlocked step, so exactly one completion ends the drain however many processors race.
bool KX_CountDown(uint32_t& counter)
{
    uint32_t value = Atomic(counter).load();
    while (value != 0) {
        if (Atomic(counter).compare_exchange_weak(value, value - 1)) {
            return value == 1;
        }
    }
    return false;
}

// Takes the drain block once: whoever ends the count takes it, nobody else.
KX_IOC* KX_TakeDrainIoc(KX_CORE_LOGICAL_DEVICE* device, uint32_t setMask, uint32_t clearMask)
{
    if (clearMask != 0) {
        Atomic(device->TaskControl).fetch_and(~clearMask);
    }
    Atomic(device->TaskControl).fetch_or(setMask);
    return AtomicIoc(device->drainIoc).exchange(nullptr);
}

void KX_RunDrainIoc(KX_IOC* drain, bool interruptLock)
{
    if (drain == nullptr) {
        return;
    }
    // The drain block continues a serialised machine: from an NVMe completion it runs under
    // the interrupt lock, as every core stage does.
    const bool lock = interruptLock && KX_GlobalDeviceExtension != nullptr;
    if (lock) {
        KX_AcquireGlobalInterruptLock();
    }
    drain->Callback(drain);
    if (lock) {
        KX_ReleaseGlobalInterruptLock();
    }
}

void KX_CallDrainIoc(KX_CORE_LOGICAL_DEVICE* device, uint32_t setMask, uint32_t clearMask,
                     bool interruptLock)
{
    KX_RunDrainIoc(KX_TakeDrainIoc(device, setMask, clearMask), interruptLock);
}

// The serialised path's exits count its requests down one by one.
void KX_DrainExit(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOfHandle(ioc->Device & 0xFF);
    // Task-log and metadata sectors past the capacity were never counted.
    if (device != nullptr && ioc->Lba < device->Capacity) {
        if (Atomic(device->StartedIo).load() == 0) {
            KX_Trace("KX_DrainExitDriver: ****** ALERT ****** Check StartedIo ******\n");
        } else if (KX_CountDown(device->StartedIo)) {
            KX_CallDrainIoc(device, KX_TASK_CONTROL_DRAINED, KX_TASK_CONTROL_DRAINING, false);
        }
    }
    ioc->Callback(ioc);
}

// The region a regional drain protects: the task machine keeps the transform structure's
// protect region and the device's drain region equal, so the device's pair serves both forms.
bool KX_OverlapsDrainRegion(const KX_CORE_LOGICAL_DEVICE* device, const KX_IOC* ioc)
{
    const uint64_t start = std::atomic_ref<const uint64_t>(device->DrainRegionStart).load();
    const uint32_t sectors = std::atomic_ref<const uint32_t>(device->DrainRegionSectors).load();
    return KX_IoOverlapsRegion(ioc->Lba, ioc->SectorCount, start, sectors);
}

void KX_DrainRegionExit(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOfHandle(ioc->Device & 0xFF);
    const bool internal = (ioc->Flags3 & KX_IOC_FLAG3_TASK_INTERNAL) != 0;
    if (device != nullptr && !internal && KX_OverlapsDrainRegion(device, ioc)) {
        if (Atomic(device->RegionStartedIo).load() == 0) {
            KX_Trace("KX_DrainRegionExitDriver: RegionStartedIo = 0 ************* handle %d, "
                     "route %d, start % I64 x, size %d\n",
                     ioc->Device, ioc->Route, ioc->Lba, ioc->SectorCount);
        } else if (KX_CountDown(device->RegionStartedIo)) {
            KX_CallDrainIoc(device, KX_TASK_CONTROL_REGION_DRAINED, 0, false);
        }
    }
    ioc->Callback(ioc);
}

void KX_AppendHeld(KX_CORE_LOGICAL_DEVICE* device, KX_IOC* ioc)
{
    KX_IocQueueAppend(&device->HoldQueue.pHead, &device->HoldQueue.pTail, ioc, &KX_IOC::pNext);
    device->HoldCount += 1;
}

// The plain hold queue of an NVMe array is shared with requests that the fast path handed
// over from other processors' completions, so it takes the lock too.
void KX_HoldPlain(KX_CORE_LOGICAL_DEVICE* device, KX_IOC* ioc)
{
    const bool nvme = KX_IsNvmeArray(device->Id.DeviceHandle.Internal);
    if (nvme) {
        KX_SpinFlagAcquire(&KX_HoldQueueLock);
    }
    KX_AppendHeld(device, ioc);
    if (nvme) {
        KX_SpinFlagRelease(&KX_HoldQueueLock);
    }
}

void KX_HoldNvme(uint32_t handle, KX_IOC* ioc)
{
    KX_SpinFlagAcquire(&KX_HoldQueueLock);
    KX_IocQueueAppend(&KX_NvmeHeld[handle].pHead, &KX_NvmeHeld[handle].pTail, ioc, &KX_IOC::pNext);
    KX_NvmeHeldCounts[handle] += 1;
    KX_SpinFlagRelease(&KX_HoldQueueLock);
}

// A request the fast path admitted before the drain began is among the requests the drain
// counted; holding it would leave the drain waiting for itself. It goes on, and its exit
// counts it down.
bool KX_CountedByDrain(const KX_CORE_LOGICAL_DEVICE* device)
{
    return (std::atomic_ref<const uint32_t>(device->TaskControl).load() &
            KX_TASK_CONTROL_DRAINING) != 0;
}

void KX_PassOnSlot(KX_IOC* ioc, KX_LD_START_ROUTINE slot)
{
    if (slot == nullptr) {
        KX_CompleteWith(ioc, KX_STATUS_IO_ERROR);
        return;
    }
    slot(ioc);
}

// Sends a released request through the plain start route as the entry would.
void KX_ResendPlain(uint32_t handle, KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* target = KX_GetIoTargetDevice(ioc);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (target == nullptr) {
        target = device;
    }
    KX_RouteTable[handle].StartIo(ioc, target, ioc->Lba + ioc->SectorCount, ioc->Lba);
}

void KX_ReleaseOne(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device == nullptr) {
        return;
    }
    const KX_ROUTE_ENTRY* row = &KX_RouteTable[handle];
    if (KX_IsHoldRoute(row->StartIo) || KX_IsHoldRoute(row->StartIoNVMe)) {
        KX_RegisterLogicalDeviceRoutes(handle);
    }
    // Serialised requests go out again in their order, in this context. Taken one at a time:
    // a request sent on may be held again (or its completion may hold another) behind the
    // ones still waiting.
    const bool nvme = KX_IsNvmeArray(handle);
    for (;;) {
        if (nvme) {
            KX_SpinFlagAcquire(&KX_HoldQueueLock);
        }
        KX_IOC* ioc =
            KX_IocQueueTake(&device->HoldQueue.pHead, &device->HoldQueue.pTail, &KX_IOC::pNext);
        if (ioc != nullptr && device->HoldCount != 0) {
            device->HoldCount -= 1;
        }
        if (nvme) {
            KX_SpinFlagRelease(&KX_HoldQueueLock);
        }
        if (ioc == nullptr) {
            break;
        }
        ioc->Flags2 |= KX_IOC_FLAG2_RELEASED;
        KX_ResendPlain(handle, ioc);
    }
    KX_ResendNvmeHeldIo(handle);
}

bool KX_HasHeldIo(uint32_t handle)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_SpinFlagAcquire(&KX_HoldQueueLock);
    const bool held = (device != nullptr && device->HoldQueue.pHead != nullptr) ||
                      KX_NvmeHeld[handle].pHead != nullptr;
    KX_SpinFlagRelease(&KX_HoldQueueLock);
    return held;
}

KX_CORE_LOGICAL_DEVICE* KX_DeviceWithId(uint64_t id)
{
    const uint32_t handle = id != 0 ? KX_FindLogicalDeviceById(id) : 0;
    return handle != 0 ? KX_LogicalDevices[handle] : nullptr;
}

bool KX_HasCopyLink(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SourceId != 0 || device->TargetId != 0;
}

// A span has lost data when more of its elements are unusable than its level can spare.
bool KX_SpanIntact(const KX_CORE_LOGICAL_DEVICE* device, uint32_t span)
{
    uint32_t unusable = 0;
    for (uint32_t column = 0; column < device->second_count; ++column) {
        if ((KX_Element(device, span, column)->Flags & KX_ELEMENT_UNUSABLE_HEALTH) != 0) {
            unusable += 1;
        }
    }
    if (unusable == 0) {
        return true;
    }
    if (device->RaidClass == KX_RAID_CLASS_NONE || device->base_type == KX_LEVEL_VOLUME) {
        return false;
    }
    if (unusable == 1) {
        return true;
    }
    return device->base_type == KX_LEVEL_MIRROR && unusable < device->second_count;
}

bool KX_DataIntact(const KX_CORE_LOGICAL_DEVICE* device)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        if (!KX_SpanIntact(device, span)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Fast-path requests go back to the fast route from the device completion DPC, outside the
// interrupt lock this runs under. Their count goes down here, under the lock, so the DPC leaves
// HoldCount alone (it counts only blocks marked released).
void KX_ResendNvmeHeldIo(uint32_t handle)
{
    bool queued = false;
    for (;;) {
        KX_SpinFlagAcquire(&KX_HoldQueueLock);
        KX_IOC* ioc =
            KX_IocQueueTake(&KX_NvmeHeld[handle].pHead, &KX_NvmeHeld[handle].pTail, &KX_IOC::pNext);
        if (ioc != nullptr) {
            KX_NvmeHeldCounts[handle] -= 1;
        }
        KX_SpinFlagRelease(&KX_HoldQueueLock);
        if (ioc == nullptr) {
            break;
        }
        KX_QueueDeviceCompletion(ioc);
        queued = true;
    }
    if (queued) {
        KX_IssueDeviceCompletionDpc();
    }
}

bool KX_IoOverlapsRegion(uint64_t start, uint32_t sectors, uint64_t regionStart,
                         uint32_t regionSectors)
{
    if (regionSectors == 0) {
        return false;
    }
    if (regionSectors == KX_REGION_WHOLE_DEVICE) {
        return true;
    }
    const uint64_t last = start + (sectors != 0 ? sectors - 1 : 0);
    const uint64_t regionLast = regionStart + regionSectors - 1;
    return (start >= regionStart && start <= regionLast) ||
           (last >= regionStart && last <= regionLast) ||
           (start <= regionStart && last >= regionLast);
}

uint32_t KX_NvmeHeldCount(uint32_t handle)
{
    KX_SpinFlagAcquire(&KX_HoldQueueLock);
    const uint32_t count = handle < KX_LOGICAL_DEVICE_SLOTS ? KX_NvmeHeldCounts[handle] : 0;
    KX_SpinFlagRelease(&KX_HoldQueueLock);
    return count;
}

// ---------------------------------------------------------------------------------------
// Routes

void KX_RouteFail(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    ioc->Status = KX_STATUS_IO_ERROR;
    KX_ScheduleCallback(ioc);
}

void KX_RouteFailNVMe(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    KX_CompleteWith(ioc, KX_STATUS_IO_ERROR);
}

void KX_ExitDriver(KX_IOC* ioc)
{
    if (ioc->Status != KX_STATUS_SUCCESS) {
        KX_Trace("KX_ExitDriver: IO Error - logical device %d\n", ioc->Device);
    }
    ioc->Callback(ioc);
}

void KX_RouteHold(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOrFailIo(ioc);
    if (device == nullptr) {
        return;
    }
    KX_HoldPlain(device, ioc);
}

void KX_RouteHoldLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* target, uint64_t endLba,
                        uint64_t startLba)
{
    const uint32_t handle = ioc->Device;
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOrFailIo(ioc);
    if (device == nullptr) {
        return;
    }
    if (KX_CountedByDrain(device)) {
        KX_StartGenericIoNVMe(ioc, target, endLba, startLba);
        return;
    }
    KX_HoldNvme(handle, ioc);
}

void KX_DrainExitDriver(KX_IOC* ioc)
{
    KX_DrainExit(ioc);
}

// The NVMe exits are the fast path's, whose requests a drain counts as one
// (KX_NVMeCountFastPath): their last end counts that one down, and the pieces of a split
// request are no requests of their own. So these exits count nothing.
void KX_DrainExitDriverNVMe(KX_IOC* ioc)
{
    ioc->Callback(ioc);
}

void KX_RouteHoldRegion(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOrFailIo(ioc);
    if (device == nullptr) {
        return;
    }
    if (KX_OverlapsDrainRegion(device, ioc)) {
        KX_HoldPlain(device, ioc);
        return;
    }
    const uint64_t regionStart = device->DrainRegionStart;
    const uint64_t last = ioc->Lba + (ioc->SectorCount != 0 ? ioc->SectorCount - 1 : 0);
    const bool own =
        device->TaskKind == KX_TASK_COPY || (regionStart < device->Capacity && last < regionStart);
    if (own || device->Partner == nullptr) {
        KX_PassOnSlot(ioc, device->StartIo);
        return;
    }
    KX_PassOnSlot(ioc, device->Partner->StartIo);
}

void KX_RouteHoldRegionLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* target, uint64_t endLba,
                              uint64_t startLba)
{
    const uint32_t handle = ioc->Device;
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOrFailIo(ioc);
    if (device == nullptr) {
        return;
    }
    // A fast-path request the drain counted goes on, as KX_RouteHoldLocked lets it.
    if (KX_OverlapsDrainRegion(device, ioc) && !KX_NVMeFastPathCounted(handle)) {
        KX_HoldNvme(handle, ioc);
        return;
    }
    KX_StartGenericIoNVMe(ioc, target, endLba, startLba);
}

void KX_DrainRegionExitDriver(KX_IOC* ioc)
{
    KX_DrainRegionExit(ioc);
}

void KX_DrainRegionExitDriverNVMe(KX_IOC* ioc)
{
    ioc->Callback(ioc);
}

// Under no lock, on the processor of the fast path's last end; the drain block is called back
// under the interrupt lock. The count-down and the taking of the block are one step under the
// drain flag: a drain that timed out meanwhile, and the next one, are not this end's.
void KX_NVMeFastPathEnded(uint32_t handle, uint32_t mark)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOfHandle(handle);
    if (device == nullptr) {
        return;
    }
    KX_IOC* drain = nullptr;
    KX_NVMeLockFastDrain(handle);
    if (KX_NVMeClaimFastDrainMark(handle, mark)) {
        if ((mark & KX_NVME_DRAIN_KIND_MASK) == KX_NVME_DRAIN_DEVICE) {
            if (KX_CountDown(device->StartedIo)) {
                drain = KX_TakeDrainIoc(device, KX_TASK_CONTROL_DRAINED, KX_TASK_CONTROL_DRAINING);
            }
        } else if (KX_CountDown(device->RegionStartedIo)) {
            drain = KX_TakeDrainIoc(device, KX_TASK_CONTROL_REGION_DRAINED, 0);
        }
    }
    KX_NVMeUnlockFastDrain(handle);
    KX_RunDrainIoc(drain, true);
}

void KX_RouteThroughRegionHold(uint32_t handle)
{
    KX_ROUTE_ENTRY* route = &KX_RouteTable[handle];
    route->StartIo = KX_RouteHoldRegion;
    route->ExitIo = KX_DrainRegionExitDriver;
    if (KX_IsNvmeArray(handle)) {
        KX_SetFastRoutes(route, KX_RouteHoldRegionLocked, KX_DrainRegionExitDriverNVMe);
    }
}

// ---------------------------------------------------------------------------------------
// Release

void KX_ReleaseHeldIo(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOfHandle(handle & 0xFF);
    if (device == nullptr) {
        return;
    }
    if (device->TaskKind == KX_TASK_COPY) {
        KX_CORE_LOGICAL_DEVICE* sides[] = {KX_DeviceWithId(device->SourceId),
                                           KX_DeviceWithId(device->TargetId)};
        bool released = false;
        for (KX_CORE_LOGICAL_DEVICE* side : sides) {
            if (side != nullptr) {
                KX_ReleaseOne(side->Id.DeviceHandle.Internal & 0xFF);
                released = released || side == device;
            }
        }
        if (released) {
            return;
        }
    }
    KX_ReleaseOne(handle & 0xFF);
}

void KX_ReleaseAllDrainQueue(void)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_HasHeldIo(handle)) {
            KX_ReleaseHeldIo(handle);
        }
    }
}

void KX_ConfigUpdateAllDriver(void)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_LogicalDevices[handle] != nullptr) {
            KX_RegisterLogicalDeviceRoutes(handle);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Pair lookups

bool KX_AnyTaskRunning(void)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && KX_DataIntact(device) &&
            device->Activity == KX_TASK_STATUS_RUNNING) {
            return true;
        }
    }
    return false;
}

KX_CORE_LOGICAL_DEVICE* KX_GetTransformVisibleDevice(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOfHandle(handle);
    if (device == nullptr) {
        return nullptr;
    }
    if (!KX_HasCopyLink(device)) {
        if (device->Partner != nullptr && !KX_IsLegacy(device->Partner)) {
            return device->Partner;
        }
        return KX_IsLegacy(device) ? nullptr : device;
    }
    KX_CORE_LOGICAL_DEVICE* source = KX_DeviceWithId(device->SourceId);
    KX_CORE_LOGICAL_DEVICE* target = KX_DeviceWithId(device->TargetId);
    if (source != nullptr && !KX_IsLegacy(source)) {
        return source;
    }
    if (target != nullptr && !KX_IsLegacy(target)) {
        return target;
    }
    return nullptr;
}

KX_CORE_LOGICAL_DEVICE* KX_GetTransformOwner(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_DeviceOfHandle(handle);
    if (device == nullptr || !KX_HasCopyLink(device)) {
        return device;
    }
    KX_CORE_LOGICAL_DEVICE* source = KX_DeviceWithId(device->SourceId);
    KX_CORE_LOGICAL_DEVICE* target = KX_DeviceWithId(device->TargetId);
    if (source != nullptr && target != nullptr && source->SourceId == target->SourceId &&
        source->TargetId == target->TargetId && target == device) {
        return source;
    }
    return device;
}

uint32_t KX_GetTransformSourceHandle(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device == nullptr || device->SourceId == 0) {
        return 0;
    }
    const KX_CORE_LOGICAL_DEVICE* source = KX_DeviceWithId(device->SourceId);
    return source != nullptr ? source->Id.DeviceHandle.Internal : 0;
}
