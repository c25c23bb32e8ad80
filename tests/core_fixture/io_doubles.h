// Doubles of what the I/O path calls in components not built yet: the configuration's
// validation, rescan and management entries, the task engine's bitmap and copy-task
// stop, the RAID5 machines (which fail their piece) and the NVMe start route. Each goes when
// its real definition lands.
#pragma once

#include <cstdint>
#include <vector>

#include "kx_ioc.h"

namespace kxtest {

struct IoDoubles {
    uint32_t criticalOfflineMessages = 0;
    uint32_t validations = 0;
    uint32_t raid5Pieces = 0;
    // Blocks the control entries were called with.
    std::vector<KX_IOC*> shutdowns;
};

extern IoDoubles ioDoubles;

// Puts the doubles and their tags back to the start (the fixture calls it).
void ResetIoDoubles();
// Sets the core's stopped flag and answers what it was. Fixture users go through here, so that
// a program which also links the miniport layer takes the fixture's flag, not the layer's.
uint32_t ExchangeCoreStopped(uint32_t stopped);
// Tags whose lock is held right now.
uint32_t HeldTags();

} // namespace kxtest
