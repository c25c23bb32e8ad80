// The management channel through KX_CoreConfigIo: channel ids, stored reads, the decoder's
// checks in their order, the status ring, the in-place commands and the bounds on what a
// request carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kx_devmodel_neighbours.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_os_services.h"
#include "kx_status.h"
#include "mgmt_harness.h"

namespace kxtest {
namespace {

class Channel : public ::testing::Test {
  protected:
    CoreFixture fx{CoreFixtureOptions{.iocs = 8, .buffers = 8}};

    void SetUp() override
    {
        KX_ConfigGeneration = 7;
        fx.services.ConfigWritesEnabled = 1;
        KX_TraceState = KX_TRACE_STATE{};
    }
    void TearDown() override
    {
        KX_MgmtChannelRelease();
        fx.ExpectQuiet();
    }
    int32_t RingStatus(uint64_t generation)
    {
        EXPECT_EQ(Register(fx, 9000, KX_CMD_GET_COMMAND_STATUS, {{4, generation}}),
                  KX_STATUS_SUCCESS);
        MgmtResult r = MgmtRead(fx, 9000);
        EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
        return ReplyField<int32_t>(r, 0);
    }
};

TEST_F(Channel, ChannelIdsStepBySixteenAndWrapBelowTheLimit)
{
    MgmtResult first = MgmtRead(fx, 0);
    EXPECT_EQ(first.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(first.completions, 1u);
    EXPECT_EQ(ReplyField<uint32_t>(first, 0), 16u);
    // The rest of the unit is zero, not stale memory.
    for (uint32_t i = 4; i < 512; ++i) {
        ASSERT_EQ(first.data[i], 0) << i;
    }
    EXPECT_EQ(ReplyField<uint32_t>(MgmtRead(fx, 0), 0), 32u);
    KX_ConfigChannelTable.LastChannelId = 0x7FFFF0;
    EXPECT_EQ(ReplyField<uint32_t>(MgmtRead(fx, 0), 0), 16u);
}

TEST_F(Channel, AStoredReadRunsOnceAndTheReservedReadKeepsItsEntry)
{
    ASSERT_EQ(Register(fx, 48, KX_CMD_GET_TRACE_STATUS), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 48).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 48).status, KX_STATUS_NOT_FOUND);

    ASSERT_EQ(Register(fx, 64, KX_CMD_RESERVED_READ), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 64).status, KX_STATUS_NOT_FOUND);
    EXPECT_EQ(MgmtRead(fx, 64).status, KX_STATUS_NOT_FOUND);
    EXPECT_EQ(Register(fx, 64, KX_CMD_GET_TRACE_STATUS), KX_STATUS_KEY_EXISTS);
    // An id never registered: 24, and nothing goes to the ring.
    EXPECT_EQ(MgmtRead(fx, 4096).status, KX_STATUS_NOT_FOUND);
    EXPECT_EQ(RingStatus(0x1234), 0);
}

TEST_F(Channel, ADuplicateKeepsTheFirstAndTheTwentyFirstRegistrationIsRefused)
{
    ASSERT_EQ(Register(fx, 16, KX_CMD_GET_COMMAND_STATUS, {{4, 3}}), KX_STATUS_SUCCESS);
    EXPECT_EQ(Register(fx, 16, KX_CMD_GET_TRACE_STATUS), KX_STATUS_KEY_EXISTS);
    for (uint32_t i = 1; i < KX_CONFIG_CHANNEL_CAPACITY; ++i) {
        ASSERT_EQ(Register(fx, 16 + 16 * i, KX_CMD_GET_TRACE_STATUS), KX_STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(Register(fx, 16 * 100, KX_CMD_GET_TRACE_STATUS), KX_STATUS_NO_MEMORY);
    // The first registration is the one that runs: a 4-byte status reply, not 20 bytes.
    KX_ConfigStatusRing.Entries[3].Status = 61;
    MgmtResult r = MgmtRead(fx, 16);
    EXPECT_EQ(ReplyField<int32_t>(r, 0), 61);
    EXPECT_EQ(ReplyField<uint32_t>(r, 4), 0u);
    // Neither refusal reached the ring.
    EXPECT_EQ(KX_ConfigStatusRing.Entries[0x1234 & 31].Status, 0);
}

TEST_F(Channel, TheDecoderRefusesInItsOrderAndRecordsUnderThePacketsGeneration)
{
    struct Case {
        const char* name;
        int32_t command;
        uint64_t generation;
        uint32_t major, minor;
        uint32_t writesEnabled;
        uint32_t pending;
        uint32_t expected;
    };
    const uint64_t now = 7;
    const Case cases[] = {
        {"version 2.0", 5, now, 2, 0, 1, 0, KX_STATUS_WRONG_API_VERSION},
        {"version 3.1", 5, now, 3, 1, 1, 0, KX_STATUS_WRONG_API_VERSION},
        {"version before generation", 5, 3, 1, 1, 1, 0, KX_STATUS_WRONG_API_VERSION},
        {"stale generation", 5, 6, 2, 1, 1, 0, KX_STATUS_WRONG_GENERATION},
        {"writes disabled", 5, now, 2, 1, 0, 0, KX_STATUS_WRONG_GENERATION},
        {"wildcard still needs writes enabled", 5, KX_CONFIG_ANY_GENERATION, 2, 1, 0, 0,
         KX_STATUS_WRONG_GENERATION},
        {"wildcard", 5, KX_CONFIG_ANY_GENERATION, 2, 1, 1, 0, KX_STATUS_SUCCESS},
        {"wildcard in the high half is not the wildcard", 5,
         KX_CONFIG_ANY_GENERATION | (1ull << 32), 2, 1, 1, 0, KX_STATUS_WRONG_GENERATION},
        {"store host data skips the generation", 43, 99, 2, 1, 0, 0, KX_STATUS_SUCCESS},
        {"update pending", 5, now, 2, 1, 1, 1, KX_STATUS_UPDATE_PENDING},
        {"update pending holds command 43 too", 43, 99, 2, 1, 1, 1, KX_STATUS_UPDATE_PENDING},
        {"generation before update pending", 5, 2, 2, 1, 1, 1, KX_STATUS_WRONG_GENERATION},
        {"command 0", 0, now, 2, 1, 1, 0, KX_STATUS_BAD_OFFSET},
        {"command 11", 11, now, 2, 1, 1, 0, KX_STATUS_BAD_OFFSET},
        {"command 51", 51, now, 2, 1, 1, 0, KX_STATUS_BAD_OFFSET},
        {"command -1", -1, now, 2, 1, 1, 0, KX_STATUS_BAD_OFFSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.services.ConfigWritesEnabled = c.writesEnabled;
        KX_ConfigUpdatePending = c.pending;
        // A generation of its own per case, so that the ring entry is this case's.
        uint64_t generation = c.generation == now ? now : c.generation;
        Packet p(c.command, generation);
        std::memcpy(p.bytes.data() + 24, &c.major, 4);
        std::memcpy(p.bytes.data() + 28, &c.minor, 4);
        KX_ConfigStatusRing.Entries[generation & 31] = KX_CONFIG_STATUS_ENTRY{};
        MgmtResult r = MgmtWrite(fx, p);
        EXPECT_EQ(r.completions, 1u);
        EXPECT_EQ(r.status, c.expected);
        // Even a refused packet sets the last command generation.
        EXPECT_EQ(KX_LastCommandGeneration, generation);
        const KX_CONFIG_STATUS_ENTRY& entry = KX_ConfigStatusRing.Entries[generation & 31];
        if (c.expected == KX_STATUS_SUCCESS) {
            EXPECT_EQ(entry.Status, 0);
        } else {
            EXPECT_EQ(entry.Status, static_cast<int32_t>(c.expected));
            EXPECT_EQ(entry.Generation, generation);
        }
    }
    KX_ConfigUpdatePending = 0;
}

TEST_F(Channel, WritePartOfReadRunsWhileAnUpdateIsPendingWithAnyGeneration)
{
    KX_ConfigUpdatePending = 1;
    fx.services.ConfigWritesEnabled = 0;
    EXPECT_EQ(Register(fx, 16, KX_CMD_GET_TRACE_STATUS), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 16).status, KX_STATUS_SUCCESS);
    KX_ConfigUpdatePending = 0;
}

TEST_F(Channel, TheRingKeepsAFailureThatALaterSuccessDoesNotClear)
{
    EXPECT_EQ(MgmtWrite(fx, Packet(5, 6)).status, KX_STATUS_WRONG_GENERATION);
    EXPECT_EQ(MgmtWrite(fx, Packet(5, 7)).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(RingStatus(6), static_cast<int32_t>(KX_STATUS_WRONG_GENERATION));
    // Entry (g & 31) answers for every generation that shares it.
    EXPECT_EQ(RingStatus(6 + 32), static_cast<int32_t>(KX_STATUS_WRONG_GENERATION));
    EXPECT_EQ(RingStatus(8), 0);
}

TEST_F(Channel, ReadCodesOutsideTheTableEndWithTwentyAndTheEntryIsGone)
{
    for (uint32_t code :
         {0x0u, 0x0FFFu, 0x1005u, 0x1006u, 0x1011u, 0x1013u, 0x1017u, 0x101Eu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(Register(fx, 16, code), KX_STATUS_SUCCESS);
        KX_ConfigStatusRing.Entries[0x1234 & 31] = KX_CONFIG_STATUS_ENTRY{};
        EXPECT_EQ(MgmtRead(fx, 16).status, KX_STATUS_UNKNOWN_COMMAND);
        EXPECT_EQ(KX_ConfigStatusRing.Entries[0x1234 & 31].Status,
                  static_cast<int32_t>(KX_STATUS_UNKNOWN_COMMAND));
        EXPECT_EQ(MgmtRead(fx, 16).status, KX_STATUS_NOT_FOUND);
    }
    ASSERT_EQ(Register(fx, 32, KX_CMD_NOT_ALLOWED_101A), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 32).status, KX_STATUS_NOT_ALLOWED);
}

TEST_F(Channel, ARequestNeitherReadNorWriteEndsWithTwenty)
{
    MgmtResult r = MgmtRun(fx, 0, 0, 1, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(r.status, KX_STATUS_UNKNOWN_COMMAND);
    EXPECT_EQ(r.completions, 1u);
    EXPECT_EQ(KX_ConfigStatusRing.Entries[7].Status,
              static_cast<int32_t>(KX_STATUS_UNKNOWN_COMMAND));
}

TEST_F(Channel, TraceCommandsChangeOnlyTheWordsTheTraceStatusReports)
{
    auto status = [&]() {
        EXPECT_EQ(Register(fx, 16, KX_CMD_GET_TRACE_STATUS), KX_STATUS_SUCCESS);
        MgmtResult r = MgmtRead(fx, 16);
        EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
        KX_MGMT_TRACE_STATUS_REPLY reply;
        std::memcpy(&reply, r.data.data(), sizeof(reply));
        return reply;
    };
    KX_TraceState.RecordCount = 5;
    KX_TraceState.SecondCounter = 9;
    EXPECT_EQ(MgmtWrite(fx, Packet(KX_CMD_SET_TRACE_FLAG)).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtWrite(fx, Packet(KX_CMD_SNAPSHOT_TRACE)).status, KX_STATUS_SUCCESS);
    KX_MGMT_TRACE_STATUS_REPLY r = status();
    EXPECT_EQ(r.RecordCount, 5u);
    EXPECT_EQ(r.TraceCursor, 5u);
    EXPECT_EQ(r.TraceFlag, 1u);
    EXPECT_EQ(r.SecondCounter, 9u);
    EXPECT_EQ(r.One, 1u);
    EXPECT_EQ(MgmtWrite(fx, Packet(KX_CMD_CLEAR_TRACE_FLAG)).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(status().TraceFlag, 0u);
    // Reading the trace record moves the cursor; its text is "\n" with no record.
    ASSERT_EQ(Register(fx, 32, KX_CMD_GET_TRACE_RECORD), KX_STATUS_SUCCESS);
    MgmtResult record = MgmtRead(fx, 32);
    EXPECT_EQ(record.data[0], '\n');
    EXPECT_EQ(record.data[1], 0);
    EXPECT_EQ(status().TraceCursor, 6u);
    EXPECT_EQ(MgmtWrite(fx, Packet(KX_CMD_RESET_TRACE)).status, KX_STATUS_SUCCESS);
    r = status();
    EXPECT_EQ(r.RecordCount + r.TraceCursor + r.TraceFlag + r.SecondCounter, 0u);
}

TEST_F(Channel, HostDataIsReturnedOnceAsTheSecondCopy)
{
    Packet first(KX_CMD_STORE_HOST_DATA, 99);
    first.Put<uint32_t>(100, 0x11111111);
    Packet second(KX_CMD_STORE_HOST_DATA, 99);
    second.Put<uint32_t>(600, 0x22222222);
    EXPECT_EQ(MgmtWrite(fx, first).status, KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtWrite(fx, second).status, KX_STATUS_SUCCESS);
    ASSERT_EQ(Register(fx, 16, KX_CMD_FETCH_HOST_DATA), KX_STATUS_SUCCESS);
    MgmtResult r = MgmtRead(fx, 16, 4);
    EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(r.data.data(), second.bytes.data(), second.bytes.size()), 0);
    // Past the stored bytes the host buffer is untouched.
    EXPECT_EQ(r.data[second.bytes.size()], 0xEE);
    ASSERT_EQ(Register(fx, 32, KX_CMD_FETCH_HOST_DATA), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 32).status, KX_STATUS_ERROR);
    // A fetch into a buffer too small for the store gets 26, and the store stays for a read
    // that fits: nothing the host stored is lost to a short read.
    EXPECT_EQ(MgmtWrite(fx, second).status, KX_STATUS_SUCCESS);
    ASSERT_EQ(Register(fx, 48, KX_CMD_FETCH_HOST_DATA), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRead(fx, 48, 1).status, KX_STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Register(fx, 56, KX_CMD_FETCH_HOST_DATA), KX_STATUS_SUCCESS);
    MgmtResult fits = MgmtRead(fx, 56, 2);
    EXPECT_EQ(fits.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(fits.data.data(), second.bytes.data(), second.bytes.size()), 0);
    // Above 128 KiB the fetch is refused before anything moves.
    EXPECT_EQ(MgmtWrite(fx, second).status, KX_STATUS_SUCCESS);
    ASSERT_EQ(Register(fx, 64, KX_CMD_FETCH_HOST_DATA), KX_STATUS_SUCCESS);
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_READ, 64, 257, std::vector<uint8_t>(512, 0)).status,
              KX_STATUS_TRANSFER_TOO_LARGE);
    // A count whose byte size wraps 32 bits is refused as well, not taken for a small one.
    ASSERT_EQ(Register(fx, 80, KX_CMD_FETCH_HOST_DATA), KX_STATUS_SUCCESS);
    EXPECT_EQ(
        MgmtRun(fx, KX_IOC_FLAG_READ | KX_IOC_FLAG_4K, 80, 0x100000, std::vector<uint8_t>(512, 0))
            .status,
        KX_STATUS_TRANSFER_TOO_LARGE);
}

TEST_F(Channel, PostEventPassesTheCodeAndItsEightArguments)
{
    Packet p(KX_CMD_POST_EVENT);
    p.Put<uint16_t>(32, 1012);
    for (uint32_t i = 0; i < 8; ++i) {
        p.Put<uint32_t>(36 + 4 * i, 100 + i);
    }
    EXPECT_EQ(MgmtWrite(fx, p).status, KX_STATUS_SUCCESS);
    ASSERT_EQ(fx.events.size(), 1u);
    EXPECT_EQ(fx.events[0].code, 1012);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(fx.events[0].arguments[i], 100 + i);
    }
}

TEST_F(Channel, CommandFortyFiveIsNotAllowedAndStaysOutOfTheRing)
{
    EXPECT_EQ(MgmtWrite(fx, Packet(KX_CMD_NOT_ALLOWED_45)).status, KX_STATUS_NOT_ALLOWED);
    EXPECT_EQ(KX_ConfigStatusRing.Entries[7].Status, 0);
}

// What the request really carries bounds everything the decoder reads.
TEST_F(Channel, TheReceivedLengthBoundsThePacket)
{
    // More than 128 sectors: refused before anything is copied.
    Packet nop(KX_CMD_NOP_5);
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_WRITE, 0, 129, nop.bytes).status,
              KX_STATUS_TRANSFER_TOO_LARGE);
    // 4096-byte units: 16 sectors are 64 KiB, 17 are too many.
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_WRITE | KX_IOC_FLAG_4K, 0, 17, nop.bytes).status,
              KX_STATUS_TRANSFER_TOO_LARGE);
    // Exactly 128 sectors runs.
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_WRITE, 0, 128, nop.bytes).status, KX_STATUS_SUCCESS);
    // A one-sector write whose chain holds less than a whole header is not decoded; one that
    // ends on the header's last byte is.
    const struct {
        size_t bytes;
        uint32_t status;
    } headers[] = {
        {20, KX_STATUS_INVALID_PARAMETER},
        {sizeof(KX_CONFIG_WRITE_COMMAND) - 1, KX_STATUS_INVALID_PARAMETER},
        {sizeof(KX_CONFIG_WRITE_COMMAND), KX_STATUS_SUCCESS},
    };
    for (const auto& h : headers) {
        std::vector<uint8_t> header(nop.bytes.begin(), nop.bytes.begin() + h.bytes);
        EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_WRITE, 0, 1, header).status, h.status) << h.bytes;
    }
    // No sectors at all.
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_WRITE, 0, 0, nop.bytes).status, KX_STATUS_INVALID_PARAMETER);
    // A post event cut before its last argument reads nothing past the cut.
    Packet event(KX_CMD_POST_EVENT);
    event.Put<uint16_t>(32, 1012);
    std::vector<uint8_t> cut(event.bytes.begin(), event.bytes.begin() + 64);
    EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_WRITE, 0, 1, cut).status, KX_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(fx.events.empty());
}

// Every field the decoder reads is read through one bounded reader: at each edge of the bytes
// received a field that ends on the last byte is read, one that would need a byte more is not,
// and a copy takes what arrived and zeroes the rest. Each packet is exactly its received bytes,
// so a read past them is also an overflow the sanitizer sees.
TEST(MgmtPacketReaders, AFieldIsReadOnlyWhenItLiesWhollyInsideWhatWasReceived)
{
    struct Case {
        uint32_t length, offset, width;
        bool read;
    };
    const Case cases[] = {
        {8, 4, 4, true},
        {8, 5, 4, false},
        {8, 8, 4, false},
        {8, 0, 8, true},
        {7, 0, 8, false},
        {16, 8, 8, true},
        {16, 9, 8, false},
        {2, 0, 2, true},
        {2, 1, 2, false},
        {3, 1, 2, true},
        {0, 0, 2, false},
        {8, 9, 4, false},
        {8, 0xFFFFFFFEu, 4, false},
        {8, 0xFFFFFFFCu, 8, false},
        {4, 0, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << " bytes at " << c.offset << " of " << c.length);
        std::vector<uint8_t> bytes(c.length);
        for (uint32_t i = 0; i < c.length; ++i) {
            bytes[i] = uint8_t(0x10 + i);
        }
        const KX_MGMT_PACKET packet{bytes.data(), c.length};
        uint64_t value = 0;
        bool read = false;
        if (c.width == 2) {
            uint16_t v = 0;
            read = KX_MgmtRead16(&packet, c.offset, &v);
            value = v;
        } else if (c.width == 4) {
            uint32_t v = 0;
            read = KX_MgmtRead32(&packet, c.offset, &v);
            value = v;
        } else {
            read = KX_MgmtRead64(&packet, c.offset, &value);
        }
        EXPECT_EQ(read, c.read);
        if (c.read) {
            uint64_t want = 0;
            std::memcpy(&want, bytes.data() + c.offset, c.width);
            EXPECT_EQ(value, want);
        }
    }
    // Copies: what arrived, then zeroes; nothing from past the end.
    const struct {
        uint32_t length, offset, bytes, taken;
    } copies[] = {{8, 0, 8, 8}, {8, 4, 8, 4},           {8, 7, 2, 1}, {8, 8, 4, 0},
                  {8, 9, 4, 0}, {8, 0xFFFFFFF0u, 4, 0}, {0, 0, 4, 0}};
    for (const auto& c : copies) {
        SCOPED_TRACE(::testing::Message()
                     << c.bytes << " copied from " << c.offset << " of " << c.length);
        std::vector<uint8_t> bytes(c.length, 0xAB);
        const KX_MGMT_PACKET packet{bytes.data(), c.length};
        std::vector<uint8_t> out(c.bytes, 0xEE);
        EXPECT_EQ(KX_MgmtCopyPacket(&packet, c.offset, out.data(), c.bytes), c.taken);
        for (uint32_t i = 0; i < c.bytes; ++i) {
            EXPECT_EQ(out[i], i < c.taken ? 0xAB : 0x00) << i;
        }
    }
}

// A counted read command is stored only with every member it names, to the byte.
TEST(MgmtPacketReaders, ACountedReadCommandIsSizedOnlyWhenEveryMemberArrived)
{
    struct Case {
        uint32_t code, members, length, size;
    };
    const uint32_t m = KX_READ_COMMAND_MEMBER_SIZE;
    const uint32_t base = KX_READ_COMMAND_SIZE;
    const Case cases[] = {
        {KX_CMD_QUERY_CREATE_SIZE, 2, base + 2 * m, base + 2 * m},
        {KX_CMD_QUERY_CREATE_SIZE, 2, base + 2 * m - 1, 0},
        {KX_CMD_QUERY_CREATE_SIZE, 0, base, base},
        {KX_CMD_QUERY_TRANSFORM_SIZE, 1, base + m, base + m},
        {KX_CMD_QUERY_TRANSFORM_SIZE, 1, base + m - 1, 0},
        {KX_CMD_QUERY_TRANSFORM_SIZE, KX_CONFIG_PACKET_SIZE / m, base + KX_CONFIG_PACKET_SIZE,
         base + KX_CONFIG_PACKET_SIZE},
        {KX_CMD_QUERY_TRANSFORM_SIZE, KX_CONFIG_PACKET_SIZE / m + 1,
         base + KX_CONFIG_PACKET_SIZE + m, 0},
        // The count itself cut off: nothing to size it by.
        {KX_CMD_QUERY_TRANSFORM_SIZE, 1, KX_QUERY_TRANSFORM_COUNT_OFFSET + 3, 0},
        {KX_CMD_QUERY_CREATE_SIZE, 1, KX_QUERY_CREATE_COUNT_OFFSET + 4, 0},
        // A fixed-size command that arrived short is stored whole (zero past what came).
        {0x1000, 0, 4, base},
        {0x1000, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code << std::dec << ", " << c.members
                                          << " members in " << c.length << " bytes");
        std::vector<uint8_t> bytes(std::max<uint32_t>(c.length, 32), 0);
        std::memcpy(bytes.data(), &c.code, 4);
        const uint32_t at = c.code == KX_CMD_QUERY_TRANSFORM_SIZE ? KX_QUERY_TRANSFORM_COUNT_OFFSET
                                                                  : KX_QUERY_CREATE_COUNT_OFFSET;
        std::memcpy(bytes.data() + at, &c.members, 4);
        bytes.resize(c.length);
        bytes.shrink_to_fit();
        const KX_MGMT_PACKET packet{bytes.data(), c.length};
        EXPECT_EQ(KX_MgmtStoredReadSize(&packet), c.size);
    }
}

TEST_F(Channel, SizeQueriesAreStoredOnlyWithEveryMemberTheyName)
{
    struct Case {
        uint32_t code;
        uint32_t countOffset;
        uint32_t members;
        uint32_t sentBytes; // of the read command
        uint32_t expected;
    };
    const Case cases[] = {
        {KX_CMD_QUERY_CREATE_SIZE, 8, 2, 172 + 32, KX_STATUS_SUCCESS},
        {KX_CMD_QUERY_CREATE_SIZE, 8, 3, 172 + 32, KX_STATUS_INVALID_PARAMETER},
        {KX_CMD_QUERY_TRANSFORM_SIZE, 24, 4083, 172 + 16 * 4083, KX_STATUS_SUCCESS},
        {KX_CMD_QUERY_TRANSFORM_SIZE, 24, 4084, 65504, KX_STATUS_INVALID_PARAMETER},
        // 16 x n wraps to 0 in 32 bits: still refused.
        {KX_CMD_QUERY_TRANSFORM_SIZE, 24, 0x10000000, 65504, KX_STATUS_INVALID_PARAMETER},
        {KX_CMD_QUERY_CREATE_SIZE, 8, 0xFFFFFFFF, 65504, KX_STATUS_INVALID_PARAMETER},
    };
    uint32_t channel = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        Packet p(KX_CMD_WRITE_PART_OF_READ, 7, channel);
        p.bytes.assign(32 + c.sentBytes, 0);
        KX_CONFIG_WRITE_COMMAND header{1, channel, 7, 0, 0, 2, 1};
        std::memcpy(p.bytes.data(), &header, sizeof(header));
        std::memcpy(p.bytes.data() + 32, &c.code, 4);
        std::memcpy(p.bytes.data() + 32 + c.countOffset, &c.members, 4);
        EXPECT_EQ(MgmtRun(fx, KX_IOC_FLAG_WRITE, 0, p.Sectors(), p.bytes).status, c.expected);
        channel += 16;
    }
}

// A host chain may be longer than the transfer its request claims: a copy at an offset inside
// the transfer that runs past its end moves only what the transfer holds, and the chain
// behind the transfer is never written.
TEST_F(Channel, ACopyAtAnOffsetStopsAtTheEndOfTheTransfer)
{
    const struct {
        uint32_t offset, length, moved;
    } cases[] = {
        {0, 512, 512}, {256, 512, 256}, {511, 2, 1}, {512, 1, 0}, {0, 1024, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        HostData host(1024, 4096);
        std::memset(host.data(), 0xEE, host.size());
        KX_IOC* request = fx.GetIoc();
        host.AttachTo(request);
        request->Flags = KX_IOC_FLAG_READ;
        request->SectorCount = 1;
        const std::vector<uint8_t> reply(c.length, 0x5A);
        EXPECT_EQ(KX_MgmtCopyToHost(request, c.offset, reply.data(), c.length), c.moved);
        for (uint32_t at = 0; at < host.size(); ++at) {
            const bool written = at >= c.offset && at < c.offset + c.moved;
            ASSERT_EQ(host.data()[at], written ? 0x5A : 0xEE) << at;
        }
        KX_FreeIoc(request);
    }
}

TEST_F(Channel, AReplyNeverPassesTheHostsTransfer)
{
    // A channel-id read of zero sectors gets nothing and says the buffer is too small.
    MgmtResult r = MgmtRun(fx, KX_IOC_FLAG_READ, 0, 0, std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(r.status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.data[0], 0xEE);
    // A chain shorter than the sectors claimed: the chain bounds the copy.
    r = MgmtRun(fx, KX_IOC_FLAG_READ, 0, 1, std::vector<uint8_t>(100, 0xEE));
    EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(ReplyField<uint32_t>(r, 0), 32u);
}

TEST_F(Channel, LimitsComeFromThePlatformAsFlagsAndWords)
{
    fx.services.GetLimits = [](uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e,
                               uint32_t table[KX_OS_LIMITS_TABLE_ENTRIES]) {
        *a = 5;
        *b = 0;
        *c = 1;
        *d = 44;
        *e = 55;
        for (uint32_t i = 0; i < 20; ++i) {
            table[i] = 1000 + i;
        }
    };
    ASSERT_EQ(Register(fx, 16, KX_CMD_GET_LIMITS), KX_STATUS_SUCCESS);
    MgmtResult r = MgmtRead(fx, 16);
    EXPECT_EQ(r.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(ReplyField<uint32_t>(r, 0), 0xFFFFFFFFu);
    EXPECT_EQ(ReplyField<uint32_t>(r, 4), 0u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 8), 0xFFFFFFFFu);
    EXPECT_EQ(ReplyField<uint32_t>(r, 12), 44u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 16), 55u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 20), 1000u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 96), 1019u);
    EXPECT_EQ(ReplyField<uint32_t>(r, 100), 0u);
}

} // namespace
} // namespace kxtest
