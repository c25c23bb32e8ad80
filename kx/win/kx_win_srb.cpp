// Request blocks as outside input: one view over the extended and the old layout, every
// offset and length checked against the bytes Storport built before it is used.
#include <cstring>

#include "kx_win.h"

namespace {

// An offset below this would point into the block's own fixed header, so both the address lookup
// and KX_SrbExDataAt refuse it.
constexpr uint32_t KX_SRBEX_MIN_OFFSET = sizeof(STORAGE_REQUEST_BLOCK);
constexpr uint32_t KX_SENSE_FIXED_LENGTH = 18;

// Function sits at the same place in both layouts. An extended block holds this marker there and
// carries the real function in SrbFunction, so this test must come before a field of either layout
// is trusted.
bool KX_SrbIsExtended(PSCSI_REQUEST_BLOCK srb)
{
    return srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
}

// The offsets array of an extended request, bounded by the block's own length.
uint32_t KX_SrbExDataCount(const STORAGE_REQUEST_BLOCK* srbex)
{
    // Without this test the subtraction below would wrap for a short block and give a huge room.
    if (srbex->SrbLength < offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset)) {
        return 0;
    }
    // Entries that fit between the start of the array and the end of the block. With 12 bytes left
    // there room is 3, so a NumSrbExData of 5 is cut to 3.
    uint32_t room =
        (srbex->SrbLength - offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset)) / sizeof(ULONG);
    return srbex->NumSrbExData < room ? srbex->NumSrbExData : room;
}

// Turns entry i into a pointer inside the request, or null when size bytes do not fit there. The
// index itself is not checked, so i must be below KX_SrbExDataCount.
void* KX_SrbExDataAt(STORAGE_REQUEST_BLOCK* srbex, uint32_t i, uint32_t size)
{
    uint32_t offset = srbex->SrbExDataOffset[i];
    // The test against SrbLength comes before the subtraction, which therefore cannot wrap. With
    // SrbLength 256 and offset 240, a size of 16 just fits and 17 is refused.
    if (offset < KX_SRBEX_MIN_OFFSET || offset > srbex->SrbLength ||
        srbex->SrbLength - offset < size || offset % alignof(SRBEX_DATA) != 0) {
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(srbex) + offset;
}

// Relies on KX_SrbDecode having zeroed the view. The first CDB block that passes its checks ends
// the search; if none does, the CDB, status and sense pointers stay null. Those pointers lead into
// the request itself, so writing through them changes what Storport sees.
void KX_SrbDecodeExtended(STORAGE_REQUEST_BLOCK* srbex, KX_SRB_VIEW* view)
{
    view->Extended = true;
    view->Function = srbex->SrbFunction;
    view->DataBuffer = srbex->DataBuffer;
    view->DataTransferLength = srbex->DataTransferLength;
    view->SrbFlags = srbex->SrbFlags;
    view->TimeOutValue = srbex->TimeOutValue;
    view->SrbExtension = srbex->MiniportContext;
    uint32_t at = srbex->AddressOffset;
    // Same bounds and alignment rules as KX_SrbExDataAt. If they fail, or the address is of
    // another type, path, target and LUN keep their zeros.
    if (at >= KX_SRBEX_MIN_OFFSET && at <= srbex->SrbLength &&
        srbex->SrbLength - at >= sizeof(STOR_ADDR_BTL8) && at % alignof(STOR_ADDR_BTL8) == 0) {
        auto* address = reinterpret_cast<STOR_ADDR_BTL8*>(reinterpret_cast<uint8_t*>(srbex) + at);
        if (address->Type == STOR_ADDRESS_TYPE_BTL8) {
            view->PathId = address->Path;
            view->TargetId = address->Target;
            view->Lun = address->Lun;
        }
    }
    uint32_t count = KX_SrbExDataCount(srbex);
    for (uint32_t i = 0; i < count; ++i) {
        // Eight bytes cover the type and length that start each block. The type then decides how
        // much the second lookup demands.
        auto* header = static_cast<SRBEX_DATA*>(KX_SrbExDataAt(srbex, i, 8));
        if (header == nullptr) {
            continue;
        }
        if (header->Type == SrbExDataTypeScsiCdb16) {
            auto* block = static_cast<SRBEX_DATA_SCSI_CDB16*>(
                KX_SrbExDataAt(srbex, i, sizeof(SRBEX_DATA_SCSI_CDB16)));
            if (block == nullptr) {
                continue;
            }
            // A zero length becomes a null Cdb, so a caller that tests the pointer does not read
            // an opcode that was not sent.
            view->Cdb = block->CdbLength == 0 ? nullptr : block->Cdb;
            // Capped at the array's 16 bytes, whatever length the block claims.
            view->CdbLength = block->CdbLength > 16 ? 16 : block->CdbLength;
            view->ScsiStatus = &block->ScsiStatus;
            view->SenseBuffer = static_cast<uint8_t*>(block->SenseInfoBuffer);
            // No buffer means length 0, so a length check also covers the missing buffer.
            view->SenseLength = block->SenseInfoBuffer ? block->SenseInfoBufferLength : 0;
            // Kept as a pointer so that the completion can store how many sense bytes it really
            // delivered.
            view->SenseLengthField = &block->SenseInfoBufferLength;
            return;
        }
        if (header->Type == SrbExDataTypeScsiCdb32) {
            auto* block = static_cast<SRBEX_DATA_SCSI_CDB32*>(
                KX_SrbExDataAt(srbex, i, sizeof(SRBEX_DATA_SCSI_CDB32)));
            if (block == nullptr) {
                continue;
            }
            view->Cdb = block->CdbLength == 0 ? nullptr : block->Cdb;
            view->CdbLength = block->CdbLength > 32 ? 32 : block->CdbLength;
            view->ScsiStatus = &block->ScsiStatus;
            view->SenseBuffer = static_cast<uint8_t*>(block->SenseInfoBuffer);
            view->SenseLength = block->SenseInfoBuffer ? block->SenseInfoBufferLength : 0;
            view->SenseLengthField = &block->SenseInfoBufferLength;
            return;
        }
        if (header->Type == SrbExDataTypeScsiCdbVar) {
            auto* block = static_cast<SRBEX_DATA_SCSI_CDB_VAR*>(
                KX_SrbExDataAt(srbex, i, sizeof(SRBEX_DATA_SCSI_CDB_VAR)));
            if (block == nullptr) {
                continue;
            }
            // The CDB must lie inside the block as received.
            uint32_t offset = srbex->SrbExDataOffset[i] + offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb);
            // Cannot wrap: KX_SrbExDataAt has shown that the whole structure, Cdb's start
            // included, lies within SrbLength. If 40 bytes remain from Cdb on, a CdbLength of 64
            // is cut to 40.
            uint32_t room = srbex->SrbLength - offset;
            uint32_t length = block->CdbLength < room ? block->CdbLength : room;
            view->Cdb = length == 0 ? nullptr : block->Cdb;
            view->CdbLength = length;
            view->ScsiStatus = &block->ScsiStatus;
            view->SenseBuffer = static_cast<uint8_t*>(block->SenseInfoBuffer);
            view->SenseLength = block->SenseInfoBuffer ? block->SenseInfoBufferLength : 0;
            view->SenseLengthField = &block->SenseInfoBufferLength;
            return;
        }
    }
}

} // namespace

// Gives callers one view whichever layout arrived. Fields that the chosen path does not fill stay
// zero or null, so the optional pointers must be tested before use. The view borrows from the
// request and must not outlive it.
void KX_SrbDecode(PSCSI_REQUEST_BLOCK srb, KX_SRB_VIEW* view)
{
    std::memset(view, 0, sizeof(*view));
    view->Srb = srb;
    if (KX_SrbIsExtended(srb)) {
        KX_SrbDecodeExtended(reinterpret_cast<STORAGE_REQUEST_BLOCK*>(srb), view);
        return;
    }
    view->Function = srb->Function;
    view->PathId = srb->PathId;
    view->TargetId = srb->TargetId;
    view->Lun = srb->Lun;
    // Capped at the size of the Cdb array, so readers of the view stay inside the request.
    view->CdbLength = srb->CdbLength > sizeof(srb->Cdb) ? sizeof(srb->Cdb) : srb->CdbLength;
    view->Cdb = view->CdbLength == 0 ? nullptr : srb->Cdb;
    view->DataBuffer = srb->DataBuffer;
    view->DataTransferLength = srb->DataTransferLength;
    view->SrbFlags = srb->SrbFlags;
    view->TimeOutValue = srb->TimeOutValue;
    view->SrbExtension = srb->SrbExtension;
}

void KX_SrbSetStatus(PSCSI_REQUEST_BLOCK srb, uint8_t status)
{
    srb->SrbStatus = status; // at offset 3 in both layouts
}

// The field lies at a different offset in each layout, so the layout has to be settled before
// writing.
void KX_SrbSetDataTransferLength(PSCSI_REQUEST_BLOCK srb, uint32_t length)
{
    if (KX_SrbIsExtended(srb)) {
        reinterpret_cast<STORAGE_REQUEST_BLOCK*>(srb)->DataTransferLength = length;
        return;
    }
    srb->DataTransferLength = length;
}

// Returns the first block of this type with at least minimumSize bytes inside the request; one
// that is cut short is passed over and the search goes on. minimumSize must cover the header,
// because Type is read from it. The old layout has no such blocks and gives null.
void* KX_SrbFindExData(PSCSI_REQUEST_BLOCK srb, uint32_t type, uint32_t minimumSize)
{
    if (!KX_SrbIsExtended(srb)) {
        return nullptr;
    }
    auto* srbex = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(srb);
    uint32_t count = KX_SrbExDataCount(srbex);
    for (uint32_t i = 0; i < count; ++i) {
        auto* header = static_cast<SRBEX_DATA*>(KX_SrbExDataAt(srbex, i, minimumSize));
        if (header != nullptr && static_cast<uint32_t>(header->Type) == type) {
            return header;
        }
    }
    return nullptr;
}

// Writes the SCSI status first, then fixed-format sense if there is room for it. A request whose
// view has no status pointer is left untouched.
void NVMeSetSenseData(PSCSI_REQUEST_BLOCK srb, uint8_t scsiStatus, uint8_t key, uint8_t asc,
                      uint8_t ascq)
{
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    if (view.ScsiStatus == nullptr) {
        return;
    }
    *view.ScsiStatus = scsiStatus;
    // A buffer under 18 bytes gets no sense at all rather than a truncated record; the SCSI status
    // already written stands.
    if (view.SenseBuffer == nullptr || view.SenseLength < KX_SENSE_FIXED_LENGTH) {
        return;
    }
    std::memset(view.SenseBuffer, 0, KX_SENSE_FIXED_LENGTH);
    view.SenseBuffer[0] = 0x70;
    view.SenseBuffer[2] = key;
    // Additional sense length: the bytes that follow byte 7, 18 - 8 = 10.
    view.SenseBuffer[7] = 10;
    view.SenseBuffer[12] = asc;
    view.SenseBuffer[13] = ascq;
    *view.SenseLengthField = KX_SENSE_FIXED_LENGTH;
    // OR-ed into the status already there, so the caller sets the SRB status first, as
    // KX_BuildTrimList does. A later KX_SrbSetStatus would replace the byte and drop this flag.
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

// Copies no more than the host's buffer takes and reports that count. A 96-byte answer to a
// 36-byte request copies 36 and reports 36; a missing buffer reports 0.
void KX_SrbReturnData(KX_SRB_VIEW* view, const void* answer, uint32_t length)
{
    uint32_t n = length < view->DataTransferLength ? length : view->DataTransferLength;
    if (view->DataBuffer == nullptr) {
        n = 0;
    }
    if (n != 0) {
        std::memcpy(view->DataBuffer, answer, n);
    }
    // The view follows the request, so code that reads the view afterwards sees the delivered
    // length.
    view->DataTransferLength = n;
    KX_SrbSetDataTransferLength(view->Srb, n);
}

// Hands the request back to Storport, so the status and lengths must be final and the caller must
// not touch the request afterwards.
void KX_CompleteSrb(void* deviceExtension, PSCSI_REQUEST_BLOCK srb)
{
    StorPortNotification(RequestComplete, deviceExtension, srb);
}
