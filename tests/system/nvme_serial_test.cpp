// Two NVMe drives that report one serial number, so that the hardware layer gives both one id:
// when one of them vanishes, the driver must take that drive out of service, not the other,
// and every write after it must land on the images of the drives still there.
#include <gtest/gtest.h>

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint64_t kSecond = 1000ull * 1000 * 1000;
constexpr uint32_t kBlock = 512;
// The id the hardware layer's description gives a drive of serial "abc" (17 blanks after it).
// A member disk whose metadata was first written by this driver carries its drive's id.
constexpr uint64_t kAbcId = 0x0FFBA1D87C82B9FDull;

// nvme0 and nvme1 both report serial "abc"; nvme2 has a serial of its own.
std::string MachineText() {
  return "controller sata0 ahci ports=1\n"
         "drive sata0 port=0 image=d0.img size=64M\n"
         "controller nvme0 nvme serial=abc\n"
         "drive nvme0 image=n0.img size=1G\n"
         "controller nvme1 nvme serial=abc\n"
         "drive nvme1 image=n1.img size=1G\n"
         "controller nvme2 nvme serial=KXOTHER02\n"
         "drive nvme2 image=n2.img size=1G\n"
         "nv_dir nv\n";
}

struct SerialCase {
  const char* name;
  uint32_t mirrored;  // the mirror is on nvme0 and this one; the third drive stays blank
  uint32_t removed;   // the controller that vanishes
  const char* state;  // the mirror's state after it
};

class OneSerialNvme : public ::testing::TestWithParam<SerialCase> {
 protected:
  std::string Image(uint32_t n) const { return dir_.path() + "/n" + std::to_string(n) + ".img"; }
  ScratchDir dir_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

// A RAID1 on nvme0 (which carries its drive's id, as the driver's own metadata write gives the
// first drive of an id) and another drive; the third drive is a LEGACY unit. One controller
// vanishes under the running machine. The mirror keeps the state the removal gives it and its
// remaining members take every later write at the places a layout model gives; the LEGACY
// unit, when its drive stays, keeps its data and is never written by the mirror.
TEST_P(OneSerialNvme, ARemovedDriveTakesOutOnlyItselfAndWritesLandOnTheDrivesThatStay) {
  const SerialCase& c = GetParam();
  const uint32_t blank = 3 - c.mirrored;
  std::vector<ImageDisk> disks = {{Image(0), kBlock, 1ull << 30, kAbcId},
                                  {Image(c.mirrored), kBlock, 1ull << 30}};
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x40000}}, &layouts, &error))
      << error;
  const ArrayLayout& layout = layouts[0];
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> mirror = UnitsOfLayouts(pc, layouts)[0];
  ASSERT_NE(mirror, nullptr);
  std::shared_ptr<host::Unit> legacy;
  for (const auto& unit : Disks(pc))
    if (unit->info().blocks == (1ull << 30) / kBlock) legacy = unit;
  ASSERT_NE(legacy, nullptr) << "the LEGACY unit of nvme" << blank;
  host::MgmtClient client(pc);
  ASSERT_TRUE(client.Open(&error)) << error;
  auto state = [&] {
    host::MgmtConfig config;
    EXPECT_TRUE(client.ReadConfig(&config, &error)) << error;
    const host::MgmtArray* a = config.FindArray(layout.id);
    return a == nullptr ? std::string("gone") : a->StateName();
  };
  pc.RunFor(20 * kSecond);  // the mirror's boot task
  ASSERT_EQ(state(), "normal");

  // The LEGACY drive's data, at the places that hold the mirror's data on the mirror's drives.
  Reference legacyRef(kBlock);
  for (uint64_t lba = 0; lba < 2048; lba += 256) {
    std::vector<uint8_t> data = Stamp(layout.data_start + lba, 64, kBlock, 1);
    ASSERT_TRUE(legacy->Write(layout.data_start + lba, 64, data.data()).ok());
    legacyRef.Write(layout.data_start + lba, 64, data.data());
  }
  ASSERT_TRUE(legacy->Flush().ok());

  pc.Device("nvme" + std::to_string(c.removed))->SurpriseRemove();
  // Writes find the drive gone; the removal's wait and rescan follow.
  Reference ref(kBlock);
  std::mt19937_64 rng(45);
  WriteRandom(*mirror, ref, rng, 8, 2, 4);
  pc.RunFor(10 * kSecond);
  EXPECT_EQ(state(), c.state);

  // Writes after the removal, each to a range of its own, all acknowledged; flushed.
  Reference after(kBlock);
  for (uint64_t lba = 0; lba < 2048; lba += 256) {
    std::vector<uint8_t> data = Stamp(lba, 64, kBlock, 3);
    host::ScsiResult r = mirror->Write(lba, 64, data.data());
    ASSERT_TRUE(r.ok()) << "mirror write at " << lba << ": SRB status " << int(r.srb_status);
    after.Write(lba, 64, data.data());
  }
  ASSERT_TRUE(mirror->Flush().ok());
  ExpectReadsBack(*mirror, after, false);
  if (c.removed != blank) {
    ExpectReadsBack(*legacy, legacyRef, false);
  }
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();

  // Every drive still there holds what was written to it: each remaining member the mirror's
  // writes (member sector data_start + lba), the LEGACY drive its own data only.
  for (uint32_t n : {0u, c.mirrored}) {
    if (n == c.removed) continue;
    for (const auto& [lba, data] : after.sectors()) {
      std::vector<uint8_t> got = ReadFileAt(Image(n), (layout.data_start + lba) * kBlock, kBlock);
      ASSERT_EQ(after.FirstMismatch(lba, 1, got), -1) << "mirror sector " << lba << " on nvme" << n;
    }
  }
  if (c.removed != blank) {
    for (const auto& [lba, data] : legacyRef.sectors()) {
      std::vector<uint8_t> got = ReadFileAt(Image(blank), lba * kBlock, kBlock);
      ASSERT_EQ(legacyRef.FirstMismatch(lba, 1, got), -1) << "LEGACY sector " << lba;
    }
  }
}

const SerialCase kSerialCases[] = {
    // The blank drive of the member's serial goes: the mirror loses nothing.
    {"BlankTwinGoes", 2, 1, "normal"},
    // The member of serial "abc" goes and the blank drive of that serial stays: the blank
    // drive must not take over the gone member's number.
    {"MemberGoesBesideTheBlankTwin", 2, 0, "degraded"},
    // The member of the first member's serial goes: the first member serves on.
    {"TwinMemberGoes", 1, 1, "degraded"},
};

INSTANTIATE_TEST_SUITE_P(Removal, OneSerialNvme, ::testing::ValuesIn(kSerialCases),
                         [](const ::testing::TestParamInfo<SerialCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kxsys
