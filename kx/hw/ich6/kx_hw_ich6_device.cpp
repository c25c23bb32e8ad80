// Device identification and configuration of the AHCI family, and its polled commands: every
// command here runs in the port's reserved slot and is polled to its end; none goes through the
// interrupt path. IDENTIFY data, logs and SMART data are the device's words: each is checked
// before it decides anything.
#include <cstring>

#include "ich6/kx_hw_ich6.h"
#include "kx_status.h"
#include "storport.h"

// Gives the record of one port in the adapter's shared drive table, or null when the controller
// has no common part or the port is outside the table. Callers must test for null, as
// KX_HW_ICH6_IdentifyDevice does, and still configure the drive without a record.
KX_HW_DRIVE_INFO* KX_HW_ICH6_DriveInfo(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port)
{
    if (ctrl->Adapter.Common == nullptr || port >= KX_HW_PORTS_PER_CONTROLLER) {
        return nullptr;
    }
    return &ctrl->Adapter.Common->Drives[port];
}

// Polls the task file up to `polls` times with a stall of `interval` microseconds between reads,
// so 500000 polls of 10 give a limit of about 5 s. A false result means either that time ran out
// or that the register could not be read; zero polls also give false.
bool KX_HW_ICH6_WaitNotBusy(KX_HW_ICH6_PORT* port, uint32_t polls, uint32_t interval)
{
    for (uint32_t i = 0; i < polls; i++) {
        const uint32_t tfd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxTFD);
        // All ones is what a read returns when the device behind the register no longer answers.
        // It has to be tested before BSY, and waiting longer would not help, so the wait ends
        // here.
        if (tfd == KX_AHCI_ALL_ONES) {
            return false;
        }
        if ((tfd & KX_AHCI_TFD_BSY) == 0) {
            return true;
        }
        StorPortStallExecution(interval);
    }
    return false;
}

// One polled command in the reserved slot: `bytes` of data through the port's data buffer.
static uint32_t KX_HW_ICH6_PolledFrame(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint8_t command,
                                       uint16_t features, uint16_t count, const uint8_t lba[6],
                                       uint8_t device, uint32_t bytes, bool write, uint32_t timeout)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    // Without a command list and a data buffer there is nothing to build the command in. Zero is
    // the one failure value of this function: the callers cannot tell a command that was never
    // built from one that failed.
    if (port->CommandListPhys == 0 || port->DataBuffer == nullptr) {
        return 0;
    }
    KX_HW_ICH6_SLOT* slot = KX_HW_ICH6_GetSlot(ctrl, p, 1);
    if (slot == nullptr) {
        return 0;
    }
    KX_AHCI_COMMAND_TABLE* table = slot->Table;
    // 0x90 bytes are the 0x80 bytes before the PRD table plus one 16-byte PRD entry, which is as
    // much as a command here uses. Clearing them keeps fields of the slot's previous command, such
    // as an old LBA, out of this one.
    std::memset(table, 0, 0x90);
    auto* fis = reinterpret_cast<KX_AHCI_H2D_FIS*>(table->CommandFis);
    fis->Type = KX_AHCI_FIS_H2D;
    fis->Flags = KX_AHCI_FIS_C;
    fis->Command = command;
    // Features and count are 16 bits wide and travel as two bytes in separate FIS fields: a count
    // of 0x0102 puts 0x02 in Count and 0x01 in CountExp. For commands without the 48-bit form the
    // callers pass values below 0x100, so the upper bytes stay zero.
    fis->Features = static_cast<uint8_t>(features);
    fis->FeaturesExp = static_cast<uint8_t>(features >> 8);
    fis->Count = static_cast<uint8_t>(count);
    fis->CountExp = static_cast<uint8_t>(count >> 8);
    fis->Device = device;
    // A null address leaves the six LBA bytes at the zero written by the memset above; the
    // identify commands rely on that.
    if (lba != nullptr) {
        fis->Lba0 = lba[0];
        fis->Lba1 = lba[1];
        fis->Lba2 = lba[2];
        fis->Lba3 = lba[3];
        fis->Lba4 = lba[4];
        fis->Lba5 = lba[5];
    }
    slot->PrdCount = 0;
    if (bytes != 0) {
        table->Prd[0].Dba = static_cast<uint32_t>(port->DataBufferPhys);
        table->Prd[0].Dbau = static_cast<uint32_t>(port->DataBufferPhys >> 32);
        // The PRD byte count is stored less one, and AHCI requires its lowest bit to be set, that
        // is, an even length. For 512 bytes this is 511 (0x1FF), for 1024 it is 1023.
        table->Prd[0].Dbc = (bytes - 1) | 1;
        slot->PrdCount = 1;
    }
    KX_AHCI_COMMAND_HEADER* header = &port->CommandList[slot->Tag];
    // The command tables lie one after another, 1024 bytes apart, so tag 3 has its table 3072
    // bytes after the first. The address must match slot->Table, since the controller reads
    // through this one what was written through the other.
    const uint64_t tablePhys = port->CommandTablesPhys + 1024ull * slot->Tag;
    // The header carries the length of the command FIS, five dwords for the 20 bytes of a
    // host-to-device register FIS, the direction and the number of PRD entries. A wrong W bit
    // would make the controller move the data the other way.
    header->Dw0 = KX_AHCI_HEADER_CFL5 | (write ? KX_AHCI_HEADER_W : 0) |
                  static_cast<uint32_t>(slot->PrdCount) << KX_AHCI_HEADER_PRDTL_SHIFT;
    // The controller counts the transferred bytes in this field, so it has to start from zero.
    header->Prdbc = 0;
    header->Ctba = static_cast<uint32_t>(tablePhys);
    header->Ctbau = static_cast<uint32_t>(tablePhys >> 32);
    // The tag is marked as issued for just as long as the command is polled. The bit is cleared
    // and the slot freed whether or not the command succeeded; otherwise the reserved slot would
    // stay taken and the next polled command would find none.
    port->Issued |= 1u << slot->Tag;
    const uint32_t ok = KX_HW_ICH6_WaitCommandComplete(ctrl, port, slot, timeout, 1);
    port->Issued &= ~(1u << slot->Tag);
    KX_HW_ICH6_FreeSlot(ctrl, p, slot);
    return ok;
}

// A polled command may not join queued commands on the drive: with NCQ commands outstanding,
// wait for the drive to end them (PxSACT empty; their completions are processed once the
// port's interrupts are on again), polled every 1 ms, at most 50 times.
static bool KX_HW_ICH6_QueueDrained(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    // The mark is cleared on entry and set when the wait runs out, so that after a failure it can
    // be seen whether the command was held back here or went to the drive and failed.
    ctrl->PolledNotSent[p] = 0;
    // With no queued command counted for the port, the wait and the register read are skipped.
    // KX_HW_ICH6_IdentifyDevice sets this count to zero before it sends its own settings.
    if (ctrl->PortNcqIssued[p] == 0) {
        return true;
    }
    for (uint32_t i = 0; i < 50; i++) {
        if (KX_HW_ICH6_ReadPort(&ctrl->Port[p], KX_AHCI_PxSACT) == 0) {
            return true;
        }
        StorPortStallExecution(1000);
    }
    ctrl->PolledNotSent[p] = 1;
    return false;
}

// Sends one polled command with a full set of registers and returns a status, not a truth value:
// success, error, or 28 when queued commands did not drain and nothing was sent. With `useBuffer`
// set, the data passes through the port's DataBuffer, which the caller fills before a write and
// reads after a read.
uint32_t KX_HW_ICH6_PolledCommand(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint8_t command,
                                  uint16_t features, uint16_t count, const uint8_t lba[6],
                                  uint8_t device, uint32_t useBuffer)
{
    if (!KX_HW_ICH6_PortImplemented(ctrl, p) || ctrl->PortState[p] == KX_ICH6_PORT_EMPTY) {
        return KX_STATUS_ERROR;
    }
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    if (!KX_HW_ICH6_QueueDrained(ctrl, p)) {
        return 28;
    }
    // The direction is derived from the command: a log write, or SMART with 0xD6 in the low
    // features byte, sends data to the drive, and everything else counts as a read. A new command
    // that sends data must be added here, or its header will lack the W bit.
    const bool write =
        command == KX_ATA_WRITE_LOG_EXT || (command == KX_ATA_SMART && (features & 0xFF) == 0xD6);
    // The length follows from the count but is held between one and two sectors: a count of 0 or 1
    // gives 512 bytes, 2 gives 1024, and so does 5. Without the buffer it is zero, and the frame
    // is built without a PRD entry.
    const uint32_t bytes = useBuffer ? 512u * (count == 0 ? 1 : (count > 2 ? 2 : count)) : 0;
    if (KX_HW_ICH6_PolledFrame(ctrl, p, command, features, count, lba, device, bytes, write,
                               10000)) {
        // A non-data command (a cache flush) ends with a register FIS, a data command with a
        // PIO setup FIS: both are ours, and left set they would raise an interrupt that no
        // command of the port claims once its interrupts are on again.
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxIS, KX_AHCI_IS_PSS | KX_AHCI_IS_DHRS);
        return KX_STATUS_SUCCESS;
    }
    return KX_STATUS_ERROR;
}

// Sends SET FEATURES, which carries its subcommand in `features` and moves no data. It returns 1
// or 0, unlike KX_HW_ICH6_PolledCommand, whose status codes must not be mixed up with it. The
// command itself gets a shorter limit, 3000 instead of 10000.
uint32_t KX_HW_ICH6_PolledSimpleCommand(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint8_t features,
                                        uint8_t count, uint8_t lbaLow, uint8_t lbaMid,
                                        uint8_t lbaHigh)
{
    // A port busy with queued commands (a background scan's reads, say) waits for them, as
    // the other polled commands do: refused at once, a cache switch sent while an array is in
    // use would never reach its drive.
    if (!KX_HW_ICH6_PortImplemented(ctrl, p) || ctrl->PortState[p] == KX_ICH6_PORT_EMPTY ||
        !KX_HW_ICH6_QueueDrained(ctrl, p)) {
        return 0;
    }
    const uint8_t lba[6] = {lbaLow, lbaMid, lbaHigh, 0, 0, 0};
    const uint8_t device = (ctrl->Port[p].DeviceFlags & KX_ICH6_DEV_ATAPI) ? 0x40 : 0;
    if (KX_HW_ICH6_PolledFrame(ctrl, p, KX_ATA_SET_FEATURES, features, count, lba, device, 0, false,
                               3000) == 0) {
        return 0;
    }
    KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
    return 1;
}

// Every SMART command must carry 0x4F and 0xC2 in the middle and high LBA bytes, or the drive
// rejects it. That leaves the low byte for the caller, who uses it for the log address, for
// example.
static uint32_t KX_HW_ICH6_Smart(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint8_t features,
                                 uint8_t count, uint8_t lbaLow, uint32_t useBuffer)
{
    const uint8_t lba[6] = {lbaLow, 0x4F, 0xC2, 0, 0, 0};
    return KX_HW_ICH6_PolledCommand(ctrl, p, KX_ATA_SMART, features, count, lba, 0x40, useBuffer);
}

// ---------------------------------------------------------------------------------------
// IDENTIFY

bool KX_HW_ICH6_IdentifyDataValid(const uint16_t* words, bool atapi)
{
    // Integrity word: signature A5h in the low byte, and then all 512 bytes sum to zero.
    if ((words[255] & 0xFF) == 0xA5) {
        // The checksum is a byte sum that wraps at 256: if the first 511 bytes add up to 0xF0
        // modulo 256, the last must be 0x10. Data without the A5h signature skips this test, as
        // older drives do not supply the word.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
        uint8_t sum = 0;
        for (uint32_t i = 0; i < 512; i++) {
            sum = static_cast<uint8_t>(sum + bytes[i]);
        }
        if (sum != 0) {
            return false;
        }
    }
    // A packet device reports no capacity in its identify words, so the test below would refuse
    // it.
    if (atapi) {
        return true;
    }
    // A disk that announces no usable capacity, or more than 48-bit addressing can reach, is
    // not one to trust with data.
    const bool lba48 = (words[83] != 0xFFFF && (words[83] & 0x400)) && (words[86] & 0x400);
    // Words 60 and 61 hold the 28-bit sector count, low word first. With 48-bit addressing
    // supported and enabled, words 100 to 103 replace it: 0x6DB0 in word 100 and 0x7470 in word
    // 101, with the other two zero, give 0x74706DB0, or 1953525168 sectors.
    uint64_t capacity = static_cast<uint64_t>(words[60]) | static_cast<uint64_t>(words[61]) << 16;
    if (lba48) {
        capacity = 0;
        for (uint32_t i = 0; i < 4; i++) {
            capacity |= static_cast<uint64_t>(words[100 + i]) << (16 * i);
        }
    }
    return capacity != 0 && capacity < (1ull << 48);
}

// Identifies the device on the port and leaves the words in port->DataBuffer, where the next
// command with data overwrites them; a caller that needs them longer copies them first. It returns
// nonzero only if the command succeeded and the data passed its check, and it updates the device
// flags on the way.
uint32_t KX_HW_ICH6_IdentifyCommand(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint32_t timeout)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    if ((port->DeviceFlags & KX_ICH6_DEV_KNOWN) == 0) {
        port->DeviceFlags |= KX_ICH6_DEV_PROBED | KX_ICH6_DEV_GEN1;
    } else if ((port->DeviceFlags & KX_ICH6_DEV_PROBED) == 0) {
        port->DeviceFlags &= ~0x10000u;
        port->DeviceFlags |= KX_ICH6_DEV_PROBED;
    }
    // A drive spinning up stays busy for seconds after the COMRESET of the bring-up: up to 5 s.
    // The device timer's steps call this only once the drive has shown it is not busy.
    if (!KX_HW_ICH6_WaitNotBusy(port, 500000, 10)) {
        return 0;
    }
    // The signature left by the device after reset decides which identify command is sent, since a
    // packet device aborts the plain one. Only its upper 16 bits are compared. An unreadable
    // register changes nothing, so the type found earlier still applies.
    const uint32_t sig = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSIG);
    if ((sig >> 16) == KX_AHCI_SIG_ATAPI) {
        port->DeviceFlags &= ~0x10000u;
        port->DeviceFlags |= KX_ICH6_DEV_ATAPI | KX_ICH6_DEV_ATAPI_SIGNATURE;
    } else if (sig != KX_AHCI_ALL_ONES) {
        // Another device may sit on the port now: what the last one was is forgotten.
        port->DeviceFlags &= ~(KX_ICH6_DEV_ATAPI | KX_ICH6_DEV_ATAPI_SIGNATURE);
    }
    const bool atapi = (port->DeviceFlags & KX_ICH6_DEV_ATAPI) != 0;
    // The buffer is cleared so that a command that fails without transferring data leaves zeros
    // and not the words of an earlier device.
    std::memset(port->DataBuffer, 0, 512);
    // The frame is sent directly and not through KX_HW_ICH6_PolledCommand, whose checks would
    // refuse a port in the empty state. The count register is 0 although 512 bytes are received,
    // because the identify commands take no count.
    uint32_t ok = KX_HW_ICH6_PolledFrame(ctrl, p, atapi ? KX_ATA_IDENTIFY_PACKET : KX_ATA_IDENTIFY,
                                         0, 0, nullptr, atapi ? 0 : 0x40, 512, false, timeout);
    uint16_t* words = reinterpret_cast<uint16_t*>(port->DataBuffer);
    if (ok && !KX_HW_ICH6_IdentifyDataValid(words, atapi)) {
        ok = 0;
    }
    if (ok) {
        port->PortFlags |= KX_ICH6_PORT_LINK_UP;
        // 0x5000 in word 106 means that the word is valid and that the logical sector is longer
        // than 256 words. Words 117 and 118 then give its length in words: 0x0800 is 2048 words,
        // or 4096 bytes.
        if (words[106] == 0x5000 && words[117] == 0x0800 && words[118] == 0) {
            port->DeviceFlags |= KX_ICH6_DEV_4K;
        } else {
            port->DeviceFlags &= ~KX_ICH6_DEV_4K;
        }
        if (atapi) {
            // A packet device gets a made-up serial number from its port: port 3 gives
            // "ATAPIport03" padded with blanks to 20 characters. It is written over words 10 to 19
            // with the first character of each pair in the high byte, as a drive would send it, so
            // that KX_HW_ICH6_CopyString reads it back correctly.
            char serial[21];
            std::memset(serial, ' ', sizeof(serial));
            std::memcpy(serial, "ATAPIport", 9);
            serial[9] = static_cast<char>('0' + p / 10 % 10);
            serial[10] = static_cast<char>('0' + p % 10);
            for (uint32_t i = 0; i < 10; i++) {
                words[10 + i] = static_cast<uint16_t>(static_cast<uint8_t>(serial[2 * i]) << 8 |
                                                      static_cast<uint8_t>(serial[2 * i + 1]));
            }
        } else if (words[217] == 1) {
            port->DeviceFlags |= KX_ICH6_DEV_NON_ROTATING;
        } else {
            port->DeviceFlags &= ~KX_ICH6_DEV_NON_ROTATING;
        }
        KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
    }
    return ok;
}

// Brings a port from its registers to a first successful identify. It ends with the port in the
// IDENTIFY state or with a fatal port error; the configuration of the drive itself is left to
// KX_HW_ICH6_IdentifyDevice.
void KX_HW_ICH6_InitAndSpinup(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    // The offset is computed in bytes and divided by 4 because Hba is indexed in 32-bit registers:
    // in the AHCI layout port 2 starts at byte 0x200, which is index 0x80. Regs must be set before
    // the first register access of the port, which comes two lines below.
    port->Regs = ctrl->Hba + (KX_AHCI_PORT_BASE + KX_AHCI_PORT_STRIDE * p) / 4;
    ctrl->PortState[p] = KX_ICH6_PORT_INIT;
    // The hard reset is tried only when no link is seen; a link that is already up is not
    // disturbed.
    if (!KX_HW_ICH6_LinkPresent(port) && KX_HW_ICH6_HardReset(ctrl, p) == 0) {
        KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_InitAndSpinup", __LINE__);
        return;
    }
    // Bits 4 to 7 of PxSSTS hold the negotiated speed: 0x133 gives 3 and thus GEN3. The old speed
    // flags are removed first, so a drive that came back slower does not keep two of them; any
    // other value leaves none set.
    const uint32_t speed = (KX_HW_ICH6_ReadPort(port, KX_AHCI_PxSSTS) >> 4) & 0xF;
    port->DeviceFlags &= ~(KX_ICH6_DEV_GEN1 | KX_ICH6_DEV_GEN2 | KX_ICH6_DEV_GEN3);
    port->DeviceFlags |= speed == 3   ? KX_ICH6_DEV_GEN3
                         : speed == 2 ? KX_ICH6_DEV_GEN2
                         : speed == 1 ? KX_ICH6_DEV_GEN1
                                      : 0;
    const uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
    if ((cmd & KX_AHCI_CMD_ESP) && KX_Vendor1022ControllerPresent == 0) {
        port->DeviceFlags |= KX_ICH6_DEV_EXTERNAL;
    } else {
        port->DeviceFlags &= ~KX_ICH6_DEV_EXTERNAL;
    }
    // The port's command engine is restarted before the first command, as the identify goes
    // through the command list like any other.
    KX_HW_ICH6_RestartAHCI(ctrl, p);
    // A failed identify gets one more try after a hard reset. If the reset fails, the second
    // identify is not sent.
    if (KX_HW_ICH6_IdentifyCommand(ctrl, p, 3000) == 0) {
        if (KX_HW_ICH6_HardReset(ctrl, p) == 0 || KX_HW_ICH6_IdentifyCommand(ctrl, p, 3000) == 0) {
            KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_InitAndSpinup", __LINE__);
            return;
        }
    }
    ctrl->PortState[p] = KX_ICH6_PORT_IDENTIFY;
}

// Unpacks ATA strings, which hold the first character of each pair in the high byte: 0x4142
// becomes "AB". It writes 2 * count characters and no terminator, so the result is a blank-padded
// field and not a C string.
static void KX_HW_ICH6_CopyString(char* to, const uint16_t* words, uint32_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        to[2 * i] = static_cast<char>(words[first + i] >> 8);
        to[2 * i + 1] = static_cast<char>(words[first + i]);
    }
}

static bool KX_HW_ICH6_SetFeature(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint8_t features,
                                  uint8_t count)
{
    return KX_HW_ICH6_PolledSimpleCommand(ctrl, p, features, count, 0, 0, 0) != 0;
}

// Features the drive's SATA words ask to change before NCQ is used; true when it may be used.
static bool KX_HW_ICH6_NegotiateNcq(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, const uint16_t* words)
{
    // Word 78 lists the SATA features the drive supports and word 79 those switched on, bit for
    // bit. Subcommand 0x10 switches such a feature on and 0x90 off, with its number in the count.
    // A feature already in the wanted state gets no command.
    const uint16_t supported = words[78];
    const uint16_t enabled = words[79];
    bool ok = true;
    if ((supported & 0x4) && (enabled & 0x4)) {
        KX_HW_ICH6_SetFeature(ctrl, p, 0x90, 2);
    }
    if ((supported & 0x10) && (enabled & 0x10) == 0) {
        // `ok` stands on the left so that after one refusal the remaining required settings are
        // not sent and the result stays false. The setting above and the 0x4A commands below are
        // optional: their failure does not keep NCQ from being used.
        ok = ok && KX_HW_ICH6_SetFeature(ctrl, p, 0x10, 4);
    }
    if ((supported & 0x2) && (enabled & 0x2)) {
        ok = ok && KX_HW_ICH6_SetFeature(ctrl, p, 0x90, 1);
    }
    if (words[119] & 0x80) {
        bool epc = (words[120] & 0x80) != 0;
        if (!epc) {
            epc = KX_HW_ICH6_PolledSimpleCommand(ctrl, p, 0x4A, 0, 4, 0, 0) != 0;
        }
        if (epc) {
            KX_HW_ICH6_PolledSimpleCommand(ctrl, p, 0x4A, 0x83, 0x22, 0x28, 0x23);
        }
    }
    if ((supported & 0x8) && (enabled & 0x8)) {
        ok = ok && KX_HW_ICH6_SetFeature(ctrl, p, 0x90, 3);
    }
    return ok;
}

// Automatic acoustic management: the drive is set to the level its maker recommends, and to
// at least 0x80 (the quietest level the standard defines).
static void KX_HW_ICH6_SetAcousticLevel(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p,
                                        const uint16_t* words, uint16_t w83)
{
    KX_HW_ICH6_DEVICE* device = &ctrl->Device[p];
    device->FeatureFlags &= ~(KX_ICH6_FEAT_AAM | KX_ICH6_FEAT_AAM_ADJUSTED);
    if ((w83 & 0x200) == 0) {
        return;
    }
    device->FeatureFlags |= KX_ICH6_FEAT_AAM;
    device->AamLevel = words[94];
    if ((words[86] & 0x200) == 0) {
        return;
    }
    device->FeatureFlags |= KX_ICH6_FEAT_AAM_ADJUSTED;
    // Word 94 holds the recommended level in its high byte and the current one in its low byte;
    // bit 0 is ignored in both. With 0x80FE the recommended level is 0x80 and the current one
    // 0xFE, so 0x80 is sent; with 0x8080 nothing is sent and the adjusted flag goes away.
    const uint8_t recommended = static_cast<uint8_t>((words[94] >> 8) & 0xFE);
    const uint8_t current = static_cast<uint8_t>(words[94] & 0xFE);
    device->AamRecommended = recommended;
    if (current >= 0x80 && current == recommended) {
        device->FeatureFlags &= ~KX_ICH6_FEAT_AAM_ADJUSTED;
    } else if (recommended < 0x80) {
        KX_HW_ICH6_SetFeature(ctrl, p, 0x42, 0x80);
    } else if (current != recommended) {
        KX_HW_ICH6_SetFeature(ctrl, p, 0x42, recommended);
    }
}

// SMART set-up; false when a command failed so that the port needs a reconnect.
static bool KX_HW_ICH6_SetupSmart(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, const uint16_t* words,
                                  bool* exceeded)
{
    KX_HW_ICH6_DEVICE* device = &ctrl->Device[p];
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    device->SmartFlags |= KX_ICH6_SMART_SUPPORTED;
    // SMART operations are enabled first, as the drive aborts the other SMART subcommands while
    // they are off. If this fails, all SMART flags are dropped and the caller reconnects the port.
    if (KX_HW_ICH6_Smart(ctrl, p, 0xD8, 0, 0, 0) != KX_STATUS_SUCCESS) {
        device->SmartFlags = 0;
        return false;
    }
    if (KX_HW_ICH6_Smart(ctrl, p, 0xDA, 0, 0, 0) == KX_STATUS_SUCCESS) {
        // The status command returns its answer in the registers: a healthy drive leaves 0x4F and
        // 0xC2 in place, and one that has passed a threshold returns 0xF4 and 0x2C. If the command
        // fails, `exceeded` keeps the value the caller gave it.
        const KX_AHCI_D2H_FIS& d2h = port->ReceivedFis->Register;
        *exceeded = d2h.Lba1 == 0xF4 && d2h.Lba2 == 0x2C;
    }
    device->SmartFlags |= KX_ICH6_SMART_ENABLED;
    if (words[87] & 0x1) {
        device->SmartFlags |= KX_ICH6_SMART_ERROR_LOG;
    }
    if (words[87] & 0x2) {
        device->SmartFlags |= KX_ICH6_SMART_SELF_TEST;
    }
    bool portError = false;
    // SmartTried remembers a failed attempt. While the mark stands, a later set-up does not send
    // the command again, so a drive that refuses it does not cause a reconnect at every identify.
    if ((device->SmartTried & KX_ICH6_SMART_AUTOSAVE) == 0) {
        const uint32_t result = KX_HW_ICH6_Smart(ctrl, p, 0xD2, 0xF1, 0, 0);
        if (result == KX_STATUS_SUCCESS) {
            device->SmartFlags |= KX_ICH6_SMART_AUTOSAVE;
        } else {
            device->SmartTried |= KX_ICH6_SMART_AUTOSAVE;
            device->SmartFlags = 0;
            portError = result == KX_STATUS_ERROR;
        }
    }
    if (words[87] & 0x20) {
        device->SmartFlags |= KX_ICH6_SMART_GP_LOG;
        const uint32_t result = KX_HW_ICH6_Smart(ctrl, p, 0xD0, 1, 0, 1);
        const uint8_t* data = port->DataBuffer;
        // Data that begins with 0xFF is not taken as SMART data even though the command succeeded.
        // It clears the data flag but is no port error, so it causes no reconnect.
        if (result == KX_STATUS_SUCCESS && data[0] != 0xFF) {
            device->SmartFlags |= KX_ICH6_SMART_DATA_READ;
            device->ShortSelfTestTime = data[372];
            device->ExtendedSelfTestTime = data[373];
            device->ConveyanceSelfTestTime = data[374];
            // The collection time is stored low byte first: 0x58 at offset 364 and 0x02 at 365
            // give 0x0258, or 600 seconds.
            device->OfflineCollectionTime = static_cast<uint16_t>(data[364] | data[365] << 8);
            // `data` points into the port's buffer, which the threshold and log directory commands
            // below overwrite. Everything needed from it, the capability byte included, has to be
            // taken before the next command.
            std::memcpy(ctrl->SmartData[p], data, 512);
            const uint8_t capability = data[367];
            // The thresholds are kept for the SMART report, which merges them into the data.
            ctrl->SmartThresholdsRead[p] = 0;
            if (KX_HW_ICH6_Smart(ctrl, p, 0xD1, 1, 0, 1) == KX_STATUS_SUCCESS) {
                std::memcpy(ctrl->SmartThresholds[p], port->DataBuffer, 512);
                ctrl->SmartThresholdsRead[p] = 1;
            }
            static const struct {
                uint8_t bit;
                uint32_t flag;
            } capabilityBits[] = {{0, 0x80},  {1, 0x800}, {2, 0x10000},
                                  {3, 0x100}, {5, 0x200}, {6, 0x400}};
            // Each listed capability bit sets or clears its own flag, so nothing from an earlier
            // drive remains. A capability of 0x5B has bits 0, 1, 3, 4 and 6: it sets 0x80, 0x800,
            // 0x100 and 0x400 and clears 0x10000 and 0x200. Bit 4, which is not in the table, then
            // lets the self-test flag stand.
            for (const auto& c : capabilityBits) {
                device->SmartFlags &= ~c.flag;
                if (capability >> c.bit & 1) {
                    device->SmartFlags |= c.flag;
                }
            }
            if ((capability & 0x10) == 0) {
                device->SmartFlags &= ~KX_ICH6_SMART_SELF_TEST;
            }
            if ((capability & 0x01) == 0) {
                device->SmartFlags &= ~KX_ICH6_SMART_ERROR_LOG;
            }
            // The log directory counts only if its first byte is 1, the version number. Otherwise
            // the flags of the logs that depend on it are cleared, and the mark in SmartTried
            // keeps a later set-up from asking again.
            if ((device->SmartTried & KX_ICH6_SMART_LOG_DIR) == 0) {
                const uint32_t dir = KX_HW_ICH6_Smart(ctrl, p, 0xD5, 1, 0, 1);
                if (dir == KX_STATUS_SUCCESS && port->DataBuffer[0] == 1) {
                    device->SmartFlags |= KX_ICH6_SMART_LOG_DIR;
                    std::memcpy(ctrl->LogDirectory[p], port->DataBuffer,
                                sizeof(ctrl->LogDirectory[p]));
                } else {
                    device->SmartFlags &=
                        ~(KX_ICH6_SMART_ERROR_LOG | KX_ICH6_SMART_GP_LOG | KX_ICH6_SMART_LOG_DIR);
                    device->SmartTried |= KX_ICH6_SMART_LOG_DIR;
                    portError = portError || dir == KX_STATUS_ERROR;
                }
            }
        } else {
            device->SmartFlags &= ~KX_ICH6_SMART_DATA_READ;
            portError = portError || result == KX_STATUS_ERROR;
        }
    }
    return !portError;
}

// Configures the drive on a port and makes the port ready. The steps are ordered: clear the queue
// state, identify, compare the serial number, set features, set up SMART, identify once more, and
// only then enter the READY state. Early returns leave the port empty, marked as holding another
// drive, or without a link after a failed reconnect.
void KX_HW_ICH6_IdentifyDevice(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    KX_HW_ICH6_DEVICE* device = &ctrl->Device[p];
    const uint32_t index = KX_HW_ICH6_ControllerIndex(ctrl);
    KX_HW_DRIVE_INFO* drive = KX_HW_ICH6_DriveInfo(ctrl, p);
    port->PortFlags |= KX_ICH6_PORT_LINK_UP;
    port->LedCode = 0;
    std::memset(port->LedCounters, 0, sizeof(port->LedCounters));
    // The queue records start from nothing. The count has to be zero before the settings below, or
    // KX_HW_ICH6_QueueDrained would make them wait for queued commands of the time before this
    // identify.
    ctrl->PortNcqIssued[p] = 0;
    port->Issued = 0;
    port->OrderedCount = 0;
    port->OrderedActive = 0;
    // The requests the port still holds are flushed or started again after the identify, and
    // each drops its share as it leaves.
    KX_HW_ICH6_RecountAlone(ctrl, p);
    device->FeatureFlags &= ~KX_ICH6_FEAT_NCQ;
    KX_HW_ICH6_WaitNotBusy(port, 500000, 10);
    port->SpinupStartTick = 0;

    uint16_t words[256];
    const uint32_t identified = KX_HW_ICH6_IdentifyCommand(ctrl, p, 3000);
    // The words are copied because nearly all that follows reads them, while the SMART and log
    // commands reuse the data buffer.
    std::memcpy(words, port->DataBuffer, sizeof(words));
    const bool atapiWord = (words[0] & 0x8000) != 0;
    if (identified && drive != nullptr) {
        drive->RotationRate = words[217];
        // Three bits are packed into one byte: word 169 bit 0 gives 1, word 69 bit 14 gives 2 and
        // word 69 bit 5 gives 4. A drive with 1 in word 169 and 0x4020 in word 69 gets 7.
        drive->TrimFlags =
            static_cast<uint8_t>(((words[169] & 1) ? 1 : 0) | ((words[69] & 0x4000) ? 2 : 0) |
                                 ((words[69] & 0x20) ? 4 : 0));
        drive->Is4K = words[106] == 0x5000 && words[117] == 0x0800 && words[118] == 0;
        drive->FormFactor = words[168] & 0xF;
    }
    const uint32_t small = static_cast<uint32_t>(words[60]) | static_cast<uint32_t>(words[61])
                                                                  << 16;
    // A disk of 2048 sectors or fewer by its 28-bit count is treated like no disk at all. Packet
    // devices are excepted, as they report no size here.
    if (!identified || (!atapiWord && small <= 2048)) {
        ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
        port->PortFlags &= ~KX_ICH6_PORT_LINK_UP;
        return;
    }
    char serial[20];
    KX_HW_ICH6_CopyString(serial, words, 10, 10);
    // A port marked for a new device accepts whatever serial number it finds, and the mark is used
    // up. Without it a different serial stops the configuration before anything is sent to the
    // drive or the stored identity changes; KX_HW_ICH6_ReportDrives later sets the mark and starts
    // the port again.
    if (port->PortFlags & KX_ICH6_PORT_NEW_DEVICE) {
        port->PortFlags &= ~KX_ICH6_PORT_NEW_DEVICE;
    } else if (std::memcmp(serial, port->Serial, sizeof(serial)) != 0) {
        ctrl->PortState[p] = KX_ICH6_PORT_OTHER_DRIVE;
        return;
    }
    std::memcpy(port->Serial, serial, sizeof(serial));
    port->DriveId = KX_HW_CMN_SerialToDeviceId(port->Serial);

    // 0xFFFF is how a drive that does not support the word may answer. Read as bits it would
    // announce every feature, so it is taken as none.
    const uint16_t w82 = words[82] == 0xFFFF ? 0 : words[82];
    const uint16_t w83 = words[83] == 0xFFFF ? 0 : words[83];
    if ((w83 & 0x400) && (words[86] & 0x400)) {
        port->Capacity = 0;
        for (uint32_t i = 0; i < 4; i++) {
            port->Capacity |= static_cast<uint64_t>(words[100 + i]) << (16 * i);
        }
        device->FeatureFlags |= KX_ICH6_FEAT_48BIT;
    } else {
        port->Capacity = small;
        device->FeatureFlags &= ~KX_ICH6_FEAT_48BIT;
    }
    device->FeatureFlags &= ~(0x2000u | KX_ICH6_FEAT_6G);
    if (words[76] & 0x8) {
        device->FeatureFlags |= KX_ICH6_FEAT_6G;
    }
    device->QueueDepth = words[75] & 0xFF;
    bool ncq = false;
    // Word 75 holds the queue depth less one, so 31 stands for 32 commands. A drive with a smaller
    // queue is run without NCQ, and no SATA settings are negotiated with it.
    if (!atapiWord && (words[76] & 0x100) && (words[75] & 0x1F) == 31) {
        ncq = KX_HW_ICH6_NegotiateNcq(ctrl, p, words);
    }
    if (ncq) {
        device->FeatureFlags |= KX_ICH6_FEAT_NCQ;
        port->DeviceFlags |= KX_ICH6_DEV_NCQ;
    } else {
        device->FeatureFlags &= ~KX_ICH6_FEAT_NCQ;
        port->DeviceFlags &= ~KX_ICH6_DEV_NCQ;
    }
    device->FeatureFlags &= ~0x2u;

    KX_HW_ICH6_CopyString(port->Model, words, 27, 20);
    KX_HW_ICH6_CopyString(port->Firmware, words, 23, 4);
    std::memcpy(port->Kind, atapiWord ? "ATAPI   " : "ATA     ", 8);

    if (!atapiWord) {
        if (words[86] & 0x4) {
            // CFA: 8-bit PIO transfers off.
            KX_HW_ICH6_SetFeature(ctrl, p, 0x81, 0);
        }
        if ((words[53] & 0x2) && KX_HW_ICH6_LastVendorId != 0x1002) {
            // PIO flow-control mode 4, else 3 (word 64 bits 1 and 0), the first the drive takes.
            const bool mode4 = (words[64] & 0x2) && KX_HW_ICH6_SetFeature(ctrl, p, 0x03, 0x0C);
            if (!mode4 && (words[64] & 0x1)) {
                KX_HW_ICH6_SetFeature(ctrl, p, 0x03, 0x0B);
            }
        }
        if (words[53] & 0x4) {
            // Ultra DMA modes are tried from the fastest down until the drive accepts one. With
            // 0x7F in the low byte of word 88, mode 7 is passed over and 0x46 is sent first, then
            // 0x45 if that is refused.
            for (int32_t n = 7; n >= 0; n--) {
                if ((words[88] >> n & 1) &&
                    KX_HW_ICH6_SetFeature(ctrl, p, 0x03, static_cast<uint8_t>(0x40 + n))) {
                    break;
                }
            }
        }
        // Word 82 tells what the drive supports and word 85 what is switched on, which is why
        // cache and look-ahead have two flags each. Word 82 is read through w82, so that the
        // 0xFFFF answer sets no flag.
        const struct {
            uint16_t word;
            uint16_t bit;
            uint32_t flag;
        } featureBits[] = {{82, 0x20, KX_ICH6_FEAT_WRITE_CACHE},
                           {85, 0x20, KX_ICH6_FEAT_WRITE_CACHE_ON},
                           {82, 0x40, KX_ICH6_FEAT_LOOK_AHEAD},
                           {85, 0x40, KX_ICH6_FEAT_LOOK_AHEAD_ON},
                           {82, 0x01, KX_ICH6_FEAT_SMART}};
        for (const auto& f : featureBits) {
            const uint16_t value = f.word == 82 ? w82 : words[f.word];
            device->FeatureFlags &= ~f.flag;
            if (value & f.bit) {
                device->FeatureFlags |= f.flag;
            }
        }
        if (words[85] & 0x100) {
            // The SERVICE interrupt off.
            KX_HW_ICH6_SetFeature(ctrl, p, 0xDE, 0);
        }
        device->FeatureFlags &= ~KX_ICH6_FEAT_FUA;
        // Bit 14 of word 84 shows that the word is valid and bit 6 that forced unit access writes
        // exist. Both are needed: 0x4000 alone does not set the flag, nor does a drive without
        // 48-bit addressing get it.
        if ((device->FeatureFlags & KX_ICH6_FEAT_48BIT) && words[84] != 0xFFFF &&
            (words[84] & 0x4040) == 0x4040) {
            device->FeatureFlags |= KX_ICH6_FEAT_FUA;
        }
        device->FeatureFlags &= ~KX_ICH6_FEAT_WRITE_UNC;
        // Bit 15 of word 86 says that words 119 and 120 are valid, so it has to be tested before
        // bit 2 of word 120 means anything.
        if ((words[86] & 0x8000) && (words[120] & 0x4)) {
            device->FeatureFlags |= KX_ICH6_FEAT_WRITE_UNC;
        }
        KX_HW_ICH6_SetAcousticLevel(ctrl, p, words, w83);
        if (w83 & 0x8) {
            device->FeatureFlags |= KX_ICH6_FEAT_APM;
            device->ApmLevel = words[91];
            if (words[86] & 0x8) {
                device->FeatureFlags |= KX_ICH6_FEAT_APM_ON;
                // Power management levels below 0x80 allow the drive to spin down by itself. Such
                // a level is raised to 0x80, the lowest that does not; a higher one is left as it
                // is.
                if ((words[91] & 0xFF) < 0x80) {
                    KX_HW_ICH6_SetFeature(ctrl, p, 0x05, 0x80);
                }
            } else {
                device->FeatureFlags &= ~KX_ICH6_FEAT_APM_ON;
            }
        }
    }

    if (!atapiWord && (words[206] & 0x8) && (w82 & 0x1)) {
        // SCT error recovery control: a 10.0 s read command timer (action 3, function 1 set,
        // selection 1 read, value 100 in 100 ms units). The drive's answer changes nothing.
        static const uint8_t kReadTimer[8] = {0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x64, 0x00};
        // A log write sends a full 512-byte sector, so the bytes after the eight of the request
        // must be zero and not remains of the last command.
        std::memset(port->DataBuffer, 0, 512);
        std::memcpy(port->DataBuffer, kReadTimer, sizeof(kReadTimer));
        KX_HW_ICH6_Smart(ctrl, p, 0xD6, 1, 0xE0, 1);
    }

    // The warning of an earlier identify is withdrawn before SMART is asked again, so the flag and
    // the drive record show the present state of the drive.
    device->SmartFlags &= ~KX_ICH6_SMART_EXCEEDED;
    if (drive != nullptr) {
        drive->NeedsAttention = 0;
    }
    bool exceeded = false;
    bool portError = false;
    if (!atapiWord && (w82 & 0x1)) {
        portError = !KX_HW_ICH6_SetupSmart(ctrl, p, words, &exceeded);
    }
    if (exceeded) {
        device->SmartFlags |= KX_ICH6_SMART_EXCEEDED;
        KX_HW_ICH6_Event(1061, index, p);
        if (drive != nullptr) {
            drive->NeedsAttention = 1;
        }
    }
    // Settings that failed may have left the port in an error state, hence the reconnect. If the
    // link is gone afterwards, the port is not made ready here.
    if (portError) {
        KX_HW_ICH6_ReconnectAndReInitPort(ctrl, p);
        if ((port->PortFlags & KX_ICH6_PORT_LINK_UP) == 0) {
            return;
        }
    }
    // After all the settings the drive must still answer an identify before the port is declared
    // ready. A failure here empties the port, even though the configuration above went through.
    if (KX_HW_ICH6_IdentifyCommand(ctrl, p, 3000) == 0) {
        ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
        port->PortFlags &= ~KX_ICH6_PORT_LINK_UP;
        return;
    }
    ctrl->PortState[p] = KX_ICH6_PORT_READY;
    port->DeviceFlags &= ~KX_ICH6_DEV_LOG99_MARK;
    // The log is read only when NCQ is in use. A log that starts with "w0" sets the mark, one that
    // can be read but starts otherwise raises event 1164, and a failed read does neither.
    if (ncq && KX_HW_ICH6_ReadLogExt(ctrl, p, 0x99)) {
        if (port->DataBuffer[0] == 'w' && port->DataBuffer[1] == '0') {
            port->DeviceFlags |= KX_ICH6_DEV_LOG99_MARK;
        } else {
            KX_HW_ICH6_Event(1164, index, p);
        }
    }
}

// Reads one page of a log into port->DataBuffer and returns nonzero on success. The port's
// interrupts are off meanwhile, so that the interrupt path does not take the completion; all paths
// past this point lead to the line that enables them again.
uint32_t KX_HW_ICH6_ReadLogExt(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint8_t logAddress)
{
    if (ctrl->PortState[p] == KX_ICH6_PORT_OTHER_DRIVE || !KX_HW_ICH6_PortImplemented(ctrl, p)) {
        return 0;
    }
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    uint32_t ok = 0;
    // Assumed true until the status register shows otherwise, so that a drive that never becomes
    // free within the 1 s wait also gets the hard reset.
    bool hung = true;
    if (KX_HW_ICH6_WaitNotBusy(port, 100000, 10)) {
        const uint8_t lba[6] = {logAddress, 0, 0, 0, 0, 0};
        std::memset(port->DataBuffer, 0, 512);
        ok = KX_HW_ICH6_PolledFrame(ctrl, p, KX_ATA_READ_LOG_EXT, 0, 1, lba, 0x40, 512, false,
                                    10000);
        // A drive that refuses the log answers with a clean error; only a drive that stays
        // busy needs the reset.
        const uint32_t tfd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxTFD);
        hung = tfd == KX_AHCI_ALL_ONES || (tfd & (KX_AHCI_TFD_BSY | KX_AHCI_TFD_DRQ)) != 0;
    }
    if (ok) {
        KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
        ctrl->PortState[p] = KX_ICH6_PORT_READY;
    } else if (hung) {
        KX_HW_ICH6_HardReset(ctrl, p);
    } else {
        KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
    }
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
    return ok;
}

// ---------------------------------------------------------------------------------------
// ATA command slots of the family

uint32_t KX_HW_ICH6_AtaCommand(void* context, void* portRecord, uint32_t code, uint32_t count,
                               uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    auto* port = static_cast<KX_HW_ICH6_PORT*>(portRecord);
    const uint32_t p = port->PortNumber;
    if (!KX_HW_ICH6_PortImplemented(ctrl, p) || ctrl->PortState[p] == KX_ICH6_PORT_OTHER_DRIVE) {
        return 0;
    }
    ctrl->PolledNotSent[p] = 0;
    KX_HW_ICH6_DEVICE* device = &ctrl->Device[p];
    // These two codes only switch the SMART polling flag. Nothing is sent to the drive, so they
    // succeed even while it is busy.
    if (code == 0x401B) {
        device->SmartFlags |= KX_ICH6_SMART_POLL;
        return 1;
    }
    if (code == 0x401C) {
        device->SmartFlags &= ~KX_ICH6_SMART_POLL;
        return 1;
    }
    // KX_HW_CMN_AtaFeatureCode is handed the feature flags themselves and may change them before
    // the drive has agreed. The saved copy puts them back if the command is not sent or fails.
    const uint32_t saved = device->FeatureFlags;
    const uint32_t feature = KX_HW_CMN_AtaFeatureCode(code, &device->FeatureFlags);
    // An unknown code leaves before the interrupts are turned off, so this return has nothing to
    // undo.
    if (feature == 0) {
        return 0;
    }
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    uint32_t result = 0;
    if (KX_HW_ICH6_WaitNotBusy(port, 1000000, 1)) {
        result = KX_HW_ICH6_PolledSimpleCommand(
            ctrl, p, static_cast<uint8_t>(feature), static_cast<uint8_t>(count),
            static_cast<uint8_t>(lbaLow), static_cast<uint8_t>(lbaMid),
            static_cast<uint8_t>(lbaHigh));
    }
    if (result == 0) {
        device->FeatureFlags = saved;
    }
    // The port keeps the state it had: a command sent to a port that is not ready does not
    // make it ready.
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
    if (ctrl->Adapter.Common != nullptr) {
        KX_HW_CMN_InterruptAll(ctrl->Adapter.Common);
    }
    return result;
}

uint32_t KX_HW_ICH6_AtaCommandData(void* context, void* portRecord, uint32_t code,
                                   uint32_t features, uint32_t count, uint32_t lbaLow,
                                   uint32_t lbaMid, uint32_t lbaHigh)
{
    uint32_t result = KX_STATUS_ERROR;
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    auto* port = static_cast<KX_HW_ICH6_PORT*>(portRecord);
    const uint32_t p = port->PortNumber;
    if (!KX_HW_ICH6_PortImplemented(ctrl, p) || ctrl->PortState[p] == KX_ICH6_PORT_OTHER_DRIVE) {
        return result;
    }
    KX_HW_ICH6_DEVICE* device = &ctrl->Device[p];
    const uint32_t saved = device->FeatureFlags;
    uint32_t command = KX_ATA_SMART;
    uint32_t useBuffer = 0;
    if (code == KX_ATA_SMART) {
        // Only these four SMART subcommands move data: 0xD0, 0xD1 and 0xD5 read a sector and 0xD6
        // writes one. For the others a PRD entry would describe data that never comes.
        useBuffer = features == 0xD0 || features == 0xD1 || features == 0xD5 || features == 0xD6;
    } else {
        command = KX_HW_CMN_AtaFeatureCode(code, &device->FeatureFlags);
        if (command == 0) {
            return result;
        }
    }
    KX_HW_ICH6_DisableInterrupts(ctrl, static_cast<int32_t>(p));
    if (KX_HW_ICH6_WaitNotBusy(port, 1000000, 1)) {
        // For a log write the caller's sector has to be in the port's buffer before the command is
        // sent. KX_HW_DriveCommandBuffer is a single buffer shared by all ports, so its content
        // belongs to one command at a time.
        if (useBuffer && features == 0xD6) {
            std::memcpy(port->DataBuffer, KX_HW_DriveCommandBuffer, 512);
        }
        const uint8_t lba[6] = {static_cast<uint8_t>(lbaLow),
                                static_cast<uint8_t>(lbaMid),
                                static_cast<uint8_t>(lbaHigh),
                                0,
                                0,
                                0};
        // The count is limited to 1, which keeps the transfer at the 512 bytes that are copied to
        // and from the shared buffer.
        result = KX_HW_ICH6_PolledCommand(
            ctrl, p, static_cast<uint8_t>(command), static_cast<uint16_t>(features),
            static_cast<uint16_t>(count > 1 ? 1 : count), lba, 0x40, useBuffer);
        if (result == KX_STATUS_ERROR) {
            device->FeatureFlags = saved;
        } else if (useBuffer && result == KX_STATUS_SUCCESS) {
            std::memcpy(KX_HW_DriveCommandBuffer, port->DataBuffer, 512);
        }
    }
    KX_HW_ICH6_EnableInterrupts(ctrl, static_cast<int32_t>(p));
    if (ctrl->Adapter.Common != nullptr) {
        KX_HW_CMN_InterruptAll(ctrl->Adapter.Common);
    }
    return result;
}

// Reads a log page for a caller with its own buffer, which must have room for 512 bytes. The
// buffer is written only on success and otherwise keeps its content.
uint32_t KX_HW_ICH6_ReadLogExtSlot(void* context, void* portRecord, uint32_t pages,
                                   uint32_t logAddress, uint32_t, void* buffer)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    auto* port = static_cast<KX_HW_ICH6_PORT*>(portRecord);
    // The internal data buffer holds one page.
    if (pages != 1 || buffer == nullptr || port->PortNumber >= ctrl->PortCount) {
        return 0;
    }
    const uint32_t ok =
        KX_HW_ICH6_ReadLogExt(ctrl, port->PortNumber, static_cast<uint8_t>(logAddress));
    if (ok) {
        std::memcpy(buffer, port->DataBuffer, 512);
    }
    return ok;
}

// Fills one record per port, so `drives` must have room for PortCount entries. For a ready port
// only the fields named here are written; others, such as the rotation rate, keep what the record
// already held.
void KX_HW_ICH6_ReportDrives(void* context, KX_HW_DRIVE_INFO* drives, void*)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        KX_HW_DRIVE_INFO* drive = &drives[p];
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        drive->Port = p;
        drive->Reserved = 0;
        drive->DriveState = KX_HW_DRIVE_OFFLINE;
        // A port that stopped on a different serial number is told to accept the new drive. The
        // mark has to be set before the port is started again, or the next identify would stop at
        // the same comparison.
        if (ctrl->PortState[p] == KX_ICH6_PORT_OTHER_DRIVE) {
            port->PortFlags |= KX_ICH6_PORT_NEW_DEVICE;
            KX_HW_ICH6_ReinitPortFlush(ctrl, p);
            KX_HW_ICH6_StartAHCI(ctrl, p);
        }
        // The state is read again here because the restart above may have changed it. A port that
        // is not ready yet is reported as an all-zero record.
        if (ctrl->PortState[p] != KX_ICH6_PORT_READY) {
            std::memset(drive, 0, sizeof(*drive));
            continue;
        }
        drive->DeviceId = port->DriveId;
        drive->DriveCapacity = port->Capacity;
        drive->DriveFlags = port->DeviceFlags;
        drive->Present = 1;
        drive->Valid = 1;
        drive->PortRecord = port;
        drive->DriveState = KX_HW_DRIVE_ONLINE;
        // The lengths come from the destination fields. The sources are blank-padded character
        // fields without a terminator, so string functions must not be used on them.
        std::memcpy(drive->Model, port->Model, sizeof(drive->Model));
        std::memcpy(drive->Serial, port->Serial, sizeof(drive->Serial));
        std::memcpy(drive->Firmware, port->Firmware, sizeof(drive->Firmware));
        std::memcpy(drive->Transport, port->Kind, sizeof(drive->Transport));
    }
}
