// The management channel: command packets written to the configuration unit and replies read
// from it. A write runs one write command; a read of LBA 0 hands out a channel id, and a read of
// a registered channel id runs its stored read command once. Failures land in a status ring
// keyed by generation.
//
// Every packet is kept with the number of bytes really received, and every parameter is read
// through a bound check against that number: a packet's tail is never stale memory, and a short
// packet answers KX_STATUS_INVALID_PARAMETER instead of reading what was not sent.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_init_services.h"
#include "kx_ioc.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"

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

KX_MGMT_PACKET KX_MgmtCommandPacket(const KX_IOC* command)
{
    if (command->Chunk.EntryCount == 0) {
        return KX_MGMT_PACKET{nullptr, 0};
    }
    return KX_MGMT_PACKET{
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(command->Chunk.Entry[0].Address)),
        command->Chunk.Entry[0].Length};
}

uint32_t KX_MgmtCopyPacket(const KX_MGMT_PACKET* packet, uint32_t offset, void* destination,
                           uint32_t bytes)
{
    uint32_t available = offset < packet->Length ? packet->Length - offset : 0;
    uint32_t taken = bytes < available ? bytes : available;
    if (taken != 0) {
        std::memcpy(destination, packet->pBytes + offset, taken);
    }
    std::memset(static_cast<uint8_t*>(destination) + taken, 0, bytes - taken);
    return taken;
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

uint32_t KX_MgmtChainBytes(const KX_IOC* request, uint32_t limit)
{
    KX_SG_CHUNK* chunk = request->pCurrentChunk;
    uint32_t index = request->ChunkIndex;
    uint32_t skip = request->ChunkOffset;
    uint32_t bytes = 0;
    for (uint32_t guard = 0; chunk != nullptr && bytes < limit && guard < 4096; ++guard) {
        if (index >= KX_ChunkEntries(chunk)) {
            if (!KX_ChunkNextEntry(&chunk, &index)) {
                break;
            }
            continue;
        }
        uint32_t length = chunk->Entry[index].Length;
        bytes += skip < length ? length - skip : 0;
        skip = 0;
        if (!KX_ChunkNextEntry(&chunk, &index)) {
            break;
        }
    }
    return bytes < limit ? bytes : limit;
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

void KX_ResumeAdapterAfterCommand(KX_IOC* ioc)
{
    KX_ResumeGlobalAdapter(0);
    KX_FreeIoc(ioc);
}

void KX_MgmtFinish(KX_IOC* command, uint32_t status, bool record, uint64_t generation)
{
    KX_IOC* request = command->pParent;
    KX_Trace("KX_CONFIG_FINISH - channelID %x, SectorCount 0x%x\n",
             static_cast<uint32_t>(request->Lba), request->SectorCount);
    // The chunk of a read is a copy of the host's, and a write's entry is the packet: neither
    // is a buffer list to return. The packet and the stored read command are freed here.
    if ((command->Flags2 & KX_IOC_FLAG2_OWNS_PACKET) != 0 && command->Chunk.EntryCount != 0) {
        KX_FREE(reinterpret_cast<void*>(static_cast<uintptr_t>(command->Chunk.Entry[0].Address)));
    }
    if ((command->Flags2 & KX_IOC_FLAG2_OWNS_STORED_READ) != 0 &&
        command->pReadConfigStruct != nullptr) {
        KX_FREE(command->pReadConfigStruct);
    }
    command->Flags2 &= ~(KX_IOC_FLAG2_OWNS_PACKET | KX_IOC_FLAG2_OWNS_STORED_READ);
    command->Chunk.EntryCount = 0;
    command->Chunk.Entry[0].Address = 0;
    command->Chunk.Entry[0].Length = 0;
    command->Chunk.pNext = nullptr;
    if ((command->Flags & KX_IOC_FLAG_4K) != 0) {
        request->SavedFlags |= KX_IOC_FLAG_4K;
    }
    command->pReadConfigStruct = nullptr;
    command->pParent = nullptr;
    if ((command->Flags2 & KX_IOC_FLAG2_RESUME_AFTER_COMMAND) != 0) {
        command->Flags2 &= ~KX_IOC_FLAG2_RESUME_AFTER_COMMAND;
        command->Callback = KX_ResumeAdapterAfterCommand;
        KX_DelayIoc(command, KX_MGMT_RESUME_DELAY_MS);
    } else {
        KX_FreeIoc(command);
    }
    KX_MgmtCompleteRequest(request, status, record, generation);
}

void KX_MgmtReadFails(KX_IOC* command, uint32_t status)
{
    KX_MgmtFinish(command, status, true, KX_LastCommandGeneration);
}

void KX_MgmtSendReply(KX_IOC* command, const void* reply, uint32_t bytes)
{
    uint32_t units = (bytes + KX_CONFIG_REPLY_UNIT - 1) / KX_CONFIG_REPLY_UNIT;
    uint32_t padded = units * KX_CONFIG_REPLY_UNIT;
    uint8_t tail[KX_CONFIG_REPLY_UNIT] = {};
    uint32_t whole = bytes - bytes % KX_CONFIG_REPLY_UNIT;
    uint32_t moved = KX_MgmtCopyToHost(command, 0, reply, whole);
    if (moved == whole && whole < padded) {
        std::memcpy(tail, static_cast<const uint8_t*>(reply) + whole, bytes - whole);
        moved += KX_MgmtCopyToHost(command, whole, tail, KX_CONFIG_REPLY_UNIT);
    }
    uint32_t status = moved < bytes ? KX_STATUS_BUFFER_TOO_SMALL : KX_STATUS_SUCCESS;
    KX_MgmtFinish(command, status, true, KX_LastCommandGeneration);
}

void KX_MgmtPrepareMachine(KX_IOC* command, uint32_t finishState)
{
    command->Flags &= KX_IOC_FLAG_4K;
    command->Status = KX_STATUS_SUCCESS;
    command->Callback = KX_CoreConfigIo;
    command->State = finishState;
}

// The finish of a command whose machine completed the command IOC.
static void KX_MgmtFinishCommand(KX_IOC* command)
{
    KX_MgmtFinish(command, command->Status, true, KX_LastCommandGeneration);
}

// Disk initialisation, rescan and shutdown end behind every configuration change queued before
// them, then start the rebuilds their change made possible.
static void KX_MgmtBarrier(KX_IOC* command)
{
    command->State = KX_CONFIG_BARRIER_LOCKED;
    KX_GetConfigWriteLock(command, 1);
}

static void KX_MgmtBarrierLocked(KX_IOC* command)
{
    KX_ReleaseConfigWriteLock(command, __LINE__);
    command->State = KX_CONFIG_BARRIER_CHECKED;
    if (KX_TaskShutdownActive == 0) {
        KX_CheckRebuildAll(command);
    } else {
        KX_ScheduleCallback(command);
    }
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

static void KX_MgmtAssembleConfigHandles(KX_IOC* command)
{
    KX_Trace("KX_CONFIG_ASSEMBLE_CONFIG_HANDLES\n");
    uint32_t id = KX_ConfigChannelTable.LastChannelId + KX_CONFIG_CHANNEL_STEP;
    if (id >= KX_CONFIG_CHANNEL_LIMIT) {
        id = KX_CONFIG_CHANNEL_STEP;
    }
    KX_ConfigChannelTable.LastChannelId = id;
    KX_MgmtSendReply(command, &id, sizeof(id));
}

// The read's machine writes into the host buffer through the command IOC: the host request's
// chunk, cursor, count and 4K mark are copied into it.
static void KX_MgmtTakeHostBuffer(KX_IOC* command, const KX_IOC* request)
{
    command->Chunk = request->Chunk;
    command->pCurrentChunk =
        request->pCurrentChunk == &request->Chunk ? &command->Chunk : request->pCurrentChunk;
    command->ChunkIndex = request->ChunkIndex;
    command->ChunkOffset = request->ChunkOffset;
    command->SectorCount = request->SectorCount;
    command->Lba = request->Lba;
    command->Flags = request->Flags & KX_IOC_FLAG_4K;
}

static void KX_MgmtDispatchRead(KX_IOC* request, KX_IOC* command)
{
    KX_MgmtTakeHostBuffer(command, request);
    if (request->Lba == 0) {
        KX_Trace("\tCONFIG READ Get config handles\n");
        KX_MgmtAssembleConfigHandles(command);
        return;
    }
    KX_Trace("\tCONFIG READ read part of read\n");
    request->Status = KX_STATUS_SUCCESS;
    KX_CONFIG_CHANNEL_ENTRY* entry = KX_MgmtFindChannel(static_cast<uint32_t>(request->Lba));
    if (request->Lba > UINT32_MAX || entry == nullptr || entry->pCommand == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_NOT_FOUND, false, 0);
        return;
    }
    uint32_t code = 0;
    std::memcpy(&code, entry->pCommand, 4);
    if (code == KX_CMD_RESERVED_READ) {
        KX_MgmtFinish(command, KX_STATUS_NOT_FOUND, false, 0);
        return;
    }
    // The stored copy now belongs to the command IOC, which frees it at its finish; the channel
    // is gone before anything can fail, so it serves exactly one read.
    command->pReadConfigStruct = entry->pCommand;
    command->Flags2 |= KX_IOC_FLAG2_OWNS_STORED_READ;
    *entry = KX_CONFIG_CHANNEL_ENTRY{};
    KX_MgmtRunReadCode(command);
}

// ---------------------------------------------------------------------------------------
// Writes

static bool KX_MgmtSkipsGenerationCheck(uint32_t command)
{
    return command == KX_CMD_WRITE_PART_OF_READ || command == KX_CMD_RESCAN ||
           command == KX_CMD_STORE_HOST_DATA;
}

// Checks a received packet in the decoder's order; on success runs it.
static void KX_MgmtDecodeWriteCommand(KX_IOC* command)
{
    KX_Trace("KX_CONFIG_DECODE_WRITE_COMMAND\n");
    KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    if (packet.Length < sizeof(KX_CONFIG_WRITE_COMMAND)) {
        KX_MgmtFinish(command, KX_STATUS_INVALID_PARAMETER, true, KX_ConfigGeneration);
        return;
    }
    KX_CONFIG_WRITE_COMMAND header;
    std::memcpy(&header, packet.pBytes, sizeof(header));
    const uint32_t number = static_cast<uint32_t>(header.Command);
    KX_Trace("KX_CONFIG_DECODE_WRITE_COMMAND - command %d, channelID %x\n", header.Command,
             header.ChannelId);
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
    if (!KX_MgmtSkipsGenerationCheck(number)) {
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
    if (KX_ConfigUpdatePending == 1 && number != KX_CMD_WRITE_PART_OF_READ &&
        number != KX_CMD_UPDATE_CONFIG) {
        KX_MgmtFinish(command, KX_STATUS_UPDATE_PENDING, true, generation);
        return;
    }
    KX_MgmtRunWriteCommand(command, &header);
}

// The packet is copied once, as received: its length is what the host's chain really held up
// to the transfer it claimed, and every handler is bounded by that length.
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
    KX_Trace("KX_CONFIG_TRANSFER_WRITE_COMMAND\n");
    command->Flags2 |= KX_IOC_FLAG2_OWNS_PACKET;
    std::memset(buffer, 0, KX_CONFIG_PACKET_SIZE);
    uint32_t received = KX_MgmtCopyFromHost(request, 0, buffer, bytes);
    command->Chunk.EntryCount = 1;
    command->Chunk.Kind = 0;
    command->Chunk.MemoryId = KX_MEMORY_ID_CPU;
    command->Chunk.pNext = nullptr;
    command->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer);
    command->Chunk.Entry[0].Length = received;
    // Machines that read a packet by its request record (disk initialisation) find it there;
    // the buffer behind the received bytes is zero up to 64 KiB.
    command->pReadConfigStruct = buffer;
    command->pCurrentChunk = &command->Chunk;
    command->ChunkIndex = 0;
    command->ChunkOffset = 0;
    command->SectorCount = request->SectorCount;
    command->Flags = request->Flags & KX_IOC_FLAG_4K;
    command->State = KX_CONFIG_DECODE_WRITE_COMMAND;
    KX_MgmtDecodeWriteCommand(command);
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
        command->State = KX_CONFIG_DECODE_WRITE_COMMAND;
        command->Status = KX_STATUS_SUCCESS;
        command->Flags = 0;
        command->Flags2 = 0;
        command->Flags3 = 0;
        command->Device = KX_CONFIG_UNIT_HANDLE;
        command->Route = 0;
        command->pOperationRecord = nullptr;
        command->pReadConfigStruct = nullptr;
        if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
            KX_MgmtDispatchRead(ioc, command);
        } else if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
            KX_MgmtDispatchWrite(ioc, command);
        } else {
            KX_MgmtFinish(command, KX_STATUS_UNKNOWN_COMMAND, true, KX_ConfigGeneration);
        }
        return;
    }
    case KX_CONFIG_FINISH_CREATE:
    case KX_CONFIG_FINISH_FORWARD:
    case KX_CONFIG_FINISH_DELETE:
    case KX_CONFIG_FINISH_SPLIT:
    case KX_CONFIG_FINISH_MANAGE:
    case KX_CONFIG_FINISH_TRANSFORM:
    case KX_CONFIG_FINISH_UPDATE:
    case KX_CONFIG_FINISH_PREVIOUS_READ:
    case KX_CONFIG_FINISH_CONFIG_INFO:
    case KX_CONFIG_FINISH_CONFIG_CHANGE:
    case KX_CONFIG_FINISH_EVENTS:
    case KX_CONFIG_FINISH_NO_EVENTS:
    case KX_CONFIG_FINISH_QUERY_TRANSFORM:
    case KX_CONFIG_FINISH_RELEASE:
    case KX_CONFIG_FINISH_RESET_LOGS:
    case KX_CONFIG_FINISH_BARRIER_DONE:
    case KX_CONFIG_FINISH_QUERY_CREATE:
    case KX_CONFIG_FINISH_COMMAND:
    case KX_CONFIG_FINISH_SMARTLOG:
    case KX_CONFIG_FINISH_READ_MACHINE:
        KX_MgmtFinishCommand(ioc);
        return;
    case KX_CONFIG_BARRIER:
        KX_MgmtBarrier(ioc);
        return;
    case KX_CONFIG_BARRIER_LOCKED:
        KX_MgmtBarrierLocked(ioc);
        return;
    case KX_CONFIG_BARRIER_CHECKED:
        ioc->State = KX_CONFIG_FINISH_BARRIER_DONE;
        KX_ScheduleCallback(ioc);
        return;
    default:
        // Any other state number returns at once.
        return;
    }
}
