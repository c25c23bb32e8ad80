// Commands for a controller or a drive travel on to the controller layer's management channel
// as a command packet: the host's own packet (error injection, firmware, controller lookup and
// query, physical-device commands), packets the core builds for its own drive commands (a
// disk's cache flush, re-applying its settings), and the data of a pass-through request to
// the controller path. One machine serves them all: copy the packet, take the configuration
// write lock where the command changes disk settings, send it on a worker through the bus
// named by the route word, and hand the controller layer's answer back as the status.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_format.h"
#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_os_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

// A forwarded packet is read by the controller layer from a 16 KiB buffer; bytes past what the
// sender gave are zero.
constexpr uint32_t KX_FORWARD_PACKET_BYTES = KX_BUS_PACKET_BYTES;
constexpr uint32_t KX_FORWARD_COPY_BYTES = 1024;
// KX_SimpleIO is entered in state 1.
constexpr uint32_t KX_FORWARD_SIMPLE_IO_STATE = 1;

enum KX_FORWARD_AFTER : uint32_t {
    KX_FORWARD_AFTER_NOTHING = 0,
    // The sub-code changed disk settings: apply it to the disks' records and commit.
    KX_FORWARD_AFTER_FEATURE = 1,
    // The next of the disk's settings packets.
    KX_FORWARD_AFTER_NEXT_SETTING = 2,
};

struct KX_FORWARD_RECORD {
    void* PreviousRecord;
    uint8_t* Packet;
    KX_IOC* Worker;
    uint16_t Device;
    uint16_t Route;
    uint32_t Flags;
    uint64_t Lba;
    uint32_t SectorCount;
    uint32_t Lock;
    uint32_t After;
    uint32_t Status;
    // Settings packets of KX_RestorePhysicalDeviceSettings still to send.
    uint32_t SubCodes[3];
    uint32_t SubCodeCount;
    uint32_t SubCodeNext;
};

KX_FORWARD_RECORD* KX_ForwardRecordOf(KX_IOC* ioc)
{
    return static_cast<KX_FORWARD_RECORD*>(ioc->pOperationRecord);
}

void KX_ForwardSend(KX_IOC* ioc);
void KX_ForwardWorkerDone(KX_IOC* worker);

// Pops the record and resumes the caller with the status; every path ends here.
void KX_ForwardEnd(KX_IOC* ioc)
{
    KX_FORWARD_RECORD* record = KX_ForwardRecordOf(ioc);
    if (record->Worker != nullptr) {
        record->Worker->pReadConfigStruct = nullptr;
        record->Worker->pParent = nullptr;
        KX_FreeIoc(record->Worker);
    }
    if (record->Packet != nullptr) {
        KX_FREE(record->Packet);
    }
    if (record->Lock != 0 && KX_OwnsConfigWriteLock(ioc)) {
        KX_ReleaseConfigWriteLock(ioc, __LINE__);
    }
    ioc->Status = record->Status;
    ioc->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

void KX_ForwardGotWorker(KX_IOC* ioc)
{
    KX_FORWARD_RECORD* record = KX_ForwardRecordOf(ioc);
    record->Worker = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    if (record->Worker == nullptr) {
        record->Status = KX_STATUS_NO_MEMORY;
        KX_ForwardEnd(ioc);
        return;
    }
    KX_ForwardSend(ioc);
}

void KX_ForwardSend(KX_IOC* ioc)
{
    KX_FORWARD_RECORD* record = KX_ForwardRecordOf(ioc);
    KX_IOC* worker = record->Worker;
    worker->pParent = ioc;
    worker->Device = record->Device;
    worker->Route = record->Route;
    worker->Flags = record->Flags;
    worker->Flags3 = 0;
    worker->Lba = record->Lba;
    worker->SectorCount = record->SectorCount;
    worker->Status = KX_STATUS_SUCCESS;
    worker->pOperationRecord = nullptr;
    worker->Callback = KX_ForwardWorkerDone;
    worker->State = 0;
    if (record->Packet == nullptr) {
        // A read of the controller layer's channel lands in the caller's own buffers.
        worker->Chunk = ioc->Chunk;
        worker->pCurrentChunk =
            ioc->pCurrentChunk == &ioc->Chunk ? &worker->Chunk : ioc->pCurrentChunk;
        worker->ChunkIndex = ioc->ChunkIndex;
        worker->ChunkOffset = ioc->ChunkOffset;
        worker->ReturnState = 0;
        worker->State = KX_FORWARD_SIMPLE_IO_STATE;
        KX_SimpleIO(worker);
        return;
    }
    worker->pReadConfigStruct = record->Packet;
    KX_DeviceInfoTask(worker);
}

void KX_ForwardFeatureApplied(KX_IOC* worker)
{
    KX_IOC* ioc = worker->pParent;
    if (worker->Status != KX_STATUS_SUCCESS) {
        KX_ForwardRecordOf(ioc)->Status = worker->Status;
        KX_ForwardEnd(ioc);
        return;
    }
    worker->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
    worker->Callback = KX_ForwardWorkerDone;
    KX_UpdateConfig(worker);
}

// The controller layer has answered. A settings change is applied to the disks' records and
// committed on the same worker; the settings packets of a disk go out one after another.
void KX_ForwardWorkerDone(KX_IOC* worker)
{
    KX_IOC* ioc = worker->pParent;
    KX_FORWARD_RECORD* record = KX_ForwardRecordOf(ioc);
    if (worker->Status != KX_STATUS_SUCCESS || record->Status == KX_STATUS_SUCCESS) {
        record->Status = worker->Status;
    }
    if (record->After == KX_FORWARD_AFTER_FEATURE && worker->Status == KX_STATUS_SUCCESS) {
        record->After = KX_FORWARD_AFTER_NOTHING;
        worker->Status = KX_STATUS_SUCCESS;
        worker->State = 0;
        worker->Callback = KX_ForwardFeatureApplied;
        KX_UpdateDeviceFeature(worker);
        return;
    }
    if (record->After == KX_FORWARD_AFTER_NEXT_SETTING &&
        record->SubCodeNext < record->SubCodeCount) {
        KX_StoreLe32(record->Packet + offsetof(KX_MGMT_PD_COMMAND, SubCode),
                     record->SubCodes[record->SubCodeNext++]);
        KX_ForwardSend(ioc);
        return;
    }
    KX_ForwardEnd(ioc);
}

void KX_ForwardLocked(KX_IOC* ioc)
{
    ioc->Callback = KX_ForwardGotWorker;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// Starts the machine on ioc with a packet already in record->Packet.
void KX_ForwardStart(KX_IOC* ioc, KX_FORWARD_RECORD* record)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    if (record->Lock != 0) {
        ioc->Callback = KX_ForwardLocked;
        KX_GetConfigWriteLock(ioc, 1);
        return;
    }
    KX_ForwardLocked(ioc);
}

// A record with a zeroed 16 KiB packet; null (and the IOC completed with 48) without memory.
KX_FORWARD_RECORD* KX_ForwardBegin(KX_IOC* ioc)
{
    KX_FORWARD_RECORD* record = KX_PushOperationRecord<KX_FORWARD_RECORD>(ioc);
    if (record == nullptr) {
        return nullptr;
    }
    record->Status = KX_STATUS_SUCCESS;
    record->Packet = static_cast<uint8_t*>(KX_MALLOC(KX_FORWARD_PACKET_BYTES));
    if (record->Packet == nullptr) {
        ioc->pOperationRecord = record->PreviousRecord;
        KX_FREE(record);
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->Callback(ioc);
        return nullptr;
    }
    std::memset(record->Packet, 0, KX_FORWARD_PACKET_BYTES);
    record->Device = ioc->Device;
    record->Route = ioc->Route;
    record->Flags = KX_IOC_FLAG_WRITE;
    return record;
}

// The controller record of the last bus scan with the given id, or null.
const KX_CONFIG_CONTROLLER_RECORD* KX_FindControllerRecord(uint64_t id)
{
    uint32_t count = KX_ControllerRecordCount < KX_CONFIG_MAX_CONTROLLER_RECORDS
                         ? KX_ControllerRecordCount
                         : KX_CONFIG_MAX_CONTROLLER_RECORDS;
    for (uint32_t i = 0; i < count; ++i) {
        if (KX_ControllerRecords[i].ControllerId == id) {
            return &KX_ControllerRecords[i];
        }
    }
    return nullptr;
}

bool KX_IsNoLockSubCode(uint32_t subCode)
{
    return (subCode >= 0x4005 && subCode <= 0x4008) || (subCode >= 0x400D && subCode <= 0x4018) ||
           subCode == 0x401D || subCode == 0x401E || subCode == KX_PD_CMD_LED;
}

// A packet the core sends for one disk: command 29, the sub-code, count 1, the disk's id.
void KX_BuildPdPacket(uint8_t* packet, uint32_t subCode, const KX_CORE_PHYSICAL_DEVICE* disk)
{
    KX_MGMT_PD_COMMAND command{};
    command.Header.Command = static_cast<int32_t>(KX_CMD_MANAGE_PHYSICAL_DEVICE);
    command.Header.GenerationNumber = KX_ConfigGeneration;
    command.Header.ApiMajorVersion = KX_CONFIG_API_MAJOR;
    command.Header.ApiMinorVersion = KX_CONFIG_API_MINOR;
    command.SubCode = subCode;
    command.Count = 1;
    command.Device.DeviceID = disk->Id.DeviceID;
    command.Device.DeviceHandle = disk->Id.DeviceHandle;
    std::memcpy(packet, &command, sizeof(command));
}

// Write commands 29 and the host's forwarded commands: the packet as received, at most the
// bytes the controller layer reads of it.
void KX_ForwardCommandPacket(KX_IOC* command, uint32_t lock, uint32_t copyBytes, uint16_t device,
                             uint16_t route, uint32_t after)
{
    KX_FORWARD_RECORD* record = KX_ForwardBegin(command);
    if (record == nullptr) {
        return;
    }
    KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    KX_MgmtCopyPacket(&packet, 0, record->Packet, copyBytes);
    record->Device = device;
    record->Route = route;
    record->Lock = lock;
    record->After = after;
    KX_ForwardStart(command, record);
}

void KX_ForwardFails(KX_IOC* command, uint32_t status)
{
    command->Status = status;
    command->Callback(command);
}

} // namespace

void KX_ForwardPhysicalDeviceCommand(KX_IOC* command)
{
    KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    uint32_t number = 0;
    KX_MgmtRead32(&packet, 0, &number);
    uint16_t device = KX_IOC_DEVICE_MANAGEMENT;
    uint16_t route = 0;
    uint32_t copy = KX_FORWARD_COPY_BYTES;
    switch (number) {
    case KX_CMD_INJECT_ERROR:
        // The bus is named by the packet; KX_DeviceInfoTask refuses a route that names none.
        if (!KX_MgmtRead16(&packet, offsetof(KX_MGMT_INJECT_ERROR, Route), &route)) {
            KX_ForwardFails(command, KX_STATUS_INVALID_PARAMETER);
            return;
        }
        break;
    case KX_CMD_UPDATE_CONTROLLER_FIRMWARE:
    case KX_CMD_FIND_CONTROLLER:
    case KX_CMD_CONTROLLER_QUERY: {
        uint64_t id = 0;
        if (!KX_MgmtRead64(&packet, offsetof(KX_MGMT_CONTROLLER_COMMAND, ControllerId), &id)) {
            KX_ForwardFails(command, KX_STATUS_INVALID_PARAMETER);
            return;
        }
        const KX_CONFIG_CONTROLLER_RECORD* controller = KX_FindControllerRecord(id);
        if (controller == nullptr) {
            // Nothing is sent; the sender learns that no controller has the id.
            KX_ForwardFails(command, KX_STATUS_CONTROLLER_NOT_FOUND);
            return;
        }
        device = controller->Index;
        route = controller->Route;
        if (number == KX_CMD_UPDATE_CONTROLLER_FIRMWARE) {
            copy = KX_FORWARD_PACKET_BYTES;
        }
        break;
    }
    case KX_CMD_DOWNLOAD_DRIVE_FIRMWARE:
        if (!KX_MgmtRead16(&packet, offsetof(KX_MGMT_DRIVE_FIRMWARE, DeviceHandle), &device) ||
            !KX_MgmtRead16(&packet, offsetof(KX_MGMT_DRIVE_FIRMWARE, Route), &route)) {
            KX_ForwardFails(command, KX_STATUS_INVALID_PARAMETER);
            return;
        }
        copy = KX_FORWARD_PACKET_BYTES;
        break;
    default:
        KX_ForwardFails(command, KX_STATUS_BAD_OFFSET);
        return;
    }
    KX_ForwardCommandPacket(command, 1, copy, device, route, KX_FORWARD_AFTER_NOTHING);
}

void KX_ManagePhysicalDeviceCommand(KX_IOC* command)
{
    KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    uint32_t subCode = 0;
    if (!KX_MgmtRead32(&packet, offsetof(KX_MGMT_PD_COMMAND, SubCode), &subCode)) {
        KX_ForwardFails(command, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    if (KX_IsNoLockSubCode(subCode)) {
        KX_ManagePhysicalDeviceNoLock(command);
    } else {
        KX_ManagePhysicalDevice(command);
    }
}

// The drive is named by the packet's first entry (at 64 for the LED command 0x4021, which
// lists its drives from 56); the route's bus must exist, which KX_DeviceInfoTask checks.
static bool KX_PdCommandTarget(const KX_MGMT_PACKET* packet, uint16_t* device, uint16_t* route)
{
    uint32_t subCode = 0;
    KX_MgmtRead32(packet, offsetof(KX_MGMT_PD_COMMAND, SubCode), &subCode);
    uint32_t at = subCode == KX_PD_CMD_LED ? offsetof(KX_MGMT_LED_COMMAND, Device)
                                           : offsetof(KX_MGMT_PD_COMMAND, Device);
    return KX_MgmtRead16(packet, at + offsetof(KX_MGMT_DEVICE_ID, DeviceHandle), device) &&
           KX_MgmtRead16(packet, at + offsetof(KX_MGMT_DEVICE_ID, DeviceHandle) + 2, route);
}

static void KX_ForwardPdCommand(KX_IOC* command, uint32_t lock, uint32_t after)
{
    KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    uint16_t device = 0;
    uint16_t route = 0;
    if (!KX_PdCommandTarget(&packet, &device, &route)) {
        KX_ForwardFails(command, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    KX_ForwardCommandPacket(command, lock, KX_FORWARD_COPY_BYTES, device, route, after);
}

void KX_ManagePhysicalDeviceNoLock(KX_IOC* command)
{
    KX_ForwardPdCommand(command, 0, KX_FORWARD_AFTER_NOTHING);
}

void KX_ManagePhysicalDevice(KX_IOC* command)
{
    KX_ForwardPdCommand(command, 1, KX_FORWARD_AFTER_FEATURE);
}

void KX_IssuePdSubcommand(KX_IOC* ioc, uint32_t subCode)
{
    KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceByHandle(ioc->Device, ioc->Route);
    if (disk == nullptr || (ioc->Flags & KX_IOC_FLAG_RAW) == 0) {
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_FORWARD_RECORD* record = KX_ForwardBegin(ioc);
    if (record == nullptr) {
        return;
    }
    KX_BuildPdPacket(record->Packet, subCode, disk);
    KX_ForwardStart(ioc, record);
}

void KX_SendDriveFlush(KX_IOC* ioc, const KX_CORE_PHYSICAL_DEVICE* disk)
{
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Device = disk->Id.DeviceHandle.Internal;
    ioc->Route = disk->Id.DeviceHandle.Route;
    if (KX_IsNvmeDrive(disk->Id.DeviceHandle.Internal)) {
        // Neither read nor write: the NVMe layer sends it as a Flush of the namespace.
        ioc->Flags = 0;
        ioc->Lba = 0;
        ioc->SectorCount = 0;
        ioc->Chunk.EntryCount = 0;
        ioc->pCurrentChunk = nullptr;
        ioc->ChunkIndex = 0;
        ioc->ChunkOffset = 0;
        KX_DoBusIo(ioc);
        return;
    }
    ioc->Flags = KX_IOC_FLAG_RAW;
    KX_IssuePdSubcommand(ioc, KX_FEATURE_FLUSH_CACHE);
}

void KX_RestorePhysicalDeviceSettings(KX_IOC* ioc)
{
    KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceByHandle(ioc->Device, ioc->Route);
    if (disk == nullptr) {
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_FORWARD_RECORD* record = KX_ForwardBegin(ioc);
    if (record == nullptr) {
        return;
    }
    const uint32_t flags = disk->DiskFlags;
    if ((flags & KX_DISK_FLAG_CACHE_DEFAULT) == 0) {
        record->SubCodes[record->SubCodeCount++] = (flags & KX_DISK_FLAG_WRITE_CACHE) != 0
                                                       ? KX_PD_CMD_WRITE_CACHE_ON
                                                       : KX_PD_CMD_WRITE_CACHE_OFF;
    }
    if ((flags & KX_DISK_FLAG_LOOKAHEAD_DEFAULT) == 0) {
        record->SubCodes[record->SubCodeCount++] = (flags & KX_DISK_FLAG_LOOKAHEAD) != 0
                                                       ? KX_PD_CMD_LOOK_AHEAD_ON
                                                       : KX_PD_CMD_LOOK_AHEAD_OFF;
    }
    record->SubCodes[record->SubCodeCount++] = (flags & KX_DISK_FLAG_PORT_OPTION) != 0
                                                   ? KX_PD_CMD_PORT_OPTION_ON
                                                   : KX_PD_CMD_PORT_OPTION_OFF;
    KX_BuildPdPacket(record->Packet, record->SubCodes[0], disk);
    record->SubCodeNext = 1;
    record->After = KX_FORWARD_AFTER_NEXT_SETTING;
    KX_ForwardStart(ioc, record);
}

void KX_ForwardBufferedCommand(KX_IOC* ioc)
{
    KX_FORWARD_RECORD* record = KX_ForwardBegin(ioc);
    if (record == nullptr) {
        return;
    }
    KX_MgmtCopyFromHost(ioc, 0, record->Packet, KX_FORWARD_COPY_BYTES);
    record->Flags = ioc->Flags;
    record->Lba = ioc->Lba;
    record->SectorCount = ioc->SectorCount;
    KX_ForwardStart(ioc, record);
}

// A pass-through request to the controller path. A write's data (at most one 16 KiB buffer of
// it) is the packet the controller layer receives; a read fetches what the controller layer
// keeps under the request's LBA (a channel id) into the request's buffers.
void KX_ForwardDataCommand(KX_IOC* ioc)
{
    const uint32_t bus = ioc->Route & KX_ROUTE_KIND_MASK;
    if (bus == 0 || bus > KX_OsServices->BusCount || bus > KX_OS_BUS_SLOTS) {
        ioc->Status = KX_STATUS_BAD_ROUTE;
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_FORWARD_RECORD* record = KX_ForwardBegin(ioc);
    if (record == nullptr) {
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        KX_FREE(record->Packet);
        record->Packet = nullptr;
    } else {
        KX_MgmtCopyFromHost(ioc, 0, record->Packet, KX_FORWARD_PACKET_BYTES);
    }
    record->Flags = ioc->Flags;
    record->Lba = ioc->Lba;
    record->SectorCount = ioc->SectorCount;
    KX_ForwardStart(ioc, record);
}
