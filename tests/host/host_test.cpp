// The port driver and the computer around the test miniport: settings, start-up and
// enumeration, the request path with BUSY retries, both request layouts, crash and warm
// restart, shutdown, adapter removal and the determinism of a run.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "host_support.h"

namespace {

using hosttest::ScratchDir;
using hosttest::Settings;
using hosttest::TestDriver;

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hosttest::RegisterFakeDisk(); }
};

TEST_F(HostTest, SettingsParseAndRefuseBadLines) {
  host::MachineSettings s = Settings(
      "# a machine\n"
      "processors 4\nmultiprocessor on\nnuma_nodes 2\nseed 0x10\nnv_dir nv\n"
      "controller sata0 fakedisk msix=on label=\"two words # and a hash\" empty=\"\"\n"
      "drive sata0 image=d0.img size=1T\n"
      "registry MaxTXSize dword 0x20000 adapter=sata0\n"
      "registry Mode string fast\n"
      "firmware NVMEModeRT {A44DA20B-ADD4-4DDF-BD44-2084A225E120} 7 0a\n"
      "find_order sata0\n"
      "option uncached_limit 256M\noption busy_retry_us 50\n",
      "/base");
  EXPECT_EQ(s.processors, 4u);
  EXPECT_TRUE(s.platform.multiprocessor);
  EXPECT_EQ(s.platform.numa_nodes, 2u);
  EXPECT_EQ(s.seed, 16u);
  EXPECT_EQ(s.platform.nv_dir, "/base/nv");
  ASSERT_EQ(s.controllers.size(), 1u);
  EXPECT_EQ(s.controllers[0].Get("msix"), "on");
  EXPECT_EQ(s.controllers[0].Get("label"), "two words # and a hash");
  EXPECT_EQ(s.controllers[0].params.count("empty"), 1u);
  EXPECT_EQ(s.Path(s.controllers[0].drives[0].Get("image")), "/base/d0.img");
  ASSERT_EQ(s.registry.size(), 2u);
  EXPECT_EQ(s.registry[0].adapter, "sata0");
  EXPECT_EQ(s.registry[0].value.data, (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x00}));
  ASSERT_EQ(s.firmware.size(), 1u);
  EXPECT_EQ(s.firmware[0].name, u"NVMEModeRT");
  EXPECT_EQ(s.firmware[0].guid.Data1, 0xA44DA20Bu);
  EXPECT_EQ(s.firmware[0].value, std::vector<uint8_t>{0x0a});
  EXPECT_EQ(s.platform.uncached_limit, 256ull << 20);
  EXPECT_EQ(s.port.busy_retry_ns, 50'000u);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"processors 0\n", "line 1: processors"},
      {"seed\n", "line 1: 'seed' needs 1 value(s)"},
      {"drive nowhere size=1M\n", "line 1: drive of an unknown controller"},
      {"controller a fakedisk\ncontroller a fakedisk\n", "line 2: controller 'a' named twice"},
      {"controller a fakedisk novalue\n", "line 1: expected key=value"},
      {"registry X dword 0x100000000\n", "line 1: registry dword"},
      {"firmware X not-a-guid 7 0a\n", "line 1: firmware: a GUID"},
      {"option frobnicate 1\n", "line 1: unknown option"},
      {"find_order ghost\n", "find_order names an unknown controller"},
      {"teleport on\n", "line 1: unknown statement"},
      {"seed 1\ncontroller a fakedisk label=\"open\n", "line 2: a quote is not closed"},
  };
  for (const Case& c : cases) {
    host::MachineSettings ignored;
    std::string error;
    EXPECT_FALSE(host::ParseSettings(c.text, ".", &ignored, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
  }
  uint64_t n = 0;
  EXPECT_TRUE(host::ParseNumber("64K", &n));
  EXPECT_EQ(n, 65536u);
  EXPECT_FALSE(host::ParseNumber("12Q", &n));
  EXPECT_FALSE(host::ParseNumber("99999999999T", &n));
}

TEST_F(HostTest, BootEnumeratesAndMovesDataThroughPageMappedBuffers) {
  ScratchDir dir;
  host::Computer pc(
      Settings("controller d0 fakedisk\ndrive d0 image=disk.img size=1M\n", dir.path()),
      TestDriver());
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  auto units = pc.Units();
  ASSERT_EQ(units.size(), 1u);
  const host::UnitInfo& info = units[0]->info();
  EXPECT_EQ(info.vendor, "KXTEST");
  EXPECT_EQ(info.product, "FAKE DISK");
  EXPECT_EQ(info.serial, "FAKE0001");  // VPD page 80h, the pages of 00h read in turn
  EXPECT_TRUE(info.identifiers.empty());
  EXPECT_EQ(info.blocks, 2048u);
  EXPECT_EQ(info.block_size, 512u);
  EXPECT_TRUE(info.write_cache);
  EXPECT_NE(pc.platform().adapters()[0]->lu_extensions.count(0), 0u);

  // A buffer that starts inside a page and spans three: the device sees separate pages.
  std::vector<uint8_t> storage(4 * 4096 + 512);
  uint8_t* data = storage.data() + 100;
  for (size_t i = 0; i < 20 * 512; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  host::ScsiResult w = units[0]->Write(5, 20, data);
  ASSERT_TRUE(w.ok()) << int(w.srb_status);
  std::vector<uint8_t> back(20 * 512);
  ASSERT_TRUE(units[0]->Read(5, 20, back.data()).ok());
  EXPECT_EQ(std::memcmp(back.data(), data, back.size()), 0);
  // 64 KiB transfers at most: a 300-block read is split.
  std::vector<uint8_t> large(300 * 512);
  EXPECT_TRUE(units[0]->Read(0, 300, large.data()).ok());
  EXPECT_EQ(std::memcmp(large.data() + 5 * 512, data, 20 * 512), 0);
  EXPECT_EQ(units[0]->Read(2040, 16, large.data()).srb_status, SRB_STATUS_INVALID_REQUEST);
  EXPECT_TRUE(units[0]->Flush().ok());
  EXPECT_TRUE(pc.platform().Faults().empty());
  EXPECT_TRUE(pc.machine().memory().Faults().empty());
  ASSERT_TRUE(pc.Shutdown());

  std::ifstream image(dir.path() + "/disk.img", std::ios::binary);
  std::vector<uint8_t> on_disk(20 * 512);
  image.seekg(5 * 512);
  image.read(reinterpret_cast<char*>(on_disk.data()), on_disk.size());
  EXPECT_EQ(std::memcmp(on_disk.data(), data, on_disk.size()), 0);
}

// The port maps a request's buffer within the DMA width the miniport declared: below 4 GiB
// unless HwFindAdapter asked for 64-bit addresses.
TEST_F(HostTest, RequestBuffersLieWithinTheAdaptersDmaWidth) {
  for (bool dma64 : {false, true}) {
    SCOPED_TRACE(dma64 ? "64-bit" : "32-bit");
    ScratchDir dir;
    auto driver = std::make_shared<host::StaticDriverImage>(TmDriverEntry, [dma64] {
      TmReset();
      g_tm.dma64 = dma64;
    });
    host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()), driver);
    ASSERT_TRUE(pc.Boot());
    std::vector<uint8_t> data(64 * 1024, 0xA5), back(data.size());
    ASSERT_TRUE(pc.Units().at(0)->Write(0, 128, data.data()).ok());
    ASSERT_TRUE(pc.Units().at(0)->Read(0, 128, back.data()).ok());
    EXPECT_EQ(back, data);
    ASSERT_NE(g_tm.highest_data_address, 0u);
    EXPECT_EQ(g_tm.highest_data_address <= (1ull << 32), !dma64)
        << std::hex << g_tm.highest_data_address;
  }
}

TEST_F(HostTest, BusyIsRetriedUntilTheLimit) {
  ScratchDir dir;
  host::Computer pc(
      Settings("controller d0 fakedisk\ndrive d0 size=1M\noption busy_retry_limit 4\n", dir.path()),
      TestDriver());
  ASSERT_TRUE(pc.Boot());
  auto unit = pc.Units().at(0);
  std::vector<uint8_t> block(512, 0x5A);
  g_tm.busy_answers = 3;
  host::ScsiResult r = unit->Write(1, 1, block.data());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.busy_retries, 3u);
  g_tm.busy_answers = 10;
  r = unit->Write(1, 1, block.data());
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_BUSY);
  EXPECT_EQ(r.busy_retries, 4u);
}

TEST_F(HostTest, RequestsSharingOneBufferKeepTheirOwnMappings) {
  // The fake disk runs one command at a time: the second write is answered BUSY and sent again
  // after the first has completed and given its mapping of the buffer back.
  ScratchDir dir;
  host::Computer pc(
      Settings("controller d0 fakedisk\ndrive d0 size=1M\noption busy_retry_us 5\n", dir.path()),
      TestDriver());
  ASSERT_TRUE(pc.Boot());
  auto unit = pc.Units().at(0);
  std::vector<uint8_t> shared(4096 + 512, 0x3C);
  std::vector<host::ScsiResult> results;
  for (uint8_t lba : {10, 30}) {
    host::Request r;
    r.cdb = {SCSIOP_WRITE, 0, 0, 0, 0, lba, 0, 0, 8, 0};
    r.flags = SRB_FLAGS_DATA_OUT;
    r.data = shared.data() + 100;
    r.length = 4096;
    r.done = [&results](const host::ScsiResult& result) { results.push_back(result); };
    unit->Submit(std::move(r));
  }
  ASSERT_TRUE(pc.RunUntil([&] { return results.size() == 2; }, 1'000'000'000));
  for (const host::ScsiResult& r : results) EXPECT_TRUE(r.ok()) << int(r.srb_status);
  EXPECT_GT(results[0].busy_retries + results[1].busy_retries, 0u);
  std::vector<uint8_t> back(4096);
  ASSERT_TRUE(unit->Read(30, 8, back.data()).ok());
  EXPECT_EQ(back, std::vector<uint8_t>(4096, 0x3C));
  EXPECT_EQ(pc.machine().memory().PhysicalOf(shared.data() + 100), 0u);
  EXPECT_TRUE(pc.machine().memory().Faults().empty());
}

TEST_F(HostTest, ARequestCompletedInHwBuildIoNeverReachesHwStartIo) {
  ScratchDir dir;
  host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()),
                    TestDriver());
  ASSERT_TRUE(pc.Boot());
  ULONG starts = g_tm.starts;
  g_tm.buildio_misuse = 1;
  EXPECT_TRUE(pc.Units().at(0)->Flush().ok());
  EXPECT_EQ(g_tm.starts, starts);
  auto faults = pc.platform().Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].what, "HwBuildIo completed a request and still asked for HwStartIo");
}

TEST_F(HostTest, TheOldRequestLayoutWorksToo) {
  ScratchDir dir;
  host::Computer pc(Settings("controller d0 fakedisk msix=on\ndrive d0 size=1M\n", dir.path()),
                    TestDriver(TmDriverEntryLegacy));
  ASSERT_TRUE(pc.Boot());
  ASSERT_EQ(pc.Units().size(), 1u);
  std::vector<uint8_t> block(1024, 0xC3), back(1024);
  ASSERT_TRUE(pc.Units()[0]->Write(9, 2, block.data()).ok());
  ASSERT_TRUE(pc.Units()[0]->Read(9, 2, back.data()).ok());
  EXPECT_EQ(back, block);
  EXPECT_GT(g_tm.legacy_requests, 0u);
}

TEST_F(HostTest, CrashThenWarmRestartKeepsDisksAndNvMemory) {
  ScratchDir dir;
  host::Computer pc(
      Settings("controller d0 fakedisk\ndrive d0 image=disk.img size=1M\nnv_dir nv\n", dir.path()),
      TestDriver());
  ASSERT_EQ(std::system(("mkdir -p " + dir.path() + "/nv").c_str()), 0);
  ASSERT_TRUE(pc.Boot());
  ASSERT_NE(g_tm.nv, nullptr);
  EXPECT_EQ(g_tm.nv->boots, 1u);
  std::vector<uint8_t> block(512, 0x77);
  ASSERT_TRUE(pc.Units()[0]->Write(77, 1, block.data()).ok());
  // A write in flight when the power fails never reaches the disk, and the NV record written
  // after the failure is not kept.
  std::vector<uint8_t> lost(512, 0x11);
  host::Request r;
  r.cdb = {SCSIOP_WRITE, 0, 0, 0, 0, 88, 0, 0, 1, 0};
  r.flags = SRB_FLAGS_DATA_OUT;
  r.data = lost.data();
  r.length = 512;
  pc.Units()[0]->Submit(std::move(r));
  pc.platform().PowerFail();
  g_tm.nv->last_written_lba = 999;
  pc.Crash();
  EXPECT_FALSE(pc.running());

  ASSERT_TRUE(pc.Boot());
  EXPECT_EQ(g_tm.nv->boots, 2u);
  EXPECT_EQ(g_tm.nv->last_written_lba, 77u);
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(pc.Units()[0]->Read(77, 1, back.data()).ok());
  EXPECT_EQ(back, block);
  ASSERT_TRUE(pc.Units()[0]->Read(88, 1, back.data()).ok());
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
}

host::Computer* g_failing;
uint64_t g_stalled_ns;

TEST_F(HostTest, NothingTheDriverDoesAfterThePowerFailsReachesAnyone) {
  // The power fails inside the completion DPC, which then completes its request anyway.
  for (const char* mode : {"", "processors 2\nmultiprocessor on\n"}) {
    SCOPED_TRACE(mode[0] == 0 ? "one processor" : "multi-processor");
    ScratchDir dir;
    host::Computer pc(
        Settings(std::string(mode) + "controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()),
        TestDriver());
    ASSERT_TRUE(pc.Boot());
    g_failing = &pc;
    g_tm.before_completion = [] {
      g_failing->platform().PowerFail();
      // Its waits still end: time goes on, though nothing runs.
      uint64_t before = g_failing->platform().Now();
      StorPortStallExecution(500);
      g_stalled_ns = g_failing->platform().Now() - before;
    };
    std::atomic<bool> acknowledged{false};
    std::vector<uint8_t> block(512, 0x42);
    host::Request r;
    r.cdb = {SCSIOP_WRITE, 0, 0, 0, 0, 5, 0, 0, 1, 0};
    r.flags = SRB_FLAGS_DATA_OUT;
    r.data = block.data();
    r.length = 512;
    r.done = [&acknowledged](const host::ScsiResult&) { acknowledged = true; };
    pc.Units().at(0)->Submit(std::move(r));
    ASSERT_TRUE(pc.RunUntil([&] { return pc.platform().PoweredOff(); }, 1'000'000'000));
    bool ran = false;
    pc.platform().Post([&ran] { ran = true; });
    pc.RunFor(1'000'000'000);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(acknowledged.load());
    EXPECT_EQ(g_stalled_ns, 500'000u);
    pc.Crash();
  }
}

TEST_F(HostTest, ShutdownStopsTheAdaptersAndRemovalTakesUnitsAway) {
  ScratchDir dir;
  host::Computer pc(
      Settings(
          "controller d0 fakedisk\ndrive d0 size=1M\ncontroller d1 fakedisk\ndrive d1 size=2M\n"
          "find_order d1 d0\n",
          dir.path()),
      TestDriver());
  ASSERT_TRUE(pc.Boot());
  ASSERT_EQ(pc.Units().size(), 2u);
  EXPECT_EQ(pc.AdapterOf("d1")->index, 0);
  EXPECT_EQ(pc.FindUnit({0, 0, 0}, 0)->info().blocks, 4096u);
  bool removed = false;
  platform::Adapter* d0 = pc.AdapterOf("d0");
  pc.platform().Post([&] { pc.port().RemoveAdapter(d0, true, [&] { removed = true; }); }, 0);
  ASSERT_TRUE(pc.RunUntil([&] { return removed; }, 1'000'000'000));
  ASSERT_EQ(pc.Units().size(), 1u);
  EXPECT_TRUE(pc.Shutdown());
}

TEST_F(HostTest, RemovalEndsTheRequestsTheAdapterStillHeld) {
  // One write in the device (it takes 5 s), one waiting while the adapter is paused.
  ScratchDir dir;
  host::Computer pc(
      Settings("controller d0 fakedisk latency=5000000000\ndrive d0 size=1M\n", dir.path()),
      TestDriver());
  ASSERT_TRUE(pc.Boot());
  platform::Adapter* d0 = pc.AdapterOf("d0");
  std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(512, 0x61));
  std::vector<uint8_t> statuses;
  auto write = [&](int i) {
    host::Request r;
    r.cdb = {SCSIOP_WRITE, 0, 0, 0, 0, static_cast<uint8_t>(i), 0, 0, 1, 0};
    r.flags = SRB_FLAGS_DATA_OUT;
    r.data = buffers[i].data();
    r.length = 512;
    r.done = [&statuses](const host::ScsiResult& result) { statuses.push_back(result.srb_status); };
    pc.Units().at(0)->Submit(std::move(r));
  };
  write(0);
  pc.RunFor(1'000'000);
  EXPECT_TRUE(StorPortPause(d0->extension, 30));
  write(1);
  pc.RunFor(1'000'000);
  EXPECT_TRUE(statuses.empty());
  bool removed = false;
  pc.platform().Post([&] { pc.port().RemoveAdapter(d0, true, [&] { removed = true; }); });
  ASSERT_TRUE(pc.RunUntil([&] { return removed && statuses.size() == 2; }, 1'000'000'000));
  EXPECT_EQ(statuses, (std::vector<uint8_t>{SRB_STATUS_NO_HBA, SRB_STATUS_NO_HBA}));
  for (auto& b : buffers) EXPECT_EQ(pc.machine().memory().PhysicalOf(b.data()), 0u);
  // The device, never told, finishes the write: its read of the buffer the port took back is
  // a DMA fault, and nothing else happens.
  pc.RunFor(10'000'000'000);
  EXPECT_EQ(pc.machine().memory().Faults().size(), 1u);
  EXPECT_TRUE(pc.platform().Faults().empty());
  EXPECT_EQ(pc.port().outstanding(), 0u);
}

// A read the device never finishes, with a one-second time-out, on the machine `pc`.
struct Stuck {
  explicit Stuck(const std::string& dir)
      : pc(Settings("controller d0 fakedisk latency=1000000000000\ndrive d0 size=1M\n", dir),
           TestDriver()) {}
  bool Boot() { return pc.Boot(); }
  void Read(std::vector<uint8_t>* statuses) {
    host::Request r;
    r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    r.flags = SRB_FLAGS_DATA_IN;
    r.data = buffer.data();
    r.length = 512;
    r.timeout_s = 1;
    r.done = [statuses](const host::ScsiResult& result) {
      statuses->push_back(SRB_STATUS(result.srb_status));
    };
    pc.Units().at(0)->Submit(std::move(r));
  }
  // The port's steps after the time-out, in order.
  std::vector<std::string> Steps() {
    std::vector<std::string> steps;
    for (const std::string& line : pc.platform().Trace()) {
      for (const char* step :
           {"port: abort", "port: unit reset", "port: bus reset", "port: adapter failed"}) {
        if (line.find(step) != std::string::npos) steps.push_back(step);
      }
    }
    return steps;
  }
  host::Computer pc;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(512);
};

TEST_F(HostTest, ATimeOutThatNoResetEndsFailsTheAdapter) {
  ScratchDir dir;
  Stuck stuck(dir.path());
  ASSERT_TRUE(stuck.Boot());
  platform::Adapter* d0 = stuck.pc.AdapterOf("d0");
  std::vector<uint8_t> statuses;
  stuck.Read(&statuses);
  // Time-out 1 s, abort, 5 s, unit reset, 5 s, bus reset, the 4 s hold, then the adapter is
  // failed.
  ASSERT_TRUE(stuck.pc.RunUntil([&] { return !statuses.empty(); }, 30'000'000'000));
  EXPECT_EQ(statuses, std::vector<uint8_t>{SRB_STATUS_NO_HBA});
  EXPECT_EQ(stuck.Steps(), (std::vector<std::string>{"port: abort", "port: unit reset",
                                                     "port: bus reset", "port: adapter failed"}));
  EXPECT_EQ(g_tm.aborts, 1u);
  EXPECT_EQ(g_tm.bus_resets, 1u);
  // The adapter is stopped before the port takes back what it held, as for a removal.
  EXPECT_EQ(g_tm.stops, 1u);
  EXPECT_TRUE(stuck.pc.port().Failed(d0));
  EXPECT_EQ(stuck.pc.port().outstanding(), 0u);
  // Nothing more is sent to it.
  stuck.Read(&statuses);
  ASSERT_TRUE(stuck.pc.RunUntil([&] { return statuses.size() == 2; }, 1'000'000'000));
  EXPECT_EQ(statuses.back(), SRB_STATUS_NO_HBA);
  EXPECT_TRUE(stuck.pc.platform().Faults().empty());
}

// The first step after a time-out is an abort of that request (its NextSrb): a miniport that
// ends it there stops the escalation, and the unit is neither reset nor failed.
TEST_F(HostTest, AnAbortThatEndsTheTimedOutRequestStopsTheEscalation) {
  ScratchDir dir;
  Stuck stuck(dir.path());
  ASSERT_TRUE(stuck.Boot());
  g_tm.abort_ends_command = TRUE;
  platform::Adapter* d0 = stuck.pc.AdapterOf("d0");
  std::vector<uint8_t> statuses;
  stuck.Read(&statuses);
  ASSERT_TRUE(stuck.pc.RunUntil([&] { return !statuses.empty(); }, 30'000'000'000));
  EXPECT_EQ(statuses, std::vector<uint8_t>{SRB_STATUS_ABORTED});
  stuck.pc.RunFor(12'000'000'000);  // past when a unit reset would have come
  EXPECT_EQ(stuck.Steps(), std::vector<std::string>{"port: abort"});
  EXPECT_EQ(g_tm.aborts, 1u);
  EXPECT_EQ(g_tm.bus_resets, 0u);
  EXPECT_FALSE(stuck.pc.port().Failed(d0));
  EXPECT_EQ(stuck.pc.port().outstanding(), 0u);
  EXPECT_TRUE(stuck.pc.platform().Faults().empty());
}

// Each request times out at its own start plus its own time-out, whatever else is out: here
// a longer one sent first and two shorter ones after it, each to a device of its own that
// never finishes.
TEST_F(HostTest, EachRequestTimesOutAtItsOwnDeadline) {
  ScratchDir dir;
  std::string settings;
  for (const char* name : {"d0", "d1", "d2"}) {
    settings += std::string("controller ") + name + " fakedisk latency=1000000000000\n";
    settings += std::string("drive ") + name + " size=1M\n";
  }
  host::Computer pc(Settings(settings, dir.path()), TestDriver());
  ASSERT_TRUE(pc.Boot());
  g_tm.abort_ends_command = TRUE;  // each time-out ends with the abort of its request
  platform::Platform& platform = pc.platform();
  struct Sent {
    const char* adapter;
    uint32_t timeout_s;
    uint64_t after_ns;  // the machine runs this long before the next is sent
  };
  const Sent sent[] = {{"d0", 3, 500'000'000}, {"d1", 1, 100'000'000}, {"d2", 1, 0}};
  std::vector<uint8_t> buffer(512);
  std::vector<uint8_t> statuses;
  std::vector<uint64_t> deadlines;
  for (const Sent& s : sent) {
    // Units() makes the units afresh: hold the one sent to while it runs.
    std::shared_ptr<host::Unit> unit;
    for (const auto& u : pc.Units()) {
      if (u->info().adapter == static_cast<int>(pc.AdapterOf(s.adapter)->index)) unit = u;
    }
    ASSERT_NE(unit, nullptr) << s.adapter;
    host::Request r;
    r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    r.flags = SRB_FLAGS_DATA_IN;
    r.data = buffer.data();
    r.length = 512;
    r.timeout_s = s.timeout_s;
    r.done = [&statuses](const host::ScsiResult& result) {
      statuses.push_back(SRB_STATUS(result.srb_status));
    };
    deadlines.push_back(platform.Now() + uint64_t{s.timeout_s} * 1'000'000'000);
    unit->Submit(std::move(r));
    if (s.after_ns != 0) pc.RunFor(s.after_ns);
  }
  ASSERT_TRUE(pc.RunUntil([&] { return statuses.size() == 3; }, 10'000'000'000));
  EXPECT_EQ(statuses, std::vector<uint8_t>(3, SRB_STATUS_ABORTED));
  std::vector<uint64_t> timed_out;
  for (const std::string& line : platform.Trace()) {
    if (line.find("request timed out") != std::string::npos) timed_out.push_back(std::stoull(line));
  }
  std::sort(deadlines.begin(), deadlines.end());
  ASSERT_EQ(timed_out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The request starts on the machine's next step after its submission.
    EXPECT_GE(timed_out[i], deadlines[i]) << i;
    EXPECT_LT(timed_out[i], deadlines[i] + 1'000'000) << i;
  }
  EXPECT_TRUE(platform.Faults().empty());
}

TEST_F(HostTest, ABusResetThatEndsTheRequestHoldsTheAdapterForTheHoldTime) {
  ScratchDir dir;
  Stuck stuck(dir.path());
  ASSERT_TRUE(stuck.Boot());
  g_tm.reset_ends_command = TRUE;
  platform::Adapter* d0 = stuck.pc.AdapterOf("d0");
  std::vector<uint8_t> statuses;
  stuck.Read(&statuses);
  ASSERT_TRUE(stuck.pc.RunUntil([&] { return !statuses.empty(); }, 30'000'000'000));
  EXPECT_EQ(statuses, std::vector<uint8_t>{SRB_STATUS_BUS_RESET});
  EXPECT_EQ(stuck.Steps(),
            (std::vector<std::string>{"port: abort", "port: unit reset", "port: bus reset"}));
  EXPECT_FALSE(stuck.pc.port().Failed(d0));
  // A request sent now waits out the reset hold time before it reaches the miniport.
  ULONG starts = g_tm.starts;
  stuck.Read(&statuses);
  stuck.pc.RunFor(3'000'000'000);
  EXPECT_EQ(g_tm.starts, starts);
  stuck.pc.RunFor(1'500'000'000);
  EXPECT_EQ(g_tm.starts, starts + 1);
  // Its own time-out will escalate again; end the run before it does.
  EXPECT_TRUE(stuck.pc.platform().Faults().empty());
}

TEST_F(HostTest, ARequestAnsweredBusyIsSentAgainBeforeANewerOne) {
  ScratchDir dir;
  host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()),
                    TestDriver());
  ASSERT_TRUE(pc.Boot());
  g_tm.busy_answers = 1;
  std::vector<uint8_t> first(512, 0x11), second(512, 0x22);
  int done = 0;
  auto write = [&](std::vector<uint8_t>& data) {
    host::Request r;
    r.cdb = {SCSIOP_WRITE, 0, 0, 0, 0, 9, 0, 0, 1, 0};
    r.flags = SRB_FLAGS_DATA_OUT;
    r.data = data.data();
    r.length = 512;
    r.done = [&done](const host::ScsiResult& result) { done += result.ok(); };
    pc.Units().at(0)->Submit(std::move(r));
  };
  write(first);
  // The first is turned away; the second is issued while it waits to be sent again.
  ASSERT_TRUE(pc.RunUntil([&] { return g_tm.busy_answers == 0; }, 1'000'000'000));
  pc.RunFor(1000);
  write(second);
  ASSERT_TRUE(pc.RunUntil([&] { return done == 2; }, 1'000'000'000));
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(pc.Units().at(0)->Read(9, 1, back.data()).ok());
  EXPECT_EQ(back, second);  // the older write did not land on top of the newer one
}

TEST_F(HostTest, QueueFullLowersTheUnitsDepth) {
  ScratchDir dir;
  host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()),
                    TestDriver());
  ASSERT_TRUE(pc.Boot());
  platform::Adapter* d0 = pc.AdapterOf("d0");
  EXPECT_EQ(pc.port().UnitDepth(d0, {}), 16u);
  g_tm.queue_full_answers = 1;
  std::vector<uint8_t> data(512, 0x5A);
  host::ScsiResult w = pc.Units().at(0)->Write(0, 1, data.data());
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.busy_retries, 1u);  // sent again once the unit had room
  EXPECT_EQ(pc.port().UnitDepth(d0, {}), 1u) << "it held nothing beside the one it turned away";
}

// A unit that holds four requests answers QUEUE FULL to a fifth: the port keeps it to the four
// it held from then on, sends the ones it turned away again, and every write lands.
TEST_F(HostTest, QueueFullKeepsTheUnitToWhatItHeld) {
  ScratchDir dir;
  // Slow enough that nothing completes while the first burst arrives.
  host::Computer pc(
      Settings("controller d0 fakedisk latency=2000000\ndrive d0 size=1M\n", dir.path()),
      TestDriver());
  ASSERT_TRUE(pc.Boot());
  platform::Adapter* d0 = pc.AdapterOf("d0");
  g_tm.queue_limit = 4;
  constexpr int kWrites = 12;
  std::vector<std::vector<uint8_t>> data(kWrites);
  int done = 0, failed = 0;
  for (int i = 0; i < kWrites; ++i) {
    data[i].assign(512, static_cast<uint8_t>(0x30 + i));
    host::Request r;
    r.cdb = {SCSIOP_WRITE, 0, 0, 0, 0, static_cast<uint8_t>(2 * i), 0, 0, 1, 0};
    r.flags = SRB_FLAGS_DATA_OUT;
    r.data = data[i].data();
    r.length = 512;
    r.done = [&](const host::ScsiResult& result) {
      ++done;
      failed += !result.ok();
    };
    pc.Units().at(0)->Submit(std::move(r));
  }
  ASSERT_TRUE(pc.RunUntil([&] { return done == kWrites; }, 10'000'000'000));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(pc.port().UnitDepth(d0, {}), 4u);
  EXPECT_EQ(g_tm.most_held, 4u);
  // The depth is lowered when the answer comes: only the fifth found the unit full, and the
  // port never overfilled it again.
  EXPECT_EQ(g_tm.queue_full_sent, 1u);
  for (int i = 0; i < kWrites; ++i) {
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(pc.Units().at(0)->Read(2 * i, 1, back.data()).ok());
    EXPECT_EQ(back, data[i]) << "write " << i;
  }
  EXPECT_TRUE(pc.platform().Faults().empty());
}

TEST_F(HostTest, TheClassDriverRetriesUnitAttentionAndBecomingReady) {
  struct Case {
    const char* what;
    ULONG answers;
    UCHAR key, asc, ascq;
    bool ok;
    uint64_t waited;  // virtual time the retries waited, at least
  };
  const Case cases[] = {
      {"unit attention", 2, SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00, true, 0},
      {"becoming ready", 2, SCSI_SENSE_NOT_READY, 0x04, 0x01, true, 2'000'000'000},
      {"medium not present", 1, SCSI_SENSE_NOT_READY, 0x3A, 0x00, false, 0},
      {"unit attention that never ends", 100, SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir dir;
    host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()),
                      TestDriver());
    ASSERT_TRUE(pc.Boot());
    g_tm.sense_answers = k.answers;
    g_tm.sense_key = k.key;
    g_tm.sense_asc = k.asc;
    g_tm.sense_ascq = k.ascq;
    std::vector<uint8_t> data(512, 0x3C);
    uint64_t start = pc.platform().Now();
    host::ScsiResult w = pc.Units().at(0)->Write(7, 1, data.data());
    EXPECT_EQ(w.ok(), k.ok);
    EXPECT_GE(pc.platform().Now() - start, k.waited);
    // Each failure with sense froze the unit; the class driver released it every time.
    pc.RunFor(1'000'000);
    EXPECT_FALSE(pc.port().Frozen(pc.AdapterOf("d0"), {}));
    if (!k.ok) {
      EXPECT_EQ(w.scsi_status, SCSISTAT_CHECK_CONDITION);
      ASSERT_GE(w.sense.size(), 14u);
      EXPECT_EQ(w.sense[2] & 0x0F, k.key);
    }
  }
  // A raw CDB is the caller's to retry.
  ScratchDir dir;
  host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()),
                    TestDriver());
  ASSERT_TRUE(pc.Boot());
  g_tm.sense_answers = 1;
  g_tm.sense_key = SCSI_SENSE_UNIT_ATTENTION;
  std::vector<uint8_t> data(512);
  host::ScsiResult r = pc.Units().at(0)->Raw({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0},
                                             SRB_FLAGS_DATA_IN, data.data(), 512);
  EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(g_tm.sense_answers, 0u);
}

TEST_F(HostTest, IoControlRequestsReachTheMiniport) {
  for (auto entry : {TmDriverEntry, TmDriverEntryLegacy}) {
    ScratchDir dir;
    host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", dir.path()),
                      TestDriver(entry));
    ASSERT_TRUE(pc.Boot());
    std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    uint32_t code = 0;
    host::ScsiResult r = pc.IoControl(pc.AdapterOf("d0"), "KXTESTMP", 1, &data, &code);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(data, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
    // One for another miniport is refused.
    r = pc.IoControl(pc.AdapterOf("d0"), "OTHERMP", 1, &data, &code);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(pc.platform().Faults().empty());
  }
}

std::vector<std::string> TracedRun(uint64_t seed) {
  ScratchDir dir;
  host::Computer pc(
      Settings(
          "seed " + std::to_string(seed) +
              "\ncontroller d0 fakedisk jitter=50000\ndrive d0 size=1M\noption busy_retry_us 7\n",
          dir.path()),
      TestDriver());
  EXPECT_TRUE(pc.Boot());
  auto unit = pc.Units().at(0);
  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(4096));
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    host::Request r;
    uint8_t lba = static_cast<uint8_t>(8 * i);
    r.cdb = {static_cast<uint8_t>(i % 2 ? SCSIOP_WRITE : SCSIOP_READ), 0, 0, 0, 0, lba, 0, 0, 8, 0};
    r.flags = i % 2 ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r.data = buffers[i].data();
    r.length = 4096;
    r.done = [&done](const host::ScsiResult& result) { done += result.ok(); };
    unit->Submit(std::move(r));
  }
  EXPECT_TRUE(pc.RunUntil([&] { return done == 8; }, 10'000'000'000));
  return pc.platform().Trace();
}

TEST_F(HostTest, TheSameSeedGivesTheSameTrace) {
  auto first = TracedRun(3);
  EXPECT_EQ(first, TracedRun(3));
  EXPECT_NE(first, TracedRun(4));
  EXPECT_GT(first.size(), 50u);
}

TEST_F(HostTest, BootFailsCleanlyOnAnUnknownDeviceType) {
  host::Computer pc(Settings("controller x warpdrive\n", "."), TestDriver());
  std::string error;
  EXPECT_FALSE(pc.Boot(&error));
  EXPECT_EQ(error, "controller 'x': unknown device type 'warpdrive'");
  EXPECT_FALSE(pc.running());
}

}  // namespace
