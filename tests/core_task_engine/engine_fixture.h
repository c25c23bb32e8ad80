// Arrays over fake disks whose background task runs through the real task start, task machine
// and region drivers.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "io_fixture.h"
#include "kx_task.h"

namespace enginetest {

constexpr uint16_t kHandle = 3;
constexpr uint32_t kStarterState = 77;

class EngineTest : public iotest::IoTest {
  protected:
    EngineTest();
    ~EngineTest() override;

    // An array at handle 3 over fresh disks, every member's data random.
    KX_CORE_LOGICAL_DEVICE* Build(uint32_t level, uint32_t spans, uint32_t members,
                                  uint64_t elementSectors, uint32_t sectorSize = 512);
    // A partner as transform creation leaves it: the device's copy with partnerFlags, the
    // device's task kind, its TransformFlags and a fixed region of regionSectors.
    KX_CORE_LOGICAL_DEVICE* AddPartner(uint32_t kind, uint32_t deviceFlags, uint32_t partnerFlags,
                                       uint32_t regionSectors);
    // Starts the device's task through KX_SetupTransform with the start reason (and the
    // request record for a manage reason) and, unless told not to, runs the machine until it
    // rests.
    void Start(uint32_t reason, void* record = nullptr, bool run = true);
    void Run();
    bool StarterReturned() const
    {
        return starterReturns == 1;
    }
    // Ends the test: the device left at the handle is the fixture's to free.
    void End();

    std::vector<uint16_t> EventCodes() const;
    size_t Count(uint16_t code) const;
    KX_CORE_LOGICAL_DEVICE* Current() const
    {
        return KX_LogicalDevices[kHandle];
    }
    // Entries of the task-log region in use (kind not 0), in all and of one handle.
    uint32_t TaskLogsInUse() const;
    uint32_t TaskLogsOf(uint16_t handle) const;

  public:
    // Set by the starter's callback.
    uint32_t starterReturns = 0;
    uint32_t starterStatus = 0;
    uint32_t starterState = 0;

  protected:
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    KX_IOC* starter = nullptr;
    std::mt19937 random{11};
    // Region B of the persistent log area and its stack.
    static constexpr uint32_t kTaskLogs = 16;
    std::vector<KX_TASK_LOG> taskLogRegion = std::vector<KX_TASK_LOG>(kTaskLogs);
    std::vector<KX_TASK_LOG*> taskLogStack = std::vector<KX_TASK_LOG*>(kTaskLogs);
};

} // namespace enginetest
