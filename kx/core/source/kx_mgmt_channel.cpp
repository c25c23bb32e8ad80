// The management channel: command packets written to the configuration unit and replies read
// from it. A write runs one write command; a read of LBA 0 hands out a channel id, and a read of
// a registered channel id runs its stored read command once. Failures land in a status ring
// keyed by generation.
//
// Every packet is kept with the number of bytes really received, and every parameter is read
// through a bound check against that number: a packet's tail is never stale memory, and a short
// packet answers KX_STATUS_INVALID_PARAMETER instead of reading what was not sent.
#include <cstring>

#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_hw_services.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

KX_CONFIG_CHANNEL_TABLE KX_ConfigChannelTable;
KX_CONFIG_STATUS_RING KX_ConfigStatusRing;
uint64_t KX_LastCommandGeneration;
void* KX_HostDataStore;
uint32_t KX_HostDataStoreBytes;

void KX_MgmtChannelInit(void)
{
    KX_ConfigChannelTable = KX_CONFIG_CHANNEL_TABLE{};
    KX_ConfigChannelTable.Capacity = KX_CONFIG_CHANNEL_CAPACITY;
    KX_ConfigChannelTable.Sequence = 1;
    KX_ConfigStatusRing = KX_CONFIG_STATUS_RING{};
    KX_LastCommandGeneration = 0;
    KX_HostDataStore = nullptr;
    KX_HostDataStoreBytes = 0;
}

void KX_MgmtChannelRelease(void)
{
    for (KX_CONFIG_CHANNEL_ENTRY& entry : KX_ConfigChannelTable.Entries) {
        if (entry.pCommand != nullptr) {
            KX_FREE(entry.pCommand);
        }
        entry = KX_CONFIG_CHANNEL_ENTRY{};
    }
    if (KX_HostDataStore != nullptr) {
        KX_FREE(KX_HostDataStore);
    }
    KX_HostDataStore = nullptr;
    KX_HostDataStoreBytes = 0;
}

// ---------------------------------------------------------------------------------------
// Bounded access to a received packet

bool KX_MgmtRead32(const KX_MGMT_PACKET* packet, uint32_t offset, uint32_t* value)
{
    if (offset > packet->Length || packet->Length - offset < 4) {
        return false;
    }
    std::memcpy(value, packet->pBytes + offset, 4);
    return true;
}

bool KX_MgmtRead64(const KX_MGMT_PACKET* packet, uint32_t offset, uint64_t* value)
{
    if (offset > packet->Length || packet->Length - offset < 8) {
        return false;
    }
    std::memcpy(value, packet->pBytes + offset, 8);
    return true;
}

bool KX_MgmtRead16(const KX_MGMT_PACKET* packet, uint32_t offset, uint16_t* value)
{
    if (offset > packet->Length || packet->Length - offset < 2) {
        return false;
    }
    std::memcpy(value, packet->pBytes + offset, 2);
    return true;
}

// Stored length of a read command, or 0 when the command claims more than was received.
// The member count is bounded before it is multiplied, so the size cannot wrap.
uint32_t KX_MgmtStoredReadSize(const KX_MGMT_PACKET* command)
{
    uint32_t code = 0;
    if (!KX_MgmtRead32(command, 0, &code)) {
        return 0;
    }
    uint32_t size = KX_READ_COMMAND_SIZE;
    uint32_t countOffset = 0;
    switch (code) {
    case KX_CMD_QUERY_TRANSFORM_SIZE:
        countOffset = KX_QUERY_TRANSFORM_COUNT_OFFSET;
        break;
    case KX_CMD_QUERY_CREATE_SIZE:
        countOffset = KX_QUERY_CREATE_COUNT_OFFSET;
        break;
    default:
        break;
    }
    if (countOffset != 0) {
        uint32_t members = 0;
        if (!KX_MgmtRead32(command, countOffset, &members) ||
            members > (KX_CONFIG_PACKET_SIZE / KX_READ_COMMAND_MEMBER_SIZE)) {
            return 0;
        }
        size += members * KX_READ_COMMAND_MEMBER_SIZE;
    }
    // The parameter area is zero past what was received, so a fixed-size command that
    // arrived short is stored whole; a counted one must have sent every member it names.
    if (countOffset != 0 && size > command->Length) {
        return 0;
    }
    return size;
}

// ---------------------------------------------------------------------------------------
// Host buffer copies, bounded by the host's transfer and by its scatter-gather list

static uint32_t KX_MgmtUnitBytes(const KX_IOC* request)
{
    return (request->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
}

uint32_t KX_MgmtTransferBytes(const KX_IOC* request)
{
    uint64_t bytes = static_cast<uint64_t>(request->SectorCount) * KX_MgmtUnitBytes(request);
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// Walks the request's chain from its cursor, skipping offset bytes, and copies up to length
// bytes in (toHost false: host to buffer) or out; returns the bytes moved.
static uint32_t KX_MgmtCopyHost(KX_IOC* request, uint32_t offset, uint8_t* buffer, uint32_t length,
                                bool toHost)
{
    KX_SG_CHUNK* chunk = request->pCurrentChunk;
    uint32_t index = request->ChunkIndex;
    uint32_t entryOffset = request->ChunkOffset;
    uint32_t limit = KX_MgmtTransferBytes(request);
    if (offset >= limit) {
        return 0;
    }
    if (length > limit - offset) {
        length = limit - offset;
    }
    uint32_t skip = offset;
    uint32_t moved = 0;
    // A chain longer than any transfer is a loop or garbage; stop after a bounded walk.
    for (uint32_t guard = 0; chunk != nullptr && moved < length && guard < 4096; ++guard) {
        if (index >= KX_ChunkEntries(chunk)) {
            if (!KX_ChunkNextEntry(&chunk, &index)) {
                break;
            }
            entryOffset = 0;
            continue;
        }
        const KX_SG_ENTRY& entry = chunk->Entry[index];
        uint32_t entryLength = entry.Length;
        uint32_t available = entryOffset < entryLength ? entryLength - entryOffset : 0;
        if (skip >= available) {
            skip -= available;
        } else {
            uint32_t start = entryOffset + skip;
            uint32_t n = entryLength - start;
            if (n > length - moved) {
                n = length - moved;
            }
            uint8_t* host =
                reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry.Address)) + start;
            if (toHost) {
                KX_OsServices->CopyMemory(host, buffer + moved, chunk->MemoryId, KX_MEMORY_ID_CPU,
                                          n);
            } else {
                KX_OsServices->CopyMemory(buffer + moved, host, KX_MEMORY_ID_CPU, chunk->MemoryId,
                                          n);
            }
            moved += n;
            skip = 0;
        }
        entryOffset = 0;
        if (!KX_ChunkNextEntry(&chunk, &index)) {
            break;
        }
    }
    return moved;
}

uint32_t KX_MgmtCopyToHost(KX_IOC* request, uint32_t offset, const void* source, uint32_t length)
{
    return KX_MgmtCopyHost(request, offset, static_cast<uint8_t*>(const_cast<void*>(source)),
                           length, true);
}

uint32_t KX_MgmtCopyFromHost(KX_IOC* request, uint32_t offset, void* destination, uint32_t length)
{
    return KX_MgmtCopyHost(request, offset, static_cast<uint8_t*>(destination), length, false);
}

// ---------------------------------------------------------------------------------------
// Completion

void KX_MgmtRecordStatus(uint64_t generation, uint32_t status)
{
    KX_CONFIG_STATUS_ENTRY& entry =
        KX_ConfigStatusRing.Entries[generation & (KX_CONFIG_STATUS_RING_ENTRIES - 1)];
    entry.Generation = generation;
    entry.Status = static_cast<int32_t>(status);
}

// Ends the host request once: restores its caller, records a failure when asked, and queues it.
static void KX_MgmtCompleteRequest(KX_IOC* request, uint32_t status, bool record,
                                   uint64_t generation)
{
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    request->pSavedCallback = nullptr;
    request->Status = status;
    if (record && status != KX_STATUS_SUCCESS) {
        KX_MgmtRecordStatus(generation, status);
    }
    KX_ScheduleCallback(request);
}

static void KX_MgmtFinish(KX_IOC* command, uint32_t status, bool record, uint64_t generation)
{
    KX_IOC* request = command->pParent;
    if (command->pOperationRecord != nullptr) {
        KX_FREE(command->pOperationRecord);
        command->pOperationRecord = nullptr;
    }
    command->pParent = nullptr;
    KX_FreeIoc(command);
    KX_MgmtCompleteRequest(request, status, record, generation);
}

// Sends a reply built by the core: whole 512-byte units, zero past the reply, never more than
// the host's transfer. A host transfer shorter than the reply gets its first part and 26.
static void KX_MgmtSendReply(KX_IOC* command, const void* reply, uint32_t bytes)
{
    KX_IOC* request = command->pParent;
    uint32_t units = (bytes + KX_CONFIG_REPLY_UNIT - 1) / KX_CONFIG_REPLY_UNIT;
    uint32_t padded = units * KX_CONFIG_REPLY_UNIT;
    uint8_t tail[KX_CONFIG_REPLY_UNIT] = {};
    uint32_t whole = bytes - bytes % KX_CONFIG_REPLY_UNIT;
    uint32_t moved = KX_MgmtCopyToHost(request, 0, reply, whole);
    if (moved == whole && whole < padded) {
        std::memcpy(tail, static_cast<const uint8_t*>(reply) + whole, bytes - whole);
        moved += KX_MgmtCopyToHost(request, whole, tail, KX_CONFIG_REPLY_UNIT);
    }
    uint32_t status = moved < bytes ? KX_STATUS_BUFFER_TOO_SMALL : KX_STATUS_SUCCESS;
    KX_MgmtFinish(command, status, true, KX_LastCommandGeneration);
}

// ---------------------------------------------------------------------------------------
// Reads

static KX_CONFIG_CHANNEL_ENTRY* KX_MgmtFindChannel(uint32_t id)
{
    for (KX_CONFIG_CHANNEL_ENTRY& entry : KX_ConfigChannelTable.Entries) {
        if (id != 0 && entry.ChannelId == id) {
            return &entry;
        }
    }
    return nullptr;
}

static void KX_MgmtRemoveChannel(KX_CONFIG_CHANNEL_ENTRY* entry)
{
    if (entry->pCommand != nullptr) {
        KX_FREE(entry->pCommand);
    }
    *entry = KX_CONFIG_CHANNEL_ENTRY{};
}

static void KX_MgmtAssembleConfigHandles(KX_IOC* command)
{
    uint32_t id = KX_ConfigChannelTable.LastChannelId + KX_CONFIG_CHANNEL_STEP;
    if (id >= KX_CONFIG_CHANNEL_LIMIT) {
        id = KX_CONFIG_CHANNEL_STEP;
    }
    KX_ConfigChannelTable.LastChannelId = id;
    KX_MgmtSendReply(command, &id, sizeof(id));
}

static void KX_MgmtReplyLimits(KX_IOC* command)
{
    uint32_t outputs[5] = {};
    KX_MGMT_LIMITS_REPLY reply{};
    if (KX_OsServices->GetLimits != nullptr) {
        KX_OsServices->GetLimits(&outputs[0], &outputs[1], &outputs[2], &outputs[3], &outputs[4],
                                 reply.Table);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        reply.Flags[i] = outputs[i] != 0 ? 0xFFFFFFFF : 0;
    }
    reply.Fourth = outputs[3];
    reply.Fifth = outputs[4];
    KX_MgmtSendReply(command, &reply, sizeof(reply));
}

static void KX_MgmtFetchHostData(KX_IOC* command)
{
    if (KX_HostDataStore == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_ERROR, true, KX_LastCommandGeneration);
        return;
    }
    uint32_t bytes = KX_HostDataStoreBytes - KX_HostDataStoreBytes % KX_CONFIG_REPLY_UNIT;
    KX_MgmtCopyToHost(command->pParent, 0, KX_HostDataStore, bytes);
    KX_FREE(KX_HostDataStore);
    KX_HostDataStore = nullptr;
    KX_HostDataStoreBytes = 0;
    KX_MgmtFinish(command, KX_STATUS_SUCCESS, true, KX_LastCommandGeneration);
}

// Read 0x1000 of the current generation: the whole configuration as one full packet. The host
// gets as much of it as its transfer holds; a shorter transfer ends with 26.
static void KX_MgmtGetConfigInfo(KX_IOC* command)
{
    KX_IOC* request = command->pParent;
    uint32_t size = KX_ConfigSize(0, (request->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0);
    if (size > KX_CONFIG_REPLY_MAX_BUFFERS * KX_DATA_BUFFER_SIZE) {
        KX_Trace("KX_GetConfigInfo: IoSize too large, not supported yet!\n");
        KX_MgmtFinish(command, KX_STATUS_ERROR, true, KX_LastCommandGeneration);
        return;
    }
    uint8_t* packet = static_cast<uint8_t*>(KX_MALLOC(size));
    if (packet == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_NO_MEMORY, true, KX_ConfigGeneration);
        return;
    }
    std::memset(packet, 0, size);
    uint32_t status = KX_STATUS_SUCCESS;
    if (KX_BuildConfigPacket(packet, size, 0, KX_BUILD_PACKET_HEADER) == 0) {
        status = KX_STATUS_ERROR;
    } else if (KX_MgmtCopyToHost(request, 0, packet, size) < size) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_FREE(packet);
    KX_MgmtFinish(command, status, true, KX_LastCommandGeneration);
}

// Runs the stored read command of a channel. The stored copy is moved to the command IOC, so
// the channel entry is gone before anything can fail.
static void KX_MgmtRunReadCode(KX_IOC* command, const uint8_t* stored, uint32_t storedBytes)
{
    KX_MGMT_PACKET params{stored, storedBytes};
    uint32_t code = 0;
    KX_MgmtRead32(&params, 0, &code);
    KX_Trace("\tReadPartOfReadCommand: 0x%08x\n", code);
    switch (code) {
    case KX_CMD_GET_CONFIG_INFO: {
        KX_AlarmNotifyEnabled = 1;
        uint32_t generation = 0;
        KX_MgmtRead32(&params, 4, &generation);
        if (generation != 0 && generation < static_cast<uint32_t>(KX_ConfigGeneration)) {
            // An older generation is read from the disks' ring, which this build does not do.
            KX_MgmtFinish(command, KX_STATUS_UNSUPPORTED, true, KX_LastCommandGeneration);
            return;
        }
        KX_MgmtGetConfigInfo(command);
        return;
    }
    case KX_CMD_GET_LIMITS:
        KX_MgmtReplyLimits(command);
        return;
    case KX_CMD_SIGNAL_AND_GET_LIMITS:
        KX_SignalAlarm(3, 0);
        KX_MgmtReplyLimits(command);
        return;
    case KX_CMD_GET_TRACE_STATUS: {
        KX_MGMT_TRACE_STATUS_REPLY reply{KX_TraceState.RecordCount, KX_TraceState.TraceCursor,
                                         KX_TraceState.TraceFlag, KX_TraceState.SecondCounter, 1};
        KX_MgmtSendReply(command, &reply, sizeof(reply));
        return;
    }
    case KX_CMD_GET_TRACE_RECORD: {
        KX_MGMT_TRACE_RECORD_REPLY reply{};
        const KX_TRACE_RECORD& record = KX_TraceState.Records[0];
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(record.Format));
        if (text == nullptr) {
            text = "\n";
        }
        // The text is cut to leave its terminating zero inside the field.
        for (uint32_t i = 0; i + 1 < sizeof(reply.Format) && text[i] != 0; ++i) {
            reply.Format[i] = text[i];
        }
        std::memcpy(reply.Values, record.Arguments, sizeof(reply.Values));
        KX_TraceState.TraceCursor += 1;
        KX_MgmtSendReply(command, &reply, sizeof(reply));
        return;
    }
    case KX_CMD_GET_COMMAND_STATUS: {
        uint64_t generation = 0;
        KX_MgmtRead64(&params, 4, &generation);
        int32_t status =
            KX_ConfigStatusRing.Entries[generation & (KX_CONFIG_STATUS_RING_ENTRIES - 1)].Status;
        KX_MgmtSendReply(command, &status, sizeof(status));
        return;
    }
    case KX_CMD_FETCH_HOST_DATA:
        if (KX_MgmtTransferBytes(command->pParent) > KX_MGMT_DATA_TRANSFER_LIMIT) {
            KX_MgmtFinish(command, KX_STATUS_TRANSFER_TOO_LARGE, true, KX_LastCommandGeneration);
            return;
        }
        KX_MgmtFetchHostData(command);
        return;
    case KX_CMD_NOT_ALLOWED_101A:
        KX_MgmtFinish(command, KX_STATUS_NOT_ALLOWED, true, KX_LastCommandGeneration);
        return;
    default:
        break;
    }
    if (code >= KX_CMD_GET_CONFIG_INFO && code <= 0x101D && code != 0x1005 && code != 0x1006 &&
        code != 0x1011 && code != 0x1013 && code != 0x1017) {
        // A read code whose handler this build does not have.
        KX_MgmtFinish(command, KX_STATUS_UNSUPPORTED, true, KX_LastCommandGeneration);
        return;
    }
    KX_Trace("Write command is unknown: %d\n", code);
    KX_MgmtFinish(command, KX_STATUS_UNKNOWN_COMMAND, true, KX_LastCommandGeneration);
}

static void KX_MgmtDispatchRead(KX_IOC* request, KX_IOC* command)
{
    if (request->Lba == 0) {
        KX_Trace("\tCONFIG READ Get config handles\n");
        KX_MgmtAssembleConfigHandles(command);
        return;
    }
    KX_Trace("\tCONFIG READ read part of read\n");
    request->Status = KX_STATUS_SUCCESS;
    command->Flags |= request->Flags & KX_IOC_FLAG_4K;
    KX_CONFIG_CHANNEL_ENTRY* entry = KX_MgmtFindChannel(static_cast<uint32_t>(request->Lba));
    if (entry == nullptr || entry->pCommand == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_NOT_FOUND, false, 0);
        return;
    }
    uint32_t code = 0;
    std::memcpy(&code, entry->pCommand, 4);
    if (code == KX_CMD_RESERVED_READ) {
        KX_MgmtFinish(command, KX_STATUS_NOT_FOUND, false, 0);
        return;
    }
    // The stored copy now belongs to the command IOC; KX_MgmtFinish frees it.
    command->pOperationRecord = entry->pCommand;
    uint32_t storedBytes = entry->CommandBytes;
    entry->pCommand = nullptr;
    KX_MgmtRemoveChannel(entry);
    KX_MgmtRunReadCode(command, static_cast<const uint8_t*>(command->pOperationRecord),
                       storedBytes);
}

// ---------------------------------------------------------------------------------------
// Writes

// Write command 1: registers the read command at packet offset 32 under the header's channel id.
static uint32_t KX_MgmtWritePartOfRead(const KX_MGMT_PACKET* packet, uint32_t channelId)
{
    if (packet->Length <= sizeof(KX_CONFIG_WRITE_COMMAND)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_MGMT_PACKET command{packet->pBytes + sizeof(KX_CONFIG_WRITE_COMMAND),
                           packet->Length - static_cast<uint32_t>(sizeof(KX_CONFIG_WRITE_COMMAND))};
    uint32_t size = KX_MgmtStoredReadSize(&command);
    if (size == 0 || channelId == 0) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_CONFIG_CHANNEL_ENTRY* free = nullptr;
    for (KX_CONFIG_CHANNEL_ENTRY& entry : KX_ConfigChannelTable.Entries) {
        if (entry.ChannelId == channelId) {
            return KX_STATUS_KEY_EXISTS;
        }
        if (entry.ChannelId == 0 && free == nullptr) {
            free = &entry;
        }
    }
    if (free == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    void* copy = KX_MALLOC(size);
    if (copy == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    // Bytes past what was received are zero, never stale memory.
    uint32_t received = size < command.Length ? size : command.Length;
    std::memset(copy, 0, size);
    std::memcpy(copy, command.pBytes, received);
    free->ChannelId = channelId;
    free->Sequence = KX_ConfigChannelTable.Sequence++;
    free->pCommand = copy;
    free->CommandBytes = size;
    return KX_STATUS_SUCCESS;
}

// Write command 43: keeps the packet as received, header included.
static uint32_t KX_MgmtStoreHostData(const KX_MGMT_PACKET* packet)
{
    if (KX_HostDataStore != nullptr) {
        KX_FREE(KX_HostDataStore);
        KX_HostDataStore = nullptr;
        KX_HostDataStoreBytes = 0;
    }
    void* copy = KX_MALLOC(packet->Length);
    if (copy == nullptr) {
        return KX_STATUS_ERROR;
    }
    std::memcpy(copy, packet->pBytes, packet->Length);
    KX_HostDataStore = copy;
    KX_HostDataStoreBytes = packet->Length;
    return KX_STATUS_SUCCESS;
}

static uint32_t KX_MgmtPostEvent(const KX_MGMT_PACKET* packet)
{
    uint16_t code = 0;
    uint32_t arguments[8] = {};
    if (!KX_MgmtRead16(packet, offsetof(KX_MGMT_POST_EVENT, EventCode), &code)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        if (!KX_MgmtRead32(packet, offsetof(KX_MGMT_POST_EVENT, Arguments) + 4 * i,
                           &arguments[i])) {
            return KX_STATUS_INVALID_PARAMETER;
        }
    }
    KX_PostEvent(0, code, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                 arguments[5], arguments[6], arguments[7]);
    return KX_STATUS_SUCCESS;
}

// A write command handed to a machine of its own, which finishes the command IOC later.
constexpr uint32_t KX_MGMT_STARTED = 0;

// Write command 15: commit the configuration now, under the configuration write lock, on a
// child of the command IOC; it runs while an update is pending and clears the pending mark.
static void KX_MgmtConfigUpdateCommand(KX_IOC* command)
{
    command->State = KX_CONFIG_UPDATE_LOCKED;
    KX_GetConfigWriteLock(command, 1);
}

static void KX_MgmtConfigUpdateLocked(KX_IOC* command)
{
    KX_ConfigUpdatePending = 0;
    command->State = KX_CONFIG_UPDATE_CHILD;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

static void KX_MgmtConfigUpdateChild(KX_IOC* command)
{
    KX_IOC* child = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (child == nullptr) {
        KX_ReleaseConfigWriteLock(command, __LINE__);
        KX_MgmtFinish(command, KX_STATUS_NO_MEMORY, true, KX_LastCommandGeneration);
        return;
    }
    child->pParent = command;
    child->Flags = 0;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_CoreConfigIo;
    child->State = KX_CONFIG_UPDATE_DONE;
    KX_UpdateConfig(child);
}

static void KX_MgmtConfigUpdateDone(KX_IOC* child)
{
    KX_IOC* command = child->pParent;
    uint32_t status = child->Status;
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    child->pParent = nullptr;
    KX_FreeIoc(child);
    KX_ReleaseConfigWriteLock(command, __LINE__);
    KX_MgmtFinish(command, status, true, KX_LastCommandGeneration);
}

// Runs a write command that passed the decoder's checks. Returns the status, and sets record
// false for the direct answers that stay out of the ring.
static uint32_t KX_MgmtRunWriteCommand(KX_IOC* command, const KX_MGMT_PACKET* packet,
                                       const KX_CONFIG_WRITE_COMMAND* header, bool* record)
{
    switch (header->Command) {
    case KX_CMD_UPDATE_CONFIG:
        // The command has no parameters: the packet goes before the machine starts.
        KX_FREE(command->pOperationRecord);
        command->pOperationRecord = nullptr;
        KX_MgmtConfigUpdateCommand(command);
        return KX_MGMT_STARTED;
    case KX_CMD_WRITE_PART_OF_READ:
        *record = false;
        return KX_MgmtWritePartOfRead(packet, header->ChannelId);
    case KX_CMD_NOP_5:
    case KX_CMD_NOP_6:
    case KX_CMD_NOP_46:
        return KX_STATUS_SUCCESS;
    case KX_CMD_DRIVE_LETTER:
        KX_Trace("KX_CMD_DRIVE_LETTER - ignoring\n");
        return KX_STATUS_SUCCESS;
    case KX_CMD_CLEAR_TRACE_FLAG:
        KX_TraceState.TraceFlag = 0;
        return KX_STATUS_SUCCESS;
    case KX_CMD_SET_TRACE_FLAG:
        KX_TraceState.TraceFlag = 1;
        return KX_STATUS_SUCCESS;
    case KX_CMD_SNAPSHOT_TRACE:
        KX_TraceState.TraceCursor = KX_TraceState.RecordCount;
        return KX_STATUS_SUCCESS;
    case KX_CMD_RESET_TRACE:
        KX_TraceState.TraceCursor = 0;
        KX_TraceState.RecordCount = 0;
        KX_TraceState.SecondCounter = 0;
        KX_TraceState.TraceFlag = 0;
        return KX_STATUS_SUCCESS;
    case KX_CMD_REPORT_MEMORY_LEAKS:
        KX_ReportMemoryLeaks();
        return KX_STATUS_SUCCESS;
    case KX_CMD_SIGNAL_ALARM:
        KX_SignalAlarm(3, 0);
        return KX_STATUS_SUCCESS;
    case KX_CMD_POST_EVENT:
        return KX_MgmtPostEvent(packet);
    case KX_CMD_STORE_HOST_DATA:
        return KX_MgmtStoreHostData(packet);
    case KX_CMD_NOT_ALLOWED_45:
        *record = false;
        return KX_STATUS_NOT_ALLOWED;
    case KX_CMD_BUZZ_ON:
    case KX_CMD_BUZZ_OFF: {
        uint32_t flag = 0;
        KX_MgmtRead32(packet, 32, &flag);
        KX_Trace(header->Command == KX_CMD_BUZZ_ON
                     ? "KX_CoreConfigIo entered for KX_CMD_BUZZ_ON flag = 0x%x\n"
                     : "KX_CoreConfigIo entered for KX_CMD_BUZZ_OFF flag = 0x%x\n",
                 flag);
        KX_HW_CMN_BroadcastAll(header->Command == KX_CMD_BUZZ_ON ? 1 : 0);
        return KX_STATUS_SUCCESS;
    }
    default:
        break;
    }
    if (header->Command >= 1 && header->Command <= KX_CMD_LAST && header->Command != 11 &&
        header->Command != 24 && header->Command != 25 && header->Command != 26 &&
        header->Command != 27 && header->Command != 31 && header->Command != 33 &&
        header->Command != 38 && header->Command != 42) {
        // A command whose machine this build does not have.
        return KX_STATUS_UNSUPPORTED;
    }
    KX_Trace("WRITE COMMAND, Unknown write command %d\n", header->Command);
    return KX_STATUS_BAD_OFFSET;
}

static bool KX_MgmtSkipsGenerationCheck(int32_t command)
{
    return command == KX_CMD_WRITE_PART_OF_READ || command == KX_CMD_RESCAN ||
           command == KX_CMD_STORE_HOST_DATA;
}

// Checks a received packet in the decoder's order; on success runs it.
static void KX_MgmtDecodeWriteCommand(KX_IOC* command, const KX_MGMT_PACKET* packet)
{
    if (packet->Length < sizeof(KX_CONFIG_WRITE_COMMAND)) {
        KX_MgmtFinish(command, KX_STATUS_INVALID_PARAMETER, true, KX_ConfigGeneration);
        return;
    }
    KX_CONFIG_WRITE_COMMAND header;
    std::memcpy(&header, packet->pBytes, sizeof(header));
    KX_Trace("KX_CONFIG_DECODE_WRITE_COMMAND - command %d, channelID %x\n", header.Command,
             header.ChannelId);
    // Commands that carry it hand the inherited-lock mark to the machines that honour it;
    // none of the in-place commands takes the lock, so the mark cannot deadlock here.
    if (header.HostFlags != 0) {
        command->Flags3 |= KX_IOC_FLAG3_UNDER_PARENT_LOCK;
    }
    KX_LastCommandGeneration = header.GenerationNumber;
    uint64_t generation = header.GenerationNumber;
    if (header.ApiMajorVersion != KX_CONFIG_API_MAJOR ||
        header.ApiMinorVersion != KX_CONFIG_API_MINOR) {
        KX_Trace("KX_CoreConfigIo: Unsupported API Version: major version %d, minor version %d\n",
                 header.ApiMajorVersion, header.ApiMinorVersion);
        KX_Trace("KX_CoreConfigIo:   Supported API Version: major version %d, minor version %d\n",
                 KX_CONFIG_API_MAJOR, KX_CONFIG_API_MINOR);
        KX_MgmtFinish(command, KX_STATUS_WRONG_API_VERSION, true, generation);
        return;
    }
    if (!KX_MgmtSkipsGenerationCheck(header.Command)) {
        if (header.GenerationNumber != KX_CONFIG_ANY_GENERATION &&
            header.GenerationNumber != KX_ConfigGeneration) {
            KX_Trace("WRITE COMMAND, invalid generation number % I64 x, current generation "
                     "number % I64 x\n",
                     header.GenerationNumber, KX_ConfigGeneration);
            KX_MgmtFinish(command, KX_STATUS_WRONG_GENERATION, true, generation);
            return;
        }
        // The wildcard spares the sender the generation, not the administrator's switch.
        if (KX_OsServices->ConfigWritesEnabled == 0) {
            KX_Trace("WRITE COMMAND, error: logical device support is disable\n");
            KX_MgmtFinish(command, KX_STATUS_WRONG_GENERATION, true, generation);
            return;
        }
    }
    if (KX_ConfigUpdatePending == 1 && header.Command != KX_CMD_WRITE_PART_OF_READ &&
        header.Command != KX_CMD_UPDATE_CONFIG) {
        KX_MgmtFinish(command, KX_STATUS_UPDATE_PENDING, true, generation);
        return;
    }
    bool record = true;
    uint32_t status = KX_MgmtRunWriteCommand(command, packet, &header, &record);
    if (status == KX_MGMT_STARTED) {
        return;
    }
    // Failures of commands run in place land under the packet's generation, as a refusal does.
    KX_MgmtFinish(command, status, record, generation);
}

static void KX_MgmtDispatchWrite(KX_IOC* request, KX_IOC* command)
{
    KX_Trace("\tCONFIG WRITE\n");
    uint32_t bytes = KX_MgmtTransferBytes(request);
    if (request->SectorCount > KX_CONFIG_MAX_REQUEST_SECTORS || bytes > KX_CONFIG_PACKET_SIZE) {
        KX_MgmtFinish(command, KX_STATUS_TRANSFER_TOO_LARGE, true, KX_ConfigGeneration);
        return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(KX_MALLOC(KX_CONFIG_PACKET_SIZE));
    if (buffer == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_NO_MEMORY, true, KX_ConfigGeneration);
        return;
    }
    command->pOperationRecord = buffer;
    std::memset(buffer, 0, KX_CONFIG_PACKET_SIZE);
    KX_MGMT_PACKET packet{buffer, KX_MgmtCopyFromHost(request, 0, buffer, bytes)};
    KX_MgmtDecodeWriteCommand(command, &packet);
}

// ---------------------------------------------------------------------------------------
// The machine

void KX_CoreConfigIo(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_CONFIG_STATE_START:
        KX_Trace("KX_CONFIG_STATE_START\n");
        ioc->SavedFlags = ioc->Flags;
        ioc->pSavedCallback = ioc->Callback;
        ioc->Callback = KX_CoreConfigIo;
        ioc->State = KX_CONFIG_FINISH_GET_IOC;
        ioc->pChildSlot = nullptr;
        KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
        return;
    case KX_CONFIG_FINISH_GET_IOC: {
        KX_Trace("KX_CONFIG_FINISH_GET_IOC\n");
        KX_IOC* command = ioc->pChildSlot;
        ioc->pChildSlot = nullptr;
        if (command == nullptr) {
            KX_MgmtCompleteRequest(ioc, KX_STATUS_NO_MEMORY, true, KX_ConfigGeneration);
            return;
        }
        command->pParent = ioc;
        command->Callback = KX_CoreConfigIo;
        command->State = KX_CONFIG_STATE_COMMAND;
        command->Flags = 0;
        command->pOperationRecord = nullptr;
        if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
            KX_MgmtDispatchRead(ioc, command);
        } else if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
            KX_MgmtDispatchWrite(ioc, command);
        } else {
            KX_MgmtFinish(command, KX_STATUS_UNKNOWN_COMMAND, true, KX_ConfigGeneration);
        }
        return;
    }
    case KX_CONFIG_UPDATE_LOCKED:
        KX_MgmtConfigUpdateLocked(ioc);
        return;
    case KX_CONFIG_UPDATE_CHILD:
        KX_MgmtConfigUpdateChild(ioc);
        return;
    case KX_CONFIG_UPDATE_DONE:
        KX_MgmtConfigUpdateDone(ioc);
        return;
    default:
        // Any other state number returns at once.
        return;
    }
}
