// What the loaded driver image holds about its arrays, read by the whole-stack tests of the
// dirty-region bitmaps and of the boot tasks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/driver_image.h"
#include "host/mgmt_client.h"
#include "kx_logical_device.h"
#include "system_rig.h"

// The device record of the array with `id` inside the loaded driver image; null where none is.
inline KX_CORE_LOGICAL_DEVICE* LogicalDeviceOf(host::SharedObjectDriverImage& image, uint32_t id) {
  auto** table = static_cast<KX_CORE_LOGICAL_DEVICE**>(image.Symbol("KX_LogicalDevices"));
  if (table == nullptr) return nullptr;
  for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h)
    if (table[h] != nullptr && table[h]->Id.DeviceID == id) return table[h];
  return nullptr;
}

// The device's dirty-region bitmap as it is in memory; empty where it has none.
inline std::vector<uint8_t> MemoryBitmap(const KX_CORE_LOGICAL_DEVICE* device) {
  if (device->Bitmap == nullptr) return {};
  return std::vector<uint8_t>(device->Bitmap, device->Bitmap + device->BitmapBytes);
}

// Polls the configuration until no task runs; the task kinds seen on the way.
inline std::set<uint32_t> WaitForTasks(host::Computer& pc) {
  std::set<uint32_t> kinds;
  host::MgmtClient client(pc);
  std::string error;
  EXPECT_TRUE(client.Open(&error)) << error;
  for (int i = 0; i < 120; ++i) {
    host::MgmtConfig config;
    EXPECT_TRUE(client.ReadConfig(&config, &error)) << error;
    bool any = false;
    for (const host::MgmtArray& a : config.arrays) {
      if (a.HasTask()) kinds.insert(a.task_kind);
      any = any || a.HasTask();
    }
    if (!any) return kinds;
    pc.RunFor(1000ull * 1000 * 1000);
  }
  ADD_FAILURE() << "a task did not end";
  return kinds;
}
