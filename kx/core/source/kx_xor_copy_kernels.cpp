// Copy-and-XOR kernels on SSE2, AVX2 and AVX-512F registers. Each walks the sources in strips:
// every register loaded from a source is stored to that source's destination and folded into
// the parity accumulator, so each source byte is read once and the parity is written once. The
// functions carry their own target attribute: the file builds for every x86-64 processor and a
// kernel runs only where its family was chosen.
//
// The sources of a stripe lie a unit apart in one host buffer and the destinations and parity
// are whole pool buffers: every stream sits at one offset within a 4 KB page, or two, so the
// lines a step touches across the sources fall into one or two L1 sets, whose ways they
// outnumber from about 4 sources on; and a load after a store to the same page offset is held
// as if it might read it (the processor compares only the address bits below 4 KB). Where the
// host data lies in its page then decides the rate. Measured on the driver's own layout, the
// host data at four offsets in its page, as shares of memcpy of the same bytes:
// - Up to 3 sources, a step loads 4 blocks of every source (AVX2: 4 registers) before storing
//   any of it: 0.68 to 1.04, against 0.49 to 0.78 with one block a step.
// - From 4 sources on, each source in turn copies a run of 1 KB (AVX2: 448 bytes) into a
//   strip of accumulators, so that one source and one destination stream at a time: with 7
//   sources 0.80 to 0.87 at every offset, against 0.27 to 0.78 for runs of 256 bytes or loads
//   first (AVX2 0.39 to 0.78, against 0.28 to 0.79).
#include "kx_xor_copy_kernels.h"

#include <immintrin.h>

#include "kx_ioc.h"
#include "kx_parity.h"

#define KX_AVX2   __attribute__((target("avx2")))
#define KX_AVX512 __attribute__((target("avx512f")))

namespace {

// ---------------------------------------------------------------------------------------
// SSE2: a strip of V registers of 16 bytes.

inline __attribute__((always_inline)) __m128i LoadSse2(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __attribute__((always_inline)) void StoreSse2(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <int V>
inline __attribute__((always_inline)) void
CopyXorSse2Strip(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t off, uint32_t n)
{
    __m128i a[V];
    for (int i = 0; i < V; i++) {
        a[i] = LoadSse2(s[0] + off + 16 * i);
        StoreSse2(d[0] + off + 16 * i, a[i]);
    }
    for (uint32_t k = 1; k < n; k++) {
        for (int i = 0; i < V; i++) {
            const __m128i v = LoadSse2(s[k] + off + 16 * i);
            StoreSse2(d[k] + off + 16 * i, v);
            a[i] = _mm_xor_si128(a[i], v);
        }
    }
    for (int i = 0; i < V; i++) {
        StoreSse2(p + off + 16 * i, a[i]);
    }
}

void CopyXorSse2Walk(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t len,
                     uint32_t n)
{
    uint64_t off = 0;
    for (; off + 128 <= len; off += 128) {
        CopyXorSse2Strip<8>(p, d, s, off, n);
    }
    for (; off < len; off += 64) {
        CopyXorSse2Strip<4>(p, d, s, off, n);
    }
}

// ---------------------------------------------------------------------------------------
// AVX2: a strip of V registers of 32 bytes.

inline __attribute__((always_inline)) KX_AVX2 __m256i LoadAvx2(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __attribute__((always_inline)) KX_AVX2 void StoreAvx2(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <int V>
inline __attribute__((always_inline)) KX_AVX2 void
CopyXorAvx2Strip(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t off, uint32_t n)
{
    __m256i a[V];
#pragma GCC unroll 16
    for (int i = 0; i < V; i++) {
        a[i] = LoadAvx2(s[0] + off + 32 * i);
        StoreAvx2(d[0] + off + 32 * i, a[i]);
    }
    for (uint32_t k = 1; k < n; k++) {
#pragma GCC unroll 16
        for (int i = 0; i < V; i++) {
            const __m256i v = LoadAvx2(s[k] + off + 32 * i);
            StoreAvx2(d[k] + off + 32 * i, v);
            a[i] = _mm256_xor_si256(a[i], v);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < V; i++) {
        StoreAvx2(p + off + 32 * i, a[i]);
    }
}

// Loads first: V registers of each of N sources (the accumulators folded in as they arrive),
// then the stores.
template <int N, int V>
inline __attribute__((always_inline)) KX_AVX2 void
CopyXorAvx2LoadsFirst(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t off)
{
    __m256i v[N][V];
    __m256i a[V];
#pragma GCC unroll 16
    for (int k = 0; k < N; k++) {
#pragma GCC unroll 4
        for (int i = 0; i < V; i++) {
            v[k][i] = LoadAvx2(s[k] + off + 32 * i);
            a[i] = k == 0 ? v[k][i] : _mm256_xor_si256(a[i], v[k][i]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < V; i++) {
        StoreAvx2(p + off + 32 * i, a[i]);
    }
#pragma GCC unroll 16
    for (int k = 0; k < N; k++) {
#pragma GCC unroll 4
        for (int i = 0; i < V; i++) {
            StoreAvx2(d[k] + off + 32 * i, v[k][i]);
        }
    }
}

// Steps of 128 bytes, then of 64 for the rest.
template <int N>
KX_AVX2 void CopyXorAvx2LoadsFirstWalk(uint8_t* p, uint8_t* const* d, const uint8_t* const* s,
                                       uint64_t len)
{
    uint64_t off = 0;
    for (; off + 128 <= len; off += 128) {
        CopyXorAvx2LoadsFirst<N, 4>(p, d, s, off);
    }
    for (; off < len; off += 64) {
        CopyXorAvx2LoadsFirst<N, 2>(p, d, s, off);
    }
}

KX_AVX2 void CopyXorAvx2Walk(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t len,
                             uint32_t n)
{
    switch (n) {
    case 1:
        return CopyXorAvx2LoadsFirstWalk<1>(p, d, s, len);
    case 2:
        return CopyXorAvx2LoadsFirstWalk<2>(p, d, s, len);
    case 3:
        return CopyXorAvx2LoadsFirstWalk<3>(p, d, s, len);
    default:
        break;
    }
    // 14 accumulators and the register in transit fill the 16.
    uint64_t off = 0;
    for (; off + 448 <= len; off += 448) {
        CopyXorAvx2Strip<14>(p, d, s, off, n);
    }
    for (; off < len; off += 64) {
        CopyXorAvx2Strip<2>(p, d, s, off, n);
    }
}

// ---------------------------------------------------------------------------------------
// AVX-512: one register is one block.

template <int V>
inline __attribute__((always_inline)) KX_AVX512 void
CopyXorAvx512Strip(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t off, uint32_t n)
{
    __m512i a[V];
#pragma GCC unroll 16
    for (int i = 0; i < V; i++) {
        a[i] = _mm512_loadu_si512(s[0] + off + 64 * i);
        _mm512_storeu_si512(d[0] + off + 64 * i, a[i]);
    }
    // One XOR a source: folding two sources a step by a three-input XOR queues each pair's
    // loads behind the other's stores, and measured slower.
    for (uint32_t k = 1; k < n; k++) {
#pragma GCC unroll 16
        for (int i = 0; i < V; i++) {
            const __m512i v = _mm512_loadu_si512(s[k] + off + 64 * i);
            _mm512_storeu_si512(d[k] + off + 64 * i, v);
            a[i] = _mm512_xor_si512(a[i], v);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < V; i++) {
        _mm512_storeu_si512(p + off + 64 * i, a[i]);
    }
}

// Loads first: V blocks of each of N sources, folded as they arrive, then the stores.
template <int N, int V>
inline __attribute__((always_inline)) KX_AVX512 void
CopyXorAvx512LoadsFirst(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t off)
{
    __m512i v[N][V];
    __m512i a[V];
#pragma GCC unroll 16
    for (int k = 0; k < N; k++) {
#pragma GCC unroll 4
        for (int i = 0; i < V; i++) {
            v[k][i] = _mm512_loadu_si512(s[k] + off + 64 * i);
            a[i] = k == 0 ? v[k][i] : _mm512_xor_si512(a[i], v[k][i]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < V; i++) {
        _mm512_storeu_si512(p + off + 64 * i, a[i]);
    }
#pragma GCC unroll 16
    for (int k = 0; k < N; k++) {
#pragma GCC unroll 4
        for (int i = 0; i < V; i++) {
            _mm512_storeu_si512(d[k] + off + 64 * i, v[k][i]);
        }
    }
}

// Steps of 256 bytes, then of one block for the rest.
template <int N>
KX_AVX512 void CopyXorAvx512LoadsFirstWalk(uint8_t* p, uint8_t* const* d, const uint8_t* const* s,
                                           uint64_t len)
{
    uint64_t off = 0;
    for (; off + 256 <= len; off += 256) {
        CopyXorAvx512LoadsFirst<N, 4>(p, d, s, off);
    }
    for (; off < len; off += 64) {
        CopyXorAvx512LoadsFirst<N, 1>(p, d, s, off);
    }
}

KX_AVX512 void CopyXorAvx512Walk(uint8_t* p, uint8_t* const* d, const uint8_t* const* s,
                                 uint64_t len, uint32_t n)
{
    switch (n) {
    case 1:
        return CopyXorAvx512LoadsFirstWalk<1>(p, d, s, len);
    case 2:
        return CopyXorAvx512LoadsFirstWalk<2>(p, d, s, len);
    case 3:
        return CopyXorAvx512LoadsFirstWalk<3>(p, d, s, len);
    default:
        break;
    }
    uint64_t off = 0;
    for (; off + 1024 <= len; off += 1024) {
        CopyXorAvx512Strip<16>(p, d, s, off, n);
    }
    for (; off < len; off += 64) {
        CopyXorAvx512Strip<1>(p, d, s, off, n);
    }
}

// ---------------------------------------------------------------------------------------
// Entries. The pointers are copied to local arrays first, so that the stores to the
// destinations cannot alias them and every strip need not fetch them again.

#define KX_XOR_COPY_ENTRY(Name, Walk, Attribute)                                                   \
    Attribute void Name(uint8_t* pParity, uint8_t* const* ppDestinations,                          \
                        const uint8_t* const* ppSources, uint32_t Bytes, uint32_t SourceCount)     \
    {                                                                                              \
        const uint64_t len = (uint64_t(Bytes) + 63) & ~uint64_t(63);                               \
        uint8_t* d[KX_XOR_MAX_SOURCES];                                                            \
        const uint8_t* s[KX_XOR_MAX_SOURCES];                                                      \
        for (uint32_t k = 0; k < SourceCount; k++) {                                               \
            d[k] = ppDestinations[k];                                                              \
            s[k] = ppSources[k];                                                                   \
        }                                                                                          \
        Walk(pParity, d, s, len, SourceCount);                                                     \
    }

KX_XOR_COPY_ENTRY(CopyXorSse2, CopyXorSse2Walk, )
KX_XOR_COPY_ENTRY(CopyXorAvx2, CopyXorAvx2Walk, KX_AVX2)
KX_XOR_COPY_ENTRY(CopyXorAvx512, CopyXorAvx512Walk, KX_AVX512)
#undef KX_XOR_COPY_ENTRY

} // namespace

KX_XOR_COPY_KERNEL KX_XorCopyKernelOf(uint32_t KernelId)
{
    switch (KernelId) {
    case KX_XOR_KERNEL_SSE2:
        return CopyXorSse2;
    case KX_XOR_KERNEL_AVX2:
        return CopyXorAvx2;
    case KX_XOR_KERNEL_AVX512:
        return CopyXorAvx512;
    default:
        return nullptr;
    }
}

KX_XOR_COPY_KERNEL KX_XorCopyKernel()
{
    const KX_XOR_COPY_KERNEL kernel = KX_XorCopyKernelOf(KX_XorActiveKernel());
    if (kernel != nullptr) {
        return kernel;
    }
    // A family with no copy kernel of its own gets the widest one the processor runs.
    for (uint32_t id = KX_XOR_KERNEL_AVX512; id > KX_XOR_KERNEL_SSE2; id--) {
        if (KX_XorKernelSupported(id)) {
            return KX_XorCopyKernelOf(id);
        }
    }
    return CopyXorSse2;
}
