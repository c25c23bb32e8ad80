// Doubles of what the miniport calls in the core and the hardware layer, with the knobs the
// miniport tests turn. The core's I/O entry is a flat model of each unit's data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "kx_ioc.h"

namespace wintest {

struct CoreRequest {
    uint16_t device;
    uint32_t flags;
    uint64_t lba;
    uint32_t sectors;
    uint32_t entries;
    uint64_t address;
    uint32_t length;
};

struct Doubles {
    // Flat data of each core handle (512-byte sectors; 4K units use the 4K flag).
    std::map<uint16_t, std::vector<uint8_t>> data;
    // A transfer ending past this many bytes of its unit moves no data: a flat copy of a unit
    // of terabytes cannot be held (the fuzz target's requests reach every LBA).
    uint64_t flatLimit = UINT64_MAX;
    // Every request the core's entry saw, in order.
    std::vector<CoreRequest> requests;
    // Requests held by the core (completed by the test), instead of completing at once.
    bool hold = false;
    std::vector<KX_IOC*> held;
    // Status the core completes with (1 success).
    uint32_t status = 1;
    // Called inside the core's entry (under the core's lock) before it completes.
    std::function<void(KX_IOC*)> inside;
    // Allocations of KX_MALLOC not yet freed; a free of anything else is counted.
    std::set<void*> allocations;
    uint32_t foreignFrees = 0;
    uint32_t mallocFailAfter = UINT32_MAX;
    // Optical drives the controller layer lists.
    uint32_t opticalCount = 0;
    // Handles the controller layer calls NVMe arrays.
    std::set<uint32_t> nvmeArrays;
    // Requests the NVMe fast path handed to the core.
    uint32_t nvmeIos = 0;
    uint32_t interruptAllCalls = 0;
    // Called by the controller layer's interrupt routine (under the core's lock); its answer is
    // whether the interrupt was the layer's.
    std::function<bool()> onInterrupt;
    uint32_t interruptMasks = 0;
    uint32_t interruptUnmasks = 0;
    uint32_t deletedControllers = 0;
    uint32_t configRescans = 0;
    KX_IOC* rescanIoc = nullptr;
    uint32_t lateAdapterChains = 0;
    KX_IOC* lateAdapterIoc = nullptr;
    uint32_t initializeCalls = 0;
    // Discovery: whether the controller layer takes the controller.
    bool discoverAccepts = true;
    uint32_t discoveries = 0;
    uint32_t powerCycles = 0;
    // Called by the core's start (KX_Initialize), inside the start-up sequence.
    std::function<void()> onInitialize;
    // The core's host requests in progress (KX_HostRequestsInCore).
    uint32_t hostRequestsInCore = 0;
};

extern Doubles doubles;
void ResetDoubles();
// Completes a held request with the given status through its callback.
void CompleteHeld(KX_IOC* ioc, uint32_t status);

} // namespace wintest
