// The block kernels under the two XOR engines (the list engines themselves are declared with the
// I/O engine's services), and the choice of the instruction set they run on.
#pragma once

#include <cstdint>

#include "kx_ioc.h"

// KX_XOR_REQUEST.Operation with neither bit: the sources are XORed into the destination.
constexpr uint32_t KX_XOR_OP_ACCUMULATE = 0x0;

// Block kernels. They work in whole 64-byte blocks (a byte count that is not a multiple of 64
// covers the whole last block). Sources are combined in registers, so the general kernels keep
// no shared accumulator and are reentrant like the NVMe ones; the accumulator argument of the
// NVMe kernels is kept for their callers and is not needed by the register kernels.
void KX_XorBlocks(void* pDestination, void* const* ppSources, uint32_t Bytes, uint32_t SourceCount,
                  uint32_t StartFromDestination);
uint32_t KX_XorCheckBlocks(void* pDestination, void* const* ppSources, uint32_t Bytes,
                           uint32_t SourceCount, uint32_t StartFromDestination);
void KX_XorBlocksNVMe(void* pAccumulator, void* pDestination, void* const* ppSources,
                      uint32_t Bytes, uint32_t SourceCount, uint32_t StartFromDestination);
uint32_t KX_XorCheckBlocksNVMe(void* pAccumulator, void* pDestination, void* const* ppSources,
                               uint32_t Bytes, uint32_t SourceCount, uint32_t StartFromDestination);

// Kernel families. The fastest one the processor supports is chosen on first use; tests and
// benchmarks may force one.
constexpr uint32_t KX_XOR_KERNEL_AUTO = 0;
constexpr uint32_t KX_XOR_KERNEL_SSE2 = 1;
constexpr uint32_t KX_XOR_KERNEL_AVX2 = 2;
constexpr uint32_t KX_XOR_KERNEL_AVX512 = 3;
constexpr uint32_t KX_XOR_KERNEL_COUNT = 4;

// 1 when the processor can run the kernel family (AUTO always can).
uint32_t KX_XorKernelSupported(uint32_t KernelId);
// Makes the family the one every engine and kernel uses from now on; AUTO goes back to the
// fastest supported. Returns 1, or 0 (and changes nothing) when the family is not supported.
uint32_t KX_XorSelectKernel(uint32_t KernelId);
// The family in use (never AUTO).
uint32_t KX_XorActiveKernel();
const char* KX_XorKernelName(uint32_t KernelId);

// The vector state. Windows kernel code may use the registers of the wider families (AVX2,
// AVX-512) only between a save of the processor's extended state and its restore, at the
// same IRQL, and may save only at DISPATCH_LEVEL or below. The miniport gives the engines its
// save and restore; a save refused (at a higher IRQL) runs the job on SSE2, which needs none.
// Without the two (unit tests and benchmarks in user mode) the wide families run unguarded.
typedef uint32_t (*KX_XOR_SAVE_STATE)(uint64_t Mask, void* pArea); // 1: saved
typedef void (*KX_XOR_RESTORE_STATE)(void* pArea);
constexpr uint32_t KX_XOR_STATE_AREA_BYTES = 64;
void KX_XorSetStateServices(KX_XOR_SAVE_STATE Save, KX_XOR_RESTORE_STATE Restore);

// One job's hold on the vector state: the first wide kernel of the job saves, the end of the
// job restores.
struct KX_XOR_STATE_GUARD {
    uint32_t Saved;   // 1 once the state is saved for this job
    uint32_t Refused; // 1 once a save was refused: the job stays on SSE2
    alignas(16) uint8_t Area[KX_XOR_STATE_AREA_BYTES];
};
void KX_XorGuardStart(KX_XOR_STATE_GUARD* pGuard);
void KX_XorGuardEnd(KX_XOR_STATE_GUARD* pGuard);

// Scratch of the XOR engines, one slot per processor, carved once at start-up: a generate of
// many sources from memory goes through a strip that stays in the first-level cache, too large
// for a kernel stack. A slot serves one job at a time; a job that finds its processor's slot
// taken (an interrupt's work on top of a DPC's) or no slot at all walks without it.
constexpr uint32_t KX_XOR_SCRATCH_MAX_SLOTS = 64;
// Bytes of an area that holds `slots` slots at any alignment.
uint32_t KX_XorScratchBytes(uint32_t slots);
// Lays out up to `slots` slots (at most KX_XOR_SCRATCH_MAX_SLOTS) in the area, in place of any
// earlier one, and returns how many fit; a null area removes the scratch. Called only while no
// engine runs.
uint32_t KX_XorScratchAttach(void* pArea, uint32_t Bytes, uint32_t Slots);

// What the kernel choice reads of the processor, through a probe that tests replace.
struct KX_XOR_CPU_PROBE {
    // CPUID leaf and subleaf into Registers (eax, ebx, ecx, edx).
    void (*Cpuid)(uint32_t Leaf, uint32_t Subleaf, uint32_t* Registers);
    // The extended control register 0 (the register states the system saves); read only when
    // the processor reports OSXSAVE.
    uint64_t (*ReadXcr0)();
};
struct KX_XOR_PROCESSOR {
    uint32_t Supported;      // bit k: kernel family k can run (SSE2 always)
    uint64_t MidCacheBytes;  // one core's mid-level cache
    uint64_t LastCacheBytes; // the last-level cache
};
extern const KX_XOR_CPU_PROBE KX_XorCpuProbe; // the processor itself
void KX_XorDescribeProcessor(const KX_XOR_CPU_PROBE* pProbe, KX_XOR_PROCESSOR* pProcessor);
// Makes the engines choose as on the processor described (the automatic choice again); null
// describes the processor itself.
void KX_XorAdoptProcessor(const KX_XOR_PROCESSOR* pProcessor);

// The start-up measurement. Under the automatic choice a job in the caches runs on the widest
// family, unless a short timing of every supported wide family over in-cache jobs found a
// narrower one clearly faster for its source count. A clock reads a steady counter in ticks of
// any unit; KX_XorTimeStampClock gives the processor's time-stamp counter, or null where the
// processor does not promise it runs at one rate in every power state.
typedef uint64_t (*KX_XOR_CLOCK)(void);
KX_XOR_CLOCK KX_XorTimeStampClock();
// Bytes of the area the measurement works in (sources and destination of its largest job).
uint64_t KX_XorMeasureAreaBytes();
// Times the families in the area and lets the automatic choice follow the times; 1 when the
// times decided, 0 when they were not to be trusted (no clock, no area, a refused vector state,
// an unsteady reading) and the fixed rule stands. The area's bytes are overwritten.
uint32_t KX_XorMeasureKernels(void* pArea, uint64_t Bytes, KX_XOR_CLOCK Clock);
