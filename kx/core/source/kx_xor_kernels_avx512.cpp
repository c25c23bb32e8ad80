// XOR kernels on 512-bit AVX-512 registers: one register is one 64-byte block, and two sources
// are folded into the accumulator by one three-input XOR (vpternlog with truth table 0x96). A
// strip of eight blocks is combined at once. The functions carry their own target attribute: the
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

static inline __attribute__((always_inline)) KX_AVX512 void
XorAvx512Strips(uint8_t* d, const uint8_t* const* s, uint64_t len, uint32_t n, uint32_t fromDest,
                bool stream)
{
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    uint64_t off = 0;
    for (; off + 512 <= len; off += 512) {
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

static KX_AVX512 void XorAvx512(uint8_t* d, const uint8_t* const* s, uint32_t bytes, uint32_t n,
                                uint32_t fromDest, uint32_t storeMode)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    if (storeMode != KX_XOR_STORE_CACHED && KX_XorIsAligned64(d)) {
        XorAvx512Strips(d, s, len, n, fromDest, true);
    } else {
        XorAvx512Strips(d, s, len, n, fromDest, false);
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

const KX_XOR_KERNEL_SET KX_XorKernelAvx512 = {KX_XOR_KERNEL_AVX512, "avx512", XorAvx512,
                                              CheckAvx512, StreamCopyAvx512};
