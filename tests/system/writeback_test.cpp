// Arrays with write-back caching on (mirrors, stripes and parity arrays), on a machine whose
// Data memory is battery-backed (the platform keeps the uncached extension in an NV file) and
// on one whose memory is not. Random writes are checked against a flat reference; the power
// then fails at once (disks and NV files kept), and after the next boot every acknowledged
// write reads back. Where the memory survives, the writes were acknowledged from the cache (the
// members lacked some of them at the crash) and the restored dirty lines reach the members,
// with every parity row right; where it does not, the cache wrote through, so the members held
// every acknowledged write at the crash.
#include <gtest/gtest.h>

#include <cstdio>

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_mgmt_format.h"
#include "member_layout.h"
#include "system_rig.h"

namespace kxsys {
namespace {

// The array's policy word: write-back allowed and read caching on.
constexpr uint32_t kWriteBackPolicy = 0x40000000u | 0x80000000u;
constexpr uint64_t kDiskBytes = 1ull << 30;

struct WbCase {
  const char* name;
  Level level;
  std::vector<uint32_t> disks;
  uint64_t member_sectors;  // distinct, so that capacity tells the units apart
  uint32_t sector;
};

const std::vector<WbCase>& Cases() {
  static const std::vector<WbCase> cases = {
      {"RAID1", Level::Raid1, {0, 1}, 0x40000, 512},
      {"RAID0", Level::Raid0, {2, 3}, 0x48000, 512},
      {"RAID1 of 4096-byte sectors", Level::Raid1, {4, 5}, 0x7000, 4096},
      {"RAID0 of 4096-byte sectors", Level::Raid0, {6, 7}, 0x7800, 4096},
      {"RAID5", Level::Raid5, {8, 9, 10}, 0x8000, 512},
      {"RAID5 of 4096-byte sectors", Level::Raid5, {11, 12, 13, 14}, 0x1800, 4096},
  };
  return cases;
}

constexpr int kDisks = 15;

bool Is4K(int disk) { return (disk >= 4 && disk < 8) || disk >= 11; }

// Fifteen 1 GiB disks behind three AHCI controllers, drive write caches on; disks 4 to 7 and
// 11 to 14 of 4096-byte sectors.
std::string MachineText(bool nv) {
  std::string text;
  for (int c = 0; c < 3; ++c) text += "controller sata" + std::to_string(c) + " ahci ports=8\n";
  for (int i = 0; i < kDisks; ++i)
    text += "drive sata" + std::to_string(i / 8) + " port=" + std::to_string(i % 8) + " image=d" +
            std::to_string(i) + ".img size=1G" + (Is4K(i) ? " sector=4096" : "") + "\n";
  text += "nv_dir nv\n";
  if (nv) text += "option nv_uncached_extension on\n";
  return text;
}

std::vector<Place> PlacesOf(const WbCase& c, const ArrayLayout& layout, uint64_t lba) {
  return kxsys::PlacesOf(c.level, c.disks, layout, lba);
}

class WriteBack : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks;
    for (int i = 0; i < kDisks; ++i)
      disks.push_back({Image(i), Is4K(i) ? 4096u : 512u, kDiskBytes});
    std::vector<ImageArray> arrays;
    for (const WbCase& c : Cases())
      arrays.push_back({c.level, c.disks, c.member_sectors, kWriteBackPolicy});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
    ASSERT_EQ(layouts_.size(), Cases().size());
    for (size_t c = 0; c < Cases().size(); ++c)
      if (Cases()[c].level == Level::Raid0) {
        ASSERT_NE(layouts_[c].stripe_sectors, 0u);
      }
  }

  std::string Image(int i) const { return dir_.path() + "/d" + std::to_string(i) + ".img"; }

  // Overlapping writes of every size in a few 64 KB lines, so that lines are rewritten while
  // dirty, plus some anywhere.
  void WriteOverLines(host::Unit& unit, Reference& ref, std::mt19937_64& rng, uint32_t writes,
                      uint32_t round) {
    const uint64_t blocks = unit.info().blocks;
    const uint32_t block = unit.info().block_size;
    const uint64_t line = 65536 / block;
    for (uint32_t w = 0; w < writes; ++w) {
      const uint32_t count = 1 + static_cast<uint32_t>(rng() % (w % 3 == 0 ? 3 * line : line));
      uint64_t lba = w % 4 == 3 ? rng() % (blocks - count) : rng() % (8 * line);
      if (lba + count > blocks) lba = blocks - count;
      std::vector<uint8_t> data = Stamp(lba, count, block, round);
      host::ScsiResult r = unit.Write(lba, count, data.data());
      ASSERT_TRUE(r.ok()) << "write " << lba << "+" << count << ": SRB status "
                          << int(r.srb_status);
      ref.Write(lba, count, data.data());
    }
  }

  void ExpectAll(host::Unit& unit, const Reference& ref) { ExpectReadsBack(unit, ref, false); }

  // Sectors of the reference that some member, read from its image with the machine off,
  // does not hold as written.
  uint64_t MissingOnMembers(size_t c, const Reference& ref) {
    const WbCase& wc = Cases()[c];
    uint64_t missing = 0;
    for (const auto& [lba, want] : ref.sectors()) {
      for (const Place& p : PlacesOf(wc, layouts_[c], lba)) {
        std::vector<uint8_t> got(wc.sector, 0);
        FILE* f = std::fopen(Image(static_cast<int>(p.disk)).c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return ~0ull;
        EXPECT_EQ(::fseeko(f, static_cast<off_t>(p.lba * wc.sector), SEEK_SET), 0);
        const size_t n = std::fread(got.data(), 1, got.size(), f);
        std::fclose(f);
        if (n != got.size() || got != want) {
          missing += 1;
          break;
        }
      }
    }
    return missing;
  }

  // Rows of a parity array whose members, read from their images, do not XOR to zero at a
  // sector the reference wrote.
  uint64_t ParityMismatches(size_t c, const Reference& ref) {
    const WbCase& wc = Cases()[c];
    if (wc.level != Level::Raid5) return 0;
    uint64_t bad = 0;
    for (const auto& [lba, want] : ref.sectors()) {
      const uint64_t at = PlacesOf(wc, layouts_[c], lba)[0].lba;
      std::vector<uint8_t> x(wc.sector, 0);
      for (uint32_t d : wc.disks) {
        std::vector<uint8_t> got(wc.sector, 0);
        FILE* f = std::fopen(Image(static_cast<int>(d)).c_str(), "rb");
        if (f == nullptr) return ~0ull;
        EXPECT_EQ(::fseeko(f, static_cast<off_t>(at * wc.sector), SEEK_SET), 0);
        const size_t n = std::fread(got.data(), 1, got.size(), f);
        std::fclose(f);
        if (n != got.size()) return ~0ull;
        for (uint32_t b = 0; b < wc.sector; ++b) x[b] ^= got[b];
      }
      bad += x != std::vector<uint8_t>(wc.sector, 0) ? 1 : 0;
    }
    return bad;
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_P(WriteBack, AcknowledgedWritesSurviveACrash) {
  const bool nv = GetParam();
  host::Computer pc(Settings(MachineText(nv), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
  // The core asks for the battery state once a second has passed: the writes wait until it
  // knows whether the cache may hold them.
  pc.RunFor(20'000'000'000ull);
  std::vector<Reference> refs;
  std::mt19937_64 rng(121);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ASSERT_NE(units[c], nullptr) << "no unit of " << layouts_[c].capacity << " blocks";
    ASSERT_EQ(units[c]->info().block_size, Cases()[c].sector);
    refs.emplace_back(Cases()[c].sector);
    WriteOverLines(*units[c], refs[c], rng, 40, 1);
    ExpectAll(*units[c], refs[c]);
  }
  // Written last, never flushed: what the crash finds in the cache.
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    WriteOverLines(*units[c], refs[c], rng, 12, 2);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    const uint64_t m = MissingOnMembers(c, refs[c]);
    // Without battery-backed memory nothing may be acknowledged from the cache.
    // With it, the writes of every array, parity arrays included, really were held back:
    // the members lacked some at the crash.
    if (nv) {
      EXPECT_GT(m, 0u);
    } else {
      EXPECT_EQ(m, 0u);
    }
  }

  // Straight after the boot, while restored lines may still wait for their flush, more writes
  // and a second crash.
  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts_);
  pc.RunFor(2'000'000'000ull);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after the crash");
    ASSERT_NE(units[c], nullptr);
    WriteOverLines(*units[c], refs[c], rng, 12, 3);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts_);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after the second crash");
    ASSERT_NE(units[c], nullptr);
    ExpectAll(*units[c], refs[c]);
  }
  // The restored lines are flushed to where the layout puts them, on every copy.
  for (size_t c = 0; c < Cases().size(); ++c) ASSERT_TRUE(units[c]->Flush().ok());
  EXPECT_TRUE(pc.platform().Faults().empty());
  ASSERT_TRUE(pc.Shutdown());
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " on the members");
    EXPECT_EQ(MissingOnMembers(c, refs[c]), 0u);
    EXPECT_EQ(ParityMismatches(c, refs[c]), 0u);
  }
}

// Three mirrors, A, B and C (disks 0-1, 2-3, 4-5), B and C write-back. A is deleted, and B
// and C then hold dirty lines in battery-backed memory at the crash. The boot finds two arrays
// and gives them handles anew, so B comes up under A's old handle and C under B's: every line
// must still go to its own array, never to the one that now has its old handle.
TEST(WriteBackHandles, ARestoredLineGoesToItsOwnArrayWhenTheHandlesShift) {
  ScratchDir dir;
  auto image = [&](int i) { return dir.path() + "/d" + std::to_string(i) + ".img"; };
  std::vector<ImageDisk> disks;
  for (int i = 0; i < 6; ++i) disks.push_back({image(i), 512, kDiskBytes});
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks,
                               {{Level::Raid1, {0, 1}, 0x40000, 0},
                                {Level::Raid1, {2, 3}, 0x48000, kWriteBackPolicy},
                                {Level::Raid1, {4, 5}, 0x50000, kWriteBackPolicy}},
                               &layouts, &error))
      << error;
  std::string text = "controller sata0 ahci ports=8\n";
  for (int i = 0; i < 6; ++i)
    text +=
        "drive sata0 port=" + std::to_string(i) + " image=d" + std::to_string(i) + ".img size=1G\n";
  text += "nv_dir nv\noption nv_uncached_extension on\n";
  // B's lines and C's lie at different places, so that one array's data on the other shows.
  constexpr uint64_t kBAt = 64, kCAt = 4096;
  constexpr uint32_t kCount = 96;
  const std::vector<uint8_t> b = Stamp(kBAt, kCount, 512, 1);
  const std::vector<uint8_t> c = Stamp(kCAt, kCount, 512, 2);
  Reference refB(512), refC(512);
  refB.Write(kBAt, kCount, b.data());
  refC.Write(kCAt, kCount, c.data());
  host::Computer pc(Settings(text, dir.path()), kxtest::OpenDriverImage());
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  for (const auto& unit : units) ASSERT_NE(unit, nullptr);
  pc.RunFor(20'000'000'000ull);  // until the core knows the battery is good
  {
    host::MgmtClient client(pc);
    host::MgmtConfig config;
    ASSERT_TRUE(client.Open(&error) && client.ReadConfig(&config, &error)) << error;
    KX_DELETE_DEVICE_PACKET packet{0, 1};
    KX_MGMT_DEVICE_ID wire{};
    for (const host::MgmtArray& x : config.arrays)
      if (x.id == layouts[0].id) {
        wire.DeviceID = x.id;
        wire.DeviceHandle = {x.handle, 0};
      }
    ASSERT_EQ(wire.DeviceID, layouts[0].id);
    std::vector<uint8_t> parameters(sizeof(packet) + sizeof(wire));
    std::memcpy(parameters.data(), &packet, sizeof(packet));
    std::memcpy(parameters.data() + sizeof(packet), &wire, sizeof(wire));
    ASSERT_EQ(client.Command(KX_CMD_DELETE_DEVICE, parameters).status, 1u);
  }
  ASSERT_TRUE(units[1]->Write(kBAt, kCount, b.data()).ok());
  ASSERT_TRUE(units[2]->Write(kCAt, kCount, c.data()).ok());
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts);
  ASSERT_NE(units[1], nullptr);
  ASSERT_NE(units[2], nullptr);
  {
    SCOPED_TRACE("B");
    ExpectReadsBack(*units[1], refB, true);
    std::vector<uint8_t> got(size_t(kCount) * 512);
    ASSERT_TRUE(units[1]->Read(kCAt, kCount, got.data()).ok());
    EXPECT_TRUE(got == std::vector<uint8_t>(got.size(), 0)) << "C's line was written to B";
  }
  {
    SCOPED_TRACE("C");
    ExpectReadsBack(*units[2], refC, true);
    std::vector<uint8_t> got(size_t(kCount) * 512);
    ASSERT_TRUE(units[2]->Read(kBAt, kCount, got.data()).ok());
    EXPECT_TRUE(got == std::vector<uint8_t>(got.size(), 0)) << "B's line was written to C";
  }
  ASSERT_TRUE(units[1]->Flush().ok());
  ASSERT_TRUE(units[2]->Flush().ok());
  EXPECT_TRUE(pc.platform().Faults().empty());
  ASSERT_TRUE(pc.Shutdown());
  const std::vector<uint8_t> zeros(size_t(kCount) * 512, 0);
  for (int d = 2; d < 6; ++d) {
    SCOPED_TRACE("disk " + std::to_string(d));
    const ArrayLayout& l = layouts[d / 2];
    const uint64_t start = l.data_start * 512;
    EXPECT_TRUE(ReadFileAt(image(d), start + kBAt * 512, b.size()) == (d < 4 ? b : zeros))
        << "B's place";
    EXPECT_TRUE(ReadFileAt(image(d), start + kCAt * 512, c.size()) == (d < 4 ? zeros : c))
        << "C's place";
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, WriteBack, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("BatteryBacked")
                                             : std::string("Volatile");
                         });

}  // namespace
}  // namespace kxsys
