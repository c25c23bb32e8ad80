// Interrupt processing of the AHCI family: finished commands, connection changes, error
// recovery (NCQ error log, retries, resets), the polled-completion wait, error events, queue
// flushes and the LED request counters. A request leaves the family once, through the deferred
// list, with its own callback (final status) or KX_HW_CMN_DeviceIO (started again).
#include <cstring>

#include "ich6/kx_hw_ich6.h"
#include "kx_hw_services.h"
#include "kx_miniport_services.h"
#include "kx_status.h"
#include "storport.h"

uint32_t KX_HW_ICH6_HangRecovery;

// Error register of the failing command, when the NCQ error log named one.
static int32_t KX_HW_ICH6_LoggedError = -1;

static void KX_HW_ICH6_StartNext(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_IOC* next = KX_HW_ICH6_TakeNextStart(ctrl, p);
    if (next != nullptr) {
        KX_DeferIoc(next, KX_HW_CMN_DeviceIO);
    }
}

// Takes a busy slot's request off the port: bits, counters, slot, the active ordered mark and
// its share of the run-alone count (StartIo counts it again if it is started again).
static KX_IOC* KX_HW_ICH6_TakeSlot(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port,
                                   KX_HW_ICH6_SLOT* slot)
{
    // A free slot has nothing to take: its marker is no request.
    if (slot->Ioc == reinterpret_cast<KX_IOC*>(static_cast<uintptr_t>(KX_HW_ICH6_FREE_TAG))) {
        return nullptr;
    }
    const uint32_t p = port->PortNumber;
    const uint32_t bit = 1u << slot->Tag;
    port->Issued &= ~bit;
    ctrl->PortNcqIssued[p] &= ~bit;
    KX_IOC* ioc = slot->Ioc;
    slot->StartSecond = 0;
    if (ioc != nullptr) {
        // Only one ordered command is on the port at a time: once it leaves its slot (to end,
        // or to be started again) none is, and a retried one must not wait behind itself.
        if (ioc->Flags & KX_ICH6_IOC_ORDERED) {
            port->OrderedActive = 0;
        }
        KX_HW_ICH6_DropAlone(port, ioc);
        if (ctrl->InFlight != 0) {
            ctrl->InFlight--;
        }
        if (ctrl->PortInFlight[p] != 0) {
            ctrl->PortInFlight[p]--;
        }
    }
    KX_HW_ICH6_FreeSlot(ctrl, p, slot);
    return ioc;
}

void KX_HW_ICH6_FailSlot(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, KX_HW_ICH6_SLOT* slot)
{
    KX_IOC* ioc = KX_HW_ICH6_TakeSlot(ctrl, port, slot);
    if (ioc == nullptr) {
        return;
    }
    if (!KX_HW_ICH6_IsPassThrough(ioc)) {
        KX_HW_ICH6_LogIocError(ioc, port->PortNumber, KX_HW_ICH6_ControllerIndex(ctrl));
    } else if (ioc->Status == KX_STATUS_BUSY) {
        ioc->Status = KX_STATUS_IO_ERROR;
    }
    if (KX_HW_ICH6_IsFirmware(ioc)) {
        KX_HW_ICH6_Event(1161, KX_HW_ICH6_ControllerIndex(ctrl), port->PortNumber);
    }
    KX_HW_ICH6_ReleaseHolds(port, ioc);
    KX_DeferIoc(ioc, ioc->Callback);
}

static KX_HW_ICH6_SLOT* KX_HW_ICH6_SlotOf(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint32_t tag)
{
    KX_HW_ICH6_SLOT_POOL* pool = ctrl->SlotPool[p];
    if (pool == nullptr || tag >= pool->Count) {
        return nullptr;
    }
    return &pool->Slot[tag];
}

static bool KX_HW_ICH6_IsIoCommand(uint8_t command)
{
    switch (command) {
    case KX_ATA_READ_DMA_EXT:
    case 0x26:
    case KX_ATA_WRITE_DMA_EXT:
    case KX_ATA_WRITE_DMA_FUA_EXT:
    case 0x36:
    case KX_ATA_READ_FPDMA:
    case KX_ATA_WRITE_FPDMA:
    case KX_ATA_PACKET:
    case KX_ATA_READ_DMA:
    case KX_ATA_WRITE_DMA:
    case KX_ATA_DSM:
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Completion

void KX_HW_ICH6_CompleteDone(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t ci,
                             uint32_t sact)
{
    const uint32_t p = port->PortNumber;
    // A queued command has finished when its PxSACT bit is clear and the device took it: one
    // still in PxCI never reached the device, whatever PxSACT shows.
    uint32_t finished = ctrl->PortNcqIssued[p] != 0 ? ctrl->PortNcqIssued[p] & ~sact & ~ci : 0;
    // Non-queued commands of the port end through PxCI.
    finished |= (port->Issued & ~ctrl->PortNcqIssued[p]) & ~ci;
    for (uint32_t tag = 0; tag < KX_HW_ICH6_MAX_SLOTS; tag++) {
        const uint32_t bit = 1u << tag;
        if ((finished & bit) == 0) {
            continue;
        }
        KX_HW_ICH6_SLOT* slot = KX_HW_ICH6_SlotOf(ctrl, p, tag);
        if (slot == nullptr || (slot->SlotFlags & KX_ICH6_SLOT_BUSY) == 0) {
            port->Issued &= ~bit;
            ctrl->PortNcqIssued[p] &= ~bit;
            continue;
        }
        KX_IOC* ioc = slot->Ioc;
        const uint8_t command = slot->Table->CommandFis[2];
        const bool ours =
            ioc != nullptr && (KX_HW_ICH6_IsFirmware(ioc) || KX_HW_ICH6_IsPassThrough(ioc) ||
                               KX_HW_ICH6_IsIoCommand(command));
        if (!ours) {
            if (ioc == nullptr) {
                port->Issued &= ~bit; // a polled command: its poller returns the slot
                ctrl->PortNcqIssued[p] &= ~bit;
            }
            continue;
        }
        const uint32_t transferred = port->CommandList[tag].Prdbc;
        ioc = KX_HW_ICH6_TakeSlot(ctrl, port, slot);
        ioc->Status = KX_STATUS_SUCCESS;
        if ((ioc->Flags & KX_ICH6_IOC_PASS_THROUGH_READ) == KX_ICH6_IOC_PASS_THROUGH_READ) {
            ioc->SectorCount = transferred < ioc->SectorCount ? transferred : ioc->SectorCount;
        }
        if (KX_HW_ICH6_IsPassThrough(ioc)) {
            const KX_AHCI_D2H_FIS& d2h = port->ReceivedFis->Register;
            ioc->RawResultWord = static_cast<uint32_t>(d2h.Status) << 24 |
                                 static_cast<uint32_t>(d2h.Error) << 16 |
                                 static_cast<uint32_t>(d2h.Lba2) << 8 | d2h.Lba1;
        }
        if (KX_HW_ICH6_IsFirmware(ioc)) {
            KX_HW_ICH6_Event(1162, KX_HW_ICH6_ControllerIndex(ctrl), p);
            if (KX_HW_ICH6_IdentifyCommand(ctrl, p, 33000)) {
                const uint16_t* words = reinterpret_cast<const uint16_t*>(port->DataBuffer);
                for (uint32_t i = 0; i < 4; i++) {
                    port->Firmware[2 * i] = static_cast<char>(words[23 + i] >> 8);
                    port->Firmware[2 * i + 1] = static_cast<char>(words[23 + i]);
                }
            }
            // The drive's identity may have changed: the host is held off until the rescan.
            if (KX_GlobalDeviceExtension != nullptr) {
                KX_PauseGlobalAdapter(0);
            }
            KX_HotPlugRescanWanted = 1;
        }
        KX_HW_ICH6_ReleaseHolds(port, ioc);
        KX_HW_ICH6_StartNext(ctrl, p);
        KX_DeferIoc(ioc, ioc->Callback);
    }
}

// REQUEST SENSE for a packet command that ended in CHECK CONDITION.
static void KX_HW_ICH6_RequestSense(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, KX_IOC* ioc)
{
    const uint32_t p = port->PortNumber;
    uint32_t length = ioc->RawResultLength;
    if (length > 252) {
        length = 252;
    }
    std::memset(ioc->pRawResult, 0, ioc->RawResultLength);
    ioc->Flags &= ~KX_IOC_FLAG_SENSE_VALID;
    KX_HW_ICH6_SLOT* slot = KX_HW_ICH6_GetSlot(ctrl, p, 0);
    if (slot == nullptr) {
        ioc->RawResultLength = 0;
        return;
    }
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    bool ok = false;
    if (KX_HW_ICH6_WaitNotBusy(port, 100000, 10)) {
        KX_AHCI_COMMAND_TABLE* table = slot->Table;
        std::memset(table, 0, 0x90);
        auto* fis = reinterpret_cast<KX_AHCI_H2D_FIS*>(table->CommandFis);
        fis->Type = KX_AHCI_FIS_H2D;
        fis->Flags = KX_AHCI_FIS_C;
        fis->Command = KX_ATA_PACKET;
        fis->Features = 0x01;
        fis->Lba1 = static_cast<uint8_t>(length);
        fis->Device = 0x40;
        table->AtapiCommand[0] = 0x03;
        table->AtapiCommand[4] = static_cast<uint8_t>(length);
        table->Prd[0].Dba = static_cast<uint32_t>(port->DataBufferPhys);
        table->Prd[0].Dbau = static_cast<uint32_t>(port->DataBufferPhys >> 32);
        table->Prd[0].Dbc = (length - 1) | 1;
        slot->PrdCount = 1;
        KX_AHCI_COMMAND_HEADER* header = &port->CommandList[slot->Tag];
        const uint64_t tablePhys = port->CommandTablesPhys + 1024ull * slot->Tag;
        header->Dw0 = KX_AHCI_HEADER_CFL5 | KX_AHCI_HEADER_A | KX_AHCI_HEADER_P |
                      1u << KX_AHCI_HEADER_PRDTL_SHIFT;
        header->Prdbc = 0;
        header->Ctba = static_cast<uint32_t>(tablePhys);
        header->Ctbau = static_cast<uint32_t>(tablePhys >> 32);
        port->Issued |= 1u << slot->Tag;
        ok = KX_HW_ICH6_WaitCommandComplete(ctrl, port, slot, 3000, 1) != 0;
        port->Issued &= ~(1u << slot->Tag);
        if (ok) {
            uint32_t got = header->Prdbc;
            if (got > length) {
                got = length;
            }
            if (got > ioc->RawResultLength) {
                got = ioc->RawResultLength;
            }
            std::memcpy(ioc->pRawResult, port->DataBuffer, got);
            ioc->RawResultLength = got;
            ioc->Flags |= KX_IOC_FLAG_SENSE_VALID;
        }
    }
    if (!ok) {
        ioc->RawResultLength = 0;
    }
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
    KX_HW_ICH6_FreeSlot(ctrl, p, slot);
}

void KX_HW_ICH6_CompleteFailedAtapi(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t ci)
{
    const uint32_t p = port->PortNumber;
    for (uint32_t tag = 0; tag < KX_HW_ICH6_MAX_SLOTS; tag++) {
        const uint32_t bit = 1u << tag;
        if ((ci & bit) == 0 || (port->Issued & bit) == 0) {
            continue;
        }
        KX_HW_ICH6_SLOT* slot = KX_HW_ICH6_SlotOf(ctrl, p, tag);
        if (slot == nullptr || (slot->SlotFlags & KX_ICH6_SLOT_BUSY) == 0 || slot->Ioc == nullptr) {
            port->Issued &= ~bit;
            ctrl->PortNcqIssued[p] &= ~bit;
            continue;
        }
        KX_IOC* ioc = KX_HW_ICH6_TakeSlot(ctrl, port, slot);
        ioc->SectorCount = 0;
        ioc->Status = (ioc->Flags & KX_IOC_FLAG_READ) ? KX_STATUS_MEDIUM_ERROR : KX_STATUS_IO_ERROR;
        if (ioc->pRawResult != nullptr && ioc->RawResultLength != 0 &&
            (port->DeviceFlags & KX_ICH6_DEV_ATAPI)) {
            KX_HW_ICH6_RequestSense(ctrl, port, ioc);
        }
        if (KX_HW_ICH6_IsFirmware(ioc)) {
            ioc->Status = KX_STATUS_ERROR;
            KX_HW_ICH6_Event(1161, KX_HW_ICH6_ControllerIndex(ctrl), p);
        }
        KX_HW_ICH6_ReleaseHolds(port, ioc);
        KX_HW_ICH6_StartNext(ctrl, p);
        KX_DeferIoc(ioc, ioc->Callback);
    }
}

// ---------------------------------------------------------------------------------------
// Error recovery

static void KX_HW_ICH6_RetrySlots(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t mask,
                                  int32_t loggedError)
{
    const uint32_t p = port->PortNumber;
    for (uint32_t tag = 0; tag < KX_HW_ICH6_MAX_SLOTS; tag++) {
        if ((mask >> tag & 1) == 0) {
            continue;
        }
        KX_HW_ICH6_SLOT* slot = KX_HW_ICH6_SlotOf(ctrl, p, tag);
        if (slot == nullptr || (slot->SlotFlags & KX_ICH6_SLOT_BUSY) == 0 || slot->Ioc == nullptr) {
            continue;
        }
        KX_IOC* ioc = slot->Ioc;
        const KX_AHCI_D2H_FIS& d2h = port->ReceivedFis->Register;
        const uint8_t error = loggedError >= 0 ? static_cast<uint8_t>(loggedError) : d2h.Error;
        bool fail;
        if (KX_HW_ICH6_IsPassThrough(ioc)) {
            ioc->RawResultWord = static_cast<uint32_t>(d2h.Status) << 8 | d2h.Error;
            fail = true;
        } else {
            fail = slot->StartSecond != 0 || (error & KX_ATA_ERROR_UNC) != 0;
            if (!fail) {
                ioc->BusRetry++;
            }
        }
        if (fail && KX_HW_ICH6_HangRecovery != 0 && ioc->BusRetry == 0) {
            fail = false; // retried by the abort step, charged here as the command that failed
            ioc->BusRetry++;
        }
        if (fail) {
            KX_HW_ICH6_FailSlot(ctrl, port, slot);
        }
    }
}

void KX_HW_ICH6_RetryCommands(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t mask)
{
    KX_HW_ICH6_RetrySlots(ctrl, port, mask, KX_HW_ICH6_LoggedError);
}

void KX_HW_ICH6_AbortCommand(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t mask,
                             uint32_t countEveryRetry)
{
    const uint32_t p = port->PortNumber;
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    if (KX_HW_ICH6_HangRecovery != 0) {
        KX_HW_ICH6_HardReset(ctrl, p);
        KX_HW_ICH6_HangRecovery = 0;
    }
    for (uint32_t tag = 0; tag < KX_HW_ICH6_MAX_SLOTS; tag++) {
        const uint32_t bit = 1u << tag;
        if ((mask & bit) == 0 || (port->Issued & bit) == 0) {
            continue;
        }
        KX_HW_ICH6_SLOT* slot = KX_HW_ICH6_SlotOf(ctrl, p, tag);
        if (slot == nullptr) {
            port->Issued &= ~bit;
            continue;
        }
        slot->StartSecond = 0;
        KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
        if ((slot->SlotFlags & KX_ICH6_SLOT_BUSY) == 0 || slot->Ioc == nullptr) {
            port->Issued &= ~bit;
            ctrl->PortNcqIssued[p] &= ~bit;
            continue;
        }
        // Only the command that failed is charged (RetryCommands did that), unless nothing
        // named it: then every command is, and a queued one runs alone from now on, so that
        // its next failure is its own. Charging the innocent every round would fail good reads
        // queued beside one that keeps failing.
        const bool queued = (ctrl->PortNcqIssued[p] & bit) != 0;
        KX_IOC* ioc = KX_HW_ICH6_TakeSlot(ctrl, port, slot);
        if (countEveryRetry) {
            ioc->BusRetry++;
            if (queued) {
                ioc->Flags |= KX_ICH6_IOC_ALONE; // counted as StartIo takes it again
            }
        }
        KX_DeferIoc(ioc, KX_HW_CMN_DeviceIO);
    }
    if (ctrl->PortState[p] == KX_ICH6_PORT_EMPTY && port->Issued == 0) {
        KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
    }
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
    KX_HW_ICH6_StartNext(ctrl, p);
}

void KX_HW_ICH6_RecoverPort(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, int32_t slot)
{
    const uint32_t p = port->PortNumber;
    const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    const uint32_t current = (cmd >> KX_AHCI_CMD_CCS_SHIFT) & KX_AHCI_CMD_CCS_MASK;
    KX_HW_ICH6_StopCommandEngine(port);
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD,
                         KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD) | KX_AHCI_CMD_ST);
    const uint32_t tfd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxTFD);
    if (tfd == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_RecoverPort", __LINE__);
        return;
    }
    if (tfd & (KX_AHCI_TFD_BSY | KX_AHCI_TFD_DRQ)) {
        if (KX_HW_ICH6_StopAHCI(ctrl, p) == 0) {
            KX_HW_ICH6_HardReset(ctrl, p);
        }
        KX_HW_ICH6_RestartAHCI(ctrl, p);
    }
    int32_t failing = -1;
    KX_HW_ICH6_LoggedError = -1;
    const uint32_t queued = ctrl->PortNcqIssued[p];
    if (slot >= 0) {
        KX_HW_ICH6_HangRecovery = 1;
        failing = slot;
    } else if (queued == 0) {
        failing = static_cast<int32_t>(current);
    } else if (KX_HW_ICH6_ReadLogExt(ctrl, p, 0x10) == 0) {
        // Without the log nothing says the device dropped its queue. A command it still holds
        // would finish after its tag is issued again, and its Set Device Bits would end the new
        // command with no data moved: the COMRESET empties the queue before the retries.
        KX_HW_ICH6_HardReset(ctrl, p);
        // Nor does anything name the command that failed, unless it was the only one queued;
        // its error is then the one PxTFD kept from the Set Device Bits FIS.
        if ((queued & (queued - 1)) == 0) {
            failing = static_cast<int32_t>(__builtin_ctz(queued));
            KX_HW_ICH6_LoggedError = static_cast<int32_t>(tfd >> KX_AHCI_TFD_ERR_SHIFT & 0xFF);
        }
    } else {
        const uint8_t* log = port->DataBuffer;
        if (log[0] & 0x80) {
            failing = (port->Issued >> current & 1) ? static_cast<int32_t>(current) : -1;
        } else {
            failing = log[0] & 0x1F;
            KX_HW_ICH6_LoggedError = log[3];
        }
    }
    // The log is the device's word: a tag it names that carries none of our requests names
    // nothing, and the round is charged to every command.
    const KX_HW_ICH6_SLOT* named = failing >= 0 && (port->Issued >> failing & 1) != 0
                                       ? KX_HW_ICH6_SlotOf(ctrl, p, static_cast<uint32_t>(failing))
                                       : nullptr;
    if (named != nullptr &&
        ((named->SlotFlags & KX_ICH6_SLOT_BUSY) == 0 || named->Ioc == nullptr)) {
        named = nullptr;
    }
    if (named != nullptr) {
        KX_HW_ICH6_RetrySlots(ctrl, port, 1u << failing, KX_HW_ICH6_LoggedError);
    }
    KX_HW_ICH6_LoggedError = -1;
    KX_HW_ICH6_AbortCommand(ctrl, port, port->Issued, named != nullptr ? 0 : 1);
}

// ---------------------------------------------------------------------------------------
// Interrupt processing

static void KX_HW_ICH6_DeviceGone(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    port->PortFlags &= ~KX_ICH6_PORT_LINK_UP;
    port->DeviceFlags = 0;
    port->SpinupStartTick = 0;
    port->PhyResetTick = 0;
    if (ctrl->PortState[p] != KX_ICH6_PORT_EMPTY) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ProcessInterrupt", __LINE__);
        KX_HW_ICH6_Event(1043, KX_HW_ICH6_ControllerIndex(ctrl), p);
    }
    port->PortFlags = 0;
    std::memset(&ctrl->Device[p], 0, sizeof(ctrl->Device[p]));
}

static void KX_HW_ICH6_ConnectionEvent(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint32_t serr,
                                       uint32_t ssts)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    const uint32_t state = ctrl->PortState[p];
    if (state == KX_ICH6_PORT_OTHER_DRIVE || state == KX_ICH6_PORT_READY) {
        bool gone = true;
        if (serr & (KX_AHCI_SERR_ERR_M | KX_AHCI_SERR_ERR_P)) {
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR,
                                 serr & (KX_AHCI_SERR_ERR_M | KX_AHCI_SERR_ERR_P));
        } else {
            StorPortStallExecution(1000);
            if ((ssts & 0xF0F) == 0x103 && KX_HW_ICH6_LinkPresent(port)) {
                gone = false;
                port->PortFlags |= KX_ICH6_PORT_LINK_UP;
                port->LedCode = 0;
                std::memset(port->LedCounters, 0, sizeof(port->LedCounters));
                if (state == KX_ICH6_PORT_OTHER_DRIVE) {
                    ctrl->PortState[p] = KX_ICH6_PORT_RECONNECT;
                } else {
                    KX_ClaimAllInterrupts = 1;
                }
            }
        }
        if (gone) {
            KX_HW_ICH6_DeviceGone(ctrl, p);
        }
    } else if (state == KX_ICH6_PORT_EMPTY || state == KX_ICH6_PORT_SPINUP ||
               state == KX_ICH6_PORT_LINK_WAIT) {
        if ((ssts & 0xF) != 0 && KX_HW_ICH6_HardReset(ctrl, p)) {
            port->PortFlags |= KX_ICH6_PORT_LINK_UP;
            port->LedCode = 0;
            std::memset(port->LedCounters, 0, sizeof(port->LedCounters));
            if (ctrl->PortState[p] == KX_ICH6_PORT_EMPTY) {
                ctrl->PortState[p] = KX_ICH6_PORT_SPINUP;
                port->PortFlags |= KX_ICH6_PORT_NEW_DEVICE;
                port->SpinupStartTick = ctrl->Tick;
                port->PhyResetTick = ctrl->Tick + 200;
                KX_HW_ICH6_Event(1057, KX_HW_ICH6_ControllerIndex(ctrl), p);
            }
        } else if ((ssts & 0xF) == 0) {
            KX_HW_ICH6_DeviceGone(ctrl, p);
            KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
        }
    }
}

void KX_HW_ICH6_ProcessInterrupt(void* context)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    if (ctrl->Hba == nullptr || ctrl->LastInterruptStatus == KX_AHCI_ALL_ONES) {
        return;
    }
    if (ctrl->LastInterruptStatus != 0) {
        KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_IS, ctrl->LastInterruptStatus);
    }
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (!KX_HW_ICH6_PortImplemented(ctrl, p) || ctrl->SlotPool[p] == nullptr) {
            continue;
        }
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        uint32_t is = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxIS);
        if (is == KX_AHCI_ALL_ONES) {
            KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ProcessInterrupt", __LINE__);
            continue;
        }
        // A port that reports nothing and holds no command has nothing for PxCI or PxSACT to
        // tell: whatever they show, no slot of it can finish.
        if (is == 0 && port->Issued == 0 && ctrl->PortNcqIssued[p] == 0) {
            continue;
        }
        if (is != 0) {
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxIS, is);
        }
        const uint32_t ci = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCI);
        const uint32_t sact = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSACT);
        if (is == 0 && ci == port->Issued && sact == ctrl->PortNcqIssued[p]) {
            continue;
        }
        // On a task-file error the HBA stops fetching: non-queued commands it did not finish
        // still show in PxCI, so completing what cleared first is safe. PxSACT says less then
        // (a drive has been seen to clear the failed command's bit too), so the recovery below
        // starts every queued command again rather than end one that moved no data.
        if (sact != ctrl->PortNcqIssued[p] || ci != port->Issued) {
            const uint32_t queued = ctrl->PortNcqIssued[p];
            bool failed = (is & KX_AHCI_IS_TFES) != 0;
            if (!failed && (queued & ~sact & ~ci) != 0) {
                // That drive's Set Device Bits FIS of the failure may have come after PxIS was
                // read, its PxSACT bit clear as if the command had succeeded. PxIS says so now;
                // its TFES is left set for the next round, which starts the recovery.
                failed = (KX_HW_ICH6_ReadPort(port, KX_AHCI_PxIS) & KX_AHCI_IS_TFES) != 0;
            }
            KX_HW_ICH6_CompleteDone(ctrl, port, ci, failed ? sact | queued : sact);
        }
        if ((is & KX_AHCI_IS_TFES) &&
            ((port->DeviceFlags & KX_ICH6_DEV_ATAPI) || port->OrderedActive != 0)) {
            KX_HW_ICH6_StopCommandEngine(port);
            KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD,
                                 KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD) | KX_AHCI_CMD_ST);
            KX_HW_ICH6_CompleteFailedAtapi(ctrl, port, ci);
            continue;
        }
        is &= ~(KX_AHCI_IS_DHRS | KX_AHCI_IS_PSS | KX_AHCI_IS_SDBS);
        if (is == 0) {
            continue;
        }
        const uint32_t serr = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSERR);
        uint32_t serrNow = serr;
        if ((is & (KX_AHCI_IS_PRCS | KX_AHCI_IS_PCS)) ||
            (is == KX_AHCI_IS_INFS && (serr & KX_AHCI_SERR_ERR_M))) {
            // The link as the event left it, before the connection check waits.
            const uint32_t ssts = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSSTS);
            KX_HW_ICH6_ConnectionEvent(ctrl, p, serr, ssts);
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, KX_AHCI_SERR_DIAG_N_X);
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxIS, is);
            is &= ~(KX_AHCI_IS_PRCS | KX_AHCI_IS_PCS);
            if (is == 0) {
                continue;
            }
            serrNow = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSERR); // the event handling wrote it
        }
        const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
        const uint32_t tfd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxTFD);
        if (cmd == KX_AHCI_ALL_ONES || serrNow == KX_AHCI_ALL_ONES || tfd == KX_AHCI_ALL_ONES) {
            KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ProcessInterrupt", __LINE__);
            continue;
        }
        if (serrNow != 0) {
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, serrNow);
        }
        is &= ~KX_AHCI_IS_INFS;
        if (is == 0) {
            continue;
        }
        const uint32_t errors = KX_AHCI_IS_UFS | KX_AHCI_IS_OFS | KX_AHCI_IS_IFS | KX_AHCI_IS_HBDS |
                                KX_AHCI_IS_HBFS | KX_AHCI_IS_TFES;
        if (is & errors) {
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxIS, is);
            if ((port->DeviceFlags & KX_ICH6_DEV_ATAPI) == 0 &&
                ctrl->PortState[p] != KX_ICH6_PORT_EMPTY) {
                KX_HW_ICH6_RecoverPort(ctrl, port, -1);
            }
        } else {
            KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Polled completion

uint32_t KX_HW_ICH6_WaitCommandComplete(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port,
                                        KX_HW_ICH6_SLOT* slot, uint32_t timeout, uint32_t issue)
{
    const uint32_t p = port->PortNumber;
    const uint32_t bit = 1u << slot->Tag;
    if (issue) {
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxCI, bit);
    }
    for (uint32_t i = 0; i < timeout * 10; i++) {
        const uint32_t tfd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxTFD);
        if (tfd == KX_AHCI_ALL_ONES) {
            KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_WaitCommandComplete", __LINE__);
            return 0;
        }
        if ((tfd & KX_AHCI_TFD_BSY) == 0) {
            const uint32_t is = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxIS);
            if ((is & KX_AHCI_IS_TFES) && (tfd & KX_AHCI_TFD_ERR)) {
                const bool stopped = KX_HW_ICH6_StopAHCI(ctrl, p) != 0;
                KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR,
                                     KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSERR));
                KX_HW_ICH6_WritePort(port, KX_AHCI_PxIS, KX_AHCI_IS_TFES);
                const uint32_t now = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxTFD);
                if (!stopped || (now & (KX_AHCI_TFD_BSY | KX_AHCI_TFD_DRQ))) {
                    KX_HW_ICH6_HardReset(ctrl, p);
                }
                KX_HW_ICH6_RestartAHCI(ctrl, p);
                return 0;
            }
            if ((KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCI) & bit) == 0) {
                return 1;
            }
        }
        StorPortStallExecution(10);
    }
    // The command is still running: stop the engine (a reset when it will not stop) so that
    // the slot and its table are not reused under a live command.
    const uint32_t tfd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxTFD);
    if (KX_HW_ICH6_StopCommandEngine(port) == 0 || tfd == KX_AHCI_ALL_ONES ||
        (tfd & (KX_AHCI_TFD_BSY | KX_AHCI_TFD_DRQ))) {
        KX_HW_ICH6_HardReset(ctrl, p);
    } else {
        KX_HW_ICH6_RestartAHCI(ctrl, p);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Error events and queue flushes

void KX_HW_ICH6_LogIocError(KX_IOC* ioc, uint32_t port, uint32_t controllerIndex)
{
    if (KX_HW_ICH6_IsFirmware(ioc)) {
        ioc->Status = KX_STATUS_ERROR;
        return;
    }
    if (ioc->Status == KX_STATUS_TIMEOUT) {
        // A command that timed out is not a medium error: nothing to repair on the sector.
        KX_HW_ICH6_Event((ioc->Flags & KX_IOC_FLAG_READ) ? 1047 : 1041, controllerIndex, port);
    } else if (ioc->Flags & KX_IOC_FLAG_READ) {
        KX_HW_ICH6_Event(1047, controllerIndex, port);
        ioc->Status = KX_STATUS_MEDIUM_ERROR;
    } else {
        KX_HW_ICH6_Event(1041, controllerIndex, port);
        if (ioc->Status == KX_STATUS_SUCCESS || ioc->Status == KX_STATUS_BUSY) {
            ioc->Status = KX_STATUS_IO_ERROR;
        }
    }
    KX_HW_ICH6_Event(1052, static_cast<uint32_t>(ioc->Lba), static_cast<uint32_t>(ioc->Lba >> 32));
}

void KX_FlushCommandQueue(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint32_t retry, uint32_t slots)
{
    KX_HW_ICH6_SLOT_POOL* pool = ctrl->SlotPool[p];
    if (pool == nullptr) {
        return;
    }
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    for (uint32_t tag = 0; tag < slots && tag < pool->Count; tag++) {
        KX_HW_ICH6_SLOT* slot = &pool->Slot[tag];
        if ((slot->SlotFlags & KX_ICH6_SLOT_BUSY) == 0) {
            continue;
        }
        if (slot->Ioc == nullptr) {
            continue; // a polled command owns it; its poller returns it
        }
        KX_IOC* ioc = KX_HW_ICH6_TakeSlot(ctrl, port, slot);
        if (retry) {
            KX_DeferIoc(ioc, KX_HW_CMN_DeviceIO);
        } else {
            KX_HW_ICH6_Event(1041, KX_HW_ICH6_ControllerIndex(ctrl), p);
            ioc->Status = KX_STATUS_IO_ERROR;
            KX_HW_ICH6_ReleaseHolds(port, ioc);
            KX_DeferIoc(ioc, ioc->Callback);
        }
    }
}

void KX_CompleteNextStart(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_IOC* next = KX_HW_ICH6_TakeNextStart(ctrl, p);
    if (next != nullptr) {
        KX_DeferIoc(next, KX_HW_CMN_DeviceIO);
    }
}

// Sends the port's LED value as an enclosure-management LED message (AHCI 1.3 section
// 12.2.1): the header dword, then the port number and the value (activity in bits 0-2, the
// locate and fault LEDs in 3-5 and 6-8), once the previous message has gone.
static void KX_HW_ICH6_SendLedMessage(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint32_t value)
{
    const uint32_t location = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_EM_LOC);
    const uint32_t bufferDwords = location & 0xFFFF;
    const uint32_t offset = (location >> 16) * 4;
    if (bufferDwords < 2 || location == KX_AHCI_ALL_ONES) {
        return;
    }
    uint32_t control = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_EM_CTL);
    for (uint32_t wait = 0; wait < 1000 && (control & KX_AHCI_EM_CTL_TM) != 0; ++wait) {
        StorPortStallExecution(10);
        control = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_EM_CTL);
    }
    if ((control & KX_AHCI_EM_CTL_TM) != 0 || (control & KX_AHCI_EM_CTL_SUPP_LED) == 0 ||
        control == KX_AHCI_ALL_ONES) {
        return; // the enclosure did not take the last message: the LED stays as it is
    }
    KX_HW_ICH6_WriteHba(ctrl, offset, KX_AHCI_EM_LED_MESSAGE);
    KX_HW_ICH6_WriteHba(ctrl, offset + 4, (value & 0xFFFF) << 16 | (p & 0xFF));
    KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_EM_CTL, KX_AHCI_EM_CTL_TM);
}

void KX_HW_ICH6_PortQueryEntry(void* context, void* portRecord, const uint32_t* led, uint32_t)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    auto* port = static_cast<KX_HW_ICH6_PORT*>(portRecord);
    if (ctrl == nullptr || led == nullptr || port == nullptr ||
        port->PortNumber >= KX_HW_ICH6_MAX_PORTS || (ctrl->Capabilities & KX_ICH6_CAP_EMS) == 0) {
        return;
    }
    static const uint32_t bits[4] = {1u << 23, 1u << 17, 1u << 29, 1u << 9};
    bool changed = ((led[0] | led[1]) & 0x8020) != 0;
    for (uint32_t i = 0; i < 4; i++) {
        if (led[0] & bits[i]) {
            port->LedCounters[i]++;
            if (i == 1) {
                port->LedSecond = ctrl->Seconds;
            }
            changed = true;
        }
        if ((led[1] & bits[i]) && port->LedCounters[i] != 0) {
            port->LedCounters[i]--;
            changed = true;
        }
    }
    if (changed) {
        port->LedCode = (port->LedCounters[0] ? 0x1 : 0) | (port->LedCounters[1] ? 0x8 : 0) |
                        (port->LedCounters[2] ? 0x40 : 0) | (port->LedCounters[3] ? 0x48 : 0);
        KX_HW_ICH6_SendLedMessage(ctrl, port->PortNumber, port->LedCode);
    }
}
