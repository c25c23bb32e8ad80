// The SMART log sub-codes of the physical-drive command on the booted machine, through the
// configuration unit: the log directory is read from a SATA drive, and the other logs are read
// only from drives the hardware layer marks as keeping them. The AHCI family marks none, so
// those sub-codes send the drive nothing and answer a buffer whose first byte is cleared.
#include <gtest/gtest.h>

#include "host/mgmt_client.h"
#include "kx_mgmt_format.h"
#include "kx_status.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint8_t kSmart = 0xB0;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kReadLogExt = 0x2F;
constexpr uint8_t kReadLogDmaExt = 0x47;
// The configuration unit's read of the last drive command's data, all 16 KiB of it.
constexpr uint32_t kReadDriveData = 0x1014;

class DriveLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string machine =
        "controller sata0 ahci ports=1\n"
        "drive sata0 port=0 image=d0.img size=1G smart=on\n"
        "nv_dir nv\n";
    pc_ = std::make_unique<host::Computer>(Settings(machine, dir_.path()), image_);
    std::string error;
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    Disks(*pc_);
    client_ = std::make_unique<host::MgmtClient>(*pc_);
    ASSERT_TRUE(client_->Open(&error)) << error;
    host::MgmtConfig config;
    ASSERT_TRUE(client_->ReadConfig(&config, &error)) << error;
    ASSERT_EQ(config.disks.size(), 1u);
    disk_ = config.disks[0];
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc_->Device("sata0"));
    ASSERT_NE(hba, nullptr);
    drive_ = std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(disk_.port));
    ASSERT_NE(drive_, nullptr);
  }
  void TearDown() override {
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }
  // The log reads the drive received since `from` commands, as (command, log address).
  std::vector<std::pair<uint8_t, uint8_t>> LogReads(size_t from) const {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    const std::vector<sim::AtaCommand> commands = drive_->Commands();
    for (size_t i = from; i < commands.size(); ++i) {
      const sim::AtaCommand& c = commands[i];
      const bool smartLog = c.command == kSmart && (c.features & 0xFF) == kSmartReadLog;
      if (smartLog || c.command == kReadLogExt || c.command == kReadLogDmaExt)
        out.emplace_back(c.command, static_cast<uint8_t>(c.lba));
    }
    return out;
  }
  // The sub-code run on the disk, then the drive command buffer as the application fetches it.
  std::vector<uint8_t> Run(uint32_t subCode) {
    EXPECT_EQ(client_->PhysicalDeviceCommand(subCode, disk_).status, KX_STATUS_SUCCESS)
        << std::hex << subCode;
    host::MgmtReply reply = client_->Read(kReadDriveData, {}, 16384);
    EXPECT_TRUE(reply.ok()) << client_->last_error();
    return reply.data;
  }

  ScratchDir dir_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  std::unique_ptr<host::Computer> pc_;
  std::unique_ptr<host::MgmtClient> client_;
  host::MgmtDisk disk_;
  std::shared_ptr<sim::SataDisk> drive_;
};

TEST_F(DriveLogs, TheDirectoryIsReadAndTheOtherLogsOnlyFromDrivesMarkedForThem) {
  // The log directory (SMART READ LOG of address 0) always: its version word is 1.
  size_t from = drive_->Commands().size();
  std::vector<uint8_t> directory = Run(0x400E);
  ASSERT_GE(directory.size(), 2u);
  EXPECT_EQ(directory[0] | directory[1] << 8, 1) << "the log directory's version";
  EXPECT_EQ(LogReads(from), (std::vector<std::pair<uint8_t, uint8_t>>{{kSmart, 0}}));

  // The summary, comprehensive and self-test logs, SMART and extended.
  for (uint32_t subCode : {0x400Fu, 0x4010u, 0x4011u, 0x4012u, 0x4013u}) {
    SCOPED_TRACE(::testing::Message() << "sub-code 0x" << std::hex << subCode);
    // The directory's first byte is still in the buffer: the sub-code must clear it.
    from = drive_->Commands().size();
    std::vector<uint8_t> answer = Run(subCode);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 0) << "the first byte of the buffer";
    EXPECT_TRUE(LogReads(from).empty()) << "a log read reached the drive";
    ASSERT_FALSE(Run(0x400E).empty());  // the directory again, for the next sub-code
  }
}

}  // namespace
}  // namespace kxsys
