// Drive numbers on the booted machine while a task runs: a drive that arrives on a lower port
// must not take the numbers of the drives already there, which the core (whose own rescans a
// running task can put off) and management clients go on using. Member I/O and LED commands
// sent meanwhile reach the drives they name, as the member images and the HBA's LED state show.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "array_writer.h"
#include "cmn/kx_hw_cmn.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_mgmt_format.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/block_store.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint64_t kSecond = 1000ull * 1000 * 1000;
// Enclosure-management LED values (AHCI 1.3 section 12.2.1): locate in bits 3-5.
constexpr uint16_t kLedOff = 0;
constexpr uint16_t kLedLocate = 0x8;
// A mirror whose rebuild outlasts the hardware layer's rescans.
constexpr uint64_t kMemberSectors = 0x400000;  // 2 GiB of 512-byte sectors
constexpr uint64_t kDiskBytes = 10ull << 30;

// Port 0 is empty at boot; the mirror is on ports 1 and 4, disks in no array on ports 2 and 3.
const char kMachine[] =
    "controller sata0 ahci ports=5 enclosure_management=on\n"
    "drive sata0 port=1 image=d1.img size=10G\n"
    "drive sata0 port=2 image=d2.img size=10G\n"
    "drive sata0 port=3 image=d3.img size=10G\n"
    "drive sata0 port=4 image=d4.img size=10G\n"
    "nv_dir nv\n";

class DriveNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks;
    for (int p = 1; p <= 4; ++p) disks.push_back({Image(p), 512, kDiskBytes});
    std::string error;
    ASSERT_TRUE(
        WriteArrayImages(disks, {{Level::Raid1, {0, 3}, kMemberSectors}}, &layouts_, &error))
        << error;
    pc_ = std::make_unique<host::Computer>(Settings(kMachine, dir_.path()), image_);
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    for (const auto& unit : Disks(*pc_))
      if (unit->info().blocks == layouts_[0].capacity) unit_ = unit;
    ASSERT_NE(unit_, nullptr);
    client_ = std::make_unique<host::MgmtClient>(*pc_);
    ASSERT_TRUE(client_->Open(&error)) << error;
    hba_ = std::dynamic_pointer_cast<sim::AhciHba>(pc_->Device("sata0"));
    ASSERT_NE(hba_, nullptr);
  }
  void TearDown() override {
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }
  std::string Image(int port) const { return dir_.path() + "/d" + std::to_string(port) + ".img"; }
  host::MgmtConfig Config() {
    host::MgmtConfig config;
    std::string error;
    EXPECT_TRUE(client_->ReadConfig(&config, &error)) << error;
    return config;
  }
  // Whether the hardware layer's drive table lists a drive of that serial number.
  bool Listed(const std::string& serial) {
    const auto* count = static_cast<const uint32_t*>(image_->Symbol("KX_HW_DeviceSlotCount"));
    const auto* table =
        static_cast<const KX_HW_DEVICE_SLOT*>(image_->Symbol("KX_HW_DeviceSlotTable"));
    if (count == nullptr || table == nullptr) return false;
    for (uint32_t r = 0; r < *count && r < KX_HW_MAX_DRIVE_SLOTS; ++r)
      if (table[r].Drive != nullptr && std::string(table[r].Drive->Serial, serial.size()) == serial)
        return true;
    return false;
  }
  bool TaskRuns() {
    host::MgmtConfig config = Config();
    return !config.arrays.empty() && config.arrays[0].HasTask();
  }
  // A device command; `listed` (one disk) follows the packet when given.
  host::MgmtReply ManageDevice(uint32_t subCode, uint64_t id, uint16_t handle, uint16_t route,
                               const KX_MGMT_DEVICE_ID* listed = nullptr) {
    KX_MANAGE_DEVICE_PACKET packet{};
    packet.SubCode = subCode;
    packet.Device.DeviceID = id;
    packet.Device.DeviceHandle = {handle, route};
    packet.Count = listed != nullptr ? 1 : 0;
    std::vector<uint8_t> parameters(sizeof(packet) + (listed != nullptr ? sizeof(*listed) : 0));
    std::memcpy(parameters.data(), &packet, sizeof(packet));
    if (listed != nullptr) std::memcpy(parameters.data() + sizeof(packet), listed, sizeof(*listed));
    return client_->Command(KX_CMD_MANAGE_DEVICE, parameters);
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  std::unique_ptr<host::Computer> pc_;
  std::unique_ptr<host::MgmtClient> client_;
  std::shared_ptr<host::Unit> unit_;
  std::shared_ptr<sim::AhciHba> hba_;
};

// The mirror loses its copy on port 4 just as a disk arrives on port 0, which the hardware
// layer's rescan lists before every other, and rebuilds onto the global spare on port 2.
// While the rebuild runs, host writes and a locate request made with the number and id the
// configuration gave a disk before the arrival reach the drives they name, and the rebuild
// fills the spare.
TEST_F(DriveNumbers, ADriveAddedOnALowerPortDuringARebuildTakesNoNumberInUse) {
  host::MgmtConfig before = Config();
  const host::MgmtDisk* found[5] = {};
  for (const host::MgmtDisk& d : before.disks)
    if (d.port < 5) found[d.port] = &d;
  for (int port = 1; port < 5; ++port) ASSERT_NE(found[port], nullptr) << "no disk on " << port;
  const host::MgmtDisk spare = *found[2];
  const host::MgmtDisk idle = *found[3];
  KX_MGMT_DEVICE_ID spareId{};
  spareId.DeviceID = spare.id;
  spareId.DeviceHandle = {spare.handle, spare.route};
  ASSERT_TRUE(ManageDevice(KX_MANAGE_ASSIGN_GLOBAL_SPARE, 0, 0, 0, &spareId).ok())
      << client_->last_error();

  std::dynamic_pointer_cast<sim::SataDisk>(hba_->Drive(4))
      ->faults()
      .AddCommand({1, sim::FaultAction::kFail, 0, true});
  sim::SataDiskConfig config;
  config.serial = "KXS-ARRIVED-PORT0";
  auto store = std::make_shared<sim::MemoryStore>(kDiskBytes);
  hba_->InsertDrive(0, std::make_shared<sim::SataDisk>(config, store));
  std::vector<uint8_t> first = Stamp(0, 64, 512, 1);
  ASSERT_TRUE(unit_->Write(0, 64, first.data()).ok()) << "the other copy takes the write";
  ASSERT_TRUE(pc_->RunUntil([&] { return TaskRuns() && Listed(config.serial); }, 30 * kSecond))
      << "no rebuild, or the hardware layer never listed the new disk";

  // A write to the mirror reaches its surviving copy, and nothing reaches the new disk.
  const uint64_t lba = 4096;
  std::vector<uint8_t> data = Stamp(lba, 64, 512, 7);
  ASSERT_TRUE(unit_->Write(lba, 64, data.data()).ok());
  // A locate request for the disk on port 3 lights port 3 and no other (the mirror's drives
  // show the rebuild meanwhile).
  ASSERT_TRUE(client_->PhysicalDeviceCommand(0x4005, idle).ok()) << client_->last_error();
  EXPECT_TRUE(pc_->RunUntil([&] { return hba_->EnclosureLed(3) == kLedLocate; }, 5 * kSecond))
      << "LEDs " << hba_->EnclosureLed(0) << " " << hba_->EnclosureLed(1) << " "
      << hba_->EnclosureLed(2) << " " << hba_->EnclosureLed(3) << " " << hba_->EnclosureLed(4);
  EXPECT_EQ(hba_->EnclosureLed(0), kLedOff) << "the new disk's LED";
  EXPECT_NE(hba_->EnclosureLed(2), kLedLocate) << "the spare's LED";
  ASSERT_TRUE(client_->PhysicalDeviceCommand(0x4006, idle).ok()) << client_->last_error();
  EXPECT_TRUE(pc_->RunUntil([&] { return hba_->EnclosureLed(3) == kLedOff; }, 5 * kSecond));
  EXPECT_TRUE(TaskRuns()) << "the rebuild ended before the write and the locate request";

  // Once the rebuild has ended the spare holds both writes, and the new disk neither.
  ASSERT_TRUE(pc_->RunUntil([&] { return !TaskRuns(); }, 600 * kSecond))
      << "the rebuild never ended";
  ASSERT_TRUE(unit_->Flush().ok());
  for (const auto& [at, bytes] :
       {std::make_pair(uint64_t{0}, &first), std::make_pair(lba, &data)}) {
    SCOPED_TRACE(at);
    const uint64_t offset = (layouts_[0].data_start + at) * 512;
    for (int port : {1, 2}) {
      SCOPED_TRACE(port);
      EXPECT_EQ(ReadFileAt(Image(port), offset, bytes->size()), *bytes) << "a copy missed a write";
    }
    std::vector<uint8_t> fresh(bytes->size());
    ASSERT_TRUE(store->Read(offset, fresh.data(), fresh.size()));
    EXPECT_EQ(fresh, std::vector<uint8_t>(bytes->size(), 0)) << "a write reached the new disk";
  }
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(unit_->Read(lba, 64, back.data()).ok());
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace kxsys
