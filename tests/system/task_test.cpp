// Background tasks on the whole machine, checked on the member images: a Copy of one array onto
// another (write command 35) lands the source's data where the target's layout puts it, and
// nothing outside the copied range of the target changes; the background array scan of a RAID5
// rewrites a data sector its drive cannot read with the data rebuilt from the rest of the row;
// the scan of a RAID1 over AHCI and NVMe repairs bad sectors of rows the host writes meanwhile
// without putting older data over the host's writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>

#include "array_writer.h"
#include "driver_image.h"
#include "driver_state.h"
#include "host/mgmt_client.h"
#include "kx_device_id.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_status.h"
#include "sim/ahci_hba.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;
constexpr uint32_t kBlock = 512;

std::string FourDisks() {
  std::string text = "controller sata0 ahci ports=4\n";
  for (int i = 0; i < 4; ++i)
    text +=
        "drive sata0 port=" + std::to_string(i) + " image=d" + std::to_string(i) + ".img size=1G\n";
  return text + "nv_dir nv\n";
}

template <typename T>
void Append(std::vector<uint8_t>& bytes, const T& value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof(T));
}

// Where a sector of a stripe (one member a span) lies: the member's image and the byte offset in it.
struct Place {
  uint32_t disk;
  uint64_t offset;
};
Place StripedPlace(const ArrayLayout& layout, uint64_t lba) {
  const uint64_t unit = lba / layout.stripe_sectors;
  const uint32_t member = static_cast<uint32_t>(unit % layout.spans);
  const uint64_t row = unit / layout.spans;
  return {layout.first_disk + member,
          (layout.data_start + row * layout.stripe_sectors + lba % layout.stripe_sectors) * kBlock};
}

class Tasks : public ::testing::Test {
 protected:
  std::string Image(uint32_t disk) const {
    return dir_.path() + "/d" + std::to_string(disk) + ".img";
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

// Until the Copy from the array `source` has ended: the pair gone, or still linked and completed.
void WaitForCopy(host::MgmtClient& client, host::Computer& pc, uint64_t source, bool linked) {
  for (int i = 0; i < 120; ++i) {
    host::MgmtConfig config;
    std::string error;
    ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
    const host::MgmtArray* array = config.FindArray(source);
    ASSERT_NE(array, nullptr);
    if (linked ? array->task_kind == KX_TASK_COPY && array->task_status == KX_TASK_STATUS_COMPLETED
               : !array->HasTask())
      return;
    pc.RunFor(kSecond);
  }
  FAIL() << "the copy did not end";
}

// Write command 35 as a management client sends it: the source and target entries, the range,
// the link flags and the priority.
std::vector<uint8_t> CopyPacket(uint64_t source, uint64_t target, uint64_t start, uint64_t length,
                                uint32_t flags) {
  std::vector<uint8_t> bytes;
  KX_MGMT_DEVICE_ID from{};
  from.DeviceID = source;
  KX_MGMT_DEVICE_ID to{};
  to.DeviceID = target;
  Append(bytes, from);
  Append(bytes, to);
  Append(bytes, start);
  Append(bytes, length);
  Append(bytes, flags);         // bit 0: the link goes when the copy completes
  Append(bytes, uint32_t{50});  // priority
  return bytes;
}

// A mirror copied onto a two-member stripe twice its size: first a range inside the mirror, then
// the whole mirror, then the whole mirror again keeping the pair linked. After each the target's
// members hold, where the stripe's layout puts them, the source's sectors inside the range and
// their own old sectors outside it; the target's unit reads the same. While the pair stays
// linked, host writes to the source land on the target too.
TEST_F(Tasks, ACopyPutsTheSourceOnTheTargetsMembersAndLeavesTheRestAlone) {
  std::vector<ImageDisk> disks;
  for (int i = 0; i < 4; ++i) disks.push_back({Image(i), kBlock, 1ull << 30});
  std::string error;
  ASSERT_TRUE(WriteArrayImages(
      disks, {{Level::Raid1, {0, 1}, 0x20000}, {Level::Raid0, {2, 3}, 0x20000}}, &layouts_, &error))
      << error;
  const ArrayLayout& target = layouts_[1];
  ASSERT_EQ(target.spans, 2u);
  ASSERT_GT(target.stripe_sectors, 0u);

  host::Computer pc(Settings(FourDisks(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
  ASSERT_NE(units[0], nullptr);
  ASSERT_NE(units[1], nullptr);
  WaitForTasks(pc);
  const uint64_t sourceBlocks = units[0]->info().blocks;
  const uint64_t targetBlocks = units[1]->info().blocks;
  ASSERT_GE(targetBlocks, sourceBlocks);

  // Stamped data all over both arrays: the source's round 1, the target's round 2.
  Reference source(kBlock), targetRef(kBlock);
  std::mt19937_64 rng(40);
  ASSERT_NO_FATAL_FAILURE(WriteRandom(*units[0], source, rng, 40, 1, 3));
  ASSERT_NO_FATAL_FAILURE(WriteRandom(*units[1], targetRef, rng, 60, 2, 3));
  // Both sides of each boundary of the ranges copied below hold data (the source's last sectors
  // against the target's first ones past them).
  for (uint64_t lba : {uint64_t{0x8000 - 8}, uint64_t{0xC000 - 8}, sourceBlocks - 8}) {
    const uint64_t from = std::min(lba, sourceBlocks - 16);
    std::vector<uint8_t> a = Stamp(from, 16, kBlock, 3);
    ASSERT_TRUE(units[0]->Write(from, 16, a.data()).ok());
    source.Write(from, 16, a.data());
    std::vector<uint8_t> b = Stamp(lba, 16, kBlock, 4);
    ASSERT_TRUE(units[1]->Write(lba, 16, b.data()).ok());
    targetRef.Write(lba, 16, b.data());
  }
  ASSERT_TRUE(units[0]->Flush().ok());
  ASSERT_TRUE(units[1]->Flush().ok());

  host::MgmtClient client(pc);
  ASSERT_TRUE(client.Open(&error)) << error;
  struct Step {
    const char* name;
    uint64_t start, length;  // as sent
    uint32_t flags;
    uint64_t first, end;  // the sectors the target takes from the source
  } steps[] = {
      {"a range", 0x8000, 0x4000, 1, 0x8000, 0xC000},
      {"the whole source", 0, 0, 1, 0, sourceBlocks},
      {"the whole source, linked", 0, 0, 0, 0, sourceBlocks},
  };
  // Every sector of the model where the target's layout puts it.
  auto expectMembers = [&](const Reference& want) {
    for (const auto& [lba, data] : want.sectors()) {
      const Place place = StripedPlace(target, lba);
      const std::vector<uint8_t> got = ReadFileAt(Image(place.disk), place.offset, kBlock);
      uint64_t at = 0;
      uint32_t round = 0;
      std::memcpy(&at, got.data(), 8);
      std::memcpy(&round, got.data() + 8, 4);
      ASSERT_TRUE(got == data) << "target sector " << lba << " on disk " << place.disk
                               << " holds sector " << at << " of round " << round;
    }
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    host::MgmtReply reply =
        client.Command(KX_CMD_START_COPY,
                       CopyPacket(layouts_[0].id, target.id, step.start, step.length, step.flags));
    ASSERT_EQ(reply.status, KX_STATUS_SUCCESS) << client.last_error();
    ASSERT_NO_FATAL_FAILURE(WaitForCopy(client, pc, layouts_[0].id, step.flags == 0));
    // The model: the source's sectors inside the range, the target's own outside it.
    Reference want(kBlock);
    for (const auto& [lba, data] : targetRef.sectors())
      if (lba < step.first || lba >= step.end) want.Write(lba, 1, data.data());
    const std::vector<uint8_t> zeros(kBlock, 0);
    for (const auto& [lba, data] : targetRef.sectors())
      if (lba >= step.first && lba < step.end) want.Write(lba, 1, zeros.data());
    for (const auto& [lba, data] : source.sectors())
      if (lba >= step.first && lba < step.end) want.Write(lba, 1, data.data());
    ASSERT_NO_FATAL_FAILURE(expectMembers(want));
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(*units[1], want, false));
    // The source itself is untouched.
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(*units[0], source, true));
    targetRef = want;
  }
  // The pair is still linked: a host write to the source is written to the target as well, also
  // after the background array scan has had time to come round to the two arrays.
  pc.RunFor(20 * kSecond);
  for (uint64_t lba : {uint64_t{3}, uint64_t{0xA000 - 5}, sourceBlocks - 40}) {
    std::vector<uint8_t> data = Stamp(lba, 24, kBlock, 5);
    ASSERT_TRUE(units[0]->Write(lba, 24, data.data()).ok()) << lba;
    source.Write(lba, 24, data.data());
    targetRef.Write(lba, 24, data.data());
  }
  ASSERT_TRUE(units[0]->Flush().ok());
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(*units[0], source, true));
  ASSERT_NO_FATAL_FAILURE(expectMembers(targetRef));
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(*units[1], targetRef, false));
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

std::string ThreeDisks() {
  std::string text = "controller sata0 ahci ports=4\n";
  for (int i = 0; i < 3; ++i)
    text +=
        "drive sata0 port=" + std::to_string(i) + " image=d" + std::to_string(i) + ".img size=1G\n";
  return text + "nv_dir nv\n";
}

// A data sector of a RAID5 that its drive cannot read, and whose image holds other bytes: once the
// background scan has passed its row, the image holds the sector's data again (rebuilt from the
// other members and the parity) and the drive reads it.
TEST_F(Tasks, TheArrayScanRewritesAnUnreadableDataSectorOfARaid5) {
  std::vector<ImageDisk> disks;
  for (int i = 0; i < 3; ++i) disks.push_back({Image(i), kBlock, 1ull << 30});
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid5, {0, 1, 2}, 0x20000}}, &layouts_, &error))
      << error;
  const ArrayLayout& layout = layouts_[0];
  ASSERT_GT(layout.stripe_sectors, 0u);
  host::Computer pc(Settings(ThreeDisks(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  WaitForTasks(pc);

  // A stretch of stamped data well inside the array, in the middle of a stripe unit.
  const uint64_t unitSectors = layout.stripe_sectors;
  const uint64_t rowSectors = unitSectors * (layout.members - 1);
  const uint64_t lba = 40 * rowSectors + unitSectors + 7;
  Reference ref(kBlock);
  std::vector<uint8_t> data = Stamp(lba - 32, 64, kBlock, 1);
  ASSERT_TRUE(unit->Write(lba - 32, 64, data.data()).ok());
  ref.Write(lba - 32, 64, data.data());
  ASSERT_TRUE(unit->Flush().ok());

  // The member sector that holds the logical sector: the row's unit on one of the members.
  const uint64_t memberSector =
      layout.data_start + lba / rowSectors * unitSectors + lba % unitSectors;
  const std::vector<uint8_t> want = ref.Expected(lba, 1);
  int disk = -1;
  for (int d = 0; d < 3; ++d)
    if (ReadFileAt(Image(d), memberSector * kBlock, kBlock) == want) disk = d;
  ASSERT_GE(disk, 0) << "no member holds the sector where the layout puts it";
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  ASSERT_NE(hba, nullptr);
  std::shared_ptr<sim::AtaDevice> drive = hba->Drive(disk);
  ASSERT_NE(drive, nullptr);
  WriteFile(Image(disk), memberSector * kBlock, std::vector<uint8_t>(kBlock, 0xEE));
  drive->faults().AddMedium({memberSector, 1, true, 0});

  KX_CORE_LOGICAL_DEVICE* device = LogicalDeviceOf(*image_, static_cast<uint32_t>(layout.id));
  ASSERT_NE(device, nullptr);
  // The scan goes on from a little before the row, as if it had come that far.
  device->ArrayScanStart = (lba / rowSectors - 4) * rowSectors;
  ASSERT_TRUE(
      pc.RunUntil([&] { return device->ArrayScanStart > lba + 4 * rowSectors; }, 600 * kSecond))
      << "the scan did not pass the row: at " << device->ArrayScanStart;
  EXPECT_FALSE(drive->faults().CheckRange(memberSector, 1, false).has_value())
      << "the unreadable sector was not rewritten";
  EXPECT_TRUE(ReadFileAt(Image(disk), memberSector * kBlock, kBlock) == want)
      << "the member does not hold the sector's data";
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(*unit, ref, true));
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// The array scan of a RAID1 passing rows the host keeps writing, with sectors a copy cannot
// read: on one copy (the scan rewrites the row from the other), or on both copies at different
// sectors (the row goes through the device's own read path). The scan reads the copies outside
// the locks that order host writes, so a rewrite of what it read before a host write would put
// the older data back on both copies. Checked on the member images against a flat model of
// the host's writes: every copy holds the newest write of every sector, and each bad sector
// was rewritten and reads again.
struct ScanCase {
  const char* name;
  bool nvme;
  bool both_copies;  // a bad sector on each copy, else on the second copy alone
};

class MirrorScan : public Tasks, public ::testing::WithParamInterface<ScanCase> {
 protected:
  // AHCI: the copies on two ports. NVMe: the copies on two controllers, beside the AHCI disk
  // the global adapter needs.
  std::string MachineText() const {
    // Slow drives: a host write can reach a copy between the scan's read and its rewrite.
    if (!GetParam().nvme)
      return "controller sata0 ahci ports=2\n"
             "drive sata0 port=0 image=d0.img size=1G latency=1000000\n"
             "drive sata0 port=1 image=d1.img size=1G latency=1000000\n"
             "nv_dir nv\n";
    return "controller sata0 ahci ports=1\ndrive sata0 port=0 image=d0.img size=64M\n"
           "controller nvme1 nvme latency=1000000\ndrive nvme1 image=d1.img size=1G\n"
           "controller nvme2 nvme latency=1000000\ndrive nvme2 image=d2.img size=1G\n"
           "nv_dir nv\n";
  }
  uint32_t CopyDisk(uint32_t copy) const { return (GetParam().nvme ? 1 : 0) + copy; }
  sim::FaultPlan* Faults(host::Computer& pc, uint32_t copy) {
    if (!GetParam().nvme) {
      auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
      return hba != nullptr && hba->Drive(copy) != nullptr ? &hba->Drive(copy)->faults() : nullptr;
    }
    auto nvme = std::dynamic_pointer_cast<sim::NvmeController>(
        pc.Device("nvme" + std::to_string(CopyDisk(copy))));
    return nvme != nullptr ? &nvme->io_faults() : nullptr;
  }
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

std::string ScanCaseName(const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; }

TEST_P(MirrorScan, ARewriteNeverPutsOldDataOverAHostWriteAndRepairsTheBadSectors) {
  const ScanCase& c = GetParam();
  std::vector<ImageDisk> disks;
  if (c.nvme) disks.push_back({Image(0), kBlock, 64ull << 20});
  for (uint32_t copy = 0; copy < 2; ++copy)
    disks.push_back({Image(CopyDisk(copy)), kBlock, 1ull << 30});
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {CopyDisk(0), CopyDisk(1)}, 0x20000}},
                               &layouts_, &error))
      << error;
  const ArrayLayout& layout = layouts_[0];
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  WaitForTasks(pc);

  // A window well inside the array, stamped and flushed; the bad sectors inside it, their
  // images holding other bytes.
  constexpr uint64_t kStart = 0x6000;
  constexpr uint32_t kWindow = 512;
  Reference ref(kBlock);
  uint32_t round = 1;
  {
    std::vector<uint8_t> data = Stamp(kStart, kWindow, kBlock, round);
    ASSERT_TRUE(unit->Write(kStart, kWindow, data.data()).ok());
    ref.Write(kStart, kWindow, data.data());
    ASSERT_TRUE(unit->Flush().ok());
  }
  struct Bad {
    uint32_t copy;
    uint64_t lba;
  };
  std::vector<Bad> bad = {{1, kStart + 200}};
  if (c.both_copies) bad.push_back({0, kStart + 205});
  for (const Bad& b : bad) {
    sim::FaultPlan* plan = Faults(pc, b.copy);
    ASSERT_NE(plan, nullptr);
    WriteFile(Image(CopyDisk(b.copy)), (layout.data_start + b.lba) * kBlock,
              std::vector<uint8_t>(kBlock, 0xEE));
    plan->AddMedium({layout.data_start + b.lba, 1, true, 0});
  }

  KX_CORE_LOGICAL_DEVICE* device = LogicalDeviceOf(*image_, static_cast<uint32_t>(layout.id));
  ASSERT_NE(device, nullptr);
  // While the scan comes over the window, host writes keep landing in it: never over a bad
  // sector (a write would heal it), never two over one sector at once (so the newest is known).
  struct InFlight {
    uint64_t lba;
    uint32_t count;
    std::vector<uint8_t> data;
    bool done = false, ok = false;
  };
  std::mt19937_64 rng(11);
  std::deque<InFlight> flights;
  uint32_t landed = 0;
  auto covers = [](uint64_t lba, uint32_t count, uint64_t at) {
    return at >= lba && at < lba + count;
  };
  auto submit = [&] {
    for (int tries = 0; tries < 16; ++tries) {
      const uint32_t count = 1 + static_cast<uint32_t>(rng() % 24);
      const uint64_t lba = kStart + rng() % (kWindow - count);
      bool clash = false;
      for (const Bad& b : bad) clash |= covers(lba, count, b.lba);
      for (const InFlight& f : flights)
        clash |= !f.done && lba < f.lba + f.count && f.lba < lba + count;
      if (clash) continue;
      InFlight& f = flights.emplace_back();
      f.lba = lba;
      f.count = count;
      f.data = Stamp(lba, count, kBlock, ++round);
      InFlight* fp = &f;
      unit->Submit(Write10(lba, count, kBlock, f.data.data(), [fp](const host::ScsiResult& r) {
        fp->done = true;
        fp->ok = r.ok();
      }));
      return;
    }
  };
  auto reap = [&] {
    while (!flights.empty() && flights.front().done) {
      InFlight& f = flights.front();
      EXPECT_TRUE(f.ok) << "write " << f.lba << "+" << f.count;
      ref.Write(f.lba, f.count, f.data.data());
      landed += 1;
      flights.pop_front();
    }
  };
  auto outstanding = [&] {
    uint32_t n = 0;
    for (const InFlight& f : flights) n += f.done ? 0 : 1;
    return n;
  };
  auto healed = [&] {
    for (const Bad& b : bad)
      if (Faults(pc, b.copy)->CheckRange(layout.data_start + b.lba, 1, false).has_value())
        return false;
    return true;
  };
  // Passes of the scan over the window: with the host writing (in bursts, so that the scan,
  // which gives way to host requests, moves on), then alone, which must repair what is left.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "under writes" : "alone");
    device->ArrayScanStart = kStart - 2048;
    const platform::Nanoseconds limit = 600 * kSecond;
    platform::Nanoseconds elapsed = 0;
    const auto passed = [&] { return device->ArrayScanStart > kStart + kWindow; };
    for (uint64_t step = 0; !passed() && elapsed < limit; ++step) {
      // Until a rewrite reaches the bad sectors: host writes after it would hide older data
      // it put down.
      if (pass == 1 || healed()) {
        pc.RunUntil(passed, limit - elapsed);
        break;
      }
      if (step % 8 < 6)
        while (outstanding() < 4) submit();
      const platform::Nanoseconds slice = 50 * 1000 + rng() % (200 * 1000);
      pc.RunFor(slice);
      elapsed += slice;
      reap();
    }
    ASSERT_GT(device->ArrayScanStart, kStart + kWindow)
        << "the scan did not pass the window: at " << device->ArrayScanStart;
    ASSERT_TRUE(pc.RunUntil([&] { return outstanding() == 0; }, 10 * kSecond));
    reap();
  }
  EXPECT_GT(landed, 20u) << "too few host writes met the scan";
  ASSERT_TRUE(unit->Flush().ok());

  for (const Bad& b : bad)
    EXPECT_FALSE(Faults(pc, b.copy)->CheckRange(layout.data_start + b.lba, 1, false).has_value())
        << "sector " << b.lba << " of copy " << b.copy << " was not rewritten";
  for (uint32_t copy = 0; copy < 2; ++copy) {
    const std::vector<uint8_t> got = ReadFileAt(
        Image(CopyDisk(copy)), (layout.data_start + kStart) * kBlock, size_t(kWindow) * kBlock);
    const std::vector<uint8_t> want = ref.Expected(kStart, kWindow);
    for (uint32_t i = 0; i < kWindow; ++i) {
      const uint8_t* g = got.data() + size_t(i) * kBlock;
      uint64_t at = 0;
      uint32_t held = 0, newest = 0;
      std::memcpy(&at, g, 8);
      std::memcpy(&held, g + 8, 4);
      std::memcpy(&newest, want.data() + size_t(i) * kBlock + 8, 4);
      ASSERT_TRUE(std::equal(g, g + kBlock, want.begin() + size_t(i) * kBlock))
          << "copy " << copy << " sector " << kStart + i << " holds sector " << at << " of write "
          << held << ", the newest is write " << newest;
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(*unit, ref, true));
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

INSTANTIATE_TEST_SUITE_P(Rows, MirrorScan,
                         ::testing::Values(ScanCase{"AhciOneCopyBad", false, false},
                                           ScanCase{"AhciBothCopiesBad", false, true},
                                           ScanCase{"NvmeOneCopyBad", true, false},
                                           ScanCase{"NvmeBothCopiesBad", true, true}),
                         ScanCaseName);

}  // namespace
}  // namespace kxsys
