// NVMe queues, memory and processor mapping: the controller's memory services, the tables of
// processor groups, NUMA nodes and cores, the queue records and their memory, the command
// entries with their PRP lists, and the spin flags that guard the queues.
#include <cstring>

#include "ntkernel.h"
#include "nvme/kx_nvme.h"

// The flag records no owner, so a processor that takes a flag it already holds spins forever. The
// recovery code picks flags by queue number modulo NVME_SPIN_FLAGS, so two different queues can
// share one flag and must not be locked together by the same holder.
void NVMeLock(volatile uint32_t* flag)
{
    // The exchange returns the old value, and 0 means this caller took the flag. Waiting is done
    // with plain loads, so waiters share the cache line and write to it again only once it reads
    // 0.
    while (__atomic_exchange_n(flag, 1u, __ATOMIC_ACQUIRE) != 0) {
        // The holder may be a virtual processor its hypervisor has stopped: the spin-wait hint
        // lets it run instead of this one.
        while (__atomic_load_n(flag, __ATOMIC_RELAXED) != 0) {
            YieldProcessor();
        }
    }
}

void NVMeUnlock(volatile uint32_t* flag)
{
    // Release ordering makes everything written under the flag visible to the next holder before
    // that holder can see it clear.
    __atomic_exchange_n(flag, 0u, __ATOMIC_RELEASE);
}

// Returns zeroed, physically contiguous memory, or null when both the preferred node and the
// any-node attempt fail. Outside dump mode the block must go back through NVMeFreeMem with the
// same size, which is why the queue records store their sizes.
void* NVMeAllocateMem(NVME_DEVICE_EXTENSION* nvme, uint32_t size, uint32_t node)
{
    if (nvme->DumpMode != 0) {
        return NVMeDumpCarve(nvme, size);
    }
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = 0;
    // All ones sets no upper address limit, and the zero boundary below sets no restriction on
    // crossing. A block may therefore straddle NVME_SQ_BOUNDARY, and NVMeAllocQueues has to check
    // for that itself.
    highest.QuadPart = -1;
    boundary.QuadPart = 0;
    void* memory = nullptr;
    uint32_t status = StorPortAllocateContiguousMemorySpecifyCacheNode(
        nvme->HwDeviceExtension, size, lowest, highest, boundary, MmCached, node, &memory);
    if (status != STOR_STATUS_SUCCESS || memory == nullptr) {
        StorPortDebugPrint(2, "NVMeAllocateMem: Failure from node=%d, sts=0x%x\n", node, status);
        memory = nullptr;
        // Memory on a distant node is slower but still usable, so a shortage on the wanted node
        // alone does not fail the request.
        status = StorPortAllocateContiguousMemorySpecifyCacheNode(
            nvme->HwDeviceExtension, size, lowest, highest, boundary, MmCached, MM_ANY_NODE_OK,
            &memory);
        if (status != STOR_STATUS_SUCCESS || memory == nullptr) {
            StorPortDebugPrint(2, "NVMeAllocateMem: Failure from Node 0, sts=0x%x\n", status);
            return nullptr;
        }
    }
    std::memset(memory, 0, size);
    return memory;
}

void NVMeFreeMem(NVME_DEVICE_EXTENSION* nvme, void* memory, uint32_t size)
{
    // The dump region goes with the dump instance as a whole.
    if (memory != nullptr && nvme->DumpMode == 0) {
        // The cache type has to match the MmCached used at allocation.
        StorPortFreeContiguousMemorySpecifyCache(nvme->HwDeviceExtension, memory, size, MmCached);
    }
}

// Pool memory is for tables that only the driver reads. It is zeroed like the contiguous kind, and
// NVMeEnumNumaCores relies on that when it adds up core counts in place.
void* NVMeAllocatePool(NVME_DEVICE_EXTENSION* nvme, uint32_t size)
{
    if (nvme->DumpMode != 0) {
        return NVMeDumpCarve(nvme, size);
    }
    void* memory = nullptr;
    uint32_t status =
        StorPortAllocatePool(nvme->HwDeviceExtension, size, 0x654D564Eu /* "NVMe" */, &memory);
    if (status != STOR_STATUS_SUCCESS || memory == nullptr) {
        StorPortDebugPrint(2, "NVMeAllocatePool:<Error> Failure, sts=0x%x\n", status);
        return nullptr;
    }
    std::memset(memory, 0, size);
    return memory;
}

void NVMeFreePool(NVME_DEVICE_EXTENSION* nvme, void* memory)
{
    if (memory != nullptr && nvme->DumpMode == 0) {
        StorPortFreePool(nvme->HwDeviceExtension, memory);
    }
}

// Returns 0 when the address cannot be translated, and the queue set-up methods treat 0 as
// failure. The contiguous length that Storport reports is dropped, so callers must pass memory
// already known to be contiguous for as far as the controller will read.
uint64_t NVMeGetPhysAddr(NVME_DEVICE_EXTENSION* nvme, void* address)
{
    if (nvme->DumpMode != 0) {
        // No Storport adapter stands behind the controller in the dump instance.
        const uint64_t physical = static_cast<uint64_t>(MmGetPhysicalAddress(address).QuadPart);
        if (physical == 0) {
            StorPortDebugPrint(2, "NVMeGetPhysAddr: <Error> Invalid phys addr.\n");
        }
        return physical;
    }
    ULONG length = 0;
    STOR_PHYSICAL_ADDRESS pa =
        StorPortGetPhysicalAddress(nvme->HwDeviceExtension, nullptr, address, &length);
    if (pa.QuadPart == 0) {
        StorPortDebugPrint(2, "NVMeGetPhysAddr: <Error> Invalid phys addr.\n");
    }
    return static_cast<uint64_t>(pa.QuadPart);
}

namespace {

uint32_t BitCount(uint64_t mask)
{
    return static_cast<uint32_t>(__builtin_popcountll(mask));
}

// Reads the NUMA node records; the caller frees *out.
bool ReadNodeRecords(NVME_DEVICE_EXTENSION* nvme, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* out,
                     ULONG* length, LOGICAL_PROCESSOR_RELATIONSHIP* kind)
{
    *kind = RelationNumaNodeEx;
    *length = 0;
    // The first call passes no buffer and zero length, so "buffer too small" is the expected
    // answer and leaves the needed size in length. Any other status means this relationship kind
    // is not available, and the older RelationNumaNode is tried the same way.
    uint32_t status = StorPortGetLogicalProcessorRelationship(nvme->HwDeviceExtension, nullptr,
                                                              *kind, nullptr, length);
    if (status != STOR_STATUS_BUFFER_TOO_SMALL) {
        StorPortDebugPrint(2, "NVMeEnumNumaCores: API failed with RelationNumaNodeEx.\n");
        *kind = RelationNumaNode;
        *length = 0;
        status = StorPortGetLogicalProcessorRelationship(nvme->HwDeviceExtension, nullptr, *kind,
                                                         nullptr, length);
        if (status != STOR_STATUS_BUFFER_TOO_SMALL) {
            StorPortDebugPrint(
                2, "NVMeEnumNumaCores: StorPortGetLogicalProcessorRelationship failed .\n");
            return false;
        }
    }
    if (*length <
        sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) - sizeof(NUMA_NODE_RELATIONSHIP)) {
        return false;
    }
    *out = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(NVMeAllocatePool(nvme, *length));
    if (*out == nullptr) {
        StorPortDebugPrint(2, "NVMeEnumNumaCores: <Error> pNodeTotalData allocation failed \n");
        return false;
    }
    // The second call fills the buffer and may update length, which the caller then uses as the
    // limit of its walk.
    status = StorPortGetLogicalProcessorRelationship(nvme->HwDeviceExtension, nullptr, *kind, *out,
                                                     length);
    if (status != STOR_STATUS_SUCCESS) {
        NVMeFreePool(nvme, *out);
        *out = nullptr;
        return false;
    }
    return true;
}

} // namespace

// Builds three tables in order: groups, then nodes, then cores, each relying on the one before. On
// a FALSE return the tables already allocated stay attached to the extension, while the temporary
// node records are freed here.
BOOLEAN NVMeEnumNumaCores(NVME_DEVICE_EXTENSION* nvme)
{
    USHORT groups = 0;
    if (StorPortGetActiveGroupCount(nvme->HwDeviceExtension, &groups) != STOR_STATUS_SUCCESS ||
        groups == 0) {
        StorPortDebugPrint(2, "NVMeEnumNumaCores: Failed to retrieve number of group.\n");
        return FALSE;
    }
    nvme->GroupCount = groups;
    nvme->pGroupTable =
        static_cast<NVME_GROUP_ENTRY*>(NVMeAllocatePool(nvme, groups * sizeof(NVME_GROUP_ENTRY)));
    if (nvme->pGroupTable == nullptr) {
        return FALSE;
    }
    uint32_t total = 0;
    for (USHORT g = 0; g < groups; ++g) {
        KAFFINITY mask = 0;
        if (StorPortGetGroupAffinity(nvme->HwDeviceExtension, g, &mask) != STOR_STATUS_SUCCESS) {
            StorPortDebugPrint(2, "NVMeEnumNumaCores: Failed to retrieve group affinity(%d).\n", g);
            return FALSE;
        }
        NVME_GROUP_ENTRY& entry = nvme->pGroupTable[g];
        // Cores are numbered straight through the groups. With masks 0xFF and 0xF, group 0 starts
        // at core 0 with 8 cores, group 1 starts at core 8 with 4, and total ends at 12.
        entry.FirstCoreNumber = total;
        entry.CoreCount = static_cast<uint16_t>(BitCount(mask));
        entry.Mask = mask;
        entry.GroupNumber = g;
        total += entry.CoreCount;
    }

    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX records = nullptr;
    ULONG length = 0;
    LOGICAL_PROCESSOR_RELATIONSHIP kind = RelationNumaNodeEx;
    if (!ReadNodeRecords(nvme, &records, &length, &kind)) {
        return FALSE;
    }
    // Records are walked by their own Size, each bounded by what was returned.
    uint32_t count = 0;
    // The 8 bytes are the Relationship and Size fields, which must lie inside the buffer before
    // Size can be read.
    for (ULONG at = 0; at + 8 <= length;) {
        auto* r = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(
            reinterpret_cast<uint8_t*>(records) + at);
        // A zero Size would keep the walk in place forever, and a Size past the end would lead
        // outside the buffer. Only records counted here are visited by the second walk, which
        // therefore repeats no check.
        if (r->Size == 0 || at + r->Size > length) {
            break;
        }
        ++count;
        at += r->Size;
    }
    nvme->NodeCount = count;
    // The extra record keeps the request above zero bytes when no node was counted.
    nvme->pNodeTable = static_cast<NVME_NODE_ENTRY*>(
        NVMeAllocatePool(nvme, (count + 1) * sizeof(NVME_NODE_ENTRY)));
    if (nvme->pNodeTable == nullptr) {
        NVMeFreePool(nvme, records);
        return FALSE;
    }
    nvme->ActiveCores = 0;
    ULONG at = 0;
    for (uint32_t n = 0; n < count; ++n) {
        auto* r = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(
            reinterpret_cast<uint8_t*>(records) + at);
        at += r->Size;
        NVME_NODE_ENTRY& node = nvme->pNodeTable[n];
        node.NodeNumber = r->NumaNode.NodeNumber;
        // A RelationNumaNode record describes a single group mask, so its group count is taken as
        // 1 rather than read from the record.
        uint32_t groupCount = kind == RelationNumaNode ? 1 : r->NumaNode.GroupCount;
        const uint32_t room =
            (r->Size - static_cast<uint32_t>(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX,
                                                      NumaNode.GroupMasks))) /
            sizeof(GROUP_AFFINITY);
        if (groupCount > room) {
            groupCount = room;
        }
        // A node keeps at most four group masks. Cores behind further masks are not counted in
        // ActiveCores.
        if (groupCount > 4) {
            groupCount = 4;
        }
        node.GroupCount = static_cast<uint16_t>(groupCount);
        for (uint32_t g = 0; g < groupCount; ++g) {
            node.Groups[g] = r->NumaNode.GroupMasks[g];
            node.CoreCount += BitCount(node.Groups[g].Mask);
        }
        nvme->ActiveCores += node.CoreCount;
    }
    NVMeFreePool(nvme, records);

    nvme->pCoreTable = static_cast<NVME_CORE_ENTRY*>(
        NVMeAllocatePool(nvme, (nvme->ActiveCores + 1) * sizeof(NVME_CORE_ENTRY)));
    if (nvme->pCoreTable == nullptr || nvme->ActiveCores == 0) {
        return FALSE;
    }
    // The core table is filled in a second pass because its size, ActiveCores, is known only after
    // every node has been counted.
    for (uint32_t n = 0; n < nvme->NodeCount; ++n) {
        const NVME_NODE_ENTRY& node = nvme->pNodeTable[n];
        for (uint32_t g = 0; g < node.GroupCount; ++g) {
            const uint16_t group = node.Groups[g].Group;
            if (group >= nvme->GroupCount) {
                continue;
            }
            for (uint32_t j = 0; j < 64; ++j) {
                if ((node.Groups[g].Mask >> j & 1) == 0) {
                    continue;
                }
                // The bit position is used as the core's offset in its group, which fits masks
                // filled from bit 0 without gaps. A single group with mask 0xB has 3 cores, but
                // bit 3 gives core 3, which is outside the table, so the enumeration ends with
                // FALSE.
                const uint32_t core = nvme->pGroupTable[group].FirstCoreNumber + j;
                if (core >= nvme->ActiveCores) {
                    StorPortDebugPrint(2,
                                       "NVMeEnumNumaCores: <Error> Cores number mismatch, %d, %d\n",
                                       core, nvme->ActiveCores);
                    return FALSE;
                }
                nvme->pCoreTable[core].NumaNode = static_cast<uint16_t>(node.NodeNumber);
                nvme->pCoreTable[core].Group = group;
            }
        }
    }
    StorPortDebugPrint(2, "The total number of CPU cores %d.\n", nvme->ActiveCores);
    return TRUE;
}

// Rounds a request up to whole granules within the controller's limit; a limit of 0 means no
// limit. If the granule were 64, a request of 100 would give 128, but with a limit of 100 it would
// drop to 64, and with a limit of 32 it would become 32.
uint32_t NVMeQueueEntries(uint32_t requested, uint32_t mqesPlusOne)
{
    uint32_t entries =
        (requested + NVME_QUEUE_GRANULE - 1) / NVME_QUEUE_GRANULE * NVME_QUEUE_GRANULE;
    // Rounding up must not take the queue past what the controller allows: round down to the
    // granule below the limit instead, and below one granule use the limit itself.
    if (mqesPlusOne != 0 && entries > mqesPlusOne) {
        entries = mqesPlusOne / NVME_QUEUE_GRANULE * NVME_QUEUE_GRANULE;
        if (entries == 0) {
            entries = mqesPlusOne;
        }
    }
    return entries;
}

namespace {

uint32_t MqesPlusOne(NVME_DEVICE_EXTENSION* nvme)
{
    // The MQES field of the capabilities register is zero-based, so a value of 1023 means 1024
    // entries.
    return NVME_CAP_MQES(NVMeReadReg64(nvme, NVME_REG_CAP)) + 1;
}

// Queue memory of E entries: SQ (E x 64) at a 4 KB start, CQ (E x 16) at the next 4 KB,
// then the command entries; 4096 bytes cover the alignment of the SQ.
uint32_t QueueBlockSize(uint32_t entries)
{
    // For 64 entries this gives 4096 for the SQ, 4096 for the CQ, 4096 for the command entries and
    // 4096 for alignment, 16384 in all. The second 64 bytes per entry is the room for one
    // NVME_CMD_ENTRY, so that structure must not grow past 64 bytes.
    const uint32_t cq = (entries * 16 + NVME_PAGE - 1) / NVME_PAGE * NVME_PAGE;
    return entries * 64 + cq + entries * 64 + NVME_PAGE;
}

uint8_t* AlignPage(void* p)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    // An aligned address stays as it is: 0x2000 gives 0x2000, and 0x2001 gives 0x3000.
    return reinterpret_cast<uint8_t*>((v + NVME_PAGE - 1) & ~static_cast<uintptr_t>(NVME_PAGE - 1));
}

bool CrossesBoundary(uint64_t physical, uint32_t bytes)
{
    // Compares the boundary-sized windows that hold the first and the last byte. A range that ends
    // exactly on a boundary does not cross it, hence the minus one.
    return physical / NVME_SQ_BOUNDARY != (physical + bytes - 1) / NVME_SQ_BOUNDARY;
}

} // namespace

// First step of a queue's set-up, followed by NVMeInitSubQueue, NVMeInitCplQueue and
// NVMeInitCmdEntries in that order. Queue 0 is the admin queue and queues 1 to ActiveCores carry
// I/O. The queue record is written only after both allocations succeed, so a failure leaves it
// untouched.
uint32_t NVMeAllocQueues(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, uint32_t entries, uint32_t node)
{
    if (qid > nvme->ActiveCores || nvme->pSubQueueInfo == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    entries = NVMeQueueEntries(entries, MqesPlusOne(nvme));
    // The entry count is stored in 16 bits, and an NVMe queue needs at least two entries because a
    // full queue always leaves one slot empty.
    if (entries < 2 || entries > 0xFFFF) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
    uint32_t size = QueueBlockSize(entries);
    void* block = NVMeAllocateMem(nvme, size, node);
    if (block == nullptr) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    const uint64_t sqPhys = NVMeGetPhysAddr(nvme, AlignPage(block));
    if (CrossesBoundary(sqPhys, entries * 64)) {
        NVMeFreeMem(nvme, block, size);
        // With twice the size, NVMeInitSubQueue can move the whole layout to the second half if
        // the first start still crosses the boundary.
        size *= 2;
        block = NVMeAllocateMem(nvme, size, node);
        if (block == nullptr) {
            return STOR_STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Only whole lists are counted per page, so PrpListSize must be between 1 and NVME_PAGE. With
    // 1024-byte lists a page holds 4, and 10 entries need 3 pages plus one for alignment.
    const uint32_t perPage = NVME_PAGE / nvme->PrpListSize;
    const uint32_t poolSize = ((entries + perPage - 1) / perPage + 1) * NVME_PAGE;
    void* pool = NVMeAllocateMem(nvme, poolSize, node);
    if (pool == nullptr) {
        NVMeFreeMem(nvme, block, size);
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    sq->pQueueMem = block;
    sq->QueueMemSize = size;
    sq->pPrpPool = pool;
    sq->PrpPoolSize = poolSize;
    sq->PrpListsPerPage = perPage;
    sq->Entries = static_cast<uint16_t>(entries);
    if (qid == 0) {
        nvme->AdminQueueEntries = static_cast<uint16_t>(entries);
    } else {
        // One count serves all I/O queues, and NVMeInitSubQueue copies it back into each record.
        // I/O queues therefore have to be allocated with the same requested size.
        nvme->IoQueueEntries = static_cast<uint16_t>(entries);
    }
    return STOR_STATUS_SUCCESS;
}

static uint32_t AllowedQueues(NVME_DEVICE_EXTENSION* nvme)
{
    return nvme->SubQueuesAllowed < nvme->CplQueuesAllowed ? nvme->SubQueuesAllowed
                                                           : nvme->CplQueuesAllowed;
}

// Puts the record back to its empty state and can be run again on the same memory after a reset.
// It wipes the whole block, including command entries and completion queue, so pending commands
// must be retired first or their owners are lost.
uint32_t NVMeInitSubQueue(NVME_DEVICE_EXTENSION* nvme, uint32_t qid)
{
    if (qid > AllowedQueues(nvme) || nvme->pSubQueueInfo[qid].pQueueMem == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
    sq->Entries = qid == 0 ? nvme->AdminQueueEntries : nvme->IoQueueEntries;
    sq->QueueId = static_cast<uint16_t>(qid);
    sq->CplQueueId = static_cast<uint16_t>(qid);
    sq->pAgeHead = nullptr;
    sq->pAgeTail = nullptr;
    sq->Tail = 0;
    sq->Head = 0;
    sq->Submitted = 0;
    // Doorbells alternate by queue, submission tail first and completion head next. Queue 3 has
    // its tail doorbell 6 strides past the base and its head doorbell 7 strides past it.
    sq->pSubTDBL = reinterpret_cast<volatile uint32_t*>(nvme->pRegisters + NVME_REG_DOORBELLS +
                                                        2 * qid * nvme->DoorbellStride);
    std::memset(sq->pQueueMem, 0, sq->QueueMemSize);
    sq->pSubQStart = reinterpret_cast<NVME_COMMAND*>(AlignPage(sq->pQueueMem));
    sq->SubQPhys = NVMeGetPhysAddr(nvme, sq->pSubQStart);
    if (sq->SubQPhys == 0) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    // This repeats the test made at allocation on the same start address and size, so it holds
    // only for a block that was allocated at double size.
    if (CrossesBoundary(sq->SubQPhys, sq->Entries * 64u)) {
        sq->pSubQStart = reinterpret_cast<NVME_COMMAND*>(
            AlignPage(static_cast<uint8_t*>(sq->pQueueMem) + sq->QueueMemSize / 2));
        sq->SubQPhys = NVMeGetPhysAddr(nvme, sq->pSubQStart);
        if (sq->SubQPhys == 0) {
            return STOR_STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    sq->pPrpPoolStart = AlignPage(sq->pPrpPool);
    std::memset(sq->pPrpPool, 0, sq->PrpPoolSize);
    sq->PrpPoolPhys = NVMeGetPhysAddr(nvme, sq->pPrpPoolStart);
    if (sq->PrpPoolPhys == 0) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    // The free list starts empty; NVMeInitCmdEntries fills it.
    StorPortInitializeSListHead(nvme->HwDeviceExtension, &sq->FreeList);
    sq->FreeCount = 0;
    return STOR_STATUS_SUCCESS;
}

// Needs the submission queue's start and entry count, because the completion ring sits in the same
// block on the next page after the submission ring.
uint32_t NVMeInitCplQueue(NVME_DEVICE_EXTENSION* nvme, uint32_t qid)
{
    if (qid > AllowedQueues(nvme) || nvme->pSubQueueInfo[qid].pSubQStart == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
    CPL_QUEUE_INFO* cq = &nvme->pCplQueueInfo[qid];
    cq->CplQueueId = static_cast<uint16_t>(qid);
    cq->Entries = sq->Entries;
    cq->pCplHDBL = reinterpret_cast<volatile uint32_t*>(nvme->pRegisters + NVME_REG_DOORBELLS +
                                                        (2 * qid + 1) * nvme->DoorbellStride);
    cq->Phase = 0;
    cq->Head = 0;
    cq->Processed = 0;
    // While cores are still being mapped, queue N belongs to core N - 1, as NVMeMapCore2Queue
    // hands them out. The queue takes over that core's message number unless the core has already
    // been learned. The admin queue and legacy interrupts have no such core.
    if (nvme->InterruptMode != NVME_INT_LEGACY && qid != 0 &&
        nvme->CoresMapped < nvme->ActiveCores && qid - 1 < nvme->ActiveCores &&
        nvme->pCoreTable[qid - 1].Learned == 0) {
        cq->Message = nvme->pCoreTable[qid - 1].MsiMessage;
    }
    cq->pCplQStart = reinterpret_cast<NVME_COMPLETION*>(
        AlignPage(reinterpret_cast<uint8_t*>(sq->pSubQStart) + sq->Entries * 64u));
    // The controller writes phase bit 1 on its first pass through a new ring, so cleared entries
    // read as not yet completed. Stale entries from before a reset could otherwise pass for new
    // ones.
    std::memset(cq->pCplQStart, 0, cq->Entries * 16u);
    cq->CplQPhys = NVMeGetPhysAddr(nvme, cq->pCplQStart);
    return cq->CplQPhys == 0 ? STOR_STATUS_INSUFFICIENT_RESOURCES : STOR_STATUS_SUCCESS;
}

// Last step of the set-up: places the command entries on the page after the completion ring, gives
// each its own PRP list and puts it on the free list.
uint32_t NVMeInitCmdEntries(NVME_DEVICE_EXTENSION* nvme, uint32_t qid)
{
    if (qid > nvme->ActiveCores || nvme->pCplQueueInfo[qid].pCplQStart == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
    CPL_QUEUE_INFO* cq = &nvme->pCplQueueInfo[qid];
    sq->pCmdEntry = reinterpret_cast<NVME_CMD_ENTRY*>(reinterpret_cast<uint8_t*>(cq->pCplQStart) +
                                                      (cq->Entries * 16u + NVME_PAGE - 1) /
                                                          NVME_PAGE * NVME_PAGE);
    std::memset(sq->pCmdEntry, 0, sq->Entries * sizeof(NVME_CMD_ENTRY));
    uint8_t* cursor = sq->pPrpPoolStart;
    for (uint32_t i = 0; i < sq->Entries; ++i) {
        NVME_CMD_ENTRY* e = &sq->pCmdEntry[i];
        if (i != 0) {
            cursor += nvme->PrpListSize;
            // Moving to a new page after each full set of lists keeps any list from straddling two
            // pages, so one physical address covers it. With 1536-byte lists a page holds 2; entry
            // 2 would start at 3072 and is moved to 4096.
            if (i % sq->PrpListsPerPage == 0) {
                cursor = AlignPage(cursor);
            }
        }
        // The command identifier is the entry's index in pCmdEntry.
        e->CmdId = static_cast<uint16_t>(i);
        e->pPrpList = reinterpret_cast<uint64_t*>(cursor);
        e->PrpListPhys = NVMeGetPhysAddr(nvme, cursor);
        if (e->PrpListPhys == 0) {
            // A list the controller cannot reach would make it read the wrong memory.
            return STOR_STATUS_INSUFFICIENT_RESOURCES;
        }
        InterlockedNVMeCMDEntryPush(nvme, sq, e);
    }
    return STOR_STATUS_SUCCESS;
}

void InterlockedNVMeCMDEntryPush(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq,
                                 NVME_CMD_ENTRY* entry)
{
    PSLIST_ENTRY previous = nullptr;
    uint32_t status = StorPortInterlockedPushEntrySList(nvme->HwDeviceExtension, &sq->FreeList,
                                                        &entry->Link, &previous);
    if (status != STOR_STATUS_SUCCESS) {
        StorPortDebugPrint(
            2, "InterlockedNVMeCMDEntryPush(): error returned by storPort Push, error code: %d\n",
            status);
        return;
    }
    // The count changes after the list does and without ordering, so it can briefly differ from
    // the list. A failed push returns earlier and leaves it unchanged.
    __atomic_add_fetch(&sq->FreeCount, 1u, __ATOMIC_RELAXED);
}

// Returns null when the queue has no free entry. The list is last in, first out, so a fresh queue
// of 64 entries hands out identifier 63 first.
NVME_CMD_ENTRY* NVMeCmdEntryPop(NVME_DEVICE_EXTENSION* nvme, SUB_QUEUE_INFO* sq)
{
    PSLIST_ENTRY entry = nullptr;
    uint32_t status =
        StorPortInterlockedPopEntrySList(nvme->HwDeviceExtension, &sq->FreeList, &entry);
    if (status != STOR_STATUS_SUCCESS || entry == nullptr) {
        return nullptr;
    }
    __atomic_sub_fetch(&sq->FreeCount, 1u, __ATOMIC_RELAXED);
    // The cast needs Link to be the first member of NVME_CMD_ENTRY.
    return reinterpret_cast<NVME_CMD_ENTRY*>(entry);
}

namespace {

// Starts at the given queue and must not be given 0 unless the admin queue is to go too. Clearing
// the pointers makes a second call harmless and lets NVMeInitSubQueue refuse the queue.
void FreeIoQueueMemory(NVME_DEVICE_EXTENSION* nvme, uint32_t from)
{
    for (uint32_t q = from; q <= nvme->ActiveCores; ++q) {
        SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[q];
        NVMeFreeMem(nvme, sq->pQueueMem, sq->QueueMemSize);
        NVMeFreeMem(nvme, sq->pPrpPool, sq->PrpPoolSize);
        sq->pQueueMem = nullptr;
        sq->pPrpPool = nullptr;
    }
}

} // namespace

// Gives every core a queue, creating queues until the allowed number is reached and sharing them
// after that. Outside dump mode it does not look for existing queue memory, so that must have been
// released before the call.
BOOLEAN NVMeAllocIoQueues(NVME_DEVICE_EXTENSION* nvme)
{
    nvme->SubQueuesAllocated = 0;
    nvme->CplQueuesAllocated = 0;
    if (nvme->DumpMode != 0) {
        // The dump instance uses a single small I/O queue and keeps one it already has, since
        // memory carved from the dump region is not given back one block at a time.
        if (nvme->pSubQueueInfo[1].pQueueMem == nullptr &&
            NVMeAllocQueues(nvme, 1, 2, 0) != STOR_STATUS_SUCCESS) {
            return FALSE;
        }
        nvme->SubQueuesAllocated = 1;
        nvme->CplQueuesAllocated = 1;
        return TRUE;
    }
    const uint32_t allowed = nvme->SubQueuesAllowed;
    if (allowed == 0) {
        return FALSE;
    }
    uint32_t a = 0;
    for (uint32_t i = 0; i < nvme->ActiveCores; ++i) {
        // Queue numbers run from 1 to allowed and wrap. With 8 cores and 3 queues the cores get 1,
        // 2, 3, 1, 2, 3, 1, 2.
        a = a + 1 > allowed ? 1 : a + 1;
        NVME_CORE_ENTRY* core = &nvme->pCoreTable[i];
        if (a > nvme->SubQueuesAllocated) {
            // The memory comes from the node of the first core that uses the queue; cores that
            // share it later may sit on other nodes.
            if (NVMeAllocQueues(nvme, a, nvme->IoQEntries, core->NumaNode) != STOR_STATUS_SUCCESS) {
                if (i == 0) {
                    return FALSE;
                }
                // If a later queue cannot be allocated, everything falls back to queue 1, which
                // core 0 already has. The others are freed and the remaining cores pointed at it,
                // so no core keeps a number whose memory is gone.
                FreeIoQueueMemory(nvme, 2);
                for (uint32_t j = 1; j < nvme->ActiveCores; ++j) {
                    nvme->pCoreTable[j].SubQueue = 1;
                    nvme->pCoreTable[j].CplQueue = 1;
                }
                nvme->SubQueuesAllocated = 1;
                nvme->CplQueuesAllocated = 1;
                nvme->SharedQueues = 1;
                return TRUE;
            }
            nvme->CplQueuesAllocated += 1;
            nvme->SubQueuesAllocated = nvme->CplQueuesAllocated;
        } else {
            nvme->SharedQueues = 1;
        }
        core->SubQueue = static_cast<uint16_t>(a);
        core->CplQueue = static_cast<uint16_t>(a);
    }
    return TRUE;
}

uint32_t NVMeMapCore2Queue(NVME_DEVICE_EXTENSION* nvme, PROCESSOR_NUMBER* processor,
                           uint16_t* subQueue, uint16_t* cplQueue)
{
    if (nvme->InterruptMode == NVME_INT_LEGACY) {
        *subQueue = 1;
        *cplQueue = 1;
        return STOR_STATUS_SUCCESS;
    }
    if (processor->Group >= nvme->GroupCount) {
        return STOR_STATUS_UNSUCCESSFUL;
    }
    // The processor number is relative to its group. If group 0 has 64 cores, processor 5 of group
    // 1 is core 69.
    const uint32_t core = nvme->pGroupTable[processor->Group].FirstCoreNumber + processor->Number;
    if (core >= nvme->ActiveCores) {
        StorPortDebugPrint(2, "NVMeMapCore2Queue: <Error> Invalid core number = %d.\n", core);
        return STOR_STATUS_UNSUCCESSFUL;
    }
    // Once all cores are mapped, the table decides. Before that the caller's core is ignored and
    // the request goes to queue CoresMapped + 1, so the queues are tried one after another as the
    // count advances.
    if (nvme->CoresMapped >= nvme->ActiveCores) {
        *subQueue = nvme->pCoreTable[core].SubQueue;
        *cplQueue = nvme->pCoreTable[core].CplQueue;
    } else {
        *subQueue = static_cast<uint16_t>(nvme->CoresMapped + 1);
        *cplQueue = *subQueue;
    }
    return STOR_STATUS_SUCCESS;
}
