// The event log: opening and rebuilding, committing, the sequence wrap, reading by
// sequence, the two access modes, the fallback ring and the alarms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kx_event_log.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "startup_fixture.h"

using startup_test::Area;

namespace {

// Exercises the event log against a block of test memory, checking both what its calls return and
// the bytes they leave behind. Tests open the log with Open, add records with Post and then
// inspect them through Header and Slot, or through ReadFrom, which goes by sequence number. Damage
// and wrap cases edit the header in memory with PutHeader and open the log again, since opening is
// what examines a kept header. Sequence numbers start at 3 because 0, 1 and 2 are read commands.
constexpr uint32_t kTwoMiB = 2 * 1024 * 1024;

struct EventLogTest : ::testing::Test {
    kxtest::CoreFixture Fx;
    Area Region{kTwoMiB};

    void SetUp() override
    {
        // Alarm notifications depend on this global, and the Alarms test switches it off, so it is
        // set again before each test.
        KX_AlarmNotifyEnabled = 1;
    }

    // Calling this again on the same region acts as a restart: a header that passes the checks is
    // kept, otherwise the log is rebuilt. With direct set to 0 the log runs in shadow mode.
    void Open(uint32_t direct = 1, uint32_t size = kTwoMiB)
    {
        KX_InitEventLog(KX_MEMORY_ID_GLOBAL, Region.Address(), KX_MEMORY_ID_DATA, direct, size);
    }
    KX_EVENT_LOG_AREA_HEADER Header()
    {
        KX_EVENT_LOG_AREA_HEADER h;
        std::memcpy(&h, Region.Bytes(), sizeof(h));
        return h;
    }
    // Changes the region alone, so a test follows it with Open to make the log take up the edited
    // values.
    void PutHeader(const KX_EVENT_LOG_AREA_HEADER& h)
    {
        std::memcpy(Region.Bytes(), &h, sizeof(h));
    }
    KX_EVENT_RECORD Slot(uint32_t slot)
    {
        KX_EVENT_RECORD r;
        // Records follow the 44-byte header and take 40 bytes each, so slot 2 starts at byte 124.
        // Slots are positions in the ring, not sequence numbers.
        std::memcpy(&r, Region.Bytes() + 44 + 40 * uint64_t(slot), sizeof(r));
        return r;
    }
    void Post(uint16_t code, uint32_t argument = 0)
    {
        // Passing the current alarm state as the level keeps the post from changing that state.
        // The argument goes in the first of eight places and argument + 1 in the last, so a test
        // can see that both ends arrive.
        KX_PostEvent(Fx.services.AlarmState, code, argument, 0, 0, 0, 0, 0, 0, argument + 1);
    }

    struct Read {
        std::vector<KX_EVENT_RECORD> Records;
        uint32_t Next = 0;
        uint64_t LogId = 0;
        uint16_t MemoryId = 0;
    };
    // Start values 0, 1 and 2 are commands: report the next sequence, read from the oldest, and
    // read from the stored read position. From 3 upward the value is a sequence number. Next is
    // what to pass to continue, and one call may stop early at the end of the ring.
    Read ReadFrom(uint32_t start, uint32_t bufferBytes = 1 << 20, uint32_t single = 0)
    {
        Read r;
        uint64_t address = 0;
        uint32_t bytes = 0;
        EXPECT_EQ(KX_ReadEvents(start, bufferBytes, single, &address, &bytes, &r.MemoryId, &r.Next,
                                &r.LogId),
                  1u);
        // The call returns a byte count, and records are 40 bytes, so 120 bytes become 3 records.
        // They are copied out so that later posts cannot change what the test compares.
        r.Records.resize(bytes / 40);
        if (bytes != 0) {
            std::memcpy(r.Records.data(), reinterpret_cast<void*>(address), bytes);
        }
        return r;
    }
};

TEST(EventLogSize, SlotCounts)
{
    const struct {
        uint32_t RegionSize;
        uint32_t Slots;
    } cases[] = {
        {2 * 1024 * 1024, 52297}, {8192, 73}, {512 + 4752 + 39, 0}, {512 + 4752 + 40, 1}, {100, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KX_EventLogSlotCount(c.RegionSize), c.Slots) << c.RegionSize;
    }
}

TEST_F(EventLogTest, FreshRegionIsCreatedAndNumbersFromThree)
{
    // The log id is two draws of the generator, the first the high half.
    const uint32_t seed = KX_RandomSeedWord;
    const uint64_t high = KX_Random();
    const uint64_t low = KX_Random();
    // Putting the seed back makes Open draw the same two numbers, so the expected id can be worked
    // out beforehand.
    KX_RandomSeedWord = seed;
    Open();
    const KX_EVENT_LOG_AREA_HEADER h = Header();
    EXPECT_EQ(h.LogId, (high << 32) | low);
    EXPECT_EQ(h.Magic, KX_EVENT_LOG_HEADER);
    EXPECT_EQ(h.Version, 0x02001290u);
    EXPECT_EQ(h.DataSize, kTwoMiB - 512);
    EXPECT_EQ(h.SlotCount, 52297u);
    EXPECT_EQ(h.WrapCount, 0u);
    EXPECT_EQ(h.BaseSlot, 0u);
    EXPECT_EQ(h.NextSequence, 4u); // 1001 took sequence 3
    EXPECT_NE(h.LogId, 0u);
    EXPECT_EQ(Slot(0).Code, KX_EVENT_LOG_CREATED);
    EXPECT_EQ(Slot(0).Sequence, 3u);

    Post(4242, 7);
    const KX_EVENT_RECORD r = Slot(1);
    EXPECT_EQ(r.Code, 4242);
    EXPECT_EQ(r.Sequence, 4u);
    EXPECT_EQ(r.Zero, 0);
    EXPECT_EQ(r.Argument[0], 7u);
    EXPECT_EQ(r.Argument[7], 8u);
    // The platform hook saw the event, and an event at the current level raises bit 0x4.
    ASSERT_EQ(Fx.events.size(), 1u);
    EXPECT_EQ(Fx.events[0].code, 4242);
    EXPECT_EQ(Fx.events[0].arguments[7], 8u);
    EXPECT_EQ(Fx.notifications, std::vector<uint32_t>{KX_ALARM_BIT_EVENT});
}

TEST_F(EventLogTest, PostingWithoutHookStillRecords)
{
    Fx.services.PostEvent = nullptr;
    Open();
    Post(77);
    EXPECT_EQ(Slot(1).Code, 77);
}

TEST_F(EventLogTest, KeptLogContinuesItsSequenceAndId)
{
    Open();
    Post(10);
    Post(11);
    const uint64_t id = Header().LogId;
    // The first opening and the two posts used sequences 3 to 5, so the opening record takes
    // sequence 6 in slot 3.
    Open(); // a restart on the same memory
    EXPECT_EQ(Header().LogId, id);
    EXPECT_EQ(Slot(3).Code, KX_EVENT_LOG_OPENED);
    EXPECT_EQ(Slot(3).Sequence, 6u);
    EXPECT_EQ(Slot(1).Code, 10);
}

TEST_F(EventLogTest, MismatchedHeaderIsRebuiltAndTheReasonPosted)
{
    const struct {
        const char* Name;
        void (*Damage)(KX_EVENT_LOG_AREA_HEADER&);
        uint16_t Reason; // 0: no reason event
    } cases[] = {
        {"magic", [](KX_EVENT_LOG_AREA_HEADER& h) { h.Magic ^= 1; }, 0},
        {"version", [](KX_EVENT_LOG_AREA_HEADER& h) { h.Version = 0x02001291; },
         KX_EVENT_LOG_BAD_VERSION},
        {"data size", [](KX_EVENT_LOG_AREA_HEADER& h) { h.DataSize -= 40; },
         KX_EVENT_LOG_BAD_DATA_SIZE},
        {"slot count", [](KX_EVENT_LOG_AREA_HEADER& h) { h.SlotCount++; },
         KX_EVENT_LOG_BAD_SLOT_COUNT},
        {"base slot", [](KX_EVENT_LOG_AREA_HEADER& h) { h.BaseSlot = h.SlotCount + 1; },
         KX_EVENT_LOG_BAD_BASE_SLOT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Wiping the start of the region removes the header left by the previous case, so the next
        // Open creates a new log with known contents.
        std::memset(Region.Bytes(), 0, 4096);
        Open();
        Post(10);
        Post(11);
        KX_EVENT_LOG_AREA_HEADER h = Header();
        c.Damage(h);
        PutHeader(h);
        Open();
        const KX_EVENT_LOG_AREA_HEADER rebuilt = Header();
        EXPECT_EQ(rebuilt.BaseSlot, 0u);
        EXPECT_EQ(rebuilt.SlotCount, 52297u);
        EXPECT_EQ(Slot(0).Code, KX_EVENT_LOG_CREATED);
        if (c.Reason != 0) {
            EXPECT_EQ(Slot(1).Code, c.Reason);
            // The rebuild numbers from 3 again: the creation record takes 3 and the reason takes
            // 4, leaving 5 as next. A wrong magic has no reason event, so next is 4 and slot 1
            // still shows the earlier code 10.
            EXPECT_EQ(rebuilt.NextSequence, 5u);
        } else {
            EXPECT_EQ(rebuilt.NextSequence, 4u);
            EXPECT_EQ(Slot(1).Code, 10); // records are not cleared
        }
    }
}

TEST_F(EventLogTest, BaseSlotEqualToSlotCountIsAccepted)
{
    Open();
    KX_EVENT_LOG_AREA_HEADER h = Header();
    h.BaseSlot = h.SlotCount;
    // With next sequence 3 the slot is (N + 3 - 3) mod N = 0. Finding the opened code there, not
    // the created one, shows that the header was kept.
    h.NextSequence = 3;
    PutHeader(h);
    Open();
    EXPECT_EQ(Slot(0).Code, KX_EVENT_LOG_OPENED); // slot (N + 3 - 3) mod N
}

TEST_F(EventLogTest, SequenceWrapsToThreeAndMovesTheBase)
{
    Open();
    KX_EVENT_LOG_AREA_HEADER h = Header();
    // Two numbers remain before the 32-bit counter runs out. The opening record and code 20 use
    // them, and code 21 is the first record after the wrap.
    h.NextSequence = 0xFFFFFFFE;
    h.BaseSlot = 10;
    PutHeader(h);
    Open();   // 1002 takes 0xFFFFFFFE
    Post(20); // 0xFFFFFFFF, then the counter wraps
    Post(21);
    h = Header();
    EXPECT_EQ(h.WrapCount, 1u);
    EXPECT_EQ(h.NextSequence, 4u);
    const uint32_t n = h.SlotCount;
    // The 64-bit constant keeps the sum from overflowing 32 bits. With 52297 slots, 4294967302 mod
    // 52297 is 23880, so the last record before the wrap is in slot 23880 and the base moves to
    // 23881. Sequence 3 then lands right behind it and the ring stays continuous.
    const uint32_t last = (10 + 0xFFFFFFFFull - 3) % n;
    EXPECT_EQ(h.BaseSlot, (last + 1) % n);
    EXPECT_EQ(Slot(last).Sequence, 0xFFFFFFFFu);
    EXPECT_EQ(Slot(last).Code, 20);
    EXPECT_EQ(Slot(h.BaseSlot).Sequence, 3u);
    EXPECT_EQ(Slot(h.BaseSlot).Code, 21);

    // A reader that was at the last sequence before the wrap reads on across it.
    Read r = ReadFrom(0xFFFFFFFF);
    ASSERT_FALSE(r.Records.empty());
    EXPECT_EQ(r.Records[0].Code, 20);
    std::vector<uint16_t> codes;
    uint32_t next = 0xFFFFFFFF;
    // One read may end at the wrap, so the codes are gathered over several. The limit of 3 ends
    // the loop even if a read does not advance.
    for (int i = 0; i < 3 && next != h.NextSequence; i++) {
        r = ReadFrom(next);
        for (const KX_EVENT_RECORD& rec : r.Records) {
            codes.push_back(rec.Code);
        }
        next = r.Next;
    }
    EXPECT_EQ(codes, (std::vector<uint16_t>{20, 21}));
    EXPECT_EQ(next, 4u);
}

TEST_F(EventLogTest, ReadCommands)
{
    Open();
    Post(30);
    Post(31);
    Read r = ReadFrom(0);
    EXPECT_TRUE(r.Records.empty());
    EXPECT_EQ(r.Next, 6u);
    EXPECT_EQ(r.LogId, Header().LogId);

    r = ReadFrom(1);
    ASSERT_EQ(r.Records.size(), 3u);
    EXPECT_EQ(r.Records[0].Sequence, 3u);
    EXPECT_EQ(r.Records[2].Code, 31);
    EXPECT_EQ(r.Next, 6u);
    EXPECT_EQ(r.MemoryId, KX_MEMORY_ID_DATA);
    // Reading sequences 3 to 5 moves the stored position to 6, which is where read command 2
    // starts.
    EXPECT_EQ(Header().ReadPosition, 6u);

    // From the read position: nothing new yet; then the next event.
    r = ReadFrom(2);
    EXPECT_TRUE(r.Records.empty());
    Post(32);
    r = ReadFrom(2);
    ASSERT_EQ(r.Records.size(), 1u);
    EXPECT_EQ(r.Records[0].Code, 32);

    // Past the newest: nothing, and the start comes back.
    r = ReadFrom(100);
    EXPECT_TRUE(r.Records.empty());
    EXPECT_EQ(r.Next, 100u);

    // The buffer and the single flag cap the count; the read position only rises.
    r = ReadFrom(3, 80);
    EXPECT_EQ(r.Records.size(), 2u);
    EXPECT_EQ(r.Next, 5u);
    r = ReadFrom(3, 1 << 20, 1);
    EXPECT_EQ(r.Records.size(), 1u);
    // Reading code 32 had raised the position to 7; the two reads from sequence 3 ended lower and
    // must not pull it back.
    EXPECT_EQ(Header().ReadPosition, 7u);
}

TEST_F(EventLogTest, FullRingAndLostEvents)
{
    Area small(8192);
    KX_InitEventLog(KX_MEMORY_ID_GLOBAL, small.Address(), KX_MEMORY_ID_DATA, 1, 8192);
    const uint32_t n = 73;
    // The creation record already fills one slot, so 72 posts bring the ring to exactly 73
    // records, sequences 3 to 75.
    for (uint32_t i = 1; i < n; i++) {
        Post(uint16_t(100 + i));
    }
    // Exactly N records: a read from the oldest runs from its slot to the ring's last slot.
    Read r = ReadFrom(1);
    ASSERT_EQ(r.Records.size(), n);
    EXPECT_EQ(r.Records[0].Sequence, 3u);
    EXPECT_EQ(r.Records[n - 1].Sequence, n + 2);

    // N + 10 records: sequence 3 is gone; the reader gets the 1008 record and the oldest kept.
    for (uint32_t i = 0; i < 10; i++) {
        Post(uint16_t(200 + i));
    }
    r = ReadFrom(3);
    ASSERT_EQ(r.Records.size(), 1u);
    EXPECT_EQ(r.Records[0].Code, KX_EVENT_LOG_EVENTS_LOST);
    // The lost-events record is made for the reader and is not in the ring: its sequence is 0 and
    // it comes from the global memory id instead of the data one. Next points at the oldest record
    // kept.
    EXPECT_EQ(r.Records[0].Sequence, 0u);
    EXPECT_EQ(r.MemoryId, KX_MEMORY_ID_GLOBAL);
    EXPECT_EQ(r.Next, 13u);

    // From the oldest: up to the ring's last slot, then on from slot 0.
    r = ReadFrom(13);
    // Slots 10 to 72 hold 63 records. A read does not run past the last slot, so the 10 newer
    // records need a second call starting at slot 0.
    ASSERT_EQ(r.Records.size(), n - 10);
    EXPECT_EQ(r.Records.back().Sequence, n + 2);
    EXPECT_EQ(r.Next, n + 3);
    r = ReadFrom(r.Next);
    ASSERT_EQ(r.Records.size(), 10u);
    EXPECT_EQ(r.Records[0].Code, 200);
    EXPECT_EQ(r.Next, n + 13);
    EXPECT_EQ(std::memcmp(r.Records.data(), small.Bytes() + 44, 40), 0);
}

TEST_F(EventLogTest, ShadowModeWritesRegionThroughTheCopyService)
{
    Area direct(kTwoMiB);
    KX_InitEventLog(KX_MEMORY_ID_GLOBAL, direct.Address(), KX_MEMORY_ID_CPU, 1, kTwoMiB);
    // The id is saved now because opening the second log replaces the state in KX_EventLog.
    const uint64_t id = KX_EventLog.LogId;
    for (uint16_t i = 0; i < 5; i++) {
        Post(uint16_t(500 + i), i);
    }
    ReadFrom(1);

    // The same sequence of operations in shadow mode leaves the same bytes behind.
    Open(0);
    std::memcpy(Region.Bytes() + 8, &id, 8); // log ids are random
    std::memcpy(direct.Bytes() + 8, &id, 8);
    const uint32_t copiesBefore = Fx.copyCalls;
    for (uint16_t i = 0; i < 5; i++) {
        Post(uint16_t(500 + i), i);
    }
    // Five posts make two copies each. The count starts after Open so that copies made while
    // opening are left out.
    EXPECT_EQ(Fx.copyCalls - copiesBefore, 10u); // a record and the control words each
    ReadFrom(1);
    // The range covers the header and six records, the opening one and five posts. Both logs were
    // read from the oldest first, since a read also changes the read position in the header.
    EXPECT_EQ(std::memcmp(Region.Bytes(), direct.Bytes(), 44 + 40 * 6), 0);
    EXPECT_EQ(Header().ReadPosition, 9u);
}

TEST_F(EventLogTest, FallbackRingReplaysTheLast128OldestFirst)
{
    // The ring is global, so entries logged before this test would otherwise shift the replay.
    KX_EventRingCount = 0;
    for (uint32_t i = 0; i < 130; i++) {
        KX_LogEventToRing(3000 + i, i, i + 1, i + 2);
    }
    Open();
    Fx.events.clear();
    KX_PostFallbackEvents();
    ASSERT_EQ(Fx.events.size(), 128u);
    // Of entries 0 to 129, the first two are overwritten, so replay starts with i = 2: code 3002
    // with arguments 2, 3 and 4. The fourth argument has no source in the ring and is 0.
    EXPECT_EQ(Fx.events.front().code, 3002);
    EXPECT_EQ(Fx.events.front().arguments[2], 4u);
    EXPECT_EQ(Fx.events.front().arguments[3], 0u);
    EXPECT_EQ(Fx.events.back().code, 3129);
    EXPECT_EQ(Slot(1).Code, 3002);
    EXPECT_EQ(KX_EventRingCount, 0u);

    // Fewer than 128: from entry 0.
    KX_LogEventToRing(1, 0, 0, 0);
    KX_LogEventToRing(2, 0, 0, 0);
    Fx.events.clear();
    KX_PostFallbackEvents();
    EXPECT_EQ(startup_test::EventCodes(Fx), (std::vector<uint16_t>{1, 2}));
}

TEST_F(EventLogTest, Alarms)
{
    const struct {
        uint32_t Kind, Level, StateBefore;
        std::vector<uint32_t> Bits;
        uint32_t StateAfter;
    } cases[] = {
        {1, 2, 1, {0x2}, 2},  {1, 2, 2, {}, 2},     {1, 3, 1, {0x1}, 3},  {1, 3, 3, {}, 3},
        {1, 4, 1, {}, 4},     {5, 3, 1, {0x11}, 3}, {5, 0, 2, {0x10}, 0}, {2, 7, 1, {0x4}, 1},
        {4, 0, 1, {0x14}, 1}, {3, 0, 1, {0x8}, 1},  {1, 6, 1, {0x8}, 1},  {9, 0, 1, {0x8}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.Kind << " level " << c.Level);
        Fx.services.AlarmState = c.StateBefore;
        Fx.notifications.clear();
        KX_SignalAlarm(c.Kind, c.Level);
        EXPECT_EQ(Fx.notifications, c.Bits);
        EXPECT_EQ(Fx.services.AlarmState, c.StateAfter);
    }
    // Nothing reaches the platform while notifications are off.
    KX_AlarmNotifyEnabled = 0;
    Fx.notifications.clear();
    KX_SignalAlarm(3, 0);
    EXPECT_TRUE(Fx.notifications.empty());
}

TEST_F(EventLogTest, PostAtAnotherLevelSetsIt)
{
    Open();
    Fx.services.AlarmState = 1;
    Fx.notifications.clear();
    // The first argument is the level. As 3 differs from the current 1, the post raises the
    // level's bit 0x1 in place of the plain event bit 0x4 and stores the new level.
    KX_PostEvent(3, 55, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(Fx.notifications, std::vector<uint32_t>{0x1});
    EXPECT_EQ(Fx.services.AlarmState, 3u);
}

} // namespace
