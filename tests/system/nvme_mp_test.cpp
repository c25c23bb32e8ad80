// The NVMe fast path through the miniport on several processors at once: real threads, one
// per simulated processor, HwBuildIo called concurrently, completions on the processors the
// controllers' messages reach. Several issuers write and read their own regions of an NVMe
// RAID0 and an NVMe RAID1 at the same time; every read matches a flat reference copy, and
// after an orderly shutdown a fresh boot reads all of it back.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "sim/bytes.h"
#include "sim/nvme_controller.h"

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "kx_logical_device.h"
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
  auto image = kxtest::OpenDriverImage();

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
    ExpectReadsBack(*units[t % 2], refs[t], false);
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
  auto image = kxtest::OpenDriverImage();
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

// A mirror member's controller stops completing a command while issuers on several
// processors write to both arrays: the recovery (its DPC, the delayed re-send through the
// core's timer list) runs beside their I/O. Every write succeeds, every read matches, the
// controller was reset once and the mirror stays normal.
TEST(NvmeMultiProcessor, AControllerResetBesideIoOnOtherProcessorsLosesNothing) {
  ScratchDir dir;
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteMachineImages(dir, &layouts, &error)) << error;
  auto image = std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  host::Computer pc(Settings(MachineText(true), dir.path()), image);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  pc.RunFor(20000000000ull);
  std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts);
  ASSERT_NE(units[0], nullptr);
  ASSERT_NE(units[1], nullptr);
  auto hung = std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme2"));
  ASSERT_NE(hung, nullptr);
  const uint64_t resets = hung->ControllerResets();
  hung->io_faults().AddCommand({hung->io_faults().Seen() + 4, sim::FaultAction::kHang, 0, false});

  constexpr int kIssuers = 4;
  constexpr uint64_t kRegion = 0x4000;
  std::vector<Reference> refs(kIssuers, Reference(512));
  std::atomic<int> failures{0};
  std::vector<std::thread> issuers;
  for (int t = 0; t < kIssuers; ++t) {
    issuers.emplace_back([&, t] {
      host::Unit& unit = *units[t % 2];
      const uint64_t base = 0x1000 + (t / 2) * kRegion;
      std::mt19937_64 rng(300 + t);
      for (int round = 0; round < 30 && failures.load() == 0; ++round) {
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % 64);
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
      }
    });
  }
  for (auto& t : issuers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The hung command is long enough in: the reset and the re-send are over.
  pc.RunFor(20000000000ull);
  EXPECT_EQ(hung->ControllerResets(), resets + 1);
  for (int t = 0; t < kIssuers; ++t) {
    SCOPED_TRACE(t);
    ExpectReadsBack(*units[t % 2], refs[t], false);
  }
  host::MgmtClient client(pc);
  host::MgmtConfig config;
  ASSERT_TRUE(client.Open(&error) && client.ReadConfig(&config, &error)) << error;
  const host::MgmtArray* mirror = config.FindArray(layouts[1].id);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->StateName(), "normal");
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  EXPECT_TRUE(pc.Shutdown());
}

// The same hang, with the reset asked for by a submission on processor 2: the recovery DPC runs
// there, while processor 0's housekeeping goes on expiring and re-arming the core's delayed
// blocks (the data-rate tick, every 100 ms) in the timer list that the recovery's delayed
// re-send goes into. Writes go to the mirror from processor 2 every 20 ms, so that one of them
// finds the hung command past its age limit before the once-a-second check on processor 0
// does. Every write succeeds and reads back, and the mirror stays normal.
TEST(NvmeMultiProcessor, AResetAskedForOnAnotherProcessorBesideTheCoreTimerLosesNothing) {
  constexpr platform::Nanoseconds kMs = 1000ull * 1000;
  ScratchDir dir;
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteMachineImages(dir, &layouts, &error)) << error;
  auto image = kxtest::OpenDriverImage();
  host::Computer pc(Settings(MachineText(true), dir.path()), image);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  pc.RunFor(20000 * kMs);
  std::shared_ptr<host::Unit> mirror = UnitsOfLayouts(pc, layouts)[1];
  ASSERT_NE(mirror, nullptr);
  auto hung = std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme2"));
  ASSERT_NE(hung, nullptr);
  // The stretch is marked in the mirror's dirty-region bitmap first: the write that hangs is
  // then a host write, not the bitmap image that every later write would wait for.
  const std::vector<uint8_t> first = Stamp(0x1000, 1, 512, 0);
  ASSERT_TRUE(mirror->Write(0x1000, 1, first.data()).ok());
  const uint64_t resets = hung->ControllerResets();
  hung->io_faults().AddCommand({hung->io_faults().Seen() + 2, sim::FaultAction::kHang, 0, false});

  struct Write {
    uint64_t lba;
    uint32_t count;
    std::vector<uint8_t> data;
    std::atomic<bool> done{false};
    host::ScsiResult result;
  };
  std::deque<Write> writes;
  std::mt19937_64 rng(700);
  const platform::Nanoseconds deadline = pc.platform().Now() + 40000 * kMs;
  platform::Nanoseconds resetAt = 0;
  while (pc.platform().Now() < deadline) {
    if (resetAt == 0 && hung->ControllerResets() > resets) resetAt = pc.platform().Now();
    if (resetAt != 0 && pc.platform().Now() > resetAt + 12000 * kMs) break;
    Write& w = writes.emplace_back();
    w.count = 1 + static_cast<uint32_t>(rng() % 32);
    w.lba = 0x1000 + 64 * (writes.size() - 1);
    w.data = Stamp(w.lba, w.count, 512, static_cast<uint32_t>(writes.size()));
    host::Request request =
        Write10(w.lba, w.count, 512, w.data.data(), [&w](const host::ScsiResult& r) {
          w.result = r;
          w.done.store(true);
        });
    request.processor = 2;
    mirror->Submit(std::move(request));
    pc.RunFor(20 * kMs);
  }
  ASSERT_NE(resetAt, 0u) << "the controller was never reset";
  EXPECT_TRUE(pc.RunUntil(
      [&] {
        return std::all_of(writes.begin(), writes.end(),
                           [](const Write& w) { return w.done.load(); });
      },
      30000 * kMs));
  EXPECT_EQ(hung->ControllerResets(), resets + 1);
  // The reset was asked for by a submission, not by the timer's check of the command ages.
  bool fromSubmission = false, fromTimer = false;
  for (const platform::LogLine& line : pc.platform().Log()) {
    fromSubmission = fromSubmission || line.text.find("NVMeResetController: trace 3") == 0;
    fromTimer = fromTimer || line.text.find("NVMeResetController: trace 6") == 0;
  }
  EXPECT_TRUE(fromSubmission && !fromTimer);
  Reference ref(512);
  for (const Write& w : writes) {
    if (!w.done.load()) continue;
    EXPECT_TRUE(w.result.ok()) << "write " << w.lba << "+" << w.count << ": "
                               << int(w.result.srb_status);
    ref.Write(w.lba, w.count, w.data.data());
  }
  ExpectReadsBack(*mirror, ref, false);
  host::MgmtClient client(pc);
  host::MgmtConfig config;
  ASSERT_TRUE(client.Open(&error) && client.ReadConfig(&config, &error)) << error;
  const host::MgmtArray* array = config.FindArray(layouts[1].id);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->StateName(), "normal");
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  EXPECT_TRUE(pc.Shutdown());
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

// Eight processors write at once into the same fresh stretches of an NVMe RAID10 (and of a
// RAID5: parity writes take the stripe machines), stretch after stretch: every write marks the
// dirty-region bitmap first, and its data may reach no member before the bitmap image that
// holds its mark has been written. The order is the controllers' own: every command they fetch
// and every write they execute goes into one log, and a data write fetched while the last
// image written lacks its stretch's bits fails the test. Every write reads back, and the image
// ends up holding exactly the stretches written.
struct MarkOrderCase {
  const char* name;
  Level level;
  uint32_t members;
  uint32_t spans;
};

void ExpectMarksOnDiskBeforeData(const MarkOrderCase& c) {
  constexpr uint64_t kStretch = 1ull << 21;  // what one write marks: 1 GiB of 512-byte sectors
  constexpr uint32_t kStretches = 6;
  constexpr int kProcessors = 8;
  ScratchDir dir;
  std::vector<ImageDisk> disks = {{dir.path() + "/d0.img", 512u, 64ull << 20}};
  std::vector<uint32_t> members;
  for (uint32_t i = 0; i < c.members; ++i) {
    disks.push_back({dir.path() + "/n" + std::to_string(i) + ".img", 512u, 5ull << 30});
    members.push_back(i + 1);
  }
  const uint64_t dataMembers = c.level == Level::Raid5 ? c.members - 1 : c.spans;
  const uint64_t capacity = kStretches * kStretch;
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(
      WriteArrayImages(disks, {{c.level, members, capacity / dataMembers}}, &layouts, &error))
      << error;
  const ArrayLayout layout = layouts[0];
  ASSERT_EQ(layout.capacity, capacity);
  std::string text =
      "processors 8\nmultiprocessor on\n"
      "controller sata0 ahci ports=1\ndrive sata0 port=0 image=d0.img size=64M\n";
  for (uint32_t i = 0; i < c.members; ++i)
    text += "controller nvme" + std::to_string(i) + " nvme latency=20000\n" + "drive nvme" +
            std::to_string(i) + " image=n" + std::to_string(i) + ".img size=5G\n";
  text += "nv_dir nv\n";

  // The array sectors a member write covers, from the routing rules (64 KB units).
  auto arrayStretches = [&](uint32_t member, uint64_t slba, uint64_t blocks) {
    std::set<uint64_t> stretches;
    for (uint64_t x = slba - layout.data_start; x < slba - layout.data_start + blocks; ++x) {
      const uint64_t unit = x / 128;
      uint64_t lba;
      if (c.level == Level::Raid5) {
        const uint32_t parity = static_cast<uint32_t>(unit % c.members);
        if (member == parity) {
          // Parity of the row: it stands for every data unit of the row.
          lba = unit * (c.members - 1) * 128;
        } else {
          const uint32_t d = member < parity ? member : member - 1;
          lba = (unit * (c.members - 1) + d) * 128 + x % 128;
        }
      } else {
        const uint32_t span = member / (c.members / c.spans);
        lba = (unit * c.spans + span) * 128 + x % 128;
      }
      stretches.insert(lba / kStretch);
    }
    return stretches;
  };

  std::mutex logLock;
  std::vector<uint8_t> image;  // the last bitmap image the first member executed
  uint64_t regionSectors = 0;
  std::vector<std::string> violations;
  uint64_t dataWrites = 0, imageWrites = 0;
  const uint64_t bitmapLba = layout.extent_start + 128;
  auto marked = [&](uint64_t stretch) {
    if (image.empty() || regionSectors == 0) return false;
    const uint64_t end = std::min(capacity, (stretch + 1) * kStretch);
    for (uint64_t r = stretch * kStretch / regionSectors; r * regionSectors < end; ++r)
      if (((image[r / 8] >> (r % 8)) & 1) == 0) return false;
    return true;
  };
  auto driver = kxtest::OpenDriverImage();
  host::Computer pc(Settings(text, dir.path()), driver);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::shared_ptr<host::Unit> unit = UnitsOfLayouts(pc, layouts)[0];
  ASSERT_NE(unit, nullptr);
  for (uint32_t m = 0; m < c.members; ++m) {
    auto nvme =
        std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme" + std::to_string(m)));
    ASSERT_NE(nvme, nullptr);
    nvme->SetCommandObserver([&, m](const sim::NvmeObservedCommand& seen) {
      if (seen.opcode != 0x01) return;
      std::lock_guard<std::mutex> guard(logLock);
      if (m == 0 && seen.slba == bitmapLba) {
        if (seen.executed) {
          image.assign(seen.data, seen.data + 512);
          imageWrites += 1;
        }
        return;
      }
      if (seen.executed || seen.slba < layout.data_start || regionSectors == 0) return;
      dataWrites += 1;
      for (uint64_t stretch : arrayStretches(m, seen.slba, seen.blocks))
        if (!marked(stretch) && violations.size() < 10)
          violations.push_back("member " + std::to_string(m) + " write " +
                               std::to_string(seen.slba) + "+" + std::to_string(seen.blocks) +
                               " before stretch " + std::to_string(stretch) + " was marked");
    });
  }
  {
    auto** table = static_cast<KX_CORE_LOGICAL_DEVICE**>(driver->Symbol("KX_LogicalDevices"));
    ASSERT_NE(table, nullptr);
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h)
      if (table[h] != nullptr && table[h]->Id.DeviceID == layout.id) {
        std::lock_guard<std::mutex> guard(logLock);
        regionSectors = table[h]->BitmapRegionSectors;
      }
    ASSERT_NE(regionSectors, 0u);
  }

  std::vector<Reference> refs(kProcessors, Reference(512));
  std::barrier stretchDone(kProcessors);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kProcessors; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937_64 rng(500 + t);
      const uint64_t share = kStretch / kProcessors;
      for (uint32_t s = 0; s < kStretches; ++s) {
        for (int w = 0; w < 3 && failures.load() == 0; ++w) {
          const uint32_t count = 1 + static_cast<uint32_t>(rng() % 200);
          const uint64_t lba = s * kStretch + t * share + rng() % (share - count);
          std::vector<uint8_t> data = Stamp(lba, count, 512, s);
          if (!unit->Write(lba, count, data.data()).ok()) {
            ADD_FAILURE() << "write " << lba << "+" << count;
            ++failures;
          }
          refs[t].Write(lba, count, data.data());
        }
        stretchDone.arrive_and_wait();
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < kProcessors; ++t) ExpectReadsBack(*unit, refs[t], false);
  {
    std::lock_guard<std::mutex> guard(logLock);
    EXPECT_GT(dataWrites, 0u);
    EXPECT_GE(imageWrites, 1u);
    // Marks are shared: at most one image a processor a stretch, and one more a stretch for an
    // image the housekeeping writes between them (a slow build's timers run more often).
    EXPECT_LE(imageWrites, uint64_t{kStretches} * (kProcessors + 1));
    for (const std::string& v : violations) ADD_FAILURE() << v;
    for (uint32_t s = 0; s < kStretches; ++s) EXPECT_TRUE(marked(s)) << "stretch " << s;
  }
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

TEST(NvmeMultiProcessor, NoWriteReachesAMemberBeforeItsMarkIsOnDisk) {
  for (const MarkOrderCase& c :
       {MarkOrderCase{"RAID10", Level::Raid10, 4, 2}, MarkOrderCase{"RAID5", Level::Raid5, 3, 1}}) {
    SCOPED_TRACE(c.name);
    ExpectMarksOnDiskBeforeData(c);
  }
}

}  // namespace
}  // namespace kxsys
