// Physical-drive commands: management command 29 applies one sub-code (cache switches,
// flush, LEDs, SMART data, logs and self-tests) to a list of drives through the routine
// table of each drive's SATA-family controller; NVMe drives are skipped.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_logical_device.h"

namespace {

// Each list entry takes 16 bytes, and its first two bytes hold the drive number.
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kListStart = 48;
// Sub-code 0x4021 keeps its four LED words at packet bytes 40 to 55, which would overlap a list
// starting at 48, so its list starts at 64.
constexpr uint32_t kLedListStart = 64;
constexpr uint32_t kSmartCommand = 0xB0;
constexpr uint32_t kSmartReadData = 0xD0;
constexpr uint32_t kSmartExecuteOffline = 0xD4;
constexpr uint32_t kSmartReadLog = 0xD5;
// The ATA SMART commands require the signature 0x4F / 0xC2 in the LBA mid and high registers; a
// drive rejects the command without it.
constexpr uint32_t kSmartMid = 0x4F;
constexpr uint32_t kSmartHigh = 0xC2;
constexpr uint32_t kSmartAttributes = 30;
constexpr uint32_t kSmartAttributeSize = 12;
constexpr uint32_t kLedDriveFault = 0x800000;

// These sub-codes are let through for a port that is not ready; the others need a ready port.
bool KX_HW_IsLedSubCode(uint32_t subCode)
{
    return (subCode >= 0x4005 && subCode <= 0x4008) || subCode == 0x4021;
}

// Asks for one page of the log. Unless always is set, a drive without the SMART log flag gets no
// command, and only byte 0 of the shared buffer is cleared, so the bytes behind it may still
// belong to an earlier command.
void KX_HW_SmartReadLog(KX_HW_CommonCtrlInfo* c, KX_HW_DRIVE_INFO* d, uint32_t logAddress,
                        bool always)
{
    uint32_t pages = always || (d->DriveFlags & KX_HW_DRIVE_FLAG_SMART_LOGS) != 0 ? 1 : 0;
    if (pages == 0) {
        KX_HW_DriveCommandBuffer[0] = 0;
        return;
    }
    c->Family.AtaDataCommand(c->PrivateArea, d->PortRecord, kSmartCommand, kSmartReadLog, pages,
                             logAddress, kSmartMid, kSmartHigh);
}

// Needs both the drive's log flag and the family's optional routine. If either is absent, byte 0
// of the shared buffer is zeroed and nothing is sent.
void KX_HW_ReadLogExt(KX_HW_CommonCtrlInfo* c, KX_HW_DRIVE_INFO* d, uint32_t logAddress)
{
    if ((d->DriveFlags & KX_HW_DRIVE_FLAG_SMART_LOGS) == 0 || c->Family.ReadLogExt == nullptr) {
        KX_HW_DriveCommandBuffer[0] = 0;
        return;
    }
    c->Family.ReadLogExt(c->PrivateArea, d->PortRecord, 1, logAddress, 0, KX_HW_DriveCommandBuffer);
}

// Reads the SMART attributes into the shared buffer, then writes each attribute's threshold into
// the last byte of its 12-byte entry. The entries start at byte 2, so entry 2 starts at byte 26
// and its threshold goes to byte 37.
void KX_HW_SmartDataWithThresholds(KX_HW_CommonCtrlInfo* c, KX_HW_DRIVE_INFO* d)
{
    c->Family.AtaDataCommand(c->PrivateArea, d->PortRecord, kSmartCommand, kSmartReadData, 1, 0,
                             kSmartMid, kSmartHigh);
    const uint8_t* thresholds = c->Family.SmartThresholds != nullptr
                                    ? c->Family.SmartThresholds(c->PrivateArea, d->Port)
                                    : nullptr;
    for (uint32_t a = 0; a < kSmartAttributes; ++a) {
        uint8_t* entry = KX_HW_DriveCommandBuffer + 2 + a * kSmartAttributeSize;
        const uint8_t* limit =
            thresholds != nullptr ? thresholds + 2 + a * kSmartAttributeSize : nullptr;
        // A threshold counts only if the row at the same index carries the same non-zero attribute
        // id; otherwise the byte is set to 0, so the reader never sees what the drive had put
        // there.
        entry[11] = limit != nullptr && limit[0] != 0 && limit[0] == entry[0] ? limit[1] : 0;
    }
}

// False when a cache switch or a cache flush did not reach the drive: the sender must not
// take the drive's cache for switched, or its writes for flushed.
bool KX_HW_RunSubCode(const uint8_t* packet, KX_HW_CommonCtrlInfo* c, KX_HW_DEVICE_SLOT* slot,
                      uint32_t subCode)
{
    KX_HW_DRIVE_INFO* d = slot->Drive;
    void* priv = c->PrivateArea;
    switch (subCode) {
    case 0x4000:
    case 0x4001:
    case 0x4002:
    case 0x4003:
        return c->Family.AtaCommand(priv, d->PortRecord, subCode, 0, 0, 0, 0) != 0;
    case 0x401B:
    // Sent like the cache switches above, but the result is dropped: a failure of these two never
    // reaches the IOC's status.
    case 0x401C:
        c->Family.AtaCommand(priv, d->PortRecord, subCode, 0, 0, 0, 0);
        return true;
    case 0x4004:
        // The flush goes out through the data command, which answers with a status code, while
        // AtaCommand answers non-zero for success. The two tests must not be swapped.
        return c->Family.AtaDataCommand(priv, d->PortRecord, 0x4004, 0, 0, 0, 0, 0) ==
               KX_STATUS_SUCCESS;
    case 0x4005:
    case 0x4006:
    case 0x4007:
    case 0x4008:
    case 0x4021:
        KX_HW_CMN_SetDriveLed(packet, c, slot, subCode);
        return true;
    case 0x400D:
        if (c->Family.DriveCommand400D != nullptr) {
            c->Family.DriveCommand400D(priv, d->Port);
        }
        return true;
    case 0x400E:
        // Log 0 is asked for even when the drive lacks the SMART log flag; the three logs below
        // depend on it.
        KX_HW_SmartReadLog(c, d, 0, true);
        return true;
    case 0x400F:
        KX_HW_SmartReadLog(c, d, 1, false);
        return true;
    case 0x4010:
        KX_HW_SmartReadLog(c, d, 6, false);
        return true;
    case 0x4011:
        KX_HW_SmartReadLog(c, d, 2, false);
        return true;
    case 0x4012:
        KX_HW_ReadLogExt(c, d, 3);
        return true;
    case 0x4013:
        KX_HW_ReadLogExt(c, d, 7);
        return true;
    case 0x4014:
        KX_HW_SmartDataWithThresholds(c, d);
        return true;
    case 0x4015:
    case 0x4016:
    case 0x4017:
    case 0x4018:
        // The test number travels in the argument that holds the log address for log reads: 0x4015
        // gives 0 and 0x4018 gives 3. The page count is 0 because no data comes back.
        c->Family.AtaDataCommand(priv, d->PortRecord, kSmartCommand, kSmartExecuteOffline, 0,
                                 subCode - 0x4015, kSmartMid, kSmartHigh);
        return true;
    case 0x401D:
        if (c->Family.DriveCommand401D != nullptr) {
            c->Family.DriveCommand401D(priv, d->Port);
        }
        return true;
    case 0x401E:
        if (c->Family.DriveCommand401E != nullptr) {
            c->Family.DriveCommand401E(priv, d->Port);
        }
        return true;
    // Picks the cache switch from the drive's flags. Either bit of 0x802 selects 0x4000 and wins
    // over 0x4, so flags 0x806 still give 0x4000; 0x4 alone gives 0x4001. With none of them set,
    // 0x4022 itself is passed on.
    case 0x4022: {
        uint32_t code = subCode;
        if ((d->DriveFlags & 0x802) != 0) {
            code = 0x4000;
        } else if ((d->DriveFlags & 0x4) != 0) {
            code = 0x4001;
        }
        return c->Family.AtaCommand(priv, d->PortRecord, code, 0, 0, 0, 0) != 0;
    }
    }
    // A sub-code without a case sends nothing and is not reported as a failure.
    return true;
}

// Is the drive (controller slot, port) a member of any logical device?
bool KX_HW_IsMember(uint32_t controllerSlot, uint32_t port)
{
    // Walks every span and member of each logical device, starting at handle 1, and stops at the
    // first match. Devices without a member table are passed over.
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        const KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[h];
        if (ld == nullptr || ld->SpanMembers == nullptr) {
            continue;
        }
        for (uint32_t s = 0; s < ld->first_count; ++s) {
            for (uint32_t m = 0; m < ld->second_count; ++m) {
                // Members are stored as drive numbers, so each must be turned into a slot row
                // before its controller and port can be compared. Numbers outside 1 to
                // KX_HW_MAX_DRIVE_SLOTS name no drive slot and are skipped.
                uint32_t number = KX_Element(ld, s, m)->Disk.DeviceHandle.Internal;
                if (number < 1 || number > KX_HW_MAX_DRIVE_SLOTS) {
                    continue;
                }
                uint32_t row = KX_HW_SlotOfDriveNumber(number);
                if (row >= KX_HW_DeviceSlotCount) {
                    continue;
                }
                const KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
                if (slot->Controller == controllerSlot && slot->Drive != nullptr &&
                    slot->Drive->Port == port) {
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

// Checks each listed drive and then runs the sub-code on it. The status is written only on
// failure, so the caller must have set KX_STATUS_SUCCESS beforehand. A drive number without a row
// is marked and the list goes on, while a controller or port that cannot serve ends the whole
// list.
void KX_HW_CMN_ManagePhysicalDevice(const uint8_t* packet, KX_IOC* ioc)
{
    uint32_t subCode = KX_HW_Get32(packet, 32);
    uint32_t count = KX_HW_Get32(packet, 36);
    // Without a list, 0x4021 names its target by controller and port inside the packet; the null
    // slot tells KX_HW_CMN_SetDriveLed to read them there.
    if (subCode == 0x4021 && count == 0) {
        KX_HW_CMN_SetDriveLed(packet, nullptr, nullptr, subCode);
        return;
    }
    uint32_t start = subCode == 0x4021 ? kLedListStart : kListStart;
    // The list must lie inside the packet that was received.
    if (count > (KX_HW_MGMT_PACKET_SIZE - start) / kEntrySize) {
        // Dividing the room left in the packet avoids a wrapped product: a count of 0x10000000
        // times 16 would be 0 in 32 bits and would pass a multiplied check.
        ioc->Status = KX_STATUS_INVALID_PARAMETER;
        return;
    }
    for (uint32_t e = 0; e < count; ++e) {
        uint32_t row = KX_HW_SlotOfDriveNumber(KX_HW_Get16(packet, start + e * kEntrySize));
        if (row >= KX_HW_DeviceSlotCount) {
            ioc->Status = KX_STATUS_UNSUPPORTED;
            continue;
        }
        KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
        KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot->Controller);
        if (!KX_HW_IsStarted(c) || slot->Drive == nullptr) {
            ioc->Status = KX_STATUS_UNSUPPORTED;
            return;
        }
        // A skipped NVMe drive leaves the status alone, so a list of NVMe drives only is not
        // answered as an error.
        if (KX_HW_IsNvme(c)) {
            continue;
        }
        if (c->Family.GetDeviceHandle == nullptr ||
            c->Family.GetDeviceHandle(c->PrivateArea) == nullptr) {
            ioc->Status = KX_STATUS_UNSUPPORTED;
            return;
        }
        const uint32_t* state = KX_HW_PortWord(c, slot->Drive->Port, KX_HW_PORT_WORD_STATE);
        if ((state == nullptr || *state < KX_HW_PORT_STATE_READY) && !KX_HW_IsLedSubCode(subCode)) {
            ioc->Status = KX_STATUS_UNSUPPORTED;
            return;
        }
        // A switch or flush that did not happen is answered as failed (unless an earlier entry
        // failed already); the list goes on. One the port could not send for its queued work
        // is answered BUSY, which the sender may try again: a drive that failed it may have
        // lost what it held, and that is an error.
        if (!KX_HW_RunSubCode(packet, c, slot, subCode)) {
            const uint32_t* notSent =
                KX_HW_PortWord(c, slot->Drive->Port, KX_HW_PORT_WORD_POLLED_NOT_SENT);
            const uint32_t status =
                notSent != nullptr && *notSent != 0 ? KX_STATUS_BUSY : KX_STATUS_ERROR;
            // The worst outcome wins: BUSY followed by ERROR ends as ERROR, while ERROR followed
            // by BUSY stays ERROR. An UNSUPPORTED from an earlier entry is also kept.
            if (ioc->Status == KX_STATUS_SUCCESS ||
                (ioc->Status == KX_STATUS_BUSY && status == KX_STATUS_ERROR)) {
                ioc->Status = status;
            }
        }
    }
}

// Switches one drive's write cache outside a management packet and returns the result as a status.
// Unlike the list command, it answers an NVMe drive with KX_STATUS_INVALID_SUBCODE instead of
// skipping it, and it does not look at the port state.
uint32_t KX_HW_CMN_SetDriveWriteCache(uint32_t driveNumber, uint32_t subCode)
{
    if (subCode != KX_HW_WRITE_CACHE_ON && subCode != KX_HW_WRITE_CACHE_OFF) {
        return KX_STATUS_ERROR;
    }
    uint32_t row = KX_HW_SlotOfDriveNumber(driveNumber);
    if (row >= KX_HW_DeviceSlotCount || KX_HW_DeviceSlotTable[row].Drive == nullptr) {
        return KX_STATUS_ERROR;
    }
    KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot->Controller);
    if (!KX_HW_IsStarted(c)) {
        return KX_STATUS_UNSUPPORTED;
    }
    if (KX_HW_IsNvme(c)) {
        return KX_STATUS_INVALID_SUBCODE;
    }
    return c->Family.AtaCommand(c->PrivateArea, slot->Drive->PortRecord, subCode, 0, 0, 0, 0) != 0
               ? KX_STATUS_SUCCESS
               : KX_STATUS_ERROR;
}

// With a slot, the controller and port come from that slot, whatever controller was passed. With a
// null slot, only 0x4021 is served, and packet bytes 64 and 66 supply the controller slot and
// port. A target that cannot be served is left without an error, since nothing is returned.
void KX_HW_CMN_SetDriveLed(const uint8_t* packet, KX_HW_CommonCtrlInfo* controller,
                           KX_HW_DEVICE_SLOT* slot, uint32_t subCode)
{
    KX_HW_CommonCtrlInfo* c = controller;
    uint32_t port = 0;
    void* portRecord = nullptr;
    if (slot != nullptr) {
        c = KX_HW_Controller(slot->Controller);
        if (slot->Drive == nullptr) {
            return;
        }
        port = slot->Drive->Port;
        portRecord = slot->Drive->PortRecord;
    } else {
        if (subCode != 0x4021 || packet == nullptr) {
            return;
        }
        c = KX_HW_Controller(KX_HW_Get16(packet, 64));
        port = KX_HW_Get16(packet, 66);
        // The port comes from the packet, so it must be bounded before it indexes the controller's
        // drive array.
        if (!KX_HW_IsStarted(c) || port >= KX_HW_PORTS_PER_CONTROLLER) {
            return;
        }
        portRecord = c->Drives[port].PortRecord;
    }
    if (!KX_HW_IsSata(c) || c->Family.SetPortLeds == nullptr) {
        return;
    }
    uint32_t led[4] = {};
    switch (subCode) {
    // This sub-code and the next only post an event and leave the LEDs unchanged. Here the event
    // code tells whether the drive belongs to a logical device.
    case 0x4005:
        KX_HW_PostEvent(KX_HW_IsMember(c->Index, port) ? 1150 : 1149, c->Index, port);
        return;
    case 0x4006:
        KX_HW_PostEvent(1151, c->Index, port);
        return;
    // The same fault bit goes into word 0 for 0x4007 and into word 1 for 0x4008; the other words
    // stay 0.
    case 0x4007:
        led[0] = kLedDriveFault;
        break;
    case 0x4008:
        led[1] = kLedDriveFault;
        break;
    case 0x4021:
        if (packet == nullptr) {
            return;
        }
        for (uint32_t i = 0; i < 4; ++i) {
            led[i] = KX_HW_Get32(packet, 40 + 4 * i);
        }
        break;
    default:
        return;
    }
    c->Family.SetPortLeds(c->PrivateArea, portRecord, led, subCode);
}

// Translates a sub-code into its ATA byte; 0 means the drive lacks the capability or the sub-code
// has no translation. The on/off bit in the capability word changes here, during the lookup, and
// not on the drive's answer. With write cache supported, 0x4001 clears the on bit and returns
// 0x82.
uint32_t KX_HW_CMN_AtaFeatureCode(uint32_t subCode, uint32_t* capabilityWord)
{
    uint32_t cap = *capabilityWord;
    switch (subCode) {
    case 0x4000:
        if ((cap & KX_HW_CAP_WRITE_CACHE) != 0) {
            *capabilityWord = cap | KX_HW_CAP_WRITE_CACHE_ON;
            return 0x02;
        }
        return 0;
    case 0x4001:
        if ((cap & KX_HW_CAP_WRITE_CACHE) != 0) {
            *capabilityWord = cap & ~KX_HW_CAP_WRITE_CACHE_ON;
            return 0x82;
        }
        return 0;
    case 0x4002:
        if ((cap & KX_HW_CAP_LOOK_AHEAD) != 0) {
            *capabilityWord = cap | KX_HW_CAP_LOOK_AHEAD_ON;
            return 0xAA;
        }
        return 0;
    case 0x4003:
        if ((cap & KX_HW_CAP_LOOK_AHEAD) != 0) {
            *capabilityWord = cap & ~KX_HW_CAP_LOOK_AHEAD_ON;
            return 0x55;
        }
        return 0;
    // Unlike the cases above, this value is a command opcode, not a SET FEATURES code: FLUSH CACHE
    // EXT for 48-bit drives, FLUSH CACHE for the rest.
    case 0x4004:
        return (cap & KX_HW_CAP_48BIT) != 0 ? 0xEA : 0xE7;
    }
    return 0;
}
