// The platform's implementations of what a Windows driver image imports, by module and name:
// the one table a loader of kx.sys resolves its imports from.
#pragma once

#include <cstddef>

namespace platform {

struct Export {
  const char* module;  // lower case: "ntoskrnl.exe", "hal.dll", "storport.sys"
  const char* name;
  void* address;  // a routine with the Microsoft x64 convention
};

// The table, sorted by nothing in particular; `count` receives its length.
const Export* Exports(size_t* count);

// The routine `module`!`name` (module compared without case), or null.
void* FindExport(const char* module, const char* name);

// The machine's own routines a driver may find with MmGetSystemRoutineAddress, or null.
void* FindMachineRoutine(const char16_t* name, size_t length);

}  // namespace platform
