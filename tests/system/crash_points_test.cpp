// Power failures at every point, not at sampled moments. For a scenario (a small machine, its
// arrays and a seeded workload) a first run counts the operations that change what the drives
// hold (writes, flushes, discards; sim::MediaChanges); then, for every k, the scenario runs again
// from the same images and the power fails right after the k-th, with the drives' volatile caches
// on and one of several choices of what they keep: nothing, everything, or a seeded mix of writes
// lost, kept and torn (so a later write may survive an earlier one). The machine boots, every
// block is checked against the crash tests' model (crash_model.h), the power fails again straight
// after that boot, the machine boots again, its tasks end, and after a flush and an orderly
// shutdown the copies of every mirror agree and every parity row XORs to zero.
//
// Scenarios: host writes in flight on every level; a flush of a write-back cache; a member
// failure and its commit; a configuration update (an array created over free disks); the resync
// task of arrays whose dirty bitmaps say every region; the write-hole log's replay after a
// crash of a RAID5 with battery-backed memory; the configuration a boot commits, both when it
// takes over the disks and on disks it already owns, with every array expected whole after it;
// plain and forced writes and flushes to arrays whose member drives have their write caches on
// (in a disabled case with write-back arrays on battery-backed memory); a degraded RAID5's
// write-back lines flushed with battery-backed memory.
//
// In CI each scenario takes about 40 points spread over its count, and its last.
// KX_CRASH_POINTS=all takes every point with three survivor choices each (the long run,
// tests/system/run-crash-points); KX_CRASH_POINTS=n takes about n points a scenario;
// KX_CRASH_POINT=<k>,<choice> replays one point alone. Each scenario prints its figures, and the
// run ends with the totals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <set>

#include "array_writer.h"
#include "crash_model.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "member_caches.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/volatile_cache.h"
#include "system_rig.h"

namespace kxsys {
namespace {

using crashmodel::Block;
using crashmodel::kNever;
using crashmodel::Op;

constexpr platform::Nanoseconds kMicrosecond = 1000;
constexpr platform::Nanoseconds kMillisecond = 1000 * kMicrosecond;
constexpr platform::Nanoseconds kSecond = 1000 * kMillisecond;
constexpr uint32_t kWriteBackPolicy = 0x40000000u | 0x80000000u;
constexpr uint64_t kFirstDiskId = 0xD10;  // the writer's ids, disk by disk
constexpr uint32_t kBlock = 512;

enum class Work {
  kHostWrites,
  kFlush,
  kMemberFails,
  kConfigUpdate,
  kResync,
  kWriteHoleReplay,
  kBoot,    // the first boot over the images: it takes the disks over and commits
  kReboot,  // a boot over disks the machine already committed
  kCachedMemberWrites,
  kDegradedFlush  // writes into the cache of arrays that lost a member before, and a flush
};

struct ArrayPlan {
  Level level;
  uint32_t disks;
  bool write_back = false;
  bool dirty = false;  // its dirty bitmap records every region
};

struct Scenario {
  const char* name;
  std::vector<ArrayPlan> arrays;
  Work work;
  bool nv = false;          // battery-backed memory
  uint32_t free_disks = 0;  // member disks in no array
  // The counted work commits a configuration (a boot, a member failure, an array created): a
  // commit cut short takes the old generation or the new one, never a mix that leaves members
  // out, so every array not failed on purpose comes up normal.
  bool commits = false;
  // Non-zero: only this point, with this survivor choice (a regression of one point).
  uint64_t point = 0;
  uint32_t choice = 0;
  // Every survivor choice at every point, not one in turn (a short scenario).
  bool every_choice = false;
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

bool Redundant(Level level) { return level != Level::Raid0 && level != Level::Volume; }

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// Every regular file under `from` into `to`, data extents only (the images are sparse).
bool CopyTree(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to, ec);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const std::string target = to + "/" + fs::relative(entry.path(), from).string();
    if (entry.is_directory()) {
      fs::create_directories(target, ec);
      continue;
    }
    const int in = ::open(entry.path().c_str(), O_RDONLY);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return false;
    const off_t size = ::lseek(in, 0, SEEK_END);
    std::vector<uint8_t> buffer(1 << 20);
    for (off_t at = ::lseek(in, 0, SEEK_DATA); at >= 0 && at < size;
         at = ::lseek(in, at, SEEK_DATA)) {
      const off_t end = std::min<off_t>(::lseek(in, at, SEEK_HOLE), size);
      while (at < end) {
        const size_t n = static_cast<size_t>(std::min<off_t>(end - at, off_t(buffer.size())));
        if (::pread(in, buffer.data(), n, at) != ssize_t(n) ||
            ::pwrite(out, buffer.data(), n, at) != ssize_t(n))
          return false;
        at += off_t(n);
      }
    }
    const bool sized = ::ftruncate(out, size) == 0;
    ::close(in);
    ::close(out);
    if (!sized) return false;
  }
  return true;
}

// Figures of one scenario, and of the whole run.
struct Figures {
  std::string name;
  uint64_t changes = 0;  // media changes of the counting run
  uint64_t points = 0, boots = 0, losses = 0, unreached = 0;
};
std::vector<Figures>& AllFigures() {
  static std::vector<Figures> all;
  return all;
}

class Totals : public ::testing::Environment {
 public:
  void TearDown() override {
    Figures sum;
    for (const Figures& f : AllFigures()) {
      sum.points += f.points;
      sum.boots += f.boots;
      sum.losses += f.losses;
      sum.unreached += f.unreached;
    }
    if (AllFigures().empty()) return;
    std::printf("crash points: %llu points, %llu boots, %llu losses, %llu unreached\n",
                static_cast<unsigned long long>(sum.points),
                static_cast<unsigned long long>(sum.boots),
                static_cast<unsigned long long>(sum.losses),
                static_cast<unsigned long long>(sum.unreached));
    for (const Figures& f : AllFigures())
      std::printf(
          "  %-22s %6llu changes %6llu points %6llu boots %4llu losses\n", f.name.c_str(),
          static_cast<unsigned long long>(f.changes), static_cast<unsigned long long>(f.points),
          static_cast<unsigned long long>(f.boots), static_cast<unsigned long long>(f.losses));
  }
};
const ::testing::Environment* const kTotals = ::testing::AddGlobalTestEnvironment(new Totals);

// One array under load.
struct Array {
  std::shared_ptr<host::Unit> unit;
  uint64_t blocks = 0;
  std::vector<std::pair<uint64_t, uint32_t>> windows;
  std::map<uint64_t, Block> model;
  std::deque<Op> ops;
  uint32_t outstanding = 0;
  bool degraded = false;
  std::string failure;  // the first wrong read under the load
};

class CrashPoints : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const Scenario& s = GetParam();
    std::vector<ImageDisk> disks;
    std::vector<ImageArray> arrays;
    for (const ArrayPlan& plan : s.arrays) {
      ImageArray a{plan.level, {}, 0x8000, plan.write_back ? kWriteBackPolicy : 0u, plan.dirty};
      // Member sizes differ by array, so that the capacity tells the units apart.
      a.member_sectors += 2048 * arrays.size();
      members_.emplace_back();
      for (uint32_t i = 0; i < plan.disks; ++i) {
        members_.back().push_back(uint32_t(disks.size()));
        a.disks.push_back(uint32_t(disks.size()));
        disks.push_back({Image(golden_.path(), uint32_t(disks.size())), kBlock, 1ull << 30});
      }
      arrays.push_back(a);
    }
    for (uint32_t i = 0; i < s.free_disks; ++i)
      disks.push_back({Image(golden_.path(), uint32_t(disks.size())), kBlock, 1ull << 30});
    disk_count_ = uint32_t(disks.size());
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, arrays, &layouts_, &error)) << error;
  }

  static std::string Image(const std::string& dir, uint32_t disk) {
    return dir + "/d" + std::to_string(disk) + ".img";
  }

  std::string MachineText() const {
    std::string text = "controller sata0 ahci ports=8\n";
    for (uint32_t i = 0; i < disk_count_; ++i)
      text += "drive sata0 port=" + std::to_string(i) + " image=d" + std::to_string(i) +
              ".img size=1G write_cache=on\n";
    text += "nv_dir nv\n";
    if (GetParam().nv) text += "option nv_uncached_extension on\n";
    return text;
  }

  sim::FaultPlan* Faults(host::Computer& pc, uint32_t disk) {
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
    if (hba == nullptr || hba->Drive(disk) == nullptr) return nullptr;
    return &hba->Drive(disk)->faults();
  }

  // What the drives' caches keep at the power failure: 0 nothing, 1 everything, else a seeded
  // mix of writes lost, kept whole and torn at a sector boundary.
  void ChooseSurvivors(host::Computer& pc, uint32_t variant) {
    for (uint32_t d = 0; d < disk_count_; ++d) {
      sim::FaultPlan* plan = Faults(pc, d);
      if (plan == nullptr) continue;
      const uint64_t salt = (uint64_t(variant) << 32) ^ (d * 0x9E3779B97F4A7C15ull);
      plan->SetPowerLossSurvivors([variant, salt](uint64_t nth, uint64_t lba, uint64_t sectors) {
        if (variant == 0) return uint64_t{0};
        if (variant == 1) return sectors;
        const uint64_t h =
            (salt ^ (nth * 0xBF58476D1CE4E5B9ull) ^ (lba << 17)) * 0x94D049BB133111EBull;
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

  bool Cut() const { return sim::MediaChanges::Instance().cut(); }
  uint64_t Tick() { return ++clock_; }

  // Boots and finds every array's unit; false (with the reason in `why`) when it cannot.
  bool BootAndAttach(host::Computer& pc, std::string* why) {
    figures_.boots += 1;
    std::string error;
    if (!pc.Boot(&error)) return *why = "boot: " + error, false;
    std::vector<std::shared_ptr<host::Unit>> units = UnitsOfLayouts(pc, layouts_);
    for (size_t k = 0; k < arrays_.size(); ++k) {
      if (units[k] == nullptr) {
        if (Cut()) return *why = "cut", false;
        std::string seen;
        for (const auto& unit : Disks(pc)) seen += " " + std::to_string(unit->info().blocks);
        return *why = "array " + std::to_string(k) + " of " + std::to_string(layouts_[k].capacity) +
                      " blocks has no unit (units of" + seen + " blocks; " +
                      std::to_string(pc.Units().size()) + " units in all" +
                      (HasConfigurationUnit(pc) ? "" : ", no configuration unit") + ")" +
                      ConfigText(pc),
               false;
      }
      arrays_[k].unit = units[k];
    }
    return true;
  }

  // What the configuration unit says, for failure messages.
  static std::string ConfigText(host::Computer& pc) {
    host::MgmtClient client(pc);
    host::MgmtConfig config;
    std::string error;
    if (!client.Open(&error) || !client.ReadConfig(&config, &error)) return "; " + error;
    std::ostringstream out;
    out << "; generation " << config.generation << ", disks";
    for (const host::MgmtDisk& d : config.disks)
      out << " " << std::hex << d.id << std::dec << " (" << d.TypeName() << ", state " << d.state
          << ")";
    out << ", arrays";
    for (const host::MgmtArray& a : config.arrays)
      out << " " << a.LevelName() << " " << a.StateName() << " of " << a.sectors;
    return out.str();
  }

  // The arrays not failed on purpose that the configuration reports other than normal, with
  // the configuration; "" when there are none.
  std::string ArraysNotNormal(host::Computer& pc) const {
    host::MgmtClient client(pc);
    host::MgmtConfig config;
    std::string error;
    if (!client.Open(&error) || !client.ReadConfig(&config, &error)) return error;
    std::string broken;
    for (size_t k = 0; k < layouts_.size(); ++k) {
      if (arrays_[k].degraded) continue;
      bool normal = false;
      for (const host::MgmtArray& a : config.arrays)
        normal |= a.sectors == layouts_[k].capacity && a.StateName() == "normal";
      if (!normal) broken += "array " + std::to_string(k) + " is not normal;";
    }
    return broken.empty() ? "" : broken + ConfigText(pc);
  }

  void CheckRead(Array& a, const Op& r) {
    for (uint32_t i = 0; i < r.count; ++i) {
      const uint64_t lba = r.lba + i;
      auto it = a.model.find(lba);
      Block empty;
      const Block& b = it == a.model.end() ? empty : it->second;
      const std::set<uint32_t> allowed = crashmodel::Allowed(b, r.sent, r.acked);
      uint32_t id = 0;
      const uint8_t* s = r.data.data() + size_t(i) * kBlock;
      if ((!crashmodel::Decode(s, lba, kBlock, &id) || allowed.count(id) == 0) && a.failure.empty())
        a.failure = "read under load: block " + std::to_string(lba) + " " +
                    crashmodel::Describe(s, allowed);
    }
  }

  void SubmitOne(Array& a) {
    Op& op = a.ops.emplace_back();
    const uint64_t pick = rng_() % 100;
    op.type = pick < 85 ? Op::kWrite : pick < 95 ? Op::kRead : Op::kFlush;
    if (op.type != Op::kFlush) {
      const auto& [start, length] = a.windows[rng_() % a.windows.size()];
      op.count = 1 + uint32_t(rng_() % (rng_() % 4 == 0 ? 96 : 16));
      op.count = std::min(op.count, length);
      op.lba = start + rng_() % (length - op.count + 1);
    }
    Array* array = &a;
    Op* o = &op;
    if (op.type == Op::kWrite) {
      op.id = ++last_id_;
      for (uint32_t i = 0; i < op.count; ++i) a.model[op.lba + i].writes.push_back(&op);
    }
    // With the member caches on, one write in eight goes with forced unit access.
    if (op.type == Op::kWrite && cached_members_) op.forced = rng_() % 8 == 0;
    host::Request request = crashmodel::RequestFor(op, kBlock);
    request.done = [this, array, o](const host::ScsiResult& r) {
      array->outstanding -= 1;
      // What ends after the power failed never reached the host.
      if (Cut()) return;
      if (!r.ok()) {
        o->failed = true;
        return;
      }
      crashmodel::Acknowledge(array->ops, *o, Tick(), cached_members_);
      if (o->type == Op::kRead) CheckRead(*array, *o);
    };
    op.sent = Tick();
    a.outstanding += 1;
    a.unit->Submit(std::move(request));
  }

  // Keeps `depth` requests outstanding on every array for `duration` (less once the power is
  // cut), in steps of seeded length.
  void Load(host::Computer& pc, platform::Nanoseconds duration, uint32_t depth) {
    for (platform::Nanoseconds elapsed = 0; elapsed < duration && !Cut();) {
      for (Array& a : arrays_)
        while (a.outstanding < depth) SubmitOne(a);
      const platform::Nanoseconds step = 1 + rng_() % (200 * kMicrosecond);
      pc.RunFor(step);
      elapsed += step;
    }
  }

  // Lets what was sent end (or the power fail).
  void Drain(host::Computer& pc) {
    for (int i = 0; i < 2000 && !Cut(); ++i) {
      bool busy = false;
      for (const Array& a : arrays_) busy |= a.outstanding != 0;
      if (!busy) return;
      pc.RunFor(100 * kMicrosecond);
    }
  }

  // After a boot: every block of the windows, and a few never written around them, reads back
  // as the model allows; what was read becomes the block's value. The first loss, or "".
  std::string Settle(const std::string& when) {
    for (size_t k = 0; k < arrays_.size(); ++k) {
      Array& a = arrays_[k];
      std::vector<std::pair<uint64_t, uint32_t>> stretches = a.windows;
      stretches.push_back({a.blocks / 3, 8});
      std::string failure = a.failure;
      a.failure.clear();
      // With the drive caches on, what the boot found is durable only once flushed, as a
      // host's recovery would flush before it relies on it.
      if (cached_members_ && !a.unit->Flush().ok() && failure.empty())
        failure = "the flush before the reads failed";
      for (const auto& [start, length] : stretches) {
        std::vector<uint8_t> got(size_t(length) * kBlock);
        host::ScsiResult r = a.unit->Read(start, length, got.data());
        if (!r.ok() && failure.empty())
          failure = "read " + std::to_string(start) + "+" + std::to_string(length) +
                    " failed: SRB status " + std::to_string(int(r.srb_status)) + ", sense " +
                    SenseText(r.sense);
        for (uint32_t i = 0; i < length && r.ok(); ++i) {
          Block& b = a.model[start + i];
          const std::set<uint32_t> allowed = crashmodel::AllowedAfterCrash(b, crash_clock_);
          uint32_t id = 0;
          const uint8_t* s = got.data() + size_t(i) * kBlock;
          if ((!crashmodel::Decode(s, start + i, kBlock, &id) || allowed.count(id) == 0) &&
              failure.empty())
            failure = "block " + std::to_string(start + i) + " " +
                      crashmodel::Describe(s, allowed) + crashmodel::History(b);
          b.base = id;
          b.writes.clear();
        }
      }
      a.ops.clear();
      a.outstanding = 0;
      if (!failure.empty()) return "array " + std::to_string(k) + " " + when + ": " + failure;
    }
    return "";
  }

  // With the machine off: mirror copies agree and parity rows XOR to zero (arrays that lost a
  // member aside). The first disagreement, or "".
  std::string MembersConsistent(const std::string& dir) {
    for (size_t k = 0; k < arrays_.size(); ++k) {
      const Level level = GetParam().arrays[k].level;
      if (!Redundant(level) || arrays_[k].degraded) continue;
      const ArrayLayout& l = layouts_[k];
      std::vector<std::vector<uint8_t>> images;
      for (uint32_t d : members_[k])
        images.push_back(
            ReadFileAt(Image(dir, d), l.data_start * kBlock, size_t(l.member_sectors) * kBlock));
      const std::vector<crashmodel::SpanDisagreement> spans =
          crashmodel::Disagreements(level, images, l.member_sectors, kBlock);
      for (size_t span = 0; span < spans.size(); ++span)
        if (spans[span].bad != 0)
          return "array " + std::to_string(k) + " span " + std::to_string(span) +
                 " disagrees at member sector " + std::to_string(spans[span].first);
    }
    return "";
  }

  // Ends the arrays' tasks, as far as the clock allows; false once the power is cut.
  bool EndTasks(host::Computer& pc) {
    host::MgmtClient client(pc);
    std::string error;
    if (!client.Open(&error)) return false;
    for (int i = 0; i < 120 && !Cut(); ++i) {
      host::MgmtConfig config;
      if (!client.ReadConfig(&config, &error)) return false;
      bool any = false;
      for (const host::MgmtArray& a : config.arrays) any |= a.HasTask();
      if (!any) return true;
      pc.RunFor(kSecond);
    }
    return false;
  }

  // A RAID0 over the free disks, through the configuration unit.
  void CreateOverFreeDisks(host::MgmtClient& client, const host::MgmtConfig& config) {
    KX_CREATE_DEVICE_PACKET packet{};
    packet.base_type = KX_LEVEL_MIRROR;
    packet.MemberCount = GetParam().free_disks;
    packet.CreateFlags = KX_CREATE_FLAG_NO_TASK;
    packet.SizeMiB = 64;
    packet.first_count = GetParam().free_disks;
    packet.second_count = 1;
    packet.Priority = 50;
    std::vector<uint8_t> parameters(sizeof(packet));
    std::memcpy(parameters.data(), &packet, sizeof(packet));
    for (uint32_t d = disk_count_ - GetParam().free_disks; d < disk_count_; ++d) {
      KX_MGMT_DEVICE_ID wire{};
      wire.DeviceID = kFirstDiskId + d;
      if (const host::MgmtDisk* disk = config.FindDisk(wire.DeviceID))
        wire.DeviceHandle = {disk->handle, disk->route};
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&wire);
      parameters.insert(parameters.end(), p, p + sizeof(wire));
    }
    client.Command(KX_CMD_CREATE_DEVICE, parameters);
  }

  // One member of every redundant array fails from its next command on; "" or what went wrong.
  std::string FailMembers(host::Computer& pc) {
    const Scenario& s = GetParam();
    for (size_t k = 0; k < arrays_.size(); ++k) {
      if (!Redundant(s.arrays[k].level)) continue;
      sim::FaultPlan* plan = Faults(pc, members_[k][k % members_[k].size()]);
      if (plan == nullptr) return "no drive to fail";
      plan->AddCommand({plan->Seen() + 1, sim::FaultAction::kFail, 0, true});
      arrays_[k].degraded = true;
    }
    return "";
  }

  // One run of the scenario from the golden images; with cut_after 0 it only counts. The loss it
  // met, or "" (also when the cut was never reached: `reached` says).
  std::string RunPoint(uint64_t cut_after, uint32_t variant, uint64_t* changes, bool* reached) {
    const Scenario& s = GetParam();
    if (!CopyTree(golden_.path(), work_.path())) return "the images could not be copied";
    rng_.seed(0x5EED);
    clock_ = crash_clock_ = 0;
    last_id_ = 0;
    arrays_.assign(s.arrays.size(), Array{});
    for (size_t k = 0; k < arrays_.size(); ++k) {
      Array& a = arrays_[k];
      a.blocks = layouts_[k].capacity;
      a.windows = {{0, 256}, {a.blocks / 2 - 64, 128}, {a.blocks - 64, 64}};
    }
    host::Computer pc(Settings(MachineText(), work_.path()), image_);
    std::string why;
    sim::MediaChanges& media = sim::MediaChanges::Instance();
    auto arm = [&] { media.Start(cut_after, [&pc] { pc.platform().PowerFail(); }); };
    host::MgmtConfig config;
    std::unique_ptr<host::MgmtClient> client;

    // The prelude, not counted: the state the counted work starts from.
    const bool counted_boot = s.work == Work::kResync || s.work == Work::kBoot;
    if (!counted_boot && !BootAndAttach(pc, &why)) return "prelude " + why;
    if (s.work == Work::kReboot) pc.Crash();  // idle: nothing is lost
    ChooseSurvivors(pc, variant);
    cached_members_ = false;
    switch (s.work) {
      case Work::kCachedMemberWrites:
        why = MemberCachesOn(pc, disk_count_);
        if (!why.empty()) return "prelude: " + why;
        cached_members_ = true;
        break;
      case Work::kConfigUpdate: {
        Load(pc, 3 * kMillisecond, 8);
        Drain(pc);
        client = std::make_unique<host::MgmtClient>(pc);
        std::string error;
        if (!client->Open(&error) || !client->ReadConfig(&config, &error))
          return "prelude: " + error;
        break;
      }
      case Work::kWriteHoleReplay:
        Load(pc, 6 * kMillisecond, 8);
        crash_clock_ = Tick();
        pc.Crash();
        break;
      case Work::kDegradedFlush:
        why = FailMembers(pc);
        if (!why.empty()) return "prelude: " + why;
        Load(pc, 2 * kMillisecond, 4);
        Drain(pc);
        // The failure's recovery and commit may take the drive's time-outs.
        for (int i = 0; i < 3000; ++i) pc.RunFor(kMillisecond);
        break;
      default:
        break;
    }

    // The counted work.
    arm();
    switch (s.work) {
      case Work::kHostWrites:
        Load(pc, 6 * kMillisecond, 8);
        break;
      case Work::kFlush:
      case Work::kDegradedFlush:
        // Writes into the cache, a flush of every array, and the flusher's own work.
        Load(pc, 4 * kMillisecond, 8);
        Drain(pc);
        for (Array& a : arrays_) {
          host::Request flush;
          flush.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
          flush.done = [&a](const host::ScsiResult&) { a.outstanding -= 1; };
          a.outstanding += 1;
          a.unit->Submit(std::move(flush));
        }
        Drain(pc);
        // With battery-backed memory the flush may end at once: the lines go to the disks as
        // the flusher takes them.
        for (int i = 0; i < 2000 && !Cut(); ++i) pc.RunFor(kMillisecond);
        break;
      case Work::kMemberFails:
        why = FailMembers(pc);
        if (!why.empty()) return why;
        Load(pc, 6 * kMillisecond, 6);
        Drain(pc);
        // The failure's recovery and commit may take the drive's time-outs.
        for (int i = 0; i < 3000 && !Cut(); ++i) pc.RunFor(kMillisecond);
        break;
      case Work::kConfigUpdate:
        CreateOverFreeDisks(*client, config);
        client.reset();
        break;
      case Work::kResync:
        if (BootAndAttach(pc, &why)) {
          ChooseSurvivors(pc, variant);
          Load(pc, 2 * kMillisecond, 4);
          Drain(pc);
          EndTasks(pc);
        } else if (!Cut()) {
          return why;
        }
        break;
      case Work::kBoot:
      case Work::kReboot:
        if (!BootAndAttach(pc, &why) && !Cut()) return why;
        break;
      case Work::kWriteHoleReplay:
        if (BootAndAttach(pc, &why)) {
          ChooseSurvivors(pc, variant);
          Load(pc, 2 * kMillisecond, 4);
          Drain(pc);
        } else if (!Cut()) {
          return why;
        }
        break;
      case Work::kCachedMemberWrites:
        // Plain writes into the drive caches, with flushes and a few forced writes among them:
        // what a completed flush covered and every forced write must survive, while the rest
        // are torn, lost or kept out of order by the survivor choice.
        Load(pc, 6 * kMillisecond, 8);
        Drain(pc);
        break;
    }
    media.RunDueCut();
    *changes = media.count();
    *reached = Cut();
    media.Stop();
    if (cut_after == 0) {
      pc.Crash();
      return "";
    }
    crash_clock_ = Tick();
    pc.Crash();

    // Boot, check, fail again straight after the boot, boot, check; then the tasks, a flush, an
    // orderly shutdown and the members.
    if (!BootAndAttach(pc, &why)) return "after the crash: " + why;
    if (s.commits) {
      const std::string broken = ArraysNotNormal(pc);
      if (!broken.empty()) return "after the crash: " + broken;
    }
    std::string loss = Settle("after the crash");
    if (!loss.empty()) return loss;
    crash_clock_ = Tick();
    pc.Crash();
    if (!BootAndAttach(pc, &why)) return "after the second crash: " + why;
    loss = Settle("after the second crash");
    if (!loss.empty()) return loss;
    if (!EndTasks(pc)) return "the tasks did not end";
    for (Array& a : arrays_)
      if (!a.unit->Flush().ok()) return "a flush failed";
    if (!pc.Shutdown()) return "the shutdown failed";
    return MembersConsistent(work_.path());
  }

  void Enumerate() {
    const char* env = std::getenv("KX_CRASH_POINTS");
    const bool all = env != nullptr && std::string(env) == "all";
    const uint64_t wanted = env != nullptr && !all ? std::strtoull(env, nullptr, 10) : 40;
    Figures& figures = figures_;
    figures.name = GetParam().name;
    uint64_t count = 0;
    bool reached = false;
    const std::string counting = RunPoint(0, 0, &count, &reached);
    ASSERT_EQ(counting, "") << "the counting run";
    ASSERT_GT(count, 0u) << "the workload changed nothing on the drives";
    figures.changes = count;
    std::vector<std::string> losses;
    // KX_CRASH_POINT=<k>,<choice> replays that one point alone.
    uint64_t only_k = 0;
    uint32_t only_choice = 0;
    if (const char* one = std::getenv("KX_CRASH_POINT"))
      std::sscanf(one, "%lu,%u", &only_k, &only_choice);
    if (GetParam().point != 0) {
      only_k = GetParam().point;
      only_choice = GetParam().choice;
    }
    // The points to run, with their survivor choices. The long run: every one with every
    // choice. A slice of about `wanted`: points evenly spread, the choices in turn (all of them
    // in a scenario that asks for every choice), and the scenario's last change always (where
    // a commit or a flush ends); a scenario of few changes gets every choice of every point.
    std::vector<std::pair<uint64_t, uint32_t>> picks;
    if (only_k != 0) {
      picks.push_back({only_k, only_choice});
    } else if (all || 3 * count <= wanted) {
      for (uint64_t k = 1; k <= count; ++k)
        for (uint32_t variant = 0; variant < 3; ++variant) picks.push_back({k, variant});
    } else {
      const uint64_t stride = std::max<uint64_t>(1, count / std::max<uint64_t>(wanted, 1));
      auto take = [&](uint64_t k) {
        if (GetParam().every_choice) {
          for (uint32_t variant = 0; variant < 3; ++variant) picks.push_back({k, variant});
        } else {
          picks.push_back({k, uint32_t(picks.size() % 3)});
        }
      };
      for (uint64_t k = 1; k <= count; k += stride) take(k);
      if (picks.back().first != count) take(count);
    }
    // KX_CRASH_SHARD=<i>/<n> takes every n-th pick from the i-th (0-based): a long run spread
    // over several processes.
    uint64_t shard = 0, shards = 1;
    if (const char* part = std::getenv("KX_CRASH_SHARD"))
      if (std::sscanf(part, "%lu/%lu", &shard, &shards) != 2 || shards == 0 || shard >= shards)
        shard = 0, shards = 1;
    for (size_t nth = shard; nth < picks.size(); nth += shards) {
      const auto [k, variant] = picks[nth];
      uint64_t changes = 0;
      const std::string loss = RunPoint(k, variant, &changes, &reached);
      figures.points += 1;
      if (!reached) {
        figures.unreached += 1;
        continue;
      }
      if (!loss.empty()) {
        figures.losses += 1;
        if (losses.size() < 5)
          losses.push_back("point " + std::to_string(k) + " choice " + std::to_string(variant) +
                           ": " + loss);
      }
    }
    AllFigures().push_back(figures);
    std::printf("%s: %llu changes, %llu points, %llu boots, %llu losses\n", figures.name.c_str(),
                static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(figures.points),
                static_cast<unsigned long long>(figures.boots),
                static_cast<unsigned long long>(figures.losses));
    EXPECT_EQ(figures.unreached, 0u) << "points the replay never reached: the run is not "
                                        "deterministic";
    EXPECT_EQ(figures.losses, 0u);
    for (const std::string& l : losses) ADD_FAILURE() << l;
  }

  // In memory: every point copies the images and boots three times over them.
  ScratchDir golden_{"/dev/shm"}, work_{"/dev/shm"};
  std::vector<ArrayLayout> layouts_;
  std::vector<std::vector<uint32_t>> members_;
  uint32_t disk_count_ = 0;
  std::vector<Array> arrays_;
  std::mt19937_64 rng_;
  uint64_t clock_ = 0, crash_clock_ = 0;
  uint32_t last_id_ = 0;
  bool cached_members_ = false;  // the members' write caches are on
  Figures figures_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
};

TEST_P(CrashPoints, EveryPointKeepsEveryAcknowledgedWrite) { Enumerate(); }

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CrashPoints,
    ::testing::Values(
        Scenario{"Raid0Writes", {{Level::Raid0, 2}}, Work::kHostWrites},
        Scenario{"Raid1Writes", {{Level::Raid1, 2}}, Work::kHostWrites},
        Scenario{"Raid10Writes", {{Level::Raid10, 4}}, Work::kHostWrites},
        Scenario{"Raid5Writes", {{Level::Raid5, 3}}, Work::kHostWrites},
        Scenario{"Raid50Writes", {{Level::Raid50, 6}}, Work::kHostWrites},
        Scenario{"VolumeWrites", {{Level::Volume, 2}}, Work::kHostWrites},
        Scenario{"WriteBackFlush",
                 {{Level::Raid1, 2, true}, {Level::Raid5, 3, true}},
                 Work::kFlush,
                 true},
        // A mirror: on a RAID5 a degraded stripe write cut between its data and its parity is
        // the write hole (the disabled case below).
        Scenario{.name = "MemberFailureCommit",
                 .arrays = {{Level::Raid1, 2}},
                 .work = Work::kMemberFails,
                 .commits = true},
        Scenario{"ConfigurationUpdate", {{Level::Raid1, 2}}, Work::kConfigUpdate, false, 2, true},
        Scenario{"ResyncTask",
                 {{Level::Raid1, 2, false, true}, {Level::Raid5, 3, false, true}},
                 Work::kResync,
                 false,
                 0,
                 true},
        Scenario{"WriteHoleReplay", {{Level::Raid5, 3}}, Work::kWriteHoleReplay, true, 0, true},
        // Five disks: a power failure after each packet and after each commit sector (on disks
        // the machine owns already, with every survivor choice).
        Scenario{.name = "BootCommit",
                 .arrays = {{Level::Raid5, 3}, {Level::Raid1, 2}},
                 .work = Work::kBoot,
                 .commits = true},
        Scenario{.name = "RebootCommit",
                 .arrays = {{Level::Raid5, 3}, {Level::Raid1, 2}},
                 .work = Work::kReboot,
                 .commits = true,
                 .every_choice = true},
        // The configuration NV region holds the update's copy before the first commit sector.
        Scenario{.name = "RebootCommitBatteryBacked",
                 .arrays = {{Level::Raid5, 3}, {Level::Raid1, 2}},
                 .work = Work::kReboot,
                 .nv = true,
                 .commits = true},
        Scenario{.name = "CachedMemberWrites",
                 .arrays = {{Level::Raid1, 2}, {Level::Raid5, 3}},
                 .work = Work::kCachedMemberWrites},
        // The write-hole log gives an entry back when its write ends, while the data may still
        // be in a drive's cache: the boot must not take the log alone for what is in question.
        Scenario{.name = "CachedMemberWritesBatteryBacked",
                 .arrays = {{Level::Raid1, 2}, {Level::Raid5, 3}},
                 .work = Work::kCachedMemberWrites,
                 .nv = true},
        // The same with write-back arrays: a line may be cleaned, and its log entry freed, only
        // once the flush's writes are on the media.
        Scenario{.name = "CachedMemberWritesWriteBackBatteryBacked",
                 .arrays = {{Level::Raid1, 2, true}, {Level::Raid5, 3, true}},
                 .work = Work::kCachedMemberWrites,
                 .nv = true},
        // A degraded RAID5's stripe writes hold their new parity in battery-backed memory until
        // both survivors have theirs: a cut between the two is repaired from that parity.
        Scenario{.name = "DegradedRaid5FlushBatteryBacked",
                 .arrays = {{Level::Raid5, 3, true}},
                 .work = Work::kDegradedFlush,
                 .nv = true}),
    ScenarioName);

// The RAID5 write hole of an array without write-back caching: a RAID5 whose member fails
// under writes loses a block never written when the power fails inside a write to the stripe
// after the failure was committed (point 41 of 42 in a plain build, every survivor choice; the
// point moves with the build's speed): the write's new data unit and new parity go to the two
// surviving members together, and the power fails between the two. After the boot, degraded,
// block 0 (on the failed member) is rebuilt from the old parity and the new data, and reads
// back as block 128's stamp. Nothing on the disks tells the boot that the stripe was being
// written. Battery-backed memory does not help such an array: its write-hole log names the
// range only, the new data and parity were never in that memory, and the log's replay reads the
// missing block from the two members that disagree (the same point loses the block with it).
// With write-back caching the hole is closed (DegradedRaid5FlushBatteryBacked above). Run it
// with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_KnownLoss, CrashPoints,
                         ::testing::Values(Scenario{
                             .name = "MemberFailureCommitPoint41",
                             .arrays = {{Level::Raid1, 2}, {Level::Raid5, 3}},
                             .work = Work::kMemberFails,
                             .point = 41,
                             .choice = 0}),
                         ScenarioName);

}  // namespace
}  // namespace kxsys
