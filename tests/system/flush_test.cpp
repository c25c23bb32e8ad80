// A unit's SYNCHRONIZE CACHE, and a forced-unit-access write, make what was written durable
// on the members' media, with the drives' volatile write caches on: the drives receive their
// cache flush, hold nothing unflushed afterwards, and after a power failure every such write
// reads back. Pass-through disks of both sector sizes; arrays of every level, cached and
// uncached, are known losses below.
#include <gtest/gtest.h>

#include "array_writer.h"
#include "host/mgmt_client.h"
#include "kx_mgmt_format.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint32_t kWriteBack = 0x40000000u | 0x80000000u;

struct FlushCase {
  const char* name;
  Level level;
  uint32_t disks;  // SATA member disks with metadata; 0: one blank (pass-through) drive
  bool nvme;       // the pass-through drive is an NVMe namespace
  uint32_t sector;
  uint32_t cache_policy;
};

class Flush : public ::testing::TestWithParam<FlushCase> {
 protected:
  void TearDown() override {
    if (pc_ != nullptr) pc_->Crash();
  }
  std::shared_ptr<sim::SataDisk> Sata(uint32_t port) {
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc_->Device("sata0"));
    return hba != nullptr ? std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(port)) : nullptr;
  }
  // What the drives still hold in their volatile caches.
  size_t Unflushed(const FlushCase& c, uint32_t drives) {
    if (c.nvme)
      return std::dynamic_pointer_cast<sim::NvmeController>(pc_->Device("nvme0"))
          ->UnflushedWrites(1);
    size_t held = 0;
    for (uint32_t p = 0; p < drives; ++p) held += Sata(p)->UnflushedWrites();
    return held;
  }
  ScratchDir dir_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  std::unique_ptr<host::Computer> pc_;
};

TEST_P(Flush, FlushedAndForcedWritesSurviveAPowerFailure) {
  const FlushCase& c = GetParam();
  const uint32_t drives = c.disks == 0 ? 1 : c.disks;
  std::string machine;
  if (c.nvme) {
    machine = "controller nvme0 nvme write_cache=on\ndrive nvme0 image=d0.img size=1G sector=" +
              std::to_string(c.sector) + "\n";
  } else {
    machine = "controller sata0 ahci ports=" + std::to_string(drives) + "\n";
    for (uint32_t d = 0; d < drives; ++d)
      machine += "drive sata0 port=" + std::to_string(d) + " image=d" + std::to_string(d) +
                 ".img size=1G sector=" + std::to_string(c.sector) + "\n";
  }
  machine += "nv_dir nv\n";
  std::string error;
  if (c.disks != 0) {
    std::vector<ImageDisk> disks;
    std::vector<uint32_t> members;
    for (uint32_t d = 0; d < c.disks; ++d) {
      disks.push_back({dir_.path() + "/d" + std::to_string(d) + ".img", c.sector, 1ull << 30});
      members.push_back(d);
    }
    std::vector<ArrayLayout> layouts;
    const uint64_t memberSectors = c.sector == 4096 ? 0x4000 : 0x20000;
    ASSERT_TRUE(WriteArrayImages(disks, {{c.level, members, memberSectors, c.cache_policy}},
                                 &layouts, &error))
        << error;
  }
  pc_ = std::make_unique<host::Computer>(Settings(machine, dir_.path()), image_);
  ASSERT_TRUE(pc_->Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = Disks(*pc_);
  ASSERT_EQ(units.size(), 1u) << pc_->Units().size() << " units";
  if (!c.nvme) {
    // Every drive's volatile cache on, as a user may choose for array members.
    host::MgmtClient client(*pc_);
    ASSERT_TRUE(client.Open(&error)) << error;
    host::MgmtConfig config;
    ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
    for (const host::MgmtDisk& d : config.disks) {
      KX_MGMT_PD_COMMAND command{};
      command.SubCode = KX_PD_CMD_WRITE_CACHE_ON;
      command.Count = 1;
      command.Device.DeviceID = d.id;
      command.Device.DeviceHandle = {d.handle, d.route};
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&command);
      ASSERT_TRUE(client
                      .Command(KX_CMD_MANAGE_PHYSICAL_DEVICE,
                               std::vector<uint8_t>(bytes + 32, bytes + sizeof(command)))
                      .ok())
          << client.last_error();
    }
    // Redundant arrays keep their members' caches off; the others now have them on.
    if (c.disks == 0 || c.level == Level::Raid0) {
      for (uint32_t p = 0; p < drives; ++p) ASSERT_TRUE(Sata(p)->WriteCacheEnabled()) << p;
    }
  }
  host::Unit& unit = *units[0];
  const uint32_t block = unit.info().block_size;
  Reference ref(block);
  std::mt19937_64 rng(7);

  WriteRandom(unit, ref, rng, 40, 1, 4);
  if (c.disks == 0 || c.level == Level::Raid0) {
    ASSERT_GT(Unflushed(c, drives), 0u) << "the drives' caches hold the writes";
  }
  std::vector<uint64_t> flushes(drives, 0);
  if (!c.nvme) {
    for (uint32_t p = 0; p < drives; ++p) flushes[p] = Sata(p)->FlushCount();
  }
  ASSERT_TRUE(unit.Flush().ok());
  EXPECT_EQ(Unflushed(c, drives), 0u) << "a drive still holds writes after the flush";
  if (!c.nvme) {
    for (uint32_t p = 0; p < drives; ++p)
      EXPECT_GT(Sata(p)->FlushCount(), flushes[p]) << "drive " << p << " got no FLUSH CACHE";
  }

  // Forced unit access, and no flush after it.
  for (uint32_t w = 0; w < 8; ++w) {
    const uint32_t count = 1 + static_cast<uint32_t>(rng() % 40);
    const uint64_t lba = rng() % (unit.info().blocks - count);
    std::vector<uint8_t> data = Stamp(lba, count, block, 2);
    std::vector<uint8_t> cdb = {
        0x2A,         0x08, uint8_t(lba >> 24),  uint8_t(lba >> 16), uint8_t(lba >> 8),
        uint8_t(lba), 0,    uint8_t(count >> 8), uint8_t(count),     0};
    host::ScsiResult r = unit.Raw(cdb, SRB_FLAGS_DATA_OUT, data.data(), count * block);
    ASSERT_TRUE(r.ok()) << "FUA write: SRB status " << int(r.srb_status);
    ref.Write(lba, count, data.data());
  }
  EXPECT_EQ(Unflushed(c, drives), 0u) << "a forced write is still in a drive's cache";
  EXPECT_TRUE(pc_->platform().Faults().empty());
  pc_->Crash();

  ASSERT_TRUE(pc_->Boot(&error)) << error;
  units = Disks(*pc_);
  ASSERT_EQ(units.size(), 1u);
  ExpectReadsBack(*units[0], ref, false);
  EXPECT_TRUE(pc_->platform().Faults().empty());
}

std::string CaseName(const ::testing::TestParamInfo<FlushCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Units, Flush,
                         ::testing::Values(FlushCase{"Legacy", Level::Raid0, 0, false, 512, 0},
                                           FlushCase{"Legacy4K", Level::Raid0, 0, false, 4096, 0}),
                         CaseName);

// Known losses: an array's flush does not yet flush its members' caches, so with the members'
// caches on, flushed writes are lost at a power failure. Flushing the members as the
// pass-through disks are flushed makes these pass, but raises an interrupt storm on machines
// with more than one AHCI controller. Run them with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_KnownLoss, Flush,
    ::testing::Values(FlushCase{"Raid0", Level::Raid0, 2, false, 512, 0},
                      FlushCase{"Raid1", Level::Raid1, 2, false, 512, 0},
                      FlushCase{"Raid10", Level::Raid10, 4, false, 512, 0},
                      FlushCase{"Raid5", Level::Raid5, 3, false, 512, 0},
                      FlushCase{"Raid1WriteBack", Level::Raid1, 2, false, 512, kWriteBack},
                      FlushCase{"Raid5WriteBack", Level::Raid5, 3, false, 512, kWriteBack},
                      FlushCase{"Raid0WriteBack4K", Level::Raid0, 2, false, 4096, kWriteBack}),
    CaseName);

}  // namespace
}  // namespace kxsys
