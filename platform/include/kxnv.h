// Battery-backed memory of the simulated machine: named areas that keep their bytes across a
// simulated crash and a warm restart (backed by files of the machine). A driver that wants its
// non-volatile regions to survive asks for them here.
#pragma once

#include "ntkernel.h"

extern "C" {

// The area `name` of `size` bytes, or null. *existed (optional) tells whether it was kept from
// an earlier boot. Asking again for the same name returns the same area.
PVOID NTAPI KxNvMemory(PCSTR name, SIZE_T size, PBOOLEAN existed);

// TRUE when all `length` bytes at `address` are battery-backed: they keep what they hold
// across a power failure (an area of KxNvMemory, or driver memory the machine backs by an NV
// file, such as an uncached extension under the machine's option). Ordinary memory, and memory
// the platform does not know, is FALSE.
BOOLEAN NTAPI KxNvMemoryHolds(PVOID address, SIZE_T length);

}  // extern "C"
