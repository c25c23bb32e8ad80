// Completions of the generic machines' pieces: the member transfers of a direct piece end
// here, failures go into the PARENT, a failed mirror read is retried on the other copies and
// its bad sectors repaired, the piece's tag is placed or handed on, its blocks are freed and
// the PARENT is woken when its last piece is done. The copy-pair fork completes here too.

#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_event_log.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

namespace {

constexpr uint16_t KX_EVENT_MEDIUM_ERROR_DEVICE = 1056;
constexpr uint16_t KX_EVENT_MEDIUM_ERROR_LBA = 1052;
// Internal requests whose tag is dropped at the end of a direct piece.
constexpr uint32_t KX_FLAG3_DROP_TAG = 0xD8A00;

void KX_PostMediumErrorEvents(const KX_IOC* child)
{
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_MEDIUM_ERROR_DEVICE,
                 child->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK, 0, 0, 0, 0, 0, 0, 0);
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_MEDIUM_ERROR_LBA,
                 static_cast<uint32_t>(child->WorkLba), static_cast<uint32_t>(child->WorkLba >> 32),
                 0, 0, 0, 0, 0, 0);
}

} // namespace

bool KX_PieceChildrenOutcome(const KX_IOC* record, uint32_t* failure)
{
    bool anyGood = false;
    *failure = KX_STATUS_SUCCESS;
    for (uint32_t j = 0; j < record->ChildrenExpectedIo; ++j) {
        const uint32_t status = record->Children[j]->Status;
        if (status == KX_STATUS_SUCCESS) {
            anyGood = true;
        } else if (*failure == KX_STATUS_SUCCESS || KX_IsMedium(status)) {
            *failure = status;
        }
    }
    return anyGood;
}

// A medium error on a write leaves the drive's old data under the unreadable sectors the write
// did not cover whole: the copy holds older data than the copies that took the write, and a
// read it served would return that data. It leaves service like a copy that failed. When no
// copy took the write the copies still agree, and none is failed.
bool KX_FailCopiesThatMissedWrite(KX_IOC* const* copies, uint32_t count, bool nvme)
{
    bool anyGood = false;
    for (uint32_t i = 0; i < count; ++i) {
        anyGood = anyGood || copies[i]->Status == KX_STATUS_SUCCESS;
    }
    bool failed = false;
    for (uint32_t i = 0; i < count && anyGood; ++i) {
        KX_IOC* copy = copies[i];
        if (copy->Status != KX_STATUS_MEDIUM_ERROR || (copy->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            continue;
        }
        copy->Status = KX_STATUS_IO_ERROR;
        if (nvme) {
            KX_ReportMemberErrorNVMe(copy);
        } else {
            KX_HandleMemberError(copy);
        }
        failed = true;
    }
    return failed;
}

// A failed read of a mirror piece tries the other copies in turn; the copy that reads back
// good data after a medium error is then written over the bad sectors. True when the child
// went on (a re-read or the sector loop), false when the failure stands.
bool KX_MirrorRetryRead(KX_IOC* child, KX_IOC_CALLBACK stage)
{
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    const uint32_t copies = device->second_count != 0 ? device->second_count : 1;
    const bool medium = KX_IsMedium(child->Status);
    uint32_t member = child->Flags3 & KX_IOC_FLAG3_MEMBER_MASK;
    uint32_t tries = copies;
    if (child->Status != KX_STATUS_MEDIUM_ERROR_BBR) {
        if (child->BbrRetries == 0) {
            child->FailedUnit = static_cast<uint16_t>(member);
        }
    } else {
        const uint32_t first = child->FailedUnit;
        tries = first > member ? first - member : copies - member + first;
    }
    // Every retry moves to another copy; a piece never reads more than once from each.
    if (child->BbrRetries + 1u >= copies) {
        tries = 0;
    }
    for (uint32_t i = 1; i < tries; ++i) {
        member = (member + 1) % copies;
        child->Flags3 = (child->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | member;
        if (member == child->FailedUnit) {
            break;
        }
        if (KX_MapPieceAgain(child, stage) == 0) {
            child->BbrRetries += 1;
            if (medium) {
                KX_Trace("KX_GenericIoTransferBufferedReadData(READ) REMAPPED media error dev:%d "
                         "blk:%d size:%d\n",
                         child->Device, static_cast<uint32_t>(child->Lba), child->SectorCount);
                child->pRemapCallback = stage;
                child->Flags |= KX_IOC_FLAG_REMAPPING;
                child->Callback = KX_GenericIoAttemptBBRFinishRead;
            } else {
                child->Callback = stage;
            }
            KX_DoBusIo(child);
            return true;
        }
        if (i == tries - 1) {
            child->pRemapCallback = stage;
            KX_GenericIoAttemptBBR(child);
            return true;
        }
    }
    if (medium) {
        KX_PostMediumErrorEvents(child);
    }
    return false;
}

void KX_ReleasePieceTag(KX_IOC* record, uint32_t dropTag)
{
    KX_CACHE_TAG* tag = record->pTag;
    if (tag == nullptr) {
        return;
    }
    if (tag->FirstWaiter == nullptr && tag->Owner == record && tag->LastHolder == record) {
        tag->Owner = nullptr;
        tag->LastHolder = nullptr;
        record->pTag = nullptr;
        if (dropTag != 0) {
            KX_ReleaseTagBuffers(tag);
            KX_UnhashTag(tag);
            KX_FreeTag(tag);
        } else {
            KX_MoveTagToGhostLru(tag);
        }
        return;
    }
    KX_UnlockCacheTag(record);
}

void KX_FreeIocFamily(KX_IOC* record)
{
    const uint32_t count = record->ChildCount != 0 ? record->ChildCount : 1;
    for (uint32_t j = count; j-- > 1;) {
        KX_IOC* child = record->Children[j];
        if (child != nullptr && child != record) {
            record->Children[j] = nullptr;
            KX_FreeIoc(child);
        }
    }
    KX_FreeIoc(record);
}

void KX_GenericIoFinishIoUnbuffered(KX_IOC* child)
{
    KX_IOC* record = child->Children[0] != nullptr ? child->Children[0] : child;
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    if (record->pTag != nullptr) {
        KX_ReleaseTagBuffers(record->pTag);
    }
    const bool absent = (child->Flags & KX_IOC_FLAG_ABSENT) != 0;
    if (absent && child->Status == KX_STATUS_SUCCESS) {
        child->Status = KX_STATUS_IO_ERROR;
    }
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(child, KX_GenericIoFinishIoUnbuffered, &injectionRow);
    const bool read = (child->Flags & KX_IOC_FLAG_READ) != 0;
    if (child->Status != KX_STATUS_SUCCESS && !absent && child->BbrState == 0) {
        const bool medium = KX_IsMedium(child->Status);
        KX_Trace("FAIL at KX_GenericIoFinishIoUnbuffered() dev:%d blk:%d size:%d\n", child->Device,
                 static_cast<uint32_t>(child->WorkLba), child->SectorCount);
        if (!(medium && KX_IsRedundantClass(device))) {
            if (medium && read) {
                KX_PostMediumErrorEvents(child);
            }
            KX_HandleMemberError(child);
        }
        if (read && device->RaidClass == KX_RAID_CLASS_MIRROR &&
            KX_MirrorRetryRead(child, KX_GenericIoFinishIoUnbuffered)) {
            return;
        }
        if (read && device->RaidClass == KX_RAID_CLASS_PARITY && child == record &&
            child->Status != KX_STATUS_ABORTED) {
            // The unit is rebuilt from the rest of its span instead.
            KX_StartReadRebuild(child);
            return;
        }
    }
    record->ChildrenCompletedIo += 1;
    if (record->ChildrenCompletedIo < record->ChildrenExpectedIo) {
        return;
    }
    if (!read && device->RaidClass == KX_RAID_CLASS_MIRROR) {
        KX_FailCopiesThatMissedWrite(record->Children, record->ChildrenExpectedIo, false);
    }
    uint32_t failure = KX_STATUS_SUCCESS;
    if (!read && KX_PieceChildrenOutcome(record, &failure) && failure != KX_STATUS_SUCCESS) {
        // A copy missed the write: it ends once that copy's failure is on the disks.
        record->Callback = KX_GenericIoUnbufferedPieceDone;
        if (KX_WaitForFailureCommit(record)) {
            return;
        }
    }
    KX_GenericIoUnbufferedPieceDone(record);
}

void KX_GenericIoUnbufferedPieceDone(KX_IOC* record)
{
    const bool read = (record->Flags & KX_IOC_FLAG_READ) != 0;
    const bool nvme = KX_IsNvmeArray(record->DeviceKey.Internal);
    const bool internal = (record->Flags3 & KX_FLAG3_DROP_TAG) != 0;
    KX_ReleasePieceTag(record, (nvme && KX_pTagWaitingQueueHead != nullptr) || internal ? 1 : 0);
    KX_RemoveActiveIoc(record);
    KX_IOC* parent = record->pParent;
    parent->ChildrenCompletedIo += 1;
    uint32_t failure = KX_STATUS_SUCCESS;
    const bool anyGood = KX_PieceChildrenOutcome(record, &failure);
    if (!anyGood) {
        if (read) {
            // A medium error is reported as one; a device that failed the read is not.
            parent->Status = KX_IsMedium(failure) ? KX_STATUS_MEDIUM_ERROR : KX_STATUS_IO_ERROR;
        } else {
            parent->Status = KX_STATUS_IO_ERROR;
        }
    }
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        KX_ScheduleCallback(parent);
    }
    KX_FreeIocFamily(record);
}

// ---------------------------------------------------------------------------------------
// Copy pair

void KX_StartPhysicalPartnerIo(KX_IOC* request, KX_CORE_LOGICAL_DEVICE* device, uint64_t, uint64_t)
{
    KX_CORE_LOGICAL_DEVICE* own = KX_LogicalDevices[request->Device & 0xFF];
    const bool write = (request->Flags & KX_IOC_FLAG_READ) == 0;
    KX_CORE_LOGICAL_DEVICE* partner = own != nullptr ? own->CopyPartner : nullptr;
    (void)device;
    if (write && (partner == nullptr || partner->Id.DeviceHandle.Internal == 0)) {
        request->Status = KX_STATUS_DEVICE_MISSING;
        KX_ScheduleCallback(request);
        return;
    }
    request->pChildSlot = nullptr;
    request->pReservedIoc = nullptr;
    request->pSavedCallback = request->Callback;
    request->Callback = write ? KX_PartnerIoGetIoc : KX_PartnerIoStart;
    KX_GetIocReserved(request, &request->pChildSlot);
}

void KX_PartnerIoGetIoc(KX_IOC* request)
{
    request->Callback = KX_PartnerIoStart;
    KX_GetIocReserved(request, &request->pReservedIoc);
}

namespace {

void KX_SetupSide(KX_IOC* side, KX_IOC* request)
{
    side->DeviceKey.Internal = request->Device;
    side->DeviceKey.Route = request->Route;
    side->Device = request->Device;
    side->Route = request->Route;
    side->pRequest = request;
    side->Callback = KX_PartnerIoDone;
    side->Flags = request->Flags;
    side->Lba = request->Lba;
    side->SectorCount = request->SectorCount;
    side->Chunk = request->Chunk;
    side->pCurrentChunk =
        request->pCurrentChunk == &request->Chunk ? &side->Chunk : request->pCurrentChunk;
    side->ChunkIndex = request->ChunkIndex;
    side->ChunkOffset = request->ChunkOffset;
    side->ChildrenCompletedIo = 0;
    side->Status = KX_STATUS_SUCCESS;
    side->Signature = KX_IOC_SIGNATURE;
    if (request->Signature == KX_IOC_SIGNATURE) {
        side->Flags3 = request->Flags3;
        side->pParent = request;
    }
}

} // namespace

void KX_PartnerIoStart(KX_IOC* request)
{
    KX_IOC* a = request->pChildSlot;
    KX_IOC* b = request->pReservedIoc;
    KX_CORE_LOGICAL_DEVICE* own = KX_LogicalDevices[request->Device & 0xFF];
    KX_SetupSide(a, request);
    KX_CORE_LOGICAL_DEVICE* partner = own != nullptr ? own->CopyPartner : nullptr;
    if (own == nullptr || (b != nullptr && partner == nullptr)) {
        a->Status = KX_STATUS_DEVICE_MISSING;
        request->Status = KX_STATUS_DEVICE_MISSING;
        a->ChildrenCompletedIo = 1;
        if (b != nullptr) {
            b->ChildrenCompletedIo = 1;
        }
        KX_ScheduleCallback(a);
        return;
    }
    request->Status = KX_STATUS_SUCCESS;
    if (b != nullptr) {
        KX_SetupSide(b, request);
        b->DeviceKey.Internal = partner->Id.DeviceHandle.Internal;
        b->Device = partner->Id.DeviceHandle.Internal;
    }
    own->PairedStartIo(a);
    if (b != nullptr) {
        partner->StartIo(b);
    }
}

void KX_PartnerIoDone(KX_IOC* side)
{
    side->ChildrenCompletedIo = 1;
    KX_IOC* request = side->pRequest;
    KX_IOC* a = request->pChildSlot;
    KX_IOC* b = request->pReservedIoc;
    if (a->ChildrenCompletedIo == 0 || (b != nullptr && b->ChildrenCompletedIo == 0)) {
        return;
    }
    request->Callback = request->pSavedCallback;
    request->Status = a->Status;
    if (b != nullptr && b->Status != KX_STATUS_SUCCESS) {
        b->Callback = KX_PartnerIoRelease;
        b->Flags3 &= ~KX_IOC_FLAG3_UNDER_PARENT_LOCK;
        KX_StopTask(b);
        return;
    }
    KX_PartnerIoRelease(a);
}

void KX_PartnerIoRelease(KX_IOC* side)
{
    KX_IOC* request = side->pRequest;
    KX_IOC* a = request->pChildSlot;
    KX_IOC* b = request->pReservedIoc;
    request->pChildSlot = nullptr;
    request->pReservedIoc = nullptr;
    KX_FreeIocRaw(a);
    if (b != nullptr) {
        KX_FreeIocRaw(b);
    }
    request->Callback(request);
}
