// Clearing blocks, filling chains with pool buffers and giving them back, large lists, and
// locating and copying bytes in a chain.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"

namespace {

// Exercises the blocks and scatter chunks that carry data: what a reused block keeps, how chains
// are filled from the buffer pools and emptied, and how a byte is found in a chain. A chunk holds
// 17 entries, so the tests work around that limit, with further chunks linked through pNext. A
// fill lowers the pool's free count and a return raises it again, which is how the tests see that
// a refused request took nothing. Chunks linked from a test's own memory are unlinked before their
// block is freed. The NVMe test builds a separate fixture because its pool keeps a floor of 500
// free buffers.
class Chunks : public ::testing::Test {
  protected:
    kxtest::CoreFixture fx{{.iocs = 4, .buffers = 40}};
};

TEST_F(Chunks, FreshBlockStartsClearWithItsCursorOnItsOwnChunk)
{
    KX_IOC* parent = fx.GetIoc();
    // A request pointer that is not null, so that the child's copy of it can be told from a
    // cleared field.
    parent->pRequest = parent;
    parent->Timeout = 33;
    // Two flags are set so that the check below can show one inherited and the other dropped.
    parent->Flags = KX_IOC_FLAG_4K | KX_IOC_FLAG_WRITE;
    KX_IOC* used = fx.GetIoc();
    // Dirties fields of both sorts, those KX_GetIoc must clear and those it leaves alone, before
    // the block goes back to the stack.
    used->Chunk.Kind = KX_SG_KIND_POOL;
    used->Chunk.MemoryId = 77;
    used->IocsWanted = 9;
    used->NextSequence = 4;
    used->State = 12;
    used->LockHandle = 99;
    used->pParent = parent;
    used->Chunk.EntryCount = 3;
    KX_FreeIoc(used);

    KX_IOC* child = KX_GetIoc(parent);
    ASSERT_EQ(child, used) << "the stack gives back the block freed last";
    EXPECT_EQ(child->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(child->Timeout, 33u);
    EXPECT_EQ(child->pRequest, parent);
    EXPECT_EQ(child->Flags, KX_IOC_FLAG_4K) << "only the 4K flag is inherited";
    // A cursor left on another chunk from the block's former use would make the new user walk the
    // wrong list.
    EXPECT_EQ(child->pCurrentChunk, &child->Chunk);
    EXPECT_EQ(child->ChunkIndex, 0u);
    EXPECT_EQ(child->ChunkOffset, 0u);
    EXPECT_EQ(child->InUse, 1u);
    EXPECT_EQ(child->State, 0u);
    EXPECT_EQ(child->LockHandle, 0u);
    EXPECT_EQ(child->pParent, nullptr);
    EXPECT_EQ(child->Chunk.EntryCount, 0u);
    // Left as they were.
    EXPECT_EQ(child->Chunk.Kind, KX_SG_KIND_POOL);
    EXPECT_EQ(child->Chunk.MemoryId, 77u);
    EXPECT_EQ(child->IocsWanted, 9u);
    EXPECT_EQ(child->NextSequence, 4u);

    parent->Timeout = 0;
    KX_FreeIoc(child);
    child = KX_GetIoc(parent);
    EXPECT_EQ(child->Timeout, KX_IOC_DEFAULT_TIMEOUT) << "a parent without time-out gives none";
    KX_FreeIoc(child);
    KX_FreeIoc(parent);
    fx.ExpectQuiet();
}

TEST_F(Chunks, FillOfSeventeenUsesOneChunkAndEighteenTheNext)
{
    KX_IOC* ioc = fx.GetIoc();
    // 17 is the most one chunk holds, so this fill needs no next chunk.
    KX_FillBufferList(&ioc->Chunk, 17, 0);
    EXPECT_EQ(ioc->Chunk.EntryCount, 17u);
    EXPECT_EQ(ioc->Chunk.MemoryId, kxtest::kDataMemoryId);
    for (uint32_t i = 0; i < 17; ++i) {
        EXPECT_TRUE(fx.IsPoolBuffer(ioc->Chunk.Entry[i].Address));
        EXPECT_EQ(ioc->Chunk.Entry[i].Length, KX_DATA_BUFFER_SIZE);
    }
    EXPECT_EQ(KX_FreeBufferCount, 40u - 17u);
    KX_ReturnBufferList(&ioc->Chunk);
    EXPECT_EQ(KX_FreeBufferCount, 40u);
    // The return also wipes the address and the memory id, so the chunk no longer refers to
    // buffers that others may now take.
    EXPECT_EQ(kxtest::EntryAddress(ioc->Chunk.Entry[0]), 0u);
    EXPECT_EQ(ioc->Chunk.MemoryId, 0u);

    KX_SG_CHUNK second{};
    ioc->Chunk.pNext = &second;
    // The first 17 entries fill the block's own chunk and the eighteenth goes to entry 0 of the
    // next.
    KX_FillBufferList(&ioc->Chunk, 18, 0);
    EXPECT_EQ(ioc->Chunk.EntryCount, 17u);
    EXPECT_EQ(second.EntryCount, 1u);
    EXPECT_EQ(second.MemoryId, kxtest::kDataMemoryId);
    EXPECT_TRUE(fx.IsPoolBuffer(second.Entry[0].Address));
    EXPECT_EQ(KX_FreeBufferCount, 40u - 18u);
    KX_ReturnBufferList(&ioc->Chunk);
    EXPECT_EQ(KX_FreeBufferCount, 40u);
    // second lives on this function's stack, so the block must not go back still pointing at it.
    ioc->Chunk.pNext = nullptr;
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

uint32_t gShortStatus;
// Keeps only the status, since the test needs to know how the blocked request ended.
void RecordShortStatus(KX_IOC* ioc)
{
    gShortStatus = ioc->Status;
}

// A chain too short for the count takes no buffer: the chain and the stack stay as they were,
// and a requester served by the pool resumes with 26 instead of walking past its chain later.
TEST_F(Chunks, AFillIntoAChainTooShortTakesNothing)
{
    KX_IOC* ioc = fx.GetIoc();
    ioc->Chunk.pNext = nullptr;
    // A copy of the whole chunk, so that the comparison after the refused fill notices a change in
    // any field.
    const KX_SG_CHUNK before = ioc->Chunk;
    EXPECT_EQ(KX_FillBufferList(&ioc->Chunk, 18, 0), 0u);
    EXPECT_EQ(KX_FreeBufferCount, fx.bufferCount());
    EXPECT_EQ(std::memcmp(&before, &ioc->Chunk, sizeof(before)), 0);

    // Long enough a chain, but more than the stack holds.
    KX_SG_CHUNK second{};
    KX_SG_CHUNK third{};
    ioc->Chunk.pNext = &second;
    second.pNext = &third;
    // Three chunks have room for 51 entries, so asking for 41 can fail only because the pool holds
    // 40.
    EXPECT_EQ(KX_FillBufferList(&ioc->Chunk, fx.bufferCount() + 1, 0), 0u);
    EXPECT_EQ(KX_FreeBufferCount, fx.bufferCount());
    EXPECT_EQ(kxtest::EntryAddress(third.Entry[0]), 0u);

    gShortStatus = 0;
    ioc->Chunk.pNext = nullptr;
    ioc->Callback = RecordShortStatus;
    // The block's only chunk holds 17 entries. Waiting could not help, so the request must come
    // back with an error and stay out of the waiting queue.
    KX_GetDataMemoryBlocking(ioc, &ioc->Chunk, 18, 0, nullptr);
    fx.Drain();
    EXPECT_EQ(gShortStatus, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(KX_FreeBufferCount, fx.bufferCount());
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr);
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

TEST_F(Chunks, FillWithKeepFillsOnlyTheHoles)
{
    std::vector<uint8_t> own(512);
    KX_IOC* ioc = fx.GetIoc();
    // Entry 1 already has memory of its own, while address 0 marks entries 0 and 2 as the holes to
    // fill.
    ioc->Chunk.Entry[1] = {reinterpret_cast<uintptr_t>(own.data()), 512};
    ioc->Chunk.Entry[0].Address = 0;
    ioc->Chunk.Entry[2].Address = 0;
    KX_FillBufferList(&ioc->Chunk, 3, 1);
    // Two of the 40 buffers went into the holes; a third would mean that entry 1 was overwritten.
    EXPECT_EQ(KX_FreeBufferCount, 38u);
    EXPECT_EQ(kxtest::EntryAddress(ioc->Chunk.Entry[1]), reinterpret_cast<uintptr_t>(own.data()));
    EXPECT_EQ(ioc->Chunk.Entry[1].Length, 512u);
    EXPECT_TRUE(fx.IsPoolBuffer(ioc->Chunk.Entry[0].Address));
    EXPECT_TRUE(fx.IsPoolBuffer(ioc->Chunk.Entry[2].Address));
    // The test's own memory must leave the chunk first, or the return would hand it to the pool as
    // one of its buffers.
    ioc->Chunk.Entry[1] = {0, 0};
    KX_ReturnBufferList(&ioc->Chunk);
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

TEST_F(Chunks, FreeIocBuffersReleasesByKind)
{
    KX_IOC* ioc = fx.GetIoc();
    // Kind 1: entries from the allocator.
    ioc->Chunk.Kind = KX_SG_KIND_MALLOC;
    ioc->Chunk.EntryCount = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        // Each entry gets its own allocation, since the release by kind frees them one at a time.
        ioc->Chunk.Entry[i] = {reinterpret_cast<uintptr_t>(KX_MALLOC(100)), 100};
    }
    KX_FreeIocBuffers(ioc);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kxtest::EntryAddress(ioc->Chunk.Entry[i]), 0u);
    }
    // Kind 2: pool buffers.
    ioc->Chunk.Kind = KX_SG_KIND_POOL;
    // The fill sets the entry count to 5 itself, and the release relies on that count.
    KX_FillBufferList(&ioc->Chunk, 5, 0);
    KX_FreeIocBuffers(ioc);
    EXPECT_EQ(KX_FreeBufferCount, 40u);
    // Neither kind: the entries are someone else's.
    std::vector<uint8_t> own(64);
    ioc->Chunk.Kind = 0;
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.Entry[0] = {reinterpret_cast<uintptr_t>(own.data()), 64};
    KX_FreeIocBuffers(ioc);
    EXPECT_EQ(kxtest::EntryAddress(ioc->Chunk.Entry[0]), reinterpret_cast<uintptr_t>(own.data()));
    KX_FreeIoc(ioc);
    fx.ExpectQuiet();
}

// Counts the chunks linked behind the given one; the first chunk itself is left out, so a list
// that fits in 17 entries gives 0.
uint32_t ChainedChunks(const KX_SG_CHUNK* first)
{
    uint32_t n = 0;
    for (const KX_SG_CHUNK* c = first->pNext; c != nullptr; c = c->pNext) {
        n += 1;
    }
    return n;
}

struct LargeListCase {
    uint32_t entries;
    // Chunks linked behind the block's own, which takes the first 17 entries: 40 entries leave 23,
    // so two more chunks with 17 and 6.
    uint32_t chained;
    uint32_t lastCount;
};

// The test library finds this by argument-dependent lookup, so it must stay in the namespace of
// the case type.
void PrintTo(const LargeListCase& c, std::ostream* os)
{
    *os << c.entries << " entries";
}

class LargeLists : public Chunks, public ::testing::WithParamInterface<LargeListCase> {};

TEST_P(LargeLists, ChainAsManyChunksAsTheEntriesNeed)
{
    const LargeListCase& c = GetParam();
    KX_LARGE_SG_LIST* list = static_cast<KX_LARGE_SG_LIST*>(KX_MALLOC(KX_LARGE_SG_LIST_SIZE));
    // A nonzero pattern, so that memory the set-up failed to clear shows in the address checks.
    std::memset(static_cast<void*>(list), 0xA5, sizeof(*list));
    KX_IOC* ioc = fx.GetIoc();
    // Runs both set-up functions on the same memory: the first links it behind Chunk, the second
    // behind NvmeChunk. The second pass has to clear what the first left there.
    for (int twin = 0; twin < 2; ++twin) {
        KX_SG_CHUNK* first = twin == 0 ? &ioc->Chunk : &ioc->NvmeChunk;
        if (twin == 0) {
            KX_InitLargeList(ioc, list, c.entries);
        } else {
            KX_InitLargeList2(ioc, list, c.entries);
            EXPECT_EQ(ioc->LargeListCount, c.entries);
        }
        EXPECT_EQ(ChainedChunks(first), c.chained);
        for (uint32_t k = 0; k < c.chained; ++k) {
            // Chunks before the last are full and the last takes the rest, so 137 entries give
            // seven full chunks and one with a single entry.
            EXPECT_EQ(list->Chunk[k].EntryCount, k + 1 < c.chained ? 17u : c.lastCount);
            EXPECT_EQ(kxtest::EntryAddress(list->Chunk[k].Entry[0]), 0u) << "the list is zeroed";
        }
        if (c.chained != 0) {
            EXPECT_EQ(first->pNext, &list->Chunk[0]);
        }
    }
    EXPECT_GE(fx.zeroCalls, 2u);
    // Both chains still point into the list, so they are cut before the block goes back and the
    // list is freed.
    ioc->Chunk.pNext = nullptr;
    ioc->NvmeChunk.pNext = nullptr;
    KX_FreeIoc(ioc);
    KX_FREE(list);
    fx.ExpectQuiet();
}

// The cases sit on both sides of the chunk limits: 17 needs no further chunk and 18 needs one, 136
// fills seven exactly and 137 starts an eighth.
INSTANTIATE_TEST_SUITE_P(Chunks, LargeLists,
                         ::testing::Values(LargeListCase{153, 8, 17}, LargeListCase{136, 7, 17},
                                           LargeListCase{137, 8, 1}, LargeListCase{18, 1, 1},
                                           LargeListCase{17, 0, 0}, LargeListCase{40, 2, 6}));

// A chain of two chunks: entries of 100, 200, 300 bytes, then 50 and 400 in the next chunk.
class Slices : public Chunks {
  protected:
    void SetUp() override
    {
        first.EntryCount = 3;
        first.pNext = &second;
        second.EntryCount = 2;
        uint32_t lengths[] = {100, 200, 300, 50, 400};
        uint32_t at = 0;
        for (uint32_t i = 0; i < 5; ++i) {
            // The first three lengths go to the first chunk, and the last two restart at index 0
            // in the second.
            KX_SG_CHUNK& c = i < 3 ? first : second;
            c.Entry[i < 3 ? i : i - 3] = {reinterpret_cast<uintptr_t>(bytes.data() + at),
                                          lengths[i]};
            at += lengths[i];
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The entries lie back to back in this array, so the byte at chain distance d is
            // bytes[d], with the value d times 3 modulo 256.
            bytes[i] = static_cast<uint8_t>(i * 3);
        }
    }

    // 1050 is the sum of the five entry lengths, 600 in the first chunk and 450 in the second.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1050);
    KX_SG_CHUNK first{};
    KX_SG_CHUNK second{};
};

struct SliceCase {
    // The distance is counted from the position given by index and offset, not from the start of
    // the chain.
    uint32_t distance, index, offset;
    // The expected return value; with 0 the fields after it are placeholders and are not compared.
    uint32_t ok;
    int chunk; // 0 first, 1 second
    uint32_t outIndex, outOffset;
};

void PrintTo(const SliceCase& c, std::ostream* os)
{
    *os << "distance " << c.distance << " from " << c.index << "/" << c.offset;
}

class SliceCases : public Slices, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(SliceCases, LocateTheByteAtADistance)
{
    const SliceCase& c = GetParam();
    KX_SG_CURSOR out{};
    ASSERT_EQ(KX_SliceBufferList(&first, c.distance, c.index, c.offset, &out), c.ok);
    if (c.ok != 0) {
        EXPECT_EQ(out.pChunk, c.chunk == 0 ? &first : &second);
        EXPECT_EQ(out.Index, c.outIndex);
        EXPECT_EQ(out.Offset, c.outOffset);
    }
}

// Distance 95 from 0/5 reaches byte 100, which is the start of entry 1 because entry 0 ends at 99.
// Distance 1049 passes 600 bytes in the first chunk and 50 in the next entry, leaving offset 399
// in the last. Index 3 is no entry of the first chunk, and offset 101 lies outside an entry of 100
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Chunks, SliceCases,
    ::testing::Values(
        // Inside the first entry: the start offset is added.
        SliceCase{10, 0, 5, 1, 0, 0, 15}, SliceCase{0, 0, 0, 1, 0, 0, 0},
        SliceCase{94, 0, 5, 1, 0, 0, 99}, SliceCase{95, 0, 5, 1, 0, 1, 0},
        // Across entries and on into the next chunk.
        SliceCase{350, 0, 0, 1, 0, 2, 50}, SliceCase{600, 0, 0, 1, 1, 0, 0},
        SliceCase{649, 0, 0, 1, 1, 0, 49}, SliceCase{650, 0, 0, 1, 1, 1, 0},
        SliceCase{10, 2, 290, 1, 1, 0, 0},
        // A start offset at the very end of its entry leaves nothing of it.
        SliceCase{0, 0, 100, 1, 0, 1, 0}, SliceCase{5, 1, 200, 1, 0, 2, 5},
        // The chain's total length and beyond, and starts that are no position.
        SliceCase{1050, 0, 0, 0, 0, 0, 0}, SliceCase{1049, 0, 0, 1, 1, 1, 399},
        SliceCase{0, 3, 0, 0, 0, 0, 0}, SliceCase{0, 0, 101, 0, 0, 0, 0}));

TEST_F(Slices, CopyOutReadsAcrossEntriesAndChunks)
{
    std::vector<uint8_t> out(300, 0);
    // Distance 450 plus start offset 20 is byte 470, at offset 170 of the third entry. The copy
    // takes the 130 bytes left there, the whole 50 of the next entry and 120 of the last, 300 in
    // all.
    ASSERT_EQ(KX_SliceBufferList2(&first, out.data(), 300, 450, 0, 20), 1u);
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(out[i], static_cast<uint8_t>((470 + i) * 3)) << i;
    }
    // 1000 plus 100 passes the total of 1050, so the copy is refused although its first 50 bytes
    // exist.
    EXPECT_EQ(KX_SliceBufferList2(&first, out.data(), 100, 1000, 0, 0), 0u)
        << "bytes past the chain's end";
    EXPECT_EQ(KX_SliceBufferList2(&first, out.data(), 1, 1050, 0, 0), 0u);
}

// The NVMe buffers of a fixture with the pool's floor of 500 and a few more.
TEST(NvmeBuffers, ComeAllOrNoneAndKeepTheirFloor)
{
    kxtest::CoreFixture fx({.iocs = 4, .buffers = 1, .nvmeBuffers = 504});
    KX_IOC* ioc = fx.GetIoc();
    std::vector<uint64_t> held;
    // Pops single buffers directly, without the floor check of the list allocation, and keeps them
    // in held so they can be pushed back.
    auto hold = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t b = 0;
            ASSERT_NE(KX_InterlockedNVMeBufferPop(&b), 0u);
            held.push_back(b);
        }
    };
    hold(4);
    EXPECT_EQ(KX_AllocBufferList(&ioc->Chunk, 1, 0), 0u) << "500 free is the floor";
    EXPECT_EQ(KX_NvmeFreeBufferCount, 500u);
    // One buffer back makes 501 free, so exactly one can be allocated before the floor is met.
    KX_InterlockedNVMeBufferPush(held.back());
    held.pop_back();

    kxtest::doubles.nvmeListPopError = 0xC0000001;
    kxtest::doubles.nvmeListPopsLeft = 3; // the list fails part way
    EXPECT_EQ(KX_AllocBufferList(&ioc->Chunk, 1, 0), 1u);
    KX_FreeBufferList(&ioc->Chunk, nullptr);
    // One more pop may succeed: the next allocation uses it, and the one after is refused by the
    // list although the count would allow it.
    kxtest::doubles.nvmeListPopsLeft = 1;
    EXPECT_EQ(KX_AllocBufferList(&ioc->Chunk, 1, 0), 1u) << "one left above the floor";
    KX_FreeBufferList(&ioc->Chunk, nullptr);
    EXPECT_EQ(KX_AllocBufferList(&ioc->Chunk, 1, 0), 0u) << "the platform refuses the pop";
    EXPECT_EQ(KX_NvmeFreeBufferCount, 501u) << "the refused pop gave its count back";
    EXPECT_EQ(kxtest::EntryAddress(ioc->Chunk.Entry[0]), 0u);
    kxtest::doubles.nvmeListPopError = 0;
    kxtest::doubles.nvmeListPopsLeft = UINT32_MAX;

    // A chain of one chunk cannot take 18, however many the pool has.
    ioc->Chunk.pNext = nullptr;
    EXPECT_EQ(KX_AllocBufferList(&ioc->Chunk, 18, 0), 0u) << "the chain holds 17";
    EXPECT_EQ(KX_NvmeFreeBufferCount, 501u) << "a short chain takes nothing";

    // The three buffers still held bring the free count from 501 back to 504.
    for (uint64_t b : held) {
        KX_InterlockedNVMeBufferPush(b);
    }
    held.clear();
    uint32_t outstanding = 4;
    // Taking 4 of 504 lands exactly on the floor of 500, which is still allowed.
    ASSERT_EQ(KX_AllocBufferList(&ioc->Chunk, 4, 0), 1u);
    EXPECT_EQ(ioc->Chunk.EntryCount, 4u);
    EXPECT_EQ(ioc->Chunk.MemoryId, kxtest::kDataMemoryId);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(fx.IsNvmeBuffer(kxtest::EntryAddress(ioc->Chunk.Entry[i])));
    }
    EXPECT_EQ(KX_NvmeFreeBufferCount, 500u);
    // The counter passed in goes down by one for each buffer returned, here from 4 to 0.
    KX_FreeBufferList(&ioc->Chunk, &outstanding);
    EXPECT_EQ(outstanding, 0u);
    EXPECT_EQ(KX_NvmeFreeBufferCount, 504u);
    EXPECT_EQ(ioc->Chunk.MemoryId, 0u);
    EXPECT_EQ(kxtest::doubles.issueBufferWaitDpcCalls, 0u) << "no buffer waiter";

    // A buffer that is not the pool's is refused, not linked over another's entry.
    const uint32_t stray = KX_StrayReturns;
    KX_InterlockedNVMeBufferPush(kxtest::EntryAddress(ioc->Chunk.Entry[0]) + 512);
    // The address of a local variable, which cannot belong to the pool.
    uint64_t local = reinterpret_cast<uintptr_t>(&outstanding);
    KX_InterlockedNVMeBufferPush(local);
    EXPECT_EQ(KX_StrayReturns, stray + 2);
    EXPECT_EQ(KX_NvmeFreeBufferCount, 504u);
    // Puts back the count that the two deliberate strays raised.
    KX_StrayReturns = stray;

    KX_IOC* waiter = fx.GetIoc();
    // Placed by hand as a waiter, so that the return has a reason to ask for the wait DPC.
    pNVMeBufferWaitingQueueHead = waiter;
    ASSERT_EQ(KX_AllocBufferList(&ioc->Chunk, 2, 0), 1u);
    KX_FreeBufferList(&ioc->Chunk, nullptr);
    EXPECT_EQ(kxtest::doubles.issueBufferWaitDpcCalls, 1u);
    EXPECT_EQ(KX_NVMeBufferWaitFlag, 0u);
    // The waiter was never really queued, so the head is cleared before its block is freed.
    pNVMeBufferWaitingQueueHead = nullptr;
    KX_FreeIoc(waiter);
    KX_FreeIoc(ioc);
    fx.ExpectNvmePoolsWhole();
    fx.ExpectQuiet();
}

} // namespace
