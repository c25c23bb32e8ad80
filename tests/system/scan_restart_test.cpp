// The background array scan across a restart: the position it reached is written to its
// checkpoint on the array's first member every 100 MiB, and the next boot's configuration load
// reads it back, so that the scan goes on from the checkpoint: it neither starts the array
// over nor passes over any step.
#include <gtest/gtest.h>

#include "array_writer.h"
#include "driver_image.h"
#include "driver_state.h"
#include "host/mgmt_client.h"
#include "kx_logical_device.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;
// 100 MiB of 512-byte sectors: the checkpoint interval.
constexpr uint64_t kCheckpointSectors = 204800;

std::string MachineText() {
  return "controller sata0 ahci ports=2\n"
         "drive sata0 port=0 image=d0.img size=1G\n"
         "drive sata0 port=1 image=d1.img size=1G\n"
         "nv_dir nv\n";
}

class ScanRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks;
    for (int i = 0; i < 2; ++i)
      disks.push_back({dir_.path() + "/d" + std::to_string(i) + ".img", 512u, 1ull << 30});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x48000}}, &layouts_, &error))
        << error;
  }

  // The mirror's device record inside the loaded driver image.
  KX_CORE_LOGICAL_DEVICE* Mirror() { return LogicalDeviceOf(*image_, layouts_[0].id); }

  // Until the boot's Check Bitmap has ended: the scan leaves a device with a task alone.
  void WaitForTheBootTask(host::Computer& pc) {
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
    ASSERT_EQ(units.size(), 1u);
    ASSERT_NE(units[0], nullptr) << "no unit of the mirror";
    host::MgmtClient client(pc);
    std::string error;
    ASSERT_TRUE(client.Open(&error)) << error;
    bool ended = false;
    for (int i = 0; i < 60 && !ended; ++i) {
      host::MgmtConfig config;
      ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
      ended = std::none_of(config.arrays.begin(), config.arrays.end(),
                           [](const host::MgmtArray& a) { return a.HasTask(); });
      if (!ended) pc.RunFor(2 * kSecond);
    }
    ASSERT_TRUE(ended) << "the boot's task did not end";
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_F(ScanRestart, TheScanGoesOnFromItsCheckpointAfterACrash) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  WaitForTheBootTask(pc);
  KX_CORE_LOGICAL_DEVICE* mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  ASSERT_LT(mirror->ArrayScanStart, kCheckpointSectors) << "the scan is past the checkpoint";
  // A short way before the first checkpoint, in whole steps of any power-of-two size.
  mirror->ArrayScanStart = kCheckpointSectors - 4096;
  const uint32_t passes = mirror->ScanPasses;
  ASSERT_TRUE(pc.RunUntil([&] { return mirror->ArrayScanStart > kCheckpointSectors + 1024; },
                          600 * kSecond))
      << "the scan did not reach the checkpoint: at " << mirror->ArrayScanStart;
  const uint64_t reached = mirror->ArrayScanStart;
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  ASSERT_NE(UnitsOfLayouts(pc, layouts_)[0], nullptr);
  mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  // Back at the checkpoint: not at the array's start, and not past where the scan had got.
  EXPECT_EQ(mirror->ArrayScanStart, kCheckpointSectors);
  EXPECT_LE(mirror->ArrayScanStart, reached);
  EXPECT_EQ(mirror->ScanPasses, passes);
  // From there it goes on forward, a step at a time, never back.
  WaitForTheBootTask(pc);
  mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  uint64_t last = mirror->ArrayScanStart;
  uint64_t step = 0;
  bool steady = last >= kCheckpointSectors;
  ASSERT_TRUE(pc.RunUntil(
      [&] {
        const uint64_t now = mirror->ArrayScanStart;
        if (now != last) {
          steady = steady && now > last && (step == 0 || now - last == step);
          if (step == 0) step = now - last;
          last = now;
        }
        return last >= kCheckpointSectors + 2048;
      },
      600 * kSecond));
  EXPECT_TRUE(steady) << "the scan went back or jumped, now at " << last;
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

}  // namespace
}  // namespace kxsys
