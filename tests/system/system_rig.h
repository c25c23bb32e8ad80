// What the system tests share: a scratch folder, machines from settings text, the units of a
// booted machine, and a flat reference copy of what a unit should hold.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "array_writer.h"
#include "host/computer.h"
#include "host/mgmt_client.h"
#include "scratch_dir.h"

namespace kxsys {

using testrig::ScratchDir;

inline host::MachineSettings Settings(const std::string& text, const std::string& dir) {
  host::MachineSettings settings;
  std::string error;
  EXPECT_TRUE(host::ParseSettings(text, dir, &settings, &error)) << error;
  return settings;
}

// The configuration unit presents itself as a processor device.
constexpr uint8_t kConfigurationUnitType = 0x03;

inline bool HasConfigurationUnit(host::Computer& pc) {
  return pc.port().HasUnitOfType(kConfigurationUnitType);
}

// The disk units once the core is up: until then the adapter answers with placeholder disks;
// the core's units come with the bus change it reports once started, and the configuration
// unit with them.
inline std::vector<std::shared_ptr<host::Unit>> Disks(host::Computer& pc) {
  pc.RunUntil([&] { return !pc.port().Enumerating() && HasConfigurationUnit(pc); },
              60ull * 1000 * 1000 * 1000);
  std::vector<std::shared_ptr<host::Unit>> disks;
  for (const auto& unit : pc.Units())
    if (unit->info().device_type == 0) disks.push_back(unit);
  return disks;
}

// What a unit should hold, sector by sector: what was written last, zero elsewhere (the
// images start sparse).
class Reference {
 public:
  explicit Reference(uint32_t block_size) : block_(block_size) {}
  void Write(uint64_t lba, uint32_t blocks, const uint8_t* data) {
    for (uint32_t i = 0; i < blocks; ++i)
      sectors_[lba + i].assign(data + i * block_, data + (i + 1) * block_);
  }
  std::vector<uint8_t> Expected(uint64_t lba, uint32_t blocks) const {
    std::vector<uint8_t> out(static_cast<size_t>(blocks) * block_, 0);
    for (uint32_t i = 0; i < blocks; ++i) {
      auto it = sectors_.find(lba + i);
      if (it != sectors_.end())
        std::copy(it->second.begin(), it->second.end(), out.begin() + i * block_);
    }
    return out;
  }
  // The first differing sector of a read against the reference, or -1.
  int64_t FirstMismatch(uint64_t lba, uint32_t blocks, const std::vector<uint8_t>& got) const {
    std::vector<uint8_t> want = Expected(lba, blocks);
    for (uint32_t i = 0; i < blocks; ++i)
      if (!std::equal(want.begin() + i * block_, want.begin() + (i + 1) * block_,
                      got.begin() + i * block_))
        return static_cast<int64_t>(lba + i);
    return -1;
  }
  const std::map<uint64_t, std::vector<uint8_t>>& sectors() const { return sectors_; }
  uint32_t block_size() const { return block_; }

 private:
  uint32_t block_;
  std::map<uint64_t, std::vector<uint8_t>> sectors_;
};

// Data that names where it was written and when, so that a misplaced or stale sector shows.
inline std::vector<uint8_t> Stamp(uint64_t lba, uint32_t blocks, uint32_t block, uint32_t round) {
  std::vector<uint8_t> data(static_cast<size_t>(blocks) * block);
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* s = data.data() + static_cast<size_t>(b) * block;
    const uint64_t at = lba + b;
    std::memcpy(s, &at, 8);
    std::memcpy(s + 8, &round, 4);
    for (uint32_t i = 12; i < block; ++i) s[i] = static_cast<uint8_t>(at * 131 + round * 17 + i);
  }
  return data;
}

// The first bytes of a sense buffer in hex, for failure messages.
inline std::string SenseText(const std::vector<uint8_t>& sense) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < sense.size() && i < 18; ++i) {
    std::snprintf(hex, sizeof hex, "%02x ", sense[i]);
    out += hex;
  }
  return out.empty() ? "none" : out;
}

// Reads back every sector the reference holds, in runs of consecutive sectors (256 at most),
// and with `unwritten` one sector never written too (which must read as zeros); a wrong sector
// is named with the sector and round whose stamp it holds.
inline void ExpectReadsBack(host::Unit& unit, const Reference& ref, bool unwritten) {
  const uint32_t block = unit.info().block_size;
  std::vector<uint64_t> lbas;
  for (const auto& [lba, data] : ref.sectors()) lbas.push_back(lba);
  if (unwritten) lbas.push_back(unit.info().blocks / 2 + 3);
  for (size_t i = 0; i < lbas.size();) {
    size_t j = i + 1;
    while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 256) ++j;
    const uint32_t count = static_cast<uint32_t>(j - i);
    std::vector<uint8_t> got(static_cast<size_t>(count) * block);
    host::ScsiResult r = unit.Read(lbas[i], count, got.data());
    ASSERT_TRUE(r.ok()) << "read " << lbas[i] << "+" << count << ": SRB status "
                        << int(r.srb_status) << ", SCSI status " << int(r.scsi_status) << ", sense "
                        << SenseText(r.sense);
    const int64_t bad = ref.FirstMismatch(lbas[i], count, got);
    uint64_t at = 0;
    uint32_t round = 0;
    if (bad >= 0) {
      std::memcpy(&at, got.data() + (bad - lbas[i]) * block, 8);
      std::memcpy(&round, got.data() + (bad - lbas[i]) * block + 8, 4);
    }
    ASSERT_EQ(bad, -1) << "read " << lbas[i] << "+" << count << ": holds sector " << at
                       << " of round " << round;
    i = j;
  }
}

// The unit of each array, found by its capacity (null where none has it).
inline std::vector<std::shared_ptr<host::Unit>> UnitsOfLayouts(
    host::Computer& pc, const std::vector<ArrayLayout>& layouts) {
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  std::vector<std::shared_ptr<host::Unit>> out(layouts.size());
  for (size_t c = 0; c < layouts.size(); ++c)
    for (const auto& unit : disks)
      if (unit->info().blocks == layouts[c].capacity) out[c] = unit;
  return out;
}

// `bytes` of a file (an image) from `offset`; zeros where it could not be read, with a failure.
inline std::vector<uint8_t> ReadFileAt(const std::string& path, uint64_t offset, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return out;
  EXPECT_EQ(::fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
  EXPECT_EQ(std::fread(out.data(), 1, bytes, f), bytes);
  std::fclose(f);
  return out;
}

// A WRITE(10) of `count` blocks of `block` bytes at `lba` from `data`, which must outlive it;
// `done` runs when it ends.
inline host::Request Write10(uint64_t lba, uint32_t count, uint32_t block, uint8_t* data,
                             std::function<void(const host::ScsiResult&)> done) {
  host::Request request;
  request.cdb = {0x2A,         0, uint8_t(lba >> 24),  uint8_t(lba >> 16), uint8_t(lba >> 8),
                 uint8_t(lba), 0, uint8_t(count >> 8), uint8_t(count),     0};
  request.flags = SRB_FLAGS_DATA_OUT;
  request.data = data;
  request.length = count * block;
  request.done = std::move(done);
  return request;
}

// Boots the machine and takes the unit of its first array; a failed boot, or no such unit, fails
// the test (call it under ASSERT_NO_FATAL_FAILURE).
inline void BootFirstUnit(host::Computer& pc, const std::vector<ArrayLayout>& layouts,
                          std::shared_ptr<host::Unit>* unit) {
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  *unit = UnitsOfLayouts(pc, layouts)[0];
  ASSERT_NE(*unit, nullptr);
}

// A LEGACY disk's data extent is the core's choice: its start, read from the configuration.
inline void TakeLegacyDataStart(host::Computer& pc, ArrayLayout* layout) {
  std::string error;
  host::MgmtClient client(pc);
  ASSERT_TRUE(client.Open(&error)) << error;
  host::MgmtConfig config;
  ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
  ASSERT_EQ(config.arrays.size(), 1u);
  ASSERT_EQ(config.arrays[0].members.size(), 1u);
  layout->data_start = config.arrays[0].members[0].start;
}

// `writes` writes of every size up to 600 blocks, at the start, the end, across 64 KB units and
// anywhere, in turn over `patterns` places (those past the first three anywhere); each goes into
// the reference too.
inline void WriteRandom(host::Unit& unit, Reference& ref, std::mt19937_64& rng, uint32_t writes,
                        uint32_t round, uint32_t patterns) {
  const uint64_t blocks = unit.info().blocks;
  const uint32_t block = unit.info().block_size;
  for (uint32_t w = 0; w < writes; ++w) {
    uint32_t count = 1 + static_cast<uint32_t>(rng() % (w % 4 == 0 ? 600 : 64));
    uint64_t lba;
    switch (w % patterns) {
      case 0:
        lba = rng() % 4096;
        break;  // near the start
      case 1:
        lba = blocks - count - rng() % 64;
        break;  // the last sectors
      case 2:
        lba = (rng() % (blocks / 128)) * 128 - count / 2;
        break;  // across a 64 KB unit
      default:
        lba = rng() % (blocks - count);
        break;
    }
    if (lba + count > blocks) lba = blocks - count;
    std::vector<uint8_t> data = Stamp(lba, count, block, round);
    host::ScsiResult r = unit.Write(lba, count, data.data());
    ASSERT_TRUE(r.ok()) << "write " << lba << "+" << count << ": SRB status " << int(r.srb_status);
    ref.Write(lba, count, data.data());
  }
}

// Each array's unit (found by its layout's capacity, of the block size expected) written at
// random and read back, flushed, and written again without a flush; the power lost at once;
// after the next boot everything reads back and more is written; an orderly restart; and after
// the boot that follows everything reads back again. The machine is left running.
inline void ExpectEveryWriteKeptAcrossACrashAndARestart(host::Computer& pc,
                                                        const std::vector<ArrayLayout>& layouts,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<uint32_t>& block_sizes,
                                                        uint32_t patterns, uint64_t seed,
                                                        std::vector<Reference>* refs) {
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  std::mt19937_64 rng(seed);
  refs->clear();
  for (size_t c = 0; c < layouts.size(); ++c) {
    SCOPED_TRACE(names[c]);
    ASSERT_NE(units[c], nullptr) << "no unit of " << layouts[c].capacity << " blocks";
    EXPECT_EQ(units[c]->info().block_size, block_sizes[c]);
    refs->emplace_back(units[c]->info().block_size);
    WriteRandom(*units[c], (*refs)[c], rng, 60, 1, patterns);
    ExpectReadsBack(*units[c], (*refs)[c], true);
    ASSERT_TRUE(units[c]->Flush().ok());
    // Acknowledged, never flushed: still theirs after the crash.
    WriteRandom(*units[c], (*refs)[c], rng, 12, 3, patterns);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts);
  for (size_t c = 0; c < layouts.size(); ++c) {
    SCOPED_TRACE(names[c] + " after the crash");
    ASSERT_NE(units[c], nullptr);
    ExpectReadsBack(*units[c], (*refs)[c], true);
    WriteRandom(*units[c], (*refs)[c], rng, 30, 2, patterns);
  }
  ASSERT_TRUE(pc.Shutdown());

  ASSERT_TRUE(pc.Boot(&error)) << error;
  units = UnitsOfLayouts(pc, layouts);
  for (size_t c = 0; c < layouts.size(); ++c) {
    SCOPED_TRACE(names[c] + " after the restart");
    ASSERT_NE(units[c], nullptr);
    ExpectReadsBack(*units[c], (*refs)[c], true);
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
}

}  // namespace kxsys
