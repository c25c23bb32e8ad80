// The per-instruction-set XOR kernels behind the parity engines and the public block kernels.
// Every kernel takes 1 to 16 sources (the callers check) and works in whole 64-byte blocks.
#pragma once

#include <cstdint>

#include <xmmintrin.h>

#include "kx_ioc.h"
#include "kx_parity.h"

// How a XOR kernel stores the destination.
constexpr uint32_t KX_XOR_STORE_CACHED = 0;
// Past the caches: the job's lists outgrow a core's mid-level cache.
constexpr uint32_t KX_XOR_STORE_STREAM = 1;
// Past the caches, and the job is far larger than the last-level cache as well.
constexpr uint32_t KX_XOR_STORE_STREAM_MEMORY = 2;

// Rows a kernel takes in one call: a 128 KiB job over 16 KB pool buffers. The table lives on
// the engine's stack (1.2 KB with 16 sources).
constexpr uint32_t KX_XOR_ROWS_MAX = 8;

// Bytes of the strip a generate of many sources streamed from memory goes through: it stays in
// a 32 KB first-level cache beside the lists' lines (measured on 16 MiB scattered jobs with 15
// sources: 4, 8 and 16 KB strips within a percent of each other).
constexpr uint32_t KX_XOR_STRIP_BYTES = 8192;
// Sources from which on such a generate takes the strip.
constexpr uint32_t KX_XOR_STRIP_MIN_SOURCES = 12;

// The current processor's scratch strip (KX_XOR_STRIP_BYTES, 64-byte aligned) for one job, and
// its slot for the give; null when there is no slot or another job on this processor holds it.
uint8_t* KX_XorScratchTake(uint32_t* pSlot);
void KX_XorScratchGive(uint32_t Slot);

// The next stretch of a job over scattered lists, cut where any list goes on in another entry,
// so that each row lies in flat memory in every list. Row r covers Bytes[r] bytes (whole
// 64-byte blocks) of each list: the destination at Address[r * Lists] and the sources after
// it. Row Rows holds where each list goes on after the last row, for the kernels to fetch into.
struct KX_XOR_ROWS {
    uint32_t Rows;  // 1 to KX_XOR_ROWS_MAX
    uint32_t Lists; // the destination and the sources, 2 to 1 + KX_XOR_MAX_SOURCES
    // Null, or a strip of KX_XOR_STRIP_BYTES that the kernels may use for the call (a
    // processor's scratch).
    uint8_t* pStrip;
    uint32_t Bytes[KX_XOR_ROWS_MAX];
    uint8_t* Address[(KX_XOR_ROWS_MAX + 1) * (1 + KX_XOR_MAX_SOURCES)];
};

struct KX_XOR_KERNEL_SET {
    uint32_t Id;
    const char* Name;
    // pDestination := (StartFromDestination ? pDestination : 0) ^ every source. With a streaming
    // store mode and a 64-byte aligned destination the stores bypass the cache; the caller then
    // issues a store fence before it hands the data on. ppAhead is null, or names where the
    // destination (slot 0) and each source (slots 1 to SourceCount) go on after these bytes:
    // the kernel then fetches the lists ahead of its walk, on across that boundary.
    void (*Xor)(uint8_t* pDestination, const uint8_t* const* ppSources, uint32_t Bytes,
                uint32_t SourceCount, uint32_t StartFromDestination, uint32_t StoreMode,
                const uint8_t* const* ppAhead);
    // Xor over every row of pRows (Lists - 1 sources), in one walk: nothing is stored between
    // rows but the destination. With FetchAhead each list is fetched ahead of the walk, on
    // across rows into where it goes on.
    void (*XorRows)(const KX_XOR_ROWS* pRows, uint32_t StartFromDestination, uint32_t StoreMode,
                    uint32_t FetchAhead);
    // Block by block: when (StartFromDestination ? pDestination : 0) ^ every source is zero the
    // block is zeroed and the walk goes on; at the first block that is not, returns 1 and leaves
    // that block and the rest untouched. Returns 0 when every block passed.
    uint32_t (*Check)(uint8_t* pDestination, const uint8_t* const* ppSources, uint32_t Bytes,
                      uint32_t SourceCount, uint32_t StartFromDestination);
    // Plain copy of whole 64-byte blocks with stores that bypass the cache (the copy engine's
    // form for jobs far larger than the caches); the destination is 64-byte aligned.
    void (*StreamCopy)(uint8_t* pDestination, const uint8_t* pSource, uint32_t Bytes);
};

// How far ahead of its walk a kernel fetches lists that come from memory, when its caller asks
// (the one pass over lists of a few pool buffers). The general list walk no longer asks: on
// 16 MiB jobs of scattered 16 KB entries the walk was faster without the fetches than with
// them 1 KB ahead, and 4 KB ahead or distances staggered by list did no better than 1 KB.
constexpr uint64_t KX_XOR_AHEAD_BYTES = 1024;

// Fetches `lines` lines at byte `at` of an input of `len` bytes, or past its end, of where it
// goes on. A fetch never faults, so a short next entry costs at most a wasted line.
static inline __attribute__((always_inline)) void KX_XorFetchAhead(const uint8_t* pInput,
                                                                   const uint8_t* pAhead,
                                                                   uint64_t at, uint64_t len,
                                                                   uint32_t lines)
{
    const char* p = reinterpret_cast<const char*>(at < len ? pInput + at : pAhead + (at - len));
    for (uint32_t i = 0; i < lines; i++) {
        _mm_prefetch(p + 64 * i, _MM_HINT_T0);
    }
}

extern const KX_XOR_KERNEL_SET KX_XorKernelSse2;
extern const KX_XOR_KERNEL_SET KX_XorKernelAvx2;
extern const KX_XOR_KERNEL_SET KX_XorKernelAvx512;

// Bytes of one core's mid-level cache, read from the processor once; the engines stream a
// destination whose group outgrows it.
uint64_t KX_XorMidCacheBytes();
constexpr uint64_t KX_XOR_DEFAULT_MID_CACHE_BYTES = 512 * 1024;

// Bytes of the last-level cache, read from the processor once; the copy engine streams only a
// copy that would not fit most of it.
uint64_t KX_XorLastCacheBytes();
constexpr uint64_t KX_XOR_DEFAULT_LAST_CACHE_BYTES = 8 * 1024 * 1024;

// The kernel set in use; chosen on first call.
const KX_XOR_KERNEL_SET* KX_XorKernel();

// Sources of the memory-bound jobs that the automatic choice serves with the AVX2 kernel on a
// processor whose widest is AVX-512.
constexpr uint32_t KX_XOR_MEMORY_NARROW_MIN_SOURCES = 1;
constexpr uint32_t KX_XOR_MEMORY_NARROW_MAX_SOURCES = KX_XOR_MAX_SOURCES;

// The kernel set for a group of SourceCount sources whose lists come from memory (FromMemory)
// or from the caches: the one in use, or under the automatic choice the one measured faster
// for that shape.
const KX_XOR_KERNEL_SET* KX_XorKernelForJob(uint32_t SourceCount, uint32_t FromMemory);
// The measured choice for jobs in the caches. Each timed shape is a 64 KiB job of 2, 3, 4 and
// 8 sources; a count between two shapes takes the lower one's verdict (1 takes 2's, 9 to 16
// take 8's). Every supported family from AVX2 up is timed over every shape in
// KX_XOR_TIMING_ROUNDS rounds; a round times each family once, one after the other.
constexpr uint32_t KX_XOR_TIMED_SHAPES = 4;
constexpr uint32_t KX_XOR_TIMING_ROUNDS = 16;
constexpr uint32_t KX_XOR_TIMED_JOB_BYTES = 64 * 1024;
extern const uint32_t KX_XorTimedSources[KX_XOR_TIMED_SHAPES];
struct KX_XOR_KERNEL_TIMES {
    uint32_t Timed; // bit k: family k was timed
    uint64_t Ticks[KX_XOR_KERNEL_COUNT][KX_XOR_TIMED_SHAPES][KX_XOR_TIMING_ROUNDS];
};
// Sets the in-cache choice from the times, round against round: each round gives the widest
// family's time over a narrower one's, and the median of those ratios is the race's verdict.
// Answers 1 when the times were steady (no reading zero, and the middle half of every race's
// ratios within a fifth of its median), 0 when not, and then the widest family serves every
// in-cache shape as before any measurement. A narrower family takes a shape only when the
// median has the widest slower by more than a twentieth: a closer race leaves the fixed rule.
uint32_t KX_XorChooseFromTimes(const KX_XOR_KERNEL_TIMES* pTimes);
// The family the measurement chose for in-cache jobs of SourceCount sources, or null when the
// widest serves them.
const KX_XOR_KERNEL_SET* KX_XorMeasuredKernel(uint32_t SourceCount);

// `Set` with the vector state saved for it in the job's guard, or the SSE2 set when the save is
// refused. Every kernel of a job is taken through here, between KX_XorGuardStart and End.
const KX_XOR_KERNEL_SET* KX_XorGuarded(const KX_XOR_KERNEL_SET* Set, KX_XOR_STATE_GUARD* pGuard);
// 1 when a kernel of family `KernelId` may run in the job (saving the state as it needs).
uint32_t KX_XorGuardAllows(uint32_t KernelId, KX_XOR_STATE_GUARD* pGuard);

inline uint32_t KX_XorIsAligned64(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 63u) == 0 ? 1u : 0u;
}
