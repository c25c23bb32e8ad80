// The miniport layer: the per-adapter extension, the unit table, the top IOCs that carry
// host requests into the core, and the entry points Storport calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmn/kx_hw_cmn.h"
#include "kx_dump_handover.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "nvme/kx_nvme.h"
#include "storport.h"

// ---------------------------------------------------------------------------------------
// Adapter extension

constexpr uint8_t KX_ADAPTER_KIND_SATA = 1;
constexpr uint8_t KX_ADAPTER_KIND_NVME = 2;

// DPC objects of the global adapter, in their order in the extension.
constexpr uint32_t KX_DPC_DEVICE_COMPLETION = 0;
constexpr uint32_t KX_DPC_NVME_SUBMIT = 1;
constexpr uint32_t KX_DPC_NVME_COMPLETION = 2;
constexpr uint32_t KX_DPC_NVME_ARRAY_CALLBACK = 3;
constexpr uint32_t KX_DPC_NVME_BBR = 4;
constexpr uint32_t KX_DPC_CONTROLLER_0 = 5; // three controller DPCs: 5, 6, 7
constexpr uint32_t KX_DPC_CONTROLLERS = 3;
constexpr uint32_t KX_DPC_TOP_IOC_COMPLETION = 8;
constexpr uint32_t KX_DPC_HOUSEKEEPING = 9;
constexpr uint32_t KX_DPC_BUFFER_WAIT = 10;
constexpr uint32_t KX_DPC_READY_QUEUE = 11;
constexpr uint32_t KX_DPC_FAST_CALLBACK = 12;
constexpr uint32_t KX_DPC_COUNT = 13;

constexpr uint32_t KX_DEVICE_EXTENSION_SIZE = 11280;
// Room of the NVMe driver's controller object, kept inside the adapter's extension.
constexpr uint32_t KX_NVME_CONTROLLER_AREA_SIZE = (sizeof(NVME_DEVICE_EXTENSION) + 15) & ~15u;

struct KX_DEVICE_EXTENSION {
    PSCSI_REQUEST_BLOCK CurrentSrb; // request being dispatched by HwStartIo or HwBuildIo
    PSCSI_REQUEST_BLOCK ParkedSrb;  // one request held back before the core is ready
    STOR_DPC Dpc[KX_DPC_COUNT];
    uint32_t SubmittedCount;
    uint32_t FamilyIndex;
    // NVMe adapter: the NVMe driver's controller object. SATA adapter: DMA size, extension
    // size and IOC area offset returned by the controller layer's discovery.
    union {
        alignas(16) uint8_t NvmeController[KX_NVME_CONTROLLER_AREA_SIZE];
        uint32_t SataSizes[3];
    };
    uint8_t AdapterKind;
    uint8_t Ready;    // the adapter accepts requests
    uint8_t InitDone; // the unit table reflects the core
    // The controller's record of the common controller layer, embedded.
    KX_HW_CommonCtrlInfo ControllerContext;
    // NVMe adapter: the removal timer has retired the controller's drives.
    uint8_t NvmeDrivesRetired;
};
static_assert(sizeof(KX_DEVICE_EXTENSION) <= KX_DEVICE_EXTENSION_SIZE);

// The NVMe driver's controller object of an NVMe adapter.
// A request handed on to HwStartIo or to the core. HwBuildIo runs on every processor at once,
// beside HwStartIo: the count is only ever changed by this interlocked add.
inline void KX_CountSubmitted(KX_DEVICE_EXTENSION* extension)
{
    __atomic_fetch_add(&extension->SubmittedCount, 1, __ATOMIC_RELAXED);
}

inline NVME_DEVICE_EXTENSION* KX_NvmeOf(KX_DEVICE_EXTENSION* extension)
{
    return reinterpret_cast<NVME_DEVICE_EXTENSION*>(extension->NvmeController);
}

// ---------------------------------------------------------------------------------------
// Unit table

constexpr uint32_t KX_LUN_FREE_KEY = 0xFFFF;
constexpr uint32_t KX_LUN_NONE = 69; // lookup result when no entry matches; never filled
constexpr uint32_t KX_LUN_CONFIG = 0;
constexpr uint32_t KX_LUN_ARRAYS_LAST = 60;
// Optical drives take the entries after the arrays, so that array 60 and the first drive
// never share an entry.
constexpr uint32_t KX_LUN_OPTICAL_FIRST = 61;
constexpr uint32_t KX_LUN_OPTICAL_MAX = 8;
constexpr uint16_t KX_CONFIG_UNIT_HANDLE = 0xFFFF;
constexpr uint64_t KX_CONFIG_UNIT_ID = 69;
constexpr uint64_t KX_CONFIG_UNIT_CAPACITY = 0x200000;
constexpr uint32_t KX_CONFIG_UNIT_KEY = 0x100; // PathId 1, Target 0, Lun 0
constexpr uint8_t KX_PATH_ARRAYS = 0;
constexpr uint8_t KX_PATH_CONFIG = 1;
constexpr uint8_t KX_PATH_OPTICAL = 2;

constexpr uint32_t KX_SUMMARY_NOT_PRESENTED = 0x200;

constexpr uint8_t KX_DEVICE_TYPE_DISK = 0;
constexpr uint8_t KX_DEVICE_TYPE_PROCESSOR = 3;
constexpr uint8_t KX_DEVICE_TYPE_CDROM = 5;

constexpr uint8_t KX_PROVISIONING_UNMAP = 0x1;
constexpr uint8_t KX_PROVISIONING_ZEROES = 0x6; // both bits: unmapped blocks read as zero

struct KX_LUN_ENTRY {
    uint64_t Id;
    uint64_t Capacity; // blocks of the unit's block size
    uint32_t Key;      // TargetId bits 0-7, PathId bits 8-15, Lun bits 16-23; 0xFFFF free
    uint32_t State;
    uint16_t Index;
    uint16_t Handle; // 0: not in use for lookups
    uint16_t Route;
    uint8_t DeviceType;
    char Kind[7];
    uint32_t CacheFlags;
    char Vendor[8];
    char Product[16];
    char Revision[4];
    char Serial[20];
    uint16_t RotationRate;
    uint8_t ProvisioningFlags;
    uint32_t UnmapsInFlight;
    uint32_t IoInFlight; // interlocked
    uint8_t Uses4K;
    uint8_t DepthHint;
};

void KX_LunTableInit(void);
// Entry index of the SCSI address, KX_LUN_NONE when none; `sameTarget` (may be null) counts
// the entries in use with the same PathId and TargetId.
uint32_t KX_LunLookup(uint8_t pathId, uint8_t targetId, uint8_t lun, uint32_t* sameTarget);
uint32_t KX_LunBlockSize(const KX_LUN_ENTRY* entry);
bool KX_LunIsLegacy(const KX_LUN_ENTRY* entry);

// ---------------------------------------------------------------------------------------
// Request blocks: one view over both layouts, every field bounded by what Storport built.

struct KX_SRB_VIEW {
    PSCSI_REQUEST_BLOCK Srb;
    bool Extended; // STORAGE_REQUEST_BLOCK
    uint32_t Function;
    uint8_t PathId, TargetId, Lun;
    const uint8_t* Cdb; // null: no CDB
    uint32_t CdbLength;
    uint8_t* SenseBuffer; // null: none
    uint32_t SenseLength;
    uint8_t* ScsiStatus; // null: the layout has none
    uint8_t* SenseLengthField;
    void* DataBuffer;
    uint32_t DataTransferLength;
    uint32_t SrbFlags;
    uint32_t TimeOutValue;
    void* SrbExtension;
    // The core has taken the request. Its completion may run on another processor as soon as
    // the core's lock is free, and from then on the request is Storport's: nothing more of it
    // may be written or completed here.
    bool HandedOn;
};

void KX_SrbDecode(PSCSI_REQUEST_BLOCK srb, KX_SRB_VIEW* view);
void KX_SrbSetStatus(PSCSI_REQUEST_BLOCK srb, uint8_t status);
void KX_SrbSetDataTransferLength(PSCSI_REQUEST_BLOCK srb, uint32_t length);
// The SRBEX data block of this type, or null (extended requests only).
void* KX_SrbFindExData(PSCSI_REQUEST_BLOCK srb, uint32_t type, uint32_t minimumSize);
// CHECK CONDITION with fixed-format sense (ScsiStatus 2, key, ASC, ASCQ) when the request
// has room for it; sets the autosense bit.
void NVMeSetSenseData(PSCSI_REQUEST_BLOCK srb, uint8_t scsiStatus, uint8_t key, uint8_t asc,
                      uint8_t ascq);
// Copies `length` bytes of an answer into the data buffer, no more than it holds, and sets
// DataTransferLength to what was copied.
void KX_SrbReturnData(KX_SRB_VIEW* view, const void* answer, uint32_t length);
void KX_CompleteSrb(void* deviceExtension, PSCSI_REQUEST_BLOCK srb);

// ---------------------------------------------------------------------------------------
// Top IOCs

constexpr uint32_t KX_TOP_IOC_STACK_SIZE = 350;
constexpr uint32_t KX_TOP_IOC_SLIST_SIZE = 1024;
constexpr uint32_t KX_TOP_IOC_IN_FLIGHT = 20; // core status while the request is in the core
constexpr uint32_t KX_SRB_EXTENSION_SIZE = 4772;

constexpr uint32_t KX_SUBMIT_PENDING = 0;
constexpr uint32_t KX_SUBMIT_COMPLETE = 1;
constexpr uint32_t KX_SUBMIT_KIND_IO = 0;
constexpr uint32_t KX_SUBMIT_KIND_SHUTDOWN = 1;
constexpr uint32_t KX_SUBMIT_KIND_FLUSH = 2;

constexpr uint32_t KX_CORE_CONTROL_RESTART = 4;
constexpr uint32_t KX_CORE_CONTROL_STOP = 8;

// Bound of the trim ranges of one UNMAP: its list holds fewer (VPD B0 advertises one less).
constexpr uint32_t KX_TRIM_MAX_RANGES = 64;

// Steps of a top IOC that needs more than one trip into the core.
constexpr uint8_t KX_TOP_STEP_SINGLE = 0;
constexpr uint8_t KX_TOP_STEP_FUA_WRITE = 1; // a forced-unit-access write; a flush follows
constexpr uint8_t KX_TOP_STEP_FUA_FLUSH = 2;

// The miniport's fields behind the core part of a top IOC.
struct KX_TOP_IOC_FIELDS {
    uint32_t UnitIndex; // a control request's sequence number instead
    uint8_t Done;
    uint8_t OwnsTrimBuffer; // scatter entry 0 is a TRIM range buffer from KX_MALLOC
    uint8_t Step;           // KX_TOP_STEP_
    uint8_t Opcode;
    PSCSI_REQUEST_BLOCK Srb; // null for a control request
    KX_DEVICE_EXTENSION* Extension;
    uint32_t SavedSectors; // a FUA write's count, restored for the flush's completion
    // Fast path: raised once by the submitter after KX_PerformIoNVMe returned and once by the
    // completion; whichever brings it from 1 to 2 finishes the request.
    uint32_t Handshake;
};

struct KX_TOP_IOC {
    KX_IOC Ioc;
    // The platform area the core expects behind every block.
    uint8_t PlatformArea[64];
    KX_TOP_IOC_FIELDS Top;
};

// The miniport's part of the SRB extension.
struct KX_SRB_EXTENSION {
    uint64_t SystemAddress;
    uint32_t DataLength;
    uint16_t Described;
    uint64_t Zero;
    uint16_t BuildIoCompleted;
};

extern KX_TOP_IOC KX_TopIocs[KX_TOP_IOC_STACK_SIZE];
extern uint32_t KX_TopIocStackTop; // entries in use
void KX_TopIocSlistInitialize(void);
uint32_t KX_SubmitSrbIo(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb, uint32_t unitIndex,
                        uint32_t kind);
void KX_TopIocSrbDone(KX_IOC* ioc);
// The NVMe fast path: READ and WRITE of NVMe arrays, from HwBuildIo without the interrupt
// lock, on top IOCs of their own lock-free list.
extern KX_TOP_IOC KX_TopIocFast[KX_TOP_IOC_SLIST_SIZE];
extern uint32_t KX_TopIocSListDepth;
uint32_t KX_StartFastNvmeIo(void* deviceExtension, void* request, uint32_t unitIndex);
void KX_TopIocFastDone(KX_IOC* ioc);
void KX_InterlockedNVMeTopIocPush(KX_TOP_IOC* top);
void KX_TopIocRelease(KX_IOC* ioc);
uint32_t KX_BuildTrimList(KX_SRB_VIEW* view, uint32_t unitIndex, KX_TOP_IOC* top);
uint32_t KX_UnmapToTrimRanges(uint64_t lba, uint32_t blocks, uint64_t* output, uint32_t room);
uint32_t KX_IssueCoreControl(KX_DEVICE_EXTENSION* extension, uint32_t kind);
// The work of the completion DPCs, for a wait inside adapter control, where no DPC runs:
// without it a request the core waits for (a task's NVMe I/O) never completes.
void KX_RunDeferredWorkPolled(bool tick);
// A wait inside adapter control: polls while `busy` holds, 30 s at most, doing that deferred
// work between its stalls (and, given an adapter, claiming its interrupts first). True when
// `busy` ended in time.
bool KX_PollDeferredWorkWhile(bool (*busy)(void* context), void* context,
                              KX_DEVICE_EXTENSION* extension);
void* KX_SrbSystemAddress(void* deviceExtension, PSCSI_REQUEST_BLOCK srb);

// ---------------------------------------------------------------------------------------
// Entry points

// The supported boards by PCI ids (subsystem vendor and subsystem, in that order); row 0 is
// the generic NVMe row, decided by class code. kx.inf lists the same ids.
struct KX_MATCH_ROW {
    uint16_t Vendor, Device, SubsystemVendor, Subsystem;
    uint16_t FamilyCode, SecondCode, TypeIndex, FirmwareCode, ExpectedSata;
};
extern const KX_MATCH_ROW KX_ControllerMatchTable[];
extern const uint32_t KX_MATCH_ROWS;

extern "C" ULONG NTAPI DriverEntry(PVOID driverObject, PVOID registryPath);
BOOLEAN NTAPI KX_MiniportStartIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb);
BOOLEAN NTAPI KX_MiniportBuildIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb);
// READ and WRITE (10/16) checked against the unit and the request's bytes; false with the
// request's status and sense set.
bool KX_CheckReadWrite(KX_SRB_VIEW* view, const KX_LUN_ENTRY* entry, uint8_t opcode);
BOOLEAN KXMiniportNonGlobalDeviceStartIo(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb);

// ---------------------------------------------------------------------------------------
// The interrupt lock of the global adapter
//
// Storport already holds it around HwInitialize (and HwInterrupt). The core's hand-overs
// take it too, and a second acquire on one processor is a deadlock. Every acquire therefore
// goes through KX_AcquireInterruptLock, which records the processor that holds it; a caller
// already inside the lock (HwInitialize, the core's own paths) is told so and takes nothing.

struct KX_INTERRUPT_LOCK_STATE {
    STOR_LOCK_HANDLE Handle;
    int32_t Owner;  // processor number holding the lock, -1 when free
    uint32_t Taken; // 1: taken by KX_AcquireInterruptLock; 0: held by Storport for us
};
extern KX_INTERRUPT_LOCK_STATE KX_InterruptLock;
// True when this call took the lock; the caller then gives it back with
// KX_ReleaseInterruptLock. False when the current context already holds it.
bool KX_AcquireInterruptLock(void);
void KX_ReleaseInterruptLock(void);
bool KX_InterruptLockHeldHere(void);
// Marks the lock as held by Storport on this processor for the length of an entry point it
// calls with it held (HwInitialize), and unmarks it.
void KX_EnterStorportInterruptLock(void);
void KX_LeaveStorportInterruptLock(void);

// ---------------------------------------------------------------------------------------
// Globals of the miniport

extern KX_OS_SERVICES KX_OsServicesRecord;
extern uint8_t KX_OsServicesBuilt;
extern uint8_t KX_ReportLunsSeen;
// The core completed a host shutdown (SRB_FUNCTION_SHUTDOWN); later ones succeed at once.
extern uint8_t KX_CoreShutDown;
extern uint8_t KX_InquirySeen;
extern uint8_t KX_ReadCapacitySeen;
extern uint32_t KX_PowerAction;
extern uint8_t KX_UnmapAdmitted;
extern uint8_t KX_LateAdapterPending;
extern uint32_t KX_SataAdaptersReady;
extern uint32_t KX_NvmePoolReady;
extern uint32_t KX_NvmeLegacyInterrupts;
extern uint8_t KX_SecondaryProbed;
extern uint8_t KX_SecondaryBusChangeReported;
extern uint32_t KX_RemovalSignalled;
extern uint64_t KX_PrimaryControllerId;

// Pause state of the global adapter.
extern uint32_t KX_AdapterPaused;
extern uint32_t KX_PauseHeld;
extern uint32_t KX_ResumeRetry;
extern uint32_t KX_ResumeRetryFlag;

uint32_t KX_SrbPnp(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb);
// PNP requests of an NVMe adapter: its removal, and its capabilities.
uint32_t KXHandleNVMePnP(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb);
// An NVMe submission queue of the adapter still holds a command in flight.
BOOLEAN KX_NvmeQueuesBusy(KX_DEVICE_EXTENSION* extension);

void KX_ReleaseParkedSrb(KX_DEVICE_EXTENSION* extension);
void KX_ZeroMemory(void* address, uint32_t length);
void KX_LogFormatLevel(uint32_t level, const char* format, ...);

// Timer list of the core's delayed blocks (KX_OS_SERVICES.StartTimer).
void KX_TimerInsert(KX_IOC* ioc, uint32_t milliseconds);
void KX_TimerExpire(void);
void KX_TimerListReset(void);

// ---------------------------------------------------------------------------------------
// Keyed buffer tables of the management channels

struct KX_KEYED_BUFFER_ENTRY {
    uint32_t Key; // 0 = free
    uint32_t Sequence;
    void* Command;
};
static_assert(sizeof(KX_KEYED_BUFFER_ENTRY) == 16);

struct KX_KEYED_BUFFER_TABLE {
    uint32_t Capacity;
    uint32_t Sequence; // next sequence number, starts at 1
    uint32_t LastId;
    KX_KEYED_BUFFER_ENTRY* Entries;
};
static_assert(offsetof(KX_KEYED_BUFFER_TABLE, Entries) == 16);

constexpr uint32_t KX_HW_CHANNEL_TABLE_CAPACITY = 32;
extern KX_KEYED_BUFFER_TABLE KX_HwChannelTable;
void KX_HwChannelTableInit(void);
// Bytes a stored read command takes, from its read code.
// Bytes of a stored read command, by its read code; 0 when they do not lie within `received`.
uint32_t KX_StoredCommandSize(const void* command, uint32_t received);

// NVMe data pool and its large RAID5 buffers.
extern void* KX_NvmePoolBase;
extern uint32_t KX_NvmePoolSize;
uint32_t KX_AllocNvmePool(void);
void KX_NVMeLargeR5BufferSlistInitialize(void);

// ---------------------------------------------------------------------------------------
// Start-up, DPCs, timers and adapter control

extern uint32_t KX_AdapterFound;
extern uint32_t KX_NVMeAdapterPresent;
extern uint32_t KX_NvmeAdapterCount;
extern uint32_t KX_StartState;
extern uint32_t KX_SataInitCount;
extern uint32_t KX_StartTimerArmed;
extern uint32_t KX_StartTimerVoid;
extern uint8_t KX_CoreInitDone;
extern uint8_t KX_CoreStarted;
extern uint8_t KX_CoreLive;
extern uint8_t KX_CoreStartFailed;
extern uint8_t KX_HousekeepingEnabled;
extern uint32_t KX_DataMemorySize;
// The Data memory keeps its bytes across a power failure (the platform backs it by battery).
extern uint8_t KX_DataMemoryNonVolatile;
extern uint32_t KX_NvmeModeOff;
extern uint32_t KX_StopCount;
extern uint32_t KX_CoreStopSent;

uint32_t KX_BuildOsServices(uint32_t iocExtensionSize, const char* controllerName);
void KX_ReadNvmeMode(void);
KX_DEVICE_EXTENSION* KX_HW_CMN_GetGlobalDeviceExtension(void);

BOOLEAN NTAPI KX_MiniportInitialize(PVOID deviceExtension);
BOOLEAN KX_CheckAllAdaptersFound(KX_DEVICE_EXTENSION* extension);
void NTAPI KX_AllAdaptersFoundTimer(PVOID deviceExtension);
ULONG NTAPI KXMiniportFindAdapter(PVOID deviceExtension, PVOID hwContext, PVOID busInformation,
                                  PCHAR argumentString, PPORT_CONFIGURATION_INFORMATION info,
                                  PBOOLEAN reserved);
BOOLEAN NTAPI KX_MiniportInterrupt(PVOID deviceExtension);
// NVMe adapters: the message interrupt routine, the passive initialisation that ends in the
// start decision, the state-machine timer and the removal timer.
BOOLEAN NTAPI KX_NvmeMsiInterrupt(PVOID deviceExtension, ULONG messageId);
BOOLEAN NTAPI KX_NvmeInitThenCheck(PVOID deviceExtension);
void NTAPI KX_NvmeStateTimer(PVOID deviceExtension);
void NTAPI KX_NvmeRemovalTimer(PVOID deviceExtension);
BOOLEAN NTAPI KX_MiniportResetBus(PVOID deviceExtension, ULONG pathId);
SCSI_ADAPTER_CONTROL_STATUS
NTAPI KX_MiniportAdapterControl(PVOID deviceExtension, SCSI_ADAPTER_CONTROL_TYPE type,
                                PVOID parameters);
void NTAPI KX_MiniportTimer(PVOID deviceExtension);
void KX_GlobalTimerWork(KX_DEVICE_EXTENSION* extension);
void KX_PeriodicControllerWork(void);
// The routines of the thirteen DPC objects, in their order.
void KX_WinDpcRoutines(PHW_DPC_ROUTINE* routines);

void KX_RefreshUnitsDone(KX_IOC* ioc);
extern uint32_t KX_RescanDeferred;
// An NVMe controller that arrived after init-done: the core's delayed start-up chain takes it
// in 30 s on. False when no core IOC was free to run the chain with.
bool KX_StartLateAdapterChain(void);
extern void* KX_DumpDataBlock;

// ---------------------------------------------------------------------------------------
// The dump-data block: what the normal instance hands the crash-dump instance (through
// SRB_FUNCTION_DUMP_POINTERS) to rebuild its controllers from. A handover format.

constexpr uint32_t KX_DUMP_CONTROLLERS = 32;
constexpr uint32_t KX_DUMP_EXTENSION_AREA = 11296; // an extension aligned up to 16 bytes
constexpr uint32_t KX_DUMP_EXTENSIONS_AT = 1280;
constexpr uint32_t KX_DUMP_COUNT_AT = 362752;
// Behind the count: where the core's battery-backed regions lie, so that the dump keeps them
// true to what it writes (both instances are the same build).
constexpr uint32_t KX_DUMP_CORE_AT = 362760;
constexpr uint32_t KX_DUMP_DATA_SIZE = KX_DUMP_CORE_AT + sizeof(KX_CORE_DUMP_HANDOVER);

#pragma pack(push, 1)
struct KX_DUMP_CONTROLLER_ENTRY {
    uint8_t AdapterKind;
    uint8_t Reserved1[3];
    uint64_t RegisterAddress; // virtual address of the mapped register range
    uint8_t FunctionNumber;
    uint8_t Reserved2;
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemId;
    uint8_t Reserved3[2];
    uint32_t SlotNumber; // device number in bits 0-4, function in bits 5-7
    uint32_t BusNumber;
    uint8_t BaseClass; // NVMe only
    uint8_t SubClass;
    uint8_t ProgrammingInterface;
    uint8_t Reserved4;
    uint32_t Primary; // 1: the primary controller (the dump instance skips it)
};
#pragma pack(pop)
static_assert(sizeof(KX_DUMP_CONTROLLER_ENTRY) == 40);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, RegisterAddress) == 4);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, FunctionNumber) == 12);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, VendorId) == 14);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, SubsystemId) == 20);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, SlotNumber) == 24);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, BusNumber) == 28);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, BaseClass) == 32);
static_assert(offsetof(KX_DUMP_CONTROLLER_ENTRY, Primary) == 36);
static_assert(KX_DUMP_CONTROLLERS * sizeof(KX_DUMP_CONTROLLER_ENTRY) == KX_DUMP_EXTENSIONS_AT);
static_assert(KX_DUMP_EXTENSIONS_AT + KX_DUMP_CONTROLLERS * KX_DUMP_EXTENSION_AREA ==
              KX_DUMP_COUNT_AT);
static_assert(KX_DEVICE_EXTENSION_SIZE + 16 <= KX_DUMP_EXTENSION_AREA);
