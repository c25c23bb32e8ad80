// Management reads of the configuration and the commits the management channel asks for: the
// current configuration as one full packet, the packet of an older generation from a disk's
// ring, the disk change records, the size queries of creation and transforms, a commit now,
// and making an older generation current again.
#include <cstring>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_logical_device.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

void KX_MgmtResume(KX_IOC* command, uint32_t status)
{
    command->Status = status;
    command->Callback(command);
}

// ---------------------------------------------------------------------------------------
// Write command 15: commit now, under the configuration write lock, on a child

void KX_ConfigUpdateCommandLocked(KX_IOC* command);
void KX_ConfigUpdateCommandDone(KX_IOC* child);

void KX_ConfigUpdateCommandChild(KX_IOC* command)
{
    KX_IOC* child = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (child == nullptr) {
        command->State = command->ReturnState;
        command->Callback = command->pSavedCallback;
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    command->pChildArray = nullptr;
    command->Children[0] = child;
    command->Callback = KX_ConfigUpdateCommandLocked;
    command->LockLine = 14180;
    KX_GetConfigWriteLock(command, 1);
}

void KX_ConfigUpdateCommandLocked(KX_IOC* command)
{
    KX_IOC* child = command->Children[0];
    KX_ConfigUpdatePending = 0;
    child->pParent = command;
    child->Flags = 0;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_ConfigUpdateCommandDone;
    KX_UpdateConfig(child);
}

void KX_ConfigUpdateCommandDone(KX_IOC* child)
{
    KX_IOC* command = child->pParent;
    uint32_t status = child->Status;
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    child->pParent = nullptr;
    KX_FreeIoc(child);
    command->Children[0] = nullptr;
    KX_ReleaseConfigWriteLock(command, 14233);
    command->State = command->ReturnState;
    command->Callback = command->pSavedCallback;
    KX_MgmtResume(command, status);
}

// ---------------------------------------------------------------------------------------
// Reads 0x100C and 0x100D: the size a transform or a creation would give, answered by the
// transform start or the creation machine run in query mode on a child

constexpr uint32_t KX_CONFIG_READ_STATE_QUERIED = 255;
// The reply: the status word, then from byte 32 the request as a command packet carries it
// (the read code's parameters), so that the query machines read it where they read a write
// command's; the answer is written over its start.
constexpr uint32_t KX_CONFIG_READ_REPLY_BYTES = 1024;
constexpr uint32_t KX_CONFIG_READ_REQUEST_AT = 32;
// Bytes of the request carried past the read code: the fixed part and the members.
constexpr uint32_t KX_QUERY_TRANSFORM_FIXED_BYTES = 140;
constexpr uint32_t KX_QUERY_CREATE_FIXED_BYTES = 168;
// The query marks, at their offsets in the stored read command.
constexpr uint32_t KX_QUERY_TRANSFORM_FLAGS_OFFSET = 32;
constexpr uint32_t KX_QUERY_CREATE_FLAGS_OFFSET = 20;
constexpr uint32_t KX_TRANSFORM_FLAG_QUERY = 0x100000;

struct KX_CONFIG_READ_RECORD {
    void* PreviousRecord;
    uint8_t* Request; // private copy of the stored read command
    uint32_t RequestBytes;
    uint8_t* Reply;
    uint32_t ReplyBytes;
    uint32_t Code;
};

void KX_ConfigReadEnd(KX_IOC* command, uint32_t status)
{
    KX_CONFIG_READ_RECORD* record = static_cast<KX_CONFIG_READ_RECORD*>(command->pOperationRecord);
    if (record->Request != nullptr) {
        KX_FREE(record->Request);
    }
    if (record->Reply != nullptr) {
        KX_FREE(record->Reply);
    }
    command->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    command->State = command->ReturnState;
    command->Callback = command->pSavedCallback;
    KX_MgmtResume(command, status);
}

void KX_ConfigReadQueried(KX_IOC* child)
{
    KX_IOC* command = child->pParent;
    KX_CONFIG_READ_RECORD* record = static_cast<KX_CONFIG_READ_RECORD*>(command->pOperationRecord);
    uint32_t status = child->Status;
    child->pParent = nullptr;
    child->pRawResult = nullptr;
    child->RawResultLength = 0;
    child->Chunk.EntryCount = 0;
    child->Chunk.Entry[0].Address = 0;
    KX_FreeIoc(child);
    // The answer goes out whatever the query said, so that the host sees what it was asked;
    // a transfer too short for the whole reply gets its first part and 26.
    if (KX_MgmtCopyToHost(command, 0, record->Reply, record->ReplyBytes) < record->ReplyBytes &&
        status == KX_STATUS_SUCCESS) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_ConfigReadEnd(command, status);
}

void KX_ConfigReadGotChild(KX_IOC* command)
{
    KX_CONFIG_READ_RECORD* record = static_cast<KX_CONFIG_READ_RECORD*>(command->pOperationRecord);
    KX_IOC* child = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (child == nullptr) {
        KX_ConfigReadEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    const bool create = record->Code == KX_CMD_QUERY_CREATE_SIZE;
    child->pParent = command;
    child->Status = KX_STATUS_SUCCESS;
    child->Flags = command->Flags & KX_IOC_FLAG_4K;
    child->Flags3 = KX_IOC_FLAG3_CORE_MEMORY;
    child->Device = 0;
    child->Route = 0;
    child->DeviceKey = {0, 0};
    child->pReadConfigStruct = nullptr;
    child->Chunk.EntryCount = 1;
    child->Chunk.Kind = 0;
    child->Chunk.MemoryId = KX_MEMORY_ID_CPU;
    child->Chunk.pNext = nullptr;
    // The creation machine reads the read command itself and answers into the reply; the
    // transform start reads its request from the reply, where a command packet carries it.
    child->Chunk.Entry[0].Address =
        reinterpret_cast<uintptr_t>(create ? record->Request : record->Reply);
    child->Chunk.Entry[0].Length = create ? record->RequestBytes : record->ReplyBytes;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->pRawResult = record->Reply;
    child->RawResultLength = record->ReplyBytes;
    child->State = KX_CONFIG_READ_STATE_QUERIED;
    child->Callback = KX_ConfigReadQueried;
    if (create) {
        KX_CreateDevice(child);
    } else {
        KX_TransformDevice(child);
    }
}

// ---------------------------------------------------------------------------------------
// Read 0x1000 of an older generation: the packet of that generation from the ring of the disk
// the configuration was first taken from

constexpr uint32_t KX_PREVIOUS_STATE_RING_READ = 211;
constexpr uint32_t KX_PREVIOUS_RING_BYTES = KX_RING_SECTORS_512 * KX_SECTOR_BYTES_512;
// The ring is read in pieces one core-memory transfer carries.
constexpr uint32_t KX_PREVIOUS_PIECE_BYTES = 0x20000;
constexpr uint32_t KX_PREVIOUS_PIECES = KX_PREVIOUS_RING_BYTES / KX_PREVIOUS_PIECE_BYTES;

struct KX_PREVIOUS_CONFIG_RECORD {
    void* PreviousRecord;
    uint64_t Generation;
    KX_CORE_DEVICE_ID Source;
    const KX_CORE_PHYSICAL_DEVICE* Disk;
    uint8_t* Ring;
    uint32_t Piece;
    uint32_t ReadFailed;
    KX_IOC* Child;
};

void KX_ReadPreviousConfigEnd(KX_IOC* command, uint32_t status)
{
    KX_PREVIOUS_CONFIG_RECORD* record =
        static_cast<KX_PREVIOUS_CONFIG_RECORD*>(command->pOperationRecord);
    if (record->Child != nullptr) {
        record->Child->pParent = nullptr;
        record->Child->Chunk.EntryCount = 0;
        record->Child->Chunk.Entry[0].Address = 0;
        KX_FreeIoc(record->Child);
    }
    if (record->Ring != nullptr) {
        KX_FREE(record->Ring);
    }
    command->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    command->State = command->ReturnState;
    command->Callback = command->pSavedCallback;
    KX_MgmtResume(command, status);
}

// The walk back from the source disk's newest packet. Every offset and size comes from the
// disk: the walk stays inside the ring, and the packet sent must lie wholly inside it.
void KX_ReadPreviousConfigWalk(KX_IOC* command)
{
    KX_PREVIOUS_CONFIG_RECORD* record =
        static_cast<KX_PREVIOUS_CONFIG_RECORD*>(command->pOperationRecord);
    if (record->ReadFailed != 0) {
        KX_ReadPreviousConfigEnd(command, KX_STATUS_IO_ERROR);
        return;
    }
    const KX_CORE_PHYSICAL_DEVICE* newest = KX_FindPhysicalDeviceById(record->Source.DeviceID);
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(record->Disk->Is4K);
    const uint32_t limit =
        record->Disk->Is4K != 0 ? KX_CONFIG_HISTORY_MAX_4K : KX_CONFIG_HISTORY_MAX_512;
    const uint64_t distance = KX_ConfigGeneration - record->Generation + 1;
    const uint32_t most = distance < limit ? static_cast<uint32_t>(distance) : limit;
    KX_CONFIG_HISTORY_ENTRY* history = static_cast<KX_CONFIG_HISTORY_ENTRY*>(
        KX_MALLOC(static_cast<uint32_t>(sizeof(KX_CONFIG_HISTORY_ENTRY)) * most));
    if (history == nullptr) {
        KX_ReadPreviousConfigEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    const KX_RING_IMAGE ring = {record->Ring, record->Disk->Is4K};
    const uint32_t count =
        newest != nullptr
            ? KX_ReadConfigHistory(&ring, newest->PreviousConfigPacketOffset, history, most)
            : 0;
    uint32_t status = KX_STATUS_NOT_FOUND;
    for (uint32_t i = 0; i < count; ++i) {
        if (history[i].Generation != record->Generation) {
            continue;
        }
        const uint64_t at = static_cast<uint64_t>(history[i].Sector) * layout.SectorBytes;
        const uint64_t size = history[i].Size;
        if (size < sizeof(KX_CONFIG_PACKET) ||
            at + size > layout.RingSectors * layout.SectorBytes) {
            status = KX_STATUS_INVALID_PARAMETER;
            break;
        }
        const uint32_t bytes = static_cast<uint32_t>(size);
        status = KX_MgmtCopyToHost(command, 0, record->Ring + at, bytes) < bytes
                     ? KX_STATUS_BUFFER_TOO_SMALL
                     : KX_STATUS_SUCCESS;
        break;
    }
    KX_FREE(history);
    KX_ReadPreviousConfigEnd(command, status);
}

void KX_ReadPreviousConfigReadPiece(KX_IOC* command)
{
    KX_PREVIOUS_CONFIG_RECORD* record =
        static_cast<KX_PREVIOUS_CONFIG_RECORD*>(command->pOperationRecord);
    if (record->Piece != 0 && record->Child->Status != KX_STATUS_SUCCESS) {
        record->ReadFailed = 1;
    }
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(record->Disk->Is4K);
    if (record->ReadFailed != 0 || record->Piece >= KX_PREVIOUS_PIECES) {
        KX_ReadPreviousConfigWalk(command);
        return;
    }
    const uint32_t sectors = KX_PREVIOUS_PIECE_BYTES / layout.SectorBytes;
    const uint32_t piece = record->Piece++;
    command->State = KX_PREVIOUS_STATE_RING_READ;
    command->Callback = KX_ReadPreviousConfigReadPiece;
    KX_FanOutBegin(command);
    KX_StartDiskTransfer(
        command, record->Child, record->Disk, record->Ring + piece * KX_PREVIOUS_PIECE_BYTES,
        layout.RingStart + piece * sectors, sectors, KX_IOC_FLAG_METADATA | KX_IOC_FLAG_READ);
    KX_FanOutEnd(command, 1);
}

void KX_ReadPreviousConfigGotChild(KX_IOC* command)
{
    KX_PREVIOUS_CONFIG_RECORD* record =
        static_cast<KX_PREVIOUS_CONFIG_RECORD*>(command->pOperationRecord);
    record->Child = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (record->Child == nullptr) {
        KX_ReadPreviousConfigEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    KX_ReadPreviousConfigReadPiece(command);
}

} // namespace

void KX_ConfigUpdateCommand(KX_IOC* command)
{
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    command->Callback = KX_ConfigUpdateCommandChild;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

namespace {

// Read 0x1000 of the current generation: the whole configuration as one full packet. The host
// gets as much of it as its transfer holds; a shorter transfer ends with 26.
void KX_GetConfigInfoBuild(KX_IOC* command)
{
    uint32_t size = KX_ConfigSize(0, (command->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0);
    if (size > KX_CONFIG_REPLY_MAX_BUFFERS * KX_DATA_BUFFER_SIZE) {
        KX_Trace("KX_GetConfigInfo: IoSize too large, not supported yet!\n");
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    uint8_t* packet = static_cast<uint8_t*>(KX_MALLOC(size));
    if (packet == nullptr) {
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    std::memset(packet, 0, size);
    uint32_t status = KX_STATUS_SUCCESS;
    if (KX_BuildConfigPacket(packet, size, 0, KX_BUILD_PACKET_HEADER) == 0) {
        status = KX_STATUS_ERROR;
    } else if (KX_MgmtCopyToHost(command, 0, packet, size) < size) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_FREE(packet);
    KX_MgmtResume(command, status);
}

// The drives' state is asked afresh; a refresh that could not be made leaves the reply with
// the state of the last one, which is no reason to fail the read.
void KX_GetConfigInfoRefreshed(KX_IOC* child)
{
    KX_IOC* command = child->pParent;
    child->pParent = nullptr;
    KX_FreeIoc(child);
    KX_GetConfigInfoBuild(command);
}

void KX_GetConfigInfoChild(KX_IOC* command)
{
    KX_IOC* child = command->pChildSlot;
    command->pChildSlot = nullptr;
    command->State = command->ReturnState;
    command->Callback = command->pSavedCallback;
    if (child == nullptr) {
        KX_GetConfigInfoBuild(command);
        return;
    }
    child->pParent = command;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_GetConfigInfoRefreshed;
    KX_UpdatePhysicalDeviceState(child);
}

} // namespace

void KX_GetConfigInfo(KX_IOC* command)
{
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    command->Callback = KX_GetConfigInfoChild;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

// Read 0x100B: the disks that vanished, appeared or moved, in whole sectors of the request's
// unit. The host gets as much as its transfer holds; a shorter one ends with 26.
void KX_GetConfigChange(KX_IOC* command)
{
    const uint32_t unit = (command->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    const uint64_t records = KX_CountPhysicalDeviceChanges();
    const uint64_t bytes = sizeof(KX_CHANGE_LIST) + records * sizeof(KX_CHANGE_LIST_RECORD);
    const uint64_t size = (bytes + unit - 1) / unit * unit;
    if (size > KX_CONFIG_REPLY_MAX_BUFFERS * KX_DATA_BUFFER_SIZE) {
        KX_Trace("KX_GetConfigChange: IoSize too large, not supported yet!\n");
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    KX_CHANGE_LIST* list = static_cast<KX_CHANGE_LIST*>(KX_MALLOC(static_cast<uint32_t>(size)));
    if (list == nullptr) {
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    uint32_t status = KX_STATUS_SUCCESS;
    if (KX_BuildChangePhysicalDeviceList(list, static_cast<uint32_t>(size)) == 0) {
        status = KX_STATUS_ERROR;
    } else if (KX_MgmtCopyToHost(command, 0, list, static_cast<uint32_t>(size)) < size) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_FREE(list);
    KX_MgmtResume(command, status);
}

// Write command 36 would make the packet of an older generation current on the disks while the
// arrays in memory stay as they are, so that memory and disks disagree until the next start;
// it is refused.
void KX_ConfigUpdatePreviousCommand(KX_IOC* command)
{
    KX_MgmtResume(command, KX_STATUS_NOT_ALLOWED);
}

// Reads 0x100C and 0x100D. The stored command's member count was checked against what the
// host sent when it was registered, so the copy never reaches past it.
void KX_ConfigRead(KX_IOC* command)
{
    const KX_MGMT_PACKET params = KX_MgmtStoredRead(command);
    uint32_t code = 0;
    KX_MgmtRead32(&params, 0, &code);
    const bool create = code == KX_CMD_QUERY_CREATE_SIZE;
    uint32_t members = 0;
    if ((code != KX_CMD_QUERY_CREATE_SIZE && code != KX_CMD_QUERY_TRANSFORM_SIZE) ||
        !KX_MgmtRead32(&params,
                       create ? KX_QUERY_CREATE_COUNT_OFFSET : KX_QUERY_TRANSFORM_COUNT_OFFSET,
                       &members) ||
        members > KX_CONFIG_PACKET_SIZE / KX_READ_COMMAND_MEMBER_SIZE) {
        KX_MgmtResume(command, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    const uint32_t replyBytes = KX_CONFIG_READ_REPLY_BYTES + members * KX_READ_COMMAND_MEMBER_SIZE;
    if (replyBytes > KX_CONFIG_REPLY_MAX_BUFFERS * KX_DATA_BUFFER_SIZE) {
        KX_Trace("KX_ConfigRead: IoSize too large, not supported yet!\n");
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    KX_CONFIG_READ_RECORD* record = KX_PushOperationRecord<KX_CONFIG_READ_RECORD>(command);
    if (record == nullptr) {
        return;
    }
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    record->Code = code;
    record->RequestBytes = params.Length;
    record->ReplyBytes = replyBytes;
    record->Request = static_cast<uint8_t*>(KX_MALLOC(record->RequestBytes));
    record->Reply = static_cast<uint8_t*>(KX_MALLOC(record->ReplyBytes));
    if (record->Request == nullptr || record->Reply == nullptr) {
        KX_ConfigReadEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    KX_MgmtCopyPacket(&params, 0, record->Request, record->RequestBytes);
    const uint32_t flagsAt =
        create ? KX_QUERY_CREATE_FLAGS_OFFSET : KX_QUERY_TRANSFORM_FLAGS_OFFSET;
    KX_StoreLe32(record->Request + flagsAt,
                 KX_LoadLe32(record->Request + flagsAt) |
                     (create ? KX_CREATE_FLAG_QUERY : KX_TRANSFORM_FLAG_QUERY));
    std::memset(record->Reply, 0, record->ReplyBytes);
    KX_StoreLe32(record->Reply, 1);
    uint32_t carried = (create ? KX_QUERY_CREATE_FIXED_BYTES : KX_QUERY_TRANSFORM_FIXED_BYTES) +
                       members * KX_READ_COMMAND_MEMBER_SIZE;
    if (carried > record->RequestBytes - KX_READ_CODE_PARAMETERS) {
        carried = record->RequestBytes - KX_READ_CODE_PARAMETERS;
    }
    std::memcpy(record->Reply + KX_CONFIG_READ_REQUEST_AT,
                record->Request + KX_READ_CODE_PARAMETERS, carried);
    command->Callback = KX_ConfigReadGotChild;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

// Read 0x1000 with a generation below the current one. A generation no longer in the ring
// answers 24 with the host buffer untouched, so an old packet is never mistaken for one
// that was found.
void KX_ReadPreviousConfigCommand(KX_IOC* command)
{
    const KX_MGMT_PACKET params = KX_MgmtStoredRead(command);
    uint32_t generation = 0;
    KX_MgmtRead32(&params, 4, &generation);
    if (generation == 0) {
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    const KX_CORE_DEVICE_ID source =
        KX_FirstConfigSource.DeviceID != 0 ? KX_FirstConfigSource : KX_NullDeviceRef;
    const KX_CORE_PHYSICAL_DEVICE* disk =
        KX_FindPhysicalDeviceByHandle(source.DeviceHandle.Internal, source.DeviceHandle.Route);
    if (source.DeviceID == 0 || disk == nullptr || generation >= KX_ConfigGeneration) {
        KX_MgmtResume(command, KX_STATUS_NOT_FOUND);
        return;
    }
    KX_PREVIOUS_CONFIG_RECORD* record = KX_PushOperationRecord<KX_PREVIOUS_CONFIG_RECORD>(command);
    if (record == nullptr) {
        return;
    }
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    record->Generation = generation;
    record->Source = source;
    record->Disk = disk;
    record->Ring = static_cast<uint8_t*>(KX_MALLOC(KX_PREVIOUS_RING_BYTES));
    if (record->Ring == nullptr) {
        KX_ReadPreviousConfigEnd(command, KX_STATUS_NO_MEMORY);
        return;
    }
    std::memset(record->Ring, 0, KX_PREVIOUS_RING_BYTES);
    command->Callback = KX_ReadPreviousConfigGotChild;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}
