// The periodic touched-map machine and the task time-outs: its pacing, one time-out a cycle,
// the clearing of one device (drained, flushed, bitmap cleared and rewritten, held requests
// released), what it passes over, and its dormancy after a STOP.
#include <gtest/gtest.h>

#include <cstring>

#include "io_fixture.h"
#include "kx_config_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_task_control.h"
#include "kx_task_services.h"
#include "kx_tunables.h"

namespace {

using iotest::ArrayShape;

uint32_t gCalls[4];

void CallOne(KX_IOC*)
{
    gCalls[0] += 1;
}

void CallTwo(KX_IOC*)
{
    gCalls[1] += 1;
}

class Touched : public iotest::IoTest {
  protected:
    Touched()
    {
        std::memset(gCalls, 0, sizeof(gCalls));
        KX_TouchedMapLoopCounter = 0;
        machine = fx.GetIoc();
    }

    KX_IOC* machine;

    KX_CORE_LOGICAL_DEVICE* WithBitmap(uint16_t handle)
    {
        KX_CORE_LOGICAL_DEVICE* device =
            MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, handle, uint16_t(10 * handle), 4096);
        KX_SetupLogicalBitmap(device, device->Capacity);
        device->BitmapRegionSectors = 64;
        return device;
    }

    // The periodic machine arms a wait after every stage: a stopped core lets the pending ones
    // end dormant, so that the fixture can come to rest.
    void End()
    {
        KX_CoreStopped = 1;
        RunUntilIdle();
        KX_CoreStopped = 0;
        KX_RescanActive = 0;
        KX_FreeIoc(machine);
        for (KX_CORE_LOGICAL_DEVICE* device : devices) {
            KX_FreeLogicalBitmap(device);
        }
        Finish();
    }
};

// The first body runs after one wait, later ones after 1201; the body clears a device whose
// bitmap has bits, and the bitmap on disk is cleared with it.
TEST_F(Touched, PacingAndTheClearingOfOneDevice)
{
    KX_CORE_LOGICAL_DEVICE* device = WithBitmap(3);
    KX_BitmapSetRange(device, 100, 1);
    KX_ClearTouchedMapsStart(machine);
    fx.Drain();
    ASSERT_EQ(fx.timerDelays.size(), 1u);
    EXPECT_EQ(fx.timerDelays[0], KX_TouchedMapDelay);
    fx.AdvanceMs(KX_TouchedMapDelay);
    fx.Drain();
    EXPECT_EQ(device->Bitmap[0] | device->Bitmap[1], 0) << "cleared after the first wait";
    EXPECT_EQ(fx.timerDelays.size(), 2u) << "and waiting again";
    EXPECT_EQ(KX_RouteTable[3].StartIo, KX_StartGenericIo) << "routes back after the drain";
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    // The bits come back with a write; the next body is 1201 waits later.
    KX_BitmapSetRange(device, 200, 1);
    const size_t waits = fx.timerDelays.size();
    for (uint32_t n = 0; n < 1200; ++n) {
        fx.AdvanceMs(KX_TouchedMapDelay);
        fx.Drain();
    }
    EXPECT_NE(device->Bitmap[0] | device->Bitmap[1] | device->Bitmap[2] | device->Bitmap[3], 0);
    fx.AdvanceMs(KX_TouchedMapDelay);
    fx.Drain();
    EXPECT_EQ(fx.timerDelays.size() - waits, 1201u);
    for (uint32_t n = 0; n < device->BitmapBytes; ++n) {
        ASSERT_EQ(device->Bitmap[n], 0) << n;
    }
    // After a STOP the machine ends its stage with 60 and is not scheduled again.
    KX_CoreStopped = 1;
    const size_t stopped = fx.timerDelays.size();
    fx.AdvanceMs(KX_TouchedMapDelay);
    fx.Drain();
    EXPECT_EQ(machine->Status, KX_STATUS_SHUTDOWN);
    EXPECT_EQ(fx.PendingTimers(), 0u);
    EXPECT_EQ(fx.timerDelays.size(), stopped);
    // The RESTART starts it again.
    KX_CoreStopped = 0;
    machine->Status = KX_STATUS_SUCCESS;
    KX_ClearTouchedMapsStart(machine);
    fx.Drain();
    EXPECT_EQ(fx.timerDelays.size(), stopped + 1);
    End();
}

// A clearing drains the device first: it waits for the writes in flight, holds new ones, and
// sends those once the bitmap is written.
TEST_F(Touched, ClearingWaitsForTheDrainAndReleasesWhatWasHeld)
{
    KX_CORE_LOGICAL_DEVICE* device = WithBitmap(3);
    for (uint32_t c = 0; c < 2; ++c) {
        Member(0, c).delayMs = 5;
    }
    KX_BitmapSetRange(device, 100, 1);
    iotest::HostRequest* inFlight = NewRequest(3, KX_IOC_FLAG_WRITE, 0, 8, 4096);
    Issue(inFlight);
    fx.Drain();
    machine->Callback = CallOne;
    KX_ClearTouchedMapOfDevice(machine);
    fx.Drain();
    EXPECT_EQ(gCalls[0], 0u);
    EXPECT_EQ(device->StartedIo, 1u) << "waits for the write in flight";
    iotest::HostRequest* held = NewRequest(3, KX_IOC_FLAG_WRITE, 16, 8, 4096);
    Issue(held);
    fx.Drain();
    EXPECT_EQ(device->HoldCount, 1u);
    RunUntilIdle();
    EXPECT_EQ(gCalls[0], 1u);
    EXPECT_EQ(inFlight->completions, 1u);
    EXPECT_EQ(held->completions, 1u);
    EXPECT_EQ(device->HoldCount, 0u);
    End();
}

// A device whose bitmap has no bit set, one whose task runs, a Copy and one with a Check
// Bitmap pending are passed over: no drain, no flush, no write.
TEST_F(Touched, DevicesThatCannotBeClearedArePassedOver)
{
    KX_CORE_LOGICAL_DEVICE* device = WithBitmap(3);
    struct Case {
        bool bits;
        uint32_t activity;
        uint32_t kind;
        uint32_t options;
    };
    const Case cases[] = {
        {false, 0, 0, 0},
        {true, KX_TASK_STATUS_RUNNING, 0, 0},
        {true, 0, KX_TASK_COPY, 0},
        {true, 0, 0, KX_OPTION_BITMAP_DIRTY},
    };
    for (const Case& c : cases) {
        std::memset(device->Bitmap, 0, device->BitmapBytes);
        if (c.bits) {
            KX_BitmapSetRange(device, 0, 1);
        }
        device->Activity = c.activity;
        device->TaskKind = c.kind;
        device->Options = (device->Options & KX_OPTION_BITMAP_VALID) | c.options;
        const size_t issues = fx.busIssues.size();
        machine->Callback = CallOne;
        KX_ClearTouchedMapOfDevice(machine);
        RunUntilIdle();
        EXPECT_EQ(fx.busIssues.size(), issues);
        EXPECT_EQ(device->Bitmap[0], c.bits ? 1 : 0);
        EXPECT_EQ(device->TaskControl & KX_TASK_CONTROL_DRAINED, 0u) << "never drained";
    }
    EXPECT_EQ(gCalls[0], 4u);
    device->Activity = 0;
    device->TaskKind = 0;
    End();
}

// Time-outs: one per cycle, drains before shutdown waits; a whole chain goes at once; during
// a rescan time-outs are handled but nothing is cleared.
TEST_F(Touched, OneTimeOutIsEndedPerCycle)
{
    KX_CORE_LOGICAL_DEVICE* a = WithBitmap(3);
    KX_CORE_LOGICAL_DEVICE* b = WithBitmap(4);
    KX_BitmapSetRange(a, 0, 1);
    KX_Ticks = 10 * 60001 + 50;
    KX_IOC* drains[2] = {fx.GetIoc(), fx.GetIoc()};
    drains[0]->Callback = CallOne;
    drains[1]->Callback = CallTwo;
    for (KX_IOC* d : drains) {
        d->StartTick = 40;
    }
    a->drainIoc = drains[0];
    b->drainIoc = drains[1];
    a->TaskControl |= KX_TASK_CONTROL_DRAINING;
    KX_IOC* chain[2] = {fx.GetIoc(), fx.GetIoc()};
    for (KX_IOC* w : chain) {
        w->Callback = [](KX_IOC*) { gCalls[2] += 1; };
        w->StartTick = 40;
    }
    chain[0]->pWaitNext = chain[1];
    b->ShutdownIoc = chain[0];
    KX_RescanActive = 1;

    auto cycle = [&] {
        machine->Callback = KX_ClearTouchedMapsDone;
        KX_ClearTouchedMapsDone(machine);
        fx.Drain();
    };
    cycle();
    EXPECT_EQ(gCalls[0], 1u);
    EXPECT_EQ(gCalls[1], 0u) << "the second drain waits for the next cycle";
    EXPECT_EQ(a->drainIoc, nullptr);
    EXPECT_EQ(a->TaskControl & (KX_TASK_CONTROL_DRAINING | KX_TASK_CONTROL_TIMED_OUT),
              KX_TASK_CONTROL_TIMED_OUT);
    cycle();
    EXPECT_EQ(gCalls[1], 1u);
    EXPECT_EQ(gCalls[2], 0u);
    cycle();
    EXPECT_EQ(gCalls[2], 2u) << "the whole chain at once";
    EXPECT_EQ(b->ShutdownIoc, nullptr);
    EXPECT_NE(b->TaskControl & KX_TASK_CONTROL_TIMED_OUT, 0u);
    cycle();
    EXPECT_EQ(a->Bitmap[0], 1) << "no clearing during a rescan";
    KX_RescanActive = 0;
    // A wait that has not lasted long enough is left alone.
    KX_IOC* young = drains[0];
    young->StartTick = KX_Ticks - 10;
    a->drainIoc = young;
    EXPECT_FALSE(KX_TaskWaitTimedOut(young->StartTick));
    a->drainIoc = nullptr;
    for (KX_IOC* i : {drains[0], drains[1], chain[0], chain[1]}) {
        KX_FreeIoc(i);
    }
    End();
}

// The end of a transform clears the maps of the device, its partner and its Copy link device.
TEST_F(Touched, TheEndOfATransformClearsThePairsMaps)
{
    KX_CORE_LOGICAL_DEVICE* device = WithBitmap(3);
    KX_CORE_LOGICAL_DEVICE* copy = WithBitmap(4);
    KX_BitmapSetRange(device, 0, 1);
    KX_BitmapSetRange(copy, 0, 1);
    device->CopyPartner = copy;
    machine->DeviceKey = {3, 0};
    machine->Callback = CallOne;
    KX_ClearTouchedMapsOfTransform(machine);
    RunUntilIdle();
    EXPECT_EQ(gCalls[0], 1u);
    EXPECT_EQ(device->Bitmap[0], 0);
    EXPECT_EQ(copy->Bitmap[0], 0);
    device->CopyPartner = nullptr;
    // Shutdown: the next device whose task does not run, without drain or lock.
    KX_BitmapSetRange(device, 0, 1);
    KX_BitmapSetRange(copy, 0, 1);
    uint32_t cleared = 0;
    for (int n = 0; n < 2; ++n) {
        KX_FastClearTouchedMaps(machine);
        RunUntilIdle();
    }
    cleared = (device->Bitmap[0] == 0 ? 1 : 0) + (copy->Bitmap[0] == 0 ? 1 : 0);
    EXPECT_EQ(cleared, 2u);
    End();
}

} // namespace
