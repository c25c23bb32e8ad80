// The write hole of a mirror: the power fails while writes are in flight that have reached one
// copy and not the other (the second drive holds them: its commands hang). The copies then
// disagree over those ranges. The machine's memory is battery-backed, so the write-hole log
// survives; at the next boot the replay rewrites every logged range and the copies agree
// again, compared on the disk images themselves. Every write acknowledged before the crash
// reads back.
#include <gtest/gtest.h>

#include <cstdio>

#include "array_writer.h"
#include "driver_image.h"
#include "sim/ahci_hba.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr uint32_t kBlock = 512;

std::string MachineText() {
  return "controller sata0 ahci ports=2\n"
         "drive sata0 port=0 image=d0.img size=1G\n"
         "drive sata0 port=1 image=d1.img size=1G\n"
         "nv_dir nv\n"
         "option nv_uncached_extension on\n";
}

class WriteHole : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks = {{Image(0), kBlock, kDiskBytes}, {Image(1), kBlock, kDiskBytes}};
    std::vector<ImageArray> arrays = {{Level::Raid1, {0, 1}, 0x40000, 0}};
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
  }
  std::string Image(int i) const { return dir_.path() + "/d" + std::to_string(i) + ".img"; }

  // Logical ranges on which the two copies differ, sector by sector.
  std::vector<uint64_t> Differing(uint64_t lba, uint32_t count) {
    const uint64_t start = layouts_[0].data_start;
    const size_t bytes = size_t{count} * kBlock;
    const std::vector<uint8_t> a = ReadFileAt(Image(0), (start + lba) * kBlock, bytes);
    const std::vector<uint8_t> b = ReadFileAt(Image(1), (start + lba) * kBlock, bytes);
    std::vector<uint64_t> out;
    for (uint32_t s = 0; s < count; ++s)
      if (std::memcmp(a.data() + s * kBlock, b.data() + s * kBlock, kBlock) != 0)
        out.push_back(lba + s);
    return out;
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_F(WriteHole, ReplayAfterACrashMakesTheMirrorCopiesAgree) {
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::shared_ptr<host::Unit> mirror;
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &mirror));
  host::Unit& unit = *mirror;
  Reference ref(kBlock);
  std::mt19937_64 rng(4121);
  WriteRandom(unit, ref, rng, 24, 1, 4);

  // The second drive stops answering: what it is sent now never completes.
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  ASSERT_NE(hba, nullptr);
  std::shared_ptr<sim::AtaDevice> second = hba->Drive(1);
  std::shared_ptr<sim::AtaDevice> first = hba->Drive(0);
  ASSERT_NE(second, nullptr);
  first->faults().SetPowerLossSurvivors([](uint64_t, uint64_t, uint64_t n) { return n; });
  second->faults().Clear();
  second->faults().AddCommand({1, sim::FaultAction::kHang, 0, true});

  // Writes in flight over ranges the acknowledged data covers in part.
  struct InFlight {
    uint64_t lba;
    uint32_t count;
  };
  const std::vector<InFlight> inFlight = {{100, 8}, {5000, 64}, {70000, 300}, {200001, 3}};
  std::vector<std::vector<uint8_t>> buffers;
  uint32_t finished = 0;
  for (const InFlight& w : inFlight) {
    buffers.push_back(Stamp(w.lba, w.count, kBlock, 2));
    unit.Submit(Write10(w.lba, w.count, kBlock, buffers.back().data(),
                        [&finished](const host::ScsiResult&) { finished += 1; }));
  }
  pc.RunFor(50'000'000ull);
  EXPECT_EQ(finished, 0u) << "a mirror write ends only when both copies have it";
  std::vector<uint64_t> torn;
  for (const InFlight& w : inFlight) {
    const std::vector<uint64_t> d = Differing(w.lba, w.count);
    torn.insert(torn.end(), d.begin(), d.end());
  }
  ASSERT_FALSE(torn.empty()) << "the first copy took the writes, the second did not";
  pc.Crash();
  // With the machine off, the hole is on the images.
  for (const InFlight& w : inFlight) EXPECT_FALSE(Differing(w.lba, w.count).empty()) << w.lba;

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &mirror));
  // The replay ran before the units came: every logged range agrees on both copies, widened
  // to the whole 64 KB rows it touched.
  EXPECT_TRUE(pc.platform().Faults().empty());
  ASSERT_TRUE(pc.Shutdown());
  for (const InFlight& w : inFlight) {
    const uint64_t first_row = w.lba / 128 * 128;
    const uint64_t end = (w.lba + w.count + 127) / 128 * 128;
    EXPECT_TRUE(Differing(first_row, static_cast<uint32_t>(end - first_row)).empty())
        << "copies still differ near " << w.lba;
  }

  // Everything acknowledged before the crash is still there, except where an unacknowledged
  // write over it may have landed (either version is then allowed).
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &mirror));
  for (const auto& [lba, want] : ref.sectors()) {
    bool overwritten = false;
    for (const InFlight& w : inFlight) overwritten |= lba >= w.lba && lba < w.lba + w.count;
    std::vector<uint8_t> got(kBlock);
    ASSERT_TRUE(mirror->Read(lba, 1, got.data()).ok());
    if (overwritten) {
      const std::vector<uint8_t> newer = Stamp(lba, 1, kBlock, 2);
      EXPECT_TRUE(got == want || got == newer) << "sector " << lba;
    } else {
      EXPECT_EQ(got, want) << "sector " << lba;
    }
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  ASSERT_TRUE(pc.Shutdown());
}

}  // namespace
}  // namespace kxsys
