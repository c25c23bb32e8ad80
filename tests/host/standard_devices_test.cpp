// The standard device types built from settings: PCI identity, drives answering the standard
// identify commands through their registers, refused parameters, the inventory of the example
// machine that the kx tool shows, and a boot over them.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ahci/ahci_test_driver.h"
#include "host/inventory.h"
#include "host_support.h"
#include "nvme/nvme_test_driver.h"

namespace {

using hosttest::ScratchDir;
using hosttest::Settings;

// Turns settings text into simulated controllers and drives, then checks them from two sides: what
// the hardware answers through config space, registers and identify commands, and what the host
// reports in its drive lists and inventory text. In the fixture, Build parses the text and fills
// the machine and the device list, and Device looks a controller up by name, so Build has to come
// first. Image files land in a scratch directory that each test gets for itself. The example
// machine and the boot test go through the host's own entry points instead of Build.
class StandardDevices : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since BuildDevices needs the controller types
  // registered before it meets their names.
  static void SetUpTestSuite() { host::RegisterStandardDevices(); }

  // Builds the machine of `text`; fails the test when the settings are refused.
  void Build(const std::string& text) {
    // Relative image names are resolved against the scratch directory. The settings are kept in
    // the fixture because the inventory is later taken from them together with the devices.
    settings_ = Settings(text, dir_.path());
    std::string error;
    ASSERT_TRUE(host::BuildDevices(settings_, machine_, &devices_, &error)) << error;
  }
  // `name` must be a controller that Build has made, as the search result is dereferenced
  // directly. The reference holds until devices_ changes.
  const host::BuiltDevice& Device(const std::string& name) {
    return *std::find_if(devices_.begin(), devices_.end(),
                         [&](const host::BuiltDevice& d) { return d.name == name; });
  }

  // Members are destroyed in reverse order, so the devices and the machine go before the directory
  // object that their image files depend on.
  ScratchDir dir_;
  host::MachineSettings settings_;
  sim::Machine machine_;
  std::vector<host::BuiltDevice> devices_;
};

// Identify strings fill a fixed width with trailing spaces and have no NUL, so the length must be
// given. Inner spaces stay, as in "KX NVME", and a blank field gives an empty string.
std::string NvmeText(const uint8_t* at, size_t length) {
  std::string text(reinterpret_cast<const char*>(at), length);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

TEST_F(StandardDevices, SettingsBuildControllersWhoseDrivesAnswerIdentify) {
  Build(
      "controller sata0 ahci vendor=0x1B4B device=0x9230 subsystem_vendor=0x1B4B subsystem=0x1001 "
      "revision=0x11 "
      "ports=4\n"
      "drive sata0 image=d0.img size=64M model=\"KX DISK 512\" serial=SER512 firmware=FW5\n"
      "drive sata0 port=2 size=32M sector=4096 model=\"KX DISK 4K\" ncq=8 write_cache=off\n"
      "drive sata0 port=3 type=atapi size=8M model=\"KX OPTICAL\" vendor=KXV product=KXDVD\n"
      "controller nvme0 nvme vendor=0x7A78 device=0x0A08 subsystem_vendor=0x7A78 subsystem=0x0A01 "
      "model=\"KX NVME\" serial=NSER1 firmware=NF1 io_queues=8\n"
      "drive nvme0 image=n1.img size=16M\n"
      "drive nvme0 size=8M sector=4096\n");
  ASSERT_EQ(machine_.functions().size(), 2u);

  struct Ids {
    const char* name;
    uint16_t vendor, device, subsystem_vendor, subsystem;
    uint32_t class_code;
  };
  for (const Ids& ids : {Ids{"sata0", 0x1B4B, 0x9230, 0x1B4B, 0x1001, 0x010601},
                         Ids{"nvme0", 0x7A78, 0x0A08, 0x7A78, 0x0A01, 0x010802}}) {
    SCOPED_TRACE(ids.name);
    sim::PciFunction& f = *Device(ids.name).function;
    EXPECT_EQ(f.ConfigRead(0x00, 2), ids.vendor);
    EXPECT_EQ(f.ConfigRead(0x02, 2), ids.device);
    EXPECT_EQ(f.ConfigRead(0x2C, 2), ids.subsystem_vendor);
    EXPECT_EQ(f.ConfigRead(0x2E, 2), ids.subsystem);
    // The lowest byte of this register is the revision, and the class code fills the three above
    // it: 0x01060111 >> 8 is 0x010601.
    EXPECT_EQ(f.ConfigRead(0x08, 4) >> 8, ids.class_code);
  }
  EXPECT_EQ(Device("sata0").function->ConfigRead(0x08, 1), 0x11u);

  // AHCI: the disks answer IDENTIFY DEVICE and the optical drive IDENTIFY PACKET DEVICE.
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(Device("sata0").function);
  ASSERT_NE(hba, nullptr);
  ahci_test::TestDriver ahci(machine_, *hba);
  ahci.ResetHba();
  // CAP stores the number of ports less one, so ports=4 reads as 3. PI has a bit for each
  // implemented port, including port 1, which has no drive.
  EXPECT_EQ((ahci.Read(ahci_test::CAP) & 0x1F) + 1, 4u);
  EXPECT_EQ(ahci.Read(ahci_test::PI), 0xFu);
  // The first drive names no port and gets port 0; the other two ask for 2 and 3.
  for (uint32_t port : {0u, 2u, 3u}) ASSERT_TRUE(ahci.PortUp(port)) << port;

  std::vector<uint16_t> id = ahci.Identify(0);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(ahci_test::IdentifyString(id, 27, 20), "KX DISK 512");
  EXPECT_EQ(ahci_test::IdentifyString(id, 10, 10), "SER512");
  EXPECT_EQ(ahci_test::IdentifyString(id, 23, 4), "FW5");
  // The sector count is spread over 16-bit words, low word first: 64 MiB / 512 is 131072, or
  // 0x20000, so word 100 holds 0 and word 101 holds 2.
  EXPECT_EQ(id[100] | uint64_t{id[101]} << 16, (64ull << 20) / 512);
  EXPECT_EQ(id[106] & 0x1000, 0);  // 512-byte logical sectors
  EXPECT_EQ(id[75] & 0x1F, 31);    // NCQ depth 32
  EXPECT_TRUE(id[85] & 0x20);      // write cache on

  id = ahci.Identify(2);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(ahci_test::IdentifyString(id, 27, 20), "KX DISK 4K");
  EXPECT_TRUE(id[106] & 0x1000);
  EXPECT_EQ(id[117] | uint32_t{id[118]} << 16, 4096u / 2);  // logical sector in words
  EXPECT_EQ(id[100] | uint64_t{id[101]} << 16, (32ull << 20) / 4096);
  // The queue depth is stored less one, so ncq=8 reads as 7.
  EXPECT_EQ(id[75] & 0x1F, 7);
  EXPECT_FALSE(id[85] & 0x20);

  // 0xA1 replaces the default identify command, because a packet device answers IDENTIFY PACKET
  // DEVICE.
  id = ahci.Identify(3, 0xA1);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(id[0], 0x8580);
  EXPECT_EQ(ahci_test::IdentifyString(id, 27, 20), "KX OPTICAL");

  // Serials the settings leave out are derived, one per drive.
  const std::vector<host::DriveInfo>& drives = Device("sata0").drives;
  // The list follows the order of the settings, not port numbers: drives[1] is the disk on port 2
  // and drives[2] the optical drive on port 3.
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].serial, "SER512");
  EXPECT_NE(drives[1].serial, drives[2].serial);
  // The derived serial must be the one the drive itself reports, not just a label in the host's
  // list.
  EXPECT_EQ(ahci_test::IdentifyString(ahci.Identify(2), 10, 10), drives[1].serial);
  EXPECT_EQ(drives[0].image, dir_.path() + "/d0.img");
  EXPECT_EQ(drives[1].image, "");
  EXPECT_EQ(drives[2].blocks, (8ull << 20) / 2048);

  // NVMe: Identify Controller and each namespace's block count and format.
  auto nvme = std::dynamic_pointer_cast<sim::NvmeController>(Device("nvme0").function);
  ASSERT_NE(nvme, nullptr);
  nvmetest::Driver driver(machine_, *nvme);
  ASSERT_TRUE(driver.Enable());
  nvmetest::DmaBuffer data(machine_, 4096);
  ASSERT_TRUE(driver.Identify(1, 0, data).ok());
  // Points into the DMA buffer, which each later Identify overwrites; the namespace loop below
  // reads its new contents through the same pointer.
  const uint8_t* d = data.data();
  EXPECT_EQ(d[0] | d[1] << 8, 0x7A78);
  EXPECT_EQ(d[2] | d[3] << 8, 0x7A78);
  EXPECT_EQ(NvmeText(d + 4, 20), "NSER1");
  EXPECT_EQ(NvmeText(d + 24, 40), "KX NVME");
  EXPECT_EQ(NvmeText(d + 64, 8), "NF1");
  uint32_t namespaces = 0;
  std::memcpy(&namespaces, d + 516, 4);
  EXPECT_EQ(namespaces, 2u);
  struct Namespace {
    uint32_t nsid;
    uint64_t blocks;
    uint8_t lbads;
  };
  for (const Namespace& ns :
       {Namespace{1, (16ull << 20) / 512, 9}, Namespace{2, (8ull << 20) / 4096, 12}}) {
    SCOPED_TRACE(ns.nsid);
    ASSERT_TRUE(driver.Identify(0, ns.nsid, data).ok());
    uint64_t nsze = 0;
    std::memcpy(&nsze, d, 8);
    EXPECT_EQ(nsze, ns.blocks);
    // The low four bits of byte 26 select one of the 4-byte format entries that start at byte 128.
    // Byte 2 of that entry is the sector size as a power of two: 9 for 512, 12 for 4096.
    uint8_t format = d[26] & 0xF;
    EXPECT_EQ(d[128 + 4 * format + 2], ns.lbads);
  }
  EXPECT_TRUE(machine_.memory().Faults().empty());
}

TEST_F(StandardDevices, RefusesBadParameters) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"controller a ahci prots=4\n", "controller 'a' (line 1): unknown key 'prots'"},
      {"controller a ahci ports=33\n", "controller 'a' (line 1): ports=33: a number from 1 to 32"},
      {"controller a ahci ncq=maybe\n", "controller 'a' (line 1): ncq=maybe: on or off"},
      {"controller a ahci\ndrive a size=1M sector=1024\n",
       "controller 'a' (line 1): drive 1 (line 2): sector: 512 or 4096"},
      {"controller a ahci\ndrive a size=1000\n",
       "controller 'a' (line 1): drive 1 (line 2): drive size 1000 is not a whole number"},
      {"controller a ahci ports=2\ndrive a port=2 size=1M\n",
       "controller 'a' (line 1): drive 1 (line 2): port 2 is not implemented"},
      {"controller a ahci\ndrive a port=1 size=1M\ndrive a port=1 size=1M\n",
       "controller 'a' (line 1): drive 2 (line 3): port 1 holds a drive already"},
      {"controller a ahci ports=1\ndrive a size=1M\ndrive a size=1M\n",
       "controller 'a' (line 1): drive 2 (line 3): no free port"},
      {"controller a ahci\ndrive a size=1M serial=123456789012345678901\n",
       "controller 'a' (line 1): drive 1 (line 2): serial: printable text of at most 20 "
       "characters"},
      {"controller a ahci\ndrive a type=tape size=1M\n",
       "controller 'a' (line 1): drive 1 (line 2): type=tape: sata or atapi"},
      {"controller a ahci\ndrive a\n",
       "controller 'a' (line 1): drive 1 (line 2): a drive needs image= or size="},
      {"controller a ahci\ndrive a image=missing.img\n",
       "controller 'a' (line 1): drive 1 (line 2): image "},
      {"controller a ahci\ndrive a type=atapi size=3K\n",
       "controller 'a' (line 1): drive 1 (line 2): drive size 3K is not a whole"},
      {"controller n nvme\ndrive n type=sata size=1M\n",
       "controller 'n' (line 1): namespace 1 (line 2): type=sata: an NVMe controller holds "
       "namespaces"},
      {"controller n nvme\ndrive n active=off size=1M\n",
       "controller 'n' (line 1): namespace 1 (line 2): an inactive namespace has no image= or "
       "size="},
      {"controller n nvme vectors=0\n",
       "controller 'n' (line 1): vectors=0: a number from 1 to 2048"},
      {"controller n nvme model=\"" + std::string(41, 'M') + "\"\n",
       "controller 'n' (line 1): model: printable text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new machine for each case, so that the check for no functions below speaks of this refusal
    // alone.
    sim::Machine machine;
    std::vector<host::BuiltDevice> devices;
    std::string error;
    EXPECT_FALSE(host::BuildDevices(Settings(c.text, dir_.path()), machine, &devices, &error));
    // rfind from position 0 matches only at the start, which leaves the rest of the message free,
    // such as the path after "image ".
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_TRUE(machine.functions().empty());
  }
  // A missing image without a size is refused without leaving an empty file behind.
  struct stat st {};
  EXPECT_NE(::stat((dir_.path() + "/missing.img").c_str(), &st), 0);
}

TEST_F(StandardDevices, InactiveNamespaceAndEmptyTray) {
  Build(
      "controller n nvme\ndrive n active=off\ndrive n size=1M\ncontroller a ahci\ndrive a "
      "type=atapi\n");
  const std::vector<host::DriveInfo>& ns = Device("n").drives;
  ASSERT_EQ(ns.size(), 2u);
  EXPECT_EQ(ns[0].blocks, 0u);
  // The inactive namespace still uses up number 1, so the next drive becomes namespace 2.
  EXPECT_EQ(ns[1].location, 2u);
  EXPECT_EQ(ns[1].blocks, 2048u);
  ASSERT_EQ(Device("a").drives.size(), 1u);
  // An ATAPI drive may leave out both image= and size=, which a disk may not; it then counts as a
  // tray with no disc.
  EXPECT_EQ(Device("a").drives[0].blocks, 0u);
  std::string text = host::FormatInventory(host::TakeInventory(settings_, devices_));
  EXPECT_NE(text.find("inactive"), std::string::npos) << text;
  EXPECT_NE(text.find("no disc"), std::string::npos) << text;
  EXPECT_NE(text.find("1 MiB, 2048 sectors of 512 bytes, in memory"), std::string::npos) << text;
}

// The example machine that `kx` shows without arguments, through the tool's own path.
TEST_F(StandardDevices, ExampleMachineInventory) {
  host::Inventory inventory;
  std::string error;
  ASSERT_TRUE(host::DescribeMachine(KX_EXAMPLE_MACHINE, dir_.path(), &inventory, &error)) << error;
  ASSERT_EQ(inventory.controllers.size(), 2u);
  const host::ControllerInfo& ahci = inventory.controllers[0];
  EXPECT_EQ(ahci.type, "ahci");
  EXPECT_EQ(ahci.class_code, 0x010601u);
  ASSERT_EQ(ahci.bars.size(), 1u);
  EXPECT_EQ(ahci.bars[0].index, 5u);
  ASSERT_EQ(ahci.drives.size(), 5u);
  EXPECT_EQ(ahci.drives[0].block_size, 512u);
  EXPECT_EQ(ahci.drives[1].block_size, 512u);
  EXPECT_EQ(ahci.drives[2].block_size, 4096u);
  EXPECT_EQ(ahci.drives[3].block_size, 4096u);
  EXPECT_EQ(ahci.drives[4].kind, "atapi");
  const host::ControllerInfo& nvme = inventory.controllers[1];
  EXPECT_EQ(nvme.type, "nvme");
  EXPECT_EQ(nvme.slot, 1u);
  ASSERT_EQ(nvme.bars.size(), 1u);
  EXPECT_TRUE(nvme.bars[0].is64);
  ASSERT_EQ(nvme.drives.size(), 2u);
  EXPECT_EQ(nvme.drives[1].block_size, 4096u);

  // The images are created where asked, at their full size, and sparse.
  for (const auto* c : {&ahci, &nvme}) {
    for (const host::DriveInfo& drive : c->drives) {
      // Drives held in memory have no file to look at.
      if (drive.image.empty()) continue;
      SCOPED_TRACE(drive.image);
      EXPECT_EQ(drive.image.rfind(dir_.path() + "/", 0), 0u);
      struct stat st {};
      ASSERT_EQ(::stat(drive.image.c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), drive.blocks * drive.block_size);
      // st_blocks counts 512-byte units really allocated, so even the 1 TiB image must take up
      // less than 1 MiB on the host.
      EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
    }
  }

  std::string text = host::FormatInventory(inventory);
  EXPECT_EQ(text.rfind("machine: 4 processors (deterministic, taking turns), seed 1\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("slot 0: sata0 (ahci), PCI 8086:A356 subsystem 8086:7270 class 010601"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("1 TiB, 2147483648 sectors of 512 bytes, image " + dir_.path() +
                      "/sata0-disk0.img"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("BAR0:         64-bit memory"), std::string::npos) << text;

  // A second look finds the images as they are.
  host::Inventory again;
  ASSERT_TRUE(host::DescribeMachine(KX_EXAMPLE_MACHINE, dir_.path(), &again, &error)) << error;
  // Equal text shows that existing images are accepted and that sizes, serials and slots come out
  // the same on a second run.
  EXPECT_EQ(host::FormatInventory(again), text);
  EXPECT_FALSE(host::DescribeMachine(dir_.path() + "/none.conf", "", &again, &error));
  EXPECT_EQ(error, "cannot read " + dir_.path() + "/none.conf");
}

// A computer registers the standard types itself; the test miniport passes over the AHCI HBA
// and drives its own disk beside it.
TEST(StandardDevicesBoot, ComputerBootsWithStandardControllers) {
  hosttest::RegisterFakeDisk();
  // Declared before the computer so that the directory object outlives it.
  ScratchDir dir;
  host::Computer pc(
      Settings(
          "controller sata0 ahci\ndrive sata0 size=1M\ncontroller d0 fakedisk\ndrive d0 size=1M\n",
          dir.path()),
      hosttest::TestDriver());
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  EXPECT_NE(std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0")), nullptr);
  // Only the fake disk shows up as a unit; the drive behind sata0 is not counted, though its HBA
  // is in the machine.
  EXPECT_EQ(pc.Units().size(), 1u);
  EXPECT_TRUE(pc.Shutdown());
}

}  // namespace
