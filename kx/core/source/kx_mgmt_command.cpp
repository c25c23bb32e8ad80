// Management commands that need disk or controller I/O or buffers of their own: a disk's
// reserved area read and written, the host data store returned, one raw ATA or NVMe command
// passed to a disk, drive data and controller firmware fetched from the controller layer, and
// the persistent logs cleared. Each runs on the command IOC and frees what it took on every
// path.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_format.h"
#include "kx_config_services.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_log.h"
#include "kx_task_services.h"

namespace {

void KX_MgmtResume(KX_IOC* command, uint32_t status)
{
    command->Status = status;
    command->Callback(command);
}

// Ends a step that had a record of its own: its buffer and the record freed, the caller's
// record, state and callback back in place, and the caller resumed with the status.
void KX_MgmtRecordEnd(KX_IOC* command, void* record, void* previous, uint8_t* buffer,
                      uint32_t status)
{
    if (buffer != nullptr) {
        KX_FREE(buffer);
    }
    command->pOperationRecord = previous;
    KX_FREE(record);
    command->State = command->ReturnState;
    command->Callback = command->pSavedCallback;
    KX_MgmtResume(command, status);
}

// Read codes that move data refuse a host transfer above 128 KiB.
bool KX_MgmtTransferTooLarge(const KX_IOC* command)
{
    return KX_MgmtTransferBytes(command) > KX_MGMT_DATA_TRANSFER_LIMIT;
}

// ---------------------------------------------------------------------------------------
// Reserved-area sectors of one disk, read to the host or written from the packet, through a
// core buffer of their own

struct KX_AREA_RECORD {
    void* PreviousRecord;
    uint8_t* Buffer;
    uint32_t Bytes;
    uint16_t Device;
    uint16_t Route;
    uint64_t Lba;
    uint32_t Sectors;
    uint32_t Flags;
    bool Read;
};

void KX_AreaEnd(KX_IOC* command, uint32_t status)
{
    KX_AREA_RECORD* record = static_cast<KX_AREA_RECORD*>(command->pOperationRecord);
    KX_MgmtRecordEnd(command, record, record->PreviousRecord, record->Buffer, status);
}

void KX_AreaWorkerDone(KX_IOC* worker)
{
    KX_IOC* command = worker->pParent;
    KX_AREA_RECORD* record = static_cast<KX_AREA_RECORD*>(command->pOperationRecord);
    uint32_t status = worker->Status;
    worker->pParent = nullptr;
    worker->Chunk.EntryCount = 0;
    KX_FreeIoc(worker);
    if (status == KX_STATUS_SUCCESS && record->Read &&
        KX_MgmtCopyToHost(command, 0, record->Buffer, record->Bytes) < record->Bytes) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_AreaEnd(command, status);
}

void KX_AreaGotWorker(KX_IOC* command)
{
    KX_AREA_RECORD* record = static_cast<KX_AREA_RECORD*>(command->pOperationRecord);
    KX_IOC* worker = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (worker == nullptr) {
        KX_AreaEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    worker->pParent = command;
    worker->Status = KX_STATUS_SUCCESS;
    worker->Device = record->Device;
    worker->Route = record->Route;
    worker->Lba = record->Lba;
    worker->SectorCount = record->Sectors;
    worker->Flags = record->Flags;
    worker->Flags3 = KX_IOC_FLAG3_CORE_MEMORY;
    worker->Chunk.EntryCount = 1;
    worker->Chunk.Kind = 0;
    worker->Chunk.MemoryId = KX_MEMORY_ID_CPU;
    worker->Chunk.pNext = nullptr;
    worker->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(record->Buffer);
    worker->Chunk.Entry[0].Length = record->Bytes;
    worker->pCurrentChunk = &worker->Chunk;
    worker->ChunkIndex = 0;
    worker->ChunkOffset = 0;
    worker->State = 0;
    worker->Callback = KX_AreaWorkerDone;
    KX_ReservedAreaIo(worker);
}

// The disk by id; a write only to a disk that carries this system's metadata (a member or an
// initialised disk), since on any other disk the sectors are the user's.
void KX_AreaStart(KX_IOC* command, uint64_t id, uint64_t lba, uint32_t sectors, bool read,
                  const uint8_t* data)
{
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(id);
    if (id == 0 || disk == nullptr) {
        KX_MgmtResume(command, KX_STATUS_NO_DEVICE);
        return;
    }
    if (!read && disk->Type != KX_PD_TYPE_INITIALIZE) {
        KX_MgmtResume(command, KX_STATUS_NOT_ALLOWED);
        return;
    }
    const uint32_t unit = disk->Is4K != 0 ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
    uint8_t* buffer = static_cast<uint8_t*>(KX_MALLOC(sectors * unit));
    if (buffer == nullptr) {
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    KX_AREA_RECORD* record = KX_PushOperationRecord<KX_AREA_RECORD>(command);
    if (record == nullptr) {
        KX_FREE(buffer);
        return;
    }
    record->Buffer = buffer;
    record->Bytes = sectors * unit;
    record->Device = disk->Id.DeviceHandle.Internal;
    record->Route = disk->Id.DeviceHandle.Route;
    record->Lba = lba;
    record->Sectors = sectors;
    record->Read = read;
    record->Flags = (read ? KX_IOC_FLAG_READ : KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_METADATA |
                    (disk->Is4K != 0 ? KX_IOC_FLAG_4K : 0);
    if (read) {
        std::memset(buffer, 0, record->Bytes);
    } else {
        std::memcpy(buffer, data, record->Bytes);
    }
    command->pSavedCallback = command->Callback;
    command->ReturnState = command->State;
    command->Callback = KX_AreaGotWorker;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// One raw command for one disk. The raw status travels in the reply; the request ends with 1.

struct KX_PASS_RECORD {
    void* PreviousRecord;
    KX_MGMT_PASS_THROUGH Command; // the private copy of the stored command
    uint8_t Result[KX_MGMT_RESULT_BYTES];
    uint8_t* Buffer;
    uint32_t Bytes;
    KX_IOC* Raw;
    bool Out;
};

void KX_PassWriteReply(KX_IOC* command, uint32_t status, uint32_t resultWord)
{
    KX_MGMT_PASS_THROUGH_REPLY reply{static_cast<int32_t>(status), resultWord};
    KX_MgmtCopyToHost(command, 0, &reply, sizeof(reply));
}

// The drive moves the data through the raw IOC's own data buffers, which the controllers can
// address (the record's buffer is core memory they cannot): copied between the two here.
uint32_t KX_PassBufferCount(const KX_PASS_RECORD* record)
{
    return (record->Bytes + KX_DATA_BUFFER_SIZE - 1) / KX_DATA_BUFFER_SIZE;
}

void KX_PassCopyBuffers(KX_PASS_RECORD* record, bool toDrive)
{
    KX_SG_CHUNK* chunk = &record->Raw->Chunk;
    uint32_t done = 0;
    for (uint32_t i = 0; i < KX_PassBufferCount(record) && done < record->Bytes; ++i) {
        const uint32_t left = record->Bytes - done;
        const uint32_t piece = left < chunk->Entry[i].Length ? left : chunk->Entry[i].Length;
        uint8_t* buffer =
            reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(chunk->Entry[i].Address));
        if (toDrive) {
            std::memcpy(buffer, record->Buffer + done, piece);
        } else {
            std::memcpy(record->Buffer + done, buffer, piece);
        }
        done += piece;
    }
}

void KX_PassEnd(KX_IOC* command)
{
    KX_PASS_RECORD* record = static_cast<KX_PASS_RECORD*>(command->pOperationRecord);
    if (record->Raw != nullptr) {
        if ((record->Raw->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
            KX_FreeIocBuffers(record->Raw);
        }
        record->Raw->pParent = nullptr;
        record->Raw->pRawCommand = nullptr;
        record->Raw->pRawResult = nullptr;
        record->Raw->Chunk.EntryCount = 0;
        KX_FreeIoc(record->Raw);
    }
    KX_MgmtRecordEnd(command, record, record->PreviousRecord, record->Buffer, KX_STATUS_SUCCESS);
}

// The raw command has ended: its status and result word at byte 0; its data (a read) at the
// host offset, exactly the data length; on failure, valid result bytes where they fit.
void KX_PassRawDone(KX_IOC* raw)
{
    KX_IOC* command = raw->pParent;
    KX_PASS_RECORD* record = static_cast<KX_PASS_RECORD*>(command->pOperationRecord);
    const uint32_t room = KX_MgmtChainBytes(command, KX_MgmtTransferBytes(command));
    KX_PassWriteReply(command, raw->Status, raw->RawResultWord);
    const uint32_t offset = record->Command.HostOffset;
    if (raw->Status == KX_STATUS_SUCCESS) {
        if (!record->Out) {
            KX_PassCopyBuffers(record, false);
            KX_MgmtCopyToHost(command, offset, record->Buffer, record->Command.DataLength);
        }
    } else if ((raw->Flags & KX_IOC_FLAG_SENSE_VALID) != 0) {
        const uint32_t at = record->Out ? sizeof(KX_MGMT_PASS_THROUGH_REPLY) : offset;
        if (at <= room && room - at >= KX_MGMT_RESULT_BYTES) {
            KX_MgmtCopyToHost(command, at, record->Result, KX_MGMT_RESULT_BYTES);
        }
    }
    KX_PassEnd(command);
}

void KX_PassGotBuffers(KX_IOC* raw)
{
    KX_IOC* command = raw->pParent;
    KX_PASS_RECORD* record = static_cast<KX_PASS_RECORD*>(command->pOperationRecord);
    if (raw->Status != KX_STATUS_SUCCESS) {
        raw->Flags3 &= ~KX_IOC_FLAG3_OWNS_BUFFERS;
        KX_PassWriteReply(command, raw->Status, 0);
        KX_PassEnd(command);
        return;
    }
    if (record->Out) {
        KX_PassCopyBuffers(record, true);
    }
    raw->Callback = KX_PassRawDone;
    KX_StartRawIo(raw);
}

void KX_PassGotIoc(KX_IOC* command)
{
    KX_PASS_RECORD* record = static_cast<KX_PASS_RECORD*>(command->pOperationRecord);
    KX_IOC* raw = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (raw == nullptr) {
        KX_PassWriteReply(command, KX_STATUS_NO_MEMORY, 0);
        KX_PassEnd(command);
        return;
    }
    record->Raw = raw;
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(record->Command.DeviceId);
    raw->pParent = command;
    raw->Status = KX_STATUS_SUCCESS;
    raw->Device = disk->Id.DeviceHandle.Internal;
    raw->Route = disk->Id.DeviceHandle.Route;
    raw->DeviceKey = disk->Id.DeviceHandle;
    raw->Flags = (record->Out ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ) | KX_IOC_FLAG_METADATA |
                 KX_IOC_FLAG_PASS_THROUGH;
    raw->Flags3 = 0;
    raw->SectorCount = record->Command.DataLength;
    raw->Lba = 0;
    raw->Timeout = record->Command.Timeout;
    raw->StartTick = 0;
    raw->pRawCommand = (disk->Features & KX_PD_FEATURE_NVME) != 0
                           ? static_cast<void*>(record->Command.NvmeCommand)
                           : static_cast<void*>(record->Command.AtaCommand);
    raw->RawCommandWord = record->Command.CommandWord;
    raw->RawOptionWord = record->Command.Option;
    raw->pRawResult = record->Result;
    raw->RawResultLength = KX_MGMT_RESULT_BYTES;
    raw->RawResultWord = 0;
    raw->Chunk.EntryCount = 0;
    raw->Chunk.Kind = 0;
    raw->Chunk.MemoryId = 0;
    raw->Chunk.pNext = nullptr;
    raw->pCurrentChunk = &raw->Chunk;
    raw->ChunkIndex = 0;
    raw->ChunkOffset = 0;
    if (record->Bytes == 0) {
        raw->Callback = KX_PassRawDone;
        KX_StartRawIo(raw);
        return;
    }
    const uint32_t buffers = KX_PassBufferCount(record);
    raw->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
    raw->Chunk.EntryCount = static_cast<uint8_t>(buffers);
    raw->Callback = KX_PassGotBuffers;
    KX_GetDataMemoryBlocking(raw, &raw->Chunk, buffers, 0, nullptr);
}

void KX_PassStart(KX_IOC* command, bool out)
{
    if (KX_MgmtTransferTooLarge(command)) {
        KX_MgmtResume(command, KX_STATUS_TRANSFER_TOO_LARGE);
        return;
    }
    const uint32_t room = KX_MgmtChainBytes(command, KX_MgmtTransferBytes(command));
    if (room < sizeof(KX_MGMT_PASS_THROUGH_REPLY)) {
        // Not even the reply header fits: the raw status could not reach the host.
        KX_MgmtResume(command, KX_STATUS_BUFFER_TOO_SMALL);
        return;
    }
    KX_PASS_RECORD* record = KX_PushOperationRecord<KX_PASS_RECORD>(command);
    if (record == nullptr) {
        return;
    }
    command->pSavedCallback = command->Callback;
    command->ReturnState = command->State;
    KX_MGMT_PACKET params = KX_MgmtStoredRead(command);
    KX_MgmtCopyPacket(&params, 0, &record->Command, sizeof(record->Command));
    record->Out = out;
    const KX_MGMT_PASS_THROUGH& c = record->Command;
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(c.DeviceId);
    uint32_t refusal = KX_STATUS_SUCCESS;
    if (c.DeviceId == 0 || disk == nullptr) {
        refusal = KX_STATUS_NO_DEVICE;
    } else if (c.DataLength > KX_MGMT_DATA_TRANSFER_LIMIT ||
               (c.DataLength != 0 && (c.HostOffset < sizeof(KX_MGMT_PASS_THROUGH_REPLY) ||
                                      c.HostOffset > room || c.DataLength > room - c.HostOffset))) {
        // The data must lie wholly inside the host buffer, past the reply header.
        refusal = KX_STATUS_INVALID_PARAMETER;
    }
    if (refusal == KX_STATUS_SUCCESS && c.DataLength != 0) {
        record->Bytes = (c.DataLength + 511) / 512 * 512;
        record->Buffer = static_cast<uint8_t*>(KX_MALLOC(record->Bytes));
        if (record->Buffer == nullptr) {
            record->Bytes = 0;
            refusal = KX_STATUS_NO_MEMORY;
        } else {
            std::memset(record->Buffer, 0, record->Bytes);
            if (out) {
                KX_MgmtCopyFromHost(command, c.HostOffset, record->Buffer, c.DataLength);
            }
        }
    }
    if (refusal != KX_STATUS_SUCCESS) {
        KX_PassWriteReply(command, refusal, 0);
        KX_PassEnd(command);
        return;
    }
    command->Callback = KX_PassGotIoc;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Data of the controller layer (drive data of the last drive command, controller firmware),
// fetched over its management channel on a worker into a core buffer, then to byte 0 of the
// host buffer

// The controller layer's read codes.
constexpr uint32_t KX_HW_READ_DRIVE_DATA = 4115;
constexpr uint32_t KX_DRIVE_DATA_BYTES = 0x4000;
// The drive data is read from the first bus, whose route word is its number.
constexpr uint16_t KX_DRIVE_DATA_ROUTE = 1;
constexpr uint32_t KX_SMARTLOG_LOCK_LINE = 14600;
constexpr uint32_t KX_SMARTLOG_UNLOCK_LINE = 14640;

struct KX_INFO_RECORD {
    void* PreviousRecord;
    uint8_t ReadCommand[KX_BUS_READ_COMMAND_BYTES];
    uint8_t* Buffer;
    uint32_t Bytes;
    uint16_t Route;
    bool Locked;
};

void KX_InfoEnd(KX_IOC* command, uint32_t status)
{
    KX_INFO_RECORD* record = static_cast<KX_INFO_RECORD*>(command->pOperationRecord);
    KX_MgmtRecordEnd(command, record, record->PreviousRecord, record->Buffer, status);
}

void KX_InfoDone(KX_IOC* worker)
{
    KX_IOC* command = worker->pParent;
    KX_INFO_RECORD* record = static_cast<KX_INFO_RECORD*>(command->pOperationRecord);
    uint32_t status = worker->Status;
    if (record->Locked) {
        KX_ReleaseConfigWriteLock(worker, KX_SMARTLOG_UNLOCK_LINE);
    }
    worker->pParent = nullptr;
    worker->pReadConfigStruct = nullptr;
    worker->Chunk.EntryCount = 0;
    worker->Chunk.Entry[0].Address = 0;
    KX_FreeIoc(worker);
    // The host gets the data up to its own transfer, never past it; a shorter one is told.
    if (status == KX_STATUS_SUCCESS &&
        KX_MgmtCopyToHost(command, 0, record->Buffer, record->Bytes) < record->Bytes) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_InfoEnd(command, status);
}

void KX_InfoSend(KX_IOC* worker)
{
    KX_IOC* command = worker->pParent;
    KX_INFO_RECORD* record = static_cast<KX_INFO_RECORD*>(command->pOperationRecord);
    const uint32_t unit = (command->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    worker->Status = KX_STATUS_SUCCESS;
    worker->Device = KX_CONFIG_UNIT_HANDLE;
    worker->Route = record->Route;
    worker->Flags = command->Flags & KX_IOC_FLAG_4K;
    worker->Flags3 = KX_IOC_FLAG3_CORE_MEMORY;
    worker->SectorCount = record->Bytes / unit;
    worker->pReadConfigStruct = record->ReadCommand;
    worker->Chunk.EntryCount = 1;
    worker->Chunk.Kind = 0;
    worker->Chunk.MemoryId = KX_MEMORY_ID_CPU;
    worker->Chunk.pNext = nullptr;
    worker->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(record->Buffer);
    worker->Chunk.Entry[0].Length = record->Bytes;
    worker->pCurrentChunk = &worker->Chunk;
    worker->ChunkIndex = 0;
    worker->ChunkOffset = 0;
    worker->State = 0;
    worker->Callback = KX_InfoDone;
    KX_ReadDeviceInfo(worker);
}

void KX_InfoGotWorker(KX_IOC* command)
{
    KX_INFO_RECORD* record = static_cast<KX_INFO_RECORD*>(command->pOperationRecord);
    KX_IOC* worker = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (worker == nullptr) {
        KX_InfoEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    worker->pParent = command;
    if (!record->Locked) {
        KX_InfoSend(worker);
        return;
    }
    // The drive data belongs to the last drive command: no configuration change, rescan or
    // other fetch may run a drive command between the two exchanges.
    worker->Callback = KX_InfoSend;
    worker->LockLine = KX_SMARTLOG_LOCK_LINE;
    KX_GetConfigWriteLock(worker, 1);
}

// Starts the fetch of bytes (a whole number of the command's units, at most the data
// transfer limit) with the read command given.
void KX_InfoStart(KX_IOC* command, const uint8_t* readCommand, uint32_t readBytes, uint16_t route,
                  uint32_t bytes, bool locked)
{
    KX_INFO_RECORD* record = KX_PushOperationRecord<KX_INFO_RECORD>(command);
    if (record == nullptr) {
        return;
    }
    command->pSavedCallback = command->Callback;
    command->ReturnState = command->State;
    std::memcpy(record->ReadCommand, readCommand,
                readBytes < sizeof(record->ReadCommand) ? readBytes : sizeof(record->ReadCommand));
    record->Route = route;
    record->Locked = locked;
    record->Bytes = bytes;
    record->Buffer = static_cast<uint8_t*>(KX_MALLOC(bytes));
    if (record->Buffer == nullptr) {
        KX_InfoEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    std::memset(record->Buffer, 0, bytes);
    command->Callback = KX_InfoGotWorker;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// The persistent logs cleared on a worker of its own, under the configuration write lock and
// with every device drained and flushed: no write is then in flight with an I/O-log entry and
// no task is between its region and its log.

constexpr uint32_t KX_RESET_LOGS_STATE_LOCKED = 1;
constexpr uint32_t KX_RESET_LOGS_STATE_DRAINED = 2;
constexpr uint32_t KX_RESET_LOGS_STATE_FLUSHED = 3;

void KX_ResetLogsEnd(KX_IOC* worker, uint32_t status)
{
    KX_IOC* command = worker->pParent;
    KX_ReleaseAllDrainQueue();
    KX_ReleaseConfigWriteLock(worker, __LINE__);
    worker->pParent = nullptr;
    KX_FreeIoc(worker);
    command->State = command->ReturnState;
    command->Callback = command->pSavedCallback;
    KX_MgmtResume(command, status);
}

void KX_ResetLogsStage(KX_IOC* worker)
{
    switch (worker->State) {
    case KX_RESET_LOGS_STATE_LOCKED:
        worker->State = KX_RESET_LOGS_STATE_DRAINED;
        worker->Callback = KX_ResetLogsStage;
        KX_DrainAllLogicalDevice(worker);
        return;
    case KX_RESET_LOGS_STATE_DRAINED:
        if (worker->Status != KX_STATUS_SUCCESS) {
            // Writes may still be in flight: their entries stay.
            KX_ResetLogsEnd(worker, worker->Status);
            return;
        }
        worker->State = KX_RESET_LOGS_STATE_FLUSHED;
        worker->Callback = KX_ResetLogsStage;
        KX_FlushCacheAllLogicalDevice(worker);
        return;
    case KX_RESET_LOGS_STATE_FLUSHED:
        if (worker->Status != KX_STATUS_SUCCESS) {
            // Dirty cache lines still count on their entries.
            KX_ResetLogsEnd(worker, worker->Status);
            return;
        }
        KX_ResetPersistentLogs();
        KX_ResetLogsEnd(worker, KX_STATUS_SUCCESS);
        return;
    default:
        KX_ResetLogsEnd(worker, KX_STATUS_ERROR);
        return;
    }
}

void KX_ResetLogsGotWorker(KX_IOC* command)
{
    KX_IOC* worker = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (worker == nullptr) {
        command->State = command->ReturnState;
        command->Callback = command->pSavedCallback;
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    worker->pParent = command;
    // The worker's own lock, never the sender's: the logs change under nobody else's.
    worker->Flags3 = 0;
    worker->Status = KX_STATUS_SUCCESS;
    worker->State = KX_RESET_LOGS_STATE_LOCKED;
    worker->Callback = KX_ResetLogsStage;
    KX_GetConfigWriteLock(worker, 1);
}

} // namespace

// Read 0x1014: the 16 KiB of drive data the controller layer kept from its last drive command.
void KX_CmdGetSmartLogData(KX_IOC* command)
{
    KX_Trace("KX_CoreConfigIo:\tEnter KX_CMD_GET_SMARTLOG_DATA\n");
    uint8_t readCommand[sizeof(uint32_t)];
    KX_StoreLe32(readCommand, KX_HW_READ_DRIVE_DATA);
    KX_InfoStart(command, readCommand, sizeof(readCommand), KX_DRIVE_DATA_ROUTE,
                 KX_DRIVE_DATA_BYTES, true);
}

// Read 0x1015: the read command goes to the controller of the id as it came, and its answer
// fills the host's transfer.
void KX_CmdReadControllerFirmware(KX_IOC* command)
{
    if (KX_MgmtTransferTooLarge(command)) {
        KX_MgmtResume(command, KX_STATUS_TRANSFER_TOO_LARGE);
        return;
    }
    const KX_MGMT_PACKET params = KX_MgmtStoredRead(command);
    uint64_t id = 0;
    KX_MgmtRead64(&params, 4, &id);
    const uint32_t count = KX_ControllerRecordCount < KX_CONFIG_MAX_CONTROLLER_RECORDS
                               ? KX_ControllerRecordCount
                               : KX_CONFIG_MAX_CONTROLLER_RECORDS;
    const KX_CONFIG_CONTROLLER_RECORD* controller = nullptr;
    for (uint32_t i = 0; i < count && controller == nullptr; ++i) {
        if (KX_ControllerRecords[i].ControllerId == id) {
            controller = &KX_ControllerRecords[i];
        }
    }
    if (controller == nullptr) {
        KX_MgmtResume(command, KX_STATUS_CONTROLLER_NOT_FOUND);
        return;
    }
    const uint32_t unit = (command->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    const uint32_t bytes = KX_MgmtChainBytes(command, KX_MgmtTransferBytes(command)) / unit * unit;
    if (bytes == 0) {
        KX_MgmtResume(command, KX_STATUS_BUFFER_TOO_SMALL);
        return;
    }
    KX_InfoStart(command, params.pBytes, params.Length, controller->Route, bytes, false);
}

void KX_CmdPassThroughIn(KX_IOC* command)
{
    KX_PassStart(command, false);
}

void KX_CmdPassThroughOut(KX_IOC* command)
{
    KX_PassStart(command, true);
}

// Read 0x1019: the sectors go to byte 0 of the host buffer; a count the host's transfer cannot
// hold is refused before any I/O.
void KX_CmdReadReservedArea(KX_IOC* command)
{
    if (KX_MgmtTransferTooLarge(command)) {
        KX_MgmtResume(command, KX_STATUS_TRANSFER_TOO_LARGE);
        return;
    }
    KX_MGMT_PACKET params = KX_MgmtStoredRead(command);
    uint64_t id = 0;
    uint64_t lba = 0;
    uint32_t sectors = 0;
    KX_MgmtRead64(&params, offsetof(KX_MGMT_READ_RESERVED_AREA, DeviceId), &id);
    KX_MgmtRead64(&params, offsetof(KX_MGMT_READ_RESERVED_AREA, StartSector), &lba);
    KX_MgmtRead32(&params, offsetof(KX_MGMT_READ_RESERVED_AREA, SectorCount), &sectors);
    const uint32_t unit = (command->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    const uint32_t room = KX_MgmtChainBytes(command, KX_MgmtTransferBytes(command)) / unit;
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(id);
    const uint32_t diskUnit =
        disk != nullptr && disk->Is4K != 0 ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
    if (sectors == 0 ||
        static_cast<uint64_t>(sectors) * diskUnit > static_cast<uint64_t>(room) * unit) {
        KX_MgmtResume(command, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    KX_AreaStart(command, id, lba, sectors, true, nullptr);
}

// Write command 44: the sector data must lie wholly inside the packet as received.
void KX_CmdWriteReservedArea(KX_IOC* command)
{
    KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    uint64_t id = 0;
    uint64_t lba = 0;
    uint32_t sectors = 0;
    uint32_t offset = 0;
    if (!KX_MgmtRead64(&packet, offsetof(KX_MGMT_WRITE_RESERVED_AREA, DeviceId), &id) ||
        !KX_MgmtRead64(&packet, offsetof(KX_MGMT_WRITE_RESERVED_AREA, StartSector), &lba) ||
        !KX_MgmtRead32(&packet, offsetof(KX_MGMT_WRITE_RESERVED_AREA, SectorCount), &sectors) ||
        !KX_MgmtRead32(&packet, offsetof(KX_MGMT_WRITE_RESERVED_AREA, DataOffset), &offset)) {
        KX_MgmtResume(command, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(id);
    const uint64_t unit =
        disk != nullptr && disk->Is4K != 0 ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
    const uint64_t bytes = sectors * unit;
    if (sectors == 0 || offset < sizeof(KX_MGMT_WRITE_RESERVED_AREA) || offset > packet.Length ||
        bytes > packet.Length - offset) {
        KX_MgmtResume(command, disk == nullptr ? KX_STATUS_NO_DEVICE : KX_STATUS_INVALID_PARAMETER);
        return;
    }
    KX_AreaStart(command, id, lba, sectors, false, packet.pBytes + offset);
}

// Read 0x1018: the store goes to byte 0 of the host buffer in whole 512-byte units, zero past
// it. A host buffer too short for the store gets 26 and the store is kept, so nothing the host
// stored is lost to a short read.
void KX_CmdFetchHostData(KX_IOC* command)
{
    if (KX_MgmtTransferTooLarge(command)) {
        KX_MgmtResume(command, KX_STATUS_TRANSFER_TOO_LARGE);
        return;
    }
    if (KX_HostDataStore == nullptr) {
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    const uint32_t bytes = KX_HostDataStoreBytes;
    const uint32_t room = KX_MgmtChainBytes(command, KX_MgmtTransferBytes(command));
    if (room < bytes) {
        KX_MgmtResume(command, KX_STATUS_BUFFER_TOO_SMALL);
        return;
    }
    KX_MgmtCopyToHost(command, 0, KX_HostDataStore, bytes);
    const uint32_t tail =
        (KX_CONFIG_REPLY_UNIT - bytes % KX_CONFIG_REPLY_UNIT) % KX_CONFIG_REPLY_UNIT;
    if (tail != 0) {
        uint8_t zero[KX_CONFIG_REPLY_UNIT] = {};
        KX_MgmtCopyToHost(command, bytes, zero, tail);
    }
    KX_FREE(KX_HostDataStore);
    KX_HostDataStore = nullptr;
    KX_HostDataStoreBytes = 0;
    KX_MgmtResume(command, KX_STATUS_SUCCESS);
}

// Write 18: the I/O log, the task logs and the third region's entries all free again.
void KX_CmdResetLogs(KX_IOC* command)
{
    command->pSavedCallback = command->Callback;
    command->ReturnState = command->State;
    command->Callback = KX_ResetLogsGotWorker;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}
