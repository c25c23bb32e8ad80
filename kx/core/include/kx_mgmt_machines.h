// The machines the management commands hand their command IOC to, and the services of the
// array-management and task components they reach. Every machine here is started on the
// command IOC in its finishing state (see kx_mgmt_channel.h) and ends by setting the IOC's
// Status and calling its callback in that state.
#pragma once

#include <cstdint>

#include "kx_config_services.h"
#include "kx_ioc.h"
#include "kx_task_services.h"

// Event posted when a rescan is asked for.
constexpr uint16_t KX_EVENT_RESCAN_REQUESTED = 1012;

// ---------------------------------------------------------------------------------------
// Configuration reads and commits

void KX_GetConfigInfo(KX_IOC* command);
void KX_ReadPreviousConfigCommand(KX_IOC* command);
void KX_GetConfigChange(KX_IOC* command);
void KX_ConfigRead(KX_IOC* command);
void KX_ConfigUpdateCommand(KX_IOC* command);
void KX_ConfigUpdatePreviousCommand(KX_IOC* command);

// ---------------------------------------------------------------------------------------
// Command machines with their own buffers

void KX_CmdFetchHostData(KX_IOC* command);
void KX_CmdReadReservedArea(KX_IOC* command);
void KX_CmdWriteReservedArea(KX_IOC* command);
void KX_CmdReadControllerFirmware(KX_IOC* command);
void KX_CmdGetSmartLogData(KX_IOC* command);
void KX_CmdPassThroughIn(KX_IOC* command);
void KX_CmdPassThroughOut(KX_IOC* command);

// ---------------------------------------------------------------------------------------
// Raw commands (KX_StartRawIo is declared with the configuration services)

struct KX_RAW_IO_STATISTICS {
    uint32_t RequestsInFlight;
    uint32_t RequestsPeak;
    uint32_t Outstanding;
    uint32_t ChildrenInFlight;
    uint32_t ChildrenPeak;
    uint32_t BusInFlight;
    uint32_t BusPeak;
    uint32_t BusTotal;
};
extern KX_RAW_IO_STATISTICS KX_RawIoStats;
void KX_RawIoStartChild(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Forwarding to the controller layer, release, task control and number swap

// Write commands 9, 37, 41, 49 and 50.
void KX_ForwardPhysicalDeviceCommand(KX_IOC* command);
// Write command 29: picks KX_ManagePhysicalDeviceNoLock or KX_ManagePhysicalDevice by sub-code.
void KX_ManagePhysicalDeviceCommand(KX_IOC* command);
void KX_ManagePhysicalDeviceNoLock(KX_IOC* command);
void KX_ManagePhysicalDevice(KX_IOC* command);
// Forwards the first 1024 bytes of the packet in the IOC's first data buffer.
void KX_ForwardBufferedCommand(KX_IOC* ioc);
void KX_SwapLogicalDeviceNumbers(KX_IOC* command);
// Write command 7.
void KX_ManageDevice(KX_IOC* command);

// ---------------------------------------------------------------------------------------
// Array management (creation, deletion, split, transforms, spares). Each runs on the IOC it is
// given and completes it with a status; the packet is the command IOC's (or, for the manage
// operations, the worker's request record is the KX_CORE_MANAGE_DEVICE request). KX_CreateDevice,
// KX_SplitDevice and KX_ReleaseLogicalDevices are declared with the configuration services,
// KX_TransformDevice and KX_SetupTransform with the task services.

void KX_DeleteDevice(KX_IOC* command);
void KX_AddSpare(KX_IOC* worker);
void KX_RemoveSpares(KX_IOC* worker);
void KX_ManageGlobalSpare(KX_IOC* worker);
void KX_RemoveAllDedicatedSpares(KX_IOC* worker);
void KX_RevalidateOfflineDevice(KX_IOC* worker);
void KX_SetCachePolicy(KX_IOC* worker);
void KX_SetPreferElement(KX_IOC* worker);
void KX_SetLogicalDeviceOptions(KX_IOC* worker);
// 1, or a refusal: 29, 40, 41, 42, 43.
uint32_t KX_CanStartManagedTask(KX_IOC* worker);
