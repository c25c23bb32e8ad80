// The debug dump of tracked blocks and wait queues: every walk ends, whatever shape the
// links are in, and the dump changes nothing but an out-of-range relation.

#include <algorithm>
#include <string>

#include "devmodel_fixture.h"
#include "kx_cache_tag.h"
#include "kx_runtime.h"
#include "kx_summary.h"

namespace {

void ClearQueues()
{
    KX_ActiveIocHead = nullptr;
    pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
    pNewFlushResourceQueueHead = pNewFlushResourceQueueTail = nullptr;
    pIocWaitingQueueHeadReserved = pIocWaitingQueueTailReserved = nullptr;
    pCallbackReadyQueueHead = pCallbackReadyQueueTail = nullptr;
    KX_pTagWaitingQueueHead = KX_pTagWaitingQueueTail = nullptr;
}

class TrackDump : public devmodel::DeviceModelTest {
  protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        ClearQueues();
        for (KX_IOC& block : blocks_) {
            block = KX_IOC{};
        }
    }
    void TearDown() override
    {
        ClearQueues();
        DeviceModelTest::TearDown();
    }
    static long Lines(const char* format)
    {
        return std::count(devmodel::Prints.begin(), devmodel::Prints.end(), std::string(format));
    }

    KX_IOC blocks_[4];
};

TEST_F(TrackDump, TrackedBlocksByKindAndSignature)
{
    KX_IOC* a = &blocks_[0];
    KX_IOC* b = &blocks_[1];
    KX_IOC* c = &blocks_[2];
    KX_ActiveIocHead = a;
    a->pTrackNext = b;
    b->pTrackNext = c;
    b->Signature = KX_IOC_SIGNATURE;
    a->Relation = KX_IOC_RELATION_EXTERNAL;
    c->Relation = 9;
    KX_DumpTrackQueue();
    EXPECT_EQ(Lines("[%03d] pCIoc:0x%08X %-15s blk:0x%08X size:%d child:0x%08X %s\n"), 1);
    EXPECT_EQ(Lines("[%03d]  pIoc:0x%08X %-15s blk:0x%08X size:%d child:0x%08X %s\n"), 2);
    EXPECT_EQ(c->Relation, 4u); // clamped to NOT VALID
    EXPECT_EQ(a->Relation, KX_IOC_RELATION_EXTERNAL);
    EXPECT_EQ(devmodel::Prints.back(), "Done!\n");
}

TEST_F(TrackDump, QueueWalksStopAtTheTailAtTheHeadOrAtTheLimit)
{
    KX_IOC* a = &blocks_[0];
    KX_IOC* b = &blocks_[1];
    KX_IOC* c = &blocks_[2];
    // Ready queue: the tail keeps a stale link back to the head.
    pCallbackReadyQueueHead = a;
    pCallbackReadyQueueTail = b;
    a->pNext = b;
    b->pNext = a;
    // Admission queue: circular, its tail pointer lost.
    pIocWaitingQueueHeadReserved = a;
    // Buffer waiters: a loop that never comes back to the head, and no tail.
    pDataMemoryWaitingQueueHead = a;
    a->pDataWaitNext = b;
    b->pDataWaitNext = c;
    c->pDataWaitNext = b;
    // Tag waiters: a plain list.
    KX_pTagWaitingQueueHead = c;
    KX_pTagWaitingQueueTail = c;
    c->pTagWaitNext = a; // stale past the tail

    KX_DumpTrackQueue();
    EXPECT_EQ(Lines("[%2d] pIoc:0x%08X Callback: %s\n"), 2);
    EXPECT_EQ(Lines("[%2d] pIoc:0x%08X state: 0x%08X Callback: %s\n"), 2);
    EXPECT_EQ(Lines("[%02d] pCIoc:0x%08X %-15s Callback: %s\n"), 0x10000);
    EXPECT_EQ(Lines("[%02d] pIoc:0x%08X Callback %s\n"), 1);
    EXPECT_EQ(Lines("KX_DumpTrackQueue: last Ioc 0x%08x\n"), 1);
    EXPECT_EQ(devmodel::Prints.back(), "Done!\n");
}

TEST_F(TrackDump, CallbackNames)
{
    EXPECT_STREQ(KX_CallbackName(KX_ChildDone), "KX_ChildDone");
    EXPECT_STREQ(KX_CallbackName(KX_BusIoDone), "KX_BusIoDone");
    EXPECT_STREQ(KX_CallbackName(nullptr), "unknown");
    EXPECT_STREQ(KX_CallbackName([](KX_IOC*) {}), "unknown");
}

} // namespace
