// The platform's lock-free lists under the NVMe pools and its current-processor number, in a
// file of their own: a program that runs the pools on the platform's real lists (the NVMe
// benchmark) defines these itself, and this file is then not linked.
#include <atomic>
#include <functional>
#include <mutex>

#include "kx_miniport_services.h"
#include "service_doubles.h"

using kxtest::doubles;

// The platform's lock-free lists under the NVMe pools, built as the platform builds them: one
// word per list holding the first entry (48 bits) and an update sequence against ABA, changed
// by compare-and-swap only, so that processors share nothing else. The injected pop failures
// (which the pool tests arm before any processor runs) take a lock of their own.
namespace {
constexpr uint64_t kListPointerMask = (uint64_t{1} << 48) - 1;
constexpr uint32_t kListSequenceShift = 48;
// Each head fills a cache line of its own, as the miniport's do: the IOC list's and the buffer
// list's pops and pushes do not take each other's line, nor the injection lock's.
struct alignas(64) ListHead {
    std::atomic<uint64_t> word;
};
ListHead nvmeListHeads[KX_NVME_LISTS];
std::mutex nvmeListInjectLock;

uint64_t ListWord(const KX_NVME_LIST_ENTRY* first, uint64_t old)
{
    return reinterpret_cast<uintptr_t>(first) |
           (((old >> kListSequenceShift) + 1) << kListSequenceShift);
}

KX_NVME_LIST_ENTRY* ListFirst(uint64_t word)
{
    return reinterpret_cast<KX_NVME_LIST_ENTRY*>(word & kListPointerMask);
}
} // namespace

uint32_t KX_NvmeListInitialize(uint32_t list)
{
    nvmeListHeads[list].word.store(0, std::memory_order_release);
    return list == KX_NVME_LIST_IOC ? doubles.nvmeIocSlistStatus : doubles.nvmeBufferSlistStatus;
}

uint32_t KX_NvmeListPush(uint32_t list, KX_NVME_LIST_ENTRY* entry)
{
    uint64_t old = nvmeListHeads[list].word.load(std::memory_order_acquire);
    for (;;) {
        __atomic_store_n(&entry->Next, ListFirst(old), __ATOMIC_RELAXED);
        if (nvmeListHeads[list].word.compare_exchange_weak(
                old, ListWord(entry, old), std::memory_order_acq_rel, std::memory_order_acquire)) {
            return 0;
        }
    }
}

uint32_t KX_NvmeListPop(uint32_t list, KX_NVME_LIST_ENTRY** entry)
{
    *entry = nullptr;
    if (doubles.nvmeListPopError != 0) {
        std::unique_lock<std::mutex> hold(nvmeListInjectLock);
        if (doubles.nvmeListPopsLeft == 0) {
            const uint32_t error = doubles.nvmeListPopError;
            std::function<void()> hook = std::move(doubles.nvmeListPopErrorHook);
            doubles.nvmeListPopErrorHook = nullptr;
            hold.unlock();
            if (hook) {
                hook();
            }
            return error;
        }
        if (doubles.nvmeListPopsLeft != UINT32_MAX) {
            doubles.nvmeListPopsLeft -= 1;
        }
    }
    uint64_t old = nvmeListHeads[list].word.load(std::memory_order_acquire);
    for (;;) {
        KX_NVME_LIST_ENTRY* first = ListFirst(old);
        if (first == nullptr) {
            return 0;
        }
        // The entry may be popped and pushed again meanwhile: its link is read atomically and
        // the sequence in the word makes the exchange fail then.
        KX_NVME_LIST_ENTRY* after = __atomic_load_n(&first->Next, __ATOMIC_RELAXED);
        if (nvmeListHeads[list].word.compare_exchange_weak(
                old, ListWord(after, old), std::memory_order_acq_rel, std::memory_order_acquire)) {
            *entry = first;
            return 0;
        }
    }
}

uint32_t KX_CurrentProcessorNumber(void)
{
    return kxtest::currentProcessor;
}
