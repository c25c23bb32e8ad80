// What the loaded driver image holds about its arrays, read by the whole-stack tests of the
// dirty-region bitmaps and of the boot tasks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/driver_image.h"
#include "host/mgmt_client.h"
#include "kx_logical_device.h"
#include "system_rig.h"

// The device record of the array with `id` inside the loaded driver image; null where none is.
inline KX_CORE_LOGICAL_DEVICE* LogicalDeviceOf(host::FileDriverImage& image, uint32_t id) {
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

// Overwrites `data.size()` bytes of a file (an image) at `offset`.
inline void WriteFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(::fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

// The sectors of the stretch a write marks: 1 GiB of 512-byte sectors, aligned.
constexpr uint64_t kMarkSectors = 1ull << 21;

// The bits a set of writes leaves in a one-sector bitmap of regions of `region` sectors, on a
// device of `capacity` sectors: every region that the aligned stretches around each write touch.
inline std::vector<uint8_t> MarkedBits(const std::vector<std::pair<uint64_t, uint32_t>>& writes,
                                       uint64_t region, uint64_t capacity) {
  std::vector<uint8_t> bits(512, 0);
  for (const auto& [lba, count] : writes) {
    const uint64_t first = lba / kMarkSectors * kMarkSectors;
    const uint64_t end =
        std::min(capacity, (lba + count - 1) / kMarkSectors * kMarkSectors + kMarkSectors);
    for (uint64_t r = first / region; r * region < end; ++r)
      bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return bits;
}

// The set bits of a bitmap, as text for a readable comparison.
inline std::string Regions(const std::vector<uint8_t>& bits) {
  std::string out;
  for (size_t b = 0; b < bits.size() * 8; ++b)
    if ((bits[b / 8] >> (b % 8)) & 1) out += std::to_string(b) + " ";
  return out.empty() ? "none" : out;
}
