// Shared interrupt dispatch: the ISR only decides whether an interrupt is claimed and masks
// every controller; the completions of all controllers run later in one place (the primary's
// controller DPC), and every controller is unmasked again when they are through.
#include "cmn/kx_hw_cmn_internal.h"
#include "kx_miniport_services.h"
#include "ntkernel.h"

uint32_t KX_HW_InterruptsMasked;
uint32_t KX_HW_InterruptPending;
uint32_t KX_HW_SpuriousCount;
uint32_t KX_HW_SpuriousRecoveries;
uint32_t KX_HW_InterruptClaimedCount;
uint32_t KX_HW_InterruptUnclaimedCount;
uint8_t KX_HW_InlineInterrupts;

namespace {

constexpr uint32_t kVendorIntel = 0x8086;
constexpr uint32_t kSpuriousLimit = 10;
// A controller that keeps reporting an interrupt (a stuck line, registers reading all ones
// after a surprise removal) must not hold the completion pass for ever.
constexpr uint32_t kProcessRounds = 64;

void KX_HW_MaskOne(KX_HW_CommonCtrlInfo* c)
{
    if (KX_HW_IsSata(c)) {
        c->Family.DisableInterrupts(c->PrivateArea, -1);
        return;
    }
    if (c->NvmeMasked == 0 && KX_HW_NvmeOps.WriteMask != nullptr) {
        KX_HW_NvmeOps.WriteMask(c->Adapter.NvmeController, 1);
        // The mask register write is ordered before the flag the other processors test.
        MemoryBarrier();
        c->NvmeMasked = 1;
    }
}

void KX_HW_UnmaskOne(KX_HW_CommonCtrlInfo* c)
{
    if (KX_HW_IsSata(c)) {
        c->Family.EnableInterrupts(c->PrivateArea, -1);
        return;
    }
    if (c->NvmeMasked != 0 && KX_HW_NvmeOps.WriteMask != nullptr) {
        KX_HW_NvmeOps.WriteMask(c->Adapter.NvmeController, 0);
        MemoryBarrier();
        c->NvmeMasked = 0;
    }
}

// Caller holds the table lock.
void KX_HW_MaskAllLocked(uint32_t exceptSlot)
{
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (i != exceptSlot && KX_HW_IsStarted(c)) {
            KX_HW_MaskOne(c);
        }
    }
}

void KX_HW_UnmaskAllLocked(void)
{
    // Cleared first: a family that enables its line keeps it off while the layer holds the
    // interrupts masked (KX_HW_InterruptsMasked), and this is the unmask.
    KX_HW_InterruptsMasked = 0;
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (KX_HW_IsStarted(c)) {
            KX_HW_UnmaskOne(c);
        }
    }
}

bool KX_HW_Claimed(void)
{
    KX_HW_InterruptClaimedCount += 1;
    return true;
}

bool KX_HW_Unclaimed(void)
{
    KX_HW_InterruptUnclaimedCount += 1;
    return false;
}

void KX_HW_UnmaskOwnSlot(void* context)
{
    KX_HW_CMN_UnmaskInterrupts(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
}

// Claimed by the primary: the controller DPC runs the completions, or they run now.
bool KX_HW_ClaimPrimary(KX_HW_CommonCtrlInfo* c)
{
    if (!KX_HW_IsStarted(c)) {
        return KX_HW_Unclaimed();
    }
    if (KX_DumpMode == 0 && KX_HW_InlineInterrupts == 0) {
        if (KX_IssueControllerDpc(c->Index)) {
            KX_HW_CMN_MaskInterrupts();
        }
    } else {
        KX_HW_CMN_MaskInterrupts();
        KX_HW_CMN_UnmaskInterrupts(c->Index);
    }
    return KX_HW_Claimed();
}

bool KX_HW_ClaimOther(KX_HW_CommonCtrlInfo* c)
{
    if (KX_SataVendorId == kVendorIntel) {
        if (KX_HW_InterruptPending != 0) {
            return KX_HW_Unclaimed();
        }
        uint32_t state = KX_LockControllers();
        KX_HW_MaskAllLocked(KX_HW_PrimaryIndex);
        KX_HW_InterruptPending = 1;
        KX_UnlockControllers(state);
        // The primary's routine sees the pending flag only when it shares this line. On a line
        // of its own the completions would wait for the 30 ms housekeeping pass: the primary's
        // controller DPC, which runs every controller's completions here, is queued now.
        if (KX_DumpMode == 0 && KX_HW_InlineInterrupts == 0 &&
            KX_HW_IsStarted(KX_HW_Controller(KX_HW_PrimaryIndex))) {
            KX_IssueControllerDpc(KX_HW_PrimaryIndex);
        }
        if (KX_CompleteParkedSrb(c->Adapter.DeviceExtension)) {
            return KX_HW_Claimed();
        }
        return KX_HW_Unclaimed();
    }
    if (!KX_HW_IsStarted(KX_HW_Controller(KX_HW_PrimaryIndex))) {
        return false;
    }
    if (KX_DumpMode == 0 && KX_HW_InlineInterrupts == 0) {
        if (KX_IssueControllerDpc(c->Index)) {
            KX_HW_CMN_MaskInterrupts();
        }
    } else {
        KX_HW_CMN_MaskInterrupts();
        KX_RunUnderInterruptLock(KX_HW_UnmaskOwnSlot,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(c->Index)));
    }
    return KX_HW_Claimed();
}

} // namespace

bool KX_HW_CMN_InterruptAll(KX_HW_CommonCtrlInfo* controller)
{
    if (KX_HW_InterruptsMasked != 0 || controller == nullptr) {
        return false;
    }
    bool primary = controller->Index == KX_HW_PrimaryIndex;
    bool claimed = primary && KX_HW_InterruptPending != 0;
    if (!claimed) {
        uint32_t first = primary ? 0 : controller->Index;
        uint32_t last = primary ? KX_HW_ControllerCount : controller->Index + 1;
        uint32_t answers = 0;
        for (uint32_t i = first; i < last && i < KX_HW_MAX_CONTROLLERS; ++i) {
            KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
            if (!KX_HW_IsStarted(c) || !KX_HW_IsSata(c)) {
                continue;
            }
            if (c->Family.IsOurInterrupt(c->PrivateArea, answers) != 0) {
                answers += 1;
                claimed = true;
                break;
            }
        }
    }
    if (claimed) {
        KX_HW_SpuriousCount = 0;
        return primary ? KX_HW_ClaimPrimary(controller) : KX_HW_ClaimOther(controller);
    }

    KX_HW_CommonCtrlInfo* p = KX_HW_Controller(KX_HW_PrimaryIndex);
    if (KX_HW_IsStarted(p) && KX_HW_IsSata(p) && p->Family.IsOurInterrupt(p->PrivateArea, 0) == 1) {
        KX_HW_SpuriousCount += 1;
    }
    if (KX_HW_SpuriousCount <= kSpuriousLimit) {
        return KX_HW_Unclaimed();
    }
    // A storm no controller in range claims: hand everything to the housekeeping pass.
    KX_HW_SpuriousRecoveries += 1;
    uint32_t state = KX_LockControllers();
    KX_HW_MaskAllLocked(KX_HW_MAX_CONTROLLERS);
    KX_HW_InterruptPending = 1;
    KX_UnlockControllers(state);
    KX_HW_SpuriousCount = 0;
    return KX_HW_Claimed();
}

void KX_HW_CMN_MaskInterrupts(void)
{
    uint32_t state = KX_LockControllers();
    KX_HW_InterruptsMasked = 1;
    KX_HW_MaskAllLocked(KX_HW_MAX_CONTROLLERS);
    KX_HW_InterruptPending = 0;
    KX_UnlockControllers(state);
}

void KX_HW_CMN_UnmaskInterrupts(uint32_t slot)
{
    uint32_t state = KX_LockControllers();
    for (uint32_t round = 0;; ++round) {
        if (round != 0) {
            KX_HW_InterruptsMasked = 1;
            KX_HW_MaskAllLocked(KX_HW_MAX_CONTROLLERS);
            KX_HW_InterruptPending = 0;
        }
        KX_UnlockControllers(state);
        KX_HW_CMN_RunCompletions(KX_SataVendorId == kVendorIntel ? 0xFFFF : slot);
        state = KX_LockControllers();
        if (KX_HW_InterruptsMasked != 0) {
            KX_HW_UnmaskAllLocked();
            KX_HW_InterruptsMasked = 0;
        }
        if (KX_HW_InterruptPending == 0) {
            break;
        }
    }
    KX_UnlockControllers(state);
}

void KX_HW_CMN_SetInterruptsAll(uint32_t flag, KX_HW_CommonCtrlInfo* controller)
{
    if (flag == 0) {
        if (KX_HW_IsSata(controller)) {
            controller->Family.EnableInterrupts(controller->PrivateArea, -1);
        }
        return;
    }
    uint32_t state = KX_LockControllers();
    KX_HW_UnmaskAllLocked();
    KX_UnlockControllers(state);
}

void KX_HW_CMN_RunCompletions(uint32_t slot)
{
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        if (slot != 0xFFFF && slot != i) {
            continue;
        }
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (!KX_HW_IsStarted(c) || !KX_HW_IsSata(c)) {
            continue;
        }
        for (uint32_t round = 0; round < kProcessRounds; ++round) {
            c->Family.ProcessInterrupt(c->PrivateArea);
            if (c->Family.IsOurInterrupt(c->PrivateArea, 0) == 0) {
                break;
            }
        }
    }
    KX_RunDeferredIocs();
}

void KX_HW_CMN_ResetInterruptState(void)
{
    KX_HW_InterruptsMasked = 0;
    KX_HW_InterruptPending = 0;
    KX_HW_SpuriousCount = 0;
    KX_HW_SpuriousRecoveries = 0;
    KX_HW_InterruptClaimedCount = 0;
    KX_HW_InterruptUnclaimedCount = 0;
    KX_HW_InlineInterrupts = 0;
}
