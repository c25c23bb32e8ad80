// Write, read and flush traffic through the write-back cache against a flat reference copy:
// every read returns the newest acknowledged data while lines are clean, dirty, partly valid,
// ghosts or read ahead, with caches small enough to evict under pressure and large enough to
// hold everything; after the flush every member holds the data where the layout puts it.
// Flush failures and read-ahead streams are here too.

#include <array>

#include "cache_fixture.h"
#include "kx_init_services.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_task_log.h"
#include "kx_task_services.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;
using iotest::HostRequest;
using iotest::Overlaps;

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

TEST_P(Traffic, EveryReadReturnsTheNewestAcknowledgedData)
{
    const ArrayShape& shape = GetParam().shape;
    const uint32_t size = shape.sectorSize;
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    ReserveSplitChildren(100);
    // The product's list copy, as the miniport installs it: its one-entry shortcut and its walk
    // both meet host buffers of every split against line buffers here.
    fx.services.MemMoveList = KX_OsMemMoveList;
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

// UNMAPs of a write-back mirror: a request of one descriptor, and the check that its copies
// agree and hold what the host may see.
class UnmapOverMirror : public CacheTest {
  protected:
    // Device 3: a cached mirror of two copies, and its reference, all zeros so far.
    KX_CORE_LOGICAL_DEVICE* CachedMirror(std::vector<uint8_t>* reference)
    {
        const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
        EnableCache(device);
        reference->assign(device->Capacity * 512, 0);
        return device;
    }
    // The cached mirror with sectors [100, 300) written from `seed` and flushed onto both
    // copies, the flusher stopped.
    KX_CORE_LOGICAL_DEVICE* WrittenMirror(uint32_t seed, std::vector<uint8_t>* reference)
    {
        KX_CORE_LOGICAL_DEVICE* device = CachedMirror(reference);
        std::mt19937 random(seed);
        EXPECT_EQ(RunOne(Write(100, 200, 512, random, reference)), KX_STATUS_SUCCESS);
        FlushAll();
        Flushing(false);
        return device;
    }
    // An UNMAP of `count` sectors from `first` of device 3; its list stays until FreeLists.
    HostRequest* Unmap(uint64_t first, uint32_t count)
    {
        HostRequest* request = NewRequest(3, KX_IOC_FLAG_UNMAP, 0, 0, 512);
        uint8_t list[24] = {0, 22, 0, 16};
        for (int i = 0; i < 8; ++i) {
            list[8 + i] = static_cast<uint8_t>(first >> (56 - 8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            list[16 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
        }
        lists_.push_back(KX_MALLOC(sizeof(list)));
        std::memcpy(lists_.back(), list, sizeof(list));
        std::memset(&request->ioc->Chunk, 0, sizeof(request->ioc->Chunk));
        request->ioc->Chunk.EntryCount = 1;
        request->ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(lists_.back());
        request->ioc->Chunk.Entry[0].Length = sizeof(list);
        request->ioc->pCurrentChunk = &request->ioc->Chunk;
        return request;
    }
    void FreeLists()
    {
        for (void* list : lists_) {
            KX_FREE(list);
        }
        lists_.clear();
    }
    // Logical [from, end) of the mirror: both copies alike and a read returning them; outside
    // the unmapped [unmapFrom, unmapEnd), the acknowledged data.
    void ExpectCopiesAlike(uint64_t from, uint64_t end, uint64_t unmapFrom, uint64_t unmapEnd,
                           const std::vector<uint8_t>& reference)
    {
        const uint64_t start = Element(0, 0)->DataStart;
        ASSERT_EQ(Element(0, 1)->DataStart, start);
        HostRequest* read = Read(from, static_cast<uint32_t>(end - from), 512);
        ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS);
        for (uint64_t lba = from; lba < end; ++lba) {
            const uint8_t* copy = Member(0, 0).Sector(start + lba);
            ASSERT_EQ(std::memcmp(copy, Member(0, 1).Sector(start + lba), 512), 0)
                << "logical " << lba << ": the copies differ";
            ASSERT_EQ(std::memcmp(read->data->data() + (lba - from) * 512, copy, 512), 0)
                << "logical " << lba;
            if (lba < unmapFrom || lba >= unmapEnd) {
                ASSERT_EQ(std::memcmp(copy, &reference[lba * 512], 512), 0) << "logical " << lba;
            }
        }
    }

    // The end of a read beside an UNMAP of [136, 273) from sector 100: both succeeded, the UNMAP
    // trimmed both copies, and with the copies healed and the cache flushed, [100, 300) reads
    // alike from both.
    void ExpectReadBesideUnmapEnded(HostRequest* read, HostRequest* unmap, uint32_t trims,
                                    const std::vector<uint8_t>& reference)
    {
        ASSERT_EQ(read->completions, 1u);
        EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
        ASSERT_EQ(unmap->completions, 1u);
        EXPECT_EQ(unmap->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(trims, 2u);
        Member(0, 0).errors.clear();
        Member(0, 1).errors.clear();
        Flushing(true);
        FreeLists();
        ASSERT_NO_FATAL_FAILURE(ExpectCopiesAlike(100, 300, 136, 273, reference));
    }

  private:
    std::vector<void*> lists_;
};

class FlushFailure : public UnmapOverMirror {};

// A mirror whose copy fails the flush write gets the line onto the other copy, and the
// failing member is reported; nothing is lost.
TEST_F(FlushFailure, AMirrorCopyThatFailsTheFlushLeavesTheLineOnTheOther)
{
    std::vector<uint8_t> reference;
    CachedMirror(&reference);
    std::mt19937 random(3);
    ASSERT_EQ(RunOne(Write(0, 64, 512, random, &reference)), KX_STATUS_SUCCESS);
    Member(0, 1).InjectError(256, 64, KX_STATUS_IO_ERROR);
    // The line is clean only once the failure is committed; the update holds its writes.
    fx.services.ConfigWritesEnabled = 0;
    ReserveCommitBlock();
    FlushAll();
    EXPECT_FALSE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    EXPECT_NE(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u) << "the failing copy is reported";
    EXPECT_NE(Element(0, 1)->Flags & KX_ELEMENT_UPDATED, 0u) << "and committed";
    EXPECT_EQ(std::memcmp(Member(0, 0).Sector(256), reference.data(), 64 * 512), 0);
    HostRequest* read = Read(0, 64, 512);
    ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), reference.data(), 64 * 512), 0);
    Member(0, 1).errors.clear();
    KX_ErrorCommitPending[3] = 0;
    ASSERT_EQ(KX_ErrorCommitIoc, commitBlock) << "the commit block came back";
    KX_FreeIoc(commitBlock);
    KX_ErrorCommitIoc = nullptr;
    Finish();
}

// An UNMAP of a write-back mirror goes past the cache to each copy in turn. A dirty line over
// its range that the flusher writes while the first copy's TRIM is in flight reaches that copy
// after its TRIM and the second copy before its own: the copies would differ from there on.
// The write of 100-299 is acknowledged (in the cache) before the UNMAP of 136-272 comes.
TEST_F(FlushFailure, AnUnmapBesideADirtyLineLeavesTheMirrorCopiesAlike)
{
    std::vector<uint8_t> reference;
    CachedMirror(&reference);
    std::mt19937 random(7);
    ASSERT_EQ(RunOne(Write(100, 200, 512, random, &reference)), KX_STATUS_SUCCESS);
    ASSERT_NE(KX_DirtyLru.Entries, 0u) << "the write waits in the cache";
    Member(0, 0).delayMs = 1;
    Member(0, 1).delayMs = 1;
    HostRequest* unmap = Unmap(136, 137);
    Issue(unmap);
    fx.Drain();
    // The flusher goes while the UNMAP is under way, as the running driver's does any time.
    Flushing(true);
    KX_FlushDirtyTags();
    RunUntilIdle();
    FlushAll();
    ASSERT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->status, KX_STATUS_SUCCESS);
    FreeLists();
    ASSERT_NO_FATAL_FAILURE(ExpectCopiesAlike(100, 300, 136, 273, reference));
    Finish();
}

// What reaches the members over an UNMAP's range while its copies are trimmed one after the
// other: a host write sent beside it (the host may send overlapping commands together; either
// order is right, copies that disagree are not), or the retry of a line whose flush failed,
// which the UNMAP's own flush of its lines leaves to the flusher. Written between the two
// TRIMs, either would reach copy 0 after its TRIM and copy 1 before its own. A retry already
// under way when the UNMAP comes must end before the first TRIM goes: the fake disks complete
// in issue order, but a drive need not, so the bus is watched for a TRIM and a write over the
// range in flight together.
struct UnmapRaceCase {
    std::string name;
    bool failedLine;    // a line over the range failed its flush before the UNMAP came
    bool retryUnderWay; // its retry is in flight when the UNMAP comes
    bool writeBeside;   // a write into the range's last line comes while copy 0 is trimmed
    bool bypass;        // that write goes past the cache, straight to the copies
};

void PrintTo(const UnmapRaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnmapRace : public UnmapOverMirror, public ::testing::WithParamInterface<UnmapRaceCase> {};

TEST_P(UnmapRace, WhatLandsWhileTheCopiesAreTrimmedLeavesThemAlike)
{
    const UnmapRaceCase& c = GetParam();
    std::vector<uint8_t> reference;
    CachedMirror(&reference);
    std::mt19937 random(9);
    ASSERT_EQ(RunOne(Write(100, 200, 512, random, &reference)), KX_STATUS_SUCCESS);
    FlushAll();
    if (c.failedLine) {
        // Line 128-255: its flush meets medium errors on both copies and it stays dirty, with
        // tries left, while the array stays whole.
        Flushing(false);
        ASSERT_EQ(RunOne(Write(150, 20, 512, random, &reference)), KX_STATUS_SUCCESS);
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->InjectError(0, disk->sectors, KX_STATUS_MEDIUM_ERROR);
        }
        Flushing(true);
        KX_FlushDirtyTags();
        fx.Drain();
        ASSERT_EQ(KX_CacheStats.FlushFailures, 1u);
        ASSERT_EQ(KX_DirtyLru.Entries, 1u);
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->errors.clear();
        }
    }
    Flushing(false);
    Member(0, 0).delayMs = 1;
    Member(0, 1).delayMs = 1;
    const uint64_t start = Element(0, 0)->DataStart;
    ASSERT_EQ(Element(0, 1)->DataStart, start);
    // Member writes over the unmapped sectors, and TRIMs (each of the range on its copy).
    auto over = [start](const kxtest::BusIssue& b) {
        return (b.flags & KX_IOC_FLAG_UNMAP) != 0 ||
               ((b.flags & KX_IOC_FLAG_WRITE) != 0 && b.lba < start + 273 &&
                b.lba + b.sectors > start + 136);
    };
    uint32_t trims = 0;
    uint32_t together = 0;
    fx.onIssue = [&](const kxtest::BusIssue& issue) {
        if (!over(issue)) {
            return;
        }
        const bool trim = (issue.flags & KX_IOC_FLAG_UNMAP) != 0;
        trims += trim ? 1 : 0;
        for (const kxtest::BusIssue& other : fx.busIssues) {
            if (&other != &issue && !other.completed && over(other) &&
                ((other.flags & KX_IOC_FLAG_UNMAP) != 0) != trim) {
                together += 1;
            }
        }
    };
    if (c.retryUnderWay) {
        Flushing(true);
        KX_FlushDirtyTags();
        Flushing(false);
        ASSERT_EQ(KX_ActiveFlushCount, 1u) << "the retry is in flight";
    }
    // UNMAP 136+137: lines 128-255 and 256-383.
    HostRequest* unmap = Unmap(136, 137);
    Issue(unmap);
    fx.Drain();
    if (c.retryUnderWay) {
        ASSERT_EQ(trims, 0u) << "the first TRIM waits for the retry";
        fx.AdvanceMs(1);
        fx.Drain();
    }
    ASSERT_EQ(trims, 1u) << "copy 0's TRIM is in flight, copy 1's is not yet sent";
    // 260-289 crosses the range's end: 273-289 must hold the write whichever order is taken.
    HostRequest* write = c.writeBeside ? Write(260, 30, 512, random, &reference) : nullptr;
    const uint32_t writeBypass = KX_WriteBypass;
    KX_WriteBypass = c.bypass ? 1 : writeBypass;
    if (write != nullptr) {
        Issue(write);
        fx.Drain();
    }
    // The flusher goes while copy 0 is trimmed, as the running driver's does any time.
    Flushing(true);
    KX_FlushDirtyTags();
    RunUntilIdle();
    FlushAll();
    fx.onIssue = nullptr;
    KX_WriteBypass = writeBypass;
    ASSERT_EQ(unmap->completions, 1u);
    EXPECT_EQ(unmap->status, KX_STATUS_SUCCESS);
    if (write != nullptr) {
        ASSERT_EQ(write->completions, 1u);
        EXPECT_EQ(write->status, KX_STATUS_SUCCESS);
    }
    FreeLists();
    EXPECT_EQ(trims, 2u);
    EXPECT_EQ(together, 0u) << "a write over the range was in flight with a TRIM";
    EXPECT_FALSE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    ASSERT_NO_FATAL_FAILURE(ExpectCopiesAlike(100, 300, 136, 273, reference));
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Mirror, UnmapRace,
    ::testing::Values(UnmapRaceCase{"AWriteBeside", false, false, true, false},
                      UnmapRaceCase{"AWritePastTheCacheBeside", false, false, true, true},
                      UnmapRaceCase{"AFailedLineRetried", true, false, false, false},
                      UnmapRaceCase{"AFailedLinesRetryUnderWay", true, true, false, false},
                      UnmapRaceCase{"AFailedLineAndAWrite", true, false, true, false}),
    [](const ::testing::TestParamInfo<UnmapRaceCase>& info) { return info.param.name; });

// A read that meets a medium error on one copy reads another and writes what it got over the
// failed one. Reads are not held while an UNMAP trims a mirror's copies one after another: a
// good copy read before its own TRIM and a failed one written after its own would leave the
// old data on the failed copy only. The read comes while copy 0's TRIM is in flight, first to
// the copy that fails; the delays put the good read before the good copy's TRIM and the
// repair's write after the failed copy's.
class UnmapBesideRepair : public UnmapOverMirror, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UnmapBesideRepair, TheMirrorCopiesEndAlike)
{
    const uint32_t failedCopy = GetParam();
    std::vector<uint8_t> reference;
    KX_CORE_LOGICAL_DEVICE* device = WrittenMirror(17, &reference);
    ASSERT_FALSE(::testing::Test::HasFailure());
    kxtest::FakeDisk* copies[2] = {&Member(0, 0), &Member(0, 1)};
    kxtest::FakeDisk* failed = copies[failedCopy];
    failed->healOnWrite = true;
    uint32_t trims = 0;
    uint32_t failedReads = 0;
    uint32_t repairs = 0;
    fx.onIssue = [&](const kxtest::BusIssue& issue) {
        kxtest::FakeDisk* disk = issue.device == copies[0]->device ? copies[0] : copies[1];
        const bool trim = (issue.flags & KX_IOC_FLAG_UNMAP) != 0;
        const bool read = (issue.flags & KX_IOC_FLAG_READ) != 0;
        disk->delayMs = 1;
        if (trim) {
            trims += 1;
            // Copy 0's TRIM: after the failed read when copy 0 failed, after the good read
            // when it is the good one.
            disk->delayMs = disk == copies[0] ? (failedCopy == 0 ? 2 : 5) : 1;
        } else if (read && disk == failed && failedReads++ == 0) {
            disk->InjectError(issue.lba, issue.sectors, KX_STATUS_MEDIUM_ERROR);
        } else if (!read && disk == failed) {
            repairs += 1;
            disk->delayMs = failedCopy == 0 ? 2 : 6;
        }
    };
    HostRequest* unmap = Unmap(136, 137);
    Issue(unmap);
    fx.Drain();
    ASSERT_EQ(trims, 1u) << "copy 0's TRIM is in flight";
    // The read starts on the copy that fails.
    device->PreferredElement = failedCopy + 1;
    HostRequest* read = Read(140, 64, 512);
    Issue(read);
    RunUntilIdle();
    fx.onIssue = nullptr;
    device->PreferredElement = 0;
    ASSERT_EQ(failedReads, 1u) << "the read went to the failing copy first";
    ASSERT_NO_FATAL_FAILURE(ExpectReadBesideUnmapEnded(read, unmap, trims, reference));
    (void)repairs;
    Finish();
}

INSTANTIATE_TEST_SUITE_P(Mirror, UnmapBesideRepair, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 0 ? std::string("TheFirstCopyFails")
                                                    : std::string("TheSecondCopyFails");
                         });

// The sector loop's repair beside an UNMAP: both copies fail inside the read (at different
// sectors), so no copy serves it whole and the loop reads each sector from both copies,
// writing a good one back over both. Copy 0 is trimmed before the loop starts and copy 1
// only after it ends: a sector that copy 1 still held, written back over both, would leave
// the old data on copy 0 and zeros on copy 1.
TEST_F(UnmapOverMirror, TheSectorLoopBesideATrimLeavesTheCopiesAlike)
{
    std::vector<uint8_t> reference;
    KX_CORE_LOGICAL_DEVICE* device = WrittenMirror(19, &reference);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const uint64_t start = Element(0, 0)->DataStart;
    ASSERT_EQ(Element(0, 1)->DataStart, start);
    kxtest::FakeDisk* copies[2] = {&Member(0, 0), &Member(0, 1)};
    const uint64_t bad[2] = {150, 170};
    for (uint32_t i = 0; i < 2; ++i) {
        copies[i]->healOnWrite = true;
        copies[i]->InjectError(start + bad[i], 1, KX_STATUS_MEDIUM_ERROR);
    }
    HostRequest* unmap = Unmap(136, 137);
    uint32_t trims = 0;
    uint32_t loopReads = 0;
    uint32_t writesUnderTrim = 0;
    fx.onIssue = [&](const kxtest::BusIssue& issue) {
        kxtest::FakeDisk* disk = issue.device == copies[0]->device ? copies[0] : copies[1];
        const bool trim = (issue.flags & KX_IOC_FLAG_UNMAP) != 0;
        disk->delayMs = 1;
        if (trim) {
            trims += 1;
            disk->delayMs = disk == copies[0] ? 1 : 400;
        } else if ((issue.flags & KX_IOC_FLAG_READ) != 0) {
            loopReads += issue.sectors == 1 && issue.lba == start + bad[0] ? 1 : 0;
        } else if (issue.lba < start + 273 && issue.lba + issue.sectors > start + 136 &&
                   unmap->completions == 0) {
            writesUnderTrim += 1;
        }
    };
    Issue(unmap);
    fx.Drain();
    ASSERT_EQ(trims, 1u) << "copy 0's TRIM is in flight";
    device->PreferredElement = 1;
    HostRequest* read = Read(140, 64, 512);
    Issue(read);
    RunUntilIdle();
    fx.onIssue = nullptr;
    device->PreferredElement = 0;
    ASSERT_EQ(loopReads, 2u) << "the sector loop read the sector from both copies";
    EXPECT_EQ(writesUnderTrim, 0u) << "a repair wrote over the range while it was being trimmed";
    ASSERT_NO_FATAL_FAILURE(ExpectReadBesideUnmapEnded(read, unmap, trims, reference));
    Finish();
}

// Two UNMAPs over overlapping ranges sent together (the miniport admits one a unit at a time;
// the core does not count on it), and a write in both: the second waits for the first's hold
// to end, and every request ends, with the copies alike.
TEST_F(FlushFailure, OverlappingUnmapsTakeTurnsAndEnd)
{
    std::vector<uint8_t> reference;
    CachedMirror(&reference);
    std::mt19937 random(13);
    ASSERT_EQ(RunOne(Write(0, 600, 512, random, &reference)), KX_STATUS_SUCCESS);
    Member(0, 0).delayMs = 1;
    Member(0, 1).delayMs = 1;
    // 136+137 and 256+200 share line 256-383; the write of 280+10 lies in both.
    HostRequest* first = Unmap(136, 137);
    HostRequest* second = Unmap(256, 200);
    HostRequest* write = Write(280, 10, 512, random, &reference);
    Issue(first);
    Issue(second);
    Issue(write);
    Flushing(true);
    KX_FlushDirtyTags();
    RunUntilIdle();
    FlushAll();
    for (HostRequest* request : {first, second, write}) {
        ASSERT_EQ(request->completions, 1u);
        EXPECT_EQ(request->status, KX_STATUS_SUCCESS);
    }
    FreeLists();
    ASSERT_NO_FATAL_FAILURE(ExpectCopiesAlike(0, 600, 136, 456, reference));
    Finish();
}

// A flush that must merge its line's gap waits when buffers are short; the buffers coming back
// wake it only while more than 32 blocks are free. With the blocks back later (no buffer
// return after them), the flusher's next pass starts it: the line is off the dirty list and no
// pass would pick it again, so it would stay unwritten, its tag held, for good.
class FlushWaiter : public CacheTest {
  public:
    FlushWaiter() : CacheTest({.iocs = 40, .buffers = 8}) {}
};

TEST_F(FlushWaiter, AFlushParkedForBlocksAndBuffersGoesOnTheNextPass)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    std::mt19937 random(5);
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    Flushing(false);
    // Two runs in one line: the flush reads the gap between them, into four buffers.
    ASSERT_EQ(RunOne(Write(0, 1, 512, random, &reference)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Write(100, 1, 512, random, &reference)), KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_ReservedFlushFamilyBusy, 1u) << "a pool this small carves no reserved family";
    KX_SG_CHUNK held{};
    KX_FillBufferList(&held, KX_FreeBufferCount - 3, 0);
    Flushing(true);
    KX_FlushDirtyTags();
    ASSERT_EQ(KX_FlushWaiterCount, 1u) << "three buffers are too few for the merge";
    ASSERT_EQ(KX_DirtyLru.Entries, 0u);
    std::vector<KX_IOC*> blocks;
    while (KX_FreeIocCount > 30) {
        blocks.push_back(KX_GetIoc(nullptr));
    }
    KX_ReturnBufferList(&held);
    ASSERT_EQ(KX_FlushWaiterCount, 1u) << "30 blocks free: the buffers' wake-up leaves it";
    for (KX_IOC* block : blocks) {
        KX_FreeIoc(block);
    }
    KX_FlushDirtyTags();
    RunUntilIdle();
    EXPECT_EQ(KX_FlushWaiterCount, 0u);
    EXPECT_EQ(KX_ActiveFlushCount, 0u);
    ExpectMembersHold(shape, reference);
    Finish();
}

// A pass that meets a dirty line of an array gone offline marks it orphaned, and the next pass
// gives it up. With nothing else in flight no other pass comes: a write waiting for the buffers
// such lines hold waited for good. The pass that marks one makes sure a next one comes.
TEST_F(FlushWaiter, AWriteWaitingForAnOfflineArraysLinesEnds)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    std::mt19937 random(5);
    Flushing(false);
    // Two whole lines hold all eight buffers.
    ASSERT_EQ(RunOne(Write(0, 128, 512, random, nullptr)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Write(128, 128, 512, random, nullptr)), KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_FreeBufferCount, 0u);
    HostRequest* write = Write(256, 8, 512, random, nullptr);
    Issue(write);
    RunUntilIdle();
    ASSERT_EQ(write->completions, 0u) << "the write waits for buffers";
    // Meanwhile both copies go, as the commit of the second one's failure leaves the array.
    Member(0, 0).SetOffline();
    Member(0, 1).SetOffline();
    device->State = KX_LD_STATE_OFFLINE;
    Flushing(true);
    KX_FlushDirtyTags();
    RunUntilIdle();
    EXPECT_EQ(write->completions, 1u);
    EXPECT_EQ(KX_DirtyLru.Entries, 0u) << "the offline array's lines are given up";
    EXPECT_TRUE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    Member(0, 0).errors.clear();
    Member(0, 1).errors.clear();
    Finish();
}

// A request short of buffers starts a flush pass before it queues. When an earlier pass has
// marked a lost array's lines orphaned, this one gives them up at once: the buffers they
// return must serve the request, whose wait their wake-up cannot find yet.
TEST_F(FlushWaiter, AWriteWhosePassGivesUpALostArraysLinesTakesTheirBuffers)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024};
    KX_CORE_LOGICAL_DEVICE* live = MakeArray(shape, 3, 10);
    KX_CORE_LOGICAL_DEVICE* lost = MakeArray(shape, 4, 20);
    EnableCache(live);
    EnableCache(lost);
    std::mt19937 random(5);
    std::vector<uint8_t> reference(live->Capacity * 512, 0);
    Flushing(false);
    ASSERT_EQ(RunOne(Write(0, 128, 512, random, nullptr, 4)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Write(128, 128, 512, random, nullptr, 4)), KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_FreeBufferCount, 0u);
    Member(0, 0, 4).SetOffline();
    Member(0, 1, 4).SetOffline();
    lost->State = KX_LD_STATE_OFFLINE;
    Flushing(true);
    KX_FlushDirtyTags();
    ASSERT_EQ(KX_DirtyLru.Entries, 2u) << "the pass only marks the lines orphaned";
    ASSERT_EQ(KX_FreeBufferCount, 0u);
    HostRequest* write = Write(256, 8, 512, random, &reference, 3);
    Issue(write);
    RunUntilIdle();
    EXPECT_EQ(write->completions, 1u);
    EXPECT_EQ(write->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr) << "nothing left waiting for buffers";
    EXPECT_TRUE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    FlushAll();
    ExpectMembersHold(shape, reference);
    Member(0, 0, 4).errors.clear();
    Member(0, 1, 4).errors.clear();
    Finish();
}

// A task's write (a scan's or check's repair of a row) carries what it read from a copy, which
// the line's dirty sectors are newer than: they survive it, in the line and on the members
// after the flush. Its data in whole 16 KB buffers is laid under them; a piece of it over the
// dirty sectors that it cannot lay by buffer is refused.
TEST_F(FlushFailure, ATaskWriteOverADirtyLineKeepsItsDirtySectors)
{
    struct Case {
        const char* name;
        uint32_t entryBytes;
        bool taken;
    };
    for (const Case& c : {Case{"whole buffers", 16384, true}, Case{"small pieces", 4096, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> reference;
        CachedMirror(&reference);
        std::mt19937 random(5);
        ASSERT_EQ(RunOne(Write(100, 8, 512, random, &reference)), KX_STATUS_SUCCESS);
        ASSERT_EQ(KX_DirtyLru.Entries, 1u);
        // The repair's data: the line as a copy held it before the host's write.
        HostRequest* task = NewRequest(3, KX_IOC_FLAG_WRITE, 0, 128, c.entryBytes);
        task->ioc->Signature = KX_IOC_SIGNATURE; // a core block, as a task's is
        task->ioc->Flags3 = KX_IOC_FLAG3_TASK_INTERNAL;
        std::vector<uint8_t> expected = reference;
        for (uint32_t b = 0; b < 128 * 512; ++b) {
            task->data->data()[b] = static_cast<uint8_t>(random());
        }
        if (c.taken) {
            std::memcpy(expected.data(), task->data->data(), 100 * 512);
            std::memcpy(&expected[108 * 512], task->data->data() + 108 * 512, 20 * 512);
        }
        EXPECT_EQ(RunOne(task), c.taken ? KX_STATUS_SUCCESS : KX_STATUS_IO_ERROR);
        HostRequest* read = Read(0, 128, 512);
        ASSERT_EQ(RunOne(read), KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(read->data->data() + 100 * 512, &reference[100 * 512], 8 * 512), 0)
            << "the host's write reads back";
        if (c.taken) {
            EXPECT_EQ(std::memcmp(read->data->data(), expected.data(), 128 * 512), 0);
        }
        FlushAll();
        for (uint32_t column = 0; column < 2; ++column) {
            EXPECT_EQ(
                std::memcmp(Member(0, column).Sector(256 + 100), &expected[100 * 512], 8 * 512), 0)
                << "copy " << column << " has the host's write";
        }
        Flushing(false);
        Finish();
        NextArray();
        KX_RegisterLogicalDeviceRoutes(3);
    }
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

// Keep and retry. A medium error on a write records the sector and leaves the array as it is,
// so the line's flush fails on every copy while the array stays whole: the line stays dirty,
// reads keep returning it, and the flush-data block retries it on its own. It reaches the
// disks once the drive takes the write, and is given up (event 1048) only after the third
// failure, or at once when its array went offline meanwhile.
struct RetryCase {
    std::string name;
    ArrayShape shape;
    uint32_t failures;    // flushes that fail before the drives take the write again
    bool offlineAfterOne; // the array goes offline after the first failure
};

void PrintTo(const RetryCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlushRetry : public CacheTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FlushRetry, AFailedLineStaysDirtyIsRetriedAndGivenUpOnlyAtTheBound)
{
    const RetryCase& c = GetParam();
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(c.shape);
    EnableCache(device);
    std::mt19937 random(21);
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    ASSERT_EQ(RunOne(Write(0, 64, 512, random, &reference)), KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_DirtyLru.Entries, 1u);
    auto failAll = [this](bool on) {
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->errors.clear();
            if (on) {
                disk->InjectError(0, disk->sectors, KX_STATUS_MEDIUM_ERROR);
            }
        }
    };
    failAll(true);
    Flushing(true);
    KX_FlushDirtyTags();
    fx.Drain();
    ASSERT_EQ(KX_CacheStats.FlushFailures, 1u);
    // Run without the clock: the retries below are the flush-data block's alone.
    HostRequest* read = Read(0, 64, 512);
    Issue(read);
    fx.Drain();
    ASSERT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), reference.data(), 64 * 512), 0)
        << "a kept line still reads back";
    // Further attempts come from the flush-data block alone.
    for (int guard = 0;
         guard < 20 && KX_DirtyLru.Entries != 0 && KX_CacheStats.FlushFailures < c.failures;
         ++guard) {
        fx.AdvanceMs(KX_FlushDataDelay);
        fx.Drain();
    }
    EXPECT_EQ(device->State, KX_LD_STATE_NORMAL) << "a medium error fails no member";
    if (KX_CacheStats.FlushFailures < KX_TAG_FLUSH_TRIES) {
        ASSERT_EQ(KX_DirtyLru.Entries, 1u) << "the line is kept while it has tries left";
        EXPECT_FALSE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    }
    const uint32_t failed = KX_CacheStats.FlushFailures;
    if (c.offlineAfterOne) {
        device->State = KX_LD_STATE_OFFLINE;
        for (int pass = 0; pass < 3; ++pass) {
            KX_FlushDirtyTags();
            fx.Drain();
        }
        EXPECT_EQ(KX_CacheStats.FlushFailures, failed) << "an offline array is not written";
        device->State = KX_LD_STATE_NORMAL;
    } else if (c.failures < KX_TAG_FLUSH_TRIES) {
        ASSERT_LT(failed, uint32_t{KX_TAG_FLUSH_TRIES});
        failAll(false);
        fx.AdvanceMs(KX_FlushDataDelay);
        fx.Drain();
        EXPECT_EQ(KX_DirtyLru.Entries, 0u);
        EXPECT_FALSE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
        EXPECT_EQ(KX_CacheStats.FlushFailures, failed);
        ExpectMembersHold(c.shape, reference);
        Finish();
        return;
    } else {
        EXPECT_EQ(KX_CacheStats.FlushFailures, uint32_t{KX_TAG_FLUSH_TRIES});
    }
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    EXPECT_TRUE(EventPosted(KX_EVENT_CACHE_DATA_LOST)) << "given up, and said so";
    failAll(false);
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, FlushRetry,
    ::testing::Values(
        RetryCase{"Raid0_HealsAfterOne", {KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 1, false},
        RetryCase{"Raid0_HealsAfterTwo", {KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 2, false},
        RetryCase{"Raid0_NeverHeals", {KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 3, false},
        RetryCase{"Raid1_HealsAfterTwo", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 2, false},
        RetryCase{"Raid1_NeverHeals", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 3, false},
        RetryCase{"Raid10_HealsAfterOne", {KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096}, 1, false},
        RetryCase{"Raid0_OfflineAfterOne", {KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 1, true}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

// While a mirror line's copies are being written they may disagree: the flush names the line
// in the write-hole log until the last copy is done, and then gives the entry back.
TEST_F(FlushFailure, AMirrorFlushHoldsALogEntryWhileItsCopiesAreWritten)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    EnableCache(device);
    std::mt19937 random(8);
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    ASSERT_EQ(RunOne(Write(300, 64, 512, random, &reference)), KX_STATUS_SUCCESS);
    std::array<KX_IO_LOG_ENTRY, 3> entries{};
    std::array<KX_IO_LOG_ENTRY*, 3> stack{&entries[0], &entries[1], &entries[2]};
    KX_IoLogStack = stack.data();
    KX_IoLogStackTop = 2;
    KX_IoLogFreeCount = 3;
    KX_IoLogEntryCount = 3;
    KX_DoLogIos = 1;
    Member(0, 0).delayMs = 5;
    Member(0, 1).delayMs = 7;
    Flushing(true);
    KX_FlushDirtyTags();
    fx.Drain();
    fx.AdvanceMs(5);
    fx.Drain();
    // One copy is written, the other not yet.
    const uint64_t id = entries[2].DeviceId;
    const uint64_t lba = entries[2].Lba;
    const uint32_t count = entries[2].SectorCount;
    const uint64_t deviceId = device->Id.DeviceID;
    EXPECT_EQ(id, deviceId);
    EXPECT_EQ(lba, 256u) << "the line";
    EXPECT_EQ(count, 128u);
    EXPECT_EQ(KX_IoLogFreeCount, 2u);
    RunUntilIdle();
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    const uint32_t after = entries[2].SectorCount;
    EXPECT_EQ(after, 0u) << "the entry is free again";
    EXPECT_EQ(KX_IoLogFreeCount, 3u);
    ExpectMembersHold({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, reference);
    KX_DoLogIos = 0;
    KX_IoLogStack = nullptr;
    Finish();
}

// The gap read before a flush. A line with dirty runs 0-7 and 100-107 reads sectors 8-99
// from the first copy. When that read fails, the other copy reads the gap; a medium error gets
// its sector rewritten from the good copy on the way (the drive heals it), another failure
// takes the copy out; when no copy can read the whole gap, its sectors are read one by one from
// both copies and each bad one is rewritten from the other copy; when a sector is bad on both,
// each dirty run is written alone. Every case ends with the line's data on the copies that are
// left, and nothing reported lost.
struct GapCase {
    std::string name;
    uint32_t copy0;        // status of copy 0's gap read
    uint32_t copy1;        // status of copy 1's gap read (1: it reads)
    uint32_t sector1 = 50; // the sector of the line copy 1 fails
};

void PrintTo(const GapCase& c, std::ostream* os)
{
    *os << c.name;
}

class MergeRead : public CacheTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(MergeRead, AFailedGapReadIsServedByAnotherCopyOrLeftOut)
{
    const GapCase& c = GetParam();
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    EnableCache(device);
    std::vector<uint8_t> reference(device->Capacity * 512);
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).FillPattern(256, 4096, 5);
        Member(0, column).healOnWrite = true;
    }
    std::memcpy(reference.data(), Member(0, 0).Sector(256), reference.size());
    std::mt19937 random(31);
    ASSERT_EQ(RunOne(Write(0, 8, 512, random, &reference)), KX_STATUS_SUCCESS);
    ASSERT_EQ(RunOne(Write(100, 8, 512, random, &reference)), KX_STATUS_SUCCESS);
    const uint32_t statuses[2] = {c.copy0, c.copy1};
    const uint32_t sectors[2] = {50, c.sector1};
    for (uint32_t column = 0; column < 2; ++column) {
        if (statuses[column] != KX_STATUS_SUCCESS) {
            Member(0, column).InjectError(256 + sectors[column], 1, statuses[column]);
        }
    }
    // A copy that fails is committed as failed before the line is clean.
    fx.services.ConfigWritesEnabled = 0;
    ReserveCommitBlock();
    FlushAll();
    EXPECT_FALSE(EventPosted(KX_EVENT_CACHE_DATA_LOST));
    const bool apart = c.sector1 != 50;
    const bool rewritten =
        c.copy0 == KX_STATUS_MEDIUM_ERROR && (c.copy1 == KX_STATUS_SUCCESS || apart);
    EXPECT_EQ(EventPosted(1130), rewritten) << "a bad sector was rewritten from the other copy";
    if (rewritten) {
        EXPECT_TRUE(Member(0, 0).errors.empty()) << "the drive took the good data";
    }
    if (apart) {
        EXPECT_TRUE(Member(0, 1).errors.empty()) << "copy 1 took copy 0's sector";
    }
    const bool lost = c.copy0 != KX_STATUS_SUCCESS && c.copy1 != KX_STATUS_SUCCESS && !apart;
    EXPECT_EQ(EventPosted(1056), lost && c.copy1 == KX_STATUS_MEDIUM_ERROR);
    const bool out = c.copy0 == KX_STATUS_IO_ERROR;
    EXPECT_EQ((Element(0, 0)->Flags & KX_ELEMENT_FAILED) != 0, out);
    for (uint32_t column = out ? 1 : 0; column < 2; ++column) {
        SCOPED_TRACE(column);
        // The gap's sector 50 may be unreadable still; every other sector holds the line.
        for (uint64_t lba = 0; lba < 128; ++lba) {
            if (lba != 50 || !lost) {
                ASSERT_EQ(
                    std::memcmp(Member(0, column).Sector(256 + lba), &reference[lba * 512], 512), 0)
                    << "sector " << lba;
            }
        }
    }
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).errors.clear();
    }
    KX_ErrorCommitPending[3] = 0;
    ASSERT_EQ(KX_ErrorCommitIoc, commitBlock) << "the commit block came back";
    KX_FreeIoc(commitBlock);
    KX_ErrorCommitIoc = nullptr;
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Copies, MergeRead,
    ::testing::Values(GapCase{"MediumOnFirst", KX_STATUS_MEDIUM_ERROR, KX_STATUS_SUCCESS},
                      GapCase{"FailureOnFirst", KX_STATUS_IO_ERROR, KX_STATUS_SUCCESS},
                      GapCase{"MediumOnBoth", KX_STATUS_MEDIUM_ERROR, KX_STATUS_MEDIUM_ERROR},
                      GapCase{"MediumOnBothApart", KX_STATUS_MEDIUM_ERROR, KX_STATUS_MEDIUM_ERROR,
                              60}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return info.param.name; });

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
