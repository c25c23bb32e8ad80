// Write command 40: two logical devices exchange their numbers. Both are stopped, drained and
// flushed under the configuration write lock, their remaining (clean) cache lines dropped, and
// then their table slots, identities and routes are exchanged and the configuration committed.
//
// Cache lines and task logs are keyed by number, so nothing keyed by the old numbers may stay:
// a line that could not be flushed refuses the swap (dropping it would lose acknowledged data,
// and keeping it would write it into the other array), and the stopped tasks' logs are cleared.
#include <cstring>
#include <initializer_list>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

// Steps, on the child; each works on device Side (0: the first id's, 1: the second's).
enum KX_SWAP_STEP : uint32_t {
    KX_SWAP_STOP = 1,
    KX_SWAP_LOCKED,
    KX_SWAP_DRAIN,
    KX_SWAP_FLUSH,
    KX_SWAP_DISCARD,
    KX_SWAP_COMMITTED,
};

constexpr uint32_t KX_SWAP_FIRST_ID_OFFSET = 32;
constexpr uint32_t KX_SWAP_SECOND_ID_OFFSET = 48;

struct KX_SWAP_WORK {
    void* PreviousRecord;
    KX_MGMT_DEVICE_ID Ids[2];
    uint32_t Handles[2];
    uint32_t Side;
    uint32_t Status;
    bool Locked;
};

KX_SWAP_WORK* KX_SwapWork(KX_IOC* command)
{
    return static_cast<KX_SWAP_WORK*>(command->pOperationRecord);
}

// The device an id names: its number, its two handle words and its 64-bit id all agree.
KX_CORE_LOGICAL_DEVICE* KX_SwapDevice(const KX_MGMT_DEVICE_ID& id)
{
    const uint16_t handle = id.DeviceHandle.Internal;
    if (id.DeviceID == 0 || handle == 0 || handle >= KX_LOGICAL_DEVICE_SLOTS) {
        return nullptr;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device == nullptr || device->Id.DeviceID != id.DeviceID ||
        device->Id.DeviceHandle.Route != id.DeviceHandle.Route) {
        return nullptr;
    }
    return device;
}

bool KX_SwapBothPresent(const KX_SWAP_WORK* work)
{
    return KX_SwapDevice(work->Ids[0]) != nullptr && KX_SwapDevice(work->Ids[1]) != nullptr;
}

void KX_SwapStep(KX_IOC* child);
void KX_SwapCommandStep(KX_IOC* command);

void KX_SwapEnd(KX_IOC* command, KX_IOC* child, uint32_t status)
{
    KX_SWAP_WORK* work = KX_SwapWork(command);
    if (child != nullptr) {
        if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
            KX_FreeIocBuffers(child);
        }
        child->pParent = nullptr;
        KX_FreeIoc(child);
    }
    if (work->Locked) {
        KX_ReleaseConfigWriteLock(command, __LINE__);
    }
    KX_PopOperationRecord(command, work, status);
}

// A refusal after the drains gives both devices their routes and their held I/O back.
void KX_SwapRefuse(KX_IOC* command, KX_IOC* child, uint32_t status)
{
    KX_SWAP_WORK* work = KX_SwapWork(command);
    for (uint32_t side = 0; side < 2; ++side) {
        if (KX_LogicalDevices[work->Handles[side]] != nullptr) {
            KX_RegisterLogicalDeviceRoutes(work->Handles[side]);
            KX_ReleaseHeldIo(work->Handles[side]);
        }
    }
    KX_SwapEnd(command, child, status);
}

void KX_SwapOnSide(KX_IOC* child, uint32_t step, uint32_t side)
{
    KX_SWAP_WORK* work = KX_SwapWork(child->pParent);
    const uint32_t handle = work->Handles[side];
    work->Side = side;
    child->State = step;
    child->Callback = KX_SwapStep;
    child->Status = KX_STATUS_SUCCESS;
    child->Device = static_cast<uint16_t>(handle);
    child->Route = 0;
    child->DeviceKey = {static_cast<uint16_t>(handle), 0};
    child->Lba = 0;
    child->WorkLba = 0;
    child->SectorCount = KX_IOC_WHOLE_DEVICE;
    child->Flags = 0;
}

// Held requests were addressed to the number before the swap: they end with 25 rather than
// reach the other array.
void KX_SwapFailHeld(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_IOC_QUEUE held = device->HoldQueue;
    device->HoldQueue = {nullptr, nullptr};
    KX_IOC* ioc = held.pHead;
    while (ioc != nullptr) {
        KX_IOC* next = ioc == held.pTail ? nullptr : ioc->pNext;
        ioc->pNext = nullptr;
        KX_RouteFail(ioc, nullptr, 0, 0);
        ioc = next;
    }
}

void KX_SwapExchange(KX_SWAP_WORK* work)
{
    const uint32_t d = work->Handles[0];
    const uint32_t c = work->Handles[1];
    KX_CORE_LOGICAL_DEVICE* first = KX_LogicalDevices[d];
    KX_CORE_LOGICAL_DEVICE* second = KX_LogicalDevices[c];
    for (uint32_t handle : {d, c}) {
        KX_ROUTE_ENTRY* row = &KX_RouteTable[handle];
        row->StartIo = KX_RouteFail;
        row->ExitIo = KX_ExitDriver;
        KX_SetFastRoutes(row, KX_RouteFailNVMe, KX_ExitDriver);
    }
    KX_SwapFailHeld(first);
    KX_SwapFailHeld(second);
    first->Id.DeviceHandle.Internal = static_cast<uint16_t>(c);
    second->Id.DeviceHandle.Internal = static_cast<uint16_t>(d);
    for (KX_CORE_LOGICAL_DEVICE* device : {first, second}) {
        if (device->Partner != nullptr) {
            device->Partner->Id = device->Id;
        }
        // Flush requests waiting on the device follow it to its new number.
        for (KX_IOC* ioc = device->RawCommandQueue.pHead; ioc != nullptr;
             ioc = ioc == device->RawCommandQueue.pTail ? nullptr : ioc->pFlushNext) {
            ioc->Device = device->Id.DeviceHandle.Internal;
        }
    }
    KX_LogicalDevices[d] = second;
    KX_LogicalDevices[c] = first;
    KX_RegisterLogicalDeviceRoutes(d);
    KX_RegisterLogicalDeviceRoutes(c);
    KX_UpdateTransformPartnerSlots(first);
    KX_UpdateTransformPartnerSlots(second);
}

void KX_SwapStep(KX_IOC* child)
{
    KX_IOC* command = child->pParent;
    KX_SWAP_WORK* work = KX_SwapWork(command);
    const uint32_t side = work->Side;
    switch (static_cast<KX_SWAP_STEP>(child->State)) {
    case KX_SWAP_STOP:
        // The devices' tasks end without keeping their logs, which name the old numbers.
        KX_ZeroTaskLogsOfDevice(work->Handles[side]);
        if (side == 0) {
            KX_SwapOnSide(child, KX_SWAP_STOP, 1);
            KX_ShutdownLogicalDeviceTask(child, 0);
            return;
        }
        child->State = KX_SWAP_LOCKED;
        work->Locked = true;
        command->Callback = KX_SwapCommandStep;
        command->pChildSlot = child;
        command->State = KX_SWAP_LOCKED;
        KX_GetConfigWriteLock(command, 1);
        return;
    case KX_SWAP_LOCKED:
        // Not reached on the child: the command's lock grant resumes below.
        return;
    case KX_SWAP_DRAIN:
        if (side == 0) {
            KX_SwapOnSide(child, KX_SWAP_DRAIN, 1);
            KX_DrainLogicalDevice(child);
            return;
        }
        KX_SwapOnSide(child, KX_SWAP_FLUSH, 0);
        KX_CacheFlushLogicalDevice(child);
        return;
    case KX_SWAP_FLUSH:
        if (child->Status != KX_STATUS_SUCCESS) {
            KX_Trace("KX_SwapLogicalDeviceNumbers: flush of %d failed, swap refused\n",
                     work->Handles[side]);
            KX_SwapRefuse(command, child, child->Status);
            return;
        }
        if (side == 0) {
            KX_SwapOnSide(child, KX_SWAP_FLUSH, 1);
            KX_CacheFlushLogicalDevice(child);
            return;
        }
        KX_SwapOnSide(child, KX_SWAP_DISCARD, 0);
        child->pSavedCallback = KX_SwapStep;
        child->Callback = KX_CacheDiscardNextTag;
        KX_GetIocReserved(child, &child->pReservedIoc);
        return;
    case KX_SWAP_DISCARD:
        if (side == 0) {
            KX_SwapOnSide(child, KX_SWAP_DISCARD, 1);
            child->pSavedCallback = KX_SwapStep;
            child->Callback = KX_CacheDiscardNextTag;
            KX_GetIocReserved(child, &child->pReservedIoc);
            return;
        }
        if (!KX_SwapBothPresent(work)) {
            KX_SwapRefuse(command, child, KX_STATUS_NO_DEVICE);
            return;
        }
        KX_SwapExchange(work);
        // The units the host sees carry the numbers: the commit rebuilds their table.
        KX_UnitsChanged = 1;
        child->State = KX_SWAP_COMMITTED;
        child->Callback = KX_SwapStep;
        child->Status = KX_STATUS_SUCCESS;
        child->Flags = command->Flags & KX_IOC_FLAG_4K;
        child->Flags3 = 0;
        child->ReturnState = child->State;
        child->pSavedCallback = KX_SwapStep;
        KX_UpdateConfig(child);
        return;
    case KX_SWAP_COMMITTED:
        KX_SwapEnd(command, child, child->Status);
        return;
    }
}

// The lock is held again after the stops: both devices must still be there.
void KX_SwapRelocked(KX_IOC* command)
{
    KX_SWAP_WORK* work = KX_SwapWork(command);
    KX_IOC* child = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (!KX_SwapBothPresent(work)) {
        KX_SwapEnd(command, child, KX_STATUS_NO_DEVICE);
        return;
    }
    for (uint32_t side = 0; side < 2; ++side) {
        KX_LogicalDevices[work->Handles[side]]->ShutdownIoc = nullptr;
    }
    KX_SwapOnSide(child, KX_SWAP_DRAIN, 0);
    KX_DrainLogicalDevice(child);
}

void KX_SwapGotChild(KX_IOC* command)
{
    KX_IOC* child = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (child == nullptr) {
        KX_SwapEnd(command, nullptr, KX_STATUS_NO_MEMORY);
        return;
    }
    child->pParent = command;
    child->Flags3 = 0;
    KX_SwapOnSide(child, KX_SWAP_STOP, 0);
    KX_ShutdownLogicalDeviceTask(child, 0);
}

void KX_SwapCommandStep(KX_IOC* command)
{
    if (command->State == KX_SWAP_LOCKED) {
        KX_SwapRelocked(command);
        return;
    }
    KX_SwapGotChild(command);
}

} // namespace

void KX_SwapLogicalDeviceNumbers(KX_IOC* command)
{
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    const KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    KX_MGMT_DEVICE_ID ids[2] = {};
    const bool received = KX_MgmtCopyPacket(&packet, KX_SWAP_FIRST_ID_OFFSET, &ids[0],
                                            sizeof(ids[0])) == sizeof(ids[0]) &&
                          KX_MgmtCopyPacket(&packet, KX_SWAP_SECOND_ID_OFFSET, &ids[1],
                                            sizeof(ids[1])) == sizeof(ids[1]);
    const KX_CORE_LOGICAL_DEVICE* first = received ? KX_SwapDevice(ids[0]) : nullptr;
    const KX_CORE_LOGICAL_DEVICE* second = received ? KX_SwapDevice(ids[1]) : nullptr;
    if (first == nullptr || second == nullptr || first == second) {
        command->Status = KX_STATUS_INVALID_PARAMETER;
        command->Callback(command);
        return;
    }
    KX_SWAP_WORK* work = KX_PushOperationRecord<KX_SWAP_WORK>(command);
    if (work == nullptr) {
        return;
    }
    work->Ids[0] = ids[0];
    work->Ids[1] = ids[1];
    work->Handles[0] = ids[0].DeviceHandle.Internal;
    work->Handles[1] = ids[1].DeviceHandle.Internal;
    work->Status = KX_STATUS_SUCCESS;
    command->State = 0;
    command->Callback = KX_SwapCommandStep;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}
