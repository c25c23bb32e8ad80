// A RAID1 unit of the booted machine, as a SCSI client sees it: its INQUIRY, VPD pages, READ
// CAPACITY(16) and sense data are accepted by sg3_utils' decoders; and requests that are not
// what they claim (past the end, a transfer that disagrees with its CDB, a short CDB, an
// unknown operation, bad UNMAP lists) get CHECK CONDITION with the sense that names the fault,
// and change nothing on the unit.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "array_writer.h"
#include "driver_image.h"
#include "sim/ahci_hba.h"
#include "sim/fault_plan.h"
#include "system_rig.h"

namespace kxsys {
namespace {

std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char line[512];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) out += line;
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Hex(const uint8_t* data, size_t length) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x ", data[i]);
    text += byte;
  }
  return text;
}

const char kMachine[] =
    "controller sata0 ahci ports=2\n"
    "drive sata0 port=0 image=d0.img size=1G trim=on\n"
    "drive sata0 port=1 image=d1.img size=1G trim=on\n"
    "nv_dir nv\n";

class Scsi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ImageDisk> disks = {{dir_.path() + "/d0.img", 512, 1ull << 30},
                                    {dir_.path() + "/d1.img", 512, 1ull << 30}};
    std::string error;
    ASSERT_TRUE(WriteArrayImages(disks, {{Level::Raid1, {0, 1}, 0x10000}}, &layouts_, &error))
        << error;
    pc_ = std::make_unique<host::Computer>(Settings(kMachine, dir_.path()), image_);
    ASSERT_TRUE(pc_->Boot(&error)) << error;
    std::vector<std::shared_ptr<host::Unit>> disksUp = Disks(*pc_);
    ASSERT_EQ(disksUp.size(), 1u);
    unit_ = disksUp[0];
    ASSERT_EQ(unit_->info().blocks, layouts_[0].capacity);
  }
  void TearDown() override {
    if (pc_ != nullptr) {
      EXPECT_TRUE(pc_->platform().Faults().empty());
      pc_->Crash();
    }
  }

  // The decoder's verdict on bytes the unit answered.
  std::pair<int, std::string> Decode(const std::string& tool, const std::vector<uint8_t>& bytes) {
    const std::string file = dir_.path() + "/answer.hex";
    std::ofstream(file) << Hex(bytes.data(), bytes.size()) << "\n";
    // sg_decode_sense reads a file of hex with --file, the others with --inhex.
    return Shell(tool + (tool == "sg_decode_sense" ? " --file=" : " --inhex=") + file);
  }
  std::vector<uint8_t> Ask(const std::vector<uint8_t>& cdb, uint32_t length) {
    std::vector<uint8_t> buffer(length, 0);
    host::ScsiResult r = unit_->Raw(cdb, SRB_FLAGS_DATA_IN, buffer.data(), length);
    EXPECT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
    buffer.resize(std::min<size_t>(r.transferred, length));
    return buffer;
  }

  ScratchDir dir_;
  std::vector<ArrayLayout> layouts_;
  std::shared_ptr<host::FileDriverImage> image_ = kxtest::OpenDriverImage();
  std::unique_ptr<host::Computer> pc_;
  std::shared_ptr<host::Unit> unit_;
};

TEST_F(Scsi, AnswersOfAnArrayUnitDecode) {
  if (Shell("command -v sg_inq && command -v sg_vpd && command -v sg_decode_sense").first != 0)
    FAIL() << "sg3-utils (sg_inq, sg_vpd, sg_decode_sense) is not installed";
  auto inquiry = Decode("sg_inq", Ask({0x12, 0, 0, 0, 96, 0}, 96));
  EXPECT_EQ(inquiry.first, 0) << inquiry.second;
  EXPECT_NE(inquiry.second.find("Peripheral device type: disk"), std::string::npos)
      << inquiry.second;
  for (uint8_t page : {0x00, 0x80, 0x83, 0xB0}) {
    SCOPED_TRACE(page);
    auto vpd = Decode("sg_vpd", Ask({0x12, 1, page, 0, 255, 0}, 255));
    EXPECT_EQ(vpd.first, 0) << vpd.second;
  }
  // READ CAPACITY(16) as sg_readcap would print it is checked against the layout instead.
  std::vector<uint8_t> capacity = Ask({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
  ASSERT_GE(capacity.size(), 12u);
  uint64_t last = 0;
  for (int b = 0; b < 8; ++b) last = last << 8 | capacity[b];
  EXPECT_EQ(last + 1, layouts_[0].capacity);
  EXPECT_EQ(capacity[8] << 24 | capacity[9] << 16 | capacity[10] << 8 | capacity[11], 512);
  // Sense of a refused request.
  host::ScsiResult bad = unit_->Raw({0xFF, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
  ASSERT_FALSE(bad.sense.empty());
  auto sense = Decode("sg_decode_sense", bad.sense);
  EXPECT_EQ(sense.first, 0) << sense.second;
  EXPECT_NE(sense.second.find("Illegal Request"), std::string::npos) << sense.second;
}

TEST_F(Scsi, RequestsThatAreNotWhatTheyClaimAreRefusedWithSenseAndChangeNothing) {
  const uint64_t blocks = unit_->info().blocks;
  // What the unit holds where the refused writes point.
  std::vector<uint8_t> before(8 * 512);
  ASSERT_TRUE(unit_->Read(blocks - 8, 8, before.data()).ok());
  std::vector<uint8_t> data(64 * 512, 0xA5);
  auto be32 = [](uint64_t v) {
    return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  auto write10 = [&](uint64_t lba, uint16_t count) {
    std::vector<uint8_t> cdb = {0x2A, 0};
    for (uint8_t b : be32(lba)) cdb.push_back(b);
    cdb.insert(cdb.end(), {0, uint8_t(count >> 8), uint8_t(count), 0});
    return cdb;
  };
  // An UNMAP parameter list of one descriptor, its lengths as given.
  auto unmapList = [&](uint16_t dataLength, uint16_t descriptorBytes, uint64_t lba,
                       uint32_t count) {
    std::vector<uint8_t> list(24, 0);
    list[0] = uint8_t(dataLength >> 8), list[1] = uint8_t(dataLength);
    list[2] = uint8_t(descriptorBytes >> 8), list[3] = uint8_t(descriptorBytes);
    for (int b = 0; b < 8; ++b) list[8 + b] = uint8_t(lba >> (56 - 8 * b));
    for (int b = 0; b < 4; ++b) list[16 + b] = uint8_t(count >> (24 - 8 * b));
    return list;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    uint32_t flags;
    std::vector<uint8_t> payload;
    uint8_t asc;
  };
  const std::vector<Case> cases = {
      {"WRITE past the end", write10(blocks - 4, 8), SRB_FLAGS_DATA_OUT,
       std::vector<uint8_t>(8 * 512, 0xA5), SCSI_ADSENSE_ILLEGAL_BLOCK},
      {"WRITE of more blocks than it carries", write10(blocks - 8, 8), SRB_FLAGS_DATA_OUT,
       std::vector<uint8_t>(4 * 512, 0xA5), SCSI_ADSENSE_INVALID_CDB},
      {"WRITE(10) in six bytes",
       {0x2A, 0, 0, 0, 0, 1},
       SRB_FLAGS_DATA_OUT,
       std::vector<uint8_t>(512, 0xA5),
       SCSI_ADSENSE_INVALID_CDB},
      {"an unknown operation",
       {0xC7, 0, 0, 0, 0, 0},
       SRB_FLAGS_NO_DATA_TRANSFER,
       {},
       SCSI_ADSENSE_ILLEGAL_COMMAND},
      {"UNMAP whose descriptors overrun the list",
       {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0},
       SRB_FLAGS_DATA_OUT,
       unmapList(22, 32, blocks - 8, 8),
       SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST},
      {"UNMAP past the end",
       {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0},
       SRB_FLAGS_DATA_OUT,
       unmapList(22, 16, blocks - 4, 8),
       SCSI_ADSENSE_ILLEGAL_BLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload = c.payload;
    host::ScsiResult r = unit_->Raw(c.cdb, c.flags, payload.empty() ? nullptr : payload.data(),
                                    static_cast<uint32_t>(payload.size()));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(r.sense[12], c.asc);
  }
  std::vector<uint8_t> after(8 * 512);
  ASSERT_TRUE(unit_->Read(blocks - 8, 8, after.data()).ok());
  EXPECT_EQ(after, before);
}

// The operation code fixes which way the data goes; a request whose direction bits say only
// the other way is refused, as Windows' own stack refuses it: nothing is written into a buffer
// the caller gave to be read from, and nothing is taken from a buffer meant to be filled.
TEST_F(Scsi, ARequestWhoseDirectionContradictsItsCommandIsRefused) {
  const uint64_t blocks = unit_->info().blocks;
  std::vector<uint8_t> before(8 * 512);
  ASSERT_TRUE(unit_->Read(blocks - 8, 8, before.data()).ok());
  const uint8_t last[4] = {uint8_t((blocks - 8) >> 24), uint8_t((blocks - 8) >> 16),
                           uint8_t((blocks - 8) >> 8), uint8_t(blocks - 8)};
  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    uint32_t length;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {"INQUIRY", {0x12, 0, 0, 0, 96, 0}, 96, SRB_FLAGS_DATA_OUT},
      {"INQUIRY of a page", {0x12, 1, 0x83, 0, 96, 0}, 96, SRB_FLAGS_DATA_OUT},
      {"REQUEST SENSE", {0x03, 0, 0, 0, 18, 0}, 18, SRB_FLAGS_DATA_OUT},
      {"REPORT LUNS", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, SRB_FLAGS_DATA_OUT},
      {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_FLAGS_DATA_OUT},
      {"READ CAPACITY(16)",
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
       32,
       SRB_FLAGS_DATA_OUT},
      {"MODE SENSE", {0x1A, 0, 0x3F, 0, 64, 0}, 64, SRB_FLAGS_DATA_OUT},
      {"READ(10)",
       {0x28, 0, last[0], last[1], last[2], last[3], 0, 0, 8, 0},
       8 * 512,
       SRB_FLAGS_DATA_OUT},
      {"WRITE(10)",
       {0x2A, 0, last[0], last[1], last[2], last[3], 0, 0, 8, 0},
       8 * 512,
       SRB_FLAGS_DATA_IN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(c.length, 0xC3);
    host::ScsiResult r = unit_->Raw(c.cdb, c.flags, buffer.data(), c.length);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(buffer, std::vector<uint8_t>(c.length, 0xC3)) << "the caller's buffer changed";
    // The same command the right way round is served.
    const uint32_t right = c.flags == SRB_FLAGS_DATA_OUT ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    if (right == SRB_FLAGS_DATA_IN) {
      EXPECT_TRUE(unit_->Raw(c.cdb, right, buffer.data(), c.length).ok());
    }
  }
  std::vector<uint8_t> after(8 * 512);
  ASSERT_TRUE(unit_->Read(blocks - 8, 8, after.data()).ok());
  EXPECT_EQ(after, before) << "the refused WRITE changed the unit";
}

// An optical drive behind the AHCI controller is a unit of its own, and every command for it
// but REPORT LUNS goes to the drive: INQUIRY answers with the drive's own data, the removable
// medium bit among it, as the drive gave it.
TEST(OpticalUnit, InquiryIsAnsweredByTheDrive) {
  ScratchDir dir;
  const std::string text =
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=1G\n"
      "drive sata0 port=1 type=atapi size=8M vendor=KXV product=KXDVD revision=R7 "
      "serial=KXDISC01\n"
      "nv_dir nv\n";
  auto image = kxtest::OpenDriverImage();
  host::Computer pc(Settings(text, dir.path()), image);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  Disks(pc);
  std::shared_ptr<host::Unit> optical;
  for (const auto& unit : pc.Units())
    if (unit->info().device_type == 0x05) optical = unit;
  ASSERT_NE(optical, nullptr) << "no optical unit";
  std::vector<uint8_t> data(96, 0xEE);
  host::ScsiResult r = optical->Raw({0x12, 0, 0, 0, 96, 0}, SRB_FLAGS_DATA_IN, data.data(), 96);
  ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
  ASSERT_EQ(r.transferred, 36u) << "the drive's 36 bytes";
  EXPECT_EQ(data[0], 0x05);
  EXPECT_EQ(data[1], 0x80) << "removable medium";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[8]), 8), "KXV     ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[16]), 16), "KXDVD           ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[32]), 4), "R7  ");
  // Its serial page comes from the drive too.
  std::fill(data.begin(), data.end(), 0xEE);
  r = optical->Raw({0x12, 1, 0x80, 0, 96, 0}, SRB_FLAGS_DATA_IN, data.data(), 96);
  ASSERT_TRUE(r.ok()) << "SRB status " << int(r.srb_status);
  ASSERT_GE(r.transferred, 12u);
  EXPECT_EQ(data[1], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[4]), 8), "KXDISC01");
  EXPECT_TRUE(pc.platform().Faults().empty());
  pc.Crash();
}

// A READ of the optical drive hangs, and the port's link does not come back after the hang
// check's hard reset: the port is given up with its commands. The read ends once, as failed,
// the machine goes on, and the disk beside it still takes writes and reads them back.
TEST(OpticalUnit, AHungReadOnAPortThatStaysDownEndsAndTheDiskGoesOn) {
  ScratchDir dir;
  const std::string text =
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=1G\n"
      "drive sata0 port=1 type=atapi size=8M\n"
      "nv_dir nv\n";
  auto image = kxtest::OpenDriverImage();
  host::Computer pc(Settings(text, dir.path()), image);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  std::vector<std::shared_ptr<host::Unit>> disks = Disks(pc);
  ASSERT_FALSE(disks.empty());
  std::shared_ptr<host::Unit> optical;
  for (const auto& unit : pc.Units())
    if (unit->info().device_type == 0x05) optical = unit;
  ASSERT_NE(optical, nullptr) << "no optical unit";
  auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata0"));
  ASSERT_NE(hba, nullptr);
  std::shared_ptr<sim::AtaDevice> drive = hba->Drive(1);
  ASSERT_NE(drive, nullptr);
  drive->faults().AddCommand({drive->faults().Seen() + 1, sim::FaultAction::kHang, 0, false});
  hba->SetHang(sim::AhciHang::kComreset, 1, true);
  std::vector<uint8_t> sector(2048);
  uint32_t ends = 0;
  host::ScsiResult read;
  host::Request request;
  request.cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  request.flags = SRB_FLAGS_DATA_IN;
  request.data = sector.data();
  request.length = 2048;
  request.done = [&](const host::ScsiResult& r) {
    read = r;
    ++ends;
  };
  optical->Submit(std::move(request));
  ASSERT_TRUE(pc.RunUntil([&] { return ends != 0; }, 120ull * 1000 * 1000 * 1000));
  pc.RunFor(5ull * 1000 * 1000 * 1000);
  EXPECT_EQ(ends, 1u);
  EXPECT_FALSE(read.ok());
  const std::vector<uint8_t> data = Stamp(40, 8, 512, 3);
  ASSERT_TRUE(disks[0]->Write(40, 8, data.data()).ok());
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(disks[0]->Read(40, 8, back.data()).ok());
  EXPECT_EQ(back, data);
  for (const platform::Fault& f : pc.platform().Faults()) ADD_FAILURE() << "fault: " << f.what;
  pc.Crash();
}

}  // namespace
}  // namespace kxsys
