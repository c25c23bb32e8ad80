// Host I/O around NVMe events that pause the global adapter: a member that fails under I/O and a
// controller that arrives while the machine runs. Each may stop the adapter for a moment; a
// write to another unit must still complete in milliseconds of the machine's clock, never wait
// for the 30 s a pause lasts when nothing resumes it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "array_writer.h"
#include "host/mgmt_client.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kMillisecond = 1000ull * 1000;
constexpr platform::Nanoseconds kSecond = 1000 * kMillisecond;

class AdapterPause : public ::testing::Test {
 protected:
  // A SATA mirror and an NVMe mirror, both units of the global adapter; and a third NVMe
  // controller, with a drive the driver has never seen, held back to be plugged in later.
  void Boot() {
    const std::string text =
        "controller sata0 ahci ports=2\n"
        "drive sata0 port=0 image=d0.img size=1G\n"
        "drive sata0 port=1 image=d1.img size=1G\n"
        "controller nvme0 nvme\n"
        "drive nvme0 image=n0.img size=1G\n"
        "controller nvme1 nvme serial=KXFAILING1\n"
        "drive nvme1 image=n1.img size=1G\n"
        "controller nvme2 nvme\n"
        "drive nvme2 image=n2.img size=512M\n"
        "hot_add nvme2\n"
        "nv_dir nv\n";
    std::vector<ImageDisk> disks;
    for (const char* name : {"d0", "d1", "n0", "n1"})
      disks.push_back({dir_.path() + "/" + name + ".img", 512u, 1ull << 30});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks,
                                 {{Level::Raid1, {0, 1}, 0x20000}, {Level::Raid1, {2, 3}, 0x28000}},
                                 &layouts_, &error))
        << error;
    pc_ = std::make_unique<host::Computer>(Settings(text, dir_.path()), image_);
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(*pc_, layouts_);
    sata_ = units[0];
    nvme_ = units[1];
    ASSERT_NE(sata_, nullptr);
    ASSERT_NE(nvme_, nullptr);
  }

  // Every command of the second NVMe drive fails from now on, without a retry, under writes
  // to the NVMe mirror, which the other copy takes.
  void FailNvmeMember() {
    auto failing = std::static_pointer_cast<sim::NvmeController>(pc_->Device("nvme1"));
    failing->io_faults().AddCommand({failing->io_faults().Seen() + 1, sim::FaultAction::kFail,
                                     sim::NvmeStatus(0, 0x06, true), true});
    for (uint32_t i = 0; i < 4; ++i) {
      std::vector<uint8_t> data = Stamp(2000 + i * 64, 16, 512, 2);
      host::ScsiResult r = nvme_->Write(2000 + i * 64, 16, data.data());
      ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
      nvmeRef_.Write(2000 + i * 64, 16, data.data());
    }
  }

  // Machine time taken by one 8-block write to the SATA mirror.
  platform::Nanoseconds TimedSataWrite(uint64_t lba, uint32_t round) {
    std::vector<uint8_t> data = Stamp(lba, 8, 512, round);
    const platform::Nanoseconds start = pc_->platform().Now();
    host::ScsiResult r = sata_->Write(lba, 8, data.data());
    const platform::Nanoseconds took = pc_->platform().Now() - start;
    EXPECT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
    if (r.ok()) sataRef_.Write(lba, 8, data.data());
    return took;
  }

  // Pauses of the global adapter the trace records from entry `from` on.
  size_t GlobalPausesSince(size_t from) {
    std::vector<std::string> trace = pc_->platform().Trace();
    size_t n = 0;
    for (size_t i = from; i < trace.size(); ++i)
      n += trace[i].find("pause adapter 0 ") != std::string::npos ? 1 : 0;
    return n;
  }

  void ExpectDataAndEnd() {
    ExpectReadsBack(*sata_, sataRef_, true);
    ExpectReadsBack(*nvme_, nvmeRef_, false);
    for (const platform::Fault& f : pc_->platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
    pc_->Crash();
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  std::unique_ptr<host::Computer> pc_;
  std::shared_ptr<host::Unit> sata_, nvme_;
  Reference sataRef_{512}, nvmeRef_{512};
};

// An NVMe mirror loses a member under writes; the failure is committed to the disks. The writes
// around it, and one to the SATA mirror right after, go through in milliseconds; afterwards the
// adapter is running, not left to a pause's expiry.
TEST_F(AdapterPause, AFailedNvmeMemberDoesNotHoldTheOtherUnits) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const platform::Nanoseconds before = TimedSataWrite(100, 1);
  const size_t mark = pc_->platform().Trace().size();
  const platform::Nanoseconds failed = pc_->platform().Now();
  ASSERT_NO_FATAL_FAILURE(FailNvmeMember());
  EXPECT_LT(TimedSataWrite(200, 3), 100 * kMillisecond)
      << "before the failure a write took " << before << " ns";
  EXPECT_LT(pc_->platform().Now() - failed, 500 * kMillisecond)
      << "the writes during and after the failure waited";
  EXPECT_EQ(GlobalPausesSince(mark), 1u) << "the failure pauses the adapter while it commits";

  host::MgmtClient client(*pc_);
  std::string error;
  ASSERT_TRUE(client.Open(&error)) << error;
  host::MgmtConfig config;
  ASSERT_TRUE(client.ReadConfig(&config, &error)) << error;
  const host::MgmtArray* mirror = config.FindArray(layouts_[1].id);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->StateName(), "degraded");
  // The member-failed event names the drive that failed by its controller and port.
  const host::MgmtDisk* failed_disk = nullptr;
  std::set<std::pair<uint32_t, uint32_t>> places;
  for (const host::MgmtDisk& d : config.disks) {
    places.insert({d.controller, d.port});
    if (d.serial.find("KXFAILING1") != std::string::npos) failed_disk = &d;
  }
  ASSERT_NE(failed_disk, nullptr);
  EXPECT_EQ(places.size(), config.disks.size()) << "each disk has a place of its own";
  std::vector<host::MgmtEvent> events;
  std::vector<std::pair<uint32_t, uint32_t>> failures;
  for (uint32_t at = 1, page = 0; page < 100; ++page) {  // 1: from the oldest kept
    uint32_t next = at;
    ASSERT_TRUE(client.ReadEvents(at, &events, &next, &error)) << error;
    for (const host::MgmtEvent& e : events)
      if (e.code == 1013) failures.push_back({e.arguments[0], e.arguments[1]});
    if (events.empty() || next == at) break;
    at = next;
  }
  EXPECT_EQ(
      failures,
      (std::vector<std::pair<uint32_t, uint32_t>>{{failed_disk->controller, failed_disk->port}}));

  pc_->RunFor(2 * kSecond);
  EXPECT_FALSE(pc_->AdapterOf("sata0")->Paused());
  EXPECT_LT(TimedSataWrite(300, 4), 100 * kMillisecond);
  ExpectDataAndEnd();
}

// The platform refuses every pause: the failure tries six times, 500 us apart, and goes on
// without one (a seventh try would take the pause these refusals leave to it).
TEST_F(AdapterPause, ARefusedPauseIsTriedSixTimes) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const size_t mark = pc_->platform().Trace().size();
  pc_->platform().FailPauses(6);
  ASSERT_NO_FATAL_FAILURE(FailNvmeMember());
  EXPECT_EQ(GlobalPausesSince(mark), 0u);
  EXPECT_LT(TimedSataWrite(200, 3), 100 * kMillisecond);
  pc_->RunFor(2 * kSecond);
  EXPECT_FALSE(pc_->AdapterOf("sata0")->Paused());
  ExpectDataAndEnd();
}

// A controller plugged in while the machine runs, with a write to the SATA mirror sent at once:
// the driver holds host I/O while it takes the controller in, then presents its drive and lets
// the adapter run again. The write completes, and a later member failure's pause is ended by
// its commit as on a machine that never saw a hot add (no held pause is left behind to make
// every later resume wait out 30 s).
TEST_F(AdapterPause, AHotAddedNvmeControllerLeavesNoPauseBehind) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const size_t before = Disks(*pc_).size();
  std::string error;
  ASSERT_TRUE(pc_->HotAdd("nvme2", &error)) << error;
  std::vector<uint8_t> data = Stamp(500, 8, 512, 5);
  std::atomic<int> done{-1};
  sata_->Submit(
      Write10(500, 8, 512, data.data(), [&](const host::ScsiResult& r) { done = r.srb_status; }));
  ASSERT_TRUE(pc_->RunUntil([&] { return done.load() >= 0; }, 120 * kSecond));
  ASSERT_EQ(SRB_STATUS(done.load()), SRB_STATUS_SUCCESS);
  sataRef_.Write(500, 8, data.data());
  ASSERT_TRUE(pc_->RunUntil([&] { return Disks(*pc_).size() == before + 1; }, 120 * kSecond))
      << "the new controller's drive is not presented";
  pc_->RunFor(5 * kSecond);
  EXPECT_FALSE(pc_->AdapterOf("sata0")->Paused());

  const platform::Nanoseconds failed = pc_->platform().Now();
  ASSERT_NO_FATAL_FAILURE(FailNvmeMember());
  EXPECT_LT(TimedSataWrite(200, 3), 100 * kMillisecond);
  EXPECT_LT(pc_->platform().Now() - failed, 500 * kMillisecond)
      << "the writes during and after the failure waited";
  pc_->RunFor(2 * kSecond);
  EXPECT_FALSE(pc_->AdapterOf("sata0")->Paused());
  ExpectDataAndEnd();
}

}  // namespace
}  // namespace kxsys
