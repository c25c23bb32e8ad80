// Shared mechanics of the RAID5 stripe machines: geometry of a span, the stripe's children,
// member mapping, buffers, counting, failure accounting and the final release.
#pragma once

#include <cstdint>

#include "kx_divisor.h"
#include "kx_geometry.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_CACHE_TAG;

// The stripe machines keep their per-machine marks in CacheFlags, never in CachePolicy: the
// tag lock shares a line only between holders of equal CachePolicy, and the cache reads its
// own bits there (0x4 hit, 0x8 dirty merge, 0x200 ordered copy). The cache's flush head keeps
// its flush mode in the CacheFlags of its own block, which is never a stripe IOC.
//
// Child CacheFlags: the unit receives no new data; the unit is not read.
constexpr uint32_t KX_R5_CHILD_NO_NEW_DATA = 0x10;
constexpr uint32_t KX_R5_CHILD_NOT_READ = 0x100;
// The child's unit failed with a medium error and is rewritten from the rebuilt data.
constexpr uint32_t KX_R5_CHILD_REWRITE = 0x200;
// Stripe IOC CacheFlags: the parity member is absent, so a write puts down its new data only.
// Kept clear of every child mark, the flush plan (bits 4 to 7), the NVMe read marks (0x400
// failed unit, 0x800 surviving unit), the NVMe copy failure (0x2000) and the flush child's pool
// buffers (0x4000), so that one value has one meaning.
constexpr uint32_t KX_R5_STRIPE_NO_PARITY = 0x1000;
// Stripe IOC CacheFlags: the full-stripe write's host copies wrote the parity as well (clear of
// every mark here and below).
constexpr uint32_t KX_R5_STRIPE_PARITY_COPIED = 0x20000;

// Stripe IOC CacheFlags: the medium-error repair met a sector that failed on two or more
// members, inside the stripe's own range or not (clear of every mark here and below).
constexpr uint32_t KX_R5_STRIPE_SECTOR_LOST = 0x40000;
// Stripe IOC CacheFlags: the medium-error repair ran for the stripe and is not run again.
constexpr uint32_t KX_R5_STRIPE_REPAIR_TRIED = 0x80000;

struct KX_R5_GEOMETRY {
    uint32_t Members;      // N: members of one span
    uint64_t Unit;         // sectors of one 64 KB unit
    uint32_t PerPiece;     // sectors of one 16 KB buffer
    uint32_t SectorBytes;  // 512 or 4096
    uint64_t StripeStart;  // S: first LBA of the data stripe holding the stripe IOC's WorkLba
    uint64_t StripeLength; // (N - 1) units
};

// Inline: every stage of a stripe machine asks for it, most for the unit sizes alone, and then
// the division of the stripe's start is left out.
inline KX_R5_GEOMETRY KX_R5Geometry(const KX_IOC* stripe)
{
    KX_R5_GEOMETRY g{};
    const bool k4 = (stripe->Flags & KX_IOC_FLAG_4K) != 0;
    const KX_CORE_LOGICAL_DEVICE* device = stripe->pLogicalDevice;
    g.Members = device->second_count;
    g.Unit = k4 ? 16 : 128;
    g.PerPiece = k4 ? 4 : 32;
    g.SectorBytes = k4 ? 4096 : 512;
    g.StripeLength = (g.Members - 1) * g.Unit;
    // Whole data stripes below WorkLba, counted in units.
    const uint32_t shift = k4 ? KX_UNIT_SHIFT_4K : KX_UNIT_SHIFT_512;
    uint32_t inStripe = 0;
    g.StripeStart =
        KX_DivideByCount(stripe->WorkLba >> shift, g.Members - 1, &inStripe) * g.StripeLength;
    return g;
}

// Gives the child an empty pool chunk with its data cursor at entry 0; the parity child gets
// the parity key. The child goes on at parityStage or dataStage.
void KX_R5ArmChild(KX_IOC* child, bool parity, KX_IOC_CALLBACK parityStage,
                   KX_IOC_CALLBACK dataStage);

// Sets up the N children of the stripe: data child i on unit i of the stripe, the parity child
// (N - 1) with the parity key. Each covers one unit; callbacks are the machine's stages.
void KX_R5SetupChildren(KX_IOC* stripe, KX_IOC_CALLBACK parityStage, KX_IOC_CALLBACK dataStage);

// Narrows every child to the window the write needs inside its unit (the write's own 16 KB
// pieces when it stays inside one unit, else the whole unit); returns the window's sectors.
uint64_t KX_R5NarrowToWindow(KX_IOC* stripe, const KX_R5_GEOMETRY& g);

// Counts one completion into the stripe; true for the one that completes the stage.
bool KX_R5CountDone(KX_IOC* child);

// Gives the child's own chunk `pieces` buffers of the free stack (the grant made sure they are
// free) and points its data cursor at entry 0.
void KX_R5TakeBuffers(KX_IOC* child, uint32_t pieces);
void KX_R5ReturnBuffers(KX_IOC* child);

// Maps the child to its member; an absent member is flagged and completes without I/O.
// Otherwise the transfer is issued. True when the member is present.
bool KX_R5Issue(KX_IOC* child);
bool KX_R5Map(KX_IOC* child);

// The line holds sectors newer than its member (write-back data not yet flushed).
bool KX_R5TagDirty(const KX_CACHE_TAG* tag);

// Called with the parity lock just held. A parity line holding dirty sectors is the trace of
// a flush a crash cut off: until that flush is finished the parity on the members may not
// match the data, and nothing may be rebuilt or updated from it. Then the stripe lets go of
// the lock, has the stripe's lines flushed through the parity child and starts again at
// `restart` (its GetIocs stage, with the children it holds); true when that happened.
bool KX_R5HoldForWriteHole(KX_IOC* parityChild, KX_IOC_CALLBACK restart);

// Called with every lock of the stripe held, before it asks `n` buffers. The buffers of a
// locked line with dirty data come back only through its flush, which needs these locks, and
// those of a locked clean line come back to nobody while it is held: a stripe holding such
// lines that cannot have its buffers at once lets go of its locks (its clean lines give their
// buffers back), waits for the buffers without them and starts again at `restart`; true when
// that happened.
bool KX_R5WaitForBuffersUnlocked(KX_IOC* stripe, uint32_t n, KX_IOC_CALLBACK restart);

// Logs and reports a failed member transfer (statuses other than 1, 37 and 58).
void KX_R5MemberFailure(KX_IOC* child, const char* stage);

// Releases the child's tag lock: a clean line loses its buffers (the machine may have changed
// the members under it), then the lock is handed on or the line placed.
void KX_R5ReleaseChildTag(KX_IOC* child);

// Final release: buffers back to the pool, tags handed on or placed, children freed from
// N - 1 down to 0, the stripe IOC taken off the active list and counted into its parent. A
// write stripe a child of which missed its member is counted only once the member's failure
// is committed.
void KX_R5ReleaseStripe(KX_IOC* stripe);

// A child of the stripe found its member absent or failed its transfer.
bool KX_R5ChildMissed(const KX_IOC* stripe);
// A stripe that wrote past a member (absent, or its transfer failed) may end only once that
// member's failure is on the disks: a crash before brings the member back as current, with what
// it held before the write. True when the stripe waits; it then goes on at `resume` once the
// commit is written (or could not be made).
bool KX_R5WaitForMissedMember(KX_IOC* stripe, KX_IOC_CALLBACK resume);

// A cursor `bytes` past the stripe IOC's host data position.
void KX_R5HostCursor(const KX_IOC* stripe, uint64_t bytes, KX_SG_CHUNK** chunk, uint32_t* index,
                     uint32_t* offset);

// Copies and XOR requests in flight, with their high-water marks (statistics).
extern uint32_t KX_R5CopiesInFlight;
extern uint32_t KX_R5CopiesInFlightMax;
extern uint32_t KX_R5XorsInFlight;
extern uint32_t KX_R5XorsInFlightMax;

inline void KX_R5RaiseMax(uint32_t* max, uint32_t value)
{
    if (value > *max) {
        *max = value;
    }
}

// Rebuilds the whole failed unit as the XOR of every other member's chunk (counted as an XOR
// in flight); `done` runs on the stripe when the XOR ends.
void KX_R5XorFailedUnit(KX_IOC* stripe, KX_IOC_CALLBACK done);

// ---------------------------------------------------------------------------------------
// NVMe stripe machines: the stripe IOC is the record of a parity piece on the fast path, which
// holds the device's NVMe stripe lock. Its children come from the NVMe pool, its buffers from
// the NVMe buffer list; every fan-in is one interlocked add.

// Stripe IOC CacheFlags: a host copy of the NVMe path failed or was aborted (clear of every
// mark above).
constexpr uint32_t KX_R5_STRIPE_COPY_FAILED = 0x2000;
static_assert((KX_R5_STRIPE_COPY_FAILED & (KX_R5_STRIPE_NO_PARITY | KX_R5_CHILD_NO_NEW_DATA |
                                           KX_R5_CHILD_NOT_READ | KX_R5_CHILD_REWRITE | 0xFF0)) ==
              0);

// Counts one completion into the stripe; true for the one that completes the stage.
bool KX_R5CountDoneNVMe(KX_IOC* child);
// Arms the next stage: `expected` completions, none yet.
void KX_R5ExpectNVMe(KX_IOC* stripe, uint32_t expected);
// Asks `n` NVMe buffers into the stripe's own list (a large list chained behind it beyond 17
// entries); `next` runs on the stripe once they are there. False: no large list, nothing asked.
bool KX_R5GetBuffersNVMe(KX_IOC* stripe, uint32_t n, KX_IOC_CALLBACK next);
// Moves the next `pieces` buffers of the stripe's list into the child's own chunk and points
// the child's data cursor at them; the entries taken are cleared in the list.
void KX_R5TakeBuffersNVMe(KX_IOC* stripe, KX_IOC* child, uint32_t pieces, KX_SG_CHUNK** listChunk,
                          uint32_t* listIndex);
// Issues the children in the order given: a present one is sent to its member, an absent one
// (mapped absent now, or `absent` already) runs its stage at once. Nothing of the stripe is
// touched after the last one starts: its completion may end the stage on another processor.
void KX_R5IssueNVMe(KX_IOC** children, uint32_t count);
// Logs and reports a failed member transfer through the NVMe member-error carrier (not for
// medium errors, which the stripe rebuilds, nor aborts).
void KX_R5MemberFailureNVMe(KX_IOC* child, const char* stage);
// Copies `sectors` between a child's buffers and the host list; the child's stage `next` runs
// when the copy is done (at once, or from the copy's end when an ordered copy is held).
void KX_R5CopyNVMe(KX_IOC* child, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                   KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                   uint32_t sectors, KX_IOC_CALLBACK next);
// Gives back the large list chained behind the stripe's own buffer list (its entries already
// returned), if one is attached.
void KX_R5ReturnLargeListNVMe(KX_IOC* stripe);
// Ends the piece: a failure status goes to the PARENT, buffers and children go back, the stripe
// lock is left, the PARENT is counted and the released stripe waiter runs.
void KX_R5ReleaseStripeNVMe(KX_IOC* stripe, uint32_t status);
// Counts one host copy of the stage; true for the last one when every copy succeeded. When one
// failed, the last one ends the stripe as aborted with nothing written.
bool KX_R5CopyStageDoneNVMe(KX_IOC* child);
// Writes the XOR of the data children into the parity child; false when the move failed and
// the stripe was ended.
bool KX_R5GenerateParityNVMe(KX_IOC* stripe);

// Medium-error repair of an NVMe stripe, sector by sector over the children's current ranges
// (all of one length); the stripe's Callback is the stage it returns to, directly. On return
// the stripe's BbrState carries KX_R5_BBR_SECTOR_LOST when some sector failed on two or more
// members, and KX_BBR_STATE_UNRECOVERABLE when such a sector is a data sector inside the
// stripe's own range; every child then holds status 37, else 1 with good data in its buffers.
void KX_StartStripeBBRNVMe(KX_IOC* stripe);
constexpr uint8_t KX_R5_BBR_SECTOR_LOST = 0x40;

// Cached flush of a stripe (the write-back cache's dirty lines of a parity array)

// Flush plan, bits 4 to 7 of each flush child's CacheFlags.
constexpr uint32_t KX_FLUSH_PLAN_CACHED = 0x10;     // its part of the range is valid in its tag
constexpr uint32_t KX_FLUSH_PLAN_READ_MERGE = 0x20; // read, then its dirty sectors merged over
constexpr uint32_t KX_FLUSH_PLAN_READ = 0x40;       // read; the member is clean
constexpr uint32_t KX_FLUSH_PLAN_DIRTY = 0x80;      // has dirty sectors and is written
constexpr uint32_t KX_FLUSH_PLAN_MASK = 0xF0;
// Flush child CacheFlags: its chunk holds buffers of the free stack (given back at the end).
constexpr uint32_t KX_FLUSH_CHILD_POOL_BUFFERS = 0x4000;
// Write-hole recovery child CacheFlags: the line has dirty sectors to write; a write of them
// failed (its later runs are not tried).
constexpr uint32_t KX_FLUSH_CHILD_HOLE_DIRTY = 0x8000;
constexpr uint32_t KX_FLUSH_CHILD_HOLE_FAILED = 0x10000;

// What the cache holds of one member's line; one per member, written and read in one stage.
struct KX_FLUSH_RANGE {
    uint64_t Reserved;
    uint32_t AllDirty;
    uint32_t AllValid;
    uint32_t AnyDirty;
    uint32_t FirstDirty;
    uint32_t LastDirty;
};
extern KX_FLUSH_RANGE KX_FlushRanges[KX_IOC_MAX_CHILDREN];

// Where a flush child's tag goes when the child was its only holder.
enum KX_R5F_PLACE : uint32_t {
    KX_R5F_PLACE_FREE = 0,  // forgotten: buffers back, unhashed, on the free stack
    KX_R5F_PLACE_GHOST = 1, // key kept, no data
    KX_R5F_PLACE_CLEAN = 2, // its clean data stays cached
};

struct KX_R5F_GEOMETRY {
    uint32_t Members;     // N
    uint32_t Unit;        // sectors of a unit
    uint32_t PerPiece;    // sectors of a 16 KB buffer (s)
    uint32_t SectorBytes; // 512 or 4096
};
KX_R5F_GEOMETRY KX_R5FlushGeometry(const KX_IOC* request);

void KX_GetTagDirtyRange(KX_IOC* child, KX_FLUSH_RANGE* range);
// Counts one completion into the flush request; true for the one that ends the step.
bool KX_R5FlushCountDone(KX_IOC* child);
// Points the child's chunk at its tag's buffers of count sub-blocks from sub-block first.
void KX_R5FlushChunkFromTag(KX_IOC* child, uint32_t first, uint32_t count);
// n buffers of the free stack into the child's chunk (reserved beforehand).
void KX_R5FlushTakeBuffers(KX_IOC* child, uint32_t n);
// Gives back the buffers a child took from the free stack and not yet handed to its tag.
void KX_R5FlushReturnBuffers(KX_IOC* child);
// The written buffers of the child become its tag's valid data; the child's chunk is emptied.
void KX_R5FlushHandBuffersToTag(KX_IOC* child);
// Gives up the child's tag: handed on when others wait or hold it, else placed. A line that
// still holds dirty data always goes back to the dirty list.
void KX_R5FlushGiveUpTag(KX_IOC* child, KX_R5F_PLACE place);
// Logs a failed member transfer of a flush and marks the member unless the failure is a
// medium error.
void KX_R5FlushMemberFailure(KX_IOC* child, const char* stage);
// Event 1048 for a data child whose line still holds dirty data that is being dropped.
void KX_R5FlushPostDataLost(KX_IOC* child);
// Flush end: children freed, counters, I/O-log entry, active list, and the request handed back
// to its owner or freed (with the flusher restarted).
void KX_R5FlushEnd(KX_IOC* request);
// A continuation called with 48 by the buffer pool (it can never hold what the stripe needs):
// the stripe is released unwritten, its lines kept. True when that happened.
bool KX_R5FlushRefusedMemory(KX_IOC* request);
// Sector k of a line is dirty in the tag (any of a 4096-byte sector's 8 bits).
bool KX_R5FlushSectorDirty(const KX_CACHE_TAG* tag, uint32_t sector, const KX_R5F_GEOMETRY& g);

// Stages.
void KX_FlushDirtyDataRAID5DoneGetIocs(KX_IOC* request);
void KX_FlushDirtyDataRAID5DoneGetParityLock(KX_IOC* child);
void KX_FlushDirtyDataRAID5DoneGetDataLocks(KX_IOC* child);
void KX_WriteHoleFlush(KX_IOC* request);
void KX_WriteHoleFinishWrite(KX_IOC* child);
void KX_WriteHoleEnd(KX_IOC* request);
void KX_FlushDirtyDataRAID5DoneGetParityMemory(KX_IOC* parity);
void KX_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory(KX_IOC* request);
void KX_FlushDirtyDataRAID5NonStripeWriteDoneReads(KX_IOC* child);
void KX_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone(KX_IOC* child);
void KX_FlushDirtyDataRAID5NonStripeWriteBBRDone(KX_IOC* request);
void KX_FlushDirtyDataRAID5NonStripeWriteDoneMerge(KX_IOC* child);
void KX_FlushDirtyDataRAID5NonStripeWriteDoneXor(KX_IOC* request);
void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory(KX_IOC* request);
void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(KX_IOC* child);
void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(KX_IOC* request);
void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge(KX_IOC* child);
void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(KX_IOC* request);
void KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(KX_IOC* child);
void KX_FlushDirtyDataRAID5NonStripeWriteIndividualEnd(KX_IOC* request);
void KX_StripePreReadDone(KX_IOC* preRead);
void KX_StripePreReadDoneNVMe(KX_IOC* preRead);
