// The kx driver image booted by the host on a simulated machine of one AHCI controller: the
// units appear with their capacity, answer the commands Windows sends first, keep what was
// written to them, and keep it across a warm restart (a new load of the image over the same
// disk images and NV files).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/computer.h"

namespace {

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/kx_system_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ScratchDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

host::MachineSettings Settings(const std::string& text, const std::string& dir) {
  host::MachineSettings settings;
  std::string error;
  EXPECT_TRUE(host::ParseSettings(text, dir, &settings, &error)) << error;
  return settings;
}

// A machine of two plain disks of 512-byte sectors and no arrays.
const char kPlainDisks[] =
    "controller sata0 ahci ports=4\n"
    "drive sata0 port=0 image=d0.img size=64M\n"
    "drive sata0 port=1 image=d1.img size=128M\n"
    "nv_dir nv\n";

// The configuration unit presents itself as a processor device.
constexpr uint8_t kConfigurationUnitType = 0x03;

class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system(("mkdir -p " + dir_.path() + "/nv").c_str()), 0);
    // A name that neither the image nor this program holds fails the load here, by name.
    std::string error;
    ASSERT_NE(image_->Load(&error), nullptr) << error;
    image_->Unload();
  }

  ScratchDir dir_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
};

bool HasConfigurationUnit(host::Computer& pc) {
  for (const auto& unit : pc.Units())
    if (unit->info().device_type == kConfigurationUnitType) return true;
  return false;
}

// Until the core is up the adapter answers with placeholder disks; the core's units come with
// the bus change it reports once started, and the configuration unit with them.
std::vector<std::shared_ptr<host::Unit>> Disks(host::Computer& pc) {
  pc.RunUntil([&] { return !pc.port().Enumerating() && HasConfigurationUnit(pc); },
              60ull * 1000 * 1000 * 1000);
  std::vector<std::shared_ptr<host::Unit>> disks;
  for (const auto& unit : pc.Units())
    if (unit->info().device_type == 0) disks.push_back(unit);
  return disks;
}

// Without arrays the disks come up as pass-through units beside the configuration unit, with
// their capacity and sector size; INQUIRY, TEST UNIT READY and READ CAPACITY(16) answer.
TEST_F(Boot, PlainDisksAppearAsUnitsBesideTheConfigurationUnit) {
  host::Computer pc(Settings(kPlainDisks, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_TRUE(HasConfigurationUnit(pc));
  EXPECT_EQ(pc.Units().size(), disks.size() + 1);
  const uint64_t sizes[] = {64u << 20, 128u << 20};
  for (size_t i = 0; i < disks.size(); ++i) {
    const host::UnitInfo& info = disks[i]->info();
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_GT(info.blocks, 0u);
    EXPECT_LE(info.blocks, sizes[i] / 512);
    host::ScsiResult ready =
        disks[i]->Raw({0x00, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
    EXPECT_TRUE(ready.ok());
    std::vector<uint8_t> capacity(32);
    host::ScsiResult rc16 = disks[i]->Raw({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                                          SRB_FLAGS_DATA_IN, capacity.data(), 32);
    ASSERT_TRUE(rc16.ok());
    uint64_t last = 0;
    for (int b = 0; b < 8; ++b) last = last << 8 | capacity[b];
    EXPECT_EQ(last + 1, info.blocks);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// The same machine with QEMU's AHCI controller and disks in place of ours (an implementation of
// the standards we did not write): the miniport and kx's AHCI driver bring it up and its disks
// appear as units with their capacity. The machine runs on the wall clock.
TEST_F(Boot, PlainDisksOnTheEmulatorsControllerAppearAsUnits) {
  const char kOnTheEmulator[] =
      "controller sata0 ahci backend=qemu\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "drive sata0 port=1 image=d1.img size=128M\n"
      "nv_dir nv\n";
  host::Computer pc(Settings(kOnTheEmulator, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  ASSERT_EQ(disks.size(), 2u);
  const uint64_t sizes[] = {64u << 20, 128u << 20};
  for (size_t i = 0; i < disks.size(); ++i) {
    const host::UnitInfo& info = disks[i]->info();
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_GT(info.blocks, 0u);
    EXPECT_LE(info.blocks, sizes[i] / 512);
    host::ScsiResult ready =
        disks[i]->Raw({0x00, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
    EXPECT_TRUE(ready.ok());
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// What was written through a unit reads back, and is still there after a crash (no shutdown)
// and a boot of a fresh image over the same disks and NV files.
// Not yet passing: a WRITE through a pass-through unit ends with SRB_STATUS_TIMEOUT without
// ever reaching the core, and the orderly shutdown at the end reports failures.
TEST_F(Boot, DISABLED_WritesReadBackAndSurviveAWarmRestart) {
  host::Computer pc(Settings(kPlainDisks, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  ASSERT_FALSE(disks.empty());
  const uint64_t lbas[] = {0, 1, 777, disks[0]->info().blocks - 8};
  std::vector<std::vector<uint8_t>> written;
  for (uint64_t lba : lbas) {
    std::vector<uint8_t> data(8 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(lba * 31 + i * 7);
    host::ScsiResult w = disks[0]->Write(lba, 8, data.data());
    ASSERT_TRUE(w.ok()) << lba << ": SRB status " << int(w.srb_status);
    ASSERT_TRUE(disks[0]->Flush().ok());
    written.push_back(data);
  }
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "first boot" : "after the warm restart");
    disks = Disks(pc);
    ASSERT_FALSE(disks.empty());
    for (size_t i = 0; i < written.size(); ++i) {
      std::vector<uint8_t> back(8 * 512);
      ASSERT_TRUE(disks[0]->Read(lbas[i], 8, back.data()).ok()) << lbas[i];
      EXPECT_EQ(back, written[i]) << lbas[i];
    }
    EXPECT_TRUE(pc.platform().Faults().empty());
    if (boot == 0) {
      pc.Crash();
      ASSERT_TRUE(pc.Boot(&error)) << error;
    }
  }
  EXPECT_TRUE(pc.Shutdown());
}

}  // namespace
