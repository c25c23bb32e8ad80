// NVMe controllers that misbehave under a running machine, through the whole stack: a command
// the controller never completes makes the driver reset the controller while the host goes on
// writing; requests that arrive during the recovery wait for it rather than fail, and the unit
// serves I/O afterwards.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <atomic>

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_ioc.h"
#include "kx_mgmt_format.h"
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
         "controller nvme0 nvme serial=KXSnvme0\n"
         "drive nvme0 image=n0.img size=1G\n"
         "controller nvme1 nvme serial=KXSnvme1\n"
         "drive nvme1 image=n1.img size=1G\n"
         "controller nvme2 nvme serial=KXSnvme2\n"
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

class NvmeMachine : public ::testing::Test {
 protected:
  // The mirror on nvme1 and nvme2. The other drives stay blank, so that each is a LEGACY unit,
  // unless nvme0's is to be a spare: it then carries the configuration too.
  void WriteImages(bool nvme0Configured) {
    std::vector<ImageDisk> disks = {{dir_.path() + "/n1.img", kBlock, 1ull << 30},
                                    {dir_.path() + "/n2.img", kBlock, 1ull << 30}};
    if (nvme0Configured) disks.push_back({dir_.path() + "/n0.img", kBlock, 1ull << 30});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x40000}}, &layouts_, &error))
        << error;
  }

  // The configuration's disk whose serial names the controller, or null.
  static const host::MgmtDisk* DiskOf(const host::MgmtConfig& config, const std::string& name) {
    for (const host::MgmtDisk& d : config.disks)
      if (d.serial.find(Serial(name)) != std::string::npos) return &d;
    return nullptr;
  }
  static std::string Serial(const std::string& controller) { return "KXS" + controller; }

  std::shared_ptr<host::Unit> LegacyUnit(host::Computer& pc) {
    for (const auto& disk : Disks(pc))
      if (disk->info().blocks > (512u << 20) / kBlock) return disk;
    return nullptr;
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

// One write is never completed by the controller; the age rule resets it while the host keeps
// writing. The controller is reset once and lets the hung command go; the global adapter holds
// new requests while it recovers and takes them again after. Every write completes once and
// none fails, the arrays stay normal, and the unit reads back every acknowledged write and
// takes new ones after the recovery.
class NvmeHungCommand : public NvmeMachine, public ::testing::WithParamInterface<HungCase> {};

TEST_P(NvmeHungCommand, WritesGoOnThroughTheResetAndNoneFails) {
  const HungCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteImages(false));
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

// Removals of an NVMe controller: on an idle machine, of a mirror member whose array has only a
// global spare, and of one while every core IOC is taken. Each ends with the rescan (the removed
// drive is gone from the configuration), the global adapter running again and the units taking
// reads and writes.
struct RemovalCase {
  const char* name;
  const char* removed;
  bool globalSpare;       // nvme0's drive is made a global spare first
  bool pnp;               // Windows then reports the surprise removal of the adapter
  bool poolHeld = false;  // every free core IOC is taken over the removal's tick
};

// Takes every free IOC of the core's pool as a load that holds them all would: on processor 0,
// under the core's interrupt lock, through the core's own allocator; Give returns them the same
// way, which serves the core's waiters.
class CorePoolHold {
 public:
  CorePoolHold(host::Computer& pc, host::FileDriverImage& image)
      : pc_(pc),
        freeCount_(static_cast<const uint32_t*>(image.Symbol("KX_FreeIocCount"))),
        get_(reinterpret_cast<KX_IOC* (*)(KX_IOC*)>(image.Symbol("_Z9KX_GetIocP6KX_IOC"))),
        free_(reinterpret_cast<void (*)(KX_IOC*)>(image.Symbol("_Z10KX_FreeIocP6KX_IOC"))),
        lock_(reinterpret_cast<bool (*)()>(image.Symbol("_Z23KX_AcquireInterruptLockv"))),
        unlock_(reinterpret_cast<void (*)()>(image.Symbol("_Z23KX_ReleaseInterruptLockv"))) {}
  bool usable() const {
    return freeCount_ != nullptr && get_ != nullptr && free_ != nullptr && lock_ != nullptr &&
           unlock_ != nullptr;
  }
  size_t held() const { return held_.size(); }
  void Take() {
    OnProcessor0([this] {
      while (*freeCount_ != 0) held_.push_back(get_(nullptr));
    });
  }
  void Give() {
    OnProcessor0([this] {
      for (KX_IOC* ioc : held_) free_(ioc);
      held_.clear();
    });
  }

 private:
  template <class F>
  void OnProcessor0(F work) {
    bool done = false;
    pc_.platform().Post(
        [&] {
          const bool taken = lock_();
          work();
          if (taken) unlock_();
          done = true;
        },
        0);
    EXPECT_TRUE(pc_.RunUntil([&] { return done; }, kSecond));
  }

  host::Computer& pc_;
  const uint32_t* freeCount_;
  KX_IOC* (*get_)(KX_IOC*);
  void (*free_)(KX_IOC*);
  bool (*lock_)();
  void (*unlock_)();
  std::vector<KX_IOC*> held_;
};

class NvmeRemoval : public NvmeMachine, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(NvmeRemoval, EndsWithTheRescanAndIoGoesOn) {
  const RemovalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteImages(c.globalSpare));
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> mirror = UnitsOfLayouts(pc, layouts_)[0];
  ASSERT_NE(mirror, nullptr);
  host::MgmtClient client(pc);
  ASSERT_TRUE(client.Open(&error)) << error;
  pc.RunFor(20 * kSecond);
  Reference ref(kBlock);
  std::mt19937_64 rng(108);
  WriteRandom(*mirror, ref, rng, 8, 1, 4);
  host::MgmtConfig config;
  ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
  if (c.globalSpare) {
    const host::MgmtDisk* spare = DiskOf(config, "nvme0");
    ASSERT_NE(spare, nullptr);
    KX_MANAGE_DEVICE_PACKET packet{};
    packet.SubCode = KX_MANAGE_ASSIGN_GLOBAL_SPARE;
    packet.Count = 1;
    KX_MGMT_DEVICE_ID id{};
    id.DeviceID = spare->id;
    id.DeviceHandle = {spare->handle, spare->route};
    std::vector<uint8_t> parameters(sizeof(packet) + sizeof(id));
    std::memcpy(parameters.data(), &packet, sizeof(packet));
    std::memcpy(parameters.data() + sizeof(packet), &id, sizeof(id));
    const host::MgmtReply reply = client.Command(KX_CMD_MANAGE_DEVICE, parameters);
    ASSERT_TRUE(reply.ok()) << "status " << reply.status << " " << client.last_error();
    ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
    ASSERT_TRUE(DiskOf(config, "nvme0")->global_spare);
  }
  ASSERT_NE(DiskOf(config, c.removed), nullptr);

  const bool legacyRemoved = std::string(c.removed) == "nvme0";
  std::shared_ptr<host::Unit> legacy = legacyRemoved ? LegacyUnit(pc) : nullptr;
  ASSERT_TRUE(legacy != nullptr || !legacyRemoved);
  CorePoolHold hold(pc, *image_);
  if (c.poolHeld) {
    // The hold calls the driver's own functions, which only a shared-object image lets the
    // test call (kx.sys keeps the Windows calling convention and its own environment).
    if (image_->path().size() >= 4 &&
        image_->path().compare(image_->path().size() - 4, 4, ".sys") == 0)
      GTEST_SKIP() << "the core IOC pool is held only in the shared-object image";
    ASSERT_TRUE(hold.usable());
    hold.Take();
    ASSERT_GT(hold.held(), 0u);
  }
  pc.Device(c.removed)->SurpriseRemove();
  platform::Adapter* global = pc.AdapterOf("sata0");
  pc.RunFor(5 * kSecond);
  if (c.poolHeld) {
    // The removal ran with no IOC for its wait: the wait is owed until one is free.
    const auto* owed = static_cast<const uint32_t*>(image_->Symbol("KX_NvmeRemovalWaitOwed"));
    ASSERT_NE(owed, nullptr);
    EXPECT_NE(*owed, 0u) << "the removal did not run while the pool was held";
    hold.Give();
  }
  // The host then reads from the drive that went (as its file system would): the read fails.
  if (legacyRemoved) {
    std::vector<uint8_t> block(kBlock);
    EXPECT_FALSE(legacy->Read(0, 1, block.data()).ok());
  }
  if (c.pnp) {
    bool removed = false;
    pc.platform().Post(
        [&] { pc.port().RemoveAdapter(pc.AdapterOf(c.removed), true, [&] { removed = true; }); },
        0);
    ASSERT_TRUE(pc.RunUntil([&] { return removed; }, 30 * kSecond));
  }
  pc.RunFor(30 * kSecond);
  EXPECT_FALSE(global->Paused()) << "the global adapter was not resumed";
  ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
  EXPECT_EQ(DiskOf(config, c.removed), nullptr) << "the rescan did not run";
  // Reads and writes are served, not answered with BUSY.
  const std::vector<uint8_t> data = Stamp(77, 8, kBlock, 9);
  const host::ScsiResult w = mirror->Write(77, 8, data.data());
  ASSERT_TRUE(w.ok()) << "SRB status " << int(w.srb_status);
  ref.Write(77, 8, data.data());
  ExpectReadsBack(*mirror, ref, false);
  if (c.globalSpare) {
    const host::MgmtArray& a = config.arrays.front();
    bool onSpare = false;
    for (const host::MgmtArray& array : config.arrays)
      for (const host::MgmtMember& m : array.members)
        onSpare |= DiskOf(config, "nvme0") != nullptr && m.disk_id == DiskOf(config, "nvme0")->id;
    EXPECT_TRUE(onSpare || a.HasTask()) << "the mirror is not rebuilt onto the global spare";
  }
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

// A controller pulled from an idle machine, at 25 points of a second, and then read from: its
// own device timer and the adapter's removal timer both look once a second (the device timer
// is first only in a few tens of milliseconds of it), and whichever sees the controller gone first, the removal ends with the rescan and the units serve reads
// and writes. The pulled drive is the LEGACY unit's (read through the fast path) or a mirror
// member's (read through the core).
TEST_F(NvmeMachine, AControllerPulledFromAnIdleMachineAtAnyPhaseEndsItsRemoval) {
  constexpr uint32_t kPhases = 25;
  ASSERT_NO_FATAL_FAILURE(WriteImages(false));
  for (const char* removed : {"nvme0", "nvme1"}) {
    for (uint32_t phase = 0; phase < kPhases; ++phase) {
      SCOPED_TRACE(testing::Message() << removed << " phase " << phase);
      host::Computer pc(Settings(MachineText(), dir_.path()), image_);
      std::string error;
      ASSERT_TRUE(pc.Boot(&error)) << error;
      std::shared_ptr<host::Unit> mirror = UnitsOfLayouts(pc, layouts_)[0];
      std::shared_ptr<host::Unit> legacy = LegacyUnit(pc);
      ASSERT_NE(mirror, nullptr);
      ASSERT_NE(legacy, nullptr);
      host::MgmtClient client(pc);
      ASSERT_TRUE(client.Open(&error)) << error;
      pc.RunFor(20 * kSecond + phase * kSecond / kPhases);
      pc.Device(removed)->SurpriseRemove();
      pc.RunFor(5 * kSecond);
      // The host then reads from the drive that went, as its file system would.
      std::vector<uint8_t> block(kBlock);
      if (std::string(removed) == "nvme0") {
        EXPECT_FALSE(legacy->Read(0, 1, block.data()).ok());
      } else {
        EXPECT_TRUE(mirror->Read(0, 1, block.data()).ok());
      }
      pc.RunFor(30 * kSecond);
      host::MgmtConfig config;
      ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
      EXPECT_EQ(DiskOf(config, removed), nullptr) << "the rescan did not run";
      EXPECT_FALSE(pc.AdapterOf("sata0")->Paused()) << "the global adapter was not resumed";
      const std::vector<uint8_t> data = Stamp(77, 8, kBlock, phase + 1);
      const host::ScsiResult w = mirror->Write(77, 8, data.data());
      EXPECT_TRUE(w.ok()) << "SRB status " << int(w.srb_status);
      EXPECT_LT(w.busy_retries, 10u) << "the write was held back with BUSY";
      std::vector<uint8_t> back(data.size());
      EXPECT_TRUE(mirror->Read(77, 8, back.data()).ok());
      EXPECT_EQ(back, data);
      for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
      pc.Crash();
    }
  }
}

const RemovalCase kRemovalCases[] = {
    {"LegacyOnAnIdleMachine", "nvme0", false, false},
    {"LegacyOnAnIdleMachineThenThePnpRemoval", "nvme0", false, true},
    {"MirrorMemberOnAnIdleMachine", "nvme1", false, false},
    {"MirrorMemberOnAnIdleMachineThenThePnpRemoval", "nvme1", false, true},
    {"MirrorMemberWithOnlyAGlobalSpare", "nvme1", true, false},
    {"MirrorMemberWithTheCoreIocPoolHeld", "nvme1", false, false, true},
    {"LegacyWithTheCoreIocPoolHeld", "nvme0", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NvmeRemoval, ::testing::ValuesIn(kRemovalCases),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) {
                           return std::string(info.param.name);
                         });

// What the NVMe adapter itself admits (it presents no unit): only path 0, target 0 is its
// own; other paths and targets are refused as not supported.
TEST_F(NvmeMachine, TheNvmeAdapterAdmitsOnlyItsOwnPathAndTarget) {
  ASSERT_NO_FATAL_FAILURE(WriteImages(false));
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  Disks(pc);
  platform::Adapter* adapter = pc.AdapterOf("nvme0");
  auto testUnitReady = [&](host::Address address) {
    host::Request q;
    q.address = address;
    q.cdb = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    std::optional<host::ScsiResult> result;
    q.done = [&](const host::ScsiResult& r) { result = r; };
    pc.port().Submit(adapter, std::move(q));
    EXPECT_TRUE(pc.RunUntil([&] { return result.has_value(); }, 30 * kSecond));
    return result.value_or(host::ScsiResult{});
  };
  const struct {
    host::Address address;
    uint8_t status;
  } cases[] = {
      {{0, 0, 0}, SRB_STATUS_SUCCESS},
      {{1, 0, 0}, SRB_STATUS_INVALID_REQUEST},
      {{0, 1, 0}, SRB_STATUS_INVALID_REQUEST},
      {{0, 0, 1}, SRB_STATUS_INVALID_LUN},  // a running controller leaves the LUN to the adapter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.address.path) << "/" << int(c.address.target) << "/"
                                    << int(c.address.lun));
    const host::ScsiResult r = testUnitReady(c.address);
    EXPECT_EQ(SRB_STATUS(r.srb_status), c.status);
    EXPECT_EQ(r.busy_retries, 0u);
  }

  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

// Windows asks an NVMe adapter for its capabilities: it is removable, a surprise removal is
// fine as the port had it, and it claims nothing else (the flag bits of the capabilities'
// 32-bit word after the version, by their documented positions).
TEST_F(NvmeMachine, TheNvmeAdapterIsRemovableAndKeepsSurpriseRemovalOk) {
  ASSERT_NO_FATAL_FAILURE(WriteImages(false));
  host::Computer pc(Settings(MachineText(), dir_.path()), image_);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  Disks(pc);
  constexpr uint32_t kRemovable = 1u << 4, kSurpriseRemovalOk = 1u << 8;
  for (const uint32_t given : {0x3FFu, kSurpriseRemovalOk, 0u}) {
    SCOPED_TRACE(given);
    uint8_t caps[8];
    std::memset(caps, 0xEE, 4);
    std::memcpy(caps + 4, &given, 4);
    host::Request q;
    q.function = SRB_FUNCTION_PNP;
    q.pnp_action = StorQueryCapabilities;
    q.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    q.data = caps;
    q.length = sizeof(caps);
    q.flags = SRB_FLAGS_DATA_IN;
    std::atomic<int> status{-1};
    q.done = [&](const host::ScsiResult& r) { status = r.srb_status; };
    pc.port().Submit(pc.AdapterOf("nvme0"), std::move(q));
    ASSERT_TRUE(pc.RunUntil([&] { return status.load() >= 0; }, 10 * kSecond));
    EXPECT_EQ(SRB_STATUS(status.load()), SRB_STATUS_SUCCESS);
    EXPECT_EQ(caps[0] | caps[1] << 8, 0) << "version";
    uint32_t flags = 0;
    std::memcpy(&flags, caps + 4, 4);
    EXPECT_EQ(flags & 0x3FF, kRemovable | (given & kSurpriseRemovalOk));
  }
  pc.Crash();
}

}  // namespace
}  // namespace kxsys
