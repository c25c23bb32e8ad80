// A management application's raw command for one drive (read codes 0x101C, data in, and
// 0x101D, data out): the host's own command reaches the drive as it was sent, on the queue it
// asked for, and the drive's data comes back at the offset it named, or the host's data at
// that offset reaches the drive. The NVMe controller model reports every command it fetched
// and every write it executed, the SATA disk every command it got, so what the drive got is
// checked there; the data is checked against the model's own identity, the namespace image
// written before the boot and the disk's medium.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "driver_image.h"
#include "host/mgmt_client.h"
#include "kx_mgmt_format.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/bytes.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint32_t kPassThroughIn = 0x101C;
constexpr uint32_t kPassThroughOut = 0x101D;
constexpr uint32_t kDataOffset = 512;       // where the host asks for the data
constexpr uint32_t kStatusInvalid = 7;      // a parameter the driver refuses
constexpr uint64_t kPatternLba = 0x5123;    // a namespace block the driver itself never reads
constexpr uint64_t kSataLba = 0x6000;       // a SATA disk sector the driver itself never uses
constexpr uint8_t kProcessorDevice = 0x03;  // the configuration unit's device type
constexpr uint8_t kWriteDmaFuaExt = 0x3D;

const char* kMachine =
    "controller sata0 ahci ports=1\n"
    "drive sata0 port=0 image=d0.img size=64M\n"
    "controller nvme0 nvme\n"
    "drive nvme0 image=n0.img size=96M\n"
    "nv_dir nv\n";

template <typename T>
void Put(std::vector<uint8_t>* bytes, size_t at, T value) {
  std::memcpy(bytes->data() + at, &value, sizeof(value));
}

template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

// One raw command as the stored read command carries it (offsets of the whole command; the
// client sends it from byte 4).
struct RawCommand {
  uint64_t disk = 0;
  uint8_t ata[20] = {};
  uint32_t command_word = 0;
  uint32_t data_length = 0;
  uint32_t host_offset = kDataOffset;
  uint32_t nvme[16] = {};
  uint8_t option = 0;

  std::vector<uint8_t> Parameters() const {
    std::vector<uint8_t> c(122, 0);
    Put(&c, 4, disk);
    std::memcpy(c.data() + 20, ata, sizeof(ata));
    Put(&c, 40, command_word);
    Put(&c, 44, data_length);
    Put(&c, 52, host_offset);
    std::memcpy(c.data() + 56, nvme, sizeof(nvme));
    c[121] = option;
    return std::vector<uint8_t>(c.begin() + 4, c.end());
  }
};

// An NVMe command the host builds: opcode, NSID and CDW10 to CDW15 (the PRP entries are the
// driver's).
RawCommand Nvme(uint64_t disk, uint8_t opcode, uint32_t nsid, std::vector<uint32_t> cdw10_15,
                uint32_t data_length, uint8_t queue) {
  RawCommand c;
  c.disk = disk;
  c.command_word = 64;
  c.data_length = data_length;
  c.option = queue;
  c.nvme[0] = opcode | 0x00AB0000u;  // a command identifier the driver replaces
  c.nvme[1] = nsid;
  for (size_t i = 0; i < cdw10_15.size(); ++i) c.nvme[10 + i] = cdw10_15[i];
  return c;
}

std::string Text(const uint8_t* bytes, size_t n) {
  std::string s(reinterpret_cast<const char*>(bytes), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class DrivePassThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace image with a recognisable block where no metadata lies.
    const std::string path = dir_.path() + "/n0.img";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    pattern_.resize(512);
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(std::fseek(f, static_cast<long>(kPatternLba * 512), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(pattern_.data(), 1, pattern_.size(), f), pattern_.size());
    std::fclose(f);
    ASSERT_EQ(truncate(path.c_str(), 96 << 20), 0);

    pc_ = std::make_unique<host::Computer>(Settings(kMachine, dir_.path()), image_);
    std::string error;
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    Disks(*pc_);
    nvme_ = std::dynamic_pointer_cast<sim::NvmeController>(pc_->Device("nvme0"));
    ASSERT_NE(nvme_, nullptr);
    client_ = std::make_unique<host::MgmtClient>(*pc_);
    ASSERT_TRUE(client_->Open(&error)) << error;
    host::MgmtConfig config;
    ASSERT_TRUE(client_->ReadConfig(&config, &error)) << error;
    for (const host::MgmtDisk& d : config.disks) {
      if (d.sectors > (64u << 20) / 512) {
        nvme_disk_ = d.id;
      } else {
        sata_disk_ = d.id;
      }
    }
    ASSERT_NE(nvme_disk_, 0u);
    ASSERT_NE(sata_disk_, 0u);
    nvme_->SetAdminObserver([this](const sim::NvmeObservedCommand& c) {
      std::lock_guard<std::mutex> guard(lock_);
      admin_.push_back(c);
    });
    nvme_->SetCommandObserver([this](const sim::NvmeObservedCommand& c) {
      std::lock_guard<std::mutex> guard(lock_);
      if (!c.executed) {
        io_.push_back(c);
      } else if (c.data != nullptr) {
        written_.push_back({c.slba, std::vector<uint8_t>(c.data, c.data + c.blocks * 512)});
      }
    });
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc_->Device("sata0"));
    ASSERT_NE(hba, nullptr);
    sata_ = std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(0));
    ASSERT_NE(sata_, nullptr);
    sata_->SetCommandObserver([this](const sim::AtaCommand& c) {
      std::lock_guard<std::mutex> guard(lock_);
      ata_.push_back(c);
    });
  }

  void TearDown() override {
    if (nvme_ != nullptr) {
      nvme_->SetAdminObserver(nullptr);
      nvme_->SetCommandObserver(nullptr);
    }
    if (sata_ != nullptr) sata_->SetCommandObserver(nullptr);
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }

  // The reply of one raw command: the request itself always ends with 1.
  std::vector<uint8_t> Send(const RawCommand& c) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      admin_.clear();
      io_.clear();
    }
    host::MgmtReply r = client_->Read(kPassThroughIn, c.Parameters(), kDataOffset + 4096);
    EXPECT_EQ(r.status, 1u) << client_->last_error();
    EXPECT_GE(r.data.size(), kDataOffset + 4096u);
    r.data.resize(kDataOffset + 4096);
    return r.data;
  }

  // A data-out command: `data` lies in the host buffer at the command's host offset when the
  // read that runs the stored command starts, as a management application puts it there. The
  // host buffer after the read (the reply at byte 0).
  std::vector<uint8_t> SendOut(const RawCommand& c, const std::vector<uint8_t>& data) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      admin_.clear();
      io_.clear();
      written_.clear();
      ata_.clear();
    }
    const uint32_t channel = client_->NewChannel();
    EXPECT_NE(channel, 0u);
    std::vector<uint8_t> packet = client_->Header(KX_CMD_WRITE_PART_OF_READ, channel);
    packet.resize(32 + sizeof(kPassThroughOut));  // the read code, then its parameters
    Put(&packet, 32, kPassThroughOut);
    const std::vector<uint8_t> parameters = c.Parameters();
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    packet.resize(std::max<size_t>(packet.size(), 32 + KX_READ_COMMAND_SIZE), 0);
    EXPECT_EQ(client_->WritePacket(packet, client_->generation()).status, 1u);
    std::vector<uint8_t> host(kDataOffset + 4096, 0xEE);
    EXPECT_LE(c.host_offset + data.size(), host.size());
    std::copy(data.begin(), data.end(), host.begin() + c.host_offset);
    std::shared_ptr<host::Unit> unit;
    for (const auto& u : pc_->Units()) {
      if (u->info().device_type == kProcessorDevice) unit = u;
    }
    EXPECT_NE(unit, nullptr);
    if (unit == nullptr) return host;
    std::vector<uint8_t> read10(10, 0);
    read10[0] = 0x28;  // READ (10)
    sim::PutBe32(&read10[2], channel);
    sim::PutBe16(&read10[7], static_cast<uint16_t>(host.size() / 512));
    EXPECT_TRUE(
        unit->Raw(read10, SRB_FLAGS_DATA_IN, host.data(), static_cast<uint32_t>(host.size())).ok());
    return host;
  }

  std::vector<sim::AtaCommand> AtaCommandsOf(uint8_t command) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<sim::AtaCommand> out;
    for (const sim::AtaCommand& c : ata_) {
      if (c.command == command) out.push_back(c);
    }
    return out;
  }

  std::vector<uint8_t> Medium(uint64_t lba, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_TRUE(sata_->store().Read(lba * 512, out.data(), out.size()));
    return out;
  }

  // The commands the controller fetched during the last Send that carry the host's opcode
  // and identifier pattern in their first dword's low byte and NSID (the driver's own polls
  // are told apart by them).
  std::vector<sim::NvmeObservedCommand> Fetched(bool admin, const RawCommand& c) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<sim::NvmeObservedCommand> out;
    for (const auto& seen : admin ? admin_ : io_) {
      if (seen.opcode == (c.nvme[0] & 0xFF) && seen.nsid == c.nvme[1] &&
          seen.dwords[10] == c.nvme[10]) {
        out.push_back(seen);
      }
    }
    return out;
  }

  size_t FetchedAny() {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = io_.size();
    for (const auto& seen : admin_) {
      if (seen.opcode != 0x02 || (seen.dwords[10] & 0xFF) != 0x02) ++n;  // not a health poll
    }
    return n;
  }

  // The host's dwords arrived unchanged, but for the identifier and the PRP entries.
  static void ExpectHostDwords(const sim::NvmeObservedCommand& seen, const RawCommand& c) {
    EXPECT_EQ(seen.dwords[0] & 0xFFFF, c.nvme[0] & 0xFFFF);
    for (int i = 1; i < 16; ++i) {
      if (i >= 6 && i <= 9) continue;
      EXPECT_EQ(seen.dwords[i], c.nvme[i]) << "dword " << i;
    }
    EXPECT_NE(seen.dwords[6] | seen.dwords[7], 0u) << "no data pointer";
  }

  ScratchDir dir_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
  std::unique_ptr<host::Computer> pc_;
  std::unique_ptr<host::MgmtClient> client_;
  std::shared_ptr<sim::NvmeController> nvme_;
  std::shared_ptr<sim::SataDisk> sata_;
  uint64_t nvme_disk_ = 0, sata_disk_ = 0;
  std::vector<uint8_t> pattern_;
  std::mutex lock_;
  std::vector<sim::NvmeObservedCommand> admin_, io_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> written_;  // executed NVMe writes
  std::vector<sim::AtaCommand> ata_;
};

// IDENTIFY (controller) on the admin queue: the controller gets the host's command and the
// host gets the controller's identity at its offset.
TEST_F(DrivePassThrough, AnNvmeAdminCommandReachesTheAdminQueueAsSentAndReturnsItsData) {
  const RawCommand identify = Nvme(nvme_disk_, 0x06, 0, {0x01}, 4096, 0);
  std::vector<uint8_t> reply = Send(identify);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  const auto seen = Fetched(true, identify);
  ASSERT_EQ(seen.size(), 1u) << "the drive did not get the host's IDENTIFY";
  ExpectHostDwords(seen[0], identify);
  EXPECT_TRUE(Fetched(false, identify).empty());
  EXPECT_EQ(Text(reply.data() + kDataOffset + 4, 20), nvme_->config().serial);
  EXPECT_EQ(Text(reply.data() + kDataOffset + 24, 40), nvme_->config().model);

  // GET LOG PAGE, SMART / Health Information of every namespace, its first 256 bytes: the
  // driver's own poll reads the same log whole (512 bytes), told apart by the length.
  const RawCommand smart = Nvme(nvme_disk_, 0x02, 0xFFFFFFFF, {0x003F0002}, 256, 0);
  reply = Send(smart);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  const auto got = Fetched(true, smart);
  ASSERT_EQ(got.size(), 1u) << "the drive did not get the host's GET LOG PAGE";
  ExpectHostDwords(got[0], smart);
  EXPECT_EQ(Get<uint16_t>(reply, kDataOffset + 1), 313u);  // composite temperature, kelvin
  EXPECT_EQ(reply[kDataOffset + 3], 100u);                 // available spare
}

// READ of one block on an I/O queue: the controller fetches it from an I/O submission queue
// and the block the image holds comes back.
TEST_F(DrivePassThrough, AnNvmeIoCommandReachesAnIoQueueAndReturnsTheBlock) {
  const RawCommand read =
      Nvme(nvme_disk_, 0x02, 1, {static_cast<uint32_t>(kPatternLba), 0, 0}, 512, 1);
  std::vector<uint8_t> reply = Send(read);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  const auto seen = Fetched(false, read);
  ASSERT_EQ(seen.size(), 1u) << "no READ reached an I/O queue";
  EXPECT_NE(seen[0].sqid, 0);
  ExpectHostDwords(seen[0], read);
  EXPECT_TRUE(Fetched(true, read).empty()) << "the READ went to the admin queue";
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + kDataOffset, reply.begin() + kDataOffset + 512),
            pattern_);
}

// A command length other than a whole entry, or a queue that is neither admin nor I/O: the
// reply says so and the drive gets nothing.
TEST_F(DrivePassThrough, AnNvmeCommandOfABadLengthOrQueueIsRefusedBeforeTheDrive) {
  struct Case {
    const char* name;
    uint32_t command_word;
    uint8_t queue;
  };
  const Case cases[] = {
      {"no length", 0, 0}, {"a FIS's length", 20, 0}, {"past the entry", 65, 0},
      {"queue 2", 64, 2},  {"queue 255", 64, 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawCommand identify = Nvme(nvme_disk_, 0x06, 0, {0x01}, 4096, k.queue);
    identify.command_word = k.command_word;
    std::vector<uint8_t> reply = Send(identify);
    EXPECT_EQ(Get<int32_t>(reply, 0), static_cast<int32_t>(kStatusInvalid));
    EXPECT_EQ(FetchedAny(), 0u) << "the drive got a command";
  }
  // The path still serves a good command afterwards.
  const RawCommand good = Nvme(nvme_disk_, 0x06, 0, {0x01}, 4096, 0);
  EXPECT_EQ(Get<int32_t>(Send(good), 0), 1);
  EXPECT_EQ(Fetched(true, good).size(), 1u);
}

// A command whose own transfer (by its opcode's length fields and the namespace's block size)
// would run past the host's data, or that moves data of a length the entry does not tell, is
// refused before the drive sees it; commands that fit, or move nothing, still go, and only with
// the driver's own data pointers.
TEST_F(DrivePassThrough, AnNvmeCommandIsBoundByTheHostsDataLength) {
  struct Case {
    const char* name;
    uint8_t opcode;
    uint32_t nsid;
    std::vector<uint32_t> cdw10_15;
    uint32_t data_length;
    uint8_t queue;
    bool passes;
  };
  const Case cases[] = {
      {"identify, 4096 into 512", 0x06, 0, {0x01}, 512, 0, false},
      {"identify, 4096 into 4095", 0x06, 0, {0x01}, 4095, 0, false},
      {"log page, 512 into 256", 0x02, 0xFFFFFFFF, {0x007F0002}, 256, 0, false},
      {"log page, upper dword count", 0x02, 0xFFFFFFFF, {0x00000002, 0x1}, 4096, 0, false},
      {"log page, 4 into 4", 0x02, 0xFFFFFFFF, {0x00000002}, 4, 0, true},
      {"get features LBA ranges into 512", 0x0A, 1, {0x03}, 512, 0, false},
      {"get features timestamp into 4", 0x0A, 0, {0x0E}, 4, 0, false},
      {"get features of an unknown feature", 0x0A, 0, {0xC0}, 4096, 0, false},
      {"set features host memory buffer", 0x09, 0, {0x0D, 1, 0, 0, 0x1000, 0}, 4096, 0, false},
      {"get features number of queues, no data", 0x0A, 0, {0x07}, 0, 0, true},
      {"firmware download, 4096 into 512", 0x11, 0, {1023, 0}, 512, 0, false},
      {"admin vendor opcode moving data in", 0xC2, 0, {0}, 4096, 0, false},
      {"admin vendor opcode moving data out", 0xC1, 0, {0}, 4096, 0, false},
      {"read, two blocks into one", 0x02, 1, {0x5123, 0, 1}, 512, 1, false},
      {"read, 65536 blocks into 4096", 0x02, 1, {0x5123, 0, 0xFFFF}, 4096, 1, false},
      {"read of an unknown namespace", 0x02, 2, {0x5123, 0, 0}, 4096, 1, false},
      {"read of namespace 0", 0x02, 0, {0x5123, 0, 0}, 4096, 1, false},
      {"write, eight blocks into one", 0x01, 1, {0x5123, 0, 7}, 512, 1, false},
      {"compare, no data", 0x05, 1, {0x5123, 0, 0}, 0, 1, false},
      {"dataset management", 0x09, 1, {0, 0x4}, 4096, 1, false},
      {"delete the driver's I/O submission queue", 0x00, 0, {1}, 0, 0, false},
      {"abort a driver's command", 0x08, 0, {0x00010001}, 0, 0, false},
      {"asynchronous event request", 0x0C, 0, {}, 0, 0, false},
      {"read, one block into 4096", 0x02, 1, {0x5123, 0, 0}, 4096, 1, true},
      {"flush, no data", 0x00, 1, {}, 0, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawCommand c = Nvme(nvme_disk_, k.opcode, k.nsid, k.cdw10_15, k.data_length, k.queue);
    // The sender's own metadata and data pointers: never followed.
    for (int i = 4; i <= 9; ++i) c.nvme[i] = 0x10000000u + static_cast<uint32_t>(i) * 0x1000;
    c.nvme[0] |= 0x4000;  // a scatter list for data
    std::vector<uint8_t> reply = Send(c);
    if (!k.passes) {
      EXPECT_EQ(Get<int32_t>(reply, 0), static_cast<int32_t>(kStatusInvalid));
      EXPECT_EQ(FetchedAny(), 0u) << "the drive got a command";
      continue;
    }
    EXPECT_EQ(Get<int32_t>(reply, 0), 1);
    const auto seen = Fetched(k.queue == 0, c);
    ASSERT_EQ(seen.size(), 1u) << "the drive did not get the host's command";
    EXPECT_EQ(seen[0].dwords[0] & 0xC000, 0u) << "a scatter list reached the drive";
    EXPECT_EQ(seen[0].dwords[4] | seen[0].dwords[5], 0u) << "the sender's metadata pointer";
    for (int i = 6; i <= 9; ++i) {
      EXPECT_LT(seen[0].dwords[i], 0x10000000u) << "the sender's pointer in dword " << i;
    }
    if (k.data_length == 0) {
      EXPECT_EQ(seen[0].dwords[6] | seen[0].dwords[7] | seen[0].dwords[8] | seen[0].dwords[9], 0u);
    }
  }
  {
    SCOPED_TRACE("a fused half");
    RawCommand fused = Nvme(nvme_disk_, 0x00, 1, {}, 0, 1);
    fused.nvme[0] |= 0x100;
    EXPECT_EQ(Get<int32_t>(Send(fused), 0), static_cast<int32_t>(kStatusInvalid));
    EXPECT_EQ(FetchedAny(), 0u) << "the drive got a command";
  }
  // A good command still works afterwards, its data back.
  const RawCommand read =
      Nvme(nvme_disk_, 0x02, 1, {static_cast<uint32_t>(kPatternLba), 0, 0}, 512, 1);
  std::vector<uint8_t> reply = Send(read);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  EXPECT_EQ(Fetched(false, read).size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + kDataOffset, reply.begin() + kDataOffset + 512),
            pattern_);
}

// The same read code to a SATA disk: its ATA IDENTIFY DEVICE, sent as a register FIS, returns
// the disk's own identity (ATA strings are byte-swapped in their words).
TEST_F(DrivePassThrough, AnAtaCommandToASataDiskReturnsItsIdentity) {
  const std::shared_ptr<sim::SataDisk>& disk = sata_;
  RawCommand c;
  c.disk = sata_disk_;
  c.ata[0] = 0x27;  // host to device
  c.ata[1] = 0x80;  // command
  c.ata[2] = 0xEC;  // IDENTIFY DEVICE
  c.ata[7] = 0x40;
  c.command_word = 20;
  c.data_length = 512;
  const size_t before = disk->Commands().size();
  std::vector<uint8_t> reply = Send(c);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  const std::vector<sim::AtaCommand> got = disk->Commands();
  ASSERT_EQ(got.size(), before + 1) << "the disk did not get exactly the host's command";
  EXPECT_EQ(got.back().command, 0xEC);
  EXPECT_EQ(got.back().device, 0x40);
  std::string model;
  for (size_t i = 0; i < 40; i += 2) {
    model += static_cast<char>(reply[kDataOffset + 54 + i + 1]);
    model += static_cast<char>(reply[kDataOffset + 54 + i]);
  }
  EXPECT_EQ(Text(reinterpret_cast<const uint8_t*>(model.data()), model.size()),
            disk->config().model);
  EXPECT_EQ(FetchedAny(), 0u);
}

// An ATA WRITE DMA FUA EXT of two sectors, sent with the data-out code: the disk gets the
// host's command and its medium holds the host's data from the host offset.
TEST_F(DrivePassThrough, AnAtaCommandWithDataOutWritesTheHostsDataToTheDisk) {
  RawCommand c;
  c.disk = sata_disk_;
  c.ata[0] = 0x27;  // host to device
  c.ata[1] = 0x80;  // command
  c.ata[2] = kWriteDmaFuaExt;
  c.ata[4] = static_cast<uint8_t>(kSataLba);
  c.ata[5] = static_cast<uint8_t>(kSataLba >> 8);
  c.ata[6] = static_cast<uint8_t>(kSataLba >> 16);
  c.ata[7] = 0x40;
  c.ata[12] = 2;  // sectors
  c.command_word = 20;
  c.data_length = 1024;
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::vector<uint8_t> before = Medium(kSataLba, 1024);
  ASSERT_NE(before, data);
  std::vector<uint8_t> reply = SendOut(c, data);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  const std::vector<sim::AtaCommand> got = AtaCommandsOf(kWriteDmaFuaExt);
  ASSERT_EQ(got.size(), 1u) << "the disk did not get exactly the host's command";
  EXPECT_EQ(got[0].lba, kSataLba);
  EXPECT_EQ(got[0].count, 2u);
  EXPECT_EQ(Medium(kSataLba, 1024), data);
  EXPECT_EQ(Medium(kSataLba + 2, 512), std::vector<uint8_t>(512, 0)) << "past the command";
}

// An NVMe WRITE of one block on an I/O queue, with FUA: the controller fetches the host's
// command from an I/O queue and writes the host's data; a raw read of the block returns it.
TEST_F(DrivePassThrough, AnNvmeWriteWithDataOutWritesTheHostsDataToTheNamespace) {
  constexpr uint64_t kLba = kPatternLba + 8;
  const RawCommand write =
      Nvme(nvme_disk_, 0x01, 1, {static_cast<uint32_t>(kLba), 0, 1u << 30}, 512, 1);
  std::vector<uint8_t> data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + 1);
  std::vector<uint8_t> reply = SendOut(write, data);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  const auto seen = Fetched(false, write);
  ASSERT_EQ(seen.size(), 1u) << "no WRITE reached an I/O queue";
  EXPECT_NE(seen[0].sqid, 0);
  ExpectHostDwords(seen[0], write);
  {
    std::lock_guard<std::mutex> guard(lock_);
    ASSERT_EQ(written_.size(), 1u) << "the namespace did not take exactly the host's write";
    EXPECT_EQ(written_[0].first, kLba);
    EXPECT_EQ(written_[0].second, data);
  }
  const RawCommand read = Nvme(nvme_disk_, 0x02, 1, {static_cast<uint32_t>(kLba), 0, 0}, 512, 1);
  reply = Send(read);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + kDataOffset, reply.begin() + kDataOffset + 512),
            data);
}

// Data out that runs past the host buffer is refused before the drive sees anything, and so
// is an NVMe WRITE of more blocks than the host's data holds; the drives keep what they held.
TEST_F(DrivePassThrough, DataOutPastTheHostsDataIsRefusedBeforeTheDrive) {
  RawCommand ata;
  ata.disk = sata_disk_;
  ata.ata[0] = 0x27;
  ata.ata[1] = 0x80;
  ata.ata[2] = kWriteDmaFuaExt;
  ata.ata[4] = static_cast<uint8_t>(kSataLba);
  ata.ata[5] = static_cast<uint8_t>(kSataLba >> 8);
  ata.ata[7] = 0x40;
  ata.ata[12] = 9;
  ata.command_word = 20;
  ata.data_length = 4096 + 512;  // one sector past the host buffer's 4608 bytes from offset 512
  const RawCommand nvme_past =
      Nvme(nvme_disk_, 0x01, 1, {static_cast<uint32_t>(kPatternLba), 0, 8}, 4096 + 512, 1);
  const RawCommand nvme_longer =
      Nvme(nvme_disk_, 0x01, 1, {static_cast<uint32_t>(kPatternLba), 0, 1}, 512, 1);
  struct Case {
    const char* name;
    const RawCommand* command;
  };
  const Case cases[] = {
      {"ATA, past the host buffer", &ata},
      {"NVMe, past the host buffer", &nvme_past},
      {"NVMe, two blocks from one", &nvme_longer},
  };
  const std::vector<uint8_t> sata_before = Medium(kSataLba, 4608);
  const std::vector<uint8_t> data(4096, 0x5A);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> reply = SendOut(*k.command, data);
    EXPECT_EQ(Get<int32_t>(reply, 0), static_cast<int32_t>(kStatusInvalid));
    EXPECT_EQ(FetchedAny(), 0u) << "the NVMe drive got a command";
    EXPECT_TRUE(AtaCommandsOf(kWriteDmaFuaExt).empty()) << "the SATA disk got the command";
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_TRUE(written_.empty()) << "the namespace was written";
  }
  EXPECT_EQ(Medium(kSataLba, 4608), sata_before);
  // The namespace still holds its pattern.
  const RawCommand read =
      Nvme(nvme_disk_, 0x02, 1, {static_cast<uint32_t>(kPatternLba), 0, 0}, 512, 1);
  std::vector<uint8_t> reply = Send(read);
  EXPECT_EQ(Get<int32_t>(reply, 0), 1);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + kDataOffset, reply.begin() + kDataOffset + 512),
            pattern_);
}

}  // namespace
}  // namespace kxsys
