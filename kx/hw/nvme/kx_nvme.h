// The NVMe driver: one controller object per NVMe adapter, its queues, the initialisation
// state machine that brings the controller to its running state, command submission and
// completion, time-outs and controller reset, and the I/O of core IOCs.
//
// Lock order (every path of this driver keeps it; nothing takes a lock of an earlier rank
// while it holds one of a later rank):
//   1. the NVMe adapter's StartIo lock (the recovery DPC, the machine's timer steps, and the
//      completion of a learning read, which takes it after the walk has dropped its flags),
//   2. the global adapter's interrupt lock (held by callers such as the submission DPC;
//      this driver takes it itself only through KX_RunUnderInterruptLock while it holds
//      none of the flags below),
//   3. a queue's completion flag,
//   4. the same queue's submission flag.
// A controller reset is only requested where a flag is held: NVMeResetController marks the
// request and issues the recovery DPC, it never stalls and never takes a lock, so the age
// rule and the completion DPC may call it with their flags held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmn/kx_hw_cmn.h"
#include "kx_ioc.h"
#include "storport.h"

// ---------------------------------------------------------------------------------------
// Registers (NVM Express Base 1.4, section 3.1)

constexpr uint32_t NVME_REG_CAP = 0x00;
constexpr uint32_t NVME_REG_VS = 0x08;
constexpr uint32_t NVME_REG_INTMS = 0x0C;
constexpr uint32_t NVME_REG_INTMC = 0x10;
constexpr uint32_t NVME_REG_CC = 0x14;
constexpr uint32_t NVME_REG_CSTS = 0x1C;
constexpr uint32_t NVME_REG_AQA = 0x24;
constexpr uint32_t NVME_REG_ASQ = 0x28;
constexpr uint32_t NVME_REG_ACQ = 0x30;
constexpr uint32_t NVME_REG_DOORBELLS = 0x1000;

constexpr uint32_t NVME_CC_EN = 0x1;
// EN, CSS 0, MPS 0 (4 KB), AMS 0, SHN 0, IOSQES 6, IOCQES 4 (section 3.1.5).
constexpr uint32_t NVME_CC_ENABLE = 0x460001;
constexpr uint32_t NVME_CSTS_RDY = 0x1;
constexpr uint32_t NVME_REG_GONE = 0xFFFFFFFF;

inline uint32_t NVME_CAP_MQES(uint64_t cap)
{
    return static_cast<uint32_t>(cap & 0xFFFF);
}
inline uint32_t NVME_CAP_TO(uint64_t cap)
{
    return static_cast<uint32_t>((cap >> 24) & 0xFF);
}
inline uint32_t NVME_CAP_DSTRD(uint64_t cap)
{
    return static_cast<uint32_t>((cap >> 32) & 0xF);
}
inline uint32_t NVME_CAP_MPSMIN(uint64_t cap)
{
    return static_cast<uint32_t>((cap >> 48) & 0xF);
}

// ---------------------------------------------------------------------------------------
// Wire records

#pragma pack(push, 1)
// Submission queue entry (section 4.2).
struct NVME_COMMAND {
    uint8_t OPC;
    uint8_t FUSE_PSDT;
    uint16_t CID;
    uint32_t NSID;
    uint64_t Reserved;
    uint64_t MPTR;
    uint64_t PRP1;
    uint64_t PRP2;
    uint32_t CDW10;
    uint32_t CDW11;
    uint32_t CDW12;
    uint32_t CDW13;
    uint32_t CDW14;
    uint32_t CDW15;
};
// Completion queue entry (section 4.6).
struct NVME_COMPLETION {
    uint32_t DW0;
    uint32_t DW1;
    uint16_t SQHD;
    uint16_t SQID;
    uint16_t CID;
    uint16_t Status; // bit 0 phase, 8:1 SC, 11:9 SCT, 15 DNR
};
// LBA Range Type entry (section 5.21.1.3).
struct NVME_LBA_RANGE {
    uint8_t Type;
    uint8_t Attributes; // bit 0 may be overwritten, bit 1 hidden
    uint8_t Reserved[14];
    uint64_t Slba;
    uint64_t Nlb;
    uint8_t Guid[16];
    uint8_t Reserved2[16];
};
#pragma pack(pop)
static_assert(sizeof(NVME_COMMAND) == 64);
static_assert(offsetof(NVME_COMMAND, CID) == 2);
static_assert(offsetof(NVME_COMMAND, NSID) == 4);
static_assert(offsetof(NVME_COMMAND, MPTR) == 16);
static_assert(offsetof(NVME_COMMAND, PRP1) == 24);
static_assert(offsetof(NVME_COMMAND, PRP2) == 32);
static_assert(offsetof(NVME_COMMAND, CDW10) == 40);
static_assert(sizeof(NVME_COMPLETION) == 16);
static_assert(offsetof(NVME_COMPLETION, SQHD) == 8);
static_assert(offsetof(NVME_COMPLETION, CID) == 12);
static_assert(sizeof(NVME_LBA_RANGE) == 64);

inline uint32_t NVME_STATUS_SC(uint16_t status)
{
    return (status >> 1) & 0xFF;
}
inline uint32_t NVME_STATUS_SCT(uint16_t status)
{
    return (status >> 9) & 0x7;
}
inline bool NVME_STATUS_DNR(uint16_t status)
{
    return (status & 0x8000) != 0;
}

// Identify Controller fields used (section 5.15.2.1).
constexpr uint32_t NVME_IDC_MDTS = 77;
constexpr uint32_t NVME_IDC_NN = 516;
// Identify Namespace fields used (section 5.15.2.2).
constexpr uint32_t NVME_IDN_NSZE = 0;
constexpr uint32_t NVME_IDN_FLBAS = 26;
constexpr uint32_t NVME_IDN_LBAF = 128; // 16 x 4 bytes: MS 15:0, LBADS 23:16

// Opcodes (sections 5 and 6).
constexpr uint8_t NVME_ADMIN_DELETE_SQ = 0x00;
constexpr uint8_t NVME_ADMIN_CREATE_SQ = 0x01;
constexpr uint8_t NVME_ADMIN_GET_LOG_PAGE = 0x02;
constexpr uint8_t NVME_ADMIN_DELETE_CQ = 0x04;
constexpr uint8_t NVME_ADMIN_CREATE_CQ = 0x05;
constexpr uint8_t NVME_ADMIN_IDENTIFY = 0x06;
constexpr uint8_t NVME_ADMIN_ABORT = 0x08;
constexpr uint8_t NVME_ADMIN_SET_FEATURES = 0x09;
constexpr uint8_t NVME_ADMIN_GET_FEATURES = 0x0A;
constexpr uint8_t NVME_ADMIN_ASYNC_EVENT = 0x0C;
constexpr uint8_t NVME_ADMIN_FW_DOWNLOAD = 0x11;
constexpr uint8_t NVME_CMD_FLUSH = 0x00;
constexpr uint8_t NVME_CMD_WRITE = 0x01;
constexpr uint8_t NVME_CMD_READ = 0x02;
constexpr uint8_t NVME_CMD_COMPARE = 0x05;
constexpr uint32_t NVME_CDW12_FUA = 1u << 30;
constexpr uint32_t NVME_FEATURE_LBA_RANGE = 3;
constexpr uint32_t NVME_FEATURE_QUEUES = 7;

// ---------------------------------------------------------------------------------------
// States of the initialisation machine

enum NVME_DRIVER_STATE : uint8_t {
    NVME_STATE_WAIT_RDY = 0x20,
    NVME_STATE_IDENTIFY_CONTROLLER = 0x21,
    NVME_STATE_IDENTIFY_NAMESPACE = 0x22,
    NVME_STATE_SET_FEATURES = 0x23,
    NVME_STATE_MAP_CORES = 0x24,
    NVME_STATE_CREATE_CQ = 0x26,
    NVME_STATE_CREATE_SQ = 0x27,
    NVME_STATE_LEARN_MSI_MAP = 0x28,
    NVME_STATE_DELETE_QUEUES = 0x29,
    NVME_STATE_START_COMPLETE = 0x88,
    NVME_STATE_FAILED = 0xFF,
};

constexpr uint32_t NVME_INT_LEGACY = 1;
constexpr uint32_t NVME_INT_MSI = 2;
constexpr uint32_t NVME_INT_MSIX = 4;

constexpr uint32_t NVME_SPIN_FLAGS = 129;
constexpr uint32_t NVME_MAX_NAMESPACES = 128;
constexpr uint32_t NVME_LUN_SLOT_SIZE = 4112;
constexpr uint32_t NVME_NAMESPACE_AREA = NVME_MAX_NAMESPACES * NVME_LUN_SLOT_SIZE; // 0x80800
constexpr uint32_t NVME_PAGE = 4096;
constexpr uint32_t NVME_TIMER_INTERVAL = 5000;  // microseconds between machine steps
constexpr uint32_t NVME_QUEUE_GRANULE = 64;     // queue entries are allocated in 64s
constexpr uint32_t NVME_SQ_BOUNDARY = 0x800000; // an SQ never straddles 8 MB
constexpr uint32_t NVME_STAGING_ENTRIES = 256;  // PRP entries 2 .. n of one build
// The largest transfer the global adapter hands a member drive.
constexpr uint32_t NVME_GLOBAL_MAX_TRANSFER = 225280;
constexpr uint32_t NVME_AGE_LIMIT_MS = 5000;    // a command older than this is hung
constexpr uint32_t NVME_RESET_SETTLE_MS = 5000; // collected IOCs are re-sent this late
constexpr uint32_t NVME_RETRY_LIMIT = 4;        // sends of one IOC after retryable errors
constexpr uint32_t NVME_RESET_RESEND_LIMIT = 3; // resets one IOC may live through
// A learning read whose message has not come in this long ends the learning (shared mode).
constexpr uint32_t NVME_LEARN_TIMEOUT_US = 500000;
// The walk of a completion queue was not started by a message (polling).
constexpr uint32_t NVME_NO_MESSAGE = 0xFFFFFFFF;
constexpr uint32_t NVME_RETRY_COUNTER_ERROR = 0; // KX_IOC.NvmeRetry slots
constexpr uint32_t NVME_RETRY_COUNTER_RESET = 1;

// Fatal error codes (unique id of the logged event).
constexpr uint32_t NVME_FATAL_NOT_READY = 0x1;
constexpr uint32_t NVME_FATAL_QUEUES = 0x4;
constexpr uint32_t NVME_FATAL_QUEUE_RECORD = 0x8;
constexpr uint32_t NVME_FATAL_FEATURES = 0x10;
constexpr uint32_t NVME_FATAL_LBA_RANGE = 0x20;
constexpr uint32_t NVME_FATAL_IDENTIFY_CONTROLLER = 0x40;
constexpr uint32_t NVME_FATAL_IDENTIFY_NAMESPACE = 0x80;
constexpr uint32_t NVME_FATAL_CREATE_SQ = 0x100;
constexpr uint32_t NVME_FATAL_CREATE_CQ = 0x200;
constexpr uint32_t NVME_FATAL_DELETE_SQ = 0x400;
constexpr uint32_t NVME_FATAL_DELETE_CQ = 0x800;
constexpr uint32_t NVME_FATAL_POLL = 0x4000;
constexpr uint32_t NVME_FATAL_UNEXPECTED = 0x8000;
constexpr uint32_t NVME_FATAL_TRANSFER = 0x10000;
constexpr uint32_t NVME_FATAL_START_TIMEOUT = 0x80000000;

// ---------------------------------------------------------------------------------------
// Records

struct NVME_DEVICE_EXTENSION;
struct NVME_SRB_EXTENSION;
typedef BOOLEAN (*NVME_COMPLETION_ROUTINE)(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx);

// The context of one command that is not a core IOC (the machine's admin commands and the
// learning read).
struct NVME_SRB_EXTENSION {
    NVME_DEVICE_EXTENSION* pNvmeDevExt;
    PSCSI_REQUEST_BLOCK pSrb;
    NVME_COMMAND Command;
    NVME_COMPLETION* pCplEntry;
    NVME_COMPLETION CplEntry; // the completion, copied out of the queue
    NVME_COMPLETION_ROUTINE pCallback;
    uint64_t PrpList[2];
    uint32_t PrpCount;
    void* pLearnBuffer;
    uint32_t LearnBufferSize;
};

struct NVME_LUN_EXTENSION {
    uint8_t IdenNamespace[4096];
    uint8_t ReadOnly;
    uint8_t Reserved[3];
    uint32_t Valid;
    uint32_t NamespaceId;
    uint32_t Reserved2;
};
static_assert(sizeof(NVME_LUN_EXTENSION) == NVME_LUN_SLOT_SIZE);

struct NVME_GROUP_ENTRY {
    uint32_t FirstCoreNumber;
    uint16_t CoreCount;
    uint64_t Mask;
    uint16_t GroupNumber;
};
struct NVME_NODE_ENTRY {
    uint32_t NodeNumber;
    uint32_t CoreCount;
    uint16_t GroupCount;
    GROUP_AFFINITY Groups[4];
};
struct NVME_CORE_ENTRY {
    uint16_t NumaNode;
    uint16_t Group;
    uint16_t MsiMessage;
    uint16_t SubQueue;
    uint16_t CplQueue;
    uint32_t Learned;
};
struct NVME_MSI_ENTRY {
    uint32_t MessageId;
    uint32_t MessageData;
    uint64_t MessageAddress;
    uint16_t CplQueue;
    uint8_t Shared;
    uint32_t Learned;
};

// One per SQ slot. The free-list link comes first so that an SList entry is the record.
struct NVME_CMD_ENTRY {
    SLIST_ENTRY Link;
    uint8_t Pending;
    void* pOwner; // a core IOC or an NVME_SRB_EXTENSION
    uint8_t IsIoc;
    uint16_t CmdId;
    uint64_t* pPrpList;
    uint64_t PrpListPhys;
};
static_assert(sizeof(NVME_CMD_ENTRY) == 64);

struct SUB_QUEUE_INFO {
    SLIST_HEADER FreeList;
    void* pQueueMem;
    uint32_t QueueMemSize;
    void* pPrpPool;
    uint32_t PrpPoolSize;
    uint16_t QueueId;
    uint16_t Entries;
    uint16_t Tail;
    uint16_t Head;
    volatile uint32_t* pSubTDBL;
    uint16_t CplQueueId;
    NVME_COMMAND* pSubQStart;
    uint64_t SubQPhys;
    NVME_CMD_ENTRY* pCmdEntry;
    uint8_t* pPrpPoolStart;
    uint64_t PrpPoolPhys;
    uint32_t PrpListsPerPage;
    KX_IOC* pAgeHead; // core IOCs with commands outstanding, oldest first
    KX_IOC* pAgeTail;
    uint32_t Submitted;
    volatile uint32_t FreeCount;
};

struct CPL_QUEUE_INFO {
    uint16_t CplQueueId;
    uint16_t Entries;
    uint16_t Phase; // bit 0: phase of stale entries
    uint16_t Head;
    NVME_COMPLETION* pCplQStart;
    volatile uint32_t* pCplHDBL;
    uint64_t CplQPhys;
    uint16_t Message;
    uint64_t Processed;
};

struct NVME_DEVICE_EXTENSION {
    void* HwDeviceExtension;
    volatile uint32_t SubLocks[NVME_SPIN_FLAGS];
    volatile uint32_t CplLocks[NVME_SPIN_FLAGS];
    volatile uint32_t RecoveryInProgress;
    volatile uint32_t ResetRetryPending;
    uint32_t ReadyWaitSeconds;
    uint32_t ReadyTimeoutSeconds;
    uint8_t* pRegisters;
    PPORT_CONFIGURATION_INFORMATION pPortConfig;
    uint32_t SubQueuesAllowed, CplQueuesAllowed;
    uint32_t SubQueuesAllocated, CplQueuesAllocated;
    uint16_t IoQueueEntries, AdminQueueEntries;
    uint32_t SubQueuesCreated, CplQueuesCreated;
    uint32_t NextQueueId;
    SUB_QUEUE_INFO* pSubQueueInfo;
    CPL_QUEUE_INFO* pCplQueueInfo;
    uint8_t IoQueuesAllocated;
    uint32_t PrpListSize;
    uint32_t InterruptMode;
    uint32_t ActiveCores;
    NVME_CORE_ENTRY* pCoreTable;
    uint32_t MsiGranted;
    NVME_MSI_ENTRY* pMsiTable;
    uint32_t NodeCount;
    NVME_NODE_ENTRY* pNodeTable;
    uint16_t GroupCount;
    NVME_GROUP_ENTRY* pGroupTable;
    uint8_t MsiMapDone;
    uint32_t Namespaces, MaxTXSize, AdQEntries, IoQEntries, IntCoalescingTime, IntCoalescingEntries;
    uint32_t NamespaceAreaSize;
    NVME_LUN_EXTENSION* pLunExtension[NVME_MAX_NAMESPACES];
    uint32_t VisibleNamespaces;
    uint8_t pIdenCtrl[4096];
    uint64_t ErrorBits;
    uint32_t TimerInterval;
    volatile uint8_t DriverState;
    uint32_t Elapsed;
    uint32_t WaitedInState;
    NVME_SRB_EXTENSION* pAdminContext;
    uint8_t* pAdminBuffer;
    uint8_t CompleteWhenRunning;
    PSCSI_REQUEST_BLOCK pPendingSrb;
    uint32_t NamespacesIdentified, NamespacesProcessed;
    uint32_t NamespaceSlot, NamespaceIndex;
    uint8_t DumpMode;
    uint32_t ReadyTimeout; // microseconds
    uint32_t DoorbellStride;
    STOR_DPC RecoveryDpc;
    volatile uint8_t ResetIdle;
    STOR_DPC* pCompletionDpcs;
    uint32_t DpcCount;
    uint8_t LegacyMasked;
    volatile uint8_t ShutdownSet;
    uint32_t CoresMapped;
    uint8_t SharedQueues;
    uint8_t PollingPowerUp;
    uint32_t SavedVersion;
    volatile uint8_t DeviceRemoved;
    // Start of the pending reset's settling wait (KX_TimerTicks) and the reset count.
    uint32_t ResetRequestTick;
    uint32_t Resets;
    // NSID of the drive's namespace (slot 0), kept across restarts: submitters on other
    // processors read it while a restart rebuilds the namespace slots.
    uint32_t IoNamespaceId;
    // Calls of the device timer and whole seconds counted by it.
    uint32_t TimerCalls;
    // A recovery whose end waits for the running state.
    volatile uint32_t EndRecoveryWhenRunning;
    uint32_t TimerSeconds;
    // Dump mode: the controller's own slice of the dump region, carved from its start.
    uint8_t* pDumpBase;
    uint32_t DumpOffset;
    // The learning reads' one-page buffer, kept with the controller's memory: a read whose
    // message never came may still be in the controller.
    void* pLearnBuffer;
    // Set while a learning read is out; the machine's step and the read's completion both
    // change it under the adapter's StartIo lock, so that only one of them ends the read.
    uint32_t LearnOutstanding;
    uint32_t LearnWaited; // microseconds the current learning read has been out
};

// ---------------------------------------------------------------------------------------
// Flags read on every processor's submission path and written by recovery

inline uint32_t NVMeLoadFlag(const volatile uint32_t* flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
inline void NVMeStoreFlag(volatile uint32_t* flag, uint32_t value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}
inline uint8_t NVMeLoadFlag(const volatile uint8_t* flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
inline void NVMeStoreFlag(volatile uint8_t* flag, uint8_t value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------------------
// Globals

extern volatile uint32_t KX_NvmeRecoveryActive;
// Set when the controllers run on the legacy interrupt (defined by the miniport).
extern uint32_t KX_NvmeLegacyInterrupts;

// ---------------------------------------------------------------------------------------
// Bring-up (kx_nvme_bringup.cpp)

uint32_t NVMeDiscoverAdapter(NVME_DEVICE_EXTENSION* nvme, void* registers,
                             PPORT_CONFIGURATION_INFORMATION config, uint32_t rangeIndex);
BOOLEAN NVMeReadRegistry(NVME_DEVICE_EXTENSION* nvme);
// Reads the version and capabilities into the ready timeout and the doorbell stride; returns
// the capabilities register.
uint64_t NVMeReadCapabilities(NVME_DEVICE_EXTENSION* nvme);
// Drops the admin context, the LUN extensions and the queue records, and frees every lock.
void NVMeClearQueueState(NVME_DEVICE_EXTENSION* nvme);
uint32_t NVMeInitialize(NVME_DEVICE_EXTENSION* nvme, PHW_PASSIVE_INITIALIZE_ROUTINE passiveRoutine);
BOOLEAN NVMePassiveInitialize(NVME_DEVICE_EXTENSION* nvme);
BOOLEAN NVMeResetAdapter(NVME_DEVICE_EXTENSION* nvme);
BOOLEAN NVMeEnableAdapter(NVME_DEVICE_EXTENSION* nvme);
BOOLEAN NVMeWaitOnReady(NVME_DEVICE_EXTENSION* nvme, uint32_t wanted);
uint32_t NVMeInitAdminQueues(NVME_DEVICE_EXTENSION* nvme);
void NVMeRunningStartAttempt(NVME_DEVICE_EXTENSION* nvme, uint8_t completeWhenRunning,
                             PSCSI_REQUEST_BLOCK srb);
void NVMeFreeBuffers(NVME_DEVICE_EXTENSION* nvme);
// After a power transition or a power cycle: disable, fail what was pending, restart by
// polling; TRUE when the controller runs again.
BOOLEAN NvmeAdapterControlPowerUp(NVME_DEVICE_EXTENSION* nvme);
// Bytes of one command entry's PRP list for the adapter's MaxTXSize.
uint32_t NVMePrpListBytes(uint32_t maxTransfer);
void NVMeDriverFatalError(NVME_DEVICE_EXTENSION* nvme, uint32_t code);
void NvmeLogError(NVME_DEVICE_EXTENSION* nvme, uint32_t code);
uint32_t NVMeReadReg32(NVME_DEVICE_EXTENSION* nvme, uint32_t offset);
uint64_t NVMeReadReg64(NVME_DEVICE_EXTENSION* nvme, uint32_t offset);
void NVMeWriteReg32(NVME_DEVICE_EXTENSION* nvme, uint32_t offset, uint32_t value);
void NVMeDelay(NVME_DEVICE_EXTENSION* nvme, uint32_t microseconds);
// Fills KX_HW_NvmeOps with this driver's hooks.
void KX_NVMe_Register(void);

// Routines of the miniport layer this driver calls; the miniport provides them.
// Arms the adapter's state-machine timer (NVMeRunning every interval).
void KX_NVMe_RequestMachineTimer(NVME_DEVICE_EXTENSION* nvme, uint32_t microseconds);

// ---------------------------------------------------------------------------------------
// Dump mode (kx_nvme_dump.cpp): the crash-dump and hibernation instance has no Storport
// adapter for an NVMe controller. It owns the controller's slice of the dump region, runs on
// one processor with the controller's interrupts unheard, and polls every command it issues.

constexpr uint32_t NVME_DUMP_REGION_SIZE = 0xD0800;
constexpr uint32_t NVME_DUMP_POLLS = 21;

// Zeroed memory from the controller's slice, 16-byte aligned; null when it would not fit.
void* NVMeDumpCarve(NVME_DEVICE_EXTENSION* nvme, uint32_t size);
// The register block and what CAP says of it, with the driver's default settings.
void NVMeDumpSetRegisters(NVME_DEVICE_EXTENSION* nvme, void* registers);
// Disables the controller, builds one admin and one I/O queue in `region` (its slice of
// NVME_DUMP_REGION_SIZE bytes) and runs the initialisation machine by polling: 1 running.
uint32_t NVMeDumpBringUp(NVME_DEVICE_EXTENSION* nvme, PPORT_CONFIGURATION_INFORMATION config,
                         uint8_t* region);
// Polls the completion queues until one completion is found, at most NVME_DUMP_POLLS times;
// the last miss leaves the controller failed.
BOOLEAN NVMeDumpPoll(NVME_DEVICE_EXTENSION* nvme);
// Completions processed on every queue so far.
uint64_t NVMeDumpProcessed(const NVME_DEVICE_EXTENSION* nvme);

// ---------------------------------------------------------------------------------------
// Initialisation machine (kx_nvme_init.cpp)

void NVMeRunning(NVME_DEVICE_EXTENSION* nvme);
BOOLEAN NVMeInitCallback(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx);
void NVMeRequestTimer(NVME_DEVICE_EXTENSION* nvme);
// The completion of a learning read, found by the walk of message `message` (NVME_NO_MESSAGE
// when polled): learns which processor that message reaches and moves the machine on. Runs
// at DISPATCH_LEVEL with no queue flag held; takes the adapter's StartIo lock.
void NVMeLearnCompletion(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx, uint32_t message);
// Whether every completion is processed by one walk of every queue (MSI entry 0's flag).
inline bool NVMeSharedMode(const NVME_DEVICE_EXTENSION* nvme)
{
    return nvme->pMsiTable == nullptr ||
           __atomic_load_n(&nvme->pMsiTable[0].Shared, __ATOMIC_ACQUIRE) != 0;
}

// ---------------------------------------------------------------------------------------
// Queues and memory (kx_nvme_queues.cpp)

void* NVMeAllocateMem(NVME_DEVICE_EXTENSION* nvme, uint32_t size, uint32_t node);
void NVMeFreeMem(NVME_DEVICE_EXTENSION* nvme, void* memory, uint32_t size);
void* NVMeAllocatePool(NVME_DEVICE_EXTENSION* nvme, uint32_t size);
void NVMeFreePool(NVME_DEVICE_EXTENSION* nvme, void* memory);
uint64_t NVMeGetPhysAddr(NVME_DEVICE_EXTENSION* nvme, void* address);
BOOLEAN NVMeEnumNumaCores(NVME_DEVICE_EXTENSION* nvme);
uint32_t NVMeAllocQueues(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, uint32_t entries,
                         uint32_t node);
uint32_t NVMeInitSubQueue(NVME_DEVICE_EXTENSION* nvme, uint32_t qid);
uint32_t NVMeInitCplQueue(NVME_DEVICE_EXTENSION* nvme, uint32_t qid);
uint32_t NVMeInitCmdEntries(NVME_DEVICE_EXTENSION* nvme, uint32_t qid);
BOOLEAN NVMeAllocIoQueues(NVME_DEVICE_EXTENSION* nvme);
uint32_t NVMeMapCore2Queue(NVME_DEVICE_EXTENSION* nvme, PROCESSOR_NUMBER* processor,
                           uint16_t* subQueue, uint16_t* cplQueue);
// I/O queue entries for a requested count: a multiple of 64 that never exceeds MQES + 1.
uint32_t NVMeQueueEntries(uint32_t requested, uint32_t mqesPlusOne);
void NVMeLock(volatile uint32_t* flag);
void NVMeUnlock(volatile uint32_t* flag);
NVME_CMD_ENTRY* NVMeCmdEntryPop(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq);
void InterlockedNVMeCMDEntryPush(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq,
                                 NVME_CMD_ENTRY* entry);

// ---------------------------------------------------------------------------------------
// Submission and completion (kx_nvme_io.cpp)

uint32_t NVMeGetCmdEntry(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, void* owner,
                         NVME_CMD_ENTRY** out, uint32_t track);
uint32_t NVMeIssueCmd(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, const NVME_COMMAND* command);
BOOLEAN NVMeCompleteCmd(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, uint32_t newHead, uint32_t cid,
                        void** owner);
BOOLEAN ProcessIo(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx, uint32_t ioQueue);
uint32_t KXProcessIo(NVME_DEVICE_EXTENSION* nvme, NVME_COMMAND* command, KX_IOC* ioc,
                     const uint64_t* prpList, uint32_t prpCount, uint32_t ioQueue);
BOOLEAN NVMeIssueCompletionDpc(NVME_DEVICE_EXTENSION* nvme, uint32_t message);
void NTAPI IoCompletionRoutine(PSTOR_DPC dpc, PVOID adapter, PVOID message, PVOID controller);
// One walk of the completion queues message `message` serves.
void NVMeProcessCompletions(NVME_DEVICE_EXTENSION* nvme, uint32_t message);
void NVMePollCompletions(NVME_DEVICE_EXTENSION* nvme);
struct NVME_ERROR_ROW {
    uint8_t SrbStatus;
    uint8_t ScsiStatus;
    uint8_t SenseKey;
    uint8_t Asc;
    uint8_t Ascq;
};
// The SCSI form of an NVMe status; false when the status has no row.
bool NVMeMapStatus(uint32_t sct, uint32_t sc, NVME_ERROR_ROW* row);
// Maps the status of the context's completion onto its SRB: the row's SRB status is OR-ed in
// and its SCSI status and sense go through NVMeSenseWriter. False (the SRB unchanged) when
// the status has no row or the context no SRB.
BOOLEAN NVMeMapError(NVME_SRB_EXTENSION* ctx);
// Writes a SCSI status and fixed sense data into a request (the miniport's NVMeSetSenseData,
// which it sets at driver entry); null: only the SRB status is mapped.
using NVME_SENSE_WRITER = void (*)(PSCSI_REQUEST_BLOCK srb, uint8_t scsiStatus, uint8_t key,
                                   uint8_t asc, uint8_t ascq);
extern NVME_SENSE_WRITER NVMeSenseWriter;
// The admission check of every request to the NVMe adapter: true when the request may go on
// (the caller handles it), false when it was completed here (not supported P/T/L, BUSY).
BOOLEAN NVMeExtensionStatusCheck(NVME_DEVICE_EXTENSION* nvme, uint8_t pathId, uint8_t targetId,
                                 uint8_t lun, PSCSI_REQUEST_BLOCK srb);

// ---------------------------------------------------------------------------------------
// Recovery (kx_nvme_recovery.cpp)

// Age of a command started at `start` (milliseconds, the rebased count of KX_TimerTicks).
uint32_t NVMeCommandAge(uint32_t start, uint32_t now);
void NVMeAgeAppend(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq, KX_IOC* ioc);
void NVMeAgeRemove(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq, KX_IOC* ioc);
BOOLEAN NVMeResetController(NVME_DEVICE_EXTENSION* nvme, uint32_t trace);
void NTAPI NVMeRecoveryDpc(PSTOR_DPC dpc, PVOID adapter, PVOID a1, PVOID a2);
BOOLEAN NVMeResubmitPendingCmds(NVME_DEVICE_EXTENSION* nvme, PSCSI_REQUEST_BLOCK srb);
BOOLEAN NVMeDetectPendingCmds(NVME_DEVICE_EXTENSION* nvme, uint32_t complete, uint32_t srbStatus);
void KX_NVMe_ResetRecoveryDone(KX_IOC* ioc);
// Ends a recovery now when the controller runs, else at its running step.
void NVMeEndRecoveryOnceRunning(NVME_DEVICE_EXTENSION* nvme);
// The running step's half of it.
void NVMeFinishRecovery(NVME_DEVICE_EXTENSION* nvme);
void NVMeEndRecovery(NVME_DEVICE_EXTENSION* nvme);
void KX_NVMe_RequeueResetIoc(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc);
void KX_HW_CheckNVMeControllerReady(void* priv);
// The age scan of the device timer over every queue of the controller.
void NVMeCheckCommandAges(NVME_DEVICE_EXTENSION* nvme);
// The watchdog the device timer runs: the age scan, unless the controller or its drives are
// being changed (kx_hw_cmn_nvme.cpp).
void KX_HW_CMN_CheckTimeouts(void* priv);
// Takes queue lock (queue mod 129) of the controller; the caller releases it (NVMeUnlock).
volatile uint32_t* KX_LockQueueSlot(NVME_DEVICE_EXTENSION* nvme, uint32_t queue);

// ---------------------------------------------------------------------------------------
// I/O of core IOCs (kx_nvme_core_io.cpp)

void KX_HW_NVMe_Internal_StartIo(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc);
void KX_NVMe_StartIoc(KX_IOC* ioc); // the common layer's hook: finds the controller
void KX_NVMe_SetNamespace(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc, NVME_COMMAND* command);
uint32_t KX_NVMe_BuildPrpList(KX_IOC* ioc, uint64_t* staging, NVME_COMMAND* command,
                              uint64_t* count);
void KX_NVMe_RequeueFailedIoc(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc, uint16_t status);
void KX_NVMe_CompleteIoc(KX_IOC* ioc);
// Gives the pool copies of a parked IOC back.
void KX_NVMe_FreeIocCopies(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc);
// Allocates pool copies of command and staging list for an IOC that must wait.
bool KX_NVMe_AllocIocCopies(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc);
// The retry drain: submits an IOC taken from one of the common layer's NVMe retry lists.
void KX_NVMe_ResubmitParked(KX_IOC* ioc);

// SMART / Health Information log (NVM Express 1.4 section 5.14.1.2): Get Log Page with LID 02h
// and NUMDL 7Fh (128 dwords, the whole 512-byte page), for the controller as a whole.
constexpr uint32_t NVME_LOG_HEALTH_CDW10 = 0x7F0002;
constexpr uint32_t NVME_LOG_HEALTH_BYTES = 512;
constexpr uint32_t NVME_LOG_HEALTH_NSID = 0xFFFFFFFF;
// A poll takes one NVMe data buffer only while this many are free: I/O comes first.
constexpr uint32_t NVME_LOG_HEALTH_BUFFER_FLOOR = 250;
// Reads the health log of every drive of the controller; each read ends in the common layer's
// KX_DeviceStateChanged, which gives its IOC and buffer back.
void KX_NVMe_PollHealthLog(NVME_DEVICE_EXTENSION* nvme, void* priv);

// Services of the layers around this driver.
void KX_LogIocEvent(uint16_t eventCode, KX_IOC* ioc);
bool KX_IssueGlobalDpc(uint32_t which);
void KX_RunUnderInterruptLock(void (*routine)(void* context), void* context);
