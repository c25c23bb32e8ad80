// The member commands one host request makes, as the simulated drives receive them, and when:
// a RAID5 4 KB read is one member read; a 4 KB read-modify-write is the two reads it needs
// sent together, then the data and parity writes together once both are in; a RAID1 write
// sends both copies together. Each request ends within a few drive latencies of machine time,
// also on an array behind a second AHCI controller whose interrupt line the primary's does not
// share (its completions once waited for the 30 ms housekeeping pass). A mirror's large write
// is one command a copy for each request the host sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "array_writer.h"
#include "driver_image.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint64_t kLatency = 100'000;  // each drive command's own time, ns
constexpr uint8_t kReadQueued = 0x60;
constexpr uint8_t kWriteQueued = 0x61;

struct Seen {
  uint64_t at;
  uint32_t drive;
  uint8_t command;
  uint64_t lba;
  uint32_t sectors;
};

struct MemberCase {
  const char* name;
  Level level;
  uint32_t members;
  bool second_controller;  // the array's drives sit behind a second controller
};

class MemberCommands : public ::testing::TestWithParam<MemberCase> {
 protected:
  void SetUp() override {
    const MemberCase& c = GetParam();
    // The primary controller always has a drive, a LEGACY disk left idle.
    std::string text =
        "controller sata0 ahci ports=" + std::to_string(c.second_controller ? 1 : c.members + 1) +
        "\n";
    if (c.second_controller)
      text += "controller sata1 ahci ports=" + std::to_string(c.members) + "\n";
    std::vector<ImageDisk> disks;
    std::vector<uint32_t> members;
    for (uint32_t d = 0; d <= c.members; ++d) {
      const bool primary = d == 0 || !c.second_controller;
      const uint32_t port = c.second_controller && d != 0 ? d - 1 : d;
      text += "drive sata" + std::string(primary ? "0" : "1") + " port=" + std::to_string(port) +
              " image=d" + std::to_string(d) + ".img size=1G latency=" + std::to_string(kLatency) +
              "\n";
      disks.push_back({dir_.path() + "/d" + std::to_string(d) + ".img", 512, 1ull << 30});
      if (d != 0) members.push_back(d);
      drives_.push_back({primary ? "sata0" : "sata1", port});
    }
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{c.level, members, 0x40000, 0}}, &layouts_, &error))
        << error;
    pc_ = std::make_unique<host::Computer>(Settings(text, dir_.path()), image_);
    ASSERT_NO_FATAL_FAILURE(BootFirstUnit(*pc_, layouts_, &unit_));
    // Past the start-up's own member I/O, and a first write that marks its bitmap region.
    pc_->RunFor(2'000'000'000ull);
    std::vector<uint8_t> data = Stamp(0, 8, 512, 0);
    ASSERT_TRUE(unit_->Write(0, 8, data.data()).ok());
    for (uint32_t d = 1; d < drives_.size(); ++d) {
      std::shared_ptr<sim::SataDisk> drive = Drive(d);
      ASSERT_NE(drive, nullptr);
      drive->SetCommandObserver([this, d](const sim::AtaCommand& command) {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back({pc_->platform().Now(), d, command.command, command.lba,
                         command.features});  // queued commands carry their count there
      });
    }
  }
  void TearDown() override {
    if (pc_ == nullptr) return;
    for (uint32_t d = 1; d < drives_.size(); ++d)
      if (Drive(d) != nullptr) Drive(d)->SetCommandObserver(nullptr);
    pc_->Crash();
  }
  std::shared_ptr<sim::SataDisk> Drive(uint32_t d) {
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc_->Device(drives_[d].first));
    return hba != nullptr ? std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(drives_[d].second))
                          : nullptr;
  }
  // Runs one request and takes what the drives received for it; `*took` is its machine time.
  std::vector<Seen> Run(bool write, uint64_t lba, uint64_t* took) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.clear();
    }
    std::vector<uint8_t> data = Stamp(lba, 8, 512, 1);
    const uint64_t start = pc_->platform().Now();
    host::ScsiResult r =
        write ? unit_->Write(lba, 8, data.data()) : unit_->Read(lba, 8, data.data());
    *took = pc_->platform().Now() - start;
    EXPECT_TRUE(r.ok()) << (write ? "write " : "read ") << lba;
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  static std::string Text(const std::vector<Seen>& seen) {
    std::string out;
    char line[96];
    for (const Seen& s : seen) {
      std::snprintf(line, sizeof line, "\n  +%llu ns drive %u %s lba %llu x%u",
                    static_cast<unsigned long long>(s.at - seen.front().at), s.drive,
                    s.command == kWriteQueued  ? "write"
                    : s.command == kReadQueued ? "read"
                                               : "other",
                    static_cast<unsigned long long>(s.lba), s.sectors);
      out += line;
    }
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
  std::unique_ptr<host::Computer> pc_;
  std::vector<std::pair<std::string, uint32_t>> drives_;  // controller and port of each disk
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::Unit> unit_;
  std::mutex lock_;
  std::vector<Seen> seen_;
};

// Commands that arrive within this of each other were sent together (the machine serialises
// their arrival by a step or two; a command sent after another's completion comes a whole
// latency later).
constexpr uint64_t kTogether = kLatency / 4;

TEST_P(MemberCommands, EachRequestSendsWhatItNeedsAtOnce) {
  const MemberCase& c = GetParam();
  // Lots of writes and reads spread over the unit, none in the first write's stripe.
  for (uint64_t lba : {8000ull, 40968ull, 100000ull, 200008ull}) {
    uint64_t took = 0;
    const std::vector<Seen> reads = Run(false, lba, &took);
    ASSERT_EQ(reads.size(), 1u) << "a 4 KB read is one member read" << Text(reads);
    EXPECT_EQ(reads[0].command, kReadQueued);
    EXPECT_EQ(reads[0].sectors, 8u);
    EXPECT_LT(took, 2 * kLatency) << "read " << lba << " took " << took << " ns";

    const std::vector<Seen> writes = Run(true, lba, &took);
    std::vector<Seen> memberReads, memberWrites;
    for (const Seen& s : writes)
      (s.command == kWriteQueued ? memberWrites : memberReads).push_back(s);
    for (const Seen& s : writes) EXPECT_EQ(s.sectors, 8u) << Text(writes);
    if (c.level == Level::Raid5) {
      // The data units the write does not cover (all but one of the other data members) are
      // read, together; the new data and the parity are written together after both reads.
      ASSERT_EQ(memberReads.size(), c.members - 2) << Text(writes);
      ASSERT_EQ(memberWrites.size(), 2u) << Text(writes);
      EXPECT_LT(memberReads.back().at - memberReads.front().at, kTogether) << Text(writes);
      EXPECT_GE(memberWrites.front().at - memberReads.back().at, kLatency) << Text(writes);
      EXPECT_LT(took, 3 * kLatency) << "write " << lba << " took " << took << " ns";
    } else {
      ASSERT_TRUE(memberReads.empty()) << Text(writes);
      ASSERT_EQ(memberWrites.size(), c.members) << "one write a copy" << Text(writes);
      EXPECT_NE(memberWrites[0].drive, memberWrites[1].drive);
      EXPECT_LT(memberWrites.back().at - memberWrites.front().at, kTogether) << Text(writes);
      EXPECT_LT(took, 2 * kLatency) << "write " << lba << " took " << took << " ns";
    }
  }
}

// A mirror write of 1 MB: the host cuts it into requests of the adapter's largest transfer,
// and each copy receives one command a request, its sectors where the copy keeps them; a
// read of the same range returns the data, each sector read once from one copy.
TEST_P(MemberCommands, AMirrorWritesEachRequestAsOneCommandACopy) {
  const MemberCase& c = GetParam();
  if (c.level != Level::Raid1) GTEST_SKIP() << "units of one request meet on a mirror's copies";
  uint64_t took = 0;
  const uint64_t probe = 8000;
  const std::vector<Seen> reads = Run(false, probe, &took);
  ASSERT_EQ(reads.size(), 1u) << Text(reads);
  const uint64_t start = reads[0].lba - probe;  // the copies' data start
  const uint64_t lba = 150'000, blocks = 2048;
  const uint32_t per = 0x37000 / 512;  // the adapter's largest transfer, as the host cuts
  std::vector<uint8_t> data = Stamp(lba, blocks, 512, 7);
  {
    std::lock_guard<std::mutex> guard(lock_);
    seen_.clear();
  }
  ASSERT_TRUE(unit_->Write(lba, blocks, data.data()).ok());
  std::vector<Seen> writes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    writes = seen_;
    seen_.clear();
  }
  for (uint32_t d = 1; d <= c.members; ++d) {
    std::vector<std::pair<uint64_t, uint32_t>> got, want;
    for (const Seen& s : writes)
      if (s.drive == d && s.command == kWriteQueued && s.lba >= start + lba)
        got.push_back({s.lba, s.sectors});
    for (uint64_t at = lba; at < lba + blocks; at += per)
      want.push_back(
          {start + at, static_cast<uint32_t>(std::min<uint64_t>(per, lba + blocks - at))});
    EXPECT_EQ(got, want) << "drive " << d << Text(writes);
  }
  std::vector<uint8_t> back(blocks * 512);
  ASSERT_TRUE(unit_->Read(lba, blocks, back.data()).ok());
  EXPECT_EQ(back, data);
  std::vector<uint32_t> times(blocks, 0);
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Seen& s : seen_) {
      if (s.command != kReadQueued) continue;
      ASSERT_GE(s.lba, start + lba) << Text(seen_);
      ASSERT_LE(s.lba + s.sectors, start + lba + blocks) << Text(seen_);
      ASSERT_LE(s.sectors, per) << Text(seen_);
      for (uint64_t b = s.lba - start - lba; b < s.lba + s.sectors - start - lba; ++b)
        times[b] += 1;
    }
  }
  for (uint64_t b = 0; b < blocks; ++b) ASSERT_EQ(times[b], 1u) << "sector " << lba + b;
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, MemberCommands,
    ::testing::Values(MemberCase{"Raid5OnThePrimary", Level::Raid5, 4, false},
                      MemberCase{"Raid5OnASecondController", Level::Raid5, 4, true},
                      MemberCase{"Raid1OnThePrimary", Level::Raid1, 2, false},
                      MemberCase{"Raid1OnASecondController", Level::Raid1, 2, true}),
    [](const ::testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kxsys
