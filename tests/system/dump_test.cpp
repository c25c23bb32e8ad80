// The crash dump as Windows writes it: the running driver hands over its dump pointers, the
// system stops where it is, a second load of the driver image (its own globals) is started
// with DriverEntry(NULL, NULL) on the boot controller and writes polled through the arrays.
// After a power cycle a fresh boot reads the dump back exactly (flat reference copy), the
// members hold it where the layout says, and the dump instance changed nothing of the running
// instance's globals.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>

#include "array_writer.h"
#include "host/crash_dump.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint64_t kDiskBytes = 1ull << 30;

struct DumpCase {
  const char* name;
  Level level;
  std::vector<uint32_t> disks;
  uint64_t member_sectors;  // distinct, so that capacity tells the units apart
};

// A RAID1 and a RAID0 on the first controller, a RAID1 on the second (rebuilt by the dump
// instance from the handover alone).
const std::vector<DumpCase>& Cases() {
  static const std::vector<DumpCase> cases = {
      {"RAID1", Level::Raid1, {0, 1}, 0x40000},
      {"RAID0", Level::Raid0, {2, 3}, 0x48000},
      {"RAID1 on the second controller", Level::Raid1, {4, 5}, 0x50000},
  };
  return cases;
}

std::string MachineText() {
  std::string text = "controller sata0 ahci ports=4\ncontroller sata1 ahci ports=2\n";
  for (int i = 0; i < 6; ++i)
    text += "drive sata" + std::to_string(i / 4) + " port=" + std::to_string(i % 4) + " image=d" +
            std::to_string(i) + ".img size=1G\n";
  return text + "nv_dir nv\n";
}

// Byte by byte and not instrumented: the segments hold the sanitizer's red zones between
// globals.
__attribute__((no_sanitize("address"))) std::vector<uint8_t> CopyOut(const uint8_t* at, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = at[i];
  return out;
}

// The writable segments of a loaded image (its globals, the core's static memory among them).
std::vector<std::vector<uint8_t>> WritableSegments(const std::string& path) {
  struct Walk {
    const std::string* path;
    std::vector<std::vector<uint8_t>> out;
  } walk{&path, {}};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        if (info->dlpi_name == nullptr || *w->path != info->dlpi_name) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
          auto* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
          w->out.push_back(CopyOut(at, ph.p_memsz));
        }
        return 1;
      },
      &walk);
  return walk.out;
}

struct Place {
  uint32_t disk;
  uint64_t lba;
};

// Where a logical sector lies on the members: on every copy of a mirror at the same offset, on
// one member by stripe unit.
std::vector<Place> PlacesOf(const DumpCase& c, const ArrayLayout& layout, uint64_t lba) {
  std::vector<Place> out;
  if (c.level == Level::Raid1) {
    for (uint32_t d : c.disks) out.push_back({d, layout.data_start + lba});
    return out;
  }
  const uint64_t unit = layout.stripe_sectors;
  const uint64_t n = c.disks.size();
  const uint32_t member = static_cast<uint32_t>((lba / unit) % n);
  out.push_back({c.disks[member], layout.data_start + (lba / (unit * n)) * unit + lba % unit});
  return out;
}

class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks;
    for (int i = 0; i < 6; ++i) disks.push_back({Image(i), 512u, kDiskBytes});
    std::vector<ImageArray> arrays;
    for (const DumpCase& c : Cases()) arrays.push_back({c.level, c.disks, c.member_sectors});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
    ASSERT_EQ(layouts_.size(), Cases().size());
    ASSERT_NE(layouts_[1].stripe_sectors, 0u);
  }

  std::string Image(int i) const { return dir_.path() + "/d" + std::to_string(i) + ".img"; }

  std::vector<uint8_t> MemberSector(const Place& place) {
    std::vector<uint8_t> out(512, 0);
    FILE* f = std::fopen(Image(static_cast<int>(place.disk)).c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return out;
    EXPECT_EQ(std::fseek(f, static_cast<long>(place.lba * 512), SEEK_SET), 0);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
};

TEST_F(Dump, ADumpWrittenThroughTheDumpInstanceIsReadBackByTheNextBoot) {
  std::string error;
  auto copy = host::SharedObjectDriverImage::Copy(KX_DRIVER_IMAGE, dir_.path(), &error);
  ASSERT_NE(copy, nullptr) << error;
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
  std::vector<Reference> refs;
  std::mt19937_64 rng(28);
  for (size_t c = 0; c < Cases().size(); ++c) {
    ASSERT_NE(units[c], nullptr) << Cases()[c].name;
    refs.emplace_back(units[c]->info().block_size);
    WriteRandom(*units[c], refs[c], rng, 12, 1, 4);
  }

  host::CrashDump dump(pc, copy);
  ASSERT_TRUE(dump.Prepare(*units[0], &error)) << error;
  pc.RunFor(100'000'000ull);
  const auto before = WritableSegments(image_->path());
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(dump.Start(&error)) << error;
  EXPECT_EQ(*static_cast<uint32_t*>(copy->Symbol("KX_DumpMode")), 1u);

  // The dump: a run of 64 KB pieces, then pages scattered over what the running system wrote.
  std::vector<std::vector<uint64_t>> dumped(Cases().size());
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    const host::UnitInfo& u = units[c]->info();
    std::vector<std::pair<uint64_t, uint32_t>> writes = {{0x20000, 2048}, {u.blocks - 8, 8}};
    for (int i = 0; i < 6; ++i)
      writes.push_back({rng() % (u.blocks - 64), 1 + uint32_t(rng() % 64)});
    for (const auto& [lba, count] : writes) {
      std::vector<uint8_t> data = Stamp(lba, count, u.block_size, 7);
      host::ScsiResult r = dump.Write(u.address, lba, count, u.block_size, data.data());
      ASSERT_TRUE(r.ok()) << "dump write " << lba << "+" << count << ": SRB status "
                          << int(r.srb_status);
      refs[c].Write(lba, count, data.data());
      for (uint32_t i = 0; i < count; ++i) dumped[c].push_back(lba + i);
    }
    // What the dump wrote reads back through it, and the first pages of the running system's
    // data too.
    std::vector<uint8_t> got(2048 * 512);
    ASSERT_TRUE(dump.Read(u.address, 0x20000, 2048, 512, got.data()).ok());
    EXPECT_EQ(refs[c].FirstMismatch(0x20000, 2048, got), -1);
    ASSERT_TRUE(dump.Flush(u.address).ok());
  }

  const auto after = WritableSegments(image_->path());
  ASSERT_EQ(before.size(), after.size());
  for (size_t s = 0; s < before.size(); ++s) {
    auto diff = std::mismatch(before[s].begin(), before[s].end(), after[s].begin());
    EXPECT_EQ(diff.first, before[s].end())
        << "the running instance's segment " << s << " changed at offset "
        << (diff.first - before[s].begin());
  }
  EXPECT_EQ(*static_cast<uint32_t*>(image_->Symbol("KX_DumpMode")), 0u);
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;

  // The power goes; the members hold the dump where the layout says.
  pc.Crash();
  copy->Unload();
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    for (size_t i = 0; i < dumped[c].size(); i += 97) {
      const uint64_t lba = dumped[c][i];
      std::vector<uint8_t> want = refs[c].Expected(lba, 1);
      for (const Place& place : PlacesOf(Cases()[c], layouts_[c], lba))
        ASSERT_EQ(MemberSector(place), want) << "sector " << lba << " on disk " << place.disk;
    }
  }

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts_);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ASSERT_NE(units[c], nullptr);
    const uint32_t block = units[c]->info().block_size;
    std::vector<uint64_t> lbas;
    for (const auto& [lba, data] : refs[c].sectors()) lbas.push_back(lba);
    for (size_t i = 0; i < lbas.size();) {
      size_t j = i + 1;
      while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 256) ++j;
      const uint32_t count = static_cast<uint32_t>(j - i);
      std::vector<uint8_t> got(static_cast<size_t>(count) * block);
      ASSERT_TRUE(units[c]->Read(lbas[i], count, got.data()).ok());
      ASSERT_EQ(refs[c].FirstMismatch(lbas[i], count, got), -1) << "read " << lbas[i];
      i = j;
    }
  }
  EXPECT_TRUE(pc.Shutdown());
}

}  // namespace
}  // namespace kxsys

namespace kxsys {
namespace {

// The dump instance cannot bring NVMe controllers up yet. Started without them it would take
// their arrays for gone and commit that onto the other disks (the next boot would lose the
// NVMe array), so on a machine with an NVMe controller it does not start: nothing is written,
// and the next boot finds every array as the running system left it.
TEST(DumpBesideNvme, TheDumpInstanceDoesNotStartAndEveryArrayIsFoundWholeAfterwards) {
  ScratchDir dir;
  const char* names[] = {"d0", "d1", "n0", "n1"};
  std::vector<ImageDisk> disks;
  for (const char* name : names)
    disks.push_back({dir.path() + "/" + name + ".img", 512u, 1ull << 30});
  const std::vector<ImageArray> arrays = {{Level::Raid1, {0, 1}, 0x40000},
                                          {Level::Raid1, {2, 3}, 0x48000}};
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts, &error)) << error;
  const std::string text =
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=1G\n"
      "drive sata0 port=1 image=d1.img size=1G\n"
      "controller nvme0 nvme\n"
      "drive nvme0 image=n0.img size=1G\n"
      "controller nvme1 nvme\n"
      "drive nvme1 image=n1.img size=1G\n"
      "nv_dir nv\n";
  auto image = std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  auto copy = host::SharedObjectDriverImage::Copy(KX_DRIVER_IMAGE, dir.path(), &error);
  ASSERT_NE(copy, nullptr) << error;
  host::Computer pc(Settings(text, dir.path()), image);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  ASSERT_NE(units[0], nullptr);
  ASSERT_NE(units[1], nullptr);
  std::vector<Reference> refs;
  std::mt19937_64 rng(6);
  for (size_t c = 0; c < 2; ++c) {
    refs.emplace_back(512);
    WriteRandom(*units[c], refs[c], rng, 10, 1, 4);
  }

  host::CrashDump dump(pc, copy);
  ASSERT_TRUE(dump.Prepare(*units[0], &error)) << error;
  EXPECT_FALSE(dump.Start(&error));
  EXPECT_EQ(error, "dump find-adapter failed");
  pc.platform().ClearFaults();
  pc.Crash();
  copy->Unload();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts);
  for (size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "SATA mirror" : "NVMe mirror");
    ASSERT_NE(units[c], nullptr) << "the array is not found after the dump";
    std::vector<uint64_t> lbas;
    for (const auto& [lba, bytes] : refs[c].sectors()) lbas.push_back(lba);
    for (size_t i = 0; i < lbas.size();) {
      size_t j = i + 1;
      while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 256) ++j;
      const uint32_t count = static_cast<uint32_t>(j - i);
      std::vector<uint8_t> got(static_cast<size_t>(count) * 512);
      ASSERT_TRUE(units[c]->Read(lbas[i], count, got.data()).ok());
      ASSERT_EQ(refs[c].FirstMismatch(lbas[i], count, got), -1) << "read " << lbas[i];
      i = j;
    }
  }
  EXPECT_TRUE(pc.Shutdown());
}

}  // namespace
}  // namespace kxsys
