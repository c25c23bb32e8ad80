// Write command 34: pause, resume or stop the background tasks of the listed logical devices.
// One child per device (a transform or copy pair counts once, by its owning device) runs the
// task engine's step; the command waits for all of them under the configuration write lock,
// which a pause or a stop gives up while the tasks reach their own locked steps, and commits.
#include <cstddef>
#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_logical_device.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

// Byte offsets into the received packet. The ids follow the fixed part directly, so id i lies at
// KX_TASKS_IDS_OFFSET + i * sizeof(KX_MGMT_DEVICE_ID).
constexpr uint32_t KX_TASKS_SUBCODE_OFFSET = offsetof(KX_MGMT_CONTROL_TASKS, SubCode);
constexpr uint32_t KX_TASKS_COUNT_OFFSET = offsetof(KX_MGMT_CONTROL_TASKS, Count);
constexpr uint32_t KX_TASKS_IDS_OFFSET = sizeof(KX_MGMT_CONTROL_TASKS);

// The command goes through these in order, except that a resume keeps the lock and goes from
// CHILDREN_DONE straight to the commit. COMMITTED is set on the first child, not on the command.
enum KX_TASKS_STATE : uint32_t {
    KX_TASKS_STATE_GOT_IOCS = 1,
    KX_TASKS_STATE_LOCKED,
    KX_TASKS_STATE_CHILDREN_DONE,
    KX_TASKS_STATE_RELOCKED,
    KX_TASKS_STATE_COMMITTED,
};

// Iocs and Devices are parallel arrays of Count entries, both freed by KX_TasksEnd. A null in
// Devices marks a device that went before the lock came; its IOC stays in Iocs so that it is still
// freed. Locked tells KX_TasksEnd whether there is a lock to release.
struct KX_TASKS_WORK {
    void* PreviousRecord;
    uint32_t SubCode;
    uint32_t Count; // devices, each once
    uint32_t Status;
    bool Locked;
    KX_IOC** Iocs;
    KX_CORE_LOGICAL_DEVICE** Devices;
};

KX_TASKS_WORK* KX_TasksWork(KX_IOC* command)
{
    return static_cast<KX_TASKS_WORK*>(command->pOperationRecord);
}

// The device of a pair whose task runs, or the device itself.
KX_CORE_LOGICAL_DEVICE* KX_TasksOwner(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_CORE_LOGICAL_DEVICE* owner = KX_GetTransformOwner(device->Id.DeviceHandle.Internal);
    return owner != nullptr ? owner : device;
}

void KX_TasksStage(KX_IOC* command);

// Reached from a failed allocation as well as from the commit, so it accepts null arrays and null
// slots. The record holds the arrays, the lock mark and the status, so it is popped last.
void KX_TasksEnd(KX_IOC* command)
{
    KX_TASKS_WORK* work = KX_TasksWork(command);
    for (uint32_t i = 0; work->Iocs != nullptr && i < work->Count; ++i) {
        if (work->Iocs[i] != nullptr) {
            work->Iocs[i]->pParent = nullptr;
            KX_FreeIoc(work->Iocs[i]);
        }
    }
    if (work->Locked) {
        KX_ReleaseConfigWriteLock(command, __LINE__);
    }
    if (work->Iocs != nullptr) {
        KX_FREE(work->Iocs);
    }
    if (work->Devices != nullptr) {
        KX_FREE(work->Devices);
    }
    KX_PopOperationRecord(command, work, work->Status);
}

// Fan-in: the last child takes the command on; a child other than 1 is the command's status.
void KX_TasksChildDone(KX_IOC* child)
{
    KX_IOC* command = child->pParent;
    KX_TASKS_WORK* work = KX_TasksWork(command);
    // Only failures are stored, so a later success does not hide an earlier failure; of two
    // failures, the later one to complete stands.
    if (child->Status != KX_STATUS_SUCCESS) {
        work->Status = child->Status;
    }
    command->ChildrenCompletedIo += 1;
    // With three devices present, the third completion finds 3 == 3 and moves the command on. This
    // relies on every started child coming here exactly once.
    if (command->ChildrenCompletedIo == command->ChildrenExpectedIo) {
        command->State = KX_TASKS_STATE_CHILDREN_DONE;
        command->Callback = KX_TasksStage;
        KX_ScheduleCallback(command);
    }
}

// Ends a child that no task took on. It still goes through KX_TasksChildDone, because the command
// waits for the full count and would otherwise never go on.
void KX_TasksChildEnds(KX_IOC* child, uint32_t status)
{
    child->Status = status;
    child->Callback = KX_TasksChildDone;
    KX_ScheduleCallback(child);
}

void KX_TasksStartChild(KX_TASKS_WORK* work, KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device)
{
    const uint16_t handle = device->Id.DeviceHandle.Internal;
    child->Device = handle;
    child->Route = 0;
    child->DeviceKey = {handle, 0};
    child->Flags = 0;
    child->Flags3 = 0;
    child->Status = KX_STATUS_SUCCESS;
    child->State = 0;
    // Set before the subcode is looked at, so that whatever completes the child, now or later,
    // leads to the fan-in.
    child->Callback = KX_TasksChildDone;
    switch (work->SubCode) {
    case KX_TASKS_PAUSE:
        // Without a running task nothing would ever complete a child parked here, so the pause is
        // refused at once.
        if (device->Partner == nullptr || device->TaskStatus != KX_TASK_STATUS_RUNNING) {
            KX_TasksChildEnds(child, KX_STATUS_ERROR);
            return;
        }
        // The task completes the child once it has paused.
        device->TaskControl |= KX_TASK_CONTROL_PAUSE;
        child->StartTick = KX_Ticks;
        // The walk below stops at a null link, so the child's own link is cleared first. It joins
        // at the tail, which keeps the waiters already parked on the device.
        child->pWaitNext = nullptr;
        if (device->ShutdownIoc == nullptr) {
            device->ShutdownIoc = child;
        } else {
            KX_IOC* last = device->ShutdownIoc;
            while (last->pWaitNext != nullptr) {
                last = last->pWaitNext;
            }
            last->pWaitNext = child;
        }
        return;
    case KX_TASKS_STOP:
        child->Flags3 = KX_IOC_FLAG3_UNDER_PARENT_LOCK;
        KX_StopTask(child);
        return;
    case KX_TASKS_RESUME:
        if (device->Activity == KX_TASK_STATUS_RUNNING) {
            KX_TasksChildEnds(child, KX_STATUS_ERROR);
            return;
        }
        KX_RestartTask(child);
        return;
    default:
        KX_TasksChildEnds(child, KX_STATUS_INVALID_SUBCODE);
        return;
    }
}

void KX_TasksLocked(KX_IOC* command)
{
    KX_TASKS_WORK* work = KX_TasksWork(command);
    work->Locked = true;
    // The devices were found before the lock: one that went meanwhile is left out.
    uint32_t present = 0;
    // The pointers are only compared with the table here, not followed, because the device behind
    // one may be gone. Slot 0 is skipped, as number 0 names no device.
    for (uint32_t i = 0; i < work->Count; ++i) {
        bool found = false;
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && !found; ++handle) {
            found = KX_LogicalDevices[handle] == work->Devices[i];
        }
        if (!found) {
            work->Devices[i] = nullptr;
            work->Status = KX_STATUS_NO_DEVICE;
        } else {
            present += 1;
        }
    }
    // With no child to start, nothing would bring the command back, so it ends here with
    // KX_STATUS_NO_DEVICE and without a commit.
    if (present == 0) {
        KX_TasksEnd(command);
        return;
    }
    // Both counters are set before the first child starts, since a child can be refused at once.
    // With four devices listed and one gone, three completions are expected.
    command->ChildrenExpectedIo = present;
    command->ChildrenCompletedIo = 0;
    if (work->SubCode != KX_TASKS_RESUME) {
        // The tasks take the lock for their own last steps.
        KX_ReleaseConfigWriteLock(command, __LINE__);
        // KX_TASKS_STATE_CHILDREN_DONE reads this to decide whether the lock must be taken again
        // before the commit.
        work->Locked = false;
    }
    for (uint32_t i = 0; i < work->Count; ++i) {
        if (work->Devices[i] != nullptr) {
            work->Iocs[i]->pParent = command;
            KX_TasksStartChild(work, work->Iocs[i], work->Devices[i]);
        }
    }
}

// Runs on the first child, which KX_TasksEnd frees, so nothing may use it after that call. A
// successful commit leaves the status of an earlier failure in place.
void KX_TasksCommitted(KX_IOC* first)
{
    KX_IOC* command = first->pParent;
    if (first->Status != KX_STATUS_SUCCESS) {
        KX_TasksWork(command)->Status = first->Status;
    }
    KX_TasksEnd(command);
}

void KX_TasksCommit(KX_IOC* command)
{
    KX_TASKS_WORK* work = KX_TasksWork(command);
    // A pause or a stop arrives with the lock granted again but the mark still false; without this
    // line KX_TasksEnd would not release it.
    work->Locked = true;
    // The first IOC is reused for the commit, as its task step is over by now. If its device went
    // before the lock it was never started, so its parent is set here in any case.
    KX_IOC* first = work->Iocs[0];
    first->pParent = command;
    first->Flags = command->Flags & KX_IOC_FLAG_4K;
    first->Status = KX_STATUS_SUCCESS;
    first->State = KX_TASKS_STATE_COMMITTED;
    first->Callback = KX_TasksCommitted;
    KX_UpdateConfig(first);
}

void KX_TasksStage(KX_IOC* command)
{
    KX_TASKS_WORK* work = KX_TasksWork(command);
    switch (static_cast<KX_TASKS_STATE>(command->State)) {
    case KX_TASKS_STATE_GOT_IOCS:
        // One missing IOC refuses the whole command before the lock is asked for; KX_TasksEnd
        // frees those that did arrive.
        for (uint32_t i = 0; i < work->Count; ++i) {
            if (work->Iocs[i] == nullptr) {
                work->Status = KX_STATUS_NO_MEMORY;
                KX_TasksEnd(command);
                return;
            }
        }
        command->State = KX_TASKS_STATE_LOCKED;
        KX_GetConfigWriteLock(command, 1);
        return;
    case KX_TASKS_STATE_LOCKED:
        KX_TasksLocked(command);
        return;
    case KX_TASKS_STATE_CHILDREN_DONE:
        if (!work->Locked) {
            command->State = KX_TASKS_STATE_RELOCKED;
            KX_GetConfigWriteLock(command, 1);
            return;
        }
        KX_TasksCommit(command);
        return;
    case KX_TASKS_STATE_RELOCKED:
        KX_TasksCommit(command);
        return;
    case KX_TASKS_STATE_COMMITTED:
        return;
    }
}

} // namespace

// The list is bounded by what was received; ids that name no device are left out, and a list
// that names none ends with 29.
void KX_PauseResumeStopTasks(KX_IOC* command)
{
    // Kept before this machine puts its own state and callback on the command further down. The
    // refusals before that point can still call the caller's callback directly.
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    const KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    uint32_t subCode = 0;
    uint32_t count = 0;
    // The length is compared first because the unsigned subtraction would wrap on a short packet.
    // Dividing the remaining bytes, instead of multiplying count, cannot overflow: with room for
    // three ids and a few spare bytes the quotient is 3, so a count of 4 is refused.
    if (!KX_MgmtRead32(&packet, KX_TASKS_SUBCODE_OFFSET, &subCode) ||
        !KX_MgmtRead32(&packet, KX_TASKS_COUNT_OFFSET, &count) ||
        (count != 0 &&
         (packet.Length < KX_TASKS_IDS_OFFSET ||
          count > (packet.Length - KX_TASKS_IDS_OFFSET) / sizeof(KX_MGMT_DEVICE_ID)))) {
        command->Status = KX_STATUS_INVALID_PARAMETER;
        command->Callback(command);
        return;
    }
    // Tested before the subcode, so an empty list succeeds even with a subcode that would
    // otherwise be refused.
    if (count == 0) {
        command->Status = KX_STATUS_SUCCESS;
        command->Callback(command);
        return;
    }
    if (subCode != KX_TASKS_PAUSE && subCode != KX_TASKS_RESUME && subCode != KX_TASKS_STOP) {
        command->Status = KX_STATUS_INVALID_SUBCODE;
        command->Callback(command);
        return;
    }
    KX_CORE_LOGICAL_DEVICE* devices[KX_LOGICAL_DEVICE_SLOTS] = {};
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < KX_LOGICAL_DEVICE_SLOTS; ++i) {
        KX_MGMT_DEVICE_ID id;
        // Copied out rather than read through a cast pointer, since the packet bytes need not be
        // aligned for the id.
        std::memcpy(&id, packet.pBytes + KX_TASKS_IDS_OFFSET + i * sizeof(id), sizeof(id));
        const uint16_t handle = id.DeviceHandle.Internal;
        KX_CORE_LOGICAL_DEVICE* device =
            handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
        // The number alone is not enough, as its slot may hold another device by now; the 64-bit
        // id must agree too.
        if (device == nullptr || id.DeviceID == 0 || device->Id.DeviceID != id.DeviceID) {
            continue;
        }
        // Listing both halves of a pair must not start two children on one task. If ids 5 and 6
        // both lead to owner 5, the first adds it and the second finds it listed, so n stays 1.
        KX_CORE_LOGICAL_DEVICE* owner = KX_TasksOwner(device);
        bool listed = false;
        for (uint32_t j = 0; j < n && !listed; ++j) {
            listed = devices[j] == owner;
        }
        if (!listed) {
            devices[n++] = owner;
        }
    }
    if (n == 0) {
        command->Status = KX_STATUS_NO_DEVICE;
        command->Callback(command);
        return;
    }
    KX_TASKS_WORK* work = KX_PushOperationRecord<KX_TASKS_WORK>(command);
    if (work == nullptr) {
        return;
    }
    work->SubCode = subCode;
    work->Count = n;
    work->Status = KX_STATUS_SUCCESS;
    work->Iocs = static_cast<KX_IOC**>(KX_MALLOC(n * sizeof(KX_IOC*)));
    work->Devices =
        static_cast<KX_CORE_LOGICAL_DEVICE**>(KX_MALLOC(n * sizeof(KX_CORE_LOGICAL_DEVICE*)));
    if (work->Iocs == nullptr || work->Devices == nullptr) {
        // The slots are not zeroed yet, so the array is freed and cleared here; KX_TasksEnd would
        // otherwise take its contents for IOCs. Devices needs no such care, as its entries are not
        // followed there.
        if (work->Iocs != nullptr) {
            KX_FREE(work->Iocs);
            work->Iocs = nullptr;
        }
        work->Status = KX_STATUS_NO_MEMORY;
        KX_TasksEnd(command);
        return;
    }
    // A slot that gets no IOC must read as null, both for the check in KX_TASKS_STATE_GOT_IOCS and
    // for the clean-up.
    std::memset(work->Iocs, 0, n * sizeof(KX_IOC*));
    std::memcpy(work->Devices, devices, n * sizeof(KX_CORE_LOGICAL_DEVICE*));
    command->State = KX_TASKS_STATE_GOT_IOCS;
    command->Callback = KX_TasksStage;
    KX_AllocIocs(command, work->Iocs, n);
}
