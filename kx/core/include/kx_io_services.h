// Services of the I/O engine: its entry, the generic machines and their stages that other
// machines return to, the data cache and its locks, flushing, the NVMe pools and stripe
// lock, housekeeping, and the RAID5 machines and parity engines with their entry stages.
#pragma once

#include <cstdint>

#include "kx_config_services.h"
#include "kx_device_id.h"
#include "kx_ioc.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_CACHE_TAG;

// ---------------------------------------------------------------------------------------
// Entry and generic paths

// The core's I/O entry (KX_OS_SERVICES.PerformIo), under the global adapter's interrupt lock.
void KX_PerformIo(KX_IOC* ioc);
// Entry of the NVMe fast path, called without the interrupt lock.
void KX_PerformIoNVMe(KX_IOC* ioc);
// Start routes of logical devices.
void KX_StartGenericIo(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                       uint64_t startLba);
void KX_StartGenericIoNVMe(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                           uint64_t startLba);
// Stages of the generic machines.
void KX_GenericIoGenChild(KX_IOC* parent);
void KX_GenericIoGenChildNVMe(KX_IOC* parent);
void KX_GenericIoStartReadChildNVMe(KX_IOC* record);
void KX_GenericIoGetLockDoneWrite(KX_IOC* record);
void KX_GenericIoFinishIoUnbuffered(KX_IOC* child);
void KX_GenericIoTransferBufferedReadData(KX_IOC* record);
void KX_GenericIoMergeDirtyData(KX_IOC* record);
void KX_GenericIoFinishIoUnbufferedNVMe(KX_IOC* child);
void KX_GenericIoTransferBufferedReadDataNVMe(KX_IOC* record);
void KX_GenericIoAttemptBBRFinishRead(KX_IOC* child);
void KX_GenericIoAttemptBBRFinishReadNVMe(KX_IOC* child);
void KX_GenericIoAttemptBBR(KX_IOC* child);
void KX_GenericIoAttemptBBRNVMe(KX_IOC* child);
void KX_GenericIoParentDone(KX_IOC* parent);

// Mappers (the MapIo slot): write the member's device number, route and LBA into the block;
// 0 usable, 1 member absent or unusable.
uint32_t KX_MapStripeParity(KX_IOC* ioc);
uint32_t KX_ProtectZoneRouter(KX_IOC* ioc);
KX_CORE_LOGICAL_DEVICE* KX_GetRoutedDevice(KX_IOC* ioc);
// Widens Lba and SectorCount to whole stripe rows.
void KX_AlignToStripe(KX_IOC* ioc);
// Data sectors of one span's stripe row (the RAID5 machines call it KX_ElementCountForIo).
uint32_t KX_SpanRowDataSectors(KX_IOC* ioc);
// Sets UnitSequence and KX_IOC_FLAG_LAST_UNIT before a host copy.
void KX_SetStripeSpan(KX_IOC* ioc);
// Active-IOC list: kind is a KX_IOC_RELATION_ value; removal sets UNKNOWN.
void KX_AddActiveIoc(KX_IOC* ioc, uint32_t kind);
void KX_RemoveActiveIoc(KX_IOC* ioc);
// Host requests in flight on the key's device that overlap the range.
uint32_t KX_CountOverlappingIos(const KX_DEVICE_HANDLE* key, uint64_t firstLba, uint32_t sectors);
void KX_DoBusIoNVMe(KX_IOC* ioc);
void KX_BusIoDoneNVMeQueued(KX_IOC* ioc);

// Host requests in progress, from their entry into the core to their final completion, on
// the serialised and the NVMe fast paths; a shutdown stop waits until it is 0. Kept in
// interlocked per-processor counts (the fast path counts on several processors at once) and
// summed here.
uint32_t KX_HostRequestsInCore(void);
// Counts a host request in once, however often it re-enters the core (the start-up hold
// queue, the fast path's hand-over); its completion counts it out.
void KX_CountHostRequestIn(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Cache tags and locks

// The hash of cache tags by device and 64 KB window of LBAs: as many buckets as lines (a power
// of two, from 1,024 to the table's 16,384), chosen when the tags are carved.
constexpr uint32_t KX_CACHE_TAG_HASH_BUCKETS = 16384;
constexpr uint32_t KX_CACHE_TAG_HASH_MIN_BUCKETS = 1024;
extern KX_CACHE_TAG* KX_CacheTagHash[KX_CACHE_TAG_HASH_BUCKETS];
extern uint32_t KX_CacheTagHashBuckets;
// Lines of one device fall in one bucket per 64 KB window (a line of 512-byte sectors fills
// one; lines of 4 KB sectors share one by eight), so that a lookup by any LBA of a line finds
// it; the window and the device are mixed so that neighbouring windows and devices spread.
inline uint32_t KX_CacheTagBucket(uint16_t handle, uint64_t lba)
{
    const uint64_t key = (lba >> 7) ^ (static_cast<uint64_t>(handle) << 48);
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40) &
           (KX_CacheTagHashBuckets - 1);
}
void KX_SizeCacheTagHash(uint32_t lines);
// Stack of free tags with its count.
extern KX_CACHE_TAG** KX_FreeTagStack;
extern uint32_t KX_FreeCacheTagCount;
// All 32 bits set: the mask of a wholly valid or wholly dirty 16 KB piece.
extern uint32_t KX_SubBlockFullMask;
extern uint32_t KX_LruEntriesLimit;

KX_CACHE_TAG* KX_FindTag(KX_IOC* ioc);
// The tag of the key's line holding the sector lba (4K flag in flags), or null.
KX_CACHE_TAG* KX_FindLineTag(KX_DEVICE_HANDLE key, uint64_t lba, uint32_t flags);
// Takes the tag of the IOC's key and line as a lock; the IOC's callback runs through the
// ready queue once it holds it.
void KX_LockCacheTag(KX_IOC* ioc);
// KX_LockCacheTag, but a write to a line an UNMAP holds (while it trims a mirror's copies one
// after another) waits until the hold ends.
void KX_LockCacheTagPastUnmap(KX_IOC* ioc);
// The line lies in a range whose mirror copies an UNMAP is trimming now: it is not flushed.
bool KX_UnmapTrimmingLine(const KX_CACHE_TAG* tag);
// An UNMAP holds part of [start, start + sectors) of the device (of the device a Copy task
// copies, anywhere): the task's region waits to start until the hold ends, while an UNMAP
// waits for a region already in progress.
bool KX_UnmapHoldsTaskRegion(uint32_t handle, uint64_t start, uint64_t sectors);
// An UNMAP holds the line of the first or the last of the sectors (a piece lies in one line):
// a repair of a medium error does not write the copies there.
bool KX_UnmapHoldsSectors(KX_DEVICE_HANDLE key, uint64_t lba, uint32_t sectors);
void KX_UnlockCacheTag(KX_IOC* ioc);
// An unlocked tag that serves a read whole is taken at once: sampled and counted as a read hit
// of KX_LockCacheTag, off its list, held by the IOC. The caller runs on; nothing is scheduled.
void KX_LockCacheTagForHit(KX_IOC* ioc, KX_CACHE_TAG* tag);
// The same hit's bookkeeping for a copy that ends before anything else runs: no lock, the line
// moved to the head of the clean list at once. False, with nothing done, where the locked path
// must run (the line is not clean, or someone waits for a tag, buffers or room).
bool KX_TouchCleanLineForHit(KX_CACHE_TAG* tag);
void KX_FreeTag(KX_CACHE_TAG* tag);
void KX_AddTagToCleanLru(KX_CACHE_TAG* tag);
void KX_AddTagToDirtyLru(KX_CACHE_TAG* tag);
void KX_MoveTagToGhostLru(KX_CACHE_TAG* tag);
void KX_RemoveTagFromLru(KX_CACHE_TAG* tag);
void KX_TagSetBuffers(KX_IOC* ioc);
void KX_TagSetBuffersValid(KX_IOC* ioc);
void KX_TagSetBuffersValid2(KX_IOC* ioc);
// The commit point of cached write data.
void KX_TagSetBuffersDirty(KX_IOC* ioc);
void KX_TagClearDirty(KX_CACHE_TAG* tag);
// Sectors [firstSector, + count) of the line lose their valid and dirty bits.
void KX_TagClearRange(KX_CACHE_TAG* tag, uint64_t firstSector, uint32_t count);
uint32_t KX_TagRangeValid(KX_IOC* ioc);
uint32_t KX_TagSectorsValid(KX_CACHE_TAG* tag, uint64_t firstSector, uint32_t count);
void KX_MergeDirtyTag(KX_IOC* ioc);
// Puts the tag at the head of its hash bucket.
void KX_HashInsert(KX_CACHE_TAG* tag);
// Takes the tag off its hash bucket (before KX_FreeTag).
void KX_UnhashTag(KX_CACHE_TAG* tag);
// Fills the IOC's logical device, members per row, children per piece and cache policy; the
// device's State, or KX_LD_STATE_OFFLINE when it is missing or offline.
uint32_t KX_SetIocCachePolicy(KX_IOC* ioc);
// The device's write-back and read-ahead bits as its requests take them: none on an NVMe array.
uint32_t KX_DeviceCachePolicy(const KX_CORE_LOGICAL_DEVICE* device);

// ---------------------------------------------------------------------------------------
// Cache flushing

extern uint32_t KX_ActiveBuffersLimitLower;
extern uint32_t KX_ActiveBuffersLimitUpper;
extern uint32_t KX_BatteryIsOk;
extern uint32_t KX_ActiveFlushesLimit;
// Most RAID5 flushes under way, and how many run.
extern uint32_t KX_Raid5FlushLimit;
extern uint32_t KX_Raid5FlushCount;
// Raised by each cached full-stripe flush; the flusher ends its pass on a token.
extern uint32_t KX_FullStripeFlushTokens;
// Flushes between their parity commit and their end (full-stripe and reconstruct writes),
// also called KX_WriteHoleWindow; the bus completion's write-hole injection point reads it.
extern uint32_t KX_WriteHoleWindowCount;

uint32_t KX_CacheFlushNeeded(void);
void KX_StartFlushData(void);
void KX_FlushDirtyTags(void);
void KX_FlushCacheTag(KX_IOC* request);
void KX_CacheFlushLogicalDevice(KX_IOC* ioc);
void KX_CacheFlushNextRegionStart(KX_IOC* ioc);
void KX_CacheFlushRegionDone(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// NVMe pools and stripe lock

// Entries on the lock-free lists of free NVMe core IOCs, 16 KB buffers and large lists. Names
// of words that each fill a cache line of their own (see kx_io_nvme_pools.cpp).
extern uint32_t& KX_NvmeFreeIocCount;
extern uint32_t& KX_NvmeFreeBufferCount;
extern uint32_t& KX_NvmeFreeLargeR5Count;
// Requesters waiting for a set of NVMe IOCs, and for one.
extern uint32_t& KX_NvmeIocSetWaiterCount;
extern uint32_t& KX_NvmePoolWaiterCount;
// Memory id of the data memory area; its buffers carry it in their chunks.
extern uint16_t KX_DataMemoryId;

// Pops n (1..16) NVMe core IOCs, all or none; 1 when given.
uint32_t KX_InterlockedNVMeCoreIocPop(KX_IOC* requester, KX_IOC** destination, uint32_t n);
void KX_InterlockedNVMeCoreIocPush(KX_IOC* ioc);
void KX_GetNVMeCoreIocs(KX_IOC* requester, KX_IOC** destination, uint32_t n);
// One NVMe core IOC into the slot; the requester's callback runs when it is there.
void KX_GetNVMeCoreIoc(KX_IOC* requester, KX_IOC** slot);
void KX_FreeNVMeCoreIoc(KX_IOC* ioc);
// One IOC for a member-error report, also from below the reserve; null when the list is empty.
KX_IOC* KX_PopNVMeCarrierIoc(void);
// Gives an NVMe core IOC back (null: only serve the waiters).
void KX_FreeNVMeCoreIocAny(KX_IOC* ioc);
// Per-processor caches and counts have this many slots; a processor number picks slot
// number % slots. A slot shared by two processors stays correct, only slower.
constexpr uint32_t KX_PROCESSOR_SLOTS = 64;
inline uint32_t KX_ProcessorSlot(uint32_t processor)
{
    return processor % KX_PROCESSOR_SLOTS;
}
// Free NVMe core IOCs sit on the list or in the processors' caches in front of it. The flush
// moves every cached IOC onto the list (and serves the waiters), for whoever needs the list
// whole; it returns the number moved. KX_NVMeFreeIocs counts both places, unsynchronised.
uint32_t KX_FlushNVMeIocCaches(void);
uint32_t KX_NVMeFreeIocs(void);
// Frees the record's children from the last to the first, then the record when it is one of
// them.
void KX_FreeNVMeIocFamily(KX_IOC* record);
// The NVMe buffer region: buffer i is base + i x 16 KB, its list link links[i].
struct KX_NVME_LIST_ENTRY;
void KX_NVMeSetBufferRegion(uint64_t base, KX_NVME_LIST_ENTRY* links, uint32_t count);
// The buffer-wait DPC's work: serves the NVMe buffer waiters in order.
void KX_ServeNVMeBufferWaiters(void);
void KX_ResetNVMePools(void);
// Pops one 16 KB NVMe buffer into *address (0 when none) and returns it.
uint64_t KX_InterlockedNVMeBufferPop(uint64_t* address);
void KX_InterlockedNVMeBufferPush(uint64_t address);
void KX_GetNVMeBuffers(KX_IOC* requester, KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep,
                       KX_IOC_CALLBACK continuation);
void KX_InterlockedNVMeLargeR5BufferPush(KX_LARGE_SG_LIST* list);
// 1 granted, 0 queued behind a conflicting IOC.
uint32_t KX_NVMeGetStripeLock(KX_IOC* record);
// Leaves the bucket; returns the waiter that may now run, or null.
KX_IOC* KX_NVMeReleaseStripeLock(KX_IOC* record);
void KX_NVMeRunStripeLockWaiter(KX_IOC* waiter, uint32_t callerFlags2);
// Hands a member failure seen on the fast path to the NVMe array callback DPC.
void KX_ReportMemberErrorNVMe(const KX_IOC* child);
// Reports that waited for a carrier go out while NVMe IOCs can be had (run on every IOC given
// back to the NVMe pool).
void KX_SendPendingMemberReports(void);
uint32_t KX_PendingMemberReports(void);
// The stripe lock table of an NVMe array (made when its NVMe route is installed).
uint32_t KX_NVMeAllocStripeLocks(KX_CORE_LOGICAL_DEVICE* device);
// Hand-over lists of the fast path, drained by the ready-queue and fast-callback DPCs: the
// first IOC of each (null when empty).
KX_IOC* KX_TakeReadyHandOver(void);
KX_IOC* KX_TakeFastHandOver(void);

// ---------------------------------------------------------------------------------------
// Housekeeping and restart

void KX_DoDataRates(KX_IOC* ioc);
// Completion of the work blocks the housekeeping timer starts: frees the block.
void KX_FlushAllBitmapsDone(KX_IOC* ioc);
void KX_RestartCompleted(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// RAID5 machines and parity engines

// List engines placed in KX_OS_SERVICES (MemMoveList, CompareList, XorList): they read the
// IOC's KX_XOR_REQUEST, set Status and call the IOC's callback exactly once.
void KX_OsXorList(KX_IOC* ioc);
void KX_OsMemMoveList(KX_IOC* ioc);
void KX_OsCompareList(KX_IOC* ioc);
// NVMe twin of the XOR engine, synchronous, with the IOC's own accumulator.
void KX_OsXorListNVMe(KX_IOC* ioc);

// A position in a scatter-gather chain.
struct KX_SG_POSITION {
    KX_SG_CHUNK* pChunk;
    uint32_t Index;  // entry; an index past a chunk's entries goes on into the chunks after it
    uint32_t Offset; // byte in that entry
};

// Count ranges of Bytes each, copied from their sources into their destinations in one pass
// that also writes the XOR of them all into the parity range: a full stripe's host copies and
// its parity at once, on the processor engines above.
struct KX_COPY_XOR_JOB {
    KX_SG_POSITION Parity;
    KX_SG_POSITION Source[KX_IOC_MAX_SOURCE_LISTS];
    KX_SG_POSITION Destination[KX_IOC_MAX_SOURCE_LISTS];
    uint32_t Count; // 1 to KX_IOC_MAX_SOURCE_LISTS
    uint64_t Bytes;
};
// Synchronous. Every chain is measured first: one that ends early (or a count out of range)
// fails the job whole with KX_STATUS_BUFFER_TOO_SMALL before any byte moves. Returns the status.
uint32_t KX_CopyXorLists(const KX_COPY_XOR_JOB* job);

// Cached RAID5 flush of the stripe of one dirty data tag held by the flush requester.
void KX_FlushDirtyDataRAID5(KX_IOC* request);
void KX_CachedStripeWriteDoneXor(KX_IOC* request);
void KX_CachedStripeWriteWritesDone(KX_IOC* child);
void KX_CachedStripeWriteEnd(KX_IOC* request);
// Rebuild of an unreadable data unit from the other members and the parity.
void KX_StartReadRebuild(KX_IOC* child);
void KX_StartReadRebuildNVMe(KX_IOC* child);
void KX_StartStripeBBR(KX_IOC* stripe);
// Called by a write-back write of a parity array with its data line just locked, before it
// copies anything. The write takes no parity lock, so a stripe whose parity line still holds
// a crash's write-hole trace must be repaired first: the repair writes that cached parity as
// it is wherever a member is missing, and the parity knows nothing of this write. Then the
// write lets go of its line, has the stripe flushed and asks for the line again; true when
// that happened.
bool KX_R5WriteBackHoldForWriteHole(KX_IOC* record);
// Called by the same write, its line locked, when `count` sub-blocks of its chunk still need
// buffers. Its data becomes dirty and only a flush can free it, so the write takes buffers
// only while the pool keeps its flush reserve beside them; otherwise it lets go of its line
// (a flush of the stripe may need it), waits for the buffers without it and asks for the line
// again. `first` and `count` are the line's sub-blocks the write covers. True when it waits.
bool KX_R5WriteBackWaitForBuffers(KX_IOC* record, uint32_t first, uint32_t count);

// Pre-read of a stripe's first unit beside a read; returns at once.
void KX_StartStripePreRead(KX_IOC* record);
void KX_StartStripePreReadNVMe(KX_IOC* record);
// Starts of the stripe read and partial-stripe write, and their stages once the IOCs are
// held; KX_StripeReadDoneGetParityLock is shared with the full-stripe write and the
// read-modify-write.
void KX_StartStripeRead(KX_IOC* record);
void KX_StartUncachedNonStripeWrite(KX_IOC* record);
void KX_StripeReadDoneGetIocs(KX_IOC* record);
void KX_UncachedStripeWriteDoneGetIocs(KX_IOC* record);
void KX_UncachedRMWStripeDoneGetIocs(KX_IOC* record);
void KX_UncachedNonStripeWriteDoneGetIocs(KX_IOC* record);
void KX_StripeReadDoneGetParityLock(KX_IOC* child);
// NVMe RAID5 machines, run once the record holds its stripe lock.
void KX_StartUncachedStripeWriteNVMe(KX_IOC* record);
void KX_StartUncachedRMWStripeNVMe(KX_IOC* record);
void KX_StartUncachedNonStripeWriteNVMe(KX_IOC* record);
void KX_StartStripeReadNVMe(KX_IOC* record);
