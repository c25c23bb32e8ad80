// The miniport's side of the NVMe pools and the fast path: the lock-free lists the core's NVMe
// pools run on (Storport's interlocked singly linked lists), the large-list pool, and the
// fast-callback DPC that runs NVMe pool IOCs handed over from the serialised context.
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_win.h"

uint32_t KX_NvmeLargeR5PoolPresent;

namespace {

static_assert(sizeof(KX_NVME_LIST_ENTRY) == sizeof(SLIST_ENTRY) &&
              alignof(KX_NVME_LIST_ENTRY) == alignof(SLIST_ENTRY));

// Every pop and push of every processor changes a head: each head has a cache line of its own,
// so that a pop of one list does not take the line another processor's push of another needs.
constexpr uint32_t KX_LIST_CACHE_LINE = 64;
struct alignas(KX_LIST_CACHE_LINE) KX_NVME_LIST_HEAD {
    SLIST_HEADER Header;
};
static_assert(sizeof(KX_NVME_LIST_HEAD) == KX_LIST_CACHE_LINE);

KX_NVME_LIST_HEAD KX_NvmeListHeads[KX_NVME_LISTS];
KX_NVME_LIST_HEAD KX_NvmeLargeListHead;

// The list services need an adapter; before the global one exists the pools are not used.
PVOID KX_ListAdapter(void)
{
    return KX_GlobalDeviceExtension;
}

} // namespace

uint32_t KX_NvmeListInitialize(uint32_t list)
{
    if (list >= KX_NVME_LISTS) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    return StorPortInitializeSListHead(KX_ListAdapter(), &KX_NvmeListHeads[list].Header);
}

uint32_t KX_NvmeListPush(uint32_t list, KX_NVME_LIST_ENTRY* entry)
{
    if (list >= KX_NVME_LISTS || entry == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PSLIST_ENTRY previous = nullptr;
    return StorPortInterlockedPushEntrySList(KX_ListAdapter(), &KX_NvmeListHeads[list].Header,
                                             reinterpret_cast<PSLIST_ENTRY>(entry), &previous);
}

uint32_t KX_NvmeListPop(uint32_t list, KX_NVME_LIST_ENTRY** entry)
{
    *entry = nullptr;
    if (list >= KX_NVME_LISTS) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PSLIST_ENTRY popped = nullptr;
    const uint32_t status =
        StorPortInterlockedPopEntrySList(KX_ListAdapter(), &KX_NvmeListHeads[list].Header, &popped);
    *entry = reinterpret_cast<KX_NVME_LIST_ENTRY*>(popped);
    return status;
}

uint32_t KX_CurrentProcessorNumber(void)
{
    PROCESSOR_NUMBER number = {};
    if (StorPortGetCurrentProcessorNumber(KX_ListAdapter(), &number) != STOR_STATUS_SUCCESS) {
        return 0;
    }
    return static_cast<uint32_t>(number.Group) * 64 + number.Number;
}

// A free large list carries its own link in its first 16 bytes (the pool's lists lie on
// 16-byte boundaries: the pool is 16-aligned and a list is 1856 bytes).
uint32_t KX_NvmeLargeR5ListPush(KX_LARGE_SG_LIST* list)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(list);
    const uintptr_t base = reinterpret_cast<uintptr_t>(KX_NvmePoolBase);
    if (list == nullptr || at < base || at - base >= KX_NvmePoolSize ||
        (at - base) % KX_LARGE_SG_LIST_SIZE != 0) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (KX_NvmeLargeR5PoolPresent == 0) {
        StorPortInitializeSListHead(KX_ListAdapter(), &KX_NvmeLargeListHead.Header);
        KX_NvmeLargeR5PoolPresent = 1;
    }
    PSLIST_ENTRY previous = nullptr;
    return StorPortInterlockedPushEntrySList(KX_ListAdapter(), &KX_NvmeLargeListHead.Header,
                                             reinterpret_cast<PSLIST_ENTRY>(list), &previous);
}

KX_LARGE_SG_LIST* KX_NvmeLargeR5ListPop(uint32_t* error)
{
    *error = 0;
    if (KX_NvmeLargeR5PoolPresent == 0) {
        return nullptr;
    }
    PSLIST_ENTRY popped = nullptr;
    *error =
        StorPortInterlockedPopEntrySList(KX_ListAdapter(), &KX_NvmeLargeListHead.Header, &popped);
    return reinterpret_cast<KX_LARGE_SG_LIST*>(popped);
}

// NVMe pool IOCs released by a serialised-context IOC: their callbacks run here, without the
// interrupt lock, one after another.
void KX_FastCallbackDpc(void*, void*, void*, void*)
{
    for (KX_IOC* ioc = KX_TakeFastHandOver(); ioc != nullptr; ioc = KX_TakeFastHandOver()) {
        ioc->Callback(ioc);
    }
}
