// Doubles for the device-side services that direct I/O calls (member errors, the routed device,
// the NVMe-array test and stripe lock) and for what the device model's own code needs of
// components not built yet. Every core test program needs them (start-up, which every core
// component reaches through the platform record, frees logical devices), so the core fixture
// resets them with the others. Each goes when its real definition lands.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kx_config_services.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"

namespace kxtest {

struct DeviceDoubles {
    // The lines of the log-format routine (the format, and for "%.*s" the text it was given).
    std::vector<std::pair<std::string, std::string>> logLines;
};

extern DeviceDoubles deviceDoubles;

// Puts the knobs and the neighbours' globals the device model reads back to their start values.
void ResetDeviceDoubles();

} // namespace kxtest
