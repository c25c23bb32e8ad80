// The sector loop of the NVMe fast path: a mirror read that no copy served whole is read again
// sector by sector from every copy; each sector that some copy reads good is given to the
// request and written over the copies that gave a medium error, so that only sectors bad on
// every copy are lost. It runs from the NVMe bad-block DPC, outside the interrupt lock, with
// companions and buffers from the NVMe pools; the family's counts are interlocked.

#include <atomic>

#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"

// The entry function saves the request's span, turns the child into a one-sector reader and
// collects a companion for each further copy; callbacks carry the work from there. Each pass reads
// one sector from every copy, and the last completion picks a good copy, fills the child's buffer,
// issues any repair writes and leads on to the next sector. A family shares the child's two
// counters, which must be set before a batch is issued. The finish restores the request from the
// save record and resumes it at pRemapCallback.
void KX_BbrStartNVMe(KX_IOC* child);
void KX_BbrCompanionsReadyNVMe(KX_IOC* companion);
void KX_BbrReadMembersNVMe(KX_IOC* child);
void KX_BbrMembersReadDoneNVMe(KX_IOC* member);
void KX_BbrSectorDoneNVMe(KX_IOC* member);

namespace {

std::atomic_ref<uint32_t> Atomic(uint32_t& word)
{
    return std::atomic_ref<uint32_t>(word);
}

uint32_t KX_CopiesNVMe(const KX_IOC* child)
{
    const KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    return device != nullptr && device->second_count != 0 ? device->second_count : 1;
}

// Refusals and finished repairs both leave through here. The TRIED mark is set before the callback
// runs, so whoever receives the child can tell that it has been through this path.
void KX_ResumeAfterBbrNVMe(KX_IOC* child)
{
    child->BbrState |= KX_BBR_STATE_TRIED;
    child->Callback = child->pRemapCallback;
    child->Callback(child);
}

// The owner of a family member: a companion's parent, or the child itself.
KX_IOC* KX_OwnerNVMe(KX_IOC* member)
{
    return member->ChildCount == 0 ? member->pParent : member;
}

// Must run before the first member of a batch is issued. The zero is stored first and the expected
// count released after it, so a member that acquires the new count also sees the completions
// cleared.
void KX_ExpectNVMe(KX_IOC* owner, uint32_t expected)
{
    Atomic(owner->ChildrenCompletedIo).store(0, std::memory_order_relaxed);
    Atomic(owner->ChildrenExpectedIo).store(expected, std::memory_order_release);
}

// Returns true to one member of a batch, the one whose increment reaches the expected count: with
// 3 expected, the increments give 1, 2 and 3, and the third goes on. A member that gets false must
// not touch the family again, since the last one may already be reusing or freeing it.
bool KX_JoinFamilyNVMe(KX_IOC* member, KX_IOC** owner)
{
    *owner = KX_OwnerNVMe(member);
    const uint32_t expected = Atomic((*owner)->ChildrenExpectedIo).load(std::memory_order_acquire);
    return Atomic((*owner)->ChildrenCompletedIo).fetch_add(1, std::memory_order_acq_rel) + 1 ==
           expected;
}

bool KX_FailedNVMe(const KX_IOC* member)
{
    // An unmapped member keeps the success status it was given before the issue, so the flag has
    // to be tested as well.
    return (member->Flags & KX_IOC_FLAG_ABSENT) != 0 || member->Status != KX_STATUS_SUCCESS;
}

bool KX_MediumNVMe(const KX_IOC* member)
{
    return (member->Flags & KX_IOC_FLAG_ABSENT) == 0 &&
           (member->Status == KX_STATUS_MEDIUM_ERROR ||
            member->Status == KX_STATUS_MEDIUM_ERROR_BBR);
}

void KX_SetReadNVMe(KX_IOC* ioc)
{
    ioc->Flags &= ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAP_WRITE);
    ioc->Flags |= KX_IOC_FLAG_READ;
}

// One sector from the good copy's cursor to the target's, synchronously.
uint32_t KX_CopySectorNVMe(KX_IOC* target, const KX_IOC* good)
{
    KX_XOR_REQUEST* args = &target->ServiceArgs;
    args->pDestination = target->pCurrentChunk;
    args->Index = target->ChunkIndex;
    args->Offset = target->ChunkOffset;
    args->pSources = good->pCurrentChunk;
    args->SourceIndex = good->ChunkIndex;
    args->SourceOffset = good->ChunkOffset;
    args->Sectors = 1;
    target->pServiceArgs = args;
    target->pParkedCallback = target->Callback;
    target->Callback = KX_BusIoDoneNVMe;
    KX_OsServices->MemMoveList(target);
    return target->Status;
}

// Works from the caller's local array because the last completion can arrive inside this loop and
// run on into the next sector or the finish, which changes the Children slots and frees
// companions. The batch cannot complete before its last member is issued, so the child's device
// can still be read for each mapping.
void KX_IssueMembersNVMe(KX_IOC* child, KX_IOC** members, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        KX_IOC* member = members[i];
        if (child->pLogicalDevice->MapIo(member) != 0) {
            // Nothing is sent for a copy that cannot be mapped, but its callback must still run,
            // or the batch would never reach its expected count.
            member->Flags |= KX_IOC_FLAG_ABSENT;
            member->Callback(member);
        } else {
            member->Flags &= ~KX_IOC_FLAG_ABSENT;
            KX_DoBusIoNVMe(member);
        }
    }
}

void KX_BbrFinishNVMe(KX_IOC* child)
{
    KX_BBR_SAVE_RECORD* save = child->pBbrSave;
    const uint32_t copies = child->ChildCount;
    child->WorkLba = save->StartLba;
    child->SectorCount = save->SectorCount;
    child->pCurrentChunk = save->pChunk;
    child->ChunkIndex = save->EntryIndex;
    child->ChunkOffset = save->ByteOffset;
    // The passes left the child mapped to a single later sector, so the restored start has to be
    // mapped again.
    child->pLogicalDevice->MapIo(child);
    for (uint32_t i = 1; i < copies; ++i) {
        KX_IOC* companion = child->Children[i];
        child->Children[i] = nullptr;
        KX_FreeBufferList(&companion->Chunk, nullptr);
        KX_FreeNVMeCoreIocAny(companion);
    }
    // The mark is sticky: one sector marked in any pass fails the whole request, even if all the
    // others were recovered.
    if (save->Unrecoverable != 0) {
        child->Status = KX_STATUS_MEDIUM_ERROR_BBR;
    } else {
        child->Status = KX_STATUS_SUCCESS;
        child->Flags &= ~KX_IOC_FLAG_ABSENT;
    }
    child->ChildCount = save->ChildCount;
    child->Children[0] = child;
    KX_ExpectNVMe(child, save->ChildCount);
    child->pBbrSave = nullptr;
    KX_PoolFreeLocked(save);
    KX_ResumeAfterBbrNVMe(child);
}

void KX_BbrNextSectorNVMe(KX_IOC* child)
{
    KX_BBR_SAVE_RECORD* save = child->pBbrSave;
    const uint32_t copies = child->ChildCount;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_SetReadNVMe(child->Children[i]);
    }
    // With a start of 1000 and 8 sectors the last one is 1007; there 1007 + 1 reaches 1000 + 8 and
    // the loop ends.
    if (child->WorkLba + 1 >= save->StartLba + save->SectorCount) {
        KX_BbrFinishNVMe(child);
        return;
    }
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* member = child->Children[i];
        member->WorkLba += 1;
        member->SectorCount = 1;
    }
    KX_AdvanceCursor(&child->pCurrentChunk, &child->ChunkIndex, &child->ChunkOffset,
                     KX_SectorBytes(child->Flags));
    KX_BbrReadMembersNVMe(child);
}

} // namespace

// Each refusal resumes the request with the status it came with, so the first read's error still
// stands. The limit on copies matters further on, where local arrays of KX_IOC_MAX_CHILDREN
// entries are filled with one member per copy.
void KX_GenericIoAttemptBBRNVMe(KX_IOC* child)
{
    const uint32_t copies = KX_CopiesNVMe(child);
    const KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    const uint32_t children = child->ChildCount != 0 ? child->ChildCount : 1;
    if (device == nullptr || device->RaidClass != KX_RAID_CLASS_MIRROR || copies < 2 ||
        copies > KX_IOC_MAX_CHILDREN || children != 1 || KX_MirrorSpanUnrepairable(child)) {
        KX_ResumeAfterBbrNVMe(child);
        return;
    }
    auto* save = static_cast<KX_BBR_SAVE_RECORD*>(KX_PoolAllocLocked(sizeof(KX_BBR_SAVE_RECORD)));
    if (save == nullptr) {
        KX_ResumeAfterBbrNVMe(child);
        return;
    }
    // Saved before SectorCount drops to 1 and the passes move the LBA and the cursor.
    save->StartLba = child->WorkLba;
    save->SectorCount = child->SectorCount;
    save->EntryIndex = child->ChunkIndex;
    save->ByteOffset = child->ChunkOffset;
    save->pChunk = child->pCurrentChunk;
    save->ChildCount = children;
    save->Unrecoverable = 0;
    save->ReturnBuffers = 1;
    save->StripeReturnCallback = nullptr;
    child->pBbrSave = save;
    child->Status = KX_STATUS_SUCCESS;
    child->SectorCount = 1;
    child->Children[0] = child;
    child->Callback = KX_BbrStartNVMe;
    KX_GetNVMeCoreIocs(child, &child->Children[1], copies - 1);
}

void KX_BbrStartNVMe(KX_IOC* child)
{
    const uint32_t copies = KX_CopiesNVMe(child);
    KX_IOC* companions[KX_IOC_MAX_CHILDREN];
    for (uint32_t i = 1; i < copies; ++i) {
        KX_IOC* companion = child->Children[i];
        // Kept locally for the buffer loop below, whose last callback can run the repair to its
        // end and clear the Children slots.
        companions[i - 1] = companion;
        companion->pParent = child;
        companion->ChildCount = 0;
        companion->Flags = KX_IOC_FLAG_READ | (child->Flags & KX_IOC_FLAG_4K);
        companion->SectorCount = 1;
        companion->pLogicalDevice = child->pLogicalDevice;
        companion->Flags3 = child->Flags3;
        companion->DeviceKey = child->DeviceKey;
        companion->WorkLba = child->WorkLba;
        companion->Chunk.EntryCount = 0;
        companion->Chunk.pNext = nullptr;
    }
    child->ChildCount = copies;
    KX_ExpectNVMe(child, copies - 1);
    for (uint32_t i = 0; i + 1 < copies; ++i) {
        KX_GetNVMeBuffers(companions[i], &companions[i]->Chunk, 1, 0, KX_BbrCompanionsReadyNVMe);
    }
}

void KX_BbrCompanionsReadyNVMe(KX_IOC* companion)
{
    KX_IOC* child = nullptr;
    if (!KX_JoinFamilyNVMe(companion, &child)) {
        return;
    }
    const uint32_t copies = child->ChildCount;
    const uint32_t member = child->Flags3 & KX_IOC_FLAG3_MEMBER_MASK;
    // Each companion takes the next member after the child's, wrapping round, so no copy is read
    // twice: with 3 copies and the child on member 2, the companions get 0 and 1.
    for (uint32_t i = 1; i < copies; ++i) {
        KX_IOC* h = child->Children[i];
        h->Flags3 = (h->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | ((member + i) % copies);
    }
    KX_BbrReadMembersNVMe(child);
}

void KX_BbrReadMembersNVMe(KX_IOC* child)
{
    const uint32_t copies = child->ChildCount;
    KX_IOC* members[KX_IOC_MAX_CHILDREN];
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* member = child->Children[i];
        members[i] = member;
        member->Status = KX_STATUS_SUCCESS;
        member->Callback = KX_BbrMembersReadDoneNVMe;
        KX_SetReadNVMe(member);
        if (i != 0) {
            member->pCurrentChunk = &member->Chunk;
            member->ChunkIndex = 0;
            member->ChunkOffset = 0;
        }
    }
    KX_ExpectNVMe(child, copies);
    KX_IssueMembersNVMe(child, members, copies);
}

void KX_BbrMembersReadDoneNVMe(KX_IOC* member)
{
    KX_IOC* child = nullptr;
    if (!KX_JoinFamilyNVMe(member, &child)) {
        return;
    }
    const uint32_t copies = child->ChildCount;
    KX_IOC* good = nullptr;
    // The child is looked at first, so when its own read succeeded the data is already in place
    // and nothing is copied into the request.
    for (uint32_t i = 0; i < copies && good == nullptr; ++i) {
        if (!KX_FailedNVMe(child->Children[i])) {
            good = child->Children[i];
        }
    }
    if (good == nullptr) {
        child->pBbrSave->Unrecoverable = 1;
        KX_BbrNextSectorNVMe(child);
        return;
    }
    // The child's cursor is the caller's buffer: it takes the good data whatever its own copy's
    // failure was; copies with a medium error get the good data written over it.
    KX_IOC* writes[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i < copies; ++i) {
        KX_IOC* f = child->Children[i];
        if (!KX_FailedNVMe(f)) {
            continue;
        }
        const bool medium = KX_MediumNVMe(f);
        if ((medium || f == child) && KX_CopySectorNVMe(f, good) != KX_STATUS_SUCCESS) {
            child->pBbrSave->Unrecoverable = 1;
            continue;
        }
        if (medium) {
            f->Status = KX_STATUS_SUCCESS;
            f->Flags = (f->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAP_WRITE;
            f->Callback = KX_BbrSectorDoneNVMe;
            writes[count++] = f;
        }
    }
    if (count == 0) {
        KX_BbrNextSectorNVMe(child);
        return;
    }
    // The number of writes is known only after the copies are made; a medium error on one of 2
    // copies gives a batch of one.
    KX_ExpectNVMe(child, count);
    KX_IssueMembersNVMe(child, writes, count);
}

void KX_BbrSectorDoneNVMe(KX_IOC* member)
{
    // Judged before the join, because after it the last member may finish the repair and free this
    // companion.
    if ((member->Flags & KX_IOC_FLAG_ABSENT) == 0 && member->Status != KX_STATUS_SUCCESS) {
        // The request has its data; a copy that cannot take it back is the member's matter: a
        // sector that stays bad is no member failure, any other write failure is.
        KX_Trace("KX_GenericIoAttemptBBRFinishWriteNVMe() BBR Failed\n");
        if (!KX_MediumNVMe(member)) {
            KX_ReportMemberErrorNVMe(member);
        }
    }
    KX_IOC* child = nullptr;
    if (!KX_JoinFamilyNVMe(member, &child)) {
        return;
    }
    KX_BbrNextSectorNVMe(child);
}
