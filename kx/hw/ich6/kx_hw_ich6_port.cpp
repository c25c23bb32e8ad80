// Port control of the AHCI family: interrupt masking and the claim test, the command and
// FIS-receive engines, COMRESET and hard reset, link checks, port programming, bring-up,
// reconnect, and the kills that take a port (or the HBA) out when its registers stop answering.
// Every wait here is a bounded busy poll; the callers run under the adapter's interrupt lock.
#include "ich6/kx_hw_ich6.h"

#include <cstring>

#include "kx_init.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "ntkernel.h"
#include "storport.h"

// The reg argument is a byte offset as AHCI lists it, while Regs counts 32-bit words, hence the
// division: offset 0x18 reads word 6. Regs must already be set, since nothing here tests it.
uint32_t KX_HW_ICH6_ReadPort(KX_HW_ICH6_PORT* port, uint32_t reg)
{
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(port->Regs + reg / 4));
}

void KX_HW_ICH6_WritePort(KX_HW_ICH6_PORT* port, uint32_t reg, uint32_t value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(port->Regs + reg / 4), value);
}

uint32_t KX_HW_ICH6_ReadHba(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t reg)
{
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ctrl->Hba + reg / 4));
}

void KX_HW_ICH6_WriteHba(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t reg, uint32_t value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ctrl->Hba + reg / 4), value);
}

// The test against 32 keeps the shift within the width of the mask. With PortsImplemented 0x5,
// port 2 gives 0x5 >> 2 = 1 and is implemented, while port 1 gives 2, whose low bit is clear.
bool KX_HW_ICH6_PortImplemented(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port)
{
    return port < KX_HW_ICH6_MAX_PORTS && port < 32 && (ctrl->PortsImplemented >> port & 1) != 0;
}

bool KX_HW_ICH6_LinkPresent(KX_HW_ICH6_PORT* port)
{
    const uint32_t ssts = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSSTS);
    if (ssts == KX_AHCI_ALL_ONES) {
        return false;
    }
    // The mask keeps device detection (bits 0-3) and the power state (bits 8-11) and drops the
    // negotiated speed between them, so 0x113 and 0x123 both reduce to 0x103, an active link. The
    // other two values accept a device whose link is in partial or slumber, which would otherwise
    // look unplugged.
    const uint32_t link = ssts & 0xF0F;
    return link == 0x103 || link == 0x201 || link == 0x601;
}

uint32_t KX_HW_ICH6_ControllerIndex(KX_HW_ICH6_CONTROLLER* ctrl)
{
    return KX_HW_CMN_FindControllerIndex(ctrl);
}

void KX_HW_ICH6_Event(uint16_t code, uint32_t argument1, uint32_t argument2)
{
    // KX_PostEvent keeps events in the early ring while the core is not up yet.
    KX_PostEvent(KX_OsServices != nullptr ? KX_OsServices->AlarmState : 0, code, argument1,
                 argument2, 0, 0, 0, 0, 0, 0);
}

void KX_HW_ICH6_Print(const char* text)
{
    if (KX_OsServices != nullptr && KX_OsServices->DebugPrint != nullptr) {
        // The text goes in as an argument, not as the format, so a percent sign in it prints as it
        // stands.
        KX_OsServices->DebugPrint("%s", text);
    }
}

// Polls the port's PxCMD until none of `bits` is set; false on time-out or all ones.
static bool KX_HW_ICH6_WaitCommandBitsClear(KX_HW_ICH6_PORT* port, uint32_t bits, uint32_t polls,
                                            uint32_t interval)
{
    // The longest wait is polls times interval in microseconds: 5000 polls of 100 are half a
    // second. All ones is tested first because a dead register shows every bit set and would
    // otherwise use up the whole wait.
    for (uint32_t i = 0; i < polls; i++) {
        const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
        if (cmd == KX_AHCI_ALL_ONES) {
            return false;
        }
        if ((cmd & bits) == 0) {
            return true;
        }
        StorPortStallExecution(interval);
    }
    return false;
}

// Counterpart of the wait above: all of the bits must be set at once. Here the all-ones test
// decides the result, because a register that no longer answers would otherwise pass for success.
static bool KX_HW_ICH6_WaitCommandBitsSet(KX_HW_ICH6_PORT* port, uint32_t bits, uint32_t polls,
                                          uint32_t interval)
{
    for (uint32_t i = 0; i < polls; i++) {
        const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
        if (cmd == KX_AHCI_ALL_ONES) {
            return false;
        }
        if ((cmd & bits) == bits) {
            return true;
        }
        StorPortStallExecution(interval);
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Interrupt masking

void KX_HW_ICH6_DisableInterrupts(void* context, int32_t port)
{
    // A negative port means the whole controller. For a single port only its PxIE is cleared;
    // GHC.IE and InterruptsAllDisabled stay as they are, because other ports may still interrupt.
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    if (ctrl->Hba == nullptr) {
        return;
    }
    // The common layer masks twice for one interrupt (as it queues the DPC and as it claims).
    // Only software sets PxIE and GHC.IE (an HBA reset clears them): after a whole-controller
    // disable nothing has written since, the registers hold what this would write.
    if (port < 0 && ctrl->InterruptsAllDisabled != 0) {
        return;
    }
    // This read doubles as a check that the HBA still answers; all ones takes down every port of
    // the controller instead of writing to dead registers.
    const uint32_t ghc = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_GHC);
    if (ghc == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_GlobalPciError(ctrl, "KX_HW_ICH6_DisableInterrupts", __LINE__);
        return;
    }
    if (port >= 0) {
        const uint32_t p = static_cast<uint32_t>(port);
        if (KX_HW_ICH6_PortImplemented(ctrl, p)) {
            KX_HW_ICH6_WritePort(&ctrl->Port[p], KX_AHCI_PxIE, 0);
            ctrl->Port[p].PortFlags &= ~KX_ICH6_PORT_INTERRUPTS_ON;
        }
        return;
    }
    for (uint32_t p = 0; p < KX_HW_ICH6_MAX_PORTS; p++) {
        if (KX_HW_ICH6_PortImplemented(ctrl, p) && ctrl->Port[p].Regs != nullptr) {
            KX_HW_ICH6_WritePort(&ctrl->Port[p], KX_AHCI_PxIE, 0);
            ctrl->Port[p].PortFlags &= ~KX_ICH6_PORT_INTERRUPTS_ON;
        }
    }
    if (ghc & KX_AHCI_GHC_IE) {
        KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, ghc & ~KX_AHCI_GHC_IE);
    }
    // Set only once the registers have really been written, since the early return above relies on
    // it. EnableInterrupts and RestartPort clear it again whenever they write PxIE.
    ctrl->InterruptsAllDisabled = 1;
}

void KX_HW_ICH6_EnableInterrupts(void* context, int32_t port)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    if (ctrl->Hba == nullptr) {
        return;
    }
    const uint32_t ghc = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_GHC);
    if (ghc == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_GlobalPciError(ctrl, "KX_HW_ICH6_EnableInterrupts", __LINE__);
        return;
    }
    // The HBA's line is dropped while the port masks change and comes back only through the test
    // at the end. The value read before this write is kept, because that last write is built from
    // it.
    if (ghc & KX_AHCI_GHC_IE) {
        KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, ghc & ~KX_AHCI_GHC_IE);
    }
    // Cleared even if GHC.IE stays off below: PxIE is about to be written, so the next
    // whole-controller disable has real work to do and must not return early.
    ctrl->InterruptsAllDisabled = 0;
    for (uint32_t p = 0; p < KX_HW_ICH6_MAX_PORTS; p++) {
        // A negative port selects every implemented port; otherwise the loop passes over all but
        // the one asked for.
        if ((port >= 0 && p != static_cast<uint32_t>(port)) ||
            !KX_HW_ICH6_PortImplemented(ctrl, p) || ctrl->Port[p].Regs == nullptr) {
            continue;
        }
        ctrl->Port[p].PortFlags |= KX_ICH6_PORT_INTERRUPTS_ON;
        KX_HW_ICH6_WritePort(&ctrl->Port[p], KX_AHCI_PxIE, KX_AHCI_PORT_INTERRUPTS);
    }
    // The HBA's line stays off until the layer has started the controllers, and while the
    // layer holds this controller masked: for its completion pass, or, for a controller other
    // than the primary, until the primary processes what another adapter's interrupt left
    // pending (that adapter's interrupt routine declines every interrupt meanwhile). A port
    // enabled again after a polled command would otherwise raise a line that nobody claims,
    // and a level-triggered line that nobody claims never drops.
    const bool held =
        KX_HW_InterruptsMasked != 0 ||
        (KX_HW_InterruptPending != 0 &&
         (ctrl->Adapter.Common == nullptr || ctrl->Adapter.Common->Index != KX_HW_PrimaryIndex));
    // Dump mode turns the line on whatever the layer's state. The HR bit is masked out of the
    // written value because writing it as 1 would start an HBA reset; the other bits, AHCI enable
    // among them, keep the values read at the top.
    if ((KX_HW_LayerStarted != 0 && !held) || KX_DumpMode != 0) {
        KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, (ghc & ~KX_AHCI_GHC_HR) | KX_AHCI_GHC_IE);
    }
}

// Claims the interrupt if the HBA's summary register names an implemented port, or failing that if
// some port has a pending cause of its own. It only reads registers, so the causes are still there
// for whoever processes the interrupt.
uint32_t KX_HW_ICH6_IsOurInterrupt(void* context, uint32_t)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    if (ctrl->Hba == nullptr) {
        return 0;
    }
    const uint32_t is = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_IS);
    ctrl->LastInterruptStatus = is;
    if (is == KX_AHCI_ALL_ONES) {
        return 0; // the HBA left the bus; its line is gone too
    }
    if (is & ctrl->PortsImplemented) {
        return 1;
    }
    // The summary showed nothing for our ports, so each port is asked directly. Only causes in the
    // mask this driver enables count; a status bit outside it could not have raised the line.
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (KX_SataVendorId == 0x1022 && ctrl->PortsImplemented == 0) {
            return 0;
        }
        if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
            continue;
        }
        const uint32_t pis = KX_HW_ICH6_ReadPort(&ctrl->Port[p], KX_AHCI_PxIS);
        if (pis != KX_AHCI_ALL_ONES && (pis & KX_AHCI_PORT_INTERRUPTS) != 0) {
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Engines

// The port's command register. A port that is not implemented or reads as all ones is a
// fatal port error reported for `who` (false).
static bool KX_HW_ICH6_ReadLiveCommand(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, const char* who,
                                       uint32_t* cmd)
{
    // On false the port has already been killed through FatalPortError, so callers just return and
    // must not report it again. The value behind cmd may be used only when this returns true.
    if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
        KX_HW_ICH6_FatalPortError(ctrl, p, who, __LINE__);
        return false;
    }
    *cmd = KX_HW_ICH6_ReadPort(&ctrl->Port[p], KX_AHCI_PxCMD);
    if (*cmd == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_FatalPortError(ctrl, p, who, __LINE__);
        return false;
    }
    return true;
}

// Stops command processing first and FIS receive second, the order AHCI demands, because a running
// command engine still needs somewhere to receive FISes. Returns 1 with both stopped; 0 means the
// port has been killed on the way.
uint32_t KX_HW_ICH6_StopAHCI(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    uint32_t cmd;
    if (!KX_HW_ICH6_ReadLiveCommand(ctrl, p, "KX_HW_ICH6_StopAHCI", &cmd)) {
        return 0;
    }
    // The enable bits are what software asked for, the running bits what the hardware still does.
    // All four must be clear, or an engine that is only winding down would be taken for stopped.
    if ((cmd & (KX_AHCI_CMD_ST | KX_AHCI_CMD_FRE)) == 0 &&
        (cmd & (KX_AHCI_CMD_CR | KX_AHCI_CMD_FR)) == 0) {
        return 1;
    }
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, cmd & ~KX_AHCI_CMD_ST);
    if (!KX_HW_ICH6_WaitCommandBitsClear(port, KX_AHCI_CMD_CR | KX_AHCI_CMD_ST, 5000, 100)) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_StopAHCI", __LINE__);
        return 0;
    }
    // Read again because the register has changed since the first read; writing back the old value
    // would set ST once more.
    cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, cmd & ~KX_AHCI_CMD_FRE);
    if (!KX_HW_ICH6_WaitCommandBitsClear(port, KX_AHCI_CMD_FR | KX_AHCI_CMD_FRE, 5000, 100)) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_StopAHCI", __LINE__);
        return 0;
    }
    return 1;
}

// Stops only the command engine and leaves FIS receive running. Unlike StopAHCI it does not kill
// the port on failure: the caller gets 0 and decides.
uint32_t KX_HW_ICH6_StopCommandEngine(KX_HW_ICH6_PORT* port)
{
    const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    if (cmd == KX_AHCI_ALL_ONES) {
        return 0;
    }
    if ((cmd & (KX_AHCI_CMD_ST | KX_AHCI_CMD_CR)) == 0) {
        return 1;
    }
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, cmd & ~KX_AHCI_CMD_ST);
    return KX_HW_ICH6_WaitCommandBitsClear(port, KX_AHCI_CMD_CR | KX_AHCI_CMD_ST, 5000, 100) ? 1
                                                                                             : 0;
}

// Starts the engines in the reverse order of StopAHCI: FIS receive must be on before ST is set.
// Each step waits up to 30 ms (300 polls of 100 microseconds) for its enable bit to read back, and
// a time-out kills the port.
uint32_t KX_HW_ICH6_RestartAHCI(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    uint32_t cmd;
    if (!KX_HW_ICH6_ReadLiveCommand(ctrl, p, "KX_HW_ICH6_RestartAHCI", &cmd)) {
        return 0;
    }
    if ((cmd & (KX_AHCI_CMD_ST | KX_AHCI_CMD_FRE)) == (KX_AHCI_CMD_ST | KX_AHCI_CMD_FRE)) {
        return 1;
    }
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, cmd | KX_AHCI_CMD_FRE);
    if (!KX_HW_ICH6_WaitCommandBitsSet(port, KX_AHCI_CMD_FRE, 300, 100)) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_RestartAHCI", __LINE__);
        return 0;
    }
    cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, cmd | KX_AHCI_CMD_ST);
    if (!KX_HW_ICH6_WaitCommandBitsSet(port, KX_AHCI_CMD_ST, 300, 100)) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_RestartAHCI", __LINE__);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// Link resets

void KX_HW_ICH6_ComReset(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    // AHCI allows the detection field of PxSCTL to change only while ST is clear, so the engines
    // stop before the reset is driven.
    KX_HW_ICH6_StopAHCI(ctrl, p);
    const uint32_t sctl = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSCTL);
    // Writing 1 to the low four bits drives COMRESET. The bits above them are kept, so a speed
    // limit survives: 0x10 becomes 0x11 here and 0x10 again on release.
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL, (sctl & ~0xFu) | 1);
    // Holds the reset for 3 ms (6 stalls of 500 microseconds), above the 1 ms minimum.
    for (uint32_t i = 0; i < 6; i++) {
        StorPortStallExecution(500);
    }
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL, KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSCTL) & ~1u);
    // Up to 2000 stalls of 500 microseconds, one second in all. An empty port uses the full time,
    // and no result is returned, so callers test the link themselves.
    for (uint32_t i = 0; i < 2000; i++) {
        StorPortStallExecution(500);
        // The link is back well before the full second on a device that answers.
        if (KX_HW_ICH6_LinkPresent(port)) {
            break;
        }
    }
}

// After an HBA reset every port's engine has stopped and GHC.AE and GHC.IE are clear: AHCI
// mode and the interrupts come back, the other ports are programmed again, and what they had
// issued is started again (the reset dropped it).
static void KX_HW_ICH6_RecoverFromHbaReset(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t resetPort)
{
    // AHCI mode has to be on before any port register is programmed. GHC.IE is left off here; it
    // comes back through RestartPort, which ends in EnableInterrupts and its conditions.
    KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, KX_AHCI_GHC_AE);
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        // The port that asked for the reset is left out: ResetPort still has to see its engines
        // idle, and its caller brings it up afterwards.
        if (p == resetPort || !KX_HW_ICH6_PortImplemented(ctrl, p)) {
            continue;
        }
        // The link-up flag lives in memory and outlasts the HBA reset, so RestartPort still knows
        // which of these ports get their engines started.
        KX_HW_ICH6_RestartPort(ctrl, p);
        KX_FlushCommandQueue(ctrl, p, 1, ctrl->SlotCount);
    }
}

// Returns 2 if COMRESET alone left the engines idle, 3 if it took an HBA reset and the engines
// then went idle, and 4 if the registers read all ones or a wait ran out. The port's own engines
// are not started again here, and 4 is not reported as a fatal error, so both are up to the
// caller.
uint32_t KX_HW_ICH6_ResetPort(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    KX_HW_ICH6_ComReset(ctrl, p);
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, KX_AHCI_SERR_ALL);
    for (uint32_t i = 0; i < 1000; i++) {
        const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
        if (cmd == KX_AHCI_ALL_ONES) {
            return 4;
        }
        if ((cmd & (KX_AHCI_CMD_CR | KX_AHCI_CMD_FR)) == 0) {
            return 2;
        }
        StorPortStallExecution(1000);
    }
    // Last resort after a second of waiting, because this resets every port of the controller. The
    // hardware clears HR itself when the reset is finished, which is what the loop below waits
    // for.
    KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, KX_AHCI_GHC_HR);
    bool reset = false;
    for (uint32_t i = 0; i < 1000; i++) {
        const uint32_t ghc = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_GHC);
        if (ghc == KX_AHCI_ALL_ONES) {
            return 4;
        }
        if ((ghc & KX_AHCI_GHC_HR) == 0) {
            reset = true;
            break;
        }
        StorPortStallExecution(1000);
    }
    if (!reset) {
        return 4;
    }
    KX_HW_ICH6_RecoverFromHbaReset(ctrl, p);
    return KX_HW_ICH6_WaitCommandBitsClear(port, KX_AHCI_CMD_CR | KX_AHCI_CMD_FR, 1000, 1000) ? 3
                                                                                              : 4;
}

// Returns 1 with the link up and the port programmed again, or 0 after the port has been killed.
// It can busy-wait for about two seconds when no device answers: half a second for the engine at
// worst, a second in ComReset and another half second here.
uint32_t KX_HW_ICH6_HardReset(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    if (cmd == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_HardReset", __LINE__);
        return 0;
    }
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, cmd & ~KX_AHCI_CMD_ST);
    if (!KX_HW_ICH6_WaitCommandBitsClear(port, KX_AHCI_CMD_CR | KX_AHCI_CMD_ST, 5000, 100)) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_HardReset", __LINE__);
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, KX_AHCI_SERR_ALL);
        return 0;
    }
    const uint32_t now = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    // Without the spin-up bit, an HBA with staggered spin-up does not start the device, and the
    // link would never come up.
    if ((now & KX_AHCI_CMD_SUD) == 0) {
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, now | KX_AHCI_CMD_SUD);
    }
    port->PortFlags &= ~KX_ICH6_PORT_LINK_UP;
    KX_HW_ICH6_ComReset(ctrl, p);
    for (uint32_t i = 0; i < 500; i++) {
        if (KX_HW_ICH6_LinkPresent(port)) {
            // The flag must be set before RestartPort, which starts the engines only for a port
            // marked as linked.
            port->PortFlags |= KX_ICH6_PORT_LINK_UP;
            port->LedCode = 0;
            std::memset(port->LedCounters, 0, sizeof(port->LedCounters));
            KX_HW_ICH6_RestartPort(ctrl, p);
            KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, KX_AHCI_SERR_ALL);
            return 1;
        }
        StorPortStallExecution(1000);
    }
    KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_HardReset", __LINE__);
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, KX_AHCI_SERR_ALL);
    return 0;
}

// Waits for a link and restarts the port either way, so on 0 the port is still programmed, with
// its engines off. Returns 1 when a link was found. The link flag is cleared first so that a stale
// one cannot start the engines of an empty port.
uint32_t KX_HW_ICH6_CheckPortPresence(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    port->PortFlags &= ~KX_ICH6_PORT_LINK_UP;
    // Only a device not yet known gets these starting flags; a known one keeps what is already
    // recorded for it.
    if ((port->DeviceFlags & KX_ICH6_DEV_KNOWN) == 0) {
        port->DeviceFlags |= KX_ICH6_DEV_PROBED | KX_ICH6_DEV_GEN1;
    }
    StorPortStallExecution(1000);
    uint32_t ssts = 0;
    for (uint32_t round = 0; round < 2; round++) {
        for (uint32_t i = 0; i < 500; i++) {
            if (KX_HW_ICH6_LinkPresent(port)) {
                port->PortFlags |= KX_ICH6_PORT_LINK_UP;
                port->LedCode = 0;
                std::memset(port->LedCounters, 0, sizeof(port->LedCounters));
                KX_HW_ICH6_RestartPort(ctrl, p);
                port->SpinupStartTick = ctrl->Tick;
                return 1;
            }
            ssts = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSSTS);
            // This leaves only the inner loop; the test after it sees the same value and ends the
            // rounds.
            if (ssts == KX_AHCI_ALL_ONES) {
                break;
            }
            StorPortStallExecution(1000);
        }
        // A device that shows some life gets a second half-second; an empty port does not.
        if (ssts == 0 || ssts == KX_AHCI_ALL_ONES) {
            break;
        }
    }
    KX_HW_ICH6_RestartPort(ctrl, p);
    return 0;
}

// Stops the engines, programs the command list and FIS addresses, clears old errors and starts the
// engines again if the port is marked as linked. The caller therefore has to bring the link-up
// flag up to date first.
void KX_HW_ICH6_RestartPort(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    // The order matters: StopAHCI treats a port that is not implemented as a fatal error, so that
    // case must return before it is called. The base addresses below may change only while both
    // engines are stopped.
    if (!KX_HW_ICH6_PortImplemented(ctrl, p) || KX_HW_ICH6_StopAHCI(ctrl, p) == 0) {
        return;
    }
    if (KX_HW_LayerStarted != 0) {
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxIE, KX_AHCI_PORT_INTERRUPTS);
        port->PortFlags |= KX_ICH6_PORT_INTERRUPTS_ON;
        // PxIE has just been written, so the whole-controller disable can no longer assume that
        // everything is masked.
        ctrl->InterruptsAllDisabled = 0;
    }
    // An HBA without 64-bit addressing gets zero in the upper halves. With it, a list at
    // 0x123450000 is written as 0x23450000 in PxCLB and 1 in PxCLBU.
    const bool wide = (ctrl->Capabilities & KX_ICH6_CAP_S64A) != 0;
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCLB, static_cast<uint32_t>(port->CommandListPhys));
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCLBU,
                         wide ? static_cast<uint32_t>(port->CommandListPhys >> 32) : 0);
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxFB, static_cast<uint32_t>(port->ReceivedFisPhys));
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxFBU,
                         wide ? static_cast<uint32_t>(port->ReceivedFisPhys >> 32) : 0);
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, KX_AHCI_SERR_ALL);
    if (port->PortFlags & KX_ICH6_PORT_LINK_UP) {
        KX_HW_ICH6_RestartAHCI(ctrl, p);
    } else {
        // Zero ends any COMRESET still being driven and lifts the speed limit, so the next device
        // plugged in negotiates from scratch.
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL, 0);
    }
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
}

uint32_t KX_HW_ICH6_ClearPortErrors(KX_HW_ICH6_CONTROLLER* ctrl, int32_t port)
{
    for (uint32_t p = 0; p < KX_HW_ICH6_MAX_PORTS; p++) {
        if ((port >= 0 && p != static_cast<uint32_t>(port)) ||
            !KX_HW_ICH6_PortImplemented(ctrl, p) || ctrl->Port[p].Regs == nullptr) {
            continue;
        }
        KX_HW_ICH6_PORT* record = &ctrl->Port[p];
        // These status registers clear the bits that are written as 1. Writing back just the value
        // read leaves alone a cause that arrives between the read and the write.
        const uint32_t is = KX_HW_ICH6_ReadPort(record, KX_AHCI_PxIS);
        if (is != 0 && is != KX_AHCI_ALL_ONES) {
            KX_HW_ICH6_WritePort(record, KX_AHCI_PxIS, is);
        }
        const uint32_t serr = KX_HW_ICH6_ReadPort(record, KX_AHCI_PxSERR);
        if (serr != 0 && serr != KX_AHCI_ALL_ONES) {
            KX_HW_ICH6_WritePort(record, KX_AHCI_PxSERR, serr);
        }
        const uint32_t hbaIs = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_IS);
        if (hbaIs != 0 && hbaIs != KX_AHCI_ALL_ONES) {
            // The summary bit goes last: while the port's own status is pending, the HBA would set
            // it again. Only this port's bit is written (8 for port 3), so what other ports have
            // pending stays visible.
            KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_IS, 1u << p);
        }
    }
    return 1;
}

// Works in passes over all ports, not port by port, so that every COMRESET is held during the same
// millisecond and the links come up side by side. Identification waits until each port has been
// through its presence check.
uint32_t KX_HW_ICH6_BringUpPorts(KX_HW_ICH6_CONTROLLER* ctrl)
{
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
            continue;
        }
        KX_HW_ICH6_StopAHCI(ctrl, p);
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL,
                             (KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSCTL) & ~0xFu) | 1);
    }
    // COMRESET must be held at least 1 ms (AHCI 1.3 section 10.4.2).
    StorPortStallExecution(1000);
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
            continue;
        }
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        port->PortFlags |= KX_ICH6_PORT_NEW_DEVICE;
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL, KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSCTL) & ~1u);
    }
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
            ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
            continue;
        }
        if (KX_HW_ICH6_CheckPortPresence(ctrl, p)) {
            KX_HW_ICH6_InitAndSpinup(ctrl, p);
        } else {
            ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
        }
    }
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
            continue;
        }
        // The state is looked at again here, not carried over, because the steps above can have
        // changed it. An empty port loses its device flags before the restart, so RestartPort
        // leaves its engines off.
        if (ctrl->PortState[p] == KX_ICH6_PORT_EMPTY) {
            ctrl->Port[p].PortFlags &= ~(KX_ICH6_PORT_NEW_DEVICE | KX_ICH6_PORT_LINK_UP);
            KX_HW_ICH6_RestartPort(ctrl, p);
        } else if (ctrl->PortState[p] == KX_ICH6_PORT_IDENTIFY) {
            KX_HW_ICH6_IdentifyDevice(ctrl, p);
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// Reconnect, re-identify and restart

void KX_HW_ICH6_ReconnectAndReInitPort(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    ctrl->PortState[p] = KX_ICH6_PORT_INIT;
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    // Every port register access goes through Regs, so this precedes the first one. The offset is
    // in bytes and is divided down to words: AHCI puts port 2 at byte 0x200, which is word 0x80.
    port->Regs = ctrl->Hba + (KX_AHCI_PORT_BASE + KX_AHCI_PORT_STRIDE * p) / 4;
    if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
        return;
    }
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    if (cmd == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ReconnectAndReInitPort", __LINE__);
        return;
    }
    bool stoppedCleanly = false;
    // Engines still running, possibly left so by whoever used the port before, need the full
    // ResetPort. An idle port skips it and gets its COMRESET from HardReset below.
    if (cmd & (KX_AHCI_CMD_CR | KX_AHCI_CMD_FR)) {
        const uint32_t result = KX_HW_ICH6_ResetPort(ctrl, p);
        if (result == 4) {
            KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ReconnectAndReInitPort", __LINE__);
            return;
        }
        stoppedCleanly = true;
    }
    const uint32_t serr = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSERR);
    if (serr == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ReconnectAndReInitPort", __LINE__);
        return;
    }
    // Link errors send the port through HardReset even after a good ResetPort, because the speed
    // limit written here takes effect only when the link is negotiated anew. ComReset keeps that
    // limit, as it changes only the low four bits.
    bool linkErrors = false;
    if (serr & KX_AHCI_SERR_LINK_ERRORS) {
        // A marginal link is tried again at 1.5 Gb/s.
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL, 0x10);
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSERR, serr & KX_AHCI_SERR_LINK_ERRORS);
        linkErrors = true;
    }
    if (stoppedCleanly && !linkErrors) {
        KX_HW_ICH6_InitAndSpinup(ctrl, p);
    } else if (KX_HW_ICH6_HardReset(ctrl, p)) {
        KX_HW_ICH6_InitAndSpinup(ctrl, p);
    } else {
        KX_HW_ICH6_StopAHCI(ctrl, p);
        // No device answered, so COMRESET is driven and left on, with a countdown started for the
        // port. The state is written after the calls above because a kill inside them sets it to
        // empty.
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSCTL,
                             (KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSCTL) & ~0xFu) | 1);
        ctrl->PortState[p] = KX_ICH6_PORT_COMRESET_HELD;
        ctrl->PortCountdown[p] = 16;
    }
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
}

void KX_HW_ICH6_ReinitPortFlush(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    KX_HW_ICH6_IdentifyDevice(ctrl, p);
    if (ctrl->PortState[p] == KX_ICH6_PORT_OTHER_DRIVE) {
        return;
    }
    // Anything short of ready counts as empty, and this is settled before the flush so that the
    // queue is handled against the final state.
    if (ctrl->PortState[p] != KX_ICH6_PORT_READY) {
        ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
    }
    KX_FlushCommandQueue(ctrl, p, 1, ctrl->SlotCount);
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
}

// Answers waiting start requests: the next one completes if the port has a usable state and its
// command engine runs or can be started; otherwise the queue is failed with an I/O error. The
// deferred completions run on every path.
void KX_HW_ICH6_StartAHCI(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    const uint32_t state = ctrl->PortState[p];
    if (state == KX_ICH6_PORT_OTHER_DRIVE || state == KX_ICH6_PORT_READY) {
        const uint32_t cmd = KX_HW_ICH6_ReadPort(&ctrl->Port[p], KX_AHCI_PxCMD);
        if (cmd == KX_AHCI_ALL_ONES) {
            KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_StartAHCI", __LINE__);
            KX_HW_ICH6_FlushStartQueue(ctrl, p, KX_STATUS_IO_ERROR);
        } else if (cmd & KX_AHCI_CMD_ST) {
            KX_CompleteNextStart(ctrl, p);
        } else if (KX_HW_ICH6_RestartAHCI(ctrl, p)) {
            KX_CompleteNextStart(ctrl, p);
        } else {
            KX_HW_ICH6_FlushStartQueue(ctrl, p, KX_STATUS_IO_ERROR);
        }
    } else {
        KX_HW_ICH6_FlushStartQueue(ctrl, p, KX_STATUS_IO_ERROR);
    }
    KX_RunDeferredIocs();
}

// ---------------------------------------------------------------------------------------
// Kills

static void KX_HW_ICH6_ForgetPortCommands(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    // Clears only the driver's own records and completes nothing, so the commands must have been
    // flushed before; otherwise they would be lost without an answer.
    ctrl->PortNcqIssued[p] = 0;
    ctrl->Port[p].Issued = 0;
    ctrl->Port[p].OrderedCount = 0;
    ctrl->Port[p].OrderedActive = 0;
    ctrl->Port[p].AloneCount = 0;
}

// The port removal a kill runs masks the port's interrupts, which reads GHC again: a kill in
// progress must not start another.
static uint32_t KX_HW_ICH6_GlobalKillRunning;

void KX_HW_ICH6_GlobalPciError(KX_HW_ICH6_CONTROLLER* ctrl, const char* name, uint32_t line)
{
    if (KX_HW_ICH6_GlobalKillRunning != 0) {
        return;
    }
    KX_HW_ICH6_GlobalKillRunning = 1;
    DbgPrintEx(0, 2, "%s: Ctlr %d - GLOBAL PCI ERROR DETECTED AT LINE %d - KILL ALL PORTS!\n", name,
               KX_HW_ICH6_ControllerIndex(ctrl), line);
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        // The port is marked empty before the flush and the removal, so code reached from either
        // finds it already gone. The command records are cleared last, once nothing needs them.
        ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
        // The port removal fails what waits in the start queue; what is in flight is ours.
        KX_FlushCommandQueue(ctrl, p, 0, ctrl->SlotCount);
        KX_HotPlugPortRemoved(ctrl, p);
        KX_HW_ICH6_ForgetPortCommands(ctrl, p);
    }
    KX_HW_ICH6_GlobalKillRunning = 0;
}

void KX_HW_ICH6_FatalPortError(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, const char* name,
                               uint32_t line)
{
    DbgPrintEx(0, 2, "%s: Ctlr %d/Port %d - FATAL ERROR DETECTED AT LINE %d - KILL PORT!\n", name,
               KX_HW_ICH6_ControllerIndex(ctrl), p, line);
    // ReadLiveCommand reports ports that failed the implemented test, so the number can lie beyond
    // the arrays; such a port is logged and nothing more.
    if (p >= KX_HW_ICH6_MAX_PORTS) {
        return;
    }
    ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
    KX_FlushCommandQueue(ctrl, p, 0, ctrl->SlotCount);
    KX_HotPlugPortRemoved(ctrl, p);
    KX_HW_ICH6_ForgetPortCommands(ctrl, p);
    // Ends by enabling the port's interrupts, which reads GHC: if that is all ones too, the whole
    // HBA is gone and the port kill grows into GlobalPciError.
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
}
