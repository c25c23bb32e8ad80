// Doubles for the device-side services that direct I/O calls (member errors, the routed device,
// the NVMe-array test and stripe lock) and for what the device model's own code needs of
// components not built yet. They live apart from service_doubles.cpp: only a test that touches
// kxtest::deviceDoubles links them, so test programs with doubles of their own for these
// symbols are not disturbed. Each goes when its real definition lands.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "kx_ioc.h"
#include "kx_logical_device.h"

namespace kxtest {

struct DeviceDoubles {
    // Member errors reported (KX_HandleMemberError) and elements marked (KX_MarkElementError).
    std::vector<KX_IOC*> memberErrors;
    std::vector<KX_CORE_LOGICAL_ELEMENT*> markedElements;
    // Handles (low 8 bits) whose devices KX_IsNvmeArray calls NVMe arrays.
    std::set<uint32_t> nvmeHandles;
    // NVMe stripe lock: the answer of a lock request (1 granted, 0 queued), the requests and
    // releases seen, the waiter a release hands back, and the waiters run.
    uint32_t stripeLockAnswer = 1;
    std::vector<KX_IOC*> stripeLocks;
    std::vector<KX_IOC*> stripeReleases;
    KX_IOC* stripeWaiter = nullptr;
    std::vector<std::pair<KX_IOC*, uint32_t>> stripeWaitersRun;
};

extern DeviceDoubles deviceDoubles;

void ResetDeviceDoubles();

} // namespace kxtest
