// The generic start's write-hole log: a redundant write holds an entry naming its device, first
// sector and count while it is in flight and gives it back when it ends; other requests take
// none; with no free entry the write still completes, unlogged. And the policy's alignment
// guard, which decides per request.

#include <array>
#include <cstring>

#include "io_fixture.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_task_log.h"
#include "kx_task_services.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

class WriteLog : public iotest::IoTest {
  protected:
    // A region of `free` entries, all free, as the log set-up leaves it.
    void OpenLog(uint32_t free)
    {
        std::memset(entries.data(), 0, sizeof(entries));
        for (uint32_t i = 0; i < entries.size(); ++i) {
            stack[i] = &entries[i];
        }
        KX_IoLogStack = stack.data();
        KX_IoLogStackTop = free - 1;
        KX_IoLogFreeCount = free;
        KX_IoLogEntryCount = free;
        KX_IoLogRestoredCount = 0;
        KX_DoLogIos = 1;
    }

    ~WriteLog() override
    {
        KX_DoLogIos = 0;
        KX_IoLogStack = nullptr;
        KX_IoLogEntryCount = 0;
    }

    // Entries whose count says they are in use.
    uint32_t InUse() const
    {
        uint32_t n = 0;
        for (const KX_IO_LOG_ENTRY& e : entries) {
            n += e.SectorCount != 0 ? 1 : 0;
        }
        return n;
    }

    std::array<KX_IO_LOG_ENTRY, 4> entries{};
    std::array<KX_IO_LOG_ENTRY*, 4> stack{};
};

TEST_F(WriteLog, ARedundantWriteHoldsItsEntryUntilItEnds)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).delayMs = 5;
    }
    // A degraded mirror skips the write-intent bitmap but still logs the write.
    for (uint32_t state : {KX_LD_STATE_NORMAL, KX_LD_STATE_CRITICAL}) {
        SCOPED_TRACE(state == KX_LD_STATE_NORMAL ? "normal" : "degraded");
        mirror->State = state;
        OpenLog(3);
        HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, 300, 40, 4096);
        write->data->FillPattern(9);
        Issue(write);
        fx.Drain();
        ASSERT_EQ(InUse(), 1u) << "one entry while the write is in flight";
        // The entry is packed: its fields are read out by value.
        const uint64_t id = entries[2].DeviceId;
        const uint64_t lba = entries[2].Lba;
        const uint32_t count = entries[2].SectorCount;
        const uint64_t deviceId = mirror->Id.DeviceID;
        EXPECT_EQ(id, deviceId);
        EXPECT_EQ(lba, 300u);
        EXPECT_EQ(count, 40u);
        EXPECT_EQ(KX_IoLogFreeCount, 2u);
        RunUntilIdle();
        EXPECT_EQ(write->completions, 1u);
        EXPECT_EQ(write->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(InUse(), 0u) << "the entry is free once the write ended";
        EXPECT_EQ(KX_IoLogFreeCount, 3u);
        EXPECT_EQ(KX_IoLogStack[KX_IoLogStackTop], &entries[2]);
    }
    Finish();
}

TEST_F(WriteLog, ReadsAndPlainDisksTakeNoEntryAndAnEmptyLogLeavesTheWriteUnlogged)
{
    MakeArray({KX_LEVEL_LEGACY, 1, 1, 512, {}, 4096}, 4, 10);
    MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 5, 20);
    OpenLog(2);
    const uint32_t copies = fx.copyCalls; // the cache's set-up wrote its header
    Issue(NewRequest(4, KX_IOC_FLAG_WRITE, 8, 8, 4096));
    Issue(NewRequest(5, KX_IOC_FLAG_READ, 8, 8, 4096));
    RunUntilIdle();
    // (With the write-back cache in, the write's data is copied into cache lines: the count of
    // free log entries is what tells that nothing was logged.)
    EXPECT_EQ(KX_IoLogFreeCount, 2u) << "a LEGACY write and a mirror read log nothing";
    EXPECT_EQ(fx.copyCalls, copies);
    // Every entry above the restored ones taken: the write goes on without one.
    KX_IoLogFreeCount = 0;
    HostRequest* write = NewRequest(5, KX_IOC_FLAG_WRITE, 64, 16, 4096);
    write->data->FillPattern(3);
    Issue(write);
    RunUntilIdle();
    EXPECT_EQ(write->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(InUse(), 0u);
    EXPECT_EQ(KX_IoLogFreeCount, 0u);
    EXPECT_EQ(KX_IoLogStackTop, 1u) << "nothing was popped below the free part";
    EXPECT_EQ(KX_GenericStats.UnloggedWrites, 1u);
    Finish();
}

TEST(AlignmentGuard, AMisalignedRequestAloneTakesTheCachedPath)
{
    KX_OS_SERVICES services{};
    services.IoPathMode = 1;
    KX_OS_SERVICES* saved = KX_OsServices;
    KX_OsServices = &services;
    KX_SG_CHUNK chunk{};
    chunk.EntryCount = 2;
    chunk.Entry[0] = {0x10000, 4096};
    chunk.Entry[1] = {0x20004, 4096};
    struct Case {
        const char* what;
        uint32_t index, offset, policy, expected;
    };
    constexpr uint32_t bypass = KX_CACHE_POLICY_BYPASS;
    constexpr uint32_t cached = KX_CACHE_POLICY_CACHED;
    const Case cases[] = {
        {"aligned entry and offset", 0, 512, bypass, bypass},
        {"an offset of 4 into an aligned entry", 0, 4, bypass, cached},
        {"a misaligned entry", 1, 0, bypass, cached},
        {"a misaligned entry, an offset that evens it", 1, 4, bypass, bypass},
        {"write-back bits are kept", 0, 2, bypass | KX_CACHE_POLICY_WRITE_BACK,
         cached | KX_CACHE_POLICY_WRITE_BACK},
        {"a cursor past the entries is left to the walk's own checks", 5, 3, bypass, bypass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KX_IOC ioc{};
        ioc.pCurrentChunk = &chunk;
        ioc.ChunkIndex = c.index;
        ioc.ChunkOffset = c.offset;
        EXPECT_EQ(KX_GuardDataAlignment(&ioc, c.policy), c.expected);
        EXPECT_EQ(services.IoPathMode, 1u) << "the core's mode is not the request's to change";
    }
    KX_OsServices = saved;
}

} // namespace
