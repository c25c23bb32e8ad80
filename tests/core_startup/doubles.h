// Doubles for what start-up calls of components that are not in the core yet, with
// recorders the tests read. Each group is removed when its component lands.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_ioc.h"

namespace startup_test {

struct Doubles {
    // Runtime.
    std::set<void *> Allocations;
    uint32_t FailAllocations = 0;
    uint32_t LeakReports = 0;
    uint32_t ReadyQueueRuns = 0;
    std::vector<std::pair<KX_IOC *, uint32_t>> Delays;
    std::vector<std::pair<void *, uint64_t>> PoolInits;

    // Configuration machine: the block it was started on.
    KX_IOC *ConfigInitIoc = nullptr;
    // Cache set-up.
    uint32_t CacheStatus = 0;
    uint32_t CacheCalls = 0;
    KX_MEMORY_REGION CacheData{};
    KX_MEMORY_REGION CacheTags{};
    // NVMe pools.
    std::vector<KX_IOC *> NvmeIocs;
    std::vector<uint64_t> NvmeBuffers;
    uint32_t IocSlistStatus = 0;
    uint32_t BufferSlistStatus = 0;
    // Log stacks.
    std::vector<KX_LOG_REGION_DESCRIPTOR> IoLogInits, TaskLogInits, RegionCInits;
    // Late adapters.
    uint32_t Pauses = 0;
    uint32_t BackgroundShutdowns = 0;
    uint32_t FinalInits = 0;
    uint32_t Rescans = 0;
    // Device teardown: logical devices freed, with their bitmaps and transform structures.
    std::vector<KX_CORE_LOGICAL_DEVICE *> FreedDevices;
    uint32_t FreedBitmaps = 0;
    uint32_t FreedTransforms = 0;
};

extern Doubles TheDoubles;
void ResetDoubles();

} // namespace startup_test
