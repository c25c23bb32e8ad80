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

static inline __attribute__((always_inline)) KX_AVX512 __m512i Xor3(__m512i a, __m512i b,
                                                                    __m512i c)
{
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// a[0..blocks-1] ^= the blocks at offset off of sources k0 to n - 1.
static inline __attribute__((always_inline)) KX_AVX512 void FoldAvx512(__m512i* a,
                                                                       uint32_t blocks,
                                                                       const uint8_t* const* s,
                                                                       uint64_t off,
                                                                       uint32_t k0, uint32_t n)
{
    uint32_t k = k0;
    for (; k + 1 < n; k += 2) {
        const uint8_t* p = s[k] + off;
        const uint8_t* q = s[k + 1] + off;
        for (uint32_t i = 0; i < blocks; i++) {
            a[i] = Xor3(a[i], LoadAvx512(p + 64 * i), LoadAvx512(q + 64 * i));
        }
    }
    if (k < n) {
        const uint8_t* p = s[k] + off;
        for (uint32_t i = 0; i < blocks; i++) {
            a[i] = _mm512_xor_si512(a[i], LoadAvx512(p + 64 * i));
        }
    }
}

static inline __attribute__((always_inline)) KX_AVX512 void XorAvx512Strips(
    uint8_t* d, const uint8_t* const* s, uint64_t len, uint32_t n, uint32_t fromDest, bool stream)
{
    const uint8_t* first = fromDest ? d : s[0];
    const uint32_t k0 = fromDest ? 0 : 1;
    uint64_t off = 0;
    for (; off + 512 <= len; off += 512) {
        __m512i a[8];
        for (uint32_t i = 0; i < 8; i++) {
            a[i] = LoadAvx512(first + off + 64 * i);
        }
        FoldAvx512(a, 8, s, off, k0, n);
        for (uint32_t i = 0; i < 8; i++) {
            if (stream) {
                _mm512_stream_si512(reinterpret_cast<__m512i*>(d + off + 64 * i), a[i]);
            } else {
                _mm512_storeu_si512(d + off + 64 * i, a[i]);
            }
        }
    }
    for (; off < len; off += 64) { // up to seven 64-byte blocks are left
        __m512i a = LoadAvx512(first + off);
        FoldAvx512(&a, 1, s, off, k0, n);
        _mm512_storeu_si512(d + off, a);
    }
}

static KX_AVX512 void XorAvx512(uint8_t* d, const uint8_t* const* s, uint32_t bytes, uint32_t n,
                                uint32_t fromDest, uint32_t stream)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    if (stream && KX_XorIsAligned64(d)) {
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
    while (off < len) {
        const uint32_t blocks = len - off >= 512 ? 8 : 1;
        __m512i a[8];
        for (uint32_t i = 0; i < blocks; i++) {
            a[i] = LoadAvx512(first + off + 64 * i);
        }
        FoldAvx512(a, blocks, s, off, k0, n);
        for (uint32_t i = 0; i < blocks; i++) {
            if (_mm512_test_epi64_mask(a[i], a[i]) != 0) {
                return 1;
            }
            _mm512_storeu_si512(d + off + 64 * i, zero);
        }
        off += 64 * blocks;
    }
    return 0;
}

static KX_AVX512 void StreamCopyAvx512(uint8_t* d, const uint8_t* s, uint32_t bytes)
{
    const uint64_t len = (uint64_t(bytes) + 63) & ~uint64_t(63);
    uint64_t off = 0;
    for (; off + 256 <= len; off += 256) {
        __m512i a[4];
        for (uint32_t i = 0; i < 4; i++) {
            a[i] = LoadAvx512(s + off + 64 * i);
        }
        for (uint32_t i = 0; i < 4; i++) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(d + off + 64 * i), a[i]);
        }
    }
    for (; off < len; off += 64) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + off), LoadAvx512(s + off));
    }
}

const KX_XOR_KERNEL_SET KX_XorKernelAvx512 = {KX_XOR_KERNEL_AVX512, "avx512", XorAvx512,
                                              CheckAvx512, StreamCopyAvx512};
