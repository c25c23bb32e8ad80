// Bring-up of NVMe controllers by the driver's three entry points and its initialisation
// machine, over the simulated controller: processors, namespaces, queue sizes, readiness.
#include "hw_nvme/nvme_rig.h"

namespace {

using namespace nvme_rig;

struct ProcessorCase {
    uint32_t processors;
    uint16_t maxQueues; // the controller's Number of Queues limit
    uint32_t wantQueues;
};

TEST(NvmeBringUp, OneQueuePairPerProcessorUpToTheControllersLimit)
{
    const ProcessorCase cases[] = {{1, 64, 1}, {2, 64, 2}, {4, 64, 4}, {8, 64, 8}, {8, 3, 3}};
    for (const ProcessorCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.processors << " processors, " << c.maxQueues << " queues");
        RigOptions o;
        o.processors = c.processors;
        o.controllers = {Controller()};
        o.controllers[0].max_io_queues = c.maxQueues;
        Rig rig(o);
        NVME_DEVICE_EXTENSION* n = rig.nvme(0);
        EXPECT_TRUE(rig.passiveResult(0));
        EXPECT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
        EXPECT_EQ(n->ActiveCores, c.processors);
        EXPECT_EQ(n->SubQueuesCreated, c.wantQueues);
        EXPECT_EQ(n->CplQueuesCreated, c.wantQueues);
        // Core i uses queue (i mod queues) + 1.
        for (uint32_t i = 0; i < c.processors; ++i) {
            EXPECT_EQ(n->pCoreTable[i].SubQueue, i % c.wantQueues + 1) << "core " << i;
        }
        EXPECT_EQ(n->SharedQueues, c.wantQueues < c.processors ? 1 : 0);
    }
}

TEST(NvmeBringUp, SeveralControllersComeUpIndependently)
{
    RigOptions o;
    o.processors = 2;
    o.controllers = {Controller(1), Controller(2), Controller(1)};
    Rig rig(o);
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_TRUE(rig.passiveResult(c)) << c;
        EXPECT_EQ(rig.nvme(c)->DriverState, NVME_STATE_START_COMPLETE) << c;
    }
    EXPECT_EQ(rig.nvme(1)->VisibleNamespaces, 1u); // the adapter presents one namespace
}

TEST(NvmeBringUp, EveryActiveNamespaceGetsASlotWhenTheAdapterPresentsThem)
{
    // NSID 2 is inactive; NSID 3 formatted with metadata is hidden; 1 and 4 are visible.
    RigOptions o;
    o.controllers = {Controller(4, 8ull << 20)};
    o.controllers[0].namespaces[1].store = nullptr;
    o.controllers[0].namespaces[2].formats = {sim::NvmeLbaFormat{512, 8}};
    {
        Rig probe(o);
        // Default registry: one namespace presented.
        EXPECT_EQ(probe.nvme(0)->VisibleNamespaces, 1u);
    }
    RigOptions four = o;
    four.registry["Namespaces"] = 4;
    Rig rig(four);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    ASSERT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
    EXPECT_EQ(n->VisibleNamespaces, 2u);
    EXPECT_EQ(n->pLunExtension[0]->NamespaceId, 1u);
    EXPECT_EQ(n->pLunExtension[0]->Valid, 1u);
    EXPECT_EQ(n->pLunExtension[1]->NamespaceId, 4u);
    EXPECT_EQ(n->pLunExtension[1]->Valid, 1u);
    EXPECT_EQ(n->pLunExtension[2]->Valid, 0u);
}

TEST(NvmeBringUp, LbaRangeTypeDecidesReadOnlyAndHidden)
{
    RigOptions o;
    o.controllers = {Controller(2, 8ull << 20)};
    o.controllers[0].namespaces[0].lba_range_type = true;
    o.controllers[0].namespaces[0].lba_range_attributes = 0x00; // may not be overwritten
    o.controllers[0].namespaces[1].lba_range_type = true;
    o.controllers[0].namespaces[1].lba_range_attributes = 0x03; // hidden
    o.registry["Namespaces"] = 2;
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    ASSERT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
    EXPECT_EQ(n->VisibleNamespaces, 1u);
    EXPECT_EQ(n->pLunExtension[0]->ReadOnly, 1u);
}

struct QueueCase {
    uint16_t mqes;        // 0-based
    uint32_t registry;    // IoQEntries
    uint32_t wantEntries; // entries of each I/O queue
};

TEST(NvmeBringUp, QueueSizesNeverExceedTheControllersLimit)
{
    const QueueCase cases[] = {
        {1023, 4096, 1024},                 // lowered to MQES + 1
        {1023, 1000, 1024},                 // rounded up to 64s
        {1023, 2, 64},      {99, 1024, 64}, // 100 allowed: rounding up would give 128
        {31, 1024, 32},                     // below one granule: the limit itself
        {63, 64, 64},                       // exactly at MQES + 1
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "MQES " << c.mqes << " IoQEntries " << c.registry);
        RigOptions o;
        o.processors = 2;
        o.controllers = {Controller()};
        o.controllers[0].mqes = c.mqes;
        o.registry["IoQEntries"] = c.registry;
        Rig rig(o);
        NVME_DEVICE_EXTENSION* n = rig.nvme(0);
        ASSERT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
        EXPECT_EQ(n->IoQueueEntries, c.wantEntries);
        EXPECT_LE(n->IoQueueEntries, c.mqes + 1u);
    }
}

TEST(NvmeBringUp, QueueEntryRoundingTable)
{
    EXPECT_EQ(NVMeQueueEntries(1000, 4096), 1024u);
    EXPECT_EQ(NVMeQueueEntries(2, 4096), 64u);
    EXPECT_EQ(NVMeQueueEntries(1024, 100), 64u);
    EXPECT_EQ(NVMeQueueEntries(1024, 32), 32u);
}

TEST(NvmeBringUp, SlowReadinessIsAwaitedAndAbsentReadinessFails)
{
    {
        RigOptions o;
        o.controllers = {Controller()};
        o.controllers[0].ready_delay = 900 * kMs; // within CAP.TO (10 s)
        Rig rig(o);
        EXPECT_TRUE(rig.passiveResult(0));
        EXPECT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    }
    {
        RigOptions o;
        o.controllers = {Controller()};
        o.controllers[0].timeout = 2; // 1 s
        Rig rig(o);
        // Disable, then make the controller never become ready again.
        NVME_DEVICE_EXTENSION* n = rig.nvme(0);
        rig.ctrl(0).SetReadyFault(sim::NvmeReadyFault::kNeverSets);
        ASSERT_TRUE(NVMeResetAdapter(n));
        ASSERT_EQ(NVMeInitAdminQueues(n), 0u);
        NVMeRunningStartAttempt(n, 0, nullptr);
        EXPECT_TRUE(rig.RunUntil([&] { return n->DriverState == NVME_STATE_FAILED; }, 3 * kSecond));
        EXPECT_NE(n->ErrorBits, 0u);
        bool logged = false;
        for (const auto& e : rig.platform().ErrorLog()) {
            logged = logged || e.unique_id == NVME_FATAL_NOT_READY;
        }
        EXPECT_TRUE(logged);
    }
}

TEST(NvmeBringUp, NeverReadyAtStartLeavesTheAdapterUnusable)
{
    RigOptions o;
    o.controllers = {Controller()};
    o.controllers[0].timeout = 2; // 1 s
    o.neverReady = true;
    Rig rig(o);
    EXPECT_FALSE(rig.passiveResult(0));
    EXPECT_EQ(rig.nvme(0)->DriverState, NVME_STATE_FAILED);
    // The failed state's next step gives back the controller's memory.
    rig.RunFor(20 * kMs);
    EXPECT_EQ(rig.nvme(0)->pSubQueueInfo, nullptr);
}

TEST(NvmeBringUp, TransferLimitBelowMaxTxSizeFails)
{
    RigOptions o;
    o.controllers = {Controller()};
    o.controllers[0].mdts = 4; // 64 KB < 128 KB
    Rig rig(o);
    EXPECT_FALSE(rig.passiveResult(0));
    EXPECT_EQ(rig.nvme(0)->DriverState, NVME_STATE_FAILED);
}

} // namespace
