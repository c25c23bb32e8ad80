// The kx command on a machine whose AHCI controller is the emulator's (backend=qemu in the
// settings file): it writes the declared mirror onto fresh images, boots the driver over the
// emulator's controller (shown with our PCI ids) and lists what the driver presents, as on our
// own controller. One boot: the emulator runs on the wall clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/kx_run.h"

namespace {

TEST(KxToolOnTheEmulator, ListsTheMirrorItWroteOntoTheEmulatorsDisks) {
  char pattern[] = "/tmp/kx_tool_qemu_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string conf = dir + "/qemu.conf";
  std::ofstream(conf) << "controller sata0 ahci backend=qemu\n"
                         "drive sata0 port=0 image=d0.img size=1G\n"
                         "drive sata0 port=1 image=d1.img size=1G\n"
                         "array raid1 sata0:0 sata0:1 member_size=512M\n"
                         "nv_dir nv\n";
  std::filesystem::create_directories(dir + "/state/nv");
  const std::string base = "--images " + dir + "/state --driver " KX_TEST_DRIVER " " + conf;
  KxRun run = Kx(base);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("on the wall clock, an emulator's controller"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("sata0 (ahci), PCI 8086:A356"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("units of the kx driver:"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("raid1         512.0 MiB, 1048576 blocks of 512 bytes"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("array of sata0:0 sata0:1"), std::string::npos) << run.output;
  std::filesystem::remove_all(dir);
}

}  // namespace
