// Doubles of the miniport services the hardware layer calls (its DPCs, the parked request of
// an adapter, the interrupt lock, the keyed message table and the pause bookkeeping), and the
// helper that makes core tests' logical devices NVMe arrays through the real drive table.
#pragma once

#include <cstdint>
#include <vector>

#include "kx_ioc.h"

namespace kxtest {

struct HwDoubles {
    std::vector<uint32_t> controllerDpcs; // slots the controller DPC was issued for
    bool controllerDpcQueued = false;     // the DPC is queued already: issuing fails
    std::vector<uint32_t> globalDpcs;     // KX_HW_DPC_ codes
    uint32_t parkedSrbs = 0;              // parked requests KX_CompleteParkedSrb can complete
    uint32_t parkedCompletions = 0;
    uint32_t underInterruptLock = 0;
    std::vector<KX_IOC*> configRescans; // KX_ConfigRescan blocks, while a test stands in for it
    std::vector<KX_IOC> memberErrors;   // copies of the blocks KX_ReportMemberError got
};
extern HwDoubles hwDoubles;

void ResetHwDoubles();
// Gives back every message stored in the hardware layer's keyed table.
void ClearHwChannelTable();

// Makes the drive slots of the logical device's members NVMe drives (KX_IsNvmeArray then
// answers true for it), or clears every such mark.
void MarkNvmeArray(uint32_t handle);
void ClearNvmeArrays();

} // namespace kxtest
