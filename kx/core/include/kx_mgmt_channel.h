// The core's side of the management channel: its tables, its states and the bounded packet
// access the command handlers share.
#pragma once

#include <cstdint>

#include "kx_ioc.h"
#include "kx_mgmt_format.h"
#include "kx_summary.h"

// States of KX_CoreConfigIo.
constexpr uint32_t KX_CONFIG_STATE_START = 101;
constexpr uint32_t KX_CONFIG_FINISH_GET_IOC = 102;
// The command IOC while a command runs in place; a completion in it returns at once.
constexpr uint32_t KX_CONFIG_STATE_COMMAND = 106;
// Write command 15: lock held, child granted, update done (the last runs on the child).
constexpr uint32_t KX_CONFIG_UPDATE_LOCKED = 2;
constexpr uint32_t KX_CONFIG_UPDATE_CHILD = 3;
constexpr uint32_t KX_CONFIG_UPDATE_DONE = 248;

struct KX_CONFIG_CHANNEL_ENTRY {
    uint32_t ChannelId; // 0 = free
    uint32_t Sequence;
    void* pCommand;        // stored read command (KX_MALLOC)
    uint32_t CommandBytes; // its stored length
};

struct KX_CONFIG_CHANNEL_TABLE {
    uint32_t Capacity;
    uint32_t Sequence;
    uint32_t LastChannelId;
    KX_CONFIG_CHANNEL_ENTRY Entries[KX_CONFIG_CHANNEL_CAPACITY];
};

struct KX_CONFIG_STATUS_ENTRY {
    uint64_t Generation;
    int32_t Status;
};

struct KX_CONFIG_STATUS_RING {
    KX_CONFIG_STATUS_ENTRY Entries[KX_CONFIG_STATUS_RING_ENTRIES];
};

// A packet as received: its bytes and the number of them that really arrived.
struct KX_MGMT_PACKET {
    const uint8_t* pBytes;
    uint32_t Length;
};

extern KX_CONFIG_CHANNEL_TABLE KX_ConfigChannelTable;
extern KX_CONFIG_STATUS_RING KX_ConfigStatusRing;
extern uint64_t KX_LastCommandGeneration;
// Write command 43's copy and its length; read code 0x1018 returns and empties it.
extern void* KX_HostDataStore;
extern uint32_t KX_HostDataStoreBytes;

// Empties the channel table, the ring and the stores (start-up).
void KX_MgmtChannelInit(void);
// Frees what the channel table and the host data store hold (core shutdown).
void KX_MgmtChannelRelease(void);

// false when the field does not lie wholly inside what was received.
bool KX_MgmtRead16(const KX_MGMT_PACKET* packet, uint32_t offset, uint16_t* value);
bool KX_MgmtRead32(const KX_MGMT_PACKET* packet, uint32_t offset, uint32_t* value);
bool KX_MgmtRead64(const KX_MGMT_PACKET* packet, uint32_t offset, uint64_t* value);
// Stored length of the read command (read code at offset 0), or 0 when it names more members
// than were received.
uint32_t KX_MgmtStoredReadSize(const KX_MGMT_PACKET* command);
// The host's transfer in bytes (sector count times 512, or 4096 with the 4K mark).
uint32_t KX_MgmtTransferBytes(const KX_IOC* request);
// Copies between a flat buffer and the request's chain from its cursor, at a byte offset; never
// past the host's transfer or the chain. Returns the bytes moved.
uint32_t KX_MgmtCopyToHost(KX_IOC* request, uint32_t offset, const void* source, uint32_t length);
uint32_t KX_MgmtCopyFromHost(KX_IOC* request, uint32_t offset, void* destination, uint32_t length);
void KX_MgmtRecordStatus(uint64_t generation, uint32_t status);
