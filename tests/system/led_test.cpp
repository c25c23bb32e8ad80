// Drive LEDs follow the event log on the booted machine, with the AHCI HBA's enclosure
// management on: a locate request lights the drive's locate LED and its end puts it out, a
// member that fails lights its port's fault LED, and a rebuild shows its pattern on the
// array's drives until it ends. The LED state is the one the HBA recorded from the driver's
// LED messages.
#include <gtest/gtest.h>

#include <algorithm>

#include "array_writer.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_mgmt_format.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "system_rig.h"

namespace kxsys {
namespace {

// The LED value of an enclosure-management LED message (AHCI 1.3 section 12.2.1): locate in
// bits 3-5, fault in bits 6-8; the rebuild pattern lights both.
constexpr uint16_t kLedOff = 0;
constexpr uint16_t kLedLocate = 0x8;
constexpr uint16_t kLedFault = 0x40;
constexpr uint16_t kLedRebuild = 0x48;

constexpr uint64_t kSecond = 1000ull * 1000 * 1000;

const char kMachine[] =
    "controller sata0 ahci ports=3 enclosure_management=on\n"
    "drive sata0 port=0 image=d0.img size=1G\n"
    "drive sata0 port=1 image=d1.img size=1G\n"
    "drive sata0 port=2 image=d2.img size=1G\n"
    "nv_dir nv\n";

class Leds : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", 512, 1ull << 30},
                                    {dir_.path() + "/d1.img", 512, 1ull << 30},
                                    {dir_.path() + "/d2.img", 512, 1ull << 30}};
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x8000}}, &layouts_, &error))
        << error;
    pc_ = std::make_unique<host::Computer>(Settings(kMachine, dir_.path()), image_);
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    std::vector<std::shared_ptr<host::Unit>> units = Disks(*pc_);
    for (const auto& unit : units)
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
  // The disk of the configuration on `port` (the drive numbers follow the ports here).
  host::MgmtDisk DiskOn(uint32_t port) {
    host::MgmtConfig config;
    std::string error;
    EXPECT_TRUE(client_->ReadConfig(&config, &error)) << error;
    for (const host::MgmtDisk& d : config.disks)
      if (d.handle == port + 1) return d;
    ADD_FAILURE() << "no disk on port " << port;
    return {};
  }
  // The LEDs change at the driver's next housekeeping second.
  bool LedBecomes(uint32_t port, uint16_t value) {
    return pc_->RunUntil([&] { return hba_->EnclosureLed(port) == value; }, 5 * kSecond);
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

TEST_F(Leds, ALocateRequestShowsLocateUntilItEnds) {
  for (uint32_t port : {0u, 2u}) {  // a member disk, and a disk in no array
    SCOPED_TRACE(port);
    const host::MgmtDisk disk = DiskOn(port);
    ASSERT_TRUE(client_->PhysicalDeviceCommand(0x4005, disk).ok()) << client_->last_error();
    EXPECT_TRUE(LedBecomes(port, kLedLocate)) << "LED " << hba_->EnclosureLed(port);
    ASSERT_TRUE(client_->PhysicalDeviceCommand(0x4006, disk).ok()) << client_->last_error();
    EXPECT_TRUE(LedBecomes(port, kLedOff)) << "LED " << hba_->EnclosureLed(port);
  }
  EXPECT_EQ(hba_->EnclosureLed(1), kLedOff) << "no other drive's LED changed";
}

TEST_F(Leds, AFailedMemberShowsItsFaultOnItsOwnPort) {
  std::shared_ptr<sim::SataDisk> drive = std::dynamic_pointer_cast<sim::SataDisk>(hba_->Drive(1));
  ASSERT_NE(drive, nullptr);
  drive->faults().AddCommand({1, sim::FaultAction::kFail, 0, true});
  std::vector<uint8_t> data = Stamp(100, 64, 512, 1);
  ASSERT_TRUE(unit_->Write(100, 64, data.data()).ok()) << "the other copy takes the write";
  EXPECT_TRUE(LedBecomes(1, kLedFault)) << "LED " << hba_->EnclosureLed(1);
  EXPECT_EQ(hba_->EnclosureLed(0), kLedOff);
  EXPECT_EQ(hba_->EnclosureLed(2), kLedOff);
}

// A member fails while a global spare waits: the rebuild onto the spare shows its pattern on
// the array's drives while it runs, and it goes from both when it ends (the failed drive has
// left the drive table by then, yet the spare's number still names the spare); the failed
// drive keeps its fault.
TEST_F(Leds, ARebuildShowsItsPatternUntilItEnds) {
  const host::MgmtDisk spare = DiskOn(2);
  KX_MANAGE_DEVICE_PACKET packet{};
  packet.SubCode = KX_MANAGE_ASSIGN_GLOBAL_SPARE;
  packet.Count = 1;
  KX_MGMT_DEVICE_ID id{};
  id.DeviceID = spare.id;
  id.DeviceHandle = {spare.handle, spare.route};
  std::vector<uint8_t> parameters(sizeof(packet) + sizeof(id));
  std::memcpy(parameters.data(), &packet, sizeof(packet));
  std::memcpy(parameters.data() + sizeof(packet), &id, sizeof(id));
  ASSERT_TRUE(client_->Command(KX_CMD_MANAGE_DEVICE, parameters).ok()) << client_->last_error();
  std::vector<host::MgmtEvent> events;
  uint32_t next = 0;
  ASSERT_TRUE(client_->ReadEvents(0, &events, &next));

  std::dynamic_pointer_cast<sim::SataDisk>(hba_->Drive(1))
      ->faults()
      .AddCommand({1, sim::FaultAction::kFail, 0, true});
  // The write that meets the failure, and the rebuild it starts, watched LED by LED.
  std::vector<uint8_t> data = Stamp(100, 64, 512, 1);
  bool written = false;
  unit_->Submit(Write10(100, 64, 512, data.data(), [&](const host::ScsiResult& r) {
    EXPECT_TRUE(r.ok()) << "the other copy takes the write";
    written = true;
  }));
  std::vector<uint16_t> seen[3];
  auto watch = [&] {
    for (uint32_t p = 0; p < 3; ++p)
      if (seen[p].empty() || seen[p].back() != hba_->EnclosureLed(p))
        seen[p].push_back(hba_->EnclosureLed(p));
  };
  auto shown = [&](uint32_t p, uint16_t value) {
    return std::find(seen[p].begin(), seen[p].end(), value) != seen[p].end();
  };
  ASSERT_TRUE(pc_->RunUntil(
      [&] {
        watch();
        return written && shown(0, kLedRebuild) && shown(2, kLedRebuild) &&
               hba_->EnclosureLed(0) == kLedOff && hba_->EnclosureLed(2) == kLedOff;
      },
      120 * kSecond))
      << "the rebuild's pattern never came, or stays on: surviving copy " << hba_->EnclosureLed(0)
      << ", spare " << hba_->EnclosureLed(2);
  EXPECT_EQ(hba_->EnclosureLed(1), kLedFault) << "the failed drive keeps its fault";
  EXPECT_FALSE(shown(1, kLedRebuild));
  // The pattern followed the rebuild's own events.
  ASSERT_TRUE(client_->ReadEvents(next, &events));
  bool started = false, completed = false;
  for (const host::MgmtEvent& e : events) {
    started |= e.code == 1017;
    completed |= e.code == 1018;
  }
  EXPECT_TRUE(started && completed) << host::FormatEvents(events, false);
  std::vector<uint8_t> back(64 * 512);
  ASSERT_TRUE(unit_->Read(100, 64, back.data()).ok());
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace kxsys
