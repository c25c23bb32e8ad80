// kx's NVMe driver on the emulator's NVMe controller (a second, independent implementation of
// the standard): bring-up through its initialisation machine, then a read/write/verify run
// against a reference copy and the image, and a failing block.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include "hw_nvme/nvme_rig.h"
#include "kx_status.h"

namespace {

using namespace nvme_rig;

constexpr uint64_t kImageBytes = 64ull << 20;
constexpr uint32_t kBlock = 512;

// A sparse image in a scratch folder, removed at the end.
struct Image {
    Image()
    {
        char name[] = "/tmp/kx-nvme-qemu-XXXXXX";
        if (::mkdtemp(name) != nullptr) {
            dir = name;
            path = dir + "/ns1.img";
            std::ofstream(path).close();
            EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(kImageBytes)), 0);
        }
    }
    ~Image()
    {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir, path;
};

RigOptions OnTheEmulator(const Image& image, std::vector<sim::QemuDriveConfig::Fault> faults = {})
{
    RigOptions o;
    sim::QemuConfig q;
    q.kind = sim::QemuConfig::Kind::kNvme;
    sim::QemuDriveConfig ns;
    ns.image = image.path;
    ns.faults = std::move(faults);
    q.drives.push_back(ns);
    o.qemu.push_back(q);
    return o;
}

// Random writes of 1 to 440 blocks (the largest the global adapter hands down) anywhere on the
// namespace, each read back and checked against a reference copy of the whole namespace and
// against the image; at the end every written range is read again.
TEST(NvmeOnTheEmulator, ReadWriteVerify)
{
    Image image;
    Rig rig(OnTheEmulator(image));
    ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    std::vector<uint8_t> reference(kImageBytes, 0);
    std::mt19937_64 random(26);
    struct Range {
        uint64_t lba;
        uint32_t blocks;
    };
    std::vector<Range> written;
    constexpr uint32_t kLargest = 440;
    Buffer out(rig.machine(), kLargest * kBlock + 4096),
        in(rig.machine(), kLargest * kBlock + 4096);
    for (uint32_t round = 0; round < 40; ++round) {
        const uint32_t blocks = 1 + static_cast<uint32_t>(random() % kLargest);
        const uint64_t lba = random() % (kImageBytes / kBlock - blocks);
        const uint32_t offset = static_cast<uint32_t>(random() % 8) * 512;
        SCOPED_TRACE(testing::Message() << blocks << " blocks at " << lba << " offset " << offset);
        Fill(out.data() + offset, blocks * kBlock, round + 1);
        TestIoc* w = rig.MakeIo(0, true, lba, blocks, out.data() + offset);
        rig.Start(w);
        ASSERT_TRUE(rig.RunUntil([&] { return w->completions != 0; }, 5 * kSecond));
        ASSERT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
        std::memcpy(reference.data() + lba * kBlock, out.data() + offset, blocks * kBlock);
        written.push_back({lba, blocks});
        std::vector<uint8_t> on_image = rig.Image(0, lba, blocks);
        ASSERT_EQ(0, std::memcmp(on_image.data(), out.data() + offset, blocks * kBlock));
    }
    for (const Range& r : written) {
        SCOPED_TRACE(testing::Message() << r.blocks << " blocks at " << r.lba);
        std::memset(in.data(), 0, r.blocks * kBlock);
        TestIoc* t = rig.MakeIo(0, false, r.lba, r.blocks, in.data());
        rig.Start(t);
        ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }, 5 * kSecond));
        ASSERT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
        ASSERT_EQ(0, std::memcmp(in.data(), reference.data() + r.lba * kBlock, r.blocks * kBlock));
    }
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

// The emulator reports a failing block without Do Not Retry: the driver retries it a bounded
// number of times, then ends the request with the data error the common layer sets.
TEST(NvmeOnTheEmulator, AFailingBlockIsRetriedBoundedlyThenFails)
{
    Image image;
    Rig rig(OnTheEmulator(image, {{false, 5000, false, 5}}));
    ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    Buffer in(rig.machine(), 16 * kBlock);
    TestIoc* bad = rig.MakeIo(0, false, 4990, 16, in.data());
    rig.Start(bad);
    ASSERT_TRUE(rig.RunUntil([&] { return bad->completions != 0; }, 5 * kSecond));
    rig.RunFor(200 * kMs);
    EXPECT_EQ(bad->completions, 1u);
    EXPECT_EQ(bad->finalStatus, KX_STATUS_IO_ERROR); // the rig's stand-in for a data error
    EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), 1168),
              static_cast<long>(NVME_RETRY_LIMIT));
    TestIoc* good = rig.MakeIo(0, false, 100, 16, in.data());
    rig.Start(good);
    ASSERT_TRUE(rig.RunUntil([&] { return good->completions != 0; }, 5 * kSecond));
    EXPECT_EQ(good->finalStatus, KX_STATUS_SUCCESS);
}

// On four processors, the emulator's messages steered away from the cores they were made for:
// the bring-up learns which processor each message reaches, and each processor's write goes to
// the queue whose completions reach it, completes there and lands on the image.
TEST(NvmeOnTheEmulator, EachProcessorLearnsTheQueueWhoseMessageReachesIt)
{
    Image image;
    RigOptions o = OnTheEmulator(image);
    o.processors = 4;
    o.messageProcessors = {{2, 3, 0, 1}};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    ASSERT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
    ASSERT_EQ(n->SubQueuesCreated, 4u);
    EXPECT_EQ(n->pMsiTable[0].Shared, 0u);
    const uint32_t queueOf[] = {3, 4, 1, 2}; // message m reaches processor (m + 2) mod 4
    Buffer data(rig.machine(), 4 * 4096);
    for (uint32_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(testing::Message() << "processor " << p);
        EXPECT_EQ(n->pCoreTable[p].SubQueue, queueOf[p]);
        Fill(data.data() + p * 4096, 4096, 90 + p);
        TestIoc* w = rig.MakeIo(0, true, 64ull * p, 8, data.data() + p * 4096);
        rig.Start(w, static_cast<int>(p));
        ASSERT_TRUE(rig.RunUntil([&] { return w->completions != 0; }, 5 * kSecond));
        EXPECT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
        EXPECT_EQ(w->completedOn.load(), static_cast<int32_t>(p));
        EXPECT_EQ(0, std::memcmp(rig.Image(0, 64ull * p, 8).data(), data.data() + p * 4096, 4096));
    }
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

} // namespace
