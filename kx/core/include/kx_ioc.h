// The I/O control block and its scatter-gather chunks: the one record every piece of
// core work travels in, from a host read down to a member-disk child or a timer wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kx_device_id.h"
#include "kx_status.h"

struct KX_IOC;
struct KX_CACHE_TAG;
struct KX_CORE_LOGICAL_DEVICE;
struct KX_IO_LOG_ENTRY;
struct KX_READ_STREAM;
struct KX_BBR_SAVE_RECORD;

// A stage of a state machine: every completion and the scheduler call it with the block.
typedef void (*KX_IOC_CALLBACK)(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Scatter-gather chunks

constexpr uint32_t KX_SG_CHUNK_ENTRIES = 17;
constexpr uint32_t KX_LARGE_SG_LIST_CHUNKS = 8;
// A block with a large list behind its embedded chunk reaches 17 + 8 x 17 entries.
constexpr uint32_t KX_LARGE_SG_LIST_ENTRIES = KX_SG_CHUNK_ENTRIES * (1 + KX_LARGE_SG_LIST_CHUNKS);
// Bytes the pools carve per large list; the NVMe list pool indexes its region by it.
constexpr uint32_t KX_LARGE_SG_LIST_SIZE = 1856;
// Pool data buffers are 16 KB.
constexpr uint32_t KX_DATA_BUFFER_SIZE = 0x4000;

// KX_SG_CHUNK.Kind bits: how the entries' memory goes back.
constexpr uint8_t KX_SG_KIND_MALLOC = 0x1; // each entry from KX_MALLOC, released with KX_FREE
constexpr uint8_t KX_SG_KIND_POOL = 0x2;   // 16 KB buffers of the data-buffer pool

// Memory id of a chunk that is a miniport request block (its data is the host's).
constexpr uint16_t KX_MEMORY_ID_REQUEST_BLOCK = 101;

// Entries are packed to 12 bytes: a chunk is 232 bytes and eight of them make the
// 1856-byte large list the pools carve.
#pragma pack(push, 4)
struct KX_SG_ENTRY {
    uint64_t Address;
    uint32_t Length; // bytes
};
#pragma pack(pop)
static_assert(sizeof(KX_SG_ENTRY) == 12);

struct KX_SG_CHUNK {
    uint8_t EntryCount; // entries in use, 0..17
    uint8_t Kind;       // KX_SG_KIND_ bits
    uint16_t MemoryId;  // passed to the copy and zero services
    KX_SG_CHUNK* pNext; // next chunk; a walk goes on from entry EntryCount - 1 to pNext's entry 0
    KX_SG_ENTRY Entry[KX_SG_CHUNK_ENTRIES];
    uint8_t Reserved[12];
};
static_assert(offsetof(KX_SG_CHUNK, pNext) == 8);
static_assert(offsetof(KX_SG_CHUNK, Entry) == 16);
static_assert(sizeof(KX_SG_CHUNK) == 232);

// Every walk over a chain (runtime, list engines, hardware layer) takes entries 0 to
// EntryCount - 1 of a chunk (at most 17) and then goes on at entry 0 of pNext; a null pNext
// ends the chain. A chunk that is not full, such as the 8 buffers of a child followed by more,
// is then walked as it was filled. The entries past EntryCount are never read.
inline uint32_t KX_ChunkEntries(const KX_SG_CHUNK* chunk)
{
    return chunk->EntryCount < KX_SG_CHUNK_ENTRIES ? chunk->EntryCount : KX_SG_CHUNK_ENTRIES;
}

// The entry a walk's cursor (*pChunk, *pIndex, Offset) stands in, past the chunks it has used
// up; null where the chain ends first or the entry is empty or shorter than the offset.
template <typename Chunk>
inline const KX_SG_ENTRY* KX_CursorEntry(Chunk** pChunk, uint32_t* pIndex, uint32_t Offset)
{
    while (*pChunk != nullptr && *pIndex >= KX_ChunkEntries(*pChunk)) {
        *pChunk = (*pChunk)->pNext;
        *pIndex = 0;
    }
    if (*pChunk == nullptr) {
        return nullptr;
    }
    const KX_SG_ENTRY* entry = &(*pChunk)->Entry[*pIndex];
    if (entry->Length == 0 || entry->Address == 0 || Offset >= entry->Length) {
        return nullptr;
    }
    return entry;
}

// The memory at (index, offset) of a chain when the entry there holds all of bytes by itself;
// null otherwise, and the caller walks the chain instead. An index past its chunk's entries
// continues in the next chunk: that case is left to the walk too.
inline uint8_t* KX_SgFlatRun(const KX_SG_CHUNK* chunk, uint32_t index, uint32_t offset,
                             uint64_t bytes)
{
    if (chunk == nullptr || index >= KX_ChunkEntries(chunk)) {
        return nullptr;
    }
    const KX_SG_ENTRY* entry = &chunk->Entry[index];
    if (entry->Address == 0 || offset > entry->Length || entry->Length - offset < bytes) {
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry->Address)) + offset;
}

// Moves (chunk, index) to the next entry of the chain; false when the chain ends, with *chunk
// then null.
inline bool KX_ChunkNextEntry(KX_SG_CHUNK** chunk, uint32_t* index)
{
    *index += 1;
    while (*chunk != nullptr && *index >= KX_ChunkEntries(*chunk)) {
        *chunk = (*chunk)->pNext;
        *index = 0;
    }
    return *chunk != nullptr;
}

// Eight zeroed chunks chained behind a block's embedded chunk.
struct KX_LARGE_SG_LIST {
    KX_SG_CHUNK Chunk[KX_LARGE_SG_LIST_CHUNKS];
};
static_assert(sizeof(KX_LARGE_SG_LIST) == KX_LARGE_SG_LIST_SIZE);
// The NVMe list pool carves its region in 1856-byte steps; each list must stay 8-aligned.
static_assert(KX_LARGE_SG_LIST_SIZE % alignof(KX_LARGE_SG_LIST) == 0);

// ---------------------------------------------------------------------------------------
// Argument area of the list services (copy, compare, XOR)

// KX_XOR_REQUEST.Operation bits (XOR only).
constexpr uint32_t KX_XOR_OP_GENERATE =
    0x1;                                  // the first group of sources overwrites the destination
constexpr uint32_t KX_XOR_OP_CHECK = 0x2; // the destination must come out zero

// Most source lists one XOR or compare request names.
constexpr uint32_t KX_XOR_MAX_SOURCES = 16;

struct KX_XOR_REQUEST {
    KX_SG_CHUNK* pDestination; // destination chain (the first list for compare)
    uint32_t Index;            // entry index in the destination; XOR uses it in every source
    uint32_t Offset;           // byte offset in that entry; XOR and compare apply it to every list
    // Copy: the source chain (KX_SG_CHUNK*). XOR and compare: an array of Count chain
    // pointers (KX_SG_CHUNK**).
    void* pSources;
    uint32_t SourceIndex;  // copy only
    uint32_t SourceOffset; // copy only
    uint32_t Count;        // XOR and compare: number of source lists
    uint32_t Sectors;      // times 512, or 4096 with KX_IOC_FLAG_4K
    uint32_t Operation;    // KX_XOR_OP_ bits
};
static_assert(sizeof(KX_XOR_REQUEST) == 48);

// ---------------------------------------------------------------------------------------
// Constants of the block

constexpr uint32_t KX_IOC_GUARD_HEAD = 0x7c2f3478;
constexpr uint32_t KX_IOC_GUARD_TAIL = 0xce2d42fa;
constexpr uint32_t KX_IOC_SIGNATURE = 0x2773e694;

// Device number of the management unit and of core control requests.
constexpr uint16_t KX_IOC_DEVICE_MANAGEMENT = 0xFFFF;
// Sector count meaning "the whole device" (flush and drain requests).
constexpr uint32_t KX_IOC_WHOLE_DEVICE = 0xFFFFFFFF;
// Time-out a fresh block carries, and the one UNMAP uses (seconds).
constexpr uint32_t KX_IOC_DEFAULT_TIMEOUT = 120;
constexpr uint32_t KX_IOC_UNMAP_TIMEOUT = 10;

// Route word: bits 0-2 bus kind + 1, bits 3-15 the path on that bus.
constexpr uint16_t KX_ROUTE_KIND_MASK = 0x7;
constexpr uint32_t KX_ROUTE_PATH_SHIFT = 3;

// Flags
constexpr uint32_t KX_IOC_FLAG_READ = 0x1;
constexpr uint32_t KX_IOC_FLAG_WRITE = 0x2;
constexpr uint32_t KX_IOC_FLAG_LAST_UNIT = 0x20;   // covers the last 64 KB unit of its request
constexpr uint32_t KX_IOC_FLAG_REMAP_WRITE = 0x40; // bad-block remap write-back
constexpr uint32_t KX_IOC_FLAG_SEQUENTIAL = 0x80;  // write starting where the previous one ended
constexpr uint32_t KX_IOC_FLAG_SHUTDOWN = 0x100;   // core SHUTDOWN request (device 0xFFFF)
constexpr uint32_t KX_IOC_FLAG_RAW = 0x200;        // cache-flush request of a logical device
constexpr uint32_t KX_IOC_FLAG_RESTART = 0x400;    // core RESTART request (with WRITE: 0x402)
constexpr uint32_t KX_IOC_FLAG_STOP = 0x800;       // core STOP request (with WRITE: 0x802)
constexpr uint32_t KX_IOC_FLAG_REMAPPING = 0x1000; // rebuilt unit to be written back by BBR
constexpr uint32_t KX_IOC_FLAG_METADATA = 0x2000;  // metadata I/O; with PASS_THROUGH: own command
constexpr uint32_t KX_IOC_FLAG_THROTTLE = 0x4000;  // the request passes the throttle
constexpr uint32_t KX_IOC_FLAG_RESCAN_UNITS = 0x8000;      // rebuild the unit table after a rescan
constexpr uint32_t KX_IOC_FLAG_NO_DATA = 0x10000;          // ended without data transfer
constexpr uint32_t KX_IOC_FLAG_DROP_TAG_BUFFERS = 0x20000; // tag holds cached data to respect
constexpr uint32_t KX_IOC_FLAG_READ_AHEAD = 0x40000;
constexpr uint32_t KX_IOC_FLAG_ABSENT = 0x80000;   // member absent or forced failure: no I/O
constexpr uint32_t KX_IOC_FLAG_PARTNER = 0x100000; // routed to a transform partner
constexpr uint32_t KX_IOC_FLAG_HIGH_PRIORITY = 0x200000;
constexpr uint32_t KX_IOC_FLAG_UNMAP = 0x400000;
constexpr uint32_t KX_IOC_FLAG_4K = 0x800000; // 4096-byte sectors: 16 per unit, 4 per buffer
constexpr uint32_t KX_IOC_FLAG_SCAN_CHECKPOINT = 0x2000000;
constexpr uint32_t KX_IOC_FLAG_PASS_THROUGH = 0x4000000; // alone: SectorCount counts bytes
constexpr uint32_t KX_IOC_FLAG_SENSE_VALID = 0x8000000;  // result buffer holds valid data
constexpr uint32_t KX_IOC_FLAG_RAW_PATH = 0x10000000;    // raw pass-through of a physical request
// Error injection: the write makes the sector at Lba unreadable. Only the controller layer's
// management command sets it; no other request may carry the bit to a drive.
constexpr uint32_t KX_IOC_FLAG_INJECT_UNREADABLE = 0x20000000;
// The hardware layer's own: the request is started with nothing else on its port. The core
// never sets it.
constexpr uint32_t KX_IOC_FLAG_HW_ALONE = 0x40000000;

// Flags2
constexpr uint32_t KX_IOC_FLAG2_RELEASED = 0x2;  // released from a hold queue
constexpr uint32_t KX_IOC_FLAG2_NVME_POOL = 0x8; // block of the NVMe pool
constexpr uint32_t KX_IOC_FLAG2_PAUSE_ADAPTER = 0x10;
constexpr uint32_t KX_IOC_FLAG2_ADAPTER_PAUSED = 0x20;
constexpr uint32_t KX_IOC_FLAG2_LARGE_LIST_POOL = 0x40; // NVMe large list from the core pool
constexpr uint32_t KX_IOC_FLAG2_PAUSE_DEVICE = 0x80;
constexpr uint32_t KX_IOC_FLAG2_DEVICE_PAUSED = 0x100;
constexpr uint32_t KX_IOC_FLAG2_MEMBER_ERROR = 0x200; // member-error report
// A member write that must be on the medium when it completes, not in the drive's volatile
// cache: the write-back flusher's, after which a line is clean and a write-hole log entry free.
constexpr uint32_t KX_IOC_FLAG2_FORCED_WRITE = 0x2000;

// Flags3. The low byte is the member or copy override the mappers read (0 = by LBA).
constexpr uint32_t KX_IOC_FLAG3_MEMBER_MASK = 0xFF;
constexpr uint32_t KX_IOC_FLAG3_OWNS_BUFFERS = 0x200;   // returned with KX_FreeIocBuffers
constexpr uint32_t KX_IOC_FLAG3_METADATA_AREA = 0x2000; // array-scan checkpoint area
constexpr uint32_t KX_IOC_FLAG3_CORE_MEMORY = 0x4000;   // caller's buffers are core memory
constexpr uint32_t KX_IOC_FLAG3_MOVE_DATA = 0x8000;     // move-data write into the new layout
constexpr uint32_t KX_IOC_FLAG3_TASK_RECORD = 0x10000;  // on-disk task record; past the capacity
constexpr uint32_t KX_IOC_FLAG3_CLEAR_TASK_RECORD = 0x20000;
constexpr uint32_t KX_IOC_FLAG3_TASK_INTERNAL = 0x40000;
constexpr uint32_t KX_IOC_FLAG3_STAGING_AREA = 0x80000;     // transform staging area
constexpr uint32_t KX_IOC_FLAG3_BITMAP_AREA = 0x100000;     // dirty-region bitmap in the head
constexpr uint32_t KX_IOC_FLAG3_CACHED_DEVICE = 0x200000;   // device of the cache area
constexpr uint32_t KX_IOC_FLAG3_CLEAR_BITMAP = 0x400000;    // clear the touched maps and bitmap
constexpr uint32_t KX_IOC_FLAG3_NO_MOVE = 0x1000000;        // task region that moves no data
constexpr uint32_t KX_IOC_FLAG3_TERABYTE_UNITS = 0x2000000; // count in 2^40-byte units
constexpr uint32_t KX_IOC_FLAG3_BBR_CLEARED = 0x4000000;    // cleared by bad-block repair
constexpr uint32_t KX_IOC_FLAG3_LARGE_LIST = 0x8000000;     // holds a large chunk list to give back
constexpr uint32_t KX_IOC_FLAG3_DIRECT_COPY = 0x20000000;   // direct I/O to one copy
constexpr uint32_t KX_IOC_FLAG3_UNDER_PARENT_LOCK =
    0x40000000; // works under the parent's write lock
constexpr uint32_t KX_IOC_FLAG3_CONFIG_CHANGED = 0x80000000;

// Relation on the active-IOC list.
constexpr uint32_t KX_IOC_RELATION_UNKNOWN = 0;
constexpr uint32_t KX_IOC_RELATION_EXTERNAL = 1;
constexpr uint32_t KX_IOC_RELATION_PARENT = 2;
constexpr uint32_t KX_IOC_RELATION_CHILD = 3;

// CachePolicy words.
constexpr uint32_t KX_CACHE_POLICY_CACHED = 0x1;
constexpr uint32_t KX_CACHE_POLICY_BYPASS = 0x2;
constexpr uint32_t KX_CACHE_POLICY_HIT = 0x4;
constexpr uint32_t KX_CACHE_POLICY_MERGE_DIRTY = 0x8;
constexpr uint32_t KX_CACHE_POLICY_ORDERED_COPY = 0x200;
constexpr uint32_t KX_CACHE_POLICY_WRITE_BACK = 0x40000000;
constexpr uint32_t KX_CACHE_POLICY_READ_AHEAD = 0x80000000;

// BbrState bits. Any bit set means remapping was tried and is not tried again.
constexpr uint8_t KX_BBR_STATE_TRIED = 0x1;         // remapping ran for this block
constexpr uint8_t KX_BBR_STATE_UNRECOVERABLE = 0x2; // set with status 80: the data is lost

// Children a multi-child operation keeps in the block: one per member of a span.
constexpr uint32_t KX_IOC_MAX_CHILDREN = 16;
// Source lists a stripe child keeps for a parity request: the data members of a span.
constexpr uint32_t KX_IOC_MAX_SOURCE_LISTS = 15;
// NVMe retry counters the hardware layer keeps per block.
constexpr uint32_t KX_IOC_NVME_RETRY_COUNTERS = 3;

// Chunk, buffer count, keep flag and continuation of a pending data-memory request.
struct KX_IOC_DATA_WAIT {
    KX_SG_CHUNK* pChunk;
    uint32_t Count;
    uint32_t Keep;
    KX_IOC_CALLBACK pNextStage; // none: fill the chain and schedule the block's callback
};

// ---------------------------------------------------------------------------------------
// The block

// A block is this fixed core part, followed by the platform area of
// KX_OS_SERVICES.IocExtensionSize bytes (pExtension), followed by the 8 bytes that hold
// the tail guard. Every block of one pool has the same size.
struct KX_IOC {
    uint32_t GuardHead; // KX_IOC_GUARD_HEAD, written once when the pool is built
    uint16_t Device;    // logical handle 1..255, physical handle, or 0xFFFF
    uint16_t Route;     // 0 for a logical request; else bus kind + 1 and path
    uint32_t Flags;     // KX_IOC_FLAG_
    uint64_t Lba;
    uint32_t SectorCount; // 0xFFFFFFFF: the whole device
    uint32_t Status;      // KX_STATUS_; 1 in a fresh block
    KX_IOC_CALLBACK Callback;

    // Data cursor: where this block's data begins.
    KX_SG_CHUNK* pCurrentChunk;
    uint32_t ChunkIndex;
    uint32_t ChunkOffset;
    KX_SG_CHUNK Chunk; // first chunk, embedded

    KX_XOR_REQUEST* pServiceArgs; // argument area of the service in progress (ServiceArgs)
    KX_IOC* pRequest;             // external request at the root of this block's tree
    uint32_t UnitSequence;        // 1-based index of the first 64 KB unit inside pRequest
    void* pExtension;             // the platform area; set when the pool is built
    uint32_t BusRetry;            // the hardware layer's retry counter
    uint32_t Flags2;              // KX_IOC_FLAG2_
    uint32_t Signature;           // KX_IOC_SIGNATURE; a parent walk stops at a block without it

    // Active-IOC list of requests in progress; pTrackNext also links the start-up hold queue.
    KX_IOC* pTrackPrev;
    KX_IOC* pTrackNext;
    uint32_t Relation; // KX_IOC_RELATION_

    KX_IOC* pReservedIoc; // receives the block KX_GetIocReserved hands out for this request
    // Link of the ready queue, the completion queue, the IOC waiting queues, the NVMe pool
    // waiting queue, the core lock, the hardware layer's
    // deferred lists and the background tasks' hold queues (a block is on at most one of them;
    // none of them keeps a block that runs).
    KX_IOC* pNext;
    // Link of a logical device's flush request queue. A queued request is also put on the
    // ready queue when its turn comes, so the flush queue cannot share pNext.
    KX_IOC* pFlushNext;
    KX_IOC* pChildSlot; // one-entry destination of a single child from KX_AllocIocs
    KX_IOC** pIocDest;  // destination kept while the block waits for fresh blocks
    uint32_t State;
    uint32_t SavedFlags;            // the caller's Flags, restored when an entry point ends
    KX_IOC_CALLBACK pSavedCallback; // the caller's Callback, restored when a sub-machine ends
    uint16_t IocsWanted;   // blocks wanted while waiting; the compare service's first bad sector
    uint16_t NextSequence; // on a request: the UnitSequence whose ordered copy is due next
    KX_IOC* pOrderNext;    // ordered-copy list: head on the request, link on a waiting block
    KX_IOC* pStartNext;    // link of the generic start queue
    uint32_t StartTick;    // housekeeping tick at issue
    uint32_t Timeout;      // seconds, handed to the hardware layer

    // Split record of a request being cut into children.
    uint32_t SplitChildrenInFlight;
    KX_SG_CHUNK* pSplitChunk; // cursor where the next child's data begins
    uint32_t SplitIndex;
    uint32_t SplitOffset;
    uint32_t SplitStatus; // merged status, starts at 1
    uint64_t SplitNextLba;
    uint32_t SplitRemaining;
    KX_IOC* pSplitParent; // on a child: its parent; on the parent: itself
    KX_IOC* pSplitNext;   // link of the queue of parents waiting for children

    uint64_t BoundaryLba; // a request that ends past it is split

    // NVMe stripe lock: bucket link and granted flag.
    KX_IOC* pStripeNext;
    uint8_t StripeGranted;
    uint8_t LargeListCount; // entries asked of the NVMe large list
    uint8_t XorScratch[64]; // accumulator of the NVMe parity engine
    uint64_t StripeNumber;  // stripe the NVMe stripe lock is held or wanted on

    KX_IOC* pParent;
    uint32_t ChildrenExpectedIo;
    uint32_t ChildrenCompletedIo; // also the miniport fast path's submission handshake
    // The block's own callback, kept while a bus I/O, a delay or a list service runs.
    KX_IOC_CALLBACK pParkedCallback;
    void* pOperationRecord;     // record of the operation (device-data buffers of a scan)
    uint32_t ReturnState;       // state at which a sub-machine resumes its caller
    uint32_t Flags3;            // KX_IOC_FLAG3_
    KX_DEVICE_HANDLE DeviceKey; // lock and cache key: handle (bit 15 = parity key) and high half
    uint64_t WorkLba;           // working sector of a child or unit

    // Cache-read record: the range and cursor kept around a buffered transfer and the
    // bitmap step.
    uint64_t SavedWorkLba;
    uint32_t SavedCount;
    KX_SG_CHUNK* pSavedChunk;
    uint32_t SavedIndex;
    uint32_t SavedOffset;

    uint32_t CachePolicy; // KX_CACHE_POLICY_
    uint32_t LockHandle;  // handle of the configuration write lock held or waited for
    uint32_t LockLine;    // source line of the lock request
    uint32_t InUse;       // 1 while taken from a pool
    uint8_t BbrState;     // KX_BBR_STATE_
    uint8_t BbrRetries;

    // Cache area.
    KX_IOC* pTagWaitNext; // link of the queue waiting for a free tag
    KX_CACHE_TAG* pTag;   // the tag this block holds as lock
    KX_CORE_LOGICAL_DEVICE* pLogicalDevice;
    KX_IO_LOG_ENTRY* pIoLogEntry; // write-hole log slot
    KX_IOC* pTagChainNext;        // holder chain of the tag lock
    KX_IOC* pTagChainPrev;
    KX_READ_STREAM* pReadStream;

    // Link of the new-flush queue, the merge queue and the shutdown and drain chains.
    KX_IOC* pWaitNext;
    // Link of the configuration-write-lock queue. The holder stays at the queue's head while it
    // runs and waits on other queues, so this link is the lock's alone.
    KX_IOC* pLockNext;
    // Link of the data-memory waiting queue; a lock holder may wait for buffers.
    KX_IOC* pDataWaitNext;
    KX_XOR_REQUEST ServiceArgs;
    KX_IOC_DATA_WAIT DataWait;
    KX_IOC** pChildArray;    // child blocks of a multi-child operation
    void* pReadConfigStruct; // request record of a configuration scan or management request

    // Per-use area: fields of the machine that currently owns the block.
    // Generic machines.
    uint32_t RequestCount; // PARENT: the request's sector count
    uint8_t RowMembers;    // members per row
    uint8_t PieceChildren; // children per piece
    uint16_t FailedUnit;   // failed data unit of a stripe; first failed copy of a mirror read
    uint16_t RewriteUnit;  // 1: the failed unit is rewritten after the rebuild
    uint16_t SubBlocks;    // 16 KB sub-blocks of the line the piece touches
    uint32_t ChildCount;
    KX_IOC* pInFlightPrev; // in-flight parent list
    KX_IOC* pInFlightNext;
    KX_SG_CHUNK* pCallerChunk; // the caller's chunk at the piece's start
    KX_IOC* Children[KX_IOC_MAX_CHILDREN];
    // Bad-block remapping.
    KX_IOC_CALLBACK pRemapCallback; // stage to resume after remapping
    KX_BBR_SAVE_RECORD* pBbrSave;
    // Flush of a dirty tag.
    uint64_t FlushRunLba;
    uint32_t FlushRunCount;
    // RAID5 machines.
    uint32_t CacheFlags;
    uint32_t PieceCount;
    uint32_t CachedRangeMask;
    uint32_t FromTag;
    KX_IOC_CALLBACK pCallerCallback; // degraded read: the stage the read goes on with
    KX_SG_CHUNK* pSourceLists[KX_IOC_MAX_SOURCE_LISTS];
    KX_LARGE_SG_LIST* pLargeList; // large list chained behind NvmeChunk
    // Background tasks.
    uint32_t StartReason;
    // UNMAP: the unit of a LEGACY UNMAP. The word before it is unused and keeps the block at
    // its fixed size.
    uint64_t UnmapReserved;
    uint64_t UnmapUnitId;
    // Raw commands and pass-through.
    void* pRawCommand;       // ATA FIS, NVMe entry or CDB
    uint32_t RawCommandWord; // command length
    uint32_t RawOptionWord;
    void* pRawResult;         // result (sense) buffer
    uint32_t RawResultLength; // 18
    uint32_t RawResultWord;   // set by the hardware layer (ATA status << 8 | error)
    uint32_t HwCommandKind;   // 3 = firmware download
    uint32_t TransferLength;
    // Hardware layer: NVMe submission and completion lists and the NVMe driver's fields,
    // which the core leaves alone.
    KX_IOC* pNvmeSubmitNext;
    KX_IOC* pNvmeCompletionNext;
    KX_IOC* pNvmeAgeNext;
    KX_IOC* pNvmeChainNext;
    void* pNvmeController;
    uint64_t NvmePrpCount;
    void* pNvmeCommand;
    void* pNvmePrpList;
    void* pPassThroughCommand;
    uint64_t NvmeDriveId;
    uint32_t NvmeStartTick;
    uint32_t PassThroughLength;
    uint32_t NvmeQueueSelect; // 0 admin queue, 1 the current processor's I/O queue
    uint32_t NvmeRetry[KX_IOC_NVME_RETRY_COUNTERS];
    // The caller's completion of a host request while the core counts it in
    // (KX_HostRequestsInCore);
    // null when the request is not counted.
    KX_IOC_CALLBACK pHostCallback;
    // The processor a host request entered on (the platform's number), asked once: the
    // per-processor caches and counts its blocks use. Any number is correct there, a stale
    // one only slower.
    uint32_t HomeProcessor;
    uint32_t BitmapImage; // bitmap write: the number of the image it carries
    // A bus run (kx_bus_run.cpp): the next unit of the member command this block leads or
    // joins, the leader's own sector count while it carries the run, and the route word each
    // unit had before the run went out.
    KX_IOC* pBusRunNext;
    uint32_t BusRunSectors;
    uint16_t BusRunRoute;
    uint16_t BusRunReserved;
    uint8_t PerUseReserved[24]; // keeps the block at the size the pool formulas use

    KX_SG_CHUNK NvmeChunk; // second embedded chunk: data buffers of the NVMe RAID5 machines
};

// The block is the core part, the platform area and the tail guard's 8 bytes. The pool
// sizes its region with 1704 + IocExtensionSize bytes a block.
constexpr uint32_t KX_IOC_TAIL_SIZE = 8;
constexpr uint32_t KX_IOC_FIXED_SIZE = 1704;
constexpr uint32_t KX_IOC_MIN_EXTENSION_SIZE = 28;
static_assert(sizeof(KX_IOC) + KX_IOC_TAIL_SIZE == KX_IOC_FIXED_SIZE);
static_assert(alignof(KX_IOC) == 8);

// Platform area size a pool uses for a given IocExtensionSize: rounded up to 8 bytes, so
// that every block of a pool, and the tail guard, stay 8-aligned.
constexpr uint32_t KX_IocExtensionBytes(uint32_t extensionSize)
{
    return (extensionSize + 7u) & ~7u;
}

// Bytes of one block of a pool.
constexpr uint32_t KX_IocBlockSize(uint32_t extensionSize)
{
    return KX_IOC_FIXED_SIZE + KX_IocExtensionBytes(extensionSize);
}

// The platform area, right behind the core part (pExtension points here).
inline void* KX_IocPlatformArea(KX_IOC* ioc)
{
    return reinterpret_cast<uint8_t*>(ioc) + sizeof(KX_IOC);
}

// The tail guard word, in the last 8 bytes of the block.
inline uint32_t* KX_IocTailGuard(KX_IOC* ioc, uint32_t extensionSize)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(ioc) +
                                       KX_IocBlockSize(extensionSize) - KX_IOC_TAIL_SIZE);
}

// Aims a child at a logical device: it answers to `parent`, goes by `key` (its device number
// and its lock and cache key; an array has no route), carries `device` (null when the child's
// machine finds its own) and starts from success.
inline void KX_AimChildAt(KX_IOC* child, KX_IOC* parent, KX_DEVICE_HANDLE key,
                          KX_CORE_LOGICAL_DEVICE* device)
{
    child->pParent = parent;
    child->DeviceKey = key;
    child->Device = key.Internal;
    child->Route = 0;
    child->pLogicalDevice = device;
    child->Status = KX_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// First-in first-out queues of blocks

// The link field a queue threads its blocks through. Every queue names its own link, so that a
// block on two queues at once (a lock holder waiting for buffers) cuts neither.
typedef KX_IOC* KX_IOC::*KX_IOC_LINK;

// Appends at the tail. The queue is empty when its head is null; its tail is then stale and
// ignored.
inline void KX_IocQueueAppend(KX_IOC** head, KX_IOC** tail, KX_IOC* ioc, KX_IOC_LINK link)
{
    ioc->*link = nullptr;
    if (*head == nullptr) {
        *head = ioc;
    } else {
        (*tail)->*link = ioc;
    }
    *tail = ioc;
}

// Takes the head (null when the queue is empty). The last entry is known by being the tail,
// never by its link; the tail pointer is left as it was.
inline KX_IOC* KX_IocQueueTake(KX_IOC** head, KX_IOC** tail, KX_IOC_LINK link)
{
    KX_IOC* ioc = *head;
    if (ioc == nullptr) {
        return nullptr;
    }
    *head = ioc == *tail ? nullptr : ioc->*link;
    ioc->*link = nullptr;
    return ioc;
}

// Puts the block right after `after` (at the head when `after` is null), ahead of the blocks
// that follow it.
inline void KX_IocQueueInsertAfter(KX_IOC** head, KX_IOC** tail, KX_IOC* after, KX_IOC* ioc,
                                   KX_IOC_LINK link)
{
    if (*head == nullptr || (after != nullptr && after == *tail)) {
        KX_IocQueueAppend(head, tail, ioc, link);
        return;
    }
    if (after == nullptr) {
        ioc->*link = *head;
        *head = ioc;
        return;
    }
    ioc->*link = after->*link;
    after->*link = ioc;
}

// A delay keeps its milliseconds in the first 32 bits of the service argument area.
inline void KX_SetServiceDelay(KX_IOC* ioc, uint32_t milliseconds)
{
    ioc->pServiceArgs = &ioc->ServiceArgs;
    std::memcpy(&ioc->ServiceArgs, &milliseconds, sizeof(milliseconds));
}

inline uint32_t KX_GetServiceDelay(const KX_IOC* ioc)
{
    uint32_t milliseconds;
    std::memcpy(&milliseconds, ioc->pServiceArgs, sizeof(milliseconds));
    return milliseconds;
}
