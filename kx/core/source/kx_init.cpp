// Core start-up: KX_Initialize carves the regions, builds the pools, keeps or renews the
// non-volatile regions and starts the configuration machine; the ends of start-up, the
// teardown of the core's memory, and the late-adapter chain.
#include "kx_init.h"
#include "kx_io_engine.h"
#include "kx_mgmt_channel.h"
#include "kx_miniport_services.h"

#include <cstring>

#include "kx_config_discovery.h"
#include "kx_event_log.h"
#include "kx_init_services.h"
#include "kx_io_route.h"
#include "kx_parity.h"
#include "kx_status.h"
#include "kx_tunables.h"

KX_OS_SERVICES* KX_OsServices;
uint32_t KX_InitDone;
KX_INIT_DONE_ROUTINE KX_InitCompletion;
uint32_t KX_InitErrorCode;
uint32_t KX_CpuMemoryId;
uint64_t KX_HostSerialNumber;
uint32_t KX_MallocPoolsBuilt;
uint32_t KX_IocTotal;
uint32_t KX_IocTotalNVMe;
KX_IOC* KX_ErrorCommitIoc;
KX_IOC* KX_SplitChildStack[KX_SPLIT_CHILD_RESERVE];
uint32_t KX_SplitChildCount;
KX_IOC* KX_NVMeReserveIocs[KX_NVME_IOC_RESERVE_COUNT];
uint32_t KX_NvCommitValid;

namespace {

// The parity engines' scratch, from the core's pool.
void* XorScratchArea;

// A slot for every processor the miniport numbers; without room the engines only walk more
// slowly.
void CarveXorScratch(void)
{
    uint32_t slots = KX_ProcessorIndexCount();
    if (slots > KX_XOR_SCRATCH_MAX_SLOTS) {
        slots = KX_XOR_SCRATCH_MAX_SLOTS;
    }
    const uint32_t bytes = KX_XorScratchBytes(slots);
    XorScratchArea = slots != 0 ? KX_MALLOC(bytes) : nullptr;
    KX_XorScratchAttach(XorScratchArea, bytes, slots);
}

// The parity engines' kernel for jobs in the caches follows a short timing of each family on
// this processor, in an area lent by the pool for the timing only. Without the area, a clock or
// a steady reading the fixed rule stands.
void MeasureXorKernels(void)
{
    const uint64_t bytes = KX_XorMeasureAreaBytes();
    void* area = KX_MALLOC(static_cast<uint32_t>(bytes));
    // Which of the two decided is left out of the trace: it varies from run to run, and a
    // seed's trace must not.
    KX_XorMeasureKernels(area, bytes, KX_XorTimeStampClock());
    if (area != nullptr) {
        KX_FREE(area);
    }
}

constexpr uint32_t kBufferBytes = 0x4000;
constexpr uint32_t kNvmeBufferSpare = 2;

// Fields of the NV commit copy that start-up restores.
constexpr uint32_t kCommitPacketPosition = offsetof(KX_NV_COMMIT_COPY, PacketOffset);
constexpr uint32_t kCommitPacketSize = offsetof(KX_NV_COMMIT_COPY, PacketSize);
constexpr uint32_t kCommitChecksum = offsetof(KX_NV_COMMIT_COPY, CommittedChecksum);
constexpr uint32_t kCommitGeneration = offsetof(KX_NV_COMMIT_COPY, LastOnlineGenerationNumber);

// The trace of each region's placement, by record; the names are part of the text.
const char* const kUpdateAddressTrace[KX_MEMCID_COUNT] = {
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_LOGGING\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_USER_MESSAGE\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_CONFIGURATION\n",
    "",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_CACHE_TAG\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_IOC_POOL\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_IOC_POOL_NVMe\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_DATA\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_DATA_NVME\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_DATA_PTR_NVMe\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_MALLOC_POOL\n",
    "%s:%d calling KX_InitUpdateAddress KX_MEMCID_MALLOC_POOL_NVMe\n",
};

// The order in which the regions are laid out within their kinds.
const uint32_t kPlacementOrder[] = {
    KX_MEMCID_LOGGING,       KX_MEMCID_USER_MESSAGE,     KX_MEMCID_DATA,
    KX_MEMCID_DATA_NVME,     KX_MEMCID_CONFIGURATION,    KX_MEMCID_IOC_POOL,
    KX_MEMCID_IOC_POOL_NVMe, KX_MEMCID_CACHE_TAG,        KX_MEMCID_DATA_PTR_NVMe,
    KX_MEMCID_MALLOC_POOL,   KX_MEMCID_MALLOC_POOL_NVMe,
};

void* RegionPointer(uint32_t record)
{
    return reinterpret_cast<void*>(KX_MemoryRegion[record].Address);
}

// The completion is called once; a second end of start-up finds it gone.
void Complete(uint64_t code)
{
    KX_INIT_DONE_ROUTINE completion = KX_InitCompletion;
    KX_InitCompletion = nullptr;
    if (completion != nullptr) {
        completion(code);
    }
}

void ClearCoreState(void)
{
    for (uint32_t i = 0; i < KX_LOGICAL_DEVICE_SLOTS; i++) {
        KX_LogicalDevices[i] = nullptr;
        KX_PacketLogicalDevices[i] = nullptr;
    }
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
    // What the configuration reader keeps for the life of one load.
    KX_SavedDiskRecords = nullptr;
    KX_LocalPacketSeen = 0;
    KX_FirstConfigKind = 0;
    KX_FirstConfigSource = KX_CORE_DEVICE_ID{};
    KX_ConfigInitComplete = 0;
    KX_InitDone = 0;
    KX_CoreStopping = 0;
    KX_RestartPending = 0;
    KX_MallocPoolsBuilt = 0;
    KX_NvCommitValid = 0;
    KX_InitErrorCode = 0;
    KX_ErrorCommitIoc = nullptr;
    KX_MemberFailurePause = 0;
    KX_ResetFailureCommitWaiters();
    KX_SplitChildCount = 0;
    KX_IoLogStack = nullptr;
    KX_TaskLogStackPtr = nullptr;
    KX_RegionCStack = nullptr;
    KX_DataBufferOnStack = nullptr;
    KX_DataBufferFirst = 0;
    KX_BufferPoolSize = 0;
    std::memset(KX_MemoryRegion, 0, sizeof(KX_MemoryRegion));
    // The scratch lay in the pool about to be laid out again.
    KX_XorScratchAttach(nullptr, 0, 0);
    XorScratchArea = nullptr;
    KX_MgmtChannelInit();
}

void FreeDevice(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_FreeLogicalBitmap(device);
    KX_FreeLogicalTransformStruct(device);
    KX_FreeLogicalDevice(device);
}

void KX_InitMallocPoolMemory(void)
{
    const KX_MEMORY_REGION& r = KX_MemoryRegion[KX_MEMCID_MALLOC_POOL];
    KX_PoolInit(&KX_MallocPool, RegionPointer(KX_MEMCID_MALLOC_POOL), r.Size);
}

void KX_InitMallocPoolMemoryNVMe(void)
{
    const KX_MEMORY_REGION& r = KX_MemoryRegion[KX_MEMCID_MALLOC_POOL_NVMe];
    KX_PoolInit(&KX_MallocPoolLocked, RegionPointer(KX_MEMCID_MALLOC_POOL_NVMe), r.Size);
}

void KX_InitUserMessageMemory(void)
{
    const KX_MEMORY_REGION& r = KX_MemoryRegion[KX_MEMCID_USER_MESSAGE];
    KX_InitEventLog(KX_OsServices->GlobalMemoryId, r.Address, r.MemoryId,
                    r.Kind == KX_MEMORY_KIND_CPU, r.Size);
    KX_PostFallbackEvents();
}

// Guards and the fixed fields of a block of either pool; it is marked taken so that the
// pool's own free routine can put it on its stack.
void PrepareBlock(KX_IOC* ioc, uint32_t extensionSize)
{
    std::memset(ioc, 0, KX_IocBlockSize(extensionSize));
    ioc->GuardHead = KX_IOC_GUARD_HEAD;
    ioc->Signature = KX_IOC_SIGNATURE;
    ioc->pExtension = KX_IocPlatformArea(ioc);
    *KX_IocTailGuard(ioc, extensionSize) = KX_IOC_GUARD_TAIL;
    ioc->InUse = 1;
}

void KX_InitIOCPoolMemory(void)
{
    const KX_MEMORY_REGION& r = KX_MemoryRegion[KX_MEMCID_IOC_POOL];
    const uint32_t extensionSize = KX_OsServices->IocExtensionSize;
    const uint32_t blockSize = KX_IocBlockSize(extensionSize);
    const uint32_t count = r.Size / (blockSize + sizeof(KX_IOC*));
    uint8_t* base = static_cast<uint8_t*>(RegionPointer(KX_MEMCID_IOC_POOL));

    KX_FreeIocStack = reinterpret_cast<KX_IOC**>(base);
    KX_FreeIocCount = 0;
    KX_FreeIocStackSize = count;
    KX_IocPoolSize = count;
    uint8_t* blocks = base + uint64_t(count) * sizeof(KX_IOC*);
    for (uint32_t i = 0; i < count; i++) {
        KX_IOC* ioc = reinterpret_cast<KX_IOC*>(blocks + uint64_t(i) * blockSize);
        PrepareBlock(ioc, extensionSize);
        KX_FreeIoc(ioc);
    }

    // Kept out of the stack for good: the member-error commit never waits for a block,
    // and the split children have their own stack.
    KX_ErrorCommitIoc = KX_GetIoc(nullptr);
    for (uint32_t i = 0; i < KX_SPLIT_CHILD_RESERVE; i++) {
        KX_SplitChildStack[i] = KX_GetIoc(nullptr);
    }
    KX_SplitChildCount = KX_SPLIT_CHILD_RESERVE;
    KX_IocPoolSize = count - 1 - KX_SPLIT_CHILD_RESERVE;
    KX_IocTotal = count - KX_SPLIT_CHILD_RESERVE;
}

void KX_InitIOCPoolMemoryNVMe(void)
{
    const KX_MEMORY_REGION& r = KX_MemoryRegion[KX_MEMCID_IOC_POOL_NVMe];
    const uint32_t extensionSize = KX_OsServices->IocExtensionSize;
    const uint32_t blockSize = (KX_IocBlockSize(extensionSize) + 15) & ~15u;
    uint32_t count = r.Size / (blockSize + sizeof(KX_IOC*));

    KX_ResetNVMePools();
    KX_ResetNVMeFastPath();
    const uint32_t status = KX_NVMeCoreIocSlistInitialize();
    if (status != 0) {
        KX_Trace("void KX_NVMeCoreIocSlistInitialize(): error returned by storPort initialize "
                 "Slist, error code: %d\n",
                 status);
    }
    uint64_t first = r.Address;
    if ((first & 15) != 0 && count != 0) {
        first = (first + 15) & ~uint64_t(15);
        count--;
    }
    for (uint32_t i = 0; i < count; i++) {
        KX_IOC* ioc = reinterpret_cast<KX_IOC*>(first + uint64_t(i) * blockSize);
        PrepareBlock(ioc, extensionSize);
        ioc->Flags2 = KX_IOC_FLAG2_NVME_POOL;
        KX_FreeNVMeCoreIocAny(ioc);
    }
    // The fast path's split stack: the first KX_NVMeSplitCount entries.
    KX_NVMeSplitCount = 0;
    for (uint32_t i = 0; i < KX_NVME_IOC_RESERVE_COUNT; i++) {
        KX_NVMeReserveIocs[i] = nullptr;
        KX_InterlockedNVMeCoreIocPop(nullptr, &KX_NVMeReserveIocs[KX_NVMeSplitCount], 1);
        if (KX_NVMeReserveIocs[KX_NVMeSplitCount] != nullptr) {
            KX_NVMeSplitCount += 1;
        }
    }
    KX_IocTotalNVMe = count > KX_NVME_IOC_RESERVE_COUNT ? count - KX_NVME_IOC_RESERVE_COUNT : 0;
}

uint32_t KX_InitLoggingMemory(void)
{
    return KX_InitIoLogArea();
}

// A header that passes its checksum is still used only when what it locates lies inside
// the region: the commit copy past the header sector, the ring past the commit copy.
bool ConfigHeaderBounded(const KX_CONFIG_MEMORY_HEADER& h, uint32_t regionBytes)
{
    const uint64_t sectors = regionBytes / KX_CONFIG_HEADER_SECTOR;
    return h.CommitSector >= 1 && h.CommitSector < sectors && h.RingFirstSector > h.CommitSector &&
           h.RingFirstSector < sectors && uint64_t(h.RingSectors) <= sectors - h.RingFirstSector;
}

void KX_InitConfigurationMemory(void)
{
    const KX_MEMORY_REGION& r = KX_MemoryRegion[KX_MEMCID_CONFIGURATION];
    const uint16_t local = KX_OsServices->StackMemoryId;
    KX_ConfigNvRegion.Size = r.Size;
    KX_ConfigNvRegion.Base = r.Address;
    KX_ConfigNvRegion.MemoryId = r.MemoryId;

    uint8_t sector[KX_CONFIG_HEADER_SECTOR];
    KX_CONFIG_MEMORY_HEADER header;
    uint8_t* base = static_cast<uint8_t*>(RegionPointer(KX_MEMCID_CONFIGURATION));
    KX_OsServices->CopyMemory(sector, base, local, r.MemoryId, sizeof(sector));
    std::memcpy(&header, sector, sizeof(header));
    if (KX_CheckMetaData(sector) && ConfigHeaderBounded(header, r.Size)) {
        KX_OsServices->CopyMemory(sector, base + header.CommitSector * KX_CONFIG_HEADER_SECTOR,
                                  local, r.MemoryId, sizeof(sector));
        if (KX_CheckConfigCommit(sector)) {
            uint32_t position, size;
            uint64_t checksum, generation;
            std::memcpy(&position, sector + kCommitPacketPosition, sizeof(position));
            std::memcpy(&size, sector + kCommitPacketSize, sizeof(size));
            std::memcpy(&checksum, sector + kCommitChecksum, sizeof(checksum));
            std::memcpy(&generation, sector + kCommitGeneration, sizeof(generation));
            // The packet it names must lie in the ring, or a later restore would read past
            // it (into the region's tail, or past the region).
            const uint64_t end = uint64_t(position) * KX_CONFIG_HEADER_SECTOR + size;
            const uint64_t ringEnd =
                (header.RingFirstSector + uint64_t(header.RingSectors)) * KX_CONFIG_HEADER_SECTOR;
            if (position >= header.RingFirstSector && end <= ringEnd) {
                KX_CommittedChecksum512 = checksum;
                KX_ConfigGeneration = generation;
                KX_NvPacketSize = size;
                KX_NvPacketPosition = position;
                KX_NvCommitValid = 1;
            }
        }
        return;
    }

    // A fresh header over a zeroed sector: nothing of an old one survives in its tail.
    std::memset(&header, 0, sizeof(header));
    header.Signature = KX_CONFIG_SIGNATURE;
    header.HostSerialNumber = KX_HostSerialNumber;
    header.CommitSector = KX_CONFIG_NV_COMMIT_SECTOR;
    header.RingFirstSector = KX_CONFIG_NV_RING_SECTOR;
    header.RingSectors = uint32_t(r.Size / KX_CONFIG_HEADER_SECTOR - KX_CONFIG_NV_RING_SECTOR);
    header.Version = KX_CONFIG_VERSION;
    header.Checksum = KX_MetaChecksum(reinterpret_cast<uint8_t*>(&header) + 8, sizeof(header) - 8);
    KX_OsServices->CopyMemory(base, &header, r.MemoryId, local, sizeof(header));
}

void KX_InitDataMemoryNVMe(void)
{
    const KX_MEMORY_REGION& data = KX_MemoryRegion[KX_MEMCID_DATA_NVME];
    const KX_MEMORY_REGION& pointers = KX_MemoryRegion[KX_MEMCID_DATA_PTR_NVMe];
    const uint64_t first = (data.Address + kBufferBytes - 1) & ~uint64_t(kBufferBytes - 1);
    const uint64_t end = data.Address + data.Size;

    const uint32_t status = KX_NVMeBufferSlistInitialize();
    if (status != 0) {
        KX_Trace("void KX_NVMeBufferSlistInitialize(): error returned by storPort initialize "
                 "Slist, error code: %d\n",
                 status);
    }
    // The pointer region holds the buffers' list links, 16 bytes each.
    uint64_t count = pointers.Size / sizeof(KX_NVME_LIST_ENTRY);
    count = count > kNvmeBufferSpare ? count - kNvmeBufferSpare : 0;
    // Never past the region, whatever the alignment of its start cost.
    const uint64_t fit = end > first ? (end - first) / kBufferBytes : 0;
    if (count > fit) {
        count = fit;
    }
    const uint64_t links = (pointers.Address + 15) & ~uint64_t(15);
    if (count != 0 &&
        links + count * sizeof(KX_NVME_LIST_ENTRY) > pointers.Address + pointers.Size) {
        count -= 1;
    }
    KX_NVMeSetBufferRegion(first, reinterpret_cast<KX_NVME_LIST_ENTRY*>(links),
                           static_cast<uint32_t>(count));
    for (uint64_t i = 0; i < count; i++) {
        KX_InterlockedNVMeBufferPush(first + i * kBufferBytes);
    }
}

uint32_t LayOutRegions(KX_OS_SERVICES* services)
{
    uint32_t remaining[KX_MEMORY_KINDS] = {};
    remaining[KX_MEMORY_KIND_CPU] = services->CpuMemory.Size;
    remaining[KX_MEMORY_KIND_DATA] = services->DataMemory.Size;
    remaining[KX_MEMORY_KIND_FLASH] = services->FlashMemory.Size;
    remaining[KX_MEMORY_KIND_STATIC] = services->StaticMemory.Size;
    uint32_t status = KX_ComputeMemoryLayout(KX_MemoryRegion, remaining);
    if (status != 0) {
        return status;
    }
    KX_Trace("Unused memory space - Flash:%d, Static:%d, Data:%d, CPU:%d\n",
             remaining[KX_MEMORY_KIND_FLASH], remaining[KX_MEMORY_KIND_STATIC],
             remaining[KX_MEMORY_KIND_DATA], remaining[KX_MEMORY_KIND_CPU]);

    uint64_t bases[KX_MEMORY_KINDS] = {};
    bases[KX_MEMORY_KIND_CPU] = services->CpuMemory.Address;
    bases[KX_MEMORY_KIND_DATA] = services->DataMemory.Address;
    bases[KX_MEMORY_KIND_FLASH] = services->FlashMemory.Address;
    bases[KX_MEMORY_KIND_STATIC] = services->StaticMemory.Address;
    for (uint32_t record : kPlacementOrder) {
        KX_Trace(kUpdateAddressTrace[record], __FILE__, __LINE__);
        status = KX_InitUpdateAddress(&KX_MemoryRegion[record], bases);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

} // namespace

void KX_InitHook(void) {}

void KX_Initialize(KX_OS_SERVICES* services, KX_INIT_DONE_ROUTINE completion)
{
    // 1. A clean core, and the record it keeps for its whole life.
    ClearCoreState();
    KX_OsServices = services;
    KX_InitCompletion = completion;
    KX_SignalAlarm(KX_ALARM_KIND_LEVEL, KX_ALARM_LEVEL_STARTING);
    KX_InitHook();
    KX_InitHook();

    // 2. Identity; without one the configuration is never written to the disks.
    KX_CpuMemoryId = services->CpuMemory.MemoryId;
    KX_HostSerialNumber = services->HostSerialNumber;
    if (KX_HostSerialNumber == 0) {
        services->ConfigWritesEnabled = 0;
    }

    // 3, 4. Size and place the regions.
    uint32_t status = LayOutRegions(services);
    if (status != 0) {
        Complete(status);
        return;
    }

    // 5. Allocation pools.
    KX_Trace("%s:%d calling KX_InitMallocPoolMemory KX_MEMCID_MALLOC_POOL\n", __FILE__, __LINE__);
    KX_InitMallocPoolMemory();
    KX_Trace("%s:%d calling KX_InitMallocPoolMemoryNVMe KX_MEMCID_MALLOC_POOL_NVMe\n", __FILE__,
             __LINE__);
    KX_InitMallocPoolMemoryNVMe();
    KX_MallocPoolsBuilt = 1;
    // The parity engines' per-processor scratch; a dump runs on one processor, polled, and
    // without it.
    if (!KX_DumpMode) {
        CarveXorScratch();
        MeasureXorKernels();
    }

    // 6. Event log, then what was posted before it existed.
    KX_Trace("%s:%d calling KX_InitUserMessageMemory KX_MEMCID_USER_MESSAGE\n", __FILE__, __LINE__);
    KX_InitUserMessageMemory();

    // 7, 8. Block pools.
    KX_Trace("%s:%d calling KX_InitIOCPoolMemory KX_MEMCID_IOC_POOL\n", __FILE__, __LINE__);
    KX_InitIOCPoolMemory();
    KX_Trace("%s:%d calling KX_InitIOCPoolMemoryNVMe KX_MEMCID_IOC_POOL_NVMe\n", __FILE__,
             __LINE__);
    KX_InitIOCPoolMemoryNVMe();

    // 9. Persistent log area.
    KX_Trace("%s:%d calling KX_InitLoggingMemory KX_MEMCID_LOGGING\n", __FILE__, __LINE__);
    status = KX_InitLoggingMemory();
    if (status != 0) {
        KX_InitErrorCode = status;
        KX_InitializeFailed();
        return;
    }

    // 10. Configuration memory header.
    KX_Trace("%s:%d calling KX_InitConfigurationMemory KX_MEMCID_CONFIGURATION\n", __FILE__,
             __LINE__);
    KX_InitConfigurationMemory();

    // 11. Cache. The data pool is carved here, and with it the bound of every buffer request
    // and return: a request for more than the pool can ever hold would wait at the head of
    // the buffer queue for ever, and every later one behind it.
    KX_Trace("%s:%d calling KX_InitDataAndCacheMemory KX_MEMCID_DATA & KX_MEMCID_CACHE_TAG\n",
             __FILE__, __LINE__);
    KX_BufferPoolSize = KX_DataBufferCapacity(&KX_MemoryRegion[KX_MEMCID_DATA],
                                              &KX_MemoryRegion[KX_MEMCID_CACHE_TAG]);
    KX_DataBufferFirst = KX_DataBufferBase(&KX_MemoryRegion[KX_MEMCID_DATA],
                                           KX_CacheTagCount(&KX_MemoryRegion[KX_MEMCID_CACHE_TAG]));
    // Which buffers are on the free stack, so that one returned twice is refused.
    KX_DataBufferOnStack = static_cast<uint8_t*>(KX_MALLOC(KX_BufferPoolSize));
    if (KX_DataBufferOnStack != nullptr) {
        std::memset(KX_DataBufferOnStack, 0, KX_BufferPoolSize);
    }
    status = KX_InitDataAndCacheMemory(&KX_MemoryRegion[KX_MEMCID_DATA],
                                       &KX_MemoryRegion[KX_MEMCID_CACHE_TAG]);
    if (status != 0) {
        KX_InitErrorCode = status;
        KX_InitializeFailed();
        return;
    }

    // 12. NVMe data buffers.
    KX_Trace("%s:%d calling KX_InitDataMemoryNVMe KX_MEMCID_DATA_NVMe & KX_MEMCID_DATA_PTR_NVMe\n",
             __FILE__, __LINE__);
    KX_InitDataMemoryNVMe();

    // 13. The core's I/O entry, and the platform's tunable overrides.
    services->PerformIo = KX_PerformIo;
    KX_ApplyTunableOverrides(services->TunableOverrideMask, services->TunableOverrides);

    // 14. Run-time state. No handle has a device yet: requests to any fail. The exit slots
    // take the normal exit route, since a start route cannot stand in for one.
    KX_CoreRunning = 1;
    for (uint32_t handle = 1; handle < KX_ROUTE_TABLE_ENTRIES; handle++) {
        KX_RouteTable[handle].StartIo = KX_RouteFail;
        KX_RouteTable[handle].ExitIo = KX_ExitDriver;
        KX_SetFastRoutes(&KX_RouteTable[handle], KX_RouteFailNVMe, KX_ExitDriver);
    }

    // 15. The configuration machine on the first block.
    KX_IOC* ioc = KX_GetIoc(nullptr);
    ioc->Callback = KX_InitializeDone;
    ioc->State = 1;
    services->LogicalDeviceSummaryList = nullptr;
    KX_Trace("CpuMemory.SizeInBytes:0x%08x\n", services->CpuMemory.Size);
    KX_Trace("DataMemory.SizeInBytes:0x%08x\n", services->DataMemory.Size);
    KX_Trace("calling configInit\n");
    KX_ConfigInit(ioc);
    KX_RunCallbackQueue();
}

void KX_InitializeDone(KX_IOC* ioc)
{
    // The configuration machine's own verdict is the start-up's verdict.
    const uint32_t status = ioc->Status;
    KX_FreeIoc(ioc);
    KX_SignalAlarm(KX_ALARM_KIND_LEVEL, KX_ALARM_LEVEL_RUNNING);
    Complete(status == KX_STATUS_SUCCESS ? 0 : status);
}

void KX_InitializeFailed(void)
{
    KX_SignalAlarm(KX_ALARM_KIND_LEVEL, KX_ALARM_LEVEL_FAILED);
    if (KX_MallocPoolsBuilt) {
        KX_FreeCoreMemory();
    }
    KX_SignalAlarm(KX_ALARM_KIND_LEVEL, KX_ALARM_LEVEL_NONE);
    Complete(KX_InitErrorCode);
}

uint32_t KX_FreeCoreMemory(void)
{
    KX_MgmtChannelRelease();
    // A transform partner may be held only by its device's link. KX_FreeLogicalDevice clears
    // every link and table slot that holds the record it frees, so each is freed once.
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; handle++) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr) {
            continue;
        }
        if (device->Partner != nullptr) {
            FreeDevice(device->Partner);
        }
        FreeDevice(device);
        KX_LogicalDevices[handle] = nullptr;
    }
    while (KX_PhysicalDevices != nullptr) {
        KX_CORE_PHYSICAL_DEVICE* next = KX_PhysicalDevices->Next;
        KX_FREE(KX_PhysicalDevices);
        KX_PhysicalDevices = next;
    }
    KX_PhysicalDeviceCount = 0;
    if (KX_SavedDiskRecords != nullptr) {
        KX_FREE(KX_SavedDiskRecords);
        KX_SavedDiskRecords = nullptr;
    }
    KX_FreeLogicalDeviceSummaries();
    KX_XorScratchAttach(nullptr, 0, 0);
    void* stacks[] = {KX_IoLogStack, KX_TaskLogStackPtr, KX_RegionCStack, KX_DataBufferOnStack,
                      XorScratchArea};
    for (void* stack : stacks) {
        if (stack != nullptr) {
            KX_FREE(stack);
        }
    }
    KX_IoLogStack = nullptr;
    KX_TaskLogStackPtr = nullptr;
    KX_RegionCStack = nullptr;
    KX_DataBufferOnStack = nullptr;
    XorScratchArea = nullptr;
    KX_ReportMemoryLeaks();
    return 0;
}

void KX_DelayedStartCountdown(KX_IOC* ioc)
{
    if (KX_LateAdapterCount > 1) {
        KX_LateAdapterCount--;
        KX_FreeIoc(ioc);
        return;
    }
    if (KX_LateAdapterCount == 0) {
        KX_FreeIoc(ioc);
        return;
    }
    // A held pause: no task end's shared resume lets host I/O in while the controllers are
    // taken in; the rescan's completion ends it.
    if (KX_GlobalDeviceExtension != nullptr) {
        KX_StoppedForUpdate = 1;
        KX_ResumePending = 0;
        KX_PauseGlobalAdapter(0);
    }
    ioc->Callback = KX_DelayedBackgroundShutdown;
    KX_DelayIoc(ioc, KX_LATE_ADAPTER_SHUTDOWN_DELAY_MS);
}

void KX_DelayedBackgroundShutdown(KX_IOC* ioc)
{
    KX_BackgroundTaskShutdown(0);
    ioc->Callback = KX_DelayedFinalInitDone;
    KX_DelayIoc(ioc, KX_LATE_ADAPTER_RESCAN_DELAY_MS);
}

void KX_DelayedFinalInitDone(KX_IOC* ioc)
{
    KX_HW_CMN_FinalInitialization();
    KX_Rescan();
    KX_FreeIoc(ioc);
}
