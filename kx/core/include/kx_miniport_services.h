// Services of the miniport layer that the core calls or reads: the init-done routine,
// rescans and unit refresh, adapter pause, the keyed buffer tables, the DPCs that bring
// work back onto the core's serialised context, and the miniport's flags.
//
// Storport objects never appear here: a DPC object or an adapter extension is passed as
// void*, and the adapter extension is only forward-declared.
#pragma once

#include <cstdint>

#include "kx_ioc.h"

struct KX_DEVICE_EXTENSION;
struct KX_LUN_ENTRY;
// The keyed buffer table of the management channels (KX_CONFIG_CHANNEL_TABLE has its layout).
struct KX_KEYED_BUFFER_TABLE;

constexpr uint32_t KX_LUN_TABLE_ENTRIES = 70;

// ---------------------------------------------------------------------------------------
// Calls into the miniport

// The init-done routine handed to KX_Initialize; its argument is ignored.
void KX_MiniportInitDone(uint64_t result);
// Takes a core IOC and runs the configuration rescan (after a late adapter).
void KX_Rescan(void);
// Completion of a rescan started by KX_Rescan.
void KX_RescanComplete(KX_IOC* ioc);
// Makes a changed unit set visible to the host (bus change, adapter pause when needed).
void KX_RefreshUnits(void);
// Rebuilds the unit table from the logical-device summaries.
void KXInitLogicalArrays(void);
// shared 0 marks the pause as one that needs an explicit resume; returns the last pause
// result (0 when there is no global adapter).
uint32_t KX_PauseGlobalAdapter(uint32_t shared);
// Returns the resume result (0 when nothing was done).
uint32_t KX_ResumeGlobalAdapter(uint32_t shared);
// 1 stored, 23 key exists, 48 no free entry or no memory, 7 the command's size (from its own
// words) runs past the `received` bytes at `command`.
uint32_t KX_KeyedBufferAdd(KX_KEYED_BUFFER_TABLE* table, uint32_t key, const void* command,
                           uint32_t received, uint16_t sourceMemoryId);
void KX_KeyedBufferRemove(KX_KEYED_BUFFER_TABLE* table, uint32_t key);
// Builds a time-stamped log line; prints nothing.
void KX_LogFormat(const char* format, ...);
// The current processor as a dense index (group * 64 + number), and one more than the highest
// index it can give on this machine.
uint32_t KX_CurrentProcessorIndex(void);
uint32_t KX_ProcessorIndexCount(void);
// HwBuildIo's fast path (extension and request are the Storport adapter extension and
// request block).
uint32_t KX_StartFastNvmeIo(void* deviceExtension, void* request, uint32_t unitIndex);

// ---------------------------------------------------------------------------------------
// Lock-free lists of the NVMe pools: the platform's interlocked singly linked lists, reached
// through the miniport. An entry is 16 bytes on a 16-byte boundary; Owner says what it stands
// for (the pools set it once and the lists never touch it).

struct alignas(16) KX_NVME_LIST_ENTRY {
    KX_NVME_LIST_ENTRY* Next;
    void* Owner;
};
static_assert(sizeof(KX_NVME_LIST_ENTRY) == 16);

constexpr uint32_t KX_NVME_LIST_IOC = 0;    // NVMe core IOCs
constexpr uint32_t KX_NVME_LIST_BUFFER = 1; // 16 KB NVMe data buffers
constexpr uint32_t KX_NVME_LISTS = 2;

// Each returns 0 or the platform's error code; a pop of an empty list gives 0 and null.
uint32_t KX_NvmeListInitialize(uint32_t list);
uint32_t KX_NvmeListPush(uint32_t list, KX_NVME_LIST_ENTRY* entry);
uint32_t KX_NvmeListPop(uint32_t list, KX_NVME_LIST_ENTRY** entry);
// The large-list pool's push (its pop is KX_NvmeLargeR5ListPop).
uint32_t KX_NvmeLargeR5ListPush(KX_LARGE_SG_LIST* list);
// The platform's number of the processor the caller runs on (group x 64 + number), which picks
// the per-processor caches and counts. Two contexts may report one number at once.
uint32_t KX_CurrentProcessorNumber(void);

// ---------------------------------------------------------------------------------------
// DPCs of the global adapter. The routines have the Storport DPC routine's shape; its DPC
// object and adapter extension are passed as void*.

void KX_IssueReadyQueueDpc(void);
void KX_IssueFastCallbackDpc(void);
void KX_ReadyQueueDpc(void* dpc, void* deviceExtension, void* argument1, void* argument2);
void KX_FastCallbackDpc(void* dpc, void* deviceExtension, void* argument1, void* argument2);
void KX_BufferWaitDpc(void* dpc, void* deviceExtension, void* argument1, void* argument2);
void KX_NvmeArrayCallbackDpc(void* dpc, void* deviceExtension, void* argument1, void* argument2);
void KX_NvmeBbrDpc(void* dpc, void* deviceExtension, void* argument1, void* argument2);

// ---------------------------------------------------------------------------------------
// Miniport globals the core reads or writes

// The global adapter, or null before one is found.
extern KX_DEVICE_EXTENSION* KX_GlobalDeviceExtension;
extern KX_LUN_ENTRY KX_LunTable[KX_LUN_TABLE_ENTRIES];
// 1 from a successful STOP or SHUTDOWN of the core until the following RESTART.
extern uint32_t KX_CoreStopped;
// The core has been sent its STOP.
extern uint32_t KX_StopIssued;
// Millisecond count of the miniport's timer, advanced by 30 every 30 ms.
extern uint32_t KX_TimerTicks;
// The host sent SRB_FUNCTION_SHUTDOWN, or the adapter was stopped (the I/O engine's
// KX_ShutdownSeen).
extern uint8_t KX_HostShutdownSeen;
// 1 in the crash-dump and hibernation instance.
extern uint32_t KX_DumpMode;
extern uint8_t KX_CoreInitDone;
extern uint8_t KX_PurgeLegacyOnce;
// Set by the core's management path: a unit refresh made while the adapter is paused also
// resumes it.
extern uint32_t KX_ResumeAfterRefresh;
// While 0 no alarm bits reach the platform (called KX_NotifyEnabled by the miniport).
extern uint32_t KX_AlarmNotifyEnabled;

// Miniport flags the AHCI family sets or reads: a 0x1022:0x7916 controller was matched (its
// ports are then never taken as external); the unit table is valid; the UNMAP admission mask
// (one bit per unit, cleared by the SCSI handling); every interrupt is claimed for a while
// after a drive came back (the family's fatal condition).
extern uint32_t KX_Vendor1022ControllerPresent;
extern uint32_t KX_UnitsValid;
extern uint32_t KX_UnmapAllowMask;
extern uint32_t KX_ClaimAllInterrupts;
