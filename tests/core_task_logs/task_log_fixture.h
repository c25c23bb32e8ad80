// A core with a persistent task-log region and a pair of logical devices whose task-log sector
// lives in memory here: the tests write logs, "crash" (rebuild the stacks from the region's
// bytes, forget the device's references) and watch what the restart does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "admin_doubles.h"
#include "core_fixture.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"

namespace tasklog_test {

// The task-log sector of the pair, as the partner's start route sees it.
struct SectorStore {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint64_t lastLba = 0;
    uint32_t lastFlags3 = 0;
};
extern SectorStore* sectorStore;

// Reads or writes the one sector from the block's first buffer and completes it.
void SectorStartIo(KX_IOC* ioc);

class TaskLogTest : public ::testing::Test {
  protected:
    static constexpr uint32_t kEntries = 64;
    static constexpr uint16_t kHandle = 5;
    static constexpr uint64_t kCapacity = 100000;
    static constexpr uint64_t kPartnerCapacity = 150000;

    TaskLogTest();
    ~TaskLogTest() override;

    // Lays region B out over `region` and builds the stack over it (as start-up does).
    void OpenRegion();
    // Power fails: the stack is rebuilt from what region B holds, the device forgets its entry
    // and its task state.
    void Crash();
    // A transform task of the device in the middle of its work: region [start, start+sectors).
    void RunningTask(uint64_t position, uint64_t regionStart, uint32_t regionSectors);
    // Writes both logs as the task machine would after a region.
    void WriteLogs();
    // A block keyed to the device.
    KX_IOC* DeviceIoc();
    // Runs the machine on the block and waits until its callback ran; returns its status.
    uint32_t Run(void (*machine)(KX_IOC*), KX_IOC* ioc);
    KX_TASK_LOG DiskRecord() const;

    kxtest::CoreFixture fx;
    SectorStore sector;
    std::vector<uint8_t> region = std::vector<uint8_t>(kEntries * sizeof(KX_TASK_LOG), 0);
    KX_LOG_REGION_DESCRIPTOR descriptor{};
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    KX_CORE_LOGICAL_DEVICE* partner = nullptr;
    std::unique_ptr<KX_TRANSFORM_STRUCT> transform;
    bool done = false;
};

} // namespace tasklog_test
