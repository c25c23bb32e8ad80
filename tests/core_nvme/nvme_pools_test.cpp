// The NVMe pools: the reserve of 500, all-or-none sets given back in full, waiters served in
// order by the frees, families and the large lists.
#include <gtest/gtest.h>

#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"

namespace {

std::vector<KX_IOC*> served;

void Served(KX_IOC* ioc)
{
    served.push_back(ioc);
}

class NvmePools : public ::testing::Test {
  protected:
    NvmePools() : fx({.iocs = 8, .buffers = 1, .nvmeIocs = 510})
    {
        served.clear();
    }
    // Takes IOCs off the list (below the reserve as well) until `left` remain.
    void LeaveOnList(uint32_t left)
    {
        while (KX_NvmeFreeIocCount > left) {
            held.push_back(KX_PopNVMeCarrierIoc());
        }
    }
    void GiveBack()
    {
        for (KX_IOC* ioc : held) {
            KX_FreeNVMeCoreIoc(ioc);
        }
        held.clear();
    }
    kxtest::CoreFixture fx;
    std::vector<KX_IOC*> held;
};

TEST_F(NvmePools, TheFirstIocOfASetComesOnlyFromAboveTheReserve)
{
    LeaveOnList(500);
    KX_IOC* one = nullptr;
    EXPECT_EQ(KX_InterlockedNVMeCoreIocPop(nullptr, &one, 1), 0u) << "500 on the list";
    EXPECT_EQ(one, nullptr);
    EXPECT_EQ(KX_NvmeFreeIocCount, 500u);
    KX_FreeNVMeCoreIoc(held.back());
    held.pop_back();
    // 501: one IOC above the mark, and the rest of the set from the reserve.
    KX_IOC* set[4] = {};
    KX_IOC requester{};
    requester.Timeout = 77;
    requester.Flags = KX_IOC_FLAG_4K;
    ASSERT_EQ(KX_InterlockedNVMeCoreIocPop(&requester, set, 4), 1u);
    EXPECT_EQ(KX_NvmeFreeIocCount, 497u);
    for (KX_IOC* ioc : set) {
        EXPECT_EQ(ioc->InUse, 1u);
        EXPECT_NE(ioc->Flags2 & KX_IOC_FLAG2_NVME_POOL, 0u);
        EXPECT_EQ(ioc->Timeout, 77u);
        EXPECT_NE(ioc->Flags & KX_IOC_FLAG_4K, 0u);
        EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
        held.push_back(ioc);
    }
    GiveBack();
    fx.ExpectNvmePoolsWhole();
}

TEST_F(NvmePools, ASetThatCannotBeHadWholeTakesNothing)
{
    LeaveOnList(503);
    kxtest::doubles.nvmeListPopError = 0xC0000001;
    kxtest::doubles.nvmeListPopsLeft = 2; // the list fails on the third pop
    KX_IOC* set[5] = {};
    EXPECT_EQ(KX_InterlockedNVMeCoreIocPop(nullptr, set, 5), 0u);
    EXPECT_EQ(KX_NvmeFreeIocCount, 503u) << "the two taken went back";
    kxtest::doubles.nvmeListPopError = 0;
    EXPECT_EQ(KX_InterlockedNVMeCoreIocPop(nullptr, set, 17), 0u) << "more than a row";
    GiveBack();
    fx.ExpectNvmePoolsWhole();
}

// A set waiter that wants 4 is served by the free that brings the list to 501, in arrival
// order, before any one-IOC waiter.
TEST_F(NvmePools, WaitersAreServedInOrderBySetsFirst)
{
    LeaveOnList(500);
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_IOC* c = fx.GetIoc();
    KX_IOC* setA[4] = {};
    KX_IOC* setB[2] = {};
    KX_IOC* slot = nullptr;
    a->Callback = Served;
    b->Callback = Served;
    c->Callback = Served;
    KX_GetNVMeCoreIocs(a, setA, 4);
    KX_GetNVMeCoreIocs(b, setB, 2);
    KX_GetNVMeCoreIoc(c, &slot);
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(KX_NvmeIocSetWaiterCount, 2u);
    EXPECT_EQ(KX_NvmePoolWaiterCount, 1u);
    KX_FreeNVMeCoreIoc(held.back()); // 501
    held.pop_back();
    EXPECT_EQ(served, (std::vector<KX_IOC*>{a})) << "b's first IOC would be from the reserve";
    EXPECT_EQ(KX_NvmeFreeIocCount, 497u);
    for (KX_IOC* ioc : setA) {
        KX_FreeNVMeCoreIoc(ioc);
    }
    // Back to 501 at the last of those frees: b is served, and c on the next.
    EXPECT_EQ(served, (std::vector<KX_IOC*>{a, b}));
    KX_FreeNVMeCoreIoc(held.back());
    held.pop_back();
    KX_FreeNVMeCoreIoc(held.back());
    held.pop_back();
    EXPECT_EQ(served, (std::vector<KX_IOC*>{a, b, c}));
    EXPECT_EQ(KX_NvmeIocSetWaiterCount, 0u);
    EXPECT_EQ(KX_NvmePoolWaiterCount, 0u);
    KX_FreeNVMeCoreIoc(setB[0]);
    KX_FreeNVMeCoreIoc(setB[1]);
    KX_FreeNVMeCoreIoc(slot);
    KX_FreeIoc(a);
    KX_FreeIoc(b);
    KX_FreeIoc(c);
    GiveBack();
    fx.ExpectNvmePoolsWhole();
    fx.ExpectQuiet();
}

// Another processor frees an IOC after this requester's pop failed and before it is queued:
// that free saw no waiter, so the requester must look again once it is queued.
TEST_F(NvmePools, AFreeBetweenAFailedPopAndTheQueueingIsNotLost)
{
    LeaveOnList(501);
    KX_IOC* requester = fx.GetIoc();
    requester->Callback = Served;
    KX_IOC* set[2] = {};
    kxtest::doubles.nvmeListPopError = 0xC0000001;
    kxtest::doubles.nvmeListPopsLeft = 1;
    kxtest::doubles.nvmeListPopErrorHook = [this] {
        kxtest::doubles.nvmeListPopError = 0;
        KX_FreeNVMeCoreIoc(held.back());
        held.pop_back();
    };
    KX_GetNVMeCoreIocs(requester, set, 2);
    EXPECT_EQ(served, (std::vector<KX_IOC*>{requester}));
    EXPECT_EQ(KX_NvmeIocSetWaiterCount, 0u);
    if (!served.empty()) {
        KX_FreeNVMeCoreIoc(set[0]);
        KX_FreeNVMeCoreIoc(set[1]);
    }
    KX_FreeIoc(requester);
    GiveBack();
    fx.ExpectNvmePoolsWhole();
}

TEST_F(NvmePools, AFamilyGoesBackChildByChildAndItsRecordLast)
{
    KX_IOC* set[3] = {};
    ASSERT_EQ(KX_InterlockedNVMeCoreIocPop(nullptr, set, 3), 1u);
    KX_IOC* record = set[0];
    record->ChildCount = 3;
    record->Children[0] = record;
    record->Children[1] = set[1];
    record->Children[2] = set[2];
    KX_FreeNVMeIocFamily(record);
    EXPECT_EQ(record->InUse, 0u);
    EXPECT_EQ(set[1]->InUse, 0u);
    fx.ExpectNvmePoolsWhole();
    // A record outside its own array keeps itself.
    ASSERT_EQ(KX_InterlockedNVMeCoreIocPop(nullptr, set, 2), 1u);
    set[0]->ChildCount = 1;
    set[0]->Children[0] = set[1];
    KX_FreeNVMeIocFamily(set[0]);
    EXPECT_EQ(set[0]->InUse, 1u);
    KX_FreeNVMeCoreIoc(set[0]);
    fx.ExpectNvmePoolsWhole();
}

TEST_F(NvmePools, PushesOfNothingAreRefused)
{
    const uint32_t count = KX_NvmeFreeIocCount;
    KX_InterlockedNVMeCoreIocPush(nullptr);
    EXPECT_EQ(KX_NvmeFreeIocCount, count);
    KX_InterlockedNVMeLargeR5BufferPush(nullptr);
    EXPECT_TRUE(kxtest::doubles.nvmeLargeLists.empty());
    EXPECT_EQ(KX_NvmeFreeLargeR5Count, 0u);
    EXPECT_TRUE(fx.prints.empty() || fx.prints.back().find("LargeR5") == std::string::npos)
        << "a null large list is ignored, not reported";
}

// Free IOCs in the processors' caches count as free: the reserve's rule is that of one list
// holding every free IOC. Each case leaves IOCs cached on other processors and asks on
// processor 0; `free` is the number free in all, `granted` what the list's rule answers.
struct CachedElsewhere {
    const char* name;
    uint32_t held;       // taken and kept on processor 0
    uint32_t cached[3];  // taken and given back on processors 1, 2 and 3
    uint32_t localCache; // of those held, given back on processor 0 before the ask
    bool carrier;        // the ask is a member-error carrier, which may take the reserve
    bool granted;
};

class NvmePoolCaches : public NvmePools, public ::testing::WithParamInterface<CachedElsewhere> {
  protected:
    ~NvmePoolCaches() override
    {
        kxtest::currentProcessor = 0;
    }
    KX_IOC* TakeOn(uint32_t processor)
    {
        kxtest::currentProcessor = processor;
        KX_IOC* ioc = KX_PopNVMeCarrierIoc();
        kxtest::currentProcessor = 0;
        return ioc;
    }
    void FreeOn(uint32_t processor, KX_IOC* ioc)
    {
        kxtest::currentProcessor = processor;
        KX_FreeNVMeCoreIoc(ioc);
        kxtest::currentProcessor = 0;
    }
};

TEST_P(NvmePoolCaches, TheReserveCountsIocsCachedOnEveryProcessor)
{
    const CachedElsewhere& c = GetParam();
    for (uint32_t i = 0; i < c.held; ++i) {
        held.push_back(TakeOn(0));
    }
    for (uint32_t p = 0; p < 3; ++p) {
        std::vector<KX_IOC*> taken;
        for (uint32_t i = 0; i < c.cached[p]; ++i) {
            taken.push_back(TakeOn(p + 1));
        }
        for (KX_IOC* ioc : taken) {
            FreeOn(p + 1, ioc);
        }
    }
    for (uint32_t i = 0; i < c.localCache; ++i) {
        FreeOn(0, held.back());
        held.pop_back();
    }
    const uint32_t free = 510 - static_cast<uint32_t>(held.size());
    ASSERT_EQ(KX_NVMeFreeIocs(), free);
    ASSERT_LT(KX_NvmeFreeIocCount, free) << "some of the free IOCs are in caches";
    KX_IOC* one = c.carrier ? KX_PopNVMeCarrierIoc() : nullptr;
    if (!c.carrier && KX_InterlockedNVMeCoreIocPop(nullptr, &one, 1) == 0) {
        one = nullptr;
    }
    EXPECT_EQ(one != nullptr, c.granted) << free << " free";
    EXPECT_EQ(KX_NVMeFreeIocs(), free - (one != nullptr ? 1 : 0)) << "nothing lost or made";
    if (one != nullptr) {
        EXPECT_EQ(one->InUse, 1u);
        held.push_back(one);
    }
    GiveBack();
    fx.ExpectNvmePoolsWhole();
}

INSTANTIATE_TEST_SUITE_P(
    Edges, NvmePoolCaches,
    ::testing::Values(
        // 501 free, 10 of them in another processor's cache: granted from the list.
        CachedElsewhere{"OneAboveTheMarkWithTheRestCachedElsewhere", 9, {10, 0, 0}, 0, false, true},
        // 500 free over three caches and the list: refused, wherever they are.
        CachedElsewhere{"AtTheMarkSpreadOverThreeCaches", 10, {5, 7, 3}, 0, false, false},
        CachedElsewhere{"AtTheMarkWithOneInThisProcessorsCache", 11, {9, 0, 0}, 1, false, false},
        // 501: two in this processor's cache and 499 on the list.
        CachedElsewhere{"OneAboveTheMarkFromThisProcessorsCache", 11, {0, 0, 0}, 2, false, true},
        CachedElsewhere{"OneAboveTheMarkOnlyThroughOtherCaches", 14, {15, 5, 0}, 5, false, true},
        // Every free IOC in caches and the list empty: a carrier still gets one.
        CachedElsewhere{"ACarrierWithTheListEmpty", 480, {15, 15, 0}, 0, true, true}),
    [](const ::testing::TestParamInfo<CachedElsewhere>& info) { return info.param.name; });

// What processor 1 cached before anyone waited serves a requester on processor 0; once a
// requester waits, processor 1's free goes to it instead of its cache.
TEST_F(NvmePools, AFreeOnAnotherProcessorServesAWaiter)
{
    LeaveOnList(500);
    kxtest::currentProcessor = 1;
    KX_FreeNVMeCoreIoc(held.back()); // cached on processor 1 before anyone waits: 501 free
    held.pop_back();
    kxtest::currentProcessor = 0;
    KX_IOC* requester = fx.GetIoc();
    requester->Callback = Served;
    KX_IOC* slot = nullptr;
    // 501 free: the ask pulls processor 1's cache back and is served at once.
    KX_GetNVMeCoreIoc(requester, &slot);
    ASSERT_EQ(served, (std::vector<KX_IOC*>{requester}));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(KX_NvmeFreeIocCount, 500u);
    // Now 500 free: the second ask waits, and the free of the first on processor 1 serves it.
    KX_IOC* second = fx.GetIoc();
    second->Callback = Served;
    KX_IOC* secondSlot = nullptr;
    KX_GetNVMeCoreIoc(second, &secondSlot);
    EXPECT_EQ(KX_NvmePoolWaiterCount, 1u);
    kxtest::currentProcessor = 1;
    KX_FreeNVMeCoreIoc(slot);
    kxtest::currentProcessor = 0;
    EXPECT_EQ(served, (std::vector<KX_IOC*>{requester, second}));
    EXPECT_EQ(KX_NvmePoolWaiterCount, 0u);
    EXPECT_EQ(KX_NVMeFreeIocs(), 500u) << "the waiter got the freed IOC";
    KX_FreeNVMeCoreIoc(secondSlot);
    KX_FreeIoc(requester);
    KX_FreeIoc(second);
    GiveBack();
    fx.ExpectNvmePoolsWhole();
    fx.ExpectQuiet();
}

// A cache holds a few IOCs at most: the rest of a processor's frees go to the list.
TEST_F(NvmePools, ACacheIsBounded)
{
    LeaveOnList(400);
    const uint32_t taken = static_cast<uint32_t>(held.size());
    GiveBack();
    EXPECT_EQ(KX_NVMeFreeIocs(), 510u);
    const uint32_t onList = KX_NvmeFreeIocCount;
    EXPECT_GE(onList, 400 + taken - 16) << "more than 16 cached on one processor";
    EXPECT_EQ(KX_FlushNVMeIocCaches(), 510 - onList);
    fx.ExpectNvmePoolsWhole();
}

// A buffer waiter is queued behind the failed allocation and served, once, when buffers come
// back, by the buffer-wait DPC; the DPC is issued at queueing too, for the buffers that came
// back in between.
TEST(NvmeBufferWaiters, AreServedInOrderWhenBuffersComeBack)
{
    kxtest::CoreFixture fx({.iocs = 4, .buffers = 1, .nvmeBuffers = 504});
    std::vector<uint64_t> taken;
    for (uint32_t i = 0; i < 4; ++i) {
        uint64_t b = 0;
        KX_InterlockedNVMeBufferPop(&b);
        taken.push_back(b);
    }
    served.clear();
    KX_IOC* a = fx.GetIoc();
    KX_IOC* b = fx.GetIoc();
    KX_GetNVMeBuffers(a, &a->Chunk, 2, 0, Served);
    KX_GetNVMeBuffers(b, &b->Chunk, 1, 0, Served);
    EXPECT_EQ(kxtest::doubles.issueBufferWaitDpcCalls, 2u);
    KX_ServeNVMeBufferWaiters();
    EXPECT_TRUE(served.empty());
    for (uint64_t buffer : taken) {
        KX_InterlockedNVMeBufferPush(buffer);
    }
    KX_ServeNVMeBufferWaiters();
    ASSERT_EQ(served, (std::vector<KX_IOC*>{a, b}));
    EXPECT_EQ(a->Chunk.EntryCount, 2u);
    EXPECT_TRUE(fx.IsNvmeBuffer(kxtest::EntryAddress(a->Chunk.Entry[1])));
    KX_FreeBufferList(&a->Chunk, nullptr);
    KX_FreeBufferList(&b->Chunk, nullptr);
    KX_FreeIoc(a);
    KX_FreeIoc(b);
    fx.ExpectNvmePoolsWhole();
    fx.ExpectQuiet();
}

} // namespace
