// Replies the channel builds itself: the event header, statistics, injection tables and
// tunables, checked field by field against the state they report, in replies of the length the
// host asked for.
#include <gtest/gtest.h>

#include "kx_config_format.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_mgmt_machines.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_tunables.h"
#include "mgmt_harness.h"

namespace kxtest {
namespace {

// Fixture for replies the channel fills from global state. Each test puts known values into that
// state, registers a command, reads the reply and compares raw byte offsets with what the globals
// held.
class Replies : public ::testing::Test {
  protected:
    CoreFixture fx{CoreFixtureOptions{.iocs = 8, .buffers = 8}};

    void SetUp() override
    {
        // Not zero, so that a reply that leaves its generation field empty fails the comparisons
        // with 0x2A.
        KX_ConfigGeneration = 0x2A;
        KX_InitErrorInjection();
    }
    void TearDown() override
    {
        // The release comes before the quiet check, which would otherwise look at the fixture
        // while the channel was still held.
        KX_MgmtChannelRelease();
        fx.ExpectQuiet();
    }
    // A reply takes two steps: Register announces the command and its parameters, then MgmtRead
    // fetches the answer into the given number of 512-byte sectors. Both get the same 16, which
    // ties the read to its registration. A failed registration is only recorded and the read still
    // runs, so callers check the returned status before they use the data.
    MgmtResult Read(uint32_t code, uint32_t sectors,
                    std::vector<std::pair<uint32_t, uint64_t>> params = {})
    {
        EXPECT_EQ(Register(fx, 16, code, params), KX_STATUS_SUCCESS);
        return MgmtRead(fx, 16, sectors);
    }
};

TEST_F(Replies, TheEventHeaderNeedsItsSectorAndAnEmptyLogSendsOnlyIt)
{
    MgmtResult one = Read(KX_CMD_GET_EVENTS, 1, {{4, 1}});
    EXPECT_EQ(one.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(ReplyField<uint32_t>(one, offsetof(KX_MGMT_EVENTS_REPLY, RecordCount)), 0u);
    EXPECT_EQ(ReplyField<uint64_t>(one, offsetof(KX_MGMT_EVENTS_REPLY, RecordBytes)), 0u);
    // No sector at all: the room behind the header would be below zero; refused instead.
    EXPECT_EQ(Register(fx, 32, KX_CMD_GET_EVENTS, {{4, 1}}), KX_STATUS_SUCCESS);
    // The registration just above succeeds; the length is judged only when the read arrives.
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_READ, 32, 0, {}).status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Register(fx, 48, KX_CMD_GET_EVENTS, {{4, 1}}), KX_STATUS_SUCCESS);
    // Four sectors promise 2048 bytes but only 100 are supplied, so a check of the sector count
    // alone would let this read through.
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_READ, 48, 4, std::vector<uint8_t>(100, 0)).status,
              KX_STATUS_BUFFER_TOO_SMALL)
        << "the chain, not the count, holds less than the header";
}

TEST_F(Replies, StatisticsReportTheSnapshotsTheyName)
{
    MgmtResult r = Read(KX_CMD_GET_STATISTICS, 2);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    // The string is built up to the first zero byte, so this also needs the version to be
    // terminated inside the reply.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data())), "5.11.0-0003");
    EXPECT_EQ(ReplyField<uint64_t>(r, 64), 0x2Au);
    EXPECT_EQ(ReplyField<uint32_t>(r, 120), KX_DoSmart);
    EXPECT_EQ(ReplyField<uint32_t>(r, 124), KX_SmartPollInterval);
    // The command's own block is out of the pool while the reply is built.
    EXPECT_EQ(ReplyField<uint32_t>(r, 244), fx.iocCount() - 2);
    // Compared with the live count after the command has ended, so it holds only if that count is
    // the same now as when the reply was built.
    EXPECT_EQ(ReplyField<uint32_t>(r, 284), KX_FreeBufferCount);
    EXPECT_EQ(ReplyField<uint32_t>(r, 552), 1u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 556), 1024u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 644), 8192u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 656), 128u);
    // Two units of 512 and nothing stale past the 660 bytes.
    for (uint32_t i = 660; i < 1024; ++i) {
        // Stops at the first stale byte instead of reporting up to 364 of them.
        ASSERT_EQ(r.data[i], 0) << i;
    }
    // One sector is 512 bytes, less than the 660 the reply needs, and the command is refused
    // rather than cut short.
    EXPECT_EQ(Read(KX_CMD_GET_STATISTICS, 1).status, KX_STATUS_BUFFER_TOO_SMALL);
}

// The counters the components keep, each at the offset the reply's layout gives it; a reset
// (0x1008) sends them and then clears the counters, keeping the sector counts, the peaks and
// what is in flight.
TEST_F(Replies, StatisticsCarryTheComponentsCountersAndAResetClearsOnlyTheCounters)
{
    // One row drives the whole test: the pointer seeds the live counter and later restores it, the
    // offset finds it in the reply, and cleared says whether a reset must bring it to zero.
    struct Field {
        const char* name;
        uint32_t offset;
        uint32_t* counter;
        bool cleared;
    } fields[] = {
        {"bus I/Os in flight", 128, &KX_BusIoOutstanding, false},
        {"bus I/O peak", 132, &KX_BusIoOutstandingMax, false},
        {"bus I/Os", 136, &KX_BusIoCount, true},
        {"bus sectors read", 140, &KX_BusReadSectors, true},
        {"bus sectors written", 144, &KX_BusWriteSectors, true},
        {"host requests in flight", 148, &KX_GenericStats.HostRequestsInFlight, false},
        {"host request peak", 152, &KX_GenericStats.MostHostRequestsInFlight, false},
        {"host requests", 156, &KX_IoStats.Requests, true},
        {"host reads", 160, &KX_IoStats.Reads, true},
        {"host writes", 164, &KX_IoStats.Writes, true},
        {"data memory waits of reads", 200, &KX_DataMemoryReadWaits, true},
        {"other data memory waits", 204, &KX_DataMemoryOtherWaits, true},
        {"longest internal transfer", 452, &KX_SimpleIoLatencyMax, true},
        {"longest direct I/O", 456, &KX_DirectIoLatencyMax, true},
        {"longest internal child", 460, &KX_SimpleIoChildLatencyMax, true},
        {"direct I/Os in flight", 500, &KX_DirectIoOutstanding, false},
        {"internal I/Os in flight", 504, &KX_SimpleIoOutstanding, false},
        {"reserved blocks", 512, &KX_ReservedIocsInUse, false},
        {"active cache buffers", 516, &KX_ActiveBuffers, false},
    };
    KX_RawIoStats = KX_RAW_IO_STATISTICS{}; // the raw path's own figures are added in
    // Each row gets its own value, 11, 18, 25 and so on, so two counters swapped in the reply
    // cannot pass.
    uint32_t value = 11;
    for (const Field& f : fields) {
        *f.counter = value;
        value += 7;
    }
    // Both sector counts need more than 32 bits; a reply that cut this one short would show
    // 0x23456789.
    KX_BusSectors = 0x123456789ull;
    KX_IoStats.Sectors = 0x987654321ull;
    MgmtResult r = Read(KX_CMD_GET_AND_RESET_STATISTICS, 2);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(ReplyField<uint64_t>(r, 104), 0x987654321ull);
    EXPECT_EQ(ReplyField<uint64_t>(r, 112), 0x123456789ull);
    // Starts again at 11 so that the walk gives every row the value it was seeded with. The
    // resetting command must still report the figures from before the clearing.
    value = 11;
    for (const Field& f : fields) {
        EXPECT_EQ(ReplyField<uint32_t>(r, f.offset), value) << f.name;
        value += 7;
    }
    // Only a second, plain read shows what the reset did: bus I/Os go from 25 to 0, while bus I/Os
    // in flight stay at 11.
    r = Read(KX_CMD_GET_STATISTICS, 2);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(ReplyField<uint64_t>(r, 104), 0x987654321ull);
    EXPECT_EQ(ReplyField<uint64_t>(r, 112), 0x123456789ull);
    value = 11;
    for (const Field& f : fields) {
        EXPECT_EQ(ReplyField<uint32_t>(r, f.offset), f.cleared ? 0u : value) << f.name;
        value += 7;
    }
    // These are globals, so the invented in-flight counts are taken back before TearDown runs its
    // quiet check.
    for (const Field& f : fields) {
        *f.counter = 0;
    }
    KX_BusSectors = 0;
    KX_IoStats.Sectors = 0;
}

TEST_F(Replies, InjectionTablesCarryTheGenerationAndNoRoutineAddress)
{
    // A nonzero value in the live row gives the zero check at offset 88 something to catch; a
    // plain copy of the table would carry it out to the host.
    KX_InjectionPoints.Row[3].Stage = 0x123456789ull;
    KX_InjectionPoints.Row[3].ArmedCount = 5;
    struct Case {
        uint32_t code;
        KX_ERROR_INJECTION_TABLE* table;
    } cases[] = {{KX_CMD_GET_INJECTION_POINTS, &KX_InjectionPoints},
                 {KX_CMD_GET_BBR_INJECTION_POINTS, &KX_InjectionBbr},
                 {KX_CMD_GET_MEM_INJECTION_POINTS, &KX_InjectionMem}};
    for (const Case& c : cases) {
        MgmtResult r = Read(c.code, 10);
        ASSERT_EQ(r.status, KX_STATUS_SUCCESS) << c.code;
        EXPECT_EQ(ReplyField<uint64_t>(r, 0), 0x2Au);
        EXPECT_EQ(ReplyField<uint32_t>(r, 80), c.table->Count);
        for (uint32_t row = 0; row < KX_INJECTION_TABLE_ROWS; ++row) {
            EXPECT_EQ(ReplyField<uint64_t>(r, row * 96 + 88), 0u) << row;
            // All 64 bytes are compared, including those behind the end of the name.
            EXPECT_EQ(std::memcmp(r.data.data() + row * 96 + 8, c.table->Row[row].Name, 64), 0);
        }
    }
    MgmtResult points = Read(KX_CMD_GET_INJECTION_POINTS, 10);
    EXPECT_EQ(ReplyField<uint32_t>(points, 3 * 96 + 80), 5u);
    EXPECT_EQ(KX_InjectionPoints.Row[3].Stage, 0x123456789ull) << "the live table keeps it";
    // Takes the invented value out of the global table again.
    KX_InjectionPoints.Row[3].Stage = 0;
}

TEST_F(Replies, TunablesCarryTheirValuesAndNoVariableAddress)
{
    MgmtResult r = Read(KX_CMD_GET_TUNABLES, 9);
    ASSERT_EQ(r.status, KX_STATUS_SUCCESS);
    uint32_t named = 0;
    for (uint32_t i = 0; i < KX_TUNABLE_TABLE_ENTRIES; ++i) {
        // Entries are 44 bytes apart: 32 of name, 8 for the variable's address and 4 for its
        // value. Entry 2 thus starts at byte 88.
        const uint8_t* e = r.data.data() + i * 44;
        EXPECT_EQ(std::memcmp(e, KX_Tunables[i].Name, 32), 0) << i;
        uint64_t variable = 0;
        uint32_t value = 0;
        // Copied out rather than read through a cast pointer, because the stride breaks alignment:
        // in entry 1 this 8-byte field starts at byte 76.
        std::memcpy(&variable, e + 32, 8);
        std::memcpy(&value, e + 40, 4);
        EXPECT_EQ(variable, 0u) << i;
        // An entry without a variable must report zero.
        EXPECT_EQ(value, KX_Tunables[i].pVariable != nullptr ? *KX_Tunables[i].pVariable : 0u) << i;
        named += KX_Tunables[i].Name[0] != 0 ? 1 : 0;
    }
    // Guards against an empty table, for which every comparison in the loop would pass without
    // proving anything.
    EXPECT_GT(named, 10u);
}

} // namespace
} // namespace kxtest
