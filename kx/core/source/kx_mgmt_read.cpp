// The read codes of the management channel: a stored read command runs when the host reads
// its channel id. Small replies are built here and copied to byte 0 of the host buffer; the
// others go to their machines on the command IOC, which write straight into the host buffer.
#include <cstring>

#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_config_format.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_event_log.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_io_services.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_summary.h"
#include "kx_tunables.h"

namespace {

// The reply is copied to the host before the command finishes, so its buffer goes right after.
void KX_MgmtSendReplyThenFree(KX_IOC* command, void* reply, uint32_t bytes)
{
    KX_MgmtSendReply(command, reply, bytes);
    KX_FREE(reply);
}

// Asks the OS layer for five figures and a table, then passes them on in one fixed-size reply. The
// first three figures are reduced to flags, the last two go out as they are. With outputs of 7, 0,
// 1, 5 and 9 the flags become 0xFFFFFFFF, 0 and 0xFFFFFFFF, Fourth is 5 and Fifth is 9.
void KX_MgmtReplyLimits(KX_IOC* command)
{
    uint32_t outputs[5] = {};
    KX_MGMT_LIMITS_REPLY reply{};
    // GetLimits is optional. Without it the host still gets a reply of full size, with the zeros
    // set above in all its fields.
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

// The initialisers follow the field order of the reply structure, so reordering its fields would
// silently swap the values the host sees. The last one is a constant 1, not a figure from the
// trace state.
void KX_MgmtReplyTraceStatus(KX_IOC* command)
{
    KX_MGMT_TRACE_STATUS_REPLY reply{KX_TraceState.RecordCount, KX_TraceState.TraceCursor,
                                     KX_TraceState.TraceFlag, KX_TraceState.SecondCounter, 1};
    KX_MgmtSendReply(command, &reply, sizeof(reply));
}

// Builds the reply from record 0 of the trace state. The read has a side effect: it advances
// TraceCursor by one, and a later trace status read reports the new value.
void KX_MgmtReplyTraceRecord(KX_IOC* command)
{
    KX_MGMT_TRACE_RECORD_REPLY reply{};
    const KX_TRACE_RECORD& record = KX_TraceState.Records[0];
    // The record keeps its format text as an integer address inside the driver, which means
    // nothing to the host, so the characters themselves are copied into the reply. A null address
    // is replaced by a lone newline so that the loop below has a string to walk.
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(record.Format));
    if (text == nullptr) {
        text = "\n";
    }
    // The text is cut to leave its terminating zero inside the field.
    for (uint32_t i = 0; i + 1 < sizeof(reply.Format) && text[i] != 0; ++i) {
        reply.Format[i] = text[i];
    }
    // The length comes from the reply's field, so the record's Arguments must be at least that
    // large.
    std::memcpy(reply.Values, record.Arguments, sizeof(reply.Values));
    KX_TraceState.TraceCursor += 1;
    KX_MgmtSendReply(command, &reply, sizeof(reply));
}

// The generation picks its slot by masking, which equals a modulo only while
// KX_CONFIG_STATUS_RING_ENTRIES is a power of two. In a ring of, say, 64 entries generation 130
// reads slot 2, the same slot as generation 66: generations a ring length apart share one entry.
void KX_MgmtReplyCommandStatus(KX_IOC* command, const KX_MGMT_PACKET* params)
{
    uint64_t generation = 0;
    KX_MgmtRead64(params, offsetof(KX_MGMT_GET_COMMAND_STATUS, Generation), &generation);
    int32_t status =
        KX_ConfigStatusRing.Entries[generation & (KX_CONFIG_STATUS_RING_ENTRIES - 1)].Status;
    KX_MgmtSendReply(command, &status, sizeof(status));
}

// Read 0x1002: the header, and the records that fit behind it in the host's buffer. A buffer
// that cannot hold the header gets 26, never a room computed below zero.
void KX_MgmtReplyEvents(KX_IOC* command, const KX_MGMT_PACKET* params)
{
    // Set before anything can fail, so a read refused for a short buffer still leaves the flag on.
    // The configuration info read sets it too.
    KX_AlarmNotifyEnabled = 1;
    uint32_t sequence = 0;
    KX_MgmtRead32(params, 4, &sequence);
    const uint32_t room = KX_MgmtChainBytes(command, KX_MgmtTransferBytes(command));
    if (room < sizeof(KX_MGMT_EVENTS_REPLY)) {
        KX_MgmtReadFails(command, KX_STATUS_BUFFER_TOO_SMALL);
        return;
    }
    uint32_t space = room - static_cast<uint32_t>(sizeof(KX_MGMT_EVENTS_REPLY));
    // The cap also bounds the temporary buffer allocated below, whatever transfer size the host
    // asked for.
    if (space > KX_MGMT_DATA_TRANSFER_LIMIT) {
        space = KX_MGMT_DATA_TRANSFER_LIMIT;
    }
    uint64_t address = 0;
    uint32_t bytes = 0;
    uint16_t memoryId = 0;
    uint32_t next = 0;
    uint64_t logId = 0;
    KX_ReadEvents(sequence, space, 0, &address, &bytes, &memoryId, &next, &logId);
    // The log answers whole records inside the space it was given.
    bytes = bytes > space ? space - space % sizeof(KX_EVENT_RECORD) : bytes;
    KX_MGMT_EVENTS_REPLY header{};
    header.LogId = logId;
    // The division drops a partial record, and RecordBytes is rebuilt from the whole count so that
    // the two fields agree. If a record took 300 bytes, 1000 bytes would give a count of 3 and 900
    // bytes to copy.
    header.RecordCount = bytes / static_cast<uint32_t>(sizeof(KX_EVENT_RECORD));
    header.NextSequence = next;
    header.RecordBytes = header.RecordCount * sizeof(KX_EVENT_RECORD);
    header.MemoryId = memoryId;
    // The reply goes out in two pieces, header at offset 0 and records right behind it, so this
    // function finishes the command itself instead of using KX_MgmtSendReply. If the allocation
    // below fails, the header is already in the host buffer and the status alone tells the host
    // that no records follow.
    KX_MgmtCopyToHost(command, 0, &header, sizeof(header));
    uint32_t status = KX_STATUS_SUCCESS;
    if (header.RecordBytes != 0) {
        const uint32_t copy = static_cast<uint32_t>(header.RecordBytes);
        uint8_t* records = static_cast<uint8_t*>(KX_MALLOC(copy));
        if (records == nullptr) {
            KX_MgmtReadFails(command, KX_STATUS_NO_MEMORY);
            return;
        }
        // The log's records may lie in a memory other than the CPU's, named by memoryId. They are
        // brought into a CPU buffer first because the copy to the host starts from an ordinary
        // pointer.
        KX_OsServices->CopyMemory(records, reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                                  KX_MEMORY_ID_CPU, memoryId, copy);
        KX_MgmtCopyToHost(command, sizeof(header), records, copy);
        KX_FREE(records);
    }
    KX_MgmtFinish(command, status, true, KX_LastCommandGeneration);
}

namespace {

// Bytes of the free blocks of the core allocation pool: every block below the first free one is
// in use.
uint32_t KX_PoolFreeBytes(const KX_MALLOC_POOL* pool)
{
    // Summed in 64 bits so that the total cannot wrap on the way, then held at UINT32_MAX to fit
    // the 32-bit reply field.
    uint64_t bytes = 0;
    for (const KX_POOL_BLOCK_HEADER* h = pool->pFirstFree; h != nullptr; h = h->pNext) {
        // The list behind the first free block can also hold blocks in use, so each one is tested.
        if (h->Free == 1) {
            bytes += h->Size;
        }
    }
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

} // namespace

// Reads 0x1007 and 0x1008: the counters the components keep, and the snapshots taken now.
// Counters no component keeps stay zero.
void KX_MgmtReplyStatistics(KX_IOC* command, bool reset)
{
    // Written on both read codes: the resetting read sets it and the plain read clears it again.
    KX_ZeroStats = reset ? 1 : 0;
    KX_MGMT_STATISTICS_REPLY reply{};
    // The size includes the text's terminating zero, so the Version field must be at least one
    // byte longer than the version text.
    std::memcpy(reply.Version, KX_CONFIG_DRIVER_VERSION_TEXT,
                sizeof(KX_CONFIG_DRIVER_VERSION_TEXT));
    // Copies the shorter of the two field sizes, so neither the source nor the reply is overrun.
    // The zero forced into the last byte keeps the name terminated even when the source fills the
    // whole field.
    std::memcpy(reply.ControllerName, KX_OsServices->ControllerName,
                sizeof(reply.ControllerName) < sizeof(KX_OsServices->ControllerName)
                    ? sizeof(reply.ControllerName)
                    : sizeof(KX_OsServices->ControllerName));
    reply.ControllerName[sizeof(reply.ControllerName) - 1] = 0;
    reply.Generation = KX_ConfigGeneration;
    reply.HostSectors = KX_IoStats.Sectors;
    reply.BusSectors = KX_BusSectors;
    reply.DoSmart = KX_DoSmart;
    reply.SmartPollInterval = KX_SmartPollInterval;
    // The bus figures of the bus I/O issue and of the raw path, which starts its commands on
    // the bus directly.
    reply.BusIosInFlight = KX_BusIoOutstanding + KX_RawIoStats.BusInFlight;
    // In-flight counts of the two paths add up, but their peaks need not have come at the same
    // moment, so the larger one is reported. Peaks of 40 and 5 give 40, not 45. The host request
    // peak below follows the same rule.
    reply.BusIosPeak = KX_BusIoOutstandingMax > KX_RawIoStats.BusPeak ? KX_BusIoOutstandingMax
                                                                      : KX_RawIoStats.BusPeak;
    reply.BusIosTotal = KX_BusIoCount + KX_RawIoStats.BusTotal;
    reply.BusCounters[0] = KX_BusReadSectors;
    reply.BusCounters[1] = KX_BusWriteSectors;
    reply.HostRequestsInFlight =
        KX_GenericStats.HostRequestsInFlight + KX_RawIoStats.RequestsInFlight;
    reply.HostRequestsPeak = KX_GenericStats.MostHostRequestsInFlight > KX_RawIoStats.RequestsPeak
                                 ? KX_GenericStats.MostHostRequestsInFlight
                                 : KX_RawIoStats.RequestsPeak;
    reply.HostRequestsTotal = KX_IoStats.Requests;
    reply.EntryCounters[0] = KX_IoStats.Reads;
    reply.EntryCounters[1] = KX_IoStats.Writes;
    reply.ChildrenInFlight = KX_RawIoStats.ChildrenInFlight;
    reply.ChildrenPeak = KX_RawIoStats.ChildrenPeak;
    reply.BufferPoolCounters[0] = KX_DataMemoryReadWaits;
    reply.BufferPoolCounters[1] = KX_DataMemoryOtherWaits;
    reply.FreeIocs = KX_FreeIocCount;
    reply.CleanLruBuffers = KX_CleanLru.Buffers;
    reply.DirtyLruBuffers = KX_DirtyLru.Buffers;
    reply.FreeDataBuffers = KX_FreeBufferCount;
    reply.LongestInternal = KX_SimpleIoLatencyMax;
    reply.LongestDirect = KX_DirectIoLatencyMax;
    reply.LongestChildren = KX_SimpleIoChildLatencyMax;
    reply.PathModeZero = KX_OsServices->IoPathMode == 0 ? 1 : 0;
    reply.DirectInFlight = KX_DirectIoOutstanding;
    reply.InternalInFlight = KX_SimpleIoOutstanding;
    // Zero here means that the write lock queue is empty.
    reply.LockHolderLine =
        pConfigWriteLockQueueHead != nullptr ? pConfigWriteLockQueueHead->LockLine : 0;
    reply.ReservedIocs = KX_ReservedIocsInUse;
    reply.ActiveCacheBuffers = KX_ActiveBuffers;
    reply.BuffersInProgressLimit = KX_BuffersInProgressLimit;
    reply.ActiveBuffersLimitUpper = KX_ActiveBuffersLimitUpper;
    reply.RescanActive = KX_RescanInProgress;
    reply.PoolFreeBytes = KX_PoolFreeBytes(&KX_MallocPool);
    static const uint32_t limits[24] = {1,    1024, 8192, 1,  4096, 1,   100, 8192,
                                        10,   50,   64,   30, 1,    96,  96,  128,
                                        1024, 96,   96,   12, 12,   256, 256, 8192};
    std::memcpy(reply.Limits, limits, sizeof(limits));
    // Entry 11 is the one figure of the table that is replaced by a live value; the 30 in the
    // constant array is never sent.
    reply.Limits[11] = KX_ActiveFlushesLimit;
    reply.DataRateLimit = 128;
    // Clearing comes after the reply is filled, so the host receives the figures as they stood
    // before the reset. Moving this block up would send zeros.
    if (reset) {
        // The counters start again; the sector counts, what is in flight now, the peaks and
        // the snapshots stay.
        KX_BusIoCount = 0;
        KX_RawIoStats.BusTotal = 0;
        KX_BusReadSectors = 0;
        KX_BusWriteSectors = 0;
        KX_IoStats.Requests = 0;
        KX_IoStats.Reads = 0;
        KX_IoStats.Writes = 0;
        KX_DataMemoryReadWaits = 0;
        KX_DataMemoryOtherWaits = 0;
        KX_SimpleIoLatencyMax = 0;
        KX_DirectIoLatencyMax = 0;
        KX_SimpleIoChildLatencyMax = 0;
    }
    KX_MgmtSendReply(command, &reply, sizeof(reply));
}

// Reads 0x1009, 0x100A and 0x1012: the 50 rows as a snapshot; row 0 carries the generation and
// the row count, and no row's routine address leaves the driver.
void KX_MgmtReplyInjection(KX_IOC* command, KX_ERROR_INJECTION_TABLE* table)
{
    // These two fields are stamped into the live table, not into the copy, so they must be set
    // before the snapshot is taken.
    table->Row[0].Generation = KX_ConfigGeneration;
    table->Row[0].ArmedCount = table->Count;
    uint8_t* snapshot = static_cast<uint8_t*>(KX_MALLOC(sizeof(table->Row)));
    if (snapshot == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_NO_MEMORY, true, KX_ConfigGeneration);
        return;
    }
    std::memcpy(snapshot, table->Row, sizeof(table->Row));
    // Only the copy is wiped, so the armed rows of the live table keep their routines. The
    // snapshot is a plain byte array, which is why each row is found by its index times the row
    // size.
    for (uint32_t i = 0; i < KX_INJECTION_TABLE_ROWS; ++i) {
        std::memset(snapshot + i * sizeof(KX_ERROR_INJECTION_POINT) +
                        offsetof(KX_ERROR_INJECTION_POINT, Stage),
                    0, sizeof(uint64_t));
    }
    KX_MgmtSendReplyThenFree(command, snapshot, sizeof(table->Row));
}

// The reply has a fixed size of KX_MGMT_TUNABLES_BYTES, which must hold at least
// KX_TUNABLE_TABLE_ENTRIES entries, or the loop would write past the allocation. Entries beyond
// the table stay zero.
void KX_MgmtReplyTunables(KX_IOC* command)
{
    KX_MGMT_TUNABLE_ENTRY* entries =
        static_cast<KX_MGMT_TUNABLE_ENTRY*>(KX_MALLOC(KX_MGMT_TUNABLES_BYTES));
    if (entries == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_NO_MEMORY, true, KX_ConfigGeneration);
        return;
    }
    // Clears the whole buffer because all of it goes to the host: without this, unused entries
    // would carry old pool contents.
    std::memset(entries, 0, KX_MGMT_TUNABLES_BYTES);
    for (uint32_t i = 0; i < KX_TUNABLE_TABLE_ENTRIES; ++i) {
        std::memcpy(entries[i].Name, KX_Tunables[i].Name, sizeof(entries[i].Name));
        // A tunable with no variable behind it reports 0, which the host cannot tell from a
        // variable that holds 0.
        entries[i].Value = KX_Tunables[i].pVariable != nullptr ? *KX_Tunables[i].pVariable : 0;
    }
    KX_MgmtSendReplyThenFree(command, entries, KX_MGMT_TUNABLES_BYTES);
}

// Read 0x101B: the controller families keep no dump routine, so the 64 KiB collected are
// zero; the host gets as much of them as its transfer holds.
void KX_MgmtReplyControllerDump(KX_IOC* command)
{
    uint8_t* dump = static_cast<uint8_t*>(KX_MALLOC(KX_MGMT_DUMP_BYTES));
    if (dump == nullptr) {
        KX_MgmtFinish(command, KX_STATUS_NO_MEMORY, true, KX_ConfigGeneration);
        return;
    }
    std::memset(dump, 0, KX_MGMT_DUMP_BYTES);
    KX_MgmtCopyToHost(command, 0, dump, KX_MGMT_DUMP_BYTES);
    KX_FREE(dump);
    // The command succeeds even when the host's transfer took less than the full dump.
    KX_MgmtFinish(command, KX_STATUS_SUCCESS, true, KX_LastCommandGeneration);
}

// Names the codes that carry no command: those outside the read range and five gaps inside it. It
// is asked after the switch has found no case, and decides just which failure the host sees. Code
// 0x1005 is answered as unknown, while a code in the range that is neither a gap nor a case is
// answered as unsupported.
bool KX_MgmtUnusedReadCode(uint32_t code)
{
    return code < KX_CMD_FIRST_READ_CODE || code > KX_CMD_LAST_READ_CODE || code == 0x1005 ||
           code == 0x1006 || code == 0x1011 || code == 0x1013 || code == 0x1017;
}

// The finish state has to be in place before the machine runs, since a machine may complete the
// command before it returns. For the same reason callers return straight after this call and leave
// the command alone.
void KX_MgmtStartRead(KX_IOC* command, uint32_t finishState, KX_IOC_CALLBACK machine)
{
    KX_MgmtPrepareMachine(command, finishState);
    machine(command);
}

} // namespace

// Gives a view of the stored read command, not a copy, so it is valid only as long as
// pReadConfigStruct stays in place. The length is found in two steps: a first view of full packet
// size lets the size routine read the code and member count, and the view returned is cut to the
// result. With no stored command the view is null with length 0.
KX_MGMT_PACKET KX_MgmtStoredRead(const KX_IOC* command)
{
    const uint8_t* stored = static_cast<const uint8_t*>(command->pReadConfigStruct);
    if (stored == nullptr) {
        return KX_MGMT_PACKET{nullptr, 0};
    }
    // The stored length is fixed by the read code and the member count the registration
    // checked against what it received.
    KX_MGMT_PACKET all{stored, KX_CONFIG_PACKET_SIZE};
    return KX_MGMT_PACKET{stored, KX_MgmtStoredReadSize(&all)};
}

// Dispatches on the code in the first four bytes of the stored command. Each path either replies,
// fails the command or hands it to a machine, and does so once; a new case must therefore return,
// because falling out of the switch would fail a command that is already answered or running.
void KX_MgmtRunReadCode(KX_IOC* command)
{
    KX_MGMT_PACKET params = KX_MgmtStoredRead(command);
    uint32_t code = 0;
    KX_MgmtRead32(&params, 0, &code);
    KX_Trace("\tReadPartOfReadCommand: 0x%08x\n", code);
    switch (code) {
    case KX_CMD_GET_CONFIG_INFO: {
        KX_AlarmNotifyEnabled = 1;
        uint32_t generation = 0;
        KX_MgmtRead32(&params, 4, &generation);
        // Only an older, nonzero generation is served from the previous configurations. With the
        // current generation at 12, a request for 9 goes there, while 0, 12 and 15 get the current
        // configuration. The comparison uses the low 32 bits of the current generation, the width
        // the host sends.
        if (generation != 0 && generation < static_cast<uint32_t>(KX_ConfigGeneration)) {
            KX_MgmtStartRead(command, KX_CONFIG_FINISH_PREVIOUS_READ, KX_ReadPreviousConfigCommand);
        } else {
            KX_MgmtStartRead(command, KX_CONFIG_FINISH_CONFIG_INFO, KX_GetConfigInfo);
        }
        return;
    }
    case KX_CMD_GET_CONFIG_CHANGE:
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_CONFIG_CHANGE, KX_GetConfigChange);
        return;
    case KX_CMD_GET_LIMITS:
        KX_MgmtReplyLimits(command);
        return;
    case KX_CMD_SIGNAL_AND_GET_LIMITS:
        // The alarm call comes first; the reply is the same as for the plain limits read.
        KX_SignalAlarm(3, 0);
        KX_MgmtReplyLimits(command);
        return;
    case KX_CMD_GET_TRACE_STATUS:
        KX_MgmtReplyTraceStatus(command);
        return;
    case KX_CMD_GET_TRACE_RECORD:
        KX_MgmtReplyTraceRecord(command);
        return;
    case KX_CMD_GET_COMMAND_STATUS:
        KX_MgmtReplyCommandStatus(command, &params);
        return;
    case KX_CMD_FETCH_HOST_DATA:
        // Machines that need no finish of their own share KX_CONFIG_FINISH_READ_MACHINE; the rest
        // are given a state that names their particular ending.
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_READ_MACHINE, KX_CmdFetchHostData);
        return;
    case KX_CMD_READ_RESERVED_AREA:
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_READ_MACHINE, KX_CmdReadReservedArea);
        return;
    case KX_CMD_PASS_THROUGH_IN:
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_READ_MACHINE, KX_CmdPassThroughIn);
        return;
    case KX_CMD_PASS_THROUGH_OUT:
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_READ_MACHINE, KX_CmdPassThroughOut);
        return;
    case KX_CMD_GET_EVENTS:
        KX_MgmtReplyEvents(command, &params);
        return;
    case KX_CMD_GET_STATISTICS:
    case KX_CMD_GET_AND_RESET_STATISTICS:
        KX_MgmtReplyStatistics(command, code == KX_CMD_GET_AND_RESET_STATISTICS);
        return;
    case KX_CMD_GET_INJECTION_POINTS:
        // The three injection tables have the same type, so one routine serves them and the code
        // merely picks the table.
        KX_MgmtReplyInjection(command, &KX_InjectionPoints);
        return;
    case KX_CMD_GET_BBR_INJECTION_POINTS:
        KX_MgmtReplyInjection(command, &KX_InjectionBbr);
        return;
    case KX_CMD_GET_MEM_INJECTION_POINTS:
        KX_MgmtReplyInjection(command, &KX_InjectionMem);
        return;
    case KX_CMD_GET_TUNABLES:
        KX_MgmtReplyTunables(command);
        return;
    case KX_CMD_QUERY_TRANSFORM_SIZE:
        // Both size queries run the same machine, KX_ConfigRead. The finish state is what tells
        // them apart here, so the two must not be merged.
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_QUERY_TRANSFORM, KX_ConfigRead);
        return;
    case KX_CMD_QUERY_CREATE_SIZE:
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_QUERY_CREATE, KX_ConfigRead);
        return;
    case KX_CMD_GET_SMARTLOG_DATA:
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_SMARTLOG, KX_CmdGetSmartLogData);
        return;
    case KX_CMD_READ_CONTROLLER_FIRMWARE:
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_READ_MACHINE, KX_CmdReadControllerFirmware);
        return;
    case KX_CMD_GET_CONTROLLER_DUMP:
        KX_MgmtReplyControllerDump(command);
        return;
    case KX_CMD_NOT_ALLOWED_101A:
        // This code has its own case so that the host gets a distinct status; without it the
        // request would drop to the general failures below.
        KX_MgmtReadFails(command, KX_STATUS_NOT_ALLOWED);
        return;
    default:
        break;
    }
    if (KX_MgmtUnusedReadCode(code)) {
        KX_Trace("Write command is unknown: %d\n", code);
        KX_MgmtReadFails(command, KX_STATUS_UNKNOWN_COMMAND);
        return;
    }
    KX_MgmtReadFails(command, KX_STATUS_UNSUPPORTED);
}
