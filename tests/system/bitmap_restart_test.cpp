// Dirty-region bitmaps across a crash, on a machine without battery-backed memory: nothing but
// the bitmap on the mirror's first member tells the next boot where writes may have been in
// flight. Writes set the bits of what they touch before they go out; the power fails with
// writes that reached one copy only; the next boot reads the bitmap back, and its Check Bitmap
// makes the copies agree in exactly the regions the bitmap records, leaving the others alone.
// Writes after the restart set the bitmap on disk again. The expected bits come from a model
// of the marking rule written here, and the copies are compared on the disk images.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>

#include "array_writer.h"
#include "driver_image.h"
#include "driver_state.h"
#include "host/mgmt_client.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_task_log.h"
#include "member_caches.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;
constexpr uint32_t kBlock = 512;
// A write marks whole 1 GiB-aligned stretches of the array, cut at its capacity.
// 1 GiB and 300 MiB: the marks of a write in the second GiB leave the first GiB clean.
constexpr uint64_t kCapacity = kMarkSectors + 614400;
constexpr uint32_t kCheckBitmap = 0x5359;

// With `blank`, a third disk without metadata: every rescan then reads the configuration again.
std::string MachineText(bool blank = false) {
  return std::string(
             "controller sata0 ahci ports=3\n"
             "drive sata0 port=0 image=d0.img size=2G\n"
             "drive sata0 port=1 image=d1.img size=2G\n") +
         (blank ? "drive sata0 port=2 image=d2.img size=64M\n" : "") + "nv_dir nv\n";
}

struct Torn {
  uint64_t lba;
  uint32_t count;
};

class BitmapRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) disks_.push_back({Image(i), kBlock, 2ull << 30});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks_, {{Level::Raid1, {0, 1}, kCapacity}}, &layouts_, &error))
        << error;
    ASSERT_EQ(layouts_[0].capacity, kCapacity);
  }

  std::string Image(int i) const { return dir_.path() + "/d" + std::to_string(i) + ".img"; }

  // The bitmap as the first member holds it: one sector, 64 KB into the member's extent.
  std::vector<uint8_t> DiskBitmap() {
    return ReadFileAt(Image(layouts_[0].first_disk), layouts_[0].extent_start * kBlock + 65536,
                      kBlock);
  }

  std::vector<uint8_t> Copy(int member, uint64_t lba, uint32_t count) {
    return ReadFileAt(Image(member), (layouts_[0].data_start + lba) * kBlock,
                      static_cast<size_t>(count) * kBlock);
  }

  KX_CORE_LOGICAL_DEVICE* Mirror() { return LogicalDeviceOf(*image_, layouts_[0].id); }

  void Write(host::Unit& unit, Reference& ref, uint64_t lba, uint32_t count, uint32_t round) {
    std::vector<uint8_t> data = Stamp(lba, count, kBlock, round);
    ASSERT_TRUE(unit.Write(lba, count, data.data()).ok()) << lba << "+" << count;
    ref.Write(lba, count, data.data());
    marks_.push_back({lba, count});
  }

  ScratchDir dir_;
  std::vector<ImageDisk> disks_;
  std::vector<ArrayLayout> layouts_;
  std::vector<std::pair<uint64_t, uint32_t>> marks_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_F(BitmapRestart, TheBootAfterACrashMakesTheCopiesAgreeInExactlyTheRegionsTheBitmapRecords) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::shared_ptr<host::Unit> first;
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &first));
  host::Unit& unit = *first;
  KX_CORE_LOGICAL_DEVICE* mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  // Fresh images record nothing: the boot checks nothing.
  EXPECT_EQ(WaitForTasks(pc), std::set<uint32_t>{});
  const uint64_t region = mirror->BitmapRegionSectors;
  ASSERT_GE(region, 204800u) << "a region is at least 100 MiB";
  ASSERT_LT(kMarkSectors / region + 1, (kCapacity - 1) / region) << "no clean region is left";
  // The touched-map task's first turn came a moment after the boot; the next is ten minutes on.
  pc.RunFor(2 * kSecond);
  EXPECT_EQ(DiskBitmap(), std::vector<uint8_t>(kBlock, 0));

  // Acknowledged writes in the second GiB only.
  Reference ref(kBlock);
  std::mt19937_64 rng(3301);
  for (int i = 0; i < 24; ++i) {
    const uint32_t count = 1 + static_cast<uint32_t>(rng() % 200);
    const uint64_t lba = kMarkSectors + rng() % (kCapacity - kMarkSectors - count);
    Write(unit, ref, lba, count, 1);
  }
  Write(unit, ref, kCapacity - 64, 64, 1);

  // Then the second drive stops answering: writes in flight reach the first copy only.
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  ASSERT_NE(hba, nullptr);
  hba->Drive(0)->faults().SetPowerLossSurvivors([](uint64_t, uint64_t, uint64_t n) { return n; });
  hba->Drive(1)->faults().Clear();
  hba->Drive(1)->faults().AddCommand({1, sim::FaultAction::kHang, 0, true});
  const std::vector<Torn> torn = {
      {kMarkSectors + 100, 8}, {kMarkSectors + 300000, 64}, {kCapacity - 300, 300}};
  std::vector<std::vector<uint8_t>> buffers;
  uint32_t finished = 0;
  for (const Torn& w : torn) {
    buffers.push_back(Stamp(w.lba, w.count, kBlock, 2));
    marks_.push_back({w.lba, w.count});
    unit.Submit(Write10(w.lba, w.count, kBlock, buffers.back().data(),
                        [&finished](const host::ScsiResult&) { finished += 1; }));
  }
  pc.RunFor(50'000'000ull);
  EXPECT_EQ(finished, 0u);
  for (const Torn& w : torn)
    ASSERT_NE(Copy(0, w.lba, w.count), Copy(1, w.lba, w.count)) << "no hole at " << w.lba;
  // Every bit went to disk before the data it covers.
  const std::vector<uint8_t> dirty = MarkedBits(marks_, region, kCapacity);
  ASSERT_EQ(Regions(DiskBitmap()), Regions(dirty));
  pc.Crash();

  // A probe in a region the bitmap calls clean: the copies are made to differ there with the
  // machine off. The check must pass it by.
  const uint64_t probe = 2 * region + 1000;
  ASSERT_EQ((dirty[2 / 8] >> (2 % 8)) & 1, 0);
  const std::vector<uint8_t> probeData = Stamp(probe, 16, kBlock, 7);
  WriteFile(Image(1), (layouts_[0].data_start + probe) * kBlock, probeData);

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &first));
  mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  // The bitmap came back as the disk held it, and the array waits for its check.
  EXPECT_EQ(Regions(MemoryBitmap(mirror)), Regions(dirty));
  EXPECT_EQ(WaitForTasks(pc), std::set<uint32_t>{kCheckBitmap});

  // The torn ranges agree again (whole 64 KB rows), each sector either version.
  for (const Torn& w : torn) {
    const uint64_t row = w.lba / 128 * 128;
    const uint32_t rows = static_cast<uint32_t>((w.lba + w.count + 127) / 128 * 128 - row);
    EXPECT_EQ(Copy(0, row, rows), Copy(1, row, rows)) << "copies still differ near " << w.lba;
    for (uint32_t s = 0; s < w.count; ++s) {
      std::vector<uint8_t> got(kBlock);
      ASSERT_TRUE(first->Read(w.lba + s, 1, got.data()).ok());
      const std::vector<uint8_t> older = ref.Expected(w.lba + s, 1);
      EXPECT_TRUE(got == older || got == Stamp(w.lba + s, 1, kBlock, 2)) << w.lba + s;
    }
  }
  // The clean region was not checked: the probe is still on the second copy alone.
  EXPECT_EQ(Copy(1, probe, 16), probeData);
  EXPECT_EQ(Copy(0, probe, 16), std::vector<uint8_t>(16 * kBlock, 0));
  // Everything acknowledged reads back, outside the torn ranges.
  for (const auto& [lba, want] : ref.sectors()) {
    bool overwritten = false;
    for (const Torn& w : torn) overwritten |= lba >= w.lba && lba < w.lba + w.count;
    if (overwritten) continue;
    std::vector<uint8_t> got(kBlock);
    ASSERT_TRUE(first->Read(lba, 1, got.data()).ok());
    ASSERT_EQ(got, want) << "sector " << lba;
  }

  // The checked regions are clean again; a write in the first GiB records its own regions.
  EXPECT_EQ(Regions(DiskBitmap()), "none");
  marks_.clear();
  Write(*first, ref, 4096, 32, 3);
  EXPECT_EQ(Regions(DiskBitmap()), Regions(MarkedBits(marks_, region, kCapacity)));
  mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(Regions(MemoryBitmap(mirror)), Regions(MarkedBits(marks_, region, kCapacity)));
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// A Check Bitmap that a power failure cuts short, with the member drives' write caches on: a
// host write made behind the check's position, after the check had passed there, sits in the
// drive caches when the power fails; the first drive keeps it, the second loses it. The next
// boot's check must pass those rows again rather than go on from its log, or it ends with the
// copies apart there and calls the whole bitmap clean, and reads then alternate between the
// write and what the row held before.
TEST_F(BitmapRestart, ACheckCutShortByAPowerFailureChecksWhatWasWrittenBehindIt) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::shared_ptr<host::Unit> unit;
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &unit));
  ASSERT_EQ(MemberCachesOn(pc, 2), "");
  pc.RunFor(2 * kSecond);
  // A write in the second GiB, then a power failure: the next boot checks that region.
  Reference ref(kBlock);
  Write(*unit, ref, kMarkSectors + 64, 64, 1);
  pc.Crash();

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &unit));
  KX_CORE_LOGICAL_DEVICE* mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  ASSERT_EQ(mirror->TaskKind, kCheckBitmap);
  // Where the check has gone, by its log.
  const auto logged = [&] {
    KX_CORE_LOGICAL_DEVICE* d = Mirror();
    return d != nullptr && d->TaskKind == kCheckBitmap && d->TaskLog != nullptr
               ? d->TaskLog->NextRegionStart
               : 0;
  };
  const uint64_t behind = kMarkSectors + 4096;
  ASSERT_TRUE(pc.RunUntil([&] { return logged() > behind; }, 60 * kSecond))
      << "the check never passed sector " << behind;
  Write(*unit, ref, behind, 32, 2);
  // Two more regions on, the log on disk is past the write too; the check still runs.
  const uint64_t past = logged();
  ASSERT_TRUE(pc.RunUntil([&] { return logged() > past; }, 60 * kSecond));
  const uint64_t again = logged();
  ASSERT_TRUE(pc.RunUntil([&] { return logged() > again; }, 60 * kSecond));
  ASSERT_EQ(Mirror()->TaskKind, kCheckBitmap) << "the check ended before the power failure";
  ASSERT_LT(logged(), kCapacity);
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  ASSERT_NE(hba, nullptr);
  hba->Drive(0)->faults().SetPowerLossSurvivors([](uint64_t, uint64_t, uint64_t n) { return n; });
  pc.Crash();
  ASSERT_TRUE(Copy(0, behind, 32) != Copy(1, behind, 32))
      << "the power failure left the copies equal";

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &unit));
  EXPECT_EQ(WaitForTasks(pc), std::set<uint32_t>{kCheckBitmap});
  EXPECT_EQ(Regions(MemoryBitmap(Mirror())), "none");
  // The check made the copies agree over what was written behind it, and every read of it
  // gives one value: the write or the zeros before it.
  EXPECT_TRUE(Copy(0, behind, 32) == Copy(1, behind, 32)) << "the copies still differ";
  std::vector<uint8_t> first(32 * kBlock);
  ASSERT_TRUE(unit->Read(behind, 32, first.data()).ok());
  EXPECT_TRUE(first == Stamp(behind, 32, kBlock, 2) ||
              first == std::vector<uint8_t>(32 * kBlock, 0));
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> got(32 * kBlock);
    ASSERT_TRUE(unit->Read(behind, 32, got.data()).ok());
    EXPECT_TRUE(got == first) << "read " << i + 1 << " differs from the first";
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// Writes keep coming while a rescan re-reads the configuration, and with it every bitmap: the
// rescan drains and holds the array's I/O first, so none of them is lost from the bitmap that
// the re-read makes. Until the rescan begins the writes go to the second GiB, from then on to
// the first; afterwards the bitmap, in memory and on disk, records both, and so does the next
// boot after a crash.
TEST_F(BitmapRestart, WritesDuringARescanAreRecordedInTheBitmapItReads) {
  host::Computer pc(Settings(MachineText(true), dir_.path()), image_);
  std::shared_ptr<host::Unit> first;
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &first));
  pc.RunFor(2 * kSecond);
  KX_CORE_LOGICAL_DEVICE* mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  const uint64_t region = mirror->BitmapRegionSectors;
  const auto* rescanning = static_cast<const uint32_t*>(image_->Symbol("KX_RescanActive"));
  ASSERT_NE(rescanning, nullptr);

  // Four chains of writes, each sent when the one before it ended.
  struct Chain {
    uint32_t left = 30;
    uint32_t next = 0;
  };
  std::vector<Chain> chains(4);
  std::vector<std::pair<uint64_t, uint32_t>> sent;
  std::vector<std::vector<uint8_t>> buffers;
  buffers.reserve(200);
  uint32_t failed = 0, ended = 0, duringRescan = 0;
  bool begun = false;
  std::function<void(size_t)> send = [&](size_t c) {
    if (chains[c].left == 0) return;
    chains[c].left -= 1;
    const bool during = *rescanning != 0;
    duringRescan += during ? 1 : 0;
    begun = begun || during;
    const uint64_t base = begun ? 0 : kMarkSectors;
    const uint64_t lba = base + (c * 40 + chains[c].next++) * 1024;
    buffers.push_back(Stamp(lba, 64, kBlock, 5));
    sent.push_back({lba, 64});
    first->Submit(
        Write10(lba, 64, kBlock, buffers.back().data(), [&, c](const host::ScsiResult& r) {
          failed += r.ok() ? 0 : 1;
          ended += 1;
          send(c);
        }));
  };
  pc.platform().Post([&] {
    for (size_t c = 0; c < chains.size(); ++c) send(c);
  });
  host::MgmtClient client(pc);
  std::string error;
  ASSERT_TRUE(client.Open(&error)) << error;
  EXPECT_TRUE(client.Command(KX_CMD_RESCAN).ok());
  ASSERT_TRUE(pc.RunUntil([&] { return ended == 120; }, 60 * kSecond));
  EXPECT_EQ(failed, 0u);
  EXPECT_GT(duringRescan, 0u) << "no write came while the rescan ran";
  EXPECT_LT(duringRescan, 120u) << "no write was in flight when the rescan began";

  mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  const std::string expect = Regions(MarkedBits(sent, region, kCapacity));
  EXPECT_EQ(Regions(MemoryBitmap(mirror)), expect);
  EXPECT_EQ(Regions(DiskBitmap()), expect);
  for (size_t i = 0; i < sent.size(); ++i) {
    std::vector<uint8_t> got(64 * kBlock);
    ASSERT_TRUE(first->Read(sent[i].first, 64, got.data()).ok());
    ASSERT_EQ(got, Stamp(sent[i].first, 64, kBlock, 5)) << sent[i].first;
  }
  pc.Crash();

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &first));
  mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(Regions(MemoryBitmap(mirror)), expect);
  EXPECT_NE(mirror->Options & KX_OPTION_BITMAP_DIRTY, 0u);
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// The periodic clear, about every ten minutes, with the member drives' write caches on: the
// array's writes since its bits were set may sit in the drive caches, so the drives must write
// them to their media before the bitmap calls the regions clean. The power then fails with
// the first drive keeping whatever its cache held and the second losing it. Each drive's
// commands are recorded as they arrive; with `failing`, the second drive fails its FLUSH
// CACHE, and the bits must stay for the next boot's check.
struct PeriodicCase {
  const char* name;
  bool failing;
};

void PrintTo(const PeriodicCase& c, std::ostream* os) { *os << c.name; }

class PeriodicClear : public BitmapRestart, public ::testing::WithParamInterface<PeriodicCase> {
 protected:
  struct Seen {
    uint32_t drive;
    uint8_t command;
    uint64_t lba;
  };
  static bool IsFlush(uint8_t command) { return command == 0xE7 || command == 0xEA; }
  static bool IsWrite(uint8_t command) {
    return command == 0x61 || command == 0x35 || command == 0x3D || command == 0xCA;
  }

  std::mutex lock_;
  std::vector<Seen> seen_;
};

TEST_P(PeriodicClear, FlushesTheMemberDrivesBeforeTheBitmapCallsTheirRegionsClean) {
  const PeriodicCase& c = GetParam();
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::shared_ptr<host::Unit> unit;
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &unit));
  ASSERT_EQ(MemberCachesOn(pc, 2), "");
  KX_CORE_LOGICAL_DEVICE* mirror = Mirror();
  ASSERT_NE(mirror, nullptr);
  const uint64_t region = mirror->BitmapRegionSectors;
  pc.RunFor(2 * kSecond);
  ASSERT_EQ(Regions(DiskBitmap()), "none");

  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  ASSERT_NE(hba, nullptr);
  std::vector<std::shared_ptr<sim::SataDisk>> drives;
  for (uint32_t d = 0; d < 2; ++d) {
    drives.push_back(std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(d)));
    ASSERT_NE(drives[d], nullptr);
    sim::SataDisk* drive = drives[d].get();
    drive->SetCommandObserver([this, d, drive, &c](const sim::AtaCommand& command) {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.push_back({d, command.command, command.lba & 0xFFFFFFFFFFFFull});
      if (c.failing && d == 1 && IsFlush(command.command))
        drive->faults().AddCommand({drive->faults().Seen() + 1, sim::FaultAction::kFail, 0, false});
    });
  }

  // Acknowledged writes in the second GiB, never flushed by the host.
  Reference ref(kBlock);
  std::mt19937_64 rng(5107);
  for (int i = 0; i < 24; ++i) {
    const uint32_t count = 1 + static_cast<uint32_t>(rng() % 200);
    const uint64_t lba = kMarkSectors + rng() % (kCapacity - kMarkSectors - count);
    Write(*unit, ref, lba, count, 1);
  }
  Write(*unit, ref, kCapacity - 64, 64, 1);
  const std::vector<uint8_t> dirty = MarkedBits(marks_, region, kCapacity);
  ASSERT_EQ(Regions(DiskBitmap()), Regions(dirty));
  for (uint32_t d = 0; d < 2; ++d) ASSERT_GT(drives[d]->UnflushedWrites(), 0u) << "drive " << d;

  // The next clear comes ten minutes after the last: the machine's clock is run past it.
  const uint64_t bitmapLba = layouts_[0].extent_start + 65536 / kBlock;
  size_t start = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    start = seen_.size();
  }
  const auto clearSent = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = start; i < seen_.size(); ++i)
      if (IsWrite(seen_[i].command) && seen_[i].lba == bitmapLba) return true;
    return false;
  };
  const auto flushSent = [&](uint32_t drive) {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = start; i < seen_.size(); ++i)
      if (seen_[i].drive == drive && IsFlush(seen_[i].command)) return true;
    return false;
  };
  if (!c.failing) {
    ASSERT_TRUE(pc.RunUntil(clearSent, 700 * kSecond)) << "no bitmap write in ten minutes";
    pc.RunFor(kSecond);
    EXPECT_EQ(Regions(DiskBitmap()), "none");
    EXPECT_EQ(Regions(MemoryBitmap(Mirror())), "none");
    // Each drive took a FLUSH CACHE after the last of its data writes, before the clear.
    std::lock_guard<std::mutex> guard(lock_);
    size_t clear = seen_.size();
    for (size_t i = start; i < seen_.size() && clear == seen_.size(); ++i)
      if (IsWrite(seen_[i].command) && seen_[i].lba == bitmapLba) clear = i;
    for (uint32_t d = 0; d < 2; ++d) {
      size_t lastData = start, flush = seen_.size();
      for (size_t i = start; i < clear; ++i) {
        if (seen_[i].drive != d) continue;
        if (IsWrite(seen_[i].command) && seen_[i].lba >= layouts_[0].data_start) lastData = i;
        if (IsFlush(seen_[i].command)) flush = i;
      }
      EXPECT_TRUE(flush < clear && flush > lastData)
          << "drive " << d << ": no FLUSH CACHE between its last data write and the bitmap write";
      EXPECT_EQ(drives[d]->UnflushedWrites(), 0u) << "drive " << d;
    }
  } else {
    ASSERT_TRUE(pc.RunUntil([&] { return flushSent(1); }, 700 * kSecond))
        << "no FLUSH CACHE in ten minutes";
    pc.RunFor(2 * kSecond);
    EXPECT_FALSE(clearSent()) << "the bitmap was written after a failed drive flush";
    EXPECT_EQ(Regions(DiskBitmap()), Regions(dirty));
    EXPECT_EQ(Regions(MemoryBitmap(Mirror())), Regions(dirty));
    EXPECT_GT(drives[1]->UnflushedWrites(), 0u) << "the failed flush wrote the cache";
  }
  for (const auto& drive : drives) drive->SetCommandObserver(nullptr);

  // The first drive keeps what its cache held, the second loses it.
  drives[0]->faults().SetPowerLossSurvivors([](uint64_t, uint64_t, uint64_t n) { return n; });
  pc.Crash();
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &unit));
  EXPECT_EQ(WaitForTasks(pc), c.failing ? std::set<uint32_t>{kCheckBitmap} : std::set<uint32_t>{});
  for (const auto& [lba, count] : marks_)
    EXPECT_TRUE(Copy(0, lba, count) == Copy(1, lba, count)) << "the copies differ at " << lba;
  if (c.failing) {
    // Never flushed: each sector holds the write or what was there before, as the check left
    // it on both copies.
    for (const auto& [lba, want] : ref.sectors()) {
      std::vector<uint8_t> got(kBlock);
      ASSERT_TRUE(unit->Read(lba, 1, got.data()).ok());
      EXPECT_TRUE(got == want || got == std::vector<uint8_t>(kBlock, 0)) << "sector " << lba;
    }
  } else {
    ExpectReadsBack(*unit, ref, true);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

const PeriodicCase kPeriodicCases[] = {
    {"DrivesFlushed", false},
    {"SecondDriveFailsItsFlush", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeriodicClear, ::testing::ValuesIn(kPeriodicCases),
                         [](const ::testing::TestParamInfo<PeriodicCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kxsys
