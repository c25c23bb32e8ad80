// Shared by the host tests: the fake disk as a device type, and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake/fake_disk.h"
#include "fake/test_miniport.h"
#include "host/computer.h"
#include "scratch_dir.h"

namespace hosttest {

// controller <name> fakedisk [msix=on] [latency=<ns>] [jitter=<ns>], with one drive.
inline void RegisterFakeDisk() {
  // Boot looks the type up by this name, so a test registers it before booting a machine that
  // names it; the lambda then builds the device for one controller line.
  host::RegisterDeviceType("fakedisk",
                           [](const host::ControllerSpec& spec, host::DeviceContext& context,
                              std::string* error) -> std::shared_ptr<sim::PciFunction> {
                             // Exactly one, because only drives[0] is opened below.
                             if (spec.drives.size() != 1) {
                               *error = "a fake disk has one drive";
                               return nullptr;
                             }
                             auto store =
                                 host::OpenDriveStore(spec.drives[0], context.settings, error);
                             if (store == nullptr) return nullptr;
                             // In nanoseconds, so a controller without latency= takes 20
                             // microseconds.
                             uint64_t latency = 20000, jitter = 0;
                             host::ParseNumber(spec.Get("latency", "20000"), &latency);
                             host::ParseNumber(spec.Get("jitter", "0"), &jitter);
                             // Only the exact value "on" enables MSI-X.
                             return std::make_shared<fake::FakeDisk>(
                                 spec.name, store, spec.Get("msix") == "on", latency, jitter);
                           });
}

using testrig::ScratchDir;

inline host::MachineSettings Settings(const std::string& text, const std::string& dir) {
  host::MachineSettings settings;
  std::string error;
  // EXPECT, since ASSERT cannot be used in a function that returns a value: a bad line fails the
  // test, which still runs on.
  EXPECT_TRUE(host::ParseSettings(text, dir, &settings, &error)) << error;
  return settings;
}

inline std::shared_ptr<host::DriverImage> TestDriver(PDRIVER_INITIALIZE entry = TmDriverEntry) {
  // A test that needs a g_tm value during Boot passes its own hook instead, calling TmReset first.
  return std::make_shared<host::StaticDriverImage>(entry, TmReset);
}

}  // namespace hosttest
