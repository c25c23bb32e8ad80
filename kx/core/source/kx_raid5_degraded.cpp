// RAID5 degraded read: a read piece of a parity array whose member is absent or whose member read
// failed is served again as a stripe read over its own range, which rebuilds the unit from the
// other members of its span (and rewrites it after a medium error).

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_StartReadRebuild(KX_IOC* record)
{
    if ((record->Flags & KX_IOC_FLAG_ABSENT) == 0 && record->Status == KX_STATUS_MEDIUM_ERROR) {
        KX_Trace("KX_StartReadRebuild() media error dev:0x%x blk:0x%x size:0x%x\n", record->Device,
                 static_cast<uint32_t>(record->Lba), record->SectorCount);
    }
    // The piece gives up its own lock first: the stripe takes the parity lock before any data
    // lock, and the piece's own line is among them.
    KX_ReleasePieceTag(record, 0);
    record->Flags &= ~KX_IOC_FLAG_ABSENT;
    record->Status = KX_STATUS_SUCCESS;
    // The host position of the piece, as the generic read kept it before its own transfer.
    record->pCurrentChunk = record->pSavedChunk;
    record->ChunkIndex = record->SavedIndex;
    record->ChunkOffset = record->SavedOffset;
    record->Callback = KX_StripeReadDoneGetIocs;
    KX_AllocIocs(record, record->Children, record->pLogicalDevice->second_count);
}
