// NVMe RAID5 stripe read: a read piece that crosses a unit boundary inside one data stripe, on
// a degraded array or with ordered copies, reads the units of its range once for the whole
// stripe. A missing or failed unit is rebuilt whole from every other member (after a medium
// error it is written back over the bad sectors), and the read then runs again over the rebuilt
// units without reading anything. Two units that cannot be read end the piece with 80.
//
// The piece holds the stripe lock shared; each stage runs on whichever processor completes the
// last child of the stage before it.

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

void KX_StripeReadDoneGetIocsNVMe(KX_IOC* stripe);
void KX_StripeReadDoneGetParityLockNVMe(KX_IOC* child);
void KX_StripeReadDoneGetDataLockNVMe(KX_IOC* child);
void KX_StripeReadDoneGetMemoryNVMe(KX_IOC* stripe);
void KX_StripeReadDoneReadNVMe(KX_IOC* child);
void KX_StripeReadDoneMergeNVMe(KX_IOC* child);
void KX_StripeReadDoneMemoryMoveNVMe(KX_IOC* child);
void KX_StripeReadRebuildDoneGetMemoryNVMe(KX_IOC* stripe);
void KX_StripeReadRebuildDoneReadNVMe(KX_IOC* child);
void KX_StripeReadRebuildBBRDoneNVMe(KX_IOC* stripe);
void KX_StripeReadRebuildDoneXorNVMe(KX_IOC* stripe);
void KX_StripeReadRebuildMediumErrorNVMe(KX_IOC* child);
void KX_StripeReadRebuildDoneMergeNVMe(KX_IOC* child);

namespace {

// Child CacheFlags after a rebuild: the rebuilt unit, and a unit read whole for the rebuild.
// Both hold their whole unit and are served without I/O when the read runs again.
constexpr uint32_t KX_R5_READ_REBUILT = 0x400;
constexpr uint32_t KX_R5_READ_SURVIVOR = 0x800;
constexpr uint32_t KX_R5_READ_SERVED = KX_R5_READ_REBUILT | KX_R5_READ_SURVIVOR;
static_assert((KX_R5_READ_SERVED &
               (KX_R5_CHILD_NO_NEW_DATA | KX_R5_CHILD_NOT_READ | KX_R5_CHILD_REWRITE |
                KX_R5_STRIPE_NO_PARITY | KX_R5_STRIPE_COPY_FAILED)) == 0);

struct KX_READ_RANGE {
    uint32_t First; // unit index of WorkLba in the stripe
    uint32_t Units; // units the range touches
};

KX_READ_RANGE KX_ReadRangeNVMe(const KX_IOC* stripe, const KX_R5_GEOMETRY& g)
{
    KX_READ_RANGE r{};
    r.First = static_cast<uint32_t>((stripe->WorkLba - g.StripeStart) / g.Unit);
    r.Units = static_cast<uint32_t>((stripe->SectorCount + stripe->WorkLba % g.Unit + g.Unit - 1) /
                                    g.Unit);
    return r;
}

bool KX_Served(const KX_IOC* x)
{
    return (x->CacheFlags & KX_R5_READ_SERVED) != 0;
}

bool KX_Absent(const KX_IOC* x)
{
    return (x->Flags & KX_IOC_FLAG_ABSENT) != 0;
}

void KX_ReadEndNVMe(KX_IOC* stripe, uint32_t status)
{
    if (status == KX_STATUS_UNRECOVERABLE) {
        stripe->BbrState |= KX_BBR_STATE_UNRECOVERABLE;
    }
    KX_R5ReleaseStripeNVMe(stripe, status);
}

// A rebuilt or survivor child holds its whole unit; it keeps the pieces that cover [d, d + t)
// at the front of its chunk and gives the others back.
void KX_KeepPiecesNVMe(KX_IOC* x, uint64_t d, uint64_t t, const KX_R5_GEOMETRY& g)
{
    const uint32_t first = static_cast<uint32_t>((d - x->WorkLba) / g.PerPiece);
    const uint32_t count = static_cast<uint32_t>(t / g.PerPiece);
    KX_SG_CHUNK spare{};
    spare.Kind = KX_SG_KIND_POOL;
    uint32_t spares = 0;
    const uint32_t held = x->Chunk.EntryCount;
    KX_SG_ENTRY kept[KX_SG_CHUNK_ENTRIES];
    for (uint32_t k = 0; k < held; ++k) {
        if (k >= first && k < first + count) {
            kept[k - first] = x->Chunk.Entry[k];
        } else {
            spare.Entry[spares++] = x->Chunk.Entry[k];
        }
    }
    for (uint32_t k = 0; k < count; ++k) {
        x->Chunk.Entry[k] = kept[k];
    }
    for (uint32_t k = count; k < held; ++k) {
        x->Chunk.Entry[k].Address = 0;
        x->Chunk.Entry[k].Length = 0;
    }
    x->Chunk.EntryCount = static_cast<uint8_t>(count);
    if (spares != 0) {
        spare.EntryCount = static_cast<uint8_t>(spares);
        KX_FreeBufferList(&spare, nullptr);
    }
    x->WorkLba = d;
    x->SectorCount = static_cast<uint32_t>(t);
}

} // namespace

void KX_StartStripeReadNVMe(KX_IOC* stripe)
{
    if (stripe->pParent != nullptr &&
        (stripe->pParent->CachePolicy & KX_CACHE_POLICY_BYPASS) != 0) {
        KX_StartStripePreReadNVMe(stripe);
    }
    stripe->Children[0] = nullptr;
    stripe->ChildCount = 0;
    stripe->BbrState = 0;
    stripe->Callback = KX_StripeReadDoneGetIocsNVMe;
    KX_GetNVMeCoreIocs(stripe, stripe->Children, stripe->pLogicalDevice->second_count);
}

void KX_StripeReadDoneGetIocsNVMe(KX_IOC* stripe)
{
    KX_R5SetupChildren(stripe, KX_StripeReadDoneGetParityLockNVMe,
                       KX_StripeReadDoneGetDataLockNVMe);
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->Flags = (x->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
    }
    KX_R5ExpectNVMe(stripe, stripe->ChildCount - 1);
    KX_StripeReadDoneGetParityLockNVMe(stripe->Children[stripe->ChildCount - 1]);
}

void KX_StripeReadDoneGetDataLockNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRangeNVMe(stripe, g);
    uint32_t absent = 0;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        absent += KX_R5Map(stripe->Children[i]) ? 0 : 1;
    }
    if (absent > 1) {
        KX_Trace("KX_StripeReadDoneGetDataLockNVMe(DOUBLE ERROR)\n");
        KX_ReadEndNVMe(stripe, KX_STATUS_UNRECOVERABLE);
        return;
    }
    const uint32_t pieces = static_cast<uint32_t>(
        (stripe->SectorCount + g.PerPiece - 1 + stripe->WorkLba % g.PerPiece) / g.PerPiece);
    if (!KX_R5GetBuffersNVMe(stripe, pieces, KX_StripeReadDoneGetMemoryNVMe)) {
        KX_ReadEndNVMe(stripe, KX_STATUS_NO_MEMORY);
    }
}

// Runs twice after a rebuild: the second time every unit of the range is served by the child
// that holds it, and nothing is read.
void KX_StripeReadDoneGetMemoryNVMe(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRangeNVMe(stripe, g);
    uint64_t d = stripe->WorkLba - stripe->WorkLba % g.PerPiece;
    uint64_t h = stripe->SectorCount + (stripe->WorkLba - d);
    h = (h + g.PerPiece - 1) / g.PerPiece * g.PerPiece;
    KX_SG_CHUNK* list = &stripe->NvmeChunk;
    uint32_t listIndex = 0;
    bool missing = false;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        const uint64_t t = h < g.Unit - d % g.Unit ? h : g.Unit - d % g.Unit;
        x->Status = KX_STATUS_SUCCESS;
        x->Callback = KX_StripeReadDoneReadNVMe;
        if (KX_Served(x)) {
            KX_KeepPiecesNVMe(x, d, t, g);
        } else {
            x->WorkLba = d;
            x->SectorCount = static_cast<uint32_t>(t);
            KX_R5TakeBuffersNVMe(stripe, x, static_cast<uint32_t>(t / g.PerPiece), &list,
                                 &listIndex);
            missing = !KX_R5Map(x) || missing;
        }
        x->pCurrentChunk = &x->Chunk;
        x->ChunkIndex = 0;
        x->ChunkOffset = 0;
        h -= t;
        d += t;
    }
    stripe->NvmeChunk.EntryCount = 0;
    // A missing unit goes straight to the rebuild: nothing else is read first. Children that
    // complete without I/O go first, so that the stripe is not touched after the last issue.
    KX_IOC* now[KX_IOC_MAX_CHILDREN];
    KX_IOC* reads[KX_IOC_MAX_CHILDREN];
    uint32_t nowCount = 0;
    uint32_t readCount = 0;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (missing || KX_Served(x)) {
            now[nowCount++] = x;
        } else {
            reads[readCount++] = x;
        }
    }
    KX_R5ExpectNVMe(stripe, r.Units);
    for (uint32_t k = 0; k < nowCount; ++k) {
        now[k]->Callback(now[k]);
    }
    KX_R5IssueNVMe(reads, readCount);
}

void KX_StripeReadDoneReadNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRangeNVMe(stripe, g);
    stripe->RewriteUnit = 0;
    uint32_t failures = 0;
    uint32_t failed = 0;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (KX_Served(x)) {
            continue;
        }
        if (KX_Absent(x)) {
            failures += 1;
            failed = i;
            continue;
        }
        if (x->Status == KX_STATUS_SUCCESS) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            KX_ReadEndNVMe(stripe, KX_STATUS_ABORTED);
            return;
        }
        if (KX_IsMedium(x->Status)) {
            KX_Trace("Medium Error at KX_StripeReadDoneReadNVMe() dev:%d blk:%d size:%d\n",
                     x->Device, static_cast<uint32_t>(x->WorkLba), x->SectorCount);
            x->CacheFlags |= KX_R5_CHILD_REWRITE;
        } else {
            KX_R5MemberFailureNVMe(x, "KX_StripeReadDoneReadNVMe");
        }
        failures += 1;
        failed = i;
    }
    if (failures == 0) {
        KX_R5ExpectNVMe(stripe, 1);
        KX_StripeReadDoneMergeNVMe(stripe->Children[r.First]);
        return;
    }
    // The range's buffers go back; the rebuild reads whole units into buffers of its own.
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        KX_FreeBufferList(&x->Chunk, nullptr);
        x->Chunk.EntryCount = 0;
    }
    KX_R5ReturnLargeListNVMe(stripe);
    stripe->FailedUnit = static_cast<uint16_t>(failed);
    stripe->RewriteUnit = (stripe->Children[failed]->CacheFlags & KX_R5_CHILD_REWRITE) != 0 ? 1 : 0;
    if (!KX_R5GetBuffersNVMe(stripe, g.Members * 4, KX_StripeReadRebuildDoneGetMemoryNVMe)) {
        KX_ReadEndNVMe(stripe, KX_STATUS_NO_MEMORY);
    }
}

void KX_StripeReadDoneMergeNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    const KX_READ_RANGE r = KX_ReadRangeNVMe(stripe, g);
    // Every copy is laid out before the first one runs: the last copy may end the stripe.
    struct Copy {
        KX_IOC* Child;
        KX_SG_CHUNK* Host;
        uint32_t HostIndex;
        uint32_t HostOffset;
        uint32_t Index;
        uint32_t Offset;
        uint32_t Sectors;
    };
    Copy copies[KX_IOC_MAX_CHILDREN];
    uint64_t position = stripe->WorkLba;
    uint64_t remaining = stripe->SectorCount;
    for (uint32_t i = r.First; i < r.First + r.Units; ++i) {
        KX_IOC* x = stripe->Children[i];
        const uint64_t k = position - x->WorkLba;
        const uint64_t n = remaining < x->SectorCount - k ? remaining : x->SectorCount - k;
        const uint64_t into = k * g.SectorBytes;
        Copy& c = copies[i - r.First];
        c.Child = x;
        KX_R5HostCursor(stripe, (position - stripe->WorkLba) * g.SectorBytes, &c.Host, &c.HostIndex,
                        &c.HostOffset);
        c.Index = static_cast<uint32_t>(into / KX_DATA_BUFFER_SIZE);
        c.Offset = static_cast<uint32_t>(into % KX_DATA_BUFFER_SIZE);
        c.Sectors = static_cast<uint32_t>(n);
        // The copy's sequence and last-unit mark follow the host range it fills.
        x->WorkLba = position;
        x->SectorCount = c.Sectors;
        x->Status = KX_STATUS_SUCCESS;
        position += n;
        remaining -= n;
    }
    KX_R5ExpectNVMe(stripe, r.Units);
    for (uint32_t k = 0; k < r.Units; ++k) {
        const Copy& c = copies[k];
        KX_R5CopyNVMe(c.Child, c.Host, c.HostIndex, c.HostOffset, &c.Child->Chunk, c.Index,
                      c.Offset, c.Sectors, KX_StripeReadDoneMemoryMoveNVMe);
    }
}

void KX_StripeReadDoneMemoryMoveNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if (!KX_R5CopyStageDoneNVMe(child)) {
        return;
    }
    KX_ReadEndNVMe(stripe, KX_STATUS_SUCCESS);
}

void KX_StripeReadRebuildDoneGetMemoryNVMe(KX_IOC* stripe)
{
    const KX_R5_GEOMETRY g = KX_R5Geometry(stripe);
    KX_SG_CHUNK* list = &stripe->NvmeChunk;
    uint32_t listIndex = 0;
    KX_IOC* reads[KX_IOC_MAX_CHILDREN];
    uint32_t count = 0;
    for (uint32_t i = 0; i < g.Members; ++i) {
        KX_IOC* x = stripe->Children[i];
        const bool parity = i == g.Members - 1;
        x->WorkLba = parity ? g.StripeStart : g.StripeStart + i * g.Unit;
        x->SectorCount = static_cast<uint32_t>(g.Unit);
        x->Status = i == stripe->FailedUnit ? x->Status : KX_STATUS_SUCCESS;
        x->Flags = (x->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
        x->Callback = KX_StripeReadRebuildDoneReadNVMe;
        x->CacheFlags &= ~KX_R5_READ_SERVED;
        KX_R5TakeBuffersNVMe(stripe, x, 4, &list, &listIndex);
        if (i == stripe->FailedUnit) {
            // Its buffers receive the rebuilt unit.
            KX_R5Map(x);
            continue;
        }
        reads[count++] = x;
    }
    stripe->NvmeChunk.EntryCount = 0;
    KX_R5ExpectNVMe(stripe, count);
    KX_R5IssueNVMe(reads, count);
}

void KX_StripeReadRebuildDoneReadNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_IOC* stripe = child->pParent;
    const uint32_t members = stripe->ChildCount;
    // Any source that failed sends the stripe to the sector walk, whatever the failed unit's
    // own error was: one XOR over an unread source would hand its garbage to the host.
    uint32_t failures = 0;
    for (uint32_t i = 0; i < members; ++i) {
        KX_IOC* x = stripe->Children[i];
        if (i == stripe->FailedUnit) {
            continue;
        }
        if (x->Status == KX_STATUS_ABORTED) {
            KX_ReadEndNVMe(stripe, KX_STATUS_ABORTED);
            return;
        }
        if (!KX_Absent(x) && x->Status == KX_STATUS_SUCCESS) {
            continue;
        }
        KX_Trace("FAIL at KX_StripeReadRebuildDoneReadNVMe() dev:%d blk:%d size:%d, rt=%d, "
                 "flg=%x\n",
                 x->Device, static_cast<uint32_t>(x->WorkLba), x->SectorCount, x->Status, x->Flags);
        if (!KX_Absent(x) && !KX_IsMedium(x->Status)) {
            KX_ReportMemberErrorNVMe(x);
        }
        failures += 1;
    }
    if (failures != 0) {
        stripe->Callback = KX_StripeReadRebuildBBRDoneNVMe;
        KX_StartStripeBBRNVMe(stripe);
        return;
    }
    KX_IOC* failed = stripe->Children[stripe->FailedUnit];
    uint32_t n = 0;
    for (uint32_t i = 0; i < members; ++i) {
        if (i != stripe->FailedUnit) {
            failed->pSourceLists[n++] = &stripe->Children[i]->Chunk;
        }
    }
    stripe->Status = KX_STATUS_SUCCESS;
    KX_NVMeMove(stripe, &failed->Chunk, 0, failed->pSourceLists, n, failed->SectorCount,
                KX_XOR_OP_GENERATE);
    if (stripe->Status != KX_STATUS_SUCCESS) {
        KX_ReadEndNVMe(stripe, KX_STATUS_IO_ERROR);
        return;
    }
    KX_StripeReadRebuildDoneXorNVMe(stripe);
}

// Back from the sector walk, which has written the rebuilt sectors over every medium error. A
// sector lost on two members inside the range ends the read; one outside it is never copied.
void KX_StripeReadRebuildBBRDoneNVMe(KX_IOC* stripe)
{
    stripe->RewriteUnit = 0;
    if ((stripe->BbrState & KX_BBR_STATE_UNRECOVERABLE) != 0) {
        KX_ReadEndNVMe(stripe, KX_STATUS_UNRECOVERABLE);
        return;
    }
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        stripe->Children[i]->Status = KX_STATUS_SUCCESS;
    }
    KX_StripeReadRebuildDoneXorNVMe(stripe);
}

void KX_StripeReadRebuildDoneXorNVMe(KX_IOC* stripe)
{
    KX_IOC* failed = stripe->Children[stripe->FailedUnit];
    if (stripe->RewriteUnit == 1) {
        // The drive reassigns the bad sectors when the rebuilt unit is written over them.
        stripe->RewriteUnit = 0;
        failed->Flags = (failed->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
        failed->Status = KX_STATUS_SUCCESS;
        failed->Callback = KX_StripeReadRebuildMediumErrorNVMe;
        failed->pCurrentChunk = &failed->Chunk;
        failed->ChunkIndex = 0;
        failed->ChunkOffset = 0;
        KX_Trace(
            "KX_StripeReadRebuildDoneXorNVMe : Write of failed %d, RebuildMedium ERR, ioc %x\n",
            stripe->FailedUnit, stripe);
        KX_IOC* list[1] = {failed};
        KX_R5IssueNVMe(list, 1);
        return;
    }
    for (uint32_t i = 0; i < stripe->ChildCount; ++i) {
        KX_IOC* x = stripe->Children[i];
        x->CacheFlags |= i == stripe->FailedUnit ? KX_R5_READ_REBUILT : KX_R5_READ_SURVIVOR;
        x->CacheFlags &= ~KX_R5_CHILD_REWRITE;
        x->Status = KX_STATUS_SUCCESS;
        x->Flags &= ~KX_IOC_FLAG_ABSENT;
    }
    KX_R5ExpectNVMe(stripe, 1);
    KX_StripeReadRebuildDoneMergeNVMe(failed);
}

void KX_StripeReadRebuildMediumErrorNVMe(KX_IOC* child)
{
    KX_IOC* stripe = child->pParent;
    if (child->Status == KX_STATUS_SUCCESS) {
        KX_Trace("Write SUCCESS at KX_StripeReadRebuildMediumErrorNVMe() dev:%d blk:%d size:%d\n",
                 child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
    } else if (!KX_Absent(child)) {
        // The rebuilt data is good; the failing write is the member's matter.
        child->Status = KX_STATUS_IO_ERROR;
        KX_R5MemberFailureNVMe(child, "KX_StripeReadRebuildMediumErrorNVMe");
    }
    child->Status = KX_STATUS_SUCCESS;
    child->Flags = (child->Flags & ~KX_IOC_FLAG_WRITE) | KX_IOC_FLAG_READ;
    KX_StripeReadRebuildDoneXorNVMe(stripe);
}

// The stripe's units are all in memory now: the read runs again and is served from them.
void KX_StripeReadRebuildDoneMergeNVMe(KX_IOC* child)
{
    if (!KX_R5CountDoneNVMe(child)) {
        return;
    }
    KX_StripeReadDoneGetMemoryNVMe(child->pParent);
}
