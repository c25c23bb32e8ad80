// XOR kernels on 512-bit AVX-512 registers: one register is one 64-byte block, and two sources
// are folded into the accumulator by one three-input XOR (vpternlog with truth table 0x96). The
// general walk combines a strip of eight blocks at once; the walks for a few inputs keep every
// pointer in a register and go in strips of eight blocks, and many sources streamed from memory
// go in two halves through the caller's strip. Lists from memory are fetched ahead of the walk when the caller says where
// they go on. The functions carry their own target attribute: the
// file builds for every x86-64 processor and the kernel is chosen at run time only where the
// processor has AVX-512F.
#include <immintrin.h>

#include "kx_parity.h"
#include "kx_xor_kernels.h"

#define KX_AVX512 __attribute__((target("avx512f")))

static inline __attribute__((always_inline)) KX_AVX512 __m512i LoadAvx512(const uint8_t* p)
{
    return _mm512_loadu_si512(p);
}

static inline __attribute__((always_inline)) KX_AVX512 __m512i Xor3(__m512i a, __m512i b, __m512i c)
{
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// Eight registers named a0 to a7 hold a strip of eight blocks; spelling each one out keeps them
// in registers.
#define KX_AVX512_EACH(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

// Folds sources k0 to n - 1 of the strip at off into a0 to a7, two sources at a time.
#define KX_AVX512_FOLD_STRIP()                                                                     \
    {                                                                                              \
        uint32_t k = k0;                                                                           \
        for (; k + 1 < n; k += 2) {                                                                \
            const uint8_t* p = s[k] + off;                                                         \
            const uint8_t* q = s[k + 1] + off;                                                     \
            KX_AVX512_EACH(KX_FOLD2)                                                               \
        }                                                                                          \
        if (k < n) {                                                                               \
            const uint8_t* p = s[k] + off;                                                         \
            KX_AVX512_EACH(KX_FOLD1)                                                               \
        }                                                                                          \
    }
#define KX_LOAD(i)  __m512i a##i = LoadAvx512(first + off + 64 * i);
#define KX_FOLD2(i) a##i = Xor3(a##i, LoadAvx512(p + 64 * i), LoadAvx512(q + 64 * i));
#define KX_FOLD1(i) a##i = _mm512_xor_si512(a##i, LoadAvx512(p + 64 * i));

// One block: the destination (or the first source) XOR every other source.
static inline __attribute__((always_inline)) KX_AVX512 __m512i FoldBlockAvx512(
    const uint8_t* first, const uint8_t* const* s, uint64_t off, uint32_t k0, uint32_t n)
{
    __m512i a = LoadAvx512(first + off);
    uint32_t k = k0;
    for (; k + 1 < n; k += 2) {
        a = Xor3(a, LoadAvx512(s[k] + off), LoadAvx512(s[k + 1] + off));
    }
    if (k < n) {
        a = _mm512_xor_si512(a, LoadAvx512(s[k] + off));
    }
    return a;
}

// ahead: null, or where the destination and each source go on (the kernel set's ppAhead).
static inline __attribute__((always_inline)) KX_AVX512 void
XorAvx512Strips(uint8_t* d, const uint8_t* const* s, const uint8_t* const* ahead, uint64_t len,
                uint32_t n, uint32_t fromDest, bool stream)
{
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    uint64_t off = 0;
    for (; off + 512 <= len; off += 512) {
        if (ahead != nullptr) {
            const uint64_t at = off + KX_XOR_AHEAD_BYTES;
            KX_XorFetchAhead(first, ahead[k0], at, len, 8);
            for (uint32_t k = k0; k < n; k++) {
                KX_XorFetchAhead(s[k], ahead[1 + k], at, len, 8);
            }
        }
        KX_AVX512_EACH(KX_LOAD)
        KX_AVX512_FOLD_STRIP()
        uint8_t* o = d + off;
        if (stream) {
#define KX_STORE(i) _mm512_stream_si512(reinterpret_cast<__m512i*>(o + 64 * i), a##i);
            KX_AVX512_EACH(KX_STORE)
#undef KX_STORE
        } else {
#define KX_STORE(i) _mm512_storeu_si512(o + 64 * i, a##i);
            KX_AVX512_EACH(KX_STORE)
#undef KX_STORE
        }
    }
    for (; off < len; off += 64) { // up to seven 64-byte blocks are left
        _mm512_storeu_si512(d + off, FoldBlockAvx512(first, s, off, k0, n));
    }
}

// Blocks of a fixed walk's strip (measured on 64 KiB jobs of 16 KB pool entries: with 8
// sources eight blocks went a sixteenth faster than four, and as fast with 2 to 4).
constexpr int KX_AVX512_FIXED_STRIP_BLOCKS = 8;

// Strips for a few inputs known at compile time: in[0] is the first (the destination itself
// when accumulating), in[1] to in[t - 1] the rest, folded two at a time. Every input pointer
// stays in a register instead of being fetched from the array for each strip (measured: up to
// a twentieth faster than the general walk with three and four sources on 64 KiB jobs, and a
// little on 16 MiB jobs); past nine inputs the pointers no longer fit the registers.
// nx: null, or where each input goes on, fetched ahead.
static inline __attribute__((always_inline)) KX_AVX512 void
XorAvx512FixedStrips(uint8_t* d, const uint8_t* const* in, const uint8_t* const* nx, uint64_t len,
                     uint32_t t, bool stream)
{
    constexpr int B = KX_AVX512_FIXED_STRIP_BLOCKS;
    uint64_t off = 0;
    for (; off + 64 * B <= len; off += 64 * B) {
        if (nx != nullptr) {
#pragma GCC unroll 9
            for (uint32_t k = 0; k < t; k++) {
                KX_XorFetchAhead(in[k], nx[k], off + KX_XOR_AHEAD_BYTES, len, B);
            }
        }
        __m512i a[B];
#pragma GCC unroll 8
        for (int i = 0; i < B; i++) {
            a[i] = LoadAvx512(in[0] + off + 64 * i);
        }
        uint32_t k = 1;
#pragma GCC unroll 4
        for (; k + 1 < t; k += 2) {
#pragma GCC unroll 8
            for (int i = 0; i < B; i++) {
                a[i] = Xor3(a[i], LoadAvx512(in[k] + off + 64 * i),
                            LoadAvx512(in[k + 1] + off + 64 * i));
            }
        }
        if (k < t) {
#pragma GCC unroll 8
            for (int i = 0; i < B; i++) {
                a[i] = _mm512_xor_si512(a[i], LoadAvx512(in[k] + off + 64 * i));
            }
        }
#pragma GCC unroll 8
        for (int i = 0; i < B; i++) {
            if (stream) {
                _mm512_stream_si512(reinterpret_cast<__m512i*>(d + off + 64 * i), a[i]);
            } else {
                _mm512_storeu_si512(d + off + 64 * i, a[i]);
            }
        }
    }
    for (; off < len; off += 64) {
        _mm512_storeu_si512(d + off, FoldBlockAvx512(in[0], in, off, 1, t));
    }
}

// One walk per count of inputs; ahead is null or names where each input goes on. The inputs
// are copied to a local array first, so that the stores to the destination cannot alias them.
#define KX_AVX512_XOR_FIXED(T)                                                                     \
    static KX_AVX512 void XorAvx512Inputs##T(uint8_t* d, const uint8_t* const* inputs,             \
                                             const uint8_t* const* ahead, uint64_t len,            \
                                             bool stream)                                          \
    {                                                                                              \
        const uint8_t* in[T];                                                                      \
        const uint8_t* nx[T];                                                                      \
        for (uint32_t k = 0; k < T; k++) {                                                         \
            in[k] = inputs[k];                                                                     \
            nx[k] = ahead != nullptr ? ahead[k] : nullptr;                                         \
        }                                                                                          \
        if (ahead != nullptr && stream) {                                                          \
            XorAvx512FixedStrips(d, in, nx, len, T, true);                                         \
        } else if (ahead != nullptr) {                                                             \
            XorAvx512FixedStrips(d, in, nx, len, T, false);                                        \
        } else if (stream) {                                                                       \
            XorAvx512FixedStrips(d, in, nullptr, len, T, true);                                    \
        } else {                                                                                   \
            XorAvx512FixedStrips(d, in, nullptr, len, T, false);                                   \
        }                                                                                          \
    }
KX_AVX512_XOR_FIXED(1)
KX_AVX512_XOR_FIXED(2)
KX_AVX512_XOR_FIXED(3)
KX_AVX512_XOR_FIXED(4)
KX_AVX512_XOR_FIXED(5)
KX_AVX512_XOR_FIXED(6)
KX_AVX512_XOR_FIXED(7)
KX_AVX512_XOR_FIXED(8)
KX_AVX512_XOR_FIXED(9)
#undef KX_AVX512_XOR_FIXED

// The same walks over the rows of a job: in[0] is slot `first` of each row (the destination
// when accumulating, the first source when generating). A row's inputs go from the table into
// registers, and where the lists go on is read from the next row as the walk fetches ahead,
// so that nothing but the destination is stored between rows.
#define KX_AVX512_XOR_FIXED_ROWS(T)                                                                \
    static KX_AVX512 void XorAvx512RowInputs##T(const KX_XOR_ROWS* rows, uint32_t first,           \
                                                uint32_t storeMode, uint32_t fetch)                \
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
            if (fetch && stream) {                                                                 \
                XorAvx512FixedStrips(d, in, nx, len, T, true);                                     \
            } else if (fetch) {                                                                    \
                XorAvx512FixedStrips(d, in, nx, len, T, false);                                    \
            } else if (stream) {                                                                   \
                XorAvx512FixedStrips(d, in, nullptr, len, T, true);                                \
            } else {                                                                               \
                XorAvx512FixedStrips(d, in, nullptr, len, T, false);                               \
            }                                                                                      \
        }                                                                                          \
    }
KX_AVX512_XOR_FIXED_ROWS(1)
KX_AVX512_XOR_FIXED_ROWS(2)
KX_AVX512_XOR_FIXED_ROWS(3)
KX_AVX512_XOR_FIXED_ROWS(4)
KX_AVX512_XOR_FIXED_ROWS(5)
KX_AVX512_XOR_FIXED_ROWS(6)
KX_AVX512_XOR_FIXED_ROWS(7)
KX_AVX512_XOR_FIXED_ROWS(8)
KX_AVX512_XOR_FIXED_ROWS(9)
#undef KX_AVX512_XOR_FIXED_ROWS

// The most inputs the fixed walks take.
constexpr uint32_t KX_AVX512_FIXED_INPUTS = 9;

static void (*const KX_Avx512XorInputs[KX_AVX512_FIXED_INPUTS + 1])(uint8_t*, const uint8_t* const*,
                                                                    const uint8_t* const*, uint64_t,
                                                                    bool) = {
    nullptr,          XorAvx512Inputs1, XorAvx512Inputs2, XorAvx512Inputs3, XorAvx512Inputs4,
    XorAvx512Inputs5, XorAvx512Inputs6, XorAvx512Inputs7, XorAvx512Inputs8, XorAvx512Inputs9};

static void (*const KX_Avx512XorRowInputs[KX_AVX512_FIXED_INPUTS + 1])(const KX_XOR_ROWS*, uint32_t,
                                                                       uint32_t, uint32_t) = {
    nullptr,
    XorAvx512RowInputs1,
    XorAvx512RowInputs2,
    XorAvx512RowInputs3,
    XorAvx512RowInputs4,
    XorAvx512RowInputs5,
    XorAvx512RowInputs6,
    XorAvx512RowInputs7,
    XorAvx512RowInputs8,
    XorAvx512RowInputs9};

// Many sources streamed from memory, generated (KX_XOR_STRIP_MIN_SOURCES or more): more
// streams at once than the hardware prefetch follows well. The job goes in strips, each in two
// passes of at most eight sources: the first half into the strip, which stays in the
// first-level cache, then that strip and the second half into the destination, streamed. It
// fetches nothing ahead: with this many lists the fetches only crowd the memory (measured with
// 15 sources on 16 MiB scattered jobs: about a twelfth slower with them).
static KX_AVX512 void XorAvx512MemoryHalves(uint8_t* d, const uint8_t* const* s, uint64_t len,
                                            uint32_t n, uint8_t* strip)
{
    const uint32_t half = n / 2;
    const uint8_t* first[KX_AVX512_FIXED_INPUTS];
    const uint8_t* second[KX_AVX512_FIXED_INPUTS];
    second[0] = strip;
    for (uint64_t off = 0; off < len; off += KX_XOR_STRIP_BYTES) {
        const uint64_t part = len - off < KX_XOR_STRIP_BYTES ? len - off : KX_XOR_STRIP_BYTES;
        for (uint32_t k = 0; k < half; k++) {
            first[k] = s[k] + off;
        }
        for (uint32_t k = half; k < n; k++) {
            second[1 + k - half] = s[k] + off;
        }
        KX_Avx512XorInputs[half](strip, first, nullptr, part, false);
        KX_Avx512XorInputs[n - half + 1](d + off, second, nullptr, part, true);
    }
}

static KX_AVX512 void XorAvx512(uint8_t* d, const uint8_t* const* s, uint32_t bytes, uint32_t n,
                                uint32_t fromDest, uint32_t storeMode, const uint8_t* const* ahead)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    const bool stream = storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d);
    const uint32_t inputs = n + (fromDest ? 1 : 0);
    if (inputs <= KX_AVX512_FIXED_INPUTS) {
        // A generate takes the sources as they stand (the fixed walks copy them anyway).
        if (!fromDest) {
            KX_Avx512XorInputs[n](d, s, ahead != nullptr ? ahead + 1 : nullptr, len, stream);
            return;
        }
        const uint8_t* in[KX_AVX512_FIXED_INPUTS];
        const uint8_t* nx[KX_AVX512_FIXED_INPUTS];
        in[0] = d;
        nx[0] = ahead != nullptr ? ahead[0] : nullptr;
        uint32_t t = 1;
        for (uint32_t k = 0; k < n; k++) {
            nx[t] = ahead != nullptr ? ahead[1 + k] : nullptr;
            in[t++] = s[k];
        }
        KX_Avx512XorInputs[t](d, in, ahead != nullptr ? nx : nullptr, len, stream);
    } else if (ahead != nullptr) {
        XorAvx512Strips(d, s, ahead, len, n, fromDest, stream);
    } else if (stream) {
        XorAvx512Strips(d, s, nullptr, len, n, fromDest, true);
    } else {
        XorAvx512Strips(d, s, nullptr, len, n, fromDest, false);
    }
}

static KX_AVX512 void XorRowsAvx512(const KX_XOR_ROWS* rows, uint32_t fromDest, uint32_t storeMode,
                                    uint32_t fetch)
{
    const uint32_t lists = rows->Lists;
    const uint32_t n = lists - 1;
    const uint32_t inputs = n + (fromDest ? 1 : 0);
    if (inputs <= KX_AVX512_FIXED_INPUTS) {
        KX_Avx512XorRowInputs[inputs](rows, fromDest ? 0 : 1, storeMode, fetch);
        return;
    }
    const uint32_t count = rows->Rows;
    for (uint32_t r = 0; r < count; r++) {
        uint8_t* const* row = rows->Address + r * lists;
        uint8_t* d = row[0];
        const uint8_t* const* s = row + 1;
        const uint64_t len = rows->Bytes[r];
        const bool stream = storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d);
        if (stream && storeMode == KX_XOR_STORE_STREAM_MEMORY && !fromDest &&
            n >= KX_XOR_STRIP_MIN_SOURCES && rows->pStrip != nullptr) {
            XorAvx512MemoryHalves(d, s, len, n, rows->pStrip);
        } else if (fetch) {
            XorAvx512Strips(d, s, row + lists, len, n, fromDest, stream);
        } else if (stream) {
            XorAvx512Strips(d, s, nullptr, len, n, fromDest, true);
        } else {
            XorAvx512Strips(d, s, nullptr, len, n, fromDest, false);
        }
    }
}

static KX_AVX512 uint32_t CheckAvx512(uint8_t* d, const uint8_t* const* s, uint32_t bytes,
                                      uint32_t n, uint32_t fromDest)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    const __m512i zero = _mm512_setzero_si512();
    uint64_t off = 0;
    for (; off + 512 <= len; off += 512) {
        KX_AVX512_EACH(KX_LOAD)
        KX_AVX512_FOLD_STRIP()
        // Blocks that pass are zeroed in order, up to the first that does not.
        uint8_t* o = d + off;
#define KX_TEST(i)                                                                                 \
    if (_mm512_test_epi64_mask(a##i, a##i) != 0) {                                                 \
        return 1;                                                                                  \
    }                                                                                              \
    _mm512_storeu_si512(o + 64 * i, zero);
        KX_AVX512_EACH(KX_TEST)
#undef KX_TEST
    }
    for (; off < len; off += 64) {
        const __m512i a = FoldBlockAvx512(first, s, off, k0, n);
        if (_mm512_test_epi64_mask(a, a) != 0) {
            return 1;
        }
        _mm512_storeu_si512(d + off, zero);
    }
    return 0;
}

#undef KX_LOAD
#undef KX_FOLD2
#undef KX_FOLD1
#undef KX_AVX512_FOLD_STRIP

static KX_AVX512 void StreamCopyAvx512(uint8_t* d, const uint8_t* s, uint32_t bytes)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    uint64_t off = 0;
    for (; off + 512 <= len; off += 512) {
#define KX_COPY(i) const __m512i a##i = LoadAvx512(s + off + 64 * i);
        KX_AVX512_EACH(KX_COPY)
#undef KX_COPY
#define KX_STORE(i) _mm512_stream_si512(reinterpret_cast<__m512i*>(d + off + 64 * i), a##i);
        KX_AVX512_EACH(KX_STORE)
#undef KX_STORE
    }
    for (; off < len; off += 64) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + off), LoadAvx512(s + off));
    }
}

#undef KX_AVX512_EACH

const KX_XOR_KERNEL_SET KX_XorKernelAvx512 = {KX_XOR_KERNEL_AVX512, "avx512",    XorAvx512,
                                              XorRowsAvx512,        CheckAvx512, StreamCopyAvx512};
