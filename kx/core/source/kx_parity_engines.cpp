// The list engines: XOR (generate, accumulate, check), copy and compare over scatter-gather
// chains. Each takes one block whose pServiceArgs names the request, does the whole job at
// once, sets Status and ends by calling the block's Callback.
//
// A job is cut into pieces at every entry boundary of every list it walks, so the kernels
// always run over flat memory. Nothing here keeps state between calls or shares any: the XOR
// kernels combine the sources in registers, so the general engine is as reentrant as the NVMe
// one, and copy and compare keep everything on the stack.
#include <xmmintrin.h>

#include <cstring>

#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_parity.h"
#include "kx_status.h"
#include "kx_xor_copy_kernels.h"
#include "kx_xor_kernels.h"

// Jobs whose lists together are far larger than a last-level cache run at memory speed; the
// kernels may walk them differently.
constexpr uint64_t KX_XOR_MEMORY_FOOTPRINT = 64 * 1024 * 1024;

// Copies of at least three quarters of the last-level cache (and never less than this) are
// written past the caches: the copy would flush them anyway. A smaller copy keeps its
// destination cached, as memcpy does (measured at 16 MiB with a 36 MiB last-level cache: 0.89
// of memcpy streamed, 0.92 cached).
constexpr uint64_t KX_COPY_STREAM_MIN_BYTES = 4 * 1024 * 1024;

static uint64_t KX_CopyStreamBytes()
{
    const uint64_t threshold = KX_XorLastCacheBytes() / 4 * 3;
    return threshold > KX_COPY_STREAM_MIN_BYTES ? threshold : KX_COPY_STREAM_MIN_BYTES;
}

// A position in a chain and what is left of its current entry.
struct KX_SG_CURSOR {
    KX_SG_CHUNK* pChunk;
    uint32_t Index;
    uint8_t* pAddress;
    uint32_t Left;
};

static void KX_SgCursorLoad(KX_SG_CURSOR* cursor)
{
    const KX_SG_ENTRY* entry = &cursor->pChunk->Entry[cursor->Index];
    cursor->pAddress = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry->Address));
    cursor->Left = entry->Length;
}

// A chain's start: an index past a chunk's entries goes on into the chunks after it.
static KX_SG_CHUNK* KX_SgStartChunk(KX_SG_CHUNK* chunk, uint32_t* index)
{
    while (chunk != nullptr && *index >= KX_ChunkEntries(chunk)) {
        *index -= KX_ChunkEntries(chunk);
        chunk = chunk->pNext;
    }
    return chunk;
}

// 1 when the chain holds bytes bytes of memory from (index, offset) on: every job is measured
// before any byte moves, so that a chain that ends early (or names no memory) fails the job
// whole instead of being walked past its end.
static uint32_t KX_SgChainHolds(KX_SG_CHUNK* chunk, uint32_t index, uint32_t offset, uint64_t bytes)
{
    if (bytes == 0) {
        return 1;
    }
    chunk = KX_SgStartChunk(chunk, &index);
    uint64_t held = 0;
    uint32_t skip = offset;
    // Chunk by chunk, so that the measure costs a few instructions per entry.
    for (; chunk != nullptr; chunk = chunk->pNext, index = 0) {
        const uint32_t entries = KX_ChunkEntries(chunk);
        for (; index < entries; index++) {
            const KX_SG_ENTRY* entry = &chunk->Entry[index];
            if (skip > entry->Length || (entry->Length != skip && entry->Address == 0)) {
                return 0;
            }
            held += entry->Length - skip;
            if (held >= bytes) {
                return 1;
            }
            skip = 0;
        }
    }
    return 0;
}

// The walk takes entries 0 to EntryCount - 1 of a chunk, then entry 0 of the next. The chain
// has been measured (KX_SgChainHolds) first.
static void KX_SgCursorStart(KX_SG_CURSOR* cursor, KX_SG_CHUNK* chunk, uint32_t index,
                             uint32_t offset)
{
    cursor->pChunk = KX_SgStartChunk(chunk, &index);
    cursor->Index = index;
    KX_SgCursorLoad(cursor);
    cursor->pAddress += offset;
    cursor->Left -= offset;
}

// Moves on while the current entry is used up.
static inline void KX_SgCursorRefill(KX_SG_CURSOR* cursor)
{
    while (cursor->Left == 0) {
        KX_ChunkNextEntry(&cursor->pChunk, &cursor->Index);
        KX_SgCursorLoad(cursor);
    }
}

// The longest run of joined entries; keeps a piece well inside 32 bits.
constexpr uint32_t KX_SG_JOIN_LIMIT = 1u << 30;

// Takes in the entries that continue the current one in memory, while the job still wants more
// of the list than the cursor holds: one longer kernel run instead of several. It reads only
// entries the walk would reach anyway.
static void KX_SgCursorJoin(KX_SG_CURSOR* cursor, uint64_t wanted)
{
    KX_SG_CHUNK* chunk = cursor->pChunk;
    uint32_t index = cursor->Index;
    uint64_t left = cursor->Left;
    const uintptr_t start = reinterpret_cast<uintptr_t>(cursor->pAddress);
    while (left < wanted) {
        KX_SG_CHUNK* nextChunk = chunk;
        uint32_t next = index;
        if (!KX_ChunkNextEntry(&nextChunk, &next)) {
            break;
        }
        const KX_SG_ENTRY* entry = &nextChunk->Entry[next];
        if (entry->Address != start + left || left + entry->Length > KX_SG_JOIN_LIMIT) {
            break;
        }
        chunk = nextChunk;
        index = next;
        left += entry->Length;
    }
    cursor->pChunk = chunk;
    cursor->Index = index;
    cursor->Left = static_cast<uint32_t>(left);
}

static inline void KX_SgCursorAdvance(KX_SG_CURSOR* cursor, uint32_t bytes)
{
    cursor->pAddress += bytes;
    cursor->Left -= bytes;
}

static uint64_t KX_ListJobBytes(const KX_IOC* pIoc, const KX_XOR_REQUEST* request)
{
    const uint64_t sectorBytes = (pIoc->Flags & KX_IOC_FLAG_4K) ? 4096 : 512;
    return uint64_t(request->Sectors) * sectorBytes;
}

// ---------------------------------------------------------------------------------------
// XOR

// The kernels work in whole 64-byte blocks. Entries are whole blocks in practice; should one
// not be, the last bytes of the piece are done here so that no kernel reaches past an entry.
static void KX_XorTail(uint8_t* destination, const uint8_t* const* sources, uint32_t bytes,
                       uint32_t count, uint32_t fromDestination)
{
    for (uint32_t i = 0; i < bytes; i++) {
        uint8_t value = fromDestination ? destination[i] : 0;
        for (uint32_t k = 0; k < count; k++) {
            value ^= sources[k][i];
        }
        destination[i] = value;
    }
}

static uint32_t KX_XorCheckTail(uint8_t* destination, const uint8_t* const* sources, uint32_t bytes,
                                uint32_t count, uint32_t fromDestination)
{
    for (uint32_t i = 0; i < bytes; i++) {
        uint8_t value = fromDestination ? destination[i] : 0;
        for (uint32_t k = 0; k < count; k++) {
            value ^= sources[k][i];
        }
        if (value != 0) {
            return 1;
        }
    }
    memset(destination, 0, bytes);
    return 0;
}

// The walks of one group, kept side by side: slot 0 is the destination, slots 1 to count the
// sources, so that the sources' addresses are the array the kernels take as it stands. A
// piece costs a few instructions per list; a walk goes to its chain only when its entry is
// used up (with 16 KB entries the per-piece work was a tenth of a 64 KiB job before).
// Ahead[k] is where walk k goes on after its run (its own start when the job ends inside the
// run), for the kernels to fetch on into.
struct KX_XOR_WALK {
    uint8_t* Address[1 + KX_XOR_MAX_SOURCES];
    uint32_t Left[1 + KX_XOR_MAX_SOURCES];
    KX_SG_CHUNK* Chunk[1 + KX_XOR_MAX_SOURCES];
    uint32_t Index[1 + KX_XOR_MAX_SOURCES];
    const uint8_t* Ahead[1 + KX_XOR_MAX_SOURCES];
};

// Sets walk k to the run that starts at `start` with `left` bytes in entry (chunk, index), and
// takes in the entries that continue it in memory while the job wants more than it holds
// (wanted 0: no joining). The first entry that does not continue it is where the walk goes on.
static inline __attribute__((always_inline)) void KX_XorWalkRun(KX_XOR_WALK* walk, uint32_t k,
                                                                KX_SG_CHUNK* chunk, uint32_t index,
                                                                uint8_t* start, uint64_t left,
                                                                uint64_t wanted)
{
    const uint8_t* ahead = start;
    while (left < wanted) {
        KX_SG_CHUNK* nextChunk = chunk;
        uint32_t next = index;
        if (!KX_ChunkNextEntry(&nextChunk, &next)) {
            break;
        }
        const KX_SG_ENTRY* following = &nextChunk->Entry[next];
        if (following->Address != reinterpret_cast<uintptr_t>(start) + left ||
            left + following->Length > KX_SG_JOIN_LIMIT) {
            if (following->Length != 0) {
                ahead =
                    reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(following->Address));
            }
            break;
        }
        chunk = nextChunk;
        index = next;
        left += following->Length;
    }
    walk->Address[k] = start;
    walk->Left[k] = static_cast<uint32_t>(left);
    walk->Chunk[k] = chunk;
    walk->Index[k] = index;
    walk->Ahead[k] = ahead;
}

// Moves walk k on to its next entry that holds data. The chain has been measured, so an entry
// with data is ahead while the job is not done.
static inline __attribute__((always_inline)) void KX_XorWalkNext(KX_XOR_WALK* walk, uint32_t k,
                                                                 uint64_t wanted)
{
    KX_SG_CHUNK* chunk = walk->Chunk[k];
    uint32_t index = walk->Index[k];
    const KX_SG_ENTRY* entry;
    do {
        index++;
        while (index >= KX_ChunkEntries(chunk)) {
            chunk = chunk->pNext;
            index = 0;
        }
        entry = &chunk->Entry[index];
    } while (entry->Length == 0);
    KX_XorWalkRun(walk, k, chunk, index,
                  reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry->Address)), entry->Length,
                  wanted);
}

// Measures walk k's chain from (index, offset) on for a job of `bytes` (not 0), and sets the
// walk to its first run: 0 when the chain ends early or names no memory, so that the job fails
// whole before any byte moves. One pass over the entries does both, as it costs a few
// instructions per entry (the fixed cost of a job was a twentieth of a 64 KiB one). With join,
// the entries that continue the first one in memory join its run; the first that does not is
// where the walk goes on.
static inline __attribute__((always_inline)) uint32_t
KX_XorWalkStart(KX_XOR_WALK* walk, uint32_t k, KX_SG_CHUNK* chunk, uint32_t index, uint32_t offset,
                uint64_t bytes, uint32_t join)
{
    chunk = KX_SgStartChunk(chunk, &index);
    if (chunk == nullptr) {
        return 0;
    }
    const KX_SG_ENTRY* entry = &chunk->Entry[index];
    if (offset > entry->Length || (entry->Length != offset && entry->Address == 0)) {
        return 0;
    }
    uint8_t* start = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry->Address)) + offset;
    uint64_t run = entry->Length - offset;
    uint64_t held = run;
    walk->Chunk[k] = chunk;
    walk->Index[k] = index;
    walk->Ahead[k] = start;
    while (held < bytes) {
        if (!KX_ChunkNextEntry(&chunk, &index)) {
            return 0;
        }
        entry = &chunk->Entry[index];
        if (entry->Length != 0 && entry->Address == 0) {
            return 0;
        }
        held += entry->Length;
        if (join) {
            if (entry->Address == reinterpret_cast<uintptr_t>(start) + run &&
                run + entry->Length <= KX_SG_JOIN_LIMIT) {
                run += entry->Length;
                walk->Chunk[k] = chunk;
                walk->Index[k] = index;
            } else {
                if (entry->Length != 0) {
                    walk->Ahead[k] =
                        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(entry->Address));
                }
                join = 0;
            }
        }
    }
    walk->Address[k] = start;
    walk->Left[k] = static_cast<uint32_t>(run);
    return 1;
}

// One group of up to 16 sources over walks already started (KX_XorWalkStart): one pass over
// the destination. Returns 1 when a checked piece failed. A check keeps to the entries, since a
// failed piece is left as it was; generating and accumulating give the same bytes however the
// job is cut, so their contiguous entries join. Lists from memory (fetchAhead) are fetched
// ahead of the kernels' walk, on across entries.
static uint32_t KX_XorGroup(const KX_XOR_KERNEL_SET* kernels, KX_XOR_WALK* walkState,
                            uint32_t count, uint64_t jobBytes, uint32_t fromDestination,
                            uint32_t check, uint32_t storeMode, uint32_t fetchAhead)
{
    KX_XOR_WALK& walk = *walkState;
    const uint8_t* const* sources = const_cast<const uint8_t* const*>(walk.Address + 1);
    // Where each list goes on after the piece: its own next bytes, or its next run.
    const uint8_t* pieceAhead[1 + KX_XOR_MAX_SOURCES];
    const uint32_t fetch = fetchAhead && !check;
    const uint32_t lists = count + 1;
    uint32_t failed = 0;

    uint64_t left = jobBytes;
    while (left != 0) {
        uint32_t piece = left < walk.Left[0] ? static_cast<uint32_t>(left) : walk.Left[0];
        for (uint32_t k = 1; k < lists; k++) {
            piece = walk.Left[k] < piece ? walk.Left[k] : piece;
        }

        uint8_t* destination = walk.Address[0];
        const uint32_t blocks = piece & ~63u;
        const uint32_t tail = piece & 63u;
        if (check) {
            // A failed piece keeps its failing block and everything after it.
            uint32_t bad =
                blocks != 0 && kernels->Check(destination, sources, blocks, count, fromDestination);
            if (!bad && tail != 0) {
                const uint8_t* tails[KX_XOR_MAX_SOURCES];
                for (uint32_t k = 0; k < count; k++) {
                    tails[k] = sources[k] + blocks;
                }
                bad = KX_XorCheckTail(destination + blocks, tails, tail, count, fromDestination);
            }
            failed |= bad;
        } else {
            if (blocks != 0) {
                if (fetch) {
                    for (uint32_t k = 0; k < lists; k++) {
                        pieceAhead[k] =
                            walk.Left[k] > piece ? walk.Address[k] + piece : walk.Ahead[k];
                    }
                }
                kernels->Xor(destination, sources, blocks, count, fromDestination, storeMode,
                             fetch ? pieceAhead : nullptr);
            }
            if (tail != 0) {
                const uint8_t* tails[KX_XOR_MAX_SOURCES];
                for (uint32_t k = 0; k < count; k++) {
                    tails[k] = sources[k] + blocks;
                }
                KX_XorTail(destination + blocks, tails, tail, count, fromDestination);
            }
        }

        left -= piece;
        if (left == 0) {
            break;
        }
        const uint64_t wanted = check ? 0 : left;
        for (uint32_t k = 0; k < lists; k++) {
            walk.Address[k] += piece;
            walk.Left[k] -= piece;
            if (walk.Left[k] == 0) {
                KX_XorWalkNext(&walk, k, wanted);
            }
        }
    }
    return failed;
}

// The walks of group `first` (the destination and up to 16 sources from `first` on), started
// and measured; 0 when a chain does not hold the job.
static uint32_t KX_XorGroupStart(KX_XOR_WALK* walk, const KX_XOR_REQUEST* request, uint32_t first,
                                 uint32_t count, uint64_t jobBytes, uint32_t join)
{
    KX_SG_CHUNK* const* sourceLists = static_cast<KX_SG_CHUNK* const*>(request->pSources);
    if (!KX_XorWalkStart(walk, 0, request->pDestination, request->Index, request->Offset, jobBytes,
                         join)) {
        return 0;
    }
    for (uint32_t k = 0; k < count; k++) {
        if (!KX_XorWalkStart(walk, 1 + k, sourceLists[first + k], request->Index, request->Offset,
                             jobBytes, join)) {
            return 0;
        }
    }
    return 1;
}

static void KX_XorListRun(KX_IOC* pIoc)
{
    const KX_XOR_REQUEST* request = pIoc->pServiceArgs;
    KX_SG_CHUNK* const* sourceLists = static_cast<KX_SG_CHUNK* const*>(request->pSources);
    const uint64_t jobBytes = KX_ListJobBytes(pIoc, request);
    const uint32_t sourceCount = request->Count;
    const uint32_t firstCount = sourceCount < KX_XOR_MAX_SOURCES ? sourceCount : KX_XOR_MAX_SOURCES;
    const uint32_t checkOp = (request->Operation & KX_XOR_OP_CHECK) != 0;
    KX_XOR_WALK walk;

    pIoc->Status = KX_STATUS_SUCCESS;
    if (jobBytes == 0) {
        return;
    }
    if (sourceCount == 0) {
        // Nothing moves, but a destination that does not hold the job is still refused.
        if (!KX_SgChainHolds(request->pDestination, request->Index, request->Offset, jobBytes)) {
            pIoc->Status = KX_STATUS_BUFFER_TOO_SMALL;
        }
        return;
    }
    // Every chain is measured before any byte moves; the first group's walks start from it.
    const uint32_t firstJoin = !(checkOp && firstCount == sourceCount);
    uint32_t whole = KX_XorGroupStart(&walk, request, 0, firstCount, jobBytes, firstJoin);
    for (uint32_t k = firstCount; k < sourceCount && whole; k++) {
        whole = KX_SgChainHolds(sourceLists[k], request->Index, request->Offset, jobBytes);
    }
    if (!whole) {
        pIoc->Status = KX_STATUS_BUFFER_TOO_SMALL;
        return;
    }
    const uint32_t firstFromDestination = (request->Operation & KX_XOR_OP_GENERATE) ? 0 : 1;
    uint32_t streamed = 0;
    for (uint32_t first = 0; first < sourceCount; first += KX_XOR_MAX_SOURCES) {
        uint32_t count = sourceCount - first;
        if (count > KX_XOR_MAX_SOURCES) {
            count = KX_XOR_MAX_SOURCES;
        }
        const uint32_t last = first + count == sourceCount;
        const uint32_t check = last && checkOp;
        const uint32_t fromDestination = first == 0 ? firstFromDestination : 1;
        if (first != 0) {
            // Measured above; this only starts the walks.
            KX_XorGroupStart(&walk, request, first, count, jobBytes, !check);
        }
        // A generated destination is written past the caches when the lists of its group
        // together outgrow a core's mid-level cache: it is not read again here (the parity goes
        // to a disk next), and keeping it cached would evict the sources still to come. Only a
        // destination that no later group reads back is streamed.
        const uint64_t footprint = (count + 1) * jobBytes;
        const uint32_t fromMemory = footprint > KX_XorMidCacheBytes();
        uint32_t storeMode = KX_XOR_STORE_CACHED;
        if (last && !fromDestination && fromMemory) {
            storeMode = footprint >= KX_XOR_MEMORY_FOOTPRINT ? KX_XOR_STORE_STREAM_MEMORY
                                                             : KX_XOR_STORE_STREAM;
            streamed = 1;
        }
        if (KX_XorGroup(KX_XorKernelForJob(count, fromMemory), &walk, count, jobBytes,
                        fromDestination, check, storeMode, fromMemory)) {
            pIoc->Status = KX_STATUS_XOR_ERROR;
        }
    }
    if (streamed) {
        // Streaming stores are weakly ordered: make them visible before the block moves on.
        _mm_sfence();
    }
}

void KX_OsXorList(KX_IOC* pIoc)
{
    KX_XorListRun(pIoc);
    pIoc->Callback(pIoc);
}

// The NVMe path runs on many processors at once; it touches only its block and its lists.
void KX_OsXorListNVMe(KX_IOC* pIoc)
{
    memset(pIoc->XorScratch, 0, sizeof(pIoc->XorScratch));
    KX_XorListRun(pIoc);
    pIoc->Callback(pIoc);
}

// ---------------------------------------------------------------------------------------
// Copy

// The memory at (index, offset) of a chain when the entry there holds all of bytes by itself;
// null otherwise, and the caller walks the chain instead. An index past its chunk's entries
// continues in the next chunk: that case is left to the walk too.
static uint8_t* KX_SgFlatRun(KX_SG_CHUNK* chunk, uint32_t index, uint32_t offset, uint64_t bytes)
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

// The copy over chains that the flat case does not fit: both are measured, then walked. Kept
// out of line, so that the flat case sets up no frame for the walk's cursors.
static __attribute__((noinline)) void KX_MemMoveListWalk(KX_IOC* pIoc, uint64_t jobBytes)
{
    const KX_XOR_REQUEST* request = pIoc->pServiceArgs;
    const KX_XOR_KERNEL_SET* kernels = jobBytes >= KX_CopyStreamBytes() ? KX_XorKernel() : nullptr;
    KX_SG_CURSOR source;
    KX_SG_CURSOR destination;
    uint32_t streamed = 0;

    pIoc->Status = KX_STATUS_SUCCESS;
    if (!KX_SgChainHolds(static_cast<KX_SG_CHUNK*>(request->pSources), request->SourceIndex,
                         request->SourceOffset, jobBytes) ||
        !KX_SgChainHolds(request->pDestination, request->Index, request->Offset, jobBytes)) {
        pIoc->Status = KX_STATUS_BUFFER_TOO_SMALL;
        pIoc->Callback(pIoc);
        return;
    }
    if (jobBytes != 0) {
        KX_SgCursorStart(&source, static_cast<KX_SG_CHUNK*>(request->pSources),
                         request->SourceIndex, request->SourceOffset);
        KX_SgCursorStart(&destination, request->pDestination, request->Index, request->Offset);
    }
    uint64_t left = jobBytes;
    while (left != 0) {
        KX_SgCursorRefill(&source);
        KX_SgCursorRefill(&destination);
        uint32_t piece = source.Left < destination.Left ? source.Left : destination.Left;
        if (left < piece) {
            piece = static_cast<uint32_t>(left);
        }
        const uint32_t blocks = piece & ~63u;
        if (kernels != nullptr && blocks != 0 && KX_XorIsAligned64(destination.pAddress)) {
            kernels->StreamCopy(destination.pAddress, source.pAddress, blocks);
            memcpy(destination.pAddress + blocks, source.pAddress + blocks, piece - blocks);
            streamed = 1;
        } else {
            memcpy(destination.pAddress, source.pAddress, piece);
        }
        KX_SgCursorAdvance(&source, piece);
        KX_SgCursorAdvance(&destination, piece);
        left -= piece;
    }
    if (streamed) {
        _mm_sfence();
    }
    pIoc->Callback(pIoc);
}

void KX_OsMemMoveList(KX_IOC* pIoc)
{
    const KX_XOR_REQUEST* request = pIoc->pServiceArgs;
    const uint64_t jobBytes = KX_ListJobBytes(pIoc, request);
    // Most copies are a page or a cache sub-block that one entry holds on either side: one
    // memcpy, without measuring and walking both chains.
    if (jobBytes < KX_COPY_STREAM_MIN_BYTES) {
        const uint8_t* from = KX_SgFlatRun(static_cast<KX_SG_CHUNK*>(request->pSources),
                                           request->SourceIndex, request->SourceOffset, jobBytes);
        uint8_t* to = from != nullptr ? KX_SgFlatRun(request->pDestination, request->Index,
                                                     request->Offset, jobBytes)
                                      : nullptr;
        if (to != nullptr) {
            memcpy(to, from, jobBytes);
            pIoc->Status = KX_STATUS_SUCCESS;
            pIoc->Callback(pIoc);
            return;
        }
    }
    KX_MemMoveListWalk(pIoc, jobBytes);
}

// ---------------------------------------------------------------------------------------
// Compare

// Compares two chains over the job from byte Offset of entry 0. Returns 1 and the byte
// position of the first difference, or 0 when they are equal.
static uint32_t KX_CompareTwoLists(KX_SG_CHUNK* first, KX_SG_CHUNK* second, uint32_t offset,
                                   uint64_t jobBytes, uint64_t* pDifference)
{
    KX_SG_CURSOR a;
    KX_SG_CURSOR b;
    KX_SgCursorStart(&a, first, 0, offset);
    KX_SgCursorStart(&b, second, 0, offset);
    uint64_t done = 0;
    while (done < jobBytes) {
        KX_SgCursorRefill(&a);
        KX_SgCursorRefill(&b);
        uint32_t piece = a.Left < b.Left ? a.Left : b.Left;
        if (jobBytes - done < piece) {
            piece = static_cast<uint32_t>(jobBytes - done);
        }
        if (memcmp(a.pAddress, b.pAddress, piece) != 0) {
            uint32_t i = 0;
            while (a.pAddress[i] == b.pAddress[i]) {
                i++;
            }
            *pDifference = done + i;
            return 1;
        }
        KX_SgCursorAdvance(&a, piece);
        KX_SgCursorAdvance(&b, piece);
        done += piece;
    }
    return 0;
}

// Lists are compared pairwise in order (0 with 1, 1 with 2, ...); the first difference found
// ends the job, and its sector is the one reported. Which pair differed is not recorded.
void KX_OsCompareList(KX_IOC* pIoc)
{
    const KX_XOR_REQUEST* request = pIoc->pServiceArgs;
    KX_SG_CHUNK* const* lists = static_cast<KX_SG_CHUNK* const*>(request->pSources);
    const uint64_t sectorBytes = (pIoc->Flags & KX_IOC_FLAG_4K) ? 4096 : 512;
    const uint64_t jobBytes = KX_ListJobBytes(pIoc, request);

    pIoc->Status = KX_STATUS_SUCCESS;
    for (uint32_t i = 0; i < request->Count; i++) {
        if (!KX_SgChainHolds(lists[i], 0, request->Offset, jobBytes)) {
            pIoc->Status = KX_STATUS_BUFFER_TOO_SMALL;
            pIoc->Callback(pIoc);
            return;
        }
    }
    for (uint32_t i = 1; i < request->Count && jobBytes != 0; i++) {
        uint64_t difference = 0;
        if (KX_CompareTwoLists(lists[i - 1], lists[i], request->Offset, jobBytes, &difference)) {
            pIoc->Status = KX_STATUS_COMPARE_MISMATCH;
            pIoc->IocsWanted = static_cast<uint16_t>(difference / sectorBytes);
            break;
        }
    }
    pIoc->Callback(pIoc);
}

// ---------------------------------------------------------------------------------------
// Copy and generate

// The walks of a copy-and-generate job: slot 0 the parity, slots 1 to n the sources, n + 1 to
// 2n their destinations.
constexpr uint32_t KX_COPY_XOR_WALKS = 1 + 2 * KX_IOC_MAX_SOURCE_LISTS;

// The last bytes of a piece that is not whole 64-byte blocks, byte by byte.
static void KX_CopyXorTail(uint8_t* parity, uint8_t* const* destinations,
                           const uint8_t* const* sources, uint32_t bytes, uint32_t count)
{
    for (uint32_t i = 0; i < bytes; i++) {
        uint8_t value = 0;
        for (uint32_t k = 0; k < count; k++) {
            destinations[k][i] = sources[k][i];
            value ^= sources[k][i];
        }
        parity[i] = value;
    }
}

uint32_t KX_CopyXorLists(const KX_COPY_XOR_JOB* job)
{
    const uint32_t n = job->Count;
    if (n == 0 || n > KX_IOC_MAX_SOURCE_LISTS) {
        return KX_STATUS_BUFFER_TOO_SMALL;
    }
    const KX_SG_POSITION* at[KX_COPY_XOR_WALKS];
    at[0] = &job->Parity;
    for (uint32_t k = 0; k < n; k++) {
        at[1 + k] = &job->Source[k];
        at[1 + n + k] = &job->Destination[k];
    }
    const uint32_t walks = 1 + 2 * n;
    for (uint32_t w = 0; w < walks; w++) {
        if (!KX_SgChainHolds(at[w]->pChunk, at[w]->Index, at[w]->Offset, job->Bytes)) {
            return KX_STATUS_BUFFER_TOO_SMALL;
        }
    }
    if (job->Bytes == 0) {
        return KX_STATUS_SUCCESS;
    }
    // Every byte lands where it would however the job is cut, so contiguous entries join.
    KX_SG_CURSOR cursor[KX_COPY_XOR_WALKS];
    for (uint32_t w = 0; w < walks; w++) {
        KX_SgCursorStart(&cursor[w], at[w]->pChunk, at[w]->Index, at[w]->Offset);
        KX_SgCursorJoin(&cursor[w], job->Bytes);
    }
    // The stores stay cached, even where the XOR engine would stream: the data units stay in
    // the cache as its lines, and with no stream a job is as fast as the copy it replaces
    // (measured: streaming every store took 1.7 times as long on 4- and 8-member stripes).
    const KX_XOR_COPY_KERNEL kernel = KX_XorCopyKernel();
    uint8_t* destinations[KX_IOC_MAX_SOURCE_LISTS];
    const uint8_t* sources[KX_IOC_MAX_SOURCE_LISTS];
    uint64_t left = job->Bytes;
    while (true) {
        uint32_t piece = left < cursor[0].Left ? static_cast<uint32_t>(left) : cursor[0].Left;
        for (uint32_t w = 1; w < walks; w++) {
            piece = cursor[w].Left < piece ? cursor[w].Left : piece;
        }
        for (uint32_t k = 0; k < n; k++) {
            sources[k] = cursor[1 + k].pAddress;
            destinations[k] = cursor[1 + n + k].pAddress;
        }
        const uint32_t blocks = piece & ~63u;
        const uint32_t tail = piece & 63u;
        if (blocks != 0) {
            kernel(cursor[0].pAddress, destinations, sources, blocks, n);
        }
        if (tail != 0) {
            for (uint32_t k = 0; k < n; k++) {
                sources[k] += blocks;
                destinations[k] += blocks;
            }
            KX_CopyXorTail(cursor[0].pAddress + blocks, destinations, sources, tail, n);
        }
        left -= piece;
        if (left == 0) {
            return KX_STATUS_SUCCESS;
        }
        for (uint32_t w = 0; w < walks; w++) {
            KX_SgCursorAdvance(&cursor[w], piece);
            if (cursor[w].Left == 0) {
                KX_SgCursorRefill(&cursor[w]);
                KX_SgCursorJoin(&cursor[w], left);
            }
        }
    }
}
