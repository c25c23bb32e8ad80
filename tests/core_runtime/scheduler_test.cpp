// The callback ready queue, its drain loop, the completion queue, delays and the list-service
// trampolines.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"

namespace {

std::vector<KX_IOC*> runs;

void Record(KX_IOC* ioc)
{
    runs.push_back(ioc);
}

class Scheduler : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The vector outlives the fixture object, so without this a test would start with entries
        // of an earlier test in the same process.
        runs.clear();
    }
    kxtest::CoreFixture fx;
};

// Frees every block that a test took with GetIoc.
void FreeAll(std::initializer_list<KX_IOC*> iocs)
{
    for (KX_IOC* ioc : iocs) {
        KX_FreeIoc(ioc);
    }
}

TEST_F(Scheduler, DrainRunsEntriesInArrivalOrder)
{
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_IOC* c = fx.GetIoc();
    for (KX_IOC* ioc : {a, b, c}) {
        ioc->Callback = Record;
        KX_ScheduleCallback(ioc);
    }
    EXPECT_TRUE(runs.empty()) << "appending does not run the queue";
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b, c}));
    FreeAll({a, b, c});
    fx.ExpectQuiet();
}

// The block that RequeueSelfOnce may append again, or null once it has done so.
KX_IOC* requeueOnce;

void RequeueSelfOnce(KX_IOC* ioc)
{
    runs.push_back(ioc);
    if (ioc == requeueOnce) {
        // Cleared before the append, so the second run finds no match. If it stayed set, the block
        // would append itself on every run and the drain would never end.
        requeueOnce = nullptr;
        KX_ScheduleCallback(ioc);
    }
}

TEST_F(Scheduler, BlockThatAppendsItselfRunsAfterEverythingQueued)
{
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_IOC* c = fx.GetIoc();
    for (KX_IOC* ioc : {a, b, c}) {
        ioc->Callback = RequeueSelfOnce;
        KX_ScheduleCallback(ioc);
    }
    // Nothing runs before the drain, so this can be set after the appends. While a runs, b and c
    // are still queued; a goes in behind them, which gives a, b, c, a.
    requeueOnce = a;
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b, c, a}));
    FreeAll({a, b, c});
    fx.ExpectQuiet();
}

KX_IOC* nestedNext;
bool nestedRanInside;

void AppendAndDrainInside(KX_IOC* ioc)
{
    runs.push_back(ioc);
    // With b already waiting, the new entry goes behind it, hence the expected order a, b, c
    // rather than a, c, b.
    KX_ScheduleCallback(nestedNext);
    KX_RunCallbackQueue();
    // This callback has pushed only its own block so far, so a size above 1 means that the drain
    // call just above ran another entry.
    nestedRanInside = runs.size() > 1;
    // The inner call must leave the outer loop's mark as it found it; a mark cleared here would
    // let a later nested drain run entries.
    EXPECT_EQ(KX_InCallbackLoop, 1u);
}

TEST_F(Scheduler, NestedDrainReturnsAtOnceAndTheOuterLoopRunsTheEntry)
{
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_IOC* c = fx.GetIoc();
    a->Callback = AppendAndDrainInside;
    b->Callback = Record;
    c->Callback = Record;
    nestedNext = c;
    KX_ScheduleCallback(a);
    KX_ScheduleCallback(b);
    // Starts as true, so the expectation of false below also fails if AppendAndDrainInside never
    // ran.
    nestedRanInside = true;
    fx.Drain();
    EXPECT_FALSE(nestedRanInside) << "a drain inside a callback ran an entry";
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b, c}));
    EXPECT_EQ(KX_InCallbackLoop, 0u);
    FreeAll({a, b, c});
    fx.ExpectQuiet();
}

TEST_F(Scheduler, StaleTailLinkIsNeverFollowed)
{
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_IOC* stranger = fx.GetIoc();
    stranger->Callback = Record;
    a->Callback = Record;
    b->Callback = Record;
    // The stranger is never queued but has a working callback, so a drain that followed pNext past
    // the last entry would show it in runs.
    a->pNext = stranger; // left over from an earlier queue
    b->pNext = stranger;
    KX_ScheduleCallback(a);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a}));
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    EXPECT_EQ(pCallbackReadyQueueTail, a) << "the tail keeps naming the last block taken";

    // The head is null while the tail still names a. The append has to make b the new head; if it
    // only linked b behind a, the head would stay null and b would never run.
    KX_ScheduleCallback(b);
    EXPECT_EQ(pCallbackReadyQueueHead, b);
    EXPECT_EQ(pCallbackReadyQueueTail, b);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b}));
    FreeAll({a, b, stranger});
    fx.ExpectQuiet();
}

uint32_t flagSeenByCallback;

void RecordWithFlag(KX_IOC* ioc)
{
    // Gathered with OR, so one callback that sees the flag taken is enough to make the final check
    // fail.
    flagSeenByCallback |= KX_CompletionQueueLock;
    runs.push_back(ioc);
}

// The flag is checked right after every call: a call that left it taken would make the next
// one spin for ever, so it must fail here instead.
TEST_F(Scheduler, CompletionQueueRunsOneAtATimeAndTellsWhetherMoreRemain)
{
    flagSeenByCallback = 0;
    EXPECT_FALSE(KX_RunNextCompletion());
    ASSERT_EQ(KX_CompletionQueueLock, 0u) << "an empty take left the flag taken";
    EXPECT_TRUE(runs.empty());

    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    a->Callback = RecordWithFlag;
    b->Callback = RecordWithFlag;
    b->pNext = a; // stale
    KX_QueueCompletion(a);
    ASSERT_EQ(KX_CompletionQueueLock, 0u) << "the append left the flag taken";
    KX_QueueCompletion(b);
    ASSERT_EQ(KX_CompletionQueueLock, 0u);
    // The result tells whether entries are left after this one: true while b still waits, false
    // for b itself, and false again on the empty queue.
    EXPECT_TRUE(KX_RunNextCompletion());
    ASSERT_EQ(KX_CompletionQueueLock, 0u) << "a take left the flag taken";
    // b is the last entry, and its old link to a must not make this call report more or run a
    // again.
    EXPECT_FALSE(KX_RunNextCompletion());
    ASSERT_EQ(KX_CompletionQueueLock, 0u) << "the last take left the flag taken";
    EXPECT_FALSE(KX_RunNextCompletion());
    ASSERT_EQ(KX_CompletionQueueLock, 0u);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b}));
    EXPECT_EQ(flagSeenByCallback, 0u) << "a callback ran under the flag";
    FreeAll({a, b});
    fx.ExpectQuiet();
}

TEST_F(Scheduler, QueuedNvmeCompletionRestoresTheCallbackAndDrainsTheQueue)
{
    KX_IOC* earlier = fx.GetIoc();
    KX_IOC* ioc = fx.GetIoc();
    earlier->Callback = Record;
    KX_QueueCompletion(earlier);
    // The block is set up by hand as the trampoline expects it: the real callback parked, the
    // trampoline in Callback.
    ioc->pParkedCallback = Record;
    ioc->Callback = KX_BusIoDoneNVMeQueued2;
    KX_BusIoDoneNVMeQueued2(ioc);
    // No fx.Drain comes before this check. The one trampoline call has to append ioc behind the
    // earlier block and run both.
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{earlier, ioc}));
    EXPECT_EQ(ioc->Callback, Record);
    FreeAll({earlier, ioc});
    fx.ExpectQuiet();
}

TEST_F(Scheduler, ShutdownChainMovesToTheReadyQueueInOrder)
{
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_IOC* c = fx.GetIoc();
    // The chain uses pWaitNext, not the ready queue's pNext, so the move has to read each wait
    // link before it clears it.
    a->pWaitNext = b;
    b->pWaitNext = c;
    c->pWaitNext = nullptr;
    for (KX_IOC* ioc : {a, b, c}) {
        ioc->Callback = Record;
    }
    KX_ScheduleCallbackShutdownIoc(a);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(a->pWaitNext, nullptr);
    EXPECT_EQ(b->pWaitNext, nullptr);
    fx.Drain();
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{a, b, c}));

    // Emptied so that index 1 below means the second message of the null call. The recorded text
    // is the format string itself, with its placeholders not filled in.
    fx.prints.clear();
    KX_ScheduleCallbackShutdownIoc(nullptr);
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    ASSERT_EQ(fx.prints.size(), 2u);
    EXPECT_EQ(fx.prints[1], "%s:%d: Exit, error - NULL pIoc \n");
    FreeAll({a, b, c});
    fx.ExpectQuiet();
}

TEST_F(Scheduler, DelayRunsTheCallbackFromTheTimerOnce)
{
    KX_IOC* ioc = fx.GetIoc();
    ioc->Callback = Record;
    KX_DelayIoc(ioc, 40);
    EXPECT_EQ(fx.timerDelays, (std::vector<uint32_t>{40}));
    // During the wait Callback names the trampoline; the block's own callback has to be back in
    // place once the timer has fired, as checked below.
    EXPECT_EQ(ioc->Callback, KX_BusIoDone);
    // 39 ms is one short of the delay and must run nothing; the next millisecond makes 40 and must
    // run the block.
    fx.AdvanceMs(39);
    EXPECT_TRUE(runs.empty());
    fx.AdvanceMs(1);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    EXPECT_EQ(ioc->Callback, Record);
    fx.RunAllTimers();
    EXPECT_EQ(runs.size(), 1u);
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

TEST_F(Scheduler, DelayOfZeroOrWhileStoppingQueuesWithoutTimerOrDrain)
{
    // The passes test one condition each: first a delay of zero with the core running, then a
    // delay of 500 ms with the core stopping.
    for (int stopping = 0; stopping < 2; ++stopping) {
        KX_CoreStopping = static_cast<uint32_t>(stopping);
        KX_IOC* ioc = fx.GetIoc();
        ioc->Callback = Record;
        KX_DelayIoc(ioc, stopping != 0 ? 500u : 0u);
        EXPECT_EQ(fx.PendingTimers(), 0u);
        EXPECT_TRUE(runs.empty()) << "the block ran before a drain";
        EXPECT_EQ(pCallbackReadyQueueHead, ioc);
        fx.Drain();
        EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
        // The next pass compares the whole vector again, so this pass's entry must go.
        runs.clear();
        KX_FreeIoc(ioc);
    }
    // The flag is global and would otherwise stay set for the tests that follow.
    KX_CoreStopping = 0;
    fx.ExpectQuiet();
}

// Sequence numbers of the units whose callback ran, in that order. SetUp does not clear it, so the
// tests that use it do.
std::vector<uint32_t> copiedUnits;

void RecordUnit(KX_IOC* ioc)
{
    copiedUnits.push_back(ioc->UnitSequence);
}

// One arrival order and the order in which the copies must then be issued. Sequence numbers start
// at 1, to match the NextSequence that the test sets.
struct OrderedCase {
    std::vector<uint32_t> arrivals;
    uint32_t lastUnit; // the unit that carries the last-unit flag
    std::vector<uint32_t> copied;
};

// GoogleTest finds this by argument type when it prints a parameter, so it has to stay in the
// namespace of OrderedCase.
void PrintTo(const OrderedCase& c, std::ostream* os)
{
    *os << "arrivals";
    for (uint32_t unit : c.arrivals) {
        *os << " " << unit;
    }
    *os << ", last " << c.lastUnit;
}

class OrderedCopies : public Scheduler, public ::testing::WithParamInterface<OrderedCase> {};

TEST_P(OrderedCopies, AreIssuedInUnitOrder)
{
    const OrderedCase& c = GetParam();
    copiedUnits.clear();
    fx.services.OrderedMemMove = 1;
    KX_IOC* request = fx.GetIoc();
    request->pRequest = request;
    // The ordering state is kept in the request, not in the units: unit 1 has the first turn. With
    // arrivals 3, 1, 2, unit 3 waits, 1 is copied, and the arrival of 2 releases 2 and then 3.
    request->NextSequence = 1;
    std::vector<uint8_t> source(512 * c.arrivals.size());
    std::vector<uint8_t> destination(source.size());
    std::vector<KX_IOC*> units;
    for (uint32_t sequence : c.arrivals) {
        KX_IOC* unit = KX_GetIoc(request);
        unit->UnitSequence = sequence;
        unit->Flags = sequence == c.lastUnit ? KX_IOC_FLAG_LAST_UNIT : 0;
        unit->Chunk.Entry[0] = {reinterpret_cast<uintptr_t>(destination.data()), 512};
        unit->Chunk.EntryCount = 1;
        unit->NvmeChunk.Entry[0] = {reinterpret_cast<uintptr_t>(source.data()), 512};
        unit->NvmeChunk.EntryCount = 1;
        unit->Callback = RecordUnit;
        // Kept so that all units can be freed after the drain, including one that arrives after
        // the last unit and is never copied.
        units.push_back(unit);
        KX_MemMoveListOrdered(unit, &unit->Chunk, 0, 0, &unit->NvmeChunk, 0, 0, 1);
    }
    fx.Drain();
    EXPECT_EQ(copiedUnits, c.copied);
    for (KX_IOC* unit : units) {
        KX_FreeIoc(unit);
    }
    KX_FreeIoc(request);
    fx.ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, OrderedCopies,
    ::testing::Values(OrderedCase{{3, 1, 2}, 3, {1, 2, 3}}, OrderedCase{{1, 2, 3}, 3, {1, 2, 3}},
                      OrderedCase{{2, 3, 1}, 3, {1, 2, 3}},
                      // The last unit ends the run: a later unit of the request is never copied.
                      OrderedCase{{2, 1, 3}, 2, {1, 2}}));

// The blocks that RecordUnitAndRecycle took in place of the units; the test has to free these and
// not the units.
std::vector<KX_IOC*> recycled;

// The unit's stage ends it at once: its block goes back and is taken again (cleared) before the
// copy service has returned.
void RecordUnitAndRecycle(KX_IOC* ioc)
{
    copiedUnits.push_back(ioc->UnitSequence);
    KX_FreeIoc(ioc);
    recycled.push_back(KX_GetIoc(nullptr));
}

TEST_F(Scheduler, AnOrderedCopyThatCompletesInlineAndFreesItsBlockKeepsTheRestOfTheList)
{
    copiedUnits.clear();
    recycled.clear();
    fx.services.OrderedMemMove = 1;
    KX_IOC* request = fx.GetIoc();
    request->pRequest = request;
    request->NextSequence = 1;
    std::vector<uint8_t> bytes(1024);
    // Units 3 and 2 only wait; the call for unit 1 then runs all three copies, so the service
    // walks its list while each callback frees the block it stands on.
    for (uint32_t sequence : {3u, 2u, 1u}) {
        KX_IOC* unit = KX_GetIoc(request);
        unit->UnitSequence = sequence;
        unit->Flags = sequence == 3 ? KX_IOC_FLAG_LAST_UNIT : 0;
        unit->Callback = RecordUnitAndRecycle;
        unit->Chunk.Entry[0] = {reinterpret_cast<uintptr_t>(bytes.data()), 512};
        unit->Chunk.EntryCount = 1;
        unit->NvmeChunk.Entry[0] = {reinterpret_cast<uintptr_t>(bytes.data() + 512), 512};
        unit->NvmeChunk.EntryCount = 1;
        KX_MemMoveListOrdered(unit, &unit->Chunk, 0, 0, &unit->NvmeChunk, 0, 0, 1);
    }
    // Checked without a drain. A service that read the next link from a block after its callback
    // would find it cleared and lose units 2 and 3.
    EXPECT_EQ(copiedUnits, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(request->pOrderNext, nullptr);
    for (KX_IOC* ioc : recycled) {
        KX_FreeIoc(ioc);
    }
    KX_FreeIoc(request);
    fx.ExpectQuiet();
}

// Pairs of a unit's sequence number and the first byte of its destination, read when its stage
// ran.
std::vector<std::pair<uint32_t, uint8_t>> nvmeStages;

// The next stage of an NVMe unit; it records what its destination held when it ran.
void NvmeUnitStage(KX_IOC* ioc)
{
    nvmeStages.emplace_back(ioc->UnitSequence,
                            *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(
                                ioc->ServiceArgs.pDestination->Entry[0].Address)));
}

// As the NVMe callers do: copy, then run the stage at once when the copy is done (the callback
// is no longer the trampoline's), else leave the unit to its copy's end.
void NvmeCopyThenContinue(KX_IOC* unit)
{
    unit->Callback = NvmeUnitStage;
    KX_MemMoveListOrdered2(unit, &unit->Chunk, 0, 0, &unit->NvmeChunk, 0, 0, 1);
    if (unit->Callback != KX_BusIoDoneNVMe) {
        unit->Callback(unit);
    }
}

// With ordering on, an NVMe unit that comes before its turn must neither go on before its data
// is copied nor be forgotten: its copy's end resumes it, after the copy.
TEST_F(Scheduler, AnEarlyNvmeUnitRunsOnceAfterItsOrderedCopy)
{
    nvmeStages.clear();
    // The check reads destination bytes, so the copy has to move data for real.
    fx.services.MemMoveList = KX_OsMemMoveList;
    fx.services.OrderedMemMove = 1;
    KX_IOC* request = fx.GetIoc();
    request->pRequest = request;
    request->NextSequence = 1;
    std::vector<uint8_t> source{0x11, 0x22, 0x33};
    source.resize(3 * 512);
    // Only the first byte of each 512-byte piece is checked: offsets 0, 512 and 1024 hold 0x11,
    // 0x22 and 0x33.
    source[512] = 0x22;
    source[1024] = 0x33;
    std::vector<uint8_t> destination(3 * 512, 0);
    std::vector<KX_IOC*> units;
    for (uint32_t sequence : {3u, 2u, 1u}) {
        KX_IOC* unit = KX_GetIoc(request);
        unit->UnitSequence = sequence;
        unit->Flags = sequence == 3 ? KX_IOC_FLAG_LAST_UNIT : 0;
        // Sequence numbers start at 1, so unit 3 works at offset 1024.
        const uint32_t at = (sequence - 1) * 512;
        unit->Chunk.Entry[0] = {reinterpret_cast<uintptr_t>(destination.data() + at), 512};
        unit->Chunk.EntryCount = 1;
        unit->NvmeChunk.Entry[0] = {reinterpret_cast<uintptr_t>(source.data() + at), 512};
        unit->NvmeChunk.EntryCount = 1;
        units.push_back(unit);
        NvmeCopyThenContinue(unit);
        if (sequence != 1) {
            EXPECT_TRUE(nvmeStages.empty()) << "unit " << sequence << " went on before its turn";
        }
    }
    // Unit 1 comes last because its call also copies units 2 and 3, whose stages run from their
    // copies' ends inside that call. Only after it returns does NvmeCopyThenContinue run the stage
    // of unit 1.
    EXPECT_EQ(nvmeStages,
              (std::vector<std::pair<uint32_t, uint8_t>>{{2, 0x22}, {3, 0x33}, {1, 0x11}}))
        << "every unit runs once, each after its own copy";
    EXPECT_EQ(request->pOrderNext, nullptr);
    for (KX_IOC* unit : units) {
        KX_FreeIoc(unit);
    }
    KX_FreeIoc(request);
    fx.ExpectQuiet();
}

TEST_F(Scheduler, CopiesRunAtOnceWhenOrderingIsOff)
{
    copiedUnits.clear();
    KX_IOC* request = fx.GetIoc();
    request->pRequest = request;
    request->NextSequence = 1;
    std::vector<uint8_t> bytes(1024);
    KX_IOC* unit = KX_GetIoc(request);
    // With ordering on, unit 5 would have to wait for units 1 to 4. This test leaves
    // OrderedMemMove as the fixture set it, so the copy must go ahead.
    unit->UnitSequence = 5;
    unit->Callback = RecordUnit;
    unit->Chunk.Entry[0] = {reinterpret_cast<uintptr_t>(bytes.data()), 512};
    unit->Chunk.EntryCount = 1;
    unit->NvmeChunk.Entry[0] = {reinterpret_cast<uintptr_t>(bytes.data() + 512), 512};
    unit->NvmeChunk.EntryCount = 1;
    KX_MemMoveListOrdered(unit, &unit->Chunk, 0, 0, &unit->NvmeChunk, 0, 0, 1);
    fx.Drain();
    EXPECT_EQ(copiedUnits, (std::vector<uint32_t>{5}));
    FreeAll({unit, request});
    fx.ExpectQuiet();
}

TEST_F(Scheduler, ListTrampolinesParkTheCallbackAndPassTheArguments)
{
    std::vector<uint8_t> a(1024, 0x0F), b(1024, 0xF0), parity(1024, 0);
    KX_IOC* ioc = fx.GetIoc();
    KX_IOC* holder = fx.GetIoc(); // carries the source chunks
    ioc->Chunk.Entry[0] = {reinterpret_cast<uintptr_t>(parity.data()), 1024};
    ioc->Chunk.EntryCount = 1;
    holder->Chunk.Entry[0] = {reinterpret_cast<uintptr_t>(a.data()), 1024};
    holder->Chunk.EntryCount = 1;
    holder->NvmeChunk.Entry[0] = {reinterpret_cast<uintptr_t>(b.data()), 1024};
    holder->NvmeChunk.EntryCount = 1;
    KX_SG_CHUNK* sources[2] = {&holder->Chunk, &holder->NvmeChunk};

    ioc->Callback = Record;
    KX_XorList(ioc, &ioc->Chunk, 0, 0, sources, 2, 2, KX_XOR_OP_GENERATE);
    // The arguments are stored in the block itself, so they stay valid as long as the block is
    // held.
    EXPECT_EQ(ioc->pServiceArgs, &ioc->ServiceArgs);
    EXPECT_EQ(ioc->ServiceArgs.Count, 2u);
    EXPECT_EQ(ioc->ServiceArgs.Operation, KX_XOR_OP_GENERATE);
    EXPECT_EQ(runs, (std::vector<KX_IOC*>{ioc}));
    EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
    // 0x0F XOR 0xF0 gives 0xFF.
    EXPECT_EQ(parity[0], 0xFF);

    // The NVMe twins complete inline and leave the caller to continue.
    runs.clear();
    // Relies on the parity that the XOR above left behind: both sources still combine to 0xFF, so
    // the check succeeds.
    KX_NVMeMove(ioc, &ioc->Chunk, 0, sources, 2, 2, KX_XOR_OP_CHECK);
    EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS); // the parity checks clean and is zeroed
    EXPECT_EQ(parity[0], 0x00);
    EXPECT_EQ(ioc->Callback, Record);
    EXPECT_TRUE(runs.empty());
    KX_MemMoveList2(ioc, &ioc->Chunk, &holder->Chunk, 1);
    EXPECT_EQ(ioc->Callback, Record);
    // This call has no parameters for an index or an offset, so the stored arguments must be zero.
    EXPECT_EQ(ioc->ServiceArgs.Index, 0u);
    EXPECT_EQ(ioc->ServiceArgs.SourceOffset, 0u);
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    EXPECT_EQ(parity[0], 0x0F);
    FreeAll({ioc, holder});
    fx.ExpectQuiet();
}

} // namespace
