// KX_Initialize end to end over a fake platform: regions, pools, the non-volatile regions
// kept over a warm restart and renewed when damaged or wiped, the ends of start-up, the
// tunable overrides, and the late-adapter chain.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "admin_doubles.h"
#include "cmn/kx_hw_cmn.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_status.h"
#include "kx_task_control.h"
#include "kx_tunables.h"
#include "kx_xor_kernels.h"
#include "startup_fixture.h"

using kxtest::doubles;
using startup_test::Area;
using startup_test::Printed;

namespace {

constexpr uint32_t MiB = 1024 * 1024;

std::vector<uint64_t> gCompletions;
void RecordCompletion(uint64_t code)
{
    gCompletions.push_back(code);
}

struct StartupTest : ::testing::Test {
    kxtest::CoreFixture Fx{startup_test::CarvedByStartUp()};
    // Small enough to be cheap, large enough for the buffer minimum: L = 764 buffers.
    Area Cpu{32 * MiB};
    Area Data{16 * MiB};

    void SetUp() override
    {
        gCompletions.clear();
        KX_EventRingCount = 0;
        Fx.services.CpuMemory = {KX_MEMORY_ID_CPU, Cpu.Address(), uint32_t(Cpu.Size())};
        Fx.services.DataMemory = {KX_MEMORY_ID_DATA, Data.Address(), uint32_t(Data.Size())};
    }

    // One start of the core; the configuration machine runs over a bus with no disks.
    void Start()
    {
        gCompletions.clear();
        KX_Initialize(&Fx.services, RecordCompletion);
    }
    bool ConfigurationRan() const
    {
        return std::count(doubles.calls.begin(), doubles.calls.end(), "FlushInitQueue") != 0;
    }
    // The restart of a driver on the same memory: the core's own state is gone (the
    // neighbours' doubles forget what they were handed).
    void Restart()
    {
        kxtest::ResetServiceDoubles();
        kxtest::ResetAdminDoubles();
        gCompletions.clear();
        Fx.events.clear();
        Fx.services.AlarmState = 0;
        Start();
    }

    // The delays armed, without the 100 ms re-arms of the housekeeping and the throttle and
    // the periodic touched-map task's steps.
    std::vector<uint32_t> OwnDelays() const
    {
        std::vector<uint32_t> own;
        std::copy_if(Fx.timerDelays.begin(), Fx.timerDelays.end(), std::back_inserter(own),
                     [](uint32_t ms) { return ms != 100 && ms != KX_TouchedMapDelay; });
        return own;
    }

    const KX_MEMORY_REGION& Region(uint32_t record)
    {
        return KX_MemoryRegion[record];
    }
    uint8_t* RegionBytes(uint32_t record)
    {
        return reinterpret_cast<uint8_t*>(Region(record).Address);
    }
    KX_CONFIG_MEMORY_HEADER ConfigHeader()
    {
        KX_CONFIG_MEMORY_HEADER h;
        std::memcpy(&h, RegionBytes(KX_MEMCID_CONFIGURATION), sizeof(h));
        return h;
    }
    void PutConfigHeader(KX_CONFIG_MEMORY_HEADER h, bool seal = true)
    {
        if (seal) {
            h.Checksum = KX_MetaChecksum(reinterpret_cast<uint8_t*>(&h) + 8, 504);
        }
        std::memcpy(RegionBytes(KX_MEMCID_CONFIGURATION), &h, sizeof(h));
    }
    // An NV commit copy at sector 1, as the configuration update writes it.
    void PutCommit(uint32_t position, uint32_t size, uint64_t checksum, uint64_t generation)
    {
        uint8_t sector[512] = {};
        std::memcpy(sector + 8, &position, 4);
        std::memcpy(sector + 12, &size, 4);
        std::memcpy(sector + 16, &checksum, 8);
        std::memcpy(sector + 24, &generation, 8);
        const uint64_t c = KX_MetaChecksum(sector + 8, 504);
        std::memcpy(sector, &c, 8);
        std::memcpy(RegionBytes(KX_MEMCID_CONFIGURATION) + 512, sector, sizeof(sector));
    }
    uint64_t LogId()
    {
        uint64_t id;
        std::memcpy(&id, RegionBytes(KX_MEMCID_USER_MESSAGE) + 8, 8);
        return id;
    }
    KX_EVENT_RECORD EventSlot(uint32_t slot)
    {
        KX_EVENT_RECORD r;
        std::memcpy(&r, RegionBytes(KX_MEMCID_USER_MESSAGE) + 44 + 40 * slot, sizeof(r));
        return r;
    }
};

TEST_F(StartupTest, FreshStartCarvesRegionsAndBuildsPools)
{
    std::memset(Data.Bytes(), 0xEE, Data.Size()); // whatever the memory held before
    Start();
    ASSERT_EQ(gCompletions, std::vector<uint64_t>{0});

    // Regions placed one after the other, in layout order, within their kinds.
    const struct {
        uint32_t Record;
        Area* Base;
        uint32_t Previous; // record laid out just before it in the same kind, or none
    } places[] = {
        {KX_MEMCID_LOGGING, &Data, KX_MEMCID_COUNT},
        {KX_MEMCID_USER_MESSAGE, &Data, KX_MEMCID_LOGGING},
        {KX_MEMCID_DATA, &Data, KX_MEMCID_USER_MESSAGE},
        {KX_MEMCID_DATA_NVME, &Data, KX_MEMCID_DATA},
        {KX_MEMCID_CONFIGURATION, &Data, KX_MEMCID_DATA_NVME},
        {KX_MEMCID_IOC_POOL, &Cpu, KX_MEMCID_COUNT},
        {KX_MEMCID_IOC_POOL_NVMe, &Cpu, KX_MEMCID_IOC_POOL},
        {KX_MEMCID_CACHE_TAG, &Cpu, KX_MEMCID_IOC_POOL_NVMe},
        {KX_MEMCID_DATA_PTR_NVMe, &Cpu, KX_MEMCID_CACHE_TAG},
        {KX_MEMCID_MALLOC_POOL, &Cpu, KX_MEMCID_DATA_PTR_NVMe},
        {KX_MEMCID_MALLOC_POOL_NVMe, &Cpu, KX_MEMCID_MALLOC_POOL},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.Record);
        const uint64_t expected = p.Previous == KX_MEMCID_COUNT
                                      ? p.Base->Address()
                                      : Region(p.Previous).Address + Region(p.Previous).Size;
        EXPECT_EQ(Region(p.Record).Address, expected);
        EXPECT_LE(Region(p.Record).Address + Region(p.Record).Size,
                  p.Base->Address() + p.Base->Size());
    }
    EXPECT_EQ(Region(KX_MEMCID_DATA).Size, 3145672u); // (16448 x 764 + 16412) / 4, rounded up to 8
    EXPECT_TRUE(Printed(Fx, "Unused memory space - Flash:%d, Static:%d, Data:%d, CPU:%d"));
    EXPECT_TRUE(Printed(Fx, "calling KX_InitUpdateAddress KX_MEMCID_DATA_PTR_NVMe"));
    EXPECT_TRUE(
        Printed(Fx, "calling KX_InitDataMemoryNVMe KX_MEMCID_DATA_NVMe & KX_MEMCID_DATA_PTR_NVMe"));

    // Allocation pools over their regions: the locked one untouched, the other holding the
    // log stacks.
    EXPECT_EQ(KX_MallocPool.pBase, RegionBytes(KX_MEMCID_MALLOC_POOL));
    EXPECT_EQ(KX_MallocPool.Size, Region(KX_MEMCID_MALLOC_POOL).Size);
    EXPECT_EQ(KX_MallocPoolLocked.pBase, RegionBytes(KX_MEMCID_MALLOC_POOL_NVMe));
    EXPECT_EQ(KX_MallocPoolLocked.Size, 6u * MiB);
    EXPECT_TRUE(kxtest::PoolIsWhole(KX_MallocPoolLocked));

    // Block pool: the stack at the region start, the blocks behind it, all guarded; one
    // error-commit block and 100 split children kept out; the start-up block returned; one
    // kept by the periodic touched-map task.
    const uint32_t blockSize = KX_IocBlockSize(28);
    const uint32_t count = Region(KX_MEMCID_IOC_POOL).Size / (blockSize + 8);
    EXPECT_EQ(count, 1520u);
    EXPECT_EQ(KX_FreeIocStack, reinterpret_cast<KX_IOC**>(RegionBytes(KX_MEMCID_IOC_POOL)));
    // The cache keeps its own blocks, and the delayed flush-data block waits on its timer.
    EXPECT_EQ(KX_FreeIocCount, count - 102 - KX_CacheReservedIocs - KX_FlushDataGuard);
    EXPECT_EQ(KX_IocPoolSize, count - 101);
    EXPECT_EQ(KX_IocTotal, count - 100);
    ASSERT_NE(KX_ErrorCommitIoc, nullptr);
    EXPECT_EQ(KX_SplitChildCount, 100u);
    const uint8_t* firstBlock = RegionBytes(KX_MEMCID_IOC_POOL) + uint64_t(count) * 8;
    for (uint32_t i = 0; i < KX_FreeIocCount; i++) {
        KX_IOC* ioc = KX_FreeIocStack[i];
        const uint64_t offset = reinterpret_cast<uint8_t*>(ioc) - firstBlock;
        ASSERT_EQ(offset % blockSize, 0u);
        ASSERT_LT(offset / blockSize, count);
        ASSERT_EQ(ioc->GuardHead, KX_IOC_GUARD_HEAD);
        ASSERT_EQ(ioc->Signature, KX_IOC_SIGNATURE);
        ASSERT_EQ(*KX_IocTailGuard(ioc, 28), KX_IOC_GUARD_TAIL);
        ASSERT_EQ(ioc->pExtension, KX_IocPlatformArea(ioc));
        ASSERT_EQ(ioc->InUse, 0u);
    }
    EXPECT_EQ(KX_ErrorCommitIoc->InUse, 1u);

    // NVMe pools: blocks 16-byte aligned and guarded, 100 kept back; buffers 16 KB aligned
    // and inside their region.
    std::vector<KX_IOC*> nvmeIocs;
    for (KX_IOC* ioc = KX_PopNVMeCarrierIoc(); ioc != nullptr; ioc = KX_PopNVMeCarrierIoc()) {
        nvmeIocs.push_back(ioc);
    }
    ASSERT_FALSE(nvmeIocs.empty());
    for (KX_IOC* ioc : nvmeIocs) {
        ASSERT_EQ(reinterpret_cast<uint64_t>(ioc) % 16, 0u);
        ASSERT_EQ(ioc->Flags2, KX_IOC_FLAG2_NVME_POOL);
        ASSERT_EQ(*KX_IocTailGuard(ioc, 28), KX_IOC_GUARD_TAIL);
    }
    EXPECT_EQ(nvmeIocs.size(), KX_IocTotalNVMe);
    EXPECT_NE(KX_NVMeReserveIocs[99], nullptr);
    EXPECT_EQ(KX_NVMeSplitCount, KX_NVME_IOC_RESERVE_COUNT);
    for (KX_IOC* ioc : nvmeIocs) {
        KX_FreeNVMeCoreIoc(ioc);
    }
    const KX_MEMORY_REGION& buffers = Region(KX_MEMCID_DATA_NVME);
    std::vector<uint64_t> nvmeBuffers;
    for (uint64_t b = 0; KX_InterlockedNVMeBufferPop(&b) != 0;) {
        nvmeBuffers.push_back(b);
    }
    // One 16-byte list link per buffer in the pointer region.
    EXPECT_EQ(nvmeBuffers.size(), Region(KX_MEMCID_DATA_PTR_NVMe).Size / 16 - 2);
    std::set<uint64_t> distinct(nvmeBuffers.begin(), nvmeBuffers.end());
    EXPECT_EQ(distinct.size(), nvmeBuffers.size());
    for (uint64_t b : nvmeBuffers) {
        ASSERT_EQ(b % 0x4000, 0u);
        ASSERT_GE(b, buffers.Address);
        ASSERT_LE(b + 0x4000, buffers.Address + buffers.Size);
    }

    // The cache was set up over its two regions: its tags in the one, and in the other the
    // header that says the region holds this run's images.
    EXPECT_EQ(KX_CacheTagTotal, KX_CacheTagCount(&Region(KX_MEMCID_CACHE_TAG)));
    KX_NV_CACHE_HEADER header{};
    std::memcpy(&header, reinterpret_cast<const void*>(Region(KX_MEMCID_DATA).Address),
                sizeof(header));
    // Packed fields are read by value: the matchers bind references.
    const uint32_t cookie = header.Cookie;
    const uint64_t regionAddress = header.RegionAddress;
    const uint32_t regionSize = header.RegionSize;
    EXPECT_EQ(cookie, KX_NV_CACHE_COOKIE);
    EXPECT_EQ(regionAddress, Region(KX_MEMCID_DATA).Address);
    EXPECT_EQ(regionSize, Region(KX_MEMCID_DATA).Size);

    // A fresh configuration header over a zeroed sector.
    const KX_CONFIG_MEMORY_HEADER h = ConfigHeader();
    EXPECT_TRUE(KX_CheckMetaData(&h));
    EXPECT_EQ(h.HostSerialNumber, Fx.services.HostSerialNumber);
    EXPECT_EQ(h.CommitSector, 1u);
    EXPECT_EQ(h.RingFirstSector, 128u);
    EXPECT_EQ(h.RingSectors, MiB / 512 - 128);
    for (uint8_t byte : h.Unused) {
        ASSERT_EQ(byte, 0);
    }
    EXPECT_EQ(KX_NvCommitValid, 0u);

    // The rest of the record and the core's state.
    EXPECT_EQ(Fx.services.PerformIo, &KX_PerformIo);
    EXPECT_EQ(Fx.services.ConfigWritesEnabled, 1u);
    EXPECT_EQ(Fx.services.LogicalDeviceSummaryList, nullptr);
    EXPECT_EQ(Fx.services.AlarmState, KX_ALARM_LEVEL_RUNNING);
    EXPECT_EQ(KX_CoreRunning, 1u);
    for (uint32_t handle : {1u, 255u}) {
        EXPECT_EQ(KX_RouteTable[handle].StartIo, &KX_RouteFail);
        EXPECT_EQ(KX_RouteTable[handle].StartIoNVMe, &KX_RouteFailNVMe);
        EXPECT_EQ(KX_RouteTable[handle].ExitIo, &KX_ExitDriver);
    }
    EXPECT_EQ(KX_DoLogIos, 1u);
    EXPECT_EQ(EventSlot(0).Code, KX_EVENT_LOG_CREATED);
}

// A configuration machine that ends at once is run by the drain at the end of start-up.
uint32_t gBoundStatus;
uint32_t gBoundRuns;
void RecordBound(KX_IOC* ioc)
{
    gBoundStatus = ioc->Status;
    gBoundRuns += 1;
}

// The data pool the start-up carves bounds every buffer request: one for more than the pool
// can ever hold ends at once with 48 instead of blocking the buffer queue for good, and so does
// a multiple I/O whose children together want more.
// Start-up carves the parity engines' scratch from the core's pool, one slot for each
// processor the miniport numbers and none past them; freeing the core's memory gives it back
// (the pool is whole again, which FreeCoreMemoryReleasesDevicesAndStacks checks) and leaves the
// engines without it.
TEST_F(StartupTest, StartUpCarvesAScratchSlotForEveryProcessor)
{
    doubles.processorIndexCount = 3;
    Start();
    ASSERT_EQ(gCompletions, std::vector<uint64_t>{0});
    const uint8_t* poolStart = KX_MallocPool.pBase;
    const uint8_t* poolEnd = KX_MallocPool.pBase + KX_MallocPool.Size;
    std::set<uint8_t*> strips;
    for (uint32_t processor = 0; processor < 4; processor++) {
        doubles.processorIndex = processor;
        uint32_t slot = UINT32_MAX;
        uint8_t* strip = KX_XorScratchTake(&slot);
        if (processor == 3) {
            EXPECT_EQ(strip, nullptr);
            continue;
        }
        ASSERT_NE(strip, nullptr) << processor;
        EXPECT_EQ(slot, processor);
        EXPECT_GE(strip, poolStart);
        EXPECT_LE(strip + KX_XOR_STRIP_BYTES, poolEnd);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(strip) % 64, 0u);
        strips.insert(strip);
        KX_XorScratchGive(slot);
    }
    EXPECT_EQ(strips.size(), 3u);
    EXPECT_EQ(KX_FreeCoreMemory(), 0u);
    doubles.processorIndex = 0;
    uint32_t slot = UINT32_MAX;
    EXPECT_EQ(KX_XorScratchTake(&slot), nullptr);
}

TEST_F(StartupTest, TheCarvedDataPoolBoundsBufferRequests)
{
    Start();
    ASSERT_EQ(gCompletions, std::vector<uint64_t>{0});

    // One 16 KB buffer per cache tag (176 bytes of CACHE_TAG each, two spare), as far as the
    // DATA region holds them behind its 32-byte header and 64-byte tag images, on the 16 KB grid
    // of the page the region starts in.
    ASSERT_EQ(Region(KX_MEMCID_CACHE_TAG).Size, (764u / 4 + 764u % 4) * 176);
    const uint64_t tags = Region(KX_MEMCID_CACHE_TAG).Size / 176 - 2;
    const uint64_t data = Region(KX_MEMCID_DATA).Address;
    const uint64_t page = data / 4096 * 4096;
    const uint64_t first = page + (data - page + 32 + 64 * tags + 16383) / 16384 * 16384;
    const uint64_t fit = (data + Region(KX_MEMCID_DATA).Size - first) / 16384;
    const uint64_t pool = std::min(tags, fit);
    EXPECT_EQ(pool, 189u);
    EXPECT_EQ(KX_BufferPoolSize, pool);
    EXPECT_EQ(KX_DataBufferFirst, first) << "returns are checked against the carved buffers";
    EXPECT_NE(KX_DataBufferOnStack, nullptr);

    KX_IOC* ioc = KX_GetIoc(nullptr);
    ioc->Callback = RecordBound;
    gBoundRuns = 0;
    KX_GetDataMemoryBlocking(ioc, &ioc->Chunk, uint32_t(pool) + 1, 0, nullptr);
    KX_RunCallbackQueue();
    EXPECT_EQ(gBoundRuns, 1u);
    EXPECT_EQ(gBoundStatus, KX_STATUS_NO_MEMORY);
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr);

    // 24 children of 8 buffers: 192 of a pool of 189.
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Device = 3;
    ioc->Route = 1;
    ioc->Flags = KX_IOC_FLAG_READ;
    ioc->SectorCount = 24 * 256;
    ioc->Chunk.MemoryId = KX_MEMORY_ID_REQUEST_BLOCK;
    const uint32_t freeBlocks = KX_FreeIocCount;
    KX_StartSimpleIo(ioc);
    KX_RunCallbackQueue();
    EXPECT_EQ(gBoundRuns, 2u) << "the multiple I/O waits for ever";
    EXPECT_EQ(gBoundStatus, KX_STATUS_NO_MEMORY);
    EXPECT_EQ(KX_FreeIocCount, freeBlocks) << "the children went back";
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr);

    // A request the pool can serve waits for its buffers (the cache set-up is not built
    // here, so none are free).
    KX_GetDataMemoryBlocking(ioc, &ioc->Chunk, uint32_t(pool), 0, nullptr);
    EXPECT_EQ(pDataMemoryWaitingQueueHead, ioc);
    pDataMemoryWaitingQueueHead = nullptr;
    KX_FreeIoc(ioc);
}

TEST_F(StartupTest, ConfigurationMachineRunsFromTheReadyQueue)
{
    KX_Initialize(&Fx.services, RecordCompletion);
    EXPECT_EQ(gCompletions, std::vector<uint64_t>{0});
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    // Every block is back but the one the periodic touched-map task keeps.
    EXPECT_EQ(KX_FreeIocCount, KX_IocPoolSize - 1 - KX_CacheReservedIocs - KX_FlushDataGuard);
    ASSERT_NE(KX_PeriodicTaskIoc, nullptr);
    // The touched-map task waits on the clock for its first turn.
    EXPECT_EQ(KX_PeriodicTaskIoc->Callback, KX_BusIoDone);
    EXPECT_EQ(KX_PeriodicTaskIoc->pParkedCallback, KX_ClearTouchedMapsDone);
    EXPECT_NE(std::find(Fx.timerDelays.begin(), Fx.timerDelays.end(), KX_TouchedMapDelay),
              Fx.timerDelays.end());
}

TEST_F(StartupTest, WarmRestartKeepsTheNonVolatileRegions)
{
    // What start-up restored is looked at after the configuration machine ran: it must not
    // commit a configuration of its own (no disks here) over it.
    Fx.services.ConfigWritesEnabled = 0;
    Start();
    ASSERT_EQ(gCompletions, std::vector<uint64_t>{0});
    KX_PostEvent(Fx.services.AlarmState, 4321, 1, 2, 3, 4, 5, 6, 7, 8);
    const uint64_t logId = LogId();
    const KX_CONFIG_MEMORY_HEADER header = ConfigHeader();
    KX_LOG_AREA_HEADER area;
    std::memcpy(&area, RegionBytes(KX_MEMCID_LOGGING), sizeof(area));
    RegionBytes(KX_MEMCID_LOGGING)[area.TaskLog.Offset + 28] = 0x5A; // a task log in use (its kind)
    PutCommit(128, 4096, 0xC0FFEE, 41);

    Restart();
    ASSERT_EQ(gCompletions, std::vector<uint64_t>{0});
    EXPECT_EQ(LogId(), logId);
    EXPECT_EQ(EventSlot(1).Code, 4321);
    EXPECT_EQ(EventSlot(2).Code, KX_EVENT_LOG_OPENED);
    EXPECT_EQ(RegionBytes(KX_MEMCID_LOGGING)[area.TaskLog.Offset + 28], 0x5A);
    EXPECT_EQ(std::memcmp(&header, RegionBytes(KX_MEMCID_CONFIGURATION), sizeof(header)), 0);
    EXPECT_EQ(KX_NvCommitValid, 1u);
    EXPECT_EQ(KX_ConfigGeneration, 41u);
    EXPECT_EQ(KX_CommittedChecksum512, 0xC0FFEEu);
    EXPECT_EQ(KX_NvPacketSize, 4096u);
}

TEST_F(StartupTest, WipedMemoryStartsAfresh)
{
    Start();
    const uint64_t logId = LogId();
    KX_LOG_AREA_HEADER area;
    std::memcpy(&area, RegionBytes(KX_MEMCID_LOGGING), sizeof(area));
    std::memset(Data.Bytes(), 0, Data.Size());
    Restart();
    ASSERT_EQ(gCompletions, std::vector<uint64_t>{0});
    EXPECT_NE(LogId(), logId);
    EXPECT_EQ(EventSlot(0).Code, KX_EVENT_LOG_CREATED);
    KX_LOG_AREA_HEADER fresh;
    std::memcpy(&fresh, RegionBytes(KX_MEMCID_LOGGING), sizeof(fresh));
    EXPECT_EQ(fresh.Magic, KX_LOG_AREA_MAGIC);
    EXPECT_TRUE(KX_CheckMetaData(RegionBytes(KX_MEMCID_CONFIGURATION)));
    EXPECT_EQ(KX_NvCommitValid, 0u);
}

TEST_F(StartupTest, ConfigurationHeaderIsRenewedWhenItCannotBeTrusted)
{
    // What start-up restored is looked at after the configuration machine ran: it must not
    // commit a configuration of its own (no disks here) over it.
    Fx.services.ConfigWritesEnabled = 0;
    const struct {
        const char* Name;
        void (*Damage)(KX_CONFIG_MEMORY_HEADER&);
        bool Seal; // recompute the checksum after the damage
    } cases[] = {
        {"checksum", [](KX_CONFIG_MEMORY_HEADER& h) { h.HostSerialNumber ^= 1; }, false},
        {"version", [](KX_CONFIG_MEMORY_HEADER& h) { h.Version = 0x20000; }, true},
        {"commit sector past the region",
         [](KX_CONFIG_MEMORY_HEADER& h) { h.CommitSector = 1ull << 40; }, true},
        {"commit sector over the header", [](KX_CONFIG_MEMORY_HEADER& h) { h.CommitSector = 0; },
         true},
        {"ring past the region", [](KX_CONFIG_MEMORY_HEADER& h) { h.RingFirstSector = 4096; },
         true},
        {"ring too long", [](KX_CONFIG_MEMORY_HEADER& h) { h.RingSectors += 1; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::memset(Data.Bytes(), 0, Data.Size());
        Start();
        PutCommit(128, 4096, 0xC0FFEE, 41);
        KX_CONFIG_MEMORY_HEADER h = ConfigHeader();
        const KX_CONFIG_MEMORY_HEADER good = h;
        c.Damage(h);
        PutConfigHeader(h, c.Seal);
        KX_ConfigGeneration = 0;
        Restart();
        EXPECT_EQ(std::memcmp(&good, RegionBytes(KX_MEMCID_CONFIGURATION), sizeof(good)), 0);
        EXPECT_EQ(KX_NvCommitValid, 0u);
        EXPECT_EQ(KX_ConfigGeneration, 0u);
    }
}

TEST_F(StartupTest, InvalidCommitKeepsTheHeaderAndRestoresNothing)
{
    // What start-up restored is looked at after the configuration machine ran: it must not
    // commit a configuration of its own (no disks here) over it.
    Fx.services.ConfigWritesEnabled = 0;
    const struct {
        const char* Name;
        uint32_t Position, Size;
        bool Damage;
    } cases[] = {
        {"bad checksum", 128, 4096, true},
        {"packet size 0", 128, 0, false},
        {"packet outside the region", 2047, 4096, false},
        {"packet before the ring", 2, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::memset(Data.Bytes(), 0, Data.Size());
        Start();
        const KX_CONFIG_MEMORY_HEADER good = ConfigHeader();
        PutCommit(c.Position, c.Size, 0xC0FFEE, 41);
        if (c.Damage) {
            RegionBytes(KX_MEMCID_CONFIGURATION)[512 + 100] ^= 1;
        }
        KX_ConfigGeneration = 0;
        Restart();
        EXPECT_EQ(std::memcmp(&good, RegionBytes(KX_MEMCID_CONFIGURATION), sizeof(good)), 0);
        EXPECT_EQ(KX_NvCommitValid, 0u);
        EXPECT_EQ(KX_ConfigGeneration, 0u);
    }
}

TEST_F(StartupTest, RegionOverrunFailsStartUpBeforeAnythingIsBuilt)
{
    Fx.services.DataMemory = {KX_MEMORY_ID_DATA, 0, 0};
    const KX_CACHE_TAG* tags = KX_CacheTagArray; // the fixture's own
    Start();
    EXPECT_EQ(gCompletions, std::vector<uint64_t>{KX_INIT_ERROR_NO_ROOM});
    EXPECT_EQ(KX_MallocPool.pBase, nullptr);
    EXPECT_EQ(KX_CacheTagArray, tags) << "the cache was set up";
    EXPECT_FALSE(ConfigurationRan());
    EXPECT_EQ(Fx.services.PerformIo, nullptr);
}

TEST_F(StartupTest, ConfigurationResultIsReported)
{
    Start();
    EXPECT_EQ(gCompletions, std::vector<uint64_t>{0});
    // The start-up block went back to the pool (the periodic task keeps its own).
    EXPECT_EQ(KX_FreeIocCount, KX_IocPoolSize - 1 - KX_CacheReservedIocs - KX_FlushDataGuard);
}

// Teardown gives back every logical device once (a transform partner held only by its
// device's link, and one also in the table), the physical device list, the summaries and
// the log stacks.
TEST_F(StartupTest, FreeCoreMemoryReleasesDevicesAndStacks)
{
    Start();
    KX_CORE_LOGICAL_DEVICE* devices[4];
    for (KX_CORE_LOGICAL_DEVICE*& device : devices) {
        device = KX_AllocLogicalDevice(1, 2, 1, 0);
        ASSERT_NE(device, nullptr);
    }
    KX_LogicalDevices[1] = devices[0];
    KX_LogicalDevices[7] = devices[2];
    KX_LogicalDevices[255] = devices[3];
    devices[0]->Partner = devices[1]; // only the link holds it
    devices[2]->Partner = devices[3]; // also in the table, at a later handle
    // The first pair shares one bitmap and one transform structure; the other pair's device
    // has its own.
    auto* shared = static_cast<uint8_t*>(KX_MALLOC(512));
    auto* transform = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(128));
    devices[0]->Bitmap = devices[1]->Bitmap = shared;
    devices[0]->TransformStruct = devices[1]->TransformStruct = transform;
    devices[2]->Bitmap = static_cast<uint8_t*>(KX_MALLOC(512));
    devices[2]->TransformStruct = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(128));
    const size_t printed = Fx.prints.size();
    for (uint32_t i = 0; i < 3; i++) {
        auto* disk =
            static_cast<KX_CORE_PHYSICAL_DEVICE*>(KX_MALLOC(sizeof(KX_CORE_PHYSICAL_DEVICE)));
        ASSERT_NE(disk, nullptr);
        std::memset(static_cast<void*>(disk), 0, sizeof(*disk));
        disk->Next = KX_PhysicalDevices;
        KX_PhysicalDevices = disk;
        KX_PhysicalDeviceCount++;
    }
    KX_BuildLogicalDeviceSummary();
    ASSERT_NE(Fx.services.LogicalDeviceSummaryList, nullptr);

    EXPECT_EQ(KX_FreeCoreMemory(), 0u);
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; handle++) {
        ASSERT_EQ(KX_LogicalDevices[handle], nullptr);
    }
    // Each block was freed once: the shared ones by the instance walk, the others alone.
    const auto freed = [&](const char* prefix) {
        return std::count_if(Fx.prints.begin() + printed, Fx.prints.end(), [&](const auto& p) {
            return p.rfind(prefix, 0) == 0 && p.find("Free") != std::string::npos &&
                   p.find("CLEAR") == std::string::npos;
        });
    };
    EXPECT_EQ(freed("KX_FreeLogicalBitmap") + freed("KX_FreeLogicalDeviceBitmapInstance"), 2);
    EXPECT_EQ(freed("KX_FreeLogicalTransformStruct") +
                  freed("KX_FreeLogicalDeviceTransformStructInstance"),
              2);
    EXPECT_EQ(KX_PhysicalDevices, nullptr);
    EXPECT_EQ(KX_PhysicalDeviceCount, 0u);
    EXPECT_EQ(Fx.services.LogicalDeviceSummaryList, nullptr);
    EXPECT_EQ(KX_IoLogStack, nullptr);
    EXPECT_EQ(KX_TaskLogStackPtr, nullptr);
    EXPECT_EQ(KX_RegionCStack, nullptr);
    EXPECT_TRUE(kxtest::PoolIsWhole(KX_MallocPool));
    EXPECT_FALSE(Printed(Fx, "is no block in use")) << "a block was freed twice";
}

TEST_F(StartupTest, HostWithoutSerialNumberNeverWritesConfiguration)
{
    Fx.services.HostSerialNumber = 0;
    Start();
    EXPECT_EQ(gCompletions, std::vector<uint64_t>{0});
    EXPECT_EQ(Fx.services.ConfigWritesEnabled, 0u);
}

TEST_F(StartupTest, TunableOverrides)
{
    const uint32_t saved[] = {KX_SortedDirtyFlush, KX_MirrorLoadThreshold, KX_SmartPollInterval};
    Start();
    EXPECT_EQ(KX_MirrorLoadThreshold, 1024u); // mask 0 leaves the defaults
    EXPECT_EQ(KX_SmartPollInterval, 288u);

    Fx.services.TunableOverrideMask = (1u << 0) | (1u << 2) | (1u << 27) | (1u << 30) | (1u << 31);
    for (uint32_t k = 0; k < 32; k++) {
        Fx.services.TunableOverrides[k] = 1000 + k;
    }
    Restart();
    EXPECT_EQ(KX_SortedDirtyFlush, 1000u);
    EXPECT_EQ(KX_MirrorLoadThreshold, 1002u);
    EXPECT_EQ(KX_SmartPollInterval, 1027u);
    EXPECT_EQ(KX_DoSmart, 1u);
    EXPECT_EQ(KX_ActiveFlushesLimit, 30u);
    KX_SortedDirtyFlush = saved[0];
    KX_MirrorLoadThreshold = saved[1];
    KX_SmartPollInterval = saved[2];
}

// The management reply lists the named table in its order, live LRU counts included.
TEST(Tunables, NamedTableInReplyOrder)
{
    const struct {
        const char* Name;
        uint32_t* Variable;
    } expected[] = {
        {"KX_IosPerUnitLimit", &KX_IosPerUnitLimit},
        {"KX_CachedStartsAt", &KX_CachedStartsAt},
        {"KX_BuffersInProgressLimit", &KX_BuffersInProgressLimit},
        {"KX_ZeroStats", &KX_ZeroStats},
        {"KX_Microseconds", &KX_Microseconds},
        {"KX_TouchedMapDelay", &KX_TouchedMapDelay},
        {"KX_LruEntriesLimit", &KX_LruEntriesLimit},
        {"KX_ActiveBuffersLimitUpper", &KX_ActiveBuffersLimitUpper},
        {"KX_ActiveBuffersLimitLower", &KX_ActiveBuffersLimitLower},
        {"KX_ActiveFlushesLimit", &KX_ActiveFlushesLimit},
        {"KX_GhostLru.Entries", &KX_GhostLru.Entries},
        {"KX_CleanLru.Entries", &KX_CleanLru.Entries},
        {"KX_BatteryIsOk", &KX_BatteryIsOk},
        {"KX_DoLogIos", &KX_DoLogIos},
        {"KX_DoSmart", &KX_DoSmart},
        {"KX_SmartPollInterval", &KX_SmartPollInterval},
    };
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(expected[i].Name);
        EXPECT_STREQ(KX_Tunables[i].Name, expected[i].Name);
        EXPECT_EQ(KX_Tunables[i].pVariable, expected[i].Variable);
        EXPECT_EQ(KX_Tunables[i].Zero, 0u);
    }
    for (size_t i = std::size(expected); i < KX_TUNABLE_TABLE_ENTRIES; i++) {
        ASSERT_EQ(KX_Tunables[i].Name[0], '\0') << i;
        ASSERT_EQ(KX_Tunables[i].pVariable, nullptr) << i;
    }
}

// Each override bit reaches its own variable only, whose default is as listed.
TEST(Tunables, EveryOverrideBitReachesItsVariable)
{
    const struct {
        uint32_t* Variable;
        uint32_t Default;
    } bits[] = {
        {&KX_SortedDirtyFlush, 0},
        {&KX_MirrorReadBalance, 1},
        {&KX_MirrorLoadThreshold, 1024},
        {&KX_SequentialBurstSectors, 8192},
        {&KX_SequentialBurstHoldOn, 1},
        {&KX_ReservedPathSectorLimit, 4096},
        {&KX_MirrorStreamThreshold, 1},
        {&KX_FlushDataDelay, 100},
        {&KX_ReadAheadMaxRequest, 8192},
        {&KX_FlushTagsPerPass, 10},
        {&KX_FlushIocLimit, 50},
        {&KX_Raid5FlushLimit, 64},
        {&KX_ActiveFlushesLimit, 30},
        {&KX_ReadAheadEnabled, 1},
        {&KX_WriteHitThreshold1, 96},
        {&KX_ReadHitThreshold1, 96},
        {&KX_ReadLoadLimit1, 128},
        {&KX_WriteLoadLimit1, 1024},
        {&KX_WriteHitThreshold2, 96},
        {&KX_ReadHitThreshold2, 96},
        {&KX_WriteHitLowMark, 12},
        {&KX_WriteHitLowMark2, 12},
        {&KX_ReadLoadLimit2, 256},
        {&KX_WriteLoadLimit2, 256},
        {&KX_MirrorSpanFactor, 8192},
        {&KX_SequentialWriteLoadLimit, 128},
        {&KX_DoSmart, 1},
        {&KX_SmartPollInterval, 288},
    };
    uint32_t values[KX_TUNABLE_OVERRIDE_ENTRIES];
    for (uint32_t k = 0; k < KX_TUNABLE_OVERRIDE_ENTRIES; k++) {
        values[k] = 7000 + k;
    }
    for (uint32_t k = 0; k < std::size(bits); k++) {
        SCOPED_TRACE(::testing::Message() << "bit " << k);
        EXPECT_EQ(*bits[k].Variable, bits[k].Default);
        KX_ApplyTunableOverrides(1u << k, values);
        for (uint32_t j = 0; j < std::size(bits); j++) {
            EXPECT_EQ(*bits[j].Variable, j == k ? 7000 + k : bits[j].Default)
                << "variable of bit " << j;
        }
        *bits[k].Variable = bits[k].Default;
    }
}

TEST_F(StartupTest, EarlyEventsAreReplayedIntoTheLog)
{
    KX_LogEventToRing(2001, 1, 2, 3);
    KX_LogEventToRing(2002, 4, 5, 6);
    Start();
    EXPECT_EQ(EventSlot(1).Code, 2001);
    EXPECT_EQ(EventSlot(2).Code, 2002);
    EXPECT_EQ(EventSlot(2).Argument[2], 6u);
    EXPECT_EQ(KX_EventRingCount, 0u);
}

// The cache set-up starts the housekeeping and the throttle on blocks of their own: from then
// on the platform's clock alone advances the tick and reopens admission.
TEST_F(StartupTest, TheHousekeepingRunsOnThePlatformClock)
{
    Start();
    ASSERT_NE(KX_DataRatesIoc, nullptr);
    ASSERT_NE(KX_ThrottleIoc, nullptr);
    ASSERT_NE(KX_RestartIoc, nullptr);
    const uint32_t ticks = KX_Ticks;
    Fx.AdvanceMs(1000);
    EXPECT_EQ(KX_Ticks, ticks + 10);
    KX_ActiveIoCount = 7;
    Fx.AdvanceMs(100);
    EXPECT_EQ(KX_ActiveIoCount, 0u) << "the throttle reopened admission";
}

TEST_F(StartupTest, LateAdapterChain)
{
    Start();
    // The delayed flush-data block of the start-up ends first.
    Fx.AdvanceMs(KX_FlushDataDelay);
    Fx.timerDelays.clear();
    KX_IOC* ioc = KX_GetIoc(nullptr);
    const uint32_t free = KX_FreeIocCount;

    // A later adapter's chain still runs: this one only counts down.
    KX_LateAdapterCount = 3;
    KX_DelayedStartCountdown(ioc);
    EXPECT_EQ(KX_LateAdapterCount, 2u);
    EXPECT_EQ(KX_FreeIocCount, free + 1);

    ioc = KX_GetIoc(nullptr);
    KX_LateAdapterCount = 0;
    KX_DelayedStartCountdown(ioc);
    EXPECT_EQ(KX_FreeIocCount, free + 1);
    EXPECT_TRUE(doubles.pauseCalls.empty());

    // The last one pauses the adapter, stops the tasks and rescans.
    alignas(8) uint8_t adapter[64] = {};
    KX_GlobalDeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(adapter);
    KX_ResumePending = 1;
    KX_LateAdapterCount = 1;
    ioc = KX_GetIoc(nullptr);
    KX_DelayedStartCountdown(ioc);
    EXPECT_EQ(KX_StoppedForUpdate, 1u);
    EXPECT_EQ(KX_ResumePending, 0u);
    ASSERT_EQ(doubles.pauseCalls.size(), 1u);
    EXPECT_EQ(doubles.pauseCalls[0].argument, 0u)
        << "a held pause, which the rescan's completion ends";
    EXPECT_EQ(OwnDelays(), std::vector<uint32_t>{2000});
    Fx.AdvanceMs(1999);
    EXPECT_EQ(KX_TaskShutdownActive, 0u);
    Fx.AdvanceMs(1);
    EXPECT_EQ(KX_TaskShutdownActive, 1u);
    EXPECT_EQ(OwnDelays(), (std::vector<uint32_t>{2000, 5000}));
    Fx.AdvanceMs(4999);
    EXPECT_EQ(doubles.rescans, 0u);
    Fx.AdvanceMs(1);
    EXPECT_EQ(KX_HW_LayerStarted, 1u) << "the late adapter got its final initialisation";
    EXPECT_EQ(doubles.rescans, 1u);
    EXPECT_EQ(KX_FreeIocCount, free + 1);
    EXPECT_EQ(Fx.PendingTimers(), 3u)
        << "only the housekeeping, the throttle and the touched-map task are armed";
    KX_GlobalDeviceExtension = nullptr;
    KX_StoppedForUpdate = 0;
    KX_LateAdapterCount = 0;
}

} // namespace
