// A task cut short by a power failure (Check Bitmap, Check, Create, a rebuild onto a spare), on
// a machine without battery-backed memory and with the member drives' write caches on. A host
// write behind the task's position, acknowledged, sits in the drive caches when the power fails;
// one drive keeps it and another loses it, so the row is apart, and only the bitmap says the
// region may be (a Check Bitmap leaves every bit set until it ends, so such a write sets nothing
// new). The next boot resumes the task from its log, and by the time the boot's tasks have
// ended and the machine is shut down in order, the copies agree and every parity row XORs to
// zero (read on the images with the machine off), and the written blocks read back as one of
// their two versions, the same before and after an orderly restart.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "array_writer.h"
#include "crash_model.h"
#include "driver_image.h"
#include "driver_state.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_task.h"
#include "member_caches.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kMillisecond = 1000ull * 1000;

struct ResumeCase {
  const char* name;
  Level level;
  uint32_t disks;
  uint32_t sector;
  // KX_TASK_CHECK_BITMAP: the boot's own, for a bitmap that calls every region dirty;
  // KX_TASK_RESTORE: the rebuild onto a spare disk after the last member fails; the others are
  // started through management.
  uint32_t task;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class TaskResume : public ::testing::TestWithParam<ResumeCase> {
 protected:
  void SetUp() override {
    const ResumeCase& c = GetParam();
    std::vector<ImageDisk> disks;
    // A rebuild runs through a small array before the write behind it is made: four times larger.
    const uint64_t members =
        (c.sector == 4096 ? 0x2000u : 0x10000u) * (c.task == KX_TASK_RESTORE ? 4 : 1);
    ImageArray array{c.level, {}, members};
    array.dirty_bitmap = c.task == KX_TASK_CHECK_BITMAP;
    for (uint32_t i = 0; i < Drives(); ++i) {
      disks.push_back({Image(i), c.sector, 1ull << 30});
      if (i < c.disks) array.disks.push_back(i);
      members_.push_back(i);
    }
    // A rebuild leaves the last member for the spare, the drive after the array's.
    if (c.task == KX_TASK_RESTORE) members_.erase(members_.end() - 2);
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {array}, &layouts_, &error)) << error;
  }

  std::string Image(uint32_t i) const { return dir_.path() + "/d" + std::to_string(i) + ".img"; }
  uint32_t Drives() const { return GetParam().disks + (GetParam().task == KX_TASK_RESTORE); }

  std::string MachineText() const {
    std::string text = "controller sata0 ahci ports=" + std::to_string(Drives()) + "\n";
    for (uint32_t i = 0; i < Drives(); ++i)
      text += "drive sata0 port=" + std::to_string(i) + " image=d" + std::to_string(i) +
              ".img size=1G write_cache=on" + (GetParam().sector == 4096 ? " sector=4096" : "") +
              "\n";
    return text + "nv_dir nv\n";
  }

  void StartTask(host::Computer& pc, host::Unit& array) {
    host::MgmtClient client(pc);
    host::MgmtConfig config;
    std::string error;
    ASSERT_TRUE(client.Open(&error) && client.ReadConfig(&config, &error)) << error;
    ASSERT_EQ(config.arrays.size(), 1u);
    KX_MANAGE_DEVICE_PACKET packet{};
    packet.Device.DeviceID = layouts_[0].id;
    packet.Device.DeviceHandle = {config.arrays[0].handle, 0};
    std::vector<uint8_t> parameters(sizeof(packet));
    if (GetParam().task == KX_TASK_RESTORE) {
      // The spare, then the failure that a write finds.
      const host::MgmtDisk* spare = nullptr;
      for (const host::MgmtDisk& d : config.disks)
        if (d.port == Drives() - 1) spare = &d;
      ASSERT_NE(spare, nullptr);
      packet = {};
      packet.SubCode = KX_MANAGE_ASSIGN_GLOBAL_SPARE;
      packet.Count = 1;
      KX_MGMT_DEVICE_ID listed{};
      listed.DeviceID = spare->id;
      listed.DeviceHandle = {spare->handle, spare->route};
      parameters.resize(sizeof(packet) + sizeof(listed));
      std::memcpy(parameters.data() + sizeof(packet), &listed, sizeof(listed));
    } else {
      packet.SubCode =
          GetParam().task == KX_TASK_CHECK ? KX_MANAGE_START_CHECK : KX_MANAGE_START_CREATE;
    }
    std::memcpy(parameters.data(), &packet, sizeof(packet));
    ASSERT_TRUE(client.Command(KX_CMD_MANAGE_DEVICE, parameters).ok()) << client.last_error();
    if (GetParam().task == KX_TASK_RESTORE) {
      auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
      ASSERT_NE(hba, nullptr);
      hba->Drive(GetParam().disks - 1)->faults().AddCommand({1, sim::FaultAction::kFail, 0, true});
      const std::vector<uint8_t> data = Stamp(4096, 8, GetParam().sector, 1);
      ASSERT_TRUE(array.Write(4096, 8, data.data()).ok());
    }
  }

  // The running task's transform, null when the array runs none of the case's kind.
  const KX_TRANSFORM_STRUCT* Task() {
    const KX_CORE_LOGICAL_DEVICE* device = LogicalDeviceOf(*image_, layouts_[0].id);
    return device != nullptr && device->TaskKind == GetParam().task ? device->TransformStruct
                                                                    : nullptr;
  }

  // Mirror copies or parity rows that disagree on the images, over every data sector.
  uint64_t Disagreeing() {
    const ArrayLayout& l = layouts_[0];
    const uint32_t sector = GetParam().sector;
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t d : members_)
      images.push_back(ReadFileAt(Image(d), l.data_start * sector,
                                  static_cast<size_t>(l.member_sectors) * sector));
    uint64_t bad = 0;
    for (const crashmodel::SpanDisagreement& s :
         crashmodel::Disagreements(GetParam().level, images, l.member_sectors, sector))
      bad += s.bad;
    return bad;
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::vector<uint32_t> members_;  // the array's drives once the task has ended
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_P(TaskResume, ARowWrittenBehindTheTaskBeforeThePowerFailedIsMadeConsistent) {
  const ResumeCase& c = GetParam();
  const uint32_t block = c.sector;
  const uint32_t unit = block == 4096 ? 16 : 128;
  // One whole row at the array's start: every member gets a part of the write.
  const uint32_t row = c.level == Level::Raid1 ? unit : unit * (c.disks - 1);
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::shared_ptr<host::Unit> array;
  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &array));
  ASSERT_EQ(MemberCachesOn(pc, c.disks), "");
  if (c.task != KX_TASK_CHECK_BITMAP) {
    ASSERT_NO_FATAL_FAILURE(StartTask(pc, *array));
  }

  // Wait until the task has entered a region past the row (its task log then names that region).
  ASSERT_TRUE(pc.RunUntil(
      [&] {
        const KX_TRANSFORM_STRUCT* t = Task();
        return t != nullptr && t->ProtectRegionStart >= row && t->Position > t->ProtectRegionStart;
      },
      60'000 * kMillisecond))
      << "the task never went past the first row's region";

  // Behind the task: a write of the row, acknowledged, left in the drive caches; the array's last
  // drive loses its cache at the power failure, the others keep theirs.
  const std::vector<uint8_t> data = Stamp(0, row, block, 2);
  ASSERT_TRUE(array->Write(0, row, data.data()).ok());
  ASSERT_NE(Task(), nullptr) << "the task ended too soon";
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  ASSERT_NE(hba, nullptr);
  for (uint32_t d : members_) {
    const bool keeps = d != members_.back();
    hba->Drive(d)->faults().SetPowerLossSurvivors(
        [keeps](uint64_t, uint64_t, uint64_t n) { return keeps ? n : 0; });
  }
  pc.Crash();
  ASSERT_GT(Disagreeing(), 0u) << "the power failure left the row whole";

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &array));
  auto readRow = [&] {
    std::vector<uint8_t> got(static_cast<size_t>(row) * block);
    EXPECT_TRUE(array->Read(0, row, got.data()).ok());
    return got;
  };
  EXPECT_EQ(WaitForTasks(pc).count(c.task), 1u) << "the task was not resumed";
  ASSERT_TRUE(array->Flush().ok());
  const std::vector<uint8_t> settled = readRow();
  for (uint32_t b = 0; b < row; ++b) {
    uint32_t id = 0;
    EXPECT_TRUE(
        crashmodel::Decode(settled.data() + static_cast<size_t>(b) * block, b, block, &id) &&
        (id == 0 || id == 2))
        << "block " << b << " holds neither version";
  }
  ASSERT_TRUE(pc.Shutdown());
  EXPECT_EQ(Disagreeing(), 0u) << "the resumed task passed the row by";

  ASSERT_NO_FATAL_FAILURE(BootFirstUnit(pc, layouts_, &array));
  EXPECT_EQ(readRow(), settled) << "the row changed across an orderly restart";
  EXPECT_TRUE(pc.platform().Faults().empty());
  ASSERT_TRUE(pc.Shutdown());
}

const ResumeCase kResumeCases[] = {
    {"CheckBitmapRAID5", Level::Raid5, 3, 512, KX_TASK_CHECK_BITMAP},
    {"CheckBitmapRAID5Of4096ByteSectors", Level::Raid5, 3, 4096, KX_TASK_CHECK_BITMAP},
    {"CheckRAID1", Level::Raid1, 2, 512, KX_TASK_CHECK},
    {"CheckRAID5", Level::Raid5, 3, 512, KX_TASK_CHECK},
    {"CreateRAID1", Level::Raid1, 2, 512, KX_TASK_CREATE},
    {"CreateRAID5Of4096ByteSectors", Level::Raid5, 3, 4096, KX_TASK_CREATE},
    {"RebuildRAID1", Level::Raid1, 2, 512, KX_TASK_RESTORE},
    {"RebuildRAID5", Level::Raid5, 3, 512, KX_TASK_RESTORE},
};

INSTANTIATE_TEST_SUITE_P(Cases, TaskResume, ::testing::ValuesIn(kResumeCases),
                         [](const ::testing::TestParamInfo<ResumeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kxsys
