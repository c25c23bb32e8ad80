// The core runtime beyond the services other subsystems call (kx_runtime_services.h): the
// chunk operations, the scheduler's drain loop and completion queue, the pools' queues and
// counters, the allocators' pools, the configuration write lock's queue and the core lock, the
// bus statistics, and simple internal I/O. Everything here runs on the core's serialised context
// unless its comment says otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "kx_cache_tag.h"
#include "kx_ioc.h"
#include "kx_os_services.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

// ---------------------------------------------------------------------------------------
// Blocks and chunks

// A position in a chunk chain.
struct KX_SG_CURSOR {
    KX_SG_CHUNK* pChunk;
    uint32_t Index;  // entry index in pChunk
    uint32_t Offset; // byte offset inside that entry
};

// Gives the chain n buffers of the free buffer stack (the caller has checked that they are
// free); with keep, entries that hold an address keep it. 1, or 0 when the chain has fewer
// than n entries or the stack fewer buffers: then every buffer this call took is back on the
// stack and its entries are cleared.
uint32_t KX_FillBufferList(KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep);
// Returns every buffer of the chain to the free buffer stack and wakes the buffer waiters.
void KX_ReturnBufferList(KX_SG_CHUNK* chunk);
// The same without the wake: a caller giving back several chains wakes the waiters once,
// after the last (KX_WakeDataMemoryWaiters).
void KX_PutBackBufferList(KX_SG_CHUNK* chunk);
// Zeroes the list and chains as many of its chunks behind the embedded chunk as n entries
// (embedded ones included) need.
void KX_InitLargeList(KX_IOC* ioc, KX_LARGE_SG_LIST* list, uint32_t n);
// The cursor of the byte distance bytes after (index, offset) of the chain; 1, or 0 when the
// start is no position of the chain or the chain ends first.
uint32_t KX_SliceBufferList(KX_SG_CHUNK* chunk, uint32_t distance, uint32_t index, uint32_t offset,
                            KX_SG_CURSOR* out);
// Copies length bytes, position bytes after (index, offset) of the chain, into a flat buffer of
// CPU memory; 1, or 0 when the bytes are not all in the chain.
uint32_t KX_SliceBufferList2(KX_SG_CHUNK* chunk, void* destination, uint32_t length,
                             uint32_t position, uint32_t index, uint32_t offset);

// ---------------------------------------------------------------------------------------
// Callback scheduler

// Spin-flagged completion queue (linked through pNext).
extern KX_IOC* pCompletionQueueHead;
extern KX_IOC* pCompletionQueueTail;
extern uint32_t KX_CompletionQueueLock; // a spin flag (KX_SpinFlagAcquire)

// Takes the head of the ready queue and calls its callback; the queue must not be empty.
void KX_RunNextCallback(void);
// The drain loop: runs the ready queue until it is empty. Inside a running callback it returns
// at once; the outer loop takes the entries.
void KX_RunCallbackQueue(void);
void KX_BusIoDoneNVMeQueued2(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Block and buffer pools

// Blocks that can ever be on the free stack: set by whoever builds the pool, lowered by
// whoever keeps blocks out of it for good. A request for more can never be served and ends at
// once with 48. 0 (not set) bounds nothing.
extern uint32_t KX_IocPoolSize;
// Slots of the free block stack's array: a push beyond them is refused. 0 (not set) bounds
// nothing.
extern uint32_t KX_FreeIocStackSize;
// Internal requesters waiting for blocks (linked through pNext).
extern KX_IOC* pIocWaitingQueueHead;
extern KX_IOC* pIocWaitingQueueTail;
// External requests waiting for admission (linked through pNext).
extern KX_IOC* pIocWaitingQueueHeadReserved;
extern KX_IOC* pIocWaitingQueueTailReserved;
extern uint32_t KX_ReservedIocsInUse;
extern uint32_t KX_ActiveIoCount;
extern uint32_t KX_ActiveBuffers;
extern uint32_t KX_SectorsInFlight;
extern uint32_t KX_SequentialBurstHold;
extern uint32_t KX_ReadAheadHold;
extern uint32_t KX_ConfigInitComplete;
extern uint32_t KX_BufferAdmissionMark;
// Free 16 KB buffers of the DATA region (addresses); the top is entry KX_FreeBufferCount - 1.
extern uint64_t* KX_FreeBufferStack;
extern uint32_t KX_FreeBufferCount;
// Buffers that can ever be on the free buffer stack, and the slots of its array: start-up sets
// it where the data pool is carved. A request for more fails at once with 48 and a push beyond
// it is refused. 0 (not set) bounds nothing.
extern uint32_t KX_BufferPoolSize;
// Requests refused because a block or buffer came back that was not out (returned twice, a
// stray pointer, a full stack).
extern uint32_t KX_StrayReturns;
// The pool's buffers lie one after the other from KX_DataBufferFirst (0: not known, and returns
// are then checked only against the stack's size); KX_DataBufferOnStack holds a byte per buffer,
// 1 while it is on the free stack (null: not kept).
extern uint64_t KX_DataBufferFirst;
extern uint8_t* KX_DataBufferOnStack;
// The one way a buffer goes back on the free stack: 1, or 0 (with a trace) for a zero address,
// an address that is no buffer of the pool, a buffer already on the stack or a full stack.
// Buffers leave the stack only through KX_FillBufferList, which marks them taken.
uint32_t KX_PushDataBuffer(uint64_t address);
// Requesters waiting for data buffers (linked through pDataWaitNext).
extern KX_IOC* pDataMemoryWaitingQueueHead;
extern KX_IOC* pDataMemoryWaitingQueueTail;
// The last waiter of KX_GetDataMemoryFirst's, which stand at the head (null: none waits).
extern KX_IOC* pDataMemoryFirstWaitersTail;
// Blocks waiting, with no lock held, until the pool has their count free beside its flush
// reserve (KX_WaitForDataMemoryAboveReserve).
extern KX_IOC* pDataMemoryAboveReserveHead;
extern KX_IOC* pDataMemoryAboveReserveTail;
extern uint32_t KX_DataMemoryReadWaits;
extern uint32_t KX_DataMemoryOtherWaits;
// Cache flushes waiting for resources (linked through pWaitNext).
extern KX_IOC* pNewFlushResourceQueueHead;
extern KX_IOC* pNewFlushResourceQueueTail;
// NVMe requests waiting for NVMe pool blocks (linked through pNext).
extern KX_IOC* pNVMePoolWaitingQueueHead;
extern KX_IOC* pNVMePoolWaitingQueueTail;

// Admission of an external request: a block in slot and the request scheduled, or the request
// queued behind earlier ones.
void KX_GetIocReserved(KX_IOC* request, KX_IOC** slot);
// Admission would take a request now, given a free block: nothing holds admissions (a
// sequential write burst, a read-ahead start), nobody waits for buffers or admission, and the
// request rate and the cache's buffers are within their limits.
bool KX_AdmissionOpen(void);
// Returns a block that admission handed out.
void KX_FreeIocRaw(KX_IOC* ioc);
void KX_WakeDataMemoryWaiters(void);

// ---------------------------------------------------------------------------------------
// Spin flags: 0 free, 1 taken, changed only by atomic exchange. The taker exchanges 1 and,
// while that returns 1, reads until it sees 0 and tries again. Held only around a few stores,
// never while a callback runs.

void KX_SpinFlagAcquire(uint32_t* flag);
void KX_SpinFlagRelease(uint32_t* flag);

// ---------------------------------------------------------------------------------------
// Core allocators

// 24 bytes in front of every block of a pool; the blocks lie in address order, each ending
// where the next begins.
#pragma pack(push, 1)
struct KX_POOL_BLOCK_HEADER {
    uint32_t Free; // 1 free, 0 in use
    KX_POOL_BLOCK_HEADER* pNext;
    KX_POOL_BLOCK_HEADER* pPrev;
    uint32_t Size; // bytes of the data part behind the header
};
#pragma pack(pop)
static_assert(sizeof(KX_POOL_BLOCK_HEADER) == 24);

struct KX_MALLOC_POOL {
    uint8_t* pBase;
    uint64_t Size;
    KX_POOL_BLOCK_HEADER* pFirstFree; // every block below it is in use
    uint32_t SpinFlag;                // the locked pool only (KX_SpinFlagAcquire)
};

// The allocation pool of KX_MALLOC and the locked pool of the NVMe paths.
extern KX_MALLOC_POOL KX_MallocPool;
extern KX_MALLOC_POOL KX_MallocPoolLocked;

// Makes the region one free block.
void KX_PoolInit(KX_MALLOC_POOL* pool, void* base, uint64_t size);
void* KX_PoolAlloc(KX_MALLOC_POOL* pool, uint64_t size);
// 1 when the block went back, 0 when the pointer names no block the pool has lent out.
uint32_t KX_PoolFree(KX_MALLOC_POOL* pool, void* pointer);
void KX_ReportMemoryLeaks(void);

// The generator's state; 12345678 until the first draw seeds it from the platform.
extern uint32_t KX_RandomSeedWord;

// ---------------------------------------------------------------------------------------
// Configuration write lock and core lock

// The lock's queue (linked through pLockNext); the head holds the lock.
extern KX_IOC* pConfigWriteLockQueueHead;
extern KX_IOC* pConfigWriteLockQueueTail;
// STOP and SHUTDOWN requests waiting for the core lock (linked through pNext).
extern KX_IOC* pCoreLockQueueHead;
extern KX_IOC* pCoreLockQueueTail;
extern uint32_t KX_CoreLockHeld;

// Pauses of a new lock holder; both end by delaying the block, whose callback then runs.
void KX_ConfigLockPauseAdapter(KX_IOC* ioc);
void KX_ConfigLockPauseDevice(KX_IOC* ioc);
void KX_ReleaseCoreLock(void);

// ---------------------------------------------------------------------------------------
// Bus I/O and direct I/O

// Entries 1 to 32 are used, indexed by the block's Device.
constexpr uint32_t KX_DEVICE_LATENCY_ENTRIES = 33;

extern uint32_t KX_BusIoOutstanding;
extern uint32_t KX_BusIoOutstandingMax;
extern uint32_t KX_BusIoCount;
extern uint64_t KX_BusSectors;
extern uint32_t KX_BusReadSectors;
extern uint32_t KX_BusWriteSectors;
extern uint32_t KX_DeviceLatencyMax[KX_DEVICE_LATENCY_ENTRIES];
extern uint32_t KX_DirectIoOutstanding;
extern uint32_t KX_DirectIoLatencyMax;

// |to - from| of two tick stamps taken as a signed 32-bit difference, so that a counter that
// wrapped in between still gives the true distance.
uint32_t KX_TickDistance(uint32_t from, uint32_t to);
// Raises *maximum to the distance from startTick to now (KX_Ticks) when that is larger.
void KX_RaiseLatencyMax(uint32_t* maximum, uint32_t startTick);
// Adds the block's sectors to the bus sector counts (read or write by its flags).
void KX_CountBusSectors(KX_IOC* ioc);
// Decodes the route word (the start routine sees only the path) and calls the bus start
// routine of its kind; a kind without a routine completes the block with 36 at once.
void KX_CallBusStartIo(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Simple internal I/O

extern uint32_t KX_SimpleIoOutstanding;
extern uint32_t KX_SimpleIoLatencyMax;
extern uint32_t KX_SimpleIoChildLatencyMax;

// Reads or writes the physical range of the block (Device, Route, Lba, SectorCount) from or to
// its data chain; the block's callback runs with State restored and Status 1, 25, 26 (the data
// chain is shorter than the transfer), 48 or 72.
void KX_StartSimpleIo(KX_IOC* ioc);
// Entered in State 1 with ReturnState set.
void KX_SimpleIO(KX_IOC* ioc);
void KX_MultipleIO(KX_IOC* ioc);

// ---------------------------------------------------------------------------------------
// Traces go to the platform's print slot (which prints nothing in this system).

template <typename... Args>
inline void KX_Trace(const char* format, Args... args)
{
    KX_OsServices->DebugPrint(format, args...);
}
