// The crash dump as Windows writes it: the running driver hands over its dump pointers, the
// system stops where it is, a second load of the driver image (its own globals) is started
// with DriverEntry(NULL, NULL) on the boot controller and writes polled through the arrays.
// After a power cycle a fresh boot reads the dump back exactly (flat reference copy), the
// members hold it where the layout says, and the dump instance changed nothing of the running
// instance's globals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

#include "array_writer.h"
#include "driver_image.h"
#include "host/crash_dump.h"
#include "member_layout.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint64_t kDiskBytes = 1ull << 30;

struct DumpCase {
  const char* name;
  Level level;
  std::vector<uint32_t> disks;  // into the machine's images
  uint64_t member_sectors;      // distinct, so that capacity tells the units apart
};

// A machine of image files and the arrays on them; the first array is the boot unit.
struct DumpMachine {
  std::string text;
  std::vector<std::string> images;  // file names, in the arrays' disk order
  std::vector<uint32_t> sectors;    // bytes per sector of each image
  std::vector<DumpCase> cases;
  uint32_t cache_policy = 0;          // of every array
  std::vector<uint32_t> unreachable;  // disks the dump cannot write (a controller it skips)
};

// AHCI controllers sata0, sata1, ... with a 1 GiB drive of 512-byte sectors on each of their
// ports, the images d0.img, d1.img, ... in port order.
DumpMachine SataControllers(const std::vector<int>& ports) {
  DumpMachine m;
  for (size_t c = 0; c < ports.size(); ++c)
    m.text +=
        "controller sata" + std::to_string(c) + " ahci ports=" + std::to_string(ports[c]) + "\n";
  for (size_t c = 0; c < ports.size(); ++c) {
    for (int port = 0; port < ports[c]; ++port) {
      m.images.push_back("d" + std::to_string(m.images.size()) + ".img");
      m.sectors.push_back(512);
      m.text += "drive sata" + std::to_string(c) + " port=" + std::to_string(port) +
                " image=" + m.images.back() + " size=1G\n";
    }
  }
  return m;
}

// Two AHCI controllers: a RAID1 and a RAID0 on the first, a RAID1 on the second (rebuilt by
// the dump instance from the handover alone).
DumpMachine SataMachine() {
  DumpMachine m = SataControllers({4, 2});
  m.text += "nv_dir nv\n";
  m.cases = {{"RAID1", Level::Raid1, {0, 1}, 0x40000},
             {"RAID0", Level::Raid0, {2, 3}, 0x48000},
             {"RAID1 on the second controller", Level::Raid1, {4, 5}, 0x50000}};
  return m;
}

// The boot mirror on AHCI, and arrays of NVMe drives (one controller each), the RAID0 of
// 4096-byte blocks: the dump instance brings the NVMe controllers up itself and polls them.
DumpMachine NvmeMachine() {
  DumpMachine m = SataControllers({2});
  for (int i = 0; i < 4; ++i) {
    const std::string c = "nvme" + std::to_string(i);
    m.images.push_back("n" + std::to_string(i) + ".img");
    m.sectors.push_back(i >= 2 ? 4096 : 512);
    m.text += "controller " + c + " nvme\ndrive " + c + " image=" + m.images.back() + " size=1G" +
              (i >= 2 ? " sector=4096" : "") + "\n";
  }
  m.text += "nv_dir nv\n";
  m.cases = {{"SATA RAID1", Level::Raid1, {0, 1}, 0x40000},
             {"NVMe RAID1", Level::Raid1, {2, 3}, 0x48000},
             {"NVMe RAID0 of 4096-byte blocks", Level::Raid0, {4, 5}, 0x7000}};
  return m;
}

// Mirrors whose copies sit on both controllers: when the dump cannot use the second one, the
// copies there miss what it writes. A RAID1, and a RAID10 whose spans each have a copy there.
DumpMachine CrossControllerMachine() {
  DumpMachine m = SataControllers({5, 3});
  m.text += "nv_dir nv\noption nv_uncached_extension on\n";
  m.cases = {{"RAID1", Level::Raid1, {0, 1}, 0x40000},
             {"RAID1 over both controllers", Level::Raid1, {2, 5}, 0x48000},
             {"RAID10 over both controllers", Level::Raid10, {3, 6, 4, 7}, 0x50000}};
  m.unreachable = {5, 6, 7};
  return m;
}

// A RAID5 with one member on the second controller: the dump writes it degraded.
DumpMachine CrossControllerParityMachine() {
  DumpMachine m = SataControllers({4, 1});
  m.text += "nv_dir nv\noption nv_uncached_extension on\n";
  m.cases = {{"RAID1", Level::Raid1, {0, 1}, 0x40000},
             {"RAID5 over both controllers", Level::Raid5, {2, 3, 4}, 0x48000}};
  m.unreachable = {4};
  return m;
}

// Byte by byte and not instrumented: the segments hold the sanitizer's red zones between
// globals.
__attribute__((no_sanitize("address"))) std::vector<uint8_t> CopyOut(const uint8_t* at, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = at[i];
  return out;
}

// The writable segments of a loaded image (its globals, the core's static memory among them).
std::vector<std::vector<uint8_t>> WritableSegments(const host::FileDriverImage& image) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [at, bytes] : image.WritableRanges()) out.push_back(CopyOut(at, bytes));
  return out;
}

std::vector<Place> PlacesOf(const DumpCase& c, const ArrayLayout& layout, uint64_t lba) {
  return kxsys::PlacesOf(c.level, c.disks, layout, lba);
}

std::string ReadFile(const std::string& path, uint64_t bytes) {
  std::string out(bytes, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

class Dump : public ::testing::Test {
 protected:
  void Write(const DumpMachine& m) {
    std::vector<ImageDisk> disks;
    for (size_t i = 0; i < m.images.size(); ++i)
      disks.push_back({Image(m, i), m.sectors[i], kDiskBytes});
    std::vector<ImageArray> arrays;
    for (const DumpCase& c : m.cases)
      arrays.push_back({c.level, c.disks, c.member_sectors, m.cache_policy});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
    ASSERT_EQ(layouts_.size(), m.cases.size());
  }

  std::string Image(const DumpMachine& m, size_t i) const {
    return dir_.path() + "/" + m.images[i];
  }

  std::vector<uint8_t> MemberSector(const DumpMachine& m, const Place& place) {
    const uint32_t bytes = m.sectors[place.disk];
    std::vector<uint8_t> out(bytes, 0);
    FILE* f = std::fopen(Image(m, place.disk).c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return out;
    EXPECT_EQ(std::fseek(f, static_cast<long>(place.lba * bytes), SEEK_SET), 0);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
  }

  // The system's own area of every disk (boot record, metadata and commit sectors, the
  // configuration packet ring: everything before the arrays' data), as it is on the images
  // now: what a configuration commit writes.
  std::vector<std::string> OwnAreas(const DumpMachine& m) {
    std::vector<std::string> out;
    for (size_t i = 0; i < m.images.size(); ++i) {
      uint64_t sectors = 0;
      for (size_t c = 0; c < m.cases.size(); ++c)
        for (uint32_t d : m.cases[c].disks)
          if (d == i) sectors = layouts_[c].data_start;
      // The ring ends 12 MiB in, on disks of either sector size.
      const uint64_t ring_end = 12ull << 20;
      const uint64_t bytes = sectors * m.sectors[i];
      out.push_back(ReadFile(Image(m, i), bytes != 0 && bytes < ring_end ? bytes : ring_end));
    }
    return out;
  }

  void ExpectReadBack(host::Unit& unit, const Reference& ref) { ExpectReadsBack(unit, ref, false); }

  // Boots, writes every array, hands over the dump pointers, stops the system for the dump
  // (after `before_dump`), writes a dump through the dump instance onto the units named in
  // `dumped_units` (all when empty), flushes, loses the power, and checks the members, the
  // system's own areas and a fresh boot.
  using BeforeDump = std::function<void(host::Computer&, std::vector<std::shared_ptr<host::Unit>>&,
                                        std::vector<Reference>&)>;
  void DumpAndReadBack(const DumpMachine& m, uint64_t seed, const BeforeDump& before_dump = {},
                       std::vector<size_t> dumped_units = {}) {
    std::string error;
    auto copy = host::CopyDriverImage(kxtest::DriverImagePath(), dir_.path(), &error);
    ASSERT_NE(copy, nullptr) << error;
    host::Computer pc(Settings(m.text, dir_.path()), image_);
    ASSERT_TRUE(pc.Boot(&error)) << error;
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
    std::vector<Reference> refs;
    std::mt19937_64 rng(seed);
    for (size_t c = 0; c < m.cases.size(); ++c) {
      ASSERT_NE(units[c], nullptr) << m.cases[c].name;
      refs.emplace_back(units[c]->info().block_size);
      WriteRandom(*units[c], refs[c], rng, 12, 1, 4);
    }
    if (dumped_units.empty())
      for (size_t c = 0; c < m.cases.size(); ++c) dumped_units.push_back(c);

    host::CrashDump dump(pc, copy);
    ASSERT_TRUE(dump.Prepare(*units[0], &error)) << error;
    pc.RunFor(2'000'000'000ull);
    if (before_dump) before_dump(pc, units, refs);
    // The system stops first (the dump's start does it again), so that nothing of the running
    // instance moves any more: on a multi-processor machine the others are frozen now. What
    // follows must leave the system's own areas of the disks exactly as they are.
    ASSERT_TRUE(pc.platform().StopForDump());
    const std::vector<std::string> areas = OwnAreas(m);
    const auto before = WritableSegments(*image_);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(dump.Start(&error)) << error;
    EXPECT_EQ(*static_cast<uint32_t*>(copy->Symbol("KX_DumpMode")), 1u);

    // The dump: a run of 64 KB pieces, then pages scattered over what the running system
    // wrote.
    std::vector<std::vector<uint64_t>> dumped(m.cases.size());
    for (size_t c : dumped_units) {
      SCOPED_TRACE(m.cases[c].name);
      const host::UnitInfo& u = units[c]->info();
      const uint64_t run = std::min<uint64_t>(0x20000 / (u.block_size / 512), u.blocks / 2);
      const uint32_t runBlocks = (1u << 20) / u.block_size;
      std::vector<std::pair<uint64_t, uint32_t>> writes = {{run, runBlocks}, {u.blocks - 8, 8}};
      for (int i = 0; i < 6; ++i)
        writes.push_back({rng() % (u.blocks - 64), 1 + uint32_t(rng() % 64)});
      if (c < dump_over_.size())
        writes.insert(writes.end(), dump_over_[c].begin(), dump_over_[c].end());
      for (const auto& [lba, count] : writes) {
        std::vector<uint8_t> data = Stamp(lba, count, u.block_size, 7);
        host::ScsiResult r = dump.Write(u.address, lba, count, u.block_size, data.data());
        ASSERT_TRUE(r.ok()) << "dump write " << lba << "+" << count << ": SRB status "
                            << int(r.srb_status);
        refs[c].Write(lba, count, data.data());
        for (uint32_t i = 0; i < count; ++i) dumped[c].push_back(lba + i);
      }
      // What the dump wrote reads back through it, and the running system's data too.
      std::vector<uint8_t> got(static_cast<size_t>(runBlocks) * u.block_size);
      ASSERT_TRUE(dump.Read(u.address, run, runBlocks, u.block_size, got.data()).ok());
      EXPECT_EQ(refs[c].FirstMismatch(run, runBlocks, got), -1);
      ASSERT_TRUE(dump.Flush(u.address).ok());
    }

    const auto after = WritableSegments(*image_);
    ASSERT_EQ(before.size(), after.size());
    for (size_t s = 0; s < before.size(); ++s) {
      // Compared whole first: a byte-wise search over megabytes is slow in a debug build.
      if (before[s] == after[s]) continue;
      auto diff = std::mismatch(before[s].begin(), before[s].end(), after[s].begin());
      ADD_FAILURE() << "the running instance's segment " << s << " changed at offset "
                    << (diff.first - before[s].begin());
    }
    EXPECT_EQ(*static_cast<uint32_t*>(image_->Symbol("KX_DumpMode")), 0u);
    for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;

    // The power goes; the members hold the dump where the layout says, and the dump instance
    // wrote nothing of its own.
    pc.Crash();
    copy->Unload();
    const std::vector<std::string> areas_after = OwnAreas(m);
    for (size_t i = 0; i < m.images.size(); ++i)
      EXPECT_TRUE(areas_after[i] == areas[i]) << m.images[i] << ": the system's area changed";
    if (after_crash_) after_crash_(refs, dumped);
    const auto reachable = [&](uint32_t disk) {
      return std::find(m.unreachable.begin(), m.unreachable.end(), disk) == m.unreachable.end();
    };
    for (size_t c : dumped_units) {
      SCOPED_TRACE(m.cases[c].name);
      for (size_t i = 0; i < dumped[c].size(); i += 97) {
        const uint64_t lba = dumped[c][i];
        std::vector<uint8_t> want = refs[c].Expected(lba, 1);
        for (const Place& place : PlacesOf(m.cases[c], layouts_[c], lba)) {
          if (reachable(place.disk)) {
            ASSERT_EQ(MemberSector(m, place), want) << "sector " << lba << " on " << place.disk;
          }
        }
      }
    }

    ASSERT_TRUE(pc.Boot(&error)) << error;
    units = UnitsOfLayouts(pc, layouts_);
    for (size_t c = 0; c < m.cases.size(); ++c) {
      SCOPED_TRACE(m.cases[c].name);
      ASSERT_NE(units[c], nullptr) << "the array is not found after the dump";
      ExpectReadBack(*units[c], refs[c]);
    }
    EXPECT_TRUE(pc.Shutdown());
    // After the next boot every copy holds the dump, those the dump could not reach too.
    for (size_t c : dumped_units) {
      SCOPED_TRACE(m.cases[c].name);
      for (size_t i = 0; i < dumped[c].size(); i += 13) {
        const uint64_t lba = dumped[c][i];
        std::vector<uint8_t> want = refs[c].Expected(lba, 1);
        for (const Place& place : PlacesOf(m.cases[c], layouts_[c], lba))
          ASSERT_EQ(MemberSector(m, place), want)
              << "sector " << lba << " on " << place.disk << " after the next boot";
      }
    }
    if (after_shutdown_) after_shutdown_(refs);
  }

  // Write-back caching over battery-backed memory: writes left dirty in the running
  // instance's cache at the stop, then a dump (over half of those runs with dump_over_half),
  // then a boot that reads every sector back; the members must have lacked some of the
  // running system's writes at the crash.
  // With 4096-byte sectors the striped array is made of such disks (a sector then owns eight
  // bits of its sub-block's masks).
  void DirtyRunningCacheThenDump(bool dump_over_half, uint32_t striped_sector = 512) {
    DumpMachine m = SataMachine();
    m.text += "option nv_uncached_extension on\n";
    m.cache_policy = 0x40000000u | 0x80000000u;  // write-back, read caching
    m.cases.resize(2);
    if (striped_sector == 4096) {
      for (uint32_t d : m.cases[1].disks) {
        const std::string drive = "image=" + m.images[d] + " size=1G";
        m.text.replace(m.text.find(drive), drive.size(), drive + " sector=4096");
        m.sectors[d] = 4096;
      }
      m.cases[1].name = "RAID0 of 4096-byte blocks";
      m.cases[1].member_sectors = 0x9000;
    }
    Write(m);
    ASSERT_NE(layouts_[1].stripe_sectors, 0u);
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> last(m.cases.size());
    dump_over_.resize(m.cases.size());
    auto before = [&](host::Computer& pc, std::vector<std::shared_ptr<host::Unit>>& units,
                      std::vector<Reference>& refs) {
      // Runs the cache holds clean when the system stops (flushed while the tasks end); the
      // dump writes over them too.
      for (size_t c = 0; c < units.size(); ++c) {
        const uint32_t block = units[c]->info().block_size;
        for (uint32_t w = 0; w < 4; ++w) {
          const uint64_t lba = 0x4000 + w * 0x200;
          std::vector<uint8_t> data = Stamp(lba, 24, block, 5);
          ASSERT_TRUE(units[c]->Write(lba, 24, data.data()).ok());
          refs[c].Write(lba, 24, data.data());
          if (dump_over_half) dump_over_[c].push_back({lba + 4, 8});
        }
      }
      // The boot's background tasks flush the regions they check: they end first.
      pc.RunFor(20'000'000'000ull);
      // Written last and never flushed: what the stop finds in the cache. With dump_over_half,
      // half of each array's runs the dump writes again.
      for (size_t c = 0; c < units.size(); ++c) {
        const uint32_t block = units[c]->info().block_size;
        for (uint32_t w = 0; w < 8; ++w) {
          const uint64_t lba = 0x1000 + w * 0x300;
          const uint32_t count = 16 + 8 * w;
          std::vector<uint8_t> data = Stamp(lba, count, block, 3);
          ASSERT_TRUE(units[c]->Write(lba, count, data.data()).ok());
          refs[c].Write(lba, count, data.data());
          last[c].push_back({lba, count});
          if (dump_over_half && w % 2 == 0) dump_over_[c].push_back({lba + count / 4, count / 2});
        }
      }
    };
    after_crash_ = [&](const std::vector<Reference>& refs,
                       const std::vector<std::vector<uint64_t>>&) {
      uint64_t missing = 0;
      for (size_t c = 0; c < last.size(); ++c)
        for (const auto& [lba, count] : last[c])
          for (uint32_t i = 0; i < count; ++i)
            for (const Place& place : PlacesOf(m.cases[c], layouts_[c], lba + i))
              missing += MemberSector(m, place) != refs[c].Expected(lba + i, 1) ? 1 : 0;
      EXPECT_GT(missing, 0u) << "the running system's last writes were all on the members";
    };
    // The next boot flushed what the crashed system's cache held, the dirty sectors the dump
    // did not cover among them: the members hold every sector as last written.
    after_shutdown_ = [&](const std::vector<Reference>& refs) {
      for (size_t c = 0; c < last.size(); ++c)
        for (const auto& [lba, count] : last[c])
          for (uint32_t i = 0; i < count; ++i)
            for (const Place& place : PlacesOf(m.cases[c], layouts_[c], lba + i))
              ASSERT_EQ(MemberSector(m, place), refs[c].Expected(lba + i, 1))
                  << m.cases[c].name << " sector " << lba + i << " on " << place.disk;
    };
    DumpAndReadBack(m, 31, before, {0, 1});
  }

  // The power fails in the middle of a dump: write-back caching over battery-backed memory,
  // lines left dirty by the running system, the second controller out of the dump's reach;
  // the dump writes over half of those dirty runs and elsewhere, and the power goes before its
  // flush and before its last writes. The next boot must bring back every dirty sector the dump
  // did not cover and every acknowledged dump write over a dirty sector; what else the dump
  // wrote may or may not have reached the disks, but every copy must then agree.
  void PowerFailsInTheMiddleOfTheDump() {
    DumpMachine m = CrossControllerMachine();
    m.cache_policy = 0x40000000u | 0x80000000u;
    Write(m);
    std::string error;
    auto copy = host::CopyDriverImage(kxtest::DriverImagePath(), dir_.path(), &error);
    ASSERT_NE(copy, nullptr) << error;
    host::Computer pc(Settings(m.text, dir_.path()), image_);
    ASSERT_TRUE(pc.Boot(&error)) << error;
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
    host::CrashDump dump(pc, copy);
    ASSERT_TRUE(dump.Prepare(*units[0], &error)) << error;
    pc.RunFor(20'000'000'000ull);
    // before: what the running system last acknowledged (some of it only in its cache).
    std::vector<Reference> before;
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> dirty(m.cases.size());
    for (size_t c = 0; c < m.cases.size(); ++c) {
      ASSERT_NE(units[c], nullptr) << m.cases[c].name;
      const uint32_t block = units[c]->info().block_size;
      before.emplace_back(block);
      for (uint32_t w = 0; w < 6; ++w) {
        const uint64_t lba = 0x1000 + w * 0x300;
        const uint32_t count = 24 + 8 * w;
        std::vector<uint8_t> data = Stamp(lba, count, block, 3);
        ASSERT_TRUE(units[c]->Write(lba, count, data.data()).ok());
        before[c].Write(lba, count, data.data());
        dirty[c].push_back({lba, count});
      }
    }
    pc.Device("sata1")->SurpriseRemove();
    ASSERT_TRUE(pc.platform().StopForDump());
    ASSERT_TRUE(dump.Start(&error)) << error;
    // The dump's writes: the middle of each dirty run, and a run of its own; acknowledged ones
    // are kept, and the power goes before the last array's and before any flush.
    std::vector<Reference> dumped;
    for (size_t c = 0; c < m.cases.size(); ++c) {
      const host::UnitInfo& u = units[c]->info();
      dumped.emplace_back(u.block_size);
      if (c + 1 == m.cases.size()) break;
      std::vector<std::pair<uint64_t, uint32_t>> writes = {{0x8000, 256}};
      for (const auto& [lba, count] : dirty[c]) writes.push_back({lba + count / 4, count / 2});
      for (const auto& [lba, count] : writes) {
        std::vector<uint8_t> data = Stamp(lba, count, u.block_size, 7);
        ASSERT_TRUE(dump.Write(u.address, lba, count, u.block_size, data.data()).ok());
        dumped[c].Write(lba, count, data.data());
      }
    }
    pc.Crash();
    copy->Unload();

    ASSERT_TRUE(pc.Boot(&error)) << error;
    units = UnitsOfLayouts(pc, layouts_);
    for (size_t c = 0; c < m.cases.size(); ++c) {
      SCOPED_TRACE(m.cases[c].name);
      ASSERT_NE(units[c], nullptr);
      const uint32_t block = units[c]->info().block_size;
      auto check = [&](uint64_t lba, uint32_t count) {
        std::vector<uint8_t> got(static_cast<size_t>(count) * block);
        ASSERT_TRUE(units[c]->Read(lba, count, got.data()).ok());
        for (uint32_t i = 0; i < count; ++i) {
          const uint64_t s = lba + i;
          const std::vector<uint8_t> sector(got.begin() + i * block, got.begin() + (i + 1) * block);
          const bool wasDirty = before[c].sectors().count(s) != 0;
          const bool wasDumped = dumped[c].sectors().count(s) != 0;
          if (wasDumped && wasDirty) {
            ASSERT_EQ(sector, dumped[c].Expected(s, 1)) << "acknowledged dump write, " << s;
          } else if (wasDirty) {
            ASSERT_EQ(sector, before[c].Expected(s, 1)) << "dirty sector left alone, " << s;
          } else if (wasDumped) {
            ASSERT_TRUE(sector == dumped[c].Expected(s, 1) || sector == before[c].Expected(s, 1))
                << "dump write outside the cache, " << s;
          }
        }
      };
      for (const auto& [lba, count] : dirty[c]) check(lba, count);
      check(0x8000, 256);
    }
    EXPECT_TRUE(pc.Shutdown());
    // Every copy of every mirror agrees on what the dump touched.
    for (size_t c = 0; c < m.cases.size(); ++c) {
      for (const auto& [lba, data] : dumped[c].sectors()) {
        const std::vector<Place> places = PlacesOf(m.cases[c], layouts_[c], lba);
        for (size_t k = 1; k < places.size(); ++k)
          ASSERT_EQ(MemberSector(m, places[k]), MemberSector(m, places[0]))
              << m.cases[c].name << " sector " << lba << ": the copies differ";
      }
    }
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  // Further dump writes per array, and a look at the members with the power off.
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> dump_over_;
  std::function<void(const std::vector<Reference>&, const std::vector<std::vector<uint64_t>>&)>
      after_crash_;
  std::function<void(const std::vector<Reference>&)> after_shutdown_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_F(Dump, ADumpOnAhciArraysIsReadBackByTheNextBoot) {
  const DumpMachine m = SataMachine();
  Write(m);
  ASSERT_NE(layouts_[1].stripe_sectors, 0u);
  DumpAndReadBack(m, 28);
}

TEST_F(Dump, ADumpOnNvmeArraysIsReadBackByTheNextBoot) {
  const DumpMachine m = NvmeMachine();
  Write(m);
  ASSERT_NE(layouts_[2].stripe_sectors, 0u);
  DumpAndReadBack(m, 29);
}

// On a machine of four processors the bug check freezes the others where they are (taking
// turns, one stopped inside a routine; free-running, each at the end of the routine it is in)
// and the dump runs on the processor that crashed, polled as on one.
TEST_F(Dump, ADumpOnAMultiProcessorMachineWhoseProcessorsTakeTurns) {
  DumpMachine m = SataMachine();
  m.text = "processors 4\n" + m.text;
  // The boot mirror alone: processors that take turns are slow to run.
  m.cases.resize(1);
  Write(m);
  DumpAndReadBack(m, 32);
}

TEST_F(Dump, ADumpOnAMultiProcessorMachineWithNvmeArrays) {
  DumpMachine m = NvmeMachine();
  m.text = "processors 4\nmultiprocessor on\n" + m.text;
  Write(m);
  DumpAndReadBack(m, 33);
}

// Hibernation: the adapters are stopped for it (the core flushes and stops), then the same
// dump instance writes the hibernation image through the boot array, and the machine powers
// off. The next boot (the loader's read of the image, and the system after it) finds the
// image and everything written before, and the dump instance wrote nothing of its own.
TEST_F(Dump, AHibernationImageWrittenAfterTheStopIsReadBackByTheNextBoot) {
  const DumpMachine m = NvmeMachine();
  Write(m);
  DumpAndReadBack(
      m, 34,
      [](host::Computer& pc, std::vector<std::shared_ptr<host::Unit>>&, std::vector<Reference>&) {
        // Once the boot's background tasks have ended, as the hibernation tests of the
        // running system do.
        pc.RunFor(20'000'000'000ull);
        std::atomic<int> failures{-1};
        pc.platform().Post(
            [&] { pc.port().Hibernate(StorPowerActionHibernate, [&](int n) { failures = n; }); },
            0);
        ASSERT_TRUE(pc.RunUntil([&] { return failures.load() >= 0; }, 120'000'000'000ull));
        EXPECT_EQ(failures.load(), 0);
      });
}

// The second controller cannot be used when the system stops (its configuration space is
// gone): the dump instance goes on without it and its mirror. It must not record that on
// the disks it has, or the next boot would take the mirror for gone: every array comes back
// as it was, and the system's own areas of every disk are unchanged.
TEST_F(Dump, AControllerSkippedByTheDumpLeavesEveryArraysConfigurationAlone) {
  const DumpMachine m = SataMachine();
  Write(m);
  DumpAndReadBack(m, 30,
                  [](host::Computer& pc, std::vector<std::shared_ptr<host::Unit>>&,
                     std::vector<Reference>&) { pc.Device("sata1")->SurpriseRemove(); },
                  {0, 1});
}

// Write-back caching over battery-backed memory: when the system stops, acknowledged writes
// of the running instance are still dirty lines of its cache, which the dump instance never
// sees (it starts cold on the dump region and writes through). The next boot restores them
// from the memory that kept them: every sector reads back as last written, the dump's and the
// running system's alike, and the members lacked some of the running system's writes at the
// crash (they really were held in the cache).
TEST_F(Dump, DirtyLinesOfTheRunningCacheAndTheDumpBothSurvive) { DirtyRunningCacheThenDump(false); }

// The same, with the dump written over the middle half of every other dirty run, and over
// lines the cache holds clean: the dump is the newer data and wins, and the dirty sectors of
// those lines that the dump left alone still reach the members.
TEST_F(Dump, ADumpOverADirtyLineOfTheRunningCacheSurvivesTheNextBoot) {
  DirtyRunningCacheThenDump(true);
}

TEST_F(Dump, ADumpOverDirtyLinesOf4096ByteSectorsSurvivesTheNextBoot) {
  DirtyRunningCacheThenDump(true, 4096);
}

// The second controller cannot be used when the system stops: the dump writes only the
// copies on the first one. The next boot takes every copy for current (the dump commits no
// configuration), so it must learn from the crashed system's battery-backed log which ranges
// the other copies lack: reads of the dump are its data, and afterwards every copy holds it.
TEST_F(Dump, AMirrorCopyTheDumpCouldNotReachIsBroughtUpToDateByTheNextBoot) {
  const DumpMachine m = CrossControllerMachine();
  Write(m);
  DumpAndReadBack(m, 35,
                  [](host::Computer& pc, std::vector<std::shared_ptr<host::Unit>>&,
                     std::vector<Reference>&) { pc.Device("sata1")->SurpriseRemove(); });
}

// The same for a RAID5: the next boot rebuilds the dumped rows of the member the dump could
// not write from the others, and afterwards every row's parity is the XOR of its data.
TEST_F(Dump, AParityMemberTheDumpCouldNotReachIsBroughtUpToDateByTheNextBoot) {
  const DumpMachine m = CrossControllerParityMachine();
  Write(m);
  after_shutdown_ = [&](const std::vector<Reference>& refs) {
    const ArrayLayout& layout = layouts_[1];
    const uint64_t unit = layout.stripe_sectors;
    for (const auto& [lba, data] : refs[1].sectors()) {
      const uint64_t at = layout.data_start + (lba / (2 * unit)) * unit + lba % unit;
      std::vector<uint8_t> x(512, 0);
      for (uint32_t d : m.cases[1].disks) {
        const std::vector<uint8_t> s = MemberSector(m, {d, at});
        for (size_t b = 0; b < x.size(); ++b) x[b] ^= s[b];
      }
      ASSERT_TRUE(std::all_of(x.begin(), x.end(), [](uint8_t v) { return v == 0; }))
          << "the parity of sector " << lba << "'s row";
    }
  };
  DumpAndReadBack(m, 36,
                  [](host::Computer& pc, std::vector<std::shared_ptr<host::Unit>>&,
                     std::vector<Reference>&) { pc.Device("sata1")->SurpriseRemove(); });
}

TEST_F(Dump, APowerFailureInTheMiddleOfTheDumpLosesNoAcknowledgedWrite) {
  PowerFailsInTheMiddleOfTheDump();
}

}  // namespace
}  // namespace kxsys
