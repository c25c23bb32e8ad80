// Doubles of the task parts not built yet (see task_doubles.h).
#include "task_doubles.h"

#include "admin_doubles.h"

#include <cstring>

#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task.h"

namespace kxtest {

TaskDoubles taskDoubles;

void ResetTaskDoubles()
{
    taskDoubles = TaskDoubles{};
}

namespace {

KX_CORE_LOGICAL_DEVICE* TaskDevice(KX_IOC* ioc)
{
    const uint32_t handle =
        ioc->pParent != nullptr ? ioc->pParent->DeviceKey.Internal : ioc->DeviceKey.Internal;
    return KX_LogicalDevices[handle & 0xFF];
}

void EndMove(KX_IOC* ioc, uint32_t status)
{
    KX_CORE_LOGICAL_DEVICE* device = TaskDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device != nullptr ? device->TransformStruct : nullptr;
    if (status == KX_STATUS_SUCCESS && transform != nullptr) {
        transform->Position = transform->ProtectRegionStart + transform->ProtectRegionSectorCount;
    }
    ioc->Status = status;
    KX_ScheduleCallback(ioc);
}

void StepForward(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = TaskDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if ((device->TaskControl & KX_TASK_CONTROL_REGION_STATE_A) != 0) {
        // The task's first step: what runs, where, and why it was started.
        adminDoubles.taskStarts.push_back(
            {device->Id.DeviceHandle.Internal, transform->Kind, ioc->pParent->StartReason});
    }
    device->TaskControl &= ~KX_TASK_CONTROL_REGION_STATE_A;
    device->TaskControl |= KX_TASK_CONTROL_REGION_STATE_B;
    const uint64_t start = transform->Position;
    const uint64_t end = transform->TotalSectors;
    transform->NextRegionStart = start;
    transform->ProtectRegionStart = start;
    transform->NewRegion = 1;
    if (start >= end) {
        device->TaskControl = KX_TASK_CONTROL_AT_END;
        transform->NextRegionSectors = 0;
        return;
    }
    uint64_t size =
        taskDoubles.regionSectors != 0 ? taskDoubles.regionSectors : transform->RegionSize;
    if (size == 0 || size > end - start) {
        size = end - start;
    }
    transform->NextRegionSectors = static_cast<uint32_t>(size);
}

} // namespace

void FinishParkedMove(uint32_t status)
{
    KX_IOC* ioc = taskDoubles.parkedMoves.front();
    taskDoubles.parkedMoves.erase(taskDoubles.parkedMoves.begin());
    EndMove(ioc, status);
}

} // namespace kxtest

using kxtest::taskDoubles;

void KX_TransformNextRegion(KX_IOC* ioc)
{
    taskDoubles.nextRegionCalls += 1;
    if (taskDoubles.nextRegion) {
        taskDoubles.nextRegion(ioc);
        return;
    }
    kxtest::StepForward(ioc);
}

void KX_MoveDataNextRegion(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = kxtest::TaskDevice(ioc);
    const KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    taskDoubles.moveCalls.push_back({device->Id.DeviceHandle.Internal,
                                     transform->ProtectRegionStart,
                                     transform->ProtectRegionSectorCount});
    if (taskDoubles.parkMoves) {
        taskDoubles.parkedMoves.push_back(ioc);
        return;
    }
    uint32_t status = KX_STATUS_SUCCESS;
    if (!taskDoubles.moveStatuses.empty()) {
        status = taskDoubles.moveStatuses.front();
        taskDoubles.moveStatuses.erase(taskDoubles.moveStatuses.begin());
    }
    kxtest::EndMove(ioc, status);
}

void KX_StartRegionDrain(KX_IOC* ioc)
{
    taskDoubles.regionDrains += 1;
    KX_ScheduleCallback(ioc);
}

void KX_ResumeHeldRegionIo(KX_IOC*)
{
    taskDoubles.resumeHeldCalls += 1;
}

namespace {

bool OverlapsDrainRegion(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device)
{
    const uint64_t start = device->DrainRegionStart;
    const uint64_t end = device->DrainRegionSectors == KX_IOC_WHOLE_DEVICE
                             ? UINT64_MAX
                             : start + device->DrainRegionSectors;
    return ioc->Lba < end && start < ioc->Lba + ioc->SectorCount;
}

} // namespace

void KX_RouteHoldRegion(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                        uint64_t startLba)
{
    if (device == nullptr) {
        ioc->Status = KX_STATUS_IO_ERROR;
        ioc->Callback(ioc);
        return;
    }
    if (!OverlapsDrainRegion(ioc, device)) {
        KX_StartGenericIo(ioc, device, endLba, startLba);
        return;
    }
    ioc->pNext = nullptr;
    if (device->HoldQueue.pTail != nullptr) {
        device->HoldQueue.pTail->pNext = ioc;
    } else {
        device->HoldQueue.pHead = ioc;
    }
    device->HoldQueue.pTail = ioc;
    device->HoldCount += 1;
}

void KX_RouteHoldRegionLocked(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                              uint64_t startLba)
{
    KX_RouteHoldRegion(ioc, device, endLba, startLba);
}

void KX_DrainRegionExitDriver(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
    if (device != nullptr && device->RegionStartedIo != 0 && --device->RegionStartedIo == 0 &&
        device->drainIoc != nullptr) {
        KX_IOC* drain = device->drainIoc;
        device->drainIoc = nullptr;
        device->TaskControl |= KX_TASK_CONTROL_REGION_DRAINED;
        KX_ScheduleCallback(drain);
    }
    KX_ExitDriver(ioc);
}

void KX_DrainRegionExitDriverNVMe(KX_IOC* ioc)
{
    KX_DrainRegionExitDriver(ioc);
}

void KX_ClearTouchedMapsOfTransform(KX_IOC* ioc)
{
    taskDoubles.touchedMapClears += 1;
    KX_ScheduleCallback(ioc);
}

uint32_t KX_BitmapTestRange(KX_IOC* ioc)
{
    taskDoubles.bitmapTests += 1;
    return taskDoubles.bitmapDirty(ioc->WorkLba, ioc->SectorCount) ? 1 : 0;
}

// Array management's transform targets.
uint32_t KX_CreateTransformRaidArray(void* request)
{
    auto* record = static_cast<KX_TRANSFORM_REQUEST*>(request);
    taskDoubles.transformRequests.push_back(*record);
    if (taskDoubles.transformTarget) {
        taskDoubles.transformTarget(record);
    }
    return taskDoubles.transformStatus;
}

uint32_t KX_CalculateTransformMaxSize(void* request, void*)
{
    taskDoubles.transformRequests.push_back(*static_cast<KX_TRANSFORM_REQUEST*>(request));
    return taskDoubles.transformStatus;
}
