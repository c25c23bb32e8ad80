// The kernel services kx's miniport and hardware layer call, over the simulated machine: the
// basic Windows types (ULONG is 32 bits on every platform, never `long`), status values,
// strings of 16-bit characters, interlocked operations and barriers, the exclusive spin lock,
// physical addresses, firmware variables and the debugger prints.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---- Calling convention at the driver's boundary ----

// Every function the driver imports and every routine the platform calls in the driver uses the
// Microsoft x64 convention, so that the Linux shared object and the Windows image see one
// platform. On the Windows target that is the compiler's own convention; elsewhere it is asked
// for. Variadic imports read their arguments with NT_VA_LIST (the Microsoft list).
#if defined(_WIN64)
#define NTAPI
typedef va_list NT_VA_LIST;
#define NT_VA_START(list, last) va_start(list, last)
#define NT_VA_END(list) va_end(list)
#else
#define NTAPI __attribute__((ms_abi))
typedef __builtin_ms_va_list NT_VA_LIST;
#define NT_VA_START(list, last) __builtin_ms_va_start(list, last)
#define NT_VA_END(list) __builtin_ms_va_end(list)
#endif

// ---- Basic types ----

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef char* PCHAR;
typedef char* PSTR;
typedef const char* PCSTR;
typedef const char* PCCHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef int32_t LONG;
typedef int32_t* PLONG;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef int64_t LONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef uint64_t* PULONG64;
typedef uint64_t* PULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef uint8_t BOOLEAN;
typedef uint8_t* PBOOLEAN;
typedef char16_t WCHAR;
typedef char16_t* PWCHAR;
typedef char16_t* PWSTR;
typedef const char16_t* PCWSTR;
typedef int32_t NTSTATUS;
typedef uint8_t KIRQL;
typedef KIRQL* PKIRQL;
typedef ULONG_PTR KAFFINITY;
typedef KAFFINITY* PKAFFINITY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 64 bits");

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes of Buffer
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// ---- Status values ----

#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_PENDING ((NTSTATUS)0x00000103)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_REVISION_MISMATCH ((NTSTATUS)0xC0000059)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BB)
#define STATUS_VARIABLE_NOT_FOUND ((NTSTATUS)0xC0000100)

// ---- Interrupt request levels ----

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define DEVICE_LEVEL 12  // every device interrupt of the simulated machine runs here
#define HIGH_LEVEL 15

// ---- Interlocked operations and barriers (full barriers, as on the real platform) ----

inline LONG InterlockedIncrement(LONG volatile* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* p, LONG v) {
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* p, LONG v) {
  return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);
}
// Returns the value found; stores `exchange` only when that value equals `comperand`.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comperand) {
  __atomic_compare_exchange_n(p, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}
inline SHORT InterlockedIncrement16(SHORT volatile* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline SHORT InterlockedDecrement16(SHORT volatile* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedOr64(LONG64 volatile* p, LONG64 v) {
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(LONG64 volatile* p, LONG64 v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comperand) {
  __atomic_compare_exchange_n(p, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comperand) {
  __atomic_compare_exchange_n(p, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}
// Bit tests return the bit's previous value.
inline BOOLEAN InterlockedBitTestAndSet(LONG volatile* p, LONG bit) {
  return (__atomic_fetch_or(p, (LONG)(1u << (bit & 31)), __ATOMIC_SEQ_CST) >> (bit & 31)) & 1;
}
inline BOOLEAN InterlockedBitTestAndReset(LONG volatile* p, LONG bit) {
  return (__atomic_fetch_and(p, (LONG) ~(1u << (bit & 31)), __ATOMIC_SEQ_CST) >> (bit & 31)) & 1;
}

// A full barrier. ThreadSanitizer does not model stand-alone fences, so under it the barrier is
// a sequentially consistent read-modify-write, which it does model (and which orders as much).
inline void MemoryBarrier() {
#if defined(__SANITIZE_THREAD__)
  static LONG fence;
  __atomic_fetch_add(&fence, 0, __ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}
inline void KeMemoryBarrier() { MemoryBarrier(); }
// Compiler-only barrier: orders the compiler's accesses, not the processor's.
inline void _ReadWriteBarrier() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

extern "C" {

// Spin-wait hint. On one simulated processor a spin that never ends is a deadlock: the
// platform counts consecutive calls and stops the run with a diagnostic.
void NTAPI YieldProcessor(void);

// Processor interrupts of the current simulated processor. __readeflags reports IF (0x200).
void NTAPI _disable(void);
void NTAPI _enable(void);
ULONG64 NTAPI __readeflags(void);
void NTAPI __writeeflags(ULONG64 flags);

// ---- Exclusive spin lock (raises nothing: the caller is at DISPATCH_LEVEL already) ----

typedef LONG volatile EX_SPIN_LOCK;
typedef EX_SPIN_LOCK* PEX_SPIN_LOCK;
void NTAPI ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK lock);
void NTAPI ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK lock);

// ---- Memory and strings ----

// The physical address of a byte of DMA-capable memory, 0 when the byte is not in the map.
PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID base_address);

void NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// ---- Firmware variables (kept per machine, across warm restarts) ----

#define VARIABLE_ATTRIBUTE_NON_VOLATILE 0x00000001
#define VARIABLE_ATTRIBUTE_BOOTSERVICE_ACCESS 0x00000002
#define VARIABLE_ATTRIBUTE_RUNTIME_ACCESS 0x00000004

NTSTATUS NTAPI ExGetFirmwareEnvironmentVariable(PUNICODE_STRING variable_name, LPGUID vendor_guid,
                                                PVOID value, PULONG value_length,
                                                PULONG attributes);
// A value length of 0 deletes the variable.
NTSTATUS NTAPI ExSetFirmwareEnvironmentVariable(PUNICODE_STRING variable_name, LPGUID vendor_guid,
                                                PVOID value, ULONG value_length, ULONG attributes);

// ---- Debugger ----

// Formats follow the kernel's conventions: %I64x and friends for 64-bit values, %l for 32-bit
// values, %ws for a 16-bit string and %wZ for a PUNICODE_STRING.
ULONG NTAPI DbgPrint(PCSTR format, ...);
ULONG NTAPI DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...);
// Recorded as a platform fault; the run goes on.
void NTAPI DbgBreakPoint(void);

// ---- C string routines with the kernel's format conventions ----

int NTAPI KxCrtSprintf(char* buffer, const char* format, ...);
int NTAPI KxCrtVsprintf(char* buffer, const char* format, NT_VA_LIST args);
// At most `count` characters; no terminator when the text fills `count`, and -1 when it is
// longer, as the kernel's C library does.
int NTAPI _snprintf(char* buffer, size_t count, const char* format, ...);
int NTAPI _vsnprintf(char* buffer, size_t count, const char* format, NT_VA_LIST args);

}  // extern "C"

#ifndef KX_PLATFORM_NO_CRT_MACROS
// The driver's own sprintf and vsprintf understand the kernel's formats; the C library's
// (already declared above through <cstdio>) do not.
#define sprintf KxCrtSprintf
#define vsprintf KxCrtVsprintf
#endif

// ---- Memory helpers ----

inline void RtlZeroMemory(void* destination, size_t length) { memset(destination, 0, length); }
inline void RtlFillMemory(void* destination, size_t length, int fill) {
  memset(destination, fill, length);
}
inline void RtlCopyMemory(void* destination, const void* source, size_t length) {
  memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, size_t length) {
  memmove(destination, source, length);
}
// Bytes that match from the start.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  SIZE_T i = 0;
  while (i < length && static_cast<const UCHAR*>(a)[i] == static_cast<const UCHAR*>(b)[i]) ++i;
  return i;
}
