// The block and buffer pools: waiters served first in, first out; admission of external
// requests with its limits and accounting; reserves; and everything given back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "core_fixture.h"
#include "kx_cache_tag.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"

namespace {

std::vector<KX_IOC*> runs;

void Record(KX_IOC* ioc)
{
    runs.push_back(ioc);
}

class Pools : public ::testing::Test {
  protected:
    void SetUp() override
    {
        runs.clear();
    }

    std::vector<KX_IOC*> Take(uint32_t n)
    {
        std::vector<KX_IOC*> taken;
        for (uint32_t i = 0; i < n; ++i) {
            taken.push_back(fx.GetIoc());
        }
        return taken;
    }

    void Free(const std::vector<KX_IOC*>& iocs)
    {
        for (KX_IOC* ioc : iocs) {
            KX_FreeIoc(ioc);
        }
    }

    kxtest::CoreFixture fx{{.iocs = 6, .buffers = 8}};
};

TEST_F(Pools, BlocksGoToTheRequesterAtOnceWhenFreeAndNobodyWaits)
{
    KX_IOC* requester = fx.GetIoc();
    requester->pRequest = requester;
    requester->Flags = KX_IOC_FLAG_4K;
    requester->Callback = Record;
    KX_IOC* got[3] = {};
    KX_AllocIocs(requester, got, 3);
    EXPECT_TRUE(runs.empty()) << "the requester is scheduled, not called";
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{requester}));
    for (KX_IOC* ioc : got) {
        ASSERT_NE(ioc, nullptr);
        EXPECT_EQ(ioc->InUse, 1u);
        EXPECT_EQ(ioc->pRequest, requester);
        EXPECT_EQ(ioc->Flags, KX_IOC_FLAG_4K);
    }
    EXPECT_EQ(KX_FreeIocCount, 2u);
    Free({got[0], got[1], got[2], requester});
    fx.ExpectQuiet();
}

TEST_F(Pools, BlockWaitersAreServedInOrderAndALargeOneIsNotOvertaken)
{
    std::vector<KX_IOC*> held = Take(4); // 2 free
    KX_IOC* big = held[0];
    KX_IOC* small = held[1];
    big->Callback = Record;
    small->Callback = Record;
    KX_IOC* bigGot[3] = {};
    KX_IOC* smallGot[1] = {};
    KX_AllocIocs(big, bigGot, 3);
    KX_AllocIocs(small, smallGot, 1); // queued behind big although one is free
    fx.Drain();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(KX_FreeIocCount, 2u);

    KX_FreeIoc(held[2]); // 3 free: big is served, small still waits
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{big}));
    EXPECT_EQ(KX_FreeIocCount, 0u);
    KX_FreeIoc(held[3]);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{big, small}));
    Free({bigGot[0], bigGot[1], bigGot[2], smallGot[0], big, small});
    fx.ExpectQuiet();
}

// A stripe gives back its blocks and buffers together: the block waiters are served once the
// whole batch is back (in order, nulls skipped), and buffers put back wake nobody until the
// one wake after the last chain.
TEST_F(Pools, ABatchIsWholeBackBeforeItsWaitersAreServed)
{
    std::vector<KX_IOC*> held = Take(6); // none free
    KX_IOC* big = held[0];
    KX_IOC* small = held[1];
    big->Callback = Record;
    small->Callback = Record;
    KX_IOC* bigGot[3] = {};
    KX_IOC* smallGot[1] = {};
    KX_AllocIocs(big, bigGot, 3);
    KX_AllocIocs(small, smallGot, 1);
    KX_IOC* const batch[4] = {held[2], nullptr, held[3], held[4]};
    KX_FreeIocs(batch, 4);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{big})) << "the large waiter first, served whole";
    EXPECT_EQ(KX_FreeIocCount, 0u);
    KX_IOC* const last[1] = {held[5]};
    KX_FreeIocs(last, 1);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{big, small}));

    runs.clear();
    KX_IOC* first = bigGot[0];
    KX_IOC* second = bigGot[1];
    ASSERT_EQ(KX_FillBufferList(&first->Chunk, 4, 0), 1u);
    ASSERT_EQ(KX_FillBufferList(&second->Chunk, 4, 0), 1u);
    KX_IOC* waiter = bigGot[2];
    waiter->Callback = Record;
    KX_GetDataMemoryBlocking(waiter, &waiter->Chunk, 6, 0, nullptr);
    KX_PutBackBufferList(&first->Chunk);
    KX_PutBackBufferList(&second->Chunk);
    fx.Drain();
    EXPECT_TRUE(runs.empty()) << "putting back wakes nobody";
    EXPECT_EQ(KX_FreeBufferCount, 8u);
    EXPECT_EQ(static_cast<uint64_t>(first->Chunk.Entry[3].Address), 0u);
    EXPECT_EQ(first->Chunk.MemoryId, 0u);
    KX_WakeDataMemoryWaiters();
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{waiter}));
    EXPECT_EQ(waiter->Chunk.EntryCount, 6u);
    EXPECT_EQ(KX_FreeBufferCount, 2u);
    KX_FreeIocBuffers(waiter);
    Free({bigGot[0], bigGot[1], bigGot[2], smallGot[0], big, small});
    fx.ExpectQuiet();
}

TEST_F(Pools, InternalWaiterIsServedBeforeAReservedWaiter)
{
    std::vector<KX_IOC*> held = Take(4); // 2 free
    KX_IOC* internal = held[0];
    internal->Callback = Record;
    KX_IOC* internalGot[3] = {};
    KX_AllocIocs(internal, internalGot, 3);

    KX_IOC* request = held[1];
    request->Callback = Record;
    KX_SequentialBurstHold = 1;
    KX_GetIocReserved(request, &request->pReservedIoc);
    KX_SequentialBurstHold = 0;
    EXPECT_EQ(pIocWaitingQueueHeadReserved, request);

    KX_FreeIoc(held[2]); // 3 free
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{internal}));
    EXPECT_EQ(pIocWaitingQueueHeadReserved, request) << "no block left for the request";
    KX_FreeIoc(held[3]);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{internal, request}));
    ASSERT_NE(request->pReservedIoc, nullptr);
    EXPECT_EQ(KX_ReservedIocsInUse, 1u);
    KX_FreeIocRaw(request->pReservedIoc);
    EXPECT_EQ(KX_ReservedIocsInUse, 0u);
    Free({internalGot[0], internalGot[1], internalGot[2], internal, request});
    fx.ExpectQuiet();
}

TEST_F(Pools, AReservedWaiterKeepsNewRequestsBehindItEvenWithBlocksFree)
{
    KX_IOC* first = fx.GetIoc();
    KX_IOC* second = fx.GetIoc();
    first->Callback = Record;
    second->Callback = Record;
    KX_ReadAheadHold = 1;
    KX_GetIocReserved(first, &first->pReservedIoc);
    KX_ReadAheadHold = 0;
    KX_GetIocReserved(second, &second->pReservedIoc);
    fx.Drain();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(pIocWaitingQueueTailReserved, second);

    KX_FreeIoc(nullptr); // a return with nothing to give back serves the queue
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{first, second}));
    KX_FreeIocRaw(first->pReservedIoc);
    KX_FreeIocRaw(second->pReservedIoc);
    Free({first, second});
    fx.ExpectQuiet();
}

// One knob that, when turned, stops admission; the same knob is then turned back.
struct AdmissionCase {
    const char* name;
    std::function<void(bool)> set;
    bool blocksAtEntry;  // KX_GetIocReserved
    bool blocksOnReturn; // KX_FreeIoc serving a queued request
};

std::vector<AdmissionCase> AdmissionCases()
{
    return {
        {"sequential burst hold", [](bool on) { KX_SequentialBurstHold = on; }, true, true},
        {"read-ahead hold", [](bool on) { KX_ReadAheadHold = on; }, true, true},
        {"requests per period", [](bool on) { KX_ActiveIoCount = on ? KX_IosPerUnitLimit : 0; },
         true, true},
        // Dirty plus active buffers at the upper limit: ignored at entry until the start-up
        // configuration sequence is complete, applied on the return path all the same.
        {"buffer limit before start-up is complete",
         [](bool on) {
             KX_ActiveBuffersLimitUpper = on ? 10 : 0xFFFFFFFF;
             KX_DirtyLru.Buffers = on ? 10 : 0;
         },
         false, true},
        {"buffer limit",
         [](bool on) {
             KX_ConfigInitComplete = 1;
             KX_ActiveBuffersLimitUpper = on ? 10 : 0xFFFFFFFF;
             KX_ActiveBuffers = on ? 10 : 0;
         },
         true, true},
        // Free plus clean buffers at the admission mark: only the return path looks.
        {"buffer admission mark", [](bool on) { KX_BufferAdmissionMark = on ? 8 : 0; }, false,
         true},
    };
}

TEST_F(Pools, EachAdmissionLimitHoldsRequestsBack)
{
    for (const AdmissionCase& c : AdmissionCases()) {
        SCOPED_TRACE(c.name);
        runs.clear();
        KX_IOC* request = fx.GetIoc();
        request->Callback = Record;
        c.set(true);
        KX_GetIocReserved(request, &request->pReservedIoc);
        fx.Drain();
        if (!c.blocksAtEntry) {
            EXPECT_EQ(runs, (std::vector<KX_IOC*>{request}));
            KX_FreeIocRaw(request->pReservedIoc);
            // Queue it behind a held request, then let the return path judge it.
            runs.clear();
            KX_SequentialBurstHold = 1;
            KX_GetIocReserved(request, &request->pReservedIoc);
            KX_SequentialBurstHold = 0;
        }
        EXPECT_TRUE(runs.empty());
        KX_FreeIoc(nullptr);
        fx.Drain();
        EXPECT_EQ(runs.empty(), c.blocksOnReturn);
        c.set(false);
        KX_FreeIoc(nullptr);
        fx.Drain();
        EXPECT_EQ(runs, (std::vector<KX_IOC*>{request}));
        KX_FreeIocRaw(request->pReservedIoc);
        KX_FreeIoc(request);
        KX_ConfigInitComplete = 0;
    }
    fx.ExpectQuiet();
}

TEST_F(Pools, AWaitingDataRequestHoldsAdmissionBack)
{
    std::vector<KX_IOC*> buffersHeld = Take(1);
    KX_FillBufferList(&buffersHeld[0]->Chunk, 8, 0); // the pool is dry
    KX_IOC* reader = fx.GetIoc();
    reader->Callback = Record;
    KX_GetDataMemoryBlocking(reader, &reader->Chunk, 2, 0, nullptr);
    KX_IOC* request = fx.GetIoc();
    request->Callback = Record;
    KX_GetIocReserved(request, &request->pReservedIoc);
    fx.Drain();
    EXPECT_TRUE(runs.empty());

    // The return of the buffers serves the data waiter, and then the request is admitted.
    KX_ReturnBufferList(&buffersHeld[0]->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{reader, request}));
    KX_ReturnBufferList(&reader->Chunk);
    KX_FreeIocRaw(request->pReservedIoc);
    Free({buffersHeld[0], reader, request});
    fx.ExpectQuiet();
}

// A flush holding dirty lines waits ahead of every ordinary waiter (in its own arrival order
// among flushes), so a large ordinary request can never keep it from buffers that come back;
// and it is served at once whenever its count is free, whoever else waits.
TEST_F(Pools, AFlushWaitsAheadOfOrdinaryWaiters)
{
    std::vector<KX_IOC*> held = Take(1);
    KX_FillBufferList(&held[0]->Chunk, 8, 0); // the pool is dry
    std::vector<KX_IOC*> w = Take(4);
    for (KX_IOC* ioc : w) {
        ioc->Callback = Record;
    }
    KX_GetDataMemoryBlocking(w[0], &w[0]->Chunk, 6, 0, nullptr); // ordinary, large
    KX_GetDataMemoryFirst(w[1], &w[1]->Chunk, 2, 0, nullptr);    // flush
    KX_GetDataMemoryBlocking(w[2], &w[2]->Chunk, 1, 0, nullptr); // ordinary, small
    KX_GetDataMemoryFirst(w[3], &w[3]->Chunk, 2, 0, nullptr);    // flush, after w[1]
    fx.Drain();
    EXPECT_TRUE(runs.empty());

    // Four back: both flushes, in order; the large ordinary waiter still holds the small one.
    held[0]->Chunk.EntryCount = 4;
    KX_ReturnBufferList(&held[0]->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{w[1], w[3]}));
    EXPECT_EQ(pDataMemoryFirstWaitersTail, nullptr);

    // A flush finds its count free with ordinary waiters queued: it does not queue.
    KX_ReturnBufferList(&w[1]->Chunk);
    KX_IOC* late = fx.GetIoc();
    late->Callback = Record;
    runs.clear();
    KX_GetDataMemoryFirst(late, &late->Chunk, 2, 0, nullptr);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{late}));

    // The rest in arrival order once there is enough.
    runs.clear();
    for (uint32_t i = 4; i < 8; ++i) {
        held[0]->Chunk.Entry[i - 4] = held[0]->Chunk.Entry[i];
    }
    held[0]->Chunk.EntryCount = 4;
    KX_ReturnBufferList(&held[0]->Chunk);
    KX_ReturnBufferList(&w[3]->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{w[0]}));
    KX_ReturnBufferList(&late->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{w[0], w[2]}));
    KX_ReturnBufferList(&w[0]->Chunk);
    KX_ReturnBufferList(&w[2]->Chunk);
    Free({held[0], w[0], w[1], w[2], w[3], late});
    fx.ExpectQuiet();
}

// A block waiting beside the reserve is woken only once its count is free on top of the
// reserve and no ordinary waiter stands before it, and nothing is taken for it.
TEST_F(Pools, AWaiterBesideTheReserveRunsOnlyAboveIt)
{
    ASSERT_EQ(KX_FlushBufferReserve(), 4u); // half of a pool of 8
    std::vector<KX_IOC*> held = Take(1);
    KX_FillBufferList(&held[0]->Chunk, 8, 0);
    KX_IOC* writer = fx.GetIoc();
    KX_WaitForDataMemoryAboveReserve(writer, 2, Record);
    KX_IOC* reader = fx.GetIoc();
    reader->Callback = Record;
    KX_GetDataMemoryBlocking(reader, &reader->Chunk, 1, 0, nullptr);

    // Five back: the reader is served first, leaving four, which is only the reserve.
    held[0]->Chunk.EntryCount = 5;
    KX_ReturnBufferList(&held[0]->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{reader}));
    KX_ReturnBufferList(&reader->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{reader}));

    // One more: 6 free, 2 above the reserve.
    held[0]->Chunk.Entry[0] = held[0]->Chunk.Entry[5];
    held[0]->Chunk.EntryCount = 1;
    KX_ReturnBufferList(&held[0]->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{reader, writer}));
    EXPECT_EQ(KX_FreeBufferCount, 6u);
    EXPECT_EQ(pDataMemoryAboveReserveHead, nullptr);
    held[0]->Chunk.Entry[0] = held[0]->Chunk.Entry[6];
    held[0]->Chunk.Entry[1] = held[0]->Chunk.Entry[7];
    held[0]->Chunk.EntryCount = 2;
    KX_ReturnBufferList(&held[0]->Chunk);
    Free({held[0], writer, reader});
    fx.ExpectQuiet();
}

TEST_F(Pools, AReturnedAdmissionBlockAdmitsOnlyBelowTheSectorLimit)
{
    KX_IOC* first = fx.GetIoc();
    first->Callback = Record;
    KX_GetIocReserved(first, &first->pReservedIoc);
    KX_IOC* waiting = fx.GetIoc();
    waiting->Callback = Record;
    KX_SequentialBurstHold = 1;
    KX_GetIocReserved(waiting, &waiting->pReservedIoc);
    KX_SequentialBurstHold = 0;

    KX_SectorsInFlight = KX_ReservedPathSectorLimit;
    KX_FreeIocRaw(first->pReservedIoc);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{first}));
    KX_SectorsInFlight = KX_ReservedPathSectorLimit - 1;
    KX_IOC* other = fx.GetIoc();
    KX_ReservedIocsInUse += 1; // other stands for a second admission block coming back
    KX_FreeIocRaw(other);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{first, waiting}));
    KX_FreeIocRaw(waiting->pReservedIoc);
    KX_SectorsInFlight = 0;
    Free({first, waiting});
    fx.ExpectQuiet();
}

struct AccountingCase {
    KX_IOC_CALLBACK callback;
    uint32_t sectors;
    uint32_t flags;
    uint32_t buffers; // added to KX_ActiveBuffers
    uint32_t sectorsInFlight;
};

void PrintTo(const AccountingCase& c, std::ostream* os)
{
    *os << c.sectors << " sectors, " << c.buffers << " buffers";
}

class Accounting : public Pools, public ::testing::WithParamInterface<AccountingCase> {};

TEST_P(Accounting, AdmissionCountsWhatTheRequestWillNeed)
{
    const AccountingCase& c = GetParam();
    for (int onReturn = 0; onReturn < 2; ++onReturn) {
        KX_ActiveBuffers = 0;
        KX_SectorsInFlight = 0;
        KX_IOC* request = fx.GetIoc();
        request->Callback = c.callback;
        request->SectorCount = c.sectors;
        request->Flags = c.flags;
        if (onReturn != 0) {
            KX_ReadAheadHold = 1;
            KX_GetIocReserved(request, &request->pReservedIoc);
            EXPECT_EQ(KX_ActiveBuffers, 0u);
            KX_ReadAheadHold = 0;
            KX_FreeIoc(nullptr);
        } else {
            KX_GetIocReserved(request, &request->pReservedIoc);
        }
        EXPECT_EQ(KX_ActiveBuffers, c.buffers);
        EXPECT_EQ(KX_SectorsInFlight, c.sectorsInFlight);
        EXPECT_EQ(KX_ReservedIocsInUse, 1u);
        // Only the admission's accounting is under test: the stage itself does not run.
        request->Callback = Record;
        fx.Drain();
        KX_FreeIocRaw(request->pReservedIoc);
        KX_FreeIoc(request);
    }
    KX_ActiveBuffers = 0;
    KX_SectorsInFlight = 0;
    fx.ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(
    Pools, Accounting,
    ::testing::Values(AccountingCase{KX_GenericIoSplit, 65, 0, 3, 65},
                      AccountingCase{KX_GenericIoSplit, 64, 0, 2, 64},
                      AccountingCase{KX_StartPhysicalIo, 9, KX_IOC_FLAG_4K, 3, 9},
                      AccountingCase{KX_StartPhysicalIo, 0xFFFFFFFF, 0, 1, 0xFFFFFFFF},
                      AccountingCase{KX_CacheFlushNextRegionStart, 100, 0, 4, 0},
                      AccountingCase{KX_CacheDiscardNextTag, 1, 0, 1, 0},
                      AccountingCase{Record, 1000, 0, 0, 0}));

TEST_F(Pools, ARequestBeyondThePoolFailsAtOnceInsteadOfBlockingTheQueue)
{
    KX_IOC* greedy = fx.GetIoc();
    greedy->Callback = Record;
    KX_IOC* got[7] = {};
    got[0] = greedy; // must be overwritten
    KX_AllocIocs(greedy, got, 7);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{greedy}));
    EXPECT_EQ(greedy->Status, KX_STATUS_NO_MEMORY);
    for (KX_IOC* ioc : got) {
        EXPECT_EQ(ioc, nullptr);
    }
    EXPECT_EQ(pIocWaitingQueueHead, nullptr);

    // Buffers likewise: the block resumes with 48 and a completion is not called.
    runs.clear();
    bool completionRan = false;
    static bool* ran;
    ran = &completionRan;
    greedy->Status = KX_STATUS_SUCCESS;
    KX_GetDataMemoryBlocking(greedy, &greedy->Chunk, 9, 0, [](KX_IOC*) { *ran = true; });
    fx.Drain();
    EXPECT_FALSE(completionRan);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{greedy}));
    EXPECT_EQ(greedy->Status, KX_STATUS_NO_MEMORY);
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr);

    // A later requester is served as if the greedy ones never came.
    KX_IOC* modest = fx.GetIoc();
    modest->Callback = Record;
    KX_GetDataMemoryBlocking(modest, &modest->Chunk, 8, 0, nullptr);
    fx.Drain();
    EXPECT_EQ(runs.back(), modest);
    KX_FreeIocBuffers(modest);
    Free({greedy, modest});
    fx.ExpectQuiet();
}

TEST_F(Pools, DataWaitersAreServedInOrderAndALargeOneBlocksSmallerOnes)
{
    KX_IOC* holder = fx.GetIoc();
    KX_FillBufferList(&holder->Chunk, 6, 0); // 2 left
    KX_IOC* large = fx.GetIoc();
    KX_IOC* small = fx.GetIoc();
    large->Callback = Record;
    small->Callback = Record;
    large->Flags = KX_IOC_FLAG_READ;
    KX_GetDataMemoryBlocking(large, &large->Chunk, 4, 0, nullptr);
    KX_GetDataMemoryBlocking(small, &small->Chunk, 1, 0, nullptr);
    fx.Drain();
    EXPECT_TRUE(runs.empty()) << "the small request waits behind the large one";
    EXPECT_EQ(KX_DataMemoryReadWaits, 1u);
    EXPECT_EQ(KX_DataMemoryOtherWaits, 1u);
    EXPECT_EQ(large->DataWait.Count, 4u);

    KX_ReturnBufferList(&holder->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{large, small}));
    EXPECT_EQ(large->Chunk.EntryCount, 4u);
    EXPECT_EQ(large->Chunk.Kind, KX_SG_KIND_POOL);
    EXPECT_EQ(small->Chunk.EntryCount, 1u);
    EXPECT_EQ(KX_FreeBufferCount, 3u);
    KX_FreeIocBuffers(large);
    KX_FreeIocBuffers(small);
    Free({holder, large, small});
    fx.ExpectQuiet();
}

KX_IOC* completionSaw;

void TakeBuffersMyself(KX_IOC* ioc)
{
    completionSaw = ioc;
    EXPECT_EQ(KX_FreeBufferCount, 8u) << "the pool took nothing for the completion";
    KX_FillBufferList(&ioc->NvmeChunk, 3, 0);
    KX_ScheduleCallback(ioc);
}

TEST_F(Pools, ADataRequestWithACompletionTakesItsBuffersItself)
{
    KX_IOC* ioc = fx.GetIoc();
    ioc->Callback = Record;
    completionSaw = nullptr;
    KX_GetDataMemoryBlocking(ioc, &ioc->Chunk, 3, 0, TakeBuffersMyself);
    EXPECT_EQ(completionSaw, ioc);
    EXPECT_EQ(ioc->Chunk.Kind, KX_SG_KIND_POOL);
    EXPECT_EQ(ioc->Chunk.EntryCount, 0u);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    KX_ReturnBufferList(&ioc->NvmeChunk);
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

TEST_F(Pools, ShortOfBuffersTheCleanLinesGiveTheirsBackOldestFirst)
{
    KX_IOC* holder = fx.GetIoc();
    KX_FillBufferList(&holder->Chunk, 8, 0);
    // Two clean lines with two buffers each, taken from the holder.
    KX_CACHE_TAG* tags[2] = {KX_GetFreeTag(holder), KX_GetFreeTag(holder)};
    for (int t = 0; t < 2; ++t) {
        for (int s = 0; s < 2; ++s) {
            tags[t]->Image.Buffer[s] = holder->Chunk.Entry[t * 2 + s].Address;
            holder->Chunk.Entry[t * 2 + s].Address = 0;
            tags[t]->ValidMask[s] = 0xFFFFFFFF;
        }
        tags[t]->Image.Handle = 1;
        tags[t]->Image.Lba = 128u * t;
        KX_AddTagToCleanLru(tags[t]);
    }
    KX_IOC* ioc = fx.GetIoc();
    ioc->Callback = Record;
    KX_GetDataMemoryBlocking(ioc, &ioc->Chunk, 2, 0, nullptr);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    EXPECT_EQ(tags[0]->Image.Buffer[0], 0u) << "the oldest line gave its buffers";
    EXPECT_EQ(tags[0]->ValidMask[1], 0u);
    EXPECT_NE(tags[1]->Image.Buffer[0], 0u);
    EXPECT_EQ(KX_CleanLru.Entries, 1u);

    // A release drops the line's buffers, writes its image and wakes waiters.
    KX_RemoveTagFromLru(tags[1]);
    tags[1]->Image.DirtyMask[0] = 0x1;
    uint32_t copies = fx.copyCalls;
    KX_ReleaseTagBuffers(tags[1]);
    EXPECT_EQ(fx.copyCalls, copies + 1);
    KX_CACHE_TAG_IMAGE image{};
    std::memcpy(&image, KX_CacheTagImages + sizeof(image) * (tags[1] - KX_CacheTagArray),
                sizeof(image));
    EXPECT_EQ(image.Buffer[0], 0u);
    EXPECT_EQ(image.DirtyMask[0], 0u);
    EXPECT_EQ(tags[1]->BufferCount, 0u);
    EXPECT_EQ(tags[1]->ValidMask[0], 0u);
    KX_FreeTag(tags[1]);
    EXPECT_EQ(KX_FreeBufferCount, 2u);

    KX_FreeIocBuffers(ioc);
    KX_ReturnBufferList(&holder->Chunk);
    Free({holder, ioc});
    fx.ExpectQuiet();
}

TEST_F(Pools, AWaitingDataRequestStartsTheFlusherWhenTheCacheNeedsIt)
{
    KX_IOC* holder = fx.GetIoc();
    KX_FillBufferList(&holder->Chunk, 8, 0);
    KX_IOC* ioc = fx.GetIoc();
    ioc->Callback = Record;
    KX_GetDataMemoryBlocking(ioc, &ioc->Chunk, 1, 0, nullptr);
    KX_ReturnBufferList(&holder->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    KX_FreeIocBuffers(ioc);
    Free({holder, ioc});
    fx.ExpectQuiet();
}

TEST_F(Pools, ABufferReturnWithNobodyWaitingFlushesAtTheLimitElseAdmits)
{
    KX_IOC* request = fx.GetIoc();
    request->Callback = Record;
    KX_ReadAheadHold = 1;
    KX_GetIocReserved(request, &request->pReservedIoc);
    KX_ReadAheadHold = 0;
    KX_IOC* holder = fx.GetIoc();

    KX_ActiveBuffersLimitUpper = 4;
    KX_DirtyLru.Buffers = 4;
    KX_FillBufferList(&holder->Chunk, 1, 0);
    KX_ReturnBufferList(&holder->Chunk);
    fx.Drain();
    EXPECT_TRUE(runs.empty()) << "at the limit the return flushes instead of admitting";

    KX_DirtyLru.Buffers = 0;
    KX_FillBufferList(&holder->Chunk, 1, 0);
    KX_ReturnBufferList(&holder->Chunk);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{request}));
    KX_FreeIocRaw(request->pReservedIoc);
    Free({request, holder});
    fx.ExpectQuiet();
}

TEST_F(Pools, FlushWaitersAreServedWhileTheReservedFamilyIsFree)
{
    KX_IOC* flush = fx.GetIoc();
    KX_CORE_LOGICAL_DEVICE device{};
    flush->pLogicalDevice = &device;
    flush->pTag = KX_GetFreeTag(flush);
    flush->Callback = Record;
    pNewFlushResourceQueueHead = flush;
    pNewFlushResourceQueueTail = flush;
    flush->pWaitNext = nullptr;
    KX_FlushWaiterCount = 1;
    KX_ActiveFlushCount = 1;

    KX_ReservedFlushFamilyBusy = 1; // and 6 blocks free: too few to build a family
    KX_WakeDataMemoryWaiters();
    EXPECT_EQ(pNewFlushResourceQueueHead, flush);
    KX_ReservedFlushFamilyBusy = 0;
    KX_WakeDataMemoryWaiters();
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{flush})) << "the waiter's flush ran (a clean line)";
    EXPECT_EQ(KX_FlushWaiterCount, 0u);
    EXPECT_EQ(KX_ActiveFlushCount, 0u);
    EXPECT_EQ(pNewFlushResourceQueueHead, nullptr);
    KX_FreeTag(flush->pTag);
    KX_FreeIoc(flush);
    fx.ExpectQuiet();
}

// With the reserved flush family busy, a flush waiter is served only while more than 32 blocks
// and at least 4 buffers are free.
TEST(FlushWaiters, AreServedWithTheReservedFamilyBusyOnlyAboveTheirFloor)
{
    struct Case {
        uint32_t blocksFree;
        uint32_t buffersFree;
        bool served;
    };
    for (Case c : {Case{33, 4, true}, Case{32, 4, false}, Case{33, 3, false}, Case{40, 8, true}}) {
        SCOPED_TRACE(testing::Message()
                     << c.blocksFree << " blocks, " << c.buffersFree << " buffers");
        kxtest::CoreFixture fx({.iocs = 41, .buffers = 8});
        KX_IOC* flush = fx.GetIoc();
        KX_CORE_LOGICAL_DEVICE device{};
        flush->pLogicalDevice = &device;
        flush->pTag = KX_GetFreeTag(flush);
        flush->Callback = Record;
        std::vector<KX_IOC*> held;
        while (KX_FreeIocCount > c.blocksFree) {
            held.push_back(fx.GetIoc());
        }
        KX_SG_CHUNK holder{};
        KX_FillBufferList(&holder, 8 - c.buffersFree, 0);
        pNewFlushResourceQueueHead = flush;
        pNewFlushResourceQueueTail = flush;
        flush->pWaitNext = nullptr;
        KX_FlushWaiterCount = 1;
        KX_ActiveFlushCount = 1;
        KX_ReservedFlushFamilyBusy = 1;
        KX_WakeDataMemoryWaiters();
        EXPECT_EQ(pNewFlushResourceQueueHead == nullptr, c.served);
        fx.Drain();
        pNewFlushResourceQueueHead = nullptr;
        pNewFlushResourceQueueTail = nullptr;
        KX_ReturnBufferList(&holder);
        for (KX_IOC* ioc : held) {
            KX_FreeIoc(ioc);
        }
        KX_FreeTag(flush->pTag);
        KX_FreeIoc(flush);
        fx.ExpectQuiet();
    }
}

TEST_F(Pools, TheNvmeLargeListComesFromTheMiniportPoolOrTheLockedPool)
{
    KX_LARGE_SG_LIST fromPool{};
    KX_IOC* ioc = fx.GetIoc();
    KX_NvmeLargeR5PoolPresent = 1;
    KX_NvmeFreeLargeR5Count = 1;
    kxtest::doubles.nvmeLargeLists.push_back(&fromPool);
    EXPECT_EQ(KX_InterlockedNVMeLargeR5BufferPop(ioc), &fromPool);
    EXPECT_EQ(KX_NvmeFreeLargeR5Count, 0u);
    EXPECT_EQ(ioc->Flags2 & KX_IOC_FLAG2_LARGE_LIST_POOL, 0u);

    kxtest::doubles.nvmeLargeListError = 0xC1000006;
    KX_LARGE_SG_LIST* fallback = KX_InterlockedNVMeLargeR5BufferPop(ioc);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(KX_NvmeFreeLargeR5Count, 0u) << "the count is given back";
    EXPECT_NE(ioc->Flags2 & KX_IOC_FLAG2_LARGE_LIST_POOL, 0u);
    EXPECT_EQ(fx.prints.back(), "void KX_InterlockedNVMeLargeR5BufferPop(): error returned by "
                                "storPort Pop, error code: %d\n");
    KX_PoolFreeLocked(fallback);

    KX_NvmeLargeR5PoolPresent = 0;
    ioc->Flags2 = 0;
    fallback = KX_InterlockedNVMeLargeR5BufferPop(ioc);
    EXPECT_NE(fallback, nullptr);
    EXPECT_NE(ioc->Flags2 & KX_IOC_FLAG2_LARGE_LIST_POOL, 0u);
    KX_PoolFreeLocked(fallback);
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

TEST_F(Pools, NvmePoolWaitersQueueFirstInFirstOut)
{
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_QueueNVMePoolWaiter(a);
    KX_QueueNVMePoolWaiter(b);
    EXPECT_EQ(pNVMePoolWaitingQueueHead, a);
    EXPECT_EQ(a->pNext, b);
    EXPECT_EQ(pNVMePoolWaitingQueueTail, b);
    pNVMePoolWaitingQueueHead = nullptr;
    pNVMePoolWaitingQueueTail = nullptr;
    Free({a, b});
    fx.ExpectQuiet();
}

} // namespace

namespace {

// A block or buffer that comes back when it is not out would be handed to two owners later;
// a push past the stack would overrun its array. Each is refused with a trace and counted,
// and the pool stays as it was.
TEST_F(Pools, ABlockReturnedTwiceOrAStrayBlockIsRefused)
{
    KX_IOC* ioc = fx.GetIoc();
    KX_FreeIoc(ioc);
    const uint32_t free = KX_FreeIocCount;
    KX_FreeIoc(ioc);
    EXPECT_EQ(KX_FreeIocCount, free) << "a second return must not push the block again";
    EXPECT_EQ(KX_StrayReturns, 1u);
    EXPECT_EQ(fx.prints.back(), "KX_FreeIoc: 0x%x is no block in use, not returned (in use %d, "
                                "free %d)\n");

    // A block of no pool (no guard) and a taken block whose guard was overwritten.
    alignas(8) static uint8_t stray[KX_IocBlockSize(32)];
    std::memset(stray, 0, sizeof(stray));
    KX_IOC* notOurs = reinterpret_cast<KX_IOC*>(stray);
    notOurs->InUse = 1;
    KX_FreeIoc(notOurs);
    KX_IOC* damaged = fx.GetIoc();
    damaged->Signature = 0;
    KX_FreeIocRaw(damaged);
    EXPECT_EQ(KX_FreeIocCount, free - 1);
    EXPECT_EQ(KX_StrayReturns, 3u);
    EXPECT_EQ(KX_ReservedIocsInUse, 0u) << "a refused return counts nothing back";
    damaged->Signature = KX_IOC_SIGNATURE;
    KX_FreeIoc(damaged);

    // A taken block that is pushed onto a full stack (its array has one slot per block).
    KX_IOC* extra = fx.GetIoc();
    KX_FreeIoc(extra);
    extra->InUse = 1; // as if taken again behind the pool's back
    KX_FreeIoc(extra);
    EXPECT_EQ(KX_FreeIocCount, fx.iocCount());
    EXPECT_EQ(KX_StrayReturns, 4u);
    extra->InUse = 0;
    KX_StrayReturns = 0;
    fx.ExpectQuiet();
}

TEST_F(Pools, ABufferPushBeyondThePoolIsRefused)
{
    KX_IOC* ioc = fx.GetIoc();
    ASSERT_EQ(KX_FillBufferList(&ioc->Chunk, 2, 0), 1u);
    KX_SG_CHUNK copy = ioc->Chunk;
    KX_ReturnBufferList(&ioc->Chunk);
    EXPECT_EQ(KX_FreeBufferCount, fx.bufferCount());
    const uint64_t top = KX_FreeBufferStack[KX_FreeBufferCount - 1];
    KX_ReturnBufferList(&copy); // the same two buffers again: the stack is full
    EXPECT_EQ(KX_FreeBufferCount, fx.bufferCount());
    EXPECT_EQ(KX_FreeBufferStack[KX_FreeBufferCount - 1], top);
    EXPECT_EQ(KX_StrayReturns, 2u);
    EXPECT_EQ(KX_PushDataBuffer(0), 0u);

    // With room on the stack: a buffer returned twice, and addresses that are no buffer of the
    // pool (inside a buffer, past the pool).
    KX_StrayReturns = 0;
    ASSERT_EQ(KX_FillBufferList(&ioc->Chunk, 3, 0), 1u);
    const uint64_t first = ioc->Chunk.Entry[0].Address;
    EXPECT_EQ(KX_PushDataBuffer(first), 1u);
    EXPECT_EQ(KX_PushDataBuffer(first), 0u) << "returned twice";
    EXPECT_EQ(KX_PushDataBuffer(first + 512), 0u);
    EXPECT_EQ(KX_PushDataBuffer(KX_DataBufferFirst + uint64_t(KX_DATA_BUFFER_SIZE) * 8), 0u);
    EXPECT_EQ(KX_StrayReturns, 3u);
    EXPECT_EQ(KX_FreeBufferCount, fx.bufferCount() - 2);
    ioc->Chunk.Entry[0].Address = 0;
    KX_ReturnBufferList(&ioc->Chunk);
    EXPECT_EQ(KX_FreeBufferCount, fx.bufferCount());
    KX_StrayReturns = 0;
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

} // namespace
