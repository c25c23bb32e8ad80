// Operations on I/O control blocks and their scatter-gather chains: clearing a block for reuse,
// filling chains with pool buffers and giving them back, chaining large lists, and locating and
// copying bytes at a distance from a cursor.
#include <cstring>

#include "kx_io_services.h"
#include "kx_runtime.h"

// The pools keep the guards, Signature, pExtension, InUse, the chunk's Kind and MemoryId,
// IocsWanted and NextSequence; everything a machine may have left behind is cleared.
void KX_InitIoc(KX_IOC* ioc)
{
    ioc->Device = 0;
    ioc->Route = 0;
    ioc->Flags = 0;
    ioc->SectorCount = 0;
    ioc->Status = 0;
    ioc->Callback = nullptr;
    ioc->pCurrentChunk = nullptr;
    ioc->ChunkIndex = 0;
    ioc->ChunkOffset = 0;
    ioc->Chunk.EntryCount = 0;
    ioc->Chunk.Entry[0].Address = 0;
    ioc->Chunk.Entry[0].Length = 0;
    ioc->Chunk.pNext = nullptr;
    ioc->NvmeChunk.EntryCount = 0;
    ioc->NvmeChunk.Entry[0].Address = 0;
    ioc->NvmeChunk.Entry[0].Length = 0;
    ioc->NvmeChunk.pNext = nullptr;
    ioc->Flags2 = 0;
    ioc->Flags3 = 0;
    ioc->ReturnState = 0;
    ioc->State = 0;
    ioc->SavedFlags = 0;
    ioc->pSavedCallback = nullptr;
    ioc->pHostCallback = nullptr;
    ioc->ChildrenExpectedIo = 0;
    ioc->ChildrenCompletedIo = 0;
    ioc->pRequest = nullptr;
    ioc->pParent = nullptr;
    ioc->pChildSlot = nullptr;
    ioc->pIocDest = nullptr;
    ioc->pTrackPrev = nullptr;
    ioc->pTrackNext = nullptr;
    ioc->pReservedIoc = nullptr;
    ioc->StartTick = 0;
    ioc->CachePolicy = 0;
    ioc->LockHandle = 0;
    ioc->SplitChildrenInFlight = 0;
    ioc->pSplitChunk = nullptr;
    ioc->SplitIndex = 0;
    ioc->SplitOffset = 0;
    ioc->SplitStatus = 0;
    ioc->SplitNextLba = 0;
    ioc->SplitRemaining = 0;
    ioc->pSplitParent = nullptr;
    ioc->pSplitNext = nullptr;
    ioc->pStripeNext = nullptr;
    ioc->StripeGranted = 0;
    ioc->pTagWaitNext = nullptr;
    ioc->pTag = nullptr;
    ioc->pLogicalDevice = nullptr;
    ioc->pIoLogEntry = nullptr;
    ioc->pTagChainNext = nullptr;
    ioc->pTagChainPrev = nullptr;
    ioc->pReadStream = nullptr;
    ioc->pWaitNext = nullptr;
    ioc->pLockNext = nullptr;
    ioc->pDataWaitNext = nullptr;
    ioc->pChildArray = nullptr;
    ioc->pReadConfigStruct = nullptr;
    ioc->BbrState = 0;
    ioc->BbrRetries = 0;
    ioc->UnitSequence = 0;
    ioc->pOrderNext = nullptr;
    ioc->Timeout = KX_IOC_DEFAULT_TIMEOUT;
}

static uint32_t KX_EntriesOf(const KX_SG_CHUNK* chunk)
{
    return KX_ChunkEntries(chunk);
}

// Buffers a fill of n entries takes from the stack, or UINT32_MAX when the chain has fewer than
// n entries (17 a chunk, as the fill uses them).
static uint32_t KX_FillNeeds(const KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep)
{
    uint32_t remaining = n;
    uint32_t needed = 0;
    for (const KX_SG_CHUNK* c = chunk; c != nullptr && remaining != 0; c = c->pNext) {
        uint32_t count = remaining < KX_SG_CHUNK_ENTRIES ? remaining : KX_SG_CHUNK_ENTRIES;
        for (uint32_t i = 0; i < count; ++i) {
            if (keep == 0 || c->Entry[i].Address == 0) {
                needed += 1;
            }
        }
        remaining -= count;
    }
    return remaining == 0 ? needed : UINT32_MAX;
}

// The chain and the stack are measured first, so that a fill that cannot be done takes
// nothing: a short chain would otherwise leave the caller with fewer buffers than it asked for
// and its copies walking past the chain.
uint32_t KX_FillBufferList(KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep)
{
    // A fill of one chunk's entries, none kept, needs no measure of the chain.
    const uint32_t needed = chunk != nullptr && keep == 0 && n <= KX_SG_CHUNK_ENTRIES
                                ? n
                                : KX_FillNeeds(chunk, n, keep);
    if (needed == UINT32_MAX || needed > KX_FreeBufferCount) {
        KX_Trace("KX_FillBufferList: chain 0x%x cannot take %d buffers (%d free)\n", chunk, n,
                 KX_FreeBufferCount);
        return 0;
    }
    // The stack's state is held apart while the entries are written, which could otherwise
    // alias it and have it read again for every buffer.
    uint64_t* const stack = KX_FreeBufferStack;
    uint8_t* const onStack = KX_DataBufferFirst != 0 ? KX_DataBufferOnStack : nullptr;
    const uint64_t first = KX_DataBufferFirst;
    const uint64_t poolSize = KX_BufferPoolSize;
    uint32_t top = KX_FreeBufferCount;
    uint32_t remaining = n;
    for (KX_SG_CHUNK* c = chunk; c != nullptr && remaining != 0; c = c->pNext) {
        uint32_t count = remaining < KX_SG_CHUNK_ENTRIES ? remaining : KX_SG_CHUNK_ENTRIES;
        c->MemoryId = KX_DataMemoryId;
        c->EntryCount = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (keep != 0 && c->Entry[i].Address != 0) {
                continue;
            }
            top -= 1;
            const uint64_t address = stack[top];
            if (onStack != nullptr && address >= first) {
                const uint64_t index = (address - first) / KX_DATA_BUFFER_SIZE;
                if (index < poolSize) {
                    onStack[index] = 0;
                }
            }
            c->Entry[i].Address = address;
            c->Entry[i].Length = KX_DATA_BUFFER_SIZE;
        }
        remaining -= count;
    }
    KX_FreeBufferCount = top;
    return 1;
}

void KX_ReturnBufferList(KX_SG_CHUNK* chunk)
{
    KX_PutBackBufferList(chunk);
    KX_WakeDataMemoryWaiters();
}

// Buffers the NVMe buffer pool keeps back from a request's first buffer.
static const uint32_t KX_NVME_BUFFER_RESERVE = 500;

// The NVMe buffers come all or none, and a request is refused while the pool is at its floor
// (the same reserve the NVMe block pool keeps) or when the chain is too short for it. The
// entries taken are remembered so that a pool that runs dry part way gets back exactly what
// this call took.
uint32_t KX_AllocBufferList(KX_SG_CHUNK* chunk, uint32_t n, uint32_t keep)
{
    if (n > KX_LARGE_SG_LIST_ENTRIES || KX_FillNeeds(chunk, n, keep) == UINT32_MAX) {
        return 0;
    }
    uint32_t available = std::atomic_ref<uint32_t>(KX_NvmeFreeBufferCount).load();
    if (available <= KX_NVME_BUFFER_RESERVE || available < n) {
        return 0;
    }
    KX_SG_ENTRY* taken[KX_LARGE_SG_LIST_ENTRIES];
    uint32_t takenCount = 0;
    uint32_t remaining = n;
    for (KX_SG_CHUNK* c = chunk; c != nullptr && remaining != 0; c = c->pNext) {
        uint32_t count = remaining < KX_SG_CHUNK_ENTRIES ? remaining : KX_SG_CHUNK_ENTRIES;
        c->MemoryId = KX_DataMemoryId;
        c->EntryCount = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (keep != 0 && c->Entry[i].Address != 0) {
                continue;
            }
            uint64_t address = 0;
            if (KX_InterlockedNVMeBufferPop(&address) == 0 || address == 0) {
                while (takenCount != 0) {
                    takenCount -= 1;
                    KX_InterlockedNVMeBufferPush(taken[takenCount]->Address);
                    taken[takenCount]->Address = 0;
                    taken[takenCount]->Length = 0;
                }
                return 0;
            }
            c->Entry[i].Address = address;
            c->Entry[i].Length = KX_DATA_BUFFER_SIZE;
            taken[takenCount] = &c->Entry[i];
            takenCount += 1;
        }
        remaining -= count;
    }
    return 1;
}

void KX_FreeBufferList(KX_SG_CHUNK* chunk, uint32_t* counter)
{
    for (KX_SG_CHUNK* c = chunk; c != nullptr; c = c->pNext) {
        uint32_t count = KX_EntriesOf(c);
        for (uint32_t i = 0; i < count; ++i) {
            if (c->Entry[i].Address == 0) {
                continue;
            }
            KX_InterlockedNVMeBufferPush(c->Entry[i].Address);
            c->Entry[i].Address = 0;
            c->Entry[i].Length = 0;
            if (counter != nullptr) {
                std::atomic_ref<uint32_t>(*counter).fetch_sub(1);
            }
        }
    }
    chunk->MemoryId = 0;
    // The waiters are served outside the flag: a waiter's continuation never runs under it.
    KX_SpinFlagAcquire(&KX_NVMeBufferWaitFlag);
    bool buffersWanted = pNVMeBufferWaitingQueueHead != nullptr;
    KX_SpinFlagRelease(&KX_NVMeBufferWaitFlag);
    if (buffersWanted) {
        KX_IssueBufferWaitDpc();
    } else {
        KX_FreeNVMeCoreIocAny(nullptr);
    }
}

void KX_FreeIocBuffers(KX_IOC* ioc)
{
    KX_SG_CHUNK* chunk = &ioc->Chunk;
    if ((chunk->Kind & KX_SG_KIND_MALLOC) != 0) {
        uint32_t count = KX_EntriesOf(chunk);
        for (uint32_t i = 0; i < count; ++i) {
            if (chunk->Entry[i].Address == 0) {
                continue;
            }
            KX_FREE(reinterpret_cast<void*>(static_cast<uintptr_t>(chunk->Entry[i].Address)));
            chunk->Entry[i].Address = 0;
            chunk->Entry[i].Length = 0;
        }
    } else if ((chunk->Kind & KX_SG_KIND_POOL) != 0) {
        KX_ReturnBufferList(chunk);
    }
}

// Chains as many of the list's chunks behind first as n entries need beyond first's own 17.
static void KX_ChainLargeList(KX_SG_CHUNK* first, KX_LARGE_SG_LIST* list, uint32_t n)
{
    KX_OsServices->ZeroMemory(list, KX_OsServices->CpuMemory.MemoryId, sizeof(KX_LARGE_SG_LIST));
    first->pNext = nullptr;
    if (n <= KX_SG_CHUNK_ENTRIES) {
        return;
    }
    uint32_t rest = n - KX_SG_CHUNK_ENTRIES;
    KX_SG_CHUNK* previous = first;
    for (uint32_t k = 0; k < KX_LARGE_SG_LIST_CHUNKS && rest != 0; ++k) {
        KX_SG_CHUNK* c = &list->Chunk[k];
        uint32_t count = rest < KX_SG_CHUNK_ENTRIES ? rest : KX_SG_CHUNK_ENTRIES;
        c->EntryCount = static_cast<uint8_t>(count);
        c->pNext = nullptr;
        previous->pNext = c;
        previous = c;
        rest -= count;
    }
}

void KX_InitLargeList(KX_IOC* ioc, KX_LARGE_SG_LIST* list, uint32_t n)
{
    KX_ChainLargeList(&ioc->Chunk, list, n);
}

void KX_InitLargeList2(KX_IOC* ioc, KX_LARGE_SG_LIST* list, uint32_t n)
{
    KX_ChainLargeList(&ioc->NvmeChunk, list, n);
    ioc->LargeListCount = static_cast<uint8_t>(n);
}

// An entry's available bytes are its length, less the start offset for the start entry; the
// byte lies in the entry where the running sum first exceeds the distance.
uint32_t KX_SliceBufferList(KX_SG_CHUNK* chunk, uint32_t distance, uint32_t index, uint32_t offset,
                            KX_SG_CURSOR* out)
{
    if (chunk == nullptr || index >= KX_EntriesOf(chunk) || offset > chunk->Entry[index].Length) {
        return 0;
    }
    KX_SG_CHUNK* c = chunk;
    uint32_t i = index;
    uint64_t before = 0;
    uint32_t skip = offset;
    for (;;) {
        uint32_t available = c->Entry[i].Length - skip;
        if (before + available > distance) {
            out->pChunk = c;
            out->Index = i;
            out->Offset = static_cast<uint32_t>(distance - before) + skip;
            return 1;
        }
        before += available;
        skip = 0;
        if (!KX_ChunkNextEntry(&c, &i)) {
            return 0;
        }
    }
}

uint32_t KX_SliceBufferList2(KX_SG_CHUNK* chunk, void* destination, uint32_t length,
                             uint32_t position, uint32_t index, uint32_t offset)
{
    KX_SG_CURSOR at;
    if (KX_SliceBufferList(chunk, position, index, offset, &at) == 0) {
        return 0;
    }
    uint8_t* out = static_cast<uint8_t*>(destination);
    uint32_t done = 0;
    KX_SG_CHUNK* c = at.pChunk;
    uint32_t i = at.Index;
    uint32_t o = at.Offset;
    while (done < length) {
        uint32_t piece = c->Entry[i].Length - o;
        if (piece > length - done) {
            piece = length - done;
        }
        if (piece != 0) {
            const void* source =
                reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(c->Entry[i].Address)) + o;
            KX_OsServices->CopyMemory(out + done, source, KX_OsServices->CpuMemory.MemoryId,
                                      chunk->MemoryId, piece);
            done += piece;
        }
        o = 0;
        if (done < length && !KX_ChunkNextEntry(&c, &i)) {
            return 0;
        }
    }
    return 1;
}
