// What the I/O engine's components share among themselves: the entry's state and statistics,
// the split reserve, the generic machines' stages and lists, the active-IOC list, pass-through
// and UNMAP stages, the throttle, and bad-block remapping.
#pragma once

#include <cstdint>

#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"

// ---------------------------------------------------------------------------------------
// Entry

// Sectors of one child of a split request at most.
constexpr uint32_t KX_SPLIT_MAX_SECTORS = 8192;
// Children of one split request in flight at most.
constexpr uint32_t KX_SPLIT_MAX_IN_FLIGHT = 64;

struct KX_IO_STATISTICS {
    uint32_t Requests;
    uint64_t Sectors;
    uint32_t Reads;
    uint32_t Writes;
    uint64_t ReadSectors;
    uint64_t WriteSectors;
    uint32_t LargestRead;
    uint32_t LargestWrite;
    uint32_t MostReadsInFlight;  // of the current second
    uint32_t MostWritesInFlight; // of the current second
    uint32_t Unmaps;
    uint32_t UnmapsInFlight;
    uint32_t MostUnmapsInFlight;
    uint32_t WritesSinceScan;
    uint32_t IdleCounter;
    uint32_t SequentialWrite; // 1 when the last write continued the previous one
};

extern KX_IO_STATISTICS KX_IoStats;
// The hold queue of requests that came before start-up or during a restart (pTrackNext).
extern KX_IOC* KX_HoldQueueHead;
extern KX_IOC* KX_HoldQueueTail;
// The block that runs a RESTART's rescan, kept from the cache set-up; null while one runs.
extern KX_IOC* KX_RestartIoc;

void KX_QueueRestartIo(KX_IOC* ioc);
void KX_FlushInitQueue(void);
void KX_QueueStopRequest(KX_IOC* ioc);
void KX_StopGetLock(KX_IOC* ioc);
void KX_StopRun(KX_IOC* ioc);
void KX_StopDone(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Splitting, throttle

// Parents waiting for a split child (linked through pSplitNext).
extern KX_IOC* KX_SplitWaitHead;
extern KX_IOC* KX_SplitWaitTail;
void KX_SplitIo(KX_IOC* ioc);
void KX_DoThrottle(KX_IOC* ioc);
// The throttle's own long-lived block, started by the cache set-up.
extern KX_IOC* KX_ThrottleIoc;
// After a RESTART: the periodic blocks a STOP ended with 60 run again (the housekeeping
// timer, the throttle and the touched-map task).
void KX_RestartPeriodicBlocks(void);

// ---------------------------------------------------------------------------------------
// Housekeeping timer

// The housekeeping timer's long-lived block (KX_DoDataRates), started by the cache set-up.
extern KX_IOC* KX_DataRatesIoc;
// 1: the cache is bypassed for reads (writes); set once a second from the last second's
// pattern and read by the cache policy (defined with the cache's set-up, which starts them).
extern uint32_t KX_ReadBypass;
extern uint32_t KX_WriteBypass;
// Most reads in flight times the largest read of the last second that had reads (the
// read-load product of the mirror read-copy choice).
extern uint32_t KX_ReadLoadProduct;
// Seconds the housekeeping timer has counted; events of the reduced data memory posted.
extern uint32_t KX_HousekeepingSeconds;
extern uint32_t KX_DataMemoryReducedEvents;

// ---------------------------------------------------------------------------------------
// Generic machines

struct KX_GENERIC_IO_STATISTICS {
    uint32_t RequestsInFlight;
    uint32_t MostRequestsInFlight;
    uint32_t HostRequestsInFlight;
    uint32_t MostHostRequestsInFlight;
    uint32_t ReadsInFlight;
    uint32_t WritesInFlight;
    uint32_t NonReadsStarted;
    uint32_t LargestLatency;
    uint16_t LastRoute;
    uint16_t LastDevice;
    uint32_t FullStripeWrites;
    uint32_t ReadChildrenStarted;
    uint32_t BitmapUpdates;
    uint32_t BufferedCopies;
    uint32_t MostBufferedCopies;
    uint32_t UnloggedWrites;     // redundant writes that found no free write-hole log entry
    uint32_t MisalignedRequests; // requests whose data did not start on 8 bytes
};

extern KX_GENERIC_IO_STATISTICS KX_GenericStats;
// Generic start queue (pStartNext): only its head generates pieces.
extern KX_IOC* KX_GenericStartHead;
extern KX_IOC* KX_GenericStartTail;
// In-flight parent list (pInFlightPrev, pInFlightNext).
extern KX_IOC* KX_InFlightParentHead;
extern KX_IOC* KX_InFlightParentTail;
// Mirror read choice: the last LBA sent to each (span row, copy), sized for every span row
// and copy a device can have.
constexpr uint32_t KX_MIRROR_LAST_LBA_ENTRIES = KX_MAX_SPANS * KX_MAX_MEMBERS;
extern uint32_t KX_MirrorLastLba[KX_MIRROR_LAST_LBA_ENTRIES];
extern uint32_t KX_MirrorNextMember;
// Writes started on each logical device (by handle) through the generic paths: a background
// repair that read the members itself tells by it whether a write may have passed it.
extern uint32_t KX_DeviceWriteStarts[KX_LOGICAL_DEVICE_SLOTS];
// A write of the serialised path over [lba, lba + count) of the device is in flight.
bool KX_WriteInFlightOver(uint32_t handle, uint64_t lba, uint64_t count);
// 1 until a host shutdown is seen: completions then flush the dirty data at once.
extern uint32_t KX_DeferredFlushSwitch;
// Sectors of sequential writes since the sequential burst hold was last set.
extern uint32_t KX_SeqWriteSectors;

void KX_GenericIoStart(KX_IOC* request);
// A request's last steps, once its callback and flags are its caller's again: off the active
// list, its counts ended, its latency kept, its device's exit route, and the flusher's kick.
void KX_GenericIoEndRequest(KX_IOC* request);
// The short path of a read that valid lines of its array serve whole (see kx_io_generic_hit);
// false when the request must take the generic machine.
bool KX_GenericIoReadHit(KX_IOC* request);
void KX_GenericIoReadHitDone(KX_IOC* request);
// The alignment guard of the cache policy: a request whose data starts at an address that is not
// a multiple of 8 cannot reach the drives from its own buffers, so it alone takes the cached path
// (its data is copied through the core's buffers); answers the policy the request gets. The
// decision stays with the request: the core's I/O path mode is left as it is, so one such
// request never turns splitting and the adaptive policy off for every other one.
uint32_t KX_GuardDataAlignment(const KX_IOC* ioc, uint32_t policy);
// The request's data does not start on 8 bytes.
inline bool KX_DataMisaligned(const KX_IOC* ioc)
{
    const KX_SG_CHUNK* chunk = ioc->pCurrentChunk;
    if (chunk == nullptr || ioc->ChunkIndex >= KX_ChunkEntries(chunk)) {
        return false;
    }
    const uint64_t start = chunk->Entry[ioc->ChunkIndex].Address + ioc->ChunkOffset;
    return (start & 7) != 0;
}
// Readies the request's reserved IOC as the parent of its one transfer: success, one child
// expected, and the request's device, route, flags, extent, data cursor and timeout.
void KX_StartParentFromRequest(KX_IOC* parent, KX_IOC* request);
// Internal requests (Flags3) skip stream detection, the bitmap and the write-hole log.
constexpr uint32_t KX_IOC_FLAG3_INTERNAL_REQUEST = 0x1D8A00;
// A write marks the bitmap over the whole stretches of this many sectors that it touches.
constexpr uint64_t KX_WRITE_INTENT_SECTORS = 0x200000;
// The stretch [*first, *first + *sectors) whose bitmap bits a write of [lba, lba + count)
// sets; both paths mark by it.
void KX_WriteIntentRange(uint64_t lba, uint32_t count, uint64_t* first, uint64_t* sectors);
void KX_GenericIoSplitResume(KX_IOC* ioc);
void KX_GenericIoSetLogicalBitmapDone(KX_IOC* parent);
void KX_GenericIoGetLockDoneRead(KX_IOC* record);
void KX_StartQueueNext(void);
void KX_RemoveInFlightParent(KX_IOC* parent);
// 16 KB pieces of a count of sectors (512 or 4096 bytes by the 4K flag).
uint32_t KX_PiecesOf(uint32_t sectors, uint32_t flags);
// log2 of the sectors of a 16 KB piece (32, or 4 of 4096 bytes): the per-request paths shift
// by it rather than divide.
inline uint32_t KX_PieceShift(uint32_t flags)
{
    return (flags & KX_IOC_FLAG_4K) != 0 ? 2 : 5;
}
// Advances a cursor by a number of bytes through the chunk chain.
void KX_AdvanceCursor(KX_SG_CHUNK** chunk, uint32_t* index, uint32_t* offset, uint64_t bytes);
uint32_t KX_SectorBytes(uint32_t flags);
// The tag lock of a piece ends: placed as the completion decides, or handed on.
void KX_ReleasePieceTag(KX_IOC* record, uint32_t dropTag);
// A failed mirror read tries the other copies; true when the child went on.
bool KX_MirrorRetryRead(KX_IOC* child, KX_IOC_CALLBACK stage);
// Maps a piece again (to another copy, or back to a bad one) for `stage`: a buffered stage's
// piece covers whole sub-blocks from the sub-block of its working LBA, which stays the
// request's first sector. MapIo's answer.
uint32_t KX_MapPieceAgain(KX_IOC* ioc, KX_IOC_CALLBACK stage);
// A CRITICAL mirror whose failing span has at most one usable copy: nothing can be repaired
// from it, and the child keeps its failure.
bool KX_MirrorSpanUnrepairable(KX_IOC* child);
// Reads a piece's children: true when any succeeded; the failure kept is the last medium
// error, or else the first failure.
bool KX_PieceChildrenOutcome(const KX_IOC* record, uint32_t* failure);
// After every copy of a mirror write has ended: a copy that refused it with a medium error while
// another copy took it is failed (reported from the NVMe paths). True when one was.
bool KX_FailCopiesThatMissedWrite(KX_IOC* const* copies, uint32_t count, bool nvme);
// Readies a member child of a piece: the parent's request, flags and extent, the piece's size,
// success, and no bad-block state.
void KX_StartPieceChild(KX_IOC* child, const KX_IOC* parent, KX_CORE_LOGICAL_DEVICE* device,
                        uint32_t policy, uint32_t size);
// Maps a piece child onto a member; false (and the child marked absent) when it cannot be.
bool KX_MapPieceChild(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, uint32_t member);
// Frees a record's member children from the last to the first, the record last.
void KX_FreeIocFamily(KX_IOC* record);

// NVMe fast path (any processor, no interrupt lock).
KX_CORE_LOGICAL_DEVICE* KX_GetIoTargetDeviceNVMe(KX_IOC* ioc);
KX_CORE_LOGICAL_DEVICE* KX_GetTransformTargetNVMe(KX_IOC* ioc, uint32_t handle);
void KX_SplitIoNVMe(KX_IOC* ioc);
void KX_GenericIoStartNVMe(KX_IOC* request);
void KX_GenericIoGetLockDoneReadNVMe(KX_IOC* record);
void KX_GenericIoGetLockDoneWriteNVMe(KX_IOC* record);
void KX_GenericIoParentDoneNVMe(KX_IOC* parent);
void KX_DoBusIoDoCallbackNVMe(KX_IOC* ioc);
void KX_GenericIoAttemptBBRFinishWriteNVMe(KX_IOC* child);
void KX_ResetNVMeFastPath(void);
// Reports that found no NVMe IOC at all.
extern uint32_t KX_NVMeMemberReportsLost;
// Split stack of the fast path: the first KX_NVMeSplitCount entries of KX_NVMeReserveIocs.
extern uint32_t KX_NVMeSplitCount;
// Each processor's rotation of the mirror reads of each device (by handle).
extern uint32_t KX_NVMeMirrorReadCounter[KX_PROCESSOR_SLOTS][256];
// Host requests of the device in flight on the NVMe fast path (a drain waits for them too).
uint32_t KX_NVMeFastIosInFlight(uint32_t handle);
// Keeps the array's new fast-path requests on the serialised path, as a request handed over
// does, while the caller's own write through the serialised path is out; false (and nothing
// held) when fast-path requests are in flight. Released with KX_NVMeReleaseFastPath.
bool KX_NVMeHoldFastPath(uint32_t handle);
void KX_NVMeReleaseFastPath(uint32_t handle);
// What a fast-path write leaves behind it (kx_io_nvme_marks.cpp), as the serialised path's
// writes record it: a redundant array's write marks the bitmap and waits until the mark is on
// disk, one of a degraded array holds a write-hole log entry. KX_NVMeMarkWrite answers true
// when the PARENT goes on at once; otherwise it takes its child IOCs later, once its mark is
// on disk or its entry taken. KX_NVMeUnlogWrite answers true when the PARENT holds no entry;
// otherwise its callback runs again once the entry is given back.
bool KX_NVMeMarkWrite(KX_IOC* parent);
bool KX_NVMeUnlogWrite(KX_IOC* parent);
// The device's marks flag (a spin flag): the fast path sets bitmap bits only under it, and the
// copy of the bitmap into a write takes it too.
void KX_NVMeLockMarks(const KX_CORE_LOGICAL_DEVICE* device);
void KX_NVMeUnlockMarks(const KX_CORE_LOGICAL_DEVICE* device);
void KX_ResetNVMeMarks(void);
// Hand-overs between the two contexts: to the serialised one (the ready-queue DPC runs the
// IOC's callback under the interrupt lock), and back to the fast path (the fast-callback DPC).
void KX_NVMeHandToSerialised(KX_IOC* ioc);
void KX_NVMeHandToFastPath(KX_IOC* ioc);

// A drain and the fast path. The fast path's requests are on no active list, and a split one
// ends through several pieces, so a drain counts them as one: the last of them to end counts
// that one down. New requests stay off the fast path while the device is drained or has a
// task, so once its requests in flight have ended none come back during the drain.
//
// Each count leaves a mark for the last end to take: the drain's kind in the low bits, above
// them a generation of its own. A drain can time out while a last end that took its mark has
// not yet counted down, and the next drain can count meanwhile: the end counts down only while
// its mark is still the counting one, under the device's drain flag, which the time-out and
// the next count take too.
constexpr uint32_t KX_NVME_DRAIN_DEVICE = 1; // StartedIo, of the drain of the whole device
constexpr uint32_t KX_NVME_DRAIN_REGION = 2; // RegionStartedIo, of a regional drain
constexpr uint32_t KX_NVME_DRAIN_KIND_MASK = 3;
// Under the interrupt lock, once the drain's routes and its drain block are in place: when the
// fast path has requests in flight, adds one to *counter and leaves it to the fast path's
// last end (KX_NVMeFastPathEnded) to count down. True when the one was added and is still
// owed.
bool KX_NVMeCountFastPath(uint32_t handle, uint32_t kind, uint32_t* counter);
// True while a drain waits for the device's fast-path requests: they are among what it
// counted, and holding them would leave it waiting for itself.
bool KX_NVMeFastPathCounted(uint32_t handle);
// The device's drain flag (a spin flag, never held across a callback; taken under the
// interrupt lock or under none).
void KX_NVMeLockFastDrain(uint32_t handle);
void KX_NVMeUnlockFastDrain(uint32_t handle);
// Under the drain flag: a drain that ended another way (its time-out) no longer waits for the
// fast path, and an end that took its mark counts nothing.
void KX_NVMeForgetFastPath(uint32_t handle);
// Under the drain flag: true when `mark` is the counting drain's; the one it stands for is
// then the caller's to count down, and no other end's.
bool KX_NVMeClaimFastDrainMark(uint32_t handle, uint32_t mark);
// The drains' side (kx_task_hold.cpp): the fast path that the drain of `mark` counted has
// emptied.
void KX_NVMeFastPathEnded(uint32_t handle, uint32_t mark);

// Completions and the buffered path.
// The last holder of a piece's tag places the line: dirty lines wait for the flusher, clean
// ones stay cached unless tags or buffers are awaited (or dropAlways); a tag held by others too,
// or awaited, is handed on.
void KX_PlaceLine(KX_IOC* record, bool dropAlways);
void KX_GenericIoBufferedReadGetBuffersDone(KX_IOC* record);
void KX_GenericIoFinishIoBufferedRead(KX_IOC* record);
void KX_GenericIoStartBufferedWrite(KX_IOC* record);
void KX_GenericIoBufferedWriteDone(KX_IOC* record);
void KX_GenericIoUnbufferedPieceDone(KX_IOC* record);
void KX_GenericIoCopyBufferedWrite(KX_IOC* record);
void KX_GenericIoTaskWriteMerged(KX_IOC* record);
void KX_GenericIoWriteDataBuffered(KX_IOC* record);
void KX_GenericIoFinishIoBufferedWrite(KX_IOC* child);
void KX_GenericIoFinishIoCachedWrite(KX_IOC* record);

// Copy pair.
void KX_PartnerIoGetIoc(KX_IOC* request);
void KX_PartnerIoStart(KX_IOC* request);
void KX_PartnerIoDone(KX_IOC* side);
void KX_PartnerIoRelease(KX_IOC* side);

// ---------------------------------------------------------------------------------------
// Bad-block remapping

struct KX_BBR_SAVE_RECORD {
    uint64_t StartLba;
    uint32_t SectorCount;
    uint32_t EntryIndex;
    uint32_t ByteOffset;
    uint32_t ChildCount;
    uint32_t Unrecoverable;
    uint32_t ReturnBuffers;
    KX_IOC_CALLBACK StripeReturnCallback;
    KX_SG_CHUNK* pChunk; // the child's chunk at the start
    uint32_t SectorLoop; // NVMe stripe repair: hand-off between a sector's issuer and its end
    uint32_t Sector;     // NVMe stripe repair: the sector being repaired (child 0's record)
    uint64_t WorkLba;    // the child's working LBA, given back when the loop ends
};

void KX_GenericIoAttemptBBRFinishWrite(KX_IOC* child);
void KX_BbrStart(KX_IOC* child);
void KX_BbrCompanionsReady(KX_IOC* companion);
void KX_BbrReadMembers(KX_IOC* child);
void KX_BbrMembersReadDone(KX_IOC* member);
void KX_BbrCopyDone(KX_IOC* member);
void KX_BbrSectorDone(KX_IOC* member);

// ---------------------------------------------------------------------------------------
// Active-IOC list, pass-through and UNMAP

extern uint32_t KX_ActiveIocCount;

void KX_StartPhysicalIoAfterThrottle(KX_IOC* ioc);
void KX_StartSplitPhysicalIo(KX_IOC* request);
void KX_SplitPhysicalIo(KX_IOC* parent);
void KX_StartPhysicalChildRead(KX_IOC* child);
void KX_PhysicalChildReadDone(KX_IOC* child);
void KX_StartPhysicalChildWrite(KX_IOC* child);
void KX_PhysicalChildDoBusIo(KX_IOC* child);
void KX_PhysicalChildIoDone(KX_IOC* child);
void KX_PhysicalIoDone(KX_IOC* parent);
void KX_StartDeviceCommandIo(KX_IOC* request);
void KX_DeviceCommandIoDone(KX_IOC* child);
void KX_MergeDirtyTagDone(KX_IOC* ioc);

void KX_PassThroughUNMAPIoInternalIOC(KX_IOC* request);
void KX_PassThroughUNMAPIoTransferDone(KX_IOC* internal);
