// UNMAP on the booted machine: a unit advertises thin provisioning (VPD B0 and B2, READ
// CAPACITY(16)) exactly when its level and its members can deallocate, reports its members'
// medium rotation in VPD B1, and an UNMAP it accepts deallocates every member sector that holds
// a trimmed block, on every copy of a mirror, and nothing else. The drives are `trim=on`
// disks, which read zeros where they were trimmed.
#include <gtest/gtest.h>

#include "array_writer.h"
#include "host/mgmt_client.h"
#include "sim/bytes.h"
#include "system_rig.h"

namespace kxsys {
namespace {

struct Range {
  uint64_t lba;
  uint32_t blocks;
};

struct UnmapCase {
  const char* name;
  Level level;
  uint32_t disks;  // member disks with metadata; a legacy case has one blank disk instead
  bool legacy;
  uint32_t sector;  // 512 or 4096
  const char* drive_options;
  bool unmaps;        // the unit advertises and performs UNMAP
  uint16_t rotation;  // VPD B1 medium rotation rate
  bool nvme = false;  // the drives are NVMe namespaces, one controller each
};

// Where logical block `lba` of the array lies: (disk index, disk sector) for every copy. A
// model of the layouts written apart from the driver's own mapping.
std::vector<std::pair<uint32_t, uint64_t>> Places(const UnmapCase& c, const ArrayLayout& layout,
                                                  uint64_t lba) {
  if (c.legacy) return {{0, layout.data_start + lba}};
  switch (c.level) {
    case Level::Raid1:
      return {{layout.first_disk, layout.data_start + lba},
              {layout.first_disk + 1, layout.data_start + lba}};
    case Level::Raid0: {
      const uint64_t unit = layout.stripe_sectors;
      const uint64_t n = lba / unit;
      const uint32_t member = static_cast<uint32_t>(n % layout.spans);
      return {
          {layout.first_disk + member, layout.data_start + (n / layout.spans) * unit + lba % unit}};
    }
    case Level::Raid10: {
      const uint64_t unit = layout.stripe_sectors;
      const uint64_t n = lba / unit;
      const uint32_t span = static_cast<uint32_t>(n % layout.spans);
      const uint64_t at = layout.data_start + (n / layout.spans) * unit + lba % unit;
      return {{layout.first_disk + 2 * span, at}, {layout.first_disk + 2 * span + 1, at}};
    }
    default:
      return {};
  }
}

// A machine the test boots over the images in its folder; it ends as a power failure, with
// no fault the platform noted.
template <typename Case>
class MachineTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }
  ScratchDir dir_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  std::unique_ptr<host::Computer> pc_;
};

class Unmap : public MachineTest<UnmapCase> {
 protected:
  std::vector<uint8_t> Ask(host::Unit& unit, const std::vector<uint8_t>& cdb, uint32_t length) {
    std::vector<uint8_t> buffer(length, 0);
    host::ScsiResult r = unit.Raw(cdb, SRB_FLAGS_DATA_IN, buffer.data(), length);
    EXPECT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
    return buffer;
  }
};

TEST_P(Unmap, WhatTheUnitAdvertisesItDoesOnEveryMember) {
  const UnmapCase& c = GetParam();
  const uint32_t drives = c.legacy ? 1 : c.disks;
  const uint64_t bytes = 1ull << 30;
  // An NVMe machine keeps an empty AHCI controller, as the NVMe machines of the suite do.
  std::string machine = "controller sata0 ahci ports=" + std::to_string(c.nvme ? 1 : drives) + "\n";
  std::vector<ImageDisk> disks;
  std::vector<std::string> paths;
  for (uint32_t d = 0; d < drives; ++d) {
    const std::string image = "d" + std::to_string(d) + ".img";
    const std::string size = " size=1G sector=" + std::to_string(c.sector);
    if (c.nvme) {
      const std::string controller = "nvme" + std::to_string(d);
      machine += "controller " + controller + " nvme\ndrive " + controller + " image=" + image +
                 size + "\n";
    } else {
      machine += "drive sata0 port=" + std::to_string(d) + " image=" + image + size + " " +
                 c.drive_options + "\n";
    }
    paths.push_back(dir_.path() + "/" + image);
    disks.push_back({paths.back(), c.sector, bytes});
  }
  machine += "nv_dir nv\n";
  std::vector<ArrayLayout> layouts;
  std::string error;
  if (!c.legacy) {
    std::vector<uint32_t> members;
    for (uint32_t d = 0; d < c.disks; ++d) members.push_back(d);
    const uint64_t memberSectors = c.sector == 4096 ? 0x4000 : 0x20000;
    ASSERT_TRUE(WriteArrayImages(disks, {{c.level, members, memberSectors}}, &layouts, &error))
        << error;
  }
  pc_ = std::make_unique<host::Computer>(Settings(machine, dir_.path()), image_);
  ASSERT_TRUE(pc_->Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = Disks(*pc_);
  ASSERT_EQ(units.size(), 1u);
  host::Unit& unit = *units[0];
  const uint32_t block = unit.info().block_size;
  ASSERT_EQ(block, c.sector);
  ArrayLayout layout = c.legacy ? ArrayLayout{} : layouts[0];
  if (c.legacy) {
    TakeLegacyDataStart(*pc_, &layout);
    if (HasFatalFailure()) return;
  }

  // What the unit advertises.
  std::vector<uint8_t> limits = Ask(unit, {0x12, 1, 0xB0, 0, 64, 0}, 64);
  std::vector<uint8_t> rotation = Ask(unit, {0x12, 1, 0xB1, 0, 64, 0}, 64);
  std::vector<uint8_t> provisioning = Ask(unit, {0x12, 1, 0xB2, 0, 8, 0}, 8);
  std::vector<uint8_t> capacity =
      Ask(unit, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
  const uint32_t maxLbaCount = limits[20] << 24 | limits[21] << 16 | limits[22] << 8 | limits[23];
  EXPECT_EQ(maxLbaCount != 0, c.unmaps) << "VPD B0 maximum unmap LBA count";
  EXPECT_EQ((provisioning[5] & 0x80) != 0, c.unmaps) << "VPD B2 LBPU";
  EXPECT_EQ((capacity[14] & 0x80) != 0, c.unmaps) << "READ CAPACITY(16) LBPME";
  // Zeroes after an UNMAP are not promised: the cache may still hold what was there.
  EXPECT_EQ(provisioning[5] & 0x04, 0) << "VPD B2 LBPRZ";
  EXPECT_EQ(capacity[14] & 0x40, 0) << "READ CAPACITY(16) LBPRZ";
  EXPECT_EQ(rotation[4] << 8 | rotation[5], c.rotation) << "VPD B1 medium rotation rate";

  // Stamped data over the first 4096 blocks, on the disks before the UNMAP.
  const uint32_t span = 4096;
  std::vector<uint8_t> data = Stamp(0, span, block, 1);
  for (uint32_t at = 0; at < span; at += 256)
    ASSERT_TRUE(unit.Write(at, 256, data.data() + static_cast<size_t>(at) * block).ok());
  ASSERT_TRUE(unit.Flush().ok());
  // Ranges inside one stripe unit, across units, of one block, and one of none.
  const std::vector<Range> ranges = {{8, 8}, {300, 200}, {1000, 1}, {1020, 600}, {2000, 0}};
  std::vector<std::pair<uint64_t, uint32_t>> list;
  for (const Range& r : ranges) list.push_back({r.lba, r.blocks});
  host::ScsiResult result = unit.Unmap(list);
  if (!c.unmaps) {
    EXPECT_FALSE(result.ok()) << "a unit that does not advertise UNMAP refuses it";
  } else {
    ASSERT_TRUE(result.ok()) << "SRB status " << int(result.srb_status) << ", sense "
                             << SenseText(result.sense);
  }
  ASSERT_TRUE(unit.Flush().ok());

  // Every block, and every copy of it: zero where it was trimmed, its stamp elsewhere.
  std::vector<bool> trimmed(span, false);
  if (c.unmaps)
    for (const Range& r : ranges)
      for (uint64_t b = r.lba; b < r.lba + r.blocks; ++b) trimmed[b] = true;
  const std::vector<uint8_t> zeros(block, 0);
  // Through the unit.
  std::vector<uint8_t> back(static_cast<size_t>(span) * block);
  for (uint32_t at = 0; at < span; at += 256)
    ASSERT_TRUE(unit.Read(at, 256, back.data() + static_cast<size_t>(at) * block).ok());
  for (uint64_t lba = 0; lba < span; ++lba) {
    const uint8_t* got = back.data() + lba * block;
    ASSERT_TRUE(trimmed[lba] ? std::equal(zeros.begin(), zeros.end(), got)
                             : std::equal(got, got + block, data.data() + lba * block))
        << "block " << lba << " read through the unit";
  }
  // And on the member images, once an orderly shutdown has written the drives' caches out.
  ASSERT_TRUE(pc_->Shutdown());
  pc_.reset();
  for (uint64_t lba = 0; lba < span; ++lba) {
    const uint8_t* stamp = data.data() + lba * block;
    for (const auto& [disk, sector] : Places(c, layout, lba)) {
      std::vector<uint8_t> got = ReadFileAt(paths[disk], sector * block, block);
      const bool zero = got == zeros;
      const bool stamped = std::equal(got.begin(), got.end(), stamp);
      ASSERT_TRUE(trimmed[lba] ? zero : stamped)
          << "block " << lba << " on disk " << disk << " sector " << sector
          << (trimmed[lba] ? " was not trimmed" : " was touched");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Unmap,
    ::testing::Values(UnmapCase{"Raid1", Level::Raid1, 2, false, 512, "trim=on rpm=1", true, 1},
                      UnmapCase{"Raid0", Level::Raid0, 2, false, 512, "trim=on rpm=1", true, 1},
                      UnmapCase{"Raid10", Level::Raid10, 4, false, 512, "trim=on rpm=1", true, 1},
                      UnmapCase{"Raid0_4K", Level::Raid0, 2, false, 4096, "trim=on rpm=1", true, 1},
                      UnmapCase{"Legacy", Level::Raid0, 0, true, 512, "trim=on rpm=1", true, 1},
                      UnmapCase{"Legacy4K", Level::Raid0, 0, true, 4096, "trim=on rpm=1", true, 1},
                      // Rotating disks without TRIM: nothing to deallocate with.
                      UnmapCase{"Raid1_NoTrim", Level::Raid1, 2, false, 512, "trim=off rpm=7200",
                                false, 7200},
                      // A parity array keeps its parity: it does not advertise UNMAP.
                      UnmapCase{"Raid5", Level::Raid5, 3, false, 512, "trim=on rpm=1", false, 1},
                      // NVMe members are sent no deallocation: their arrays' writes take the
                      // fast path, which the hold of a mirror's UNMAP does not reach. An NVMe
                      // drive reports no rotation rate of its own; it does not rotate (1).
                      UnmapCase{"Raid1_Nvme", Level::Raid1, 2, false, 512, "", false, 1, true},
                      UnmapCase{"Raid10_Nvme", Level::Raid10, 4, false, 512, "", false, 1, true},
                      UnmapCase{"Raid0_Nvme", Level::Raid0, 2, false, 512, "", false, 1, true},
                      UnmapCase{"Legacy_Nvme", Level::Raid0, 0, true, 512, "", false, 1, true}),
    [](const ::testing::TestParamInfo<UnmapCase>& info) { return std::string(info.param.name); });

// A write sent together with an UNMAP over part of its blocks: the driver may take them in
// either order, but a mirror's copies must end alike. The copies are trimmed one after the
// other, and the write, sent right behind the UNMAP, reaches the members while the first
// copy's TRIM is in flight.
struct BesideCase {
  const char* name;
  uint32_t cache_policy;
};

using UnmapBeside = MachineTest<BesideCase>;

TEST_P(UnmapBeside, AWriteSentWithAnUnmapLeavesTheMirrorCopiesAlike) {
  const uint64_t bytes = 1ull << 30;
  std::string machine = "controller sata0 ahci ports=2\n";
  std::vector<ImageDisk> disks;
  std::vector<std::string> paths;
  for (uint32_t d = 0; d < 2; ++d) {
    const std::string image = "d" + std::to_string(d) + ".img";
    machine += "drive sata0 port=" + std::to_string(d) + " image=" + image +
               " size=1G sector=512 trim=on rpm=1\n";
    paths.push_back(dir_.path() + "/" + image);
    disks.push_back({paths.back(), 512, bytes});
  }
  machine += "nv_dir nv\n";
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x20000, GetParam().cache_policy}},
                               &layouts, &error))
      << error;
  pc_ = std::make_unique<host::Computer>(Settings(machine, dir_.path()), image_);
  ASSERT_TRUE(pc_->Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = Disks(*pc_);
  ASSERT_EQ(units.size(), 1u);
  host::Unit& unit = *units[0];
  const uint32_t block = 512;
  const uint32_t span = 1024;
  std::vector<uint8_t> data = Stamp(0, span, block, 1);
  ASSERT_TRUE(unit.Write(0, span, data.data()).ok());
  ASSERT_TRUE(unit.Flush().ok());

  // UNMAP 300+200; the write of 480+40 crosses the range's end.
  const uint64_t unmapLba = 300;
  const uint32_t unmapBlocks = 200;
  const uint64_t writeLba = 480;
  const uint32_t writeBlocks = 40;
  std::vector<uint8_t> list(24, 0);
  sim::PutBe16(&list[0], 22);
  sim::PutBe16(&list[2], 16);
  sim::PutBe64(&list[8], unmapLba);
  sim::PutBe32(&list[16], unmapBlocks);
  std::vector<uint8_t> written = Stamp(writeLba, writeBlocks, block, 2);
  int ends = 0;
  bool unmapped = false;
  bool wrote = false;
  host::Request r;
  r.cdb = {SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, 0, 24, 0};
  r.flags = SRB_FLAGS_DATA_OUT;
  r.data = list.data();
  r.length = 24;
  r.done = [&](const host::ScsiResult& result) {
    unmapped = result.ok();
    ends += 1;
  };
  unit.Submit(std::move(r));
  unit.StartTransfer(true, writeLba, writeBlocks, written.data(),
                     [&](const host::ScsiResult& result) {
                       wrote = result.ok();
                       ends += 1;
                     });
  ASSERT_TRUE(pc_->RunUntil([&] { return ends == 2; }, 60ull * 1000 * 1000 * 1000));
  EXPECT_TRUE(unmapped);
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(unit.Flush().ok());
  std::vector<uint8_t> back(static_cast<size_t>(span) * block);
  ASSERT_TRUE(unit.Read(0, span, back.data()).ok());
  ASSERT_TRUE(pc_->Shutdown());
  pc_.reset();

  // The model: the stamp of round 1, the write's stamp over 480-519; the UNMAP may have gone
  // before or after the write over 480-499, so there either zeros or the write, on both copies.
  const ArrayLayout& layout = layouts[0];
  const std::vector<uint8_t> zeros(block, 0);
  for (uint64_t lba = 0; lba < span; ++lba) {
    const bool inWrite = lba >= writeLba && lba < writeLba + writeBlocks;
    const bool inUnmap = lba >= unmapLba && lba < unmapLba + unmapBlocks;
    const uint8_t* stamp =
        inWrite ? written.data() + (lba - writeLba) * block : data.data() + lba * block;
    const uint64_t sector = layout.data_start + lba;
    std::vector<uint8_t> first = ReadFileAt(paths[layout.first_disk], sector * block, block);
    std::vector<uint8_t> second = ReadFileAt(paths[layout.first_disk + 1], sector * block, block);
    ASSERT_EQ(first, second) << "block " << lba << ": the copies differ";
    const bool stamped = std::equal(first.begin(), first.end(), stamp);
    if (inUnmap && !inWrite) {
      ASSERT_EQ(first, zeros) << "block " << lba << " was not trimmed";
    } else if (inUnmap) {
      ASSERT_TRUE(stamped || first == zeros) << "block " << lba;
    } else {
      ASSERT_TRUE(stamped) << "block " << lba << " lost its data";
    }
    ASSERT_TRUE(std::equal(first.begin(), first.end(), back.data() + lba * block))
        << "block " << lba << " reads back other than the copies hold";
  }
}

INSTANTIATE_TEST_SUITE_P(Raid1, UnmapBeside,
                         ::testing::Values(BesideCase{"WriteThrough", 0},
                                           BesideCase{"WriteBack", 0x40000000u | 0x80000000u}),
                         [](const ::testing::TestParamInfo<BesideCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kxsys
