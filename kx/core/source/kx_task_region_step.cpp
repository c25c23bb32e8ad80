// Region stepping and the regional drain. Before each region the task machine asks for the
// next one: where it starts, how long it is, how it is cut into chunks, and whether the task
// has reached its end. Forward tasks move up from sector 0, backward tasks down from the end;
// tasks whose source and target rows differ step by whole rows and size the region by the lead
// the source has over the target. The step publishes the task's progress and position to the
// device and its partner, whose routers keep host I/O away from the region; the regional drain
// then holds the host I/O that overlaps it and waits for the I/O in flight inside it.

#include <atomic>

#include "kx_config_services.h"
#include "kx_geometry.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_region_common.h"

namespace {

bool KX_StepIsRowTask(uint32_t kind)
{
    return kind == KX_TASK_CREATE || kind == KX_TASK_CHECK || kind == KX_TASK_CHECK_BITMAP;
}

// The region being protected and drained, on the device and on its partner.
void KX_StepSetDrainRegion(KX_CORE_LOGICAL_DEVICE* device, uint64_t start, uint32_t sectors)
{
    device->DrainRegionStart = start;
    device->DrainRegionSectors = sectors;
    if (device->Partner != nullptr) {
        device->Partner->DrainRegionStart = start;
        device->Partner->DrainRegionSectors = sectors;
    }
}

void KX_StepSetDrainSectors(KX_CORE_LOGICAL_DEVICE* device, uint32_t sectors)
{
    device->DrainRegionSectors = sectors;
    if (device->Partner != nullptr) {
        device->Partner->DrainRegionSectors = sectors;
    }
}

uint32_t KX_StepCut(uint64_t sectors, uint64_t start, uint64_t total)
{
    if (start >= total) {
        return 0;
    }
    const uint64_t left = total - start;
    return static_cast<uint32_t>(sectors < left ? sectors : left);
}

uint32_t KX_StepPeriods(const KX_TRANSFORM_STRUCT* t, uint32_t sectors)
{
    return t->TargetRowSectors != 0 ? sectors / t->TargetRowSectors : 1;
}

void KX_StepSplit(KX_TRANSFORM_STRUCT* t, const KX_CORE_LOGICAL_DEVICE* device)
{
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    KX_SplitRegionIntoChunks(t, partner != nullptr ? partner->base_type : device->base_type,
                             device->SectorIs4K);
}

// Progress and the protect zone of device, partner and (for a Copy) the Copy link device.
void KX_StepPublish(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t, uint32_t progress,
                    bool copyLink)
{
    device->Progress = progress;
    device->ProtectFirstSector = t->ProtectRegionStart;
    device->ProtectSectorCount = t->ProtectRegionSectorCount;
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner != nullptr) {
        partner->Progress = progress;
        partner->ProtectFirstSector = t->ProtectRegionStart;
        partner->ProtectSectorCount = t->ProtectRegionSectorCount;
    }
    if (copyLink && device->TaskKind == KX_TASK_COPY && device->CopyPartner != nullptr) {
        device->CopyPartner->Progress = progress;
    }
}

uint32_t KX_StepBackwardProgress(uint64_t total, uint64_t position)
{
    if (position > total) {
        return 0;
    }
    return KX_PROGRESS_FULL - KX_ProgressFromSectors(total, position, 1);
}

// The task has passed its last sector: only the at-end mark is left.
void KX_StepForwardAtEnd(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    device->TaskControl = KX_TASK_CONTROL_AT_END;
    t->ProtectRegionStart = t->TotalSectors;
    t->NextRegionStart = t->TotalSectors;
    t->ProtectRegionSectorCount = 0;
    t->NextRegionSectors = 0;
    KX_StepSetDrainRegion(device, t->TotalSectors, 0);
}

void KX_StepBackwardAtEnd(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    device->TaskControl = KX_TASK_CONTROL_AT_END;
    t->ProtectRegionStart = 0;
    t->NextRegionStart = 0;
    t->ProtectRegionSectorCount = 0;
    t->NextRegionSectors = 0;
    KX_StepSetDrainRegion(device, 0, 0);
}

bool KX_StepFresh(KX_CORE_LOGICAL_DEVICE* device)
{
    if ((device->TaskControl & KX_TASK_CONTROL_REGION_STATE_A) == 0) {
        return false;
    }
    device->Progress = 0;
    device->TaskControl &= ~KX_TASK_CONTROL_REGION_STATE_A;
    device->TaskControl |= KX_TASK_CONTROL_REGION_STATE_B;
    return true;
}

void KX_StepFreshForward(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    if (!KX_StepFresh(device)) {
        return;
    }
    const uint64_t start = device->TaskKind == KX_TASK_COPY ? t->CopyRangeStart : 0;
    t->ProtectRegionStart = start;
    t->ProtectRegionSectorCount = 0;
    t->Position = start;
    KX_StepSetDrainRegion(device, start, 0);
}

void KX_StepFreshBackward(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    if (!KX_StepFresh(device)) {
        return;
    }
    t->ProtectRegionStart = uint64_t{t->RegionSize} * t->RegionCount;
    t->ProtectRegionSectorCount = 0;
    KX_StepSetDrainRegion(device, t->ProtectRegionStart, 0);
}

void KX_NextRegionForward(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    KX_StepFreshForward(device, t);
    const bool copy = device->TaskKind == KX_TASK_COPY;
    uint64_t b = t->Position;
    if (copy && t->RegionSize != 0) {
        b -= b % t->RegionSize;
    }
    t->NextRegionStart = b;
    t->ProtectRegionStart = b;
    t->ProtectRegionSectorCount = 0;
    KX_StepSetDrainRegion(device, b, 0);
    t->NextRegionSectors = KX_StepCut(t->RegionSize, b, t->TotalSectors);
    t->NewRegion = 1;
    if (device->TaskKind == KX_TASK_ZERO && device->base_type == KX_LEVEL_VOLUME) {
        uint32_t elements = 0;
        const uint64_t run = KX_MinRemainingInElements(device, t->ZeroLimit, &elements);
        t->NextRegionSectors = static_cast<uint32_t>(run * elements);
    }
    t->StripePeriodA = KX_StepPeriods(t, t->NextRegionSectors);
    t->StripePeriodB = t->StripePeriodA;
    if (!KX_StepIsRowTask(device->TaskKind)) {
        KX_StepSplit(t, device);
    }
    if (t->Position >= t->TotalSectors ||
        (copy && t->Position >= t->CopyRangeStart + t->CopyRangeSectors &&
         t->RedundantTarget == 0)) {
        KX_StepForwardAtEnd(device, t);
    }
    KX_StepPublish(device, t, KX_ProgressFromSectors(t->TotalSectors, t->ProtectRegionStart, 1),
                   true);
}

// The phase bits of a region that spans several chunk periods move on each step.
void KX_StepMovePhase(KX_CORE_LOGICAL_DEVICE* device)
{
    uint32_t& flags = device->TransformFlags;
    if ((flags & KX_TRANSFORM_MULTI_PERIOD) == 0) {
        return;
    }
    if ((flags & KX_TRANSFORM_WRITE_ONCE) != 0) {
        flags = (flags & ~KX_TRANSFORM_WRITE_ONCE) | KX_TRANSFORM_COUNT_CHUNKS;
    } else if ((flags & KX_TRANSFORM_COUNT_CHUNKS) != 0) {
        flags = (flags & ~KX_TRANSFORM_COUNT_CHUNKS) | KX_TRANSFORM_WRITE_ONCE;
    }
}

// One chunk a target row, the region's periods counted in rows.
void KX_StepOneChunkPerRow(KX_TRANSFORM_STRUCT* t)
{
    t->ChunkSectors = t->TargetRowSectors;
    t->ReadSectors = t->TargetRowSectors;
    t->WriteSectors = t->TargetRowSectors;
    t->StripePeriodB = 1;
    t->StripePeriodA = KX_StepPeriods(t, t->NextRegionSectors);
}

uint64_t KX_StepLargestRowMultiple(const KX_TRANSFORM_STRUCT* t, uint64_t lead)
{
    return t->RowRegionSectors != 0 ? lead / t->RowRegionSectors * t->RowRegionSectors : lead;
}

bool KX_StepRegionComplete(const KX_CORE_LOGICAL_DEVICE* device, const KX_TRANSFORM_STRUCT* t)
{
    return (t->CurrentStripe != 0 && t->CurrentStripe == t->StripePeriodA) ||
           (device->TaskControl & KX_TASK_CONTROL_REGION_STATE_A) != 0;
}

void KX_NextRegionForwardByRows(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    if (!KX_StepRegionComplete(device, t)) {
        KX_StepMovePhase(device);
    } else {
        KX_StepFreshForward(device, t);
        t->CurrentStripe = 0;
        const uint64_t f = t->Position;
        const uint64_t sourceRows = t->SourceRowSectors != 0 ? f / t->SourceRowSectors : 0;
        const uint64_t targetRows = t->TargetRowSectors != 0 ? f / t->TargetRowSectors : 0;
        const uint64_t lead =
            (sourceRows > targetRows ? sourceRows - targetRows : 0) * t->TargetRowSectors;
        t->NewRegion = 1;
        t->NextRegionStart = f;
        t->ProtectRegionStart = f;
        t->ProtectRegionSectorCount = 0;
        bool oneRow = false;
        if (lead < t->RegionSize) {
            KX_StepSetDrainRegion(device, f, 0);
            if (lead < t->RowRegionSectors) {
                t->NextRegionSectors = KX_StepCut(t->RowRegionSectors, f, t->TotalSectors);
                KX_StepOneChunkPerRow(t);
                oneRow = true;
            } else {
                t->NextRegionSectors = static_cast<uint32_t>(KX_StepLargestRowMultiple(t, lead));
            }
        } else {
            t->NextRegionSectors = t->RegionSize;
            KX_StepSetDrainRegion(device, f, t->RegionSize);
        }
        if (!oneRow) {
            t->NextRegionSectors = KX_StepCut(t->NextRegionSectors, f, t->TotalSectors);
            t->StripePeriodA = KX_StepPeriods(t, t->NextRegionSectors);
            t->StripePeriodB = t->StripePeriodA;
            KX_StepSplit(t, device);
        }
        if ((device->TransformFlags & KX_TRANSFORM_MULTI_PERIOD) != 0) {
            if (t->Position < t->RowAlignment) {
                device->TransformFlags |= KX_TRANSFORM_WRITE_ONCE;
            } else {
                device->TransformFlags &= ~(KX_TRANSFORM_WRITE_ONCE | KX_TRANSFORM_COUNT_CHUNKS |
                                            KX_TRANSFORM_RESUME_PARTNER);
            }
        }
        if (t->Position >= t->TotalSectors) {
            KX_StepForwardAtEnd(device, t);
        }
    }
    KX_StepPublish(device, t, KX_ProgressFromSectors(t->TotalSectors, t->ProtectRegionStart, 1),
                   false);
}

void KX_NextRegionBackward(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    KX_StepFreshBackward(device, t);
    const uint64_t b = t->ProtectRegionStart;
    t->ProtectRegionSectorCount = 0;
    KX_StepSetDrainSectors(device, 0);
    if (b < t->RegionSize) {
        t->NextRegionSectors = static_cast<uint32_t>(b);
        t->NextRegionStart = 0;
    } else {
        t->NextRegionStart = b - t->RegionSize;
        t->NextRegionSectors = t->TotalSectors < b
                                   ? static_cast<uint32_t>(t->RegionSize + t->TotalSectors - b)
                                   : t->RegionSize;
    }
    t->Position = t->NextRegionStart;
    t->StripePeriodA = KX_StepPeriods(t, t->NextRegionSectors);
    t->StripePeriodB = t->StripePeriodA;
    t->NewRegion = 1;
    KX_StepSplit(t, device);
    if (b == 0) {
        KX_StepBackwardAtEnd(device, t);
    }
    KX_StepPublish(device, t, KX_StepBackwardProgress(t->TotalSectors, t->Position), true);
}

void KX_NextRegionBackwardByRows(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    if (!KX_StepRegionComplete(device, t)) {
        KX_StepMovePhase(device);
    } else {
        KX_StepFreshBackward(device, t);
        t->CurrentStripe = 0;
        const uint64_t d = t->ProtectRegionStart;
        uint64_t s = t->SourceRowSectors != 0 ? d / t->SourceRowSectors : 0;
        uint64_t r = t->TargetRowSectors != 0 ? d / t->TargetRowSectors : 0;
        s = s < t->LastSourceRow ? s : t->LastSourceRow;
        r = r < t->LastTargetRow ? r : t->LastTargetRow;
        const uint64_t lead = (r > s ? r - s : 0) * t->TargetRowSectors;
        t->ProtectRegionSectorCount = 0;
        KX_StepSetDrainSectors(device, 0);
        t->NewRegion = 1;
        if (lead < t->RegionSize && lead < t->RowRegionSectors) {
            const uint64_t previous = t->NextRegionStart < d ? t->NextRegionStart : d;
            t->NextRegionSectors = static_cast<uint32_t>(
                t->RowRegionSectors < previous ? t->RowRegionSectors : previous);
            t->NextRegionStart = d - t->NextRegionSectors;
            KX_StepOneChunkPerRow(t);
        } else {
            uint64_t sectors =
                lead < t->RegionSize ? KX_StepLargestRowMultiple(t, lead) : uint64_t{t->RegionSize};
            if (lead >= t->RegionSize && t->TotalSectors < d) {
                sectors = t->RegionSize + t->TotalSectors - d;
            }
            sectors = sectors < d ? sectors : d;
            t->NextRegionSectors = static_cast<uint32_t>(sectors);
            t->NextRegionStart = d - sectors;
            t->StripePeriodA = KX_StepPeriods(t, t->NextRegionSectors);
            t->StripePeriodB = t->StripePeriodA;
            KX_StepSplit(t, device);
        }
        const uint64_t top = t->NextRegionStart + t->NextRegionSectors;
        t->Position = top > t->ChunkSectors ? top - t->ChunkSectors : 0;
        if ((device->TransformFlags & KX_TRANSFORM_MULTI_PERIOD) != 0 &&
            t->NextRegionStart < t->RowAlignment) {
            device->TransformFlags |= KX_TRANSFORM_WRITE_ONCE;
        }
        if (d == 0) {
            KX_StepBackwardAtEnd(device, t);
        }
    }
    KX_StepPublish(device, t, KX_StepBackwardProgress(t->TotalSectors, t->NextRegionStart), false);
}

// A task resumed from its log re-enters the logged region, unless the log stopped on a period
// boundary; then it steps on to the next one.
bool KX_StepResume(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* t)
{
    device->TaskControl &= ~(KX_TASK_CONTROL_RESUME_FROM_LOG | KX_TASK_CONTROL_REGION_STATE_A);
    device->TaskControl |= KX_TASK_CONTROL_REGION_STATE_B;
    t->ProtectRegionSectorCompleted = 0;
    const uint32_t flags = device->TransformFlags;
    bool boundary = false;
    if ((flags & KX_TRANSFORM_MULTI_PERIOD) != 0) {
        if ((flags & KX_TRANSFORM_COUNT_CHUNKS) != 0) {
            device->TransformFlags |= KX_TRANSFORM_RESUME_PARTNER;
        }
        if (t->CurrentStripe == t->StripePeriodA || t->CurrentStripe == t->StripePeriodB) {
            t->ProtectRegionStart = t->NextRegionStart;
            t->ProtectRegionSectorCount = t->NextRegionSectors;
            KX_StepSetDrainRegion(device, t->NextRegionStart, t->NextRegionSectors);
            boundary = true;
        }
    } else if ((flags & KX_TRANSFORM_BY_ROWS) == 0 && t->Position != t->NextRegionStart) {
        t->Position = t->NextRegionStart;
    }
    if (boundary) {
        return true;
    }
    if (t->NextRegionSectors == 0) {
        t->ProtectRegionStart = t->NextRegionStart;
        device->DrainRegionStart = t->NextRegionStart;
        if (device->Partner != nullptr) {
            device->Partner->DrainRegionStart = t->NextRegionStart;
        }
        return true;
    }
    t->RegionFlags = device->TransformFlags;
    return false;
}

} // namespace

void KX_TransformNextRegion(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    if (device == nullptr || device->TransformStruct == nullptr) {
        return;
    }
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    t->ReadSectors = t->ChunkSectors;
    t->WriteSectors = t->ChunkSectors;
    if ((device->TaskControl & KX_TASK_CONTROL_RESUME_FROM_LOG) != 0 && !KX_StepResume(device, t)) {
        return;
    }
    const uint32_t flags = device->TransformFlags;
    const bool byRows = (flags & KX_TRANSFORM_BY_ROWS) != 0;
    if ((flags & KX_TRANSFORM_FORWARD) != 0) {
        if (byRows) {
            KX_NextRegionForwardByRows(device, t);
        } else {
            KX_NextRegionForward(device, t);
        }
    } else if ((flags & KX_TRANSFORM_BACKWARD) != 0) {
        if (byRows) {
            KX_NextRegionBackwardByRows(device, t);
        } else {
            KX_NextRegionBackward(device, t);
        }
    }
    t->RegionFlags = device->TransformFlags;
}

namespace {

// Sends the requests held on the device's hold queue through the handle's start route again,
// one at a time from the head: one that overlaps the new region is held again behind the
// others, the rest go on to the device or its partner.
void KX_ResendHeldRegionIo(uint32_t handle)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // An NVMe array's hold queue is appended to under KX_HoldQueueLock (KX_HoldPlain).
    const bool nvme = KX_IsNvmeArray(handle);
    if (nvme) {
        KX_SpinFlagAcquire(&KX_HoldQueueLock);
    }
    KX_IOC* head = device->HoldQueue.pHead;
    KX_IOC* tail = device->HoldQueue.pTail;
    device->HoldQueue = {nullptr, nullptr};
    device->HoldCount = 0;
    if (nvme) {
        KX_SpinFlagRelease(&KX_HoldQueueLock);
    }
    for (;;) {
        KX_IOC* ioc = KX_IocQueueTake(&head, &tail, &KX_IOC::pNext);
        if (ioc == nullptr) {
            break;
        }
        ioc->Flags2 |= KX_IOC_FLAG2_RELEASED;
        const KX_ROUTE_ENTRY* route = &KX_RouteTable[handle];
        KX_CORE_LOGICAL_DEVICE* target = KX_GetIoTargetDevice(ioc);
        route->StartIo(ioc, target != nullptr ? target : device, ioc->Lba + ioc->SectorCount,
                       ioc->Lba);
    }
    // The fast path's requests wait on a queue of their own.
    KX_ResendNvmeHeldIo(handle);
}

} // namespace

void KX_StartRegionDrain(KX_IOC* ioc)
{
    const uint32_t handle = ioc->Device & 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_TRANSFORM_STRUCT* t = device != nullptr ? device->TransformStruct : nullptr;
    if (t == nullptr) {
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_DEVICE_HANDLE key{};
    key.Internal = static_cast<uint16_t>(handle);
    uint32_t sectors = t->ProtectRegionSectorCount;
    uint64_t start = t->ProtectRegionStart;
    if (sectors == KX_IOC_WHOLE_DEVICE) {
        const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
        const uint64_t capacity = partner != nullptr ? partner->Capacity : device->Capacity;
        start = 0;
        sectors = capacity < KX_IOC_WHOLE_DEVICE ? static_cast<uint32_t>(capacity)
                                                 : KX_IOC_WHOLE_DEVICE - 1;
    }
    const uint32_t inFlight = sectors != 0 ? KX_CountOverlappingIos(&key, start, sectors) : 0;
    KX_RouteThroughRegionHold(handle);
    device->drainIoc = ioc;
    device->RegionStartedIo = inFlight;
    ioc->StartTick = KX_Ticks;
    KX_ResendHeldRegionIo(handle);
    KX_FinishRegionDrainStart(ioc, device, handle);
}

void KX_FinishRegionDrainStart(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint32_t handle)
{
    // The fast path's requests in flight when a task begins are on no active list: the region
    // waits for them as one. Requests admitted later are all handed to the serialised path.
    if (KX_IsNvmeArray(handle)) {
        KX_NVMeCountFastPath(handle, KX_NVME_DRAIN_REGION, &device->RegionStartedIo);
    }
    // Nothing in flight: the task goes on now, unless the fast path's last end has just taken
    // the block (it calls it back once this context lets go of the interrupt lock).
    if (std::atomic_ref<uint32_t>(device->RegionStartedIo).load() != 0 ||
        std::atomic_ref<KX_IOC*>(device->drainIoc).exchange(nullptr) != ioc) {
        return;
    }
    device->TaskControl |= KX_TASK_CONTROL_REGION_DRAINED;
    KX_ScheduleCallback(ioc);
}

void KX_ResumeHeldRegionIo(KX_IOC* ioc)
{
    const uint32_t handle = ioc->Device & 0xFF;
    if (KX_LogicalDevices[handle] == nullptr) {
        return;
    }
    KX_ResendHeldRegionIo(handle);
}
