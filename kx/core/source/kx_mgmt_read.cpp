// The read codes of the management channel: a stored read command runs when the host reads
// its channel id. Small replies are built here and copied to byte 0 of the host buffer; the
// others go to their machines on the command IOC, which write straight into the host buffer.
#include <cstring>

#include "kx_config_services.h"
#include "kx_init_services.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_summary.h"

namespace {

void KX_MgmtReplyLimits(KX_IOC* command)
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

void KX_MgmtReplyTraceStatus(KX_IOC* command)
{
    KX_MGMT_TRACE_STATUS_REPLY reply{KX_TraceState.RecordCount, KX_TraceState.TraceCursor,
                                     KX_TraceState.TraceFlag, KX_TraceState.SecondCounter, 1};
    KX_MgmtSendReply(command, &reply, sizeof(reply));
}

void KX_MgmtReplyTraceRecord(KX_IOC* command)
{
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
}

void KX_MgmtReplyCommandStatus(KX_IOC* command, const KX_MGMT_PACKET* params)
{
    uint64_t generation = 0;
    KX_MgmtRead64(params, offsetof(KX_MGMT_GET_COMMAND_STATUS, Generation), &generation);
    int32_t status =
        KX_ConfigStatusRing.Entries[generation & (KX_CONFIG_STATUS_RING_ENTRIES - 1)].Status;
    KX_MgmtSendReply(command, &status, sizeof(status));
}

bool KX_MgmtUnusedReadCode(uint32_t code)
{
    return code < KX_CMD_FIRST_READ_CODE || code > KX_CMD_LAST_READ_CODE || code == 0x1005 ||
           code == 0x1006 || code == 0x1011 || code == 0x1013 || code == 0x1017;
}

void KX_MgmtStartRead(KX_IOC* command, uint32_t finishState, KX_IOC_CALLBACK machine)
{
    KX_MgmtPrepareMachine(command, finishState);
    machine(command);
}

} // namespace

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
        if (generation != 0 && generation < static_cast<uint32_t>(KX_ConfigGeneration)) {
            KX_MgmtStartRead(command, KX_CONFIG_FINISH_PREVIOUS_READ, KX_ReadPreviousConfigCommand);
        } else {
            KX_MgmtStartRead(command, KX_CONFIG_FINISH_CONFIG_INFO, KX_GetConfigInfo);
        }
        return;
    }
    case KX_CMD_GET_LIMITS:
        KX_MgmtReplyLimits(command);
        return;
    case KX_CMD_SIGNAL_AND_GET_LIMITS:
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
        KX_MgmtStartRead(command, KX_CONFIG_FINISH_READ_MACHINE, KX_CmdFetchHostData);
        return;
    case KX_CMD_NOT_ALLOWED_101A:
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
