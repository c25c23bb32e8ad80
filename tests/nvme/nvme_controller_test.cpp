#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>

#include "nvme/nvme_test_driver.h"
#include "sim/block_store.h"
#include "sim/machine.h"
#include "sim/nvme_controller.h"

namespace {

using namespace nvmetest;

constexpr uint64_t kMiB = 1 << 20;

class Nvme : public ::testing::Test {
 protected:
  static sim::NvmeControllerConfig Config() {
    sim::NvmeControllerConfig c;
    c.serial = "SN-0042";
    c.model = "Model Under Test";
    c.firmware = "FW100";
    c.mqes = 255;
    c.dstrd = 1;
    c.timeout = 4;  // 2 s
    c.max_io_queues = 8;
    c.msix_vectors = 9;
    sim::NvmeNamespaceConfig a;
    a.store = std::make_shared<sim::MemoryStore>(64 * kMiB);
    sim::NvmeNamespaceConfig b;
    b.store = std::make_shared<sim::MemoryStore>(64 * kMiB);
    b.formats = {{512, 0}, {4096, 0}, {4096, 8}};
    b.format_index = 1;
    b.lba_range_type = true;
    b.lba_range_kind = 0x01;
    b.lba_range_attributes = 0x01;
    c.namespaces = {a, b};
    return c;
  }

  void Build(const sim::NvmeControllerConfig& config) {
    ctrl = std::make_shared<sim::NvmeController>(config);
    machine.Plug(ctrl);
    machine.SetInterruptSink(&sink);
    drv = std::make_unique<Driver>(machine, *ctrl);
  }
  void SetUp() override { Build(Config()); }

  // Enable, Number of Queues, MSI-X, and `pairs` I/O queue pairs, pair q on vector q.
  void BringUp(uint16_t pairs = 2, uint32_t entries = 64) {
    ASSERT_TRUE(drv->Enable());
    ASSERT_TRUE(drv->SetFeatures(0x07, (pairs - 1u) << 16 | (pairs - 1u)).ok());
    drv->EnableMsix(pairs + 1);
    for (uint16_t q = 1; q <= pairs; ++q) ASSERT_TRUE(drv->CreateQueuePair(q, entries, q).ok());
  }

  sim::BlockStore& Store(uint32_t nsid) { return *ctrl->config().namespaces[nsid - 1].store; }
  // What the store holds once the controller has flushed its volatile cache (on queue 1).
  std::vector<uint8_t> Image(uint32_t nsid, uint64_t offset, uint64_t length) {
    if (drv->queue(1) != nullptr) {
      EXPECT_TRUE(drv->Run(1, Sqe(kFlush, nsid))->ok());
    }
    std::vector<uint8_t> out(length);
    EXPECT_TRUE(Store(nsid).Read(offset, out.data(), length));
    return out;
  }
  static std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
    return v;
  }
  Cqe Rw(uint8_t opcode, uint32_t nsid, uint64_t slba, uint32_t blocks, uint8_t* host,
         uint64_t length, uint16_t qid = 1) {
    auto c = drv->Io(qid, opcode, nsid, slba, blocks, host, length);
    EXPECT_TRUE(c.has_value());
    return c ? *c : Cqe{0, 0, 0, 0, 0xFFFF};
  }

  // A 512-byte buffer, and a one-block command of namespace 1 over it.
  uint8_t* Block() {
    if (!block_) block_ = std::make_unique<DmaBuffer>(machine, 512);
    return block_->data();
  }
  Sqe OneBlock(uint8_t opcode) {
    Sqe s(opcode, 1);
    s.Prp(machine.memory().PhysicalOf(Block()));
    return s;
  }

  sim::Machine machine;
  RecordingSink sink;
  std::shared_ptr<sim::NvmeController> ctrl;
  std::unique_ptr<Driver> drv;
  std::unique_ptr<DmaBuffer> block_;
};

TEST_F(Nvme, ConfigurationSpaceAndCapabilities) {
  EXPECT_EQ(ctrl->ConfigRead(0x00, 2), 0x7A78u);
  EXPECT_EQ(ctrl->ConfigRead(0x09, 1), 0x02u);  // NVM Express
  EXPECT_EQ(ctrl->ConfigRead(0x0A, 2), 0x0108u);
  EXPECT_TRUE(ctrl->ConfigRead(0x06, 2) & 0x10);
  // Capability list: PCI Express, then MSI-X with the configured table size in BAR0.
  uint32_t first = ctrl->ConfigRead(0x34, 1);
  EXPECT_EQ(ctrl->ConfigRead(first, 1), 0x10u);
  uint32_t second = ctrl->ConfigRead(first + 1, 1);
  EXPECT_EQ(ctrl->ConfigRead(second, 1), 0x11u);
  EXPECT_EQ(ctrl->ConfigRead(second + 2, 2) & 0x7FF, 8u);
  uint32_t table = ctrl->ConfigRead(second + 4, 4);
  EXPECT_EQ(table & 7, 0u);
  EXPECT_GE(table, 0x1000u + 2 * 9 * 8);  // after every doorbell
  EXPECT_LT(table, ctrl->BarSize(0));
  // The table size is read-only; enable and function mask are not.
  ctrl->ConfigWrite(second + 2, 2, 0xC000 | 0x7FF);
  EXPECT_EQ(ctrl->ConfigRead(second + 2, 2), 0xC008u);
  // BAR0 is 64-bit memory and sizes the standard way.
  ctrl->ConfigWrite(0x10, 4, 0xFFFFFFFF);
  EXPECT_EQ(ctrl->ConfigRead(0x10, 4), static_cast<uint32_t>(~(ctrl->BarSize(0) - 1)) | 0x4u);

  uint64_t cap = drv->Read64(kCap);
  EXPECT_EQ(cap & 0xFFFF, 255u);      // MQES
  EXPECT_EQ((cap >> 16) & 1, 1u);     // CQR
  EXPECT_EQ((cap >> 24) & 0xFF, 4u);  // TO
  EXPECT_EQ((cap >> 32) & 0xF, 1u);   // DSTRD
  EXPECT_EQ((cap >> 37) & 1, 1u);     // NVM command set
  EXPECT_EQ((cap >> 48) & 0xF, 0u);   // MPSMIN
  EXPECT_EQ(drv->Read32(kCap + 4), static_cast<uint32_t>(cap >> 32));
  EXPECT_EQ(drv->Read32(kVs), 0x00010400u);
  EXPECT_EQ(ctrl->MmioRead(0, kVs + 2, 2), 0x0001u);
}

TEST_F(Nvme, ReadyFollowsEnableAfterTheDelayAndAdminQueueWorks) {
  drv->Write32(kAqa, 0x000F000F);
  DmaBuffer sq(machine, 16 * 64), cq(machine, 16 * 16);
  drv->Write64(kAsq, sq.phys());
  drv->Write64(kAcq, cq.phys());
  EXPECT_EQ(drv->Read64(kAsq), sq.phys());
  drv->Write32(kCc, kCcEnable);
  EXPECT_EQ(drv->Read32(kCsts) & 1, 0u);  // not inside the register write
  machine.events().RunUntil(machine.events().Now() + 999'999);
  EXPECT_EQ(drv->Read32(kCsts) & 1, 0u);
  machine.events().RunUntil(machine.events().Now() + 1);
  EXPECT_EQ(drv->Read32(kCsts) & 1, 1u);
  drv->Write32(kCc, 0x00460000);
  EXPECT_EQ(drv->Read32(kCsts) & 1, 1u);
  EXPECT_TRUE(drv->WaitReady(false));

  for (bool split : {true, false}) {
    ASSERT_TRUE(drv->Enable(8, split));
    DmaBuffer id(machine, 4096);
    EXPECT_TRUE(drv->Identify(1, 0, id).ok());
  }
}

TEST_F(Nvme, StrictModeRecordsControllerConfigurationBreaches) {
  ASSERT_TRUE(drv->Enable());
  EXPECT_TRUE(machine.Violations().empty());
  // CC.MPS may not change under an enabled controller.
  drv->Write32(kCc, drv->Read32(kCc) | 1u << 7);
  // Enabled again before the reset has cleared CSTS.RDY.
  drv->Write32(kCc, 0);
  ASSERT_EQ(drv->Read32(kCsts) & 1u, 1u);
  drv->Write32(kCc, kCcEnable);
  EXPECT_EQ(machine.Violations(),
            (std::vector<std::string>{
                "protocol violation: nvme: CC.CSS, CC.MPS or CC.AMS changed while CC.EN is set",
                "protocol violation: nvme: CC.EN set again before CSTS.RDY cleared"}));
  machine.ClearViolations();
  // The same steps in order are the protocol.
  ASSERT_TRUE(drv->Enable());
  EXPECT_TRUE(machine.Violations().empty());
}

TEST_F(Nvme, IdentifiesControllerAndNamespaces) {
  ASSERT_TRUE(drv->Enable());
  DmaBuffer id(machine, 4096);
  ASSERT_TRUE(drv->Identify(1, 0, id).ok());
  const uint8_t* d = id.data();
  EXPECT_EQ(d[0] | d[1] << 8, 0x7A78);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 4), 20), "SN-0042             ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 24), 16), "Model Under Test");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 64), 8), "FW100   ");
  EXPECT_EQ(d[77], 5);       // MDTS
  EXPECT_EQ(d[261] & 1, 1);  // LPA: per-namespace health
  EXPECT_EQ(d[512], 0x66);   // SQES
  EXPECT_EQ(d[513], 0x44);   // CQES
  uint32_t nn;
  std::memcpy(&nn, d + 516, 4);
  EXPECT_EQ(nn, 2u);
  EXPECT_EQ(d[520] & 0x0C, 0x0C);      // ONCS: DSM, Write Zeroes
  EXPECT_EQ(d[522] | d[523] << 8, 0);  // FUSES
  EXPECT_EQ(d[525] & 1, 1);            // VWC

  ASSERT_TRUE(drv->Identify(2, 0, id).ok());
  uint32_t list[3];
  std::memcpy(list, id.data(), sizeof(list));
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], 2u);
  EXPECT_EQ(list[2], 0u);
  ASSERT_TRUE(drv->Identify(2, 1, id).ok());
  std::memcpy(list, id.data(), sizeof(list));
  EXPECT_EQ(list[0], 2u);

  struct Case {
    uint32_t nsid;
    uint64_t nsze;
    uint8_t nlbaf, flbas, lbads;
    uint16_t ms;
  };
  for (const Case& c :
       {Case{1, 64 * kMiB / 512, 0, 0, 9, 0}, Case{2, 64 * kMiB / 4096, 2, 1, 12, 0}}) {
    ASSERT_TRUE(drv->Identify(0, c.nsid, id).ok());
    uint64_t nsze;
    std::memcpy(&nsze, id.data(), 8);
    EXPECT_EQ(nsze, c.nsze) << c.nsid;
    EXPECT_EQ(id.data()[25], c.nlbaf);
    EXPECT_EQ(id.data()[26] & 0xF, c.flbas);
    uint32_t lbaf;
    std::memcpy(&lbaf, id.data() + 128 + 4 * c.flbas, 4);
    EXPECT_EQ((lbaf >> 16) & 0xFF, c.lbads);
    EXPECT_EQ(lbaf & 0xFFFF, c.ms);
  }
  std::memcpy(list, id.data() + 128 + 8, 4);
  EXPECT_EQ(list[0], 8u | 12u << 16);  // the metadata format of namespace 2 is listed

  // Namespace identification descriptors repeat the namespace's EUI64 and NGUID.
  DmaBuffer descriptors(machine, 4096);
  for (uint32_t nsid : {1u, 2u}) {
    ASSERT_TRUE(drv->Identify(0, nsid, id).ok());
    ASSERT_TRUE(drv->Identify(3, nsid, descriptors).ok());
    const uint8_t* d = descriptors.data();
    EXPECT_EQ(d[0], 0x01) << nsid;  // EUI64
    EXPECT_EQ(d[1], 8);
    EXPECT_EQ(std::memcmp(d + 4, id.data() + 120, 8), 0);
    EXPECT_EQ(d[12], 0x02);  // NGUID
    EXPECT_EQ(d[13], 16);
    EXPECT_EQ(std::memcmp(d + 16, id.data() + 104, 16), 0);
    EXPECT_EQ(d[32], 0);  // end of the list
  }

  for (uint8_t cns : {0, 3}) {
    for (uint32_t nsid : {0u, 3u, 0xFFFFFFFFu}) {
      Cqe c = drv->Identify(cns, nsid, id);
      EXPECT_EQ(c.sct(), 0);
      EXPECT_EQ(c.sc(), 0x0B) << int{cns} << " " << nsid;
    }
  }
  EXPECT_EQ(drv->Identify(0x7F, 0, id).sc(), 0x02);
}

TEST_F(Nvme, InactiveNamespaceIdentifiesAsZeros) {
  sim::NvmeControllerConfig config = Config();
  config.namespaces.insert(config.namespaces.begin(), sim::NvmeNamespaceConfig{});
  Build(config);
  ASSERT_TRUE(drv->Enable());
  DmaBuffer id(machine, 4096);
  for (uint8_t cns : {0, 3}) {  // the namespace data and its identification descriptors
    std::memset(id.data(), 0xAA, 4096);
    ASSERT_TRUE(drv->Identify(cns, 1, id).ok());
    EXPECT_EQ(std::count(id.data(), id.data() + 4096, 0), 4096) << int{cns};
  }
  ASSERT_TRUE(drv->Identify(2, 0, id).ok());
  uint32_t first;
  std::memcpy(&first, id.data(), 4);
  EXPECT_EQ(first, 2u);
}

TEST_F(Nvme, NumberOfQueuesAndQueueCreationRules) {
  ASSERT_TRUE(drv->Enable());
  Cqe c = drv->SetFeatures(0x07, 0xFFFF);
  EXPECT_EQ(c.sc(), 0x02);  // 65536 queues is invalid
  c = drv->SetFeatures(0x07, 63u << 16 | 2u);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.dw0, 7u << 16 | 2u);  // NCQA clipped to the controller's 8, NSQA as asked
  EXPECT_EQ(drv->GetFeatures(0x07).dw0, 7u << 16 | 2u);

  struct Case {
    const char* what;
    uint16_t qid;
    uint32_t qsize;
    uint32_t cdw11;
    uint8_t sct, sc;
  };
  DmaBuffer memory(machine, 256 * 64);
  for (const Case& k :
       {Case{"qid 0", 0, 15, 1, 1, 0x01}, Case{"above NCQA", 9, 15, 1, 1, 0x01},
        Case{"size 1", 1, 0, 1, 1, 0x02}, Case{"above MQES", 1, 256, 1, 1, 0x02},
        Case{"not contiguous", 1, 15, 0, 0, 0x02}, Case{"vector", 1, 15, 9u << 16 | 3, 1, 0x08}}) {
    Sqe s(kCreateCq);
    s.Prp(memory.phys());
    s.Set(10, k.qsize << 16 | k.qid);
    s.Set(11, k.cdw11);
    Cqe r = drv->Admin(s);
    EXPECT_EQ(r.sct(), k.sct) << k.what;
    EXPECT_EQ(r.sc(), k.sc) << k.what;
    EXPECT_TRUE(r.dnr()) << k.what;
  }
  // A vector beyond the MSI-X table is also the driver's protocol violation.
  auto violations = machine.Violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("interrupt vector 9"), std::string::npos);
  machine.ClearViolations();
  Sqe misaligned(kCreateCq);
  misaligned.Prp(memory.phys() + 64);
  misaligned.Set(10, 15u << 16 | 1);
  misaligned.Set(11, 1);
  EXPECT_EQ(drv->Admin(misaligned).sc(), 0x13);

  // An SQ needs an existing CQ; SQ ids above NSQA + 1 are refused.
  Sqe sq(kCreateSq);
  sq.Prp(memory.phys());
  sq.Set(10, 15u << 16 | 1);
  sq.Set(11, 1u << 16 | 1);
  Cqe r = drv->Admin(sq);
  EXPECT_EQ(r.sct(), 1);
  EXPECT_EQ(r.sc(), 0x00);
  ASSERT_TRUE(drv->CreateQueuePair(1, 16, 1).ok());
  sq.Set(10, 15u << 16 | 4);
  EXPECT_EQ(drv->Admin(sq).sc(), 0x01);

  // A CQ with an SQ on it cannot be deleted; after queues exist, Number of Queues is refused.
  Sqe dcq(kDeleteCq);
  dcq.Set(10, 1);
  r = drv->Admin(dcq);
  EXPECT_EQ(r.sct(), 1);
  EXPECT_EQ(r.sc(), 0x0C);
  EXPECT_EQ(drv->SetFeatures(0x07, 0).sc(), 0x0C);
  EXPECT_TRUE(drv->DeleteQueuePair(1).ok());
  Sqe dsq(kDeleteSq);
  dsq.Set(10, 1);
  EXPECT_EQ(drv->Admin(dsq).sc(), 0x01);
}

TEST_F(Nvme, QueuesDescribedByPrpListsWhenContiguityIsNotRequired) {
  sim::NvmeControllerConfig config = Config();
  config.cqr = false;
  Build(config);
  ASSERT_TRUE(drv->Enable());
  EXPECT_EQ((drv->Read64(kCap) >> 16) & 1, 0u);
  // 128-entry queues spread over scattered pages: the SQ takes two, the CQ one.
  DmaBuffer sq(machine, 128 * 64, false), cq(machine, 128 * 16, false), lists(machine, 2 * 4096);
  auto* sq_list = reinterpret_cast<uint64_t*>(lists.data());
  auto* cq_list = reinterpret_cast<uint64_t*>(lists.data() + 4096);
  sq_list[0] = sq.phys();
  sq_list[1] = sq.phys(4096);
  cq_list[0] = cq.phys();
  Sqe create_cq(kCreateCq);
  create_cq.Prp(lists.phys(4096));
  create_cq.Set(10, 127u << 16 | 1);
  create_cq.Set(11, 1u << 16 | 2);  // IEN, not contiguous
  ASSERT_TRUE(drv->Admin(create_cq).ok());
  Sqe create_sq(kCreateSq);
  create_sq.Prp(lists.phys());
  create_sq.Set(10, 127u << 16 | 1);
  create_sq.Set(11, 1u << 16);
  ASSERT_TRUE(drv->Admin(create_sq).ok());
  sq_list[0] = sq.phys() + 64;  // a queue page must be page aligned
  create_sq.Set(10, 127u << 16 | 2);
  create_sq.Set(11, 1u << 16);
  EXPECT_EQ(drv->Admin(create_sq).sc(), 0x13);
  sq_list[0] = sq.phys();
  sq_list[2] = sq.phys();  // and so must the list itself
  sq_list[3] = sq.phys(4096);
  create_sq.Prp(lists.phys(16));
  EXPECT_EQ(drv->Admin(create_sq).sc(), 0x13);

  // Drive the new pair by hand through entries on both SQ pages.
  DmaBuffer block(machine, 512);
  uint64_t stride = 4u << ((drv->Read64(kCap) >> 32) & 0xF);
  for (uint32_t i = 0; i < 100; ++i) {
    Sqe s(kRead, 1);
    s.Prp(block.phys());
    s.Cid(static_cast<uint16_t>(i));
    uint32_t slot = i % 128;
    std::memcpy(sq.data() + 64 * slot, s.b, 64);
    drv->Write32(0x1000 + 2 * stride, slot + 1);
    machine.events().RunUntil(machine.events().Now());
    uint8_t raw[16];
    std::memcpy(raw, cq.data() + 16 * slot, 16);
    uint32_t dw3;
    std::memcpy(&dw3, raw + 12, 4);
    ASSERT_EQ(dw3 & 0xFFFF, i);
    ASSERT_EQ((dw3 >> 16) & 1, 1u);
    ASSERT_EQ(dw3 >> 17, 0u);
    drv->Write32(0x1000 + 3 * stride, slot + 1);
  }
}

TEST_F(Nvme, QueuePairsSignalTheirOwnVectors) {
  BringUp(4);
  sink.Clear();
  for (uint16_t q = 1; q <= 4; ++q) {
    for (int i = 0; i < q; ++i) ASSERT_TRUE(Rw(kWrite, 1, q * 8 + i, 1, Block(), 512, q).ok());
  }
  EXPECT_EQ(sink.Messages(0), 0u);
  for (uint16_t q = 1; q <= 4; ++q) EXPECT_EQ(sink.Messages(q), q) << q;
  EXPECT_FALSE(machine.LevelAsserted(ctrl.get()));  // MSI-X replaces the pin

  // A masked vector leaves its bit pending in the PBA and fires when unmasked.
  uint32_t table = ctrl->ConfigRead(drv->msix_cap() + 4, 4) & ~7u;
  uint32_t pba = ctrl->ConfigRead(drv->msix_cap() + 8, 4) & ~7u;
  ctrl->MmioWrite(0, table + 16 * 2 + 12, 4, 1);
  ASSERT_TRUE(Rw(kRead, 1, 0, 1, Block(), 512, 2).ok());
  EXPECT_EQ(sink.Messages(2), 2u);
  EXPECT_EQ(ctrl->MmioRead(0, pba, 4), 1u << 2);
  ctrl->MmioWrite(0, table + 16 * 2 + 12, 4, 0);
  EXPECT_EQ(sink.Messages(2), 3u);
  EXPECT_EQ(ctrl->MmioRead(0, pba, 4), 0u);
}

TEST_F(Nvme, PinInterruptFollowsUnconsumedEntriesAndIntms) {
  ASSERT_TRUE(drv->Enable());
  ASSERT_TRUE(drv->CreateQueuePair(1, 16, 0).ok());
  EXPECT_FALSE(machine.LevelAsserted(ctrl.get()));
  Sqe s = OneBlock(kRead);
  drv->Submit(1, s);
  EXPECT_FALSE(machine.LevelAsserted(ctrl.get()));  // completion not yet posted
  machine.events().RunUntil(machine.events().Now());
  EXPECT_TRUE(machine.LevelAsserted(ctrl.get()));
  drv->Write32(kIntms, 1);
  EXPECT_FALSE(machine.LevelAsserted(ctrl.get()));
  EXPECT_EQ(drv->Read32(kIntmc), 1u);
  drv->Write32(kIntmc, 1);
  EXPECT_TRUE(machine.LevelAsserted(ctrl.get()));
  // Reading the entry is not enough; releasing it through the head doorbell drops the line.
  ASSERT_TRUE(drv->Poll(1, false).has_value());
  EXPECT_TRUE(machine.LevelAsserted(ctrl.get()));
  drv->Write32(drv->CqDoorbell(1), drv->queue(1)->head);
  EXPECT_FALSE(machine.LevelAsserted(ctrl.get()));
  // The command register's INTx disable holds the line low too.
  drv->Submit(1, s);
  machine.events().RunUntil(machine.events().Now());
  EXPECT_TRUE(machine.LevelAsserted(ctrl.get()));
  ctrl->ConfigWrite(0x04, 2, 0x0406);
  EXPECT_FALSE(machine.LevelAsserted(ctrl.get()));
}

TEST_F(Nvme, ReadsAndWritesThroughPrpListsLandInTheImage) {
  sim::NvmeControllerConfig config = Config();
  config.mdts = 10;  // 4 MiB, so one command needs a chained PRP list
  Build(config);
  BringUp(1);
  struct Case {
    const char* what;
    uint32_t nsid;
    uint64_t slba;
    uint32_t blocks;
    size_t offset;  // of the host buffer inside its first page
    bool pages;     // mapped page by page rather than contiguously
  };
  const Case cases[] = {
      {"one block", 1, 3, 1, 0, false},
      {"unaligned start, two pages", 1, 100, 8, 512, true},
      {"exactly two pages", 1, 200, 16, 0, true},
      {"three pages: a list", 1, 300, 24, 0, true},
      {"unaligned, list", 1, 1000, 200, 1024, true},
      {"4096-byte blocks", 2, 7, 33, 0, true},
      {"chained list", 1, 5000, 8192, 2048, true},
  };
  for (const Case& c : cases) {
    uint32_t block = c.nsid == 1 ? 512 : 4096;
    uint64_t length = uint64_t{c.blocks} * block;
    DmaBuffer out(machine, c.offset + length, !c.pages), in(machine, c.offset + length, !c.pages);
    std::vector<uint8_t> pattern = Pattern(length, static_cast<uint8_t>(c.slba));
    std::memcpy(out.data() + c.offset, pattern.data(), length);
    Cqe w = Rw(kWrite, c.nsid, c.slba, c.blocks, out.data() + c.offset, length);
    ASSERT_TRUE(w.ok()) << c.what << " status " << w.status;
    EXPECT_EQ(Image(c.nsid, c.slba * block, length), pattern) << c.what;
    Cqe r = Rw(kRead, c.nsid, c.slba, c.blocks, in.data() + c.offset, length);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(std::memcmp(in.data() + c.offset, pattern.data(), length), 0) << c.what;
  }
  EXPECT_TRUE(machine.memory().Faults().empty());
}

TEST_F(Nvme, PrpViolationsCompleteWithTheStandardStatus) {
  BringUp(1);
  DmaBuffer data(machine, 4 * 4096), list(machine, 4096);
  auto* entries = reinterpret_cast<uint64_t*>(list.data());
  entries[0] = data.phys(4096);
  entries[1] = data.phys(2 * 4096) + 512;  // a list entry with an offset
  // Lists that start two entries before the end of a page, so their second entry chains to
  // the next list page: once to a page start, once to an offset into the page.
  DmaBuffer chains(machine, 4 * 4096);
  auto* chain = reinterpret_cast<uint64_t*>(chains.data());
  for (int bad = 0; bad < 2; ++bad) {
    uint64_t* first = chain + 1024 * bad;
    uint64_t next = chains.phys((2 * bad + 1) * 4096) + (bad ? 8 : 0);
    first[510] = data.phys(4096);
    first[511] = next;
    uint64_t* second = chain + 1024 * bad + 512 + (bad ? 1 : 0);
    second[0] = data.phys(2 * 4096);
    second[1] = data.phys(3 * 4096);
  }
  struct Case {
    const char* what;
    uint64_t prp1, prp2;
    uint32_t blocks;
    uint8_t sc;
    bool dnr;
  };
  const Case cases[] = {
      {"PRP1 not dword aligned", data.phys() + 2, 0, 1, 0x13, true},
      {"PRP2 data pointer with an offset", data.phys(), data.phys(4096) + 8, 16, 0x13, true},
      {"PRP2 list pointer not qword aligned", data.phys(), list.phys() + 4, 24, 0x13, true},
      {"list entry with an offset", data.phys(), list.phys(), 24, 0x13, true},
      {"list at an offset chaining to a page start", data.phys(), chains.phys(4080), 32, 0x00,
       false},
      {"list chaining to an offset", data.phys(), chains.phys(2 * 4096 + 4080), 32, 0x13, true},
      {"PRP1 outside memory", 0x10, 0, 1, 0x04, false},
      {"list outside memory", data.phys(), 0x7000'0000'0000, 24, 0x04, false},
  };
  for (const Case& c : cases) {
    Sqe s(kRead, 1);
    s.Prp(c.prp1, c.prp2);
    s.Set(12, c.blocks - 1);
    auto r = drv->Run(1, s);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->sct(), 0) << c.what;
    EXPECT_EQ(r->sc(), c.sc) << c.what;
    EXPECT_EQ(r->dnr(), c.dnr) << c.what;
  }
  // Each access outside the map is a recorded fault naming the controller.
  std::vector<sim::DmaFault> faults = machine.memory().Faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].physical, 0x10u);
  EXPECT_TRUE(faults[0].write);
  EXPECT_EQ(faults[0].device, ctrl->Name());
  EXPECT_FALSE(faults[1].write);
  machine.memory().ClearFaults();

  // SGLs and fused operations are not offered.
  Sqe sgl(kRead, 1);
  sgl.b[1] = 0x40;
  EXPECT_EQ(drv->Run(1, sgl)->sc(), 0x02);
  Sqe fused(kRead, 1);
  fused.b[1] = 0x01;
  EXPECT_EQ(drv->Run(1, fused)->sc(), 0x02);
}

TEST_F(Nvme, CommandErrors) {
  BringUp(1);
  DmaBuffer data(machine, 256 * 1024);
  struct Case {
    const char* what;
    uint8_t opcode;
    uint32_t nsid;
    uint64_t slba;
    uint32_t blocks;
    uint8_t sc;  // and DNR with every error: each fails again as it stands
  };
  uint64_t blocks = 64 * kMiB / 512;
  const Case cases[] = {
      {"last block", kRead, 1, blocks - 1, 1, 0x00},
      {"past the end", kRead, 1, blocks - 1, 2, 0x80},
      {"far past the end", kWrite, 1, ~0ull, 1, 0x80},
      {"write zeroes past the end", kWriteZeroes, 1, blocks - 8, 9, 0x80},
      {"namespace 0", kRead, 0, 0, 1, 0x0B},
      {"namespace 3", kWrite, 3, 0, 1, 0x0B},
      {"above MDTS", kRead, 1, 0, 257, 0x02},
      {"unknown opcode", 0x7E, 1, 0, 1, 0x01},
  };
  for (const Case& c : cases) {
    Driver::Prps p =
        drv->BuildPrps(data.data(), std::min<uint64_t>(c.blocks * 512ull, data.size()));
    Sqe s(c.opcode, c.nsid);
    s.Prp(p.prp1, p.prp2);
    s.Set64(10, c.slba);
    s.Set(12, c.blocks - 1);
    auto r = drv->Run(1, s);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->sc(), c.sc) << c.what;
    EXPECT_EQ(r->sct(), 0) << c.what;
    EXPECT_EQ(r->dnr(), c.sc != 0) << c.what;
  }
  Cqe admin = drv->Admin(Sqe(0x7F));
  EXPECT_EQ(admin.sc(), 0x01);
  EXPECT_TRUE(admin.dnr());
}

TEST_F(Nvme, CompletionsCarryCidSqidAndSqHead) {
  BringUp(1, 16);
  Sqe s = OneBlock(kRead);
  // Twenty commands through a 16-entry queue: the phase flips and SQHD wraps.
  for (int i = 0; i < 20; ++i) {
    uint16_t cid = drv->Submit(1, s);
    auto c = drv->Wait(1);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->cid, cid);
    EXPECT_EQ(c->sqid, 1);
    EXPECT_EQ(c->sqhd, drv->queue(1)->tail);
    EXPECT_TRUE(c->ok());
  }
  EXPECT_EQ(ctrl->CommandsCompleted(), 20u + 3u);  // and the three admin commands of bring-up
}

TEST_F(Nvme, FullCompletionQueueHoldsCompletionsUntilReleased) {
  BringUp(1, 4);
  Sqe s = OneBlock(kRead);
  for (int i = 0; i < 3; ++i) drv->Submit(1, s);
  machine.events().RunUntil(machine.events().Now());
  // A CQ of 4 holds 3; take them without releasing, submit 3 more.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(drv->Poll(1, false).has_value());
  for (int i = 0; i < 3; ++i) drv->Submit(1, s);
  machine.events().RunUntil(machine.events().Now());
  EXPECT_FALSE(drv->Poll(1, false).has_value());
  drv->Write32(drv->CqDoorbell(1), drv->queue(1)->head);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(drv->Wait(1).has_value()) << i;
}

TEST_F(Nvme, InjectedStatusesReachTheDriver) {
  BringUp(1);
  DmaBuffer block_dma(machine, 4096);
  uint8_t* block = block_dma.data();
  // The n-th I/O command (counted from here) fails with the chosen status.
  ctrl->io_faults().Clear();
  ctrl->io_faults().AddCommand({2, sim::FaultAction::kFail, sim::NvmeStatus(1, 0x80, true), false});
  ctrl->io_faults().AddCommand({3, sim::FaultAction::kFail, 0, false});
  EXPECT_TRUE(Rw(kRead, 1, 0, 1, block, 512).ok());
  Cqe c = Rw(kRead, 1, 0, 1, block, 512);
  EXPECT_EQ(c.sct(), 1);
  EXPECT_EQ(c.sc(), 0x80);
  EXPECT_TRUE(c.dnr());
  c = Rw(kWrite, 1, 0, 1, block, 512);
  EXPECT_EQ(c.sct(), 0);
  EXPECT_EQ(c.sc(), 0x06);  // Internal Error by default
  EXPECT_FALSE(c.dnr());
  EXPECT_TRUE(Rw(kRead, 1, 0, 1, block, 512).ok());

  // Medium faults: an unrecovered read error by default, or the plan's code; a write heals.
  ctrl->io_faults().AddMedium({100, 4, true, 0});
  ctrl->io_faults().AddMedium({200, 1, false, sim::NvmeStatus(2, 0x86)});
  c = Rw(kRead, 1, 98, 4, block, 2048);
  EXPECT_EQ(c.sct(), 2);
  EXPECT_EQ(c.sc(), 0x81);
  EXPECT_TRUE(c.dnr());  // the defect stays until the blocks are written
  EXPECT_EQ(Rw(kRead, 1, 200, 1, block, 512).sc(), 0x86);
  EXPECT_TRUE(Rw(kRead, 1, 96, 4, block, 2048).ok());
  EXPECT_TRUE(Rw(kWrite, 1, 100, 2, block, 1024).ok());
  EXPECT_EQ(Rw(kRead, 1, 100, 4, block, 2048).sc(), 0x81);  // 102..103 still bad
  EXPECT_TRUE(Rw(kWrite, 1, 102, 2, block, 1024).ok());
  EXPECT_TRUE(Rw(kRead, 1, 100, 4, block, 2048).ok());

  // The error log reports the newest failure first, with its LBA; health counts media errors.
  DmaBuffer log(machine, 4096);
  ASSERT_TRUE(drv->GetLogPage(0x01, 0, log, 4096).ok());
  uint64_t count, lba;
  uint16_t status;
  std::memcpy(&count, log.data(), 8);
  std::memcpy(&status, log.data() + 12, 2);
  std::memcpy(&lba, log.data() + 16, 8);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(status >> 1, sim::NvmeStatus(2, 0x81, true));
  EXPECT_EQ(lba, 102u);
  ASSERT_TRUE(drv->GetLogPage(0x02, 0xFFFFFFFF, log, 512).ok());
  EXPECT_EQ(log.data()[160], 3);  // media errors: the three failed reads

  // Admin commands have their own plan.
  ctrl->admin_faults().Clear();
  ctrl->admin_faults().AddCommand({1, sim::FaultAction::kFail, sim::NvmeStatus(0, 0x04), false});
  DmaBuffer id(machine, 4096);
  EXPECT_EQ(drv->Identify(1, 0, id).sc(), 0x04);
  EXPECT_TRUE(drv->Identify(1, 0, id).ok());
}

TEST_F(Nvme, HungCommandIsAbortedOrEndsWithItsQueue) {
  BringUp(2);
  ctrl->io_faults().Clear();
  ctrl->io_faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
  ctrl->io_faults().AddCommand({2, sim::FaultAction::kHang, 0, false});
  Sqe s = OneBlock(kRead);
  uint16_t hung = drv->Submit(1, s);
  EXPECT_FALSE(drv->Wait(1, 10'000'000'000).has_value());
  EXPECT_EQ(ctrl->HeldCommands(), 1u);

  Sqe abort(kAbort);
  abort.Set(10, static_cast<uint32_t>(hung) << 16 | 1);
  Cqe a = drv->Admin(abort);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.dw0 & 1, 0u);  // aborted
  auto c = drv->Wait(1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cid, hung);
  EXPECT_EQ(c->sc(), 0x07);
  EXPECT_EQ(drv->Admin(abort).dw0 & 1, 1u);  // nothing left to abort

  // Deleting the SQ ends the command it holds with Aborted due to SQ Deletion, before the
  // deletion itself completes.
  uint16_t second = drv->Submit(2, s);
  machine.events().RunUntil(machine.events().Now());
  Sqe dsq(kDeleteSq);
  dsq.Set(10, 2);
  ASSERT_TRUE(drv->Admin(dsq).ok());
  c = drv->Poll(2);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cid, second);
  EXPECT_EQ(c->sc(), 0x08);
  EXPECT_EQ(ctrl->HeldCommands(), 0u);
}

TEST_F(Nvme, ResetWithACommandOutstandingRecovers) {
  BringUp(2);
  ctrl->SetLatency({0, 5'000'000, 5'000'000, 0});
  std::memset(Block(), 0x5A, 512);
  Sqe s = OneBlock(kWrite);
  s.Set64(10, 77);
  drv->Submit(1, s);
  ctrl->io_faults().AddCommand({2, sim::FaultAction::kHang, 0, false});
  drv->Submit(2, s);
  sim::Nanoseconds reset_at = machine.events().Now();
  EXPECT_EQ(ctrl->HeldCommands(), 1u);

  // Controller reset before the completions: queues and commands are gone, RDY clears.
  ASSERT_TRUE(drv->Disable());
  EXPECT_EQ(ctrl->HeldCommands(), 0u);
  EXPECT_EQ(drv->Read32(kCsts) & 1, 0u);
  ASSERT_TRUE(drv->Enable());
  ASSERT_TRUE(drv->SetFeatures(0x07, 1u << 16 | 1u).ok());
  drv->EnableMsix(3);
  ASSERT_TRUE(drv->CreateQueuePair(1, 64, 1).ok());
  ASSERT_TRUE(drv->CreateQueuePair(2, 64, 2).ok());
  ctrl->SetLatency({});
  // Run past the old completion times: nothing stale lands in the new queues.
  machine.events().RunUntil(reset_at + 50'000'000);
  EXPECT_FALSE(drv->Poll(1).has_value());
  EXPECT_FALSE(drv->Poll(2).has_value());
  DmaBuffer back_dma(machine, 512);
  uint8_t* back = back_dma.data();
  Cqe r = Rw(kRead, 1, 77, 1, back, 512);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.cid, 0);  // the new queue's first command
  EXPECT_TRUE(Rw(kRead, 1, 0, 1, back, 512, 2).ok());
}

TEST_F(Nvme, ReadyFaults) {
  ctrl->SetReadyFault(sim::NvmeReadyFault::kNeverSets);
  sim::Nanoseconds start = machine.events().Now();
  EXPECT_FALSE(drv->Enable());
  EXPECT_GE(machine.events().Now() - start, 2'000'000'000u);  // waited all of CAP.TO
  ctrl->SetReadyFault(sim::NvmeReadyFault::kNone);
  ASSERT_TRUE(drv->Enable());
  ctrl->SetReadyFault(sim::NvmeReadyFault::kNeverClears);
  EXPECT_FALSE(drv->Disable());
  EXPECT_EQ(drv->Read32(kCsts) & 1, 1u);
  EXPECT_EQ(drv->Read32(kCc) & 1, 0u);
}

TEST_F(Nvme, FatalStatusStopsTheControllerUntilReset) {
  BringUp(1);
  ctrl->SetFatalStatus();
  EXPECT_EQ(drv->Read32(kCsts) & 2, 2u);
  EXPECT_FALSE(drv->Io(1, kRead, 1, 0, 1, Block(), 512).has_value());
  ASSERT_TRUE(drv->Enable());
  EXPECT_EQ(drv->Read32(kCsts) & 2, 0u);
  ASSERT_TRUE(drv->CreateQueuePair(1, 16, 0).ok());
  EXPECT_TRUE(Rw(kRead, 1, 0, 1, Block(), 512).ok());

  // An enable the controller cannot honour (host page size outside CAP.MPS) is fatal too.
  ASSERT_TRUE(drv->Disable());
  drv->Write32(kCc, kCcEnable | 1u << 7);
  EXPECT_FALSE(drv->WaitReady(true));
  EXPECT_EQ(drv->Read32(kCsts) & 2, 2u);
}

TEST_F(Nvme, VersionChangeIsVisible) {
  EXPECT_EQ(drv->Read32(kVs), 0x00010400u);
  ctrl->SetVersion(0x00010300);
  EXPECT_EQ(drv->Read32(kVs), 0x00010300u);
}

TEST_F(Nvme, SurpriseRemovalReadsAllOnes) {
  BringUp(1);
  ctrl->SetLatency({0, 1'000'000, 0, 0});
  Sqe s = OneBlock(kRead);
  drv->Submit(1, s);
  ctrl->SurpriseRemove();
  EXPECT_EQ(drv->Read32(kCsts), 0xFFFFFFFFu);
  EXPECT_EQ(drv->Read32(kVs), 0xFFFFFFFFu);
  EXPECT_EQ(drv->Read64(kCap), ~0ull);
  EXPECT_EQ(ctrl->MmioRead(0, kVs, 2), 0xFFFFu);
  EXPECT_EQ(ctrl->ConfigRead(0x00, 4), 0xFFFFFFFFu);
  EXPECT_EQ(ctrl->ConfigRead(0x00, 2), 0xFFFFu);
  EXPECT_FALSE(drv->WaitReady(false));
  EXPECT_FALSE(drv->Wait(1, 10'000'000).has_value());  // nothing is posted any more
}

TEST_F(Nvme, LogPagesAndFirmware) {
  BringUp(1);
  DmaBuffer block_dma(machine, 4096);
  uint8_t* block = block_dma.data();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Rw(kWrite, 1, 0, 8, block, 4096).ok());
  ASSERT_TRUE(Rw(kRead, 2, 0, 1, block, 4096).ok());
  DmaBuffer log(machine, 8192);
  ASSERT_TRUE(drv->GetLogPage(0x02, 0xFFFFFFFF, log, 512).ok());
  uint64_t v;
  std::memcpy(&v, log.data() + 48, 8);
  EXPECT_EQ(v, 1u);  // 12 KiB written: one unit of 1000 x 512 bytes, rounded up
  std::memcpy(&v, log.data() + 64, 8);
  EXPECT_EQ(v, 1u);  // host reads
  std::memcpy(&v, log.data() + 80, 8);
  EXPECT_EQ(v, 3u);  // host writes
  ASSERT_TRUE(drv->GetLogPage(0x02, 2, log, 512).ok());
  std::memcpy(&v, log.data() + 80, 8);
  EXPECT_EQ(v, 0u);  // namespace 2 was only read
  EXPECT_EQ(drv->GetLogPage(0x02, 9, log, 512).sc(), 0x0B);
  Cqe bad = drv->GetLogPage(0x42, 0, log, 512);
  EXPECT_EQ(bad.sct(), 1);
  EXPECT_EQ(bad.sc(), 0x09);
  // Reading past the end of a log gives zeros; an offset beyond the end is refused.
  std::memset(log.data(), 0xEE, 8192);
  ASSERT_TRUE(drv->GetLogPage(0x02, 0, log, 8192).ok());
  EXPECT_EQ(log.data()[4096], 0);
  std::vector<uint8_t> health(log.data(), log.data() + 512);
  struct Offset {
    uint64_t offset;
    uint8_t sc;
  };
  for (const Offset& o : {Offset{4, 0x00}, Offset{508, 0x00}, Offset{512, 0x00}, Offset{516, 0x02},
                          Offset{2, 0x02}, Offset{~0ull - 3, 0x02}}) {
    std::memset(log.data(), 0xEE, 8);
    Sqe s(kGetLogPage);
    s.Prp(log.phys());
    s.Set(10, 0x02 | 1u << 15 | 1u << 16);  // two dwords, events retained
    s.Set64(12, o.offset);
    Cqe c = drv->Admin(s);
    EXPECT_EQ(c.sc(), o.sc) << o.offset;
    if (c.ok()) {
      for (uint64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(log.data()[i], o.offset + i < 512 ? health[o.offset + i] : 0) << o.offset + i;
      }
    }
  }

  // Firmware: download in two pieces, commit to slot 2 for activation at the next reset.
  std::vector<uint8_t> image = Pattern(8192, 1);
  std::memcpy(image.data(), "FW200   ", 8);
  DmaBuffer fw(machine, 8192);
  std::memcpy(fw.data(), image.data(), 8192);
  for (uint32_t piece = 0; piece < 2; ++piece) {
    Sqe d(kFirmwareDownload);
    d.Prp(fw.phys(4096 * piece));
    d.Set(10, 4096 / 4 - 1);
    d.Set(11, 4096 / 4 * piece);
    ASSERT_TRUE(drv->Admin(d).ok());
  }
  Sqe commit(kFirmwareCommit);
  commit.Set(10, 1u << 3 | 2);
  ASSERT_TRUE(drv->Admin(commit).ok());
  std::vector<sim::NvmeFirmwareCommit> commits = ctrl->FirmwareCommits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].slot, 2);
  EXPECT_EQ(commits[0].action, 1);
  EXPECT_EQ(commits[0].image, image);
  commit.Set(10, 0u << 3 | 1);
  EXPECT_EQ(drv->Admin(commit).sc(), 0x07);  // no image downloaded since
  commit.Set(10, 0u << 3 | 5);
  EXPECT_EQ(drv->Admin(commit).sc(), 0x06);  // slot 5 does not exist

  ASSERT_TRUE(drv->GetLogPage(0x03, 0, log, 512).ok());
  EXPECT_EQ(log.data()[0], 0x21);  // running slot 1, slot 2 next
  EXPECT_EQ(std::string(reinterpret_cast<char*>(log.data() + 8), 8), "FW100   ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(log.data() + 16), 8), "FW200   ");
  ASSERT_TRUE(drv->Enable());
  DmaBuffer id(machine, 4096);
  ASSERT_TRUE(drv->Identify(1, 0, id).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data() + 64), 8), "FW200   ");
}

TEST_F(Nvme, WriteZeroesAndDeallocateReadBackZeros) {
  BringUp(1);
  DmaBuffer data(machine, 16 * 512);
  std::memset(data.data(), 0xC3, data.size());
  ASSERT_TRUE(Rw(kWrite, 1, 0, 16, data.data(), 16 * 512).ok());
  Sqe wz(kWriteZeroes, 1);
  wz.Set64(10, 2);
  wz.Set(12, 1);
  ASSERT_TRUE(drv->Run(1, wz)->ok());
  DmaBuffer ranges(machine, 4096);
  uint32_t range[4] = {0, 3, 10, 0};  // 3 blocks from 10
  std::memcpy(ranges.data(), range, sizeof(range));
  Sqe dsm(kDsm, 1);
  dsm.Prp(ranges.phys());
  dsm.Set(10, 0);
  dsm.Set(11, 0x4);
  ASSERT_TRUE(drv->Run(1, dsm)->ok());
  std::vector<uint8_t> image = Image(1, 0, 16 * 512);
  for (uint64_t lba = 0; lba < 16; ++lba) {
    bool zero = (lba >= 2 && lba < 4) || (lba >= 10 && lba < 13);
    EXPECT_EQ(image[lba * 512 + 100], zero ? 0 : 0xC3) << lba;
  }
  range[2] = static_cast<uint32_t>(64 * kMiB / 512 - 2);
  std::memcpy(ranges.data(), range, sizeof(range));
  EXPECT_EQ(drv->Run(1, dsm)->sc(), 0x80);
  Sqe flush(kFlush, 0xFFFFFFFF);
  EXPECT_TRUE(drv->Run(1, flush)->ok());
}

TEST_F(Nvme, Features) {
  ASSERT_TRUE(drv->Enable());
  DmaBuffer buffer(machine, 4096);
  // LBA Range Type: namespace 1 does not offer it, namespace 2 reports one range.
  Cqe c = drv->GetFeatures(0x03, 1, &buffer);
  EXPECT_EQ(c.sct(), 0);
  EXPECT_EQ(c.sc(), 0x02);
  c = drv->GetFeatures(0x03, 2, &buffer);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.dw0 & 0x3F, 0u);
  EXPECT_EQ(buffer.data()[0], 0x01);
  EXPECT_EQ(buffer.data()[1], 0x01);
  uint64_t nlb;
  std::memcpy(&nlb, buffer.data() + 24, 8);
  EXPECT_EQ(nlb, 64 * kMiB / 4096 - 1);
  // A range set by the host describes the data, so it survives a controller reset, while the
  // write cache returns to its default.
  buffer.data()[0] = 0x02;  // RAID
  buffer.data()[1] = 0x02;  // hidden, not to be overwritten
  Sqe set_ranges(kSetFeatures, 2);
  set_ranges.Prp(buffer.phys());
  set_ranges.Set(10, 0x03);
  ASSERT_TRUE(drv->Admin(set_ranges).ok());
  ASSERT_TRUE(drv->SetFeatures(0x06, 0).ok());
  ASSERT_TRUE(drv->Enable());
  std::memset(buffer.data(), 0, 64);
  ASSERT_TRUE(drv->GetFeatures(0x03, 2, &buffer).ok());
  EXPECT_EQ(buffer.data()[0], 0x02);
  EXPECT_EQ(buffer.data()[1], 0x02);
  EXPECT_EQ(drv->GetFeatures(0x06).dw0, 1u);
  // Volatile write cache and interrupt coalescing keep what was set; saving is refused.
  ASSERT_TRUE(drv->SetFeatures(0x06, 0).ok());
  EXPECT_EQ(drv->GetFeatures(0x06).dw0, 0u);
  ASSERT_TRUE(drv->SetFeatures(0x08, 0x0A03).ok());
  EXPECT_EQ(drv->GetFeatures(0x08).dw0, 0x0A03u);
  Sqe save(kSetFeatures);
  save.Set(10, 0x80000006u);
  EXPECT_EQ(drv->Admin(save).sc(), 0x0D);
  EXPECT_EQ(drv->GetFeatures(0x55).sc(), 0x02);
  EXPECT_EQ(drv->GetFeatures(0x09, 0, nullptr, 99).sc(), 0x02);

  sim::NvmeControllerConfig config = Config();
  config.volatile_write_cache = false;
  Build(config);
  ASSERT_TRUE(drv->Enable());
  EXPECT_EQ(drv->GetFeatures(0x06).sc(), 0x02);
}

TEST_F(Nvme, InterruptCoalescing) {
  BringUp(2);
  ASSERT_TRUE(drv->SetFeatures(0x08, 0x0203).ok());        // 4 entries, or 200 microseconds
  ASSERT_TRUE(drv->SetFeatures(0x09, 1u << 16 | 2).ok());  // vector 2 opts out
  sink.Clear();
  Sqe s = OneBlock(kRead);
  for (int i = 0; i < 3; ++i) drv->Submit(1, s);
  machine.events().RunUntil(machine.events().Now());
  EXPECT_EQ(sink.Messages(1), 0u);
  drv->Submit(1, s);
  machine.events().RunUntil(machine.events().Now());
  EXPECT_EQ(sink.Messages(1), 1u);  // the fourth entry reaches the threshold
  drv->Submit(1, s);
  machine.events().RunUntil(machine.events().Now() + 199'999);
  EXPECT_EQ(sink.Messages(1), 1u);
  machine.events().RunUntil(machine.events().Now() + 1);
  EXPECT_EQ(sink.Messages(1), 2u);  // the time limit sends the rest
  EXPECT_TRUE(Rw(kRead, 1, 0, 1, Block(), 512, 2).ok());
  EXPECT_EQ(sink.Messages(2), 1u);

  // An aggregation time of 0 is no delay: every entry signals, whatever the threshold.
  ASSERT_TRUE(drv->SetFeatures(0x08, 0x0003).ok());
  sink.Clear();
  for (int i = 0; i < 2; ++i) {
    drv->Submit(1, s);
    machine.events().RunUntil(machine.events().Now());
    EXPECT_EQ(sink.Messages(1), i + 1u);
  }
}

TEST_F(Nvme, AsynchronousEvents) {
  BringUp(1);
  ASSERT_TRUE(drv->SetFeatures(0x0B, 0x02).ok());  // temperature warnings
  uint16_t request = drv->Submit(0, Sqe(kAsyncEvent));
  machine.events().RunUntil(machine.events().Now());
  EXPECT_FALSE(drv->Poll(0).has_value());  // held until something happens
  // A doorbell of a queue that does not exist is an error event.
  drv->Write32(drv->SqDoorbell(5), 1);
  auto c = drv->Wait(0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cid, request);
  EXPECT_EQ(c->dw0, 0x00u | 0x00u << 8 | 0x01u << 16);
  // Error events stay masked until the error log is read.
  drv->Submit(0, Sqe(kAsyncEvent));
  drv->Write32(drv->SqDoorbell(1), 1000);
  EXPECT_FALSE(drv->Wait(0, 1'000'000).has_value());
  DmaBuffer log(machine, 4096);
  ASSERT_TRUE(drv->GetLogPage(0x01, 0, log, 4096).ok());
  c = drv->Wait(0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->dw0, 0x00u | 0x01u << 8 | 0x01u << 16);  // invalid doorbell write value
  drv->Submit(0, Sqe(kAsyncEvent));
  ctrl->SetCriticalWarning(0x02);
  c = drv->Wait(0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->dw0, 0x01u | 0x01u << 8 | 0x02u << 16);
  ASSERT_TRUE(drv->GetLogPage(0x02, 0, log, 512).ok());
  EXPECT_EQ(log.data()[0], 0x02);
  // At most AERL + 1 requests are held.
  for (int i = 0; i < 5; ++i) drv->Submit(0, Sqe(kAsyncEvent));
  c = drv->Wait(0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->sct(), 1);
  EXPECT_EQ(c->sc(), 0x05);
}

TEST_F(Nvme, CompletionLatencyIsOnTheVirtualClock) {
  BringUp(1);
  ctrl->SetLatency({0, 250'000, 0, 0});
  Sqe s = OneBlock(kRead);
  sim::Nanoseconds start = machine.events().Now();
  drv->Submit(1, s);
  auto c = drv->Wait(1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(machine.events().Now() - start, 250'000u);
}

// The seed varies each command's latency: eight reads submitted together complete in an order
// that the seed chooses, the same for the same seed.
TEST_F(Nvme, TheSeedChoosesTheCompletionOrder) {
  auto order = [](uint64_t seed) {
    sim::Machine machine(1, seed);
    sim::NvmeControllerConfig config = Config();
    config.latency = {0, 50'000, 50'000, 0, 20'000};
    auto ctrl = std::make_shared<sim::NvmeController>(config);
    machine.Plug(ctrl);
    RecordingSink sink;
    machine.SetInterruptSink(&sink);
    Driver drv(machine, *ctrl);
    std::vector<uint16_t> cids;
    EXPECT_TRUE(drv.Enable());
    EXPECT_TRUE(drv.SetFeatures(0x07, 0).ok());
    EXPECT_TRUE(drv.CreateQueuePair(1, 64, 0).ok());
    DmaBuffer buffer(machine, 8 * 512);
    for (int i = 0; i < 8; ++i) {
      Sqe s(kRead, 1);
      s.Prp(buffer.phys(512 * i));
      drv.Submit(1, s);
    }
    for (int i = 0; i < 8; ++i) {
      auto c = drv.Wait(1);
      if (!c) break;
      cids.push_back(c->cid);
    }
    EXPECT_EQ(cids.size(), 8u);
    return cids;
  };
  std::vector<uint16_t> first = order(1);
  EXPECT_EQ(order(1), first);
  bool differs = false;
  for (uint64_t seed = 2; seed < 6 && !differs; ++seed) differs = order(seed) != first;
  EXPECT_TRUE(differs);
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
}

// A write is durable after a flush, with FUA, or with the volatile write cache off; a power
// failure loses the rest, except what the fault plan lets through.
TEST_F(Nvme, APowerFailureLosesWhatOnlyTheCacheHeld) {
  struct Case {
    const char* what;
    bool cache_off, fua, flush;
    uint64_t survivors, kept;  // sectors of the held write the plan lets through; on the medium
  };
  const Case cases[] = {
      {"no flush", false, false, false, 0, 0},
      {"flushed", false, false, true, 0, 8},
      {"FUA", false, true, false, 0, 8},
      {"cache off", true, false, false, 0, 8},
      {"the plan keeps it", false, false, false, 8, 8},
      {"the plan tears it", false, false, false, 5, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::Machine machine(1, 3);
    auto ctrl = std::make_shared<sim::NvmeController>(Config());
    machine.Plug(ctrl);
    RecordingSink sink;
    machine.SetInterruptSink(&sink);
    Driver drv(machine, *ctrl);
    ASSERT_TRUE(drv.Enable());
    ASSERT_TRUE(drv.SetFeatures(0x07, 0).ok());
    ASSERT_TRUE(drv.CreateQueuePair(1, 16, 0).ok());
    if (k.cache_off) {
      ASSERT_TRUE(drv.SetFeatures(0x06, 0).ok());
    }
    uint64_t survivors = k.survivors;
    ctrl->io_faults().SetPowerLossSurvivors(
        [survivors](uint64_t, uint64_t, uint64_t) { return survivors; });
    DmaBuffer buffer(machine, 8 * 512);
    std::vector<uint8_t> data = Pattern(8 * 512, 41);
    std::memcpy(buffer.data(), data.data(), data.size());
    Sqe w(kWrite, 1);
    w.Prp(buffer.phys(), buffer.phys(4096));
    w.Set64(10, 16);
    w.Set(12, 7u | (k.fua ? 1u << 30 : 0u));
    ASSERT_TRUE(drv.Run(1, w)->ok());
    if (k.flush) {
      ASSERT_TRUE(drv.Run(1, Sqe(kFlush, 1))->ok());
    }
    machine.PowerOff();
    std::vector<uint8_t> expected(data.size(), 0), image(data.size());
    std::memcpy(expected.data(), data.data(), k.kept * 512);
    ASSERT_TRUE(ctrl->config().namespaces[0].store->Read(16 * 512, image.data(), image.size()));
    EXPECT_EQ(image, expected);
    EXPECT_EQ(ctrl->UnflushedWrites(1), 0u);
  }
}

// Data moves when the command executes, after its latency: a host that changes a write's
// buffer before the completion has the controller write the changed bytes, and one that reads
// a read's buffer early finds it still as it was.
TEST_F(Nvme, ABufferReusedBeforeItsCompletionIsCaught) {
  BringUp(1);
  ctrl->SetLatency({0, 100'000, 100'000, 0});
  uint8_t* block = Block();
  std::memset(block, 0xAA, 512);
  drv->Submit(1, OneBlock(kWrite));
  std::memset(block, 0xBB, 512);  // reused too early
  ASSERT_TRUE(drv->Wait(1).has_value());
  EXPECT_EQ(Image(1, 0, 512), std::vector<uint8_t>(512, 0xBB));

  std::memset(block, 0x11, 512);
  drv->Submit(1, OneBlock(kRead));
  EXPECT_EQ(block[0], 0x11);  // nothing has arrived at the doorbell
  ASSERT_TRUE(drv->Wait(1).has_value());
  EXPECT_EQ(block[0], 0xBB);
}

TEST_F(Nvme, AMediumErrorOfOneNamespaceLeavesTheOthersAlone) {
  BringUp(1);
  ctrl->namespace_faults(2).AddMedium({10, 2, false, 0});
  uint8_t* block = Block();
  EXPECT_TRUE(Rw(kRead, 1, 10, 1, block, 512).ok());
  Cqe bad = Rw(kRead, 2, 11, 1, block, 512);
  EXPECT_EQ(bad.sct(), 2);    // media and data integrity errors
  EXPECT_EQ(bad.sc(), 0x81);  // unrecovered read error
  EXPECT_TRUE(Rw(kRead, 2, 12, 1, block, 512).ok());
}

TEST_F(Nvme, MetadataFormats) {
  for (bool extended : {false, true}) {
    sim::NvmeControllerConfig config = Config();
    config.namespaces[1].formats = {{512, 8}};
    config.namespaces[1].format_index = 0;
    config.namespaces[1].extended_metadata = extended;
    Build(config);
    BringUp(1);
    DmaBuffer id(machine, 4096);
    ASSERT_TRUE(drv->Identify(0, 2, id).ok());
    EXPECT_EQ(id.data()[26], extended ? 0x10 : 0x00);
    EXPECT_EQ(id.data()[27], 0x03);
    uint32_t stride = extended ? 520 : 512;
    DmaBuffer out(machine, 4 * stride), in(machine, 4 * stride), meta_out(machine, 32),
        meta_in(machine, 32);
    std::vector<uint8_t> pattern = Pattern(4 * stride, 9);
    std::memcpy(out.data(), pattern.data(), pattern.size());
    std::memset(meta_out.data(), 0x77, 32);
    for (auto [opcode, buffer, meta] :
         {std::tuple{kWrite, &out, &meta_out}, std::tuple{kRead, &in, &meta_in}}) {
      Driver::Prps p = drv->BuildPrps(buffer->data(), 4 * stride);
      Sqe s(opcode, 2);
      s.Prp(p.prp1, p.prp2);
      s.Set64(4, extended ? 0 : meta->phys());
      s.Set64(10, 40);
      s.Set(12, 3);
      ASSERT_TRUE(drv->Run(1, s)->ok());
    }
    EXPECT_EQ(std::memcmp(in.data(), pattern.data(), pattern.size()), 0);
    if (!extended) {
      EXPECT_EQ(std::memcmp(meta_in.data(), meta_out.data(), 32), 0);
    }
    std::vector<uint8_t> first = Image(2, 40 * 512, 512);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), pattern.begin()));
  }
}

TEST_F(Nvme, ShutdownNotification) {
  ASSERT_TRUE(drv->Enable());
  drv->Write32(kCc, kCcEnable | 1u << 14);
  EXPECT_EQ((drv->Read32(kCsts) >> 2) & 3, 1u);
  machine.events().RunUntil(machine.events().Now() + 1'000'000);
  EXPECT_EQ((drv->Read32(kCsts) >> 2) & 3, 2u);
  ASSERT_TRUE(drv->Enable());
  EXPECT_EQ((drv->Read32(kCsts) >> 2) & 3, 0u);
}

TEST_F(Nvme, ResetAbandonsAShutdownInProgress) {
  sim::NvmeControllerConfig config = Config();
  config.shutdown_delay = 10'000'000;  // longer than a disable and enable
  Build(config);
  ASSERT_TRUE(drv->Enable());
  sim::Nanoseconds first = machine.events().Now();
  drv->Write32(kCc, kCcEnable | 1u << 14);
  ASSERT_TRUE(drv->Disable());
  EXPECT_EQ((drv->Read32(kCsts) >> 2) & 3, 0u);  // the reset value, at once
  ASSERT_TRUE(drv->Enable());
  sim::Nanoseconds second = machine.events().Now();
  drv->Write32(kCc, kCcEnable | 1u << 14);
  // The abandoned shutdown's time passes without ending the new one early.
  machine.events().RunUntil(first + 10'000'000);
  EXPECT_EQ((drv->Read32(kCsts) >> 2) & 3, 1u);
  machine.events().RunUntil(second + 10'000'000);
  EXPECT_EQ((drv->Read32(kCsts) >> 2) & 3, 2u);
}

TEST_F(Nvme, DoorbellsWhileTheControllerResetsAreIgnored) {
  BringUp(1);
  // CC.EN cleared: the queues are gone at once, CSTS.RDY follows later. A doorbell written in
  // between is not an error the controller keeps for after the next enable.
  drv->Write32(kCc, drv->Read32(kCc) & ~1u);
  ASSERT_EQ(drv->Read32(kCsts) & 1, 1u);
  drv->Write32(drv->SqDoorbell(1), 1);
  drv->Write32(drv->CqDoorbell(1), 1);
  ASSERT_TRUE(drv->Enable());
  uint16_t request = drv->Submit(0, Sqe(kAsyncEvent));
  EXPECT_FALSE(drv->Wait(0, 10'000'000).has_value());
  // Once running again, the same mistake is reported.
  drv->Write32(drv->SqDoorbell(1), 1);
  auto c = drv->Wait(0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cid, request);
  EXPECT_EQ(c->dw0, 0x00u | 0x00u << 8 | 0x01u << 16);  // invalid doorbell register
}

TEST_F(Nvme, FileBackedNamespace) {
  std::string path = ::testing::TempDir() + "nvme_ns_" + std::to_string(::getpid()) + ".img";
  {
    sim::NvmeControllerConfig config = Config();
    std::shared_ptr<sim::BlockStore> file = sim::FileStore::Open(path, 1ull << 40);
    ASSERT_NE(file, nullptr);
    config.namespaces[0].store = file;
    Build(config);
    BringUp(1);
    DmaBuffer data(machine, 4096);
    std::memcpy(data.data(), "persisted", 9);
    ASSERT_TRUE(Rw(kWrite, 1, (1ull << 40) / 512 - 8, 8, data.data(), 4096).ok());
    ASSERT_TRUE(drv->Run(1, Sqe(kFlush, 1))->ok());  // out of the volatile cache
    DmaBuffer id(machine, 4096);
    ASSERT_TRUE(drv->Identify(0, 1, id).ok());
    uint64_t nsze;
    std::memcpy(&nsze, id.data(), 8);
    EXPECT_EQ(nsze, (1ull << 40) / 512);
  }
  std::unique_ptr<sim::FileStore> again = sim::FileStore::Open(path, 0);
  char text[9];
  ASSERT_TRUE(again->Read((1ull << 40) - 4096, text, 9));
  EXPECT_EQ(std::string(text, 9), "persisted");
  std::remove(path.c_str());
}

}  // namespace
