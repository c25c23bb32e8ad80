// NVMe adapters at the end of their life, through the host's port driver: the orderly shutdown
// powers every NVMe controller down (its commands drained, the controller reset and let go),
// and an NVMe adapter taken away by PnP leaves its mirror serving from the other copy, with
// nothing lost across a restart.
#include <gtest/gtest.h>

#include <atomic>

#include "array_writer.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;
constexpr uint64_t kNvmeCc = 0x14;

std::string MachineText() {
  return "controller sata0 ahci ports=1\n"
         "drive sata0 port=0 image=d0.img size=64M\n"
         "controller nvme0 nvme\n"
         "drive nvme0 image=n0.img size=1G\n"
         "controller nvme1 nvme\n"
         "drive nvme1 image=n1.img size=1G\n"
         "nv_dir nv\n";
}

class NvmePower : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", 512u, 64ull << 20},
                                    {dir_.path() + "/n0.img", 512u, 1ull << 30},
                                    {dir_.path() + "/n1.img", 512u, 1ull << 30}};
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {1, 2}, 0x40000}}, &layouts_, &error))
        << error;
  }

  void ExpectAll(host::Unit& unit, const Reference& ref) { ExpectReadsBack(unit, ref, false); }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
};

TEST_F(NvmePower, TheShutdownPowersEveryNvmeControllerDown) {
  std::string error;
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  auto units = UnitsOfLayouts(pc, layouts_);
  ASSERT_NE(units[0], nullptr);
  Reference ref(512);
  std::mt19937_64 rng(5);
  WriteRandom(*units[0], ref, rng, 16, 1, 4);
  for (const char* name : {"nvme0", "nvme1"})
    ASSERT_EQ(pc.Device(name)->MmioRead(0, kNvmeCc, 4) & 1, 1u) << name << " runs";

  std::atomic<int> failures{-1};
  pc.platform().Post([&] { pc.port().Shutdown([&](int n) { failures.store(n); }); }, 0);
  ASSERT_TRUE(pc.RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond));
  EXPECT_EQ(failures.load(), 0);
  for (const char* name : {"nvme0", "nvme1"})
    EXPECT_EQ(pc.Device(name)->MmioRead(0, kNvmeCc, 4) & 1, 0u) << name << " still enabled";
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts_);
  ASSERT_NE(units[0], nullptr);
  ExpectAll(*units[0], ref);
  EXPECT_TRUE(pc.Shutdown());
}

// A controller that vanishes just before the shutdown: its removal is still being handled when
// the power-down comes. The power-down's wait does the removal's deferred work itself and ends
// with it, rather than stall until its time-out.
TEST_F(NvmePower, APowerDownWaitingForARemovalDoesTheRemovalsWork) {
  std::string error;
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  auto units = UnitsOfLayouts(pc, layouts_);
  ASSERT_NE(units[0], nullptr);
  Reference ref(512);
  std::mt19937_64 rng(11);
  WriteRandom(*units[0], ref, rng, 16, 1, 4);

  pc.Device("nvme1")->SurpriseRemove();
  const platform::Nanoseconds start = pc.machine().events().Now();
  std::atomic<int> failures{-1};
  pc.platform().Post([&] { pc.port().Shutdown([&](int n) { failures.store(n); }); }, 0);
  ASSERT_TRUE(pc.RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond));
  EXPECT_LT(pc.machine().events().Now() - start, 10 * kSecond) << "the shutdown stalled";
  EXPECT_EQ(pc.Device("nvme0")->MmioRead(0, kNvmeCc, 4) & 1, 0u) << "nvme0 still enabled";
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

TEST_F(NvmePower, AnNvmeAdapterRemovedByPnpLeavesItsMirrorServingFromTheOtherCopy) {
  std::string error;
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  auto units = UnitsOfLayouts(pc, layouts_);
  ASSERT_NE(units[0], nullptr);
  Reference ref(512);
  std::mt19937_64 rng(8);
  WriteRandom(*units[0], ref, rng, 16, 1, 4);

  std::atomic<bool> removed{false};
  pc.platform().Post(
      [&] { pc.port().RemoveAdapter(pc.AdapterOf("nvme1"), false, [&] { removed = true; }); }, 0);
  ASSERT_TRUE(pc.RunUntil([&] { return removed.load(); }, 60 * kSecond));
  pc.RunFor(2 * kSecond);
  // The mirror keeps serving: what it held and what comes now.
  ExpectAll(*units[0], ref);
  WriteRandom(*units[0], ref, rng, 16, 2, 4);
  ExpectAll(*units[0], ref);
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  EXPECT_TRUE(pc.Shutdown());

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts_);
  ASSERT_NE(units[0], nullptr);
  ExpectAll(*units[0], ref);
  EXPECT_TRUE(pc.Shutdown());
}

}  // namespace
}  // namespace kxsys
