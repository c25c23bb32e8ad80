// Plain definitions of the device-side services of components not built yet.
#include "device_doubles.h"

#include <cstdarg>
#include <cstring>

#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_runtime.h"

namespace kxtest {

DeviceDoubles deviceDoubles;

void ResetDeviceDoubles()
{
    deviceDoubles = DeviceDoubles{};
    KX_ConfigStarted = 0;
    KX_ConfigUpdatePending = 0;
    KX_ControllerRecordCount = 0;
    KX_AuxRecordCount = 0;
    std::memset(KX_ControllerRecords, 0, sizeof(KX_ControllerRecords));
    std::memset(KX_AuxRecords, 0, sizeof(KX_AuxRecords));
    KX_pTagWaitingQueueHead = nullptr;
    KX_pTagWaitingQueueTail = nullptr;
    KX_FreeCacheTagCount = 0;
    KX_Raid5FlushCount = 0;
}

} // namespace kxtest

using kxtest::deviceDoubles;

// What the device model's records need of configuration management (its switches, the bus
// scan's record counts), of the I/O engine (the lists its dumps walk),
// and of the miniport's log-format routine.

void KX_LogFormat(const char* format, ...)
{
    std::string text;
    if (std::string(format) == "%.*s") {
        va_list args;
        va_start(args, format);
        const int length = va_arg(args, int);
        const char* data = va_arg(args, const char*);
        text.assign(data, strnlen(data, static_cast<size_t>(length)));
        va_end(args);
    }
    deviceDoubles.logLines.emplace_back(format, text);
}
