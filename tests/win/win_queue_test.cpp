// Frozen unit queues, as the port keeps them around the miniport: a SCSI request the miniport
// fails with autosense freezes its unit's queue, newer requests for that unit wait until the
// class driver releases (or flushes) it, and requests that bypass the frozen queue, the port's
// own among them, still go. The requests are sent to the port directly, as a class driver
// would, so each test releases what it froze.
#include "win_fixture.h"

namespace wintest {
namespace {

const std::vector<Unit> kUnits = {
    {1, 0x1111222233334444ull, 0x200000},
    {3, 0x9999AAAABBBBCCCCull, 0x100000, 7161, 0x200, 0, 0, 0, "ACME FASTDISK", "S1", "F1"},
};

class QueueTest : public WinTest {
  protected:
    void SetUp() override
    {
        WinTest::SetUp();
        StartCore(kUnits);
    }

    // Sends without waiting; the result lands in `*out` and `*done` is set.
    void Send(host::Address address, std::vector<uint8_t> cdb, uint8_t* data, uint32_t length,
              uint32_t flags, host::ScsiResult* out, bool* done,
              uint8_t function = SRB_FUNCTION_EXECUTE_SCSI)
    {
        host::Request r;
        r.function = function;
        r.address = address;
        r.cdb = std::move(cdb);
        r.data = data;
        r.length = length;
        r.flags = flags;
        r.done = [out, done](const host::ScsiResult& result) {
            *out = result;
            *done = true;
        };
        port_->Submit(adapter_, std::move(r));
    }

    // A READ past the end of the array: CHECK CONDITION with sense, which freezes the queue
    // unless `flags` ask otherwise.
    host::ScsiResult FailWithSense(host::Address address, uint32_t flags = SRB_FLAGS_DATA_IN)
    {
        buffer_.assign(1024, 0);
        host::ScsiResult out;
        bool done = false;
        Send(address, Cdb10(0x28, 0x1FFFFF, 2), buffer_.data(), 1024, flags, &out, &done);
        EXPECT_TRUE(platform_->RunUntil([&] { return done; }, 1'000'000'000ull));
        return out;
    }

    std::vector<uint8_t> buffer_;
};

TEST_F(QueueTest, AFailureWithSenseFreezesTheUnitUntilTheClassDriverReleasesIt)
{
    host::ScsiResult failed = FailWithSense(kArray1);
    EXPECT_EQ(SRB_STATUS(failed.srb_status), SRB_STATUS_ERROR);
    EXPECT_NE(failed.srb_status & SRB_STATUS_AUTOSENSE_VALID, 0);
    EXPECT_NE(failed.srb_status & SRB_STATUS_QUEUE_FROZEN, 0) << "the issuer is told";
    EXPECT_EQ(SenseOf(failed), std::make_pair(5, 0x21));
    EXPECT_TRUE(port_->Frozen(adapter_, kArray1));
    EXPECT_FALSE(port_->Frozen(adapter_, kLegacy));

    // A newer read of the frozen unit waits, however long the machine runs.
    std::vector<uint8_t> a(512, 0), b(512, 0), c(512, 0);
    host::ScsiResult waiting, other, bypass;
    bool waiting_done = false, other_done = false, bypass_done = false;
    Send(kArray1, Cdb10(0x28, 7, 1), a.data(), 512, SRB_FLAGS_DATA_IN, &waiting, &waiting_done);
    platform_->RunFor(2'000'000'000ull);
    EXPECT_FALSE(waiting_done);
    EXPECT_TRUE(doubles.requests.empty()) << "nothing of the frozen unit reached the core";

    // Another unit's queue is its own; a request that bypasses the frozen queue goes.
    Send(kLegacy, Cdb10(0x28, 3, 1), b.data(), 512, SRB_FLAGS_DATA_IN, &other, &other_done);
    Send(kArray1, Cdb10(0x28, 9, 1), c.data(), 512,
         SRB_FLAGS_DATA_IN | SRB_FLAGS_BYPASS_FROZEN_QUEUE, &bypass, &bypass_done);
    ASSERT_TRUE(platform_->RunUntil([&] { return other_done && bypass_done; }, 1'000'000'000ull));
    EXPECT_TRUE(other.ok());
    EXPECT_TRUE(bypass.ok());
    EXPECT_FALSE(waiting_done);
    ASSERT_EQ(doubles.requests.size(), 2u);
    EXPECT_EQ(doubles.requests[1].lba, 9u);

    // The release thaws the unit, and what waited runs.
    ReleaseQueue(kArray1);
    EXPECT_FALSE(port_->Frozen(adapter_, kArray1));
    ASSERT_TRUE(platform_->RunUntil([&] { return waiting_done; }, 1'000'000'000ull));
    EXPECT_TRUE(waiting.ok());
    EXPECT_EQ(waiting.srb_status & SRB_STATUS_QUEUE_FROZEN, 0);
    ASSERT_EQ(doubles.requests.size(), 3u);
    EXPECT_EQ(doubles.requests[2].lba, 7u);
    ExpectQuiet();
}

TEST_F(QueueTest, OnlyFailuresWithSenseThatMayFreezeDo)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t length, flags;
        bool frozen;
    } cases[] = {
        {"READ past the end", Cdb10(0x28, 0x1FFFFF, 2), 1024, SRB_FLAGS_DATA_IN, true},
        {"unknown op code", {0xC7, 0, 0, 0, 0, 0}, 0, SRB_FLAGS_NO_DATA_TRANSFER, true},
        {"asked not to freeze", Cdb10(0x28, 0x1FFFFF, 2), 1024,
         SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE, false},
        {"a success", Cdb10(0x28, 0, 1), 512, SRB_FLAGS_DATA_IN, false},
    };
    std::vector<uint8_t> b(1024, 0);
    for (const Case& c : cases) {
        host::ScsiResult r;
        bool done = false;
        Send(kArray1, c.cdb, b.data(), c.length, c.flags, &r, &done);
        ASSERT_TRUE(platform_->RunUntil([&] { return done; }, 1'000'000'000ull)) << c.what;
        EXPECT_EQ((r.srb_status & SRB_STATUS_QUEUE_FROZEN) != 0, c.frozen) << c.what;
        EXPECT_EQ(port_->Frozen(adapter_, kArray1), c.frozen) << c.what;
        if (c.frozen)
            ReleaseQueue(kArray1);
    }
    ExpectQuiet();
}

TEST_F(QueueTest, AFlushEndsWhatWaitsAndThawsTheUnit)
{
    FailWithSense(kArray1);
    ASSERT_TRUE(port_->Frozen(adapter_, kArray1));
    std::vector<uint8_t> a(512, 0), b(512, 0);
    host::ScsiResult first, second, flush;
    bool first_done = false, second_done = false, flush_done = false;
    Send(kArray1, Cdb10(0x28, 1, 1), a.data(), 512, SRB_FLAGS_DATA_IN, &first, &first_done);
    Send(kArray1, Cdb10(0x28, 2, 1), b.data(), 512, SRB_FLAGS_DATA_IN, &second, &second_done);
    platform_->RunFor(100'000'000);
    Send(kArray1, {}, nullptr, 0, SRB_FLAGS_BYPASS_FROZEN_QUEUE, &flush, &flush_done,
         SRB_FUNCTION_FLUSH_QUEUE);
    ASSERT_TRUE(platform_->RunUntil([&] { return first_done && second_done && flush_done; },
                                    1'000'000'000ull));
    EXPECT_EQ(first.srb_status, SRB_STATUS_REQUEST_FLUSHED);
    EXPECT_EQ(second.srb_status, SRB_STATUS_REQUEST_FLUSHED);
    EXPECT_EQ(flush.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(port_->Frozen(adapter_, kArray1));
    EXPECT_TRUE(doubles.requests.empty()) << "flushed requests never reached the core";
    EXPECT_TRUE(Scsi(kArray1, Cdb10(0x28, 4, 1), a.data(), 512).ok());
    ExpectQuiet();
}

TEST_F(QueueTest, ThePortsOwnEnumerationPassesAFrozenQueue)
{
    FailWithSense(kArray1);
    ASSERT_TRUE(port_->Frozen(adapter_, kArray1));
    uint64_t before = port_->enumerations();
    port_->Enumerate(adapter_);
    ASSERT_TRUE(
        platform_->RunUntil([&] { return port_->enumerations() > before; }, 10'000'000'000ull));
    const host::UnitInfo* unit = port_->FindUnit(adapter_->index, kArray1);
    ASSERT_NE(unit, nullptr) << "the frozen unit was probed all the same";
    EXPECT_EQ(unit->blocks, 0x200000u);
    EXPECT_TRUE(port_->Frozen(adapter_, kArray1)) << "and it stays frozen for its class driver";
    ReleaseQueue(kArray1);
    ExpectQuiet();
}

} // namespace
} // namespace wintest
