// The write commands of the management channel: the small ones done in place, and the hand-over
// of the others to their machines on the command IOC, each started in the finishing state that
// KX_CoreConfigIo resumes when the machine completes it.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_hw_services.h"
#include "kx_init_services.h"
#include "kx_io_inject.h"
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

// Write command 1: registers the read command at packet offset 32 under the header's channel
// id. The stored copy is the read command's fixed length, zero past what was received.
uint32_t KX_MgmtWritePartOfRead(const KX_MGMT_PACKET* packet, uint32_t channelId)
{
    // At least one byte must follow the header, which also keeps the subtraction below from
    // wrapping.
    if (packet->Length <= sizeof(KX_CONFIG_WRITE_COMMAND)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_MGMT_PACKET command{packet->pBytes + sizeof(KX_CONFIG_WRITE_COMMAND),
                           packet->Length - static_cast<uint32_t>(sizeof(KX_CONFIG_WRITE_COMMAND))};
    uint32_t size = KX_MgmtStoredReadSize(&command);
    // Channel id 0 marks a free entry in the table, so it cannot be registered; a stored size of 0
    // means there is nothing to keep.
    if (size == 0 || channelId == 0) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_CONFIG_CHANNEL_ENTRY* free = nullptr;
    // The loop goes on after a free entry is found, because the same id may stand further down.
    // With entry 0 free and the id in entry 3, the answer is KX_STATUS_KEY_EXISTS and entry 0
    // stays free.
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
    // Allocated before the entry is touched, so a failure leaves the table and its sequence
    // counter as they were.
    void* copy = KX_MALLOC(size);
    if (copy == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    KX_MgmtCopyPacket(&command, 0, copy, size);
    // The entry keeps the allocated copy from here on, so the registration does not depend on the
    // packet's lifetime. The sequence stamp is taken before the counter advances, so successive
    // registrations get successive values.
    free->ChannelId = channelId;
    free->Sequence = KX_ConfigChannelTable.Sequence++;
    free->pCommand = copy;
    free->CommandBytes = size;
    return KX_STATUS_SUCCESS;
}

// Write command 43: keeps the packet as received, header included.
uint32_t KX_MgmtStoreHostData(const KX_MGMT_PACKET* packet)
{
    // Only one packet is kept. The old one is freed before the new allocation, so if that fails
    // the store is left empty, with a null pointer and a size of 0, and the earlier data is lost.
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

// All the fields are read before the event is posted, so a packet that ends within the arguments
// posts nothing. The event gets the current alarm level, not one from the packet.
uint32_t KX_MgmtPostEvent(const KX_MGMT_PACKET* packet)
{
    uint16_t code = 0;
    uint32_t arguments[8] = {};
    if (!KX_MgmtRead16(packet, offsetof(KX_MGMT_POST_EVENT, EventCode), &code)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        // The arguments are consecutive 32-bit words: argument 7 is read 28 bytes after the first.
        if (!KX_MgmtRead32(packet, offsetof(KX_MGMT_POST_EVENT, Arguments) + 4 * i,
                           &arguments[i])) {
            return KX_STATUS_INVALID_PARAMETER;
        }
    }
    KX_PostEvent(KX_CurrentAlarmLevel(), code, arguments[0], arguments[1], arguments[2],
                 arguments[3], arguments[4], arguments[5], arguments[6], arguments[7]);
    return KX_STATUS_SUCCESS;
}

// Commands 12, 13 and 32: a row of 50 or more, or a packet too short for the fields, is
// refused with 7 and changes nothing.
uint32_t KX_MgmtArmInjectionPoint(const KX_MGMT_PACKET* packet, KX_ERROR_INJECTION_TABLE* table)
{
    uint32_t row = 0;
    uint32_t count = 0;
    uint16_t handle = 0;
    // The row is compared only once all three reads have succeeded, and the table is written only
    // after that, so a refusal cannot leave a row half armed.
    if (!KX_MgmtRead32(packet, offsetof(KX_MGMT_ARM_INJECTION, Row), &row) ||
        !KX_MgmtRead32(packet, offsetof(KX_MGMT_ARM_INJECTION, ArmedCount), &count) ||
        !KX_MgmtRead16(packet, offsetof(KX_MGMT_ARM_INJECTION, DeviceHandle), &handle) ||
        row >= KX_INJECTION_TABLE_ROWS) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    table->Row[row].ArmedCount = count;
    // Number 0 names no device, so it serves here to arm the row for any device; another value
    // limits it to that number.
    table->Row[row].DeviceFilter = handle == 0 ? KX_INJECTION_ANY_DEVICE : handle;
    return KX_STATUS_SUCCESS;
}

// Command 16: the rescan runs unless the core is stopped or a rescan (the core's or the
// controllers') is already under way.
void KX_MgmtRescan(KX_IOC* command)
{
    // Posted before the checks, so a rescan that is then refused leaves its event too.
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_RESCAN_REQUESTED, 0, 0, 0, 0, 0, 0, 0, 0);
    if (KX_CoreRunning != 1 || KX_RescanInProgress != 0 || KX_RescanActive != 0 ||
        KX_HW_RescanActive != 0) {
        KX_MgmtFinish(command, KX_STATUS_SHUTDOWN, true, KX_LastCommandGeneration);
        return;
    }
    // The finish state goes on the command before the rescan starts, because the rescan may
    // complete the command.
    KX_MgmtPrepareMachine(command, KX_CONFIG_BARRIER);
    KX_ConfigRescan(command);
}

void KX_MgmtShutdown(KX_IOC* command)
{
    KX_MgmtPrepareMachine(command, KX_CONFIG_BARRIER);
    KX_ConfigShutdown(command);
}

// The answer of a command done in place: its status goes to the ring under the packet's own
// generation, as a refusal's does; record false keeps it out.
void KX_MgmtAnswer(KX_IOC* command, uint32_t status, bool record, uint64_t generation)
{
    KX_MgmtFinish(command, status, record, generation);
}

// The machine must find the finish state already in place: KX_PauseResumeStopTasks, for one, saves
// the command's state and callback on entry, and on a refusal calls that callback before it
// returns. For the same reason the command is not touched after the machine is called.
void KX_MgmtStart(KX_IOC* command, uint32_t finishState, KX_IOC_CALLBACK machine)
{
    KX_MgmtPrepareMachine(command, finishState);
    machine(command);
}

// Runs when the delay of KX_MgmtPauseThenStart is over, with this function still as the command's
// callback. KX_CoreConfigIo is put back first; otherwise the completion would come here again and
// start the deletion a second time.
void KX_DelayedDeleteDevice(KX_IOC* command)
{
    command->Callback = KX_CoreConfigIo;
    KX_DeleteDevice(command);
}

// The callback is put back for the same reason as in KX_DelayedDeleteDevice.
void KX_DelayedInitializeDevices(KX_IOC* command)
{
    command->Callback = KX_CoreConfigIo;
    KX_InitializeDevices(command);
}

// Deletion, disk initialisation and transforms run with the global adapter paused. The pause is
// one that needs an explicit resume; the command's own mark has its finish give it, whatever
// the command's outcome, so no path leaves the adapter paused and no other command's finish
// takes the resume away from it.
void KX_MgmtPauseAdapter(KX_IOC* command, uint32_t finishState)
{
    KX_MgmtPrepareMachine(command, finishState);
    KX_PauseGlobalAdapter(0);
    // Added to the flags already there, so other marks on the command survive.
    command->Flags2 |= KX_IOC_FLAG2_RESUME_AFTER_COMMAND;
}

// Leaves KX_MGMT_RESUME_DELAY_MS between the pause and the start of the work. Only the callback is
// replaced for the wait, so the finish state stays on the command, and delayed must restore the
// callback before it starts the machine.
void KX_MgmtPauseThenStart(KX_IOC* command, uint32_t finishState, KX_IOC_CALLBACK delayed)
{
    KX_MgmtPauseAdapter(command, finishState);
    command->Callback = delayed;
    KX_DelayIoc(command, KX_MGMT_RESUME_DELAY_MS);
}

} // namespace

// Each case either answers the command here or hands it to a machine that completes it later, then
// returns; only an unknown number reaches the code after the switch. A new case must do one of the
// two exactly once, or the command is left without an answer or gets two.
void KX_MgmtRunWriteCommand(KX_IOC* command, const KX_CONFIG_WRITE_COMMAND* header)
{
    const KX_MGMT_PACKET packet = KX_MgmtCommandPacket(command);
    const uint64_t generation = header->GenerationNumber;
    const uint32_t number = static_cast<uint32_t>(header->Command);
    switch (number) {
    case KX_CMD_WRITE_PART_OF_READ:
        // The false keeps this command's status out of the ring, whether the registration
        // succeeded or not.
        KX_MgmtAnswer(command, KX_MgmtWritePartOfRead(&packet, header->ChannelId), false,
                      generation);
        return;
    // These change nothing, but their success is still recorded under the packet's generation.
    case KX_CMD_NOP_5:
    case KX_CMD_NOP_6:
    case KX_CMD_NOP_46:
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    case KX_CMD_DRIVE_LETTER:
        KX_Trace("KX_CMD_DRIVE_LETTER - ignoring\n");
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    // This command and the two below share one handler and differ only in the table they arm.
    case KX_CMD_ARM_INJECTION_POINT:
        KX_MgmtAnswer(command, KX_MgmtArmInjectionPoint(&packet, &KX_InjectionPoints), true,
                      generation);
        return;
    case KX_CMD_ARM_BBR_INJECTION_POINT:
        KX_MgmtAnswer(command, KX_MgmtArmInjectionPoint(&packet, &KX_InjectionBbr), true,
                      generation);
        return;
    case KX_CMD_ARM_MEM_INJECTION_POINT:
        KX_MgmtAnswer(command, KX_MgmtArmInjectionPoint(&packet, &KX_InjectionMem), true,
                      generation);
        return;
    case KX_CMD_CLEAR_TRACE_FLAG:
        KX_TraceState.TraceFlag = 0;
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    case KX_CMD_SET_TRACE_FLAG:
        KX_TraceState.TraceFlag = 1;
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    case KX_CMD_SNAPSHOT_TRACE:
        // Moves the cursor to the current record count and leaves the records and the flag alone:
        // after 120 records the cursor is 120.
        KX_TraceState.TraceCursor = KX_TraceState.RecordCount;
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    case KX_CMD_RESET_TRACE:
        // The trace flag is cleared along with the counters, so after a reset it stays 0 until
        // KX_CMD_SET_TRACE_FLAG sets it again.
        KX_TraceState.TraceCursor = 0;
        KX_TraceState.RecordCount = 0;
        KX_TraceState.SecondCounter = 0;
        KX_TraceState.TraceFlag = 0;
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    case KX_CMD_REPORT_MEMORY_LEAKS:
        KX_ReportMemoryLeaks();
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    case KX_CMD_SIGNAL_ALARM:
        KX_SignalAlarm(3, 0);
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    case KX_CMD_POST_EVENT:
        KX_MgmtAnswer(command, KX_MgmtPostEvent(&packet), true, generation);
        return;
    case KX_CMD_STORE_HOST_DATA:
        KX_MgmtAnswer(command, KX_MgmtStoreHostData(&packet), true, generation);
        return;
    // Refused whatever the packet holds, and like the channel registration not recorded in the
    // ring.
    case KX_CMD_NOT_ALLOWED_45:
        KX_MgmtAnswer(command, KX_STATUS_NOT_ALLOWED, false, generation);
        return;
    case KX_CMD_BUZZ_ON:
    case KX_CMD_BUZZ_OFF: {
        // The flag is only traced; the command number alone decides between on and off. A packet
        // too short to hold it is therefore not refused and traces 0.
        uint32_t flag = 0;
        KX_MgmtRead32(&packet, sizeof(KX_CONFIG_WRITE_COMMAND), &flag);
        KX_Trace(number == KX_CMD_BUZZ_ON
                     ? "KX_CoreConfigIo entered for KX_CMD_BUZZ_ON flag = 0x%x\n"
                     : "KX_CoreConfigIo entered for KX_CMD_BUZZ_OFF flag = 0x%x\n",
                 flag);
        KX_HW_CMN_BroadcastAll(number == KX_CMD_BUZZ_ON ? 1 : 0);
        KX_MgmtAnswer(command, KX_STATUS_SUCCESS, true, generation);
        return;
    }
    case KX_CMD_UPDATE_CONFIG:
        KX_MgmtStart(command, KX_CONFIG_FINISH_UPDATE, KX_ConfigUpdateCommand);
        return;
    case KX_CMD_RESCAN:
        KX_MgmtRescan(command);
        return;
    case KX_CMD_SHUTDOWN:
        KX_MgmtShutdown(command);
        return;
    case KX_CMD_INJECT_ERROR:
    case KX_CMD_UPDATE_CONTROLLER_FIRMWARE:
    case KX_CMD_FIND_CONTROLLER:
    case KX_CMD_CONTROLLER_QUERY:
    case KX_CMD_DOWNLOAD_DRIVE_FIRMWARE:
        // All five go through the same forwarding machine and differ in how they finish: the error
        // injection, the find and the query end in KX_CONFIG_FINISH_FORWARD, the two firmware
        // commands in KX_CONFIG_FINISH_COMMAND.
        KX_MgmtStart(command,
                     number == KX_CMD_INJECT_ERROR || number == KX_CMD_FIND_CONTROLLER ||
                             number == KX_CMD_CONTROLLER_QUERY
                         ? KX_CONFIG_FINISH_FORWARD
                         : KX_CONFIG_FINISH_COMMAND,
                     KX_ForwardPhysicalDeviceCommand);
        return;
    case KX_CMD_MANAGE_PHYSICAL_DEVICE:
        KX_MgmtStart(command, KX_CONFIG_FINISH_COMMAND, KX_ManagePhysicalDeviceCommand);
        return;
    case KX_CMD_CREATE_DEVICE:
        KX_MgmtStart(command, KX_CONFIG_FINISH_CREATE, KX_CreateDevice);
        return;
    case KX_CMD_DELETE_DEVICE:
        // The deletion starts only after the pause and the delay, through KX_DelayedDeleteDevice,
        // so this call returns with the command still pending.
        KX_MgmtPauseThenStart(command, KX_CONFIG_FINISH_DELETE, KX_DelayedDeleteDevice);
        return;
    case KX_CMD_INITIALIZE_DEVICE:
        KX_MgmtPauseThenStart(command, KX_CONFIG_BARRIER, KX_DelayedInitializeDevices);
        return;
    case KX_CMD_MANAGE_DEVICE:
        KX_MgmtStart(command, KX_CONFIG_FINISH_MANAGE, KX_ManageDevice);
        return;
    case KX_CMD_TRANSFORM_DEVICE:
        // Pauses the adapter as a deletion does, but starts the machine at once, without the
        // delay.
        KX_MgmtPauseAdapter(command, KX_CONFIG_FINISH_TRANSFORM);
        KX_TransformDevice(command);
        return;
    case KX_CMD_SPLIT_MIRROR:
        KX_MgmtStart(command, KX_CONFIG_FINISH_SPLIT, KX_SplitDevice);
        return;
    case KX_CMD_RELEASE_DEVICES:
        KX_MgmtStart(command, KX_CONFIG_FINISH_RELEASE, KX_ReleaseLogicalDevices);
        return;
    case KX_CMD_RESET_LOGS:
        KX_MgmtStart(command, KX_CONFIG_FINISH_RESET_LOGS, KX_CmdResetLogs);
        return;
    case KX_CMD_CONTROL_TASKS:
        KX_MgmtStart(command, KX_CONFIG_FINISH_COMMAND, KX_PauseResumeStopTasks);
        return;
    case KX_CMD_START_COPY:
        // Runs the same machine as KX_CMD_TRANSFORM_DEVICE, but without pausing the adapter and
        // with the general finish state, so no resume mark is set here.
        KX_MgmtStart(command, KX_CONFIG_FINISH_COMMAND, KX_TransformDevice);
        return;
    case KX_CMD_UPDATE_PREVIOUS_CONFIG:
        KX_MgmtStart(command, KX_CONFIG_FINISH_COMMAND, KX_ConfigUpdatePreviousCommand);
        return;
    case KX_CMD_SWAP_DEVICE_NUMBERS:
        KX_MgmtStart(command, KX_CONFIG_FINISH_COMMAND, KX_SwapLogicalDeviceNumbers);
        return;
    case KX_CMD_WRITE_RESERVED_AREA:
        KX_MgmtStart(command, KX_CONFIG_FINISH_COMMAND, KX_CmdWriteReservedArea);
        return;
    default:
        break;
    }
    // An unknown number changes nothing, but its refusal is recorded under the packet's
    // generation.
    KX_Trace("WRITE COMMAND, Unknown write command %d\n", header->Command);
    KX_MgmtAnswer(command, KX_STATUS_BAD_OFFSET, true, generation);
}
