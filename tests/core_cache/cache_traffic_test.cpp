// Write, read and flush traffic through the write-back cache against a flat reference copy:
// every read returns the newest acknowledged data while lines are clean, dirty, partly valid,
// ghosts or read ahead, with caches small enough to evict under pressure and large enough to
// hold everything; after the flush every member holds the data where the layout puts it.
// Flush failures and read-ahead streams are here too.

#include "cache_fixture.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;
using iotest::HostRequest;

struct TrafficCase {
    std::string name;
    ArrayShape shape;
    uint32_t buffers; // lines the cache holds
};

void PrintTo(const TrafficCase& c, std::ostream* os)
{
    *os << c.name;
}

class Traffic : public CacheTest, public ::testing::WithParamInterface<TrafficCase> {
  protected:
    Traffic() : CacheTest({.iocs = 300, .buffers = GetParam().buffers}) {}
};

bool Overlaps(const std::vector<std::pair<uint64_t, uint64_t>>& taken, uint64_t first,
              uint64_t count)
{
    for (const auto& range : taken) {
        if (first < range.first + range.second && range.first < first + count) {
            return true;
        }
    }
    return false;
}

TEST_P(Traffic, EveryReadReturnsTheNewestAcknowledgedData)
{
    const ArrayShape& shape = GetParam().shape;
    const uint32_t size = shape.sectorSize;
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    ReserveSplitChildren(100);
    const uint64_t capacity = device->Capacity;
    std::vector<uint8_t> reference(capacity * size, 0);
    std::mt19937 random(11 + shape.spans * 5 + shape.members * 17 + size + GetParam().buffers);
    // Reads stay inside a hot region part of the time, so that lines are hit in every state.
    const uint64_t hot = std::min<uint64_t>(capacity, size == 4096 ? 256 : 2048);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        Flushing(random() % 3 != 0);
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->delayMs = random() % 2 == 0 ? 0 : 1 + random() % 2;
        }
        std::vector<std::pair<uint64_t, uint64_t>> taken;
        std::vector<HostRequest*> batch;
        const uint32_t count = 1 + random() % 5;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t span = random() % 2 == 0 ? hot : capacity;
            uint64_t sectors = random() % 10 == 0 ? 1 + random() % 1200 : 1 + random() % 200;
            sectors = std::min<uint64_t>(sectors, span);
            const uint64_t lba = random() % (span - sectors + 1);
            if (Overlaps(taken, lba, sectors)) {
                continue;
            }
            taken.emplace_back(lba, sectors);
            if (random() % 2 == 0) {
                batch.push_back(
                    Write(lba, static_cast<uint32_t>(sectors), size, random, &reference));
            } else {
                batch.push_back(Read(lba, static_cast<uint32_t>(sectors), size));
            }
        }
        for (HostRequest* request : batch) {
            Issue(request);
        }
        RunUntilIdle();
        // With the flusher held back the cache may fill with dirty lines: the batch then
        // waits until the flusher runs again.
        bool waiting = false;
        for (HostRequest* request : batch) {
            waiting = waiting || request->completions == 0;
        }
        if (waiting) {
            Flushing(true);
            KX_FlushDirtyTags();
            RunUntilIdle();
        }
        for (HostRequest* request : batch) {
            ASSERT_EQ(request->completions, 1u);
            ASSERT_EQ(request->status, KX_STATUS_SUCCESS);
            if ((request->ioc->Flags & KX_IOC_FLAG_READ) != 0) {
                ASSERT_EQ(std::memcmp(request->data->data(), &reference[request->ioc->Lba * size],
                                      uint64_t(request->ioc->SectorCount) * size),
                          0)
                    << "read of " << request->ioc->SectorCount << " at " << request->ioc->Lba;
            }
        }
    }
    EXPECT_GT(KX_CacheStats.BufferedReadHits + KX_CacheStats.ReadAheadTagHits, 0u);
    FlushAll();
    ExpectMembersHold(shape, reference);
    Finish();
}

std::vector<TrafficCase> TrafficCases()
{
    std::vector<TrafficCase> cases;
    for (uint32_t size : {512u, 4096u}) {
        const uint64_t sectors = size == 512 ? 4096 : 1024;
        const bool k = size == 4096;
        for (uint32_t buffers : {12u, 256u}) {
            const bool tiny = buffers == 12;
            auto name = [&](const char* base) {
                return std::string(base) + (k ? "_4K" : "") + (tiny ? "_Tiny" : "_Large");
            };
            cases.push_back({name("Raid0x3"), {KX_LEVEL_MIRROR, 3, 1, size, {}, sectors}, buffers});
            cases.push_back({name("Raid1"), {KX_LEVEL_MIRROR, 1, 2, size, {}, sectors}, buffers});
            cases.push_back(
                {name("Raid10_2x2"), {KX_LEVEL_MIRROR, 2, 2, size, {}, sectors}, buffers});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Levels, Traffic, ::testing::ValuesIn(TrafficCases()),
                         [](const ::testing::TestParamInfo<TrafficCase>& info) {
                             return info.param.name;
                         });

// ---------------------------------------------------------------------------------------
// Flush failures

class FlushFailure : public CacheTest {};

// A mirror whose copy fails the flush write gets the line onto the other copy, and the
// failing member is reported; nothing is lost.
TEST_F(FlushFailure, AMirrorCopyThatFailsTheFlushLeavesTheLineOnTheOther)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    std::mt19937 random(3);
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    ASSERT_EQ(RunOne(Write(0, 64, 512, random, &reference)), KX_STATUS_SUCCESS);
    Member(0, 1).InjectError(256, 64, KX_STATUS_IO_ERROR);
    FlushAll();
    EXPECT_FALSE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    EXPECT_NE(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u) << "the failing copy is reported";
    EXPECT_EQ(std::memcmp(Member(0, 0).Sector(256), reference.data(), 64 * 512), 0);
    HostRequest* read = Read(0, 64, 512);
    ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), reference.data(), 64 * 512), 0);
    Member(0, 1).errors.clear();
    KX_ErrorCommitPending[3] = 0;
    Finish();
}

// A line that no copy ever takes is reported lost, with its event; it is never silently
// dropped, and the flusher stops trying after a bounded number of attempts.
TEST_F(FlushFailure, ALineNoDiskTakesIsReportedLost)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    std::mt19937 random(4);
    ASSERT_EQ(RunOne(Write(0, 16, 512, random, nullptr)), KX_STATUS_SUCCESS);
    Member(0, 0).InjectError(0, Member(0, 0).sectors, KX_STATUS_IO_ERROR);
    Flushing(true);
    for (int pass = 0; pass < 10 && KX_DirtyLru.Entries != 0; ++pass) {
        KX_FlushDirtyTags();
        RunUntilIdle();
    }
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    EXPECT_TRUE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    Member(0, 0).errors.clear();
    KX_ErrorCommitPending[3] = 0;
    Finish();
}

// ---------------------------------------------------------------------------------------
// Read-ahead

class ReadAhead : public CacheTest {};

TEST_F(ReadAhead, ASequentialStreamIsReadAheadAndServedFromTheCache)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 1, 512, {}, 8192};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    for (uint32_t span = 0; span < 2; ++span) {
        Member(span, 0).FillPattern(256, 8192, static_cast<uint8_t>(span + 1));
    }
    std::vector<uint8_t> reference(device->Capacity * 512);
    for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
        const iotest::Place place = iotest::ModelPlaces(shape, lba)[0];
        std::memcpy(&reference[lba * 512], Member(place.span, 0).Sector(256 + place.memberSector),
                    512);
    }
    for (uint64_t lba = 0; lba < 128 * 5; lba += 128) {
        HostRequest* read = Read(lba, 128, 512);
        ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(read->data->data(), &reference[lba * 512], 128 * 512), 0);
    }
    EXPECT_EQ(KX_CacheStats.ReadAheadLines, 10u) << "the fifth read starts w + 8 = 10 lines";
    const size_t issues = fx.busIssues.size();
    HostRequest* next = Read(640, 128, 512);
    ASSERT_EQ(RunOne(next), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(next->data->data(), &reference[640 * 512], 128 * 512), 0);
    EXPECT_GT(KX_CacheStats.ReadAheadTagHits, 0u);
    // The line was read ahead: serving it read nothing from the members but further
    // read-ahead lines.
    uint32_t lineReads = 0;
    for (size_t i = issues; i < fx.busIssues.size(); ++i) {
        const kxtest::BusIssue& issue = fx.busIssues[i];
        if ((issue.flags & KX_IOC_FLAG_READ) != 0 && (issue.flags & KX_IOC_FLAG_READ_AHEAD) == 0) {
            lineReads += 1;
        }
    }
    EXPECT_EQ(lineReads, 0u);

    // A write over read-ahead data is what the next read returns.
    std::mt19937 random(9);
    ASSERT_EQ(RunOne(Write(800, 40, 512, random, &reference)), KX_STATUS_SUCCESS);
    HostRequest* after = Read(768, 128, 512);
    ASSERT_EQ(RunOne(after), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(after->data->data(), &reference[768 * 512], 128 * 512), 0);
    FlushAll();
    Finish();
}

TEST_F(ReadAhead, RandomReadsStartNone)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 1, 512, {}, 8192};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    std::mt19937 random(5);
    for (int i = 0; i < 40; ++i) {
        const uint64_t lba = random() % (device->Capacity - 128);
        ASSERT_EQ(RunOne(Read(lba, 1 + random() % 128, 512)), KX_STATUS_SUCCESS);
    }
    EXPECT_EQ(KX_CacheStats.ReadAheadLines, 0u);
    Finish();
}

} // namespace
