// RAID5 arrays of NVMe namespaces through the whole stack: written onto the namespace images by
// the driver's own configuration writers, presented as units of the global AHCI adapter and
// served by the NVMe fast path. Random writes and reads of every size match a flat reference
// copy; the member images, read back from their files, hold every sector where a parity layout
// model written from the rotation rules puts it, and each row's parity is the XOR of its data.
// Medium errors under reads and under read-modify-writes are repaired from the other members; a
// controller that vanishes under I/O leaves the array serving every acknowledged write, across
// a crash too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>

#include "array_writer.h"
#include "driver_image.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;

// One AHCI disk (the global adapter presents the units) and seven NVMe controllers of one
// namespace each: a RAID5 of four 512-byte namespaces and one of three 4096-byte namespaces.
std::string MachineText() {
  std::string text =
      "controller sata0 ahci ports=1\n"
      "drive sata0 port=0 image=d0.img size=64M\n";
  for (int i = 0; i < 7; ++i) {
    const std::string n = std::to_string(i);
    text += "controller nvme" + n + " nvme\ndrive nvme" + n + " image=n" + n + ".img size=1G" +
            (i >= 4 ? " sector=4096" : "") + "\n";
  }
  return text + "nv_dir nv\n";
}

struct ArrayCase {
  const char* name;
  std::vector<uint32_t> disks;  // into Images(): d0, n0..n6
  uint64_t member_sectors;
};

const std::vector<ArrayCase>& Cases() {
  static const std::vector<ArrayCase> cases = {
      {"RAID5 of four 512-byte namespaces", {1, 2, 3, 4}, 0x10000},
      {"RAID5 of three 4096-byte namespaces", {5, 6, 7}, 0x2000},
  };
  return cases;
}

// Where logical sector `lba` of a one-span RAID5 lies: 64 KB units, the parity of row r on
// member r mod N, the data units of the row on the other members in order.
struct Place {
  uint32_t column;
  uint64_t member_sector;  // from the member's first data sector
};

Place ModelPlace(uint32_t members, uint64_t unit, uint64_t lba) {
  const uint64_t row = lba / ((members - 1) * unit);
  const uint64_t in_row = lba % ((members - 1) * unit);
  const uint32_t c = static_cast<uint32_t>(in_row / unit);
  const uint32_t parity = static_cast<uint32_t>(row % members);
  return {c < parity ? c : c + 1, row * unit + in_row % unit};
}

class NvmeRaid5 : public ::testing::Test {
 protected:
  std::vector<ImageDisk> Images() const {
    std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", 512u, 64ull << 20}};
    for (int i = 0; i < 7; ++i)
      disks.push_back(
          {dir_.path() + "/n" + std::to_string(i) + ".img", i >= 4 ? 4096u : 512u, 1ull << 30});
    return disks;
  }

  void WriteArrays() {
    std::vector<ImageArray> arrays;
    for (const ArrayCase& c : Cases()) arrays.push_back({Level::Raid5, c.disks, c.member_sectors});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(Images(), arrays, &layouts_, &error)) << error;
    ASSERT_EQ(layouts_.size(), Cases().size());
    for (size_t c = 0; c < Cases().size(); ++c) {
      ASSERT_EQ(layouts_[c].members, Cases()[c].disks.size());
      ASSERT_EQ(layouts_[c].capacity, (layouts_[c].members - 1) * Cases()[c].member_sectors);
    }
  }

  std::string MemberImage(size_t array, uint32_t column) const {
    return Images()[Cases()[array].disks[column]].path;
  }

  std::shared_ptr<sim::NvmeController> Controller(host::Computer& pc, size_t array,
                                                  uint32_t column) {
    const uint32_t n = Cases()[array].disks[column] - 1;
    return std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme" + std::to_string(n)));
  }

  // Every sector the reference holds, read back in runs (and one sector never written).
  void ExpectAll(host::Unit& unit, const Reference& ref) { ExpectReadsBack(unit, ref, true); }

  // The member images against the layout model, in every row the reference touches: each data
  // sector where the model puts it, and the XOR across the members zero. With `missing` set,
  // that member's image is stale: its data sectors are rebuilt from the others instead.
  void ExpectMembers(size_t array, const Reference& ref, int missing = -1) {
    const ArrayLayout& layout = layouts_[array];
    const uint32_t n = layout.members;
    const uint32_t block = ref.block_size();
    const uint64_t unit = layout.stripe_sectors;
    ASSERT_NE(unit, 0u);
    std::vector<FILE*> files;
    for (uint32_t c = 0; c < n; ++c) {
      files.push_back(std::fopen(MemberImage(array, c).c_str(), "rb"));
      ASSERT_NE(files.back(), nullptr) << MemberImage(array, c);
    }
    std::set<uint64_t> rows;
    for (const auto& [lba, data] : ref.sectors()) rows.insert(lba / ((n - 1) * unit));
    const size_t row_bytes = static_cast<size_t>(unit) * block;
    std::vector<std::vector<uint8_t>> image(n, std::vector<uint8_t>(row_bytes));
    for (uint64_t row : rows) {
      for (uint32_t c = 0; c < n; ++c) {
        const uint64_t at = (layout.data_start + row * unit) * block;
        ASSERT_EQ(std::fseek(files[c], static_cast<long>(at), SEEK_SET), 0);
        ASSERT_EQ(std::fread(image[c].data(), 1, row_bytes, files[c]), row_bytes);
      }
      if (missing >= 0) {
        std::vector<uint8_t>& rebuilt = image[static_cast<uint32_t>(missing)];
        std::fill(rebuilt.begin(), rebuilt.end(), 0);
        for (uint32_t c = 0; c < n; ++c)
          if (c != static_cast<uint32_t>(missing))
            for (size_t b = 0; b < row_bytes; ++b) rebuilt[b] ^= image[c][b];
      } else {
        for (size_t b = 0; b < row_bytes; ++b) {
          uint8_t x = 0;
          for (uint32_t c = 0; c < n; ++c) x ^= image[c][b];
          ASSERT_EQ(x, 0) << "parity of row " << row << " at byte " << b;
        }
      }
      for (uint64_t s = 0; s < (n - 1) * unit; ++s) {
        const uint64_t lba = row * (n - 1) * unit + s;
        const Place p = ModelPlace(n, unit, lba);
        const uint8_t* at = image[p.column].data() + (p.member_sector - row * unit) * block;
        const std::vector<uint8_t> got(at, at + block);
        ASSERT_EQ(ref.FirstMismatch(lba, 1, got), -1)
            << "logical " << lba << " on member " << p.column;
      }
    }
    for (FILE* f : files) std::fclose(f);
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::vector<Reference> refs_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

// Full stripes, partial stripes, single sectors and stripe-crossing writes: every read matches
// the reference before and after a crash, and the members hold data and parity where the model
// says.
TEST_F(NvmeRaid5, RandomWritesKeepDataAndParityWhereTheModelPutsThem) {
  WriteArrays();
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
  std::vector<Reference> refs;
  std::mt19937_64 rng(5);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ASSERT_NE(units[c], nullptr) << "no unit of " << layouts_[c].capacity << " blocks";
    refs.emplace_back(units[c]->info().block_size);
    WriteRandom(*units[c], refs[c], rng, 80, 1, 4);
    ExpectAll(*units[c], refs[c]);
    ASSERT_TRUE(units[c]->Flush().ok());
    WriteRandom(*units[c], refs[c], rng, 20, 2, 4);
    ASSERT_TRUE(units[c]->Flush().ok());
  }
  // Parity went through the vector kernels, each inside a save of the extended state that was
  // restored as Windows demands (a save left open, or taken too high, is a fault).
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_GT(pc.platform().ExtendedStatePairs(), 0u);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ExpectMembers(c, refs[c]);
  }

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts_);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(std::string(Cases()[c].name) + " after the crash");
    ASSERT_NE(units[c], nullptr);
    ExpectAll(*units[c], refs[c]);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// A medium error on one member: a read over it returns the data rebuilt from the others and
// writes it back over the bad sectors; a partial-stripe write of the bad unit and a
// read-modify-write across it rebuild the unit and write it back with the new data and parity.
// The drive's fault is healed, the array stays whole, and the parity still agrees.
TEST_F(NvmeRaid5, MediumErrorsAreRepairedFromTheOtherMembers) {
  WriteArrays();
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
  enum class By { kRead, kPartialWrite, kWriteAcross };
  struct FaultCase {
    const char* name;
    By by;
    uint64_t row;     // row of the array
    uint32_t data;    // data unit of the row holding the bad sectors
    uint32_t offset;  // first bad sector inside the unit (from its end with at_end)
    uint32_t count;
    bool at_end;
    int32_t parity_bad = -1;  // a bad sector of the row's parity member too (inside the unit)
  };
  const FaultCase faults[] = {
      {"one bad sector under a read", By::kRead, 3, 1, 5, 1, false},
      {"a bad run at the start of a unit under a read", By::kRead, 6, 0, 0, 9, false},
      {"a bad sector under a partial-stripe write of its unit", By::kPartialWrite, 9, 1, 4, 1,
       false},
      {"bad sectors at the end of a unit under a read-modify-write", By::kWriteAcross, 12, 0, 2, 2,
       true},
      // No whole unit can be rebuilt: the stripe is repaired sector by sector.
      {"two members bad at different sectors under a read", By::kRead, 15, 0, 2, 2, false, 1},
  };
  std::mt19937_64 rng(11);
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ASSERT_NE(units[c], nullptr);
    host::Unit& unit = *units[c];
    const uint32_t n = layouts_[c].members;
    const uint64_t u = layouts_[c].stripe_sectors;
    const uint32_t block = unit.info().block_size;
    Reference ref(block);
    // Every row the cases touch holds data first.
    for (const FaultCase& f : faults) {
      const uint64_t lba = f.row * (n - 1) * u;
      std::vector<uint8_t> data = Stamp(lba, static_cast<uint32_t>((n - 1) * u), block, 1);
      ASSERT_TRUE(unit.Write(lba, static_cast<uint32_t>((n - 1) * u), data.data()).ok());
      ref.Write(lba, static_cast<uint32_t>((n - 1) * u), data.data());
    }
    for (const FaultCase& f : faults) {
      SCOPED_TRACE(f.name);
      const uint32_t offset = f.at_end ? static_cast<uint32_t>(u) - f.offset : f.offset;
      const uint64_t unit_start = f.row * (n - 1) * u + f.data * u;
      const uint64_t bad = unit_start + offset;
      const Place p = ModelPlace(n, u, bad);
      sim::FaultPlan& plan = Controller(pc, c, p.column)->namespace_faults(1);
      const uint64_t member_lba = layouts_[c].data_start + p.member_sector;
      plan.AddMedium({member_lba, f.count, true, 0});
      sim::FaultPlan* parity_plan = nullptr;
      const uint64_t parity_lba = layouts_[c].data_start + f.row * u + f.parity_bad;
      if (f.parity_bad >= 0) {
        parity_plan = &Controller(pc, c, static_cast<uint32_t>(f.row % n))->namespace_faults(1);
        parity_plan->AddMedium({parity_lba, 1, true, 0});
      }
      if (f.by == By::kRead) {
        std::vector<uint8_t> got(static_cast<size_t>(f.count) * block);
        host::ScsiResult r = unit.Read(bad, f.count, got.data());
        ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
        EXPECT_EQ(ref.FirstMismatch(bad, f.count, got), -1);
      } else {
        // Inside the unit: the bad sectors and one more. Across: the last 4 sectors of the bad
        // unit and the first 4 of the next.
        const uint64_t lba = f.by == By::kPartialWrite ? bad : unit_start + u - 4;
        const uint32_t count = f.by == By::kPartialWrite ? f.count + 1 : 8;
        std::vector<uint8_t> data = Stamp(lba, count, block, 2);
        host::ScsiResult r = unit.Write(lba, count, data.data());
        ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
        ref.Write(lba, count, data.data());
      }
      EXPECT_FALSE(plan.CheckRange(member_lba, f.count, false).has_value())
          << "the bad sectors were not written back";
      plan.Clear();
      if (parity_plan != nullptr) {
        EXPECT_FALSE(parity_plan->CheckRange(parity_lba, 1, false).has_value())
            << "the bad parity sector was not written back";
        parity_plan->Clear();
      }
    }
    WriteRandom(unit, ref, rng, 20, 3, 4);
    ExpectAll(unit, ref);
    ASSERT_TRUE(unit.Flush().ok());
    refs_.push_back(std::move(ref));
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
  for (size_t c = 0; c < Cases().size(); ++c) {
    SCOPED_TRACE(Cases()[c].name);
    ExpectMembers(c, refs_[c]);
  }
}

// A member's controller vanishes (registers and configuration space all ones) while writes of
// every shape are in flight: each completes once and successfully, since one member is carried
// by the parity; the array goes on degraded with reads and writes, and every acknowledged write
// reads back before and after a crash. The surviving members hold the data, and the missing
// member's data is their XOR.
TEST_F(NvmeRaid5, AMemberLostUnderIoLosesNoAcknowledgedWrite) {
  WriteArrays();
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  Reference ref(512);
  std::mt19937_64 rng(31);
  WriteRandom(*unit, ref, rng, 30, 1, 4);

  constexpr uint32_t kWrites = 48;
  const uint32_t counts[] = {1, 8, 64, 128, 200, 384, 512};
  std::vector<std::vector<uint8_t>> data(kWrites);
  std::vector<uint64_t> lbas(kWrites);
  std::vector<uint32_t> sizes(kWrites);
  std::vector<std::atomic<int>> completions(kWrites);
  std::vector<uint8_t> status(kWrites, 0);
  for (uint32_t i = 0; i < kWrites; ++i) {
    // Each in a range of its own, so that every outcome can be checked.
    lbas[i] = 16384 + i * 1024 + (i % 3) * 37;
    sizes[i] = counts[i % 7];
    data[i] = Stamp(lbas[i], sizes[i], 512, 5);
    unit->Submit(Write10(lbas[i], sizes[i], 512, data[i].data(), [&, i](const host::ScsiResult& r) {
      status[i] = r.srb_status;
      completions[i]++;
    }));
    if (i == kWrites / 2) Controller(pc, 0, 2)->SurpriseRemove();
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
    EXPECT_EQ(SRB_STATUS(status[i]), SRB_STATUS_SUCCESS) << "write " << i;
    if (SRB_STATUS(status[i]) == SRB_STATUS_SUCCESS) ref.Write(lbas[i], sizes[i], data[i].data());
  }
  // Degraded: reads rebuild the lost member's units, writes go on over the others. Reads across
  // units of one stripe read the stripe once and rebuild the lost unit from it.
  ExpectAll(*unit, ref);
  for (int i = 0; i < 60; ++i) {
    const uint64_t lba = 16384 + rng() % (kWrites * 1024);
    const uint32_t count = 2 + static_cast<uint32_t>(rng() % 400);
    std::vector<uint8_t> got(static_cast<size_t>(count) * 512);
    host::ScsiResult r = unit->Read(lba, count, got.data());
    ASSERT_TRUE(r.ok()) << "read " << lba << "+" << count << ": SRB status " << int(r.srb_status);
    ASSERT_EQ(ref.FirstMismatch(lba, count, got), -1) << "read " << lba << "+" << count;
  }
  WriteRandom(*unit, ref, rng, 40, 6, 4);
  ExpectAll(*unit, ref);
  ASSERT_TRUE(unit->Flush().ok());
  pc.Crash();
  ExpectMembers(0, ref, 2);

  ASSERT_TRUE(pc.Boot(&error)) << error;
  unit = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(unit, nullptr);
  ExpectAll(*unit, ref);
  pc.Crash();
}

}  // namespace
}  // namespace kxsys
