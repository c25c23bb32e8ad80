// Runs the kx command on the example machine and on faulty settings files, and checks what a
// person sees: the exit code, the message, and that a refused file leaves no image behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/mgmt_client.h"
#include "tools/kx_run.h"

namespace {

// The image the kx runs boot: this build's shared object, or KX_DRIVER_IMAGE's.
std::string Driver() {
  const char* chosen = std::getenv("KX_DRIVER_IMAGE");
  return chosen != nullptr && *chosen != 0 ? std::string(chosen) : std::string(KX_TEST_DRIVER);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class KxTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx_tool_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(KxTool, ExampleMachineListsItsDrivesAndKeepsImagesOutOfTheSourceTree) {
  for (const std::string& arguments : {std::string(), std::string(KX_EXAMPLES) + "/machine.conf"}) {
    SCOPED_TRACE(arguments);
    KxRun run = Kx(arguments);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("sata0 (ahci)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nvme0 (nvme)"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(std::string(KX_EXAMPLES) + "/sata0"), std::string::npos)
        << run.output;
    // The driver's units: the example's two arrays (also on the second run, over the images
    // the first one wrote), the configuration unit and the optical drive.
    EXPECT_NE(run.output.find("units of the kx driver:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("raid1         1023.0 GiB, 2145386496 blocks of 512 bytes"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("array of sata0:0 sata0:1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("raid0         4094.0 GiB, 1073217536 blocks of 4096 bytes"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("array of sata0:2 sata0:3"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("configuration"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("optical"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("(nvme0 namespace 2: not presented; the driver uses the first "
                              "active namespace of a controller)"),
              std::string::npos)
        << run.output;
  }
  for (const auto& entry : std::filesystem::directory_iterator(KX_EXAMPLES))
    EXPECT_NE(entry.path().extension(), ".img") << entry.path();
}

TEST_F(KxTool, StateFolderHoldsTheImages) {
  std::string conf = Write("m.conf", "controller a ahci\ndrive a image=d0.img size=1m\n");
  KxRun refused = Kx(conf);
  EXPECT_EQ(refused.exit_code, 2) << refused.output;
  EXPECT_NE(refused.output.find("line 2: image 'd0.img' is relative"), std::string::npos)
      << refused.output;
  EXPECT_FALSE(Exists(dir_ + "/d0.img"));

  std::string state = dir_ + "/state";
  KxRun run = Kx("--images " + state + " " + conf);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(Exists(state + "/d0.img"));
  EXPECT_FALSE(Exists(dir_ + "/d0.img"));
}

// Two 2 GiB disks, n.img and m.img.
const std::string kTwoDisks =
    "controller a ahci\ndrive a port=0 image=n.img size=2G\ndrive a port=1 image=m.img size=2G\n";

// Each faulty file is refused with its name, its line and what is allowed, and creates nothing.
TEST_F(KxTool, FaultySettingsAreRefusedAndLeaveNothingBehind) {
  std::string big = dir_ + "/big.img";
  {
    std::ofstream(big).close();
    ASSERT_EQ(::truncate(big.c_str(), 2 << 20), 0);
  }
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"negative size", "controller a ahci\ndrive a image=n.img size=-512\n",
       "line 2): drive size '-512'"},
      {"past 48-bit addressing", "controller a ahci\ndrive a image=n.img size=262144T\n",
       "at most 2^48 sectors"},
      {"shrinking an image", "controller a ahci\ndrive a image=" + big + " size=1M\n",
       "never shrink it"},
      {"late fault", "controller a ahci\ndrive a image=n.img size=1M\ndrive a image=m.img size=7\n",
       "drive 2 (line 3): drive size 7 is not a whole number"},
      {"unknown statement", "controller a ahci\ndisk a size=1M\n", "line 2: unknown statement"},
      {"array of no drive",
       "controller a ahci\ndrive a port=0 image=n.img size=1G\narray raid1 a:0 a:3\n",
       "line 3: array member a:3 is no drive"},
      {"array level", "controller a ahci\ndrive a port=0 image=n.img size=1G\narray raid5 a:0\n",
       "line 3: array level: raid0, raid1, raid10 or volume"},
      // Arrays the driver's own create would refuse.
      {"members past the disk end", kTwoDisks + "array raid1 a:0 a:1 member_size=3G\n",
       "line 4: member_size=3.0 GiB does not fit: a disk of 2.0 GiB holds at most 1.5 GiB"},
      {"one disk twice", kTwoDisks + "array raid1 a:0 a:0\n", "line 4: disk a:0 is named twice"},
      {"two arrays on one disk",
       kTwoDisks + "array raid1 a:0 a:1 member_size=128M\narray raid0 a:1 a:0 member_size=128M\n",
       "line 5: disk a:1 is in the array of line 4"},
      {"sizes of two sectors",
       "controller a ahci\ndrive a port=0 image=n.img size=2G\n"
       "drive a port=1 image=m.img size=2G sector=4096\narray raid0 a:0 a:1\n",
       "line 4: members of one sector size only"},
      {"a part of a sector", kTwoDisks + "array raid0 a:0 a:1 member_size=1000\n",
       "member_size= a whole number of 512-byte sectors"},
      {"no room past the first GiB",
       "controller a ahci\ndrive a port=0 image=n.img size=1G\n"
       "drive a port=1 image=m.img size=1G\narray raid1 a:0 a:1\n",
       "line 4: disks of 1.0 GiB leave no room for an array past their first GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conf = Write("bad.conf", c.text);
    KxRun run = Kx("--images " + dir_ + " " + conf);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(conf), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(dir_ + "/n.img"));
    EXPECT_FALSE(Exists(dir_ + "/m.img"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 << 20);

  KxRun folder = Kx(dir_);
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_NE(folder.output.find("is not a settings file"), std::string::npos) << folder.output;
}

// A refused array statement leaves no image behind, so that the corrected file writes its
// array; two 2 GiB disks without a member size make an array of what lies past their first GiB.
TEST_F(KxTool, ACorrectedArrayStatementIsWrittenOnTheNextRun) {
  std::string conf = Write("m.conf", kTwoDisks + "array raid1 a:0 a:1 member_size=3G\n");
  KxRun refused = Kx("--images " + dir_ + " " + conf);
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_FALSE(Exists(dir_ + "/n.img"));
  Write("m.conf", kTwoDisks + "array raid1 a:0 a:1\n");
  KxRun run = Kx("--images " + dir_ + " " + conf);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("raid1         1.0 GiB, 2097152 blocks of 512 bytes"),
            std::string::npos)
      << run.output;
}

// Battery-backed memory lives in the NV folder: a folder not there yet is made, as the images
// are, and the machine boots.
TEST_F(KxTool, AMissingNvFolderIsMade) {
  std::string conf = Write("m.conf",
                           "controller a ahci\ndrive a image=d0.img size=1G\nnv_dir nv\n"
                           "option nv_uncached_extension on\n");
  KxRun run = Kx("--images " + dir_ + "/state " + conf);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("configuration"), std::string::npos) << run.output;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/state/nv"));
}

// What the file system refuses reaches the user with the system's reason, and the image the
// run began is removed again.
TEST_F(KxTool, FileSystemLimitIsReportedWithItsReason) {
  std::string probe = dir_ + "/probe";
  std::ofstream(probe).close();
  if (::truncate(probe.c_str(), 64ll << 40) == 0)
    GTEST_SKIP() << "this file system holds 64 TiB files";
  std::string conf = Write("m.conf", "controller n nvme\ndrive n image=huge.img size=64T\n");
  KxRun run = Kx("--images " + dir_ + " " + conf);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("File too large"), std::string::npos) << run.output;
  EXPECT_FALSE(Exists(dir_ + "/huge.img"));
}

}  // namespace

namespace {

// The management subcommands boot the machine with a driver image and print what the driver
// answers through the configuration unit, as text or as JSON.
TEST_F(KxTool, ManagementSubcommandsPrintWhatTheDriverAnswers) {
  std::string conf = Write("two.conf",
                           "controller sata0 ahci ports=4\n"
                           "drive sata0 port=0 image=d0.img size=64M\n"
                           "drive sata0 port=1 image=d1.img size=128M\n"
                           "nv_dir nv\n");
  std::filesystem::create_directories(dir_ + "/state/nv");
  const std::string base = "--images " + dir_ + "/state --driver " + Driver() + " " + conf;
  KxRun disks = Kx(base + " disks");
  EXPECT_EQ(disks.exit_code, 0) << disks.output;
  EXPECT_NE(disks.output.find("2 disks"), std::string::npos) << disks.output;
  EXPECT_NE(disks.output.find("128.0 MiB"), std::string::npos) << disks.output;
  KxRun arrays = Kx("--json " + base + " arrays");
  EXPECT_EQ(arrays.exit_code, 0) << arrays.output;
  EXPECT_EQ(arrays.output.rfind("{\"generation\": ", 0), 0u) << arrays.output;
  EXPECT_NE(arrays.output.find("\"level\": \"legacy\""), std::string::npos) << arrays.output;
  for (const char* sub : {"spares", "tasks"}) {
    KxRun run = Kx(base + " " + sub);
    EXPECT_EQ(run.exit_code, 0) << sub << ": " << run.output;
    EXPECT_NE(run.output.find(std::string("0 ") + sub), std::string::npos) << run.output;
  }
  KxRun missing =
      Kx("--images " + dir_ + "/state --driver " + dir_ + "/none.so " + conf + " disks");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("none.so"), std::string::npos) << missing.output;
}

// The ids a listing prints after `"id": "`, in order.
std::vector<std::string> Ids(const std::string& json) {
  std::vector<std::string> ids;
  const std::string key = "\"id\": \"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    const size_t start = at + key.size();
    ids.push_back(json.substr(start, json.find('"', start) - start));
  }
  return ids;
}

// The refusals a newcomer meets say what to do, and a usage error boots nothing: the
// configuration generation stays where it was.
TEST_F(KxTool, ManagementRefusalsSayWhyAndATypoChangesNothing) {
  std::string conf = Write("two.conf",
                           "controller sata0 ahci ports=4\n"
                           "drive sata0 port=0 image=d0.img size=2G\n"
                           "drive sata0 port=1 image=d1.img size=2G\n"
                           "drive sata0 port=2 image=d2.img size=2G\n"
                           "nv_dir nv\n");
  std::filesystem::create_directories(dir_ + "/state/nv");
  const std::string base = "--images " + dir_ + "/state --driver " KX_TEST_DRIVER " " + conf;
  const std::vector<std::string> disks = Ids(Kx("--json " + base + " disks").output);
  ASSERT_EQ(disks.size(), 3u);
  auto generation = [&] {
    const std::string json = Kx("--json " + base + " arrays").output;
    const size_t at = json.find("\"generation\": ");
    return at == std::string::npos ? std::string() : json.substr(at, json.find(',', at) - at);
  };
  const std::string before = generation();
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* name;
    std::string words;
    int exit_code;
    const char* message;
  } cases[] = {
      {"a negative size", "create raid1 -64 " + disks[0] + " " + disks[1], 2, "kx: create <level>"},
      {"a signed id", "delete -1", 1, "no array -1"},
      {"a legacy member", "create raid1 64 " + disks[0] + " " + disks[1], 1,
       "is passed through as legacy array"},
      {"a legacy spare", "create raid1 64 " + disks[0] + " " + disks[1] + " --spare " + disks[2], 1,
       "delete that array first (kx delete "},
      {"a generation never held", "arrays --generation 99999", 1, "generation 99999 is not kept"},
      {"no spans", "create raid10 64 " + disks[0] + " " + disks[1] + " --spans 0", 2,
       "--spans <1 to 64>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KxRun run = Kx(base + " " + c.words);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  EXPECT_EQ(generation(), before);
  EXPECT_NE(host::StatusText(55).find("delete its legacy array first"), std::string::npos);
  for (uint32_t status : {42u, 44u, 45u, 46u, 55u, 76u})
    EXPECT_EQ(host::StatusText(status).rfind("status", 0), std::string::npos) << status;
}

// The change subcommands build their packets from the ids the listings print: blank disks,
// passed through as legacy arrays, become member disks when those arrays are deleted, and an
// array is created on them; refusals print the driver's reason.
TEST_F(KxTool, ChangeSubcommandsSendTheirCommandsAndPrintTheOutcome) {
  std::string conf = Write("three.conf",
                           "controller sata0 ahci ports=4\n"
                           "drive sata0 port=0 image=d0.img size=2G\n"
                           "drive sata0 port=1 image=d1.img size=2G\n"
                           "drive sata0 port=2 image=d2.img size=2G\n"
                           "nv_dir nv\n");
  std::filesystem::create_directories(dir_ + "/state/nv");
  const std::string base = "--images " + dir_ + "/state --driver " + Driver() + " " + conf;
  const std::vector<std::string> arrays = Ids(Kx("--json " + base + " arrays").output);
  ASSERT_EQ(arrays.size(), 3u);
  KxRun deleted = Kx(base + " delete " + arrays[0] + " " + arrays[1] + " " + arrays[2]);
  EXPECT_EQ(deleted.exit_code, 0) << deleted.output;
  EXPECT_NE(deleted.output.find("delete: done"), std::string::npos) << deleted.output;
  KxRun disks = Kx("--json " + base + " disks");
  EXPECT_NE(disks.output.find("\"type\": \"member\""), std::string::npos) << disks.output;
  const std::vector<std::string> ids = Ids(disks.output);
  ASSERT_EQ(ids.size(), 3u);
  // The size query answers the largest mirror the two disks hold; one MiB more is refused.
  const std::string emptyJson = Kx("--json " + base + " arrays").output;
  const size_t g = emptyJson.find("\"generation\": ");
  ASSERT_NE(g, std::string::npos) << emptyJson;
  const uint64_t emptyGeneration = std::strtoull(emptyJson.c_str() + g + 14, nullptr, 10);
  KxRun query = Kx("--json " + base + " create raid1 0 " + ids[0] + " " + ids[1] + " --query");
  EXPECT_EQ(query.exit_code, 0) << query.output;
  const size_t at = query.output.find("{\"largest_mib\": ");
  ASSERT_NE(at, std::string::npos) << query.output;
  const uint64_t largest = std::strtoull(query.output.c_str() + at + 16, nullptr, 10);
  EXPECT_GT(largest, 100u);
  EXPECT_LT(largest, 2048u) << "never more than a disk";
  KxRun beyond = Kx(base + " create raid1 " + std::to_string(largest + 1) + " " + ids[0] + " " +
                    ids[1] + " --no-task");
  EXPECT_EQ(beyond.exit_code, 1) << beyond.output;
  EXPECT_NE(beyond.output.find("45"), std::string::npos) << beyond.output;
  KxRun created = Kx(base + " create raid1 100 " + ids[0] + " " + ids[1] + " --no-task");
  EXPECT_EQ(created.exit_code, 0) << created.output;
  EXPECT_NE(created.output.find("create: done"), std::string::npos) << created.output;
  // The third disk becomes the mirror's dedicated spare, then a global one, and neither.
  const std::vector<std::string> mirror = Ids(Kx("--json " + base + " arrays").output);
  ASSERT_EQ(mirror.size(), 1u);
  // The configuration committed before the creation had no array; the ring still holds it.
  KxRun before =
      Kx("--json " + base + " arrays --generation " + std::to_string(emptyGeneration - 1));
  EXPECT_EQ(before.exit_code, 0) << before.output;
  EXPECT_TRUE(Ids(before.output).empty()) << before.output;
  EXPECT_EQ(Kx(base + " arrays --generation 0").exit_code, 2);
  KxRun added = Kx(base + " spares add " + mirror[0] + " " + ids[2]);
  EXPECT_EQ(added.exit_code, 0) << added.output;
  EXPECT_NE(added.output.find("spares: done"), std::string::npos) << added.output;
  KxRun dedicated = Kx("--json " + base + " spares");
  EXPECT_NE(dedicated.output.find("{\"disk\": \"" + ids[2] + "\", \"for\": \"array "),
            std::string::npos)
      << dedicated.output;
  KxRun again = Kx(base + " spares remove " + mirror[0] + " " + ids[2]);
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(Kx(base + " spares").output.find("0 spares"), std::string::npos);
  KxRun global = Kx(base + " spares global " + ids[2]);
  EXPECT_EQ(global.exit_code, 0) << global.output;
  KxRun listed = Kx("--json " + base + " spares");
  EXPECT_NE(listed.output.find("{\"disk\": \"" + ids[2] + "\", \"for\": \"global\"}"),
            std::string::npos)
      << listed.output;
  KxRun unglobal = Kx(base + " spares unglobal " + ids[2]);
  EXPECT_EQ(unglobal.exit_code, 0) << unglobal.output;
  EXPECT_NE(Kx(base + " spares").output.find("0 spares"), std::string::npos);
  // Task control reaches the driver: a stop or a pause of an array without a task is refused
  // with the driver's reason, a verb the tool does not know is a usage error.
  KxRun stopped = Kx(base + " tasks stop " + mirror[0]);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.output;
  EXPECT_NE(stopped.output.find("kx: tasks: failed (status 3)"), std::string::npos)
      << stopped.output;
  KxRun paused = Kx(base + " tasks pause " + mirror[0]);
  EXPECT_EQ(paused.exit_code, 1) << paused.output;
  EXPECT_NE(paused.output.find("kx: tasks: "), std::string::npos) << paused.output;
  EXPECT_EQ(Kx(base + " tasks halt " + mirror[0]).exit_code, 2);
  // A member is no spare: the driver's refusal is printed.
  KxRun member = Kx(base + " spares add " + mirror[0] + " " + ids[0]);
  EXPECT_EQ(member.exit_code, 1) << member.output;
  EXPECT_NE(member.output.find("kx: spares: "), std::string::npos) << member.output;
  KxRun full = Kx(base + " create raid5 100000 " + ids[0] + " " + ids[1] + " " + ids[2]);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.output.find("45"), std::string::npos) << "no space: " << full.output;
  KxRun unknown = Kx(base + " create raid1 10 " + ids[0] + " 0x1234");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.output.find("no disk 0x1234"), std::string::npos) << unknown.output;
  KxRun usage = Kx(base + " create raid10 10 " + ids[0] + " " + ids[1] + " " + ids[2]);
  EXPECT_EQ(usage.exit_code, 2) << "raid10 needs spans dividing the disks: " << usage.output;
  // The mirror is handed over (the next start finds its disks again as another host's).
  KxRun released = Kx(base + " release " + mirror[0]);
  EXPECT_EQ(released.exit_code, 0) << released.output;
  EXPECT_NE(released.output.find("release: done"), std::string::npos) << released.output;
  EXPECT_EQ(Kx(base + " release 0x77").exit_code, 1);
  KxRun split = Kx(base + " split 0x77");
  EXPECT_EQ(split.exit_code, 1);
  EXPECT_NE(split.output.find("no array 0x77"), std::string::npos) << split.output;
}

// `firmware` sends an image file to a disk the listing names; a file the driver could not
// take whole is refused with the reason, before the driver sees any of it.
TEST_F(KxTool, FirmwareSendsAnImageFileToADisk) {
  std::string conf = Write("one.conf",
                           "controller sata0 ahci ports=1\n"
                           "drive sata0 port=0 image=d0.img size=64M\n"
                           "nv_dir nv\n");
  std::filesystem::create_directories(dir_ + "/state/nv");
  const std::string base = "--images " + dir_ + "/state --driver " KX_TEST_DRIVER " " + conf;
  const std::vector<std::string> ids = Ids(Kx("--json " + base + " disks").output);
  ASSERT_EQ(ids.size(), 1u);
  std::ofstream(dir_ + "/good.bin", std::ios::binary) << std::string(8192 + 512, 'x');
  std::ofstream(dir_ + "/cut.bin", std::ios::binary) << std::string(1000, 'x');
  KxRun good = Kx(base + " firmware " + ids[0] + " " + dir_ + "/good.bin");
  EXPECT_EQ(good.exit_code, 0) << good.output;
  EXPECT_NE(good.output.find("firmware: done"), std::string::npos) << good.output;
  KxRun cut = Kx(base + " firmware " + ids[0] + " " + dir_ + "/cut.bin");
  EXPECT_EQ(cut.exit_code, 1) << cut.output;
  EXPECT_NE(cut.output.find("512-byte blocks"), std::string::npos) << cut.output;
  EXPECT_EQ(Kx(base + " firmware " + ids[0]).exit_code, 2);
}

}  // namespace
