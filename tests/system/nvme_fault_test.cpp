// NVMe controllers that misbehave under a running machine, through the whole stack: a command
// the controller never completes makes the driver reset the controller while the host goes on
// writing; requests that arrive during the recovery wait for it rather than fail, and the unit
// serves I/O afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "array_writer.h"
#include "host/mgmt_client.h"
#include "platform/machine_glue.h"
#include "sim/fault_plan.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kSecond = 1000ull * 1000 * 1000;
constexpr uint32_t kBlock = 512;

// nvme0's drive has no configuration, so it is a LEGACY unit of its own; nvme1 and nvme2 hold a
// mirror.
std::string MachineText() {
  return "controller sata0 ahci ports=1\n"
         "drive sata0 port=0 image=d0.img size=64M\n"
         "controller nvme0 nvme\n"
         "drive nvme0 image=n0.img size=96M\n"
         "controller nvme1 nvme\n"
         "drive nvme1 image=n1.img size=1G\n"
         "controller nvme2 nvme\n"
         "drive nvme2 image=n2.img size=1G\n"
         "nv_dir nv\n";
}

// Writes to a unit, each to a range of its own, up to `depth` in flight: Top() sends more when
// some have ended (the test calls it as the clock goes on). Every write's data goes into the
// reference once it is acknowledged.
class SteadyWriter {
 public:
  SteadyWriter(host::Unit& unit, Reference& ref, uint32_t depth) : unit_(unit), ref_(ref) {
    slots_.resize(depth);
    Top();
  }
  void Top() {
    for (Slot& s : slots_)
      if (!s.busy) Send(s);
  }
  bool Idle() const {
    return std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
  }
  uint32_t completed() const { return completed_; }
  uint32_t failed() const { return failed_; }
  uint8_t firstFailure() const { return firstFailure_; }

 private:
  struct Slot {
    std::vector<uint8_t> data;
    bool busy = false;
  };
  void Send(Slot& s) {
    const uint32_t n = issued_++;
    const uint64_t lba = 2048 + (n % 512) * 64;
    s.data = Stamp(lba, 32, kBlock, n + 1);
    s.busy = true;
    unit_.Submit(
        Write10(lba, 32, kBlock, s.data.data(), [this, lba, &s](const host::ScsiResult& r) {
          s.busy = false;
          ++completed_;
          if (SRB_STATUS(r.srb_status) == SRB_STATUS_SUCCESS) {
            ref_.Write(lba, 32, s.data.data());
          } else if (failed_++ == 0) {
            firstFailure_ = r.srb_status;
          }
        }));
  }

  host::Unit& unit_;
  Reference& ref_;
  std::vector<Slot> slots_;
  uint32_t issued_ = 0, completed_ = 0, failed_ = 0;
  uint8_t firstFailure_ = 0;
};

struct HungCase {
  const char* name;
  const char* hung;  // the controller that stops completing one command
  bool mirror;       // writes to the mirror, else to the LEGACY unit
};

class NvmeHungCommand : public ::testing::TestWithParam<HungCase> {
 protected:
  void SetUp() override {
    // The other drives stay blank, so that each is a LEGACY unit.
    const std::vector<ImageDisk> disks = {{dir_.path() + "/n1.img", kBlock, 1ull << 30},
                                          {dir_.path() + "/n2.img", kBlock, 1ull << 30}};
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x40000}}, &layouts_, &error))
        << error;
  }

  std::shared_ptr<host::Unit> LegacyUnit(host::Computer& pc) {
    for (const auto& disk : Disks(pc))
      if (disk->info().blocks > (64u << 20) / kBlock && disk->info().blocks <= (96u << 20) / kBlock)
        return disk;
    return nullptr;
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
};

// One write is never completed by the controller; the age rule resets it while the host keeps
// writing. The controller is reset once and lets the hung command go; the global adapter holds
// new requests while it recovers and takes them again after. Every write completes once and
// none fails, the arrays stay normal, and the unit reads back every acknowledged write and
// takes new ones after the recovery.
TEST_P(NvmeHungCommand, WritesGoOnThroughTheResetAndNoneFails) {
  const HungCase& c = GetParam();
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = c.mirror ? UnitsOfLayouts(pc, layouts_)[0] : LegacyUnit(pc);
  ASSERT_NE(unit, nullptr) << [&] {
    std::string sizes;
    for (const auto& disk : Disks(pc)) sizes += std::to_string(disk->info().blocks) + " ";
    return sizes;
  }();
  host::MgmtClient client(pc);
  ASSERT_TRUE(client.Open(&error)) << error;
  // The mirror's boot task ends first, so that "normal" below means what the reset left.
  pc.RunFor(20 * kSecond);
  Reference ref(kBlock);
  std::mt19937_64 rng(39);
  WriteRandom(*unit, ref, rng, 8, 1, 4);

  auto controller = std::static_pointer_cast<sim::NvmeController>(pc.Device(c.hung));
  ASSERT_NE(controller, nullptr);
  const uint64_t resets = controller->ControllerResets();
  auto states = [&] {
    host::MgmtConfig config;
    std::string states;
    EXPECT_TRUE(client.ReadConfig(&config, &error)) << error;
    for (const host::MgmtArray& a : config.arrays) states += a.StateName() + " ";
    return states;
  };
  const std::string before = states();
  ASSERT_EQ(before, "normal normal normal ") << "the mirror and the two LEGACY disks";
  SteadyWriter writer(*unit, ref, 4);
  pc.RunFor(kSecond);
  const size_t held = controller->HeldCommands();
  controller->io_faults().AddCommand(
      {controller->io_faults().Seen() + 3, sim::FaultAction::kHang, 0, false});
  // Long enough for the age limit, the reset and the delayed re-send, with writes all along.
  // The global adapter is paused while the controller recovers, and running again after.
  platform::Adapter* global = pc.AdapterOf("sata0");
  bool pausedDuringRecovery = false;
  for (int step = 0; step < 400; ++step) {
    pc.RunFor(kSecond / 20);
    writer.Top();
    pausedDuringRecovery |= controller->ControllerResets() != resets && global->Paused();
  }
  ASSERT_TRUE(pc.RunUntil([&] { return writer.Idle(); }, 60 * kSecond));
  EXPECT_EQ(controller->ControllerResets(), resets + 1) << "the controller was not reset once";
  EXPECT_EQ(controller->HeldCommands(), held) << "the hung command is still held";
  EXPECT_TRUE(pausedDuringRecovery);
  EXPECT_FALSE(global->Paused());
  EXPECT_GT(writer.completed(), 100u);
  EXPECT_EQ(writer.failed(), 0u) << "first failure: SRB status " << int(writer.firstFailure());
  EXPECT_EQ(states(), before);
  ExpectReadsBack(*unit, ref, false);
  WriteRandom(*unit, ref, rng, 8, 2, 4);
  ExpectReadsBack(*unit, ref, false);
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

const HungCase kHungCases[] = {
    {"Legacy", "nvme0", false},
    {"Mirror", "nvme1", true},
};

INSTANTIATE_TEST_SUITE_P(Units, NvmeHungCommand, ::testing::ValuesIn(kHungCases),
                         [](const ::testing::TestParamInfo<HungCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kxsys
