// NVMe controllers through the whole stack: the miniport attaches each as an adapter of its
// own that presents no units, brings it up with the NVMe driver, and the arrays on their drives
// (written onto the namespace images by the driver's own configuration writers) appear as
// units of the global AHCI adapter, served by the NVMe fast path. Random reads and writes match
// a flat reference copy; what was flushed is still there after a crash and after an orderly
// restart; a controller that vanishes under I/O leaves its mirror usable, every request
// completed exactly once and every acknowledged write readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;

// Two SATA disks and four NVMe controllers of one visible namespace each (the first also holds
// a second namespace, which the driver leaves alone); the last two use 4096-byte blocks. The
// drives' volatile write caches are on, and a crash loses what they hold.
std::string MachineText() {
  return "controller sata0 ahci ports=2\n"
         "drive sata0 port=0 image=d0.img size=1G\n"
         "drive sata0 port=1 image=d1.img size=1G\n"
         "controller nvme0 nvme\n"
         "drive nvme0 image=n0.img size=1G\n"
         "drive nvme0 image=n0-second.img size=256M\n"
         "controller nvme1 nvme\n"
         "drive nvme1 image=n1.img size=1G\n"
         "controller nvme2 nvme\n"
         "drive nvme2 image=n2.img size=1G sector=4096\n"
         "controller nvme3 nvme\n"
         "drive nvme3 image=n3.img size=1G sector=4096\n"
         "nv_dir nv\n";
}

struct ArrayCase {
  const char* name;
  Level level;
  std::vector<uint32_t> disks;  // into Images()
  uint64_t member_sectors;      // distinct, so that capacity tells the units apart
};

// d0, d1, n0, n1, n2, n3.
const std::vector<ArrayCase>& Cases() {
  static const std::vector<ArrayCase> cases = {
      {"SATA RAID1", Level::Raid1, {0, 1}, 0x40000},
      {"NVMe RAID1", Level::Raid1, {2, 3}, 0x48000},
      {"NVMe RAID0 of 4096-byte blocks", Level::Raid0, {4, 5}, 0x7000},
  };
  return cases;
}

class Nvme : public ::testing::Test {
 protected:
  // Hibernation stops every adapter, the NVMe ones too, and restarts them: the NVMe arrays
  // come back with their data and take writes again.
  void HibernateAndResume(bool tasksEnded) {
    WriteArrays();
    host::Computer pc(Settings(MachineText(), dir_.path()), image_);
    std::string error;
    ASSERT_TRUE(pc.Boot(&error)) << error;
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfCases(pc);
    std::vector<Reference> refs;
    std::mt19937_64 rng(41);
    for (size_t c = 0; c < Cases().size(); ++c) {
      ASSERT_NE(units[c], nullptr);
      refs.emplace_back(units[c]->info().block_size);
      WriteRandom(*units[c], refs[c], rng, 20, 1);
    }
    // The boot starts a Check Bitmap on each redundant array (its bitmap records every region).
    if (tasksEnded) pc.RunFor(20 * kSecond);
    host::MgmtClient client(pc);
    ASSERT_TRUE(client.Open(&error)) << error;
    std::map<uint64_t, uint32_t> progress;  // array id -> task progress before the hibernation
    if (!tasksEnded) {
      host::MgmtConfig config;
      ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
      for (const host::MgmtArray& a : config.arrays)
        if (a.HasTask()) progress[a.id] = a.progress;
      ASSERT_GE(progress.size(), 2u) << "the mirrors' tasks ended before the hibernation";
    }
    std::atomic<int> failures{-1};
    pc.platform().Post(
        [&] { pc.port().Hibernate(StorPowerActionHibernate, [&](int n) { failures = n; }); }, 0);
    ASSERT_TRUE(pc.RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond));
    EXPECT_EQ(failures.load(), 0);
    failures = -1;
    pc.platform().Post([&] { pc.port().Resume([&](int n) { failures = n; }); }, 0);
    ASSERT_TRUE(pc.RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond));
    EXPECT_EQ(failures.load(), 0);
    // The tasks parked at a safe point and go on from there: none starts over, and each runs
    // to its end.
    if (!progress.empty()) {
      host::MgmtConfig config;
      ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
      for (const auto& [id, before] : progress) {
        const host::MgmtArray* a = config.FindArray(id);
        ASSERT_NE(a, nullptr) << "array " << id;
        if (a->HasTask()) {
          EXPECT_GE(a->progress, before) << "array " << id;
        }
      }
      bool ended = false;
      for (int i = 0; i < 60 && !ended; ++i) {
        pc.RunFor(2 * kSecond);
        ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
        ended = std::none_of(config.arrays.begin(), config.arrays.end(),
                             [](const host::MgmtArray& a) { return a.HasTask(); });
      }
      EXPECT_TRUE(ended) << "a task did not go on after the resume";
    }
    pc.RunFor(10 * kSecond);
    for (size_t c = 0; c < Cases().size(); ++c) {
      SCOPED_TRACE(Cases()[c].name);
      ExpectAll(*units[c], refs[c]);
      WriteRandom(*units[c], refs[c], rng, 20, 2);
      ExpectAll(*units[c], refs[c]);
    }
    EXPECT_TRUE(pc.platform().Faults().empty());
    pc.Crash();
  }

  std::vector<ImageDisk> Images() const {
    const char* names[] = {"d0", "d1", "n0", "n1", "n2", "n3"};
    std::vector<ImageDisk> disks;
    for (int i = 0; i < 6; ++i)
      disks.push_back({dir_.path() + "/" + names[i] + ".img", i >= 4 ? 4096u : 512u, 1ull << 30});
    return disks;
  }

  // The arrays come from a host that went down with writes in flight all over them: the boot
  // checks each redundant one from end to end.
  void WriteArrays() {
    std::vector<ImageArray> arrays;
    for (const ArrayCase& c : Cases())
      arrays.push_back({.level = c.level,
                        .disks = c.disks,
                        .member_sectors = c.member_sectors,
                        .dirty_bitmap = c.level != Level::Raid0});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(Images(), arrays, &layouts_, &error)) << error;
    ASSERT_EQ(layouts_.size(), Cases().size());
  }

  std::vector<std::shared_ptr<host::Unit>> UnitsOfCases(host::Computer& pc) {
    return UnitsOfLayouts(pc, layouts_);
  }

  void WriteRandom(host::Unit& unit, Reference& ref, std::mt19937_64& rng, uint32_t writes,
                   uint32_t round) {
    kxsys::WriteRandom(unit, ref, rng, writes, round, 4);
  }

  void ExpectAll(host::Unit& unit, const Reference& ref) { ExpectReadsBack(unit, ref, true); }

  // The pass-through unit of the NVMe drive: the one larger than the machine's 64 MiB SATA
  // disk; null when there is none.
  static std::shared_ptr<host::Unit> NvmeDriveUnit(host::Computer& pc) {
    std::shared_ptr<host::Unit> unit;
    for (const auto& disk : Disks(pc))
      if (disk->info().blocks > (64u << 20) / 512) unit = disk;
    return unit;
  }

  // The sectors of an image file, as the layout model of a mirror member says they must hold
  // the unit's data: member sector data_start + lba.
  void ExpectMirrorMember(const std::string& image, const ArrayLayout& layout,
                          const Reference& ref) {
    FILE* f = std::fopen(image.c_str(), "rb");
    ASSERT_NE(f, nullptr) << image;
    const uint32_t block = ref.block_size();
    for (const auto& [lba, data] : ref.sectors()) {
      std::vector<uint8_t> got(block);
      ASSERT_EQ(std::fseek(f, static_cast<long>((layout.data_start + lba) * block), SEEK_SET), 0);
      ASSERT_EQ(std::fread(got.data(), 1, block, f), block);
      ASSERT_EQ(ref.FirstMismatch(lba, 1, got), -1) << image << " sector " << lba;
    }
    std::fclose(f);
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

// A single NVMe controller beside the AHCI one, its drive without metadata: a pass-through
// unit of the first namespace's capacity, whose acknowledged writes (never flushed, the drive's
// write cache on) read back before and after a crash.
TEST_F(Nvme, OneControllersDriveIsAUnitThatKeepsItsData) {
  const std::string text =
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "controller nvme0 nvme\n"
      "drive nvme0 image=n0.img size=96M\n"
      "drive nvme0 image=n0-second.img size=32M\n"
      "nv_dir nv\n";
  host::Computer pc(Settings(text, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = NvmeDriveUnit(pc);
  ASSERT_NE(unit, nullptr) << "no unit of the NVMe drive";
  EXPECT_LE(unit->info().blocks, (96u << 20) / 512);
  EXPECT_GT(unit->info().blocks, (64u << 20) / 512);
  Reference ref(512);
  std::mt19937_64 rng(23);
  WriteRandom(*unit, ref, rng, 40, 1);
  ExpectAll(*unit, ref);
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  unit = NvmeDriveUnit(pc);
  ASSERT_NE(unit, nullptr);
  ExpectAll(*unit, ref);
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
  // The second namespace is not the drive's: nothing was written there.
  FILE* second = std::fopen((dir_.path() + "/n0-second.img").c_str(), "rb");
  ASSERT_NE(second, nullptr);
  std::vector<uint8_t> head(1 << 20);
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), second), head.size());
  std::fclose(second);
  EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));
}

// SYNCHRONIZE CACHE to the unit of an NVMe drive without metadata reaches the drive as a Flush
// of its namespace, after the writes before it; a Flush the drive fails (Write Fault, do not
// retry) fails the host's request, and the unit goes on serving.
TEST_F(Nvme, ALegacyUnitsSynchronizeCacheIsAFlushOfItsDriveWhoseFailureFailsTheRequest) {
  const std::string text =
      "controller sata0 ahci ports=1\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "controller nvme0 nvme\n"
      "drive nvme0 image=n0.img size=96M\n"
      "nv_dir nv\n";
  host::Computer pc(Settings(text, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = NvmeDriveUnit(pc);
  ASSERT_NE(unit, nullptr) << "no unit of the NVMe drive";
  auto nvme = std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme0"));
  ASSERT_NE(nvme, nullptr);
  std::mutex lock;
  std::vector<sim::NvmeObservedCommand> seen;  // executed I/O commands, in order
  nvme->SetCommandObserver([&](const sim::NvmeObservedCommand& c) {
    if (!c.executed) return;
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(c);
  });
  auto flushes = [&] {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<uint32_t> nsids;
    for (const auto& c : seen)
      if (c.opcode == 0x00) nsids.push_back(c.nsid);
    return nsids;
  };
  Reference ref(512);
  std::mt19937_64 rng(29);
  WriteRandom(*unit, ref, rng, 8, 1);
  EXPECT_TRUE(flushes().empty()) << "a write was sent as a flush";
  ASSERT_TRUE(unit->Flush().ok());
  EXPECT_EQ(flushes(), std::vector<uint32_t>{1u});
  EXPECT_EQ(nvme->UnflushedWrites(1), 0u);

  const uint16_t writeFault = sim::NvmeStatus(0x2, 0x80, true);
  nvme->io_faults().AddCommand(
      {nvme->io_faults().Seen() + 1, sim::FaultAction::kFail, writeFault, false});
  const host::ScsiResult failed = unit->Flush();
  EXPECT_FALSE(failed.ok()) << "a failed Flush was answered as success";
  EXPECT_EQ(flushes().size(), 1u) << "the failed Flush is not executed";
  ASSERT_TRUE(unit->Flush().ok());
  EXPECT_EQ(flushes().size(), 2u);
  ExpectAll(*unit, ref);
  nvme->SetCommandObserver(nullptr);
  EXPECT_TRUE(pc.platform().Faults().empty());
}

// Two AHCI controllers, arrays across both, and an NVMe controller whose drive is a unit of its
// own: a hibernation stops every adapter (the core once) and the resume brings them back in
// turn. Every unit comes back with its data and takes writes again, and a second hibernation
// goes the same way.
TEST_F(Nvme, TwoAhciControllersAndAnNvmeOneStopAndRestartWithEveryUnit) {
  const std::string text =
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=1G\n"
      "drive sata0 port=1 image=d1.img size=1G\n"
      "controller sata1 ahci ports=2\n"
      "drive sata1 port=0 image=d2.img size=1G\n"
      "drive sata1 port=1 image=d3.img size=1G\n"
      "controller nvme0 nvme\n"
      "drive nvme0 image=n0.img size=96M\n"
      "nv_dir nv\n";
  std::vector<ImageDisk> disks;
  for (int i = 0; i < 4; ++i)
    disks.push_back({dir_.path() + "/d" + std::to_string(i) + ".img", 512, 1ull << 30});
  // A mirror and a stripe, each with a member on either controller.
  const std::vector<ImageArray> arrays = {
      {.level = Level::Raid1, .disks = {0, 2}},
      {.level = Level::Raid0, .disks = {1, 3}, .member_sectors = 0x48000}};
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
  host::Computer pc(Settings(text, dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfCases(pc);
  for (const auto& disk : Disks(pc))
    if (disk->info().blocks <= (96u << 20) / 512) units.push_back(disk);
  ASSERT_EQ(units.size(), 3u);
  const size_t before = pc.Units().size();
  std::vector<Reference> refs;
  std::mt19937_64 rng(43);
  for (size_t u = 0; u < units.size(); ++u) {
    ASSERT_NE(units[u], nullptr) << u;
    refs.emplace_back(units[u]->info().block_size);
    WriteRandom(*units[u], refs[u], rng, 20, 1);
  }
  pc.RunFor(20 * kSecond);  // the boot's tasks end
  for (uint32_t round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round == 2 ? "first hibernation" : "second hibernation");
    std::atomic<int> failures{-1};
    pc.platform().Post(
        [&] { pc.port().Hibernate(StorPowerActionHibernate, [&](int n) { failures = n; }); }, 0);
    ASSERT_TRUE(pc.RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond));
    EXPECT_EQ(failures.load(), 0);
    failures = -1;
    pc.platform().Post([&] { pc.port().Resume([&](int n) { failures = n; }); }, 0);
    ASSERT_TRUE(pc.RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond));
    EXPECT_EQ(failures.load(), 0);
    pc.RunFor(10 * kSecond);
    EXPECT_EQ(pc.Units().size(), before) << "every unit is back";
    for (size_t u = 0; u < units.size(); ++u) {
      SCOPED_TRACE(u);
      ExpectAll(*units[u], refs[u]);
      WriteRandom(*units[u], refs[u], rng, 20, round);
      ExpectAll(*units[u], refs[u]);
    }
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
  // What the restarts left on the drives is what a fresh boot finds.
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> again = UnitsOfCases(pc);
  for (const auto& disk : Disks(pc))
    if (disk->info().blocks <= (96u << 20) / 512) again.push_back(disk);
  ASSERT_EQ(again.size(), 3u);
  for (size_t u = 0; u < again.size(); ++u) {
    ASSERT_NE(again[u], nullptr) << u;
    ExpectAll(*again[u], refs[u]);
  }
  pc.Crash();
}

// Arrays on NVMe drives of several controllers beside an AHCI array: each a unit of its
// capacity, random I/O matching the reference, the members holding the data where the layout
// says, and all of it kept across a crash and an orderly restart.
TEST_F(Nvme, ArraysOfSeveralControllersKeepTheirDataAcrossACrashAndARestart) {
  WriteArrays();
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::vector<std::string> names;
  std::vector<uint32_t> block_sizes;
  for (size_t c = 0; c < Cases().size(); ++c) {
    names.push_back(Cases()[c].name);
    block_sizes.push_back(c == 2 ? 4096u : 512u);
  }
  std::vector<Reference> refs;
  ASSERT_NO_FATAL_FAILURE(ExpectEveryWriteKeptAcrossACrashAndARestart(pc, layouts_, names,
                                                                      block_sizes, 4, 2323, &refs));
  ASSERT_TRUE(pc.Shutdown());
  // Both copies of the NVMe mirror hold every sector where the layout puts it.
  ExpectMirrorMember(dir_.path() + "/n0.img", layouts_[1], refs[1]);
  ExpectMirrorMember(dir_.path() + "/n1.img", layouts_[1], refs[1]);
}

// A platform that grants no message interrupts: every controller keeps its line interrupt,
// and the NVMe controllers run on one shared queue pair whose completions the line announces.
// The arrays serve random I/O against the reference, before and after a crash.
TEST_F(Nvme, ArraysServeIoOnLineInterruptsWhenNoMessageIsGranted) {
  WriteArrays();
  host::Computer pc(Settings(MachineText() + "option msi_message_limit 0\n", dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  for (const char* name : {"nvme0", "nvme1", "nvme2", "nvme3"})
    EXPECT_EQ(pc.AdapterOf(name)->messages_granted, 0u) << name;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfCases(pc);
  std::vector<Reference> refs;
  std::mt19937_64 rng(515);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ASSERT_NE(units[c], nullptr);
    refs.emplace_back(units[c]->info().block_size);
    WriteRandom(*units[c], refs[c], rng, 40, 1);
    ExpectAll(*units[c], refs[c]);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfCases(pc);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after the crash");
    ASSERT_NE(units[c], nullptr);
    ExpectAll(*units[c], refs[c]);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  ASSERT_TRUE(pc.Shutdown());
}

TEST_F(Nvme, ArraysComeBackAfterHibernation) { HibernateAndResume(true); }

// A hibernation while the boot's background tasks still run: the core's STOP waits for the
// tasks to park, and their I/O completes although the stop polls inside adapter control,
// where no DPC runs. The tasks resume after the restart and the arrays stay online.
TEST_F(Nvme, ArraysComeBackAfterAHibernationDuringTheirBootTasks) { HibernateAndResume(false); }

// Host writes in flight on every array, SATA and NVMe, each to a range of its own.
struct InFlightWrite {
  size_t unit;
  uint64_t lba;
  uint32_t blocks;
  std::vector<uint8_t> data;
  std::atomic<int> completions{0};
  uint8_t status = 0;
};

class NvmeShutdown : public Nvme {
 protected:
  void BootWithTasksRunning() {
    WriteArrays();
    pc_ = std::make_unique<host::Computer>(Settings(MachineText(), dir_.path()), image_);
    std::string error;
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    units_ = UnitsOfCases(*pc_);
    std::mt19937_64 rng(59);
    for (size_t c = 0; c < Cases().size(); ++c) {
      ASSERT_NE(units_[c], nullptr);
      refs_.emplace_back(units_[c]->info().block_size);
      WriteRandom(*units_[c], refs_[c], rng, 10, 1);
    }
    host::MgmtClient client(*pc_);
    ASSERT_TRUE(client.Open(&error)) << error;
    host::MgmtConfig config;
    ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
    EXPECT_TRUE(std::any_of(config.arrays.begin(), config.arrays.end(),
                            [](const host::MgmtArray& a) { return a.HasTask(); }))
        << "the boot's tasks ended before the shutdown";
    ASSERT_NE(image_->Symbol(kHostRequestsInCore), nullptr);
    EXPECT_EQ(Count(), 0u);
  }

  // Looked up in the image loaded now: each boot loads the driver afresh, at an address of
  // its own.
  // KX_HostRequestsInCore(), which sums the core's per-processor counts.
  static constexpr const char* kHostRequestsInCore = "_Z21KX_HostRequestsInCorev";
  uint32_t Count() const { return kxtest::CallDriverCount(*image_, kHostRequestsInCore); }

  // Runs on the machine's thread.
  void SubmitWrites() {
    constexpr uint32_t kWrites = 24;
    for (size_t c = 0; c < Cases().size(); ++c) {
      const uint32_t block = units_[c]->info().block_size;
      const uint32_t blocks = 128 * 512 / block;
      for (uint32_t i = 0; i < kWrites; ++i) {
        auto w = std::make_unique<InFlightWrite>();
        w->unit = c;
        w->lba = 4096 + i * 2 * blocks;
        w->blocks = blocks;
        w->data = Stamp(w->lba, blocks, block, 7);
        InFlightWrite* target = w.get();
        host::Request request =
            Write10(w->lba, blocks, block, w->data.data(), [target](const host::ScsiResult& r) {
              target->status = r.srb_status;
              target->completions++;
            });
        writes_.push_back(std::move(w));
        units_[c]->Submit(std::move(request));
      }
    }
  }

  // Every write completed once; the acknowledged ones join the references.
  void TakeWrites() {
    ASSERT_TRUE(pc_->RunUntil(
        [&] {
          return std::all_of(writes_.begin(), writes_.end(),
                             [](const auto& w) { return w->completions.load() != 0; });
        },
        60 * kSecond));
    for (auto& w : writes_) {
      EXPECT_EQ(w->completions.load(), 1) << "unit " << w->unit << " lba " << w->lba;
      if (SRB_STATUS(w->status) == SRB_STATUS_SUCCESS)
        refs_[w->unit].Write(w->lba, w->blocks, w->data.data());
    }
    EXPECT_EQ(Count(), 0u);
  }

  // The next boot reads every acknowledged write; a shutdown with nothing outstanding then
  // does not wait.
  void ExpectNextBootConsistent() {
    std::string error;
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    units_ = UnitsOfCases(*pc_);
    for (size_t c = 0; c < Cases().size(); ++c) {
      SCOPED_TRACE(Cases()[c].name);
      ASSERT_NE(units_[c], nullptr);
      ExpectAll(*units_[c], refs_[c]);
    }
    pc_->RunFor(30 * kSecond);
    EXPECT_EQ(Count(), 0u);
    std::atomic<int> failures{-1};
    const platform::Nanoseconds start = pc_->platform().Now();
    pc_->platform().Post([&] { pc_->port().Shutdown([&](int n) { failures = n; }); }, 0);
    ASSERT_TRUE(pc_->RunUntil([&] { return failures.load() >= 0; }, 120 * kSecond));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(pc_->platform().Now() - start, 5 * kSecond);
    EXPECT_TRUE(pc_->platform().Faults().empty());
    pc_->Crash();
  }

  std::unique_ptr<host::Computer> pc_;
  std::vector<std::shared_ptr<host::Unit>> units_;
  std::vector<Reference> refs_;
  std::vector<std::unique_ptr<InFlightWrite>> writes_;
};

// The port's shutdown while the boot's tasks still run and host writes are in flight: it
// finishes, every write completes once, the core's count of host requests comes back to 0,
// and after a power failure the next boot reads every acknowledged write.
TEST_F(NvmeShutdown, DuringTasksAndHostWritesItFinishesAndKeepsEveryAcknowledgedWrite) {
  BootWithTasksRunning();
  std::atomic<int> failures{-1};
  uint32_t inFlight = 0;
  pc_->platform().Post(
      [&] {
        SubmitWrites();
        pc_->port().Shutdown([&](int n) { failures = n; });
      },
      0);
  ASSERT_TRUE(pc_->RunUntil(
      [&] {
        inFlight = std::max(inFlight, Count());
        return failures.load() >= 0;
      },
      120 * kSecond));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(inFlight, 0u) << "no write was in the core during the shutdown";
  TakeWrites();
  EXPECT_TRUE(pc_->platform().Faults().empty());
  pc_->Crash();
  ExpectNextBootConsistent();
}

// The adapters stopped for a shutdown while the arrays' host writes are still in the core,
// the NVMe controllers first: their stop waits for those writes inside adapter control, where
// no DPC runs, so the wait itself completes the NVMe commands and the SATA ones. The writes
// end long before the stop's 30 s bound.
TEST_F(NvmeShutdown, AStopForShutdownWaitsForTheHostWritesInTheCoreAndEndsThem) {
  BootWithTasksRunning();
  auto* action = static_cast<uint32_t*>(image_->Symbol("KX_PowerAction"));
  ASSERT_NE(action, nullptr);
  pc_->platform().Post([&] { SubmitWrites(); }, 0);
  ASSERT_TRUE(pc_->RunUntil([&] { return Count() != 0; }, 10 * kSecond));
  std::atomic<bool> stopped{false};
  platform::Nanoseconds took = 0;
  pc_->platform().Post(
      [&] {
        // The power requests of a shutdown have told the miniport what the stop is for.
        *action = StorPowerActionShutdown;
        const platform::Nanoseconds start = pc_->platform().Now();
        for (const char* name : {"nvme0", "nvme1", "nvme2", "nvme3", "sata0"}) {
          EXPECT_EQ(pc_->platform().AdapterControl(pc_->AdapterOf(name), ScsiStopAdapter, nullptr),
                    ScsiAdapterControlSuccess);
          if (std::string(name) == "nvme0") {
            EXPECT_EQ(Count(), 0u);
          }
        }
        took = pc_->platform().Now() - start;
        stopped = true;
      },
      0);
  ASSERT_TRUE(pc_->RunUntil([&] { return stopped.load(); }, 120 * kSecond));
  EXPECT_LT(took, 10 * kSecond);
  TakeWrites();
  EXPECT_TRUE(pc_->platform().Faults().empty());
  pc_->Crash();
  ExpectNextBootConsistent();
}

// A mirror member's controller vanishes (registers and configuration space read all ones)
// while writes to the mirror are in flight: every request completes once, the unit keeps
// serving reads and writes from the other copy, and every write it acknowledged reads back.
TEST_F(Nvme, AControllerRemovedUnderIoLeavesItsMirrorUsable) {
  WriteArrays();
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> mirror = UnitsOfCases(pc)[1];
  ASSERT_NE(mirror, nullptr);
  Reference ref(512);
  std::mt19937_64 rng(77);
  WriteRandom(*mirror, ref, rng, 20, 1);

  // Writes in flight, each to its own range; the controller goes in the middle of them.
  constexpr uint32_t kWrites = 48;
  std::vector<std::vector<uint8_t>> data(kWrites);
  std::vector<std::atomic<int>> completions(kWrites);
  std::vector<uint8_t> status(kWrites, 0);
  for (uint32_t i = 0; i < kWrites; ++i) {
    const uint64_t lba = 8192 + i * 256;
    data[i] = Stamp(lba, 64, 512, 5);
    mirror->Submit(Write10(lba, 64, 512, data[i].data(), [&, i](const host::ScsiResult& r) {
      status[i] = r.srb_status;
      completions[i]++;
    }));
    if (i == kWrites / 2) pc.Device("nvme1")->SurpriseRemove();
  }
  ASSERT_TRUE(pc.RunUntil(
      [&] {
        for (auto& c : completions)
          if (c.load() == 0) return false;
        return true;
      },
      120 * kSecond));
  pc.RunFor(5 * kSecond);
  for (uint32_t i = 0; i < kWrites; ++i) {
    EXPECT_EQ(completions[i].load(), 1) << "write " << i;
    if (SRB_STATUS(status[i]) == SRB_STATUS_SUCCESS) ref.Write(8192 + i * 256, 64, data[i].data());
  }
  // The mirror goes on with one copy.
  WriteRandom(*mirror, ref, rng, 20, 6);
  ExpectAll(*mirror, ref);
  ASSERT_TRUE(mirror->Flush().ok());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  mirror = UnitsOfCases(pc)[1];
  ASSERT_NE(mirror, nullptr);
  ExpectAll(*mirror, ref);
  pc.Crash();
}

}  // namespace
}  // namespace kxsys

namespace kxsys {
namespace {

uint32_t Le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// What the normal instance hands the crash-dump instance: SRB_FUNCTION_DUMP_POINTERS answers
// with the dump-data block, which lists every controller taken (kind, mapped registers, PCI
// identity and address; class bytes for NVMe), the primary one marked, the count at its end.
TEST_F(Nvme, TheDumpPointersListEveryControllerTaken) {
  const std::string text =
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "controller nvme0 nvme\n"
      "drive nvme0 image=n0.img size=64M\n"
      "controller nvme1 nvme\n"
      "drive nvme1 image=n1.img size=64M\n"
      "nv_dir nv\n";
  host::Computer pc(Settings(text, dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  Disks(pc);
  auto ask = [&](uint32_t length, std::vector<uint8_t>* out) {
    out->assign(length, 0);
    host::Request request;
    request.function = SRB_FUNCTION_DUMP_POINTERS;
    request.flags = SRB_FLAGS_DATA_IN;
    request.data = out->data();
    request.length = length;
    std::atomic<int> status{-1};
    request.done = [&](const host::ScsiResult& r) { status = r.srb_status; };
    pc.port().Submit(pc.AdapterOf("sata0"), std::move(request));
    EXPECT_TRUE(pc.RunUntil([&] { return status.load() >= 0; }, 10 * kSecond));
    return static_cast<uint8_t>(SRB_STATUS(status.load()));
  };
  std::vector<uint8_t> pointers;
  EXPECT_EQ(ask(71, &pointers), SRB_STATUS_INVALID_REQUEST);
  ASSERT_EQ(ask(sizeof(MINIPORT_DUMP_POINTERS), &pointers), SRB_STATUS_SUCCESS);
  EXPECT_EQ(Le(pointers.data(), 2), 0x0100u);
  void* data = nullptr;
  std::memcpy(&data, pointers.data() + offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData),
              sizeof(data));
  ASSERT_NE(data, nullptr);
  const auto* block = static_cast<const uint8_t*>(data);
  ASSERT_EQ(block[362752], 3u);
  struct Want {
    uint8_t kind;
    uint32_t vendor, device;
    bool primary;
  };
  const Want want[] = {
      {1, 0x8086, 0xA356, true}, {2, 0x7A78, 0x0001, false}, {2, 0x7A78, 0x0001, false}};
  std::set<std::pair<uint32_t, uint32_t>> places;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* e = block + 40 * i;
    EXPECT_EQ(e[0], want[i].kind);
    uint64_t registers = 0;
    std::memcpy(&registers, e + 4, 8);
    EXPECT_NE(registers, 0u);
    EXPECT_EQ(Le(e + 14, 2), want[i].vendor);
    EXPECT_EQ(Le(e + 16, 2), want[i].device);
    EXPECT_EQ(e[12], Le(e + 24, 4) >> 5);  // function number = slot bits 5-7
    EXPECT_EQ(Le(e + 36, 4), want[i].primary ? 1u : 0u);
    const bool nvme = want[i].kind == 2;
    EXPECT_EQ(e[32], nvme ? 0x01 : 0x00);
    EXPECT_EQ(e[33], nvme ? 0x08 : 0x00);
    EXPECT_EQ(e[34], nvme ? 0x02 : 0x00);
    places.insert({Le(e + 28, 4), Le(e + 24, 4)});
  }
  EXPECT_EQ(places.size(), 3u) << "each controller at its own bus and slot";
  pc.Crash();
}

// A drive of a running NVMe mirror raises a critical warning (reliability degraded) while the
// unit takes writes. The driver's health-log poll sees it: event 1061 is posted once for that
// drive however many polls see it again, the management lists that drive (and only it) as
// needing attention, and the mirror's I/O goes on; when the warning ends, the drive is online
// again.
TEST_F(Nvme, AHealthWarningUnderIoIsReportedOnceAndIoGoesOn) {
  const std::string text =
      "processors 1\n"
      "controller sata0 ahci ports=1\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "controller nvme0 nvme serial=KXHEALTHY0\n"
      "drive nvme0 image=n0.img size=1G\n"
      "controller nvme1 nvme serial=KXWARNED1\n"
      "drive nvme1 image=n1.img size=1G\n"
      "nv_dir nv\n";
  const std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", 512u, 64ull << 20},
                                        {dir_.path() + "/n0.img", 512u, 1ull << 30},
                                        {dir_.path() + "/n1.img", 512u, 1ull << 30}};
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {1, 2}, 0x40000}}, &layouts_, &error))
      << error;
  host::Computer pc(Settings(text, dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  host::MgmtClient client(pc);
  ASSERT_TRUE(client.Open(&error)) << error;
  Reference ref(512);
  std::mt19937_64 rng(61);
  WriteRandom(*unit, ref, rng, 20, 1);
  std::vector<host::MgmtEvent> events;
  uint32_t from = 0;
  ASSERT_TRUE(client.ReadEvents(0, &events, &from, &error)) << error;

  // The state the management gives each NVMe drive, by serial.
  auto states = [&] {
    std::map<std::string, uint32_t> out;
    host::MgmtConfig config;
    EXPECT_TRUE(client.ReadConfig(&config, &error)) << error;
    for (const host::MgmtDisk& d : config.disks)
      for (const char* serial : {"KXHEALTHY0", "KXWARNED1"})
        if (d.serial.find(serial) != std::string::npos) out[serial] = d.state;
    return out;
  };
  // Events 1061 since the boot, read a reply at a time (the mirror's boot task posts many).
  auto warnings = [&] {
    uint32_t count = 0;
    uint32_t at = from;
    for (int page = 0; page < 1000; ++page) {
      uint32_t next = at;
      EXPECT_TRUE(client.ReadEvents(at, &events, &next, &error)) << error;
      for (const host::MgmtEvent& e : events) count += e.code == 1061 ? 1 : 0;
      if (events.empty() || next == at) break;
      at = next;
    }
    return count;
  };
  // Writes and reads go on while `seconds` pass: the poll comes every 288 s.
  uint32_t round = 2;
  auto busy = [&](uint32_t seconds) {
    for (uint32_t s = 0; s < seconds; s += 24) {
      WriteRandom(*unit, ref, rng, 2, round++);
      pc.RunFor(24 * kSecond);
    }
  };
  ASSERT_EQ(states()["KXWARNED1"], 0x3000u);

  auto warned = std::static_pointer_cast<sim::NvmeController>(pc.Device("nvme1"));
  ASSERT_NE(warned, nullptr);
  warned->SetCriticalWarning(0x04);
  busy(300);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(states()["KXWARNED1"], 0x3002u) << "the warned drive needs attention";
  EXPECT_EQ(states()["KXHEALTHY0"], 0x3000u);
  busy(600);
  EXPECT_EQ(warnings(), 1u) << "a warning that lasts is reported once";
  EXPECT_EQ(states()["KXWARNED1"], 0x3002u);
  ExpectAll(*unit, ref);

  warned->SetCriticalWarning(0);
  busy(300);
  EXPECT_EQ(states()["KXWARNED1"], 0x3000u) << "the warning ended";
  EXPECT_EQ(warnings(), 1u);
  WriteRandom(*unit, ref, rng, 20, round++);
  ExpectAll(*unit, ref);
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

}  // namespace
}  // namespace kxsys
