// A unit's SYNCHRONIZE CACHE, and a forced-unit-access write, make what was written durable
// on the members' media, with the drives' volatile write caches on: the switch reaches every
// member drive, the drives receive their cache flush and hold nothing unflushed afterwards;
// after a power failure every such write is on the member images where the layout puts it
// (each copy of a mirror, each data member of a parity row) and reads back after the boot.
// Pass-through disks of both sector sizes and arrays of every level, cached and uncached, behind
// the primary AHCI controller and behind a second one.
#include <gtest/gtest.h>

#include <cstdio>

#include "array_writer.h"
#include "host/mgmt_client.h"
#include "kx_mgmt_format.h"
#include "member_caches.h"
#include "member_layout.h"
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
  uint32_t controllers;  // SATA controllers the drives are spread over
};

class Flush : public ::testing::TestWithParam<FlushCase> {
 protected:
  void TearDown() override {
    if (pc_ != nullptr) pc_->Crash();
  }
  // Where drive d sits: on one controller, port d; on two, every drive behind the secondary
  // (the primary has none), the unit's first and then the other array's two.
  std::pair<uint32_t, uint32_t> Location(uint32_t d) const {
    return {GetParam().controllers - 1, d};
  }
  std::shared_ptr<sim::SataDisk> Sata(uint32_t d) {
    const auto [controller, port] = Location(d);
    auto hba =
        std::dynamic_pointer_cast<sim::AhciHba>(pc_->Device("sata" + std::to_string(controller)));
    return hba != nullptr ? std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(port)) : nullptr;
  }
  std::string Image(uint32_t d) const { return dir_.path() + "/d" + std::to_string(d) + ".img"; }
  // Sectors of the reference that some member image, read with the machine off, does not hold
  // where the layout puts them.
  uint64_t MissingOnMembers(const FlushCase& c, const ArrayLayout& layout, const Reference& ref) {
    std::vector<uint32_t> members;
    for (uint32_t d = 0; d < c.disks; ++d) members.push_back(d);
    uint64_t missing = 0;
    for (const auto& [lba, want] : ref.sectors()) {
      for (const Place& place : PlacesOf(c.level, members, layout, lba)) {
        std::vector<uint8_t> got(c.sector, 0);
        FILE* f = std::fopen(Image(place.disk).c_str(), "rb");
        if (f == nullptr) return ~0ull;
        const bool read = ::fseeko(f, static_cast<off_t>(place.lba * c.sector), SEEK_SET) == 0 &&
                          std::fread(got.data(), 1, got.size(), f) == got.size();
        std::fclose(f);
        if (!read || got != want) {
          missing += 1;
          break;
        }
      }
    }
    return missing;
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
  // On two controllers a second array, a RAID0 over two more drives of the secondary, takes
  // writes while the unit is flushed, so that its completions come in on the secondary (and
  // wait there for the primary's processing) while the flush polls the drives there.
  const uint32_t neighbours = c.controllers > 1 ? 2 : 0;
  std::string machine;
  if (c.nvme) {
    machine = "controller nvme0 nvme write_cache=on\ndrive nvme0 image=d0.img size=1G sector=" +
              std::to_string(c.sector) + "\n";
  } else {
    for (uint32_t k = 0; k < c.controllers; ++k)
      machine += "controller sata" + std::to_string(k) +
                 " ahci ports=" + std::to_string(drives + neighbours) + "\n";
    for (uint32_t d = 0; d < drives + neighbours; ++d)
      machine += "drive sata" + std::to_string(Location(d).first) +
                 " port=" + std::to_string(Location(d).second) + " image=d" + std::to_string(d) +
                 ".img size=1G sector=" + std::to_string(c.sector) + "\n";
  }
  machine += "nv_dir nv\n";
  std::string error;
  std::vector<ArrayLayout> layouts;
  if (c.disks != 0) {
    std::vector<ImageDisk> disks;
    std::vector<uint32_t> members;
    for (uint32_t d = 0; d < c.disks + neighbours; ++d) {
      disks.push_back({Image(d), c.sector, 1ull << 30});
      if (d < c.disks) members.push_back(d);
    }
    const uint64_t memberSectors = c.sector == 4096 ? 0x4000 : 0x20000;
    std::vector<ImageArray> arrays = {{c.level, members, memberSectors, c.cache_policy}};
    if (neighbours != 0) arrays.push_back({Level::Raid0, {c.disks, c.disks + 1}, 0x18000, 0});
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts, &error)) << error;
  }
  pc_ = std::make_unique<host::Computer>(Settings(machine, dir_.path()), image_);
  ASSERT_TRUE(pc_->Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units =
      c.disks != 0 ? UnitsOfLayouts(*pc_, layouts) : Disks(*pc_);
  ASSERT_EQ(units.size(), 1u + (neighbours != 0)) << pc_->Units().size() << " units";
  for (const auto& u : units) ASSERT_NE(u, nullptr);
  if (!c.nvme) {
    // Every drive's volatile cache on, as a user may choose for array members.
    host::MgmtClient client(*pc_);
    ASSERT_TRUE(client.Open(&error)) << error;
    host::MgmtConfig config;
    ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
    for (const host::MgmtDisk& d : config.disks) {
      ASSERT_TRUE(client.PhysicalDeviceCommand(KX_PD_CMD_WRITE_CACHE_ON, d).ok())
          << client.last_error();
    }
    // The switch reached every drive, the copies and parity members of a redundant array
    // (whose background scan keeps commands queued on them) as well.
    for (uint32_t d = 0; d < drives + neighbours; ++d)
      ASSERT_TRUE(Sata(d)->WriteCacheEnabled()) << "drive " << d;
  }
  host::Unit& unit = *units[0];
  const uint32_t block = unit.info().block_size;
  Reference ref(block);
  std::mt19937_64 rng(7);

  // Flushes among other writes: each round writes to the unit, then sends its flush together
  // with writes to the other array, if any, so that the flush polls drives while the other
  // writes end on the same controller.
  for (uint32_t round = 0; round < 12; ++round) {
    WriteRandom(unit, ref, rng, 4, 1, 4);
    uint32_t pending = 1;
    bool failed = false;
    auto done = [&](const host::ScsiResult& r) {
      failed |= !r.ok();
      pending -= 1;
    };
    std::vector<uint8_t> beside = Stamp(0, 64, block, round);
    for (uint32_t w = 0; neighbours != 0 && w < 8; ++w) {
      pending += 1;
      units[1]->Submit(Write10(w * 64, 64, block, beside.data(), done));
    }
    host::Request flush;
    flush.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    flush.done = done;
    unit.Submit(flush);
    ASSERT_TRUE(pc_->RunUntil([&] { return pending == 0; }, 60ull * 1000 * 1000 * 1000));
    ASSERT_FALSE(failed) << "round " << round;
  }
  WriteRandom(unit, ref, rng, 40, 1, 4);
  ASSERT_GT(Unflushed(c, drives), 0u) << "the drives' caches hold the writes";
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
  if (c.disks != 0) {
    ASSERT_FALSE(layouts.empty());
    EXPECT_EQ(MissingOnMembers(c, layouts[0], ref), 0u)
        << "sectors acknowledged as durable that some member image lacks";
  }

  ASSERT_TRUE(pc_->Boot(&error)) << error;
  units = c.disks != 0 ? UnitsOfLayouts(*pc_, layouts) : Disks(*pc_);
  ASSERT_EQ(units.size(), 1u + (neighbours != 0));
  // Every array is back: the configuration the cache switches committed reached the media.
  for (const auto& u : units) ASSERT_NE(u, nullptr) << "an array lost its unit";
  ExpectReadsBack(*units[0], ref, false);
  EXPECT_TRUE(pc_->platform().Faults().empty());
}

std::string CaseName(const ::testing::TestParamInfo<FlushCase>& info) { return info.param.name; }

// Two controllers: every member flush polls drives behind the secondary controller, whose
// interrupts the primary processes.
INSTANTIATE_TEST_SUITE_P(
    Units, Flush,
    ::testing::Values(FlushCase{"Legacy", Level::Raid0, 0, false, 512, 0, 1},
                      FlushCase{"Legacy4K", Level::Raid0, 0, false, 4096, 0, 1},
                      FlushCase{"Raid0", Level::Raid0, 2, false, 512, 0, 1},
                      FlushCase{"Raid1", Level::Raid1, 2, false, 512, 0, 1},
                      FlushCase{"Raid10", Level::Raid10, 4, false, 512, 0, 1},
                      FlushCase{"Raid5", Level::Raid5, 3, false, 512, 0, 1},
                      FlushCase{"Raid1WriteBack", Level::Raid1, 2, false, 512, kWriteBack, 1},
                      FlushCase{"Raid5WriteBack", Level::Raid5, 3, false, 512, kWriteBack, 1},
                      FlushCase{"Raid0WriteBack4K", Level::Raid0, 2, false, 4096, kWriteBack, 1},
                      FlushCase{"Raid1BehindASecondController", Level::Raid1, 2, false, 512, 0, 2},
                      FlushCase{"Raid10BehindASecondController", Level::Raid10, 4, false, 512, 0,
                                2},
                      FlushCase{"Raid5WriteBackBehindASecondController", Level::Raid5, 3, false,
                                512, kWriteBack, 2}),
    CaseName);

// A member drive that fails its cache flush may have lost what the cache held: the host's
// SYNCHRONIZE CACHE fails, and the flush is not sent again to be answered as success (only
// one the port could not send for its queued work is). The next flush succeeds.
TEST(DriveFlushFailure, AFailedMemberFlushFailsTheRequestAndIsNotSentAgain) {
  ScratchDir dir;
  const std::string machine =
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=1G\n"
      "drive sata0 port=1 image=d1.img size=1G\n"
      "nv_dir nv\n";
  std::vector<ImageDisk> disks = {{dir.path() + "/d0.img", 512, 1ull << 30},
                                  {dir.path() + "/d1.img", 512, 1ull << 30}};
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x20000, 0}}, &layouts, &error))
      << error;
  host::Computer pc(Settings(machine, dir.path()),
                    std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE));
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  ASSERT_EQ(units.size(), 1u);
  ASSERT_NE(units[0], nullptr);
  ASSERT_EQ(MemberCachesOn(pc, 2), "");
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  auto drive = std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(0));
  ASSERT_NE(drive, nullptr);
  auto flushesSent = [&] {
    uint32_t n = 0;
    for (const sim::AtaCommand& command : drive->Commands())
      if (command.command == 0xEA || command.command == 0xE7) n += 1;
    return n;
  };
  Reference ref(512);
  std::mt19937_64 rng(5);
  WriteRandom(*units[0], ref, rng, 8, 1, 4);
  const uint32_t before = flushesSent();
  drive->faults().AddCommand({drive->faults().Seen() + 1, sim::FaultAction::kFail, 0, false});
  EXPECT_FALSE(units[0]->Flush().ok()) << "a failed drive flush was answered as success";
  EXPECT_EQ(flushesSent(), before + 1) << "the failed flush was sent again";
  EXPECT_TRUE(units[0]->Flush().ok());
  EXPECT_EQ(flushesSent(), before + 2);
  ExpectReadsBack(*units[0], ref, false);
  pc.Crash();
}

}  // namespace
}  // namespace kxsys
