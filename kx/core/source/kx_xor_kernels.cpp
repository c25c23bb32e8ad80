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

// The families the start-up measurement chose for jobs in the caches, by timed shape (null:
// the kernel in use), and whether the choice is automatic: a kernel named on purpose serves
// every shape.
static std::atomic<const KX_XOR_KERNEL_SET*> KX_XorCacheKernel[KX_XOR_TIMED_SHAPES];
static std::atomic<uint32_t> KX_XorAutoChoice{1};

// The processor's own CPUID and XCR0.
static void KX_XorCpuid(uint32_t Leaf, uint32_t Subleaf, uint32_t* Registers)
{
    __cpuid_count(Leaf, Subleaf, Registers[0], Registers[1], Registers[2], Registers[3]);
}

static uint64_t KX_XorReadXcr0()
{
    uint32_t low = 0;
    uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t(high) << 32) | low;
}

const KX_XOR_CPU_PROBE KX_XorCpuProbe = {KX_XorCpuid, KX_XorReadXcr0};

// CPUID leaf 1 ECX, leaf 7 EBX, and XCR0 bits (Intel SDM vol. 1, 13.3 and 15.2).
constexpr uint32_t KX_CPUID1_ECX_OSXSAVE = 1u << 27;
constexpr uint32_t KX_CPUID1_ECX_AVX = 1u << 28;
constexpr uint32_t KX_CPUID7_EBX_AVX2 = 1u << 5;
constexpr uint32_t KX_CPUID7_EBX_AVX512F = 1u << 16;
constexpr uint64_t KX_XCR0_SSE_AVX = 0x6; // XMM and YMM state
constexpr uint64_t KX_XCR0_AVX512 = 0xE0; // opmask, upper halves of ZMM0-15, ZMM16-31

// The families the processor can run. A wide family needs both the instructions and a system
// that saves their registers on a switch; without the second they fault.
static uint32_t KX_XorSupportedFamilies(const KX_XOR_CPU_PROBE* probe)
{
    uint32_t supported = (1u << KX_XOR_KERNEL_AUTO) | (1u << KX_XOR_KERNEL_SSE2);
    uint32_t r[4] = {};
    probe->Cpuid(0, 0, r);
    const uint32_t maxLeaf = r[0];
    if (maxLeaf < 7) {
        return supported;
    }
    probe->Cpuid(1, 0, r);
    if ((r[2] & (KX_CPUID1_ECX_OSXSAVE | KX_CPUID1_ECX_AVX)) !=
        (KX_CPUID1_ECX_OSXSAVE | KX_CPUID1_ECX_AVX)) {
        return supported;
    }
    const uint64_t xcr0 = probe->ReadXcr0();
    if ((xcr0 & KX_XCR0_SSE_AVX) != KX_XCR0_SSE_AVX) {
        return supported;
    }
    probe->Cpuid(7, 0, r);
    if ((r[1] & KX_CPUID7_EBX_AVX2) == 0) {
        return supported;
    }
    supported |= 1u << KX_XOR_KERNEL_AVX2;
    if ((r[1] & KX_CPUID7_EBX_AVX512F) != 0 && (xcr0 & KX_XCR0_AVX512) == KX_XCR0_AVX512) {
        supported |= 1u << KX_XOR_KERNEL_AVX512;
    }
    return supported;
}

// Bytes of one core's data cache at `level` (2: mid-level, 3: last-level), from the processor's
// deterministic cache description (leaf 4 on Intel, leaf 0x8000001D on AMD); 0 when the
// processor does not describe it.
static uint64_t KX_XorCacheBytesFromCpuid(const KX_XOR_CPU_PROBE* probe, uint32_t level)
{
    uint32_t r[4] = {};
    probe->Cpuid(0, 0, r);
    const uint32_t maxLeaf = r[0];
    // "AuthenticAMD" and "HygonGenuine" describe their caches in the extended leaf.
    const bool amd = r[1] == 0x68747541 || r[1] == 0x6F677948;
    uint32_t leaf = 4;
    if (amd) {
        probe->Cpuid(0x80000000, 0, r);
        if (r[0] < 0x8000001D) {
            return 0;
        }
        leaf = 0x8000001D;
    } else if (maxLeaf < 4) {
        return 0;
    }
    for (uint32_t index = 0; index < 16; index++) {
        probe->Cpuid(leaf, index, r);
        const uint32_t type = r[0] & 0x1F; // 0: no more caches, 1: data, 2: instruction, 3: unified
        if (type == 0) {
            break;
        }
        if (type == 2 || ((r[0] >> 5) & 0x7) != level) {
            continue;
        }
        const uint64_t ways = ((r[1] >> 22) & 0x3FF) + 1;
        const uint64_t partitions = ((r[1] >> 12) & 0x3FF) + 1;
        const uint64_t line = (r[1] & 0xFFF) + 1;
        const uint64_t sets = uint64_t(r[2]) + 1;
        return ways * partitions * line * sets;
    }
    return 0;
}

void KX_XorDescribeProcessor(const KX_XOR_CPU_PROBE* pProbe, KX_XOR_PROCESSOR* pProcessor)
{
    pProcessor->Supported = KX_XorSupportedFamilies(pProbe);
    // A processor that does not say is taken to have the smallest caches of the processors
    // this runs on.
    pProcessor->MidCacheBytes = KX_XorCacheBytesFromCpuid(pProbe, 2);
    if (pProcessor->MidCacheBytes == 0) {
        pProcessor->MidCacheBytes = KX_XOR_DEFAULT_MID_CACHE_BYTES;
    }
    pProcessor->LastCacheBytes = KX_XorCacheBytesFromCpuid(pProbe, 3);
    if (pProcessor->LastCacheBytes == 0) {
        pProcessor->LastCacheBytes = KX_XOR_DEFAULT_LAST_CACHE_BYTES;
    }
}

// What the choice knows of the processor; Known is set last, so that a reader that sees it
// sees the rest. Racing first users describe the same processor, so plain stores settle it.
static struct {
    uint32_t Known;
    uint32_t Supported;
    uint64_t MidCacheBytes;
    uint64_t LastCacheBytes;
} KX_XorProcessorSeen;

static void KX_XorStoreProcessor(const KX_XOR_PROCESSOR* processor)
{
    __atomic_store_n(&KX_XorProcessorSeen.Supported, processor->Supported, __ATOMIC_RELAXED);
    __atomic_store_n(&KX_XorProcessorSeen.MidCacheBytes, processor->MidCacheBytes,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&KX_XorProcessorSeen.LastCacheBytes, processor->LastCacheBytes,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&KX_XorProcessorSeen.Known, 1u, __ATOMIC_RELEASE);
}

static void KX_XorKnowProcessor()
{
    if (__atomic_load_n(&KX_XorProcessorSeen.Known, __ATOMIC_ACQUIRE) == 0) {
        KX_XOR_PROCESSOR processor;
        KX_XorDescribeProcessor(&KX_XorCpuProbe, &processor);
        KX_XorStoreProcessor(&processor);
    }
}

uint32_t KX_XorKernelSupported(uint32_t KernelId)
{
    if (KernelId >= KX_XOR_KERNEL_COUNT) {
        return 0;
    }
    KX_XorKnowProcessor();
    return (__atomic_load_n(&KX_XorProcessorSeen.Supported, __ATOMIC_RELAXED) >> KernelId) & 1;
}

uint64_t KX_XorMidCacheBytes()
{
    KX_XorKnowProcessor();
    return __atomic_load_n(&KX_XorProcessorSeen.MidCacheBytes, __ATOMIC_RELAXED);
}

uint64_t KX_XorLastCacheBytes()
{
    KX_XorKnowProcessor();
    return __atomic_load_n(&KX_XorProcessorSeen.LastCacheBytes, __ATOMIC_RELAXED);
}

// The widest kernel serves every job shape but one. Measured against the AVX2 kernel forced on
// the same processor (the parity benchmark's kx/avx2 column), the AVX-512 kernel was 1.10 to
// 1.43 times as fast on every in-cache job of 2 to 15 sources, but on memory-bound jobs of
// scattered lists walked without fetching ahead 0.87 to 0.93 of it with 2, 3 and 15 sources and
// 0.99 with 4 and 8: where the memory sets the pace the wider loads buy nothing.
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
    if (!FromMemory) {
        const KX_XOR_KERNEL_SET* measured = KX_XorMeasuredKernel(SourceCount);
        if (measured != nullptr) {
            return measured;
        }
    }
    return set;
}

// ---------------------------------------------------------------------------------------
// The start-up measurement

const uint32_t KX_XorTimedSources[KX_XOR_TIMED_SHAPES] = {2, 3, 4, 8};

// Jobs of one timed sample, all of one shape: as the engines run a batch of like jobs.
constexpr uint32_t KX_XOR_JOBS_PER_SAMPLE = 8;

static uint32_t KX_XorShapeOf(uint32_t SourceCount)
{
    uint32_t shape = 0;
    while (shape + 1 < KX_XOR_TIMED_SHAPES && KX_XorTimedSources[shape + 1] <= SourceCount) {
        shape += 1;
    }
    return shape;
}

static void KX_XorClearMeasured()
{
    for (auto& slot : KX_XorCacheKernel) {
        slot.store(nullptr, std::memory_order_relaxed);
    }
}

const KX_XOR_KERNEL_SET* KX_XorMeasuredKernel(uint32_t SourceCount)
{
    if (KX_XorAutoChoice.load(std::memory_order_relaxed) == 0) {
        return nullptr;
    }
    return KX_XorCacheKernel[KX_XorShapeOf(SourceCount)].load(std::memory_order_relaxed);
}

// Ratios in 1/1024ths: the choice runs in the kernel, without floating point.
constexpr uint64_t KX_XOR_RATIO_ONE = 1024;

// The ratios of one race, round by round: the widest family's time over the narrower one's.
// False when a reading is zero.
static bool KX_XorRoundRatios(const uint64_t* Wide, const uint64_t* Narrow, uint64_t* pRatios)
{
    for (uint32_t r = 0; r < KX_XOR_TIMING_ROUNDS; ++r) {
        if (Wide[r] == 0 || Narrow[r] == 0) {
            return false;
        }
        pRatios[r] = Wide[r] * KX_XOR_RATIO_ONE / Narrow[r];
    }
    // Few enough to sort in place.
    for (uint32_t r = 1; r < KX_XOR_TIMING_ROUNDS; ++r) {
        const uint64_t value = pRatios[r];
        uint32_t at = r;
        while (at > 0 && pRatios[at - 1] > value) {
            pRatios[at] = pRatios[at - 1];
            at -= 1;
        }
        pRatios[at] = value;
    }
    return true;
}

uint32_t KX_XorChooseFromTimes(const KX_XOR_KERNEL_TIMES* pTimes)
{
    KX_XorClearMeasured();
    uint32_t widest = 0;
    for (uint32_t id = KX_XOR_KERNEL_SSE2; id < KX_XOR_KERNEL_COUNT; ++id) {
        if ((pTimes->Timed >> id & 1) == 0) {
            continue;
        }
        if (!KX_XorKernelSupported(id)) {
            return 0;
        }
        widest = id;
    }
    if (widest == 0) {
        return 0;
    }
    // Every race is judged before any choice is kept: one unsteady race leaves the rule whole.
    uint32_t chosen[KX_XOR_TIMED_SHAPES];
    for (uint32_t shape = 0; shape < KX_XOR_TIMED_SHAPES; ++shape) {
        chosen[shape] = widest;
        uint64_t lead = 0;
        for (uint32_t id = KX_XOR_KERNEL_SSE2; id < widest; ++id) {
            if ((pTimes->Timed >> id & 1) == 0) {
                continue;
            }
            uint64_t ratios[KX_XOR_TIMING_ROUNDS];
            if (!KX_XorRoundRatios(pTimes->Ticks[widest][shape], pTimes->Ticks[id][shape],
                                   ratios)) {
                return 0;
            }
            const uint64_t median = ratios[KX_XOR_TIMING_ROUNDS / 2];
            const uint64_t spread =
                ratios[KX_XOR_TIMING_ROUNDS * 3 / 4] - ratios[KX_XOR_TIMING_ROUNDS / 4];
            if (spread * 5 > median) {
                return 0;
            }
            if (median * 19 > KX_XOR_RATIO_ONE * 20 && median > lead) {
                chosen[shape] = id;
                lead = median;
            }
        }
    }
    for (uint32_t shape = 0; shape < KX_XOR_TIMED_SHAPES; ++shape) {
        if (chosen[shape] != widest) {
            KX_XorCacheKernel[shape].store(KX_XorKernelTable[chosen[shape]],
                                           std::memory_order_relaxed);
        }
    }
    return 1;
}

static uint64_t KX_XorReadTimeStamp()
{
    // The fence keeps the read after the timed job's loads.
    __builtin_ia32_lfence();
    return __builtin_ia32_rdtsc();
}

KX_XOR_CLOCK KX_XorTimeStampClock()
{
    // CPUID 0x80000007 EDX bit 8: the counter runs at one rate in every power state.
    uint32_t r[4] = {};
    KX_XorCpuProbe.Cpuid(0x80000000, 0, r);
    if (r[0] < 0x80000007) {
        return nullptr;
    }
    KX_XorCpuProbe.Cpuid(0x80000007, 0, r);
    return (r[3] & (1u << 8)) != 0 ? KX_XorReadTimeStamp : nullptr;
}

// The lists lie a few cache lines more than a job apart, as pool buffers do: lists at one
// offset of their pages would contend for the same first-level cache sets and time that
// instead (measured: at one offset AVX-512 led with 3 sources, skewed AVX2 did, as it does in
// the engines).
constexpr uint64_t KX_XOR_TIMED_LIST_STRIDE = KX_XOR_TIMED_JOB_BYTES + 320;
constexpr uint32_t KX_XOR_TIMED_ROW_BYTES = 16 * 1024;
static_assert(KX_XOR_TIMED_JOB_BYTES / KX_XOR_TIMED_ROW_BYTES <= KX_XOR_ROWS_MAX);

// The engines hand the kernels rows of the pool's 16 KB entries: a job is timed as they run
// it, one walk over the rows of its lists.
static void KX_XorTimedRows(KX_XOR_ROWS* pRows, uint8_t* pArea, uint32_t SourceCount)
{
    pRows->Rows = KX_XOR_TIMED_JOB_BYTES / KX_XOR_TIMED_ROW_BYTES;
    pRows->Lists = SourceCount + 1;
    pRows->pStrip = nullptr;
    for (uint32_t r = 0; r < pRows->Rows; ++r) {
        pRows->Bytes[r] = KX_XOR_TIMED_ROW_BYTES;
        for (uint32_t list = 0; list < pRows->Lists; ++list) {
            pRows->Address[r * pRows->Lists + list] =
                pArea + list * KX_XOR_TIMED_LIST_STRIDE + r * KX_XOR_TIMED_ROW_BYTES;
        }
    }
}

uint64_t KX_XorMeasureAreaBytes()
{
    return uint64_t(KX_XorTimedSources[KX_XOR_TIMED_SHAPES - 1] + 1) * KX_XOR_TIMED_LIST_STRIDE;
}

uint32_t KX_XorMeasureKernels(void* pArea, uint64_t Bytes, KX_XOR_CLOCK Clock)
{
    KX_XorClearMeasured();
    KX_XOR_KERNEL_TIMES times = {};
    for (uint32_t id = KX_XOR_KERNEL_AVX2; id < KX_XOR_KERNEL_COUNT; ++id) {
        times.Timed |= KX_XorKernelSupported(id) << id;
    }
    // One family alone has nothing to race.
    if ((times.Timed & (times.Timed - 1)) == 0 || Clock == nullptr || pArea == nullptr ||
        Bytes < KX_XorMeasureAreaBytes()) {
        return 0;
    }
    KX_XOR_STATE_GUARD guard;
    KX_XorGuardStart(&guard);
    if (!KX_XorGuardAllows(KX_XOR_KERNEL_COUNT - 1, &guard)) {
        KX_XorGuardEnd(&guard);
        return 0;
    }
    uint8_t* area = static_cast<uint8_t*>(pArea);
    KX_XOR_ROWS rows;
    for (uint64_t i = 0; i < KX_XorMeasureAreaBytes(); ++i) {
        area[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    // The families take turns within each round, the first of a round going second in the
    // next, and each race is judged round against round: a busy moment of the machine then
    // slows both sides of a round alike. Measured on an AVX-512 server part against runs of
    // each family kept up for 200 ms: timing each family in a block of its own and keeping
    // its best round found AVX-512 4 to 10% faster at 2 and 3 sources, where the sustained
    // runs (and the parity benchmark's batches) found AVX2 10 to 20% faster. The blocks met
    // the machine at different moments, and the wider kernel's single jobs there are spread
    // widely (its fastest a third under its median), so that a best round caught its rare
    // fast ones. Round against round, the median agreed with the sustained runs in every run
    // (AVX2 5 to 9% faster at 2 sources, 14 to 23% at 3, AVX-512 at 8). Those runs showed no
    // clock slowing while AVX-512 ran on nor after it; should a processor slow its clock
    // after AVX-512, a narrower family timed next is timed slow, which errs toward the rule.
    // The whole timing takes 2 to 3 ms there.
    for (uint32_t shape = 0; shape < KX_XOR_TIMED_SHAPES; ++shape) {
        KX_XorTimedRows(&rows, area, KX_XorTimedSources[shape]);
        // Round 0 is untimed: it brings the shape's lists into the caches.
        for (uint32_t round = 0; round <= KX_XOR_TIMING_ROUNDS; ++round) {
            for (uint32_t turn = 0; turn < KX_XOR_KERNEL_COUNT; ++turn) {
                const uint32_t id = (round & 1) != 0 ? turn : KX_XOR_KERNEL_COUNT - 1 - turn;
                if ((times.Timed >> id & 1) == 0) {
                    continue;
                }
                const uint64_t start = Clock();
                for (uint32_t job = 0; job < KX_XOR_JOBS_PER_SAMPLE; ++job) {
                    KX_XorKernelTable[id]->XorRows(&rows, 0, KX_XOR_STORE_CACHED, 0);
                }
                const uint64_t end = Clock();
                if (round != 0) {
                    times.Ticks[id][shape][round - 1] = end > start ? end - start : 0;
                }
            }
        }
    }
    KX_XorGuardEnd(&guard);
    return KX_XorChooseFromTimes(&times);
}

void KX_XorAdoptProcessor(const KX_XOR_PROCESSOR* pProcessor)
{
    KX_XOR_PROCESSOR processor;
    if (pProcessor == nullptr) {
        KX_XorDescribeProcessor(&KX_XorCpuProbe, &processor);
        pProcessor = &processor;
    }
    KX_XorStoreProcessor(pProcessor);
    // Times taken on the processor before say nothing of the one described.
    KX_XorClearMeasured();
    KX_XorSelectKernel(KX_XOR_KERNEL_AUTO);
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
    KX_XorAutoChoice.store(KernelId == KX_XOR_KERNEL_AUTO ? 1 : 0, std::memory_order_relaxed);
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

static std::atomic<KX_XOR_SAVE_STATE> KX_XorSaveState{nullptr};
static std::atomic<KX_XOR_RESTORE_STATE> KX_XorRestoreState{nullptr};

void KX_XorSetStateServices(KX_XOR_SAVE_STATE Save, KX_XOR_RESTORE_STATE Restore)
{
    KX_XorRestoreState.store(Restore, std::memory_order_relaxed);
    KX_XorSaveState.store(Save, std::memory_order_release);
}

void KX_XorGuardStart(KX_XOR_STATE_GUARD* pGuard)
{
    pGuard->Saved = 0;
    pGuard->Refused = 0;
}

void KX_XorGuardEnd(KX_XOR_STATE_GUARD* pGuard)
{
    if (pGuard->Saved) {
        KX_XorRestoreState.load(std::memory_order_relaxed)(pGuard->Area);
        pGuard->Saved = 0;
    }
}

// The state one family's registers need saved: AVX2 the YMM halves, AVX-512 the opmasks and
// ZMM registers besides.
static uint64_t KX_XorStateMask(uint32_t KernelId)
{
    constexpr uint64_t Avx = 0x4;
    constexpr uint64_t Avx512 = 0xE0;
    return KernelId == KX_XOR_KERNEL_AVX512 ? Avx | Avx512 : Avx;
}

uint32_t KX_XorGuardAllows(uint32_t KernelId, KX_XOR_STATE_GUARD* pGuard)
{
    if (KernelId <= KX_XOR_KERNEL_SSE2 || pGuard->Saved) {
        return 1;
    }
    const KX_XOR_SAVE_STATE save = KX_XorSaveState.load(std::memory_order_acquire);
    if (save == nullptr) {
        return 1;
    }
    if (pGuard->Refused) {
        return 0;
    }
    // One save per job, wide enough for the widest family the processor runs, so that a later
    // kernel of the job never needs a second.
    const uint32_t widest =
        KX_XorKernelSupported(KX_XOR_KERNEL_AVX512) ? KX_XOR_KERNEL_AVX512 : KernelId;
    if (save(KX_XorStateMask(widest), pGuard->Area)) {
        pGuard->Saved = 1;
        return 1;
    }
    pGuard->Refused = 1;
    return 0;
}

const KX_XOR_KERNEL_SET* KX_XorGuarded(const KX_XOR_KERNEL_SET* Set, KX_XOR_STATE_GUARD* pGuard)
{
    return KX_XorGuardAllows(Set->Id, pGuard) ? Set : &KX_XorKernelSse2;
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
    KX_XOR_STATE_GUARD guard;
    KX_XorGuardStart(&guard);
    KX_XorGuarded(KX_XorKernel(), &guard)
        ->Xor(static_cast<uint8_t*>(pDestination),
              reinterpret_cast<const uint8_t* const*>(ppSources), Bytes, SourceCount,
              StartFromDestination, KX_XOR_STORE_CACHED, nullptr);
    KX_XorGuardEnd(&guard);
}

// A check that could not run is no pass: it reports the block as bad.
uint32_t KX_XorCheckBlocks(void* pDestination, void* const* ppSources, uint32_t Bytes,
                           uint32_t SourceCount, uint32_t StartFromDestination)
{
    if (!KX_XorSourceCountValid(SourceCount)) {
        return 1;
    }
    KX_XOR_STATE_GUARD guard;
    KX_XorGuardStart(&guard);
    const uint32_t bad = KX_XorGuarded(KX_XorKernel(), &guard)
                             ->Check(static_cast<uint8_t*>(pDestination),
                                     reinterpret_cast<const uint8_t* const*>(ppSources), Bytes,
                                     SourceCount, StartFromDestination);
    KX_XorGuardEnd(&guard);
    return bad;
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
