// The block kernels of the parity engines and the choice of the instruction set they run on.
// The fastest kernel the processor supports is picked on first use: SSE2 (every x86-64
// processor), AVX2, AVX-512F.
#include <atomic>

#include <cpuid.h>

#include "kx_parity.h"
#include "kx_runtime_services.h"
#include "kx_xor_kernels.h"

static std::atomic<const KX_XOR_KERNEL_SET*> KX_XorKernelInUse{nullptr};

// The kernel that serves memory-bound jobs of a few sources when the choice is automatic (null:
// the kernel in use serves every shape).
static std::atomic<const KX_XOR_KERNEL_SET*> KX_XorMemoryKernel{nullptr};

static const KX_XOR_KERNEL_SET* const KX_XorKernelTable[KX_XOR_KERNEL_COUNT] = {
    nullptr, &KX_XorKernelSse2, &KX_XorKernelAvx2, &KX_XorKernelAvx512};

uint32_t KX_XorKernelSupported(uint32_t KernelId)
{
    __builtin_cpu_init();
    switch (KernelId) {
    case KX_XOR_KERNEL_AUTO:
    case KX_XOR_KERNEL_SSE2:
        return 1;
    case KX_XOR_KERNEL_AVX2:
        return __builtin_cpu_supports("avx2") ? 1 : 0;
    case KX_XOR_KERNEL_AVX512:
        return __builtin_cpu_supports("avx512f") ? 1 : 0;
    default:
        return 0;
    }
}

// The widest kernel serves every job shape but one. Measured against the AVX2 kernel forced on
// the same processor (the parity benchmark's kx/avx2 column), the AVX-512 kernel was 1.10 to
// 1.43 times as fast on every in-cache job of 2 to 15 sources and on memory-bound jobs of 2, 3
// and 15 sources, but 0.96 to 0.996 of it on memory-bound jobs of 4 and 8 sources in every run:
// with the lists fetched ahead, the wider loads buy nothing there.
static const KX_XOR_KERNEL_SET* KX_XorBestKernel()
{
    for (uint32_t id = KX_XOR_KERNEL_COUNT - 1; id > KX_XOR_KERNEL_SSE2; id--) {
        if (KX_XorKernelSupported(id)) {
            return KX_XorKernelTable[id];
        }
    }
    return &KX_XorKernelSse2;
}

static const KX_XOR_KERNEL_SET* KX_XorBestMemoryKernel(const KX_XOR_KERNEL_SET* best)
{
    return best == &KX_XorKernelAvx512 && KX_XorKernelSupported(KX_XOR_KERNEL_AVX2)
               ? &KX_XorKernelAvx2
               : nullptr;
}

const KX_XOR_KERNEL_SET* KX_XorKernel()
{
    const KX_XOR_KERNEL_SET* set = KX_XorKernelInUse.load(std::memory_order_acquire);
    if (set == nullptr) {
        // Racing first users all pick the same sets, so plain stores settle it.
        set = KX_XorBestKernel();
        KX_XorMemoryKernel.store(KX_XorBestMemoryKernel(set), std::memory_order_relaxed);
        KX_XorKernelInUse.store(set, std::memory_order_release);
    }
    return set;
}

const KX_XOR_KERNEL_SET* KX_XorKernelForJob(uint32_t SourceCount, uint32_t FromMemory)
{
    const KX_XOR_KERNEL_SET* set = KX_XorKernel();
    if (FromMemory && SourceCount >= KX_XOR_MEMORY_NARROW_MIN_SOURCES &&
        SourceCount <= KX_XOR_MEMORY_NARROW_MAX_SOURCES) {
        const KX_XOR_KERNEL_SET* narrow = KX_XorMemoryKernel.load(std::memory_order_relaxed);
        if (narrow != nullptr) {
            return narrow;
        }
    }
    return set;
}

uint32_t KX_XorSelectKernel(uint32_t KernelId)
{
    if (!KX_XorKernelSupported(KernelId)) {
        return 0;
    }
    const KX_XOR_KERNEL_SET* set =
        KernelId == KX_XOR_KERNEL_AUTO ? KX_XorBestKernel() : KX_XorKernelTable[KernelId];
    // A kernel named on purpose serves every shape.
    KX_XorMemoryKernel.store(KernelId == KX_XOR_KERNEL_AUTO ? KX_XorBestMemoryKernel(set) : nullptr,
                             std::memory_order_relaxed);
    KX_XorKernelInUse.store(set, std::memory_order_release);
    return 1;
}

uint32_t KX_XorActiveKernel()
{
    return KX_XorKernel()->Id;
}

const char* KX_XorKernelName(uint32_t KernelId)
{
    if (KernelId == KX_XOR_KERNEL_AUTO) {
        return "auto";
    }
    if (KernelId >= KX_XOR_KERNEL_COUNT) {
        return "unknown";
    }
    return KX_XorKernelTable[KernelId]->Name;
}

// Bytes of one core's data cache at `level` (2: mid-level, 3: last-level), from the processor's
// deterministic cache description (leaf 4 on Intel, leaf 0x8000001D on AMD); 0 when the
// processor does not describe it.
static uint64_t KX_XorCacheBytesFromCpuid(uint32_t level)
{
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        return 0;
    }
    const uint32_t maxLeaf = eax;
    // "AuthenticAMD" and "HygonGenuine" describe their caches in the extended leaf.
    const bool amd = ebx == 0x68747541 || ebx == 0x6F677948;
    uint32_t leaf = 4;
    if (amd) {
        if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x8000001D) {
            return 0;
        }
        leaf = 0x8000001D;
    } else if (maxLeaf < 4) {
        return 0;
    }
    for (uint32_t index = 0; index < 16; index++) {
        __cpuid_count(leaf, index, eax, ebx, ecx, edx);
        const uint32_t type = eax & 0x1F; // 0: no more caches, 1: data, 2: instruction, 3: unified
        if (type == 0) {
            break;
        }
        if (type == 2 || ((eax >> 5) & 0x7) != level) {
            continue;
        }
        const uint64_t ways = ((ebx >> 22) & 0x3FF) + 1;
        const uint64_t partitions = ((ebx >> 12) & 0x3FF) + 1;
        const uint64_t line = (ebx & 0xFFF) + 1;
        const uint64_t sets = uint64_t(ecx) + 1;
        return ways * partitions * line * sets;
    }
    return 0;
}

uint64_t KX_XorMidCacheBytes()
{
    static std::atomic<uint64_t> bytes{0};
    uint64_t known = bytes.load(std::memory_order_relaxed);
    if (known == 0) {
        // A processor that does not say is taken to have the smallest mid-level cache of the
        // processors this runs on.
        known = KX_XorCacheBytesFromCpuid(2);
        if (known == 0) {
            known = KX_XOR_DEFAULT_MID_CACHE_BYTES;
        }
        bytes.store(known, std::memory_order_relaxed);
    }
    return known;
}

uint64_t KX_XorLastCacheBytes()
{
    static std::atomic<uint64_t> bytes{0};
    uint64_t known = bytes.load(std::memory_order_relaxed);
    if (known == 0) {
        known = KX_XorCacheBytesFromCpuid(3);
        if (known == 0) {
            known = KX_XOR_DEFAULT_LAST_CACHE_BYTES;
        }
        bytes.store(known, std::memory_order_relaxed);
    }
    return known;
}

// A source count outside 1 to 16 is a caller's fault: it raises the alarm and touches nothing.
static uint32_t KX_XorSourceCountValid(uint32_t SourceCount)
{
    if (SourceCount == 0 || SourceCount > KX_XOR_MAX_SOURCES) {
        KX_SignalAlarm(3, 0);
        return 0;
    }
    return 1;
}

void KX_XorBlocks(void* pDestination, void* const* ppSources, uint32_t Bytes, uint32_t SourceCount,
                  uint32_t StartFromDestination)
{
    if (!KX_XorSourceCountValid(SourceCount)) {
        return;
    }
    KX_XorKernel()->Xor(static_cast<uint8_t*>(pDestination),
                        reinterpret_cast<const uint8_t* const*>(ppSources), Bytes, SourceCount,
                        StartFromDestination, KX_XOR_STORE_CACHED, nullptr);
}

// A check that could not run is no pass: it reports the block as bad.
uint32_t KX_XorCheckBlocks(void* pDestination, void* const* ppSources, uint32_t Bytes,
                           uint32_t SourceCount, uint32_t StartFromDestination)
{
    if (!KX_XorSourceCountValid(SourceCount)) {
        return 1;
    }
    return KX_XorKernel()->Check(static_cast<uint8_t*>(pDestination),
                                 reinterpret_cast<const uint8_t* const*>(ppSources), Bytes,
                                 SourceCount, StartFromDestination);
}

// The register kernels need no memory accumulator; the NVMe forms keep the caller's one untouched.
void KX_XorBlocksNVMe(void* pAccumulator, void* pDestination, void* const* ppSources,
                      uint32_t Bytes, uint32_t SourceCount, uint32_t StartFromDestination)
{
    (void)pAccumulator;
    KX_XorBlocks(pDestination, ppSources, Bytes, SourceCount, StartFromDestination);
}

uint32_t KX_XorCheckBlocksNVMe(void* pAccumulator, void* pDestination, void* const* ppSources,
                               uint32_t Bytes, uint32_t SourceCount, uint32_t StartFromDestination)
{
    (void)pAccumulator;
    return KX_XorCheckBlocks(pDestination, ppSources, Bytes, SourceCount, StartFromDestination);
}
