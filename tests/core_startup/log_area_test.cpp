// The persistent log area: the fresh layout and its worked figures, reuse of a kept header,
// and kept or computed descriptors that would reach outside the area.
#include <gtest/gtest.h>

#include <cstring>

#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_task_log.h"
#include "kx_tunables.h"
#include "startup_fixture.h"

using kxtest::doubles;
using startup_test::Area;

namespace {

constexpr uint32_t KiB = 1024;

struct LogAreaTest : ::testing::Test {
    kxtest::CoreFixture Fx;

    // A second start on the same area: the stacks of the first are given back, as teardown
    // would.
    uint32_t Init(Area& area, uint32_t size, uint32_t iocs)
    {
        FreeStacks();
        KX_MemoryRegion[KX_MEMCID_LOGGING] = {KX_MEMORY_KIND_DATA, size, area.Address(),
                                              KX_MEMORY_ID_DATA};
        KX_IocTotal = iocs;
        KX_DoLogIos = 0;
        KX_IoLogEntryCount = 0;
        KX_TaskLogMemoryMaxStackEntries = 0;
        KX_RegionCEntryCount = 0;
        return KX_InitIoLogArea();
    }
    static void FreeStacks()
    {
        for (void* stack :
             {static_cast<void*>(KX_IoLogStack), static_cast<void*>(KX_TaskLogStackPtr),
              static_cast<void*>(KX_RegionCStack)}) {
            if (stack != nullptr) {
                KX_FREE(stack);
            }
        }
        KX_IoLogStack = nullptr;
        KX_TaskLogStackPtr = nullptr;
        KX_RegionCStack = nullptr;
    }
    void TearDown() override
    {
        FreeStacks();
        EXPECT_TRUE(kxtest::PoolIsWhole(KX_MallocPool));
    }
    static KX_LOG_AREA_HEADER Stored(Area& area)
    {
        KX_LOG_AREA_HEADER h;
        std::memcpy(&h, area.Bytes(), sizeof(h));
        return h;
    }
    static void Store(Area& area, const KX_LOG_AREA_HEADER& h)
    {
        std::memcpy(area.Bytes(), &h, sizeof(h));
    }
};

void ExpectDescriptor(const KX_LOG_REGION_DESCRIPTOR& d, uint32_t offset, uint32_t count,
                      uint32_t entrySize, uint32_t magic, uint64_t base)
{
    EXPECT_EQ(d.Offset, offset);
    EXPECT_EQ(d.Count, count);
    EXPECT_EQ(d.EntrySize, entrySize);
    EXPECT_EQ(d.Bytes, count * entrySize);
    EXPECT_EQ(d.Magic, magic);
    EXPECT_EQ(d.Version, 0x10001u);
    const uint64_t address = d.Address; // packed: read it out before comparing
    EXPECT_EQ(address, base + offset);
}

// 1 MiB and 2000 blocks: A = 2048 entries (40960 bytes), u = 121, B = 4388 task logs,
// C = 15616 entries, all inside the area.
TEST_F(LogAreaTest, FreshLayoutOfOneMiB)
{
    Area area(1024 * KiB);
    std::memset(area.Bytes(), 0xAB, area.Size());
    ASSERT_EQ(Init(area, 1024 * KiB, 2000), 0u);
    EXPECT_EQ(KX_DoLogIos, 1u);
    EXPECT_TRUE(startup_test::Printed(Fx, "I/O Logging is ON"));

    const KX_LOG_AREA_HEADER h = Stored(area);
    EXPECT_EQ(h.Magic, 0x17325A96u);
    EXPECT_EQ(h.Version, 3u);
    ExpectDescriptor(h.IoLog, 4096, 2048, 20, 0x2773E694, area.Address());
    ExpectDescriptor(h.TaskLog, 4096 + 40960, 4388, 112, 0xDFAB5DE7, area.Address());
    ExpectDescriptor(h.RegionC, 4096 + 40960 + 491520, 15616, 32, 0x5ED5040E, area.Address());
    EXPECT_LE(uint64_t(h.RegionC.Offset) + h.RegionC.Bytes, 1024u * KiB);
    // The rest of the area was zeroed.
    EXPECT_EQ(area.Bytes()[h.IoLog.Offset], 0);
    EXPECT_EQ(area.Bytes()[1024 * KiB - 1], 0);

    // The three stacks stand over their regions, every entry free.
    ASSERT_NE(KX_IoLogStack, nullptr);
    ASSERT_NE(KX_TaskLogStackPtr, nullptr);
    ASSERT_NE(KX_RegionCStack, nullptr);
    EXPECT_EQ(KX_IoLogEntryCount, 2048u);
    EXPECT_EQ(KX_IoLogFreeCount, 2048u);
    EXPECT_EQ(KX_TaskLogMemoryMaxStackEntries, 4388u);
    EXPECT_EQ(KX_TaskLogFreeCount, 4388u);
    EXPECT_EQ(KX_RegionCEntryCount, 15616u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(KX_IoLogStack[2047]), area.Address() + 4096 + 2047 * 20);
    EXPECT_EQ(reinterpret_cast<uint64_t>(KX_TaskLogStackPtr[0]), area.Address() + 4096 + 40960);
}

TEST_F(LogAreaTest, KeptAreaIsReusedAtItsNewAddress)
{
    Area first(1024 * KiB);
    ASSERT_EQ(Init(first, 1024 * KiB, 2000), 0u);
    const KX_LOG_AREA_HEADER laid = Stored(first);
    first.Bytes()[laid.TaskLog.Offset + 28] = 0x5A; // a task log in use (its kind)

    // The same memory found at another address after a restart.
    Area second(1024 * KiB);
    std::memcpy(second.Bytes(), first.Bytes(), second.Size());
    ASSERT_EQ(Init(second, 1024 * KiB, 2500), 0u);
    const KX_LOG_AREA_HEADER kept = Stored(second);
    EXPECT_EQ(second.Bytes()[laid.TaskLog.Offset + 28], 0x5A);
    EXPECT_EQ(KX_TaskLogFreeBase, 1u);
    ExpectDescriptor(kept.IoLog, laid.IoLog.Offset, 2048, 20, 0x2773E694, second.Address());
    ExpectDescriptor(kept.TaskLog, laid.TaskLog.Offset, 4388, 112, 0xDFAB5DE7, second.Address());
    ASSERT_NE(KX_RegionCStack, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(KX_RegionCStack[0]),
              second.Address() + laid.RegionC.Offset);
}

TEST_F(LogAreaTest, BadRegionCIsIgnoredAndTheRestKept)
{
    Area area(1024 * KiB);
    ASSERT_EQ(Init(area, 1024 * KiB, 2000), 0u);
    area.Bytes()[4096 + 40960 + 28] = 0x77;
    KX_LOG_AREA_HEADER h = Stored(area);
    h.RegionC.Magic = 0x12345678;
    Store(area, h);
    ASSERT_EQ(Init(area, 1024 * KiB, 2000), 0u);
    EXPECT_EQ(area.Bytes()[4096 + 40960 + 28], 0x77);
    EXPECT_EQ(KX_IoLogEntryCount, 2048u);
    EXPECT_EQ(KX_TaskLogMemoryMaxStackEntries, 4388u);
    EXPECT_EQ(KX_RegionCEntryCount, 0u);
    EXPECT_EQ(KX_RegionCStack, nullptr);
}

// Kept descriptors are used only when they lie inside the area; otherwise the area is
// laid out afresh rather than handing an owner memory outside it.
TEST_F(LogAreaTest, DescriptorsReachingOutsideTheAreaAreNotKept)
{
    const struct {
        const char* Name;
        void (*Damage)(KX_LOG_AREA_HEADER&);
        bool Relayout;
    } cases[] = {
        {"A past the end", [](KX_LOG_AREA_HEADER& h) { h.IoLog.Offset = 1024 * KiB - 100; }, true},
        {"A offset wraps", [](KX_LOG_AREA_HEADER& h) { h.IoLog.Offset = 0xFFFFF000; }, true},
        {"A inside the header", [](KX_LOG_AREA_HEADER& h) { h.IoLog.Offset = 16; }, true},
        {"A count beyond its bytes", [](KX_LOG_AREA_HEADER& h) { h.IoLog.Count = 100000; }, true},
        {"A entry size", [](KX_LOG_AREA_HEADER& h) { h.IoLog.EntrySize = 4; }, true},
        {"A count 0", [](KX_LOG_AREA_HEADER& h) { h.IoLog.Count = 0; }, true},
        {"B bytes past the end", [](KX_LOG_AREA_HEADER& h) { h.TaskLog.Bytes = 0x7FFFFFFF; }, true},
        {"B magic", [](KX_LOG_AREA_HEADER& h) { h.TaskLog.Magic = 0; }, true},
        {"B over A", [](KX_LOG_AREA_HEADER& h) { h.TaskLog.Offset = h.IoLog.Offset + 20; }, true},
        {"C past the end", [](KX_LOG_AREA_HEADER& h) { h.RegionC.Offset = 1024 * KiB - 32; },
         false},
        {"C over B", [](KX_LOG_AREA_HEADER& h) { h.RegionC.Offset = h.TaskLog.Offset; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Area area(1024 * KiB);
        ASSERT_EQ(Init(area, 1024 * KiB, 2000), 0u);
        const KX_LOG_AREA_HEADER laid = Stored(area);
        area.Bytes()[laid.TaskLog.Offset + 28] = 0x5A;
        KX_LOG_AREA_HEADER h = laid;
        c.Damage(h);
        Store(area, h);
        ASSERT_EQ(Init(area, 1024 * KiB, 2000), 0u);
        const KX_LOG_AREA_HEADER now = Stored(area);
        EXPECT_EQ(std::memcmp(&now.IoLog, &laid.IoLog, sizeof(now.IoLog)), 0);
        EXPECT_EQ(std::memcmp(&now.TaskLog, &laid.TaskLog, sizeof(now.TaskLog)), 0);
        EXPECT_EQ(area.Bytes()[laid.TaskLog.Offset + 28], c.Relayout ? 0 : 0x5A);
        EXPECT_EQ(KX_RegionCStack != nullptr, c.Relayout);
        // Every entry the stacks point at lies inside the area.
        const uint64_t end = area.Address() + 1024u * KiB;
        EXPECT_LE(reinterpret_cast<uint64_t>(KX_IoLogStack[KX_IoLogEntryCount - 1]) + 20, end);
        EXPECT_LE(
            reinterpret_cast<uint64_t>(KX_TaskLogStackPtr[KX_TaskLogMemoryMaxStackEntries - 1]) +
                112,
            end);
        if (KX_RegionCStack != nullptr) {
            EXPECT_LE(reinterpret_cast<uint64_t>(KX_RegionCStack[KX_RegionCEntryCount - 1]) + 32,
                      end);
        }
    }
}

TEST_F(LogAreaTest, SmallAreas)
{
    const struct {
        uint32_t Size, Iocs;
        uint32_t Code;
        uint32_t TaskLogs, RegionC;
    } cases[] = {
        // u = 1: 72 task logs round down to one page of 36.
        {64 * KiB, 2000, 0, 36, 256},
        // u = 0: 36 task logs would round down to none; a page of 36 is kept.
        {56 * KiB, 2000, 0, 36, 128},
        // The smallest layout does not fit: start-up fails rather than lay C past the end.
        {48 * KiB, 2000, KX_INIT_ERROR_LOG_AREA, 0, 0},
        {64 * KiB, 3000, KX_INIT_ERROR_LOG_AREA, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Size << " bytes, " << c.Iocs << " blocks");
        Area area(c.Size);
        ASSERT_EQ(Init(area, c.Size, c.Iocs), c.Code);
        if (c.Code != 0) {
            EXPECT_EQ(KX_TaskLogMemoryMaxStackEntries, 0u);
            continue;
        }
        const KX_LOG_AREA_HEADER h = Stored(area);
        EXPECT_EQ(h.TaskLog.Count, c.TaskLogs);
        EXPECT_EQ(h.RegionC.Count, c.RegionC);
        EXPECT_LE(uint64_t(h.RegionC.Offset) + h.RegionC.Bytes, c.Size);
    }
}

TEST_F(LogAreaTest, NoMemoryForAStackFails)
{
    Area area(1024 * KiB);
    // An allocation pool too small for the task-log stack (4388 pointers).
    alignas(8) static uint8_t small[16 * KiB];
    KX_PoolInit(&KX_MallocPool, small, sizeof(small));
    EXPECT_EQ(Init(area, 1024 * KiB, 2000), KX_INIT_ERROR_LOG_AREA);
    EXPECT_EQ(KX_IoLogEntryCount, 0u);
}

} // namespace
