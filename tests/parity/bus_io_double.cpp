// Doubles of the core runtime services that the parity engines call (the alarm and the bus
// completions), until the runtime's own land on main. Removed then.
#include "parity/runtime_doubles.h"

namespace parity_test {

AlarmRecord& Alarms() {
  static AlarmRecord record;
  return record;
}

}  // namespace parity_test

void KX_SignalAlarm(uint32_t Kind, uint32_t Level) {
  parity_test::AlarmRecord& record = parity_test::Alarms();
  record.count++;
  record.kind = Kind;
  record.level = Level;
}
