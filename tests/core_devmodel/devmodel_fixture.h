// Shared fixture of the device-model tests: a fake platform record, recorded events and
// prints, doubles of the neighbouring components, and builders of devices and disks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "admin_doubles.h"
#include "device_doubles.h"
#include "kx_devmodel_neighbours.h"
#include "kx_geometry.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "service_doubles.h"

namespace devmodel {

struct PostedEvent {
    uint16_t Code;
    uint32_t Args[8];
};

// Events the platform's event hook saw (the fallback ring keeps those posted without a
// platform record).
extern std::vector<PostedEvent> Events;
extern std::vector<std::string> Prints; // format strings handed to the print service
// The answers of the neighbours' doubles (KX_CompareLogicalDevices, KX_IsNvmeArray) and the
// log-format lines are knobs of kxtest::deviceDoubles.

// The core pool the tests run on: blocks in use, and exhaustion of the pool except for a
// hole of holeBytes (0: nothing more can be allocated) until the exhaustion is lifted.
size_t LiveAllocations();
void ExhaustPoolExcept(uint32_t holeBytes);
void LiftPoolExhaustion();

bool PrintedContaining(const std::string& text);

// One element to place: disk id (0 = empty slot), handle halves, extent and data.
struct ElementSpec {
    uint64_t DiskId;
    uint16_t Internal;
    uint16_t Route;
    uint64_t ExtentStart;
    uint64_t ExtentSectors;
    uint32_t Flags;
};

// A device of the given geometry whose element (span, column) gets disk id
// firstDisk + span x members + column and handle of the same number, extents of
// extentSectors from extentStart, a 10 MiB head, in state NORMAL with its class set.
KX_CORE_LOGICAL_DEVICE* MakeDevice(uint32_t level, uint32_t spans, uint32_t members,
                                   uint64_t firstDisk = 100, uint64_t extentStart = 0x100000,
                                   uint64_t extentSectors = 0x200000, bool is4K = false);
void Install(KX_CORE_LOGICAL_DEVICE* device, uint32_t handle);

KX_CORE_PHYSICAL_DEVICE* AddDisk(uint64_t deviceId, uint16_t internal, uint16_t route = 1,
                                 uint64_t capacity = 0x10000000, bool is4K = false);

// Test base: clears the core's tables before each test and frees what was built after.
class DeviceModelTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    KX_CORE_PHYSICAL_DEVICE* SavedDisk(uint64_t deviceId, uint16_t internal, uint16_t route);

  private:
    size_t allocationsAtStart_ = 0;
};

} // namespace devmodel
