// The configuration write lock (first in, first out, shared with the holder's descendants,
// pausing the adapter or a unit for its holder) and the core lock.
#include <gtest/gtest.h>

#include <vector>

#include "core_fixture.h"
#include "kx_miniport_services.h"

namespace {

using Pause = kxtest::ServiceDoubles::PauseCall;

// Takes and releases the configuration write lock and the core lock, and reads from runs which
// blocks were resumed and in what order. The holder of the configuration lock stays at the head of
// its queue, and a release moves the lock to the next block. A granted block's callback runs from
// the ready queue, or after a settle delay if it asked for a pause, so tests drain the queue or
// advance the clock before checking runs. Blocks come from Block, whose parent links decide who
// may share the lock.
std::vector<KX_IOC*> runs;

void Record(KX_IOC* ioc)
{
    runs.push_back(ioc);
}

class ConfigLock : public ::testing::Test {
  protected:
    void SetUp() override
    {
        runs.clear();
    }

    // Without a parent the block is unrelated to the others and has to queue; with one it can
    // reach the holder through its ancestors.
    KX_IOC* Block(KX_IOC* parent = nullptr)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Callback = Record;
        ioc->pParent = parent;
        taken.push_back(ioc);
        return ioc;
    }

    void FreeTaken()
    {
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        taken.clear();
    }

    // Strips the arguments, so that a test can compare the order of pauses and resumes in one
    // step.
    std::vector<Pause::Kind> PauseKinds() const
    {
        std::vector<Pause::Kind> kinds;
        for (const Pause& call : kxtest::doubles.pauseCalls) {
            kinds.push_back(call.kind);
        }
        return kinds;
    }

    kxtest::CoreFixture fx{{.iocs = 8}};
    std::vector<KX_IOC*> taken;
};

TEST_F(ConfigLock, WaitersGetTheLockFirstInFirstOut)
{
    KX_IOC* a = Block();
    KX_IOC* b = Block();
    KX_IOC* c = Block();
    // The first request finds the lock free and gets it, while the other two queue behind it.
    KX_GetConfigWriteLock(a, 0);
    KX_GetConfigWriteLock(b, 0);
    KX_GetConfigWriteLock(c, 0);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a}));
    EXPECT_TRUE(KX_OwnsConfigWriteLock(a));
    EXPECT_FALSE(KX_OwnsConfigWriteLock(b));
    EXPECT_NE(a->LockHandle, 0u);

    KX_ReleaseConfigWriteLock(a, 1);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b}));
    EXPECT_TRUE(KX_OwnsConfigWriteLock(b));
    KX_ReleaseConfigWriteLock(b, 2);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b, c}));
    KX_ReleaseConfigWriteLock(c, 3);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);

    // A free lock goes at once to the next request.
    KX_GetConfigWriteLock(b, 0);
    fx.Drain();
    EXPECT_EQ(runs.back(), b);
    KX_ReleaseConfigWriteLock(b, 4);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(ConfigLock, TheHoldersDescendantsShareItAndTheirReleaseDoesNotPassItOn)
{
    KX_IOC* holder = Block();
    KX_IOC* waiter = Block();
    KX_GetConfigWriteLock(holder, 0);
    KX_GetConfigWriteLock(waiter, 0);
    KX_IOC* child = Block(holder);
    KX_IOC* grandchild = Block(child);
    // The holder is two pParent steps up, so the walk has to go past the direct parent.
    KX_GetConfigWriteLock(grandchild, 0);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder, grandchild}));
    EXPECT_TRUE(KX_OwnsConfigWriteLock(grandchild));
    EXPECT_EQ(grandchild->LockHandle, 0u) << "a sharer keeps its own handle";

    KX_ReleaseConfigWriteLock(grandchild, 10);
    fx.Drain();
    EXPECT_EQ(pConfigWriteLockQueueHead, holder) << "the sharer's release changed the lock";
    EXPECT_EQ(runs.size(), 2u);

    // Asked with queue-always, even the holder's own child waits behind the others.
    KX_GetConfigWriteLock(child, 1);
    fx.Drain();
    EXPECT_EQ(runs.size(), 2u);
    KX_ReleaseConfigWriteLock(holder, 11);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder, grandchild, waiter}));
    KX_ReleaseConfigWriteLock(waiter, 12);
    fx.Drain();
    EXPECT_EQ(runs.back(), child);
    KX_ReleaseConfigWriteLock(child, 13);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    FreeTaken();
    fx.ExpectQuiet();
}

// Second stage of the holder: it runs once the buffers have arrived, and gives back both them and
// the lock.
void ReleaseOnBuffers(KX_IOC* ioc)
{
    runs.push_back(ioc);
    KX_ReturnBufferList(&ioc->Chunk);
    KX_ReleaseConfigWriteLock(ioc, __LINE__);
}

void WaitForBuffersUnderLock(KX_IOC* ioc)
{
    runs.push_back(ioc);
    // The next stage must be in place before the request, because the callback set in the block is
    // what runs when the buffers arrive.
    ioc->Callback = ReleaseOnBuffers;
    KX_GetDataMemoryBlocking(ioc, &ioc->Chunk, 4, 0, nullptr);
}

// The holder stays at the lock queue's head while it waits on the buffer queue: both queues
// must keep their order, and its release must pass the lock to the first waiter.
TEST_F(ConfigLock, AHolderThatWaitsForBuffersReleasesToItsWaitersInOrder)
{
    KX_IOC* hog = Block();
    KX_FillBufferList(&hog->Chunk, 16, 0); // every buffer of the pool
    KX_IOC* holder = Block();
    holder->Callback = WaitForBuffersUnderLock;
    KX_IOC* buffersToo = Block(); // waits for buffers behind the holder
    KX_IOC* first = Block();
    KX_IOC* second = Block();
    KX_GetConfigWriteLock(holder, 0);
    KX_GetConfigWriteLock(first, 0);
    KX_GetConfigWriteLock(second, 0);
    fx.Drain();
    // Asked only after the drain, so the holder is already first in the buffer queue.
    KX_GetDataMemoryBlocking(buffersToo, &buffersToo->Chunk, 2, 0, nullptr);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder}));
    EXPECT_EQ(pDataMemoryWaitingQueueHead, holder);
    EXPECT_EQ(pConfigWriteLockQueueHead, holder);

    // The 16 buffers cover both waiters, 4 for the holder and 2 for buffersToo. The holder
    // therefore shows up a second time in runs, from its second stage.
    KX_ReturnBufferList(&hog->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder, holder, buffersToo, first}))
        << "the holder got its buffers and passed the lock to the first waiter";
    EXPECT_EQ(pConfigWriteLockQueueHead, first);
    // The lock queue runs through pLockNext, a link of its own, so a block waiting for buffers can
    // keep its place here.
    EXPECT_EQ(pConfigWriteLockQueueHead->pLockNext, second);
    KX_ReturnBufferList(&buffersToo->Chunk);
    KX_ReleaseConfigWriteLock(first, 1);
    fx.Drain();
    EXPECT_EQ(runs.back(), second);
    KX_ReleaseConfigWriteLock(second, 2);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    FreeTaken();
    fx.ExpectQuiet();
}

// A waiter still in the queue that calls the release (a machine ending early) must not take
// the lock from the holder that runs, nor leave the queue.
TEST_F(ConfigLock, AQueuedWaiterThatReleasesLeavesTheHolderItsLock)
{
    KX_IOC* holder = Block();
    KX_IOC* waiter = Block();
    KX_IOC* last = Block();
    KX_GetConfigWriteLock(holder, 0);
    KX_GetConfigWriteLock(waiter, 0);
    KX_GetConfigWriteLock(last, 0);
    fx.Drain();
    // waiter is in the queue but not at its head, so this call must change nothing.
    KX_ReleaseConfigWriteLock(waiter, 1);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder}));
    EXPECT_TRUE(KX_OwnsConfigWriteLock(holder));
    EXPECT_FALSE(KX_OwnsConfigWriteLock(waiter));
    KX_ReleaseConfigWriteLock(holder, 2);
    fx.Drain();
    // waiter kept its place, and the lock reaches it before last.
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder, waiter}));
    KX_ReleaseConfigWriteLock(waiter, 3);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder, waiter, last}));
    KX_ReleaseConfigWriteLock(last, 4);
    FreeTaken();
    fx.ExpectQuiet();
}

// Every request draws one handle, a sharer too: the waiter after a sharer gets the third draw.
TEST_F(ConfigLock, ASharerDrawsItsHandleAsEveryRequestDoes)
{
    // Draws three values ahead and rewinds the generator, so the requests below draw the same
    // three in the same order.
    uint32_t seed = KX_RandomSeedWord;
    KX_Random();
    KX_Random();
    uint32_t third = KX_Random();
    KX_RandomSeedWord = seed;

    KX_IOC* holder = Block();
    KX_IOC* sharer = Block(holder);
    KX_IOC* waiter = Block();
    KX_GetConfigWriteLock(holder, 0);
    KX_GetConfigWriteLock(sharer, 0);
    KX_GetConfigWriteLock(waiter, 0);
    EXPECT_EQ(waiter->LockHandle, third);
    // The sharer used up the second draw but did not keep it, so its own handle stays 0.
    EXPECT_EQ(sharer->LockHandle, 0u);
    fx.Drain();
    KX_ReleaseConfigWriteLock(holder, 1);
    fx.Drain();
    KX_ReleaseConfigWriteLock(waiter, 2);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(ConfigLock, TheAncestorWalkStopsAtABlockWithoutSignature)
{
    KX_IOC* holder = Block();
    KX_GetConfigWriteLock(holder, 0);
    KX_IOC* middle = Block(holder);
    KX_IOC* child = Block(middle);
    // The walk from child ends at this block and does not reach the holder, so child has to queue
    // like a stranger.
    middle->Signature = 0;
    KX_GetConfigWriteLock(child, 0);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder}));
    // Restored before the block goes back with the others.
    middle->Signature = KX_IOC_SIGNATURE;
    KX_ReleaseConfigWriteLock(holder, 1);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder, child}));
    KX_ReleaseConfigWriteLock(child, 2);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(ConfigLock, HandlesOfLiveBlocksNeverCollide)
{
    // The next draw is made to repeat the holder's handle: the waiter must get another.
    KX_IOC* holder = Block();
    KX_IOC* waiter = Block();
    // Saved before the holder draws, so that setting it again makes a later request draw the same
    // handle.
    uint32_t seedOfHolder = KX_RandomSeedWord;
    KX_GetConfigWriteLock(holder, 0);
    uint32_t old = holder->LockHandle;
    KX_RandomSeedWord = seedOfHolder;
    KX_GetConfigWriteLock(waiter, 0);
    EXPECT_NE(waiter->LockHandle, old);
    fx.Drain();

    // A released holder gives its handle up: a new holder that draws the same value does not
    // let the old block's children through.
    KX_ReleaseConfigWriteLock(holder, 1);
    EXPECT_EQ(holder->LockHandle, 0u);
    fx.Drain();
    KX_ReleaseConfigWriteLock(waiter, 2);
    KX_IOC* next = Block();
    // Nobody else holds the old value now, so next may receive it.
    KX_RandomSeedWord = seedOfHolder;
    KX_GetConfigWriteLock(next, 0);
    ASSERT_EQ(next->LockHandle, old);
    // Its parent's handle was cleared on release, so it does not match next although next drew the
    // same number.
    KX_IOC* stale = Block(holder);
    KX_GetConfigWriteLock(stale, 0);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{holder, waiter, next}))
        << "the old holder's child must wait";
    KX_ReleaseConfigWriteLock(next, 3);
    fx.Drain();
    EXPECT_EQ(runs.back(), stale);
    KX_ReleaseConfigWriteLock(stale, 4);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(ConfigLock, TheAdapterIsPausedForItsHolderAndResumedOnRelease)
{
    // The address is not a device extension; the test only needs an adapter pointer that is not
    // null.
    KX_GlobalDeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(&fx);
    KX_IOC* a = Block();
    a->Flags2 = KX_IOC_FLAG2_PAUSE_ADAPTER | KX_IOC_FLAG2_PAUSE_DEVICE;
    a->DeviceKey.Internal = 7;
    KX_GetConfigWriteLock(a, 0);
    fx.Drain();
    EXPECT_TRUE(runs.empty()) << "the holder runs after the settle delay";
    EXPECT_EQ(PauseKinds(), (std::vector<Pause::Kind>{Pause::PauseAdapter}))
        << "with both asked, only the adapter is paused";
    EXPECT_EQ(kxtest::doubles.pauseCalls[0].argument, 1u) << "a shared pause, not a held one";
    // The request bit was replaced by the paused bit, which tells the release what to undo; the
    // unit's request stays unserved.
    EXPECT_EQ(a->Flags2, KX_IOC_FLAG2_ADAPTER_PAUSED | KX_IOC_FLAG2_PAUSE_DEVICE);
    EXPECT_EQ(fx.timerDelays, (std::vector<uint32_t>{1500}));
    fx.AdvanceMs(1500);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a}));

    // A waiter that wants its unit paused gets that pause when the lock passes to it.
    KX_IOC* b = Block();
    b->Flags2 = KX_IOC_FLAG2_PAUSE_DEVICE;
    b->DeviceKey.Internal = 9;
    KX_GetConfigWriteLock(b, 0);
    // No drain comes before the check: the release itself resumes the adapter for a and then
    // pauses unit 9 for b, in that order.
    KX_ReleaseConfigWriteLock(a, 1);
    EXPECT_EQ(PauseKinds(), (std::vector<Pause::Kind>{Pause::PauseAdapter, Pause::ResumeAdapter,
                                                      Pause::PauseUnit}));
    EXPECT_EQ(kxtest::doubles.pauseCalls[2].argument, 9u);
    EXPECT_EQ(a->Flags2 & KX_IOC_FLAG2_ADAPTER_PAUSED, 0u);
    EXPECT_EQ(b->Flags2, KX_IOC_FLAG2_DEVICE_PAUSED);
    // A paused unit settles in 100 ms, against 1500 for the adapter, and b must not run one
    // millisecond early.
    fx.AdvanceMs(99);
    EXPECT_EQ(runs.size(), 1u);
    fx.AdvanceMs(1);
    EXPECT_EQ(runs.back(), b);
    KX_ReleaseConfigWriteLock(b, 2);
    EXPECT_EQ(kxtest::doubles.pauseCalls.back().kind, Pause::ResumeUnit);
    EXPECT_EQ(kxtest::doubles.pauseCalls.back().argument, 9u);
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(ConfigLock, TheAdapterStaysPausedWhileStoppedForAnUpdateOrWithoutAdapter)
{
    // The first round has no adapter and no update stop, the second has both, so each condition
    // alone is shown to hold back the resume.
    for (int withAdapter = 0; withAdapter < 2; ++withAdapter) {
        kxtest::doubles.pauseCalls.clear();
        KX_GlobalDeviceExtension =
            withAdapter != 0 ? reinterpret_cast<KX_DEVICE_EXTENSION*>(&fx) : nullptr;
        KX_StoppedForUpdate = withAdapter;
        KX_IOC* a = Block();
        a->Flags2 = KX_IOC_FLAG2_PAUSE_ADAPTER;
        KX_GetConfigWriteLock(a, 0);
        fx.RunAllTimers();
        KX_ReleaseConfigWriteLock(a, 1);
        EXPECT_EQ(PauseKinds(), (std::vector<Pause::Kind>{Pause::PauseAdapter}));
    }
    FreeTaken();
    fx.ExpectQuiet();
}

TEST_F(ConfigLock, ReleasingALockNotHeldOnlyResumesWhatTheBlockPaused)
{
    KX_IOC* holder = Block();
    KX_IOC* other = Block();
    KX_GetConfigWriteLock(holder, 0);
    fx.Drain();
    // Set by hand, as if this block had paused its unit earlier, though it was never given the
    // lock.
    other->Flags2 = KX_IOC_FLAG2_DEVICE_PAUSED;
    other->DeviceKey.Internal = 4;
    KX_ReleaseConfigWriteLock(other, 1);
    EXPECT_EQ(pConfigWriteLockQueueHead, holder);
    EXPECT_EQ(other->Flags2, 0u);
    ASSERT_EQ(kxtest::doubles.pauseCalls.size(), 1u);
    EXPECT_EQ(kxtest::doubles.pauseCalls[0].kind, Pause::ResumeUnit);
    KX_ReleaseConfigWriteLock(holder, 2);
    KX_ReleaseConfigWriteLock(holder, 3); // a second release changes nothing
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    FreeTaken();
    fx.ExpectQuiet();
}

// Queues a block directly for the core lock; this queue is linked through pNext, not through the
// configuration lock's link.
void AppendToCoreLockQueue(KX_IOC* ioc)
{
    KX_IocQueueAppend(&pCoreLockQueueHead, &pCoreLockQueueTail, ioc, &KX_IOC::pNext);
}

TEST_F(ConfigLock, AStopWaitsForTheCoreLockUntilTheHoldersEnd)
{
    KX_IOC* first = Block();
    KX_IOC* second = Block();
    AppendToCoreLockQueue(first);
    // The lock is free, so this call hands it to first and marks it held.
    KX_ReleaseCoreLock();
    AppendToCoreLockQueue(second);
    // With the lock still held, this call must leave second in the queue.
    KX_ReleaseCoreLock();
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{first}));
    EXPECT_EQ(KX_CoreLockHeld, 1u);
    EXPECT_EQ(fx.prints.back(), "KX_ReleaseCoreLock Head Null \n");

    // The release does not clear the mark of a running holder, so the mark has to go first for the
    // lock to pass on.
    KX_CoreLockHeld = 0; // the holder's end
    KX_ReleaseCoreLock();
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{first, second}));
    EXPECT_EQ(pCoreLockQueueHead, nullptr);
    KX_CoreLockHeld = 0;
    // With the queue empty there is nobody to hand the lock to, so it must stay free.
    KX_ReleaseCoreLock();
    EXPECT_EQ(KX_CoreLockHeld, 0u);
    FreeTaken();
    fx.ExpectQuiet();
}

} // namespace
