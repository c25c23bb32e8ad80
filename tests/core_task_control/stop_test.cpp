// Stopping, pausing and ending tasks: what each request sets and whom it makes wait, the
// chain released together, the end of a task that does not run (its event first, the lock
// taken and given back), and the scan pause.
#include <gtest/gtest.h>

#include "io_fixture.h"
#include "kx_config_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

using iotest::ArrayShape;

// Fixture whose tests play both sides: they send stop requests and then act as the engine by
// releasing whatever is parked in ShutdownIoc. A test that calls Running must call Unlink before
// End, and must first take its waiters off the device, because End frees their IOCs.
class Stop : public iotest::IoTest {
  protected:
    // Pairs a request with the number of times it was called back, so a test can tell "still
    // waiting" (0) from "released once" (1) and from a double release.
    struct Waiter {
        KX_IOC* ioc;
        uint32_t calls = 0;
    };

    // Held by pointer because each IOC stores its waiter's address in pOperationRecord; growing
    // the vector must not move the waiters.
    std::vector<std::unique_ptr<Waiter>> waiters;
    // Only the latest Running call is remembered here and in partner, so Unlink has to come before
    // the next Running or the earlier pair is lost.
    KX_TRANSFORM_STRUCT* transform = nullptr;
    KX_CORE_LOGICAL_DEVICE* partner = nullptr;

    Waiter* NewWaiter(uint16_t handle, uint32_t flags3 = 0)
    {
        auto w = std::make_unique<Waiter>();
        w->ioc = fx.GetIoc();
        w->ioc->Device = handle;
        w->ioc->DeviceKey = {handle, 0};
        w->ioc->Flags3 = flags3;
        w->ioc->pOperationRecord = w.get();
        // The lambda captures nothing and finds its waiter through pOperationRecord, which
        // therefore has to be set before the IOC is handed over.
        w->ioc->Callback = [](KX_IOC* i) { static_cast<Waiter*>(i->pOperationRecord)->calls += 1; };
        waiters.push_back(std::move(w));
        return waiters.back().get();
    }

    // A task that runs: a partner of the given geometry, a transform structure, the running
    // marks.
    KX_CORE_LOGICAL_DEVICE* Running(uint32_t kind, uint32_t partnerMembers, uint16_t handle = 3)
    {
        // An array the test already made under this handle is reused, so its device pointer stays
        // valid. Otherwise the handle also spreads the third argument: 3 gives 30, 4 gives 40.
        KX_CORE_LOGICAL_DEVICE* device =
            KX_LogicalDevices[handle] != nullptr
                ? KX_LogicalDevices[handle]
                : MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, handle, uint16_t(10 * handle));
        partner = KX_AllocLogicalDevice(1, partnerMembers, 1, 0);
        // The array has two mirrored members, so partnerMembers 2 gives a partner of the same
        // shape, while 3 gives a parity partner and thus a different geometry.
        partner->base_type = partnerMembers > 2 ? KX_LEVEL_PARITY : KX_LEVEL_MIRROR;
        partner->first_count = 1;
        partner->second_count = partnerMembers;
        partner->Id = device->Id;
        transform = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(sizeof(KX_TRANSFORM_STRUCT)));
        std::memset(static_cast<void*>(transform), 0, sizeof(KX_TRANSFORM_STRUCT));
        device->Partner = partner;
        device->TransformStruct = transform;
        device->TaskKind = kind;
        device->TaskStatus = KX_TASK_STATUS_RUNNING;
        // Set apart from TaskStatus because tests change Activity alone: clearing it leaves a task
        // that exists but does not run.
        device->Activity = KX_TASK_STATUS_RUNNING;
        return device;
    }

    // Takes the task off the device before freeing its structures, so the device never points at
    // freed memory. TaskControl and TaskStatus keep their values; a test that goes on with the
    // device resets what it needs.
    void Unlink(KX_CORE_LOGICAL_DEVICE* device)
    {
        device->Partner = nullptr;
        device->TransformStruct = nullptr;
        device->Activity = 0;
        device->TaskKind = 0;
        if (partner != nullptr) {
            KX_FreeLogicalDeviceInstance(partner);
            partner = nullptr;
        }
        if (transform != nullptr) {
            KX_FREE(transform);
            transform = nullptr;
        }
    }

    void End()
    {
        // Callbacks still queued use the waiters and their IOCs, so they have to run before either
        // is freed.
        RunUntilIdle();
        for (auto& w : waiters) {
            KX_FreeIoc(w->ioc);
        }
        waiters.clear();
        // These globals outlive the fixture and would change how the next test's requests behave.
        KX_CoreStopped = 0;
        KX_AllTasksShutdown = 0;
        Finish();
    }
};

TEST_F(Stop, ShutdownWaitsOnlyForWhatRuns)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    Waiter* none = NewWaiter(9);
    KX_ShutdownLogicalDeviceTask(none->ioc, 0);
    RunUntilIdle();
    EXPECT_EQ(none->calls, 1u);
    EXPECT_EQ(none->ioc->Status, KX_STATUS_NO_DEVICE);

    Waiter* idle = NewWaiter(3);
    KX_ShutdownLogicalDeviceTask(idle->ioc, 0);
    RunUntilIdle();
    EXPECT_EQ(idle->calls, 1u) << "nothing runs: called back at once";
    EXPECT_EQ(idle->ioc->Status, KX_STATUS_SUCCESS);
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u) << "no new scan pass";

    // A scan step runs on a device without a task: the request waits for it.
    device->Activity = KX_TASK_STATUS_SCANNING;
    // An arbitrary tick count that can be recognised when it turns up in StartTick.
    KX_Ticks = 77;
    Waiter* scan = NewWaiter(3);
    KX_ShutdownLogicalDeviceTask(scan->ioc, 0);
    RunUntilIdle();
    EXPECT_EQ(scan->calls, 0u);
    EXPECT_EQ(device->ShutdownIoc, scan->ioc);
    EXPECT_EQ(scan->ioc->StartTick, 77u) << "for the time-out check";
    // Detached before the release, as otherwise the device would keep pointing at an IOC that End
    // frees.
    device->ShutdownIoc = nullptr;
    KX_ScheduleCallbackShutdownIoc(scan->ioc);
    device->Activity = 0;
    End();
}

TEST_F(Stop, ASecondShutdownJoinsTheChainAndBothGoTogether)
{
    KX_CORE_LOGICAL_DEVICE* device = Running(KX_TASK_CHECK, 2);
    Waiter* first = NewWaiter(3);
    Waiter* second = NewWaiter(3);
    KX_ShutdownLogicalDeviceTask(first->ioc, 1);
    // Compared with the whole constant rather than with zero, so that a partly set mask fails.
    EXPECT_EQ(device->TaskControl & KX_TASK_CONTROL_SHUTDOWN_KEEP_LOG,
              KX_TASK_CONTROL_SHUTDOWN_KEEP_LOG);
    KX_ShutdownLogicalDeviceTask(second->ioc, 0);
    RunUntilIdle();
    EXPECT_EQ(first->calls + second->calls, 0u) << "the task stops at its next safe point";
    ASSERT_EQ(device->ShutdownIoc, first->ioc);
    EXPECT_EQ(first->ioc->pWaitNext, second->ioc);
    // The engine releases the chain: both are called back.
    KX_IOC* chain = device->ShutdownIoc;
    device->ShutdownIoc = nullptr;
    // Only the head is passed; the second request is reached through pWaitNext.
    KX_ScheduleCallbackShutdownIoc(chain);
    RunUntilIdle();
    EXPECT_EQ(first->calls, 1u);
    EXPECT_EQ(second->calls, 1u);

    // A stopped core does not wait for a task sleeping in its pacing delay.
    device->TaskControl = 0;
    KX_CoreStopped = 1;
    transform->PaceState = KX_PACE_DELAYED;
    Waiter* stopped = NewWaiter(3);
    KX_ShutdownLogicalDeviceTask(stopped->ioc, 0);
    RunUntilIdle();
    EXPECT_EQ(stopped->calls, 1u);
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_IN_DELAY, 0u);
    EXPECT_EQ(device->TaskControl & KX_TASK_CONTROL_SHUTDOWN, 0u);
    Unlink(device);
    End();
}

// A running Copy is removed; a Transform onto a different geometry is paused; one that waits
// is called back by the engine, not now.
TEST_F(Stop, StopRemovesOrPausesARunningTask)
{
    struct Case {
        uint32_t kind;
        uint32_t partnerMembers;
        uint32_t flag;
    };
    // Geometry matters only for the Transform: Copy also gets a three-member partner, yet it is
    // removed and not paused.
    const Case cases[] = {
        {KX_TASK_COPY, 3, KX_TASK_CONTROL_REMOVE},
        {KX_TASK_TRANSFORM, 3, KX_TASK_CONTROL_PAUSE},
        {KX_TASK_CHECK, 2, KX_TASK_CONTROL_REMOVE},
    };
    // Each case gets a handle of its own (3, 4, 5), hence a fresh array with no marks from the
    // case before.
    uint16_t handle = 3;
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device = Running(c.kind, c.partnerMembers, handle);
        // Without the parent-lock flag the request is called back at once, although the task is
        // still marked running.
        Waiter* now = NewWaiter(handle);
        KX_StopTask(now->ioc);
        RunUntilIdle();
        EXPECT_EQ(now->calls, 1u);
        EXPECT_EQ(now->ioc->Status, KX_STATUS_SUCCESS);
        EXPECT_EQ(device->TaskControl & (KX_TASK_CONTROL_REMOVE | KX_TASK_CONTROL_PAUSE), c.flag)
            << std::hex << c.kind;
        // Drops the flag of the first stop so that the second one is judged by itself.
        device->TaskControl = 0;
        // A saved Restore is dropped together with a removed task but kept by a pause, so
        // RESTORE_REMOVED is expected for Copy and Check and not for Transform.
        device->SavedTaskKind = KX_TASK_RESTORE;
        Waiter* waits = NewWaiter(handle, KX_IOC_FLAG3_UNDER_PARENT_LOCK);
        KX_StopTask(waits->ioc);
        RunUntilIdle();
        EXPECT_EQ(waits->calls, 0u);
        EXPECT_EQ(device->ShutdownIoc, waits->ioc);
        EXPECT_EQ((device->TaskControl & KX_TASK_CONTROL_RESTORE_REMOVED) != 0,
                  c.flag == KX_TASK_CONTROL_REMOVE);
        device->ShutdownIoc = nullptr;
        KX_ScheduleCallbackShutdownIoc(waits->ioc);
        device->TaskControl = 0;
        device->SavedTaskKind = 0;
        Unlink(device);
        handle += 1;
    }
    End();
}

TEST_F(Stop, AStopWithoutAnyTaskFailsAndAHaltedTransformStays)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    Waiter* nothing = NewWaiter(3);
    KX_StopTask(nothing->ioc);
    RunUntilIdle();
    EXPECT_EQ(nothing->ioc->Status, KX_STATUS_ERROR);
    Waiter* missing = NewWaiter(0x8009);
    KX_StopTask(missing->ioc);
    RunUntilIdle();
    EXPECT_EQ(missing->ioc->Status, KX_STATUS_NO_DEVICE);

    // Handle 3 already has an array, so the Transform is put on that same device.
    Running(KX_TASK_TRANSFORM, 3);
    device->Activity = 0; // paused: neither the task IOC nor a scan runs
    Waiter* halted = NewWaiter(3);
    KX_StopTask(halted->ioc);
    RunUntilIdle();
    EXPECT_EQ(halted->ioc->Status, KX_STATUS_ERROR) << "half-moved data cannot be dropped";
    EXPECT_EQ(device->TaskKind, KX_TASK_TRANSFORM);
    Unlink(device);
    End();
}

// A Create whose task does not run is ended at once: the removal event comes before the end
// is carried out, the end runs under the configuration write lock and gives it back, and the
// device keeps serving I/O without its task.
TEST_F(Stop, AStoppedTaskThatDoesNotRunIsEndedUnderTheLock)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->TaskKind = KX_TASK_CREATE;
    device->TaskStatus = KX_TASK_STATUS_PAUSED;
    Waiter* stop = NewWaiter(3);
    KX_StopTask(stop->ioc);
    // Checked before RunUntilIdle: the event is already there when KX_StopTask returns, while the
    // end itself is still to be carried out.
    ASSERT_FALSE(fx.events.empty());
    EXPECT_EQ(fx.events.back().code, KX_EVENT_TASK_REMOVED_CREATE);
    EXPECT_EQ(fx.events.back().arguments[0], 3u);
    RunUntilIdle();
    EXPECT_EQ(stop->calls, 1u);
    EXPECT_EQ(stop->ioc->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(device->TaskKind, KX_TASK_NOT_ACTIVE);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << "the lock was given back";
    EXPECT_EQ(KX_RouteTable[3].StartIo, KX_StartGenericIo);
    iotest::HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    End();
}

TEST_F(Stop, ScanPauseIsClearedExceptBetweenAShutdownAndTheRestart)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* b = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 4, 20);
    a->TaskControl |= KX_TASK_CONTROL_SCAN_PAUSED;
    b->TaskControl |= KX_TASK_CONTROL_SCAN_PAUSED;
    KX_AllTasksShutdown = 1;
    KX_ResumeBasAll();
    // The two control words are ANDed with the flag, so the result is nonzero only if both devices
    // are still paused.
    EXPECT_NE(a->TaskControl & b->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u);
    // The call for a single device clears the pause even while KX_AllTasksShutdown is set; only
    // the call for all devices holds back.
    KX_ResumeBas(3);
    EXPECT_EQ(a->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u);
    EXPECT_NE(b->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u);
    // No array was made under handle 200; the call has to return without touching anything.
    KX_ResumeBas(200);
    KX_AllTasksShutdown = 0;
    KX_ResumeBasAll();
    EXPECT_EQ(b->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED, 0u);
    End();
}

} // namespace
