// The core's side of the management channel: its tables, the states of KX_CoreConfigIo, and
// the bounded packet and host-buffer access the command machines share.
//
// A write command's machine runs on the command IOC, whose only SG entry is the received
// packet (header included): Chunk.Entry[0].Address is the packet, Chunk.Entry[0].Length the
// number of bytes that really arrived (never the 64 KiB the buffer holds). A read code's
// machine runs on the command IOC too: its chunk, cursor, sector count and 4K mark are the
// host request's, and pReadConfigStruct holds the stored read command. Either machine ends by
// setting Status and calling the command IOC's callback (KX_CoreConfigIo) in the state it was
// started with.
#pragma once

#include <cstdint>

#include "kx_ioc.h"
#include "kx_mgmt_format.h"
#include "kx_summary.h"

// States of KX_CoreConfigIo.
constexpr uint32_t KX_CONFIG_STATE_START = 101;
constexpr uint32_t KX_CONFIG_FINISH_GET_IOC = 102;
// A command answered in place runs in this state; a completion in it returns at once.
constexpr uint32_t KX_CONFIG_DECODE_WRITE_COMMAND = 106;
// Finishing states: the state a command's machine is started in, and completes in.
constexpr uint32_t KX_CONFIG_FINISH_CREATE = 113;
constexpr uint32_t KX_CONFIG_FINISH_FORWARD = 114;
constexpr uint32_t KX_CONFIG_FINISH_DELETE = 115;
constexpr uint32_t KX_CONFIG_FINISH_SPLIT = 116;
constexpr uint32_t KX_CONFIG_FINISH_MANAGE = 117;
constexpr uint32_t KX_CONFIG_FINISH_TRANSFORM = 118;
constexpr uint32_t KX_CONFIG_FINISH_UPDATE = 119;
constexpr uint32_t KX_CONFIG_FINISH_PREVIOUS_READ = 121;
constexpr uint32_t KX_CONFIG_FINISH_CONFIG_INFO = 122;
constexpr uint32_t KX_CONFIG_FINISH_CONFIG_CHANGE = 123;
constexpr uint32_t KX_CONFIG_FINISH_EVENTS = 124;
constexpr uint32_t KX_CONFIG_FINISH_NO_EVENTS = 125;
constexpr uint32_t KX_CONFIG_FINISH_QUERY_TRANSFORM = 139;
constexpr uint32_t KX_CONFIG_FINISH_RELEASE = 140;
constexpr uint32_t KX_CONFIG_FINISH_RESET_LOGS = 141;
constexpr uint32_t KX_CONFIG_FINISH_BARRIER_DONE = 144;
constexpr uint32_t KX_CONFIG_FINISH_QUERY_CREATE = 145;
constexpr uint32_t KX_CONFIG_FINISH_COMMAND = 148;
constexpr uint32_t KX_CONFIG_FINISH_SMARTLOG = 150;
constexpr uint32_t KX_CONFIG_FINISH_READ_MACHINE = 154;
// Disk initialisation, rescan and shutdown end behind the configuration write lock.
constexpr uint32_t KX_CONFIG_BARRIER = 146;
constexpr uint32_t KX_CONFIG_BARRIER_LOCKED = 143;
constexpr uint32_t KX_CONFIG_BARRIER_CHECKED = 147;

// Commands 3, 4 and 8 pause the global adapter; this mark on their command IOC has the finish
// resume it 1500 ms later, whatever the command's outcome.
constexpr uint32_t KX_IOC_FLAG2_RESUME_AFTER_COMMAND = 0x400;
constexpr uint32_t KX_MGMT_RESUME_DELAY_MS = 1500;
// The command IOC owns the packet buffer (a write) or the stored read command (a read).
constexpr uint32_t KX_IOC_FLAG2_OWNS_PACKET = 0x800;
constexpr uint32_t KX_IOC_FLAG2_OWNS_STORED_READ = 0x1000;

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

// The packet of a write command's IOC (bytes and received length).
KX_MGMT_PACKET KX_MgmtCommandPacket(const KX_IOC* command);
// false when the field does not lie wholly inside what was received.
bool KX_MgmtRead16(const KX_MGMT_PACKET* packet, uint32_t offset, uint16_t* value);
bool KX_MgmtRead32(const KX_MGMT_PACKET* packet, uint32_t offset, uint32_t* value);
bool KX_MgmtRead64(const KX_MGMT_PACKET* packet, uint32_t offset, uint64_t* value);
// Copies up to bytes from the packet at offset into destination and zeroes the rest of it, so
// a copy never holds what was not received. Returns the bytes that came from the packet.
uint32_t KX_MgmtCopyPacket(const KX_MGMT_PACKET* packet, uint32_t offset, void* destination,
                           uint32_t bytes);
// Stored length of the read command (read code at offset 0), or 0 when it names more members
// than were received.
uint32_t KX_MgmtStoredReadSize(const KX_MGMT_PACKET* command);
// The host's transfer in bytes (sector count times 512, or 4096 with the 4K mark).
uint32_t KX_MgmtTransferBytes(const KX_IOC* request);
// Copies between a flat buffer and the IOC's chain from its cursor, at a byte offset; never
// past the host's transfer or the chain. Returns the bytes moved.
uint32_t KX_MgmtCopyToHost(KX_IOC* request, uint32_t offset, const void* source, uint32_t length);
uint32_t KX_MgmtCopyFromHost(KX_IOC* request, uint32_t offset, void* destination, uint32_t length);
// Bytes the host buffer holds from its cursor, by the chain alone (at most the limit asked).
uint32_t KX_MgmtChainBytes(const KX_IOC* request, uint32_t limit);
void KX_MgmtRecordStatus(uint64_t generation, uint32_t status);

// Sends a reply built by the core from byte 0 of the host buffer: whole 512-byte units, zero
// past the reply, never more than the host's transfer; a shorter transfer gets the first part
// and 26. Then finishes the command IOC.
void KX_MgmtSendReply(KX_IOC* command, const void* reply, uint32_t bytes);
// Ends a command that fails or succeeds at once: the command IOC is freed and the request
// completes; record false keeps the status out of the ring.
void KX_MgmtFinish(KX_IOC* command, uint32_t status, bool record, uint64_t generation);
// Starts a machine of another component on the command IOC: it completes the command IOC in
// the finishing state given.
void KX_MgmtPrepareMachine(KX_IOC* command, uint32_t finishState);

// The write-command table and the read-code table.
void KX_MgmtRunWriteCommand(KX_IOC* command, const KX_CONFIG_WRITE_COMMAND* header);
void KX_MgmtRunReadCode(KX_IOC* command);
// The stored read command of a read code's command IOC, with its stored length.
KX_MGMT_PACKET KX_MgmtStoredRead(const KX_IOC* command);
// Failure of a read code, recorded as its finish records it.
void KX_MgmtReadFails(KX_IOC* command, uint32_t status);
