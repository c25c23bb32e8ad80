// The standards-only AHCI test driver against our HBA and disk and against the emulator's:
// bring-up and IDENTIFY, DMA and NCQ transfers checked against the image, COMRESET, failing
// sectors and a read past the end, interrupts. Each backend's own choices come from its table.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>

#include "backends.h"

namespace {

using namespace ahci_test;
using backends::Backend;

constexpr uint8_t kReadDmaExt = 0x25, kWriteDmaExt = 0x35, kReadFpdma = 0x60, kWriteFpdma = 0x61,
                  kFlushCacheExt = 0xEA;
constexpr uint32_t kPort = 0;

class AhciBackends : public ::testing::TestWithParam<Backend> {
 protected:
  void Up(std::vector<backends::BadSector> bad = {}) {
    ASSERT_TRUE(bench.Build(GetParam(), 64ull << 20, bad)) << bench.error;
    d().ResetHba();
    ASSERT_TRUE(d().PortUp(kPort));
  }
  TestDriver& d() { return *bench.driver; }
  const backends::AhciFacts& facts() { return backends::Facts(GetParam()); }

  // One DMA command over `buffer` (page-sized PRD entries), waited for.
  Outcome Dma(uint8_t command, uint64_t lba, uint32_t sectors, DmaMemory& buffer) {
    Ata ata;
    ata.command = command;
    ata.lba = lba;
    ata.count = static_cast<uint16_t>(sectors);
    std::vector<Prd> prds;
    for (uint32_t at = 0; at < sectors * 512; at += 4096)
      prds.push_back({buffer.phys(at), std::min<uint32_t>(4096, sectors * 512 - at)});
    return d().Exec(kPort, 1, ata, prds, command == kWriteDmaExt);
  }

  // Writes are on the medium (the image) only once the drive's cache is flushed.
  void Flush() {
    Ata ata;
    ata.command = kFlushCacheExt;
    Outcome out = d().Exec(kPort, 2, ata, {}, false);
    ASSERT_TRUE(out.completed) << std::hex << out.is << " " << out.tfd;
  }

  backends::AhciBench bench;
};

TEST_P(AhciBackends, BringUpAndIdentify) {
  ASSERT_TRUE(bench.Build(GetParam())) << bench.error;
  // The class code says AHCI whoever built the HBA.
  EXPECT_EQ(bench.hba->ConfigRead(0x08, 4) >> 8, 0x010601u);
  uint32_t cap = d().Read(CAP);
  EXPECT_EQ((cap & 0x1F) + 1, facts().ports);
  EXPECT_EQ(((cap >> 8) & 0x1F) + 1, facts().slots);
  EXPECT_TRUE(cap & (1u << 30));  // SNCQ
  EXPECT_TRUE(cap & (1u << 31));  // S64A
  EXPECT_EQ((cap >> 18) & 1, facts().ahci_only ? 1u : 0u);
  EXPECT_EQ(d().Read(VS), facts().version);

  d().ResetHba();
  EXPECT_EQ(d().Read(GHC) & (GHC_HR | GHC_AE), GHC_AE);
  ASSERT_TRUE(d().PortUp(kPort));
  EXPECT_EQ(d().PortRead(kPort, PxSSTS) & 0xF, 3u);  // device present, PHY up
  EXPECT_EQ(d().PortRead(kPort, PxSIG), 0x00000101u);
  uint32_t tfd = d().PortRead(kPort, PxTFD);
  EXPECT_EQ(tfd & (TFD_BSY | TFD_DRQ | TFD_ERR), 0u) << std::hex << tfd;
  EXPECT_EQ(tfd & 0xFF, facts().signature_status) << std::hex << tfd;

  std::vector<uint16_t> id = d().Identify(kPort);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(id[100] | uint64_t{id[101]} << 16 | uint64_t{id[102]} << 32, bench.sectors);
  EXPECT_TRUE(id[83] & (1u << 10));  // 48-bit addressing
  EXPECT_TRUE(id[76] & (1u << 8));   // NCQ
  EXPECT_GE(id[75] & 0x1F, 0u);
  if ((id[255] & 0xFF) == 0xA5) {
    uint8_t sum = 0;
    for (uint16_t w : id) sum = static_cast<uint8_t>(sum + (w & 0xFF) + (w >> 8));
    EXPECT_EQ(sum, 0);
  }
  // PIO data-in ends with a PIO setup FIS carrying the ending status.
  uint32_t is = d().PortRead(kPort, PxIS);
  EXPECT_EQ(is, facts().identify_is) << std::hex << is;
  EXPECT_EQ(d().Fis(kPort)[0x20], 0x5F);
  EXPECT_EQ(d().Fis(kPort)[0x20 + 15], facts().identify_end_status);
  EXPECT_EQ(d().PortRead(kPort, PxTFD) & 0xFF, 0x50u);
}

TEST_P(AhciBackends, DmaWritesReachTheImageAndReadBack) {
  Up();
  constexpr uint32_t kSectors = 64;  // 32 KiB in 8 PRD entries
  DmaMemory out(bench.machine, kSectors * 512), in(bench.machine, kSectors * 512);
  Fill(out.host(), kSectors * 512, 7);
  const uint64_t lba = 12345;
  Outcome w = Dma(kWriteDmaExt, lba, kSectors, out);
  ASSERT_TRUE(w.completed) << std::hex << w.is << " " << w.tfd;
  EXPECT_EQ(w.prdbc, kSectors * 512);
  Flush();
  EXPECT_EQ(backends::ReadImage(bench.image, lba * 512, kSectors * 512),
            std::vector<uint8_t>(out.host(), out.host() + kSectors * 512));

  // Data put on the image behind the controller's back comes back through a read.
  std::vector<uint8_t> planted(kSectors * 512);
  Fill(planted.data(), planted.size(), 99);
  backends::WriteImage(bench.image, 777 * 512, planted);
  Outcome r = Dma(kReadDmaExt, 777, kSectors, in);
  ASSERT_TRUE(r.completed) << std::hex << r.is << " " << r.tfd;
  EXPECT_EQ(std::vector<uint8_t>(in.host(), in.host() + planted.size()), planted);
}

TEST_P(AhciBackends, QueuedCommandsCompleteThroughSetDeviceBits) {
  Up();
  constexpr uint32_t kTags = 8, kSectors = 16;
  DmaMemory data(bench.machine, kTags * kSectors * 512);
  Fill(data.host(), data.size(), 3);
  auto issue = [&](uint8_t command, bool write) {
    d().PortWrite(kPort, PxIS, 0xFFFFFFFF);
    for (uint32_t tag = 0; tag < kTags; ++tag) {
      Ata ata;
      ata.command = command;
      ata.features = kSectors;                      // FPDMA: count in FEATURES
      ata.count = static_cast<uint16_t>(tag << 3);  // tag in COUNT 7:3
      ata.lba = 4096 + 1000 * tag;                  // scattered over the disk
      d().Build(kPort, tag, ata, {{data.phys(tag * kSectors * 512), kSectors * 512}}, write);
    }
    d().Issue(kPort, (1u << kTags) - 1, true);
    return d().RunUntil(
        [&] { return d().PortRead(kPort, PxSACT) == 0 && d().PortRead(kPort, PxCI) == 0; },
        kSecond);
  };
  ASSERT_TRUE(issue(kWriteFpdma, true));
  EXPECT_FALSE(d().PortRead(kPort, PxIS) & IS_TFES);
  EXPECT_TRUE(d().PortRead(kPort, PxIS) & IS_SDBS);
  Flush();
  for (uint32_t tag = 0; tag < kTags; ++tag) {
    const uint8_t* want = data.host() + tag * kSectors * 512;
    EXPECT_EQ(backends::ReadImage(bench.image, (4096 + 1000 * tag) * 512ull, kSectors * 512),
              std::vector<uint8_t>(want, want + kSectors * 512))
        << "tag " << tag;
  }
  std::vector<uint8_t> written(data.host(), data.host() + data.size());
  std::memset(data.host(), 0, data.size());
  ASSERT_TRUE(issue(kReadFpdma, false));
  EXPECT_EQ(std::vector<uint8_t>(data.host(), data.host() + data.size()), written);
}

TEST_P(AhciBackends, ComresetBringsTheSignatureBack) {
  Up();
  d().StopPort(kPort);
  d().Comreset(kPort);
  ASSERT_TRUE(d().RunUntil([&] { return (d().PortRead(kPort, PxSSTS) & 0xF) == 3; }, 100 * kMs));
  // The device's COMINIT answering the COMRESET sets PxSERR.DIAG.X (exchanged).
  EXPECT_EQ((d().PortRead(kPort, PxSERR) & SERR_DIAG_X) != 0, facts().comreset_exchanged);
  ASSERT_TRUE(d().PortUp(kPort));
  EXPECT_EQ(d().PortRead(kPort, PxSIG), 0x00000101u);
  EXPECT_EQ(d().Identify(kPort).size(), 256u);
}

TEST_P(AhciBackends, FailingSectorsAndReadsPastTheEnd) {
  const uint64_t bad_read = 2048, bad_write = 4096;
  Up({{bad_read, false}, {bad_write, true}});
  DmaMemory buffer(bench.machine, 8 * 512);
  struct Case {
    const char* what;
    uint8_t command;
    uint64_t lba;
    uint8_t error;
  };
  const Case cases[] = {
      {"read over a failing sector", kReadDmaExt, bad_read - 2, facts().read_fault_error},
      {"write over a failing sector", kWriteDmaExt, bad_write - 1, facts().write_fault_error},
      {"read past the end", kReadDmaExt, bench.sectors - 4, facts().past_end_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = Dma(c.command, c.lba, 8, buffer);
    EXPECT_FALSE(out.completed);
    EXPECT_TRUE(out.is & IS_TFES) << std::hex << out.is;
    EXPECT_TRUE(out.tfd & TFD_ERR) << std::hex << out.tfd;
    EXPECT_EQ((out.tfd >> 8) & 0xFF, c.error) << std::hex << out.tfd;
    d().RestartAfterError(kPort);
    // The port works again: a good sector reads.
    Outcome good = Dma(kReadDmaExt, 100, 8, buffer);
    EXPECT_TRUE(good.completed) << std::hex << good.is << " " << good.tfd;
  }
}

TEST_P(AhciBackends, CompletionRaisesTheInterrupt) {
  Up();
  d().PortWrite(kPort, PxIE, 0xFFFFFFFF);
  d().Write(IS, 0xFFFFFFFF);
  d().Write(GHC, d().Read(GHC) | GHC_IE);
  DmaMemory buffer(bench.machine, 8 * 512);
  Outcome out = Dma(kReadDmaExt, 10, 8, buffer);
  ASSERT_TRUE(out.completed);
  EXPECT_TRUE(d().RunUntil([&] { return bench.machine.LevelAsserted(bench.hba.get()); }, 50 * kMs));
  EXPECT_TRUE(d().Read(IS) & (1u << kPort));
  // Clearing the port's status, then the HBA's, takes the line down.
  d().PortWrite(kPort, PxIS, 0xFFFFFFFF);
  d().Write(IS, 1u << kPort);
  EXPECT_TRUE(
      d().RunUntil([&] { return !bench.machine.LevelAsserted(bench.hba.get()); }, 50 * kMs));
}

// Hot removal: the emulator's own unplug, our surprise removal. Afterwards the HBA's registers
// and configuration space read all ones, as a driver's removal check expects.
TEST_P(AhciBackends, RemovedControllerReadsAllOnes) {
  Up();
  DmaMemory buffer(bench.machine, 8 * 512);
  ASSERT_TRUE(Dma(kReadDmaExt, 10, 8, buffer).completed);
  if (auto* q = dynamic_cast<sim::QemuFunction*>(bench.hba.get())) {
    std::string error;
    ASSERT_TRUE(q->HotRemove(&error)) << error;
    EXPECT_FALSE(q->HotRemove()) << "a second removal finds nothing to remove";
  } else {
    bench.hba->SurpriseRemove();
  }
  EXPECT_EQ(d().Read(CAP), 0xFFFFFFFFu);
  EXPECT_EQ(d().PortRead(kPort, PxSSTS), 0xFFFFFFFFu);
  EXPECT_EQ(bench.hba->ConfigRead(0x00, 4), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Both, AhciBackends, ::testing::Values(Backend::kModel, Backend::kQemu),
                         [](const auto& info) { return backends::Name(info.param); });

}  // namespace
