// The ATAPI drive behind the HBA: signature, IDENTIFY PACKET DEVICE, and MMC commands over
// PACKET against an ISO-like image.
#include <gtest/gtest.h>

#include "ahci_test_driver.h"
#include "sim/atapi_drive.h"

namespace {

using namespace ahci_test;

constexpr uint32_t kPort = 1;
constexpr uint32_t kBlock = 2048;

struct Sense {
  uint8_t key, asc, ascq;
};

class Atapi : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<sim::BlockStore> medium) {
    medium_ = medium;
    drive = std::make_shared<sim::AtapiDrive>(sim::AtapiDriveConfig{}, medium);
    rig.hba->AttachDrive(kPort, drive);
    d().ResetHba();
    ASSERT_TRUE(d().PortUp(kPort));
  }
  // A 2 MiB disc: a primary volume descriptor at block 16, other blocks a pattern.
  static std::shared_ptr<sim::BlockStore> IsoImage() {
    auto image = std::make_shared<sim::MemoryStore>(1024 * kBlock);
    std::vector<uint8_t> block(kBlock);
    for (uint32_t lba = 0; lba < 1024; ++lba) {
      Fill(block.data(), block.size(), lba);
      if (lba == 16) {
        std::memset(block.data(), 0, kBlock);
        std::memcpy(block.data(),
                    "\x01"
                    "CD001"
                    "\x01",
                    7);
        std::memcpy(block.data() + 40, "KXSIM_DISC", 10);
      }
      image->Write(uint64_t{lba} * kBlock, block.data(), block.size());
    }
    return image;
  }
  TestDriver& d() { return *rig.driver; }

  // PACKET with a 12-byte CDB; PIO unless `dma`, with a byte count limit for PIO.
  Outcome Packet(std::vector<uint8_t> cdb, uint32_t bytes, bool dma = false,
                 std::vector<Prd> prds = {}, uint16_t byte_limit = 0xFFFE) {
    uint8_t packet[16] = {};
    std::memcpy(packet, cdb.data(), cdb.size());
    if (prds.empty() && bytes != 0) prds = d().ScratchPrd(kPort, bytes);
    Ata ata{0xA0, static_cast<uint16_t>(dma ? 1 : 0), 0, uint64_t{byte_limit} << 8, 0x00};
    return d().Exec(kPort, 0, ata, prds, false, packet);
  }
  Sense RequestSense() {
    Outcome out = Packet({0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_TRUE(out.completed);
    const uint8_t* s = d().Scratch(kPort).host();
    return {static_cast<uint8_t>(s[2] & 0xF), s[12], s[13]};
  }
  // A CHECK CONDITION shows as a task file error whose error register holds the sense key.
  void ExpectCheck(const Outcome& out, uint8_t key) {
    EXPECT_TRUE(out.is & IS_TFES);
    EXPECT_EQ(out.tfd & 0xFF, 0x41u);
    EXPECT_EQ((out.tfd >> 12) & 0xF, key);
    d().RestartAfterError(kPort);
  }
  const uint8_t* Data() { return d().Scratch(kPort).host(); }

  Rig rig;
  std::shared_ptr<sim::AtapiDrive> drive;
  std::shared_ptr<sim::BlockStore> medium_;
};

TEST_F(Atapi, SignatureAndIdentifyPacketDevice) {
  Start(IsoImage());
  EXPECT_EQ(d().PortRead(kPort, PxSIG), 0xEB140101u);
  // IDENTIFY DEVICE is refused with the signature left in the registers.
  Outcome out = d().Exec(kPort, 0, {0xEC, 0, 0, 0, 0x00}, d().ScratchPrd(kPort, 512), false);
  EXPECT_TRUE(out.is & IS_TFES);
  EXPECT_EQ(out.tfd >> 8, 0x04u);
  EXPECT_EQ(d().Fis(kPort)[0x40 + 5], 0x14);
  EXPECT_EQ(d().Fis(kPort)[0x40 + 6], 0xEB);
  d().RestartAfterError(kPort);

  std::vector<uint16_t> id = d().Identify(kPort, 0xA1);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(id[0], 0x8580);  // ATAPI, CD/DVD, removable, 12-byte packets
  EXPECT_EQ(IdentifyString(id, 27, 20), "KXSIM DVD-ROM");
  EXPECT_TRUE(id[82] & (1u << 4));  // PACKET feature set
  EXPECT_TRUE(id[49] & (1u << 8));  // DMA
  uint8_t sum = 0;
  for (uint16_t w : id) sum = static_cast<uint8_t>(sum + (w & 0xFF) + (w >> 8));
  EXPECT_EQ(sum, 0);
}

TEST_F(Atapi, InquiryUnitAttentionAndRequestSense) {
  Start(IsoImage());
  Outcome out = Packet({0x12, 0, 0, 0, 36, 0}, 96);  // INQUIRY, PIO
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.prdbc, 36u);  // the allocation length bounds the transfer
  EXPECT_EQ(Data()[0], 0x05);
  EXPECT_EQ(Data()[1], 0x80);
  EXPECT_EQ(Data()[3], 0x02);  // response data format 2, no NORMACA or HISUP
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Data() + 8), 8), "KXSIM   ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Data() + 16), 7), "DVD-ROM");

  // The first other command after a reset reports the reset once.
  ExpectCheck(Packet({0x00}, 0), 0x6);
  Sense sense = RequestSense();
  EXPECT_EQ(sense.key, 0x6);
  EXPECT_EQ(sense.asc, 0x29);
  EXPECT_TRUE(Packet({0x00}, 0).completed);  // TEST UNIT READY
  sense = RequestSense();
  EXPECT_EQ(sense.key, 0);

  out = Packet({0x12, 0x01, 0x80, 0, 64, 0}, 64);  // unit serial number page
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(Data()[1], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Data() + 4), Data()[3]), "KXA0000000000001");
  ExpectCheck(Packet({0x12, 0x00, 0x80, 0, 64, 0}, 64), 0x5);  // a page without EVPD
  EXPECT_EQ(RequestSense().asc, 0x24);
  ExpectCheck(Packet({0xBB}, 0), 0x5);  // no such operation
  EXPECT_EQ(RequestSense().asc, 0x20);
  // Sense data waits for the next command only: one that is not REQUEST SENSE drops it.
  ExpectCheck(Packet({0xBB}, 0), 0x5);
  EXPECT_TRUE(Packet({0x00}, 0).completed);
  EXPECT_EQ(RequestSense().key, 0);
  // PIO needs a byte count limit.
  ExpectCheck(Packet({0x12, 0, 0, 0, 36, 0}, 96, false, {}, 0), 0x5);
}

TEST_F(Atapi, ReadCapacityRead10AndGetConfigurationOverAnIsoImage) {
  Start(IsoImage());
  ExpectCheck(Packet({0x00}, 0), 0x6);  // unit attention out of the way

  Outcome out = Packet({0x25}, 8);  // READ CAPACITY
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(Data()[0] << 24 | Data()[1] << 16 | Data()[2] << 8 | Data()[3], 1023);
  EXPECT_EQ(Data()[4] << 24 | Data()[5] << 16 | Data()[6] << 8 | Data()[7], 2048);

  // READ(10) of blocks 16-17 by DMA into a buffer mapped page by page, three entries a page.
  DmaMemory buffer(rig.machine, 2 * kBlock, true);
  out = Packet({0x28, 0, 0, 0, 0, 16, 0, 0, 2, 0}, 0, true,
               PrdsOverPages(buffer, 2 * kBlock, {1000, 3000}));
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.prdbc, 2 * kBlock);
  EXPECT_EQ(std::memcmp(buffer.host() + 1, "CD001", 5), 0);
  EXPECT_EQ(std::memcmp(buffer.host() + 40, "KXSIM_DISC", 10), 0);
  std::vector<uint8_t> block17(kBlock);
  medium_->Read(17 * kBlock, block17.data(), kBlock);
  EXPECT_EQ(std::memcmp(buffer.host() + kBlock, block17.data(), kBlock), 0);

  ExpectCheck(Packet({0x28, 0, 0, 0, 0x03, 0xFF, 0, 0, 2, 0}, 0, true, {{buffer.phys(), 4096}}),
              0x5);
  EXPECT_EQ(RequestSense().asc, 0x21);  // LBA out of range
  drive->faults().AddMedium({500, 1, false, 0});
  ExpectCheck(Packet({0x28, 0, 0, 0, 0x01, 0xF4, 0, 0, 1, 0}, 0, true, {{buffer.phys(), 2048}}),
              0x3);
  EXPECT_EQ(RequestSense().asc, 0x11);

  out = Packet({0x46, 0x00, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, 256);  // GET CONFIGURATION, all
  ASSERT_TRUE(out.completed);
  const uint8_t* h = Data();
  uint32_t length = static_cast<uint32_t>(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
  EXPECT_EQ(out.prdbc, length + 4);
  EXPECT_EQ(h[6] << 8 | h[7], 0x0010);  // current profile: DVD-ROM
  EXPECT_EQ(h[8] << 8 | h[9], 0x0000);  // first descriptor: the profile list
  out = Packet({0x46, 0x02, 0x00, 0x1F, 0, 0, 0, 0x00, 0x40, 0}, 64);  // just DVD Read
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.prdbc, 12u);
  EXPECT_EQ(h[8] << 8 | h[9], 0x001F);
  EXPECT_EQ(h[10] & 1, 1);  // current
}

TEST_F(Atapi, EmptyTrayIsNotReady) {
  Start(nullptr);
  ExpectCheck(Packet({0x00}, 0), 0x6);
  ExpectCheck(Packet({0x00}, 0), 0x2);
  EXPECT_EQ(RequestSense().asc, 0x3A);  // medium not present
  ExpectCheck(Packet({0x25}, 8), 0x2);
  Outcome out = Packet({0x46, 0x00, 0, 0, 0, 0, 0, 0x00, 0x08, 0}, 8);
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(Data()[6] << 8 | Data()[7], 0x0000);
}

}  // namespace
