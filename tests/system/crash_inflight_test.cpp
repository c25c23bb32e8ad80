// Power failures with many requests outstanding. Every kind of array (RAID0, RAID1, RAID10,
// RAID5, RAID50, volume), with write-back caching on or off, on AHCI disks or NVMe namespaces,
// of 512- or 4096-byte sectors, on a machine whose memory is battery-backed or not, is kept busy
// with a queue of overlapping random writes, reads and flushes; the power fails at a seeded
// random moment, the machine boots again over the same disks and NV files, and crashes again
// (the second time straight after the boot, while the replay, the restored cache lines or the
// boot's check may still be at work). Some runs fail a member of every redundant array under
// the load, or give members medium errors, and some turn the AHCI drives' volatile write caches
// on: then plain writes survive a power failure only once a flush covers them.
//
// What each block may hold comes from a model of the host's view alone: the writes as submitted
// and acknowledged, in the order the host saw those events. A write acknowledged before another
// was sent is older than it; writes in flight together may land in either order, and a write
// never acknowledged may or may not have landed, block by block; with the drive caches on, a
// write acknowledged after the last completed flush may also have been lost (crash_model.h
// says what a flush and forced unit access promise). After every boot each block
// must hold one of the values the model allows (nothing torn, nothing misplaced, never-written
// blocks as they were), and from then on the value read is the block's value. At the end,
// after the boot's tasks, a flush and an orderly shutdown, the member images are read with the
// machine off: every mirror copy agrees and every parity row XORs to zero.
//
// KX_CRASH_SEEDS=n runs seeds 1 to n of every case instead of the few CI runs (from seed f with
// KX_CRASH_SEED_FIRST=f).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <sstream>

#include "array_writer.h"
#include "crash_model.h"
#include "driver_image.h"
#include "driver_state.h"
#include "member_caches.h"
#include "sim/ahci_hba.h"
#include "sim/nvme_controller.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr platform::Nanoseconds kMicrosecond = 1000;
constexpr platform::Nanoseconds kMillisecond = 1000 * kMicrosecond;
constexpr uint32_t kWriteBackPolicy = 0x40000000u | 0x80000000u;

enum class Bus { Ahci, Nvme };
enum class Trouble { None, FailMember, MediumErrors };

struct Kind {
  const char* name;
  Level level;
  uint32_t disks;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"RAID0", Level::Raid0, 2}, {"RAID1", Level::Raid1, 2},   {"RAID10", Level::Raid10, 4},
      {"RAID5", Level::Raid5, 3}, {"RAID50", Level::Raid50, 6}, {"volume", Level::Volume, 2},
  };
  return kinds;
}

bool Redundant(Level level) { return level != Level::Raid0 && level != Level::Volume; }

struct Case {
  Bus bus;
  bool nv;  // battery-backed memory
  Trouble trouble;
  uint64_t seed;
  bool cached = false;  // the AHCI drives' volatile write caches on
};

// Every kind of array twice on each machine: with write-back caching and without. The sector
// size goes with the policy and the bus, so that each policy meets both sizes across the buses.
struct ArraySpec {
  size_t kind;
  bool write_back;
  uint32_t sector;
};

void PrintTo(const Case& c, std::ostream* out) { *out << "seed " << c.seed; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  std::string name = c.bus == Bus::Ahci ? "Ahci" : "Nvme";
  if (c.cached) name += "Cached";
  name += c.nv ? "BatteryBacked" : "Volatile";
  if (c.trouble == Trouble::FailMember) name += "MemberFails";
  if (c.trouble == Trouble::MediumErrors) name += "MediumErrors";
  return name + "Seed" + std::to_string(c.seed);
}

// The host's view of each block, shared with the enumerated crash points.
using crashmodel::Allowed;
using crashmodel::Block;
using crashmodel::Decode;
using crashmodel::Describe;
using crashmodel::History;
using crashmodel::kNever;
using crashmodel::Op;

// One array under load.
struct Array {
  size_t index = 0;
  std::shared_ptr<host::Unit> unit;
  uint32_t block = 0;
  uint64_t blocks = 0;
  std::vector<std::pair<uint64_t, uint32_t>> windows;  // where the writes go
  std::map<uint64_t, Block> model;
  std::deque<Op> ops;
  uint32_t outstanding = 0;
  bool degraded = false;
  std::string failure;  // the first wrong read, for the report
};

class CrashInFlight : public ::testing::TestWithParam<Case> {
 protected:
  const Kind& KindOf(size_t array) const { return Kinds()[specs_[array].kind]; }
  std::string NameOf(size_t array) const {
    return std::string(KindOf(array).name) + (specs_[array].write_back ? " write-back" : "") +
           (specs_[array].sector == 4096 ? " of 4096-byte sectors" : "");
  }
  // Member sizes differ by array, so that the capacity tells the units apart.
  uint64_t MemberSectors(size_t array) const {
    const uint32_t sector = specs_[array].sector;
    // Above the smallest unit the miniport presents (10 MiB).
    const uint64_t base = sector == 4096 ? 0x1000 : 0x8000;
    return base + (sector == 4096 ? 256 : 2048) * array;
  }

  std::string Image(uint32_t disk) const {
    return dir_.path() + "/d" + std::to_string(disk) + ".img";
  }

  // Disk 0 of an NVMe machine is the AHCI disk the global adapter needs; the arrays' disks
  // follow, kind after kind.
  uint32_t FirstArrayDisk() const { return GetParam().bus == Bus::Nvme ? 1 : 0; }

  void SetUp() override {
    std::vector<ImageDisk> disks;
    if (GetParam().bus == Bus::Nvme) disks.push_back({Image(0), 512, 64ull << 20});
    // The driver takes 32 NVMe controllers at most: the NVMe machine's arrays without
    // write-back leave out the RAID50 and the volume.
    for (bool write_back : {true, false})
      for (size_t kind = 0; kind < Kinds().size(); ++kind)
        if (write_back || GetParam().bus == Bus::Ahci || kind < 4)
          specs_.push_back(
              {kind, write_back, (GetParam().bus == Bus::Nvme) != write_back ? 4096u : 512u});
    std::vector<ImageArray> arrays;
    members_.resize(specs_.size());
    for (size_t k = 0; k < specs_.size(); ++k) {
      ImageArray a{
          KindOf(k).level, {}, MemberSectors(k), specs_[k].write_back ? kWriteBackPolicy : 0u};
      for (uint32_t i = 0; i < KindOf(k).disks; ++i) {
        a.disks.push_back(static_cast<uint32_t>(disks.size()));
        members_[k].push_back(static_cast<uint32_t>(disks.size()));
        disks.push_back({Image(static_cast<uint32_t>(disks.size())), specs_[k].sector, 1ull << 30});
      }
      arrays.push_back(a);
    }
    for (const ImageDisk& d : disks) disk_sectors_.push_back(d.sector);
    disk_count_ = static_cast<uint32_t>(disks.size());
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
    std::set<uint64_t> capacities;
    for (const ArrayLayout& l : layouts_) capacities.insert(l.capacity);
    ASSERT_EQ(capacities.size(), specs_.size()) << "two arrays of one capacity";
  }

  std::string MachineText() const {
    std::string text;
    if (GetParam().bus == Bus::Ahci) {
      for (uint32_t c = 0; c * 8 < disk_count_; ++c)
        text += "controller sata" + std::to_string(c) + " ahci ports=8\n";
      for (uint32_t i = 0; i < disk_count_; ++i)
        text += "drive sata" + std::to_string(i / 8) + " port=" + std::to_string(i % 8) +
                " image=d" + std::to_string(i) + ".img size=1G" +
                (disk_sectors_[i] == 4096 ? " sector=4096" : "") +
                (GetParam().cached ? " write_cache=on" : "") + "\n";
    } else {
      text += "controller sata0 ahci ports=1\ndrive sata0 port=0 image=d0.img size=64M\n";
      for (uint32_t i = 1; i < disk_count_; ++i)
        text += "controller nvme" + std::to_string(i) + " nvme\ndrive nvme" + std::to_string(i) +
                " image=d" + std::to_string(i) + ".img size=1G" +
                (disk_sectors_[i] == 4096 ? " sector=4096" : "") + "\n";
    }
    text += "nv_dir nv\n";
    if (GetParam().nv) text += "option nv_uncached_extension on\n";
    return text;
  }

  // The fault plan of a disk's drive on the running machine.
  sim::FaultPlan* Faults(host::Computer& pc, uint32_t disk) {
    if (GetParam().bus == Bus::Ahci) {
      auto hba =
          std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata" + std::to_string(disk / 8)));
      if (hba == nullptr || hba->Drive(disk % 8) == nullptr) return nullptr;
      return &hba->Drive(disk % 8)->faults();
    }
    auto nvme =
        std::dynamic_pointer_cast<sim::NvmeController>(pc.Device("nvme" + std::to_string(disk)));
    return nvme == nullptr ? nullptr : &nvme->io_faults();
  }

  // What the drives' volatile caches keep at the power failure: a seeded share of each held
  // write, torn at random sector boundaries.
  void ChooseSurvivors(host::Computer& pc) {
    for (uint32_t d = FirstArrayDisk(); d < disk_count_; ++d) {
      sim::FaultPlan* plan = Faults(pc, d);
      ASSERT_NE(plan, nullptr) << "disk " << d;
      const uint64_t salt = rng_();
      plan->SetPowerLossSurvivors([salt](uint64_t nth, uint64_t lba, uint64_t sectors) {
        const uint64_t h =
            (salt ^ (nth * 0x9E3779B97F4A7C15ull) ^ (lba << 17)) * 0xBF58476D1CE4E5B9ull;
        switch ((h >> 40) % 3) {
          case 0:
            return uint64_t{0};
          case 1:
            return sectors;
          default:
            return (h >> 8) % (sectors + 1);
        }
      });
    }
  }

  void Attach(host::Computer& pc) {
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
    for (size_t k = 0; k < specs_.size(); ++k) {
      ASSERT_NE(units[k], nullptr)
          << NameOf(k) << ": no unit of " << layouts_[k].capacity << " blocks";
      arrays_[k].unit = units[k];
      ASSERT_EQ(units[k]->info().block_size, specs_[k].sector);
      ASSERT_EQ(units[k]->info().blocks, arrays_[k].blocks);
    }
  }

  // Checks a read's data against what the model allows over its life.
  void CheckRead(Array& a, const Op& r, const uint8_t* data) {
    for (uint32_t i = 0; i < r.count; ++i) {
      const uint64_t lba = r.lba + i;
      auto it = a.model.find(lba);
      Block empty;
      const Block& b = it == a.model.end() ? empty : it->second;
      const std::set<uint32_t> allowed = Allowed(b, r.sent, r.acked);
      uint32_t id = 0;
      const uint8_t* s = data + static_cast<size_t>(i) * a.block;
      if ((!Decode(s, lba, a.block, &id) || allowed.count(id) == 0) && a.failure.empty())
        a.failure = "block " + std::to_string(lba) + " " + Describe(s, allowed);
    }
  }

  uint64_t Tick() { return ++clock_; }

  void SubmitOne(Array& a) {
    Op& op = a.ops.emplace_back();
    const uint64_t pick = rng_() % 100;
    op.type = pick < 80 ? Op::kWrite : pick < 95 ? Op::kRead : Op::kFlush;
    if (op.type != Op::kFlush) {
      const auto& [start, length] = a.windows[rng_() % a.windows.size()];
      const uint32_t most = a.block == 4096 ? 24 : 160;
      op.count = 1 + static_cast<uint32_t>(rng_() % (rng_() % 4 == 0 ? most : most / 8));
      if (op.count > length) op.count = length;
      op.lba = start + rng_() % (length - op.count + 1);
    }
    Array* array = &a;
    Op* o = &op;
    if (op.type == Op::kWrite) {
      op.id = ++last_id_;
      // With the drive caches on, one write in eight goes with forced unit access.
      if (GetParam().cached) op.forced = rng_() % 8 == 0;
      for (uint32_t i = 0; i < op.count; ++i) a.model[op.lba + i].writes.push_back(&op);
    }
    host::Request request = crashmodel::RequestFor(op, a.block);
    request.done = [this, array, o](const host::ScsiResult& r) {
      array->outstanding -= 1;
      if (!r.ok()) {
        o->failed = true;
        if (failures_++ == 0) {
          const char* what = o->type == Op::kWrite  ? "write "
                             : o->type == Op::kRead ? "read "
                                                    : "flush";
          first_failure_ =
              NameOf(array->index) + ": " + what +
              (o->type == Op::kFlush ? std::string()
                                     : std::to_string(o->lba) + "+" + std::to_string(o->count)) +
              ", SRB status " + std::to_string(int(r.srb_status)) + ", sense " +
              SenseText(r.sense) + " at " + std::to_string(clock_);
        }
        return;
      }
      crashmodel::Acknowledge(array->ops, *o, Tick(), GetParam().cached);
      if (o->type == Op::kRead) CheckRead(*array, *o, o->data.data());
    };
    op.sent = Tick();
    a.outstanding += 1;
    a.unit->Submit(std::move(request));
  }

  // Keeps `depth` requests outstanding on every array for `duration`, in steps of seeded
  // length; `trouble_at` (when within it) is when the case's trouble begins.
  void Load(host::Computer& pc, platform::Nanoseconds duration, uint32_t depth,
            platform::Nanoseconds trouble_at) {
    platform::Nanoseconds elapsed = 0;
    bool troubled = false;
    while (elapsed < duration) {
      for (Array& a : arrays_)
        while (a.outstanding < depth) SubmitOne(a);
      if (!troubled && elapsed >= trouble_at) {
        troubled = true;
        StartTrouble(pc);
      }
      const platform::Nanoseconds step = 1 + rng_() % (300 * kMicrosecond);
      pc.RunFor(step);
      elapsed += step;
    }
  }

  void StartTrouble(host::Computer& pc) {
    for (size_t k = 0; k < specs_.size(); ++k) {
      if (!Redundant(KindOf(k).level)) continue;
      const uint32_t member = static_cast<uint32_t>(rng_() % members_[k].size());
      sim::FaultPlan* plan = Faults(pc, members_[k][member]);
      ASSERT_NE(plan, nullptr);
      if (GetParam().trouble == Trouble::FailMember) {
        plan->AddCommand({plan->Seen() + 1, sim::FaultAction::kFail, 0, true});
        arrays_[k].degraded = true;
      } else if (GetParam().trouble == Trouble::MediumErrors) {
        // Bad sectors under the first window, healed by a write over them.
        const uint64_t at = layouts_[k].data_start + rng_() % 64;
        plan->AddMedium({at, 1 + rng_() % 16, true, 0});
      }
    }
  }

  // After a boot: every block of the windows and a few never written around them read back as
  // the model allows; what was read becomes the block's value (with the drive caches on, after
  // a flush).
  void Settle(const std::string& when) {
    for (Array& a : arrays_) {
      SCOPED_TRACE(NameOf(a.index) + " " + when);
      // With the drive caches on, what the boot found (restored lines, a resync's copies) is
      // durable only once flushed, as a host's recovery would flush before it relies on it.
      if (GetParam().cached) {
        ASSERT_TRUE(a.unit->Flush().ok()) << "the flush before the reads";
      }
      std::vector<std::pair<uint64_t, uint32_t>> stretches = a.windows;
      for (const auto& [start, length] : a.windows) {
        if (start >= 8) stretches.push_back({start - 8, 8});
        if (start + length + 8 <= a.blocks) stretches.push_back({start + length, 8});
      }
      stretches.push_back({a.blocks / 3, 8});
      for (const auto& [start, length] : stretches) {
        for (uint32_t done = 0; done < length;) {
          const uint32_t count = std::min<uint32_t>(length - done, 256);
          const uint64_t lba = start + done;
          std::vector<uint8_t> got(static_cast<size_t>(count) * a.block);
          host::ScsiResult r = a.unit->Read(lba, count, got.data());
          ASSERT_TRUE(r.ok()) << "read " << lba << "+" << count << ": SRB status "
                              << int(r.srb_status) << ", sense " << SenseText(r.sense);
          for (uint32_t i = 0; i < count; ++i) {
            Block& b = a.model[lba + i];
            const std::set<uint32_t> allowed = crashmodel::AllowedAfterCrash(b, crash_clock_);
            uint32_t id = 0;
            const uint8_t* s = got.data() + static_cast<size_t>(i) * a.block;
            ASSERT_TRUE(Decode(s, lba + i, a.block, &id) && allowed.count(id) == 1)
                << "block " << lba + i << " " << Describe(s, allowed) << History(b) << "; crash at "
                << crash_clock_ << "\n"
                << b.past;
            if (!b.writes.empty() || b.base != id)
              b.past += History(b) + " read " + std::to_string(id) + " at " +
                        std::to_string(crash_clock_) + "\n";
            b.base = id;
            b.writes.clear();
          }
          done += count;
        }
      }
      a.ops.clear();
      a.outstanding = 0;
      EXPECT_EQ(a.failure, "") << "a read under the load";
      a.failure.clear();
    }
  }

  // With the machine off: the copies of every mirror agree and the members of every parity
  // span XOR to zero, over every data sector, unless the array lost a member.
  void ExpectMembersConsistent() {
    for (size_t k = 0; k < specs_.size(); ++k) {
      const Level level = KindOf(k).level;
      const uint32_t sector = specs_[k].sector;
      if (!Redundant(level) || arrays_[k].degraded) continue;
      SCOPED_TRACE(NameOf(k) + " on the members");
      const ArrayLayout& l = layouts_[k];
      const size_t bytes = static_cast<size_t>(l.member_sectors) * sector;
      std::vector<std::vector<uint8_t>> images;
      for (uint32_t d : members_[k])
        images.push_back(ReadFileAt(Image(d), l.data_start * sector, bytes));
      const std::vector<crashmodel::SpanDisagreement> spans =
          crashmodel::Disagreements(level, images, l.member_sectors, sector);
      for (size_t span = 0; span < spans.size(); ++span)
        EXPECT_EQ(spans[span].bad, 0u)
            << "span " << span << ": first at member sector " << spans[span].first;
    }
  }

  void Run() {
    const Case& c = GetParam();
    rng_.seed(c.seed * 7919 + 17);
    arrays_.assign(specs_.size(), Array{});
    for (size_t k = 0; k < specs_.size(); ++k) {
      Array& a = arrays_[k];
      a.index = k;
      a.block = specs_[k].sector;
      a.blocks = layouts_[k].capacity;
      const uint32_t w = a.block == 4096 ? 128 : 1024;
      a.windows = {{0, w}, {a.blocks / 2 - w / 2, w}, {a.blocks - w / 4, w / 4}};
    }
    host::Computer pc(Settings(MachineText(), dir_.path()), image_);
    std::string error;
    // Three power failures: under load at a random moment, straight after the boot that
    // follows (while it may still be replaying or flushing restored lines), and under load
    // again.
    const platform::Nanoseconds loads[3] = {5 * kMillisecond + rng_() % (40 * kMillisecond),
                                            rng_() % (3 * kMillisecond),
                                            2 * kMillisecond + rng_() % (30 * kMillisecond)};
    for (int phase = 0; phase < 3; ++phase) {
      SCOPED_TRACE("phase " + std::to_string(phase));
      ASSERT_TRUE(pc.Boot(&error)) << error;
      ASSERT_NO_FATAL_FAILURE(Attach(pc));
      if (phase == 0 && c.cached) {
        const std::string why = MemberCachesOn(pc, disk_count_);
        ASSERT_EQ(why, "");
      }
      if (phase > 0) {
        ASSERT_NO_FATAL_FAILURE(Settle("after crash " + std::to_string(phase)));
      }
      ASSERT_NO_FATAL_FAILURE(ChooseSurvivors(pc));
      const platform::Nanoseconds trouble =
          phase == 0 && c.trouble != Trouble::None ? rng_() % loads[0] : kNever;
      ASSERT_NO_FATAL_FAILURE(Load(pc, loads[phase], 1 + rng_() % 12, trouble));
      if (c.trouble != Trouble::FailMember) {
        EXPECT_EQ(failures_, 0u) << "requests failed, the first " << first_failure_;
      }
      crash_clock_ = Tick();
      pc.Crash();
    }
    ASSERT_TRUE(pc.Boot(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(Attach(pc));
    ASSERT_NO_FATAL_FAILURE(Settle("after the last crash"));
    WaitForTasks(pc);
    for (Array& a : arrays_) ASSERT_TRUE(a.unit->Flush().ok());
    // Settled: the model now allows exactly what was read.
    crash_clock_ = Tick();
    ASSERT_NO_FATAL_FAILURE(Settle("after the tasks and a flush"));
    ASSERT_TRUE(pc.Shutdown());
    ExpectMembersConsistent();
    ASSERT_TRUE(pc.Boot(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(Attach(pc));
    ASSERT_NO_FATAL_FAILURE(Settle("after an orderly restart"));
    ASSERT_TRUE(pc.Shutdown());
  }

  ScratchDir dir_{"/dev/shm"};
  std::vector<ArrayLayout> layouts_;
  std::vector<ArraySpec> specs_;
  std::vector<std::vector<uint32_t>> members_;  // disks of each array
  std::vector<uint32_t> disk_sectors_;
  uint32_t disk_count_ = 0;
  std::vector<Array> arrays_;
  std::mt19937_64 rng_;
  uint64_t clock_ = 0, crash_clock_ = 0;
  uint32_t last_id_ = 0;
  uint32_t failures_ = 0;
  std::string first_failure_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_P(CrashInFlight, NoAcknowledgedWriteIsLostAndNoBlockIsTorn) { Run(); }

// In CI one seed of each bus with each trouble, the memory alternating, and two with the drive
// caches on; KX_CRASH_SEEDS=n runs n seeds of every combination instead.
// KX_CRASH_SEEDS=first-last runs those seeds alone (a shard of a long sweep), as does
// KX_CRASH_SEEDS=last with KX_CRASH_SEED_FIRST=first. The AHCI combinations run with the drive
// caches off and on.
std::vector<Case> Cases() {
  const char* env = std::getenv("KX_CRASH_SEEDS");
  uint64_t first = 1, last = 0;
  if (env != nullptr && std::sscanf(env, "%lu-%lu", &first, &last) != 2) {
    first = 1;
    last = std::strtoull(env, nullptr, 10);
  }
  if (const char* first_env = std::getenv("KX_CRASH_SEED_FIRST"))
    first = std::max<uint64_t>(1, std::strtoull(first_env, nullptr, 10));
  std::vector<Case> out;
  if (last == 0) {
    // A member failing under load runs below, among the cases that found faults.
    return {{Bus::Ahci, true, Trouble::None, 1},
            {Bus::Nvme, false, Trouble::None, 1},
            {Bus::Ahci, false, Trouble::MediumErrors, 1},
            {Bus::Nvme, true, Trouble::MediumErrors, 1},
            {Bus::Ahci, false, Trouble::None, 1, true},
            // With the drive caches on and battery-backed memory, the boot trusted the
            // write-hole log, whose entries ended with writes still in a drive's cache: a
            // RAID1 region left with one copy's write went unchecked, and reads alternated.
            {Bus::Ahci, true, Trouble::FailMember, 1, true}};
  }
  for (uint64_t s = first; s <= last; ++s)
    for (Bus bus : {Bus::Ahci, Bus::Nvme})
      for (bool nv : {true, false})
        for (Trouble t : {Trouble::None, Trouble::FailMember, Trouble::MediumErrors})
          for (bool cached : {false, true})
            if (!cached || bus == Bus::Ahci) out.push_back({bus, nv, t, s, cached});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Machines, CrashInFlight, ::testing::ValuesIn(Cases()), CaseName);

// Cases that found faults, kept whatever the seed count:
// - an NVMe mirror member failing under load on a machine with battery-backed memory: the
//   writes the crash left on one copy were never checked after the boot (the warm start tested
//   only bitmaps already called dirty), so the copies stayed apart and reads alternated;
// - the same without battery-backed memory: reads of regions the boot's check had still to
//   pass rotated over copies that differed, so a block read after the boot changed when the
//   check rewrote it from the other copy;
// - AHCI medium errors without battery-backed memory, seeds 98 and 119: the array scan wrote a
//   row it had read before a host write back over that write (through to the disks, or into
//   the write-back line);
// - an AHCI member failing under load without battery-backed memory: RAID5 writes that missed
//   the failed member ended before its failure was committed, and the boot brought the member
//   back as current with what it held before them;
// - the same with battery-backed memory: a mirror line flushed while its first copy failed was
//   marked clean before that failure was committed (so the boot read the failed copy), and a
//   RAID10 write-back line read while a copy failed took the other copy's older data for its
//   dirty sectors.
// - the same, seed 63: block 79 of a RAID50 write-back array of 4096-byte sectors, whose line
//   was dirty at the crash, read zeros after the boot where write 457 had been acknowledged.
// - the same, seed 102: a degraded read of a RAID5 write-back line of 4096-byte sectors that
//   began in one piece and ended in the next merged the line's dirty sectors into the first
//   piece only; the rebuilt second piece took the place of the dirty one, the dirty marks
//   stayed over the older data, and after the crash the boot flushed that data as the write.
// - the same, seed 151: the array scan read a RAID5 row, could not read its parity, and wrote
//   the row's data back with fresh parity over a host write made in between (block 10 then
//   held an older write after the crash).
// - the same without battery-backed memory, seeds 147 and 180: the first copy of a mirror (a
//   RAID10, a RAID1 write-back array of 4096-byte sectors) failed, so the bitmap it alone holds
//   could not be written, yet the writes went on to the other copy before the failure was
//   committed. The boot took the first copy back as current with a bitmap that called the region
//   clean: the copies stayed apart, and a block read as one copy's value and later as the other's.
// - AHCI medium errors without battery-backed memory, seed 100: a RAID1's SYNCHRONIZE CACHE
//   failed because a member's queued reads had ended in a medium error and the port held them
//   until its error recovery ran, so the drive flush could not be sent in its 50 ms.
// - AHCI drive caches on without battery-backed memory, seeds 97 and 181: a power failure cut
//   the boot's Check Bitmap of a RAID1 short after a host write behind its position had reached
//   one drive's medium alone; the next boot resumed the check from its log, past that row, then
//   called the bitmap clean, and the block read as one copy's value and later as the other's.
// - the same, seed 183: the same with a RAID5 write-back array of 4096-byte sectors, a row that
//   the flusher wrote again behind the check and whose parity write the power failure took from
//   a drive cache; its parity stayed wrong (span 0, member sector 48, after the orderly
//   shutdown).
INSTANTIATE_TEST_SUITE_P(Found, CrashInFlight,
                         ::testing::Values(Case{Bus::Nvme, true, Trouble::FailMember, 1},
                                           Case{Bus::Nvme, false, Trouble::FailMember, 1},
                                           Case{Bus::Ahci, false, Trouble::MediumErrors, 98},
                                           Case{Bus::Ahci, false, Trouble::MediumErrors, 119},
                                           Case{Bus::Ahci, false, Trouble::FailMember, 1},
                                           Case{Bus::Ahci, true, Trouble::FailMember, 1},
                                           Case{Bus::Ahci, true, Trouble::FailMember, 63},
                                           Case{Bus::Ahci, true, Trouble::FailMember, 102},
                                           Case{Bus::Ahci, true, Trouble::FailMember, 151},
                                           Case{Bus::Ahci, false, Trouble::FailMember, 147},
                                           Case{Bus::Ahci, false, Trouble::FailMember, 180},
                                           Case{Bus::Ahci, false, Trouble::MediumErrors, 100},
                                           Case{Bus::Ahci, false, Trouble::None, 97, true},
                                           Case{Bus::Ahci, false, Trouble::None, 181, true},
                                           Case{Bus::Ahci, false, Trouble::None, 183, true}),
                         CaseName);

}  // namespace
}  // namespace kxsys
