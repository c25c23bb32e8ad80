// Bad-block remapping: a mirror copy that gave a medium error is rewritten with the good data
// read from another copy; when no copy serves the whole range, the sector loop reads each
// sector from every copy and writes good data over the copies that failed. A parity unit
// rebuilt after a medium error is written back the same way.

#include "kx_config_services.h"
#include "kx_event_log.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_runtime.h"

namespace {

constexpr uint16_t KX_EVENT_SECTOR_REWRITTEN = 1130;
constexpr uint16_t KX_EVENT_MEDIUM_ERROR_DEVICE = 1056;
constexpr uint16_t KX_EVENT_MEDIUM_ERROR_LBA = 1052;

void KX_Resume(KX_IOC* child)
{
    child->Flags &= ~KX_IOC_FLAG_REMAPPING;
    child->Callback = child->pRemapCallback;
    KX_ScheduleCallback(child);
}

void KX_PostEventPair(uint16_t first, const KX_IOC* child)
{
    KX_PostEvent(KX_CurrentAlarmLevel(), first,
                 child->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK, 0, 0, 0, 0, 0, 0, 0);
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_MEDIUM_ERROR_LBA,
                 static_cast<uint32_t>(child->WorkLba), static_cast<uint32_t>(child->WorkLba >> 32),
                 0, 0, 0, 0, 0, 0);
}

void KX_MarkFailing(KX_IOC* child)
{
    KX_CORE_LOGICAL_ELEMENT* element = KX_FindFailedElement(child);
    if (element != nullptr) {
        KX_MarkElementError(child, element);
    }
}

void KX_SelectMember(KX_IOC* ioc, uint32_t member)
{
    ioc->Flags3 = (ioc->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | (member & KX_IOC_FLAG3_MEMBER_MASK);
}

void KX_SetRead(KX_IOC* ioc)
{
    ioc->Flags &= ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAP_WRITE | KX_IOC_FLAG_INJECT_UNREADABLE);
    ioc->Flags |= KX_IOC_FLAG_READ;
}

uint32_t KX_Copies(const KX_IOC* child)
{
    const KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    return device != nullptr && device->second_count != 0 ? device->second_count : 1;
}

// The owner of a family member: a companion's parent, or the child itself.
KX_IOC* KX_FamilyOwner(KX_IOC* member)
{
    return member->ChildCount < 2 ? member->pParent : member->Children[0];
}

// Counts one member in; true for the member that completes the family's round.
bool KX_JoinFamily(KX_IOC* member, KX_IOC** owner)
{
    *owner = KX_FamilyOwner(member);
    (*owner)->ChildrenCompletedIo += 1;
    if ((*owner)->ChildrenCompletedIo < (*owner)->ChildrenExpectedIo) {
        return false;
    }
    (*owner)->ChildrenCompletedIo = 0;
    (*owner)->ChildrenExpectedIo = 0;
    return true;
}

void KX_ScheduleStage(KX_IOC* owner, KX_IOC_CALLBACK stage)
{
    owner->ChildrenExpectedIo = 1;
    owner->ChildrenCompletedIo = 0;
    owner->Callback = stage;
    KX_ScheduleCallback(owner);
}

bool KX_Failed(const KX_IOC* member)
{
    return (member->Flags & KX_IOC_FLAG_ABSENT) != 0 || member->Status != KX_STATUS_SUCCESS;
}

// A repair reads a good copy and writes it over the failed ones, past the lines an UNMAP holds
// while it trims the copies one after another: read before one TRIM and written after another,
// it would put the old data back on the failed copy only. Over a held range the repair is
// given up: the read goes on with what the good copy gave, and the failed sectors stay for the
// next read (their TRIM may deallocate them meanwhile).
bool KX_RepairHeld(const KX_IOC* child)
{
    return KX_UnmapHoldsSectors(child->DeviceKey, child->WorkLba, child->SectorCount);
}

// The buffered stages, whose pieces cover whole sub-blocks.
bool KX_WidenedStage(KX_IOC_CALLBACK stage)
{
    return stage == KX_GenericIoTransferBufferedReadData || stage == KX_GenericIoMergeDirtyData;
}

} // namespace

uint32_t KX_MapPieceAgain(KX_IOC* ioc, KX_IOC_CALLBACK stage)
{
    KX_CORE_LOGICAL_DEVICE* device = ioc->pLogicalDevice;
    const uint32_t answer = device->MapIo(ioc);
    if (device->RaidClass == KX_RAID_CLASS_MIRROR && KX_WidenedStage(stage)) {
        // A unit lies whole on its member: the sub-block's start is as far before the mapped
        // sector as the working LBA is into its sub-block.
        ioc->Lba -= ioc->WorkLba & ((1u << KX_PieceShift(ioc->Flags)) - 1);
    }
    return answer;
}

// ---------------------------------------------------------------------------------------
// Single repair

void KX_GenericIoAttemptBBRFinishRead(KX_IOC* child)
{
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(child, KX_GenericIoAttemptBBRFinishRead, &injectionRow);
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    const uint32_t copies = KX_Copies(child);
    if (child->Status != KX_STATUS_SUCCESS) {
        if (device->RaidClass == KX_RAID_CLASS_MIRROR) {
            KX_Trace("FAIL but continue rebuild KX_GenericIoAttemptBBRFinishRead() dev:%d blk:%d "
                     "size:%d\n",
                     child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
            child->Status = KX_STATUS_MEDIUM_ERROR_BBR;
            const uint32_t member = child->Flags3 & KX_IOC_FLAG3_MEMBER_MASK;
            if ((member + 1) % copies == child->FailedUnit) {
                KX_GenericIoAttemptBBR(child);
                return;
            }
            KX_Resume(child);
            return;
        }
        if (device->RaidClass == KX_RAID_CLASS_PARITY) {
            // The rebuild did not deliver the data: nothing is written back, whatever the
            // failure was, and the stage resumes with it.
            KX_Trace("FAIL but continue rebuild KX_GenericIoAttemptBBRFinishRead() dev:%d blk:%d "
                     "size:%d\n",
                     child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
            KX_PostEventPair(KX_EVENT_MEDIUM_ERROR_DEVICE, child);
            KX_Resume(child);
            return;
        }
        KX_Trace("KX_GenericIoAttemptBBRFinishRead() FAILED returning error\n");
        KX_MarkFailing(child);
        KX_SelectMember(child, child->FailedUnit);
        KX_MapPieceAgain(child, child->pRemapCallback);
        KX_MarkFailing(child);
        child->Status = KX_STATUS_IO_ERROR;
        KX_Resume(child);
        return;
    }
    if (child->pParent != nullptr && child->pParent->BbrState != 0) {
        child->BbrState |= KX_BBR_STATE_TRIED;
        child->Status = KX_STATUS_UNRECOVERABLE;
        KX_Resume(child);
        return;
    }
    if (KX_RepairHeld(child)) {
        child->Status = KX_STATUS_SUCCESS;
        KX_Resume(child);
        return;
    }
    KX_SelectMember(child, child->FailedUnit);
    if (KX_MapPieceAgain(child, child->pRemapCallback) != 0) {
        KX_Trace("KX_GenericIoAttemptBBRFinishRead() FAILED MapDriver\n");
        KX_MarkFailing(child);
        child->Status = KX_STATUS_SUCCESS;
        KX_Resume(child);
        return;
    }
    child->Flags &= ~KX_IOC_FLAG_READ;
    child->Flags |= KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAP_WRITE;
    child->Callback = KX_GenericIoAttemptBBRFinishWrite;
    KX_Trace("KX_GenericIoAttemptBBRFinishRead(WRITING) dev:%x lblk:%x pblk:%x size:%x\n",
             child->Device, static_cast<uint32_t>(child->WorkLba),
             static_cast<uint32_t>(child->Lba), child->SectorCount);
    KX_DoBusIo(child);
}

void KX_GenericIoAttemptBBRFinishWrite(KX_IOC* child)
{
    static uint32_t injectionRow;
    KX_ErrorInjectionPoint(child, KX_GenericIoAttemptBBRFinishWrite, &injectionRow);
    // The child goes on as the read it was.
    KX_SetRead(child);
    if (child->Status == KX_STATUS_SUCCESS) {
        KX_Trace("KX_GenericIoAttemptBBRFinishWrite() BBR Success dev:%d Lblk:%d Pblk:%d size:%d\n",
                 child->Device, static_cast<uint32_t>(child->WorkLba),
                 static_cast<uint32_t>(child->Lba), child->SectorCount);
        KX_PostEventPair(KX_EVENT_SECTOR_REWRITTEN, child);
        KX_Resume(child);
        return;
    }
    KX_SelectMember(child, child->FailedUnit);
    const bool mapped = KX_MapPieceAgain(child, child->pRemapCallback) == 0;
    KX_Trace("KX_GenericIoAttemptBBRFinishWrite() BBR Failed\n");
    if (mapped) {
        KX_MarkFailing(child);
    }
    // The child's buffers hold the good copy's data: a copy that cannot take it back is that
    // copy's failure (marked above), not the request's. The read goes on as a good one, its
    // tried mark clear: a line's dirty sectors are still merged over what it read.
    child->Status = KX_STATUS_SUCCESS;
    KX_Resume(child);
}

// ---------------------------------------------------------------------------------------
// Sector loop

bool KX_MirrorSpanUnrepairable(KX_IOC* child)
{
    const KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    if (device->RaidClass != KX_RAID_CLASS_MIRROR || device->State != KX_LD_STATE_CRITICAL) {
        return false;
    }
    // The element search maps the child again: its range and flags are kept for the repair.
    const uint64_t workLba = child->WorkLba;
    const uint64_t lba = child->Lba;
    const uint32_t flags = child->Flags;
    const uint32_t flags3 = child->Flags3;
    const KX_CORE_LOGICAL_ELEMENT* failing = KX_FindFailedElement(child);
    child->WorkLba = workLba;
    child->Lba = lba;
    child->Flags = flags;
    child->Flags3 = flags3;
    uint32_t usable = 0;
    bool found = false;
    for (uint32_t span = 0; span < device->first_count && !found; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            if (KX_Element(device, span, column) == failing) {
                found = true;
            }
        }
        if (!found) {
            continue;
        }
        for (uint32_t column = 0; column < device->second_count; ++column) {
            usable += KX_IsElementUsable(KX_Element(device, span, column)) ? 1 : 0;
        }
    }
    // A failing disk in no span leaves nothing to examine: nothing is repaired then either.
    return !found || usable <= 1;
}

void KX_GenericIoAttemptBBR(KX_IOC* child)
{
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    const uint32_t copies = KX_Copies(child);
    if (KX_MirrorSpanUnrepairable(child)) {
        child->BbrState |= KX_BBR_STATE_TRIED;
        KX_Resume(child);
        return;
    }
    KX_BBR_SAVE_RECORD* save =
        static_cast<KX_BBR_SAVE_RECORD*>(KX_MALLOC(sizeof(KX_BBR_SAVE_RECORD)));
    const uint32_t children = child->ChildCount != 0 ? child->ChildCount : 1;
    // A caller that read every copy directly already (the mirror check) hands over a child
    // per copy, each on its own copy and buffer at the range's start: they take part as they
    // are.
    const bool everyCopy =
        children > 1 && children == copies && (child->Flags3 & KX_IOC_FLAG3_DIRECT_COPY) != 0;
    if (save == nullptr || (copies <= children && !everyCopy) || copies > KX_IOC_MAX_CHILDREN) {
        if (save != nullptr) {
            KX_FREE(save);
        }
        child->BbrState |= KX_BBR_STATE_TRIED;
        KX_Resume(child);
        return;
    }
    child->Flags3 &= ~KX_IOC_FLAG3_BBR_CLEARED;
    child->BbrState = 0;
    child->Status = KX_STATUS_SUCCESS;
    // A buffered piece covers whole sub-blocks from its rounded-down member LBA, its working
    // LBA still the request's first sector: the walk starts where the piece's data does, so
    // that each sector lands in its own place in the buffers.
    const uint64_t lead =
        device->RaidClass == KX_RAID_CLASS_MIRROR && KX_WidenedStage(child->pRemapCallback)
            ? child->WorkLba & ((1u << KX_PieceShift(child->Flags)) - 1)
            : 0;
    save->WorkLba = child->WorkLba;
    child->WorkLba -= lead;
    save->StartLba = child->WorkLba;
    save->SectorCount = child->SectorCount;
    save->EntryIndex = child->ChunkIndex;
    save->ByteOffset = child->ChunkOffset;
    save->pChunk = child->pCurrentChunk;
    save->ChildCount = children;
    save->Unrecoverable = 0;
    // The caller's children keep their buffers; companions give theirs back.
    save->ReturnBuffers = everyCopy ? 0 : 1;
    child->ChildCount = children;
    child->Children[0] = child;
    child->pBbrSave = save;
    child->Callback = KX_BbrStart;
    child->SectorCount = 1;
    if (everyCopy) {
        for (uint32_t i = 1; i < copies; ++i) {
            KX_IOC* h = child->Children[i];
            h->pParent = child;
            h->pLogicalDevice = child->pLogicalDevice;
            h->ChildCount = 0;
            h->WorkLba = child->WorkLba;
            h->SectorCount = 1;
        }
        KX_ScheduleStage(child, KX_BbrReadMembers);
        return;
    }
    KX_AllocIocs(child, &child->Children[children], copies - children);
}

void KX_BbrStart(KX_IOC* child)
{
    KX_BBR_SAVE_RECORD* save = child->pBbrSave;
    const uint32_t copies = KX_Copies(child);
    child->ChildrenCompletedIo = 0;
    child->ChildrenExpectedIo = copies - save->ChildCount;
    const uint32_t pieces = KX_PiecesOf(save->SectorCount, child->Flags);
    for (uint32_t i = save->ChildCount; i < copies; ++i) {
        KX_IOC* companion = child->Children[i];
        companion->pParent = child;
        companion->ChildCount = 0;
        companion->Flags = KX_IOC_FLAG_READ | (child->Flags & KX_IOC_FLAG_4K);
        companion->SectorCount = 1;
        companion->pLogicalDevice = child->pLogicalDevice;
        companion->Flags3 = child->Flags3;
        companion->DeviceKey = child->DeviceKey;
        companion->WorkLba = child->WorkLba;
        companion->Chunk.EntryCount = static_cast<uint8_t>(pieces);
        companion->Callback = KX_BbrCompanionsReady;
        KX_GetDataMemoryBlocking(companion, &companion->Chunk, pieces, 0, nullptr);
    }
    child->ChildCount = copies;
}

void KX_BbrCompanionsReady(KX_IOC* companion)
{
    KX_IOC* child = companion->pParent;
    child->ChildrenCompletedIo += 1;
    if (child->ChildrenCompletedIo < child->ChildrenExpectedIo) {
        return;
    }
    const uint32_t copies = KX_Copies(child);
    const uint32_t member = child->Flags3 & KX_IOC_FLAG3_MEMBER_MASK;
    for (uint32_t i = 1; i < copies; ++i) {
        KX_IOC* h = child->Children[i];
        KX_SelectMember(h, (member + i) % copies);
        h->pCurrentChunk = &h->Chunk;
        h->ChunkIndex = 0;
        h->ChunkOffset = 0;
    }
    KX_ScheduleStage(child, KX_BbrReadMembers);
}

void KX_BbrReadMembers(KX_IOC* child)
{
    const uint32_t copies = child->ChildCount;
    child->ChildrenCompletedIo = 0;
    child->ChildrenExpectedIo = copies;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* member = child->Children[i];
        member->Status = KX_STATUS_SUCCESS;
        member->Callback = KX_BbrMembersReadDone;
        KX_SetRead(member);
        if (child->pLogicalDevice->MapIo(member) != 0) {
            member->Flags |= KX_IOC_FLAG_ABSENT;
            KX_ScheduleCallback(member);
        } else {
            member->Flags &= ~KX_IOC_FLAG_ABSENT;
            KX_DoBusIo(member);
        }
    }
}

void KX_BbrMembersReadDone(KX_IOC* member)
{
    KX_IOC* child = nullptr;
    if (!KX_JoinFamily(member, &child)) {
        return;
    }
    const uint32_t copies = child->ChildCount;
    KX_IOC* good = nullptr;
    bool anyMedium = false;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* f = child->Children[i];
        if (!KX_Failed(f)) {
            if (good == nullptr) {
                good = f;
            }
        } else if (f->Status == KX_STATUS_MEDIUM_ERROR && (f->Flags & KX_IOC_FLAG_ABSENT) == 0) {
            anyMedium = true;
        }
    }
    if (good == nullptr) {
        child->pBbrSave->Unrecoverable = 1;
        KX_ScheduleStage(child, KX_BbrSectorDone);
        return;
    }
    // The child's own buffer is the caller's: when its copy failed for any reason it takes
    // the good data, or the caller would be left without it.
    const bool childFailed = KX_Failed(child);
    if (!anyMedium && !childFailed) {
        KX_ScheduleStage(child, KX_BbrSectorDone);
        return;
    }
    child->ChildrenCompletedIo = 0;
    child->ChildrenExpectedIo = 0;
    KX_IOC* targets[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* f = child->Children[i];
        const bool medium =
            f->Status == KX_STATUS_MEDIUM_ERROR && (f->Flags & KX_IOC_FLAG_ABSENT) == 0;
        if (KX_Failed(f) && (medium || f == child)) {
            targets[count++] = f;
        }
    }
    child->ChildrenExpectedIo = count;
    for (uint32_t i = 0; i < count; ++i) {
        KX_IOC* f = targets[i];
        f->Callback = anyMedium ? KX_BbrCopyDone : KX_BbrSectorDone;
        f->Status = KX_STATUS_SUCCESS;
        KX_MemMoveList(f, f->pCurrentChunk, f->ChunkIndex, f->ChunkOffset, good->pCurrentChunk,
                       good->ChunkIndex, good->ChunkOffset, 1);
    }
}

void KX_BbrCopyDone(KX_IOC* member)
{
    KX_IOC* child = nullptr;
    if (!KX_JoinFamily(member, &child)) {
        return;
    }
    if (KX_RepairHeld(child)) {
        KX_ScheduleStage(child, KX_BbrSectorDone);
        return;
    }
    const uint32_t copies = child->ChildCount;
    child->ChildrenExpectedIo = copies;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* f = child->Children[i];
        f->Callback = KX_BbrSectorDone;
        f->Flags = (f->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
        f->Status = KX_STATUS_SUCCESS;
        if (child->pLogicalDevice->MapIo(f) != 0) {
            f->Flags |= KX_IOC_FLAG_ABSENT;
            KX_ScheduleCallback(f);
        } else {
            f->Flags &= ~KX_IOC_FLAG_ABSENT;
            KX_DoBusIo(f);
        }
    }
}

void KX_BbrSectorDone(KX_IOC* member)
{
    KX_IOC* child = nullptr;
    if (!KX_JoinFamily(member, &child)) {
        return;
    }
    KX_BBR_SAVE_RECORD* save = child->pBbrSave;
    const uint32_t copies = child->ChildCount;
    bool posted = false;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* f = child->Children[i];
        if (!posted && (f->Flags & KX_IOC_FLAG_WRITE) != 0 && f->Status == KX_STATUS_SUCCESS &&
            (f->Flags & KX_IOC_FLAG_ABSENT) == 0) {
            KX_PostEventPair(KX_EVENT_SECTOR_REWRITTEN, f);
            posted = true;
        }
        KX_SetRead(f);
    }
    if (child->WorkLba + child->SectorCount >= save->StartLba + save->SectorCount) {
        child->WorkLba = save->StartLba;
        child->SectorCount = save->SectorCount;
        child->pLogicalDevice->MapIo(child);
        child->WorkLba = save->WorkLba;
        child->pCurrentChunk = save->pChunk;
        child->ChunkIndex = save->EntryIndex;
        child->ChunkOffset = save->ByteOffset;
        for (uint32_t i = 1; i < copies; ++i) {
            KX_IOC* h = child->Children[i];
            if (save->ReturnBuffers != 0) {
                KX_ReturnBufferList(&h->Chunk);
            }
            if (i >= save->ChildCount) {
                child->Children[i] = nullptr;
                KX_FreeIoc(h);
            }
        }
        // A range that failed after every sector was tried is not tried again. A range that
        // came good goes on as a good read, its tried mark clear: a line's dirty sectors are
        // still merged over it.
        if (save->Unrecoverable != 0) {
            child->Status = KX_STATUS_MEDIUM_ERROR_BBR;
            child->BbrState |= KX_BBR_STATE_TRIED;
        } else {
            child->Status = KX_STATUS_SUCCESS;
            child->Flags &= ~KX_IOC_FLAG_ABSENT;
        }
        child->ChildCount = save->ChildCount;
        child->pBbrSave = nullptr;
        KX_FREE(save);
        child->ChildrenExpectedIo = 1;
        child->ChildrenCompletedIo = 0;
        KX_Resume(child);
        return;
    }
    const uint32_t bytes = KX_SectorBytes(child->Flags);
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* f = child->Children[i];
        f->WorkLba += 1;
        f->SectorCount = 1;
        KX_AdvanceCursor(&f->pCurrentChunk, &f->ChunkIndex, &f->ChunkOffset, bytes);
    }
    KX_ScheduleStage(child, KX_BbrReadMembers);
}
