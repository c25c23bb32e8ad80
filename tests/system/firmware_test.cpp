// Drive firmware through the management client on the booted machine: the image reaches the
// simulated SATA disk whole (on 512- and 4096-byte drives), the driver posts the download's
// event, identifies the drive again (its new revision shows in the configuration) and lets the
// host run again after its pause; an image the driver could not take whole is refused before
// any frame reaches the drive.
#include <gtest/gtest.h>

#include "host/mgmt_client.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint16_t kEventDownloadDone = 1162;

const char kMachine[] =
    "controller sata0 ahci ports=2\n"
    "drive sata0 port=0 image=d0.img size=256M firmware=FW-OLD firmware_after_download=FW-NEW\n"
    "drive sata0 port=1 image=d1.img size=256M sector=4096 firmware=FW-OLD "
    "firmware_after_download=FW-NEW\n"
    "nv_dir nv\n";

class Firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pc_ = std::make_unique<host::Computer>(Settings(kMachine, dir_.path()), image_);
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    Disks(*pc_);
    client_ = std::make_unique<host::MgmtClient>(*pc_);
    ASSERT_TRUE(client_->Open(&error)) << error;
  }
  void TearDown() override {
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }
  std::shared_ptr<sim::SataDisk> Drive(uint32_t port) {
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc_->Device("sata0"));
    return hba == nullptr ? nullptr : std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(port));
  }
  // The disk of the configuration with the given sector size (one each on this machine).
  host::MgmtDisk DiskOf(uint32_t sector) {
    host::MgmtConfig config;
    std::string error;
    EXPECT_TRUE(client_->ReadConfig(&config, &error)) << error;
    for (const host::MgmtDisk& d : config.disks)
      if (d.sector_size == sector) return d;
    ADD_FAILURE() << "no disk of " << sector << "-byte sectors";
    return {};
  }
  bool AnyAdapterPaused() {
    for (const auto& adapter : pc_->platform().adapters())
      if (adapter->Paused()) return true;
    return false;
  }
  static std::vector<uint8_t> Image(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> image(bytes);
    for (size_t i = 0; i < bytes; ++i) image[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    return image;
  }

  ScratchDir dir_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  std::unique_ptr<host::Computer> pc_;
  std::unique_ptr<host::MgmtClient> client_;
};

TEST_F(Firmware, AnImageReachesTheDriveWholeOnEitherSectorSize) {
  struct Case {
    uint32_t port;
    uint32_t sector;
    size_t bytes;  // not a whole number of frames: the last one is short
  } cases[] = {{0, 512, 3 * 4096 + 1536}, {1, 4096, 2 * 4096 + 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    std::shared_ptr<sim::SataDisk> drive = Drive(c.port);
    ASSERT_NE(drive, nullptr);
    host::MgmtDisk disk = DiskOf(c.sector);
    ASSERT_EQ(disk.firmware, "FW-OLD");
    uint32_t next = 0;
    std::vector<host::MgmtEvent> before;
    ASSERT_TRUE(client_->ReadEvents(0, &before, &next));
    const std::vector<uint8_t> image = Image(c.bytes, c.port);
    host::MgmtReply reply = client_->DownloadDriveFirmware(disk, image);
    ASSERT_TRUE(reply.ok()) << client_->last_error();
    // The drive received exactly the image, in one download.
    std::vector<std::vector<uint8_t>> downloads = drive->MicrocodeDownloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0], image);
    // The host is let in again once the rescan after the download is done, and the drive
    // shows the revision it reports now.
    ASSERT_TRUE(pc_->RunUntil([&] { return !AnyAdapterPaused(); }, 60ull * 1000 * 1000 * 1000))
        << "the adapter stays paused after the download";
    pc_->RunFor(5ull * 1000 * 1000 * 1000);
    EXPECT_FALSE(AnyAdapterPaused());
    EXPECT_EQ(DiskOf(c.sector).firmware, "FW-NEW");
    std::vector<host::MgmtEvent> events;
    ASSERT_TRUE(client_->ReadEvents(next, &events));
    bool done = false;
    for (const host::MgmtEvent& e : events)
      done |= e.code == kEventDownloadDone && e.arguments[1] == c.port;
    EXPECT_TRUE(done) << host::FormatEvents(events, false);
  }
}

TEST_F(Firmware, AnImageTheDriverCannotTakeWholeIsRefusedBeforeAnyFrame) {
  const host::MgmtDisk disk = DiskOf(512);
  struct Case {
    const char* what;
    size_t bytes;
  } cases[] = {
      {"empty", 0},
      {"cut inside a block", 4096 + 100},
      {"larger than the driver's buffer", 3 * 1024 * 1024 + 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::MgmtReply reply = client_->DownloadDriveFirmware(disk, Image(c.bytes, 1));
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.status, 0u) << "refused by the client, not by the driver";
    EXPECT_TRUE(Drive(0)->MicrocodeDownloads().empty());
  }
}

}  // namespace
}  // namespace kxsys
