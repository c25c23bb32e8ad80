// Doubles of the core runtime services the parity engines and their callers use, until the
// runtime's own land on main.
#pragma once

#include <cstdint>

#include "kx_ioc.h"

namespace parity_test {

struct AlarmRecord {
  uint32_t count = 0;
  uint32_t kind = 0;
  uint32_t level = 0;
};

// Alarms raised through KX_SignalAlarm since the last reset.
AlarmRecord& Alarms();

// Blocks that went through the ready-queue double, in order.
uint32_t ReadyQueueRuns();

}  // namespace parity_test

// General-path completion of a bus I/O or list service: the parked stage goes back and the
// block runs it from the ready queue.
void KX_BusIoDone(KX_IOC* ioc);
// NVMe-path twin: only puts the parked stage back; the caller runs it.
void KX_BusIoDoneNVMe(KX_IOC* ioc);
