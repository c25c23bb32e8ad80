// Arrays of every level without parity, written onto the disk images by the driver's own
// configuration writers, booted on a simulated AHCI machine: each appears as a unit of its
// capacity; random reads and writes of every size and alignment (stripe units crossed, single
// sectors, the last sectors) match a flat reference copy; and every acknowledged write, flushed
// or not, reads back after a crash (power lost at once, disks and NV files kept) and after an
// orderly restart.
#include <gtest/gtest.h>

#include "array_writer.h"
#include "system_rig.h"

namespace kxsys {
namespace {

// Twelve 1 GiB disks behind three AHCI controllers of four ports; the last two of 4096-byte
// sectors. The drives' volatile write caches are on at power-on, and a crash loses what they
// hold.
std::string MachineText() {
  std::string text;
  for (int c = 0; c < 3; ++c) text += "controller sata" + std::to_string(c) + " ahci ports=4\n";
  for (int i = 0; i < 12; ++i)
    text += "drive sata" + std::to_string(i / 4) + " port=" + std::to_string(i % 4) + " image=d" +
            std::to_string(i) + ".img size=1G" + (i >= 10 ? " sector=4096" : "") + "\n";
  return text + "nv_dir nv\n";
}

struct ArrayCase {
  const char* name;
  Level level;
  std::vector<uint32_t> disks;
  uint64_t member_sectors;  // distinct, so that capacity tells the units apart
};

const std::vector<ArrayCase>& Cases() {
  static const std::vector<ArrayCase> cases = {
      {"RAID0", Level::Raid0, {0, 1}, 0x40000},
      {"RAID1", Level::Raid1, {2, 3}, 0x48000},
      {"RAID10", Level::Raid10, {4, 5, 6, 7}, 0x50000},
      {"volume", Level::Volume, {8, 9}, 0x58000},
      {"RAID1 of 4096-byte sectors", Level::Raid1, {10, 11}, 0x7000},
  };
  return cases;
}

class Arrays : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks;
    for (int i = 0; i < 12; ++i)
      disks.push_back(
          {dir_.path() + "/d" + std::to_string(i) + ".img", i >= 10 ? 4096u : 512u, 1ull << 30});
    std::vector<ImageArray> arrays;
    for (const ArrayCase& c : Cases()) arrays.push_back({c.level, c.disks, c.member_sectors});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
    ASSERT_EQ(layouts_.size(), Cases().size());
  }

  std::vector<std::shared_ptr<host::Unit>> UnitsOfCases(host::Computer& pc) {
    return UnitsOfLayouts(pc, layouts_);
  }

  void WriteRandom(host::Unit& unit, Reference& ref, std::mt19937_64& rng, uint32_t writes,
                   uint32_t round) {
    kxsys::WriteRandom(unit, ref, rng, writes, round, 5);
  }

  // Every sector ever written, and a few never written, read back as the reference says.
  void ExpectAll(host::Unit& unit, const Reference& ref) {
    const uint32_t block = unit.info().block_size;
    std::vector<uint64_t> lbas;
    for (const auto& [lba, data] : ref.sectors()) lbas.push_back(lba);
    lbas.push_back(unit.info().blocks / 2 + 3);
    size_t i = 0;
    while (i < lbas.size()) {
      // Runs of consecutive sectors in one read.
      size_t j = i + 1;
      while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 256) ++j;
      const uint32_t count = static_cast<uint32_t>(j - i);
      std::vector<uint8_t> got(static_cast<size_t>(count) * block);
      host::ScsiResult r = unit.Read(lbas[i], count, got.data());
      ASSERT_TRUE(r.ok()) << "read " << lbas[i] << "+" << count;
      ASSERT_EQ(ref.FirstMismatch(lbas[i], count, got), -1) << "read " << lbas[i] << "+" << count;
      i = j;
    }
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
};

TEST_F(Arrays, EveryLevelKeepsItsDataAcrossACrashAndARestart) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfCases(pc);
  std::vector<Reference> refs;
  std::mt19937_64 rng(28);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ASSERT_NE(units[c], nullptr) << "no unit of " << layouts_[c].capacity << " blocks";
    EXPECT_EQ(units[c]->info().block_size, Cases()[c].disks[0] >= 10 ? 4096u : 512u);
    refs.emplace_back(units[c]->info().block_size);
    WriteRandom(*units[c], refs[c], rng, 60, 1);
    ExpectAll(*units[c], refs[c]);
    ASSERT_TRUE(units[c]->Flush().ok());
    // Acknowledged, never flushed: still theirs after the crash.
    WriteRandom(*units[c], refs[c], rng, 12, 3);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfCases(pc);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after the crash");
    ASSERT_NE(units[c], nullptr);
    ExpectAll(*units[c], refs[c]);
    WriteRandom(*units[c], refs[c], rng, 30, 2);
  }
  ASSERT_TRUE(pc.Shutdown());

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfCases(pc);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after the restart");
    ASSERT_NE(units[c], nullptr);
    ExpectAll(*units[c], refs[c]);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

}  // namespace
}  // namespace kxsys
