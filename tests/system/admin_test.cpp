// Array management on the whole machine: arrays created and deleted through the management
// client (configuration unit, port driver, miniport, core) are committed to the disks, so that
// the next boot, after a crash or an orderly shutdown, finds them with their extents, and the
// data written through them reads back.
#include <gtest/gtest.h>

#include <set>

#include <cstring>
#include <memory>
#include <random>

#include "array_writer.h"
#include "driver_image.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_status.h"
#include "sim/bytes.h"
#include "system_rig.h"

namespace kxsys {
namespace {

constexpr uint64_t kFirstDiskId = 0xD10;  // the writer's ids, disk by disk

// Four 2 GiB disks of 512-byte sectors and two of 4096, behind two controllers; the drives'
// volatile write caches are on, and a crash loses what they hold.
std::string MachineText() {
  std::string text = "controller sata0 ahci ports=4\ncontroller sata1 ahci ports=4\n";
  for (int i = 0; i < 6; ++i)
    text += "drive sata" + std::to_string(i / 4) + " port=" + std::to_string(i % 4) + " image=d" +
            std::to_string(i) + ".img size=2G" + (i >= 4 ? " sector=4096" : "") + "\n";
  return text + "nv_dir nv\n";
}

template <typename T>
void Append(std::vector<uint8_t>& bytes, const T& value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof(T));
}

struct Shape {
  uint32_t level, spans, members;
};

class Administration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every disk a free member disk: the system's metadata, no array.
    std::vector<ImageDisk> disks;
    for (int i = 0; i < 6; ++i)
      disks.push_back(
          {dir_.path() + "/d" + std::to_string(i) + ".img", i >= 4 ? 4096u : 512u, 2ull << 30});
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {}, nullptr, &error)) << error;
    pc_ = std::make_unique<host::Computer>(Settings(MachineText(), dir_.path()), image_);
  }
  void TearDown() override {
    if (pc_->running()) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }

  // Boots and opens the management client.
  void Boot() {
    std::string error;
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    Disks(*pc_);
    client_ = std::make_unique<host::MgmtClient>(*pc_);
    ASSERT_TRUE(client_->Open(&error)) << error;
  }

  host::MgmtConfig Config() {
    host::MgmtConfig config;
    std::string error;
    EXPECT_TRUE(client_->ReadConfig(&config, &error)) << error;
    return config;
  }

  // Write command 2 as the kx tool sends it; the core's status.
  uint32_t Create(const Shape& shape, uint64_t mib, const std::vector<uint64_t>& disks) {
    host::MgmtConfig config = Config();
    KX_CREATE_DEVICE_PACKET packet{};
    packet.base_type = shape.level;
    packet.MemberCount = static_cast<uint32_t>(disks.size());
    packet.CreateFlags = KX_CREATE_FLAG_NO_TASK;
    packet.SizeMiB = mib;
    packet.first_count = shape.spans;
    packet.second_count = shape.members;
    packet.Priority = 50;
    std::vector<uint8_t> parameters;
    Append(parameters, packet);
    for (uint64_t id : disks) {
      const host::MgmtDisk* disk = config.FindDisk(id);
      EXPECT_NE(disk, nullptr) << std::hex << id;
      KX_MGMT_DEVICE_ID wire{};
      wire.DeviceID = id;
      if (disk != nullptr) wire.DeviceHandle = {disk->handle, disk->route};
      Append(parameters, wire);
    }
    return client_->Command(KX_CMD_CREATE_DEVICE, parameters).status;
  }

  uint32_t Delete(const host::MgmtArray& array) {
    KX_DELETE_DEVICE_PACKET packet{0, 1};
    KX_MGMT_DEVICE_ID wire{};
    wire.DeviceID = array.id;
    wire.DeviceHandle = {array.handle, 0};
    std::vector<uint8_t> parameters;
    Append(parameters, packet);
    Append(parameters, wire);
    return client_->Command(KX_CMD_DELETE_DEVICE, parameters).status;
  }

  // The array over these disks (first member's disk), or null.
  static const host::MgmtArray* ArrayOn(const host::MgmtConfig& config, uint64_t disk) {
    for (const host::MgmtArray& a : config.arrays)
      if (!a.members.empty() && a.members[0].disk_id == disk) return &a;
    return nullptr;
  }

  // The unit whose VPD page 83h names the array (the driver's id after the controller's).
  // A configuration change reaches the units a moment later, with a bus change.
  std::shared_ptr<host::Unit> UnitOf(uint64_t id) {
    pc_->RunFor(2ull * 1000 * 1000 * 1000);
    for (const auto& unit : Disks(*pc_)) {
      const std::vector<uint8_t>& d = unit->info().identifiers;
      if (d.size() < 20) continue;
      uint64_t got = 0;
      for (int b = 7; b >= 0; --b) got = got << 8 | d[12 + b];
      if (got == id) return unit;
    }
    return nullptr;
  }

  void WriteSome(host::Unit& unit, Reference& ref, uint32_t round) {
    const uint64_t blocks = unit.info().blocks;
    const uint32_t block = unit.info().block_size;
    const uint64_t at[] = {0, 127, blocks / 2 - 5, blocks - 64};
    for (uint64_t lba : at) {
      std::vector<uint8_t> data = Stamp(lba, 64, block, round);
      ASSERT_TRUE(unit.Write(lba, 64, data.data()).ok()) << lba;
      ref.Write(lba, 64, data.data());
    }
  }

  void ExpectData(host::Unit& unit, const Reference& ref) {
    const uint64_t blocks = unit.info().blocks;
    const uint64_t at[] = {0, 127, blocks / 2 - 5, blocks - 64};
    for (uint64_t lba : at) {
      std::vector<uint8_t> got(64ull * unit.info().block_size);
      ASSERT_TRUE(unit.Read(lba, 64, got.data()).ok()) << lba;
      EXPECT_EQ(ref.FirstMismatch(lba, 64, got), -1) << lba;
    }
  }

  ScratchDir dir_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
  std::unique_ptr<host::Computer> pc_;
  std::unique_ptr<host::MgmtClient> client_;
};

// The same members in the same places as before the power went.
void ExpectSameArray(const host::MgmtArray& want, const host::MgmtArray* got) {
  ASSERT_NE(got, nullptr) << "array 0x" << std::hex << want.id << " not found";
  EXPECT_EQ(got->id, want.id);
  EXPECT_EQ(got->level, want.level);
  EXPECT_EQ(got->sectors, want.sectors);
  EXPECT_EQ(got->spans, want.spans);
  EXPECT_EQ(got->members_per_span, want.members_per_span);
  ASSERT_EQ(got->members.size(), want.members.size());
  for (size_t m = 0; m < want.members.size(); ++m) {
    EXPECT_EQ(got->members[m].disk_id, want.members[m].disk_id) << m;
    EXPECT_EQ(got->members[m].start, want.members[m].start) << m;
    EXPECT_EQ(got->members[m].sectors, want.members[m].sectors) << m;
  }
}

TEST_F(Administration, ArraysCreatedThroughTheClientAreThereAfterACrashAndARestart) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  struct Case {
    const char* name;
    Shape shape;
    uint64_t mib;
    std::vector<uint64_t> disks;
  } cases[] = {
      {"RAID0", {KX_LEVEL_MIRROR, 2, 1}, 300, {kFirstDiskId, kFirstDiskId + 1}},
      {"RAID1", {KX_LEVEL_MIRROR, 1, 2}, 200, {kFirstDiskId + 2, kFirstDiskId + 3}},
      {"RAID1 of 4096-byte sectors",
       {KX_LEVEL_MIRROR, 1, 2},
       100,
       {kFirstDiskId + 4, kFirstDiskId + 5}},
  };
  std::vector<host::MgmtArray> made;
  std::vector<Reference> refs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Create(c.shape, c.mib, c.disks), KX_STATUS_SUCCESS);
    const host::MgmtConfig config = Config();
    const host::MgmtArray* a = ArrayOn(config, c.disks[0]);
    ASSERT_NE(a, nullptr);
    made.push_back(*a);
    std::shared_ptr<host::Unit> unit = UnitOf(a->id);
    ASSERT_NE(unit, nullptr) << "no unit of the new array";
    refs.emplace_back(unit->info().block_size);
    ASSERT_NO_FATAL_FAILURE(WriteSome(*unit, refs.back(), 1));
  }
  EXPECT_TRUE(pc_->platform().Faults().empty());
  pc_->Crash();

  ASSERT_NO_FATAL_FAILURE(Boot());
  host::MgmtConfig config = Config();
  for (size_t c = 0; c < made.size(); ++c) {
    SCOPED_TRACE(std::string(cases[c].name) + " after the crash");
    ExpectSameArray(made[c], config.FindArray(made[c].id));
    std::shared_ptr<host::Unit> unit = UnitOf(made[c].id);
    ASSERT_NE(unit, nullptr);
    ExpectData(*unit, refs[c]);
    WriteSome(*unit, refs[c], 2);
  }
  ASSERT_TRUE(pc_->Shutdown());

  ASSERT_NO_FATAL_FAILURE(Boot());
  config = Config();
  for (size_t c = 0; c < made.size(); ++c) {
    SCOPED_TRACE(std::string(cases[c].name) + " after the restart");
    ExpectSameArray(made[c], config.FindArray(made[c].id));
    std::shared_ptr<host::Unit> unit = UnitOf(made[c].id);
    ASSERT_NE(unit, nullptr);
    ExpectData(*unit, refs[c]);
  }
}

// One host request in flight: its buffer and how often it ended.
struct InFlight {
  bool write = false;
  uint64_t lba = 0;
  uint32_t blocks = 0;
  std::vector<uint8_t> data;
  uint32_t ends = 0;
  uint8_t srb_status = 0;
};

void SubmitTo(host::Unit& unit, InFlight& io) {
  host::Request r;
  r.cdb.assign(10, 0);
  r.cdb[0] = io.write ? SCSIOP_WRITE : SCSIOP_READ;
  sim::PutBe32(&r.cdb[2], static_cast<uint32_t>(io.lba));
  sim::PutBe16(&r.cdb[7], static_cast<uint16_t>(io.blocks));
  r.flags = io.write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
  r.data = io.data.data();
  r.length = static_cast<uint32_t>(io.data.size());
  r.done = [&io](const host::ScsiResult& result) {
    io.ends += 1;
    io.srb_status = result.srb_status;
  };
  unit.Submit(std::move(r));
}

// An array deleted while host requests run on it and on another array: every request ends
// once; the deleted array's end with success or an error, the other array's succeed and its
// data is intact, now and after a crash.
TEST_F(Administration, DeletingAnArrayUnderHostIoLosesNothingOfAnother) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_EQ(Create({KX_LEVEL_MIRROR, 2, 1}, 300, {kFirstDiskId, kFirstDiskId + 1}),
            KX_STATUS_SUCCESS);
  ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2}, 200, {kFirstDiskId + 2, kFirstDiskId + 3}),
            KX_STATUS_SUCCESS);
  host::MgmtConfig config = Config();
  const host::MgmtArray* kept = ArrayOn(config, kFirstDiskId);
  const host::MgmtArray* doomed = ArrayOn(config, kFirstDiskId + 2);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(doomed, nullptr);
  const host::MgmtArray keptArray = *kept;
  const host::MgmtArray doomedArray = *doomed;
  std::shared_ptr<host::Unit> keep = UnitOf(keptArray.id);
  std::shared_ptr<host::Unit> gone = UnitOf(doomedArray.id);
  ASSERT_NE(keep, nullptr);
  ASSERT_NE(gone, nullptr);
  Reference ref(512);
  ASSERT_NO_FATAL_FAILURE(WriteSome(*keep, ref, 1));

  // Writes and reads on both arrays, in flight when the delete arrives.
  std::vector<std::unique_ptr<InFlight>> keptIo, goneIo;
  std::mt19937_64 rng(25);
  for (uint32_t i = 0; i < 48; ++i) {
    for (bool onKept : {true, false}) {
      auto io = std::make_unique<InFlight>();
      io->write = i % 3 != 2;
      io->blocks = 1 + static_cast<uint32_t>(rng() % 128);
      // The kept array's requests never overlap, so that any order of them gives one result.
      io->lba = onKept ? i * 256 + rng() % 64 : rng() % (gone->info().blocks - io->blocks);
      io->data = io->write ? Stamp(io->lba, io->blocks, 512, 10 + i)
                           : std::vector<uint8_t>(io->blocks * 512ull);
      SubmitTo(onKept ? *keep : *gone, *io);
      (onKept ? keptIo : goneIo).push_back(std::move(io));
    }
  }
  ASSERT_EQ(Delete(doomedArray), KX_STATUS_SUCCESS);
  // And requests that reach the array once it is gone.
  for (uint32_t i = 0; i < 4; ++i) {
    auto io = std::make_unique<InFlight>();
    io->blocks = 8;
    io->lba = i * 1000;
    io->data.assign(8 * 512, 0);
    SubmitTo(*gone, *io);
    goneIo.push_back(std::move(io));
  }
  pc_->RunFor(10ull * 1000 * 1000 * 1000);

  uint32_t goneFailed = 0;
  for (const auto& io : goneIo) {
    EXPECT_EQ(io->ends, 1u) << "request on the deleted array at " << io->lba;
    goneFailed += (io->srb_status & 0x3F) != SRB_STATUS_SUCCESS ? 1 : 0;
  }
  EXPECT_GE(goneFailed, 4u) << "requests after the delete end with an error";
  // The kept array's requests all succeeded; its reads saw the writes before them or the
  // data of the first round (submitted together, they may run in any order).
  for (const auto& io : keptIo) {
    ASSERT_EQ(io->ends, 1u) << "request on the kept array at " << io->lba;
    EXPECT_EQ(io->srb_status & 0x3F, SRB_STATUS_SUCCESS) << io->lba;
  }
  for (const auto& io : keptIo) {
    if (io->write) ref.Write(io->lba, io->blocks, io->data.data());
  }
  auto checkAll = [&] {
    for (const auto& [lba, data] : ref.sectors()) {
      std::vector<uint8_t> got(512);
      ASSERT_TRUE(keep->Read(lba, 1, got.data()).ok()) << lba;
      ASSERT_EQ(ref.FirstMismatch(lba, 1, got), -1) << "kept array, sector " << lba;
    }
  };
  checkAll();
  config = Config();
  EXPECT_EQ(config.FindArray(doomedArray.id), nullptr);
  ExpectSameArray(keptArray, config.FindArray(keptArray.id));
  EXPECT_TRUE(pc_->platform().Faults().empty());
  pc_->Crash();

  ASSERT_NO_FATAL_FAILURE(Boot());
  config = Config();
  EXPECT_EQ(config.FindArray(doomedArray.id), nullptr);
  ExpectSameArray(keptArray, config.FindArray(keptArray.id));
  keep = UnitOf(keptArray.id);
  ASSERT_NE(keep, nullptr);
  checkAll();
}

// An array is made, the machine restarts, the array is deleted and another made in its place:
// the new one has an id of its own, and with it an identity the host never saw for another disk
// (a host that remembers disks by it must not take the new array for the old one).
TEST_F(Administration, AnArrayMadeAfterADeleteDoesNotTakeTheDeletedOnesId) {
  std::set<uint64_t> ids;
  for (int boot = 0; boot < 3; ++boot) {
    SCOPED_TRACE(boot);
    ASSERT_NO_FATAL_FAILURE(Boot());
    const host::MgmtConfig before = Config();
    if (const host::MgmtArray* old = ArrayOn(before, kFirstDiskId)) {
      ASSERT_EQ(Delete(*old), KX_STATUS_SUCCESS);
    }
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 2, 1}, 100, {kFirstDiskId, kFirstDiskId + 1}),
              KX_STATUS_SUCCESS);
    const host::MgmtConfig after = Config();
    const host::MgmtArray* made = ArrayOn(after, kFirstDiskId);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(ids.insert(made->id).second) << "id 0x" << std::hex << made->id << " again";
    ASSERT_NE(UnitOf(made->id), nullptr) << "the unit names the array by its id";
    ASSERT_TRUE(pc_->Shutdown());
  }
}

}  // namespace
}  // namespace kxsys
