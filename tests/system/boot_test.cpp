// The kx driver image booted by the host on a simulated machine of one AHCI controller: the
// units appear with their capacity, answer the commands Windows sends first, keep what was
// written to them, and keep it across a crash and a warm restart (a new load of the image over
// the same disk images and NV files).
#include <gtest/gtest.h>

#include <cstdio>

#include "cmn/kx_hw_cmn.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "system_rig.h"

namespace kxsys {
namespace {

// A machine of two plain disks of 512-byte sectors and no arrays; the drives' volatile write
// caches are on at power-on, and a crash loses what they hold.
const char kPlainDisks[] =
    "controller sata0 ahci ports=4\n"
    "drive sata0 port=0 image=d0.img size=64M\n"
    "drive sata0 port=1 image=d1.img size=128M\n"
    "nv_dir nv\n";

class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name that neither the image nor this program holds fails the load here, by name.
    std::string error;
    ASSERT_NE(image_->Load(&error), nullptr) << error;
    image_->Unload();
  }

  // The two plain disks (64 and 128 MiB) as units of 512-byte sectors within their sizes, each
  // ready.
  static void ExpectPlainDisks(const std::vector<std::shared_ptr<host::Unit>>& disks) {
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
  }

  // Each (lba, count) written through the unit with data stamped with the next round, and into
  // the reference.
  static void WriteStamped(host::Unit& unit, Reference& ref,
                           const std::vector<std::pair<uint64_t, uint32_t>>& writes,
                           uint32_t* round) {
    for (const auto& [lba, count] : writes) {
      std::vector<uint8_t> data = Stamp(lba, count, 512, ++*round);
      host::ScsiResult w = unit.Write(lba, count, data.data());
      ASSERT_TRUE(w.ok()) << lba << ": SRB status " << int(w.srb_status);
      ref.Write(lba, count, data.data());
    }
  }

  ScratchDir dir_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

// Without arrays the disks come up as pass-through units beside the configuration unit, with
// their capacity and sector size; INQUIRY, TEST UNIT READY and READ CAPACITY(16) answer.
TEST_F(Boot, PlainDisksAppearAsUnitsBesideTheConfigurationUnit) {
  host::Computer pc(Settings(kPlainDisks, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  ASSERT_NO_FATAL_FAILURE(ExpectPlainDisks(disks));
  EXPECT_TRUE(HasConfigurationUnit(pc));
  EXPECT_EQ(pc.Units().size(), disks.size() + 1);
  for (size_t i = 0; i < disks.size(); ++i) {
    const host::UnitInfo& info = disks[i]->info();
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
// the standards we did not write): the miniport and kx's AHCI driver bring it up, its disks
// appear as units with their capacity, and what is written through a unit reads back and is
// on the image. The machine runs on the wall clock.
TEST_F(Boot, PlainDisksOnTheEmulatorsControllerKeepWhatIsWritten) {
  const char kOnTheEmulator[] =
      "controller sata0 ahci backend=qemu\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "drive sata0 port=1 image=d1.img size=128M\n"
      "nv_dir nv\n";
  host::Computer pc(Settings(kOnTheEmulator, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  ASSERT_NO_FATAL_FAILURE(ExpectPlainDisks(disks));
  const uint64_t blocks = disks[0]->info().blocks;
  Reference ref(512);
  uint32_t round = 0;
  ASSERT_NO_FATAL_FAILURE(WriteStamped(
      *disks[0], ref, {{0, 8}, {777, 64}, {780, 3}, {5000, 256}, {blocks - 8, 8}, {blocks - 1, 1}},
      &round));
  ASSERT_TRUE(disks[0]->Flush().ok());
  FILE* image = std::fopen((dir_.path() + "/d0.img").c_str(), "rb");
  ASSERT_NE(image, nullptr);
  for (const auto& [lba, data] : ref.sectors()) {
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(disks[0]->Read(lba, 1, back.data()).ok()) << lba;
    EXPECT_EQ(ref.FirstMismatch(lba, 1, back), -1) << lba;
    std::vector<uint8_t> on_image(512);
    ASSERT_EQ(std::fseek(image, static_cast<long>(lba * 512), SEEK_SET), 0);
    ASSERT_EQ(std::fread(on_image.data(), 1, 512, image), 512u);
    EXPECT_EQ(ref.FirstMismatch(lba, 1, on_image), -1) << "image, " << lba;
  }
  std::fclose(image);
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// An adapter found after the global one stops the start timer until its own HwInitialize; an
// adapter the driver does not take (here an NVMe controller while the firmware's mode word says
// NVMe RAID is off) never gets one, and the core must start all the same, its units answering.
TEST_F(Boot, AnAdapterNotTakenDoesNotHoldTheStart) {
  const std::string text = std::string(kPlainDisks) +
                           "firmware NVMEModeRT {A44DA20B-ADD4-4DDF-BD44-2084A225E120} 7 00\n"
                           "controller nvme0 nvme\n"
                           "drive nvme0 size=64M\n";
  host::Computer pc(Settings(text, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  EXPECT_EQ(disks.size(), 2u);
  EXPECT_TRUE(HasConfigurationUnit(pc));
  // The declined adapter came after the global one: the units still take requests.
  for (const auto& disk : disks) {
    std::vector<uint8_t> sector(512);
    host::ScsiResult r = disk->Read(0, 1, sector.data());
    EXPECT_TRUE(r.ok()) << "SRB status " << int(r.srb_status) << ", busy " << r.busy_retries;
  }
  pc.Crash();
}

// What was written through a pass-through unit (overlapping writes, the first and the last
// sectors, a forced-unit-access write) reads back as a flat reference copy says, after a crash
// (no shutdown) and after an orderly shutdown, each followed by a boot of a fresh image.
TEST_F(Boot, WritesReadBackAndSurviveACrashAndARestart) {
  host::Computer pc(Settings(kPlainDisks, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  ASSERT_FALSE(disks.empty());
  const uint64_t blocks = disks[0]->info().blocks;
  Reference ref(512);
  uint32_t round = 0;
  ASSERT_NO_FATAL_FAILURE(WriteStamped(
      *disks[0], ref, {{0, 8}, {1, 8}, {777, 64}, {blocks - 8, 8}, {blocks - 1, 1}, {800, 3}},
      &round));
  // WRITE(10) with FUA.
  std::vector<uint8_t> fua = Stamp(4000, 4, 512, ++round);
  host::ScsiResult f = disks[0]->Raw({0x2A, 0x08, 0, 0, 0x0F, 0xA0, 0, 0, 4, 0}, SRB_FLAGS_DATA_OUT,
                                     fua.data(), 4 * 512);
  ASSERT_TRUE(f.ok()) << "SRB status " << int(f.srb_status);
  ref.Write(4000, 4, fua.data());
  ASSERT_TRUE(disks[0]->Flush().ok());

  auto expectAll = [&](host::Unit& unit) {
    for (const auto& [lba, data] : ref.sectors()) {
      std::vector<uint8_t> back(512);
      ASSERT_TRUE(unit.Read(lba, 1, back.data()).ok()) << lba;
      EXPECT_EQ(ref.FirstMismatch(lba, 1, back), -1) << lba;
    }
    std::vector<uint8_t> back(16 * 512);
    ASSERT_TRUE(unit.Read(2000, 16, back.data()).ok());
    EXPECT_EQ(ref.FirstMismatch(2000, 16, back), -1) << "a range never written";
  };
  expectAll(*disks[0]);
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "after the crash" : "after the orderly restart");
    ASSERT_TRUE(pc.Boot(&error)) << error;
    disks = Disks(pc);
    ASSERT_FALSE(disks.empty());
    expectAll(*disks[0]);
    EXPECT_TRUE(pc.platform().Faults().empty());
    ASSERT_TRUE(pc.Shutdown());
  }
}

// Two SATA controllers, the first found of the kind whose board numbers its controllers the
// other way round (0x8086:0xA186 or 0xA206): the driver swaps the two, so that the disk behind
// the first one found is on controller 1; any other first controller keeps the order. The AHCI
// family runs in the platform vendor's mode (5 for vendor 0x8086), and the controller records
// of the system information report carry their largest value.
TEST_F(Boot, TheFirstControllerOfTheReversedBoardsSwapsTheControllersOrder) {
  struct Case {
    const char* name;
    const char* first;   // the first controller's identity
    const char* second;  // null: no second controller, both disks behind the first
    bool swapped;
    uint32_t vendorMode;
  } cases[] = {
      {"0xA186 first", "device=0xA186", "", true, 5},
      {"0xA206 first", "device=0xA206", "", true, 5},
      {"0xA186 second", "", "device=0xA186", false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string text =
        std::string("controller sata0 ahci ports=2 ") + c.first + "\n" +
        (c.second != nullptr ? std::string("controller sata1 ahci ports=2 ") + c.second + "\n"
                             : std::string()) +
        "drive sata0 port=0 image=d0.img size=64M\n" +
        (c.second != nullptr ? "drive sata1 port=0" : "drive sata0 port=1") +
        " image=d1.img size=128M\nnv_dir nv\n";
    host::Computer pc(Settings(text, dir.path()), image_);
    std::string error;
    ASSERT_TRUE(pc.Boot(&error)) << error;
    Disks(pc);
    host::MgmtClient client(pc);
    ASSERT_TRUE(client.Open(&error)) << error;
    host::MgmtConfig config;
    ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
    ASSERT_EQ(config.disks.size(), 2u);
    for (const host::MgmtDisk& d : config.disks) {
      // The 64 MiB disk is behind sata0, the first controller found.
      const bool onFirst = d.sectors < (100ull << 20) / 512;
      const uint32_t want = c.second == nullptr ? 0u : onFirst == c.swapped ? 1u : 0u;
      EXPECT_EQ(d.controller, want) << d.sectors << " sectors";
    }
    const auto* families =
        static_cast<const KX_HW_CONTROLLER_FAMILY*>(image_->Symbol("KX_HW_FamilyTable"));
    ASSERT_NE(families, nullptr);
    EXPECT_EQ(families[0].VendorMode, c.vendorMode);
    const auto* maxValue = static_cast<const uint64_t*>(image_->Symbol("KX_ReportMaxValue"));
    ASSERT_NE(maxValue, nullptr);
    EXPECT_EQ(*maxValue, 0x1FFFFFFFFFFFFFull);
    EXPECT_TRUE(pc.platform().Faults().empty());
    pc.Crash();
  }
}

}  // namespace
}  // namespace kxsys
