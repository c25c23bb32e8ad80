// The NVMe forms of the hold and drain routes on several processors at once (these run under
// ThreadSanitizer): completions that count a drain down from many threads call the drain
// block exactly once, and requests held on the NVMe route from many threads are all released.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_logical_device.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

// The hardware layer's device completion DPC routine.
void KX_DrainCompletionList(void);
// The fast path's requests in flight per device, and the mark its last end takes.
// (counted per processor).
extern uint32_t KX_NVMeFastInFlight[KX_PROCESSOR_SLOTS][KX_ROUTE_TABLE_ENTRIES];
extern uint32_t KX_NVMeFastDrain[KX_ROUTE_TABLE_ENTRIES];

namespace {

std::atomic<uint32_t> gDrainCalls;
std::atomic<uint32_t> gOwnCallbacks;

void DrainCalled(KX_IOC*)
{
    gDrainCalls.fetch_add(1);
}

void OwnCallback(KX_IOC*)
{
    gOwnCallbacks.fetch_add(1);
}

class HoldConcurrent : public ::testing::Test {
  protected:
    kxtest::CoreFixture fx;
    KX_CORE_LOGICAL_DEVICE* device = nullptr;

    HoldConcurrent()
    {
        gDrainCalls = 0;
        gOwnCallbacks = 0;
        device = KX_AllocLogicalDevice(1, 2, 1, 0);
        device->base_type = KX_LEVEL_MIRROR;
        device->first_count = 1;
        device->second_count = 2;
        device->Id.DeviceHandle.Internal = 3;
        device->Capacity = 1 << 20;
        KX_SetRaidClass(device);
        KX_LogicalDevices[3] = device;
    }

    ~HoldConcurrent() override
    {
        KX_LogicalDevices[3] = nullptr;
        KX_FreeLogicalDeviceInstance(device);
    }

    // Plain blocks (the fast path's request blocks are not from the core's pool).
    std::vector<KX_IOC> Blocks(uint32_t n)
    {
        std::vector<KX_IOC> blocks(n);
        for (uint32_t i = 0; i < n; ++i) {
            std::memset(static_cast<void*>(&blocks[i]), 0, sizeof(KX_IOC));
            blocks[i].Device = 3;
            blocks[i].Lba = i;
            blocks[i].SectorCount = 1;
            blocks[i].Callback = OwnCallback;
        }
        return blocks;
    }
};

TEST_F(HoldConcurrent, ManyProcessorsEndADrainOnce)
{
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kEach = 2000;
    for (int round = 0; round < 5; ++round) {
        gDrainCalls = 0;
        gOwnCallbacks = 0;
        std::vector<KX_IOC> blocks = Blocks(kThreads * kEach);
        KX_IOC drain{};
        drain.Callback = DrainCalled;
        device->drainIoc = &drain;
        // Every exit counts one, and the fast path's last end, on a processor of its own,
        // counts the one the drain kept for the fast path's requests.
        device->StartedIo = kThreads * kEach;
        device->TaskControl = KX_TASK_CONTROL_DRAINING;
        KX_NVMeFastInFlight[0][3] = 1;
        ASSERT_TRUE(KX_NVMeCountFastPath(3, KX_NVME_DRAIN_DEVICE, &device->StartedIo));
        KX_NVMeFastInFlight[0][3] = 0;
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0; i < kEach; ++i) {
                    KX_DrainExitDriver(&blocks[t * kEach + i]);
                    if (t == 0 && i == kEach / 2) {
                        KX_NVMeFastPathEnded(
                            3, __atomic_exchange_n(&KX_NVMeFastDrain[3], 0, __ATOMIC_ACQ_REL));
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(gDrainCalls.load(), 1u);
        EXPECT_EQ(gOwnCallbacks.load(), kThreads * kEach);
        EXPECT_EQ(device->StartedIo, 0u);
        EXPECT_EQ(device->drainIoc, nullptr);
        EXPECT_EQ(device->TaskControl, KX_TASK_CONTROL_DRAINED);
    }
}

// Requests held on the NVMe route from many processors while no drain counts them all go out
// again, each once, through the device completion list.
TEST_F(HoldConcurrent, RequestsHeldFromManyProcessorsAreAllReleased)
{
    constexpr uint32_t kThreads = 6;
    constexpr uint32_t kEach = 500;
    std::vector<KX_IOC> blocks = Blocks(kThreads * kEach);
    KX_RouteTable[3] = {KX_RouteHold, KX_DrainExitDriver, KX_RouteHoldLocked,
                        KX_DrainExitDriverNVMe};
    device->TaskControl = KX_TASK_CONTROL_DRAINED;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                KX_IOC* ioc = &blocks[t * kEach + i];
                KX_RouteHoldLocked(ioc, device, ioc->Lba + 1, ioc->Lba);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(KX_NvmeHeldCount(3), kThreads * kEach);
    EXPECT_EQ(gOwnCallbacks.load(), 0u);
    KX_ReleaseAllDrainQueue();
    EXPECT_EQ(KX_NvmeHeldCount(3), 0u);
    // The device completion DPC sends each through the (now registered) NVMe route; with no
    // drive behind the test device the route fails them, which completes each once.
    KX_DrainCompletionList();
    EXPECT_EQ(gOwnCallbacks.load(), kThreads * kEach);
    KX_RouteTable[3] = {KX_RouteFail, KX_ExitDriver, KX_RouteFailNVMe, KX_ExitDriver};
}

} // namespace
