// The management protocol through the whole stack: the host's management client talks to the
// configuration unit of a booted machine, through the port driver, the miniport and the core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driver_image.h"
#include "host/computer.h"
#include "host/mgmt_client.h"
#include "kx_mgmt_format.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "scratch_dir.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"

namespace {

using testrig::ScratchDir;

const char kTwoDisks[] =
    "controller sata0 ahci ports=4\n"
    "drive sata0 port=0 image=d0.img size=64M\n"
    "drive sata0 port=1 image=d1.img size=128M\n"
    "nv_dir nv\n";

constexpr uint8_t kProcessorDevice = 0x03;
constexpr uint64_t kMinute = 60ull * 1000 * 1000 * 1000;

class Management : public ::testing::Test {
 protected:
  void SetUp() override {
    host::MachineSettings settings;
    std::string error;
    ASSERT_TRUE(host::ParseSettings(kTwoDisks, dir_.path(), &settings, &error)) << error;
    pc_ = std::make_unique<host::Computer>(settings, image_);
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    pc_->RunUntil(
        [&] { return !pc_->port().Enumerating() && pc_->port().HasUnitOfType(kProcessorDevice); },
        kMinute);
    client_ = std::make_unique<host::MgmtClient>(*pc_);
    ASSERT_TRUE(client_->Open(&error)) << error;
  }
  void TearDown() override {
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }
  // A packet with an arbitrary header, for the protocol's refusals.
  std::vector<uint8_t> Packet(int32_t command, uint64_t generation, uint32_t major = 2,
                              uint32_t minor = 1) {
    KX_CONFIG_WRITE_COMMAND h{};
    h.Command = command;
    h.GenerationNumber = generation;
    h.ApiMajorVersion = major;
    h.ApiMinorVersion = minor;
    std::vector<uint8_t> bytes(512, 0);
    std::memcpy(bytes.data(), &h, sizeof(h));
    return bytes;
  }

  ScratchDir dir_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
  std::unique_ptr<host::Computer> pc_;
  std::unique_ptr<host::MgmtClient> client_;
};

TEST_F(Management, ChannelIdsAndTheGenerationComeThroughTheUnit) {
  uint32_t first = client_->NewChannel();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(client_->NewChannel(), first + 16);
  host::MgmtConfig config;
  std::string error;
  ASSERT_TRUE(client_->ReadConfig(&config, &error)) << error;
  // Two disks without metadata: each is passed through as a legacy array of one member.
  ASSERT_EQ(config.disks.size(), 2u);
  ASSERT_EQ(config.arrays.size(), 2u) << host::FormatArrays(config, false);
  for (const host::MgmtArray& a : config.arrays) {
    EXPECT_EQ(a.LevelName(), "legacy");
    ASSERT_EQ(a.members.size(), 1u);
    EXPECT_NE(config.FindDisk(a.members[0].disk_id), nullptr);
  }

  EXPECT_EQ(client_->generation(), config.generation);
}

// Every refusal reaches the host as a failed request, and its status is in the ring under the
// packet's own generation.
TEST_F(Management, TheDecodersRefusalsComeBackThroughTheStatusRing) {
  const uint64_t current = client_->generation();
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint64_t generation;
    uint32_t status;
  } cases[] = {
      {"interface 2.0", Packet(46, current + 100, 2, 0), current + 100,
       KX_STATUS_WRONG_API_VERSION},
      {"interface 3.1", Packet(46, current + 101, 3, 1), current + 101,
       KX_STATUS_WRONG_API_VERSION},
      {"stale generation", Packet(46, current + 102), current + 102, KX_STATUS_WRONG_GENERATION},
      {"unknown command", Packet(99, current), current, KX_STATUS_BAD_OFFSET},
      {"negative command", Packet(-5, current), current, KX_STATUS_BAD_OFFSET},
  };
  for (const Case& c : cases) {
    host::MgmtReply r = client_->WritePacket(c.packet, c.generation);
    EXPECT_NE(r.srb_status & 0x3F, SRB_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(client_->CommandStatus(c.generation), c.status) << c.name;
  }
  // A command that succeeds leaves the ring as it was.
  host::MgmtReply nop = client_->WritePacket(Packet(46, current), current);
  EXPECT_EQ(nop.status, KX_STATUS_SUCCESS);
  EXPECT_EQ(client_->CommandStatus(current), KX_STATUS_BAD_OFFSET);
  // The client learns a generation it got wrong and sends the command once more.
  client_->set_generation(current + 7);
  EXPECT_EQ(client_->Command(46).status, KX_STATUS_SUCCESS);
  EXPECT_EQ(client_->generation(), current);
  // An unused read code ends with 20, recorded under the generation of the registration.
  host::MgmtReply unused = client_->Read(0x1005, {}, 512);
  EXPECT_EQ(unused.status, KX_STATUS_UNKNOWN_COMMAND);
}

// A stored read runs once; a channel id registered twice keeps the first; the table holds 20
// registrations and refuses the 21st until a read frees one.
TEST_F(Management, ChannelsRunOnceAndTheTableHoldsTwenty) {
  auto registration = [&](uint32_t channel, uint32_t code) {
    std::vector<uint8_t> p = client_->Header(KX_CMD_WRITE_PART_OF_READ, channel);
    p.resize(512, 0);
    std::memcpy(p.data() + 32, &code, 4);
    return client_->WritePacket(p, client_->generation()).srb_status & 0x3F;
  };
  std::vector<uint32_t> channels;
  for (int i = 0; i < 20; ++i) {
    channels.push_back(client_->NewChannel());
    ASSERT_EQ(registration(channels.back(), KX_CMD_GET_TRACE_STATUS), SRB_STATUS_SUCCESS) << i;
  }
  EXPECT_NE(registration(channels[0], KX_CMD_GET_LIMITS), SRB_STATUS_SUCCESS) << "duplicate";
  uint32_t extra = client_->NewChannel();
  EXPECT_NE(registration(extra, KX_CMD_GET_TRACE_STATUS), SRB_STATUS_SUCCESS) << "21st";
  // The first registration is the one that runs: a 20-byte trace status ending in 1.
  host::MgmtReply r = client_->ReadSectors(channels[0], 1);
  ASSERT_TRUE(r.ok());
  uint32_t one = 0;
  std::memcpy(&one, r.data.data() + 16, 4);
  EXPECT_EQ(one, 1u);
  EXPECT_FALSE(client_->ReadSectors(channels[0], 1).ok()) << "a channel serves one read";
  EXPECT_EQ(registration(extra, KX_CMD_GET_TRACE_STATUS), SRB_STATUS_SUCCESS);
  for (size_t i = 1; i < channels.size(); ++i) {
    EXPECT_TRUE(client_->ReadSectors(channels[i], 1).ok()) << i;
  }
  EXPECT_TRUE(client_->ReadSectors(extra, 1).ok());
}

// A disk's write cache turned on through the management. Each read of the configuration asks
// the drives' state afresh, so that it shows the cache as the drive has it now (the drive model
// says), and the change posts its event naming the disk (1142), judged against that state and
// not the one of the last bus scan.
TEST_F(Management, TheConfigurationShowsTheDrivesCacheAsItIsNow) {
  constexpr uint32_t kReportedWriteCache = 0x40u << 16;
  std::string error;
  host::MgmtConfig config;
  ASSERT_TRUE(client_->ReadConfig(&config, &error)) << error;
  ASSERT_EQ(config.disks.size(), 2u);
  const host::MgmtDisk disk = config.disks[0];
  auto hba = std::static_pointer_cast<sim::AhciHba>(pc_->Device("sata0"));
  auto drive = std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(disk.port));
  ASSERT_NE(drive, nullptr);
  std::vector<host::MgmtEvent> events;
  uint32_t from = 0;
  ASSERT_TRUE(client_->ReadEvents(0, &events, &from, &error)) << error;

  auto set = [&](uint32_t subCode) {
    std::vector<uint8_t> p(24, 0);
    std::memcpy(p.data(), &subCode, 4);
    const uint32_t count = 1;
    std::memcpy(p.data() + 4, &count, 4);
    std::memcpy(p.data() + 8, &disk.id, 8);
    std::memcpy(p.data() + 16, &disk.handle, 2);
    std::memcpy(p.data() + 18, &disk.route, 2);
    EXPECT_EQ(client_->Command(KX_CMD_MANAGE_PHYSICAL_DEVICE, p).status, KX_STATUS_SUCCESS);
  };
  // The configuration's word for the drive's cache, which must be the drive's.
  auto reported = [&] {
    host::MgmtConfig now;
    EXPECT_TRUE(client_->ReadConfig(&now, &error)) << error;
    const host::MgmtDisk* d = now.FindDisk(disk.id);
    EXPECT_NE(d, nullptr);
    const bool on = d != nullptr && (d->disk_flags & kReportedWriteCache) != 0;
    EXPECT_EQ(on, drive->WriteCacheEnabled());
    return on;
  };
  // The cache events since the last call, as (code, controller, port).
  using Events = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
  auto cacheEvents = [&] {
    Events out;
    for (int page = 0; page < 100; ++page) {
      uint32_t next = from;
      EXPECT_TRUE(client_->ReadEvents(from, &events, &next, &error)) << error;
      for (const host::MgmtEvent& e : events)
        if (e.code == 1142 || e.code == 1143)
          out.emplace_back(e.code, e.arguments[0], e.arguments[1]);
      if (events.empty() || next == from) break;
      from = next;
    }
    return out;
  };
  // The boot set the drive's cache off (the arrays' policy); the last bus scan saw it on.
  EXPECT_FALSE(reported());
  set(0x4000);
  EXPECT_TRUE(reported());
  EXPECT_EQ(cacheEvents(), (Events{{1142, disk.controller, disk.port}}));
  // And off again at once.
  set(0x4001);
  EXPECT_FALSE(reported());
  EXPECT_EQ(cacheEvents(), (Events{{1143, disk.controller, disk.port}}));
}

// The statistics reply against a known load on the machine: after a reset (read 0x1008) the
// counters start from zero while the sector counts and snapshots stay; host writes and reads of
// a disk show as host requests, reads and writes and as host sectors, the bus carried at least
// those sectors, nothing is in flight once they ended, and the core pool's free bytes are those
// of its free blocks.
TEST_F(Management, TheStatisticsReplyCountsWhatTheMachineDid) {
  std::shared_ptr<host::Unit> disk;
  for (const auto& unit : pc_->Units())
    if (unit->info().device_type == 0 && disk == nullptr) disk = unit;
  ASSERT_NE(disk, nullptr);
  auto stats = [&](uint32_t code) {
    host::MgmtReply r = client_->Read(code, {}, KX_MGMT_STATISTICS_BYTES);
    EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
    KX_MGMT_STATISTICS_REPLY reply{};
    EXPECT_GE(r.data.size(), sizeof(reply));
    if (r.data.size() >= sizeof(reply)) std::memcpy(&reply, r.data.data(), sizeof(reply));
    return reply;
  };
  // Counters cleared by a reset.
  auto expectCleared = [](const KX_MGMT_STATISTICS_REPLY& r) {
    EXPECT_EQ(r.BusIosTotal, 0u);
    EXPECT_EQ(r.BusCounters[0], 0u);
    EXPECT_EQ(r.BusCounters[1], 0u);
    EXPECT_EQ(r.HostRequestsTotal, 0u);
    EXPECT_EQ(r.EntryCounters[0], 0u);
    EXPECT_EQ(r.EntryCounters[1], 0u);
  };
  stats(KX_CMD_GET_AND_RESET_STATISTICS);
  const KX_MGMT_STATISTICS_REPLY before = stats(KX_CMD_GET_STATISTICS);
  {
    SCOPED_TRACE("after the reset");
    expectCleared(before);
  }

  constexpr uint32_t kWrites = 5, kWriteBlocks = 16, kReads = 3, kReadBlocks = 8;
  std::vector<uint8_t> data(kWriteBlocks * 512, 0x5C);
  for (uint32_t i = 0; i < kWrites; ++i)
    ASSERT_TRUE(disk->Write(1000 + i * 100, kWriteBlocks, data.data()).ok());
  for (uint32_t i = 0; i < kReads; ++i)
    ASSERT_TRUE(disk->Read(5000 + i * 100, kReadBlocks, data.data()).ok());
  const uint64_t hostSectors = kWrites * kWriteBlocks + kReads * kReadBlocks;

  const KX_MGMT_STATISTICS_REPLY after = stats(KX_CMD_GET_AND_RESET_STATISTICS);
  EXPECT_EQ(after.HostRequestsTotal, kWrites + kReads);
  EXPECT_EQ(after.EntryCounters[0], kReads);
  EXPECT_EQ(after.EntryCounters[1], kWrites);
  EXPECT_EQ(after.HostSectors - before.HostSectors, hostSectors);
  EXPECT_GE(after.BusSectors - before.BusSectors, hostSectors);
  EXPECT_GE(after.BusIosTotal, kWrites + kReads);
  EXPECT_GE(after.BusCounters[0], kReads * kReadBlocks);
  EXPECT_GE(after.BusCounters[1], kWrites * kWriteBlocks);
  EXPECT_EQ(after.BusCounters[0] + after.BusCounters[1], after.BusSectors - before.BusSectors);
  EXPECT_GE(after.BusIosPeak, 1u);
  EXPECT_GE(after.HostRequestsPeak, 1u);
  EXPECT_EQ(after.BusIosInFlight, 0u);
  EXPECT_EQ(after.HostRequestsInFlight, 0u);
  EXPECT_EQ(after.DirectInFlight, 0u);
  EXPECT_EQ(after.InternalInFlight, 0u);
  EXPECT_EQ(after.ActiveCacheBuffers, 0u);

  // The free bytes of the pool, from its blocks as they lie one after the other.
  const auto* pool = static_cast<const KX_MALLOC_POOL*>(image_->Symbol("KX_MallocPool"));
  ASSERT_NE(pool, nullptr);
  uint64_t free = 0;
  for (const uint8_t* at = pool->pBase; at != nullptr && at < pool->pBase + pool->Size;) {
    const auto* h = reinterpret_cast<const KX_POOL_BLOCK_HEADER*>(at);
    if (h->Free == 1) free += h->Size;
    at += sizeof(KX_POOL_BLOCK_HEADER) + h->Size;
  }
  EXPECT_GT(after.PoolFreeBytes, 0u);
  // The reply's own buffers were out of the pool while it was built.
  EXPECT_LE(after.PoolFreeBytes, free);
  EXPECT_GE(after.PoolFreeBytes + 64 * 1024, free);

  const KX_MGMT_STATISTICS_REPLY cleared = stats(KX_CMD_GET_STATISTICS);
  SCOPED_TRACE("after the second reset");
  expectCleared(cleared);
  EXPECT_EQ(cleared.HostSectors, after.HostSectors);
  EXPECT_EQ(cleared.BusSectors, after.BusSectors);
  EXPECT_EQ(cleared.BusIosPeak, after.BusIosPeak);
  EXPECT_EQ(cleared.Generation, after.Generation);
  EXPECT_EQ(0, std::memcmp(cleared.Limits, after.Limits, sizeof(after.Limits)));
}

}  // namespace
