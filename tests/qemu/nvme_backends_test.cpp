// The standards-only NVMe test driver against our controller and against the emulator's:
// enabling and Identify, I/O queue pairs on MSI-X vectors with PRP lists checked against the
// image, failing blocks, removal, and DMA into memory nobody handed out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "backends.h"

namespace {

using namespace nvmetest;
using backends::Backend;

class NvmeBackends : public ::testing::TestWithParam<Backend> {
 protected:
  void Build(std::vector<backends::BadSector> bad = {}) {
    ASSERT_TRUE(bench.Build(GetParam(), 64ull << 20, bad)) << bench.error;
  }
  // Enabled, two I/O queue pairs, pair q on MSI-X vector q.
  void BringUp() {
    ASSERT_TRUE(d().Enable());
    ASSERT_TRUE(d().SetFeatures(0x07, 1u << 16 | 1u).ok());
    d().EnableMsix(3);
    for (uint16_t q = 1; q <= 2; ++q) ASSERT_TRUE(d().CreateQueuePair(q, 64, q).ok());
  }
  Driver& d() { return *bench.driver; }
  const backends::NvmeFacts& facts() { return backends::NvmeFactsOf(GetParam()); }
  Cqe Io(uint16_t qid, uint8_t opcode, uint64_t slba, uint32_t blocks, DmaBuffer& buffer) {
    auto c = d().Io(qid, opcode, 1, slba, blocks, buffer.data(), uint64_t{blocks} * 512);
    return c ? *c : Cqe{0, 0, 0, 0xFFFF, 0xFFFF};
  }

  backends::NvmeBench bench;
};

void Pattern(uint8_t* data, size_t bytes, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(x >> 16);
  }
}

TEST_P(NvmeBackends, EnableAndIdentify) {
  Build();
  uint64_t cap = d().Read64(kCap);
  EXPECT_GE(cap & 0xFFFF, 63u);       // MQES: room for the queues below
  EXPECT_TRUE((cap >> 37) & 1);       // CSS: the NVM command set
  EXPECT_GT((cap >> 24) & 0xFF, 0u);  // TO
  EXPECT_EQ(d().Read32(kVs), facts().version);
  ASSERT_TRUE(d().Enable());
  EXPECT_EQ(d().Read32(kCsts) & 0x3, 0x1u);  // ready, no fatal status

  DmaBuffer id(bench.machine, 4096);
  ASSERT_TRUE(d().Identify(1, 0, id).ok());
  EXPECT_NE(id.data()[4], 0);                    // a serial number
  EXPECT_GE(sim::GetLe32(id.data() + 516), 1u);  // NN
  EXPECT_EQ(id.data()[512] & 0xF, 6);            // SQES required 64 bytes
  EXPECT_EQ(id.data()[513] & 0xF, 4);            // CQES required 16 bytes
  std::memset(id.data(), 0, 4096);
  ASSERT_TRUE(d().Identify(0, 1, id).ok());
  EXPECT_EQ(sim::GetLe64(id.data()), bench.blocks);      // NSZE
  EXPECT_EQ(sim::GetLe64(id.data() + 8), bench.blocks);  // NCAP
  uint32_t format = id.data()[26] & 0xF;
  EXPECT_EQ(id.data()[128 + 4 * format + 2], 9);  // LBADS: 512-byte blocks

  // Disabling clears RDY.
  ASSERT_TRUE(d().Disable());
  EXPECT_EQ(d().Read32(kCsts) & 1, 0u);
}

TEST_P(NvmeBackends, QueuePairsMoveDataAndSignalTheirVectors) {
  Build();
  BringUp();
  bench.sink.Clear();
  constexpr uint32_t kBlocks = 128;  // 64 KiB: PRP1 and a PRP list of 15 entries
  DmaBuffer out(bench.machine, kBlocks * 512), in(bench.machine, kBlocks * 512);
  Pattern(out.data(), out.size(), 5);
  const uint64_t slba = 50'000;
  ASSERT_TRUE(Io(1, kWrite, slba, kBlocks, out).ok());
  Sqe flush(kFlush, 1);
  auto f = d().Run(1, flush);
  ASSERT_TRUE(f && f->ok());
  EXPECT_EQ(backends::ReadImage(bench.image, slba * 512, kBlocks * 512),
            std::vector<uint8_t>(out.data(), out.data() + out.size()));

  std::vector<uint8_t> planted(kBlocks * 512);
  Pattern(planted.data(), planted.size(), 6);
  backends::WriteImage(bench.image, 9000 * 512, planted);
  Cqe r = Io(2, kRead, 9000, kBlocks, in);
  ASSERT_TRUE(r.ok()) << std::hex << r.status;
  EXPECT_EQ(r.sqid, 2);
  EXPECT_EQ(std::vector<uint8_t>(in.data(), in.data() + in.size()), planted);

  // Each pair's completions came as messages of its own vector.
  bench.machine.events().RunUntil(bench.machine.events().Now() + 5'000'000);
  EXPECT_GE(bench.sink.Messages(1), 1u);
  EXPECT_GE(bench.sink.Messages(2), 1u);
  EXPECT_EQ(bench.sink.Messages(0), 0u);
}

TEST_P(NvmeBackends, FailingBlocksAndRangesPastTheEnd) {
  const uint64_t bad_read = 3000, bad_write = 6000;
  Build({{bad_read, false}, {bad_write, true}});
  BringUp();
  DmaBuffer buffer(bench.machine, 8 * 512);
  struct Case {
    const char* what;
    uint8_t opcode;
    uint64_t slba;
    uint16_t status;  // DNR << 14 | SCT << 8 | SC
  };
  const Case cases[] = {
      {"read over a failing block", kRead, bad_read - 3, facts().read_fault_status},
      {"write over a failing block", kWrite, bad_write - 7, facts().write_fault_status},
      {"read past the end", kRead, bench.blocks - 4, 0x4080},  // LBA Out of Range, DNR
      {"a good read after them", kRead, 100, 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cqe cqe = Io(1, c.opcode, c.slba, 8, buffer);
    EXPECT_EQ(cqe.status & 0x47FF, c.status) << std::hex << cqe.status;  // DNR, SCT, SC
  }
}

TEST_P(NvmeBackends, RemovedControllerReadsAllOnes) {
  Build();
  ASSERT_TRUE(d().Enable());
  if (auto* q = bench.qemu()) {
    std::string error;
    ASSERT_TRUE(q->HotRemove(&error)) << error;
  } else {
    bench.ctrl->SurpriseRemove();
  }
  EXPECT_EQ(d().Read32(kCsts), 0xFFFFFFFFu);
  EXPECT_EQ(bench.ctrl->ConfigRead(0x00, 4), 0xFFFFFFFFu);
  EXPECT_FALSE(d().WaitReady(true));
}

// A transfer to memory the machine never handed out is caught: by the map on our model (a DMA
// fault), by the canary of unused guest RAM on the emulator's.
TEST_P(NvmeBackends, DmaOutsideWhatWasHandedOutIsCaught) {
  Build();
  BringUp();
  uint64_t nowhere;
  if (auto* ram = bench.machine.memory().guest_ram()) {
    nowhere = ram->size() - 64 * 1024;  // high in guest RAM, never allocated
  } else {
    nowhere = 0x7000'0000'0000ull;
  }
  Sqe s(kRead, 1);
  s.Prp(nowhere);
  s.Set64(10, 0);
  s.Set(12, 0);  // one block
  auto c = d().Run(1, s);
  ASSERT_TRUE(c.has_value());
  if (auto* ram = bench.machine.memory().guest_ram()) {
    EXPECT_TRUE(c->ok());  // the emulator cannot tell
    EXPECT_EQ(ram->ScanCanary(), 1u);
    ASSERT_EQ(ram->Faults().size(), 1u);
    EXPECT_NE(ram->Faults()[0].find("unused guest RAM"), std::string::npos);
    ram->ClearFaults();
  } else {
    EXPECT_FALSE(c->ok());  // our controller answers the fault as a data transfer error
    EXPECT_FALSE(bench.machine.memory().Faults().empty());
    bench.machine.memory().ClearFaults();
  }
}

INSTANTIATE_TEST_SUITE_P(Both, NvmeBackends, ::testing::Values(Backend::kModel, Backend::kQemu),
                         [](const auto& info) { return backends::Name(info.param); });

}  // namespace

namespace {

// Without the emulator the tests fail, and say why; nothing is left behind.
TEST(QemuStart, AMissingEmulatorIsAClearFailure) {
  sim::Machine machine;
  sim::QemuConfig config;
  config.kind = sim::QemuConfig::Kind::kNvme;
  config.program = "/nonexistent/qemu-system-x86_64";
  std::string error;
  EXPECT_EQ(sim::QemuFunction::Start(machine, config, &error), nullptr);
  EXPECT_NE(error.find("could not start"), std::string::npos) << error;
  EXPECT_NE(error.find("/nonexistent/qemu-system-x86_64"), std::string::npos) << error;
}

// The emulator's working folder (its sockets, log and the drives' fault files) goes with the
// function, however many drives had faults.
TEST(QemuStart, NothingIsLeftBehindByAFunctionWithManyFaultedDrives) {
  backends::Scratch images;
  char pattern[] = "/tmp/kx_qemu_tmp_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string tmp = pattern;
  const char* before = std::getenv("TMPDIR");
  const std::string kept = before != nullptr ? before : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  {
    sim::Machine machine;
    sim::QemuConfig config;
    config.kind = sim::QemuConfig::Kind::kNvme;
    for (int i = 0; i < 8; ++i) {
      sim::QemuDriveConfig d;
      d.image = images.Image("n" + std::to_string(i) + ".img", 1 << 20);
      d.faults.push_back({false, 8, false, 5});
      config.drives.push_back(d);
    }
    std::string error;
    auto f = sim::QemuFunction::Start(machine, config, &error);
    EXPECT_NE(f, nullptr) << error;
  }
  if (before != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp))
    left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  std::filesystem::remove_all(tmp);
}

}  // namespace
