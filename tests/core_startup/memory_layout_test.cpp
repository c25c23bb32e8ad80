// Region sizes and kinds for a few platform areas, against figures worked out by hand from
// the sizing rules; and the layouts that must fail.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "startup_fixture.h"

namespace {

// The layout's traces carry only 32-bit numbers, so they can be kept as printed.
std::vector<std::string> gLines;
uint32_t FormattingPrint(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    gLines.emplace_back(line);
    return 0;
}
bool PrintedLine(const std::string& text)
{
    for (const std::string& line : gLines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;
constexpr uint32_t C = KX_MEMORY_KIND_CPU, D = KX_MEMORY_KIND_DATA, S = KX_MEMORY_KIND_STATIC,
                   F = KX_MEMORY_KIND_FLASH;

struct Expected {
    uint32_t Record, Kind, Size;
};

struct LayoutTest : ::testing::Test {
    kxtest::CoreFixture Fx{startup_test::CarvedByStartUp()};
    KX_MEMORY_REGION Regions[KX_MEMCID_COUNT]{};
    uint32_t Remaining[KX_MEMORY_KINDS]{};

    void SetUp() override
    {
        Fx.services.CpuMemory.MemoryId = KX_MEMORY_ID_CPU;
        Fx.services.DataMemory.MemoryId = KX_MEMORY_ID_DATA;
        Fx.services.StaticMemory.MemoryId = 60;
        Fx.services.FlashMemory.MemoryId = 70;
        Fx.services.DebugPrint = FormattingPrint;
        gLines.clear();
    }

    uint32_t Compute(uint32_t cpu, uint32_t data, uint32_t stat = 0, uint32_t flash = 0)
    {
        Remaining[C] = cpu;
        Remaining[D] = data;
        Remaining[S] = stat;
        Remaining[F] = flash;
        return KX_ComputeMemoryLayout(Regions, Remaining);
    }
    void Check(const Expected* expected, size_t count)
    {
        const uint16_t ids[KX_MEMORY_KINDS] = {KX_MEMORY_ID_CPU, KX_MEMORY_ID_DATA, 70, 60};
        for (size_t i = 0; i < count; i++) {
            const Expected& e = expected[i];
            SCOPED_TRACE(::testing::Message() << "record " << e.Record);
            EXPECT_EQ(Regions[e.Record].Kind, e.Kind);
            EXPECT_EQ(Regions[e.Record].Size, e.Size);
            EXPECT_EQ(Regions[e.Record].MemoryId, ids[e.Kind]);
        }
    }
};

// 80 MiB of CPU memory and 256 MiB of Data memory, 28 bytes of platform area per block:
// b = 1736; r = 35651584 after the pools; L = min(172975, 16064) = 16064 buffers;
// B = 16448 x 16064 + 16412 = 264237084; 3000 blocks.
TEST_F(LayoutTest, CpuAreaWithLargeDataArea)
{
    ASSERT_EQ(Compute(80 * MiB, 256 * MiB), 0u);
    const Expected expected[] = {
        {KX_MEMCID_LOGGING, D, 1048576},          {KX_MEMCID_USER_MESSAGE, D, 2097152},
        {KX_MEMCID_CONFIGURATION, D, 1048576},    {KX_MEMCID_MALLOC_POOL, C, 41943040},
        {KX_MEMCID_MALLOC_POOL_NVMe, C, 6291456}, {KX_MEMCID_DATA, D, 66059272},
        {KX_MEMCID_CACHE_TAG, C, 706816},         {KX_MEMCID_DATA_NVME, D, 198177816},
        {KX_MEMCID_DATA_PTR_NVMe, C, 96384},      {KX_MEMCID_IOC_POOL, C, 5208000},
        {KX_MEMCID_IOC_POOL_NVMe, C, 26040000},
    };
    Check(expected, std::size(expected));
    EXPECT_EQ(Remaining[C], 3600384u);
    EXPECT_EQ(Remaining[D], 4064u);
}

// The crash-dump instance's 12 MiB Data area: 8 MiB left after the small regions gives
// L = 509 buffers and 1018 blocks; T = 92 MiB still takes the 40 MiB pool.
TEST_F(LayoutTest, DumpModeSizes)
{
    KX_DumpMode = 1;
    ASSERT_EQ(Compute(80 * MiB, 0xC00000), 0u);
    const Expected expected[] = {
        {KX_MEMCID_MALLOC_POOL, C, 41943040},  {KX_MEMCID_DATA, D, 2097112},
        {KX_MEMCID_CACHE_TAG, C, 22528},       {KX_MEMCID_DATA_NVME, D, 6291336},
        {KX_MEMCID_DATA_PTR_NVMe, C, 3048},    {KX_MEMCID_IOC_POOL, C, 1767248},
        {KX_MEMCID_IOC_POOL_NVMe, C, 8836240},
    };
    Check(expected, std::size(expected));
    EXPECT_EQ(Remaining[D], 160u);
}

// 7 MiB of Data leaves 3 MiB for buffers: 190 of them, enough for the dump instance only.
TEST_F(LayoutTest, BufferMinimumDependsOnDumpMode)
{
    EXPECT_EQ(Compute(80 * MiB, 7 * MiB), KX_INIT_ERROR_DATA_BUFFERS);
    EXPECT_TRUE(PrintedLine("Cache Memory needs at least 256 buffers, only 190 available"));
    KX_DumpMode = 1;
    ASSERT_EQ(Compute(80 * MiB, 7 * MiB), 0u);
    const Expected expected[] = {
        {KX_MEMCID_MALLOC_POOL, C, 5242880}, {KX_MEMCID_DATA, D, 785384},
        {KX_MEMCID_CACHE_TAG, C, 8624},      {KX_MEMCID_DATA_NVME, D, 2356152},
        {KX_MEMCID_IOC_POOL, C, 659680},     {KX_MEMCID_IOC_POOL_NVMe, C, 3298400},
    };
    Check(expected, std::size(expected));
}

// 512 KiB of Static memory: LOGGING takes 256 KiB of it, USER_MESSAGE goes on to Data,
// CONFIGURATION takes the other 256 KiB; the Data area keeps 2 MiB more for buffers
// (L = 16191).
TEST_F(LayoutTest, SmallStaticArea)
{
    ASSERT_EQ(Compute(80 * MiB, 256 * MiB, 512 * KiB), 0u);
    const Expected expected[] = {
        {KX_MEMCID_LOGGING, S, 262144},       {KX_MEMCID_USER_MESSAGE, D, 2097152},
        {KX_MEMCID_CONFIGURATION, S, 262144}, {KX_MEMCID_DATA, D, 66581496},
        {KX_MEMCID_CACHE_TAG, C, 712800},     {KX_MEMCID_DATA_NVME, D, 199744488},
        {KX_MEMCID_DATA_PTR_NVMe, C, 97128},
    };
    Check(expected, std::size(expected));
    EXPECT_EQ(Remaining[S], 0u);
}

TEST_F(LayoutTest, KindChoices)
{
    const struct {
        uint32_t Cpu, Data, Static, Flash;
        Expected Logging, UserMessage, Configuration;
    } cases[] = {
        // Static of exactly 64 KiB holds LOGGING; too little for CONFIGURATION.
        {80 * MiB, 256 * MiB, 64 * KiB, 0, {0, S, 65536}, {1, D, 2 * MiB}, {2, D, MiB}},
        {80 * MiB, 256 * MiB, 64 * KiB - 8, 0, {0, D, MiB}, {1, D, 2 * MiB}, {2, D, MiB}},
        // Static of 4 MiB: LOGGING capped at 256 KiB, USER_MESSAGE stays in Static.
        {80 * MiB, 256 * MiB, 4 * MiB, 0, {0, S, 256 * KiB}, {1, S, 2 * MiB}, {2, S, MiB}},
        // Flash takes CONFIGURATION, capped at 1 MiB; 128 KiB is enough.
        {80 * MiB, 256 * MiB, 0, 2 * MiB, {0, D, MiB}, {1, D, 2 * MiB}, {2, F, MiB}},
        {80 * MiB, 256 * MiB, 0, 128 * KiB, {0, D, MiB}, {1, D, 2 * MiB}, {2, F, 128 * KiB}},
        // Data below 1 MiB: everything small from CPU.
        {200 * MiB, 1 * MiB - 8, 0, 0, {0, C, MiB}, {1, C, 2 * MiB}, {2, C, MiB}},
        // Areas of sizes that are no multiple of 8: a region that takes what is left takes
        // whole 8-byte units of it, never more than the area.
        {80 * MiB, 256 * MiB, 64 * KiB + 4, 0, {0, S, 65536}, {1, D, 2 * MiB}, {2, D, MiB}},
        {80 * MiB,
         256 * MiB,
         384 * KiB + 7,
         0,
         {0, S, 256 * KiB},
         {1, D, 2 * MiB},
         {2, S, 128 * KiB}},
        {80 * MiB, 256 * MiB, 0, 200 * KiB + 3, {0, D, MiB}, {1, D, 2 * MiB}, {2, F, 200 * KiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.Cpu << "/" << c.Data << "/" << c.Static << "/" << c.Flash);
        std::memset(Regions, 0, sizeof(Regions));
        Compute(c.Cpu, c.Data, c.Static, c.Flash);
        Check(&c.Logging, 1);
        Check(&c.UserMessage, 1);
        Check(&c.Configuration, 1);
    }
}

TEST_F(LayoutTest, AllocationPoolThresholdIsNinetyMiB)
{
    ASSERT_EQ(Compute(80 * MiB, 10 * MiB), 0u);
    EXPECT_EQ(Regions[KX_MEMCID_MALLOC_POOL].Size, 40 * MiB);
    ASSERT_EQ(Compute(80 * MiB, 10 * MiB - 1), 0u);
    EXPECT_EQ(Regions[KX_MEMCID_MALLOC_POOL].Size, 5 * MiB);
}

TEST_F(LayoutTest, Failures)
{
    const struct {
        const char* Name;
        uint32_t Cpu, Data, Static;
        uint32_t Code;
    } cases[] = {
        {"nothing for LOGGING", MiB - 8, 0, 0, KX_INIT_ERROR_LOGGING},
        {"nothing for USER_MESSAGE", 2 * MiB, 0, 0, KX_INIT_ERROR_USER_MESSAGE},
        {"nothing for CONFIGURATION", 3 * MiB, 0, 0, KX_INIT_ERROR_CONFIGURATION},
        {"no allocation pool", 8 * MiB, 0, 0, KX_INIT_ERROR_MALLOC_POOL},
        {"no locked pool", 10 * MiB, 0, 0, KX_INIT_ERROR_MALLOC_POOL},
        // A few bytes of Data left: the buffer count is 0, not a wrapped subtraction.
        {"Data smaller than its fixed part", 80 * MiB, 4 * MiB + 100, 0,
         KX_INIT_ERROR_DATA_BUFFERS},
        {"Data one byte short of one buffer", 80 * MiB, 4 * MiB + 16412 + 16447, 0,
         KX_INIT_ERROR_DATA_BUFFERS},
        // Without Data the buffers and NVMe blocks come from CPU memory and overrun it:
        // about 93.7 MB would be placed into 68.2 MB.
        {"CPU overrun without Data", 80 * MiB, 0, 0, KX_INIT_ERROR_NO_ROOM},
        {"CPU overrun with a large CPU area", 256 * MiB, 0, 0, KX_INIT_ERROR_NO_ROOM},
        // A Data area so large that the CPU area bounds the buffer count: the tags and blocks
        // are counted, the NVMe blocks and buffer pointers are not.
        {"CPU overrun with a huge Data area", 80 * MiB, 0xFFFFF000, 0, KX_INIT_ERROR_NO_ROOM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::memset(Regions, 0, sizeof(Regions));
        const uint32_t cpu = c.Cpu, data = c.Data;
        EXPECT_EQ(Compute(cpu, data, c.Static), c.Code);
        // Nothing ever takes more than its kind had.
        uint64_t used[KX_MEMORY_KINDS] = {};
        for (const KX_MEMORY_REGION& r : Regions) {
            used[r.Kind] += r.Size;
        }
        EXPECT_LE(used[C], cpu);
        EXPECT_LE(used[D], data);
    }
}

// Without Data memory the buffers and tags come from CPU memory and the count follows the
// second rule. 19 MiB leaves r = 4 MiB: L = (r - 16412) / 20096 = 207, too few. 80 MiB
// leaves r = 65 MiB: 3390 buffers would pass the block cap, so L = (r - 3000 b - 16412) /
// 16624 = 3785; the regions are sized from it until the NVMe block pool no longer fits.
TEST_F(LayoutTest, NoDataAreaTakesBuffersFromCpu)
{
    EXPECT_EQ(Compute(19 * MiB, 0), KX_INIT_ERROR_DATA_BUFFERS);
    EXPECT_TRUE(PrintedLine("Cache Memory needs at least 256 buffers, only 207 available"));

    EXPECT_EQ(Compute(80 * MiB, 0), KX_INIT_ERROR_NO_ROOM);
    const Expected expected[] = {
        {KX_MEMCID_LOGGING, C, MiB},        {KX_MEMCID_MALLOC_POOL, C, 5 * MiB},
        {KX_MEMCID_DATA, C, 15568024},      {KX_MEMCID_CACHE_TAG, C, 166672},
        {KX_MEMCID_DATA_NVME, C, 46704072}, {KX_MEMCID_DATA_PTR_NVMe, C, 22704},
        {KX_MEMCID_IOC_POOL, C, 5208000},
    };
    Check(expected, std::size(expected));
    EXPECT_EQ(Regions[KX_MEMCID_IOC_POOL_NVMe].Size, 0u);
    EXPECT_EQ(Remaining[C], 487968u);
}

TEST_F(LayoutTest, SelectAndPlace)
{
    KX_MEMORY_REGION r{};
    uint32_t remaining[KX_MEMORY_KINDS] = {100, 0, 0, 0};
    EXPECT_EQ(KX_InitSelectMemory(C, 13, &r, remaining, &Fx.services), 0u);
    EXPECT_EQ(r.Size, 16u);
    EXPECT_EQ(remaining[C], 84u);
    EXPECT_EQ(KX_InitSelectMemory(C, 85, &r, remaining, &Fx.services), KX_INIT_ERROR_NO_ROOM);
    EXPECT_EQ(remaining[C], 84u);

    KX_AlarmNotifyEnabled = 1;
    EXPECT_EQ(KX_InitSelectMemory(4, 8, &r, remaining, &Fx.services), KX_INIT_ERROR_UNKNOWN_KIND);
    EXPECT_EQ(Fx.notifications, std::vector<uint32_t>{KX_ALARM_BIT_ALERT});

    uint64_t bases[KX_MEMORY_KINDS] = {0x1000, 0x2004, 0, 0};
    r.Kind = C;
    r.Size = 16;
    EXPECT_EQ(KX_InitUpdateAddress(&r, bases), 0u);
    EXPECT_EQ(r.Address, 0x1000u);
    EXPECT_EQ(bases[C], 0x1010u);
    r.Kind = D;
    EXPECT_EQ(KX_InitUpdateAddress(&r, bases), KX_INIT_ERROR_UNALIGNED);
    r.Kind = 7;
    EXPECT_EQ(KX_InitUpdateAddress(&r, bases), KX_INIT_ERROR_UNKNOWN_KIND);
}

} // namespace
