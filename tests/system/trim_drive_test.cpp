// What the drives receive for an UNMAP, on the booted machine: every SATA disk of an
// `ahci_trim_log` controller keeps the ranges of each DATA SET MANAGEMENT (TRIM) it took, so a
// test compares them with the ranges the host sent, mapped onto the members by a layout model
// of its own. Also two drives that report one serial number: each keeps its own features, and
// each gets only its own commands.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "array_writer.h"
#include "driver_state.h"
#include "host/devices.h"
#include "host/mgmt_client.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint8_t kDataSetManagement = 0x06;

// Half-open block ranges [first, end) of one drive, merged where they touch.
class RangeSet {
 public:
  void Add(uint64_t first, uint64_t count) {
    if (count == 0) return;
    uint64_t end = first + count;
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin() && std::prev(it)->second >= first) {
      --it;
      first = it->first;
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_[first] = end;
  }
  bool operator==(const RangeSet& other) const { return ranges_ == other.ranges_; }
  bool empty() const { return ranges_.empty(); }
  // The first place where the two sets differ, for failure messages.
  std::string FirstDifference(const RangeSet& other) const {
    auto a = ranges_.begin();
    auto b = other.ranges_.begin();
    while (a != ranges_.end() && b != other.ranges_.end() && *a == *b) ++a, ++b;
    auto text = [](const std::map<uint64_t, uint64_t>& m, decltype(a) at) {
      return at == m.end()
                 ? std::string("nothing")
                 : "[" + std::to_string(at->first) + ", " + std::to_string(at->second) + ")";
    };
    return text(ranges_, a) + " against " + text(other.ranges_, b);
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

// A SATA disk that keeps the TRIM ranges of every DATA SET MANAGEMENT command it completed, and
// counts those it refused. Everything else goes to the disk unchanged.
class TrimLog : public sim::AtaDevice {
 public:
  explicit TrimLog(std::shared_ptr<sim::AtaDevice> disk) : disk_(std::move(disk)) {}

  sim::AtaTaskFile Signature() const override { return disk_->Signature(); }
  uint8_t Generation() const override { return disk_->Generation(); }
  sim::Nanoseconds ReadyDelay() const override { return disk_->ReadyDelay(); }
  void Reset() override { disk_->Reset(); }
  void SoftReset() override { disk_->SoftReset(); }
  void PowerOn() override { disk_->PowerOn(); }
  void PowerLoss() override { disk_->PowerLoss(); }
  sim::AtaTicket Arrive(const sim::AtaCommand& command) override { return disk_->Arrive(command); }
  sim::AtaResult Execute(const sim::AtaCommand& command, const sim::AtaTicket& ticket,
                         const uint8_t* packet, sim::AtaTransfer& transfer) override {
    if (command.command != kDataSetManagement) {
      return disk_->Execute(command, ticket, packet, transfer);
    }
    Capture capture(transfer);
    sim::AtaResult result = disk_->Execute(command, ticket, packet, capture);
    std::lock_guard<std::mutex> guard(lock_);
    if ((result.output.status & sim::ata::kStatusErr) != 0) {
      refused_ += 1;
      return result;
    }
    for (size_t at = 0; at + 8 <= capture.bytes.size(); at += 8) {
      uint64_t entry = 0;
      for (int i = 7; i >= 0; --i) entry = entry << 8 | capture.bytes[at + i];
      trimmed_.Add(entry & 0xFFFFFFFFFFFFull, entry >> 48);
    }
    commands_ += 1;
    return result;
  }

  sim::SataDisk& disk() { return *std::dynamic_pointer_cast<sim::SataDisk>(disk_); }
  RangeSet Trimmed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return trimmed_;
  }
  uint32_t Commands() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  uint32_t Refused() const {
    std::lock_guard<std::mutex> guard(lock_);
    return refused_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    trimmed_ = RangeSet();
    commands_ = refused_ = 0;
  }

 private:
  // The host's side of the command, with a copy of what the disk took from it.
  struct Capture : sim::AtaTransfer {
    explicit Capture(sim::AtaTransfer& inner) : inner(inner) {}
    bool ToHost(const void* data, uint64_t length) override { return inner.ToHost(data, length); }
    bool FromHost(void* data, uint64_t length) override {
      if (!inner.FromHost(data, length)) return false;
      const uint8_t* p = static_cast<const uint8_t*>(data);
      bytes.insert(bytes.end(), p, p + length);
      return true;
    }
    sim::AtaTransfer& inner;
    std::vector<uint8_t> bytes;
  };

  std::shared_ptr<sim::AtaDevice> disk_;
  mutable std::mutex lock_;
  RangeSet trimmed_;
  uint32_t commands_ = 0;
  uint32_t refused_ = 0;
};

// "ahci_trim_log": the machine's AHCI controller, with a TrimLog around each SATA disk.
void RegisterTrimLogController() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::RegisterStandardDevices();
    host::RegisterDeviceType("ahci_trim_log",
                             [](const host::ControllerSpec& spec, host::DeviceContext& context,
                                std::string* error) -> std::shared_ptr<sim::PciFunction> {
                               host::ControllerSpec standard = spec;
                               standard.type = "ahci";
                               auto hba = std::dynamic_pointer_cast<sim::AhciHba>(
                                   host::MakeDevice(standard, context, error));
                               if (hba == nullptr) return nullptr;
                               for (uint32_t port = 0; port < 32; ++port) {
                                 std::shared_ptr<sim::AtaDevice> drive = hba->Drive(port);
                                 if (std::dynamic_pointer_cast<sim::SataDisk>(drive) != nullptr)
                                   hba->AttachDrive(port, std::make_shared<TrimLog>(drive));
                               }
                               return hba;
                             });
  });
}

std::vector<TrimLog*> TrimLogs(host::Computer& pc, uint32_t drives) {
  std::vector<TrimLog*> logs;
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  EXPECT_NE(hba, nullptr);
  for (uint32_t d = 0; hba != nullptr && d < drives; ++d) {
    logs.push_back(dynamic_cast<TrimLog*>(hba->Drive(d).get()));
    EXPECT_NE(logs.back(), nullptr) << "drive " << d;
  }
  return logs;
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::vector<uint8_t> Ask(host::Unit& unit, const std::vector<uint8_t>& cdb, uint32_t length) {
  std::vector<uint8_t> buffer(length, 0);
  host::ScsiResult r = unit.Raw(cdb, SRB_FLAGS_DATA_IN, buffer.data(), length);
  EXPECT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
  return buffer;
}

bool InvalidFieldInParameterList(const host::ScsiResult& r) {
  return !r.ok() && r.sense.size() >= 14 && (r.sense[2] & 0x0F) == 0x05 && r.sense[12] == 0x26;
}

using Ranges = std::vector<std::pair<uint64_t, uint32_t>>;

// ---- The advertised limits, taken in full ----

struct LimitCase {
  const char* name;
  bool legacy;  // one blank disk; else an array written onto the disks
  Level level;
  uint32_t disks;
  uint32_t sector;
  // An UNMAP of more descriptors than advertised is refused; an array's list goes whole to the
  // core, which walks every descriptor it is sent.
  bool refuses_more;
};

// A machine whose drives log the TRIM ranges they receive; it is crashed at the end of a test,
// which must leave no platform fault behind.
template <typename Base>
class TrimLogMachine : public Base {
 protected:
  void SetUp() override { RegisterTrimLogController(); }
  void TearDown() override {
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
      pc_.reset();  // before the derived test's images and folders go
    }
  }
  std::unique_ptr<host::Computer> pc_;
};

class UnmapLimits : public TrimLogMachine<::testing::TestWithParam<LimitCase>> {
 protected:
  // Where logical range [lba, lba + count) lies on each disk: a model of the layouts written
  // apart from the driver's mapping.
  std::vector<RangeSet> Expected(const Ranges& list) const {
    const LimitCase& c = GetParam();
    std::vector<RangeSet> out(c.legacy ? 1 : c.disks);
    for (const auto& [lba, count] : list) {
      if (c.legacy) {
        out[0].Add(layout_.data_start + lba, count);
        continue;
      }
      if (c.level == Level::Raid1) {
        for (uint32_t d = 0; d < 2; ++d)
          out[layout_.first_disk + d].Add(layout_.data_start + lba, count);
        continue;
      }
      // RAID0: stripe unit by stripe unit.
      const uint64_t unit = layout_.stripe_sectors;
      for (uint64_t at = lba; at < lba + count;) {
        const uint64_t n = at / unit;
        const uint64_t piece = std::min<uint64_t>(unit - at % unit, lba + count - at);
        out[layout_.first_disk + n % layout_.spans].Add(
            layout_.data_start + (n / layout_.spans) * unit + at % unit, piece);
        at += piece;
      }
    }
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
  ArrayLayout layout_;
};

TEST_P(UnmapLimits, TheAdvertisedMostIsTakenWholeAndOneMoreDescriptorReachesNoDrive) {
  const LimitCase& c = GetParam();
  const uint32_t drives = c.legacy ? 1 : c.disks;
  std::string machine = "controller sata0 ahci_trim_log ports=" + std::to_string(drives) + "\n";
  std::vector<ImageDisk> disks;
  for (uint32_t d = 0; d < drives; ++d) {
    const std::string image = "d" + std::to_string(d) + ".img";
    machine += "drive sata0 port=" + std::to_string(d) + " image=" + image +
               " size=24G sector=" + std::to_string(c.sector) + " trim=on rpm=1\n";
    disks.push_back({dir_.path() + "/" + image, c.sector, 24ull << 30});
  }
  machine += "nv_dir nv\n";
  std::string error;
  if (!c.legacy) {
    std::vector<uint32_t> members;
    for (uint32_t d = 0; d < c.disks; ++d) members.push_back(d);
    // Room for the advertised most of every list below.
    const uint64_t memberSectors = (20ull << 30) / c.sector;
    std::vector<ArrayLayout> layouts;
    ASSERT_TRUE(WriteArrayImages(disks, {{c.level, members, memberSectors}}, &layouts, &error))
        << error;
    layout_ = layouts[0];
  }
  pc_ = std::make_unique<host::Computer>(Settings(machine, dir_.path()), image_);
  ASSERT_TRUE(pc_->Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = Disks(*pc_);
  ASSERT_EQ(units.size(), 1u);
  host::Unit& unit = *units[0];
  if (c.legacy) {
    TakeLegacyDataStart(*pc_, &layout_);
    if (HasFatalFailure()) return;
  }
  std::vector<TrimLog*> logs = TrimLogs(*pc_, drives);
  ASSERT_EQ(logs.size(), drives);

  // The limits, as the host's disk class reads them.
  const std::vector<uint8_t> limits = Ask(unit, {0x12, 1, 0xB0, 0, 64, 0}, 64);
  ASSERT_EQ(limits[1], 0xB0);
  const uint32_t most = Be32(limits, 24);    // MAXIMUM UNMAP BLOCK DESCRIPTOR COUNT
  const uint32_t blocks = Be32(limits, 20);  // MAXIMUM UNMAP LBA COUNT
  ASSERT_GE(most, 2u);
  ASSERT_GE(blocks, most);
  ASSERT_LE(uint64_t(most) * (blocks + 4097), unit.info().blocks) << "the unit is too small";

  // The advertised descriptor count, each of the largest LBA count, with gaps between them
  // and starts on no stripe boundary; and as many, of that count in all.
  Ranges eachLargest, largestInAll;
  for (uint32_t d = 0; d < most; ++d) eachLargest.push_back({77 + d * (blocks + 4097ull), blocks});
  for (uint32_t d = 0, left = blocks; d < most; ++d) {
    const uint32_t count = d + 1 == most ? left : blocks / most - d % 3;
    largestInAll.push_back({3 + d * (2ull * blocks / most + 5), count});
    left -= count;
  }
  for (const Ranges* list : {&eachLargest, &largestInAll}) {
    SCOPED_TRACE(list == &eachLargest ? "each descriptor of the largest count"
                                      : "the largest count over all descriptors");
    for (TrimLog* log : logs) log->Clear();
    host::ScsiResult r = unit.Unmap(*list);
    ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status) << ", sense " << SenseText(r.sense);
    const std::vector<RangeSet> want = Expected(*list);
    for (uint32_t d = 0; d < drives; ++d) {
      EXPECT_EQ(logs[d]->Refused(), 0u) << "drive " << d << " refused a TRIM";
      const RangeSet got = logs[d]->Trimmed();
      EXPECT_TRUE(got == want[d]) << "drive " << d << " was trimmed "
                                  << got.FirstDifference(want[d]);
    }
  }

  // One descriptor more than advertised, of one block each.
  Ranges oneMore;
  for (uint32_t d = 0; d <= most; ++d) oneMore.push_back({1000 + 8ull * d, 1});
  for (TrimLog* log : logs) log->Clear();
  host::ScsiResult r = unit.Unmap(oneMore);
  const std::vector<RangeSet> want = Expected(oneMore);
  if (c.refuses_more) {
    EXPECT_TRUE(InvalidFieldInParameterList(r))
        << "SRB status " << int(r.srb_status) << ", sense " << SenseText(r.sense);
  } else {
    EXPECT_TRUE(r.ok()) << "SRB status " << int(r.srb_status) << ", sense " << SenseText(r.sense);
  }
  for (uint32_t d = 0; d < drives; ++d) {
    const RangeSet got = logs[d]->Trimmed();
    if (c.refuses_more) {
      EXPECT_EQ(logs[d]->Commands() + logs[d]->Refused(), 0u) << "drive " << d << " got a TRIM";
    } else {
      EXPECT_TRUE(got == want[d]) << "drive " << d << " was trimmed "
                                  << got.FirstDifference(want[d]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, UnmapLimits,
                         ::testing::Values(LimitCase{"Legacy", true, Level::Raid0, 0, 512, true},
                                           LimitCase{"Legacy4K", true, Level::Raid0, 0, 4096, true},
                                           LimitCase{"Raid1", false, Level::Raid1, 2, 512, false},
                                           LimitCase{"Raid0", false, Level::Raid0, 2, 512, false}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Two drives of one serial number ----

// Drives that report one serial number get one id from the hardware layer. Here the drive on
// port 0 (a member of a RAID1 with port 2) can TRIM and does not rotate; the blank drive on
// port 1, a LEGACY unit, rotates and cannot TRIM. Each unit must show its own drives' features,
// and every command must reach the drive it was meant for, also those the controller held
// back while its command slots were busy.
class OneSerial : public TrimLogMachine<::testing::Test> {
 protected:
  // Writes `lbas` of `count` blocks each, all in flight at once; waits for them.
  void WriteTogether(host::Unit& unit, const std::vector<uint64_t>& lbas, uint32_t count,
                     std::vector<std::vector<uint8_t>>& data, uint32_t round) {
    const uint32_t block = unit.info().block_size;
    uint32_t done = 0, failed = 0;
    for (uint64_t lba : lbas) data.push_back(Stamp(lba, count, block, round));
    for (size_t w = 0; w < lbas.size(); ++w)
      unit.Submit(Write10(lbas[w], count, block, data[w].data(), [&](const host::ScsiResult& r) {
        done += 1;
        failed += r.ok() ? 0 : 1;
      }));
    ASSERT_TRUE(pc_->RunUntil([&] { return done == lbas.size(); }, 60 * kSecond));
    EXPECT_EQ(failed, 0u);
  }
  static constexpr uint64_t kSecond = 1000ull * 1000 * 1000;
  ScratchDir dir_;
  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_DRIVER_IMAGE);
};

TEST_F(OneSerial, EachDriveKeepsItsFeaturesAndGetsOnlyItsOwnCommands) {
  // Two command slots and no queued commands, so that writes wait in the ports' start queues.
  const std::string machine =
      "controller sata0 ahci_trim_log ports=3 slots=2\n"
      "drive sata0 port=0 image=d0.img size=1G serial=KXSAME0001 trim=on rpm=1 ncq=0\n"
      "drive sata0 port=1 image=d1.img size=2G serial=KXSAME0001 trim=off rpm=7200 ncq=0\n"
      "drive sata0 port=2 image=d2.img size=1G serial=KXOTHER002 trim=on rpm=1 ncq=0\n"
      "nv_dir nv\n";
  const std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", 512, 1ull << 30},
                                        {dir_.path() + "/d2.img", 512, 1ull << 30}};
  const std::string legacyImage = dir_.path() + "/d1.img";
  std::vector<ArrayLayout> layouts;
  std::string error;
  ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x40000}}, &layouts, &error))
      << error;
  const ArrayLayout& layout = layouts[0];
  pc_ = std::make_unique<host::Computer>(Settings(machine, dir_.path()), image_);
  ASSERT_TRUE(pc_->Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> units = Disks(*pc_);
  ASSERT_EQ(units.size(), 2u);
  if (units[0]->info().blocks != layout.capacity) std::swap(units[0], units[1]);
  host::Unit& mirror = *units[0];
  host::Unit& legacy = *units[1];
  ASSERT_EQ(mirror.info().blocks, layout.capacity);
  ASSERT_EQ(legacy.info().blocks, 2ull << 21) << "the LEGACY unit of the drive on port 1";
  std::vector<TrimLog*> logs = TrimLogs(*pc_, 3);
  ASSERT_EQ(logs.size(), 3u);

  // Features: the mirror's members can TRIM and do not rotate; the LEGACY drive is the other
  // way round.
  struct Seen {
    host::Unit* unit;
    bool unmaps;
    uint16_t rotation;
  };
  for (const Seen& s : {Seen{&mirror, true, 1}, Seen{&legacy, false, 7200}}) {
    SCOPED_TRACE(s.unit == &mirror ? "the RAID1" : "the LEGACY unit");
    const std::vector<uint8_t> limits = Ask(*s.unit, {0x12, 1, 0xB0, 0, 64, 0}, 64);
    const std::vector<uint8_t> rotation = Ask(*s.unit, {0x12, 1, 0xB1, 0, 64, 0}, 64);
    EXPECT_EQ(limits.size() > 23 && Be32(limits, 20) != 0, s.unmaps) << "VPD B0 UNMAP limits";
    EXPECT_EQ(rotation[4] << 8 | rotation[5], s.rotation) << "VPD B1 medium rotation rate";
    host::ScsiResult r = s.unit->Unmap({{64, 8}, {1000, 300}});
    EXPECT_EQ(r.ok(), s.unmaps) << "SRB status " << int(r.srb_status) << ", sense "
                                << SenseText(r.sense);
  }
  // The LEGACY device also carries its drive's rotation and TRIM support for the management
  // view: its own drive's, not those of the drive of its serial number.
  auto** table = static_cast<KX_CORE_LOGICAL_DEVICE**>(image_->Symbol("KX_LogicalDevices"));
  ASSERT_NE(table, nullptr);
  const KX_CORE_LOGICAL_DEVICE* passThrough = nullptr;
  for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h)
    if (table[h] != nullptr && table[h]->base_type == KX_LEVEL_LEGACY) passThrough = table[h];
  ASSERT_NE(passThrough, nullptr);
  EXPECT_EQ(passThrough->LegacyAddress[0] | passThrough->LegacyAddress[1] << 8, 7200);
  EXPECT_EQ(passThrough->LegacyAddress[2] & 1, 0) << "TRIM support";

  RangeSet mirrored;
  mirrored.Add(layout.data_start + 64, 8);
  mirrored.Add(layout.data_start + 1000, 300);
  for (uint32_t d = 0; d < 3; ++d) {
    EXPECT_EQ(logs[d]->Refused(), 0u) << "drive " << d << " was sent a TRIM it refused";
    const RangeSet got = logs[d]->Trimmed();
    const RangeSet want = d == 1 ? RangeSet() : mirrored;
    EXPECT_TRUE(got == want) << "drive " << d << " was trimmed " << got.FirstDifference(want);
  }

  // The mirror's data first; then writes to the LEGACY unit at the places of the drive on
  // port 1 that hold the mirror's data on the drive of one serial.
  const uint32_t count = 16, writes = 48, block = 512;
  std::vector<uint64_t> mirrorLbas, legacyLbas;
  for (uint32_t w = 0; w < writes; ++w) {
    mirrorLbas.push_back(w * 200ull);
    legacyLbas.push_back(layout.data_start + w * 200ull);
  }
  std::vector<std::vector<uint8_t>> mirrorData, legacyData;
  ASSERT_NO_FATAL_FAILURE(WriteTogether(mirror, mirrorLbas, count, mirrorData, 1));
  ASSERT_TRUE(mirror.Flush().ok());
  ASSERT_NO_FATAL_FAILURE(WriteTogether(legacy, legacyLbas, count, legacyData, 2));
  ASSERT_TRUE(pc_->Shutdown());
  pc_.reset();

  // Each drive holds its own unit's data, block by block.
  const std::string mirrorImages[2] = {disks[0].path, disks[1].path};
  for (uint32_t w = 0; w < writes; ++w)
    for (uint32_t b = 0; b < count; ++b) {
      const uint8_t* want = mirrorData[w].data() + b * block;
      for (const std::string& path : mirrorImages) {
        std::vector<uint8_t> got =
            ReadFileAt(path, (layout.data_start + mirrorLbas[w] + b) * block, block);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), want))
            << "mirror block " << mirrorLbas[w] + b << " on " << path;
      }
      want = legacyData[w].data() + b * block;
      std::vector<uint8_t> got = ReadFileAt(legacyImage, (legacyLbas[w] + b) * block, block);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want))
          << "LEGACY block " << legacyLbas[w] + b << " on the drive on port 1";
    }
}

}  // namespace
}  // namespace kxsys
