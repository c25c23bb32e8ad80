// Arrays over fake disks with a background task set up as the task machine leaves it before a
// region driver runs (device, partner, transform structure, protect zone), and a region driver
// called with a task IOC the way the machine calls it.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "io_fixture.h"
#include "kx_task.h"

namespace regiontest {

constexpr uint32_t kReturnState = KX_TRANSFORM_STATE_DRIVER_DONE;

class RegionTest : public iotest::IoTest {
  protected:
    RegionTest();
    ~RegionTest() override;

    // An array at handle 3 over fresh disks, every member's data filled with random bytes.
    KX_CORE_LOGICAL_DEVICE* Build(uint32_t level, uint32_t spans, uint32_t members,
                                  uint32_t sectorSize, uint64_t elementSectors);
    // The task of that kind with its partner (as array creation builds it), its routes and a
    // transform structure; the caller fills the structure's geometry.
    KX_TRANSFORM_STRUCT* StartTask(uint32_t kind);
    // Runs a driver over [start, start + sectors): the region is published as the protect
    // zone, the driver runs to its end, and the status it returned with is given back.
    uint32_t RunRegion(void (*driver)(KX_IOC*), uint64_t start, uint32_t sectors);
    // The whole device, region after region of regionSectors.
    uint32_t RunAll(void (*driver)(KX_IOC*), uint32_t regionSectors);
    // Ends the task: partner and structure go back, then the fixture's leak checks.
    void EndTask();

    uint8_t* MemberSector(uint32_t span, uint32_t column, uint64_t memberSector);
    std::vector<uint16_t> EventCodes() const;

    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    KX_TRANSFORM_STRUCT* transform = nullptr;
    iotest::ArrayShape shape{};
    uint32_t ss = 512;
    uint64_t unit = 128;
    std::mt19937 random{7};
    uint32_t driverReturns = 0;
    uint16_t nextDisk = 10;
};

} // namespace regiontest
