// The block kernels of the parity engines and the choice of the instruction set they run on.
// The fastest kernel the processor supports is picked on first use: SSE2 (every x86-64
// processor), AVX2, AVX-512F.
#include <atomic>

#include "kx_parity.h"
#include "kx_runtime_services.h"
#include "kx_xor_kernels.h"

static std::atomic<const KX_XOR_KERNEL_SET*> KX_XorKernelInUse{nullptr};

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

static const KX_XOR_KERNEL_SET* KX_XorBestKernel()
{
    for (uint32_t id = KX_XOR_KERNEL_COUNT - 1; id > KX_XOR_KERNEL_SSE2; id--) {
        if (KX_XorKernelSupported(id)) {
            return KX_XorKernelTable[id];
        }
    }
    return &KX_XorKernelSse2;
}

const KX_XOR_KERNEL_SET* KX_XorKernel()
{
    const KX_XOR_KERNEL_SET* set = KX_XorKernelInUse.load(std::memory_order_acquire);
    if (set == nullptr) {
        // Racing first users all pick the same set, so a plain store settles it.
        set = KX_XorBestKernel();
        KX_XorKernelInUse.store(set, std::memory_order_release);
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
                        StartFromDestination, 0);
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
