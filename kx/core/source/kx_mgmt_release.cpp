// Write command 17: the listed logical devices are handed to another host. They are stopped,
// drained and flushed under the configuration write lock, written to their own disks under a
// fresh owner serial that is not this host's, and then removed from the running configuration,
// which is committed without them.
//
// The devices are worked one after another on a single worker, so a long list never takes
// more than one IOC from the pool. A line that cannot be flushed refuses the release: the data
// would otherwise leave with the disks unwritten.
#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_geometry.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

enum KX_RELEASE_STEP : uint32_t {
    KX_RELEASE_GOT_WORKER = 1,
    KX_RELEASE_LOCKED,
    KX_RELEASE_STOPPED,
    KX_RELEASE_RELOCKED,
    KX_RELEASE_DRAINED,
    KX_RELEASE_FLUSHED,
    KX_RELEASE_WRITTEN,
    KX_RELEASE_COMMITTED,
};

constexpr uint32_t KX_RELEASE_COUNT_OFFSET = 32;
constexpr uint32_t KX_RELEASE_IDS_OFFSET = 36;

struct KX_RELEASE_WORK {
    void* PreviousRecord;
    KX_IOC* Worker;
    uint32_t Count; // distinct listed devices found
    uint32_t Next;  // the device being worked
    uint32_t Handles[KX_LOGICAL_DEVICE_SLOTS];
    KX_CORE_DEVICE_ID Ids[KX_LOGICAL_DEVICE_SLOTS];
    bool Locked;
    bool Drained;
};

KX_RELEASE_WORK* KX_ReleaseWork(KX_IOC* command)
{
    return static_cast<KX_RELEASE_WORK*>(command->pOperationRecord);
}

void KX_ReleaseStep(KX_IOC* command);

void KX_ReleaseEnd(KX_IOC* command, uint32_t status)
{
    KX_RELEASE_WORK* work = KX_ReleaseWork(command);
    if (work->Worker != nullptr) {
        if ((work->Worker->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
            KX_FreeIocBuffers(work->Worker);
        }
        work->Worker->pParent = nullptr;
        KX_FreeIoc(work->Worker);
    }
    // A refusal after the drains gives the devices their routes and their held I/O back.
    if (status != KX_STATUS_SUCCESS && work->Drained) {
        for (uint32_t i = 0; i < work->Count; ++i) {
            if (KX_LogicalDevices[work->Handles[i]] != nullptr) {
                KX_RegisterLogicalDeviceRoutes(work->Handles[i]);
                KX_ReleaseHeldIo(work->Handles[i]);
            }
        }
    }
    if (work->Locked) {
        KX_ReleaseConfigWriteLock(command, __LINE__);
    }
    KX_PopOperationRecord(command, work, status);
}

void KX_ReleaseWorkerDone(KX_IOC* worker)
{
    KX_IOC* command = worker->pParent;
    command->Status = worker->Status;
    KX_ReleaseStep(command);
}

// The worker runs one step on device i of the list and comes back to the command.
void KX_ReleaseOn(KX_IOC* command, uint32_t step, uint32_t i)
{
    KX_RELEASE_WORK* work = KX_ReleaseWork(command);
    KX_IOC* worker = work->Worker;
    const uint16_t handle = static_cast<uint16_t>(i < work->Count ? work->Handles[i] : 0);
    work->Next = i;
    command->State = step;
    worker->pParent = command;
    worker->State = step;
    worker->Callback = KX_ReleaseWorkerDone;
    worker->Status = KX_STATUS_SUCCESS;
    worker->Device = handle;
    worker->Route = 0;
    worker->DeviceKey = {handle, 0};
    worker->Lba = 0;
    worker->WorkLba = 0;
    worker->SectorCount = KX_IOC_WHOLE_DEVICE;
    worker->Flags = command->Flags & KX_IOC_FLAG_4K;
    worker->Flags3 = 0;
    worker->ReturnState = step;
    worker->pSavedCallback = worker->Callback;
}

void KX_ReleaseLock(KX_IOC* command, uint32_t step)
{
    KX_RELEASE_WORK* work = KX_ReleaseWork(command);
    work->Locked = true;
    command->State = step;
    command->Callback = KX_ReleaseStep;
    KX_GetConfigWriteLock(command, 1);
}

// An owner serial no device has as its id, and never this host's or zero.
uint64_t KX_DrawReleaseSerial(void)
{
    uint64_t serial = 0;
    for (;;) {
        const uint64_t low = KX_Random();
        const uint64_t high = KX_Random();
        serial = high << 32 | low;
        if (serial != 0 && serial != KX_OsServices->HostSerialNumber &&
            KX_FindLogicalDeviceById(serial) == 0) {
            return serial;
        }
    }
}

void KX_ReleaseStep(KX_IOC* command)
{
    KX_RELEASE_WORK* work = KX_ReleaseWork(command);
    const uint32_t i = work->Next;
    switch (static_cast<KX_RELEASE_STEP>(command->State)) {
    case KX_RELEASE_GOT_WORKER:
        work->Worker = command->pChildSlot;
        command->pChildSlot = nullptr;
        if (work->Worker == nullptr) {
            KX_ReleaseEnd(command, KX_STATUS_NO_MEMORY);
            return;
        }
        KX_ReleaseLock(command, KX_RELEASE_LOCKED);
        return;
    case KX_RELEASE_LOCKED:
        if (KX_RequestSharesOutsideDisk(work->Ids, work->Count) != 0) {
            KX_Trace("KX_ReleaseLogicalDevices: a listed device shares a disk with another\n");
            KX_ReleaseEnd(command, KX_STATUS_ERROR);
            return;
        }
        // The tasks stop with their logs kept (the other host resumes them); they take the lock
        // for their own steps, so it is released meanwhile.
        KX_ReleaseConfigWriteLock(command, __LINE__);
        work->Locked = false;
        KX_ReleaseOn(command, KX_RELEASE_STOPPED, 0);
        KX_ShutdownLogicalDeviceTask(work->Worker, 1);
        return;
    case KX_RELEASE_STOPPED:
        if (i + 1 < work->Count) {
            KX_ReleaseOn(command, KX_RELEASE_STOPPED, i + 1);
            KX_ShutdownLogicalDeviceTask(work->Worker, 1);
            return;
        }
        KX_ReleaseLock(command, KX_RELEASE_RELOCKED);
        return;
    case KX_RELEASE_RELOCKED:
        // Another command may have removed a device while the lock was free.
        for (uint32_t k = 0; k < work->Count; ++k) {
            KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Handles[k]];
            if (device == nullptr || device->Id.DeviceID != work->Ids[k].DeviceID) {
                KX_ReleaseEnd(command, KX_STATUS_NO_DEVICE);
                return;
            }
            device->ShutdownIoc = nullptr;
        }
        work->Drained = true;
        KX_ReleaseOn(command, KX_RELEASE_DRAINED, 0);
        KX_DrainLogicalDevice(work->Worker);
        return;
    case KX_RELEASE_DRAINED:
        if (i + 1 < work->Count) {
            KX_ReleaseOn(command, KX_RELEASE_DRAINED, i + 1);
            KX_DrainLogicalDevice(work->Worker);
            return;
        }
        KX_ReleaseOn(command, KX_RELEASE_FLUSHED, 0);
        KX_CacheFlushLogicalDevice(work->Worker);
        return;
    case KX_RELEASE_FLUSHED:
        if (command->Status != KX_STATUS_SUCCESS) {
            KX_Trace("KX_ReleaseLogicalDevices: flush of %d failed, release refused\n",
                     work->Handles[i]);
            KX_ReleaseEnd(command, command->Status);
            return;
        }
        if (i + 1 < work->Count) {
            KX_ReleaseOn(command, KX_RELEASE_FLUSHED, i + 1);
            KX_CacheFlushLogicalDevice(work->Worker);
            return;
        }
        // Only the listed devices and their disks take the packet under the other serial.
        KX_UnmarkDevicesForUpdate(0, 1);
        for (uint32_t k = 0; k < work->Count; ++k) {
            KX_MarkDevicesForUpdate(work->Handles[k], 0);
        }
        KX_ConfigReleaseMode = 1;
        KX_ConfigReleaseSerial = KX_DrawReleaseSerial();
        KX_ReleaseOn(command, KX_RELEASE_WRITTEN, work->Count);
        KX_UpdateConfig(work->Worker);
        return;
    case KX_RELEASE_WRITTEN:
        KX_ConfigReleaseMode = 0;
        KX_MarkDevicesForUpdate(0, 1);
        if (command->Status != KX_STATUS_SUCCESS) {
            // Nothing left this host: the devices stay, with their routes and held I/O.
            KX_ReleaseEnd(command, command->Status);
            return;
        }
        for (uint32_t k = 0; k < work->Count; ++k) {
            KX_UnmarkDevicesForUpdate(work->Handles[k], 0);
            KX_RemoveLogicalDevice(work->Handles[k]);
            KX_RegisterLogicalDeviceRoutes(work->Handles[k]);
        }
        work->Drained = false;
        KX_UnitsChanged = 1;
        KX_ReleaseOn(command, KX_RELEASE_COMMITTED, work->Count);
        KX_UpdateConfig(work->Worker);
        return;
    case KX_RELEASE_COMMITTED:
        KX_ReleaseEnd(command, command->Status);
        return;
    }
}

} // namespace

void KX_ReleaseLogicalDevices(KX_IOC* command)
{
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    const KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    uint32_t count = 0;
    if (!KX_MgmtRead32(&packet, KX_RELEASE_COUNT_OFFSET, &count)) {
        command->Status = KX_STATUS_INVALID_PARAMETER;
        command->Callback(command);
        return;
    }
    if (count == 0) {
        command->Status = KX_STATUS_SUCCESS;
        command->Callback(command);
        return;
    }
    // Every listed id must have arrived.
    const uint32_t room = packet.Length > KX_RELEASE_IDS_OFFSET
                              ? (packet.Length - KX_RELEASE_IDS_OFFSET) / sizeof(KX_MGMT_DEVICE_ID)
                              : 0;
    if (count > room) {
        command->Status = KX_STATUS_INVALID_PARAMETER;
        command->Callback(command);
        return;
    }
    KX_RELEASE_WORK* work = KX_PushOperationRecord<KX_RELEASE_WORK>(command);
    if (work == nullptr) {
        return;
    }
    for (uint32_t n = 0; n < count; ++n) {
        KX_MGMT_DEVICE_ID id;
        KX_MgmtCopyPacket(&packet, KX_RELEASE_IDS_OFFSET + n * sizeof(id), &id, sizeof(id));
        const uint16_t handle = id.DeviceHandle.Internal;
        const KX_CORE_LOGICAL_DEVICE* device =
            handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
        if (id.DeviceID == 0 || device == nullptr || device->Id.DeviceID != id.DeviceID ||
            device->Id.DeviceHandle.Route != id.DeviceHandle.Route) {
            continue;
        }
        bool listed = false;
        for (uint32_t k = 0; k < work->Count && !listed; ++k) {
            listed = work->Handles[k] == handle;
        }
        if (!listed) {
            work->Handles[work->Count] = handle;
            work->Ids[work->Count] = device->Id;
            work->Count += 1;
        }
    }
    // A list that names no device releases nothing: that is not a success.
    if (work->Count == 0) {
        KX_PopOperationRecord(command, work, KX_STATUS_NO_DEVICE);
        return;
    }
    command->State = KX_RELEASE_GOT_WORKER;
    command->Callback = KX_ReleaseStep;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}
