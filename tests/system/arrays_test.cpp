// Arrays of every level without parity, written onto the disk images by the driver's own
// configuration writers, booted on a simulated AHCI machine: each appears as a unit of its
// capacity; random reads and writes of every size and alignment (stripe units crossed, single
// sectors, the last sectors) match a flat reference copy; and every acknowledged write, flushed
// or not, reads back after a crash (power lost at once, disks and NV files kept) and after an
// orderly restart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "kx_io_engine.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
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
  void ExpectAll(host::Unit& unit, const Reference& ref) { ExpectReadsBack(unit, ref, true); }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_F(Arrays, EveryLevelKeepsItsDataAcrossACrashAndARestart) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::vector<std::string> names;
  std::vector<uint32_t> block_sizes;
  for (const ArrayCase& c : Cases()) {
    names.push_back(c.name);
    block_sizes.push_back(c.disks[0] >= 10 ? 4096u : 512u);
  }
  std::vector<Reference> refs;
  ASSERT_NO_FATAL_FAILURE(
      ExpectEveryWriteKeptAcrossACrashAndARestart(pc, layouts_, names, block_sizes, 5, 28, &refs));
  pc.Crash();
}

// The drive at disk index i of MachineText.
std::shared_ptr<sim::AtaDevice> DriveOf(host::Computer& pc, uint32_t disk) {
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata" + std::to_string(disk / 4)));
  return hba == nullptr ? nullptr : hba->Drive(disk % 4);
}

// Member faults on the real stack. A sector unreadable on each copy of a RAID1 (a different
// one on each) reads back right and is rewritten on both drives. Then a drive of the RAID1 leaves and
// one of the RAID10 fails every command, under writes: every write is acknowledged and reads
// back from the copies left, and after a crash both drives are back with their stale images:
// nothing acknowledged is lost and nothing stale is read.
TEST_F(Arrays, MirrorsSurviveMediumErrorsAndALostDriveAcrossACrash) {
  constexpr size_t kRaid1 = 1, kRaid10 = 2;
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfCases(pc);
  std::vector<Reference> refs;
  std::mt19937_64 rng(41);
  for (size_t c = 0; c < Cases().size(); ++c) {
    ASSERT_NE(units[c], nullptr);
    refs.emplace_back(units[c]->info().block_size);
  }
  constexpr uint64_t kRun = 20000;
  constexpr uint32_t kRunBlocks = 64;
  constexpr uint64_t kLate = 30000;  // written only after the RAID1's drive left
  for (size_t c : {kRaid1, kRaid10}) {
    WriteRandom(*units[c], refs[c], rng, 40, 1);
    std::vector<uint8_t> data = Stamp(kRun, kRunBlocks, 512, 2);
    ASSERT_TRUE(units[c]->Write(kRun, kRunBlocks, data.data()).ok());
    refs[c].Write(kRun, kRunBlocks, data.data());
  }
  // An orderly restart, so that the next reads come from the drives, not from the cache.
  ASSERT_TRUE(pc.Shutdown());
  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfCases(pc);

  {
    SCOPED_TRACE("medium errors on both copies");
    const uint32_t copy0 = Cases()[kRaid1].disks[0], copy1 = Cases()[kRaid1].disks[1];
    const uint64_t bad0 = layouts_[kRaid1].data_start + kRun + 10;
    const uint64_t bad1 = layouts_[kRaid1].data_start + kRun + 40;
    DriveOf(pc, copy0)->faults().AddMedium({bad0, 1, true, 0});
    DriveOf(pc, copy1)->faults().AddMedium({bad1, 1, true, 0});
    std::vector<uint8_t> got(kRunBlocks * 512);
    host::ScsiResult r = units[kRaid1]->Read(kRun, kRunBlocks, got.data());
    ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
    EXPECT_EQ(refs[kRaid1].FirstMismatch(kRun, kRunBlocks, got), -1);
    EXPECT_FALSE(DriveOf(pc, copy0)->faults().CheckRange(bad0, 1, false).has_value())
        << "copy 0's bad sector was rewritten";
    EXPECT_FALSE(DriveOf(pc, copy1)->faults().CheckRange(bad1, 1, false).has_value())
        << "copy 1's bad sector was rewritten";
  }
  for (size_t c : {kRaid1, kRaid10}) ExpectAll(*units[c], refs[c]);

  {
    SCOPED_TRACE("a drive of the RAID1 leaves, one of the RAID10 fails every command");
    const uint32_t gone = Cases()[kRaid1].disks[0];
    auto hba =
        std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata" + std::to_string(gone / 4)));
    ASSERT_NE(hba->RemoveDrive(gone % 4), nullptr);
    DriveOf(pc, Cases()[kRaid10].disks[0])
        ->faults()
        .AddCommand({1, sim::FaultAction::kFail, 0, true});
    std::vector<uint8_t> data = Stamp(kLate, kRunBlocks, 512, 6);
    ASSERT_TRUE(units[kRaid1]->Write(kLate, kRunBlocks, data.data()).ok());
    refs[kRaid1].Write(kLate, kRunBlocks, data.data());
    for (size_t c : {kRaid1, kRaid10}) {
      WriteRandom(*units[c], refs[c], rng, 30, 3);
      ExpectAll(*units[c], refs[c]);
      ASSERT_TRUE(units[c]->Flush().ok());
      // Acknowledged, never flushed.
      WriteRandom(*units[c], refs[c], rng, 8, 4);
    }
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  {
    // The drive that left is back with what it held then: were it read, the test would see.
    const uint32_t gone = Cases()[kRaid1].disks[0];
    std::ifstream image(dir_.path() + "/d" + std::to_string(gone) + ".img", std::ios::binary);
    ASSERT_TRUE(image.good());
    std::vector<uint8_t> stale(kRunBlocks * 512, 0);
    image.seekg(static_cast<std::streamoff>((layouts_[kRaid1].data_start + kLate) * 512));
    image.read(reinterpret_cast<char*>(stale.data()), static_cast<std::streamsize>(stale.size()));
    EXPECT_NE(refs[kRaid1].FirstMismatch(kLate, kRunBlocks, stale), -1);
  }
  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfCases(pc);
  for (size_t c : {kRaid1, kRaid10}) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after the crash, its lost drive back");
    ASSERT_NE(units[c], nullptr);
    ExpectAll(*units[c], refs[c]);
    WriteRandom(*units[c], refs[c], rng, 10, 5);
    ExpectAll(*units[c], refs[c]);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// Where a mirror of `layout` keeps logical sector `lba`: the span its stripe unit goes round
// to, and the member sector on every copy of that span (units go round the spans, row by row).
struct MirrorPlace {
  uint32_t span;
  uint64_t member_sector;
};
MirrorPlace ModelMirrorPlace(const ArrayLayout& layout, uint64_t lba) {
  if (layout.spans <= 1 || layout.stripe_sectors == 0) return {0, layout.data_start + lba};
  const uint64_t unit = lba / layout.stripe_sectors;
  return {static_cast<uint32_t>(unit % layout.spans),
          layout.data_start + unit / layout.spans * layout.stripe_sectors +
              lba % layout.stripe_sectors};
}

// Every copy still in service (by the configuration the driver reports) holds every sector the
// reference holds, where the layout model puts it; each span keeps a copy in service. The
// spans whose column `column` is failed are counted into `failed`.
void ExpectCopiesInServiceHold(host::Computer& pc, const std::string& dir, const ArrayCase& c,
                               const ArrayLayout& layout, const Reference& ref, uint32_t column,
                               uint32_t* failed) {
  host::MgmtClient client(pc);
  std::string error;
  ASSERT_TRUE(client.Open(&error)) << error;
  host::MgmtConfig config;
  ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
  const host::MgmtArray* array = config.FindArray(layout.id);
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->members.size(), size_t{layout.spans} * layout.members);
  constexpr uint32_t kElementFailed = 0x10;
  *failed = 0;
  for (uint32_t span = 0; span < layout.spans; ++span) {
    uint32_t inService = 0;
    for (uint32_t m = 0; m < layout.members; ++m) {
      const bool out = (array->members[span * layout.members + m].flags & kElementFailed) != 0;
      if (out) {
        *failed += m == column ? 1 : 0;
        continue;
      }
      inService += 1;
      const std::string image =
          dir + "/d" + std::to_string(c.disks[span * layout.members + m]) + ".img";
      for (const auto& [lba, data] : ref.sectors()) {
        const MirrorPlace place = ModelMirrorPlace(layout, lba);
        if (place.span != span) continue;
        std::vector<uint8_t> got = ReadFileAt(image, place.member_sector * 512, 512);
        ASSERT_EQ(ref.FirstMismatch(lba, 1, got), -1)
            << c.name << ": span " << span << " column " << m << " sector " << lba;
      }
    }
    EXPECT_GE(inService, 1u) << c.name << ": span " << span;
  }
}

// A write that one mirror copy refuses (an unreadable sector inside it that the write does not
// reallocate: the drive keeps what lies before it and stores nothing after) while the other
// copy takes it, on a RAID1 and on both spans of a RAID10. The copy that missed the write leaves
// service: the copies in service hold every acknowledged write where the layout model puts it,
// on the member images, and every read returns the new data, before and after a restart.
TEST_F(Arrays, AMirrorCopyThatRefusesAWriteLeavesServiceAndNoReadIsStale) {
  constexpr size_t kRaid1 = 1, kRaid10 = 2;
  constexpr uint32_t kColumn = 1;  // the copy that refuses
  constexpr uint32_t kBlocks = 24;
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfCases(pc);
  std::map<size_t, Reference> refs;
  std::map<size_t, std::vector<uint64_t>> runs;  // where each array's refused writes go
  for (size_t c : {kRaid1, kRaid10}) {
    ASSERT_NE(units[c], nullptr);
    refs.emplace(c, Reference(512));
    const uint64_t unit = layouts_[c].stripe_sectors != 0 ? layouts_[c].stripe_sectors : 128;
    // On a RAID10 the two runs lie in neighbouring units, one on each span.
    runs[c] = {40 * unit + 8, 41 * unit + 8};
    for (uint64_t at : runs[c]) {
      std::vector<uint8_t> data = Stamp(at, kBlocks, 512, 1);
      ASSERT_TRUE(units[c]->Write(at, kBlocks, data.data()).ok());
      refs.at(c).Write(at, kBlocks, data.data());
    }
  }
  // Both copies hold the first data; the cache holds none of it.
  ASSERT_TRUE(pc.Shutdown());
  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfCases(pc);
  for (size_t c : {kRaid1, kRaid10}) {
    const ArrayLayout& layout = layouts_[c];
    for (uint64_t at : runs[c]) {
      // One unreadable sector 5 into the run, which a write does not heal.
      const MirrorPlace place = ModelMirrorPlace(layout, at + 5);
      DriveOf(pc, Cases()[c].disks[place.span * layout.members + kColumn])
          ->faults()
          .AddMedium({place.member_sector, 1, false, 0});
    }
    for (uint64_t at : runs[c]) {
      std::vector<uint8_t> data = Stamp(at, kBlocks, 512, 2);
      host::ScsiResult r = units[c]->Write(at, kBlocks, data.data());
      ASSERT_TRUE(r.ok()) << Cases()[c].name << ": one good copy is enough, SRB status "
                          << int(r.srb_status);
      refs.at(c).Write(at, kBlocks, data.data());
    }
    ASSERT_TRUE(units[c]->Flush().ok());
  }
  for (size_t c : {kRaid1, kRaid10}) {
    SCOPED_TRACE(Cases()[c].name);
    ExpectAll(*units[c], refs.at(c));
    uint32_t failed = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectCopiesInServiceHold(pc, dir_.path(), Cases()[c], layouts_[c],
                                                      refs.at(c), kColumn, &failed));
    EXPECT_EQ(failed, layouts_[c].spans) << "the copy that refused the write is in service";
  }
  ASSERT_TRUE(pc.Shutdown());
  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfCases(pc);
  for (size_t c : {kRaid1, kRaid10}) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after a restart");
    ASSERT_NE(units[c], nullptr);
    ExpectAll(*units[c], refs.at(c));
    uint32_t failed = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectCopiesInServiceHold(pc, dir_.path(), Cases()[c], layouts_[c],
                                                      refs.at(c), kColumn, &failed));
    EXPECT_EQ(failed, layouts_[c].spans);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// The core tells host requests from its own by the signature its pool blocks carry: the
// miniport's request blocks must not carry it. Reads in flight on every array, beside the
// boot's background tasks: the core's count of host requests in flight rises with them, never
// passes what the host has outstanding, and is 0 again once they completed.
TEST_F(Arrays, TheCoreCountsTheHostsRequestsInFlightAndNoneOfItsOwn) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfCases(pc);
  for (const auto& unit : units) ASSERT_NE(unit, nullptr);
  const auto* stats =
      static_cast<const KX_GENERIC_IO_STATISTICS*>(image_->Symbol("KX_GenericStats"));
  ASSERT_NE(stats, nullptr);
  const auto hostInFlight = [&] {
    return __atomic_load_n(&stats->HostRequestsInFlight, __ATOMIC_SEQ_CST);
  };
  constexpr uint32_t kReadsPerUnit = 8;
  constexpr uint32_t kBlocks = 64;
  std::vector<std::vector<uint8_t>> buffers;
  std::atomic<uint32_t> outstanding{0};
  std::atomic<uint32_t> failed{0};
  pc.platform().Post(
      [&] {
        for (size_t c = 0; c < Cases().size(); ++c) {
          const uint32_t block = units[c]->info().block_size;
          for (uint32_t i = 0; i < kReadsPerUnit; ++i) {
            const uint32_t blocks = kBlocks * 512 / block;
            const uint32_t lba = 8192 + i * 4 * blocks;
            buffers.emplace_back(static_cast<size_t>(blocks) * block);
            host::Request request;
            request.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            for (int b = 0; b < 4; ++b)
              request.cdb[2 + b] = static_cast<uint8_t>(lba >> (24 - 8 * b));
            request.cdb[7] = static_cast<uint8_t>(blocks >> 8);
            request.cdb[8] = static_cast<uint8_t>(blocks);
            request.flags = SRB_FLAGS_DATA_IN;
            request.data = buffers.back().data();
            request.length = static_cast<uint32_t>(buffers.back().size());
            request.done = [&](const host::ScsiResult& r) {
              if (!r.ok()) failed++;
              outstanding--;
            };
            outstanding++;
            units[c]->Submit(std::move(request));
          }
        }
      },
      0);
  uint32_t most = 0;
  uint32_t beyond = 0;
  ASSERT_TRUE(pc.RunUntil(
      [&] {
        // Read before the host's count, which only falls meanwhile.
        const uint32_t counted = hostInFlight();
        if (counted > outstanding.load()) beyond++;
        most = std::max(most, counted);
        return buffers.size() == Cases().size() * kReadsPerUnit && outstanding.load() == 0;
      },
      60'000'000'000ull));
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_GT(most, 1u) << "the host's reads in flight were not counted";
  EXPECT_EQ(beyond, 0u) << "the core's own requests were counted as the host's";
  EXPECT_EQ(hostInFlight(), 0u);
  EXPECT_GE(stats->MostHostRequestsInFlight, most);
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}
}  // namespace
}  // namespace kxsys
