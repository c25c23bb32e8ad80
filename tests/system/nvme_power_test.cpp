// NVMe adapters at the end of their life, through the host's port driver: the orderly shutdown
// powers every NVMe controller down (its commands drained, the controller reset and let go),
// and an NVMe adapter taken away by PnP leaves its mirror serving from the other copy, with
// nothing lost across a restart.
#include <gtest/gtest.h>

#include <atomic>

#include "array_writer.h"
#include "driver_image.h"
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

  // Boots the machine and writes at random to the mirror's unit, into `ref` too.
  void BootAndWrite(host::Computer& pc, Reference& ref, std::mt19937_64& rng,
                    std::shared_ptr<host::Unit>* unit) {
    ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, unit));
    WriteRandom(**unit, ref, rng, 16, 1, 4);
  }

  // Runs the port's shutdown to its end: the number of controllers it could not power down,
  // or -1 when it did not end within two minutes.
  static int ShutDownPort(host::Computer& pc) {
    std::atomic<int> failures{-1};
    pc.platform().Post([&] { pc.port().Shutdown([&](int n) { failures.store(n); }); }, 0);
    pc.RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond);
    return failures.load();
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_F(NvmePower, TheShutdownPowersEveryNvmeControllerDown) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  Reference ref(512);
  std::mt19937_64 rng(5);
  std::shared_ptr<host::Unit> unit;
  ASSERT_NO_FATAL_FAILURE(BootAndWrite(pc, ref, rng, &unit));
  for (const char* name : {"nvme0", "nvme1"})
    ASSERT_EQ(pc.Device(name)->MmioRead(0, kNvmeCc, 4) & 1, 1u) << name << " runs";

  ASSERT_EQ(ShutDownPort(pc), 0);
  for (const char* name : {"nvme0", "nvme1"})
    EXPECT_EQ(pc.Device(name)->MmioRead(0, kNvmeCc, 4) & 1, 0u) << name << " still enabled";
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &unit));
  ExpectAll(*unit, ref);
  EXPECT_TRUE(pc.Shutdown());
}

// A controller that vanishes just before the shutdown: its removal is still being handled when
// the power-down comes. The power-down's wait does the removal's deferred work itself and ends
// with it, rather than stall until its time-out.
TEST_F(NvmePower, APowerDownWaitingForARemovalDoesTheRemovalsWork) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  Reference ref(512);
  std::mt19937_64 rng(11);
  std::shared_ptr<host::Unit> unit;
  ASSERT_NO_FATAL_FAILURE(BootAndWrite(pc, ref, rng, &unit));

  pc.Device("nvme1")->SurpriseRemove();
  const platform::Nanoseconds start = pc.machine().events().Now();
  ASSERT_GE(ShutDownPort(pc), 0) << "the shutdown did not end";
  EXPECT_LT(pc.machine().events().Now() - start, 10 * kSecond) << "the shutdown stalled";
  EXPECT_EQ(pc.Device("nvme0")->MmioRead(0, kNvmeCc, 4) & 1, 0u) << "nvme0 still enabled";
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

TEST_F(NvmePower, AnNvmeAdapterRemovedByPnpLeavesItsMirrorServingFromTheOtherCopy) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  Reference ref(512);
  std::mt19937_64 rng(8);
  std::shared_ptr<host::Unit> unit;
  ASSERT_NO_FATAL_FAILURE(BootAndWrite(pc, ref, rng, &unit));

  std::atomic<bool> removed{false};
  pc.platform().Post(
      [&] { pc.port().RemoveAdapter(pc.AdapterOf("nvme1"), false, [&] { removed = true; }); }, 0);
  ASSERT_TRUE(pc.RunUntil([&] { return removed.load(); }, 60 * kSecond));
  pc.RunFor(2 * kSecond);
  // The mirror keeps serving: what it held and what comes now.
  ExpectAll(*unit, ref);
  WriteRandom(*unit, ref, rng, 16, 2, 4);
  ExpectAll(*unit, ref);
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  EXPECT_TRUE(pc.Shutdown());

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &unit));
  ExpectAll(*unit, ref);
  EXPECT_TRUE(pc.Shutdown());
}

}  // namespace
}  // namespace kxsys
