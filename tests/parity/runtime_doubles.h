// Doubles of the core runtime services the parity engines call, until the real ones land.
#pragma once

#include <cstdint>

namespace parity_test {

struct AlarmRecord {
  uint32_t count = 0;
  uint32_t kind = 0;
  uint32_t level = 0;
};

// Alarms raised through KX_SignalAlarm since the last reset.
AlarmRecord& Alarms();

}  // namespace parity_test
