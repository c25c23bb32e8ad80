// Our Storport: the miniport model (HW_INITIALIZATION_DATA and its callbacks, the port
// configuration, request blocks) and the port's services, implemented over the simulated
// machine. Register addresses handed out here lie in inaccessible memory: registers are read
// and written only through the accessors at the end of this file.
#pragma once

#include "ntkernel.h"
#include "scsi.h"

// An alias, not a new type, so an address from StorPortGetPhysicalAddress can go straight into a
// field declared PHYSICAL_ADDRESS, such as MEMORY_REGION.PhysicalBase.
typedef PHYSICAL_ADDRESS STOR_PHYSICAL_ADDRESS;
typedef STOR_PHYSICAL_ADDRESS* PSTOR_PHYSICAL_ADDRESS;

// ---- Find-adapter results ----
#define SP_RETURN_NOT_FOUND 0
// These four values are what a HW_FIND_ADAPTER callback returns. Zero means no adapter here, so
// the result must be compared with a named value and not treated as a truth value: ERROR and
// BAD_CONFIG are nonzero too.
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

// ---- Storport status values (the extended functions and their wrappers) ----
#define STOR_STATUS_SUCCESS 0x00000000u
#define STOR_STATUS_UNSUCCESSFUL 0xC1000001u
#define STOR_STATUS_NOT_IMPLEMENTED 0xC1000002u
#define STOR_STATUS_INSUFFICIENT_RESOURCES 0xC1000003u
#define STOR_STATUS_BUFFER_TOO_SMALL 0xC1000004u
#define STOR_STATUS_ACCESS_DENIED 0xC1000005u
#define STOR_STATUS_INVALID_PARAMETER 0xC1000006u
#define STOR_STATUS_INVALID_DEVICE_REQUEST 0xC1000007u
#define STOR_STATUS_INVALID_IRQL 0xC1000008u
#define STOR_STATUS_INVALID_DEVICE_STATE 0xC1000009u

// ---- Error log codes (StorPortLogError) ----
#define SP_BUS_PARITY_ERROR 0x0001
#define SP_UNEXPECTED_DISCONNECT 0x0002
#define SP_INVALID_RESELECTION 0x0003
#define SP_BUS_TIME_OUT 0x0004
#define SP_PROTOCOL_ERROR 0x0005
#define SP_INTERNAL_ADAPTER_ERROR 0x0006
#define SP_REQUEST_TIMEOUT 0x0007
#define SP_IRQ_NOT_RESPONDING 0x0008
#define SP_BAD_FW_WARNING 0x0009
#define SP_BAD_FW_ERROR 0x000A

// The gaps are deliberate: the values are the Windows bus numbers and PCI is 5, so members must
// keep their explicit values. The -1 makes a zeroed field read as Internal, not as undefined.
typedef enum _INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  PCIBus = 5,
  PNPBus = 15,
} INTERFACE_TYPE;

// The value for the bus_data_type argument of StorPortGetBusData and StorPortSetBusDataByOffset.
// Those take a plain ULONG, so the compiler won't catch an INTERFACE_TYPE such as PCIBus passed by
// mistake.
typedef enum _BUS_DATA_TYPE {
  PCIConfiguration = 4,
} BUS_DATA_TYPE;

// Zero is level-sensitive, so a zeroed configuration describes a line that stays asserted until
// the device is quieted. Message-signaled interrupts are edge-like and are described as Latched.
typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

// Goes in the preferred_node argument of StorPortAllocateContiguousMemorySpecifyCacheNode when the
// caller doesn't mind which NUMA node the memory comes from. Bit 31 keeps it apart from real node
// numbers.
#define MM_ANY_NODE_OK 0x80000000u

// ---- Request blocks ----

#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25
#define SRB_FUNCTION_DUMP_POINTERS 0x26
#define SRB_FUNCTION_FREE_DUMP_POINTERS 0x27
#define SRB_FUNCTION_STORAGE_REQUEST_BLOCK \
  0x28  // the header's Function of every STORAGE_REQUEST_BLOCK

// Zero is pending, so a zeroed request block reads as not yet finished. The low six bits hold the
// code and the top two are flags, which is why a raw SrbStatus must not be compared directly.
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
// This and SRB_STATUS_AUTOSENSE_VALID are bits added to a code, not codes themselves. An error
// with valid sense data is 0x04 | 0x80 = 0x84, and 0xC4 if the queue is frozen as well.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips the two flag bits so the rest can be compared with a code. For 0xC4 the mask removes 0x80
// and 0x40 and leaves 0x04, SRB_STATUS_ERROR.
#define SRB_STATUS(status) ((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero can't be tested with a bitwise AND. To find out whether a request moves no data, mask
// SrbFlags with SRB_FLAGS_UNSPECIFIED_DIRECTION and compare the result with zero.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both direction bits together, 0x40 | 0x80 = 0xC0. Code that tests DATA_IN first will take such a
// request for a read, so check for the pair before either bit.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200

// Values for QueueAction, which count when SRB_FLAGS_QUEUE_ACTION_ENABLE is set in SrbFlags. They
// equal the SCSI queue tag message codes, so they can be passed on to a parallel SCSI device
// unchanged.
#define SRB_SIMPLE_TAG_REQUEST 0x20
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// The older request block. Every field sits at a fixed place; the CDB is inline.
typedef struct _SCSI_REQUEST_BLOCK {
  USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
  // Byte 2 in both request block layouts. Read it before anything past byte 3: the value
  // SRB_FUNCTION_STORAGE_REQUEST_BLOCK means that this pointer really refers to a
  // STORAGE_REQUEST_BLOCK and the rest of the fields here don't apply.
  UCHAR Function;
  // Byte 3 in both layouts, so a request can be given its status through either type.
  UCHAR SrbStatus;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  // Bytes expected on entry. A miniport that moves fewer bytes stores the real count here and
  // completes with SRB_STATUS_DATA_OVERRUN, the status Windows uses for a short transfer as well.
  ULONG DataTransferLength;
  ULONG TimeOutValue;  // seconds
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  struct _SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  // Per-request memory for the miniport, of the size given as SrbExtensionSize. In the extended
  // layout the same pointer is called MiniportContext and sits at a different offset, so code that
  // serves both must choose by Function.
  PVOID SrbExtension;
  // Three names for one four-byte slot: storing one overwrites the others, so which name is valid
  // depends on the kind of request and on who handles it at that moment.
  union {
    ULONG InternalStatus;
    ULONG QueueSortKey;
    ULONG LinkTimeoutValue;
  };
  ULONG Reserved;
  // Sixteen bytes is the limit of this layout. Longer commands need the extended block with a
  // CDB32 or variable CDB data block. CdbLength tells how many of the bytes here are meaningful.
  UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;
// Pins the 64-bit layout: the CDB starts at byte 72 and 72 + 16 = 88. The build stops if a field
// is added or a type changes width, instead of letting two sides disagree about offsets.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88, "SCSI_REQUEST_BLOCK layout");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56, "SCSI_REQUEST_BLOCK layout");

// The head of an SRB_FUNCTION_IO_CONTROL request's data buffer: the control code for the
// miniport that knows the signature, then Length bytes of its own data.
typedef struct _SRB_IO_CONTROL {
  // The miniport's data begins this many bytes into the buffer. With 28 here and Length 100, the
  // data buffer must hold at least 128 bytes, so check both against DataTransferLength before
  // touching the payload.
  ULONG HeaderLength;  // sizeof(SRB_IO_CONTROL)
  // Eight raw bytes that may fill the field with no terminating zero. Compare them with a fixed
  // length of 8 and not with a string function.
  UCHAR Signature[8];
  ULONG Timeout;  // seconds
  ULONG ControlCode;
  ULONG ReturnCode;  // the miniport's answer
  ULONG Length;      // bytes after the header
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;
static_assert(sizeof(SRB_IO_CONTROL) == 28, "SRB_IO_CONTROL layout");

// ---- The extended request block: a fixed header, an address block and data blocks ----

#define SRB_SIGNATURE 0x53524258u  // "SRBX"
#define STORAGE_REQUEST_BLOCK_VERSION_1 1
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1
// A flag is 1 shifted left by the matching type: type 0 gives 0x1 and type 1 gives 0x2.
// HW_INITIALIZATION_DATA.SrbTypeFlags takes the flags, while SrbType in the port configuration
// holds one type number.
#define SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK 0x1
#define SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK 0x2
#define STORAGE_ADDRESS_TYPE_BTL8 0x1
#define STOR_ADDRESS_TYPE_BTL8 STORAGE_ADDRESS_TYPE_BTL8
// The bytes that follow Type, Port and AddressLength in STOR_ADDR_BTL8, which is 12 - 8 = 4, and
// not the size of the whole structure.
#define STOR_ADDR_BTL8_ADDRESS_LENGTH 4

// The first four bytes that both request layouts have in common. Reading Function through this
// type commits the caller to neither layout.
typedef struct _STORAGE_REQUEST_BLOCK_HEADER {
  USHORT Length;
  UCHAR Function;  // SRB_FUNCTION_STORAGE_REQUEST_BLOCK
  UCHAR SrbStatus;
} STORAGE_REQUEST_BLOCK_HEADER, *PSTORAGE_REQUEST_BLOCK_HEADER;

// A request of variable size, reached through offsets from its own start. For example, with the
// address block at 128 and 12 bytes long, a CDB16 block can go at 144, the next multiple of 8
// after 140; its 40 bytes make SrbLength 184. Its data blocks need eight-byte alignment because
// they hold pointers.
typedef struct _STORAGE_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;
  UCHAR SrbStatus;
  ULONG ReservedUlong1;
  ULONG Signature;    // SRB_SIGNATURE
  ULONG Version;      // STORAGE_REQUEST_BLOCK_VERSION_1
  ULONG SrbLength;    // bytes of the whole block: header, offsets, address and data blocks
  // The operation actually asked for. Function is taken up by the marker 0x28, so a switch on
  // Function alone would send every extended request to one case.
  ULONG SrbFunction;  // the SRB_FUNCTION_ code
  ULONG SrbFlags;
  ULONG ReservedUlong2;
  ULONG RequestTag;
  USHORT RequestPriority;
  USHORT RequestAttribute;
  ULONG TimeOutValue;  // seconds
  ULONG SystemStatus;
  ULONG ZeroGuard1;
  // An address, not a pointer: add it to the block's start and read Type before casting to
  // STOR_ADDR_BTL8. Path, target and unit aren't stored in the fixed part of this layout.
  ULONG AddressOffset;  // of the STOR_ADDRESS block, from the start of this block
  // The bound for SrbExDataOffset. When it is zero the request has no data blocks, hence no CDB,
  // and the first array element means nothing.
  ULONG NumSrbExData;
  ULONG DataTransferLength;
  PVOID DataBuffer;
  PVOID ZeroGuard2;
  PVOID OriginalRequest;
  PVOID ClassContext;
  PVOID PortContext;
  PVOID MiniportContext;  // the SRB extension
  struct _STORAGE_REQUEST_BLOCK* NextSrb;
  // Declared with one element but used as an array that runs on past the structure. Element i lies
  // at 120 + 4 * i, so two offsets fit in the 128 bytes and a third makes the fixed part longer,
  // which moves the address block.
  ULONG SrbExDataOffset[ANYSIZE_ARRAY];  // NumSrbExData offsets of the data blocks
} STORAGE_REQUEST_BLOCK, *PSTORAGE_REQUEST_BLOCK;
// Completion code may set the status through the older type or the short header. That works
// because SrbStatus is at byte 3 in all three structures.
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SrbStatus) == 3, "status shares the header");
static_assert(offsetof(STORAGE_REQUEST_BLOCK, DataBuffer) == 64, "STORAGE_REQUEST_BLOCK layout");
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) == 120,
              "STORAGE_REQUEST_BLOCK layout");
static_assert(sizeof(STORAGE_REQUEST_BLOCK) == 128, "STORAGE_REQUEST_BLOCK layout");

// The general form of an address block. Type says which specific structure it really is, and
// AddressLength counts the bytes from AddressData on.
typedef struct _STOR_ADDRESS {
  USHORT Type;
  USHORT Port;
  ULONG AddressLength;
  UCHAR AddressData[4];
} STOR_ADDRESS, *PSTOR_ADDRESS;

typedef struct _STOR_ADDR_BTL8 {
  USHORT Type;  // STOR_ADDRESS_TYPE_BTL8
  USHORT Port;
  ULONG AddressLength;  // STOR_ADDR_BTL8_ADDRESS_LENGTH
  UCHAR Path;
  UCHAR Target;
  UCHAR Lun;
  UCHAR Reserved;
} STOR_ADDR_BTL8, *PSTOR_ADDR_BTL8;
static_assert(sizeof(STOR_ADDR_BTL8) == 12, "STOR_ADDR_BTL8 layout");

// The numbers are grouped by purpose: CDB blocks from 0x40, and WMI, power and PnP blocks from
// 0x60. Code that walks the data blocks should pass over a type it doesn't know, since a request
// can carry several.
typedef enum _SRBEXDATATYPE {
  SrbExDataTypeUnknown = 0,
  SrbExDataTypeBidirectional = 1,
  SrbExDataTypeScsiCdb16 = 0x40,
  SrbExDataTypeScsiCdb32 = 0x41,
  SrbExDataTypeScsiCdbVar = 0x42,
  SrbExDataTypeWmi = 0x60,
  SrbExDataTypePower = 0x61,
  SrbExDataTypePnP = 0x62,
} SRBEXDATATYPE;

// The common start of the data blocks. Read Type and Length through this, then cast to the
// specific block; the Data array is a placeholder for what follows.
typedef struct _SRBEX_DATA {
  SRBEXDATATYPE Type;
  ULONG Length;  // bytes after Type and Length
  UCHAR Data[ANYSIZE_ARRAY];
} SRBEX_DATA, *PSRBEX_DATA;

// Carries what the older request block held inline: the CDB, the SCSI status and the sense buffer.
// ScsiStatus and SenseInfoBufferLength are answers to the caller as well, so the miniport writes
// them here and not in the fixed part.
typedef struct _SRBEX_DATA_SCSI_CDB16 {
  SRBEXDATATYPE Type;
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[16];
} SRBEX_DATA_SCSI_CDB16, *PSRBEX_DATA_SCSI_CDB16;
// The value for Length, which leaves out the four bytes of Type and four of Length: 40 - 8 = 32.
// Using sizeof itself would claim eight bytes beyond the block.
#define SRBEX_DATA_SCSI_CDB16_LENGTH (sizeof(SRBEX_DATA_SCSI_CDB16) - 8)
static_assert(sizeof(SRBEX_DATA_SCSI_CDB16) == 40, "CDB16 block layout");

typedef struct _SRBEX_DATA_SCSI_CDB32 {
  SRBEXDATATYPE Type;
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[32];
} SRBEX_DATA_SCSI_CDB32, *PSRBEX_DATA_SCSI_CDB32;
// Worked out as for the 16-byte form: 56 - 8 = 48. CdbLength may still be less than 32 and is the
// real length of the command.
#define SRBEX_DATA_SCSI_CDB32_LENGTH (sizeof(SRBEX_DATA_SCSI_CDB32) - 8)
static_assert(sizeof(SRBEX_DATA_SCSI_CDB32) == 56, "CDB32 block layout");

// The layout differs from the fixed-size blocks: CdbLength is a ULONG at byte 12 and the sense
// pointer is at 24, not 16. Code must not read this block through the CDB16 or CDB32 type.
typedef struct _SRBEX_DATA_SCSI_CDB_VAR {
  SRBEXDATATYPE Type;
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR Reserved[2];
  ULONG CdbLength;
  ULONG Reserved2[2];
  PVOID SenseInfoBuffer;
  // The CDB starts at byte 32 and runs past the declared structure. A 64-byte command therefore
  // needs 32 + 64 = 96 bytes, which sizeof (40) doesn't show.
  UCHAR Cdb[ANYSIZE_ARRAY];  // CdbLength bytes
} SRBEX_DATA_SCSI_CDB_VAR, *PSRBEX_DATA_SCSI_CDB_VAR;
static_assert(sizeof(SRBEX_DATA_SCSI_CDB_VAR) == 40, "variable CDB block layout");
static_assert(offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) == 32, "variable CDB block layout");

// D0, full power, is 1 and not 0, because zero stands for unspecified. The number after the D is
// thus one less than the value: D3 is 4.
typedef enum _STOR_DEVICE_POWER_STATE {
  StorPowerDeviceUnspecified = 0,
  StorPowerDeviceD0,
  StorPowerDeviceD1,
  StorPowerDeviceD2,
  StorPowerDeviceD3,
} STOR_DEVICE_POWER_STATE;

typedef enum _STOR_POWER_ACTION {
  StorPowerActionNone = 0,
  StorPowerActionReserved = 1,
  StorPowerActionSleep = 2,
  StorPowerActionHibernate = 3,
  StorPowerActionShutdown = 4,
  StorPowerActionShutdownReset = 5,
  StorPowerActionShutdownOff = 6,
  StorPowerActionWarmEject = 7,
} STOR_POWER_ACTION;

// Tells a power request for the adapter itself from one for a single unit. Without the bit, the
// block's address says which unit is meant.
#define SRB_POWER_FLAGS_ADAPTER_REQUEST 0x1

typedef struct _SRBEX_DATA_POWER {
  SRBEXDATATYPE Type;  // SrbExDataTypePower
  ULONG Length;
  ULONG SrbPowerFlags;
  STOR_DEVICE_POWER_STATE DevicePowerState;
  STOR_POWER_ACTION PowerAction;
  ULONG Reserved[5];
} SRBEX_DATA_POWER, *PSRBEX_DATA_POWER;
// 40 - 8 = 32. The reserved words are counted, so a reader that checks Length must expect the full
// block and not just the fields in use.
#define SRBEX_DATA_POWER_LENGTH (sizeof(SRBEX_DATA_POWER) - 8)

// The values match the Windows PnP minor function codes, for instance 23 (0x17) for surprise
// removal. They are therefore sparse and must not be renumbered or used to index a short table
// without a range check.
typedef enum _STOR_PNP_ACTION {
  StorStartDevice = 0,
  StorRemoveDevice = 2,
  StorStopDevice = 4,
  StorQueryCapabilities = 9,
  StorQueryResourceRequirements = 11,
  StorFilterResourceRequirements = 13,
  StorSurpriseRemoval = 23,
} STOR_PNP_ACTION;

// Tells a PnP request for the adapter from one for a unit, as the power flag does. A handler that
// ignores it could treat the removal of one disk as the removal of the whole adapter.
#define SRB_PNP_FLAGS_ADAPTER_REQUEST 0x1

typedef struct _SRBEX_DATA_PNP {
  SRBEXDATATYPE Type;  // SrbExDataTypePnP
  ULONG Length;
  UCHAR PnPSubFunction;
  UCHAR Reserved[3];
  STOR_PNP_ACTION PnPAction;
  ULONG SrbPnPFlags;
  ULONG Reserved1[5];
} SRBEX_DATA_PNP, *PSRBEX_DATA_PNP;
#define SRBEX_DATA_PNP_LENGTH (sizeof(SRBEX_DATA_PNP) - 8)

typedef struct _STOR_DEVICE_CAPABILITIES {
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG NoDisplayInUI : 1;
} STOR_DEVICE_CAPABILITIES, *PSTOR_DEVICE_CAPABILITIES;

// Handed from the normal instance to the dump instance through SRB_FUNCTION_DUMP_POINTERS.
typedef struct _ACCESS_RANGE {
  STOR_PHYSICAL_ADDRESS RangeStart;
  ULONG RangeLength;
  BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

#define DUMP_MINIPORT_VERSION_1 0x0100
// Lets the normal instance leave behind what the dump instance can't find out for itself. The
// miniport's own data goes in MiniportPrivateDumpData, which the dump instance then finds as
// MiniportDumpData in its port configuration.
typedef struct _MINIPORT_DUMP_POINTERS {
  USHORT Version;
  USHORT Size;
  WCHAR DriverName[16];
  PVOID AdapterObject;
  PVOID MappedRegisterBase;
  ULONG CommonBufferSize;
  PVOID MiniportPrivateDumpData;
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG MaximumTransferLength;
  ULONG NumberOfPhysicalBreaks;
  ULONG AlignmentMask;
  ULONG NumberOfAccessRanges;
  PACCESS_RANGE AccessRanges;
  ULONG NumberOfBuses;
  BOOLEAN Master;
  BOOLEAN MapBuffers;
  UCHAR MaximumNumberOfTargets;
} MINIPORT_DUMP_POINTERS, *PMINIPORT_DUMP_POINTERS;
static_assert(sizeof(MINIPORT_DUMP_POINTERS) == 0x70, "dump pointers are 0x70 bytes");
// The pointer lies at 64, since the name ends at byte 36 and two pointers and a ULONG follow from
// 40. Its 8 bytes end at exactly 72, so a handler given a buffer of that size can store it but
// must not write the fields after it.
static_assert(offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData) + sizeof(PVOID) <= 72,
              "the private dump data pointer fits a 72-byte buffer");

// ---- Adapter control ----

typedef enum _SCSI_ADAPTER_CONTROL_TYPE {
  // Asked with a SCSI_SUPPORTED_CONTROL_TYPE_LIST as the parameter. The answer tells the port
  // which of the other control types the miniport handles.
  ScsiQuerySupportedControlTypes = 0,
  ScsiStopAdapter = 1,
  ScsiRestartAdapter = 2,
  ScsiSetBootConfig = 3,
  ScsiSetRunningConfig = 4,
  // A count, not a request. It bounds loops and tables over the types above and must stay last
  // when one is added.
  ScsiAdapterControlMax = 5,
} SCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS {
  ScsiAdapterControlSuccess = 0,
  ScsiAdapterControlUnsuccessful = 1,
} SCSI_ADAPTER_CONTROL_STATUS;

// The miniport sets TRUE at the index of each type it supports and must stay below MaxControlType.
// With room for 5 the valid indexes are 0 to 4; writing a newer type without the check would
// overrun the list.
typedef struct _SCSI_SUPPORTED_CONTROL_TYPE_LIST {
  ULONG MaxControlType;  // entries the list has room for
  BOOLEAN SupportedTypeList[ANYSIZE_ARRAY];
} SCSI_SUPPORTED_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_CONTROL_TYPE_LIST;

// ---- Miniport callbacks ----

struct _STOR_DPC;
typedef BOOLEAN NTAPI HW_INITIALIZE(PVOID device_extension);
// Called before HW_STARTIO for the same request and without the StartIo lock, so it suits work on
// the request alone, such as building its scatter/gather list. Returning FALSE means the miniport
// has dealt with the request and HW_STARTIO is not to be called for it.
typedef BOOLEAN NTAPI HW_BUILDIO(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
typedef BOOLEAN NTAPI HW_STARTIO(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
// The result tells whether this adapter raised the interrupt. On a shared line a wrong TRUE hides
// another device's interrupt, and a wrong FALSE leaves this one unclaimed.
typedef BOOLEAN NTAPI HW_INTERRUPT(PVOID device_extension);
typedef VOID NTAPI HW_TIMER(PVOID device_extension);
// Returns an SP_RETURN_ value. It reads the resources from config_info and writes the adapter's
// limits back into the same structure.
typedef ULONG NTAPI HW_FIND_ADAPTER(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                                    PCHAR argument_string,
                                    struct _PORT_CONFIGURATION_INFORMATION* config_info,
                                    PBOOLEAN reserved);
typedef BOOLEAN NTAPI HW_RESET_BUS(PVOID device_extension, ULONG path_id);
typedef SCSI_ADAPTER_CONTROL_STATUS NTAPI HW_ADAPTER_CONTROL(PVOID device_extension,
                                                             SCSI_ADAPTER_CONTROL_TYPE control_type,
                                                             PVOID parameters);
// Registered through StorPortEnablePassiveInitialization. It runs at passive level, so work that
// isn't allowed at the raised IRQL of HW_INITIALIZE, such as setting up DPCs, belongs here.
typedef BOOLEAN NTAPI HW_PASSIVE_INITIALIZE_ROUTINE(PVOID device_extension);
// The two system arguments are the ones given to StorPortIssueDpc. When an issue is refused
// because the DPC is already queued, its arguments don't reach the routine, so work must not be
// described by them alone.
typedef VOID NTAPI HW_DPC_ROUTINE(struct _STOR_DPC* dpc, PVOID device_extension,
                                  PVOID system_argument1, PVOID system_argument2);
// The form used for message-signaled interrupts, set in HwMSInterruptRoutine of the port
// configuration. message_id is the same number that StorPortGetMSIInfo and the MSI spin lock
// wrappers take.
typedef BOOLEAN NTAPI HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE(PVOID device_extension,
                                                            ULONG message_id);
typedef ULONG NTAPI DRIVER_INITIALIZE(PVOID driver_object, PVOID registry_path);

// The types above are function types, which can declare a callback but can't be stored. These
// pointer types are what the structures and the wrappers hold.
typedef HW_INITIALIZE* PHW_INITIALIZE;
typedef HW_BUILDIO* PHW_BUILDIO;
typedef HW_STARTIO* PHW_STARTIO;
typedef HW_INTERRUPT* PHW_INTERRUPT;
typedef HW_TIMER* PHW_TIMER;
typedef HW_FIND_ADAPTER* PHW_FIND_ADAPTER;
typedef HW_RESET_BUS* PHW_RESET_BUS;
typedef HW_ADAPTER_CONTROL* PHW_ADAPTER_CONTROL;
typedef HW_PASSIVE_INITIALIZE_ROUTINE* PHW_PASSIVE_INITIALIZE_ROUTINE;
typedef HW_DPC_ROUTINE* PHW_DPC_ROUTINE;
typedef HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE* PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE;
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

// ---- HW_INITIALIZATION_DATA ----

#define STOR_FEATURE_VIRTUAL_MINIPORT 0x00000001
#define STOR_FEATURE_ATA_PASS_THROUGH 0x00000002
#define STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES 0x00000004
#define STOR_FEATURE_DUMP_POINTERS 0x00000008
#define STOR_FEATURE_DEVICE_NAME_NO_SUFFIX 0x00000010
#define STOR_FEATURE_DUMP_RESUME_CAPABLE 0x00000020

// The miniport's description of itself, passed to StorPortInitialize. Zero the structure before
// filling it in: the optional callbacks are plain pointers, and an unset one must be null and not
// stack garbage.
typedef struct _HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;  // sizeof(HW_INITIALIZATION_DATA)
  INTERFACE_TYPE AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PHW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PVOID HwDmaStarted;    // not used by Storport miniports
  PVOID HwAdapterState;  // not used by Storport miniports
  // This and the two sizes after it ask the port for memory on the miniport's behalf: one block
  // per adapter, one per logical unit and one per request.
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  ULONG NumberOfAccessRanges;
  PVOID Reserved;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  USHORT VendorIdLength;
  PVOID VendorId;
  USHORT PortVersionFlags;
  USHORT DeviceIdLength;
  PVOID DeviceId;
  PHW_ADAPTER_CONTROL HwAdapterControl;
  PHW_BUILDIO HwBuildIo;
  PVOID HwFreeAdapterResources;
  PVOID HwProcessServiceRequest;
  PVOID HwCompleteServiceIrp;
  PVOID HwInitializeTracing;
  PVOID HwCleanupTracing;
  PVOID HwTracingEnabled;
  ULONG FeatureSupport;  // STOR_FEATURE_ bits
  ULONG SrbTypeFlags;    // SRB_TYPE_FLAG_ bits
  ULONG AddressTypeFlags;
  ULONG Reserved1;
  PVOID HwUnitControl;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;
static_assert(sizeof(HW_INITIALIZATION_DATA) == 208, "HW_INITIALIZATION_DATA is 208 bytes");

// ---- PORT_CONFIGURATION_INFORMATION ----

typedef enum _STOR_SYNCHRONIZATION_MODEL {
  StorSynchronizeHalfDuplex = 0,
  StorSynchronizeFullDuplex = 1,
} STOR_SYNCHRONIZATION_MODEL;

// Says whether message interrupts of one adapter may run side by side. With PerMessage two
// different messages can be handled at once, so state they share needs its own protection.
typedef enum _INTERRUPT_SYNCHRONIZATION_MODE {
  InterruptSupportNone = 0,
  InterruptSynchronizeAll = 1,
  InterruptSynchronizePerMessage = 2,
} INTERRUPT_SYNCHRONIZATION_MODE;

// Bits of the one-byte Dma64BitAddresses field. The system's bit, 0x80, is apart from the
// miniport's, so both can be present: 0x80 | 0x01 = 0x81. Test the bits and don't compare the
// whole byte.
#define SCSI_DMA64_MINIPORT_SUPPORTED 0x01
#define SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED 0x02
#define SCSI_DMA64_SYSTEM_SUPPORTED 0x80

typedef struct _MEMORY_REGION {
  PUCHAR VirtualBase;
  PHYSICAL_ADDRESS PhysicalBase;
  ULONG Length;
} MEMORY_REGION, *PMEMORY_REGION;

// All bits set, 0xFFFFFFFF, for ULONG fields of the port configuration. Zero can't mark an unset
// field, because it can be a legitimate value there.
#define SP_UNINITIALIZED_VALUE ((ULONG)~0)

typedef struct _PORT_CONFIGURATION_INFORMATION {
  ULONG Length;  // sizeof(PORT_CONFIGURATION_INFORMATION)
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  ULONG MaximumTransferLength;   // bytes
  // For example, a 64 KB transfer that doesn't start on a page boundary touches 17 pages of 4 KB.
  // It may need 17 elements, so the value is 16.
  ULONG NumberOfPhysicalBreaks;  // scatter/gather elements less one
  // The required alignment less one, used as a mask on buffer addresses: 3 asks for four-byte
  // alignment and 0 allows any address.
  ULONG AlignmentMask;
  ULONG NumberOfAccessRanges;
  // A pointer to an array, not to its first element. Reach range i as (*AccessRanges)[i], with i
  // below NumberOfAccessRanges; plain AccessRanges[i] doesn't give an element.
  ACCESS_RANGE (*AccessRanges)[];
  PVOID MiniportDumpData;  // dump instance: the normal instance's MiniportPrivateDumpData
  UCHAR NumberOfBuses;
  UCHAR InitiatorBusId[8];
  BOOLEAN ScatterGather;
  BOOLEAN Master;
  BOOLEAN CachesData;
  BOOLEAN AdapterScansDown;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN DemandMode;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  BOOLEAN ResetTargetSupported;
  UCHAR MaximumNumberOfTargets;
  UCHAR SrbType;
  UCHAR AddressType;
  // The packing of the PCI configuration interface. Device 3, function 2 is 3 | (2 << 5) = 0x43.
  // The bus number is kept apart, in SystemIoBusNumber.
  ULONG SlotNumber;  // PCI device number in bits 0-4, function in bits 5-7
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  UCHAR Dma64BitAddresses;  // SCSI_DMA64_ bits
  UCHAR MaximumNumberOfLogicalUnits;
  BOOLEAN WmiDataProvider;
  BOOLEAN DumpMode;  // 1 in the crash-dump and hibernation instance
  STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
  PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
  INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
  MEMORY_REGION DumpRegion;  // dump instance: the dump buffer the normal instance asked for
  // Set by the normal instance to ask for memory in advance. The dump instance receives it as
  // DumpRegion, with both the virtual and the physical address already known.
  ULONG RequestedDumpBufferSize;
  BOOLEAN VirtualDevice;
  ULONG ExtendedFlags1;
  ULONG MaxNumberOfIO;
  ULONG MaxIOsPerLun;
  ULONG InitialLunQueueDepth;
  ULONG BusResetHoldTime;  // microseconds
  ULONG FeatureSupport;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// ---- DPCs and spin locks ----

typedef struct _STOR_DPC {
  PHW_DPC_ROUTINE Routine;
  PVOID DeviceExtension;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  // It is cleared when the routine is called, not when it returns. So an issue made while the
  // routine runs is accepted, and Lock keeps the second run from overlapping the first.
  LONG volatile Queued;  // 1 from issue until the routine is called
  LONG volatile Lock;    // the DPC lock: held while the routine runs
  ULONG Processor;
  ULONG Reserved;  // the platform's: which DPC this is, in the trace
  PVOID PlatformContext;
  PVOID Reserved2[2];
} STOR_DPC, *PSTOR_DPC;
static_assert(sizeof(STOR_DPC) == 72, "STOR_DPC layout");

// The first three are listed in the order they may be nested: DPC, then StartIo, then interrupt.
// Taking them the other way round on another processor can deadlock. For DpcLock the context
// argument is the STOR_DPC whose lock is wanted; StartIoLock and InterruptLock need none.
typedef enum _STOR_SPINLOCK {
  DpcLock = 1,
  StartIoLock = 2,
  InterruptLock = 3,
  ThreadedDpcLock = 4,
  DpcLevelLock = 5,
} STOR_SPINLOCK;

// Filled in by the acquire and needed unchanged by the release, since it records which lock was
// taken and the IRQL to go back to. Use one handle for each lock held: reusing it while nested
// loses the outer lock's state.
typedef struct _STOR_LOCK_HANDLE {
  STOR_SPINLOCK Lock;
  ULONG Reserved;
  struct {
    PVOID LockPointer;  // the platform's lock
    KIRQL OldIrql;
    UCHAR Reserved[7];
    PVOID Reserved2;
  } Context;
} STOR_LOCK_HANDLE, *PSTOR_LOCK_HANDLE;

// ---- Notifications ----

typedef enum _SCSI_NOTIFICATION_TYPE {
  RequestComplete = 0,  // (PSCSI_REQUEST_BLOCK)
  NextRequest = 1,
  NextLuRequest = 2,
  ResetDetected = 3,
  CallDisableInterrupts = 4,
  CallEnableInterrupts = 5,
  RequestTimerCall = 6,   // (PHW_TIMER, ULONG microseconds; 0 cancels)
  BusChangeDetected = 7,  // (UCHAR PathId)
  WMIEvent = 8,
  WMIReregister = 9,
  LinkUp = 10,
  LinkDown = 11,
  QueryTickCount = 12,
  EnablePassiveInitialization = 0x1000,  // (PHW_PASSIVE_INITIALIZE_ROUTINE, PBOOLEAN result)
  InitializeDpc = 0x1001,                // (PSTOR_DPC, PHW_DPC_ROUTINE)
  IssueDpc = 0x1002,                     // (PSTOR_DPC, PVOID, PVOID, PBOOLEAN result)
  AcquireSpinLock = 0x1003,              // (STOR_SPINLOCK, PVOID context, PSTOR_LOCK_HANDLE)
  ReleaseSpinLock = 0x1004,              // (PSTOR_LOCK_HANDLE)
} SCSI_NOTIFICATION_TYPE;

// ---- Extended functions ----

typedef enum _STORPORT_FUNCTION_CODE {
  ExtFunctionAllocatePool = 0,  // (SIZE_T bytes, ULONG tag, PVOID* buffer)
  ExtFunctionFreePool = 1,      // (PVOID buffer)
  ExtFunctionAllocateContiguousMemorySpecifyCacheNode = 6,
  ExtFunctionFreeContiguousMemorySpecifyCache = 7,
  ExtFunctionGetSystemAddress = 13,  // (PSCSI_REQUEST_BLOCK, PVOID* address)
  ExtFunctionInitializePerformanceOptimizations = 21,
  ExtFunctionGetMessageInterruptInformation = 22,
  ExtFunctionGetCurrentProcessorNumber = 25,
  ExtFunctionGetActiveGroupCount = 26,
  ExtFunctionGetGroupAffinity = 27,
  ExtFunctionGetActiveNodeCount = 28,
  ExtFunctionGetNodeAffinity = 29,
  ExtFunctionGetHighestNodeNumber = 30,
  ExtFunctionGetLogicalProcessorRelationship = 31,
  ExtFunctionAcquireMSISpinLock = 32,
  ExtFunctionReleaseMSISpinLock = 33,
  ExtFunctionInitializeSListHead = 35,
  ExtFunctionInterlockedFlushSList = 36,
  ExtFunctionInterlockedPopEntrySList = 37,
  ExtFunctionInterlockedPushEntrySList = 38,
  ExtFunctionQueryDepthSList = 39,
} STORPORT_FUNCTION_CODE;

// Lock-free singly linked lists. Entries and heads are 16-byte aligned.
typedef struct alignas(16) _SLIST_ENTRY {
  struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;
typedef struct alignas(16) _SLIST_HEADER {
  // The sequence lets an interlocked update notice that the list has changed even when the same
  // entry is first again. Comparing the entry pointer alone would miss a pop followed by a push of
  // that entry.
  ULONGLONG Alignment;  // the first entry and an update sequence
  ULONGLONG Region;     // the depth
} SLIST_HEADER, *PSLIST_HEADER;
static_assert(sizeof(SLIST_ENTRY) == 16 && sizeof(SLIST_HEADER) == 16, "16-byte list records");

// Performance options.
#define STOR_PERF_DPC_REDIRECTION 0x00000001
#define STOR_PERF_CONCURRENT_CHANNELS 0x00000002
#define STOR_PERF_INTERRUPT_MESSAGE_RANGES 0x00000004
#define STOR_PERF_ADV_CONFIG_LOCALITY 0x00000008
#define STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO 0x00000010
#define STOR_PERF_VERSION 0x3

// Bit n of Mask stands for processor n within Group, so the same mask means different processors
// in different groups. Mask 0x5 in group 1 is processors 0 and 2 of that group.
typedef struct _GROUP_AFFINITY {
  KAFFINITY Mask;
  USHORT Group;
  USHORT Reserved[3];
} GROUP_AFFINITY, *PGROUP_AFFINITY;
static_assert(sizeof(GROUP_AFFINITY) == 16, "GROUP_AFFINITY is 16 bytes");

// Used in two steps with StorPortInitializePerformanceOptimizations: set Version and Size and
// query, then set the options wanted from among those reported. Some flags need their fields too,
// such as the first and last message numbers for redirection.
typedef struct _PERF_CONFIGURATION_DATA {
  ULONG Version;  // STOR_PERF_VERSION
  ULONG Size;     // sizeof(PERF_CONFIGURATION_DATA)
  ULONG Flags;    // query: supported options; set: options wanted
  ULONG ConcurrentChannels;
  ULONG FirstRedirectionMessageNumber;
  ULONG LastRedirectionMessageNumber;
  ULONG DeviceNode;
  ULONG Reserved;
  PGROUP_AFFINITY MessageTargets;
} PERF_CONFIGURATION_DATA, *PPERF_CONFIGURATION_DATA;
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40, "PERF_CONFIGURATION_DATA is 40 bytes");

typedef struct _MESSAGE_INTERRUPT_INFORMATION {
  ULONG MessageId;
  ULONG MessageData;
  STOR_PHYSICAL_ADDRESS MessageAddress;
  ULONG InterruptVector;
  ULONG InterruptLevel;
  KINTERRUPT_MODE InterruptMode;
} MESSAGE_INTERRUPT_INFORMATION, *PMESSAGE_INTERRUPT_INFORMATION;

typedef struct _PROCESSOR_NUMBER {
  USHORT Group;
  UCHAR Number;
  UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;

typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
  RelationGroup = 4,
  RelationNumaNodeEx = 6,
  RelationAll = 0xffff,
} LOGICAL_PROCESSOR_RELATIONSHIP;

typedef struct _NUMA_NODE_RELATIONSHIP {
  ULONG NodeNumber;
  // Padding that puts GroupCount at byte 22 and the group masks at byte 24, which suits their
  // eight-byte alignment.
  UCHAR Reserved[18];
  USHORT GroupCount;  // RelationNumaNodeEx only; reserved (0) for RelationNumaNode
  // One mask, or the first of GroupCount masks for RelationNumaNodeEx. For RelationNumaNode the
  // count is 0 although GroupMask is valid, so a loop over the count alone would find no
  // processors.
  union {
    GROUP_AFFINITY GroupMask;
    GROUP_AFFINITY GroupMasks[ANYSIZE_ARRAY];
  };
} NUMA_NODE_RELATIONSHIP, *PNUMA_NODE_RELATIONSHIP;

typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  // Step to the next record by this and not by sizeof. A node that spans two groups takes 8 + 24 +
  // 2 * 16 = 64 bytes, while sizeof gives 48 because one mask is declared.
  ULONG Size;  // bytes of this record
  union {
    NUMA_NODE_RELATIONSHIP NumaNode;
  };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

// ---- Registry ----
#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

extern "C" {

// ---- Services ----

ULONG NTAPI StorPortInitialize(PVOID argument1, PVOID argument2,
                               PHW_INITIALIZATION_DATA hw_initialization_data, PVOID hw_context);
// Completing a request with RequestComplete hands it back to the port. The miniport must not touch
// the block or its extension afterwards, so read what is still needed first.
VOID NTAPI StorPortNotification(SCSI_NOTIFICATION_TYPE notification_type, PVOID hw_device_extension,
                                ...);
ULONG NTAPI StorPortExtendedFunction(STORPORT_FUNCTION_CODE function_code,
                                     PVOID hw_device_extension, ...);

// Bytes read; 0 when there is no such bus, 2 when the slot holds no device (vendor 0xFFFF).
ULONG NTAPI StorPortGetBusData(PVOID device_extension, ULONG bus_data_type,
                               ULONG system_io_bus_number, ULONG slot_number, PVOID buffer,
                               ULONG length);
// The offset is in bytes within configuration space. To change some bits of a register, read it
// with StorPortGetBusData first and write back just the bytes concerned, since some status bits
// clear when written with 1.
ULONG NTAPI StorPortSetBusDataByOffset(PVOID device_extension, ULONG bus_data_type,
                                       ULONG system_io_bus_number, ULONG slot_number, PVOID buffer,
                                       ULONG offset, ULONG length);
// The address and size come from an access range, and in_io_space is the opposite of its
// RangeInMemory. Treat the result as a handle for the register accessors: dereferencing it faults.
PVOID NTAPI StorPortGetDeviceBase(PVOID hw_device_extension, INTERFACE_TYPE bus_type,
                                  ULONG system_io_bus_number, STOR_PHYSICAL_ADDRESS io_address,
                                  ULONG number_of_bytes, BOOLEAN in_io_space);
// Takes the pointer that StorPortGetDeviceBase returned, so keep that base and not just pointers
// to registers within the range.
VOID NTAPI StorPortFreeDeviceBase(PVOID hw_device_extension, PVOID mapped_address);
// May fail (null): the caller can try again with a smaller size. One per adapter.
PVOID NTAPI StorPortGetUncachedExtension(PVOID hw_device_extension,
                                         PPORT_CONFIGURATION_INFORMATION config_info,
                                         ULONG number_of_bytes);
// The physical address of `virtual_address` and, in *length, the bytes physically contiguous
// from there. With an SRB, addresses in its data buffer and its extension are also found.
STOR_PHYSICAL_ADDRESS NTAPI StorPortGetPhysicalAddress(PVOID hw_device_extension,
                                                       PSCSI_REQUEST_BLOCK srb,
                                                       PVOID virtual_address, ULONG* length);
PVOID NTAPI StorPortGetLogicalUnit(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id,
                                   UCHAR lun);

// Holds requests to the adapter (or one unit) until resumed or until `timeout` seconds pass.
BOOLEAN NTAPI StorPortPause(PVOID hw_device_extension, ULONG timeout);
BOOLEAN NTAPI StorPortResume(PVOID hw_device_extension);
BOOLEAN NTAPI StorPortPauseDevice(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id,
                                  UCHAR lun, ULONG timeout);
BOOLEAN NTAPI StorPortResumeDevice(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id,
                                   UCHAR lun);
// Limits how many requests one unit is given at a time. The result must be checked, as a refused
// depth leaves the caller's assumption wrong.
BOOLEAN NTAPI StorPortSetDeviceQueueDepth(PVOID hw_device_extension, UCHAR path_id, UCHAR target_id,
                                          UCHAR lun, ULONG depth);

// Supplies the buffer for StorPortRegistryRead, and StorPortFreeRegistryBuffer gives it back. Set
// *length to the size wanted before the call.
PUCHAR NTAPI StorPortAllocateRegistryBuffer(PVOID hw_device_extension, PULONG length);
VOID NTAPI StorPortFreeRegistryBuffer(PVOID hw_device_extension, PUCHAR buffer);
// `global` TRUE reads the driver's parameters, FALSE the adapter's own. *buffer_length is the
// room on entry and the value's size on return.
BOOLEAN NTAPI StorPortRegistryRead(PVOID hw_device_extension, PUCHAR value_name, ULONG global,
                                   ULONG type, PUCHAR buffer, PULONG buffer_length);
BOOLEAN NTAPI StorPortRegistryWrite(PVOID hw_device_extension, PUCHAR value_name, ULONG global,
                                    ULONG type, PUCHAR buffer, ULONG buffer_length);

VOID NTAPI StorPortLogError(PVOID hw_device_extension, PSCSI_REQUEST_BLOCK srb, UCHAR path_id,
                            UCHAR target_id, UCHAR lun, ULONG error_code, ULONG unique_id);
// 100 ns units since 1 January 1601, on the virtual clock.
VOID NTAPI StorPortQuerySystemTime(PLARGE_INTEGER current_time);
// Microseconds of busy waiting. The processor does nothing else meanwhile, so keep it for short
// hardware delays and use RequestTimerCall for longer ones.
VOID NTAPI StorPortStallExecution(ULONG delay);
VOID NTAPI StorPortDebugPrint(ULONG debug_print_level, PCCHAR format, ...);
VOID NTAPI StorPortMoveMemory(PVOID destination, PVOID source, ULONG length);

// ---- Registers: every access goes to the device model behind the mapped range ----

UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* reg);
ULONG64 NTAPI READ_REGISTER_ULONG64(volatile ULONG64* reg);
VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
VOID NTAPI WRITE_REGISTER_ULONG64(volatile ULONG64* reg, ULONG64 value);
// The count is in elements, not bytes, in these four buffer forms: 16 in the ULONG versions moves
// 64 bytes.
VOID NTAPI READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count);
VOID NTAPI READ_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count);
VOID NTAPI WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count);
VOID NTAPI WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count);

}  // extern "C"

// The extension parameter is unnamed because the register address alone identifies the device. It
// stays so that calls have the usual Storport form. The seven wrappers that follow work the same
// way.
inline UCHAR StorPortReadRegisterUchar(PVOID, volatile UCHAR* reg) {
  return READ_REGISTER_UCHAR(reg);
}
inline USHORT StorPortReadRegisterUshort(PVOID, volatile USHORT* reg) {
  return READ_REGISTER_USHORT(reg);
}
inline ULONG StorPortReadRegisterUlong(PVOID, volatile ULONG* reg) {
  return READ_REGISTER_ULONG(reg);
}
inline ULONG64 StorPortReadRegisterUlong64(PVOID, volatile ULONG64* reg) {
  return READ_REGISTER_ULONG64(reg);
}
inline VOID StorPortWriteRegisterUchar(PVOID, volatile UCHAR* reg, UCHAR v) {
  WRITE_REGISTER_UCHAR(reg, v);
}
inline VOID StorPortWriteRegisterUshort(PVOID, volatile USHORT* reg, USHORT v) {
  WRITE_REGISTER_USHORT(reg, v);
}
inline VOID StorPortWriteRegisterUlong(PVOID, volatile ULONG* reg, ULONG v) {
  WRITE_REGISTER_ULONG(reg, v);
}
inline VOID StorPortWriteRegisterUlong64(PVOID, volatile ULONG64* reg, ULONG64 v) {
  WRITE_REGISTER_ULONG64(reg, v);
}

// ---- Notification wrappers ----

inline VOID StorPortInitializeDpc(PVOID ext, PSTOR_DPC dpc, PHW_DPC_ROUTINE routine) {
  StorPortNotification(InitializeDpc, ext, dpc, routine);
}
// FALSE when the DPC is already queued (the arguments are then left as they were).
inline BOOLEAN StorPortIssueDpc(PVOID ext, PSTOR_DPC dpc, PVOID arg1, PVOID arg2) {
  // Starts as FALSE so that the answer is defined even if the notification leaves it alone. The
  // result comes back through a pointer because StorPortNotification itself returns nothing.
  BOOLEAN result = FALSE;
  StorPortNotification(IssueDpc, ext, dpc, arg1, arg2, &result);
  return result;
}
// The locks are not recursive: taking one that the caller holds is a deadlock.
inline VOID StorPortAcquireSpinLock(PVOID ext, STOR_SPINLOCK lock, PVOID context,
                                    PSTOR_LOCK_HANDLE handle) {
  StorPortNotification(AcquireSpinLock, ext, lock, context, handle);
}
// Names no lock, because the handle from the acquire says which one it is. Release nested locks in
// the reverse order, so that the IRQL returns step by step to where it started.
inline VOID StorPortReleaseSpinLock(PVOID ext, PSTOR_LOCK_HANDLE handle) {
  StorPortNotification(ReleaseSpinLock, ext, handle);
}
inline BOOLEAN StorPortEnablePassiveInitialization(PVOID ext,
                                                   PHW_PASSIVE_INITIALIZE_ROUTINE routine) {
  // A FALSE result means the passive routine won't be called. The caller must notice this, or the
  // setup left to that routine is silently skipped.
  BOOLEAN result = FALSE;
  StorPortNotification(EnablePassiveInitialization, ext, routine, &result);
  return result;
}

// ---- Extended function wrappers ----

inline ULONG StorPortAllocatePool(PVOID ext, ULONG bytes, ULONG tag, PVOID* buffer) {
  // The cast matters: the function's argument list has SIZE_T there, and a variadic call doesn't
  // widen a ULONG to it by itself. The buffer is to be used only when the result is
  // STOR_STATUS_SUCCESS.
  return StorPortExtendedFunction(ExtFunctionAllocatePool, ext, (SIZE_T)bytes, tag, buffer);
}
inline ULONG StorPortFreePool(PVOID ext, PVOID buffer) {
  return StorPortExtendedFunction(ExtFunctionFreePool, ext, buffer);
}
inline ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(
    PVOID ext, SIZE_T bytes, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
    PHYSICAL_ADDRESS boundary, MEMORY_CACHING_TYPE cache, ULONG preferred_node, PVOID* buffer) {
  // The three addresses are passed by value through the variadic call, so their order and type
  // must match what the receiver takes out. A mix-up of lowest, highest and boundary compiles
  // without a word.
  return StorPortExtendedFunction(ExtFunctionAllocateContiguousMemorySpecifyCacheNode, ext, bytes,
                                  lowest, highest, boundary, cache, preferred_node, buffer);
}
inline ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID ext, PVOID base, SIZE_T bytes,
                                                      MEMORY_CACHING_TYPE cache) {
  // The size and caching type are passed again here, so the owner must remember both from the
  // allocation along with the base address.
  return StorPortExtendedFunction(ExtFunctionFreeContiguousMemorySpecifyCache, ext, base, bytes,
                                  cache);
}
inline ULONG StorPortGetSystemAddress(PVOID ext, PSCSI_REQUEST_BLOCK srb, PVOID* address) {
  return StorPortExtendedFunction(ExtFunctionGetSystemAddress, ext, srb, address);
}
// Query TRUE: `data` receives the supported options. Query FALSE: the options in `data` are set.
inline ULONG StorPortInitializePerformanceOptimizations(PVOID ext, BOOLEAN query,
                                                        PPERF_CONFIGURATION_DATA data) {
  // BOOLEAN would be promoted to int in a variadic call; the cast makes the passed type ULONG
  // explicitly.
  return StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, ext, (ULONG)query,
                                  data);
}
inline ULONG StorPortGetMSIInfo(PVOID ext, ULONG message_id, PMESSAGE_INTERRUPT_INFORMATION info) {
  return StorPortExtendedFunction(ExtFunctionGetMessageInterruptInformation, ext, message_id, info);
}
inline ULONG StorPortGetCurrentProcessorNumber(PVOID ext, PPROCESSOR_NUMBER number) {
  return StorPortExtendedFunction(ExtFunctionGetCurrentProcessorNumber, ext, number);
}
inline ULONG StorPortGetActiveGroupCount(PVOID ext, PUSHORT count) {
  return StorPortExtendedFunction(ExtFunctionGetActiveGroupCount, ext, count);
}
inline ULONG StorPortGetGroupAffinity(PVOID ext, USHORT group, PKAFFINITY mask) {
  // The USHORT is widened explicitly, because a variadic call can't carry a 16-bit argument and
  // would otherwise pass an int.
  return StorPortExtendedFunction(ExtFunctionGetGroupAffinity, ext, (ULONG)group, mask);
}
inline ULONG StorPortGetActiveNodeCount(PVOID ext, PULONG count) {
  return StorPortExtendedFunction(ExtFunctionGetActiveNodeCount, ext, count);
}
inline ULONG StorPortGetNodeAffinity(PVOID ext, ULONG node, PGROUP_AFFINITY affinity) {
  return StorPortExtendedFunction(ExtFunctionGetNodeAffinity, ext, node, affinity);
}
inline ULONG StorPortGetHighestNodeNumber(PVOID ext, PULONG node) {
  return StorPortExtendedFunction(ExtFunctionGetHighestNodeNumber, ext, node);
}
// With no buffer, or one too small: STOR_STATUS_BUFFER_TOO_SMALL and *length = the size needed.
inline ULONG StorPortGetLogicalProcessorRelationship(PVOID ext, PPROCESSOR_NUMBER processor,
                                                     LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                                     PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info,
                                                     PULONG length) {
  return StorPortExtendedFunction(ExtFunctionGetLogicalProcessorRelationship, ext, processor,
                                  relationship, info, length);
}
// The old IRQL comes back through old_irql and must be given to StorPortReleaseMSISpinLock with
// the same message_id. There is no lock handle here, so the caller keeps both.
inline ULONG StorPortAcquireMSISpinLock(PVOID ext, ULONG message_id, PULONG old_irql) {
  return StorPortExtendedFunction(ExtFunctionAcquireMSISpinLock, ext, message_id, old_irql);
}
inline ULONG StorPortReleaseMSISpinLock(PVOID ext, ULONG message_id, ULONG old_irql) {
  return StorPortExtendedFunction(ExtFunctionReleaseMSISpinLock, ext, message_id, old_irql);
}
// Must be done before the first push, pop or depth query on the head, and not again while entries
// are on the list, since they would be lost.
inline ULONG StorPortInitializeSListHead(PVOID ext, PSLIST_HEADER head) {
  return StorPortExtendedFunction(ExtFunctionInitializeSListHead, ext, head);
}
inline ULONG StorPortInterlockedPushEntrySList(PVOID ext, PSLIST_HEADER head, PSLIST_ENTRY entry,
                                               PSLIST_ENTRY* previous) {
  return StorPortExtendedFunction(ExtFunctionInterlockedPushEntrySList, ext, head, entry, previous);
}
inline ULONG StorPortInterlockedPopEntrySList(PVOID ext, PSLIST_HEADER head, PSLIST_ENTRY* entry) {
  return StorPortExtendedFunction(ExtFunctionInterlockedPopEntrySList, ext, head, entry);
}
// Detaches the whole chain in one step, and the caller then follows Next through it. Read Next
// before reusing or freeing an entry. The chain runs from the most recently pushed entry to the
// oldest.
inline ULONG StorPortInterlockedFlushSList(PVOID ext, PSLIST_HEADER head, PSLIST_ENTRY* entries) {
  return StorPortExtendedFunction(ExtFunctionInterlockedFlushSList, ext, head, entries);
}
// A snapshot: other processors may push or pop before the caller looks at it. Use it for
// statistics or tuning, and not to decide that a later pop will find an entry.
inline ULONG StorPortQueryDepthSList(PVOID ext, PSLIST_HEADER head, PUSHORT depth) {
  return StorPortExtendedFunction(ExtFunctionQueryDepthSList, ext, head, depth);
}
