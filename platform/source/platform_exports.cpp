// The table of the platform's routines that a Windows driver image imports. Entries are the
// header declarations themselves (already of the Microsoft convention), the port's register
// routines over the platform's accessors, and the kernel's C library routines, which are wrapped
// so that the C library's own convention is not exposed to the image.
#include <strings.h>

#include <cstring>

#include "hal.h"
#include "kxnv.h"
#include "platform/exports.h"
#include "storport.h"

namespace {

// Connects the names a driver image asks for to the addresses of routines in this program. Small
// wrappers give the register and C library routines the calling convention and argument list the
// image expects, and kExports lists them beside the routines that need no wrapper. FindExport
// looks up a module and name there, and Exports hands out the whole table. A second, smaller table
// serves names looked up at run time, through MmGetSystemRoutineAddress and FindMachineRoutine.
// Both tables are constant, and a name that is not found gives null.
UCHAR NTAPI ReadUchar(PVOID, volatile UCHAR* reg) { return READ_REGISTER_UCHAR(reg); }
USHORT NTAPI ReadUshort(PVOID, volatile USHORT* reg) { return READ_REGISTER_USHORT(reg); }
ULONG NTAPI ReadUlong(PVOID, volatile ULONG* reg) { return READ_REGISTER_ULONG(reg); }
VOID NTAPI WriteUchar(PVOID, volatile UCHAR* reg, UCHAR v) { WRITE_REGISTER_UCHAR(reg, v); }
VOID NTAPI WriteUshort(PVOID, volatile USHORT* reg, USHORT v) { WRITE_REGISTER_USHORT(reg, v); }
VOID NTAPI WriteUlong(PVOID, volatile ULONG* reg, ULONG v) { WRITE_REGISTER_ULONG(reg, v); }
// As in the other register wrappers, the unnamed first argument is dropped. It has to stay in the
// signature, because the image passes it and the remaining arguments would otherwise be taken from
// the wrong places.
VOID NTAPI ReadBufferUchar(PVOID, volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  READ_REGISTER_BUFFER_UCHAR(reg, buffer, count);
}
VOID NTAPI ReadBufferUlong(PVOID, volatile ULONG* reg, PULONG buffer, ULONG count) {
  READ_REGISTER_BUFFER_ULONG(reg, buffer, count);
}
VOID NTAPI WriteBufferUchar(PVOID, volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  WRITE_REGISTER_BUFFER_UCHAR(reg, buffer, count);
}
VOID NTAPI WriteBufferUlong(PVOID, volatile ULONG* reg, PULONG buffer, ULONG count) {
  WRITE_REGISTER_BUFFER_ULONG(reg, buffer, count);
}

// It is the address of this wrapper that goes into kExports, under the library's own name. The
// image then calls with its convention, and the compiler turns that into a normal library call
// here.
void* NTAPI Memset(void* d, int c, size_t n) { return std::memset(d, c, n); }
void* NTAPI Memcpy(void* d, const void* s, size_t n) { return std::memcpy(d, s, n); }
void* NTAPI Memmove(void* d, const void* s, size_t n) { return std::memmove(d, s, n); }
int NTAPI Memcmp(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n); }
size_t NTAPI Strlen(const char* s) { return std::strlen(s); }
int NTAPI Strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int NTAPI Strncmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
char* NTAPI Strncpy(char* d, const char* s, size_t n) { return std::strncpy(d, s, n); }

// The text and the address come from the same token, so an entry's name cannot drift from its
// routine. KX_AS takes the two separately, for wrappers whose name differs from the exported one.
#define KX_NT(name) \
  { "ntoskrnl.exe", #name, reinterpret_cast<void*>(&name) }
#define KX_HAL(name) \
  { "hal.dll", #name, reinterpret_cast<void*>(&name) }
#define KX_SP(name) \
  { "storport.sys", #name, reinterpret_cast<void*>(&name) }
#define KX_AS(module, name, routine) \
  { module, name, reinterpret_cast<void*>(&routine) }

// The casts to void* drop the types, so the compiler cannot notice an entry with the wrong
// signature or convention; a new routine must be declared with the one the image uses. The module
// is part of the key: KeStallExecutionProcessor is found under hal.dll, not under ntoskrnl.exe.
const platform::Export kExports[] = {
    KX_NT(DbgBreakPoint),
    KX_NT(DbgPrint),
    KX_NT(DbgPrintEx),
    KX_NT(ExAcquireSpinLockExclusiveAtDpcLevel),
    KX_NT(ExReleaseSpinLockExclusiveFromDpcLevel),
    KX_NT(ExGetFirmwareEnvironmentVariable),
    KX_NT(ExSetFirmwareEnvironmentVariable),
    KX_NT(KeRestoreExtendedProcessorState),
    KX_NT(KeSaveExtendedProcessorState),
    KX_NT(MmGetPhysicalAddress),
    KX_NT(MmGetSystemRoutineAddress),
    KX_NT(RtlInitUnicodeString),
    KX_NT(_snprintf),
    KX_NT(_vsnprintf),
    KX_AS("ntoskrnl.exe", "memset", Memset),
    KX_AS("ntoskrnl.exe", "memcpy", Memcpy),
    KX_AS("ntoskrnl.exe", "memmove", Memmove),
    KX_AS("ntoskrnl.exe", "memcmp", Memcmp),
    KX_AS("ntoskrnl.exe", "strlen", Strlen),
    KX_AS("ntoskrnl.exe", "strcmp", Strcmp),
    KX_AS("ntoskrnl.exe", "strncmp", Strncmp),
    KX_AS("ntoskrnl.exe", "strncpy", Strncpy),
    KX_HAL(KeQueryPerformanceCounter),
    KX_HAL(KeStallExecutionProcessor),
    KX_SP(StorPortAllocateRegistryBuffer),
    KX_SP(StorPortDebugPrint),
    KX_SP(StorPortExtendedFunction),
    KX_SP(StorPortFreeDeviceBase),
    KX_SP(StorPortFreeRegistryBuffer),
    KX_SP(StorPortGetBusData),
    KX_SP(StorPortGetDeviceBase),
    KX_SP(StorPortGetLogicalUnit),
    KX_SP(StorPortGetPhysicalAddress),
    KX_SP(StorPortGetUncachedExtension),
    KX_SP(StorPortInitialize),
    KX_SP(StorPortLogError),
    KX_SP(StorPortMoveMemory),
    KX_SP(StorPortNotification),
    KX_SP(StorPortPause),
    KX_SP(StorPortPauseDevice),
    KX_SP(StorPortQuerySystemTime),
    KX_SP(StorPortRegistryRead),
    KX_SP(StorPortRegistryWrite),
    KX_SP(StorPortResume),
    KX_SP(StorPortResumeDevice),
    KX_SP(StorPortSetBusDataByOffset),
    KX_SP(StorPortSetDeviceQueueDepth),
    KX_SP(StorPortStallExecution),
    KX_AS("storport.sys", "StorPortReadRegisterUchar", ReadUchar),
    KX_AS("storport.sys", "StorPortReadRegisterUshort", ReadUshort),
    KX_AS("storport.sys", "StorPortReadRegisterUlong", ReadUlong),
    KX_AS("storport.sys", "StorPortWriteRegisterUchar", WriteUchar),
    KX_AS("storport.sys", "StorPortWriteRegisterUshort", WriteUshort),
    KX_AS("storport.sys", "StorPortWriteRegisterUlong", WriteUlong),
    KX_AS("storport.sys", "StorPortReadRegisterBufferUchar", ReadBufferUchar),
    KX_AS("storport.sys", "StorPortReadRegisterBufferUlong", ReadBufferUlong),
    KX_AS("storport.sys", "StorPortWriteRegisterBufferUchar", WriteBufferUchar),
    KX_AS("storport.sys", "StorPortWriteRegisterBufferUlong", WriteBufferUlong),
};

struct MachineRoutine {
  const char16_t* name;
  void* address;
};
// These names are not in kExports, so an image cannot import them and has to ask by name at run
// time. The names are 16-bit because they are compared with the text of a UNICODE_STRING.
const MachineRoutine kMachineRoutines[] = {
    {u"KxNvMemory", reinterpret_cast<void*>(&KxNvMemory)},
    {u"KxNvMemoryHolds", reinterpret_cast<void*>(&KxNvMemoryHolds)},
};

}  // namespace

namespace platform {

const Export* Exports(size_t* count) {
  *count = sizeof(kExports) / sizeof(kExports[0]);
  return kExports;
}

void* FindExport(const char* module, const char* name) {
  for (const Export& e : kExports) {
    // Module names match in any case, as on Windows, but routine names must match exactly:
    // "NTOSKRNL.EXE" with "DbgPrint" is found, "dbgprint" is not.
    if (strcasecmp(e.module, module) == 0 && std::strcmp(e.name, name) == 0) return e.address;
  }
  return nullptr;
}

void* FindMachineRoutine(const char16_t* name, size_t length) {
  for (const MachineRoutine& r : kMachineRoutines) {
    size_t n = 0;
    while (r.name[n] != 0) ++n;
    // The lengths are compared first, so "KxNvMemory" with 10 units does not match the start of
    // "KxNvMemoryHolds" with 15. It also means that name needs no terminator and is not read past
    // length.
    if (n == length && std::memcmp(r.name, name, n * sizeof(char16_t)) == 0) return r.address;
  }
  return nullptr;
}

}  // namespace platform

extern "C" PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING name) {
  if (name == nullptr || name->Buffer == nullptr) return nullptr;
  // Length is in bytes and the lookup wants units, so 20 bytes become the 10 of "KxNvMemory". Only
  // kMachineRoutines is searched, so a caller must be ready for null.
  return platform::FindMachineRoutine(name->Buffer, name->Length / sizeof(WCHAR));
}
