// The NVMe driver on several processors at once, in the platform's multi-processor mode:
// submissions from every processor, completions in the DPCs of their messages, and a hung
// command whose reset collects and re-sends commands while the other processors go on.
#include "hw_nvme/nvme_rig.h"
#include "kx_status.h"

namespace {

using namespace nvme_rig;

// Entry i of both vectors belongs to the same write. The buffers must stay alive until every IOC
// has completed and been checked, since the IOCs point into them.
struct Work {
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<TestIoc*> iocs;
};

// `count` 4 KB to 16 KB writes spread over the processors, each at its own LBA range.
Work StartWrites(Rig& rig, uint32_t processors, uint32_t count, uint32_t seed)
{
    Work w;
    for (uint32_t i = 0; i < count; ++i) {
        // Cycles through 8, 16, 24 and 32 sectors. The largest just fills the 32-block stride
        // between writes, so no two writes overlap and each can be checked on its own afterwards.
        const uint32_t sectors = 8 * (1 + i % 4);
        w.buffers.push_back(std::make_unique<Buffer>(rig.machine(), sectors * 512));
        Fill(w.buffers.back()->data(), sectors * 512, seed + i);
        w.iocs.push_back(rig.MakeIo(0, true, i * 32ull, sectors, w.buffers.back()->data()));
    }
    // Started only once all are built, so the submissions follow each other closely; with 4
    // processors, writes 0, 4, 8 and so on go to processor 0.
    for (uint32_t i = 0; i < count; ++i) {
        rig.Start(w.iocs[i], static_cast<int>(i % processors));
    }
    return w;
}

// Recomputes each write's place as i * 32, so it fits only work from StartWrites, and only after
// all of it has completed.
void CheckWrites(Rig& rig, Work& w)
{
    for (uint32_t i = 0; i < w.iocs.size(); ++i) {
        EXPECT_EQ(w.iocs[i]->completions.load(), 1u) << i;
        EXPECT_EQ(w.iocs[i]->finalStatus.load(), KX_STATUS_SUCCESS) << i;
        const uint32_t sectors = w.iocs[i]->ioc.SectorCount;
        EXPECT_EQ(0, std::memcmp(rig.Image(0, i * 32ull, sectors).data(), w.buffers[i]->data(),
                                 sectors * 512))
            << i;
    }
    EXPECT_EQ(rig.doubleCompletions.load(), 0u);
}

TEST(NvmeConcurrent, EveryProcessorSubmitsOnItsOwnQueue)
{
    for (uint32_t processors : {2u, 4u}) {
        SCOPED_TRACE(testing::Message() << processors << " processors");
        RigOptions o;
        o.processors = processors;
        o.multiprocessor = true;
        o.controllers = {Controller()};
        o.controllers[0].latency.jitter = 30'000;
        Rig rig(o);
        ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
        // With fewer queues than processors, some processors would have to share one and the run
        // would not exercise separate queues.
        ASSERT_EQ(rig.nvme(0)->SubQueuesCreated, processors);
        Work w = StartWrites(rig, processors, 200, 1);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(w.iocs); }, 20 * kSecond));
        CheckWrites(rig, w);
    }
}

TEST(NvmeConcurrent, AResetWhileOtherProcessorsSubmitLosesNothing)
{
    RigOptions o;
    o.processors = 4;
    o.multiprocessor = true;
    o.controllers = {Controller()};
    Rig rig(o);
    ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    // Counted from the commands already seen: if 3 have passed, the 8th hangs. It must be armed
    // before the writes start, and it does not repeat, so the command can succeed when sent again.
    rig.ctrl(0).io_faults().AddCommand(
        {rig.ctrl(0).io_faults().Seen() + 5, sim::FaultAction::kHang, 0, false});
    Work first = StartWrites(rig, 4, 40, 100);
    // The counter changes on another processor while this polls, hence the atomic load; relaxed is
    // enough because only its value matters.
    ASSERT_TRUE(
        rig.RunUntil([&] { return __atomic_load_n(&rig.nvme(0)->Resets, __ATOMIC_RELAXED) != 0; },
                     20 * kSecond));
    // More work while the controller recovers.
    Work second;
    // The first batch ends below block 1280 (40 * 32), so starting at 4096 keeps the two batches
    // apart on the image.
    for (uint32_t i = 0; i < 40; ++i) {
        second.buffers.push_back(std::make_unique<Buffer>(rig.machine(), 4096));
        Fill(second.buffers.back()->data(), 4096, 500 + i);
        second.iocs.push_back(
            rig.MakeIo(0, true, 4096 + i * 32ull, 8, second.buffers.back()->data()));
        rig.Start(second.iocs.back(), static_cast<int>(i % 4));
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(first.iocs) && rig.AllDone(second.iocs); },
                             60 * kSecond));
    CheckWrites(rig, first);
    // CheckWrites would look from block 0, so this batch is compared here with its own offset.
    for (uint32_t i = 0; i < second.iocs.size(); ++i) {
        EXPECT_EQ(second.iocs[i]->completions.load(), 1u) << i;
        EXPECT_EQ(second.iocs[i]->finalStatus.load(), KX_STATUS_SUCCESS) << i;
        EXPECT_EQ(0, std::memcmp(rig.Image(0, 4096 + i * 32ull, 8).data(),
                                 second.buffers[i]->data(), 4096));
    }
    // The fault fires once, so a second reset would mean that recovery or the re-sent commands
    // caused it.
    EXPECT_EQ(rig.nvme(0)->Resets, 1u);
}

} // namespace
