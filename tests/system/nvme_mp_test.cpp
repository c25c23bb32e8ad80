// The NVMe fast path through the miniport on several processors at once: real threads, one
// per simulated processor, HwBuildIo called concurrently, completions on the processors the
// controllers' messages reach. Several issuers write and read their own regions of an NVMe
// RAID0 and an NVMe RAID1 at the same time; every read matches a flat reference copy, and
// after an orderly shutdown a fresh boot reads all of it back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/bytes.h"
#include "sim/nvme_controller.h"

#include "array_writer.h"
#include "host/mgmt_client.h"
#include "system_rig.h"

namespace kxsys {
namespace {

std::string MachineText(bool multiprocessor, const std::string& head = "") {
  std::string text = multiprocessor ? "processors 4\nmultiprocessor on\n" : head;
  text += "controller sata0 ahci ports=1\ndrive sata0 port=0 image=d0.img size=64M\n";
  for (int i = 0; i < 4; ++i)
    text += "controller nvme" + std::to_string(i) + " nvme\ndrive nvme" + std::to_string(i) +
            " image=n" + std::to_string(i) + ".img size=1G\n";
  return text + "nv_dir nv\n";
}

// The images of MachineText's drives in dir, with a RAID 0 array over the first two NVMe
// drives and a RAID 1 array over the other two.
bool WriteMachineImages(const ScratchDir& dir, std::vector<ArrayLayout>* layouts,
                        std::string* error) {
  std::vector<ImageDisk> disks = {{dir.path() + "/d0.img", 512u, 64ull << 20}};
  for (int i = 0; i < 4; ++i)
    disks.push_back({dir.path() + "/n" + std::to_string(i) + ".img", 512u, 1ull << 30});
  // The mirror comes from a host that went down with writes in flight all over it: the boot
  // checks it from end to end.
  const std::vector<ImageArray> arrays = {
      {Level::Raid0, {1, 2}, 0x40000},
      {.level = Level::Raid1, .disks = {3, 4}, .member_sectors = 0x48000, .dirty_bitmap = true}};
  return WriteArrayImages(disks, arrays, layouts, error);
}

// Six issuers on three processors write and read back their own regions of an NVMe RAID0 and
// an NVMe RAID1; a fresh boot on one processor then reads everything back. With
// after_boot_tasks the issuers start once the boot's Check Bitmap on the mirror has ended.
void ConcurrentIssuers(bool after_boot_tasks) {
  ScratchDir dir;
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteMachineImages(dir, &layouts, &error)) << error;
  auto image = std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);

  constexpr int kIssuers = 6;
  constexpr uint64_t kRegion = 0x8000;  // sectors of each issuer's own region
  std::vector<Reference> refs(kIssuers, Reference(512));
  {
    host::Computer pc(Settings(MachineText(true), dir.path()), image);
    ASSERT_TRUE(pc.Boot(&error)) << error;
    if (after_boot_tasks) pc.RunFor(20000000000ull);
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
    ASSERT_NE(units[0], nullptr);
    ASSERT_NE(units[1], nullptr);
    if (!after_boot_tasks) {
      host::MgmtClient client(pc);
      host::MgmtConfig config;
      ASSERT_TRUE(client.Open(&error) && client.ReadConfig(&config, &error)) << error;
      const host::MgmtArray* mirror = config.FindArray(layouts[1].id);
      ASSERT_NE(mirror, nullptr);
      ASSERT_TRUE(mirror->HasTask()) << "the mirror's boot task ended before the issuers began";
    }
    std::vector<std::thread> issuers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kIssuers; ++t) {
      issuers.emplace_back([&, t] {
        host::Unit& unit = *units[t % 2];
        const uint64_t base = 0x1000 + (t / 2) * kRegion;
        std::mt19937_64 rng(100 + t);
        for (int round = 0; round < 40 && failures.load() == 0; ++round) {
          const uint32_t count = 1 + static_cast<uint32_t>(rng() % (round % 5 == 0 ? 300 : 40));
          const uint64_t lba = base + rng() % (kRegion - count);
          std::vector<uint8_t> data = Stamp(lba, count, 512, static_cast<uint32_t>(round));
          host::ScsiResult w = unit.Write(lba, count, data.data());
          if (!w.ok()) {
            ADD_FAILURE() << "issuer " << t << " write " << lba << "+" << count << ": "
                          << int(w.srb_status);
            ++failures;
            return;
          }
          refs[t].Write(lba, count, data.data());
          // Read back a stretch around it, written earlier or not.
          const uint32_t span = std::min<uint32_t>(count + 16, 256);
          const uint64_t from = std::max<uint64_t>(base, lba > 8 ? lba - 8 : 0);
          std::vector<uint8_t> got(static_cast<size_t>(span) * 512);
          host::ScsiResult r = unit.Read(from, span, got.data());
          if (!r.ok() || refs[t].FirstMismatch(from, span, got) != -1) {
            ADD_FAILURE() << "issuer " << t << " read " << from << "+" << span << ": "
                          << int(r.srb_status) << " mismatch at "
                          << refs[t].FirstMismatch(from, span, got);
            ++failures;
            return;
          }
        }
      });
    }
    for (auto& t : issuers) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
    EXPECT_TRUE(pc.Shutdown());
  }

  // A fresh boot on one processor reads every issuer's data back.
  host::Computer pc(Settings(MachineText(false), dir.path()), image);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  for (int t = 0; t < kIssuers; ++t) {
    SCOPED_TRACE(t);
    ASSERT_NE(units[t % 2], nullptr);
    std::vector<uint64_t> lbas;
    for (const auto& [lba, bytes] : refs[t].sectors()) lbas.push_back(lba);
    for (size_t i = 0; i < lbas.size();) {
      size_t j = i + 1;
      while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 256) ++j;
      const uint32_t count = static_cast<uint32_t>(j - i);
      std::vector<uint8_t> got(static_cast<size_t>(count) * 512);
      ASSERT_TRUE(units[t % 2]->Read(lbas[i], count, got.data()).ok());
      ASSERT_EQ(refs[t].FirstMismatch(lbas[i], count, got), -1) << "read " << lbas[i];
      i = j;
    }
  }
  EXPECT_TRUE(pc.Shutdown());
}

// Deterministic mode on four processors that take turns in the machine's seed: requests issued
// on every processor reach the NVMe driver's queue of that processor, not only processor 0's,
// the data matches the reference, and the same seed replays the same run (that other seeds
// take other turns is the platform's own test).
struct TurnsRun {
  std::vector<std::string> trace;
  std::vector<std::vector<uint64_t>> fetched;  // per controller, I/O queues 1..4
};

TurnsRun RunOnTurns(uint64_t seed) {
  TurnsRun run;
  ScratchDir dir;
  std::vector<ArrayLayout> layouts;
  std::string error;
  EXPECT_TRUE(WriteMachineImages(dir, &layouts, &error)) << error;
  auto image = std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  host::Computer pc(
      Settings(MachineText(false, "processors 4\nseed " + std::to_string(seed) + "\n"), dir.path()),
      image);
  EXPECT_TRUE(pc.Boot(&error)) << error;
  EXPECT_TRUE(pc.platform().multiprocessor()) << "the miniport is told of the four that run";
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  if (units[0] == nullptr || units[1] == nullptr) {
    ADD_FAILURE() << "the arrays were not found";
    return run;
  }
  constexpr int kRequests = 32;
  // Round 0, request i: unit i % 2, processor (i / 2) % 4, and a stripe unit of the RAID0 on
  // member (i / 8) % 2, so that each processor sends to every member. Round 1: processor i % 4,
  // where the processors' DPCs meet on the same queues' spin flags.
  const uint64_t unit_sectors = layouts[0].stripe_sectors != 0 ? layouts[0].stripe_sectors : 128;
  auto lba_of = [&](int round, int i) -> uint64_t {
    if (round == 0) return 0x2000 + unit_sectors * static_cast<uint64_t>(8 * (i % 8) + i / 8);
    return 0x20000 + 0x100 * static_cast<uint64_t>(i / 2);
  };
  std::vector<Reference> refs(2, Reference(512));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<uint8_t>> written(kRequests), read(kRequests);
    int done = 0, failed = 0;
    auto issue = [&](bool write) {
      for (int i = 0; i < kRequests; ++i) {
        const uint32_t count = 8 + 8 * (i % 5);
        const uint64_t lba = lba_of(round, i);
        host::Request r;
        r.cdb.assign(10, 0);
        r.cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
        sim::PutBe32(&r.cdb[2], static_cast<uint32_t>(lba));
        sim::PutBe16(&r.cdb[7], static_cast<uint16_t>(count));
        if (write) {
          written[i] = Stamp(lba, count, 512, static_cast<uint32_t>(seed));
          refs[i % 2].Write(lba, count, written[i].data());
        } else {
          read[i].assign(static_cast<size_t>(count) * 512, 0);
        }
        r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        r.data = write ? written[i].data() : read[i].data();
        r.length = count * 512;
        r.processor = round == 0 ? (i / 2) % 4 : i % 4;
        r.done = [&](const host::ScsiResult& result) {
          ++done;
          failed += !result.ok();
        };
        units[i % 2]->Submit(std::move(r));
      }
    };
    issue(true);
    EXPECT_TRUE(pc.RunUntil([&] { return done == kRequests; }, 10 * 1'000'000'000ull));
    issue(false);
    EXPECT_TRUE(pc.RunUntil([&] { return done == 2 * kRequests; }, 10 * 1'000'000'000ull));
    EXPECT_EQ(failed, 0);
    for (int i = 0; i < kRequests; ++i) {
      const uint64_t lba = lba_of(round, i);
      EXPECT_EQ(
          refs[i % 2].FirstMismatch(lba, static_cast<uint32_t>(read[i].size() / 512), read[i]), -1)
          << "request " << i;
    }
  }
  for (int c = 0; c < 4; ++c) {
    auto nvme =
        std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme" + std::to_string(c)));
    EXPECT_NE(nvme, nullptr);
    std::vector<uint64_t> queues;
    for (uint16_t q = 1; q <= 4 && nvme != nullptr; ++q) queues.push_back(nvme->CommandsFetched(q));
    run.fetched.push_back(queues);
  }
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  run.trace = pc.platform().Trace();
  EXPECT_TRUE(pc.Shutdown());
  return run;
}

TEST(NvmeMultiProcessor, ConcurrentIssuersOnSeveralUnitsReadWhatTheyWrote) {
  ConcurrentIssuers(true);
}

// Host I/O on the NVMe mirror while the boot's Check Bitmap drains its regions: the array's
// requests go through the serialised path then, whose member transfers use the host's buffers
// directly and whose completions arrive on every processor.
TEST(NvmeMultiProcessor, ConcurrentIssuersBesideTheBootTasksReadWhatTheyWrote) {
  ConcurrentIssuers(false);
}

TEST(NvmeMultiProcessor, ProcessorsThatTakeTurnsEachUseTheirOwnQueue) {
  TurnsRun first = RunOnTurns(5);
  ASSERT_EQ(first.fetched.size(), 4u);
  for (size_t c = 0; c < first.fetched.size(); ++c) {
    ASSERT_EQ(first.fetched[c].size(), 4u);
    for (size_t q = 0; q < 4; ++q)
      EXPECT_GT(first.fetched[c][q], 0u) << "controller " << c << ", queue of processor " << q;
  }
  TurnsRun again = RunOnTurns(5);
  EXPECT_EQ(first.fetched, again.fetched);
  EXPECT_TRUE(first.trace == again.trace) << "the same seed replays the same run";
}

}  // namespace
}  // namespace kxsys
