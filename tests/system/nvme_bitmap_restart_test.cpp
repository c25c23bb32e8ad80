// Dirty-region bitmaps of NVMe arrays across a crash, on a machine without battery-backed
// memory. The NVMe fast path's writes set the bits of what they touch, on disk, before their
// data goes out; the power fails with writes that reached only some members (one controller
// holds its commands); the next boot reads the bitmap back, and its Check Bitmap makes the
// copies agree, or the parity match the data, in exactly the regions the bitmap records. Then a
// member fails, and what the others give in its place matches a flat reference copy: for a
// RAID5 that is the data a stale parity would have rebuilt wrongly, acknowledged long before
// the crash. The expected bits come from a model of the marking rule, where the data lies from
// a layout model, and parity is recomputed from the member images.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "array_writer.h"
#include "driver_image.h"
#include "driver_state.h"
#include "host/mgmt_client.h"
#include "kx_logical_device.h"
#include "kx_task_services.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;
constexpr uint32_t kBlock = 512;
constexpr uint64_t kUnit = 128;  // sectors of a 64 KB stripe unit
// A write marks whole 1 GiB-aligned stretches of the array, cut at its capacity.
// 1 GiB and 300 MiB: the marks of writes in the second GiB leave the first GiB clean.
constexpr uint64_t kCapacity = kMarkSectors + 614400;
constexpr uint32_t kCheckBitmap = 0x5359;

struct MarkCase {
  const char* name;
  Level level;
  uint32_t members;  // NVMe namespaces n0.. in order, span by span
  uint32_t spans;
  uint32_t hung;    // the column (in every span) whose controller holds its commands
  uint32_t failed;  // the member that fails after the check (index into the members)
};

// RAID5: the torn writes fill data unit 0 of rows whose parity lies on column 2, so that the
// read-modify-write reads column 1 and its parity write is the one held. Column 1, whose old
// data is then rebuilt from the others, fails.
const MarkCase kCases[] = {
    {"RAID1 of two namespaces", Level::Raid1, 2, 1, 1, 0},
    {"RAID10 of four namespaces", Level::Raid10, 4, 2, 1, 0},
    {"RAID5 of three namespaces", Level::Raid5, 3, 1, 2, 1},
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

// With `missing`, that member's controller is not in the machine; with `battery`, the memory the
// core keeps its logs in survives a crash.
std::string MachineText(uint32_t members, int missing = -1, bool battery = false) {
  std::string text = "controller sata0 ahci ports=1\ndrive sata0 port=0 image=d0.img size=64M\n";
  for (uint32_t i = 0; i < members; ++i)
    if (static_cast<int>(i) != missing)
      text += "controller nvme" + std::to_string(i) + " nvme\ndrive nvme" + std::to_string(i) +
              " image=n" + std::to_string(i) + ".img size=2G\n";
  return text + "nv_dir nv\n" + (battery ? "option nv_uncached_extension on\n" : "");
}

// Where an array sector lies, from the routing rules: mirrors copy 64 KB units round the spans;
// a one-span RAID5 puts the parity of row r on column r mod N and the data units of the row on
// the other columns in order.
struct Place {
  uint32_t column;  // within the span (mirrors: every column of the span holds a copy)
  uint32_t span;
  uint64_t member_sector;  // from the member's first data sector
};

Place ModelPlace(const MarkCase& c, uint64_t lba) {
  if (c.level == Level::Raid5) {
    const uint64_t per_row = (c.members - 1) * kUnit;
    const uint64_t row = lba / per_row;
    const uint32_t d = static_cast<uint32_t>(lba % per_row / kUnit);
    const uint32_t parity = static_cast<uint32_t>(row % c.members);
    return {d < parity ? d : d + 1, 0, row * kUnit + lba % kUnit};
  }
  if (c.spans == 1) return {0, 0, lba};
  const uint64_t unit = lba / kUnit;
  return {0, static_cast<uint32_t>(unit % c.spans), unit / c.spans * kUnit + lba % kUnit};
}

struct Torn {
  uint64_t lba;
  uint32_t count;
};

class NvmeBitmapRestart : public ::testing::TestWithParam<MarkCase> {
 protected:
  void SetUp() override {
    const MarkCase& c = GetParam();
    std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", kBlock, 64ull << 20}};
    std::vector<uint32_t> members;
    for (uint32_t i = 0; i < c.members; ++i) {
      disks.push_back({Image(i), kBlock, 2ull << 30});
      members.push_back(i + 1);
    }
    const uint64_t data_members = c.level == Level::Raid5 ? c.members - 1 : c.spans;
    std::string error;
    ASSERT_TRUE(
        WriteArrayImages(disks, {{c.level, members, kCapacity / data_members}}, &layouts_, &error))
        << error;
    ASSERT_EQ(layouts_[0].capacity, kCapacity);
  }

  std::string Image(uint32_t member) const {
    return dir_.path() + "/n" + std::to_string(member) + ".img";
  }
  uint32_t Member(uint32_t span, uint32_t column) const {
    const MarkCase& c = GetParam();
    return span * (c.members / c.spans) + column;
  }
  std::shared_ptr<sim::NvmeController> Controller(host::Computer& pc, uint32_t member) {
    return std::dynamic_pointer_cast<sim::NvmeController>(
        pc.Device("nvme" + std::to_string(member)));
  }

  // The bitmap as the first member holds it: one sector, 64 KB into the member's extent.
  std::vector<uint8_t> DiskBitmap() {
    return ReadFileAt(Image(0), layouts_[0].extent_start * kBlock + 65536, kBlock);
  }
  std::vector<uint8_t> MemberSectors(uint32_t member, uint64_t sector, uint64_t count) {
    return ReadFileAt(Image(member), (layouts_[0].data_start + sector) * kBlock,
                      static_cast<size_t>(count) * kBlock);
  }

  // Whether the redundancy of the member rows around [lba, lba + count) holds on the images:
  // every copy alike, or the XOR across the members zero.
  bool Consistent(uint64_t lba, uint32_t count) {
    const MarkCase& c = GetParam();
    std::set<std::pair<uint32_t, uint64_t>> rows;  // span, first member sector of the row
    for (uint64_t s = lba; s < lba + count; ++s) {
      const Place p = ModelPlace(c, s);
      rows.insert({p.span, p.member_sector / kUnit * kUnit});
    }
    const uint32_t columns = c.members / c.spans;
    for (const auto& [span, row] : rows) {
      std::vector<uint8_t> x = MemberSectors(Member(span, 0), row, kUnit);
      for (uint32_t col = 1; col < columns; ++col) {
        const std::vector<uint8_t> other = MemberSectors(Member(span, col), row, kUnit);
        if (c.level == Level::Raid5) {
          for (size_t b = 0; b < x.size(); ++b) x[b] ^= other[b];
        } else if (other != x) {
          return false;
        }
      }
      if (c.level == Level::Raid5 && x != std::vector<uint8_t>(x.size(), 0)) return false;
    }
    return true;
  }

  KX_CORE_LOGICAL_DEVICE* Array() { return LogicalDeviceOf(*image_, layouts_[0].id); }

  void Write(host::Unit& unit, Reference& ref, uint64_t lba, uint32_t count, uint32_t round) {
    std::vector<uint8_t> data = Stamp(lba, count, kBlock, round);
    ASSERT_TRUE(unit.Write(lba, count, data.data()).ok()) << lba << "+" << count;
    ref.Write(lba, count, data.data());
    marks_.push_back({lba, count});
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::vector<std::pair<uint64_t, uint32_t>> marks_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_P(NvmeBitmapRestart, TheBootAfterACrashRestoresRedundancyInExactlyTheMarkedRegions) {
  const MarkCase& c = GetParam();
  host::Computer pc(Settings(MachineText(c.members), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  KX_CORE_LOGICAL_DEVICE* array = Array();
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(WaitForTasks(pc), std::set<uint32_t>{});
  const uint64_t region = array->BitmapRegionSectors;
  ASSERT_GE(region, 204800u) << "a region is at least 100 MiB";
  ASSERT_LT(kMarkSectors / region + 1, (kCapacity - 1) / region) << "no clean region is left";
  pc.RunFor(2 * kSecond);
  EXPECT_EQ(DiskBitmap(), std::vector<uint8_t>(kBlock, 0));

  // Acknowledged writes in the second GiB only; every bit is on disk once they have ended.
  Reference ref(kBlock);
  std::mt19937_64 rng(4409);
  for (int i = 0; i < 24; ++i) {
    const uint32_t count = 1 + static_cast<uint32_t>(rng() % 300);
    const uint64_t lba = kMarkSectors + rng() % (kCapacity - kMarkSectors - count);
    Write(*unit, ref, lba, count, 1);
  }
  Write(*unit, ref, kCapacity - 64, 64, 1);
  // Old data the RAID5's torn writes leave in their rows (data unit 1), and around the mirrors'.
  std::vector<Torn> torn;
  for (const uint64_t row : {(kMarkSectors / 256 + 1) / 3 * 3 + 2, kCapacity / 256 / 3 * 3 - 1}) {
    if (c.level == Level::Raid5) {
      Write(*unit, ref, row * 256 + kUnit, static_cast<uint32_t>(kUnit), 1);
      torn.push_back({row * 256, static_cast<uint32_t>(kUnit)});
    } else {
      Write(*unit, ref, row * 256, 256, 1);
      torn.push_back({row * 256 + 40, 100});
    }
  }
  ASSERT_EQ(Regions(DiskBitmap()), Regions(MarkedBits(marks_, region, kCapacity)));
  for (const auto& [lba, count] : marks_)
    ASSERT_TRUE(Consistent(lba, count)) << "acknowledged write " << lba << "+" << count;

  // The hung column's controllers hold every command from now on: the torn writes reach the
  // other members only, and never end.
  for (uint32_t span = 0; span < c.spans; ++span)
    Controller(pc, Member(span, c.hung))
        ->io_faults()
        .AddCommand({1, sim::FaultAction::kHang, 0, true});
  std::vector<std::vector<uint8_t>> buffers;
  uint32_t finished = 0;
  for (const Torn& w : torn) {
    buffers.push_back(Stamp(w.lba, w.count, kBlock, 2));
    marks_.push_back({w.lba, w.count});
    unit->Submit(Write10(w.lba, w.count, kBlock, buffers.back().data(),
                         [&finished](const host::ScsiResult&) { finished += 1; }));
  }
  pc.RunFor(50'000'000ull);
  EXPECT_EQ(finished, 0u);
  for (const Torn& w : torn) ASSERT_FALSE(Consistent(w.lba, w.count)) << "no hole at " << w.lba;
  const std::vector<uint8_t> dirty = MarkedBits(marks_, region, kCapacity);
  ASSERT_EQ(Regions(DiskBitmap()), Regions(dirty));
  pc.Crash();

  // A probe in a region the bitmap calls clean, planted with the machine off on the member that
  // fails later: the check must pass it by.
  const uint64_t probe = 2 * region + 1000;
  ASSERT_EQ((dirty[0] >> 2) & 1, 0);
  const Place at = ModelPlace(c, probe);
  const uint32_t probed = c.level == Level::Raid5 ? c.failed : Member(at.span, 1);
  const std::vector<uint8_t> probeData = Stamp(probe, 16, kBlock, 7);
  WriteFile(Image(probed), (layouts_[0].data_start + at.member_sector) * kBlock, probeData);

  ASSERT_TRUE(pc.Boot(&error)) << error;
  // Every member's executed writes and Flushes, in order, while the check runs and ends.
  std::mutex lock;
  std::vector<std::pair<uint32_t, sim::NvmeObservedCommand>> seen;
  for (uint32_t m = 0; m < c.members; ++m)
    Controller(pc, m)->SetCommandObserver([&, m](const sim::NvmeObservedCommand& command) {
      if (!command.executed) return;
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back({m, command});
      seen.back().second.data = nullptr;
    });
  unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  array = Array();
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(Regions(MemoryBitmap(array)), Regions(dirty));
  EXPECT_EQ(WaitForTasks(pc), std::set<uint32_t>{kCheckBitmap});
  for (uint32_t m = 0; m < c.members; ++m) Controller(pc, m)->SetCommandObserver(nullptr);
  // The check's end flushed every member after its last data write and before the bitmap
  // write that cleared the regions (the last write to the bitmap).
  {
    const uint64_t bitmapLba = layouts_[0].extent_start + 65536 / kBlock;
    size_t clear = seen.size();
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i].second.opcode == 0x01 && seen[i].second.slba == bitmapLba) clear = i;
    ASSERT_LT(clear, seen.size()) << "no bitmap write seen";
    for (uint32_t m = 0; m < c.members; ++m) {
      size_t lastData = seen.size(), flush = seen.size();  // none yet
      for (size_t i = 0; i < clear; ++i) {
        if (seen[i].first != m) continue;
        if (seen[i].second.opcode == 0x01 && seen[i].second.slba >= layouts_[0].data_start)
          lastData = i;
        if (seen[i].second.opcode == 0x00) flush = i;
      }
      EXPECT_TRUE(flush < clear && (lastData == seen.size() || flush > lastData))
          << "member " << m << ": no Flush between its last data write and the bitmap's clear";
    }
  }
  for (const Torn& w : torn) {
    EXPECT_TRUE(Consistent(w.lba, w.count)) << "still inconsistent near " << w.lba;
    std::vector<uint8_t> got(w.count * kBlock);
    ASSERT_TRUE(unit->Read(w.lba, w.count, got.data()).ok());
    for (uint32_t s = 0; s < w.count; ++s) {
      const std::vector<uint8_t> sector(got.begin() + s * kBlock, got.begin() + (s + 1) * kBlock);
      EXPECT_TRUE(sector == ref.Expected(w.lba + s, 1) || sector == Stamp(w.lba + s, 1, kBlock, 2))
          << w.lba + s;
    }
    // Whichever version the check kept is what the array holds from now on.
    ref.Write(w.lba, w.count, got.data());
  }
  EXPECT_EQ(MemberSectors(probed, at.member_sector, 16), probeData) << "a clean region was checked";
  EXPECT_EQ(Regions(DiskBitmap()), "none");
  ExpectReadsBack(*unit, ref, false);

  // A member fails: what the others give in its place is what was acknowledged.
  Controller(pc, c.failed)->SurpriseRemove();
  ExpectReadsBack(*unit, ref, false);
  for (const Torn& w : torn) {
    std::vector<uint8_t> got(4 * kUnit * kBlock);
    const uint64_t row = w.lba / (2 * kUnit) * (2 * kUnit);
    ASSERT_TRUE(unit->Read(row, static_cast<uint32_t>(2 * kUnit), got.data()).ok());
    ASSERT_EQ(ref.FirstMismatch(row, static_cast<uint32_t>(2 * kUnit), got), -1) << row;
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

INSTANTIATE_TEST_SUITE_P(Levels, NvmeBitmapRestart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MarkCase>& info) {
                           std::string name = info.param.name;
                           return name.substr(0, name.find(' '));
                         });

// A degraded array keeps no bitmap marks (its check could not rebuild the missing member's
// share); its writes hold write-hole log entries instead, in battery-backed memory. One member
// is lost, another holds its commands: the writes then in flight are in the log when the power
// fails, and the next boot replays them before the units come, which makes a RAID10's copies
// agree again. Everything acknowledged reads back on the degraded array.
struct DegradedCase {
  const char* name;
  Level level;
  uint32_t members;
  uint32_t spans;
  uint32_t lost;  // its controller is removed under I/O
  uint32_t hung;  // its controller holds its commands once the array is degraded
};

void PrintTo(const DegradedCase& c, std::ostream* os) { *os << c.name; }

// RAID5 of four: the torn write covers data units 1 and 2 of a row whose parity lies on the
// held column 2 and whose unit 2 lay on the lost column 3; its read-modify-write reads unit 0
// and writes unit 1 with the parity.
const DegradedCase kDegradedCases[] = {
    {"RAID10 of four namespaces", Level::Raid10, 4, 2, 3, 1},
    {"RAID5 of four namespaces", Level::Raid5, 4, 1, 3, 2},
};

class NvmeDegradedLog : public ::testing::TestWithParam<DegradedCase> {
 protected:
  void SetUp() override {
    const DegradedCase& c = GetParam();
    std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", kBlock, 64ull << 20}};
    std::vector<uint32_t> members;
    for (uint32_t i = 0; i < c.members; ++i) {
      disks.push_back({Image(i), kBlock, 2ull << 30});
      members.push_back(i + 1);
    }
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{c.level, members, 0x80000}}, &layouts_, &error)) << error;
  }
  std::string Image(uint32_t member) const {
    return dir_.path() + "/n" + std::to_string(member) + ".img";
  }
  std::shared_ptr<sim::NvmeController> Controller(host::Computer& pc, uint32_t member) {
    return std::dynamic_pointer_cast<sim::NvmeController>(
        pc.Device("nvme" + std::to_string(member)));
  }
  std::vector<uint8_t> MemberSectors(uint32_t member, uint64_t sector, uint64_t count) {
    return ReadFileAt(Image(member), (layouts_[0].data_start + sector) * kBlock,
                      static_cast<size_t>(count) * kBlock);
  }
  // The write-hole log entries in use, as (LBA, count) of this array's.
  std::set<std::pair<uint64_t, uint32_t>> Logged() {
    std::set<std::pair<uint64_t, uint32_t>> out;
    auto* stack = static_cast<KX_IO_LOG_ENTRY***>(image_->Symbol("KX_IoLogStack"));
    auto* count = static_cast<const uint32_t*>(image_->Symbol("KX_IoLogEntryCount"));
    EXPECT_TRUE(stack != nullptr && *stack != nullptr && count != nullptr);
    if (stack == nullptr || *stack == nullptr || count == nullptr) return out;
    for (uint32_t i = 0; i < *count; ++i) {
      // Packed: the fields are read by value.
      const KX_IO_LOG_ENTRY* entry = (*stack)[i];
      const uint64_t id = entry->DeviceId, lba = entry->Lba;
      const uint32_t sectors = entry->SectorCount;
      if (sectors != 0 && id == layouts_[0].id) out.insert({lba, sectors});
    }
    return out;
  }

  // Boots, degrades the array and crashes it with the torn writes in flight.
  void RunUntilTheCrash(Reference* ref, std::vector<Torn>* torn);

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_P(NvmeDegradedLog, WritesInFlightAreLoggedAndReplayedAfterACrash) {
  const DegradedCase& c = GetParam();
  Reference ref(kBlock);
  std::vector<Torn> torn;
  RunUntilTheCrash(&ref, &torn);
  if (HasFatalFailure()) return;

  // The lost member stays away: the array boots degraded.
  host::Computer pc(Settings(MachineText(c.members, static_cast<int>(c.lost), true), dir_.path()),
                    image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  EXPECT_TRUE(Logged().empty()) << "the boot replayed every entry";
  if (c.level == Level::Raid10) {
    // Torn writes lie in units of span 0 (members 0 and 1), whole 64 KB rows rewritten.
    for (const Torn& w : torn) {
      const uint64_t unitIndex = w.lba / kUnit;
      ASSERT_EQ(unitIndex % 2, 0u);
      const uint64_t memberSector = unitIndex / 2 * kUnit;
      EXPECT_EQ(MemberSectors(0, memberSector, kUnit), MemberSectors(1, memberSector, kUnit))
          << "copies still differ near " << w.lba;
    }
  }
  for (const auto& [lba, want] : ref.sectors()) {
    bool overwritten = false;
    for (const Torn& w : torn) overwritten |= lba >= w.lba && lba < w.lba + w.count;
    if (overwritten) continue;  // neither version is owed where a degraded parity row tore
    std::vector<uint8_t> got(kBlock);
    ASSERT_TRUE(unit->Read(lba, 1, got.data()).ok()) << lba;
    ASSERT_EQ(got, want) << "sector " << lba;
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

void NvmeDegradedLog::RunUntilTheCrash(Reference* refOut, std::vector<Torn>* tornOut) {
  const DegradedCase& c = GetParam();
  host::Computer pc(Settings(MachineText(c.members, -1, true), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  Reference& ref = *refOut;
  std::vector<Torn>& torn = *tornOut;
  std::mt19937_64 rng(4121);
  WriteRandom(*unit, ref, rng, 24, 1, 4);

  // The torn writes' rows, acknowledged whole first.
  const uint64_t row = c.level == Level::Raid5 ? 3 * kUnit : 2 * kUnit;
  for (const uint64_t r : {uint64_t{402}, uint64_t{1030}}) {
    const std::vector<uint8_t> data = Stamp(r * row, static_cast<uint32_t>(row), kBlock, 1);
    ASSERT_TRUE(unit->Write(r * row, static_cast<uint32_t>(row), data.data()).ok());
    ref.Write(r * row, static_cast<uint32_t>(row), data.data());
    if (c.level == Level::Raid5) {
      torn.push_back({r * row + kUnit, static_cast<uint32_t>(2 * kUnit)});
    } else {
      torn.push_back({r * row + 20, 90});
    }
  }

  // A member is lost; writes over every member find it gone, and the array is degraded.
  Controller(pc, c.lost)->SurpriseRemove();
  for (uint64_t lba = 0; lba < 8 * row; lba += row) {
    const std::vector<uint8_t> data = Stamp(lba, static_cast<uint32_t>(row), kBlock, 3);
    ASSERT_TRUE(unit->Write(lba, static_cast<uint32_t>(row), data.data()).ok());
    ref.Write(lba, static_cast<uint32_t>(row), data.data());
  }
  pc.RunFor(2 * kSecond);
  EXPECT_TRUE(Logged().empty()) << "every acknowledged write gave its entry back";

  Controller(pc, c.hung)->io_faults().AddCommand({1, sim::FaultAction::kHang, 0, true});
  std::vector<std::vector<uint8_t>> buffers;
  uint32_t finished = 0;
  std::set<std::pair<uint64_t, uint32_t>> expected;
  for (const Torn& w : torn) {
    buffers.push_back(Stamp(w.lba, w.count, kBlock, 2));
    expected.insert({w.lba, w.count});
    unit->Submit(Write10(w.lba, w.count, kBlock, buffers.back().data(),
                         [&finished](const host::ScsiResult&) { finished += 1; }));
  }
  pc.RunFor(50'000'000ull);
  EXPECT_EQ(finished, 0u);
  EXPECT_EQ(Logged(), expected) << "the writes in flight are in the log";
  if (c.level == Level::Raid10) {
    for (const Torn& w : torn) {
      const uint64_t at = w.lba / kUnit / 2 * kUnit + w.lba % kUnit;  // span 0's units
      ASSERT_NE(MemberSectors(0, at, w.count), MemberSectors(1, at, w.count))
          << "no hole at " << w.lba;
    }
  }
  pc.Crash();
}

INSTANTIATE_TEST_SUITE_P(Levels, NvmeDegradedLog, ::testing::ValuesIn(kDegradedCases),
                         [](const ::testing::TestParamInfo<DegradedCase>& info) {
                           std::string name = info.param.name;
                           return name.substr(0, name.find(' '));
                         });

}  // namespace
}  // namespace kxsys
