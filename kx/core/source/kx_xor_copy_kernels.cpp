// Copy-and-XOR kernels on SSE2, AVX2 and AVX-512F registers. Each walks the sources in strips
// of 64-byte blocks: every register loaded from a source is stored to that source's destination
// and folded into the parity accumulator, so each source byte is read once and the parity is
// written once. The functions carry their own target attribute: the
// file builds for every x86-64 processor and a kernel runs only where its family was chosen.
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
// AVX2: one block is two registers of 32 bytes. The walk takes one block of each source at a
// time, loaded in groups before any of the group is stored, for the reason the AVX-512 kernel
// gives below; a group of seven and the accumulators fill the 16 registers.

constexpr uint32_t kAvx2GroupSources = 7;

inline __attribute__((always_inline)) KX_AVX2 __m256i LoadAvx2(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __attribute__((always_inline)) KX_AVX2 void StoreAvx2(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <int G>
inline __attribute__((always_inline)) KX_AVX2 void
CopyXorAvx2Group(__m256i* a, uint8_t* const* d, const uint8_t* const* s, uint64_t off)
{
    __m256i v[G][2];
#pragma GCC unroll 7
    for (int g = 0; g < G; g++) {
        v[g][0] = LoadAvx2(s[g] + off);
        v[g][1] = LoadAvx2(s[g] + off + 32);
    }
#pragma GCC unroll 7
    for (int g = 0; g < G; g++) {
        StoreAvx2(d[g] + off, v[g][0]);
        StoreAvx2(d[g] + off + 32, v[g][1]);
    }
#pragma GCC unroll 7
    for (int g = 0; g < G; g++) {
        a[0] = _mm256_xor_si256(a[0], v[g][0]);
        a[1] = _mm256_xor_si256(a[1], v[g][1]);
    }
}

KX_AVX2 void CopyXorAvx2Walk(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t len,
                             uint32_t n)
{
    for (uint64_t off = 0; off < len; off += 64) {
        __m256i a[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        uint32_t k = 0;
        for (; k + kAvx2GroupSources <= n; k += kAvx2GroupSources) {
            CopyXorAvx2Group<kAvx2GroupSources>(a, d + k, s + k, off);
        }
        // Fewer than a group's sources are left.
        switch (n - k) {
        case 0:
            break;
        case 1:
            CopyXorAvx2Group<1>(a, d + k, s + k, off);
            break;
        case 2:
            CopyXorAvx2Group<2>(a, d + k, s + k, off);
            break;
        case 3:
            CopyXorAvx2Group<3>(a, d + k, s + k, off);
            break;
        case 4:
            CopyXorAvx2Group<4>(a, d + k, s + k, off);
            break;
        case 5:
            CopyXorAvx2Group<5>(a, d + k, s + k, off);
            break;
        case 6:
            CopyXorAvx2Group<6>(a, d + k, s + k, off);
            break;
        }
        StoreAvx2(p + off, a[0]);
        StoreAvx2(p + off + 32, a[1]);
    }
}

// ---------------------------------------------------------------------------------------
// AVX-512: one register is one block. A group of sources is loaded whole before any of it is
// stored: the destinations sit at the same offsets within their pages as the sources (pool
// buffers and host units are page-aligned), so a load that follows a store to another
// destination at the same page offset would wait on it as if the two overlapped. Two sources
// are folded at a time by one three-input XOR (vpternlog with truth table 0x96).

// Sources loaded before the group's stores: with room to spare in the 32 registers, so that
// the folds need no spill.
constexpr uint32_t kAvx512GroupSources = 7;

template <int V, int G>
inline __attribute__((always_inline)) KX_AVX512 void
CopyXorAvx512Group(__m512i* a, uint8_t* const* d, const uint8_t* const* s, uint64_t off)
{
    __m512i v[G][V];
#pragma GCC unroll 7
    for (int g = 0; g < G; g++) {
#pragma GCC unroll 4
        for (int i = 0; i < V; i++) {
            v[g][i] = _mm512_loadu_si512(s[g] + off + 64 * i);
        }
    }
#pragma GCC unroll 7
    for (int g = 0; g < G; g++) {
#pragma GCC unroll 4
        for (int i = 0; i < V; i++) {
            _mm512_storeu_si512(d[g] + off + 64 * i, v[g][i]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < V; i++) {
        __m512i x = a[i];
        int g = 0;
#pragma GCC unroll 7
        for (; g + 1 < G; g += 2) {
            x = _mm512_ternarylogic_epi64(x, v[g][i], v[g + 1][i], 0x96);
        }
        if (g < G) {
            x = _mm512_xor_si512(x, v[g][i]);
        }
        a[i] = x;
    }
}

// One strip of V blocks of every source: groups of the widest size first, then the rest.
template <int V>
inline __attribute__((always_inline)) KX_AVX512 void
CopyXorAvx512Strip(uint8_t* p, uint8_t* const* d, const uint8_t* const* s, uint64_t off, uint32_t n)
{
    constexpr uint32_t G = kAvx512GroupSources;
    __m512i a[V];
#pragma GCC unroll 4
    for (int i = 0; i < V; i++) {
        a[i] = _mm512_setzero_si512();
    }
    uint32_t k = 0;
    for (; k + G <= n; k += G) {
        CopyXorAvx512Group<V, G>(a, d + k, s + k, off);
    }
    // Fewer than G sources are left.
    switch (n - k) {
    case 0:
        break;
    case 1:
        CopyXorAvx512Group<V, 1>(a, d + k, s + k, off);
        break;
    case 2:
        CopyXorAvx512Group<V, 2>(a, d + k, s + k, off);
        break;
    case 3:
        CopyXorAvx512Group<V, 3>(a, d + k, s + k, off);
        break;
    case 4:
        CopyXorAvx512Group<V, 4>(a, d + k, s + k, off);
        break;
    case 5:
        CopyXorAvx512Group<V, 5>(a, d + k, s + k, off);
        break;
    case 6:
        CopyXorAvx512Group<V, 6>(a, d + k, s + k, off);
        break;
    }
#pragma GCC unroll 4
    for (int i = 0; i < V; i++) {
        _mm512_storeu_si512(p + off + 64 * i, a[i]);
    }
}

// Up to seven sources the kernel walks one block of each at a time, all loaded before any is
// stored; more sources take strips of two blocks in groups of seven. Both measured fastest on
// 4-, 8- and 16-member stripes.
KX_AVX512 void CopyXorAvx512Walk(uint8_t* p, uint8_t* const* d, const uint8_t* const* s,
                                 uint64_t len, uint32_t n)
{
    uint64_t off = 0;
    if (n > kAvx512GroupSources) {
        for (; off + 128 <= len; off += 128) {
            CopyXorAvx512Strip<2>(p, d, s, off, n);
        }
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
