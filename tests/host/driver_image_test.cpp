// The test miniport loaded as a shared object: every boot loads the image afresh, so a warm
// restart starts the driver with its globals as at load while the NV memory and the disks keep
// what they held.
#include <cstring>

#include "host_support.h"

namespace {

using hosttest::ScratchDir;
using hosttest::Settings;

class SharedObjectDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hosttest::RegisterFakeDisk(); }

  // The driver's knobs and counters, in the image loaded now.
  TM_STATE* State() { return static_cast<TM_STATE*>(image_->Symbol("g_tm")); }

  std::shared_ptr<host::SharedObjectDriverImage> image_ =
      std::make_shared<host::SharedObjectDriverImage>(KX_TEST_MINIPORT_MODULE, "TmDriverEntry");
};

TEST_F(SharedObjectDriver, BootCrashAndWarmRestartLoadTheImageAfresh) {
  ScratchDir dir;
  ASSERT_EQ(std::system(("mkdir -p " + dir.path() + "/nv").c_str()), 0);
  host::Computer pc(
      Settings("controller d0 fakedisk\ndrive d0 image=disk.img size=1M\nnv_dir nv\n", dir.path()),
      image_);
  EXPECT_EQ(State(), nullptr);
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  ASSERT_NE(State(), nullptr);
  ASSERT_NE(State()->nv, nullptr);
  EXPECT_EQ(State()->nv->boots, 1u);
  ASSERT_EQ(pc.Units().size(), 1u);
  std::vector<uint8_t> block(512, 0x3C);
  ASSERT_TRUE(pc.Units()[0]->Write(77, 1, block.data()).ok());
  EXPECT_EQ(State()->nv->last_written_lba, 77u);
  EXPECT_GT(State()->starts, 0u);
  // Knobs left set in this image must not reach the next one.
  State()->busy_answers = 1000;
  State()->legacy_requests = 1234;

  pc.Crash();
  EXPECT_EQ(State(), nullptr);  // unloaded with the machine

  ASSERT_TRUE(pc.Boot(&error)) << error;
  ASSERT_NE(State(), nullptr);
  EXPECT_EQ(State()->busy_answers, 0u);
  EXPECT_EQ(State()->legacy_requests, 0u);
  ASSERT_NE(State()->nv, nullptr);
  EXPECT_EQ(State()->nv->boots, 2u);
  EXPECT_EQ(State()->nv->last_written_lba, 77u);
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(pc.Units().at(0)->Read(77, 1, back.data()).ok());
  EXPECT_EQ(back, block);

  // An orderly shutdown and a third boot: the same again.
  ASSERT_TRUE(pc.Shutdown());
  EXPECT_EQ(State(), nullptr);
  ASSERT_TRUE(pc.Boot(&error)) << error;
  EXPECT_EQ(State()->nv->boots, 3u);
  EXPECT_TRUE(pc.platform().Faults().empty());
  EXPECT_TRUE(pc.Shutdown());
}

TEST_F(SharedObjectDriver, LoadFailuresAreReported) {
  std::string error;
  host::SharedObjectDriverImage missing("/nonexistent/kx_driver.so");
  EXPECT_EQ(missing.Load(&error), nullptr);
  EXPECT_NE(error.find("/nonexistent/kx_driver.so"), std::string::npos) << error;

  host::SharedObjectDriverImage wrong(KX_TEST_MINIPORT_MODULE, "NoSuchEntry");
  EXPECT_EQ(wrong.Load(&error), nullptr);
  EXPECT_EQ(error, std::string("no NoSuchEntry in ") + KX_TEST_MINIPORT_MODULE);
  EXPECT_EQ(wrong.Symbol("g_tm"), nullptr);

  // A second image of the same file while the first is loaded would share its globals.
  host::SharedObjectDriverImage first(KX_TEST_MINIPORT_MODULE, "TmDriverEntry");
  host::SharedObjectDriverImage second(KX_TEST_MINIPORT_MODULE, "TmDriverEntry");
  ASSERT_NE(first.Load(&error), nullptr) << error;
  EXPECT_EQ(second.Load(&error), nullptr);
  EXPECT_NE(error.find("is still loaded"), std::string::npos) << error;
  first.Unload();
  EXPECT_NE(second.Load(&error), nullptr) << error;
  second.Unload();

  host::Computer pc(Settings("controller d0 fakedisk\ndrive d0 size=1M\n", "."),
                    std::make_shared<host::SharedObjectDriverImage>("/nonexistent/kx_driver.so"));
  EXPECT_FALSE(pc.Boot(&error));
  EXPECT_EQ(error.rfind("driver: ", 0), 0u) << error;
  EXPECT_FALSE(pc.running());
}

}  // namespace
