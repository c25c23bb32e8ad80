// The XOR engines' per-processor scratch: one slot per processor, carved from the core's pool at
// start-up (KX_Initialize) and never freed while the core lives.
//
// The engines run on the serialised path under the interrupt lock and on the NVMe fast path in
// DPCs, without it. On one processor an interrupt can take the lock, and run a job, while a DPC
// there is inside a job of its own; so the processor's index alone does not make a slot the
// job's. Each slot carries a flag that a job takes by exchange: a job that finds it taken, or
// runs on a processor past the table, walks without a strip.
#include "kx_miniport_services.h"
#include "kx_parity.h"
#include "kx_xor_kernels.h"

namespace {

// A slot: its flag alone in the first line, so that the processors' flags share no line, then
// the strip.
constexpr uint32_t KX_XOR_SCRATCH_HEADER = 64;
constexpr uint32_t KX_XOR_SCRATCH_SLOT_BYTES = KX_XOR_SCRATCH_HEADER + KX_XOR_STRIP_BYTES;

uint8_t* KX_XorScratchBase;
uint32_t KX_XorScratchSlots;

uint32_t* KX_XorScratchFlag(uint32_t slot)
{
    return reinterpret_cast<uint32_t*>(KX_XorScratchBase +
                                       uint64_t(slot) * KX_XOR_SCRATCH_SLOT_BYTES);
}

} // namespace

uint32_t KX_XorScratchBytes(uint32_t slots)
{
    if (slots > KX_XOR_SCRATCH_MAX_SLOTS) {
        slots = KX_XOR_SCRATCH_MAX_SLOTS;
    }
    return slots * KX_XOR_SCRATCH_SLOT_BYTES + 63;
}

uint32_t KX_XorScratchAttach(void* pArea, uint32_t Bytes, uint32_t Slots)
{
    __atomic_store_n(&KX_XorScratchSlots, 0, __ATOMIC_RELEASE);
    KX_XorScratchBase = nullptr;
    if (pArea == nullptr || Bytes < 64) {
        return 0;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(pArea);
    const uintptr_t aligned = (start + 63) & ~uintptr_t(63);
    const uint32_t fit = (Bytes - uint32_t(aligned - start)) / KX_XOR_SCRATCH_SLOT_BYTES;
    uint32_t slots = Slots < fit ? Slots : fit;
    if (slots > KX_XOR_SCRATCH_MAX_SLOTS) {
        slots = KX_XOR_SCRATCH_MAX_SLOTS;
    }
    KX_XorScratchBase = reinterpret_cast<uint8_t*>(aligned);
    for (uint32_t slot = 0; slot < slots; slot++) {
        *KX_XorScratchFlag(slot) = 0;
    }
    // The slots are laid out before any engine can see them.
    __atomic_store_n(&KX_XorScratchSlots, slots, __ATOMIC_RELEASE);
    return slots;
}

uint8_t* KX_XorScratchTake(uint32_t* pSlot)
{
    const uint32_t slots = __atomic_load_n(&KX_XorScratchSlots, __ATOMIC_ACQUIRE);
    if (slots == 0) {
        return nullptr;
    }
    const uint32_t slot = KX_CurrentProcessorIndex();
    if (slot >= slots || __atomic_exchange_n(KX_XorScratchFlag(slot), 1u, __ATOMIC_ACQUIRE) != 0) {
        return nullptr;
    }
    *pSlot = slot;
    return reinterpret_cast<uint8_t*>(KX_XorScratchFlag(slot)) + KX_XOR_SCRATCH_HEADER;
}

void KX_XorScratchGive(uint32_t Slot)
{
    // The strip's last loads and stores are done before the next job may take it.
    __atomic_store_n(KX_XorScratchFlag(Slot), 0u, __ATOMIC_RELEASE);
}
