// Hardware management commands: IOCs addressed to device 0xFFFF carry a 1024-byte packet
// (writes) or fetch a message stored earlier under a key (reads). Every length and offset in
// a packet is checked against the bytes the request really holds.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_mgmt_format.h"
#include "kx_os_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"

// Runs the commands behind KX_HW_CMN_ManagementCommand, which checks the buffer, sends reads to
// KX_HW_ReadMessage and writes to KX_HW_WriteCommand, and completes the IOC with their status
// unless a family took it. A message exchange takes three requests in order: a read at LBA 0
// returns a fresh key from this counter, a write stores a record in KX_HwChannelTable under a key,
// and a read with that key as its LBA acts on the record and removes it. Power cycles of
// SATA-family controllers also keep an order: abort, reinitialize, mark started, enable
// interrupts.
uint32_t KX_HW_NextMessageKey;
// Set by KX_HW_CMN_PowerCycleController once it has aborted a controller's commands;
// KX_HW_PowerCycleAll leaves it as it is.
uint32_t KX_HW_PowerCycleMark;
uint8_t KX_HW_DriveCommandBuffer[KX_HW_DRIVE_COMMAND_BUFFER_SIZE];

namespace {

constexpr uint32_t kKeyStep = 16;
// Keys run 16, 32 and so on up to 0x7FFFF0, then start at 16 again. Key 0 is not handed out,
// because LBA 0 is the request for a key.
constexpr uint32_t kKeyLimit = 0x800000;
constexpr uint32_t kMessageRecord = 32; // the stored record starts here in command 1
constexpr uint32_t kFlashTries = 10;

constexpr uint32_t KX_HW_MSG_SYSTEM_INFO = 4096;
constexpr uint32_t KX_HW_MSG_DRIVE_DATA = 4115;
constexpr uint32_t KX_HW_MSG_CONTROLLER_FIRMWARE = 4117;

// Frame descriptor fields of command 37 (offsets in the packet).
constexpr uint32_t kFrameLength = 48;
constexpr uint32_t kFrameDataOffset = 64;

// Copies from CPU memory into the request's memory; the IOC only supplies the memory id. The
// caller must already have limited the length to the buffer.
void KX_HW_CopyOut(KX_IOC* ioc, void* to, const void* from, uint32_t length)
{
    KX_HW_REQUEST_BUFFER b = KX_HW_RequestBuffer(ioc);
    if (KX_OsServices != nullptr && KX_OsServices->CopyMemory != nullptr) {
        KX_OsServices->CopyMemory(to, from, b.MemoryId, KX_MEMORY_ID_CPU, length);
    } else {
        std::memcpy(to, from, length);
    }
}

// LBA 0 asks for a key; any other LBA is the key of a stored record, whose first word selects the
// action. A record serves one read: it is removed afterwards even when the action failed or its
// type is unknown.
uint32_t KX_HW_ReadMessage(KX_IOC* ioc, const KX_HW_REQUEST_BUFFER& b)
{
    if (ioc->Lba == 0) {
        KX_HW_NextMessageKey += kKeyStep;
        if (KX_HW_NextMessageKey >= kKeyLimit) {
            KX_HW_NextMessageKey = kKeyStep;
        }
        // The counter has already moved, so a buffer under 4 bytes uses up a key without returning
        // it.
        if (b.Length < sizeof(uint32_t)) {
            return KX_STATUS_NO_BUFFER;
        }
        uint32_t key = KX_HW_NextMessageKey;
        KX_HW_CopyOut(ioc, b.Address, &key, sizeof(key));
        return KX_STATUS_SUCCESS;
    }
    uint32_t key = static_cast<uint32_t>(ioc->Lba);
    const uint8_t* record =
        static_cast<const uint8_t*>(KX_KeyedBufferFind(&KX_HwChannelTable, key));
    if (record == nullptr) {
        return KX_STATUS_NOT_FOUND;
    }
    uint32_t status = KX_STATUS_SUCCESS;
    switch (KX_HW_Get32(record, 0)) {
    case KX_HW_MSG_SYSTEM_INFO:
        // The outcome is read back from ioc->Status, so it starts as success and changes only if
        // the call sets it.
        ioc->Status = KX_STATUS_SUCCESS;
        KX_HW_CMN_GetSystemInfo(ioc);
        status = ioc->Status;
        break;
    case KX_HW_MSG_DRIVE_DATA:
        KX_HW_CMN_ReadDriveCommandData(ioc);
        break;
    case KX_HW_MSG_CONTROLLER_FIRMWARE:
        status = KX_HW_CMN_ReadControllerFirmware(record);
        break;
    default:
        status = KX_STATUS_UNKNOWN_COMMAND;
        break;
    }
    // Comes after the switch because the cases still read through record.
    KX_KeyedBufferRemove(&KX_HwChannelTable, key);
    return status;
}

// The packet holds the drive number at 32, the type at 36, the LBA at 40 and the count at 44. Type
// 4 ends an injection, 7 changes nothing, 8 sends the IOC to the family, and other types are
// stored in the drive's slot if the count is not 0.
uint32_t KX_HW_InjectError(const uint8_t* packet, KX_IOC* ioc)
{
    // Numbers 0 and 1 both give row 0 and number 5 gives row 4, so the bound is tested on the row,
    // not on the number.
    uint32_t row = KX_HW_SlotOfDriveNumber(KX_HW_Get16(packet, 32));
    if (row >= KX_HW_DeviceSlotCount || KX_HW_DeviceSlotTable[row].Drive == nullptr) {
        return KX_STATUS_UNSUPPORTED;
    }
    KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
    uint32_t type = KX_HW_Get32(packet, 36);
    uint32_t lba = KX_HW_Get32(packet, 40);
    uint32_t count = KX_HW_Get32(packet, 44);
    switch (type) {
    case 4:
        slot->InjectMode = 0;
        slot->InjectLba = 0;
        slot->InjectLeft = 0;
        return KX_STATUS_SUCCESS;
    case 7:
        return KX_STATUS_SUCCESS;
    case 8: {
        // WRITE UNCORRECTABLE goes through the SATA family's StartIo: the controller must
        // exist, be started and be of that family.
        KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot->Controller);
        if (!KX_HW_IsStarted(c) || !KX_HW_IsSata(c) || slot->Drive == nullptr) {
            return KX_STATUS_UNSUPPORTED;
        }
        // The management IOC itself is reused for a single sector; the packet's count plays no
        // part in this type.
        ioc->Flags |= KX_IOC_FLAG_INJECT_UNREADABLE;
        ioc->Lba = lba;
        ioc->SectorCount = 1;
        c->Family.StartIo(c->PrivateArea, slot->Drive->PortRecord, ioc);
        // The family completes the IOC from here. This value keeps KX_HW_CMN_ManagementCommand
        // from completing it a second time.
        return KX_HW_HANDED_TO_FAMILY;
    }
    }
    // A window of no injections would count down from 0 and never close.
    if (count == 0) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    // The mode is written last here and cleared first in type 4, so in program order a nonzero
    // mode goes with an LBA and count already filled in.
    slot->InjectLba = lba;
    slot->InjectLeft = count;
    slot->InjectMode = type;
    KX_HW_Print("set inject dev %u ErrorType %u ErrorCount %u BlockNumber 0x%x\n",
                KX_HW_Get16(packet, 32), type, count, lba);
    return KX_STATUS_SUCCESS;
}

// KX_HW_WriteCommand reports success as soon as this returns, without waiting for a delayed
// rescan.
void KX_HW_Rescan(void)
{
    if (KX_AdapterPaused != 0 || KX_FreeIocCount == 0) {
        // Already paused, or no IOC to carry the delay: rescan now rather than not at all.
        KX_HW_CMN_RescanAll();
        return;
    }
    KX_IOC* delayed = KX_GetIoc(nullptr);
    delayed->Status = KX_STATUS_SUCCESS;
    delayed->Callback = KX_HW_CMN_RescanDone;
    // The pause is taken before the IOC is handed to the delay, so it is requested before
    // KX_HW_CMN_RescanDone can run.
    KX_HW_HoldPause();
    KX_DelayIoc(delayed, 1500);
}

// Works in two passes: the first reinitializes the controllers, the second enables interrupts. No
// SATA-family interrupt is enabled by the second pass until the first has gone through the whole
// table.
void KX_HW_PowerCycleAll(void)
{
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c == nullptr) {
            continue;
        }
        if (KX_HW_IsNvme(c)) {
            if (KX_HW_NvmeOps.PowerUp != nullptr) {
                KX_HW_NvmeOps.PowerUp(c->Adapter.NvmeController);
            }
            c->State = KX_CTRL_STARTED;
            continue;
        }
        if (c->InitFailed != 0) {
            continue;
        }
        KX_HW_CMN_AbortController(c, KX_STATUS_IO_ERROR);
        c->Family.Reinitialize(c->PrivateArea);
        // The second pass picks controllers by this state; without it this one's interrupts would
        // not be enabled there.
        c->State = KX_CTRL_STARTED;
    }
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (KX_HW_IsSata(c) && KX_HW_IsStarted(c)) {
            c->Family.SetStarted(c->PrivateArea, 1);
            c->Family.EnableInterrupts(c->PrivateArea, -1);
        }
    }
}

// Passes the frame on only when it lies within the bytes received. A failure is also posted as
// event 1127 with the controller's index, or 0xFFFFFFFF when the id matches none; a failed
// allocation returns before that.
uint32_t KX_HW_ControllerFirmwareFrame(const uint8_t* packet, KX_IOC* ioc,
                                       const KX_HW_REQUEST_BUFFER& b)
{
    uint8_t* request = static_cast<uint8_t*>(KX_MALLOC(KX_HW_MGMT_REQUEST_SIZE));
    if (request == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    // Only what the request holds is copied; the frame must lie inside it.
    uint32_t received = b.Length < KX_HW_MGMT_REQUEST_SIZE ? b.Length : KX_HW_MGMT_REQUEST_SIZE;
    std::memset(request, 0, KX_HW_MGMT_REQUEST_SIZE);
    KX_HW_CMN_CopyRequestBuffer(ioc, request, received);
    // Held in 64 bits so that the sum below cannot wrap. Offset 0x400 with length 0xFFFFFE00 gives
    // 0x100000200 and is refused; in 32 bits it would be 0x200 and could pass.
    uint64_t offset = KX_HW_Get32(packet, kFrameDataOffset);
    uint64_t length = KX_HW_Get32(packet, kFrameLength);
    uint32_t status = KX_STATUS_BAD_OFFSET;
    if (offset < received && offset + length <= received) {
        status = KX_HW_CMN_UpdateControllerFirmware(packet, request + offset);
    }
    if (status != KX_STATUS_SUCCESS) {
        KX_HW_CommonCtrlInfo* c = KX_HW_ControllerById(KX_HW_Get64(packet, 32));
        KX_HW_PostEvent(1127, c != nullptr ? c->Index : 0xFFFFFFFFu, status);
    }
    KX_FREE(request);
    return status;
}

// Tells only whether a controller matches in id, vendor and device together. Its state is not
// tested, so one that is not started is found too.
uint32_t KX_HW_FindController(const uint8_t* packet)
{
    // Bits 48 to 63 of the field are dropped, so what they hold cannot spoil the match.
    uint64_t id = KX_HW_Get64(packet, 32) & 0xFFFFFFFFFFFFull;
    uint16_t vendor = KX_HW_Get16(packet, 40);
    uint16_t device = KX_HW_Get16(packet, 44);
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c != nullptr && c->ControllerId == id && c->Adapter.VendorId == vendor &&
            c->Adapter.DeviceId == device) {
            return KX_STATUS_SUCCESS;
        }
    }
    return KX_STATUS_CONTROLLER_NOT_FOUND;
}

uint32_t KX_HW_ControllerQuery(const uint8_t* packet)
{
    KX_HW_CommonCtrlInfo* c = KX_HW_ControllerById(KX_HW_Get64(packet, 32));
    if (c == nullptr || c->Family.ControllerQuery == nullptr) {
        return KX_STATUS_ERROR;
    }
    // The query gets the address of this local copy; only whether its result is zero reaches the
    // requester.
    uint32_t argument = KX_HW_Get32(packet, 40);
    return c->Family.ControllerQuery(c->PrivateArea, 0, &argument) != 0 ? KX_STATUS_SUCCESS
                                                                        : KX_STATUS_ERROR;
}

// Only the first byte of the packet selects the command. The returned status completes the IOC,
// except for KX_HW_HANDED_TO_FAMILY.
uint32_t KX_HW_WriteCommand(KX_IOC* ioc, const KX_HW_REQUEST_BUFFER& b)
{
    // The packet is the first 1024 bytes of the request; a shorter request holds no packet.
    if (b.Length < KX_HW_MGMT_PACKET_SIZE) {
        return KX_STATUS_NO_BUFFER;
    }
    uint8_t packet[KX_HW_MGMT_PACKET_SIZE];
    KX_HW_CMN_CopyRequestBuffer(ioc, packet, sizeof(packet));
    switch (packet[0]) {
    case KX_CMD_WRITE_PART_OF_READ:
        // Stores bytes 32 to 1023, 992 in all, under the key at offset 4. A record offset is
        // therefore the packet offset less 32: the id that KX_HW_CMN_ReadControllerFirmware reads
        // at 4 was at 36 in the packet.
        return KX_KeyedBufferAdd(&KX_HwChannelTable, KX_HW_Get32(packet, 4),
                                 packet + kMessageRecord, sizeof(packet) - kMessageRecord,
                                 KX_MEMORY_ID_CPU);
    case KX_CMD_INJECT_ERROR:
        return KX_HW_InjectError(packet, ioc);
    case KX_CMD_RESCAN:
        KX_HW_Rescan();
        return KX_STATUS_SUCCESS;
    case KX_CMD_MANAGE_PHYSICAL_DEVICE:
        KX_HW_CMN_ManagePhysicalDevice(packet, ioc);
        return ioc->Status;
    case KX_CMD_POWER_CYCLE:
        KX_HW_PowerCycleAll();
        return KX_STATUS_SUCCESS;
    case KX_CMD_UPDATE_CONTROLLER_FIRMWARE:
        return KX_HW_ControllerFirmwareFrame(packet, ioc, b);
    case KX_CMD_READ_DRIVE_DATA:
        // The data goes into the same buffer the packet came in; the stack copy of the packet is
        // not affected.
        KX_HW_CMN_ReadDriveCommandData(ioc);
        return KX_STATUS_SUCCESS;
    case KX_CMD_FIND_CONTROLLER:
        return KX_HW_FindController(packet);
    case KX_CMD_CONTROLLER_QUERY:
        return KX_HW_ControllerQuery(packet);
    case KX_CMD_DOWNLOAD_DRIVE_FIRMWARE:
        return KX_HW_CMN_ReassembleHDDFirmware(packet, ioc);
    }
    return KX_STATUS_UNKNOWN_COMMAND;
}

} // namespace

// An empty buffer or a sector count of 0 is refused before either path runs. A request with both
// flags set is treated as a read, and one with neither gets the unknown-command status.
void KX_HW_CMN_ManagementCommand(KX_IOC* ioc)
{
    ioc->Status = KX_STATUS_SUCCESS;
    KX_HW_REQUEST_BUFFER b = KX_HW_RequestBuffer(ioc);
    uint32_t status = KX_STATUS_UNKNOWN_COMMAND;
    if (b.EntryCount == 0 || b.Address == nullptr || b.Length == 0 || ioc->SectorCount == 0) {
        status = KX_STATUS_NO_BUFFER;
    } else if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        status = KX_HW_ReadMessage(ioc, b);
    } else if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        status = KX_HW_WriteCommand(ioc, b);
    }
    if (status == KX_HW_HANDED_TO_FAMILY) {
        // The IOC must not be touched from here on, since the family may already have completed
        // it.
        return;
    }
    KX_HW_Complete(ioc, status);
}

// Copies the smaller of the two sizes: asking for 1024 bytes of a 512-byte buffer fills 512 and
// leaves the rest of the destination as it was. A null buffer copies nothing, so callers check the
// length or clear the destination first.
void KX_HW_CMN_CopyRequestBuffer(KX_IOC* ioc, void* destination, uint32_t length)
{
    KX_HW_REQUEST_BUFFER b = KX_HW_RequestBuffer(ioc);
    if (b.Address == nullptr) {
        return;
    }
    uint32_t n = length < b.Length ? length : b.Length;
    if (KX_OsServices != nullptr && KX_OsServices->CopyMemory != nullptr) {
        KX_OsServices->CopyMemory(destination, b.Address, KX_MEMORY_ID_CPU, b.MemoryId, n);
    } else {
        std::memcpy(destination, b.Address, n);
    }
}

// Serves both the stored drive-data message and the direct command. A request shorter than
// KX_HW_DriveCommandBuffer gets the front of it.
void KX_HW_CMN_ReadDriveCommandData(KX_IOC* ioc)
{
    KX_HW_REQUEST_BUFFER b = KX_HW_RequestBuffer(ioc);
    if (b.Address == nullptr) {
        return;
    }
    uint32_t n =
        b.Length < KX_HW_DRIVE_COMMAND_BUFFER_SIZE ? b.Length : KX_HW_DRIVE_COMMAND_BUFFER_SIZE;
    KX_HW_CopyOut(ioc, b.Address, KX_HW_DriveCommandBuffer, n);
}

void KX_HW_CMN_AbortController(KX_HW_CommonCtrlInfo* c, uint32_t status)
{
    // The cast below treats the private area as beginning with KX_HW_PRIVATE_HEADER, so
    // controllers of the other family are turned away here. A null c fails the family test as
    // well.
    if (!KX_HW_IsSata(c) || c->PrivateArea == nullptr) {
        return;
    }
    // Commands in flight first (the family's slots), then what waits in the start queues:
    // nothing may stay behind when the controller's state is thrown away.
    if (c->Family.AbortAll != nullptr) {
        c->Family.AbortAll(c->PrivateArea, status);
    }
    KX_HW_PRIVATE_HEADER* header = static_cast<KX_HW_PRIVATE_HEADER*>(c->PrivateArea);
    for (uint32_t p = 0; p < KX_HW_PORTS_PER_CONTROLLER; ++p) {
        KX_FlushQueueList(&header->StartQueue[p], status);
    }
}

// For one slot, in the same order as KX_HW_PowerCycleAll, but an NVMe controller is only marked
// started, without the PowerUp call.
void KX_HW_CMN_PowerCycleController(uint32_t slot)
{
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot);
    if (c == nullptr) {
        return;
    }
    if (KX_HW_IsNvme(c)) {
        c->State = KX_CTRL_STARTED;
        return;
    }
    if (c->InitFailed != 0) {
        return;
    }
    KX_HW_CMN_AbortController(c, KX_STATUS_IO_ERROR);
    // The next rescan announces the members this cost their arrays.
    KX_HW_PowerCycleMark = 1;
    c->Family.Reinitialize(c->PrivateArea);
    c->State = KX_CTRL_STARTED;
    // Comes last so that an interrupt arriving at once finds the controller marked started;
    // KX_HW_CMN_InterruptAll does not ask controllers in another state.
    c->Family.EnableInterrupts(c->PrivateArea, -1);
}

// Covers every slot up to KX_HW_MAX_CONTROLLERS, not just KX_HW_ControllerCount, and does not test
// the state, so a hook can be called on a controller that is not started.
void KX_HW_CMN_BroadcastAll(uint32_t value)
{
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c != nullptr && c->Family.BroadcastHook != nullptr) {
            c->Family.BroadcastHook(c->PrivateArea, value);
        }
    }
}

// The record holds the controller id at 4. A zero word at 12 asks for no read and gives success;
// any other value ends in status 70.
uint32_t KX_HW_CMN_ReadControllerFirmware(const uint8_t* record)
{
    void* buffer = KX_MALLOC(KX_HW_MGMT_REQUEST_SIZE);
    if (buffer == nullptr) {
        KX_HW_Print("KX_HW_CMN_ReadControllerFirmware - cannot allocate memory\n");
        return KX_STATUS_NO_MEMORY;
    }
    KX_HW_CommonCtrlInfo* c = KX_HW_ControllerById(KX_HW_Get64(record, 4));
    if (c == nullptr) {
        KX_HW_Print("KX_HW_CMN_ReadControllerFirmware - Conteroller device not found\n");
        KX_FREE(buffer);
        return KX_STATUS_CONTROLLER_NOT_FOUND;
    }
    KX_HW_Print("KX_HW_CMN_ReadControllerFirmware - Read Controller %d\n", c->Index);
    uint32_t status = KX_STATUS_SUCCESS;
    if (KX_HW_Get32(record, 12) != 0) {
        // No flash read exists: every try fails.
        for (uint32_t t = 1; t <= kFlashTries; ++t) {
            if (t >= 2) {
                KX_HW_Print("KX_HW_CMN_ReadControllerFirmware - retry - %d\n", t);
            }
        }
        status = 70;
    }
    KX_FREE(buffer);
    // Called after a failed read as well as after success; an unknown controller has already
    // returned above.
    if (c->Family.FlashAccessDone != nullptr) {
        c->Family.FlashAccessDone(c->PrivateArea, c->FlashDeviceRow);
    }
    return status;
}

void KX_HW_CMN_ResetMgmtState(void)
{
    // From 0, the first key handed out afterwards is 16.
    KX_HW_NextMessageKey = 0;
    std::memset(KX_HW_DriveCommandBuffer, 0, sizeof(KX_HW_DriveCommandBuffer));
}
