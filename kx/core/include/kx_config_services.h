// Services of configuration and array management that the RAID5 machines, the background
// tasks, the hardware layer and the miniport call or read: the route table, the
// configuration machines, logical-device operations, transform pairs, member errors and
// the management path.
#pragma once

#include <atomic>
#include <cstdint>

#include "kx_device_id.h"
#include "kx_ioc.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_CORE_LOGICAL_ELEMENT;
struct KX_CONFIG_WRITE_COMMAND;
struct KX_CONFIG_CHANNEL_TABLE;

// ---------------------------------------------------------------------------------------
// Route table

// Start route of a handle: the request, the logical device that carries its range, and
// the range's end and start sectors.
typedef void (*KX_START_IO_ROUTE)(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                                  uint64_t startLba);
// Exit route: completes the request towards its caller.
typedef void (*KX_EXIT_IO_ROUTE)(KX_IOC* ioc);

struct KX_ROUTE_ENTRY {
    KX_START_IO_ROUTE StartIo;
    KX_EXIT_IO_ROUTE ExitIo;
    KX_START_IO_ROUTE StartIoNVMe;
    KX_EXIT_IO_ROUTE ExitIoNVMe;
};
static_assert(sizeof(KX_ROUTE_ENTRY) == 32);

constexpr uint32_t KX_ROUTE_TABLE_ENTRIES = 256; // indexed by handle; entry 0 unused
extern KX_ROUTE_ENTRY KX_RouteTable[KX_ROUTE_TABLE_ENTRIES];

// The NVMe slots of a row are read by fast-path requests on every processor while the
// serialised context changes them: each is loaded and stored atomically, and a route is
// published after what it relies on (a stripe-lock table, a hold queue's state) is in place.
inline KX_START_IO_ROUTE KX_FastStartRoute(const KX_ROUTE_ENTRY* row)
{
    return std::atomic_ref<KX_START_IO_ROUTE>(const_cast<KX_ROUTE_ENTRY*>(row)->StartIoNVMe)
        .load(std::memory_order_acquire);
}

inline KX_EXIT_IO_ROUTE KX_FastExitRoute(const KX_ROUTE_ENTRY* row)
{
    return std::atomic_ref<KX_EXIT_IO_ROUTE>(const_cast<KX_ROUTE_ENTRY*>(row)->ExitIoNVMe)
        .load(std::memory_order_acquire);
}

// The exit first: a request that finds the new start route leaves by the new exit.
inline void KX_SetFastRoutes(KX_ROUTE_ENTRY* row, KX_START_IO_ROUTE start, KX_EXIT_IO_ROUTE exit)
{
    std::atomic_ref<KX_EXIT_IO_ROUTE>(row->ExitIoNVMe).store(exit, std::memory_order_release);
    std::atomic_ref<KX_START_IO_ROUTE>(row->StartIoNVMe).store(start, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Globals

extern uint32_t KX_AllTasksShutdown;   // tasks of all devices shut down, and while a rescan runs
extern uint32_t KX_RescanActive;       // 1 while KX_ConfigRescan runs
extern uint32_t KX_StartupRestartDone; // set by KX_ConfigInit once the restart chain has run
extern uint32_t KX_UnitRefreshPending; // the next update refreshes the units
// Generation of the current configuration (the hardware layer's LED commands carry it;
// called KX_ConfigGenerationNumber there).
extern uint64_t KX_ConfigGeneration;
extern uint16_t KX_GlobalSpareCount;

// Results of KX_CompareLogicalDevices.
constexpr uint32_t KX_LD_COMPARE_SAME = 0x8807EE;
constexpr uint32_t KX_LD_COMPARE_ID = 0x8807EF;
constexpr uint32_t KX_LD_COMPARE_CAPACITY = 0x8807F0;
constexpr uint32_t KX_LD_COMPARE_TYPE = 0x8807F1;
constexpr uint32_t KX_LD_COMPARE_GEOMETRY = 0x8807F2;
constexpr uint32_t KX_LD_COMPARE_MEMBER_ID = 0x8807F3;
constexpr uint32_t KX_LD_COMPARE_MEMBER_EXTENT = 0x8807F4;
constexpr uint32_t KX_LD_COMPARE_MEMBER_HANDLE = 0x8807F5;

// Sub-codes of management write command 34.
constexpr uint32_t KX_TASK_PAUSE = 0x6000;
constexpr uint32_t KX_TASK_RESUME = 0x6001;
constexpr uint32_t KX_TASK_STOP = 0x6002;

// ---------------------------------------------------------------------------------------
// Configuration machines

void KX_ConfigInit(KX_IOC* ioc);
// Returns its state number (for traces); the result comes back through the IOC's callback.
uint32_t KX_ConfigRescan(KX_IOC* ioc);
void KX_ConfigShutdown(KX_IOC* ioc);
// Stops every running task on a core IOC of its own; takeLock set: under the global
// adapter's interrupt lock.
void KX_BackgroundTaskShutdown(uint32_t takeLock);
// Writes the configuration to every member disk and commits it; the IOC continues with its
// status. Flags3 KX_IOC_FLAG3_CONFIG_CHANGED on the parent signals alarm 5 instead of a
// unit refresh.
void KX_UpdateConfig(KX_IOC* ioc);
void KX_ScanDisk(KX_IOC* ioc);
void KX_ConfigBitmap(KX_IOC* ioc);
void KX_ConfigBitmapIo(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Logical devices

// Sets the device's state from its elements; true when an element flag or State changed.
bool KX_ValidateLogicalDevice(KX_CORE_LOGICAL_DEVICE* device, uint32_t a, uint32_t b, uint32_t c);
// Posts the critical and offline messages of devices whose state changed.
void KX_SendCriticalOfflineMessage(uint32_t announceMembers);
// After a member failure commit: may start a rebuild onto a spare; the IOC continues.
void KX_CheckRebuild(KX_IOC* ioc);
uint32_t KX_CompareLogicalDevices(const KX_CORE_LOGICAL_DEVICE* inMemory,
                                  const KX_CORE_LOGICAL_DEVICE* other);
void KX_CopyLogicalDevice(KX_CORE_LOGICAL_DEVICE* destination,
                          const KX_CORE_LOGICAL_DEVICE* source);
void KX_RegisterLogicalDeviceRoutes(uint32_t handle);
void KX_SetLogicalDeviceRoutes(KX_CORE_LOGICAL_DEVICE* device);
void KX_SetLogicalDeviceIoRoutines(KX_CORE_LOGICAL_DEVICE* device);
// Holds new I/O of the device named by the IOC's handle and continues the IOC when the I/O
// in flight has ended.
void KX_DrainLogicalDevice(KX_IOC* ioc);
// 1, or 29 no device, 42 data lost, 40 a task runs or is set up.
uint32_t KX_CanStartTask(KX_IOC* ioc);
uint32_t KX_CanRestartTask(KX_IOC* ioc);
bool KX_IsMemberOfLogicalDevice(const KX_CORE_LOGICAL_DEVICE* device,
                                const KX_CORE_DEVICE_ID* disk);
// 1 removed, 0 not found; postEvent 1 posts event 1157.
uint32_t KX_RemoveDedicatedSpare(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk,
                                 uint32_t postEvent);
// Removes (event 1157) the dedicated spares of a present disk that could no longer stand in for
// a member: a degraded device's whose largest free extent is below a member's extent, a healthy
// one's smaller than its smallest present member disk. Nothing for a device that lost data.
void KX_RefreshDedicatedSpares(KX_CORE_LOGICAL_DEVICE* device);

// ---------------------------------------------------------------------------------------
// Transform pairs and task partners

// 1 target built, 0 none.
uint32_t KX_CreateTransformDevice(KX_CORE_LOGICAL_DEVICE* device, uint32_t globalSpare);
uint32_t KX_CreateTransformProtectDevice(KX_CORE_LOGICAL_DEVICE* device);
// The request is the transform request of write command 8 (the packet behind its 32-byte
// header); the result is a status number (49 when the target equals the device).
uint32_t KX_CreateTransformRaidArray(void* request);
// Query form of the transform request: writes the largest size into reply.
uint32_t KX_CalculateTransformMaxSize(void* request, void* reply);
// The request is the copy request of write command 35 (or of a restarted Copy task).
uint32_t KX_LinkTransformPair(void* request);
void KX_MarkElementsOfDevice(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Member errors

// Maps the IOC's working LBA and returns the element on the mapped member, or null.
KX_CORE_LOGICAL_ELEMENT* KX_FindFailedElement(KX_IOC* ioc);
void KX_HandleMemberError(KX_IOC* ioc);
void KX_MarkElementError(KX_IOC* ioc, KX_CORE_LOGICAL_ELEMENT* element);
// Member-failure entry of the NVMe paths and of a removed controller's drives; always
// gives the IOC back to the NVMe pool.
void KX_ReportMemberError(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Management path

void KX_CoreConfigIo(KX_IOC* ioc);
// Raw path of a physical request (KX_IOC_FLAG_RAW_PATH) and the flush requests of a logical
// device (KX_IOC_FLAG_RAW): the first stage, and the stage the entry's drain gives a flush
// request before its admission.
void KX_StartRawIo(KX_IOC* ioc);
void KX_RawIoGetIoc(KX_IOC* ioc);
void KX_RawIoDataDone(KX_IOC* ioc);
// Forwards the data of a request to handle 0xFFFF as a device command.
void KX_ForwardDataCommand(KX_IOC* ioc);
void KX_ResumeAdapterAfterCommand(KX_IOC* ioc);
void KX_PauseResumeStopTasks(KX_IOC* ioc);
void KX_ShutdownTaskAllLogicalDevice(KX_IOC* ioc);
void KX_CmdResetLogs(KX_IOC* ioc);
void KX_CreateDevice(KX_IOC* ioc);
void KX_ReleaseLogicalDevices(KX_IOC* ioc);
void KX_SplitDevice(KX_IOC* ioc);
// Writes the boot record and metadata sector of the disk in the IOC's device key.
void KX_WriteKestraneBootRecord(KX_IOC* ioc);
