// Battery-backed memory of the simulated machine: named areas that keep their bytes across a
// simulated crash and a warm restart (backed by files of the machine). A driver that wants its
// non-volatile regions to survive asks for them here.
#pragma once

#include "ntkernel.h"

#if defined(_WIN64)
// The Windows image imports no routine of the machine's own: it asks the kernel for them by
// name (at PASSIVE_LEVEL). A Windows machine has none, and so no battery-backed memory.
inline PVOID KxMachineRoutine(PCWSTR name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return MmGetSystemRoutineAddress(&text);
}
inline PVOID KxNvMemory(PCSTR name, SIZE_T size, PBOOLEAN existed) {
  typedef PVOID NTAPI Routine(PCSTR, SIZE_T, PBOOLEAN);
  auto* routine = reinterpret_cast<Routine*>(KxMachineRoutine(u"KxNvMemory"));
  if (existed != nullptr) *existed = FALSE;
  return routine == nullptr ? nullptr : routine(name, size, existed);
}
inline BOOLEAN KxNvMemoryHolds(PVOID address, SIZE_T length) {
  typedef BOOLEAN NTAPI Routine(PVOID, SIZE_T);
  auto* routine = reinterpret_cast<Routine*>(KxMachineRoutine(u"KxNvMemoryHolds"));
  return routine != nullptr && routine(address, length) ? TRUE : FALSE;
}
#else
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
#endif
