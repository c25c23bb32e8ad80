// The whole stack (the port driver, the kx driver image, its AHCI and NVMe drivers) on
// machines whose controllers are ours or the emulator's, with mirrors written onto the images
// by the driver's own configuration writers, and a block of the first member that fails to
// read: the emulator's drives through its block layer (blkdebug, from the settings file), ours
// through their fault plans. The emulator's AHCI controller reports every failed access as
// ABRT, never as a medium error: a read that still fails after the driver's retry is the
// driver's medium error, and the mirror repairs it as it does our drive's UNC. Over NVMe the
// emulator reports Unrecovered Read Error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/fault_plan.h"
#include "sim/nvme_controller.h"
#include "sim/qemu_function.h"
#include "system_rig.h"

namespace kxsys {
namespace {

enum class Backend { kModel, kQemu };

constexpr uint64_t kBadLba = 4000;  // of the array
constexpr uint32_t kSpan = 16;      // sectors read and checked around it

// Sectors of an image file.
std::vector<uint8_t> OnImage(const std::string& path, uint64_t sector, uint32_t count) {
  std::vector<uint8_t> out(size_t{count} * 512, 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return out;
  EXPECT_EQ(std::fseek(f, static_cast<long>(sector * 512), SEEK_SET), 0);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

void PutOnImage(const std::string& path, uint64_t sector, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(sector * 512), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

class QemuStack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_NE(image_->Load(&error), nullptr) << error;
    image_->Unload();
  }

  ScratchDir dir_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

class QemuStackBackends : public QemuStack, public ::testing::WithParamInterface<Backend> {};

// The emulator's fault lists come from the settings file: a list that is not block numbers is
// refused before the emulator starts, with the key named, rather than injecting nothing.
TEST_F(QemuStack, AMalformedFaultListIsRefused) {
  for (const char* faults :
       {"read_errors=abc", "read_errors=1,,2", "read_errors=", "write_errors=7,x", "read_errors=-1",
        "write_errors=99999999999999999999", "read_errors=1,2,"}) {
    SCOPED_TRACE(faults);
    const std::string text = std::string("controller sata0 ahci backend=qemu\n") +
                             "drive sata0 port=0 image=d0.img size=64M " + faults + "\nnv_dir nv\n";
    host::Computer pc(Settings(text, dir_.path()), image_);
    std::string error;
    EXPECT_FALSE(pc.Boot(&error));
    EXPECT_NE(error.find("block numbers separated by commas"), std::string::npos) << error;
    EXPECT_EQ(pc.Device("sata0"), nullptr) << "no emulator was started";
    if (pc.running()) pc.Crash();
  }
}

// What each case does to the first member's copy of the bad sector.
enum class Failure {
  kMedium,      // every read fails (our drive's UNC; the emulator's ABRT), writes succeed
  kTransient,   // the first read fails (ABRT), a retry reads it
  kPersistent,  // every read fails (ABRT)
};

struct MirrorOutcome {
  host::ScsiResult first, second;
  std::vector<uint8_t> first_data, second_data, bad_on_image;
  Reference ref{512};
};

// A RAID1 of two 1 GiB disks; the array's sectors around kBadLba hold a stamp on both copies,
// except that the first member's copy of kBadLba holds 0xEE when the failure leaves it
// unreadable (no read may return it). Reads the range, flushes, reads it again.
MirrorOutcome MirrorRun(const std::string& dir, Backend backend, Failure failure,
                        const std::shared_ptr<host::FileDriverImage>& driver) {
  MirrorOutcome run;
  const bool emulator = backend == Backend::kQemu;
  auto image = [&](int disk) { return dir + "/d" + std::to_string(disk) + ".img"; };
  std::vector<ArrayLayout> layouts;
  std::string error;
  EXPECT_TRUE(WriteArrayImages({{image(0), 512, 1ull << 30}, {image(1), 512, 1ull << 30}},
                               {{Level::Raid1, {0, 1}}}, &layouts, &error))
      << error;
  if (layouts.empty()) return run;
  const ArrayLayout& mirror = layouts[0];
  const uint64_t bad = mirror.data_start + kBadLba;  // the same sector on both members
  const uint64_t first = kBadLba - kSpan / 2;
  std::vector<uint8_t> data = Stamp(first, kSpan, 512, 7);
  run.ref.Write(first, kSpan, data.data());
  PutOnImage(image(0), mirror.data_start + first, data);
  PutOnImage(image(1), mirror.data_start + first, data);
  if (failure != Failure::kTransient) PutOnImage(image(0), bad, std::vector<uint8_t>(512, 0xEE));

  std::string faults;
  if (emulator) {
    faults = " read_errors=" + std::to_string(bad) +
             (failure == Failure::kTransient ? " errors_once=on" : "") +
             (failure == Failure::kPersistent ? " write_errors=" + std::to_string(bad) : "");
  }
  std::string text = std::string("controller sata0 ahci") + (emulator ? " backend=qemu" : "") +
                     "\ndrive sata0 port=0 image=d0.img size=1G" + faults +
                     "\ndrive sata0 port=1 image=d1.img size=1G\nnv_dir nv\n";
  host::Computer pc(Settings(text, dir), driver);
  EXPECT_TRUE(pc.Boot(&error)) << error;
  if (!pc.running()) return run;
  if (!emulator) {
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
    auto disk = hba == nullptr ? nullptr : std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(0));
    EXPECT_NE(disk, nullptr);
    if (disk == nullptr) return run;
    if (failure == Failure::kMedium) disk->faults().AddMedium({bad, 1, true, 0});
    if (failure == Failure::kPersistent)
      disk->faults().AddCommand({1, sim::FaultAction::kFail, 0, true});
    if (failure == Failure::kTransient)
      disk->faults().AddCommand({1, sim::FaultAction::kFail, 0, false});
  }
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  EXPECT_EQ(disks.size(), 1u) << "the mirror alone";
  if (disks.size() != 1) return run;
  host::Unit& unit = *disks[0];
  EXPECT_EQ(unit.info().blocks, mirror.capacity);
  run.first_data.assign(size_t{kSpan} * 512, 0);
  run.first = unit.Read(first, kSpan, run.first_data.data());
  // A repair lands on the first member once the drive caches are flushed.
  EXPECT_TRUE(unit.Flush().ok());
  pc.RunFor(emulator ? 100'000'000ull : 2'000'000'000ull);  // the emulator runs on the wall clock
  run.second_data.assign(size_t{kSpan} * 512, 0);
  run.second = unit.Read(first, kSpan, run.second_data.data());
  run.bad_on_image = OnImage(image(0), bad, 1);
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
  return run;
}

TEST_P(QemuStackBackends, AMediumErrorIsReadFromTheOtherCopyAndRepaired) {
  MirrorOutcome run = MirrorRun(dir_.path(), GetParam(), Failure::kMedium, image_);
  ASSERT_TRUE(run.first.ok()) << "SRB status " << int(run.first.srb_status);
  EXPECT_EQ(run.ref.FirstMismatch(kBadLba - kSpan / 2, kSpan, run.first_data), -1);
  EXPECT_EQ(run.bad_on_image, run.ref.Expected(kBadLba, 1)) << "the bad sector was rewritten";
  ASSERT_TRUE(run.second.ok()) << "SRB status " << int(run.second.srb_status);
  EXPECT_EQ(run.ref.FirstMismatch(kBadLba - kSpan / 2, kSpan, run.second_data), -1);
}

// The emulator's drive fails the first read of the sector through its block layer (the
// settings file's read_errors=, errors_once=on); the emulator's HBA reports ABRT, the driver
// sends the command again, and the mirror reads whole with both members kept.
TEST_F(QemuStack, AnEmulatorReadErrorThatPassesIsRetried) {
  MirrorOutcome run = MirrorRun(dir_.path(), Backend::kQemu, Failure::kTransient, image_);
  ASSERT_TRUE(run.first.ok()) << "SRB status " << int(run.first.srb_status);
  EXPECT_EQ(run.ref.FirstMismatch(kBadLba - kSpan / 2, kSpan, run.first_data), -1);
  ASSERT_TRUE(run.second.ok()) << "SRB status " << int(run.second.srb_status);
  EXPECT_EQ(run.ref.FirstMismatch(kBadLba - kSpan / 2, kSpan, run.second_data), -1);
}

// A member that fails every access (our drive: every command from the first on; the
// emulator's: every read and write of the sector, which its HBA reports as ABRT, so that the
// repair's write-back fails too): the mirror serves the range from its other copy, both times.
TEST_P(QemuStackBackends, AMemberThatFailsEveryReadLeavesTheMirrorReadable) {
  MirrorOutcome run = MirrorRun(dir_.path(), GetParam(), Failure::kPersistent, image_);
  ASSERT_TRUE(run.first.ok()) << "SRB status " << int(run.first.srb_status);
  EXPECT_EQ(run.ref.FirstMismatch(kBadLba - kSpan / 2, kSpan, run.first_data), -1);
  ASSERT_TRUE(run.second.ok()) << "SRB status " << int(run.second.srb_status);
  EXPECT_EQ(run.ref.FirstMismatch(kBadLba - kSpan / 2, kSpan, run.second_data), -1);
}

// Two NVMe controllers through the miniport's NVMe adapters, and the global adapter, an AHCI
// controller with one plain disk: all three ours, or all three the emulator's. A RAID1 over the
// namespaces (one each: the driver presents a controller's first namespace only) takes writes,
// chosen ones and random ones, that read back and land on both namespace images; the plain
// disk takes writes that land on its image. With `medium`, a
// block of the first namespace cannot be read (Unrecovered Read Error; on the emulator from
// read_errors= in the settings file): the mirror must read it from the other copy and write it
// back over the bad block.
void NvmeMirrorRun(const std::string& dir, Backend backend, bool medium,
                   const std::shared_ptr<host::FileDriverImage>& driver) {
  const bool emulator = backend == Backend::kQemu;
  const std::string n0 = dir + "/n0.img", n1 = dir + "/n1.img";
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages({{n0, 512, 1ull << 30}, {n1, 512, 1ull << 30}},
                               {{Level::Raid1, {0, 1}}}, &layouts, &error))
      << error;
  const ArrayLayout& mirror = layouts.at(0);
  const uint64_t bad = mirror.data_start + kBadLba;
  const uint64_t first = kBadLba - kSpan / 2;
  Reference ref(512);
  std::vector<uint8_t> data = Stamp(first, kSpan, 512, 9);
  ref.Write(first, kSpan, data.data());
  PutOnImage(n0, mirror.data_start + first, data);
  PutOnImage(n1, mirror.data_start + first, data);
  if (medium) PutOnImage(n0, bad, std::vector<uint8_t>(512, 0xEE));
  const std::string backend_setting = emulator ? " backend=qemu" : "";
  const std::string text = "controller sata0 ahci" +
                           std::string(emulator ? " backend=qemu" : " ports=1") +
                           "\ndrive sata0 port=0 image=d0.img size=64M\n"
                           "controller nvme0 nvme" +
                           backend_setting + "\ndrive nvme0 image=n0.img size=1G" +
                           (emulator && medium ? " read_errors=" + std::to_string(bad) : "") +
                           "\ncontroller nvme1 nvme" + backend_setting +
                           "\ndrive nvme1 image=n1.img size=1G\nnv_dir nv\n";
  host::Computer pc(Settings(text, dir), driver);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  if (!emulator && medium) {
    auto nvme = std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme0"));
    ASSERT_NE(nvme, nullptr);
    nvme->namespace_faults(1).AddMedium({bad, 1, true, 0});
  }
  std::shared_ptr<host::Unit> unit, plain;
  for (const auto& disk : Disks(pc)) {
    if (disk->info().blocks == mirror.capacity) unit = disk;
    if (disk->info().blocks == (64u << 20) / 512) plain = disk;
  }
  ASSERT_NE(unit, nullptr) << "the mirror of the two namespaces";
  ASSERT_NE(plain, nullptr) << "the AHCI controller's plain disk";

  // Successive mirror reads start on successive copies: of two reads, one meets the bad block.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> back(size_t{kSpan} * 512);
    host::ScsiResult r = unit->Read(first, kSpan, back.data());
    ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status) << " pass " << pass;
    EXPECT_EQ(ref.FirstMismatch(first, kSpan, back), -1) << pass;
  }
  std::vector<std::pair<uint64_t, uint32_t>> writes = {{0, 8}, {777, 64}, {mirror.capacity - 8, 8}};
  uint32_t round = 20;
  for (const auto& [lba, count] : writes) {
    std::vector<uint8_t> stamp = Stamp(lba, count, 512, ++round);
    ASSERT_TRUE(unit->Write(lba, count, stamp.data()).ok()) << lba;
    ref.Write(lba, count, stamp.data());
  }
  std::mt19937_64 rng(26);
  for (uint32_t w = 0; w < 16; ++w) {
    const uint32_t count = 1 + static_cast<uint32_t>(rng() % 256);
    const uint64_t lba = rng() % (mirror.capacity - count);
    std::vector<uint8_t> stamp = Stamp(lba, count, 512, ++round);
    ASSERT_TRUE(unit->Write(lba, count, stamp.data()).ok()) << lba;
    ref.Write(lba, count, stamp.data());
    writes.push_back({lba, count});
  }
  const std::vector<uint8_t> on_plain = Stamp(100, 16, 512, 3);
  ASSERT_TRUE(plain->Write(100, 16, on_plain.data()).ok());
  ASSERT_TRUE(unit->Flush().ok());
  ASSERT_TRUE(plain->Flush().ok());
  pc.RunFor(100'000'000);  // the emulator runs on the wall clock
  if (medium) {
    EXPECT_EQ(OnImage(n0, bad, 1), ref.Expected(kBadLba, 1)) << "the bad block was rewritten";
  }
  for (const auto& [lba, count] : writes) {
    std::vector<uint8_t> got(size_t{count} * 512);
    ASSERT_TRUE(unit->Read(lba, count, got.data()).ok()) << lba;
    EXPECT_EQ(ref.FirstMismatch(lba, count, got), -1) << lba;
    EXPECT_EQ(OnImage(n0, mirror.data_start + lba, count), ref.Expected(lba, count)) << lba;
    EXPECT_EQ(OnImage(n1, mirror.data_start + lba, count), ref.Expected(lba, count)) << lba;
  }
  std::vector<uint8_t> got(on_plain.size());
  ASSERT_TRUE(plain->Read(100, 16, got.data()).ok());
  EXPECT_EQ(got, on_plain);
  EXPECT_EQ(OnImage(dir + "/d0.img", 100, 16), on_plain) << "a plain disk maps one to one";
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

TEST_P(QemuStackBackends, AnNvmeMirrorKeepsWhatIsWrittenOnBothNamespaces) {
  NvmeMirrorRun(dir_.path(), GetParam(), false, image_);
}

TEST_P(QemuStackBackends, AnNvmeMirrorRepairsAMediumError) {
  NvmeMirrorRun(dir_.path(), GetParam(), true, image_);
}

// A mirror over two AHCI controllers: ours holds the first member (and the driver's core),
// the second is the emulator's or ours. The second controller goes while writes are in flight
// (the emulator's own unplug; on ours, a surprise removal): each request completes once, the
// mirror is degraded and goes on with its first member, and every write it acknowledged reads
// back and is on that member's image.
TEST_P(QemuStackBackends, AnAhciControllerRemovedUnderWritesLeavesItsMirrorDegraded) {
  const bool emulator = GetParam() == Backend::kQemu;
  const std::string d0 = dir_.path() + "/d0.img", d1 = dir_.path() + "/d1.img";
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages({{d0, 512, 1ull << 30}, {d1, 512, 1ull << 30}},
                               {{Level::Raid1, {0, 1}}}, &layouts, &error))
      << error;
  const ArrayLayout& mirror = layouts.at(0);
  const std::string text = std::string("controller sata0 ahci ports=1\n") +
                           "drive sata0 port=0 image=d0.img size=1G\n" + "controller sata1 ahci" +
                           (emulator ? " backend=qemu" : "") +
                           "\ndrive sata1 port=0 image=d1.img size=1G\nnv_dir nv\n";
  host::Computer pc(Settings(text, dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit;
  for (const auto& disk : Disks(pc))
    if (disk->info().blocks == mirror.capacity) unit = disk;
  ASSERT_NE(unit, nullptr) << "the mirror over the two controllers";
  host::MgmtClient client(pc);
  ASSERT_TRUE(client.Open(&error)) << error;
  auto state = [&] {
    host::MgmtConfig config;
    std::string why;
    EXPECT_TRUE(client.ReadConfig(&config, &why)) << why;
    for (const host::MgmtArray& a : config.arrays)
      if (a.sectors == mirror.capacity) return a.StateName();
    return std::string("no such array");
  };
  EXPECT_EQ(state(), "normal");

  Reference ref(512);
  constexpr uint32_t kWrites = 24, kBlocks = 64;
  std::vector<std::vector<uint8_t>> data(kWrites);
  std::vector<int> completions(kWrites, 0);
  std::vector<uint8_t> status(kWrites, 0);
  for (uint32_t i = 0; i < kWrites; ++i) {
    const uint64_t lba = 8192 + i * 256;
    data[i] = Stamp(lba, kBlocks, 512, 5);
    host::Request request;
    request.cdb = {0x2A, 0, 0, 0, 0, 0, 0, 0, kBlocks, 0};
    for (int b = 0; b < 4; ++b) request.cdb[2 + b] = static_cast<uint8_t>(lba >> (24 - 8 * b));
    request.flags = SRB_FLAGS_DATA_OUT;
    request.data = data[i].data();
    request.length = kBlocks * 512;
    request.done = [&, i](const host::ScsiResult& r) {
      status[i] = r.srb_status;
      completions[i]++;
    };
    unit->Submit(std::move(request));
    if (i == kWrites / 2) {
      // On ours, some of the writes reach the drive first. The emulator (7.2) has been seen
      // to die when its AHCI controller is unplugged with commands in flight: there the
      // writes are still on their way down when it goes.
      if (!emulator) pc.RunFor(200'000);
      if (emulator) {
        auto q = std::dynamic_pointer_cast<sim::QemuFunction>(pc.Device("sata1"));
        ASSERT_NE(q, nullptr);
        ASSERT_TRUE(q->HotRemove(&error)) << error;
      } else {
        pc.Device("sata1")->SurpriseRemove();
      }
    }
  }
  ASSERT_TRUE(
      pc.RunUntil([&] { return std::count(completions.begin(), completions.end(), 0) == 0; },
                  60ull * 1000 * 1000 * 1000))
      << std::count(completions.begin(), completions.end(), 0) << " writes never completed";
  pc.RunFor(emulator ? 100'000'000ull : 5'000'000'000ull);
  // What a failed write left is undefined; what an acknowledged one wrote must be there.
  std::vector<std::pair<uint64_t, uint32_t>> ranges;
  for (uint32_t i = 0; i < kWrites; ++i) {
    EXPECT_EQ(completions[i], 1) << "write " << i;
    if (SRB_STATUS(status[i]) != SRB_STATUS_SUCCESS) continue;
    ref.Write(8192 + i * 256, kBlocks, data[i].data());
    ranges.push_back({8192 + i * 256, kBlocks});
  }
  EXPECT_EQ(state(), "degraded");

  // The mirror goes on with its first member.
  const std::pair<uint64_t, uint32_t> more[] = {
      {0, 8}, {8192 + 100, 300}, {mirror.capacity - 8, 8}};
  for (const auto& [lba, count] : more) {
    std::vector<uint8_t> stamp = Stamp(lba, count, 512, 6);
    ASSERT_TRUE(unit->Write(lba, count, stamp.data()).ok()) << lba;
    ref.Write(lba, count, stamp.data());
  }
  ASSERT_TRUE(unit->Flush().ok());
  ranges.insert(ranges.end(), std::begin(more), std::end(more));
  for (const auto& [lba, count] : ranges) {
    std::vector<uint8_t> got(size_t{count} * 512);
    ASSERT_TRUE(unit->Read(lba, count, got.data()).ok()) << lba;
    EXPECT_EQ(ref.FirstMismatch(lba, count, got), -1) << lba;
    EXPECT_EQ(OnImage(d0, mirror.data_start + lba, count), ref.Expected(lba, count)) << lba;
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

INSTANTIATE_TEST_SUITE_P(Both, QemuStackBackends,
                         ::testing::Values(Backend::kModel, Backend::kQemu), [](const auto& info) {
                           return std::string(info.param == Backend::kModel ? "Model" : "Qemu");
                         });

}  // namespace
}  // namespace kxsys
