// The AHCI family's device timer, one tick every 100 ms: reset hold times, the port state
// machine of a hot-plugged drive (spin-up, link wait, identification), reconnects, the SMART
// status poll, the hang check, stalled start queues and the deferred list. Waits for a slow
// device happen across ticks, never as long stalls inside one.
#include <cstring>

#include "ich6/kx_hw_ich6.h"
#include "kx_hw_services.h"
#include "kx_ioc.h"
#include "kx_miniport_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

// Ticks a port may stay busy or without a link after it came up.
constexpr uint32_t KX_HW_ICH6_SPINUP_LIMIT = 300;
// Ticks between the link resets of a drive that is still busy after a connect.
constexpr uint32_t KX_HW_ICH6_SPINUP_RESET_TICKS = 50;

static bool KX_HW_ICH6_SpinupExpired(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    const uint32_t start = ctrl->Port[p].SpinupStartTick;
    return start != 0 && ctrl->Tick - start >= KX_HW_ICH6_SPINUP_LIMIT;
}

static void KX_HW_ICH6_Countdowns(KX_HW_ICH6_CONTROLLER* ctrl)
{
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (ctrl->PortCountdown[p] == 0 || --ctrl->PortCountdown[p] != 0) {
            continue;
        }
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        if (ctrl->PortState[p] == KX_ICH6_PORT_COMRESET_HELD) {
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL,
                                 KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSCTL) & ~1u);
            ctrl->PortState[p] = KX_ICH6_PORT_COMRESET_RELEASED;
            ctrl->PortCountdown[p] = 16;
        } else if (ctrl->PortState[p] == KX_ICH6_PORT_COMRESET_RELEASED) {
            if (KX_HW_ICH6_CheckPortPresence(ctrl, p)) {
                KX_HW_ICH6_InitAndSpinup(ctrl, p);
            } else {
                KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_CheckDeviceTimer", __LINE__);
            }
        }
    }
}

static void KX_HW_ICH6_SpinupStep(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    if (KX_HW_ICH6_WaitNotBusy(port, 100, 1)) {
        KX_HW_ICH6_InitAndSpinup(ctrl, p);
        KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
        if (ctrl->PortState[p] != KX_ICH6_PORT_EMPTY) {
            ctrl->PortState[p] = KX_ICH6_PORT_LINK_WAIT;
        }
        return;
    }
    if (KX_HW_ICH6_SpinupExpired(ctrl, p)) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_CheckDeviceTimer", __LINE__);
        return;
    }
    // A drive spinning up stays busy for seconds, and a COMRESET starts its power-on sequence
    // again: the link is reset only every few seconds, so that a drive can finish.
    const uint32_t since = port->SpinupStartTick != 0 ? ctrl->Tick - port->SpinupStartTick : 0;
    if (since % KX_HW_ICH6_SPINUP_RESET_TICKS != 0 || since == 0) {
        KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
        return;
    }
    if (port->PhyResetTick != 0 && ctrl->Tick >= port->PhyResetTick) {
        // The PHY reset this driver has for AHCI ports is the hard reset: it re-establishes the
        // link and reprograms the command list and FIS addresses.
        port->PhyResetTick = 0;
        KX_HW_ICH6_HardReset(ctrl, p);
    } else {
        KX_HW_ICH6_ComReset(ctrl, p);
    }
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
}

void KX_HW_ICH6_CheckDeviceSpinupDone(KX_HW_ICH6_CONTROLLER* ctrl)
{
    const uint32_t index = KX_HW_ICH6_ControllerIndex(ctrl);
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        if (ctrl->PortState[p] == KX_ICH6_PORT_LINK_PRESENT) {
            // The host is held off while the new drive joins (a held pause, ended by the
            // rescan).
            if (KX_UnitsValid != 0 && KX_GlobalDeviceExtension != nullptr) {
                KX_PauseGlobalAdapter(0);
            }
            KX_HW_ICH6_InitAndSpinup(ctrl, p);
            KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
            if (ctrl->PortState[p] == KX_ICH6_PORT_EMPTY) {
                port->PortFlags &= ~(KX_ICH6_PORT_NEW_DEVICE | KX_ICH6_PORT_LINK_UP);
                KX_HW_ICH6_RestartPort(ctrl, p);
            }
        } else if (ctrl->PortState[p] == KX_ICH6_PORT_IDENTIFY) {
            // A device still busy is looked at again on the next step, not waited for here.
            if (!KX_HW_ICH6_WaitNotBusy(port, 100, 1)) {
                if (KX_HW_ICH6_SpinupExpired(ctrl, p)) {
                    KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_CheckDeviceSpinupDone",
                                              __LINE__);
                }
                continue;
            }
            KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
            KX_HW_ICH6_IdentifyDevice(ctrl, p);
            if (ctrl->PortState[p] != KX_ICH6_PORT_OTHER_DRIVE) {
                if (ctrl->PortState[p] != KX_ICH6_PORT_READY) {
                    ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
                }
                KX_FlushCommandQueue(ctrl, p, 1, ctrl->SlotCount);
                KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
            }
            const uint32_t state = ctrl->PortState[p];
            if (state == KX_ICH6_PORT_OTHER_DRIVE || state == KX_ICH6_PORT_READY) {
                KX_HW_ICH6_Event(1042, index, p);
                KX_HotPlugArrivalPending = 1;
                KX_HotPlugRescanWanted = 1;
                KX_HW_ICH6_StartAHCI(ctrl, p);
            } else if (state != KX_ICH6_PORT_IDENTIFY && state != KX_ICH6_PORT_EMPTY) {
                KX_HW_ICH6_ReinitPortFlush(ctrl, p);
            }
        }
    }
}

void KX_HW_ICH6_ReconnectPort(KX_HW_ICH6_CONTROLLER* ctrl)
{
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (ctrl->PortState[p] == KX_ICH6_PORT_RECONNECT) {
            KX_HW_ICH6_ReconnectAndReInitPort(ctrl, p);
        }
    }
}

void KX_HW_ICH6_SmartPoll(KX_HW_ICH6_CONTROLLER* ctrl)
{
    const uint32_t index = KX_HW_ICH6_ControllerIndex(ctrl);
    const uint32_t wanted = KX_ICH6_SMART_POLL | KX_ICH6_SMART_DATA_READ | KX_ICH6_SMART_LOG_DIR;
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        KX_HW_ICH6_DEVICE* device = &ctrl->Device[p];
        if ((device->SmartFlags & wanted) != wanted) {
            continue;
        }
        const uint8_t lba[6] = {0, 0x4F, 0xC2, 0, 0, 0};
        bool exceeded = false;
        if (KX_HW_ICH6_PolledCommand(ctrl, p, KX_ATA_SMART, 0xD8, 0, lba, 0x40, 0) ==
                KX_STATUS_SUCCESS &&
            KX_HW_ICH6_PolledCommand(ctrl, p, KX_ATA_SMART, 0xDA, 0, lba, 0x40, 0) ==
                KX_STATUS_SUCCESS) {
            const KX_AHCI_D2H_FIS& d2h = ctrl->Port[p].ReceivedFis->Register;
            exceeded = d2h.Lba1 == 0xF4 && d2h.Lba2 == 0x2C;
        }
        if (exceeded) {
            if ((device->SmartFlags & KX_ICH6_SMART_EXCEEDED) == 0) {
                device->SmartFlags |= KX_ICH6_SMART_EXCEEDED;
                KX_ReportDriveAttention(&device->SmartFlags, index, p);
            }
        } else {
            if (device->SmartFlags & KX_ICH6_SMART_EXCEEDED) {
                KX_HotPlugRescanWanted = 1;
            }
            device->SmartFlags &= ~KX_ICH6_SMART_EXCEEDED;
            KX_HW_DRIVE_INFO* drive = KX_HW_ICH6_DriveInfo(ctrl, p);
            if (drive != nullptr) {
                drive->NeedsAttention = 0;
            }
        }
    }
}

void KX_HW_ICH6_HangTimer(KX_HW_ICH6_CONTROLLER* ctrl)
{
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        KX_HW_ICH6_SLOT_POOL* pool = ctrl->SlotPool[p];
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        if (pool == nullptr || port->Issued == 0) {
            continue;
        }
        for (uint32_t tag = 0; tag < pool->Count; tag++) {
            const uint32_t bit = 1u << tag;
            if ((port->Issued & bit) == 0) {
                continue;
            }
            KX_HW_ICH6_SLOT* slot = &pool->Slot[tag];
            if ((slot->SlotFlags & KX_ICH6_SLOT_BUSY) == 0 || slot->Ioc == nullptr) {
                port->Issued &= ~bit;
                ctrl->PortNcqIssued[p] &= ~bit;
                continue;
            }
            if (slot->StartSecond == 0 || slot->StartSecond > ctrl->Seconds) {
                slot->StartSecond = ctrl->Seconds;
                continue;
            }
            KX_IOC* ioc = slot->Ioc;
            const uint32_t limit =
                ioc->Timeout == KX_IOC_DEFAULT_TIMEOUT || ioc->Timeout == 0 ? 30 : ioc->Timeout;
            if (ctrl->Seconds - slot->StartSecond < limit) {
                continue;
            }
            if (!KX_HW_ICH6_IsPassThrough(ioc)) {
                KX_HW_ICH6_Event(1040, KX_HW_ICH6_ControllerIndex(ctrl), p);
            }
            ioc->Status = KX_STATUS_TIMEOUT;
            if (port->DeviceFlags & KX_ICH6_DEV_ATAPI) {
                // The reset drops the packet command: it ends here as timed out, and the
                // port's other commands are started again. A reset that failed gave the port
                // up, and its commands, this one too, were ended with it.
                if (KX_HW_ICH6_HardReset(ctrl, p) != 0) {
                    KX_HW_ICH6_FailSlot(ctrl, port, slot);
                    KX_FlushCommandQueue(ctrl, p, 1, pool->Count);
                }
            } else {
                KX_HW_ICH6_RecoverPort(ctrl, port, static_cast<int32_t>(tag));
            }
            break; // the recovery has rearranged the port's slots
        }
    }
}

// A locate request that the host left on for five minutes is sent again (the LED write
// itself refreshes LedSecond through the SetPortLeds slot).
static void KX_HW_ICH6_SmartEvent(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t index)
{
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        if (port->LedCounters[1] == 0 || port->LedSecond + 300 >= ctrl->Seconds) {
            continue;
        }
        KX_LED_REQUEST request;
        AENToCfgWrite(1151, index, p, &request);
        if (request.pCommand != nullptr && CfgWriteToIOC(request.pCommand, &request) != 0 &&
            request.pIoc != nullptr) {
            KX_DeferIoc(request.pIoc, KX_HW_CMN_ManagementCommand);
        } else {
            KX_LedCommandDone(&request);
            port->LedSecond = ctrl->Seconds;
        }
    }
}

// A drive came or went: the configuration rescan runs once the drives have settled, 1.5 s
// after the event, through a delayed core IOC; without a pending event it is queued now.
static void KX_HW_ICH6_HotPlugTick(void)
{
    if (KX_HotPlugRescanWanted == 0) {
        return;
    }
    if ((KX_HotPlugRemovalPending != 0 || KX_HotPlugArrivalPending != 0) &&
        KX_HotPlugDelayArmed == 0) {
        if (KX_FreeIocCount == 0) {
            return; // the next tick tries again
        }
        KX_IOC* ioc = KX_GetIoc(nullptr);
        KX_InitIoc(ioc);
        ioc->InUse = 1;
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Callback = KX_HotPlugStep;
        KX_HotPlugDelayArmed = 1;
        KX_HotPlugDelayElapsed = 0;
        KX_DelayIoc(ioc, 1500);
        return;
    }
    KX_HotPlugQueueConfig();
}

void KX_HW_ICH6_CheckDeviceTimer(void* context)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    if (ctrl->Hba == nullptr || ctrl->MemoryReady == 0) {
        return;
    }
    ctrl->Tick++;
    KX_HW_ICH6_Countdowns(ctrl);
    if (ctrl->Tick % 10 == 0) {
        ctrl->Seconds++;
        const uint32_t index = KX_HW_ICH6_ControllerIndex(ctrl);
        for (uint32_t p = 0; p < ctrl->PortCount; p++) {
            if (ctrl->Seconds % 82944 == 0 &&
                (ctrl->Device[p].SmartFlags & KX_ICH6_SMART_EXCEEDED)) {
                KX_ReportDriveAttention(&ctrl->Device[p].SmartFlags, index, p);
            }
        }
        KX_HW_ICH6_SmartEvent(ctrl, index);
        if (KX_DoSmart != 0 && KX_SmartPollInterval != 0 && KX_DumpMode == 0 &&
            ctrl->Seconds % KX_SmartPollInterval == 0) {
            KX_HW_ICH6_SmartPoll(ctrl);
        }
    }
    if (ctrl->Tick % 20 == 0) {
        KX_UnmapAllowMask = 0xFFFFFFFF;
    }
    if (ctrl->Tick % 5 == 0) {
        for (uint32_t p = 0; p < ctrl->PortCount; p++) {
            if (ctrl->PortState[p] == KX_ICH6_PORT_SPINUP) {
                KX_HW_ICH6_SpinupStep(ctrl, p);
            }
        }
    }
    if (ctrl->Tick % 7 == 0) {
        for (uint32_t p = 0; p < ctrl->PortCount; p++) {
            if (ctrl->PortState[p] != KX_ICH6_PORT_LINK_WAIT) {
                continue;
            }
            if (KX_HW_ICH6_LinkPresent(&ctrl->Port[p])) {
                ctrl->PortState[p] = KX_ICH6_PORT_LINK_PRESENT;
            } else if (KX_HW_ICH6_SpinupExpired(ctrl, p)) {
                KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_CheckDeviceTimer", __LINE__);
            }
        }
    }
    if (ctrl->Tick % 9 == 0) {
        KX_HW_ICH6_CheckDeviceSpinupDone(ctrl);
    }
    KX_HW_ICH6_ReconnectPort(ctrl);
    KX_HW_ICH6_HotPlugTick();
    if (ctrl->Tick % 10 == 0) {
        if (ctrl->HangCheck != nullptr) {
            ctrl->HangCheck(ctrl);
        }
        if (ctrl->InFlight == 0) {
            for (uint32_t p = 0; p < ctrl->PortCount; p++) {
                for (uint32_t list = 0; list < 3; list++) {
                    if (ctrl->StartQueue[p].Count[list] == 0) {
                        continue;
                    }
                    KX_IOC* next = KX_HW_ICH6_TakeNextStart(ctrl, p);
                    if (next != nullptr) {
                        KX_DeferIoc(next, KX_HW_CMN_DeviceIO);
                    }
                }
            }
        }
    }
    KX_RunDeferredIocs();
}
