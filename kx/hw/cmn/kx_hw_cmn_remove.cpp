// Controller deletion, drive removal and drive attention: taking controllers out of
// service, retiring the drives of a vanished NVMe controller, and marking drives that need
// attention. Every request still outstanding on what goes away is completed.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_config_services.h"
#include "kx_init.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime_services.h"
#include "storport.h"

KX_CORE_LOGICAL_DEVICE* KX_RemovalArraysSpare[KX_LOGICAL_DEVICE_SLOTS];
KX_CORE_LOGICAL_DEVICE* KX_RemovalArraysNoSpare[KX_LOGICAL_DEVICE_SLOTS];

namespace {

bool KX_HW_IsRedundant(const KX_CORE_LOGICAL_DEVICE* ld)
{
    return (ld->base_type == KX_LEVEL_PARITY || ld->base_type == KX_LEVEL_MIRROR) &&
           ld->second_count > 1 && ld->RaidClass != KX_RAID_CLASS_NONE;
}

// An element is on the drive of table row `row` when it addresses that row's number: the
// element's id is the metadata's, which need not be the drive's, and drives that report one
// serial number share the drive id.
bool KX_HW_ElementOnRow(const KX_CORE_LOGICAL_ELEMENT* e, uint32_t row)
{
    return e->Disk.DeviceHandle.Internal == row + 1;
}

bool KX_HW_HasMember(const KX_CORE_LOGICAL_DEVICE* ld, uint32_t row)
{
    if (ld->SpanMembers == nullptr) {
        return false;
    }
    for (uint32_t s = 0; s < ld->first_count; ++s) {
        for (uint32_t m = 0; m < ld->second_count; ++m) {
            if (KX_HW_ElementOnRow(KX_Element(ld, s, m), row)) {
                return true;
            }
        }
    }
    return false;
}

// Row of the controller's first drive, or KX_HW_MAX_DRIVE_SLOTS.
uint32_t KX_HW_RowOfController(uint32_t slot)
{
    for (uint32_t r = 0; r < KX_HW_DeviceSlotCount; ++r) {
        if (KX_HW_DeviceSlotTable[r].Controller == slot &&
            KX_HW_DeviceSlotTable[r].Drive != nullptr) {
            return r;
        }
    }
    return KX_HW_MAX_DRIVE_SLOTS;
}

void KX_HW_RetireNvmeDrive(KX_HW_CommonCtrlInfo* c, uint32_t row)
{
    KX_HW_DRIVE_INFO* d = KX_HW_DeviceSlotTable[row].Drive;
    d->Present = 0;
    d->DriveState = KX_HW_DRIVE_OFFLINE;
    uint32_t* state = KX_HW_PortWord(c, 0, KX_HW_PORT_WORD_STATE);
    if (state != nullptr) {
        *state = 0;
    }
    KX_HW_PostEvent(1043, c->Index, 0);
}

void KX_HW_FailPendingNvme(KX_HW_CommonCtrlInfo* c)
{
    if (KX_HW_NvmeOps.DetectPendingCmds != nullptr) {
        KX_HW_NvmeOps.DetectPendingCmds(c->Adapter.NvmeController, 1, 8);
    }
}

} // namespace

void KX_HW_CMN_DeleteController(KX_HW_CommonCtrlInfo* controller)
{
    if (controller == nullptr) {
        return;
    }
    uint32_t slot = controller->Index;
    bool filled = KX_HW_Controller(slot) == controller;
    if (slot == KX_HW_PrimaryIndex && filled) {
        KX_HW_OtherDeviceCount = 0;
        KX_HW_InterruptPending = 0;
        for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
            KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
            if (c == nullptr) {
                continue;
            }
            if (KX_HW_IsNvme(c)) {
                c->State = KX_CTRL_REMOVED;
                KX_HW_FailPendingNvme(c);
                continue;
            }
            if (c->InitFailed == 0) {
                c->Family.DisableInterrupts(c->PrivateArea, -1);
            }
            KX_HW_CMN_AbortController(c, KX_STATUS_DEVICE_OFFLINE);
            c->State = KX_CTRL_ADDED;
        }
        return;
    }
    KX_HW_Print("KX_HW_CMN_DeleteController: Ctlr %x : %x : Active %x\n", slot, controller->State,
                filled ? 1 : 0);
    if (!filled) {
        return;
    }
    if (KX_HW_IsNvme(controller)) {
        controller->State = KX_CTRL_REMOVED;
        KX_HW_FailPendingNvme(controller);
        KX_AllControllerInfo[slot] = nullptr;
        return;
    }
    if (controller->InitFailed == 0) {
        controller->Family.DisableInterrupts(controller->PrivateArea, -1);
    }
    KX_HW_CMN_AbortController(controller, KX_STATUS_DEVICE_OFFLINE);
    controller->State = KX_CTRL_ADDED;
}

void KX_HW_CMN_RemoveControllerDrives(KX_HW_DEVICE_SLOT* row)
{
    if (row == nullptr || row->Drive == nullptr || row->Drive->DeviceId == 0 ||
        row < KX_HW_DeviceSlotTable || row >= KX_HW_DeviceSlotTable + KX_HW_MAX_DRIVE_SLOTS) {
        return;
    }
    const uint32_t number = static_cast<uint32_t>(row - KX_HW_DeviceSlotTable);
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[h];
        if (ld == nullptr || ld->Activity == KX_TASK_STATUS_RUNNING || ld->SpanMembers == nullptr) {
            continue;
        }
        for (uint32_t s = 0; s < ld->first_count; ++s) {
            for (uint32_t m = 0; m < ld->second_count; ++m) {
                KX_CORE_LOGICAL_ELEMENT* e = KX_Element(ld, s, m);
                if (!KX_HW_ElementOnRow(e, number)) {
                    continue;
                }
                KX_IOC* ioc = nullptr;
                if (KX_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1) != 1 || ioc == nullptr) {
                    continue;
                }
                ioc->pLogicalDevice = ld;
                ioc->Route = e->Disk.DeviceHandle.Route;
                ioc->Device = e->Disk.DeviceHandle.Internal;
                ioc->DeviceKey = ld->Id.DeviceHandle;
                ioc->Status = KX_STATUS_DEVICE_OFFLINE;
                ioc->Flags2 |= KX_IOC_FLAG2_MEMBER_ERROR;
                // The report frees the IOC, and may hand it to a waiter at once: it is not
                // ours to touch afterwards.
                KX_ReportMemberError(ioc);
            }
        }
    }
}

void KX_NVME_RemoveDrive(KX_DEVICE_EXTENSION* adapter)
{
    KX_HW_Print("%s:%d: Entry, pHwDeviceExt:0x%X \n", "KX_NVME_RemoveDrive", __LINE__,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(adapter)));
    KX_HW_CommonCtrlInfo* c = nullptr;
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* candidate = KX_AllControllerInfo[i];
        if (candidate != nullptr && candidate->Adapter.DeviceExtension == adapter) {
            c = candidate;
            break;
        }
    }
    if (!KX_HW_IsNvme(c) || c->State != KX_CTRL_STARTED) {
        KX_NvmeRemovalPending = 0;
        if (KX_HotPlugRescanWanted == 0) {
            KX_HW_EndHeldPause();
        }
        KX_HW_Print("%s:%d: Exit, pHwDeviceExt:0x%X \n", "KX_NVME_RemoveDrive", __LINE__,
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(adapter)));
        return;
    }
    c->State = KX_CTRL_GONE;
    c->NvmeRemoved = 1;
    uint32_t row = KX_HW_RowOfController(c->Index);
    uint32_t wait = 1500;
    if (row != KX_HW_MAX_DRIVE_SLOTS) {
        KX_NvmeRemovalDrained = 0;
        for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
            KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[h];
            if (ld == nullptr || !KX_HW_IsRedundant(ld) || !KX_HW_HasMember(ld, row)) {
                continue;
            }
            bool spare =
                ld->SpareCount != 0 || ld->DistributedSpares != 0 || KX_GlobalSpareCount != 0;
            (spare ? KX_RemovalArraysSpare : KX_RemovalArraysNoSpare)[h] = ld;
            wait = 2500;
            KX_NvmeRemovalArraysHit = 1;
        }
        KX_HW_RetireNvmeDrive(c, row);
    }
    for (uint32_t i = 0; i < 21; ++i) {
        StorPortStallExecution(49);
    }
    KX_RunInternalCompletions();
    if (row != KX_HW_MAX_DRIVE_SLOTS) {
        KX_HW_CMN_RemoveControllerDrives(&KX_HW_DeviceSlotTable[row]);
    }
    KX_HW_FailPendingNvme(c);
    KX_HW_CMN_CheckRemovedControllers();
    // The wait ends the removal (its rescan clears KX_NvmeRemovalPending, which holds the
    // host's reads and writes back), so it is armed even for a controller whose drive row
    // had already gone.
    KX_HotPlugArmRemovalWait(wait);
    KX_HW_Print("%s:%d: Exit, pHwDeviceExt:0x%X \n", "KX_NVME_RemoveDrive", __LINE__,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(adapter)));
}

void KX_HW_CMN_CheckRemovedControllers(void)
{
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (!KX_HW_IsNvme(c) || c->State != KX_CTRL_STARTED) {
            continue;
        }
        uint8_t config[256] = {};
        uint32_t got =
            StorPortGetBusData(c->Adapter.DeviceExtension, PCIConfiguration, c->Adapter.BusNumber,
                               c->Adapter.SlotNumber, config, sizeof(config));
        if (got >= 2 && KX_HW_Get16(config, 0) != 0xFFFF) {
            continue;
        }
        c->State = KX_CTRL_GONE;
        c->NvmeRemoved = 1;
        uint32_t row = KX_HW_RowOfController(i);
        if (row == KX_HW_MAX_DRIVE_SLOTS) {
            continue;
        }
        KX_HW_RetireNvmeDrive(c, row);
        KX_RunInternalCompletions();
        KX_HW_CMN_RemoveControllerDrives(&KX_HW_DeviceSlotTable[row]);
        KX_HW_FailPendingNvme(c);
    }
}

void KX_HotPlugPortRemoved(void* controllerRecord, uint32_t port)
{
    uint32_t slot = KX_HW_CMN_FindControllerIndex(controllerRecord);
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot);
    if (c == nullptr || port >= KX_HW_PORTS_PER_CONTROLLER || !KX_HW_IsSata(c)) {
        return;
    }
    // A controller gone from the bus is killed again at every register read of all ones, the
    // rescan's own included: only a drive that was still present has news for a rescan.
    // Asking for one at every kill would keep the global adapter paused for good.
    const bool wasPresent = c->Drives[port].Present != 0;
    bool hasRow = false;
    for (uint32_t r = 0; r < KX_HW_DeviceSlotCount; ++r) {
        if (KX_HW_DeviceSlotTable[r].Drive == &c->Drives[port]) {
            hasRow = true;
        }
    }
    if (wasPresent && hasRow && KX_RescanActive == 0) {
        KX_HotPlugRemovalPending = 1;
        if (KX_GlobalDeviceExtension != nullptr) {
            KX_HW_HoldPause();
        }
    }
    // The port's commands in flight are the family's to fail; what waits here is ours.
    KX_HW_PRIVATE_HEADER* header = static_cast<KX_HW_PRIVATE_HEADER*>(c->PrivateArea);
    KX_FlushQueueList(&header->StartQueue[port], KX_STATUS_IO_ERROR);
    c->Drives[port].Present = 0;
    if (wasPresent) {
        KX_HotPlugRescanWanted = 1;
    }
    c->Family.DisableInterrupts(c->PrivateArea, static_cast<int32_t>(port));
}

void KX_ReportDriveAttention(uint32_t* capability2, uint32_t controllerSlot, uint32_t port)
{
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(controllerSlot);
    if (c == nullptr || port >= KX_HW_PORTS_PER_CONTROLLER) {
        return;
    }
    KX_HW_DRIVE_INFO* d = &c->Drives[port];
    if (d->NeedsAttention == 0) {
        KX_HW_HoldPause();
        KX_HotPlugRescanWanted = 1;
    }
    d->NeedsAttention = 1;
    if (capability2 != nullptr) {
        *capability2 |= KX_HW_CAP2_ATTENTION;
    }
    KX_HW_PostEvent(1061, controllerSlot, port);
}

namespace {

// Critical Warning of the SMART / Health Information log (NVM Express 1.4 Figure 194): spare
// below threshold (bit 0), reliability degraded (2), read only (3), volatile memory backup
// failed (4). A temperature past its threshold (1) is the drive's to throttle.
constexpr uint8_t KX_NVME_CRITICAL_WARNING_MASK = 0x1D;

void KX_DeviceStateChangedLocked(void* context)
{
    KX_IOC* ioc = static_cast<KX_IOC*>(context);
    // A read that failed delivered no log: the drive's standing is as it was.
    const uint32_t row = ioc->Device == 0 ? 0 : ioc->Device - 1u;
    if (ioc->Status != KX_STATUS_SUCCESS || row >= KX_HW_DeviceSlotCount ||
        ioc->Chunk.Entry[0].Address == 0 || ioc->Chunk.Entry[0].Length == 0) {
        return;
    }
    const KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot->Controller);
    KX_HW_DRIVE_INFO* drive = slot->Drive;
    // The slot table may have been rebuilt while the read was out.
    if (c == nullptr || !KX_HW_IsNvme(c) || c->PrivateArea == nullptr || drive == nullptr ||
        drive != &c->Drives[0] || drive->DeviceId != ioc->NvmeDriveId) {
        return;
    }
    uint32_t* capability2 = &static_cast<KX_HW_NVME_PRIVATE*>(c->PrivateArea)->Port[0].Capability2;
    const uint8_t warning =
        *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(ioc->Chunk.Entry[0].Address)) &
        KX_NVME_CRITICAL_WARNING_MASK;
    if (warning == 0) {
        if ((*capability2 & KX_HW_CAP2_ATTENTION) != 0) {
            KX_HW_HoldPause();
            KX_HotPlugRescanWanted = 1;
        }
        *capability2 &= ~KX_HW_CAP2_ATTENTION;
        drive->NeedsAttention = 0;
        return;
    }
    // A warning is reported (event 1061, and a pause for the rescan that lists the drive as
    // needing attention) when it starts; the polls that see it again report nothing more.
    if ((*capability2 & KX_HW_CAP2_ATTENTION) == 0) {
        KX_ReportDriveAttention(capability2, slot->Controller, 0);
    }
}

} // namespace

void KX_DeviceStateChanged(KX_IOC* ioc)
{
    KX_RunUnderInterruptLock(KX_DeviceStateChangedLocked, ioc);
    if (ioc->Chunk.Entry[0].Address != 0) {
        KX_InterlockedNVMeBufferPush(ioc->Chunk.Entry[0].Address);
        ioc->Chunk.Entry[0].Address = 0;
        ioc->Chunk.Entry[0].Length = 0;
    }
    ioc->Chunk.EntryCount = 0;
    KX_FreeNVMeCoreIocAny(ioc);
}

void KX_StartRescanResume(void)
{
    if (KX_FreeIocCount == 0 || KX_OsServices == nullptr) {
        return;
    }
    KX_IOC* ioc = KX_GetIoc(nullptr);
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Callback = KX_RescanResumeDone;
    ioc->Device = KX_IOC_DEVICE_MANAGEMENT;
    KX_ConfigRescan(ioc);
}

void KX_RescanResumeDone(KX_IOC* ioc)
{
    KX_FreeIoc(ioc);
    KX_HW_EndHeldPause();
}
