// XOR kernels on 256-bit AVX2 registers. The general walks combine a strip of four 64-byte
// blocks in eight registers, so each source pointer is fetched from the array once per 256
// bytes; the walks for a few inputs keep every pointer in a register and go in strips of two
// blocks (four for eight or nine inputs kept in cache). The functions carry their own target
// attribute: the file builds for every x86-64 processor and the kernel is chosen at run time
// only where AVX2 exists.
#include <immintrin.h>

#include "kx_parity.h"
#include "kx_xor_kernels.h"

#define KX_AVX2 __attribute__((target("avx2")))

// Registers named a0 to a7 (a0 to a3 for a two-block strip) hold a strip; spelling each one
// out keeps them in registers.
#define KX_AVX2_EACH(X)  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)
#define KX_AVX2_EACH4(X) X(0) X(1) X(2) X(3)

static inline __attribute__((always_inline)) KX_AVX2 __m256i LoadAvx2(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The 64-byte blocks a walk leaves after its last whole strip, from `off` to `len`: first ^ every
// source from s[k0] on, stored cached.
static inline __attribute__((always_inline)) KX_AVX2 void
XorAvx2Blocks(uint8_t* d, const uint8_t* first, const uint8_t* const* s, uint32_t k0, uint32_t n,
              uint64_t off, uint64_t len)
{
    for (; off < len; off += 64) {
        __m256i a0 = LoadAvx2(first + off);
        __m256i a1 = LoadAvx2(first + off + 32);
        for (uint32_t k = k0; k < n; k++) {
            a0 = _mm256_xor_si256(a0, LoadAvx2(s[k] + off));
            a1 = _mm256_xor_si256(a1, LoadAvx2(s[k] + off + 32));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + off), a0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + off) + 1, a1);
    }
}

// ahead: null, or where the destination and each source go on (the kernel set's ppAhead).
static inline __attribute__((always_inline)) KX_AVX2 void
XorAvx2Strips(uint8_t* d, const uint8_t* const* s, const uint8_t* const* ahead, uint64_t len,
              uint32_t n, uint32_t fromDest, bool stream)
{
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    uint64_t off = 0;
    for (; off + 256 <= len; off += 256) {
        if (ahead != nullptr) {
            const uint64_t at = off + KX_XOR_AHEAD_BYTES;
            KX_XorFetchAhead(first, ahead[k0], at, len, 4);
            for (uint32_t k = k0; k < n; k++) {
                KX_XorFetchAhead(s[k], ahead[1 + k], at, len, 4);
            }
        }
        const uint8_t* f = first + off;
#define KX_LOAD(i) __m256i a##i = LoadAvx2(f + 32 * i);
        KX_AVX2_EACH(KX_LOAD)
#undef KX_LOAD
        // The last source first: with many sources in buffers that share cache sets (every
        // 4 KB-aligned buffer does) this order keeps more of the lines the hardware fetched
        // ahead; measured up to a quarter faster with 15 sources, the same with few.
        for (uint32_t k = n; k-- > k0;) {
            const uint8_t* p = s[k] + off;
#define KX_FOLD(i) a##i = _mm256_xor_si256(a##i, LoadAvx2(p + 32 * i));
            KX_AVX2_EACH(KX_FOLD)
#undef KX_FOLD
        }
        __m256i* o = reinterpret_cast<__m256i*>(d + off);
        if (stream) {
#define KX_STORE(i) _mm256_stream_si256(o + i, a##i);
            KX_AVX2_EACH(KX_STORE)
#undef KX_STORE
        } else {
#define KX_STORE(i) _mm256_storeu_si256(o + i, a##i);
            KX_AVX2_EACH(KX_STORE)
#undef KX_STORE
        }
    }
    XorAvx2Blocks(d, first, s, k0, n, off, len); // up to three blocks
}

// Sixteen or so sources streamed from memory: a strip of two blocks asks for half as many lines
// of each source at once as the four-block strip, and keeps the memory busier (measured: about
// a sixth faster with 15 sources on 16 MiB jobs, no gain with few sources).
static KX_AVX2 void XorAvx2MemoryStrips(uint8_t* d, const uint8_t* const* s,
                                        const uint8_t* const* ahead, uint64_t len, uint32_t n,
                                        uint32_t fromDest)
{
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    uint64_t off = 0;
    for (; off + 128 <= len; off += 128) {
        if (ahead != nullptr) {
            const uint64_t at = off + KX_XOR_AHEAD_BYTES;
            KX_XorFetchAhead(first, ahead[k0], at, len, 2);
            for (uint32_t k = k0; k < n; k++) {
                KX_XorFetchAhead(s[k], ahead[1 + k], at, len, 2);
            }
        }
        const uint8_t* f = first + off;
#define KX_LOAD(i) __m256i a##i = LoadAvx2(f + 32 * i);
        KX_AVX2_EACH4(KX_LOAD)
#undef KX_LOAD
        for (uint32_t k = n; k-- > k0;) {
            const uint8_t* p = s[k] + off;
#define KX_FOLD(i) a##i = _mm256_xor_si256(a##i, LoadAvx2(p + 32 * i));
            KX_AVX2_EACH4(KX_FOLD)
#undef KX_FOLD
        }
        __m256i* o = reinterpret_cast<__m256i*>(d + off);
#define KX_STORE(i) _mm256_stream_si256(o + i, a##i);
        KX_AVX2_EACH4(KX_STORE)
#undef KX_STORE
    }
    XorAvx2Blocks(d, first, s, k0, n, off, len); // at most one block
}

// Strips for a few inputs known at compile time: in[0] is the first (the destination itself
// when accumulating), in[1] to in[t - 1] the rest. The source walk unrolls and every input
// pointer stays in a register instead of being fetched from the array for each strip
// (measured: a twentieth faster with eight sources on 16 MiB jobs). Past nine inputs the
// pointers no longer fit the registers and the spills cost more than the loop. With the
// pointers in registers a strip of two blocks is enough: each destination line is filled
// sooner, cached or streamed (measured: up to a twentieth faster than four-block strips with
// two to four sources on 64 KiB jobs).
// Eight or nine inputs kept in cache go in strips of four blocks first: in 64 KiB jobs over 16 KB
// pool entries, whose every input starts on the same first-level cache set, 8 sources went
// about a sixteenth faster than in strips of two (2 to 4 sources did not gain).
constexpr uint32_t KX_AVX2_WIDE_STRIP_INPUTS = 8;

// The strips of a fixed walk, `bytes` at a time in the registers EACH names, from `off` on.
#define KX_AVX2_LOAD_F(i)   __m256i a##i = LoadAvx2(f + 32 * i);
#define KX_AVX2_FOLD_P(i)   a##i = _mm256_xor_si256(a##i, LoadAvx2(p + 32 * i));
#define KX_AVX2_STREAM_O(i) _mm256_stream_si256(o + i, a##i);
#define KX_AVX2_STORE_O(i)  _mm256_storeu_si256(o + i, a##i);
#define KX_AVX2_FIXED_STRIPS(EACH, bytes)                                                          \
    for (; off + (bytes) <= len; off += (bytes)) {                                                 \
        if (nx != nullptr) {                                                                       \
            _Pragma("GCC unroll 9") for (uint32_t k = 0; k < t; k++)                               \
            {                                                                                      \
                KX_XorFetchAhead(in[k], nx[k], off + KX_XOR_AHEAD_BYTES, len, (bytes) / 64);       \
            }                                                                                      \
        }                                                                                          \
        const uint8_t* f = in[0] + off;                                                            \
        EACH(KX_AVX2_LOAD_F)                                                                       \
        _Pragma("GCC unroll 9") for (uint32_t k = t - 1; k >= 1; k--)                              \
        {                                                                                          \
            const uint8_t* p = in[k] + off;                                                        \
            EACH(KX_AVX2_FOLD_P)                                                                   \
        }                                                                                          \
        __m256i* o = reinterpret_cast<__m256i*>(d + off);                                          \
        if (stream) {                                                                              \
            EACH(KX_AVX2_STREAM_O)                                                                 \
        } else {                                                                                   \
            EACH(KX_AVX2_STORE_O)                                                                  \
        }                                                                                          \
    }

// nx: null, or where each input goes on, fetched ahead.
static inline __attribute__((always_inline)) KX_AVX2 void
XorAvx2FixedStrips(uint8_t* d, const uint8_t* const* in, const uint8_t* const* nx, uint64_t len,
                   uint32_t t, bool stream)
{
    uint64_t off = 0;
    if (t >= KX_AVX2_WIDE_STRIP_INPUTS && !stream) {
        KX_AVX2_FIXED_STRIPS(KX_AVX2_EACH, 256)
    }
    KX_AVX2_FIXED_STRIPS(KX_AVX2_EACH4, 128)
    XorAvx2Blocks(d, in[0], in, 1, t, off, len); // at most one block
}
#undef KX_AVX2_FIXED_STRIPS
#undef KX_AVX2_STORE_O
#undef KX_AVX2_STREAM_O
#undef KX_AVX2_FOLD_P
#undef KX_AVX2_LOAD_F

// One walk per count of inputs; ahead is null or names where each input goes on. The inputs
// are copied to a local array first, so that the stores to the destination cannot alias them.
#define KX_AVX2_XOR_FIXED(T)                                                                       \
    static KX_AVX2 void XorAvx2Inputs##T(uint8_t* d, const uint8_t* const* inputs,                 \
                                         const uint8_t* const* ahead, uint64_t len, bool stream)   \
    {                                                                                              \
        const uint8_t* in[T];                                                                      \
        const uint8_t* nx[T];                                                                      \
        for (uint32_t k = 0; k < T; k++) {                                                         \
            in[k] = inputs[k];                                                                     \
            nx[k] = ahead != nullptr ? ahead[k] : nullptr;                                         \
        }                                                                                          \
        if (ahead != nullptr && stream) {                                                          \
            XorAvx2FixedStrips(d, in, nx, len, T, true);                                           \
        } else if (ahead != nullptr) {                                                             \
            XorAvx2FixedStrips(d, in, nx, len, T, false);                                          \
        } else if (stream) {                                                                       \
            XorAvx2FixedStrips(d, in, nullptr, len, T, true);                                      \
        } else {                                                                                   \
            XorAvx2FixedStrips(d, in, nullptr, len, T, false);                                     \
        }                                                                                          \
    }
KX_AVX2_XOR_FIXED(1)
KX_AVX2_XOR_FIXED(2)
KX_AVX2_XOR_FIXED(3)
KX_AVX2_XOR_FIXED(4)
KX_AVX2_XOR_FIXED(5)
KX_AVX2_XOR_FIXED(6)
KX_AVX2_XOR_FIXED(7)
KX_AVX2_XOR_FIXED(8)
KX_AVX2_XOR_FIXED(9)
#undef KX_AVX2_XOR_FIXED

constexpr uint32_t KX_XOR_NEXT_ROW_LINES = 8;

// The first lines of where every input goes on after a row, into the mid-level cache, as the
// row starts: the next entries' memory is on its way while the row is walked, and the
// hardware's fetching, which stops at each entry's start, picks up on lines already near.
// A generated destination is not an input: streamed past the caches, it is only written, and
// fetching its lines only read memory that the stores then drop (measured on 16 MiB scattered
// jobs, in paired rounds: 3.5 percent faster without them with 3 sources, within a percent
// with 2, 4 and 8, never slower). More lines than 8, or a fetch nearer the row's end, measured
// no faster or slower: they take memory from the row being walked.
static inline __attribute__((always_inline)) void KX_XorFetchNextRow(uint8_t* const* next,
                                                                     uint32_t lists)
{
    for (uint32_t k = 0; k < lists; k++) {
        const char* p = reinterpret_cast<const char*>(next[k]);
        for (uint32_t line = 0; line < KX_XOR_NEXT_ROW_LINES; line++) {
            _mm_prefetch(p + 64 * line, _MM_HINT_T1);
        }
    }
}

// The same walks over the rows of a job: in[0] is slot `first` of each row (the destination
// when accumulating, the first source when generating). A row's inputs go from the table into
// registers, and where the lists go on is read from the next row as the walk fetches ahead,
// so that nothing but the destination is stored between rows.
#define KX_AVX2_XOR_FIXED_ROWS(T)                                                                  \
    static KX_AVX2 void XorAvx2RowInputs##T(const KX_XOR_ROWS* rows, uint32_t first,               \
                                            uint32_t storeMode, uint32_t fetch)                    \
    {                                                                                              \
        const uint32_t lists = rows->Lists;                                                        \
        const uint32_t count = rows->Rows;                                                         \
        for (uint32_t r = 0; r < count; r++) {                                                     \
            uint8_t* const* row = rows->Address + r * lists;                                       \
            uint8_t* d = row[0];                                                                   \
            const uint8_t* in[T];                                                                  \
            for (uint32_t k = 0; k < T; k++) {                                                     \
                in[k] = row[first + k];                                                            \
            }                                                                                      \
            const uint8_t* const* nx = row + lists + first;                                        \
            const uint64_t len = rows->Bytes[r];                                                   \
            const bool stream = storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d);          \
            if (storeMode != KX_XOR_STORE_CACHED && !fetch) {                                      \
                KX_XorFetchNextRow(row + lists + first, lists - first);                            \
            }                                                                                      \
            if (fetch && stream) {                                                                 \
                XorAvx2FixedStrips(d, in, nx, len, T, true);                                       \
            } else if (fetch) {                                                                    \
                XorAvx2FixedStrips(d, in, nx, len, T, false);                                      \
            } else if (stream) {                                                                   \
                XorAvx2FixedStrips(d, in, nullptr, len, T, true);                                  \
            } else {                                                                               \
                XorAvx2FixedStrips(d, in, nullptr, len, T, false);                                 \
            }                                                                                      \
        }                                                                                          \
    }
KX_AVX2_XOR_FIXED_ROWS(1)
KX_AVX2_XOR_FIXED_ROWS(2)
KX_AVX2_XOR_FIXED_ROWS(3)
KX_AVX2_XOR_FIXED_ROWS(4)
KX_AVX2_XOR_FIXED_ROWS(5)
KX_AVX2_XOR_FIXED_ROWS(6)
KX_AVX2_XOR_FIXED_ROWS(7)
KX_AVX2_XOR_FIXED_ROWS(8)
KX_AVX2_XOR_FIXED_ROWS(9)
#undef KX_AVX2_XOR_FIXED_ROWS

// The most inputs the fixed walks take.
constexpr uint32_t KX_AVX2_FIXED_INPUTS = 9;

static void (*const KX_Avx2XorInputs[KX_AVX2_FIXED_INPUTS + 1])(uint8_t*, const uint8_t* const*,
                                                                const uint8_t* const*, uint64_t,
                                                                bool) = {
    nullptr,        XorAvx2Inputs1, XorAvx2Inputs2, XorAvx2Inputs3, XorAvx2Inputs4,
    XorAvx2Inputs5, XorAvx2Inputs6, XorAvx2Inputs7, XorAvx2Inputs8, XorAvx2Inputs9};

static void (*const KX_Avx2XorRowInputs[KX_AVX2_FIXED_INPUTS + 1])(const KX_XOR_ROWS*, uint32_t,
                                                                   uint32_t, uint32_t) = {
    nullptr,           XorAvx2RowInputs1, XorAvx2RowInputs2, XorAvx2RowInputs3, XorAvx2RowInputs4,
    XorAvx2RowInputs5, XorAvx2RowInputs6, XorAvx2RowInputs7, XorAvx2RowInputs8, XorAvx2RowInputs9};

// Sources from which on the memory-bound walk takes the narrow strips.
constexpr uint32_t KX_AVX2_MEMORY_STRIP_SOURCES = KX_XOR_STRIP_MIN_SOURCES;

// Many sources streamed from memory, generated: more streams at once than the hardware
// prefetch follows well. The job goes in strips, each in two passes of at most eight sources:
// the first half into the caller's strip, which stays in the first-level cache, then that strip
// and the second half into the destination, streamed. Each pass keeps half as many streams
// going, and the fixed walks apply (measured: about a tenth faster with 15 sources on 16 MiB
// jobs). The destination is only written. Nothing is fetched ahead: with this many lists the
// fetches only crowd the memory.
static KX_AVX2 void XorAvx2MemoryHalves(uint8_t* d, const uint8_t* const* s, uint64_t len,
                                        uint32_t n, uint8_t* strip)
{
    const uint32_t half = n / 2;
    const uint8_t* first[KX_AVX2_FIXED_INPUTS];
    const uint8_t* second[KX_AVX2_FIXED_INPUTS];
    second[0] = strip;
    for (uint64_t off = 0; off < len; off += KX_XOR_STRIP_BYTES) {
        const uint64_t part = len - off < KX_XOR_STRIP_BYTES ? len - off : KX_XOR_STRIP_BYTES;
        for (uint32_t k = 0; k < half; k++) {
            first[k] = s[k] + off;
        }
        for (uint32_t k = half; k < n; k++) {
            second[1 + k - half] = s[k] + off;
        }
        KX_Avx2XorInputs[half](strip, first, nullptr, part, false);
        KX_Avx2XorInputs[n - half + 1](d + off, second, nullptr, part, true);
    }
}

static KX_AVX2 void XorAvx2(uint8_t* d, const uint8_t* const* s, uint32_t bytes, uint32_t n,
                            uint32_t fromDest, uint32_t storeMode, const uint8_t* const* ahead)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    const uint32_t inputs = n + (fromDest ? 1 : 0);
    if (inputs <= KX_AVX2_FIXED_INPUTS &&
        !(storeMode == KX_XOR_STORE_STREAM_MEMORY && n >= KX_AVX2_MEMORY_STRIP_SOURCES)) {
        // A generate takes the sources as they stand (the fixed walks copy them anyway).
        if (!fromDest) {
            KX_Avx2XorInputs[n](d, s, ahead != nullptr ? ahead + 1 : nullptr, len,
                                storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d));
            return;
        }
        const uint8_t* in[KX_AVX2_FIXED_INPUTS];
        const uint8_t* nx[KX_AVX2_FIXED_INPUTS];
        in[0] = d;
        nx[0] = ahead != nullptr ? ahead[0] : nullptr;
        uint32_t t = 1;
        for (uint32_t k = 0; k < n; k++) {
            nx[t] = ahead != nullptr ? ahead[1 + k] : nullptr;
            in[t++] = s[k];
        }
        KX_Avx2XorInputs[t](d, in, ahead != nullptr ? nx : nullptr, len,
                            storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d));
    } else if (storeMode == KX_XOR_STORE_CACHED || !KX_XorIsAligned64(d)) {
        if (ahead != nullptr) {
            XorAvx2Strips(d, s, ahead, len, n, fromDest, false);
        } else {
            XorAvx2Strips(d, s, nullptr, len, n, fromDest, false);
        }
    } else if (storeMode == KX_XOR_STORE_STREAM_MEMORY && n >= KX_AVX2_MEMORY_STRIP_SOURCES) {
        XorAvx2MemoryStrips(d, s, ahead, len, n, fromDest);
    } else if (ahead != nullptr) {
        XorAvx2Strips(d, s, ahead, len, n, fromDest, true);
    } else {
        XorAvx2Strips(d, s, nullptr, len, n, fromDest, true);
    }
}

static KX_AVX2 void XorRowsAvx2(const KX_XOR_ROWS* rows, uint32_t fromDest, uint32_t storeMode,
                                uint32_t fetch)
{
    const uint32_t lists = rows->Lists;
    const uint32_t n = lists - 1;
    const uint32_t inputs = n + (fromDest ? 1 : 0);
    const bool manyFromMemory =
        storeMode == KX_XOR_STORE_STREAM_MEMORY && n >= KX_AVX2_MEMORY_STRIP_SOURCES;
    if (inputs <= KX_AVX2_FIXED_INPUTS && !manyFromMemory) {
        KX_Avx2XorRowInputs[inputs](rows, fromDest ? 0 : 1, storeMode, fetch);
        return;
    }
    const uint32_t count = rows->Rows;
    for (uint32_t r = 0; r < count; r++) {
        uint8_t* const* row = rows->Address + r * lists;
        uint8_t* d = row[0];
        const uint8_t* const* s = row + 1;
        const uint8_t* const* ahead = fetch ? row + lists : nullptr;
        const uint64_t len = rows->Bytes[r];
        if (storeMode == KX_XOR_STORE_CACHED || !KX_XorIsAligned64(d)) {
            if (ahead != nullptr) {
                XorAvx2Strips(d, s, ahead, len, n, fromDest, false);
            } else {
                XorAvx2Strips(d, s, nullptr, len, n, fromDest, false);
            }
        } else if (manyFromMemory && !fromDest && rows->pStrip != nullptr) {
            XorAvx2MemoryHalves(d, s, len, n, rows->pStrip);
        } else if (manyFromMemory) {
            XorAvx2MemoryStrips(d, s, ahead, len, n, fromDest);
        } else if (ahead != nullptr) {
            XorAvx2Strips(d, s, ahead, len, n, fromDest, true);
        } else {
            XorAvx2Strips(d, s, nullptr, len, n, fromDest, true);
        }
    }
}

static inline __attribute__((always_inline)) KX_AVX2 uint32_t BlockIsZeroAvx2(__m256i lo,
                                                                              __m256i hi)
{
    const __m256i any = _mm256_or_si256(lo, hi);
    return _mm256_testz_si256(any, any);
}

static inline __attribute__((always_inline)) KX_AVX2 void ZeroBlockAvx2(uint8_t* o)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_setzero_si256());
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_setzero_si256());
}

static KX_AVX2 uint32_t CheckAvx2(uint8_t* d, const uint8_t* const* s, uint32_t bytes, uint32_t n,
                                  uint32_t fromDest)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    uint64_t off = 0;
    for (; off + 256 <= len; off += 256) {
        const uint8_t* f = first + off;
#define KX_LOAD(i) __m256i a##i = LoadAvx2(f + 32 * i);
        KX_AVX2_EACH(KX_LOAD)
#undef KX_LOAD
        for (uint32_t k = k0; k < n; k++) {
            const uint8_t* p = s[k] + off;
#define KX_FOLD(i) a##i = _mm256_xor_si256(a##i, LoadAvx2(p + 32 * i));
            KX_AVX2_EACH(KX_FOLD)
#undef KX_FOLD
        }
        // Blocks that pass are zeroed in order, up to the first that does not.
        uint8_t* o = d + off;
        if (!BlockIsZeroAvx2(a0, a1)) {
            return 1;
        }
        ZeroBlockAvx2(o);
        if (!BlockIsZeroAvx2(a2, a3)) {
            return 1;
        }
        ZeroBlockAvx2(o + 64);
        if (!BlockIsZeroAvx2(a4, a5)) {
            return 1;
        }
        ZeroBlockAvx2(o + 128);
        if (!BlockIsZeroAvx2(a6, a7)) {
            return 1;
        }
        ZeroBlockAvx2(o + 192);
    }
    for (; off < len; off += 64) {
        const uint8_t* f = first + off;
        __m256i a0 = LoadAvx2(f);
        __m256i a1 = LoadAvx2(f + 32);
        for (uint32_t k = k0; k < n; k++) {
            const uint8_t* p = s[k] + off;
            a0 = _mm256_xor_si256(a0, LoadAvx2(p));
            a1 = _mm256_xor_si256(a1, LoadAvx2(p + 32));
        }
        if (!BlockIsZeroAvx2(a0, a1)) {
            return 1;
        }
        ZeroBlockAvx2(d + off);
    }
    return 0;
}

static KX_AVX2 void StreamCopyAvx2(uint8_t* d, const uint8_t* s, uint32_t bytes)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    uint64_t off = 0;
    for (; off + 256 <= len; off += 256) {
        const uint8_t* f = s + off;
        __m256i* o = reinterpret_cast<__m256i*>(d + off);
#define KX_LOAD(i) const __m256i a##i = LoadAvx2(f + 32 * i);
        KX_AVX2_EACH(KX_LOAD)
#undef KX_LOAD
#define KX_STORE(i) _mm256_stream_si256(o + i, a##i);
        KX_AVX2_EACH(KX_STORE)
#undef KX_STORE
    }
    for (; off < len; off += 64) {
        const __m256i a0 = LoadAvx2(s + off);
        const __m256i a1 = LoadAvx2(s + off + 32);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + off), a0);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + off) + 1, a1);
    }
}

#undef KX_AVX2_EACH
#undef KX_AVX2_EACH4

const KX_XOR_KERNEL_SET KX_XorKernelAvx2 = {KX_XOR_KERNEL_AVX2, "avx2",    XorAvx2,
                                            XorRowsAvx2,        CheckAvx2, StreamCopyAvx2};
