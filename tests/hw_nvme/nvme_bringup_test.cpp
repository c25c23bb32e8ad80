// Bring-up of NVMe controllers by the driver's three entry points and its initialisation
// machine, over the simulated controller: processors, namespaces, queue sizes, readiness.
#include "hw_nvme/nvme_rig.h"
#include "kx_status.h"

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
        // The processor that message m reaches uses queue m + 1, whose completions that message
        // announces; a core no message reaches keeps queue (i mod queues) + 1.
        std::vector<uint32_t> want(c.processors);
        for (uint32_t i = 0; i < c.processors; ++i) {
            want[i] = i % c.wantQueues + 1;
        }
        for (uint32_t m = 0; c.processors > 1 && m < c.wantQueues; ++m) {
            want[rig.machine().MessageProcessor(&rig.ctrl(0), m)] = m + 1;
        }
        for (uint32_t i = 0; i < c.processors; ++i) {
            EXPECT_EQ(n->pCoreTable[i].SubQueue, want[i]) << "core " << i;
            EXPECT_EQ(n->pCoreTable[i].CplQueue, want[i]) << "core " << i;
        }
        EXPECT_EQ(n->SharedQueues, c.wantQueues < c.processors ? 1 : 0);
    }
}

// The processor each message reaches, the controllers in turn: what the learning must find.
struct LearnCase {
    const char* name;
    uint32_t processors;
    std::vector<std::vector<uint32_t>> targets; // per controller, message m -> processor
};

// Cores learned from `targets`: message m reaches targets[m] and serves queue m + 1.
std::vector<uint32_t> LearnedQueues(const std::vector<uint32_t>& targets, uint32_t processors)
{
    std::vector<uint32_t> queue(processors);
    for (uint32_t i = 0; i < processors; ++i) {
        queue[i] = i + 1;
    }
    for (uint32_t m = 0; m < targets.size(); ++m) {
        queue[targets[m]] = m + 1;
    }
    return queue;
}

// Writes from every processor; each must go to the queue the processor learned, complete in a
// DPC on that processor, and land on the image.
void WriteFromEveryProcessor(Rig& rig, uint32_t c, uint32_t processors,
                             const std::vector<uint32_t>& queueOf, bool sameProcessor)
{
    std::vector<uint64_t> before(processors + 1);
    for (uint32_t q = 1; q <= processors; ++q) {
        before[q] = rig.ctrl(c).CommandsFetched(static_cast<uint16_t>(q));
    }
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<TestIoc*> iocs;
    for (uint32_t p = 0; p < processors; ++p) {
        buffers.push_back(std::make_unique<Buffer>(rig.machine(), 4096));
        Fill(buffers.back()->data(), 4096, 77 + p + 10 * c);
        iocs.push_back(rig.MakeIo(c, true, 8ull * p, 8, buffers.back()->data()));
        rig.Start(iocs.back(), static_cast<int>(p));
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(iocs); })) << "processor " << p;
        const uint32_t q = queueOf[p];
        EXPECT_EQ(rig.ctrl(c).CommandsFetched(static_cast<uint16_t>(q)), before[q] + 1)
            << "processor " << p << " submits on queue " << q;
        before[q] += 1;
        if (sameProcessor) {
            EXPECT_EQ(iocs.back()->completedOn.load(), static_cast<int32_t>(p))
                << "the completion of processor " << p << "'s write";
        }
        EXPECT_EQ(iocs.back()->finalStatus.load(), KX_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(rig.Image(c, 8ull * p, 8).data(), buffers.back()->data(), 4096));
    }
    EXPECT_EQ(rig.doubleCompletions.load(), 0u);
}

TEST(NvmeBringUp, EachProcessorTakesTheQueueWhoseMessageReachesIt)
{
    const LearnCase cases[] = {
        {"2, crossed", 2, {{1, 0}}},
        {"4, reversed", 4, {{3, 2, 1, 0}}},
        {"4, rotated", 4, {{2, 3, 0, 1}}},
        {"8, scattered", 8, {{5, 2, 7, 0, 3, 6, 1, 4}}},
        {"8, as the cores", 8, {{0, 1, 2, 3, 4, 5, 6, 7}}},
        {"4, three controllers", 4, {{1, 2, 3, 0}, {3, 2, 1, 0}, {0, 1, 2, 3}}},
    };
    for (const LearnCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.processors = c.processors;
        for (size_t k = 0; k < c.targets.size(); ++k) {
            o.controllers.push_back(Controller());
        }
        o.messageProcessors = c.targets;
        Rig rig(o);
        for (uint32_t k = 0; k < c.targets.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "controller " << k);
            NVME_DEVICE_EXTENSION* n = rig.nvme(k);
            ASSERT_TRUE(rig.passiveResult(k));
            ASSERT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
            EXPECT_EQ(n->pMsiTable[0].Shared, 0u);
            EXPECT_EQ(n->SubQueuesCreated, c.processors);
            EXPECT_EQ(n->CplQueuesCreated, c.processors);
            const std::vector<uint32_t> want = LearnedQueues(c.targets[k], c.processors);
            for (uint32_t p = 0; p < c.processors; ++p) {
                EXPECT_EQ(n->pCoreTable[p].SubQueue, want[p]) << "core " << p;
                EXPECT_EQ(n->pCoreTable[p].Learned, 1u) << "core " << p;
            }
            for (uint32_t m = 0; m < c.processors; ++m) {
                EXPECT_EQ(n->pMsiTable[m].Learned, 1u) << "message " << m;
                EXPECT_EQ(n->pMsiTable[m].CplQueue, m + 1) << "message " << m;
                EXPECT_EQ(n->pCplQueueInfo[m + 1].Message, m) << "queue " << m + 1;
            }
            WriteFromEveryProcessor(rig, k, c.processors, want, true);
        }
    }
}

struct GrantCase {
    uint32_t granted; // messages the platform grants
    uint32_t mode;    // interrupt mode the driver takes
    bool shared;      // one walk of every queue serves every message
    std::vector<uint32_t> queueOf;
};

TEST(NvmeBringUp, TheLearningKeepsToTheMessagesGranted)
{
    // Four processors; message m reaches processor m + 1 (mod 4). With no message the
    // controller's line interrupt serves one shared queue pair, masked through INTMS while its
    // completions are walked; with one message there is one shared queue pair and nothing to
    // learn; with two, two queue pairs are learned and the cores no message reaches keep their
    // first queue.
    const GrantCase cases[] = {
        {0, NVME_INT_LEGACY, true, {1, 1, 1, 1}},
        {1, NVME_INT_MSI, true, {1, 1, 1, 1}},
        {2, NVME_INT_MSIX, false, {1, 1, 2, 2}},
    };
    for (const GrantCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.granted << " messages");
        RigOptions o;
        o.processors = 4;
        o.msiLimit = c.granted;
        o.controllers = {Controller()};
        o.messageProcessors = {{1, 2, 3, 0}};
        Rig rig(o);
        NVME_DEVICE_EXTENSION* n = rig.nvme(0);
        ASSERT_TRUE(rig.passiveResult(0));
        ASSERT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
        EXPECT_EQ(n->InterruptMode, c.mode);
        EXPECT_EQ(n->pMsiTable[0].Shared != 0, c.shared);
        EXPECT_EQ(n->SubQueuesCreated, std::max(c.granted, 1u));
        for (uint32_t p = 0; p < 4; ++p) {
            EXPECT_EQ(n->pCoreTable[p].SubQueue, c.queueOf[p]) << "core " << p;
        }
        WriteFromEveryProcessor(rig, 0, 4, c.queueOf, false);
    }
}

TEST(NvmeBringUp, AMessageThatNeverArrivesEndsTheLearningInSharedMode)
{
    // Message 2 of four never comes: the learning gives up on queue 3 and every walk serves
    // every queue; the processor no message reached moves off the queue no one announces.
    RigOptions o;
    o.processors = 4;
    o.controllers = {Controller()};
    o.messageProcessors = {{3, 0, 1, 2}};
    o.maskedMessages = {{2}};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    ASSERT_TRUE(rig.passiveResult(0));
    ASSERT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
    EXPECT_EQ(n->pMsiTable[0].Shared, 1u);
    EXPECT_EQ(n->CoresMapped, 4u);
    EXPECT_EQ(n->pMsiTable[0].Learned + n->pMsiTable[1].Learned, 2u);
    EXPECT_EQ(n->pMsiTable[2].Learned, 0u);
    // Messages 0 and 1 were heard on processors 3 and 0, which took queues 1 and 2. Processor
    // 1 keeps its queue 2; processor 2 leaves queue 3, whose message is not heard, for queue 1.
    std::vector<uint32_t> want = {2, 2, 1, 1};
    for (uint32_t p = 0; p < 4; ++p) {
        EXPECT_EQ(n->pCoreTable[p].SubQueue, want[p]) << "core " << p;
    }
    // The learning read whose message never came is taken back by a later walk.
    WriteFromEveryProcessor(rig, 0, 4, want, false);
    for (uint32_t q = 1; q <= n->SubQueuesCreated; ++q) {
        EXPECT_EQ(n->pSubQueueInfo[q].FreeCount, n->pSubQueueInfo[q].Entries) << "queue " << q;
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
