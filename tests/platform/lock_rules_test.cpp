// The locks the port holds while it runs each miniport routine, seen from the test miniport:
// a routine that takes the lock the port already holds for it is reported, as it would
// deadlock on Windows; a routine that takes a lock the port does not hold works.
#include <gtest/gtest.h>

#include <string>

#include "fake/fake_disk.h"
#include "fake/test_miniport.h"
#include "platform/machine_glue.h"

namespace {

class LockRules : public ::testing::Test {
 protected:
  // Boots the test miniport on one fake disk; `knobs` sets the miniport's knobs first.
  void Boot(void (*knobs)()) {
    machine_ = std::make_unique<sim::Machine>(1, 7);
    disk_ = std::make_shared<fake::FakeDisk>("disk0", std::make_shared<sim::MemoryStore>(1 << 20),
                                             false);
    machine_->Plug(disk_);
    platform_ = std::make_unique<platform::Platform>(*machine_, platform::Options{});
    TmReset();
    ASSERT_EQ(platform_->CallDriverEntry(TmDriverEntry, false), 0u);
    if (knobs != nullptr) knobs();
    adapter_ = platform_->AddAdapter(disk_, 0);
    ASSERT_EQ(platform_->FindAdapter(adapter_), SP_RETURN_FOUND);
    ASSERT_TRUE(platform_->Initialize(adapter_));
    ext_ = static_cast<TM_EXTENSION*>(adapter_->extension);
  }
  void TearDown() override {
    platform_.reset();
    machine_.reset();
  }

  // The faults that mention `text`.
  size_t FaultsAbout(const std::string& text) {
    size_t n = 0;
    for (const platform::Fault& f : platform_->Faults())
      n += f.what.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<sim::Machine> machine_;
  std::shared_ptr<fake::FakeDisk> disk_;
  std::unique_ptr<platform::Platform> platform_;
  platform::Adapter* adapter_ = nullptr;
  TM_EXTENSION* ext_ = nullptr;
};

TEST_F(LockRules, HwInitializeRunsUnderTheInterruptLock) {
  Boot([] { g_tm.initialize_takes_interrupt_lock = TRUE; });
  EXPECT_EQ(FaultsAbout("recursive acquire of interrupt lock of adapter 0"), 1u);
  // The handle of the refused acquire held nothing: the port's own lock was released once,
  // by the port, and works as before.
  platform_->ClearFaults();
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(ext_, InterruptLock, nullptr, &lock);
  StorPortReleaseSpinLock(ext_, &lock);
  EXPECT_TRUE(platform_->Faults().empty());
}

TEST_F(LockRules, HwTimerRunsUnderTheStartIoLock) {
  Boot([] { g_tm.timer_takes_startio_lock = TRUE; });
  StorPortNotification(RequestTimerCall, ext_, TmTimer, 10u);
  platform_->RunFor(100'000);
  EXPECT_EQ(g_tm.timer_calls, 1);
  EXPECT_EQ(FaultsAbout("recursive acquire of StartIo lock of adapter 0"), 1u);
}

TEST_F(LockRules, ATimerThatTakesNoLockIsNotReported) {
  Boot(nullptr);
  StorPortNotification(RequestTimerCall, ext_, TmTimer, 10u);
  platform_->RunFor(100'000);
  EXPECT_EQ(g_tm.timer_calls, 1);
  EXPECT_TRUE(platform_->Faults().empty());
}

TEST_F(LockRules, ADpcRoutineRunsUnderNoLockAndTakesItsOwn) {
  Boot(nullptr);
  // The completion DPC takes its DPC lock; with nothing to complete it only does that.
  EXPECT_TRUE(StorPortIssueDpc(ext_, &ext_->completion_dpc, nullptr, nullptr));
  platform_->RunFor(1000);
  EXPECT_EQ(ext_->completion_dpc.Lock, 0);
  EXPECT_TRUE(platform_->Faults().empty());

  g_tm.dpc_takes_its_lock_twice = TRUE;
  EXPECT_TRUE(StorPortIssueDpc(ext_, &ext_->completion_dpc, nullptr, nullptr));
  platform_->RunFor(1000);
  EXPECT_EQ(FaultsAbout("recursive acquire of a DPC lock"), 1u);
  EXPECT_EQ(ext_->completion_dpc.Lock, 0);  // released once, by its one real holder
}

}  // namespace
