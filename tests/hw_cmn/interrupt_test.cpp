// A shared interrupt line with two controllers: claims, masking while completions run, the
// spurious-interrupt guard, and the completion pass that restarts parked requests.
#include "cmn/kx_hw_cmn_internal.h"
#include "hw_cmn_fixture.h"

namespace hwtest {
namespace {

class Interrupts : public HwFixture {
  protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        AddHba(0xA256, 3, 0x111, 1);
        AddHba(0xA206, 4, 0x222, 1);
        DiscoverAll();
        primary = &hbas[0]->common;
        other = &hbas[1]->common;
    }
    KX_HW_CommonCtrlInfo* primary = nullptr;
    KX_HW_CommonCtrlInfo* other = nullptr;
};

TEST_F(Interrupts, ThePrimaryClaimsForEveryControllerAndItsDpcRunsThemAll)
{
    hbas[1]->interruptPending = true;
    EXPECT_TRUE(KX_HW_CMN_InterruptAll(primary));
    EXPECT_EQ(kxtest::hwDoubles.controllerDpcs, std::vector<uint32_t>{0});
    EXPECT_EQ(KX_HW_InterruptsMasked, 1u);
    EXPECT_TRUE(hbas[0]->masked && hbas[1]->masked) << "every controller masked";
    // Another interrupt while the completions wait is not ours.
    EXPECT_FALSE(KX_HW_CMN_InterruptAll(primary));

    KX_HW_CMN_UnmaskInterrupts(0);
    EXPECT_EQ(hbas[0]->processCalls, 1u);
    EXPECT_EQ(hbas[1]->processCalls, 1u) << "a vendor-0x8086 pass serves all controllers";
    EXPECT_EQ(KX_HW_InterruptsMasked, 0u);
    EXPECT_FALSE(hbas[0]->masked || hbas[1]->masked);
    EXPECT_EQ(KX_HW_InterruptClaimedCount, 1u);
    EXPECT_EQ(KX_HW_InterruptUnclaimedCount, 0u);
}

TEST_F(Interrupts, AnotherAdapterOnVendor8086HandsItsInterruptToThePrimary)
{
    hbas[1]->interruptPending = true;
    kxtest::hwDoubles.parkedSrbs = 1;
    EXPECT_TRUE(KX_HW_CMN_InterruptAll(other));
    EXPECT_EQ(KX_HW_InterruptPending, 1u);
    EXPECT_TRUE(hbas[1]->masked);
    EXPECT_EQ(kxtest::hwDoubles.parkedCompletions, 1u);
    // The primary's controller DPC is queued at once: on a line of its own the primary's ISR
    // never sees the pending flag, and the work would wait for the housekeeping pass.
    EXPECT_EQ(kxtest::hwDoubles.controllerDpcs, std::vector<uint32_t>{0});
    // Issuing it masks every controller (the double only records it); the DPC then runs every
    // controller's completions.
    KX_HW_CMN_MaskInterrupts();
    KX_HW_CMN_UnmaskInterrupts(0);
    EXPECT_EQ(hbas[1]->processCalls, 1u);
    EXPECT_EQ(KX_HW_InterruptPending, 0u);
    EXPECT_FALSE(hbas[1]->masked);
}

TEST_F(Interrupts, AnotherAdapterOnVendor8086QueuesNoDpcWhileThePrimaryIsStopped)
{
    primary->State = KX_CTRL_ADDED;
    hbas[1]->interruptPending = true;
    KX_HW_CMN_InterruptAll(other);
    EXPECT_TRUE(kxtest::hwDoubles.controllerDpcs.empty());
    EXPECT_EQ(KX_HW_InterruptPending, 1u) << "left to the housekeeping pass";
}

TEST_F(Interrupts, OnVendor1022EachAdapterServesItsOwnSlot)
{
    KX_SataVendorId = 0x1022;
    hbas[1]->interruptPending = true;
    EXPECT_TRUE(KX_HW_CMN_InterruptAll(other));
    EXPECT_EQ(kxtest::hwDoubles.controllerDpcs, std::vector<uint32_t>{1});
    KX_HW_CMN_UnmaskInterrupts(1);
    EXPECT_EQ(hbas[1]->processCalls, 1u);
    EXPECT_EQ(hbas[0]->processCalls, 0u);
}

TEST_F(Interrupts, TenSpuriousInterruptsMaskNothingAndTheEleventhMasksAll)
{
    // The primary shows an interrupt to the guard's probe only: the claim walk (its first
    // question each time) gets no, the probe (its second) gets yes.
    primary->Family.IsOurInterrupt = [](void* priv, uint32_t) -> uint32_t {
        FakeHba* hba = Fake(priv)->hba;
        hba->isOurCalls += 1;
        return hba->isOurCalls % 2 == 0 ? 1 : 0;
    };
    for (int i = 0; i < 10; ++i) {
        hbas[0]->isOurCalls = 0;
        EXPECT_FALSE(KX_HW_CMN_InterruptAll(primary)) << i;
    }
    EXPECT_EQ(KX_HW_SpuriousCount, 10u);
    EXPECT_FALSE(hbas[0]->masked || hbas[1]->masked);
    hbas[0]->isOurCalls = 0;
    EXPECT_TRUE(KX_HW_CMN_InterruptAll(primary));
    EXPECT_EQ(KX_HW_SpuriousRecoveries, 1u);
    EXPECT_EQ(KX_HW_InterruptPending, 1u);
    EXPECT_TRUE(hbas[0]->masked && hbas[1]->masked);
    EXPECT_EQ(KX_HW_SpuriousCount, 0u);
    EXPECT_EQ(KX_HW_InterruptUnclaimedCount, 10u);
    EXPECT_EQ(KX_HW_InterruptClaimedCount, 1u);
    // The housekeeping pass takes over: mask, process, unmask.
    KX_HW_CMN_MaskInterrupts();
    KX_HW_CMN_UnmaskInterrupts(0);
    EXPECT_FALSE(hbas[0]->masked || hbas[1]->masked);
}

TEST_F(Interrupts, AStuckInterruptDoesNotHoldTheCompletionPass)
{
    primary->Family.IsOurInterrupt = [](void*, uint32_t) -> uint32_t { return 1; };
    KX_HW_CMN_RunCompletions(0);
    EXPECT_EQ(hbas[0]->processCalls, 64u);
}

TEST_F(Interrupts, TheCompletionPassRestartsParkedRequestsAfterward)
{
    for (int i = 0; i < 3; ++i) {
        KX_HW_CMN_DeviceIO(Io(1, i * 8, 8, KX_IOC_FLAG_READ));
    }
    ASSERT_EQ(hbas[0]->inFlight[0].size(), 2u);
    // A completion inside the interrupt pass parks the restart on the deferred list, which
    // the pass drains when it is done.
    KX_IOC* first = hbas[0]->inFlight[0][0];
    hbas[0]->inFlight[0].erase(hbas[0]->inFlight[0].begin());
    first->Status = KX_STATUS_SUCCESS;
    first->Callback(first);
    KX_HW_START_QUEUE* q = &Fake(hbas[0]->priv)->header.StartQueue[0];
    KX_DeferIoc(KX_HW_CMN_StartQueueNext(q), KX_HW_CMN_DeviceIO);
    EXPECT_EQ(hbas[0]->inFlight[0].size(), 1u);
    KX_HW_CMN_RunCompletions(0xFFFF);
    EXPECT_EQ(hbas[0]->inFlight[0].size(), 2u);
    CompleteAll();
    EXPECT_EQ(done.size(), 3u);
}

KX_IOC* chained = nullptr;

TEST_F(Interrupts, WhatARoutineDefersDuringADrainRunsInTheSameDrain)
{
    KX_IOC* first = Io(1, 0, 1, KX_IOC_FLAG_READ);
    chained = Io(1, 8, 1, KX_IOC_FLAG_READ);
    KX_DeferIoc(first, [](KX_IOC* ioc) {
        KX_DeferIoc(chained, RecordDone);
        RecordDone(ioc);
    });
    KX_RunDeferredIocs();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].first, chained);
}

} // namespace
} // namespace hwtest
