// Hot plug: the rescan sequencing on the virtual clock, a surprise removal under I/O and a
// controller deleted with requests outstanding, and drive attention.
#include <set>

#include "cmn/kx_hw_cmn_internal.h"
#include "hw_cmn_fixture.h"
#include "io_doubles.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"

namespace hwtest {
namespace {

using Pause = kxtest::ServiceDoubles::PauseCall;

class HotPlug : public HwFixture {
  protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        // The core's entry serves the rescan command only once it has started.
        KX_InitDone = 1;
        KX_CoreRunning = 1;
        AddHba(0xA256, 3, 0x111, 2);
        DiscoverAll();
        KX_GlobalDeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(&hbas[0]->common);
    }
    void TearDown() override
    {
        if (holder != nullptr) {
            KX_ReleaseConfigWriteLock(holder, __LINE__);
            KX_FreeIoc(holder);
            core->Drain();
        }
        KX_GlobalDeviceExtension = nullptr;
        KX_InitDone = 0;
        KX_CoreRunning = 0;
        HwFixture::TearDown();
    }
    // The rescan command goes through the core's real management path. A test holds the
    // configuration write lock, as a configuration change under way would, so that a rescan
    // the command started stays in flight until Finish lets it through.
    void HoldConfigLock()
    {
        holder = core->GetIoc();
        holder->Callback = +[](KX_IOC*) {};
        KX_GetConfigWriteLock(holder, 1);
        core->Drain();
    }
    uint32_t RescansAsked()
    {
        uint32_t n = 0;
        for (auto& e : core->events) {
            n += e.code == 1012 ? 1 : 0;
        }
        return n;
    }
    // Runs the deferred list: true when the core received one more rescan command.
    bool TakeRescan()
    {
        if (holder == nullptr) {
            HoldConfigLock();
        }
        uint32_t before = RescansAsked();
        KX_RunDeferredIocs();
        core->Drain();
        return RescansAsked() == before + 1;
    }
    size_t Resumes()
    {
        size_t n = 0;
        for (auto& c : kxtest::doubles.pauseCalls) {
            n += c.kind == Pause::ResumeAdapter ? 1 : 0;
        }
        return n;
    }
    // The configuration change ends; the rescan runs and its command completes to the layer
    // (which may then wait for rebuilds before it counts the rescan as done).
    void Finish(bool waitsForRebuild = false)
    {
        KX_PauseHeld = 1;
        KX_ReleaseConfigWriteLock(holder, __LINE__);
        KX_FreeIoc(holder);
        holder = nullptr;
        core->Drain();
        if (!waitsForRebuild) {
            EXPECT_EQ(KX_HotPlugRescanInFlight, 0u) << "the rescan command has completed";
        }
    }
    KX_IOC* holder = nullptr;
};

TEST_F(HotPlug, AnArrivalWaitsForItsDelayThenOneRescanAndTheResume)
{
    KX_HotPlugRescanWanted = 1;
    KX_HotPlugArrivalPending = 1;
    KX_HotPlugDelayArmed = 1;
    KX_HotPlugQueueConfig();
    EXPECT_FALSE(TakeRescan()) << "the arrival delay has not run out";

    KX_IOC* step = core->GetIoc();
    step->Callback = KX_HotPlugStep;
    KX_DelayIoc(step, 1500);
    core->AdvanceMs(1499);
    EXPECT_FALSE(TakeRescan());
    core->AdvanceMs(1);
    // The core took it as a rescan command of interface 2.1 (it posts the rescan event).
    ASSERT_TRUE(TakeRescan());
    EXPECT_EQ(KX_HotPlugRescanInFlight, 1u);
    EXPECT_EQ(kxtest::doubles.pauseCalls.at(0).kind, Pause::PauseAdapter);
    EXPECT_EQ(Resumes(), 0u);
    Finish();
    EXPECT_EQ(Resumes(), 1u);
    EXPECT_EQ(KX_HotPlugArrivalPending + KX_HotPlugDelayArmed + KX_HotPlugDelayElapsed, 0u);
}

TEST_F(HotPlug, TwoArrivalsGiveTwoRescansAndOneResumeAfterTheSecond)
{
    KX_HotPlugRescanWanted = 1;
    KX_HotPlugQueueConfig();
    ASSERT_TRUE(TakeRescan());
    KX_HotPlugRescanWanted = 1; // the second event arrives during the flight
    KX_HotPlugQueueConfig();
    EXPECT_FALSE(TakeRescan()) << "one rescan in flight at a time";
    Finish();
    EXPECT_EQ(Resumes(), 0u) << "the adapter stays paused for the next rescan";
    KX_HotPlugQueueConfig();
    ASSERT_TRUE(TakeRescan());
    Finish();
    EXPECT_EQ(Resumes(), 1u);
}

TEST_F(HotPlug, TheRescanWaitsWhileTheCacheHasFewFreeOrCleanBuffers)
{
    uint32_t free = KX_FreeBufferCount;
    KX_FreeBufferCount = KX_BufferPoolSize / 2 - 1;
    KX_HotPlugRescanWanted = 1;
    KX_HotPlugQueueConfig();
    EXPECT_FALSE(TakeRescan());
    EXPECT_EQ(KX_HotPlugRescanWanted, 1u) << "the next tick tries again";
    KX_FreeBufferCount = free;
    KX_HotPlugQueueConfig();
    ASSERT_TRUE(TakeRescan());
    Finish();
}

TEST_F(HotPlug, AfterAnNvmeRemovalTheResumeWaitsForTheRebuildAtMostFiveSeconds)
{
    KX_CORE_LOGICAL_DEVICE* ld = KX_AllocLogicalDevice(1, 3, 1, 0);
    ASSERT_NE(ld, nullptr);
    ld->first_count = 1;
    ld->second_count = 3;
    ld->base_type = KX_LEVEL_PARITY;
    ld->State = KX_LD_STATE_CRITICAL;
    ld->ElementCount = 3;
    KX_SetRaidClass(ld);
    KX_Element(ld, 0, 0)->Flags |= KX_ELEMENT_OFFLINE;
    ld->TaskStatus = KX_TASK_STATUS_RUNNING;
    KX_RemovalArraysNoSpare[3] = ld;
    KX_NvmeRemovalPending = 1;
    KX_NvmeRemovalDrained = 1;
    KX_NvmeRemovalArraysHit = 1;
    KX_HotPlugRescanWanted = 1;
    uint64_t freeBefore = core->MallocPoolFreeBytes();
    KX_HotPlugQueueConfig();
    ASSERT_TRUE(TakeRescan());
    Finish(true);
    // The command's memory goes to another user meanwhile; the later runs of the completion
    // must not give it back again.
    void* other = KX_MALLOC(KX_HW_MGMT_PACKET_SIZE);
    ASSERT_NE(other, nullptr);
    // Five waits of 1000 ms; the completion runs again after each one.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Resumes(), 0u) << i;
        core->AdvanceMs(1000);
    }
    void* next = KX_MALLOC(KX_HW_MGMT_PACKET_SIZE);
    EXPECT_NE(next, other) << "the other user's block was freed under it";
    KX_FREE(next);
    KX_FREE(other);
    EXPECT_EQ(Resumes(), 1u);
    EXPECT_EQ(KX_NvmeRemovalPending + KX_NvmeRemovalArraysHit + KX_HotPlugWaitCount, 0u);
    EXPECT_EQ(KX_RemovalArraysNoSpare[3], nullptr);
    EXPECT_EQ(core->MallocPoolFreeBytes(), freeBefore) << "the command was given back once";
    KX_FreeLogicalDevice(ld);
}

TEST_F(HotPlug, ASurpriseRemovalUnderIoEndsEveryRequestOnceWithAnError)
{
    std::set<KX_IOC*> issued;
    for (int i = 0; i < 6; ++i) {
        KX_IOC* ioc = Io(2, i * 8, 8, KX_IOC_FLAG_WRITE);
        issued.insert(ioc);
        KX_HW_CMN_DeviceIO(ioc);
    }
    ASSERT_EQ(hbas[0]->inFlight[1].size(), 2u);
    KX_HotPlugPortRemoved(hbas[0]->priv, 1);
    EXPECT_EQ(done.size(), 4u) << "the parked requests end at once";
    EXPECT_EQ(KX_HotPlugRemovalPending, 1u);
    EXPECT_EQ(KX_HotPlugRescanWanted, 1u);
    EXPECT_EQ(hbas[0]->common.Drives[1].Present, 0u);
    // Deleting the controller ends the commands still in flight.
    KX_HW_CMN_DeleteController(&hbas[0]->common);
    ASSERT_EQ(done.size(), 6u);
    std::set<KX_IOC*> seen;
    for (auto& [ioc, status] : done) {
        EXPECT_NE(status, KX_STATUS_SUCCESS);
        EXPECT_TRUE(seen.insert(ioc).second) << "completed twice";
    }
    EXPECT_EQ(seen, issued);
    EXPECT_EQ(hbas[0]->common.State, KX_CTRL_ADDED);
    // Nothing reaches the deleted controller afterwards.
    done.clear();
    KX_HW_CMN_DeviceIO(Io(1, 0, 1, KX_IOC_FLAG_READ));
    EXPECT_EQ(done.at(0).second, KX_STATUS_DEVICE_OFFLINE);
    // A port number from the family is bounded.
    KX_HotPlugPortRemoved(hbas[0]->priv, 16);
}

// A controller gone from the bus is killed again at every register read of all ones, the
// rescan's own reads included. Its ports, once their drives are marked gone, ask for no further
// rescan and pause nothing: the rescan under way is the last one, and the adapter resumes.
TEST_F(HotPlug, AKilledPortKilledAgainAsksForNoFurtherRescan)
{
    KX_HotPlugPortRemoved(hbas[0]->priv, 1);
    ASSERT_EQ(KX_HotPlugRescanWanted, 1u);
    KX_HotPlugRescanWanted = 0;
    const size_t pausesBefore = kxtest::doubles.pauseCalls.size();
    // The kill of every port: the one already gone, one that holds no drive.
    KX_HotPlugPortRemoved(hbas[0]->priv, 1);
    KX_HotPlugPortRemoved(hbas[0]->priv, 2);
    EXPECT_EQ(KX_HotPlugRescanWanted, 0u);
    EXPECT_EQ(kxtest::doubles.pauseCalls.size(), pausesBefore);

    // The same during the rescan: it completes and the adapter resumes.
    KX_HotPlugRescanWanted = 1;
    KX_HotPlugQueueConfig();
    ASSERT_TRUE(TakeRescan());
    KX_HotPlugPortRemoved(hbas[0]->priv, 1);
    Finish();
    EXPECT_EQ(KX_HotPlugRescanWanted, 0u);
    EXPECT_EQ(Resumes(), 1u);
}

TEST_F(HotPlug, APowerCycleEndsOutstandingRequestsBeforeTheControllerIsReset)
{
    for (int i = 0; i < 3; ++i) {
        KX_HW_CMN_DeviceIO(Io(1, i * 8, 8, KX_IOC_FLAG_READ));
    }
    KX_HW_CMN_PowerCycleController(0);
    ASSERT_EQ(done.size(), 3u);
    for (auto& [ioc, status] : done) {
        EXPECT_EQ(status, KX_STATUS_IO_ERROR);
    }
    EXPECT_EQ(hbas[0]->reinitializes, 1u);
    EXPECT_EQ(hbas[0]->common.State, KX_CTRL_STARTED);
}

TEST_F(HotPlug, AttentionIsReportedEveryTimeAndPausesOnce)
{
    KX_ReportDriveAttention(&hbas[0]->capability2[0], 0, 0);
    KX_ReportDriveAttention(&hbas[0]->capability2[0], 0, 0);
    size_t pauses = 0;
    for (auto& c : kxtest::doubles.pauseCalls) {
        pauses += c.kind == Pause::PauseAdapter ? 1 : 0;
    }
    EXPECT_EQ(pauses, 1u);
    uint32_t events = 0;
    for (auto& e : core->events) {
        events += e.code == 1061 ? 1 : 0;
    }
    EXPECT_EQ(events, 2u);
    EXPECT_NE(hbas[0]->capability2[0] & KX_HW_CAP2_ATTENTION, 0u);
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(KX_HW_DeviceSlotTable[0].Drive->DriveState, KX_HW_DRIVE_ATTENTION);
    EXPECT_EQ(KX_HW_DeviceSlotCount, 2u) << "a drive needing attention keeps its row";
}

} // namespace
} // namespace hwtest
