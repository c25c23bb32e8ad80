// The SATA disk behind the HBA, driven by the standard-only test driver: DMA and NCQ I/O with
// multi-entry PRD tables, TRIM, FLUSH, SMART, logs and SCT, NCQ error recovery, SET FEATURES,
// microcode download, sector sizes and the fault plans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <unistd.h>

#include "ahci_test_driver.h"

namespace {

using namespace ahci_test;

constexpr uint64_t kSmartLba = 0xC24F00;  // LBA high:mid signature of SMART commands

class Disk : public ::testing::Test {
 protected:
  void Start(sim::SataDiskConfig config = {}, uint64_t bytes = 64ull << 20) {
    disk = MakeDisk(std::move(config), bytes);
    rig.hba->AttachDrive(0, disk);
    d().ResetHba();
    ASSERT_TRUE(d().PortUp(0));
  }
  TestDriver& d() { return *rig.driver; }

  Outcome Command(Ata ata, uint32_t bytes = 0, bool write = false) {
    std::vector<Prd> prds;
    if (bytes != 0) prds = {{d().Scratch(0).base(), bytes}};
    if (!write && bytes != 0) std::memset(d().Scratch(0).host(), 0, bytes);
    return d().Exec(0, 0, ata, prds, write);
  }
  Outcome Smart(uint8_t subcommand, uint8_t low = 0, uint16_t count = 0, uint32_t bytes = 0,
                bool write = false) {
    return Command({0xB0, subcommand, count, kSmartLba | low, 0x00}, bytes, write);
  }
  // The received register FIS's LBA mid and high.
  std::pair<uint8_t, uint8_t> RegisterFisMidHigh() {
    return {d().Fis(0)[0x40 + 5], d().Fis(0)[0x40 + 6]};
  }
  std::vector<uint16_t> Identify() { return d().Identify(0); }
  // Reads `sectors` from `lba` through READ DMA EXT into a fresh buffer.
  std::vector<uint8_t> ReadBack(uint64_t lba, uint32_t sectors, Outcome* out = nullptr) {
    uint32_t size = disk->config().logical_sector_size;
    DmaMemory buffer(rig.machine, sectors * size);
    Outcome o = d().Exec(0, 1, {0x25, 0, static_cast<uint16_t>(sectors), lba},
                         {{buffer.base(), sectors * size}}, false);
    if (out != nullptr) *out = o;
    return std::vector<uint8_t>(buffer.host(), buffer.host() + sectors * size);
  }
  Outcome WriteFrom(uint64_t lba, const std::vector<uint8_t>& data) {
    DmaMemory buffer(rig.machine, data.size());
    std::memcpy(buffer.host(), data.data(), data.size());
    uint32_t sectors = static_cast<uint32_t>(data.size() / disk->config().logical_sector_size);
    return d().Exec(0, 1, {0x35, 0, static_cast<uint16_t>(sectors), lba},
                    {{buffer.base(), static_cast<uint32_t>(data.size())}}, true);
  }
  std::vector<uint8_t> Image(uint64_t offset, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    disk->store().Read(offset, data.data(), bytes);
    return data;
  }
  std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    Fill(data.data(), bytes, seed);
    return data;
  }

  Rig rig;
  std::shared_ptr<sim::SataDisk> disk;
};

TEST_F(Disk, DmaWritesAndReadsWithMultiEntryPrdTables) {
  Start();
  struct Case {
    const char* name;
    uint8_t write, read;
    uint64_t lba;
    uint32_t sectors;
    std::vector<uint32_t> write_cuts, read_cuts;  // PRD cuts inside each page
  };
  const std::vector<Case> cases = {
      {"READ/WRITE DMA, 28-bit", 0xCA, 0xC8, 0x0ABCD, 24, {512, 1536}, {2048}},
      {"READ/WRITE DMA EXT", 0x35, 0x25, 100000, 40, {1024}, {}},
      {"odd entry sizes", 0x35, 0x25, 7, 9, {6, 4090}, {2, 100, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t bytes = c.sectors * 512;
    const bool lba28 = c.write == 0xCA;
    Ata write{c.write, 0, static_cast<uint16_t>(c.sectors), c.lba & (lba28 ? 0xFFFFFF : ~0ull),
              static_cast<uint8_t>(0x40 | (lba28 ? (c.lba >> 24) & 0xF : 0))};
    DmaMemory source(rig.machine, bytes, true);
    Fill(source.host(), bytes, static_cast<uint32_t>(c.lba));
    std::vector<Prd> prds = PrdsOverPages(source, bytes, c.write_cuts, true);
    ASSERT_GT(prds.size(), bytes / 4096);
    Outcome out = d().Exec(0, 5, write, prds, true);
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(out.prdbc, bytes);
    EXPECT_TRUE(out.is & IS_DPS);   // the last entry asked for an interrupt
    EXPECT_TRUE(out.is & IS_DHRS);  // DMA ends with a register FIS
    EXPECT_EQ(d().Fis(0)[0x40], 0x34);
    ASSERT_TRUE(Command({0xEA, 0, 0, 0, 0}).completed);  // the medium holds it after a flush
    EXPECT_EQ(Image(c.lba * 512, bytes),
              std::vector<uint8_t>(source.host(), source.host() + bytes));

    DmaMemory sink(rig.machine, bytes, true);
    Ata read = write;
    read.command = c.read;
    out = d().Exec(0, 9, read, PrdsOverPages(sink, bytes, c.read_cuts), false);
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(out.prdbc, bytes);
    EXPECT_EQ(std::memcmp(sink.host(), source.host(), bytes), 0);
  }
}

TEST_F(Disk, NcqCommandsOverlapAndCompleteOutOfOrder) {
  sim::SataDiskConfig config;
  config.sector_latency = 10'000;
  Start(config);
  constexpr uint32_t kTags = 8;
  auto sectors = [](uint32_t tag) { return (kTags - tag) * 8; };  // tag 0 is the longest
  DmaMemory data(rig.machine, kTags * 64 * 512, true);
  Fill(data.host(), data.size(), 42);
  for (uint32_t tag = 0; tag < kTags; ++tag) {
    Ata ncq{0x61, static_cast<uint16_t>(sectors(tag)), static_cast<uint16_t>(tag << 3),
            tag * 1000ull};
    size_t at = tag * 64 * 512;
    std::vector<Prd> prds;
    for (size_t off = 0; off < sectors(tag) * 512; off += 4096) {
      prds.push_back({data.phys(at + off),
                      static_cast<uint32_t>(std::min<size_t>(4096, sectors(tag) * 512 - off))});
    }
    d().Build(0, tag, ncq, prds, true);
  }
  d().PortWrite(0, PxIS, 0xFFFFFFFF);
  d().Issue(0, 0xFF, true);
  // The device accepts every command at once: PxCI clears long before PxSACT.
  ASSERT_TRUE(d().RunUntil([&] { return d().PortRead(0, PxCI) == 0; }, 1000));
  EXPECT_EQ(d().PortRead(0, PxSACT), 0xFFu);
  std::vector<uint32_t> order;
  uint32_t active = 0xFF;
  ASSERT_TRUE(d().RunUntil([&] {
    uint32_t now = d().PortRead(0, PxSACT);
    for (uint32_t tag = 0; tag < kTags; ++tag) {
      if ((active & ~now) & (1u << tag)) order.push_back(tag);
    }
    active = now;
    return now == 0;
  }));
  EXPECT_EQ(order, (std::vector<uint32_t>{7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_TRUE(d().PortRead(0, PxIS) & IS_SDBS);
  EXPECT_EQ(d().Fis(0)[0x58], 0xA1);                   // set device bits FIS
  EXPECT_EQ(sim::GetLe32(d().Fis(0) + 0x58 + 4), 1u);  // the last one completed tag 0
  EXPECT_EQ(d().Fis(0)[0x00], 0x41);                   // DMA setup FIS
  ASSERT_TRUE(Command({0xEA, 0, 0, 0, 0}).completed);  // the medium holds it after a flush
  for (uint32_t tag = 0; tag < kTags; ++tag) {
    EXPECT_EQ(Image(tag * 1000ull * 512, sectors(tag) * 512),
              std::vector<uint8_t>(data.host() + tag * 64 * 512,
                                   data.host() + tag * 64 * 512 + sectors(tag) * 512));
  }

  // NCQ reads back into one contiguous buffer, all tags at once.
  DmaMemory back(rig.machine, data.size());
  for (uint32_t tag = 0; tag < kTags; ++tag) {
    Ata ncq{0x60, static_cast<uint16_t>(sectors(tag)), static_cast<uint16_t>(tag << 3),
            tag * 1000ull};
    d().Build(0, tag, ncq, {{back.base() + tag * 64 * 512, sectors(tag) * 512}}, false);
  }
  d().Issue(0, 0xFF, true);
  ASSERT_TRUE(d().RunUntil([&] { return d().PortRead(0, PxSACT) == 0; }));
  EXPECT_FALSE(d().PortRead(0, PxIS) & IS_TFES);
  for (uint32_t tag = 0; tag < kTags; ++tag) {
    EXPECT_EQ(
        std::memcmp(back.host() + tag * 64 * 512, data.host() + tag * 64 * 512, sectors(tag) * 512),
        0);
  }
}

// Commands of the same size complete in an order the machine's seed draws (the HBA's
// completion jitter): the same seed gives the same order, other seeds others.
std::vector<uint32_t> NcqOrder(uint64_t seed) {
  sim::AhciHbaConfig hba;
  hba.completion_jitter = 200'000;
  Rig rig(hba, seed);
  sim::SataDiskConfig config;
  config.sector_latency = 10'000;
  rig.hba->AttachDrive(0, MakeDisk(config));
  TestDriver& d = *rig.driver;
  d.ResetHba();
  EXPECT_TRUE(d.PortUp(0));
  constexpr uint32_t kTags = 8;
  DmaMemory data(rig.machine, kTags * 8 * 512);
  for (uint32_t tag = 0; tag < kTags; ++tag) {
    d.Build(0, tag, {0x60, 8, static_cast<uint16_t>(tag << 3), tag * 64ull},
            {{data.base() + tag * 8 * 512, 8 * 512}}, false);
  }
  d.Issue(0, 0xFF, true);
  std::vector<uint32_t> order;
  uint32_t active = 0xFF;
  EXPECT_TRUE(d.RunUntil([&] {
    uint32_t now = d.PortRead(0, PxSACT);
    for (uint32_t tag = 0; tag < kTags; ++tag)
      if ((active & ~now) & (1u << tag)) order.push_back(tag);
    active = now;
    return now == 0;
  }));
  EXPECT_FALSE(d.PortRead(0, PxIS) & IS_TFES);
  return order;
}

TEST(DiskSeeds, TheSeedChoosesTheNcqCompletionOrder) {
  std::set<std::vector<uint32_t>> orders;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::vector<uint32_t> order = NcqOrder(seed);
    EXPECT_EQ(order.size(), 8u) << "seed " << seed;
    EXPECT_EQ(order, NcqOrder(seed)) << "seed " << seed << " replays";
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST_F(Disk, RangeErrorsCountZeroAndShortPrdTables) {
  Start();
  const uint64_t capacity = disk->Capacity();
  Outcome out;
  ReadBack(capacity - 1, 2, &out);
  EXPECT_FALSE(out.completed);
  EXPECT_TRUE(out.is & IS_TFES);
  EXPECT_EQ(out.tfd, 0x1051u);                // IDNF, ERR
  EXPECT_EQ(d().PortRead(0, PxCI), 1u << 1);  // the failed slot stays issued
  d().RestartAfterError(0);

  // A 28-bit count of zero moves 256 sectors.
  DmaMemory big(rig.machine, 256 * 512);
  out = d().Exec(0, 2, {0xC8, 0, 0, 0}, {{big.base(), 256 * 512}}, false);
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.prdbc, 256u * 512);
  // CHS addressing (device bit 6 clear) is refused.
  out = d().Exec(0, 2, {0xC8, 0, 1, 0, 0x00}, {{big.base(), 512}}, false);
  EXPECT_EQ(out.tfd, 0x0451u);
  d().RestartAfterError(0);

  // More data than the PRD table holds is an overflow; less is an interface error. Either
  // leaves the device mid-transfer, so a COMRESET follows.
  out = d().Exec(0, 3, {0x25, 0, 2, 0}, {{big.base(), 512}}, false);
  EXPECT_TRUE(out.is & IS_OFS);
  ASSERT_TRUE(d().PortUp(0));
  out = d().Exec(0, 3, {0x35, 0, 2, 0}, {{big.base(), 512}}, true);
  EXPECT_TRUE(out.is & IS_IFS);
  ASSERT_TRUE(d().PortUp(0));
  EXPECT_EQ(Identify().size(), 256u);
}

TEST_F(Disk, TrimZeroesRangesAndFlushReachesTheStore) {
  sim::SataDiskConfig config;
  config.trim = true;
  Start(config);
  std::vector<uint16_t> id = Identify();
  EXPECT_TRUE(id[169] & 1);
  EXPECT_EQ(id[69] & 0x4020, 0x4020);  // deterministic, zeroed reads after TRIM
  EXPECT_EQ(id[105], 8);
  ASSERT_TRUE(WriteFrom(0, Pattern(64 * 512, 1)).completed);

  auto put_range = [&](size_t index, uint64_t lba, uint16_t count) {
    uint64_t entry = lba | uint64_t{count} << 48;
    for (int i = 0; i < 8; ++i)
      d().Scratch(0).host()[8 * index + i] = static_cast<uint8_t>(entry >> (8 * i));
  };
  std::memset(d().Scratch(0).host(), 0, 512);
  put_range(0, 8, 4);
  put_range(1, 40, 16);
  Outcome out = d().Exec(0, 0, {0x06, 0x01, 1, 0}, {{d().Scratch(0).base(), 512}}, true);
  ASSERT_TRUE(out.completed);
  std::vector<uint8_t> after = ReadBack(0, 64);
  std::vector<uint8_t> before = Pattern(64 * 512, 1);
  for (uint32_t sector = 0; sector < 64; ++sector) {
    bool trimmed = (sector >= 8 && sector < 12) || (sector >= 40 && sector < 56);
    std::vector<uint8_t> expect = trimmed
                                      ? std::vector<uint8_t>(512, 0)
                                      : std::vector<uint8_t>(before.begin() + sector * 512,
                                                             before.begin() + (sector + 1) * 512);
    EXPECT_EQ(
        std::vector<uint8_t>(after.begin() + sector * 512, after.begin() + (sector + 1) * 512),
        expect)
        << "sector " << sector;
  }

  // A list with one range past the end changes nothing; so does a list longer than word 105.
  std::memset(d().Scratch(0).host(), 0, 512);
  put_range(0, 0, 4);
  put_range(1, disk->Capacity() - 2, 4);
  out = d().Exec(0, 0, {0x06, 0x01, 1, 0}, {{d().Scratch(0).base(), 512}}, true);
  EXPECT_EQ(out.tfd, 0x0451u);
  d().RestartAfterError(0);
  out = d().Exec(0, 0, {0x06, 0x01, 9, 0}, {{d().Scratch(0).base(), 9 * 512}}, true);
  EXPECT_EQ(out.tfd, 0x0451u);
  d().RestartAfterError(0);
  EXPECT_EQ(ReadBack(0, 4), std::vector<uint8_t>(before.begin(), before.begin() + 4 * 512));

  const uint64_t flushes = disk->FlushCount();
  EXPECT_TRUE(Command({0xE7, 0, 0, 0}).completed);
  EXPECT_TRUE(Command({0xEA, 0, 0, 0}).completed);
  EXPECT_EQ(disk->FlushCount(), flushes + 2);
}

TEST_F(Disk, TrimIsRefusedByADiskWithoutIt) {
  Start();
  EXPECT_FALSE(Identify()[169] & 1);
  Outcome out = Command({0x06, 0x01, 1, 0}, 512, true);
  EXPECT_EQ(out.tfd, 0x0451u);
}

TEST_F(Disk, SmartStatusDataThresholdsLogsAndSelfTests) {
  Start();
  std::vector<uint16_t> id = Identify();
  EXPECT_TRUE(id[82] & 1);
  EXPECT_TRUE(id[85] & 1);

  ASSERT_TRUE(Smart(0xDA).completed);  // RETURN STATUS
  EXPECT_EQ(RegisterFisMidHigh(), (std::pair<uint8_t, uint8_t>(0x4F, 0xC2)));

  ASSERT_TRUE(Smart(0xD0, 0, 1, 512).completed);  // READ DATA
  const uint8_t* data = d().Scratch(0).host();
  uint8_t sum = 0;
  for (int i = 0; i < 512; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(data[2], 1);       // first attribute: raw read error rate
  EXPECT_EQ(data[2 + 12], 5);  // reallocated sectors
  EXPECT_EQ(data[2 + 12 + 3], 100);
  EXPECT_EQ(data[372], 2);  // short self-test minutes
  EXPECT_EQ(data[373], 120);
  ASSERT_TRUE(Smart(0xD1, 0, 1, 512).completed);  // READ THRESHOLDS
  EXPECT_EQ(data[2 + 12], 5);
  EXPECT_EQ(data[3 + 12], 10);

  // A pre-failure attribute at its threshold turns the verdict.
  disk->SetSmartAttribute(5, 10, 900);
  ASSERT_TRUE(Smart(0xDA).completed);
  EXPECT_EQ(RegisterFisMidHigh(), (std::pair<uint8_t, uint8_t>(0xF4, 0x2C)));
  disk->SetSmartAttribute(5, 100, 0);

  ASSERT_TRUE(Smart(0xD5, 0x00, 1, 512).completed);  // READ LOG: directory
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[2 * 0x06], 1);                 // self-test log
  EXPECT_EQ(data[2 * 0x80], 16);                // host logs
  EXPECT_EQ(data[2 * 0x10], 0);                 // the NCQ log is a GPL log only
  EXPECT_TRUE(Smart(0xD2, 0, 0xF1).completed);  // attribute autosave on
  EXPECT_EQ(Smart(0xD2, 0, 0x22).tfd, 0x0451u);
  d().RestartAfterError(0);

  // A short self-test passes, an extended one finds a medium fault; both are logged.
  ASSERT_TRUE(Smart(0xD4, 0x01).completed);
  ASSERT_TRUE(Smart(0xD0, 0, 1, 512).completed);
  EXPECT_EQ(data[363], 0x00);
  disk->faults().AddMedium({12345, 1, false, 0});
  ASSERT_TRUE(Smart(0xD4, 0x02).completed);
  ASSERT_TRUE(Smart(0xD0, 0, 1, 512).completed);
  EXPECT_EQ(data[363], 0x70);
  ASSERT_TRUE(Smart(0xD5, 0x06, 1, 512).completed);
  EXPECT_EQ(data[508], 2);
  EXPECT_EQ(data[2 + 24], 0x02);
  EXPECT_EQ(data[2 + 24 + 1], 0x70);
  EXPECT_EQ(sim::GetLe32(&data[2 + 24 + 5]), 12345u);
  // A captive test that fails ends in error with the failing verdict.
  Outcome captive = Smart(0xD4, 0x81);
  EXPECT_TRUE(captive.is & IS_TFES);
  EXPECT_EQ(RegisterFisMidHigh(), (std::pair<uint8_t, uint8_t>(0xF4, 0x2C)));
  d().RestartAfterError(0);

  // Without the SMART signature, or with SMART disabled, commands are aborted.
  EXPECT_EQ(Command({0xB0, 0xDA, 0, 0}).tfd, 0x0451u);
  d().RestartAfterError(0);
  ASSERT_TRUE(Smart(0xD9).completed);  // DISABLE OPERATIONS
  EXPECT_FALSE(Identify()[85] & 1);
  EXPECT_EQ(Smart(0xD0, 0, 1, 512).tfd, 0x0451u);
  d().RestartAfterError(0);
  ASSERT_TRUE(Smart(0xD8).completed);  // ENABLE OPERATIONS
  EXPECT_TRUE(Smart(0xD0, 0, 1, 512).completed);
}

TEST_F(Disk, SmartStateSurvivesAPowerCycleWhileFeatureSettingsDoNot) {
  Start();
  ASSERT_TRUE(Smart(0xD9).completed);            // SMART DISABLE OPERATIONS
  ASSERT_TRUE(Command({0xEF, 0x82}).completed);  // write cache off
  ASSERT_TRUE(Command({0xEF, 0x55}).completed);  // look-ahead off
  // Pulled and plugged back in: power-on defaults, except for the SMART state.
  ASSERT_EQ(rig.hba->RemoveDrive(0), disk);
  rig.hba->InsertDrive(0, disk);
  ASSERT_TRUE(d().PortUp(0));
  std::vector<uint16_t> id = Identify();
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(id[85] & 0x0061, 0x0060);  // write cache and look-ahead on, SMART off
  EXPECT_EQ(Smart(0xDA).tfd, 0x0451u);
  d().RestartAfterError(0);
  // A COMRESET without software settings preservation is a power-on for the settings too.
  ASSERT_TRUE(Command({0xEF, 0x82}).completed);
  ASSERT_TRUE(Command({0xEF, 0x90, 6}).completed);
  ASSERT_TRUE(d().PortUp(0));
  EXPECT_EQ(Identify()[85] & 0x0021, 0x0020);
}

TEST(DiskGeometry, TwentyEightBitCommandsEndWhereWords60And61Say) {
  // A disk larger than 28-bit addressing: words 60-61 say 0FFFFFFFh sectors, so LBA 0FFFFFFEh
  // is the last one READ DMA and WRITE DMA reach.
  Rig rig;
  auto disk = MakeDisk({}, 200ull << 30);
  rig.hba->AttachDrive(0, disk);
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  std::vector<uint16_t> id = d.Identify(0);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(id[60] | uint32_t{id[61]} << 16, 0x0FFFFFFFu);
  struct Case {
    const char* name;
    uint8_t command;
    uint64_t lba;
    uint16_t sectors;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"READ DMA of the last 28-bit sector", 0xC8, 0x0FFFFFFE, 1, true},
      {"READ DMA at 0FFFFFFFh", 0xC8, 0x0FFFFFFF, 1, false},
      {"WRITE DMA across the 28-bit end", 0xCA, 0x0FFFFFFE, 2, false},
      {"READ DMA EXT at 0FFFFFFFh", 0x25, 0x0FFFFFFF, 1, true},
      {"WRITE DMA EXT across 0FFFFFFFh", 0x35, 0x0FFFFFFE, 4, true},
  };
  DmaMemory buffer(rig.machine, 4 * 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool lba28 = c.command == 0xC8 || c.command == 0xCA;
    Ata ata{c.command, 0, c.sectors, lba28 ? c.lba & 0xFFFFFF : c.lba,
            static_cast<uint8_t>(0x40 | (lba28 ? (c.lba >> 24) & 0xF : 0))};
    Outcome out = d.Exec(0, 0, ata, {{buffer.base(), c.sectors * 512u}},
                         c.command == 0xCA || c.command == 0x35);
    EXPECT_EQ(out.completed, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(out.tfd, 0x1051u);  // IDNF
      d.RestartAfterError(0);
    }
  }
}

TEST_F(Disk, NcqErrorStopsTheQueueUntilLog10hIsRead) {
  Start();
  disk->faults().AddMedium({5000, 4, false, 0});
  DmaMemory buffer(rig.machine, 4 * 8 * 512);
  const uint64_t lbas[4] = {0, 100, 4998, 200};
  auto queue = [&](uint32_t tag, uint64_t lba) {
    d().Build(0, tag, {0x60, 8, static_cast<uint16_t>(tag << 3), lba},
              {{buffer.base() + tag * 8 * 512, 8 * 512}}, false);
  };
  for (uint32_t tag = 0; tag < 4; ++tag) queue(tag, lbas[tag]);
  d().PortWrite(0, PxIS, 0xFFFFFFFF);
  d().Issue(0, 0xF, true);
  Outcome out = d().Wait(0, 3, true);
  ASSERT_TRUE(out.is & IS_TFES);
  EXPECT_EQ(out.tfd & 0xFF01, 0x4001u);  // UNC, ERR
  EXPECT_EQ(d().Fis(0)[0x58], 0xA1);
  EXPECT_EQ(d().Fis(0)[0x58 + 3], 0x40);
  // Tags 0 and 1 finished; the failing tag and the one the device dropped are still active.
  EXPECT_EQ(d().PortRead(0, PxSACT), 0xCu);

  d().RestartAfterError(0);
  EXPECT_EQ(d().PortRead(0, PxSACT), 0u);
  // Until the log is read, the device refuses queued commands.
  queue(0, 0);
  d().Issue(0, 1, true);
  out = d().Wait(0, 0, true);
  EXPECT_TRUE(out.is & IS_TFES);
  EXPECT_EQ(out.tfd, 0x0451u);
  d().RestartAfterError(0);

  ASSERT_TRUE(Command({0x2F, 0, 1, 0x10}, 512).completed);  // READ LOG EXT, NCQ command error
  const uint8_t* log = d().Scratch(0).host();
  EXPECT_EQ(log[0], 2);  // tag 2, NQ clear
  EXPECT_EQ(log[2], 0x51);
  EXPECT_EQ(log[3], 0x40);  // UNC
  EXPECT_EQ(log[4] | log[5] << 8 | log[6] << 16, 5000);
  EXPECT_EQ(log[12], 8);
  uint8_t sum = 0;
  for (int i = 0; i < 512; ++i) sum = static_cast<uint8_t>(sum + log[i]);
  EXPECT_EQ(sum, 0);

  // The queue runs again.
  for (uint32_t tag = 0; tag < 4; ++tag) queue(tag, tag * 8);
  d().PortWrite(0, PxIS, 0xFFFFFFFF);
  d().Issue(0, 0xF, true);
  ASSERT_TRUE(d().RunUntil([&] { return d().PortRead(0, PxSACT) == 0; }));
  EXPECT_FALSE(d().PortRead(0, PxIS) & IS_TFES);

  // A non-queued command while a queued one is held drops the queue too; the log says NQ.
  disk->faults().Clear();
  disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
  queue(4, 0);
  d().Issue(0, 1u << 4, true);
  d().Run(1 * kMs);
  EXPECT_EQ(d().PortRead(0, PxSACT), 1u << 4);
  out = Command({0xEC, 0, 0, 0}, 512);
  EXPECT_TRUE(out.is & IS_TFES);
  d().RestartAfterError(0);
  ASSERT_TRUE(Command({0x2F, 0, 1, 0x10}, 512).completed);
  EXPECT_EQ(d().Scratch(0).host()[0], 0x80);
}

TEST_F(Disk, FaultPlansFailHangAndHeal) {
  Start();
  disk->faults().Clear();
  disk->faults().AddCommand({1, sim::FaultAction::kFail, 0, false});
  disk->faults().AddCommand({3, sim::FaultAction::kFail, 0x0010, true});  // IDNF from the 3rd on
  Outcome out = Command({0xEC, 0, 0, 0}, 512);
  EXPECT_EQ(out.tfd, 0x0451u);
  d().RestartAfterError(0);
  EXPECT_TRUE(Command({0xEC, 0, 0, 0}, 512).completed);
  for (int i = 0; i < 2; ++i) {
    out = Command({0xEC, 0, 0, 0}, 512);
    EXPECT_EQ(out.tfd, 0x1051u);
    d().RestartAfterError(0);
  }
  disk->faults().Clear();

  // A medium error that a write heals, and one that stays.
  disk->faults().AddMedium({300, 2, true, 0});
  disk->faults().AddMedium({400, 1, false, 0});
  out = Outcome{};
  ReadBack(298, 4, &out);
  EXPECT_EQ(out.tfd, 0x4051u);                                       // UNC
  EXPECT_EQ(d().Fis(0)[0x40 + 4] | d().Fis(0)[0x40 + 5] << 8, 300);  // the first bad sector
  d().RestartAfterError(0);
  ASSERT_TRUE(WriteFrom(300, Pattern(2 * 512, 3)).completed);
  EXPECT_EQ(ReadBack(300, 2, &out), Pattern(2 * 512, 3));
  EXPECT_TRUE(out.completed);
  out = WriteFrom(399, Pattern(2 * 512, 4));
  EXPECT_TRUE(out.is & IS_TFES);
  d().RestartAfterError(0);
  ReadBack(400, 1, &out);
  EXPECT_EQ(out.tfd, 0x4051u);
  d().RestartAfterError(0);

  // A drive that stops answering: commands hang and a reset brings no signature.
  disk->SetResponding(false);
  out = d().Exec(0, 0, {0xEC, 0, 0, 0}, d().ScratchPrd(0, 512), false);
  EXPECT_FALSE(out.completed);
  EXPECT_FALSE(d().PortUp(0));
  EXPECT_TRUE(d().PortRead(0, PxTFD) & TFD_BSY);
  disk->SetResponding(true);
  ASSERT_TRUE(d().PortUp(0));
  EXPECT_EQ(Identify().size(), 256u);
}

TEST_F(Disk, WriteUncorrectableMarksSectorsUntilRewritten) {
  Start();
  EXPECT_TRUE(Identify()[119] & 0x4);
  ASSERT_TRUE(Command({0x45, 0xAA, 2, 777}).completed);
  Outcome out;
  ReadBack(776, 4, &out);
  EXPECT_EQ(out.tfd, 0x4051u);
  d().RestartAfterError(0);
  EXPECT_EQ(Command({0x45, 0x12, 1, 777}).tfd, 0x0451u);  // unknown feature
  d().RestartAfterError(0);
  ASSERT_TRUE(WriteFrom(777, Pattern(2 * 512, 9)).completed);
  EXPECT_EQ(ReadBack(777, 2, &out), Pattern(2 * 512, 9));
}

TEST_F(Disk, SetFeaturesChangeWhatIdentifyReports) {
  sim::SataDiskConfig config;
  config.epc = true;
  Start(config);
  struct Case {
    const char* name;
    Ata command;
    bool accepted;
    int word;  // IDENTIFY word to check afterwards, -1 = none
    uint16_t mask;
    uint16_t expect;
  };
  const std::vector<Case> cases = {
      {"write cache off", {0xEF, 0x82}, true, 85, 0x0020, 0x0000},
      {"write cache on", {0xEF, 0x02}, true, 85, 0x0020, 0x0020},
      {"look-ahead off", {0xEF, 0x55}, true, 85, 0x0040, 0x0000},
      {"Ultra DMA 5", {0xEF, 0x03, 0x45}, true, 88, 0x7F00, 0x2000},
      {"multiword DMA 2", {0xEF, 0x03, 0x22}, true, 63, 0x0700, 0x0400},
      {"PIO 4 flow control", {0xEF, 0x03, 0x0C}, true, -1, 0, 0},
      {"no such transfer mode", {0xEF, 0x03, 0x50}, false, -1, 0, 0},
      {"APM level 0x80", {0xEF, 0x05, 0x80}, true, 91, 0x00FF, 0x0080},
      {"APM off", {0xEF, 0x85}, true, 86, 0x0008, 0x0000},
      {"AAM on a disk without it", {0xEF, 0x42, 0x80}, false, -1, 0, 0},
      {"enable DMA setup auto-activate", {0xEF, 0x10, 2}, true, 79, 0x0004, 0x0004},
      {"disable device-initiated PM", {0xEF, 0x90, 3}, true, 79, 0x0008, 0x0000},
      {"in-order delivery is not offered", {0xEF, 0x10, 4}, false, -1, 0, 0},
      {"EPC timer before EPC is enabled", {0xEF, 0x4A, 0x83, 0x232822}, false, -1, 0, 0},
      {"enable EPC", {0xEF, 0x4A, 0, 0x04}, true, 120, 0x0080, 0x0080},
      {"EPC Idle_c timer, enabled", {0xEF, 0x4A, 0x83, 0x232822}, true, -1, 0, 0},
      {"EPC unknown power condition", {0xEF, 0x4A, 0x55, 0x000022}, false, -1, 0, 0},
      {"unknown subcommand", {0xEF, 0x77}, false, -1, 0, 0},
      {"unknown command", {0x50}, false, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Command(c.command);
    EXPECT_EQ(out.completed, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(out.tfd, 0x0451u);
      d().RestartAfterError(0);
    }
    if (c.word >= 0) {
      EXPECT_EQ(Identify()[c.word] & c.mask, c.expect);
    }
  }
  EXPECT_TRUE(disk->WriteCacheEnabled());

  // Settings survive a COMRESET while software settings preservation is on, not after.
  ASSERT_TRUE(Command({0xEF, 0x82}).completed);
  ASSERT_TRUE(d().PortUp(0));
  EXPECT_FALSE(disk->WriteCacheEnabled());
  ASSERT_TRUE(Command({0xEF, 0x90, 6}).completed);
  ASSERT_TRUE(d().PortUp(0));
  EXPECT_TRUE(disk->WriteCacheEnabled());
}

TEST_F(Disk, AutomaticAcousticManagementLevels) {
  sim::SataDiskConfig config;
  config.aam = true;
  config.aam_recommended = 0xC0;
  Start(config);
  std::vector<uint16_t> id = Identify();
  EXPECT_TRUE(id[83] & (1u << 9));
  EXPECT_EQ(id[94], 0xC0C0);  // recommended and current level
  ASSERT_TRUE(Command({0xEF, 0x42, 0x80}).completed);
  EXPECT_EQ(Identify()[94], 0xC080);
  EXPECT_EQ(Command({0xEF, 0x42, 0x7F}).tfd, 0x0451u);  // below the defined range
  d().RestartAfterError(0);
  ASSERT_TRUE(Command({0xEF, 0xC2}).completed);
  EXPECT_FALSE(Identify()[86] & (1u << 9));
}

TEST_F(Disk, SctErrorRecoveryControlAndHostLogs) {
  Start();
  EXPECT_EQ(Identify()[206] & 0x9, 0x9);
  auto sct = [&](uint16_t function, uint16_t selection, uint16_t value, bool general) {
    uint8_t* key = d().Scratch(0).host();
    std::memset(key, 0, 512);
    uint16_t words[4] = {3, function, selection, value};
    std::memcpy(key, words, sizeof(words));
    Ata ata = general ? Ata{0x3F, 0, 1, 0xE0} : Ata{0xB0, 0xD6, 1, kSmartLba | 0xE0, 0x00};
    return d().Exec(0, 0, ata, {{d().Scratch(0).base(), 512}}, true);
  };
  ASSERT_TRUE(sct(1, 1, 100, false).completed);  // set the read timer to 10 s
  ASSERT_TRUE(sct(1, 2, 70, true).completed);    // and the write timer to 7 s
  EXPECT_EQ(disk->ReadRecoveryTimer(), 100);
  EXPECT_EQ(disk->WriteRecoveryTimer(), 70);
  ASSERT_TRUE(sct(2, 1, 0, true).completed);  // return the current value
  EXPECT_EQ(d().Fis(0)[0x40 + 12], 100);
  EXPECT_EQ(d().Fis(0)[0x40 + 4], 0);
  // Values above 255 come back split: bits 7:0 in COUNT, bits 15:8 in LBA 7:0.
  ASSERT_TRUE(sct(1, 2, 300, true).completed);
  ASSERT_TRUE(sct(2, 2, 0, false).completed);
  EXPECT_EQ(d().Fis(0)[0x40 + 12], 0x2C);
  EXPECT_EQ(d().Fis(0)[0x40 + 4], 0x01);
  ASSERT_TRUE(sct(1, 2, 70, true).completed);
  ASSERT_TRUE(Command({0x2F, 0, 1, 0xE0}, 512).completed);  // SCT status
  EXPECT_EQ(sim::GetLe32(d().Scratch(0).host()) & 0xFFFF, 3u);
  EXPECT_EQ(d().Scratch(0).host()[16], 3);  // last action code
  EXPECT_EQ(sct(9, 1, 0, true).tfd, 0x0451u);
  d().RestartAfterError(0);

  // Host logs (0x80-0x9F) keep what was written, in GPL and SMART alike.
  std::vector<uint8_t> page = Pattern(2 * 512, 11);
  page[0] = 'w';
  page[1] = '0';
  std::memcpy(d().Scratch(0).host(), page.data(), page.size());
  ASSERT_TRUE(
      d().Exec(0, 0, {0x3F, 0, 2, 0x99 | (3ull << 8)}, {{d().Scratch(0).base(), 1024}}, true)
          .completed);
  ASSERT_TRUE(Command({0x2F, 0, 2, 0x99 | (3ull << 8)}, 1024).completed);
  EXPECT_EQ(std::memcmp(d().Scratch(0).host(), page.data(), 1024), 0);
  ASSERT_TRUE(Command({0x2F, 0, 1, 0x99}, 512).completed);
  EXPECT_EQ(d().Scratch(0).host()[0], 0);  // page 0 was not written
  EXPECT_EQ(Command({0x2F, 0, 2, 0x99 | (15ull << 8)}, 1024).tfd, 0x0451u);  // past the end
  d().RestartAfterError(0);
  EXPECT_EQ(Command({0x2F, 0, 1, 0x42}, 512).tfd, 0x0451u);  // no such log
  d().RestartAfterError(0);
  ASSERT_TRUE(Command({0x2F, 0, 1, 0x00}, 512).completed);  // GPL directory
  EXPECT_EQ(d().Scratch(0).host()[2 * 0x10], 1);
  EXPECT_EQ(d().Scratch(0).host()[2 * 0x99], 16);
}

TEST_F(Disk, DownloadMicrocodeRecordsTheImage) {
  sim::SataDiskConfig config;
  config.firmware_after_download = "KX02";
  Start(config);
  EXPECT_TRUE(Identify()[83] & 0x1);
  std::vector<uint8_t> image = Pattern(4 * 512, 5);
  std::memcpy(d().Scratch(0).host(), image.data(), image.size());
  Outcome out = d().Exec(0, 0, {0x92, 0x07, 4, 0}, {{d().Scratch(0).base(), 4 * 512}}, true);
  ASSERT_TRUE(out.completed);
  EXPECT_TRUE(out.is & IS_DHRS);
  ASSERT_EQ(disk->MicrocodeDownloads().size(), 1u);
  EXPECT_EQ(disk->MicrocodeDownloads()[0], image);
  EXPECT_EQ(IdentifyString(Identify(), 23, 4), "KX02");
  EXPECT_EQ(Command({0x92, 0x03, 4, 0}, 4 * 512, true).tfd, 0x0451u);  // segmented: not offered
  d().RestartAfterError(0);
  EXPECT_EQ(Command({0x93, 0x07, 0, 0}, 512, true).tfd, 0x0451u);  // no blocks
}

TEST(DiskGeometry, SectorSizesShowInIdentifyAndTransfers) {
  struct Case {
    const char* name;
    uint32_t logical, physical;
    uint16_t word106, word117, word118;
  };
  for (const Case& c : {Case{"512 native", 512, 0, 0x4000, 0, 0},
                        Case{"512 emulated on 4096", 512, 4096, 0x6003, 0, 0},
                        Case{"4096 native", 4096, 0, 0x5000, 0x0800, 0}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    sim::SataDiskConfig config;
    config.logical_sector_size = c.logical;
    config.physical_sector_size = c.physical;
    auto disk = MakeDisk(config, 32ull << 20);
    rig.hba->AttachDrive(0, disk);
    TestDriver& d = *rig.driver;
    d.ResetHba();
    ASSERT_TRUE(d.PortUp(0));
    std::vector<uint16_t> id = d.Identify(0);
    ASSERT_EQ(id.size(), 256u);
    EXPECT_EQ(id[106], c.word106);
    EXPECT_EQ(id[117], c.word117);
    EXPECT_EQ(id[118], c.word118);
    EXPECT_EQ(id[100] | uint64_t{id[101]} << 16, (32ull << 20) / c.logical);
    // One logical sector moves `logical` bytes, addressed in logical sectors.
    std::vector<uint8_t> sector(c.logical);
    Fill(sector.data(), sector.size(), c.logical);
    disk->store().Write(3ull * c.logical, sector.data(), sector.size());
    DmaMemory buffer(rig.machine, c.logical);
    Outcome out = d.Exec(0, 0, {0x25, 0, 1, 3}, {{buffer.base(), c.logical}}, false);
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(out.prdbc, c.logical);
    EXPECT_EQ(std::memcmp(buffer.host(), sector.data(), c.logical), 0);
  }
}

TEST(DiskImage, WritesLandInASparseImageFile) {
  // The process id keeps two runs in one temporary folder apart.
  const std::string path =
      ::testing::TempDir() + "/kx_sata_disk_image_" + std::to_string(::getpid()) + ".img";
  std::remove(path.c_str());
  {
    Rig rig;
    std::shared_ptr<sim::BlockStore> store = sim::FileStore::Open(path, 1ull << 30);
    ASSERT_NE(store, nullptr);
    auto disk = std::make_shared<sim::SataDisk>(sim::SataDiskConfig{}, store);
    EXPECT_EQ(disk->Capacity(), (1ull << 30) / 512);
    rig.hba->AttachDrive(0, disk);
    TestDriver& d = *rig.driver;
    d.ResetHba();
    ASSERT_TRUE(d.PortUp(0));
    DmaMemory buffer(rig.machine, 8 * 512);
    Fill(buffer.host(), buffer.size(), 77);
    const uint64_t lba = (1ull << 30) / 512 - 8;  // the last sectors of the image
    ASSERT_TRUE(d.Exec(0, 0, {0x35, 0, 8, lba}, {{buffer.base(), 8 * 512}}, true).completed);
    ASSERT_TRUE(d.Exec(0, 0, {0xEA}, {}, false).completed);
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<char> tail(8 * 512);
  file.seekg(static_cast<std::streamoff>((1ull << 30) - tail.size()));
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  std::vector<uint8_t> expect(8 * 512);
  Fill(expect.data(), expect.size(), 77);
  EXPECT_EQ(std::memcmp(tail.data(), expect.data(), expect.size()), 0);
  std::remove(path.c_str());
}

}  // namespace

namespace {

// The drive's volatile write cache: what reaches the medium when the power fails.
TEST(SataCache, APowerFailureLosesWhatOnlyTheCacheHeld) {
  constexpr uint64_t kLba = 64;
  // Eight sectors at kLba, through the command `ata` (queued ones with their tag in slot 2).
  auto write = [](TestDriver& d, sim::Machine& machine, const std::vector<uint8_t>& data, Ata ata,
                  bool queued) {
    DmaMemory buffer(machine, data.size());
    std::memcpy(buffer.host(), data.data(), data.size());
    uint32_t slot = queued ? 2 : 1;
    d.PortWrite(0, PxIS, 0xFFFFFFFF);
    d.Build(0, slot, ata, {{buffer.base(), static_cast<uint32_t>(data.size())}}, true);
    d.Issue(0, 1u << slot, queued);
    return d.Wait(0, slot, queued).completed;
  };
  auto command = [](TestDriver& d, Ata ata) { return d.Exec(0, 0, ata, {}, false).completed; };
  const Ata kWrite{0x35, 0, 8, kLba}, kFua{0x3D, 0, 8, kLba},
      kFuaQueued{0x61, 8, 2u << 3, kLba, 0xC0}, kFlush{0xEA, 0, 0, 0}, kCacheOff{0xEF, 0x82, 0, 0};
  struct Case {
    const char* what;
    std::vector<Ata> before, after;  // commands around the write
    Ata ata;
    bool queued;
    uint64_t survivors;  // sectors the fault plan lets through of each held write
    uint64_t kept;       // sectors the medium holds afterwards
  };
  const Case cases[] = {
      {"no flush", {}, {}, kWrite, false, 0, 0},
      {"flushed", {}, {kFlush}, kWrite, false, 0, 8},
      {"cache off", {kCacheOff}, {}, kWrite, false, 0, 8},
      {"cache turned off after the write", {}, {kCacheOff}, kWrite, false, 0, 8},
      {"WRITE DMA FUA EXT", {}, {}, kFua, false, 0, 8},
      {"WRITE FPDMA QUEUED with FUA", {}, {}, kFuaQueued, true, 0, 8},
      {"the plan keeps it", {}, {}, kWrite, false, 8, 8},
      {"the plan tears it", {}, {}, kWrite, false, 3, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig;
    auto disk = MakeDisk();
    rig.hba->AttachDrive(0, disk);
    TestDriver& d = *rig.driver;
    d.ResetHba();
    ASSERT_TRUE(d.PortUp(0));
    ASSERT_TRUE(disk->WriteCacheEnabled());
    uint64_t survivors = k.survivors;
    disk->faults().SetPowerLossSurvivors(
        [survivors](uint64_t, uint64_t, uint64_t) { return survivors; });
    std::vector<uint8_t> data(8 * 512);
    Fill(data.data(), data.size(), 77);
    for (const Ata& a : k.before) ASSERT_TRUE(command(d, a));
    ASSERT_TRUE(write(d, rig.machine, data, k.ata, k.queued));
    for (const Ata& a : k.after) ASSERT_TRUE(command(d, a));
    // The drive itself answers from its cache.
    DmaMemory back(rig.machine, data.size());
    ASSERT_TRUE(d.Exec(0, 1, {0x25, 0, 8, kLba}, {{back.base(), 8 * 512}}, false).completed);
    EXPECT_EQ(std::vector<uint8_t>(back.host(), back.host() + data.size()), data);
    rig.machine.PowerOff();
    std::vector<uint8_t> expected(data.size(), 0), image(data.size());
    std::memcpy(expected.data(), data.data(), k.kept * 512);
    ASSERT_TRUE(disk->store().Read(kLba * 512, image.data(), image.size()));
    EXPECT_EQ(image, expected);
    EXPECT_EQ(disk->UnflushedWrites(), 0u);
  }
}

TEST(VolatileCache, NewerDataIsNeverOverwrittenByOlderHeldData) {
  auto medium = std::make_shared<sim::MemoryStore>(64 * 512);
  sim::VolatileCache cache(medium, 512, true, 4 * 512);
  std::vector<uint8_t> a(4 * 512, 0xAA), b(512, 0xBB), c(512, 0xCC), out(4 * 512);
  ASSERT_TRUE(cache.Write(0, a.data(), a.size()));
  // A write through over the middle of a held write: the held write gives that part up.
  ASSERT_TRUE(cache.WriteThrough(512, b.data(), b.size()));
  ASSERT_TRUE(cache.Flush());
  ASSERT_TRUE(medium->Read(0, out.data(), out.size()));
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[512], 0xBB);
  EXPECT_EQ(out[1024], 0xAA);
  // A full cache writes its oldest back, in order.
  for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(cache.Write(8 * 512 + i * 512, c.data(), 512));
  EXPECT_EQ(cache.Held(), 4u);
  ASSERT_TRUE(medium->Read(8 * 512, out.data(), 512));
  EXPECT_EQ(out[0], 0xCC);
  sim::FaultPlan plan;
  cache.PowerLoss(plan);
  ASSERT_TRUE(medium->Read(15 * 512, out.data(), 512));
  EXPECT_EQ(out[0], 0);  // the newest four were only in the cache
}

// The cache against a plain model: a list of held writes in the order written, each newer write
// cutting its range out of the older ones. Random writes, writes through, discards, flushes and
// a small capacity, then a power failure whose plan keeps a different number of leading sectors
// of each held write: the reads, the held count and the medium agree with the model all along.
TEST(VolatileCache, MatchesAListOfHeldWritesInTheOrderWritten) {
  constexpr uint64_t kSector = 512, kSectors = 96;
  struct Held {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  struct Model {
    std::vector<uint8_t> medium = std::vector<uint8_t>(kSectors * kSector, 0);
    std::vector<Held> held;
    void Forget(uint64_t offset, uint64_t length) {
      std::vector<Held> kept;
      for (Held& h : held) {
        const uint64_t h_end = h.offset + h.bytes.size(), end = offset + length;
        if (h_end <= offset || h.offset >= end) {
          kept.push_back(std::move(h));
          continue;
        }
        if (h.offset < offset)
          kept.push_back({h.offset, {h.bytes.begin(), h.bytes.begin() + (offset - h.offset)}});
        if (h_end > end) kept.push_back({end, {h.bytes.begin() + (end - h.offset), h.bytes.end()}});
      }
      held.swap(kept);
    }
    void Land(const Held& h) {
      std::copy(h.bytes.begin(), h.bytes.end(), medium.begin() + h.offset);
    }
    std::vector<uint8_t> Read(uint64_t offset, uint64_t length) const {
      std::vector<uint8_t> out(medium.begin() + offset, medium.begin() + offset + length);
      for (const Held& h : held)
        for (uint64_t b = 0; b < h.bytes.size(); ++b)
          if (h.offset + b >= offset && h.offset + b < offset + length)
            out[h.offset + b - offset] = h.bytes[b];
      return out;
    }
  };
  // Each held write's survivors: a different number of its leading sectors, by its place.
  auto survivors = [](uint64_t nth, uint64_t, uint64_t sectors) {
    return (nth * 5) % (sectors + 1);
  };
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const uint64_t capacity = (4 + seed % 12) * kSector;
    auto medium = std::make_shared<sim::MemoryStore>(kSectors * kSector);
    sim::VolatileCache cache(medium, kSector, true, capacity);
    Model model;
    uint32_t random = seed * 2654435761u;
    auto next = [&](uint32_t below) {
      random = random * 1103515245u + 12345u;
      return (random >> 8) % below;
    };
    for (int step = 0; step < 300; ++step) {
      const uint64_t first = next(kSectors),
                     count = 1 + next(std::min<uint64_t>(12, kSectors - first));
      const uint64_t offset = first * kSector, length = count * kSector;
      std::vector<uint8_t> data(length);
      for (auto& b : data) b = static_cast<uint8_t>(next(256));
      const uint32_t what = next(20);
      if (what < 12) {
        ASSERT_TRUE(cache.Write(offset, data.data(), length));
        model.Forget(offset, length);
        model.held.push_back({offset, data});
        uint64_t bytes = 0;
        for (const Held& h : model.held) bytes += h.bytes.size();
        while (bytes > capacity && model.held.size() > 1) {
          bytes -= model.held.front().bytes.size();
          model.Land(model.held.front());
          model.held.erase(model.held.begin());
        }
      } else if (what < 14) {
        ASSERT_TRUE(cache.WriteThrough(offset, data.data(), length));
        model.Forget(offset, length);
        model.Land({offset, data});
      } else if (what < 15) {
        ASSERT_TRUE(cache.Discard(offset, length));
        model.Forget(offset, length);
        std::fill(model.medium.begin() + offset, model.medium.begin() + offset + length, 0);
      } else if (what < 16) {
        ASSERT_TRUE(cache.Flush());
        for (const Held& h : model.held) model.Land(h);
        model.held.clear();
      } else {
        std::vector<uint8_t> back(length);
        ASSERT_TRUE(cache.Read(offset, back.data(), length));
        ASSERT_EQ(back, model.Read(offset, length)) << "step " << step;
      }
      ASSERT_EQ(cache.Held(), model.held.size()) << "step " << step;
    }
    sim::FaultPlan plan;
    plan.SetPowerLossSurvivors(survivors);
    cache.PowerLoss(plan);
    uint64_t nth = 0;
    for (const Held& h : model.held) {
      const uint64_t sectors = h.bytes.size() / kSector;
      const uint64_t kept = std::min(survivors(++nth, h.offset / kSector, sectors), sectors);
      model.Land({h.offset, {h.bytes.begin(), h.bytes.begin() + kept * kSector}});
    }
    std::vector<uint8_t> image(kSectors * kSector);
    ASSERT_TRUE(medium->Read(0, image.data(), image.size()));
    EXPECT_EQ(image, model.medium);
  }
}

}  // namespace
