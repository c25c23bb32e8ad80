// kx's AHCI family on the emulator's HBA and disks (a second, independent implementation of
// AHCI and ATA): the controller starts, its ports come up with their disks identified, and a
// read/write/verify run over both disks matches a reference copy and the images, with NCQ.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "hw_ahci/ahci_rig.h"
#include "kx_status.h"

using namespace ahci_rig;

namespace {

constexpr uint64_t kImageBytes = 64ull << 20;
constexpr uint32_t kDisks = 2;

struct Images {
    Images()
    {
        char name[] = "/tmp/kx-ahci-qemu-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            return;
        }
        dir = name;
        for (uint32_t p = 0; p < kDisks; ++p) {
            paths.push_back(dir + "/port" + std::to_string(p) + ".img");
            std::ofstream(paths.back()).close();
            EXPECT_EQ(::truncate(paths.back().c_str(), static_cast<off_t>(kImageBytes)), 0);
        }
    }
    ~Images()
    {
        for (const std::string& p : paths) {
            ::unlink(p.c_str());
        }
        ::rmdir(dir.c_str());
    }
    std::string dir;
    std::vector<std::string> paths;
};

RigOptions OnTheEmulator(const Images& images)
{
    RigOptions o;
    sim::QemuConfig q;
    q.kind = sim::QemuConfig::Kind::kAhci;
    // Presented as an HBA the family knows; the emulator's own id is 8086:2922.
    q.device = 0xA356;
    for (uint32_t p = 0; p < kDisks; ++p) {
        sim::QemuDriveConfig d;
        d.image = images.paths[p];
        d.serial = "KXQ0000000000" + std::to_string(p);
        q.drives.push_back(d);
    }
    o.qemu = q;
    return o;
}

TEST(AhciOnTheEmulator, PortsComeUpAndAReadWriteVerifyRunMatches)
{
    Images images;
    Rig rig(OnTheEmulator(images));
    ASSERT_TRUE(rig.ok());
    KX_HW_ICH6_CONTROLLER* ctrl = rig.ctrl();
    EXPECT_EQ(ctrl->PortCount, 6u);
    for (uint32_t p = 0; p < 6; ++p) {
        SCOPED_TRACE("port " + std::to_string(p));
        EXPECT_EQ(ctrl->PortState[p], p < kDisks ? KX_ICH6_PORT_READY : KX_ICH6_PORT_EMPTY);
    }
    for (uint32_t p = 0; p < kDisks; ++p) {
        EXPECT_EQ(rig.port(p)->Capacity, kImageBytes / 512);
        EXPECT_NE(rig.port(p)->DeviceFlags & KX_ICH6_DEV_NCQ, 0u);
    }

    // Writes of 1 to 256 sectors at random places of both disks, several in flight on a port
    // at once (a batch is started under one hold of the lock: the emulator runs on the wall
    // clock, and may finish each write before the next would otherwise start), then every
    // range read back.
    std::vector<std::vector<uint8_t>> reference(kDisks, std::vector<uint8_t>(kImageBytes, 0));
    std::mt19937_64 random(22);
    struct Range {
        uint32_t port;
        uint64_t lba;
        uint32_t sectors;
    };
    std::vector<Range> written;
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (uint32_t batch = 0; batch < 6; ++batch) {
        std::vector<TestIoc*> batchIocs;
        for (uint32_t i = 0; i < 6; ++i) {
            Range r;
            r.port = static_cast<uint32_t>(random() % kDisks);
            r.sectors = 1 + static_cast<uint32_t>(random() % 256);
            // Ranges of one batch never overlap: each takes its own 1 MiB stretch.
            r.lba = (batch * 6 + i) * 2048 + random() % (2048 - r.sectors);
            buffers.push_back(std::make_unique<Buffer>(rig.machine(), r.sectors * 512));
            Fill(buffers.back()->data(), r.sectors * 512, batch * 16 + i + 1);
            std::memcpy(reference[r.port].data() + r.lba * 512, buffers.back()->data(),
                        r.sectors * 512);
            batchIocs.push_back(rig.MakeIo(r.port, true, r.lba, r.sectors, buffers.back()->data()));
            written.push_back(r);
        }
        rig.Start(batchIocs);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(batchIocs); }, 10 * kSecond));
        for (TestIoc* t : batchIocs) {
            ASSERT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
        }
    }
    for (const Range& r : written) {
        SCOPED_TRACE(testing::Message() << "port " << r.port << " lba " << r.lba);
        EXPECT_EQ(0, std::memcmp(rig.Image(r.port, r.lba, r.sectors).data(),
                                 reference[r.port].data() + r.lba * 512, r.sectors * 512));
        Buffer in(rig.machine(), r.sectors * 512);
        TestIoc* t = rig.MakeIo(r.port, false, r.lba, r.sectors, in.data());
        rig.Start(t);
        ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }, 5 * kSecond));
        ASSERT_EQ(t->finalStatus, KX_STATUS_SUCCESS);
        EXPECT_EQ(0,
                  std::memcmp(in.data(), reference[r.port].data() + r.lba * 512, r.sectors * 512));
    }
    EXPECT_GT(rig.maxPortInFlight, 1u);
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

} // namespace
