// Battery-backed memory of the simulated machine: named areas that keep their bytes across a
// simulated crash and a warm restart (backed by files of the machine). A driver that wants its
// non-volatile regions to survive asks for them here.
#pragma once

#include "ntkernel.h"

extern "C" {

// The area `name` of `size` bytes, or null. *existed (optional) tells whether it was kept from
// an earlier boot. Asking again for the same name returns the same area.
PVOID KxNvMemory(PCSTR name, SIZE_T size, PBOOLEAN existed);

}  // extern "C"
