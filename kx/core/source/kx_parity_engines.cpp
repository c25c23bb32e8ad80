// The list engines: XOR (generate, accumulate, check), copy and compare over scatter-gather
// chains. Each takes one block whose pServiceArgs names the request, does the whole job at
// once, sets Status and ends by calling the block's Callback.
//
// A job is cut into pieces at every entry boundary of every list it walks, so the kernels
// always run over flat memory. Nothing here keeps state between calls: the XOR kernels combine
// the sources in registers, so the general engine is as reentrant as the NVMe one, and copy and
// compare keep everything on the stack. The one memory beyond the stack, the processor's
// scratch strip of a many-source generate, a job takes for itself and gives back before its
// callback.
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

static inline __attribute__((always_inline)) void KX_SgCursorLoad(KX_SG_CURSOR* cursor)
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
static inline __attribute__((always_inline)) void KX_SgCursorRefill(KX_SG_CURSOR* cursor)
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
static inline __attribute__((always_inline)) void KX_SgCursorJoin(KX_SG_CURSOR* cursor,
                                                                  uint64_t wanted)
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

// Moves the cursor, at the end of its run, on to its next run: the next entry that holds data
// and, with join, the entries that continue it in memory while the job wants more. The chain
// has been measured, so there is one while the job wants bytes.
static inline __attribute__((always_inline)) void KX_XorCursorNext(KX_SG_CURSOR* cursor,
                                                                   uint64_t wanted, uint32_t join)
{
    KX_SgCursorRefill(cursor);
    if (join) {
        KX_SgCursorJoin(cursor, wanted);
    }
}

// Cuts the next rows of a group out of its lists (cursor[0] the destination, then the
// sources): a row ends wherever a list's run ends, so that each row lies in flat memory in
// every list. At most KX_XOR_ROWS_MAX rows; a row that is not whole 64-byte blocks ends the
// batch, its last bytes left to the caller (*pTail). Moves the cursors past the rows unless the
// job ends with them, and returns the bytes the rows cover. All of it reads the chains and the
// cursors and stores little: a store waits while the kernel's last stores drain, and a few
// dozen of them cost as much as the kernel's work on a cache line of every list.
static uint64_t KX_XorRowsCut(KX_XOR_ROWS* rows, KX_SG_CURSOR* cursor, uint64_t jobLeft,
                              uint32_t join, uint32_t* pTail)
{
    const uint32_t lists = rows->Lists;
    // The row ends, ascending and distinct; the last is the end of the batch.
    uint64_t cut[KX_XOR_ROWS_MAX];
    uint32_t cuts = 1;
    cut[0] = jobLeft;
    for (uint32_t k = 0; k < lists; k++) {
        KX_SG_CURSOR c = cursor[k];
        uint64_t end = c.Left;
        uint32_t at = 0;
        while (end < cut[cuts - 1]) {
            while (cut[at] < end) {
                at++;
            }
            if (cut[at] != end) {
                // A full set drops its last end, and the batch ends earlier.
                const uint32_t last = cuts < KX_XOR_ROWS_MAX ? cuts : KX_XOR_ROWS_MAX - 1;
                for (uint32_t i = last; i > at; i--) {
                    cut[i] = cut[i - 1];
                }
                cut[at] = end;
                cuts = last + 1;
            }
            c.Left = 0;
            KX_XorCursorNext(&c, jobLeft - end, join);
            end += c.Left;
        }
    }
    uint32_t count = cuts;
    uint64_t from = 0;
    *pTail = 0;
    for (uint32_t r = 0; r < cuts; r++) {
        const uint64_t bytes = cut[r] - from;
        rows->Bytes[r] = static_cast<uint32_t>(bytes & ~uint64_t(63));
        if ((bytes & 63) != 0) {
            *pTail = static_cast<uint32_t>(bytes & 63);
            count = r + 1;
            break;
        }
        from = cut[r];
    }
    rows->Rows = count;
    const uint64_t window = cut[count - 1];
    const uint32_t goesOn = window < jobLeft;

    // Each list's address at the start of every row, and where it goes on after the last. A
    // row starts inside the list's run or where it ends, since every run end is a cut.
    for (uint32_t k = 0; k < lists; k++) {
        KX_SG_CURSOR c = cursor[k];
        uint64_t runStart = 0;
        uint64_t runEnd = c.Left;
        uint64_t at = 0;
        for (uint32_t r = 0; r <= count; r++) {
            if (at == runEnd && (r < count || goesOn)) {
                c.Left = 0;
                KX_XorCursorNext(&c, jobLeft - runEnd, join);
                runStart = runEnd;
                runEnd += c.Left;
            }
            rows->Address[r * lists + k] = c.pAddress + (at - runStart);
            if (r < count) {
                at = cut[r];
            }
        }
        if (goesOn) {
            c.pAddress += window - runStart;
            c.Left = static_cast<uint32_t>(runEnd - window);
            cursor[k] = c;
        }
    }
    return window;
}

// Starts a list's walk at (index, offset) on its first byte, with the entries that continue
// it joined (join) while the job wants more. The chain has been measured.
static void KX_XorCursorStart(KX_SG_CURSOR* cursor, KX_SG_CHUNK* chunk, uint32_t index,
                              uint32_t offset, uint64_t jobBytes, uint32_t join)
{
    KX_SgCursorStart(cursor, chunk, index, offset);
    if (cursor->Left == 0 || join) {
        KX_XorCursorNext(cursor, jobBytes, join);
    }
}

// One group of up to 16 sources over cursors already started: one pass over the destination,
// in batches of rows. Returns 1 when a checked row failed. A check keeps to the entries, since
// a failed row is left as it was from its failing block on; generating and accumulating give
// the same bytes however the job is cut, so their contiguous entries join. Lists from memory
// (fetchAhead) are fetched ahead of the kernels' walk, on across rows.
static uint32_t KX_XorGroup(const KX_XOR_KERNEL_SET* kernels, KX_XOR_ROWS* pRows,
                            KX_SG_CURSOR* cursor, uint32_t count, uint64_t jobBytes,
                            uint32_t fromDestination, uint32_t check, uint32_t storeMode,
                            uint32_t fetchAhead)
{
    KX_XOR_ROWS& rows = *pRows;
    rows.Lists = count + 1;
    uint32_t failed = 0;
    uint64_t left = jobBytes;
    while (left != 0) {
        uint32_t tail = 0;
        left -= KX_XorRowsCut(&rows, cursor, left, !check, &tail);
        const uint32_t last = rows.Rows - 1;
        if (check) {
            for (uint32_t r = 0; r < rows.Rows; r++) {
                uint8_t* const* row = rows.Address + r * rows.Lists;
                // A failed row keeps its failing block and everything after it.
                const uint32_t bad =
                    rows.Bytes[r] != 0 &&
                    kernels->Check(row[0], row + 1, rows.Bytes[r], count, fromDestination);
                failed |= bad;
                if (!bad && r == last && tail != 0) {
                    const uint8_t* tails[KX_XOR_MAX_SOURCES];
                    for (uint32_t k = 0; k < count; k++) {
                        tails[k] = row[1 + k] + rows.Bytes[r];
                    }
                    failed |= KX_XorCheckTail(row[0] + rows.Bytes[r], tails, tail, count,
                                              fromDestination);
                }
            }
            continue;
        }
        kernels->XorRows(&rows, fromDestination, storeMode, fetchAhead);
        if (tail != 0) {
            uint8_t* const* row = rows.Address + last * rows.Lists;
            const uint8_t* tails[KX_XOR_MAX_SOURCES];
            for (uint32_t k = 0; k < count; k++) {
                tails[k] = row[1 + k] + rows.Bytes[last];
            }
            KX_XorTail(row[0] + rows.Bytes[last], tails, tail, count, fromDestination);
        }
    }
    return failed;
}

// The next entry of a chain from `entry` on, at the end of its chunk the first of the chunks
// after it that holds one; null when the chain ends. `end` is the end of entry's chunk.
static inline __attribute__((always_inline)) const KX_SG_ENTRY*
KX_XorLockstepEntry(KX_SG_CHUNK** chunk, const KX_SG_ENTRY* entry, const KX_SG_ENTRY** end)
{
    while (entry == *end) {
        *chunk = (*chunk)->pNext;
        if (*chunk == nullptr) {
            return nullptr;
        }
        entry = (*chunk)->Entry;
        *end = entry + KX_ChunkEntries(*chunk);
    }
    return entry;
}

static inline __attribute__((always_inline)) void KX_XorFetchChunk(const KX_SG_CHUNK* chunk)
{
    if (chunk == nullptr) {
        return;
    }
    const char* p = reinterpret_cast<const char*>(chunk);
    for (uint32_t line = 0; line < sizeof(KX_SG_CHUNK); line += 64) {
        _mm_prefetch(p + line, _MM_HINT_T0);
    }
}

// The rows of a job whose lists all go on in another entry at the same places, within
// KX_XOR_ROWS_MAX entries of the start, every entry whole 64-byte blocks: the shape of lists of
// pool buffers. The destination's entries give the rows and every source must have entries of
// the same lengths; one pass over each list's entries both measures it and fills its column of
// the rows, and rows whose every list goes on in the same memory join. Returns 0, with nothing
// moved, for a job of any other shape (or a list that does not hold it); the general walk then
// measures and cuts it.
static uint32_t KX_XorRowsLockstep(KX_XOR_ROWS* rows, const KX_XOR_REQUEST* request,
                                   KX_SG_CHUNK* const* sourceLists, uint32_t count,
                                   uint64_t jobBytes)
{
    const uint32_t lists = count + 1;
    const uint32_t offset = request->Offset;
    if ((offset & 63) != 0) {
        return 0;
    }
    // The chains are cold in the first-level cache after the last job's walk: fetching every
    // list's first chunk at once costs one wait instead of one per list.
    KX_XorFetchChunk(request->pDestination);
    for (uint32_t k = 0; k < count; k++) {
        KX_XorFetchChunk(sourceLists[k]);
    }
    rows->Lists = lists;
    uint32_t length[KX_XOR_ROWS_MAX];
    // Bit r: row r + 1 goes on where row r ends, in every list so far.
    uint32_t joins = ~0u;

    // The destination: the rows' lengths.
    uint32_t index = request->Index;
    KX_SG_CHUNK* chunk = KX_SgStartChunk(request->pDestination, &index);
    if (chunk == nullptr) {
        return 0;
    }
    const KX_SG_ENTRY* end = chunk->Entry + KX_ChunkEntries(chunk);
    const KX_SG_ENTRY* entry = chunk->Entry + index;
    uint64_t skip = offset;
    uint64_t held = 0;
    uintptr_t last = 0;
    uint32_t entries = 0;
    while (true) {
        const uint32_t bytes = entry->Length;
        const uintptr_t address = static_cast<uintptr_t>(entry->Address);
        if (bytes <= skip || address == 0 || (bytes & 63) != 0) {
            return 0;
        }
        if (entries != 0) {
            joins &= ~(uint32_t(address != last) << (entries - 1));
        }
        length[entries] = bytes;
        rows->Address[entries * lists] = reinterpret_cast<uint8_t*>(address + skip);
        const uint64_t run = bytes - skip < jobBytes - held ? bytes - skip : jobBytes - held;
        rows->Bytes[entries] = static_cast<uint32_t>(run);
        last = address + bytes;
        held += run;
        skip = 0;
        entries++;
        if (held == jobBytes) {
            break;
        }
        entry = KX_XorLockstepEntry(&chunk, entry + 1, &end);
        if (entry == nullptr || entries == KX_XOR_ROWS_MAX) {
            return 0;
        }
    }
    const uint32_t final = entries - 1;
    // Nothing of a list is read past the job: it goes on, for the kernels' fetching, where the
    // job ends.
    rows->Address[entries * lists] = rows->Address[final * lists] + rows->Bytes[final];

    // The sources: entries of the same lengths.
    for (uint32_t k = 1; k < lists; k++) {
        index = request->Index;
        chunk = KX_SgStartChunk(sourceLists[k - 1], &index);
        if (chunk == nullptr) {
            return 0;
        }
        end = chunk->Entry + KX_ChunkEntries(chunk);
        entry = chunk->Entry + index;
        uintptr_t address = static_cast<uintptr_t>(entry->Address);
        if (entry->Length != length[0] || address == 0) {
            return 0;
        }
        rows->Address[k] = reinterpret_cast<uint8_t*>(address + offset);
        for (uint32_t r = 1; r < entries; r++) {
            last = address + length[r - 1];
            entry = KX_XorLockstepEntry(&chunk, entry + 1, &end);
            if (entry == nullptr) {
                return 0;
            }
            address = static_cast<uintptr_t>(entry->Address);
            if (entry->Length != length[r] || address == 0) {
                return 0;
            }
            joins &= ~(uint32_t(address != last) << (r - 1));
            rows->Address[r * lists + k] = reinterpret_cast<uint8_t*>(address);
        }
        rows->Address[entries * lists + k] = rows->Address[final * lists + k] + rows->Bytes[final];
    }

    // Rows that continue each other in every list are walked as one.
    uint32_t to = 0;
    for (uint32_t r = 1; r <= entries; r++) {
        if (r < entries && (joins & (1u << (r - 1))) != 0 &&
            uint64_t(rows->Bytes[to]) + rows->Bytes[r] <= KX_SG_JOIN_LIMIT) {
            rows->Bytes[to] += rows->Bytes[r];
            continue;
        }
        to++;
        if (to != r) {
            if (r < entries) {
                rows->Bytes[to] = rows->Bytes[r];
            }
            for (uint32_t k = 0; k < lists; k++) {
                rows->Address[to * lists + k] = rows->Address[r * lists + k];
            }
        }
    }
    rows->Rows = to;
    return 1;
}

// 1 when the kernels walk a group through a strip: a generate of many sources past the caches.
// Only then is the processor's scratch taken, since taking it is an interlocked exchange, which
// waits for the stores of the job before.
static inline uint32_t KX_XorWantsStrip(uint32_t storeMode, uint32_t count,
                                        uint32_t fromDestination)
{
    return storeMode == KX_XOR_STORE_STREAM_MEMORY && count >= KX_XOR_STRIP_MIN_SOURCES &&
           !fromDestination;
}

static void KX_XorListRunGuarded(KX_IOC* pIoc, KX_XOR_STATE_GUARD* pGuard)
{
    const KX_XOR_REQUEST* request = pIoc->pServiceArgs;
    KX_SG_CHUNK* const* sourceLists = static_cast<KX_SG_CHUNK* const*>(request->pSources);
    const uint64_t jobBytes = KX_ListJobBytes(pIoc, request);
    const uint32_t sourceCount = request->Count;
    const uint32_t checkOp = (request->Operation & KX_XOR_OP_CHECK) != 0;

    pIoc->Status = KX_STATUS_SUCCESS;
    if (jobBytes == 0) {
        return;
    }
    const uint32_t firstFromDestination = (request->Operation & KX_XOR_OP_GENERATE) ? 0 : 1;
    KX_XOR_ROWS rows;
    rows.pStrip = nullptr;
    uint32_t slot = 0;
    if (!checkOp && sourceCount != 0 && sourceCount <= KX_XOR_MAX_SOURCES &&
        KX_XorRowsLockstep(&rows, request, sourceLists, sourceCount, jobBytes)) {
        const uint64_t footprint = (sourceCount + 1) * jobBytes;
        const uint32_t fromMemory = footprint > KX_XorMidCacheBytes();
        uint32_t storeMode = KX_XOR_STORE_CACHED;
        if (!firstFromDestination && fromMemory) {
            storeMode = footprint >= KX_XOR_MEMORY_FOOTPRINT ? KX_XOR_STORE_STREAM_MEMORY
                                                             : KX_XOR_STORE_STREAM;
        }
        if (KX_XorWantsStrip(storeMode, sourceCount, firstFromDestination)) {
            rows.pStrip = KX_XorScratchTake(&slot);
        }
        KX_XorGuarded(KX_XorKernelForJob(sourceCount, fromMemory), pGuard)
            ->XorRows(&rows, firstFromDestination, storeMode, fromMemory);
        if (rows.pStrip != nullptr) {
            KX_XorScratchGive(slot);
        }
        if (storeMode != KX_XOR_STORE_CACHED) {
            _mm_sfence();
        }
        return;
    }
    // Every chain is measured before any byte moves.
    uint32_t whole =
        KX_SgChainHolds(request->pDestination, request->Index, request->Offset, jobBytes);
    for (uint32_t k = 0; k < sourceCount && whole; k++) {
        whole = KX_SgChainHolds(sourceLists[k], request->Index, request->Offset, jobBytes);
    }
    if (!whole) {
        pIoc->Status = KX_STATUS_BUFFER_TOO_SMALL;
        return;
    }
    uint32_t streamed = 0;
    KX_SG_CURSOR cursor[1 + KX_XOR_MAX_SOURCES];
    for (uint32_t first = 0; first < sourceCount; first += KX_XOR_MAX_SOURCES) {
        uint32_t count = sourceCount - first;
        if (count > KX_XOR_MAX_SOURCES) {
            count = KX_XOR_MAX_SOURCES;
        }
        const uint32_t last = first + count == sourceCount;
        const uint32_t check = last && checkOp;
        const uint32_t fromDestination = first == 0 ? firstFromDestination : 1;
        KX_XorCursorStart(&cursor[0], request->pDestination, request->Index, request->Offset,
                          jobBytes, !check);
        for (uint32_t k = 0; k < count; k++) {
            KX_XorCursorStart(&cursor[1 + k], sourceLists[first + k], request->Index,
                              request->Offset, jobBytes, !check);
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
        if (KX_XorWantsStrip(storeMode, count, fromDestination)) {
            rows.pStrip = KX_XorScratchTake(&slot);
        }
        // The lists are not fetched ahead of the walk, not even from memory: on 16 MiB jobs of
        // 16 KB entries from a shuffled pool the walk went 1.05 to 1.4 times as fast without the
        // fetches, with 2 to 8 sources on both the AVX-512 and the AVX2 kernel (they only crowd
        // the memory that the hardware's own fetching already keeps busy).
        if (KX_XorGroup(KX_XorGuarded(KX_XorKernelForJob(count, fromMemory), pGuard), &rows, cursor,
                        count, jobBytes, fromDestination, check, storeMode, 0)) {
            pIoc->Status = KX_STATUS_XOR_ERROR;
        }
        if (rows.pStrip != nullptr) {
            KX_XorScratchGive(slot);
            rows.pStrip = nullptr;
        }
    }
    if (streamed) {
        // Streaming stores are weakly ordered: make them visible before the block moves on.
        _mm_sfence();
    }
}

// The job runs inside one hold on the vector state, given back before the block moves on.
static void KX_XorListRun(KX_IOC* pIoc)
{
    KX_XOR_STATE_GUARD guard;
    KX_XorGuardStart(&guard);
    KX_XorListRunGuarded(pIoc, &guard);
    KX_XorGuardEnd(&guard);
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

// The copy over chains that the flat case does not fit: both are measured, then walked. Kept
// out of line, so that the flat case sets up no frame for the walk's cursors.
static __attribute__((noinline)) void KX_MemMoveListWalk(KX_IOC* pIoc, uint64_t jobBytes)
{
    const KX_XOR_REQUEST* request = pIoc->pServiceArgs;
    KX_XOR_STATE_GUARD guard;
    KX_XorGuardStart(&guard);
    const KX_XOR_KERNEL_SET* kernels =
        jobBytes >= KX_CopyStreamBytes() ? KX_XorGuarded(KX_XorKernel(), &guard) : nullptr;
    KX_SG_CURSOR source;
    KX_SG_CURSOR destination;
    uint32_t streamed = 0;

    pIoc->Status = KX_STATUS_SUCCESS;
    if (!KX_SgChainHolds(static_cast<KX_SG_CHUNK*>(request->pSources), request->SourceIndex,
                         request->SourceOffset, jobBytes) ||
        !KX_SgChainHolds(request->pDestination, request->Index, request->Offset, jobBytes)) {
        pIoc->Status = KX_STATUS_BUFFER_TOO_SMALL;
        KX_XorGuardEnd(&guard);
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
    KX_XorGuardEnd(&guard);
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

static uint32_t KX_CopyXorListsGuarded(const KX_COPY_XOR_JOB* job, KX_XOR_STATE_GUARD* pGuard)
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
    KX_XOR_COPY_KERNEL kernel = KX_XorCopyKernel();
    if (kernel != KX_XorCopyKernelOf(KX_XOR_KERNEL_SSE2)) {
        const uint32_t family = kernel == KX_XorCopyKernelOf(KX_XOR_KERNEL_AVX512)
                                    ? KX_XOR_KERNEL_AVX512
                                    : KX_XOR_KERNEL_AVX2;
        if (!KX_XorGuardAllows(family, pGuard)) {
            kernel = KX_XorCopyKernelOf(KX_XOR_KERNEL_SSE2);
        }
    }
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

uint32_t KX_CopyXorLists(const KX_COPY_XOR_JOB* job)
{
    KX_XOR_STATE_GUARD guard;
    KX_XorGuardStart(&guard);
    const uint32_t status = KX_CopyXorListsGuarded(job, &guard);
    KX_XorGuardEnd(&guard);
    return status;
}
