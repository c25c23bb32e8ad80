// The NVMe fast path through the miniport on several processors at once: real threads, one
// per simulated processor, HwBuildIo called concurrently, completions on the processors the
// controllers' messages reach. Several issuers write and read their own regions of an NVMe
// RAID0 and an NVMe RAID1 at the same time; every read matches a flat reference copy, and
// after an orderly shutdown a fresh boot reads all of it back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "array_writer.h"
#include "system_rig.h"

namespace kxsys {
namespace {

std::string MachineText(bool multiprocessor) {
  std::string text = multiprocessor ? "processors 4\nmultiprocessor on\n" : "";
  text += "controller sata0 ahci ports=1\ndrive sata0 port=0 image=d0.img size=64M\n";
  for (int i = 0; i < 4; ++i)
    text += "controller nvme" + std::to_string(i) + " nvme\ndrive nvme" + std::to_string(i) +
            " image=n" + std::to_string(i) + ".img size=1G\n";
  return text + "nv_dir nv\n";
}

TEST(NvmeMultiProcessor, ConcurrentIssuersOnSeveralUnitsReadWhatTheyWrote) {
  ScratchDir dir;
  std::vector<ImageDisk> disks = {{dir.path() + "/d0.img", 512u, 64ull << 20}};
  for (int i = 0; i < 4; ++i)
    disks.push_back({dir.path() + "/n" + std::to_string(i) + ".img", 512u, 1ull << 30});
  const std::vector<ImageArray> arrays = {{Level::Raid0, {1, 2}, 0x40000},
                                          {Level::Raid1, {3, 4}, 0x48000}};
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts, &error)) << error;
  auto image = std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);

  constexpr int kIssuers = 6;
  constexpr uint64_t kRegion = 0x8000;  // sectors of each issuer's own region
  std::vector<Reference> refs(kIssuers, Reference(512));
  {
    host::Computer pc(Settings(MachineText(true), dir.path()), image);
    ASSERT_TRUE(pc.Boot(&error)) << error;
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
    ASSERT_NE(units[0], nullptr);
    ASSERT_NE(units[1], nullptr);
    std::vector<std::thread> issuers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kIssuers; ++t) {
      issuers.emplace_back([&, t] {
        host::Unit& unit = *units[t % 2];
        const uint64_t base = 0x1000 + (t / 2) * kRegion;
        std::mt19937_64 rng(100 + t);
        for (int round = 0; round < 40 && failures.load() == 0; ++round) {
          const uint32_t count = 1 + static_cast<uint32_t>(rng() % (round % 5 == 0 ? 300 : 40));
          const uint64_t lba = base + rng() % (kRegion - count);
          std::vector<uint8_t> data = Stamp(lba, count, 512, static_cast<uint32_t>(round));
          host::ScsiResult w = unit.Write(lba, count, data.data());
          if (!w.ok()) {
            ADD_FAILURE() << "issuer " << t << " write " << lba << "+" << count << ": "
                          << int(w.srb_status);
            ++failures;
            return;
          }
          refs[t].Write(lba, count, data.data());
          // Read back a stretch around it, written earlier or not.
          const uint32_t span = std::min<uint32_t>(count + 16, 256);
          const uint64_t from = std::max<uint64_t>(base, lba > 8 ? lba - 8 : 0);
          std::vector<uint8_t> got(static_cast<size_t>(span) * 512);
          host::ScsiResult r = unit.Read(from, span, got.data());
          if (!r.ok() || refs[t].FirstMismatch(from, span, got) != -1) {
            ADD_FAILURE() << "issuer " << t << " read " << from << "+" << span << ": "
                          << int(r.srb_status) << " mismatch at "
                          << refs[t].FirstMismatch(from, span, got);
            ++failures;
            return;
          }
        }
      });
    }
    for (auto& t : issuers) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
    EXPECT_TRUE(pc.Shutdown());
  }

  // A fresh boot on one processor reads every issuer's data back.
  host::Computer pc(Settings(MachineText(false), dir.path()), image);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  for (int t = 0; t < kIssuers; ++t) {
    SCOPED_TRACE(t);
    ASSERT_NE(units[t % 2], nullptr);
    std::vector<uint64_t> lbas;
    for (const auto& [lba, bytes] : refs[t].sectors()) lbas.push_back(lba);
    for (size_t i = 0; i < lbas.size();) {
      size_t j = i + 1;
      while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 256) ++j;
      const uint32_t count = static_cast<uint32_t>(j - i);
      std::vector<uint8_t> got(static_cast<size_t>(count) * 512);
      ASSERT_TRUE(units[t % 2]->Read(lbas[i], count, got.data()).ok());
      ASSERT_EQ(refs[t].FirstMismatch(lbas[i], count, got), -1) << "read " << lbas[i];
      i = j;
    }
  }
  EXPECT_TRUE(pc.Shutdown());
}

}  // namespace
}  // namespace kxsys
