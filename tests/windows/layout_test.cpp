// Compile-time test: the platform's Windows structures have the x64 layout of the DDK, under
// the cross compiler that builds kx.sys and under the compiler that builds the platform, which
// reads and writes the same structures. Where MinGW-w64's DDK defines a structure, its measures
// (ddk_layout.h) are the reference; where it does not, the documented x64 layout is stated.
#include <cstddef>

#include "ddk_layout.h"
#include "layout_fields.h"
#include "storport.h"

// Turns the shared field and size lists into static assertions, so a moved field stops the build
// and nothing is left to run. Fields the DDK knows are compared with its measures, the first
// Storport additions with a measure plus a small distance, and the rest with literal offsets. A
// row such as UNICODE_STRING, Buffer compares our offsetof with KX_DDK_UNICODE_STRING_Buffer. The
// argument theirs goes unused, since the measure already carries our name for the field. A row
// without a measure fails as an undeclared name.
#define KX_CHECK_FIELD(type, ours, theirs)                                                         \
    static_assert(offsetof(type, ours) == KX_DDK_##type##_##ours,                                  \
                  #type "." #ours " is not where the DDK has it");
// Offsets can't show what follows the last listed field, so the size catches a changed tail or
// different trailing padding. The two structures that Storport extends are not in the size list;
// their full sizes are stated as literals further down.
#define KX_CHECK_SIZE(type)                                                                        \
    static_assert(sizeof(type) == KX_DDK_##type##_size, "sizeof(" #type ") differs from the DDK");

// No semicolon follows these two uses because every expanded row ends its own static_assert. Each
// row is a separate assertion, so the compiler's message names the exact field or type that
// differs.
KX_DDK_FIELDS(KX_CHECK_FIELD)
KX_DDK_SIZES(KX_CHECK_SIZE)

// The port configuration fields after the DDK's (Storport's additions), in documented order.
#define KX_AFTER(type, field, previous, offset)                                                    \
    static_assert(offsetof(type, field) == (offset),                                               \
                  #type "." #field " is not where Windows has it");
KX_AFTER(PORT_CONFIGURATION_INFORMATION, SrbType, MaximumNumberOfTargets,
         KX_DDK_PORT_CONFIGURATION_INFORMATION_MaximumNumberOfTargets + 1)
KX_AFTER(PORT_CONFIGURATION_INFORMATION, AddressType, SrbType,
         KX_DDK_PORT_CONFIGURATION_INFORMATION_MaximumNumberOfTargets + 2)
KX_AFTER(PORT_CONFIGURATION_INFORMATION, SynchronizationModel, WmiDataProvider,
         KX_DDK_PORT_CONFIGURATION_INFORMATION_WmiDataProvider + 1)
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, HwMSInterruptRoutine) == 0x98 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, InterruptSynchronizationMode) == 0xA0 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, DumpRegion) == 0xA8 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, RequestedDumpBufferSize) == 0xC0 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, VirtualDevice) == 0xC4 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, DumpMode) == 0xC5 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, ExtendedFlags1) == 0xC8 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, MaxNumberOfIO) == 0xCC &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, MaxIOsPerLun) == 0xD0 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, InitialLunQueueDepth) == 0xD4 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, BusResetHoldTime) == 0xD8 &&
                  offsetof(PORT_CONFIGURATION_INFORMATION, FeatureSupport) == 0xDC &&
                  sizeof(PORT_CONFIGURATION_INFORMATION) == 0xE0,
              "Storport's fields of the port configuration are where Windows has them");
// HwBuildIo to HwTracingEnabled spans 0x30 bytes, room for six 8-byte pointers, so a callback
// added or dropped between them shows up as a shift at 0xB0. HwUnitControl is the last pointer:
// 0xC8 + 8 gives the size 0xD0. A miniport reports this size to the port driver in
// HwInitializationDataSize, so it is part of the interface too.
static_assert(offsetof(HW_INITIALIZATION_DATA, HwBuildIo) == 0x80 &&
                  offsetof(HW_INITIALIZATION_DATA, HwTracingEnabled) == 0xB0 &&
                  offsetof(HW_INITIALIZATION_DATA, FeatureSupport) == 0xB8 &&
                  offsetof(HW_INITIALIZATION_DATA, SrbTypeFlags) == 0xBC &&
                  offsetof(HW_INITIALIZATION_DATA, AddressTypeFlags) == 0xC0 &&
                  offsetof(HW_INITIALIZATION_DATA, HwUnitControl) == 0xC8 &&
                  sizeof(HW_INITIALIZATION_DATA) == 0xD0,
              "Storport's fields of the initialization data are where Windows has them");

// Structures MinGW's DDK does not define: the documented x64 layouts.
static_assert(offsetof(STORAGE_REQUEST_BLOCK, Signature) == 8 &&
                  offsetof(STORAGE_REQUEST_BLOCK, SrbFunction) == 20 &&
                  offsetof(STORAGE_REQUEST_BLOCK, SrbFlags) == 24 &&
                  offsetof(STORAGE_REQUEST_BLOCK, TimeOutValue) == 40 &&
                  offsetof(STORAGE_REQUEST_BLOCK, AddressOffset) == 52 &&
                  offsetof(STORAGE_REQUEST_BLOCK, NumSrbExData) == 56 &&
                  offsetof(STORAGE_REQUEST_BLOCK, DataTransferLength) == 60 &&
                  offsetof(STORAGE_REQUEST_BLOCK, DataBuffer) == 64 &&
                  offsetof(STORAGE_REQUEST_BLOCK, OriginalRequest) == 80 &&
                  offsetof(STORAGE_REQUEST_BLOCK, MiniportContext) == 104 &&
                  offsetof(STORAGE_REQUEST_BLOCK, NextSrb) == 112 &&
                  offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) == 120,
              "STORAGE_REQUEST_BLOCK");
// Type, port and address length take 2 + 2 + 4 bytes, which puts Path at 8; the four address bytes
// from there end at 12. The structure needs only 4-byte alignment, and an 8-byte member would
// round its size up to 16.
static_assert(sizeof(STOR_ADDR_BTL8) == 12 && offsetof(STOR_ADDR_BTL8, Path) == 8,
              "STOR_ADDR_BTL8");
// The 16 command bytes start at 24 and end exactly at 40, with the 8-byte sense buffer pointer
// just before them.
static_assert(sizeof(SRBEX_DATA_SCSI_CDB16) == 40 && offsetof(SRBEX_DATA_SCSI_CDB16, Cdb) == 24,
              "SRBEX_DATA_SCSI_CDB16");
// The distance from 12 to 16 leaves four bytes for PnPAction, so this also holds the enumeration
// to 32 bits under both compilers.
static_assert(sizeof(SRBEX_DATA_PNP) == 40 && offsetof(SRBEX_DATA_PNP, PnPAction) == 12 &&
                  offsetof(SRBEX_DATA_PNP, SrbPnPFlags) == 16,
              "SRBEX_DATA_PNP");
// Both fields are enumerations and must stay 32 bits wide: DevicePowerState fills 12 to 15 and
// PowerAction starts right after it.
static_assert(sizeof(SRBEX_DATA_POWER) == 40 &&
                  offsetof(SRBEX_DATA_POWER, DevicePowerState) == 12 &&
                  offsetof(SRBEX_DATA_POWER, PowerAction) == 16,
              "SRBEX_DATA_POWER");
// An x64 KDPC takes 64 bytes and the spin lock 8, hence 72. The driver provides this storage and
// the kernel's DPC routines write into it, so a shorter type would let them overwrite whatever
// follows.
static_assert(sizeof(STOR_DPC) == 72, "STOR_DPC: a KDPC and a spin lock");
// The lock kind is a 4-byte enumeration, padded to 8 because the context holds pointers. The
// queued lock handle is two pointers and the saved IRQL, 17 bytes rounded up to 24, and 8 + 24 =
// 32.
static_assert(sizeof(STOR_LOCK_HANDLE) == 32 && offsetof(STOR_LOCK_HANDLE, Context) == 8,
              "STOR_LOCK_HANDLE: the lock, then a queued lock handle");
// InterruptMode ends at 28; the 64-bit MessageAddress forces 8-byte alignment, which rounds the
// size up to 32.
static_assert(sizeof(MESSAGE_INTERRUPT_INFORMATION) == 32 &&
                  offsetof(MESSAGE_INTERRUPT_INFORMATION, MessageAddress) == 8 &&
                  offsetof(MESSAGE_INTERRUPT_INFORMATION, InterruptMode) == 24,
              "MESSAGE_INTERRUPT_INFORMATION");
// MessageTargets is a pointer to the affinity array, not the array itself, so it adds 8 bytes to
// the 32 before it and ends the structure at 40.
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40 &&
                  offsetof(PERF_CONFIGURATION_DATA, MessageTargets) == 32,
              "PERF_CONFIGURATION_DATA");
// An 8-byte virtual base and an 8-byte physical base put Length at 16; its four bytes end at 20
// and alignment pads the size to 24. The port configuration relies on this size: DumpRegion at
// 0xA8 plus 24 (0x18) gives RequestedDumpBufferSize at 0xC0.
static_assert(sizeof(MEMORY_REGION) == 24 && offsetof(MEMORY_REGION, Length) == 16,
              "MEMORY_REGION");
// GroupCount is a 16-bit field, so 22 + 2 leads straight to GroupMask at 24, already 8-byte
// aligned. Only offsets are checked here: Windows lets an array of group masks start at that
// place, so the length of a record varies with GroupCount.
static_assert(offsetof(NUMA_NODE_RELATIONSHIP, GroupCount) == 22 &&
                  offsetof(NUMA_NODE_RELATIONSHIP, GroupMask) == 24,
              "NUMA_NODE_RELATIONSHIP");
