// The hardware abstraction layer services: the performance counter and the busy stall, both
// on the simulated machine's virtual clock.
#pragma once

#include "ntkernel.h"

extern "C" {

// Counts at the returned frequency (10 MHz) from machine power-on.
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER performance_frequency);

// Busy-waits `microseconds` of virtual time. Devices progress meanwhile; DPCs and timers do not
// run (they would not on a processor spinning at DISPATCH_LEVEL). At PASSIVE_LEVEL the processor
// is free to run them, and does.
void NTAPI KeStallExecutionProcessor(ULONG microseconds);

}  // extern "C"
