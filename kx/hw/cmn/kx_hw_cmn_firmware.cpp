// Controller and drive firmware download: an image arrives in 4096-byte frames, one per
// management command, is reassembled in a staging buffer and checked with CRC-32 when the
// last frame arrives. Every frame must lie inside the request and inside the staging buffer.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_io_neighbours.h"
#include "kx_runtime_services.h"

// Controllers with a firmware image being staged: a download spans many management commands,
// and the core starts no background array scan meanwhile.
uint32_t KX_HW_ControllerBusy;

namespace {

constexpr uint32_t kWriteTries = 10;
constexpr uint32_t kEligibleForDriveFirmware = 9;

// Controller frame (command 37), offsets in the packet.
constexpr uint32_t kCtlId = 32;
constexpr uint32_t kCtlImageSize = 44;
constexpr uint32_t kCtlFrameLength = 48;
constexpr uint32_t kCtlImageOffset = 52;
constexpr uint32_t kCtlFrames = 56;
constexpr uint32_t kCtlSequence = 60;
constexpr uint32_t kCtlLast = 68;
constexpr uint32_t kCtlCrc = 72;
constexpr uint32_t kCtlVendor = 76;
constexpr uint32_t kCtlDevice = 80;

// Drive frame (command 50).
constexpr uint32_t kDrvId = 32;
constexpr uint32_t kDrvNumber = 40;
constexpr uint32_t kDrvImageSize = 48;
constexpr uint32_t kDrvFrameLength = 52;
constexpr uint32_t kDrvFrames = 60;
constexpr uint32_t kDrvSequence = 64;
constexpr uint32_t kDrvDataOffset = 68;
constexpr uint32_t kDrvLast = 72;
constexpr uint32_t kDrvCrc = 76;

// Releases the staged image and its share of KX_HW_ControllerBusy together. The count falls only
// when a buffer was really held, so a second call changes nothing, and the test against zero keeps
// the unsigned counter from wrapping.
void KX_HW_DropStaging(KX_HW_CommonCtrlInfo* c)
{
    if (c->FirmwareImage != nullptr) {
        KX_FREE(c->FirmwareImage);
        KX_HW_ControllerBusy -= KX_HW_ControllerBusy != 0 ? 1 : 0;
    }
    // Null is what tells the next controller frame that nothing is staged and that it must
    // allocate and count the controller as busy again.
    c->FirmwareImage = nullptr;
    c->FirmwareImageSize = 0;
}

// The frame's place in a buffer of the size: inside it, and no longer than one frame.
bool KX_HW_FrameFits(uint32_t sequence, uint32_t frameLength, uint64_t bufferSize)
{
    // Sequence numbers start at 1, and both callers reject 0 before this subtraction. The widening
    // to 64 bits keeps a large sequence from wrapping back into range. Frame 3 with 100 bytes
    // starts at 8192, so the buffer must hold at least 8292 bytes.
    uint64_t at = static_cast<uint64_t>(sequence - 1) * KX_HW_FW_FRAME_SIZE;
    return frameLength <= KX_HW_FW_FRAME_SIZE && at + frameLength <= bufferSize;
}

} // namespace

// Handles one frame per call; the staging buffer in the controller's record carries the download
// from call to call. A frame rejected before the copy leaves a matching staged image in place, so
// the sender can repeat it, while each return after the last frame's CRC has been computed drops
// the image. The caller must supply at least the frame length in readable bytes at frameData,
// since only the destination is checked here.
uint32_t KX_HW_CMN_UpdateControllerFirmware(const uint8_t* packet, const uint8_t* frameData)
{
    KX_HW_CommonCtrlInfo* c = KX_HW_ControllerById(KX_HW_Get64(packet, kCtlId));
    if (c == nullptr) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - Conteroller device not found\n");
        return KX_STATUS_CONTROLLER_NOT_FOUND;
    }
    // The packet fields are 32 bits wide but only their low halves are compared. The check comes
    // before anything is staged, so an image for another adapter model leaves an existing download
    // as it was.
    if ((KX_HW_Get32(packet, kCtlVendor) & 0xFFFF) != c->Adapter.VendorId ||
        (KX_HW_Get32(packet, kCtlDevice) & 0xFFFF) != c->Adapter.DeviceId) {
        return KX_STATUS_FW_ID_MISMATCH;
    }
    uint32_t sequence = KX_HW_Get32(packet, kCtlSequence);
    uint32_t frames = KX_HW_Get32(packet, kCtlFrames);
    // Besides bounding the frame number, this ensures sequence is at least 1 for the subtraction
    // in KX_HW_FrameFits and in the copy below.
    if (sequence < 1 || sequence > frames) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - invalid sequence number\n");
        return KX_STATUS_FW_BAD_SEQUENCE;
    }
    uint32_t imageSize = KX_HW_Get32(packet, kCtlImageSize);
    uint32_t frameLength = KX_HW_Get32(packet, kCtlFrameLength);
    uint32_t offset = KX_HW_Get32(packet, kCtlImageOffset);
    // Without an identified flash device there is no sector size to check against.
    if (c->FlashDeviceRow >= KX_HW_FlashDeviceRows) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - no flash device\n");
        return KX_STATUS_UNSUPPORTED;
    }
    uint32_t sectorSize = KX_HW_FlashDeviceTable[c->FlashDeviceRow].SectorSize;
    KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware : sectorsize %d , offset %d, size %d, "
                "sequence number %d, frame size %d\n",
                sectorSize, offset, imageSize, sequence, frameLength);
    // This offset only has to fall on a sector boundary; it does not place the frame in the
    // staging buffer, which depends on the sequence number alone. With 4096-byte sectors, 8192
    // passes and 8200 is refused.
    if (offset % sectorSize != 0) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - unaligned offset\n");
        return KX_STATUS_FW_UNALIGNED_OFFSET;
    }
    if (imageSize == 0 || !KX_HW_FrameFits(sequence, frameLength, imageSize)) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - frame outside the image\n");
        return KX_STATUS_BAD_OFFSET;
    }
    // A buffer staged for an image of another size belongs to another download.
    if (c->FirmwareImage != nullptr && c->FirmwareImageSize != imageSize) {
        // Dropping first also lowers the busy count, so the allocation that follows counts this
        // controller once and not twice.
        KX_HW_DropStaging(c);
    }
    if (c->FirmwareImage == nullptr) {
        c->FirmwareImage = static_cast<uint8_t*>(KX_MALLOC(imageSize));
        if (c->FirmwareImage == nullptr) {
            KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - cannot allocate memory\n");
            return KX_STATUS_NO_MEMORY;
        }
        // The recorded size is what later frames are compared with to decide whether they continue
        // this download.
        c->FirmwareImageSize = imageSize;
        KX_HW_ControllerBusy += 1;
        // Frames are not tracked as they arrive. One that never came stays as zeros, and the CRC
        // over the whole image is left to reveal it.
        std::memset(c->FirmwareImage, 0, imageSize);
    }
    // The product cannot wrap in 32 bits, because KX_HW_FrameFits has already shown that the frame
    // ends within imageSize, itself a 32-bit value. Repeating a frame overwrites the same place.
    std::memcpy(c->FirmwareImage + (sequence - 1) * KX_HW_FW_FRAME_SIZE, frameData, frameLength);
    if (KX_HW_Get32(packet, kCtlLast) != 1) {
        return KX_STATUS_SUCCESS;
    }

    // The three checks below all run and a later failure replaces an earlier one, so an image with
    // both a wrong CRC and an unaligned size reports the unaligned size.
    uint32_t status = KX_STATUS_SUCCESS;
    uint32_t crc = KX_Crc32(c->FirmwareImage, imageSize);
    uint32_t expected = KX_HW_Get32(packet, kCtlCrc);
    if (crc != expected) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - invalid CRC - calculate 0x%x, "
                    "expect 0x%x\n",
                    crc, expected);
        status = KX_STATUS_FW_CRC_MISMATCH;
    }
    if (imageSize < sectorSize) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - buffer size smaller than sector size\n");
        status = KX_STATUS_FW_IMAGE_TOO_SMALL;
    }
    if (imageSize % sectorSize != 0) {
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - un-align sector size\n");
        status = KX_STATUS_FW_UNALIGNED_SIZE;
    }
    if (status != KX_STATUS_SUCCESS) {
        KX_HW_DropStaging(c);
        return status;
    }
    void* sector = KX_MALLOC(sectorSize);
    if (sector == nullptr) {
        KX_HW_DropStaging(c);
        return KX_STATUS_NO_MEMORY;
    }
    // The layer has no flash write step: every try fails.
    for (uint32_t t = 1; t <= kWriteTries; ++t) {
        if (t >= 2) {
            KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - retry - %d\n", t);
        }
        KX_HW_Print("KX_HW_CMN_UpdateControllerFirmware - write sector failed\n");
    }
    KX_FREE(sector);
    KX_HW_DropStaging(c);
    // The hook is optional for a family. It is reached only after the write tries, not on the
    // earlier error returns.
    if (c->Family.FlashAccessDone != nullptr) {
        c->Family.FlashAccessDone(c->PrivateArea, c->FlashDeviceRow);
    }
    return KX_STATUS_FW_WRITE_FAILED;
}

uint32_t KX_HW_CMN_ReassembleHDDFirmware(const uint8_t* packet, KX_IOC* ioc)
{
    // An unknown drive number shows up as a row at or past KX_HW_DeviceSlotCount, so this test
    // must precede the indexing of KX_HW_DeviceSlotTable.
    uint32_t row = KX_HW_SlotOfDriveNumber(KX_HW_Get16(packet, kDrvNumber));
    if (row >= KX_HW_DeviceSlotCount) {
        return KX_STATUS_NO_DEVICE;
    }
    KX_HW_REQUEST_BUFFER b = KX_HW_RequestBuffer(ioc);
    // The length is capped at the size of the local copy allocated below, so a longer request
    // cannot overrun it.
    uint32_t received = b.Length < KX_HW_MGMT_REQUEST_SIZE ? b.Length : KX_HW_MGMT_REQUEST_SIZE;
    uint64_t offset = KX_HW_Get32(packet, kDrvDataOffset);
    uint64_t frameLength = KX_HW_Get32(packet, kDrvFrameLength);
    // Both values are held in 64 bits, so their sum cannot wrap. The limit is what was received,
    // not the buffer's capacity: an offset of 100 with 4096 bytes needs 4196 received bytes. Bytes
    // past received are never filled in.
    if (offset > KX_HW_MGMT_REQUEST_SIZE - 1 || offset + frameLength > received) {
        return KX_STATUS_BAD_OFFSET;
    }
    uint8_t* request = static_cast<uint8_t*>(KX_MALLOC(KX_HW_MGMT_REQUEST_SIZE));
    if (request == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    KX_HW_CMN_CopyRequestBuffer(ioc, request, received);

    // From here to the release of request, failures are recorded in status instead of returned, so
    // the copy is freed in one place on success and failure alike.
    uint32_t status = KX_STATUS_SUCCESS;
    bool last = KX_HW_Get32(packet, kDrvLast) == 1;
    uint32_t imageSize = KX_HW_Get32(packet, kDrvImageSize);
    uint32_t sequence = KX_HW_Get32(packet, kDrvSequence);
    uint32_t frames = KX_HW_Get32(packet, kDrvFrames);
    KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot->Controller);
    // The drive number selects the slot, and the identifier must then match as well, so an image
    // meant for one drive does not go to another that now holds the number.
    if (slot->Drive == nullptr || slot->Drive->DeviceId != KX_HW_Get64(packet, kDrvId)) {
        status = KX_STATUS_NO_DEVICE;
        KX_HW_Print("KX_HW_CMN_ReassembleHDDFirmware - %d \n", status);
    } else if (c == nullptr) {
        status = KX_STATUS_CONTROLLER_NOT_FOUND;
    } else if (c->Adapter.MatchRow < KX_HW_NO_MATCH_ROW &&
               c->Adapter.FirmwareEligibility != kEligibleForDriveFirmware) {
        // Only an adapter with a matched row has to carry the eligibility value; one without a
        // match row passes this step.
        status = KX_STATUS_NOT_ALLOWED;
    } else if (sequence < 1 || sequence > frames) {
        status = KX_STATUS_FW_BAD_SEQUENCE;
    } else if (c->DriveFirmwareBuffer == nullptr || !KX_HW_IsSata(c)) {
        status = KX_STATUS_ERROR;
    } else if (imageSize == 0 || imageSize > c->DriveFirmwareSize ||
               !KX_HW_FrameFits(sequence, static_cast<uint32_t>(frameLength), imageSize)) {
        // The frame and the whole image must fit the family's buffer.
        status = KX_STATUS_BAD_OFFSET;
    } else if (imageSize % KX_HW_FIRMWARE_BLOCK != 0) {
        // DOWNLOAD MICROCODE moves whole blocks: a partial one would send bytes past the image.
        status = KX_STATUS_FW_UNALIGNED_SIZE;
    } else {
        // The buffer belongs to the controller and is neither allocated nor cleared here, so bytes
        // from an earlier download can remain until overwritten. The CRC over the first imageSize
        // bytes decides whether the set is complete.
        std::memcpy(c->DriveFirmwareBuffer + (sequence - 1) * KX_HW_FW_FRAME_SIZE, request + offset,
                    frameLength);
        if (last) {
            uint32_t crc = KX_Crc32(c->DriveFirmwareBuffer, imageSize);
            uint32_t expected = KX_HW_Get32(packet, kDrvCrc);
            if (crc != expected) {
                KX_HW_Print("KX_HW_CMN_ReassembleHDDFirmware - invalid CRC - calculate 0x%x, "
                            "expect 0x%x\n",
                            crc, expected);
                status = KX_STATUS_FW_CRC_MISMATCH;
            } else {
                KX_HW_Print("KX_HW_CMN_ReassembleHDDFirmware - CRC = 0x%x\n", crc);
                KX_HW_Print("KX_HW_CMN_ReassembleHDDFirmware - %d \n", status);
            }
        }
    }
    KX_FREE(request);
    // Earlier frames end here with success and start no drive I/O. Going past this point means
    // each check in the chain passed, so c and slot->Drive are not null.
    if (status != KX_STATUS_SUCCESS || !last) {
        return status;
    }
    // The management IOC itself carries the image to the drive; the family completes it.
    ioc->HwCommandKind = 3;
    ioc->Flags |= KX_IOC_FLAG_NO_DATA;
    // The division is exact because sizes that are not whole blocks were refused above; an image
    // of three blocks gives a count of 3.
    ioc->SectorCount = imageSize / KX_HW_FIRMWARE_BLOCK;
    ioc->Status = KX_STATUS_SUCCESS;
    // The IOC's fields have to be final before this call, since the family may complete it.
    // Nothing here touches it afterwards, and the return value says it was handed over instead of
    // giving a final status.
    c->Family.StartIo(c->PrivateArea, slot->Drive->PortRecord, ioc);
    return KX_HW_HANDED_TO_FAMILY;
}
